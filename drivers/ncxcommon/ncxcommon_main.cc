// The common module: parameters, the table of its submodules and its entry
// and exit.
#include "fmm_debug.h"
#include "fmm_dev.h"
#include "htgw.h"
#include "ncx_stack.h"
#include "ncxcommon.h"

namespace ncxcommon
{

plat_module *this_module_ptr;

namespace
{
char *mod_list;
// The heap defaults are 256 KiB at first and 1 GiB at most.
int heap_initial = 262144;
int heap_max = 1073741824;

// The letter is what a module list names a submodule by: "d" stands for ncxdebug alone, "di" for
// both.
ncx_module::ncx_stack_entry ncx_stack[] = {
    {"ncxdebug", fmmdebug_init, fmmdebug_exit, 'd', 0, nullptr, nullptr},
    {"ncxinit", htgw_init, htgw_exit, 'i', 0, nullptr, nullptr},
};

// `i` logs through `d` and registers with its services.
const char *const valid_mod_list[] = {"", "d", "di"};

// Ties the table, the accepted lists and the module pointer together; init and exit must be given
// this same object.
ncx_module::ncx_mega_module mega = {ncx_stack,
                                    ARRAY_SIZE(ncx_stack),
                                    valid_mod_list,
                                    ARRAY_SIZE(valid_mod_list),
                                    5,
                                    "di",
                                    "ncxcommon",
                                    &this_module_ptr,
                                    {},
                                    nullptr,
                                    {}};

const plat_module_param params[] = {
    PLAT_PARAM(mod_list, PLAT_PARAM_CHARP, "Controls submodule loading."),
    PLAT_PARAM(heap_initial, PLAT_PARAM_INT, "Initial heap size allocated for the driver."),
    PLAT_PARAM(heap_max, PLAT_PARAM_INT, "Maximum attainable heap size for the driver."),
};

// The list ends with a null entry in place of a count.
const char *const requires_ns[] = {"com.vmware.vmkapi v2_2_0_0", "com.vmware.driverAPI 9.2.2.0",
                                   nullptr};
} // namespace

// The fields are filled by position, so their order must follow plat_module_desc.
const plat_module_desc ncxcommon_module_desc = {
    "ncxcommon",
    init_module,
    cleanup_module,
    params,
    ARRAY_SIZE(params),
    "com.vmware.ncx 9.2.2.0",
    requires_ns,
    &this_module_ptr,
    "1.0.0, build 59359, interface 9.2, built " __DATE__,
    "proprietary",
    "Common support module: bus interface, debug features, timers and memory services",
};

int init_module(void)
{
    // Module-wide tunables start afresh at every load.
    WRITE_ONCE(default_severity, 3);
    // The resets come before the stack is started, so that submodules do not begin with what an
    // earlier load left behind.
    fmm_rbuf_module_reset();
    fmm_mgmt_module_reset();
    return ncx_module::mega_module_init(&mega, mod_list);
}

void cleanup_module(void)
{
    ncx_module::mega_module_exit_internal(&mega);
}

// A second name for init_module, distinct from the other driver modules' entry, with the same
// resets.
int common_multi_mega_module_init(void)
{
    return init_module();
}
void common_multi_mega_module_exit(void)
{
    cleanup_module();
}

} // namespace ncxcommon
