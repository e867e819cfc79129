// The module's own identity, for code that both drivers compile: each driver
// module supplies this header under this name.
#pragma once

#include "plat/module.h"

namespace ncxv3
{
extern plat_module *this_module_ptr;
} // namespace ncxv3
