// Stand-in of the metadata-log writer until the records and the log's
// segments on flash land: the thread takes the slots from the ring in
// order, keeps them (mtlog_standin_applied) instead of writing records,
// unmaps a deleted block still mapped where the delete found it, retires
// the slots, runs their upcalls and reaps them, giving the credits back;
// stopping drains everything queued first. Retention and commit requests
// are answered after a pass. The collapse thread is a flag.
#include <new>

#include "btu_mtseg.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/fault.h"
#include "plat/sched.h"

namespace ncxv3
{
namespace
{
// Runs the metadata-log ring without flash: a worker thread empties the ring into memory and
// answers the callers that wait on it. Each wake-up copies the unconsumed slots into a batch,
// applies its deletes to the forward map, records it here and hands the slots back, then runs
// upcalls and reaps until the ring yields nothing more. Retention requests work as tickets: a
// caller raises ret_req, and the thread raises ret_done once its pass is over. This state has to
// exist before the thread starts and must outlive it.
struct writer_state {
    spinlock_t lock; // what follows
    std::vector<mtlog_applied> applied;
    u64 durable = 0;
    int write_status = 0, reserve_result = 0;
    u64 ret_req = 0, ret_done = 0;
    u32 ret_commit_req = 0; // commits among the requests not yet served
    u32 commits = 0, retentions = 0;
    wait_queue_head_t done_wq; // retention waiters
    bool gc_thread = false;
};

mtlog_ctx *must(ftl_instance *fi)
{
    mtlog_ctx *c = mtlog_of(fi);
    FMM_ASSERT(c);
    return c;
}

writer_state *ws_of(mtlog_ctx *c)
{
    FMM_ASSERT(c->writer);
    return static_cast<writer_state *>(c->writer);
}

bool has_work(mtlog_ctx *c, writer_state *w)
{
    // A reap waits for the oldest slot's upcall: its runner wakes us.
    const bool reap =
        __atomic_load_n(&c->awaiting_reap, __ATOMIC_ACQUIRE) &&
        __atomic_load_n(&c->ring->cb[c->reap_idx % c->ring->slots].done_flag, __ATOMIC_ACQUIRE);
    if (READ_ONCE(c->mtw.word) || reap || __atomic_load_n(&c->pending_upcalls, __ATOMIC_ACQUIRE))
        return true;
    // Retention callers raise ret_req from their own threads, so the two counters are compared
    // under the lock that guards both.
    spin_lock(&w->lock);
    const bool r = w->ret_req != w->ret_done;
    spin_unlock(&w->lock);
    return r;
}

// Acts only on slots whose new pbn is 1, the form a delete takes here, with an lbn below the
// special range. Any other slot returns without touching the map.
void apply_delete(ftl_instance *fi, const map_ring_slot &s)
{
    if (s.e.pbn != 1 || s.e.lbn >= SPECIAL_LBN_DATA_SEG || !fi->mod[FTL_MOD_TRANS]) return;
    btu_trans_lock_lbn(fi, s.e.ns, s.e.lbn);
    const u32 cur = btu_trans_read_map_pbn(fi, s.e.ns, s.e.lbn, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, 0, 0);
    // The read, the comparison and the write share one lbn lock. If old_pbn is 500 and the map now
    // holds 800, the mapping has changed since the delete and must stay; 0 means there is nothing
    // left to unmap.
    if (cur && cur == s.old_pbn) btu_trans_write_map_pbn(fi, s.e.ns, s.e.lbn, 0, 0, 0, 0);
    btu_trans_unlock_lbn(fi, s.e.ns, s.e.lbn);
}

// One batch: everything unconsumed, in ring order.
bool write_batch(ftl_instance *fi, mtlog_ctx *c, writer_state *w)
{
    u32 front = 0, n = 0;
    if (get_write_buffer(fi, &front, &n)) return false;
    // The status is sampled once, so a whole batch succeeds or fails together even if a test
    // changes it meanwhile.
    spin_lock(&w->lock);
    const int st = w->write_status;
    spin_unlock(&w->lock);
    metalog_map_ring *r = c->ring;
    std::vector<map_ring_slot> batch;
    batch.reserve(n);
    for (u32 i = 0; i < n; i++) {
        // Positions wrap at the ring size: with 8 slots, front 6 and n 4, the batch takes slots 6,
        // 7, 0 and 1.
        const u32 k = (front + i) % r->slots;
        // Set before the slot is copied, so the copy kept for tests carries the failure too.
        if (st) r->cb[k].status = st;
        batch.push_back(map_ring_slot{r->entry[k], r->cb[k], r->old_pbn[k], r->caller_class[k]});
    }
    for (const auto &s : batch)
        if (!st) apply_delete(fi, s);
    spin_lock(&w->lock);
    for (const auto &s : batch)
        w->applied.push_back(mtlog_applied{s, s.cb.status});
    w->durable += n;
    spin_unlock(&w->lock);
    c->maps_written += n;
    // The slots are retired and their upcalls queued only after the batch is recorded, so an
    // upcall that looks at the applied list already finds its own entry.
    put_write_buffer(fi, front, n, st);
    mt_queue_upcalls(fi, n);
    return true;
}

// Answers every ticket issued so far in one go. With ret_req 5, ret_done 2 and one commit among
// them, commits grows by 1 and retentions by 2, and waiters holding tickets 3 to 5 wake.
void serve_retention(writer_state *w)
{
    spin_lock(&w->lock);
    w->commits += w->ret_commit_req;
    w->retentions += (u32)(w->ret_req - w->ret_done) - w->ret_commit_req;
    w->ret_commit_req = 0;
    w->ret_done = w->ret_req;
    spin_unlock(&w->lock);
    wake_up_all(&w->done_wq);
}

bool retention_done(writer_state *w, u64 req)
{
    spin_lock(&w->lock);
    const bool r = w->ret_done >= req;
    spin_unlock(&w->lock);
    return r;
}

int mt_update_map_thread_fn(void *arg)
{
    auto *blk = static_cast<mtlog_thread_block *>(arg);
    ftl_instance *fi = blk->fi;
    mtlog_ctx *c = must(fi);
    writer_state *w = static_cast<writer_state *>(c->writer);
    for (;;) {
        (void)wait_event_interruptible(blk->wq, has_work(c, w) || kthread_should_stop());
        // Read before the drain, not after it: once stop is seen, a full pass still follows, so
        // whatever was queued before the stop request is handled before the thread returns.
        const bool stop = kthread_should_stop();
        // Starts true so that upcalls and reaping get a turn even when the wake-up brought no new
        // slots.
        bool more = true;
        while (more) {
            more = write_batch(fi, c, w);
            while (__atomic_load_n(&c->pending_upcalls, __ATOMIC_ACQUIRE))
                btu_do_upcalls_if_needed(fi, 2, 1);
            (void)mt_reap_upcalls(fi);
        }
        serve_retention(w);
        if (stop) return 0;
    }
}
} // namespace

int btu_mtlog_init_thread(ftl_instance *fi)
{
    mtlog_ctx *c = must(fi);
    FMM_ASSERT(!c->mtw.task);
    if (plat::fault_hit("ftl_mtlog_thread")) return -ENOMEM;
    return mt_create_worker_thread(fi, &c->mtw, mt_update_map_thread_fn, "ncx_mtw%s");
}

// May be called when no thread was started or it is already stopped. kthread_stop returns after
// the thread function has finished its last pass; clearing task lets btu_mtlog_init_thread run
// again.
void btu_mtlog_deinit_thread(ftl_instance *fi)
{
    mtlog_ctx *c = mtlog_of(fi);
    if (!c || !c->mtw.task) return;
    kthread_stop(c->mtw.task);
    c->mtw.task = nullptr;
}

int btu_mtlog_gc_init_thread(ftl_instance *fi)
{
    mtlog_ctx *c = must(fi);
    if (plat::fault_hit("ftl_mtlog_gc_thread")) return -ENOMEM;
    ws_of(c)->gc_thread = true;
    return 0;
}

void btu_mtlog_gc_deinit_thread(ftl_instance *fi)
{
    mtlog_ctx *c = mtlog_of(fi);
    if (c) ws_of(c)->gc_thread = false;
}

// Takes a ticket and wakes the worker. Only the worker thread serves tickets, so a caller that
// sets wait needs it running, or it sleeps for good.
void btu_initiate_metalog_retention(ftl_instance *fi, int commit, int wait)
{
    mtlog_ctx *c = must(fi);
    writer_state *w = ws_of(c);
    spin_lock(&w->lock);
    // The ticket and the commit count change under one lock hold, because serve_retention
    // subtracts one from the other.
    const u64 mine = ++w->ret_req;
    w->ret_commit_req += commit ? 1 : 0;
    spin_unlock(&w->lock);
    wake_up_interruptible(&c->mtw.wq);
    if (wait) wait_event(w->done_wq, retention_done(w, mine));
}

int mtlog_writer_init(mtlog_ctx *c)
{
    auto *w = new (std::nothrow) writer_state;
    if (!w) return -ENOMEM;
    spin_lock_init(&w->lock);
    init_waitqueue_head(&w->done_wq);
    c->writer = w;
    return 0;
}

// The worker keeps its own pointer to this state, so it has to be stopped first. A second call
// does nothing, since the pointer is cleared.
void mtlog_writer_release(mtlog_ctx *c)
{
    delete static_cast<writer_state *>(c->writer);
    c->writer = nullptr;
}

// ---- records for tests
std::vector<mtlog_applied> mtlog_standin_applied(ftl_instance *fi)
{
    writer_state *w = ws_of(must(fi));
    spin_lock(&w->lock);
    // Copied under the lock because the worker may be appending, which can move the vector's
    // storage.
    std::vector<mtlog_applied> a = w->applied;
    spin_unlock(&w->lock);
    return a;
}

// Takes the three locks one after another, never nested, so the figures may come from slightly
// different moments while the worker runs.
mtlog_standin_counts mtlog_standin_counts_of(ftl_instance *fi)
{
    mtlog_ctx *c = must(fi);
    writer_state *w = ws_of(c);
    mtlog_standin_counts k{};
    spin_lock(&c->ring->lock);
    k.reserved_slots = c->ring->unconsumed;
    spin_unlock(&c->ring->lock);
    spin_lock(&c->credits.lock);
    k.reserved = c->credits.taken;
    k.returned = c->credits.returned;
    spin_unlock(&c->credits.lock);
    spin_lock(&w->lock);
    k.durable = w->durable;
    k.commits = w->commits;
    k.retentions = w->retentions;
    spin_unlock(&w->lock);
    return k;
}

void mtlog_standin_set_write_status(ftl_instance *fi, int status)
{
    writer_state *w = ws_of(must(fi));
    spin_lock(&w->lock);
    w->write_status = status;
    spin_unlock(&w->lock);
}

void mtlog_standin_set_reserve_result(ftl_instance *fi, int result)
{
    writer_state *w = ws_of(must(fi));
    spin_lock(&w->lock);
    w->reserve_result = result;
    spin_unlock(&w->lock);
}

int mtlog_standin_reserve_result(mtlog_ctx *c)
{
    writer_state *w = static_cast<writer_state *>(c->writer);
    spin_lock(&w->lock);
    const int r = w->reserve_result;
    spin_unlock(&w->lock);
    return r;
}

} // namespace ncxv3
