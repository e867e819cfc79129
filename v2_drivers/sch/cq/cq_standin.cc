// What the completion side calls of parts not built yet, as stand-ins that
// keep their callers' contracts; each goes when its part lands: the
// error-queue handling and the per-slice status analysis, the read-before-
// DW, commit and recovery-read updates, the follow-up issue of the request
// queues and the read's reissue, the scheduler thread's events.
#include "sch_cq.h"

namespace ncxv2
{

// The error entry stays for its reader; the response still counts.
void process_err_resp(sch_dev_state *, port_controller *, u32, u32, u32) {}

// The plain fold: the request's plane statuses into the iounit's bytes.
void consolidate_per_slice_status_slow_for_plane(msc_req *rq, u32 plane)
{
    if (!rq->iou || !rq->zio || plane > 1) return;
    u8 *unit = plane ? &rq->iou->p1_status : &rq->iou->p0_status;
    const u8 st = plane < rq->num_plane_status ? rq->plane_status[plane] : 0;
    if ((st & BLK_STATUS_MASK) > (*unit & BLK_STATUS_MASK)) *unit = st;
    if (!rq->zio->result) rq->zio->result = sch_zio_status(*unit);
}

int check_ign_err(zio *)
{
    return 0;
}

void do_sch_updates_on_comp_for_dwcommit(msc_req *) {}
void do_sch_updates_on_comp_for_dw_recovery_rd(msc_req *) {}

// Queued work stays for the scheduler thread.
void sch_comp_issue_mscb(sch_dev_state *, msc_req *) {}
void sch_comp_issue_wrgrp(sch_dev_state *, msc_req *) {}
void sch_comp_issue_erq(sch_dev_state *, msc_req *) {}

// Until the read queues land a read runs again at once through its
// completion queue as a failed-without-issue read (it keeps its data and
// statuses), so that a nio never waits on a reissue nobody serves.
void sch_rd_reissue(sch_dev_state *s, msc_req *rq)
{
    rq->sif |= MSC_REQ_SI_FLAG_FAILED_NOISSUE | MSC_REQ_SI_FLAG_NO_HW;
    move_rq_to_compq(s, rq);
}

void sch_set_comp_event(sch_dev_state *s)
{
    if (s->sch_thread_made && !s->polled) gworker_kick(&s->sch_thread);
}
void sch_set_force_issue_event(sch_dev_state *s)
{
    if (s->sch_thread_made && !s->polled) gworker_kick(&s->sch_thread);
}

} // namespace ncxv2
