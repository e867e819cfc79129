// The full stage of an instance: the writers' waits on a hand-built
// instance; the bring-up in order with every failure undone, the start-up
// repairs, a pending rebuild and the bounded last wait on a zone of the
// model card.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "sch_alt.h"
#include "btu_full.h"
#include "btu_mtseg.h"
#include "btu_segh.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "qftl_facade.h"
#include "test_support.h"
#include "nio.h"
#include "plat/sched.h"
#include "zone_fixture.h"

namespace ncx_test
{
namespace
{

// Moves the platform clock in big steps from a thread of its own (no
// platform task: it never holds time back), so that a bounded wait runs
// out without a long run of short sleeps; from the moment `ready` holds,
// which it notes in `start_ms`. Given the waiting thread's task, it steps
// only while that thread sleeps: a loaded machine that holds the waiter
// back then holds time back too, and the wait cannot overshoot its bound
// by more than a step.
class clock_pusher
{
  public:
    explicit clock_pusher(u64 step_ms, std::function<bool()> ready = [] { return true; },
                          const std::atomic<task_struct *> *waiter = nullptr)
        : t_([this, step_ms, ready, waiter] {
              while (!stop_.load() && !ready())
                  std::this_thread::sleep_for(std::chrono::microseconds(50));
              start_ms.store(plat::clock_now_ns() / 1000000);
              while (!stop_.load()) {
                  task_struct *k = waiter ? waiter->load() : nullptr;
                  if (waiter && !(k && plat::task_sleeping(k))) {
                      std::this_thread::sleep_for(std::chrono::microseconds(50));
                      continue;
                  }
                  plat::clock_advance_ms(step_ms);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~clock_pusher()
    {
        stop_.store(true);
        t_.join();
    }
    std::atomic<u64> start_ms{~0ull};

  private:
    std::atomic<bool> stop_{false};
    std::thread t_;
};

u64 now_ms() { return plat::clock_now_ns() / 1000000; }

// ---- the writers' waits
class full_waits : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        f.pool_count = 8;
        spin_lock_init(&f.state_lock);
        // The active segments are up: blocked pools count.
        f.aseg = reinterpret_cast<aseg_state *>(&aseg_);
    }
    void block(u32 n) { f.bmap[PB_BLOCKED].w[0] = (1ull << n) - 1; }
    // The wait gives up after `bound_ms` of platform time (not twice that),
    // read-only with its reason.
    void expect_gives_up(int (*wait)(ftl_instance *), u64 step_ms, u64 bound_ms, const char *why)
    {
        plat::log_capture log;
        const u64 t0 = now_ms();
        int rc;
        u64 waited;
        {
            const std::atomic<task_struct *> me{current};
            clock_pusher push(step_ms, [] { return true; }, &me);
            rc = wait(&f);
            waited = now_ms() - t0;
        }
        EXPECT_EQ(rc, -EROFS);
        EXPECT_GE(waited, bound_ms);
        EXPECT_LT(waited, 2 * bound_ms);
        EXPECT_TRUE(btu_is_readonly(&f));
        EXPECT_TRUE(log.contains("READ-ONLY"));
        EXPECT_TRUE(log.contains(why));
    }

    virtual_clock clock_;
    hand_instance h_;
    ftl_instance &f = *h_.fi;
    int aseg_ = 0;
};

TEST_F(full_waits, read_only_answers_at_once)
{
    __atomic_or_fetch(&f.state, FTL_ST_READONLY, __ATOMIC_RELAXED);
    block(5);
    const u64 t0 = now_ms();
    EXPECT_EQ(qftl_btu_wait_for_erase(&f), -EROFS);
    EXPECT_EQ(qftl_btu_wait_for_blocked_du(&f), -EROFS);
    // A sleep would have let virtual time move.
    EXPECT_EQ(now_ms(), t0);
}

TEST_F(full_waits, enough_space_answers_at_once)
{
    atomic_set(&f.free_segs, 4 * 8);
    block(3);
    const u64 t0 = now_ms();
    EXPECT_EQ(qftl_btu_wait_for_erase(&f), 0);
    EXPECT_EQ(qftl_btu_wait_for_blocked_du(&f), 0);
    EXPECT_EQ(now_ms(), t0);
    EXPECT_FALSE(btu_is_readonly(&f));
}

TEST_F(full_waits, blocked_pools_are_the_instances_own_once_the_active_segments_are_up)
{
    f.bmap[PB_BLOCKED].w[0] = 0x305; // pools 0, 2, 8, 9
    EXPECT_EQ(btu_num_du_blocked(&f), 2u);
    f.pool_count = 10;
    EXPECT_EQ(btu_num_du_blocked(&f), 4u);
    f.bmap[PB_BLOCKED].w[1] = 1; // pool 64
    f.pool_count = 65;
    EXPECT_EQ(btu_num_du_blocked(&f), 5u);
    f.aseg = nullptr;
    EXPECT_EQ(btu_num_du_blocked(&f), 0u);
}

TEST_F(full_waits, too_few_free_segments_for_300_s_make_it_read_only)
{
    atomic_set(&f.free_segs, 4 * 8 - 1);
    expect_gives_up(qftl_btu_wait_for_erase, 10000, 300002,
                    "Not enough free segemnts for too long 31");
}

TEST_F(full_waits, more_than_three_blocked_pools_for_2_s_make_it_read_only)
{
    block(4);
    expect_gives_up(qftl_btu_wait_for_blocked_du, 100, 2002, "Too many errors 4");
}

// ---- the bring-up on a zone of the model card
// 64 erase blocks a subchannel at 80 % spare: no case needs more room, and
// the allocation sweep brings the full stage up once a point.
class full_stage : public ftl_zone
{
  protected:
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    static constexpr u32 SPARE = 80;
    void TearDown() override
    {
        ftl_erase_submit_override = nullptr;
        ftl_fixup_submit_override = nullptr;
        ncxv3::init_drive = 1;
        ftl_zone::TearDown();
    }

    // The basic stage on a fresh format; with `all_free` the formatted
    // dirty segments count as erased, so the last wait has nothing to wait
    // for.
    ftl_instance *basic(bool all_free = true,
                        const std::function<void(ftl_superblock &)> &patch = nullptr)
    {
        EXPECT_EQ(format(request(4096, 0, SPARE)), 0);
        if (patch) patch_sb(patch);
        int err = 1;
        ftl_instance *fi = up(&err);
        EXPECT_NE(fi, nullptr) << err;
        if (fi && all_free)
            for (u32 s = 0; s < fi->total_segs; s++)
                if (fi->segs[s].hdr.type == SEG_TYPE_DIRTY) fi->segs[s].hdr.type = SEG_TYPE_FREE;
        return fi;
    }
    int full(ftl_instance *fi)
    {
        plat::module_scope s(mod_);
        return qftl_init_full_ftl(fi, &zp_, nullptr, nullptr);
    }
    // The full stage down in the block device's order.
    void full_down(ftl_instance *fi)
    {
        plat::module_scope s(mod_);
        btu_fseg_deinit_thread(fi);
        ftl_erase_submit_override = nullptr;
        qftl_deinit_write(fi);
        qftl_deinit_full_ftl(fi);
    }
    // Nothing of the full stage left.
    static void none_left(const ftl_instance *fi, const char *why)
    {
        EXPECT_EQ(fi->wl_pools, nullptr) << why;
        EXPECT_EQ(fi->aseg, nullptr) << why;
        EXPECT_EQ(fi->erase_thread, nullptr) << why;
        EXPECT_EQ(fi->full_steps, 0u) << why;
        EXPECT_EQ(fi->running, 0) << why;
        for (void *m : fi->full_mod)
            EXPECT_EQ(m, nullptr) << why;
    }
};

// Up and down twice on one basic stage; on the way, the fix-up of an
// unclean start and the start-up pass over degraded columns: once per
// column, lowest first, only for DUs that are present.
TEST_F(full_stage, up_and_down)
{
    const size_t before = heap(), regs_before = regs();
    ftl_instance *fi = basic();
    ASSERT_NE(fi, nullptr);
    ASSERT_EQ(fi->state & FTL_ST_UNCLEAN, FTL_ST_UNCLEAN);
    ASSERT_NE(fi->fixup, nullptr);
    fi->du[0].flag |= 1;
    fi->du[0].degraded_cols = 0;
    fi->du[1].flag |= 1;
    fi->du[1].degraded_cols = 0x0A;
    fi->du[2].flag &= (u16)~1u;
    fi->du[2].degraded_cols = 0x01;
    // Retiring a DU's free segments at two columns is past this small
    // card's spare budget; the budget is not what this test is about.
    fi->bb_limit = fi->bb_warning_limit = ~0ull;
    const size_t basic_regs = regs();
    u8 uuids[2][16];
    for (auto &uuid : uuids) {
        plat::log_capture log;
        ASSERT_EQ(full(fi), 0);
        EXPECT_EQ(fi->fixup->stabilised, 1u);
        // Only DU 1's two columns.
        for (u32 du = 0; du < fi->pool_count; du++)
            EXPECT_EQ(fi->wl_pools[du].dead_cols, du == 1 ? 0xAu : 0u) << du;
        if (&uuid == &uuids[0]) {
            // The first column's pass retires both in every free segment
            // (the DU record names both), so the second finds them retired
            // and ends at once: finished holds the column processed second,
            // and recovery started once. (The next bring-up finds the flash
            // retired already.)
            EXPECT_EQ(fi->wl_pools[1].finished_cols, 0x8u);
            EXPECT_EQ(log.count("Flash die (DU 1) marked bad. Starting recovery"), 1u);
            EXPECT_FALSE(log.contains("multi die failure"));
        }
        EXPECT_EQ(fi->running, 1);
        EXPECT_EQ(fi->fmap_read_state, 1);
        EXPECT_FALSE(btu_is_readonly(fi));
        EXPECT_NE(fi->wl_pools, nullptr);
        EXPECT_NE(fi->erase_thread, nullptr);
        EXPECT_GT(regs(), basic_regs);
        // A version-4 UUID, drawn anew each time.
        EXPECT_EQ(fi->uuid[6] >> 4, 4);
        EXPECT_EQ(fi->uuid[8] >> 6, 2);
        memcpy(uuid, fi->uuid, sizeof(uuid));
        full_down(fi);
        none_left(fi, "down");
        // The read-disturb counters' "rdwl_stats" stays with the basic stage.
        EXPECT_EQ(regs(), basic_regs + 1);
    }
    EXPECT_NE(memcmp(uuids[0], uuids[1], 16), 0);
    fi->du[1].degraded_cols = 0;
    fi->du[2].degraded_cols = 0;
    down(fi);
    EXPECT_EQ(heap(), before);
    EXPECT_EQ(regs(), regs_before);
}

// Each step that fails undoes what came before it and leaves the instance
// as the basic stage left it; the next bring-up succeeds.
TEST_F(full_stage, every_failing_step_undoes_the_ones_before)
{
    // Alternates, so their step runs: the model card's zone takes them.
    zp_.caps |= 1;
    const auto caps = zone_->caps;
    zone_->caps |= NDM_CAP_ALT_WRITE;
    const size_t before = heap();
    ftl_instance *fi = basic(true, [](ftl_superblock &sb) { sb.feature_flags |= FTL_FEAT_TAZO; });
    ASSERT_NE(fi, nullptr);
    ASSERT_EQ(fi->feature_flags & FTL_FEAT_TAZO, FTL_FEAT_TAZO);
    // The forward map and the read-disturb state, first and fifth.
    for (const char *p : {"ftl_build_fmap", "ftl_rdwl"}) {
        const size_t h = heap(), r = regs();
        plat::fault_arm(p);
        EXPECT_EQ(full(fi), -EIO) << p;
        plat::fault_clear(p);
        none_left(fi, p);
        EXPECT_EQ(fi->mod[FTL_MOD_RDWL], nullptr) << p;
        EXPECT_EQ(heap(), h) << p;
        EXPECT_EQ(regs(), r) << p;
    }
    // From the fifth step on, the read-disturb state stays with the basic
    // stage.
    ASSERT_EQ(full(fi), 0);
    full_down(fi);
    EXPECT_NE(fi->mod[FTL_MOD_RDWL], nullptr);
    const size_t basic_heap = heap(), basic_regs = regs();
    struct {
        const char *point;
        int rc;
        const char *msg;
    } cases[] = {
        {"ftl_gc_ds", -EIO, "Unable to init GC -5"},
        {"ftl_mtlog_thread", -ENOMEM, nullptr},
        {"ftl_mtlog_gc_thread", -ENOMEM, nullptr},
        {"ftl_alt2", -EIO, "Unable to init the spare segments 2 -5"},
        {"ftl_gc_thread", -EIO, nullptr},
        {"ftl_bbh_thread", -EIO, "Unable to init badblock handler -5"},
        {"ftl_ha", -EIO, nullptr},
    };
    for (const auto &c : cases) {
        plat::fault_arm(c.point);
        plat::log_capture log;
        EXPECT_EQ(full(fi), c.rc) << c.point;
        plat::fault_clear(c.point);
        if (c.msg) {
            EXPECT_TRUE(log.contains(c.msg)) << c.point;
        }
        none_left(fi, c.point);
        EXPECT_EQ(heap(), basic_heap) << c.point;
        EXPECT_EQ(regs(), basic_regs) << c.point;
    }
    // The die pass fails with its code.
    fi->du[1].flag |= 1;
    fi->du[1].degraded_cols = 0x4;
    {
        plat::log_capture log;
        plat::fault_arm("ftl_die_dirty");
        EXPECT_EQ(full(fi), -EIO);
        plat::fault_clear("ftl_die_dirty");
        EXPECT_TRUE(log.contains("Marking free segs bad for bad DU 1 failed"));
        none_left(fi, "die pass");
        EXPECT_EQ(heap(), basic_heap);
    }
    fi->du[1].degraded_cols = 0;
    ASSERT_EQ(full(fi), 0);
    full_down(fi);
    down(fi);
    zone_->caps = caps;
    EXPECT_EQ(heap(), before);
}

// Every allocation of the bring-up in turn: a failure leaves nothing.
TEST_F(full_stage, every_allocation_failure_unwinds)
{
    NCX_STRESS_NOT_UNDER_TSAN();
    ftl_instance *fi = basic();
    ASSERT_NE(fi, nullptr);
    ASSERT_EQ(full(fi), 0);
    full_down(fi);
    const size_t basic_heap = heap(), basic_regs = regs();
    int fails = 0;
    for (int skip = 0; skip < 400; skip++) {
        plat::fault_arm("kmalloc", 1, skip);
        const int rc = full(fi);
        plat::fault_clear("kmalloc");
        if (!rc) {
            full_down(fi);
            break;
        }
        fails++;
        ASSERT_EQ(heap(), basic_heap) << skip;
        ASSERT_EQ(regs(), basic_regs) << skip;
        none_left(fi, "kmalloc");
    }
    EXPECT_GT(fails, 5);
    down(fi);
}

// The word-line fix-up runs on an unclean start with word-line caching
// only (up_and_down has both), and not on a degraded start, which writes
// nothing; it marks the targets stabilised.
TEST_F(full_stage, fixup_only_after_an_unclean_stop_with_caching)
{
    struct {
        bool wlc, unclean, fixup;
        int init_drive;
    } cases[] = {{true, false, false, 1}, {false, true, false, 1}, {true, true, false, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.init_drive);
        ncxv3::init_drive = c.init_drive;
        ASSERT_EQ(format(request(4096, 0, SPARE)), 0);
        if (!c.wlc) patch_sb([](ftl_superblock &sb) { sb.feature_flags &= ~FTL_FEAT_WLC; });
        int err = 1;
        ftl_instance *fi = up(&err);
        ASSERT_NE(fi, nullptr) << err;
        for (u32 s = 0; s < fi->total_segs; s++)
            if (fi->segs[s].hdr.type == SEG_TYPE_DIRTY) fi->segs[s].hdr.type = SEG_TYPE_FREE;
        ASSERT_EQ(fi->state & FTL_ST_UNCLEAN, FTL_ST_UNCLEAN);
        if (!c.unclean) __atomic_and_fetch(&fi->state, ~FTL_ST_UNCLEAN, __ATOMIC_RELAXED);
        // Without caching there is nothing to fix up with.
        ASSERT_EQ(fi->fixup != nullptr, c.wlc);
        ASSERT_EQ(full(fi), 0);
        if (fi->fixup) {
            EXPECT_EQ(fi->fixup->stabilised, c.fixup ? 1u : 0u);
        }
        full_down(fi);
        down(fi);
        ncxv3::init_drive = 1;
    }
}

// Reads of a fully started instance count per erase block; one past the
// pool's threshold queues read-disturb work, which the bad-block thread
// runs and finishes, giving its reference back.
TEST_F(full_stage, reads_past_the_threshold_raise_read_disturb_work)
{
    ftl_instance *fi = basic();
    ASSERT_NE(fi, nullptr);
    ASSERT_EQ(full(fi), 0);
    {
        plat::module_scope ms(mod_);
        rdwl_state *rs = rdwl_of(fi);
        ASSERT_NE(rs, nullptr);
        u32 seg = 0;
        while (seg < fi->total_segs && fi->segs[seg].hdr.type != SEG_TYPE_FREE)
            seg++;
        ASSERT_LT(seg, fi->total_segs);
        const u32 pbn = seg * fi->blks_per_seg + 3, eb = pbn / fi->blks_per_eb;
        const u32 pool = eb >> rs->pool_shift < rs->pools ? eb >> rs->pool_shift : rs->pools - 1;
        EXPECT_NE(__atomic_load_n(&rs->thr[pool], __ATOMIC_RELAXED), 0xFFFFFFFFu)
            << "the full stage set every pool's threshold";
        __atomic_store_n(&rs->thr[pool], 2u, __ATOMIC_RELAXED);
        btu_trans_write_map_pbn(fi, 0, 9, pbn, TRANS_WR_STATS, 0, 0);
        const bbh_work_queue &wl = bbh_of(fi)->q[BBH_RING_WL];
        for (int i = 0; i < 3; i++) {
            u32 cls, got, seq, r4;
            ASSERT_EQ(qftl_btu_get_map(fi, 0, 9, 0, &cls, &got, &seq, &r4, 1, nullptr), 0);
            ASSERT_EQ(got, pbn);
            qftl_btu_put_map(fi, pbn, 1);
        }
        EXPECT_EQ(btu_rdwl_get_cnt(fi, eb, 1), 0u);
        EXPECT_TRUE(eventually([&] { return __atomic_load_n(&wl.done, __ATOMIC_RELAXED) == 1; }));
        EXPECT_EQ(qftl_btu_read_seg_bb_reference(fi, seg), 0);
    }
    full_down(fi);
    down(fi);
}

// A pending rebuild is started and waited for; without it (a failed
// metadata rebuild, a trigger that fails) the bring-up ends with the code.
TEST_F(full_stage, pending_rebuild)
{
    struct {
        bool meta_failed, trigger_fails;
        int rc;
    } cases[] = {{false, false, 0}, {false, true, -ENOMEM}, {true, false, -EIO}};
    for (const auto &c : cases) {
        ASSERT_EQ(format(request(4096, 1, SPARE)), 0);
        ndm_zone_params zp = zp_;
        zp.du[0].reserved = 0x04;
        int err = 1;
        ftl_instance *fi = up(&err, &zp);
        ASSERT_NE(fi, nullptr) << err;
        ASSERT_EQ(fi->state & FTL_ST_REBUILD_INIT, FTL_ST_REBUILD_INIT);
        for (u32 s = 0; s < fi->total_segs; s++) {
            segment_descriptor &d = fi->segs[s];
            // The wait after a failed trigger still waits for marked
            // segments to be erased: those stay dirty.
            if (c.trigger_fails && (d.flags & SEGD_F_NEEDS_REBUILD)) continue;
            if (d.hdr.type == SEG_TYPE_DIRTY) d.hdr.type = SEG_TYPE_FREE;
            // Marked segments that are free already: none left to erase.
            if (c.rc == 0) btu_rebuild_seg_done(fi, &d);
        }
        const u32 pending = btu_rebuild_segs_pending(fi);
        EXPECT_EQ(pending != 0, c.rc != 0);
        fi->rebuild_meta_failed = c.meta_failed;
        if (c.trigger_fails) plat::fault_arm("kthread_create:rebuilder");
        plat::log_capture log;
        EXPECT_EQ(full(fi), c.rc);
        plat::fault_clear("kthread_create:rebuilder");
        // The count is of those still marked when the message is written:
        // after the recount, which finishes the marked segments without data.
        const std::string head =
            "Rebuild: failed (" + std::to_string(c.rc) + "). Segments that need rebuilding " +
            (c.meta_failed ? std::to_string(btu_rebuild_segs_pending(fi)) : std::string());
        const std::string tail = "; raid-enabled 1; multi slice failure 0; metadata rebuild failed " +
                                 std::to_string(c.meta_failed ? 1 : 0);
        EXPECT_EQ(log.contains(head), c.rc != 0) << head;
        EXPECT_EQ(log.contains(tail), c.rc != 0) << tail;
        if (c.rc == 0) {
            EXPECT_EQ(READ_ONCE(fi->state) & FTL_ST_REBUILD_INIT, 0u);
            EXPECT_EQ(READ_ONCE(fi->rebuild_active), 1u);
            full_down(fi);
            EXPECT_EQ(fi->rebuild_active, 0u);
        } else {
            none_left(fi, "rebuild");
        }
        down(fi);
    }
}

// The last wait: while segments are short or more than two pools are
// blocked, as long as something is left to erase; bounded like the
// writers' wait, after which the instance is up read-only.
TEST_F(full_stage, last_wait_is_bounded)
{
    // The bound measured is the bring-up's own wait: the log's collapse,
    // which waits for erased segments too from its own start, rests.
    struct collapse_rest {
        u32 saved = mtlog_collapse_enable;
        collapse_rest() { mtlog_collapse_enable = 0; }
        ~collapse_rest() { mtlog_collapse_enable = saved; }
    } rest;
    enum { AS_FORMATTED, ALL_FREE, NONE_DIRTY };
    struct {
        int segs;
        u32 blocked;
        bool waits;
    } cases[] = {{AS_FORMATTED, 0, true},
                 {ALL_FREE, 3, true},
                 {ALL_FREE, 2, false},
                 {NONE_DIRTY, 0, false}};
    for (const auto &c : cases) {
        ftl_instance *fi = basic(c.segs == ALL_FREE);
        ASSERT_NE(fi, nullptr);
        if (c.segs == NONE_DIRTY) {
            // Few free segments, but nothing left to erase either.
            u32 free = 0;
            for (u32 s = 0; s < fi->total_segs; s++) {
                segment_header_record &h = fi->segs[s].hdr;
                if (h.type == SEG_TYPE_DIRTY) h.type = SEG_TYPE_BAD;
                free += h.type == SEG_TYPE_FREE;
            }
            ASSERT_LT(free, 5 * fi->pool_count);
        } else {
            // One segment more left dirty that the erase thread keeps
            // failing to submit: the wait has something to wait for.
            for (u32 s = fi->total_segs; s-- > 0;)
                if (fi->segs[s].hdr.type == SEG_TYPE_FREE) {
                    fi->segs[s].hdr.type = SEG_TYPE_DIRTY;
                    break;
                }
        }
        static std::atomic<bool> erasing, stalled;
        static std::atomic<u64> start_ms;
        erasing.store(false);
        stalled.store(true);
        ftl_erase_submit_override = [](nio *io) {
            if (!erasing.exchange(true)) start_ms.store(now_ms());
            return stalled.load() ? -ENOMEM : ndm_submit_io(io, nullptr);
        };
        fi->bmap[PB_BLOCKED].w[0] = (1ull << c.blocked) - 1;
        plat::log_capture log;
        int rc;
        u64 waited;
        {
            // Time moves once the erase thread runs (the wait is measured
            // from its first submission), so the steps of the bring-up
            // still to come before and after the wait count too. Steps of
            // 100 ms a millisecond keep those well inside the bound even
            // when a loaded machine holds the bring-up back for seconds;
            // steps of a second let a 300 ms stall (seen under load) pass
            // the bound.
            clock_pusher push(100, [] { return erasing.load(); });
            rc = full(fi);
            waited = now_ms() - start_ms.load();
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(fi->running, 1);
        EXPECT_EQ(btu_is_readonly(fi), c.waits) << c.segs << " " << c.blocked;
        EXPECT_EQ(log.contains("Not enough free segemnts for too long"), c.waits)
            << c.segs << " " << c.blocked;
        if (c.waits) {
            EXPECT_GE(waited, 300002u);
            EXPECT_LT(waited, 2 * 300002u);
        }
        __atomic_store_n(&fi->bmap[PB_BLOCKED].w[0], 0ull, __ATOMIC_RELAXED);
        // The erase thread stops once what it has taken is erased.
        stalled.store(false);
        full_down(fi);
        down(fi, 0);
    }
}

// A target whose reverse map cannot be read ends the bring-up and leaves
// the instance read-only.
TEST_F(full_stage, fixup_without_the_reverse_map)
{
    ftl_instance *fi = basic();
    ASSERT_NE(fi, nullptr);
    const u32 bad = fi->total_segs;
    fi->fixup->targets[3 * (fi->pool_count - 1) + 1] = bad;
    plat::log_capture log;
    EXPECT_EQ(full(fi), -EINVAL);
    none_left(fi, "rmap");
    EXPECT_TRUE(btu_is_readonly(fi));
    EXPECT_TRUE(log.contains("READ-ONLY"));
    EXPECT_TRUE(log.contains("RMAP read failed during EU-fixup with ret -22"));
    EXPECT_TRUE(log.contains("error reading RMAP for EU-fixup of segment " + std::to_string(bad) +
                             ", ret -22"));
    down(fi, 0);
}

// The fix-up after an unclean stop with word-line caching: per target (data,
// then GC) one read nio per erase-block index, a unit per DU whose target
// has data in that erase block, at its last write block holding data, with
// the block's bad columns skipped. Last in the suite: the bad-column marks
// stay on the drive.
TEST_F(full_stage, fixup_reads_the_open_word_line_of_each_erase_block)
{
    ftl_instance *fi = basic();
    ASSERT_NE(fi, nullptr);
    ASSERT_NE(fi->fixup, nullptr);
    ASSERT_GE(fi->ebs_per_seg, 2u);
    ASSERT_GE(fi->wbs_per_eb, 4u);
    const u32 last = fi->pool_count - 1, prev = last - 1;
    // Two segments of the last pool, one of the one before.
    u32 a = 0, b = 0, c = 0;
    for (u32 s = fi->total_segs; s-- > 1;) {
        const u32 pool = fi->segs[s].pool;
        if (pool == last && !a)
            a = s;
        else if (pool == last && !b)
            b = s;
        else if (pool == prev && !c)
            c = s;
    }
    ASSERT_TRUE(a && b && c);
    fi->fixup->targets[3 * last] = a;     // data
    fi->fixup->targets[3 * last + 1] = b; // GC
    fi->fixup->targets[3 * prev] = c;     // data
    const u32 bpw = fi->blks_per_wb, looked = bpw - fi->wb_hdr_blks;
    ASSERT_GT(fi->wb_hdr_blks, 0u);
    // Nothing written anywhere (segment events -7 to -4, or no entry), then
    // some blocks with data.
    for (u32 s : {a, b, c})
        for (u32 i = 0; i < fi->blks_per_seg; i += 2)
            ASSERT_EQ(btu_rmap_add(fi, s * fi->blks_per_seg + i, 0, (u64)(s64)(-4 - (s64)(i % 4)),
                                   0, 1, 0),
                      0);
    auto data_at = [&](u32 seg, u32 eb, u32 wb, u32 blk) {
        ASSERT_EQ(btu_rmap_add(fi, seg * fi->blks_per_seg + (eb * fi->wbs_per_eb + wb) * bpw + blk,
                               0, 7, 0, 1, 0),
                  0);
    };
    data_at(a, 0, 0, 0);
    data_at(a, 0, 2, 0);              // eb 0: write block 2 is the open one
    data_at(a, 1, 3, looked - 1);     // eb 1: the last one
    data_at(b, 0, 1, 0);              // eb 0: write block 1 ...
    data_at(b, 0, 3, looked);         // ... as 3 has data in its ECC blocks only
    data_at(c, 1, 0, 1);              // eb 1 only
    const auto first_wb = [&](u32 seg) { return fi->segs[seg].hdr.first_wb; };
    // Columns 1 and 4 of a's erase block 1 are bad.
    const u64 a_eb1 = (u64)first_wb(a) * fi->wb_size + fi->eb_size;
    ASSERT_EQ(ndm_block_mark_bad(zone_, a_eb1, fi->eb_size, 0x12, 1), 0);

    struct seen_unit {
        u64 offset, len, buf_len;
        u32 flags;
        u16 skip[2];
    };
    struct seen_nio {
        u32 op, flags;
        u8 tag;
        std::vector<seen_unit> units;
    };
    static std::vector<seen_nio> seen;
    seen.clear();
    ftl_fixup_submit_override = [](nio *io) {
        seen_nio n{io->opcode, io->flags, io->euc_type, {}};
        for (s32 i = 0; i < io->cnt; i++) {
            const iounit &u = io->iounits[i];
            n.units.push_back({u.offset, u.len, u.iodesc ? u.iodesc->len : 0, u.flags,
                               {u.skip_slice_mask[0], u.skip_slice_mask[1]}});
        }
        seen.push_back(n);
        return 0;
    };
    // The unusable block is reported at severity 6. The log's collapse
    // thread, which the full stage starts, reads the gate meanwhile.
    ncxcommon::debugctrl *dbg = zone_->dev->feature;
    const int severity = READ_ONCE(dbg->severity);
    WRITE_ONCE(dbg->severity, 6);
    plat::log_capture log;
    const int rc = full(fi);
    WRITE_ONCE(dbg->severity, severity);
    ftl_fixup_submit_override = nullptr;
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(fi->fixup->stabilised, 1u);

    const u64 wbs = fi->wb_size;
    const u32 epw = fi->wbs_per_eb;
    struct want {
        u8 tag;
        std::vector<std::pair<u64, u16>> units; // offset, skip mask
    } wants[] = {
        {0xB0, {{(u64)(first_wb(a) + 2) * wbs, 0}}},
        {0xB0, {{(u64)(first_wb(c) + epw) * wbs, 0}, {(u64)(first_wb(a) + epw + 3) * wbs, 0x12}}},
        {0xB2, {{(u64)(first_wb(b) + 1) * wbs, 0}}},
    };
    ASSERT_EQ(seen.size(), std::size(wants));
    for (size_t i = 0; i < seen.size(); i++) {
        const seen_nio &n = seen[i];
        EXPECT_EQ(n.op, (u32)NIO_READ) << i;
        EXPECT_EQ(n.flags, NIO_F_EU_FIXUP_ONLY) << i;
        EXPECT_EQ(n.tag, wants[i].tag) << i;
        ASSERT_EQ(n.units.size(), wants[i].units.size()) << i;
        for (size_t k = 0; k < n.units.size(); k++) {
            const seen_unit &u = n.units[k];
            EXPECT_EQ(u.offset, wants[i].units[k].first) << i << " " << k;
            EXPECT_EQ(u.len, fi->blk_size);
            EXPECT_EQ(u.buf_len, fi->blk_size);
            const u16 m = wants[i].units[k].second;
            EXPECT_EQ(u.skip[0], m) << i << " " << k;
            EXPECT_EQ(u.skip[1], m) << i << " " << k;
            EXPECT_EQ(u.flags, m ? IOU_F_SKIP_SLICES : 0u) << i << " " << k;
        }
    }
    EXPECT_TRUE(log.contains("EU-fixup: unusable EB found at segment " + std::to_string(a) +
                             ", eb 1, offset " + std::to_string(a_eb1) + ", colmask 12"));
    full_down(fi);
    down(fi);
}


// A segment taken and programmed before its new header reached the flash
// is free by its header at the unclean start after the cut: the writer that
// takes it next finds it erased and reads back what it wrote. The free
// segments never taken since go down dirty at the next clean stop, so the
// clean start after it does not trust them either.
TEST_F(full_stage, a_segment_programmed_before_its_header_is_erased_before_its_next_use)
{
    const u32 len = (u32)(zone_->du_wr_page - (u64)zone_->ecc_enable * zone_->du_rd_page);
    auto io = [&](u32 op, u64 off, u8 *data) {
        iorp rp{op, 0, 1, 1, 16, 0, 0};
        nio *n = nullptr;
        EXPECT_EQ(ndm_get_early_io(zone_, &rp, &n), 0);
        if (!n) return -ENOMEM;
        n->iounits[0].offset = off;
        n->iounits[0].len = len;
        n->iodescs[0] = {(u64)data, len};
        n->iounits[0].iodesc = &n->iodescs[0];
        const int rc = ndm_submit_io(n, nullptr);
        ndm_put_early_io(n);
        return rc;
    };
    auto take = [&](ftl_instance *fi, u32 pool) {
        plat::module_scope s(mod_);
        return btu_get_free_seg(fi, SEG_TYPE_DUMP, pool, 2, 0);
    };
    ftl_instance *fi = basic();
    ASSERT_NE(fi, nullptr);
    ASSERT_EQ(full(fi), 0);
    {
        // Every header on the flash as the instance has it: the formatted
        // segments free.
        plat::module_scope s(mod_);
        ASSERT_EQ(btu_segh_refresh(fi), 0);
    }
    // The log's collapse writes headers meanwhile.
    const auto at_cut = [&] {
        std::lock_guard<std::mutex> g(mem_.data_mu);
        return mem_.data;
    }();
    const u32 pool = fi->pool_count - 1;
    segment_descriptor *sd = take(fi, pool);
    ASSERT_NE(sd, nullptr);
    const u32 seg = sd->hdr.seg_no;
    const u64 off = (u64)sd->hdr.first_wb * fi->wb_size;
    std::vector<u8> before(len, 0xA5), after(len, 0x3C), back(len, 0);
    ASSERT_EQ(io(NIO_NOEWT_WRITE, off, before.data()), 0);
    // The cut: the metadata flash keeps what it held, the segment its page.
    full_down(fi);
    down(fi, 0);
    mem_.data = at_cut;

    int err = 1;
    fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    ASSERT_EQ(fi->state & FTL_ST_UNCLEAN, FTL_ST_UNCLEAN);
    ASSERT_EQ(fi->segs[seg].hdr.type, SEG_TYPE_FREE);
    ASSERT_EQ(full(fi), 0);
    const u32 ec = fi->segs[seg].hdr.erase_count;
    std::vector<segment_descriptor *> taken;
    while ((sd = take(fi, pool)) && sd->hdr.seg_no != seg)
        taken.push_back(sd);
    ASSERT_NE(sd, nullptr);
    taken.push_back(sd);
    // Its count as its header on flash has it: what a sector record written
    // into it names, and the start-up scan checks after the next cut.
    EXPECT_EQ(sd->hdr.erase_count, ec);
    EXPECT_EQ(io(NIO_NOEWT_WRITE, off, after.data()), 0);
    EXPECT_EQ(io(NIO_READ, off, back.data()), 0);
    EXPECT_EQ(back, after);
    u32 untaken = 0;
    for (u32 s = 0; s < fi->total_segs && !untaken; s++)
        if (fi->segs[s].hdr.type == SEG_TYPE_FREE && (fi->segs[s].flags & SEGD_F_UNERASED))
            untaken = s;
    ASSERT_NE(untaken, 0u);
    {
        plat::module_scope s(mod_);
        for (segment_descriptor *t : taken)
            EXPECT_EQ(btu_mark_dirty(fi, t), 0);
    }
    full_down(fi);
    down(fi);

    fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    EXPECT_EQ(fi->state & FTL_ST_UNCLEAN, 0u);
    EXPECT_EQ(fi->segs[untaken].hdr.type, SEG_TYPE_DIRTY);
    down(fi);
}

} // namespace
} // namespace ncx_test
