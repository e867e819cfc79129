// The map-update ring: producers hand out, fill and release slots under the
// ring lock in the same critical section as their map change, so the ring
// holds the updates in map order; the writer takes them in that order,
// retires them, runs their upcalls and reaps them, giving the credits back.
#include <cstring>

#include "btu_mtseg.h"
#include "btu_trans.h"
#include "fmm_log.h"
#include "plat/fault.h"
#include "plat/wait.h"
#include "rate_ctl.h"
#include "tsr_malloc.h"

namespace ncxv3
{
using ncxcommon::tsr_alloc_vmkp;
using ncxcommon::tsr_free_vmkp;

namespace
{
// Keeps the circular buffer between the threads that change the map and the writer thread. A
// producer takes credits, claims zeroed slots with get_map_buffer, fills them through the index
// lookups and lets go of the ring lock with a put. The writer looks at the waiting slots with
// get_write_buffer, queues their upcalls and retires them with put_write_buffer. Upcalls can
// finish out of order, so mt_reap_upcalls collects them in ring order and only then gives the
// credits back. The ring lock guards the slot counts, the upcall lock guards the claiming of
// upcalls.
mtlog_ctx *ctx_must(ftl_instance *fi)
{
    mtlog_ctx *c = mtlog_of(fi);
    FMM_ASSERT(c && c->ring);
    return c;
}

metalog_map_ring *ring_of(ftl_instance *fi)
{
    return ctx_must(fi)->ring;
}

// Read as signed, the range is 0xFFFFFFFFFFFFFFF7 to 0xFFFFFFFFFFFFFFFD; -1 and -2 lie outside it
// and count as ordinary keys. The caller must check the namespace itself.
bool is_special_key(u64 key)
{
    return (s64)key >= -9 && (s64)key <= -3;
}

void wake_writer(mtlog_ctx *c)
{
    wake_up_interruptible(&c->mtw.wq);
}

void *vmkp_zalloc(size_t bytes)
{
    void *p = tsr_alloc_vmkp(bytes);
    if (p) memset(p, 0, bytes);
    return p;
}
} // namespace

// Both divisions round down. With wb_size 65536 and 8192 reserved, half is 28672, and 229376 / 24
// gives 9557 slots. A half below 3 bytes gives 0, which mt_update_map_desc_init refuses.
u32 mt_ring_slots(u32 wb_size, u32 reserved)
{
    const u32 half = (u32)(wb_size - reserved) / 2;
    return (u32)(8u * half) / 24u;
}

// ---- credits
int btu_mtlog_reserve_entries(ftl_instance *fi, u32 n, int)
{
    mtlog_ctx *c = ctx_must(fi);
    if (plat::fault_hit("ftl_mtlog_credits")) return -EAGAIN;
    // Without a limiter both reserve and return do nothing, which leaves the in_flight check in
    // get_map_buffer as the bound. With one, a credit stays taken until the slot is reaped, later
    // than in_flight drops, and so it also covers a slot whose upcall is still due.
    if (!c->credits.id) return 0;
    return rate_limit_get_credit(c->credits.id, n);
}

void btu_mtlog_return_entries(ftl_instance *fi, u32 n, int, int)
{
    if (!n) return;
    mtlog_ctx *c = ctx_must(fi);
    if (c->credits.id) rate_limit_add_credit(c->credits.id, n);
}

s64 mtlog_credits_left(const mtlog_ctx *c)
{
    if (!c->credits.id) return 0;
    return rate_limit_stats(c->credits.id, 6) >> 16;
}

// ---- producers
int get_map_buffer(ftl_instance *fi, u32 *first, u32 n, unsigned long *)
{
    // Returns with the ring lock held; the caller must end with one of the two puts. The result is
    // 1 when the claim reaches the last slot: with 100 slots, rear 98 and n 2 it returns 1 and
    // rear becomes 0.
    metalog_map_ring *r = ring_of(fi);
    FMM_ASSERT(n <= r->slots);
    spin_lock(&r->lock);
    if (r->in_flight + n > r->slots) {
        FMM_LOG(fi->dbg, 3, 'E', 8,
                "Trying to write logs beyond max possible total %u mcnt %u max %u rear %u front "
                "%u\n",
                r->in_flight, n, r->slots, r->rear, r->front);
        // The lock is dropped before the check fails, so that the failure is not raised with the
        // ring locked.
        spin_unlock(&r->lock);
        FMM_ASSERT(r->in_flight + n <= r->slots);
    }
    // Slots are cleared on every claim because they still hold the previous lap's update, callback
    // and old block.
    for (u32 i = 0; i < n; i++) {
        const u32 k = (r->rear + i) % r->slots;
        r->entry[k] = map_update_entry{};
        r->cb[k] = map_update_cb{};
        r->old_pbn[k] = 0;
        r->caller_class[k] = 0;
    }
    const u32 old = r->rear;
    *first = old;
    r->unconsumed += n;
    r->in_flight += n;
    r->handed_out += n;
    r->rear = (old + n) % r->slots;
    return (int)((old + n) / r->slots);
}

// The index wraps, so a producer may pass *first + i without caring about the end: with 100 slots,
// index 101 is slot 1. The same holds for the three lookups below.
map_update_entry *get_map_buf_from_index(ftl_instance *fi, u32 index)
{
    metalog_map_ring *r = ring_of(fi);
    return &r->entry[index % r->slots];
}
u32 *get_old_parr_buf_from_index(ftl_instance *fi, u32 index)
{
    metalog_map_ring *r = ring_of(fi);
    return &r->old_pbn[index % r->slots];
}
u32 *get_caller_buf_from_index(ftl_instance *fi, u32 index)
{
    metalog_map_ring *r = ring_of(fi);
    return &r->caller_class[index % r->slots];
}
map_update_cb *get_cb_buf_from_index(ftl_instance *fi, u32 index)
{
    metalog_map_ring *r = ring_of(fi);
    return &r->cb[index % r->slots];
}

void put_map_buffer(ftl_instance *fi, unsigned long *)
{
    mtlog_ctx *c = ctx_must(fi);
    // The count is published under the lock and before the wake-up; the writer's wait condition
    // reads this word, not the ring, and would otherwise go back to sleep.
    WRITE_ONCE(c->mtw.word, c->ring->unconsumed);
    spin_unlock(&c->ring->lock);
    wake_writer(c);
}

// Leaves mtw.word as it was, so the new slots do not make the ring look non-empty to the writer
// until a later put publishes the count. A batch that starts before then still takes them, since
// get_write_buffer reads unconsumed itself.
void put_map_buffer_nowakeup(ftl_instance *fi, unsigned long *)
{
    spin_unlock(&ring_of(fi)->lock);
}

// ---- the writer's side
int get_write_buffer(ftl_instance *fi, u32 *front, u32 *count)
{
    // Only looks: front and unconsumed stay as they are until put_write_buffer, so a second call
    // returns the same slots, plus any added behind them.
    metalog_map_ring *r = ring_of(fi);
    spin_lock(&r->lock);
    if (!r->unconsumed) {
        spin_unlock(&r->lock);
        return -ENOENT;
    }
    if (r->unconsumed > r->slots) {
        FMM_LOG(fi->dbg, 3, 'E', 8,
                "Ring buffer counts are not as expected valid %u total %u max %u front %u rear "
                "%u log_count %u\n",
                r->unconsumed, r->in_flight, r->slots, r->front, r->rear, r->unconsumed);
        spin_unlock(&r->lock);
        FMM_ASSERT(r->unconsumed <= r->slots);
    }
    *front = r->front;
    *count = r->unconsumed;
    spin_unlock(&r->lock);
    return 0;
}

void put_write_buffer(ftl_instance *fi, u32 front, u32 n, int status)
{
    mtlog_ctx *c = ctx_must(fi);
    metalog_map_ring *r = c->ring;
    if (!status) {
        // The slots between front and front + n belong to the writer until
        // they are retired below: no lock needed to read them.
        for (u32 i = 0; i < n; i++) {
            const u32 k = (front + i) % r->slots;
            const map_update_entry &e = r->entry[k];
            const bool real = e.ns != 0 || !is_special_key(e.lbn);
            // Old blocks are released only after a successful write. Deletes are left out because
            // apply_entry hands their old block to btu_trans_delete_one_lbn; segment events have
            // no old block to release.
            if (real && r->old_pbn[k] && e.pbn != 1) {
                btu_trans_invalidate_entry(fi, r->old_pbn[k], 0x20);
                __atomic_fetch_add(&c->invalidations, 1ull, __ATOMIC_RELAXED);
            }
        }
    }
    spin_lock(&r->lock);
    FMM_ASSERT(n <= r->in_flight && n <= r->unconsumed);
    // From here producers may be given these slots again as far as the counts go, so everything
    // read from the entries has to come before.
    r->in_flight -= n;
    r->unconsumed -= n;
    r->front = (r->front + n) % r->slots;
    WRITE_ONCE(c->mtw.word, r->unconsumed);
    spin_unlock(&r->lock);
}

void mt_queue_upcalls(ftl_instance *fi, u32 n)
{
    mtlog_ctx *c = ctx_must(fi);
    spin_lock(&c->upcall_lock);
    // The release order makes the statuses stored in the slots visible to a runner that sees the
    // new count.
    __atomic_fetch_add(&c->pending_upcalls, n, __ATOMIC_RELEASE);
    spin_unlock(&c->upcall_lock);
}

void btu_do_upcalls_if_needed(ftl_instance *fi, int limit, int no_wake)
{
    mtlog_ctx *c = mtlog_of(fi);
    if (!c || !c->ring || !__atomic_load_n(&c->pending_upcalls, __ATOMIC_ACQUIRE)) return;
    metalog_map_ring *r = c->ring;
    spin_lock(&c->upcall_lock);
    const u32 k = c->pending_upcalls;
    if (!k) {
        spin_unlock(&c->upcall_lock);
        return;
    }
    const u64 i = c->upcall_idx;
    u32 m = 0;
    int with_fn = 0;
    // Only slots with a callback count against the limit; those without are carried along. With
    // limit 2 and callbacks in slots 0, 3 and 4 of 5 pending, the loop stops at m = 4. A limit of
    // 0 or less claims nothing.
    while (limit > 0 && with_fn < limit && m < k) {
        if (r->cb[(i + m) % r->slots].done) with_fn++;
        m++;
    }
    // The range is claimed under the lock but the callbacks run after it is released, so two
    // runners can work on different ranges at once.
    c->upcall_idx = i + m;
    __atomic_fetch_sub(&c->pending_upcalls, m, __ATOMIC_RELAXED);
    spin_unlock(&c->upcall_lock);
    if (m) mt_do_cb_write_buffer(fi, i, m, 1, no_wake);
}

void btu_do_all_upcalls(ftl_instance *fi)
{
    mtlog_ctx *c = mtlog_of(fi);
    while (c && c->ring && __atomic_load_n(&c->pending_upcalls, __ATOMIC_ACQUIRE))
        btu_do_upcalls_if_needed(fi, 2, 1);
}

void mt_do_cb_write_buffer(ftl_instance *fi, u64 first, u32 n, int status, int no_wake)
{
    mtlog_ctx *c = ctx_must(fi);
    metalog_map_ring *r = c->ring;
    for (u32 i = 0; i < n; i++) {
        map_update_cb *cb = &r->cb[(first + i) % r->slots];
        // A positive status means that each slot reports its own; zero or a negative value, such
        // as -ENODEV at shutdown, goes to every callback alike.
        if (cb->done) cb->done(cb->arg, status > 0 ? cb->status : status);
        __atomic_store_n(&cb->done_flag, 1u, __ATOMIC_RELEASE);
    }
    __atomic_fetch_add(&c->awaiting_reap, n, __ATOMIC_RELEASE);
    if (no_wake != 1) wake_writer(c);
}

u32 mt_reap_upcalls(ftl_instance *fi)
{
    mtlog_ctx *c = ctx_must(fi);
    metalog_map_ring *r = c->ring;
    u32 n = 0;
    while (__atomic_load_n(&c->awaiting_reap, __ATOMIC_ACQUIRE)) {
        map_update_cb *cb = &r->cb[c->reap_idx % r->slots];
        // A later range may finish first. If slots 2 and 3 are done while 0 is still running,
        // awaiting_reap is 2 but nothing is reaped; once 0 and 1 finish, all four go.
        if (!__atomic_load_n(&cb->done_flag, __ATOMIC_ACQUIRE)) break;
        cb->done_flag = 0;
        c->reap_idx++;
        __atomic_fetch_sub(&c->awaiting_reap, 1u, __ATOMIC_RELAXED);
        n++;
    }
    // Credits go back last, after the flags are cleared, because a producer holding them may claim
    // and zero these very slots.
    btu_mtlog_return_entries(fi, n);
    return n;
}

void btu_mtlog_wake_mtw_thread_unconditional(ftl_instance *fi)
{
    mtlog_ctx *c = ctx_must(fi);
    // A positive force_wake makes has_work true even with an empty ring. The time stamp is not
    // renewed here, so the wake's age counts from the last stamped one.
    __atomic_fetch_add(&c->force_wake, 1, __ATOMIC_RELAXED);
    wake_writer(c);
}

void btu_mtlog_force_wake_mtw_thread(ftl_instance *fi, int no_wake, u32 n)
{
    mtlog_ctx *c = ctx_must(fi);
    // The stamp is stored ahead of the count, as force_wake_window measures the age of the request
    // from it.
    __atomic_store_n(&c->force_wake_ts, get_cycles(), __ATOMIC_RELAXED);
    __atomic_fetch_add(&c->force_wake, (s32)n, __ATOMIC_RELAXED);
    if (!no_wake) wake_writer(c);
}

// ---- life
int mt_update_map_desc_init(mtlog_ctx *ctx, u32, u32)
{
    ftl_instance *fi = ctx->fi;
    auto *r = static_cast<metalog_map_ring *>(kzalloc(sizeof(metalog_map_ring), GFP_KERNEL));
    if (!r) {
        FMM_LOG(fi->dbg, 3, 'E', 8, "Could not allocate the update map descriptor\n");
        return -ENOMEM;
    }
    spin_lock_init(&r->lock);
    r->slots = mt_ring_slots(fi->wb_size, fi->reserved_blks_per_wb * fi->blk_size);
    if (!r->slots) {
        kfree(r);
        return -EINVAL;
    }
    const u32 s = r->slots;
    r->entry = static_cast<map_update_entry *>(vmkp_zalloc((size_t)s * sizeof(map_update_entry)));
    if (!r->entry) FMM_LOG(fi->dbg, 3, 'E', 8, "Could not allocate buffer descriptors\n");
    // Each array is tried only if the one before it was obtained, and kzalloc left the pointers
    // null, so the single test of caller_class catches a failure at any step.
    if (r->entry)
        r->cb = static_cast<map_update_cb *>(vmkp_zalloc((size_t)s * sizeof(map_update_cb)));
    if (r->cb) r->old_pbn = static_cast<u32 *>(vmkp_zalloc((size_t)s * 4));
    if (r->old_pbn) r->caller_class = static_cast<u32 *>(vmkp_zalloc((size_t)s * 4));
    if (!r->caller_class) {
        mt_update_map_desc_deinit(r);
        return -ENOMEM;
    }
    // Set only when all arrays exist, so other code finds either a complete ring or none.
    ctx->ring = r;
    return 0;
}

// Accepts null and a partly built ring. The sizes passed to the free calls are worked out from
// slots, which must therefore keep its value from the allocation.
void mt_update_map_desc_deinit(metalog_map_ring *r)
{
    if (!r) return;
    const size_t s = r->slots;
    if (r->caller_class) tsr_free_vmkp(r->caller_class, s * 4);
    if (r->old_pbn) tsr_free_vmkp(r->old_pbn, s * 4);
    if (r->cb) tsr_free_vmkp(r->cb, s * sizeof(map_update_cb));
    if (r->entry) tsr_free_vmkp(r->entry, s * sizeof(map_update_entry));
    kfree(r);
}

} // namespace ncxv3
