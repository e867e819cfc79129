// Until the other operations' issue and the completion side land: the
// issue calls of erases, writes and the other reads take the request off
// its queue and count it; a request failed or completed without controller
// work is counted as the completion queues would take it. Each goes when
// its part is built.
#include "sch_rq.h"

namespace ncxv2
{

rq_standin_counts rq_standin;

namespace
{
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

int prep_and_issue_er(sch_mscb_state *, msc_req *r, sch_rq *q)
{
    return take(q, r);
}
int prep_and_issue_wrq_op(sch_mdb_state *, msc_req *r, sch_rq *q)
{
    return take(q, r);
}
int prep_and_issue_alt_scan(sch_mscb_state *, msc_req *r, sch_rq *q, int)
{
    return take(q, r);
}
int prep_and_issue_sub_bi_rd(sch_mscb_state *, msc_req *r, sch_rq *q, int)
{
    return take(q, r);
}
int prep_and_issue_dw_recovery_rd(sch_mscb_state *, msc_req *r, sch_rq *q, int)
{
    return take(q, r);
}
void issue_dwstart(sch_mscb_state *, msc_req *r)
{
    take(nullptr, r);
}
void issue_dwcommit(sch_mscb_state *, msc_req *r)
{
    take(nullptr, r);
}
void issue_sync_be_wr(sch_mscb_state *, msc_req *r)
{
    take(nullptr, r);
}
void issue_alt_set(sch_mscb_state *, msc_req *r)
{
    take(nullptr, r);
}
void fail_op_noissue(msc_req *r)
{
    r->sif |= MSC_REQ_SI_FLAG_FAILED_NOISSUE;
    rq_standin.failed_noissue.fetch_add(1);
}
void set_status_and_fail_op_noissue(msc_req *r, u32 status)
{
    rq_standin.last_status.store(status);
    fail_op_noissue(r);
}
void move_rq_to_compq(msc_req *)
{
    rq_standin.to_compq.fetch_add(1);
}
void do_submitter_comp_work(sch_dev_state *, u32)
{
    rq_standin.submitter_comp.fetch_add(1);
}
void do_sch_comp_work(sch_dev_state *, u32)
{
    rq_standin.sch_comp.fetch_add(1);
}

} // namespace ncxv2
