// Until the request queues and the completion side land: a core that
// records what it is handed and ends a zio when told (or, in polled mode,
// when polled), as the completion queues will. Tests drive it; it goes
// when the core's sch_submit_zio, sch_aggr_submit_zio, poll_on_respq and
// the completion of a zio are built.
#pragma once

#include <atomic>

#include "plat/kernel.h"

#include "sch_req.h"

namespace ncxv2
{

struct zone_desc;

struct nio_core_call {
    zio *z;
    s32 first, n, early;
    u8 first_part, last_part;
    int help;
    int aggr;
};

#define NIO_CORE_CALLS 64

struct nio_core_standin {
    std::atomic<s32> comp_lock; // 1 free, as the completion side's try-lock
    spinlock_t lock;
    nio_core_call calls[NIO_CORE_CALLS]; // the latest, the oldest overwritten
    u32 ncalls;
    s32 poll_result; // what a polled zio ends with
    int refuse_aggr; // the aggregated hand-over says no
    std::atomic<s32> force_wake_count;
    std::atomic<u32> force_wakes;
    std::atomic<u32> polls;
};

void nio_core_standin_init(nio_core_standin *c);
// Calls recorded so far, and the i-th kept (0 the oldest kept).
u32 nio_core_standin_ncalls(nio_core_standin *c);
nio_core_call nio_core_standin_call(nio_core_standin *c, u32 i);
// Ends a zio as the completion queues do: its requests counted done, an
// early nio counted completed, in polled mode off the zone's pending list,
// `in_use` cleared, then `end_io` with the result.
void nio_core_end_zio(zio *z, s32 result);
// The device's response-queue poller: ends every zio pending on the
// device's zones with `poll_result`.
void poll_on_respq(zone_desc *zd, int unused);

} // namespace ncxv2
