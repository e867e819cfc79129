// The second generation's scheduler tables, tunables and frozen-state stop.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "plat/log.h"
#include "plat/panic.h"

#include "fmm_debug.h"
#include "nio.h"
#include "sch_frozen.h"
#include "sch_ops.h"
#include "sch_req.h"
#include "test_support.h"

using namespace ncxv2;

namespace
{

// Calls the scheduler's tables and functions directly, with no card behind them. The fixture puts
// the shared tunables and the log severity back around a case, and runs sch_module_init before the
// body. Cases that look at printed text open a log_capture first and then search its lines. A stop
// sets the frozen word it is given, logs a line and parks the calling thread, so a case either
// holds a host_stopping_scope or makes the stop in a second thread and releases it. The record
// cases at the end need none of this and use plain TEST.
class V2Sch : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Reset before sch_module_init, which reports tunables that differ from their defaults.
        sch_tunables_reset();
        sev_ = ncxcommon::default_severity;
        sch_module_init();
    }
    void TearDown() override
    {
        sch_tunables_reset();
        ncxcommon::default_severity = sev_;
        // Cases compare the absolute number of parked threads, so a stop made in one must not be
        // counted in the next.
        plat::release_parks();
    }
    int sev_ = 3;
};

TEST_F(V2Sch, BackEndStatusByOperationAndLowestBit)
{
    const u8 U = NDM_BLOCK_STATUS_UNEXPECTED;
    // For operation 3, 0x3000 has bits 12 and 13 set and gives 11, although bit 13 alone (0x2000)
    // gives 12: the lower bit wins.
    const struct {
        u32 op, err;
        u8 st;
    } cases[] = {
        // Lowest set bit 1: success for all but DW-Recov-Read.
        {0, 0x2, 0}, {1, 0x2, 0}, {2, 0x2, 0}, {3, 0x2, 0}, {4, 0x2, 0},
        {5, 0x2, 0}, {6, 0x2, 0}, {7, 0x2, 0}, {8, 0x2, 0}, {9, 0x2, U},
        // Bit 0.
        {0, 0x1, 13}, {7, 0x1, 13}, {8, 0x1, 13}, {6, 0x1, 13},
        {3, 0x1, 9}, {4, 0x1, 9}, {5, 0x1, 9}, {1, 0x1, U}, {2, 0x1, U},
        // The lowest bit decides; higher ones are not looked at.
        {0, 0x6, 0}, {0, 0x404, 6}, {3, 0x3000, 11}, {4, 0x4000, 9}, {3, 0x4000, 0},
        {0, 0x20, 1}, {8, 0x400, 3}, {5, 0x200, 9}, {3, 0x800, 10}, {3, 0x2000, 12},
        // A zero word takes entry 0; bits with no entry are Unexpected.
        {0, 0, 13}, {5, 0, 9}, {1, 0, U}, {0, 0x8, U}, {3, 0x80000000u, U},
        {6, 0x4, U}, {5, 0x4000, U},
        // No such operation.
        {10, 0x2, U},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sch_be_status(c.op, c.err), c.st) << "op " << c.op << " err 0x" << std::hex
                                                     << c.err;
}

TEST_F(V2Sch, FrontEndStatusExceptions)
{
    const u8 U = NDM_BLOCK_STATUS_UNEXPECTED;
    // 0x104 has bits 2 and 8 set; for a read it gives 0 as 0x4 does, not the 6 of 0x100. Unlike
    // sch_be_status, a zero word has no entry here and is Unexpected.
    const struct {
        u32 op, err;
        u8 st;
    } cases[] = {
        {MSC_REQ_OP_READ, 0x4, 0},         {MSC_REQ_OP_READ, 0x100, 6},
        {MSC_REQ_OP_SUB_BI_READ, 0x4, 0},  {MSC_REQ_OP_SUB_BI_READ, 0x100, 0},
        {MSC_REQ_OP_READ, 0x104, 0},       {MSC_REQ_OP_READ, 0x1, U},
        {MSC_REQ_OP_ERASE, 0x4, U},        {MSC_REQ_OP_ALT_SCAN, 0x100, U},
        {MSC_REQ_OP_READ, 0, U},
        // Bits above 8 have no entry.
        {MSC_REQ_OP_READ, 0x200, U},       {MSC_REQ_OP_SUB_BI_READ, 0x80000000u, U},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sch_fe_status(c.op, c.err), c.st) << "op " << c.op << " err 0x" << std::hex
                                                     << c.err;
}

TEST_F(V2Sch, ErrnoOfAStatusByteUsesItsLowFourBits)
{
    // 0xFE is cut to 0xE and gives -EINVAL; 0xF0 is cut to 0 and gives success.
    const struct {
        u8 st;
        s32 err;
    } cases[] = {
        {NDM_BLOCK_STATUS_ALT1_USED, 0}, {NDM_BLOCK_STATUS_ALT2_USED, 0},
        {NDM_BLOCK_STATUS_BAD_BLOCK, -ETIMEDOUT}, {NDM_BLOCK_STATUS_DW_BLOCKED, -EACCES},
        {NDM_BLOCK_STATUS_ERASEDB, -ENODATA}, {NDM_BLOCK_STATUS_RETRY, -EBUSY},
        {NDM_BLOCK_STATUS_INVALID, -EINVAL}, {NDM_BLOCK_STATUS_UNEXPECTED, -EIO},
        {2, 0},
        // Slot number and the several-slots bit do not change the errno.
        {0x80 | 0x30 | NDM_BLOCK_STATUS_BAD_BLOCK, -ETIMEDOUT},
        {0x10 | NDM_BLOCK_STATUS_ALT1_USED, 0}, {0xF0, 0}, {0xFE, -EINVAL},
    };
    // The cast to int prints the byte as a number; streamed as it is, it would come out as a
    // character.
    for (const auto &c : cases)
        EXPECT_EQ(sch_zio_status(c.st), c.err) << "status 0x" << std::hex << (int)c.st;
}

TEST_F(V2Sch, OperationTableRows)
{
    // Operations 1 and 3 share a completion function but not a prepare function. Row 9 has null
    // pointers, so a caller must not call through it unchecked.
    const struct {
        u32 op;
        sch_prep_fn prep;
        sch_dcq_fn dcq;
        u32 stags;
    } rows[] = {
        {0, prep_nolock_for_rd, do_rd_dcq_processing, 2},
        {1, prep_nolock_for_dwstart, do_dwsc_dcq_processing, 1},
        {2, prep_nolock_for_dwwrite, do_dwwrite_dcq_processing, 1},
        {3, prep_nolock_for_dwcommit, do_dwsc_dcq_processing, 1},
        {4, prep_nolock_for_nonewt_wr, do_nonewt_wr_dcq_processing, 1},
        {5, prep_nolock_for_er, do_er_dcq_processing, 1},
        {6, prep_nolock_for_alt_set, do_common_dcq_processing, 1},
        {7, prep_nolock_for_alt_scan, do_alt_scan_dcq_processing, 2},
        {8, prep_nolock_for_sub_bi_rd, do_sub_bi_rd_dcq_processing, 2},
        {9, nullptr, nullptr, 0},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(op_static_info[r.op].prep_fn, r.prep) << r.op;
        EXPECT_EQ(op_static_info[r.op].dcq_fn, r.dcq) << r.op;
        EXPECT_EQ(op_static_info[r.op].stags_per_col, r.stags) << r.op;
    }
}

TEST_F(V2Sch, NameTablesKeepTheirEmptySlots)
{
    EXPECT_STREQ(msc_req_stats_opstr[MSC_REQ_OP_DW_RECOV_READ], "DW-Recov-Read");
    EXPECT_STREQ(msc_req_stats_opstr[MSC_REQ_STATS_NONEWT_WR_DP], "Non-DW-WR-DP");
    EXPECT_STREQ(msc_req_stats_opstr[MSC_REQ_STATS_UNKNOWN], "Unknown");
    EXPECT_STREQ(errstr[NDM_BLOCK_STATUS_PART_ERASEDB], "Part_EraseDB");
    // An unused slot holds an empty string, not null: EXPECT_STREQ treats the two as different.
    EXPECT_STREQ(errstr[2], "");
    EXPECT_STREQ(errstr[NDM_BLOCK_STATUS_UNEXPECTED], "Unexpected");
    EXPECT_STREQ(cache_type_str[6], "segh");
    EXPECT_STREQ(cache_type_str[7], "");
    EXPECT_STREQ(cache_type_str[8], "");
    EXPECT_STREQ(pg_type_name[0], "EL0");
    EXPECT_STREQ(pg_type_name[8], "OU");
}

const std::string kFrozen = "CRITICAL. The card is in frozen state (detail:";
// The stop's reason follows this text directly, so the cases append the reason to it and check
// both in one search.
const std::string kReplace = "Capture diagnostic information using ncx-diags utility. Then, "
                             "replace this card.";

// The one line of the capture holding `needle`.
std::string line_with(const plat::log_capture &log, const std::string &needle)
{
    for (const std::string &t : log.texts())
        if (t.find(needle) != std::string::npos) return t;
    // With no match the caller's find() checks fail and print an empty line.
    return "";
}

TEST_F(V2Sch, ZoneCheckedStopWithAndWithoutAZone)
{
    plat::host_stopping_scope stopping; // the park returns at once
    ncxcommon::default_severity = 0;    // printed all the same
    ncxcommon::debugctrl feat{};
    feat.id = 14;
    // The sum is 8. It comes back as the leading 08 of the detail word expected for this zone, and
    // id 14 as the 0e near its end.
    feat.value = 3 * 2 + 1 + 1; // drive 2, zone 1
    feat.severity = 0;
    u32 frozen = 0;
    const frozen_zone zone = {&frozen, &feat, 2, "nxc1"};

    {
        plat::log_capture log;
        // Without a zone there is no feature to report, so those detail digits stay zero, and no
        // frozen word to set.
        sch_check_endio(nullptr, 5);
        std::string l = line_with(log, kFrozen);
        EXPECT_NE(l.find("[00000000ffff0003:E]"), std::string::npos) << l;
        EXPECT_NE(l.find(kReplace + "Invalid EndIO type 5;Invalid zone desc"), std::string::npos)
            << l;
        EXPECT_TRUE(log.contains("Call Trace: (thread "));
        EXPECT_EQ(frozen, 0u);
        // The stop stays listed although its park returned at once, which is why the next one
        // makes two.
        ASSERT_EQ(plat::parked_threads().size(), 1u);
    }
    {
        // A fresh capture, because line_with returns the first match and would find the earlier
        // stop again.
        plat::log_capture log;
        sch_check_endio(&zone, -1);
        std::string l = line_with(log, kFrozen);
        EXPECT_NE(l.find("[08000000ffff0e03:E]"), std::string::npos) << l;
        EXPECT_NE(l.find(kReplace + "Invalid EndIO type -1 on device 2, Zone nxc1"),
                  std::string::npos)
            << l;
        EXPECT_EQ(frozen, 1u);
        EXPECT_EQ(plat::parked_threads().size(), 2u);
    }
}

TEST_F(V2Sch, EveryCompletionClassPassesWithoutAStop)
{
    u32 frozen = 0;
    const frozen_zone zone = {&frozen, nullptr, 0, "nxa0"};
    plat::log_capture log;
    // Relies on the completion classes being consecutive numbers. There is no host_stopping_scope
    // here, so an unexpected stop would park the test's own thread.
    for (s32 e = ENDIO_PENDING; e <= ENDIO_DONE; e++)
        sch_check_endio(&zone, e);
    EXPECT_FALSE(log.contains(kFrozen));
    EXPECT_EQ(frozen, 0u);
    EXPECT_TRUE(plat::parked_threads().empty());
}

TEST_F(V2Sch, DeviceAndPlainStops)
{
    plat::host_stopping_scope stopping;
    ncxcommon::debugctrl feat{};
    feat.id = 14;
    feat.value = 9;
    u32 frozen = 0;
    plat::log_capture log;
    sch_freeze_dev(&frozen, &feat, "Freezing Scheduler thread for device\t%d\n", 3);
    sch_freeze("Unexpected - no free cgs available on du %d, col %d", 4, 1);
    // Both stops are in one capture and both carry the kFrozen text, so their lines are picked by
    // their own reasons.
    std::string dev = line_with(log, "Freezing");
    EXPECT_NE(dev.find("[09000000ffff0e03:E]"), std::string::npos) << dev;
    EXPECT_NE(dev.find(kReplace + "Freezing Scheduler thread for device\t3"), std::string::npos)
        << dev;
    // sch_freeze was given no frozen word, so this is the work of sch_freeze_dev.
    EXPECT_EQ(frozen, 1u);
    std::string plain = line_with(log, "no free cgs");
    EXPECT_NE(plain.find("[00000000ffff0003:E]"), std::string::npos) << plain;
    EXPECT_NE(plain.find(kReplace + "Unexpected - no free cgs available on du 4, col 1"),
              std::string::npos)
        << plain;
}

TEST_F(V2Sch, StoppedThreadStaysParkedUntilReleased)
{
    u32 frozen = 0;
    // The feature pointer may be null: the stop still sets the frozen word and parks.
    const frozen_zone zone = {&frozen, nullptr, 1, "nxb0"};
    std::atomic<bool> back{false};
    // The stop does not return until the release, so it needs a thread of its own.
    std::thread t([&] {
        sch_check_endio(&zone, 7);
        back = true;
    });
    // Wait for the park first; before it, a false `back` would prove nothing.
    ASSERT_TRUE(ncx_test::eventually([] { return !plat::parked_threads().empty(); }));
    // The reason as the stop gave it, its line feed left to the message.
    EXPECT_EQ(plat::parked_threads()[0].reason, "Invalid EndIO type 7 on device 1, Zone nxb0");
    EXPECT_FALSE(back);
    EXPECT_EQ(frozen, 1u);
    // Release before join, or the join would wait for a thread that stays parked.
    plat::release_parks();
    t.join();
    EXPECT_TRUE(back);
}

TEST_F(V2Sch, DefaultTunablesPrintNothing)
{
    plat::log_capture log;
    // SetUp has already run this once, before the capture was open; the second run is the one
    // examined.
    sch_module_init();
    EXPECT_FALSE(log.contains("Module param"));
}

TEST_F(V2Sch, NonDefaultTunablesAreReportedInOrder)
{
    // Set in another order than reported: dma_mode is printed first although enable_wow is
    // assigned first.
    enable_wow = 0;
    dma_mode = 1;
    sch_wr_order_check = 7;
    pwr_alert_clear_wait_us = 1; // never reported
    plat::log_capture log;
    sch_module_init();
    std::vector<std::string> lines;
    for (const std::string &t : log.texts())
        if (t.find("Module param") != std::string::npos) lines.push_back(t);
    // An assertion, since the lines are indexed next. Four tunables were changed and three are
    // reported.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "NCX: [0000000400010003:I] Module param dma_mode set to 0x1");
    EXPECT_EQ(lines[1], "NCX: [0000000400010003:I] Module param enable_wow set to 0x0");
    EXPECT_EQ(lines[2], "NCX: [0000000400010003:I] Module param sch_wr_order_check set to 0x7");

    // The tunables still differ from their defaults, so the severity alone accounts for the
    // silence.
    ncxcommon::default_severity = 2; // below the report's severity
    plat::log_capture quiet;
    sch_module_init();
    EXPECT_FALSE(quiet.contains("Module param"));
}

TEST(V2SchRecords, EarlyNioRequestCount)
{
    // For a DW the rows fit units times the set bits among the lowest three of `stages`, or times
    // three when none is set. 0x5 with 3 units gives 3 * 2 = 6, 0x8 with 2 gives 2 * 3 = 6, and
    // 0xA counts bit 1 alone, 2 * 1 = 2.
    const struct {
        u32 op, stages;
        s32 ious, reqs;
    } cases[] = {
        {NIO_OP_DW, 0, 4, 12},     {NIO_OP_DW, 0x1, 4, 4}, {NIO_OP_DW, 0x5, 3, 6},
        {NIO_OP_DW, 0x7, 2, 6},    {NIO_OP_DW, 0x8, 2, 6}, {NIO_OP_DW, 0xA, 2, 2},
        {NIO_OP_SUB_BI_READ, 0x7, 3, 6}, {NIO_OP_READ, 0x7, 3, 3}, {NIO_OP_ALT_SCAN, 0, 1, 1},
    };
    for (const auto &c : cases) {
        early_iorp p = {c.op, c.ious, 0, 0, c.stages};
        EXPECT_EQ(early_iorp_max_reqs(p), c.reqs) << c.op << " " << c.stages;
    }
}

TEST(V2SchRecords, PooledLayout)
{
    zio_layout l;
    // Past the zio come 3 * 64 + 5 * 16 = 272 bytes, then 13 private ones up to 285. That odd size
    // forces the requests to be moved up, to 288 if sizeof(zio) is a multiple of 8.
    ASSERT_EQ(zio_pooled_layout(3, 5, 13, 2 * sizeof(msc_req), &l), 0);
    EXPECT_EQ(l.iou_off, sizeof(zio));
    EXPECT_EQ(l.iod_off, sizeof(zio) + 3 * 64);
    EXPECT_EQ(l.priv_off, sizeof(zio) + 3 * 64 + 5 * 16);
    // Together with the two bounds below, this allows one value: the first multiple of 8 at or
    // after the end of the private bytes.
    EXPECT_EQ(l.req_off % 8, 0u);
    EXPECT_GE(l.req_off, l.priv_off + 13);
    EXPECT_LT(l.req_off, l.priv_off + 13 + 8);
    EXPECT_EQ(l.total, l.req_off + 2 * sizeof(msc_req));

    // Exactly the limit still fits; one private byte more is refused.
    EXPECT_EQ(zio_pooled_layout(0, 0, 0, ZIO_POOLED_MAX - sizeof(zio), &l), 0);
    EXPECT_EQ(zio_pooled_layout(0, 0, 1, ZIO_POOLED_MAX - sizeof(zio), &l), -E2BIG);
    // The units alone take 2048 * 64 = 131072 bytes.
    EXPECT_EQ(zio_pooled_layout(2048, 0, 0, 0, &l), -E2BIG);
    // A negative count is an invalid argument, not a size that is too big.
    EXPECT_EQ(zio_pooled_layout(-1, 0, 0, 0, &l), -EINVAL);
}

TEST(V2SchRecords, NioFindsItsZio)
{
    zio z{};
    z.zone = reinterpret_cast<zone_desc *>(0x1000);
    // The nio is a member of the zio, so its address leads back to the whole record; this holds
    // just for a nio embedded that way.
    EXPECT_EQ(nio_to_zio(&z.io), &z);
}

} // namespace
