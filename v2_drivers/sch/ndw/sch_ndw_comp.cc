// What the completion thread does when a write without DW ends: its
// buffer back (already done when its DMA completed, unless it never went
// out), its plane statuses folded into its iounit and zio as every write
// completion folds them, and the nio ended once all its requests are back.
#include "sch_ndw.h"
#include "sch_ops.h"

namespace ncxv2
{

EndIO do_nonewt_wr_dcq_processing(msc_req *r)
{
    dmawr_release_buffer(r);
    // Folded before the count: a sibling on another completion thread
    // that sees the last count ends the nio with this status in it.
    consolidate_wr_status(r);
    zio *z = r->zio;
    if (!z) return ENDIO_PENDING;
    const u16 done = (u16)__atomic_add_fetch(&z->reqs_completed, (u16)1, __ATOMIC_ACQ_REL);
    return __atomic_load_n(&z->last_part, __ATOMIC_ACQUIRE) && done == z->reqs_submitted
               ? ENDIO_DONE
               : ENDIO_PENDING;
}

} // namespace ncxv2
