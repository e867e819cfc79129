// Submodule `E` ("enor"): claims the cards of the module's device ids
// (port_gen.enor_device_ids) for their NOR only. Each card gets its
// registers mapped, its NOR partitions set up and their statistics
// published; controllers, scheduler and FTL stay down.
#include "enor.h"
#include "fmm_log.h"
#include "htgw.h"
#include "port_gen.h"

using ncxcommon::debugctrl;

namespace NCX_NS
{

namespace
{
constexpr int enor_feature_id = 19;

struct enor_mod_gw {
    u32 gw;
    u8 __iomem *csr;
    debugctrl *dbg;
    pci_dev *pdev;
    u32 device_id;
};
enor_mod_gw enor_mod_gws[ENOR_MAX_DEVICES];

int enor_always_succeed(int)
{
    return 0;
}

const ncxcommon::gw_ops enor_gw_ops = {enor_init_cb, enor_always_succeed, enor_cleanup_cb, nullptr};
} // namespace

int enor_init_cb(int index)
{
    ncxcommon::gw_params params;
    int err = ncxcommon::gw_get_params((u32)index, &params, 0);
    if (err) return err;
    u32 gw = params.gw_index;
    if (gw >= ENOR_MAX_DEVICES) return -EINVAL;
    auto *csr = (u8 __iomem *)ioremap_nocache(params.bar0_start, params.bar0_len);
    if (!csr) return -ENOMEM;
    err = enor_init(gw, csr, params.pdev);
    if (err) {
        iounmap(csr);
        return err;
    }
    char name[8];
    ncxcommon::scnprintf(name, sizeof(name), "enor%c", 'a' + index);
    debugctrl *dbg = nullptr;
    err = ncxcommon::fmmdebug_register_impl(name, enor_feature_id, -1, 3 * index, &dbg,
                                            FMM_REVISION, nullptr);
    if (!err) {
        err = enor_init_stats(gw, dbg);
        if (err) ncxcommon::fmmdebug_unregister(dbg);
    }
    if (err) {
        enor_cleanup(gw, params.pdev);
        iounmap(csr);
        return err;
    }
    enor_mod_gws[index] = {gw, csr, dbg, params.pdev, params.pdev->device};
    return 0;
}

int enor_cleanup_cb(int index)
{
    if (index < 0 || index >= ENOR_MAX_DEVICES) return 0;
    enor_mod_gw *g = &enor_mod_gws[index];
    if (!g->csr) return 0;
    if (g->dbg) {
        enor_cleanup_stats(g->gw);
        ncxcommon::fmmdebug_unregister(g->dbg);
        g->dbg = nullptr;
    }
    // A NOR layer that keeps the device keeps using the card's registers:
    // the window stays mapped until a later clean-up succeeds.
    int err = enor_cleanup(g->gw, g->pdev);
    if (err) {
        FMM_ERR(nullptr, "Drive '%c' keeps its NOR: clean-up refused. rc=%d\n", 'a' + index, err);
        return err;
    }
    iounmap(g->csr);
    g->csr = nullptr;
    return 0;
}

int enor_register_ids(std::span<const u32> ids)
{
    for (size_t i = 0; i < ids.size(); i++) {
        int err = ncxcommon::gw_register_cb(ids[i], &enor_gw_ops, nullptr);
        if (!err) continue;
        FMM_ERR(nullptr,
                "Enor module register callback failed with error %d for device id 0x%04x.\n", err,
                ids[i]);
        enor_unregister_ids(ids.first(i));
        return err;
    }
    return 0;
}

void enor_unregister_ids(std::span<const u32> ids)
{
    for (size_t i = ids.size(); i-- > 0;) {
        int err = ncxcommon::gw_unregister_cb(ids[i], nullptr);
        if (err)
            FMM_ERR(nullptr,
                    "Enor module unregister callback failed with error %d for device id 0x%04x.\n",
                    err, ids[i]);
    }
}

int enor_module_init(void)
{
    enor_module_global_init();
    int err = enor_register_ids(port_gen.enor_device_ids);
    if (err) enor_module_global_cleanup();
    return err;
}

void enor_module_shutdown(void)
{
    enor_unregister_ids(port_gen.enor_device_ids);
    // Cards whose stop was refused get one more try; one still refused keeps
    // its window, since its NOR device still uses it.
    for (int i = 0; i < ENOR_MAX_DEVICES; i++)
        (void)enor_cleanup_cb(i);
    enor_module_global_cleanup();
}

} // namespace NCX_NS
