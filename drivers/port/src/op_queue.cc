// Operation queue. Submitters reserve slots with one atomic add and copy
// their entries without a lock; only the commit that moves the controller's
// insertion pointer takes the queue's spinlock, and a submitter that finds
// it busy leaves a commit record for the holder instead of waiting.
#include <cstring>

#include "plat/io.h"

#include "fmm_log.h"
#include "op_queue.h"

#include "port_freeze.h"
#include "port_regs.h"
#include "port_card.h"

namespace NCX_NS
{

namespace
{
// A run of slots in group terms: counts to add to its first and end group;
// the groups between them are full.
struct opq_run {
    u64 first_group;
    u64 end_group;
    u32 first_count;
    u32 end_count;
};

u8 group_get(op_queue *q, u64 g)
{
    return __atomic_load_n(&q->group_count[g % OPQ_GROUPS], __ATOMIC_RELAXED);
}

void group_set(op_queue *q, u64 g, u8 v)
{
    __atomic_store_n(&q->group_count[g % OPQ_GROUPS], v, __ATOMIC_RELAXED);
}

bool records_pending(op_queue *q)
{
    return __atomic_load_n(&q->rec_producer, __ATOMIC_ACQUIRE) !=
           __atomic_load_n(&q->rec_consumer, __ATOMIC_ACQUIRE);
}

void opq_lock(op_queue *q)
{
    spin_lock(&q->lock);
    q->lock_cpu = smp_processor_id();
    q->lock_caller = __builtin_return_address(0);
}

bool opq_trylock(op_queue *q)
{
    if (!spin_trylock(&q->lock)) return false;
    q->lock_cpu = smp_processor_id();
    q->lock_caller = __builtin_return_address(0);
    return true;
}

void opq_unlock(op_queue *q)
{
    q->lock_cpu = -1;
    q->lock_caller = nullptr;
    spin_unlock(&q->lock);
}

// Each group strictly inside a run belongs to that run alone, so it is
// marked full here, before any lock.
opq_run split_run(op_queue *q, u64 first, u32 n)
{
    opq_run r = {first / OPQ_GROUP_SLOTS, (first + n) / OPQ_GROUP_SLOTS, 0, 0};
    if (r.first_group == r.end_group) {
        r.first_count = n;
        return r;
    }
    for (u64 g = r.first_group + 1; g < r.end_group; g++)
        group_set(q, g, OPQ_GROUP_SLOTS);
    r.first_count = OPQ_GROUP_SLOTS - (u32)(first % OPQ_GROUP_SLOTS);
    r.end_count = (u32)((first + n) % OPQ_GROUP_SLOTS);
    return r;
}

// Lock held. True when the insertion pointer moved.
bool apply_run(op_queue *q, const opq_run &r)
{
    group_set(q, r.first_group, (u8)(group_get(q, r.first_group) + r.first_count));
    if (r.end_group != r.first_group)
        group_set(q, r.end_group, (u8)(group_get(q, r.end_group) + r.end_count));

    bool advanced = false;
    while (group_get(q, q->group_pos) == OPQ_GROUP_SLOTS) {
        group_set(q, q->group_pos, 0);
        q->group_pos++;
        advanced = true;
    }
    u64 v = advanced ? OPQ_GROUP_SLOTS * q->group_pos : q->committed_pos;
    u64 m = group_get(q, q->group_pos) - (advanced ? 0 : q->committed_pos % OPQ_GROUP_SLOTS);
    u64 reserved = __atomic_load_n(&q->reserve_pos, __ATOMIC_ACQUIRE);
    // Up to the last reserved slot only when every reserved slot is written.
    u64 pos = v + m == reserved ? reserved : v;

    bool moved = false;
    if (pos != q->committed_pos) {
        q->insertion_writes++;
        writeq((OPQ_SLOT_SIZE * pos) % OPQ_RING_BYTES, q->ctl->regs + OPQ_INSERTION_PTR_REG);
        q->committed_pos = pos;
        moved = true;
    }
    smp_mb();
    return moved;
}

// Lock held. Applies the oldest record; false when none is pending.
bool drain_one(op_queue *q, bool *moved)
{
    u64 c = __atomic_load_n(&q->rec_consumer, __ATOMIC_RELAXED);
    if (c == __atomic_load_n(&q->rec_producer, __ATOMIC_ACQUIRE)) return false;
    opq_commit_rec *rec = &q->recs[c % OPQ_RECORDS];
    u32 end_count;
    // Its producer has the index and is writing it.
    while ((end_count = __atomic_load_n(&rec->end_count, __ATOMIC_ACQUIRE)) == OPQ_REC_FREE)
        cpu_relax();
    __atomic_store_n(&q->rec_consumer, c + 1, __ATOMIC_RELEASE);
    opq_run r = {rec->first_group, rec->end_group, rec->first_count, end_count};
    *moved = apply_run(q, r);
    smp_mb();
    __atomic_store_n(&rec->end_count, OPQ_REC_FREE, __ATOMIC_RELEASE);
    return true;
}

// Lock held; releases it.
void drain_apply_unlock(op_queue *q, const opq_run &r)
{
    bool moved;
    while (drain_one(q, &moved))
        ;
    apply_run(q, r);
    opq_unlock(q);
}

// Publishes the run for the next lock holder. False when all records are
// pending: overwriting one would lose a commit, so the caller commits itself.
bool leave_record(op_queue *q, const opq_run &r)
{
    u64 idx = __atomic_load_n(&q->rec_producer, __ATOMIC_RELAXED);
    do {
        u64 cons = __atomic_load_n(&q->rec_consumer, __ATOMIC_ACQUIRE);
        if ((s64)(idx - cons) >= OPQ_RECORDS) return false;
    } while (!__atomic_compare_exchange_n(&q->rec_producer, &idx, idx + 1, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    opq_commit_rec *rec = &q->recs[idx % OPQ_RECORDS];
    // The consumer that took the slot's previous record is about to free it.
    while (__atomic_load_n(&rec->end_count, __ATOMIC_ACQUIRE) != OPQ_REC_FREE)
        cpu_relax();
    rec->first_group = r.first_group;
    rec->end_group = r.end_group;
    rec->first_count = r.first_count;
    smp_wmb();
    __atomic_store_n(&rec->end_count, r.end_count, __ATOMIC_RELEASE);
    return true;
}

void opq_freeze(op_queue *q, const char *reason)
{
    port_controller *ctl = q->ctl;
    port_freeze(nullptr, ctl && ctl->card ? &ctl_regs(ctl)->frozen : nullptr, "%s", reason);
}
} // namespace

op_queue *opq_init(port_controller *ctl, u64 insertion_offset)
{
    op_queue *q = (op_queue *)kzalloc(sizeof(*q), GFP_KERNEL);
    if (!q) return nullptr;
    q->ctl = ctl;
    q->reserve_pos = insertion_offset / OPQ_SLOT_SIZE;
    q->committed_pos = q->reserve_pos;
    q->group_pos = q->reserve_pos / OPQ_GROUP_SLOTS;
    // The slots before the first one count as written.
    group_set(q, q->group_pos, (u8)(q->reserve_pos % OPQ_GROUP_SLOTS));
    spin_lock_init(&q->lock);
    q->lock_cpu = -1;
    for (auto &rec : q->recs)
        rec.end_count = OPQ_REC_FREE;
    return q;
}

void opq_cleanup(op_queue *q)
{
    if (!q) return;
    if (records_pending(q)) {
        // A submitter may still be writing its record: the queue stays.
        opq_freeze(q, "pending_commitq_not_empty");
        return;
    }
    kfree(q);
}

u64 get_opq_slot(op_queue *q, u32 n)
{
    return __atomic_fetch_add(&q->reserve_pos, (u64)n, __ATOMIC_SEQ_CST);
}

void fill_opq_slots(op_queue *q, const void *entries, u64 first, u32 n)
{
    FMM_ASSERT(n <= OPQ_SLOTS);
    u8 *ring = (u8 *)q->ctl->req_q;
    u64 off = (OPQ_SLOT_SIZE * first) % OPQ_RING_BYTES;
    size_t bytes = (size_t)n * OPQ_SLOT_SIZE;
    if (off + bytes <= OPQ_RING_BYTES) {
        memcpy(ring + off, entries, bytes);
        if (off + bytes == OPQ_RING_BYTES)
            __atomic_fetch_add(&q->ctl->req_q_wrap, 1, __ATOMIC_RELAXED);
        return;
    }
    size_t head = OPQ_RING_BYTES - off;
    memcpy(ring + off, entries, head);
    memcpy(ring, (const u8 *)entries + head, bytes - head);
    __atomic_fetch_add(&q->ctl->req_q_wrap, 1, __ATOMIC_RELAXED);
}

int commit_opq_slots(op_queue *q, u64 first, u32 n, int nofail)
{
    opq_run r = split_run(q, first, n);
    if (nofail) {
        opq_lock(q);
        drain_apply_unlock(q, r);
        return 0;
    }
    if (!opq_trylock(q)) {
        if (leave_record(q, r)) return -EAGAIN;
        opq_lock(q);
        drain_apply_unlock(q, r);
        return 0;
    }
    // Work done for others is bounded: after four pointer moves the rest is
    // handed on with this run.
    int moves = 0;
    bool moved;
    while (drain_one(q, &moved)) {
        if (moved && ++moves >= 4 && records_pending(q)) {
            opq_unlock(q);
            if (leave_record(q, r)) return -EAGAIN;
            opq_lock(q);
            break;
        }
    }
    drain_apply_unlock(q, r);
    return 0;
}

int force_commit_opq_slots(op_queue *q)
{
    if (!records_pending(q)) return 0;
    opq_lock(q);
    bool moved = false;
    while (!moved && drain_one(q, &moved))
        ;
    bool left = records_pending(q);
    opq_unlock(q);
    return left ? -EAGAIN : 0;
}

int tsr_nand_issue_ops(port_controller *ctl, const void *entries, u32 len)
{
    op_queue *q = ctl->opq;
    if (!q) return -ENODEV;
    u32 n = len / OPQ_SLOT_SIZE;
    u64 first = get_opq_slot(q, n);
    fill_opq_slots(q, entries, first, n);
    return commit_opq_slots(q, first, n, 0);
}

int tsr_nand_nofail_issue_ops(port_controller *ctl, const void *entries, u32 len)
{
    op_queue *q = ctl->opq;
    if (!q) return -ENODEV;
    u32 n = len / OPQ_SLOT_SIZE;
    u64 first = get_opq_slot(q, n);
    fill_opq_slots(q, entries, first, n);
    return commit_opq_slots(q, first, n, 1);
}

int tsr_nand_force_issue_ops(port_controller *ctl)
{
    return ctl->opq ? force_commit_opq_slots(ctl->opq) : 0;
}

} // namespace NCX_NS
