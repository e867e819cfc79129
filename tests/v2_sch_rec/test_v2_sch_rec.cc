// DW recovery reads on the card model: after a failed commit the open
// write block of a DU is copied from the card's write SRAM into the DU's
// read-before-DW buffer, batch by batch; the batch's end marks the columns
// as held in host memory and lets the write-SRAM blocks go. Polled: the
// test drains the read queue and reads the response ring.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/ops.h"
#include "op_queue.h"
#include "port_card.h"
#include "port_services.h"
#include "sch_cq.h"
#include "sch_dw.h"
#include "sch_rec.h"
#include "sch_rq.h"
#include "v2_sched_io.h"

namespace
{
using namespace ncxv2;
namespace gw2 = ncx_hw::gw2;

class v2_rec : public ncx_test::v2_sched_io
{
  protected:
    void SetUp() override
    {
        ncx_test::v2_sched_io::SetUp();
        if (HasFatalFailure()) return;
        d_ = &s_->mdbs[0];
        m_ = rq_mscb(&d_->recov[0]);
        ASSERT_NE(m_, nullptr);
        ASSERT_GT(d_->nrecov, 0u);
    }
    void TearDown() override
    {
        // Nothing the test queued stays on the read queue.
        while (mpscq_take(&m_->rd_req_q.list)) {
        }
        ncx_test::v2_sched_io::TearDown();
    }

    u32 half() const { return dw_recov_plane0_count(s_, d_); }
    // Column c's open DW: its planes and its write-SRAM block, busy.
    void open_col(u32 c, u32 planes)
    {
        d_->rdbdw.plane_type =
            (u16)((d_->rdbdw.plane_type & ~(3u << (2 * c))) | (planes << (2 * c)));
        rdbdw_col &rc = d_->rdb_col[c];
        rc.wb = 0;
        rc.cur_sram = 0;
        rc.cur_sram_blks = planes == 3 ? 2 : 1;
        rc.flags = RDBDW_F_RECOV;
        for (u32 b = 0; b < rc.cur_sram_blks; b++)
            slot(c, b)->state = WR_SRAM_BUSY;
    }
    wr_sram_slot *slot(u32 c, u32 b) { return dw_sram_slot(d_, c, d_->rdb_col[c].cur_sram + b); }
    // The queued requests, in queue order (taken off the queue).
    std::vector<msc_req *> take_queued()
    {
        std::vector<msc_req *> v;
        while (mpscq_node *n = mpscq_take(&m_->rd_req_q.list))
            v.push_back(container_of(n, msc_req, qnode));
        return v;
    }
    std::vector<u32> cols_of(const msc_req *r) { return {r->cols, r->cols + r->num_cols}; }

    sch_mdb_state *d_ = nullptr;
    sch_mscb_state *m_ = nullptr;
};

// Plane-1 requests queue before plane-0 ones, each with the columns on
// its plane; only the last plane-0 request ends the batch; columns with
// no plane of an open DW are dropped.
TEST_F(v2_rec, BatchQueuesPlaneOneFirstAndMarksTheLastPlaneZeroRequest)
{
    ASSERT_GE(ncols(), 3u);
    open_col(0, 3);
    open_col(1, 1);
    d_->rdbdw.plane_type &= (u16) ~(3u << 4); // column 2: no open DW
    check_submit_dw_recovery_rd_rqs(d_, &d_->rdbdw, 0x7);
    EXPECT_EQ(d_->recov_pending, 0u);
    EXPECT_EQ(d_->recov_busy, 1u);
    const auto q = take_queued();
    ASSERT_EQ(q.size(), d_->nrecov);
    const u32 h = half(), p1 = d_->nrecov - h;
    for (u32 k = 0; k < q.size(); k++) {
        const bool plane1 = k < p1;
        const u32 i = plane1 ? h + k : k - p1;
        EXPECT_EQ(q[k], &d_->recov[i]) << k;
        const std::vector<u32> want = plane1 ? std::vector<u32>{0} : std::vector<u32>{0, 1};
        EXPECT_EQ(cols_of(q[k]), want) << k;
        EXPECT_EQ((q[k]->sif & MSC_REQ_SI_FLAG_RECOV_LAST) != 0, k + 1 == q.size()) << k;
    }
    d_->recov_busy = 0;
}

// A mask that arrives while a batch runs waits for it; the batch's end
// queues the next one. A mask of columns without an open DW starts none.
TEST_F(v2_rec, MaskDuringABatchIsServedByTheNextBatch)
{
    ASSERT_GE(ncols(), 2u);
    open_col(0, 1);
    open_col(1, 1);
    check_submit_dw_recovery_rd_rqs(d_, &d_->rdbdw, 0x1);
    auto q = take_queued();
    ASSERT_EQ(q.size(), half());
    check_submit_dw_recovery_rd_rqs(d_, &d_->rdbdw, 0x2);
    EXPECT_TRUE(take_queued().empty());
    EXPECT_EQ(d_->recov_pending, 0x2u);
    do_sch_updates_on_comp_for_dw_recovery_rd(q.front()); // not the batch's end
    EXPECT_TRUE(take_queued().empty());
    do_sch_updates_on_comp_for_dw_recovery_rd(q.back());
    q = take_queued();
    ASSERT_EQ(q.size(), half());
    EXPECT_EQ(cols_of(q.back()), (std::vector<u32>{1}));
    EXPECT_EQ(d_->recov_busy, 1u);
    EXPECT_EQ(d_->recov_pending, 0u);
    do_sch_updates_on_comp_for_dw_recovery_rd(q.back());
    EXPECT_EQ(d_->recov_busy, 0u);
    d_->rdbdw.plane_type = 0;
    check_submit_dw_recovery_rd_rqs(d_, &d_->rdbdw, 0x3);
    EXPECT_TRUE(take_queued().empty());
    EXPECT_EQ(d_->recov_busy, 0u);
    // A later rescue still gets its batch.
    open_col(0, 1);
    check_submit_dw_recovery_rd_rqs(d_, &d_->rdbdw, 0x1);
    EXPECT_EQ(take_queued().size(), half());
    d_->recov_busy = 0;
}

// The write block is copied from write SRAM into the read-before-DW
// buffer; the end marks the columns held there and frees their SRAM
// blocks, except those a reader still uses (state 2).
TEST_F(v2_rec, RecoveryCopiesWriteSramIntoTheBufferAndReleasesTheBlocks)
{
    ASSERT_GE(ncols(), 2u);
    const u32 ctrl = m_->rec.ctrlr;
    const u32 rb = (u32)zd_->z.read_block_size, col = rb / ncols();
    const u32 n = half();
    for (u32 c = 0; c < ncols(); c++) {
        open_col(c, 1);
        const dumap_col &dc = zd_->z.map->du[d_->rec.du].col[c];
        std::vector<u8> data(n * col / 2);
        for (u32 sl = 0; sl < 2; sl++) {
            for (u32 i = 0; i < data.size(); i++)
                data[i] = (u8)(i * 7 + c * 31 + sl * 101 + 3);
            const u32 slice =
                sl ? gw2::metaslice_b(true, dc.msl_in_ctl) : gw2::metaslice_a(true, dc.msl_in_ctl);
            ASSERT_TRUE(model_->sram_write(ctrl, slice, dc.channel, slot(c, 0)->addr, data.data(),
                                           data.size()));
        }
    }
    d_->rdb_col[1].sram_ref[0] = 1; // a reader on column 1's write SRAM
    memset(d_->rdbdw_buf.host, 0, d_->rdbdw_len);
    const u64 p0 = ncx_test::opq_pos(ctl_);
    check_submit_dw_recovery_rd_rqs(d_, &d_->rdbdw, (1u << ncols()) - 1);
    // The read pool's tags come back as requests complete.
    for (u32 k = 0; k < d_->nrecov && d_->recov_busy; k++) {
        rq_serve_rd_held(s_, m_);
        ASSERT_NO_FATAL_FAILURE(poll());
    }
    const auto e = ncx_test::opq_entries_since(ctl_, p0);
    // Front-end entries only, one a column a request, the count in the first.
    ASSERT_EQ(e.size(), (size_t)n * ncols());
    for (u32 k = 0; k < e.size(); k++) {
        EXPECT_EQ(e[k][0] & (gw2::W0_NAND | gw2::W0_BE), 0u) << k;
        EXPECT_NE(e[k][0] & gw2::W0_XFER, 0u) << k;
        EXPECT_EQ((e[k][0] >> 13) & 7, k % ncols() ? 0u : ncols()) << k;
    }
    EXPECT_EQ(d_->recov_busy, 0u);
    const u8 *buf = (const u8 *)d_->rdbdw_buf.host;
    for (u32 i = 0; i < n; i++)
        for (u32 c = 0; c < ncols(); c++) {
            const u32 o = i * rb + c * col;
            for (u32 w = 0; w < col; w += 16) {
                const u32 sl = (w / 16) & 1, si = i * col / 2 + (w / 32) * 16;
                ASSERT_EQ(buf[o + w], (u8)(si * 7 + c * 31 + sl * 101 + 3))
                    << "rb " << i << " col " << c << " off " << w;
            }
        }
    for (u32 c = 0; c < ncols(); c++) {
        EXPECT_EQ(d_->rdb_col[c].flags, RDBDW_F_IN_BUF) << c;
        EXPECT_EQ(slot(c, 0)->state, c == 1 ? WR_SRAM_HELD : WR_SRAM_IDLE) << c;
    }
    d_->rdb_col[1].sram_ref[0] = 0;
}

} // namespace
