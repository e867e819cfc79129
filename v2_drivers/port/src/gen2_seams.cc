// Stand-ins for the per-controller steps whose own code does not serve the
// second generation yet (gen2_seams.h). Each does the least a card model
// needs to come up, and goes when its real function lands.
#include "gen2_seams.h"

#include "card_info.h"
#include "fmm_log.h"
#include "osprin_regs.h"
#include "port_init.h"
#include "port_regs.h"

namespace ncxv2
{
namespace gen2_seams
{

// Reset detect of controller 0, clock, every slice of the controller
// working (within `user_slice_mask`), and the row of the gateway's default
// daughter boards.
int init_find_gw_geometry(port_controller *ctl)
{
    port_card *card = ctl->card;
    port_ctl_regs *r = ctl_regs(ctl);
    const bool newer = card->regs.current_family;
    r->fpga_version = (u32)fc_reg_read(ctl, CR_GATEWAYRTLREV);
    if (newer) {
        fc_reg_write(ctl, CR_DIMMRESET, 0);
        fc_reg_write(ctl, CR_DIMMRESET, 0xFFFF);
        if (ctl->index == 0) {
            (void)fc_reg_read(ctl, CR_RESETDETECTSTATUS);
            u64 v = fc_reg_read(ctl, CR_RESETDETECTSTATUS);
            if ((v & 3) != 3) {
                FMM_CRIT(ctl->dbg,
                         "SN %s: CRITICAL. Drive '%s' stopped, Reset Detect Error (HW Error : "
                         "Power Cycle Needed). r 0x%016llx\n",
                         card->serial, card->name, (unsigned long long)v);
                FMM_ERR(ctl->dbg, "FPGA load of Module Controller failed. rc=%d\n", -EINVAL);
                return -EINVAL;
            }
        }
    }
    r->clock = (u32)(fc_reg_read(ctl, CR_GWFREQUENCY) & 0xFF);
    if (ctl->index == 1) r->clock /= 2;
    u64 slices = r->slices >= 64 ? ~0ull : (1ull << r->slices) - 1;
    if (user_slice_mask) {
        const u32 q = card->regs.slices / card->ctl_per_family;
        const u64 sel = (user_slice_mask >> (q * ctl->index)) & ((1ull << q) - 1);
        if (sel & ~slices) {
            FMM_ERR(ctl->dbg, "The user_slice_mask %llx is not a subset of working_slice_mask %llx\n",
                    (unsigned long long)sel, (unsigned long long)slices);
            return -EINVAL;
        }
        slices = sel;
    }
    ctl->working_slice_mask = slices;
    physmask_to_metamask(ctl, slices, &r->meta_slice_mask);
    // The daughter board the first working slice reports.
    u32 ids[16] = {};
    direct_read_all(ctl, 0x81c0, slices, ids); // the board-id register
    const u32 dbid = ids[slices ? __builtin_ctzll(slices) : 0] & 0xFF000000u;
    r->row = get_card_info_table_entry(dbid, 0);
    if (!r->row) {
        FMM_ERR(ctl->dbg, "Card type information could not be detected for drive id %d, DBID 0x%08x\n",
                (int)card->drive_id, dbid);
        return -ENODEV;
    }
    r->channels_per_slice = r->row->channels_per_slice;
    if (card->device_id == 0x42) r->channels_per_slice = 3;
    ctl->die_size = r->row->die_size;
    // The ECC level the microcode and column offsets follow: by device on a
    // newer gateway (the format record's DECC flag on 0x40/0x42), level 1 on
    // the older one.
    u32 level = 1;
    switch (card->device_id) {
    case 0x40:
    case 0x42:
        level = card_decc_flag(card) ? 3 : 1;
        break;
    case 0x41:
        level = 4;
        break;
    case 0x43:
        level = 2;
        break;
    default:
        break;
    }
    r->ecc_row = get_per_ecclvl_cardinfo(level);
    return 0;
}

// Every subchannel answers on every working slice.
int update_info_from_cfi(port_controller *ctl)
{
    port_ctl_regs *r = ctl_regs(ctl);
    const u32 n = r->row ? r->channels_per_slice * r->row->subchannels_per_channel : 0;
    for (u32 k = 0; k < n && k < PORT_CFI_MASKS; k++)
        ctl->cfi_masks[k] = (u32)ctl->working_slice_mask;
    return 0;
}

int pcie_calib(port_controller *)
{
    return 0;
}

int sram_init(port_controller *)
{
    return 0;
}

} // namespace gen2_seams
} // namespace ncxv2
