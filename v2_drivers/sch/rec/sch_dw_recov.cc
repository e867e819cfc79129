// DW recovery reads: after a delayed write that could not be committed, the
// open write block still sits in the DU's write SRAM. The DU's own internal
// requests copy it, read block by read block, into the read-before-DW
// buffer with front-end transfers only; the batch's last request marks the
// columns as held there, so reads are served from host memory, and lets the
// write-SRAM blocks go.
#include <cerrno>

#include "plat/dma.h"

#include "hwdef/gen2/ops.h"
#include "microcode.h"
#include "op_queue.h"
#include "port_card.h"
#include "sch_cq.h"
#include "sch_dev.h"
#include "sch_dw.h"
#include "sch_ops.h"
#include "sch_rec.h"
#include "sch_rq.h"

namespace ncxv2
{

namespace gw2 = ncx_hw::gw2;

namespace
{
u32 log2u(u64 v)
{
    return v ? 63 - (u32)__builtin_clzll(v) : 0;
}

// Queues one batch for the pending columns: plane 1's requests first, the
// last of plane 0's marked as the batch's end.
void queue_batch(sch_mdb_state *d, sch_dev_state *s)
{
    if (!d->recov_pending || d->recov_busy) return;
    u8 p0 = 0, p1 = 0;
    for (u32 c = 0; c < ZN_MAX_COLS && c < MSC_REQ_MAX_COLS; c++) {
        if (!(d->recov_pending & (1u << c))) continue;
        const u32 pt = (d->rdbdw.plane_type >> (2 * c)) & 3;
        if (pt) p0 |= (u8)(1u << c);
        if (pt == 3) p1 |= (u8)(1u << c);
    }
    const u32 half = dw_recov_plane0_count(s, d);
    auto give = [&](msc_req *r, u8 set, bool last) {
        r->num_cols = 0;
        for (u32 c = 0; c < ZN_MAX_COLS && c < MSC_REQ_MAX_COLS; c++)
            if (set & (1u << c)) r->cols[r->num_cols++] = (u8)c;
        if (!r->num_mtags) r->num_mtags = 1;
        r->sif = last ? r->sif | MSC_REQ_SI_FLAG_RECOV_LAST : r->sif & ~MSC_REQ_SI_FLAG_RECOV_LAST;
        submit_rdq_no_issue(r);
    };
    if (p1)
        for (u32 i = half; i < d->nrecov; i++)
            give(&d->recov[i], p1, false);
    if (p0)
        for (u32 i = 0; i < half; i++)
            give(&d->recov[i], p0, i + 1 == half);
    // Columns with no plane of an open DW are dropped without a read; with
    // none left no batch runs, so none is marked busy (it would never end).
    d->recov_busy = p0 ? 1 : 0;
    d->recov_pending = 0;
}
} // namespace

u32 dw_recov_plane0_count(const sch_dev_state *s, const sch_mdb_state *d)
{
    return s && s->card && s->card->dp ? d->nrecov >> 1 : d->nrecov;
}

void check_submit_dw_recovery_rd_rqs(sch_mdb_state *d, rdbdw_ctx *, u32 mask)
{
    d->recov_pending = (u16)(d->recov_pending | mask);
    if (!d->nrecov) return;
    queue_batch(d, rq_dev(&d->recov[0]));
}

int prep_and_issue_dw_recovery_rd(sch_mscb_state *m, msc_req *r, sch_rq *curq, int)
{
    sch_dev_state *s = rq_dev(r);
    sch_mdb_state *d = rq_mdb(r);
    if (!s || !d) return -EINVAL;
    const frozen_zone *fz = zd_frozen(r->zone);
    tagpool *p = &m->rd.pool;
    if (p->count < r->num_mtags) {
        sch_freeze_zone(fz, "Requested mtags %d are more than available FE write mtags %d\n",
                        (int)r->num_mtags, (int)p->count);
        return -ENOMEM;
    }
    u16 got[MTAG_LIST_MAX] = {};
    if (!r->num_mtags || r->num_mtags > MTAG_LIST_MAX) r->num_mtags = 1;
    for (u32 k = 0; k < r->num_mtags; k++) {
        const int t = tagpool_take(p);
        if (t < 0 || t == 0xFFFF) {
            for (u32 j = 0; j < k; j++)
                tagpool_put(p, got[j]);
            return -ENOMEM;
        }
        got[k] = (u16)t;
    }
    mtag_record *recs = s->mtags[m->rec.ctrlr];
    mtag_record *first = &recs[got[0]];
    for (u32 k = 1; k < r->num_mtags; k++)
        first->list[k - 1] = got[k];
    first->list[r->num_mtags - 1] = got[0];
    r->mtags = first->list;
    for (u32 k = 0; k < r->num_mtags; k++) {
        mtag_record *x = &recs[r->mtags[k]];
        x->owner_req = r;
        x->err_bitmap = x->nostat_stag_mask = x->fep_pend_stag_mask = 0;
    }
    const u16 last = r->mtags[r->num_mtags - 1];
    mtag_record *lr = &recs[last];
    if (lr->stats.ctr0_exp != lr->stats.ctr0_got) {
        sch_freeze_zone(fz, "Double mtag allocation on mtag=0x%x(stats exp=0x%llx Got=0x%llx).\n",
                        (unsigned)last, (unsigned long long)lr->stats.ctr0_exp,
                        (unsigned long long)lr->stats.ctr0_got);
        return -EINVAL;
    }
    lr->stats.ctr0_exp++;
    r->data_map = &d->rdbdw_map;
    if (curq) {
        mpscq_node *n = mpscq_take(&curq->list);
        if (!n || container_of(n, msc_req, qnode) != r) {
            sch_freeze_zone(fz, "rq != currq");
            return -EINVAL;
        }
    }
    const sch_zone *z = s->zones[m->rec.zone];
    const dumap_du &du = z->map->du[d->rec.du];
    port_controller *ctl = s->card->ctl[m->rec.ctrlr].handle;
    port_card *pc = r->zone->dev ? r->zone->dev->card : nullptr;
    const bool slot_low = pc ? pc->regs.current_family != 0 : true;
    const u32 ncols = (u32)(z->mbi ? z->mbi : 1);
    const u32 col_size = (u32)(z->read_block_size / ncols), col_shift = log2u(col_size);
    const u32 stags = s->card->stags_per_mtag ? s->card->stags_per_mtag : 8;
    const u32 mtag_shift = log2u(stags);
    const u32 i = (u32)(r - d->recov);
    u64 w[2 * MSC_REQ_MAX_COLS];
    u32 n = 0;
    for (u32 k = 0; k < r->num_cols; k++) {
        const u32 c = r->cols[k];
        const dumap_col &dc = du.col[c];
        const u32 tag = ((u32)last << mtag_shift) + c;
        const u32 slot = (d->blk.sram_base[c] + d->rdb_col[c].cur_sram) % 256;
        u64 sram = ((u64)i << col_shift) >> 1;
        if (slot < WR_SRAM_SLOTS && d->blk.sram_tbl)
            sram += d->blk.sram_tbl[wr_sram_index(d->blk.db[c], d->blk.chan[c], slot)].addr;
        const u8 t = m->dep_type[c];
        if (t > 2) {
            sch_freeze_zone(fz, "Invalid dep_type %d\n", (int)t);
            return -EINVAL;
        }
        const u64 dep = tag == m->last_tag[c] || t == 0 ? 0 : t == 2 ? gw2::W0_DEP2 : gw2::W0_DEP1;
        w[2 * n] = gw2::fe_read_w0(slot_low, tag, k == 0 ? r->num_cols : 0, m->last_tag[c], dep,
                                   dc.msl_in_ctl, dc.channel, (u32)sram);
        w[2 * n + 1] = gw2::host_w1(
            d->rdbdw_map.bus + ((u64)c << col_shift) + (u64)i * z->read_block_size, col_size);
        n++;
        m->last_tag[c] = tag;
        m->dep_type[c] = d->blk.rd_double ? 2 : 1;
        m->last_op = 0;
    }
    issue_op_to_hw(ctl, s, w, n * 16);
    return 0;
}

void do_sch_updates_on_comp_for_dw_recovery_rd(msc_req *r)
{
    if (!(r->sif & MSC_REQ_SI_FLAG_RECOV_LAST)) return;
    sch_dev_state *s = rq_dev(r);
    sch_mdb_state *d = rq_mdb(r);
    if (!s || !d) return;
    // The platform's DMA is coherent: the buffer needs no sync for the CPU.
    unsigned long flags;
    spin_lock_irqsave(&d->rdbdw.lock, flags);
    for (u32 k = 0; k < r->num_cols; k++) {
        const u32 c = r->cols[k];
        rdbdw_col &rc = d->rdb_col[c];
        rc.flags = (rc.flags | RDBDW_F_IN_BUF) & ~RDBDW_F_RECOV;
        // A reader still on the write SRAM frees the blocks when it is done.
        dw_sram_leave(d, c, rc.cur_sram, rc.cur_sram_blks);
    }
    spin_unlock_irqrestore(&d->rdbdw.lock, flags);
    if (d->rec.wrgrp) rq_mark_wrq(s, container_of(d->rec.wrgrp, sch_wrgrp_state, rec));
    d->recov_busy = 0;
    queue_batch(d, s);
}

} // namespace ncxv2
