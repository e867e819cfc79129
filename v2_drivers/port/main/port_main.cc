// Submodule `p` ("ncxport") of the second generation: prepares the port
// layer's locks, microcode tables and NOR layer, claims the cards of the
// five second-generation device ids with the four card callbacks and serves
// management module 0.
#include "enor.h"
#include "fmm_log.h"
#include "fmm_mgmt.h"
#include "gen2_port.h"
#include "microcode.h"
#include "ncx_ids.h"
#include "ncxv2.h"
#include "port_init.h"
#include "port_main.h"
#include "port_mgmt.h"
#include "port_services.h"

namespace ncxv2
{

namespace
{
constexpr u32 claimed_ids[] = {NCX_PCI_DEVICE_GEN2_42, NCX_PCI_DEVICE_GEN2_43,
                               NCX_PCI_DEVICE_GEN2_41, NCX_PCI_DEVICE_GEN2_40,
                               NCX_PCI_DEVICE_GEN2_31};

// Releases the first `n` claimed ids, last first. Every one is tried: a
// callback left registered would call into a module that is going away.
int release_ids(size_t n)
{
    int first = 0;
    for (size_t i = n; i-- > 0;) {
        int rc = ncxcommon::gw_unregister_cb(claimed_ids[i], nullptr);
        if (!rc) continue;
        FMM_ERR(nullptr, "Failed to unregister callback with bus driver. rc=%d\n", rc);
        if (!first) first = rc;
    }
    return first;
}
} // namespace

std::span<const u32> port_device_ids(void)
{
    return claimed_ids;
}

int flash_module_init(void)
{
    ncxcommon::gw_ops port_chip_callbacks = {chip_init_lock, chip_complete_init_lock,
                                             chip_shutdown_lock, chip_handle_interrupt_pardix20};

    port_module_state_init();
    init_dump_module_params();
    tsr_dump_module_params();

    size_t claimed = 0;
    int rc = 0;
    for (u32 id : claimed_ids) {
        rc = ncxcommon::gw_register_cb(id, &port_chip_callbacks, nullptr);
        if (rc) break;
        claimed++;
    }
    if (!rc) {
        rc = ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_PORT, osprin_mgmt_fn);
        if (!rc) return 0;
    }
    (void)release_ids(claimed);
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
    (void)release_ids(ARRAY_SIZE(claimed_ids));
    port_module_state_release();
}

} // namespace ncxv2
