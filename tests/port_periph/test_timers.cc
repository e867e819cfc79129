// Hardware timers of controller 0 against the model's timer registers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "periph_fixture.h"
#include "tsr_timer.h"
#include "test_support.h"

namespace
{
using namespace ncxv3;
using ncxcard::gen3_timers;

// Takes timers through being handed out, armed, expired and freed, by way of the driver's own
// functions. The fixture sets up timer state on two controllers, and the tests work on the first.
// An armed timer counts as running until the test hands a status word with its bit to
// tsr_timer_process_response, which also runs its callback. Callbacks log into one static vector,
// so a test clears it before arming. Tests that take timers free them before TearDown, because
// shutdown panics while a timer is allocated and running.
class Timers : public ncx_test::periph_test
{
  protected:
    void SetUp() override
    {
        periph_test::SetUp();
        for (unsigned c = 0; c < 2; c++) {
            gwtimers *t = gwtimers_init(ctl(c));
            ASSERT_FALSE(IS_ERR_OR_NULL(t));
            periph_->ctl[c].timers = t;
        }
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so periph_ may still be
        // null here. The timers go before the base tear-down because their state is reached
        // through periph_.
        if (periph_)
            for (unsigned c = 0; c < 2; c++)
                gwtimers_shutdown(ctl(c), periph_->ctl[c].timers);
        periph_test::TearDown();
    }
    gwtimers *tm() { return periph_->ctl[0].timers; }
    // Skips timers the test has already freed. A timer that was armed must have had its expiry
    // processed first, since freeing a running one panics.
    void free_all()
    {
        for (int t = 0; t < GW_TIMERS; t++)
            if (tm()->allocated & (1ul << t)) tsr_nand_free_timer(pc(), t);
    }

    // The callback argument carries a small number in the pointer itself, so the log shows which
    // arming ran and in what order.
    static void record(void *data) { calls.push_back((int)(uintptr_t)data); }
    static std::vector<int> calls;
};
std::vector<int> Timers::calls;

TEST_F(Timers, InitAcknowledgesAndDisablesEverything)
{
    EXPECT_EQ(timers_->status(0), 0u);
    EXPECT_EQ(timers_->mask(0), 0u);
    // All ones is the value before a first arming; a real arming replaces it with its cycle count.
    for (auto &s : tm()->stats)
        EXPECT_EQ(s.last_value, ~0ull);
}

TEST_F(Timers, FourTimersThenBusy)
{
    for (int t = 0; t < GW_TIMERS; t++)
        EXPECT_EQ(tsr_nand_alloc_timer(pc()), t);
    EXPECT_EQ(tsr_nand_alloc_timer(pc()), -EBUSY);
    EXPECT_EQ(timers_->mask(0), 0xFu);

    tsr_nand_free_timer(pc(), 1);
    // Each allocated timer owns one mask bit: 0b1111 without bit 1 is 0b1101, or 0xD.
    EXPECT_EQ(timers_->mask(0), 0xDu);
    EXPECT_EQ(tsr_nand_alloc_timer(pc()), 1); // the lowest free one
    free_all();
    EXPECT_EQ(timers_->mask(0), 0u);
}

TEST_F(Timers, ArmingWritesCyclesAndIgnoresASecondArm)
{
    // Timers are handed out lowest first, so getting timer 2 means taking 0 and 1 as well.
    for (int t = 0; t < 3; t++)
        ASSERT_EQ(tsr_nand_alloc_timer(pc()), t);
    calls.clear();
    EXPECT_EQ(tsr_nand_start_timer(pc(), 2, 100, record, (void *)2), 0);
    EXPECT_EQ(timers_->value(0, 2), 12500u); // 100 us at 125 MHz
    EXPECT_EQ(tm()->stats[2].requests, 1u);
    EXPECT_EQ(tm()->stats[2].last_value, 12500u);

    // The second arming reports success but changes nothing: 7 us would have been 875 cycles, and
    // the callback below gets 2, not 99.
    EXPECT_EQ(tsr_nand_start_timer(pc(), 2, 7, record, (void *)99), 0);
    EXPECT_EQ(timers_->value(0, 2), 12500u);
    EXPECT_EQ(tm()->stats[2].requests, 1u);

    ASSERT_TRUE(timers_->expire(0, 2));
    tsr_timer_process_response(ctl(), timers_->status(0));
    EXPECT_EQ(calls, std::vector<int>{2});
    free_all();
}

TEST_F(Timers, ExpiriesRunCallbacksLowestFirstAndAcknowledgeEach)
{
    for (int t = 0; t < 3; t++)
        ASSERT_EQ(tsr_nand_alloc_timer(pc()), t);
    calls.clear();
    // Armed in the order 2, 0, 1, so that callbacks running as 0, 2 can only follow the bit order
    // of the status word.
    ASSERT_EQ(tsr_nand_start_timer(pc(), 2, 10, record, (void *)2), 0);
    ASSERT_EQ(tsr_nand_start_timer(pc(), 0, 10, record, (void *)0), 0);
    ASSERT_EQ(tsr_nand_start_timer(pc(), 1, 10, record, (void *)1), 0);
    ASSERT_TRUE(timers_->expire(0, 0));
    ASSERT_TRUE(timers_->expire(0, 2));
    ASSERT_EQ(timers_->status(0), 0b0101u);

    tsr_timer_process_response(ctl(), 0b0101);
    EXPECT_EQ(calls, (std::vector<int>{0, 2}));
    EXPECT_EQ(timers_->status(0), 0u);
    // Timer 1 was armed but is not in the status word, so it alone keeps its running bit.
    EXPECT_EQ(tm()->running, 0b0010ul);
    EXPECT_EQ(tm()->stats[0].responses, 1u);
    EXPECT_EQ(tm()->stats[1].responses, 0u);
    EXPECT_EQ(tm()->callback[0], nullptr);

    // An expired timer can be armed again; the waiter of a timer that is
    // not running returns at once.
    EXPECT_EQ(tsr_nand_wait_for_timer(pc(), 0), 0);
    ASSERT_EQ(tsr_nand_start_timer(pc(), 0, 10, record, (void *)10), 0);
    EXPECT_EQ(tm()->stats[0].requests, 2u);

    ASSERT_TRUE(timers_->expire(0, 0));
    ASSERT_TRUE(timers_->expire(0, 1));
    // Timer 0 logs 10 this time, the argument of its second arming, ahead of timer 1 on the lower
    // bit.
    tsr_timer_process_response(ctl(), timers_->status(0));
    EXPECT_EQ(calls, (std::vector<int>{0, 2, 10, 1}));
    free_all();
}

TEST_F(Timers, WaiterReturnsOnceTheExpiryIsProcessed)
{
    ASSERT_EQ(tsr_nand_alloc_timer(pc()), 0);
    // A timer may be armed without a callback; its expiry then just releases the waiter.
    ASSERT_EQ(tsr_nand_start_timer(pc(), 0, 50, nullptr, nullptr), 0);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        tsr_nand_wait_for_timer(pc(), 0);
        done = true;
    });
    // The timer is still running, so the waiter has to stay blocked for this whole window.
    EXPECT_FALSE(ncx_test::eventually([&] { return done.load(); }, 50));
    ASSERT_TRUE(timers_->expire(0, 0));
    tsr_timer_process_response(ctl(), timers_->status(0));
    EXPECT_TRUE(ncx_test::eventually([&] { return done.load(); }));
    waiter.join();
    free_all();
}

TEST_F(Timers, CardExpiriesOfIdleTimersAreRefused)
{
    ASSERT_EQ(tsr_nand_alloc_timer(pc()), 0);
    calls.clear();
    ASSERT_EQ(tsr_nand_start_timer(pc(), 0, 10, record, (void *)0), 0);
    // The status word is made up by hand: bit 0 belongs to the running timer, bit 3 to one that is
    // not allocated and is only logged.
    tsr_timer_process_response(ctl(), 0b1001); // timer 3 was never handed out
    EXPECT_EQ(calls, std::vector<int>{0});
    EXPECT_EQ(tm()->stats[3].responses, 0u);
    EXPECT_TRUE(log_.contains("Expiry of timer 3 ignored"));

    // An expiry the card shows for a timer that is not running.
    model_->regs().on(
        0x50040, 8, [](u64, unsigned) -> u64 { return 1; }, nullptr);
    // Freeing reads the status register, which now always shows bit 0, and returns that word. The
    // timer is not running, so this logs a message instead of panicking, and the timer is still
    // given back.
    EXPECT_EQ(tsr_nand_free_timer(pc(), 0), 1u);
    EXPECT_TRUE(log_.contains("Timer 0 freed with an expiry pending"));
    EXPECT_EQ(tm()->allocated, 0ul);
}

TEST_F(Timers, FreeReturnsTheStatusRead)
{
    ASSERT_EQ(tsr_nand_alloc_timer(pc()), 0);
    ASSERT_EQ(tsr_nand_alloc_timer(pc()), 1);
    ASSERT_EQ(tsr_nand_start_timer(pc(), 1, 10, nullptr, nullptr), 0);
    ASSERT_TRUE(timers_->expire(0, 1)); // pending, not yet processed
    // The result is the whole status word, not just the freed timer's bit: 0b10 is the pending
    // expiry of timer 1.
    EXPECT_EQ(tsr_nand_free_timer(pc(), 0), 0b10u);
    EXPECT_EQ(timers_->value(0, 0), 0u);
    // Timer 1 keeps running until its expiry is processed, and free_all would panic on it before
    // that.
    tsr_timer_process_response(ctl(), timers_->status(0));
    free_all();
}

TEST_F(Timers, CallerErrorsStopTheHost)
{
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    ASSERT_EQ(tsr_nand_alloc_timer(pc()), 0);
    ASSERT_EQ(tsr_nand_start_timer(pc(), 0, 10, nullptr, nullptr), 0);
    // Each death statement runs in a child process, so timer 0 is still allocated and running in
    // this one for the checks that follow.
    EXPECT_DEATH(tsr_nand_free_timer(pc(), 0), "PANIC: BUG: drivers/port/src/tsr_timer.cc");
    // Timer 3 was never allocated, so it may not be armed.
    EXPECT_DEATH(tsr_nand_start_timer(pc(), 3, 10, nullptr, nullptr),
                 "PANIC: BUG: drivers/port/src/tsr_timer.cc");
    EXPECT_DEATH(gwtimers_shutdown(ctl(), tm()), "PANIC: BUG: drivers/port/src/tsr_timer.cc");
    ASSERT_TRUE(timers_->expire(0, 0));
    tsr_timer_process_response(ctl(), timers_->status(0));
    free_all();
}
} // namespace
