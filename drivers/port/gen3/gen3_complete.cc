// Card completion and shut-down of the third generation. The shared start
// and stop callbacks (chip_complete_init_lock, chip_shutdown_lock) reach
// these through the module's port_gen record.
#include <cstring>

#include "card_info.h"
#include "fmm_log.h"
#include "plat/irq.h"
#include "gw.h"
#include "osprin_regs.h"
#include "pd_hw_hal.h"
#include "port_init.h"
#include "port_periph.h"
#include "port_regs.h"
#include "port_services.h"
#include "tsr_malloc.h"

namespace ncxv3
{

#define CSR_QUEUEPROCESSINTRSTATUS 0x10110
#define CSR_FLASHLOADERADDR 0x80

namespace
{
// Completion of one controller: queue area, default table, interrupt
// enables and pseudo registers. 0 or the failing step's code, with the
// controller's completion undone.
int complete_controller(port_card *card, port_controller *ctl)
{
    port_ctl_regs *r = ctl_regs(ctl);
    int rc = init_queue_alloc_pool(ctl);
    if (rc) {
        FMM_ERR(ctl->dbg, "FC: Controller queue data allocation failed. rc=%d\n", rc);
        return rc;
    }
    r->resp_entry_size = ctl->resp_cksum ? 4 : 2;
    card->default_intr = {default_isr, card};
    tsr_nand_register_interrupt_handlers(card, &card->default_intr);
    if (card->regs.current_family) fc_reg_write(ctl, CR_RESPQUEUEINTRENABLE, 1);
    writeq(1, card->csr + CSR_QUEUEPROCESSINTRSTATUS);
    if (ctl->index == 1) fc_reg_write(ctl, CR_QUEUEPROCESSINTRSTATUS, 1);

    rc = add_fc_pseudo_regs(ctl);
    if (rc) init_queue_free_pool(ctl);
    return rc;
}
} // namespace

int chip_complete_init(int key, int lock)
{
    port_card *card = begin_card_completion(key, lock);
    if (!card) return -ENOENT;
    if (!card->periph.controller_count) {
        card->periph.controller_mask = 0;
        return -ENODEV;
    }
    int rc = complete_card_controllers(card, complete_controller, 0);
    const u32 done = card->periph.controller_mask;
    if (!done) return rc;

    const u32 per_slices = card->regs.slices / card->ctl_per_family;
    const u32 per_metas = card->meta_slices / card->ctl_per_family;
    // The card's per-slice die-id tables hold every working slice of the
    // card, numbered compactly: the working slices of the controllers in
    // order, 512 bytes each (the layout the die-id partition keeps).
    memset(card->dieid, 0, sizeof(card->dieid));
    u32 k = 0;
    for (u32 j = 0; j < card->periph.controller_count; j++) {
        if (!(done & (1u << j))) continue;
        port_controller *ctl = &card->controllers[j];
        port_ctl_regs *r = ctl_regs(ctl);
        if (!card->regs.first_controller) card->regs.first_controller = ctl;
        card->capacity += ctl->capacity;
        card->slice_mask |= ctl->working_slice_mask << (j * per_slices);
        card->meta_slice_mask |= r->meta_slice_mask << (j * per_metas);
        for (u32 s = 0; s < PORT_MAX_SLICES && k < 2 * PORT_MAX_SLICES; s++) {
            if (!((ctl->working_slice_mask >> s) & 1)) continue;
            for (int t = 0; t < 2; t++)
                memcpy(card->dieid[t] + (size_t)k * QF_DIEID_BYTES_PER_SLICE,
                       card->periph.ctl[j].dieid[t] + (size_t)s * QF_DIEID_BYTES_PER_SLICE,
                       QF_DIEID_BYTES_PER_SLICE);
            k++;
        }
    }

    return finish_card_start(card);
}

int chip_shutdown(port_card *card, int lock)
{
    quiesce_card_interrupts(card, lock);
    hal_exit(card);
    return teardown_card(card, CSR_FLASHLOADERADDR);
}

} // namespace ncxv3
