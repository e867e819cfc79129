// Alternate write locations of the second generation: the Alt-Set
// operation's packets and the FTL's API that installs, scans and clears
// the locations of a DU's queue block.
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

// A queue block slot's scan result (`alt_state`).
#define ALT_ST_ORIGINAL 0u  // nothing redirected: the data is where it was written
#define ALT_ST_ALT1 1u      // in the first alternate location
#define ALT_ST_ALT2 2u      // in the second
#define ALT_ST_UNUSABLE 3u  // its slice is missing or awaits reconstruction
#define ALT_ST_UNSCANNED 4u // not scanned yet

// Originals a scan reports at most.
#define ALT_SCAN_MAX_ORIGS 8

int validate_alt_locations(zone_desc *zd, s64 alt1, s64 alt2, ndm_pbn *pbn1, ndm_pbn *pbn2);
int if_double_plane_validate_alts(zone_desc *zd, s64 loc);
int ndm_set_alternate_write_locations(zone_desc *zd, s64 alt1, s64 alt2, u8 skip_mask);
int ndm_clear_alternate_write_locations(zone_desc *zd);
void sch_update_alt_locations(sch_mscb_state *m, const ndm_pbn *alt1, const ndm_pbn *alt2);

// Reads both locations back with an Alt-Scan, reports the distinct zone
// offsets whose data the card redirected there (`origs`, -1 beyond
// `*count`), rebuilds each one's write block into the DU's read-before-DW
// buffer by sub-block-index reads and marks the failed blocks to be
// retired. `*result`: bits 0-3 the worst outcome (0, or block status 10,
// 11, 12), 4-6 its slot, 7 more than one slot redirected. 0 or a negative
// errno, the queue block's scan semaphore free again on every path.
int ndm_scan_alternate_write_locations(zone_desc *zd, s64 alt1, s64 alt2, u8 skip_mask,
                                       s64 origs[ALT_SCAN_MAX_ORIGS], u32 *count, u8 *result);
// The scan data of an ended Alt-Scan nio into the first location's queue
// block: per slot its original block and where its data is. 0 or the
// conversion's error.
int sch_process_alt_scan_info(zone_desc *zd, s64 alt1, s64 alt2, u8 skip_mask, const u8 *buf1,
                              const u8 *buf2, const nio *scan);
// The original block of every unscanned slot of `buf` (256 bytes a column,
// slot 2c at 0 and 2c + 1 at 16); a slot that names one takes `state`.
void sch_get_alt_scan_pbns(zone_desc *zd, sch_mscb_state *m, u8 skip_mask, const u8 *buf,
                           u32 state);

} // namespace ncxv2
