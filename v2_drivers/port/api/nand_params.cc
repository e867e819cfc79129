// The second generation's NAND parameters record, filled from a completed
// card, and the accessors the shared port services read it through.
#include "nand_params.h"

#include <cstring>

#include "card_info.h"
#include "fmm_log.h"
#include "port_init.h"
#include "port_regs.h"
#include "port_services.h"

namespace ncxv2
{

// At 0, gateway_flags leaves the mode at NAND_WOW_MODE_NORMAL even on a card with capability bit
// 9.
int port_enable_wow = 1;

namespace
{
constexpr u32 cap_bit8 = 1u << 8;
constexpr u32 cap_bit9 = 1u << 9;
// Later RTL revisions drop flag bit 12: on web boards after this one, and
// on any v2 board after the second.
constexpr u32 rtl_web_last = 59192;
constexpr u32 rtl_v2_last = 60173;

bool variant_device(u16 device)
{
    return device == 0x41 || device == 0x43;
}

// Flag bits 5 to 12 and the WOW mode, by gateway.
void gateway_flags(port_card *card, port_controller *first, nand_params *p)
{
    // 0 on an older gateway too: no field of the record is left unset.
    p->gw_variant_flag = variant_device(card->device_id) ? 1 : 0;
    // An older gateway gets bits 11 and 12 and nothing more from here; its WOW mode stays at the
    // normal value the caller stored beforehand.
    if (!card_current_family(card)) {
        p->flags |= NAND_F_BIT11 | NAND_F_BIT12;
        return;
    }
    // Neither `first` nor its row is tested here: tsr_nand_get_params has already turned away a
    // card lacking either.
    const port_ctl_regs *r = ctl_regs(first);
    const u32 dbid = r->row->dbid;
    const u32 cap = card->regs.capability_mask;
    p->flags |= NAND_F_DATA_PROTECT;
    // gen2_enable_dpp sets resp_cksum during card completion, so the flag tells what was really
    // enabled on the first controller.
    if (first->resp_cksum) p->flags |= NAND_F_DPP;
    // Must follow the line that sets the bit, since it takes it back for web boards without toggle
    // parts.
    if (is_v2web_dbid(dbid) && !is_v2toggle_dbid(dbid)) p->flags &= ~NAND_F_DATA_PROTECT;
    if (cap & cap_bit8) p->flags |= NAND_F_CAP8;
    // WOW needs all four at once: capability bit 9, the tunable, an ODP web board and a single
    // controller.
    if ((cap & cap_bit9) && port_enable_wow && is_v2web_odp(dbid) &&
        card_controller_count(card) == 1) {
        p->wow_mode = NAND_WOW_MODE_WOW;
        p->flags |= NAND_F_WOW;
    }
    p->flags |= NAND_F_NEWER;
    const u32 rtl = r->fpga_version;
    // A web board at revision 59192 keeps bit 12 and at 59193 loses it; a v2 board that is not a
    // web board loses it from 60174. Bit 11 is set either way.
    const bool later =
        (rtl > rtl_web_last && is_v2web_dbid(dbid)) || (rtl > rtl_v2_last && is_v2_dbid(dbid));
    p->flags |= later ? NAND_F_BIT11 : NAND_F_BIT11 | NAND_F_BIT12;
}

} // namespace

int tsr_nand_get_params(port_card *card, nand_params *p)
{
    if (!card) return -ENODEV;
    if (!p) return -EINVAL;
    port_controller *first = card_first_controller(card);
    // A null `first` gives a null row, so the test below also covers a card without a first
    // controller.
    const card_info_entry *row = first ? ctl_regs(first)->row : nullptr;
    if (!card_controller_mask(card) || !row) {
        FMM_ERR(card->dbg, "Failed to load SCH because none of the controllers are present\n");
        return -EINVAL;
    }
    const port_ctl_regs *fr = ctl_regs(first);
    const ecc_level_entry *ecc = fr->ecc_row;
    const bool newer = card_current_family(card);

    // Set before gateway_flags runs, which only ever changes it to WOW.
    p->wow_mode = NAND_WOW_MODE_NORMAL;
    p->card_size = card->capacity;
    p->flash_type = row->param_code;
    // A plain assignment, so bits left in a reused record are dropped; it has to come before the
    // steps that add or clear single bits.
    p->flags = (dieid_check && row->dieid_len) ? NAND_F_DIEID_CHECK | NAND_F_ALWAYS : NAND_F_ALWAYS;
    if (first->delayed_write) p->flags |= NAND_F_DELAYED_WRITE;
    p->write_page_size = first->wb_size;
    p->erase_block_size = first->eb_size;
    // The level indexes the row's endurance table, hence the bound; a missing ECC row or a level
    // out of range reports 0.
    p->pe_endurance = ecc && ecc->level < ECC_LEVELS ? row->endurance[ecc->level] : 0;
    p->data_sectors_per_page = ecc ? (u8)ecc_data_sectors(row, ecc) : 0;
    gateway_flags(card, first, p);

    if (int rc = card_eb_per_subchannel(card, &p->eb_per_subchannel)) return rc;
    p->sector_size = 512;
    p->subchannels_per_channel = row->subchannels_per_channel;
    p->hw_channels_per_slice = fr->channels_per_slice;
    p->channels_per_slice = fr->channels_per_slice;
    // Only channels_per_slice is overridden, and only with two controllers; hw_channels_per_slice
    // keeps the real count.
    if (sim_3ch_per_slice && card_controller_count(card) == 2) {
        FMM_ERR(card->dbg, "Simulating 3 channels per slice\n");
        p->channels_per_slice = 3;
    }
    p->slices_per_db = row->slices_per_db;
    p->slices_per_metaslice = 2;
    p->working_slice_mask = card->slice_mask;
    const u32 blocks = newer ? 80 : 48;
    // The override can only lower the figure: sram_per_ch of 30 gives 60 blocks on a newer gateway
    // but leaves 48 on an older one. Zero means no override.
    p->sram_blocks_per_channel = sram_per_ch ? min_t(u32, blocks, 2 * sram_per_ch) : blocks;
    p->sram_blocks_low = newer ? 48 : 16;
    p->sram_block_size = NAND_SRAM_BLOCK_SIZE;
    p->sram_unit_count = NAND_SRAM_UNIT_COUNT;
    // Points into the card's own buffer just past the port header, so it is valid only as long as
    // that buffer.
    p->sch_format_area = card->qf.buf ? card->qf.buf + QF_PORT_HDR_LEN : nullptr;
    // Comparing first keeps a buffer no longer than the header at 0 instead of a wrapped length.
    // The pointer above may be non-null even then, so the length is what to check.
    p->sch_format_area_len = card->qf.len > QF_PORT_HDR_LEN ? card->qf.len - QF_PORT_HDR_LEN : 0;
    port_card_slices v;
    card_slices_view(card, row->subchannels_per_channel, &v);
    static_assert(sizeof(p->good_subchannel_slices) == sizeof(v.subchannel_slices));
    memcpy(p->good_subchannel_slices, v.subchannel_slices, sizeof(p->good_subchannel_slices));
    p->watermark_slice_mask = v.watermark_slice_mask;

    p->serial_number = card->serial;
    p->drive_id = card->drive_id;
    p->working_meta_mask = card->meta_slice_mask;
    p->num_controllers = card_controller_count(card);
    p->max_metaslices = card->meta_slices;
    p->gw_frequency_mhz = card->ctl_clock;
    p->dma_read_align = pcie_pkt_size;
    p->dma_write_align = 64;
    p->read_power = row->read_power;
    p->write_power = row->write_power;
    p->erase_power = row->erase_power;
    for (u32 c = 0; c < v.controllers; c++) {
        // The cast assigns only the port_ctl_view base, which is why sector_size is set
        // separately.
        static_cast<port_ctl_view &>(p->ctrl_params[c]) = v.ctl[c];
        p->ctrl_params[c].sector_size = 512;
    }
    static_assert(sizeof(p->metaslice_slices) == sizeof(v.metaslice_slices));
    // Only the first v.metaslices entries are written; later ones keep what the caller's record
    // held.
    memcpy(p->metaslice_slices, v.metaslice_slices, v.metaslices * sizeof(p->metaslice_slices[0]));
    p->dma_addr_bits = card->gw.dma_width;
    return 0;
}

} // namespace ncxv2
