// The scheduler's counter sets: each set's counters share one block of
// slots.
#include "sch_ctrs.h"

#include <cstdio>
#include <cstring>

#include "fmm_log.h"
#include "ndm_dev.h"
#include "tsr_malloc.h"

namespace ncxv3
{

// Each entry holds 14 characters and a terminator; the longest name set below, Non-DW-WR-DP, takes
// 12. The strings are empty until sc_req_stats_opstr_init has run.
char sc_req_stats_opstr[SC_OP_NAMES][15];

void sc_req_stats_opstr_init(void)
{
    static const char *const names[SC_OP_NAMES] = {
        "Read",        "DW-Start",    "DW-Write",     "DW-Commit",    "Non-DW-WR", "Erase",
        "DW-Start-DP", "DW-Write-DP", "DW-Commit-DP", "Non-DW-WR-DP", "Unknown"};
    // Every index below SC_OP_NAMES needs a string in names, since a shorter list would leave null
    // pointers for %s.
    for (int i = 0; i < SC_OP_NAMES; i++)
        snprintf(sc_req_stats_opstr[i], sizeof(sc_req_stats_opstr[i]), "%s", names[i]);
}

namespace
{
void alloc_failed()
{
    FMM_ERR(nullptr, "Memory Allocation failure during initialization.\n");
}

// Frees every counter created before a failure (the unwinding step of the
// init functions): counters not created are NULL.
void failure_cleanup_mp_ctr(mp_ctr *ctrs, size_t n)
{
    // This is also the ordinary teardown step of cleanup_pc_ctrs, which passes one controller's
    // counters at a time.
    for (size_t i = 0; i < n; i++)
        mp_ctr_cleanup_ctrs(&ctrs[i]);
}

// A set's counters share one block of slots, counter i at i x CPUs: one
// allocation instead of one per counter, so a bring-up does not spend its
// time in tens of thousands of tiny ones.
u64 *set_slots(size_t counters)
{
    // kcalloc zeroes the block, so the counters start at 0 without a reset. A failure is logged
    // here and callers only pass it on.
    u64 *block = (u64 *)kcalloc(counters * (size_t)num_online_cpus(), sizeof(u64), GFP_KERNEL);
    if (!block) alloc_failed();
    return block;
}
mp_ctr set_ctr(u64 *block, size_t i)
{
    // With 4 CPUs, counter 3 starts at slot 12. The result points into the block and owns nothing,
    // and the stride has to be the CPU count the block was sized with.
    return {block + i * (size_t)num_online_cpus()};
}
} // namespace

// The set is attached to the zone only after both allocations succeed, so a failure returns
// -ENOMEM and leaves z->du_ctrs as it was.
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
    // du_ctr yields the DU's first counter and the loop steps on from there, which relies on the
    // counters of one DU lying next to each other across kinds and op types.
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
    // The pointer leads into the shared block, so it is dropped here and not freed.
    for (u32 i = 0; i < DU_CTR_KINDS * SC_OP_TYPES; i++)
        du_ctr(z->du_ctrs, du, 0, 0)[i].slots = nullptr;
}

void cleanup_du_ctrs(zone_desc *z)
{
    if (!z->du_ctrs) return;
    // The slots go first because the only pointer to them is in the struct freed next. Clearing
    // z->du_ctrs then makes a second call return early.
    kfree(z->du_ctrs->slots);
    ncxcommon::tsr_free_vmkp(z->du_ctrs, sizeof(du_ctrs));
    z->du_ctrs = nullptr;
}

int init_subchannel_ctrs(dev_instance *dev)
{
    // Set bits are counted, so mask 0x5 gives 2 slices. Records follow this running number, not
    // the bit position in the mask.
    const u32 slices = (u32)hweight64(dev->slice_mask);
    auto *s = (schan_ctrs *)kzalloc(sizeof(schan_ctrs), GFP_KERNEL);
    if (!s) {
        alloc_failed();
        return -ENOMEM;
    }
    // With no slices the set is still created, with count 0 and no arrays, and the loops below do
    // nothing.
    s->count = slices * SCHAN_RECS_PER_SLICE;
    if (s->count) {
        s->recs = (schan_ctr_rec *)kcalloc(s->count, sizeof(schan_ctr_rec), GFP_KERNEL);
        // Missing recs leave slots null too, so one test covers both failures. set_slots logs its
        // own, which is why only the recs failure is logged below.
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
                    // Each slice takes 4 x 4 x 2 = 32 records. For sl 1, c 2, u 3, d 1 the index
                    // is 32 + 16 + 6 + 1 = 55, location is 16 + 8 + 3 = 27 and position is 64 + 32
                    // + 12 + 1 = 109, which is location x 4 + d.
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

// Here each counter gets its own allocation through mp_ctr_init_ctrs. With no controllers the
// function succeeds and leaves dev->pc_ctrs null, which the reset and cleanup functions accept.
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
                // j runs up to and including i because controller i may be half built; its
                // counters after t are still zero from kcalloc.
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
    // params.controllers must still hold the value it had in init_pc_ctrs, as the array does not
    // record its own length.
    for (u32 i = 0; i < dev->params.controllers; i++)
        failure_cleanup_mp_ctr(dev->pc_ctrs[i].ctr, PC_CTRS);
    kfree(dev->pc_ctrs);
    dev->pc_ctrs = nullptr;
}

} // namespace ncxv3
