// What code shared by the driver modules needs of the module it is built
// into: the module's own handle (THIS_MODULE) and the stack entries that
// shared code defines. Each module builds the shared code in its own
// namespace (NCX_NS), so each has its own.
#pragma once

#include "plat/kernel.h"

namespace NCX_NS
{
extern plat_module *this_module_ptr;

// `m` "ncxmgmt": NOR management devices and NOR simulator.
int qsim_nor_init(void);
void qsim_nor_exit(void);
// `E` "enor": NOR-only access to the cards.
int enor_module_init(void);
void enor_module_shutdown(void);
} // namespace NCX_NS
