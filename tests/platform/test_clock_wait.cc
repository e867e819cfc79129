// Timed waits, sleeps and thread stops under the manual clock.
#include <gtest/gtest.h>

#include <atomic>

#include "test_support.h"

namespace
{
// Lives on the test's stack and is shared with the thread, so the thread has to be stopped before
// the test returns.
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
    // Set after result, so a test that sees done can read the final result.
    s->done = true;
    // The thread stays alive after its wait, so the task is still there for kthread_stop to stop.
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
    // Time may move only once the waiter is queued; ticks advanced earlier could pass before its
    // deadline was set.
    ASSERT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&s.wq); }));
    clk.advance_ticks(600 * HZ - 1);
    // Real time, not the manual clock: it gives a waiter that woke a tick early the chance to show
    // itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(s.done.load());
    clk.advance_ticks(1);
    ASSERT_TRUE(ncx_test::eventually([&] { return s.done.load(); }));
    EXPECT_EQ(s.result.load(), 0);
    EXPECT_EQ(kthread_stop(t), 0);
}

TEST_F(ClockWait, ConditionBeforeTimeoutReturnsRemainingTicks)
{
    waiter_state s;
    init_waitqueue_head(&s.wq);
    s.timeout = 1000;
    task_struct *t = kthread_run(timed_waiter, &s, "waiter");
    ASSERT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&s.wq); }));
    clk.advance_ticks(400);
    // Set before the wake-up, since a woken waiter that still finds the flag false goes back to
    // sleep.
    s.flag = true;
    wake_up(&s.wq);
    ASSERT_TRUE(ncx_test::eventually([&] { return s.done.load(); }));
    // 1000 ticks asked for less 400 passed leaves 600.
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
    // The flag stays false and the clock stands still, so only the signal can end this wait.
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
    // Each return from the sleep adds one to woke, so the count exposes spurious wake-ups.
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
    // Zero means kthread_stop has not returned yet, which works because sleeper's own result is
    // nonzero.
    ASSERT_TRUE(ncx_test::eventually([&] { return res.load() != 0; }, 3000));
    EXPECT_EQ(res.load(), 42);
    // The stop causes a single wake-up: the loop counts it, then sees the stop request and ends.
    EXPECT_EQ(woke.load(), 1);
}

TEST_F(ClockWait, ThreadStoppedBeforeWakeNeverRuns)
{
    sleeper_state st;
    task_struct *t = kthread_create(sleeper, &st, "never");
    ASSERT_FALSE(IS_ERR(t));
    // kthread_create leaves the thread unstarted, so the stop arrives before sleeper is entered
    // and its 42 is never returned.
    EXPECT_EQ(kthread_stop(t), -EINTR);
    EXPECT_FALSE(st.started.load());
}

TEST_F(ClockWait, KthreadCreationFailureIsInjectable)
{
    sleeper_state st;
    // The threads are called "a" and "b", so the suffix matches the function passed in, not the
    // thread's name. The first creation must pass and the second fail.
    plat::fault_arm("kthread_create:sleeper", 1, 1);
    task_struct *ok = kthread_create(sleeper, &st, "a");
    task_struct *bad = kthread_create(sleeper, &st, "b");
    ASSERT_FALSE(IS_ERR(ok));
    ASSERT_TRUE(IS_ERR(bad));
    EXPECT_EQ(PTR_ERR(bad), -ENOMEM);
    // Only ok is stopped; bad holds an error code, not a task.
    kthread_stop(ok);
}

TEST_F(ClockWait, TimeOfDayFollowsThePlatformClock)
{
    timeval a, b;
    do_gettimeofday(&a);
    clk.advance_ms(3500);
    do_gettimeofday(&b);
    // The microsecond part may be negative: from .7 s to .2 s four seconds on gives 4000000 -
    // 500000 = 3500000.
    long us = (b.tv_sec - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec);
    EXPECT_EQ(us, 3500000);
}

// Uses no fixture and so no manual clock: the two ticks pass in real time.
TEST(ClockReal, ShortRealTimeoutExpires)
{
    DECLARE_WAIT_QUEUE_HEAD(wq);
    unsigned long j = jiffies;
    EXPECT_EQ(wait_event_timeout(wq, false, 2), 0);
    EXPECT_GE(jiffies - j, 2u);
}

struct completion_pair {
    completion c;
    // Starts at -1 so that a timeout's 0 can be told from a wait that has not returned.
    std::atomic<long> r{-1};
};

int completion_waiter(void *p)
{
    auto *cp = (completion_pair *)p;
    cp->r = wait_for_completion_timeout(&cp->c, 300);
    return 0;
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

    // A single complete() would satisfy just one of the two waits below, and the second would
    // block.
    complete_all(&cp.c);
    wait_for_completion(&cp.c);
    wait_for_completion(&cp.c); // stays done for every waiter
    EXPECT_TRUE(completion_done(&cp.c));
}
} // namespace
