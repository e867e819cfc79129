// What the request queues and the completion side call of parts not built
// yet, as stand-ins that keep their callers' contracts. Each line says what
// replaces it.
#include "sch_cq.h"
#include "sch_rq.h"

namespace ncxv2
{

rq_standin_counts rq_standin;

namespace
{
// The request leaves its queue and is counted; nothing reaches the card.
int take(sch_rq *q, msc_req *r)
{
    if (q) {
        mpscq_node *n = mpscq_take(&q->list);
        if (n && container_of(n, msc_req, qnode) != r) return -EINVAL;
    }
    rq_standin.other_issued.fetch_add(1);
    return 0;
}
} // namespace

// The write state machine's issue of a write queue's head.
int prep_and_issue_wrq_op(sch_mdb_state *, msc_req *r, sch_rq *q)
{
    return take(q, r);
}
// The Alt-Scan issue.
int prep_and_issue_alt_scan(sch_mscb_state *, msc_req *r, sch_rq *q, int)
{
    return take(q, r);
}
// The sub-block-index read.
int prep_and_issue_sub_bi_rd(sch_mscb_state *, msc_req *r, sch_rq *q, int)
{
    return take(q, r);
}
// The DW recovery read.
int prep_and_issue_dw_recovery_rd(sch_mscb_state *, msc_req *r, sch_rq *q, int)
{
    return take(q, r);
}
// The DW start and commit issue.
void issue_dwstart(sch_mscb_state *, msc_req *r)
{
    take(nullptr, r);
}
void issue_dwcommit(sch_mscb_state *, msc_req *r)
{
    take(nullptr, r);
}
// The synchronous back-end write (Non-DW-WR).
void issue_sync_be_wr(sch_mscb_state *, msc_req *r)
{
    take(nullptr, r);
}
// The Alt-Set issue.
void issue_alt_set(sch_mscb_state *, msc_req *r)
{
    take(nullptr, r);
}

// The error queue's handling: the entry stays for its reader; the response
// still counts.
void process_err_resp(sch_dev_state *, port_controller *, u32, u32, u32) {}

// The per-slice status analysis: until then the plain fold of the
// request's plane statuses into the iounit's bytes.
void consolidate_per_slice_status_slow_for_plane(msc_req *rq, u32 plane)
{
    if (!rq->iou || !rq->zio || plane > 1) return;
    u8 *unit = plane ? &rq->iou->p1_status : &rq->iou->p0_status;
    const u8 st = plane < rq->num_plane_status ? rq->plane_status[plane] : 0;
    if ((st & BLK_STATUS_MASK) > (*unit & BLK_STATUS_MASK)) *unit = st;
    if (!rq->zio->result) rq->zio->result = sch_zio_status(*unit);
}

// The status analysis's ignorable errors.
int check_ign_err(zio *)
{
    return 0;
}

// The DW commit's and the DW recovery read's completion updates (the write
// side).
void do_sch_updates_on_comp_for_dwcommit(msc_req *) {}
void do_sch_updates_on_comp_for_dw_recovery_rd(msc_req *) {}

} // namespace ncxv2
