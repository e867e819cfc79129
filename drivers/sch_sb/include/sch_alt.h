// Alternate write locations: the FTL's calls to give a DU two spare write
// blocks for programs that fail, and the alternate-set command generator
// the nio builder calls once per copy.
#pragma once

#include "sch_gen.h"

namespace ncxv3
{

// Zone capability: alternate write locations supported.
#define NDM_CAP_ALT_WRITE 0x1u

int validate_alt_locations(zone_desc *zone, s64 alt1, s64 alt2);
// 0, -38 without the capability, -22 for invalid locations, -12 without
// a nio, or the synchronous submission's result.
int ndm_set_alternate_write_locations(zone_desc *zone, s64 alt1, s64 alt2, u32 ignored);
// Stores all ones for each page of a page stripe.
int ndm_scan_alternate_write_locations(zone_desc *zone, u64 a, u64 b, u64 c, u64 *out);
void ndm_clear_alternate_write_locations(zone_desc *zone);
// The alternate-scan commands of the page row at `zone_off`: per column a
// NAND read with the card's scan instruction and the 12 bytes it leaves,
// to bus (host) + 12 x column. No path of this generation submits them.
int ndm_gen_cmd_scan_alt(zone_desc *zone, void *host, u64 bus, superbuf *sb, u64 zone_off);

} // namespace ncxv3
