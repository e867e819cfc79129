// The error side of a second-generation card's completion: the controller
// error queue read for the tag of an error response (entries of other tags
// parked in their own mtag records), each entry decoded into the request's
// per-column slot statuses, back-end statistics and log lines; and the
// per-slice status analysis that turns those slot statuses into the
// iounit's plane statuses, the nio's errno and to-be-bad marks.
#pragma once

#include "port_card.h"
#include "sch_cq.h"
#include "sch_err_stats.h"

namespace ncxv2
{

// Slots a column is served by: 1 << SCH_SLICE_SHIFT.
#define SCH_SLICE_SHIFT 1

// The entries of `err_queue_info` this side reads.
inline u8 einfo_nostat(const err_queue_info *e)
{
    return e->esr & 3;
}
inline u32 einfo_err_word(const err_queue_info *e, u32 s)
{
    return s ? e->status_b : e->status_a;
}
inline u8 einfo_planes(const err_queue_info *e, u32 s)
{
    return e->detail[2 * s + 1];
}
inline u64 einfo_count(const err_queue_info *e, u32 s)
{
    return s ? e->fail_pos_b : e->fail_pos_a;
}
inline u32 einfo_raw(const err_queue_info *e, u32 i)
{
    u32 w;
    __builtin_memcpy(&w, &e->raw[4 * i], 4);
    return w;
}

// ---- the error queue (sch_err.cc); the completion thread only
// process_err_resp is declared with the completion side (sch_cq.h).
void process_einfo(sch_dev_state *s, const err_queue_info *e, msc_req *rq);
void record_be_error(msc_req *rq, u32 slice, u32 ch, u32 sch, u32 status, u32 err, u32 col,
                     u32 slot, u32 planes, const err_queue_info *e);
void log_slot_error(msc_req *rq, u32 slice, u32 ch, u32 sch, u32 status, u32 err, u32 col, u32 slot,
                    const err_queue_info *e);
int need_err_log_suppress(msc_req *rq, u32 slice, u32 ch, u32 sch, u32 col, u32 slot);

// ---- the status analysis (sch_status.cc)
// check_ign_err and consolidate_per_slice_status_slow_for_plane are
// declared with the completion side; do_common_dcq_processing with the
// operation table.
u8 get_status_in_plane(const msc_req *rq, u32 col, u32 plane, u8 status, u8 planes);
u8 get_be_status(msc_req *rq, u32 err);
void do_op_specific_fe_err_processing(msc_req *rq, u32 slice, u32 ch, u8 status, u32 col);
void do_op_specific_be_err_processing(msc_req *rq, u32 slice, u32 ch, u32 sch, u8 status, u32 col,
                                      u8 planes);
void do_b2mu_processing_on_blkb_in_plane(msc_req *rq, u32 plane, u32 slice, u32 ch, u32 sch,
                                         u8 status, ndm_pbn loc);

// Where a slot of a request's column lies: its slice (64 when the column
// is not laid out), channel and subchannel.
struct slot_loc {
    u32 slice, ch, sch;
};
slot_loc rq_slot_loc(const msc_req *rq, u32 col, u32 slot);
// The error statistics of the request's DU, or null.
sch_err_stats *rq_err_stats(const msc_req *rq);

} // namespace ncxv2
