// Records the log acknowledged whose commit fails at the unload (both
// copies: a host disk under the image that takes no more, failing dies):
// they are written again elsewhere before the log closes, as during the
// run, so the next start reads every update, never the blocks' older
// mappings. A dirty start (a stop that never finished, or a zone that had
// turned read-only) reads past the failed write buffer to the rewrite; one
// whose records found no place stops the replay rather than hand out a log
// without them.
#include <gtest/gtest.h>

#include <vector>

#include "btu_mtseg.h"
#include "btu_trans.h"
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
enum class stop_kind { clean, dirty, read_only };

struct lost_case {
    // Erase blocks of the log's segment that fail their programs, from the
    // one holding the open pair: 1 rewrites in the same segment, 2 in the
    // next one.
    u32 bad;
    stop_kind stop;
    bool kept;    // the rewrite finds a place
    bool earlier; // committed records come before
    // The unload's rewrite is the same for a dirty stop as for a clean one
    // (the stop's mark comes after the writer has stopped), and earlier
    // records change only what the test thread reads back: ThreadSanitizer
    // runs one case for each place the rewrite goes, the other builds all.
    bool under_tsan = true;
};

class mtlog_lost : public writer_only_zone, public ::testing::WithParamInterface<lost_case>
{
  protected:
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    mtlog_lost() { spare_ = 80; }
    // The next start reads the flash, not copies the write-back cache
    // still holds of the log's pages.
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        if (!GetParam().under_tsan)
            GTEST_SKIP() << "the same rewrite as another case: run in the other builds";
#endif
        cache_was_ = eu_cache;
        WRITE_ONCE(eu_cache, 0);
        writer_only_zone::SetUp();
    }
    void TearDown() override
    {
        if (IsSkipped()) return;
        writer_only_zone::TearDown();
        WRITE_ONCE(eu_cache, cache_was_);
    }
    int cache_was_ = 1;
};

TEST_P(mtlog_lost, a_commit_failed_at_the_unload_is_written_again)
{
    const u32 bad = GetParam().bad;
    const stop_kind stop = GetParam().stop;
    constexpr u32 updates = 40;
    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    ASSERT_NE(card, nullptr);
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    mtlog_ctx *c = mtlog_of(fi);
    const u32 data = hold_free_segment(fi);
    ASSERT_LT(data, fi->total_segs);
    const u32 base = data << fi->seg_shift;
    {
        // A data segment to the log, so that a full start keeps its blocks.
        plat::module_scope sc(mod_);
        ASSERT_EQ(btu_mtlog_reserve_entries(fi, 1), 0);
        ASSERT_EQ(qftl_btu_set_data_segment_map(fi, base, 0), 0);
    }
    // Earlier records fill DU pairs until one is committed, so the replay
    // has accepted records when it meets the lost ones.
    u32 before = 0;
    if (GetParam().earlier) {
        const u32 room = (1u << fi->seg_shift) - updates;
        ASSERT_NO_FATAL_FAILURE(map_and_log(fi, 300, base + updates, 1));
        const u64 first = c->dw[c->cur_pair].start;
        for (before = 1; c->dw[c->cur_pair].start == first; before++) {
            ASSERT_LT(before, room);
            ASSERT_NO_FATAL_FAILURE(map_and_log(fi, 300 + before, base + updates + before, 1));
        }
    }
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
    // No new log segment on a read-only zone: its headers are refused.
    if (stop == stop_kind::read_only) {
        plat::module_scope sc(mod_);
        btu_set_readonly(fi, "test: the map's segments ran out");
    }
    full_down(fi, stop == stop_kind::clean);
    for (int id : ids)
        card->nand()->clear_fault(id);
    EXPECT_GT(card->nand()->counters().faults_fired, 0u);

    int err = 1;
    fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    EXPECT_EQ((fi->state & FTL_ST_UNCLEAN) != 0, stop != stop_kind::clean);
    std::vector<map_update_entry> got, buf(fi->eb_size / sizeof(map_update_entry));
    int end = 0;
    {
        plat::module_scope sc(mod_);
        for (;;) {
            u32 n = 0;
            end = btu_mtlog_read(fi, buf.data(), fi->eb_size, &n);
            for (u32 i = 0; i < n; i++)
                if (buf[i].lbn != SPECIAL_LBN_BARRIER) got.push_back(buf[i]);
            if (end) break;
        }
    }
    if (!GetParam().kept) {
        // Lost with the read-only zone's unload: the replay stops (the zone
        // stays limited, nothing is read), never ends as if complete.
        EXPECT_EQ(end, -EBADMSG);
        down(fi, 0);
        return;
    }
    EXPECT_EQ(end, -ENOENT);
    std::vector<bool> seen(updates), seen_before(before);
    for (const map_update_entry &e : got) {
        if (e.lbn >= 100 && e.lbn < 100 + updates && e.pbn == base + (u32)(e.lbn - 100))
            seen[(size_t)(e.lbn - 100)] = true;
        if (e.lbn >= 300 && e.lbn < 300 + before && e.pbn == base + updates + (u32)(e.lbn - 300))
            seen_before[(size_t)(e.lbn - 300)] = true;
    }
    for (u32 i = 0; i < updates; i++)
        EXPECT_TRUE(seen[i]) << "update " << i << " lost";
    for (u32 i = 0; i < before; i++)
        EXPECT_TRUE(seen_before[i]) << "earlier update " << i << " lost";
    // The zone comes up from that log, its map holding every update.
    down(fi, stop == stop_kind::clean);
    fi = full_up();
    ASSERT_NE(fi, nullptr);
    auto pbn = [fi](u64 lbn) {
        return btu_trans_read_map_pbn(fi, 0, lbn, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, 0, 0);
    };
    for (u32 i = 0; i < updates; i++)
        EXPECT_EQ(pbn(100 + i), base + i) << "update " << i;
    for (u32 i = 0; i < before; i++)
        EXPECT_EQ(pbn(300 + i), base + updates + i) << "earlier update " << i;
    full_down(fi);
}

INSTANTIATE_TEST_SUITE_P(bad_erase_blocks, mtlog_lost,
                         ::testing::Values(lost_case{1, stop_kind::clean, true, false},
                                           lost_case{2, stop_kind::clean, true, false},
                                           lost_case{1, stop_kind::dirty, true, false, false},
                                           lost_case{2, stop_kind::dirty, true, false, false},
                                           lost_case{1, stop_kind::dirty, true, true, false},
                                           lost_case{1, stop_kind::read_only, true, false},
                                           lost_case{1, stop_kind::read_only, true, true, false},
                                           lost_case{2, stop_kind::read_only, false, false},
                                           lost_case{2, stop_kind::read_only, false, true, false}));

} // namespace
} // namespace ncx_test
