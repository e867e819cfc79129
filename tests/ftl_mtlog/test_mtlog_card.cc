// The metadata log's state on a formatted zone of the model card: built at
// the basic bring-up from the log's segments the zone holds, its markers
// stored at tear-down and read by the next bring-up.
#include "btu_mtseg.h"
#include "btu_segh.h"
#include "ftl_standin.h"
#include "zone_fixture.h"

namespace ncx_test
{
namespace
{
class mtlog_card : public ftl_zone
{
  protected:
    void SetUp() override
    {
        ftl_zone::SetUp();
        ASSERT_EQ(format(request()), 0);
    }
};

TEST_F(mtlog_card, a_formatted_zone_has_an_empty_log)
{
    int err = 1;
    ftl_instance *fi = up(&err);
    ASSERT_NE(fi, nullptr);
    mtlog_ctx *c = mtlog_of(fi);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->mount_scan_state, MTLOG_SCAN_EMPTY);
    EXPECT_EQ(c->ring->slots, mt_ring_slots(fi->wb_size, fi->reserved_blks_per_wb * fi->blk_size));
    EXPECT_EQ(c->credits.max, c->ring->slots / 2);
    EXPECT_EQ(c->du_page, fi->slice_rb_unit);
    // A new format starts dirty: no marker is read.
    EXPECT_EQ(c->start_marker, MTLOG_NO_SEQ);
    EXPECT_NE(c->reg_meta_stats.owner, nullptr);
    EXPECT_NE(show(&c->reg_meta_stats).find("CURRENT SEGMENT : NONE"), std::string::npos);
    down(fi);
}

// A segment made the log's on flash is gathered by the next bring-up, and
// the markers a clean tear-down stores are read back. (The header area
// checks bytes 32-47 of every record as column words, so the sequence the
// segment carries there is 0.)
TEST_F(mtlog_card, segments_and_markers_survive_a_restart)
{
    int err = 1;
    ftl_instance *fi = up(&err);
    ASSERT_NE(fi, nullptr);
    u32 seg = fi->total_segs;
    while (seg-- > 0 && fi->segs[seg].hdr.type != SEG_TYPE_DIRTY) {
    }
    ASSERT_LT(seg, fi->total_segs);
    {
        plat::module_scope sc(mod_);
        segment_descriptor *sd = &fi->segs[seg];
        sd->hdr.type = SEG_TYPE_MTLOG_PASSIVE;
        mtlog_set_seg_seq(sd, 0);
        ASSERT_EQ(btu_seg_write(fi, sd, 1), 0);
    }
    down(fi);
    fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    mtlog_ctx *c = mtlog_of(fi);
    EXPECT_EQ(c->mount_scan_state, MTLOG_SCAN_START);
    EXPECT_EQ(c->seg_seq, 0u);
    EXPECT_EQ(c->last_alloc_seg, seg);
    mtlog_seg_node *n = list_first_entry(&c->spare, mtlog_seg_node, link);
    ASSERT_NE(n->seg, nullptr);
    EXPECT_EQ(n->seg->hdr.seg_no, seg);
    // Nothing was written to the log: the stored markers are all ones.
    EXPECT_EQ(fi->state & FTL_ST_UNCLEAN, 0u);
    EXPECT_EQ(c->start_marker, MTLOG_NO_SEQ);
    EXPECT_EQ(c->end_marker, MTLOG_NO_SEQ);
    down(fi);
}

} // namespace
} // namespace ncx_test
