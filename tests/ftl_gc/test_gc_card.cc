// Garbage collection on a zone of the model card brought to the full FTL:
// random overwrite through the block device's write path, with GC moving
// blocks under the writers, checked block by block against a reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "bd_card_fixture.h"
#include "bd_dw.h"
#include "btu_fseg.h"
#include "btu_gc.h"
#include "btu_mseg.h"
#include "btu_mtseg.h"
#include "btu_segh.h"
#include "btu_super.h"
#include "plat/clock.h"
#include "plat/fault.h"
#include "qftl_access.h"
#include "qftl_btu.h"
#include "rate_ctl.h"
#include "test_support.h"

namespace ncx_test::gc_card
{
namespace
{
using namespace ncxv3;

// Every 512-byte sector of a block carries its LBN and the version written.
void stamp(u8 *p, u32 spb, u64 lbn, u32 ver)
{
    for (u32 s = 0; s < spb; s++)
        for (u32 i = 0; i < 512; i += 16) {
            memcpy(p + s * 512 + i, &lbn, 8);
            memcpy(p + s * 512 + i + 8, &ver, 4);
            memcpy(p + s * 512 + i + 12, &s, 4);
        }
}

// A request in flight through the device's entry.
struct req {
    bio b{};
    bio_vec v{};
    std::atomic<int> *done = nullptr;
    int error = 0;
    u64 lbn = 0;
    u32 ver = 0;
    bool busy = false;
    static int ended(bio *b, u32, int error)
    {
        auto *self = static_cast<req *>(b->bi_private);
        std::atomic<int> *d = self->done;
        __atomic_store_n(&self->error, error, __ATOMIC_RELEASE);
        d->fetch_add(1);
        d->notify_all();
        return 0;
    }
    void start(fmm_bdev *d, u64 s, u32 n, u8 *buf, bool write)
    {
        bio_for(b, v, s, n, buf, write, ended, this);
        busy = true;
        fmm_bdev_make_request(d->queue, &b);
    }
};

class gc_card : public bd_card
{
  protected:
    // A zone of 64 erase blocks a subchannel (the spare it fits): GC's
    // threshold is set from what is used, and a bigger zone only makes
    // each case's format and bring-up dearer.
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    gc_card() { spare_ = 80; }
    void SetUp() override
    {
        bd_card::SetUp();
        if (HasFatalFailure()) return;
        fi_ = bd_->fi;
        spb_ = 1u << bd_->blk_shift;
    }

    // Keeps `depth` one-block requests in flight; `pick` gives each its LBN
    // (never one in flight). Returns the first error.
    template <class Pick> int run(u64 count, u32 depth, Pick pick, bool write)
    {
        std::vector<req> r(depth);
        std::vector<page_buf> buf;
        for (u32 i = 0; i < depth; i++) {
            buf.push_back(page_aligned(spb_ * 512, 0));
            r[i].done = &done_;
        }
        std::vector<u8> inflight(ref_.size(), 0);
        u64 issued = 0, ended = 0, ticks = 0;
        int first_error = 0;
        int seen = done_.load();
        auto reap = [&](req &q, u8 *p) {
            q.busy = false;
            ended++;
            inflight[q.lbn] = 0;
            if (q.error) {
                if (!first_error) first_error = q.error;
                return;
            }
            if (write) {
                ref_[q.lbn] = q.ver;
                return;
            }
            std::vector<u8> want(spb_ * 512);
            stamp(want.data(), spb_, q.lbn, ref_[q.lbn]);
            if (memcmp(want.data(), p, spb_ * 512) && !first_error) {
                ADD_FAILURE() << "block " << q.lbn << " reads back other data";
                first_error = -EIO;
            }
        };
        while (ended < count) {
            for (u32 i = 0; i < depth; i++) {
                req &q = r[i];
                if (q.busy && completed(q)) reap(q, buf[i].get());
                if (!q.busy && issued < count && !first_error) {
                    u64 l = pick(issued);
                    while (inflight[l])
                        l = (l + 1) % ref_.size();
                    inflight[l] = 1;
                    q.lbn = l;
                    q.ver = write ? ++ver_ : 0;
                    if (write) stamp(buf[i].get(), spb_, l, q.ver);
                    q.error = INT32_MIN;
                    issued++;
                    q.start(bd_, l * spb_, spb_, buf[i].get(), write);
                }
            }
            if ((first_error || ended == count) && ended == issued) break;
            if (every_ && ended / every_ != ticks) {
                ticks = ended / every_;
                tick_();
            }
            {
                // Asleep for virtual time: a thread of the stack may be in
                // a timed sleep that only a jump of the clock ends.
                plat::idle_scope idle;
                done_.wait(seen);
            }
            seen = done_.load();
        }
        return first_error;
    }
    static bool completed(const req &q)
    {
        return __atomic_load_n(&q.error, __ATOMIC_ACQUIRE) != INT32_MIN;
    }

    std::string gc_reg() { return show(&fi_->gc.reg_gc); }

    // Closes every active data segment, as a failed write does: the next
    // allocation of each pool opens a new one, so segments turn passive
    // after a few blocks rather than thousands.
    void close_data_segments()
    {
        for (u32 i = 0; i < fi_->total_segs; i++) {
            segment_descriptor *sd = &fi_->segs[i];
            spin_lock(&sd->lock);
            const bool data = (sd->hdr.type & SEG_TYPE_ACTIVE) && (sd->target_flags & SEG_TGT_DATA);
            spin_unlock(&sd->lock);
            if (data) seg_set_deactivated(fi_, sd);
        }
    }

    ftl_instance *fi_ = nullptr;
    u32 spb_ = 8;
    std::vector<u32> ref_; // version per LBN, 0 unwritten
    u32 ver_ = 0;
    std::atomic<int> done_{0};
    // The range written in order, overwritten at random four times over,
    // then read back against the reference; 32 writers throughout, `tick_`
    // called while writing only.
    void fill_overwrite_read(u64 lbns, u64 seed)
    {
        ASSERT_EQ(run(
                      lbns, 32, [](u64 i) { return i; }, true),
                  0);
        std::mt19937_64 rng(seed);
        std::uniform_int_distribution<u64> any(0, lbns - 1);
        ASSERT_EQ(run(
                      lbns * 4, 32, [&](u64) { return any(rng); }, true),
                  0);
        every_ = 0;
        ASSERT_EQ(run(
                      lbns, 32, [](u64 i) { return i; }, false),
                  0);
    }

    u64 every_ = 0;              // completions between calls of tick_
    std::function<void()> tick_; // called every `every_` completions
};

// A small range written once, then overwritten at random four times over
// by 32 writers at once, with segments closed every 2048 writes and the GC
// threshold a few segments above what the zone holds at the start: GC runs
// pass after pass under the writers. The used count stays near the zero
// share limit, every block reads back its last version, and the register
// shows what GC did.
TEST_F(gc_card, random_overwrite_keeps_free_segments_and_reads_back)
{
    const u64 lbns = 4096;
    const u32 P = fi_->pool_count;
    ref_.assign(lbns, 0);
    __atomic_store_n(&fi_->data_segs, effective_used(fi_) + 3 * P, __ATOMIC_RELAXED);
    const u32 T = gc_threshold(fi_);
    u32 most = 0;
    every_ = 2048;
    tick_ = [&] {
        close_data_segments();
        most = std::max(most, effective_used(fi_));
    };
    // Corrected reads here and there: GC's count as data reads.
    ncxcard::nand_fault nf;
    nf.result = ncxcard::nand_result::corrected;
    nf.mode = ncxcard::nand_fault::when::every_nth;
    nf.nth = 61;
    card_->nand()->add_fault(nf);
    ASSERT_NO_FATAL_FAILURE(fill_overwrite_read(lbns, 7));
    const gc_stats &st = fi_->gc.st;
    SCOPED_TRACE(gc_reg());
    // GC and the completion thread may still count: their counters are read
    // as the register reads them.
    auto at = [](const auto &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); };
    EXPECT_GT(at(fi_->err.data_rd.ce), 0u);
    EXPECT_EQ(at(fi_->err.segh_ce), 0u);
    EXPECT_FALSE(btu_is_readonly(fi_));
    EXPECT_GE(most, T);
    // Each closing adds P segments no writer paid credit for: the bound is
    // the zero-share limit plus two closings.
    EXPECT_LE(most, T + 7 * P);
    EXPECT_GT(at(st.success), 0u);
    EXPECT_EQ(at(st.failed), 0u);
    EXPECT_GT(at(st.blocks_moved), 0u);
    EXPECT_GT(at(st.collision), 0u);
    // The writers drew from the regular controller, which GC credited.
    EXPECT_GT(rate_limit_stats(fi_->gc.reg_rl, 0), 0);
    EXPECT_GT(rate_limit_stats(fi_->gc.reg_rl, 2), 0);
}

// The same zone on the card's test geometry (256 KB erase blocks, 4 MB
// segments, a 725 MB disk at 64 erase blocks a subchannel and 70 % spare):
// segments fill and turn passive under the writers by themselves.
class gc_small : public gc_card
{
  protected:
    static void SetUpTestSuite()
    {
        SetUpSmallGeometrySuite();
    }
    void SetUp() override
    {
        spare_ = 70;
        gc_card::SetUp();
    }
};

// The range written, then overwritten at random four times over by 32
// writers, the GC threshold one segment a pool above what the zone holds
// (the writes fill about two more): GC must reclaim pass after pass or the
// writers, at a zero share, stall. Free segments stay above the floor,
// every block reads back its last version, and the register shows what GC
// did and the share it changed.
TEST_F(gc_small, random_overwrite_keeps_free_segments_and_reads_back)
{
    ASSERT_LE(fi_->blks_per_seg * fi_->blk_size, 4u << 20);
    const u64 lbns = 8192; // 32 MB: the overwrites fill two segments a pool
    const u32 P = fi_->pool_count;
    ref_.assign(lbns, 0);
    __atomic_store_n(&fi_->data_segs, effective_used(fi_) + P, __ATOMIC_RELAXED);
    const u32 T = gc_threshold(fi_);
    u32 most = 0;
    every_ = 512;
    tick_ = [&] { most = std::max(most, effective_used(fi_)); };
    ASSERT_NO_FATAL_FAILURE(fill_overwrite_read(lbns, 11));
    // GC may still be in a pass: its counters are read as the register
    // reads them.
    const gc_stats &st = fi_->gc.st;
    auto at = [](const auto &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); };
    SCOPED_TRACE(gc_reg());
    EXPECT_FALSE(btu_is_readonly(fi_));
    EXPECT_GE(most, T);
    // Past T+5P no writer gets credit that GC did not earn.
    EXPECT_LE(most, T + 6 * P);
    EXPECT_GT(at(st.success), 0u);
    EXPECT_EQ(at(st.failed), 0u);
    EXPECT_GT(at(st.segs), P);
    EXPECT_GT(at(st.blocks_moved), 0u);
    EXPECT_GT(at(st.collision), 0u);
    EXPECT_GT(at(st.rate_inc) + at(st.rate_half) + at(st.rate_zero), 0u);
}

// The small zone with the metadata log's collapse thread running.
class gc_small_collapse : public gc_small
{
  protected:
    void SetUp() override
    {
        saved_collapse_ = mtlog_collapse_enable;
        mtlog_collapse_enable = 1;
        gc_small::SetUp();
    }
    void TearDown() override
    {
        gc_small::TearDown();
        mtlog_collapse_enable = saved_collapse_;
    }
    u32 saved_collapse_ = 0;
};

// Several rounds of random overwrite, each one range's worth, with the
// collapse thread on: the metadata log keeps within its segments and gives
// them back, and the reverse map's segments do not pile up (its GC rewrites
// the L1 log and moves live nodes out of L0 segments); every block reads
// back its last version. A node is an eighth of a map write unit here.
TEST_F(gc_small_collapse, overwrite_rounds_keep_log_and_map_segments_bounded)
{
    NCX_SOAK_NOT_UNDER_TSAN();
    const u64 lbns = 8192;
    const u32 P = fi_->pool_count;
    ref_.assign(lbns, 0);
    __atomic_store_n(&fi_->data_segs, effective_used(fi_) + P, __ATOMIC_RELAXED);
    mtlog_ctx *mc = mtlog_of(fi_);
    ASSERT_NE(mc, nullptr);
    const rmap_state *rm = rmap_of(fi_);
    ASSERT_NE(rm, nullptr);
    auto at = [](const auto &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); };
    auto map_segs = [&] {
        u32 n = 0;
        for (u32 i = 0; i < fi_->total_segs; i++) {
            segment_descriptor *sd = &fi_->segs[i];
            spin_lock(&sd->lock);
            const u32 t = sd->hdr.type;
            spin_unlock(&sd->lock);
            n += (t & (SEG_TYPE_RMAPL0_ACTIVE | SEG_TYPE_RMAPL1_ACTIVE)) && !(t & SEG_TYPE_DIRTY);
        }
        return n;
    };
    u32 most_passive = 0, most_maps = 0;
    // A log segment holds some 60,000 updates here: the writer is made to
    // move on every 256 writes, as a run thousands of times longer would.
    every_ = 256;
    tick_ = [&] {
        most_passive = std::max(most_passive, at(mc->passive_count));
        most_maps = std::max(most_maps, map_segs());
        plat::module_scope sc(mod_);
        btu_initiate_metalog_retention(fi_, 1, 0);
    };
    ASSERT_EQ(run(lbns, 32, [](u64 i) { return i; }, true), 0);
    std::mt19937_64 rng(13);
    std::uniform_int_distribution<u64> any(0, lbns - 1);
    const u64 released0 = at(mc->clps_released);
    for (int round = 0; round < 6; round++)
        ASSERT_EQ(run(lbns, 32, [&](u64) { return any(rng); }, true), 0) << round;
    every_ = 0;
    ASSERT_EQ(run(lbns, 32, [](u64 i) { return i; }, false), 0);
    SCOPED_TRACE(show(&mc->reg_meta_stats));
    EXPECT_FALSE(btu_is_readonly(fi_));
    EXPECT_GT(at(mc->clps_released), released0);
    EXPECT_LT(most_passive, 16u);
    // Each list is collected once past its threshold; until its segments
    // go, the collection has taken one more (the new L1 generation, or the
    // moved nodes' next L0 segment). Without the collection this run fills
    // dozens of each.
    EXPECT_LE(most_maps, rm->l0.gc_thr + rm->l1.gc_thr + 4);
}

// The writer closes its segment on a forced commit and finds no free log
// segment (none can be allocated), with 32 writers in flight that soon
// wait for its credits: the collapse thread's cycle still runs to its end
// (its map units and header records written while the writer waits), and
// once segments can be had again the writer takes one, the writes complete
// and every block reads back.
TEST_F(gc_small_collapse, a_writer_waiting_for_a_log_segment_leaves_the_collapse_free)
{
    NCX_SOAK_NOT_UNDER_TSAN();
    const u64 lbns = 4096;
    ref_.assign(lbns, 0);
    ASSERT_EQ(run(lbns, 32, [](u64 i) { return i; }, true), 0);
    mtlog_ctx *mc = mtlog_of(fi_);
    ASSERT_NE(mc, nullptr);
    auto at = [](const auto &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); };
    auto free_count = [&] {
        spin_lock(&mc->free_lock);
        const u32 n = mc->free_count;
        spin_unlock(&mc->free_lock);
        return n;
    };
    // Each forced commit moves the log on to a segment of the free list,
    // which nothing refills now. Not waited for: a switch the collapse asks
    // for meanwhile may take the last one first.
    const u32 waits = at(mc->mtw_free_waits);
    plat::fault_arm("ftl_mtlog_alloc", -1);
    {
        plat::module_scope sc(mod_);
        while (free_count() > 0) {
            const u64 served = at(mc->ret_served);
            btu_initiate_metalog_retention(fi_, 1, 0);
            ASSERT_TRUE(eventually(
                [&] { return at(mc->ret_served) > served || at(mc->mtw_free_waits) > waits; }));
        }
    }
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<u64> any(0, lbns - 1);
    int wrc = 1;
    std::thread writers([&] { wrc = run(lbns, 32, [&](u64) { return any(rng); }, true); });
    {
        plat::module_scope sc(mod_);
        btu_initiate_metalog_retention(fi_, 1, 0);
    }
    EXPECT_TRUE(eventually([&] { return at(mc->mtw_free_waits) > waits + 2; }))
        << "the writer never waited for a segment";
    const u64 passes = at(mc->clps_passes);
    {
        plat::module_scope sc(mod_);
        btu_meta_collapse(fi_);
    }
    EXPECT_TRUE(eventually(
        [&] { return at(mc->clps_passes) > passes && !READ_ONCE(mc->collapse_in_progress); },
        20000))
        << "the collapse cycle did not end while the writer waited";
    EXPECT_EQ(free_count(), 0u);
    EXPECT_FALSE(btu_is_readonly(fi_));
    plat::fault_clear("ftl_mtlog_alloc");
    join_idle(writers);
    EXPECT_EQ(wrc, 0);
    EXPECT_FALSE(btu_is_readonly(fi_));
    ASSERT_EQ(run(lbns, 32, [](u64 i) { return i; }, false), 0);
}

// The collector's forced commit meets a one-block writer that found its
// context empty and is giving the block back (the available count below
// zero for that moment): none of it counts as padding twice, and no block
// is left to take from the committed context.
TEST_F(gc_card, forced_commit_meets_a_writer_giving_its_block_back)
{
    qftl_btu_mtlog_barrier(fi_);
    dw_ctx_grp *g = &bd_->dw->grp[0];
    int fu = 0, de = 0, gm = 0;
    ::down(&g->lock);
    ASSERT_EQ(replace_active_ctx(bd_, g, 0, &fu, &de, &gm), 0);
    ::up(&g->lock);
    dw_ctx *c = g->active[0];
    ASSERT_EQ(__atomic_load_n(&c->state, __ATOMIC_ACQUIRE), DW_ACTIVE);
    const u64 padded = __atomic_load_n(&bd_->dw->bytes_padded, __ATOMIC_ACQUIRE);
    // The writer's half-done take: in flight, and one below what was there.
    __atomic_add_fetch(&c->inflight, 1, __ATOMIC_ACQ_REL);
    ASSERT_EQ(__atomic_fetch_sub(&c->avail, 1, __ATOMIC_ACQ_REL), 0);
    std::atomic<int> rc{1};
    std::thread t([&] { rc = dw_aggr_force_commit(bd_, 0, 1, 1, 1); });
    EXPECT_TRUE(
        eventually([&] { return __atomic_load_n(&c->state, __ATOMIC_ACQUIRE) != DW_ACTIVE; }));
    for (int i = 0; i < 2000; i++)
        std::this_thread::yield();
    // The writer gives its block back and leaves.
    __atomic_add_fetch(&c->avail, 1, __ATOMIC_ACQ_REL);
    __atomic_sub_fetch(&c->inflight, 1, __ATOMIC_ACQ_REL);
    join_idle(t);
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(__atomic_load_n(&c->avail, __ATOMIC_ACQUIRE), 0);
    EXPECT_EQ(__atomic_load_n(&bd_->dw->bytes_padded, __ATOMIC_ACQUIRE) - padded,
              (u64)c->total * bd_->block_size);
    EXPECT_TRUE(eventually([&] {
        for (u32 i = 0; i < DW_CTXS; i++)
            if (__atomic_load_n(&g->ctx[i].state, __ATOMIC_ACQUIRE) != DW_FREE) return false;
        return true;
    }));
}

// A map write claims its pools only once their open delayed writes are
// committed: a plain write issued while one is open waits at the head of
// its DU's queue for the write-SRAM block the open write holds, and the
// commit that would free it is queued behind (the collapse thread and the
// log's writer stopped so). With the DUs busy and a writer holding a
// context group's lock (replacing its active context), the commit waits
// for the lock; it used to give up after ten ticks and let the map write go.
TEST_F(gc_card, map_pools_commit_waits_for_a_busy_context_group)
{
    qftl_btu_mtlog_barrier(fi_);
    dw_ctx_grp *g = &bd_->dw->grp[0];
    int fu = 0, de = 0, gm = 0;
    ::down(&g->lock);
    ASSERT_EQ(replace_active_ctx(bd_, g, 0, &fu, &de, &gm), 0);
    dw_ctx *c = g->active[0];
    ASSERT_EQ(__atomic_load_n(&c->state, __ATOMIC_ACQUIRE), DW_ACTIVE);
    const u32 pool = qftl_btu_pbn_to_pool(fi_, c->run[0].first_pbn);
    // The map's L0 list in that pool, and enough other pools in use that
    // the DUs count as busy.
    const pool_bmap l0_was = fi_->bmap[PB_RMAPL0], inuse_was = fi_->bmap[PB_INUSE];
    auto set_bit = [&](u32 set, u32 p) {
        __atomic_or_fetch(&fi_->bmap[set].w[p / 64], 1ull << (p % 64), __ATOMIC_SEQ_CST);
    };
    set_bit(PB_RMAPL0, pool);
    for (u32 p = 0; p < fi_->pool_count && !qftl_btu_dus_busy(fi_); p++)
        set_bit(PB_INUSE, p);
    ASSERT_TRUE(qftl_btu_dus_busy(fi_));
    std::atomic<bool> done{false};
    std::atomic<task_struct *> task{nullptr};
    std::thread t([&] {
        plat::module_scope sc(mod_);
        task = current;
        mseg_reserve_l0(fi_);
        done = true;
    });
    // Well past the ten ticks a try-lock caller gives the lock, from its
    // first wait on.
    ASSERT_TRUE(comes_to_wait(task));
    const unsigned long t0 = jiffies;
    (void)eventually([&] { return done.load() || jiffies - t0 > 50; });
    EXPECT_FALSE(done.load()) << "the map pools were claimed with a delayed write open";
    ::up(&g->lock);
    join_idle(t);
    EXPECT_NE(__atomic_load_n(&c->state, __ATOMIC_ACQUIRE), DW_ACTIVE);
    {
        plat::module_scope sc(mod_);
        mseg_unreserve_l0(fi_);
    }
    for (u32 i = 0; i < 2; i++) {
        __atomic_store_n(&fi_->bmap[PB_RMAPL0].w[i], l0_was.w[i], __ATOMIC_SEQ_CST);
        // The commit gave the context's pool back meanwhile.
        __atomic_and_fetch(&fi_->bmap[PB_INUSE].w[i], inuse_was.w[i], __ATOMIC_SEQ_CST);
    }
    EXPECT_TRUE(eventually([&] {
        for (u32 i = 0; i < DW_CTXS; i++)
            if (__atomic_load_n(&g->ctx[i].state, __ATOMIC_ACQUIRE) != DW_FREE) return false;
        return true;
    }));
}

// The last writer of a delayed-write context marks its commit pending, then
// queues it. A forced commit between the two passed the context by (no
// longer ACTIVE or NEEDS COMMIT), and its caller's map write queued ahead of
// that commit, waiting at the head of the DU for the write-SRAM block the
// open write held: the collapse and the log's writer stopped there. The
// forced commit returns only once such a commit is queued.
TEST_F(gc_card, forced_commit_waits_for_a_commit_marked_pending)
{
    qftl_btu_mtlog_barrier(fi_);
    dw_aggr *a = bd_->dw;
    auto parked = [&]() -> dw_ctx * {
        for (u32 gi = 0; gi < a->ngroups; gi++) {
            dw_ctx_grp *g = &a->grp[gi];
            if (!__atomic_load_n(&g->submitting, __ATOMIC_SEQ_CST)) continue;
            for (u32 i = 0; i < DW_CTXS; i++)
                if (__atomic_load_n(&g->ctx[i].state, __ATOMIC_ACQUIRE) == DW_COMMIT_PENDING)
                    return &g->ctx[i];
        }
        return nullptr;
    };
    struct unpark {
        ~unpark() { plat::fault_clear("bd_dw_commit_late"); }
    } unpark_at_end;
    plat::fault_arm("bd_dw_commit_late", -1);
    // One-block writes, one at a time, until a context's last writer (the
    // submitting thread) holds its commit.
    const u32 n = 256;
    std::vector<req> r(n);
    std::vector<page_buf> buf;
    for (u32 i = 0; i < n; i++) {
        buf.push_back(page_aligned(spb_ * 512, 0));
        stamp(buf.back().get(), spb_, i, 1);
        r[i].done = &done_;
        r[i].error = INT32_MIN;
    }
    std::atomic<u32> issued{0};
    std::atomic<bool> stop{false};
    std::thread w([&] {
        for (u32 i = 0; i < n && !stop; i++) {
            issued = i + 1;
            r[i].start(bd_, (u64)i * spb_, spb_, buf[i].get(), true);
            while (!completed(r[i]) && !stop)
                std::this_thread::yield();
        }
    });
    struct join_w {
        std::thread &t;
        std::atomic<bool> &stop;
        ~join_w()
        {
            stop = true;
            plat::fault_clear("bd_dw_commit_late");
            if (t.joinable()) join_idle(t);
        }
    } join_at_end{w, stop};
    dw_ctx *c = nullptr;
    (void)eventually([&] { return (c = parked()) != nullptr; }, 60000);
    ASSERT_NE(c, nullptr) << "no context filled in " << n << " writes";
    const u32 pool = qftl_btu_pbn_to_pool(fi_, c->run[0].first_pbn);
    auto has = [&](u32 set) {
        return (__atomic_load_n(&fi_->bmap[set].w[pool / 64], __ATOMIC_SEQ_CST) >> (pool % 64)) & 1;
    };
    // Its pool is the writer's until the commit is queued.
    ASSERT_TRUE(has(PB_INUSE));
    const pool_bmap l0_was = fi_->bmap[PB_RMAPL0];
    __atomic_or_fetch(&fi_->bmap[PB_RMAPL0].w[pool / 64], 1ull << (pool % 64), __ATOMIC_SEQ_CST);
    std::atomic<bool> done{false};
    std::atomic<task_struct *> task{nullptr};
    std::thread t([&] {
        plat::module_scope sc(mod_);
        task = current;
        mseg_reserve_l0(fi_);
        done = true;
    });
    (void)eventually([&] {
        task_struct *k = task.load();
        return done.load() || (k && plat::task_sleeping(k));
    });
    const unsigned long t0 = jiffies;
    (void)eventually([&] { return done.load() || jiffies - t0 > 50; });
    EXPECT_FALSE(done.load()) << "the map pools were claimed before the open write's commit was queued";
    stop = true;
    plat::fault_clear("bd_dw_commit_late");
    join_idle(t);
    join_idle(w);
    EXPECT_FALSE(has(PB_INUSE));
    {
        plat::module_scope sc(mod_);
        mseg_unreserve_l0(fi_);
    }
    for (u32 i = 0; i < 2; i++)
        __atomic_store_n(&fi_->bmap[PB_RMAPL0].w[i], l0_was.w[i], __ATOMIC_SEQ_CST);
    EXPECT_TRUE(eventually([&] {
        for (u32 i = 0; i < issued; i++)
            if (!completed(r[i])) return false;
        return true;
    }));
    for (u32 i = 0; i < issued; i++)
        EXPECT_EQ(r[i].error, 0) << i;
}

// The segment-header writer and the superblock rewrite write into pools
// that user writes may hold open: they commit those writes first and wait,
// as the map's writes do, for a context group a writer holds even with the
// DUs busy. Given up after ten ticks, a plain write went ahead of an open
// write's commit and waited at the head of its DU's queue for the
// write-SRAM block that write holds.
TEST_F(gc_card, metadata_writes_wait_for_a_busy_context_group)
{
    struct row {
        const char *what;
        std::function<int(ftl_instance *)> write;
    };
    const row rows[] = {
        {"segment header",
         [](ftl_instance *fi) { return btu_seg_write(fi, &fi->segs[fi->total_segs - 1], 1); }},
        {"superblock", [](ftl_instance *fi) { return btu_super_rewrite(fi); }},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        qftl_btu_mtlog_barrier(fi_);
        // Pools from 0 up in use (the header area and the superblock lie
        // there) until the DUs count as busy.
        const pool_bmap inuse_was = fi_->bmap[PB_INUSE];
        for (u32 p = 0; p < fi_->pool_count && !qftl_btu_dus_busy(fi_); p++)
            __atomic_or_fetch(&fi_->bmap[PB_INUSE].w[p / 64], 1ull << (p % 64), __ATOMIC_SEQ_CST);
        ASSERT_TRUE(qftl_btu_dus_busy(fi_));
        dw_ctx_grp *g = &bd_->dw->grp[0];
        ::down(&g->lock);
        std::atomic<bool> done{false};
        std::atomic<int> rc{1};
        std::atomic<task_struct *> task{nullptr};
        std::thread t([&] {
            plat::module_scope sc(mod_);
            task = current;
            rc = w.write(fi_);
            done = true;
        });
        // Asleep in the commit (a commit that gives up may be done first);
        // then well past the ten ticks a try-lock caller gives the lock.
        (void)comes_to_wait(task);
        const unsigned long t0 = jiffies;
        (void)eventually([&] { return done.load() || jiffies - t0 > 50; });
        EXPECT_FALSE(done.load()) << "written with a context group's commit given up";
        ::up(&g->lock);
        join_idle(t);
        EXPECT_EQ(rc.load(), 0);
        for (u32 i = 0; i < 2; i++)
            __atomic_and_fetch(&fi_->bmap[PB_INUSE].w[i], inuse_was.w[i], __ATOMIC_SEQ_CST);
    }
}
} // namespace
} // namespace ncx_test::gc_card
