// A stop whose segment-header switch meets failing programs, then starts on
// a card that programs again. A block that failed its program reads back as
// a failed program's and is retired at the next start; the zone stays
// writable while the half the stop was writing keeps a usable block. When
// every block of it failed, the area has one copy left: the zone comes up
// read-only with "Seg write failed at init time" on the other half's
// records, and each later start does the same.
#include <gtest/gtest.h>

#include <string>

#include "btu_segh.h"
#include "card/gen3.h"
#include "card/host.h"
#include "card/nand_array.h"
#include "plat/log.h"
#include "zone_fixture.h"

namespace ncx_test
{
namespace
{
struct restart_case {
    const char *name;
    bool whole_card; // every program fails; else only the half's first block
};

class segh_restart : public ftl_zone, public ::testing::WithParamInterface<restart_case>
{
  protected:
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    void SetUp() override
    {
        ftl_zone::SetUp();
        if (HasFatalFailure()) return;
        ftl_flash_override = nullptr; // the header area on the card's flash
        card_ = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
        ASSERT_NE(card_, nullptr);
        ASSERT_EQ(format(request(4096, 0, 80)), 0);
    }
    u32 bad_cols(u64 off)
    {
        plat::module_scope s(mod_);
        bb_check_result r{};
        return ndm_block_is_bad(zone_, off, zp_.eb_size, &r) > 0 ? (u32)r.bad_columns : 0u;
    }
    // Failing programs on every die: of the whole card, or of one block.
    int fail_programs(u64 eb)
    {
        ncxcard::nand_fault nf;
        nf.op = ncxcard::nand_op::program;
        nf.result = ncxcard::nand_result::program_failed;
        if (!GetParam().whole_card) {
            const u32 du = (u32)(eb / zone_->du_bytes);
            nf.first_block = nf.last_block = ndm_du_block(zone_, du, eb % zone_->du_bytes);
        }
        return card_->nand()->add_fault(nf);
    }
    ncxcard::gen3_card *card_ = nullptr;
};

TEST_P(segh_restart, failed_blocks_are_retired_and_the_headers_rewritten)
{
    int err = 1;
    ftl_instance *fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    const std::string headers = show(&fi->reg_headers);
    const u32 written = 1 - btu_segh_active_half(fi); // the stop's switch writes it
    const u32 n = btu_segh_ebs_per_half(fi);
    const u64 first = fi->segh_start[written], eb = fi->eb_size;
    ASSERT_GT(n, 1u);
    const u64 fired = card_->nand()->counters().faults_fired;
    const int id = fail_programs(first);
    down(fi, 1);
    card_->nand()->clear_fault(id);
    ASSERT_GT(card_->nand()->counters().faults_fired, fired);

    const bool lost_half = GetParam().whole_card;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        plat::log_capture log;
        fi = up(&err);
        ASSERT_NE(fi, nullptr) << err;
        EXPECT_EQ(btu_is_readonly(fi), lost_half);
        EXPECT_EQ(log.contains("Seg write failed at init time"), lost_half);
        // The records come through either way.
        EXPECT_EQ(lines(show(&fi->reg_headers)), lines(headers));
        for (u32 k = 0; k < n; k++) {
            const bool failed = lost_half || k == 0;
            EXPECT_EQ(__builtin_popcount(bad_cols(first + k * eb)) > 1, failed) << "block " << k;
        }
        down(fi, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, segh_restart,
                         ::testing::Values(restart_case{"one_block", false},
                                           restart_case{"whole_card", true}),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
} // namespace ncx_test
