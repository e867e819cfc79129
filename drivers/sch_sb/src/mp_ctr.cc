#include "mp_ctr.h"

#include <cstdio>
#include <cstring>

#include "fmm_log.h"
#include "tsr_malloc.h"

namespace NCX_NS
{

char sc_req_stats_opstr[SC_OP_NAMES][15];

void sc_req_stats_opstr_init(void)
{
    static const char *const names[SC_OP_NAMES] = {
        "Read",        "DW-Start",    "DW-Write",     "DW-Commit",    "Non-DW-WR", "Erase",
        "DW-Start-DP", "DW-Write-DP", "DW-Commit-DP", "Non-DW-WR-DP", "Unknown"};
    for (int i = 0; i < SC_OP_NAMES; i++)
        snprintf(sc_req_stats_opstr[i], sizeof(sc_req_stats_opstr[i]), "%s", names[i]);
}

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

int mp_ctr_grp_init_ctrs(mp_ctr_grp *g, int count)
{
    if (count > MP_CTR_GRP_MAX || count < 0) return -EINVAL;
    const int n = num_online_cpus();
    g->count = count;
    g->percpu = (mp_ctr_percpu **)kcalloc(n, sizeof(mp_ctr_percpu *), GFP_KERNEL);
    if (!g->percpu) {
        alloc_failed();
        return -ENOMEM;
    }
    const size_t bytes = (size_t)count * sizeof(u64);
    for (int cpu = 0; cpu < n; cpu++) {
        mp_ctr_percpu *rec = (mp_ctr_percpu *)kzalloc(sizeof(mp_ctr_percpu), GFP_KERNEL);
        g->percpu[cpu] = rec;
        u8 *p = rec ? (u8 *)kmalloc(bytes ? bytes : 1, GFP_KERNEL) : nullptr;
        // Each CPU's block starts a cache line of its own.
        if (p && (u32)(uintptr_t)p % 64) {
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
        if (pc->slots) kfree((u8 *)pc->slots - pc->offset);
        kfree(pc);
    }
    kfree(g->percpu);
    g->percpu = nullptr;
}

// ---- counter sets

namespace
{
// Frees every counter created before a failure (the unwinding step of the
// init functions): counters not created are NULL.
void failure_cleanup_mp_ctr(mp_ctr *ctrs, size_t n)
{
    for (size_t i = 0; i < n; i++)
        mp_ctr_cleanup_ctrs(&ctrs[i]);
}

// A set's counters share one block of slots, counter i at i x CPUs: one
// allocation instead of one per counter, so a bring-up does not spend its
// time in tens of thousands of tiny ones.
u64 *set_slots(size_t counters)
{
    u64 *block = (u64 *)kcalloc(counters * (size_t)num_online_cpus(), sizeof(u64), GFP_KERNEL);
    if (!block) alloc_failed();
    return block;
}
mp_ctr set_ctr(u64 *block, size_t i)
{
    return {block + i * (size_t)num_online_cpus()};
}
} // namespace

int init_du_ctrs(zone_desc *z)
{
    auto *d = (du_ctrs *)ncxcommon::tsr_alloc_vmkp(sizeof(du_ctrs));
    if (!d) {
        alloc_failed();
        return -ENOMEM;
    }
    memset(d, 0, sizeof(*d));
    d->slots = set_slots(DU_CTRS);
    if (!d->slots) {
        ncxcommon::tsr_free_vmkp(d, sizeof(du_ctrs));
        return -ENOMEM;
    }
    for (u32 i = 0; i < DU_CTRS; i++)
        d->ctr[i] = set_ctr(d->slots, i);
    z->du_ctrs = d;
    return 0;
}

void reset_one_du_ctr(zone_desc *z, u32 du)
{
    if (!z->du_ctrs) return;
    for (u32 i = 0; i < DU_CTR_KINDS * SC_OP_TYPES; i++)
        mp_ctr_reset_ctrs(du_ctr(z->du_ctrs, du, 0, 0) + i);
}

void reset_du_ctrs(zone_desc *z)
{
    for (u32 du = 0; du < DU_CTR_DUS; du++)
        reset_one_du_ctr(z, du);
}

// The DU's counters read 0 from now on; their slots go with the set.
void cleanup_one_du_ctr(zone_desc *z, u32 du)
{
    if (!z->du_ctrs) return;
    for (u32 i = 0; i < DU_CTR_KINDS * SC_OP_TYPES; i++)
        du_ctr(z->du_ctrs, du, 0, 0)[i].slots = nullptr;
}

void cleanup_du_ctrs(zone_desc *z)
{
    if (!z->du_ctrs) return;
    kfree(z->du_ctrs->slots);
    ncxcommon::tsr_free_vmkp(z->du_ctrs, sizeof(du_ctrs));
    z->du_ctrs = nullptr;
}

int init_subchannel_ctrs(dev_instance *dev)
{
    const u32 slices = (u32)hweight64(dev->slice_mask);
    auto *s = (schan_ctrs *)kzalloc(sizeof(schan_ctrs), GFP_KERNEL);
    if (!s) {
        alloc_failed();
        return -ENOMEM;
    }
    s->count = slices * SCHAN_RECS_PER_SLICE;
    if (s->count) {
        s->recs = (schan_ctr_rec *)kcalloc(s->count, sizeof(schan_ctr_rec), GFP_KERNEL);
        s->slots = s->recs ? set_slots((size_t)s->count * SCHAN_CTR_KINDS * SC_OP_TYPES) : nullptr;
        if (!s->slots) {
            if (!s->recs) alloc_failed();
            kfree(s->recs);
            kfree(s);
            return -ENOMEM;
        }
    }
    dev->schan_ctrs = s;
    for (u32 r = 0; r < s->count; r++)
        for (u32 i = 0; i < SCHAN_CTR_KINDS * SC_OP_TYPES; i++)
            s->recs[r].ctr[i] = set_ctr(s->slots, (size_t)r * SCHAN_CTR_KINDS * SC_OP_TYPES + i);
    for (u32 sl = 0; sl < slices; sl++)
        for (u32 c = 0; c < 4; c++)
            for (u32 u = 0; u < 4; u++)
                for (u32 d = 0; d < 2; d++) {
                    schan_ctr_rec &rec = s->recs[sl * 32 + c * 8 + u * 2 + d];
                    rec.location = sl * 16 + c * 4 + u;
                    rec.position = sl * 64 + c * 16 + u * 4 + d;
                }
    return 0;
}

void reset_one_subchannel_ctr(dev_instance *dev, u32 rec)
{
    schan_ctrs *s = dev->schan_ctrs;
    if (!s || rec >= s->count) return;
    for (mp_ctr &c : s->recs[rec].ctr)
        mp_ctr_reset_ctrs(&c);
}

void reset_subchannel_ctrs(dev_instance *dev)
{
    if (!dev->schan_ctrs) return;
    for (u32 r = 0; r < dev->schan_ctrs->count; r++)
        reset_one_subchannel_ctr(dev, r);
}

// The record's counters read 0 from now on; their slots go with the set.
void cleanup_one_subchannel_ctr(dev_instance *dev, u32 rec)
{
    schan_ctrs *s = dev->schan_ctrs;
    if (!s || rec >= s->count) return;
    for (mp_ctr &c : s->recs[rec].ctr)
        c.slots = nullptr;
}

void cleanup_subchannel_ctrs(dev_instance *dev)
{
    schan_ctrs *s = dev->schan_ctrs;
    if (!s) return;
    kfree(s->slots);
    kfree(s->recs);
    kfree(s);
    dev->schan_ctrs = nullptr;
}

int init_pc_ctrs(dev_instance *dev)
{
    const u32 n = dev->params.controllers;
    auto *pc = n ? (pc_ctrs *)kcalloc(n, sizeof(pc_ctrs), GFP_KERNEL) : nullptr;
    if (n && !pc) {
        alloc_failed();
        return -ENOMEM;
    }
    for (u32 i = 0; i < n; i++)
        for (u32 t = 0; t < PC_CTRS; t++)
            if (mp_ctr_init_ctrs(&pc[i].ctr[t])) {
                for (u32 j = 0; j <= i; j++)
                    failure_cleanup_mp_ctr(pc[j].ctr, PC_CTRS);
                kfree(pc);
                return -ENOMEM;
            }
    dev->pc_ctrs = pc;
    return 0;
}

void reset_one_pc_ctr(dev_instance *dev, u32 controller)
{
    if (!dev->pc_ctrs || controller >= dev->params.controllers) return;
    for (mp_ctr &c : dev->pc_ctrs[controller].ctr)
        mp_ctr_reset_ctrs(&c);
}

void cleanup_pc_ctrs(dev_instance *dev)
{
    if (!dev->pc_ctrs) return;
    for (u32 i = 0; i < dev->params.controllers; i++)
        failure_cleanup_mp_ctr(dev->pc_ctrs[i].ctr, PC_CTRS);
    kfree(dev->pc_ctrs);
    dev->pc_ctrs = nullptr;
}

} // namespace NCX_NS
