/*
 * Spreads each counter over one u64 slot per online CPU and adds the slots up when the value is
 * asked for. A plain counter is one array; a group gives each CPU a record whose block holds one
 * slot per counter. A group must be initialized before it is reset or read, while a plain counter
 * without slots reads as 0. Slots are read and cleared with relaxed atomics, so a sum taken during
 * updates is not a snapshot of one moment.
 */
#include "mp_ctr.h"

#include <cstring>

#include "fmm_log.h"
#include "tsr_malloc.h"

namespace NCX_NS
{

namespace
{
void alloc_failed()
{
    FMM_ERR(nullptr, "Memory Allocation failure during initialization.\n");
}

u64 load(const u64 *slot)
{
    return std::atomic_ref<const u64>(*slot).load(std::memory_order_relaxed);
}
void store0(u64 *slot)
{
    std::atomic_ref<u64>(*slot).store(0, std::memory_order_relaxed);
}
} // namespace

// ---- single counters

int mp_ctr_init_ctrs(mp_ctr *c)
{
    c->slots = (u64 *)kcalloc(num_online_cpus(), sizeof(u64), GFP_KERNEL);
    if (!c->slots) {
        alloc_failed();
        return -ENOMEM;
    }
    return 0;
}

void mp_ctr_reset_ctrs(mp_ctr *c)
{
    if (!c->slots) return;
    for (int i = 0; i < num_online_cpus(); i++)
        store0(&c->slots[i]);
}

void mp_ctr_cleanup_ctrs(mp_ctr *c)
{
    kfree(c->slots);
    c->slots = nullptr;
}

u64 mp_ctr_get_val(const mp_ctr *c)
{
    if (!c->slots) return 0;
    u64 sum = 0;
    for (int i = 0; i < num_online_cpus(); i++)
        sum += load(&c->slots[i]);
    return sum;
}

// ---- groups

int mp_ctr_grp_init_ctrs(mp_ctr_grp *g, int count, int max)
{
    if (count > max || count < 0) return -EINVAL;
    const int n = num_online_cpus();
    g->count = count;
    g->percpu = (mp_ctr_percpu **)kcalloc(n, sizeof(mp_ctr_percpu *), GFP_KERNEL);
    if (!g->percpu) {
        alloc_failed();
        return -ENOMEM;
    }
    const size_t bytes = (size_t)count * sizeof(u64);
    for (int cpu = 0; cpu < n; cpu++) {
        // The pointer table and this record both start zeroed, so the cleanup below can undo a
        // loop that stopped at any CPU.
        mp_ctr_percpu *rec = (mp_ctr_percpu *)kzalloc(sizeof(mp_ctr_percpu), GFP_KERNEL);
        g->percpu[cpu] = rec;
        u8 *p = rec ? (u8 *)kmalloc(bytes ? bytes : 1, GFP_KERNEL) : nullptr;
        // Each CPU's block starts a cache line of its own.
        if (p && (u32)(uintptr_t)p % 64) {
            // An unaligned block is given back and asked for again with 64 spare bytes. The offset
            // leads to the next line: an address 16 bytes past a line gives 48, one already on a
            // line gives 0.
            kfree(p);
            p = (u8 *)kmalloc(bytes + 64, GFP_KERNEL);
            if (p) rec->offset = (u32)((64 - (uintptr_t)p % 64) % 64);
        }
        if (!p) {
            mp_ctr_grp_cleanup_ctrs(g);
            return -ENOMEM;
        }
        rec->slots = (u64 *)(p + rec->offset);
    }
    // kmalloc does not zero the blocks, so the counters get their starting value here.
    mp_ctr_grp_reset_ctrs(g, MP_CTR_ALL);
    return 0;
}

void mp_ctr_grp_reset_ctrs(mp_ctr_grp *g, int idx)
{
    FMM_ASSERT(idx == MP_CTR_ALL || (idx >= 0 && idx < g->count));
    for (int cpu = 0; cpu < num_online_cpus(); cpu++) {
        mp_ctr_percpu *pc = g->percpu[cpu];
        if (idx == MP_CTR_ALL) {
            for (int i = 0; i < g->count; i++)
                store0(&pc->slots[i]);
        } else {
            store0(&pc->slots[idx]);
        }
    }
}

u64 mp_ctr_grp_get_val(const mp_ctr_grp *g, int idx)
{
    FMM_ASSERT(idx >= 0 && idx < g->count);
    u64 sum = 0;
    for (int cpu = 0; cpu < num_online_cpus(); cpu++)
        sum += load(&g->percpu[cpu]->slots[idx]);
    return sum;
}

void mp_ctr_grp_cleanup_ctrs(mp_ctr_grp *g)
{
    if (!g->percpu) return;
    for (int cpu = 0; cpu < num_online_cpus(); cpu++) {
        mp_ctr_percpu *pc = g->percpu[cpu];
        if (!pc) continue;
        // kfree needs the address kmalloc gave, so the alignment offset comes off again.
        if (pc->slots) kfree((u8 *)pc->slots - pc->offset);
        kfree(pc);
    }
    kfree(g->percpu);
    g->percpu = nullptr;
}

} // namespace NCX_NS
