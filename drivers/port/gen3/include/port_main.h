// Submodule `p` ("ncxport"): the port layer's start and stop
// (flash_module_init / flash_module_shutdown, declared in ncxv3.h) and the
// interrupt entry the common module calls for every interrupt of a card
// (shared, declared in port_init.h).
#pragma once

#include "plat/kernel.h"

#include "htgw.h"
#include "port_init.h" // the card callbacks' interrupt entry, shared

namespace ncxv3
{

#define PORT_DEVICE_ID 0x50

// Tunables of this layer that only the start reports (build-time values).
extern u32 version_check_strict; // 1
extern u32 gw_parity_detection;  // 1

// Logs "Module param %s set to 0x%llx" for each tunable away from its default.
void init_dump_module_params(void);

// Token splitter: only the first character of `delim` counts.
char *strsep(char **cursor, const char *delim);

} // namespace ncxv3
