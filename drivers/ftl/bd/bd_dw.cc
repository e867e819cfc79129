// Delayed-write contexts and their groups (bd_dw.h): creation and tear-down,
// the replacement of an exhausted active context, the commit once every
// block of a context is submitted, forced commits and the dump check.
#include "bd_dnode.h"
#include "bd_dw.h"

#include <cstring>

#include "bd.h"
#include "bd_ftl.h"
#include "bd_read.h"
#include "bd_usb.h"
#include "btu_full.h"
#include "btu_recon.h"
#include "cmd_ctx.h"
#include "plat/fault.h"
#include "fmm_log.h"
#include "btu_mtseg.h"
#include "plat/clock.h"
#include "plat/mem.h"
#include "qftl_access.h"
#include "qftl_btu.h"
#include "qftl_facade.h"

namespace ncxv3
{

const char *const dw_state_names[4] = {" FREE", " ACTIVE", " NEEDS COMMIT", " COMMIT PENDING"};

namespace
{
s32 lda(const s32 *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
bool cas(s32 *p, s32 from, s32 to)
{
    return __atomic_compare_exchange_n(p, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
bool bit_test(const u64 *m, u32 i)
{
    return (__atomic_load_n(&m[i / 64], __ATOMIC_ACQUIRE) >> (i % 64)) & 1;
}
void bit_set(u64 *m, u32 i)
{
    __atomic_fetch_or(&m[i / 64], 1ull << (i % 64), __ATOMIC_ACQ_REL);
}
void bit_clear(u64 *m, u32 i)
{
    __atomic_fetch_and(&m[i / 64], ~(1ull << (i % 64)), __ATOMIC_ACQ_REL);
}
u32 private_of(const dw_ctx_grp *g, const dw_ctx *c)
{
    return g->index << 16 | c->index;
}

// A counter that only moves forward: spin briefly, then sleep a
// millisecond at a time, counting the sleeps.
template <typename F> void wait_until(F done, u64 *waits)
{
    for (int i = 0; i < 100 && !done(); i++)
        yield();
    while (!done()) {
        __atomic_fetch_add(waits, 1, __ATOMIC_RELAXED);
        msleep(1);
    }
}

void undo_take(dw_ctx_grp *g, dw_ctx *c)
{
    __atomic_store_n(&c->state, DW_FREE, __ATOMIC_RELEASE);
    bit_clear(g->busy, c->index);
    __atomic_fetch_add(&g->free, 1, __ATOMIC_ACQ_REL);
    wake_up(&g->free_wq);
}

fmm_bdev *owner_of(superbuf *sb)
{
    return bd_io_of(sb)->owner;
}

// An open or commit command of context `c`.
superbuf *ctx_cmd(fmm_bdev *dev, dw_ctx_grp *g, dw_ctx *c, u32 tag, cmd_ctx_cb_fn done)
{
    superbuf *sb = nullptr;
    const int rc = alloc_cmd_ctx(dev->zone, tag, &sb);
    FMM_ASSERT(rc == 0 && sb);
    cmd_ctx_init(sb, CMD_CTX_T_WRITE, 0, done, nullptr);
    cmd_ctx *cc = cmd_ctx_of(sb);
    cc->io.bdev = &dev->cc;
    cc->fi = dev->fi;
    cmd_ctx_set_priv(sb, private_of(g, c));
    bd_io_of(sb)->owner = dev;
    return sb;
}

u16 run_masks(const dw_ctx *c, u16 *m)
{
    m[0] = m[1] = 0;
    for (u32 r = 0; r < c->runs; r++)
        m[r] = c->run[r].mask;
    return m[0] | m[1];
}

void drop_ctx_ref(fmm_bdev *dev, dw_ctx_grp *g, dw_ctx *c)
{
    if (__atomic_sub_fetch(&c->refs, 1, __ATOMIC_ACQ_REL) == 0) dw_free_ctx(dev, g, c->index);
}

void ctx_of_priv(fmm_bdev *dev, u64 priv, dw_ctx_grp **g, dw_ctx **c)
{
    const u32 gi = (u32)(priv >> 16), ci = (u32)(priv & 0xFFFF);
    FMM_ASSERT(gi < dev->dw->ngroups && ci < DW_CTXS);
    *g = &dev->dw->grp[gi];
    *c = &(*g)->ctx[ci];
}
} // namespace

bool dw_ctx_index_to_pbn(const dw_ctx *c, u32 index, u32 *pbn, u32 *run)
{
    for (u32 r = 0; r < c->runs; r++) {
        const dw_run &rn = c->run[r];
        if (index < rn.first_idx || index > rn.last_idx) continue;
        *pbn = rn.first_pbn + (index - rn.first_idx);
        *run = r;
        return true;
    }
    return false;
}

// ---- creation and tear-down

void dw_aggr_ctx_deinit(fmm_bdev *dev, dw_ctx *c)
{
    if (!dev->raided) return;
    for (u32 r = 0; r < DW_MAX_RUNS; r++)
        if (c->run[r].dma.host) ndm_free_pci_unmap(dev->zone, 0, &c->run[r].dma);
}

void dw_aggr_ctx_grp_deinit(fmm_bdev *dev, dw_ctx_grp *g)
{
    wait_event(g->free_wq, lda(&g->free) == DW_CTXS);
    kfree(g->active);
    g->active = nullptr;
    for (u32 i = 0; i < DW_CTXS; i++)
        dw_aggr_ctx_deinit(dev, &g->ctx[i]);
}

namespace
{
int grp_init(fmm_bdev *dev, dw_aggr *a, dw_ctx_grp *g, u32 index)
{
    sema_init(&g->lock, 1);
    g->free = DW_CTXS;
    init_waitqueue_head(&g->free_wq);
    g->nactive = a->nactive ? a->nactive : 1;
    g->index = index;
    g->admit = DW_ADMIT;
    spin_lock_init(&g->q_lock);
    g->stub.next = nullptr;
    g->q_tail = g->q_head = &g->stub;
    for (u32 i = 0; i < DW_CTXS; i++) {
        dw_ctx *c = &g->ctx[i];
        c->index = i;
        c->state = DW_FREE;
        if (!dev->raided) continue;
        for (u32 r = 0; r < a->runs; r++)
            if (int rc = ndm_alloc_pci_map(dev->zone, dev->dw_usable, &c->run[r].dma)) return rc;
    }
    g->active = static_cast<dw_ctx **>(kzalloc(sizeof(dw_ctx *) * g->nactive, GFP_KERNEL));
    if (!g->active) return -ENOMEM;
    for (u32 k = 0; k < g->nactive; k++)
        g->active[k] = &g->ctx[k];
    return 0;
}

void groups_free(fmm_bdev *dev, dw_aggr *a, u32 made)
{
    for (u32 i = 0; i < made; i++)
        dw_aggr_ctx_grp_deinit(dev, &a->grp[i]);
    vfree(a->grp);
    a->grp = nullptr;
}
} // namespace

u32 dw_active_ctxs_per_group(s32 mode, u32 planes, u32 pools)
{
    // The scheduler's modes 2, 4 and 5, and two planes written together,
    // keep one.
    if (mode == 2 || mode == 4 || mode == 5 || planes == 2) return 1;
    const u32 n = (pools + 15) / 16;
    return n < 1 ? 1 : n > 2 ? 2 : n;
}

int dw_aggr_init(fmm_bdev *dev)
{
    ftl_instance *fi = dev->fi;
    auto *a = static_cast<dw_aggr *>(kzalloc(sizeof(dw_aggr), GFP_KERNEL));
    if (!a) return -ENOMEM;
    a->dev = dev;
    a->max_io_sectors = dev->max_io_size / 512;
    a->nactive = dw_active_ctxs_per_group((s32)dev->zp.param_code, dev->planes, fi->pool_count);
    a->runs = fi->planes ? fi->planes : 1;
    const u32 per_unit = dev->dw_unit / dev->block_size;
    a->unit_shift = per_unit ? (u32)__builtin_ctz(per_unit) : 0;
    a->eb_blks = fi->blks_per_eb;
    const u32 pools = (u32)calculate_available_pools(dev);
    u32 n = pools / (2 * a->nactive);
    a->ngroups = n < 1 ? 1 : n > DW_MAX_GROUPS ? DW_MAX_GROUPS : n;
    init_waitqueue_head(&a->wq);
    a->grp = static_cast<dw_ctx_grp *>(vzalloc(sizeof(dw_ctx_grp) * a->ngroups));
    int rc = a->grp ? 0 : -ENOMEM;
    u32 made = 0;
    for (; !rc && made < a->ngroups; made++)
        rc = grp_init(dev, a, &a->grp[made], made);
    if (rc) goto undo_groups;
    dev->dw = a;
    a->thread = kthread_run(dw_thread_function, dev, "dw_thread_function");
    if (!a->thread) {
        rc = -ENOMEM;
        goto undo_dev;
    }
    if ((rc = dw_wthru_ctx_init(dev))) goto undo_thread;
    dev->dw_aggr_write = dw_aggr_write;
    return 0;
undo_thread:
    kthread_stop(a->thread);
undo_dev:
    dev->dw = nullptr;
undo_groups:
    if (a->grp) groups_free(dev, a, made);
    kfree(a);
    return rc;
}

void dw_aggr_shutdown(fmm_bdev *dev)
{
    dw_aggr *a = dev->dw;
    if (!a) return;
    dw_wthru_ctx_deinit(dev);
    kthread_stop(a->thread);
    groups_free(dev, a, a->ngroups);
    dev->dw = nullptr;
    kfree(a);
}

// ---- replacement

int replace_active_ctx(fmm_bdev *dev, dw_ctx_grp *g, u32 slot, int *force_usb, int *deact,
                       int *gc_map)
{
    dw_aggr *a = dev->dw;
    ftl_instance *fi = dev->fi;
    wait_event(g->free_wq, lda(&g->free) != 0);
    u32 i = 0;
    while (i < DW_CTXS && bit_test(g->busy, i))
        i++;
    FMM_ASSERT(i < DW_CTXS);
    dw_ctx *c = &g->ctx[i];
    __atomic_store_n(&g->active[slot], c, __ATOMIC_RELEASE);
    __atomic_fetch_sub(&g->free, 1, __ATOMIC_ACQ_REL);
    bit_set(g->busy, i);
    for (;;) {
        u32 first = 0, flags = 0;
        int skipped = 0, targets = 0;
        c->aps = alloc_pool_set{};
        const int rc =
            qftl_btu_alloc_blocks(fi, a->runs << a->unit_shift, &first, &c->aps, ASEG_SLOT_DATA,
                                  ALLOC_HOST, 0, force_usb, &flags, &skipped, &targets, 6);
        if (rc == -EAGAIN) continue;
        if (rc) {
            // The allocator wants the open sector-granular blocks closed.
            if (rc == -EBUSY && *force_usb) (void)usb_force_commit(dev, 0, 1, 1);
            undo_take(g, c);
            return rc;
        }
        *deact += skipped;
        *gc_map += targets;
        c->runs = (flags & ALLOC_F_SINGLE_PLANE) ? 1 : a->runs;
        u32 total = 0;
        bool usable = true;
        for (u32 r = 0; r < c->runs; r++) {
            dw_run &rn = c->run[r];
            rn.first_pbn = first + r * a->eb_blks;
            wb_layout_object *l = wbl_object_get(fi, rn.first_pbn, 1, &rn.view);
            // A write buffer no layout fits holds nothing: it is given back
            // and the allocator asked again.
            if (!l || !l->data_blks_per_wb) {
                usable = false;
                break;
            }
            rn.last_pbn = rn.first_pbn + l->data_blks_per_wb - 1;
            rn.first_idx = total;
            rn.last_idx = total + l->data_blks_per_wb - 1;
            rn.end = (u64)(rn.last_pbn + 1) << fi->blk_shift;
            rn.mask = (u16)rn.view.bad_cols;
            total += l->data_blks_per_wb;
        }
        if (!usable) {
            qftl_btu_commit_alloc(fi, &c->aps);
            qftl_btu_put_blocks(fi, (int)(c->runs << a->unit_shift), first);
            continue;
        }
        c->total = total;
        c->remaining = total;
        __atomic_store_n(&c->avail, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&c->inflight, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&c->submitted, 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&c->refs, 2, __ATOMIC_RELEASE);
        c->flags = 0;
        superbuf *sb = ctx_cmd(dev, g, c, CMD_CTX_TAG_DW_OPEN, dw_open_done);
        c->open_sb = sb;
        u16 m[2];
        const u16 any = run_masks(c, m);
        int src = cmd_ctx_gen_open(sb, (u64)c->run[0].first_pbn << fi->blk_shift,
                                   (int)(dev->dw_usable * c->runs), (int)c->runs, any ? m : nullptr,
                                   WBL_TAG_DATA);
        int submitted = 0;
        if (!src) src = cmd_ctx_submit(sb, 0, 0, &submitted);
        if (submitted) {
            __atomic_store_n(&c->state, DW_ACTIVE, __ATOMIC_RELEASE);
            for (u32 r = 0; r < c->runs; r++) {
                const u32 p = c->run[r].first_pbn;
                const u32 u = qftl_get_unusable_fb_in_wb(fi, p);
                if (u) qftl_btu_put_blocks(fi, (int)u, p);
            }
            return 0;
        }
        FMM_ERR(dev->dbg, "dw open submission failed ret %d\n", src);
        put_cmd_ctx(sb, 0);
        c->open_sb = nullptr;
        qftl_btu_commit_alloc(fi, &c->aps);
        qftl_btu_put_blocks(fi, (int)(c->runs << a->unit_shift), first);
        memset(c->run, 0, sizeof(dw_run) * c->runs);
    }
}

// ---- commit

void ctx_submit_commit_common(fmm_bdev *dev, dw_ctx *c, dw_ctx_grp *g)
{
    ftl_instance *fi = dev->fi;
    __atomic_fetch_add(&dev->dw->commits_issued, 1, __ATOMIC_ACQ_REL);
    superbuf *sb = ctx_cmd(dev, g, c, CMD_CTX_TAG_DW_COMMIT, dw_commit_done);
    c->commit_sb = sb;
    u16 m[2];
    const u16 any = run_masks(c, m);
    // The pools go back to the allocator only once the commit is queued on
    // their DUs: a DW start of another context there must come after it.
    // The commit may complete and the context be taken again before the
    // submission returns, so nothing of it is read after the submission.
    alloc_pool_set aps = c->aps;
    c->aps = alloc_pool_set{};
    __atomic_add_fetch(&g->submitting, 1, __ATOMIC_SEQ_CST);
    FMM_ASSERT(cas(&c->state, DW_NEEDS_COMMIT, DW_COMMIT_PENDING));
    int rc = cmd_ctx_gen_commit(sb, (u64)c->run[0].first_pbn << fi->blk_shift,
                                (int)(dev->dw_usable * c->runs), (int)c->runs, any ? m : nullptr,
                                WBL_TAG_DATA);
    // Test point "bd_dw_commit_late": the submitter held here, as a
    // preempted one would be, for as long as the point is armed.
    while (plat::fault_hit("bd_dw_commit_late"))
        msleep(1);
    if (!rc) rc = cmd_ctx_submit(sb, 0, 0, nullptr);
    FMM_ASSERT(rc == 0);
    __atomic_sub_fetch(&g->submitting, 1, __ATOMIC_SEQ_CST);
    qftl_btu_commit_alloc(fi, &aps);
}

void dw_drop_ctx_refs(fmm_bdev *dev, dw_alloc_rec *ar)
{
    dw_aggr *a = dev->dw;
    for (u32 k = ar->nsubmitted; k < ar->nalloc; k++) {
        dw_ctx_grp *g = &a->grp[ar->grp[k]];
        dw_ctx *c = &g->ctx[ar->ctx[k]];
        const u32 s = __atomic_add_fetch(&c->submitted, 1u, __ATOMIC_ACQ_REL);
        bool won = false;
        if (s == c->total) won = cas(&c->state, DW_ACTIVE, DW_NEEDS_COMMIT);
        const s32 in = __atomic_sub_fetch(&c->inflight, 1, __ATOMIC_ACQ_REL);
        if (!won) continue;
        if (in < 0 || s > c->total) {
            FMM_ERR(dev->dbg,
                    "ctx pbn counts inconsistent(pos=%d, submitted=%u, inflight=%d, total=%u)",
                    (int)g->index, s, in, c->total);
            FMM_ASSERT(!"context counts");
        }
        ctx_submit_commit_common(dev, c, g);
    }
    ar->nsubmitted = ar->nalloc;
}

void dw_free_ctx(fmm_bdev *dev, dw_ctx_grp *g, u32 index)
{
    (void)dev;
    dw_ctx *c = &g->ctx[index];
    c->open_sb = c->commit_sb = nullptr;
    __atomic_store_n(&c->state, DW_FREE, __ATOMIC_RELEASE);
    bit_clear(g->busy, index);
    __atomic_fetch_add(&g->free, 1, __ATOMIC_ACQ_REL);
    wake_up(&g->free_wq);
}

void dw_release_ctx_free_ref(fmm_bdev *dev, dw_alloc_rec *ar)
{
    dw_aggr *a = dev->dw;
    for (u32 gi = 0; gi < a->ngroups && gi < DW_MAX_GROUPS; gi++)
        for (u32 i = 0; i < DW_CTXS; i++) {
            if (!(ar->ctx_bmap[gi][i / 64] >> (i % 64) & 1)) continue;
            ar->ctx_bmap[gi][i / 64] &= ~(1ull << (i % 64));
            drop_ctx_ref(dev, &a->grp[gi], &a->grp[gi].ctx[i]);
        }
}

void dw_open_done(superbuf *sb, int)
{
    fmm_bdev *dev = owner_of(sb);
    dw_ctx_grp *g;
    dw_ctx *c;
    ctx_of_priv(dev, cmd_ctx_get_priv(sb), &g, &c);
    if (cmd_ctx_has_errors(sb)) bdev_mark_pools_blocked_and_update_stats(sb);
    put_cmd_ctx(sb, 0);
    drop_ctx_ref(dev, g, c);
}

namespace
{
void realign_if_waiting(fmm_bdev *dev, dw_ctx_grp *g, dw_ctx *c)
{
    s32 one = 1;
    if (!__atomic_compare_exchange_n(&c->realign_wait, &one, 0, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        return;
    if (int rc = cmd_ctx_queue_realign(&dev->cc, &c->realign))
        FMM_ERR(dev->dbg, "add work to realign failed, ret %d\n", rc);
    drop_ctx_ref(dev, g, c);
}

// The commit's program failed after its writes were acknowledged: their
// only copy is the write-back cache's, kept now before it lets go of it.
// The bad-block handler moves the blocks once the map names them all (a
// write's map update may still be on its way), and retires the erase block.
void fail_commit(fmm_bdev *dev, dw_ctx_grp *g, dw_ctx *c, superbuf *sb)
{
    ftl_instance *fi = dev->fi;
    cmd_ctx_realign rl;
    if (cmd_ctx_get_realign(&dev->cc, sb, &rl) || !rl.planes) return;
    for (u32 k = 0; k < 2; k++) {
        if (!(rl.planes & (1u << k))) continue;
        const u32 wb = (rl.pbn + k * fi->blks_per_eb) / fi->blks_per_wb;
        if (int rc = wbl_wb_save_failed(fi, wb))
            FMM_ERR(dev->dbg, "failed program of wb %u: no copy kept (%d)\n", wb, rc);
    }
    c->realign = rl;
    __atomic_add_fetch(&c->refs, 1, __ATOMIC_ACQ_REL);
    __atomic_store_n(&c->realign_wait, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&c->unmapped, __ATOMIC_SEQ_CST) == 0) realign_if_waiting(dev, g, c);
}
} // namespace

void dw_commit_done(superbuf *sb, int)
{
    fmm_bdev *dev = owner_of(sb);
    dw_aggr *a = dev->dw;
    dw_ctx_grp *g;
    dw_ctx *c;
    ctx_of_priv(dev, cmd_ctx_get_priv(sb), &g, &c);
    if (cmd_ctx_has_errors(sb)) {
        bdev_mark_pools_blocked_and_update_stats(sb);
        if (c->flags & DW_CTX_F_DUMP) {
            // The dump's own writes: the save is told, and no map dump follows.
            FMM_ERR(dev->dbg, "dw commit of a map-dump context failed (%d)\n", -EIO);
            pg_notify_commit_error(dev, -EIO);
        } else {
            fail_commit(dev, g, c, sb);
        }
    }
    put_cmd_ctx(sb, 0);
    drop_ctx_ref(dev, g, c);
    __atomic_fetch_add(&a->commits_done, 1, __ATOMIC_ACQ_REL);
}

void dw_blocks_mapped(fmm_bdev *dev, dw_alloc_rec *ar, u32 from, u32 to)
{
    dw_aggr *a = dev->dw;
    for (u32 k = from; k < to; k++) {
        dw_ctx_grp *g = &a->grp[ar->grp[k]];
        dw_ctx *c = &g->ctx[ar->ctx[k]];
        if (__atomic_sub_fetch(&c->unmapped, 1, __ATOMIC_SEQ_CST) == 0) realign_if_waiting(dev, g, c);
    }
}

// ---- forced commits and the dump check

void wait_for_pending_fc(fmm_bdev *dev)
{
    dw_aggr *a = dev->dw;
    while (__atomic_load_n(&a->commits_issued, __ATOMIC_ACQUIRE) !=
           __atomic_load_n(&a->commits_done, __ATOMIC_ACQUIRE))
        msleep(1);
}

namespace
{
// A one-block taker drives the count below zero for a moment before it
// gives its block back: only a count at or above zero is taken, so that
// block is neither counted as padding nor left for a later taker of a
// committed context.
u32 take_all_avail(dw_ctx *c)
{
    s32 v = lda(&c->avail);
    for (;;) {
        if (v < 0) {
            yield();
            v = lda(&c->avail);
            continue;
        }
        if (__atomic_compare_exchange_n(&c->avail, &v, 0, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return (u32)v;
    }
}
} // namespace

int dw_aggr_force_commit(fmm_bdev *dev, u32 pool, int all_pools, int ignore_busy, int wait)
{
    dw_aggr *a = dev->dw;
    if (!a) return 0;
    ftl_instance *fi = dev->fi;
    for (u32 gi = 0; gi < a->ngroups; gi++) {
        dw_ctx_grp *g = &a->grp[gi];
        if (!ignore_busy && qftl_btu_dus_busy(fi)) {
            int tries = 0;
            while (down_trylock(&g->lock)) {
                if (++tries >= 10) return -EAGAIN;
                schedule_timeout(1);
            }
        } else {
            down(&g->lock);
        }
        __atomic_fetch_add(&a->forced_commits, 1, __ATOMIC_RELAXED);
        for (u32 i = 0; i < DW_CTXS; i++) {
            dw_ctx *c = &g->ctx[i];
            const s32 s = lda(&c->state);
            if (s != DW_ACTIVE && s != DW_NEEDS_COMMIT) continue;
            if (!all_pools && qftl_btu_pbn_to_pool(fi, c->run[0].first_pbn) != pool) continue;
            // Both waits are for writers that hold taken blocks not yet
            // submitted; such a writer may need this group's lock for the
            // rest of its request, so the lock is let go while waiting. A
            // context out of ACTIVE is out of the allocators' reach.
            if (!cas(&c->state, DW_ACTIVE, DW_NEEDS_COMMIT)) {
                if (lda(&c->state) == DW_NEEDS_COMMIT) {
                    up(&g->lock);
                    wait_until([&] { return lda(&c->state) != DW_NEEDS_COMMIT; },
                               &g->commit_submit);
                    down(&g->lock);
                }
                continue;
            }
            const u32 left = take_all_avail(c) + c->remaining;
            c->remaining = 0;
            if (lda(&c->inflight) > 0) {
                up(&g->lock);
                wait_until([&] { return lda(&c->inflight) <= 0; }, &g->pbn_submit);
                down(&g->lock);
            }
            ctx_submit_commit_common(dev, c, g);
            if (left) {
                __atomic_fetch_add(&a->bytes_padded, (u64)left * dev->block_size, __ATOMIC_RELAXED);
                qftl_btu_put_blocks(fi, (int)left, c->run[0].first_pbn);
            }
        }
        up(&g->lock);
        // A commit its last writer marked pending is queued before this
        // returns: what the caller writes next into the pool must queue
        // behind it (a plain write queued ahead of it waits for the
        // write-SRAM block the open write holds, and the DU stops).
        wait_until([&] { return __atomic_load_n(&g->submitting, __ATOMIC_SEQ_CST) == 0; },
                   &g->commit_submit);
    }
    if (wait) wait_for_pending_fc(dev);
    return 0;
}

int bdev_force_commit(fmm_bdev *dev, u32 pool, u32 what, int ignore_busy, int all_pools)
{
    if (what & 2) {
        if (int rc = dw_aggr_force_commit(dev, pool, all_pools, ignore_busy, 0)) return rc;
    }
    if (what & 1) return usb_force_commit(dev, pool, all_pools, ignore_busy);
    return 0;
}

int bdev_force_commit_cb(void *dev, u32 pool, u32 what, u32 ignore_busy, u32 all_pools)
{
    return bdev_force_commit(static_cast<fmm_bdev *>(dev), pool, what, (int)ignore_busy,
                             (int)all_pools);
}

int validate_dw_state_for_dump(fmm_bdev *dev)
{
    dw_aggr *a = dev->dw;
    if (!a) return 0;
    int rc = 0;
    for (u32 gi = 0; gi < a->ngroups; gi++) {
        dw_ctx_grp *g = &a->grp[gi];
        down(&g->lock);
        for (u32 i = 0; i < DW_CTXS; i++)
            if (lda(&g->ctx[i].state) != DW_FREE) rc = -EINVAL;
        up(&g->lock);
    }
    return rc;
}

} // namespace ncxv3
