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

// The sub-block-index read.
int prep_and_issue_sub_bi_rd(sch_mscb_state *, msc_req *r, sch_rq *q, int)
{
    return take(q, r);
}

} // namespace ncxv2
