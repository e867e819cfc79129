// The statistics registers and the reports to the block device on a
// hand-built instance: texts of the registers for a few states, the two
// records, figures that would go below zero, the diagnostic lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "blk_status.h"
#include "btu_errstats.h"
#include "btu_fseg.h"
#include "btu_report.h"
#include "nio.h"
#include "sch_errq.h"
#include "btu_super.h"
#include "btu_wl.h"
#include "fmm_debug.h"
#include "ftl_geo.h"
#include "plat/seq_file.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{
constexpr u32 NSEGS = 8, POOLS = 4;

// Laid out as the superblock keeps its loaded image.
struct sb_image {
    // The instance is given only a pointer to `sb`, yet the reports show values from `st`. The two
    // must therefore stay adjacent and in this order.
    ftl_superblock sb;
    ftl_super_state st;
};

// Common ground for the report tests: an instance of eight free segments and four pools, with
// helpers that run a register's show function and return its text. The instance holds raw pointers
// into the fixture's own members, so their lifetimes matter.
struct report : ::testing::Test {
    manual_clock clk;
    hand_instance h;
    ftl_instance &f = *h.fi;
    sb_image img{};
    std::vector<wl_pool> wlp = std::vector<wl_pool>(POOLS);

    void SetUp() override
    {
        snprintf(f.name, sizeof(f.name), "a0");
        h.segs.assign(NSEGS, segment_descriptor{});
        // Taken after `assign`, which may move the vector's storage. Resizing `h.segs` later would
        // leave this pointer dangling.
        f.segs = h.segs.data();
        f.total_segs = NSEGS;
        for (u32 s = 0; s < NSEGS; s++)
            f.segs[s].hdr.type = SEG_TYPE_FREE;
        f.pool_count = POOLS;
        f.seg_size = 2u << 20;
        // A device of 2000 erase blocks makes one bad block exactly 0.05 percent, which the
        // fraction tests build on.
        f.device_size = 2000ull * f.eb_size;
        // The start time is taken from the manual clock, so no uptime has passed until a test
        // advances it.
        f.up_tick = jiffies / 100;
    }
    void TearDown() override
    {
        // Members are destroyed in reverse order, so `h` outlives `img` and `wlp`. Clearing the
        // pointers keeps the instance from referring to storage that is already gone.
        f.superblock = nullptr;
        f.wl_pools = nullptr;
        f.fixup = nullptr;
    }
    void load_superblock() { f.superblock = &img.sb; }

    // Calls the show function once for each item, as a sequential read would, and joins the
    // output. The callee gets a copy of the index, so changing it cannot disturb the loop. `data`
    // is set first because the function finds its object through the register.
    std::string show(ncxcommon::reg_seq_show_fn fn, ncxcommon::proc_reg &reg, void *data,
                     u64 items = 1)
    {
        reg.data = data;
        return seq_text([&](seq_file *m) {
            for (u64 it = 0; it < items; it++) {
                u64 i = it;
                EXPECT_EQ(fn(m, &reg, &i), 0);
            }
        });
    }
    std::string stats() { return show(ftl_stats_show, f.reg_stats, &f); }
    std::string info() { return show(ftl_info_show, f.reg_info, &f); }
    // This register's data is the statistics block itself and not the instance, unlike the two
    // above.
    std::string dpp() { return show(show_dpp_stats, f.dpp_stats.reg, &f.dpp_stats); }
    static std::string line_with(const std::string &text, const std::string &label)
    {
        const size_t a = text.find(label);
        if (a == std::string::npos) return "<none>";
        const size_t start = text.rfind('\n', a);
        const size_t from = start == std::string::npos ? 0 : start + 1;
        return text.substr(from, text.find('\n', a) - from);
    }
    // A final newline adds no empty entry, while blank lines inside the text are kept. Line counts
    // in the tests rely on this.
    static std::vector<std::string> lines(const std::string &text)
    {
        std::vector<std::string> out;
        for (size_t a = 0, b; a < text.size(); a = b + 1) {
            b = text.find('\n', a);
            if (b == std::string::npos) b = text.size();
            out.push_back(text.substr(a, b - a));
        }
        return out;
    }
};

TEST_F(report, StatsText)
{
    // The five extra bytes show that the exact figure is printed in full while the GB figure is
    // cut to 3.
    f.device_size = (3ull << 30) + 5;
    f.lsize = 2ull << 30;
    f.create_time = 1000;
    f.up_time = 1200;
    // At 100 ticks a second this adds 5 seconds to the stored uptime: 1200 - 1000 + 5 gives the
    // 205 expected as FTL time.
    clk.advance_ticks(500);
    f.app_rsrvd = 7;
    f.api_mode = 2;
    f.feature_flags = FTL_FEAT_WLC | FTL_FEAT_DATTR2;
    f.app_blk_size = 4096;
    // The columns overlap. The active metadata log segment counts as active and as META, so there
    // are 2 active and 2 META segments, while the passive log segment is left out of the passive
    // column, which stays at 1.
    const u32 types[NSEGS] = {
        SEG_TYPE_FREE,          SEG_TYPE_FREE,    SEG_TYPE_ACTIVE, SEG_TYPE_MTLOG_ACTIVE,
        SEG_TYPE_MTLOG_PASSIVE, SEG_TYPE_PASSIVE, SEG_TYPE_DIRTY,  SEG_TYPE_BAD};
    for (u32 s = 0; s < NSEGS; s++)
        f.segs[s].hdr.type = types[s];
    img.st.max_meta_seg = 3;
    img.st.max_map_seg = 4;
    img.st.max_l1_seg = 5;
    // Without this step the maxima of the META, MAP and L1REC lines would print as 0.
    load_superblock();
    f.gc_rsrvd = 40;
    f.spare_rsrvd = 12;
    f.segh_rsrvd = 6;
    f.dev_caps = 0x2d;
    EXPECT_EQ(stats(), "                Device Name : a0\n"
                       "                 Flash Size : 3221225477 (3 GB) \n"
                       "               Logical Size : 2147483648 (2 GB) \n"
                       "                   FTL Time : 205\n"
                       "         App Reserved Bytes : 7\n"
                       "                   API Mode : 2\n"
                       "             Data Attr Type : 2\n"
                       "            FTL Sector Size : 512\n"
                       "             FTL Block Size : 4096\n"
                       "         FTL App Block Size : 4096\n"
                       "           Write Block Size : 65536\n"
                       "    ECC Size in Write Block : 8192\n"
                       "            Read Block Size : 4096\n"
                       "           Erase Block Size : 262144 (256 KB)\n"
                       "               Segment Size : 2097152 (2 MB)\n"
                       "             Total segments : 8 \n"
                       "    Active/Passive segments : 2 1\n"
                       "    Free/Dirty/Bad segments : 2 1 1\n"
                       "  META segments (total/max) : 2 3\n"
                       "   MAP segments (total/max) : 0 4\n"
                       " L1REC segments (total/max) : 0 5\n"
                       "reserved segments(GC/SPARE) : 40 12\n"
                       "   header reserved segments : 6\n"
                       "     Device capability mask : 2d\n"
                       "          Generation number : 1234\n"
                       "                   FTL mode : RW\n"
                       "             Pages skipped  : 0\n"
                       "              Feature Flags : 0x4080\n");
}

TEST_F(report, StatsCountsATypeInEveryColumnItBelongsTo)
{
    struct row {
        u32 type;
        const char *act, *fdb, *meta, *map, *l1;
    } rows[] = {
        {SEG_TYPE_MTLOG_PASSIVE, "0 0", "0 0 0", "1", "0", "0"},
        {SEG_TYPE_PASSIVE, "0 1", "0 0 0", "0", "0", "0"},
        {SEG_TYPE_MTLOG_ACTIVE, "1 0", "0 0 0", "1", "0", "0"},
        {SEG_TYPE_RMAPL0_ACTIVE, "0 0", "0 0 0", "0", "1", "0"},
        {SEG_TYPE_RMAPL0_PASSIVE, "0 0", "0 0 0", "0", "1", "0"},
        {SEG_TYPE_RMAPL1_ACTIVE, "0 0", "0 0 0", "0", "0", "1"},
        {SEG_TYPE_RMAPL1_PASSIVE, "0 0", "0 0 0", "0", "0", "1"},
        {SEG_TYPE_USB_ACTIVE, "1 0", "0 0 0", "0", "0", "0"},
        {SEG_TYPE_USB_PASSIVE, "0 0", "0 0 0", "0", "0", "0"},
        {SEG_TYPE_FREE, "0 0", "1 0 0", "0", "0", "0"},
        {SEG_TYPE_DIRTY, "0 0", "0 1 0", "0", "0", "0"},
        {SEG_TYPE_BAD, "0 0", "0 0 1", "0", "0", "0"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.type);
        // Only segment 5 carries the type under test. The others are reserved, a type none of
        // these columns counts, so each figure is 0 or 1 and shows directly where the type
        // belongs.
        for (u32 s = 0; s < NSEGS; s++)
            f.segs[s].hdr.type = s == 5 ? r.type : SEG_TYPE_RESERVED;
        const std::string t = stats();
        EXPECT_EQ(line_with(t, "Active/Passive"),
                  std::string("    Active/Passive segments : ") + r.act);
        EXPECT_EQ(line_with(t, "Free/Dirty/Bad"),
                  std::string("    Free/Dirty/Bad segments : ") + r.fdb);
        // The trailing 0 is the maximum, since this test loads no superblock.
        EXPECT_EQ(line_with(t, "META"),
                  std::string("  META segments (total/max) : ") + r.meta + " 0");
        EXPECT_EQ(line_with(t, "MAP"),
                  std::string("   MAP segments (total/max) : ") + r.map + " 0");
        EXPECT_EQ(line_with(t, "L1REC"),
                  std::string(" L1REC segments (total/max) : ") + r.l1 + " 0");
    }
}

TEST_F(report, StatsModeAndCachingLines)
{
    f.cache_dirty = 1;
    f.cache_rec_l = 2;
    f.cache_rec_m = 3;
    f.cache_rec_h = 4;
    // More than 32 bits can hold, so a narrowed counter or format would print a wrong figure.
    f.reads = 5000000000ull;
    f.cache_rec_thr_hi = 9;
    f.cache_rec_thr_lo = 8;
    struct row {
        u64 features;
        u32 state;
        const char *mode, *tail;
    } rows[] = {
        {FTL_FEAT_WLC, 0, "RW", "              Feature Flags : 0x4000\n"},
        {FTL_FEAT_WLC, FTL_ST_READONLY | FTL_ST_REBUILD, "RO",
         "              Feature Flags : 0x4000\n"},
        {FTL_FEAT_SPARSE, FTL_ST_READONLY, "RO",
         "              Feature Flags : 0x4\n"
         "dirty/rec_l/rec_m/rec_h/read : 1 2 3 4 5000000000\n"
         "         rec_thr_hi/rec_thr_lo : 9 8\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.tail);
        f.feature_flags = r.features;
        f.state = r.state;
        const std::string t = stats();
        EXPECT_EQ(line_with(t, "FTL mode"), std::string("                   FTL mode : ") + r.mode);
        const std::string tail = r.tail;
        ASSERT_GE(t.size(), tail.size());
        // Comparing the very end of the text also proves that nothing follows, so an unwanted
        // caching line in the first rows would be caught.
        EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
    }
}

TEST_F(report, InfoText)
{
    // Gives sixteen distinct bytes, from 0x10, 0x21 and 0x32 up to 0xfe and then 0x1f. Each is at
    // least 0x10 and so prints as two digits; smaller bytes have a test of their own.
    for (u32 i = 0; i < 16; i++)
        f.uuid[i] = (u8)(0x10 * (i % 15 + 1) + i);
    f.lsize = 1000;
    f.app_rsrvd = 3;
    f.api_mode = 1;
    f.feature_flags = FTL_FEAT_DATTR1;
    f.app_blk_size = 8192;
    f.raid = 1;
    // With 1 MiB segments the space lines can be checked by hand. Metadata takes 6 header segments
    // plus maxima of 4, 3 and 5, that is 18 MiB or 18874368 bytes; the 12 spare segments give
    // 12582912.
    f.seg_size = 1u << 20;
    img.st.max_map_seg = 4;
    img.st.max_meta_seg = 3;
    img.st.max_l1_seg = 5;
    load_superblock();
    f.segh_rsrvd = 6;
    f.spare_rsrvd = 12;
    f.bb_reserve_bytes = 777;
    f.bad_eb_count = 41;
    // 60 of 2000 erase blocks is the 3.00 percent limit, and the 41 bad ones are 2.05 percent.
    f.bb_limit = 60ull * f.eb_size;
    EXPECT_EQ(info(), "FTL Instance uuid = 10213243-5465-7687-98a9-bacbdcedfe1f"
                      "\nFTL Version = 140\nFTL MIN Version = 140\nFlash Size = 524288000\n"
                      "Logical Size = 1000\nApp Reserved Bytes = 3\nApi mode = 1\n"
                      "Data Attr Type = 1\nFTL Sector Size = 512\nFTL Block Size = 4096\n"
                      "FTL App Block Size = 8192\nFTL Data Raid5 enabled = 1\n"
                      "Segment Size = 1048576\nMETA Data Storage Space = 18874368\n"
                      "META Data DRAM usage = 0\nGC Spare Reserved Space = 12582912\n"
                      "Factory Bad Blocks Space = 777\n"
                      "Total correctible errors = 0\n"
                      "Total uncorrectable errors (RAID RECOVERED) = 0\n"
                      "Total uncorrectable errors (UNRECOVERABLE) = 0\n"
                      "Total flash erase errors = 0\n"
                      "Total number of flash write errors = 0\n"
                      "Fraction of flash reserved space marked as BAD = 2.05%\n"
                      "Fraction of flash reserved space limit for card to go into RO mode = "
                      "3.00%\n");
}

// Pins the existing text format: a byte below 0x10 prints as one digit, so the length varies. The
// bytes 0a 10 01 ff become "a101ff", and an all-zero value has one 0 for each byte. Padding to two
// digits would change what readers of this register get.
TEST_F(report, InfoUuidPrintsEachByteWithoutLeadingZeros)
{
    struct row {
        u8 b[16];
        const char *text;
    } rows[] = {
        {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
          0x88},
         "12345678-9abc-def0-1122-334455667788"},
        {{}, "0000-00-00-00-000000"},
        {{0x0a, 0x10, 0x01, 0xff, 0x00, 0x0b, 0x40, 0x05, 0x80, 0x00, 0x0f, 0x10, 0, 1, 2, 3},
         "a101ff-0b-405-800-f100123"},
    };
    for (const row &r : rows) {
        memcpy(f.uuid, r.b, 16);
        EXPECT_EQ(lines(info())[0], std::string("FTL Instance uuid = ") + r.text);
    }
}

TEST_F(report, InfoFractionsKeepTwoDigits)
{
    const u64 eb = f.eb_size;
    struct row {
        u64 device_size;
        u32 bad_ebs;
        u64 bb_limit;
        const char *bad, *limit;
    } rows[] = {
        {2000 * eb, 41, 10 * eb, "2.05", "0.50"},
        {2000 * eb, 10, 41 * eb, "0.50", "2.05"},
        {2000 * eb, 1, 0, "0.05", "0.00"},
        {2000 * eb, 2400, 2000 * eb, "120.00", "100.00"},
        {0, 5, eb, "0.00", "0.00"}, // nothing to divide by
    };
    // The hundredths need a leading zero: 41 of 2000 is 205 hundredths of a percent and must read
    // 2.05, not 2.5. Values above 100 percent are not clamped, as 2400 of 2000 gives 120.00, and a
    // device size of zero yields 0.00 instead of a division.
    for (const row &r : rows) {
        SCOPED_TRACE(r.bad);
        f.device_size = r.device_size;
        f.bad_eb_count = r.bad_ebs;
        f.bb_limit = r.bb_limit;
        const std::string t = info();
        EXPECT_EQ(line_with(t, "Fraction of flash reserved space marked"),
                  std::string("Fraction of flash reserved space marked as BAD = ") + r.bad + "%");
        EXPECT_EQ(line_with(t, "Fraction of flash reserved space limit"),
                  std::string("Fraction of flash reserved space limit for card to go into RO "
                              "mode = ") +
                      r.limit + "%");
    }
}

TEST_F(report, InfoErrorTotals)
{
    u32 *ce[] = {&f.ce_bbr_reads,   &f.ce_data_reads,     &f.ce_usb_bbr_reads,
                 &f.ce_mtlog_reads, &f.ce_usb_meta_reads, &f.ce_segh_reads,
                 &f.ce_sb_reads,    &f.ce_rmapl0_reads,   &f.ce_rmapl1_reads};
    // Nine different values, so a counter missing from the sum or added twice changes the total: 1
    // to 9 add up to 45.
    for (u32 i = 0; i < 9; i++)
        *ce[i] = i + 1;
    f.we_meta_first = 1;
    f.we_data_first = 2;
    f.we_rmapl0 = 3;
    f.we_rmapl1 = 4;
    // Errors of this run are added to those kept in the superblock state: 2 + 5 gives 7 erase
    // errors, and 1 + 2 + 3 + 4 + 6 gives 16 write errors.
    f.erase_errs = 2;
    img.st.stats.erase_errs = 5;
    img.st.stats.write_errs = 6;
    load_superblock();
    struct row {
        u32 ue, unrec;
        const char *recovered, *unrecoverable;
    } rows[] = {
        {10, 3, "7", "3"},
        {3, 3, "0", "3"},
        {2, 3, "0", "3"}, // the handler's count ran ahead: no wrapped figure
    };
    // The recovered figure is the difference of two counters, 10 - 3 = 7, held at zero when the
    // unrecovered one is larger. The unrecoverable figure is printed as it stands.
    for (const row &r : rows) {
        f.ue_data_reads = r.ue;
        f.ue_data_unrecovered = r.unrec;
        const std::string t = info();
        EXPECT_EQ(line_with(t, "Total correctible"), "Total correctible errors = 45");
        EXPECT_EQ(line_with(t, "(RAID RECOVERED)"),
                  std::string("Total uncorrectable errors (RAID RECOVERED) = ") + r.recovered);
        EXPECT_EQ(line_with(t, "(UNRECOVERABLE)"),
                  std::string("Total uncorrectable errors (UNRECOVERABLE) = ") + r.unrecoverable);
        EXPECT_EQ(line_with(t, "Total flash erase"), "Total flash erase errors = 7");
        EXPECT_EQ(line_with(t, "flash write errors"), "Total number of flash write errors = 16");
    }
}

TEST_F(report, DuParamsHeaderOnceThenOneRowPerPool)
{
    // The initialiser follows the record's field order, which is not the print order: the fourth
    // value ends up in the degraded column and the fifth in the reconstruct column. Each pool
    // differs in some field so that a swap shows.
    for (u32 d = 0; d < POOLS; d++)
        f.du[d] =
            du_record{(u16)(d != 2),           (u16)d,      (u16)(d / 2), (u16)(d == 3 ? 0x4 : 0),
                      (u8)(d == 1 ? 0x10 : 0), (u8)(d == 0)};
    // Makes five calls, one more than the item count `btu_report_init` registers. The text must
    // still be one header and four rows.
    const std::string t = show(ftl_duparams_show, f.reg_du_params, &f, POOLS + 1);
    EXPECT_EQ(t, "DU\tFLAG\tWRGRP\tWOW_GRP\tRECONSTRUCT_COL_MASK\tDEGRADED_COL_MASK\tIS_FAST_DU\n"
                 "0\t0x1\t0\t0\t0x0\t\t\t0x0\t\t\t1\n"
                 "1\t0x1\t1\t0\t0x10\t\t\t0x0\t\t\t0\n"
                 "2\t0x0\t2\t1\t0x0\t\t\t0x0\t\t\t0\n"
                 "3\t0x1\t3\t1\t0x0\t\t\t0x4\t\t\t0\n");
}

TEST_F(report, DppStatsPrintOrder)
{
    EXPECT_EQ(dpp(), "Relocation Read unrecoverable DPP Error        (ATTR Coll): 0\n"
                     "Relocation Read unrecoverable DPP Error (REG: Multi Slice): 0\n"
                     "Relocation Read unrecoverable DPP Error (BBR: Multi Slice): 0\n"
                     "Relocation Read unrecoverable DPP Error (USB: Multi Slice): 0\n"
                     "Relocation Read unrecoverable DPP Error   (FMAP Corrupted): 0\n"
                     "Relocation Read unrecoverable DPP Err  (FMAP Corrupted AC): 0\n"
                     "Relocation Read recoverable   DPP Error                   : 0\n"
                     "      User Read unrecoverable DPP Error        (ATTR Coll): 0\n"
                     "      User Read unrecoverable DPP Error (REG: Multi Slice): 0\n"
                     "      User Read unrecoverable DPP Error (BBR: Multi Slice): 0\n"
                     "      User Read unrecoverable DPP Error (USB: Multi Slice): 0\n"
                     "      User Read recoverable   DPP Error                   : 0\n");
    // Counters are numbered from 1 in these tests, so counter n holds 100 + n and a printed value
    // reveals which counter it came from.
    for (u32 i = 0; i < 12; i++)
        f.dpp_stats.ctr[i] = 101 + i;
    // Lists the counter behind each printed line, which is not the storage order. The seventh line
    // shows counter 2 with the value 102, and the last line counter 9 with 109.
    const u32 order[12] = {1, 3, 4, 5, 6, 7, 2, 8, 10, 11, 12, 9};
    const std::vector<std::string> l = lines(dpp());
    ASSERT_EQ(l.size(), 12u);
    for (u32 i = 0; i < 12; i++)
        EXPECT_EQ(l[i].substr(l[i].rfind(' ') + 1), std::to_string(100 + order[i])) << l[i];
}

TEST_F(report, UserReadsRaiseOneCounterEach)
{
    struct row {
        int attr, multi, usb, bbr;
        u32 ctr;
    } rows[] = {
        {0, 0, 0, 0, 9},  {1, 0, 0, 0, 8},  {1, 0, 1, 1, 8},  {0, 1, 0, 0, 10},
        {1, 1, 0, 0, 10}, {0, 1, 0, 1, 11}, {0, 1, 1, 1, 12}, {1, 1, 1, 0, 12},
    };
    // A multi-slice error takes precedence over an attribute collision, and within it USB over
    // BBR: with everything but `bbr` set, counter 12 rises. Without `multi` the last two flags
    // have no effect, and a read with no flag set counts as recoverable in counter 9.
    for (const row &r : rows) {
        SCOPED_TRACE(r.ctr);
        memset(f.dpp_stats.ctr, 0, sizeof(f.dpp_stats.ctr));
        dpp_update_user_stats(&f, r.attr, r.multi, r.usb, r.bbr);
        // The second call shows that the counter is incremented and not merely set; the loop below
        // expects 2.
        dpp_update_user_stats(&f, r.attr, r.multi, r.usb, r.bbr);
        for (u32 c = 1; c <= 12; c++)
            EXPECT_EQ(f.dpp_stats.ctr[c - 1], c == r.ctr ? 2u : 0u) << c;
    }
}

TEST_F(report, UsageStatsBudgetLeftNeverWraps)
{
    const u64 eb = f.eb_size;
    struct row {
        u64 limit;
        u32 bad_ebs, budget, left;
    } rows[] = {
        {100 * eb, 0, 100, 100},
        {100 * eb + eb / 2, 30, 100, 70},
        {100 * eb, 100, 100, 0},
        {100 * eb, 101, 100, 0}, // lost more than the budget
        {0, 3, 0, 0},
    };
    // The budget is the limit in whole erase blocks, so 100.5 blocks count as 100, and 30 bad ones
    // leave 70. With 101 bad blocks an unsigned difference would wrap to a huge number, hence the
    // floor at zero.
    for (const row &r : rows) {
        SCOPED_TRACE(r.bad_ebs);
        f.bb_limit = r.limit;
        f.bad_eb_count = r.bad_ebs;
        ftl_usage_stats s;
        // The pattern makes a field that the call forgets to fill stand out.
        memset(&s, 0xA5, sizeof(s));
        qftl_btu_get_stats(&f, &s);
        EXPECT_EQ(s.bb_budget, r.budget);
        EXPECT_EQ(s.bb_left, r.left);
        EXPECT_EQ(s.pending_relocate, 0u);
    }
}

TEST_F(report, InfoRecordFieldsLeavingTheBlockDevicesOwn)
{
    f.lsize = 111;
    f.seg_size = 222;
    f.gc_spare_pct = 27;
    f.raid = 1;
    // With both attribute flags set the second decides, and `dattr_type` is 2.
    f.feature_flags = 0x200 | FTL_FEAT_DATTR1 | FTL_FEAT_DATTR2;
    f.wb_hdr_rbs = 2;
    f.app_rsrvd = 9;
    f.api_mode = 3;
    f.state = FTL_ST_READONLY | FTL_ST_REBUILD;
    ftl_info_record r;
    // The block device shares this record and owns bytes 0 to 7 and 52 to 59. They must still hold
    // the pattern after the call, so the function may not clear the whole record first.
    memset(&r, 0xA5, sizeof(r));
    qftl_btu_get_info(&f, &r);
    const u8 *b = reinterpret_cast<const u8 *>(&r);
    for (u32 o : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 52u, 53u, 54u, 55u, 56u, 57u, 58u, 59u})
        EXPECT_EQ(b[o], 0xA5) << o;
    EXPECT_EQ(r.device_size, f.device_size);
    EXPECT_EQ(r.lsize, 111u);
    EXPECT_EQ(r.seg_size, 222u);
    EXPECT_EQ(r.blk_size, 4096u);
    EXPECT_EQ(r.sec_size, 512u);
    EXPECT_EQ(r.gc_spare_pct, 27u);
    EXPECT_EQ(r.total_segs, NSEGS);
    EXPECT_EQ(r.readonly, 1u);
    EXPECT_EQ(r.raid, 1u);
    EXPECT_EQ(r.feat_200, 1u);
    EXPECT_EQ(r.wb_hdr_rbs, 2u);
    // Unlike `readonly`, this field comes out as 4 and not as 1, so a reader should test it for
    // nonzero.
    EXPECT_EQ(r.rebuild, 4u);
    EXPECT_EQ(r.app_rsrvd, 9u);
    EXPECT_EQ(r.api_mode, 3u);
    EXPECT_EQ(r.dattr_type, 2u);
    EXPECT_EQ(r.ratio_scale, 100u);

    f.state = 0;
    f.feature_flags = FTL_FEAT_DATTR1;
    // Filling the same record again shows that flags which are now off are written as 0 and do not
    // keep their earlier values.
    qftl_btu_get_info(&f, &r);
    EXPECT_EQ(r.readonly, 0u);
    EXPECT_EQ(r.rebuild, 0u);
    EXPECT_EQ(r.feat_200, 0u);
    EXPECT_EQ(r.dattr_type, 1u);
}

TEST_F(report, RedundancyAndDieRecovery)
{
    // Needed before the record is asked for, because the `unusable` marks set below live in these
    // pools.
    f.wl_pools = wlp.data();
    struct row {
        u32 raid, present, mb, unusable; // pool masks
        u32 redundancy, die;
    } rows[] = {
        {0, 0x0, 0x0, 0x0, 0, 0}, {1, 0x0, 0x4, 0x0, 0, 0}, {1, 0x1, 0x0, 0x0, 0, 2},
        {0, 0x1, 0x0, 0x0, 1, 2}, {1, 0x3, 0x0, 0x0, 1, 2}, {1, 0xF, 0x4, 0x0, 1, 1},
        {1, 0xF, 0x4, 0x4, 1, 2}, {1, 0xF, 0xC, 0x4, 1, 1}, {0, 0x2, 0x1, 0x0, 1, 1},
    };
    // Redundancy needs one present pool, or two with `raid` set. Die recovery is 0 without a
    // present pool and otherwise 2, dropping to 1 when a pool in the `mb` mask is still usable.
    // Mask 0xC with pool 2 unusable gives 1 because of pool 3; mask 0x4 gives 2. In the last row
    // the marked pool is not itself present and still counts.
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message()
                     << r.raid << " " << r.present << " " << r.mb << " " << r.unusable);
        f.raid = r.raid;
        f.bmap[PB_MB].w[0] = r.mb;
        for (u32 p = 0; p < POOLS; p++) {
            f.du[p].flag = (u16)((r.present >> p) & 1);
            wlp[p].unusable = (r.unusable >> p) & 1;
        }
        ftl_info_record rec{};
        qftl_btu_get_info(&f, &rec);
        EXPECT_EQ(rec.redundancy, r.redundancy);
        EXPECT_EQ(rec.die_recovery, r.die);
    }
}

TEST_F(report, SpareRatiosReadZeroOnceUsedUp)
{
    // The superblock's accounting leaves 10000 - rows spare segments of one
    // byte out of 10000; the budget 1000 - rows bytes out of 4000.
    img.sb.seg_size = 1;
    img.sb.device_size = 10000 + 3 * POOLS; // the active segments' reserve
    img.sb.gc_spare_pct = 100;
    img.sb.total_bad_eb = 1;
    load_superblock();
    // Unit sizes of one byte make each bad erase block cost exactly one byte, so the row number
    // can be subtracted directly.
    f.usable_eb_bytes = f.usable_seg_bytes = f.col_loss_bytes = 1;
    f.bb_limit = 999; // and one segment of minimum spare
    f.device_size = 4000;
    struct row {
        u32 rows, raw, reserve;
    } rows[] = {
        {0, 2500, 10000}, {20, 2450, 9980}, {1000, 0, 9000}, {1001, 0, 8999}, {10001, 0, 0},
    };
    // Ratios are in hundredths of a percent. With 20 rows lost, 980 of 4000 bytes gives 2450 and
    // 9980 of 10000 gives 9980. The two run out at different points, 1000 and 10000 rows, and each
    // stays at 0 beyond its own.
    for (const row &r : rows) {
        SCOPED_TRACE(r.rows);
        f.bad_eb_count = r.rows;
        ftl_info_record rec{};
        qftl_btu_get_info(&f, &rec);
        EXPECT_EQ(rec.raw_spare_ratio, r.raw);
        EXPECT_EQ(rec.reserve_ratio, r.reserve);
    }
}

TEST_F(report, DiagLines)
{
    f.gc_active = 1;
    // Block counts are reported in bytes of 4096-byte blocks: 10 moved blocks become 40960, 100
    // valid ones 409600 and 7 invalid ones 28672.
    f.gc_blocks_moved = 10;
    f.gc_valid_blocks = 100;
    f.gc_invalid_blocks = 7;
    auto diag = [&] { return seq_text([&](seq_file *m) { qftl_diag_show(&f, m); }); };
    // No GC yet: no rate controller to ask (tests/ftl_rate has one).
    EXPECT_EQ(diag(), "GC Active = 1\nGC Data Moved = 40960\nNumber of User writes waiting = 0\n"
                      "RL wait count = 0\nTotal Valid Data = 409600\nTotal Invalid Data = 28672\n");
}

TEST_F(report, WlcInfoText)
{
    f.pool_count = 2;
    // Sequences 10 to 13 make the bracketed number identify its segment: segment 3 prints as [13].
    for (u32 s = 0; s < 4; s++)
        f.segs[s].hdr.alloc_seq = 10 + s;
    // Three entries for each unit, in the order D, G, U, so the second unit's are 1, 0 and 2. An
    // entry past the zone prints sequence 0, as there is no descriptor to look up.
    u32 targets[6] = {2, 3, 99, 1, 0, 2}; // 99: past the zone
    // Four entries for each unit, two for DATA and then two for GC, and `masks` runs in step with
    // them. Index 6 is the second unit's first GC block, 400, with mask 0x10, printed in
    // hexadecimal.
    u32 wbs[8] = {100, 101, 200, 201, 300, 301, 400, 401};
    u16 masks[8] = {0, 1, 2, 3, 0, 0, 0x10, 0};
    wl_fixup_targets fx{{3, 4}, 5, 6, 7, targets, wbs, masks, 1};
    // `fx` and its arrays are locals, so the pointer is good only until the test body ends;
    // `TearDown` clears it without following it.
    f.fixup = &fx;
    for (u32 i = 0; i < WLC_TYPES; i++)
        f.wlc_records_read[i] = i + 1;
    EXPECT_EQ(show(ftl_wlc_info_show, f.reg_wlc_info, &f),
              "\nInit-time EU-stabilization completed : 1\n\n"
              "WLC records read\n[DATA, USB, GC, MTLOG, L0, L1, SEGH] : 1 2 3 4 5 6 7 \n\n"
              "SEGH EBs                             : 3 4\n"
              "L1 segment                           : 5\n"
              "L0 segment                           : 6\n"
              "Metalog segment                      : 7\n\n"
              "Data segments                        :\n\n"
              "DU  0 : D 2 [12],\tG 3 [13],\tU 99 [0]\n"
              "DU  1 : D 1 [11],\tG 0 [10],\tU 2 [12]\n"
              "\nDATA/GC WBs                          :\n\n"
              "DU  0: DATA :        100 [00]        101 [01] \n"
              "DU  0:   GC :        200 [02]        201 [03] \n"
              "DU  1: DATA :        300 [00]        301 [00] \n"
              "DU  1:   GC :        400 [10]        401 [00] \n");
}

// Adds a real debug feature to the fixture, for the tests that link registers into its list and
// remove them again.
struct report_regs : report {
    ncxcommon::debugctrl *dbg = nullptr;
    void SetUp() override
    {
        report::SetUp();
        ASSERT_EQ(ncxcommon::fmmdebug_register_impl("reptest", 1, 3, 0, &dbg, FMM_REVISION, "NCX"),
                  0);
    }
    void TearDown() override
    {
        // The feature goes first, while the instance whose registers may be linked to it is still
        // intact.
        ncxcommon::fmmdebug_unregister(dbg);
        report::TearDown();
    }
    // Walks the feature's list in link order, so comparing the result checks the order of
    // registration as well as its content.
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        ncxcommon::proc_reg *r;
        list_for_each_entry(r, &dbg->regs, link) out.push_back(r->name);
        return out;
    }
};

TEST_F(report_regs, RegisteredInOrderAndRemoved)
{
    f.dbg = dbg;
    // The feature may have registers of its own, so the expected list is built on top of what is
    // there already.
    const std::vector<std::string> before = names();
    ASSERT_EQ(btu_report_init(&f), 0);
    std::vector<std::string> want = before;
    for (const char *n : {"stats", "info", "du_params", "dpp_stats", "bb_stats"})
        want.push_back(n);
    EXPECT_EQ(names(), want);
    EXPECT_EQ(f.reg_du_params.items, (int)POOLS);
    EXPECT_EQ(f.dpp_stats.reg.data, &f.dpp_stats);
    // What a read through the tree reaches.
    f.dpp_stats.ctr[8] = 42;
    u64 it = 0;
    // Goes through the stored function and data pointers instead of calling the function directly,
    // which would miss a register wired to the wrong object. `ctr[8]` is counter 9, the
    // recoverable user reads.
    const std::string t =
        seq_text([&](seq_file *m) { f.dpp_stats.reg.seq_show(m, &f.dpp_stats.reg, &it); });
    EXPECT_EQ(line_with(t, "User Read recoverable"),
              "      User Read recoverable   DPP Error                   : 42");
    btu_report_deinit(&f);
    EXPECT_EQ(names(), before);
    EXPECT_EQ(f.reg_stats.owner, nullptr);
    // A second removal must do nothing, so a clean-up path may call it without knowing whether the
    // registers are there.
    btu_report_deinit(&f); // nothing registered: nothing to do
    EXPECT_EQ(names(), before);
}

TEST_F(report_regs, FailedRegistrationLeavesNone)
{
    f.dbg = nullptr; // a linked register needs a feature
    EXPECT_EQ(btu_report_init(&f), -EINVAL);
    // No register may stay recorded after a failure, and the removal that follows has to cope with
    // that state.
    EXPECT_EQ(f.report_regs, 0u);
    btu_report_deinit(&f);
}

// ---- error statistics, relocation verdicts and "bb_stats"

struct errstats : report {
    // The base set-up runs first because it prepares the instance; only the serial is added.
    void SetUp() override
    {
        report::SetUp();
        snprintf(f.serial, sizeof(f.serial), "SN42");
    }
    // Every counter of the table as one run of words, for "nothing else moved".
    static u64 total(const ftl_err_stats &e)
    {
        const u32 *w = reinterpret_cast<const u32 *>(&e);
        u64 n = 0;
        // Sums the 32-bit counters up to `try_alloc_failures`, which is wider and not part of the
        // run. A new 32-bit counter placed before it is included without a change here.
        for (size_t i = 0; i < offsetof(ftl_err_stats, try_alloc_failures) / 4; i++)
            n += w[i];
        return n;
    }
    std::string bb_stats()
    {
        return seq_text([&](seq_file *m) { bb_stats_show(m, &f); });
    }
};

using ctr = u32 &(*)(ftl_err_stats &);
// Makes a function that returns a reference to one counter. A table row can thus name a field and
// the test can read it, or take its address, in whichever instance it has.
#define C(field) [](ftl_err_stats &e) -> u32 & { return e.field; }

TEST_F(errstats, StatusByKind)
{
    struct row {
        u32 status, kind;
        std::vector<ctr> hit;
    } rows[] = {
        {BLK_CE, 0, {C(data_rd.ce)}},
        {BLK_CE, 1, {C(mtlog_rd.ce)}},
        {BLK_CE, 2, {C(segh_ce)}},
        {BLK_CE, 3, {C(usb_meta_rd.ce)}},
        {BLK_CE, 4, {C(sb_ce)}},
        {BLK_DPP, 0, {C(dpp_rd)}},
        {BLK_DIF_REFTAG_ERR, 0, {C(dpp_rd)}},
        {BLK_DPP, 1, {}},
        {BLK_ERASEDB, 0, {C(data_rd.erased)}},
        {BLK_ERASEDB, 2, {}},
        {BLK_ERASEDB, 4, {}},
        {BLK_PART_ERASEDB, 3, {C(usb_meta_rd.perased)}},
        {BLK_PART_ERASEDB, 4, {C(sb_perased)}},
        {BLK_STATUS_UE, 0, {C(data_rd.ue)}},
        {BLK_STATUS_UE, 2, {C(segh_ue)}},
        {BLK_EWT_BLOCKED, 0, {C(data_wr.blocked)}},
        {BLK_EWT_WRITE_FAIL, 1, {C(mtlog_wr.blocked)}},
        {BLK_EWT_WRITE_FAIL, 2, {}},
        {BLK_BB, 0, {C(data_wr.non_ewt)}},
        {BLK_BB, 1, {C(mtlog_wr.non_ewt)}},
        {BLK_EWT_ALT1_USED, 0, {C(data_wr.orig)}},
        {BLK_EWT_ALT2_USED, 0, {C(data_wr.orig), C(data_wr.alt1)}},
        {BLK_EWT_ALT2_USED, 1, {C(mtlog_wr.orig), C(mtlog_wr.alt1)}},
        {0x100 | BLK_EWT_ALT2_USED, 0, {C(data_wr.orig), C(data_wr.alt1)}}, // low byte only
        {BLK_IO, 2, {C(segh_io)}},
        {BLK_IO, 4, {C(sb_io)}},
        {BLK_SUCCESS, 0, {}},
        {BLK_SUB_BI_RD_INVALID, 0, {}},
        {BLK_RETRY, 0, {}},
        {BLK_INVALID, 1, {}},
        {BLK_UNEXPECTED, 0, {}},
        {BLK_CE, 5, {}},
    };
    // Kinds 0 to 4 stand for data, metadata log, segment header, USB metadata and superblock; 5
    // matches none and counts nothing. A write that needed the second alternative counts two
    // failures, the original and the first alternative. Some pairs, such as an erased segment
    // header, have no counter at all.
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.status << " kind " << r.kind);
        f.err = {};
        btu_update_err_stats(&f, r.status, r.kind);
        for (ctr c : r.hit)
            EXPECT_EQ(c(f.err), 1u);
        // The sum of all counters equals the number of expected hits, so no other counter moved
        // either.
        EXPECT_EQ(total(f.err), r.hit.size());
    }
}

TEST_F(errstats, NioScanCountsEachPlaneOnlyWhereAsked)
{
    iounit u[3]{};
    nio io{};
    io.iounits = u;
    io.cnt = 3;
    // With two planes a unit can carry two status words, but the second is read only if the unit
    // has flag 0x2000.
    f.planes = 2;
    u[0].status[0] = BLK_CE;
    u[0].status[1] = BLK_STATUS_UE; // one status word without flag 0x2000
    u[1].flags = 0x2000;
    u[1].status[0] = (3u << 12) | BLK_STATUS_UE;
    u[1].status[1] = BLK_STATUS_UE;
    u[2].status[0] = 3u << 12; // a slice field without a status
    // `worst_status` is still zero here, which makes the scan return without looking at the units.
    // Whoever fills the units must set it too.
    btu_scan_nio_and_update_err_stats(&f, &io, 0);
    EXPECT_EQ(total(f.err), 0u) << "a nio without statuses is not looked at";
    io.worst_status = BLK_STATUS_UE;
    btu_scan_nio_and_update_err_stats(&f, &io, 0);
    // The first unit gives the one CE, its second word being ignored. Both words of the second
    // unit give a UE each, the slice bits above the status being masked off, and the third unit
    // gives nothing.
    EXPECT_EQ(f.err.data_rd.ce, 1u);
    EXPECT_EQ(f.err.data_rd.ue, 2u);
    EXPECT_EQ(total(f.err), 3u);
}

TEST_F(errstats, RelocationReasons)
{
    struct row {
        int reason;
        ctr hit;
    } rows[] = {
        {1, C(reloc.we)},  {6, C(reloc.we)},   {2, C(reloc.ce)},
        {3, C(reloc.ue)},  {4, C(reloc.rdwl)}, {5, C(reloc.wrwl)},
        {8, C(reloc.dpp)}, {0, nullptr},       {7, nullptr},
    };
    for (const row &r : rows)
        for (int usb = 0; usb < 2; usb++) {
            SCOPED_TRACE(testing::Message() << r.reason << " usb " << usb);
            f.err = {};
            // The last argument is an amount, so five relocations are added in one call. Reasons 1
            // and 6 share the write-error counter.
            update_reloc_stats(&f, r.reason, usb, 5);
            EXPECT_EQ(total(f.err), r.hit ? 5u : 0u);
            // Reasons 0 and 7 have no counter, so there is no address to work from below.
            if (!r.hit) continue;
            EXPECT_EQ(r.hit(f.err), usb ? 0u : 5u);
            // The sector-granular set sits where the ordinary one does.
            u32 *usb_ctr = &r.hit(f.err) + sizeof(ftl_reloc_ctrs) / 4;
            EXPECT_EQ(*usb_ctr, usb ? 5u : 0u);
        }
}
#undef C

TEST_F(errstats, RelocationErrorsThatEndWriting)
{
    struct row {
        int rd, wr, was_ro, verdict;
        const char *line;
    } rows[] = {
        {0, 0, 0, 0, nullptr},
        {-EIO, -ETIMEDOUT, 0, 0, nullptr},
        {-EAGAIN, -EAGAIN, 0, 0, nullptr},
        {-ENOMEM, 0, 0, 1, "relocate failed at pbn=77 with unexpected read error=-99"},
        {0, -ENOSPC, 0, 1, "relocate failed at pbn=77 with unexpected write error=-99"},
        {-ENOMEM, -ENOSPC, 0, 1, "relocate failed at pbn=77 with unexpected read error=-99"},
        {-ENOMEM, 0, 1, 1, nullptr},
        {0, -ENOSPC, 1, 1, nullptr},
    };
    // I/O errors, timeouts and -EAGAIN are tolerated; -ENOMEM and -ENOSPC end writing. If both
    // sides fail, the read error is the one named. On an instance that is already read-only the
    // verdict is still 1, but nothing more is logged.
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.rd << " " << r.wr << " ro " << r.was_ro);
        f.state = r.was_ro ? FTL_ST_READONLY : 0;
        plat::log_capture log;
        // The -99 passed last is what the message prints, so it differs from the codes in the
        // table to show which value is used.
        EXPECT_EQ(mark_ro_if_fatal(&f, 77, r.rd, r.wr, -99), r.verdict);
        EXPECT_EQ(btu_is_readonly(&f), r.verdict || r.was_ro);
        EXPECT_EQ(log.contains("READ-ONLY state"), r.line != nullptr);
        if (r.line) {
            EXPECT_TRUE(log.contains(r.line));
        }
        EXPECT_EQ(log.count("relocate failed at"), r.line ? 1u : 0u);
    }
}

TEST_F(errstats, BbStatsText)
{
    // One MiB blocks on a 100 MiB device give 100 erase blocks: less 2 reclaimed and 3 unusable
    // ones, 95 regular blocks remain.
    f.eb_size = 1u << 20;
    f.device_size = 100ull << 20;
    f.bad_eb_count = 3;
    f.bad_col_eb_count = 2;
    f.bb_limit = 1234;
    f.err.data_wr.orig = 7;
    f.err.usb_reloc.rdwl = 9;
    f.err.sb_io = 4;
    // 2^33 does not fit 32 bits, so the expected 8589934592 proves that the counter is printed in
    // full width.
    f.err.try_alloc_failures = 1ull << 33;
    const std::vector<std::string> l = lines(bb_stats());
    ASSERT_EQ(l.size(), 36u);
    // Labels are padded to 50 characters, which puts the separator in the same place on each line.
    for (size_t i = 0; i < 36; i++)
        EXPECT_EQ(l[i].substr(50, 3), " : ") << l[i];
    EXPECT_EQ(l[0], "                              EB Space Lost, Limit : " +
                        std::to_string(ftl_lost_capacity(&f)) + " 1234");
    EXPECT_EQ(l[2], "                 (Regular, BB-Reclaimed, Unusable) : 95 2 3");
    EXPECT_EQ(l[3], "     Data Write Errors (Orig, Alt1, Alt2, non-EWT) : 7 0 0 0");
    EXPECT_EQ(l[15], "                               USB RDWL Relocation : 9");
    EXPECT_EQ(l[25], "Superblock error (CE, UE, WE, Erased, PErased, IO) : 0 0 0 0 0 4");
    EXPECT_EQ(l[33], "                                Try alloc failures : 8589934592");
}

// ---- uncorrectable-error verdicts

TEST(ue, Verdicts)
{
    // The summary's fields are `ue_count`, `erased_count`, `col_changes` and `last_col`. It is
    // valid when errors, column changes and a named last column occur together or not at all: {1,
    // 0, 0, 2} has an error without a change and fails. Recoverability follows the changes: none
    // gives 2, one gives 1, two give 0.
    struct row {
        ue_summary s;
        int valid, recoverable;
    } rows[] = {
        {{3, 0, 1, 5}, 1, 1},    {{0, 0, 0, 0xFF}, 1, 2}, {{2, 0, 2, 4}, 1, 0},
        {{1, 0, 0, 2}, 0, 2},    {{0, 2, 0, 0xFF}, 1, 2}, {{0, 0, 1, 0xFF}, 0, 1},
        {{1, 0, 1, 0xFF}, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << (int)r.s.ue_count << " " << (int)r.s.col_changes);
        EXPECT_EQ(ue_validate(&r.s), r.valid);
        EXPECT_EQ(ue_recoverable(&r.s), r.recoverable);
    }
}

TEST(ue, SummaryOfARead)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    // Fixes the segment size so that an offset of one `seg_size` falls into segment 1. That
    // segment is of a USB type, whose errors the summary leaves out, as the last row shows.
    f.seg_size = f.eb_size * 2;
    h.segs[1].hdr.type = SEG_TYPE_USB_ACTIVE;
    // A unit as the scheduler leaves it: the worst status with the last
    // error entry's level and, after a second entry, the repeat mark; the
    // worst status of each failed column (plane 0; plane 1 with `p1`).
    struct unit {
        u32 seg;
        u32 code;
        u32 cols; // failed columns
        u32 level = EQE_LVL_STS;
        bool repeat = false;
        bool p1 = false;
    };
    struct row {
        std::vector<unit> units;
        // The column of an earlier failure, or 0xFF for none. A failure on column 3 with preset 3
        // is still one column; with preset 4 it makes two.
        u8 preset;
        ue_summary want;
    } rows[] = {
        {{}, 0xFF, {0, 0, 0, 0xFF}},
        {{{0, BLK_CE, 0x4}, {0, BLK_ERASEDB, 0x1}, {0, 0, 0}}, 0xFF, {0, 1, 0, 0xFF}},
        {{{0, BLK_STATUS_UE, 0x8}, {0, BLK_STATUS_UE, 0x8, EQE_LVL_BE}}, 0xFF, {2, 0, 1, 3}},
        {{{0, BLK_STATUS_UE, 0x8}, {0, BLK_IO, 0x20}}, 0xFF, {2, 0, 2, 5}},
        {{{0, BLK_STATUS_UE, 0x8}}, 3, {2, 0, 1, 3}},
        {{{0, BLK_STATUS_UE, 0x8}}, 4, {2, 0, 2, 3}},
        // Two columns in one unit: more than one slice.
        {{{0, BLK_STATUS_UE, 0x6, EQE_LVL_STS, true}}, 0xFF, {1, 0, 2, 1}},
        // Level and repeat mark name no column: one column, two entries.
        {{{0, BLK_STATUS_UE, 0x2, EQE_LVL_STS, true}, {0, BLK_STATUS_UE, 0x2, EQE_LVL_BE}},
         0xFF,
         {2, 0, 1, 1}},
        // The same level on two columns is two columns.
        {{{0, BLK_STATUS_UE, 0x1}, {0, BLK_STATUS_UE, 0x80}}, 0xFF, {2, 0, 2, 7}},
        // A failure on plane 1 only counts too.
        {{{0, BLK_STATUS_UE, 0x10, EQE_LVL_STS, false, true}}, 0xFF, {1, 0, 1, 4}},
        // No column named: not recoverable by one slice.
        {{{0, BLK_IO, 0}}, 0xFF, {1, 0, 2, UE_COL_UNKNOWN}},
        {{{1, BLK_STATUS_UE, 0x8}, {1, BLK_ERASEDB, 0x1}}, 0xFF, {0, 0, 0, 0xFF}},
    };
    // Only uncorrectable and I/O errors add to `ue_count`; erased units have their own count and a
    // CE has none. A mask of 0x8 names column 3 and 0x20 column 5, so that pair gives two changes
    // ending at 5.
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message()
                     << r.units.size() << " units, want " << (int)r.want.col_changes);
        std::vector<iounit> ius(r.units.size());
        for (size_t i = 0; i < ius.size(); i++) {
            const unit &x = r.units[i];
            ius[i].offset = (u64)x.seg * f.seg_size + i * f.rb_size;
            // Level and repeat mark share the word with the status. The level is added only with a
            // code, so a unit without an error keeps the word at zero.
            const u16 w = (u16)(x.code | (x.code ? (x.level & 7) << IOU_ST_LEVEL_SHIFT : 0) |
                                (x.repeat ? IOU_ST_REPEAT : 0));
            ius[i].status[x.p1 ? 1 : 0] = w;
            // Plane 1 has its columns in entries 8 to 15, yet the summary reports the column
            // within the plane: mask 0x10 on plane 1 is expected as column 4.
            for (u32 c = 0; c < 8; c++)
                if (x.cols & 1u << c) ius[i].col_status[(x.p1 ? 8 : 0) + c] = (u8)x.code;
        }
        ue_summary s{};
        ue_get_errors(&f, ius.data(), (u32)ius.size(), 1, &s, r.preset);
        EXPECT_EQ(s.ue_count, r.want.ue_count);
        EXPECT_EQ(s.erased_count, r.want.erased_count);
        EXPECT_EQ(s.col_changes, r.want.col_changes);
        EXPECT_EQ(s.last_col, r.want.last_col);
        // Whatever the summary is built from, it has to satisfy the consistency rule tested above.
        EXPECT_EQ(ue_validate(&s), 1);
    }
}

TEST(ue, MultiUeNeedsTwoUncorrectableColumns)
{
    hand_instance h;
    iounit u{};
    u.len = h.fi->rb_size;
    EXPECT_EQ(ue_is_multi_ue(h.fi.get(), &u), 0);
    u.col_status[6] = BLK_STATUS_UE;
    u.col_status[2] = BLK_IO;
    u.col_status[9] = BLK_STATUS_UE; // plane 1: not one of the eight
    // Three columns have failed but only column 6 counts: column 2 holds an I/O error and entry 9
    // lies outside the first eight. A second UE on column 0 then tips the result.
    EXPECT_EQ(ue_is_multi_ue(h.fi.get(), &u), 0);
    u.col_status[0] = BLK_STATUS_UE;
    EXPECT_EQ(ue_is_multi_ue(h.fi.get(), &u), 1);
    const u16 attrs[] = {1, 0xFFFF};
    // The second argument is the index into the attributes, and 0xFFFF has to come back unsigned,
    // without sign extension.
    EXPECT_EQ(default_fetch_rd_data_attr(attrs, 1), 0xFFFFu);
}

} // namespace
} // namespace ncx_test
