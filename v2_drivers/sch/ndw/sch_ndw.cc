// Writes without DW. A Non-DW-WR covers every column of its DU: at
// submission its columns, mtag count and buffer; at the head of the write
// queue first the DMA of its data into write SRAM blocks reserved for it
// (the request waits there, -16, until the DMA completes), then the
// synchronous back-end write that programs those blocks, one entry a
// column, built under the queue block's issue lock.
#include <atomic>
#include <cerrno>

#include "hwdef/gen2/ops.h"
#include "plat/sched.h"
#include "plat/sync.h"
#include "port_card.h"
#include "ndm_mgmt_v2.h"
#include "sch_dev.h"
#include "sch_ndw.h"
#include "sch_ops.h"

namespace ncxv2
{

namespace gw2 = ncx_hw::gw2;

namespace
{

// The word the first four `ign_flag` bytes form: nonzero when some column
// skips a slice or more.
bool any_ign(const msc_req *r)
{
    for (u32 c = 0; c < MSC_REQ_MAX_COLS; c++)
        if (r->ign_flag[c]) return true;
    return false;
}

bool stab(const msc_req *r)
{
    return r->sif & MSC_REQ_SI_FLAG_STAB;
}

u32 be_mtags(const dw_env &e)
{
    return wr_zone_mtags(e, OPM_DWCOMMIT2);
}

void count_drained(sch_mdb_state *d, const msc_req *r)
{
    __atomic_add_fetch(&d->rec.wr_drain, 1, __ATOMIC_RELEASE);
    if (dw_dp(r)) __atomic_add_fetch(&d->rec.dp_wr_drain, 1, __ATOMIC_RELEASE);
}

void mark_blocks_busy(dw_env &e, msc_req *r)
{
    set_busy_wr_sram_state_on_all_cols(&e.d->blk, r, dw_dp(r) ? 2 : 1);
}

int be_stage(dw_env &e, msc_req *r, sch_rq *q)
{
    u32 extra = 0;
    rl_state *rl = e.s->rl;
    if (r->sif & MSC_REQ_SI_FLAG_CREDITS) {
        // Resumed after a credit wait: it still holds its mtags.
        if (rl && e.m->cgs_made) extra = update_cg_and_get_extra_credits_on_rq(rl, &e.m->cgs, r);
    } else {
        int rc = wrq_take_mtags(e, r, &e.d->bewr);
        if (rc) return rc;
        const bool need = enable_rate_limit && e.s->card->is_v2 && rl &&
                          rl->limit.load(std::memory_order_acquire) < rl->maximum &&
                          !(r->zio && (r->zio->io.flags & NIO_F_HIPRI)) && !stab(r) &&
                          e.m->cgs_made;
        if (need) {
            rc = get_rate_limit_credits_for_rq(rl, &e.m->cgs, r, &e.d->wr_req_q.q, q ? 0 : 1);
            if (rc) {
                if (!q) wrq_give_mtags_back(e, r);
                return rc;
            }
        }
    }
    if (!wrq_pop(e, r, q)) return -EIO;
    wrq_hand_over(e, r, issue_sync_be_wr, false);
    if (extra && rl) aggr_free_credits_and_wakeup_comp(rl, extra);
    return 0;
}

// A user buffer that refused its copy ends the request without issue,
// its nio with -14; the siblings' write-group order counts it as drained
// and the erase's write hold as issued (it is no longer outstanding).
int fail_copy(dw_env &e, msc_req *r, sch_rq *q)
{
    wrq_give_mtags_back(e, r);
    dmawr_release_buffer(r);
    if (r->zio && !r->zio->result) r->zio->result = -EFAULT;
    if (!stab(r)) count_drained(e.d, r);
    wr_count_noissue(e, r);
    fail_op_noissue(e.s, r, q ? &q->list : nullptr);
    return 0;
}

// A column's share of what a write block programs.
u64 col_program_bytes(const dw_env &e)
{
    return e.z->write_block_size / (e.ncols ? e.ncols : 1);
}

// What an issued commit or back-end write counts: each column's operation
// in the DU's statistics of its class (the two-plane class for a column of
// both planes) and the bytes it programs in the zone's written bytes.
void count_program(const dw_env &e, const msc_req *r, u32 issued)
{
    dev_instance *dev = e.zd ? e.zd->dev : nullptr;
    if (!dev) return;
    const bool commit = r->op == MSC_REQ_OP_DW_COMMIT;
    const u32 sp = commit ? MSC_REQ_OP_DW_COMMIT : MSC_REQ_OP_NONEWT_WR;
    const u32 dp = commit ? MSC_REQ_STATS_DW_COMMIT_DP : MSC_REQ_STATS_NONEWT_WR_DP;
    const u64 per_col = col_program_bytes(e);
    u64 bytes = 0;
    for (u32 c = 0; c < ZN_MAX_COLS; c++) {
        if (!(issued & (1u << c))) continue;
        const bool both = dw_col_pt(r, c) == 3;
        diags_count_col(dev, e.d->rec.global, c, both ? dp : sp);
        bytes += both ? 2 * per_col : per_col;
    }
    diags_count_zone_bytes(dev, e.z->zone_index, NDM_ZSTAT_FLASH_WR, bytes);
}

} // namespace

void prep_nolock_for_nonewt_wr(msc_req *r)
{
    dw_env e;
    if (!dw_env_of(r, &e)) return;
    wr_prep_all_cols(r, e);
    const bool dp = dw_dp(r);
    r->num_mtags = wr_zone_mtags(e, dp ? OPM_NONDW_2W : OPM_NONDW_W);
    r->data_map = nullptr;
    r->dma_map = {};
    dmawr_prep_buffer(r);
    if (!stab(r)) __atomic_add_fetch(&e.d->wr_qos_submitted[1], 1, __ATOMIC_ACQ_REL);
    __atomic_add_fetch(dp ? &e.d->rec.pend_nonewt_dp : &e.d->rec.pend_nonewt_sp, 1,
                       __ATOMIC_ACQ_REL);
}

int prep_and_issue_nonewt_wr(sch_mdb_state *d, msc_req *r, sch_rq *q)
{
    dw_env e;
    if (!dw_env_of(r, &e)) return -EINVAL;
    // The completion side sets stage 2 before it clears stage 1: read in
    // the other order, the request is never seen with both clear once its
    // DMA went out.
    if (__atomic_load_n(&r->sif, __ATOMIC_ACQUIRE) & MSC_REQ_SI_FLAG_NONEWT_STAGE1) return -EBUSY;
    smp_rmb();
    if (__atomic_load_n(&r->sif, __ATOMIC_ACQUIRE) & MSC_REQ_SI_FLAG_NONEWT_STAGE2) {
        r->num_mtags = be_mtags(e);
        return prep_and_issue_nonewt_wr_be(d, r, q);
    }
    u8 idx[ZN_MAX_COLS] = {};
    const int busy = wr_find_sram_blks(e, r, idx);
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        r->sram_idx[c] = idx[c];
    }
    if (busy) return -EBUSY;
    if (r->iou && (r->iou->flags & IOU_F_NO_DATA)) {
        // The reserved blocks are programmed as they are. Counted as
        // drained like any other: the write group's DW-Starts wait for it.
        mark_blocks_busy(e, r);
        __atomic_or_fetch(&r->sif, MSC_REQ_SI_FLAG_NONEWT_STAGE2, __ATOMIC_RELEASE);
        if (!stab(r)) count_drained(e.d, r);
        r->num_mtags = be_mtags(e);
        return prep_and_issue_nonewt_wr_be(d, r, q);
    }
    if (int rc = wrq_take_mtags(e, r, e.m->rec.fewr)) return rc;
    if (dmawr_copy_failed(r) || check_fill_mtag_dmawr_buf(r)) return fail_copy(e, r, q);
    __atomic_or_fetch(&r->sif, MSC_REQ_SI_FLAG_NONEWT_STAGE1, __ATOMIC_RELEASE);
    mark_blocks_busy(e, r);
    if (!stab(r)) count_drained(e.d, r);
    save_wlc_state_cur_wb(r);
    issue_full_block_dmawr(e, r);
    return -EBUSY;
}

int prep_and_issue_nonewt_wr_be(sch_mdb_state *, msc_req *r, sch_rq *q)
{
    dw_env e;
    if (!dw_env_of(r, &e)) return -EINVAL;
    return be_stage(e, r, q);
}

void issue_sync_be_wr(sch_mscb_state *m, msc_req *r)
{
    dw_env e;
    if (!dw_env_of(r, &e)) return;
    const bool st = stab(r), ign = any_ign(r);
    const u32 base = (u32)r->mtags[r->num_mtags - 1] << e.mtag_shift;
    // The first counted write of a queue block and every 2048th after it
    // ask the card for its status words; writes that skip slices and
    // stabilization writes are not counted.
    const bool marked = !st && !ign && wr_marked(m, r, MSC_REQ_OP_NONEWT_WR);
    const bool esr = dw_esr_usable(e) && !marked && !ign;
    if (esr) r->sif |= MSC_REQ_SI_FLAG_ESR;
    const u32 count = wr_issue_count(r);
    u64 w[2 * MSC_REQ_MAX_COLS];
    u32 n = 0, issued = 0;
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        const u8 f = r->ign_flag[c];
        if (f == 3) continue;
        const u32 tag = base + c;
        u64 dep = 0;
        if (m->last_tag[c] != tag) {
            const u8 t = m->dep_type[c];
            if (t > 2) {
                sch_freeze("Invalid dep_type %d", (int)t);
                return;
            }
            dep = t == 2 ? gw2::W0_DEP2 : t == 1 ? gw2::W0_DEP1 : 0;
        }
        const u32 pt = dw_col_pt(r, c);
        const s64 blkb = dw_blkb(e, r, pt);
        if (blkb < 0) return;
        const dumap_col &dc = e.du->col[c];
        w[2 * n] = gw2::be_write_w0(tag, n ? 0 : count, m->last_tag[c], dep, esr, dc.msl_in_ctl,
                                    dc.channel, dc.subchannel) |
                   (marked ? gw2::W0_MARK : 0) | (f == 1 ? gw2::W0_SLOT0_OFF : 0) |
                   (f == 2 ? gw2::W0_SLOT1_OFF : 0);
        w[2 * n + 1] = sync_wr_w1(e, r, c, pt, (u32)blkb);
        n++;
        m->last_tag[c] = tag;
        m->dep_type[c] = 1;
        m->last_op = MSC_REQ_OP_NONEWT_WR;
        issued |= 1u << c;
    }
    wr_program_issue(e, m, r, w, n, issued, marked, !st, 1);
}

bool wr_marked(sch_mscb_state *m, msc_req *r, u32 op)
{
    u64 &ctr = m->rd_path_count[op];
    const bool marked = (ctr & 0x7FF) == 0;
    ctr++;
    if (marked) r->sif |= MSC_REQ_SI_FLAG_FORCED_ERR_PKT;
    return marked;
}

void wr_program_issue(const dw_env &e, sch_mscb_state *m, msc_req *r, u64 *w, u32 n, u32 issued,
                      bool marked, bool counted, u32 kind)
{
    if (marked) e.s->mtags[m->rec.ctrlr][r->mtags[r->num_mtags - 1]].fep_pend_stag_mask = issued;
    if (sch_wr_order_check) validate_update_wr_order(e.zi, &e.d->blk, &m->wro, r);
    if (!stab(r) && !(r->zio && (r->zio->io.flags & NIO_F_NO_WL_CACHE)) &&
        !(r->iou && (r->iou->flags & IOU_F_QUIET)) && e.zi->wlctx_alloc)
        wlc_update_on_commit(r);
    // The request may complete and be reused once the card has it.
    // The stabilization's end (erase hold off, its block forgotten) and
    // the program counts (they read its op and columns) are recorded
    // while the request is still ours.
    if (r->sif & MSC_REQ_SI_FLAG_STAB_LAST) wlc_stab_last_issued(r);
    count_program(e, r, issued);
    issue_op_to_hw(e.ctl, e.s, w, n * 16);
    if (counted) wr_count_issued(e, m, kind);
}

void wr_count_issued(const dw_env &e, sch_mscb_state *m, u32 kind)
{
    sch_mdb_state *d = e.d;
    __atomic_add_fetch(&d->wr_qos_issued[kind & 1], 1, __ATOMIC_RELEASE);
    if (wr_erase_hold_release(e)) rq_mark_erq(e.s, m);
}

void wr_count_noissue(const dw_env &e, const msc_req *r)
{
    u32 kind;
    if (r->op == MSC_REQ_OP_DW_COMMIT)
        kind = 0;
    else if (r->op == MSC_REQ_OP_NONEWT_WR && !stab(r))
        kind = 1;
    else
        return;
    // Whoever fails a write holds no issue lock: it only drains write
    // queues.
    while (!rq_trylock(&e.m->issue_lock))
        cpu_relax();
    wr_count_issued(e, e.m, kind);
    rq_unlock(&e.m->issue_lock);
}

} // namespace ncxv2
