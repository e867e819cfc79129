// Operation queue: several threads submit 16-byte operation entries to one
// controller's request queue without a lock around their copies; the
// controller's insertion pointer only moves over completely written slots.
#pragma once

#include "plat/kernel.h"

namespace NCX_NS
{

struct port_controller;

#define OPQ_SLOTS 4096
#define OPQ_SLOT_SIZE 16
#define OPQ_RING_BYTES (OPQ_SLOTS * OPQ_SLOT_SIZE)
#define OPQ_GROUP_SLOTS 8
#define OPQ_GROUPS (OPQ_SLOTS / OPQ_GROUP_SLOTS)
#define OPQ_RECORDS 512
#define OPQ_REC_FREE 0xFFFFFFFFu

// CSR offset of "operationqueueinsertionptr" in the controller's window.
#define OPQ_INSERTION_PTR_REG 0x10010

struct nand_op {
    u8 bytes[OPQ_SLOT_SIZE]; // the controller's and the submitter's format
};
static_assert(sizeof(nand_op) == OPQ_SLOT_SIZE);

// A run left behind by a submitter that found the lock busy.
struct opq_commit_rec {
    u64 first_group;
    u64 end_group;
    u32 first_count;
    u32 end_count; // OPQ_REC_FREE while free; written last
};

struct op_queue {
    u64 reserve_pos;
    port_controller *ctl;
    u64 committed_pos;
    u64 group_pos;
    u8 group_count[OPQ_GROUPS];
    spinlock_t lock;
    int lock_cpu; // owner while held
    void *lock_caller;
    u64 rec_producer;
    u64 rec_consumer;
    opq_commit_rec recs[OPQ_RECORDS];
    u64 insertion_writes;
};

op_queue *opq_init(port_controller *ctl, u64 insertion_offset);
void opq_cleanup(op_queue *q);
u64 get_opq_slot(op_queue *q, u32 n);
void fill_opq_slots(op_queue *q, const void *entries, u64 first, u32 n);
int commit_opq_slots(op_queue *q, u64 first, u32 n, int nofail);
int force_commit_opq_slots(op_queue *q);

int tsr_nand_issue_ops(port_controller *ctl, const void *entries, u32 len);
int tsr_nand_nofail_issue_ops(port_controller *ctl, const void *entries, u32 len);
int tsr_nand_force_issue_ops(port_controller *ctl);

} // namespace NCX_NS
