// The segment-header area over flash held in memory: placement, format and
// start-up, appends and their batching, write errors, switching with the
// background erase, and the end marker of an orderly stop.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btu_segh.h"
#include "btu_super.h"
#include "fmm_debug.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "mem_flash.h"
#include "plat/log.h"
#include "plat/seq_file.h"

namespace ncx_test
{
namespace
{
// Power that goes after a chosen number of programs and erases: what the
// flash held at that moment is kept, and nothing after it lands.
struct power_cut {
    mem_flash &m;
    sb_flash_ops inner;
    sb_flash_ops ops{};
    long left = -1; // -1: never
    bool off = false;
    std::map<u64, std::vector<u8>> data;
    std::map<u64, u8> bad;
    std::string trace; // 'w' a program, 'e' an erase, while the power lasted

    explicit power_cut(mem_flash &fl) : m(fl), inner(fl.ops())
    {
        ops = inner;
        ops.ctx = this;
        ops.is_bad = [](void *c, u64 o, u8 *cols) {
            return of(c).inner.is_bad(of(c).inner.ctx, o, cols);
        };
        ops.read = [](void *c, u64 o, void *b, u32 u, u32 n, u32 opt, u8 *e) {
            return of(c).inner.read(of(c).inner.ctx, o, b, u, n, opt, e);
        };
        ops.mark_bad = [](void *c, u64 o, u8 cols, int tb) {
            return of(c).off ? 0 : of(c).inner.mark_bad(of(c).inner.ctx, o, cols, tb);
        };
        ops.write = [](void *c, u64 o, const void *b, u32 u, u32 n, u8 mask, u32 opt, u8 *e) {
            if (!of(c).tick('w')) return -EIO;
            return of(c).inner.write(of(c).inner.ctx, o, b, u, n, mask, opt, e);
        };
        ops.erase = [](void *c, u64 o, u8 *cols) {
            return of(c).tick('e') ? of(c).inner.erase(of(c).inner.ctx, o, cols) : -EIO;
        };
        ops.erase_async = [](void *c, u64 o, void (*done)(void *, int), void *arg) {
            if (!of(c).tick('e')) return -EIO;
            return of(c).inner.erase_async(of(c).inner.ctx, o, done, arg);
        };
    }
    static power_cut &of(void *c) { return *static_cast<power_cut *>(c); }
    bool tick(char kind)
    {
        if (off) return false;
        if (left == 0) {
            off = true;
            data = m.data;
            bad = m.bad;
            return false;
        }
        if (left > 0) left--;
        trace += kind;
        return true;
    }
};

struct segh : ::testing::Test {
    hand_instance h;
    ftl_instance &f = *h.fi;
    mem_flash fl;
    sb_flash_ops io = fl.ops();
    int severity = ncxcommon::default_severity;
    u64 eb = 0, wb = 0;
    u32 rpu = 0;

    void SetUp() override
    {
        ncxcommon::default_severity = 7;
        snprintf(f.name, sizeof(f.name), "a0");
        ASSERT_EQ(
            ncxcommon::fmmdebug_register_impl("seghtest", 1, 7, 0, &f.dbg, FMM_REVISION, "NCX"), 0);
        // Small units: 16 records each, the 64 segments in 4 units.
        segh_geometry(f, &io, 64, 2);
        eb = f.eb_size;
        wb = f.wb_size;
        rpu = f.copy_size / 64;
        fl.eb_size = eb;
    }
    void TearDown() override
    {
        fl.defer_erases = false;
        fl.finish_erases();
        if (f.mod[FTL_MOD_SEG]) btu_seg_deinit(&f, 0);
        if (f.dbg) ncxcommon::fmmdebug_unregister(f.dbg);
        ncxcommon::default_severity = severity;
        init_drive = 1;
    }

    void format()
    {
        ASSERT_EQ(btu_seg_init_segh_locations(&f), 0);
        ASSERT_EQ(btu_seg_prepare(&f), 0);
    }
    // The first copy of a unit as written.
    std::vector<segment_header_record> unit_at(u64 off)
    {
        std::vector<segment_header_record> r(rpu);
        auto it = fl.data.find(off);
        if (it == fl.data.end()) return {};
        memcpy(r.data(), it->second.data(), (size_t)rpu * 64);
        return r;
    }
    std::vector<segment_header_record> last_unit()
    {
        return unit_at(btu_segh_write_offset(&f) - wb);
    }
    bool any_data(u64 first, u64 last)
    {
        return fl.data.lower_bound(first) != fl.data.upper_bound(last);
    }
    // An erase-block header as the area writes it, at a block of our choice.
    void put_ebh(u64 off, u32 index, u64 seq)
    {
        std::vector<u8> unit(f.copy_size);
        erase_block_header hd{};
        hd.signature = EBH_SIGNATURE;
        hd.index = index;
        hd.generation = f.seed;
        hd.sequence = seq;
        ebh_seal(&hd);
        memcpy(unit.data(), &hd, sizeof(hd));
        auto &d = fl.data[off];
        d.clear();
        for (u32 c = 0; c < f.copy_count; c++)
            d.insert(d.end(), unit.begin(), unit.end());
    }
    // A header write block of the given records, sealed, padded with the last.
    void put_unit(u64 off, std::vector<segment_header_record> recs)
    {
        std::vector<u8> unit(f.copy_size);
        for (u32 i = 0; i < rpu; i++) {
            segment_header_record r = recs[i < recs.size() ? i : recs.size() - 1];
            segh_seal(&r);
            memcpy(unit.data() + (size_t)i * 64, &r, 64);
        }
        auto &d = fl.data[off];
        d.clear();
        for (u32 c = 0; c < f.copy_count; c++)
            d.insert(d.end(), unit.begin(), unit.end());
    }
    segment_header_record rec(u32 seg, u32 seq, u32 switches)
    {
        segment_header_record r{};
        r.seg_no = seg;
        r.first_wb = seg * f.wbs_per_seg;
        r.type = SEG_TYPE_DIRTY;
        r.seq = seq;
        r.switch_count = switches;
        r.generation = f.seed;
        return r;
    }
    std::map<u64, std::vector<u8>> in_half(const std::map<u64, std::vector<u8>> &m, u32 half)
    {
        std::map<u64, std::vector<u8>> r;
        for (auto &[k, v] : m)
            if (k >= f.segh_start[half] && k <= f.segh_end[half]) r[k] = v;
        return r;
    }
    int persist(u32 seg, u32 type, u32 flags)
    {
        f.segs[seg].hdr.type = type;
        return btu_seg_write(&f, &f.segs[seg], flags);
    }
    std::string stats()
    {
        return ncx_test::seq_text([&](seq_file *m) { EXPECT_EQ(btu_segh_stats_show(m, &f), 0); });
    }
};

TEST_F(segh, PlacementSkipsUnusableBlocksAndEndsOnASegment)
{
    struct row {
        u64 bad_eb; // 0: none
        u64 s0, e0, s1, e1;
    } rows[] = {
        {0, 16, 44, 45, 73},
        {20, 16, 45, 46, 75}, // two lost columns: not usable, stays inside BLOCK0
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.bad_eb);
        fl.bad.clear();
        if (r.bad_eb) fl.bad[r.bad_eb * eb] = 0x3;
        EXPECT_EQ(btu_segh_ebs_per_half(&f), 29u);
        ASSERT_EQ(btu_seg_init_segh_locations(&f), 0);
        EXPECT_EQ(f.segh_start[0], r.s0 * eb);
        EXPECT_EQ(f.segh_end[0], r.e0 * eb + eb - wb);
        EXPECT_EQ(f.segh_start[1], r.s1 * eb);
        // The last block's segment is the area's last.
        EXPECT_EQ(f.segh_end[1], (r.e1 + 1) * eb - wb);
    }
}

TEST_F(segh, PlacementWithoutRoomLeavesNoBounds)
{
    f.device_size = 60 * eb; // 44 blocks after the region, 58 needed
    EXPECT_EQ(btu_seg_init_segh_locations(&f), -ENOSPC);
    f.device_size = 128 * eb;
    f.sb_last = f.device_size - eb;
    EXPECT_EQ(btu_seg_init_segh_locations(&f), -ENOSPC);
    for (u32 hf = 0; hf < 2; hf++) {
        EXPECT_EQ(f.segh_start[hf], FTL_SB_NONE);
        EXPECT_EQ(f.segh_end[hf], FTL_SB_NONE);
    }
}

TEST_F(segh, AreaSizeDoesNotWrapForLargeZones)
{
    // 4 copies x 2^25 segments x 64 bytes is 2^33.
    f.total_segs = 1u << 25;
    EXPECT_EQ(btu_segh_ebs_per_half(&f), 599214u);
}

TEST_F(segh, FormatThenStartGivesBackEveryRecord)
{
    format();
    EXPECT_TRUE(any_data(f.segh_start[0], f.segh_end[0]));
    EXPECT_FALSE(any_data(f.segh_start[1], f.segh_end[1]));
    EXPECT_EQ(f.segs, nullptr);
    EXPECT_EQ(f.mod[FTL_MOD_SEG], nullptr);

    ASSERT_EQ(btu_seg_init(&f), 0);
    const u32 last_rsvd = (u32)(f.segh_end[1] / f.seg_size);
    for (u32 i = 0; i < f.total_segs; i++) {
        SCOPED_TRACE(i);
        const segment_descriptor &d = f.segs[i];
        EXPECT_EQ(d.hdr.seg_no, i);
        EXPECT_EQ(d.hdr.first_wb, i * f.wbs_per_seg);
        EXPECT_EQ(d.hdr.type, i <= last_rsvd ? SEG_TYPE_RESERVED : SEG_TYPE_DIRTY);
        EXPECT_EQ(d.hdr.seq, 1u);
        EXPECT_EQ(d.hdr.generation, f.seed);
        // Written at format, then again by the start-up's rewrite.
        EXPECT_EQ(d.hdr.switch_count, 2u);
        EXPECT_EQ(d.hdr.erase_count, i <= last_rsvd ? 2u : 0u);
        EXPECT_EQ(d.invalid_count, f.blks_per_seg);
        EXPECT_EQ(d.pool, i / 32);
        EXPECT_EQ(d.flags, 0u);
    }
    // Rewritten into BLOCK1, BLOCK0 erased whole.
    EXPECT_EQ(btu_segh_active_half(&f), 1u);
    EXPECT_EQ(btu_segh_half_flags(&f, 0), 0xAu);
    EXPECT_FALSE(any_data(f.segh_start[0], f.segh_end[0]));
    // Header, 3 units; header, the fourth.
    EXPECT_EQ(btu_segh_write_offset(&f), f.segh_start[1] + eb + 2 * wb);
    EXPECT_NE(f.reg_headers.owner, nullptr);
    const std::string s = stats();
    EXPECT_NE(s.find("    BLOCK1 offsets (start, end) : [0x00b40000 0x01270000] \n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("                   active block : 1 \n"), std::string::npos);
    EXPECT_NE(s.find("        total Switch copy count : 2\n"), std::string::npos);
    EXPECT_NE(s.find("          Minimum EBs per Block : 29\n"), std::string::npos);
}

TEST_F(segh, QueuedRecordsGoOutWithTheNextImmediateWrite)
{
    format();
    ASSERT_EQ(btu_seg_init(&f), 0);
    const size_t before = fl.written.size();
    ASSERT_EQ(persist(40, SEG_TYPE_FREE, 2), 0);
    ASSERT_EQ(persist(40, SEG_TYPE_FREE, 2), 0); // already queued: a cache hit
    ASSERT_EQ(persist(41, SEG_TYPE_FREE, 2), 0);
    EXPECT_EQ(fl.written.size(), before);
    ASSERT_EQ(persist(42, SEG_TYPE_ACTIVE, 1), 0);
    EXPECT_EQ(fl.written.size(), before + 1);

    const auto u = last_unit();
    ASSERT_EQ(u.size(), rpu);
    const u32 segs[] = {40, 41, 42};
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(u[i].seg_no, segs[i]);
        EXPECT_EQ(u[i].seq, 2u) << "seq moves once per queueing";
        EXPECT_TRUE(segh_crc_ok(&u[i]));
    }
    EXPECT_EQ(u[2].type, SEG_TYPE_ACTIVE);
    for (u32 i = 3; i < rpu; i++)
        ASSERT_EQ(memcmp(&u[i], &u[2], 64), 0) << "padding copies the last record";
    const segh_stats *st = btu_segh_stats(&f);
    EXPECT_EQ(st->cache_hits, 1u);
    EXPECT_EQ(st->queued, 3u);
    EXPECT_EQ(st->immediate, 1u);
    EXPECT_EQ(st->paddings, rpu - 3);
    EXPECT_EQ(st->wbs_written, 1u);
    for (u32 s : segs)
        EXPECT_EQ(f.segs[s].flags & SEGD_F_HDR_QUEUED, 0u);
}

TEST_F(segh, AFullQueueIsWrittenAtOnceAcrossSwitches)
{
    // One record per unit: the queue holds 64, as many as the segments.
    f.copy_size = 64;
    rpu = 1;
    format();
    ASSERT_EQ(btu_seg_init(&f), 0); // 64 of BLOCK1's 87 write blocks taken
    const size_t before = fl.written.size();
    for (u32 i = 0; i < 63; i++)
        ASSERT_EQ(persist(i, f.segs[i].hdr.type, 2), 0);
    EXPECT_EQ(fl.written.size(), before);
    ASSERT_EQ(persist(63, SEG_TYPE_FREE, 2), 0);
    const segh_stats *st = btu_segh_stats(&f);
    EXPECT_EQ(st->wbs_written, 64u);
    EXPECT_EQ(st->paddings, 0u);
    // BLOCK1 filled, BLOCK0 rewritten and filled, BLOCK1 erased and
    // rewritten.
    EXPECT_EQ(st->cur_switches, 2u);
    EXPECT_EQ(btu_segh_active_half(&f), 1u);

    btu_seg_deinit(&f, 1);
    ASSERT_EQ(btu_seg_init(&f), 0);
    for (u32 i = 0; i < 64; i++)
        ASSERT_EQ(f.segs[i].hdr.seq, 2u) << i;
    EXPECT_EQ(f.segs[63].hdr.type, SEG_TYPE_FREE);
}

TEST_F(segh, WriteErrorOnOneColumnMasksItOnTwoMovesOn)
{
    format();
    ASSERT_EQ(btu_seg_init(&f), 0);
    const u64 off = btu_segh_write_offset(&f); // write block 2 of BLOCK1's second block
    const u64 blk = off - off % eb;
    fl.write_rc_stored[off] = -EIO;
    fl.err_cols[off] = 0x4;
    ASSERT_EQ(persist(40, SEG_TYPE_FREE, 1), 0);
    EXPECT_EQ(btu_segh_write_offset(&f), off + wb) << "the block is used on";
    EXPECT_EQ(fl.bad[blk], 0x4);
    EXPECT_EQ(btu_segh_bad_listed(&f, 1), 1u);

    // The next write leaves the column out; a second column fails there.
    fl.write_rc[off + wb] = -EIO;
    fl.err_cols[off + wb] = 0x10;
    ASSERT_EQ(persist(41, SEG_TYPE_FREE, 1), 0);
    EXPECT_EQ(fl.masks[off + wb], 0x4);
    EXPECT_EQ(btu_segh_bad_listed(&f, 1), 1u);
    // Retried in the next block, after its header, with no mask.
    EXPECT_EQ(btu_segh_write_offset(&f), blk + eb + 2 * wb);
    EXPECT_EQ(fl.masks[blk + eb + wb], 0);
    const auto u = last_unit();
    ASSERT_FALSE(u.empty());
    EXPECT_EQ(u[0].seg_no, 41u);
    EXPECT_EQ(btu_segh_stats(&f)->write_errs, 2u);

    // Until the half is left its records stay readable.
    btu_set_readonly(&f, "stop without writing");
    btu_seg_deinit(&f, 0);
    f.state = 0;
    ASSERT_EQ(btu_seg_init(&f), 0);
    EXPECT_EQ(f.segs[40].hdr.type, SEG_TYPE_FREE);
    EXPECT_EQ(f.segs[41].hdr.type, SEG_TYPE_FREE);

    // Leaving the half retires its listed blocks for every column.
    const u64 off0 = btu_segh_write_offset(&f);
    fl.write_rc_stored[off0] = -EIO;
    fl.err_cols[off0] = 0x1;
    ASSERT_EQ(persist(42, SEG_TYPE_FREE, 4), 0);
    EXPECT_EQ(btu_segh_active_half(&f), 1u);
    EXPECT_EQ(fl.bad[off0 - off0 % eb], 0xFF);
    EXPECT_EQ(btu_segh_bad_listed(&f, 0), 0u);
}

TEST_F(segh, ARewriteRetriedInTheNextBlockRaisesEachCountOnce)
{
    format();
    // The start-up rewrites into BLOCK1: its first unit fails on two columns.
    const u64 first = f.segh_start[1] + wb;
    fl.write_rc[first] = -EIO;
    fl.err_cols[first] = 0x5;
    ASSERT_EQ(btu_seg_init(&f), 0);
    EXPECT_EQ(btu_segh_bad_listed(&f, 1), 1u);
    const u32 last_rsvd = (u32)(f.segh_end[1] / f.seg_size);
    for (u32 i = 0; i < f.total_segs; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.segs[i].hdr.switch_count, 2u);
        EXPECT_EQ(f.segs[i].hdr.erase_count, i <= last_rsvd ? 2u : 0u);
    }
}

TEST_F(segh, HeaderIndexGap)
{
    struct row {
        std::vector<u32> indices; // at BLOCK0's blocks 1, 2, ...
        int rc;
    } rows[] = {{{1, 3}, -EINVAL}, {{1, 2}, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.rc);
        fl.data.clear();
        format();
        for (u32 i = 0; i < r.indices.size(); i++)
            put_ebh(f.segh_start[0] + (i + 1) * eb, r.indices[i], 100 + i);
        // Information goes to the feature's ring only: without a feature
        // it reaches the log (a failed start registers nothing).
        ncxcommon::debugctrl *dbg = f.dbg;
        if (r.rc) f.dbg = nullptr;
        plat::log_capture log;
        EXPECT_EQ(btu_seg_init(&f), r.rc);
        f.dbg = dbg;
        if (r.rc) {
            EXPECT_TRUE(log.contains("ebh index missing"));
            EXPECT_TRUE(log.contains("FTL partition is corrupt(rc -22)"));
            EXPECT_EQ(f.segs, nullptr);
            EXPECT_EQ(f.mod[FTL_MOD_SEG], nullptr);
        } else {
            btu_seg_deinit(&f, 0);
        }
    }
}

TEST_F(segh, BothHalvesWithHeadersLoadTheHigherSwitchCount)
{
    for (u32 newer = 0; newer < 2; newer++) {
        SCOPED_TRACE(newer);
        fl.data.clear();
        format();
        auto stale = fl.data; // BLOCK0, switch count 1
        ASSERT_EQ(btu_seg_init(&f), 0);
        if (newer == 0) stale = fl.data; // BLOCK1, switch count 2
        ASSERT_EQ(persist(50, SEG_TYPE_FREE, 1), 0);
        if (newer == 0) {
            btu_seg_deinit(&f, 1); // BLOCK0 again, switch count 3
        } else {
            btu_set_readonly(&f, "stop without writing");
            btu_seg_deinit(&f, 0);
            f.state = 0;
        }
        // An interrupted erase left the older half whole.
        for (auto &[k, v] : in_half(stale, 1 - newer))
            fl.data[k] = v;
        ASSERT_EQ(btu_seg_init(&f), 0);
        EXPECT_EQ(f.segs[50].hdr.type, SEG_TYPE_FREE);
        EXPECT_EQ(btu_segh_active_half(&f), 1 - newer);
        btu_seg_deinit(&f, 0);
    }
}

TEST_F(segh, AHalfErasedFromTheFrontIsNotLoadedNorAnError)
{
    format();
    ASSERT_EQ(btu_seg_init(&f), 0);
    for (u32 i = 0; i < 10; i++)
        ASSERT_EQ(persist(40 + i, SEG_TYPE_FREE, 1), 0); // BLOCK1 spans 5 blocks
    const auto old = in_half(fl.data, 1);
    btu_set_readonly(&f, "stop without writing");
    btu_seg_deinit(&f, 0);
    f.state = 0;
    ASSERT_EQ(btu_seg_init(&f), 0); // rewritten into BLOCK0, BLOCK1 erased
    ASSERT_EQ(persist(60, SEG_TYPE_FREE, 1), 0);
    btu_set_readonly(&f, "stop without writing");
    btu_seg_deinit(&f, 0);
    f.state = 0;
    // Power lost while BLOCK1 was being erased: its first block is gone.
    for (auto &[k, v] : old)
        if (k >= f.segh_start[1] + eb) fl.data[k] = v;
    ASSERT_EQ(btu_seg_init(&f), 0);
    EXPECT_EQ(f.segs[60].hdr.type, SEG_TYPE_FREE);
    EXPECT_EQ(btu_segh_active_half(&f), 1u);
}

TEST_F(segh, AnIncompleteHalfFallsBackToTheOther)
{
    for (int both = 0; both < 2; both++) {
        SCOPED_TRACE(both);
        fl.data.clear();
        format();
        // A newer BLOCK1 that holds only the first ten records.
        std::vector<segment_header_record> part;
        for (u32 i = 0; i < 10; i++)
            part.push_back(rec(i, 7, 5));
        put_ebh(f.segh_start[1], 0, 50);
        put_unit(f.segh_start[1] + wb, part);
        if (both) {
            fl.data.erase(f.segh_start[0] + wb);
            put_unit(f.segh_start[0] + wb, part);
        }
        ncxcommon::debugctrl *dbg = f.dbg;
        if (both) f.dbg = nullptr; // a failed start registers nothing
        plat::log_capture log;
        const int rc = btu_seg_init(&f);
        f.dbg = dbg;
        if (both) {
            EXPECT_EQ(rc, -EIO);
            EXPECT_TRUE(log.contains("Switching BLOCK"));
            EXPECT_EQ(log.count("Segment 10 10 invalid"), 2u);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(f.segs[5].hdr.seq, 1u) << "BLOCK0's records";
        EXPECT_EQ(f.segs[63].hdr.seg_no, 63u);
        btu_seg_deinit(&f, 0);
    }
}

TEST_F(segh, ARecordBeyondTheZoneFailsTheStart)
{
    format();
    put_unit(f.segh_start[0] + 2 * wb, {rec(f.total_segs, 9, 1)});
    EXPECT_EQ(btu_seg_init(&f), -EBADMSG);
    EXPECT_EQ(f.segs, nullptr);
}

TEST_F(segh, SwitchOnRequestErasesAPendingHalfWhole)
{
    format();
    ASSERT_EQ(btu_seg_init(&f), 0);
    fl.defer_erases = true;
    ASSERT_EQ(persist(40, SEG_TYPE_FREE, 4), 0);
    EXPECT_EQ(btu_segh_active_half(&f), 0u);
    EXPECT_EQ(btu_segh_half_flags(&f, 1), 0x4u);
    EXPECT_TRUE(fl.held.empty());
    // No block of BLOCK1 erased yet: the next switch erases it all first.
    ASSERT_EQ(persist(41, SEG_TYPE_FREE, 4), 0);
    EXPECT_EQ(btu_segh_active_half(&f), 1u);
    EXPECT_EQ(btu_segh_half_flags(&f, 1), 0x8u) << "erased whole, then written";
    EXPECT_EQ(btu_segh_half_flags(&f, 0), 0x4u);
    EXPECT_EQ(btu_segh_stats(&f)->cur_switches, 2u);
    EXPECT_EQ(f.segs[0].hdr.switch_count, 4u);
}

TEST_F(segh, AFailedEraseAtStartRetiresTheBlock)
{
    format();
    fl.erase_rc[f.segh_start[1]] = -EIO;
    ASSERT_EQ(btu_seg_init(&f), 0);
    EXPECT_FALSE(btu_is_readonly(&f));
    EXPECT_EQ(fl.bad[f.segh_start[1]], 0xFF);
    EXPECT_EQ(btu_segh_stats(&f)->erase_errs, 1u);
    EXPECT_EQ(btu_segh_write_offset(&f), f.segh_start[1] + 2 * eb + 2 * wb);
}

// The bad-block table refuses to retire the block whose erase failed: the
// instance turns read-only with an error line; the host goes on.
TEST_F(segh, ARefusedMarkingMakesTheInstanceReadOnly)
{
    format();
    sb_flash_ops refusing = io;
    refusing.mark_bad = [](void *, u64, u8, int) { return -EIO; };
    f.flash = &refusing;
    fl.erase_rc[f.segh_start[1]] = -EIO;
    plat::log_capture cap;
    (void)btu_seg_init(&f);
    EXPECT_TRUE(btu_is_readonly(&f));
    EXPECT_EQ(fl.bad.count(f.segh_start[1]), 0u);
    EXPECT_TRUE(cap.contains("mark bad of offset"));
    f.flash = &io;
}

// Power lost at each program or erase of a switch, an orderly stop and a
// start-up's rewrite: the next start finds the state before or after.
TEST_F(segh, PowerCutAtEveryStepLeavesTheOldOrTheNewState)
{
    // Four records a unit: the records span six blocks of a half, and each
    // program is small.
    f.copy_size = 256;
    rpu = 4;
    enum { SWITCH, STOP, START };
    for (int op : {SWITCH, STOP, START}) {
        // A first run without a cut lists the steps; then power goes before
        // every program and before the erases at the ends of each run of
        // erases and every eighth in between.
        std::vector<long> cuts;
        for (size_t i = 0; i <= cuts.size(); i++) {
            const long k = i == 0 ? -1 : cuts[i - 1];
            SCOPED_TRACE(std::to_string(op) + " cut at " + std::to_string(k));
            fl.data.clear();
            fl.bad.clear();
            f.state = 0;
            f.flash = &io;
            format();
            ASSERT_EQ(btu_seg_init(&f), 0);
            ASSERT_EQ(persist(50, SEG_TYPE_FREE, 1), 0);
            if (op == START) btu_seg_deinit(&f, 1);
            power_cut pc(fl);
            pc.left = k;
            f.flash = &pc.ops;
            if (op == SWITCH) (void)persist(51, SEG_TYPE_FREE, 4);
            if (op == STOP) btu_seg_deinit(&f, 1);
            if (op == START) (void)btu_seg_init(&f);
            const bool finished = !pc.off;
            EXPECT_EQ(finished, i == 0);
            if (i == 0) {
                const std::string &t = pc.trace;
                for (size_t j = 0; j < t.size(); j++)
                    if (t[j] == 'w' || j % 8 == 0 || j == 0 || j + 1 == t.size() ||
                        t[j - 1] != t[j] || t[j + 1] != t[j])
                        cuts.push_back((long)j);
            }
            if (f.mod[FTL_MOD_SEG]) {
                btu_set_readonly(&f, "power gone");
                btu_seg_deinit(&f, 0);
            }
            if (!finished) {
                fl.data = pc.data;
                fl.bad = pc.bad;
            }
            f.flash = &io;
            f.state = FTL_ST_UNCLEAN;
            ASSERT_EQ(btu_seg_init(&f), 0);
            EXPECT_FALSE(btu_is_readonly(&f));
            EXPECT_EQ(f.segs[50].hdr.type, SEG_TYPE_FREE);
            const u32 t51 = f.segs[51].hdr.type;
            EXPECT_TRUE(t51 == SEG_TYPE_DIRTY || (op == SWITCH && t51 == SEG_TYPE_FREE)) << t51;
            if (finished && op == SWITCH) {
                EXPECT_EQ(t51, SEG_TYPE_FREE);
            }
            if (finished && op == STOP) {
                EXPECT_EQ(f.state & FTL_ST_UNCLEAN, 0u);
            }
            btu_seg_deinit(&f, 0);
        }
        EXPECT_GT(cuts.size(), 2u);
    }
}

// Refreshes in a row, with records written between them while the old
// half is erased behind the writes: a cut anywhere keeps every record that
// was on the flash before it.
TEST_F(segh, PowerCutAcrossRefreshesKeepsTheWrittenRecords)
{
    f.copy_size = 256;
    rpu = 4;
    std::vector<long> cuts;
    for (size_t i = 0; i <= cuts.size(); i++) {
        const long k = i == 0 ? -1 : cuts[i - 1];
        SCOPED_TRACE("cut at " + std::to_string(k));
        fl.data.clear();
        fl.bad.clear();
        f.state = 0;
        f.flash = &io;
        format();
        ASSERT_EQ(btu_seg_init(&f), 0);
        power_cut pc(fl);
        pc.left = k;
        f.flash = &pc.ops;
        // The last record whose write completed before the power went.
        u32 done = 0, done_type = 0;
        for (u32 r = 0; r < 4 && !pc.off; r++) {
            const u32 type = r % 2 ? SEG_TYPE_FREE : SEG_TYPE_DIRTY;
            for (u32 n = 0; n < 12 && !pc.off; n++) {
                if (persist(40 + n % 8, type, 1) == 0 && !pc.off)
                    done = 40 + n % 8, done_type = type;
            }
            if (!pc.off) (void)btu_segh_refresh(&f);
        }
        const bool finished = !pc.off;
        EXPECT_EQ(finished, i == 0);
        if (i == 0) {
            const std::string &t = pc.trace;
            for (size_t j = 0; j < t.size(); j++)
                cuts.push_back((long)j);
        }
        btu_set_readonly(&f, "power gone");
        btu_seg_deinit(&f, 0);
        if (!finished) {
            fl.data = pc.data;
            fl.bad = pc.bad;
        }
        f.flash = &io;
        f.state = FTL_ST_UNCLEAN;
        ASSERT_EQ(btu_seg_init(&f), 0);
        if (done) {
            EXPECT_EQ(f.segs[done].hdr.type, done_type) << "segment " << done;
        }
        btu_seg_deinit(&f, 0);
    }
    EXPECT_GT(cuts.size(), 2u);
}

TEST_F(segh, AUnitTheCutEndedInItsTransferIsNotLoaded)
{
    // The card programs an open write at a cut as it stands: a unit whose
    // transfer stopped part-way holds the word-line filler behind its first
    // records. Either copy may be the whole one.
    struct row {
        const char *why;
        bool second_whole;
        u32 type51;
    } rows[] = {
        {"both copies torn", false, SEG_TYPE_DIRTY},
        {"the second copy whole", true, SEG_TYPE_FREE},
    };
    f.logical_segs = f.total_segs; // the filler's segment number is past the zone
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        fl.data.clear();
        f.state = 0;
        format();
        ASSERT_EQ(btu_seg_init(&f), 0);
        ASSERT_EQ(persist(50, SEG_TYPE_FREE, 1), 0);
        ASSERT_EQ(f.segs[51].hdr.type, SEG_TYPE_DIRTY);
        const u64 woff = btu_segh_write_offset(&f);
        segment_header_record n = f.segs[51].hdr;
        n.type = SEG_TYPE_FREE;
        n.seq++;
        segh_seal(&n);
        const auto snap = fl.data;
        btu_set_readonly(&f, "power gone");
        btu_seg_deinit(&f, 0);
        fl.data = snap;
        segment_header_record fill;
        segh_template_record(&f, &fill);
        std::vector<u8> torn(f.copy_size), whole(f.copy_size);
        for (u32 i = 0; i < rpu; i++) {
            memcpy(whole.data() + (size_t)i * 64, &n, 64);
            memcpy(torn.data() + (size_t)i * 64, i < rpu / 2 ? &n : &fill, 64);
        }
        auto &d = fl.data[woff];
        d = torn;
        d.insert(d.end(), (r.second_whole ? whole : torn).begin(),
                 (r.second_whole ? whole : torn).end());
        f.state = FTL_ST_UNCLEAN;
        ASSERT_EQ(btu_seg_init(&f), 0);
        EXPECT_FALSE(btu_is_readonly(&f));
        EXPECT_EQ(f.segs[50].hdr.type, SEG_TYPE_FREE);
        EXPECT_EQ(f.segs[51].hdr.type, r.type51);
        f.state = 0;
        btu_seg_deinit(&f, 0);
    }
}

TEST_F(segh, NoFirstRecordInEitherHalfFailsTheStart)
{
    ASSERT_EQ(btu_seg_init_segh_locations(&f), 0);
    put_ebh(f.segh_start[0], 0, 1);
    put_ebh(f.segh_start[1], 0, 2);
    EXPECT_EQ(btu_seg_init(&f), -EIO);
    EXPECT_EQ(f.segs, nullptr);
}

TEST_F(segh, DegradedStartIsReadOnlyAndWritesNothing)
{
    format();
    const size_t before = fl.written.size();
    init_drive = 2;
    plat::log_capture log;
    ASSERT_EQ(btu_seg_init(&f), 0);
    EXPECT_TRUE(btu_is_readonly(&f));
    EXPECT_TRUE(log.contains("Segment header DU in degraded mode"));
    EXPECT_EQ(f.segs[3].hdr.seg_no, 3u);
    EXPECT_EQ(btu_seg_write(&f, &f.segs[40], 1), -EROFS);
    btu_seg_deinit(&f, 1);
    EXPECT_EQ(fl.written.size(), before);
    EXPECT_FALSE(any_data(f.segh_start[1], f.segh_end[1]));
}

TEST_F(segh, CleanStopLeavesTheEndMarkerForTheNextStart)
{
    for (int clean = 0; clean < 2; clean++) {
        SCOPED_TRACE(clean);
        fl.data.clear();
        format();
        ASSERT_EQ(btu_seg_init(&f), 0);
        f.state = FTL_ST_UNCLEAN;
        meta_write_end_marker(&f, 11, 22);
        rmap_write_end_marker(&f, 33, 44);
        btu_seg_deinit(&f, clean);
        memset(&f.end_marker, 0, sizeof(f.end_marker));
        ASSERT_EQ(btu_seg_init(&f), 0);
        u64 a = 0, b = 0, c = 0, d = 0;
        meta_read_end_marker(&f, &a, &b);
        rmap_read_end_marker(&f, &c, &d);
        if (clean) {
            EXPECT_EQ(f.state & FTL_ST_UNCLEAN, 0u);
            EXPECT_EQ(std::vector<u64>({a, b, c, d}), std::vector<u64>({11, 22, 33, 44}));
        } else {
            EXPECT_EQ(f.state & FTL_ST_UNCLEAN, FTL_ST_UNCLEAN);
            EXPECT_EQ(std::vector<u64>({a, b, c, d}), std::vector<u64>({0, 0, 0, 0}));
        }
        f.state = 0;
        btu_seg_deinit(&f, 0);
    }
}

// A block left over from an earlier pass (an erase that skipped it) can
// still hold an end marker: only one of this generation, for the half it is
// in and in the half's newest block, tells of an orderly stop.
TEST_F(segh, OnlyTheCurrentEndMarkerEndsAnUncleanStart)
{
    struct row {
        const char *why;
        bool gen, half, newest, clean;
    } rows[] = {
        {"an older block", true, true, false, false},
        {"another generation", false, true, true, false},
        {"the other half", true, false, true, false},
        {"the current one", true, true, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        fl.data.clear();
        format();
        ASSERT_EQ(btu_seg_init(&f), 0); // into BLOCK1
        f.state = FTL_ST_UNCLEAN;
        btu_seg_deinit(&f, 0); // into BLOCK0, no marker
        // The block after BLOCK0's last one, in the chain of its indices.
        u32 next = 0;
        while (any_data(f.segh_start[0] + next * eb, f.segh_start[0] + (next + 1) * eb - 1))
            next++;
        ASSERT_GT(next, 0u);
        const u64 blk = f.segh_start[0] + next * eb;
        put_ebh(blk, next, r.newest ? 1ull << 40 : 1);
        segment_end_marker m{};
        m.signature = SEM_SIGNATURE;
        m.generation = r.gen ? f.seed : f.seed + 1;
        m.active_half = r.half ? 0 : 1;
        sem_seal(&m);
        std::vector<u8> unit(f.copy_size);
        memcpy(unit.data(), &m, sizeof(m));
        auto &d = fl.data[blk + wb];
        d.clear();
        for (u32 c = 0; c < f.copy_count; c++)
            d.insert(d.end(), unit.begin(), unit.end());
        f.state = FTL_ST_UNCLEAN;
        ASSERT_EQ(btu_seg_init(&f), 0);
        EXPECT_EQ(f.state & FTL_ST_UNCLEAN, r.clean ? 0u : FTL_ST_UNCLEAN);
        f.state = 0;
        btu_seg_deinit(&f, 0);
    }
}

TEST_F(segh, FullHalfSwitchesAndTheOldHalfIsErasedBehindTheWrites)
{
    format();
    ASSERT_EQ(btu_seg_init(&f), 0);
    fl.defer_erases = true;
    int n = 0;
    while (btu_segh_active_half(&f) == 1 && n < 200) {
        ASSERT_EQ(persist(40 + n % 8, SEG_TYPE_FREE, 1), 0);
        n++;
    }
    // 29 blocks of 3 header write blocks, 4 taken by the start-up rewrite;
    // the write that finds the half full switches.
    EXPECT_EQ(n, 84);
    EXPECT_EQ(btu_segh_stats(&f)->cur_switches, 1u);
    EXPECT_EQ(btu_segh_half_flags(&f, 1) & 0x6, 0x4u);
    EXPECT_EQ(f.segs[0].hdr.switch_count, 3u);

    // One block per write while the erases complete; a held erase holds
    // the next one back.
    int steps = 0;
    while (!(btu_segh_half_flags(&f, 1) & 0x2) && steps < 100) {
        ASSERT_EQ(persist(40, SEG_TYPE_FREE, 1), 0);
        EXPECT_LE(fl.held.size(), 1u);
        fl.finish_erases();
        steps++;
    }
    EXPECT_EQ(btu_segh_half_flags(&f, 1) & 0x6, 0x2u);
    EXPECT_FALSE(any_data(f.segh_start[1], f.segh_end[1]));
    EXPECT_EQ(steps, 2 + 29) << "a countdown of 4 from the switch, then a block per write";

    btu_seg_deinit(&f, 1);
    ASSERT_EQ(btu_seg_init(&f), 0);
    EXPECT_EQ(f.segs[40].hdr.type, SEG_TYPE_FREE);
}

// A background erase that fails ends where nothing may sleep (the
// scheduler's completion); the card's table writes its NOR to mark a block
// bad, so the block is marked by the next writer, and before the half is
// written again.
TEST_F(segh, AFailedBackgroundEraseIsMarkedBadByAWriter)
{
    sb_flash_ops sleepy = io;
    sleepy.mark_bad = [](void *c, u64 off, u8 cols, int tb) {
        might_sleep();
        return mem_flash::of(c).ops().mark_bad(c, off, cols, tb);
    };
    f.flash = &sleepy;
    format();
    ASSERT_EQ(btu_seg_init(&f), 0);
    fl.defer_erases = true;
    for (int n = 0; btu_segh_active_half(&f) == 1 && n < 200; n++)
        ASSERT_EQ(persist(40 + n % 8, SEG_TYPE_FREE, 1), 0);
    ASSERT_EQ(btu_segh_active_half(&f), 0u);
    const u64 failing = f.segh_start[1] + 2 * eb;
    fl.erase_rc[failing] = -EIO;
    spinlock_t completion;
    spin_lock_init(&completion);
    for (int steps = 0; !(btu_segh_half_flags(&f, 1) & 0x2) && steps < 100; steps++) {
        ASSERT_EQ(persist(40, SEG_TYPE_FREE, 1), 0);
        spin_lock(&completion);
        fl.finish_erases();
        spin_unlock(&completion);
    }
    ASSERT_EQ(btu_segh_half_flags(&f, 1) & 0x6, 0x2u);
    EXPECT_EQ(btu_segh_stats(&f)->erase_errs, 1u);
    // Ready, and the failed block already retired for every column.
    EXPECT_EQ(fl.bad[failing], 0xFF);
    fl.written.clear();
    ASSERT_EQ(persist(41, SEG_TYPE_FREE, 4), 0); // switch back to BLOCK1
    ASSERT_EQ(btu_segh_active_half(&f), 1u);
    for (u64 off : fl.written)
        EXPECT_FALSE(off >= failing && off < failing + eb) << off;
    fl.erase_rc.clear();
    f.flash = &io;
}

TEST_F(segh, FlushCommitsThePoolsSharingTheAreasWriteGroups)
{
    format();
    ASSERT_EQ(btu_seg_init(&f), 0);
    static std::vector<u32> calls;
    static u64 segh_set;
    calls.clear();
    f.force_commit_arg = &f;
    f.force_commit = [](void *arg, u32 pool, u32, u32, u32) {
        calls.push_back(pool);
        segh_set = static_cast<ftl_instance *>(arg)->bmap[PB_SEGH].w[0];
        return 0;
    };
    f.bmap[PB_INUSE].w[0] = 0x3;
    ASSERT_EQ(persist(40, SEG_TYPE_FREE, 2), 0);
    EXPECT_TRUE(calls.empty()) << "a queued record writes nothing";
    ASSERT_EQ(persist(41, SEG_TYPE_FREE, 1), 0);
    EXPECT_EQ(calls, std::vector<u32>({0, 1, 1, 0}));
    EXPECT_EQ(segh_set, 0x3u);
    EXPECT_EQ(f.bmap[PB_SEGH].w[0], 0u);
}

// The retention worker's two refreshes. The superblock's rewrite counts as
// an erase of segment 0, the region's segment, and queues its record; the
// area's rewrites every record into the other half.
TEST_F(segh, RefreshesOfTheSuperblockAndOfTheArea)
{
    format();
    ASSERT_EQ(btu_seg_init(&f), 0);
    ftl_superblock sb{};
    sb.magic = FTL_SB_MAGIC;
    ftl_sb_seal(&sb);
    f.superblock = &sb;
    sb_stats st{};
    const segment_header_record before = f.segs[0].hdr;
    const u32 queued = btu_segh_stats(&f)->queued;
    ASSERT_EQ(btu_super_rewrite(&f, &io, &st), 0);
    f.superblock = nullptr;
    EXPECT_EQ(f.segs[0].hdr.erase_count, before.erase_count + 1);
    EXPECT_EQ(f.segs[0].hdr.type, SEG_TYPE_RESERVED);
    EXPECT_EQ(f.segs[0].hdr.seq, before.seq + 1);
    EXPECT_EQ(btu_segh_stats(&f)->queued, queued + 1);
    EXPECT_EQ(sb.reloc_count, 1u);

    const u32 half = btu_segh_active_half(&f), switches = btu_segh_stats(&f)->cur_switches;
    ASSERT_EQ(btu_segh_refresh(&f), 0);
    EXPECT_EQ(btu_segh_active_half(&f), 1 - half);
    EXPECT_EQ(btu_segh_stats(&f)->cur_switches, switches + 1);
}

// The metadata log's pools to avoid: those that share a write group with a
// pool the area lies in.
TEST_F(segh, PoolsOfTheAreasWriteGroups)
{
    f.pool_count = 8;
    f.pool_size = f.device_size / 8;
    const u16 grp[] = {1, 2, 3, 4, 5, 3, 6, 7};
    for (u32 p = 0; p < 8; p++)
        f.du[p].wrgrp = grp[p];
    f.segh_start[0] = f.segh_start[1] = f.segh_end[0] = f.segh_end[1] = FTL_SB_NONE;
    EXPECT_EQ(btu_pool_is_segh_area(&f, 0), 0) << "not placed";
    format();
    ASSERT_EQ(f.segh_end[1] / f.pool_size, 4u) << "the area ends in pool 4";
    const int want[] = {1, 1, 1, 1, 1, 1, 0, 0};
    for (u32 p = 0; p < 8; p++)
        EXPECT_EQ(btu_pool_is_segh_area(&f, p), want[p]) << p;
    f.segh_end[1] = 6 * f.pool_size; // reaching into pool 6
    EXPECT_EQ(btu_pool_is_segh_area(&f, 6), 1);
    EXPECT_EQ(btu_pool_is_segh_area(&f, 7), 0);
    EXPECT_EQ(btu_pool_is_segh_area(&f, 8), 0) << "no such pool";
}

} // namespace
} // namespace ncx_test
