// Word-line stabilisation: an erase block that its write context leaves
// before the end gets dummy writes up to the stabilizer of its last write
// block, so that the cached copies are released and its last pages become
// stable. And the erase-unit fix-up: after a power loss, the FTL has the
// word lines of a range read and the erased ones completed with dummy
// writes.
#include <cstring>

#include "fmm_log.h"
#include "nio.h"
#include "ndm_api.h"
#include "plat/sched.h"
#include "plat/wait.h"
#include "sch_errq.h"
#include "sch_submit.h"
#include "sch_zone.h"
#include "wbcache.h"

namespace ncxv3
{

namespace
{

constexpr long STAB_STALL_REPORT = 60 * HZ;

void mark_stable(scb_state *du, u32 eb)
{
    spin_lock(&du->eb_lock);
    eb_state *e = &du->eb_states[eb];
    e->flags |= EBS_STABLE;
    const bool waiter = e->flags & EBS_PURGE_WAIT;
    spin_unlock(&du->eb_lock);
    if (waiter) wake_up(&du->eb_wait);
}


} // namespace

int wbcache_check_stabilize(zone_desc *zone, scb_state *du, u8 type, u32 eb, u16, int counted)
{
    FMM_ASSERT(eb < du->num_eb_states);
    spin_lock(&du->eb_lock);
    eb_state *e = &du->eb_states[eb];
    const u32 flags = e->flags;
    const s32 last = e->last_wb_gen;
    const u16 written = e->mask[0];
    u32 end = WBC_NONE;
    if (!flags) {
        end = wbc_stab_end(zone, last);
        if (end != WBC_NONE) e->flags |= EBS_STAB_ISSUED;
    }
    spin_unlock(&du->eb_lock);
    if (flags || end == WBC_NONE) return 0;
    u32 wb = (u32)last + 1;
    // A 0xB3 write block may be written again: the columns not yet
    // written in it are completed first.
    if (type == 0xB3 && (u32)__builtin_popcount(written) != zone->ncols) {
        wb = (u32)last;
        wbcache_dummy_write_one(zone, du, type, eb, wb, written, counted, 0, wb == end);
        wb++;
    }
    for (; wb <= end; wb++)
        wbcache_dummy_write_one(zone, du, type, eb, wb, 0, counted, 0, wb == end);
    return 1;
}

int wbcache_dummy_write_one(zone_desc *zone, scb_state *du, u8 type, u32 eb, u32 wb, u16 mask,
                            int counted, int fixup, int last)
{
    FMM_ASSERT(type >= 0xB0 && type <= 0xB6);
    const u64 off = (u64)du->du_index * zone->du_bytes + (u64)eb * zone->du_eb +
                    (u64)wb * zone->du_wr_page;
    flash_addr fa;
    ndm_decompose(zone, off, &fa);
    const u16 skip = (u16)(get_skip_bb_mask(zone, &fa, GEN_F_SKIP_BB) | mask);
    const int n = (int)zone->ncols - __builtin_popcount(skip);
    FMM_ASSERT(n >= 0);
    if (n == 0) {
        // Nothing can carry the erase block's last mark: it is as stable
        // as it will get, and a purge must not wait for it.
        if (last) mark_stable(du, eb);
        return 0;
    }
    u32 flags = WBC_STAB_FLAGS;
    if (last) flags |= WBC_F_LAST;
    if (counted) flags |= WBC_F_COUNTED;
    if (fixup) flags |= WBC_F_FIXUP;
    if (type == 0xB3) flags |= GEN_F_META_BLK;
    // The FTL's padding data while it is up; after it went down (an
    // administrator's raw writes) the cache's own zeroed page.
    wbcache_group *g = &du->wbc[type - 0xB0][0];
    spin_lock(&g->lock);
    const wl_ctx_type *wl = g->wl;
    if (wl) atomic_inc(&zone->wl_pad_inflight);
    spin_unlock(&g->lock);
    const u64 host = wl ? wl->host : (u64)(uintptr_t)du->wbc_pad;
    const u64 bus = wl ? wl->bus : du->wbc_pad_bus;
    FMM_ASSERT(host && bus);
    superbuf *sb = nullptr;
    const int got = ndm_get_sb(zone, flags, zone->du_wr_page, 0, nullptr, &sb, 0);
    FMM_ASSERT(got == 0 && sb);
    ndm_scratch *sc = sb_scratch(sb);
    sc->comp_fn = wbcache_dummy_write_completion;
    sc->comp_data = wl ? (void *)wl : nullptr;
    ndm_set_sb_euctx_type(zone, sb, type);
    // Placed before generation: its completion finds the erase block here.
    sc->flags = flags;
    // A stabiliser's own write: the check refuses none.
    (void)wbcache_validate_wb_alloc_order(zone, du, sb, &fa, 0, 0);
    const u16 skips[2] = {skip, skip};
    // The data page stripes of one write block.
    const u32 stripes = zone->rd_per_wr > zone->ecc_enable ? zone->rd_per_wr - zone->ecc_enable : 1;
    const u32 len = (u32)n * zone->rps;
    for (u32 i = 0; i < stripes; i++) {
        const u64 at = (u64)i * zone->du_rd_page;
        const int rc = ndm_gen_cmd_noewt_write(zone, reinterpret_cast<void *>(host + at), bus + at,
                                               sb, off + at, len, skips, flags);
        FMM_ASSERT(rc == 0);
    }
    FMM_ASSERT(ndm_gen_noewt_be(zone, sb, off, skips, flags) == 0);
    if (counted) atomic_inc(&zone->stab_inflight);
    const int rc = ndm_submit_sb(sb, zone, 0);
    FMM_ASSERT(rc == 0);
    return 1;
}

void wbcache_dummy_write_completion(superbuf *sb, void *type_buf, int)
{
    zone_desc *zone = sb->hdr.zone;
    if (type_buf) {
        spin_lock(&zone->wl_pad_lock);
        if (atomic_dec_and_test(&zone->wl_pad_inflight)) wake_up(&zone->stab_wait);
        spin_unlock(&zone->wl_pad_lock);
    }
    const u32 flags = sb_scratch(sb)->flags;
    u32 d;
    s32 eb, wb;
    if ((flags & WBC_F_LAST) && wbc_write_pos(zone, sb, &d, &eb, &wb))
        mark_stable(&zone->scbs[d], (u32)eb);
    if ((flags & WBC_F_COUNTED) && atomic_dec_and_test(&zone->stab_inflight))
        wake_up(&zone->stab_wait);
    if (flags & WBC_F_FIXUP) {
        atomic_dec(&zone->fixup_inflight);
        wake_up(&zone->fixup_wait);
    }
    ndm_put_sb(zone, sb);
}

void ndm_stabilize_wl_ctx(zone_desc *zone)
{
    FMM_ASSERT(atomic_read(&zone->stab_inflight) == 0);
    if (!READ_ONCE(eu_cache)) return;
    for (u32 d = 0; d < zone->num_dus; d++) {
        scb_state *du = &zone->scbs[d];
        for (u32 t = 0; t < NDM_EUC_TYPES; t++) {
            const u8 type = (u8)(0xB0 + t);
            for (u32 p = 0; p < (t <= 2 ? 2u : 1u); p++) {
                wbcache_group *g = &du->wbc[t][p];
                for (wbcache_obj &o : g->objs) {
                    spin_lock(&o.lock);
                    const s32 eb = o.eb;
                    const u16 cols = o.cols;
                    spin_unlock(&o.lock);
                    if (eb != -1) wbcache_check_stabilize(zone, du, type, (u32)eb, cols, 1);
                }
                spin_lock(&g->lock);
                const s32 cur = g->cur_eb;
                g->cur_eb = -1;
                spin_unlock(&g->lock);
                if (cur != -1) wbcache_check_stabilize(zone, du, type, (u32)cur, 0, 1);
            }
        }
    }
    // Padding that has not ended in a minute waits for something that may
    // never come (a delayed write left open holds the write SRAM it
    // needs): the log says once what each waiting queue head waits for.
    const long left = wait_event_interruptible_timeout(
        zone->stab_wait, atomic_read(&zone->stab_inflight) == 0, STAB_STALL_REPORT);
    if (left != 0) return;
    FMM_ERR(zone->dev->feature, "zone %s: %d padding writes of its stop not done after %d s\n",
            zone->name, atomic_read(&zone->stab_inflight), (int)(STAB_STALL_REPORT / HZ));
    ndm_report_stalled_queues(zone, "zone stop padding");
    wait_event_interruptible(zone->stab_wait, atomic_read(&zone->stab_inflight) == 0);
}

// ---- fix-up

namespace
{

// On the reading thread's stack: a completion, so that the callback is done
// with it before the thread goes on.
struct dummy_read {
    completion done;
};

} // namespace

void wbcache_dummy_read_completion(superbuf *, void *data, int)
{
    dummy_read *r = static_cast<dummy_read *>(data);
    complete(&r->done);
}

int submit_wl_dummy_read(zone_desc *zone, u32 t, u64 zone_off, u32 *worst, u16 *erased_mask,
                         int *erased)
{
    const u8 type = (u8)(0xB0 + t);
    const u32 flags = type == 0xB6 ? WBC_RD_FLAGS_B6 : WBC_RD_FLAGS;
    port_card *card = zone->dev->card;
    superbuf *sb = nullptr;
    if (ndm_get_sb(zone, flags, zone->du_rd_page, 0, nullptr, &sb, 0) || !sb) return -ENOMEM;
    dummy_read r;
    init_completion(&r.done);
    ndm_scratch *sc = sb_scratch(sb);
    sc->comp_fn = wbcache_dummy_read_completion;
    sc->comp_data = &r;
    // What the host cannot provide fails the fix-up, not the host.
    void *buf = pdh_alloc_dma_mem(card, zone->du_rd_page);
    u64 bus = 0;
    int rc = buf ? pdh_get_dma_addr(card, buf, zone->du_rd_page, 0, &bus) : -ENOMEM;
    if (rc) {
        pdh_free_dma_mem(card, buf);
        ndm_put_sb(zone, sb);
        return rc;
    }
    ndm_set_sb_euctx_type(zone, sb, type);
    rc = ndm_gen_cmd_read(zone, buf, bus, sb, zone_off, 0, zone->du_rd_page, flags, 0, 0);
    if (!rc) rc = ndm_submit_sb(sb, zone, 0);
    if (rc) {
        pdh_put_dma_addr(card, bus, zone->du_rd_page, 0);
        pdh_free_dma_mem(card, buf);
        ndm_put_sb(zone, sb);
        return rc;
    }
    wait_for_completion(&r.done);

    u32 w = 0;
    u16 emask = 0;
    const u32 nerr = ndm_get_num_errors(sb);
    for (u32 i = 0; i < nerr; i++) {
        u64 off = 0;
        u32 abs = 0, planes = 0, st = 0, extra = 0;
        if (ndm_get_einfo(zone, sb, i, &off, &abs, &planes, &st, &extra)) continue;
        if (st > w) w = st;
        if (st == BLK_ERASEDB && zone->rps)
            emask |= (u16)(1u << ((off % zone->du_rd_page) / zone->rps));
    }
    if (nerr) {
        if (erased_mask) *erased_mask = (u16)(emask ^ 0xFF);
        if (erased) *erased = emask != 0;
    }
    if (worst) *worst = w;
    // A card that stopped answering read nothing: the fix-up ends.
    rc = sc->card_lost ? -EIO : 0;
    pdh_put_dma_addr(card, bus, zone->du_rd_page, 0);
    pdh_free_dma_mem(card, buf);
    ndm_put_sb(zone, sb);
    return rc;
}

int do_eu_fixup(nio *io)
{
    zone_desc *zone = io->zone;
    const u32 t = io->euc_type >= 0xB0 && io->euc_type <= 0xB6 ? io->euc_type - 0xB0u : 0u;
    const u8 type = (u8)(0xB0 + t);
    u64 prev = ~0ull;
    u32 prev_end = 0;
    for (s32 i = 0; i < io->cnt; i++) {
        const u64 off = io->iounits[i].offset / zone->du_wr_page * zone->du_wr_page;
        if (off == prev) continue;
        prev = off;
        const u32 du_i = (u32)(off / zone->du_bytes);
        FMM_ASSERT(du_i < zone->num_dus);
        const u64 in_du = off % zone->du_bytes;
        const u32 e = (u32)(in_du / zone->du_eb);
        const u32 w = (u32)(in_du % zone->du_eb / zone->du_wr_page);
        const u32 stab_end = wbc_stab_end(zone, (s32)w);
        const u32 end = stab_end == WBC_NONE ? prev_end : stab_end;
        prev_end = end;
        u32 start = w;
        // The same erase block of another DU is another block.
        const u64 key = (u64)du_i << 32 | e;
        const u64 mwb = __atomic_load_n(&zone->fixup_wb, __ATOMIC_ACQUIRE);
        const u64 meb = __atomic_load_n(&zone->fixup_eb, __ATOMIC_ACQUIRE);
        if (meb == key && mwb != 0xFFFFFFFFull && mwb >= w) {
            if (mwb == end) continue;
            if (mwb < end) start = (u32)mwb + 1;
        }
        if (end < start) continue;
        const u64 du_off = (u64)du_i * zone->du_bytes + (u64)e * zone->du_eb;
        u32 worst = 0;
        u16 mask = 0;
        int erased = 0;
        int rc = submit_wl_dummy_read(zone, t, du_off + (u64)end * zone->du_wr_page, &worst, &mask,
                                      &erased);
        if (rc) return rc;
        if (worst == 0) {
            __atomic_store_n(&zone->fixup_wb, (u64)end, __ATOMIC_RELEASE);
            __atomic_store_n(&zone->fixup_eb, key, __ATOMIC_RELEASE);
            continue;
        }
        atomic_set(&zone->fixup_inflight, 1);
        for (u32 wb = start; wb < end; wb++) {
            worst = 0;
            mask = 0;
            erased = 0;
            rc = submit_wl_dummy_read(zone, t, du_off + (u64)wb * zone->du_wr_page, &worst, &mask,
                                      &erased);
            if (rc) return rc;
            if (!erased) continue;
            const int issued =
                wbcache_dummy_write_one(zone, &zone->scbs[du_i], type, e, wb, mask, 0, 1, 0);
            __atomic_store_n(&zone->fixup_wb, (u64)wb, __ATOMIC_RELEASE);
            __atomic_store_n(&zone->fixup_eb, key, __ATOMIC_RELEASE);
            if (!issued) atomic_set(&zone->fixup_inflight, 0);
            const int sig = wait_event_interruptible(zone->fixup_wait,
                                                     atomic_read(&zone->fixup_inflight) == 0);
            if (sig && wb + 1 == end) return -ERESTARTSYS;
            atomic_set(&zone->fixup_inflight, 1);
        }
    }
    return 0;
}

} // namespace ncxv3
