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
    const u32 dbid = newer ? 0x01000000u : 0x89000000u;
    r->row = get_card_info_table_entry(dbid, 0);
    if (!r->row) {
        FMM_ERR(ctl->dbg, "Card type information could not be detected for drive id %d, DBID 0x%08x\n",
                (int)card->drive_id, dbid);
        return -ENODEV;
    }
    r->channels_per_slice = r->row->channels_per_slice;
    if (card->device_id == 0x42) r->channels_per_slice = 3;
    ctl->die_size = r->row->die_size;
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

int dieid_read_all_chans_subchans(port_controller *, u64, int, int, s32 *)
{
    return 0;
}

int imem_init(port_controller *, const char *)
{
    return 0;
}

void nand_init_ic(port_controller *) {}

void osprin_write_chan_misc_setup(port_controller *, u32) {}

int osprin_check_delayed_write_support(port_controller *)
{
    return 0;
}

void init_global_wow_config(port_controller *) {}

void reset_subchan_status(port_controller *, u32, u32, u64) {}

// The rings' bases; the host starts where the card's pointers stand.
int init_queue_config(port_controller *ctl)
{
    fc_reg_write(ctl, CR_OPERATIONQUEUEPTRBASE, ctl->req_q_bus);
    fc_reg_write(ctl, CR_RESPONSEQUEUEPTRBASE, ctl->resp_q_bus);
    fc_reg_write(ctl, CR_ERRQUEUEPTRBASE, ctl->err_q_bus);
    ctl->resp_q_rem = (u16)fc_reg_read(ctl, CR_RESPONSEQUEUEINSERTIONPTR);
    ctl->resp_q_last = ctl->resp_q_rem;
    ctl->err_q_rem = (u16)fc_reg_read(ctl, CR_ERRQUEUEINSERTIONPTR);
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
