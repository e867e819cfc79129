// The metadata log's unload on a live card of the model: the pairs of the
// stripe the writer left partly written are flushed, and the next start
// reads the log back whole.
#include "btu_mtseg.h"
#include "card/gen3.h"
#include "card/host.h"
#include "card/nand_array.h"
#include "qftl_facade.h"
#include "writer_only_zone.h"

#include <utility>
#include <vector>

namespace ncx_test
{
namespace
{
class mtlog_unload : public writer_only_zone,
                     public ::testing::WithParamInterface<std::pair<u32, u32>>
{
  protected:
    u64 model_errors()
    {
        auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
        return card ? card->nand()->counters().model_errors : ~0ull;
    }
};

// Map updates leave the log's stripe partly written, the open pair the
// first or a later one; the clean unload flushes the pairs after it. No
// page is programmed twice (the model refuses that as a real die would,
// and the record would be lost), and the next start reads back every
// update, the log ending at the end marker.
TEST_P(mtlog_unload, a_partial_stripe_is_flushed_at_unload_and_read_back_whole)
{
    const auto [updates, open_pair] = GetParam();
#if defined(__SANITIZE_THREAD__)
    // The same threads meet in both: the writer's commits against the
    // updates, then the unload's flush; the later pair has more of both.
    if (open_pair == 0) GTEST_SKIP() << "the later open pair runs here, both in the other builds";
#endif
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    mtlog_ctx *c = mtlog_of(fi);
    ASSERT_LE(updates, fi->blks_per_seg);
    const u32 data = hold_free_segment(fi);
    ASSERT_LT(data, fi->total_segs);
    const u32 base = data << fi->seg_shift;
    ASSERT_NO_FATAL_FAILURE(map_and_log(fi, 100, base, updates));
    ASSERT_NE(c->cur, nullptr);
    ASSERT_NE(c->dw[c->cur_pair].image, nullptr) << "a stripe left partly written";
    const u32 pairs = fi->rb_size / c->du_page / 2;
    ASSERT_LT(c->cur_pair + 1, pairs) << "pairs after the open one";
    EXPECT_EQ(c->cur_pair, open_pair) << "the case's open pair";
    const u64 last = c->last_seq;
    const u64 errors = model_errors();
    full_down(fi);
    EXPECT_EQ(model_errors(), errors) << "a program the card refused";

    int err = 1;
    fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    c = mtlog_of(fi);
    EXPECT_EQ(fi->state & FTL_ST_UNCLEAN, 0u);
    EXPECT_EQ(c->start_marker, 0u);
    EXPECT_EQ(c->end_marker, last);
    std::vector<map_update_entry> got, buf(fi->eb_size / sizeof(map_update_entry));
    int rc = 0;
    {
        plat::module_scope sc(mod_);
        for (;;) {
            u32 n = 0;
            if ((rc = btu_mtlog_read(fi, buf.data(), fi->eb_size, &n))) break;
            for (u32 i = 0; i < n; i++)
                if (buf[i].lbn != SPECIAL_LBN_BARRIER) got.push_back(buf[i]);
        }
    }
    EXPECT_EQ(rc, -ENOENT) << "the log read to its end";
    EXPECT_FALSE(btu_is_readonly(fi));
    ASSERT_EQ(got.size(), updates);
    for (u32 i = 0; i < updates; i++) {
        EXPECT_EQ(got[i].lbn, 100u + i) << i;
        EXPECT_EQ(got[i].pbn, base + i) << i;
    }
    down(fi);
    EXPECT_EQ(model_errors(), errors);
}

// {updates, the pair left open}: two updates a record, and a pair takes its
// share of a write buffer (224 records of 32 bytes on this zone).
INSTANTIATE_TEST_SUITE_P(open_pair, mtlog_unload,
                         ::testing::Values(std::make_pair(5u, 0u), std::make_pair(1000u, 2u)));

} // namespace
} // namespace ncx_test
