// The collector's state, its request word, the GC thread and its passes,
// and the user share it sets on the rate controllers.
#include <cstring>

#include "btu_fseg.h"
#include "btu_dump.h"
#include "btu_gc.h"
#include "btu_trans.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/fault.h"
#include "plat/sched.h"
#include "qtree_flash.h"
#include "qftl_btu.h"
#include "rate_ctl.h"
#include "tsr_malloc.h"

namespace ncxv3
{

// Runs the garbage collection of one FTL instance on a thread of its own. Requesters set bits in a
// shared request word, mark it pending and wake the thread, which relocates regular segments and
// sector-granular data in passes and sets two rate controllers that throttle user writes. Regular
// work alternates between two victim sets: while one is relocated, the map reads of the other are
// already under way. The data structures must exist before the thread starts, and the thread must
// be stopped before they are freed, because the data teardown does not stop it.
int do_usb_gc_on_rmmod = 1;
int enable_weighted_gc_rd = 1;

namespace
{
#define FTL_ST_ADMIN_OFFLINE 0x20u

u32 ld(const u32 *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// The atomic AND removes only the given bits, so a different request raised at the same moment
// survives.
void rq_clear(gc_ctx *gc, u32 f)
{
    __atomic_and_fetch(&gc->request, ~f, __ATOMIC_SEQ_CST);
}

// An id of 0 or below means there is no controller. That is a normal state, since requests can be
// raised before the controllers are created and teardown resets the ids to 0.
void rl_on(int id)
{
    if (id > 0) turn_on_rate_limit(id);
}
void rl_off(int id)
{
    if (id > 0) turn_off_rate_limit(id);
}

bool admin_offline(const ftl_instance *fi)
{
    return __atomic_load_n(&fi->state, __ATOMIC_RELAXED) & FTL_ST_ADMIN_OFFLINE;
}

// A flag 1 or 2 that first appears turns its controller on; the OR is a
// full barrier, so the thread sees the flag before the controller lets
// writers wait on it.
void rq_raise(gc_ctx *gc, u32 f, int rl)
{
    const u32 old = __atomic_fetch_or(&gc->request, f, __ATOMIC_SEQ_CST);
    if (!(old & f)) rl_on(rl);
}
} // namespace

// ---- requests
void gc_enque_rq(ftl_instance *fi, u32 a, u32 b, u32 c, u32 flags)
{
    // At least one known flag is required. The values a, b and c play no part in the decision and
    // appear only in the log.
    if (!fi || !(flags & (GC_RQ_REGULAR | GC_RQ_USB | GC_RQ_SOS))) {
        FMM_ERR(nullptr, "Invalid gc req, fd %p, %u %u %u %u \n", (void *)fi, a, b, c, flags);
        return;
    }
    gc_ctx *gc = &fi->gc;
    // SOS has no controller of its own. It is set ahead of the other flags, so a thread that sees
    // the regular flag from this call sees SOS as well.
    if (flags & GC_RQ_SOS) __atomic_fetch_or(&gc->request, GC_RQ_SOS, __ATOMIC_SEQ_CST);
    if (flags & GC_RQ_REGULAR) rq_raise(gc, GC_RQ_REGULAR, gc->reg_rl);
    if (flags & GC_RQ_USB) rq_raise(gc, GC_RQ_USB, gc->usb_rl);
    // Pending stays set for a thread that starts later: it looks at the
    // word first, so no writer is left on a controller nobody refills.
    __atomic_store_n(&gc->pending, 1u, __ATOMIC_SEQ_CST);
    // The acquire load pairs with the release store in btu_gc_init_thread.
    if (__atomic_load_n(&gc->thread, __ATOMIC_ACQUIRE))
        wake_up(&gc->wq);
    else
        FMM_WARN(fi->dbg, "No thread to process \n");
}

void force_usb_gc(ftl_instance *fi)
{
    gc_ctx *gc = &fi->gc;
    __atomic_fetch_or(&gc->request, GC_RQ_USB | GC_RQ_FORCED_USB, __ATOMIC_SEQ_CST);
    // The USB bit is already set above, so rq_raise inside gc_enque_rq will not see it as new and
    // will not turn the controller on. It has to happen here.
    rl_on(gc->usb_rl);
    gc_enque_rq(fi, 0, 0, 0, GC_RQ_USB);
}

u32 num_gc_rmap_async_read(ftl_instance *fi)
{
    return 3 * fi->pool_count;
}

// ---- rate decisions
bool gc_regular_needed(u32 t, u32 u, u32 request)
{
    // With a threshold t of 100, collection starts at u = 100 and not at 99. SOS forces it at any
    // level.
    return (s32)u >= (s32)t || (request & GC_RQ_SOS);
}

bool gc_regular_continues(u32 t, u32 u, u32 pools, u32 request)
{
    // Continuing is easier than starting, so collection does not flap around the threshold. With t
    // = 100 and 4 pools a run started at 100 goes on down to 92 and ends at 91.
    return (s32)(u + 2 * pools) >= (s32)t || (request & GC_RQ_SOS);
}

// Chooses how much users may write during a pass from the distance between used segments u and
// threshold t, and adjusts the credits in place. Under SOS a level below the threshold earns no
// bonus and ends as a full share with the credits unchanged.
gc_share gc_user_share(u32 t, u32 u, u32 pools, u32 bps, u32 request, s64 *credits)
{
    const s32 st = (s32)t, su = (s32)u, p = (s32)pools;
    if (!(request & GC_RQ_SOS) && su < st) {
        // With t = 100 and 4 pools, u = 95 adds five segments' worth of blocks to the credits,
        // while u = 92 is eight below and already gets the plain full share.
        if (st - su < 2 * p) {
            *credits += (s64)(st - su) * bps;
            return GC_SHARE_INC;
        }
        return GC_SHARE_FULL;
    }
    // The wider limit is tested first, since whatever exceeds it exceeds the next one too. With t
    // = 100 and 4 pools, 121 and up gives zero, 113 to 120 half, and 100 to 112 the full share.
    if (su > st + 5 * p) {
        *credits = 0;
        return GC_SHARE_ZERO;
    }
    if (su > st + 3 * p) {
        *credits /= 2;
        return GC_SHARE_HALF;
    }
    return GC_SHARE_FULL;
}

// ---- state
namespace
{
// Works on a partly built set: null buffers are skipped. The free call needs the byte size, which
// is why init fills buf_bytes before it allocates.
void free_set(gc_victim_set *s)
{
    kfree(s->rq);
    s->rq = nullptr;
    void **bufs[3] = {reinterpret_cast<void **>(&s->ns), reinterpret_cast<void **>(&s->lbn),
                      reinterpret_cast<void **>(&s->attr)};
    for (u32 i = 0; i < 3; i++) {
        if (*bufs[i]) ncxcommon::tsr_free_vmkp(*bufs[i], s->buf_bytes[i]);
        *bufs[i] = nullptr;
    }
}

void free_batch(gc_batch *b)
{
    kfree(b->lbn);
    u32 **cols[] = {&b->ns, &b->attr, &b->src, &b->src_ec, &b->l4_idx, &b->l4_seq, &b->dst};
    for (u32 **c : cols) {
        kfree(*c);
        *c = nullptr;
    }
    b->lbn = nullptr;
}

// On failure the columns that were obtained stay in place; the caller's gc_teardown frees them
// through free_batch.
int alloc_batch(gc_batch *b, u32 n)
{
    b->lbn = static_cast<u64 *>(kcalloc(n, sizeof(u64), GFP_KERNEL));
    u32 **cols[] = {&b->ns, &b->attr, &b->src, &b->src_ec, &b->l4_idx, &b->l4_seq, &b->dst};
    for (u32 **c : cols)
        *c = static_cast<u32 *>(kcalloc(n, sizeof(u32), GFP_KERNEL));
    for (u32 **c : cols)
        if (!*c) return -ENOMEM;
    if (!b->lbn) return -ENOMEM;
    for (u32 i = 0; i < n; i++)
        b->lbn[i] = GC_LBN_EMPTY;
    return 0;
}

int gc_stats_rhook(seq_file *m, ncxcommon::proc_reg *reg, u64 *)
{
    return ftl_gc_stats_show(m, static_cast<ftl_instance *>(reg->data));
}

void gc_free_slots(gc_ctx *gc)
{
    // Runs while the slot array still exists. A failed init can also get here before that array
    // was allocated.
    gc_free_io_descs(gc->fi);
    kfree(gc->slots);
    kfree(gc->carry);
    gc->slots = nullptr;
    gc->carry = nullptr;
}

// Serves both the normal teardown and a failed init, so it must cope with members that are still
// null or zero. Zeroing the ids afterwards turns later rl_on and rl_off calls into no-ops.
void gc_teardown(ftl_instance *fi)
{
    gc_ctx *gc = &fi->gc;
    gc_free_slots(gc);
    free_batch(&gc->batch);
    for (auto &s : gc->set)
        free_set(&s);
    if (gc->usb_rl > 0) deinit_rate_limit(gc->usb_rl);
    if (gc->reg_rl > 0) deinit_rate_limit(gc->reg_rl);
    gc->usb_rl = gc->reg_rl = 0;
    __atomic_store_n(&fi->gc_rl_id, 0u, __ATOMIC_RELAXED);
}
} // namespace

int btu_gc_init_ds(ftl_instance *fi, void *reg_rl_out, void *usb_rl_out, ndm_zone_params *)
{
    gc_ctx *gc = &fi->gc;
    const u32 p = fi->pool_count, bps = fi->blks_per_seg;
    FMM_ASSERT(!gc->built && p && p <= GC_MAX_POOLS);
    if (plat::fault_hit("ftl_gc_ds")) return -EIO;
    // A request raised before the collector was built keeps its flags.
    const u32 request = ld(&gc->request), pending = ld(&gc->pending);
    // Wipes the whole context, including the thread pointer, so the semaphore, lock and wait
    // queues can only be initialised after it.
    memset(static_cast<void *>(gc), 0, sizeof(*gc));
    gc->request = request;
    gc->pending = pending;
    sema_init(&gc->sem, 1);
    init_waitqueue_head(&gc->wq);
    init_waitqueue_head(&gc->io_wq);
    spin_lock_init(&gc->io_lock);
    gc->fi = fi;
    gc->pools = p;
    gc->sos_limit = GC_SOS_PASS_LIMIT;
    const u32 wbs_per_write = 1;
    gc->slot_cap = fi->data_blks_per_wb * wbs_per_write;
    gc->slot_entries = gc->slot_cap * p;
    for (u32 k = 0; k < GC_KINDS; k++)
        gc->ks[k].free_slots = (s32)p;
    gc->io = &gc_cmd_ctx_io;
    // Preset for the allocation checks below that jump to fail without setting a code of their
    // own.
    int rc = -ENOMEM;
    for (auto &s : gc->set) {
        init_waitqueue_head(&s.wq);
        // Each buffer has one entry per block of one victim segment in every pool. With 1024
        // blocks per segment and 4 pools that is 4096 entries: 16384 bytes for ns and attr, 32768
        // for lbn. The cast keeps the product in 64 bits.
        s.buf_bytes[0] = (u64)bps * p * sizeof(u32);
        s.buf_bytes[1] = (u64)bps * p * sizeof(u64);
        s.buf_bytes[2] = (u64)bps * p * sizeof(u32);
        s.ns = static_cast<u32 *>(ncxcommon::tsr_alloc_vmkp(s.buf_bytes[0]));
        s.lbn = static_cast<u64 *>(ncxcommon::tsr_alloc_vmkp(s.buf_bytes[1]));
        s.attr = static_cast<u32 *>(ncxcommon::tsr_alloc_vmkp(s.buf_bytes[2]));
        s.rq = static_cast<rmap_read_request *>(kcalloc(p, sizeof(rmap_read_request), GFP_KERNEL));
        if (!s.ns || !s.lbn || !s.attr || !s.rq) goto fail;
    }
    gc->reg_rl = init_rate_limit(1);
    gc->usb_rl = init_rate_limit(1);
    if (gc->reg_rl <= 0 || gc->usb_rl <= 0) {
        // A negative id is itself the error code. An id of 0 is no error code but is unusable as
        // well, so it is turned into -ENOMEM.
        rc = gc->reg_rl <= 0 ? gc->reg_rl : gc->usb_rl;
        if (rc >= 0) rc = -ENOMEM;
        goto fail;
    }
    rate_limit_set_remote(gc->usb_rl, gc->reg_rl);
    rate_limit_set_producer_wait(gc->usb_rl, 0x8000);
    rate_limit_set_producer_wait(gc->reg_rl, 0x8000);
    // A request kept from before the build found no controller to turn on, and rq_raise acts only
    // on a newly set bit, so the controllers are caught up here.
    if (gc->request & GC_RQ_REGULAR) rl_on(gc->reg_rl);
    if (gc->request & GC_RQ_USB) rl_on(gc->usb_rl);
    if (reg_rl_out) *static_cast<int *>(reg_rl_out) = gc->reg_rl;
    if (usb_rl_out) *static_cast<int *>(usb_rl_out) = gc->usb_rl;
    __atomic_store_n(&fi->gc_rl_id, (u32)gc->reg_rl, __ATOMIC_RELAXED);
    gc->carry = static_cast<u32 *>(kcalloc(GC_KINDS * p, sizeof(u32), GFP_KERNEL));
    gc->slots = static_cast<gc_io_desc *>(kcalloc(GC_KINDS * p, sizeof(gc_io_desc), GFP_KERNEL));
    if (!gc->carry || !gc->slots) goto fail;
    // The array is grouped by kind: with 4 pools, index 6 is slot 2 of kind 1.
    for (u32 i = 0; i < GC_KINDS * p; i++) {
        gc_io_desc *d = &gc->slots[i];
        d->fi = fi;
        d->kind = i / p;
        d->slot = i % p;
    }
    if ((rc = gc_alloc_io_descs(fi))) goto fail;
    if ((rc = alloc_batch(&gc->batch, GC_KINDS * gc->slot_entries))) goto fail;
    if (fi->dbg) {
        rc = ncxcommon::init_reg_single2(0, &gc->reg_gc, "gc", 0, 0x101, fi->dbg, fi);
        if (rc) goto fail;
        gc->reg_gc.seq_show = gc_stats_rhook;
    }
    if ((rc = gc_ret_reg_init(fi))) {
        // gc_teardown does not unregister the stats entry, so it must be removed before the jump.
        if (fi->dbg) ncxcommon::cleanup_some_registers2(&gc->reg_gc, 1);
        goto fail;
    }
    gc->built = 1;
    return 0;
fail:
    gc_teardown(fi);
    return rc;
}

void btu_gc_deinit_ds(ftl_instance *fi)
{
    gc_ctx *gc = &fi->gc;
    if (!gc->built) return;
    // The registers go first, because their show hook reads the state that gc_teardown frees.
    if (fi->dbg) ncxcommon::cleanup_some_registers2(&gc->reg_gc, 1);
    gc_ret_reg_exit(fi);
    gc->thread = nullptr;
    gc_teardown(fi);
    gc->built = 0;
}

// ---- the thread
namespace
{
int gc_thread_fun(void *arg)
{
    gc_ctx *gc = static_cast<gc_ctx *>(arg);
    ftl_instance *fi = gc->fi;
    while (!btu_is_readonly(fi)) {
        // The wait also holds back pending work while the instance is administratively offline;
        // only a stop gets through then. Once a stop was requested, the wait is skipped
        // altogether.
        if (!kthread_should_stop())
            (void)wait_event_interruptible(gc->wq, (ld(&gc->pending) && !admin_offline(fi)) ||
                                                       kthread_should_stop());
        // Sampled once per round. If the stop arrives during a request, this round still counts as
        // not stopping and continues; the next round sees it, adds the forced sector-granular
        // collection if enabled, and then exits.
        const bool stopping = kthread_should_stop();
        // Without the last sector-granular collection the sector-level map
        // is not emptied at unload: a map dump would not hold the whole map.
        if (!do_usb_gc_on_rmmod) {
            dump_flags = 0;
        } else if (stopping) {
            __atomic_fetch_or(&gc->request, GC_RQ_USB | GC_RQ_FORCED_USB, __ATOMIC_SEQ_CST);
            rl_on(gc->usb_rl);
        }
        // Cleared before the work starts, so a request raised meanwhile sets it again and the next
        // wait returns at once.
        __atomic_store_n(&gc->pending, 0u, __ATOMIC_SEQ_CST);
        const int rc = gc_process_request(gc);
        if (!rc) {
            if (!stopping) continue;
            FMM_INFO(fi->dbg, "%s: Exiting the garbage collector \n", __func__);
            return 0;
        }
        if (!btu_is_readonly(fi)) {
            char why[48];
            snprintf(why, sizeof(why), "GC thread exiting: fatal error %d", rc);
            btu_set_readonly(fi, why);
        }
        break;
    }
    // After a fatal error or a switch to read-only the thread parks here instead of returning,
    // because btu_gc_deinit_thread still holds its task pointer and calls kthread_stop on it.
    while (!kthread_should_stop())
        (void)wait_event_interruptible(gc->wq, kthread_should_stop());
    return 0;
}
} // namespace

int btu_gc_init_thread(ftl_instance *fi)
{
    gc_ctx *gc = &fi->gc;
    if (plat::fault_hit("ftl_gc_thread")) return -EIO;
    task_struct *t = kthread_create(gc_thread_fun, gc, "gc_thread_fun");
    if (IS_ERR(t)) {
        FMM_ERR(fi->dbg, "Error creating thread\n");
        return (int)PTR_ERR(t);
    }
    // kthread_create leaves the task asleep, so the pointer is published before the thread runs
    // for the first time.
    __atomic_store_n(&gc->thread, t, __ATOMIC_RELEASE);
    wake_up_process(t);
    FMM_INFO(fi->dbg, "Starting gc thread time %llu\n", (unsigned long long)get_cycles());
    if (const int rc = btu_ret_init_thread(fi)) {
        // Also stops the GC thread just started. It calls btu_ret_deinit_thread too, which
        // therefore has to accept a thread that failed to start.
        btu_gc_deinit_thread(fi);
        return rc;
    }
    return 0;
}

void btu_gc_deinit_thread(ftl_instance *fi)
{
    gc_ctx *gc = &fi->gc;
    btu_ret_deinit_thread(fi);
    // Taking the pointer out atomically makes requesters see no thread from here on, and a second
    // call finds null and stops nothing.
    task_struct *t = __atomic_exchange_n(&gc->thread, nullptr, __ATOMIC_ACQ_REL);
    if (t) kthread_stop(t);
}

// ---- a request
namespace
{
// Blocks of a write block the users never get: those the default layout
// does not place (the header, and a raided zone's parity rows). A raided
// layout places fewer than the write block's data share: counting that
// share would credit a pass with blocks it does not free.
s64 unplaced_per_wb(ftl_instance *fi)
{
    // With 64 blocks per write block and 60 placed, 4 are lost. pass_credits multiplies this by
    // the write blocks per segment, so 100 of them cost each victim 400 credits.
    return (s64)fi->blks_per_wb - wbl_placed_per_wb(fi);
}

// The user credits a pass of set `c` frees, and the blocks it moves.
void pass_credits(gc_ctx *gc, u32 c, s64 *credits, s64 *valid)
{
    ftl_instance *fi = gc->fi;
    const u32 bps = fi->blks_per_seg;
    const s64 lost = (s64)fi->wbs_per_seg * unplaced_per_wb(fi);
    gc_victim_set *s = &gc->set[c];
    *credits = 0;
    *valid = 0;
    for (u32 p = 0; p < gc->pools; p++) {
        segment_descriptor *sd = s->victim[p];
        if (!sd) continue;
        const u32 inv = ld(&sd->invalid_count);
        // A fully invalid victim has nothing to move and is left out of both sums.
        if (inv >= bps) continue;
        u32 a = 0, b = 0;
        // With 1000 blocks per segment, 300 invalid, a = 20, b = 10 and 40 lost, the victim adds
        // 230 credits and 700 blocks to move.
        get_badeb_inval_count(fi, sd, &a, &b);
        *credits += (s64)inv - a - b - lost;
        *valid += bps - inv;
        s->progress[p].valid = bps - inv;
    }
    // A victim can lose more to bad blocks and headers than it had
    // invalid: such a pass frees nothing for the users, never less.
    if (*credits < 0) *credits = 0;
}
} // namespace

namespace
{
// The end of a pass of the forced sector-granular collection: it goes on
// while the thread is being stopped and sector-level entries or passive
// sector-granular segments are left, for ten passes at most; then no map
// dump is written, since the map still holds sector-level entries.
void forced_usb_pass_end(gc_ctx *gc, bool stopping)
{
    ftl_instance *fi = gc->fi;
    gc->forced_passes++;
    // Scanned before the counters are read, so segments this pass has emptied are not held against
    // it.
    scan_for_free_usb_segments(fi);
    const u32 segs = (u32)atomic_read(&fi->usb_passive_segs);
    const u32 inuse = btu_trans_inuse_l4_count(fi);
    // Outside a stop a single pass satisfies the forced request. During one, both counts must have
    // reached zero.
    if (!stopping || (!segs && !inuse)) {
        rq_clear(gc, GC_RQ_USB | GC_RQ_FORCED_USB);
        return;
    }
    __atomic_fetch_or(&gc->request, GC_RQ_USB, __ATOMIC_SEQ_CST);
    rl_on(gc->usb_rl);
    qftl_btu_mtlog_barrier(fi);
    if (gc->forced_passes > 9) {
        rq_clear(gc, GC_RQ_USB | GC_RQ_FORCED_USB);
        rl_off(gc->usb_rl);
        dump_flags = 0;
        FMM_ERR(fi->dbg, "GC Force USB GC on rmmode failed usbseg_cnt=%u inuse_l4_count=%u\n",
                 segs, inuse);
    }
}
} // namespace

// Runs passes until neither regular nor sector-granular work is left, the instance goes offline or
// a pass fails. Returns 0 or the error of the failed pass, which the thread treats as fatal. Every
// exit after the first pass begins goes through the cleanup at the end, which waits for map reads
// and turns both controllers off.
int gc_process_request(gc_ctx *gc)
{
    ftl_instance *fi = gc->fi;
    const u32 P = gc->pools, bps = fi->blks_per_seg;
    scan_for_free_usb_segments(fi);
    u32 rq = ld(&gc->request);
    bool reg = gc_regular_needed(gc_threshold(fi), effective_used(fi), rq);
    if (!reg) {
        rq_clear(gc, GC_RQ_REGULAR);
        rl_off(gc->reg_rl);
    }
    bool usb = rq & GC_RQ_USB;
    if (!usb) rl_off(gc->usb_rl);
    if (reg) {
        // Set 0 is filled before the loop, since the first pass relocates it at once. The need is
        // then judged again on fresh numbers.
        select_victim_segments_and_fire_rmap(gc, 0);
        reg = gc_regular_needed(gc_threshold(fi), effective_used(fi), ld(&gc->request));
        if (!reg) {
            rq_clear(gc, GC_RQ_REGULAR);
            rl_off(gc->reg_rl);
        }
    }
    if (!reg && !usb) return 0;
    gc_stat_add(gc->st.times, 1);
    u32 c = 0;
    int rc = 0;
    for (;;) {
        const u32 start_rq = ld(&gc->request);
        u32 active = 0;
        s64 credits = 0, valid = 0;
        if (reg) {
            // Prepares the other set while set c is relocated, so its map reads overlap with this
            // pass's copying.
            select_victim_segments_and_fire_rmap(gc, c ^ 1);
            pass_credits(gc, c, &credits, &valid);
            // With no block to move there is no ratio to set, so the regular request is dropped; a
            // sector-granular request can still keep the pass alive.
            if (valid > 0) {
                rl_on(gc->reg_rl);
                update_pool_info_for_each_pool(gc, c);
                active |= 1;
            } else {
                rq_clear(gc, GC_RQ_REGULAR);
                rl_off(gc->reg_rl);
            }
        }
        if (usb) {
            rl_on(gc->usb_rl);
            rate_limit_set_ratio(gc->usb_rl, calc_add_ratio(1, 1));
            active |= 2;
        }
        if (active & 1) gc_stat_add(gc->st.segs, gc->set[c].victims);
        if (!active) {
            FMM_WARN(fi->dbg, "%s: No segment found for GC \n", __func__);
            break;
        }
        // gc_process_segs_andor_usb gets a pointer to active and may change it, so a repeat
        // restores the set of active kinds from this copy.
        const u32 pass_active = active;
        bool zero = false;
        for (;;) {
            // Step: the user share of this pass.
            gc->clamp = 0;
            zero = false;
            if (pass_active & 1) {
                const u32 t = gc_threshold(fi), u = effective_used(fi);
                // The share is worked out on a copy, so a repeated step starts again from the
                // original credits and does not halve or raise them twice.
                s64 cr = credits;
                switch (gc_user_share(t, u, P, bps, ld(&gc->request), &cr)) {
                case GC_SHARE_INC:
                    gc_stat_add(gc->st.rate_inc, 1);
                    break;
                case GC_SHARE_ZERO:
                    FMM_WARN(fi->dbg, "Clamping down user bw to 0. passive count %d", (int)u);
                    gc_stat_add(gc->st.rate_zero, 1);
                    gc->clamp = 1;
                    zero = true;
                    break;
                case GC_SHARE_HALF:
                    FMM_INFO(fi->dbg, "GC half rate relocation: num_used_segs=%u", u);
                    gc_stat_add(gc->st.rate_half, 1);
                    gc->clamp = 1;
                    break;
                case GC_SHARE_FULL:
                    break;
                }
                if (!zero && gc->last_zero)
                    FMM_INFO(fi->dbg, "zero rate to non zero rate: num_used_segs=%u free_segs=%u\n",
                             u, (u32)atomic_read(&fi->free_segs));
                rate_limit_set_ratio(gc->reg_rl, calc_add_ratio(valid, cr));
            }
            if (ld(&gc->request) & GC_RQ_SOS) gc_stat_add(gc->st.sos, 1);
            gc->read_failed = 0;
            gc->reg_repeat = 0;
            active = pass_active;
            rc = 0;
            if (active & 1) {
                rc = gc_wait_rmap_read(gc, c);
                setup_iostate_for_start(fi, GC_KIND_REG);
                for (u32 p = 0; p < P; p++)
                    gc->set[c].pos[p] = 0;
            } else {
                // A kind that sits out has its counters zeroed, so values left from an earlier
                // pass or from init cannot carry over into this one.
                __atomic_store_n(&gc->ks[GC_KIND_REG].free_slots, 0, __ATOMIC_RELEASE);
                __atomic_store_n(&gc->ks[GC_KIND_REG].rdone, 0, __ATOMIC_RELEASE);
            }
            if (active & 2) {
                setup_iostate_for_start(fi, GC_KIND_USB);
            } else {
                __atomic_store_n(&gc->ks[GC_KIND_USB].free_slots, 0, __ATOMIC_RELEASE);
                __atomic_store_n(&gc->ks[GC_KIND_USB].rdone, 0, __ATOMIC_RELEASE);
            }
            if (!rc) rc = gc_process_segs_andor_usb(gc, &active, c);
            // Both waits also run after an error, so the pass's I/O has ended before its buffers
            // are used again or the function returns.
            wait_for_all_ios(fi, GC_KIND_USB);
            wait_for_all_ios(fi, GC_KIND_REG);
            if (!rc) {
                FMM_ASSERT(!__atomic_load_n(&gc->ks[GC_KIND_USB].rdone, __ATOMIC_ACQUIRE));
                FMM_ASSERT(!__atomic_load_n(&gc->ks[GC_KIND_REG].rdone, __ATOMIC_ACQUIRE));
            }
            if (zero)
                FMM_INFO(fi->dbg, "GC zero rate relocation end: num_used_segs=%u free_segs=%u\n",
                         effective_used(fi), (u32)atomic_read(&fi->free_segs));
            gc->last_zero = zero;
            // The flag was cleared at the top of the step, so it can only have been set during it.
            // The same set is then processed again from position 0.
            if (!ld(&gc->reg_repeat)) break;
            gc_stat_add(gc->st.repeat, 1);
        }
        if (rc) {
            gc_stat_add(gc->st.failed, 1);
            break;
        }
        gc_stat_add(gc->st.success, 1);
        // The next pass takes the set that was prepared during this one.
        c ^= 1;
        const bool stopping = kthread_should_stop();
        if (stopping && do_usb_gc_on_rmmod)
            __atomic_fetch_or(&gc->request, GC_RQ_FORCED_USB, __ATOMIC_SEQ_CST);
        else if (stopping)
            rq_clear(gc, GC_RQ_USB);
        if (ld(&gc->request) & GC_RQ_SOS) {
            // The counter is compared after the increment, so SOS survives sos_limit passes and is
            // dropped at the end of the next. Without the cap, SOS alone would keep
            // gc_regular_continues true.
            if (++gc->sos_passes > gc->sos_limit) {
                gc->sos_limit = GC_SOS_PASS_LIMIT;
                gc->sos_passes = 0;
                rq_clear(gc, GC_RQ_SOS);
            }
        }
        const bool cont = !stopping && gc_regular_continues(gc_threshold(fi), effective_used(fi), P,
                                                            ld(&gc->request));
        // A pass without regular work prepared no set. If pass 0 was sector-granular only, c is
        // now 1 and set 1 must be filled here, before the next pass relocates it.
        if (cont && !(pass_active & 1)) select_victim_segments_and_fire_rmap(gc, c);
        if (ld(&gc->request) & GC_RQ_FORCED_USB) forced_usb_pass_end(gc, stopping);
        if (!cont && ((pass_active & 1) || (ld(&gc->request) & GC_RQ_REGULAR))) {
            rq_clear(gc, GC_RQ_REGULAR);
            rl_off(gc->reg_rl);
            // Covers a sector-granular request that was present when the pass began and has been
            // cleared since, for example by forced_usb_pass_end.
            if (!(ld(&gc->request) & GC_RQ_USB) && (start_rq & GC_RQ_USB)) rl_off(gc->usb_rl);
        }
        reg = cont;
        usb = ld(&gc->request) & GC_RQ_USB;
        if (admin_offline(fi) || (!cont && !usb)) break;
    }
    __atomic_exchange_n(&gc->request, 0u, __ATOMIC_SEQ_CST);
    gc->sos_passes = 0;
    gc->forced_passes = 0;
    // The set prepared ahead may never be relocated, yet its map reads can still be in flight.
    // They must finish before a later request fills the same buffers again.
    for (u32 s = 0; s < 2; s++)
        wait_event(gc->set[s].wq,
                   __atomic_load_n(&gc->set[s].done, __ATOMIC_ACQUIRE) >= ld(&gc->set[s].fired));
    // No pass refills the controllers from here on, so a writer must not be left waiting on them.
    rl_off(gc->reg_rl);
    rl_off(gc->usb_rl);
    return rc;
}

// ---- register "gc"
int ftl_gc_stats_show(seq_file *m, ftl_instance *fi)
{
    gc_ctx *gc = &fi->gc;
    const gc_stats &s = gc->st;
    // Each counter is loaded atomically but on its own, so the lines of one printout can stem from
    // slightly different moments.
    auto u = [](const u32 &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); };
    auto q = [](const u64 &v) { return (unsigned long long)__atomic_load_n(&v, __ATOMIC_RELAXED); };
    const u64 blk = fi->blk_size, sec = fi->sec_size;
    seq_printf(m, "GC Success         : %u\n", u(s.success));
    seq_printf(m, "GC failed          : %u\n", u(s.failed));
    seq_printf(m, "GC repeat          : %u\n", u(s.repeat));
    seq_printf(m, "GC collision       : %u\n", u(s.collision));
    seq_printf(m, "GC hunt down case  : %u\n", u(s.hunt_down));
    seq_printf(m, "GC DU skipped      : %u\n", u(s.du_skipped));
    seq_printf(m, "GC SOS             : %u\n", u(s.sos));
    seq_printf(m, "GC ret forced      : %u\n", u(s.ret_forced));
    seq_printf(m, "GC USB skip ref    : %u\n", u(s.usb_skip_ref));
    seq_printf(m, "GC USB skip seq    : %u\n", u(s.usb_skip_seq));
    seq_printf(m, "GC USB skip sect   : %u\n", u(s.usb_skip_sect));
    seq_printf(m, "GC no valid blocks : %u\n", u(s.no_valid));
    seq_printf(m, "GC ON              : %u\n", u(gc->pending));
    seq_printf(m, "GC segs            : %u\n", u(s.segs));
    seq_printf(m, "GC times           : %u\n", u(s.times));
    seq_printf(m, "GC REG Erase       : %u\n", u(s.reg_erase));
    seq_printf(m, "GC USB Erase       : %u\n", u(s.usb_erase));
    seq_printf(m, "GC BBR WBs alloc   : %llu\n", q(s.bbr_wbs));
    seq_printf(m, "GC good WBs alloc  : %llu\n", q(s.good_wbs));
    seq_printf(m, "GC blocks moved    : %llu\n", q(s.blocks_moved));
    seq_printf(m, "GC bytes moved     : %llu\n", q(s.blocks_moved) * blk);
    seq_printf(m, "GC rblocks moved   : %llu\n", q(s.rblocks_moved));
    seq_printf(m, "GC rbytes moved    : %llu\n", q(s.rblocks_moved) * blk);
    seq_printf(m, "GC USB sects moved : %llu\n", q(s.usb_sects_moved));
    seq_printf(m, "GC USB bytes moved : %llu\n", q(s.usb_sects_moved) * sec);
    seq_printf(m, "GC USB sects merge : %llu\n", q(s.usb_merge));
    seq_printf(m, "GC BBR pbn read    : %llu\n", q(s.bbr_pbn_read));
    seq_printf(m, "GC USB l4node got  : %llu\n", q(s.l4_got));
    seq_printf(m, "GC USB l4node drop : %llu\n", q(s.l4_drop));
    if (gc->reg_rl > 0) rate_limit_show_stats_seq(gc->reg_rl, m, "REG");
    if (gc->usb_rl > 0) rate_limit_show_stats_seq(gc->usb_rl, m, "USB");
    seq_printf(m, "GC rate half       : %u\n", u(s.rate_half));
    seq_printf(m, "GC rate zero       : %u\n", u(s.rate_zero));
    seq_printf(m, "GC rate inc        : %u\n", u(s.rate_inc));
    static const char *const kinds[GC_KINDS] = {"reg", "usb", "ret"};
    for (u32 k = 0; k < GC_KINDS; k++) {
        const gc_kind_state &ks = gc->ks[k];
        auto i = [](const s32 &v) { return (u32)__atomic_load_n(&v, __ATOMIC_RELAXED); };
        seq_printf(m, "GC rdone pend %s  : %u\n", kinds[k], i(ks.rdone));
        // This line prints the count of free slots, which init sets to the number of pools for
        // each kind.
        seq_printf(m, "GC wdone pend %s  : %u\n", kinds[k], i(ks.free_slots));
        seq_printf(m, "GC read fired %s  : %u\n", kinds[k], i(ks.reads));
        seq_printf(m, "GC write fired %s : %u\n", kinds[k], i(ks.writes));
    }
    seq_printf(m, "GC rmap wait       : %llu\n", q(s.rmap_wait));
    seq_printf(m, "GC rmap outliers   : %u\n", u(s.rmap_outliers));
    seq_printf(m, "GC rmap sync reads : %u\n", u(s.rmap_sync_reads));
    // Prints the raw request word, so the value is a combination of GC_RQ_ bits.
    seq_printf(m, "GC type            : %u\n", u(gc->request));
    seq_printf(m, "GC metalog credits : %u\n", u(s.metalog_credits));
    seq_printf(m, "GC zero iou blocks : %u\n", u(s.zero_iou));
    return 0;
}

} // namespace ncxv3
