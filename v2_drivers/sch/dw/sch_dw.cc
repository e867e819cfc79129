// The write queue's dispatcher: for the request at the head of a DU's
// write queue it decides whether it goes to the controller now, waits at
// the head (-16), or ends without reaching the controller; it keeps the DW
// state of the DU's columns, lets a second DW open while the previous one
// commits (overlap), opens DWs without a DW-Start (auto non-DW), allocates
// write-SRAM blocks, mtags and credits, and hands the request to whoever
// holds the queue block's issue lock.
#include <cerrno>

#include "fmm_log.h"
#include "microcode.h"
#include "port_card.h"
#include "port_freeze.h"
#include "sch_dw.h"
#include "sch_ndw.h"
#include "sch_ops.h"

namespace ncxv2
{

// Gathers what the other steps look up through the request: device, queue block, DU, write group,
// zone and controller. It returns false, with `e` only partly filled, when the device, queue
// block, DU or write group is missing, so a caller must not use `e` then.
bool dw_env_of(msc_req *r, dw_env *e)
{
    e->s = rq_dev(r);
    e->m = rq_mscb(r);
    e->d = rq_mdb(r);
    if (!e->s || !e->m || !e->d || !e->d->rec.wrgrp) return false;
    e->g = container_of(e->d->rec.wrgrp, sch_wrgrp_state, rec);
    e->zd = r->zone;
    e->z = e->s->zones[e->m->rec.zone];
    e->zi = &e->s->zinfo[e->m->rec.zone];
    e->du = &e->z->map->du[e->d->rec.du];
    e->ctl = e->s->card->ctl[e->m->rec.ctrlr].handle;
    // The column count is capped at MSC_REQ_MAX_COLS. `full_width` compares a request against this
    // number, and `alt_set` walks the DU's columns up to it.
    e->ncols = (u32)e->z->mbi < MSC_REQ_MAX_COLS ? (u32)e->z->mbi : MSC_REQ_MAX_COLS;
    // A card that gives no stags per mtag is taken to have 8, so the logarithm is not asked for
    // zero.
    e->mtag_shift = dw_log2(e->s->card->stags_per_mtag ? e->s->card->stags_per_mtag : 8);
    port_card *pc = r->zone->dev ? r->zone->dev->card : nullptr;
    e->slot_low = pc ? pc->regs.current_family != 0 : true;
    return true;
}

const frozen_zone *dw_fz(const msc_req *r)
{
    return r->zone ? zd_frozen(r->zone) : nullptr;
}

// Block number of the request for plane type `pt`: the zone's base for that type plus the
// request's RBN, so base 0x100 and RBN 0x20 give 0x120. A type the zone has no base for stops the
// device and gives -1, which callers must test before using the result as a block.
s64 dw_blkb(const dw_env &e, const msc_req *r, u32 pt)
{
    const s32 off = e.zi->base_blkb[pt & 3];
    if (off == SCH_BLKB_INVALID) {
        // The zone's device and feature, without the zone suffix.
        const frozen_zone *fz = dw_fz(r);
        sch_freeze_dev(fz ? fz->frozen : nullptr, fz ? fz->dbg : nullptr,
                       "%s() : Invalid plane_type %d off=0x%x\n", "get_blkb_for_col", (int)pt,
                       (unsigned)SCH_BLKB_INVALID);
        return -1;
    }
    return (s64)off + r->phys_loc.RBN;
}

// Whether the request falls in the block that column `c`'s DW has open: 1 if so, 0 if not, -EIO
// after a stop. Callers must treat the negative result apart from a mismatch.
int dw_blk_match(const dw_env &e, const msc_req *r, const dw_ctx *info, u32 c)
{
    s64 x = r->phys_loc.RBN;
    if (dw_dp(r)) {
        x = dw_blkb(e, r, dw_col_pt(r, c));
        if (x < 0) return -EIO;
    }
    // Compares whole write blocks by clearing the low `wb_shift` bits, after adding the column's
    // `next_rb_mask` bit. With wb_shift 2, block 9 plus 1 is 10 and rounds to 8, which matches an
    // open block 8; block 11 plus 1 is 12 and does not.
    const u32 mask = ~((1u << e.zi->wb_shift) - 1);
    const u32 b = (u32)(x + ((r->next_rb_mask >> c) & 1)) & mask;
    const u32 open = (u32)info->col[c].blkb;
    // Plane type 3 has two blocks open, one erase block apart, so a request for the second one
    // matches as well.
    const bool two = ((info->plane_type_colmask >> (2 * c)) & 3) == 3;
    return b == open || (two && b == open + (1u << e.zi->eb_shift)) ? 1 : 0;
}

// The two contexts keep their column states in different places: the overlap DW's in its own
// context record, the normal DW's in `blk.dw_state`. `dw_overlap_to_normal` depends on this when
// it copies one over the other.
u32 *dw_state_of(sch_mdb_state *d, int ctx, u32 c)
{
    c %= ZN_MAX_COLS;
    return ctx ? reinterpret_cast<u32 *>(&d->rec.overlap_dw_info.col[c].state)
               : &d->blk.dw_state[c];
}

// Finds the table entry of a column's write-SRAM block, or null when the slot, data bus or channel
// is out of range or there is no table. Callers must check for null.
wr_sram_slot *dw_sram_slot(sch_mdb_state *d, u32 c, u32 blk)
{
    const sch_du_blk &b = d->blk;
    c %= ZN_MAX_COLS;
    // Slots wrap at 256: base 250 and block 10 give slot 4.
    const u32 s = (b.sram_base[c] + blk) % 256;
    if (s >= b.sram_slots || s >= WR_SRAM_SLOTS || b.db[c] >= WR_SRAM_DBS ||
        b.chan[c] >= WR_SRAM_CHANS || !b.sram_tbl)
        return nullptr;
    return &b.sram_tbl[wr_sram_index(b.db[c], b.chan[c], s)];
}

// Readers are looked up once, for `first`, and the outcome goes to the whole run, so the two
// blocks of a DP column become idle or held together. The caller in `dw_end_uncommitted` holds the
// read record's lock here, which keeps the reader check and the state change together.
void dw_sram_leave(sch_mdb_state *d, u32 c, u32 first, u32 blks)
{
    // Readers count against the record's first block (read issue and end).
    const u32 st = rdbdw_readers(d->rdb_col[c % ZN_MAX_COLS], first) ? WR_SRAM_HELD : WR_SRAM_IDLE;
    for (u32 j = 0; j < blks; j++) {
        wr_sram_slot *x = dw_sram_slot(d, c, first + j);
        if (!x) continue;
        x->state = st;
        x->du = WR_SRAM_NO_DU;
    }
}

// `dw_start` opens a DW without a DW-Start, or an overlap DW, only when this holds.
bool dw_esr_usable(const dw_env &e)
{
    return !e.zd->esr_exempt && e.z->esr_on;
}

void dw_dump_nio(const dw_env &e, const msc_req *r, const char *label)
{
    if (!r->zio) return;
    dump_nio(e.zi, label, &r->zio->io);
    port_dump_stack(e.z->dbg);
}

namespace
{
mtag_record *mrec(dw_env &e, u16 mtag)
{
    return &e.s->mtags[e.m->rec.ctrlr][mtag];
}
} // namespace

// The request's mtags from `p`: the first taken is the primary, named
// last. 0, -12 when short (nothing kept), -5 after a stop.
int wrq_take_mtags(dw_env &e, msc_req *r, tagpool *p)
{
    u32 n = r->num_mtags ? r->num_mtags : 1;
    // Asking for more mtags than the pool counts or a record can list is an error and stops the
    // device, unlike a pool that runs short below, where -ENOMEM lets the request be tried again.
    if (n > p->count || n > MTAG_LIST_MAX) {
        sch_freeze_dev(&e.s->frozen, e.s->dbg,
                       "Requested mtags %d are more than available FE write mtags %d\n", (int)n,
                       (int)p->count);
        return -EIO;
    }
    u16 got[MTAG_LIST_MAX] = {};
    for (u32 i = 0; i < n; i++) {
        const int t = tagpool_take(p);
        if (t < 0 || t == 0xffff) {
            // Puts back what was taken so far. No mtag record has been touched yet, so a failed
            // attempt leaves nothing else to undo.
            for (u32 j = 0; j < i; j++)
                tagpool_put(p, got[j]);
            return -ENOMEM;
        }
        got[i] = (u16)t;
    }
    // Taking tags 10, 11 and 12 gives the list 11, 12, 10. `r->mtags` points into the primary's
    // own record rather than at a copy, so the list holds good only while the request owns that
    // tag.
    mtag_record *prim = mrec(e, got[0]);
    for (u32 i = 1; i < n; i++)
        prim->list[i - 1] = got[i];
    prim->list[n - 1] = got[0];
    r->num_mtags = n;
    r->mtags = prim->list;
    for (u32 i = 0; i < n; i++) {
        mtag_record *t = mrec(e, got[i]);
        t->owner_req = r;
        t->err_bitmap = t->nostat_stag_mask = t->fep_pend_stag_mask = 0;
    }
    // The expected and received counts of a primary must agree when it is handed out; a difference
    // means an earlier use of the tag is still open. The increment below opens the new use.
    if (prim->stats.ctr0_exp != prim->stats.ctr0_got) {
        sch_freeze_zone(dw_fz(r),
                        "Double mtag allocation on mtag=0x%x(stats exp=0x%llx Got=0x%llx).\n",
                        (unsigned)got[0], (unsigned long long)prim->stats.ctr0_exp,
                        (unsigned long long)prim->stats.ctr0_got);
        return -EIO;
    }
    prim->stats.ctr0_exp++;
    return 0;
}

void wrq_give_mtags_back(dw_env &e, msc_req *r)
{
    // The primary is the list's last entry. Its expected count is taken back because the tag was
    // not used; otherwise the next `wrq_take_mtags` to get it as primary would see unequal counts
    // and stop the zone.
    mtag_record *prim = mrec(e, r->mtags[r->num_mtags - 1]);
    prim->stats.ctr0_exp--;
    for (u32 i = 0; i < r->num_mtags; i++) {
        mtag_record *t = mrec(e, r->mtags[i]);
        // Each tag goes to the pool its own record names, since a commit's tags may come from the
        // DU's pool or from the queue block's extra one.
        if (t->pool) tagpool_put(const_cast<tagpool *>(t->pool), r->mtags[i]);
    }
}

// The popped head must be the request.
bool wrq_pop(dw_env &e, msc_req *r, sch_rq *q)
{
    // Without a queue there is nothing to pop, and that counts as success.
    if (!q) return true;
    mpscq_node *n = mpscq_take(&q->list);
    if (n != &r->qnode) {
        sch_freeze_zone(dw_fz(r), "rq != currq");
        return false;
    }
    (void)e;
    return true;
}

// The request is built by this thread when it gets the issue lock (after
// what others handed over), else handed to the lock's holder or the
// scheduler thread through the non-read queue.
void wrq_hand_over(dw_env &e, msc_req *r, dw_builder build, bool wow_candidate)
{
    sch_mscb_state *m = e.m;
    if (!rq_trylock(&m->issue_lock)) {
        // The same link node served the write queue, so the request must be popped there before it
        // is appended here. Callers run `wrq_pop` first for that reason.
        r->qnode.next.store(nullptr, std::memory_order_relaxed);
        mpscq_append(&m->non_rdq, &r->qnode);
        rq_mark_rdq(e.s, m);
        return;
    }
    drain_non_rdq(e.s, m);
    // `last_op` is read under the issue lock and after the drain, so it tells what directly
    // precedes this commit. The candidate chosen in `dw_commit` counts only if that was a commit
    // too.
    if (wow_candidate && m->last_op == MSC_REQ_OP_DW_COMMIT) e.d->dw_wow = 1;
    build(m, r);
    rq_unlock(&m->issue_lock);
    // Anything handed over while this thread built waits for the next
    // holder: let the scheduler thread be it.
    if (!mpscq_empty(&m->non_rdq)) rq_mark_rdq(e.s, m);
}

// Picks the write-SRAM block for each of the request's columns, or returns -EBUSY if one column
// has none. It only looks: `dw_start` marks the blocks busy later, so giving up after this call
// needs no undoing.
int wr_find_sram_blks(const dw_env &e, const msc_req *r, u8 *idx)
{
    sch_mdb_state *d = e.d;
    // A write group that sets no number of blocks per column lets the search cover the DU's whole
    // slot count.
    const u32 k = e.g->rec.sram_blks_per_col ? e.g->rec.sram_blks_per_col : d->blk.sram_slots;
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        if (dw_dp(r)) {
            wr_sram_slot *a = dw_sram_slot(d, c, 0), *b = dw_sram_slot(d, c, 1);
            // A DP request uses blocks 0 and 1 together, so both must be idle and the index is 0.
            if (!a || !b || a->state != WR_SRAM_IDLE || b->state != WR_SRAM_IDLE) return -EBUSY;
            idx[c] = 0;
            continue;
        }
        int first = -1;
        for (u32 j = 0; j < k; j++) {
            wr_sram_slot *x = dw_sram_slot(d, c, j);
            if (!x) break;
            // The scan goes on after an idle block is found, because a later block still busy with
            // the same operation for this DU makes the request wait even if block 0 is free.
            if (x->state == WR_SRAM_BUSY && x->du == d->blk.du && x->op == r->op) return -EBUSY;
            if (x->state == WR_SRAM_IDLE && first < 0) first = (int)j;
        }
        if (first < 0) return -EBUSY;
        idx[c] = (u8)first;
    }
    return 0;
}

namespace
{
// The overlap DW, if one is open, becomes the DU's DW: its hold list, its
// context and flags. false after the stop.
bool dw_overlap_to_normal(const dw_env &e, const msc_req *r)
{
    sch_mdb_state *d = e.d;
    if (!d->rec.overlap_dw_active) return true;
    // The hold list moves first: if that fails, the zone stops before the DU's states and context
    // have been overwritten.
    const int mv = stq_move(&d->rec.nondw_holdq, &d->rec.overlap_nondw_holdq);
    if (mv) {
        sch_freeze_zone(dw_fz(r),
                        "Unexpected failure(ret=0x%x) in moving requests from overlap holdq.",
                        (unsigned)mv);
        return false;
    }
    for (u32 c = 0; c < ZN_MAX_COLS; c++)
        dw_store(&d->blk.dw_state[c], dw_load(dw_state_of(d, DW_CTX_OVERLAP, c)));
    d->rec.dw_info = d->rec.overlap_dw_info;
    // In the normal context the live state is `blk.dw_state`, copied above, so the state that came
    // along with the record is cleared.
    for (u32 c = 0; c < ZN_MAX_COLS; c++)
        d->rec.dw_info.col[c].state = 0;
    for (u32 c = 0; c < ZN_MAX_COLS; c++)
        d->dw_sram_idx[DW_CTX_NORMAL][c] = d->dw_sram_idx[DW_CTX_OVERLAP][c];
    d->dw_noewt[DW_CTX_NORMAL] = d->dw_noewt[DW_CTX_OVERLAP];
    d->rec.overlap_dw_active = 0;
    return true;
}

// The DW a commit was to program, when the commit ends unissued after it
// passed the DW's checks: nothing else will commit it. What it held ends
// with the commit's status, its write-SRAM blocks go idle (held while
// readers still copy from them) and no read is served from them again,
// and its columns are idle for the DU's next DW. false after the stop.
bool dw_end_uncommitted(dw_env &e, msc_req *r, int with_status, u8 st, u32 col)
{
    sch_mdb_state *d = e.d;
    // An overlap DW is turned into the normal one first, so the cleanup below has just one context
    // to deal with.
    if (!dw_overlap_to_normal(e, r)) return false;
    // Each request is unlinked before it is ended, so the hold list does not point at one that is
    // already finished.
    while (stq_elem *x = d->rec.nondw_holdq.first) {
        d->rec.nondw_holdq.first = x->next;
        if (!x->next) d->rec.nondw_holdq.last = nullptr;
        msc_req *h = container_of(x, msc_req, hlink);
        if (with_status)
            set_status_and_fail_op_noissue(e.s, h, nullptr, st, col);
        else
            fail_op_noissue(e.s, h, nullptr);
    }
    const u32 blks = dw_dp(r) ? 2 : 1;
    unsigned long flags;
    spin_lock_irqsave(&d->rdbdw.lock, flags);
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        rdbdw_col &rc = d->rdb_col[c];
        dw_sram_leave(d, c, d->dw_sram_idx[DW_CTX_NORMAL][c], blks);
        rc.wb = -1;
        rc.flags &= ~RDBDW_F_IN_USER;
    }
    spin_unlock_irqrestore(&d->rdbdw.lock, flags);
    // With equal counters, no block and the idle state, the column looks to `dw_start` as if no DW
    // had been opened on it.
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        d->rec.dw_info.col[c].wr_issued = d->rec.dw_info.col[c].wr_done = 0;
        d->rec.dw_info.col[c].blkb = -1;
        dw_store(&d->blk.dw_state[c], MSCB_DW_IDLE);
    }
    d->saved_commit_tag = DW_NO_SAVED_TAG;
    return true;
}
} // namespace

// Ends a request that does not reach the controller. A DW-Start counts in
// its DU's DW-Start sequence as if issued: sibling DUs wait on it. A commit
// or back-end write that waited for credits took its mtags before the
// wait and holds them still: they go back, nothing will complete them.
// So do the write SRAM blocks a back-end write's data went into: no
// program will free them, and the DU's next writes would wait on them.
// Such a commit also ends the DW it was to program (`dw_end_uncommitted`).
int dw_end_noissue(dw_env &e, msc_req *r, sch_rq *q, int with_status, u8 st, u32 col)
{
    // A commit resumed from its credit wait passed its DW's checks then.
    if (r->op == MSC_REQ_OP_DW_COMMIT && (r->sif & MSC_REQ_SI_FLAG_CREDITS) &&
        !dw_end_uncommitted(e, r, with_status, st, col))
        return -EIO;
    // The give-back reads the request's mtag list, so it has to come before the calls below that
    // end the request.
    if ((r->sif & MSC_REQ_SI_FLAG_CREDITS) &&
        (r->op == MSC_REQ_OP_DW_COMMIT || r->op == MSC_REQ_OP_NONEWT_WR))
        wrq_give_mtags_back(e, r);
    if (r->op == MSC_REQ_OP_NONEWT_WR && (r->sif & MSC_REQ_SI_FLAG_NONEWT_STAGE2))
        set_idle_wr_sram_state_on_all_cols(&e.d->blk, r, dw_dp(r) ? 2 : 1, WR_SRAM_IDLE);
    if (r->op == MSC_REQ_OP_DW_START || r->op == MSC_REQ_OP_NONEWT_WR) {
        __atomic_add_fetch(&e.d->rec.wr_drain, 1, __ATOMIC_RELEASE);
        if (dw_dp(r)) __atomic_add_fetch(&e.d->rec.dp_wr_drain, 1, __ATOMIC_RELEASE);
    }
    wr_count_noissue(e, r);
    // The request is not popped in this function: the queue's list goes to the call that ends it,
    // or null when the request is on no queue. The 0 returned tells the caller that the request is
    // dealt with, as after an issue.
    mpscq *l = q ? &q->list : nullptr;
    if (with_status)
        set_status_and_fail_op_noissue(e.s, r, l, st, col);
    else
        fail_op_noissue(e.s, r, l);
    return 0;
}

// Lifts the hold an erase put on the DU's writes, and returns true only when this call lifted it.
// It ends once the issued count reaches the window or nothing submitted is left to issue: with
// window 10, 12 submitted and 8 issued it stays, while at 10 issued, or at 8 submitted and 8
// issued, it goes.
bool wr_erase_hold_release(const dw_env &e)
{
    sch_mscb_state *m = e.m;
    sch_mdb_state *d = e.d;
    if (!m->er_wr_hold) return false;
    const u64 sub = __atomic_load_n(&d->wr_qos_submitted[0], __ATOMIC_ACQUIRE) +
                    __atomic_load_n(&d->wr_qos_submitted[1], __ATOMIC_ACQUIRE);
    const u64 iss = __atomic_load_n(&d->wr_qos_issued[0], __ATOMIC_ACQUIRE) +
                    __atomic_load_n(&d->wr_qos_issued[1], __ATOMIC_ACQUIRE);
    if (sub != iss && (s64)iss < m->er_wr_window) return false;
    m->er_wr_hold = 0;
    d->rec.er_blocked_wr = 0;
    return true;
}

// A plain statistic: relaxed order is enough, and a missing table or a slot out of range is
// skipped.
void dw_count(sch_mdb_state *d, u32 slot)
{
    if (d->stats.ctrs && slot < MDB_CTRS)
        __atomic_add_fetch(&d->stats.ctrs[slot], 1, __ATOMIC_RELAXED);
}

namespace
{

bool full_width(const dw_env &e, const msc_req *r)
{
    return r->num_cols == e.ncols;
}

// True when more full-width DWs wait than the one being decided. `dw_start` counts its request as
// issued only after this check, hence the + 1: 5 submitted and 4 issued is no backlog, 5 and 3 is
// one. The write group's count is consulted only on cards with the flag.
bool backlog(const dw_env &e)
{
    const u64 gs = e.g->full_dw_submitted.load(std::memory_order_acquire);
    const u64 ds = e.d->full_dw_submitted.load(std::memory_order_acquire);
    return ((e.s->card->flags & 0x20) && gs > e.g->full_dw_issued + 1) ||
           ds > e.d->full_dw_issued + 1;
}

void log_invalid_start(const dw_env &e, const msc_req *r, u32 c, u32 st)
{
    FMM_LOG_NUM(e.z->dbg, 3, 'E', 0x04, 0x1a7,
                "DW-Start req obtained in invalid state.  Zone=%s DU=%d Column=%d DW_state=%d "
                "rq_flags 0x%08x overlap=%d\n",
                e.z->name, (int)e.d->rec.du, (int)c, (int)st, r->rqf,
                (int)e.d->rec.overlap_dw_active);
}
void log_invalid_commit(const dw_env &e, const msc_req *r, u32 c, u32 st)
{
    FMM_LOG_NUM(e.z->dbg, 3, 'E', 0x04, 0x1a9,
                "DW-Commit req obtained in invalid state.  Zone=%s DU=%d Column=%d DW_state=%d "
                "rq_flags=0x%08x overlap=%d\n",
                e.z->name, (int)e.d->rec.du, (int)c, (int)st, r->rqf,
                (int)e.d->rec.overlap_dw_active);
}

// ---- DW-Start

int dw_start(dw_env &e, msc_req *r, sch_rq *q)
{
    sch_mdb_state *d = e.d;
    const bool dp = dw_dp(r);
    // Write-group order: the siblings have issued what they had when this
    // request was queued.
    const bool all = dp || !e.s->card->dp;
    // `wr_order_marks[i]` is the sibling's count this request has to wait for: with mark 7 and a
    // sibling at 6 it stays at the head. A request that is not DP on a DP card compares only the
    // siblings' DP count.
    for (u32 i = 0; i < e.g->rec.ndus && i < 4; i++) {
        sch_mdb *o = e.g->rec.dus[i];
        if (!o || o == r->mdb) continue;
        const u64 seq = __atomic_load_n(all ? &o->wr_drain : &o->dp_wr_drain, __ATOMIC_ACQUIRE);
        if (seq < r->wr_order_marks[i]) return -EBUSY;
    }
    bool commit_pending = false;
    // This pass only sorts out the column states. Apart from requests that end here, nothing of
    // the DU's DW changes before the blocks and mtags are secured, so the -EBUSY exits can be
    // repeated freely.
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        const s64 blkb = dw_blkb(e, r, dw_col_pt(r, c));
        if (blkb < 0) return -EIO;
        const u32 st = dw_load(&d->blk.dw_state[c]);
        switch (st) {
        case MSCB_DW_BLOCKED: {
            // Notes which write block of the erase block was refused. With eb_shift 10 and
            // wb_shift 6 there are 16 write blocks per erase block, so block 6720 is erase block 6
            // and write block 105 % 16 = 9.
            const u32 eb = (u32)(blkb >> e.zi->eb_shift);
            const u32 per = 1u << (e.zi->eb_shift - e.zi->wb_shift);
            if (e.m->wro.last_blocked[c] && eb < e.m->wro.num_ebs)
                e.m->wro.last_blocked[c][eb] = (u16)((blkb >> e.zi->wb_shift) % per);
            return dw_end_noissue(e, r, q, 1, NDM_BLOCK_STATUS_DW_BLOCKED, c);
        }
        case MSCB_DW_IDLE:
            continue;
        case MSCB_DW_COMMIT_ISSUED:
            commit_pending = true;
            continue;
        // A DW already starting or open on the column fails just this request; a state outside the
        // known ones stops the zone.
        case MSCB_DW_START_ISSUED:
        case MSCB_DW_OPEN:
            dw_dump_nio(e, r, "DWSTART");
            log_invalid_start(e, r, c, st);
            return dw_end_noissue(e, r, q, 1, NDM_BLOCK_STATUS_INVALID, c);
        default:
            dw_dump_nio(e, r, "DWSTART");
            log_invalid_start(e, r, c, st);
            sch_freeze_zone(dw_fz(r), "Invalid MSCB_DW_STATE %d in dw-start", (int)st);
            return -EIO;
        }
    }
    const bool full = full_width(e, r), esr = dw_esr_usable(e), busy = backlog(e);
    bool overlap = false, autond;
    // While the previous DW commits, a second one may open only if that DW was opened without a
    // DW-Start, no overlap is open yet, and this request is itself fit for auto non-DW. Otherwise
    // it waits for the commit to finish.
    if (commit_pending) {
        if (!d->rec.last_auto_nondw_state || d->rec.overlap_dw_active || !full || !busy || !esr)
            return -EBUSY;
        overlap = true;
        autond = true;
    } else {
        autond = full && busy && esr;
    }
    u8 idx[ZN_MAX_COLS] = {};
    // The SRAM search comes before the mtags because it takes nothing: waiting here after taking
    // mtags would leave them with a request still at the head. An auto non-DW sends no DW-Start
    // and so needs no mtags.
    if (wr_find_sram_blks(e, r, idx)) return -EBUSY;
    if (!autond) {
        const int rc = wrq_take_mtags(e, r, &e.m->dwst);
        if (rc) return rc;
    }
    // `dw_commit` reads this to mark its request as an auto commit, and the next `dw_start` reads
    // it to decide whether an overlap is allowed.
    d->rec.last_auto_nondw_state = autond ? 1 : 0;
    if (overlap) {
        d->rec.overlap_dw_active = 1;
        dw_count(d, MDB_OVERLAP_AUTO_NONDW);
    }
    // An overlap DW must be an auto non-DW; the rest of the function relies on that.
    if (d->rec.overlap_dw_active && !d->rec.last_auto_nondw_state) {
        sch_freeze_dev(&e.s->frozen, e.s->dbg,
                       "UNEXP overlap state DU=%d, overlap=%d, auto-nondw=%d\n", (int)d->rec.du, 1,
                       0);
        return -EIO;
    }
    const int cx = d->rec.overlap_dw_active ? DW_CTX_OVERLAP : DW_CTX_NORMAL;
    const bool noewt = enable_noewt_dw && !autond && (e.s->card->flags & 0x80) && r->iou &&
                       !(r->iou->flags & IOU_F_NO_NOEWT_DW) && full;
    d->dw_noewt[cx] = noewt && (esr || sim_hw_noewt_dw_err) ? 1 : 0;
    if (autond) r->sif |= MSC_REQ_SI_FLAG_AUTO_COMMIT;
    if (d->rec.overlap_dw_active) r->sif |= MSC_REQ_SI_FLAG_OVERLAP_DW;
    // From here on the request cannot go back to waiting, so the exits with -EBUSY or -ENOMEM all
    // lie above.
    if (!wrq_pop(e, r, q)) return -EIO;
    if (full) {
        if (dp)
            e.g->full_dw_issued++;
        else
            d->full_dw_issued++;
    }
    // The release pairs with the acquire loads in the siblings' order check above. It is counted
    // for an auto non-DW too, as siblings wait on the count whether or not a DW-Start is sent.
    __atomic_add_fetch(&d->rec.wr_drain, 1, __ATOMIC_RELEASE);
    if (dp) __atomic_add_fetch(&d->rec.dp_wr_drain, 1, __ATOMIC_RELEASE);
    dw_ctx *info = dw_info_of(d, cx);
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        const u32 pt = dw_col_pt(r, c);
        // An auto non-DW is open at once, since no DW-Start completion will come to move it on.
        dw_store(dw_state_of(d, cx, c), autond ? MSCB_DW_OPEN : MSCB_DW_START_ISSUED);
        info->col[c].wr_issued = info->col[c].wr_done = 0;
        info->col[c].blkb = (s32)dw_blkb(e, r, pt);
        d->dw_sram_idx[cx][c] = idx[c];
        // Two bits per column hold the plane type: column 3 with type 2 sets 2 << 6 = 0x80.
        // `dw_blk_match` reads them back with the same shift.
        info->plane_type_colmask = (info->plane_type_colmask & ~(3u << (2 * c))) | (pt << (2 * c));
        r->sram_idx[c] = idx[c];
    }
    // Claims the blocks that `wr_find_sram_blks` merely found idle.
    set_busy_wr_sram_state_on_all_cols(&d->blk, r, dp ? 2 : 1);
    save_wlc_state_cur_wb(r);
    if (autond) {
        // No DW-Start issues, but reads of the DW's block until its commit
        // programs it are the write SRAM's, as for any open DW; an overlap
        // DW takes the record from the DW committing, whose reads then go
        // to NAND behind its commit.
        s64 blkb[ZN_MAX_COLS];
        if (!dw_take_record(e, r, blkb)) return -EIO;
        // The DW-Start itself is parked on its DW's hold list. `dw_end_uncommitted` ends it from
        // there if the commit is dropped.
        dw_hold(d->rec.overlap_dw_active ? &d->rec.overlap_nondw_holdq : &d->rec.nondw_holdq, r);
        return 0;
    }
    wrq_hand_over(e, r, issue_dwstart, false);
    return 0;
}

// ---- DW-Commit

int dw_commit(dw_env &e, msc_req *r, sch_rq *q)
{
    sch_mdb_state *d = e.d;
    u32 extra = 0;
    bool wow = false;
    rl_state *rl = e.s->rl;
    if (r->sif & MSC_REQ_SI_FLAG_CREDITS) {
        // Resumed after a credit wait: the checks were passed then.
        if (rl && e.m->cgs_made) extra = update_cg_and_get_extra_credits_on_rq(rl, &e.m->cgs, r);
    } else {
        sch_mdb_state *sib = nullptr;
        // Picks the other DU of the pair, 1 for 0 and 0 for the rest; without one, or with the
        // feature off, `wow` stays false.
        if (enable_wow && e.m->ndus_made > 1) sib = e.m->dus[r->phys_loc.mdb_idx == 0 ? 1 : 0];
        const int cx = d->rec.overlap_dw_active ? DW_CTX_OVERLAP : DW_CTX_NORMAL;
        dw_ctx *info = dw_info_of(d, cx);
        // A reason to wait is noted, not acted on, until the loop is through, so an error on a
        // later column wins: with column 0 still starting and column 1 blocked, the commit ends as
        // blocked and does not wait.
        bool wait = false;
        for (u32 i = 0; i < r->num_cols; i++) {
            const u32 c = r->cols[i] % ZN_MAX_COLS;
            const u32 st = dw_load(dw_state_of(d, cx, c));
            if (st > MSCB_DW_COMMIT_ISSUED) {
                dw_dump_nio(e, r, "DWCOMMIT");
                log_invalid_commit(e, r, c, st);
                sch_freeze_zone(dw_fz(r), "Invalid MSCB_DW_STATE %d in dw-commit", (int)st);
                return -EIO;
            }
            if (st == MSCB_DW_BLOCKED)
                return dw_end_noissue(e, r, q, 1, NDM_BLOCK_STATUS_DW_BLOCKED, c);
            if (st == MSCB_DW_IDLE || st == MSCB_DW_COMMIT_ISSUED) {
                dw_dump_nio(e, r, "DWCOMMIT");
                log_invalid_commit(e, r, c, st);
                return dw_end_noissue(e, r, q, 1, NDM_BLOCK_STATUS_INVALID, c);
            }
            const int match = dw_blk_match(e, r, info, c);
            if (match < 0) return -EIO;
            const u32 open = (u32)info->col[c].blkb;
            if (!match) {
                dw_dump_nio(e, r, "DWCOMMIT");
                FMM_LOG_NUM(e.z->dbg, 3, 'E', 0x04, 0x1ae,
                            "DW-Commit req obtained on invalid block.  Zone=%s Logical "
                            "offset=%llu DU=%d DW_state=%d col=%d DW open blk=%d rq_flags=0x%08x "
                            "overlap=%d\n",
                            e.z->name, (unsigned long long)(r->iou ? r->iou->offset : 0),
                            (int)d->rec.du, (int)st, (int)c, (int)open, r->rqf,
                            (int)d->rec.overlap_dw_active);
                return dw_end_noissue(e, r, q, 1, NDM_BLOCK_STATUS_INVALID, c);
            }
            // The commit may not pass its own DW: it waits until the DW-Start is done and the
            // column's issued writes have come back.
            if (st == MSCB_DW_START_ISSUED ||
                __atomic_load_n(&info->col[c].wr_issued, __ATOMIC_ACQUIRE) !=
                    __atomic_load_n(&info->col[c].wr_done, __ATOMIC_ACQUIRE))
                wait = true;
            // The older DW has to be finished before the overlap DW commits, because
            // `dw_overlap_to_normal` overwrites its states. Its column may therefore be idle, or
            // committing, which means waiting; anything else stops the zone.
            if (d->rec.overlap_dw_active) {
                const u32 ns = dw_load(&d->blk.dw_state[c]);
                if (ns == MSCB_DW_COMMIT_ISSUED) {
                    wait = true;
                } else if (ns != MSCB_DW_IDLE) {
                    sch_freeze_zone(dw_fz(r),
                                    "Invalid MSCB_DW_STATE %d in dw-commit when overlap is "
                                    "active(du=%d)",
                                    (int)ns, (int)d->rec.du);
                    return -EIO;
                }
            }
            if (!wait && sib) {
                const u32 ss = dw_load(&sib->blk.dw_state[c]);
                if (ss == MSCB_DW_START_ISSUED || ss == MSCB_DW_OPEN) {
                    sch_freeze_dev(&e.s->frozen, e.s->dbg, "Invalid state %d for DU %d MDB %d",
                                   (int)ss, (int)sib->blk.du, r->phys_loc.mdb_idx == 0 ? 1 : 0);
                    return -EIO;
                }
                // The sibling's commit is still under way on the same plane types, and this DW is
                // an auto non-DW or has `dw_noewt` set. This only makes the commit a candidate;
                // `wrq_hand_over` decides.
                if (ss == MSCB_DW_COMMIT_ISSUED && (e.s->card->flags & 0x200) &&
                    sib->rec.dw_info.plane_type_colmask == info->plane_type_colmask &&
                    (d->rec.last_auto_nondw_state || d->dw_noewt[cx]))
                    wow = true;
            }
        }
        if (wait) return -EBUSY;
        // A single-column commit that finds the DU's pool short may draw on the queue block's
        // extra pool; a wider one waits.
        int rc = wrq_take_mtags(e, r, &d->bewr);
        if (rc == -ENOMEM && r->num_cols == 1 && e.g->has_dwcommit_extra)
            rc = wrq_take_mtags(e, r, &e.m->dwc_extra);
        if (rc) return rc;
        const bool need = enable_rate_limit && e.s->card->is_v2 && rl &&
                          rl->limit.load(std::memory_order_acquire) < rl->maximum &&
                          !(r->zio && (r->zio->io.flags & NIO_F_HIPRI)) &&
                          !(r->sif & MSC_REQ_SI_FLAG_STAB) && e.m->cgs_made;
        if (need) {
            rc = get_rate_limit_credits_for_rq(rl, &e.m->cgs, r, &d->wr_req_q.q, q ? 0 : 1);
            if (rc) {
                // With a queue, the request keeps its mtags while it waits for credits, and the
                // resumed pass above takes no new ones. Without one they go back now.
                if (!q) wrq_give_mtags_back(e, r);
                return rc;
            }
        }
    }
    // Whichever context the checks ran on, the DW is the normal one from here, so the block
    // indexes and states below are read and written there.
    if (!dw_overlap_to_normal(e, r)) return -EIO;
    if (d->rec.last_auto_nondw_state) r->sif |= MSC_REQ_SI_FLAG_AUTO_COMMIT;
    for (u32 i = 0; i < r->num_cols; i++) {
        const u32 c = r->cols[i] % ZN_MAX_COLS;
        r->sram_idx[c] = d->dw_sram_idx[DW_CTX_NORMAL][c];
    }
    // The states change before the hand-over, because another thread may build the commit as soon
    // as it is queued.
    for (u32 i = 0; i < r->num_cols; i++)
        dw_store(&d->blk.dw_state[r->cols[i] % ZN_MAX_COLS], MSCB_DW_COMMIT_ISSUED);
    if (!wrq_pop(e, r, q)) return -EIO;
    // Cleared before the hand-over, which may set it again for this commit; a commit that is
    // queued for another thread goes with it clear.
    d->dw_wow = 0;
    wrq_hand_over(e, r, issue_dwcommit, wow);
    if (extra && rl) aggr_free_credits_and_wakeup_comp(rl, extra);
    return 0;
}

// ---- Alt-Set

int alt_set(dw_env &e, msc_req *r, sch_rq *q)
{
    sch_mdb_state *d = e.d;
    u32 blocked = 0, last = 0;
    // Needs at least one blocked column, the state `sch_clear_dw_state` leaves. With none, the
    // request ends with a retry status naming the last column not idle: with columns 1 and 3 open
    // that is 3, and with the DU fully idle it is 0.
    for (u32 c = 0; c < e.ncols; c++)
        if (dw_load(&d->blk.dw_state[c]) == MSCB_DW_BLOCKED) blocked++;
    if (!blocked) {
        dw_dump_nio(e, r, "SETALT");
        for (u32 c = 0; c < e.ncols; c++) {
            const u32 st = dw_load(&d->blk.dw_state[c]);
            if (!st) continue;
            FMM_LOG_NUM(e.z->dbg, 3, 'E', 0x04, 0x1b5,
                        "SetAlt req obtained in invalid state.  Zone=%s DU=%d Column=%d "
                        "DW_state=%d\n",
                        e.z->name, (int)d->rec.du, (int)c, (int)st);
            last = c;
        }
        return dw_end_noissue(e, r, q, 1, NDM_BLOCK_STATUS_RETRY, last);
    }
    unsigned long flags;
    spin_lock_irqsave(&d->rdbdw.lock, flags);
    // The read records are reset below, so the request waits while one of them is in recovery. The
    // flags are read under the lock of the records.
    bool recov = false;
    for (u32 c = 0; c < e.ncols; c++)
        if (d->rdb_col[c].flags & RDBDW_F_RECOV) recov = true;
    spin_unlock_irqrestore(&d->rdbdw.lock, flags);
    if (recov) return -EBUSY;
    // Shares the DW-Start mtag pool. The records are reset only once the mtags are held, so a
    // request short of mtags leaves them alone.
    if (int rc = wrq_take_mtags(e, r, &e.m->dwst)) return rc;
    mdb_reset_rdbdw_per_col_ctx(d, 0);
    if (!wrq_pop(e, r, q)) return -EIO;
    wrq_hand_over(e, r, issue_alt_set, false);
    return 0;
}

} // namespace

// Returns 0 when the request was issued, handed over, held or ended, and a negative error
// otherwise; -EBUSY leaves it for another try. The DU comes from the request, not from the first
// argument.
int prep_and_issue_wrq_op(sch_mdb_state *, msc_req *r, sch_rq *q)
{
    dw_env e;
    if (!dw_env_of(r, &e)) return -EINVAL;
    // A Non-DW-WR's first stage is at the card: the card still reads its
    // buffer and fills its write-SRAM blocks, so nothing may end it before
    // the transfer is back. Its checks run once it is.
    if (r->op == MSC_REQ_OP_NONEWT_WR &&
        (__atomic_load_n(&r->sif, __ATOMIC_ACQUIRE) & MSC_REQ_SI_FLAG_NONEWT_STAGE1))
        return -EBUSY;
    // The request is dropped, without a status, only when each of its columns carries flag 3:
    // flags 3 and 3 end it, 3 and 1 let it go on. One with no columns is not dropped here.
    bool any = false, all = r->num_cols > 0;
    for (u32 i = 0; i < r->num_cols; i++) {
        const u8 f = r->ign_flag[r->cols[i] % ZN_MAX_COLS];
        if (f) any = true;
        if (f != 3) all = false;
    }
    if (any && all) return dw_end_noissue(e, r, q, 0, 0, 0);
    // In a degraded zone, a refused back-end write to DU 0 ends without a status of its own; other
    // refused requests end as invalid.
    if (e.z->degraded && is_inval_degraded_mode_op(r)) {
        if (r->op == MSC_REQ_OP_NONEWT_WR && e.d->blk.du == 0)
            return dw_end_noissue(e, r, q, 0, 0, 0);
        return dw_end_noissue(e, r, q, 1, NDM_BLOCK_STATUS_INVALID, 0);
    }
    if (e.zi->wlctx_alloc && (r->sif & MSC_REQ_SI_FLAG_STAB_CHECK) &&
        stabilize_mdb(r, &e.d->rdbdw, q))
        return -EBUSY;
    switch (r->op) {
    case MSC_REQ_OP_DW_START:
        return dw_start(e, r, q);
    case MSC_REQ_OP_DW_WRITE:
        return prep_and_issue_dwwrite(e.d, r, q);
    case MSC_REQ_OP_DW_COMMIT:
        return dw_commit(e, r, q);
    case MSC_REQ_OP_NONEWT_WR:
        return prep_and_issue_nonewt_wr(e.d, r, q);
    case MSC_REQ_OP_ALT_SET:
        return alt_set(e, r, q);
    default:
        sch_freeze_zone(dw_fz(r), "Invalid MSC_REQ_OP %d in wrq issue", (int)r->op);
        return -EIO;
    }
}

// Blocks the columns of the zone's DUs: later DW-Starts and commits on them end with the blocked
// status, and `alt_set` finds the blocked column it requires.
void sch_clear_dw_state(zone_desc *zd)
{
    sch_dev_state *s = zd_dev(zd);
    if (!s || !s->mdbs) return;
    for (u32 i = 0; i < s->ndus; i++) {
        sch_mdb_state *d = &s->mdbs[i];
        // The table covers the whole device, so DUs of other zones, or with a zone number out of
        // range, are passed over.
        if (d->rec.zone >= s->nzones || s->zones[d->rec.zone] != &zd->z) continue;
        for (u32 c = 0; c < ZN_MAX_COLS; c++) {
            const u32 st = dw_load(&d->blk.dw_state[c]);
            // A column with a DW still in progress is reported with a stack dump, then blocked
            // like the others.
            if (st != MSCB_DW_BLOCKED && st != MSCB_DW_IDLE) {
                FMM_ERR(zd->z.dbg,
                        "Invalid Clear Alternate request(zone=%s DU=%d Column=%d DW_state=%d)",
                        zd->z.name, (int)d->rec.du, (int)c, (int)st);
                FMM_ERR(zd->z.dbg, "WARNING: at %s:%d/%s() (%s)\n", __FILE__, __LINE__, __func__,
                        "ncxsch");
                port_dump_stack(zd->z.dbg);
            }
            dw_store(&d->blk.dw_state[c], MSCB_DW_BLOCKED);
            d->rec.dw_info.col[c].wr_issued = d->rec.dw_info.col[c].wr_done = 0;
            d->rec.dw_info.col[c].blkb = -1;
        }
        // Along with the states goes what described the old DW: plane types, saved commit tag and
        // read records, so the DU's next DW starts without them.
        d->rec.dw_info.plane_type_colmask = 0;
        d->saved_commit_tag = DW_NO_SAVED_TAG;
        mdb_reset_rdbdw_per_col_ctx(d, 0);
    }
}

} // namespace ncxv2
