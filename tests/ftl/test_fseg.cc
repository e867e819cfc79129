// Free and dirty pools, the GC triggers and the marking of bad rows on a
// hand-built instance: the segment-header area over flash held in memory
// (the records that marking writes land there), bad rows from the same
// table, no scheduler behind it.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "btu_fseg.h"
#include "btu_segh.h"
#include "btu_super.h"
#include "fmm_debug.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "mem_flash.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "plat/seq_file.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{
// 128 segments in 4 pools of 32; the superblock region and the header area
// take segments 0 to 37, so pool 0 has none to give and pool 1 has 26.
constexpr u32 NSEGS = 128, POOLS = 4, PER_POOL = 32, FIRST_USABLE = 38;

// Swaps the request word with 0 and returns the bits that were posted. A call whose result is
// dropped empties the word, so the next call reports what was asked for in between and nothing
// older.
int gc_rq(ftl_instance &f)
{
    return (int)__atomic_exchange_n(&f.gc.request, 0u, __ATOMIC_SEQ_CST);
}

// Fixture for the pool cases. SetUp leaves an instance whose usable segments are all typed free
// but not yet sorted; a test retypes the segments it cares about and then calls up() to build the
// pools from them. Member order matters, since f refers into h and io is made from fl.
struct pools : ::testing::Test {
    hand_instance h;
    ftl_instance &f = *h.fi;
    mem_flash fl;
    sb_flash_ops io = fl.ops();
    // Holds the process-wide default taken before SetUp raises it, so that TearDown can put it
    // back for the tests that run later in the same process.
    int severity = ncxcommon::default_severity;
    u64 eb = 0;

    // The order matters: the debug feature is registered before its severity is raised, the
    // geometry is set before the erase block size is read from it, and the flash table gets that
    // size before the header area is located, prepared and started over it.
    void SetUp() override
    {
        ncxcommon::default_severity = 7;
        snprintf(f.name, sizeof(f.name), "a0");
        snprintf(f.serial, sizeof(f.serial), "SN42");
        ASSERT_EQ(
            ncxcommon::fmmdebug_register_impl("fsegtest", 1, 7, 0, &f.dbg, FMM_REVISION, "NCX"), 0);
        WRITE_ONCE(f.dbg->severity, 7); // past what a user may set: the information lines too
        segh_geometry(f, &io, NSEGS, POOLS);
        eb = f.eb_size;
        fl.eb_size = eb;
        // The passive threshold the GC cases count against: 40 used segments ask for a regular GC,
        // 39 do not. AllocationRunsTheTriggersOnlyOnceRunning lowers it to 0.
        f.data_segs = 40;
        // No superblock here: the rows these cases retire stay within the budget.
        f.bb_limit = f.bb_warning_limit = ~0ull;
        ASSERT_EQ(btu_seg_init_segh_locations(&f), 0);
        ASSERT_EQ(btu_seg_prepare(&f), 0);
        ASSERT_EQ(btu_seg_init(&f), 0);
        // Ties FIRST_USABLE to what the header area really took. If the reserved region ended
        // below segment 37, the counts derived from 128 - 38 = 90 usable segments would no longer
        // hold.
        ASSERT_EQ(f.segs[FIRST_USABLE - 1].hdr.type, SEG_TYPE_RESERVED);
        // Types are written straight into the headers in memory. btu_fseg_init_ds sorts by them
        // later, so this has to come before up().
        for (u32 s = FIRST_USABLE; s < NSEGS; s++)
            f.segs[s].hdr.type = SEG_TYPE_FREE;
    }
    void TearDown() override
    {
        // The pools go first and the segment headers after them, the reverse of the start. Both
        // steps are conditional because some cases never call up(), and a failed assertion can end
        // SetUp halfway.
        if (f.wl_pools) btu_fseg_deinit_ds(&f);
        if (f.mod[FTL_MOD_SEG]) btu_seg_deinit(&f, 0);
        ncxcommon::fmmdebug_unregister(f.dbg);
        ncxcommon::default_severity = severity;
    }
    // Kept out of SetUp so that a test can first set types, erase counts and sequence numbers: the
    // trees and counters are built from the headers at this moment.
    void up() { ASSERT_EQ(btu_fseg_init_ds(&f), 0); }
    wl_pool &pool(u32 p) { return f.wl_pools[p]; }
    // Sets the bit of pool p in one of the pool bitmaps, 64 pools to a word: pool 3 is value 8 in
    // word 0, which is how the allocation register prints it in hex.
    void set(u32 bmap, u32 p) { f.bmap[bmap].w[p / 64] |= 1ull << (p % 64); }

    std::string show(ncxcommon::proc_reg &r, u64 rows)
    {
        // Calls the register's show routine once per row and joins the text. The routine gets the
        // address of a copy of the counter, so it cannot disturb the loop by writing through it.
        return ncx_test::seq_text([&](seq_file *m) {
            for (u64 it = 0; it < rows; it++) {
                u64 i = it;
                EXPECT_EQ(r.seq_show(m, &r, &i), 0);
            }
        });
    }
    // Whether the tree holds the segment, by its own order.
    bool in_tree(const seg_tree &t, const segment_descriptor *sd)
    {
        // A search by key, equal keys ordered by segment number. The key is computed from the
        // segment as it is now, so one whose key changed after insertion may be missed although it
        // is still linked in.
        const segment_descriptor *n = t.root;
        while (n) {
            if (n == sd) return true;
            const u32 a = t.key(sd), b = t.key(n);
            n = (a < b || (a == b && sd->hdr.seg_no < n->hdr.seg_no)) ? n->rb_left : n->rb_right;
        }
        return false;
    }
};

// Six of the 90 usable segments lose their free type (40, 41, 42, 70, 100 and 101), which leaves
// 84 free. Segment 71 only gets a sequence number and stays free, yet its pool must still pick up
// 77 as the newest.
TEST_F(pools, StartUpSortsAndCountsEverySegment)
{
    f.segs[40].hdr.type = SEG_TYPE_DIRTY;
    f.segs[41].hdr.type = SEG_TYPE_BAD;
    f.segs[42].hdr.type = SEG_TYPE_MTLOG_PASSIVE;
    f.segs[42].hdr.erase_count = 9;
    f.segs[70].hdr.type = SEG_TYPE_RMAPL0_PASSIVE;
    f.segs[71].hdr.alloc_seq = 77;
    f.segs[100].hdr.type = SEG_TYPE_DIRTY;
    f.segs[101].hdr.type = SEG_TYPE_DIRTY;
    up();
    EXPECT_EQ(atomic_read(&f.free_segs), (int)(NSEGS - FIRST_USABLE - 6));
    EXPECT_EQ(atomic_read(&f.dirty_segs), 3);
    EXPECT_EQ(atomic_read(&f.bad_segs), 1);
    // Pool 1 has segment 40 dirty and pool 3 has 100 and 101. The count is of pools with something
    // to erase, so the second dirty segment of pool 3 adds nothing.
    EXPECT_EQ(atomic_read(&f.ee_pools), 2); // pools 1 and 3
    EXPECT_EQ(get_total_dirty_segs(&f), 3u);
    EXPECT_EQ(get_total_free_segs(&f), NSEGS - FIRST_USABLE - 6);
    EXPECT_EQ(atomic_read(&pool(0).total_cnt), 0);
    EXPECT_EQ(atomic_read(&pool(1).total_cnt), 25); // 26 less the bad one
    EXPECT_EQ(pool(1).dirty_cnt, 1u);
    EXPECT_EQ(pool(1).mtlog_alloc, 1u);
    EXPECT_EQ(pool(1).max_ec, 9u);
    EXPECT_EQ(pool(1).max_ec_seg, 42u);
    EXPECT_EQ(pool(2).map_cnt, 1u);
    EXPECT_EQ(pool(2).alloc_seq, 77u);
    EXPECT_EQ(pool(3).first_seg, 96u);
    EXPECT_EQ(pool(3).last_seg, 127u);
    EXPECT_EQ(f.erase_credits, 1u);
    EXPECT_EQ(f.erase_credits_max, 1u);
    EXPECT_TRUE(in_tree(pool(1).dirty_tree, &f.segs[40]));
    EXPECT_TRUE(in_tree(pool(1).used_tree, &f.segs[42]));
    EXPECT_TRUE(in_tree(pool(3).free_tree, &f.segs[127]));
}

TEST_F(pools, APoolWhoseRowsAllLoseAColumnIsABadPool)
{
    // Every row of pool 2 has column 3 bad, one with column 0 as well; pool
    // 3 has column 3 bad everywhere but in one row.
    for (u64 off = 64 * (u64)f.seg_size; off < 96 * (u64)f.seg_size; off += eb)
        fl.bad[off] = 0x8;
    // Column 0 is bad in this one row only. The dead columns are those bad in all rows of the
    // pool, so 0x8 and 0x9 together must still give 0x8.
    fl.bad[70 * (u64)f.seg_size] = 0x9;
    // The bound stops one erase block short, so the last row of segment 127 stays good. That
    // single row is enough to keep column 3 of pool 3 from counting as dead.
    for (u64 off = 96 * (u64)f.seg_size; off < 128 * (u64)f.seg_size - eb; off += eb)
        fl.bad[off] = 0x8;
    plat::log_capture log;
    up();
    EXPECT_EQ(pool(2).dead_cols, 0x8u);
    EXPECT_EQ(pool(3).dead_cols, 0u);
    EXPECT_EQ(f.bad_pools, 1u);
    EXPECT_TRUE(log.contains("Pool 2, all EBs bad 8"));
}

// The zone's age runs from its creation on the instance's clock; a clock
// behind the creation gives age 0, and a segment erased "later" than now
// is 0 seconds old, never the largest age (retention took every segment of
// such a zone for over age and rewrote the header area until it ran out).
TEST_F(pools, AgesNeverWrapBelowZero)
{
    manual_clock clk;
    // Sets the reference second to the present one, at 100 ticks a second. No time has passed
    // since, so up_time alone is the instance's clock in these rows.
    f.up_tick = jiffies / 100;
    struct {
        u64 up, created;
        u32 erased, zone_age, seg_age;
    } rows[] = {
        {1000, 400, 100, 600, 500},
        {400, 1000, 0, 0, 0},
        {1000, 400, 900, 600, 0},
    };
    // First row: 1000 - 400 gives a zone age of 600, and a segment erased at age 100 is 500 old.
    // Second row: the clock is 600 behind the creation and both ages are 0. Third row: erased at
    // 900, ahead of 600, so the segment is 0 old.
    for (const auto &r : rows) {
        f.up_time = r.up;
        f.create_time = r.created;
        EXPECT_EQ(btu_fseg_age(&f), r.zone_age) << r.up << " " << r.created;
        EXPECT_EQ(btu_seg_age(&f, r.erased), r.seg_age) << r.erased;
    }
}

TEST_F(pools, AllocationTakesTheLeastWornAndSetsItUp)
{
    manual_clock clk;
    f.up_tick = jiffies / 100;
    f.up_time = 1000;
    f.create_time = 400;
    // Erase counts must be set before up(), because they order the free trees built there.
    f.segs[50].hdr.erase_count = 0; // the others get 5
    for (u32 s = FIRST_USABLE; s < 64; s++)
        if (s != 50) f.segs[s].hdr.erase_count = 5;
    up();
    // 300 ticks are 3 seconds, so the clock stands at 1003 and the zone's age is 1003 - 400 = 603,
    // the erase_time expected of each allocated segment below.
    clk.advance_ticks(300);
    struct row {
        u32 type;
        u32 inval;
        u32 mtlog, map;
    } rows[] = {
        {SEG_TYPE_ALT, f.blks_per_seg, 0, 0},
        {SEG_TYPE_USB_ACTIVE, f.blks_per_seg * f.blk_size / f.sec_size, 0, 0},
        {SEG_TYPE_MTLOG_ACTIVE, f.blks_per_seg, 1, 0},
        {SEG_TYPE_RMAPL0_ACTIVE, f.blks_per_seg, 0, 1},
    };
    int free_before = atomic_read(&f.free_segs);
    // A new segment starts wholly invalid. For most types that is its number of blocks; for the
    // USB type it is counted in sectors, hence the blk_size / sec_size factor in the second row.
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        const u32 ma = pool(1).mtlog_alloc, map = pool(1).map_cnt;
        segment_descriptor *sd = btu_get_free_seg(&f, r.type, 1, 2, 0);
        ASSERT_NE(sd, nullptr);
        // Only the first allocation has a unique answer by wear: segment 50 with count 0 against 5
        // elsewhere. Once it is taken the rest of the pool is level.
        if (&r == rows) {
            EXPECT_EQ(sd->hdr.seg_no, 50u);
        }
        EXPECT_EQ(sd->hdr.type, r.type);
        EXPECT_EQ(sd->hdr.erase_time, 603u);
        EXPECT_EQ(sd->invalid_count, r.inval);
        EXPECT_EQ(atomic_read(&f.free_segs), --free_before);
        EXPECT_EQ(pool(1).mtlog_alloc - ma, r.mtlog);
        EXPECT_EQ(pool(1).map_cnt - map, r.map);
        EXPECT_TRUE(in_tree(pool(1).used_tree, sd));
    }
    // An empty pool answers null without stopping the instance, because other pools still have
    // free segments.
    EXPECT_EQ(btu_get_free_seg(&f, SEG_TYPE_ALT, 0, 2, 0), nullptr); // pool 0 has none
    EXPECT_FALSE(btu_is_readonly(&f));
}

TEST_F(pools, OutOfSpaceOnlyWhenNothingIsFreeOrDirtyAnywhere)
{
    // Pools 1 and 2 used up, pool 3 free but blocked.
    for (u32 s = FIRST_USABLE; s < 96; s++)
        f.segs[s].hdr.type = SEG_TYPE_ALT;
    // With segment 60 dirty an erase can still produce space, so the failed allocation is not
    // final. With it in use nothing can be regained outside the blocked pool, and the instance
    // goes read-only.
    struct row {
        bool dirty;
        bool readonly;
    } rows[] = {{true, false}, {false, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.dirty);
        f.segs[60].hdr.type = r.dirty ? SEG_TYPE_DIRTY : SEG_TYPE_ALT;
        // Both passes share one instance, so the read-only state and the blocked bit of the
        // earlier pass have to be cleared before the pools are built again.
        f.state = 0;
        f.bmap[PB_BLOCKED] = {};
        up();
        set(PB_BLOCKED, 3);
        plat::log_capture log;
        EXPECT_EQ(btu_get_free_seg(&f, SEG_TYPE_ALT, 1, 2, 0), nullptr);
        EXPECT_EQ(btu_is_readonly(&f), r.readonly);
        EXPECT_EQ(log.contains("Get free Seg: no free segments left"), r.readonly);
        EXPECT_EQ(log.contains("is in READ-ONLY state"), r.readonly);
        // A blocked pool still gives what it has, read-only or not.
        EXPECT_NE(btu_get_free_seg(&f, SEG_TYPE_ALT, 3, 2, 0), nullptr);
        // up() builds the pools anew in each pass, so they are taken down here first.
        btu_fseg_deinit_ds(&f);
    }
}

TEST_F(pools, EveryPoolBecomesEligibleForErasureOnce)
{
    up();
    // The lambda uses EXPECT because a fatal assertion returns without a value, which does not
    // compile in a function that returns a pointer.
    auto take = [&](u32 p) {
        segment_descriptor *sd = btu_get_free_seg(&f, SEG_TYPE_ALT, p, 2, 0);
        EXPECT_NE(sd, nullptr);
        return sd;
    };
    segment_descriptor *a = take(1), *b = take(1), *c = take(2), *d = take(3);
    // Makes pool 3 look as if an erase were in progress. Marking d dirty then raises dirty_segs to
    // 4 but leaves ee_pools at 2, which would otherwise count that pool twice once the erase ends.
    pool(3).erasing = 1;
    ASSERT_EQ(btu_mark_dirty(&f, a), 0);
    EXPECT_EQ(atomic_read(&f.ee_pools), 1);
    ASSERT_EQ(btu_mark_dirty(&f, b), 0);
    EXPECT_EQ(atomic_read(&f.ee_pools), 1);
    ASSERT_EQ(btu_mark_dirty(&f, c), 0);
    EXPECT_EQ(atomic_read(&f.ee_pools), 2);
    ASSERT_EQ(btu_mark_dirty(&f, d), 0); // the erase thread counts it when it is done
    EXPECT_EQ(atomic_read(&f.ee_pools), 2);
    EXPECT_EQ(atomic_read(&f.dirty_segs), 4);
    EXPECT_EQ(pool(1).dirty_cnt, 2u);
    EXPECT_EQ(a->hdr.type, SEG_TYPE_DIRTY);
    EXPECT_TRUE(in_tree(pool(1).dirty_tree, a));
    EXPECT_FALSE(in_tree(pool(1).used_tree, a));
}

TEST_F(pools, MarkingDirtyByType)
{
    gc_map_enable = 1;
    up();
    segment_descriptor *pd = btu_get_free_seg(&f, SEG_TYPE_PASSIVE, 2, 2, 0);
    segment_descriptor *up = btu_get_free_seg(&f, SEG_TYPE_USB_PASSIVE, 2, 2, 0);
    segment_descriptor *ml = btu_get_free_seg(&f, SEG_TYPE_MTLOG_PASSIVE, 2, 2, 0);
    ASSERT_TRUE(pd && up && ml);
    // The counters are set by hand to different values, so that each marking can be seen to take
    // one from its own counter: 5 to 4 for the data segment, 3 to 2 for the USB one.
    atomic_set(&f.passive_segs, 5);
    atomic_set(&f.usb_passive_segs, 3);
    pd->target_flags = SEG_TGT_GC;
    // The same value goes into both headers to show the contrast: the passive data segment keeps
    // it when marked dirty, the log segment has it cleared as its record is rewritten.
    pd->hdr.eb_cols[0] = 0x1001;
    ml->hdr.eb_cols[0] = 0x1001;
    // Taken after the allocations, so that header writes they may have made are not counted
    // against the markings.
    const size_t written = fl.written.size();
    ASSERT_EQ(btu_mark_dirty(&f, pd), 0);
    ASSERT_EQ(btu_mark_dirty(&f, up), 0);
    EXPECT_EQ(fl.written.size(), written); // passive records are not rewritten
    EXPECT_EQ(atomic_read(&f.passive_segs), 4);
    EXPECT_EQ(atomic_read(&f.usb_passive_segs), 2);
    EXPECT_EQ(pd->target_flags, 0u);
    EXPECT_EQ(pd->hdr.eb_cols[0], 0x1001);
    ASSERT_EQ(btu_mark_dirty(&f, ml), 0);
    EXPECT_GT(fl.written.size(), written);
    EXPECT_EQ(ml->hdr.eb_cols[0], 0);
    EXPECT_EQ(pool(2).mtlog_free, 1u);
    EXPECT_EQ(pool(2).dirty_cnt, 3u);
    EXPECT_EQ(btu_mark_dirty(&f, nullptr), -EINVAL);
}

TEST_F(pools, AMapSegmentNotWhollyInvalidStaysWhereItIs)
{
    f.map_copies = 2;
    f.rmap_bytes_per_seg = 1024;
    // The number of map units a segment holds: its size over 1024 bytes per unit times 2 copies. A
    // map segment may turn dirty only when its invalid count reaches this, so one less must be
    // refused.
    const u32 expected = f.seg_size / 2048;
    up();
    segment_descriptor *shortof = btu_get_free_seg(&f, SEG_TYPE_RMAPL0_PASSIVE, 2, 2, 0);
    segment_descriptor *whole = btu_get_free_seg(&f, SEG_TYPE_RMAPL0_PASSIVE, 2, 2, 0);
    ASSERT_TRUE(shortof && whole);
    ASSERT_EQ(pool(2).map_cnt, 2u);
    shortof->invalid_count = expected - 1;
    whole->invalid_count = expected;
    plat::log_capture log;
    EXPECT_EQ(btu_mark_dirty(&f, shortof), -EINVAL);
    EXPECT_EQ(shortof->hdr.type, SEG_TYPE_RMAPL0_PASSIVE);
    EXPECT_TRUE(in_tree(pool(2).used_tree, shortof));
    // The map count drops on the refused marking too, from 2 to 1, although the segment keeps its
    // type and its place in the used tree. The accepted marking then takes it to 0.
    EXPECT_EQ(pool(2).map_cnt, 1u);
    EXPECT_EQ(pool(2).dirty_cnt, 0u);
    EXPECT_TRUE(log.contains("being marked as dirty inval"));
    EXPECT_EQ(btu_mark_dirty(&f, whole), 0);
    EXPECT_EQ(whole->hdr.type, SEG_TYPE_DIRTY);
    EXPECT_EQ(pool(2).map_cnt, 0u);
}

TEST_F(pools, AZombieKeepsItsPlaceUntilItIsMarkedDirty)
{
    up();
    segment_descriptor *sd = btu_get_free_seg(&f, SEG_TYPE_ALT, 2, 2, 0);
    ASSERT_NE(sd, nullptr);
    const size_t written = fl.written.size();
    // Marking a zombie changes the type and writes the header but moves nothing between trees. The
    // later marking as dirty therefore still finds the segment in the used tree.
    ASSERT_EQ(btu_mark_zombie(&f, sd), 0);
    EXPECT_EQ(sd->hdr.type, SEG_TYPE_ZOMBIE);
    EXPECT_GT(fl.written.size(), written); // written at once
    EXPECT_TRUE(in_tree(pool(2).used_tree, sd));
    ASSERT_EQ(btu_mark_dirty(&f, sd), 0);
    EXPECT_TRUE(in_tree(pool(2).dirty_tree, sd));
}

TEST_F(pools, AFailedHeaderWriteIsReturnedBeforeTheDirtyTree)
{
    up();
    segment_descriptor *sd = btu_get_free_seg(&f, SEG_TYPE_ALT, 2, 2, 0);
    ASSERT_NE(sd, nullptr);
    // Set after the allocation, so that the marking is the step that fails. The type is changed
    // before the write and the tree after it, hence a header that says dirty on a segment still
    // held and counted as used.
    f.state |= FTL_ST_READONLY; // the area refuses every write
    EXPECT_EQ(btu_mark_dirty(&f, sd), -EROFS);
    EXPECT_EQ(sd->hdr.type, SEG_TYPE_DIRTY);
    EXPECT_TRUE(in_tree(pool(2).used_tree, sd));
    EXPECT_EQ(atomic_read(&f.dirty_segs), 0);
}

TEST_F(pools, AFailedColumnTurnsEveryFreeSegmentOfThePoolDirty)
{
    up();
    // One lost column (mask 0x4) on pool 3, whose 32 segments are all free. Each has to be marked
    // in flash on both of its rows, 64 forced markings in all, and lands in the tree for dirty
    // segments with bad rows.
    f.du[3].degraded_cols = 0x4;
    const int free_before = atomic_read(&f.free_segs);
    ASSERT_EQ(btu_mark_dirty_free_segs_from_pool(&f, 3), 0);
    EXPECT_EQ(pool(3).free_cnt, 0u);
    EXPECT_EQ(pool(3).dirty_cnt, PER_POOL);
    EXPECT_EQ(f.segs_reworked_free, PER_POOL);
    EXPECT_EQ(atomic_read(&f.free_segs), free_before - (int)PER_POOL);
    EXPECT_EQ(atomic_read(&f.dirty_segs), (int)PER_POOL);
    EXPECT_EQ(atomic_read(&f.ee_pools), 1);
    ASSERT_EQ(fl.forced.size(), 2 * PER_POOL); // both rows of each segment
    EXPECT_EQ(fl.forced.front(), std::make_pair((u64)96 * f.seg_size, (u8)0x4));
    // Each row lost one column and not the whole row, so the 64 rows are counted here and not in
    // bad_eb_count.
    EXPECT_EQ(f.bad_col_eb_count, 2 * PER_POOL);
    for (u32 s = 96; s < NSEGS; s++) {
        EXPECT_EQ(f.segs[s].hdr.type, SEG_TYPE_DIRTY);
        EXPECT_TRUE(in_tree(pool(3).dirty_bad_tree, &f.segs[s]));
        EXPECT_FALSE(f.segs[s].flags & SEGD_F_HDR_QUEUED); // flushed at the end
    }
}

TEST_F(pools, AFailedMarkingLeavesTheSegmentInNoTree)
{
    up();
    f.du[3].degraded_cols = 0x4;
    segment_descriptor *sd = &f.segs[96]; // the least worn, taken first
    // Fails the second row of segment 96, after the first has been marked. The segment is by then
    // out of the free tree and must not be filed anywhere, as its rows are only partly marked.
    fl.mark_rc[96 * (u64)f.seg_size + eb] = -EIO;
    plat::log_capture log;
    EXPECT_EQ(btu_mark_dirty_free_segs_from_pool(&f, 3), -EIO);
    EXPECT_TRUE(btu_is_readonly(&f));
    EXPECT_TRUE(log.contains("Mark bad failed for"));
    EXPECT_FALSE(in_tree(pool(3).free_tree, sd) || in_tree(pool(3).free_bad_tree, sd) ||
                 in_tree(pool(3).dirty_tree, sd) || in_tree(pool(3).dirty_bad_tree, sd));
    EXPECT_EQ(pool(3).dirty_cnt, 0u);
}

TEST_F(pools, ErasedSegmentCountsItsErase)
{
    manual_clock clk;
    f.up_tick = jiffies / 100;
    f.up_time = 50;
    up();
    segment_descriptor *sd = &f.segs[70];
    sd->hdr.erase_count = 3;
    // 1000 ticks are 10 seconds on top of up_time 50. No creation time is set in this case, so the
    // new erase_time is 60.
    clk.advance_ticks(1000);
    update_seg_erased(&f, sd, SEG_TYPE_FREE);
    EXPECT_EQ(sd->hdr.erase_count, 4u);
    EXPECT_EQ(sd->hdr.type, SEG_TYPE_FREE);
    EXPECT_EQ(sd->hdr.erase_time, 60u);
}

TEST_F(pools, UncleanStopTakesTheNewestSegmentOfEachStream)
{
    // Three entries per pool, indexed by 3 * pool + stream, with data at 0 and GC at 1. The third
    // entry of pool 2 has no candidate and must stay 0.
    std::vector<u32> targets(3 * POOLS, 0);
    wl_fixup_targets fx{};
    fx.targets = targets.data();
    f.fixup = &fx;
    f.feature_flags |= FTL_FEAT_WLC;
    f.state = FTL_ST_UNCLEAN;
    struct seg {
        u32 no, type, flags, seq, inval;
    } segs[] = {
        {70, SEG_TYPE_ACTIVE, SEG_TGT_DATA, 5, 0},
        {71, SEG_TYPE_PASSIVE, SEG_TGT_DATA, 9, 1},
        {72, SEG_TYPE_PASSIVE, SEG_TGT_DATA, 12, f.blks_per_seg}, // empty: dropped
        {73, SEG_TYPE_PASSIVE, SEG_TGT_GC, 7, 0},
        {74, SEG_TYPE_MTLOG_PASSIVE, SEG_TGT_DATA, 50, 0}, // other types do not count
        {75, SEG_TYPE_ACTIVE, 0, 60, 0},                   // no stream claims it: left out, no stop
    };
    // All six segments lie in pool 2. For data, 71 (sequence 9) beats 70 (sequence 5); 72 is newer
    // still but has no valid block left. 74 and 75 carry the highest numbers and must not win by
    // them.
    for (const seg &s : segs) {
        f.segs[s.no].hdr.type = s.type;
        f.segs[s.no].target_flags = s.flags;
        f.segs[s.no].hdr.alloc_seq = s.seq;
        f.segs[s.no].invalid_count = s.inval;
    }
    plat::log_capture log;
    up();
    EXPECT_EQ(targets[3 * 2 + 0], 71u);
    EXPECT_EQ(targets[3 * 2 + 1], 73u);
    EXPECT_EQ(targets[3 * 2 + 2], 0u);
    EXPECT_TRUE(log.contains("Dropping an empty segment num 72"));
    EXPECT_TRUE(log.contains("invalid segment flags: seg 75"));
    // fx and targets are locals that end with this body, while the fixture goes on using the
    // instance in TearDown.
    f.fixup = nullptr;
}

TEST_F(pools, GcTriggers)
{
    // Two pools at 8 each put the USB threshold at 16, so the first two rows sit on either side of
    // it.
    f.pool_count = 2; // the sector-granular threshold is 8 per pool
    struct row {
        u32 passive, usb, bad, free_bad_ebs, free_bbr_ebs;
        u64 features, valid;
        u32 state;
        int rq;
    } rows[] = {
        {0, 16, 0, 0, 0, 0, 0, 0, GC_RQ_USB},
        {0, 15, 0, 0, 0, 0, 0, 0, 0},
        {30, 0, 5, 8, 4, 0, 0, 0, GC_RQ_REGULAR}, // 30 + 5 + 8/2 + (4/2)/2 = 40
        {30, 0, 5, 8, 3, 0, 0, 0, 0},             // 39
        {0, 0, 0, 0, 0, FTL_FEAT_QUORL, 1, 0, GC_RQ_REGULAR},
        {0, 0, 0, 0, 0, FTL_FEAT_QUORL, 0, 0, 0},
        {40, 0, 3, 0, 0, 0, 0, FTL_ST_REBUILD_INIT, 0}, // 44 while rebuilding
        {40, 0, 4, 0, 0, 0, 0, FTL_ST_REBUILD_INIT, GC_RQ_REGULAR},
        {30, 16, 0, 0, 0, 0, 0, 0, GC_RQ_REGULAR | GC_RQ_USB},
    };
    // The counters are written directly and up() is never called, since the check works from the
    // instance's totals. Integer halving decides the second BBR row: 3 / 2 / 2 is 0, the sum stays
    // at 39 and nothing is asked. The last row shows that the two kinds of request are posted
    // together.
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.passive << " " << r.usb << " " << r.valid);
        atomic_set(&f.passive_segs, (int)r.passive);
        atomic_set(&f.usb_passive_segs, (int)r.usb);
        atomic_set(&f.bad_segs, (int)r.bad);
        atomic_set(&f.free_bad_ebs, (int)r.free_bad_ebs);
        atomic_set(&f.free_bbr_ebs, (int)r.free_bbr_ebs);
        f.feature_flags = r.features;
        f.valid_blocks = r.valid;
        f.state = r.state;
        // Empties the request word, so that a bit posted in the previous row cannot pass for this
        // one's.
        gc_rq(f);
        check_gc_triggers(&f);
        EXPECT_EQ(gc_rq(f), r.rq);
    }
    // Puts back the real number of pools for the teardown.
    f.pool_count = POOLS;
}

TEST_F(pools, SosTrigger)
{
    up();
    wl_pool &p = pool(2);
    // A copy of the pool as built. The rows overwrite three counters that no longer match its
    // trees, and these are restored from here before the teardown.
    const wl_pool keep = p;
    struct row {
        u32 free, dirty, used;
        int force;
        int rq;
    } rows[] = {
        {3, 1, 101, 0, GC_RQ_SOS | GC_RQ_REGULAR},
        {3, 2, 101, 0, 0},
        {0, 4, 100, 0, 0},
        {9, 9, 0, 1, GC_RQ_SOS | GC_RQ_REGULAR},
    };
    // Free and dirty segments are weighed together against the used ones. 3 + 1 = 4 is just under
    // four percent of 101 and asks for help; 5 of 101 does not, nor does 4 of 100, exactly four
    // percent. With force set even a pool with nothing used asks.
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.free << " " << r.dirty << " " << r.used);
        p.free_cnt = r.free;
        p.dirty_cnt = r.dirty;
        p.used_cnt = r.used;
        gc_rq(f);
        check_gc_sos_triggers(&f, 2, r.force);
        EXPECT_EQ(gc_rq(f), r.rq);
    }
    p.free_cnt = keep.free_cnt;
    p.dirty_cnt = keep.dirty_cnt;
    p.used_cnt = keep.used_cnt;
}

TEST_F(pools, AllocationRunsTheTriggersOnlyOnceRunning)
{
    // With a threshold of 0 the passive count of 0 already reaches it, so the request depends on
    // the running flag alone.
    f.data_segs = 0; // any allocation asks for GC
    up();
    gc_rq(f);
    ASSERT_NE(btu_get_free_seg(&f, SEG_TYPE_ALT, 2, 2, 0), nullptr);
    EXPECT_EQ(gc_rq(f), 0);
    f.running = 1;
    ASSERT_NE(btu_get_free_seg(&f, SEG_TYPE_ALT, 2, 2, 0), nullptr);
    EXPECT_EQ(gc_rq(f), GC_RQ_REGULAR);
}

TEST_F(pools, Registers)
{
    // One dirty segment in pool 1 and three used ones in pool 2: of the 90 usable segments 86 stay
    // free. Erase counts 4, 2 and 1 run against the segment numbers, so a listing ordered by
    // number would be noticed.
    f.segs[40].hdr.type = SEG_TYPE_DIRTY;
    f.segs[70].hdr.type = SEG_TYPE_PASSIVE;
    f.segs[70].hdr.erase_count = 4;
    f.segs[71].hdr.type = SEG_TYPE_PASSIVE;
    f.segs[71].hdr.erase_count = 2;
    f.segs[72].hdr.type = SEG_TYPE_ALT;
    f.segs[72].hdr.erase_count = 1;
    f.segs[72].bad_ebs = 2;
    f.ec_window = 1024;
    f.seq_window = 8192;
    up();
    set(PB_META, 1);
    set(PB_INUSE, 2);
    set(PB_MB, 2);
    set(PB_ERASE, 3);
    const std::string a = show(f.reg_alloc_stats, POOLS);
    // The passive count reads 0 although segments 70 and 71 are passive: it comes from a counter
    // on the instance that the start-up does not fill from the header types.
    EXPECT_NE(a.find("Total: 90 Total used: 3 Free: 86 Passive count: 0 USB passive: 0 Bad: 0 "
                     "Passive threshold: 40\nFree BBR EBs: 0 Free Bad EBs: 0 Effective used: 0\n"),
              std::string::npos)
        << a;
    EXPECT_NE(a.find("Total Dirty: 1 Outstanding: 0 (Max: 1) Completed: 0 In-flight: 0 EE Pools: "
                     "1 Erased: 0\n"),
              std::string::npos);
    // The bitmaps are printed as hex words: pool 2 in use is 4, pool 3 erasing is 8, pool 1 with
    // metadata is 2.
    EXPECT_NE(a.find("INUSE: 4 DU_META_WRGRP: 0 SAMPLED: 0 ERASE: 8 META: 2  RMAPL0: 0"),
              std::string::npos);
    EXPECT_NE(a.find("01\t0025\t0001\t0000\t0026\t0000\t0000/0000\t0000\t0000\t0x0000\tMETA  \n"),
              std::string::npos);
    // Pool 2 has 29 free, none dirty and 3 used of 32. The 2 further on is the number of bad rows
    // given to segment 72, which also brings the BAD tag.
    EXPECT_NE(a.find("02\t0029\t0000\t0003\t0032\t0000\t0000/0000\t0000\t0002\t0x0000\tACTIVE "
                     "INUSE BAD\n"),
              std::string::npos);
    EXPECT_NE(a.find("\tACTIVE ERASE\n"), std::string::npos);
    const std::string p = show(f.reg_pools, 5 * POOLS);
    EXPECT_NE(p.find("1: 40,D,0\n"), std::string::npos) << p;
    EXPECT_NE(p.find("2: 72,U,1\n2: 71,U,2\n2: 70,U,4\n"), std::string::npos);
    const std::string w = show(f.reg_wrwl_stats, POOLS);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // text begins with the header line.
    EXPECT_EQ(w.rfind("ec_window : 1024 seq_window : 8192 \n", 0), 0u) << w;
    // Least and most worn passive segment with their erase counts. Segment 72 has the lowest
    // count, 1, but is not passive and so does not appear; a pool without passive segments prints
    // 0:0.
    EXPECT_NE(w.find("2\t0\t\t    71:2\t    70:4\t0\t\t0 0\n"), std::string::npos) << w;
    EXPECT_NE(w.find("3\t0\t\t     0:0\t     0:0\t0\t\t0 0\n"), std::string::npos);
}

TEST(fseg_init, AFailedStartLeavesNothing)
{
    struct row {
        const char *why;
        int skip; // allocations that succeed first; -1 none fails
        bool feature;
        int rc;
        const char *text;
    } rows[] = {
        {"delayed list", 0, true, -ENOMEM, "Memory for delayed segments could not be allocated"},
        {"pool array", 1, true, -ENOMEM, "Memory for segment pools couldn't be allocated"},
        {"register", -1, false, -EINVAL, "Failed to make alloc stats entry"},
    };
    // Each row gets a fresh instance. With no segments there is nothing to sort, so the start gets
    // by without flash or header area and reaches the step meant to fail.
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        hand_instance h;
        ftl_instance &f = *h.fi;
        f.pool_count = 2;
        f.total_segs = 0;
        if (r.feature) {
            ASSERT_EQ(ncxcommon::fmmdebug_register_impl("fsegtest", 1, 7, 0, &f.dbg, FMM_REVISION,
                                                        "NCX"),
                      0);
        }
        plat::log_capture log;
        // Fails one allocation after letting skip others through. With skip 1 the delayed list has
        // already been allocated when the pool array fails, so the null check on delayed_segs
        // proves that it was released.
        if (r.skip >= 0) plat::fault_arm("kmalloc", 1, r.skip);
        EXPECT_EQ(btu_fseg_init_ds(&f), r.rc);
        plat::fault_clear("kmalloc");
        EXPECT_EQ(f.wl_pools, nullptr);
        EXPECT_EQ(f.delayed_segs, nullptr);
        EXPECT_TRUE(log.contains(r.text));
        if (f.dbg) ncxcommon::fmmdebug_unregister(f.dbg);
    }
}

// ---- marking rows bad

struct markbad : ::testing::Test {
    hand_instance h;
    ftl_instance &f = *h.fi;
    mem_flash fl;
    sb_flash_ops io = fl.ops();
    ftl_superblock rec{};
    u64 v = 0;

    void SetUp() override
    {
        snprintf(f.serial, sizeof(f.serial), "SN42");
        f.flash = &io;
        // In hundredths of a percent, so 300 warns below 3.00%.
        f.low_reserve_warn = 300;
        // Both limits start out of reach, so that a case runs into the spare budget or the warning
        // only after lowering them itself.
        f.bb_limit = ~0ull;
        f.bb_warning_limit = ~0ull;
        v = f.eb_size; // no header blocks in this geometry
    }
    // The superblock pointer may refer to rec, which is destroyed before h, so the instance must
    // let go of it first.
    void TearDown() override { f.superblock = nullptr; }
    u64 eb_off() const { return f.eb_size; }
    // The superblock's accounting gives p = 10000 - grown rows: a spare
    // of 10000 segments of one byte each, one byte lost per bad row.
    void reserve_of(u32 rows_lost)
    {
        // Two pools reserve 3 segments each, so a device of 10006 one-byte segments leaves exactly
        // 10000 as the spare. p is then the remaining share in hundredths of a percent: 9795 rows
        // lost give 205, or 2.05%.
        f.pool_count = 2;
        rec.seg_size = 1;
        rec.device_size = 10000 + 3 * f.pool_count; // the active segments' reserve
        rec.gc_spare_pct = 100;
        rec.total_bad_eb = 1;
        f.superblock = &rec;
        f.usable_eb_bytes = f.usable_seg_bytes = f.col_loss_bytes = 1;
        f.bb_warning_limit = 0;
        f.bad_eb_count = rows_lost;
        f.bad_col_eb_count = 0;
    }
};

TEST_F(markbad, Recount)
{
    struct row {
        u8 before, mask;
        int eb, col;
    } rows[] = {
        {0, 0x1, 0, 1}, {0, 0x3, 1, 0}, {0x1, 0x6, 1, -1}, {0x3, 0x4, 0, 0}, {0x3, 0x3, 0, 0},
    };
    // The marking adds to the columns already bad. One bad column counts as a column loss, two or
    // more as a whole row. In the third row 0x1 becomes 0x7, so the row moves from one counter to
    // the other; rows already lost change neither.
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << (int)r.before << " " << (int)r.mask);
        fl.bad.clear();
        if (r.before) fl.bad[eb_off()] = r.before;
        // Starting at 10 leaves room for the third row, which lowers the column count by one.
        f.bad_eb_count = f.bad_col_eb_count = 10;
        plat::log_capture log;
        EXPECT_EQ(ftl_mark_bad(&f, eb_off(), r.mask, FTL_MARK_NORMAL), 0);
        EXPECT_EQ((int)f.bad_eb_count - 10, r.eb);
        EXPECT_EQ((int)f.bad_col_eb_count - 10, r.col);
        if (r.before == r.mask) {
            EXPECT_TRUE(log.lines().empty());
        }
    }
    // All five calls reached the flash table, including the last, which added no new column and
    // logged nothing.
    EXPECT_EQ(fl.marked.size(), 5u);
    EXPECT_TRUE(fl.forced.empty());
    ASSERT_EQ(ftl_mark_bad(&f, 2 * eb_off(), 0x2, FTL_MARK_FORCED), 0);
    EXPECT_EQ(fl.forced.back(), std::make_pair(2 * eb_off(), (u8)0x2));
}

TEST_F(markbad, AMarkingThatMarksNothingSaysSo)
{
    plat::log_capture log;
    EXPECT_EQ(ftl_mark_bad(&f, eb_off(), 0, FTL_MARK_FORCED), 0);
    EXPECT_TRUE(log.contains("ftl_mark_bad():off=" + std::to_string(eb_off()) +
                             ", force=1, num_bad_2=0, result=0"));
    EXPECT_EQ(f.bad_eb_count + f.bad_col_eb_count, 0u);
}

TEST_F(markbad, OneColumnCostsWhatTheReplacementLayoutLoses)
{
    f.bad_col_eb_count = 1;
    // Two data blocks fewer in the replacement layout, so a row with one bad column costs 2 / u of
    // its bytes and not all of them.
    h.bbr.data_blks_per_wb = (u8)(h.def.data_blks_per_wb - 2); // the column's share
    const u64 u = f.wbl_default->data_blks_per_wb, u2 = f.wbl_bbr->data_blks_per_wb;
    EXPECT_EQ(ftl_lost_capacity(&f), (u - u2) * v / u);
    f.wbl_bbr = nullptr; // without the layout the row is lost whole
    EXPECT_EQ(ftl_lost_capacity(&f), v);
    f.bad_eb_count = 2;
    EXPECT_EQ(ftl_lost_capacity(&f), 3 * v);
}

TEST_F(markbad, SpareBudgetIsExhaustedOneBytePastItsLimit)
{
    // Losing a whole row costs v bytes. With the limit at v the loss just fits; with it at v - 1
    // the loss is one byte over and the instance turns read-only.
    for (u64 slack : {0ull, 1ull}) {
        SCOPED_TRACE(slack);
        f.state = 0;
        // Each pass retires the same row, so the count, the table and the state must be as if it
        // had never been marked.
        f.bad_eb_count = 0;
        fl.bad.clear();
        f.bb_limit = v - slack;
        plat::log_capture log;
        EXPECT_EQ(ftl_mark_bad(&f, eb_off(), 0x3, FTL_MARK_NORMAL), 0);
        EXPECT_EQ(btu_is_readonly(&f), slack == 1);
        EXPECT_EQ(log.contains("Low flash reserves. Run ncx-diags"), slack == 1);
        EXPECT_EQ(log.contains("Spare reserve exhausted (current:" + std::to_string(v) +
                               " limit:" + std::to_string(v - 1) + ")."),
                  slack == 1);
    }
}

TEST_F(markbad, AFailedMarkingMakesTheInstanceReadOnly)
{
    fl.mark_rc[eb_off()] = -EIO;
    plat::log_capture log;
    EXPECT_EQ(ftl_mark_bad(&f, eb_off(), 0x1, FTL_MARK_NORMAL), -EIO);
    EXPECT_TRUE(btu_is_readonly(&f));
    EXPECT_TRUE(log.contains("Failed to mark a block bad with error -5"));
    // The counters move only after the flash accepted the marking.
    EXPECT_EQ(f.bad_col_eb_count, 0u);
}

TEST_F(markbad, LowReserveWarningStepsDownByAFifthOfAPercent)
{
    struct row {
        u32 lost_before; // rows lost before this marking adds one
        const char *text;
        u32 thr;
    } rows[] = {
        {9794, "Low flash reserves (2.05%)", 280}, // p = 205
        {9720, "Low flash reserves (2.79%)", 260}, // p = 279
        {9720, nullptr, 260},                      // p = 279 again: said already
    };
    u64 off = eb_off();
    // The threshold carries over from row to row. The first warning lowers it by one step, 300 to
    // 280, though 205 lies far below that; 279 is then under 280 and warns again; at 260 the same
    // 279 stays silent.
    for (const row &r : rows) {
        SCOPED_TRACE(r.lost_before);
        reserve_of(r.lost_before);
        plat::log_capture log;
        ASSERT_EQ(ftl_mark_bad(&f, off, 0x3, FTL_MARK_NORMAL), 0);
        // A fresh row each time, since marking one that is already lost would not change the
        // counts.
        off += f.eb_size;
        EXPECT_EQ(f.low_reserve_warn, r.thr);
        EXPECT_EQ(log.count("WARNING. Low flash reserves"), r.text ? 1u : 0u);
        if (r.text) {
            EXPECT_TRUE(log.contains(r.text));
        }
    }
    EXPECT_FALSE(btu_is_readonly(&f));
}

TEST_F(markbad, RacingMarkersWarnOnce)
{
    // A flash table that takes callers from several threads.
    struct locked {
        mem_flash &m;
        sb_flash_ops in;
        std::mutex mu;
    } lk{fl, fl.ops(), {}};
    // A copy of the table's operations with a context of its own. The wrappers capture nothing and
    // reach the lock and the inner operations through the context pointer, because the flash model
    // does no locking itself.
    sb_flash_ops ops = io;
    ops.ctx = &lk;
    ops.is_bad = [](void *c, u64 off, u8 *cols) {
        auto *l = static_cast<locked *>(c);
        std::lock_guard<std::mutex> g(l->mu);
        return l->in.is_bad(l->in.ctx, off, cols);
    };
    ops.mark_bad = [](void *c, u64 off, u8 cols, int tb) {
        auto *l = static_cast<locked *>(c);
        std::lock_guard<std::mutex> g(l->mu);
        return l->in.mark_bad(l->in.ctx, off, cols, tb);
    };
    f.flash = &ops;
    constexpr u32 THREADS = 4;
    struct row {
        u8 before; // columns each row has lost already
        u32 col_rows; // one-column rows counted after
        const char *text;
    } rows[] = {
        // Rows already lost (two columns) that lose a third: no count moves,
        // so every marker sees p = 285 against the threshold of 300.
        {0x3, 0, "WARNING. Low flash reserves (2.85%)"},
        // Good rows that lose one column: the counts move while the others
        // read them for the budget (p = 284 down to 281).
        {0x0, THREADS, "WARNING. Low flash reserves (2.8"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.before);
        fl.bad.clear();
        fl.marked.clear();
        // The threshold and the counts are reset before the threads start. One marker has to lower
        // 300 to 280; the others then find p between 281 and 285, above the new value, and keep
        // quiet.
        f.low_reserve_warn = 300;
        for (u32 t = 0; t < THREADS; t++)
            if (r.before) fl.bad[(t + 1) * eb_off()] = r.before;
        reserve_of(10000 - 285);
        plat::log_capture log;
        std::vector<std::thread> ts;
        // The index is captured by value, as the loop changes it while the threads run. Each
        // thread has its own row, so they compete only for the counters and the threshold.
        for (u32 t = 0; t < THREADS; t++)
            ts.emplace_back(
                [&, t] { EXPECT_EQ(ftl_mark_bad(&f, (t + 1) * eb_off(), 0x4, 0), 0); });
        for (auto &t : ts)
            t.join();
        EXPECT_EQ(f.low_reserve_warn, 280u);
        EXPECT_EQ(log.count("WARNING. Low flash reserves"), 1u);
        EXPECT_TRUE(log.contains(r.text));
        EXPECT_EQ(f.bad_col_eb_count, r.col_rows);
        EXPECT_EQ(fl.marked.size(), THREADS);
    }
}

// Two threads retire the same row at once: the row is counted once. The
// first marker is held inside its marking until the second has either
// looked at the row (and so found it good too) or waits its turn.
TEST_F(markbad, TwoMarkersOfOneRowCountItOnce)
{
    struct held_table {
        mem_flash &m;
        sb_flash_ops in;
        std::mutex mu;
        std::atomic<int> looks{0}, marks{0};
        std::atomic<bool> inside{false};
        ftl_instance *fi;
    } t{fl, fl.ops(), {}, {}, {}, {}, &f};
    sb_flash_ops ops = io;
    ops.ctx = &t;
    ops.is_bad = [](void *c, u64 off, u8 *cols) {
        auto *x = static_cast<held_table *>(c);
        // Counted before the lock is taken, so a marker shows up here even while it waits for the
        // table.
        x->looks++;
        std::lock_guard<std::mutex> g(x->mu);
        return x->in.is_bad(x->in.ctx, off, cols);
    };
    ops.mark_bad = [](void *c, u64 off, u8 cols, int tb) {
        auto *x = static_cast<held_table *>(c);
        // Only the first marker waits. The second must go straight through, or neither would let
        // the other finish.
        if (x->marks++ == 0) {
            // Read before inside is raised. The second thread starts only after that, so its look
            // is bound to push the count above this value.
            const int seen = x->looks.load();
            x->inside = true;
            // The other marker has looked (before and after its own marking
            // there would be two looks more), or sleeps on the instance's lock.
            eventually([&] {
                return x->looks.load() > seen || READ_ONCE(x->fi->mark_bad_lock.state) == 2;
            });
        }
        // Taken after the wait. Holding it earlier would keep the second marker from reading the
        // row while it is still good, and a double count could not show.
        std::lock_guard<std::mutex> g(x->mu);
        return x->in.mark_bad(x->in.ctx, off, cols, tb);
    };
    f.flash = &ops;
    std::thread first([&] { EXPECT_EQ(ftl_mark_bad(&f, eb_off(), 0x4, FTL_MARK_NORMAL), 0); });
    // The second marker is started only once the first is inside its marking, which makes the
    // overlap certain and not a matter of scheduling.
    ASSERT_TRUE(eventually([&] { return t.inside.load(); }));
    std::thread second([&] { EXPECT_EQ(ftl_mark_bad(&f, eb_off(), 0x4, FTL_MARK_NORMAL), 0); });
    first.join();
    second.join();
    // Both calls succeed, but the row went from good to one bad column only once; counting it per
    // caller would give 2.
    EXPECT_EQ(f.bad_col_eb_count, 1u);
    EXPECT_EQ(f.bad_eb_count, 0u);
    EXPECT_EQ(fl.bad[eb_off()], 0x4);
}

} // namespace
} // namespace ncx_test
