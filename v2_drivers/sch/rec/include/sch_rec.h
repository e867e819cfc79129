// The recovery reads of a failed delayed write: DW recovery reads (the open
// write block from write SRAM into the DU's read-before-DW buffer). Their
// entry points are declared where their callers look for them (sch_dw.h,
// sch_rq.h, sch_cq.h); this header holds what the tests look at.
#pragma once

#include "sch_state.h"

namespace ncxv2
{
// How many of the DU's recovery requests read plane 0 (the rest read
// plane 1).
u32 dw_recov_plane0_count(const sch_dev_state *s, const sch_mdb_state *d);
} // namespace ncxv2
