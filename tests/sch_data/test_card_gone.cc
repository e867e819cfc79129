// Requests still queued in the host when the card is declared gone: behind
// a program the card never finishes, waiting for the DU's write token, for
// write-SRAM blocks, or on a DU marked for the parked scheduler thread.
// Each ends with -EIO within a bounded time (virtual time runs to it), and
// the drive then stops.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "card/host.h"
#include "data_ftl.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "ndm_api.h"
#include "sb_mgmt.h"
#include "sch_gen.h"
#include "sch_services.h"
#include "sch_zone.h"
#include "test_support.h"

namespace ncx_test
{
namespace card_gone_queue
{

// One request of the test: synchronous ones run in a thread of their own.
struct request {
    std::thread t;
    std::atomic<task_struct *> task{nullptr};
    std::atomic<int> ended{0};
    int rc = 0;
    u64 at = 0; // jiffies at the end
};

class queued_at_gone : public ::testing::Test
{
  public:
    static constexpr u32 du = 2;

    void SetUp() override
    {
        clock_ = std::make_unique<virtual_clock>();
        std::string why;
        drive_ = data_drive::up(&why);
        ASSERT_TRUE(drive_) << why;
        f_ = std::make_unique<data_ftl>(drive_->zone);
        // The card goes when the test cuts it, not on the bound.
        WRITE_ONCE(sb_card_timeout, 1 << 30);
        for (u32 eb = 3; eb <= 6; eb++)
            ASSERT_EQ(f_->erase(f_->wb_off(du, eb, 0)).rc, 0);
        data_ = std::vector<u8>(f_->data(), 0x3C);
    }
    void TearDown() override
    {
        for (auto &r : reqs_)
            if (r->t.joinable()) join_idle(r->t);
        reqs_.clear();
        f_.reset();
        drive_.reset();
        clock_.reset();
        WRITE_ONCE(sb_card_timeout, saved_timeout_);
    }

    wrgrp_state *group() const { return drive_->zone->scbs[du].wrgrp; }
    u32 queued() const { return __atomic_load_n(&group()->queued, __ATOMIC_ACQUIRE); }

    // Programs of DU `du` never end from here on.
    void hang_programs()
    {
        ncxcard::nand_fault nf;
        nf.op = ncxcard::nand_op::program;
        nf.result = ncxcard::nand_result::hang;
        nf.die = drive_->die_of(du, 0);
        ASSERT_GE(nf.die, 0);
        drive_->nand->add_fault(nf);
    }
    // A non-EWT write whose program never ends: it holds the DU's write
    // token and a write-SRAM block at the card.
    void hang_a_write()
    {
        ASSERT_NO_FATAL_FAILURE(hang_programs());
        f_->no_wait(true);
        ASSERT_EQ(
            f_->write_noewt(f_->wb_off(du, 3, 0), data_.data(), data_.size(), f_->stripe()).rc, 0);
        f_->no_wait(false);
        ASSERT_TRUE(eventually([&] { return drive_->engine->counters().hung > 0; }));
    }
    // A delayed write of the first write block of erase block 4 whose
    // commit never ends: it holds the token and the DU's columns.
    void hang_a_commit()
    {
        ASSERT_EQ(f_->dw_start(f_->wb_off(du, 4, 0)).rc, 0);
        std::vector<u8> halves(f_->wb() / 2, 0x66);
        for (u64 o = 0; o < f_->wb(); o += f_->stripe())
            ASSERT_EQ(
                f_->dw_write(f_->wb_off(du, 4, 0) + o, halves.data() + o / 2, f_->stripe()).rc, 0);
        ASSERT_NO_FATAL_FAILURE(hang_programs());
        f_->no_wait(true);
        ASSERT_EQ(f_->dw_commit(f_->wb_off(du, 4, 0)).rc, 0);
        f_->no_wait(false);
        ASSERT_TRUE(eventually([&] { return drive_->engine->counters().hung > 0; }));
    }

    // Runs `fn` (a synchronous call) in a thread of its own, and waits
    // until the DU's group has `waiting` entries queued.
    void start(std::function<int(data_ftl &)> fn, u32 waiting)
    {
        launch(std::move(fn));
        EXPECT_TRUE(eventually([&] { return queued() >= waiting; })) << queued();
    }
    void launch(std::function<int(data_ftl &)> fn)
    {
        auto r = std::make_unique<request>();
        request *p = r.get();
        data_ftl *f = f_.get();
        r->t = std::thread([p, f, fn] {
            p->task.store(current);
            p->rc = fn(*f);
            p->at = jiffies;
            p->ended.store(1, std::memory_order_release);
        });
        reqs_.push_back(std::move(r));
    }
    void write(u32 eb, u32 wb, u32 waiting)
    {
        start(
            [eb, wb, this](data_ftl &f) {
                return f.write_noewt(f.wb_off(du, eb, wb), data_.data(), data_.size(), f.stripe())
                    .rc;
            },
            waiting);
    }

    // The card stops answering; its drive is declared gone.
    void lose_the_card()
    {
        for (auto &r : reqs_)
            EXPECT_EQ(r->ended.load(), 0) << "ended before the card went";
        cut_at_ = jiffies;
        drive_->nand->cut_power_now();
        ASSERT_TRUE(eventually([&] { return READ_ONCE(drive_->dev->sb_pool->card_gone) != 0; }));
    }

    // Every request ended with `rc`, within a bounded time of the cut, and
    // nothing of the drive is left at the card or in its queues.
    void all_failed(int rc = -EIO)
    {
        for (size_t i = 0; i < reqs_.size(); i++) {
            SCOPED_TRACE("request " + std::to_string(i));
            request &r = *reqs_[i];
            ASSERT_TRUE(eventually([&] { return r.ended.load(std::memory_order_acquire) != 0; }));
            join_idle(r.t);
            EXPECT_EQ(r.rc, rc);
            EXPECT_LE(r.at - cut_at_, (u64)10 * HZ);
        }
        if (f_->pending()) {
            ASSERT_TRUE(eventually([&] { return f_->pending()->completed(); }));
            EXPECT_EQ(f_->pending()->result, -EIO);
        }
        common_sb *pool = drive_->dev->sb_pool;
        EXPECT_TRUE(eventually([&] { return queued() == 0 && atomic_read(&pool->pending) == 0; }))
            << queued() << " " << atomic_read(&pool->pending);
    }

    std::unique_ptr<virtual_clock> clock_;
    std::unique_ptr<data_drive> drive_;
    std::unique_ptr<data_ftl> f_;
    std::vector<std::unique_ptr<request>> reqs_;
    std::vector<u8> data_;
    u64 cut_at_ = 0;
    const int saved_timeout_ = READ_ONCE(sb_card_timeout);
    plat::log_capture log_;
};

// What is queued behind the hung write or commit.
struct gone_case {
    const char *name;
    bool behind_commit; // else behind a non-EWT write
    void (*queue)(queued_at_gone &t);
};

class queued_kinds : public queued_at_gone, public ::testing::WithParamInterface<gone_case>
{
};

TEST_P(queued_kinds, ends_with_an_error_and_the_drive_stops)
{
    const gone_case &c = GetParam();
    if (c.behind_commit) {
        ASSERT_NO_FATAL_FAILURE(hang_a_commit());
    } else {
        ASSERT_NO_FATAL_FAILURE(hang_a_write());
    }
    c.queue(*this);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(lose_the_card());
    ASSERT_NO_FATAL_FAILURE(all_failed());
    // The drive stops and the module goes.
    f_.reset();
    drive_.reset();
}

constexpr u32 du = queued_at_gone::du;
int erase5(data_ftl &f)
{
    return f.erase(f.wb_off(du, 5, 0)).rc;
}
int dw_start41(data_ftl &f)
{
    return f.dw_start(f.wb_off(du, 4, 1)).rc;
}
int dw_write41(data_ftl &f)
{
    std::vector<u8> h(f.stripe() / 2, 0x77);
    return f.dw_write(f.wb_off(du, 4, 1), h.data(), f.stripe()).rc;
}
int dw_commit41(data_ftl &f)
{
    return f.dw_commit(f.wb_off(du, 4, 1)).rc;
}
// Through the nio's callback rather than its waiter.
int async_write31(data_ftl &f)
{
    std::vector<u8> d(f.data(), 0x5A);
    f.queue(true);
    const int rc = f.write_noewt(f.wb_off(du, 3, 1), d.data(), d.size(), f.stripe()).rc;
    f.queue(false);
    return rc ? rc : f.wait_queued();
}

const gone_case cases[] = {
    // Its front end took the write-SRAM block the hung program let go of at
    // its early report; its program waits for the DU's write token.
    {"write_for_the_token", false, [](queued_at_gone &t) { t.write(3, 1, 1); }},
    {"async_write_for_the_token", false, [](queued_at_gone &t) { t.start(async_write31, 1); }},
    // The second finds no write-SRAM block free.
    {"write_for_sram", false,
     [](queued_at_gone &t) {
         t.write(3, 1, 1);
         t.write(3, 2, 2);
     }},
    {"erase_behind_a_write", false,
     [](queued_at_gone &t) {
         t.write(3, 1, 1);
         t.start(erase5, 2);
     }},
    {"dw_start_for_the_token", false, [](queued_at_gone &t) { t.start(dw_start41, 1); }},
    // The next write block's delayed write waits for the columns, and its
    // write and commit behind it.
    {"delayed_write_for_the_columns", true,
     [](queued_at_gone &t) {
         t.start(dw_start41, 1);
         t.start(dw_write41, 2);
         t.start(dw_commit41, 3);
     }},
    {"write_behind_a_commit", true, [](queued_at_gone &t) { t.write(3, 0, 1); }},
};

INSTANTIATE_TEST_SUITE_P(card_gone, queued_kinds, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<gone_case> &i) { return i.param.name; });

// On a drive already gone, a write queued while another thread held its
// group's try-lock is left to the scheduler thread, which is parked: the
// completion thread issues it (and, the card being gone, fails it) as soon
// as it is marked, not on its next idle time-out. The clock stands still.
TEST_F(queued_at_gone, write_left_to_the_parked_scheduler_thread_ends_at_once)
{
    ASSERT_NO_FATAL_FAILURE(hang_a_write());
    ASSERT_NO_FATAL_FAILURE(lose_the_card());
    ASSERT_NO_FATAL_FAILURE(all_failed());
    f_->drop_pending();
    plat::clock_set_mode(plat::clock_mode::manual);
    // The completion thread asleep until its time-out, which never comes.
    task_struct *compq = drive_->dev->sb_pool->compq_task;
    ASSERT_TRUE(eventually(
        [&] { return plat::clock_overdue_sleepers() == 0 && plat::task_sleeping(compq); }));
    wrgrp_state *wg = group();
    ASSERT_EQ(xchg(&wg->sub_busy, 1u), 0u);
    f_->no_wait(true);
    EXPECT_EQ(f_->write_noewt(f_->wb_off(du, 3, 1), data_.data(), data_.size(), f_->stripe()).rc,
              0);
    f_->no_wait(false);
    EXPECT_EQ(queued(), 1u);
    __atomic_store_n(&wg->sub_busy, 0u, __ATOMIC_RELEASE);
    EXPECT_TRUE(eventually([&] { return f_->pending()->completed(); }));
    plat::clock_set_mode(plat::clock_mode::virtual_time);
    ASSERT_TRUE(eventually([&] { return f_->pending()->completed(); }));
    EXPECT_EQ(f_->pending()->result, -EIO);
    EXPECT_EQ(queued(), 0u);
}

// The owner of a raw read chain: counts its completions and gives it back.
struct chains {
    zone_desc *zone = nullptr;
    std::atomic<int> done{0}, failed{0};
};
void chain_back(superbuf *sb, void *data, int nerrs)
{
    auto *c = static_cast<chains *>(data);
    if (nerrs > 0) c->failed.fetch_add(1);
    ndm_put_sb(c->zone, sb);
    c->done.fetch_add(1, std::memory_order_release);
}

// Reads the card never finishes fill the FTL's class of superbuffers: the
// next waits for room, and gets it once the card is gone (and fails), as
// do the reads after it.
TEST_F(queued_at_gone, read_waiting_for_a_superbuffer_ends)
{
    ncxcard::nand_fault nf;
    nf.op = ncxcard::nand_op::read;
    nf.result = ncxcard::nand_result::hang;
    nf.die = drive_->die_of(du, 0);
    drive_->nand->add_fault(nf);
    common_sb *pool = drive_->dev->sb_pool;
    zone_desc *zone = drive_->zone;
    chains c;
    c.zone = zone;
    constexpr int reads = SB_CLASS_MAX + 4;
    // The card only ever reads into it.
    static u8 *const buf = page_aligned(4096, 0).release();
    const u64 at = f_->wb_off(du, 3, 0);
    const u32 page = (u32)f_->page(), len = (u32)f_->stripe();
    launch([&c, zone, at, page, len](data_ftl &) {
        for (int i = 0; i < reads; i++) {
            superbuf *head = nullptr;
            if (int rc = ndm_get_sb(zone, NDM_REQ_READ, len, 0, nullptr, &head, 0)) return rc;
            const u64 bus = ndm_get_rd_dma_addr(zone, head, buf, page);
            if (int rc = ndm_gen_cmd_read(zone, buf, bus, head, at, 0, page, 0, 0, 0)) return rc;
            sb_scratch(head)->comp_fn = chain_back;
            sb_scratch(head)->comp_data = &c;
            if (int rc = ndm_submit_sb(head, zone, 0)) return rc;
        }
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return atomic_read(&pool->ftl_cnt) >= SB_CLASS_MAX; }))
        << atomic_read(&pool->ftl_cnt);
    ASSERT_TRUE(comes_to_wait(reqs_[0]->task));
    EXPECT_EQ(c.done.load(), 0);
    ASSERT_NO_FATAL_FAILURE(lose_the_card());
    // Its submissions all went; their owner hears of each.
    ASSERT_NO_FATAL_FAILURE(all_failed(0));
    EXPECT_TRUE(eventually([&] { return c.done.load() == reads; })) << c.done.load();
    EXPECT_EQ(c.failed.load(), reads);
    EXPECT_EQ(atomic_read(&pool->ftl_cnt), 0);
}

} // namespace card_gone_queue
} // namespace ncx_test
