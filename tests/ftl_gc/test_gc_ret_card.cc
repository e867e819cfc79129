// Retention on a zone of the model card (64 erase blocks a subchannel, the
// spare it fits): weeks pass on the test clock; over-age data moves and
// young data stays, sector-granular blocks over age fold back into whole
// blocks, and every block reads back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bd_card_fixture.h"
#include "bd_dw.h"
#include "btu_gc.h"
#include "btu_trans.h"
#include "plat/clock.h"
#include "qftl_btu.h"
#include "qftl_facade.h"
#include "test_support.h"

namespace ncx_test::gc_ret_card
{
namespace
{
using namespace ncxv3;

constexpr u64 DAY_NS = 86400ull * 1000000000ull;

class ret_card : public bd_card
{
  protected:
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    void SetUp() override
    {
        spare_ = 80;
        bd_card::SetUp();
        if (HasFatalFailure()) return;
        fi_ = bd_->fi;
        spb_ = 1u << bd_->blk_shift;
    }
    // Each sector carries its LBN, its sector and a version.
    static void stamp(u8 *p, u64 lbn, u32 sector, u32 ver)
    {
        for (u32 i = 0; i < 512; i += 16) {
            memcpy(p + i, &lbn, 8);
            memcpy(p + i + 8, &sector, 4);
            memcpy(p + i + 12, &ver, 4);
        }
    }
    int sync_io(u64 s, u32 n, u8 *buf, bool write)
    {
        req r;
        r.start(bd_, s, n, buf, write);
        plat::idle_scope idle;
        EXPECT_TRUE(eventually([&] { return r.done.load() == 1; }));
        return r.error;
    }
    void write_blocks(u64 first, u64 count, u32 ver)
    {
        page_buf b = page_aligned(spb_ * 512, 0);
        for (u64 l = first; l < first + count; l++) {
            for (u32 s = 0; s < spb_; s++)
                stamp(b.get() + s * 512, l, s, ver);
            ASSERT_EQ(sync_io(l * spb_, spb_, b.get(), true), 0) << l;
        }
    }
    // Sector `s` of each LBN alone: the sector-granular path.
    void write_sectors(u64 first, u64 count, u32 s, u32 ver)
    {
        page_buf b = page_aligned(512, 0);
        for (u64 l = first; l < first + count; l++) {
            stamp(b.get(), l, s, ver);
            ASSERT_EQ(sync_io(l * spb_ + s, 1, b.get(), true), 0) << l;
        }
    }
    // Whole blocks of version `ver`; with `only` set, sector `only - 1`
    // alone holds data and the rest reads zero.
    void expect_blocks(u64 first, u64 count, u32 ver, u32 only = 0)
    {
        page_buf got = page_aligned(spb_ * 512, 0);
        std::vector<u8> want(spb_ * 512);
        for (u64 l = first; l < first + count; l++) {
            memset(want.data(), 0, want.size());
            for (u32 s = 0; s < spb_; s++)
                if (!only || s == only - 1) stamp(want.data() + s * 512, l, s, ver);
            ASSERT_EQ(sync_io(l * spb_, spb_, got.get(), false), 0) << l;
            ASSERT_EQ(memcmp(got.get(), want.data(), want.size()), 0) << "block " << l;
        }
    }
    u32 pbn(u64 lbn)
    {
        u32 p = 0;
        (void)qftl_btu_read_map_pbn(fi_, 0, lbn, &p, nullptr);
        return p;
    }
    bool sector_mapped(u64 lbn)
    {
        u32 raw = 0;
        btu_trans_lock_lbn(fi_, 0, lbn);
        (void)btu_trans_read_map_pbn(fi_, 0, lbn, &raw, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, 0, 0);
        btu_trans_unlock_lbn(fi_, 0, lbn);
        return raw & 0x80000000u;
    }
    // Every active data segment closes: later writes open new ones.
    void close_data_segments()
    {
        for (u32 i = 0; i < fi_->total_segs; i++) {
            segment_descriptor *sd = &fi_->segs[i];
            spin_lock(&sd->lock);
            const bool data = (sd->hdr.type & SEG_TYPE_ACTIVE) && (sd->target_flags & SEG_TGT_DATA);
            spin_unlock(&sd->lock);
            if (data) seg_set_deactivated(fi_, sd);
        }
        // The open write buffers are padded out, so the next write opens one
        // in a new segment.
        ASSERT_EQ(dw_aggr_force_commit(bd_, 0, 1, 1, 1), 0);
    }
    u32 at(const u32 &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }

    ftl_instance *fi_ = nullptr;
    u32 spb_ = 8;
};

// Old data (whole blocks and single sectors) written, then young data
// eight days later; seven days on the old is over its fourteen days: it
// moves and its sectors fold into whole blocks, the young stays put, and
// every block reads back as written.
TEST_F(ret_card, over_age_data_moves_young_data_stays_and_reads_back)
{
    const u64 OLD = 0, N = 1024, SECT = 2048, NS = 64, YOUNG = 4096;
    ASSERT_NO_FATAL_FAILURE(write_blocks(OLD, N, 1));
    ASSERT_NO_FATAL_FAILURE(write_sectors(SECT, NS, 3, 2));
    qftl_btu_mtlog_barrier(fi_);
    for (u64 l = SECT; l < SECT + NS; l++)
        ASSERT_TRUE(sector_mapped(l)) << l;
    ASSERT_NO_FATAL_FAILURE(close_data_segments());
    plat::clock_advance_ns(8 * DAY_NS);
    ASSERT_NO_FATAL_FAILURE(write_blocks(YOUNG, N, 3));
    qftl_btu_mtlog_barrier(fi_);
    std::vector<u32> old_at(N), young_at(N);
    for (u64 i = 0; i < N; i++) {
        old_at[i] = pbn(OLD + i);
        young_at[i] = pbn(YOUNG + i);
    }
    EXPECT_EQ(at(fi_->gc.rst.user), 0u) << "nothing was over age after eight days";
    plat::clock_advance_ns(7 * DAY_NS);
    {
        plat::idle_scope idle;
        EXPECT_TRUE(eventually(
            [&] {
                if (!at(fi_->gc.rst.user) || !at(fi_->gc.rst.usb)) return false;
                for (u64 l = SECT; l < SECT + NS; l++)
                    if (sector_mapped(l)) return false;
                return true;
            },
            300000))
            << show(&fi_->gc.reg_ret) << show(&fi_->gc.reg_gc);
    }
    qftl_btu_mtlog_barrier(fi_);
    SCOPED_TRACE(show(&fi_->gc.reg_ret));
    EXPECT_FALSE(btu_is_readonly(fi_));
    u32 moved = 0, stayed = 0;
    for (u64 i = 0; i < N; i++) {
        moved += pbn(OLD + i) != old_at[i];
        stayed += pbn(YOUNG + i) == young_at[i];
    }
    EXPECT_EQ(moved, N);
    EXPECT_EQ(stayed, N);
    EXPECT_GT(__atomic_load_n(&fi_->gc.st.rblocks_moved, __ATOMIC_RELAXED), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_blocks(OLD, N, 1));
    ASSERT_NO_FATAL_FAILURE(expect_blocks(SECT, NS, 2, 3 + 1));
    ASSERT_NO_FATAL_FAILURE(expect_blocks(YOUNG, N, 3));
}
} // namespace
} // namespace ncx_test::gc_ret_card
