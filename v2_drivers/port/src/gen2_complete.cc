// Card completion and shut-down of the second generation. The shared start
// and stop callbacks (chip_complete_init_lock, chip_shutdown_lock) reach
// these through the module's port_gen record.
#include <cstring>

#include "fmm_log.h"
#include "gen2_seams.h"
#include "gw.h"
#include "hwdef/gen2/gw_regs.h"
#include "port_init.h"
#include "port_regs.h"
#include "port_services.h"

namespace ncxv2
{
namespace
{
namespace gw2 = ncx_hw::gw2;

#define DPP_ENABLED (1ull << 8)
#define DPP_ENABLE_WORD 0x101

// Step 2.3: data-path protection, which only a controller that has moved
// no data without it can take.
int gen2_enable_dpp(port_controller *ctl)
{
    u64 dpp = fc_reg_read(ctl, CR_DMAREADPARITYDETECTION);
    u64 reqp = fc_reg_read(ctl, CR_OPERATIONQUEUEINSERTIONPTR);
    if (!(dpp & DPP_ENABLED) && (reqp || ctl->resp_q_rem)) {
        FMM_ERR(ctl->dbg,
                "DPP cant be enabled in this HW state(Some IOs have happened without DPP) REQP %u, "
                "RESPQ %u, DPP 0x%x. Please Reboot the system to enable dpp\n",
                (u32)reqp, (u32)ctl->resp_q_rem, (u32)dpp);
        return -ENOSYS;
    }
    ctl->resp_cksum = 1;
    fc_reg_write(ctl, CR_DMAREADPARITYDETECTION, DPP_ENABLE_WORD);
    return 0;
}

// Steps 2.2 to 2.7 for one controller: 0, or the failing step's code with
// what the controller got here released.
int gen2_complete_controller(port_card *card, port_controller *ctl)
{
    port_ctl_regs *r = ctl_regs(ctl);
    const bool newer = card->regs.current_family;
    int rc = init_queue_alloc_pool(ctl);
    if (rc) {
        FMM_ERR(ctl->dbg, "FC: Controller queue data allocation failed. rc=%d\n", rc);
        return rc;
    }
    rc = gen2_seams::init_queue_config(ctl);
    if (rc) {
        FMM_ERR(ctl->dbg, "FC: Controller %u queue initialization failed. rc=%d\n", ctl->index, rc);
        goto undo;
    }
    ctl->resp_cksum = 0;
    if (newer) {
        rc = gen2_enable_dpp(ctl);
        if (rc) goto undo;
    }
    r->resp_entry_size = ctl->resp_cksum ? 4 : 2;
    card->default_intr = {default_isr, card};
    tsr_nand_register_interrupt_handlers(card, &card->default_intr);
    if (newer) fc_reg_write(ctl, CR_RESPQUEUEINTRENABLE, 1);
    writeq(1, card->csr + gw2::queueprocessintrstatus);
    if (ctl->index == 1) fc_reg_write(ctl, CR_QUEUEPROCESSINTRSTATUS, 1);

    rc = gen2_seams::pcie_calib(ctl);
    if (rc) {
        FMM_ERR(ctl->dbg, "PCIe Calibration: %s. Return val %d\n", "PCI_CALIB failed", rc);
        goto undo;
    }
    if (newer) {
        rc = gen2_seams::sram_init(ctl);
        if (rc) {
            FMM_ERR(ctl->dbg, "Zeroing of SRAM failed. rc=%d\n", rc);
            goto undo;
        }
    }
    rc = add_fc_pseudo_regs(ctl);
    if (rc) goto undo;
    return 0;

undo:
    cleanup_queue_config(ctl);
    init_queue_free_pool(ctl);
    return rc;
}
} // namespace

int chip_complete_init(int key, int lock)
{
    port_card *card = begin_card_completion(key, lock);
    if (!card) return -ENOENT;

    int rc = complete_card_controllers(card, gen2_complete_controller, -ENODEV);
    const u32 done = card->periph.controller_mask;
    if (!done) return rc;

    // Step 4. The die-id tables go by controller position, num_slices
    // blocks of 512 bytes each, as the die-id partition keeps them.
    card->capacity = 0;
    card->slice_mask = card->meta_slice_mask = 0;
    memset(card->dieid, 0, sizeof(card->dieid));
    const u32 per_slices = card->regs.slices / card->ctl_per_family;
    const u32 per_metas = card->meta_slices / card->ctl_per_family;
    for (u32 i = 0; i < card->periph.controller_count; i++) {
        if (!(done & (1u << i))) continue;
        port_controller *ctl = &card->controllers[i];
        if (!card->regs.first_controller) card->regs.first_controller = ctl;
        card->capacity += ctl->capacity;
        card->slice_mask |= ctl->working_slice_mask << (per_slices * i);
        card->meta_slice_mask |= ctl_regs(ctl)->meta_slice_mask << (per_metas * i);
        const size_t len = (size_t)ctl_regs(ctl)->slices * QF_DIEID_BYTES_PER_SLICE;
        for (int t = 0; t < 2; t++)
            if ((i + 1) * len <= sizeof(card->dieid[t]))
                memcpy(card->dieid[t] + i * len, card->periph.ctl[i].dieid[t], len);
    }
    return finish_card_start(card);
}

int chip_shutdown(port_card *card, int lock)
{
    // The interrupt is detached before anything it reads is freed.
    quiesce_card_interrupts(card, lock);
    return teardown_card(card, gw2::flashloaderaddr);
}

} // namespace ncxv2
