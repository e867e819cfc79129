// What every harness stands on: the common module (its page pool and log
// gate) on the platform's virtual clock, loaded once per process, and the
// way a harness stops on a finding of its own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ncxcommon.h"
#include "plat/clock.h"
#include "plat/module.h"

namespace fuzz_host
{
[[noreturn]] inline void fail(const char *harness, const char *what)
{
    fprintf(stderr, "%s: %s\n", harness, what);
    abort();
}

inline void common_up(const char *harness)
{
    plat::clock_set_mode(plat::clock_mode::virtual_time);
    std::string why;
    if (plat::module_insert_builtin(&ncxcommon::ncxcommon_module_desc, {"mod_list=di"}, &why))
        fail(harness, why.c_str());
}

// An unload that fails is a finding too.
inline void common_down(const char *harness)
{
    if (plat::module_remove("ncxcommon")) fail(harness, "ncxcommon not unloaded");
    plat::clock_set_mode(plat::clock_mode::real);
}
} // namespace fuzz_host
