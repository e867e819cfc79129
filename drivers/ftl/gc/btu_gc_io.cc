// Moving the batches: up to P batches of a kind in flight, each read into
// its slot's buffer and written into blocks of the GC active segment, each
// moved block recorded through the metadata log, where a move loses against
// any newer write of the block.
#include "btu_aseg.h"
#include "btu_fseg.h"
#include "btu_gc.h"
#include "btu_trans.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/sched.h"
#include "qftl_btu.h"
#include "qftl_facade.h"
#include "rate_ctl.h"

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
} // namespace

u32 gc_slot_first(const gc_ctx *gc, u32 kind, u32 slot)
{
    return gc->slot_cap * (kind * gc->pools + slot);
}

gc_io_desc *gc_slot(gc_ctx *gc, u32 kind, u32 slot)
{
    return &gc->slots[kind * gc->pools + slot];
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
}

// ---- completions
void reg_relocate_done(ftl_instance *fi, u32 n, u32 slot, u32 first, u32 first_pbn, int status,
                       int handed_over)
{
    gc_ctx *gc = &fi->gc;
    gc_batch *b = &gc->batch;
    if (!status) {
        if (n && gc->reg_rl > 0) {
            const u32 secs = fi->sec_size ? fi->blk_size / fi->sec_size : 1;
            rate_limit_add_credit(gc->reg_rl, (u64)n * secs);
        }
        __atomic_add_fetch(&gc->st.blocks_moved, (u64)n, __ATOMIC_RELAXED);
        __atomic_add_fetch(&fi->gc_blocks_moved, (u64)n, __ATOMIC_RELAXED);
        if (!handed_over)
            for (u32 i = 0; i < n; i++)
                b->lbn[first + i] = GC_LBN_EMPTY;
    } else {
        if (handed_over) {
            FMM_ASSERT(first_pbn);
            qftl_btu_put_blocks(fi, (int)n, first_pbn);
        } else {
            // An abandoned read drops what the slot carried as well.
            gc->carry[slot] = 0;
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
    gc_kind_state *ks = &gc->ks[GC_KIND_REG];
    gc_bit_clear(ks->busy, slot);
    add(&ks->free_slots, 1);
    add(&ks->writes, -1);
    wake_up(&gc->io_wq);
}

namespace
{
void relocate_done(ftl_instance *fi, u32 kind, u32 n, u32 slot, u32 first, u32 first_pbn,
                   int status, int handed_over)
{
    // Only regular batches are moved here; the other kinds' batches are
    // never filled (their collectors are not built).
    FMM_ASSERT(kind == GC_KIND_REG);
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
        add(&ks->reads, -1);
        add(&ks->writes, 1);
        relocate_done(fi, kind, d->n, slot, d->first, 0, status, 0);
        return;
    }
    gc_bit_clear(ks->wpend, slot);
    add(&ks->rdone, 1);
    add(&ks->reads, -1);
    wake_up(&gc->io_wq);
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
                l4_collided++;
                __atomic_add_fetch(&gc->reg_repeat, 1u, __ATOMIC_RELAXED);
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
int gc_prepare_write(ftl_instance *fi, u32 slot, u32 first, u32 kind, u32 *placed, u32 *first_pbn)
{
    gc_ctx *gc = &fi->gc;
    gc_batch *b = &gc->batch;
    gc_io_desc *d = gc_slot(gc, kind, slot);
    u32 *carry = &gc->carry[kind * gc->pools + slot];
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
    if (rc) {
        btu_mtlog_return_entries(fi, want + extra, 2);
        __atomic_sub_fetch(&gc->st.metalog_credits, want, __ATOMIC_RELAXED);
        *carry = 0;
        return rc;
    }
    // The segment event the allocation may have queued used the extra one.
    if (extra) btu_mtlog_return_entries(fi, extra, 2);
    // Place what fits into the write buffer; the rest waits in the slot.
    wb_layout_object *l = fi->wbl_default;
    const u32 cap = l ? l->data_blks_per_wb : fi->data_blks_per_wb;
    if (fi->wbl_bbr && l != fi->wbl_bbr) gc->st.good_wbs++;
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
    qftl_btu_commit_alloc(fi, &aps);
    d->n = n;
    d->first_pbn = pbn;
    d->first = first;
    *placed = n;
    *first_pbn = pbn;
    return 0;
}

// ---- the loop
int gc_process_segs_andor_usb(gc_ctx *gc, u32 *active, u32 set)
{
    ftl_instance *fi = gc->fi;
    const u32 P = gc->pools;
    const u32 need = gc->set[set].need;
    gc_kind_state *reg = &gc->ks[GC_KIND_REG], *usb = &gc->ks[GC_KIND_USB];
    for (;;) {
        if (!*active) {
            // Step 6: write out what slots carry over, then leave.
            wait_for_all_ios(fi, GC_KIND_USB);
            wait_for_all_ios(fi, GC_KIND_REG);
            bool again = false;
            for (u32 s = 0; s < P; s++) {
                if (!gc->carry[GC_KIND_REG * P + s]) continue;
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
        auto has_rdone = [&](u32 k) { return (sel & kind_bit(k)) && lda(&gc->ks[k].rdone) > 0; };
        wait_event(gc->io_wq, has_free(GC_KIND_REG) || has_free(GC_KIND_USB) ||
                                  has_rdone(GC_KIND_REG) || has_rdone(GC_KIND_USB));
        // Reads.
        while (has_free(GC_KIND_REG) || has_free(GC_KIND_USB)) {
            const u32 k = (sel == 1 || (has_free(GC_KIND_REG) &&
                                        lda(&reg->free_slots) >= lda(&usb->free_slots)))
                              ? GC_KIND_REG
                              : GC_KIND_USB;
            gc_kind_state *ks = &gc->ks[k];
            add(&ks->free_slots, -1);
            const u32 slot = take_bit(ks->busy, P);
            const u32 first = gc_slot_first(gc, k, slot);
            // Sector-granular batches are not filled: that collector is not
            // built, so its kind ends at once.
            const int n =
                k == GC_KIND_REG ? select_regular_src_blocks(fi, set, slot, first, k, need) : -2;
            if (n >= 1) {
                FMM_ASSERT((u32)n <= gc->slot_cap);
                gc_io_desc *d = gc_slot(gc, k, slot);
                d->n = (u32)n + gc->carry[k * P + slot];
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
            const u32 k =
                (sel == 1 || (has_rdone(GC_KIND_REG) && lda(&reg->rdone) >= lda(&usb->rdone)))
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

// ---- batches through command contexts
namespace
{
int cc_submit_read(ftl_instance *, u32, u32, u32, u32)
{
    return -EOPNOTSUPP;
}
int cc_submit_write(ftl_instance *, u32, u32, u32)
{
    return -EOPNOTSUPP;
}
} // namespace

const gc_io_ops gc_cmd_ctx_io = {cc_submit_read, cc_submit_write};

} // namespace ncxv3
