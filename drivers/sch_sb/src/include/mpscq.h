// The scheduler's lock-free multi-producer single-consumer queue: producers
// append with one atomic exchange; one consumer at a time takes from the
// other end. A stub node keeps the queue non-empty so neither side ever
// sees a half-linked list. Nodes live inside their elements; the owner
// finds the element again with container_of.
#pragma once

#include <atomic>

#include "fmm_debug.h"
#include "plat/kernel.h"

namespace NCX_NS
{

struct mpscq;
// What clean-up does with a queue that still holds nodes: the generation's
// choice. The third leaves the nodes to their owners; the second stops the
// card, since requests were lost.
typedef void (*mpscq_not_empty_fn)(mpscq *q);

struct mpscq_node {
    std::atomic<mpscq_node *> next;
};

// Producers, the consumer and the stub each on a cache line of their own:
// 64 bytes apart, by padding rather than alignment, since queues live inside
// records that the module heap hands out 16-byte aligned.
struct mpscq {
    std::atomic<mpscq_node *> head; // producers swap themselves in here
    u8 pad0[64 - sizeof(void *)];
    mpscq_node *tail; // the consumer's end
    u8 pad1[64 - sizeof(void *)];
    mpscq_node stub;
    u32 *frozen; // the owning device's frozen flag, or null
    ncxcommon::debugctrl *feature;
    mpscq_not_empty_fn not_empty; // null: clean-up checks nothing
};
static_assert(offsetof(mpscq, tail) - offsetof(mpscq, head) >= 64);
static_assert(offsetof(mpscq, stub) - offsetof(mpscq, tail) >= 64);

struct mpscq_stat {
    u64 enq, deq, spins;
};

static inline int mpscq_init(mpscq *q)
{
    q->frozen = nullptr;
    q->feature = nullptr;
    q->not_empty = nullptr;
    q->stub.next.store(nullptr, std::memory_order_relaxed);
    q->tail = &q->stub;
    q->head.store(&q->stub, std::memory_order_release);
    return 0;
}

static inline bool mpscq_empty(mpscq *q)
{
    return q->head.load(std::memory_order_acquire) == &q->stub;
}

// The elements belong to their owners; a queue given a not-empty action
// runs it when nodes are left.
static inline void mpscq_cleanup(mpscq *q)
{
    if (q->not_empty && !mpscq_empty(q)) q->not_empty(q);
}
static inline void mpscq_reset_stat(mpscq *) {}
static inline void mpscq_get_stat(mpscq *, mpscq_stat *st)
{
    *st = {};
}

// Any thread, any number at once.
static inline void mpscq_append(mpscq *q, mpscq_node *n)
{
    n->next.store(nullptr, std::memory_order_relaxed);
    mpscq_node *prev = q->head.exchange(n, std::memory_order_acq_rel);
    prev->next.store(n, std::memory_order_release);
}

// The oldest node without taking it; the consumer's side, one at a time.
// The spin lasts only while a producer is between its exchange and its link.
static inline mpscq_node *mpscq_peek(mpscq *q)
{
    if (q->head.load(std::memory_order_acquire) == &q->stub) return nullptr;
    mpscq_node *c = q->tail;
    if (c == &q->stub) {
        mpscq_node *n;
        while (!(n = q->stub.next.load(std::memory_order_acquire)))
            cpu_relax();
        q->tail = n;
        q->stub.next.store(nullptr, std::memory_order_relaxed);
        c = n;
    }
    return c;
}

// One consumer at a time. The spins last only while a producer is between
// its exchange and its link.
static inline mpscq_node *mpscq_take(mpscq *q)
{
    mpscq_node *c = mpscq_peek(q);
    if (!c) return nullptr;
    mpscq_node *last = c;
    if (q->head.load(std::memory_order_acquire) == c &&
        q->head.compare_exchange_strong(last, &q->stub, std::memory_order_acq_rel)) {
        q->tail = &q->stub;
        return c;
    }
    mpscq_node *n;
    while (!(n = c->next.load(std::memory_order_acquire)))
        cpu_relax();
    q->tail = n;
    return c;
}

} // namespace NCX_NS
