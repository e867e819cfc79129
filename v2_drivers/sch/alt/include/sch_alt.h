// Alternate write locations of the second generation: the Alt-Set
// operation's packets and the FTL's API that installs and clears the
// locations of a DU's queue block.
#pragma once

#include "sch_dev.h"
#include "sch_req.h"

namespace ncxv2
{

// Device capability bits the API reads (the drive's dev_flags).
#define ALT_DEV_DOUBLE_PLANE 0x20u
#define ALT_DEV_ERASED_OK 0x200u
#define ALT_DEV_USES_ALT1 0x800u
#define ALT_DEV_USES_ALT2 0x1000u
// The zone's early-write-termination flag in its capability word.
#define ALT_ZONE_EWT 0x1ull

int validate_alt_locations(zone_desc *zd, s64 alt1, s64 alt2, ndm_pbn *pbn1, ndm_pbn *pbn2);
int if_double_plane_validate_alts(zone_desc *zd, s64 loc);
int ndm_set_alternate_write_locations(zone_desc *zd, s64 alt1, s64 alt2, u8 skip_mask);
int ndm_clear_alternate_write_locations(zone_desc *zd);
void sch_update_alt_locations(sch_mscb_state *m, const ndm_pbn *alt1, const ndm_pbn *alt2);

} // namespace ncxv2
