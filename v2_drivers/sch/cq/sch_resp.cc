// The handling of one response entry: the request that holds the tag is
// found, the response checked against what its tag expects and recorded,
// the request's bookkeeping brought up to date, a finished request handed
// on (inline for nios that ask for it, else through its completion queue),
// and the queue its mtag serves given the chance to issue more.
#include "fmm_log.h"
#include "sch_cq.h"
#include "sch_dw.h"
#include "sch_dww.h"
#include "sch_rq.h"
#include "sch_wlc.h"

namespace ncxv2
{

namespace
{

u32 mtag_shift(const sch_dev_state *s)
{
    const u32 n = s->card->stags_per_mtag ? s->card->stags_per_mtag : 8;
    return (u32)__builtin_ctz(n);
}

// The tag's record with its owner; a tag the card never had, or one never
// issued, stops the card with `reason` (its owner would be dereferenced).
mtag_record *owned_record(sch_dev_state *s, u32 k, u32 tag,
                          const char *reason = "Response Recieved")
{
    const u32 mtag = tag >> mtag_shift(s);
    mtag_record *t = k < CQ_MAX_CTRLRS && s->mtags[k] && mtag < s->card->ctl[k].mtags
                         ? &s->mtags[k][mtag]
                         : nullptr;
    if (!t || !t->owner_req) {
        sch_freeze_dev(&s->frozen, s->dbg, "%s on ctrlr %d, tag 0x%x when not expected.\n", reason,
                       (int)k, tag);
        return nullptr;
    }
    return t;
}

bool counter_check(sch_dev_state *s, mtag_record *t, u32 tag, const char *what)
{
    const u32 sh = mtag_shift(s);
    if (t->stats.ctr0_exp <= t->stats.ctr0_got) {
        sch_freeze_dev(&s->frozen, s->dbg,
                       "Unexpected %s response on tag=0x%x(mtag=0x%x stag=0x%x)(stats exp=0x%llx "
                       "Got=0x%llx).\n",
                       what, tag, tag >> sh, tag & ((1u << sh) - 1),
                       (unsigned long long)t->stats.ctr0_exp,
                       (unsigned long long)t->stats.ctr0_got);
        return false;
    }
    return true;
}

sch_mdb_state *rq_mdb(sch_dev_state *s, msc_req *rq)
{
    return rq->mdb && rq->mdb->global < s->ndus ? &s->mdbs[rq->mdb->global] : nullptr;
}

void release_mtags(msc_req *rq, mtag_record *t)
{
    if (!t->pool) return;
    auto *p = const_cast<tagpool *>(t->pool);
    for (u32 i = 0; i < rq->num_mtags; i++)
        tagpool_put(p, rq->mtags[i]);
}

void release_credits(sch_dev_state *s, msc_req *rq)
{
    sch_mscb_state *m = rq_mscb(rq);
    if (s->cq.rl.rl && m && m->cgs_made)
        release_rate_limit_credits_on_rq(s->cq.rl.rl, &m->cgs, rq, 1);
}

void per_op_update(sch_dev_state *s, msc_req *rq)
{
    sch_mdb_state *du = rq_mdb(s, rq);
    switch (rq->op) {
    case MSC_REQ_OP_READ:
        if (rq->rdbdw_mask) do_sch_updates_on_comp_for_rd_slow(rq);
        break;
    case MSC_REQ_OP_DW_START:
        if (du) set_mscb_dw_state_on_all_cols(&du->blk, rq, 3);
        break;
    case MSC_REQ_OP_DW_WRITE:
        do_sch_updates_on_comp_for_dwwrite(rq);
        break;
    case MSC_REQ_OP_DW_COMMIT:
        do_sch_updates_on_comp_for_dwcommit(rq);
        break;
    case MSC_REQ_OP_NONEWT_WR:
        if ((rq->sif & MSC_REQ_SI_FLAG_NONEWT_STAGE2) && !(rq->sif & MSC_REQ_SI_FLAG_ESR))
            do_sch_updates_on_early_comp_for_wr(rq);
        if ((rq->sif & MSC_REQ_SI_FLAG_NONEWT_STAGE2) && (rq->sif & MSC_REQ_SI_FLAG_STAB_LAST))
            wlc_stab_last_done(rq);
        break;
    case MSC_REQ_OP_ALT_SET: {
        // The columns stay blocked after the first alternate while the
        // device has a second one still to come.
        sch_mscb_state *m = rq_mscb(rq);
        const u64 devf = rq->zone && rq->zone->dev ? rq->zone->dev->dev_flags : 0;
        if (rq->rqf & IOU_F_ALT1) {
            if (m) m->rec.dw_alt_pbn[0] = (s32)rq->phys_loc.RBN;
            if (du && !(devf & 0x1000)) set_mscb_dw_state_on_all_cols(&du->blk, rq, 1);
        } else if (rq->rqf & IOU_F_ALT2) {
            if (m) m->rec.dw_alt_pbn[1] = (s32)rq->phys_loc.RBN;
            if (du) set_mscb_dw_state_on_all_cols(&du->blk, rq, 1);
        }
        break;
    }
    case MSC_REQ_OP_DW_RECOV_READ:
        do_sch_updates_on_comp_for_dw_recovery_rd(rq);
        break;
    default:
        break;
    }
}

// Whether the request is handed on now.
bool finished(sch_dev_state *s, msc_req *rq)
{
    switch (rq->op) {
    case MSC_REQ_OP_DW_RECOV_READ:
        return false;
    case MSC_REQ_OP_DW_WRITE:
        return !(rq->sif & MSC_REQ_SI_FLAG_AUTO_COMMIT);
    case MSC_REQ_OP_NONEWT_WR:
        if (rq->sif & MSC_REQ_SI_FLAG_NONEWT_STAGE1) {
            // The data is in write SRAM: its buffer is free for the next.
            dmawr_release_buffer(rq);
            __atomic_or_fetch(&rq->sif, MSC_REQ_SI_FLAG_NONEWT_STAGE2, __ATOMIC_RELEASE);
            __atomic_and_fetch(&rq->sif, ~MSC_REQ_SI_FLAG_NONEWT_STAGE1, __ATOMIC_RELEASE);
            return false;
        }
        if (!(rq->sif & MSC_REQ_SI_FLAG_NONEWT_STAGE2)) {
            sch_freeze_dev(&s->frozen, s->dbg,
                           "si->flags does not have first or second stage(si_flag=0x%x)", rq->sif);
            return false;
        }
        return !(rq->sif & MSC_REQ_SI_FLAG_STAB);
    default:
        return true;
    }
}

void follow_up(sch_dev_state *s, msc_req *rq, mtag_record *t, u32 op)
{
    if (op == MSC_REQ_OP_READ || op == MSC_REQ_OP_SUB_BI_READ) return;
    switch (t->opq_type) {
    case 0:
        sch_comp_issue_mscb(s, rq);
        break;
    case 1:
        sch_comp_issue_wrgrp(s, rq);
        break;
    case 2:
        sch_comp_issue_erq(s, rq);
        break;
    default:
        sch_freeze_dev(&s->frozen, s->dbg, "Invalid opq type %d", (int)t->opq_type);
    }
}

// Steps from the counter check on: shared by completions and the early
// completions of ops that count them.
void complete_from_counter(sch_dev_state *s, mtag_record *t, u32 tag)
{
    msc_req *rq = t->owner_req;
    if (!counter_check(s, t, tag, "CTR0")) return;
    t->stats.ctr0_got++;
    if (rq->zio && (rq->zio->io.flags & NIO_F_FORCE_WAKE)) s->cq.fw_seen++;
    release_credits(s, rq);
    const u32 op = rq->op;
    if (op != MSC_REQ_OP_READ && op != MSC_REQ_OP_SUB_BI_READ) release_mtags(rq, t);
    per_op_update(s, rq);
    // The request may end and be reused once handed on: its op and mtag
    // record are what the follow-up needs.
    if (finished(s, rq)) comp_hand_on(s, rq);
    follow_up(s, rq, t, op);
}

// A combined commit completes its partner on the sibling DU first: the
// commit whose early completion that DU saved. false after a stop.
bool complete_wow_partner(sch_dev_state *s, u32 k, msc_req *rq)
{
    sch_mdb_state *du = rq_mdb(s, rq);
    sch_mscb_state *m = rq_mscb(rq);
    if (!du || !m || !du->dw_wow) return true;
    const u32 other = rq->phys_loc.mdb_idx == 0 ? 1 : 0;
    sch_mdb_state *sib = other < m->ndus_made && other < ZN_DUS_PER_MSCB ? m->dus[other] : nullptr;
    const u16 ptag = sib ? sib->saved_commit_tag : (u16)DW_NO_SAVED_TAG;
    if (ptag != DW_NO_SAVED_TAG) {
        mtag_record *pt = owned_record(s, k, ptag, "Extracting combined wow resp");
        if (!pt) return false;
        if (pt->owner_req->op != MSC_REQ_OP_DW_COMMIT) {
            sch_freeze_dev(
                &s->frozen, s->dbg,
                "Extracting combined wow resp on ctrlr %d, tag 0x%x when not expected.\n", (int)k,
                (unsigned)ptag);
            return false;
        }
        complete_from_counter(s, pt, ptag);
    }
    // Without its own early completion its write updates are still to do.
    if (du->saved_commit_tag == DW_NO_SAVED_TAG) rq->sif &= ~MSC_REQ_SI_FLAG_ESR;
    return true;
}

void complete(sch_dev_state *s, u32 k, u32 tag, u16 cksum, bool with_cksum)
{
    mtag_record *t = owned_record(s, k, tag);
    if (!t) return;
    msc_req *rq = t->owner_req;
    if (rq->op == MSC_REQ_OP_DW_COMMIT && !complete_wow_partner(s, k, rq)) return;
    if (rq->iou && with_cksum) {
        if (rq->sif & MSC_REQ_SI_FLAG_RECON_OR_CHKSUM)
            rq->iou->iou_chksum = (u16) ~((u32)(u16)~cksum + (u32)(u16)~rq->iou->iou_chksum);
        else
            rq->iou->iou_chksum = cksum;
    }
    complete_from_counter(s, t, tag);
}

// false after a stop.
bool forced_errors(sch_dev_state *s, port_controller *ctl, u32 k, u32 tag)
{
    mtag_record *t = owned_record(s, k, tag, "Forced Err Resp Recieved");
    if (!t) return false;
    const u32 mtag = tag >> mtag_shift(s);
    if (!(t->owner_req->sif & MSC_REQ_SI_FLAG_FORCED_ERR_PKT)) {
        sch_freeze_dev(&s->frozen, s->dbg,
                       "Received RESP_QUEUE_FORCED_ERROR_COUNTER_ZERO on ctrlr %d, tag 0x%x, w/o "
                       "MSC_REQ_SI_FLAG_FORCED_ERR_PKT",
                       (int)k, tag);
        return false;
    }
    const u32 sh = mtag_shift(s);
    while (t->fep_pend_stag_mask) {
        const u32 st = (u32)__builtin_ctz(t->fep_pend_stag_mask);
        const u32 stag_tag = (mtag << sh) + st;
        if (!counter_check(s, t, stag_tag, "ERR")) return false;
        if (st < SCH_ST_MAX_STAGS) t->stats.forced_err_resp[st]++;
        const u32 before = t->fep_pend_stag_mask;
        process_err_resp(s, ctl, k, stag_tag, 0xE000);
        // Whatever the error handling did, the stag is done.
        if (t->fep_pend_stag_mask == before) t->fep_pend_stag_mask &= ~(1u << st);
    }
    return true;
}

} // namespace

void comp_hand_on(sch_dev_state *s, msc_req *rq)
{
    if (!comp_is_comp_thread(s)) {
        sch_freeze_dev(&s->frozen, s->dbg, "%s() is not called from comp thread",
                       "move_rq_for_dcq_processing");
        return;
    }
    release_outstanding(rq->mdb, rq);
    zio *z = rq->zio;
    if (z && (z->io.flags & (NIO_F_HIPRI | NIO_F_FORCE_WAKE))) {
        const EndIO e = op_static_info[rq->op].dcq_fn(rq);
        count_rq_completion(s, rq);
        s->cst.g.inline_dcq++;
        if (e == ENDIO_PENDING && s->cst.grp.percpu)
            mp_ctr_grp_add(&s->cst.grp, CQ_GRP_INLINE_PENDING, 1);
        sch_endio_dispatch(rq, e);
        return;
    }
    comp_thread_push(s, rq);
}

void do_sch_updates_on_early_comp_for_wr(msc_req *rq)
{
    sch_dev_state *s = rq->zone ? zd_dev(rq->zone) : nullptr;
    if (!s) return;
    sch_mdb_state *du = rq_mdb(s, rq);
    if (!du) return;
    // Once only: a later call (the final completion after the early one)
    // would take the blocks from a write that got them in between.
    if (rq->sif & MSC_REQ_SI_FLAG_SRAM_LEFT) return;
    rq->sif |= MSC_REQ_SI_FLAG_SRAM_LEFT;
    const u32 blks = (rq->rqf & IOU_F_DOUBLE_PLANE) ? 2 : 1;
    if (rq->op != MSC_REQ_OP_DW_COMMIT) {
        set_idle_wr_sram_state_on_all_cols(&du->blk, rq, blks, WR_SRAM_IDLE);
        return;
    }
    // A commit's blocks stay for the readers that copy from them; later
    // reads of data it programmed go to NAND, since a write may take the
    // blocks from now on (a failed one's columns are blocked or recovered).
    const bool good = !(rq->sif & MSC_REQ_SI_FLAG_ALT_USED);
    unsigned long flags;
    spin_lock_irqsave(&du->rdbdw.lock, flags);
    for (u32 i = 0; i < rq->num_cols; i++) {
        const u32 c = rq->cols[i] % ZN_MAX_COLS;
        rdbdw_col &rc = du->rdb_col[c];
        // Unless an overlap DW's start has made the record its own.
        if (good && rc.cur_sram == rq->sram_idx[c]) rc.flags |= RDBDW_F_SRAM_LEFT;
        dw_sram_leave(du, c, rq->sram_idx[c], blks);
    }
    spin_unlock_irqrestore(&du->rdbdw.lock, flags);
}

void process_early_completion_resp(sch_dev_state *s, u32 k, u32 tag)
{
    mtag_record *t = owned_record(s, k, tag);
    if (!t) return;
    msc_req *rq = t->owner_req;
    if (rq->op == MSC_REQ_OP_DW_COMMIT || rq->op == MSC_REQ_OP_NONEWT_WR) {
        do_sch_updates_on_early_comp_for_wr(rq);
        sch_comp_issue_wrgrp(s, rq);
        // A combined commit on the sibling DU completes this one through it.
        if (rq->op == MSC_REQ_OP_DW_COMMIT)
            if (sch_mdb_state *du = rq_mdb(s, rq)) du->saved_commit_tag = (u16)(tag & 0xFFF);
        return;
    }
    complete_from_counter(s, t, tag);
}

void sch_handle_resp(sch_dev_state *s, port_controller *ctl, u32 k, u32 tag, u32 kind, u16 cksum)
{
    const bool with_cksum = ctl_regs(ctl)->resp_entry_size == 4;
    switch (kind) {
    case 0x2000:
        process_early_completion_resp(s, k, tag);
        break;
    case 0x4000:
        complete(s, k, tag, cksum, with_cksum);
        break;
    case 0x8000:
        process_err_resp(s, ctl, k, tag, kind);
        break;
    case 0xA000:
        process_err_resp(s, ctl, k, tag, kind);
        process_early_completion_resp(s, k, tag);
        break;
    case 0xC000:
        process_err_resp(s, ctl, k, tag, kind);
        complete(s, k, tag, cksum, with_cksum);
        break;
    case 0xE000:
        if (forced_errors(s, ctl, k, tag)) complete(s, k, tag, cksum, with_cksum);
        break;
    default:
        break;
    }
}

} // namespace ncxv2
