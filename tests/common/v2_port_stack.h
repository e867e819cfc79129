// The stack the second generation's port tests run on: the common module
// and ncxv2 loaded, with the port's module-wide state set up as the port
// submodule's load sets it, so that a test can claim model cards through
// the card callbacks.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common_fixture.h"
#include "enor.h"
#include "gw.h"
#include "microcode.h"
#include "ncxv2.h"
#include "port_init.h"

namespace ncx_test
{
// Loads both modules; *v2 is ncxv2's.
inline void load_v2_port_stack(plat_module **v2)
{
    std::string why;
    ASSERT_EQ(insmod_common({"mod_list=di"}, &why), 0) << why;
    ASSERT_EQ(plat::module_insert_builtin(&ncxv2::ncxv2_module_desc, {"mod_list="}, &why), 0)
        << why;
    *v2 = plat::module_find("ncxv2");
    ASSERT_NE(*v2, nullptr);
    for (semaphore &s : ncxv2::port_config_mutex)
        sema_init(&s, 1);
    ncxv2::ncx_gwucode_init();
    ncxv2::ncxfw_init();
    ncxv2::enor_module_global_init();
}
} // namespace ncx_test
