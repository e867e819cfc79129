// The third generation's NAND parameters record: what the scheduler sizes
// itself from, filled from a completed card, and the accessors the shared
// port services read it through.
#include "nand_params.h"

#include <cstring>

#include "card_info.h"
#include "port_init.h"
#include "port_regs.h"
#include "port_services.h"

namespace ncxv3
{

namespace
{
constexpr u32 cap_bit8 = 1u << 8;
constexpr u32 cap_groups_of_three = 1u << 9;
constexpr u32 sram_sector_size = 528;

const card_info_entry *row_of(port_card *card)
{
    port_controller *first = card_first_controller(card);
    return first ? ctl_regs(first)->row : nullptr;
}

// Drive index of a drive name, for dp_mask: 63 for a name of any other
// length.
u32 dp_index(const char *name)
{
    size_t n = strnlen(name, 3);
    if (n == 1) return (u32)(name[0] - 'a');
    if (n == 2) return (u32)(26 * name[0] + name[1] - 2593);
    return 63;
}

} // namespace

int tsr_nand_get_params(port_card *card, nand_params *p)
{
    if (!card) return -ENODEV;
    if (!p) return -EINVAL;
    port_controller *first = card_first_controller(card);
    const card_info_entry *row = row_of(card);
    if (!card_controller_mask(card) || !row) {
        FMM_ERR(card->dbg, "Failed to load SCH because none of the controllers are present\n");
        return -EINVAL;
    }
    port_ctl_regs *fr = ctl_regs(first);
    const bool cur_family = card_current_family(card);
    const u32 cap = card->regs.capability_mask;

    p->flags = 0;
    p->write_mode = NAND_WRITE_MODE_NORMAL;
    p->capacity = card->capacity;
    if (dieid_check && row->dieid_len) p->flags = NAND_F_DIEID_CHECK;
    if (first->delayed_write) p->flags |= NAND_F_DELAYED_WRITE;
    p->wb_size = first->wb_size;
    p->eb_size = first->eb_size;
    p->pe_endurance = row->pe_endurance;
    p->ecc_rows = first->codewords_per_page;

    if (cur_family) {
        u32 idx = dp_index(card->name);
        if (((dp_mask >> (idx & 63)) & 1) &&
            !(is_v2web_dbid(row->dbid) && !is_v2toggle_dbid(row->dbid)))
            p->flags |= NAND_F_DATA_PROTECT;
        // Nothing turns data-path protection on in these controllers, so
        // NAND_F_DPP stays clear.
        if (cap & cap_bit8) p->flags |= NAND_F_CAP8;
        if (enable_wow && (cap & cap_groups_of_three) && is_v2web_odp(row->dbid)) {
            p->flags |= NAND_F_WOW;
            p->write_mode = NAND_WRITE_MODE_WOW;
        }
        p->flags |= NAND_F_CURRENT;
    }

    if (int rc = card_eb_per_subchannel(card, &p->eb_per_subchannel)) return rc;
    p->sector_size = 512;
    p->subchannels_per_channel = row->subchannels_per_channel;
    p->channels_per_slice = fr->channels_per_slice;
    p->slices_per_db = row->slices_per_db;
    p->meta_slice_multiple = 2;
    // Filled below in the scheduler's compact numbering.
    p->slice_mask = 0;
    u32 limit = cur_family ? 180 : 48;
    p->sram_sectors_per_channel =
        sram_per_ch ? min_t(u32, limit, (u32)((u64)sram_per_ch * 1024 / sram_sector_size)) : limit;
    p->family_sectors = cur_family ? 48 : 16;
    p->sram_sector_size = sram_sector_size;
    p->eight = 8;
    p->qformat = card->qf.buf ? card->qf.buf + QF_PORT_HDR_LEN : nullptr;
    p->qformat_len = card->qf.len > QF_PORT_HDR_LEN ? card->qf.len - QF_PORT_HDR_LEN : 0;
    p->drive_id = card->drive_id;
    p->param_code = row->param_code;
    p->meta_slice_mask = card->meta_slice_mask;
    p->ctl_clock = card->ctl_clock;
    p->pcie_pkt_size = pcie_pkt_size;
    p->dma_align = 64;
    p->controllers = card_controller_count(card);
    p->meta_slices = card->meta_slices;
    p->param_a = row->param_a;
    p->param_b = row->param_b;
    p->param_c = row->param_c;
    p->serial = card->serial;

    // The slice masks and numbers handed up are compact: the working slices
    // of all controllers, counted from the lowest, controller 1's after
    // controller 0's. A dead slice has no number, so a card with one is
    // addressed above as the card model and the die-id tables number it.
    port_card_slices v;
    card_slices_view(card, row->subchannels_per_channel, &v);
    static_assert(sizeof(p->cfi_slice_masks) == sizeof(v.subchannel_slices));
    memcpy(p->cfi_slice_masks, v.subchannel_slices, sizeof(p->cfi_slice_masks));
    p->wm_slice_mask = v.watermark_slice_mask;
    for (u32 c = 0; c < v.controllers; c++) {
        const port_ctl_view &cv = v.ctl[c];
        p->ctl[c] = {cv.ctl,
                     cv.slice_mask,
                     cv.card_slice_mask,
                     cv.card_meta_mask,
                     cv.num_metaslices,
                     cv.meta_count,
                     512};
        p->slice_mask |= cv.card_slice_mask;
    }
    for (u32 m = 0; m < v.metaslices; m++)
        p->ms_pairs[m] = {v.metaslice_slices[m][0], v.metaslice_slices[m][1]};
    p->dma_width = card->gw.dma_width;
    return 0;
}

u32 nand_param_code(const nand_params *p)
{
    return p->param_code;
}

u32 nand_controllers(const nand_params *p)
{
    return p->controllers;
}

u64 nand_card_slice_mask(const nand_params *p, u32 c)
{
    return c < PORT_MAX_CONTROLLERS ? p->ctl[c].card_slice_mask : 0;
}

} // namespace ncxv3
