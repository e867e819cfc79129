// A DW-Commit that the card fails, end to end on the card model: the DW's
// own DW-Start leaves the planes of its open block for the commit's
// completion, which starts the recovery reads; they copy the open block
// from write SRAM into the DU's read-before-DW buffer. Polled: the test
// reads the response ring and drains the read queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hwdef/gen2/ops.h"
#include "sch_rec.h"
#include "v2_failed_commit.h"

namespace
{
using namespace ncxv2;

using v2_rec_dw = ncx_test::v2_failed_commit;

// The card fails column 0's program and lands it on the first alternate:
// the commit blocks the DU, the recovery batch of every column of the DW
// runs, and the buffer then holds what write SRAM held.
TEST_F(v2_rec_dw, FailedCommitRecoversTheOpenBlockIntoTheBuffer)
{
    nio *a = submit(make_nio(NIO_OP_DW, 0, zd_->z.data_write_block_size, IOU_F_DW_START));
    ASSERT_NE(a, nullptr);
    poll();
    ASSERT_EQ(ended(a).count, 1);
    msc_req *ra = req(a);
    sch_mdb_state *d = du_of(ra);
    sch_mscb_state *m = rq_mscb(&d->recov[0]);
    ASSERT_NE(m, nullptr);
    const u32 n = ncols();
    const u32 rb = (u32)zd_->z.read_block_size, col = rb / n;
    const u32 half = dw_recov_plane0_count(s_, d);
    for (u32 c = 0; c < n; c++)
        ASSERT_EQ(d->blk.dw_state[c], (u32)MSCB_DW_OPEN) << c;
    // The DW's data in write SRAM; column 0's first slice refuses the
    // program at the DW's row.
    ASSERT_NO_FATAL_FAILURE(fill_sram(ra, half));
    ASSERT_NO_FATAL_FAILURE(fail_column0(ra));
    memset(d->rdbdw_buf.host, 0, d->rdbdw_len);
    const u64 used = model_->engine_counters().alt_used;

    nio *b = nullptr;
    ASSERT_NO_FATAL_FAILURE(b = commit_polled());
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(ended(b).count, 1);
    EXPECT_EQ(model_->engine_counters().alt_used, used + 1);
    for (u32 c = 0; c < n; c++)
        EXPECT_EQ(d->blk.dw_state[c], (u32)MSCB_DW_BLOCKED) << c;
    // The batch was queued by the commit's completion; the read pool's
    // tags come back as its requests complete.
    ASSERT_EQ(d->recov_busy, 1u);
    for (u32 k = 0; k < d->nrecov && d->recov_busy; k++) {
        rq_serve_rd_held(s_, m);
        ASSERT_NO_FATAL_FAILURE(poll());
    }
    EXPECT_EQ(d->recov_busy, 0u);
    const u8 *buf = (const u8 *)d->rdbdw_buf.host;
    for (u32 i = 0; i < half; i++)
        for (u32 c = 0; c < n; c++) {
            const u32 o = i * rb + c * col;
            for (u32 w = 0; w < col; w += 16)
                ASSERT_EQ(buf[o + w], written(i, c, w))
                    << "rb " << i << " col " << c << " off " << w;
        }
    for (u32 c = 0; c < n; c++)
        EXPECT_EQ(d->rdb_col[c].flags, RDBDW_F_IN_BUF) << c;
}

// A DW without EWT keeps its data in the user's buffers until its commit
// ends: a program the card fails is copied from there into the DU's
// read-before-DW buffer, the DU waits for its alternates, and reads of
// the write block are served from the buffer.
class v2_rec_noewt : public ncx_test::v2_failed_commit
{
  protected:
    void before_alt_set() override
    {
        enable_noewt_dw = 1;
        c_.flags |= 0x80; // the card commits without EWT
        zd_->z.esr_on = 1;
    }
    void TearDown() override
    {
        c_.flags &= ~0x80ull;
        ncx_test::v2_failed_commit::TearDown();
    }
    u32 rb() const { return (u32)zd_->z.read_block_size; }
    u64 len() const { return zd_->z.data_write_block_size; }
    // The DW's data in zone order, as the FTL hands it over.
    void make_user()
    {
        const u32 col = rb() / ncols();
        user_.assign(len(), 0);
        for (u64 x = 0; x < len(); x++)
            user_[x] = written((u32)(x / rb()), (u32)(x % rb()) / col, (u32)(x % col));
    }
    // The DW-Start of the whole write block over the user's buffer, mapped
    // for the device with `mapped` bytes of it; the DW's data then in write
    // SRAM and column 0's first slice set to refuse its program.
    msc_req *start(u64 mapped)
    {
        make_user();
        map_.host = user_.data();
        map_.dma = 0x100000;
        map_.size = mapped;
        nio *a = make_nio(NIO_OP_DW, 0, len(), IOU_F_DW_START);
        if (!a) return nullptr;
        a->dma_map = &map_;
        submit(a);
        poll();
        EXPECT_EQ(ended(a).count, 1);
        msc_req *ra = req(a);
        sch_mdb_state *d = du_of(ra);
        EXPECT_EQ(d->dw_noewt[DW_CTX_NORMAL], 1u);
        EXPECT_EQ(d->rdbdw.udesc[0], reinterpret_cast<dma_desc *>(&map_));
        fill_sram(ra, (u32)(len() / rb()));
        fail_column0(ra);
        memset(d->rdbdw_buf.host, 0, d->rdbdw_len);
        return ra;
    }

    std::vector<u8> user_;
    pci_map map_{};
};

TEST_F(v2_rec_noewt, FailedProgramIsCopiedFromTheUserBuffer)
{
    msc_req *ra = start(len());
    ASSERT_NE(ra, nullptr);
    ASSERT_FALSE(HasFailure());
    sch_mdb_state *d = du_of(ra);
    nio *b = nullptr;
    ASSERT_NO_FATAL_FAILURE(b = commit_polled());
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(ended(b).count, 1);
    EXPECT_EQ(d->rdbdw.udram_ref, 0);
    for (u32 c = 0; c < ncols(); c++) {
        EXPECT_EQ(d->blk.dw_state[c], (u32)MSCB_DW_BLOCKED) << c;
        EXPECT_EQ(d->rdb_col[c].flags & (RDBDW_F_IN_BUF | RDBDW_F_IN_USER), RDBDW_F_IN_BUF) << c;
    }
    ASSERT_GE(d->rdbdw_len, len());
    EXPECT_EQ(memcmp(d->rdbdw_buf.host, user_.data(), len()), 0);
    // Reads of the write block: from host memory, without the card.
    std::vector<u8> got(rb());
    for (u32 i = 0; i < len() / rb(); i++) {
        std::fill(got.begin(), got.end(), (u8)0x5A);
        const u64 p0 = pos();
        nio *r = submit(make_nio_buf(NIO_OP_READ, (u64)i * rb(), rb(), got.data()));
        ASSERT_NE(r, nullptr);
        ASSERT_NO_FATAL_FAILURE(poll());
        ASSERT_EQ(ended(r).count, 1) << i;
        EXPECT_EQ(ended(r).result, 0) << i;
        EXPECT_EQ(entries_since(p0).size(), 0u) << i;
        EXPECT_EQ(memcmp(got.data(), user_.data() + (u64)i * rb(), rb()), 0) << i;
    }
}

// A user buffer that ends before the DW's data stops the card after its
// line; nothing is read past the buffer.
TEST_F(v2_rec_noewt, ShortUserBufferStopsTheCard)
{
    msc_req *ra = start(len() / 2);
    ASSERT_NE(ra, nullptr);
    ASSERT_FALSE(HasFailure());
    plat::log_capture cap;
    ASSERT_TRUE(parked_in([&] {
        if (submit(make_nio(NIO_OP_DW, 0, len(), IOU_F_DW_COMMIT))) poll(6);
    }));
    EXPECT_TRUE(cap.contains("Failed copy from user dram to DW recov buf(DU=" +
                             std::to_string(du_of(ra)->rec.du) + ")."));
    EXPECT_TRUE(cap.contains("Copy from user DRAM buf to DWrecov buf fail."));
    s_->frozen = 0;
}

} // namespace
