// What the request queues and the completion side call of parts not built
// yet, as stand-ins that keep their callers' contracts. Each line says what
// replaces it.
#include "sch_cq.h"
#include "sch_dw.h"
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

// The DW recovery reads: the columns wait for their batch.
void check_submit_dw_recovery_rd_rqs(sch_mdb_state *d, rdbdw_ctx *, u32 mask)
{
    d->recov_pending = (u16)(d->recov_pending | mask);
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

// The DW recovery read's completion update.
void do_sch_updates_on_comp_for_dw_recovery_rd(msc_req *) {}

} // namespace ncxv2
