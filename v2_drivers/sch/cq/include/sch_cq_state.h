// What the completion side keeps of a card beyond the statistics' view of
// it (sch_comp_state, whose fields it uses where they name the same
// values): the response queues' interrupt and re-arm bookkeeping, the
// power-alert time, the completion queues' try-locks, counters and pending
// bytes. Plain data: zero is "not attached yet" and the completion thread
// does nothing until the drive attaches it.
#pragma once

#include <atomic>

#include "plat/types.h"

#include "sch_helper.h"

namespace ncxv2
{

struct device_monitor;

#define CQ_QUEUES 16
#define CQ_MAX_CTRLRS 2
#define CQ_LOCK_FREE_OWNER 0xbadc0ded

// One completion queue's try-lock and counters (its requests are the
// state's compq[k].q).
struct sch_cq_queue {
    std::atomic<s32> lock; // 1 free, 0 held
    s32 owner_cpu;
    const void *owner_caller;
    u64 pushed; // by the completion thread
    u64 popped; // of those pushed by the completion thread
};

struct sch_cq {
    int ready; // the drive attached it: the thread may work
    u32 drive;
    device_monitor *dm;
    comp_rl rl;                // rate-limit drain and the power-alert state
    u64 rearm_time;            // cycles of the last re-arm of a time-out; 0 once an interrupt came
    u64 intr_snapshot;         // intr_count at the last lost-interrupt snapshot
    s32 rearm_state;           // re-arms since resp_pending was last cleared
    u64 alert_sec, alert_usec; // time of day of the last power alert
    u32 fw_seen;               // force-wake completions of the current run
    u64 compq_pending[(CQ_QUEUES + 7) / 8]; // one byte per queue
    sch_cq_queue q[CQ_QUEUES];
};

// The completion thread's wait condition and work (the worker's data is
// the card's scheduler state).
struct sch_dev_state;
int comp_wait_cond_fn(void *state);
void comp_work_fn(void *state, long remaining);

// The completion queues' try-locks free, from the state's set-up: requests
// finished before the drive attaches the state can be drained.
void cq_queues_init(sch_dev_state *s);

// The completion state of a card inside its scheduler state, with its
// rate-limit account (or none) and device monitor (or none): the thread
// works from then on.
void comp_state_attach(sch_dev_state *s, u32 drive, device_monitor *dm, rl_state *rl);

static inline u8 *cq_pending_byte(sch_cq *c, u32 k)
{
    return reinterpret_cast<u8 *>(c->compq_pending) + k;
}

} // namespace ncxv2
