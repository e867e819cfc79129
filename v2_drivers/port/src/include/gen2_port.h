// The second generation's card bring-up beyond what the shared port code
// declares (port_init.h: chip_init, chip_complete_init, chip_shutdown).
#pragma once

#include "plat/types.h"

namespace ncxv2
{
// Tunable: 1 (default) waits up to 60 s for the CC bit and fails the
// bring-up on a clear PG or CC bit; 0 only logs them.
extern u32 check_pg_cc;
} // namespace ncxv2
