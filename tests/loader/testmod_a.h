// A module that provides a namespace and exports one function; its
// parameters let tests drive the loader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plat/kernel.h"

extern "C" int testmod_a_counter_add(int n);

namespace testmod_a
{
extern const plat_module_desc desc;
extern char *greeting;
extern bool greeting_given;
extern int count;
extern unsigned long size;
extern bool verbose;
plat_module *self();
} // namespace testmod_a
