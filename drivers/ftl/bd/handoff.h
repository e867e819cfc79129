// Hand-off workers: bios leave the submitting thread (the hypervisor's SCSI
// worlds) through one lock-free multi-producer, single-consumer queue per
// worker. Queue nodes come in batches, cached per CPU; when no node is free
// the submitter runs the request itself, so nothing is refused or dropped.
//
// A device embeds one handoff_context. Its SCSI path set-up calls
// handoff_init (one worker per completion world) and its path removal
// handoff_cleanup; the request entry calls do_handoff_enqueue and runs the
// bio inline when that answers -EBUSY.
#pragma once

#include <atomic>

#include "plat/kernel.h"
#include "proc_reg.h"

namespace ncxcommon
{
struct debugctrl;
}

namespace ncxv3
{
struct bio;
struct request_queue;
typedef int (*handoff_submit_fn)(request_queue *q, bio *b);

#define HANDOFF_MAX_WORKERS 8
#define HANDOFF_SLICE_US 150

struct handoff_node {
    std::atomic<handoff_node *> next;
    bio *b;
};

// A batch of free nodes, or (emptied) a header waiting for nodes again.
struct handoff_batch {
    handoff_node *last;
    handoff_node *first;
    handoff_batch *link;
};

struct handoff_worker;
struct workq_fns {
    void (*wake)(handoff_worker *w, void *data);
};

struct alignas(64) handoff_worker {
    std::atomic<handoff_node *> tail; // producers exchange it
    alignas(64) handoff_node *head;   // the worker's alone
    handoff_node stub;
    const workq_fns *fns;
    void *fns_data;
    struct handoff_context *ctx;
    int batch_size;
    handoff_node *ret_last, *ret_first; // nodes run, not yet back in a batch
    int ret_count;
    wait_queue_head_t wait;
    task_struct *thread;
    std::atomic<u64> processed;
};

// Two submitters may share a CPU number (it is a hint here): the busy flag
// keeps each cache's list whole; it is held for a few instructions.
struct alignas(64) handoff_cpu_cache {
    handoff_node *last, *first;
    u64 rotation;
    std::atomic<int> busy;
};

struct handoff_context {
    int workers;
    int batch_size;
    handoff_submit_fn direct_submit; // kept for the device; workers do not call it
    request_queue *queue;
    handoff_submit_fn run; // what a worker does with a bio
    int batch_count;
    int cpus;
    size_t block_size;
    void *block; // page-pool block: batch headers, node-array pointers, workers
    handoff_worker *worker;
    handoff_batch *batches;
    handoff_node **node_arrays;
    handoff_batch *free_head, *free_tail;
    handoff_batch *empty_head, *empty_tail;
    spinlock_t lock; // the two lists above
    void *cpu_block;
    handoff_cpu_cache *cpu;
    ncxcommon::proc_reg hm_stats;
    bool hm_stats_live;
    u64 stack_overflow_cnt;
    u64 force_handoff_cnt;
};

// 0, -EINVAL for more than HANDOFF_MAX_WORKERS, -ENOMEM, or the error of
// thread or register creation (all undone). Workers <= 0 leave the context
// zeroed. `run` is the device's request function without the outstanding
// count; `feature` owns "hm_stats".
int handoff_init(handoff_context *ctx, const char *name, int workers, int batch_size,
                 handoff_submit_fn direct_submit, request_queue *queue, handoff_submit_fn run,
                 ncxcommon::debugctrl *feature);
// Stops the workers (each after its queue is empty) and frees everything.
void handoff_cleanup(handoff_context *ctx);
// The queue depth the device's SCSI path may be given.
int handoff_max_outstanding(const handoff_context *ctx);
// 0 when queued, -EBUSY when no node is free (run it inline).
int do_handoff_enqueue(handoff_context *ctx, bio *b);
int thr_fun(void *worker);
void worker_wakeup_handler(handoff_worker *w, void *data);
int hm_stats_show(ncxcommon::proc_reg *reg, char *buf, int len);
int hm_stats_write(ncxcommon::proc_reg *reg, u64 value, const char *text, int len);
} // namespace ncxv3
