// Hand-off workers of a block device.
#include "handoff.h"

#include <cstring>
#include <new>

#include "fmm_debug.h"
#include "tsr_malloc.h"

namespace ncxv3
{
using ncxcommon::proc_reg;
using ncxcommon::tsr_alloc_vmkp;
using ncxcommon::tsr_free_vmkp;

namespace
{
// Moves bios from submitting CPUs to worker threads, which pass them to the context's run
// callback. A producer takes a node from its CPU's cache, refilled a batch at a time from the
// shared free list, and links it to one worker's queue, which has many producers and one consumer.
// The worker unlinks nodes, collects the used ones privately and returns them as a batch, so the
// shared lock is taken about once per batch, not per bio. Producers must have stopped before
// cleanup, which drains the queues and then frees the nodes.
const workq_fns worker_fns = {worker_wakeup_handler};

// Rounds up to a multiple of 64: 0x1001 becomes 0x1040, while 0x1040 stays. The allocations leave
// spare bytes for this shift.
uintptr_t align64(uintptr_t p)
{
    return (p + 63) & ~uintptr_t(63);
}

// Producers move the tail first, so a node counts as queued even before its predecessor links to
// it.
bool queue_empty(handoff_worker *w)
{
    return w->tail.load(std::memory_order_acquire) == &w->stub;
}

// A producer swaps the tail before it stores the link, so a successor can exist while next is
// still null. Call this only when a successor is certain, or the loop never ends.
handoff_node *wait_next(handoff_node *n)
{
    handoff_node *next;
    while (!(next = n->next.load(std::memory_order_acquire)))
        cpu_relax();
    return next;
}

// Single consumer; the queue is not empty.
handoff_node *dequeue(handoff_worker *w)
{
    if (w->head == &w->stub) {
        w->head = wait_next(&w->stub);
        // Must be cleared before the stub can become the tail again; clearing it later could wipe
        // out a link a producer has just stored.
        w->stub.next.store(nullptr, std::memory_order_relaxed);
    }
    handoff_node *n = w->head;
    handoff_node *expect = n;
    // If n is the last node, the stub replaces it as tail and the queue is empty. Otherwise n is
    // held until its successor's link is in place, so no producer still writes to a node that is
    // handed out.
    if (n != w->tail.load(std::memory_order_acquire))
        w->head = wait_next(n);
    else if (w->tail.compare_exchange_strong(expect, &w->stub, std::memory_order_acq_rel))
        w->head = &w->stub;
    else
        w->head = wait_next(n); // a producer has the tail and is linking to us
    n->next.store(nullptr, std::memory_order_relaxed);
    return n;
}

// A node run by the worker goes back; every batch-size of them refills an
// emptied header and returns to the free list.
void give_back(handoff_worker *w, handoff_node *n)
{
    if (w->ret_last)
        w->ret_last->next.store(n, std::memory_order_relaxed);
    else
        w->ret_first = n;
    w->ret_last = n;
    // The chain is private to the worker, so no lock is needed until it is full: with a batch size
    // of 32, the first 31 nodes stop here.
    if (++w->ret_count < w->batch_size) return;
    handoff_context *ctx = w->ctx;
    unsigned long flags;
    spin_lock_irqsave(&ctx->lock, flags);
    handoff_batch *b = ctx->empty_head;
    // Without an emptied header the chain stays with the worker, and the next node returned tries
    // again.
    if (b) {
        ctx->empty_head = b->link;
        if (!ctx->empty_head) ctx->empty_tail = nullptr;
        b->first = w->ret_first;
        b->last = w->ret_last;
        b->link = nullptr;
        if (ctx->free_tail)
            ctx->free_tail->link = b;
        else
            ctx->free_head = b;
        ctx->free_tail = b;
        w->ret_first = w->ret_last = nullptr;
        w->ret_count = 0;
    }
    spin_unlock_irqrestore(&ctx->lock, flags);
}

// Once kthread_stop returns, the caller is the queue's only consumer and may use dequeue itself.
// `started` keeps a failed init away from workers that were never constructed.
void stop_workers(handoff_context *ctx, int started)
{
    for (int i = started - 1; i >= 0; i--) {
        handoff_worker *w = &ctx->worker[i];
        kthread_stop(w->thread);
        // A thread stopped before it first ran never ran its function: what
        // was queued to it runs here, so no request is lost.
        while (!queue_empty(w)) {
            handoff_node *n = dequeue(w);
            ctx->run(ctx->queue, n->b);
        }
    }
}

// Frees whole arrays, so it doesn't matter which list, cache or worker chain the nodes ended up
// in.
void free_arrays(handoff_context *ctx, int made)
{
    for (int i = made - 1; i >= 0; i--)
        kfree(ctx->node_arrays[i]);
}
} // namespace

// Equals the whole pool less batch_size - 1 nodes for each worker and for cpus - 2 CPU caches.
// With 2 workers, batches of 32 and 4 CPUs: 192 - 62 - 62 = 68.
int handoff_max_outstanding(const handoff_context *ctx)
{
    return ctx->workers + 2 * ctx->batch_size + ctx->cpus - 2;
}

void worker_wakeup_handler(handoff_worker *w, void *)
{
    wake_up_interruptible(&w->wait);
}

// Zero or fewer workers is a success that leaves the context zeroed, and do_handoff_enqueue then
// answers -EBUSY. Too many workers is refused before the context is touched; a later failure
// undoes everything and zeroes it.
int handoff_init(handoff_context *ctx, const char *, int workers, int batch_size,
                 handoff_submit_fn direct_submit, request_queue *queue, handoff_submit_fn run,
                 ncxcommon::debugctrl *feature)
{
    if (workers > HANDOFF_MAX_WORKERS) return -EINVAL;
    memset((void *)ctx, 0, sizeof(*ctx));
    if (workers <= 0) return 0;
    if (batch_size <= 0 || !run) return -EINVAL;
    ctx->workers = workers;
    ctx->batch_size = batch_size;
    ctx->direct_submit = direct_submit;
    ctx->queue = queue;
    ctx->run = run;
    ctx->cpus = num_online_cpus();
    ctx->batch_count = workers + ctx->cpus;
    spin_lock_init(&ctx->lock);

    size_t heads = ctx->batch_count * sizeof(handoff_batch);
    size_t ptrs = ctx->batch_count * sizeof(handoff_node *);
    // One block holds the batch headers, the array pointers and, from the next 64-byte boundary,
    // the workers; the 63 bytes pay for that rounding.
    ctx->block_size = heads + ptrs + 63 + workers * sizeof(handoff_worker);
    ctx->block = tsr_alloc_vmkp(ctx->block_size);
    int rc = -ENOMEM, made = 0, started = 0;
    if (!ctx->block) goto out;
    memset(ctx->block, 0, ctx->block_size);
    ctx->batches = (handoff_batch *)ctx->block;
    ctx->node_arrays = (handoff_node **)((char *)ctx->block + heads);
    ctx->worker = (handoff_worker *)align64((uintptr_t)ctx->block + heads + ptrs);

    for (; made < ctx->batch_count; made++) {
        auto *nodes = (handoff_node *)kzalloc(batch_size * sizeof(handoff_node), GFP_KERNEL);
        if (!nodes) goto out_arrays;
        ctx->node_arrays[made] = nodes;
        for (int j = 0; j + 1 < batch_size; j++)
            nodes[j].next.store(&nodes[j + 1], std::memory_order_relaxed);
        handoff_batch *b = &ctx->batches[made];
        b->first = &nodes[0];
        b->last = &nodes[batch_size - 1];
        if (ctx->free_tail)
            ctx->free_tail->link = b;
        else
            ctx->free_head = b;
        ctx->free_tail = b;
    }

    ctx->cpu_block = kzalloc((ctx->cpus + 1) * 64, GFP_KERNEL);
    if (!ctx->cpu_block) goto out_arrays;
    ctx->cpu = (handoff_cpu_cache *)align64((uintptr_t)ctx->cpu_block);
    for (int c = 0; c < ctx->cpus; c++) {
        new (&ctx->cpu[c]) handoff_cpu_cache();
        ctx->cpu[c].rotation = c;
    }

    for (; started < workers; started++) {
        handoff_worker *w = new (&ctx->worker[started]) handoff_worker();
        w->fns = &worker_fns;
        w->fns_data = w;
        w->ctx = ctx;
        w->batch_size = batch_size;
        // An empty queue has both ends at the stub, which must hold before the thread starts.
        w->tail.store(&w->stub, std::memory_order_relaxed);
        w->head = &w->stub;
        init_waitqueue_head(&w->wait);
        task_struct *t = kthread_create(thr_fun, w, "thr_fun");
        if (IS_ERR_OR_NULL(t)) {
            rc = t ? (int)PTR_ERR(t) : -ENOMEM;
            goto out_threads;
        }
        w->thread = t;
        wake_up_process(t);
    }

    rc = ncxcommon::init_reg_single2(0, &ctx->hm_stats, "hm_stats", 0, 0, feature, ctx);
    if (rc) goto out_threads;
    ctx->hm_stats.show = hm_stats_show;
    ctx->hm_stats.write = hm_stats_write;
    ctx->hm_stats_live = true;
    return 0;

// The labels undo the steps in reverse and fall through, with `started` and `made` telling how far
// each loop came.
out_threads:
    stop_workers(ctx, started);
    kfree(ctx->cpu_block);
out_arrays:
    free_arrays(ctx, made);
    tsr_free_vmkp(ctx->block, ctx->block_size);
out:
    memset((void *)ctx, 0, sizeof(*ctx));
    return rc ? rc : -EINVAL;
}

// The stats entry goes first because its handlers walk the workers. Zeroing the context at the end
// makes a second call return at once.
void handoff_cleanup(handoff_context *ctx)
{
    if (ctx->workers <= 0) return;
    if (ctx->hm_stats_live) ncxcommon::cleanup_some_registers2(&ctx->hm_stats, 1);
    stop_workers(ctx, ctx->workers);
    kfree(ctx->cpu_block);
    free_arrays(ctx, ctx->batch_count);
    tsr_free_vmkp(ctx->block, ctx->block_size);
    memset((void *)ctx, 0, sizeof(*ctx));
}

// On 0 the bio is queued for a worker; on -EBUSY, with no workers or no free node, it was not
// queued and stays with the caller.
int do_handoff_enqueue(handoff_context *ctx, bio *b)
{
    if (ctx->workers <= 0) return -EBUSY;
    handoff_cpu_cache *cc = &ctx->cpu[smp_processor_id() % ctx->cpus];
    // CPUs can share a cache through the modulo (with 4 caches, CPU 6 uses cache 2), so the flag
    // guards its node list and rotation.
    while (cc->busy.exchange(1, std::memory_order_acquire))
        cpu_relax();
    handoff_worker *w = &ctx->worker[cc->rotation++ % ctx->workers];
    if (!cc->first) {
        unsigned long flags;
        spin_lock_irqsave(&ctx->lock, flags);
        handoff_batch *bt = ctx->free_head;
        if (bt) {
            ctx->free_head = bt->link;
            if (!ctx->free_head) ctx->free_tail = nullptr;
            cc->first = bt->first;
            cc->last = bt->last;
            bt->first = bt->last = nullptr;
            bt->link = nullptr;
            if (ctx->empty_tail)
                ctx->empty_tail->link = bt;
            else
                ctx->empty_head = bt;
            ctx->empty_tail = bt;
        }
        spin_unlock_irqrestore(&ctx->lock, flags);
        if (!cc->first) {
            cc->busy.store(0, std::memory_order_release);
            return -EBUSY;
        }
    }
    handoff_node *n = cc->first;
    // The end is recognised by `last`, not by a null link.
    if (n == cc->last)
        cc->first = cc->last = nullptr;
    else
        cc->first = n->next.load(std::memory_order_relaxed);
    cc->busy.store(0, std::memory_order_release);

    n->b = b;
    n->next.store(nullptr, std::memory_order_relaxed);
    // The exchange releases the node's contents to the worker.
    handoff_node *prev = w->tail.exchange(n, std::memory_order_acq_rel);
    prev->next.store(n, std::memory_order_release);
    // Only a node that follows the stub found the queue empty and needs a wake-up; otherwise the
    // worker still has earlier nodes to take and reaches this one after them.
    if (prev == &w->stub) w->fns->wake(w, w->fns_data);
    return 0;
}

int thr_fun(void *arg)
{
    auto *w = (handoff_worker *)arg;
    handoff_context *ctx = w->ctx;
    const vmk_TimerCycles slice = vmk_TimerUSToTC(HANDOFF_SLICE_US);
    for (;;) {
        wait_event_interruptible(w->wait, kthread_should_stop() || !queue_empty(w));
        if (signal_pending(current)) {
            printk("KERNEL thread got interrupted\n");
            return -512;
        }
        vmk_TimerCycles start = vmk_GetTimerCycles();
        for (;;) {
            if (queue_empty(w)) {
                // A stop is honoured only with an empty queue, so bios already queued are run
                // first.
                if (kthread_should_stop()) return 0;
                break;
            }
            handoff_node *n = dequeue(w);
            // The bio is read before the node goes back, since a producer may then reuse the node
            // at once.
            bio *b = n->b;
            give_back(w, n);
            w->processed.fetch_add(1, std::memory_order_relaxed);
            ctx->run(ctx->queue, b);
            // Checked between bios, so a long run call is never cut short. The clock restarts
            // after the yield, so time spent away doesn't count against the next slice.
            if (vmk_GetTimerCycles() - start >= slice) {
                vmk_WorldYield();
                start = vmk_GetTimerCycles();
            }
        }
    }
}

int hm_stats_show(proc_reg *reg, char *buf, int len)
{
    auto *ctx = (handoff_context *)reg->data;
    int n = 0;
    auto put = [&](const char *fmt, auto... a) {
        // snprintf returns the length it wanted, so n can pass len; clamping it makes later lines
        // drop out instead of writing past the buffer.
        if (n < len) n += snprintf(buf + n, len - n, fmt, a...);
        if (n > len) n = len;
    };
    for (int i = 0; i < ctx->workers; i++)
        put("Worker%d rqs processed                = %llu\n", i,
            (unsigned long long)ctx->worker[i].processed.load(std::memory_order_relaxed));
    put("Handoff cnt(due to stak overflow)    = %llu\n",
        (unsigned long long)ctx->stack_overflow_cnt);
    put("Handoff cnt(due to force_handoff set)= %llu\n",
        (unsigned long long)ctx->force_handoff_cnt);
    return n;
}

// Whatever is written resets the per-worker counts; the two hand-off cause counters keep their
// values.
int hm_stats_write(proc_reg *reg, u64, const char *, int len)
{
    auto *ctx = (handoff_context *)reg->data;
    for (int i = 0; i < ctx->workers; i++)
        ctx->worker[i].processed.store(0, std::memory_order_relaxed);
    return len;
}
} // namespace ncxv3
