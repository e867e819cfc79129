// The FTL's statistics registers and its reports to the block device.
#pragma once

#include "qftl_btu.h"

namespace ncxv3
{

// Registers "stats", "info", "du_params" (one entry per pool) and
// "dpp_stats", in this order: 0, or the failing registration's code with
// none of them left. Deinit removes them in the reverse order (nothing
// when they are not registered).
int btu_report_init(ftl_instance *fi);
void btu_report_deinit(ftl_instance *fi);

} // namespace ncxv3
