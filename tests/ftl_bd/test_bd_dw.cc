// The delayed-write path on a zone of the model card brought to the full
// FTL: aligned writes placed into the groups' contexts, acknowledged once
// the card holds the data and the map update is logged, read back through
// the read path; contexts committed once, forced commits, the slow queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bd.h"
#include "bd_dw.h"
#include "bd_ftl.h"
#include "bd_raid.h"
#include "bd_usb.h"
#include "bd_read.h"
#include "btu_bbh.h"
#include "btu_mtseg.h"
#include "qftl_facade.h"
#include "card/gen3.h"
#include "card/host.h"
#include "fmm_dev.h"
#include "ftl_mgmt_req.h"
#include "ncxv3.h"
#include "ndm_api.h"
#include "plat/log.h"
#include "plat/uaccess.h"
#include "qftl_access.h"
#include "qftl_btu.h"
#include "rate_ctl.h"
#include "btu_recon.h"
#include "wbcache.h"
#include "bd_card_fixture.h"
#include "blk_status.h"
#include "btu_super.h"
#include "btu_trans.h"

namespace ncx_test::dw
{
namespace
{
using namespace ncxv3;

// Sector s of a pattern that differs per sector and per seed.
void pattern(u8 *p, u64 first, u32 n, u32 seed)
{
    for (u32 s = 0; s < n; s++)
        for (u32 i = 0; i < 512; i++)
            p[s * 512 + i] = (u8)((first + s) * 7 + i / 3 + seed * 29 + 1);
}

// One request through the device's entry; its end is waited for.
class bd_dw_card : public bd_card
{
  protected:
    // A zone of 64 erase blocks a subchannel (the spare it fits): the
    // blocks, write blocks and layouts of the bigger zone, whose format and
    // bring-up each case would only pay more for.
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    bd_dw_card() { spare_ = 80; }
    void SetUp() override
    {
        bd_card::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(bd_->dw, nullptr);
        spb_ = 1u << bd_->blk_shift;
        // The log writer takes its segment now: were it to open one later
        // in a context's pool, it would commit that context first, and the
        // cases follow each context's states.
        qftl_btu_mtlog_barrier(bd_->fi);
    }
    // Writes n sectors of pattern `seed` at s and reads them back.
    void round_trip(u64 s, u32 n, u32 seed)
    {
        page_buf w = page_aligned(n * 512, 0), r = page_aligned(n * 512, 0xEE);
        pattern(w.get(), s, n, seed);
        ASSERT_EQ(io(s, n, w.get(), true), 0) << s;
        ASSERT_EQ(io(s, n, r.get(), false), 0) << s;
        ASSERT_EQ(memcmp(w.get(), r.get(), n * 512), 0) << s;
    }
    dw_ctx_grp *grp(u32 i) { return &bd_->dw->grp[i]; }
    // The log's collapse force-commits whatever is open on the map's pools:
    // a case that counts the device's own commits rests it while it counts.
    struct collapse_rest {
        plat_module *m;
        ftl_instance *fi;
        ~collapse_rest()
        {
            plat::module_scope sc(m);
            EXPECT_EQ(btu_mtlog_gc_init_thread(fi), 0);
        }
    };
    [[nodiscard]] collapse_rest rest_collapse()
    {
        btu_mtlog_gc_deinit_thread(bd_->fi);
        return {mod_, bd_->fi};
    }
    u64 issued_() { return __atomic_load_n(&bd_->dw->commits_issued, __ATOMIC_ACQUIRE); }
    u32 count_state(s32 st)
    {
        u32 n = 0;
        for (u32 g = 0; g < bd_->dw->ngroups; g++)
            for (u32 i = 0; i < DW_CTXS; i++)
                n += __atomic_load_n(&grp(g)->ctx[i].state, __ATOMIC_ACQUIRE) == st;
        return n;
    }

    // A program fault on the erase block of every active context, set under
    // its group's lock: a forced commit takes a context out of ACTIVE under
    // it, so one seen active commits after its fault is set (no writer runs
    // meanwhile). The fault ids; none when the FTL's own forced commits
    // (its metadata writes may need a pool at any time) left none active.
    std::vector<int> fail_active_contexts(
        ncxcard::nand_fault::when mode = ncxcard::nand_fault::when::always)
    {
        std::vector<int> ids;
        for (u32 g = 0; g < bd_->dw->ngroups; g++) {
            ::down(&grp(g)->lock);
            for (u32 i = 0; i < DW_CTXS; i++) {
                dw_ctx *c = &grp(g)->ctx[i];
                if (__atomic_load_n(&c->state, __ATOMIC_ACQUIRE) != DW_ACTIVE) continue;
                ncxcard::nand_fault nf =
                    program_fail_at((u64)c->run[0].first_pbn << bd_->fi->blk_shift);
                nf.mode = mode;
                EXPECT_GE(nf.die, 0) << g << " " << i;
                if (nf.die >= 0) ids.push_back(card_->nand()->add_fault(nf));
            }
            ::up(&grp(g)->lock);
        }
        return ids;
    }

    // Cases that run on a plain and on a raided zone alike.
    void eight_concurrent_writers_read_back()
    {
        constexpr u32 writers = 8, per = 40; // blocks per writer
        std::vector<std::thread> t;
        std::atomic<int> bad{0}, timed_out{0};
        for (u32 k = 0; k < writers; k++)
            t.emplace_back([&, k] {
                u64 b = k * per;
                for (u32 n = 1 + k % DW_CHUNK; b < (k + 1) * per; n = n % DW_CHUNK + 1) {
                    const u32 m = (u32)((k + 1) * per - b < n ? (k + 1) * per - b : n);
                    page_buf w = page_aligned(m * spb_ * 512, 0);
                    pattern(w.get(), b * spb_, m * spb_, k);
                    auto r = std::make_unique<req>();
                    r->start(bd_, b * spb_, m * spb_, w.get(), true);
                    if (!wait_end(r)) {
                        timed_out++;
                        (void)w.release(); // the card may still read it
                        return;
                    }
                    if (r->error) bad++;
                    b += m;
                }
            });
        for (auto &x : t)
            join_idle(x);
        ASSERT_EQ(timed_out.load(), 0);
        EXPECT_EQ(bad.load(), 0);
        for (u32 g = 0; g < bd_->dw->ngroups; g++)
            EXPECT_EQ(__atomic_load_n(&grp(g)->admit, __ATOMIC_ACQUIRE), DW_ADMIT) << g;
        EXPECT_EQ(dw_aggr_force_commit(bd_, 0, 1, 1, 1), 0);
        page_buf r = page_aligned(per * spb_ * 512, 0xEE), w = page_aligned(per * spb_ * 512, 0);
        for (u32 k = 0; k < writers; k++) {
            // Thirteen blocks at most a request.
            for (u32 b = 0; b < per; b += DW_CHUNK) {
                const u32 m = per - b < DW_CHUNK ? per - b : DW_CHUNK;
                ASSERT_EQ(io((k * per + b) * spb_, m * spb_, r.get() + b * spb_ * 512, false), 0);
            }
            pattern(w.get(), k * per * spb_, per * spb_, k);
            ASSERT_EQ(memcmp(w.get(), r.get(), per * spb_ * 512), 0) << k;
        }
    }
    void failed_programs_at_commit_are_written_again()
    {
        const u32 blocks = 64, per = 8;
        // Caught before the faults are set: the FTL may force a commit of
        // its own (its metadata writes need a pool) at any time, and one
        // that meets a fault says so at once.
        plat::log_capture cap;
        std::vector<int> ids;
        // The FTL's own forced commits may leave no context open; the
        // blocks are written again until one is.
        for (int run = 0; run < 5 && ids.empty(); run++) {
            for (u32 b = 0; b < blocks; b += per) {
                page_buf w = page_aligned(per * spb_ * 512, 0);
                pattern(w.get(), (u64)b * spb_, per * spb_, 11);
                ASSERT_EQ(io((u64)b * spb_, per * spb_, w.get(), true), 0) << b;
            }
            ids = fail_active_contexts();
        }
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(dw_aggr_force_commit(bd_, 0, 1, 1, 1), 0);
        for (int id : ids)
            card_->nand()->clear_fault(id);
        EXPECT_TRUE(cap.contains("DW commit err"));
        EXPECT_TRUE(eventually([&] { return count_state(DW_FREE) == DW_CTXS * bd_->dw->ngroups; }));
        EXPECT_TRUE(eventually([&] { return bbh_get_pending_relocate_count(bbh_of(bd_->fi)) == 0; }));
        auto check = [&](const char *when) {
            page_buf w = page_aligned(spb_ * 512, 0), r = page_aligned(spb_ * 512, 0xEE);
            for (u32 b = 0; b < blocks; b++) {
                pattern(w.get(), (u64)b * spb_, spb_, 11);
                memset(r.get(), 0xEE, spb_ * 512);
                ASSERT_EQ(io((u64)b * spb_, spb_, r.get(), false), 0) << when << " " << b;
                EXPECT_EQ(memcmp(w.get(), r.get(), spb_ * 512), 0) << when << " " << b;
            }
        };
        check("before the restart");
        EXPECT_TRUE(eventually([&] { return wbl_wb_saved_count(bd_->fi) == 0; }));
        // The new places are in the map the way down saves.
        ASSERT_EQ(mgmt(FTL_MGMT_OP_DOWN), 0);
        ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
        ASSERT_EQ(bd_->state, (u32)FMM_BDEV_READY);
        check("after the restart");
    }
    void failed_programs_under_eight_writers_read_back()
    {
        constexpr u32 writers = 8, per = 64, passes = 4, depth = 32;
        const int id = fail_every_nth_program(50);
        std::vector<std::thread> t;
        std::atomic<int> bad{0};
        for (u32 k = 0; k < writers; k++)
            t.emplace_back([&, k] {
                std::vector<page_buf> bufs;
                for (u32 i = 0; i < depth; i++)
                    bufs.push_back(page_aligned(spb_ * 512, 0));
                std::vector<req> rs(depth);
                for (u32 p = 0; p < passes; p++)
                    for (u32 b0 = k * per; b0 < (k + 1) * per; b0 += depth) {
                        for (u32 i = 0; i < depth; i++) {
                            const u32 b = b0 + (i * 7 + p * 5) % depth;
                            pattern(bufs[i].get(), (u64)b * spb_, spb_, p);
                            rs[i].done = 0;
                            rs[i].start(bd_, (u64)b * spb_, spb_, bufs[i].get(), true);
                        }
                        for (u32 i = 0; i < depth; i++)
                            if (!eventually([&] { return rs[i].done.load() == 1; }, request_bound_ms) || rs[i].error)
                                bad++;
                    }
            });
        for (auto &x : t)
            join_idle(x);
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(dw_aggr_force_commit(bd_, 0, 1, 1, 1), 0);
        card_->nand()->clear_fault(id);
        EXPECT_GT(card_->nand()->counters().faults_fired, 0u);
        auto check = [&]() {
            page_buf w = page_aligned(spb_ * 512, 0), r = page_aligned(spb_ * 512, 0xEE);
            for (u32 b = 0; b < writers * per; b++) {
                pattern(w.get(), (u64)b * spb_, spb_, passes - 1);
                memset(r.get(), 0xEE, spb_ * 512);
                ASSERT_EQ(io((u64)b * spb_, spb_, r.get(), false), 0) << b;
                ASSERT_EQ(memcmp(w.get(), r.get(), spb_ * 512), 0) << b;
            }
        };
        check();
    }

    u32 spb_ = 8;
};

// A one-block write is acknowledged before its context commits, and reads
// back what was written, first from the open context, then after a
// forced commit from the flash.
// Two active contexts a group from 17 pools on, one below and for the
// modes and plane pairs that keep one.
TEST(dw_active_ctxs, by_mode_planes_and_pools)
{
    const struct {
        s32 mode;
        u32 planes, pools, want;
    } cases[] = {{0, 1, 0, 1},  {0, 1, 1, 1},  {0, 1, 16, 1}, {0, 1, 17, 2}, {0, 1, 48, 2},
                 {2, 1, 32, 1}, {4, 1, 32, 1}, {5, 1, 32, 1}, {3, 1, 32, 2}, {0, 2, 32, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(dw_active_ctxs_per_group(c.mode, c.planes, c.pools), c.want)
            << c.mode << " " << c.planes << " " << c.pools;
}

TEST_F(bd_dw_card, one_block_write_is_acknowledged_before_its_context_commits)
{
    const auto rest = rest_collapse();
    round_trip(0, spb_, 1);
    EXPECT_EQ(count_state(DW_ACTIVE), 1u);
    EXPECT_EQ(issued_(), 0u);
    EXPECT_EQ(dw_aggr_force_commit(bd_, 0, 1, 1, 1), 0);
    EXPECT_EQ(count_state(DW_ACTIVE), 0u);
    page_buf r = page_aligned(spb_ * 512, 0xEE), w = page_aligned(spb_ * 512, 0);
    pattern(w.get(), 0, spb_, 1);
    ASSERT_EQ(io(0, spb_, r.get(), false), 0);
    EXPECT_EQ(memcmp(w.get(), r.get(), spb_ * 512), 0);
}

// A write refused its rate credit gives back its context, its bad-block
// credit and whatever else it took, and ends with the refusal.
TEST_F(bd_dw_card, refused_rate_credit_gives_everything_back)
{
    const int id = init_rate_limit(0);
    ASSERT_GT(id, 0);
    turn_on_rate_limit(id);
    bd_->dw->rl_id = id;
    const int bb = bbh_of(bd_->fi)->rl_id;
    const s64 bb_credits = rate_limit_stats(bb, 6);
    const s64 failed = atomic64_read(&bd_->stats->writes_failed);
    page_buf w = page_aligned(spb_ * 512, 1);
    EXPECT_EQ(io(0, spb_, w.get(), true), -EAGAIN);
    bd_->dw->rl_id = 0;
    EXPECT_EQ(rate_limit_stats(bb, 6), bb_credits);
    EXPECT_EQ(atomic64_read(&bd_->stats->writes_failed) - failed, 1);
    EXPECT_EQ(atomic64_read(&bd_->stats->nio_alloc), bd_->cc.nio_freed);
    EXPECT_EQ(count_state(DW_ACTIVE), 0u);
    turn_off_rate_limit(id);
    deinit_rate_limit(id);
}

// The write geometry counts the ECC in read blocks (page stripes) and
// agrees with the FTL's own data blocks of a write block.
TEST_F(bd_dw_card, write_geometry_counts_ecc_in_read_blocks)
{
    const u64 b = bd_->block_size, r = bd_->zp.ps_size, w = bd_->zp.wb_size;
    ASSERT_EQ(w, 65536u);
    ASSERT_EQ(r, 4096u);
    EXPECT_EQ(bd_->dw_unit, 65536u);
    EXPECT_EQ(bd_->ecc_blks, (bd_->ecc_rbs * r + b - 1) / b);
    EXPECT_EQ(bd_->ecc_blks, bd_->fi->blks_per_wb - bd_->fi->data_blks_per_wb);
    EXPECT_EQ(bd_->dw_data_blks, bd_->fi->data_blks_per_wb);
    EXPECT_EQ(bd_->dw_usable, w - bd_->ecc_rbs * r);
    EXPECT_EQ(bd_->rb_per_blk, b / r);
}

// A forced commit of a context no write touched gives all its blocks back
// as padding; while it was active the dump check refused, and left every
// group lock free. A run whose context the FTL committed on its own (its
// metadata writes may need a pool at any time) before the check is run
// again; after the check, whoever commits it pads it alike.
TEST_F(bd_dw_card, forced_commit_of_an_untouched_context_pads_it)
{
    dw_ctx_grp *g = grp(0);
    for (int run = 0; run < 5; run++) {
        int fu = 0, de = 0, gm = 0;
        const u64 padded = __atomic_load_n(&bd_->dw->bytes_padded, __ATOMIC_ACQUIRE);
        ::down(&g->lock);
        ASSERT_EQ(replace_active_ctx(bd_, g, 0, &fu, &de, &gm), 0);
        ::up(&g->lock);
        dw_ctx *c = g->active[0];
        ASSERT_GT(c->total, 0u);
        const int valid = validate_dw_state_for_dump(bd_);
        if (__atomic_load_n(&c->state, __ATOMIC_ACQUIRE) != DW_ACTIVE) {
            EXPECT_TRUE(
                eventually([&] { return count_state(DW_FREE) == DW_CTXS * bd_->dw->ngroups; }));
            continue;
        }
        EXPECT_EQ(valid, -EINVAL);
        // Free, or held a while by a forced commit of the FTL's.
        for (u32 i = 0; i < bd_->dw->ngroups; i++) {
            const bool got = eventually([&] { return down_trylock(&grp(i)->lock) == 0; });
            EXPECT_TRUE(got) << i;
            if (got) ::up(&grp(i)->lock);
        }
        EXPECT_EQ(dw_aggr_force_commit(bd_, 0, 1, 1, 1), 0);
        EXPECT_EQ(__atomic_load_n(&bd_->dw->bytes_padded, __ATOMIC_ACQUIRE) - padded,
                  (u64)c->total * bd_->block_size);
        EXPECT_TRUE(
            eventually([&] { return count_state(DW_FREE) == DW_CTXS * bd_->dw->ngroups; }));
        EXPECT_EQ(validate_dw_state_for_dump(bd_), 0);
        return;
    }
    FAIL() << "every run saw a forced commit it did not ask for";
}

// A forced commit that finds a context a writer has just completed waits
// for that writer's commit, and commits it no second time.
TEST_F(bd_dw_card, forced_commit_waits_for_a_writers_commit)
{
    const auto rest = rest_collapse();
    dw_ctx_grp *g = grp(0);
    int fu = 0, de = 0, gm = 0;
    ::down(&g->lock);
    ASSERT_EQ(replace_active_ctx(bd_, g, 0, &fu, &de, &gm), 0);
    ::up(&g->lock);
    dw_ctx *c = g->active[0];
    ASSERT_EQ(__atomic_exchange_n(&c->state, DW_NEEDS_COMMIT, __ATOMIC_ACQ_REL), DW_ACTIVE);
    const u64 issued = issued_();
    const u64 waits = __atomic_load_n(&g->commit_submit, __ATOMIC_RELAXED);
    std::atomic<int> rc{1};
    std::thread t([&] { rc = dw_aggr_force_commit(bd_, 0, 1, 1, 0); });
    EXPECT_TRUE(
        eventually([&] { return __atomic_load_n(&g->commit_submit, __ATOMIC_RELAXED) > waits; }));
    EXPECT_EQ(rc.load(), 1);
    ctx_submit_commit_common(bd_, c, g); // the writer whose block completed it
    join_idle(t);
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(issued_() - issued, 1u);
    // The untouched blocks are the writer's to give back.
    qftl_btu_put_blocks(bd_->fi, (int)c->total, c->run[0].first_pbn);
    EXPECT_TRUE(eventually([&] { return count_state(DW_FREE) == DW_CTXS * bd_->dw->ngroups; }));
}

// A forced commit waiting for a writer's taken blocks lets go of the group
// lock meanwhile: the writer may need that lock for the rest of its
// request before it submits what it took (a write larger than what the
// active context had left). Held, neither could go on.
TEST_F(bd_dw_card, forced_commit_waiting_for_taken_blocks_lets_the_group_lock_go)
{
    dw_ctx_grp *g = grp(0);
    int fu = 0, de = 0, gm = 0;
    // A writer's take of the first block of a fresh context, not yet
    // submitted (the slow allocator's hand-out after a replacement).
    ::down(&g->lock);
    ASSERT_EQ(replace_active_ctx(bd_, g, 0, &fu, &de, &gm), 0);
    dw_ctx *c = g->active[0];
    ASSERT_GT(c->remaining, 1u);
    const u32 pbn = c->run[0].first_pbn;
    __atomic_add_fetch(&c->inflight, 1, __ATOMIC_ACQ_REL);
    __atomic_store_n(&c->avail, (s32)(c->remaining - 1), __ATOMIC_RELEASE);
    c->remaining = 0;
    ::up(&g->lock);
    const u64 waits = __atomic_load_n(&g->pbn_submit, __ATOMIC_RELAXED);
    std::atomic<int> rc{1};
    std::thread t([&] { rc = dw_aggr_force_commit(bd_, 0, 1, 1, 0); });
    EXPECT_TRUE(
        eventually([&] { return __atomic_load_n(&g->pbn_submit, __ATOMIC_RELAXED) > waits; }));
    EXPECT_TRUE(eventually([&] { return down_trylock(&g->lock) == 0; }));
    ::up(&g->lock);
    EXPECT_EQ(rc.load(), 1);
    // The writer gives its block up: counted as submitted, handed back.
    __atomic_add_fetch(&c->submitted, 1u, __ATOMIC_ACQ_REL);
    __atomic_sub_fetch(&c->inflight, 1, __ATOMIC_ACQ_REL);
    join_idle(t);
    EXPECT_EQ(rc.load(), 0);
    qftl_btu_put_blocks(bd_->fi, 1, pbn);
    EXPECT_TRUE(eventually([&] { return count_state(DW_FREE) == DW_CTXS * bd_->dw->ngroups; }));
}

// A write ending at a context's last block commits that context once and
// leaves the next write a fresh one; a write taking the last block of one
// context and the first of the next commits only the first. Every block
// reads back.
TEST_F(bd_dw_card, context_boundaries_commit_once)
{
    const auto rest = rest_collapse();
    struct {
        const char *name;
        u32 before_end; // blocks left in the context before the last write
        u32 last;       // blocks of the last write
    } cases[] = {{"ends at the last block", 3, 3}, {"spans two contexts", 1, 2}};
    u64 lba = 0;
    std::vector<u32> seed; // per block written
    auto put = [&](u32 n, u32 sd) {
        __atomic_store_n(&bd_->dw->rr, 0u, __ATOMIC_RELAXED);
        round_trip(lba * spb_, n * spb_, sd);
        lba += n;
        seed.insert(seed.end(), n, sd);
    };
    const auto forced = [&] { return __atomic_load_n(&bd_->dw->forced_commits, __ATOMIC_ACQUIRE); };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // A forced commit of the FTL's own (its metadata writes may need a
        // pool at any time) in the middle of a run spoils its counts: the
        // run goes again.
        int run = 0;
        for (; run < 5; run++) {
            const u64 f0 = forced();
            // Every write goes to group 0.
            put(1, 3);
            dw_ctx *c = grp(0)->active[0];
            if (!c || __atomic_load_n(&c->state, __ATOMIC_ACQUIRE) != DW_ACTIVE) {
                ASSERT_NE(forced(), f0) << "a one-block write left no context open";
                EXPECT_EQ(dw_aggr_force_commit(bd_, 0, 1, 1, 1), 0);
                continue;
            }
            const u64 issued = issued_();
            u32 left = c->total - 1 - k.before_end;
            while (left) {
                const u32 n = left < DW_CHUNK ? left : DW_CHUNK;
                put(n, 4);
                left -= n;
            }
            const u64 filled = issued_();
            put(k.last, 5);
            const u64 after = issued_();
            const bool freed =
                eventually([&] { return __atomic_load_n(&c->state, __ATOMIC_ACQUIRE) == DW_FREE; });
            const u32 active = count_state(DW_ACTIVE);
            if (forced() != f0) {
                EXPECT_EQ(dw_aggr_force_commit(bd_, 0, 1, 1, 1), 0);
                continue;
            }
            EXPECT_EQ(filled, issued);
            EXPECT_EQ(after - issued, 1u);
            EXPECT_TRUE(freed);
            EXPECT_EQ(active, k.last > k.before_end ? 1u : 0u);
            EXPECT_EQ(dw_aggr_force_commit(bd_, 0, 1, 1, 1), 0);
            break;
        }
        EXPECT_LT(run, 5) << "every run saw a forced commit it did not ask for";
    }
    // Everything written reads back from the flash.
    page_buf r = page_aligned(spb_ * 512, 0xEE), w = page_aligned(spb_ * 512, 0);
    for (u64 b = 0; b < lba; b++) {
        ASSERT_EQ(io(b * spb_, spb_, r.get(), false), 0);
        pattern(w.get(), b * spb_, spb_, seed[b]);
        ASSERT_EQ(memcmp(w.get(), r.get(), spb_ * 512), 0) << b;
    }
}

// Eight writers at once, each its own range, writes of 1 to 13 blocks;
// then every range reads back. The slow allocator admits four writers a
// group at a time, and its admission is whole again at the end.
TEST_F(bd_dw_card, eight_concurrent_writers_read_back)
{
    eight_concurrent_writers_read_back();
}

// A request whose end holds its completion right after the wake-up, until
// the one it woke has looked for pending I/O (or has been seen waiting).
struct held_end {
    bio b{};
    bio_vec v{};
    std::atomic<int> done{0};
    int error = 1;
    std::atomic<bool> looked{false}, let_go{false};
    const plat::log_capture *log = nullptr;
    static int ended(bio *b, u32, int error)
    {
        auto *self = static_cast<held_end *>(b->bi_private);
        self->error = error;
        self->done.store(1);
        (void)eventually([self] {
            return self->looked.load() || self->log->contains("Waiting for Pending IO");
        }, request_bound_ms);
        self->let_go.store(true);
        return 0;
    }
};

// A caller that saw its request end finds its command context back, so the
// drain that follows (the unload's after the map dump, the dump's own) has
// nothing to wait for and says nothing.
TEST_F(bd_dw_card, ended_request_has_its_context_back)
{
    const struct {
        const char *what;
        u64 s;
        u32 n; // in blocks, or 0: one sector (the sector-granular path)
        bool write;
    } cases[] = {
        {"block write", 0, 1, true},
        {"sector write", 9, 0, true},
        {"read", 0, 1, false},
    };
    for (const auto &c : cases) {
        const u32 n = c.n ? c.n * spb_ : 1;
        page_buf buf = page_aligned(n * 512, 0x5A);
        plat::log_capture log;
        held_end h;
        h.log = &log;
        bio_for(h.b, h.v, c.s, n, buf.get(), c.write, held_end::ended, &h);
        const u64 sect = __atomic_load_n(&bd_->usb->usb_sect_alloc, __ATOMIC_RELAXED);
        std::thread t([&] {
            plat::module_scope s(mod_);
            fmm_bdev_make_request(bd_->queue, &h.b);
        });
        const bool ended = eventually([&] { return h.done.load() == 1; }, request_bound_ms);
        if (ended) wait_for_pending(bd_);
        h.looked = true;
        join_idle(t);
        ASSERT_TRUE(ended) << c.what;
        // Its completion lets go of `h` before the next case makes one.
        ASSERT_TRUE(eventually([&] { return h.let_go.load(); })) << c.what;
        EXPECT_EQ(h.error, 0) << c.what;
        EXPECT_FALSE(log.contains("Waiting for Pending IO")) << c.what;
        EXPECT_EQ(__atomic_load_n(&bd_->usb->usb_sect_alloc, __ATOMIC_RELAXED) > sect, !c.n)
            << c.what;
    }
}

// With every admission of a group taken, a write is queued and the DW
// thread finishes it; it reads back.
struct slowq_watch {
    static inline void (*orig)(dw_ctx_grp *) = nullptr;
    static inline std::atomic<int> queued{0};
    static void note(dw_ctx_grp *g)
    {
        queued.fetch_add(1);
        if (orig) orig(g);
    }
};

TEST_F(bd_dw_card, fifth_writer_is_queued_and_finished_by_the_dw_thread)
{
    // The queue's hook for its first write: seen here on the write's way.
    slowq_watch::queued = 0;
    slowq_watch::orig = grp(0)->q_nonempty;
    for (u32 g = 0; g < bd_->dw->ngroups; g++) {
        ASSERT_EQ(grp(g)->q_nonempty, slowq_watch::orig);
        grp(g)->q_nonempty = slowq_watch::note;
        __atomic_store_n(&grp(g)->admit, 0, __ATOMIC_RELEASE);
    }
    const u32 n = 3;
    page_buf w = page_aligned(n * spb_ * 512, 0);
    pattern(w.get(), 0, n * spb_, 9);
    req q;
    q.start(bd_, 0, n * spb_, w.get(), true);
    EXPECT_TRUE(eventually([&] { return q.done.load() == 1; }));
    EXPECT_EQ(q.error, 0);
    EXPECT_EQ(slowq_watch::queued.load(), 1) << "the write went through the queue";
    for (u32 g = 0; g < bd_->dw->ngroups; g++) {
        grp(g)->q_nonempty = slowq_watch::orig;
        __atomic_store_n(&grp(g)->admit, DW_ADMIT, __ATOMIC_RELEASE);
    }
    page_buf r = page_aligned(n * spb_ * 512, 0xEE);
    ASSERT_EQ(io(0, n * spb_, r.get(), false), 0);
    EXPECT_EQ(memcmp(w.get(), r.get(), n * spb_ * 512), 0);
}

// A program that fails at the commit: the writes were acknowledged when the
// card held their data; the failure goes to the bad-block handler, the
// host goes on, and the contexts are free again.
std::atomic<u64> realign_ctx{0};
int note_realign(u64 ctx, u32, u32, u16 *)
{
    realign_ctx.store(ctx);
    return 0;
}

TEST_F(bd_dw_card, failed_program_at_commit_goes_to_the_bad_block_handler)
{
    // The handler's item outlives the commit's command: it must carry the
    // device, not the command given back at the completion.
    realign_ctx = 0;
    qftl_register_realign_callback(bd_->fi, note_realign);
    plat::log_capture cap;
    std::vector<int> ids;
    // Written again when the FTL's own forced commits left no context open.
    for (int run = 0; run < 5 && ids.empty(); run++) {
        round_trip(0, 4 * spb_, 6);
        ids = fail_active_contexts(ncxcard::nand_fault::when::once);
    }
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(dw_aggr_force_commit(bd_, 0, 1, 1, 1), 0);
    for (int id : ids)
        card_->nand()->clear_fault(id);
    EXPECT_TRUE(cap.contains("DW commit err"));
    EXPECT_TRUE(eventually([&] { return count_state(DW_FREE) == DW_CTXS * bd_->dw->ngroups; }));
    EXPECT_TRUE(eventually([&] { return realign_ctx.load() != 0; }));
    EXPECT_EQ(realign_ctx.load(), (u64)(uintptr_t)&bd_->cc);
    page_buf r = page_aligned(4 * spb_ * 512, 0xEE), w = page_aligned(4 * spb_ * 512, 0);
    pattern(w.get(), 0, 4 * spb_, 6);
    ASSERT_EQ(io(0, 4 * spb_, r.get(), false), 0);
    EXPECT_EQ(memcmp(w.get(), r.get(), 4 * spb_ * 512), 0);
}

// Column 0 of every open context's erase block fails its programs: each
// acknowledged block is written again from the copy kept of its failed
// write buffer and reads back exact, and no copy is left unwritten. The
// log's own erase blocks are left alone.
TEST_F(bd_dw_card, failed_programs_at_commit_are_written_again)
{
    failed_programs_at_commit_are_written_again();
}

// Eight writers, 32 writes in flight each, while every 50th program fails
// (data, log and headers alike): every acknowledged block reads back what
// was last written to it. A commit can fail before a write into its
// context is mapped; its blocks are moved only once they are.
//
// Under one failed program in 50 the map segments go too: a failed map
// write leaves its segment for the next, and the small zone's map keeps 6
// (its reserve follows the zone's size), which a burst used up before a
// collapse pass came to collect them (the zone then turns read-only, 1 to
// 3 runs in 100). The default zone's reserve holds it.
class bd_dw_faults : public bd_dw_card
{
  protected:
    static void SetUpTestSuite() { bd_card::SetUpTestSuite(); }
};
TEST_F(bd_dw_faults, failed_programs_under_eight_writers_read_back)
{
    failed_programs_under_eight_writers_read_back();
}

// ---- a raided zone: the write state made at the attach, released at the detach

class bd_raid_card : public bd_dw_card
{
  protected:
    void SetUp() override
    {
        raid_ = 1;
        cache_was_ = eu_cache;
        bd_dw_card::SetUp();
    }
    void TearDown() override
    {
        bd_dw_card::TearDown();
        WRITE_ONCE(eu_cache, cache_was_);
        // Every row the card programmed holds the XOR of its data.
        if (card_) {
            EXPECT_EQ(ncxcard::gen3_engine_of(*card_)->counters().parity_bad, 0u);
        }
    }
    // Reads go to the flash, not to the write-back cache.
    void no_cache() { WRITE_ONCE(eu_cache, 0); }
    // Every read of column `col`, in every DU and on every die of it,
    // ends with `r`; the fault ids.
    std::vector<int> fail_column(u32 col, ncxcard::nand_result r)
    {
        std::vector<int> ids;
        const ncxcard::gen3_engine_layout l = ncxcard::gen3_engine_layout_for(
            card_->layout(), card_->nand()->geometry(), card_->ports());
        for (u32 du = 0; du < zone_->num_dus; du++) {
            const col_desc &cd = zone_->scbs[du].cols[col];
            if (cd.slice >= l.slices.size()) continue;
            for (u32 d = 0; d < l.dies; d++) {
                ncxcard::nand_fault nf;
                nf.op = ncxcard::nand_op::read;
                nf.result = r;
                nf.die = (int)l.die_index(l.slices[cd.slice].card_slice, cd.channel,
                                          cd.subchannel, d);
                ids.push_back(card_->nand()->add_fault(nf));
            }
        }
        return ids;
    }
    void clear(const std::vector<int> &ids)
    {
        for (int id : ids)
            card_->nand()->clear_fault(id);
    }
    // Blocks [0, n) written with `seed` in writes of 1 to 13 blocks, then
    // committed to the flash.
    void fill(u32 n, u32 seed)
    {
        for (u32 b = 0, m = 1; b < n; b += m, m = m % DW_CHUNK + 1) {
            m = n - b < m ? n - b : m;
            page_buf w = page_aligned(m * spb_ * 512, 0);
            pattern(w.get(), (u64)b * spb_, m * spb_, seed);
            ASSERT_EQ(io((u64)b * spb_, m * spb_, w.get(), true), 0) << b;
        }
        ASSERT_EQ(dw_aggr_force_commit(bd_, 0, 1, 1, 1), 0);
    }
    // Reads every block of [0, n) one at a time; the ones that read back
    // wrong, and the errors.
    void check(u32 n, u32 seed, u32 *wrong, u32 *errors)
    {
        *wrong = *errors = 0;
        page_buf w = page_aligned(spb_ * 512, 0), r = page_aligned(spb_ * 512, 0xEE);
        for (u32 b = 0; b < n; b++) {
            pattern(w.get(), (u64)b * spb_, spb_, seed);
            memset(r.get(), 0xEE, spb_ * 512);
            const int rc = io((u64)b * spb_, spb_, r.get(), false);
            if (rc == -EIO)
                ++*errors;
            else if (rc || memcmp(w.get(), r.get(), spb_ * 512))
                ++*wrong;
        }
    }
    int cache_was_ = 1;
};

// A raided unit gives one more FTL block to parity, as the FTL reserves it.
TEST_F(bd_raid_card, write_geometry_gives_a_block_to_parity)
{
    ASSERT_TRUE(bd_->raided);
    const u64 b = bd_->block_size, r = bd_->zp.ps_size, w = bd_->zp.wb_size;
    EXPECT_EQ(bd_->ecc_blks, (bd_->ecc_rbs * r + b - 1) / b);
    EXPECT_EQ(bd_->dw_usable, w - bd_->ecc_rbs * r - b);
    EXPECT_EQ(bd_->dw_data_blks, w / b - bd_->ecc_blks - 1);
    EXPECT_EQ(bd_->dw_data_blks, bd_->fi->data_blks_per_wb);
}

// At the least spare the format takes on this zone, the blocks the disk
// states fit the data segments at what the layout places a write block
// (12 of 16 here, parity taking two read blocks). About one block a write
// block more, as one read block of parity gave, needed some 300 segments
// more than the collector may fill.
class bd_raid_least_spare : public bd_raid_card
{
  protected:
    // The least spare is the default zone's.
    static void SetUpTestSuite() { bd_card::SetUpTestSuite(); }
    void SetUp() override
    {
        spare_ = 21;
        bd_raid_card::SetUp();
    }
};

TEST_F(bd_raid_least_spare, stated_blocks_fit_the_data_segments)
{
    ftl_instance *fi = bd_->fi;
    ASSERT_NE(fi->wbl_default, nullptr);
    const u64 blocks = fmm_bdev_capacity(bd_) * 512 / bd_->block_size;
    const u64 per_seg = (u64)fi->wbs_per_seg * fi->wbl_default->data_blks_per_wb;
    EXPECT_LE(blocks, (u64)fi->data_segs * per_seg);
    EXPECT_EQ(fi->lsize % fi->blk_size, 0u);
}

// A raided zone on the card's test geometry (4 MB segments, 70 % spare):
// its 590 MB disk is written whole in some 20 s.
class bd_raid_small : public bd_raid_card
{
  protected:
    static void SetUpTestSuite() { SetUpSmallGeometrySuite(); }
    void SetUp() override
    {
        spare_ = 70;
        bd_raid_card::SetUp();
    }
};

// Every block the disk states written, then all of it written over twice
// while the collector reclaims, and read back. A collector write whose pool
// went back to the allocator before the write was queued let a writer's
// delayed-write start on that DU go first: the collector's write then
// waited at the head of the DU's queue for the write-SRAM blocks the open
// start held, and the writes that would have filled and committed that
// start waited behind it. About one run in six stalled that way.
TEST_F(bd_raid_small, whole_disk_overwritten_twice_reads_back)
{
    NCX_SOAK_NOT_UNDER_TSAN();
    const u32 n = (u32)(fmm_bdev_capacity(bd_) * 512 / bd_->block_size);
    ASSERT_GT(n, 0u);
    for (u32 seed = 1; seed <= 3; seed++)
        ASSERT_NO_FATAL_FAILURE(fill(n, seed)) << seed;
    no_cache();
    page_buf w = page_aligned(DW_CHUNK * spb_ * 512, 0), r = page_aligned(DW_CHUNK * spb_ * 512, 0);
    for (u32 b = 0; b < n; b += DW_CHUNK) {
        const u32 m = n - b < DW_CHUNK ? n - b : DW_CHUNK;
        pattern(w.get(), (u64)b * spb_, m * spb_, 3);
        memset(r.get(), 0xEE, m * spb_ * 512);
        ASSERT_EQ(io((u64)b * spb_, m * spb_, r.get(), false), 0) << b;
        ASSERT_EQ(memcmp(w.get(), r.get(), m * spb_ * 512), 0) << b;
    }
}

// Its two command contexts stay taken while the device is up and go back
// with the rest of the state on the way down; a second way up makes it
// again, and takes no more than the first.
TEST_F(bd_raid_card, write_state_lives_from_attach_to_detach)
{
    ASSERT_TRUE(bd_->raided);
    const s32 up = contexts_out();
    for (int round = 0; round < 2; round++) {
        raid_state *st = bd_->raid;
        ASSERT_NE(st, nullptr) << round;
        for (u32 i = 0; i < 2; i++) {
            EXPECT_NE(st->cc[i], nullptr);
            EXPECT_NE(st->buf[i], nullptr);
        }
        EXPECT_GE(st->buf_bytes[0], (size_t)bd_->max_io_size);
        EXPECT_EQ(st->buf_bytes[1], (size_t)bd_->dw_unit);
        EXPECT_EQ(st->stack.nent, bd_->max_io_size / bd_->block_size + 1);
        EXPECT_EQ(contexts_out(), up) << round;
        ASSERT_EQ(mgmt(FTL_MGMT_OP_DOWN), 0);
        EXPECT_EQ(bd_->raid, nullptr);
        EXPECT_EQ(contexts_out(), 0) << round;
        ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
        qftl_btu_mtlog_barrier(bd_->fi);
    }
}

// Aligned writes of one block to a whole request read back exact, from
// the open contexts and again after a restart.
TEST_F(bd_raid_card, aligned_writes_read_back)
{
    ASSERT_TRUE(bd_->raided);
    u64 s = 0;
    for (u32 n : {1u, 13u, 13u, 13u, 1u, 7u, 13u, 13u, 2u}) {
        round_trip(s, n * spb_, n);
        s += n * spb_;
    }
    ASSERT_EQ(mgmt(FTL_MGMT_OP_DOWN), 0);
    ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
    ASSERT_EQ(bd_->state, (u32)FMM_BDEV_READY);
    s = 0;
    for (u32 n : {1u, 13u, 13u, 13u, 1u, 7u, 13u, 13u, 2u}) {
        page_buf w = page_aligned(n * spb_ * 512, 0), r = page_aligned(n * spb_ * 512, 0xEE);
        pattern(w.get(), s, n * spb_, n);
        ASSERT_EQ(io(s, n * spb_, r.get(), false), 0) << s;
        ASSERT_EQ(memcmp(w.get(), r.get(), n * spb_ * 512), 0) << s;
        s += n * spb_;
    }
}

// One slice failing all its reads: every block is rebuilt from its row's
// parity, whichever column fails, and reads back exact.
TEST_F(bd_raid_card, one_failed_slice_reads_back_through_the_parity)
{
    const u32 n = 200;
    no_cache();
    fill(n, 3);
    for (u32 col : {0u, 3u, 7u}) {
        SCOPED_TRACE(col);
        const std::vector<int> ids = fail_column(col, ncxcard::nand_result::uncorrectable);
        u32 wrong = 0, errors = 0;
        check(n, 3, &wrong, &errors);
        clear(ids);
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(errors, 0u);
    }
}

// Two slices failing: what cannot be rebuilt ends with -5, nothing reads
// back wrong.
TEST_F(bd_raid_card, two_failed_slices_are_errors_never_wrong_data)
{
    const u32 n = 60;
    no_cache();
    fill(n, 4);
    std::vector<int> ids = fail_column(1, ncxcard::nand_result::uncorrectable);
    const std::vector<int> more = fail_column(5, ncxcard::nand_result::uncorrectable);
    ids.insert(ids.end(), more.begin(), more.end());
    u32 wrong = 0, errors = 0;
    check(n, 4, &wrong, &errors);
    clear(ids);
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(errors, 0u);
}

// The delayed-write cases of a plain zone, on a raided one.
TEST_F(bd_raid_card, eight_concurrent_writers_read_back)
{
    eight_concurrent_writers_read_back();
}
TEST_F(bd_raid_card, failed_programs_at_commit_are_written_again)
{
    failed_programs_at_commit_are_written_again();
}
// On the default zone, as the plain zone's case (bd_dw_faults).
class bd_raid_faults : public bd_raid_card
{
  protected:
    static void SetUpTestSuite() { bd_card::SetUpTestSuite(); }
};
TEST_F(bd_raid_faults, failed_programs_under_eight_writers_read_back)
{
    failed_programs_under_eight_writers_read_back();
}

// Sector-granular writes on a raided zone keep a mirror of every sector:
// blocks [0, 40) written whole, then three sectors inside every third.
class bd_raid_sectors : public bd_raid_card
{
  protected:
    static constexpr u32 n = 40;
    void write_all()
    {
        no_cache();
        fill(n, 5);
        page_buf w = page_aligned(3 * 512, 0);
        for (u32 b = 0; b < n; b += 3) {
            pattern(w.get(), (u64)b * spb_ + 2, 3, 6);
            ASSERT_EQ(io((u64)b * spb_ + 2, 3, w.get(), true), 0) << b;
        }
        ASSERT_EQ(usb_force_commit(bd_, 0, 1, 0), 0);
        usb_wait_service_idle(bd_);
    }
    void read_all()
    {
        page_buf e = page_aligned(spb_ * 512, 0), r = page_aligned(spb_ * 512, 0xEE);
        for (u32 b = 0; b < n; b++) {
            pattern(e.get(), (u64)b * spb_, spb_, 5);
            if (b % 3 == 0) pattern(e.get() + 2 * 512, (u64)b * spb_ + 2, 3, 6);
            memset(r.get(), 0xEE, spb_ * 512);
            EXPECT_EQ(io((u64)b * spb_, spb_, r.get(), false), 0) << b;
            EXPECT_EQ(memcmp(e.get(), r.get(), spb_ * 512), 0) << b;
        }
    }
};

TEST_F(bd_raid_sectors, read_back)
{
    write_all();
    read_all();
}

// With slice 2 failing every read: each block is rebuilt, some of them
// from the parity of a relocation write that moved them, and reads back
// exact. (That parity used to start from what an earlier write without
// parity left in the card's SRAM block: one run in sixty read wrong.)
TEST_F(bd_raid_sectors, read_back_with_a_failed_slice)
{
    write_all();
    const std::vector<int> ids = fail_column(2, ncxcard::nand_result::uncorrectable);
    read_all();
    clear(ids);
}

// The erase block holding sector-granular sectors of blocks [0, 40), moved
// with slice 2 failing: each record is taken from a copy that reads, so
// every sector leaves the erase block and reads back right once the slice
// reads again.
TEST_F(bd_raid_sectors, relocation_with_a_failed_slice_moves_every_sector)
{
    write_all();
    ftl_instance *fi = bd_->fi;
    const u32 spb = fi->blk_size / fi->sec_size;
    auto sector_eb = [&](u64 lbn, u32 j, u32 *eb) {
        u64 psn = 0;
        u32 present = 0;
        btu_trans_lock_lbn(fi, 0, lbn);
        (void)btu_trans_read_map_sector(fi, 0, lbn, j, &psn, nullptr, nullptr, &present);
        btu_trans_unlock_lbn(fi, 0, lbn);
        *eb = (u32)(psn * fi->sec_size / fi->eb_size);
        return present && psn;
    };
    // The erase block of block 0's first sector-granular sector, and every
    // sector there.
    u32 eb = 0;
    ASSERT_TRUE(sector_eb(0, 2, &eb));
    std::vector<std::pair<u64, u32>> there;
    for (u32 b = 0; b < n; b += 3)
        for (u32 j = 2; j < 5 && j < spb; j++) {
            u32 e = 0;
            if (sector_eb(b, j, &e) && e == eb) there.push_back({b, j});
        }
    ASSERT_FALSE(there.empty());
    const std::vector<int> ids = fail_column(2, ncxcard::nand_result::uncorrectable);
    {
        plat::module_scope s(mod_);
        ASSERT_EQ(qftl_add_badblock_work_relocate(fi, eb * fi->blks_per_eb, 0, BLK_STATUS_UE, 0),
                  0);
    }
    const sb_flash_ops *f = fi->flash;
    EXPECT_TRUE(eventually(
        [&] {
            u8 cols = 0;
            mutex_lock(&fi->mark_bad_lock);
            const int bad = f->is_bad(f->ctx, (u64)eb * fi->eb_size, &cols);
            mutex_unlock(&fi->mark_bad_lock);
            return bad == 1;
        },
        20000));
    clear(ids);
    for (const auto &[b, j] : there) {
        u32 e = 0;
        EXPECT_FALSE(sector_eb(b, j, &e) && e == eb) << b << " " << j;
    }
    read_all();
}

} // namespace
} // namespace ncx_test::dw
