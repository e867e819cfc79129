// Sector records that outlive their base block across cuts: written over a
// block, the block written whole elsewhere since, its segment free by a
// header the cut kept unerased. Whatever the next runs put at that block,
// the start after them must not lay the old sectors over it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "bd.h"
#include "bd_card_fixture.h"
#include "bd_dw.h"
#include "bd_usb.h"
#include "btu_fseg.h"
#include "btu_gc.h"
#include "btu_seg.h"
#include "btu_segh.h"
#include "qftl_btu.h"
#include "qftl_facade.h"

namespace ncx_test::usb_cut
{
namespace
{
using namespace ncxv3;

// A zone of 64 erase blocks a subchannel (the spare it fits: the case
// needs no small erase blocks, and the test geometry's bring-up costs many
// times the default card's); its cuts keep the card's flash and put the
// metadata flash back as it stood.
class bd_usb_cut : public bd_card
{
  protected:
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    void SetUp() override
    {
        spare_ = 80;
        bd_card::SetUp();
        if (HasFatalFailure()) return;
        spb_ = 1u << bd_->blk_shift;
        // The collection at unload would merge the sectors into their blocks.
        do_usb_gc_on_rmmod = 0;
    }
    void TearDown() override
    {
        do_usb_gc_on_rmmod = 1;
        bd_card::TearDown();
    }
    int write(u64 s, u32 n, u8 v)
    {
        page_buf w = page_aligned(n * 512, v);
        return io(s, n, w.get(), true);
    }
    u32 pbn(u64 lbn)
    {
        u32 p = 0;
        (void)qftl_btu_read_map_pbn(bd_->fi, 0, lbn, &p, nullptr);
        return p;
    }
    // Power goes with the metadata flash as `at` (the unload's writes to
    // it lost, the end marker with them); then up again.
    void cut_and_up(const image &at)
    {
        const int down = mgmt(FTL_MGMT_OP_DOWN);
        {
            std::lock_guard<std::mutex> g(mem_.data_mu);
            mem_.data = at;
        }
        ASSERT_EQ(down, 0);
        ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
        ASSERT_EQ(bd_->state, (u32)FMM_BDEV_READY);
    }
    u32 spb_ = 8;
};

// Run 1 writes a sector over block B at the head of segment S (its record
// names B and S's count), then the key whole elsewhere; the cut comes
// before S's taken header reached the flash. Run 2 takes S again and the
// key is written whole until it lands at B; a cut. Run 3 reads the key:
// the newest whole block, never the first run's sector over it.
TEST_F(bd_usb_cut, stale_sector_records_do_not_come_back_over_a_reused_block)
{
    ftl_instance *fi = bd_->fi;
    const u64 L = 40, M = 60;
    const u32 tries = 4 * fi->pool_count, seg_mask = (1u << fi->seg_shift) - 1;
    // B at the head of a segment, in a pool other than those the map's
    // first takes at a start try (1 and 2).
    u32 B = 0;
    for (u32 i = 0; i < tries; i++) {
        ASSERT_EQ(write(L * spb_, spb_, 1), 0);
        B = pbn(L);
        if (!(B & seg_mask) && fi->segs[B >> fi->seg_shift].pool > 2) break;
    }
    ASSERT_EQ(B & seg_mask, 0u);
    const u32 S = B >> fi->seg_shift, ec = fi->segs[S].hdr.erase_count;
    ASSERT_EQ(write(L * spb_ + 1, 1, 2), 0);
    // A live sector keeps the records' write block from being reclaimed.
    ASSERT_EQ(write(M * spb_ + 1, 1, 2), 0);
    commit_and_log();
    ASSERT_EQ(write(L * spb_, spb_, 3), 0);
    ASSERT_NE(pbn(L) >> fi->seg_shift, S);
    commit_and_log();
    image at_cut;
    {
        // S's header on the flash as before its take.
        segment_descriptor *sd = &fi->segs[S];
        plat::module_scope sc(mod_);
        spin_lock(&sd->lock);
        const u32 t = sd->hdr.type;
        WRITE_ONCE(sd->hdr.type, (u32)SEG_TYPE_FREE);
        spin_unlock(&sd->lock);
        const int rc = btu_segh_refresh(fi);
        spin_lock(&sd->lock);
        WRITE_ONCE(sd->hdr.type, t);
        spin_unlock(&sd->lock);
        ASSERT_EQ(rc, 0);
        at_cut = metadata();
    }
    ASSERT_NO_FATAL_FAILURE(cut_and_up(at_cut));

    fi = bd_->fi;
    ASSERT_EQ(fi->state & FTL_ST_UNCLEAN, FTL_ST_UNCLEAN);
    segment_descriptor *sd = &fi->segs[S];
    auto count = [&] {
        spin_lock(&sd->lock);
        const u32 n = sd->hdr.erase_count;
        spin_unlock(&sd->lock);
        return n;
    };
    for (u32 i = 0; i < tries && pbn(L) != B; i++)
        ASSERT_EQ(write(L * spb_, spb_, 5), 0);
    // The run reached S: the key's block at its head, or S left to the
    // erase thread, which raises its count (slow under a sanitizer on a
    // loaded machine).
    EXPECT_TRUE(pbn(L) == B || eventually([&] { return count() != ec; }, 60000))
        << "segment " << S << " taken elsewhere at count " << count();
    commit_and_log();
    ASSERT_NO_FATAL_FAILURE(cut_and_up(metadata()));

    page_buf r = page_aligned(spb_ * 512, 0xEE), want = page_aligned(spb_ * 512, 5);
    ASSERT_EQ(io(L * spb_, spb_, r.get(), false), 0);
    for (u32 k = 0; k < spb_; k++)
        EXPECT_EQ(memcmp(r.get() + k * 512, want.get() + k * 512, 512), 0) << "sector " << k;
}

} // namespace
} // namespace ncx_test::usb_cut
