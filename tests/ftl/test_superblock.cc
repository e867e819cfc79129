// The superblock: the record, placing the region, writing every copy and
// picking the newest good copy, on a region held in memory so that each
// block's failures can be chosen.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btu_super.h"
#include "fmm_debug.h"
#include "ftl_geo.h"
#include "ftl_standin.h"
#include "mem_flash.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "plat/seq_file.h"

namespace ncx_test
{
namespace
{
// Shared state for the tests below: one hand-built instance f, a region in memory reached through
// io, and a geometry of 64 erase blocks in two pools of 32. The copies take blocks 0 to 15, so
// sb_last is the start address of the sixteenth block and not an end bound. Tests inject failures
// by filling the region's maps, which are keyed by byte address, hence the b * eb in their keys.
struct superblock : ::testing::Test {
    hand_instance h;
    ftl_instance &f = *h.fi;
    mem_flash region;
    sb_flash_ops io = region.ops();
    sb_stats st{};
    u64 eb = 0;
    // Keeps the process-wide log level as it was before the test, so that TearDown can put it back
    // for tests of other suites.
    int severity = ncxcommon::default_severity;

    void SetUp() override
    {
        ncxcommon::default_severity = 7; // the copy checks speak at information level
        snprintf(f.name, sizeof(f.name), "a0");
        ftl_copy_geometry(&f);
        eb = f.eb_size;
        f.pool_count = 2;
        f.device_size = 64 * eb;
        f.pool_size = f.device_size / 2;
        f.sb_first = 0;
        f.sb_last = 15 * eb;
    }
    // A debug feature for the "sb" register.
    void attach_feature()
    {
        ASSERT_EQ(ncxcommon::fmmdebug_register_impl("sbtest", 1, 7, 0, &f.dbg, FMM_REVISION, "NCX"),
                  0);
    }
    // The register exists only in tests that called attach_feature, hence the check on f.dbg. The
    // log level and force_enable_tornpage are globals, so a test that stopped early at an ASSERT
    // would otherwise leak its setting into the next one.
    void TearDown() override
    {
        if (f.dbg) ncxcommon::fmmdebug_unregister(f.dbg);
        ncxcommon::default_severity = severity;
        force_enable_tornpage = 0;
    }

    // Builds a sealed record that matches f, so a test has to spoil only the field it is about.
    // With 64 erase blocks and segments of two, the device has 32 segments, and lsize gives 16 of
    // them to the user.
    ftl_superblock record(u64 create_time, u32 gen = 1)
    {
        ftl_superblock sb{};
        sb.magic = FTL_SB_MAGIC;
        sb.version = FTL_SB_VERSION;
        sb.seg_size = (u32)(2 * eb);
        sb.wb_size = f.wb_size;
        sb.eb_size = f.eb_size;
        sb.rb_size = f.rb_size;
        sb.blk_size = 4096;
        sb.sec_size = 512;
        sb.device_size = f.device_size;
        sb.lsize = 16 * 2 * eb;
        sb.gen_num = gen;
        sb.create_time = create_time;
        sb.feature_flags = FTL_FEAT_TORNPAGE;
        sb.layout_type = 6;
        // Sealing comes last because the CRC is taken over the fields as they stand. A test that
        // changes a field afterwards must seal again, unless a CRC mismatch is what it wants.
        ftl_sb_seal(&sb);
        return sb;
    }

    // Puts one block's copies as a write would have left them.
    void put(u64 blk, const ftl_superblock &sb)
    {
        auto &d = region.data[blk * eb];
        d.assign((size_t)f.copy_size * f.copy_count, 0);
        for (u32 i = 0; i < f.copy_count; i++)
            memcpy(d.data() + (size_t)i * f.copy_size, &sb, sizeof(sb));
    }
};
} // namespace

TEST_F(superblock, record_crc_covers_everything_before_it)
{
    ftl_superblock sb = record(5);
    EXPECT_EQ(btu_super_check_copy(&f, &sb), 0);
    // One bit is flipped without sealing again, so the stored CRC no longer fits. The verdict is
    // -EAGAIN, the same as for a wrong magic number.
    sb.reserved[835] ^= 1;
    EXPECT_EQ(btu_super_check_copy(&f, &sb), -EAGAIN);
}

// Each row spoils one field of a good record and seals it again, so the CRC holds and the check
// gets as far as the field in question. The device size row is off by a single byte, which shows
// that the physical properties are compared exactly.
TEST_F(superblock, copy_verdicts)
{
    struct row {
        const char *name;
        void (*spoil)(ftl_superblock &);
        int verdict;
        const char *msg;
    } rows[] = {
        {"magic", [](ftl_superblock &s) { s.magic = 0x66746C02; }, -EAGAIN,
         "SB Magic did not match"},
        {"version 139", [](ftl_superblock &s) { s.version = 139; }, FTL_SB_VERDICT_VERSION,
         "SB Version did not match. Expected 0x8c found 0x8b"},
        {"eb size", [](ftl_superblock &s) { s.eb_size *= 2; }, FTL_SB_VERDICT_PHYS,
         "SB Phys prop changed"},
        {"device size", [](ftl_superblock &s) { s.device_size += 1; }, FTL_SB_VERDICT_PHYS,
         "SB Phys prop changed"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ftl_superblock sb = record(1);
        r.spoil(sb);
        ftl_sb_seal(&sb);
        plat::log_capture log;
        EXPECT_EQ(btu_super_check_copy(&f, &sb), r.verdict);
        EXPECT_TRUE(log.contains(r.msg));
    }
}

// A block can hold a copy as long as the pool's lost columns and its own together come to at most
// one column. Pool 0x01 with block 0x01 is still one column and passes; pool 0x01 with block 0x02
// makes 0x03, two columns, and fails.
TEST_F(superblock, usability_of_a_block)
{
    struct row {
        u8 pool, blk;
        bool bad, usable;
    } rows[] = {
        {0x00, 0x00, false, true}, {0x01, 0x00, false, true}, {0x03, 0x00, false, false},
        {0x01, 0x01, true, true},  {0x01, 0x02, true, false}, {0x00, 0x04, true, true},
        {0x00, 0xFF, true, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.pool) << " " << int(r.blk));
        region.bad.clear();
        f.du[0].degraded_cols = r.pool;
        if (r.bad) region.bad[0] = r.blk;
        u8 pm = 0;
        EXPECT_EQ(btu_super_block_usable(&f, &io, 0, &pm, false), r.usable);
        // The mask handed back is the pool's alone, without the block's own bad columns, and it is
        // filled in even when the block is refused.
        EXPECT_EQ(pm, r.pool);
    }
}

// With the last argument true, the check also records the pool's lost columns against the block.
// The second call finds them already there, so it adds no mark and the list stays at one entry.
TEST_F(superblock, marking_test_marks_the_pools_columns_once)
{
    f.du[0].degraded_cols = 0x04;
    u8 pm = 0;
    EXPECT_TRUE(btu_super_block_usable(&f, &io, eb, &pm, true));
    ASSERT_EQ(region.marked.size(), 1u);
    EXPECT_EQ(region.marked[0], std::make_pair(eb, u8(0x04)));
    EXPECT_TRUE(btu_super_block_usable(&f, &io, eb, &pm, true));
    EXPECT_EQ(region.marked.size(), 1u);
}

TEST_F(superblock, read_side_skips_only_when_every_pair_is_lost)
{
    // 0x55 has bits 0, 2, 4 and 6 set and so touches all four column pairs, which leaves no whole
    // pair to read from. 0x15 lacks bit 6, so columns 6 and 7 are intact and the block is still
    // worth reading. Reading is thus more lenient than writing, which gives up at two lost
    // columns.
    region.bad[0] = 0x55; // one column of each pair
    region.bad[eb] = 0x15;
    EXPECT_FALSE(btu_super_block_readable(&f, &io, 0));
    EXPECT_TRUE(btu_super_block_readable(&f, &io, eb));
}

TEST_F(superblock, region_is_sixteen_usable_blocks)
{
    // Two unusable blocks inside the range push the end out by two: blocks 0 to 17 are eighteen,
    // less 2 and 5, which leaves the sixteen that are needed.
    region.bad[2 * eb] = 0x03;
    region.bad[5 * eb] = 0xFF;
    ASSERT_EQ(btu_super_init_sb_locations(&f, &io, 0, f.device_size - 1), 0);
    EXPECT_EQ(f.sb_first, 0u);
    EXPECT_EQ(f.sb_last, 17 * eb);

    f.du[0].degraded_cols = 0x03; // the whole first pool, 32 blocks, cannot hold a copy
    ASSERT_EQ(btu_super_init_sb_locations(&f, &io, 0, f.device_size - 1), 0);
    EXPECT_EQ(f.sb_first, 32 * eb);
    // With the first pool ruled out, the range up to 40 * eb offers at most nine blocks from 32
    // on, fewer than sixteen. The failure also resets sb_last to FTL_SB_NONE, so the bounds of the
    // earlier success do not linger.
    EXPECT_EQ(btu_super_init_sb_locations(&f, &io, 0, 40 * eb), -ENOSPC);
    EXPECT_EQ(f.sb_last, FTL_SB_NONE);
}

TEST_F(superblock, clean_region_takes_every_copy)
{
    const ftl_superblock sb = record(7);
    EXPECT_EQ(btu_super_write_all(&f, &io, &sb, f.sb_first, f.sb_last, &st), 0);
    EXPECT_EQ(region.written.size(), 16u);
    ftl_superblock got{};
    ASSERT_EQ(btu_super_read_newest(&f, &io, &got), 0);
    EXPECT_EQ(memcmp(&got, &sb, sizeof(sb)), 0);
}

// The walk gives up at the eighth failed block, before it reaches the good blocks 8 to 15. The 7
// in the message equals the total of 15 less the 8 bad ones; no write had succeeded by then, as
// the empty written list shows. Each failed block is marked bad in all eight columns.
TEST_F(superblock, eight_failed_writes_stop_the_walk_at_seven)
{
    for (u64 b = 0; b < 8; b++)
        region.write_rc[b * eb] = -EIO;
    const ftl_superblock sb = record(7);
    plat::log_capture log;
    EXPECT_EQ(btu_super_write_all(&f, &io, &sb, f.sb_first, f.sb_last, &st), -EIO);
    EXPECT_TRUE(log.contains("7 SB copies written, 16 recommended. Bad 8. Total 15"));
    EXPECT_TRUE(region.written.empty()); // the rest was not attempted
    EXPECT_EQ(st.write_errs, 8u);
    ASSERT_EQ(region.marked.size(), 8u);
    for (const auto &m : region.marked)
        EXPECT_EQ(m.second, 0xFF);
}

// Running out of memory says nothing about the flash, so block 0 loses its copy but is not marked.
// The erase error on block 1 is the block's own and does mark it. Both copies are missing, which
// leaves 14 of 16, and the write as a whole still succeeds.
TEST_F(superblock, failures_that_are_not_the_blocks_do_not_mark_it)
{
    region.write_rc[0] = -ENOMEM;
    region.erase_rc[eb] = -EIO;
    const ftl_superblock sb = record(7);
    EXPECT_EQ(btu_super_write_all(&f, &io, &sb, f.sb_first, f.sb_last, &st), 0);
    ASSERT_EQ(region.marked.size(), 1u);
    EXPECT_EQ(region.marked[0].first, eb);
    EXPECT_EQ(st.erase_errs, 1u);
    EXPECT_EQ(region.written.size(), 14u);
}

// An erase that fails in one column leaves the copy to the other columns:
// it is written with that column left out. Failing in more columns, or
// naming none, loses the block as any other failure of it does.
TEST_F(superblock, erase_errors_confined_to_one_column_keep_the_copy)
{
    struct row {
        const char *what;
        u8 cols;
        u32 written, erase_errs;
        bool marked;
    } rows[] = {
        {"one column", 0x04, 16, 0, false},
        {"two columns", 0x0C, 15, 1, true},
        {"no column named", 0x00, 15, 1, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The region is reset by assignment, so the object that io was made from stays the same
        // one and io need not be built again.
        region = {};
        st = {};
        region.erase_rc[3 * eb] = -EIO;
        region.erase_cols[3 * eb] = r.cols;
        const ftl_superblock sb = record(7);
        EXPECT_EQ(btu_super_write_all(&f, &io, &sb, f.sb_first, f.sb_last, &st), 0);
        EXPECT_EQ(region.written.size(), r.written);
        EXPECT_EQ(st.erase_errs, r.erase_errs);
        EXPECT_EQ(!region.marked.empty(), r.marked);
        // When the copy was kept, the write must have been told which column to leave out, and
        // that is the column whose erase failed.
        if (!r.marked) {
            EXPECT_EQ(region.masks[3 * eb], r.cols);
        }
    }
    // At format too: the block counts as erased and usable.
    region = {};
    region.erase_rc[3 * eb] = -EIO;
    region.erase_cols[3 * eb] = 0x40;
    ftl_superblock sb = record(7);
    EXPECT_EQ(btu_super_write_region(&f, &io, &sb, &st), 0);
    EXPECT_EQ(region.written.size(), 16u);
}

TEST_F(superblock, no_usable_copy_is_no_space)
{
    // 0x0C is two lost columns, one more than a copy can bear, so all sixteen blocks are passed
    // over. As no write is even tried, the result is -ENOSPC and not the -EIO that failed writes
    // give.
    for (u64 b = 0; b < 16; b++)
        region.bad[b * eb] = 0x0C;
    const ftl_superblock sb = record(7);
    plat::log_capture log;
    EXPECT_EQ(btu_super_write_all(&f, &io, &sb, f.sb_first, f.sb_last, &st), -ENOSPC);
    EXPECT_TRUE(log.contains("Unable to write SB; bad 16, total 15"));
    EXPECT_TRUE(region.written.empty());
}

// The newest record sits in the middle block and has neither the highest gen_num nor the last
// position, so only create_time can explain the choice of 30. The copy in block 7 claims 99 but
// was changed after sealing, and must lose to older copies whose CRC holds.
TEST_F(superblock, start_up_keeps_the_newest_good_copy)
{
    put(0, record(10, 1));
    put(3, record(30, 3));
    put(5, record(20, 5));
    ftl_superblock spoilt = record(99, 9);
    spoilt.lsize ^= 1; // CRC no longer matches
    put(7, spoilt);
    plat::log_capture log;
    ftl_superblock got{};
    ASSERT_EQ(btu_super_read_newest(&f, &io, &got), 0);
    EXPECT_EQ(got.create_time, 30u);
    EXPECT_EQ(got.gen_num, 3u);
    EXPECT_TRUE(log.contains("SB CRC mismatch"));
}

// Blocks are read in rising order and a later copy replaces an equal one, so block 9 wins over
// block 2.
TEST_F(superblock, equal_create_times_keep_the_one_read_last)
{
    put(2, record(10, 2));
    put(9, record(10, 9));
    ftl_superblock got{};
    ASSERT_EQ(btu_super_read_newest(&f, &io, &got), 0);
    EXPECT_EQ(got.gen_num, 9u);
}

// The result tells apart the ways of finding nothing: a record of another version, a region that
// is erased throughout, a region where no block could be read, and a read that failed for a reason
// outside the flash.
TEST_F(superblock, start_up_without_a_good_copy)
{
    ftl_superblock old = record(10);
    old.version = 139;
    // Sealed again after the change, so the version is the only thing wrong and the verdict is not
    // a CRC mismatch.
    ftl_sb_seal(&old);
    ftl_superblock got{};
    {
        put(4, old);
        plat::log_capture log;
        EXPECT_EQ(btu_super_read_newest(&f, &io, &got), FTL_SB_VERDICT_VERSION);
        EXPECT_TRUE(log.contains("SB version mismatch, on ncxa0"));
    }
    region.data.clear();
    EXPECT_EQ(btu_super_read_newest(&f, &io, &got), -ENODATA); // all erased
    for (u64 b = 0; b < 16; b++)
        region.bad[b * eb] = 0xFF;
    EXPECT_EQ(btu_super_read_newest(&f, &io, &got), -EIO); // nothing could be read
    region.bad.clear();
    // The other fifteen blocks are merely erased, yet the result is -ENOMEM and not -ENODATA: with
    // one block unread for lack of memory, it cannot be said that the region holds no record.
    region.read_rc[0] = -ENOMEM;
    plat::log_capture log;
    EXPECT_EQ(btu_super_read_newest(&f, &io, &got), -ENOMEM);
    EXPECT_TRUE(log.contains("Failed to verify superblock, ret -12"));
}

// btu_super_load does not check the CRC itself; the records below are changed without sealing and
// still load. Callers that take a record from flash depend on btu_super_read_newest for that
// check.
TEST_F(superblock, load_takes_the_format_and_refuses_what_it_cannot_run)
{
    ftl_superblock sb = record(10, 0x77);
    force_enable_tornpage = 0;
    ASSERT_EQ(btu_super_load(&f, &sb), 0);
    // The seed comes from gen_num. The segment counts come from dividing by the segment size of
    // two erase blocks: 64 blocks give 32 segments in total, and lsize gives 16 logical ones.
    EXPECT_EQ(f.seed, 0x77u);
    EXPECT_EQ(f.total_segs, 32u);
    EXPECT_EQ(f.logical_segs, 16u);
    EXPECT_EQ(f.ebs_per_seg, 2u);
    EXPECT_EQ(f.blks_per_seg, (u32)(2 * eb / 4096));

    sb.feature_flags = 0;
    // Forcing the feature changes the instance but not the record passed in, so a later rewrite
    // does not make the forced setting permanent.
    force_enable_tornpage = 1;
    ASSERT_EQ(btu_super_load(&f, &sb), 0);
    EXPECT_EQ(f.feature_flags, FTL_FEAT_TORNPAGE);
    EXPECT_EQ(sb.feature_flags, 0u);
    force_enable_tornpage = 0;

    sb.feature_flags = 0x2000;
    plat::log_capture log;
    EXPECT_EQ(btu_super_load(&f, &sb), -EOPNOTSUPP);
    EXPECT_TRUE(log.contains("unknown 2000"));

    sb = record(10);
    // blks_per_seg is the segment size over the block size, so a block size of zero has to be
    // refused before the geometry is derived from it.
    sb.blk_size = 0;
    EXPECT_EQ(btu_super_load(&f, &sb), -EINVAL);
}

// A copy whose CRC holds over sizes no format writes is refused when it is
// loaded, before anything sized from it is built: segments of more erase
// blocks than a record has bad-column words for, blocks a layout row does
// not place, segments whose block count is no power of two.
TEST_F(superblock, start_up_refuses_a_sealed_record_of_a_geometry_no_format_writes)
{
    attach_feature();
    struct row {
        const char *what;
        u32 seg_ebs, blk;
    } rows[] = {
        {"nine erase blocks a segment", 9, 4096},
        {"sixteen erase blocks a segment", 16, 4096},
        {"one erase block a segment", 1, 4096},
        {"three erase blocks a segment", 3, 4096},
        {"8192-byte blocks", 2, 8192},
        {"2048-byte blocks", 2, 2048},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        region = {};
        ftl_superblock sb = record(10);
        sb.seg_size = (u32)(r.seg_ebs * eb);
        sb.blk_size = r.blk;
        // The seal makes the record pass the copy checks, so the refusal has to come from the
        // geometry and not from the CRC.
        ftl_sb_seal(&sb);
        put(0, sb);
        plat::log_capture log;
        EXPECT_EQ(btu_super_start(&f, &io), -EINVAL);
        EXPECT_EQ(f.superblock, nullptr);
        EXPECT_TRUE(log.contains("SB geometry not supported"));
    }
    // The counterpart to the rows: the same record with two erase blocks a segment and 4096-byte
    // blocks does start, so each refusal above is due to the size that was changed.
    region = {};
    put(0, record(10));
    ASSERT_EQ(btu_super_start(&f, &io), 0);
    btu_super_stop(&f);
}

// A write block is 64 KiB, of which the two ECC blocks take 8 KiB and leave 14 data blocks of 4
// KiB. Parity costs one more read block and leaves 13. With 512-byte sectors each data block holds
// 8, hence 112 and 104 sectors.
TEST_F(superblock, derived_write_block_geometry)
{
    // 8 columns of 8 KiB, 4 KiB read blocks, two of them ECC, 4 KiB blocks.
    struct row {
        const char *name;
        u32 raid;
        u64 features;
        u32 data, reserved, reduced, secs;
    } rows[] = {
        {"no parity", 0, 0, 14, 2, 10, 112},
        {"parity", 1, 0, 13, 6, 7, 104},
        {"parity, attributes unpaired", 1, 0x200, 13, 4, 7, 104},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ftl_superblock sb = record(10);
        sb.raid = r.raid;
        sb.feature_flags = r.features;
        // Hides the fixture's st of the same name and receives the derived values that are checked
        // here through st and not through f.
        ftl_super_state st{};
        ASSERT_EQ(btu_super_load(&f, &sb, &st), 0);
        EXPECT_EQ(f.wb_data_size, f.wb_size - f.wb_hdr_size - r.raid * f.rb_size);
        EXPECT_EQ(f.data_blks_per_wb, r.data);
        EXPECT_EQ(f.reserved_blks_per_wb, r.reserved);
        EXPECT_EQ(st.reduced_blks_per_wb, r.reduced);
        EXPECT_EQ(st.secs_per_wb, r.secs);
        EXPECT_EQ(st.usb_passive_threshold, 16u);
    }
}

TEST_F(superblock, bad_block_budget_and_its_warning)
{
    const ftl_superblock sb = record(10);
    ASSERT_EQ(btu_super_load(&f, &sb), 0);
    // Set after the load, which would put back the 32 segments of the fixture's device.
    f.total_segs = 200; // 2 segments of minimum spare, 6 before the warning
    // This first call is there to fill usable_seg_bytes and usable_eb_bytes, which the table needs
    // to express its reserves.
    btu_super_budget(&f);
    const u64 seg = f.usable_seg_bytes, blk = f.usable_eb_bytes;
    struct row {
        u32 spare;
        u64 reserve;
        u32 bad_ebs;
        int state;
    } rows[] = {
        {10, 0, 0, 0},        {10, 0, 8, 0},        {10, 0, 9, 1}, {10, 0, 16, 1}, {10, 0, 17, 2},
        {10, 2 * seg, 12, 0}, {10, 2 * seg, 13, 1}, {1, 0, 1, 2}, // a spare reserve below the
                                                                  // minimum leaves nothing to lose
    };
    // With 10 spare segments the limit is 10 - 2 = 8 segments, or 16 erase blocks, and the warning
    // limit is 10 - 6 = 4 segments, or 8 blocks. Reaching a limit is still fine: 8 bad blocks give
    // state 0, 9 give 1, 16 still 1, and 17 give 2. A reserve of two segments moves the warning
    // from 8 blocks to 12.
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.spare << " " << r.reserve << " " << r.bad_ebs);
        f.spare_rsrvd = r.spare;
        f.bb_reserve_bytes = r.reserve;
        f.bad_eb_count = r.bad_ebs;
        // The limits are computed from the spare and the reserve here, so the budget has to be run
        // again before the state is asked for.
        btu_super_budget(&f);
        ASSERT_EQ(seg, 2 * blk); // two erase blocks a segment, both lose the header share
        EXPECT_EQ(btu_super_budget_state(&f), r.state);
    }
    f.spare_rsrvd = 10;
    f.bb_reserve_bytes = 0;
    btu_super_budget(&f);
    EXPECT_EQ(f.bb_limit, 8 * seg);
    EXPECT_EQ(f.bb_warning_limit, 4 * seg);
    EXPECT_EQ(blk, (u64)f.eb_size * (f.blks_per_wb - f.wb_hdr_blks) / f.blks_per_wb);
}

TEST_F(superblock, format_then_start_then_rewrite)
{
    ftl_superblock sb = record(0, 0x42);
    region.bad[3 * eb] = 0x01;
    f.du[0].degraded_cols = 0x02; // the region's blocks lose this column too
    // Pool column 0x02 and block 3's own 0x01 make two lost columns, so only 15 of the 16 blocks
    // can take a copy. The pool's column is marked on all sixteen blocks before the shortage is
    // reported, and nothing is written.
    ASSERT_EQ(btu_super_write_region(&f, &io, &sb, &st), -ENOSPC); // block 3 is now bad twice
    EXPECT_TRUE(region.written.empty());
    EXPECT_EQ(region.marked.size(), 16u);

    region = {};
    f.du[0].degraded_cols = 0;
    attach_feature();
    ASSERT_EQ(btu_super_write_region(&f, &io, &sb, &st), 0);
    EXPECT_EQ(region.written.size(), 16u);
    ASSERT_EQ(btu_super_start(&f, &io), 0);
    ASSERT_NE(f.superblock, nullptr);
    EXPECT_EQ(f.superblock->create_time, sb.create_time);
    EXPECT_EQ(f.seed, 0x42u);
    EXPECT_EQ(btu_super_get_cur_version(&f), FTL_SB_VERSION);
    char buf[4096];
    seq_file m;
    plat_seq_init(&m, buf, sizeof(buf));
    u64 iter = 0;
    ASSERT_EQ(f.reg_sb.seq_show(&m, &f.reg_sb, &iter), 0);
    // The register prints the generation in decimal, so 0x42 shows as 66.
    EXPECT_NE(std::string(buf, m.count).find("Gen Num      : 66\n"), std::string::npos);

    // The rewrite raises reloc_count by one and writes the record back. The start after the stop
    // reads that value from the region, which proves that the new count reached it.
    ASSERT_EQ(btu_super_rewrite(&f, &io, &st), 0);
    btu_super_stop(&f);
    EXPECT_EQ(f.superblock, nullptr);
    btu_super_stop(&f); // nothing loaded: nothing to undo
    ASSERT_EQ(btu_super_start(&f, &io), 0);
    EXPECT_EQ(f.superblock->reloc_count, 1u);
    btu_super_stop(&f);
}

TEST_F(superblock, failed_start_leaves_nothing_attached)
{
    ftl_superblock sb = record(10);
    sb.feature_flags = 0x2000;
    // Sealed so that the record passes as the newest good copy; the start then fails in the load
    // step, after a record has been found. The second half fails earlier, with nothing to find.
    ftl_sb_seal(&sb);
    put(0, sb);
    EXPECT_EQ(btu_super_start(&f, &io), -EOPNOTSUPP);
    EXPECT_EQ(f.superblock, nullptr);
    region.data.clear();
    EXPECT_EQ(btu_super_start(&f, &io), -ENODATA);
    EXPECT_EQ(f.superblock, nullptr);
}

// Segments of four blocks fall into two halves by even and odd index. One bad block counts as
// itself, but when both blocks of a half are bad the count takes the whole segment: blocks 0 and 2
// give 4, while 0 and 1 lie in different halves and give 2. Blocks 60 and 62 check the same at the
// end of the device.
TEST_F(superblock, static_bad_block_count)
{
    ftl_superblock sb = record(10);
    sb.seg_size = (u32)(4 * eb); // two blocks of one parity make half a segment
    ftl_sb_seal(&sb);
    ASSERT_EQ(btu_super_load(&f, &sb), 0);
    btu_super_budget(&f);
    // A round figure for the cost of one lost column, which makes it plain in the expected bytes
    // how many single-column losses were added up.
    f.col_loss_bytes = 1000;
    const u64 whole = f.usable_eb_bytes;
    struct row {
        const char *name;
        std::vector<std::pair<u64, u8>> bad;
        u8 factory0;
        // The bytes follow the depth of the damage and not the count. Two blocks that each lack
        // one column cost 2 * 1000, although four are counted. With 0x03 both blocks are lost
        // entirely and take the segment with them, which makes 4 * whole. The static share covers
        // factory damage only, here block 0.
        sb_bad_count want;
    } rows[] = {
        {"none", {}, 0, {0, 0, 0}},
        {"one column, factory", {{0, 0x01}}, 0x01, {1, 1000, 1000}},
        {"half of one parity", {{0, 0x01}, {2, 0x01}}, 0, {4, 2000, 0}},
        {"other parity stays apart", {{0, 0x01}, {1, 0x01}}, 0, {2, 2000, 0}},
        {"wholly bad half", {{0, 0x03}, {2, 0x03}}, 0x03, {4, 4 * whole, whole}},
        {"last segment", {{60, 0x01}, {62, 0x01}}, 0, {4, 2000, 0}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        region.bad.clear();
        region.factory.clear();
        for (const auto &[b, m] : r.bad)
            region.bad[b * eb] = m;
        if (r.factory0) region.factory[0] = r.factory0;
        const sb_bad_count got = btu_super_static_bad_eb(&f, &io);
        EXPECT_EQ(got.count, r.want.count);
        EXPECT_EQ(got.all_bytes, r.want.all_bytes);
        EXPECT_EQ(got.static_bytes, r.want.static_bytes);
    }
}

// Of the 14 block slots, 12 hold data and slots 12 and 13 hold the parity of rows 0 and 1. Slots 0
// to 6 fill row 0 and slots 7 to 11 fill row 1, which gives the fills of 7 and 5.
TEST_F(superblock, parity_precomputes)
{
    const ftl_superblock sb = record(10);
    ASSERT_EQ(btu_super_load(&f, &sb), 0);
    ASSERT_EQ(f.blks_per_wb - f.wb_hdr_blks, 14u); // 8 columns, 4 KiB read blocks
    gp_precomputes gp;
    ASSERT_EQ(qftl_get_gp_precomputes(&f, &gp), 0);
    EXPECT_EQ(gp.data_blks, 14);
    EXPECT_EQ(gp.parity_rows, 2);
    EXPECT_EQ(gp.row_fill[0], 7);
    EXPECT_EQ(gp.row_fill[1], 5);
    EXPECT_EQ(gp.pair_bytes, 1024u);
    EXPECT_EQ(gp.rb_shift, 3u);
    struct row {
        u32 j, parity, attr;
    } rows[] = {
        {0, 12 * 4096, 0},    {1, 12 * 4096 + 16, 16},           {2, 12 * 4096 + 1024, 1024},
        {7, 13 * 4096, 4096}, {12, 12 * 4096 + 16 + 3072, 3088}, {13, 13 * 4096 + 16 + 2048, 6160}};
    // An attribute offset is row * 4096 + pair * 1024, plus 16 for the odd slot of a pair. Slot 13
    // comes after the five data slots of row 1, at position 5, which is pair 2 and odd: 4096 +
    // 2048 + 16 = 6160. The parity offset has the same place within slot 12 or 13, according to
    // the row.
    for (const row &r : rows) {
        SCOPED_TRACE(r.j);
        EXPECT_EQ(gp.blk[r.j].block_offset, r.j * 4096);
        EXPECT_EQ(gp.blk[r.j].parity_offset, r.parity);
        EXPECT_EQ(gp.attr_offset[r.j], r.attr);
    }
    f.blks_per_wb = 64; // more data blocks than the record holds
    EXPECT_EQ(qftl_get_gp_precomputes(&f, &gp), -EINVAL);
}

TEST_F(superblock, register_shows_every_field)
{
    const ftl_superblock sb = record(10);
    char buf[4096];
    seq_file m;
    plat_seq_init(&m, buf, sizeof(buf));
    btu_super_show(&m, &f, &sb);
    const std::string out(buf, m.count);
    EXPECT_NE(out.find("               Device Name  : a0\n"), std::string::npos);
    EXPECT_NE(out.find("               Magic        : 0x66746c01\n"), std::string::npos);
    // This is the FTL_FEAT_TORNPAGE that record() sets, printed at the full width of 64 bits.
    EXPECT_NE(out.find("               Feature Flag : 0x0000000000000400\n"), std::string::npos);
}

// A zone big enough for the structures' reserves, filled as the format
// fills its instance before it writes the record: 1024 erase blocks in two
// pools, segments of two erase blocks, the region at the start and the
// header area's two halves after it.
struct formatted : superblock {
    void SetUp() override
    {
        // The base set-up must run first: it provides eb, which zone() multiplies, and its small
        // device size is then replaced by the larger one.
        superblock::SetUp();
        zone(f);
        f.seg_size = 2 * f.eb_size;
        f.blk_size = 4096;
        f.sec_size = 512;
        f.app_blk_size = 4096;
        f.gc_spare_pct = 27;
        f.app_rsrvd = 7;
        f.api_mode = 1;
        f.feature_flags = FTL_FEAT_WLC | FTL_FEAT_TORNPAGE;
        f.layout_type = WBL_TYPE_V3;
        f.flash = &io;
        ASSERT_EQ(btu_super_init_sb_locations(&f, &io, 0, f.device_size - 1), 0);
        // sb_last is the start of the region's last block, so one more block leads to the first
        // free address, block 16 on a clean device. The ends are inclusive too: each names the
        // last write block of its half, which is why the second half starts one wb_size after
        // segh_end[0].
        f.segh_start[0] = f.sb_last + eb;
        f.segh_end[0] = f.segh_start[0] + 2 * eb - f.wb_size;
        f.segh_start[1] = f.segh_end[0] + f.wb_size;
        f.segh_end[1] = f.segh_start[1] + 2 * eb - f.wb_size;
    }
    void zone(ftl_instance &z)
    {
        z.device_size = 1024 * eb;
        z.pool_count = 2;
        z.pool_size = z.device_size / 2;
        z.wb_hdr_rbs = z.wb_hdr_size / z.rb_size;
        z.planes = 1;
        z.slice_rb_size = z.rb_size / z.slices;
        ftl_copy_geometry(&z);
    }
    // The zone as the next bring-up sees it: the geometry and the region's
    // bounds, nothing of the format's choices.
    hand_instance up;
    ftl_instance &b = *up.fi;
    // Copies f.dbg, so a test that needs the register has to call attach_feature before this.
    void fresh()
    {
        snprintf(b.name, sizeof(b.name), "a0");
        b.layout_type = WBL_TYPE_V3;
        zone(b);
        b.sb_first = f.sb_first;
        b.sb_last = f.sb_last;
        b.flash = &io;
        b.dbg = f.dbg;
    }
    // Returns the first copy in a block. The at() throws if nothing was ever written there, where
    // an index would quietly create an empty entry.
    ftl_superblock on_flash(u64 blk = 0)
    {
        ftl_superblock c;
        memcpy(&c, region.data.at(blk * eb).data(), sizeof(c));
        return c;
    }
    void TearDown() override
    {
        // Runs after tests that have already called btu_super_deinit as well as after those whose
        // bring-up failed, so it relies on a second call being harmless. It comes before the base
        // TearDown because b shares the debug feature that is unregistered there.
        btu_super_deinit(&b);
        superblock::TearDown();
    }
};

TEST_F(formatted, prepare_then_start_gives_the_format_back)
{
    ASSERT_EQ(btu_super_prepare(&f), 0);
    EXPECT_EQ(region.written.size(), 16u);
    const ftl_superblock w = on_flash(15);
    EXPECT_EQ(btu_super_check_copy(&f, &w), 0);
    EXPECT_EQ(w.gc_rsrvd, 20u);
    EXPECT_EQ(w.max_meta_seg, 16u);
    EXPECT_EQ(w.segh_rsrvd, 11u); // region (8 segments) and both halves
    EXPECT_EQ(w.total_bad_eb, 0u);
    EXPECT_EQ(w.layout_type, 6u);
    EXPECT_EQ(w.app_rsrvd, 7u);
    // The region's bounds live in the format record; the record keeps its start.
    EXPECT_EQ(w.sb_start, f.sb_first);
    EXPECT_EQ(w.sb_end, 0u);
    // 1024 erase blocks make 512 segments, and 27 percent of them is 138 after the fraction is
    // dropped. The user gets the other 374; what the structures reserve is taken out of the 138
    // and not out of lsize.
    const u32 segs = 512, spare = segs * 27 / 100;
    EXPECT_EQ(w.spare_rsrvd, spare - btu_super_get_total_ds_rsrvd_segs(&f, &w));
    EXPECT_EQ(w.lsize, (u64)(segs - spare) * f.seg_size);

    attach_feature();
    fresh();
    ASSERT_EQ(btu_super_init(&b), 0);
    ASSERT_NE(b.superblock, nullptr);
    EXPECT_NE(b.wbl_default, nullptr);
    // The left value was rebuilt by b from the record, the right one is what the format held in f
    // or wrote. A field that the record fails to carry shows up here by name.
    struct {
        const char *name;
        u64 got, want;
    } same[] = {
        {"seg", b.seg_size, f.seg_size},
        {"blk", b.blk_size, f.blk_size},
        {"sec", b.sec_size, f.sec_size},
        {"total segs", b.total_segs, segs},
        {"logical segs", b.logical_segs, segs - spare},
        {"lsize", b.lsize, w.lsize},
        {"data segs", b.data_segs, f.data_segs},
        {"spare", b.spare_rsrvd, w.spare_rsrvd},
        {"segh", b.segh_rsrvd, w.segh_rsrvd},
        {"seed", b.seed, w.gen_num},
        {"blks per seg", b.blks_per_seg, f.blks_per_seg},
        {"data blks per wb", b.data_blks_per_wb, f.data_blks_per_wb},
        {"reserved blks", b.reserved_blks_per_wb, f.reserved_blks_per_wb},
        {"wb data", b.wb_data_size, f.wb_size - f.wb_hdr_size},
        {"segh 1 end", b.segh_end[1], f.segh_end[1]},
        {"limit", b.bb_limit, f.bb_limit},
        {"warning limit", b.bb_warning_limit, f.bb_warning_limit},
        {"reserve", b.bb_reserve_bytes, 0},
        {"app rsrvd", b.app_rsrvd, 7},
        {"create time", b.create_time, w.create_time},
    };
    for (const auto &c : same)
        EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(btu_super_state(&b)->max_meta_seg, 16u);
    EXPECT_EQ(btu_super_state(&b)->usb_passive_threshold, 16u);
    EXPECT_EQ(btu_super_state(&b)->secs_per_blk, 8u);
    EXPECT_GT(b.bb_limit, 0u);

    btu_super_deinit(&b);
    EXPECT_EQ(b.superblock, nullptr);
    EXPECT_EQ(b.wbl_default, nullptr);
}

TEST_F(formatted, torn_page_forced_in_memory_only)
{
    f.feature_flags = FTL_FEAT_WLC;
    ASSERT_EQ(btu_super_prepare(&f), 0);
    attach_feature();
    fresh();
    force_enable_tornpage = 1;
    ASSERT_EQ(btu_super_init(&b), 0);
    EXPECT_EQ(b.feature_flags, FTL_FEAT_WLC | FTL_FEAT_TORNPAGE);
    // The rewrite must store the flags the record was formatted with and not those in force, or a
    // setting made for one load would stay on flash for good.
    ASSERT_EQ(btu_super_rewrite(&b), 0);
    EXPECT_EQ(on_flash(0).feature_flags, FTL_FEAT_WLC);
    EXPECT_EQ(on_flash(0).reloc_count, 1u);
}

TEST_F(formatted, bad_blocks_found_at_format_are_reserved_and_checked_at_start)
{
    // Block 100 lies in segment 50 and block 301 in segment 150, so two separate segments are lost
    // and the spare shrinks by two. Only block 100 is also listed as factory damage, so the static
    // share is one erase block, and that half segment is reserved as a whole one.
    region.bad[100 * eb] = 0xFF;
    region.bad[301 * eb] = 0x03;
    region.factory[100 * eb] = 0xFF;
    ASSERT_EQ(btu_super_prepare(&f), 0);
    const ftl_superblock w = on_flash(0);
    // Each takes its two-block segment with it.
    EXPECT_EQ(w.total_bad_eb, 4u);
    const u64 useg = f.usable_seg_bytes;
    ASSERT_EQ(useg, 2 * f.usable_eb_bytes);
    EXPECT_EQ(f.bb_reserve_bytes, 2 * useg);
    EXPECT_EQ(w.spare_rsrvd, 512 * 27 / 100 - btu_super_get_total_ds_rsrvd_segs(&f, &w) - 2);

    attach_feature();
    fresh();
    ASSERT_EQ(btu_super_init(&b), 0);
    EXPECT_EQ(b.bb_reserve_bytes, 2 * useg);
    EXPECT_EQ(b.static_bad_bytes, b.usable_eb_bytes);
    EXPECT_EQ(b.bb_limit, f.bb_limit);
    EXPECT_EQ(btu_super_get_total_mfg_bb_rsrvd_segs(&b, b.superblock), 1u);
    btu_super_deinit(&b);

    // The count drops to the 2 blocks of segment 50, while the record promises at least 4. Fewer
    // bad blocks than at format means that knowledge was lost, so the bring-up refuses and undoes
    // what it had set up.
    region.bad.erase(301 * eb); // a bad block the bad-block unit no longer knows
    plat::log_capture log;
    EXPECT_EQ(btu_super_init(&b), -EIO);
    EXPECT_TRUE(log.contains("Badblock information is inconsistent (Current Bad EB count=2, "
                             "Persisted (Minimum expected) Bad EB count=4). Please run ncx-config "
                             "on ncxa0"));
    EXPECT_EQ(b.superblock, nullptr);
    EXPECT_EQ(b.wbl_default, nullptr);
}

TEST_F(formatted, reserves_that_do_not_fit_write_nothing)
{
    struct row {
        u32 spare_pct;
        // None of the three leaves enough spare: 0 percent gives no segments, 20 percent of 512
        // gives 102, and 27 percent of the 160 segments on 320 blocks gives 43. The 138 of the
        // default set-up do suffice.
        u64 device_ebs;
    } rows[] = {{0, 1024}, {20, 1024}, {27, 320}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.spare_pct << " " << r.device_ebs);
        f.gc_spare_pct = r.spare_pct;
        f.device_size = r.device_ebs * eb;
        f.pool_size = f.device_size / 2;
        plat::log_capture log;
        EXPECT_EQ(btu_super_prepare(&f), -ENOSPC);
        EXPECT_TRUE(log.contains("Not enough space"));
        EXPECT_TRUE(region.written.empty());
    }
}

TEST_F(formatted, module_replacement_rederives_the_record_in_memory)
{
    ASSERT_EQ(btu_super_prepare(&f), 0);
    const ftl_superblock w = on_flash(0);
    // Block 200 takes segment 100 with it, which explains the two bad erase blocks and the one
    // spare segment less below.
    region.bad[200 * eb] = 0x03; // the replaced module brought a bad block
    attach_feature();
    fresh();
    b.state |= FTL_ST_REBUILD;
    ASSERT_EQ(btu_super_init(&b), 0);
    EXPECT_EQ(b.superblock->reloc_count, 1u);
    EXPECT_EQ(b.superblock->total_bad_eb, 2u);
    EXPECT_EQ(b.superblock->spare_rsrvd, w.spare_rsrvd - 1);
    EXPECT_EQ(b.spare_rsrvd, w.spare_rsrvd - 1);
    // The record was changed in memory and must have been sealed again, otherwise it would fail
    // its own check here.
    EXPECT_EQ(btu_super_check_copy(&b, b.superblock), 0);
    EXPECT_EQ(on_flash(0).crc, w.crc); // flash waits for the next rewrite
    btu_super_deinit(&b);

    // Block 4 lies inside the region, so sixteen usable blocks would now have to reach to block
    // 16, where the header area begins.
    region.bad[4 * eb] = 0x03; // the region cannot move past its last block
    plat::log_capture log;
    EXPECT_EQ(btu_super_init(&b), -ENOSPC);
    EXPECT_TRUE(log.contains("DB Replacement (Warning): Unable to fix Super Block, error -28"));
    EXPECT_EQ(b.superblock, nullptr);
    EXPECT_EQ(b.wbl_default, nullptr);
}

TEST_F(formatted, bring_up_fault_point_comes_first)
{
    // A good record is on flash, so the -EIO can only come from the armed fault.
    ASSERT_EQ(btu_super_prepare(&f), 0);
    fresh();
    plat::fault_arm("ftl_super", 1);
    EXPECT_EQ(btu_super_init(&b), -EIO);
    EXPECT_EQ(b.superblock, nullptr);
}

// The rewrite keeps the region's pools and their write-group peers from the
// allocator and has the open writes of the busy ones committed first.
struct quiesce : superblock {
    struct call {
        u32 pool, flags;
        u64 sb_set;
    };
    std::vector<call> calls;
    int answer = 0;
    ftl_superblock rec{};

    void SetUp() override
    {
        superblock::SetUp();
        f.pool_count = 4;
        f.device_size = 32 * eb;
        f.pool_size = 8 * eb; // the region lies in pools 0 and 1
        // Pools 0 and 3 share group 1, while pools 1 and 2 are alone in groups 2 and 3. A region
        // in pools 0 and 1 therefore also involves pool 3, but not pool 2.
        const u16 grp[] = {1, 2, 3, 1};
        for (u32 p = 0; p < 4; p++)
            f.du[p].wrgrp = grp[p];
        sema_init(&f.force_commit_sem, 1);
        // The lambda captures nothing and finds the fixture through arg. It notes the PB_SB set at
        // the moment of the call, because the set is cleared again by the time the rewrite
        // returns.
        f.force_commit = [](void *arg, u32 pool, u32 flags, u32, u32) {
            auto *t = static_cast<quiesce *>(arg);
            t->calls.push_back({pool, flags, t->f.bmap[PB_SB].w[0]});
            return t->answer;
        };
        f.force_commit_arg = this;
        rec = record(5);
        // The rewrite works on the record in place, so rec shows the raised reloc_count
        // afterwards. The fixture owns rec, and TearDown detaches it before the base cleans up.
        f.superblock = &rec;
    }
    void TearDown() override
    {
        f.superblock = nullptr;
        superblock::TearDown();
    }
};

TEST_F(quiesce, busy_pools_are_committed_before_the_write)
{
    struct row {
        const char *name;
        // Each bit is a pool with open writes: 0x9 is pools 0 and 3, and both are committed. Pool
        // 2, bit 0x4, is left alone. When a commit is refused, no further pool is asked, yet the
        // rewrite still returns 0 and writes all sixteen copies.
        u64 inuse;
        int answer;
        std::vector<u32> want;
    } rows[] = {
        {"idle", 0x0, 0, {}},
        {"the pool and a peer", 0x9, 0, {0, 3}},
        {"a peer only", 0x8, 0, {3}},
        {"the second region pool", 0x2, 0, {1}},
        {"a refused commit stops the rest", 0x9, -EAGAIN, {0}},
        {"a pool of another group", 0x4, 0, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        calls.clear();
        region = {};
        f.bmap[PB_INUSE].w[0] = r.inuse;
        answer = r.answer;
        ASSERT_EQ(btu_super_rewrite(&f, &io, &st), 0);
        std::vector<u32> got;
        for (const call &c : calls) {
            got.push_back(c.pool);
            EXPECT_EQ(c.flags, 3u);
            EXPECT_TRUE(c.sb_set >> c.pool & 1); // its group held from the allocator meanwhile
        }
        EXPECT_EQ(got, r.want);
        // The hold on the pools has to end with the rewrite, after a refused commit too, or the
        // allocator could not use them again.
        EXPECT_EQ(f.bmap[PB_SB].w[0], 0u);
        EXPECT_EQ(region.written.size(), 16u);
    }
}

TEST_F(quiesce, a_group_wider_than_eight_peers_turns_read_only)
{
    f.pool_count = 10;
    f.pool_size = f.device_size / 10; // the region lies in pools 0 to 2
    // With all ten pools in one group each has nine peers, one more than can be listed. Pool 9 is
    // busy but falls off the list, so no commit is requested; the instance turns read-only
    // instead, and the record is still rewritten. The message appears once, although the region
    // spans several pools of the group.
    for (u32 p = 0; p < 10; p++)
        f.du[p].wrgrp = 1;
    f.bmap[PB_INUSE].w[0] = 1u << 9; // the ninth peer is not listed
    plat::log_capture log;
    ASSERT_EQ(btu_super_rewrite(&f, &io, &st), 0);
    EXPECT_TRUE(btu_is_readonly(&f));
    EXPECT_EQ(log.count("can not handle a work group which serves more than two DUs"), 1u);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(rec.reloc_count, 1u);
}

} // namespace ncx_test
