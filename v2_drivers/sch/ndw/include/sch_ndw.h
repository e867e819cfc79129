// Writes without DW (Non-DW-WR): a whole write block of a DU moved into
// write SRAM by DMA (front end), then programmed by one synchronous
// back-end write entry a column. The request stays at the head of its
// write queue from its front end until its back end is handed over.
#pragma once

#include "sch_dw.h"
#include "sch_dww.h"

namespace ncxv2
{

// The back-end stage: 0 handed over, -12 mtags short, or the credit
// refusal (the request keeps its mtags when a write queue was given).
int prep_and_issue_nonewt_wr_be(sch_mdb_state *d, msc_req *r, sch_rq *curq);

} // namespace ncxv2
