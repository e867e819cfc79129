// Writes without DW (Non-DW-WR): a whole write block of a DU moved into
// write SRAM by DMA (front end), then programmed by one synchronous
// back-end write entry a column. The request stays at the head of its
// write queue from its front end until its back end is handed over.
#pragma once

#include "sch_dw.h"

namespace ncxv2
{

// The back-end stage: 0 handed over, -12 mtags short, or the credit
// refusal (the request keeps its mtags when a write queue was given).
int prep_and_issue_nonewt_wr_be(sch_mdb_state *d, msc_req *r, sch_rq *curq);

// ---- the DMA-write data path this stage uses (the DW-Write's)
// The request's buffer at submission: 0, or -12 when it goes without one
// and takes its primary mtag's at issue.
int try_prepare_dmawr_buf(msc_req *r);
// A request without buffer takes its primary mtag's and fills it: 0, or
// -14 when a user buffer refused the copy.
int check_fill_mtag_dmawr_buf(msc_req *r);
// The request's data from its iodescs into `b`: 0 or -14.
int fill_dmawr_buf(msc_req *r, dmawr_buf *b);
// The DMA-write packets of a whole write block into the request's
// write-SRAM blocks, handed to the port.
int issue_full_block_dmawr(sch_mscb_state *m, msc_req *r);

} // namespace ncxv2
