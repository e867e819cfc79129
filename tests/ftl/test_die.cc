// Failed columns, rows and alternates on a hand-built instance: free and
// dirty pools, the active segments and the segment-header area over flash
// held in memory, whose bad-block table the tests set as the card would.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "blk_status.h"
#include "btu_aseg.h"
#include "btu_alt.h"
#include "btu_die.h"
#include "btu_fseg.h"
#include "btu_mseg.h"
#include "btu_segh.h"
#include "btu_super.h"
#include "fmm_debug.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "ftl_trans_standin.h"
#include "mem_flash.h"
#include "nio.h"
#include "plat/log.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{
// 128 segments in 4 pools of 32 (pool 0 holds the metadata area); pools 2
// and 3 share a write group.
constexpr u32 NSEGS = 128, POOLS = 4, PER_POOL = 32, FIRST_USABLE = 38;
constexpr u32 P = 2, FIRST = P * PER_POOL, LAST = FIRST + PER_POOL - 1;

struct die : ::testing::Test {
    page_pool pool_;
    hand_instance h;
    ftl_instance &f = *h.fi;
    mem_flash fl;
    sb_flash_ops io = fl.ops();
    ndm_zone_params zp{};
    int severity = ncxcommon::default_severity;
    u64 eb = 0;
    std::vector<std::pair<u32, u32>> commits;

    void SetUp() override
    {
        ncxcommon::default_severity = 7;
        snprintf(f.name, sizeof(f.name), "a0");
        snprintf(f.serial, sizeof(f.serial), "SN42");
        ASSERT_EQ(
            ncxcommon::fmmdebug_register_impl("dietest", 1, 7, 0, &f.dbg, FMM_REVISION, "NCX"), 0);
        WRITE_ONCE(f.dbg->severity, 7);
        segh_geometry(f, &io, NSEGS, POOLS);
        eb = f.eb_size;
        fl.eb_size = eb;
        f.data_segs = 40;
        f.planes = 1;
        f.bb_limit = f.bb_warning_limit = ~0ull;
        spin_lock_init(&f.state_lock);
        sema_init(&f.die_sem, 1);
        ASSERT_EQ(btu_seg_init_segh_locations(&f), 0);
        ASSERT_EQ(btu_seg_prepare(&f), 0);
        ASSERT_EQ(btu_seg_init(&f), 0);
        for (u32 s = FIRST_USABLE; s < NSEGS; s++) {
            f.segs[s].hdr.type = SEG_TYPE_FREE;
            f.segs[s].pool = s / PER_POOL;
        }
        zp.num_dus = POOLS;
        for (u32 p = 0; p < POOLS; p++) {
            const u16 g = p >= 2 ? 1 : 0;
            zp.du[p].flags = 1;
            zp.du[p].wrgrp = zp.du[p].mscb = (u16)(p < 2 ? p + 4 : g);
            f.du[p].wrgrp = f.du[p].wow_grp = zp.du[p].wrgrp;
        }
        ASSERT_EQ(btu_aseg_init1(&f), 0);
        ASSERT_EQ(btu_fseg_init_ds(&f), 0);
        ASSERT_EQ(btu_aseg_init2(&f, &zp), 0);
        ASSERT_EQ(badblock_handler_init_ds(&f), 0);
        f.force_commit = [](void *arg, u32 pool, u32 flags, u32, u32) {
            static_cast<die *>(arg)->commits.emplace_back(pool, flags);
            return 0;
        };
        f.force_commit_arg = this;
    }
    void TearDown() override
    {
        if (f.mod[FTL_MOD_TRANS]) btu_trans_deinit(&f);
        badblock_handler_deinit_ds(&f);
        btu_aseg_deinit2(&f);
        btu_fseg_deinit_ds(&f);
        btu_aseg_deinit1(&f);
        btu_seg_deinit(&f, 0);
        ncxcommon::fmmdebug_unregister(f.dbg);
        ncxcommon::default_severity = severity;
    }
    wl_pool &pool() { return f.wl_pools[P]; }
    bool in(u32 set, u32 p) const { return (f.bmap[set].w[p / 64] >> (p % 64)) & 1; }
    u64 row(u32 seg, u32 r) const { return (u64)seg * f.seg_size + r * eb; }
    // Every row of the pool's segments bad in `cols`, as the handler leaves
    // them once it has moved their data.
    void retire(u32 cols)
    {
        for (u32 s = FIRST; s <= LAST; s++)
            for (u32 r = 0; r < 2; r++)
                fl.bad[row(s, r)] |= (u8)cols;
    }
    // BAD_DU_RELOCATE items queued so far (nothing takes them here).
    u32 queued()
    {
        const bbh_work_queue &q = bbh_of(&f)->q[BBH_RING_NORMAL];
        u32 n = 0;
        for (u32 i = 0; i < q.head; i++)
            n += q.items[i].type == BAD_DU_RELOCATE;
        return n;
    }
    int report(u32 col) { return qftl_btu_mark_subchannel_bad(&f, P, 1u << col); }
    // The erase thread's part for a segment of the pool whose data has
    // gone: dirty, taken (the least worn), erased with no row failing, its
    // header written and the segment free again.
    void erase(u32 s)
    {
        segment_descriptor *sd = &f.segs[s], *got = nullptr;
        ASSERT_EQ(btu_mark_dirty(&f, sd), 0);
        ASSERT_EQ(btu_wl_get_dirty_seg(&f, &pool(), 0, &got), 0);
        ASSERT_EQ(got, sd);
        spin_lock(&f.fseg_lock);
        pool().dirty_cnt--;
        pool().erasing = 1;
        spin_unlock(&f.fseg_lock);
        nio io{};
        void *priv[2] = {&f, sd};
        io.priv = priv;
        ASSERT_EQ(seg_erase_complete_one(&io), 0);
        ASSERT_EQ(btu_seg_write(&f, sd, 1), 0);
        delayed_seg_flush(&f);
        ASSERT_EQ(sd->hdr.type, SEG_TYPE_FREE);
    }
    // The pools sorted again after a test gave segments their types.
    void resort()
    {
        btu_aseg_deinit2(&f);
        btu_fseg_deinit_ds(&f);
        ASSERT_EQ(btu_fseg_init_ds(&f), 0);
        ASSERT_EQ(btu_aseg_init2(&f, &zp), 0);
    }
};

// The first report of a column: the pool's free segments are retired at the
// column and dirty, the open writes of its group peer are committed, and
// passive data without allocation references is relocated row by row.
TEST_F(die, AFirstReportRetiresTheFreeSegmentsAndRelocatesPassiveData)
{
    f.segs[70].hdr.type = SEG_TYPE_PASSIVE;
    f.segs[71].hdr.type = SEG_TYPE_USB_PASSIVE;
    f.segs[72].hdr.type = SEG_TYPE_PASSIVE;
    f.segs[72].alloc_refs = 1;
    resort();
    f.bmap[PB_INUSE].w[0] = 1u << 3; // the peer's writes are open
    plat::log_capture log;
    ASSERT_EQ(report(2), 0);
    EXPECT_EQ(f.du[P].degraded_cols, 0x4u);
    EXPECT_EQ(f.du[P].flag & 1, 1);
    EXPECT_EQ(pool().dead_cols, 0x4u);
    EXPECT_EQ(pool().finished_cols, 0u);
    EXPECT_EQ(f.bad_pools, 1u);
    EXPECT_TRUE(in(PB_MB, P));
    EXPECT_FALSE(in(PB_DIE, P));
    EXPECT_TRUE(log.contains("Flash die (DU 2) marked bad. Starting recovery"));
    EXPECT_FALSE(log.contains("multi die failure"));
    EXPECT_EQ(commits, (std::vector<std::pair<u32, u32>>{{3u, 3u}}));
    for (u32 s = FIRST; s <= LAST; s++) {
        if (s >= 70 && s <= 72) continue;
        EXPECT_EQ(f.segs[s].hdr.type, SEG_TYPE_DIRTY) << s;
        EXPECT_EQ(fl.bad[row(s, 1)], 0x4) << s;
    }
    // 70 and 71, two rows each; 72 is still referenced.
    EXPECT_EQ(f.relocated_segs, 2u);
    EXPECT_EQ(queued(), 4u);
    for (u32 s : {70u, 71u})
        EXPECT_EQ(f.segs[s].flags & SEGD_F_DIE_RELOC, SEGD_F_DIE_RELOC) << s;
    EXPECT_EQ(f.segs[72].flags & SEGD_F_DIE_RELOC, 0u);
    EXPECT_EQ(atomic_read(&f.segs[70].bb_refs), 2);
    // Nothing of the other pools.
    EXPECT_EQ(f.wl_pools[3].dead_cols, 0u);
    EXPECT_EQ(f.segs[100].hdr.type, SEG_TYPE_FREE);
}

// The start-up pass leaves writers alone: nothing runs yet.
TEST_F(die, TheStartUpPassCommitsNothing)
{
    f.bmap[PB_INUSE].w[0] = 1u << 3 | 1u << P;
    ASSERT_EQ(btu_process_bad_sch(&f, P, 0x4, 0), 0);
    EXPECT_TRUE(commits.empty());
    EXPECT_EQ(pool().dead_cols, 0x4u);
    EXPECT_EQ(f.segs[FIRST].hdr.type, SEG_TYPE_DIRTY);
    // Read-only: nothing at all.
    btu_set_readonly(&f, "test");
    ASSERT_EQ(btu_process_bad_sch(&f, 3, 0x4, 0), 0);
    EXPECT_EQ(f.wl_pools[3].dead_cols, 0u);
    EXPECT_EQ(f.du[3].degraded_cols, 0u);
}

// A repeated report only goes on relocating what is passive now.
TEST_F(die, ARepeatedReportOnlyContinuesTheRelocation)
{
    ASSERT_EQ(report(2), 0);
    const u32 dirty = pool().dirty_cnt, q = queued();
    f.segs[75].hdr.type = SEG_TYPE_PASSIVE; // written since, its first row in use
    fl.bad.erase(row(75, 0));
    plat::log_capture log;
    ASSERT_EQ(report(2), 0);
    EXPECT_FALSE(log.contains("Starting recovery"));
    EXPECT_EQ(f.bad_pools, 1u);
    EXPECT_EQ(pool().dirty_cnt, dirty);
    EXPECT_EQ(queued(), q + 2);
    EXPECT_EQ(f.segs[75].flags & SEGD_F_DIE_RELOC, SEGD_F_DIE_RELOC);
    EXPECT_EQ(pool().finished_cols, 0u);
}

// Once every row is retired at the column, the next report finishes it: one
// failed column clears the marks, the handler's failure is told.
TEST_F(die, TheReportAfterEveryRowIsRetiredFinishesTheColumn)
{
    for (u32 failed : {0u, 1u}) {
        SCOPED_TRACE(failed);
        const u32 col = failed ? 6 : 2, seg = failed ? 71 : 70;
        f.segs[seg].hdr.type = SEG_TYPE_PASSIVE;
        if (!failed) resort();
        ASSERT_EQ(report(col), 0);
        ASSERT_EQ(f.segs[seg].flags & SEGD_F_DIE_RELOC, SEGD_F_DIE_RELOC);
        retire(1u << col);
        pool().recovery_failed = failed;
        plat::log_capture log;
        ASSERT_EQ(report(col), 0);
        if (!failed) {
            EXPECT_EQ(pool().finished_cols, 0x4u);
            EXPECT_FALSE(in(PB_MB, P));
            EXPECT_EQ(f.segs[seg].flags & SEGD_F_DIE_RELOC, 0u);
        } else {
            // The second column of the pool: finished, but unusable.
            EXPECT_EQ(pool().finished_cols, 0x44u);
            EXPECT_EQ(pool().unusable, 1u);
        }
        EXPECT_EQ(log.contains("Recovery from bad flash die (DU 2) couldn't complete"),
                  failed == 1);
        EXPECT_EQ(log.contains("Recovery from bad flash die (DU 2) completed"), failed == 0);
        // Finished: a further report changes nothing.
        const u32 q = queued();
        f.segs[76].hdr.type = SEG_TYPE_PASSIVE;
        fl.bad.erase(row(76, 0));
        ASSERT_EQ(report(col), 0);
        EXPECT_EQ(queued(), q);
        fl.bad[row(76, 0)] = 0x44;
    }
}

// A segment whose data the relocation moved is erased and written again
// while the column's recovery still runs: it is new data, which the next
// column to fail in the pool relocates like any other (skipped, its rows
// would never be carried into that column and its recovery never end).
TEST_F(die, ASegmentErasedDuringTheRecoveryIsRelocatedForTheNextColumn)
{
    // 70 goes round; 71 keeps the first recovery running. The pool's other
    // segments are more worn, so the erase takes 70 first.
    for (u32 s = FIRST; s <= LAST; s++)
        f.segs[s].hdr.erase_count = 5;
    f.segs[70].hdr.erase_count = 0;
    f.segs[70].hdr.type = SEG_TYPE_PASSIVE;
    f.segs[71].hdr.type = SEG_TYPE_PASSIVE;
    resort();
    ASSERT_EQ(report(2), 0);
    ASSERT_EQ(f.segs[70].flags & SEGD_F_DIE_RELOC, SEGD_F_DIE_RELOC);
    // The handler moved 70's rows (retired at the column) and its data.
    for (u32 r = 0; r < 2; r++)
        fl.bad[row(70, r)] |= 0x4;
    atomic_set(&f.segs[70].bb_refs, 0);
    ASSERT_NO_FATAL_FAILURE(erase(70));
    EXPECT_EQ(f.segs[70].flags & SEGD_F_DIE_RELOC, 0u);
    // Taken by a writer and filled.
    segment_descriptor *sd = nullptr;
    ASSERT_EQ(btu_wl_alloc_seg(&f, &pool(), 2, 0, &sd), 0);
    ASSERT_EQ(sd, &f.segs[70]);
    sd->hdr.type = SEG_TYPE_PASSIVE;
    // A second column fails before the first is finished.
    const u32 q = queued();
    ASSERT_EQ(report(5), 0);
    EXPECT_EQ(f.segs[70].flags & SEGD_F_DIE_RELOC, SEGD_F_DIE_RELOC);
    EXPECT_EQ(queued(), q + 2) << "70's rows in use at column 5 queued for relocation";
}

// A second column: the multi-die line, and the pool unusable when its
// recovery is done.
TEST_F(die, ASecondColumnMakesThePoolUnusableWhenDone)
{
    f.segs[70].hdr.type = SEG_TYPE_PASSIVE;
    resort();
    ASSERT_EQ(report(2), 0);
    retire(0x4);
    ASSERT_EQ(report(2), 0);
    ASSERT_EQ(pool().finished_cols, 0x4u);
    {
        plat::log_capture log;
        ASSERT_EQ(report(5), 0);
        EXPECT_TRUE(log.contains("Starting recovery"));
        EXPECT_TRUE(log.contains("Device a0 (DU 2) encountered multi die failure"));
    }
    EXPECT_EQ(pool().dead_cols, 0x24u);
    EXPECT_EQ(f.du[P].degraded_cols, 0x24u);
    EXPECT_EQ(f.bad_pools, 1u);
    retire(0x20);
    plat::log_capture log;
    ASSERT_EQ(report(5), 0);
    EXPECT_TRUE(log.contains("DU 2 marked unusable"));
    EXPECT_EQ(pool().unusable, 1u);
    EXPECT_TRUE(in(PB_MB, P));
    EXPECT_EQ(pool().finished_cols, 0x24u);
}

// A column already retired in every segment that holds data is finished at
// once: nothing dirtied, nothing relocated, no recovery message; the pool's
// mark only with a second failed column.
TEST_F(die, AColumnRetiredEverywhereIsFinishedWithoutRelocation)
{
    f.segs[70].hdr.type = SEG_TYPE_PASSIVE;
    retire(0x4 | 0x10);
    plat::log_capture log;
    ASSERT_EQ(report(2), 0);
    EXPECT_EQ(pool().finished_cols, 0x4u);
    EXPECT_FALSE(in(PB_MB, P));
    EXPECT_EQ(f.segs[FIRST].hdr.type, SEG_TYPE_FREE);
    EXPECT_EQ(queued(), 0u);
    ASSERT_EQ(report(4), 0);
    EXPECT_EQ(pool().finished_cols, 0x14u);
    EXPECT_TRUE(in(PB_MB, P));
    EXPECT_FALSE(log.contains("Starting recovery"));
    EXPECT_FALSE(log.contains("multi die failure"));
    EXPECT_EQ(f.relocated_segs, 0u);
}

// Metadata segments with a row still in use go to their retention
// relocation, at the first report only; repeated reports move passive data
// alone.
TEST_F(die, MetadataSegmentsGoToTheirRetentionRelocation)
{
    // The metadata log takes the retention request.
    ASSERT_EQ(btu_trans_init(&f, &zp), 0);
    ASSERT_EQ(btu_mtlog_init_ds(&f, 0), 0);
    f.segs[70].hdr.type = SEG_TYPE_RMAPL0_PASSIVE;
    f.segs[71].hdr.type = SEG_TYPE_RMAPL1_ACTIVE;
    f.segs[72].hdr.type = SEG_TYPE_MTLOG_PASSIVE;
    resort();
    ASSERT_EQ(report(2), 0);
    // The map segments are flagged for their list's collection.
    EXPECT_TRUE(segd_flags(&f.segs[70]) & SEGD_F_MAP_RELOC);
    EXPECT_TRUE(segd_flags(&f.segs[71]) & SEGD_F_MAP_RELOC);
    // None of them is data for the bad-block handler.
    EXPECT_EQ(f.relocated_segs, 0u);
    EXPECT_EQ(queued(), 0u);
    ASSERT_EQ(report(2), 0);
    EXPECT_EQ(f.relocated_segs, 0u);
    btu_mtlog_deinit_ds(&f, 0);
    btu_trans_deinit(&f);
}

// Segment relocation by the rows' bad columns and the layouts there are.
TEST_F(die, RelocationQueuesUsableRowsAndMarksTheRest)
{
    struct row_case {
        const char *why;
        u8 cols;
        bool bbr;
        bool pre_queued; // a RELOCATE of the row is queued already
        bool ring_full;
        int rc;
        u32 queued;
        int refs;
        bool marked;
    } cases[] = {
        {"one bad column, bad-block layout", 0x4, true, false, false, 0, 1, 1, false},
        {"two bad columns", 0x6, true, false, false, 0, 0, 0, true},
        {"one bad column, no such layout", 0x4, false, false, false, 0, 0, 0, true},
        // A die's relocation does not wait for a block's own.
        {"already queued for relocation", 0x4, true, true, false, 0, 1, 1, false},
        {"queue full", 0x4, true, false, true, -ENOSPC, 0, 0, false},
    };
    u32 seg = 80;
    f.du[P].degraded_cols = 0x8;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        segment_descriptor *sd = &f.segs[seg];
        fl.bad[row(seg, 0)] = c.cols;
        fl.bad[row(seg, 1)] = 0x6; // the second row: never usable
        f.wbl_slot[1][0] = c.bbr ? &h.bbr : nullptr;
        bbh_work_queue &ring = bbh_of(&f)->q[BBH_RING_NORMAL];
        if (c.pre_queued) {
            ASSERT_EQ(add_badblock_work_relocate(bbh_of(&f), (u32)(row(seg, 0) / f.blk_size),
                                                 RELOCATE, 3, 12, 0),
                      0);
        }
        const u32 tail = ring.tail;
        if (c.ring_full) ring.tail = (ring.head + 1) % ring.slots;
        const u32 q = queued();
        fl.forced.clear();
        EXPECT_EQ(btu_relocate_seg(&f, sd), c.rc);
        EXPECT_EQ(queued() - q, c.queued);
        EXPECT_EQ(atomic_read(&sd->bb_refs), c.refs);
        const bool first_marked =
            !fl.forced.empty() && fl.forced.front() == std::make_pair(row(seg, 0), (u8)0x8);
        EXPECT_EQ(first_marked, c.marked);
        // The walk ends at a queuing failure; otherwise the second row is
        // marked with the pool's failed columns.
        EXPECT_EQ(!fl.forced.empty() && fl.forced.back() == std::make_pair(row(seg, 1), (u8)0x8),
                  c.rc == 0);
        ring.tail = tail;
        seg++;
    }
    f.wbl_slot[1][0] = &h.bbr;
}

TEST_F(die, BlockedPoolsReadAsAllBits)
{
    EXPECT_EQ(qftl_btu_pool_is_blocked(&f, 3), 0);
    qftl_btu_pool_mark_blocked(&f, 3);
    EXPECT_EQ(qftl_btu_pool_is_blocked(&f, 3), -1);
    EXPECT_EQ(qftl_btu_pool_is_blocked(&f, 2), 0);
    qftl_btu_pool_clear_blocked(&f, 3);
    EXPECT_EQ(qftl_btu_pool_is_blocked(&f, 3), 0);
}

// The alternates' erase block: alternate 0 when the second was used, both
// when the write failed, nothing for other codes; a failed marking leaves
// the instance read-only.
TEST_F(die, AlternatesRetireTheirEraseBlock)
{
    ASSERT_EQ(btu_trans_init(&f, &zp), 0);
    // The pool's alternate segment names both alternates inside erase block 9.
    segment_descriptor alt_seg{};
    const u32 w1 = 9 * f.wbs_per_eb + 1, w2 = 9 * f.wbs_per_eb + 2;
    memcpy(reinterpret_cast<u8 *>(&alt_seg.hdr) + ALT_HDR_ALT1, &w1, 4);
    memcpy(reinterpret_cast<u8 *>(&alt_seg.hdr) + ALT_HDR_ALT2, &w2, 4);
    segment_descriptor *alt_segs[FTL_MAX_POOLS] = {};
    alt_segs[P] = &alt_seg;
    alt_write_location alts{};
    alts.alt_segment = alt_segs;
    f.alt = &alts;
    const u64 at = 10 * eb; // erase block 9, then e = 1
    struct {
        u32 status;
        size_t marks;
    } cases[] = {{BLK_EWT_ALT2_USED, 1}, {BLK_EWT_WRITE_FAIL, 2}, {BLK_EWT_ALT1_USED, 0}};
    for (const auto &c : cases) {
        fl.marked.clear();
        EXPECT_EQ(qftl_btu_mark_bad_on_alternates(&f, P, 1, 0x5000 | c.status), 0);
        ASSERT_EQ(fl.marked.size(), c.marks) << c.status;
        for (const auto &m : fl.marked)
            EXPECT_EQ(m, std::make_pair(at, (u8)0xFF));
    }
    fl.mark_rc[at] = -EIO;
    {
        plat::log_capture log;
        EXPECT_EQ(qftl_btu_mark_bad_on_alternates(&f, P, 1, BLK_EWT_ALT2_USED), -EIO);
        EXPECT_TRUE(btu_is_readonly(&f));
        EXPECT_TRUE(log.contains("Markbad failed on offset"));
    }
    // A pool that lost its alternate segment while the card still had the
    // old pair armed: nothing to retire, the instance stops writing.
    f.state &= ~FTL_ST_READONLY;
    fl.marked.clear();
    alt_segs[P] = nullptr;
    plat::log_capture log;
    EXPECT_EQ(qftl_btu_mark_bad_on_alternates(&f, P, 1, BLK_EWT_WRITE_FAIL), -1);
    EXPECT_TRUE(btu_is_readonly(&f));
    EXPECT_TRUE(log.contains("Get current alternates for pool=2 failed with ret=-1"));
    EXPECT_TRUE(fl.marked.empty());
    f.alt = nullptr;
}

// Writers racing the failure of their pools' dies.
namespace race
{
// 256 segments of four two-plane rows in 8 pools; pools 2 and 3, and 4 and
// 5, share a write group; pools 3 and 5 take the metadata log now and then.
constexpr u32 SEGS = 256, POOLS = 8, EBS = 8;

struct rig {
    page_pool pool_; // the bad-block handler's rings
    hand_instance h;
    ftl_instance &f = *h.fi;
    mem_flash fl;
    sb_flash_ops io = fl.ops();
    ndm_zone_params zp{};

    rig()
    {
        snprintf(f.name, sizeof(f.name), "a0");
        EXPECT_EQ(
            ncxcommon::fmmdebug_register_impl("dierace", 1, 3, 0, &f.dbg, FMM_REVISION, "NCX"), 0);
        segh_geometry(f, &io, SEGS, POOLS);
        f.ebs_per_seg = EBS;
        f.seg_size = EBS * f.eb_size;
        f.wbs_per_seg = EBS * f.wbs_per_eb;
        f.blks_per_seg = EBS * f.blks_per_eb;
        f.seg_shift = (u32)__builtin_ctz(f.blks_per_seg);
        f.device_size = (u64)SEGS * f.seg_size;
        f.write_blocks = (u32)(f.device_size / f.wb_size);
        f.pool_size = f.device_size / POOLS;
        fl.eb_size = f.eb_size;
        f.data_segs = SEGS;
        f.planes = 2;
        f.bb_limit = f.bb_warning_limit = ~0ull;
        spin_lock_init(&f.state_lock);
        sema_init(&f.die_sem, 1);
        EXPECT_EQ(btu_seg_init_segh_locations(&f), 0);
        EXPECT_EQ(btu_seg_prepare(&f), 0);
        EXPECT_EQ(btu_seg_init(&f), 0);
        for (u32 s = 0; s < SEGS; s++)
            if (f.segs[s].hdr.type != SEG_TYPE_RESERVED) f.segs[s].hdr.type = SEG_TYPE_FREE;
        zp.num_dus = POOLS;
        for (u32 p = 0; p < POOLS; p++) {
            zp.du[p].flags = 1;
            zp.du[p].wrgrp = zp.du[p].mscb = (u16)(p == 2 || p == 4 ? p + 1 : p);
            f.du[p].wrgrp = f.du[p].wow_grp = zp.du[p].wrgrp;
        }
        EXPECT_EQ(btu_aseg_init1(&f), 0);
        EXPECT_EQ(btu_fseg_init_ds(&f), 0);
        EXPECT_EQ(btu_aseg_init2(&f, &zp), 0);
        EXPECT_EQ(badblock_handler_init_ds(&f), 0);
        // The writers commit on their own.
        f.force_commit = [](void *, u32, u32, u32, u32) { return 0; };
    }
    // Free segments of the pools that neither fail nor take metadata.
    u32 healthy_free()
    {
        u32 n = 0;
        for (u32 p : {1u, 6u, 7u}) {
            btu_wl_lock_pool(&f.wl_pools[p]);
            n += f.wl_pools[p].free_cnt;
            btu_wl_unlock_pool(&f.wl_pools[p]);
        }
        return n;
    }
    ~rig()
    {
        badblock_handler_deinit_ds(&f);
        btu_aseg_deinit2(&f);
        btu_fseg_deinit_ds(&f);
        btu_aseg_deinit1(&f);
        btu_seg_deinit(&f, 0);
        ncxcommon::fmmdebug_unregister(f.dbg);
    }
};

// A pool's die failure driven into a writer's allocation, between the
// preparation of the pool's slot and the hand-out of its blocks: the writer
// that prepares the armed pool (after `skip` allocations from it) has the
// failure run on another thread and waits until that thread is done or
// asleep. The failure must wait for the allocation: emptied slots there
// leave the writer cutting blocks from a segment the failure turned passive
// (and a writer that looks at its slot again after that, a null segment).
struct die_in_window {
    ftl_instance &f;
    std::atomic<int> armed{-1}, skip{0}, rc{0}, allocs{0};
    std::atomic<u32> cols{0};
    std::atomic<bool> fired{false};
    std::atomic<u64> failed_pools{0};
    // One failure's thread: it outlives its plan entry (the writer may
    // look at its task), so what it reports is its own, not the next one's.
    struct shot {
        std::atomic<task_struct *> task{nullptr};
        std::atomic<bool> done{false}, released{false};
    };
    std::vector<std::thread> failers; // joined at the end: one may wait for its writer
    // A plan of failures, {pool, columns} in turn, one armed every `every`
    // allocations; while one is armed the erase thread holds every other
    // pool, so the next writer to choose a pool takes the armed one.
    std::mutex mu;
    std::vector<std::pair<u32, u32>> plan;
    size_t next = 0;
    int every = 0;
    u64 held = 0;
    static inline die_in_window *self;

    explicit die_in_window(ftl_instance &fi) : f(fi)
    {
        self = this;
        aseg_prepared_hook = hook;
    }
    ~die_in_window()
    {
        aseg_prepared_hook = nullptr;
        finish();
        self = nullptr;
    }
    void arm(u32 pool, u32 c, int after = 0)
    {
        fired = false;
        cols = c;
        skip = after;
        armed = (int)pool;
    }
    // The failures' first error, once they are over.
    int finish()
    {
        for (auto &t : failers)
            join_idle(t);
        failers.clear();
        return rc;
    }
    bool plan_done()
    {
        std::lock_guard<std::mutex> g(mu);
        return next == plan.size() && fired;
    }
    // The metadata log moves only while no failure is armed: an armed pool
    // left in META would be chosen by no one.
    void toggle_meta(u64 bits)
    {
        std::lock_guard<std::mutex> g(mu);
        if (armed < 0) __atomic_fetch_xor(&f.bmap[PB_META].w[0], bits, __ATOMIC_SEQ_CST);
    }
    void arm_next()
    {
        std::lock_guard<std::mutex> g(mu);
        if (armed >= 0 || next == plan.size() || allocs < (int)(next + 1) * every) return;
        const auto [p, c] = plan[next++];
        held = ~(1ull << p) & ((1ull << POOLS) - 1);
        __atomic_fetch_and(&f.bmap[PB_META].w[0], ~(1ull << p), __ATOMIC_SEQ_CST);
        __atomic_fetch_or(&f.bmap[PB_ERASE].w[0], held, __ATOMIC_SEQ_CST);
        arm(p, c);
    }
    // What a stalled plan shows.
    std::string state()
    {
        std::lock_guard<std::mutex> g(mu);
        char b[160];
        snprintf(b, sizeof(b), "plan %zu/%zu armed %d fired %d inuse %llx metawg %llx erase %llx",
                 next, plan.size(), armed.load(), (int)fired,
                 (unsigned long long)f.bmap[PB_INUSE].w[0],
                 (unsigned long long)f.bmap[PB_DU_META_WRGRP].w[0],
                 (unsigned long long)f.bmap[PB_ERASE].w[0]);
        std::string st = b;
        for (int x : {PB_META, PB_DIE, PB_SEGH, PB_SB, PB_BLOCKED, PB_SKIPPED})
            st += " b" + std::to_string(x) + "=" + std::to_string(f.bmap[x].w[0]);
        for (u32 p = 0; p < POOLS; p++)
            st += " f" + std::to_string(p) + "=" + std::to_string(f.wl_pools[p].free_cnt);
        return st;
    }
    void release_others()
    {
        std::lock_guard<std::mutex> g(mu);
        __atomic_fetch_and(&f.bmap[PB_ERASE].w[0], ~held, __ATOMIC_SEQ_CST);
        held = 0;
    }
    u32 active_in(u32 pool)
    {
        u32 n = 0;
        for (u32 s = pool * (SEGS / POOLS); s < (pool + 1) * (SEGS / POOLS); s++) {
            spin_lock(&f.segs[s].lock);
            n += (f.segs[s].hdr.type & SEG_TYPE_ACTIVE) != 0;
            spin_unlock(&f.segs[s].lock);
        }
        return n;
    }
    static void hook(ftl_instance *, u32 pool)
    {
        die_in_window *w = self;
        w->allocs++;
        if (w->every) w->arm_next();
        // Writers of one pool come here one at a time (its slot mutex).
        if (w->armed != (int)pool) return;
        if (w->skip > 0) {
            w->skip--;
            return;
        }
        const u32 before = w->active_in(pool);
        auto sh = std::make_shared<shot>();
        std::thread t([w, pool, sh, cols = w->cols.load()] {
            sh->task = current;
            if (const int rc = qftl_btu_mark_subchannel_bad(&w->f, pool, cols)) w->rc = rc;
            sh->done = true;
            // The task lives on while the writer may look at it.
            EXPECT_TRUE(eventually([&] { return sh->released.load(); }, 30000))
                << "the writer never let the failure of pool " << pool << " go";
        });
        {
            std::lock_guard<std::mutex> g(w->mu);
            w->failers.push_back(std::move(t));
        }
        EXPECT_TRUE(eventually([&] {
            task_struct *k = sh->task;
            return sh->done || (k && plat::task_sleeping(k));
        }));
        EXPECT_EQ(w->active_in(pool), before)
            << "the slots of pool " << pool << " were emptied under an allocation";
        w->release_others();
        sh->released = true;
        w->failed_pools |= 1ull << pool;
        w->fired = true;
        w->armed = -1;
    }
};

// A writer that holds the failing pool keeps cutting blocks from its slots
// (the only pool it may use) while the pool's failure is handled: the slots
// are emptied only between its allocations, never under one.
TEST(die_race, APoolFailingUnderItsWriterIsDeactivatedBetweenAllocations)
{
    virtual_clock clk;
    const int rounds = stress(4);
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        rig r;
        ftl_instance &f = r.f;
        const u32 P = 5, bpw = f.blks_per_wb, bpe = f.blks_per_eb;
        // The erase thread holds every other pool.
        for (u32 p = 0; p < POOLS; p++)
            if (p != P) f.bmap[PB_ERASE].w[0] |= 1ull << p;
        // The pool fails under the writer's allocation after a few.
        die_in_window win(f);
        win.arm(P, 1u << round % 8, 3 + round);
        std::vector<std::atomic<u8>> given((size_t)SEGS * f.blks_per_seg);
        std::atomic<int> dup{0}, rc_end{0};
        std::thread w([&] {
            alloc_pool_set a{};
            for (u32 i = 0;; i++) {
                const u32 count = 2 * bpw * (1 + i % 2);
                u32 pbn = 0, flags = 0;
                int fc = 0, sk = 0, tc = 0;
                const int rc = btu_alloc_blocks(&f, count, &pbn, &a, ASEG_SLOT_DATA, ALLOC_HOST, 0,
                                                &fc, &flags, &sk, &tc, 6);
                if (rc) {
                    rc_end = rc;
                    break;
                }
                EXPECT_EQ(f.segs[pbn >> f.seg_shift].pool, P);
                const bool single = flags == ALLOC_F_SINGLE_PLANE;
                const u32 per = count / 2;
                for (u32 plane = 0; plane < (single ? 1u : 2u); plane++)
                    for (u32 k = 0; k < per; k++)
                        if (given[pbn + plane * bpe + k].exchange(1)) dup++;
                btu_put_blocks(&f, (int)(single ? per : count), pbn);
            }
            btu_commit_alloc(&f, &a);
        });
        join_idle(w);
        EXPECT_TRUE(win.fired);
        EXPECT_EQ(win.finish(), 0);
        // Once the pool's segments are gone the writer gives up.
        EXPECT_EQ(rc_end.load(), -EBUSY);
        EXPECT_EQ(dup.load(), 0);
        EXPECT_EQ(btu_num_du_inuse(&f), 0u);
        for (u32 s = P * (SEGS / POOLS); s < (P + 1) * (SEGS / POOLS); s++)
            EXPECT_NE(f.segs[s].hdr.type, SEG_TYPE_ACTIVE) << s;
        f.bmap[PB_ERASE] = pool_bmap{};
    }
}

// Writers on both planes with allocations of mixed sizes, single-plane
// while the metadata pool is in their write group, while dies of their
// pools fail: no block is handed out twice.
TEST(die_race, WritersOfMixedSizesWhileDiesFailNeverShareABlock)
{
    virtual_clock clk;
    const int rounds = stress(3);
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        rig r;
        ftl_instance &f = r.f;
        const u32 bpw = f.blks_per_wb, bpe = f.blks_per_eb;
        ASSERT_GE(bpe, 4 * bpw);
        die_in_window win(f);
        for (u32 p : {2u, 3u, 4u})
            win.plan.emplace_back(p, 1u << (p + round) % 8);
        win.every = 40;
        std::vector<std::atomic<u8>> given((size_t)SEGS * f.blks_per_seg);
        std::atomic<int> dup{0}, failed{0}, allocs{0}, live{8};
        std::atomic<bool> stop{false};
        std::vector<std::thread> ts;
        for (u32 t = 0; t < 8; t++)
            ts.emplace_back([&, t] {
                std::minstd_rand rnd(round * 8 + t + 1);
                alloc_pool_set a{};
                // Stop while the pools that keep working still hold free
                // segments for every writer's next replacement.
                while (!stop && r.healthy_free() > 24) {
                    // The metadata log comes and goes on pools 3 and 5: the
                    // writes of their group peers are single-plane while it
                    // is there.
                    if (rnd() % 4 == 0) win.toggle_meta(rnd() % 2 ? 1ull << 3 : 1ull << 5);
                    // A footprint on a failed pool keeps its write group
                    // from being chosen, and the pool yields no blocks: with
                    // every other pool held for the next failure (armed on
                    // the failed pool's peer) no one would allocate again.
                    // The writer lets it go first.
                    if (a.pools.w[0] & win.failed_pools) btu_commit_alloc(&f, &a);
                    const u32 count = 2 * bpw * (1 + rnd() % 2);
                    const int slot = (int)(rnd() % 2);
                    u32 pbn = 0, flags = 0;
                    int fc = 0, sk = 0, tc = 0;
                    const int rc = btu_alloc_blocks(&f, count, &pbn, &a, slot, ALLOC_GC, 0, &fc,
                                                    &flags, &sk, &tc, 2);
                    if (rc) {
                        failed++;
                        break;
                    }
                    const bool single = flags == ALLOC_F_SINGLE_PLANE;
                    const u32 per = count / 2;
                    for (u32 plane = 0; plane < (single ? 1u : 2u); plane++)
                        for (u32 k = 0; k < per; k++)
                            if (given[pbn + plane * bpe + k].exchange(1)) dup++;
                    btu_put_blocks(&f, (int)(single ? per : count), pbn);
                    if (rnd() % 3 == 0) btu_commit_alloc(&f, &a);
                    allocs++;
                }
                btu_commit_alloc(&f, &a);
                live--;
            });
        const auto wait_allocs = [&](int n) {
            const int at = allocs + n;
            // Asleep for virtual time while it polls (writers all in their
            // one-tick pause wait for a jump of the clock).
            EXPECT_TRUE(eventually(
                [&] { return allocs >= at || failed != 0 || r.healthy_free() <= 24 || live == 0; },
                30000))
                << "the writers stopped allocating: " << win.state();
        };
        // A column of three pools fails while they write, each failure under
        // an allocation from its pool; the others keep their free segments.
        // Bounded: a plan that stalls fails with its state, and lets the
        // writers go so they can be joined.
        if (!eventually([&] { return win.plan_done() || failed != 0 || live == 0; }, 30000)) {
            ADD_FAILURE() << "the plan of failures stalled: " << win.state();
            win.release_others();
            stop = true;
        }
        EXPECT_TRUE(win.plan_done());
        wait_allocs(40);
        stop = true;
        for (auto &t : ts)
            join_idle(t);
        EXPECT_EQ(win.finish(), 0);
        EXPECT_EQ(dup.load(), 0);
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(btu_num_du_inuse(&f), 0u);
        for (u32 p : {2u, 3u, 4u})
            EXPECT_NE(f.wl_pools[p].dead_cols, 0u) << p;
    }
}
} // namespace race

} // namespace
} // namespace ncx_test
