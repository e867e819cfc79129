// Delayed writes of the second generation on the card model: DW nios
// submitted as the FTL submits them go through the write queue's
// dispatcher, become DW-Start and DW-Commit entries, run on the card and
// end through the response ring (polled here, so the test reads the ring).
// Without the DW-Write data path the data a commit programs is put in the
// card's write SRAM by the test.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/ops.h"
#include "microcode.h"
#include "nand_params.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "op_queue.h"
#include "port_card.h"
#include "port_services.h"
#include "sch_dw.h"
#include "sch_ops.h"
#include "sch_rec.h"
#include "sch_rq.h"
#include "v2_failed_commit.h"
#include "v2_sched_io.h"

namespace
{
using namespace ncxv2;
namespace gw2 = ncx_hw::gw2;

class v2_dw : public ncx_test::v2_sched_io
{
  protected:
    void SetUp() override
    {
        ncx_test::v2_sched_io::SetUp();
        if (HasFatalFailure()) return;
        dw_ready();
    }

    // A DW nio of one iounit over write block `wb` of the zone, with the
    // stages `iouf` (IOU_F_DW_START, IOU_F_DW_COMMIT).
    nio *dw(u32 wb, u32 iouf)
    {
        return submit(make_nio(NIO_OP_DW, (u64)wb * zd_->z.write_block_size,
                               zd_->z.data_write_block_size, iouf));
    }
    // A write without DW of `byte` over the first write block of erase block 1.
    nio *write_eb1(std::vector<u8> &buf, u8 byte)
    {
        buf.assign((size_t)zd_->z.data_write_block_size, byte);
        return submit(make_nio_buf(NIO_OP_WRITE, zd_->z.erase_block_size, buf.size(), buf.data(),
                                   IOU_F_QUIET));
    }
    // A read of the DW `start` opened, issued on its write-SRAM block and not
    // yet ended: pinned as the read issue pins; its end is
    // do_sch_updates_on_comp_for_rd_slow.
    void reader_out(const msc_req *start, msc_req &out)
    {
        sch_mdb_state *d = container_of(start->mdb, sch_mdb_state, rec);
        out.op = MSC_REQ_OP_READ;
        out.zone = start->zone;
        out.mscb = start->mscb;
        out.mdb = start->mdb;
        out.num_cols = start->num_cols;
        memcpy(out.cols, start->cols, sizeof out.cols);
        for (u32 i = 0; i < start->num_cols; i++) {
            const u32 c = start->cols[i] % ZN_MAX_COLS;
            rdbdw_col &rc = d->rdb_col[c];
            out.rdbdw_mask |= (u8)(1u << c);
            out.sram_idx[c] = rc.cur_sram;
            out.sram_blks[c] = rc.cur_sram_blks;
            rdbdw_readers(rc, rc.cur_sram)++;
        }
    }
    // A DW-Commit over the DW a DW-Start opened, as the dispatcher leaves it.
    static void commit_of(const msc_req *s, msc_req *c)
    {
        c->op = MSC_REQ_OP_DW_COMMIT;
        c->mscb = s->mscb;
        c->mdb = s->mdb;
        c->zone = s->zone;
        c->num_cols = s->num_cols;
        memcpy(c->cols, s->cols, sizeof c->cols);
        memcpy(c->sram_idx, s->sram_idx, sizeof c->sram_idx);
        c->plane_type = s->plane_type;
        c->rqf = s->rqf;
        c->phys_loc = s->phys_loc;
    }
    sch_mdb_state *du0() { return &s_->mdbs[0]; }
    u32 W(unsigned k) const { return gw2::cmd_word(true, imem_get_instr_offset(ctl_, k)); }
    // `byte` in both slices of every column's write-SRAM block of `r`.
    void fill(msc_req *r, u8 byte)
    {
        const u32 n = ncols(), col = (u32)zd_->z.read_block_size / n;
        const u32 nrb = (u32)(zd_->z.write_block_size / zd_->z.read_block_size);
        sch_mdb_state *d = du_of(r);
        const std::vector<u8> data(nrb * col / 2, byte);
        for (u32 c = 0; c < n; c++) {
            const dumap_col &dc = zd_->z.map->du[d->rec.du].col[c];
            const wr_sram_slot *sl = dw_sram_slot(d, c, r->sram_idx[c]);
            ASSERT_NE(sl, nullptr) << c;
            for (const u32 slice :
                 {gw2::metaslice_a(true, dc.msl_in_ctl), gw2::metaslice_b(true, dc.msl_in_ctl)})
                ASSERT_TRUE(model_->sram_write(s_->mscbs[0].rec.ctrlr, slice, dc.channel, sl->addr,
                                               data.data(), data.size()));
        }
    }
    // Block 0 written by a DW with EWT, its block taken by `reuse` (given the
    // DW-Start, it returns the request that took it), then block 0 read back.
    void read_after_reuse(const std::function<msc_req *(msc_req *)> &reuse)
    {
        const u32 rb = (u32)zd_->z.read_block_size, col = rb / ncols();
        nio *a = dw(0, IOU_F_DW_START | IOU_F_NO_NOEWT_DW);
        poll();
        ASSERT_EQ(ended(a).count, 1);
        msc_req *ra = req(a);
        sch_mdb_state *d = du_of(ra);
        ASSERT_NO_FATAL_FAILURE(fill(ra, 0xA5));
        nio *b = dw(0, IOU_F_DW_COMMIT | IOU_F_NO_NOEWT_DW);
        poll();
        ASSERT_EQ(ended(b).count, 1);
        ASSERT_EQ(ended(b).result, 0);
        ASSERT_EQ(dw_sram_slot(d, 0, ra->sram_idx[0])->state, WR_SRAM_IDLE);
        msc_req *w = reuse(ra);
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(du_of(w), d);
        ASSERT_EQ(w->sram_idx[0], ra->sram_idx[0]) << "the case needs the block reused";
        for (const u32 l : {col, rb}) {
            std::vector<u8> got(l, 0x5A);
            nio *r = submit(make_nio_buf(NIO_OP_READ, 0, l, got.data()));
            ASSERT_NE(r, nullptr);
            poll();
            ASSERT_EQ(ended(r).count, 1) << l;
            EXPECT_EQ(ended(r).result, 0) << l;
            EXPECT_EQ(req(r)->rdbdw_mask, 0u) << l;
            for (u32 x = 0; x < l; x++)
                ASSERT_EQ(got[x], 0xA5) << "len " << l << " off " << x;
        }
    }
};

// Start, then commit: golden entries, the states 1 -> 2 -> 3 -> 4 -> 1 and
// one end each; the commit's early completion idles the write-SRAM blocks
// and the data in them reaches the NAND page.
TEST_F(v2_dw, StartThenCommitOnTheCard)
{
    const u64 p0 = pos();
    nio *a = dw(0, IOU_F_DW_START);
    msc_req *ra = req(a);
    sch_mdb_state *d = du_of(ra);
    const u32 n = ncols();
    // Issued (2), or completed already by the submitter's own poll (3).
    for (u32 c = 0; c < n; c++)
        EXPECT_TRUE(d->blk.dw_state[c] == MSCB_DW_START_ISSUED ||
                    d->blk.dw_state[c] == MSCB_DW_OPEN)
            << c;
    auto st = entries_since(p0);
    ASSERT_EQ(st.size(), n);
    const u32 base = (u32)ra->mtags[ra->num_mtags - 1] << 3;
    for (u32 c = 0; c < n; c++) {
        const dumap_col &dc = zd_->z.map->du[d->rec.du].col[c];
        const wr_sram_slot *sl = dw_sram_slot(d, c, ra->sram_idx[c]);
        ASSERT_NE(sl, nullptr) << c;
        EXPECT_EQ(sl->state, WR_SRAM_BUSY);
        const u32 S = sl->page;
        const u32 A =
            ((dc.subchannel & 3) << (ctl_->ms_lba_bits[dc.msl_in_ctl] - 2)) | ra->phys_loc.RBN;
        const u64 w0 = (base + c) | (c ? 0 : (u64)n << 13) | BIT(29) | gw2::ch_code(dc.channel) |
                       BIT(51) | BIT(52) | BIT(55) | ((u64)dc.subchannel << 56) |
                       ((u64)dc.channel << 58) | ((u64)dc.msl_in_ctl << 60);
        EXPECT_EQ(st[c][0] & ~(0xFFFull << 16), w0) << c;
        EXPECT_EQ(st[c][1], ((u64)(A | 0x80000000u) << 32) | (S | W(17) | 0x60000000u)) << c;
    }
    poll();
    EXPECT_EQ(ended(a).count, 1);
    EXPECT_EQ(ended(a).result, 0);
    for (u32 c = 0; c < n; c++)
        EXPECT_EQ(d->blk.dw_state[c], (u32)MSCB_DW_OPEN) << c;

    // The data of column 0's first slice, placed where DW-Writes would.
    const dumap_col &dc0 = zd_->z.map->du[d->rec.du].col[0];
    const u32 ctrl = s_->mscbs[0].rec.ctrlr;
    const wr_sram_slot *slot = dw_sram_slot(d, 0, ra->sram_idx[0]);
    std::vector<u8> data(4096);
    for (u32 i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 13 + 1);
    ASSERT_TRUE(model_->sram_write(ctrl, gw2::metaslice_a(true, dc0.msl_in_ctl), dc0.channel,
                                   slot->addr, data.data(), data.size()));

    // A DW-Start leaves each column's last tag as it was.
    u32 last[ZN_MAX_COLS];
    memcpy(last, s_->mscbs[0].last_tag, sizeof last);
    const u64 p1 = pos();
    const u64 early0 = model_->engine_counters().early;
    nio *b = dw(0, IOU_F_DW_COMMIT);
    msc_req *rb = req(b);
    for (u32 c = 0; c < n; c++)
        EXPECT_TRUE(d->blk.dw_state[c] == MSCB_DW_COMMIT_ISSUED ||
                    d->blk.dw_state[c] == MSCB_DW_IDLE)
            << c;
    auto cm = entries_since(p1);
    ASSERT_EQ(cm.size(), n);
    const u32 cbase = (u32)rb->mtags[rb->num_mtags - 1] << 3;
    for (u32 c = 0; c < n; c++) {
        const dumap_col &dc = zd_->z.map->du[d->rec.du].col[c];
        // Normal commit: bit 28, subch + 2 in 32-34, no ESR, the column's
        // last tag without a dependency bit (none recorded yet).
        EXPECT_EQ(cm[c][0], gw2::dw_commit_w0(cbase + c, c ? 0 : n, last[c], 0, false, false,
                                              dc.msl_in_ctl, dc.channel, dc.subchannel))
            << c;
        EXPECT_EQ(cm[c][1], 0u);
    }
    poll();
    EXPECT_EQ(ended(b).count, 1);
    EXPECT_EQ(ended(b).result, 0);
    EXPECT_EQ(model_->engine_counters().dw_commits, n); // one a column
    for (u32 c = 0; c < n; c++)
        EXPECT_EQ(s_->mscbs[0].last_tag[c], cbase + c);
    EXPECT_GE(model_->engine_counters().early, early0 + 1);
    for (u32 c = 0; c < n; c++) {
        EXPECT_EQ(d->blk.dw_state[c], (u32)MSCB_DW_IDLE) << c;
        EXPECT_EQ(dw_sram_slot(d, c, ra->sram_idx[c])->state, WR_SRAM_IDLE) << c;
    }
    EXPECT_EQ(d->saved_commit_tag, DW_NO_SAVED_TAG);
    EXPECT_EQ(d->rec.pend_commit_sp, 0);
    // The page holds the data.
    ncxcard::nand_array *nand = model_->nand();
    std::vector<u8> page(nand->geometry().page_bytes());
    const u32 die =
        model_->die_of(ctrl, gw2::metaslice_a(true, dc0.msl_in_ctl), dc0.channel, dc0.subchannel);
    const u32 rpp = (u32)(nand->geometry().page_bytes() / zd_->z.rps);
    const u32 pg = ra->phys_loc.RBN / rpp;
    const u32 ppb = nand->geometry().pages_per_block;
    nand->read(die, pg / ppb, 1, pg % ppb, page, 0);
    EXPECT_EQ(memcmp(page.data(), data.data(), 512), 0);
}

// Write-group order: a DW-Start waits while a sibling DU has issued fewer
// DW-Starts than it had submitted when this one was queued, and goes once
// the sibling catches up.
TEST_F(v2_dw, StartWaitsForItsWriteGroupSiblings)
{
    sch_mdb_state *d = du0();
    sch_wrgrp_state *g = container_of(d->rec.wrgrp, sch_wrgrp_state, rec);
    sch_mdb *sib = nullptr;
    for (u32 i = 0; i < g->rec.ndus; i++)
        if (g->rec.dus[i] != &d->rec) sib = g->rec.dus[i];
    if (!sib) GTEST_SKIP() << "one DU a write group on this card";
    // A double-plane DW-Start of the sibling, queued and not issued.
    sib->wr_submit++;
    sib->dp_wr_submit++;
    const u64 p = pos();
    nio *n = dw(0, IOU_F_DW_START);
    EXPECT_EQ(pos(), p);
    EXPECT_EQ(ended(n).count, 0);
    EXPECT_EQ(d->blk.dw_state[0], (u32)MSCB_DW_IDLE);
    sib->wr_drain++;
    sib->dp_wr_drain++;
    ASSERT_TRUE(rq_trylock(&g->drain_lock));
    EXPECT_EQ(drain_wrq(s_, g), 0);
    rq_unlock(&g->drain_lock);
    EXPECT_EQ(entries_since(p).size(), ncols());
    poll();
    EXPECT_EQ(ended(n).count, 1);
}

// A write-SRAM block of the column still busy for this DU and op makes a
// DW-Start wait although another block is free; a double-plane one needs
// its first two blocks free.
TEST_F(v2_dw, StartWaitsForItsOwnBusySramBlock)
{
    sch_mdb_state *d = du0();
    wr_sram_slot *x = dw_sram_slot(d, 0, 1);
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(dw_sram_slot(d, 0, 0)->state, WR_SRAM_IDLE);
    *x = {WR_SRAM_BUSY, d->blk.du, MSC_REQ_OP_DW_START, x->addr, x->page};
    const u64 p = pos();
    nio *n = dw(0, IOU_F_DW_START);
    EXPECT_EQ(pos(), p);
    EXPECT_EQ(ended(n).count, 0);
    EXPECT_EQ(mpscq_take(&d->wr_req_q.list), &req(n)->qnode);
    // Busy for another op: the free block 0 is taken. Write block 2: the
    // zone's read blocks are twice the card's rows, so block 1 would start
    // mid-page on the card, which fails the DW-Start.
    x->op = MSC_REQ_OP_NONEWT_WR;
    nio *m = dw(2, IOU_F_DW_START);
    EXPECT_EQ(entries_since(p).size(), ncols());
    EXPECT_EQ(req(m)->sram_idx[0], 0u);
    poll();
    EXPECT_EQ(ended(m).count, 1);
    x->state = WR_SRAM_IDLE;
}

// While an auto non-DW DW commits, a further DW-Start opens in the overlap
// context only when it could open in auto non-DW mode itself.
TEST_F(v2_dw, OverlapOpensOnlyForAutoNonDw)
{
    struct row {
        int esr;
        u64 behind; // full-width DW-Starts submitted beyond this one
        bool opens;
    } rows[] = {{1, 2, true}, {0, 2, false}, {1, 0, false}};
    u32 wb = 0;
    for (const row &w : rows) {
        SCOPED_TRACE(testing::Message() << "esr " << w.esr << " behind " << w.behind);
        sch_mdb_state *d = du0();
        zd_->z.esr_on = (u8)w.esr;
        for (u32 c = 0; c < ZN_MAX_COLS; c++)
            d->blk.dw_state[c] = MSCB_DW_COMMIT_ISSUED;
        d->rec.last_auto_nondw_state = 1;
        d->rec.overlap_dw_active = 0;
        d->full_dw_issued = 0;
        d->full_dw_submitted.store(w.behind);
        const u64 p = pos();
        nio *n = dw(wb++, IOU_F_DW_START);
        msc_req *r = req(n);
        EXPECT_EQ(pos(), p);
        EXPECT_EQ(d->rec.overlap_dw_active, w.opens ? 1 : 0);
        if (w.opens) {
            EXPECT_TRUE(r->sif & MSC_REQ_SI_FLAG_OVERLAP_DW);
            EXPECT_EQ(d->rec.overlap_nondw_holdq.first, &r->hlink);
            EXPECT_EQ(d->rec.overlap_dw_info.col[0].state, (s32)MSCB_DW_OPEN);
            EXPECT_EQ(d->blk.dw_state[0], (u32)MSCB_DW_COMMIT_ISSUED);
            d->rec.overlap_nondw_holdq = {};
            set_idle_wr_sram_state_on_all_cols(&d->blk, r, 1, 0);
            nio_core_end_zio(nio_to_zio(n), 0);
            ended(n).count = 1;
        } else {
            EXPECT_EQ(mpscq_take(&d->wr_req_q.list), &r->qnode);
        }
    }
}

// A double-plane DW accepts a commit naming its block or the one an erase
// block above; a single-plane one does not.
TEST_F(v2_dw, CommitNamesTheOpenBlock)
{
    const u32 wb = (u32)(zd_->z.erase_block_size / zd_->z.write_block_size);
    ndm_pbn pbn{};
    ASSERT_EQ(lbn2pbn(&zd_->z, (u64)wb * zd_->z.write_block_size, &pbn), 0);
    const u32 eb = 1u << s_->zinfo[0].eb_shift;
    ASSERT_GE(pbn.RBN, eb);
    for (u32 pt : {3u, 1u}) {
        SCOPED_TRACE(pt);
        sch_mdb_state *d = &s_->mdbs[pbn.du];
        for (u32 c = 0; c < ZN_MAX_COLS; c++) {
            d->blk.dw_state[c] = MSCB_DW_OPEN;
            d->rec.dw_info.col[c].blkb = (s32)(pbn.RBN - eb);
        }
        d->rec.dw_info.plane_type_colmask = pt == 3 ? 0xFF : 0x55;
        const u64 p = pos();
        nio *n = dw(wb, IOU_F_DW_COMMIT);
        if (pt == 3) {
            EXPECT_EQ(entries_since(p).size(), ncols());
            poll();
            EXPECT_EQ(ended(n).count, 1);
        } else {
            do_mopup_comp_work_on_node(s_, 1 << 10, 0, 0);
            EXPECT_EQ(ended(n).count, 1);
            EXPECT_EQ(pos(), p);
            EXPECT_EQ(n->iou[0].p0_status & BLK_STATUS_MASK, NDM_BLOCK_STATUS_INVALID);
        }
    }
}

// noewt-dw: the DW-Start's EWT bit is clear, and the commit goes with ESR.
TEST_F(v2_dw, NoewtDwDropsTheEwtBit)
{
    enable_noewt_dw = 1;
    c_.flags |= 0x80;
    zd_->z.esr_on = 1;
    const u64 p = pos();
    nio *a = dw(0, IOU_F_DW_START);
    auto st = entries_since(p);
    ASSERT_EQ(st.size(), ncols());
    for (const entry &e : st) {
        EXPECT_TRUE((u32)e[1] & 0x40000000u);
        EXPECT_FALSE((u32)e[1] & 0x20000000u);
    }
    poll();
    ASSERT_EQ(ended(a).count, 1);
    const u64 p1 = pos();
    nio *b = dw(0, IOU_F_DW_COMMIT);
    auto cm = entries_since(p1);
    ASSERT_EQ(cm.size(), ncols());
    EXPECT_TRUE(req(b)->sif & MSC_REQ_SI_FLAG_ESR);
    for (const entry &e : cm)
        EXPECT_TRUE(e[0] & BIT(52));
    poll();
    EXPECT_EQ(ended(b).count, 1);
    c_.flags &= ~0x80ull;
}

// The first commit of a queue block is marked on every entry, keeps its
// columns for the status words and never goes with ESR.
TEST_F(v2_dw, FirstCommitIsMarkedAndNeverEsr)
{
    zd_->z.esr_on = 1;
    sch_mdb_state *d = du0();
    for (u32 c = 0; c < ZN_MAX_COLS; c++) {
        d->blk.dw_state[c] = MSCB_DW_OPEN;
        d->rec.dw_info.col[c].blkb = 0;
    }
    d->rec.last_auto_nondw_state = 1; // an ESR candidate
    s_->mscbs[0].rd_path_count[MSC_REQ_OP_DW_COMMIT] = 2048;
    const u64 p = pos();
    u64 next = 0;
    std::vector<entry> cm;
    {
        nio *b = dw(0, IOU_F_DW_COMMIT);
        msc_req *r = req(b);
        cm = entries_since(p);
        EXPECT_TRUE(r->sif & MSC_REQ_SI_FLAG_FORCED_ERR_PKT);
        EXPECT_FALSE(r->sif & MSC_REQ_SI_FLAG_ESR);
        // (Its columns' status words are asked for and taken by the poll the
        // submission runs, so the tag's pending mask is not looked at here.)
        next = s_->mscbs[0].rd_path_count[MSC_REQ_OP_DW_COMMIT];
        poll();
    }
    ASSERT_EQ(cm.size(), ncols());
    for (const entry &e : cm) {
        EXPECT_TRUE(e[0] & BIT(12));
        EXPECT_FALSE(e[0] & BIT(52));
    }
    EXPECT_EQ(next, 2049u);
}

// A DW-Start whose queue block's issue lock is held elsewhere is handed
// to the holder through the non-read queue: the holder builds it.
TEST_F(v2_dw, BusyIssueLockHandsTheStartOver)
{
    sch_mscb_state *m = &s_->mscbs[0];
    ASSERT_TRUE(rq_trylock(&m->issue_lock));
    const u64 p = pos();
    nio *n = dw(0, IOU_F_DW_START);
    EXPECT_EQ(pos(), p);
    EXPECT_EQ(mpscq_peek(&m->non_rdq), &req(n)->qnode);
    EXPECT_EQ(s_->rdq_pending[m->rec.global], 1u);
    drain_non_rdq(s_, m); // what the holder does before its own request
    rq_unlock(&m->issue_lock);
    EXPECT_TRUE(mpscq_empty(&m->non_rdq));
    EXPECT_EQ(entries_since(p).size(), ncols());
    poll();
    EXPECT_EQ(ended(n).count, 1);
}

// Short of mtags a DW-Start waits at the head of its queue and keeps none.
TEST_F(v2_dw, StartShortOfMtagsKeepsNone)
{
    sch_mscb_state *m = &s_->mscbs[0];
    std::vector<int> held;
    for (int t; (t = tagpool_take(&m->dwst)) >= 0;)
        held.push_back(t);
    const u64 p = pos();
    nio *n = dw(0, IOU_F_DW_START);
    EXPECT_EQ(pos(), p);
    EXPECT_EQ(ended(n).count, 0);
    EXPECT_EQ(du0()->blk.dw_state[0], (u32)MSCB_DW_IDLE);
    for (int t : held)
        tagpool_put(&m->dwst, t);
    sch_wrgrp_state *g = container_of(du0()->rec.wrgrp, sch_wrgrp_state, rec);
    ASSERT_TRUE(rq_trylock(&g->drain_lock));
    EXPECT_EQ(drain_wrq(s_, g), 0);
    rq_unlock(&g->drain_lock);
    EXPECT_EQ(entries_since(p).size(), ncols());
    poll();
    EXPECT_EQ(ended(n).count, 1);
}

// A DW-Commit short of credits parks its write queue and keeps its mtags;
// released, it is issued without its checks being made again.
TEST_F(v2_dw, CommitShortOfCreditsKeepsItsMtags)
{
    if (!c_.is_v2) GTEST_SKIP() << "credits meter v2 controllers only";
    ncx_test::throttled_rl t; // below one commit's need
    ASSERT_EQ(t.init(NIO_OP_DW), 0);
    sch_mdb_state *d = du0();
    // Opened on the card too: a commit without its DW-Start fails there.
    nio *st = dw(0, IOU_F_DW_START);
    poll();
    ASSERT_EQ(ended(st).count, 1);
    ASSERT_EQ(d->blk.dw_state[0], (u32)MSCB_DW_OPEN);
    s_->rl = &t.rl;
    const u64 p = pos();
    nio *n = dw(0, IOU_F_DW_COMMIT);
    msc_req *r = req(n);
    EXPECT_EQ(pos(), p);
    EXPECT_TRUE(d->wr_req_q.q.parked.load());
    EXPECT_TRUE(r->sif & MSC_REQ_SI_FLAG_CREDITS);
    ASSERT_NE(r->mtags, nullptr);
    const u16 kept = r->mtags[r->num_mtags - 1];
    EXPECT_EQ(s_->mtags[0][kept].owner_req, r);
    EXPECT_EQ(d->blk.dw_state[0], (u32)MSCB_DW_OPEN);
    // The open block moves: a fresh check would end the commit as invalid.
    d->rec.dw_info.col[0].blkb = 12345;
    t.release();
    sch_wrgrp_state *g = container_of(d->rec.wrgrp, sch_wrgrp_state, rec);
    ASSERT_TRUE(rq_trylock(&g->drain_lock));
    EXPECT_EQ(drain_wrq(s_, g), 0);
    rq_unlock(&g->drain_lock);
    auto cm = entries_since(p);
    ASSERT_EQ(cm.size(), ncols());
    EXPECT_EQ((cm[0][0] & 0xFFF) >> 3, kept);
    poll();
    EXPECT_EQ(ended(n).count, 1);
    EXPECT_EQ(ended(n).result, 0);
    s_->rl = nullptr;
}

// A DW-Start in an open or starting DW is logged with the nio; a state
// beyond the machine's stops the card, for a DW-Start and a DW-Commit.
TEST_F(v2_dw, InvalidStatesAreLoggedOrStopTheCard)
{
    sch_mdb_state *d = du0();
    for (u32 c = 0; c < ZN_MAX_COLS; c++)
        d->blk.dw_state[c] = MSCB_DW_OPEN;
    {
        plat::log_capture log;
        nio *n = dw(0, IOU_F_DW_START);
        do_mopup_comp_work_on_node(s_, 1 << 10, 0, 0);
        EXPECT_EQ(ended(n).count, 1);
        EXPECT_TRUE(log.contains("DW-Start req obtained in invalid state.  Zone="));
        EXPECT_TRUE(log.contains("DWSTART: iot "));
    }
    // Queued behind a wait (a commit waits for its start, a start for its
    // sibling's order mark) and then met in a state beyond the machine's.
    struct row {
        u32 iouf;
        u32 wait_state;
        const char *stop;
    } rows[] = {{IOU_F_DW_START, MSCB_DW_COMMIT_ISSUED, "Invalid MSCB_DW_STATE 7 in dw-start"},
                {IOU_F_DW_COMMIT, MSCB_DW_START_ISSUED, "Invalid MSCB_DW_STATE 7 in dw-commit"}};
    u32 wb = 1;
    sch_wrgrp_state *g = container_of(d->rec.wrgrp, sch_wrgrp_state, rec);
    for (const row &w : rows) {
        SCOPED_TRACE(w.stop);
        for (u32 c = 0; c < ZN_MAX_COLS; c++) {
            d->blk.dw_state[c] = w.wait_state;
            d->rec.dw_info.col[c].blkb = (s32)(wb << s_->zinfo[0].wb_shift);
        }
        nio *n = dw(wb++, w.iouf);
        ASSERT_EQ(ended(n).count, 0);
        for (u32 c = 0; c < ZN_MAX_COLS; c++)
            d->blk.dw_state[c] = 7;
        plat::log_capture log;
        EXPECT_TRUE(ncx_test::parks([&] {
            if (rq_trylock(&g->drain_lock)) {
                drain_wrq(s_, g);
                rq_unlock(&g->drain_lock);
            }
        }));
        EXPECT_TRUE(log.contains(w.stop));
        EXPECT_EQ(ended(n).count, 0);
        // It stayed at the head of its queue.
        EXPECT_EQ(mpscq_take(&du_of(req(n))->wr_req_q.list), &req(n)->qnode);
        s_->frozen = 0;
    }
}

// The column states a DW-Start and a DW-Commit meet, and what each does.
TEST_F(v2_dw, StateMachineTable)
{
    struct row {
        u32 iouf;
        u32 state;
        int ends;     // the nio ends without reaching the card
        u8 status;    // its plane-0 block status then
        bool entries; // entries reach the card
    } rows[] = {
        {IOU_F_DW_START, MSCB_DW_BLOCKED, 1, NDM_BLOCK_STATUS_DW_BLOCKED, false},
        {IOU_F_DW_START, MSCB_DW_START_ISSUED, 1, NDM_BLOCK_STATUS_INVALID, false},
        {IOU_F_DW_START, MSCB_DW_OPEN, 1, NDM_BLOCK_STATUS_INVALID, false},
        {IOU_F_DW_START, MSCB_DW_COMMIT_ISSUED, 0, 0, false}, // waits: no auto non-DW
        {IOU_F_DW_COMMIT, MSCB_DW_BLOCKED, 1, NDM_BLOCK_STATUS_DW_BLOCKED, false},
        {IOU_F_DW_COMMIT, MSCB_DW_IDLE, 1, NDM_BLOCK_STATUS_INVALID, false},
        {IOU_F_DW_COMMIT, MSCB_DW_COMMIT_ISSUED, 1, NDM_BLOCK_STATUS_INVALID, false},
        {IOU_F_DW_COMMIT, MSCB_DW_START_ISSUED, 0, 0, false}, // waits for the start
    };
    u32 wb = 3; // not the first write block of its erase block
    for (const row &w : rows) {
        SCOPED_TRACE(testing::Message() << "iouf " << w.iouf << " state " << w.state);
        sch_mdb_state *d = du0();
        for (u32 c = 0; c < ZN_MAX_COLS; c++) {
            d->blk.dw_state[c] = w.state;
            d->rec.dw_info.col[c].blkb = (s32)(wb * (1u << s_->zinfo[0].wb_shift));
        }
        const u64 p = pos();
        nio *n = dw(wb, w.iouf);
        do_mopup_comp_work_on_node(s_, 1 << 10, 0, 0);
        EXPECT_EQ(ended(n).count, w.ends);
        if (w.ends) {
            EXPECT_EQ(n->iou[0].p0_status & BLK_STATUS_MASK, w.status);
        }
        EXPECT_EQ(pos() != p, w.entries);
        if (!w.ends) {
            // Left at the head of its queue: take it back for the next row.
            msc_req *r = req(n);
            EXPECT_EQ(mpscq_take(&du_of(r)->wr_req_q.list), &r->qnode);
        }
        if (w.state == MSCB_DW_BLOCKED && w.iouf == IOU_F_DW_START) {
            // The blocked write block is recorded for the write-order check.
            sch_mscb_state *m = container_of(req(n)->mscb, sch_mscb_state, rec);
            const sch_zone_info &zi = s_->zinfo[0];
            const u32 rbn = req(n)->phys_loc.RBN;
            ASSERT_NE(m->wro.last_blocked[0], nullptr);
            EXPECT_EQ(m->wro.last_blocked[0][rbn >> zi.eb_shift],
                      (rbn >> zi.wb_shift) % (1u << (zi.eb_shift - zi.wb_shift)));
            EXPECT_NE(m->wro.last_blocked[0][rbn >> zi.eb_shift], 0u);
        }
        wb++;
    }
}

// A DW-Start that ends without reaching the card still counts in its DU's
// DW-Start sequence: DW-Starts of sibling DUs queued after it do not wait
// for it for ever.
TEST_F(v2_dw, UnissuedStartCountsForTheWriteGroupOrder)
{
    sch_mdb_state *d = du0();
    for (u32 c = 0; c < ZN_MAX_COLS; c++)
        d->blk.dw_state[c] = MSCB_DW_BLOCKED;
    const u64 seq = d->rec.wr_drain;
    nio *n = dw(0, IOU_F_DW_START);
    do_mopup_comp_work_on_node(s_, 1 << 10, 0, 0);
    ASSERT_EQ(ended(n).count, 1);
    EXPECT_EQ(d->rec.wr_drain, seq + 1);
    EXPECT_GE(d->rec.wr_drain, d->rec.wr_submit);
}

// A full-width DW-Start with another behind it and ESR usable opens the DW
// without a command and waits on the hold list; the auto non-DW commit
// (bit 29 and a program word 1) ends it with the commit's statuses.
TEST_F(v2_dw, AutoNonDwHoldsTheStartUntilTheCommit)
{
    zd_->z.esr_on = 1;
    sch_mdb_state *d = du0();
    d->full_dw_submitted.store(2);
    const u64 p0 = pos();
    nio *a = dw(0, IOU_F_DW_START);
    msc_req *ra = req(a);
    EXPECT_EQ(pos(), p0);
    EXPECT_TRUE(ra->sif & MSC_REQ_SI_FLAG_AUTO_COMMIT);
    EXPECT_EQ(d->rec.nondw_holdq.first, &ra->hlink);
    for (u32 c = 0; c < ncols(); c++)
        EXPECT_EQ(d->blk.dw_state[c], (u32)MSCB_DW_OPEN);
    poll();
    EXPECT_EQ(ended(a).count, 0);

    nio *b = dw(0, IOU_F_DW_COMMIT);
    msc_req *rb = req(b);
    auto cm = entries_since(p0);
    ASSERT_EQ(cm.size(), ncols());
    EXPECT_TRUE(cm[0][0] & BIT(29));
    EXPECT_FALSE(cm[0][0] & BIT(28));
    EXPECT_TRUE(cm[0][0] & BIT(52)); // ESR
    EXPECT_TRUE(gw2::is_cmd_word(true, (u32)cm[0][1]));
    EXPECT_EQ(gw2::w1_sram_page(true, cm[0][1]), dw_sram_slot(d, 0, rb->sram_idx[0])->page);
    poll();
    EXPECT_EQ(ended(a).count, 1);
    EXPECT_EQ(ended(b).count, 1);
    EXPECT_EQ(ended(b).result, 0);
    EXPECT_EQ(d->rec.nondw_holdq.first, nullptr);
    for (u32 c = 0; c < ncols(); c++)
        EXPECT_EQ(d->blk.dw_state[c], (u32)MSCB_DW_IDLE);
    EXPECT_EQ(model_->engine_counters().dw_starts, 0u);
}

// A held DW-Start takes a two-plane commit's statuses: its one status is
// the worse of the two.
TEST_F(v2_dw, HeldRequestTakesTheWorseStatus)
{
    zd_->z.esr_on = 1;
    sch_mdb_state *d = du0();
    d->full_dw_submitted.store(2);
    nio *a = dw(0, IOU_F_DW_START);
    msc_req *ra = req(a);
    ASSERT_EQ(d->rec.nondw_holdq.first, &ra->hlink);
    // A commit that the error analysis left with two plane statuses.
    msc_req c{};
    commit_of(ra, &c);
    c.sif = MSC_REQ_SI_FLAG_AUTO_COMMIT | MSC_REQ_SI_FLAG_COMP_DONE;
    c.rqf |= IOU_F_DOUBLE_PLANE;
    iounit u{};
    u.p0_status = NDM_BLOCK_STATUS_CE;
    u.p1_status = NDM_BLOCK_STATUS_ALT1_USED;
    c.iou = &u;
    c.zio = nullptr;
    do_sch_updates_on_comp_for_dwcommit(&c);
    do_mopup_comp_work_on_node(s_, 1 << 10, 0, 0);
    EXPECT_EQ(ended(a).count, 1);
    EXPECT_EQ(ra->num_plane_status, 1u);
    EXPECT_EQ(ra->plane_status[0], (u8)NDM_BLOCK_STATUS_ALT1_USED);
    EXPECT_EQ(d->rec.nondw_holdq.first, nullptr);
}

// A failed commit blocks the DU: columns with data in the write cache get
// a recovery read, the others free their write-SRAM blocks.
TEST_F(v2_dw, FailedCommitBlocksAndStartsRecovery)
{
    nio *a = dw(0, IOU_F_DW_START);
    poll();
    ASSERT_EQ(ended(a).count, 1);
    sch_mdb_state *d = du_of(req(a));
    msc_req c{};
    commit_of(req(a), &c);
    c.sif = MSC_REQ_SI_FLAG_ALT_USED;
    c.zio = nullptr;
    c.iou = nullptr;
    d->rdbdw.plane_type = 1; // column 0 only is in the write cache
    d->recov_pending = 0;
    do_sch_updates_on_comp_for_dwcommit(&c);
    for (u32 k = 0; k < ncols(); k++)
        EXPECT_EQ(d->blk.dw_state[k], (u32)MSCB_DW_BLOCKED) << k;
    EXPECT_TRUE(d->rdb_col[0].flags & RDBDW_F_RECOV);
    // Column 0's recovery batch is queued on the read queue.
    EXPECT_EQ(d->recov_pending, 0u);
    EXPECT_EQ(d->recov_busy, 1u);
    sch_mscb_state *m = rq_mscb(&d->recov[0]);
    u32 queued = 0;
    while (mpscq_node *n = mpscq_take(&m->rd_req_q.list)) {
        const msc_req *r = container_of(n, msc_req, qnode);
        EXPECT_EQ(r->num_cols, 1u);
        EXPECT_EQ(r->cols[0], 0u);
        queued++;
    }
    EXPECT_GT(queued, 0u);
    d->recov_busy = 0;
    EXPECT_EQ(dw_sram_slot(d, 0, c.sram_idx[0])->state, WR_SRAM_BUSY);
    for (u32 k = 1; k < ncols(); k++)
        EXPECT_EQ(dw_sram_slot(d, k, c.sram_idx[k])->state, WR_SRAM_IDLE) << k;
}

// A DW-Commit's early completion keeps its tag on the DU and leaves the
// counted responses alone; a second one overwrites the tag.
TEST_F(v2_dw, CommitEarlyCompletionSavesTheTag)
{
    nio *a = dw(0, IOU_F_DW_START);
    poll();
    ASSERT_EQ(ended(a).count, 1);
    msc_req *r = req(a);
    sch_mdb_state *d = du_of(r);
    const int t = tagpool_take(&d->bewr);
    ASSERT_GE(t, 0);
    msc_req c{};
    commit_of(r, &c);
    mtag_record *rec = &s_->mtags[0][t];
    rec->owner_req = &c;
    rec->stats.ctr0_exp++;
    const u64 got = rec->stats.ctr0_got;
    process_early_completion_resp(s_, 0, ((u32)t << 3) + 1);
    EXPECT_EQ(d->saved_commit_tag, ((u32)t << 3) + 1);
    process_early_completion_resp(s_, 0, ((u32)t << 3) + 2);
    EXPECT_EQ(d->saved_commit_tag, ((u32)t << 3) + 2);
    EXPECT_EQ(rec->stats.ctr0_got, got);
    rec->stats.ctr0_exp--;
    rec->owner_req = nullptr;
    tagpool_put(&d->bewr, t);
}

// An erase held for the DU's writes goes when a commit's issue leaves no
// write of the DU outstanding, or reaches the hold's window; a commit that
// ends without issue counts as issued. Counted on the way: the DU's
// noewt-dw statistics.
TEST_F(v2_dw, CommitIssueReleasesTheEraseWriteHold)
{
    nio *a = dw(0, IOU_F_DW_START);
    poll();
    ASSERT_EQ(ended(a).count, 1);
    sch_mdb_state *d = du_of(req(a));
    sch_mscb_state *m = rq_mscb(req(a));
    auto hold = [&](s64 window) {
        m->er_wr_hold = 1;
        m->er_wr_window = window;
        d->rec.er_blocked_wr = 1;
        s_->erq_pending[m->rec.global] = 0;
    };
    auto issued = [&] { return (s64)(d->wr_qos_issued[0] + d->wr_qos_issued[1]); };
    // Another write of the DU still to come: the hold stays.
    hold(issued() + 100);
    d->wr_qos_submitted[1]++;
    nio *b = dw(0, IOU_F_DW_COMMIT);
    EXPECT_EQ(m->er_wr_hold, 1u);
    EXPECT_EQ(s_->erq_pending[m->rec.global], 0u);
    poll();
    ASSERT_EQ(ended(b).count, 1);
    // The window reached.
    nio *a2 = dw(1, IOU_F_DW_START);
    poll();
    hold(issued() + 1);
    nio *b2 = dw(1, IOU_F_DW_COMMIT);
    EXPECT_EQ(m->er_wr_hold, 0u);
    EXPECT_EQ(d->rec.er_blocked_wr, 0u);
    EXPECT_EQ(s_->erq_pending[m->rec.global], 1u);
    poll();
    EXPECT_EQ(ended(a2).count, 1);
    EXPECT_EQ(ended(b2).count, 1);
    // A commit ended without issue (its column blocked), the last write.
    d->wr_qos_submitted[1]--;
    hold(issued() + 100);
    for (u32 c = 0; c < ZN_MAX_COLS; c++)
        d->blk.dw_state[c] = MSCB_DW_BLOCKED;
    nio *b3 = dw(2, IOU_F_DW_COMMIT);
    do_mopup_comp_work_on_node(s_, 1 << 10, 0, 0);
    EXPECT_EQ(ended(b3).count, 1);
    EXPECT_EQ(m->er_wr_hold, 0u);
    EXPECT_EQ(s_->erq_pending[m->rec.global], 1u);
    EXPECT_EQ(d->wr_qos_submitted[0], d->wr_qos_issued[0]);
}

// A DW without EWT: its DW-Start keeps the nio's user-buffer descriptor
// and plane count for reads of its data; its commit counts "noewt-dw" and,
// sent with ESR, "noewt-dw-with-ESR".
TEST_F(v2_dw, NoewtDwKeepsTheUserBuffersAndCounts)
{
    enable_noewt_dw = 1;
    zd_->z.esr_on = 1;
    dma_desc ud = {0x1000, 0x2000, zd_->z.write_block_size};
    nio *a = make_nio(NIO_OP_DW, 0, zd_->z.data_write_block_size, IOU_F_DW_START);
    a->dma_map = reinterpret_cast<pci_map *>(&ud);
    submit(a);
    poll();
    ASSERT_EQ(ended(a).count, 1);
    sch_mdb_state *d = du_of(req(a));
    EXPECT_EQ(d->dw_noewt[DW_CTX_NORMAL], 1u);
    EXPECT_EQ(d->rdbdw.udesc[0], &ud);
    EXPECT_EQ(d->rdbdw.udesc[1], nullptr);
    EXPECT_EQ(d->rdbdw.two_plane, 0);
    const u64 n0 = d->stats.ctrs[MDB_NOEWT_DW], e0 = d->stats.ctrs[MDB_NOEWT_DW_ESR];
    nio *b = dw(0, IOU_F_DW_COMMIT);
    EXPECT_EQ(d->stats.ctrs[MDB_NOEWT_DW], n0 + 1);
    EXPECT_EQ(d->stats.ctrs[MDB_NOEWT_DW_ESR], e0 + 1);
    EXPECT_TRUE(req(b)->sif & MSC_REQ_SI_FLAG_ESR);
    poll();
    EXPECT_EQ(ended(b).count, 1);
}

// The zone of a card that grants combined commits (WOW): two DUs a queue
// block, rebuilt over the same card with the port's WOW parameters.
class v2_dw_wow : public v2_dw
{
  protected:
    void SetUp() override
    {
        v2_dw::SetUp();
        if (HasFatalFailure()) return;
        sch_dev_state_cleanup(s_);
        state_made_ = false;
        zone_layout_cleanup(&zd_->z);
        zone_made_ = false;
        np_.wow_mode = NAND_WOW_MODE_WOW;
        np_.flags |= NAND_F_WOW;
        c_ = {};
        zone_card_from_params(&np_, 4096 / 8, &c_);
        const u32 n = zone_build_chan_entries(&c_, chans_);
        *map_ = {};
        // Half the slices: twice the DUs a slice fit the test's page pool.
        const zone_fmt f = {8, model_->row_bytes(), 0x3, 0, 1, 1};
        ASSERT_EQ(zone_layout_init(&zd_->z, &c_, 0, 0, "a", &f, nullptr, chans_, n, map_.get()), 0);
        zone_made_ = true;
        sch_zone *zones[] = {&zd_->z};
        ASSERT_EQ(sch_dev_state_init(s_, &c_, zones, 1, pc_->pdev, "a", nullptr, 1), 0);
        state_made_ = true;
        zd_->z.frozen = &s_->frozen;
        zone_io_init(zd_.get(), &ctrs_);
        comp_state_attach(s_, 0, nullptr, nullptr);
        dw_ready();
        // Commits combine when they go without EWT (the card's 0x80).
        enable_noewt_dw = 1;
        zd_->z.esr_on = 1;
        ASSERT_EQ(s_->mscbs[0].ndus_made, 2u);
        // Time stands still unless the test moves it: the card holds a
        // commit's completion for its window.
        plat::clock_set_mode(plat::clock_mode::manual);
        model_->set_wow(true, 1000000);
    }
    void TearDown() override
    {
        model_->set_wow(false);
        plat::clock_set_mode(plat::clock_mode::virtual_time);
        v2_dw::TearDown();
    }
    // A DW nio of the queue block's DU k (0 or 1) at write block `wb`.
    nio *dw_of(u32 k, u32 wb, u32 iouf)
    {
        const u64 du = s_->mscbs[0].dus[k]->rec.du;
        return submit(make_nio(NIO_OP_DW,
                               (du << zd_->z.l2p->du_shift) + (u64)wb * zd_->z.write_block_size,
                               zd_->z.data_write_block_size, iouf));
    }
    // Polls, the clock moved on by `ns` each round, until `done` holds:
    // the card's poster hands over what is due in a thread of its own.
    bool poll_until(u64 ns, const std::function<bool()> &done)
    {
        return ncx_test::eventually([&] {
            plat::clock_advance_ns(ns);
            poll(1);
            return done();
        });
    }
};

// Commits of the two DUs one after the other: the second goes without a
// dependency (a combined commit) and its completion completes the first
// through the tag the first's early completion left; each nio ends once,
// the columns idle, no tag counted twice.
TEST_F(v2_dw_wow, CombinedCommitCompletesItsPartner)
{
    sch_mdb_state *d0 = s_->mscbs[0].dus[0], *d1 = s_->mscbs[0].dus[1];
    const u32 n = ncols();
    nio *sa = dw_of(0, 0, IOU_F_DW_START);
    ASSERT_TRUE(poll_until(1000, [&] { return ended(sa).count == 1; }));
    nio *ca = dw_of(0, 0, IOU_F_DW_COMMIT);
    // Its early completion comes; its completion waits on the card.
    ASSERT_TRUE(poll_until(1000, [&] { return d0->saved_commit_tag != DW_NO_SAVED_TAG; }));
    EXPECT_EQ(ended(ca).count, 0);
    for (u32 c = 0; c < n; c++)
        EXPECT_EQ(d0->blk.dw_state[c], (u32)MSCB_DW_COMMIT_ISSUED) << c;
    // The sibling's DW.
    nio *sb = dw_of(1, 0, IOU_F_DW_START);
    ASSERT_TRUE(poll_until(1000, [&] { return ended(sb).count == 1; }));
    EXPECT_EQ(ended(ca).count, 0);
    const u64 p = pos();
    nio *cb = dw_of(1, 0, IOU_F_DW_COMMIT);
    auto cm = entries_since(p);
    ASSERT_EQ(cm.size(), n);
    EXPECT_EQ(d1->dw_wow, 1);
    for (u32 c = 0; c < n; c++)
        EXPECT_EQ(cm[c][0] & (gw2::W0_DEP1 | gw2::W0_DEP2), 0u) << c;
    ASSERT_TRUE(poll_until(100000, [&] { return ended(cb).count == 1; }));
    EXPECT_EQ(model_->wow_combined(), 1u);
    EXPECT_EQ(ended(ca).count, 1);
    EXPECT_EQ(ended(ca).result, 0);
    EXPECT_EQ(ended(cb).count, 1);
    EXPECT_EQ(ended(cb).result, 0);
    for (u32 c = 0; c < n; c++) {
        EXPECT_EQ(d0->blk.dw_state[c], (u32)MSCB_DW_IDLE) << c;
        EXPECT_EQ(d1->blk.dw_state[c], (u32)MSCB_DW_IDLE) << c;
    }
    EXPECT_EQ(d0->saved_commit_tag, DW_NO_SAVED_TAG);
    EXPECT_EQ(d0->rec.pend_commit_sp, 0);
    EXPECT_EQ(d1->rec.pend_commit_sp, 0);
    EXPECT_EQ(s_->frozen, 0u);
    // The next commit after a completed one is not combined.
    nio *sa2 = dw_of(0, 1, IOU_F_DW_START);
    ASSERT_TRUE(poll_until(1000, [&] { return ended(sa2).count == 1; }));
    nio *ca2 = dw_of(0, 1, IOU_F_DW_COMMIT);
    EXPECT_EQ(d0->dw_wow, 0);
    ASSERT_TRUE(poll_until(100000, [&] { return ended(ca2).count == 1; }));
    EXPECT_EQ(model_->wow_combined(), 1u);
}

} // namespace

// A commit that waited for credits holding its mtags, then ends at the
// resumed entry checks (its zone found degraded with a column of it half
// skipped), ends its DW too: what the DW held hears the commit's status,
// its columns go idle and its write-SRAM blocks free, so the DU's next DW
// opens on them and commits. Rows: a DW the card opened, one opened in auto
// non-DW mode with its DW-Start held, and one opened in the overlap context
// while the previous DW committed.
TEST_F(v2_dw, CommitEndingAfterItsCreditWaitEndsItsDw)
{
    if (!c_.is_v2) GTEST_SKIP() << "credits meter v2 controllers only";
    sch_mdb_state *d = du0();
    sch_wrgrp_state *g = container_of(d->rec.wrgrp, sch_wrgrp_state, rec);
    struct row {
        const char *what;
        bool autond, overlap;
    } rows[] = {{"opened on the card", false, false},
                {"auto non-DW", true, false},
                {"overlap", true, true}};
    u32 wb = 0;
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        const bool autond = w.autond;
        zd_->z.esr_on = autond ? 1 : 0;
        if (autond) d->full_dw_submitted.store(d->full_dw_issued + 2);
        if (w.overlap) {
            // The previous auto non-DW DW is committing.
            d->rec.last_auto_nondw_state = 1;
            for (u32 c = 0; c < ZN_MAX_COLS; c++)
                d->blk.dw_state[c] = MSCB_DW_COMMIT_ISSUED;
        }
        nio *st = dw(wb, IOU_F_DW_START);
        poll();
        ASSERT_EQ(ended(st).count, autond ? 0 : 1);
        msc_req *rs = req(st);
        ASSERT_EQ(d->rec.overlap_dw_active, w.overlap ? 1 : 0);
        for (u32 c = 0; c < ncols(); c++) {
            ASSERT_EQ(*dw_state_of(d, w.overlap ? DW_CTX_OVERLAP : DW_CTX_NORMAL, c),
                      (u32)MSCB_DW_OPEN)
                << c;
            // That commit's end, which the overlap DW's commit waits for.
            if (w.overlap) d->blk.dw_state[c] = MSCB_DW_IDLE;
        }
        zd_->z.esr_on = 0;

        ncx_test::throttled_rl t;
        ASSERT_EQ(t.init(NIO_OP_DW), 0);
        s_->rl = &t.rl;
        nio *n = dw(wb, IOU_F_DW_COMMIT);
        msc_req *r = req(n);
        ASSERT_TRUE(r->sif & MSC_REQ_SI_FLAG_CREDITS);
        ASSERT_EQ(ended(n).count, 0);
        zd_->z.degraded = 1;
        r->ign_flag[r->cols[0] % MSC_REQ_MAX_COLS] = 1;
        const u64 p = pos();
        t.release();
        ASSERT_TRUE(rq_trylock(&g->drain_lock));
        drain_wrq(s_, g);
        rq_unlock(&g->drain_lock);
        poll();
        zd_->z.degraded = 0;
        s_->rl = nullptr;
        EXPECT_EQ(pos(), p) << "nothing reached the card";
        ASSERT_EQ(ended(n).count, 1);
        EXPECT_EQ(n->iou[0].p0_status & BLK_STATUS_MASK, NDM_BLOCK_STATUS_INVALID);
        EXPECT_EQ(ended(st).count, 1) << "the DW's start never heard back";
        if (autond) {
            EXPECT_EQ(st->iou[0].p0_status & BLK_STATUS_MASK, NDM_BLOCK_STATUS_INVALID);
        }
        EXPECT_EQ(d->rec.nondw_holdq.first, nullptr);
        EXPECT_EQ(d->rec.overlap_nondw_holdq.first, nullptr);
        EXPECT_EQ(d->rec.overlap_dw_active, 0);
        for (u32 c = 0; c < ncols(); c++) {
            EXPECT_EQ(d->blk.dw_state[c], (u32)MSCB_DW_IDLE) << c;
            EXPECT_EQ(dw_sram_slot(d, c, rs->sram_idx[c])->state, (u32)WR_SRAM_IDLE) << c;
            EXPECT_EQ(d->rdb_col[c].wb, -1) << "reads of column " << c << " kept on its SRAM";
        }

        // The DU's next DW on the same block is taken and commits.
        const u64 p2 = pos();
        nio *s2 = dw(wb, IOU_F_DW_START);
        EXPECT_EQ(entries_since(p2).size(), ncols()) << "the DW-Start was not taken";
        poll();
        ASSERT_EQ(ended(s2).count, 1);
        EXPECT_EQ(ended(s2).result, 0);
        nio *c2 = dw(wb, IOU_F_DW_COMMIT);
        poll();
        ASSERT_EQ(ended(c2).count, 1);
        EXPECT_EQ(ended(c2).result, 0);
        for (u32 c = 0; c < ncols(); c++)
            EXPECT_EQ(d->blk.dw_state[c], (u32)MSCB_DW_IDLE) << c;
        wb++;
    }
}

// A Non-DW-WR whose first stage is at the card is not ended while the
// transfer is out, even when its entry checks would end it now (its zone
// found degraded with a slice of it skipped): it waits at the head of its
// queue, and once the transfer is back it ends unissued with its write-SRAM
// blocks free.
TEST_F(v2_dw, NonDwWriteIsNotEndedWhileItsTransferIsOut)
{
    sch_mdb_state *d = du0();
    sch_wrgrp_state *g = container_of(d->rec.wrgrp, sch_wrgrp_state, rec);
    auto drain = [&] {
        ASSERT_TRUE(rq_trylock(&g->drain_lock));
        drain_wrq(s_, g);
        rq_unlock(&g->drain_lock);
    };
    // Held at submission by a block of a previous Non-DW-WR, so that its
    // transfer starts in the test's own drain (the submission of a write
    // reads the responses in polled mode, which would take its end).
    wr_sram_slot *x = dw_sram_slot(d, 0, 0);
    ASSERT_NE(x, nullptr);
    const wr_sram_slot keep = *x;
    *x = {WR_SRAM_BUSY, d->blk.du, MSC_REQ_OP_NONEWT_WR, keep.addr, keep.page};
    const u32 len = (u32)zd_->z.data_write_block_size;
    std::vector<u8> data(len, 0x3C);
    // One slice skipped: its share of the block's data is not sent.
    nio *a = make_nio_buf(NIO_OP_WRITE, 2 * zd_->z.erase_block_size, len - len / (2 * ncols()),
                          data.data(), IOU_F_QUIET | IOU_F_SKIP_SLICE);
    ASSERT_NE(a, nullptr);
    a->iou[0].iou_skip_slice_mask[0] = 1;
    const u64 p = pos();
    ASSERT_EQ(ndm_submit_io(a, 1), 0);
    msc_req *r = req(a);
    ASSERT_EQ(du_of(r), d);
    ASSERT_EQ(pos(), p);
    *x = keep;
    ASSERT_NO_FATAL_FAILURE(drain());
    ASSERT_TRUE(r->sif & MSC_REQ_SI_FLAG_NONEWT_STAGE1) << "its transfer is at the card";
    ASSERT_FALSE(entries_since(p).empty());
    zd_->z.degraded = 1;
    ASSERT_NO_FATAL_FAILURE(drain());
    ASSERT_EQ(ended(a).count, 0) << "ended with its transfer out";
    EXPECT_EQ(mpscq_peek(&d->wr_req_q.list), &r->qnode) << "it waits at the head of its queue";
    // The transfer back: the next pass ends it.
    poll();
    ASSERT_NO_FATAL_FAILURE(drain());
    zd_->z.degraded = 0;
    ASSERT_EQ(ended(a).count, 1);
    EXPECT_TRUE(r->sif & MSC_REQ_SI_FLAG_FAILED_NOISSUE);
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % MSC_REQ_MAX_COLS;
        EXPECT_EQ(dw_sram_slot(d, c, r->sram_idx[c])->state, (u32)WR_SRAM_IDLE) << c;
    }
}

// A committed DW's read-before-DW record outlives its write-SRAM block: once
// the block is free, the DU's next write may take it. A read of the committed
// block then comes from NAND, not from the other write's data in the block.
// Here a write without DW to the next erase block takes it.
TEST_F(v2_dw, ReadAfterReuseByAWriteWithoutDw)
{
    std::vector<u8> other;
    read_after_reuse([&](msc_req *) -> msc_req * {
        nio *w = write_eb1(other, 0x3C);
        poll();
        if (!w || ended(w).count != 1 || ended(w).result) return nullptr;
        return req(w);
    });
}

// A committed block read after the next DW took its write-SRAM block (still
// open, its data in the block; its DW-Start names its own block in the
// record).
TEST_F(v2_dw, ReadAfterReuseByTheNextDw)
{
    const u32 B = (u32)(zd_->z.erase_block_size / zd_->z.write_block_size);
    nio *s = nullptr;
    read_after_reuse([&](msc_req *) -> msc_req * {
        s = dw(B, IOU_F_DW_START | IOU_F_NO_NOEWT_DW);
        poll();
        if (!s || ended(s).count != 1 || ended(s).result) return nullptr;
        fill(req(s), 0x3C);
        return req(s);
    });
    if (!s) return;
    nio *c = dw(B, IOU_F_DW_COMMIT | IOU_F_NO_NOEWT_DW);
    poll();
    EXPECT_EQ(ended(c).count, 1);
}

// An overlap DW opened while the DU's DW committed: the DU's states read idle
// once the commit is done, yet the record is the open overlap DW's and its
// data is only in write SRAM.
TEST_F(v2_dw, OpenOverlapDwStillReadFromSram)
{
    const u32 n = ncols(), rb = (u32)zd_->z.read_block_size;
    nio *a = dw(0, IOU_F_DW_START | IOU_F_NO_NOEWT_DW);
    poll();
    ASSERT_EQ(ended(a).count, 1);
    msc_req *ra = req(a);
    sch_mdb_state *d = du_of(ra);
    ASSERT_NO_FATAL_FAILURE(fill(ra, 0xA5));
    u32 keep[ZN_MAX_COLS];
    for (u32 c = 0; c < n; c++) {
        keep[c] = d->blk.dw_state[c];
        d->blk.dw_state[c] = MSCB_DW_IDLE;
    }
    d->rec.overlap_dw_active = 1;
    std::vector<u8> got(rb, 0x5A);
    nio *r = submit(make_nio_buf(NIO_OP_READ, 0, rb, got.data()));
    ASSERT_NE(r, nullptr);
    poll();
    d->rec.overlap_dw_active = 0;
    for (u32 c = 0; c < n; c++)
        d->blk.dw_state[c] = keep[c];
    ASSERT_EQ(ended(r).count, 1);
    EXPECT_EQ(ended(r).result, 0);
    EXPECT_EQ(req(r)->rdbdw_mask, (1u << n) - 1);
    for (u32 x = 0; x < rb; x++)
        ASSERT_EQ(got[x], 0xA5) << "off " << x;
    nio *b = dw(0, IOU_F_DW_COMMIT | IOU_F_NO_NOEWT_DW);
    poll();
    EXPECT_EQ(ended(b).count, 1);
}

namespace
{
// A commit's early completion, as the completion side takes it off the ring:
// a fake DW-Commit over `start`'s DW, on one of the DU's commit tags for the
// while (the DU's writes need the tag after).
struct early_commit {
    msc_req c{};
    bool done = false;
    early_commit(sch_dev_state *s, sch_mdb_state *d, const msc_req *start,
                 void (*commit_of)(const msc_req *, msc_req *))
    {
        commit_of(start, &c);
        const int t = tagpool_take(&d->bewr);
        if (t < 0) return;
        s->mtags[0][t].owner_req = &c;
        process_early_completion_resp(s, 0, ((u32)t << 3) + 1);
        s->mtags[0][t].owner_req = nullptr;
        tagpool_put(&d->bewr, t);
        done = true;
    }
};
} // namespace

// A reader of the open DW is still out when the commit's early completion
// comes. The block stays the readers' until the last is done: a write without
// DW takes another, a later read still copies the DW's data from it, and the
// last reader's end frees it.
TEST_F(v2_dw, ReaderAtACommitsEarlyCompletionKeepsItsBlock)
{
    const u32 n = ncols(), rb = (u32)zd_->z.read_block_size;
    nio *a = dw(0, IOU_F_DW_START | IOU_F_NO_NOEWT_DW);
    poll();
    ASSERT_EQ(ended(a).count, 1);
    msc_req *ra = req(a);
    sch_mdb_state *d = du_of(ra);
    ASSERT_NO_FATAL_FAILURE(fill(ra, 0xA5));
    // The reader, pinned as the read issue pins (the card answers a real
    // one before the test could bring the early completion in between).
    msc_req out{};
    reader_out(ra, out);
    early_commit e(s_, d, ra, commit_of);
    ASSERT_TRUE(e.done);
    for (u32 c = 0; c < n; c++)
        EXPECT_EQ(dw_sram_slot(d, c, ra->sram_idx[c])->state, WR_SRAM_HELD) << c;
    std::vector<u8> other;
    nio *w = write_eb1(other, 0x3C);
    poll();
    ASSERT_EQ(ended(w).count, 1);
    EXPECT_EQ(ended(w).result, 0);
    EXPECT_NE(req(w)->sram_idx[0], ra->sram_idx[0]);
    std::vector<u8> got(rb, 0x5A);
    nio *r = submit(make_nio_buf(NIO_OP_READ, 0, rb, got.data()));
    ASSERT_NE(r, nullptr);
    poll();
    ASSERT_EQ(ended(r).count, 1);
    EXPECT_EQ(ended(r).result, 0);
    EXPECT_EQ(req(r)->rdbdw_mask, (1u << n) - 1);
    for (u32 x = 0; x < rb; x++)
        ASSERT_EQ(got[x], 0xA5) << "off " << x;
    for (u32 c = 0; c < n; c++)
        EXPECT_EQ(dw_sram_slot(d, c, ra->sram_idx[c])->state, WR_SRAM_HELD) << c;
    do_sch_updates_on_comp_for_rd_slow(&out);
    for (u32 c = 0; c < n; c++)
        EXPECT_EQ(dw_sram_slot(d, c, ra->sram_idx[c])->state, WR_SRAM_IDLE) << c;
}

// Through a real commit (early completion and completion off the ring): a
// reader still out keeps the DW's block held, whether the DW's block is the
// DU's first or second (readers count by the block's parity), and its end
// frees it.
TEST_F(v2_dw, ReaderOutThroughTheCommitKeepsTheBlock)
{
    const u32 n = ncols();
    for (const u32 want : {0u, 1u}) {
        SCOPED_TRACE(want);
        sch_mdb_state *d = du0();
        // The blocks before `want` busy for another DU's write.
        std::vector<wr_sram_slot *> taken;
        for (u32 c = 0; c < n; c++)
            for (u32 j = 0; j < want; j++) {
                wr_sram_slot *x = dw_sram_slot(d, c, j);
                ASSERT_NE(x, nullptr);
                ASSERT_EQ(x->state, WR_SRAM_IDLE);
                *x = {WR_SRAM_BUSY, d->blk.du + 1, MSC_REQ_OP_NONEWT_WR, x->addr, x->page};
                taken.push_back(x);
            }
        // Each row on the next write block.
        nio *a = dw(want, IOU_F_DW_START | IOU_F_NO_NOEWT_DW);
        poll();
        ASSERT_EQ(ended(a).count, 1);
        msc_req *ra = req(a);
        ASSERT_EQ(du_of(ra), d);
        ASSERT_EQ(ra->sram_idx[0], want);
        msc_req out{};
        reader_out(ra, out);
        nio *b = dw(want, IOU_F_DW_COMMIT | IOU_F_NO_NOEWT_DW);
        poll();
        ASSERT_EQ(ended(b).count, 1);
        EXPECT_EQ(ended(b).result, 0);
        for (u32 c = 0; c < n; c++)
            EXPECT_EQ(dw_sram_slot(d, c, want)->state, WR_SRAM_HELD) << c;
        do_sch_updates_on_comp_for_rd_slow(&out);
        for (u32 c = 0; c < n; c++)
            EXPECT_EQ(dw_sram_slot(d, c, want)->state, WR_SRAM_IDLE) << c;
        for (wr_sram_slot *x : taken)
            *x = {WR_SRAM_IDLE, WR_SRAM_NO_DU, WR_SRAM_NO_OP, x->addr, x->page};
    }
}

// Until the end of the scope: each operation of the kind `op` (programs
// unless named) takes 1 ms of the card's time, and that time passes only
// when the test moves the clock.
struct slow_ops {
    static constexpr u64 op_ns = 1000000;
    ncxcard::nand_array *nand;
    ncxcard::nand_timing was;
    explicit slow_ops(ncxcard::nand_array *n,
                      u64 ncxcard::nand_timing::*op = &ncxcard::nand_timing::program_ns)
        : nand(n), was(n->timing())
    {
        ncxcard::nand_timing t = was;
        t.*op = op_ns;
        nand->set_timing(t);
        plat::clock_set_mode(plat::clock_mode::manual);
    }
    ~slow_ops()
    {
        nand->set_timing(was);
        plat::clock_set_mode(plat::clock_mode::virtual_time);
    }
};

// After a commit's early completion a write without DW takes its block; the
// commit's completion, which comes after, leaves the block to that write. The
// write's program waits for the clock (the card answers it only then).
TEST_F(v2_dw, CommitsCompletionLeavesItsBlockToTheWriteThatTookIt)
{
    nio *a = dw(0, IOU_F_DW_START | IOU_F_NO_NOEWT_DW);
    poll();
    ASSERT_EQ(ended(a).count, 1);
    msc_req *ra = req(a);
    sch_mdb_state *d = du_of(ra);
    early_commit e(s_, d, ra, commit_of);
    ASSERT_TRUE(e.done);
    slow_ops slow(model_->nand());
    std::vector<u8> other;
    nio *w = write_eb1(other, 0x3C);
    ASSERT_NE(w, nullptr);
    msc_req *rw = req(w);
    ASSERT_EQ(rw->sram_idx[0], ra->sram_idx[0]) << "the case needs the block taken";
    const wr_sram_slot *sl = dw_sram_slot(d, 0, ra->sram_idx[0]);
    ASSERT_EQ(sl->state, WR_SRAM_BUSY);
    do_sch_updates_on_comp_for_dwcommit(&e.c);
    EXPECT_EQ(sl->state, WR_SRAM_BUSY);
    EXPECT_EQ(sl->op, (u32)MSC_REQ_OP_NONEWT_WR);
    EXPECT_TRUE(ncx_test::eventually([&] {
        plat::clock_advance_ns(slow.op_ns);
        poll(1);
        return ended(w).count == 1;
    }));
    EXPECT_EQ(ended(w).result, 0);
}

// A read between a commit's early completion and its completion, after a
// write without DW took the block: the committed data comes from NAND.
TEST_F(v2_dw, ReadBetweenACommitsEarlyCompletionAndItsEnd)
{
    const u32 n = ncols();
    u32 keep[ZN_MAX_COLS] = {};
    std::vector<u8> other;
    std::unique_ptr<early_commit> e;
    read_after_reuse([&](msc_req *start) -> msc_req * {
        sch_mdb_state *d = du_of(start);
        for (u32 c = 0; c < n; c++) {
            keep[c] = d->blk.dw_state[c];
            d->blk.dw_state[c] = MSCB_DW_COMMIT_ISSUED;
        }
        e = std::make_unique<early_commit>(s_, d, start, commit_of);
        if (!e->done) return nullptr;
        nio *w = write_eb1(other, 0x3C);
        poll();
        if (!w || ended(w).count != 1 || ended(w).result) return nullptr;
        return req(w);
    });
    for (u32 c = 0; c < n; c++)
        if (keep[c]) du0()->blk.dw_state[c] = keep[c];
}

// Readers count per write-SRAM block, not per block parity: a column of this
// card has four blocks, so a DW may take block 2 while a reader of block 0 is
// out. Block 0 pinned by a reader of the first DW, block 1 taken by another
// DU's write, the second DW takes block 2 (with a reader of its own or not);
// each block stays held only while a reader of its own is out.
TEST_F(v2_dw, ReadersCountPerBlock)
{
    const u32 n = ncols();
    u32 wb = 0;
    for (const bool second_reader : {false, true}) {
        SCOPED_TRACE(second_reader);
        sch_mdb_state *d = du0();
        ASSERT_GE(d->blk.sram_slots - d->blk.sram_base[0], 3u) << "the case needs three blocks";
        nio *a = dw(wb, IOU_F_DW_START | IOU_F_NO_NOEWT_DW);
        poll();
        ASSERT_EQ(ended(a).count, 1);
        msc_req *ra = req(a);
        ASSERT_EQ(du_of(ra), d);
        ASSERT_EQ(ra->sram_idx[0], 0u);
        msc_req r0{};
        reader_out(ra, r0);
        nio *b = dw(wb++, IOU_F_DW_COMMIT | IOU_F_NO_NOEWT_DW);
        poll();
        ASSERT_EQ(ended(b).count, 1);
        std::vector<wr_sram_slot *> taken;
        for (u32 c = 0; c < n; c++) {
            ASSERT_EQ(dw_sram_slot(d, c, 0)->state, WR_SRAM_HELD) << c;
            wr_sram_slot *x = dw_sram_slot(d, c, 1);
            ASSERT_EQ(x->state, WR_SRAM_IDLE) << c;
            *x = {WR_SRAM_BUSY, d->blk.du + 1, MSC_REQ_OP_NONEWT_WR, x->addr, x->page};
            taken.push_back(x);
        }
        nio *a2 = dw(wb, IOU_F_DW_START | IOU_F_NO_NOEWT_DW);
        poll();
        ASSERT_EQ(ended(a2).count, 1);
        msc_req *ra2 = req(a2);
        ASSERT_EQ(ra2->sram_idx[0], 2u);
        msc_req r2{};
        if (second_reader) reader_out(ra2, r2);
        nio *b2 = dw(wb++, IOU_F_DW_COMMIT | IOU_F_NO_NOEWT_DW);
        poll();
        ASSERT_EQ(ended(b2).count, 1);
        EXPECT_EQ(ended(b2).result, 0);
        for (u32 c = 0; c < n; c++)
            EXPECT_EQ(dw_sram_slot(d, c, 2)->state, second_reader ? WR_SRAM_HELD : WR_SRAM_IDLE)
                << c;
        do_sch_updates_on_comp_for_rd_slow(&r0);
        for (u32 c = 0; c < n; c++) {
            EXPECT_EQ(dw_sram_slot(d, c, 0)->state, WR_SRAM_IDLE) << c;
            EXPECT_EQ(dw_sram_slot(d, c, 2)->state, second_reader ? WR_SRAM_HELD : WR_SRAM_IDLE)
                << c;
        }
        if (second_reader) do_sch_updates_on_comp_for_rd_slow(&r2);
        for (u32 c = 0; c < n; c++)
            for (u32 j : {0u, 2u})
                EXPECT_EQ(dw_sram_slot(d, c, j)->state, WR_SRAM_IDLE) << c << " " << j;
        for (wr_sram_slot *x : taken)
            *x = {WR_SRAM_IDLE, WR_SRAM_NO_DU, WR_SRAM_NO_OP, x->addr, x->page};
        for (u32 c = 0; c < n; c++)
            for (u32 j = 0; j < WR_SRAM_SLOTS; j++)
                d->rdb_col[c].sram_ref[j] = 0;
    }
}

namespace
{
// A DW on write block 0 whose commit the card fails (its data in write SRAM,
// its recovery batch queued), and the DU's next write block on the card.
class v2_dw_failed : public ncx_test::v2_failed_commit
{
  protected:
    // The failed DW, up to its queued recovery batch.
    void fail_dw()
    {
        nio *a = submit(make_nio(NIO_OP_DW, 0, zd_->z.data_write_block_size, IOU_F_DW_START));
        ASSERT_NE(a, nullptr);
        poll();
        ASSERT_EQ(ended(a).count, 1);
        ra_ = req(a);
        d_ = du_of(ra_);
        m_ = rq_mscb(&d_->recov[0]);
        ASSERT_NE(m_, nullptr);
        ASSERT_NO_FATAL_FAILURE(fill_sram(ra_, dw_recov_plane0_count(s_, d_)));
        ASSERT_NO_FATAL_FAILURE(fail_column0(ra_));
        nio *b = nullptr;
        ASSERT_NO_FATAL_FAILURE(b = commit_polled());
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(ended(b).count, 1);
        ASSERT_EQ(d_->blk.dw_state[0], (u32)MSCB_DW_BLOCKED);
        ASSERT_EQ(d_->recov_busy, 1u);
    }
    // The read queue served and the ring polled until `done`.
    bool serve(const std::function<bool()> &done)
    {
        bool ok = false;
        unfrozen([&] {
            for (u32 k = 0; k < 64 && !(ok = done()); k++) {
                rq_serve_rd_held(s_, m_);
                poll(1);
            }
        });
        return ok;
    }
    // Write block 1 of the DU programmed on the card (slot s of column c holds
    // pat(c, s, row, x) at byte x of its share of the row), found by the scan
    // at column 0's second alternate for its first slot (a copy there: the
    // first alternate holds the failed DW's slot); its offset.
    u64 next_block()
    {
        const u64 off = zd_->z.write_block_size;
        ndm_pbn p{};
        EXPECT_EQ(lbn2pbn(&zd_->z, off, &p), 0);
        EXPECT_EQ(&s_->mdbs[p.du], d_);
        Y_ = p.RBN;
        ncxcard::nand_array *nand = model_->nand();
        const ncxcard::nand_geometry &g = nand->geometry();
        const u32 rpp = (u32)(g.page_bytes() / zd_->z.rps), pg = Y_ / rpp;
        const u32 apg = (u32)m_->rec.dw_alt_pbn[1] / rpp;
        const u32 cs = (u32)zd_->z.read_block_size / ncols();
        for (u32 c = 0; c < ncols(); c++) {
            const dumap_col &dc = zd_->z.map->du[d_->rec.du].col[c];
            for (u32 sl = 0; sl < 2; sl++) {
                std::vector<u8> page(g.page_bytes(), 0xFF);
                for (u32 r = Y_ % rpp; r < rpp; r++)
                    for (u32 x = 0; x < cs / 2; x++)
                        page[r * (g.page_bytes() / rpp) + x] = pat(c, sl, r - Y_ % rpp, x);
                const u32 ms = sl ? gw2::metaslice_b(true, dc.msl_in_ctl)
                                  : gw2::metaslice_a(true, dc.msl_in_ctl);
                const u32 die = model_->die_of(m_->rec.ctrlr, ms, dc.channel, dc.subchannel);
                nand->program(die, pg / g.pages_per_block, 1, pg % g.pages_per_block, page, 0);
                if (c == 0 && sl == 0)
                    nand->program(die, apg / g.pages_per_block, 1, apg % g.pages_per_block, page,
                                  0);
            }
        }
        for (u32 k = 0; k < 8; k++) {
            m_->alt_state[k] = 0;
            m_->alt_loc[k] = (s32)Y_;
        }
        m_->alt_state[0] = 2;
        return off;
    }
    static u8 pat(u32 c, u32 s, u32 row, u32 x) { return (u8)(x * 5 + c * 29 + s * 83 + row * 7 + 11); }
    // Byte w of column c of row `row` of the block as a read delivers it (the
    // two slots interleave in 16-byte chunks).
    static u8 want(u32 c, u32 row, u32 w) { return pat(c, (w / 16) & 1, row, (w / 32) * 16 + w % 16); }
    // The sub-block-index pair of the block's first read block, submitted.
    nio *pair(u64 off)
    {
        const u32 rb = (u32)zd_->z.read_block_size;
        back_.assign(rb, 0xEE);
        early_iorp rp = {NIO_OP_SUB_BI_READ, 1, 1, 0, 0};
        nio *sb = nullptr;
        EXPECT_EQ(ndm_get_early_io(zd_.get(), &rp, &sb), 0);
        if (!sb) return nullptr;
        sb->op = NIO_OP_SUB_BI_READ;
        sb->cnt = 1;
        sb->flags = 0;
        sb->iou[0].offset = off;
        sb->iou[0].len = rb;
        sb->iou[0].flags = 0;
        sb->iou[0].iod = &sb->iodesc[0];
        sb->iodesc[0] = {(u64)(uintptr_t)back_.data(), rb};
        sb->caller_ctx = (u64)(uintptr_t)&seen_.emplace_back();
        sb->end_io = [](nio *io, s32 r) {
            ended(io).result = r;
            ended(io).count++;
        };
        nios_.push_back(sb);
        unfrozen([&] { submit(sb); });
        return sb;
    }

    msc_req *ra_ = nullptr;
    sch_mdb_state *d_ = nullptr;
    sch_mscb_state *m_ = nullptr;
    u32 Y_ = 0;
    std::vector<u8> back_;
};
} // namespace

// After a failed commit (the DU blocked, its write block recovered into the
// buffer), a sub-block-index read pair of the next write block takes the
// column's record. A read of that block issued before the pair ends comes
// from the card, not from the write-SRAM block the failed DW left (which
// holds the failed DW's data); the pair delivers the block. The card
// answers reads only as the clock moves: else the pair's own submission
// may poll its answers and end it before the read is prepared.
TEST_F(v2_dw_failed, ReadBeforeASubBlockPairEndsIsNotServedFromTheLastDwsBlock)
{
    ASSERT_NO_FATAL_FAILURE(fail_dw());
    ASSERT_TRUE(serve([&] { return d_->recov_busy == 0; }));
    const u64 off = next_block();
    const u32 cs = (u32)zd_->z.read_block_size / ncols();
    slow_ops slow(model_->nand(), &ncxcard::nand_timing::read_ns);
    nio *sb = pair(off);
    ASSERT_NE(sb, nullptr);
    ASSERT_EQ(d_->rdb_col[0].wb, (s32)Y_);
    ASSERT_EQ(d_->rdb_col[0].flags & RDBDW_F_IN_BUF, 0u);
    std::vector<u8> got(cs, 0x5A);
    nio *r = nullptr;
    unfrozen([&] { r = submit(make_nio_buf(NIO_OP_READ, off, cs, got.data())); });
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(req(r)->rdbdw_mask, 0u);
    bool done = false;
    unfrozen([&] {
        done = ncx_test::eventually([&] {
            plat::clock_advance_ns(slow.op_ns);
            poll(1);
            return ended(r).count == 1 && ended(sb).count == 1;
        });
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(ended(r).result, 0);
    for (u32 w = 0; w < cs; w++) {
        ASSERT_EQ(got[w], want(0, 0, w)) << "off " << w;
        ASSERT_EQ(back_[w], want(0, 0, w)) << "the pair's, off " << w;
    }
}

// A DW opened in auto non-DW mode has no DW-Start on the card, yet its data
// is in write SRAM only until its commit programs it: a read of its block
// comes from there. Rows: the DU's DW, and an overlap DW opened while the
// DU's auto DW's commit is pending, whose block then reads its own data, and
// the committing DW's block its own. The card answers a program only as the
// clock moves; the overlap row takes the commit's early completion (its
// blocks free, one of them the overlap DW's then) once the card has taken
// its data and before the card's answers come.
TEST_F(v2_dw, AutoDwReadFromItsWriteSram)
{
    const u32 n = ncols(), rb = (u32)zd_->z.read_block_size;
    sch_mdb_state *d = du0();
    zd_->z.esr_on = 1;
    slow_ops slow(model_->nand());
    auto settle = [&](const std::function<bool()> &done) {
        return ncx_test::eventually([&] {
            poll(1);
            if (done()) return true;
            plat::clock_advance_ns(slow.op_ns / 4);
            return false;
        });
    };
    auto read_back = [&](u32 wb, u8 byte) {
        std::vector<u8> got(rb, 0x5A);
        nio *r = submit(make_nio_buf(NIO_OP_READ, (u64)wb * zd_->z.write_block_size, rb,
                                     got.data()));
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(settle([&] { return ended(r).count == 1; }));
        EXPECT_EQ(ended(r).result, 0);
        for (u32 x = 0; x < rb; x++)
            ASSERT_EQ(got[x], byte) << "wb " << wb << " off " << x;
    };
    auto start = [&](u32 wb) {
        d->full_dw_submitted.store(d->full_dw_issued + 2);
        nio *a = dw(wb, IOU_F_DW_START);
        EXPECT_TRUE(req(a)->sif & MSC_REQ_SI_FLAG_AUTO_COMMIT);
        return a;
    };
    for (const bool overlap : {false, true}) {
        SCOPED_TRACE(overlap);
        const u32 wb = overlap ? 1 : 0;
        nio *a = start(wb);
        ASSERT_NO_FATAL_FAILURE(fill(req(a), 0x3C));
        nio *b = nullptr, *a2 = nullptr;
        if (overlap) {
            const u64 early0 = model_->engine_counters().early;
            b = dw(wb, IOU_F_DW_COMMIT);
            ASSERT_TRUE(ncx_test::eventually(
                [&] { return model_->engine_counters().early > early0; }));
            for (u32 c = 0; c < n; c++)
                ASSERT_EQ(d->blk.dw_state[c], (u32)MSCB_DW_COMMIT_ISSUED) << c;
            do_sch_updates_on_early_comp_for_wr(req(b));
            a2 = start(wb + 1);
            ASSERT_EQ(d->rec.overlap_dw_active, 1);
            ASSERT_NO_FATAL_FAILURE(fill(req(a2), 0xA5));
            ASSERT_NO_FATAL_FAILURE(read_back(wb + 1, 0xA5));
        }
        ASSERT_NO_FATAL_FAILURE(read_back(wb, 0x3C));
        if (!overlap) b = dw(wb, IOU_F_DW_COMMIT);
        ASSERT_TRUE(settle([&] { return ended(b).count == 1; }));
        EXPECT_EQ(ended(a).count, 1);
        EXPECT_EQ(ended(b).result, 0);
        if (overlap) {
            ASSERT_NO_FATAL_FAILURE(read_back(wb + 1, 0xA5));
            nio *b2 = dw(wb + 1, IOU_F_DW_COMMIT);
            ASSERT_TRUE(settle([&] { return ended(b2).count == 1; }));
            EXPECT_EQ(ended(a2).count, 1);
            EXPECT_EQ(ended(b2).result, 0);
            ASSERT_NO_FATAL_FAILURE(read_back(wb + 1, 0xA5));
        }
        ASSERT_NO_FATAL_FAILURE(read_back(wb, 0x3C));
        for (u32 c = 0; c < n; c++)
            EXPECT_EQ(d->blk.dw_state[c], (u32)MSCB_DW_IDLE) << c;
    }
}
