// The word-line context API: the FTL's context types and templates, the
// per-DU contexts, the clean shut-down's stabilization, the release of the
// page copies.
#include <cerrno>
#include <cstring>

#include "fmm_log.h"
#include "sch_dev.h"
#include "sch_frozen.h"
#include "wlc_api.h"

namespace ncxv2
{

namespace
{
// Builds, looks up, stabilizes and frees the contexts of a zone, one row per DU with one context
// per type. The order is ndm_alloc_wl_ctx_types, then ndm_alloc_wl_ctx; at the end
// ndm_stabilize_wl_ctx, ndm_free_wl_ctx, and last ndm_free_wl_ctx_types, because contexts point
// into the type array and are counted by ntypes. Each row is reachable both from the zone and from
// its DU's state, so attaching and detaching keep the two together. The wlctx_alloc flag tells
// other paths whether the contexts may be used.
wlc_zone *wz(zone_desc *zd)
{
    return &zd->wlc;
}

sch_zone_info *zinfo_of(zone_desc *zd)
{
    sch_dev_state *s = zd_dev(zd);
    // The slot is checked against the eight entries of zinfo before it is used as an index.
    return s && zd_slot(zd) < 8 ? &s->zinfo[zd_slot(zd)] : nullptr;
}

sch_mdb_state *du_state(zone_desc *zd, u32 du)
{
    sch_dev_state *s = zd_dev(zd);
    return s ? get_mdb_from_index(s, zd_slot(zd), du) : nullptr;
}

// The zone's statistics record: the "wl_cache" register shows a zone that
// keeps a cache.
sch_zone_st *zone_st_of(zone_desc *zd)
{
    dev_instance *dev = zd->dev;
    if (!dev || !dev->stats_zones) return nullptr;
    for (s32 i = 0; i < dev->zone_count && i < SCH_ST_MAX_ZONES; i++)
        if (dev->zone_table[i] == zd) return &dev->stats_zones[i];
    return nullptr;
}

void set_enabled(zone_desc *zd, u32 on)
{
    // The release store pairs with the acquire in wlc_enabled: a reader that sees 1 also sees the
    // contexts that were built before it.
    if (sch_zone_info *zi = zinfo_of(zd)) __atomic_store_n(&zi->wlctx_alloc, on, __ATOMIC_RELEASE);
    if (sch_zone_st *zs = zone_st_of(zd))
        __atomic_store_n(&zs->wl_cache, (int)on, __ATOMIC_RELEASE);
}

// The DU's own view of its contexts, which the read, erase and write paths
// walk.
void attach_du(zone_desc *zd, u32 du, cached_wb_ctx *c, u32 n)
{
    sch_mdb_state *d = du_state(zd, du);
    if (!d) return;
    d->blk.wlc = c;
    // A null row forces the count to 0, so a walker bounded by nwlc finds nothing to follow.
    d->blk.nwlc = c ? n : 0;
}

void free_types(wl_ctx_type *t, u32 n)
{
    // n is the number of buffers made, which lets ndm_alloc_wl_ctx_types give back a half-built
    // array.
    for (u32 i = 0; i < n; i++)
        kfree(t[i].tmpl_buf);
    kfree(t);
}

// The contexts of DUs [0, ndus): cleaned up when `cleanup`, then freed.
void release_dus(zone_desc *zd, u32 ndus, bool cleanup)
{
    wlc_zone *w = wz(zd);
    for (u32 d = 0; d < ndus; d++) {
        if (!w->du_ctx[d]) continue;
        // The DU lets go of the row before it is cleaned and freed; otherwise its blk.wlc would
        // point at freed memory.
        attach_du(zd, d, nullptr, 0);
        if (cleanup)
            for (u32 t = 0; t < w->ntypes; t++)
                cleanup_cached_wb_ctx(zd, &w->du_ctx[d][t]);
        kfree(w->du_ctx[d]);
        w->du_ctx[d] = nullptr;
    }
    kfree(w->du_ctx);
    w->du_ctx = nullptr;
    // With the count at 0, later lookups and loops over the DUs find nothing.
    w->ndus = 0;
}

void free_map(zone_desc *zd)
{
    wlc_zone *w = wz(zd);
    if (!w->map) return;
    // The unmapping still needs the record, so the record is freed after it.
    ndm_free_pci_unmap(zd_zone(zd), zd_pdev(zd), w->map_len, w->map);
    kfree(w->map);
    w->map = nullptr;
    w->map_len = 0;
}

void reset_slot(wlc_entry *s)
{
    s->cached_dma_desc = nullptr;
    s->cached_wb = -1;
    s->cached_eb = -1;
}
} // namespace

cached_wb_ctx *wlc_du_ctx(zone_desc *zd, u32 du, u32 type)
{
    wlc_zone *w = wz(zd);
    // Null covers no contexts at all, an index out of range and a DU without a row. Callers pass
    // unchecked numbers and rely on this.
    if (!w->du_ctx || du >= w->ndus || type >= w->ntypes || !w->du_ctx[du]) return nullptr;
    return &w->du_ctx[du][type];
}

bool wlc_enabled(zone_desc *zd)
{
    sch_zone_info *zi = zinfo_of(zd);
    return zi && __atomic_load_n(&zi->wlctx_alloc, __ATOMIC_ACQUIRE);
}

int ndm_alloc_wl_ctx_types(zone_desc *zd, wl_ctx_type **out, u32 count)
{
    if (!zd || !out || !count) return -EINVAL;
    wlc_zone *w = wz(zd);
    auto *t = (wl_ctx_type *)kzalloc(sizeof(wl_ctx_type) * count, GFP_KERNEL);
    if (!t) {
        w->types = nullptr;
        w->ntypes = 0;
        return -ENOMEM;
    }
    const u64 len = zd_zone(zd)->write_block_size;
    for (u32 i = 0; i < count; i++) {
        t[i].tmpl_len = len;
        t[i].tmpl_buf = kzalloc(len, GFP_KERNEL);
        if (!t[i].tmpl_buf) {
            // Buffer i itself is missing, so only those before it are freed. *out is left
            // unwritten on failure.
            free_types(t, i);
            w->types = nullptr;
            w->ntypes = 0;
            return -ENOMEM;
        }
    }
    w->types = t;
    w->ntypes = count;
    *out = t;
    return 0;
}

void ndm_free_wl_ctx_types(zone_desc *zd)
{
    // To be called after ndm_free_wl_ctx: with ntypes already 0, release_dus would clean up no
    // context and their nios and data buffers would be lost.
    wlc_zone *w = wz(zd);
    if (!w->types) return;
    free_types(w->types, w->ntypes);
    w->types = nullptr;
    w->ntypes = 0;
}

int ndm_alloc_wl_ctx(zone_desc *zd)
{
    wlc_zone *w = wz(zd);
    sch_zone *z = zd_zone(zd);
    // Contexts twice over would lose the first set; no types, nothing to
    // attach.
    if (w->du_ctx || !w->types || z->ndus < 1) return -EINVAL;
    // The map is also the fix-up's read buffer: never shorter than a read
    // block.
    u64 len = zd->dev && zd->dev->unit_size ? zd->dev->unit_size : 512;
    // With a unit size of 512 and a read block of 4096 the map is 4096 bytes long.
    if (len < z->read_block_size) len = z->read_block_size;
    w->map = (pci_map *)kzalloc(sizeof(pci_map), GFP_KERNEL);
    if (!w->map) return -ENOMEM;
    if (ndm_alloc_pci_map(z, zd_pdev(zd), len, w->map)) {
        kfree(w->map);
        w->map = nullptr;
        return -ENOMEM;
    }
    w->map_len = len;
    const u32 ndus = (u32)z->ndus;
    w->du_ctx = (cached_wb_ctx **)kzalloc(sizeof(cached_wb_ctx *) * ndus, GFP_KERNEL);
    if (!w->du_ctx) {
        free_map(zd);
        return -ENOMEM;
    }
    w->ndus = ndus;
    for (u32 d = 0; d < ndus; d++) {
        sch_mdb_state *du = du_state(zd, d);
        auto *c = (cached_wb_ctx *)kzalloc(sizeof(cached_wb_ctx) * w->ntypes, GFP_KERNEL);
        // Counts the contexts fully set up. init_cached_wb_ctx undoes its own work when it fails,
        // so the failing one is not among them.
        u32 made = 0;
        if (c && du)
            for (; made < w->ntypes; made++) {
                c[made].ctx_type = (u8)made;
                c[made].type = &w->types[made];
                if (init_cached_wb_ctx(zd, du, &c[made])) break;
            }
        if (!c || !du || made < w->ntypes) {
            // Row d is not in du_ctx yet, so it is undone by hand here; release_dus then takes the
            // d rows before it.
            for (u32 t = 0; c && t < made; t++)
                cleanup_cached_wb_ctx(zd, &c[t]);
            kfree(c);
            release_dus(zd, d, true);
            free_map(zd);
            return -ENOMEM;
        }
        w->du_ctx[d] = c;
        attach_du(zd, d, c, w->ntypes);
    }
    // Last of all, once each DU has its row.
    set_enabled(zd, 1);
    return 0;
}

void ndm_free_wl_ctx(zone_desc *zd)
{
    wlc_zone *w = wz(zd);
    nio_zone *nz = zd_io(zd);
    for (int i = 0; i < NDM_DPP_POOLS; i++)
        if (nz->dpp[i].allocated) {
            sch_freeze_dev(zd_frozen(zd)->frozen, zd_dbg(zd),
                           "EU ctx freeing when DPP buf pool %d not freed", i);
            return;
        }
    // The contexts were cleaned up by the shut-down's stabilization; one
    // that was not is cleaned up here rather than left holding its nios.
    // Off first: the paths that walk the contexts stop before they go.
    set_enabled(zd, 0);
    release_dus(zd, w->ndus, true);
    // The last-WB records of the zone's queue blocks go back to -1, none, in each column that has
    // a table, so nothing carries over to a later set of contexts.
    if (sch_dev_state *s = zd_dev(zd))
        for (u32 m = 0; m < s->nmscbs; m++) {
            sch_mscb_state *q = &s->mscbs[m];
            if (q->rec.zone != zd_slot(zd)) continue;
            for (u32 c = 0; c < SCH_COLS; c++)
                for (u32 eb = 0; q->wro.last_wb[c] && eb < q->wro.num_ebs; eb++)
                    q->wro.last_wb[c][eb] = -1;
        }
    free_map(zd);
}

void ndm_stabilize_wl_ctx(zone_desc *zd)
{
    wlc_zone *w = wz(zd);
    sch_zone *z = zd_zone(zd);
    // The card's WL-cache scale bit: this card keeps one set of slots.
    const u32 reps = 1u << 0;
    for (u32 d = 0; d < w->ndus; d++)
        for (u32 t = 0; t < w->ntypes; t++) {
            cached_wb_ctx *ctx = wlc_du_ctx(zd, d, t);
            if (!ctx) continue;
            for (u32 rep = 0; rep < reps; rep++) {
                const int p = ctx->lwb;
                const int h = p >= 0 ? wl_pg_index((u32)p) : -1;
                // Nothing to write when no WB was written yet (-1), when the WB has no page type,
                // or when it is 511, the last one, with none behind it. The break leaves only the
                // inner loop, so the context is still cleaned up below.
                if (h < 0 || p > 510) break;
                int start = 0, end = 0;
                u64 base = 0;
                get_wlc_dummy_wr_start_end_pg(zd, ctx, p, &start, &end, &base);
                // This return and the next leave this context and the later ones uncleaned;
                // ndm_free_wl_ctx picks them up.
                if (end < start) {
                    sch_freeze_dev(zd_frozen(zd)->frozen, zd_dbg(zd),
                                   "CRITICAL : %s(), bad value for ctx %d start page %d, end page "
                                   "%d, base_offset %llu",
                                   "get_wlc_dummy_wr_start_end_pg", (int)t, start, end,
                                   (unsigned long long)base);
                    return;
                }
                if (start == p) {
                    sch_freeze_dev(zd_frozen(zd)->frozen, zd_dbg(zd),
                                   "CTX %d: Partially written WB at clean shutdown, WB %d DU %d "
                                   "0x%llx",
                                   (int)t, p, (int)d, (unsigned long long)ctx->lwb_offset);
                    return;
                }
                const wlc_entry &s = ctx->slots[h];
                FMM_LOG(zd_dbg(zd), 6, 'I', 0x08,
                        "Stabilizing Cache %d: Last unstable ctx cached WB %d LWB %d cached EB %d "
                        "LEB %d, cur WB %d cur EB %d cached WB offset %llu DU %d stab start WB %d "
                        "End WB %d rqflags 0x%x wl_pg_index %d: %s.",
                        (int)t, s.cached_wb, ctx->lwb, s.cached_eb, ctx->leb, -1, -1,
                        (unsigned long long)s.cached_wb_offset, (int)d, start, end, ctx->rqflags, h,
                        "clear_wl_ctx_per_mdb");
                const u64 mask = z->write_block_size - 1;
                // With lwb 9 and no extended range, start is 10 and end 19, so ten WBs are
                // written.
                for (int k = 0; k <= end - start; k++) {
                    const u64 off = (base + (u64)k * z->write_block_size) & ~mask;
                    ctx->ctx_type = (u8)t;
                    // No mask is passed, so the write looks up the bad lanes itself, and it is
                    // asked to use the context's own nio. A failure is logged and the next WB is
                    // still tried.
                    const int rc = submit_eu_dummy_write(zd, ctx, off, 0, 0, (int)t, 1);
                    if (rc)
                        FMM_LOG(zd_dbg(zd), 3, 'E', 0x08,
                                "FAILED : DU %2d : Ctx %d, plane %d : Unstable, Write offset "
                                "0x%016llx  PG %3d EU page %3d : User dma desc %p : Cached dma "
                                "desc %p.",
                                (int)d, (int)t, (int)rep, (unsigned long long)off, start + k, p,
                                (void *)s.user_dma_desc, (void *)s.cached_dma_desc);
                }
            }
            cleanup_cached_wb_ctx(zd, ctx);
        }
}

void ndm_freeall_wlc_cache(zone_desc *zd)
{
    wlc_zone *w = wz(zd);
    for (u32 d = 0; d < w->ndus; d++)
        for (u32 t = 0; t < w->ntypes; t++) {
            cached_wb_ctx *ctx = wlc_du_ctx(zd, d, t);
            for (u32 h = 0; ctx && h < WLC_PG_TYPES; h++) {
                wlc_entry *s = &ctx->slots[h];
                // The descriptor names the pool its buffer came from. Each slot is reset either
                // way, so a second call frees nothing twice; the contexts themselves stay.
                if (s->cached_dma_desc)
                    ndm_free_dma_buffer(zd, s->cached_dma_desc, (int)s->cached_dma_desc->pool_id);
                reset_slot(s);
            }
        }
}

u32 ndm_get_num_bufs_for_wlc(zone_desc *zd)
{
    // Goes by the zone's DU count and not by the contexts, so it can be asked before they exist.
    return (u32)zd_zone(zd)->ndus * WLC_BUFS_PER_DU;
}

} // namespace ncxv2
