// Records the log acknowledged whose commit fails at the unload (both
// copies: a host disk under the image that takes no more, failing dies):
// they are written again elsewhere before the log closes, as during the
// run, so the next start reads every update, never the blocks' older
// mappings.
#include <gtest/gtest.h>

#include <vector>

#include "btu_mtseg.h"
#include "card/gen3.h"
#include "card/host.h"
#include "card/nand_array.h"
#include "qftl_facade.h"
#include "wbcache.h"
#include "writer_only_zone.h"

namespace ncx_test
{
namespace
{
// {erase blocks of the log's segment that fail their programs, from the
// one holding the open pair}: 1 rewrites in the same segment, 2 in the
// next one.
class mtlog_lost : public writer_only_zone, public ::testing::WithParamInterface<u32>
{
  protected:
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    mtlog_lost() { spare_ = 80; }
    // The next start reads the flash, not copies the write-back cache
    // still holds of the log's pages.
    void SetUp() override
    {
        cache_was_ = eu_cache;
        WRITE_ONCE(eu_cache, 0);
        writer_only_zone::SetUp();
    }
    void TearDown() override
    {
        writer_only_zone::TearDown();
        WRITE_ONCE(eu_cache, cache_was_);
    }
    int cache_was_ = 1;
};

TEST_P(mtlog_lost, a_commit_failed_at_the_unload_is_written_again)
{
    const u32 bad = GetParam();
    constexpr u32 updates = 40;
    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    ASSERT_NE(card, nullptr);
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    mtlog_ctx *c = mtlog_of(fi);
    const u32 data = hold_free_segment(fi);
    ASSERT_LT(data, fi->total_segs);
    const u32 base = data << fi->seg_shift;
    ASSERT_NO_FATAL_FAILURE(map_and_log(fi, 100, base, updates));
    // Written into the open pair, acknowledged, not programmed yet.
    ASSERT_NE(c->cur, nullptr);
    const mtlog_dw_pair &p = c->dw[c->cur_pair];
    ASSERT_EQ(p.state, (u32)MTLOG_DW_OPEN);
    const u64 E = fi->eb_size;
    const u64 eb0 = p.start - p.start % E;
    const u64 seg0 = (u64)fi->wb_size * c->cur->seg->hdr.first_wb;
    const u64 seg_end = seg0 + (u64)fi->wbs_per_seg * fi->wb_size;
    ASSERT_LE(eb0 + bad * E, seg_end) << "the case's erase blocks lie in the segment";
    if (bad == 2) {
        ASSERT_EQ(eb0 + 2 * E, seg_end) << "the second is the segment's last";
    }
    std::vector<int> ids;
    // Both copies of the pair: each DU of it a die of its own.
    for (u32 k = 0; k < bad; k++)
        for (u32 col = 2 * c->cur_pair; col < 2 * c->cur_pair + 2; col++) {
            ncxcard::nand_fault nf = program_fail_at(eb0 + k * E);
            nf.die = die_of((u32)((eb0 + k * E) / zone_->du_bytes), col);
            ASSERT_GE(nf.die, 0);
            ids.push_back(card->nand()->add_fault(nf));
        }
    full_down(fi);
    for (int id : ids)
        card->nand()->clear_fault(id);
    EXPECT_GT(card->nand()->counters().faults_fired, 0u);

    int err = 1;
    fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    std::vector<map_update_entry> got, buf(fi->eb_size / sizeof(map_update_entry));
    {
        plat::module_scope sc(mod_);
        for (;;) {
            u32 n = 0;
            if (btu_mtlog_read(fi, buf.data(), fi->eb_size, &n)) break;
            for (u32 i = 0; i < n; i++)
                if (buf[i].lbn != SPECIAL_LBN_BARRIER) got.push_back(buf[i]);
        }
    }
    std::vector<bool> seen(updates);
    for (const map_update_entry &e : got)
        if (e.lbn >= 100 && e.lbn < 100 + updates && e.pbn == base + (u32)(e.lbn - 100))
            seen[(size_t)(e.lbn - 100)] = true;
    for (u32 i = 0; i < updates; i++)
        EXPECT_TRUE(seen[i]) << "update " << i << " lost";
    down(fi);
}

INSTANTIATE_TEST_SUITE_P(bad_erase_blocks, mtlog_lost, ::testing::Values(1u, 2u));

} // namespace
} // namespace ncx_test
