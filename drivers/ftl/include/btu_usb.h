// Sector-granular (USB) segments: the per-sector metadata placement and
// the start-up scan that enters their sectors into the forward map.
#pragma once

#include "qftl_btu.h"

namespace ncxv3
{

// Run once by the full stage after the passive segments are set up: 0 or
// a negative errno with nothing of the scan left. Deinit removes what a
// successful scan keeps (the offset table, register "usb_scan_stats").
int btu_usb_init_scan(ftl_instance *fi);
void btu_usb_deinit_scan(ftl_instance *fi);

} // namespace ncxv3
