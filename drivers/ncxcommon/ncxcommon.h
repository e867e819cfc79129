// The common module's entry: its descriptor, for tests and programs that
// load it through the loader without its shared object.
#pragma once

#include "plat/kernel.h"

namespace ncxcommon
{
extern plat_module *this_module_ptr;
extern const plat_module_desc ncxcommon_module_desc;

int init_module(void);
void cleanup_module(void);
int common_multi_mega_module_init(void);
void common_multi_mega_module_exit(void);
} // namespace ncxcommon
