// The recovery reads of a failed delayed write on the card model. DW
// recovery reads: the open write block of a DU is copied from the card's
// write SRAM into the DU's read-before-DW buffer, batch by batch; the
// batch's end marks the columns as held in host memory and lets the
// write-SRAM blocks go. Sub-block-index reads: a read block is read back
// slot by slot from where the alternate-location scan found each slot's
// data and reassembled, its redirected columns held in the same buffer.
// Polled: the test drains the read queue and reads the response ring.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "card/nand_array.h"
#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/ops.h"
#include "op_queue.h"
#include "port_card.h"
#include "port_services.h"
#include "sch_cq.h"
#include "sch_dw.h"
#include "sch_rec.h"
#include "sch_rq.h"
#include "test_support.h"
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

// ---- sub-block-index reads

class v2_sbi : public ncx_test::v2_sched_io
{
  protected:
    void SetUp() override
    {
        ncx_test::v2_sched_io::SetUp();
        if (HasFatalFailure()) return;
        rb_ = (u32)zd_->z.read_block_size;
        cs_ = rb_ / ncols();
        rpw_ = 1u << s_->zinfo[0].wb_shift;
        // Write blocks 1 to 3 of the first DU: the one read back, and the
        // first and second alternate locations.
        for (u32 k = 0; k < 3; k++) {
            ndm_pbn p{};
            ASSERT_EQ(lbn2pbn(&zd_->z, (u64)(k + 1) * rpw_ * rb_, &p), 0);
            wb_[k] = p.RBN;
            if (k == 0) d_ = &s_->mdbs[p.du];
        }
        m_ = container_of(d_->rec.mscb, sch_mscb_state, rec);
        m_->rec.dw_alt_pbn[0] = (s32)wb_[1];
        m_->rec.dw_alt_pbn[1] = (s32)wb_[2];
        for (u32 i = 0; i < 8; i++)
            slot(i / 2, i % 2, 0); // nothing redirected
    }
    // A read the card was stopped on may stay queued (polled, a nio's
    // later requests go to the user read queue).
    void TearDown() override
    {
        if (m_)
            for (sch_rq *q : {&m_->rd_req_q, &m_->usr_rd_req_q})
                while (mpscq_take(&q->list)) {
                }
        ncx_test::v2_sched_io::TearDown();
    }

    // Slot s of column c as the scan left it: state, and the write block
    // whose data it found (index into wb_, -1 none).
    void slot(u32 c, u32 s, u8 state, int found = 0)
    {
        m_->alt_state[2 * c + s] = state;
        m_->alt_loc[2 * c + s] = found < 0 ? -1 : (s32)wb_[found];
    }
    u32 die(u32 c, u32 s) const
    {
        const dumap_col &dc = zd_->z.map->du[d_->rec.du].col[c];
        const u32 ms =
            s ? gw2::metaslice_b(true, dc.msl_in_ctl) : gw2::metaslice_a(true, dc.msl_in_ctl);
        return model_->die_of(m_->rec.ctrlr, ms, dc.channel, dc.subchannel);
    }
    // What slot s of column c holds at byte i of read block rbn.
    static u8 pat(u32 c, u32 s, u32 rbn, u32 i)
    {
        return (u8)(i * 7 + c * 31 + s * 101 + rbn * 13 + 5);
    }
    // Write blocks 1 to 3 programmed on every slot of the DU.
    void program_all()
    {
        ncxcard::nand_array *nand = model_->nand();
        const ncxcard::nand_geometry &g = nand->geometry();
        const u32 sec = (u32)(g.page_bytes() / rpw_); // a row and its spare
        for (u32 k = 0; k < 3; k++)
            for (u32 c = 0; c < ncols(); c++)
                for (u32 s = 0; s < 2; s++) {
                    std::vector<u8> page(g.page_bytes(), 0xFF);
                    for (u32 r = 0; r < rpw_; r++)
                        for (u32 i = 0; i < cs_ / 2; i++)
                            page[r * sec + i] = pat(c, s, wb_[k] + r, i);
                    const u32 pg = wb_[k] / rpw_;
                    nand->program(die(c, s), pg / g.pages_per_block, 1, pg % g.pages_per_block,
                                  page, 0);
                }
    }
    // Where byte o of read block k lies in `buf` (nrb read blocks in iodescs
    // of dlen bytes): iodesc j of read block k at j x nrb + k, so no iodesc
    // runs on into the next of its read block.
    static u8 *at(u8 *buf, u32 nrb, u32 dlen, u32 k, u32 o)
    {
        return buf + ((u64)(o / dlen) * nrb + k) * dlen + o % dlen;
    }
    // A sub-block-index read of `nrb` read blocks from write block 1 on into
    // `buf` (laid out as `at` says); submitted.
    nio *read_back(u32 nrb, u8 *buf, u32 dlen)
    {
        const u32 per = rb_ / dlen;
        early_iorp rp = {NIO_OP_SUB_BI_READ, (s32)nrb, (s32)(nrb * per), 0, 0};
        nio *io = nullptr;
        EXPECT_EQ(ndm_get_early_io(zd_.get(), &rp, &io), 0);
        if (!io) return nullptr;
        io->op = NIO_OP_SUB_BI_READ;
        io->cnt = nrb;
        io->flags = 0;
        for (u32 k = 0; k < nrb; k++) {
            iounit &u = io->iou[k];
            u.offset = (u64)(rpw_ + k) * rb_;
            u.len = rb_;
            u.flags = 0;
            u.iod = &io->iodesc[k * per];
            for (u32 j = 0; j < per; j++)
                io->iodesc[k * per + j] = {(u64)(uintptr_t)at(buf, nrb, dlen, k, j * dlen), dlen};
        }
        io->caller_ctx = (u64)(uintptr_t)&seen_.emplace_back();
        io->end_io = [](nio *n, s32 r) {
            ended(n).result = r;
            ended(n).count++;
        };
        nios_.push_back(io);
        return submit(io);
    }
    // The expected byte at offset o of read block k (from write block 1 on)
    // when slot s of each column came from write block src[c][s].
    u8 want(u32 k, u32 o, const u32 (&src)[4][2]) const
    {
        const u32 c = o / cs_, oc = o % cs_, s = (oc >> 4) & 1;
        return pat(c, s, wb_[src[c][s]] + k, (oc >> 5) * 16 + (oc & 15));
    }
    u32 row_of(const entry &e) const { return gw2::w1_addr(true, e[1]) & 0xFFFFFF; }

    u32 rb_ = 0, cs_ = 0, rpw_ = 0;
    u32 wb_[3] = {};
    sch_mdb_state *d_ = nullptr;
    sch_mscb_state *m_ = nullptr;
};

// A read block whose every slot holds its data where it was written needs
// no card work: the pair completes at once and nothing is held.
TEST_F(v2_sbi, NothingRedirectedCompletesWithoutCardWork)
{
    const u64 entries0 = model_->engine_counters().entries, p0 = pos();
    std::vector<u8> buf(rb_);
    nio *io = read_back(1, buf.data(), rb_);
    ASSERT_NO_FATAL_FAILURE(poll());
    ASSERT_EQ(ended(io).count, 1);
    EXPECT_EQ(ended(io).result, 0);
    EXPECT_TRUE(entries_since(p0).empty());
    EXPECT_EQ(model_->engine_counters().entries, entries0);
    for (u32 c = 0; c < ncols(); c++) {
        EXPECT_EQ(d_->rdb_col[c].wb, -1) << c;
        EXPECT_EQ(d_->rdb_col[c].flags, 0u) << c;
    }
    tagpool_stat_snapshot t{};
    tagpool_get_stat(&m_->rd.pool, &t);
    EXPECT_GT(t.allocs, 0u);
    EXPECT_EQ(t.allocs, t.returns); // every tag back
}

// Column 0's slot 0 went to the first alternate, the last column's slot 1
// to the second: each request reads its own slot alone from where the scan
// found it, the pair reassembles the read blocks in the caller's buffer
// (over two iodescs a read block) and the redirected columns are held in
// the read-before-DW buffer; the other columns are not read.
TEST_F(v2_sbi, PairReassemblesRedirectedSlotsAndHoldsTheirColumns)
{
    ASSERT_GE(ncols(), 2u);
    ASSERT_NO_FATAL_FAILURE(program_all());
    const u32 last = ncols() - 1;
    slot(0, 0, 1, 0);
    slot(last, 1, 2, 0);
    u32 src[4][2] = {};
    src[0][0] = 1;
    src[last][1] = 2;
    const u64 p0 = pos();
    std::vector<u8> buf(2 * rb_, 0xEE);
    memset(d_->rdbdw_buf.host, 0xEE, d_->rdbdw_len);
    nio *io = read_back(2, buf.data(), rb_ / 2);
    ASSERT_NO_FATAL_FAILURE(poll(8));
    ASSERT_EQ(ended(io).count, 1);
    EXPECT_EQ(ended(io).result, 0);
    EXPECT_FALSE(s_->frozen);
    const u8 *held = d_->rdbdw_buf.host;
    const u32 rbshift = (u32)__builtin_ctz(rb_);
    for (u32 k = 0; k < 2; k++)
        for (u32 c : {0u, last})
            for (u32 oc = 0; oc < cs_; oc++) {
                const u32 o = c * cs_ + oc;
                ASSERT_EQ(*at(buf.data(), 2, rb_ / 2, k, o), want(k, o, src))
                    << "rb " << k << " col " << c << " " << oc;
                ASSERT_EQ(held[(k << rbshift) + o], want(k, o, src)) << "held rb " << k << " " << o;
            }
    for (u32 c = 0; c < ncols(); c++) {
        const bool moved = c == 0 || c == last;
        EXPECT_EQ(d_->rdb_col[c].wb, moved ? (s32)wb_[0] : -1) << c;
        EXPECT_EQ(d_->rdb_col[c].flags, moved ? RDBDW_F_IN_BUF : 0u) << c;
        EXPECT_EQ((d_->rdbdw.plane_type >> (2 * c)) & 3, moved ? 1u : 0u) << c;
    }
    // Per request a back-end and a front-end entry for each redirected
    // column, its own slot alone, at the read block that holds its data.
    const auto e = entries_since(p0);
    ASSERT_EQ(e.size(), 2u * 2 * 4);
    for (u32 q = 0; q < 4; q++) {
        const u32 k = q / 2, sel = q % 2;
        const entry *be = &e[q * 4], *fe = &e[q * 4 + 2];
        const u64 off = sel ? gw2::W0_SLOT0_OFF : gw2::W0_SLOT1_OFF;
        for (u32 j = 0; j < 2; j++) {
            const u32 c = j ? last : 0;
            EXPECT_EQ(row_of(be[j]), wb_[src[c][sel]] + k) << q << " " << j;
            EXPECT_EQ(be[j][0] & (gw2::W0_SLOT0_OFF | gw2::W0_SLOT1_OFF), off) << q << " " << j;
            EXPECT_EQ(fe[j][0] & (gw2::W0_SLOT0_OFF | gw2::W0_SLOT1_OFF), off) << q << " " << j;
            EXPECT_EQ((fe[j][0] >> 13) & 7, j ? 0u : 2u) << q << " " << j;
        }
    }
    // A later read of the write block is served from host memory.
    std::vector<u8> again(rb_, 0);
    const u64 p1 = pos();
    nio *rd = submit(make_nio_buf(NIO_OP_READ, (u64)rpw_ * rb_, cs_, again.data()));
    ASSERT_NO_FATAL_FAILURE(poll());
    ASSERT_EQ(ended(rd).count, 1);
    EXPECT_EQ(ended(rd).result, 0);
    EXPECT_TRUE(entries_since(p1).empty());
    EXPECT_EQ(memcmp(again.data(), at(buf.data(), 2, rb_ / 2, 0, 0), cs_), 0);
}

// Slot 0 of column 0 went to the first alternate and slot 1 is unusable:
// the first request reads slot 0 there, the second reads nothing and
// reports the lost slot as uncorrectable, in the nio and in the column's
// record, so later reads from host memory report it too.
TEST_F(v2_sbi, UnusableSlotIsNotReadAndIsReportedUncorrectable)
{
    ASSERT_NO_FATAL_FAILURE(program_all());
    slot(0, 0, 1, 0);
    slot(0, 1, 3, -1);
    const u64 p0 = pos();
    std::vector<u8> buf(rb_, 0xEE);
    nio *io = read_back(1, buf.data(), rb_);
    ASSERT_NO_FATAL_FAILURE(poll(8));
    ASSERT_EQ(ended(io).count, 1);
    EXPECT_EQ(ended(io).result, sch_zio_status(NDM_BLOCK_STATUS_UE));
    const auto e = entries_since(p0);
    ASSERT_EQ(e.size(), 2u); // the first request's, of column 0
    EXPECT_EQ(row_of(e[0]), wb_[1]);
    EXPECT_NE(e[0][0] & gw2::W0_SLOT1_OFF, 0u);
    EXPECT_NE(e[1][0] & gw2::W0_SLOT1_OFF, 0u);
    const u32 src[4][2] = {{1, 0}};
    for (u32 o = 0; o < cs_; o += 32)
        ASSERT_EQ(buf[o], want(0, o, src)) << o;
    EXPECT_EQ(d_->rdb_col[0].flags, RDBDW_F_IN_BUF);
    EXPECT_EQ(d_->rdb_col[0].st[0], 0);
    EXPECT_EQ(d_->rdb_col[0].st[1], NDM_BLOCK_STATUS_UE);
}

// The completions alone, on requests as the split makes them: the second
// changes only the 16-byte chunks at 16 mod 32 of the first's buffer, even
// when it completes first; a paired iodesc not a multiple of 16 bytes
// stops the card.
class v2_sbi_comp : public v2_sbi
{
  protected:
    void SetUp() override
    {
        v2_sbi::SetUp();
        if (HasFatalFailure()) return;
        io_ = make_nio(NIO_OP_SUB_BI_READ, (u64)rpw_ * rb_, rb_, 0, 0, 2);
        ASSERT_NE(io_, nullptr);
        for (u32 k = 0; k < 2; k++) {
            msc_req &r = rq_[k];
            r.op = MSC_REQ_OP_SUB_BI_READ;
            r.zone = zd_.get();
            r.mscb = &m_->rec;
            r.mdb = &d_->rec;
            r.zio = nio_to_zio(io_);
            r.iou = &io_->iou[0];
            r.length = rb_;
            r.rqf = k ? RQF_SUB_BI_SECOND : RQF_SUB_BI_FIRST;
            r.phys_loc.du = d_->rec.du;
            r.phys_loc.RBN = wb_[0];
            bounce_[k].assign(rb_, (u8)(k ? 0xB1 : 0xA0));
            for (u32 i = 0; i < rb_; i++)
                bounce_[k][i] = (u8)(bounce_[k][i] + i);
            r.dma_map.cpu = (u64)(uintptr_t)bounce_[k].data();
            r.data_map = &r.dma_map;
        }
        rq_[1].partner = &rq_[0];
        rq_[0].partner = &rq_[1];
    }
    void iodescs(std::initializer_list<u32> lens)
    {
        buf_.assign(rb_, 0xEE);
        io_->iou[0].iod = &io_->iodesc[0];
        u32 at = 0, k = 0;
        for (u32 l : lens) {
            io_->iodesc[k++] = {(u64)(uintptr_t)(buf_.data() + at), l};
            at += l;
        }
    }
    msc_req rq_[2] = {};
    std::vector<u8> bounce_[2], buf_;
    nio *io_ = nullptr;
};

TEST_F(v2_sbi_comp, SecondChangesOnlyTheChunksAtSixteenModThirtyTwo)
{
    for (bool second_first : {false, true}) {
        SCOPED_TRACE(second_first ? "second completes first" : "in order");
        iodescs({rb_ / 2, rb_ / 2});
        rq_[0].sif = rq_[1].sif = 0;
        rq_[0].sbi_pair = 0;
        if (second_first) {
            do_sub_bi_rd_dcq_processing(&rq_[1]);
            do_sub_bi_rd_dcq_processing(&rq_[0]);
        } else {
            do_sub_bi_rd_dcq_processing(&rq_[0]);
            EXPECT_EQ(memcmp(buf_.data(), bounce_[0].data(), rb_), 0);
            do_sub_bi_rd_dcq_processing(&rq_[1]);
        }
        for (u32 o = 0; o < rb_; o++)
            ASSERT_EQ(buf_[o], bounce_[(o >> 4) & 1][o]) << o;
    }
    EXPECT_FALSE(s_->frozen);
}

TEST_F(v2_sbi_comp, PairedIodescNotAMultipleOfSixteenStops)
{
    iodescs({24, rb_ - 24});
    do_sub_bi_rd_dcq_processing(&rq_[0]);
    plat::log_capture log;
    EXPECT_TRUE(ncx_test::parks([&] { do_sub_bi_rd_dcq_processing(&rq_[1]); }));
    EXPECT_TRUE(log.contains("left_inf_buf not multiple of 16"));
    s_->frozen = 0;
}

// Scan results that contradict themselves stop the card at the issue (a
// stopped read keeps its tag: one case a test).
class v2_sbi_stop : public v2_sbi
{
  protected:
    void expect_stop(u8 sa, u8 sb, int la, int lb, const char *line, const char *stop)
    {
        slot(0, 0, sa, la);
        slot(0, 1, sb, lb);
        std::vector<u8> buf(rb_);
        plat::log_capture log;
        EXPECT_TRUE(ncx_test::parks([&] {
            read_back(1, buf.data(), rb_);
            poll();
        }));
        EXPECT_TRUE(log.contains(line));
        EXPECT_TRUE(log.contains(stop));
        s_->frozen = 0;
    }
};

TEST_F(v2_sbi_stop, DifferingOriginalBlocksInAColumn)
{
    expect_stop(1, 2, 0, 1, "Alt-scan resulted in differing orig blks",
                "Invalid blkb from alt-scan.");
}

// The first request reads slot 0 (state 1); the second finds slot 1's
// state out of range.
TEST_F(v2_sbi_stop, AltStateOutOfRange)
{
    expect_stop(1, 5, 0, 0, "Inval Alt type 5 during sub-bi read(DU=", "Inval-Alt-Type");
}

// An open delayed write on the DU: Invalid, nothing issued.
TEST_F(v2_sbi, OpenDwFailsWithoutIssue)
{
    slot(0, 0, 1, 0);
    d_->blk.dw_state[ncols() - 1] = MSCB_DW_IDLE;
    const u64 p0 = pos();
    std::vector<u8> buf(rb_);
    nio *io = read_back(1, buf.data(), rb_);
    ASSERT_NO_FATAL_FAILURE(poll());
    ASSERT_EQ(ended(io).count, 1);
    EXPECT_EQ(ended(io).result, sch_zio_status(NDM_BLOCK_STATUS_INVALID));
    EXPECT_TRUE(entries_since(p0).empty());
    d_->blk.dw_state[ncols() - 1] = MSCB_DW_BLOCKED;
}

} // namespace
