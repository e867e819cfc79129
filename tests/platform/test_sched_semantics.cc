// Waits that mean what they say: forever is forever, a stop wakes once,
// delays take time on the one clock, virtual time, parks at shut-down.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.h"

namespace {
using ncx_test::eventually;

// Gives a sleeping thread real time to go wrong (spin, time out) if it would.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// The thread writes these and the test reads them, hence the atomics. It lives on the test's
// stack, so the thread has to end before the test returns.
struct forever_state {
    std::atomic<int> returns{0};
    std::atomic<long> last{0};
};

int sleep_forever(void *p)
{
    auto *s = (forever_state *)p;
    while (!kthread_should_stop()) {
        // The result is stored before the counter goes up, so a test that sees returns == 1 also
        // sees the value from that return.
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
    // This is a plain wake-up with no stop request, so the loop condition still holds and the
    // thread goes back to sleep after one return. The count must then stay at 1 until
    // kthread_stop.
    wake_up_process(t);
    ASSERT_TRUE(eventually([&] { return s.returns.load() == 1; }));
    // An endless wait has no remaining time to work out, so the same MAX_SCHEDULE_TIMEOUT comes
    // back even though the clock moved a day.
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
    // wait_event_timeout gives 0 on expiry and a positive value when the condition holds, so -1
    // can only mean that the wait has not returned.
    std::atomic<long> r{-1};
    std::thread th([&] { r = wait_event_timeout(wq, flag.load(), MAX_SCHEDULE_TIMEOUT); });
    // The clock may move only once the waiter is queued; moved earlier, it would prove nothing
    // about a wait in progress.
    ASSERT_TRUE(eventually([&] { return waitqueue_active(&wq); }));
    clk.advance_ms(1000ull * 1000 * 1000);
    settle();
    EXPECT_EQ(r.load(), -1);
    // The flag is set before the wake-up because the woken thread checks it again, and would go
    // back to sleep if it were still false.
    flag = true;
    wake_up(&wq);
    th.join();
    EXPECT_EQ(r.load(), MAX_SCHEDULE_TIMEOUT);
}

// Stops from another thread, so that a lost stop wake-up fails the test
// instead of hanging it.
bool stops_within(task_struct *t, int *result)
{
    std::atomic<bool> done{false};
    std::atomic<int> res{0};
    std::thread([&done, &res, t] {
        // The result is stored before `done`, so whoever sees `done` reads the final value.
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
    // This loop ends only once a stop has been requested, so both waits below run with the stop
    // already pending.
    while (!kthread_should_stop())
        schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT);
    // Shutting down: these waits must sleep, not spin.
    wait_event(s->wq, (s->evals++, s->release.load()));
    // Set just before down(), so it shows that the thread is about to wait, not that it is
    // waiting; the test pauses after seeing it.
    s->in_down = true;
    down(&s->sem);
    return 3;
}

TEST(KthreadStop, LaterWaitsOfAStoppingThreadSleep)
{
    stopping_state s;
    init_waitqueue_head(&s.wq);
    sema_init(&s.sem, 0);
    task_struct *t = kthread_run(stop_then_wait, &s, "stopping");
    ASSERT_FALSE(IS_ERR(t));
    settle();
    std::atomic<int> res{0};
    // kthread_stop blocks until the thread returns, and the thread needs this test to release its
    // two waits, so the stop runs on its own thread.
    std::thread stopper([&] { res = kthread_stop(t); });
    ASSERT_TRUE(eventually([&] { return s.evals.load() > 0; }));
    settle();
    // A sleeping wait checks its condition about once before queueing and once after. A spinning
    // one would run the count far past 2 during the pause.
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
    // `started` is set before msleep is entered, so the pause gives the thread time to get there
    // and read its deadline.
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
    // Each sleep ends long before the 300 s wait, so the clock should step 10 ms at a time, 150 ms
    // in all, and not jump to the far deadline.
    for (int i = 0; i < 15; i++)
        msleep(10);
    w.flag = true;
    wake_up(&w.wq);
    ASSERT_TRUE(eventually([&] { return w.result.load() != -100; }));
    // The 150 ms slept above count as 15 ticks of 10 ms off the timeout.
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
    // Nobody completes `c`, so this expires with 0 after 30 ticks, adding 300 ms: 2,000,150,005 +
    // 300,000,000 ns.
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
    // This pause is in real time and does not put the task to sleep on the virtual clock, so nap's
    // 10 ms deadline must not be reached yet.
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
    // The predicate is never true, so this just runs out its limit. The other thread's wait has no
    // deadline, which leaves the clock nothing to jump to.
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
    // Exactly one record is expected, so parks from earlier tests must not carry over.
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
    // The stop must find the thread already parked, so the test waits for its record first.
    ASSERT_TRUE(eventually([] { return plat::parked_threads().size() == 1; }));
    int res = 0;
    ASSERT_TRUE(stops_within(t, &res));
    // The 5 is returned after park_thread, so it shows that the park itself came back.
    EXPECT_EQ(res, 5);
}
} // namespace
