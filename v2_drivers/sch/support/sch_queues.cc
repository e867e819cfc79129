// The device's forms of the queues: a multi-producer queue that stops the
// card when it is cleaned up with requests still in it, and the owner
// thread's queue.
#include "port_freeze.h"
#include "sch_support.h"

namespace ncxv2
{

namespace
{
void mpscq_lost_requests(mpscq *q)
{
    port_freeze(q->feature, q->frozen, " mpscq is not empty");
}
} // namespace

int mpscq_init(mpscq *q, u32 *frozen, ncxcommon::debugctrl *feature)
{
    mpscq_init(q);
    q->frozen = frozen;
    q->feature = feature;
    q->not_empty = mpscq_lost_requests;
    return 0;
}

int stq_move(stq *dst, stq *src)
{
    const int rc = (src->first ? 0 : 2) + (dst->first ? 1 : 0);
    if (rc) return rc;
    *dst = *src;
    src->first = src->last = nullptr;
    return 0;
}

} // namespace ncxv2
