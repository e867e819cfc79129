// The word-line cache on the write path: the state of the write block a DU
// writes last, the copies its programs release and adopt, and the dummy
// writes that make an erase block stable before the FTL leaves it.
#include <atomic>
#include <cstring>

#include "fmm_log.h"
#include "sch_dev.h"
#include "plat/dma.h"
#include "sch_frozen.h"
#include "sch_nio.h"
#include "sch_ops.h"
#include "sch_wlc.h"

namespace ncxv2
{

// The remainder of p by 4 picks the group: 0 gives 0 to 2, 1 gives 3 to 5, 2 gives 6 or 7, and 3
// gives 8. Within 0 to 511 just 2 and 3 have no type. Block 24 gives 0, 509 gives 4 and 511 gives
// 8. The -1 of an empty context, cast to unsigned, fails every range and so also gives -1.
int wl_pg_index(u32 p)
{
    // First match wins; below 0 a subtraction wraps and fails its range.
    if (p - 6 <= 504 && (p - 6) % 8 == 0) return 6;   // EU0
    if (p - 10 <= 500 && (p - 10) % 8 == 0) return 7; // EU1
    if (p <= 508 && p % 12 == 0) return 0;            // EL0
    if (p - 4 <= 504 && (p - 4) % 12 == 0) return 1;  // EL1
    if (p - 8 <= 500 && (p - 8) % 12 == 0) return 2;  // EL2
    if (p - 7 <= 504 && (p - 7) % 4 == 0) return 8;   // OU
    if (p - 1 <= 508 && (p - 1) % 12 == 0) return 3;  // OL0
    if (p - 5 <= 504 && (p - 5) % 12 == 0) return 4;  // OL1
    if (p - 9 <= 500 && (p - 9) % 12 == 0) return 5;  // OL2
    return -1;
}

u32 wlc_scale_bit(const zone_desc *)
{
    // No card of this generation sets it yet.
    return 0;
}

namespace
{
// The records one request leads to, looked up together by env_of. Use them only after it returned
// true: on false zi is not set and others may be null.
struct wlc_env {
    sch_dev_state *s;
    sch_mscb_state *m;
    sch_mdb_state *d;
    sch_zone_info *zi;
    zone_desc *zd;
};

bool env_of(msc_req *r, wlc_env *e)
{
    e->zd = r->zone;
    e->s = r->zone ? zd_dev(r->zone) : nullptr;
    e->m = rq_mscb(r);
    e->d = rq_mdb(r);
    // The zone number is checked before it indexes zinfo.
    if (!e->s || !e->m || !e->d || e->m->rec.zone >= 8) return false;
    e->zi = &e->s->zinfo[e->m->rec.zone];
    return true;
}

// Rounds down and gives 0 for 0: 4096 gives 12, 6 gives 2.
u32 log2_of(u64 v)
{
    u32 n = 0;
    while (v > 1) {
        v >>= 1;
        n++;
    }
    return n;
}

// Works as an offset mask only while the write block size is a power of two.
u64 wb_mask(const sch_zone *z)
{
    return z->write_block_size - 1;
}
// Shift from a byte offset inside a write block to its column. A 64 KiB block with mbi 4 has 16
// KiB columns, so the shift is 14. An mbi of 0 or less counts as one column.
u32 col_page_shift(const sch_zone *z)
{
    return log2_of(z->write_block_size / (u64)(z->mbi > 0 ? z->mbi : 1));
}

const nio *nio_of(const msc_req *r)
{
    return r->zio ? &r->zio->io : nullptr;
}

bool copies(const cached_wb_ctx *c)
{
    return c->type && c->type->copy_flag;
}

// The write's host buffer descriptor.
pci_map *host_desc(const msc_req *r)
{
    const nio *io = nio_of(r);
    if (!io) return nullptr;
    // The iounit's own mapping wins when the nio says so; a request without an iounit falls back
    // to the mapping of the nio.
    if ((io->flags & NIO_F_USE_IOU_DMA_BUF) && r->iou) return r->iou->dma_map;
    return io->dma_map;
}

// A descriptor the cache may hold a reference on: one of the zone's DMA
// buffers, whose reference count follows its mapping record.
dma_buf_desc *pool_buffer(zone_desc *zd, pci_map *m)
{
    if (!m) return nullptr;
    // Until the range test below succeeds, this pointer is compared and not dereferenced, because
    // the mapping may belong to something other than a pool descriptor.
    auto *b = reinterpret_cast<dma_buf_desc *>(m);
    for (int id = 0; id < NDM_DPP_POOLS; id++) {
        const dppbuf_pool *p = &zd_io(zd)->dpp[id];
        if (!__atomic_load_n(&p->allocated, __ATOMIC_ACQUIRE) || !p->descs) continue;
        if (b >= p->descs && b < p->descs + p->num_dbufs) return b;
    }
    return nullptr;
}

// user_dma_desc, the offset and the skip mask are left alone on purpose: wlc_update_on_commit
// releases a slot and then still reads user_dma_desc from it.
void slot_reset(wlc_entry *e)
{
    e->cached_dma_desc = nullptr;
    e->cached_wb = e->cached_eb = -1;
}

// What the "wl cache" register shows of a context.
void publish(sch_mdb_state *d, const cached_wb_ctx *c)
{
    // A context type the register has no entry for is not shown.
    if (c->ctx_type >= SCH_ST_WL_CTX) return;
    wl_cache_ctx &w = d->rec.wl[c->ctx_type];
    w.id = c->type ? c->type->id : c->ctx_type;
    w.latest_active_page = c->lwb;
    w.plane_type = (c->rqflags & IOU_F_DOUBLE_PLANE) ? 1 : 0;
    w.counter = c->cache_counter;
    w.page_tobe_cached = c->tobe_cached;
    w.eb_skip_stab_wrs = c->stab_count;
    w.eufixup_writes = c->eufixup_wrs;
    for (u32 h = 0; h < WLC_PG_TYPES && h < SCH_ST_PG_TYPES; h++) {
        w.cached_wb[h] = c->slots[h].cached_wb;
        w.cached_eb[h] = c->slots[h].cached_eb;
    }
}

// What an erase gives back of the copies of its block.
void free_copy(void *zd, dma_buf_desc *b)
{
    // Installed by init_cached_wb_ctx as the zone's free_dma_buffer, with the zone as its
    // argument.
    ndm_free_dma_buffer((zone_desc *)zd, b, (int)b->pool_id);
}

void freeze_dev(const wlc_env &e, const char *fmt, int v)
{
    sch_freeze_dev(&e.s->frozen, e.s->dbg, fmt, v);
}
} // namespace

cached_wb_ctx *wlc_ctx_of(sch_mdb_state *d, s32 type)
{
    // The sign is tested before the cast, so the -1 that callers pass for a request without a nio
    // yields null.
    if (!d || !d->blk.wlc || type < 0 || (u32)type >= d->blk.nwlc) return nullptr;
    return &d->blk.wlc[type];
}

void wlc_release_slot(zone_desc *zd, wlc_entry *e)
{
    // Drops the one reference the slot holds. The reset then clears the descriptor, so a second
    // release gives nothing back twice.
    if (e->cached_dma_desc)
        ndm_free_dma_buffer(zd, e->cached_dma_desc, (int)e->cached_dma_desc->pool_id);
    slot_reset(e);
}

// ---- the range

u64 wlc_range_offset(const sch_zone *z, u64 base, u32 k)
{
    // Only the first step can start off a boundary. With 0x10000-byte blocks and base 0x12000, k
    // of 0, 1 and 2 give 0x12000, 0x20000 and 0x30000.
    u64 o = base;
    for (u32 i = 0; i < k; i++)
        o = (o + z->write_block_size) & ~wb_mask(z);
    return o;
}

void get_wlc_dummy_wr_start_end_pg(zone_desc *zd, const cached_wb_ctx *c, int lwb, int *start,
                                   int *end_out, u64 *base)
{
    const sch_zone *z = zd_zone(zd);
    const u32 p = (u32)lwb;
    const u64 mask = wb_mask(z);
    // Offset of the last column inside the block: four columns of 0x4000 bytes give 0xc000.
    const u64 last_col = (u64)(z->mbi > 0 ? z->mbi - 1 : 0) << col_page_shift(z);
    // A last write that began before the last column leaves columns to fill, so the range starts
    // in the same block at that write's offset. Otherwise it starts at the next block boundary.
    const bool partial = (c->rqflags & 1) && (c->lwb_offset & mask) < last_col;
    *start = (int)(partial ? p : p + 1);
    *base = partial ? c->lwb_offset : (c->lwb_offset + z->write_block_size) & ~mask;
    // The end is 11 past the start of lwb's group of four. Last block 25 gives 24 + 11 = 35, and
    // 505 would give 515, so it is held at 511.
    u32 end = (p & ~3u) + 11;
    if (end > WLC_LAST_WB) end = WLC_LAST_WB;
    if (c->type && c->type->ext_range) {
        u32 e2 = 11;
        // The extended range matters when lwb closes its group: for 27 the next block, 28, moves
        // the end from 35 to 39. Where the next block has no page type, as after block 1, e2 stays
        // 11.
        if (wl_pg_index(p + 1) >= 0) {
            e2 = ((p + 1) & ~3u) + 11;
            if (e2 > WLC_LAST_WB) e2 = WLC_LAST_WB;
        }
        if (e2 > end) end = e2;
    }
    *end_out = (int)end;
}

bool get_wlc_dummy_wr_start_end_pg(zone_desc *zd, const cached_wb_ctx *c, wlc_range *out)
{
    int start, end;
    get_wlc_dummy_wr_start_end_pg(zd, c, c->lwb, &start, &end, &out->base);
    out->start = (u32)start;
    out->end = (u32)end;
    // A finished block 511 gives start 512 and end 511. The range has been stored in out by then,
    // so the return value decides whether it may be used.
    if (end < start) {
        sch_freeze_zone(zd_frozen(zd),
                        "CRITICAL : %s(), bad value for ctx %d start page %d, end page %d, "
                        "base_offset %llu",
                        "get_wlc_dummy_wr_start_end_pg", (int)c->ctx_type, start, end,
                        (unsigned long long)out->base);
        return false;
    }
    return true;
}

// ---- the write block's state

void save_wlc_state_cur_wb(msc_req *r)
{
    wlc_env e;
    if (!env_of(r, &e) || !e.zi->wlctx_alloc) return;
    const nio *io = nio_of(r);
    // These writes leave the context exactly as it was, so a later stabilization still works from
    // the write before them.
    if ((r->iou && (r->iou->flags & IOU_F_QUIET)) || (io && (io->flags & NIO_F_NO_WL_CACHE)))
        return;
    cached_wb_ctx *c = wlc_ctx_of(e.d, io ? io->euc : -1);
    if (!c) return;
    const u32 p = get_wb_in_eb(e.zi, r);
    // stabilize_mdb clears this flag once a write may go on. Finding it still set means the write
    // would start with the previous erase block left unstable.
    if (r->sif & MSC_REQ_SI_FLAG_STAB_CHECK) {
        sch_freeze_dev(&e.s->frozen, e.s->dbg, "Issuing write on an unstable DU %d page num %d",
                       (int)e.d->rec.du, c->lwb);
        return;
    }
    c->lwb = (s32)p;
    c->leb = (s32)(r->phys_loc.RBN >> e.zi->eb_shift);
    c->rqflags = r->rqf;
    // A dummy write moves the last block forward but carries filler, so no offset, slot or copy is
    // recorded for it.
    if (r->sif & MSC_REQ_SI_FLAG_STAB) {
        publish(e.d, c);
        return;
    }
    if (r->iou) c->lwb_offset = r->iou->offset;
    const int h = wl_pg_index(p);
    // Blocks 2 and 3 have no slot; the last write block is still recorded and shown.
    if (h < 0) {
        publish(e.d, c);
        return;
    }
    wlc_entry *slot = &c->slots[h];
    // A write without a host buffer leaves nothing to keep as a copy.
    if (p != WLC_LAST_WB && copies(c) && host_desc(r)) {
        // Only a note of which buffer to keep: the reference is taken later, in
        // wlc_update_on_commit, when tobe_cached is found set.
        slot->user_dma_desc = host_desc(r);
        c->tobe_cached = 1;
    }
    c->cache_counter++;
    slot->cached_wb_offset = r->iou ? r->iou->offset : 0;
    // prep_stabilization_wr reads this mask back when it builds a dummy write of the same page
    // type.
    slot->skip_slice_mask =
        (r->rqf & IOU_F_SKIP_SLICE) && r->iou ? r->iou->iou_skip_slice_mask[0] : 0;
    publish(e.d, c);
}

void wlc_update_on_commit(msc_req *r)
{
    wlc_env e;
    if (!env_of(r, &e)) return;
    const nio *io = nio_of(r);
    cached_wb_ctx *c = wlc_ctx_of(e.d, io ? io->euc : -1);
    if (!c) return;
    const u32 p = get_wb_in_eb(e.zi, r);
    const s32 eb = (s32)(r->phys_loc.RBN >> e.zi->eb_shift);
    // The program of an upper page makes the pages of its word lines stable.
    if (wl_pg_index(p) == 8 && p > 7 && copies(c)) {
        // The last program of the erase block leaves nothing unstable in it, so all its copies go.
        // Slots holding a copy from another erase block are kept.
        if (p == WLC_LAST_WB) {
            for (u32 h = 0; h < WLC_PG_TYPES; h++)
                if (c->slots[h].cached_eb == eb) wlc_release_slot(e.zd, &c->slots[h]);
        } else {
            // For p 19 this releases the slots of blocks 8, 9, 14 and 15. The p > 7 test above
            // keeps the subtractions from wrapping, as 7 - 11 would.
            for (const u32 v : {p - 11, p - 10, p - 5, p - 4}) {
                const int h = wl_pg_index(v);
                if (h < 0) {
                    freeze_dev(e, "Page %d not tobe cached", (int)v);
                    return;
                }
                wlc_release_slot(e.zd, &c->slots[h]);
            }
        }
    }
    if (c->tobe_cached) {
        const int h = wl_pg_index((u32)c->lwb);
        if (h < 0) {
            freeze_dev(e, "Page %d not tobe cached", c->lwb);
            return;
        }
        wlc_entry *slot = &c->slots[h];
        // A page type comes round again every 4, 8 or 12 blocks, so the slot may still hold an
        // older copy. Its reference must be dropped before the descriptor is overwritten.
        wlc_release_slot(e.zd, slot);
        // Only one of the zone's DMA buffers carries the reference count
        // the copy is held by; any other host buffer is not kept.
        if (dma_buf_desc *b = pool_buffer(e.zd, slot->user_dma_desc)) {
            // This reference keeps the buffer for reads served from the cache; wlc_release_slot
            // gives it back.
            b->ref.fetch_add(1, std::memory_order_acq_rel);
            slot->cached_wb = c->lwb;
            slot->cached_eb = eb;
            slot->cached_dma_desc = b;
            nio_zone *nz = zd_io(e.zd);
            if (nz->ctrs && nz->ctrs->percpu) mp_ctr_grp_add(nz->ctrs, WLC_CACHED_COPIES_CTR, 1);
        }
        // Cleared even when the buffer was not kept, so the next commit does not adopt this page
        // again.
        c->tobe_cached = 0;
    }
    publish(e.d, c);
}

// ---- stabilization

namespace
{
// Puts a request at the consumer's end of a write queue: only its drainer
// does this, so the end it changes is its own.
bool push_front(sch_dev_state *s, sch_rq *q, msc_req *r)
{
    mpscq *l = &q->list;
    mpscq_node *first = mpscq_peek(l);
    if (!first) {
        mpscq_append(l, &r->qnode);
        return true;
    }
    // A non-empty queue must have a real request at its tail. Linking in front of the stub would
    // break the list, so the card is stopped instead.
    if (!l->tail || l->tail == &l->stub) {
        sch_freeze_dev(&s->frozen, s->dbg,
                       "Enqueue to head of queue in invalid state(head=0x%p, q=0x%p)",
                       (void *)l->tail, (void *)l);
        return false;
    }
    // The link is set before the tail moves, so the request already leads to the old first one
    // when it becomes the head.
    r->qnode.next.store(first, std::memory_order_release);
    l->tail = &r->qnode;
    return true;
}

void clear_check(msc_req *r)
{
    r->sif &= ~MSC_REQ_SI_FLAG_STAB_CHECK;
}
} // namespace

// Rebuilds one of the context's reserved requests as the dummy write of block wb at the given
// offset; pg is its page type or -1. Nothing is returned: a bad offset or mask freezes the zone
// and leaves the request partly built.
void prep_stabilization_wr(sch_mdb_state *d, zone_desc *zd, cached_wb_ctx *c, u32 type, u32 wb,
                           msc_req *r, u64 offset, int pg)
{
    sch_zone *z = zd_zone(zd);
    sch_dev_state *s = zd_dev(zd);
    ndm_pbn pbn;
    if (lbn2pbn(z, offset, &pbn)) {
        sch_freeze_zone(zd_frozen(zd), "%s: lbn2pbn failed fo offest %llu", "prep_stabilization_wr",
                        (unsigned long long)offset);
        return;
    }
    r->phys_loc = pbn;
    const u32 ncols = (u32)(z->mbi > 0 ? z->mbi : 1);
    u32 skip = 0;
    if ((s32)wb == c->lwb) {
        // The write block being completed: its written columns stay as they are.
        const u32 last = (u32)((offset & wb_mask(z)) >> col_page_shift(z));
        // Two mask bits stand for one column. If the last write began in column 1, columns 0 and 1
        // are skipped and the mask is 0x0f.
        for (u32 j = 0; j <= last && j < ncols; j++)
            skip |= (1u << (j << 1)) | (1u << ((j << 1) + 1));
    }
    r->num_cols = (u8)ncols;
    for (u32 i = 0; i < MSC_REQ_MAX_COLS; i++) {
        r->cols[i] = (u8)i;
        r->ign_flag[i] = 0;
        r->col_ignore[i] = 0;
        r->col_err[i] = {};
    }
    r->first_col_off = r->first_col_off_scaled = 0;
    r->next_rb_mask = 0;
    const u32 m_zone = rq_mscb(r) ? rq_mscb(r)->rec.zone : 0;
    r->num_mtags = s && s->budget ? s->budget->zone[m_zone].op[OPM_NONDW_W] : 1;
    if (!r->num_mtags) r->num_mtags = 1;
    const u32 wblen = (u32)z->data_write_block_size;
    r->length = wblen;
    r->rqf = 0;
    if (r->iou) {
        // The request is used again for each stabilization.
        r->iou->offset = offset;
        r->iou->len = wblen;
        r->iou->flags = 0;
        r->iou->iou_skip_slice_mask[0] = r->iou->iou_skip_slice_mask[1] = 0;
    }
    const u8 slot_mask = pg >= 0 ? c->slots[pg].skip_slice_mask : 0;
    r->plane_type = 0;
    // The mask comes either from columns already written or from the page type's slot. When both
    // are set they are not merged, and the zone is stopped.
    if (!skip) {
        skip = slot_mask;
    } else if (slot_mask) {
        sch_freeze_zone(zd_frozen(zd),
                        "%s: Bad onesch rq skip_slice mask: value 0x%x DU %d WB %d EB %d WLC type "
                        "%d Start col %d",
                        "prep_stabilization_wr", skip, (int)d->rec.du, (int)wb, c->leb, (int)type,
                        (int)((offset & wb_mask(z)) >> col_page_shift(z)));
        return;
    }
    // With nothing skipped each column sets its even bit, so four columns give 0x55.
    if (!skip) {
        for (u32 i = 0; i < ncols; i++)
            r->plane_type = (u16)(r->plane_type | (1u << (2 * i)));
    } else {
        // One mask bit is worth half a column. With 64 KiB of data, four columns and mask 0x0f,
        // per_half is 8 KiB, cut is 32 KiB and 32 KiB remain to be written; plane_type becomes
        // 0x50.
        const u32 per_half = wblen / (2 * ncols);
        const u32 cut = (u32)__builtin_popcount(skip) * per_half;
        // A mask that covers the whole block would leave a write of length zero.
        if (cut >= wblen) {
            sch_freeze_zone(
                zd_frozen(zd), "%s: Bad skip_slice mask: value 0x%x DU %d WB %d EB %d WLC type %d ",
                "prep_stabilization_wr", skip, (int)d->rec.du, (int)wb, c->leb, (int)type);
            return;
        }
        r->length = wblen - cut;
        // Every column of this generation's zones lies on the first plane:
        // a column the skip covers whole is not written at all.
        for (u32 i = 0; i < ncols; i++) {
            // Both bits must be set for the column to be dropped; a column skipped by half still
            // counts in plane_type.
            const u32 u = 3u << (2 * i);
            if ((skip & u) == u) {
                r->ign_flag[i] = 3;
                r->col_err[i].st0 = r->col_err[i].st1 = 0;
            } else {
                r->plane_type = (u16)(r->plane_type | (1u << (2 * i)));
            }
        }
        if (r->iou) {
            r->iou->flags |= IOU_F_SKIP_SLICE;
            r->iou->iou_skip_slice_mask[0] = (u8)skip;
        }
    }
    r->sif = 0;
    r->data_map = &r->dma_map;
    // Every dummy write of the context sends from this one buffer, which is why a new
    // stabilization must wait until the previous one has completed.
    r->dma_map = c->data_buf;
    if (c->type && c->type->tmpl_buf && c->data_buf.cpu) {
        // The copy is limited to the block's data size, so a longer template cannot overrun it.
        const u64 n = c->type->tmpl_len < wblen ? c->type->tmpl_len : wblen;
        memcpy((void *)(uintptr_t)c->data_buf.cpu, c->type->tmpl_buf, n);
    }
    // The context's buffer holds a whole write block (what the layout
    // sends, reserved part zero): staged, not data in place of the
    // iounit's length.
    r->sif = MSC_REQ_SI_FLAG_STAB;
    // wlc_stab_last_issued and wlc_stab_last_done find the context again through this type.
    if (r->zio) r->zio->io.euc = (s32)type;
}

// Finds whether the write leaves an erase block of its context type that still needs dummy writes,
// and queues them ahead of it. A 0 lets the write go on. The -EBUSY returns cover both waiting and
// a stop, and the check flag stays set on them until the dummy writes are queued.
int stabilize_mdb(msc_req *r, rdbdw_ctx *, sch_rq *)
{
    wlc_env e;
    if (!env_of(r, &e)) return 0;
    const nio *io = nio_of(r);
    if (io && (io->flags & NIO_F_NO_WL_CACHE)) {
        clear_check(r);
        return 0;
    }
    const s32 type = io ? io->euc : -1;
    // A write of no context type (-1) has nothing cached to stabilize.
    if (type < 0) {
        clear_check(r);
        return 0;
    }
    if (type > WLC_MAX_CTX_TYPE) {
        sch_freeze_zone(zd_frozen(e.zd), "Invalid cache ctx type %d", (int)type);
        return -EBUSY;
    }
    cached_wb_ctx *c = wlc_ctx_of(e.d, type);
    const u32 p = c ? (u32)c->lwb : 0;
    const int pg = c ? wl_pg_index(p) : -1;
    // A pg below 0 covers an empty context, whose lwb is -1. Block 511 counts as unfinished only
    // when bit 0 of rqflags says its last write ended inside it.
    if (!c || pg < 0 || p > ((c->rqflags & 1) ? WLC_LAST_WB : WLC_LAST_WB - 1)) {
        clear_check(r);
        return 0;
    }
    const s32 blk = (s32)(r->phys_loc.RBN >> e.zi->eb_shift);
    // A write that stays in the same erase block needs no dummy writes, and a leb of -1 means the
    // old block was already closed.
    if (c->leb == blk || c->leb == -1) {
        clear_check(r);
        return 0;
    }
    // The reserved requests and their buffer are still in use until wlc_stab_last_done clears
    // this.
    if (__atomic_load_n(&c->stab_pending, __ATOMIC_ACQUIRE)) return -EBUSY;
    wlc_range rg;
    if (!get_wlc_dummy_wr_start_end_pg(e.zd, c, &rg)) return -EBUSY;
    const wlc_entry *sl = &c->slots[pg];
    sch_zone *z = zd_zone(e.zd);
    FMM_LOG(z->dbg, 6, 'I', 0x08,
            "Stabilizing Cache %d: Last unstable ctx cached WB %d LWB %d cached EB %d LEB %d, cur "
            "WB %d cur EB %d cached WB offset %llu DU %d stab start WB %d End WB %d rqflags 0x%x "
            "wl_pg_index %d: %s.",
            (int)type, sl->cached_wb, c->lwb, sl->cached_eb, c->leb, (int)get_wb_in_eb(e.zi, r),
            (int)blk, (unsigned long long)sl->cached_wb_offset, (int)e.d->rec.du, (int)rg.start,
            (int)rg.end, c->rqflags, pg, "stabilize_mdb");
    unsigned long flags;
    spin_lock_irqsave(&e.d->rdbdw.lock, flags);
    // Looked at again under the lock, because an erase may have reset the context since the first
    // test.
    if (c->lwb == -1) {
        spin_unlock_irqrestore(&e.d->rdbdw.lock, flags);
        FMM_LOG(z->dbg, 6, 'I', 0x08,
                "Stabilizing Cache %d, already erased: Last unstable ctx cached WB %d LWB %d "
                "cached EB %d LEB %d, cur WB %d cur EB %d cached WB offset %llu DU %d stab start "
                "WB %d End WB %d wl_pg_index %d.",
                (int)type, sl->cached_wb, c->lwb, sl->cached_eb, c->leb, (int)get_wb_in_eb(e.zi, r),
                (int)blk, (unsigned long long)sl->cached_wb_offset, (int)e.d->rec.du, (int)rg.start,
                (int)rg.end, pg);
        clear_check(r);
        return 0;
    }
    // Records, per erase block, the first write block that dummy data fills.
    if (e.m->stabilized_wb && (u32)c->leb < e.m->wro.num_ebs)
        __atomic_store_n(&e.m->stabilized_wb[c->leb], (s32)rg.start, __ATOMIC_RELEASE);
    // Set before the lock is dropped and held until wlc_stab_last_issued clears it.
    e.d->rec.er_blocked_stab_wr = 1;
    spin_unlock_irqrestore(&e.d->rdbdw.lock, flags);
    if (!c->stab_nio) return -EBUSY;
    zio *sz = nio_to_zio(c->stab_nio);
    // At most WLC_STAB_REQS: a range ends 12 write blocks past its last.
    const u32 n = rg.end - rg.start + 1;
    // A partly written block 27 with ext_range runs from 27 to 39 and uses all 13 requests. All
    // are prepared before the first is queued, so a stop seen here leaves the queue untouched.
    for (u32 k = 0; k < n; k++) {
        msc_req *q = zio_req(sz, (s32)k);
        const u32 wb = rg.start + k;
        prep_stabilization_wr(e.d, e.zd, c, (u32)type, wb, q, wlc_range_offset(z, rg.base, k),
                              wl_pg_index(wb));
        if (READ_ONCE(e.s->frozen)) return -EBUSY;
    }
    // Must follow the loop, since prep_stabilization_wr overwrites sif.
    zio_req(sz, (s32)n - 1)->sif |= MSC_REQ_SI_FLAG_STAB_LAST;
    // Last first, so that they leave the queue in write-block order.
    for (u32 k = n; k-- > 0;)
        if (!push_front(e.s, &e.d->wr_req_q, zio_req(sz, (s32)k))) return -EBUSY;
    __atomic_store_n(&c->stab_pending, 1, __ATOMIC_RELEASE);
    if (e.d->rec.wrgrp) rq_mark_wrq(e.s, container_of(e.d->rec.wrgrp, sch_wrgrp_state, rec));
    c->stab_count++;
    publish(e.d, c);
    // The dummy writes are now ahead in the queue, so the write needs no second check when its
    // turn comes again.
    clear_check(r);
    return -EBUSY;
}

void wlc_publish_du(sch_mdb_state *d)
{
    for (u32 t = 0; d->blk.wlc && t < d->blk.nwlc; t++)
        publish(d, &d->blk.wlc[t]);
}

// Once the last dummy program is issued the erase block counts as closed: the erase hold is lifted
// first, and then the erase queue is marked to be looked at again.
void wlc_stab_last_issued(msc_req *r)
{
    wlc_env e;
    if (!env_of(r, &e)) return;
    e.d->rec.er_blocked_stab_wr = 0;
    cached_wb_ctx *c = wlc_ctx_of(e.d, r->zio ? r->zio->io.euc : -1);
    // A write the FTL made in another erase block meanwhile is its own:
    // only the block this stabilization closed is forgotten.
    if (c && c->leb == (s32)(r->phys_loc.RBN >> e.zi->eb_shift)) c->leb = -1;
    if (e.m) rq_mark_erq(e.s, e.m);
}

void wlc_stab_last_done(msc_req *r)
{
    wlc_env e;
    if (!env_of(r, &e)) return;
    cached_wb_ctx *c = wlc_ctx_of(e.d, r->zio ? r->zio->io.euc : -1);
    // Cleared at completion and not at issue, because the card may read the shared buffer until
    // then. The write queue is marked afterwards so that waiting writes are tried again.
    if (c) __atomic_store_n(&c->stab_pending, 0, __ATOMIC_RELEASE);
    if (e.d->rec.wrgrp) rq_mark_wrq(e.s, container_of(e.d->rec.wrgrp, sch_wrgrp_state, rec));
}

// ---- one context

void cleanup_cached_wb_ctx(zone_desc *zd, cached_wb_ctx *c)
{
    sch_dev_state *s = zd_dev(zd);
    // Also called by init_cached_wb_ctx for a half-built context, so each resource is tested first
    // and cleared afterwards, and a repeated call releases nothing twice. Copies held in the slots
    // are not given back here; that is for wlc_release_slot.
    if (c->data_alloc && s) {
        dbuf_buf b = {c->data_alloc + c->data_buf.head_off, c->data_buf.bus, c->data_buf.head_off,
                      c->data_buf.head_room};
        dbuf_release(s->pdev, &b, c->data_alloc_len, 1);
    }
    c->data_alloc = nullptr;
    c->data_buf = {};
    if (c->stab_nio) ndm_put_early_io(c->stab_nio);
    if (c->nio2) ndm_put_early_io(c->nio2);
    c->stab_nio = c->nio2 = nullptr;
}

int init_cached_wb_ctx(zone_desc *zd, sch_mdb_state *d, cached_wb_ctx *c)
{
    sch_dev_state *s = zd_dev(zd);
    sch_zone *z = zd_zone(zd);
    // Both values set by the caller are saved here, because the whole context is wiped below.
    const u32 type = c->ctx_type;
    wl_ctx_type *t = c->type;
    *c = {};
    c->nslots = WLC_PG_TYPES << wlc_scale_bit(zd);
    for (u32 h = 0; h < c->nslots; h++) {
        c->slots[h] = {};
        slot_reset(&c->slots[h]);
        c->slots[h].cached_wb_offset = (u64)-1;
    }
    c->ctx_type = (u8)type;
    c->type = t;
    sch_zone_info *zi = s && d->rec.zone < 8 ? &s->zinfo[d->rec.zone] : nullptr;
    if (zi) {
        // Each context of the zone stores the same pair again, which changes nothing.
        zi->free_dma_buffer = free_copy;
        zi->free_arg = zd;
    }
    const early_iorp sp = {NIO_OP_WRITE, WLC_STAB_REQS, 0, 0, 0};
    const early_iorp one = {NIO_OP_WRITE, 1, 1, 0, 0};
    if (!s || ndm_get_early_io(zd, &sp, &c->stab_nio) || ndm_get_early_io(zd, &one, &c->nio2)) {
        // Whichever nio was obtained is given back, so the caller has nothing to undo.
        cleanup_cached_wb_ctx(zd, c);
        return -ENOMEM;
    }
    dbuf_buf b;
    const u32 len = (u32)z->write_block_size;
    if (dbuf_one(s->pdev, &b, len, 1, s->card->wr_align)) {
        cleanup_cached_wb_ctx(zd, c);
        return -ENOMEM;
    }
    c->data_alloc = b.host - b.pad;
    c->data_alloc_len = len;
    c->data_buf = {(u64)(uintptr_t)b.host, b.dma, b.extra, b.pad, 0};
    nio *io = c->stab_nio;
    io->op = NIO_OP_WRITE;
    io->euc = (s32)type;
    zio *sz = nio_to_zio(io);
    // Sets the fields that stay the same for every use; prep_stabilization_wr fills in the
    // location, length, mask and flags each time.
    for (s32 k = 0; k < WLC_STAB_REQS; k++) {
        msc_req *r = zio_req(sz, k);
        iounit *iou = &io->iou[k];
        iou->flags = 0;
        iou->len = z->data_write_block_size;
        r->op = MSC_REQ_OP_NONEWT_WR;
        r->stats_class = MSC_REQ_OP_NONEWT_WR;
        r->zone = zd;
        r->mdb = &d->rec;
        r->mscb = d->rec.mscb;
        r->zio = sz;
        r->iou = iou;
        r->length = (u32)z->data_write_block_size;
        r->rqf = 0;
        r->partner = r->link = nullptr;
        r->num_plane_status = 1;
        r->sif = MSC_REQ_SI_FLAG_DEV_ADDR | MSC_REQ_SI_FLAG_STAB_CHECK;
    }
    // With lwb at -1 the first write of this type finds no page type in stabilize_mdb and passes
    // without dummy writes.
    c->lwb = c->leb = -1;
    c->lwb_offset = (u64)-1;
    publish(d, c);
    return 0;
}

} // namespace ncxv2
