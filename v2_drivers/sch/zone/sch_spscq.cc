// The pools' single-producer single-consumer queue: set-up and release.
#include "spscq.h"

#include <cerrno>

#include "plat/mem.h"

namespace ncxv2
{

// Sets the queue up empty with a zeroed slot array and frees it again; capacity is stored only
// once the array exists, so a failed set-up leaves zero.
int spscq_init(spscq *q, s32 capacity)
{
    q->slots = nullptr;
    q->prod = q->cons = 0;
    q->capacity = 0;
    if (capacity < 1) return -EINVAL;
    q->slots = (void **)kzalloc(sizeof(void *) * (size_t)capacity, GFP_KERNEL);
    if (!q->slots) return -ENOMEM;
    q->capacity = (u32)capacity;
    return 0;
}

void spscq_cleanup(spscq *q)
{
    kfree(q->slots);
    q->slots = nullptr;
    q->capacity = 0;
}

} // namespace ncxv2
