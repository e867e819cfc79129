// Moving the batches: up to P batches of a kind in flight, each read into
// its slot's buffer and written into blocks of the GC active segment, each
// moved block recorded through the metadata log, where a move loses against
// any newer write of the block.
#include "btu_aseg.h"
#include "btu_bbh.h"
#include "btu_fseg.h"
#include "btu_gc.h"
#include "btu_recon.h"
#include "btu_errstats.h"
#include "btu_super.h"
#include "btu_trans.h"
#include "cmd_ctx.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/sched.h"
#include "qftl_btu.h"
#include "qftl_facade.h"
#include "rate_ctl.h"
#include "sch_errq.h"
#include "sch_services.h"
#include "wb_layout.h"

#include <cstring>

namespace ncxv3
{

namespace
{
s32 lda(const s32 *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
void add(s32 *p, s32 v)
{
    __atomic_add_fetch(p, v, __ATOMIC_ACQ_REL);
}
u32 ld(const u32 *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// The first clear bit among P, set; a slot asked for with none free is a
// failed internal check.
u32 take_bit(u64 *w, u32 P)
{
    for (u32 i = 0; i < P; i++) {
        if (gc_bit(w, i)) continue;
        gc_bit_set(w, i);
        return i;
    }
    FMM_ASSERT(!"no free slot");
    return 0;
}

u32 kind_bit(u32 kind)
{
    return kind == GC_KIND_REG ? 1u : 2u;
}

void count_repeat(gc_ctx *gc, u32 kind)
{
    if (kind == GC_KIND_REG) __atomic_add_fetch(&gc->reg_repeat, 1u, __ATOMIC_RELAXED);
    if (kind == GC_KIND_RET) __atomic_add_fetch(&gc->ret_repeat, 1u, __ATOMIC_RELAXED);
}
} // namespace

u32 gc_slot_first(const gc_ctx *gc, u32 kind, u32 slot)
{
    return gc->slot_cap * (kind * gc->pools + slot);
}

gc_io_desc *gc_slot(gc_ctx *gc, u32 kind, u32 slot)
{
    return &gc->slots[kind * gc->pools + slot];
}

u32 *gc_carry(gc_ctx *gc, u32 kind, u32 slot)
{
    return &gc->carry[kind * gc->pools + slot];
}

void setup_iostate_for_start(ftl_instance *fi, u32 kind)
{
    gc_ctx *gc = &fi->gc;
    gc_kind_state *ks = &gc->ks[kind];
    for (u32 i = 0; i < GC_POOL_WORDS; i++) {
        __atomic_store_n(&ks->busy[i], 0ull, __ATOMIC_RELEASE);
        __atomic_store_n(&ks->wpend[i], ~0ull, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&ks->free_slots, (s32)gc->pools, __ATOMIC_RELEASE);
    __atomic_store_n(&ks->rdone, 0, __ATOMIC_RELEASE);
}

void wait_for_all_ios(ftl_instance *fi, u32 kind)
{
    gc_ctx *gc = &fi->gc;
    gc_kind_state *ks = &gc->ks[kind];
    wait_event(gc->io_wq, lda(&ks->reads) == 0);
    wait_event(gc->io_wq, lda(&ks->writes) == 0);
    // The last completion's wake-up is over once its lock is free: the
    // instance may be torn down after this.
    spin_lock(&gc->io_lock);
    spin_unlock(&gc->io_lock);
}

// ---- completions
namespace
{
// A batch's slot is free again once its write has ended.
void release_write_slot(gc_ctx *gc, u32 kind, u32 slot)
{
    gc_kind_state *ks = &gc->ks[kind];
    gc_bit_clear(ks->busy, slot);
    add(&ks->free_slots, 1);
    spin_lock(&gc->io_lock);
    add(&ks->writes, -1);
    wake_up(&gc->io_wq);
    spin_unlock(&gc->io_lock);
}
} // namespace

namespace
{
// The end of a whole-block batch's relocation, GC's or retention's (which
// keeps its own count and earns the writers no credit).
void data_relocate_done(ftl_instance *fi, u32 kind, u32 n, u32 slot, u32 first, u32 first_pbn,
                        int status, int handed_over)
{
    gc_ctx *gc = &fi->gc;
    gc_batch *b = &gc->batch;
    if (!status) {
        if (kind == GC_KIND_RET) {
            __atomic_add_fetch(&gc->st.rblocks_moved, (u64)n, __ATOMIC_RELAXED);
        } else {
            if (n && gc->reg_rl > 0) {
                const u32 secs = fi->sec_size ? fi->blk_size / fi->sec_size : 1;
                rate_limit_add_credit(gc->reg_rl, (u64)n * secs);
            }
            __atomic_add_fetch(&gc->st.blocks_moved, (u64)n, __ATOMIC_RELAXED);
            __atomic_add_fetch(&fi->gc_blocks_moved, (u64)n, __ATOMIC_RELAXED);
        }
        if (!handed_over)
            for (u32 i = 0; i < n; i++)
                b->lbn[first + i] = GC_LBN_EMPTY;
    } else {
        if (handed_over) {
            FMM_ASSERT(first_pbn);
            qftl_btu_put_blocks(fi, (int)n, first_pbn);
        } else {
            // An abandoned read drops what the slot carried as well.
            *gc_carry(gc, kind, slot) = 0;
        }
        // Whatever is left of the batch stays at its source and is found
        // again by a later pass.
        u32 emptied = 0;
        for (u32 i = 0; i < gc->slot_cap && emptied < n; i++) {
            if (b->lbn[first + i] == GC_LBN_EMPTY) continue;
            b->lbn[first + i] = GC_LBN_EMPTY;
            emptied++;
        }
    }
    release_write_slot(gc, kind, slot);
}
} // namespace

void reg_relocate_done(ftl_instance *fi, u32 n, u32 slot, u32 first, u32 first_pbn, int status,
                       int handed_over)
{
    data_relocate_done(fi, GC_KIND_REG, n, slot, first, first_pbn, status, handed_over);
}

void retention_relocate_done(ftl_instance *fi, u32 n, u32 slot, u32 first, u32 first_pbn,
                             int status, int handed_over)
{
    data_relocate_done(fi, GC_KIND_RET, n, slot, first, first_pbn, status, handed_over);
}

void usb_relocate_done(ftl_instance *fi, u32 n, u32 slot, u32 first, u32 first_pbn, int status,
                       int handed_over)
{
    gc_ctx *gc = &fi->gc;
    gc_batch *b = &gc->batch;
    if (!status) {
        // Each block merged gives the sector-granular writers one unit.
        if (n && gc->usb_rl > 0) rate_limit_add_credit(gc->usb_rl, n);
        const u32 spb = fi->sec_size ? fi->blk_size / fi->sec_size : 8;
        __atomic_add_fetch(&gc->st.usb_sects_moved, (u64)n * spb, __ATOMIC_RELAXED);
        if (!handed_over)
            for (u32 i = 0; i < n; i++)
                b->lbn[first + i] = GC_LBN_EMPTY;
    } else {
        if (handed_over) {
            FMM_ASSERT(first_pbn);
            qftl_btu_put_blocks(fi, (int)n, first_pbn);
        } else {
            *gc_carry(gc, GC_KIND_USB, slot) = 0;
        }
        // Nothing of the batch was remapped: its entries go back to the
        // sector-level map for a later pass.
        u32 emptied = 0;
        for (u32 i = 0; i < gc->slot_cap && emptied < n; i++) {
            const u32 e = first + i;
            if (b->lbn[e] == GC_LBN_EMPTY) continue;
            if (TRANS_IS_L4_REF(b->l4_idx[e])) {
                btu_trans_add_back_to_ulist(fi, TRANS_L4_IDX(b->l4_idx[e]));
                __atomic_add_fetch(&gc->st.l4_drop, 1ull, __ATOMIC_RELAXED);
            }
            b->lbn[e] = GC_LBN_EMPTY;
            emptied++;
        }
    }
    release_write_slot(gc, GC_KIND_USB, slot);
}

namespace
{
void relocate_done(ftl_instance *fi, u32 kind, u32 n, u32 slot, u32 first, u32 first_pbn,
                   int status, int handed_over)
{
    if (kind == GC_KIND_RET)
        retention_relocate_done(fi, n, slot, first, first_pbn, status, handed_over);
    else if (kind == GC_KIND_USB)
        usb_relocate_done(fi, n, slot, first, first_pbn, status, handed_over);
    else
        reg_relocate_done(fi, n, slot, first, first_pbn, status, handed_over);
}
} // namespace

void gc_batch_read_done(ftl_instance *fi, u32 kind, u32 slot, int status, u32 types)
{
    gc_ctx *gc = &fi->gc;
    gc_kind_state *ks = &gc->ks[kind];
    gc_io_desc *d = gc_slot(gc, kind, slot);
    if (status && (types & ~(1u << 1))) {
        // Any error other than a corrected one abandons the batch.
        __atomic_store_n(&gc->read_failed, 1u, __ATOMIC_RELAXED);
        // The write counted before the read ends, so the drain never sees both at zero.
        add(&ks->writes, 1);
        add(&ks->reads, -1);
        relocate_done(fi, kind, d->n, slot, d->first, 0, status, 0);
        return;
    }
    gc_bit_clear(ks->wpend, slot);
    add(&ks->rdone, 1);
    spin_lock(&gc->io_lock);
    add(&ks->reads, -1);
    wake_up(&gc->io_wq);
    spin_unlock(&gc->io_lock);
}

void gc_batch_write_done(ftl_instance *fi, u32 kind, u32 slot, int status)
{
    gc_ctx *gc = &fi->gc;
    gc_batch *b = &gc->batch;
    gc_io_desc *d = gc_slot(gc, kind, slot);
    const u32 n = d->n, first = d->first;
    if (status) {
        FMM_WARN(fi->dbg, "WRITE ERROR: Offset %llu, Segment %d, Erase Count %d, ret %d\n",
                 (unsigned long long)d->first_pbn << fi->blk_shift,
                 (int)(d->first_pbn >> fi->seg_shift),
                 (int)seg_of(fi, d->first_pbn)->hdr.erase_count, status);
        qftl_notify_bad_blocks(fi, d->first_pbn);
        btu_mtlog_return_entries(fi, n, 2);
        __atomic_sub_fetch(&gc->st.metalog_credits, n, __ATOMIC_RELAXED);
        relocate_done(fi, kind, n, slot, first, d->first_pbn, status, 1);
        return;
    }
    u32 updated = 0, l4_collided = 0;
    for (u32 i = 0; i < gc->slot_cap && updated < n; i++) {
        const u32 e = first + i;
        if (b->lbn[e] == GC_LBN_EMPTY) continue;
        const qftl_map_update upd{b->lbn[e], b->dst[e], b->ns[e], b->attr[e]};
        int collided = 0;
        const int rc =
            qftl_btu_update_map(fi, &upd, b->src[e], b->src_ec[e], b->l4_seq[e], &collided, 0, 2);
        FMM_ASSERT(rc == 0);
        __atomic_sub_fetch(&gc->st.metalog_credits, 1u, __ATOMIC_RELAXED);
        if (collided) {
            __atomic_add_fetch(&gc->st.collision, 1u, __ATOMIC_RELAXED);
            if (b->l4_idx[e]) {
                // A newer sector write of the LBN: its entry stays in the
                // sector-level map, to be merged by a later pass.
                l4_collided++;
                if (kind == GC_KIND_USB)
                    btu_trans_add_back_to_ulist(fi, TRANS_L4_IDX(b->l4_idx[e]));
                else
                    count_repeat(gc, kind);
            }
        }
        b->lbn[e] = GC_LBN_EMPTY;
        updated++;
    }
    if (updated < n && !btu_is_readonly(fi)) {
        char why[96];
        snprintf(why, sizeof(why),
                 "gc_write_done: Valid LBN count mismatch Expected (%d), Got (%d)", (int)n,
                 (int)updated);
        btu_set_readonly(fi, why);
    }
    btu_mtlog_wake_mtw_thread_unconditional(fi);
    relocate_done(fi, kind, n - l4_collided, slot, first, 0, 0, 1);
}

// ---- placing a batch
// An allocation that opened a new write position: the open delayed writes
// of every work group in use commit, so that no group holds a write back
// behind the GC write.
void gc_commit_work_groups(ftl_instance *fi)
{
    const u32 P = fi->pool_count < FTL_MAX_POOLS ? fi->pool_count : FTL_MAX_POOLS;
    for (u32 u = 0; u < P; u++)
        (void)btu_dg_force_commit(fi, u, 1);
}

int gc_prepare_write(ftl_instance *fi, u32 slot, u32 first, u32 kind, u32 *placed, u32 *first_pbn,
                     alloc_pool_set *held)
{
    gc_ctx *gc = &fi->gc;
    gc_batch *b = &gc->batch;
    gc_io_desc *d = gc_slot(gc, kind, slot);
    u32 *carry = gc_carry(gc, kind, slot);
    u32 filled = 0;
    for (u32 i = 0; i < gc->slot_cap; i++)
        filled += b->lbn[first + i] != GC_LBN_EMPTY;
    const u32 want = filled;
    const u32 extra = qftl_data_gc_map_enabled() ? 1 : 0;
    int rc = btu_mtlog_reserve_entries(fi, want + extra, 2);
    if (rc) return rc;
    __atomic_add_fetch(&gc->st.metalog_credits, want, __ATOMIC_RELAXED);
    alloc_pool_set aps{};
    u32 pbn = 0, flags = 0;
    int forced = 0, skipped = 0, targets = 0;
    rc = qftl_btu_alloc_blocks(fi, fi->blks_per_wb, &pbn, &aps, ASEG_SLOT_GC, ALLOC_GC, 0, &forced,
                               &flags, &skipped, &targets, 2);
    // A segment event the allocation queued holds the extra entry until the
    // log has written it: only an unused one goes back here.
    const u32 spare = extra > (u32)targets ? extra - (u32)targets : 0;
    if (rc) {
        btu_mtlog_return_entries(fi, want + spare, 2);
        __atomic_sub_fetch(&gc->st.metalog_credits, want, __ATOMIC_RELAXED);
        *carry = 0;
        return rc;
    }
    if (spare) btu_mtlog_return_entries(fi, spare, 2);
    // Place what fits into the write buffer; the rest waits in the slot.
    wbl_eb_view v;
    wb_layout_object *l = fi->wbl_default ? wbl_object_get(fi, pbn, 1, &v) : nullptr;
    FMM_ASSERT(l || !fi->wbl_default);
    const u32 cap = l ? l->data_blks_per_wb : fi->data_blks_per_wb;
    if (l && l == fi->wbl_bbr)
        gc_stat_add(gc->st.bbr_wbs, 1);
    else
        gc_stat_add(gc->st.good_wbs, 1);
    u32 n = 0;
    for (u32 i = 0; i < gc->slot_cap && n < cap; i++) {
        const u32 e = first + i;
        if (b->lbn[e] == GC_LBN_EMPTY) continue;
        b->dst[e] = pbn + n;
        n++;
    }
    *carry = filled - n;
    if (*carry) {
        // Entries past the placed ones keep their places for the next write.
        btu_mtlog_return_entries(fi, *carry, 2);
        __atomic_sub_fetch(&gc->st.metalog_credits, *carry, __ATOMIC_RELAXED);
    }
    FMM_ASSERT(n <= fi->blks_per_wb);
    if (fi->blks_per_wb > n) qftl_btu_put_blocks(fi, (int)(fi->blks_per_wb - n), pbn + n);
    if (held)
        *held = aps;
    else
        qftl_btu_commit_alloc(fi, &aps);
    if (forced) gc_commit_work_groups(fi);
    // A segment a retention write deactivated is paid for from the
    // collector's budget, as a user write's is.
    if (kind == GC_KIND_RET && skipped)
        (void)qftl_btu_get_gc_credits_for_deactivated_seg(fi, skipped);
    d->n = n;
    d->first_pbn = pbn;
    d->first = first;
    *placed = n;
    *first_pbn = pbn;
    return 0;
}

// ---- sector-granular batches
bool gc_usb_segs_at_threshold(ftl_instance *fi)
{
    const ftl_super_state *st = btu_super_state(fi);
    const u32 t = st ? st->usb_passive_threshold : 8 * fi->pool_count;
    return (u32)atomic_read(&fi->usb_passive_segs) >= t;
}

int select_usb_src_blocks(ftl_instance *fi, u32 slot, u32 first, u32 active)
{
    gc_ctx *gc = &fi->gc;
    gc_batch *b = &gc->batch;
    if (ld(&gc->read_failed) && kthread_should_stop()) return -2;
    const u32 rq = ld(&gc->request);
    // A regular request not yet taken up by this pass comes first.
    if ((rq & GC_RQ_REGULAR) && !(active & 1)) return -EAGAIN;
    u32 room = gc->slot_cap;
    if (*gc_carry(gc, GC_KIND_USB, slot)) {
        room = 0;
        while (room < gc->slot_cap && b->lbn[first + room] == GC_LBN_EMPTY)
            room++;
        if (!room) return -2;
    }
    const int force = (rq & GC_RQ_FORCED_USB) || gc_usb_segs_at_threshold(fi);
    const int n = btu_trans_get_l4nodes(fi, &b->l4_idx[first], &b->ns[first], &b->lbn[first],
                                        (int)room, force);
    if (n < 1) {
        __atomic_and_fetch(&gc->request, ~GC_RQ_USB, __ATOMIC_SEQ_CST);
        return -2;
    }
    FMM_ASSERT((u32)n <= gc->slot_cap);
    __atomic_add_fetch(&gc->st.l4_got, (u64)n, __ATOMIC_RELAXED);
    for (u32 i = 0; i < (u32)n; i++) {
        b->src[first + i] = b->l4_idx[first + i];
        b->l4_seq[first + i] = 0;
        b->attr[first + i] = 0;
    }
    return n;
}

void gc_usb_drop_carry(ftl_instance *fi)
{
    gc_ctx *gc = &fi->gc;
    gc_batch *b = &gc->batch;
    for (u32 s = 0; s < gc->pools; s++) {
        u32 *carry = gc_carry(gc, GC_KIND_USB, s);
        if (!*carry) continue;
        const u32 first = gc_slot_first(gc, GC_KIND_USB, s);
        for (u32 i = 0; i < gc->slot_cap; i++) {
            const u32 e = first + i;
            if (b->lbn[e] == GC_LBN_EMPTY) continue;
            if (TRANS_IS_L4_REF(b->l4_idx[e])) {
                btu_trans_add_back_to_ulist(fi, TRANS_L4_IDX(b->l4_idx[e]));
                __atomic_add_fetch(&gc->st.l4_drop, 1ull, __ATOMIC_RELAXED);
            }
            b->lbn[e] = GC_LBN_EMPTY;
        }
        *carry = 0;
    }
}

// ---- the loop
int gc_process_segs_andor_usb(gc_ctx *gc, u32 *active, u32 set)
{
    ftl_instance *fi = gc->fi;
    const u32 P = gc->pools;
    const u32 need = gc->set[set].need;
    gc_kind_state *reg = &gc->ks[GC_KIND_REG], *usb = &gc->ks[GC_KIND_USB];
    for (u32 iter = 1;; iter++) {
        if (iter % 1001 == 0 && gc_usb_segs_at_threshold(fi)) scan_for_free_usb_segments(fi);
        if (!*active) {
            // Step 6: write out what slots carry over, then leave.
            wait_for_all_ios(fi, GC_KIND_USB);
            wait_for_all_ios(fi, GC_KIND_REG);
            gc_usb_drop_carry(fi);
            bool again = false;
            for (u32 s = 0; s < P; s++) {
                if (!*gc_carry(gc, GC_KIND_REG, s)) continue;
                gc_io_desc *d = gc_slot(gc, GC_KIND_REG, s);
                d->n = 0;
                d->first = gc_slot_first(gc, GC_KIND_REG, s);
                d->slot = s;
                d->kind = GC_KIND_REG;
                gc_bit_clear(reg->wpend, s);
                add(&reg->rdone, 1);
                gc_bit_set(reg->busy, s);
                again = true;
            }
            if (!again) return 0;
            __atomic_store_n(&reg->free_slots, 0, __ATOMIC_RELEASE);
            *active |= 1;
        }
        u32 sel = *active;
        if (!gc->clamp && !(ld(&gc->request) & GC_RQ_SOS)) {
            for (;;) {
                u32 mask = 0;
                const long r = rate_limit_producer_wait(gc->reg_rl, gc->usb_rl, 0, &mask);
                const u32 got = ((mask & 1) ? 1u : 0u) | ((mask & 2) ? 2u : 0u);
                if (got) {
                    sel = got & *active ? got & *active : *active;
                    break;
                }
                if ((r == 0 && (ld(&gc->request) & (GC_RQ_FORCED_USB | GC_RQ_SOS))) ||
                    kthread_should_stop() || r < 0) {
                    sel = *active;
                    break;
                }
            }
        }
        auto has_free = [&](u32 k) {
            return (sel & *active & kind_bit(k)) && lda(&gc->ks[k].free_slots) > 0;
        };
        // A kind no longer active writes what it read whatever the
        // selection: a read-done slot left behind would end the pass with
        // its blocks unwritten.
        auto has_rdone = [&](u32 k) {
            return ((sel | ~*active) & kind_bit(k)) && lda(&gc->ks[k].rdone) > 0;
        };
        wait_event(gc->io_wq, has_free(GC_KIND_REG) || has_free(GC_KIND_USB) ||
                                  has_rdone(GC_KIND_REG) || has_rdone(GC_KIND_USB));
        // Reads. A kind that ended in this loop keeps its free slots but is
        // no choice any more: the other one takes its turns, or the loop
        // would ask the ended kind again and never write what was read.
        while (has_free(GC_KIND_REG) || has_free(GC_KIND_USB)) {
            const u32 k =
                (!has_free(GC_KIND_USB) ||
                 (has_free(GC_KIND_REG) && lda(&reg->free_slots) >= lda(&usb->free_slots)))
                    ? GC_KIND_REG
                    : GC_KIND_USB;
            gc_kind_state *ks = &gc->ks[k];
            add(&ks->free_slots, -1);
            const u32 slot = take_bit(ks->busy, P);
            const u32 first = gc_slot_first(gc, k, slot);
            const int n = k == GC_KIND_REG
                              ? select_regular_src_blocks(fi, set, slot, first, k, need)
                              : select_usb_src_blocks(fi, slot, first, *active);
            if (n >= 1) {
                FMM_ASSERT((u32)n <= gc->slot_cap);
                gc_io_desc *d = gc_slot(gc, k, slot);
                d->n = (u32)n + *gc_carry(gc, k, slot);
                d->first = first;
                add(&ks->reads, 1);
                const int rc = gc->io->submit_read(fi, first, slot, (u32)n, k);
                FMM_ASSERT(rc == 0);
                continue;
            }
            gc_bit_clear(ks->busy, slot);
            add(&ks->free_slots, 1);
            wait_for_all_ios(fi, k);
            *active &= ~kind_bit(k);
            if (k == GC_KIND_REG && (*active & 2)) {
                wait_for_all_ios(fi, GC_KIND_USB);
                *active &= ~2u;
            }
        }
        // Writes.
        while (has_rdone(GC_KIND_REG) || has_rdone(GC_KIND_USB)) {
            const u32 k = has_rdone(GC_KIND_REG) && (!has_rdone(GC_KIND_USB) || sel == 1 ||
                                                     lda(&reg->rdone) >= lda(&usb->rdone))
                              ? GC_KIND_REG
                              : GC_KIND_USB;
            gc_kind_state *ks = &gc->ks[k];
            add(&ks->rdone, -1);
            const u32 slot = take_bit(ks->wpend, P);
            add(&ks->writes, 1);
            const int rc = gc->io->submit_write(fi, slot, gc_slot_first(gc, k, slot), k);
            if (rc) {
                add(&ks->writes, -1);
                gc_bit_clear(ks->busy, slot);
                return rc;
            }
        }
    }
}

// ---- the sector-level branch of a batch read
namespace
{
constexpr u64 GC_PSN_ZERO = ~0ull; // the sector is zero-filled, not read

void mark_skipped(gc_batch *b, u32 e)
{
    b->l4_idx[e] = 0;
    b->l4_seq[e] = (u32)-1;
    b->attr[e] = GC_ATTR_SKIPPED;
}
} // namespace

int gc_resolve_sector_entry(ftl_instance *fi, u32 kind, u32 e, gc_sector_read_fn read_sector,
                            void *arg)
{
    gc_ctx *gc = &fi->gc;
    gc_batch *b = &gc->batch;
    const u32 ns = b->ns[e];
    const u64 lbn = b->lbn[e];
    const u32 spb = fi->sec_size ? fi->blk_size / fi->sec_size : 8;
    const bool a16 = fi->feature_flags & FTL_FEAT_DATTR2;
    const bool a8 = !a16 && (fi->feature_flags & FTL_FEAT_DATTR1);
    const u32 width = a16 ? 2 : 1, fmask = (1u << width) - 1;
    const u32 units = fi->sec_size / 512 ? fi->sec_size / 512 : 1;
    btu_trans_lock_lbn(fi, ns, lbn);
    u32 raw = 0, seq = 0, refs = 0, word = 0;
    const u32 base =
        btu_trans_read_map_pbn(fi, ns, lbn, &raw, &seq, &refs, nullptr, nullptr, &word, 0, 1);
    if (refs) {
        // Sector writes of the LBN are not recorded yet: a later pass.
        __atomic_add_fetch(&gc->st.usb_skip_ref, 1u, __ATOMIC_RELAXED);
        if (kind == GC_KIND_USB) btu_trans_add_back_to_ulist(fi, TRANS_L4_IDX(b->l4_idx[e]));
        mark_skipped(b, e);
        count_repeat(gc, kind);
        btu_trans_unlock_lbn(fi, ns, lbn);
        return 0;
    }
    if (!seq || !TRANS_IS_L4_REF(raw)) {
        __atomic_add_fetch(&gc->st.usb_skip_seq, 1u, __ATOMIC_RELAXED);
        mark_skipped(b, e);
        count_repeat(gc, kind);
        btu_trans_unlock_lbn(fi, ns, lbn);
        return 0;
    }
    b->src[e] = base;
    b->src_ec[e] = base ? seg_of(fi, base)->hdr.erase_count : 0;
    b->l4_seq[e] = seq;
    b->l4_idx[e] = raw;
    const bool cache = btu_ns_quorl_enabled(fi, ns);
    u32 check = 0xffff, fields = 0, mapped = 0;
    bool hole = false;
    for (u32 s = 0; s < spb; s++) {
        u64 psn = 0;
        u32 sseq = 0, scls = 0, present = 0;
        (void)btu_trans_read_map_sector(fi, ns, lbn, s, &psn, &sseq, &scls, &present);
        u32 field;
        if (psn) {
            mapped++;
            if (present) {
                field = btu_trans_read_sector_attr(fi, ns, lbn, s) & fmask;
            } else {
                const u32 u = (s + 1) * units - 1;
                const u32 shift = (a16 ? 16 : 8) + (7 - u) * width;
                field = (word >> shift) & fmask;
            }
            (void)read_sector(arg, e, psn, s);
        } else {
            if (cache) {
                // A cache namespace holds no hole inside a sector-level
                // block: the map is not what the writers left. The block
                // fails and stays where it is.
                FMM_ERR(fi->dbg, "<1>%s:%d ERR %d:%lld->%d seq %d attr %d\n", __func__, __LINE__,
                        (int)ns, (long long)lbn, (int)base, (int)seq, (int)b->attr[e]);
                hole = true;
                break;
            }
            __atomic_add_fetch(&gc->st.usb_skip_sect, 1u, __ATOMIC_RELAXED);
            check = (check + 0x44bf) & 0xffff;
            field = a16 ? 2 : 0;
            (void)read_sector(arg, e, GC_PSN_ZERO, s);
        }
        fields |= (field & fmask) << ((7 - s) * width);
    }
    if (hole) {
        for (u32 s = 0; s < spb; s++) {
            u64 psn = 0;
            (void)btu_trans_read_map_sector(fi, ns, lbn, s, &psn, nullptr, nullptr, nullptr);
            FMM_ERR(fi->dbg, "<1>[%d] %lld ", (int)s, (long long)psn);
        }
        FMM_ERR(fi->dbg, "<1>\n");
        if (kind == GC_KIND_USB) btu_trans_add_back_to_ulist(fi, TRANS_L4_IDX(raw));
        mark_skipped(b, e);
        btu_trans_unlock_lbn(fi, ns, lbn);
        return -EIO;
    }
    if (!mapped) {
        __atomic_add_fetch(&gc->st.zero_iou, 1u, __ATOMIC_RELAXED);
        mark_skipped(b, e);
        btu_trans_unlock_lbn(fi, ns, lbn);
        return 0;
    }
    if (a16)
        b->attr[e] = check | fields << 16;
    else if (a8)
        b->attr[e] = (check & 0xff) | ((fields << 8) & 0xffff);
    else
        b->attr[e] = 0;
    btu_trans_unlock_lbn(fi, ns, lbn);
    return 1;
}

// ---- batches through command contexts
struct gc_io_res {
    ndm_pci_map map;
    cmd_ctx_run run;
};

namespace
{
void gc_read_done(superbuf *sb, int status);
void gc_write_done(superbuf *sb, int status);

u32 gc_buf_bytes(const ftl_instance *fi)
{
    return fi->blks_per_wb * fi->blk_size; // one GC write
}

struct sector_gen {
    ftl_instance *fi;
    gc_io_desc *d;
    u32 first;
    u32 cmds;
    u32 copied; // sectors taken from kept images
};

int gen_sector(void *arg, u32 e, u64 psn, u32 sector)
{
    sector_gen *g = static_cast<sector_gen *>(arg);
    ftl_instance *fi = g->fi;
    gc_io_res *r = g->d->res;
    const u64 at = (u64)(e - g->first) * fi->blk_size + (u64)sector * fi->sec_size;
    u8 *host = static_cast<u8 *>(r->map.host) + at;
    if (psn == GC_PSN_ZERO) {
        memset(host, 0, fi->sec_size);
        return 0;
    }
    // A sector whose write block failed its program is only in the image
    // kept of it until the handler has moved it.
    if (wbl_wb_copy_saved(fi, psn * fi->sec_size, fi->sec_size, host)) {
        g->copied++;
        return 0;
    }
    g->cmds++;
    return cmd_ctx_gen_read_usb_gc(g->d->sb, fi->zone, psn * fi->sec_size,
                                   fi->gc.batch.lbn[e] * 8 + sector, fi->sec_size, 0,
                                   r->map.bus + at, host);
}

int cc_submit_read(ftl_instance *fi, u32 first, u32 slot, u32 n, u32 kind)
{
    gc_ctx *gc = &fi->gc;
    gc_batch *b = &gc->batch;
    gc_io_desc *d = gc_slot(gc, kind, slot);
    FMM_ASSERT(n <= gc->slot_cap && d->sb && d->res);
    superbuf *sb = d->sb;
    gc_io_res *r = d->res;
    cmd_ctx_clear(fi->zone, sb, 0);
    cmd_ctx *cc = cmd_ctx_of(sb);
    cc->fi = fi;
    cc->dma_buf = r->map.host;
    cc->dma_addr = r->map.bus;
    sector_gen g{fi, d, first, 0, 0};
    for (u32 i = 0; i < n; i++) {
        const u32 e = first + i;
        if (TRANS_IS_L4_REF(b->l4_idx[e])) {
            (void)gc_resolve_sector_entry(fi, kind, e, gen_sector, &g);
            continue;
        }
        wbl_eb_view v;
        wb_layout_object *l = wbl_object_get(fi, b->src[e], 1, &v);
        FMM_ASSERT(l);
        if (l == fi->wbl_bbr) __atomic_add_fetch(&gc->st.bbr_pbn_read, 1ull, __ATOMIC_RELAXED);
        const u64 at = (u64)i * fi->blk_size;
        cmd_ctx_gen_read_gc(fi, sb, &g.cmds, b->src[e], b->lbn[e] * 8, r->map.bus + at,
                            reinterpret_cast<u64>(static_cast<u8 *>(r->map.host) + at));
    }
    gc_kind_state *ks = &gc->ks[kind];
    if (!g.cmds && g.copied) {
        // Everything is in memory already: the batch goes on to its write.
        gc_batch_read_done(fi, kind, slot, 0, 0);
        return 0;
    }
    if (!g.cmds) {
        // Nothing to read: every entry was skipped or has no sector left.
        __atomic_add_fetch(&gc->st.no_valid, 1u, __ATOMIC_RELAXED);
        add(&ks->reads, -1);
        add(&ks->writes, 1);
        relocate_done(fi, kind, n, slot, first, 0, 0, 0);
        return 0;
    }
    const u32 dattr = (fi->feature_flags & (FTL_FEAT_DATTR1 | FTL_FEAT_DATTR2)) ? 0x80 : 0;
    cmd_ctx_init(sb, 0, (int)dattr, gc_read_done, nullptr);
    cmd_ctx_set_priv(sb, reinterpret_cast<u64>(d));
    return cmd_ctx_submit(sb, 1, 0, nullptr);
}

// Each failing block of a read goes to the bad-block handler, its segment
// marked so that victim selection passes it by; the error types seen.
u32 read_errors(ftl_instance *fi, superbuf *sb, int status)
{
    u32 types = 0;
    const u32 nerrs = ndm_get_num_errors(sb);
    for (u32 i = 0; i < nerrs; i++) {
        u64 off = 0;
        u32 sch = 0, planes = 0, st = 0, mask = 0;
        if (ndm_get_einfo(fi->zone, sb, i, &off, &sch, &planes, &st, &mask)) continue;
        const u32 type = st & 0xfff;
        if (!type) continue;
        types |= 1u << (type < 32 ? type : 31);
        const u32 pbn = (u32)(off >> fi->blk_shift);
        segment_descriptor *sd = seg_of(fi, pbn);
        FMM_WARN(fi->dbg, "READ ERROR: Offset %llu, Segment %d, Erase Count %d, ret %d\n",
                 (unsigned long long)pbn << fi->blk_shift, (int)(pbn >> fi->seg_shift),
                 (int)sd->hdr.erase_count, status);
        if (!qftl_add_badblock_work_relocate(fi, pbn, 0, type, 0)) {
            spin_lock(&sd->lock);
            segd_flags_set(sd, SEGD_F_READ_ERR);
            spin_unlock(&sd->lock);
        }
    }
    return types;
}

void gc_read_done(superbuf *sb, int status)
{
    gc_io_desc *d = reinterpret_cast<gc_io_desc *>(cmd_ctx_get_priv(sb));
    ftl_instance *fi = d->fi;
    btu_scan_cmd_ctx_and_update_err_stats(fi, sb, ERR_KIND_DATA);
    const u32 types = status ? read_errors(fi, sb, status) : 0;
    // An error the scheduler could not name is no corrected one.
    gc_batch_read_done(fi, d->kind, d->slot, status, status && !types ? 1u : types);
}

int cc_submit_write(ftl_instance *fi, u32 slot, u32 first, u32 kind)
{
    gc_ctx *gc = &fi->gc;
    gc_batch *b = &gc->batch;
    gc_io_desc *d = gc_slot(gc, kind, slot);
    FMM_ASSERT(d->sb && d->res);
    superbuf *sb = d->sb;
    gc_io_res *r = d->res;
    cmd_ctx_clear(fi->zone, sb, 0);
    cmd_ctx_init(sb, CMD_CTX_T_RAW_WRITE, 0, gc_write_done, nullptr);
    cmd_ctx *cc = cmd_ctx_of(sb);
    cc->fi = fi;
    cc->dma_buf = r->map.host;
    cc->dma_addr = r->map.bus;
    r->run = {0, 0, r->map.len};
    cmd_ctx_set_dma_desc(sb, &r->run);
    cmd_ctx_set_priv(sb, reinterpret_cast<u64>(d));
    u32 placed = 0, pbn = 0;
    // The pool goes back to the allocator only once the write is queued on
    // its DU: a delayed-write start there must queue behind it. One that
    // came first would hold the write-SRAM blocks this write waits for,
    // with the rest of its own writes queued behind this one.
    alloc_pool_set held{};
    int rc = gc_prepare_write(fi, slot, first, kind, &placed, &pbn, &held);
    if (rc) return rc;
    wbl_eb_view v;
    FMM_ASSERT(wbl_object_get(fi, pbn, 1, &v));
    for (u32 i = 0; i < gc->slot_cap; i++) {
        const u32 e = first + i;
        if (b->lbn[e] == GC_LBN_EMPTY || b->dst[e] < pbn || b->dst[e] >= pbn + placed) continue;
        (void)cmd_ctx_gen_write_gc(fi, sb, b->dst[e], b->lbn[e] * 8, &v, (u64)i * fi->blk_size, 1);
    }
    cmd_ctx_gen_write_wb_gc(fi, sb, pbn, 1);
    rc = cmd_ctx_submit(sb, 1, 0, nullptr);
    qftl_btu_commit_alloc(fi, &held);
    if (rc) {
        // Not sent: the blocks and log entries go back, nothing is mapped.
        qftl_btu_put_blocks(fi, (int)placed, pbn);
        btu_mtlog_return_entries(fi, placed, 2);
        __atomic_sub_fetch(&gc->st.metalog_credits, placed, __ATOMIC_RELAXED);
        *gc_carry(gc, kind, slot) = 0;
    }
    return rc;
}

void gc_write_done(superbuf *sb, int status)
{
    gc_io_desc *d = reinterpret_cast<gc_io_desc *>(cmd_ctx_get_priv(sb));
    ftl_instance *fi = d->fi;
    if (status) {
        btu_scan_cmd_ctx_and_update_err_stats(fi, sb, ERR_KIND_DATA);
        // Each failing write-buffer position goes to the bad-block handler.
        const u32 nerrs = ndm_get_num_errors(sb);
        for (u32 i = 0; i < nerrs; i++) {
            u64 off = 0;
            u32 sch = 0, planes = 0, st = 0, mask = 0;
            if (ndm_get_einfo(fi->zone, sb, i, &off, &sch, &planes, &st, &mask)) continue;
            if (!(st & 0xfff)) continue;
            const u32 plane = planes ? (u32)__builtin_ctz(planes) : 0;
            (void)qftl_add_badblock_work_relocate(
                fi, plane * fi->blks_per_eb + (u32)(off >> fi->blk_shift), 3, 0xc, 0);
        }
    }
    gc_batch_write_done(fi, d->kind, d->slot, status);
}
} // namespace

int gc_alloc_io_descs(ftl_instance *fi)
{
    gc_ctx *gc = &fi->gc;
    if (!fi->zone) return 0; // a hand-built instance moves batches its own way
    const u32 len = gc_buf_bytes(fi);
    for (u32 i = 0; i < GC_KINDS * gc->pools; i++) {
        gc_io_desc *d = &gc->slots[i];
        d->res = static_cast<gc_io_res *>(kzalloc(sizeof(gc_io_res), GFP_KERNEL));
        if (!d->res) return -ENOMEM;
        int rc = ndm_alloc_pci_map(fi->zone, len, &d->res->map);
        if (rc) {
            FMM_ERR(fi->dbg, "Could not get PCI memory %d\n", rc);
            kfree(d->res);
            d->res = nullptr;
            return -ENOMEM;
        }
        // Sized for the blocks a write block's layout places: a RAID layout
        // places fewer than the data share, and a chain member no command
        // reaches cannot be submitted.
        const u32 data = wbl_placed_per_wb(fi) * fi->blk_size;
        rc = alloc_cmd_ctx_gc(fi->zone, &d->sb, data, fi->raid ? 1 : 0);
        if (rc) {
            d->sb = nullptr;
            return -ENOMEM;
        }
        cmd_ctx_init(d->sb, 0, 0, gc_read_done, nullptr);
        cmd_ctx_set_priv(d->sb, 0);
        cmd_ctx_of(d->sb)->fi = fi;
    }
    return 0;
}

void gc_free_io_descs(ftl_instance *fi)
{
    gc_ctx *gc = &fi->gc;
    if (!gc->slots) return;
    for (u32 i = 0; i < GC_KINDS * gc->pools; i++) {
        gc_io_desc *d = &gc->slots[i];
        if (d->sb) put_cmd_ctx(d->sb, 1);
        d->sb = nullptr;
        if (d->res) {
            ndm_free_pci_unmap(fi->zone, 0, &d->res->map);
            kfree(d->res);
            d->res = nullptr;
        }
    }
}

const gc_io_ops gc_cmd_ctx_io = {cc_submit_read, cc_submit_write};

} // namespace ncxv3
