// The reverse map's nodes read back at start-up and replayed into the
// forward map: asynchronous reads spread over the pools (at most two in
// flight per pool, near the replay front), and workers that walk the nodes
// in log order, each replaying its own range of logical blocks, so the
// writes of one block always come from one thread in log order.
#include <cstring>

#include "btu_fseg.h"
#include "btu_trans.h"
#include "fmm_log.h"
#include "plat/sched.h"
#include "qftl_btu.h"
#include "qtree_flash.h"

namespace ncxv3
{
using namespace qtf_detail;

namespace
{
constexpr u32 PER_POOL = 2;

struct l0_read;

struct l0_read_ctx {
    l0_read *s;
    qtf_l1_entry *e;
    u32 pool;
    u32 next_free;
    rmap_read_request rq;
};

struct l0_worker {
    l0_read *s;
    u64 first, last;
    list_head *cur;
    task_struct *task;
};

// The state one start-up read shares between the reader, the workers and
// the read completions.
struct l0_read {
    qtf_tree *t;
    u32 workers;
    u32 *refs;     // by node: workers still to replay it
    u32 *inflight; // by pool
    list_head **cursor;
    u32 pools;
    u32 slots, free_slots;
    l0_read_ctx *ctx;
    u32 ctx_free; // free list through next_free, ~0u at its end
    spinlock_t lock;
    wait_queue_head_t node_wq; // workers: a node arrived, or an error
    wait_queue_head_t room_wq; // the reader: a slot, room, progress
    u32 total, replayed, held, running;
    u64 front_seq;
    int first_err;
};

u32 state_of(const qtf_l1_entry *e)
{
    return (u32)(__atomic_load_n(&e->node, __ATOMIC_ACQUIRE) & QTF_NS_MASK);
}

u8 *buf_of(const qtf_l1_entry *e)
{
    return reinterpret_cast<u8 *>(__atomic_load_n(&e->node, __ATOMIC_ACQUIRE) &
                                  ~(uintptr_t)QTF_NS_MASK);
}

void set_node(qtf_l1_entry *e, void *buf, uintptr_t state)
{
    __atomic_store_n(&e->node, reinterpret_cast<uintptr_t>(buf) | state, __ATOMIC_RELEASE);
}

bool readable(const qtf_l1_entry *e)
{
    return e->node_num != QTF_NODE_NEVER && e->node_num != QTF_NODE_DROPPED;
}

qtf_l1_entry *entry(list_head *pos)
{
    return list_entry(pos, qtf_l1_entry, order);
}

u32 pool_of(const l0_read *s, const qtf_l1_entry *e)
{
    const u64 bytes = s->t->p.pool_bytes;
    const u64 p = bytes ? (u64)e->node_num * s->t->p.node_size / bytes : 0;
    return p < s->pools ? (u32)p : s->pools - 1;
}

void record_error(l0_read *s, int rc)
{
    spin_lock(&s->lock);
    if (!s->first_err) s->first_err = rc;
    spin_unlock(&s->lock);
    wake_up_all(&s->node_wq);
    wake_up_all(&s->room_wq);
}

int error_of(l0_read *s)
{
    return __atomic_load_n(&s->first_err, __ATOMIC_ACQUIRE);
}

void read_done(ftl_instance *, int status, void *arg)
{
    auto *c = static_cast<l0_read_ctx *>(arg);
    l0_read *s = c->s;
    qtf_l1_entry *e = c->e;
    FMM_ASSERT(state_of(e) == QTF_NS_READING);
    spin_lock(&s->lock);
    WRITE_ONCE(s->inflight[c->pool], s->inflight[c->pool] - 1);
    set_node(e, buf_of(e), status ? QTF_NS_FAILED : QTF_NS_LOADED);
    c->next_free = s->ctx_free;
    s->ctx_free = (u32)(c - s->ctx);
    WRITE_ONCE(s->free_slots, s->free_slots + 1);
    // Woken under the lock, as a worker's end: the caller may free the state
    // once it sees the reads idle and has taken the lock.
    wake_up_all(&s->node_wq);
    wake_up_all(&s->room_wq);
    spin_unlock(&s->lock);
}

// One node read: a context, a node buffer, the read. A read the layer
// refuses fails the node.
int fire(l0_read *s, qtf_l1_entry *e, u32 pool)
{
    qtf_tree *t = s->t;
    void *buf = alloc_l0_node(t, 1);
    if (!buf) return -ENOMEM;
    spin_lock(&s->lock);
    if (s->ctx_free == ~0u || !s->free_slots) {
        spin_unlock(&s->lock);
        qtf_free_l0_node(t, buf);
        return -ENOMEM;
    }
    l0_read_ctx *c = &s->ctx[s->ctx_free];
    s->ctx_free = c->next_free;
    WRITE_ONCE(s->free_slots, s->free_slots - 1);
    WRITE_ONCE(s->inflight[pool], s->inflight[pool] + 1);
    WRITE_ONCE(s->held, s->held + 1);
    spin_unlock(&s->lock);
    c->s = s, c->e = e, c->pool = pool;
    c->rq = rmap_read_request{read_done, c, nullptr, nullptr, nullptr};
    set_node(e, buf, QTF_NS_READING);
    const int rc = t->p.mseg_read(t->p.fi, buf, e->node_num, e->crc, 0, t->epn, &c->rq);
    if (rc) {
        FMM_LOG(t->p.dbg, 3, 'E', 0, "rmap node %u read failed %d\n", e->l0_idx, rc);
        read_done(t->p.fi, rc, c);
    }
    return rc;
}

// Waits for room in the node cache while workers hold more than it has.
int wait_room(l0_read *s)
{
    if (s->workers < 2) return 0;
    wait_event(s->room_wq, READ_ONCE(s->held) <= s->t->p.cache_size || error_of(s));
    return error_of(s);
}

bool slot_free(l0_read *s)
{
    return READ_ONCE(s->free_slots) > 0;
}

int fire_reads(l0_read *s, bool sequential, list_head **seq_cur, bool *none)
{
    qtf_tree *t = s->t;
    list_head *end = &t->order_list;
    *none = true;
    if (sequential) {
        list_head *pos = *seq_cur;
        for (; pos != end && slot_free(s); pos = pos->next) {
            qtf_l1_entry *e = entry(pos);
            if (!readable(e) || state_of(e) != QTF_NS_NONE) continue;
            if (int rc = wait_room(s)) return rc;
            if (int rc = fire(s, e, pool_of(s, e))) return rc;
            *none = false;
        }
        *seq_cur = pos;
        return 0;
    }
    // The read-ahead window, kept from wrapping: a log whose sequence runs
    // up to the top of its range would otherwise fire nothing, for ever.
    const u64 front = READ_ONCE(s->front_seq);
    for (u32 p = 0; p < s->pools; p++) {
        list_head *pos = s->cursor[p];
        for (; pos != end; pos = pos->next) {
            qtf_l1_entry *e = entry(pos);
            if (!readable(e) || state_of(e) != QTF_NS_NONE || pool_of(s, e) != p) continue;
            const bool beyond = e->seq >= front && e->seq - front >= t->p.cache_size;
            if (beyond || !slot_free(s) || READ_ONCE(s->inflight[p]) >= PER_POOL) break;
            if (int rc = wait_room(s)) return rc;
            if (int rc = fire(s, e, p)) return rc;
            *none = false;
        }
        s->cursor[p] = pos;
    }
    return 0;
}

bool in_range(const l0_worker *w, u32 ns, u64 lbn)
{
    const s64 k = (s64)lbn;
    if (ns == 0 && k >= -9 && k <= -3) return w->first == 0;
    return lbn >= w->first && lbn <= w->last;
}

int replay_entries(l0_worker *w, qtf_l1_entry *e)
{
    qtf_tree *t = w->s->t;
    const u8 *buf = buf_of(e);
    const u64 base = (u64)e->l0_idx * t->epn;
    for (u32 i = 0; i < t->epn; i++) {
        if (is_empty(t, buf, i)) continue;
        const u32 ns = get_ns(t, buf, i);
        const u64 lbn = get_lbn(t, buf, i);
        if (!in_range(w, ns, lbn)) continue;
        const u32 w2 = get_w2(t, buf, i);
        const u32 attr = t->esize == 16 ? (t->p.attribute ? w2 : 0) : w2;
        if (int rc = t->p.process_lbn(t->p.fi, (u32)(base + i), ns, lbn, w2, attr)) return rc;
    }
    return 0;
}

// The last worker to replay a node frees it and counts it.
void node_done(l0_read *s, qtf_l1_entry *e)
{
    qtf_tree *t = s->t;
    if (s->workers > 1 && __atomic_sub_fetch(&s->refs[e->l0_idx], 1u, __ATOMIC_ACQ_REL)) return;
    if (e->l0_idx >= t->real_nodes && t->vbitmap) {
        const u32 v = e->l0_idx - t->real_nodes;
        spin_lock(&t->vlock);
        if (t->vbitmap[v / 64] & (1ull << (v % 64))) {
            t->vbitmap[v / 64] &= ~(1ull << (v % 64));
            t->vfree--;
        }
        spin_unlock(&t->vlock);
    }
    u8 *buf = buf_of(e);
    set_node(e, nullptr, QTF_NS_REPLAYED);
    if (buf) qtf_free_l0_node(t, buf);
    spin_lock(&s->lock);
    WRITE_ONCE(s->replayed, s->replayed + 1);
    if (buf) WRITE_ONCE(s->held, s->held - 1);
    spin_unlock(&s->lock);
    wake_up_all(&s->room_wq);
}

// Replays from the worker's cursor. Inline (one worker) a node not loaded
// yet ends the pass with 1; a worker thread waits for it.
int replay_pass(l0_worker *w)
{
    l0_read *s = w->s;
    list_head *end = &s->t->order_list;
    u32 n = 0;
    for (; w->cur != end; w->cur = w->cur->next) {
        qtf_l1_entry *e = entry(w->cur);
        if (readable(e)) {
            if (s->workers > 1) {
                spin_lock(&s->lock);
                if (e->seq > s->front_seq) WRITE_ONCE(s->front_seq, e->seq);
                spin_unlock(&s->lock);
                wake_up_all(&s->room_wq);
                if (wait_event_interruptible(s->node_wq,
                                             state_of(e) >= QTF_NS_LOADED || error_of(s)))
                    return -EINTR;
                if (error_of(s)) return error_of(s);
            } else {
                WRITE_ONCE(s->front_seq, e->seq);
                if (state_of(e) < QTF_NS_LOADED) return 1;
            }
            if (state_of(e) == QTF_NS_FAILED) return -EIO;
            if (int rc = replay_entries(w, e)) return rc;
        }
        node_done(s, e);
        if (++n % 10 == 0) cond_resched();
    }
    return 0;
}

int process_l1_entries_thread_fn(void *arg)
{
    auto *w = static_cast<l0_worker *>(arg);
    l0_read *s = w->s;
    const int rc = replay_pass(w);
    if (rc) record_error(s, rc);
    // The wake-up stays under the lock: the caller takes the lock once it
    // sees none running, so it cannot free the state while this touches it.
    spin_lock(&s->lock);
    WRITE_ONCE(s->running, s->running - 1);
    wake_up_all(&s->room_wq);
    spin_unlock(&s->lock);
    return 0;
}

bool reads_idle(l0_read *s)
{
    return READ_ONCE(s->free_slots) == s->slots;
}

int run_reader(l0_read *s, l0_worker *w)
{
    qtf_tree *t = s->t;
    bool sequential = false;
    list_head *seq_cur = t->order_list.next;
    int rc = 0;
    while (READ_ONCE(s->replayed) < s->total && !rc && !(rc = error_of(s))) {
        wait_event(s->room_wq, slot_free(s) || error_of(s));
        if (s->workers == 1 && !sequential && READ_ONCE(s->held) >= t->p.cache_size / 2) {
            sequential = true;
            seq_cur = w[0].cur;
        }
        const u32 before = READ_ONCE(s->free_slots), done = READ_ONCE(s->replayed);
        const u64 front = READ_ONCE(s->front_seq);
        bool none = true;
        if ((rc = fire_reads(s, sequential, &seq_cur, &none))) break;
        if (s->workers == 1) {
            const int r = replay_pass(&w[0]);
            if (r < 0) rc = r;
            // Nothing fired and the next node still at the card: wait
            // for it rather than spin.
            if (r > 0 && none)
                wait_event(s->room_wq, READ_ONCE(s->free_slots) > before || reads_idle(s));
        } else if (none) {
            // Nothing to fire: a read to end, or the workers to move on
            // (a front that moved opens the read-ahead window further).
            wait_event(s->room_wq, READ_ONCE(s->free_slots) > before ||
                                       READ_ONCE(s->replayed) != done ||
                                       READ_ONCE(s->front_seq) != front || error_of(s) ||
                                       !READ_ONCE(s->running));
            if (!READ_ONCE(s->running) && READ_ONCE(s->replayed) < s->total && !error_of(s))
                rc = -EIO;
        }
        cond_resched();
    }
    return rc;
}
} // namespace

int read_l0_nodes(qtf_tree *t)
{
    if (list_empty(&t->order_list)) return 0;
    l0_read s{};
    s.t = t;
    s.workers = (u32)(num_init_thrs >= 1 && num_init_thrs <= 8 ? num_init_thrs : 1);
    s.pools = t->p.pools ? t->p.pools : 1;
    spin_lock_init(&s.lock);
    init_waitqueue_head(&s.node_wq);
    init_waitqueue_head(&s.room_wq);
    s.inflight = static_cast<u32 *>(kcalloc(s.pools, sizeof(u32), GFP_KERNEL));
    if (!s.inflight)
        FMM_LOG(t->p.dbg, 3, 'E', 0, "Memory allocation failed for per_du_iocnt_arr %ld\n",
                (long)(s.pools * sizeof(u32)));
    s.cursor = static_cast<list_head **>(kcalloc(s.pools, sizeof(list_head *), GFP_KERNEL));
    if (!s.cursor)
        FMM_LOG(t->p.dbg, 3, 'E', 0, "Memory allocation failed for per_du_l1e_ptr_arr %ld\n",
                (long)(s.pools * sizeof(list_head *)));
    s.refs = static_cast<u32 *>(kcalloc(t->max_nodes, sizeof(u32), GFP_KERNEL));
    if (!s.refs)
        FMM_LOG(t->p.dbg, 3, 'E', 0, "Memory allocation failed for l1e_thr_ref_count_arr %lld\n",
                (long long)t->max_nodes * (long long)sizeof(u32));
    s.slots = t->p.read_ctxs < PER_POOL * s.pools ? t->p.read_ctxs : PER_POOL * s.pools;
    if (!s.slots) s.slots = 1;
    s.free_slots = s.slots;
    s.ctx = static_cast<l0_read_ctx *>(kcalloc(s.slots, sizeof(l0_read_ctx), GFP_KERNEL));
    if (!s.ctx)
        FMM_LOG(t->p.dbg, 3, 'E', 0, "NCX_KMEM_CACHE_CREATE for %s failed\n", t->p.rioctx_name);
    auto *w = static_cast<l0_worker *>(kcalloc(s.workers, sizeof(l0_worker), GFP_KERNEL));
    int rc = s.inflight && s.cursor && s.refs && s.ctx && w ? 0 : -ENOMEM;
    if (!rc) {
        for (u32 i = 0; i < s.slots; i++)
            s.ctx[i].next_free = i + 1 < s.slots ? i + 1 : ~0u;
        s.ctx_free = 0;
        qtf_l1_entry *e;
        list_for_each_entry(e, &t->order_list, order)
        {
            s.total++;
            if (s.workers > 1) s.refs[e->l0_idx] = s.workers;
        }
        for (u32 p = 0; p < s.pools; p++)
            s.cursor[p] = t->order_list.next;
        // The front starts at the log's first node, whatever its sequence.
        s.front_seq = entry(t->order_list.next)->seq;
        // The keys' logical blocks run up to the tree's largest value.
        const u64 nlbn = (u64)t->p.max_value + 1;
        for (u32 i = 0; i < s.workers; i++) {
            w[i].s = &s;
            w[i].cur = t->order_list.next;
            const bool last = i + 1 == s.workers;
            if (!btu_lbn_split(nlbn, s.workers, i, last, &w[i].first, &w[i].last))
                w[i].first = last ? (u64)i * (nlbn / s.workers) : 1, w[i].last = 0;
            // The last range takes every key beyond it (namespaces).
            if (last) w[i].last = ~0ull;
        }
        for (u32 i = 0; s.workers > 1 && i < s.workers; i++) {
            spin_lock(&s.lock);
            WRITE_ONCE(s.running, s.running + 1);
            spin_unlock(&s.lock);
            task_struct *k =
                kthread_run(process_l1_entries_thread_fn, &w[i], "process_l1_entries_thread_fn");
            if (IS_ERR(k)) {
                FMM_LOG(t->p.dbg, 3, 'E', 0, "Thread creaction failed with err %d\n",
                        (int)PTR_ERR(k));
                spin_lock(&s.lock);
                WRITE_ONCE(s.running, s.running - 1);
                spin_unlock(&s.lock);
                record_error(&s, (int)PTR_ERR(k));
                break;
            }
            w[i].task = k;
        }
        rc = run_reader(&s, w);
        wait_event(s.room_wq, reads_idle(&s));
        if (s.workers > 1) {
            if (rc) record_error(&s, rc);
            wait_event(s.room_wq, !READ_ONCE(s.running));
        }
        spin_lock(&s.lock); // the last read's and worker's wake-ups are over
        spin_unlock(&s.lock);
        if (!rc) rc = error_of(&s);
    }
    if (rc) {
        qtf_l1_entry *e;
        list_for_each_entry(e, &t->order_list, order)
        {
            const u32 st = state_of(e);
            if (st != QTF_NS_LOADED && st != QTF_NS_FAILED) continue;
            u8 *buf = buf_of(e);
            set_node(e, nullptr, QTF_NS_REPLAYED);
            if (buf) qtf_free_l0_node(t, buf);
        }
    }
    kfree(w);
    kfree(s.ctx);
    kfree(s.refs);
    kfree(s.cursor);
    kfree(s.inflight);
    return rc;
}

} // namespace ncxv3
