// The scheduler's lock-free multi-producer single-consumer queue: producers
// append with one atomic exchange; one consumer at a time takes from the
// other end. A stub node keeps the queue non-empty so neither side ever
// sees a half-linked list.
#pragma once

#include <atomic>

#include "plat/kernel.h"

namespace ncxv3
{

struct mpscq_node {
    std::atomic<mpscq_node *> next;
};

struct mpscq {
    std::atomic<mpscq_node *> head; // producers swap themselves in here
    mpscq_node *tail;               // the consumer's end
    mpscq_node stub;
};

} // namespace ncxv3
