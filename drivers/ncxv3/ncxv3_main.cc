// The third-generation driver: its parameter, the table of its submodules
// and its entry and exit.
#include "bd.h"
#include "btu_dump.h"
#include "btu_segh.h"
#include "btu_super.h"
#include "fmm_debug.h"
#include "ncx_stack.h"
#include "ncxv3.h"
#include "nn.h"
#include "pd_hw_hal.h"
#include "qtree_sparse.h"
#include "sb_mgmt.h"
#include "sch_errq.h"
#include "sch_zone.h"
#include "scsi_adapter_bd.h"

namespace ncxv3
{

plat_module *this_module_ptr;

namespace
{
char *mod_list;
// The heap defaults are 256 KiB at first and 1 GiB at most.
int heap_initial = 262144;
int heap_max = 1073741824;

// Each letter names a submodule in a module list: "pms" stands for ncxport, ncxmgmt and ncxsch.
// Only ncxdrive supplies the quiesce and resume pair, since its open device files can stand in the
// way of a reload.
ncx_module::ncx_stack_entry ncx_stack[] = {
    {"ncxport", flash_module_init, flash_module_shutdown, 'p', 0, nullptr, nullptr},
    {"ncxmgmt", qsim_nor_init, qsim_nor_exit, 'm', 0, nullptr, nullptr},
    {"ncxsch", ndm_module_init, ndm_module_exit, 's', 0, nullptr, nullptr},
    {"ncxdrive", fmm_module_init, fmm_module_exit, 'D', 0, fmm_module_quiesce, fmm_module_resume},
    {"enor", enor_module_init, enor_module_shutdown, 'E', 0, nullptr, nullptr},
};

// Each submodule relies on the ones before it: `m` on the NOR layer of `p`
// or `E`, `s` on the port layer, `D` on the scheduler.
const char *const valid_mod_list[] = {"", "p", "pm", "pms", "pmsD", "E", "Em"};

// The default list "pmsD" has to stay one of valid_mod_list. Init and exit must both be given this
// object, which also carries the module pointer.
ncx_module::ncx_mega_module mega = {ncx_stack,
                                    ARRAY_SIZE(ncx_stack),
                                    valid_mod_list,
                                    ARRAY_SIZE(valid_mod_list),
                                    NCX_STACK_MAX_LEN,
                                    "pmsD",
                                    "ncxv3",
                                    &this_module_ptr,
                                    {},
                                    nullptr,
                                    {}};

// Each entry names a variable that must be visible here; those not defined above come from the
// submodules' headers. Some values are bit masks: enable_sb_log=0x3 turns on both the time and the
// command log, and dump_flags=0x3 reads the map at start-up and writes it at a clean stop. The
// default comp_thr_to of 50 ticks is half a second.
const plat_module_param params[] = {
    PLAT_PARAM(mod_list, PLAT_PARAM_CHARP, "Controls submodule loading."),
    PLAT_PARAM(heap_initial, PLAT_PARAM_INT, "Initial heap size allocated for the driver."),
    PLAT_PARAM(heap_max, PLAT_PARAM_INT, "Maximum attainable heap size for the driver."),
    PLAT_PARAM(enable_dynamic_dma, PLAT_PARAM_INT, "Choose DMA or copy per transfer size."),
    PLAT_PARAM(dynamic_dma_mask, PLAT_PARAM_INT, "Transfers that may use the dynamic choice."),
    PLAT_PARAM(ro, PLAT_PARAM_INT, "Internal use only"),
    PLAT_PARAM(init_drive, PLAT_PARAM_INT,
               "Bring devices up to the full FTL (default 1); 2: read-only, segment headers "
               "left as found"),
    PLAT_PARAM(force_enable_tornpage, PLAT_PARAM_INT,
               "Turn torn-page protection on at start-up whatever the format says"),
    PLAT_PARAM(comp_thr_to, PLAT_PARAM_INT,
               "Comp Thread Timeout in timer ticks (default=50, 100 ticks a second)"),
    PLAT_PARAM(enable_sb_log, PLAT_PARAM_INT,
               "0 : Disable sbuf logging, 0x1: Enable SB time, 0x2: SB command log, 0x4: CMD "
               "completion force error, 0x10: Log mode"),
    PLAT_PARAM(drive_name, PLAT_PARAM_CHARP,
               "Name the block devices \"hd\" and a drive letter from this name's last letter on"),
    PLAT_PARAM(enable_polling, PLAT_PARAM_INT, "Poll for completions where the timer allows"),
    PLAT_PARAM(hot_qd, PLAT_PARAM_INT, "Hand-off queue depth per worker (default 128)."),
    PLAT_PARAM(num_hot, PLAT_PARAM_INT, "Hand-off workers (shown only)."),
    PLAT_PARAM(hash_node_size, PLAT_PARAM_INT, "Bytes per node of the sparse forward map."),
    PLAT_PARAM(nodes_per_bucket, PLAT_PARAM_INT, "Nodes per bucket of the sparse forward map."),
    PLAT_PARAM(start_eb, PLAT_PARAM_ULONG, "First erase block a subchannel gives its zones."),
    PLAT_PARAM(eb_per_schan, PLAT_PARAM_ULONG,
               "Erase blocks a subchannel gives its zones (0, the default: all; a power of 2)."),
    PLAT_PARAM(format_sparse, PLAT_PARAM_INT,
               "Format zones in the sparse map mode, with namespaces (test bench; default 0)."),
    PLAT_PARAM(dump_flags, PLAT_PARAM_INT,
               "Map dump: 0x1 read it at start-up, 0x2 write it at a clean stop (default 0)"),
};

// The first entry must match the name space that the common module's descriptor provides,
// character for character, version included. A null entry ends the list.
const char *const requires_ns[] = {"com.vmware.ncx 9.2.2.0", "com.vmware.vmkapi v2_2_0_0",
                                   "com.vmware.driverAPI 9.2.2.0", nullptr};
} // namespace

// Filled by position in the order of plat_module_desc. The null stands where the common module
// gives its provided name space: this module provides none.
const plat_module_desc ncxv3_module_desc = {
    "ncxv3",
    init_module,
    cleanup_module,
    params,
    ARRAY_SIZE(params),
    nullptr,
    requires_ns,
    &this_module_ptr,
    "1.0.0, build 59359, interface 9.2, built " __DATE__,
    "proprietary",
    "Third-generation card driver: port layer, scheduler, FTL and block devices",
};

// Starts the submodules chosen by mod_list. Unlike the common module's entry it resets no tunables
// first.
int init_module(void)
{
    return ncx_module::mega_module_init(&mega, mod_list);
}

void cleanup_module(void)
{
    ncx_module::mega_module_exit_internal(&mega);
}

// Same as init_module under a name of its own, so that a program holding several driver modules
// can tell their entries apart.
int v3_multi_mega_module_init(void)
{
    return init_module();
}

void v3_multi_mega_module_exit(void)
{
    cleanup_module();
}

} // namespace ncxv3
