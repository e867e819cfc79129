// The drive's credit account on a drive brought up on the gen2 card model:
// made from the power accounting, shown by "credits", its limit set by the
// performance threshold, drawn on by throttled reads, writes and erases.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "reg_request.h"
#include "sch_dw.h"
#include "sch_helper.h"
#include "sch_nio.h"
#include "test_support.h"
#include "v2_sched_card.h"

using namespace ncxv2;

namespace
{

class v2_credit_drive : public ncx_test::v2_sched_port
{
  protected:
    explicit v2_credit_drive(ncx_test::v2_port_ground *shared = nullptr) : v2_sched_port(shared) {}
    void TearDown() override
    {
        for (nio *n : nios_)
            ndm_put_early_io(n);
        nios_.clear();
        ncx_test::v2_sched_port::TearDown();
    }
    std::string credits()
    {
        plat::module_scope scope(v2_);
        std::string t;
        EXPECT_GE(ncx_test::reg_request(FMM_PROC_READ, "ncxscha", "credits", &t), 0);
        return t;
    }
    int shut_down()
    {
        plat::module_scope scope(v2_);
        return ndm_shutdown_lock(0);
    }
    void threshold(u32 pct)
    {
        plat::module_scope scope(v2_);
        ndm_rate_limit_set_perf_threshold(&dev()->power, pct);
    }
    rl_state *rl() { return dev()->state.rl; }
    // A drive up with its account.
    void up()
    {
        ASSERT_EQ(bring_up(), 0);
        ASSERT_NE(rl(), nullptr) << "no credit account";
    }

    // Written by the completion thread.
    struct end_seen {
        std::atomic<int> count{0};
        std::atomic<s32> result{0};
    };
    static end_seen &ended(nio *n) { return *reinterpret_cast<end_seen *>(n->caller_ctx); }
    // `op` of `len` bytes at zone offset `off` over `buf`, submitted.
    nio *submit(u32 op, u64 off, u64 len, void *buf, u32 nflags, u32 iouf = 0)
    {
        plat::module_scope scope(v2_);
        early_iorp rp = {op, 1, buf ? 1 : 0, 0, 0};
        nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(dev()->zone_table[0], &rp, &io), 0);
        if (!io) return nullptr;
        nios_.push_back(io);
        io->op = op;
        io->iou[0].offset = off;
        io->iou[0].len = len;
        io->iou[0].flags = iouf;
        if (buf) {
            io->iou[0].iod = &io->iodesc[0];
            io->iodesc[0] = {(u64)(uintptr_t)buf, len};
        }
        io->cnt = 1;
        io->flags = nflags;
        io->caller_ctx = (u64)(uintptr_t)&seen_.emplace_back();
        io->end_io = [](nio *n, s32 r) {
            ended(n).result.store(r, std::memory_order_relaxed);
            ended(n).count.fetch_add(1, std::memory_order_release);
        };
        EXPECT_EQ(ndm_submit_io(io, 0), 0);
        return io;
    }
    bool done(nio *n)
    {
        return ncx_test::eventually(
            [&] { return ended(n).count.load(std::memory_order_acquire) == 1; });
    }

    std::vector<nio *> nios_;
    std::deque<end_seen> seen_;
};

std::string line(const char *what, u32 v)
{
    return std::string(what) + " = " + std::to_string(v) + "\n";
}

// One drive for the cases that read the account, set the threshold back to
// 100 % or erase unthrottled: none leaves the account other than it was.
class v2_credit_account : public v2_credit_drive
{
  protected:
    v2_credit_account() : v2_credit_drive(&ground_) {}
    static void SetUpTestSuite()
    {
        ground_.put_up_drive(0x40);
    }
    static void TearDownTestSuite() { take_down_suite(&ground_); }
    void SetUp() override
    {
        v2_credit_drive::SetUp();
        ASSERT_NE(dev(), nullptr) << "the suite's drive did not come up";
        ASSERT_NE(rl(), nullptr) << "no credit account";
    }
    static ncx_test::v2_port_ground ground_;
};
ncx_test::v2_port_ground v2_credit_account::ground_;

// The account's maximum is the power budget, its limit the current budget;
// each kind's tables come from its power class.
TEST_F(v2_credit_account, AccountIsMadeFromThePowerAccounting)
{
    dev_instance *d = dev();
    ASSERT_EQ(rl(), &d->rl);
    EXPECT_EQ(d->state.cq.rl.rl, rl()) << "the completion side drains it";
    EXPECT_EQ(rl()->comp, &d->state.cq.rl);
    ASSERT_GT(d->power.power_budget, 0u);
    EXPECT_EQ(rl()->maximum, d->power.power_budget);
    EXPECT_EQ(rl()->limit.load(), d->power.power_budget_cur);
    const rl_tables &t = *rl()->tables;
    for (u32 k : {NIO_OP_READ, NIO_OP_DW, NIO_OP_WRITE, NIO_OP_ERASE}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(t.units[k], d->op_power_level[k]);
        EXPECT_GE(t.units[k], 1u);
        EXPECT_EQ(t.credits[k], d->op_power_cost[k]);
        EXPECT_GT(t.credits[k], 0u);
        u32 sum = 0; // a kind's credits are its units' credits
        for (u32 u = 0; u < t.units[k]; u++)
            sum += t.unit_credits[u];
        EXPECT_EQ(sum, t.credits[k]);
    }
    EXPECT_EQ(t.units[NIO_OP_DW], t.units[NIO_OP_WRITE]);
    EXPECT_EQ(t.credits[NIO_OP_DW], t.credits[NIO_OP_WRITE]);
    EXPECT_EQ(t.cg_threshold[NIO_OP_READ], d->op_pb_cost[0]);
    EXPECT_EQ(t.cg_threshold[NIO_OP_WRITE], d->op_pb_cost[2]);
    EXPECT_EQ(t.cg_threshold[NIO_OP_ERASE], d->op_pb_cost[4]);
    for (u32 k : {NIO_OP_SUB_BI_READ, NIO_OP_ALT_SET, NIO_OP_ALT_SCAN})
        EXPECT_EQ(t.units[k] + t.credits[k], 0u) << k;

    const std::string v = credits();
    EXPECT_NE(v.find(line("Max credits", d->power.power_budget)), std::string::npos) << v;
    EXPECT_NE(v.find(line("credits limit", d->power.power_budget_cur)), std::string::npos) << v;
    EXPECT_NE(v.find("credits allocated = 0\n"), std::string::npos) << v;
    EXPECT_NE(v.find("to be freed aggr credits = 0\n"), std::string::npos) << v;
}

// The performance threshold sets the limit the paths read, in the
// "credits" view too; 100 % lifts the throttle.
TEST_F(v2_credit_account, ThresholdSetsTheLimit)
{
    const u32 max = rl()->maximum;
    for (u32 pct : {50u, 1u, 0u, 100u}) {
        SCOPED_TRACE(pct);
        threshold(pct);
        const u32 want = (u32)((u64)max * pct / 100);
        EXPECT_EQ(rl()->limit.load(), want);
        EXPECT_EQ(dev()->power.power_budget_cur, want);
        EXPECT_NE(credits().find(line("credits limit", want)), std::string::npos);
    }
    EXPECT_EQ(rl()->limit.load(), max);
}

// A budget whose product with the percentage passes 32 bits still gives
// its share.
TEST(v2_credit_threshold, LargeBudgetDoesNotWrap)
{
    rl_state rl{};
    zone_power pw = {};
    pw.power_budget = 100000000;
    pw.rl = &rl;
    ndm_rate_limit_set_perf_threshold(&pw, 60);
    EXPECT_EQ(pw.power_budget_cur, 60000000u);
    EXPECT_EQ(rl.limit.load(), 60000000u);
}

// While the card is throttled and every credit is out, reads, writes and
// erases wait with their queue parked and go once credits come back;
// high-priority ones do not wait. Credits all come back afterwards.
TEST_F(v2_credit_drive, ThrottledOperationsWaitForCredits)
{
    ASSERT_NO_FATAL_FAILURE(up());
    if (!dev()->is_v2) GTEST_SKIP() << "credits meter v2 controllers only";
    const sch_zone &z = dev()->zone_table[0]->z;
    const u64 eb = z.erase_block_size, rb = z.read_block_size, wlen = z.data_write_block_size;
    std::vector<u8> data(wlen), back(rb);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 13 + 5);
    threshold(50);
    ASSERT_LT(rl()->limit.load(), rl()->maximum);
    const struct {
        u32 op;
        u64 block;
        u32 flags;
    } cases[] = {
        {NIO_OP_ERASE, 1, 0},
        {NIO_OP_WRITE, 1, 0},
        {NIO_OP_READ, 1, 0},
        {NIO_OP_ERASE, 2, NIO_F_HIPRI},
        {NIO_OP_WRITE, 2, NIO_F_HIPRI},
        {NIO_OP_READ, 2, NIO_F_HIPRI},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "op " << c.op << " flags " << c.flags);
        const bool waits = !(c.flags & NIO_F_HIPRI);
        // Every credit out, as other requests would hold them.
        const u32 lim = rl()->limit.load();
        ASSERT_EQ(rl_get_credits_nowait(rl(), lim, lim), (s64)lim);
        memset(back.data(), 0xEE, back.size());
        const u64 off = c.block * eb;
        const u64 len = c.op == NIO_OP_ERASE ? eb : c.op == NIO_OP_WRITE ? wlen : rb;
        void *buf = c.op == NIO_OP_WRITE  ? (void *)data.data()
                    : c.op == NIO_OP_READ ? (void *)back.data()
                                          : nullptr;
        const u64 ops0 = model_->queue_counters().ops;
        nio *n = submit(c.op, off, len, buf, c.flags);
        ASSERT_NE(n, nullptr);
        if (waits) {
            // Its queue is parked on the account. (The request's own credit
            // flag is the completion thread's, set after it parks the queue:
            // what it holds shows in the account coming back to 0 below.)
            ASSERT_TRUE(ncx_test::eventually([&] { return !mpscq_empty(&rl()->waitq); }));
            EXPECT_EQ(ended(n).count.load(), 0);
            // A write's first stage, into write SRAM, takes none: its
            // program waits.
            if (c.op != NIO_OP_WRITE) {
                EXPECT_EQ(model_->queue_counters().ops, ops0) << "nothing reached the card";
            }
        }
        // Credits back from another thread, as a completion gives them.
        aggr_free_credits_and_wakeup_comp(rl(), lim);
        ASSERT_TRUE(done(n));
        EXPECT_EQ(ended(n).result.load(), 0);
        if (c.op == NIO_OP_READ) {
            EXPECT_EQ(memcmp(back.data(), data.data(), rb), 0);
        }
        // What the request held is back: nothing out, nothing parked.
        EXPECT_TRUE(ncx_test::eventually([&] {
            return rl()->allocated.load() == 0 && rl()->aggr_free.load() == 0;
        })) << rl()->allocated.load();
        EXPECT_TRUE(mpscq_empty(&rl()->waitq));
    }
}

// A read that waited for credits and then ends without issue (its erase
// block was stabilized meanwhile) gives back what its wait gave it.
TEST_F(v2_credit_drive, ReadEndingAfterItsWaitGivesItsCreditsBack)
{
    ASSERT_NO_FATAL_FAILURE(up());
    if (!dev()->is_v2) GTEST_SKIP() << "credits meter v2 controllers only";
    const sch_zone &z = dev()->zone_table[0]->z;
    std::vector<u8> back(z.read_block_size);
    threshold(50);
    const u32 lim = rl()->limit.load();
    ASSERT_EQ(rl_get_credits_nowait(rl(), lim, lim), (s64)lim);
    nio *n = submit(NIO_OP_READ, z.erase_block_size, back.size(), back.data(), NIO_F_STAB_CHECK);
    ASSERT_NE(n, nullptr);
    msc_req *r = zio_req(nio_to_zio(n), 0);
    ASSERT_TRUE(ncx_test::eventually([&] { return !mpscq_empty(&rl()->waitq); }));
    auto *du = container_of(r->mdb, sch_mdb_state, rec);
    sch_mscb_state *m = container_of(du->rec.mscb, sch_mscb_state, rec);
    ASSERT_NE(m->stabilized_wb, nullptr);
    const u32 eb = r->phys_loc.RBN >> dev()->state.zinfo[m->rec.zone].eb_shift;
    ASSERT_LT(eb, m->wro.num_ebs);
    m->stabilized_wb[eb] = 0; // stabilized from its first write block on
    aggr_free_credits_and_wakeup_comp(rl(), lim);
    ASSERT_TRUE(done(n));
    m->stabilized_wb[eb] = -1;
    EXPECT_NE(ended(n).result.load(), 0) << "an erased block";
    EXPECT_TRUE(ncx_test::eventually([&] { return rl()->allocated.load() == 0; }))
        << rl()->allocated.load() << " credits left out";
}

u32 free_tags(const tagpool &p)
{
    u32 n = 0;
    for (u32 i = 0; i < p.count; i++)
        n += p.map[i] != 0;
    return n;
}

// A throttled write waits for credits holding its program's mtags. If its
// zone is found degraded when it resumes, a write with a skipped column
// ends there unissued and gives those mtags back with its credits; a write
// with no skipped column is valid in a degraded zone and is programmed.
TEST_F(v2_credit_drive, WaitedWriteEndingUnissuedGivesItsTagsBack)
{
    ASSERT_NO_FATAL_FAILURE(up());
    if (!dev()->is_v2) GTEST_SKIP() << "credits meter v2 controllers only";
    const sch_zone &z0 = dev()->zone_table[0]->z;
    std::vector<u8> data(z0.data_write_block_size, 0x5A);
    threshold(50);
    const struct {
        u64 block;
        bool skip;
    } cases[] = {{1, true}, {2, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.skip ? "a column skipped" : "no column skipped");
        const u32 lim = rl()->limit.load();
        ASSERT_EQ(rl_get_credits_nowait(rl(), lim, lim), (s64)lim);
        nio *n = submit(NIO_OP_WRITE, c.block * z0.erase_block_size, data.size(), data.data(), 0);
        ASSERT_NE(n, nullptr);
        msc_req *r = zio_req(nio_to_zio(n), 0);
        ASSERT_EQ(r->op, (u32)MSC_REQ_OP_NONEWT_WR);
        ASSERT_TRUE(ncx_test::eventually([&] { return !mpscq_empty(&rl()->waitq); }));
        auto *du = container_of(r->mdb, sch_mdb_state, rec);
        sch_mscb_state *m = container_of(du->rec.mscb, sch_mscb_state, rec);
        sch_zone *z = dev()->state.zones[m->rec.zone];
        const u32 held = r->num_mtags;
        ASSERT_GT(held, 0u);
        ASSERT_EQ(free_tags(du->bewr) + held, du->bewr.count) << "waits holding its mtags";
        const u64 ops0 = model_->queue_counters().ops;
        z->degraded = 1;
        if (c.skip) r->ign_flag[r->cols[0] % MSC_REQ_MAX_COLS] = 1;
        aggr_free_credits_and_wakeup_comp(rl(), lim);
        ASSERT_TRUE(done(n));
        z->degraded = 0;
        EXPECT_EQ((r->sif & MSC_REQ_SI_FLAG_FAILED_NOISSUE) != 0, c.skip);
        if (c.skip) {
            EXPECT_EQ(model_->queue_counters().ops, ops0) << "nothing programmed";
            for (u32 i = 0; i < r->num_cols; i++) {
                const u32 col = r->cols[i] % MSC_REQ_MAX_COLS;
                const wr_sram_slot *x = dw_sram_slot(du, col, r->sram_idx[col]);
                ASSERT_NE(x, nullptr);
                EXPECT_EQ(x->state, (u32)WR_SRAM_IDLE) << "column " << col << "'s block kept";
            }
        } else {
            EXPECT_GT(model_->queue_counters().ops, ops0) << "programmed";
            EXPECT_EQ(ended(n).result.load(), 0);
        }
        EXPECT_TRUE(ncx_test::eventually([&] { return free_tags(du->bewr) == du->bewr.count; }))
            << free_tags(du->bewr) << " of " << du->bewr.count << " mtags free";
        EXPECT_TRUE(ncx_test::eventually([&] { return rl()->allocated.load() == 0; }))
            << rl()->allocated.load() << " credits left out";
    }
}

// A throttled DW-Commit waits for credits; if its zone is found degraded
// when it resumes (a column of it half skipped), it ends unissued and ends
// the DW it was to program with it: the columns are idle and the DU's next
// DW opens on them and commits.
TEST_F(v2_credit_drive, WaitedCommitEndingUnissuedEndsItsDw)
{
    ASSERT_NO_FATAL_FAILURE(up());
    if (!dev()->is_v2) GTEST_SKIP() << "credits meter v2 controllers only";
    const sch_zone &z0 = dev()->zone_table[0]->z;
    const u64 off = 3 * z0.erase_block_size, len = z0.data_write_block_size;
    // Every column usable, as an Alt-Set leaves it.
    for (u32 i = 0; i < dev()->state.ndus; i++)
        for (u32 c = 0; c < ZN_MAX_COLS; c++)
            dev()->state.mdbs[i].blk.dw_state[c] = MSCB_DW_IDLE;
    nio *st = submit(NIO_OP_DW, off, len, nullptr, 0, IOU_F_DW_START);
    ASSERT_NE(st, nullptr);
    ASSERT_TRUE(done(st));
    ASSERT_EQ(ended(st).result, 0);
    msc_req *rs = zio_req(nio_to_zio(st), 0);
    auto *du = container_of(rs->mdb, sch_mdb_state, rec);
    sch_mscb_state *m = container_of(du->rec.mscb, sch_mscb_state, rec);
    sch_zone *z = dev()->state.zones[m->rec.zone];
    for (u32 i = 0; i < rs->num_cols; i++)
        ASSERT_EQ(du->blk.dw_state[rs->cols[i] % ZN_MAX_COLS], (u32)MSCB_DW_OPEN);

    threshold(50);
    const u32 lim = rl()->limit.load();
    ASSERT_EQ(rl_get_credits_nowait(rl(), lim, lim), (s64)lim);
    nio *n = submit(NIO_OP_DW, off, len, nullptr, 0, IOU_F_DW_COMMIT);
    ASSERT_NE(n, nullptr);
    msc_req *r = zio_req(nio_to_zio(n), 0);
    ASSERT_EQ(r->op, (u32)MSC_REQ_OP_DW_COMMIT);
    ASSERT_TRUE(ncx_test::eventually([&] { return !mpscq_empty(&rl()->waitq); }));
    const u64 ops0 = model_->queue_counters().ops;
    z->degraded = 1;
    r->ign_flag[r->cols[0] % MSC_REQ_MAX_COLS] = 1;
    aggr_free_credits_and_wakeup_comp(rl(), lim);
    ASSERT_TRUE(done(n));
    z->degraded = 0;
    EXPECT_TRUE(r->sif & MSC_REQ_SI_FLAG_FAILED_NOISSUE);
    EXPECT_NE(ended(n).result, 0);
    EXPECT_EQ(model_->queue_counters().ops, ops0) << "nothing programmed";
    for (u32 i = 0; i < rs->num_cols; i++)
        EXPECT_EQ(du->blk.dw_state[rs->cols[i] % ZN_MAX_COLS], (u32)MSCB_DW_IDLE);
    EXPECT_TRUE(ncx_test::eventually([&] { return rl()->allocated.load() == 0; }))
        << rl()->allocated.load() << " credits left out";

    threshold(100);
    nio *s2 = submit(NIO_OP_DW, off, len, nullptr, 0, IOU_F_DW_START);
    ASSERT_NE(s2, nullptr);
    ASSERT_TRUE(done(s2));
    EXPECT_EQ(ended(s2).result, 0) << "the DU's next DW-Start";
    nio *c2 = submit(NIO_OP_DW, off, len, nullptr, 0, IOU_F_DW_COMMIT);
    ASSERT_NE(c2, nullptr);
    ASSERT_TRUE(done(c2));
    EXPECT_EQ(ended(c2).result, 0);
}

// Unthrottled, nothing draws on the account: an erase goes with every
// credit out (one that drew would wait for them), and ends holding none.
TEST_F(v2_credit_account, UnthrottledOperationsTakeNoCredits)
{
    const u32 max = rl()->maximum;
    ASSERT_EQ(rl()->limit.load(), max);
    ASSERT_EQ(rl_get_credits_nowait(rl(), max, max), (s64)max);
    const sch_zone &z = dev()->zone_table[0]->z;
    nio *n = submit(NIO_OP_ERASE, z.erase_block_size, z.erase_block_size, nullptr, 0);
    const bool went = n && done(n);
    const u32 out = rl()->allocated.load();
    // Back as it was, for the suite's next case, whatever was seen.
    aggr_free_credits_and_wakeup_comp(rl(), max);
    ASSERT_TRUE(went) << "it waited for credits";
    EXPECT_EQ(out, max);
    EXPECT_EQ(ended(n).result.load(), 0);
    EXPECT_EQ(zio_req(nio_to_zio(n), 0)->sif & MSC_REQ_SI_FLAG_CREDITS, 0u);
    EXPECT_TRUE(ncx_test::eventually(
        [&] { return rl()->allocated.load() == 0 && rl()->aggr_free.load() == 0; }))
        << rl()->allocated.load();
}

// Each bring-up has its own account: a throttled drive shut down leaves
// nothing to the next, and the shut-down unhooks the limit from it.
TEST_F(v2_credit_drive, ShutDownEndsTheAccount)
{
    ASSERT_NO_FATAL_FAILURE(up());
    threshold(30);
    ASSERT_EQ(shut_down(), 0);
    EXPECT_EQ(dev(), nullptr);
    ASSERT_NO_FATAL_FAILURE(up());
    EXPECT_EQ(rl()->limit.load(), rl()->maximum);
    EXPECT_EQ(rl()->allocated.load(), 0u);
    EXPECT_EQ(dev()->power.rl, rl());
}

} // namespace
