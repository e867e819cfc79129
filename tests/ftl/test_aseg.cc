// Pool selection and write-block allocation on a hand-built instance whose
// free segments come from the free-segment pools; bad columns come from the
// segments' own records, bad erase blocks from a flash table in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "btu_aseg.h"
#include "fmm_debug.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "mem_flash.h"
#include "plat/seq_file.h"
#include "test_support.h"

namespace
{
using namespace ncxv3;
using ncx_test::hand_instance;
using ncx_test::mem_flash;

// 16 blocks a write block, 64 an erase block, 4 erase blocks a segment.
constexpr u32 BPW = 16, BPE = 64, EBS = 4, BPS = BPE * EBS;

// One instance; tables build one per row.
struct rig {
    hand_instance h;
    ftl_instance &f = *h.fi;
    mem_flash mf;
    sb_flash_ops ops = mf.ops();
    ndm_zone_params zp{};
    int severity = ncxcommon::default_severity;
    bool up = false;
    std::function<void(rig &)> pre_build;

    rig()
    {
        ncxcommon::default_severity = 3;
        static std::atomic<int> n{0};
        const std::string name = "asegtest" + std::to_string(n++);
        EXPECT_EQ(ncxcommon::fmmdebug_register_impl(name.c_str(), 1, 7, 0, &f.dbg, FMM_REVISION,
                                                    "NCX"),
                  0);
        snprintf(f.name, sizeof(f.name), "a0");
    }
    ~rig()
    {
        if (up) {
            btu_aseg_deinit2(&f);
            btu_fseg_deinit_ds(&f);
        }
        if (f.dbg) ncxcommon::fmmdebug_unregister(f.dbg);
        ncxcommon::default_severity = severity;
    }

    // `groups[p]`: pool p's write group (its MSCB too unless `mscb` says).
    void build(u32 planes, std::vector<u16> groups, u32 segs_per_pool = 8,
               std::vector<u16> mscb = {})
    {
        const u32 pools = (u32)groups.size();
        f.planes = planes;
        f.ebs_per_seg = EBS;
        f.wbs_per_seg = f.wbs_per_eb * EBS;
        f.blks_per_seg = BPS;
        f.seg_shift = (u32)__builtin_ctz(BPS);
        f.seg_size = f.eb_size * EBS;
        f.pool_count = pools;
        f.total_segs = pools * segs_per_pool;
        f.pool_size = (u64)segs_per_pool * f.seg_size;
        f.device_size = f.pool_size * pools;
        f.write_blocks = (u32)(f.device_size / f.wb_size);
        f.sb_first = f.sb_last = FTL_SB_NONE;
        f.flash = &ops;
        h.segs.assign(f.total_segs, segment_descriptor{});
        for (u32 s = 0; s < f.total_segs; s++) {
            h.segs[s].hdr.seg_no = s;
            h.segs[s].hdr.first_wb = s * f.wbs_per_seg;
            h.segs[s].hdr.type = SEG_TYPE_FREE;
            h.segs[s].pool = s / segs_per_pool;
        }
        f.segs = h.segs.data();
        zp.num_dus = pools;
        for (u32 p = 0; p < pools; p++) {
            zp.du[p].flags = 1;
            zp.du[p].wrgrp = groups[p];
            zp.du[p].mscb = mscb.empty() ? groups[p] : mscb[p];
            f.du[p].wrgrp = groups[p];
            f.du[p].wow_grp = zp.du[p].mscb;
        }
        spin_lock_init(&f.state_lock);
        sema_init(&f.force_commit_sem, 1);
        if (pre_build) pre_build(*this);
        ASSERT_EQ(btu_aseg_init1(&f), 0);
        ASSERT_EQ(btu_fseg_init_ds(&f), 0);
        ASSERT_EQ(btu_aseg_init2(&f, &zp), 0);
        up = true;
    }

    // An erase block of a segment bad in `cols`, as its record tells it.
    void bad_cols(u32 seg, u32 eb, u16 cols)
    {
        h.segs[seg].hdr.eb_cols[eb] = (u16)(cols | __builtin_popcount(cols) << SEG_EB_COLS_COUNT_SHIFT);
    }

    struct result {
        int rc;
        u32 pbn, flags;
        int skipped, targets, forced;
    };
    result alloc(alloc_pool_set &aps, u32 count, int type = ALLOC_GC, int slot = ASEG_SLOT_GC,
                 int mode = 0)
    {
        result r{};
        r.forced = -1;
        r.rc = btu_alloc_blocks(&f, count, &r.pbn, &aps, slot, type, mode, &r.forced, &r.flags,
                                &r.skipped, &r.targets, 1);
        return r;
    }
    // An allocation that nothing can serve retries for good in the
    // allocator: past the bound the instance goes read-only, which ends
    // the retries, and the case fails instead of hanging.
    result bounded_alloc(alloc_pool_set &aps, u32 count)
    {
        std::atomic<bool> done{false};
        result r{};
        std::thread t([&] {
            r = alloc(aps, count);
            done.store(true);
        });
        const bool in_time = ncx_test::eventually([&] { return done.load(); }, 20000);
        if (!in_time) btu_set_readonly(&f, "the allocation took too long");
        ncx_test::join_idle(t);
        EXPECT_TRUE(in_time) << "an allocation of " << count << " blocks did not return";
        return r;
    }
    u32 seg_of(u32 pbn) const { return pbn >> f.seg_shift; }
    u32 pool_of(u32 pbn) const { return h.segs[seg_of(pbn)].pool; }
    bool inuse(u32 p) const { return (f.bmap[PB_INUSE].w[p / 64] >> (p % 64)) & 1; }
    static void set(pool_bmap &b, u32 p) { b.w[p / 64] |= 1ull << (p % 64); }

    std::string show(int (*fn)(seq_file *, ftl_instance *, u64), u32 rows)
    {
        std::string out(8192, '\0');
        seq_file m;
        plat_seq_init(&m, out.data(), out.size());
        for (u32 r = 0; r < rows; r++)
            EXPECT_EQ(fn(&m, &f, r), 0);
        out.resize(m.count);
        return out;
    }
};

struct aseg : testing::Test, rig {
};

TEST_F(aseg, AWriteGroupStaysOutOfSelectionUntilItsPoolIsCommitted)
{
    build(1, {0, 0, 1, 1});
    alloc_pool_set a{}, b{};
    auto r = alloc(a, BPW);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(pool_of(r.pbn), 0u);
    EXPECT_TRUE(inuse(0) && inuse(1));
    // The second writer gets the other group; a third finds nothing.
    r = alloc(b, BPW);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(pool_of(r.pbn), 2u);
    int fc = 0, sp = 0;
    EXPECT_EQ(grab_empty_slot_orig(&f, nullptr, ASEG_SLOT_GC, ALLOC_GC, 0, &fc, &sp, nullptr), -1);
    btu_commit_alloc(&f, &a);
    EXPECT_TRUE(a.pools.w[0] == 0 && !inuse(0) && !inuse(1) && inuse(2));
    // Least recently selected first: pool 1 has never been.
    alloc_pool_set c{};
    r = alloc(c, BPW);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(pool_of(r.pbn), 1u);
    btu_commit_alloc(&f, &b);
    btu_commit_alloc(&f, &c);
    EXPECT_EQ(btu_num_du_inuse(&f), 0u);
}

TEST_F(aseg, AWriterWithNothingSelectableReusesItsOwnPoolOnAFreshRow)
{
    build(1, {0, 0});
    alloc_pool_set a{};
    auto r1 = alloc(a, BPW);
    ASSERT_EQ(r1.rc, 0);
    // Pool 0 is its own and in use: selection has nothing, the writer
    // rotates back to pool 0, which starts the next erase block.
    auto r2 = alloc(a, BPW);
    ASSERT_EQ(r2.rc, 0);
    EXPECT_EQ(seg_of(r2.pbn), seg_of(r1.pbn));
    EXPECT_EQ(r2.pbn, r1.pbn + BPE);
    EXPECT_NE(show(btu_aseg_active_show, 1).find("00000001:00000001"), std::string::npos);
    btu_commit_alloc(&f, &a);
}

TEST_F(aseg, HostWritesGiveUpAfterAHundredRoundsWhileAPoolIsInUse)
{
    ncx_test::virtual_clock clk;
    build(1, {0, 0});
    alloc_pool_set a{}, b{};
    ASSERT_EQ(alloc(a, BPW).rc, 0);
    const u64 t0 = plat::clock_now_ns();
    EXPECT_EQ(alloc(b, BPW, ALLOC_HOST, ASEG_SLOT_DATA).rc, -EBUSY);
    // A 1 ms sleep after every pools passes, 100 x pools passes.
    const u64 waited = (plat::clock_now_ns() - t0) / 1000000;
    EXPECT_GE(waited, 99u);
    EXPECT_LE(waited, 101u);
    EXPECT_FALSE(btu_is_readonly(&f));
    EXPECT_EQ(b.pools.w[0], 0u);
    EXPECT_TRUE(inuse(0));
    btu_commit_alloc(&f, &a);
}

TEST(aseg_table, SamplingPointsFollowThePoolCount)
{
    struct row {
        u32 pools, period;
    } rows[] = {{1, 256}, {2, 1}, {3, 1}, {4, 1}, {8, 16}};
    for (const row &c : rows) {
        SCOPED_TRACE(c.pools);
        rig r;
        std::vector<u16> g(c.pools);
        for (u32 p = 0; p < c.pools; p++)
            g[p] = (u16)p;
        r.build(1, g, 2);
        std::vector<u32> points;
        for (u32 i = 1; i <= 512; i++) {
            int fc = -1, sp = 0;
            const int p = grab_empty_slot_orig(&r.f, nullptr, 0, ALLOC_GC, 0, &fc, &sp, nullptr);
            ASSERT_GE(p, 0);
            alloc_pool_set one{};
            rig::set(one.pools, (u32)p);
            btu_commit_alloc(&r.f, &one);
            if (fc != -1) {
                EXPECT_EQ(fc, 0); // everything was committed in time
                points.push_back(i);
            }
        }
        ASSERT_EQ(points.size(), 512 / c.period);
        for (u32 k = 0; k < points.size(); k++)
            EXPECT_EQ(points[k], (k + 1) * c.period);
    }
}

TEST_F(aseg, APoolShortOfFreeSegmentsWaitsUntilEveryPoolCouldHaveHadATurn)
{
    build(1, {0, 1, 2, 3}, 8);
    // Pool 0 keeps 4 free segments, the others 8: average 7, tolerance 1.
    for (int i = 0; i < 4; i++)
        ASSERT_NE(btu_get_free_seg(&f, SEG_TYPE_PASSIVE, 0, 2, 0), nullptr);
    std::vector<int> chosen;
    for (int i = 0; i < 6; i++) {
        int fc = 0, sp = 0;
        const int p = grab_empty_slot_orig(&f, nullptr, 0, ALLOC_GC, 0, &fc, &sp, nullptr);
        chosen.push_back(p);
        alloc_pool_set one{};
        set(one.pools, (u32)p);
        btu_commit_alloc(&f, &one);
    }
    EXPECT_EQ(chosen, (std::vector<int>{1, 2, 3, 1, 2, 0}));
    EXPECT_NE(show(btu_aseg_psel_show, 1).find("00         0        0        1"), std::string::npos)
        << show(btu_aseg_psel_show, 1);
}

TEST_F(aseg, AnAllocationUncommittedOverASamplingPeriodForcesACommit)
{
    build(1, {0, 1, 2});
    int fc = -1, sp = 0;
    alloc_pool_set held{}, quick{};
    ASSERT_EQ(alloc(held, BPW).forced, 0); // pool 0 sampled in use
    // Pool 1 committed at once: the sample still holds pool 0.
    auto r = alloc(quick, BPW);
    EXPECT_EQ(r.forced, 1);
    btu_commit_alloc(&f, &quick);
    btu_commit_alloc(&f, &held);
    // Committed before the next point: nothing survives.
    const int p = grab_empty_slot_orig(&f, nullptr, 0, ALLOC_GC, 0, &fc, &sp, nullptr);
    ASSERT_GE(p, 0);
    EXPECT_EQ(fc, 0);
    alloc_pool_set one{};
    set(one.pools, (u32)p);
    btu_commit_alloc(&f, &one);
}

TEST_F(aseg, TwoPlanesLevelAfterASinglePlaneWrite)
{
    // Pool 1 holds metadata and shares pool 0's write group: a write to
    // pool 0 is single-plane unless the card lets the metadata pool's MSCB
    // be written alongside.
    build(2, {0, 0}, 8, {0, 1});
    set(f.bmap[PB_META], 1);
    alloc_pool_set a{};
    auto r = alloc(a, 2 * BPW);
    ASSERT_EQ(r.rc, 0);
    const u32 first = seg_of(r.pbn) * BPS;
    EXPECT_EQ(r.flags, ALLOC_F_SINGLE_PLANE);
    EXPECT_EQ(r.pbn, first);
    EXPECT_EQ(h.segs[seg_of(r.pbn)].alloc_refs, (s32)BPW);
    btu_commit_alloc(&f, &a);
    f.cap11 = 1;
    // Plane 1 lags: it gets the next write alone, then both go together.
    r = alloc(a, 2 * BPW);
    EXPECT_EQ(r.flags, ALLOC_F_SINGLE_PLANE);
    EXPECT_EQ(r.pbn, first + BPE);
    btu_commit_alloc(&f, &a);
    r = alloc(a, 2 * BPW);
    EXPECT_EQ(r.flags, ALLOC_F_ALL_PLANES);
    EXPECT_EQ(r.pbn, first + BPW);
    btu_commit_alloc(&f, &a);
    EXPECT_EQ(h.segs[seg_of(r.pbn)].alloc_refs, (s32)(4 * BPW));
    f.bmap[PB_META] = pool_bmap{};
}

// Single-plane writes of one size and writes of another leave one plane
// ahead; a write over both planes must then wait until they are level, or
// it hands out the leading plane's blocks again.
TEST_F(aseg, MixedSizesOverTwoPlanesNeverHandOutABlockTwice)
{
    // Pool 1 holds metadata and shares pool 0's write group: pool 0's writes
    // are single-plane unless the card lets the metadata pool's MSCB be
    // written alongside.
    build(2, {0, 0}, 8, {0, 1});
    set(f.bmap[PB_META], 1);
    struct step {
        u32 count;
        bool single;
    } steps[] = {{2 * BPW, true},  {4 * BPW, false}, {2 * BPW, false}, {2 * BPW, false},
                 {4 * BPW, true},  {2 * BPW, true},  {4 * BPW, false}, {2 * BPW, false},
                 {4 * BPW, false}, {2 * BPW, true},  {2 * BPW, false}, {4 * BPW, false}};
    std::set<u32> given;
    for (u32 round = 0; round < 4; round++)
        for (const step &st : steps) {
            f.cap11 = !st.single;
            alloc_pool_set a{};
            const auto r = bounded_alloc(a, st.count);
            ASSERT_EQ(r.rc, 0);
            const bool single = r.flags == ALLOC_F_SINGLE_PLANE;
            const u32 per = st.count / 2;
            for (u32 plane = 0; plane < (single ? 1u : 2u); plane++)
                for (u32 k = 0; k < per; k++)
                    EXPECT_TRUE(given.insert(r.pbn + plane * BPE + k).second)
                        << "block " << r.pbn + plane * BPE + k << " again";
            btu_put_blocks(&f, (int)(single ? per : st.count), r.pbn);
            btu_commit_alloc(&f, &a);
        }
    f.bmap[PB_META] = pool_bmap{};
}

TEST(aseg_table, BadAndPartialPlanesShapeTheResult)
{
    struct row {
        u32 planes;
        u16 cols0, cols1; // bad columns of the first row's erase blocks
        int mode;
        u32 flags, blocks; // result, blocks given
    } rows[] = {
        {1, 0, 0, 0, ALLOC_F_ALL_PLANES, 2 * BPW},
        {1, 0x1, 0, 0, ALLOC_F_PARTIAL_P0, 2 * BPW},
        {2, 0, 0, 0, ALLOC_F_ALL_PLANES, 2 * BPW},
        {2, 0x2, 0, 0, ALLOC_F_PARTIAL_P0, 2 * BPW},
        {2, 0, 0x4, 0, ALLOC_F_PARTIAL_P1, 2 * BPW},
        {2, 0x1, 0x4, 0, ALLOC_F_PARTIAL_BOTH, 2 * BPW},
        {2, 0, 0x6, 0, ALLOC_F_SINGLE_PLANE, BPW},     // plane 1 has no layout
        {2, 0, 0x6, 1, ALLOC_F_SINGLE_PLANE, 2 * BPW}, // mode 1 takes it whole
        {2, 0, 0x4, 1, ALLOC_F_SINGLE_PLANE, 2 * BPW}, // partial is unusable in mode 1
        {2, 0x6, 0x6, 0, ALLOC_F_ALL_PLANES, 2 * BPW}, // the row is skipped
    };
    for (const row &c : rows) {
        SCOPED_TRACE(testing::Message()
                     << c.planes << " " << c.cols0 << " " << c.cols1 << " " << c.mode);
        rig r;
        r.build(c.planes, {0}, 2);
        for (u32 s = 0; s < 2; s++) {
            r.bad_cols(s, 0, c.cols0);
            r.bad_cols(s, 1, c.cols1);
        }
        alloc_pool_set a{};
        auto x = r.alloc(a, 2 * BPW, ALLOC_GC, ASEG_SLOT_GC, c.mode);
        ASSERT_EQ(x.rc, 0);
        EXPECT_EQ(x.flags, c.flags);
        const bool skipped_row = c.planes == 2 && c.cols0 == 0x6 && c.cols1 == 0x6;
        EXPECT_EQ(x.pbn % BPS, skipped_row ? 2 * BPE : 0u);
        EXPECT_EQ(r.h.segs[r.seg_of(x.pbn)].alloc_refs, (s32)c.blocks);
        btu_put_blocks(&r.f, (int)c.blocks, x.pbn);
        btu_commit_alloc(&r.f, &a);
    }
}

TEST_F(aseg, ASegmentDeactivatedBeforeItsNextAllocationIsLeftForAFreshOne)
{
    build(1, {0});
    alloc_pool_set a{};
    auto r = alloc(a, BPW, ALLOC_GC, ASEG_SLOT_GC);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.targets, 1);
    btu_commit_alloc(&f, &a);
    const u32 old = seg_of(r.pbn);
    btu_notify_bad_blocks(&f, r.pbn + 3);
    EXPECT_TRUE(seg_check_deactivated(&f, &h.segs[old]));
    r = alloc(a, BPW, ALLOC_GC, ASEG_SLOT_GC);
    ASSERT_EQ(r.rc, 0);
    EXPECT_NE(seg_of(r.pbn), old);
    EXPECT_EQ(r.skipped, (int)(BPS - BPW));
    EXPECT_EQ(r.targets, 1);
    // Only the blocks handed out before stay referenced.
    EXPECT_EQ(h.segs[old].alloc_refs, (s32)BPW);
    EXPECT_EQ(h.segs[old].hdr.type, SEG_TYPE_PASSIVE);
    EXPECT_EQ(btu_get_gc_credits_for_deactivated_seg(&f, r.skipped), 0);
    btu_put_blocks(&f, BPW, r.pbn);
    btu_commit_alloc(&f, &a);
}

TEST_F(aseg, CountsThatDoNotFitTheGeometryAreRefused)
{
    build(2, {0});
    for (u32 count : {0u, BPW, 3 * BPW, 2 * BPE}) {
        alloc_pool_set a{};
        EXPECT_EQ(alloc(a, count).rc, -EINVAL) << count;
        EXPECT_EQ(btu_num_du_inuse(&f), 0u);
    }
}

TEST_F(aseg, NoFreeAndNoDirtySegmentTurnsTheInstanceReadOnly)
{
    ncx_test::virtual_clock clk;
    build(1, {0, 1}, 1);
    alloc_pool_set a{};
    // Each pool's one segment goes to a DATA slot; the GC slot finds none.
    ASSERT_EQ(alloc(a, BPW, ALLOC_HOST, ASEG_SLOT_DATA).rc, 0);
    ASSERT_EQ(alloc(a, BPW, ALLOC_HOST, ASEG_SLOT_DATA).rc, 0);
    btu_commit_alloc(&f, &a);
    auto r = alloc(a, BPW, ALLOC_GC, ASEG_SLOT_GC);
    EXPECT_EQ(r.rc, -EROFS);
    EXPECT_TRUE(btu_is_readonly(&f));
    // The pool it tried was released when its slot stayed empty.
    EXPECT_EQ(a.pools.w[0], 0u);
    btu_commit_alloc(&f, &a);
    EXPECT_EQ(btu_num_du_inuse(&f), 0u);
}

TEST_F(aseg, ANonBlockingAllocationThatCannotUseBothPlanesLeavesOnlyTheSkippedMark)
{
    build(2, {0, 0});
    set(f.bmap[PB_ERASE], 1);
    alloc_pool_set a{};
    u32 pbn = 0;
    int fc = 0, skipped = 0, tc = 0;
    EXPECT_EQ(btu_try_alloc_blocks(&f, 2 * BPW, &pbn, &a, ASEG_SLOT_DATA, ALLOC_HOST, 0, &fc,
                                   &skipped, &tc, 6),
              -EAGAIN);
    EXPECT_EQ(a.pools.w[0], 0u);
    EXPECT_EQ(btu_num_du_inuse(&f), 0u);
    EXPECT_EQ(f.bmap[PB_SKIPPED].w[0], 1u);
    f.bmap[PB_ERASE] = pool_bmap{};
    // A host write serves the skipped pool first.
    auto r = alloc(a, 2 * BPW, ALLOC_HOST, ASEG_SLOT_DATA);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(pool_of(r.pbn), 0u);
    EXPECT_EQ(f.bmap[PB_SKIPPED].w[0], 0u);
    EXPECT_EQ(h.segs[seg_of(r.pbn)].alloc_refs, (s32)(2 * BPW));
    btu_commit_alloc(&f, &a);
}

TEST_F(aseg, AUsbSlotRetiresAStartedSegmentAsUsbPassiveAndRecordsTheNewestEnd)
{
    build(1, {0}, 4);
    alloc_pool_set a{};
    u32 first = 0;
    // A whole segment in erase-block allocations, then one more.
    for (u32 i = 0; i <= EBS; i++) {
        auto r = alloc(a, BPE, ALLOC_HOST, ASEG_SLOT_USB);
        ASSERT_EQ(r.rc, 0) << i;
        EXPECT_EQ(r.targets, 0); // no map record for sector-granular segments
        if (!i) first = r.pbn;
        EXPECT_EQ(seg_of(r.pbn) != seg_of(first), i == EBS) << i;
        btu_commit_alloc(&f, &a);
    }
    EXPECT_EQ(h.segs[seg_of(first)].hdr.type, SEG_TYPE_USB_PASSIVE);
    EXPECT_EQ(h.segs[seg_of(first)].alloc_refs, (s32)BPS);

    // The record keeps the newest allocation sequence, then the furthest end.
    h.segs[0].hdr.alloc_seq = 5;
    h.segs[1].hdr.alloc_seq = 4;
    u32 seq = 0, off = 0;
    EXPECT_EQ(btu_set_usb_alloc_data(&f, 0 * BPS + 32), 5u);
    EXPECT_EQ(btu_set_usb_alloc_data(&f, 1 * BPS + 200), 4u); // older: ignored
    EXPECT_EQ(btu_get_usb_alloc_data(&f, 0, &seq, &off), 0u);
    EXPECT_EQ(seq, 5u);
    EXPECT_EQ(off, 32u);
    btu_set_usb_alloc_data(&f, 0 * BPS + 16); // behind the recorded end
    btu_set_usb_alloc_data(&f, 1 * BPS);      // the end of segment 0
    EXPECT_EQ(btu_get_usb_alloc_data(&f, 0, &seq, &off), 0u);
    EXPECT_EQ(off, 32u);
    h.segs[1].hdr.alloc_seq = 5;
    btu_set_usb_alloc_data(&f, 1 * BPS + 64);
    EXPECT_EQ(btu_get_usb_alloc_data(&f, 0, &seq, &off), 1u);
    EXPECT_EQ(off, 64u);
}

TEST_F(aseg, AFailedPoolsSlotsTurnPassive)
{
    build(1, {0}, 8);
    alloc_pool_set a{};
    auto d = alloc(a, BPW, ALLOC_HOST, ASEG_SLOT_DATA);
    auto g = alloc(a, BPW, ALLOC_GC, ASEG_SLOT_GC);
    ASSERT_EQ(d.rc | g.rc, 0);
    ASSERT_EQ(pool_of(d.pbn), pool_of(g.pbn));
    btu_commit_alloc(&f, &a);
    const u32 p = pool_of(d.pbn);
    set(f.bmap[PB_MB], p);
    pool_deactivate_and_mark_passive(&f, (int)p);
    EXPECT_EQ(h.segs[seg_of(d.pbn)].hdr.type, SEG_TYPE_PASSIVE);
    EXPECT_EQ(h.segs[seg_of(g.pbn)].hdr.type, SEG_TYPE_PASSIVE);
    EXPECT_EQ(show(btu_aseg_active_show, 1).find("DATA"), std::string::npos);
    // The next allocation of the pool takes a fresh segment.
    auto n = alloc(a, BPW, ALLOC_HOST, ASEG_SLOT_DATA);
    ASSERT_EQ(n.rc, 0);
    EXPECT_NE(seg_of(n.pbn), seg_of(d.pbn));
    btu_commit_alloc(&f, &a);
    f.bmap[PB_MB] = pool_bmap{};
}

TEST(aseg_table, LeftoverActiveSegmentsTurnPassiveAtBringUp)
{
    struct row {
        u32 type, after;
    } rows[] = {
        {SEG_TYPE_ACTIVE, SEG_TYPE_PASSIVE},
        {SEG_TYPE_USB_ACTIVE, SEG_TYPE_USB_PASSIVE},
        {SEG_TYPE_MTLOG_ACTIVE, SEG_TYPE_MTLOG_ACTIVE}, // the metadata log's own
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.type);
        rig r;
        r.pre_build = [&](rig &x) { x.h.segs[3].hdr.type = c.type; };
        r.build(1, {0}, 8);
        EXPECT_EQ(r.h.segs[3].hdr.type, c.after);
    }
}

struct commit_script {
    ftl_instance *fi;
    alloc_pool_set *holder;
    std::vector<int> answers;
    std::vector<std::pair<u32, u32>> calls;
    static int cb(void *arg, u32 pool, u32 flags, u32, u32)
    {
        auto *c = static_cast<commit_script *>(arg);
        c->calls.emplace_back(pool, flags);
        const int rc = c->answers.empty() ? 0 : c->answers.front();
        if (!c->answers.empty()) c->answers.erase(c->answers.begin());
        if (!rc) btu_commit_alloc(c->fi, c->holder);
        return rc;
    }
};

TEST_F(aseg, WrwlWaitsForTheBusyPoolsCommitAndSkipsBadEraseBlocks)
{
    build(1, {0, 0});
    alloc_pool_set writer{};
    auto w = alloc(writer, BPW);
    ASSERT_EQ(w.rc, 0);
    const u32 writer_seg = seg_of(w.pbn);
    commit_script cs{&f, &writer, {-EAGAIN, 0}, {}};
    f.force_commit = commit_script::cb;
    f.force_commit_arg = &cs;
    // The first erase block of every other segment of pool 0 is bad.
    for (u32 seg = 0; seg < 8; seg++)
        if (seg != writer_seg) mf.bad[(u64)seg * f.seg_size] = 0xFF;
    alloc_pool_set none{};
    auto r = alloc(none, BPW, ALLOC_WRWL, ASEG_SLOT_GC);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.flags, ALLOC_F_ALL_PLANES);
    ASSERT_EQ(cs.calls.size(), 2u);
    EXPECT_EQ(cs.calls[0], std::make_pair(1u, 3u)); // refused: the next pool is tried
    EXPECT_EQ(cs.calls[1], std::make_pair(0u, 3u));
    EXPECT_EQ(writer.pools.w[0], 0u);
    EXPECT_EQ(pool_of(r.pbn), 0u);
    EXPECT_EQ(r.pbn % BPS, BPE);
    EXPECT_EQ(f.bmap[PB_WRWL].w[0], 3u); // the group stays out of host writes
    auto r2 = alloc(none, BPW, ALLOC_WRWL, ASEG_SLOT_GC);
    EXPECT_EQ(r2.pbn, r.pbn + BPW);
    EXPECT_EQ(h.segs[seg_of(r.pbn)].alloc_refs, (s32)(2 * BPW));
    f.force_commit = nullptr;
}

// Allocations that do not divide an erase block: each stays inside one
// erase block whose bad-block answer was asked, and inside its segment.
TEST_F(aseg, WrwlAllocationsStayInsideAGoodEraseBlockOfTheirSegment)
{
    build(1, {0, 0});
    for (u32 seg = 0; seg < f.total_segs; seg++)
        mf.bad[(u64)seg * f.seg_size + f.eb_size] = 0x01; // erase block 1 of every segment
    const u32 n = 3 * BPW;
    std::vector<u8> given(f.total_segs * BPS);
    alloc_pool_set none{};
    for (int i = 0; i < 12; i++) {
        auto r = alloc(none, n, ALLOC_WRWL, ASEG_SLOT_GC);
        ASSERT_EQ(r.rc, 0) << i;
        const u32 o = r.pbn % BPS;
        EXPECT_EQ(o / BPE, (o + n - 1) / BPE) << "across erase blocks at " << o;
        EXPECT_NE(o / BPE, 1u) << "in the bad erase block at " << o;
        EXPECT_LE(o + n, BPS) << "past the segment at " << o;
        for (u32 k = 0; k < n; k++)
            EXPECT_EQ(given[r.pbn + k]++, 0) << "twice: " << r.pbn + k;
    }
    EXPECT_EQ(alloc(none, BPE + BPW, ALLOC_WRWL, ASEG_SLOT_GC).rc, -EINVAL);
}

TEST_F(aseg, SelectionStatisticsPrintZerosBeforeAnySelection)
{
    build(1, {0, 1});
    const std::string s = show(btu_aseg_psel_show, 2);
    EXPECT_NE(s.find("slot_alloc_seq 0/0 fair_share 0 adjust 0"), std::string::npos) << s;
    // With every pool holding metadata there is no pool to average over.
    set(f.bmap[PB_META], 0);
    set(f.bmap[PB_META], 1);
    const std::string m = show(btu_aseg_psel_show, 2);
    EXPECT_NE(m.find("avg_free_segs 0 free_segs_variance 0 range 0"), std::string::npos) << m;
    f.bmap[PB_META] = pool_bmap{};
}

TEST_F(aseg, ManyWritersNeverShareABlock)
{
    ncx_test::virtual_clock clk;
    constexpr u32 pools = 4, threads = 4;
    build(2, {0, 0, 1, 2}, 32);
    const int per = ncx_test::stress(60);
    std::vector<std::atomic<u8>> given(f.total_segs * BPS);
    std::atomic<int> dup{0}, fail{0};
    std::vector<std::atomic<u32>> per_pool(pools);
    std::vector<std::thread> ts;
    for (u32 t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            alloc_pool_set a{};
            for (int i = 0; i < per; i++) {
                u32 pbn = 0, flags = 0;
                int fc = 0, sk = 0, tc = 0;
                const int rc = btu_alloc_blocks(&f, 2 * BPW, &pbn, &a, (int)(t % 2), ALLOC_GC, 0,
                                                &fc, &flags, &sk, &tc, 2);
                if (rc) {
                    fail++;
                    break;
                }
                const u32 n = flags == ALLOC_F_SINGLE_PLANE ? BPW : 2 * BPW;
                for (u32 k = 0; k < n; k++) {
                    const u32 b =
                        flags == ALLOC_F_SINGLE_PLANE ? pbn + k : pbn + (k % BPW) + (k / BPW) * BPE;
                    if (given[b].exchange(1)) dup++;
                }
                per_pool[h.segs[pbn >> f.seg_shift].pool] += n;
                btu_put_blocks(&f, (int)n, pbn);
                if (i % 3 == 2) btu_commit_alloc(&f, &a);
            }
            btu_commit_alloc(&f, &a);
        });
    for (auto &t : ts)
        ncx_test::join_idle(t);
    EXPECT_EQ(dup.load(), 0);
    EXPECT_EQ(fail.load(), 0);
    EXPECT_EQ(btu_num_du_inuse(&f), 0u);
    // Pools 0 and 1 share a group and so are busy together: they get less
    // than an even share under contention, but no pool is starved.
    u32 total = 0;
    for (auto &n : per_pool)
        total += n;
    for (u32 p = 0; p < pools; p++)
        EXPECT_GE(per_pool[p].load(), total / pools / 8) << p;
}

// The register "active" read while writers cut blocks from the slots: it
// reads each pool's slots under the writers' own lock (a race here is what
// the thread sanitizer reports).
TEST_F(aseg, TheActiveRegisterReadsSlotsWhileWritersCutBlocks)
{
    ncx_test::virtual_clock clk;
    build(2, {0, 1}, 64);
    std::atomic<bool> stop{false};
    std::atomic<int> fail{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 2; t++)
        ts.emplace_back([&, t] {
            alloc_pool_set a{};
            for (int i = 0; i < 400 && !fail; i++) {
                u32 pbn = 0, flags = 0;
                int fc = 0, sk = 0, tc = 0;
                if (btu_alloc_blocks(&f, 2 * BPW, &pbn, &a, t, ALLOC_GC, 0, &fc, &flags, &sk, &tc,
                                     2)) {
                    fail++;
                    break;
                }
                btu_put_blocks(&f, (int)(flags == ALLOC_F_SINGLE_PLANE ? BPW : 2 * BPW), pbn);
                btu_commit_alloc(&f, &a);
            }
            btu_commit_alloc(&f, &a);
        });
    std::thread reader([&] {
        // Asleep for virtual time between its locks: a writer in its
        // one-tick pause waits for a jump of the clock, which a reader
        // counted as running would hold off for good. Per read, since a
        // contended mutex wakes it as running.
        while (!stop) {
            plat::idle_scope idle;
            (void)show(btu_aseg_active_show, 2);
        }
    });
    for (auto &t : ts)
        ncx_test::join_idle(t);
    stop = true;
    ncx_test::join_idle(reader);
    EXPECT_EQ(fail.load(), 0);
    EXPECT_NE(show(btu_aseg_active_show, 2).find("GC"), std::string::npos);
}

} // namespace
