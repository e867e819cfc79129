// Submodule `p` ("ncxport"): prepares the port layer's locks, microcode
// tables and NOR layer, claims the cards of device id 0x50 with the four
// card callbacks and serves management module 0. Also the interrupt entry.
#include <cstring>

#include "enor.h"
#include "fmm_log.h"
#include "fmm_mgmt.h"
#include "microcode.h"
#include "ncxv3.h"
#include "osprin_regs.h"
#include "pd_hw_hal.h"
#include "port_init.h"
#include "port_main.h"
#include "port_mgmt.h"
#include "port_qformat.h"
#include "port_services.h"

namespace ncxv3
{

u32 version_check_strict = 1;
u32 gw_parity_detection = 1;

namespace
{
struct tunable {
    const char *name;
    u64 (*value)();
    u64 def;
};

// In the order the start reports them.
const tunable tunables[] = {
    {"turbo", [] { return (u64)turbo; }, 0},
    {"version_check_strict", [] { return (u64)version_check_strict; }, 1},
    {"pcie_pkt_size", [] { return (u64)pcie_pkt_size; }, 128},
    {"user_slice_mask", [] { return user_slice_mask; }, 0},
    {"gw_parity_detection", [] { return (u64)gw_parity_detection; }, 1},
    {"temp_enable", [] { return (u64)temp_enable; }, 1},
    {"enable_randomiser", [] { return (u64)(u32)enable_randomiser; }, 0},
    {"enable_V1", [] { return (u64)enable_V1; }, 1},
    {"enable_cram", [] { return (u64)enable_cram; }, 1},
    {"port_ignore_qformat_err", [] { return (u64)(u32)port_ignore_qformat_err; }, 0},
};
} // namespace

void init_dump_module_params(void)
{
    for (const tunable &t : tunables) {
        u64 v = t.value();
        if (v != t.def)
            FMM_EVENT(nullptr, "Module param %s set to 0x%llx\n", t.name, (unsigned long long)v);
    }
}

int flash_module_init(void)
{
    ncxcommon::gw_ops port_chip_callbacks = {chip_init_lock, chip_complete_init_lock,
                                             chip_shutdown_lock, chip_handle_interrupt_pardix20};
    bool cb_registered = false;

    sema_init(&pdh_dynamic_dma_mutex, 1);
    pdh_dynamic_dma_configured = 0;
    port_module_state_init();

    init_dump_module_params();
    tsr_dump_module_params();

    int rc = ncxcommon::gw_register_cb(PORT_DEVICE_ID, &port_chip_callbacks, nullptr);
    if (!rc) {
        cb_registered = true;
        rc = ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, osprin_mgmt_fn);
        if (!rc) return 0;
    }
    if (cb_registered) (void)ncxcommon::gw_unregister_cb(PORT_DEVICE_ID, nullptr);
    port_module_state_release();
    FMM_ERR(nullptr, "Failed to register callback with bus driver. rc=%d\n", rc);
    return rc;
}

// The stack's exit cannot fail: every step runs whatever the one before it
// gave, so no card stays claimed by code that is about to go away.
void flash_module_shutdown(void)
{
    int rc = ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_PORT, osprin_mgmt_fn);
    if (rc) FMM_ERR(nullptr, "Failed to unregister callback with bus driver. rc=%d\n", rc);
    rc = ncxcommon::gw_unregister_cb(PORT_DEVICE_ID, nullptr);
    if (rc) FMM_ERR(nullptr, "Failed to unregister callback with bus driver. rc=%d\n", rc);
    // Cards left listed by a partial bring-up or a failed stop are released
    // here, so nothing of this module stays registered in the common module.
    port_module_state_release();
}

char *strsep(char **cursor, const char *delim)
{
    if (!cursor || !*cursor) return nullptr;
    char *text = *cursor;
    char *hit = strchr(text, delim[0]);
    if (hit && delim[0]) {
        *hit = '\0';
        *cursor = hit + 1;
    } else {
        *cursor = nullptr;
    }
    return text;
}

} // namespace ncxv3
