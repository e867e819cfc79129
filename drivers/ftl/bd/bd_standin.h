// What the block devices call of parts not built yet; each stand-in lives in
// a `*_standin.cc` file of this folder and goes when its part lands.
#pragma once

#include "bd.h"
#include "bd_ftl.h"
#include "bd_mgmt.h"
#include "bd_stats.h"

namespace ncxv3
{

// The zone requests of the earlier tools (a request of this length through
// management module 2).
#define FTL_ZONE_REQ_LEN 56
int ftl_zone_request_standin(u64 addr, u64 len, int compat);

} // namespace ncxv3
