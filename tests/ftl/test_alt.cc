// Alternate write locations on a hand-built instance: the free-segment
// manager, the bad-block table, the header write, the mark-bad, the
// relocations and the scheduler answer through the module's seams.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "blk_status.h"
#include "btu_alt.h"
#include "btu_die.h"
#include "fmm_debug.h"
#include "ftl_geo.h"
#include "qftl_facade.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{

struct alt_world {
    std::deque<u32> free;            // segments btu_get_free_seg hands out, in order
    std::vector<int> filters;        // the filter of each request
    std::map<u64, u16> bad;          // erase-block offset -> bad columns
    std::vector<u32> passive;        // segments handed to the passive list
    int seg_write_rc = 0;
    u32 seg_writes = 0;
    std::map<u32, u32> on_flash;     // segment -> the type its last header write carried
    std::vector<u64> marked;         // mark-bad offsets
    int mark_rc = 0;
    struct prog {
        s64 a1, a2;
        u32 deg;
    };
    std::vector<prog> programmed;
    int set_rc = 0;
    std::vector<u64> reloc_wb;       // relocation attempts
    std::deque<int> reloc_wb_rc;     // their answers (0 once used up)
    std::vector<u32> reloc_eb;
};
alt_world *W = nullptr;

const alt_seams seams = {
    [](zone_desc *, s64 a1, s64 a2, u32 deg) {
        W->programmed.push_back({a1, a2, deg});
        return W->set_rc;
    },
    [](ftl_instance *, u64 off, u64, bb_check_result *res) {
        auto it = W->bad.find(off);
        if (it == W->bad.end()) return 0;
        res->bad_columns = it->second;
        return 1;
    },
    [](ftl_instance *fi, u32 type, u32 pool, int, int filter) -> segment_descriptor * {
        W->filters.push_back(filter);
        if (W->free.empty()) return nullptr;
        segment_descriptor *sd = &fi->segs[W->free.front()];
        W->free.pop_front();
        sd->hdr.type = type;
        sd->pool = pool;
        return sd;
    },
    [](ftl_instance *, segment_descriptor *sd) {
        W->passive.push_back(sd->hdr.seg_no);
        sd->hdr.type = SEG_TYPE_PASSIVE;
    },
    [](ftl_instance *, segment_descriptor *sd, u32) {
        W->seg_writes++;
        if (!W->seg_write_rc) W->on_flash[sd->hdr.seg_no] = sd->hdr.type;
        return W->seg_write_rc;
    },
    [](ftl_instance *, u64 off, u32, int) {
        W->marked.push_back(off);
        return W->mark_rc;
    },
    [](ftl_instance *, u64 fb, u32) {
        W->reloc_wb.push_back(fb);
        if (W->reloc_wb_rc.empty()) return 0;
        const int rc = W->reloc_wb_rc.front();
        W->reloc_wb_rc.pop_front();
        return rc;
    },
    [](ftl_instance *, u32 eb) {
        W->reloc_eb.push_back(eb);
        return 0;
    },
};

// Eight write blocks per erase block on the fast-page row 5 (fast: 0, 1, 4,
// 5), four erase blocks per segment, one plane, two pools of eight columns.
constexpr u32 WBS_PER_EB = 8, EBS = 4, WBS_PER_SEG = 32, NSEGS = 8, POOLS = 2;

struct alt : ::testing::Test {
    virtual_clock clk;
    hand_instance h;
    ftl_instance &f = *h.fi;
    alt_world world;
    ncxcommon::debugctrl *dbg = nullptr;

    void SetUp() override
    {
        W = &world;
        btu_alt_seams = &seams;
        f.eb_size = f.wb_size * WBS_PER_EB;
        f.wbs_per_eb = WBS_PER_EB;
        f.ebs_per_seg = EBS;
        f.wbs_per_seg = WBS_PER_SEG;
        f.blks_per_eb = f.eb_size / f.blk_size;
        f.blks_per_seg = f.blks_per_eb * EBS;
        f.planes = 1;
        f.pool_count = POOLS;
        f.page_info = ftl_eb_page_info[5];
        f.alt_enabled = 1;
        f.total_segs = NSEGS;
        h.segs.assign(NSEGS, segment_descriptor{});
        for (u32 s = 0; s < NSEGS; s++) {
            h.segs[s].hdr.seg_no = s;
            h.segs[s].hdr.first_wb = s * WBS_PER_SEG;
            h.segs[s].hdr.type = SEG_TYPE_FREE;
        }
        f.segs = h.segs.data();
        ASSERT_EQ(ncxcommon::fmmdebug_register_impl("alttest", 1, 3, 0, &dbg, FMM_REVISION, "NCX"),
                  0);
        f.dbg = dbg;
    }
    void TearDown() override
    {
        btu_alt_seg_deinit1(&f);
        ncxcommon::fmmdebug_unregister(dbg);
        btu_alt_seams = nullptr;
        W = nullptr;
    }
    void up() { ASSERT_EQ(btu_alt_seg_init1(&f), 0); }
    u32 cur(u32 pool, u32 col)
    {
        u32 wb = 0;
        EXPECT_EQ(btu_get_current_alt_wb(&f, pool, col, &wb), 0);
        return wb;
    }
    u64 eb(u32 n) const { return (u64)n * f.eb_size; }
    bool blocked(u32 pool) const { return (f.bmap[PB_BLOCKED].w[0] >> pool) & 1; }
    std::string info()
    {
        return seq_text([&](seq_file *m) {
            for (u64 it = 0; it < POOLS; it++) {
                u64 i = it;
                f.alt->reg.seq_show(m, &f.alt->reg, &i);
            }
        });
    }
    // An alternate segment as a previous run left it.
    void alt_seg(u32 s, u32 pool, u32 seq)
    {
        segment_descriptor &sd = h.segs[s];
        sd.hdr.type = SEG_TYPE_ALT;
        sd.pool = pool;
        const u32 w[4] = {sd.hdr.first_wb, sd.hdr.first_wb + WBS_PER_EB, seq, 0};
        memcpy(reinterpret_cast<u8 *>(&sd.hdr) + ALT_HDR_ALT1, w, 16);
    }
};

TEST_F(alt, next_fast_write_block_on_row5)
{
    const struct {
        u32 from, want;
        int rc;
    } cases[] = {{0, 0, 0}, {2, 4, 0}, {5, 5, 0}, {9, 9, 0}, {6, 8, -ENOSPC}, {14, 16, -ENOSPC}};
    for (const auto &c : cases) {
        u32 out = 0;
        EXPECT_EQ(btu_get_next_fast_pwbn(&f, c.from, &out), c.rc) << c.from;
        EXPECT_EQ(out, c.want) << c.from;
    }
    // Row 4 at 256 write blocks per erase block: 4 and 5 are slow, and
    // nothing is fast from 252 on.
    f.page_info = ftl_eb_page_info[4];
    f.wbs_per_eb = 256;
    u32 out = 0;
    EXPECT_EQ(btu_get_next_fast_pwbn(&f, 4, &out), 0);
    EXPECT_EQ(out, 6u);
    EXPECT_EQ(btu_get_next_fast_pwbn(&f, 250, &out), 0);
    EXPECT_EQ(out, 250u);
    EXPECT_EQ(btu_get_next_fast_pwbn(&f, 252, &out), -ENOSPC);
    EXPECT_EQ(out, 256u);
}

// A new segment: ALT1 in group 0, ALT2 in group 1, persisted, programmed
// with byte offsets and the degraded mask.
TEST_F(alt, try_to_allocate_programs_a_fresh_pair)
{
    up();
    world.free = {3};
    ASSERT_EQ(try_to_allocate_new_alts(&f, 1), 0);
    const u32 first = 3 * WBS_PER_SEG;
    // a new segment (0, 8), then column 0 -> 1 and column 1 -> 9
    EXPECT_EQ(cur(1, 0), first + 1);
    EXPECT_EQ(cur(1, 1), first + WBS_PER_EB + 1);
    EXPECT_EQ(h.segs[3].hdr.type & SEG_TYPE_ALT, SEG_TYPE_ALT);
    EXPECT_EQ(btu_alt_hdr_word(&h.segs[3], ALT_HDR_SEQ), 0u);
    ASSERT_EQ(world.programmed.size(), 1u);
    EXPECT_EQ(world.programmed[0].a1, (s64)(first + 1) * f.wb_size);
    EXPECT_EQ(world.programmed[0].a2, (s64)(first + WBS_PER_EB + 1) * f.wb_size);
    EXPECT_EQ(world.filters, std::vector<int>{1});
    EXPECT_EQ(btu_alt_alloc_failed(&f, 1), 0);
    EXPECT_EQ(world.seg_writes, 2u); // the new header, then before programming
}

// Candidates: all good or all exactly degraded are taken; mixed or a
// foreign mask go passive and the next one is tried.
TEST_F(alt, candidate_acceptance)
{
    f.du[0].degraded_cols = 0x4;
    up();
    auto seg_eb = [&](u32 s, u32 e) { return eb(s * EBS + e); };
    world.bad[seg_eb(1, 2)] = 0x4;          // mixed
    world.bad[seg_eb(2, 0)] = 0x6;          // foreign columns
    for (u32 e = 0; e < EBS; e++) world.bad[seg_eb(3, e)] = 0x4; // all degraded
    world.free = {1, 2, 3, 4};
    ASSERT_EQ(get_set_free_alt_seg(&f, 0), 0);
    EXPECT_EQ(world.passive, (std::vector<u32>{1, 2}));
    EXPECT_EQ(f.alt->alt_segment[0], &h.segs[3]);
    EXPECT_EQ(world.filters, (std::vector<int>{0, 0, 0})); // degraded pool: any segment
}

TEST_F(alt, two_degraded_columns_get_no_alternates)
{
    f.du[1].degraded_cols = 0x5;
    up();
    world.free = {2};
    EXPECT_EQ(btu_allocate_alt_wb(&f, 1, 0, 1), 0);
    EXPECT_TRUE(world.filters.empty());
    EXPECT_TRUE(world.programmed.empty());
    ASSERT_EQ(btu_alt_seg_init2(&f), 0); // pool 0 programmed, pool 1 skipped
    ASSERT_EQ(world.programmed.size(), 1u);
    EXPECT_EQ(f.alt->alt_segment[1], nullptr);
    const std::string t = info();
    EXPECT_NE(t.find("  1\t    -1\t      -1\t      -1\t0\t0\t0\t       0\t -1 -1 -1 -1 -1 -1 -1 -1\n"),
              std::string::npos)
        << t;
    EXPECT_EQ(t.rfind("Pool\tSeg   \tALT1    \tALT2    \tREC\tA1Bad\tALF\tSEQ      OPWBNs\n", 0), 0u);
    u32 wb;
    EXPECT_EQ(btu_get_current_alt_wb(&f, 1, 0, &wb), -1);
}

// ALT1 on its group's last fast write block skips ALT2's odd group and
// lands on the next even group's first fast block whose erase block is good.
TEST_F(alt, alt1_skips_the_odd_group_and_bad_blocks)
{
    up();
    world.free = {2};
    ASSERT_EQ(get_set_free_alt_seg(&f, 0), 0);
    const u32 first = 2 * WBS_PER_SEG;
    ASSERT_EQ(btu_allocate_alt_wb(&f, 0, 0, 0), 0);
    ASSERT_EQ(btu_allocate_alt_wb(&f, 0, 0, 0), 0);
    EXPECT_EQ(cur(0, 0), first + 4);
    ASSERT_EQ(btu_allocate_alt_wb(&f, 0, 0, 0), 0);
    EXPECT_EQ(cur(0, 0), first + 5); // last fast of group 0
    ASSERT_EQ(btu_allocate_alt_wb(&f, 0, 0, 0), 0);
    EXPECT_EQ(cur(0, 0), first + 2 * WBS_PER_EB); // group 2, not 1
    EXPECT_EQ(cur(0, 1), first + WBS_PER_EB);     // ALT2 untouched
    // ALT2 in group 1 whose next group (3) is bad: runs off the segment, a
    // new one supplies both columns with the next sequence number.
    world.bad[eb(2 * EBS + 1)] = world.bad[eb(2 * EBS + 3)] = 0x1;
    world.free = {5};
    ASSERT_EQ(btu_allocate_alt_wb(&f, 0, 1, 1), 0);
    EXPECT_EQ(world.passive, std::vector<u32>{2});
    EXPECT_EQ(h.segs[2].hdr.type & SEG_TYPE_ALT, 0u);
    EXPECT_EQ(cur(0, 0), 5 * WBS_PER_SEG);
    EXPECT_EQ(cur(0, 1), 5 * WBS_PER_SEG + WBS_PER_EB);
    EXPECT_EQ(btu_alt_hdr_word(&h.segs[5], ALT_HDR_SEQ), 1u);
    EXPECT_EQ(world.programmed.size(), 1u);
}

// Failures: no segment blocks the pool; the scheduler's refusal makes the
// instance read-only; a later success unblocks.
TEST_F(alt, allocation_failures)
{
    up();
    EXPECT_EQ(btu_allocate_alt_wb(&f, 1, 0, 1), -ENOSPC);
    EXPECT_EQ(btu_alt_alloc_failed(&f, 1), 1);
    EXPECT_TRUE(blocked(1));
    world.free = {4};
    world.seg_write_rc = -EIO;
    EXPECT_EQ(try_to_allocate_new_alts(&f, 1), -EIO); // header of the new segment
    EXPECT_TRUE(blocked(1));
    world.seg_write_rc = 0;
    world.set_rc = -EINVAL;
    EXPECT_EQ(try_to_allocate_new_alts(&f, 1), -ENOSPC); // its own new segment: none left
    world.free = {6};
    EXPECT_EQ(try_to_allocate_new_alts(&f, 1), -EINVAL);
    EXPECT_EQ(world.passive, std::vector<u32>{4}); // the one it replaced is not lost
    EXPECT_TRUE(btu_is_readonly(&f));
    EXPECT_TRUE(blocked(1));
    world.set_rc = 0;
    EXPECT_EQ(btu_allocate_alt_wb(&f, 1, 0, 1), 0);
    EXPECT_EQ(btu_alt_alloc_failed(&f, 1), 0);
    EXPECT_FALSE(blocked(1));
}

// A pool that cannot get alternates is blocked while another thread clears
// a different pool's BLOCKED bit of the same word: neither loses the other's
// change (the clearing takes no lock).
TEST_F(alt, blocking_a_pool_keeps_a_concurrent_clear_of_another)
{
    up();
    const int n = stress(20000);
    std::atomic<int> restored{0};
    std::thread failing([&] {
        for (int i = 0; i < n; i++)
            btu_allocate_alt_wb(&f, 0, 0, 1); // no free segment: blocks pool 0
    });
    std::thread toggling([&] {
        for (int i = 0; i < n; i++) {
            if (qftl_btu_pool_is_blocked(&f, 1)) restored++;
            qftl_btu_pool_mark_blocked(&f, 1);
            qftl_btu_pool_clear_blocked(&f, 1);
        }
    });
    join_idle(failing);
    join_idle(toggling);
    EXPECT_EQ(restored.load(), 0);
    EXPECT_TRUE(blocked(0));
    EXPECT_FALSE(blocked(1));
}

// The facade's reaction to a write's status: 13 moves ALT1 and programs;
// 14 and 15 move both, programming once; the first failure stops.
TEST_F(alt, pool_change_alternates)
{
    up();
    world.free = {1};
    ASSERT_EQ(try_to_allocate_new_alts(&f, 0), 0);
    const u32 a1 = cur(0, 0), a2 = cur(0, 1);
    world.programmed.clear();
    for (u32 st : {3u, 0x2000u}) EXPECT_EQ(qftl_pool_change_alternates(&f, 0, st), 0);
    EXPECT_TRUE(world.programmed.empty());
    EXPECT_EQ(qftl_pool_change_alternates(&f, 0, BLK_EWT_ALT1_USED), 0);
    EXPECT_EQ(cur(0, 0), a1 + 3);
    EXPECT_EQ(cur(0, 1), a2);
    EXPECT_EQ(world.programmed.size(), 1u);
    EXPECT_EQ(qftl_pool_change_alternates(&f, 0, 0x7000 | BLK_EWT_ALT2_USED), 0);
    EXPECT_EQ(cur(0, 0), a1 + 4);
    EXPECT_EQ(cur(0, 1), a2 + 3);
    EXPECT_EQ(world.programmed.size(), 2u);
    world.set_rc = -EIO;
    EXPECT_EQ(qftl_pool_change_alternates(&f, 0, BLK_EWT_WRITE_FAIL), -EIO);
    world.set_rc = 0;
    // Column 0 runs off with no segment left: column 1 is not tried.
    world.programmed.clear();
    ASSERT_EQ(cur(0, 0), WBS_PER_SEG + 2 * WBS_PER_EB); // in group 2, the last even one
    world.bad[eb(EBS + 2)] = 0x1;
    EXPECT_EQ(qftl_pool_change_alternates(&f, 0, BLK_EWT_WRITE_FAIL), -ENOSPC);
    EXPECT_TRUE(world.programmed.empty());
    EXPECT_EQ(f.alt->alt_segment[0], nullptr);
}

TEST_F(alt, bringup_adopts_the_newest_segment)
{
    alt_seg(1, 0, 3);
    alt_seg(2, 0, 5); // newer: wins over 1
    alt_seg(4, 1, 7);
    alt_seg(6, 1, 7); // equal: the lower number stays
    up();
    EXPECT_EQ(f.alt->alt_segment[0], &h.segs[2]);
    EXPECT_EQ(f.alt->alt_segment[1], &h.segs[4]);
    EXPECT_EQ(world.passive, (std::vector<u32>{1, 6}));
    // The losers are passive on flash too, not only here.
    EXPECT_EQ(world.on_flash, (std::map<u32, u32>{{1, SEG_TYPE_PASSIVE}, {6, SEG_TYPE_PASSIVE}}));
    // The counter is the next segment's sequence: above the adopted one.
    EXPECT_EQ(f.alt->alt_seq[0], 6u);
    EXPECT_EQ(f.alt->reg.owner, dbg);
    // Full stage: both armed pools programmed as they stand.
    ASSERT_EQ(btu_alt_seg_init2(&f), 0);
    ASSERT_EQ(world.programmed.size(), 2u);
    EXPECT_EQ(world.programmed[1].a1, (s64)(4 * WBS_PER_SEG) * f.wb_size);
    world.set_rc = -EINVAL;
    EXPECT_EQ(btu_alt_seg_init2(&f), -EINVAL);
}

// A column that runs off its segment after a restart: the segment it
// leaves is passive on flash and the new one outranks it, so an unclean stop
// cannot bring the used write blocks back as alternates.
TEST_F(alt, a_left_alternate_segment_stays_left_after_a_restart)
{
    for (bool spare : {true, false}) {
        SCOPED_TRACE(spare);
        world = alt_world{};
        for (u32 s = 0; s < NSEGS; s++)
            h.segs[s].hdr.type = SEG_TYPE_FREE;
        alt_seg(2, 0, 5);
        std::vector<u32> flash(NSEGS); // the types the headers on flash carry
        for (u32 s = 0; s < NSEGS; s++)
            flash[s] = h.segs[s].hdr.type;
        up();
        // No good erase block left for column 0.
        for (u32 e = 0; e < EBS; e++)
            world.bad[eb(2 * EBS + e)] = 0x1;
        if (spare) world.free = {3};
        EXPECT_EQ(btu_allocate_alt_wb(&f, 0, 0, 1), spare ? 0 : -ENOSPC);
        if (spare) {
            EXPECT_EQ(btu_alt_hdr_word(&h.segs[3], ALT_HDR_SEQ), 6u);
        }
        // Power lost: the next start sees what the headers say.
        btu_alt_seg_deinit1(&f);
        for (auto &[seg, type] : world.on_flash)
            flash[seg] = type;
        for (u32 s = 0; s < NSEGS; s++)
            h.segs[s].hdr.type = flash[s];
        up();
        EXPECT_EQ(f.alt->alt_segment[0], spare ? &h.segs[3] : nullptr);
        EXPECT_EQ(flash[2], SEG_TYPE_PASSIVE);
        btu_alt_seg_deinit1(&f);
    }
}

TEST_F(alt, need_recovery_records)
{
    up();
    btu_set_need_ewt_recovery(&f, 1, 3, 0, 77, 0x1000 | BLK_EWT_ALT2_USED);
    EXPECT_EQ(f.alt->alt1_bad[2], 1u);
    EXPECT_EQ(f.alt_recovered[1], 1u);
    btu_set_need_ewt_recovery(&f, 1, 3, 0, 78, BLK_EWT_ALT1_USED);
    EXPECT_EQ(f.alt->alt1_bad[2], 0u);
    EXPECT_EQ(f.alt_recovered[0], 1u);
    EXPECT_EQ(f.alt->need_ewt_recovery[1], 1u);
    EXPECT_EQ(f.alt->orig_pwbn[3][2], 78u);
}

// Mark-bad after 14/15 covers ALT1 (and for 15 ALT2) on flagged planes.
TEST_F(alt, mark_bad_after_alt_failures)
{
    up();
    EXPECT_EQ(btu_alt_mark_bad(&f, 0, BLK_EWT_ALT2_USED), -1); // no segment
    EXPECT_TRUE(btu_is_readonly(&f));
    world.free = {2};
    ASSERT_EQ(get_set_free_alt_seg(&f, 0), 0);
    EXPECT_EQ(btu_alt_mark_bad(&f, 0, BLK_EWT_WRITE_FAIL), 0);
    EXPECT_TRUE(world.marked.empty()); // nothing flagged
    f.alt->alt1_bad[0] = 1;
    EXPECT_EQ(btu_alt_mark_bad(&f, 0, BLK_EWT_ALT1_USED), 0);
    EXPECT_EQ(btu_alt_mark_bad(&f, 0, BLK_EWT_ALT2_USED), 0);
    EXPECT_EQ(btu_alt_mark_bad(&f, 0, 0x100 | BLK_EWT_WRITE_FAIL), 0);
    EXPECT_EQ(world.marked, (std::vector<u64>{eb(2 * EBS), eb(2 * EBS), eb(2 * EBS + 1)}));
}

// Recovery at full bring-up: originals relocated once each (duplicates
// dropped, the list bounded), ALT1 marked bad, fresh pair programmed, the
// originals' erase blocks scrubbed and retired, the pool's record cleared.
TEST_F(alt, recovery_relocates_scrubs_and_rearms)
{
    alt_seg(3, 0, 2);
    f.slices = 2; // two columns: room for one original per plane
    up();
    btu_set_need_ewt_recovery(&f, 0, 0, 0, 40, BLK_EWT_ALT2_USED);
    btu_set_need_ewt_recovery(&f, 0, 1, 0, 41, BLK_EWT_ALT2_USED); // over the bound
    world.reloc_wb_rc = {-EAGAIN};
    ASSERT_EQ(btu_alt_seg_init2(&f), 0);
    const u32 r = f.wb_size / f.blk_size;
    EXPECT_EQ(world.reloc_wb, (std::vector<u64>{40ull * r, 40ull * r}));
    ASSERT_EQ(world.marked.size(), 2u);
    EXPECT_EQ(world.marked[0], eb(3 * EBS));             // the old ALT1
    EXPECT_EQ(world.marked[1], (u64)40 * f.wb_size / f.eb_size * f.eb_size);
    EXPECT_EQ(world.reloc_eb, std::vector<u32>{40 / WBS_PER_EB});
    EXPECT_EQ(world.programmed.size(), 1u);
    EXPECT_EQ(f.alt->need_ewt_recovery[0], 0u);
    EXPECT_EQ(f.alt->orig_pwbn[0][0], ~0u);
    EXPECT_EQ(f.alt->alt1_bad[0], 0u);
    EXPECT_FALSE(btu_is_readonly(&f));
}

// Relocation that keeps failing without the instance going read-only ends
// after a bounded number of attempts: read-only and -EIO.
TEST_F(alt, recovery_retries_are_bounded)
{
    alt_seg(3, 0, 2);
    up();
    btu_set_need_ewt_recovery(&f, 0, 0, 0, 40, BLK_EWT_ALT1_USED);
    for (u32 i = 0; i < 100; i++) world.reloc_wb_rc.push_back(-EIO);
    EXPECT_EQ(btu_alt_seg_init2(&f), -EIO);
    EXPECT_EQ(world.reloc_wb.size(), (size_t)ALT_RELOCATE_TRIES);
    EXPECT_TRUE(btu_is_readonly(&f));
}

TEST_F(alt, recovery_refused_during_rebuild)
{
    alt_seg(3, 0, 2);
    up();
    btu_set_need_ewt_recovery(&f, 0, 0, 0, 40, BLK_EWT_ALT1_USED);
    f.state |= FTL_ST_REBUILD;
    f.failing_slice[0] = f.failing_slice[1] = 255;
    EXPECT_EQ(btu_alt_seg_init2(&f), -EIO);
    EXPECT_TRUE(world.reloc_wb.empty());
}

} // namespace
} // namespace ncx_test
