// What the facade calls beside the FTL's own modules, gathered for its
// callers: the reverse map, the metadata log's ring and writer, the
// translation context, the namespaces, the alternates, segment references
// and the read-disturb switch.
#pragma once

#include <vector>

#include "btu_alt.h"
#include "btu_mseg.h" // the reverse map
#include "btu_ns.h"
#include "btu_mtseg.h" // the metadata log's ring and writer
#include "btu_rdwl.h"
#include "btu_seg_ref.h"
#include "btu_trans.h"
#include "qftl_btu.h"

namespace ncxv3
{
struct superbuf;
struct ndm_zone_params;
} // namespace ncxv3
