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
    return zio_req_back(r->zio, ENDIO_DONE);
}

} // namespace ncxv2
