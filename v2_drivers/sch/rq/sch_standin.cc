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

// The DW-Write's issue (the DW-Write data path).
int prep_and_issue_dwwrite(sch_mdb_state *, msc_req *r, sch_rq *q)
{
    return take(q, r);
}
// The word-line cache's stabilization (nothing to stabilize), its state of
// the current write block and its commit-time update.
int stabilize_mdb(msc_req *, rdbdw_ctx *, sch_rq *)
{
    return 0;
}
void save_wlc_state_cur_wb(msc_req *) {}
void wlc_update_on_commit(msc_req *) {}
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
// The Alt-Set issue.
void issue_alt_set(sch_mscb_state *, msc_req *r)
{
    take(nullptr, r);
}

} // namespace ncxv2
