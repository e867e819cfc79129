// The PCI driver of every card generation: the probe gives each card a
// gateway slot, its register window, DMA masks and MSI; removal undoes it.
// Also the submodule's init and exit, and the register "info".
#include "busif_int.h"
#include "fmm_log.h"
#include "ncx_ids.h"

#define HTGW_DRIVER_VERSION "1.0.0"
#define HTGW_BUILD "59359"

// Driver data: the start of BAR2 is rounded down to 32 MB.
#define HTGW_CLAMP_BAR2 0x20ul
#define HTGW_BAR2_ALIGN (32ull << 20)

namespace ncxcommon
{

debugctrl *global_debugctrl;
proc_reg global_vreg;

namespace
{
constexpr pci_device_id htgw_row(u32 device, unsigned long data)
{
    return {NCX_PCI_VENDOR_ID, device, PCI_ANY_ID, PCI_ANY_ID, 0, 0, data};
}
} // namespace

const pci_device_id htgw_tbl[] = {
    htgw_row(0x11, HTGW_CLAMP_BAR2),
    htgw_row(0x31, HTGW_CLAMP_BAR2),
    htgw_row(0x32, 0),
    htgw_row(0x40, 0),
    htgw_row(0x41, 0),
    htgw_row(0x50, 0),
    htgw_row(0x42, 0),
    htgw_row(0x43, 0),
    {},
};

namespace
{
pci_driver htgw_driver = {HTGW_DRIVER_NAME, htgw_tbl, htgw_init_one, htgw_remove_one};

// Claimed but left alone.
constexpr u32 passive_id = 0x32;

// The ids with BAR0 only and a 48-bit DMA mask.
bool bar0_only(u32 device)
{
    return device == 0x40 || device == 0x41 || device == 0x42 || device == 0x43 ||
           device == NCX_PCI_DEVICE_GEN3;
}

// Steps 8 to 12 of a probe: windows, bus mastering, DMA masks, MSI. What was
// done is recorded in the flags so that a failure undoes exactly that.
struct probe_undo {
    bool enabled = false;
    bool region = false;
    bool drvdata = false;
    bool msi = false;
};

int probe_resources(pci_dev *pdev, const pci_device_id *id, gw_entry *e, probe_undo *u)
{
    gw_params *p = &e->params;
    int rc = pci_enable_device(pdev);
    if (rc) {
        FMM_ERR(global_debugctrl, "Error enabling the device..\n");
        return rc;
    }
    u->enabled = true;
    FMM_INFO(global_debugctrl, "Handling pci enable done\n");

    if (!bar0_only(pdev->device)) {
        p->bar2_kind = 2;
        u64 start = pci_resource_start(pdev, 2);
        if (id->driver_data & HTGW_CLAMP_BAR2) {
            u64 old = start;
            start &= ~(HTGW_BAR2_ALIGN - 1);
            FMM_WARN(global_debugctrl, "Ncxinit: Region 1 clamped: old 0x%llx new 0x%llx\n",
                     (unsigned long long)old, (unsigned long long)start);
        }
        if (!start) {
            FMM_ERR(global_debugctrl, "Unable to determine pci resource 1\n");
            return -ENODEV;
        }
        unsigned long want = IORESOURCE_MEM | IORESOURCE_PREFETCH;
        if ((pci_resource_flags(pdev, 2) & want) != want) {
            FMM_ERR(global_debugctrl, "IO Resource : Flag mismatch for BAR1\n");
            return -ENODEV;
        }
        p->bar2_start = start;
        p->bar2_len = pci_resource_len(pdev, 2);
    }

    u64 bar0 = pci_resource_start(pdev, 0);
    if (!bar0) {
        FMM_ERR(global_debugctrl, "Ncxinit: Resources not assigned. Device %s bar %d.\n",
                pci_name(pdev), 0);
        return -ENODEV;
    }
    if (!(pci_resource_flags(pdev, 0) & IORESOURCE_MEM)) {
        FMM_ERR(global_debugctrl, "BAR0 Resource: Flag mismatch\n");
        return -ENODEV;
    }
    p->bar0_start = bar0;
    p->bar0_len = pci_resource_len(pdev, 0);
    FMM_INFO(global_debugctrl, "BAR0 start 0x%llx len 0x%llx %s\n", (unsigned long long)bar0,
             (unsigned long long)p->bar0_len, HTGW_DRIVER_NAME);
    if (pci_request_region(pdev, 0, HTGW_DRIVER_NAME)) {
        FMM_ERR(global_debugctrl, "Failed to allocate BAR0 resource\n");
        return -ENODEV;
    }
    u->region = true;

    pci_set_drvdata(pdev, e);
    u->drvdata = true;
    pci_set_master(pdev);

    u32 wide = bar0_only(pdev->device) ? 48 : 40;
    if (pci_set_dma_mask(pdev, DMA_BIT_MASK(wide)) && pci_set_dma_mask(pdev, DMA_BIT_MASK(32))) {
        FMM_ERR(global_debugctrl, "Both 64 and 32 bit DMA mask not supported\n");
        return -ENODEV;
    }
    p->dma_width = wide;
    if (pci_set_consistent_dma_mask(pdev, DMA_BIT_MASK(wide))) {
        if (pci_set_consistent_dma_mask(pdev, DMA_BIT_MASK(32))) {
            FMM_ERR(global_debugctrl, "Both 64 and 32 bit consistent DMA mask not supported\n");
            return -ENODEV;
        }
        p->dma_width = 32;
    }

    // Never on a legacy interrupt.
    rc = pci_enable_msi(pdev);
    if (rc) {
        FMM_ERR(global_debugctrl,
                "ncxinit: enable msi failed with ret %d (System doesnt support MSI ?)\n", rc);
        return -ENODEV;
    }
    e->msi = 1;
    u->msi = true;
    return 0;
}

// Slots taken by probes still running; global_lock guards them.
bool slot_held[GW_MAX_GATEWAYS];

void free_slot(gw_entry *e)
{
    down(&global_lock);
    slot_held[e->params.gw_index] = false;
    up(&global_lock);
}
} // namespace

int busif_get_pci_props(pci_dev *pdev, u16 *devsta, u16 *lnksta)
{
    *devsta = 0;
    *lnksta = 0;
    u16 status;
    int rc = pci_read_config_word(pdev, PCI_STATUS, &status);
    if (rc) return rc;
    if (!(status & PCI_STATUS_CAP_LIST)) return -ENOENT;
    u8 pos;
    rc = pci_read_config_byte(pdev, PCI_CAPABILITY_LIST, &pos);
    if (rc) return rc;
    for (int steps = 0; steps < 48; steps++) {
        if (pos < 0x40) return 0;
        pos &= 0xfc;
        u8 cap_id;
        rc = pci_read_config_byte(pdev, pos + PCI_CAP_LIST_ID, &cap_id);
        if (rc) return rc;
        if (cap_id == PCI_CAP_ID_EXP) {
            rc = pci_read_config_word(pdev, pos + PCI_EXP_DEVSTA, devsta);
            if (!rc) rc = pci_read_config_word(pdev, pos + PCI_EXP_LNKSTA, lnksta);
            if (rc) *devsta = *lnksta = 0;
            return rc;
        }
        rc = pci_read_config_byte(pdev, pos + PCI_CAP_LIST_NEXT, &pos);
        if (rc) return rc;
    }
    return 0;
}

int htgw_init_one(pci_dev *pdev, const pci_device_id *id)
{
    if (pdev && pdev->device == passive_id) {
        pci_set_master(pdev);
        return 0;
    }
    FMM_ASSERT(id && pdev && pdev->bus);
    if (id->vendor != NCX_PCI_VENDOR_ID) return -ESRCH;

    u16 loc = (u16)(pdev->bus->number << 8 | (pdev->devfn & 0xff));
    gw_entry *e = (gw_entry *)kzalloc(sizeof(*e), GFP_KERNEL);
    if (!e) {
        FMM_ERR(global_debugctrl, "Failed to allocate memory\n");
        return -ENOMEM;
    }

    u8 rev;
    int rc = pci_read_config_byte(pdev, PCI_REVISION_ID, &rev);
    if (rc) {
        kfree(e);
        return rc;
    }
    e->params.pdev = pdev;
    e->id = id;
    e->params.pci_loc = loc;
    e->params.revision = rev;

    // The slot is held while the probe runs and the entry goes into the
    // table only once complete: "info", the registry and the bus requests
    // walk the table and use every entry's device, id and parameters.
    down(&global_lock);
    u32 slot = 0;
    while (slot < GW_MAX_GATEWAYS && (gwtable[slot] || slot_held[slot]))
        slot++;
    if (slot == GW_MAX_GATEWAYS) {
        up(&global_lock);
        FMM_ERR(global_debugctrl, "Drive (%hx): No more slots in the table\n", loc);
        kfree(e);
        return -ENODEV;
    }
    e->params.gw_index = slot;
    slot_held[slot] = true;
    up(&global_lock);

    probe_undo u;
    rc = probe_resources(pdev, id, e, &u);
    if (rc) {
        if (u.msi) pci_disable_msi(pdev);
        if (u.drvdata) pci_set_drvdata(pdev, nullptr);
        if (u.region) pci_release_region(pdev, 0);
        if (u.enabled) pci_disable_device(pdev);
        free_slot(e);
        kfree(e);
        return rc ? rc : -ENODEV;
    }

    // The bring-up of a card whose driver is already there runs under the
    // lock too, so that a start request for the new card cannot run the
    // driver's callbacks beside it.
    down(&global_lock);
    slot_held[slot] = false;
    gw_state_set(e, GW_STATE_PROBED);
    mutex_lock(&gwtable_mutex);
    gwtable[slot] = e;
    mutex_unlock(&gwtable_mutex);
    gw_registration *reg = gw_find_registration(gw_type(e));
    if (!reg) {
        up(&global_lock);
        return 0;
    }
    rc = htgw_init_part2_unlocked(e, reg);
    gw_put_registration(reg);
    wake_up(&thread_sync_wq);
    if (rc) htgw_cleanup_part1_unlocked(e);
    up(&global_lock);
    return rc;
}

void htgw_cleanup_part1_unlocked(gw_entry *e)
{
    pci_dev *pdev = e->params.pdev;
    if (e->msi) {
        pci_disable_msi(pdev);
        if (pdev->msi_enabled) {
            char name[3];
            gw_drive_name(e->params.gw_index, name);
            FMM_ERR(global_debugctrl,
                    "failed to disable msi interrupt. 1) This may cause improper operation of "
                    "the drive '%c'.\n2) Power cycle the machine to use the drive again",
                    name[0]);
            FMM_ASSERT(!pdev->msi_enabled);
        }
    }
    pci_set_drvdata(pdev, nullptr);
    pci_release_region(pdev, 0);
    pci_disable_device(pdev);
    mutex_lock(&gwtable_mutex);
    gwtable[e->params.gw_index] = nullptr;
    mutex_unlock(&gwtable_mutex);
    kfree(e);
}

void htgw_remove_one(pci_dev *pdev)
{
    if (pdev && pdev->device == passive_id) return;
    FMM_ASSERT(pdev && pci_get_drvdata(pdev));
    gw_entry *e = (gw_entry *)pci_get_drvdata(pdev);
    down(&global_lock);
    if ((gw_state(e) & GW_STATE_STARTED) && htgw_cleanup_part2_unlocked(e)) {
        // The card leaves even though its driver could not stop it: its
        // interrupt must not outlive the entry it is bound to.
        __atomic_store_n(&e->isr_priv, nullptr, __ATOMIC_SEQ_CST);
        free_irq(e->params.pdev->irq, e);
        gw_state_clear(e, GW_STATE_STARTED);
    }
    if (gw_state(e) & GW_STATE_PROBED) {
        gw_state_clear(e, GW_STATE_PROBED);
        htgw_cleanup_part1_unlocked(e);
    }
    up(&global_lock);
}

// Runs under the register's lock, which the card's own registers are taken
// in under global_lock (their clean-up at a stop): so "info" walks the table
// under gwtable_mutex, never global_lock.
int rhook_gw_info(proc_reg *reg, char *buf, int len)
{
    (void)reg;
    int n = 0;
    mutex_lock(&gwtable_mutex);
    for (u32 i = 0; i < GW_MAX_GATEWAYS && n < len; i++) {
        gw_entry *e = gwtable[i];
        // An entry on its way out has lost its probed bit already.
        u32 state = e ? gw_state(e) : 0;
        if (!(state & GW_STATE_PROBED)) continue;
        pci_dev *pdev = e->params.pdev;
        u16 devsta, lnksta;
        char link[24];
        if (busif_get_pci_props(pdev, &devsta, &lnksta))
            snprintf(link, sizeof(link), "Gen-Unknown x?");
        else
            snprintf(link, sizeof(link), "Gen %d x%d", lnksta & PCI_EXP_LNKSTA_CLS,
                     (lnksta & PCI_EXP_LNKSTA_NLW) >> 4);
        char name[3];
        gw_drive_name(i, name);
        n += scnprintf(buf + n, (size_t)(len - n), "%s %04x:%02x:%02x.%x %s, init-state 0x%x\n",
                       name, pci_domain_nr(pdev->bus), pdev->bus->number, PCI_SLOT(pdev->devfn),
                       PCI_FUNC(pdev->devfn), link, state);
    }
    mutex_unlock(&gwtable_mutex);
    return n;
}

int htgw_init(void)
{
    int rc = fmmdebug_register_impl("bus", 8, READ_ONCE(default_severity), 0, &global_debugctrl,
                                    FMM_REVISION, nullptr);
    if (rc) return rc;
    FMM_EVENT(global_debugctrl, "INFO. Loading %s driver version %s (Build %s)\n", HTGW_DRIVER_NAME,
              HTGW_DRIVER_VERSION, HTGW_BUILD);

    rc = init_reg_single2(128, &global_vreg, "info", 0, 0, global_debugctrl, gwtable);
    if (rc) goto out_feature;
    global_vreg.show = rhook_gw_info;

    rc = pci_register_driver(&htgw_driver);
    if (rc) {
        FMM_ERR(global_debugctrl, "Failed to register the %s driver\n", HTGW_DRIVER_NAME);
        goto out_reg;
    }
    rc = fmmdebug_register_mgmt_callback(FMM_MGMT_BUSIF, busif_mgmt_fn);
    if (rc) goto out_driver;

    {
        int found = 0;
        for (const pci_device_id *id = htgw_tbl; id->vendor; id++) {
            pci_dev *d = pci_get_device(NCX_PCI_VENDOR_ID, id->device, nullptr);
            if (d) {
                found++;
                pci_dev_put(d);
            }
        }
        if (!found) FMM_EVENT(global_debugctrl, "INFO. No drives detected.\n");
    }
    return 0;

out_driver:
    pci_unregister_driver(&htgw_driver);
out_reg:
    cleanup_some_registers2(&global_vreg, 1);
out_feature:
    fmmdebug_unregister(global_debugctrl);
    global_debugctrl = nullptr;
    return rc;
}

void htgw_exit(void)
{
    fmmdebug_unregister_mgmt_callback(FMM_MGMT_BUSIF, busif_mgmt_fn);
    pci_unregister_driver(&htgw_driver);
    cleanup_some_registers2(&global_vreg, 1);
    FMM_EVENT(global_debugctrl, "INFO. Unloading %s driver.\n", HTGW_DRIVER_NAME);
    fmmdebug_unregister(global_debugctrl);
    global_debugctrl = nullptr;
    down(&global_lock);
    for (gw_entry *e : gwtable)
        FMM_ASSERT(!e);
    up(&global_lock);
}

} // namespace ncxcommon
