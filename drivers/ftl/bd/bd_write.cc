// The aggregation write path (bd_dw.h): admission, blocks taken from the
// groups' active contexts (lock-free, or through the slow allocator and its
// queue), DW-write submission, the map update once the card holds the data
// and the submitter is done, and the final completion.
#include <cstring>

#include "bd.h"
#include "bd_dw.h"
#include "bd_read.h"
#include "btu_full.h"
#include "cmd_ctx.h"
#include "fmm_log.h"
#include "btu_mtseg.h"
#include "btu_trans.h"
#include "plat/clock.h"
#include "qftl_access.h"
#include "qftl_btu.h"
#include "qftl_facade.h"
#include "rate_ctl.h"

namespace ncxv3
{

namespace
{
// The write record sits right behind the bd_io_rec in the command context's tracker area, at its
// size rounded up to 8 for alignment: a size of 100 gives (100 + 7) & ~7 = 104.
constexpr size_t WR_REC_OFF = (sizeof(bd_io_rec) + 7) & ~size_t{7};
static_assert(WR_REC_OFF + sizeof(dw_wr_rec) <= CMD_CTX_TRACKER_ROOM);

s32 lda(const s32 *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
// One strong compare-and-swap. `from` is passed by value, so a caller whose swap fails learns only
// that it failed, not the value found.
bool cas(s32 *p, s32 from, s32 to)
{
    return __atomic_compare_exchange_n(p, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
bool internal_of(superbuf *sb)
{
    return cmd_ctx_of(sb)->io.bio_flags & CMD_CTX_BIO_FTL_INTERNAL;
}

// Metadata-log entries of a write of n blocks: the user entries and the
// extra ones the allocator may use.
u32 entries_for(fmm_bdev *dev, u32 n, bool internal, u32 *extra)
{
    *extra = (dev->raided ? n : 0) + (qftl_data_gc_map_enabled() ? n : 0);
    // Internal writes get no user entries. For 4 blocks on a raided device with the GC map
    // enabled, extra is 8, and the total is 12 for a user write and 8 for an internal one.
    return (internal ? 0 : n) + *extra;
}

// Records one block as group, context and run indexes, from which gen_taken later finds the
// context again. Each block also raises the context's unmapped count, so every way a write can end
// has to account for it through dw_blocks_mapped.
void append(dw_wr_rec *w, dw_ctx_grp *g, dw_ctx *c, u32 pbn, u32 run)
{
    dw_alloc_rec &ar = w->ar;
    FMM_ASSERT(ar.nalloc < DW_WR_MAX_BLKS);
    ar.pbn[ar.nalloc] = pbn;
    ar.grp[ar.nalloc] = (u8)g->index;
    ar.ctx[ar.nalloc] = (u8)c->index;
    ar.run[ar.nalloc] = (u8)run;
    ar.nalloc++;
    __atomic_add_fetch(&c->unmapped, 1, __ATOMIC_SEQ_CST);
}

// Turns n consecutive context indexes, already taken by the caller, into block numbers and records
// them in write order. A dump write also marks the context itself, so the mark outlasts this
// write's record.
void append_range(dw_wr_rec *w, dw_ctx_grp *g, dw_ctx *c, u32 first_idx, u32 n)
{
    for (u32 i = 0; i < n; i++) {
        u32 pbn = 0, run = 0;
        FMM_ASSERT(dw_ctx_index_to_pbn(c, first_idx + i, &pbn, &run));
        append(w, g, c, pbn, run);
    }
    if (w->ar.flags & DW_CTX_F_DUMP) __atomic_fetch_or(&c->flags, DW_CTX_F_DUMP, __ATOMIC_RELAXED);
}

// Undoes an inflight reservation whose blocks were not obtained. The count can go below zero only
// if more was given back than was reserved, which means the context's books are broken.
void inflight_back(fmm_bdev *dev, dw_ctx_grp *g, dw_ctx *c, u32 n)
{
    const s32 in = __atomic_sub_fetch(&c->inflight, (s32)n, __ATOMIC_ACQ_REL);
    if (in >= 0) return;
    FMM_ERR(dev->dbg, "ctx pbn counts inconsistent(pos=%d, submitted=%u, inflight=%d, total=%u)",
            (int)g->index, __atomic_load_n(&c->submitted, __ATOMIC_ACQUIRE), in, c->total);
    FMM_ASSERT(!"context counts");
}

// n blocks from an active context without the lock; false when it has too
// few.
bool fast_take(fmm_bdev *dev, dw_ctx_grp *g, dw_wr_rec *w, u32 n)
{
    // Writers spread over the active contexts in turn. The cursor is advanced atomically because
    // no lock is held here, and a single active context needs no cursor at all.
    const u32 slot =
        g->nactive == 1 ? 0 : __atomic_fetch_add(&g->rr, 1u, __ATOMIC_RELAXED) % g->nactive;
    dw_ctx *c = __atomic_load_n(&g->active[slot], __ATOMIC_ACQUIRE);
    s32 old = lda(&c->avail);
    if (old < (s32)n) return false;
    // inflight goes up before avail goes down, so a block that has left avail is already counted
    // as in flight. The failure path below takes the reservation back.
    __atomic_add_fetch(&c->inflight, (s32)n, __ATOMIC_ACQ_REL);
    bool ok;
    // A single block is taken with a plain subtraction, which cannot lose to another writer while
    // blocks remain. If it went below one block, it is added back.
    if (n == 1) {
        old = __atomic_fetch_sub(&c->avail, 1, __ATOMIC_ACQ_REL);
        ok = old >= 1;
        if (!ok) __atomic_fetch_add(&c->avail, 1, __ATOMIC_ACQ_REL);
    } else {
        // A larger take is tried once, and any change of avail since it was read makes it fail,
        // even if enough blocks are left. The caller then falls back to the slow path.
        ok = cas(&c->avail, old, old - (s32)n);
    }
    if (!ok) {
        inflight_back(dev, g, c, n);
        return false;
    }
    // Blocks are handed out in ascending index order, so the count before the take gives the first
    // index: with a total of 64 and 10 available, it is 54.
    append_range(w, g, c, c->total - (u32)old, n);
    return true;
}

// Up to `need` blocks under the group lock, replacing the active context
// as long as it has none; 0, or the replacement's error.
int slow_take(fmm_bdev *dev, dw_ctx_grp *g, dw_wr_rec *w, u32 need, int *force_usb, int *deact,
              int *gc_map)
{
    const u32 slot = g->nactive == 1 ? 0 : g->rr++ % g->nactive;
    for (;;) {
        // Read again on each round, as replace_active_ctx may have put another context in this
        // slot.
        dw_ctx *c = g->active[slot];
        const s32 s = lda(&c->state);
        // A replaced context keeps its blocks in `remaining`, apart from avail. With total and
        // remaining 64 and need 4, this write gets indexes 0 to 3 and avail becomes 60, so the
        // next taker starts at 64 - 60 = 4.
        if (s == DW_ACTIVE && c->remaining) {
            // Just replaced: hand out the first blocks, publish the rest.
            const u32 take = need < c->remaining ? need : c->remaining;
            const u32 first = c->total - c->remaining;
            __atomic_add_fetch(&c->inflight, (s32)take, __ATOMIC_ACQ_REL);
            const u32 rest = c->remaining - take;
            // Zeroed so that this branch runs once per replacement; from the store below on, the
            // blocks are taken through avail, by lock-free writers too.
            c->remaining = 0;
            __atomic_store_n(&c->avail, (s32)rest, __ATOMIC_RELEASE);
            append_range(w, g, c, first, take);
            g->fp++;
            return 0;
        }
        if (s == DW_ACTIVE && lda(&c->avail) > 0) {
            // The group lock does not keep out fast_take, so the take is again atomic and may come
            // up short. With 3 available and need 8, avail drops to -5, 3 blocks are taken, and 5
            // go back to both avail and inflight. A short take still returns 0, and the caller
            // loops for the rest.
            __atomic_add_fetch(&c->inflight, (s32)need, __ATOMIC_ACQ_REL);
            const s32 old = __atomic_fetch_sub(&c->avail, (s32)need, __ATOMIC_ACQ_REL);
            const u32 take = old <= 0 ? 0 : old < (s32)need ? (u32)old : need;
            if (take < need) __atomic_fetch_add(&c->avail, (s32)(need - take), __ATOMIC_ACQ_REL);
            if (take < need) inflight_back(dev, g, c, need - take);
            if (take) {
                append_range(w, g, c, c->total - (u32)old, take);
                g->fp++;
                return 0;
            }
        }
        // Only counts why no block was found, by the state read at the top of the loop; each known
        // state then goes on to the replacement.
        switch (s) {
        case DW_ACTIVE:
            g->sp++;
            break;
        case DW_NEEDS_COMMIT:
            g->nc++;
            g->cp++;
            break;
        case DW_COMMIT_PENDING:
            g->cp++;
            break;
        case DW_FREE:
            g->fr++;
            break;
        default:
            FMM_ERR(dev->dbg,
                    "get_next_dw_pbn bad state:%d fp:%lld sp:%lld nc:%lld cp:%lld fr:%lld\n",
                    (int)s, (long long)g->fp, (long long)g->sp, (long long)g->nc, (long long)g->cp,
                    (long long)g->fr);
            FMM_ASSERT(!"context state");
        }
        // Success and -EAGAIN both lead to another look at the slot. Any other error goes to the
        // caller, including -EBUSY, which do_dw_aggr_write_slow waits out after releasing the
        // lock.
        const int rc = replace_active_ctx(dev, g, slot, force_usb, deact, gc_map);
        if (rc == -EAGAIN) continue;
        if (rc) return rc;
    }
}

// The DW-write commands of the blocks taken since the last call.
int gen_taken(fmm_bdev *dev, superbuf *sb, ioctx *io, dw_wr_rec *w)
{
    // ngen marks how far commands have been built, so the function can be called after each chunk
    // and again at submission without building one twice.
    bd_io_rec *r = bd_io_of(sb);
    dw_alloc_rec &ar = w->ar;
    for (; w->ngen < ar.nalloc; w->ngen++) {
        const u32 k = w->ngen;
        dw_ctx *c = &dev->dw->grp[ar.grp[k]].ctx[ar.ctx[k]];
        // Block k of the write covers the sectors k blocks past its start: with blk_shift 3 and
        // start 800, block 2 begins at sector 816.
        const u64 sector = r->start + ((u64)k << dev->blk_shift);
        if (int rc =
                cmd_ctx_gen_dw(sb, &c->run[ar.run[k]].view, ar.pbn[k], io, (int)c->runs, sector))
            return rc;
    }
    return 0;
}

// A write that got no further: its blocks count as submitted in their
// contexts (which then commit without them) and go back to the FTL.
void drop_taken(fmm_bdev *dev, superbuf *sb, dw_wr_rec *w)
{
    // Saved before the context references are dropped, as it bounds both the blocks handed back
    // and the range reported to dw_blocks_mapped.
    const u32 from = w->ar.nsubmitted;
    dw_drop_ctx_refs(dev, &w->ar);
    for (u32 k = from; k < w->ar.nalloc; k++)
        qftl_btu_put_blocks(dev->fi, 1, w->ar.pbn[k]);
    dw_blocks_mapped(dev, &w->ar, from, w->ar.nalloc);
    // Both counts return to the old mark, so nothing later in the record refers to blocks that
    // have gone back to the FTL.
    w->ar.nsubmitted = from;
    w->ar.nalloc = from;
    (void)sb;
}

// The end of a write that failed before anything of it was submitted.
void fail_write(fmm_bdev *dev, bdev_stats *st, superbuf *sb, ioctx *io, u32 count, u32 entries,
                int credit, int error)
{
    // The drain passes the ioctx that lives inside sb, so it is copied to the stack before
    // bd_put_io lets go of sb. The request is completed from the copy, last, once the log entries
    // and the credit are back.
    ioctx mine;
    ioctx_copy(&mine, io);
    mine.type = io->type;
    if (sb) bd_put_io(sb, st);
    if (entries) btu_mtlog_return_entries(dev->fi, entries, 6, 1);
    if (credit) qftl_put_badblock_credit(dev->fi);
    free_one_io(dev, st, &mine, count, error);
}

// The position of one walk over a write's submitted blocks, handed to mapit_next_dw as its opaque
// argument.
struct dw_iter {
    fmm_bdev *dev;
    superbuf *sb;
    u32 k;
};

// Yields one block per call, returning 0, and 1 once the submitted blocks are used up.
// do_map_update calls it directly for internal writes and passes it to the FTL's map update for
// the others.
int mapit_next_dw(void *arg, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *, int *valid)
{
    auto *it = static_cast<dw_iter *>(arg);
    bd_io_rec *r = bd_io_of(it->sb);
    dw_wr_rec *w = dw_wr_of(it->sb);
    if (it->k >= w->ar.nsubmitted) return 1;
    FMM_ASSERT(it->k < w->nblks);
    fmm_bdev *dev = it->dev;
    *ns = r->nsid;
    *lbn = (r->start >> dev->blk_shift) + it->k;
    *pbn = w->ar.pbn[it->k];
    *cls = ioctx_get_io_attr(dev, &r->io);
    int dirty = 0;
    *valid = ioctx_should_update_map(dev, &r->io, r->nsid, *lbn, &dirty);
    // For this request type, the sectors of a block are marked inserted, and dirty where asked,
    // only when the block is really going into the map.
    if (*valid && r->io.type == IOCTX_CIO) {
        const u64 first = *lbn << dev->blk_shift;
        ioctx_mark_ksects_inserted(&r->io, r->start, first, 1u << dev->blk_shift);
        if (dirty) ioctx_mark_ksects_dirty(&r->io, r->start, first, 1u << dev->blk_shift);
    }
    it->k++;
    return 0;
}
} // namespace

// The record shares the command context's memory, so it must not be touched once the last
// reference to the write may have been dropped.
dw_wr_rec *dw_wr_of(superbuf *sb)
{
    return reinterpret_cast<dw_wr_rec *>(cmd_ctx_of(sb)->io.tracker + WR_REC_OFF);
}

// ---- the slow queue

bool dw_slowq_push(dw_ctx_grp *g, dw_slowq_node *n)
{
    __atomic_store_n(&n->next, nullptr, __ATOMIC_RELAXED);
    // Counted before the node is linked, so dw_slowq_empty reports work from the start of a push.
    // The old count also tells the caller whether the queue was empty.
    const s32 before = __atomic_fetch_add(&g->q_len, 1, __ATOMIC_ACQ_REL);
    // The exchange fixes the order among concurrent producers without a lock. Until the link below
    // is stored, the chain has a gap that dw_slowq_pop must recognise.
    dw_slowq_node *prev = __atomic_exchange_n(&g->q_tail, n, __ATOMIC_ACQ_REL);
    __atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
    return before == 0;
}

namespace
{
// Queues the placeholder node like any other, but leaves q_len alone, since it stands for no
// write.
void stub_push(dw_ctx_grp *g)
{
    dw_slowq_node *n = &g->stub;
    __atomic_store_n(&n->next, nullptr, __ATOMIC_RELAXED);
    dw_slowq_node *prev = __atomic_exchange_n(&g->q_tail, n, __ATOMIC_ACQ_REL);
    __atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
}
} // namespace

// Under the queue lock. Null while empty, or while a producer is between
// its exchange and its link (the count says a write is coming).
dw_slowq_node *dw_slowq_pop(dw_ctx_grp *g)
{
    dw_slowq_node *head = g->q_head;
    dw_slowq_node *next = __atomic_load_n(&head->next, __ATOMIC_ACQUIRE);
    // The stub carries no write and is stepped over; if nothing follows it, there is nothing to
    // hand out.
    if (head == &g->stub) {
        if (!next) return nullptr;
        g->q_head = head = next;
        next = __atomic_load_n(&head->next, __ATOMIC_ACQUIRE);
    }
    // The last node cannot be handed out while it is the tail, because the next producer will
    // write its link into it. The stub is pushed behind it to take over as tail.
    if (!next) {
        // The tail has moved on but the link is not there yet: a producer is in the middle of its
        // push. Nothing has been removed, so a later pop finds the node.
        if (__atomic_load_n(&g->q_tail, __ATOMIC_ACQUIRE) != head) return nullptr;
        stub_push(g);
        next = __atomic_load_n(&head->next, __ATOMIC_ACQUIRE);
        // Another producer got in before the stub and has not linked its node yet, so this node
        // has to wait for a later pop too.
        if (!next) return nullptr;
    }
    g->q_head = next;
    __atomic_fetch_sub(&g->q_len, 1, __ATOMIC_ACQ_REL);
    return head;
}

bool dw_slowq_empty(dw_ctx_grp *g)
{
    return lda(&g->q_len) == 0;
}

// ---- serving a write

int dw_aggr_write(fmm_bdev *dev, u32 nsid, bdev_stats *st, ioctx *io, u64 sector, u32 nsect,
                  u64 start_us, u32 attr, int resubmit)
{
    // Every failure is reported through fail_write, which completes the request with the error;
    // the return value is 0 either way.
    ftl_instance *fi = dev->fi;
    dw_aggr *a = dev->dw;
    // Whole blocks only: 32 sectors with blk_shift 3 make 4 blocks, and a request shorter than one
    // block gives 0 and is refused below.
    const u32 n = nsect >> dev->blk_shift;
    const bool internal = ioctx_bio_flags(io) & BIO_FTL_INTERNAL;
    superbuf *sb = nullptr;
    int credit = 0, rc;
    u32 extra = 0, entries = 0;
    if (!a || !n || n > DW_WR_MAX_BLKS) {
        rc = -EINVAL;
        goto fail;
    }
    if ((rc = alloc_cmd_ctx_tracker(dev->zone, &sb, nsect * 512, dev->raided, CMD_CTX_RD)))
        goto fail;
    atomic64_inc(&st->nio_alloc);
    {
        cmd_ctx *cc = cmd_ctx_of(sb);
        cc->io.bdev = &dev->cc;
        cc->fi = fi;
        cc->io.bio_flags = internal ? CMD_CTX_BIO_FTL_INTERNAL : 0;
        cc->io.split = {sector, nsect, 0, 0};
        bd_io_rec *r = bd_io_of(sb);
        r->owner = dev;
        r->nsid = nsid;
        r->nrefs = 0;
        // One reference each for the submitter (dw_compute_dpp), the map update (map_update_done)
        // and the final completion (dw_final_write_done). The write ends when all three are gone.
        r->user_refs = 3;
        r->end_due = 0;
        r->start = sector;
        r->count = nsect;
        r->start_us = start_us;
        r->attr = attr;
        r->io.type = io->type;
        ioctx_copy(&r->io, io);
        dw_wr_rec *w = dw_wr_of(sb);
        memset(w, 0, sizeof(*w));
        // Two events must come before the map update: the submitter finishing and the early
        // completion. Each lowers the count, and the one that reaches zero runs do_map_update.
        w->pending = 2;
        w->nblks = n;
        w->sb = sb;
        w->node.sb = sb;
        cmd_ctx_init(sb, CMD_CTX_T_WRITE, dev->raided ? 0x500 : 0x400, dw_final_write_done,
                     dw_early_write_done);
        cmd_ctx_set_priv(sb, 1);
        cmd_ctx_set_user_bytes(sb, (int)(nsect * 512));
    }
    if ((rc = qftl_btu_wait_for_erase(fi))) goto fail;
    if (!resubmit) {
        if ((rc = qftl_btu_wait_for_blocked_du(fi))) goto fail;
        if (!internal) {
            if ((rc = qftl_get_badblock_credit(fi))) goto fail;
            credit = 1;
            // Kept in the record as well, because the local is gone when dw_final_write_done, or a
            // failed drain, has to give the credit back.
            dw_wr_of(sb)->credit = 1;
        }
    }
    // The limiter is charged in 512-byte units: 4 blocks of 4096 bytes cost 32.
    if (a->rl_id && (rc = rate_limit_get_credit(a->rl_id, (u64)n * (dev->block_size / 512))))
        goto fail;
    entries = entries_for(dev, n, internal, &extra);
    if (entries && (rc = btu_mtlog_reserve_entries(fi, entries, 6))) {
        // Nothing was reserved, so fail_write must not return any entries.
        entries = 0;
        goto fail;
    }
    {
        dw_wr_rec *w = dw_wr_of(sb);
        w->entries = entries;
        w->extra = extra;
        int queued = 0, gc_used = 0;
        rc = do_dw_aggr_write(sb, &bd_io_of(sb)->io, &queued, &gc_used);
        // From here the context may be gone.
        if (rc) goto fail;
        // The write now belongs to the queue, and its entries were already returned before it was
        // pushed.
        if (queued) return 0;
        FMM_ASSERT((u32)gc_used <= extra);
        // The extra entries were reserved for the worst case; what the allocator did not use goes
        // back. Only locals are used, as the write may already have completed.
        if (extra > (u32)gc_used) btu_mtlog_return_entries(fi, extra - (u32)gc_used, 6, 1);
        return 0;
    }
fail:
    fail_write(dev, st, sb, io, nsect, entries, credit, rc);
    return 0;
}

int do_dw_aggr_write(superbuf *sb, ioctx *io, int *queued, int *gc_used)
{
    bd_io_rec *r = bd_io_of(sb);
    dw_wr_rec *w = dw_wr_of(sb);
    fmm_bdev *dev = r->owner;
    dw_aggr *a = dev->dw;
    ftl_instance *fi = dev->fi;
    const u32 n = w->nblks;
    // Successive writes start in successive groups, which spreads the load and the lock
    // contention.
    dw_ctx_grp *g = &a->grp[__atomic_fetch_add(&a->rr, 1u, __ATOMIC_RELAXED) % a->ngroups];
    memset(&w->ar, 0, sizeof(w->ar));
    w->ngen = 0;
    w->ar.cur_grp = g->index;
    // Only internal writes made while this dump state bit is set carry the flag, which
    // append_range passes on to the contexts they use.
    if (internal_of(sb) && (qftl_get_dump_state(fi) & 0x20)) w->ar.flags |= DW_CTX_F_DUMP;
    int rc = 0;
    *queued = 0;
    *gc_used = 0;
    // Writes that can be served by one lock-free take skip admission and the queue. A failed take
    // has recorded nothing, so the slow path starts afresh.
    if ((n == 1 || (g->nactive == 1 && n <= DW_CHUNK)) && fast_take(dev, g, w, n)) {
        ioctx_begin_parse(io);
        rc = dw_submit_partial_nio_noraid(dev, sb, io, n, 0);
        if (rc)
            drop_taken(dev, sb, w);
        else
            dw_compute_dpp(dev, sb, io, n);
    } else {
        rc = do_dw_aggr_write_slow(dev, sb, io, g, queued, gc_used);
        if (*queued) {
            // The write reserves again when it is served.
            const u32 give = w->entries;
            // The entries are returned before the push, so a waiting write holds no log space.
            // After the push another thread may serve and finish the write, so sb and w must not
            // be used any more.
            w->entries = 0;
            if (give) btu_mtlog_return_entries(fi, give, 6, 1);
            const bool was_empty = dw_slowq_push(g, &w->node);
            if (was_empty && g->q_nonempty) g->q_nonempty(g);
            // The thread is woken only when it is not already making a round over the groups.
            if (!lda(&a->busy)) wake_up(&a->wq);
        } else if (!dw_slowq_empty(g)) {
            // A writer that was not queued itself helps with the backlog, for a limited number of
            // writes.
            drain_dw_aggr_ctx_slowq(dev, g, 0);
        }
    }
    qftl_do_upcalls_if_needed(fi, 5);
    if (dev->zp.dfc) dev->zp.dfc(dev->zone, (int)n);
    return rc;
}

int do_dw_aggr_write_slow(fmm_bdev *dev, superbuf *sb, ioctx *io, dw_ctx_grp *g, int *queued,
                          int *gc_used)
{
    dw_aggr *a = dev->dw;
    ftl_instance *fi = dev->fi;
    dw_wr_rec *w = dw_wr_of(sb);
    bool admitted = false;
    // The drain passes null: a write from the queue needs no admission slot and cannot be queued a
    // second time.
    if (queued) {
        *queued = 0;
        s32 v = lda(&g->admit);
        do {
            // No slot is left, so the write is to be queued, with no block taken and nothing to
            // undo. A failed exchange reloads v, so this test sees the current count.
            if (v <= 0) {
                *queued = 1;
                return 0;
            }
        } while (!__atomic_compare_exchange_n(&g->admit, &v, v - 1, false, __ATOMIC_ACQ_REL,
                                              __ATOMIC_ACQUIRE));
        admitted = true;
    }
    // The dump flag was set by do_dw_aggr_write and has to survive the clearing of the record.
    const u32 flags = w->ar.flags;
    memset(&w->ar, 0, sizeof(w->ar));
    w->ar.flags = flags;
    w->ar.cur_grp = g->index;
    w->ngen = 0;
    ioctx_begin_parse(io);
    const u32 n = w->nblks;
    int rc = 0, force_usb = 0, deact = 0, gc_map = 0;
    // Takes at most DW_CHUNK blocks from a group and then moves to the next one. If DW_CHUNK were
    // 8, a write of 20 blocks would ask for 8, 8 and 4, with more rounds whenever slow_take gives
    // fewer.
    while (w->ar.nalloc < n) {
        const u32 left = n - w->ar.nalloc;
        const u32 need = left < DW_CHUNK ? left : DW_CHUNK;
        dw_ctx_grp *cg = &a->grp[w->ar.cur_grp];
        bool got = (need == 1 || cg->nactive == 1) && fast_take(dev, cg, w, need);
        while (!got) {
            down(&cg->lock);
            rc = slow_take(dev, cg, w, need, &force_usb, &deact, &gc_map);
            up(&cg->lock);
            // The group lock is already released here, so other writers and commits are not held
            // up by the sleep below.
            if (rc != -EBUSY) break;
            // No write block free at the moment: back off and ask again.
            rc = 0;
            msleep(1);
        }
        if (rc) break;
        // The admission slot covers only the taking of blocks, so it is freed before the last
        // commands are built. Leaving the loop on an error frees it further down.
        if (admitted && w->ar.nalloc == n) {
            __atomic_add_fetch(&g->admit, 1, __ATOMIC_ACQ_REL);
            admitted = false;
        }
        if ((rc = gen_taken(dev, sb, io, w))) break;
        w->ar.cur_grp = (w->ar.cur_grp + 1) % a->ngroups;
    }
    if (admitted) __atomic_add_fetch(&g->admit, 1, __ATOMIC_ACQ_REL);
    if (!rc) rc = dw_submit_partial_nio_noraid(dev, sb, io, n, 0);
    if (rc) drop_taken(dev, sb, w);
    if (deact) (void)qftl_btu_get_gc_credits_for_deactivated_seg(fi, deact);
    if (gc_used) *gc_used = qftl_data_gc_map_enabled() ? gc_map : 0;
    // Comes last, because it drops the submitter's reference and the write may be gone afterwards.
    if (!rc) dw_compute_dpp(dev, sb, io, n);
    return rc;
}

void drain_dw_aggr_ctx_slowq(fmm_bdev *dev, dw_ctx_grp *g, int from_thread)
{
    ftl_instance *fi = dev->fi;
    const int limit = from_thread ? DW_DRAIN_THREAD : DW_DRAIN_WRITER;
    for (int i = 0; i < limit; i++) {
        // The lock makes the popper the queue's single consumer. The thread waits for it, while a
        // writer leaves if someone else is popping. It is released before the write is served.
        if (from_thread)
            spin_lock(&g->q_lock);
        else if (!spin_trylock(&g->q_lock))
            return;
        dw_slowq_node *node = dw_slowq_pop(g);
        spin_unlock(&g->q_lock);
        if (!node) return;
        superbuf *sb = node->sb;
        bd_io_rec *r = bd_io_of(sb);
        dw_wr_rec *w = dw_wr_of(sb);
        const bool internal = internal_of(sb);
        u32 extra = 0;
        // Reserved anew, since the write gave up its entries when it was queued.
        const u32 entries = entries_for(dev, w->nblks, internal, &extra);
        int rc = entries ? btu_mtlog_reserve_entries(fi, entries, 6) : 0;
        int gc_used = 0;
        if (!rc) {
            w->entries = entries;
            w->extra = extra;
            rc = do_dw_aggr_write_slow(dev, sb, &r->io, g, nullptr, &gc_used);
            if (!rc) {
                FMM_ASSERT((u32)gc_used <= extra);
                if (extra > (u32)gc_used) btu_mtlog_return_entries(fi, extra - (u32)gc_used, 6, 1);
                continue;
            }
            fail_write(dev, dev->stats, sb, &r->io, r->count, entries, w->credit, rc);
            continue;
        }
        // The reservation itself failed, so there are no entries to return, but the credit taken
        // at admission still is.
        fail_write(dev, dev->stats, sb, &r->io, r->count, 0, w->credit, rc);
    }
}

namespace
{
bool any_queued(dw_aggr *a)
{
    for (u32 i = 0; i < a->ngroups; i++)
        if (!dw_slowq_empty(&a->grp[i])) return true;
    return false;
}
} // namespace

int dw_thread_function(void *arg)
{
    fmm_bdev *dev = static_cast<fmm_bdev *>(arg);
    dw_aggr *a = dev->dw;
    for (;;) {
        // Cleared before the queues are checked, because writers wake the thread only while this
        // is 0.
        __atomic_store_n(&a->busy, 0, __ATOMIC_RELEASE);
        if (!any_queued(a))
            (void)wait_event_interruptible(a->wq, any_queued(a) || kthread_should_stop() ||
                                                      signal_pending(current));
        __atomic_store_n(&a->busy, 1, __ATOMIC_RELEASE);
        if (kthread_should_stop()) break;
        for (u32 i = 0; i < a->ngroups; i++)
            if (!dw_slowq_empty(&a->grp[i])) drain_dw_aggr_ctx_slowq(dev, &a->grp[i], 1);
    }
    return 0;
}

// ---- submission and the ends of a write

int dw_submit_partial_nio_noraid(fmm_bdev *dev, superbuf *sb, ioctx *io, u32 n, int prio)
{
    dw_wr_rec *w = dw_wr_of(sb);
    FMM_ASSERT(w->ar.nalloc > w->ar.nsubmitted);
    // On the fast path this builds all the commands; on the slow path they exist already and the
    // call does nothing.
    if (int rc = gen_taken(dev, sb, io, w)) return rc;
    if (w->ar.nalloc == n) ioctx_end_parse(io);
    int submitted = 0;
    const int rc = cmd_ctx_submit(sb, 1, prio, &submitted);
    // Failure is reported only if nothing was submitted. Otherwise the result is 0 even with an
    // error in rc, so that callers do not take back blocks the command may be using.
    if (!submitted) return rc ? rc : -EIO;
    dw_drop_ctx_refs(dev, &w->ar);
    return 0;
}

// The submitter's part of the ending: it gives up its share of `pending`, running the map update
// if the early completion came first, and then its reference. Everything that reads the record
// must stay ahead of that last put.
void dw_compute_dpp(fmm_bdev *dev, superbuf *sb, ioctx *, u32)
{
    dw_wr_rec *w = dw_wr_of(sb);
    bd_io_rec *r = bd_io_of(sb);
    if (__atomic_sub_fetch(&w->pending, 1, __ATOMIC_ACQ_REL) == 0)
        do_map_update(dev, dev->stats, sb, 1, 6);
    // A count of 1 means the map update and the final completion are already done, so the put
    // below is the last one.
    if (lda(&r->user_refs) == 1) __atomic_fetch_add(&dev->dw->submit_nio_free, 1, __ATOMIC_RELAXED);
    if (dev->dattr_mode) dw_release_ctx_free_ref(dev, &w->ar);
    put_io_user_ref(sb);
}

void dw_early_write_done(superbuf *sb, int status)
{
    dw_wr_rec *w = dw_wr_of(sb);
    // The card did not take the data: the write must not be acknowledged.
    if (status || cmd_ctx_has_errors(sb)) w->err = -EIO;
    if (__atomic_sub_fetch(&w->pending, 1, __ATOMIC_ACQ_REL) == 0) {
        fmm_bdev *dev = bd_io_of(sb)->owner;
        do_map_update(dev, dev->stats, sb, 1, 6);
    }
}

void put_blocks_for_data_rows_aggr(superbuf *sb)
{
    fmm_bdev *dev = bd_io_of(sb)->owner;
    dw_wr_rec *w = dw_wr_of(sb);
    for (u32 k = 0; k < w->ar.nsubmitted; k++)
        qftl_btu_put_blocks(dev->fi, 1, w->ar.pbn[k]);
}

void do_map_update(fmm_bdev *dev, bdev_stats *, superbuf *sb, int, int type)
{
    ftl_instance *fi = dev->fi;
    dw_wr_rec *w = dw_wr_of(sb);
    // The data did not make it, so the new blocks go back and the forward map is left as it was;
    // the request then ends with the error.
    if (w->err) {
        put_blocks_for_data_rows_aggr(sb);
        map_update_done(sb, w->err);
        return;
    }
    dw_iter it{dev, sb, 0};
    const u32 n = w->ar.nsubmitted;
    if (internal_of(sb)) {
        // The map dump's data nodes lie under map keys, which no log record
        // or reverse-map entry may name: the forward map alone holds them,
        // and the map dump saves it.
        for (u32 k = 0; k < n; k++) {
            u32 ns = 0, pbn = 0, cls = 0, unused = 0;
            u64 lbn = 0;
            int valid = 0;
            if (mapit_next_dw(&it, &ns, &lbn, &pbn, &cls, &unused, &valid)) break;
            // The map will not point to this block, so it is returned at once.
            if (!valid) {
                qftl_btu_put_blocks(fi, 1, pbn);
                continue;
            }
            btu_trans_lock_lbn(fi, ns, lbn);
            btu_trans_write_map_pbn(fi, ns, lbn, pbn, 0, cls, 0);
            btu_trans_unlock_lbn(fi, ns, lbn);
        }
        (void)type;
        map_update_done(sb, 0);
        return;
    }
    // map_update_done goes along as the completion callback. On a nonzero return it is called here
    // instead, after the blocks have been given back.
    const int rc = qftl_btu_update_map_iter(fi, mapit_next_dw, &it, map_update_done, sb, n, nullptr,
                                            type, 0, 0);
    if (rc) {
        put_blocks_for_data_rows_aggr(sb);
        map_update_done(sb, rc);
    }
}

void map_update_done(void *arg, int error)
{
    superbuf *sb = static_cast<superbuf *>(arg);
    bd_io_rec *r = bd_io_of(sb);
    fmm_bdev *dev = r->owner;
    if (!internal_of(sb) && !error) os_accumulate_disk_stat(dev, 1, r->count);
    // Reads the record inside sb, so it has to come before the reference is dropped.
    dw_blocks_mapped(dev, &dw_wr_of(sb)->ar, 0, dw_wr_of(sb)->ar.nsubmitted);
    end_io_user_ref(sb, error);
}

void dw_final_write_done(superbuf *sb, int status)
{
    bd_io_rec *r = bd_io_of(sb);
    dw_wr_rec *w = dw_wr_of(sb);
    fmm_bdev *dev = r->owner;
    if (status || cmd_ctx_has_errors(sb)) {
        bdev_mark_pools_blocked_and_update_stats(sb);
        if (!internal_of(sb))
            FMM_ERR(dev->dbg, "Got error %d from NDM for off %llu\n", status,
                    (unsigned long long)w->ar.pbn[0] << dev->blk_bshift);
    }
    // A write that reached submission returns its credit here; one that failed earlier returned it
    // in fail_write.
    if (w->credit) qftl_put_badblock_credit(dev->fi);
    put_io_user_ref(sb);
}

} // namespace ncxv3
