// The timer service, driven wake-up by wake-up on the manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common_fixture.h"
#include "fmm_log.h"
#include "fmm_timer.h"

using namespace ncxcommon;

namespace
{

// The callbacks append from the timer thread while the test thread takes the entries, hence the
// lock. take leaves the log empty, so successive checks do not overlap.
struct call_log {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(s);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(mu);
        return std::exchange(calls, {});
    }
};

class Timers : public ncx_test::common_module
{
  public:
    // One wake-up of the timer thread: wait until it sleeps after the last
    // one, move the clock 500 ticks, wait until it sleeps again.
    void wake()
    {
        // The round count and the sleep state are read together. Moving the clock before the
        // thread sleeps could lose a wake-up; waiting for exactly k + 1 shows that one advance
        // gave one round and that its inline callbacks are finished.
        bool asleep = false;
        u64 k = fmm_timer_rounds(nullptr);
        ASSERT_TRUE(ncx_test::eventually([&] { return fmm_timer_rounds(&asleep) == k && asleep; }));
        plat::clock_advance_ticks(500);
        ASSERT_TRUE(
            ncx_test::eventually([&] { return fmm_timer_rounds(&asleep) == k + 1 && asleep; }));
    }
    void wake(int n)
    {
        // A failed ASSERT returns from the inner wake alone, so the loop has to look for the fatal
        // failure itself.
        for (int i = 0; i < n && !HasFatalFailure(); i++)
            wake();
    }
    // Records "name@wake-up".
    struct tag {
        call_log *log;
        std::string name;
        u32 new_period; // 0: keep
    };
    static void record(void *data, u32 *period)
    {
        auto *t = (tag *)data;
        // The round count goes up after the callbacks have run, so the wake-up being served is one
        // more than the count read here.
        t->log->add(t->name + "@" + std::to_string(fmm_timer_rounds(nullptr) + 1));
        // Writing through the pointer changes the timer's period from this call on.
        if (t->new_period) *period = t->new_period;
    }
    fmm_timer *add(tag *t, u32 period, u32 flags = 0)
    {
        fmm_timer_desc d{};
        d.callback = record;
        d.data = t;
        d.period = period;
        d.flags = flags;
        return fmm_timer_register(&d);
    }
    call_log log_;
};

using calls_t = std::vector<std::string>;

TEST_F(Timers, FiveAndTenServedOnTheirWakeUps)
{
    tag a{&log_, "A", 0}, b{&log_, "B", 0};
    fmm_timer *ta = add(&a, 5), *tb = add(&b, 10);
    ASSERT_TRUE(ta && tb);
    wake(4);
    // One wake-up covers 5 units of period, so A is due on each and B on every second one. Where
    // both are due, at 2 and 4, B, registered later, is called first.
    EXPECT_EQ(log_.take(), (calls_t{"A@1", "B@2", "A@2", "A@3", "B@4", "A@4"}));
    EXPECT_EQ(fmm_timer_unregister(ta), 0);
    EXPECT_EQ(fmm_timer_unregister(tb), 0);
}

TEST_F(Timers, PeriodsAreServedAtWholeWakeUpsWithoutCarryOver)
{
    // The wait is the period divided by 5, rounded up: 7 needs 2 wake-ups and 11 needs 3. The
    // excess is dropped; carried over, 7 would be served at 2, 3, 5 and 6 instead of 2, 4 and 6.
    // 40 needs 8, beyond the six driven here.
    struct row {
        u32 period;
        calls_t expected;
    } rows[] = {
        {0, {"T@1", "T@2", "T@3", "T@4", "T@5", "T@6"}},
        {3, {"T@1", "T@2", "T@3", "T@4", "T@5", "T@6"}},
        {7, {"T@2", "T@4", "T@6"}},
        {10, {"T@2", "T@4", "T@6"}},
        {11, {"T@3", "T@6"}},
        {40, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.period);
        // Rounds keep counting across the rows. In the second row, for example, the base is 6 and
        // a recorded "T@8" becomes "T@2".
        u64 base = fmm_timer_rounds(nullptr);
        tag t{&log_, "T", 0};
        fmm_timer *h = add(&t, r.period);
        ASSERT_NE(h, nullptr);
        wake(6);
        calls_t got;
        for (const std::string &c : log_.take())
            got.push_back("T@" + std::to_string(std::stoull(c.substr(2)) - base));
        EXPECT_EQ(got, r.expected);
        EXPECT_EQ(fmm_timer_unregister(h), 0);
    }
}

TEST_F(Timers, LongPeriodFirstCalledAfterItsPeriod)
{
    tag t{&log_, "T", 0};
    fmm_timer *h = add(&t, 120);
    wake(48);
    // 120 divided by 5 is 24 wake-ups, with no early first call at registration.
    EXPECT_EQ(log_.take(), (calls_t{"T@24", "T@48"}));
    EXPECT_EQ(fmm_timer_unregister(h), 0);
}

TEST_F(Timers, CallbackChangesItsPeriod)
{
    tag t{&log_, "T", 20};
    fmm_timer *h = add(&t, 5);
    wake(9);
    // The first call comes after the original period of 5, at wake-up 1. It sets 20, which is 4
    // wake-ups, so the next calls fall at 5 and 9.
    EXPECT_EQ(log_.take(), (calls_t{"T@1", "T@5", "T@9"}));
    EXPECT_EQ(fmm_timer_unregister(h), 0);
}

TEST_F(Timers, SecondUnregisterIsRefused)
{
    tag t{&log_, "T", 0};
    fmm_timer *h = add(&t, 5);
    EXPECT_EQ(fmm_timer_unregister(h), 0);
    plat::log_capture cap;
    EXPECT_EQ(fmm_timer_unregister(h), -ENOENT);
    EXPECT_TRUE(cap.contains("Error: fmm-timer: Callback is not registered to unregister"));
    wake(2);
    EXPECT_TRUE(log_.take().empty());
}

// Handshake between the test and the callback. thread is a plain string, written before entered is
// set, so it may be read once entered is seen true.
struct long_cb {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
    std::string thread;
};

void blocking_callback(void *data, u32 *)
{
    auto *l = (long_cb *)data;
    l->thread = task_name(current);
    l->entered = true;
    while (!l->release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    l->returned = true;
}

TEST_F(Timers, UnregisterWaitsForARunningLongCallback)
{
    long_cb l;
    fmm_timer_desc d{};
    d.callback = blocking_callback;
    d.data = &l;
    d.period = 5;
    d.flags = FMM_TIMER_LONG_RUNNING;
    fmm_timer *h = fmm_timer_register(&d);
    ASSERT_NE(h, nullptr);
    wake(); // the thread is not held up by the callback
    ASSERT_TRUE(ncx_test::eventually([&] { return l.entered.load(); }));
    EXPECT_EQ(l.thread, "long_running_task_thread");

    std::atomic<bool> unregistered{false};
    bool callback_done_first = false;
    // On its own thread because the call blocks until the callback returns. returned is sampled
    // straight after it, which proves the order without relying on timing.
    std::thread th([&] {
        EXPECT_EQ(fmm_timer_unregister(h), 0);
        callback_done_first = l.returned.load();
        unregistered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(unregistered.load());
    // Lets the callback finish; the join then makes callback_done_first readable. l lives on this
    // stack, so the timer must be gone before the test returns.
    l.release = true;
    th.join();
    EXPECT_TRUE(callback_done_first);
}

TEST_F(Timers, LongCallbackRunsInlineWithoutAThread)
{
    static std::string ran_on;
    fmm_timer_desc d{};
    d.callback = [](void *, u32 *) { ran_on = task_name(current); };
    d.period = 5;
    d.flags = FMM_TIMER_LONG_RUNNING;
    fmm_timer *h = fmm_timer_register(&d);
    // Makes the helper thread impossible to create. The callback is then not dropped but runs on
    // the timer thread, so it is done when wake returns.
    plat::fault_arm("kthread_create:long_running_task_thread");
    wake();
    EXPECT_EQ(ran_on, "main_thread");
    EXPECT_EQ(fmm_timer_unregister(h), 0);
}

TEST_F(Timers, CallbacksMayRegisterAndUnregisterOtherTimers)
{
    struct ctx {
        Timers *self;
        tag inner;
        fmm_timer *h = nullptr;
    } c{this, {&log_, "inner", 0}};
    fmm_timer_desc d{};
    d.callback = [](void *data, u32 *) {
        auto *x = (ctx *)data;
        // Toggles the inner timer from inside a callback, so both register and unregister must
        // work while the timer thread is serving a round.
        if (!x->h) {
            x->h = x->self->add(&x->inner, 5);
        } else {
            EXPECT_EQ(fmm_timer_unregister(x->h), 0);
            x->h = nullptr;
        }
    };
    d.data = &c;
    d.period = 10;
    fmm_timer *outer = fmm_timer_register(&d);
    wake(6);
    // Registered at wake-up 2 and called at 3; at 4 the outer callback comes
    // first and removes it; registered again at 6.
    EXPECT_EQ(log_.take(), (calls_t{"inner@3"}));
    EXPECT_EQ(fmm_timer_unregister(outer), 0);
    // The toggle at wake-up 6 leaves the inner timer registered with data on this stack, so it has
    // to go before the test ends.
    if (c.h) {
        EXPECT_EQ(fmm_timer_unregister(c.h), 0);
    }
}

// The DeathTest suffix makes googletest run this suite ahead of the others, the usual precaution
// for tests that fork.
class TimersDeathTest : public Timers
{
};

TEST_F(TimersDeathTest, UnloadingWithATimerLeftIsAFailedCheck)
{
    tag t{&log_, "T", 0};
    fmm_timer *h = add(&t, 5);
    // The removal runs in a child process, and its error output must match the pattern. The
    // parent's module and timer are untouched, so the timer still has to be unregistered here.
    EXPECT_DEATH(plat::module_remove("ncxcommon"),
                 "PANIC: BUG: drivers/diagnostic/fmm_timer.cc:[0-9]+");
    // Only the child unloaded; the fixture unloads here after this.
    EXPECT_EQ(fmm_timer_unregister(h), 0);
}

} // namespace
