// A recorder of submissions for tests of the FTL's entry: a zone whose
// handle names one has its submissions recorded instead of queued and
// issued, its zios ended by nio_core_end_zio; a drive's zones name none
// (the request queues issue their requests and the completion side ends
// them).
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
    spinlock_t lock;
    nio_core_call calls[NIO_CORE_CALLS]; // the latest, the oldest overwritten
    u32 ncalls;
    int refuse_aggr; // the aggregated hand-over says no
};

void nio_core_standin_init(nio_core_standin *c);
// With a recorder on the zone: the call recorded (the zio waits for
// nio_core_end_zio), true. Without one: false, nothing done.
bool nio_core_record_submit(zio *z, s32 first, s32 n, s32 early, u8 first_part, u8 last_part,
                            int help);
bool nio_core_record_aggr(zio *z, s32 first, s32 n, s32 early, u8 first_part, u8 last_part,
                          int help, u8 *accepted);
// Calls recorded so far, and the i-th kept (0 the oldest kept).
u32 nio_core_standin_ncalls(nio_core_standin *c);
nio_core_call nio_core_standin_call(nio_core_standin *c, u32 i);
// Ends a zio as the completion queues do: its requests counted done, an
// early nio counted completed, in polled mode off the zone's pending list,
// `in_use` cleared, then `end_io` with the result.
void nio_core_end_zio(zio *z, s32 result);

} // namespace ncxv2
