// The platform's core: clock and waits, locks, memory, hooks and what a kernel would punish.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>
#include <sys/mman.h>

#include "test_support.h"
#include "plat/dma.h"
#include "plat/irq.h"
#include "plat/page_pool.h"
#include "plat/proc.h"
#include "plat/uaccess.h"

// Timed waits, sleeps and thread stops under the manual clock.
namespace
{
struct waiter_state {
    wait_queue_head_t wq;
    std::atomic<bool> flag{false};
    std::atomic<long> result{-100};
    std::atomic<bool> done{false};
    long timeout = 0;
    bool interruptible = false;
};

int timed_waiter(void *p)
{
    auto *s = (waiter_state *)p;
    long r = s->interruptible ? wait_event_interruptible_timeout(s->wq, s->flag.load(), s->timeout)
                              : wait_event_timeout(s->wq, s->flag.load(), s->timeout);
    s->result = r;
    s->done = true;
    while (!kthread_should_stop())
        schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT);
    return 0;
}

class ClockWait : public ::testing::Test
{
  protected:
    ncx_test::manual_clock clk;
};

TEST_F(ClockWait, LongTimeoutExpiresOnlyWhenClockPassesIt)
{
    waiter_state s;
    init_waitqueue_head(&s.wq);
    s.timeout = 600 * HZ; // ten minutes of simulated time
    task_struct *t = kthread_run(timed_waiter, &s, "waiter");
    ASSERT_FALSE(IS_ERR(t));
    ASSERT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&s.wq); }));
    clk.advance_ticks(600 * HZ - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(s.done.load());
    clk.advance_ticks(1);
    ASSERT_TRUE(ncx_test::eventually([&] { return s.done.load(); }));
    EXPECT_EQ(s.result.load(), 0);
    EXPECT_EQ(kthread_stop(t), 0);
}

// A task whose timed waits end in its poll (woken at once, again and
// again) still meets the clock when its poll runs out: the wait that
// nothing wakes ends when the clock passes its deadline, and not before.
struct poll_then_time {
    wait_queue_head_t wq;
    std::atomic<int> turn{0};
    std::atomic<long> last{-100};
    int rounds = 0;
};

int quick_then_timed(void *p)
{
    auto *s = (poll_then_time *)p;
    for (int i = 0; i < s->rounds; i++) {
        wait_event_timeout(s->wq, s->turn.load() == 2 * i + 1, 600 * HZ);
        s->turn.store(2 * i + 2);
    }
    s->last = wait_event_timeout(s->wq, false, 10 * HZ);
    return 0;
}

TEST_F(ClockWait, ATimedWaitAfterPolledOnesStillFollowsTheClock)
{
    poll_then_time s;
    init_waitqueue_head(&s.wq);
    s.rounds = 500;
    task_struct *t = kthread_run(quick_then_timed, &s, "quick");
    ASSERT_FALSE(IS_ERR(t));
    for (int i = 0; i < s.rounds; i++) {
        s.turn.store(2 * i + 1);
        wake_up(&s.wq);
        while (s.turn.load() != 2 * i + 2)
            cpu_relax();
    }
    ASSERT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&s.wq); }));
    clk.advance_ticks(10 * HZ - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s.last.load(), -100);
    clk.advance_ticks(1);
    ASSERT_TRUE(ncx_test::eventually([&] { return s.last.load() != -100; }));
    EXPECT_EQ(s.last.load(), 0);
    kthread_stop(t);
}

TEST_F(ClockWait, ConditionBeforeTimeoutReturnsRemainingTicks)
{
    waiter_state s;
    init_waitqueue_head(&s.wq);
    s.timeout = 1000;
    task_struct *t = kthread_run(timed_waiter, &s, "waiter");
    ASSERT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&s.wq); }));
    clk.advance_ticks(400);
    s.flag = true;
    wake_up(&s.wq);
    ASSERT_TRUE(ncx_test::eventually([&] { return s.done.load(); }));
    EXPECT_EQ(s.result.load(), 600);
    kthread_stop(t);
}

TEST_F(ClockWait, SignalEndsInterruptibleWaitOnly)
{
    waiter_state s;
    init_waitqueue_head(&s.wq);
    s.timeout = 1000;
    s.interruptible = true;
    task_struct *t = kthread_run(timed_waiter, &s, "waiter");
    ASSERT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&s.wq); }));
    plat::send_signal(t);
    ASSERT_TRUE(ncx_test::eventually([&] { return s.done.load(); }));
    EXPECT_EQ(s.result.load(), -ERESTARTSYS);
    kthread_stop(t);
}

struct sleeper_state {
    std::atomic<bool> started{false};
    std::atomic<int> woke{0};
};

int sleeper(void *p)
{
    auto *s = (sleeper_state *)p;
    s->started = true;
    while (!kthread_should_stop()) {
        schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT);
        s->woke.fetch_add(1);
    }
    return 42;
}

TEST_F(ClockWait, KthreadStopWakesASleeperAndReturnsItsResult)
{
    sleeper_state st;
    std::atomic<int> &woke = st.woke;
    task_struct *t = kthread_run(sleeper, &st, "sleeper_%d", 3);
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_STREQ(task_name(t), "sleeper");
    EXPECT_STREQ(task_comm(t), "sleeper_3");
    // A stop before the function runs answers -EINTR, as the kernel's does.
    ASSERT_TRUE(ncx_test::eventually([&] { return st.started.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(woke.load(), 0); // asleep, not spinning
    // Stopped from another thread: a lost stop wake-up fails here, not hangs.
    std::atomic<int> res{0};
    std::thread([&res, t] { res = kthread_stop(t); }).detach();
    ASSERT_TRUE(ncx_test::eventually([&] { return res.load() != 0; }, 3000));
    EXPECT_EQ(res.load(), 42);
    EXPECT_EQ(woke.load(), 1);
}

TEST_F(ClockWait, ThreadStoppedBeforeWakeNeverRuns)
{
    sleeper_state st;
    task_struct *t = kthread_create(sleeper, &st, "never");
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_EQ(kthread_stop(t), -EINTR);
    EXPECT_FALSE(st.started.load());
}

TEST_F(ClockWait, KthreadCreationFailureIsInjectable)
{
    sleeper_state st;
    plat::fault_arm("kthread_create:sleeper", 1, 1);
    task_struct *ok = kthread_create(sleeper, &st, "a");
    task_struct *bad = kthread_create(sleeper, &st, "b");
    ASSERT_FALSE(IS_ERR(ok));
    ASSERT_TRUE(IS_ERR(bad));
    EXPECT_EQ(PTR_ERR(bad), -ENOMEM);
    kthread_stop(ok);
}

TEST_F(ClockWait, TimeOfDayFollowsThePlatformClock)
{
    timeval a, b;
    do_gettimeofday(&a);
    clk.advance_ms(3500);
    do_gettimeofday(&b);
    long us = (b.tv_sec - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec);
    EXPECT_EQ(us, 3500000);
}

// A thread that spins on the cycle counter, then looks at it between
// sleeps: the clock, stepped no faster than the thread looks, is seen at
// every step of the spin, and at most two steps apart between sleeps (a step
// may fall between a look and the sleep after it).
TEST_F(ClockWait, AdvanceWithStepsNoFasterThanAThreadLooks)
{
    constexpr u64 step_ns = 10000000ull; // one tick
    std::atomic<task_struct *> task{nullptr};
    std::atomic<bool> done{false}, leave{false};
    std::vector<u64> spin, slept; // the thread's alone until it is joined
    std::thread t([&] {
        task = current;
        const u64 t0 = vmk_GetTimerCycles();
        u64 now = t0;
        for (; now - t0 < 5 * step_ns; now = vmk_GetTimerCycles())
            if (spin.empty() || spin.back() != now) spin.push_back(now);
        for (; now - t0 < 20 * step_ns; now = vmk_GetTimerCycles()) {
            slept.push_back(now);
            msleep(1);
        }
        done = true;
        while (!leave) // its task lives until the steps end
            std::this_thread::yield();
    });
    const bool ended = ncx_test::advance_with(
        task, [&] { return done.load(); }, 1, 100);
    leave = true;
    ncx_test::join_idle(t);
    ASSERT_TRUE(ended);
    ASSERT_EQ(spin.size(), 5u);
    for (size_t i = 0; i < spin.size(); i++)
        EXPECT_EQ(spin[i] - spin[0], i * step_ns);
    ASSERT_FALSE(slept.empty());
    EXPECT_EQ(slept[0] - spin[0], 5 * step_ns);
    for (size_t i = 1; i < slept.size(); i++)
        EXPECT_LE(slept[i] - slept[i - 1], 2 * step_ns);
}

TEST(ClockReal, ShortRealTimeoutExpires)
{
    DECLARE_WAIT_QUEUE_HEAD(wq);
    unsigned long j = jiffies;
    EXPECT_EQ(wait_event_timeout(wq, false, 2), 0);
    EXPECT_GE(jiffies - j, 2u);
}

// A timed wait begun in real mode keeps off the clock's lock; a switch to
// the manual clock must still find it, or it sleeps out its real time-out.
struct real_sleeper {
    wait_queue_head_t wq;
    std::atomic<task_struct *> task{nullptr};
    std::atomic<long> result{-100};
};

int real_timed_waiter(void *p)
{
    auto *s = (real_sleeper *)p;
    s->task = current;
    s->result = wait_event_timeout(s->wq, false, 600 * HZ);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT);
    return 0;
}

TEST(ClockReal, ATimedWaitBegunInRealTimeFollowsTheManualClockAfterASwitch)
{
    ASSERT_EQ(plat::clock_get_mode(), plat::clock_mode::real);
    real_sleeper s;
    init_waitqueue_head(&s.wq);
    task_struct *t = kthread_run(real_timed_waiter, &s, "real_sleeper");
    ASSERT_FALSE(IS_ERR(t));
    ASSERT_TRUE(ncx_test::comes_to_wait(s.task));
    {
        ncx_test::manual_clock clk;
        clk.advance_ticks(590 * HZ);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(s.result.load(), -100);
        clk.advance_ticks(10 * HZ + 1);
        ASSERT_TRUE(ncx_test::eventually([&] { return s.result.load() != -100; }));
        EXPECT_EQ(s.result.load(), 0);
        EXPECT_EQ(plat::clock_overdue_sleepers(), 0u);
    }
    kthread_stop(t);
}

// Tasks whose timed waits begin and end again and again (a wake-up that
// does not end them each time) while the clock leaves real mode: every one
// asleep then is woken by the manual clock passing its deadline, whichever
// side of the switch its wait began on.
struct churning_sleepers {
    wait_queue_head_t wq;
    std::atomic<bool> stop{false};
    std::atomic<u64> ends[4]{};
    std::atomic<task_struct *> task[4]{};
};

struct churn_arg {
    churning_sleepers *s;
    int i;
};

int churn_fn(void *p)
{
    auto *a = (churn_arg *)p;
    a->s->task[a->i] = current;
    while (!a->s->stop.load()) {
        wait_event_timeout(a->s->wq, a->s->stop.load(), 60 * HZ);
        a->s->ends[a->i]++;
    }
    return 0;
}

TEST(ClockReal, NoTimedSleeperIsLostToASwitchOutOfRealTime)
{
    ASSERT_EQ(plat::clock_get_mode(), plat::clock_mode::real);
    churning_sleepers s;
    init_waitqueue_head(&s.wq);
    churn_arg args[4];
    task_struct *t[4];
    for (int i = 0; i < 4; i++) {
        args[i] = {&s, i};
        t[i] = kthread_run(churn_fn, &args[i], "churn");
        ASSERT_FALSE(IS_ERR(t[i]));
    }
    std::atomic<bool> waking{true}, paused{true}, parked{false};
    std::thread waker([&] {
        while (waking.load())
            if (!paused.load())
                wake_up_all(&s.wq);
            else
                parked = true;
    });
    // Once it returns, no wake-up is on its way: one would make a sleeper
    // begin its sleep again, now under the manual clock, and hide a sleep
    // the switch missed.
    auto pause_waker = [&] {
        parked = false;
        paused = true;
        while (!parked.load())
            std::this_thread::yield();
    };
    bool lost = false;
    for (int round = 0; round < 40 && !lost; round++) {
        // Every sleeper inside a wait first (one still on its way to it
        // would begin it after the clock moved).
        pause_waker();
        for (int i = 0; i < 4 && !lost; i++) {
            lost = !ncx_test::comes_to_wait(s.task[i]);
            EXPECT_FALSE(lost) << "sleeper " << i << " never waits";
        }
        if (lost) break;
        u64 before[4];
        for (int i = 0; i < 4; i++)
            before[i] = s.ends[i].load();
        paused = false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        plat::clock_set_mode(plat::clock_mode::manual);
        pause_waker();
        plat::clock_advance_ticks(60 * HZ + 1);
        for (int i = 0; i < 4 && !lost; i++) {
            lost = !ncx_test::eventually([&] { return s.ends[i].load() > before[i]; });
            EXPECT_FALSE(lost) << "round " << round << ", sleeper " << i;
        }
        plat::clock_set_mode(plat::clock_mode::real);
    }
    waking = false;
    waker.join();
    s.stop = true;
    wake_up_all(&s.wq);
    if (lost) { // what is left asleep ends only with the clock
        plat::clock_set_mode(plat::clock_mode::manual);
        plat::clock_advance_ticks(3600 * HZ);
        plat::clock_set_mode(plat::clock_mode::real);
    }
    for (task_struct *k : t)
        kthread_stop(k);
}

struct completion_pair {
    completion c;
    std::atomic<long> r{-1};
};

int completion_waiter(void *p)
{
    auto *cp = (completion_pair *)p;
    cp->r = wait_for_completion_timeout(&cp->c, 300);
    return 0;
}

int completer(void *p)
{
    complete((completion *)p);
    return 0;
}

// A waiter may free the completion as soon as its wait ends (it often lives
// on the waiter's stack): the completer must be done with it by then.
TEST(Completion, WaiterMayFreeItAtOnce)
{
    for (int i = 0; i < ncx_test::stress(300); i++) {
        auto *c = new completion;
        init_completion(c);
        task_struct *t = kthread_run(completer, c, "cc");
        wait_for_completion(c);
        delete c;
        kthread_stop(t);
    }
}

int upper(void *p)
{
    up((semaphore *)p);
    return 0;
}

struct held_rwsem {
    rw_semaphore s;
    std::atomic<bool> held{false};
};

// Takes it for writing and lets go once a reader waits for it.
int write_holder(void *p)
{
    auto *h = (held_rwsem *)p;
    down_write(&h->s);
    h->held = true;
    while (!waitqueue_active(&h->s.wait))
        cpu_relax();
    up_write(&h->s);
    return 0;
}

// The same for a semaphore used as a signal and an rw-semaphore's release:
// the releaser makes its system call after it let go of the lock.
TEST(Semaphore, TakerMayFreeItAtOnce)
{
    for (int i = 0; i < ncx_test::stress(300); i++) {
        auto *s = new semaphore;
        sema_init(s, 0);
        task_struct *t = kthread_run(upper, s, "up");
        down(s);
        delete s;
        kthread_stop(t);
    }
}

TEST(RwSemaphore, ReaderMayFreeItAtOnceAfterTheWriterLetGo)
{
    for (int i = 0; i < ncx_test::stress(300); i++) {
        auto *h = new held_rwsem;
        init_rwsem(&h->s);
        task_struct *t = kthread_run(write_holder, h, "upw");
        while (!h->held.load())
            cpu_relax();
        down_read(&h->s);
        up_read(&h->s);
        delete h;
        kthread_stop(t);
    }
}

TEST_F(ClockWait, CompletionTimeoutAndCompleteAll)
{
    completion_pair cp;
    init_completion(&cp.c);
    task_struct *t = kthread_run(completion_waiter, &cp, "cw");
    ASSERT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&cp.c.wait); }));
    clk.advance_ticks(300);
    ASSERT_TRUE(ncx_test::eventually([&] { return cp.r.load() == 0; }));
    kthread_stop(t);

    complete_all(&cp.c);
    wait_for_completion(&cp.c);
    wait_for_completion(&cp.c); // stays done for every waiter
    EXPECT_TRUE(completion_done(&cp.c));
}
} // namespace

// Semaphores, rw-semaphores, spinlocks and bit operations.
namespace {
struct sem_case {
    semaphore sem;
    std::atomic<int> result{1};
};

int sem_waiter(void *p)
{
    auto *c = (sem_case *)p;
    c->result = down_interruptible(&c->sem);
    return 0;
}

TEST(Semaphore, SignalEndsInterruptibleDownWithEintr)
{
    ncx_test::manual_clock clk;
    sem_case c;
    sema_init(&c.sem, 0);
    task_struct *t = kthread_run(sem_waiter, &c, "sem_waiter");
    ASSERT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&c.sem.wait); }));
    plat::send_signal(t);
    ASSERT_TRUE(ncx_test::eventually([&] { return c.result.load() != 1; }));
    EXPECT_EQ(c.result.load(), -EINTR);
    EXPECT_EQ(c.sem.count, 0); // nothing was taken
    kthread_stop(t);
}

TEST(Semaphore, UpReleasesAWaiter)
{
    sem_case c;
    sema_init(&c.sem, 0);
    task_struct *t = kthread_run(sem_waiter, &c, "sem_waiter");
    ASSERT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&c.sem.wait); }));
    up(&c.sem);
    ASSERT_TRUE(ncx_test::eventually([&] { return c.result.load() == 0; }));
    EXPECT_EQ(down_trylock(&c.sem), 1);
    kthread_stop(t);
}

TEST(Semaphore, DownTimeoutUnderManualClock)
{
    ncx_test::manual_clock clk;
    semaphore s;
    sema_init(&s, 0);
    std::atomic<int> r{1};
    std::thread th([&] { r = down_timeout(&s, 50); });
    ASSERT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&s.wait); }));
    clk.advance_ticks(49);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(r.load(), 1);
    clk.advance_ticks(1);
    th.join();
    EXPECT_EQ(r.load(), -ETIME);
}

TEST(Mutex, ExcludesAcrossThreads)
{
    DEFINE_MUTEX(m);
    long counter = 0;
    std::vector<std::thread> ths;
    for (int i = 0; i < 4; i++)
        ths.emplace_back([&] {
            for (int k = 0; k < 2000; k++) {
                mutex_lock(&m);
                counter++;
                mutex_unlock(&m);
            }
        });
    for (auto &t : ths)
        t.join();
    EXPECT_EQ(counter, 8000);
}

TEST(RwSemaphore, ReadersShareWritersExclude)
{
    DECLARE_RWSEM(s);
    down_read(&s);
    EXPECT_EQ(down_read_trylock(&s), 1);
    EXPECT_EQ(down_write_trylock(&s), 0);
    up_read(&s);
    up_read(&s);
    down_write(&s);
    EXPECT_EQ(down_read_trylock(&s), 0);
    downgrade_write(&s);
    EXPECT_EQ(down_read_trylock(&s), 1);
    EXPECT_EQ(down_write_trylock(&s), 0);
    up_read(&s);
    up_read(&s);
    EXPECT_EQ(down_write_trylock(&s), 1);
    up_write(&s);
}

// Tasks asleep on a queue, read the way a waker sees them.
int sleepers_on(wait_queue_head_t *q)
{
    int n = 0;
    plat_raw_spin_lock(&q->lock);
    for (plat_wait_node *w = q->first; w; w = w->next)
        n++;
    plat_raw_spin_unlock(&q->lock);
    return n;
}

// A waiting writer holds back readers that come after it, so a stream of
// readers cannot starve it; they go in once it is done.
TEST(RwSemaphore, AWaitingWriterGoesBeforeLaterReaders)
{
    DECLARE_RWSEM(s);
    std::vector<char> order;
    std::mutex order_mu;
    auto note = [&](char c) {
        std::lock_guard<std::mutex> g(order_mu);
        order.push_back(c);
    };
    down_read(&s);
    std::thread writer([&] {
        down_write(&s);
        note('w');
        up_write(&s);
    });
    ASSERT_TRUE(ncx_test::eventually([&] { return sleepers_on(&s.wait) == 1; }));
    EXPECT_EQ(down_read_trylock(&s), 0);
    std::thread reader([&] {
        down_read(&s);
        note('r');
        up_read(&s);
    });
    ASSERT_TRUE(ncx_test::eventually([&] { return sleepers_on(&s.wait) == 2; }));
    up_read(&s);
    writer.join();
    reader.join();
    EXPECT_EQ(order, (std::vector<char>{'w', 'r'}));
}

// up() and complete() each let exactly one sleeper through, the one that
// has waited longest; complete_all() lets every one through.
struct wake_one_case {
    const char *name;
    std::function<void()> init, wait, release_one, release_all;
    wait_queue_head_t *queue;
};

semaphore wake_sem;
completion wake_done;

class WakeOne : public ::testing::TestWithParam<wake_one_case> {};

TEST_P(WakeOne, EachReleaseLetsTheOldestSleeperThrough)
{
    const wake_one_case &c = GetParam();
    c.init();
    constexpr int n = 3;
    std::vector<int> through;
    std::mutex mu;
    std::vector<std::thread> th;
    for (int i = 0; i < n; i++) {
        th.emplace_back([&, i] {
            c.wait();
            std::lock_guard<std::mutex> g(mu);
            through.push_back(i);
        });
        // Queued in order of arrival.
        ASSERT_TRUE(ncx_test::eventually([&] { return sleepers_on(c.queue) == i + 1; }));
    }
    auto passed = [&] {
        std::lock_guard<std::mutex> g(mu);
        return through.size();
    };
    for (int k = 1; k < n; k++) {
        c.release_one();
        ASSERT_TRUE(ncx_test::eventually([&] { return passed() == (size_t)k; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(passed(), (size_t)k);
        EXPECT_EQ(sleepers_on(c.queue), n - k);
    }
    c.release_all();
    for (auto &t : th)
        t.join();
    EXPECT_EQ(through, (std::vector<int>{0, 1, 2}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WakeOne,
    ::testing::Values(
        wake_one_case{"semaphore", [] { sema_init(&wake_sem, 0); }, [] { down(&wake_sem); },
                      [] { up(&wake_sem); }, [] { up(&wake_sem); }, &wake_sem.wait},
        wake_one_case{"completion", [] { init_completion(&wake_done); },
                      [] { wait_for_completion(&wake_done); }, [] { complete(&wake_done); },
                      [] { complete_all(&wake_done); }, &wake_done.wait}),
    [](const ::testing::TestParamInfo<wake_one_case> &i) { return std::string(i.param.name); });

TEST(Spinlock, ZeroFilledIsUnlockedAndCountsStayExact)
{
    spinlock_t l;
    memset(&l, 0, sizeof(l));
    atomic_t a = ATOMIC_INIT(0);
    long plain = 0;
    std::vector<std::thread> ths;
    for (int i = 0; i < 4; i++)
        ths.emplace_back([&] {
            for (int k = 0; k < 5000; k++) {
                unsigned long flags;
                spin_lock_irqsave(&l, flags);
                plain++;
                spin_unlock_irqrestore(&l, flags);
                atomic_inc(&a);
            }
        });
    for (auto &t : ths)
        t.join();
    EXPECT_EQ(plain, 20000);
    EXPECT_EQ(atomic_read(&a), 20000);
}

TEST(Bitops, FindAndTestAcrossWords)
{
    DECLARE_BITMAP(map, 200) = {};
    EXPECT_EQ(find_first_bit(map, 200), 200u);
    set_bit(3, map);
    set_bit(64, map);
    set_bit(199, map);
    EXPECT_EQ(find_first_bit(map, 200), 3u);
    EXPECT_EQ(find_next_bit(map, 200, 4), 64u);
    EXPECT_EQ(find_next_bit(map, 200, 65), 199u);
    EXPECT_EQ(find_first_zero_bit(map, 200), 0u);
    EXPECT_TRUE(test_and_clear_bit(64, map));
    EXPECT_FALSE(test_bit(64, map));
    EXPECT_FALSE(test_and_set_bit(65, map));
    EXPECT_TRUE(test_bit(65, map));
    unsigned long all[2] = {~0ul, 1ul};
    EXPECT_EQ(find_first_zero_bit(all, 100), 65u);
}
} // namespace

// Page pools, machine addresses and slabs.
namespace {
vmk_MemPool make_pool(u64 limit = 0)
{
    vmk_MemPoolProps props = {};
    snprintf(props.name, sizeof(props.name), "testpool");
    props.limit_pages = limit;
    vmk_MemPool pool = nullptr;
    EXPECT_EQ(vmk_MemPoolCreate(&props, &pool), VMK_OK);
    return pool;
}

// Host spans of ranges longer than any buffer: past the user address space,
// where no pointer of the process lies, so only the test's look-ups meet them.
constexpr uintptr_t far_host = 1ull << 56;
// Where the machine-address windows begin: no table range may reach it.
constexpr vmk_MA windows_base = 1ull << 47;

struct far_range {
    vmk_MA ma;
    uintptr_t va;
    size_t len;
};

// Registers ranges at far host addresses, halving the length at each
// refusal, until not a page fits (or one reaches the windows: the caller
// checks).
std::vector<far_range> fill_machine_addresses()
{
    std::vector<far_range> got;
    uintptr_t va = far_host;
    for (size_t len = 1ull << 46; len >= PAGE_SIZE;) {
        const vmk_MA ma = plat::ma_register((void *)va, len);
        if (!ma) {
            len /= 2;
            continue;
        }
        got.push_back({ma, va, len});
        va += len;
        if (ma + len > windows_base) break;
    }
    return got;
}

void expect_both_ways(const far_range &r, size_t off, int round)
{
    ASSERT_EQ(plat::ma_to_host(r.ma + off, 8), (void *)(r.va + off)) << round;
    vmk_MA back = 0;
    ASSERT_TRUE(plat::host_to_ma((void *)(r.va + off), 8, &back)) << round;
    ASSERT_EQ(back, r.ma + off) << round;
}

// Ranges of a sector to terabytes come and go: the churn would pass the
// windows' base twice over if dropped addresses were not used again, and
// every live range answers both ways after each change.
TEST(MachineAddresses, ChurnStaysBelowTheWindowsAndLiveRangesAnswerBothWays)
{
    const size_t lens[] = {100, PAGE_SIZE, 3 * PAGE_SIZE + 5, (1u << 20) + 17, 1ull << 40,
                           (2ull << 40) - 1};
    std::vector<far_range> live;
    u64 rnd = 12345;
    auto next = [&] {
        rnd = rnd * 6364136223846793005ull + 1442695040888963407ull;
        return rnd >> 33;
    };
    for (int round = 0; round < 600; round++) {
        if (live.size() == 16 || (!live.empty() && next() % 2)) {
            const size_t k = next() % live.size();
            plat::ma_unregister(live[k].ma);
            live[k] = live.back();
            live.pop_back();
        }
        const size_t len = lens[next() % std::size(lens)];
        const uintptr_t va = far_host + (u64)round * (4ull << 40) + (u64)round * 40 % PAGE_SIZE;
        const vmk_MA ma = plat::ma_register((void *)va, len);
        ASSERT_NE(ma, 0u) << round;
        ASSERT_LE(ma + len, windows_base) << round;
        live.push_back({ma, va, len});
        for (const far_range &r : live) {
            ASSERT_NO_FATAL_FAILURE(expect_both_ways(r, 0, round));
            ASSERT_NO_FATAL_FAILURE(expect_both_ways(r, r.len - 8, round));
        }
    }
    for (const far_range &r : live)
        plat::ma_unregister(r.ma);
}

// A dropped address is refused for a good while, then goes to another
// buffer: it reaches that one only, and the old buffer, the thread's last
// look-up before the drop, has no machine address any more.
TEST(MachineAddresses, ADroppedAddressWaitsThenServesOnlyItsNextBuffer)
{
    std::vector<u8> mem(4 * PAGE_SIZE);
    u8 *a = mem.data(), *b = mem.data() + 2 * PAGE_SIZE;
    const vmk_MA old = plat::ma_register(a, PAGE_SIZE);
    vmk_MA ma = 0;
    ASSERT_TRUE(plat::host_to_ma(a + 8, 8, &ma));
    plat::ma_unregister(old);
    vmk_MA again = 0;
    for (int round = 0; round < 2000 && !again; round++) {
        const vmk_MA m = plat::ma_register(b, PAGE_SIZE);
        ASSERT_NE(m, 0u);
        if (m == old) {
            EXPECT_GE(round, 100) << "used again too soon";
            again = m;
        } else {
            ASSERT_EQ(plat::ma_to_host(old, 8), nullptr) << round;
            plat::ma_unregister(m);
        }
    }
    ASSERT_EQ(again, old) << "never used again";
    EXPECT_EQ(plat::ma_to_host(old + 8, 8), b + 8);
    EXPECT_FALSE(plat::host_to_ma(a + 8, 8, &ma));
    ASSERT_TRUE(plat::host_to_ma(b + 8, 8, &ma));
    EXPECT_EQ(ma, old + 8);
    plat::ma_unregister(again);
}

// Lengths no free run could hold, and a host range that wraps, are refused
// and leave the table as it was: the next range lands clear of a live one.
TEST(MachineAddresses, ImpossibleRegistrationsAreRefusedAndChangeNothing)
{
    std::vector<u8> mem(2 * PAGE_SIZE);
    const far_range live = {plat::ma_register(mem.data(), PAGE_SIZE), (uintptr_t)mem.data(),
                            PAGE_SIZE};
    ASSERT_NE(live.ma, 0u);
    const struct {
        uintptr_t va;
        size_t len;
    } rows[] = {
        {far_host, windows_base},
        {far_host, SIZE_MAX},
        {far_host + 100, SIZE_MAX - 50},
        {UINTPTR_MAX - 10, 100},
    };
    for (const auto &r : rows)
        EXPECT_EQ(plat::ma_register((void *)r.va, r.len), 0u) << std::hex << r.len;
    const vmk_MA next = plat::ma_register(mem.data() + PAGE_SIZE, PAGE_SIZE);
    ASSERT_NE(next, 0u);
    EXPECT_TRUE(next >= live.ma + 2 * PAGE_SIZE || next + 2 * PAGE_SIZE <= live.ma);
    expect_both_ways(live, 0, 0);
    expect_both_ways(live, PAGE_SIZE - 8, 0);
    plat::ma_unregister(next);
    plat::ma_unregister(live.ma);
}

// Filled up to the windows, the table refuses a registration and keeps its
// ranges; a page pool's allocation then fails rather than handing out pages
// without an address; one range dropped makes room again.
TEST(MachineAddresses, AFullTableRefusesAndAPagePoolFails)
{
    std::vector<far_range> got = fill_machine_addresses();
    ASSERT_FALSE(got.empty());
    for (const far_range &r : got)
        ASSERT_LE(r.ma + r.len, windows_base);
    u8 byte = 0;
    EXPECT_EQ(plat::ma_register(&byte, 1), 0u);
    vmk_MemPool pool = make_pool();
    vmk_MPN mpn;
    EXPECT_EQ(vmk_MemPoolAlloc(pool, 1, &mpn), VMK_NO_MEMORY);
    EXPECT_EQ(plat_mempool_pages_in_use(pool), 0u);
    for (const far_range &r : {got.front(), got.back()}) {
        expect_both_ways(r, 0, 0);
        expect_both_ways(r, r.len - 8, 0);
    }
    plat::ma_unregister(got.front().ma);
    ASSERT_EQ(vmk_MemPoolAlloc(pool, 1, &mpn), VMK_OK);
    EXPECT_LT(vmk_MPN2MA(mpn), windows_base);
    vmk_VA va;
    EXPECT_EQ(vmk_MA2VA(vmk_MPN2MA(mpn), PAGE_SIZE, &va), VMK_OK);
    EXPECT_EQ(vmk_MemPoolFree(pool, mpn, 1), VMK_OK);
    EXPECT_EQ(vmk_MemPoolDestroy(pool), VMK_OK);
    for (size_t i = 1; i < got.size(); i++)
        plat::ma_unregister(got[i].ma);
}

TEST(PagePool, MachineAndVirtualAddressesConvertBothWays)
{
    vmk_MemPool pool = make_pool();
    vmk_MPN mpn;
    ASSERT_EQ(vmk_MemPoolAlloc(pool, 3, &mpn), VMK_OK);
    vmk_VA va;
    ASSERT_EQ(vmk_MA2VA(vmk_MPN2MA(mpn), 3 * PAGE_SIZE, &va), VMK_OK);
    EXPECT_EQ(va % PAGE_SIZE, 0u);
    memset((void *)va, 0xa5, 3 * PAGE_SIZE);
    vmk_MA ma;
    ASSERT_EQ(vmk_VA2MA(va + PAGE_SIZE + 10, 8, &ma), VMK_OK);
    EXPECT_EQ(ma, vmk_MPN2MA(mpn) + PAGE_SIZE + 10);
    // A range running past the allocation does not convert.
    EXPECT_NE(vmk_MA2VA(vmk_MPN2MA(mpn), 4 * PAGE_SIZE, &va), VMK_OK);

    EXPECT_EQ(vmk_MemPoolDestroy(pool), VMK_BUSY);
    // Pages go back one part at a time.
    EXPECT_EQ(vmk_MemPoolFree(pool, mpn + 1, 2), VMK_OK);
    EXPECT_EQ(plat_mempool_pages_in_use(pool), 1u);
    EXPECT_NE(vmk_MemPoolFree(pool, mpn + 1, 1), VMK_OK); // twice
    EXPECT_EQ(vmk_MemPoolFree(pool, mpn, 1), VMK_OK);
    EXPECT_NE(vmk_MA2VA(vmk_MPN2MA(mpn), 1, &va), VMK_OK);
    EXPECT_EQ(vmk_MemPoolDestroy(pool), VMK_OK);
}

// The forward map leaves its nodes uncleared on this promise: a block carved
// after a written one was freed, small or of a mapping of its own, reads zero.
TEST(PagePool, BlocksComeZeroFilledAfterWrittenOnesWereFreed)
{
    static_assert(plat_mempool_zero_filled);
    vmk_MemPool pool = make_pool();
    for (u64 pages : {1ull, 2ull, 512ull}) {
        SCOPED_TRACE(pages);
        const size_t len = pages * PAGE_SIZE;
        for (int round = 0; round < 2; round++) {
            vmk_MPN mpn;
            ASSERT_EQ(vmk_MemPoolAlloc(pool, pages, &mpn), VMK_OK);
            vmk_VA va;
            ASSERT_EQ(vmk_MA2VA(vmk_MPN2MA(mpn), len, &va), VMK_OK);
            const u8 *p = (const u8 *)va;
            EXPECT_EQ(std::count(p, p + len, 0), (long)len) << "round " << round;
            memset((void *)va, 0x5a, len);
            ASSERT_EQ(vmk_MemPoolFree(pool, mpn, pages), VMK_OK);
        }
    }
    EXPECT_EQ(vmk_MemPoolDestroy(pool), VMK_OK);
}

// Structures sized by capacity (the forward map's nodes, the write-back
// cache's buffers) cost only what they write: a block's untouched pages stay
// out of memory, whether it has a mapping of its own or shares a chunk.
TEST(PagePool, OnlyWrittenPagesBecomeResident)
{
    struct shape {
        u64 blocks, pages;
    };
    vmk_MemPool pool = make_pool();
    for (shape s : {shape{1, 4096}, shape{8, 256}}) {
        SCOPED_TRACE(s.pages);
        std::vector<vmk_MPN> mpns(s.blocks);
        u64 written = 0, resident = 0;
        for (vmk_MPN &mpn : mpns) {
            ASSERT_EQ(vmk_MemPoolAlloc(pool, s.pages, &mpn), VMK_OK);
            vmk_VA va;
            ASSERT_EQ(vmk_MA2VA(vmk_MPN2MA(mpn), s.pages * PAGE_SIZE, &va), VMK_OK);
            for (u64 pg = 0; pg < s.pages; pg += 128, written++)
                ((volatile u8 *)va)[pg * PAGE_SIZE] = 1;
            std::vector<unsigned char> in(s.pages);
            ASSERT_EQ(mincore((void *)va, s.pages * PAGE_SIZE, in.data()), 0);
            resident += (u64)std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; });
        }
        EXPECT_EQ(resident, written);
        for (vmk_MPN mpn : mpns)
            EXPECT_EQ(vmk_MemPoolFree(pool, mpn, s.pages), VMK_OK);
    }
    EXPECT_EQ(vmk_MemPoolDestroy(pool), VMK_OK);
}

TEST(PagePool, LimitAndInjectedFailure)
{
    vmk_MemPool pool = make_pool(4);
    vmk_MPN a, b;
    ASSERT_EQ(vmk_MemPoolAlloc(pool, 4, &a), VMK_OK);
    EXPECT_EQ(vmk_MemPoolAlloc(pool, 1, &b), VMK_NO_MEMORY);
    EXPECT_EQ(vmk_MemPoolFree(pool, a, 4), VMK_OK);
    plat::fault_arm("mempool_alloc");
    EXPECT_EQ(vmk_MemPoolAlloc(pool, 1, &b), VMK_NO_MEMORY);
    EXPECT_EQ(vmk_MemPoolAlloc(pool, 1, &b), VMK_OK);
    EXPECT_EQ(vmk_MemPoolFree(pool, b, 1), VMK_OK);
    EXPECT_EQ(vmk_MemPoolDestroy(pool), VMK_OK);
}

std::atomic<int> ctor_calls{0}, dtor_calls{0};
VMK_ReturnStatus ctor(void *item, u32 size, void *, int)
{
    memset(item, 0x11, size);
    ctor_calls++;
    return VMK_OK;
}
void dtor(void *, u32, void *) { dtor_calls++; }

TEST(Slab, MaximumWaitsForAFreeWithinTimeout)
{
    ncx_test::manual_clock clk;
    vmk_SlabCreateProps p = {};
    snprintf(p.name, sizeof(p.name), "objs");
    p.obj_size = 100;
    p.alignment = 64;
    p.min_obj = 1;
    p.max_obj = 2;
    p.constructor = ctor;
    p.destructor = dtor;
    ctor_calls = dtor_calls = 0;
    vmk_SlabID s;
    ASSERT_EQ(vmk_SlabCreate(&p, &s), VMK_OK);
    EXPECT_EQ(ctor_calls.load(), 1);
    void *a = vmk_SlabAlloc(s);
    void *b = vmk_SlabAlloc(s);
    ASSERT_TRUE(a && b);
    EXPECT_EQ((uintptr_t)a % 64, 0u);
    EXPECT_EQ(((unsigned char *)b)[99], 0x11);
    EXPECT_EQ(vmk_SlabAlloc(s), nullptr);

    std::atomic<void *> got{nullptr};
    std::atomic<bool> done{false};
    std::thread th([&] {
        got = vmk_SlabAllocWithTimeout(s, 1000);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(done.load());
    vmk_SlabFree(s, a);
    th.join();
    EXPECT_EQ(got.load(), a);

    std::atomic<bool> done2{false};
    std::thread th2([&] {
        got = vmk_SlabAllocWithTimeout(s, 1000);
        done2 = true;
    });
    // Time passes until the wait gives up.
    EXPECT_TRUE(ncx_test::advance_until([&] { return done2.load(); }, 10, 500));
    th2.join();
    EXPECT_EQ(got.load(), nullptr);

    vmk_SlabFree(s, a);
    vmk_SlabFree(s, b);
    EXPECT_EQ(vmk_SlabDestroy(s), VMK_OK);
    EXPECT_EQ(dtor_calls.load(), 2);
}

TEST(Kmalloc, HostAllocationsAndInjectedFailure)
{
    // Every block starts on a cache line and is zeroed to its last byte.
    for (size_t size : {1, 24, 64, 100, 4096}) {
        std::vector<char *> held;
        for (int i = 0; i < 4; i++) {
            auto *p = (char *)kzalloc(size, GFP_KERNEL);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ((uintptr_t)p % 64, 0u) << size;
            EXPECT_EQ(p[size - 1], 0) << size;
            memset(p, 0x5a, size);
            held.push_back(p);
        }
        for (char *p : held)
            kfree(p);
    }
    char *p;
    kfree(nullptr);
    plat::fault_arm("kmalloc");
    EXPECT_EQ(kmalloc(8, GFP_KERNEL), nullptr);
    p = (char *)kmalloc(8, GFP_KERNEL);
    EXPECT_NE(p, nullptr);
    kfree(p);
    EXPECT_EQ(kcalloc(SIZE_MAX / 2, 4, GFP_KERNEL), nullptr);
}

// A module linked into the test; the loader reads its heap limit from its
// parameter heap_max.
int heap_max = 0;
plat_module *heap_mod = nullptr;
const plat_module_param heap_params[] = {PLAT_PARAM(heap_max, PLAT_PARAM_INT, "heap limit")};
size_t heap_used_of(const char *name)
{
    for (const auto &m : plat::module_list())
        if (m.name == name)
            return m.heap_used;
    return SIZE_MAX;
}

// Threads allocate against one module heap until it is full and keep their
// blocks; the limit holds for the sum, the heap is nearly full when they
// stop, and the accounting is exact once they are done, whoever frees.
TEST(Kmalloc, ModuleHeapLimitHoldsAcrossThreadsAndAccountingIsExact)
{
    static plat_module_desc desc = {};
    desc.name = "t_heap";
    desc.params = heap_params;
    desc.nparams = 1;
    desc.self = &heap_mod;
    const size_t limit = 1 << 20, block = 1000;
    std::string why;
    ASSERT_EQ(plat::module_insert_builtin(&desc, {"heap_max=" + std::to_string(limit)}, &why), 0)
        << why;
    ASSERT_NE(heap_mod, nullptr);
    std::mutex mu;
    std::vector<void *> blocks;
    std::atomic<size_t> full_at{0}; // bytes held when every thread had stopped
    std::atomic<int> stopped{0};
    std::vector<std::thread> th;
    for (int t = 0; t < 8; t++)
        th.emplace_back([&] {
            plat::module_scope scope(heap_mod);
            std::vector<void *> mine;
            while (void *p = kmalloc(block, GFP_KERNEL))
                mine.push_back(p);
            full_at += mine.size() * block;
            stopped++;
            while (stopped.load() < 8)
                std::this_thread::yield();
            // A quarter goes back from the thread that took it.
            for (size_t i = 0; i < mine.size() / 4; i++)
                kfree(mine[i]);
            std::lock_guard<std::mutex> g(mu);
            blocks.insert(blocks.end(), mine.begin() + mine.size() / 4, mine.end());
        });
    for (auto &x : th)
        x.join();
    // Full within what the other threads had in hand.
    EXPECT_LE(full_at.load(), limit);
    EXPECT_GT(full_at.load(), limit * 9 / 10);
    size_t held = blocks.size() * block;
    EXPECT_EQ(heap_used_of("t_heap"), held);
    {
        plat::module_scope scope(heap_mod);
        void *p = kmalloc(block, GFP_KERNEL); // room again
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(heap_used_of("t_heap"), held + block);
        kfree(p);
    }
    for (void *p : blocks) // freed by a thread that never allocated them
        kfree(p);
    EXPECT_EQ(heap_used_of("t_heap"), 0u);
    EXPECT_EQ(plat::module_remove("t_heap", &why), 0) << why;
}
} // namespace

// Panic, park and the log sink.
namespace {
TEST(PanicDeathTest, PanicStopsTheHostWithItsText)
{
    EXPECT_DEATH(vmk_PanicWithModuleID(3, "BUG: %s:%d", "drivers/x.c", 12),
                 "PANIC: BUG: drivers/x.c:12");
}

TEST(Park, ParkedThreadIsVisibleUntilReleased)
{
    std::atomic<bool> back{false};
    std::thread th([&] {
        plat::park_thread("card frozen");
        back = true;
    });
    ASSERT_TRUE(ncx_test::eventually([] { return plat::parked_threads().size() == 1; }));
    EXPECT_EQ(plat::parked_threads()[0].reason, "card frozen");
    EXPECT_FALSE(back.load());
    plat::release_parks();
    th.join();
    EXPECT_TRUE(back.load());
    EXPECT_TRUE(plat::parked_threads().empty());
}

TEST(Log, LevelsAndLinesAreCaptured)
{
    plat::log_capture cap;
    printk(KERN_INFO "NCX: hello %d\n", 5);
    printk("no level");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 6);
    EXPECT_EQ(lines[0].text, "NCX: hello 5");
    EXPECT_EQ(lines[0].raw(), "<6>NCX: hello 5");
    EXPECT_EQ(lines[1].level, 4);
    EXPECT_TRUE(cap.contains("hello"));
}
} // namespace

// Waits that mean what they say: forever is forever, a stop wakes once,
// delays take time on the one clock, virtual time, parks at shut-down.
namespace {
using ncx_test::eventually;

// Gives a sleeping thread real time to go wrong (spin, time out) if it would.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

struct forever_state {
    std::atomic<int> returns{0};
    std::atomic<long> last{0};
    std::atomic<bool> running{false};
};

int sleep_forever(void *p)
{
    auto *s = (forever_state *)p;
    s->running = true;
    while (!kthread_should_stop()) {
        s->last = schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT);
        s->returns++;
    }
    return 7;
}

TEST(WaitForever, SleepsUntilWokenWhateverTheClockDoes)
{
    ncx_test::manual_clock clk;
    forever_state s;
    task_struct *t = kthread_run(sleep_forever, &s, "forever");
    ASSERT_FALSE(IS_ERR(t));
    settle();
    clk.advance_ms(24ull * 3600 * 1000);
    settle();
    EXPECT_EQ(s.returns.load(), 0);
    wake_up_process(t);
    ASSERT_TRUE(eventually([&] { return s.returns.load() == 1; }));
    EXPECT_EQ(s.last.load(), MAX_SCHEDULE_TIMEOUT);
    settle();
    EXPECT_EQ(s.returns.load(), 1);
    EXPECT_EQ(kthread_stop(t), 7);
}

TEST(WaitForever, WaitEventWithTheLongestTimeoutDoesNotExpire)
{
    ncx_test::manual_clock clk;
    DECLARE_WAIT_QUEUE_HEAD(wq);
    std::atomic<bool> flag{false};
    std::atomic<long> r{-1};
    std::thread th([&] { r = wait_event_timeout(wq, flag.load(), MAX_SCHEDULE_TIMEOUT); });
    ASSERT_TRUE(eventually([&] { return waitqueue_active(&wq); }));
    clk.advance_ms(1000ull * 1000 * 1000);
    settle();
    EXPECT_EQ(r.load(), -1);
    flag = true;
    wake_up(&wq);
    th.join();
    EXPECT_EQ(r.load(), MAX_SCHEDULE_TIMEOUT);
}

// ---- a waiter polls briefly for a wake-up before it sleeps

// Two threads hand a turn back and forth, each working `gap_ns` before it
// hands it on: a short gap ends waits inside the poll, a long one after the
// sleep. A lost wake-up on either road stops the exchange.
struct relay {
    u64 gap_ns = 0;
    int rounds = 0;
    wait_queue_head_t wq[2];
    semaphore sem[2];
    completion done[2];
    std::atomic<int> turn{0};
    std::atomic<int> finished{0};
};

void busy_for(u64 ns)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
    while (std::chrono::steady_clock::now() < end) {
    }
}

int relay_side(relay *r, int side)
{
    for (int i = 0; i < r->rounds; i++) {
        const int mine = 2 * i + side;
        wait_event(r->wq[side], r->turn.load() == mine);
        busy_for(r->gap_ns);
        r->turn.store(mine + 1);
        wake_up(&r->wq[1 - side]);
        // The same through a semaphore, whose waits are lock waits.
        down(&r->sem[side]);
        busy_for(r->gap_ns);
        up(&r->sem[1 - side]);
        // And through a completion, counted.
        wait_for_completion(&r->done[side]);
        busy_for(r->gap_ns);
        complete(&r->done[1 - side]);
    }
    r->finished++;
    return 0;
}
int relay_0(void *p) { return relay_side((relay *)p, 0); }
int relay_1(void *p) { return relay_side((relay *)p, 1); }

class WaitPoll : public ::testing::TestWithParam<u64>
{
};

TEST_P(WaitPoll, NoWakeUpIsLostNearOrFar)
{
    relay r;
    r.gap_ns = GetParam();
    r.rounds = r.gap_ns > 10000 ? 200 : 2000;
    for (int i = 0; i < 2; i++) {
        init_waitqueue_head(&r.wq[i]);
        sema_init(&r.sem[i], 0);
        init_completion(&r.done[i]);
    }
    up(&r.sem[0]);
    complete(&r.done[0]);
    task_struct *a = kthread_run(relay_0, &r, "relay_0");
    task_struct *b = kthread_run(relay_1, &r, "relay_1");
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_TRUE(eventually([&] { return r.finished.load() == 2; }, 20000))
        << "turn " << r.turn.load() << " of " << 2 * r.rounds;
    kthread_stop(a);
    kthread_stop(b);
}

// No gap, a wake-up within the poll's bound, one beyond it.
INSTANTIATE_TEST_SUITE_P(Gaps, WaitPoll, ::testing::Values(0, 1000, 50000));

// The poll is bounded: a waiter whose wake-up is far off sleeps through it
// instead of burning the processor.
TEST(WaitPollBound, AFarWakeUpIsAwaitedAsleep)
{
    DECLARE_WAIT_QUEUE_HEAD(wq);
    std::atomic<bool> flag{false};
    std::atomic<u64> cpu_ns{0};
    std::thread th([&] {
        timespec t0, t1;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        wait_event(wq, flag.load());
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        cpu_ns = (u64)(t1.tv_sec - t0.tv_sec) * 1000000000ull + (u64)t1.tv_nsec - (u64)t0.tv_nsec;
    });
    ASSERT_TRUE(eventually([&] { return waitqueue_active(&wq); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    flag = true;
    wake_up(&wq);
    th.join();
    // 60 ms of waiting: a waiter that polled through it burns about all of
    // it (61 ms); a bounded poll and the sleep's system calls a small part,
    // which under ThreadSanitizer on a busy machine reached 19 ms: the
    // bound is half.
    EXPECT_LT(cpu_ns.load(), 30000000ull);
}

// Stops from another thread, so that a lost stop wake-up fails the test
// instead of hanging it.
bool stops_within(task_struct *t, int *result)
{
    std::atomic<bool> done{false};
    std::atomic<int> res{0};
    std::thread([&done, &res, t] {
        res = kthread_stop(t);
        done = true;
    }).detach();
    bool ok = eventually([&] { return done.load(); }, 3000);
    if (ok)
        *result = res.load();
    return ok;
}

struct stopping_state {
    forever_state f;
    wait_queue_head_t wq;
    semaphore sem;
    std::atomic<int> evals{0};
    std::atomic<bool> release{false};
    std::atomic<bool> in_down{false};
};

int stop_then_wait(void *p)
{
    auto *s = (stopping_state *)p;
    while (!kthread_should_stop())
        schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT);
    // Shutting down: these waits must sleep, not spin.
    wait_event(s->wq, (s->evals++, s->release.load()));
    s->in_down = true;
    down(&s->sem);
    return 3;
}

int ends_at_once(void *p)
{
    ((std::atomic<bool> *)p)->store(true);
    return 9;
}

// A thread that ended on its own keeps its handle: stopping it later gives
// its result and touches no thread made since (whose task may well sit at
// the freed address of an old one).
TEST(KthreadStop, AThreadThatEndedKeepsItsHandleUntilStopped)
{
    ncx_test::manual_clock clk;
    const int live = plat::kthread_live_count();
    std::atomic<bool> ran{false};
    task_struct *ended = kthread_run(ends_at_once, &ran, "ends");
    ASSERT_FALSE(IS_ERR(ended));
    ASSERT_TRUE(eventually([&] { return ran.load() && plat::kthread_live_count() == live; }));
    std::vector<forever_state> st(8);
    std::vector<task_struct *> later;
    for (auto &f : st) {
        task_struct *t = kthread_run(sleep_forever, &f, "later");
        ASSERT_FALSE(IS_ERR(t));
        later.push_back(t);
    }
    // A thread stopped before its function started ends with -EINTR, as a
    // kernel's does: the later ones are let in first.
    ASSERT_TRUE(eventually([&] {
        for (auto &f : st)
            if (!f.running.load()) return false;
        return true;
    }));
    EXPECT_EQ(kthread_stop(ended), 9);
    settle();
    EXPECT_EQ(plat::kthread_live_count(), live + 8);
    for (task_struct *t : later)
        EXPECT_EQ(kthread_stop(t), 7);
}

TEST(KthreadStop, LaterWaitsOfAStoppingThreadSleep)
{
    stopping_state s;
    init_waitqueue_head(&s.wq);
    sema_init(&s.sem, 0);
    task_struct *t = kthread_run(stop_then_wait, &s, "stopping");
    ASSERT_FALSE(IS_ERR(t));
    // In its first wait before the stop: a thread stopped before it first
    // ran never runs its function (a loaded machine showed it).
    const std::atomic<task_struct *> task{t};
    ASSERT_TRUE(ncx_test::comes_to_wait(task));
    std::atomic<int> res{0};
    std::thread stopper([&] { res = kthread_stop(t); });
    ASSERT_TRUE(eventually([&] { return s.evals.load() > 0; }));
    settle();
    EXPECT_LE(s.evals.load(), 2);
    s.release = true;
    wake_up(&s.wq);
    ASSERT_TRUE(eventually([&] { return s.in_down.load(); }));
    settle();
    EXPECT_EQ(res.load(), 0); // still in down()
    up(&s.sem);
    stopper.join();
    EXPECT_EQ(res.load(), 3);
}

// ---- delays on the one clock

TEST(Delays, ADelayWaitsForTheManualClockAndNeverMovesIt)
{
    ncx_test::manual_clock clk;
    u64 t0 = plat::clock_now_ns();
    std::atomic<int> done{0};
    std::atomic<bool> started{false};
    std::thread th([&] {
        started = true;
        msleep(10);
        done++;
        udelay(150);
        done++;
    });
    // The sleep's deadline is read when it starts: the clock moves after.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    settle();
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(plat::clock_now_ns(), t0);
    clk.advance_ms(10);
    ASSERT_TRUE(eventually([&] { return done.load() == 1; }));
    settle();
    EXPECT_EQ(done.load(), 1);
    plat::clock_advance_ns(150000);
    th.join();
    // Only the test moved the clock (the tick count would depend on where in
    // a tick the clock started).
    EXPECT_EQ(plat::clock_now_ns() - t0, 10150000u);
}

struct long_wait {
    wait_queue_head_t wq;
    std::atomic<bool> flag{false};
    std::atomic<long> result{-100};
};

int waits_300s(void *p)
{
    auto *w = (long_wait *)p;
    w->result = wait_event_timeout(w->wq, w->flag.load(), 300 * HZ);
    return 0;
}

TEST(VirtualTime, AnotherThreadsPollingDoesNotCutATimedWaitShort)
{
    ncx_test::virtual_clock clk;
    long_wait w;
    init_waitqueue_head(&w.wq);
    u64 t0 = plat::clock_now_ns();
    task_struct *t = kthread_run(waits_300s, &w, "long_wait");
    ASSERT_FALSE(IS_ERR(t));
    for (int i = 0; i < 15; i++)
        msleep(10);
    w.flag = true;
    wake_up(&w.wq);
    ASSERT_TRUE(eventually([&] { return w.result.load() != -100; }));
    EXPECT_EQ(w.result.load(), 300 * HZ - 15);
    EXPECT_EQ(plat::clock_now_ns() - t0, 150000000ull);
    kthread_stop(t);
}

TEST(VirtualTime, DelaysTakeExactlyTheirTime)
{
    ncx_test::virtual_clock clk;
    u64 t0 = plat::clock_now_ns();
    msleep(2000);
    EXPECT_EQ(plat::clock_now_ns() - t0, 2000000000ull);
    udelay(150);
    plat::sleep_ns(5);
    EXPECT_EQ(plat::clock_now_ns() - t0, 2000150005ull);
    completion c;
    init_completion(&c);
    EXPECT_EQ(wait_for_completion_timeout(&c, 30), 0);
    EXPECT_EQ(plat::clock_now_ns() - t0, 2300150005ull);
}

struct nap_state {
    completion done;
};

int nap(void *p)
{
    msleep(10);
    complete(&((nap_state *)p)->done);
    return 0;
}

TEST(VirtualTime, TheClockStaysWhileATaskRuns)
{
    ncx_test::virtual_clock clk;
    (void)current; // this thread is a task from here on, runnable
    nap_state s;
    init_completion(&s.done);
    u64 t0 = plat::clock_now_ns();
    task_struct *t = kthread_run(nap, &s, "nap");
    ASSERT_FALSE(IS_ERR(t));
    settle();
    EXPECT_EQ(plat::clock_now_ns(), t0);
    EXPECT_FALSE(completion_done(&s.done));
    wait_for_completion(&s.done); // now every task sleeps: the clock jumps
    EXPECT_EQ(plat::clock_now_ns() - t0, 10000000ull);
}

int wait_untimed(void *p)
{
    wait_for_completion(&((nap_state *)p)->done);
    return 0;
}

TEST(VirtualTime, UntimedWaitsAloneDoNotMoveTheClock)
{
    ncx_test::virtual_clock clk;
    nap_state s;
    init_completion(&s.done);
    u64 t0 = plat::clock_now_ns();
    task_struct *t = kthread_run(wait_untimed, &s, "untimed");
    ASSERT_FALSE(IS_ERR(t));
    // Inside its wait first: a stop before the thread first ran would end
    // it unrun (-EINTR), as a loaded machine showed.
    const std::atomic<task_struct *> task{t};
    ASSERT_TRUE(ncx_test::comes_to_wait(task));
    EXPECT_FALSE(eventually([] { return false; }, 30));
    EXPECT_EQ(plat::clock_now_ns(), t0);
    complete(&s.done);
    EXPECT_EQ(kthread_stop(t), 0);
}

// ---- parks at shut-down

TEST(Park, AParkWhileTheHostIsStoppingReturnsAndIsRecorded)
{
    ncx_test::manual_clock clk;
    {
        plat::host_stopping_scope stopping;
        plat::park_thread("card frozen during unload");
    }
    auto parks = plat::parked_threads();
    ASSERT_EQ(parks.size(), 1u);
    EXPECT_EQ(parks[0].reason, "card frozen during unload");
    EXPECT_FALSE(plat::host_stopping());
}

int parks_forever(void *)
{
    plat::park_thread("card frozen");
    return 5;
}

TEST(Park, AParkedKernelThreadAskedToStopReturns)
{
    ncx_test::manual_clock clk;
    task_struct *t = kthread_run(parks_forever, nullptr, "parker");
    ASSERT_FALSE(IS_ERR(t));
    ASSERT_TRUE(eventually([] { return plat::parked_threads().size() == 1; }));
    int res = 0;
    ASSERT_TRUE(stops_within(t, &res));
    EXPECT_EQ(res, 5);
}
} // namespace

// What a real kernel would punish: sleeping in atomic context, a lock taken
// in an interrupt handler and with interrupts on, locks taken in both orders.
// Each is reported through the panic hook with text beginning "BUG: ".
namespace {
constexpr const char *sleep_bug = "BUG: sleeping function called from invalid context";

enum atomic_ctx { under_spinlock, irqs_off, in_handler };

struct sleep_case {
    const char *name;
    std::function<void()> body;
    atomic_ctx ctx = under_spinlock;
};

DEFINE_SPINLOCK(atomic_lock);
DEFINE_MUTEX(some_mutex);

class SleepInAtomic : public ::testing::TestWithParam<sleep_case> {};

TEST_P(SleepInAtomic, IsReported)
{
    EXPECT_DEATH(
        {
            unsigned long flags;
            switch (GetParam().ctx) {
            case irqs_off:
                local_irq_save(flags);
                (void)flags;
                break;
            case in_handler:
                plat::set_in_interrupt(true); // as the line's thread runs a handler
                break;
            case under_spinlock:
                spin_lock(&atomic_lock);
                break;
            }
            GetParam().body();
        },
        sleep_bug);
}

semaphore zero_sem;
completion never;
int never_runs(void *) { return 0; }
irqreturn_t never_raised(int, void *) { return IRQ_NONE; }

INSTANTIATE_TEST_SUITE_P(
    Calls, SleepInAtomic,
    ::testing::Values(
        sleep_case{"msleep", [] { msleep(1); }},
        sleep_case{"down", [] { down(&zero_sem); }},
        sleep_case{"mutex", [] { mutex_lock(&some_mutex); }},
        sleep_case{"kmalloc", [] { kfree(kmalloc(16, GFP_KERNEL)); }},
        sleep_case{"wait_event", [] {
                       DECLARE_WAIT_QUEUE_HEAD(wq);
                       wait_event(wq, true);
                   }},
        sleep_case{"schedule_timeout", [] { schedule_timeout(1); }},
        sleep_case{"completion", [] { wait_for_completion_timeout(&never, 1); }},
        sleep_case{"might_sleep", [] { might_sleep(); }},
        sleep_case{"schedule", [] { schedule(); }},
        sleep_case{"yield", [] { yield(); }},
        sleep_case{"cond_resched", [] { cond_resched(); }},
        sleep_case{"irqs_off_cond_resched", [] { cond_resched(); }, irqs_off},
        sleep_case{"irqs_off_msleep", [] { msleep(1); }, irqs_off},
        sleep_case{"irqs_off_down_read", [] {
                       DECLARE_RWSEM(r);
                       down_read(&r);
                   }, irqs_off},
        // Calls that wait for something else, or may sleep in a kernel.
        sleep_case{"kthread_create", [] { kthread_create(never_runs, nullptr, "n"); }},
        sleep_case{"kthread_stop", [] { kthread_stop(nullptr); }},
        sleep_case{"request_irq", [] { request_irq(905, never_raised, 0, "n", &zero_sem); }},
        sleep_case{"free_irq", [] { free_irq(906, nullptr); }},
        sleep_case{"synchronize_irq", [] { synchronize_irq(906); }},
        sleep_case{"remove_proc_entry", [] { remove_proc_entry("none_such", nullptr); }},
        sleep_case{"vmalloc", [] { vfree(vmalloc(16)); }},
        sleep_case{"slab_wait", [] { vmk_SlabAllocWithTimeout(nullptr, 10); }},
        sleep_case{"dma_alloc_coherent", [] {
                       dma_addr_t h;
                       dma_alloc_coherent(nullptr, 64, &h, GFP_KERNEL);
                   }},
        sleep_case{"copy_to_user", [] {
                       char a[4] = {}, b[4] = {};
                       plat::user_buffer ub(a, sizeof(a));
                       copy_to_user(a, b, sizeof(b));
                   }},
        sleep_case{"handler_copy_from_user", [] {
                       char a[4] = {}, b[4] = {};
                       plat::user_buffer ub(b, sizeof(b));
                       copy_from_user(a, b, sizeof(b));
                   }, in_handler},
        sleep_case{"handler_kthread_stop", [] { kthread_stop(nullptr); }, in_handler},
        sleep_case{"handler_free_irq", [] { free_irq(906, nullptr); }, in_handler}),
    [](const ::testing::TestParamInfo<sleep_case> &i) { return std::string(i.param.name); });

TEST(AtomicContext, BusyWaitsAndAtomicAllocationsAreAllowed)
{
    ncx_test::manual_clock clk;
    unsigned long flags;
    spin_lock_irqsave(&atomic_lock, flags);
    void *p = kmalloc(16, GFP_ATOMIC);
    EXPECT_NE(p, nullptr);
    kfree(p);
    EXPECT_EQ(plat::held_spinlocks(), 1);
    spin_unlock_irqrestore(&atomic_lock, flags);
    EXPECT_EQ(plat::held_spinlocks(), 0);
    might_sleep(); // fine again
    std::thread th([] {
        spin_lock(&atomic_lock);
        udelay(5); // a busy wait: allowed, and waits on the clock
        spin_unlock(&atomic_lock);
    });
    ASSERT_TRUE(ncx_test::eventually([&] { return spin_is_locked(&atomic_lock); }));
    ASSERT_TRUE(ncx_test::advance_until([&] { return !spin_is_locked(&atomic_lock); }, 1, 50));
    th.join();
}

// ---- interrupt handlers
struct irq_case {
    spinlock_t *lock = nullptr;
    bool sleep = false;
    std::atomic<int> runs{0};
};

irqreturn_t handler(int, void *dev)
{
    auto *c = (irq_case *)dev;
    if (c->sleep)
        msleep(1);
    spin_lock(c->lock);
    spin_unlock(c->lock);
    c->runs++;
    return IRQ_HANDLED;
}

void run_handler(irq_case *c, unsigned irq)
{
    ASSERT_EQ(request_irq(irq, handler, 0, "test", c), 0);
    plat::irq_raise(irq);
    ASSERT_TRUE(ncx_test::eventually([&] { return c->runs.load() > 0; }));
    free_irq(irq, c);
}

TEST(InterruptDeathTest, SleepInAHandlerIsReported)
{
    EXPECT_DEATH(
        {
            static spinlock_t l;
            static irq_case c;
            c.lock = &l;
            c.sleep = true;
            run_handler(&c, 901);
        },
        sleep_bug);
}

TEST(InterruptDeathTest, LockTakenInAHandlerAndWithInterruptsOnIsReported)
{
    EXPECT_DEATH(
        {
            static spinlock_t l;
            spin_lock_init(&l);
            static irq_case c;
            c.lock = &l;
            run_handler(&c, 902);
            spin_lock(&l); // interrupts on: the handler could spin on it forever
            spin_unlock(&l);
        },
        "BUG: inconsistent lock state");
}

TEST(Interrupt, LockTakenWithInterruptsOffOutsideTheHandlerIsFine)
{
    static spinlock_t l;
    spin_lock_init(&l);
    irq_case c;
    c.lock = &l;
    run_handler(&c, 903);
    unsigned long flags;
    spin_lock_irqsave(&l, flags);
    spin_unlock_irqrestore(&l, flags);
    EXPECT_EQ(c.runs.load(), 1);
}

// Profiles and /proc name a line's thread by its line, not by whoever
// requested it.
TEST(Interrupt, HandlerThreadIsNamedByItsLine)
{
    static std::string name;
    auto named = [](int, void *dev) -> irqreturn_t {
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        name = buf;
        static_cast<std::atomic<int> *>(dev)->store(1);
        return IRQ_HANDLED;
    };
    std::atomic<int> ran{0};
    ASSERT_EQ(request_irq(904, named, 0, "test", &ran), 0);
    plat::irq_raise(904);
    ASSERT_TRUE(ncx_test::eventually([&] { return ran.load() == 1; }));
    free_irq(904, &ran);
    EXPECT_EQ(name, "irq/904");
}

// ---- lock order
struct order_case {
    const char *name;
    std::function<void(int)> lock; // takes lock 0 or 1 of the case's pair
    std::function<void(int)> unlock;
};

spinlock_t spins[2];
struct mutex mutexes[2];
semaphore sems[2];
rw_semaphore rwsems[2];

// The same two lock fields taken in both orders, by separate call sites.
void a_then_b(const order_case &c)
{
    c.lock(0);
    c.lock(1);
    c.unlock(1);
    c.unlock(0);
}

void b_then_a(const order_case &c)
{
    c.lock(1);
    c.lock(0);
    c.unlock(0);
    c.unlock(1);
}

void init_pairs();

class LockOrder : public ::testing::TestWithParam<order_case> {};

TEST_P(LockOrder, TheSecondOrderIsReported)
{
    const order_case &c = GetParam();
    EXPECT_DEATH(
        {
            init_pairs();
            a_then_b(c);
            a_then_b(c); // the same order again is fine
            b_then_a(c);
        },
        "BUG: lock order inversion");
}

void init_pairs();

TEST(LockOrder, ConsistentOrderAndSignalSemaphoresPass)
{
    init_pairs();
    semaphore signal;
    sema_init(&signal, 2); // a count, not a lock
    for (int round = 0; round < 2; round++) {
        mutex_lock(&mutexes[0]);
        down(&signal);
        spin_lock(&spins[0]);
        spin_lock(&spins[1]);
        spin_unlock(&spins[1]);
        spin_unlock(&spins[0]);
        mutex_unlock(&mutexes[0]);
        mutex_lock(&mutexes[0]);
        up(&signal);
        mutex_unlock(&mutexes[0]);
    }
    down(&signal);
    mutex_lock(&mutexes[0]);
    mutex_unlock(&mutexes[0]);
    up(&signal);
}

void init_pairs()
{
    for (int i = 0; i < 2; i++) {
        if (i == 0) {
            spin_lock_init(&spins[i]);
            mutex_init(&mutexes[i]);
            sema_init(&sems[i], 1);
            init_rwsem(&rwsems[i]);
        } else {
            spin_lock_init(&spins[i]);
            mutex_init(&mutexes[i]);
            sema_init(&sems[i], 1);
            init_rwsem(&rwsems[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LockOrder,
    ::testing::Values(
        order_case{"spinlock", [](int i) { spin_lock(&spins[i]); },
                   [](int i) { spin_unlock(&spins[i]); }},
        order_case{"mutex", [](int i) { mutex_lock(&mutexes[i]); },
                   [](int i) { mutex_unlock(&mutexes[i]); }},
        order_case{"semaphore", [](int i) { down(&sems[i]); },
                   [](int i) { up(&sems[i]); }},
        order_case{"rwsem", [](int i) { i ? down_read(&rwsems[i]) : down_write(&rwsems[i]); },
                   [](int i) { i ? up_read(&rwsems[i]) : up_write(&rwsems[i]); }}),
    [](const ::testing::TestParamInfo<order_case> &i) { return std::string(i.param.name); });
} // namespace

// ---- the SCSI midlayer
#include "plat/scsi.h"

namespace
{
// A driver of one RAM disk of 512-byte blocks behind adapter "vmhba-t".
// Commands are answered later, when the test (or a thread of its) delivers
// them, as a driver's timer or I/O thread would.
struct ram_adapter {
    vmk_ScsiAdapter *ad = nullptr;
    std::vector<u8> disk = std::vector<u8>(64 * 512);
    std::mutex mu;
    std::vector<vmk_ScsiCommand *> pending;
    int discovered = 0, destroyed = 0;
    VMK_ReturnStatus refuse = VMK_OK;  // the command callback's answer
    bool complete_inline = false;      // completes inside the callback
    int dev_tag = 7;
    std::atomic<vmk_ScsiCommand *> last{nullptr}; // the latest the callback saw
    std::atomic<int> held{0};          // taken by the callback, not yet completed
    std::atomic<int> destroyed_busy{0}; // destroys that found commands held

    static VMK_ReturnStatus command(void *cd, vmk_ScsiCommand *cmd, void *dev)
    {
        auto *r = (ram_adapter *)cd;
        EXPECT_EQ(dev, &r->dev_tag);
        r->last = cmd;
        if (r->complete_inline) {
            cmd->done(cmd);
            return r->refuse;
        }
        if (r->refuse != VMK_OK)
            return r->refuse;
        std::lock_guard<std::mutex> g(r->mu);
        r->held++;
        r->pending.push_back(cmd);
        return VMK_OK;
    }
    static VMK_ReturnStatus discover(void *cd, u32 action, int, int, int, void **dev)
    {
        auto *r = (ram_adapter *)cd;
        if (action == VMK_SCSI_DISCOVER_DESTROY_DEVICE) {
            if (r->held.load())
                r->destroyed_busy++;
            r->destroyed++;
            *dev = nullptr;
            return VMK_OK;
        }
        r->discovered++;
        *dev = &r->dev_tag;
        return vmk_ScsiSetPathXferLimit(r->ad, 0, 0, 0, 53248);
    }
    // Answers one command: READ/WRITE (10) move data, anything else gets
    // `short_by` bytes fewer than asked moved of a pattern.
    void answer(vmk_ScsiCommand *cmd, u64 short_by = 0)
    {
        u64 lba;
        u32 n;
        cmd->status = {VMK_SCSI_HOST_OK, VMK_SCSI_DEVICE_GOOD};
        if (vmk_ScsiGetLbaLbc(cmd->cdb, cmd->cdbLen, 0, &lba, &n) == VMK_OK) {
            u64 len = std::min<u64>(u64(n) * 512, vmk_SgGetDataLen(cmd->sgArray)) - short_by;
            VMK_ReturnStatus st =
                cmd->isReadCdb ? vmk_SgCopyTo(cmd->sgArray, &disk[lba * 512], len)
                               : vmk_SgCopyFrom(&disk[lba * 512], cmd->sgArray, len);
            EXPECT_EQ(st, VMK_OK);
            cmd->bytesXferred = len;
        } else {
            cmd->status.device = VMK_SCSI_DEVICE_CHECK_CONDITION;
            cmd->senseData[0] = 0xF0;
            cmd->senseData[12] = 0x20;
        }
        held--;
        cmd->done(cmd);
    }
    vmk_ScsiCommand *take()
    {
        std::lock_guard<std::mutex> g(mu);
        if (pending.empty())
            return nullptr;
        vmk_ScsiCommand *c = pending.front();
        pending.erase(pending.begin());
        return c;
    }
    void up()
    {
        ASSERT_EQ(vmk_ScsiAllocateAdapter(&ad), VMK_OK);
        vmk_NameFormat(&ad->name, "vmhba-t");
        ad->clientData = this;
        ad->command = command;
        ad->discover = discover;
        ad->channels = 1;
        ad->maxLUNs = 1;
        ad->maxCmdLen = 16;
        ad->constraints.sgMaxEntries = 128;
        ASSERT_EQ(vmk_ScsiRegisterAdapter(ad), VMK_OK);
        ASSERT_EQ(vmk_ScsiScanAndClaimPaths(&ad->name, 0, 0, 0), VMK_OK);
    }
    void down()
    {
        while (vmk_ScsiCommand *c = take())
            answer(c);
        EXPECT_TRUE(vmk_ScsiRemovePath(ad, 0, 0, 0));
        EXPECT_EQ(vmk_ScsiUnregisterAdapter(ad), VMK_OK);
        vmk_ScsiFreeAdapter(ad);
    }
};

const u8 tur[6] = {0x00};

void rw10(u8 *cdb, bool write, u32 lba, u16 n)
{
    u8 c[10] = {u8(write ? 0x2A : 0x28), 0, u8(lba >> 24), u8(lba >> 16), u8(lba >> 8), u8(lba),
                0, u8(n >> 8), u8(n), 0};
    memcpy(cdb, c, 10);
}

class ScsiMidlayer : public ::testing::Test {
  protected:
    ram_adapter r;
    void SetUp() override
    {
        plat::scsi_errors_clear();
        r.up();
    }
    void TearDown() override
    {
        r.down();
        plat::scsi_errors_clear();
    }
};

TEST_F(ScsiMidlayer, DataMovesThroughMachineAddressesWithStatusAndResidual)
{
    EXPECT_EQ(r.discovered, 2); // create, then configure
    EXPECT_EQ(plat::scsi_path_xfer_limit("vmhba-t", 0, 0, 0), 53248u);
    std::vector<u8> out(3 * 512), in(3 * 512);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = u8(i * 7 + 1);
    u8 cdb[10];
    plat::scsi_request rq;
    rw10(cdb, true, 5, 3);
    plat::scsi_request_init(&rq, 0, cdb, 10, out.data(), out.size(), false);
    rq.sg_elem_max = 512;
    ASSERT_EQ(plat::scsi_submit("vmhba-t", &rq), 0);
    vmk_ScsiCommand *c = r.take();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->sgArray->numElems, 3u);
    EXPECT_EQ(plat::scsi_in_flight("vmhba-t"), 1u);
    r.answer(c);
    plat::scsi_wait(&rq);
    EXPECT_EQ(rq.bytes_xferred, out.size());
    EXPECT_EQ(rq.residual, 0u);
    EXPECT_EQ(0, memcmp(&r.disk[5 * 512], out.data(), out.size()));

    // A read answered one sector short leaves a residual.
    rw10(cdb, false, 5, 3);
    plat::scsi_request_init(&rq, 0, cdb, 10, in.data(), in.size(), true);
    ASSERT_EQ(plat::scsi_submit("vmhba-t", &rq), 0);
    r.answer(r.take(), 512);
    plat::scsi_wait(&rq);
    EXPECT_EQ(rq.host_status, VMK_SCSI_HOST_OK);
    EXPECT_EQ(rq.bytes_xferred, 1024u);
    EXPECT_EQ(rq.residual, 512u);
    EXPECT_EQ(0, memcmp(in.data(), out.data(), 1024));

    // Sense comes back byte for byte.
    plat::scsi_request_init(&rq, 0, tur, 6, nullptr, 0, false);
    ASSERT_EQ(plat::scsi_submit("vmhba-t", &rq), 0);
    r.answer(r.take());
    plat::scsi_wait(&rq);
    EXPECT_EQ(rq.device_status, VMK_SCSI_DEVICE_CHECK_CONDITION);
    EXPECT_EQ(rq.sense[0], 0xF0);
    EXPECT_EQ(rq.sense[12], 0x20);
    EXPECT_TRUE(plat::scsi_errors().empty());
}

TEST_F(ScsiMidlayer, RequestsThatCannotBeSentAreRefused)
{
    std::vector<u8> buf(129 * 512);
    plat::scsi_request rq;
    plat::scsi_request_init(&rq, 0, tur, 6, nullptr, 0, false);
    EXPECT_EQ(plat::scsi_submit("vmhba-none", &rq), -ENODEV);
    rq.target = 1;
    EXPECT_EQ(plat::scsi_submit("vmhba-t", &rq), -ENXIO);
    rq.target = 0;
    rq.cdb_len = 17;
    EXPECT_EQ(plat::scsi_submit("vmhba-t", &rq), -EINVAL);
    u8 cdb[10];
    rw10(cdb, false, 0, 129);
    plat::scsi_request_init(&rq, 0, cdb, 10, buf.data(), buf.size(), true);
    rq.sg_elem_max = 512;
    EXPECT_EQ(plat::scsi_submit("vmhba-t", &rq), -E2BIG);
    EXPECT_EQ(plat::scsi_in_flight("vmhba-t"), 0u);

    // A command the callback refuses comes back with its status at once.
    r.refuse = VMK_NO_MEMORY;
    plat::scsi_request_init(&rq, 0, tur, 6, nullptr, 0, false);
    EXPECT_EQ(plat::scsi_run("vmhba-t", &rq), 0);
    EXPECT_EQ(rq.issue_status, VMK_NO_MEMORY);
    EXPECT_EQ(plat::scsi_in_flight("vmhba-t"), 0u);
    EXPECT_TRUE(plat::scsi_errors().empty());
}

TEST_F(ScsiMidlayer, PathsAndAdaptersGoOnlyWhenIdle)
{
    vmk_ScsiAdapter *twin;
    ASSERT_EQ(vmk_ScsiAllocateAdapter(&twin), VMK_OK);
    EXPECT_EQ(vmk_ScsiRegisterAdapter(twin), VMK_BAD_PARAM); // no name, no callbacks
    twin->name = r.ad->name;
    twin->command = r.ad->command;
    twin->discover = r.ad->discover;
    EXPECT_EQ(vmk_ScsiRegisterAdapter(twin), VMK_EXISTS);
    vmk_ScsiFreeAdapter(twin);

    EXPECT_EQ(vmk_ScsiScanAndClaimPaths(&r.ad->name, 0, 0, 0), VMK_EXISTS);
    EXPECT_EQ(vmk_ScsiScanAndClaimPaths(&r.ad->name, 0, 0, 1), VMK_BAD_PARAM);
    vmk_Name other;
    vmk_NameFormat(&other, "vmhba-none");
    EXPECT_EQ(vmk_ScsiScanAndClaimPaths(&other, 0, 0, 0), VMK_NOT_FOUND);
    plat::scsi_set_scan_busy(2);
    EXPECT_EQ(vmk_ScsiScanAndClaimPaths(&r.ad->name, 0, 1, 0), VMK_BUSY);
    EXPECT_EQ(vmk_ScsiScanAndClaimPaths(&r.ad->name, 0, 1, 0), VMK_BUSY);
    EXPECT_EQ(vmk_ScsiScanAndClaimPaths(&r.ad->name, 0, 1, 0), VMK_OK);
    EXPECT_TRUE(vmk_ScsiRemovePath(r.ad, 0, 1, 0));

    plat::scsi_request rq;
    plat::scsi_request_init(&rq, 0, tur, 6, nullptr, 0, false);
    ASSERT_EQ(plat::scsi_submit("vmhba-t", &rq), 0);
    EXPECT_FALSE(vmk_ScsiRemovePath(r.ad, 0, 0, 0)); // a command is out
    EXPECT_EQ(vmk_ScsiUnregisterAdapter(r.ad), VMK_BUSY);
    vmk_ScsiFreeAdapter(r.ad); // refused while registered
    ASSERT_EQ(plat::scsi_errors().size(), 1u);
    EXPECT_NE(plat::scsi_errors()[0].find("freed while registered"), std::string::npos);
    plat::scsi_errors_clear();
    r.answer(r.take());
    plat::scsi_wait(&rq);
    int destroyed = r.destroyed;
    EXPECT_TRUE(vmk_ScsiRemovePath(r.ad, 0, 0, 0));
    EXPECT_EQ(r.destroyed, destroyed + 1);
    EXPECT_FALSE(plat::scsi_path_claimed("vmhba-t", 0, 0, 0));
    EXPECT_EQ(vmk_ScsiScanAndClaimPaths(&r.ad->name, 0, 0, 0), VMK_OK); // for TearDown
}

// Each misuse is recorded and the request still finishes exactly once.
struct misuse_case {
    const char *name;
    std::function<void(ram_adapter &, plat::scsi_request &)> act;
    const char *error;
};

void finished_count(plat::scsi_request *rq) { ++*(int *)rq->data; }

class ScsiMisuse : public ScsiMidlayer, public ::testing::WithParamInterface<misuse_case> {};

TEST_P(ScsiMisuse, IsRecordedAndTheRequestFinishesOnce)
{
    int finished = 0;
    plat::scsi_request rq;
    plat::scsi_request_init(&rq, 0, tur, 6, nullptr, 0, false);
    rq.done = finished_count;
    rq.data = &finished;
    GetParam().act(r, rq);
    EXPECT_EQ(finished, 1);
    std::vector<std::string> errs = plat::scsi_errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_NE(errs[0].find(GetParam().error), std::string::npos) << errs[0];
}

INSTANTIATE_TEST_SUITE_P(
    Scsi, ScsiMisuse,
    ::testing::Values(
        misuse_case{"twice",
                    [](ram_adapter &r, plat::scsi_request &rq) {
                        ASSERT_EQ(plat::scsi_submit("vmhba-t", &rq), 0);
                        vmk_ScsiCommand *c = r.take();
                        c->done(c);
                        c->done(c);
                    },
                    "completed twice"},
        misuse_case{"inside_callback",
                    [](ram_adapter &r, plat::scsi_request &rq) {
                        r.complete_inline = true;
                        ASSERT_EQ(plat::scsi_submit("vmhba-t", &rq), 0);
                        r.complete_inline = false;
                    },
                    "inside its command callback"},
        misuse_case{"after_refusal",
                    [](ram_adapter &r, plat::scsi_request &rq) {
                        r.refuse = VMK_BUSY;
                        ASSERT_EQ(plat::scsi_submit("vmhba-t", &rq), 0);
                        r.refuse = VMK_OK;
                        r.last.load()->done(r.last.load());
                    },
                    "after its callback refused it"},
        misuse_case{"after_adapter_went",
                    [](ram_adapter &r, plat::scsi_request &rq) {
                        ASSERT_EQ(plat::scsi_submit("vmhba-t", &rq), 0);
                        vmk_ScsiCommand *c = r.take();
                        c->done(c);
                        r.down();
                        c->done(c); // a late timer, say
                        r.up();
                    },
                    "completed after its adapter went"}),
    [](const ::testing::TestParamInfo<misuse_case> &i) { return std::string(i.param.name); });

TEST(ScsiDecode, LbaAndCountOfEveryReadAndWriteForm)
{
    struct row {
        std::vector<u8> cdb;
        VMK_ReturnStatus st;
        u64 lba;
        u32 n;
    } rows[] = {
        {{0x08, 0x1F, 0xFF, 0xFE, 0x00, 0}, VMK_OK, 0x1FFFFE, 256}, // 21 bits; 0 blocks is 256
        {{0x0A, 0xE0, 0x00, 0x01, 0x05, 0}, VMK_OK, 1, 5},
        {{0x28, 0, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0x01, 0x02, 0}, VMK_OK, 0xFFFFFFFE, 0x102},
        {{0xAA, 0, 0, 0, 0, 9, 0, 1, 0, 0, 0, 0}, VMK_OK, 9, 0x10000},
        {{0x88, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0x10, 0, 0, 0, 0}, VMK_OK, 0x0102030405060708,
         0x100000},
        {{0x28, 0, 0, 0, 0, 1, 0, 0, 1}, VMK_BAD_PARAM, 0, 0}, // a byte short
        {{0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0}, VMK_BAD_PARAM, 0, 0},
        {{0x12, 0, 0, 0, 96, 0}, VMK_NOT_SUPPORTED, 0, 0},
    };
    for (const row &r : rows) {
        u64 lba = 0;
        u32 n = 0;
        EXPECT_EQ(vmk_ScsiGetLbaLbc(r.cdb.data(), r.cdb.size(), 0, &lba, &n), r.st)
            << std::hex << int(r.cdb[0]);
        if (r.st == VMK_OK) {
            EXPECT_EQ(lba, r.lba);
            EXPECT_EQ(n, r.n);
        }
    }
}

TEST(ScsiSg, CopiesFollowTheElementsAndNeverPassTheArray)
{
    u8 a[100] = {}, b[60] = {};
    vmk_SgElem el[2] = {{plat::ma_register(a + 10, 30), 30, 0}, {plat::ma_register(b, 60), 60, 0}};
    vmk_SgArray sg = {2, 2, el};
    u8 src[90];
    for (int i = 0; i < 90; i++)
        src[i] = u8(i + 1);
    EXPECT_EQ(vmk_SgGetDataLen(&sg), 90u);
    EXPECT_EQ(vmk_SgCopyTo(&sg, src, 91), VMK_BAD_PARAM);
    EXPECT_EQ(a[10], 0);
    EXPECT_EQ(vmk_SgCopyTo(&sg, src, 50), VMK_OK);
    EXPECT_EQ(0, memcmp(a + 10, src, 30));
    EXPECT_EQ(0, memcmp(b, src + 30, 20));
    EXPECT_EQ(a[40], 0);
    EXPECT_EQ(b[20], 0);
    u8 back[50] = {};
    EXPECT_EQ(vmk_SgCopyFrom(back, &sg, 50), VMK_OK);
    EXPECT_EQ(0, memcmp(back, src, 50));
    plat::ma_unregister(el[1].addr);
    EXPECT_EQ(vmk_SgCopyTo(&sg, src, 50), VMK_INVALID_ADDRESS);
    plat::ma_unregister(el[0].addr);
}

// Submitters on several threads, completions on a driver thread: every
// request finishes once with its own data.
int scsi_completer(void *p)
{
    auto *r = (ram_adapter *)p;
    while (!kthread_should_stop()) {
        if (vmk_ScsiCommand *c = r->take())
            r->answer(c);
        else
            cpu_relax();
    }
    return 0;
}

TEST_F(ScsiMidlayer, ConcurrentSubmittersEachGetTheirOwnData)
{
    for (size_t i = 0; i < r.disk.size(); i++)
        r.disk[i] = u8(i / 512);
    task_struct *t = kthread_run(scsi_completer, &r, "scsi_completer");
    std::vector<std::thread> subs;
    std::atomic<int> bad{0};
    for (int s = 0; s < 4; s++)
        subs.emplace_back([&, s] {
            for (int i = 0; i < 50; i++) {
                u32 lba = u32((s * 50 + i) % 64);
                u8 cdb[10], buf[512];
                rw10(cdb, false, lba, 1);
                plat::scsi_request rq;
                plat::scsi_request_init(&rq, 0, cdb, 10, buf, 512, true);
                if (plat::scsi_run("vmhba-t", &rq) != 0 || rq.bytes_xferred != 512 ||
                    buf[0] != lba || buf[511] != lba)
                    bad++;
            }
        });
    for (auto &s : subs)
        s.join();
    kthread_stop(t);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(plat::scsi_in_flight("vmhba-t"), 0u);
    EXPECT_TRUE(plat::scsi_errors().empty());
}

// A command's buffer is reachable by machine address while the command
// lives and never after, also once its record is reused, and a buffer too
// long for a record's window still travels.
TEST_F(ScsiMidlayer, ABufferIsReachableOnlyWhileItsCommandLives)
{
    std::vector<u8> buf(1024 + 8);
    u8 cdb[10];
    rw10(cdb, false, 0, 2);
    plat::scsi_request rq;
    std::vector<vmk_MA> gone;
    for (int i = 0; i < 600; i++) { // past the records' quarantine twice
        u8 *b = buf.data() + (i % 2) * 8;
        plat::scsi_request_init(&rq, 0, cdb, 10, b, 1024, true);
        rq.sg_elem_max = 1024;
        ASSERT_EQ(plat::scsi_submit("vmhba-t", &rq), 0);
        vmk_ScsiCommand *c = r.take();
        ASSERT_NE(c, nullptr);
        const vmk_MA ma = c->sgArray->elem[0].addr;
        EXPECT_EQ((ma ^ (uintptr_t)b) & (PAGE_SIZE - 1), 0u) << i;
        ASSERT_EQ(plat::ma_to_host(ma, 1024), b) << i;
        EXPECT_EQ(plat::ma_to_host(ma + 1, 1024), nullptr) << i;
        for (vmk_MA old : gone)
            ASSERT_EQ(plat::ma_to_host(old, 1), nullptr) << i;
        r.answer(c);
        plat::scsi_wait(&rq);
        EXPECT_EQ(rq.bytes_xferred, 1024u);
        EXPECT_EQ(plat::ma_to_host(ma, 1), nullptr) << i;
        if (i % 50 == 0) gone.push_back(ma);
    }
    const size_t big = (256u << 20) + PAGE_SIZE;
    void *m = mmap(nullptr, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    plat::scsi_request_init(&rq, 0, tur, 6, m, big, true);
    rq.sg_elem_max = 0x80000000u;
    ASSERT_EQ(plat::scsi_submit("vmhba-t", &rq), 0);
    vmk_ScsiCommand *c = r.take();
    ASSERT_NE(c, nullptr);
    const vmk_MA ma = c->sgArray->elem[0].addr;
    EXPECT_EQ(plat::ma_to_host(ma, big), m);
    r.answer(c);
    plat::scsi_wait(&rq);
    EXPECT_EQ(plat::ma_to_host(ma, 1), nullptr);
    munmap(m, big);
    EXPECT_TRUE(plat::scsi_errors().empty());
}

// A buffer too long for a window, with no machine addresses left for it:
// refused unsent, not sent with addresses that reach nothing.
TEST_F(ScsiMidlayer, ABufferNoAddressesCanHoldIsRefusedUnsent)
{
    const size_t big = (256u << 20) + PAGE_SIZE;
    void *m = mmap(nullptr, big, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    std::vector<far_range> got = fill_machine_addresses();
    plat::scsi_request rq;
    plat::scsi_request_init(&rq, 0, tur, 6, m, big, true);
    rq.sg_elem_max = 0x80000000u;
    EXPECT_EQ(plat::scsi_submit("vmhba-t", &rq), -ENOMEM);
    EXPECT_EQ(r.take(), nullptr);
    EXPECT_EQ(plat::scsi_in_flight("vmhba-t"), 0u);
    for (const far_range &g : got)
        plat::ma_unregister(g.ma);
    munmap(m, big);
}

// A path goes only when no command is outstanding on it, also while
// submitters race the removal: the driver never destroys a device that
// still holds a command.
TEST_F(ScsiMidlayer, APathRemovedUnderLoadHoldsNoCommand)
{
    task_struct *t = kthread_run(scsi_completer, &r, "scsi_completer");
    std::atomic<bool> gone{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> subs;
    for (int s = 0; s < 4; s++)
        subs.emplace_back([&, s] {
            for (int i = 0; !gone.load(); i++) {
                u8 cdb[10], buf[512];
                rw10(cdb, false, u32((s * 16 + i) % 64), 1);
                plat::scsi_request rq;
                plat::scsi_request_init(&rq, 0, cdb, 10, buf, 512, true);
                const int rc = plat::scsi_run("vmhba-t", &rq);
                if (rc != 0 && rc != -ENXIO)
                    bad++;
            }
        });
    for (int tries = 0; !gone.load(); tries++) {
        // Let the submitters fill the path before the first tries.
        if (tries > 200 && vmk_ScsiRemovePath(r.ad, 0, 0, 0))
            gone = true;
        else
            std::this_thread::yield();
    }
    for (auto &s : subs)
        s.join();
    kthread_stop(t);
    EXPECT_EQ(r.destroyed, 1);
    EXPECT_EQ(r.destroyed_busy.load(), 0);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(plat::scsi_in_flight("vmhba-t"), 0u);
    // Claimed again for the fixture's own removal.
    ASSERT_EQ(vmk_ScsiScanAndClaimPaths(&r.ad->name, 0, 0, 0), VMK_OK);
}
} // namespace
