// Alternate write locations end to end on the model card: the scheduler
// sets them, a delayed write whose program fails lands on the first one,
// and the commit reports which.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data_ftl.h"
#include "drive_suite.h"
#include "sch_alt.h"
#include "test_support.h"

namespace ncx_test
{
namespace
{

class alt_card : public drive_suite
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(drive_);
        // This card generation never advertises alternates: the test does.
        drive_->zone->caps |= NDM_CAP_ALT_WRITE;
        ftl_ = std::make_unique<data_ftl>(drive_->zone);
    }
    void TearDown() override
    {
        if (!drive_) return;
        drive_->nand->clear_faults();
        drive_->zone->caps &= ~NDM_CAP_ALT_WRITE;
        ftl_.reset();
    }
    // One column's rows of a write block through sector reads.
    io_result column_rows(u64 wb_off, u32 col, std::vector<u8> *out)
    {
        data_ftl &f = *ftl_;
        out->assign(f.wb() / f.stripe() * f.page(), 0);
        return f.read_sectors(wb_off + col * f.page(), out->data(), (u32)out->size());
    }

    std::unique_ptr<data_ftl> ftl_;
};

// A write block is one NAND page of each column and an erase block one NAND
// block, so write block w of an erase block is page w of its block.
TEST_F(alt_card, FailedDelayedWriteLandsOnTheFirstAlternate)
{
    data_ftl &f = *ftl_;
    const u32 du = 1, col = 3, eb = 2;
    const u64 at = f.wb_off(du, eb, 0), alt1 = f.wb_off(du, eb, 1), alt2 = f.wb_off(du, eb, 2);
    ASSERT_EQ(f.erase(at).rc, 0);
    const u64 sets = drive_->engine->counters().alt_sets, used = drive_->engine->counters().alt_used;
    ASSERT_EQ(ndm_set_alternate_write_locations(f.zone(), (s64)alt1, (s64)alt2, 0), 0);
    EXPECT_EQ(drive_->engine->counters().alt_sets - sets, 2u * f.cols());

    // The column's program of write block 0 fails.
    ncxcard::nand_fault nf;
    nf.op = ncxcard::nand_op::program;
    nf.result = ncxcard::nand_result::program_failed;
    nf.die = drive_->die_of(du, col);
    ASSERT_GE(nf.die, 0);
    nf.first_block = nf.last_block = eb;
    nf.first_page = nf.last_page = 0;
    drive_->nand->add_fault(nf);

    std::vector<u8> halves(f.wb() / 2);
    fill_pattern(halves.data(), halves.size(), 77);
    const std::vector<u8> img = f.dw_image(halves.data());
    io_result w = f.dw_block(at, halves.data());
    EXPECT_EQ(w.rc, 0);
    EXPECT_EQ(w.worst, BLK_EWT_ALT1_USED);
    ASSERT_EQ(w.units.size(), f.cols() / 2);
    for (u32 u = 0; u < w.units.size(); u++)
        EXPECT_EQ(w.units[u].blk(), u == col / 2 ? BLK_EWT_ALT1_USED : BLK_SUCCESS) << u;

    // The column's rows are at alternate 1, not where they were written.
    std::vector<u8> rows;
    EXPECT_EQ(column_rows(alt1, col, &rows).rc, 0);
    for (u64 s = 0; s < f.wb() / f.stripe(); s++)
        EXPECT_EQ(memcmp(rows.data() + s * f.page(), img.data() + s * f.stripe() + col * f.page(),
                         f.page()),
                  0)
            << "row " << s;
    EXPECT_NE(column_rows(at, col, &rows).rc, 0);
    EXPECT_EQ(drive_->engine->counters().alt_used, used + 1);
}

// Checked before anything reaches the card.
TEST_F(alt_card, InvalidLocationsAreRefusedOnTheHost)
{
    data_ftl &f = *ftl_;
    const u64 a = f.wb_off(1, 4, 0);
    const struct {
        const char *what;
        s64 alt1, alt2;
    } rows[] = {
        {"the same block twice", (s64)a, (s64)a},
        {"negative", -1, (s64)a},
        {"not on a write block", (s64)a, (s64)(a + f.wb() + f.stripe())},
        {"two DUs", (s64)a, (s64)f.wb_off(2, 4, 1)},
    };
    const ncxcard::gen3_engine_counters before = drive_->engine->counters();
    for (const auto &r : rows)
        EXPECT_EQ(ndm_set_alternate_write_locations(f.zone(), r.alt1, r.alt2, 0), -EINVAL) << r.what;
    EXPECT_EQ(drive_->engine->counters().doorbells, before.doorbells);
    EXPECT_EQ(drive_->engine->counters().alt_sets, before.alt_sets);
}

} // namespace
} // namespace ncx_test
