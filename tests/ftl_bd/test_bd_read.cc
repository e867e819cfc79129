// The read path on a zone of the model card brought to the full FTL through
// the management request: holes read as zeros without the card, mapped
// blocks through the write-buffer layout, one command context per request
// given back once, and the read references returned.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "bd.h"
#include "bd_ftl.h"
#include "bd_read.h"
#include "btu_aseg.h"
#include "btu_trans.h"
#include "card/gen3.h"
#include "card/host.h"
#include "fmm_dev.h"
#include "ftl_geo.h"
#include "ftl_mgmt_req.h"
#include "ncxv3.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "plat/uaccess.h"
#include "wbcache.h"
#include "bd_card_fixture.h"

namespace ncx_test
{
namespace
{
using namespace ncxv3;

class bd_read_card : public bd_card
{
  protected:
    // A zone of 64 erase blocks a subchannel (the spare it fits): the
    // blocks, write blocks and layouts of the bigger zone, whose format and
    // bring-up each case would only pay more for.
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    bd_read_card() { spare_ = 80; }
    void SetUp() override
    {
        bd_card::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(bd_->blk_shift, 3u);
    }

    static int ended(bio *b, u32, int error)
    {
        auto *self = static_cast<bd_read_card *>(b->bi_private);
        self->error_ = error;
        self->done_.store(1);
        return 0;
    }
    // Reads n sectors at s through the device's request entry.
    int read(u64 s, u32 n, u8 *buf, u64 flags = 0)
    {
        done_ = 0;
        error_ = 1;
        bio b;
        bio_vec v;
        bio_for(b, v, s, n, buf, false, ended, this, flags);
        fmm_bdev_make_request(bd_->queue, &b);
        EXPECT_TRUE(eventually([&] { return done_.load() == 1; }));
        return error_;
    }

    std::atomic<int> done_{0};
    int error_ = 0;
};

// A range never written reads as zeros and completes with 0 without the
// card (every flash read fails meanwhile); its context goes back. A request
// longer than the device takes is refused.
TEST_F(bd_read_card, never_written_range_reads_zeros_and_overlong_requests_are_refused)
{
    page_buf buf = page_aligned(24 * 512, 0x5A);
    const s32 out = contexts_out();
    const s64 processed = atomic64_read(&bd_->stats->reads_processed);
    // Any read that reached the flash would fail.
    ncxcard::nand_fault nf;
    nf.op = ncxcard::nand_op::read;
    nf.result = ncxcard::nand_result::uncorrectable;
    const int id = card_->nand()->add_fault(nf);
    EXPECT_EQ(read(4, 24, buf.get()), 0);
    card_->nand()->clear_fault(id);
    for (u32 i = 0; i < 24 * 512; i++)
        ASSERT_EQ(buf.get()[i], 0) << i;
    EXPECT_EQ(contexts_out(), out);
    EXPECT_EQ(atomic64_read(&bd_->stats->reads_processed) - processed, 1);
    EXPECT_EQ(atomic64_read(&bd_->stats->bytes_read) >= 24 * 512, true);

    // A caller past the queue's limit (straight to the entry, as the block
    // layer never sends) is refused whole; the limit itself is served.
    const u32 lim = bd_->max_io_size / 512;
    const struct {
        u32 sectors;
        bool write;
        int want;
    } cases[] = {
        {lim, false, 0}, {lim + 8, false, -EINVAL}, {800, false, -EINVAL}, {800, true, -EINVAL}};
    for (const auto &c : cases) {
        page_buf big = page_aligned(c.sectors * 512, 0x5A);
        req r;
        r.start(bd_, 0, c.sectors, big.get(), c.write);
        ASSERT_TRUE(eventually([&] { return r.done.load() == 1; }, request_bound_ms)) << c.sectors;
        EXPECT_EQ(r.error, c.want) << c.sectors << " " << c.write;
        EXPECT_TRUE(eventually([&] { return contexts_out() == out; })) << c.sectors;
    }
}

// A block mapped through the translation context reads back what the
// layout puts there, inside a request that also covers the holes around
// it (part of one block, the whole block, part of the next); the block's
// read references are all returned.
TEST_F(bd_read_card, mapped_block_reads_through_the_layout_between_holes)
{
    ftl_instance *fi = bd_->fi;
    // A write block of the instance's, written raw with a pattern.
    alloc_pool_set a{};
    u32 pbn = 0, flags = 0;
    int fc = 0, sk = 0, tc = 0;
    ASSERT_EQ(btu_alloc_blocks(fi, fi->planes * fi->blks_per_wb, &pbn, &a, ASEG_SLOT_DATA, ALLOC_GC,
                               0, &fc, &flags, &sk, &tc, 6),
              0);
    btu_commit_alloc(fi, &a);
    const u64 off = (u64)pbn << fi->blk_shift;
    const u32 data = (u32)(zone_->du_wr_page - zone_->ecc_enable * zone_->du_rd_page);
    page_buf src = page_aligned(data, 0);
    for (u32 i = 0; i < data; i++)
        src.get()[i] = (u8)(i * 13 + i / 512 + 1);
    ASSERT_EQ(cmd_ctx_erase_eb(&bd_->cc, 0, off - off % zp_.eb_size, 0), 0);
    ASSERT_EQ(cmd_ctx_wr_wb(&bd_->cc, data, off - off % zone_->du_wr_page, src.get(), 0), 0);

    // What the layout reads of the block, straight.
    page_buf want = page_aligned(4096, 0);
    {
        superbuf *sb = nullptr;
        ASSERT_EQ(alloc_cmd_ctx_tracker(zone_, &sb, 4096, 0, CMD_CTX_WR), 0);
        cmd_ctx_init(sb, 0, 0x400, nullptr, nullptr);
        cmd_ctx_of(sb)->fi = fi;
        bio b{};
        bio_vec v{want.get(), 4096};
        b.bi_io_vec = b.bi_cur = &v;
        b.bi_vcnt = 1;
        b.bi_size = 4096;
        ioctx io;
        ioctx_init_bio(&io, &b);
        ASSERT_EQ(cmd_ctx_gen_read(sb, &io, pbn, 0, 0, 8, 0, 0, 0, 8), 0);
        EXPECT_EQ(cmd_ctx_submit(sb, 0, 0, nullptr), 0);
        put_cmd_ctx(sb, 0);
    }
    bool any = false;
    for (u32 i = 0; i < 4096; i++)
        any |= want.get()[i] != 0;
    ASSERT_TRUE(any);

    btu_trans_lock_lbn(fi, 0, 1);
    ASSERT_EQ(btu_trans_write_map_pbn(fi, 0, 1, pbn, 0, 0, 0), 0);
    btu_trans_unlock_lbn(fi, 0, 1);
    segment_descriptor *sd = &fi->segs[pbn >> fi->seg_shift];
    const int refs = atomic_read(&sd->read_refs);

    page_buf buf = page_aligned(16 * 512, 0x5A);
    const s32 out = contexts_out();
    EXPECT_EQ(read(4, 16, buf.get()), 0); // sectors 4-7, 8-15, 16-19
    for (u32 i = 0; i < 4 * 512; i++) {
        ASSERT_EQ(buf.get()[i], 0) << i;
        ASSERT_EQ(buf.get()[12 * 512 + i], 0) << i;
    }
    EXPECT_EQ(memcmp(buf.get() + 4 * 512, want.get(), 4096), 0);
    EXPECT_EQ(atomic_read(&sd->read_refs), refs);
    EXPECT_TRUE(eventually([&] { return contexts_out() == out; }));

    // A read starting inside the block takes its tail only.
    page_buf tail = page_aligned(3 * 512, 0x5A);
    EXPECT_EQ(read(13, 3, tail.get()), 0);
    EXPECT_EQ(memcmp(tail.get(), want.get() + 5 * 512, 3 * 512), 0);
    EXPECT_EQ(atomic_read(&sd->read_refs), refs);

    // The FTL's own read meeting flash errors fails with -EIO, its
    // references and context given back all the same.
    ncxcard::nand_fault nf;
    nf.op = ncxcard::nand_op::read;
    nf.result = ncxcard::nand_result::uncorrectable;
    const int id = card_->nand()->add_fault(nf);
    const int cached = eu_cache;
    WRITE_ONCE(eu_cache, 0); // the write block's pages from the flash, not the cache
    EXPECT_EQ(read(8, 8, buf.get(), BIO_FTL_INTERNAL), -EIO);
    WRITE_ONCE(eu_cache, cached);
    card_->nand()->clear_fault(id);
    EXPECT_EQ(atomic_read(&sd->read_refs), refs);
    EXPECT_TRUE(eventually([&] { return contexts_out() == out; }));

    // A look-up refused (a key outside every key range) fails the request
    // with -EIO, whether it is the first block's or the look-ahead's: the
    // references taken before it and the context go back, and the host goes
    // on.
    const struct {
        int skip;
        u64 start;
        u32 count;
    } refused[] = {{0, 8, 8}, {1, 8, 16}, {1, 4, 16}};
    for (const auto &c : refused) {
        const s64 failed = atomic64_read(&bd_->stats->reads_failed);
        plat::fault_arm("bd_read_map", -1, c.skip);
        EXPECT_EQ(read(c.start, c.count, buf.get()), -EIO) << c.skip << " " << c.start;
        plat::fault_clear("bd_read_map");
        EXPECT_EQ(atomic64_read(&bd_->stats->reads_failed) - failed, 1);
        EXPECT_EQ(atomic_read(&sd->read_refs), refs) << c.skip << " " << c.start;
        EXPECT_TRUE(eventually([&] { return contexts_out() == out; }));
    }

    btu_trans_lock_lbn(fi, 0, 1);
    btu_trans_write_map_pbn(fi, 0, 1, 0, 0, 0, 0);
    btu_trans_unlock_lbn(fi, 0, 1);
}

// The upgrade refuses a device that is up already, and says so; the
// downgrade of a limited device does nothing; a sector size other than 512
// is refused with both lines and no instance left.
TEST_F(bd_read_card, upgrade_and_downgrade_edges)
{
    plat::log_capture cap;
    ftl_instance *fi = bd_->fi;
    const std::string not_ready = "Partition ncx" + std::string(zp_.name) + " is in NOT READY state";
    EXPECT_EQ(upgrade_to_full_ftl(bd_), -EINVAL);
    EXPECT_EQ(cap.count(not_ready), 1u);
    EXPECT_EQ(bd_->fi, fi);
    EXPECT_EQ(bd_->state, (u32)FMM_BDEV_READY);

    ASSERT_EQ(mgmt(FTL_MGMT_OP_DOWN), 0);
    EXPECT_EQ(downgrade_to_limited_ftl(bd_, FMM_BDEV_LIMITED), 0);
    EXPECT_EQ(bd_->state, (u32)FMM_BDEV_LIMITED);

    // The format's sector size other than 512: refused before the attach.
    patch_sb([](ftl_superblock &sb) { sb.sec_size = 4096; });
    plat::log_capture sized;
    EXPECT_EQ(mgmt(FTL_MGMT_OP_UP), -EINVAL);
    EXPECT_EQ(sized.count("Platform does not support the configured sector size 4096"), 1u);
    EXPECT_EQ(sized.count(not_ready), 1u);
    EXPECT_EQ(bd_->fi, nullptr);
    EXPECT_EQ(bd_->state, (u32)FMM_BDEV_LIMITED);
    patch_sb([](ftl_superblock &sb) { sb.sec_size = 512; });
    ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
}

} // namespace
} // namespace ncx_test
