// The scheduler's lock-free multi-producer single-consumer queue: producers
// append with one atomic exchange; one consumer at a time takes from the
// other end. A stub node keeps the queue non-empty so neither side ever
// sees a half-linked list. Nodes live inside their elements; the owner
// finds the element again with container_of.
#pragma once

#include <atomic>

#include "plat/kernel.h"

namespace NCX_NS
{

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
};
static_assert(offsetof(mpscq, tail) - offsetof(mpscq, head) >= 64);
static_assert(offsetof(mpscq, stub) - offsetof(mpscq, tail) >= 64);

struct mpscq_stat {
    u64 enq, deq, spins;
};

static inline int mpscq_init(mpscq *q)
{
    q->stub.next.store(nullptr, std::memory_order_relaxed);
    q->tail = &q->stub;
    q->head.store(&q->stub, std::memory_order_release);
    return 0;
}

// The elements belong to their owners.
static inline void mpscq_cleanup(mpscq *) {}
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
