// The module's credit controllers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "btu_aseg.h"
#include "btu_report.h"
#include "ftl_geo.h"
#include "plat/log.h"
#include "plat/sched.h"
#include "qftl_btu.h"
#include "rate_ctl.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{
using namespace ncxv3;

// Exercises the credit controllers by adding and taking credits, then reading the numbered
// counters back through rate_limit_stats. Balances and ratios are fixed point with 16 fractional
// bits, so one whole credit reads as 65536. The fixture starts the module for each test and shuts
// it down afterwards, and its helper makes controllers that are on and stocked. Requests that may
// block run on their own threads, and a test polls a counter until the thread is known to be
// waiting before it adds credits or moves the clock. The last tests cover the FTL callers, misuse,
// the credit cap and returned takes.
constexpr s64 ONE = 1 << 16;

class rate_ctl : public ::testing::Test
{
  protected:
    void SetUp() override { rate_limit_module_init(); }
    void TearDown() override
    {
        for (int id : made_) {
            turn_off_rate_limit(id);
            deinit_rate_limit(id);
        }
        rate_limit_module_exit();
    }
    // A controller on, one credit per unit, with `units` to give.
    int make(int may_wait, u64 units)
    {
        const int id = init_rate_limit(may_wait);
        EXPECT_GE(id, 1);
        made_.push_back(id);
        // Turning on comes before the ratio and the credits, because turning off clears the
        // balance and the ratio.
        turn_on_rate_limit(id);
        rate_limit_set_ratio(id, calc_add_ratio(1, 1));
        if (units) rate_limit_add_credit(id, units);
        return id;
    }
    // A consumer on its own thread; `done` once granted, with its result.
    struct consumer {
        // The atomics are declared before the thread so that they are initialised first; the
        // thread starts in the constructor and may write them at once.
        std::atomic<int> done{0};
        std::atomic<int> rc{-1};
        std::thread t;
        consumer(int id, u64 units)
            : t([this, id, units] {
                  // The result is stored before the flag, so a test that has seen done == 1 can
                  // read rc.
                  rc = rate_limit_get_credit(id, units);
                  done = 1;
              })
        {
        }
        // A local consumer is destroyed before TearDown runs, so the test body itself must grant
        // the request or turn the controller off, or the thread would still be waiting here.
        ~consumer() { join_idle(t); }
    };
    // Polls kind 5, the current waiter count, because starting a thread does not mean its request
    // has been queued yet.
    static bool waiters_are(int id, s64 n)
    {
        return eventually([&] { return rate_limit_stats(id, 5) == n; });
    }

    manual_clock clock_;
    std::vector<int> made_;
};

TEST_F(rate_ctl, controller_not_on_grants_everything_and_counts_nothing)
{
    const int created = init_rate_limit(1);
    ASSERT_GE(created, 1);
    made_.push_back(created);
    const int switched = make(0, 1);
    turn_off_rate_limit(switched);
    for (int id : {created, switched}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(rate_limit_get_credit(id, 1000), 0);
        // Kind 0 counts added units. The one unit that make() added stays counted after the
        // switch-off, while the balance and ratio read 0 and the request for 1000 leaves no trace.
        for (int k = 0; k <= 7; k++)
            EXPECT_EQ(rate_limit_stats(id, k), k == 0 && id == switched ? 1 : 0) << "kind " << k;
    }
    EXPECT_EQ(rate_limit_stats(created, 8), -1);
}

TEST_F(rate_ctl, grant_takes_credits_and_refusal_leaves_them)
{
    const int id = make(1, 10);
    EXPECT_EQ(rate_limit_get_credit(id, 4), 0);
    // Kind 6 is the balance in fixed point, 10 - 4 = 6 credits; kinds 1 and 2 count plain units
    // and grants.
    EXPECT_EQ(rate_limit_stats(id, 6), 6 * ONE);
    EXPECT_EQ(rate_limit_stats(id, 1), 4);
    EXPECT_EQ(rate_limit_stats(id, 2), 1);

    const int no_wait = make(0, 2);
    // With may_wait 0 a short request fails at once, and it counts neither as a grant nor as a
    // wait.
    EXPECT_EQ(rate_limit_get_credit(no_wait, 5), -EAGAIN);
    EXPECT_EQ(rate_limit_stats(no_wait, 6), 2 * ONE);
    EXPECT_EQ(rate_limit_stats(no_wait, 2), 0);
    EXPECT_EQ(rate_limit_stats(no_wait, 3), 0);
    // A ratio of two credits per unit.
    turn_off_rate_limit(no_wait);
    turn_on_rate_limit(no_wait);
    rate_limit_set_ratio(no_wait, calc_add_ratio(1, 2));
    rate_limit_add_credit(no_wait, 3);
    // Three units at two credits each give 6. The 2 credits left from before the off and on are
    // gone, or this would read 8.
    EXPECT_EQ(rate_limit_stats(no_wait, 6), 6 * ONE);
    EXPECT_EQ(rate_limit_stats(no_wait, 7), 2 * ONE);
}

TEST_F(rate_ctl, short_consumer_waits_until_credits_are_added)
{
    const int id = make(1, 2);
    consumer c(id, 5);
    ASSERT_TRUE(waiters_are(id, 1));
    EXPECT_EQ(c.done, 0);
    // A waiting request is charged in full at once, so the balance goes negative: 2 - 5 = -3.
    // Adding 3 brings it to 0 and releases the waiter.
    EXPECT_EQ(rate_limit_stats(id, 6), -3 * ONE);
    rate_limit_add_credit(id, 3);
    ASSERT_TRUE(eventually([&] { return c.done == 1; }));
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(rate_limit_stats(id, 6), 0);
    EXPECT_EQ(rate_limit_stats(id, 3), 1);
    EXPECT_EQ(rate_limit_stats(id, 5), 0);
    EXPECT_EQ(rate_limit_stats(id, 1), 5);
    // The shortfall and what was handed over are separate sums.
    const std::string t = seq_text([&](seq_file *m) { rate_limit_show_stats_seq(id, m, "GC"); });
    // The last two sums are fixed point: the shortfall of 3 credits is 3 * 65536 = 196608, and the
    // same amount was later handed over.
    EXPECT_EQ(t, "GC RL added units     : 5\nGC RL got units       : 5\nGC RL got count       : 1\n"
                 "GC RL wait count      : 1\nGC RL rwait count     : 0\nGC RL cur waiters     : 0\n"
                 "GC RL Cur credits     : 0\nGC RL Cur ratio       : 65536\n"
                 "GC RL wt credits      : 196608\nGC RL rel wt credits  : 196608\n");
}

// Credits go to the oldest waiter first, however small a later request.
TEST_F(rate_ctl, waiters_are_served_oldest_first)
{
    const int id = make(1, 0);
    consumer big(id, 4);
    // The large request must be queued before the small one starts, otherwise the order of arrival
    // would be left to the thread scheduler.
    ASSERT_TRUE(waiters_are(id, 1));
    consumer small(id, 1);
    ASSERT_TRUE(waiters_are(id, 2));
    rate_limit_add_credit(id, 1);
    rate_limit_add_credit(id, 2);
    // The waiter at the head now has 3 of its 4 credits. The small request could have been met by
    // the first credit alone, yet both still wait.
    EXPECT_EQ(rate_limit_stats(id, 5), 2);
    EXPECT_EQ(big.done + small.done, 0);
    rate_limit_add_credit(id, 1);
    ASSERT_TRUE(eventually([&] { return big.done == 1; }));
    EXPECT_EQ(small.done, 0);
    rate_limit_add_credit(id, 1);
    ASSERT_TRUE(eventually([&] { return small.done == 1; }));
    EXPECT_EQ(rate_limit_stats(id, 6), 0);
}

TEST_F(rate_ctl, turning_off_releases_every_waiter)
{
    const int id = make(1, 1);
    // Consumers are held by pointer because each thread captures its object's address and the
    // atomics cannot be moved when the vector grows.
    std::vector<std::unique_ptr<consumer>> cs;
    for (int i = 0; i < 3; i++) {
        cs.push_back(std::make_unique<consumer>(id, 3));
        ASSERT_TRUE(waiters_are(id, i + 1));
    }
    turn_off_rate_limit(id);
    for (auto &c : cs) {
        ASSERT_TRUE(eventually([&] { return c->done == 1; }));
        // Release by switch-off counts as success: the waiters get 0, not an error, though no
        // credits were added for them.
        EXPECT_EQ(c->rc, 0);
    }
    EXPECT_EQ(rate_limit_stats(id, 6), 0);
    EXPECT_EQ(rate_limit_stats(id, 5), 0);
    EXPECT_EQ(rate_limit_stats(id, 7), 0);
}

TEST_F(rate_ctl, ids_run_out_after_255_and_come_back)
{
    std::vector<int> ids;
    for (int i = 0; i < 255; i++)
        ids.push_back(init_rate_limit(0));
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 255);
    EXPECT_EQ(init_rate_limit(0), -1);
    deinit_rate_limit(17);
    // Id 17 is the only free one, so the next controller must get it.
    EXPECT_EQ(init_rate_limit(1), 17);
    // Module exit frees whatever is left.
}

// A reclaimer sleeps while its controller has enough; the eighth grant
// below the coupling threshold wakes it.
TEST_F(rate_ctl, reclaimer_sleeps_until_consumers_run_low)
{
    const int id = make(1, 250), other = make(0, 0);
    rate_limit_set_producer_wait(id, 300);
    rate_limit_set_producer_wait(other, 0);
    rate_limit_set_remote(other, id);
    u32 flags = 0;
    std::atomic<long> rc{-99};
    std::atomic<int> back{0};
    std::thread r([&] {
        rc = rate_limit_producer_wait(id, other, 0, &flags);
        back = 1;
    });
    // The reclaimer must be asleep before credits are taken, or the grants below could run before
    // it starts to wait. The wait is counted on both controllers.
    ASSERT_TRUE(eventually([&] { return rate_limit_stats(id, 4) == 1; }));
    EXPECT_EQ(rate_limit_stats(other, 4), 1);
    ASSERT_EQ(rate_limit_get_credit(id, 160), 0);
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(rate_limit_get_credit(id, 1), 0);
    // The grant of 160 and six of 1 make seven, one short of the wake-up.
    EXPECT_EQ(back, 0);
    ASSERT_EQ(rate_limit_get_credit(id, 1), 0);
    ASSERT_TRUE(eventually([&] { return back == 1; }));
    // flags is a plain variable written by the other thread, so it is read only after the join.
    join_idle(r);
    EXPECT_GT(rc, 0);
    EXPECT_EQ(flags, 1u | 2u);

    // Needing credits already: no sleep, the bits of both.
    flags = 0;
    // A return of 0 also means a wait that timed out; here the set flags and the unchanged wait
    // count show that no sleep took place.
    EXPECT_EQ(rate_limit_producer_wait(id, other, 0, &flags), 0);
    EXPECT_EQ(flags, 3u);
    EXPECT_EQ(rate_limit_stats(id, 4), 1);
}

TEST_F(rate_ctl, reclaimer_wait_ends_after_1000_ticks)
{
    const int id = make(1, 500);
    rate_limit_set_producer_wait(id, 100);
    u32 flags = 0;
    std::atomic<long> rc{-99};
    std::thread r([&] { rc = rate_limit_producer_wait(id, id, 0, &flags); });
    // The same controller is passed in both places, so one sleep counts twice. The clock must not
    // move before the sleep has begun.
    ASSERT_TRUE(eventually([&] { return rate_limit_stats(id, 4) == 2; }));
    clock_.advance_ticks(999);
    EXPECT_EQ(rc, -99);
    clock_.advance_ticks(1);
    ASSERT_TRUE(eventually([&] { return rc != -99; }));
    join_idle(r);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(flags, 0u);
}

// The FTL's diagnostics report the GC controller's waiters.
TEST_F(rate_ctl, gc_diagnostics_show_the_gc_controllers_waiters)
{
    auto f = std::make_unique<ftl_instance>();
    f->gc_rl_id = (u32)make(1, 0);
    consumer c(f->gc_rl_id, 2);
    ASSERT_TRUE(waiters_are(f->gc_rl_id, 1));
    const std::string t = seq_text([&](seq_file *m) { qftl_diag_show(f.get(), m); });
    EXPECT_NE(t.find("Number of User writes waiting = 1\nRL wait count = 1\n"), std::string::npos)
        << t;
    // Grants the waiting request so that the consumer's thread can finish before it is destroyed.
    rate_limit_add_credit(f->gc_rl_id, 2);
}

// A deactivated segment's blocks draw GC credits, one write block's
// sectors at a time, from the instance's GC controller.
TEST_F(rate_ctl, deactivated_segment_draws_from_the_gc_controller)
{
    auto f = std::make_unique<ftl_instance>();
    f->blks_per_wb = 4;
    f->blk_size = 4096;
    f->sec_size = 512;
    EXPECT_EQ(btu_get_gc_credits_for_deactivated_seg(f.get(), 8), 0) << "no controller yet";
    f->gc_rl_id = (u32)make(0, 100);
    EXPECT_EQ(btu_get_gc_credits_for_deactivated_seg(f.get(), 8), 0);
    // A write block is 4 blocks of 4096 / 512 = 8 sectors, so 32 credits. Eight blocks take two
    // grants: 100 - 64 = 36.
    EXPECT_EQ(rate_limit_stats(f->gc_rl_id, 6), 36 * ONE);
    EXPECT_EQ(rate_limit_stats(f->gc_rl_id, 2), 2);
    EXPECT_EQ(btu_get_gc_credits_for_deactivated_seg(f.get(), 8), -EAGAIN);
    // The first write block's 32 credits were granted and stay taken when the second is refused:
    // 36 - 32 = 4.
    EXPECT_EQ(rate_limit_stats(f->gc_rl_id, 6), 4 * ONE);
}

using rate_ctl_death = rate_ctl;

TEST_F(rate_ctl_death, bad_ids_and_misuse_are_internal_errors)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int off = init_rate_limit(1);
    made_.push_back(off);
    EXPECT_DEATH(rate_limit_get_credit(0, 1), "BUG");
    EXPECT_DEATH(rate_limit_get_credit(256, 1), "BUG");
    // Only one controller exists, so the next id is within range but not allocated.
    EXPECT_DEATH(rate_limit_add_credit(off + 1, 1), "BUG");
    EXPECT_DEATH(rate_limit_set_ratio(off, 1), "BUG");
    EXPECT_DEATH(calc_add_ratio(0, 1), "BUG");
}

// Credits given back beyond the maximum are the giver's error: logged and
// dropped, never a host stop; a waiting taker is still served first.
TEST_F(rate_ctl, returns_beyond_the_maximum_are_dropped_with_an_error)
{
    const int capped = make(1, 4);
    rate_limit_set_max_credits(capped, 4);
    {
        plat::log_capture log;
        rate_limit_add_credit(capped, 3);
        // The logged maximum is in fixed point, 4 * 65536, not in whole credits.
        EXPECT_TRUE(log.contains("max_credits: " + std::to_string(4 * ONE)));
    }
    EXPECT_EQ(rate_limit_stats(capped, 6), 4 * ONE);
    consumer c(capped, 6);
    ASSERT_TRUE(waiters_are(capped, 1));
    rate_limit_add_credit(capped, 10);
    ASSERT_TRUE(eventually([&] { return c.done.load() == 1; }));
    EXPECT_EQ(c.rc.load(), 0);
    // The waiter took the balance to 4 - 6 = -2. Of the 10 added, 2 settle that debt, and the
    // remaining 8 are cut to the cap of 4.
    EXPECT_EQ(rate_limit_stats(capped, 6), 4 * ONE);
}

// A take given back returns exactly what it took, whatever the ratio, and
// serves a waiter first; a take from a controller that was off, or that has
// been turned off since, returns nothing to the controller's new credits.
TEST_F(rate_ctl, an_unused_take_goes_back_as_it_was_taken)
{
    const int id = make(1, 0);
    rate_limit_set_ratio(id, calc_add_ratio(4, 1)); // a producer's unit buys a quarter
    rate_limit_add_credit(id, 40);
    ASSERT_EQ(rate_limit_stats(id, 6), 10 * ONE);
    rate_credit_held h{};
    ASSERT_EQ(rate_limit_take_credit(id, 6, &h), 0);
    EXPECT_EQ(rate_limit_stats(id, 6), 4 * ONE);
    rate_limit_return_credit(id, &h);
    // The 6 credits come back without passing through the ratio, which would have turned them into
    // 1.5.
    EXPECT_EQ(rate_limit_stats(id, 6), 10 * ONE);
    EXPECT_EQ(h.units, 0u);
    rate_limit_return_credit(id, &h); // an emptied record gives nothing twice
    EXPECT_EQ(rate_limit_stats(id, 6), 10 * ONE);

    ASSERT_EQ(rate_limit_take_credit(id, 10, &h), 0);
    {
        consumer c(id, 3);
        ASSERT_TRUE(waiters_are(id, 1));
        rate_limit_return_credit(id, &h);
        ASSERT_TRUE(eventually([&] { return c.done.load() == 1; }));
    }
    // The consumer's 3 came out of the returned 10, leaving 7.
    EXPECT_EQ(rate_limit_stats(id, 6), 7 * ONE);

    const struct {
        const char *what;
        bool off_at_take, cycle_after;
    } stale[] = {{"taken while off", true, false}, {"turned off and on since", false, true}};
    for (const auto &c : stale) {
        SCOPED_TRACE(c.what);
        rate_limit_add_credit(id, 5);
        if (c.off_at_take) turn_off_rate_limit(id);
        ASSERT_EQ(rate_limit_take_credit(id, 5, &h), 0);
        if (c.cycle_after) turn_off_rate_limit(id);
        turn_on_rate_limit(id);
        rate_limit_set_ratio(id, calc_add_ratio(1, 1));
        rate_limit_add_credit(id, 2);
        rate_limit_return_credit(id, &h);
        // Only the 2 new credits count; had the stale record been honoured, the balance would be
        // 7.
        EXPECT_EQ(rate_limit_stats(id, 6), 2 * ONE);
        // Cycling the controller clears the balance and restores the one-to-one ratio, so the next
        // case starts from zero.
        turn_off_rate_limit(id);
        turn_on_rate_limit(id);
        rate_limit_set_ratio(id, calc_add_ratio(1, 1));
    }
}

} // namespace
} // namespace ncx_test
