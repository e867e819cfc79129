// The second-generation driver: its parameters, the table of its submodules
// and its entry and exit.
#include "ncx_stack.h"
#include "ncxv2.h"

namespace ncxv2
{

// The descriptor and the mega record below both hold the address of this one variable, so they
// share a single module handle.
plat_module *this_module_ptr;

namespace
{
// Static storage makes this null until the parameter is set, and init_module passes it on
// unchanged.
char *mod_list;
int heap_initial = 262144;
int heap_max = 1073741824;

// The letter in each row is what the strings of valid_mod_list are spelled with: "pms" names
// ncxport, ncxmgmt and ncxsch. Row order is not dependency order, since `E` stands last here yet
// comes before `m` in "Em".
ncx_module::ncx_stack_entry ncx_stack[] = {
    {"ncxport", flash_module_init, flash_module_shutdown, 'p', 0},
    {"ncxmgmt", qsim_nor_init, qsim_nor_exit, 'm', 0},
    {"ncxsch", ndm_module_init, ndm_module_exit, 's', 0},
    {"ncxdrive", fmm_module_init, fmm_module_exit, 'D', 0},
    {"enor", enor_module_init, enor_module_shutdown, 'E', 0},
};

// Each submodule relies on the ones before it: `m` on the NOR layer of `p`
// or `E`, `s` on the port layer, `D` on the scheduler.
const char *const valid_mod_list[] = {"", "p", "pm", "pms", "pmsD", "E", "Em"};

// Init and exit are both handed this same record. Its counts come from ARRAY_SIZE, so a new row or
// list entry needs no edit here.
ncx_module::ncx_mega_module mega = {ncx_stack,
                                    ARRAY_SIZE(ncx_stack),
                                    valid_mod_list,
                                    ARRAY_SIZE(valid_mod_list),
                                    NCX_STACK_MAX_LEN,
                                    "pmsD",
                                    "ncxv2",
                                    &this_module_ptr,
                                    {},
                                    nullptr,
                                    {}};

const plat_module_param params[] = {
    PLAT_PARAM(mod_list, PLAT_PARAM_CHARP, "Controls submodule loading."),
    PLAT_PARAM(heap_initial, PLAT_PARAM_INT, "Initial heap size allocated for the driver."),
    PLAT_PARAM(heap_max, PLAT_PARAM_INT, "Maximum attainable heap size for the driver."),
};

// The descriptor takes no count for this list, so the closing nullptr marks its end. The strings
// repeat the requires= entries of ncxv2_entry.cc and must change with them.
const char *const requires_ns[] = {"com.vmware.ncx 9.2.2.0", "com.vmware.vmkapi v2_2_0_0",
                                   "com.vmware.driverAPI 9.2.2.0", nullptr};
} // namespace

// The extern declaration in ncxv2.h gives this const object external linkage, without which
// ncxv2_entry.cc could not return its address.
const plat_module_desc ncxv2_module_desc = {
    "ncxv2",
    init_module,
    cleanup_module,
    params,
    ARRAY_SIZE(params),
    nullptr,
    requires_ns,
    &this_module_ptr,
    "1.0.0, interface 9.2, built " __DATE__,
    "proprietary",
    "Second-generation card driver: port layer, scheduler, FTL and block devices",
};

int init_module(void)
{
    return ncx_module::mega_module_init(&mega, mod_list);
}

void cleanup_module(void)
{
    ncx_module::mega_module_exit_internal(&mega);
}

// Acts on the same mega record as init_module, so it is another name for that start and not a
// second instance.
int v2_multi_mega_module_init(void)
{
    return init_module();
}

void v2_multi_mega_module_exit(void)
{
    cleanup_module();
}

} // namespace ncxv2
