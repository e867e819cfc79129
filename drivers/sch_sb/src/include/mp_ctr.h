// Per-CPU statistics counters: every CPU adds to a slot of its own and a
// reader sums the slots, so the I/O paths share no cache line. A group keeps
// a whole set of counters per CPU in a 64-byte aligned block.
//
// Nothing here knows a driver's types: both generations build their counter
// sets on it (the third's are in sch_ctrs.h).
#pragma once

#include <atomic>

#include "plat/kernel.h"

namespace NCX_NS
{

// One slot per CPU, num_online_cpus() of them when created.
struct mp_ctr {
    u64 *slots;
};

struct mp_ctr_percpu {
    u64 *slots; // `count` counters, starting on a 64-byte boundary
    u32 offset; // from the allocation's start to `slots`
};

#define MP_CTR_GRP_MAX 41    // the third generation's most counters in a group
#define MP_CTR_GRP_MAX_V2 39 // the second's
#define MP_CTR_ALL 0x7fffffff

struct mp_ctr_grp {
    mp_ctr_percpu **percpu; // one record per CPU
    s32 count;
};

// Two threads may share a CPU number, so the add is a relaxed atomic one:
// no ordering, and still no shared line between CPUs.
inline void mp_ctr_add(mp_ctr *c, u64 n)
{
    std::atomic_ref<u64>(c->slots[smp_processor_id()]).fetch_add(n, std::memory_order_relaxed);
}
inline void mp_ctr_grp_add(mp_ctr_grp *g, int idx, u64 n)
{
    std::atomic_ref<u64>(g->percpu[smp_processor_id()]->slots[idx])
        .fetch_add(n, std::memory_order_relaxed);
}

// 0, or -ENOMEM with the counter left NULL.
int mp_ctr_init_ctrs(mp_ctr *c);
void mp_ctr_reset_ctrs(mp_ctr *c);
void mp_ctr_cleanup_ctrs(mp_ctr *c);
u64 mp_ctr_get_val(const mp_ctr *c);

// 0, -EINVAL above `max` counters (the generation's limit), -ENOMEM with
// nothing left allocated.
int mp_ctr_grp_init_ctrs(mp_ctr_grp *g, int count, int max = MP_CTR_GRP_MAX);
// MP_CTR_ALL zeroes every counter.
void mp_ctr_grp_reset_ctrs(mp_ctr_grp *g, int idx);
u64 mp_ctr_grp_get_val(const mp_ctr_grp *g, int idx);
void mp_ctr_grp_cleanup_ctrs(mp_ctr_grp *g);

} // namespace NCX_NS
