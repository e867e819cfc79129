// The second generation's request credits and its issue and completion
// checks, against small stand-ins of the scheduling block, the DU block, the
// completion state and the zone.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plat/fault.h"
#include "plat/log.h"
#include "plat/panic.h"

#include "fmm_debug.h"
#include "sch_helper.h"
#include "sch_ops.h"
#include "test_support.h"

using namespace ncxv2;

namespace
{

const std::string kFrozen = "CRITICAL. The card is in frozen state (detail:";

// Read costs 10, write 30, erase 60: credits twice the cost, units 1, 2, 3.
rl_tables tables()
{
    // A kind's credits are the sum of its first units' credits, as the groups charge unit by unit:
    // a read is 20, a write 20 + 40 = 60, an erase 20 + 40 + 60 = 120. Change one of these tables
    // and the others must follow, or the sums the cases expect no longer hold.
    rl_tables t{};
    t.units[NIO_OP_READ] = 1;
    t.units[NIO_OP_WRITE] = t.units[NIO_OP_DW] = 2;
    t.units[NIO_OP_ERASE] = 3;
    t.credits[NIO_OP_READ] = 20;
    t.credits[NIO_OP_WRITE] = t.credits[NIO_OP_DW] = 60;
    t.credits[NIO_OP_ERASE] = 120;
    // How many requests of a kind a group takes before its column moves on to another group. With
    // 1, an erase fills a group by itself; with 2, the second write does.
    t.cg_threshold[NIO_OP_READ] = 4;
    t.cg_threshold[NIO_OP_WRITE] = t.cg_threshold[NIO_OP_DW] = 2;
    t.cg_threshold[NIO_OP_ERASE] = 1;
    t.unit_credits[0] = 20;
    t.unit_credits[1] = 40;
    t.unit_credits[2] = 60;
    return t;
}

// A request of `kind` on `cols`.
struct fake_req {
    // `r.zio` points at this object's own `z`, so a copied or moved fake_req would still point
    // into the old one. Cases that keep them in a vector hold them by unique_ptr for that reason.
    zio z{};
    msc_req r{};
    fake_req(u32 kind, std::initializer_list<u8> cols)
    {
        z.io.op = kind;
        r.zio = &z;
        r.phys_loc.du = 7;
        for (u8 c : cols)
            r.cols[r.num_cols++] = c;
    }
};

// The device's account, one scheduling block's groups, the completion
// state; no threads unless a test starts them.
class Credits : public ::testing::Test {
  protected:
    // The account keeps working from `t_`, `comp_` and `frozen_` through the pointers handed over
    // here, so the tables are filled in and the completion state linked back to the account first.
    void SetUp() override
    {
        t_ = tables();
        comp_.rl = &rl_;
        ASSERT_EQ(rl_init(&rl_, 1000, &comp_, &t_, &frozen_, nullptr), 0);
        ASSERT_EQ(rl_cgs_init(&cgs_, 4), 0);
    }
    // A case that fails midway can leave queues parked, so they are taken off the list before the
    // account is cleaned up. The parks are released for the case that stops the card.
    void TearDown() override
    {
        while (mpscq_take(&rl_.waitq)) {
        }
        rl_cleanup(&rl_);
        rl_cgs_cleanup(&cgs_);
        plat::release_parks();
    }
    // Writes both counts straight into the account, without serving waiting queues or raising the
    // drain-needed flag, so a case can start from exact numbers.
    void set(u32 allocated, u32 limit)
    {
        rl_.allocated = allocated;
        rl_.limit = limit;
    }
    // The wait list and the cases hold plain pointers to these queues, so each is allocated by
    // itself and stays put when the vector grows. Without a wake of its own a queue shares
    // `wake_`, whose pending flag then tells that some queue was released.
    msc_req_queue *queue(sch_wake *w = nullptr)
    {
        queues_.push_back(std::make_unique<msc_req_queue>());
        queues_.back()->wake = w ? w : &wake_;
        return queues_.back().get();
    }
    // The groups lie in one flat array, column after column.
    rl_cg &grp(u32 col, u32 id) { return cgs_.groups[col * cgs_.groups_per_col + id]; }

    rl_tables t_;
    comp_rl comp_{};
    rl_state rl_{};
    rl_cgs cgs_{};
    sch_wake wake_{};
    u32 frozen_ = 0;
    std::vector<std::unique_ptr<msc_req_queue>> queues_;
};

TEST_F(Credits, TakeWantedElseMinimumWithinTheLimit)
{
    // The answer is the whole want or the bare minimum, not what happens to be left: with 95 of
    // 100 out, a want of 10 with a minimum of 1 gets 1, not 5. A want of 5 lands exactly on the
    // limit and is granted. Over the limit even a request for 0 fails. In the last case 10 +
    // 0xFFFFFFF8 would be 2 in 32 bits.
    const struct {
        u32 allocated, limit, wanted, minimum;
        s64 got;
    } cases[] = {
        {95, 100, 10, 1, 1},      {95, 100, 10, 10, -EAGAIN}, {95, 100, 5, 1, 5},
        {100, 100, 1, 1, -EAGAIN}, {0, 100, 100, 1, 100},     {101, 100, 0, 0, -EAGAIN},
        // No wrap: a huge want is not taken as a small one.
        {10, 100, 0xFFFFFFF8u, 0xFFFFFFF8u, -EAGAIN},
    };
    for (const auto &c : cases) {
        set(c.allocated, c.limit);
        EXPECT_EQ(rl_get_credits_nowait(&rl_, c.wanted, c.minimum), c.got)
            << c.allocated << " " << c.wanted << " " << c.minimum;
        // A refusal must leave the account untouched; a grant adds just what was returned.
        EXPECT_EQ(rl_.allocated.load(), c.allocated + (c.got > 0 ? c.got : 0));
    }
}

TEST_F(Credits, GivingBackCoversExcessThenParkedQueuesThenTheAccount)
{
    // Second case: 120 are out under a limit of 100, so 20 of the 30 cover the excess and the
    // other 10 go to the parked queue, whose need falls from 50 to 40. Last case: there is no
    // excess, the queue takes the 20 it needs and 10 go back, 50 to 40. Credits given to a queue
    // do not lower the allocated count, since they are still out.
    const struct {
        u32 allocated, limit, n;
        int parked_need; // 0: none parked
        u32 allocated_after, need_after;
        bool released;
    } cases[] = {
        {120, 100, 10, 0, 110, 0, false},  {120, 100, 30, 50, 100, 40, false},
        {120, 100, 30, 0, 90, 0, false},   {50, 100, 30, 30, 50, 0, true},
        {50, 100, 30, 20, 40, 0, true},
    };
    for (const auto &c : cases) {
        set(c.allocated, c.limit);
        // The wake is shared by the cases, so a release seen in one must not count for the next.
        wake_.pending = 0;
        msc_req_queue *q = queue();
        if (c.parked_need) msc_req_queue_block(q, &rl_.waitq, c.parked_need);
        rl_release_credits(&rl_, c.n);
        EXPECT_EQ(rl_.allocated.load(), c.allocated_after) << c.allocated << " " << c.n;
        if (!c.parked_need) continue;
        EXPECT_EQ(q->parked.load() == 0, c.released);
        EXPECT_EQ(wake_.pending.load(), c.released ? 1u : 0u);
        if (!c.released) {
            EXPECT_EQ(q->needed, c.need_after);
        }
        // The case that is not released leaves its queue parked; it would be served ahead of the
        // next case's queue and take its credits.
        while (mpscq_take(&rl_.waitq)) {
        }
    }
}

TEST_F(Credits, ParkedQueueIsReleasedOnTheHandOverThatMeetsItsNeed)
{
    set(100, 100);
    msc_req_queue *q = queue();
    // Parks for 8: the first 5 leave a need of 3 and no wake, the next 3 meet it exactly.
    msc_req_queue_block(q, &rl_.waitq, 8);
    rl_release_credits(&rl_, 5);
    EXPECT_EQ(q->parked.load(), 1);
    EXPECT_EQ(q->needed, 3u);
    EXPECT_EQ(wake_.pending.load(), 0u);
    rl_release_credits(&rl_, 3);
    EXPECT_EQ(q->parked.load(), 0);
    EXPECT_EQ(q->needed, 0u);
    EXPECT_EQ(q->requested, 0u);
    EXPECT_EQ(wake_.pending.load(), 1u);
    // The handed credits stay out: they are the resumed request's.
    EXPECT_EQ(rl_.allocated.load(), 100u);
    EXPECT_TRUE(mpscq_empty(&rl_.waitq));
}

TEST_F(Credits, DrainHandsTheAggregateBackAndServesTheOldestFirst)
{
    set(20, 20);
    // With 20 of 20 out there is no room, so `a` parks for 5 and `b` for 10 behind it. `c` asks
    // without waiting and gets only the refusal.
    msc_req_queue *a = queue(), *b = queue(), *c = queue();
    EXPECT_EQ(rl_get_credits(&rl_, a, 5, 0), -EAGAIN);
    EXPECT_EQ(rl_get_credits(&rl_, b, 10, 0), -EAGAIN);
    EXPECT_EQ(rl_get_credits(&rl_, c, 5, 1), -EAGAIN); // no-wait: not parked
    EXPECT_EQ(c->parked.load(), 0);
    EXPECT_EQ(comp_.drain_needed.load(), 1u);
    // The 12 are shared out in order of arrival: 5 meet the need of `a`, the other 7 bring `b`
    // from 10 down to 3. Nothing is left for the account, so 20 stay allocated.
    rl_.aggr_free = 12;
    process_rate_limit_waitq_drain_needed(&comp_);
    EXPECT_EQ(comp_.drain_needed.load(), 0u);
    EXPECT_EQ(rl_.aggr_free.load(), 0u);
    EXPECT_EQ(a->parked.load(), 0);
    EXPECT_EQ(b->parked.load(), 1);
    EXPECT_EQ(b->needed, 3u);
    EXPECT_EQ(rl_.allocated.load(), 20u);
    // Room under a raised limit goes to the oldest queue first.
    rl_.limit = 22;
    // Setting the limit directly does not raise the flag, so the case does. The 2 credits of new
    // room are allocated to `b`, which then lacks 1.
    comp_.drain_needed = 1;
    process_rate_limit_waitq_drain_needed(&comp_);
    EXPECT_EQ(b->parked.load(), 1);
    EXPECT_EQ(b->needed, 1u);
    EXPECT_EQ(rl_.allocated.load(), 22u);
    // Nothing happens without the drain-needed flag.
    rl_.limit = 30;
    process_rate_limit_waitq_drain_needed(&comp_);
    EXPECT_EQ(b->parked.load(), 1);
    comp_.drain_needed = 1;
    process_rate_limit_waitq_drain_needed(&comp_);
    EXPECT_EQ(b->parked.load(), 0);
    // Only the 1 credit still needed is drawn, though the limit of 30 leaves room for 8.
    EXPECT_EQ(rl_.allocated.load(), 23u);
}

TEST_F(Credits, SharingAGroupCostsItsDearestMemberOnce)
{
    set(0, 1000);
    fake_req r1(NIO_OP_READ, {0, 1}), r2(NIO_OP_READ, {0, 1}), w(NIO_OP_WRITE, {0});
    EXPECT_EQ(get_rate_limit_credits_for_rq(&rl_, &cgs_, &r1.r, queue(), 0), 0);
    // A read uses one unit of 20 in each of its two columns' groups.
    EXPECT_EQ(rl_.allocated.load(), 40u);
    EXPECT_TRUE(msc_req_has_rl_credits(&r1.r));
    // Its units are in use in both groups: no credits, and it still joins.
    EXPECT_EQ(get_rate_limit_credits_for_rq(&rl_, &cgs_, &r2.r, queue(), 0), 0);
    EXPECT_EQ(rl_.allocated.load(), 40u);
    EXPECT_EQ(grp(0, 0).kind_cnt[NIO_OP_READ], 2u);
    EXPECT_EQ(grp(1, 0).unit_use[0], 2u);
    // A write pays only its second unit in column 0.
    EXPECT_EQ(get_rate_limit_credits_for_rq(&rl_, &cgs_, &w.r, queue(), 0), 0);
    EXPECT_EQ(rl_.allocated.load(), 80u);

    release_rate_limit_credits_on_rq(&rl_, &cgs_, &r1.r, 1);
    EXPECT_EQ(rl_.allocated.load(), 80u); // the groups are still in use
    // The last read leaves. In column 1 nobody uses the first unit any more and its 20 come back;
    // in column 0 the write still does, so that unit stays paid for.
    release_rate_limit_credits_on_rq(&rl_, &cgs_, &r2.r, 1);
    EXPECT_EQ(rl_.allocated.load(), 60u); // column 1's group is free
    EXPECT_EQ(cgs_.free_mask[1], 0xFull);
    EXPECT_EQ(grp(1, 0).kind_cnt[NIO_OP_READ], 0u);
    // Column 0's group stays out while the write runs, its kind counts kept.
    EXPECT_EQ(cgs_.free_mask[0], 0xEull);
    EXPECT_EQ(grp(0, 0).kind_cnt[NIO_OP_READ], 2u);
    // The write is the last user of both units and returns 20 + 40, more than the 40 it was
    // charged. The cost belongs to the group's units, not to the request that happened to pay.
    release_rate_limit_credits_on_rq(&rl_, &cgs_, &w.r, 1);
    EXPECT_EQ(rl_.allocated.load(), 0u);
    EXPECT_EQ(cgs_.free_mask[0], 0xFull);
    EXPECT_EQ(grp(0, 0).kind_cnt[NIO_OP_READ], 0u);
}

TEST_F(Credits, ReleaseWithoutTheFlagOrTwiceGivesNothingBack)
{
    set(0, 1000);
    fake_req r(NIO_OP_READ, {2}), other(NIO_OP_READ, {2});
    release_rate_limit_credits_on_rq(&rl_, &cgs_, &r.r, 1);
    EXPECT_EQ(rl_.allocated.load(), 0u);
    ASSERT_EQ(get_rate_limit_credits_for_rq(&rl_, &cgs_, &r.r, queue(), 0), 0);
    ASSERT_EQ(get_rate_limit_credits_for_rq(&rl_, &cgs_, &other.r, queue(), 0), 0);
    // The second read joined the first one's unit for free, so 20 covers both.
    EXPECT_EQ(rl_.allocated.load(), 20u);
    // A second release of the same request must not take the other's share.
    release_rate_limit_credits_on_rq(&rl_, &cgs_, &r.r, 1);
    release_rate_limit_credits_on_rq(&rl_, &cgs_, &r.r, 1);
    EXPECT_EQ(rl_.allocated.load(), 20u);
    EXPECT_EQ(grp(2, 0).unit_use[0], 1u);
    // Any other mode hands the credits to the completion thread.
    release_rate_limit_credits_on_rq(&rl_, &cgs_, &other.r, 0);
    // This was the unit's last user, so its 20 come back, but into the aggregate with the flag
    // raised for a later drain.
    EXPECT_EQ(rl_.aggr_free.load(), 20u);
    EXPECT_EQ(comp_.drain_needed.load(), 1u);
}

TEST_F(Credits, FullGroupMovesTheColumnOnAndWritesCountWithDelayedWrites)
{
    set(0, 100000);
    std::vector<std::unique_ptr<fake_req>> reqs;
    // Sends one more request of `kind` to column 0 and returns the group it joined. The limit is
    // set high enough that credits are not what decides.
    auto add = [&](u32 kind) {
        reqs.push_back(std::make_unique<fake_req>(kind, std::initializer_list<u8>{0}));
        EXPECT_EQ(get_rate_limit_credits_for_rq(&rl_, &cgs_, &reqs.back()->r, queue(), 0), 0);
        return reqs.back()->r.cg[0];
    };
    EXPECT_EQ(add(NIO_OP_DW), 0u);
    EXPECT_EQ(cgs_.cur[0], 0u);
    EXPECT_EQ(add(NIO_OP_WRITE), 0u); // DW + write reach the write's threshold 2
    EXPECT_EQ(cgs_.cur[0], 1u);
    EXPECT_EQ(add(NIO_OP_ERASE), 1u); // threshold 1
    EXPECT_EQ(cgs_.cur[0], 2u);
    // The first group freed is the lowest free once the column moves on.
    release_rate_limit_credits_on_rq(&rl_, &cgs_, &reqs[0]->r, 1);
    release_rate_limit_credits_on_rq(&rl_, &cgs_, &reqs[1]->r, 1);
    // The erase fills group 2. Group 0 is free again after both its requests ended, so the column
    // moves on to 0 and not to the untouched group 3.
    EXPECT_EQ(add(NIO_OP_ERASE), 2u);
    EXPECT_EQ(cgs_.cur[0], 0u);
}

TEST_F(Credits, NoFreeGroupStopsTheCard)
{
    plat::host_stopping_scope stopping;
    plat::log_capture log;
    set(0, 100000);
    std::vector<std::unique_ptr<fake_req>> reqs;
    // Each erase fills a group at once, so four of them use up the column's four groups. The
    // fourth still gets its credits; it is moving the column on afterwards that finds no free
    // group.
    for (int i = 0; i < 4; i++) {
        reqs.push_back(std::make_unique<fake_req>(NIO_OP_ERASE, std::initializer_list<u8>{1}));
        EXPECT_EQ(get_rate_limit_credits_for_rq(&rl_, &cgs_, &reqs.back()->r, queue(), 0), 0);
    }
    EXPECT_EQ(frozen_, 1u);
    EXPECT_EQ(plat::parked_threads().size(), 1u);
    EXPECT_TRUE(log.contains("replace this card.Unexpected - no free cgs available on du 7, col 1"));
}

TEST_F(Credits, ShortRequestParksForItsFullNeedAndJoinsWhenReleased)
{
    fake_req r1(NIO_OP_WRITE, {0}), r2(NIO_OP_WRITE, {0});
    set(0, 70);
    ASSERT_EQ(get_rate_limit_credits_for_rq(&rl_, &cgs_, &r1.r, queue(), 0), 0);
    EXPECT_EQ(rl_.allocated.load(), 60u);
    // Its discount would let it in, if the column had not moved on.
    msc_req_queue *q = queue();
    // Both write units are in use in group 0, so r2 joins for nothing although only 10 credits are
    // left. As the second write it also fills the group, and the column moves on to group 1.
    EXPECT_EQ(get_rate_limit_credits_for_rq(&rl_, &cgs_, &r2.r, q, 1), 0);
    EXPECT_EQ(rl_.allocated.load(), 60u);
    fake_req r3(NIO_OP_WRITE, {0});
    // Group 1 is fresh now: r3 needs 60 of the 10 left; no-wait parks nothing.
    EXPECT_EQ(get_rate_limit_credits_for_rq(&rl_, &cgs_, &r3.r, q, 1), -EAGAIN);
    EXPECT_FALSE(msc_req_has_rl_credits(&r3.r));
    EXPECT_EQ(q->parked.load(), 0);
    EXPECT_EQ(get_rate_limit_credits_for_rq(&rl_, &cgs_, &r3.r, q, 0), -EAGAIN);
    // The flag is set already while the request waits, because the credits will be handed to its
    // queue and the request has to give them back later. Joining a group is left until it resumes.
    EXPECT_TRUE(msc_req_has_rl_credits(&r3.r));
    EXPECT_EQ(q->parked.load(), 1);
    EXPECT_EQ(q->needed, 60u);
    EXPECT_EQ(grp(0, 1).kind_cnt[NIO_OP_WRITE], 0u); // no group joined

    // r1 leaves while r2 still uses both units, so nothing comes back. r2 then frees both, and the
    // 60 go straight to the parked queue, leaving the allocated count at 60.
    release_rate_limit_credits_on_rq(&rl_, &cgs_, &r1.r, 1);
    release_rate_limit_credits_on_rq(&rl_, &cgs_, &r2.r, 1);
    EXPECT_EQ(q->parked.load(), 0);
    EXPECT_EQ(rl_.allocated.load(), 60u);
    // The resumed request joins its group here. Group 1 is still empty, so its two units cost the
    // full 60 it was handed and nothing is left over.
    EXPECT_EQ(update_cg_and_get_extra_credits_on_rq(&rl_, &cgs_, &r3.r), 0u);
    EXPECT_EQ(r3.r.cg[0], 1u);
}

TEST_F(Credits, PowerAlertPredicates)
{
    // Exactly at the limit counts as under control; one credit above does not.
    const struct {
        u32 allocated, limit;
        int under;
    } cases[] = {{99, 100, 1}, {100, 100, 1}, {101, 100, 0}, {0, 0, 1}};
    for (const auto &c : cases) {
        set(c.allocated, c.limit);
        EXPECT_EQ(is_rate_limit_under_control(&rl_), c.under);
    }
    EXPECT_EQ(is_inst_pwr_throttling_cleared(&comp_), 1);
    comp_.inst_pwr_throttling = 1;
    EXPECT_EQ(is_inst_pwr_throttling_cleared(&comp_), 0);
}

// The completion worker and a scheduler thread, as the core runs them.
struct threads {
    comp_rl *comp;
    sch_wake *wake;
    gworker comp_w{}, sched_w{};
    std::atomic<u32> sched_runs{0};

    // The worker has work when a drain was asked for, or when a power alert is still set and the
    // credits out have come back within the limit.
    static int comp_cond(void *d)
    {
        auto *c = (comp_rl *)d;
        return c->drain_needed.load() ||
               (!is_inst_pwr_throttling_cleared(c) && is_rate_limit_under_control(c->rl));
    }
    static void comp_work(void *d, long) { process_rate_limit_waitq_drain_needed((comp_rl *)d); }
    static int sched_cond(void *d) { return ((threads *)d)->wake->pending.load() != 0; }
    // The flag is cleared before the run is counted, so a wake that arrives during the run sets it
    // again and brings another.
    static void sched_work(void *d, long)
    {
        auto *t = (threads *)d;
        t->wake->pending = 0;
        t->sched_runs++;
    }
    // Until the pointers are set here, hand-overs and releases only leave flags behind, which is
    // what the cases without threads rely on.
    void start()
    {
        ASSERT_EQ(gworker_init(&comp_w, comp, comp_cond, comp_work, nullptr, "ncxschc", nullptr,
                               GWORKER_NO_TIMEOUT),
                  0);
        comp->worker = &comp_w;
        wake->sched = &sched_w;
        ASSERT_EQ(gworker_init(&sched_w, this, sched_cond, sched_work, nullptr, "ncxschs",
                               nullptr, GWORKER_NO_TIMEOUT),
                  0);
    }
    // Call this once nothing more will be handed back: the workers end first, then the pointers to
    // them are cleared, as both live in this object on the test's stack.
    void stop()
    {
        gworker_cleanup(&sched_w);
        gworker_cleanup(&comp_w);
        comp->worker = nullptr;
        wake->sched = nullptr;
    }
};

TEST_F(Credits, CompletionThreadReleasesParkedQueuesInOrderAndWakesTheScheduler)
{
    threads th{&comp_, &wake_};
    th.start();
    set(30, 30);
    msc_req_queue *q[3] = {queue(), queue(), queue()};
    const u32 needs[3] = {6, 4, 6};
    // The workers already run, but with 30 of 30 out a drain finds nothing to give, so all three
    // stay parked for the check below.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(rl_get_credits(&rl_, q[i], needs[i], 0), -EAGAIN);
    ASSERT_EQ(q[0]->parked.load() + q[1]->parked.load() + q[2]->parked.load(), 3);
    // Read before the hand-over, so that only a run caused by the release can satisfy the check.
    const u32 runs = th.sched_runs.load();
    // 6 of the 7 release the first queue and 1 goes to the second, which then needs 3. The next
    // hand-over is just those 3, and the last 6 are the third queue's whole need.
    aggr_free_credits_and_wakeup_comp(&rl_, 7);
    EXPECT_TRUE(ncx_test::eventually([&] { return q[0]->parked.load() == 0; }));
    EXPECT_TRUE(ncx_test::eventually([&] { return th.sched_runs.load() > runs; }));
    EXPECT_EQ(q[1]->parked.load(), 1);
    EXPECT_EQ(q[2]->parked.load(), 1);
    aggr_free_credits_and_wakeup_comp(&rl_, 3);
    EXPECT_TRUE(ncx_test::eventually([&] { return q[1]->parked.load() == 0; }));
    EXPECT_EQ(q[2]->parked.load(), 1);
    aggr_free_credits_and_wakeup_comp(&rl_, 6);
    EXPECT_TRUE(ncx_test::eventually([&] { return q[2]->parked.load() == 0; }));
    EXPECT_TRUE(mpscq_empty(&rl_.waitq));
    EXPECT_EQ(rl_.allocated.load(), 30u);
    th.stop();
}

TEST_F(Credits, ThrottledLimitBoundsCreditsOutUnderLoad)
{
    threads th{&comp_, &wake_};
    th.start();
    const u32 limit = 100;
    set(0, limit);
    std::atomic<u32> out{0}, most{0};
    std::atomic<bool> over{false}, stuck{false};
    // Four threads wanting up to 40 each can ask for 160 against a limit of 100, so some have to
    // wait.
    const int kThreads = 4, kRounds = 300;
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; i++) {
        // Made here and not in the thread, since queue() changes a vector without a lock. Each
        // thread parks only its own queue, with one request at a time.
        msc_req_queue *q = queue();
        ts.emplace_back([&, q, i] {
            // Seeded by the thread's index, so the wants are the same in each run and only the
            // interleaving differs.
            std::mt19937 rng(i);
            for (int n = 0; n < kRounds; n++) {
                const u32 want = 1 + rng() % 40;
                // Every hand-over reaches the completion thread: a parked
                // queue is always released (bounded only to fail, not hang).
                if (rl_get_credits(&rl_, q, want, 0) &&
                    !ncx_test::eventually([q] { return q->parked.load() == 0; }, 10000)) {
                    stuck = true;
                    return;
                }
                // `out` is raised after the credits are held and lowered before they are given
                // back, so it does not count more than is really out. A sum above the limit is
                // therefore a true breach.
                const u32 now = out.fetch_add(want) + want;
                if (now > limit) over = true;
                u32 m = most.load();
                // Keeps the highest value seen: a failed exchange reloads `m`, and the loop ends
                // once another thread has stored one at least as high.
                while (now > m && !most.compare_exchange_weak(m, now)) {
                }
                if (rl_.allocated.load() > limit) over = true;
                std::this_thread::yield();
                out.fetch_sub(want);
                aggr_free_credits_and_wakeup_comp(&rl_, want);
            }
        });
    }
    for (auto &t : ts)
        t.join();
    EXPECT_FALSE(stuck.load());
    EXPECT_FALSE(over.load());
    // Shows that the threads did hold credits, so the bound was not kept merely because nothing
    // ran.
    EXPECT_GT(most.load(), 0u);
    // The last credits are still on their way through the completion thread when the threads have
    // been joined, so the account reaches 0 a little later; the workers must run until then.
    EXPECT_TRUE(ncx_test::eventually([&] { return rl_.allocated.load() == 0; }));
    EXPECT_TRUE(mpscq_empty(&rl_.waitq));
    th.stop();
}

} // namespace
