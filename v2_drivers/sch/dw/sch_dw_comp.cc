// What the completion thread does when a DW-Start or DW-Commit ends: the
// request's plane statuses folded into its iounit and zio, and for a
// commit the end of the DU's DW: the requests held back until the commit,
// the write-SRAM blocks, and the columns' DW state.
#include "sch_dw.h"
#include "sch_ops.h"

namespace ncxv2
{

void consolidate_wr_status(msc_req *rq)
{
    if (rq->sif & MSC_REQ_SI_FLAG_COMP_DONE) return;
    rq->sif |= MSC_REQ_SI_FLAG_COMP_DONE;
    const u32 planes = dw_dp(rq) ? 2 : 1;
    if (rq->sif & MSC_REQ_SI_FLAG_COL_STATUS) {
        for (u32 p = 0; p < planes; p++)
            consolidate_per_slice_status_slow_for_plane(rq, p);
        return;
    }
    iounit *u = rq->iou;
    zio *z = rq->zio;
    if (!u || !z) return;
    u8 *unit[2] = {&u->p0_status, &u->p1_status};
    const u32 n = rq->num_plane_status < 2 ? rq->num_plane_status : 2;
    bool clean = true;
    for (u32 j = 0; j < n; j++)
        if (rq->plane_status[j] & BLK_STATUS_MASK) clean = false;
    if (clean) {
        for (u32 p = 0; p < planes; p++)
            if (!z->result) z->result = sch_zio_status(*unit[p]);
        return;
    }
    for (u32 j = 0; j < n; j++) {
        const u8 st = rq->plane_status[j];
        if ((st & BLK_STATUS_MASK) > (*unit[j] & BLK_STATUS_MASK)) {
            *unit[j] = st;
            z->io.estatus |= NIO_ESTATUS_NEED_SCAN;
        }
        if (!z->result) z->result = sch_zio_status(*unit[j]);
    }
}

EndIO do_dwsc_dcq_processing(msc_req *rq)
{
    consolidate_wr_status(rq);
    return zio_req_back(rq->zio, ENDIO_STAGE2);
}

namespace
{

// A held request takes the commit's plane statuses: its own first, the
// worse of the rest folded into its last.
void take_statuses(sch_dev_state *s, msc_req *h, const u8 *st, u32 n)
{
    const u32 own = dw_dp(h) ? 2 : 1;
    h->num_plane_status = own;
    for (u32 j = 0; j < own; j++)
        h->plane_status[j] = j < n ? st[j] : 0;
    for (u32 j = own; j < n; j++)
        if ((st[j] & BLK_STATUS_MASK) > (h->plane_status[own - 1] & BLK_STATUS_MASK))
            h->plane_status[own - 1] = st[j];
    sch_mdb_state *d = rq_mdb(h);
    for (u32 j = 0; j < own; j++) {
        const u8 b = h->plane_status[j] & BLK_STATUS_MASK;
        if (b && b < SCH_STATUS_CTRS && d && d->stats.ctrs && h->stats_class < SCH_OP_CLASSES)
            mp_ctr_add(&mdb_op_set(&d->stats, h->stats_class)->status[b], 1);
    }
    (void)s;
}

void end_dw(sch_mdb_state *d, msc_req *rq, u32 state)
{
    set_mscb_dw_state_on_all_cols(&d->blk, rq, state);
    d->saved_commit_tag = DW_NO_SAVED_TAG;
}

} // namespace

void do_sch_updates_on_comp_for_dwcommit(msc_req *rq)
{
    dw_env e;
    if (!dw_env_of(rq, &e)) return;
    sch_dev_state *s = e.s;
    sch_mdb_state *d = e.d;
    // Its share of the DU's outstanding commits goes back when the completion
    // side hands it on (release_outstanding).
    const bool failed = rq->sif & MSC_REQ_SI_FLAG_ALT_USED;
    const bool esr_done = rq->sif & MSC_REQ_SI_FLAG_ESR;
    if (rq->sif & MSC_REQ_SI_FLAG_AUTO_COMMIT) {
        consolidate_wr_status(rq);
        u8 st[2] = {rq->iou ? rq->iou->p0_status : (u8)0, rq->iou ? rq->iou->p1_status : (u8)0};
        const u32 n = dw_dp(rq) ? 2 : 1;
        while (stq_elem *x = d->rec.nondw_holdq.first) {
            d->rec.nondw_holdq.first = x->next;
            if (!x->next) d->rec.nondw_holdq.last = nullptr;
            msc_req *h = container_of(x, msc_req, hlink);
            take_statuses(s, h, st, n);
            // Held requests are DW-Starts and DW-Writes: they hold no share
            // of the DU's outstanding commits, writes or erases.
            comp_hand_on(s, h);
        }
        if (!esr_done) do_sch_updates_on_early_comp_for_wr(rq);
        end_dw(d, rq, MSCB_DW_IDLE);
        return;
    }
    if (d->dw_noewt[DW_CTX_NORMAL]) {
        // User-DRAM mode: the DW's data is read from the user's buffers.
        if (!esr_done) do_sch_updates_on_early_comp_for_wr(rq);
        unsigned long flags;
        spin_lock_irqsave(&d->rdbdw.lock, flags);
        if (failed) copy_from_user_dma_buf_to_dw_recov_buf(e.zi, &d->blk, &d->rdbdw);
        for (u32 i = 0; i < rq->num_cols; i++) {
            rdbdw_col &c = d->rdb_col[rq->cols[i] % ZN_MAX_COLS];
            if (failed) {
                c.flags = (c.flags | RDBDW_F_IN_BUF) & ~RDBDW_F_IN_USER;
            } else {
                c.wb = -1;
                c.flags &= ~RDBDW_F_IN_USER;
            }
        }
        spin_unlock_irqrestore(&d->rdbdw.lock, flags);
        end_dw(d, rq, failed ? MSCB_DW_BLOCKED : MSCB_DW_IDLE);
        wait_for_zero_user_dram_ref_cnt(&d->rdbdw, &d->rec.wait_user_dram_ref);
        return;
    }
    const u32 blks = dw_dp(rq) ? 2 : 1;
    u32 recover = 0;
    unsigned long flags;
    spin_lock_irqsave(&d->rdbdw.lock, flags);
    for (u32 i = 0; i < rq->num_cols; i++) {
        const u32 c = rq->cols[i] % ZN_MAX_COLS;
        // NAND does not hold a failed commit's data: the record's reads stay
        // as a blocked DW's are (write SRAM, then the recovered buffer).
        if (failed) d->rdb_col[c].flags &= ~RDBDW_F_SRAM_LEFT;
        if (failed && ((d->rdbdw.plane_type >> (2 * c)) & 3)) {
            d->rdb_col[c].flags |= RDBDW_F_RECOV;
            recover |= 1u << c;
            continue;
        }
        // Its early completion let the blocks go: another write may hold them now.
        if (rq->sif & MSC_REQ_SI_FLAG_SRAM_LEFT) continue;
        dw_sram_leave(d, c, rq->sram_idx[c], blks);
    }
    spin_unlock_irqrestore(&d->rdbdw.lock, flags);
    if (recover) check_submit_dw_recovery_rd_rqs(d, &d->rdbdw, recover);
    end_dw(d, rq, failed ? MSCB_DW_BLOCKED : MSCB_DW_IDLE);
}

} // namespace ncxv2
