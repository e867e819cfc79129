// A single-producer single-consumer queue of pointers: the DMA buffer
// pools keep their free buffers in one. The two indexes sit on cache lines
// of their own so the producer and the consumer do not share one.
#pragma once

#include "plat/types.h"

namespace ncxv2
{

struct spscq {
    void **slots; // `capacity` entries, zeroed
    alignas(64) u64 prod;
    alignas(64) u64 cons;
    alignas(64) u32 capacity;
};

// 0, or -ENOMEM (-EINVAL for a capacity below 1) with the slot array
// cleared.
int spscq_init(spscq *q, s32 capacity);
void spscq_cleanup(spscq *q);

} // namespace ncxv2
