// Card bring-up of the third generation: the card steps and the
// per-controller set-up, with their undo. The shared init callback
// (chip_init_lock) reaches chip_init through the module's port_gen record.
#include "port_init.h"

#include <cctype>
#include <cstring>

#include "card_info.h"
#include "fmm_log.h"
#include "gw.h"
#include "microcode.h"
#include "osprin_regs.h"
#include "pd_hw_hal.h"
#include "port_periph.h"
#include "port_regs.h"
#include "tsr_i2c.h"
#include "tsr_malloc.h"
#include "tsr_nand_cfi.h"
#include "tsr_sensors.h"
#include "tsr_timer.h"

namespace ncxv3
{

#define PORT_FEATURE_REV "$Rev: 59359 $"

// CSR offsets of the card-level registers bring-up touches.
#define CSR_FLASHLOADERADDR 0x80
#define CSR_FLASHLOADERCMD 0x90
#define CSR_BOARDID 0x900
#define CSR_DBGMODECFG 0x60000

namespace
{
bool is_current_family_id(u16 id)
{
    return id == 0x40 || id == 0x41 || id == 0x42 || id == 0x43 || id == 0x50;
}

// What bring-up had done, for its undo.
struct bringup_state {
    bool mapped = false;
    bool nor_init = false;
    bool stats = false;
    bool hal = false;
};

// C13: the die ids kept in NOR of the controller's working slices. The
// partition holds the card's per-slice table: every working slice of the
// card, numbered compactly (controller 1's after controller 0's), 512 bytes
// each; the controller's own table is by local slice.
int read_stored_dieids(port_card *card, port_controller *ctl)
{
    u32 k = 0;
    for (u32 c = 0; c < ctl->index; c++)
        if (card->periph.controller_mask & (1u << c))
            k += hweight64(card->controllers[c].working_slice_mask);
    u8 *table = ctl_periph(ctl)->dieid[1];
    memset(table, 0, DIEID_TABLE_SIZE);
    for (u32 s = 0; s < PORT_MAX_SLICES; s++) {
        if (!((ctl->working_slice_mask >> s) & 1)) continue;
        int rc = enor_read(card->qf.dieid_part, table + s * QF_DIEID_BYTES_PER_SLICE,
                           (u64)k++ * QF_DIEID_BYTES_PER_SLICE, QF_DIEID_BYTES_PER_SLICE);
        if (rc) return rc;
    }
    return 0;
}

// C23: the power threshold.
void set_power_threshold(port_card *card, port_controller *ctl)
{
    port_ctl_regs *r = ctl_regs(ctl);
    u32 thr;
    r->aux_power = 0;
    if (turbo) {
        thr = turbo | 0x80000010u;
    } else if (card->regs.current_family) {
        thr = card->periph.controller_count == 1 ? 0x80000014u : 0x80000013u;
    } else if (hweight64(ctl->working_slice_mask) <= 12 ||
               (r->row && (r->row->dbid == 0x89000000u || r->row->dbid == 0x80000000u))) {
        thr = 0x80000013u;
    } else {
        thr = 0x80000012u;
        r->aux_power = card->gw.revision == 4 ? 0x24 : 0x4b;
        // The two channel registers of slice a of the first working
        // meta-slice, through instruction offsets 1 and 11.
        u32 m = 0;
        while (m < r->meta_slices && !((r->meta_slice_mask >> m) & 1))
            m++;
        if (m < r->meta_slices) {
            const u32 instr[2] = {imem_get_instr_offset(ctl, 1), imem_get_instr_offset(ctl, 11)};
            for (int k = 0; k < 2; k++)
                r->saved_chan_reg[k] = osprin_read_reg(ctl, r->ms_pairs[m][0], instr[k] & 0x3FF);
        }
    }
    r->power_threshold = thr;
    osprin_write_power_threshold(ctl, thr);
    osprin_enable_xor(ctl);
}

// C1 to C29 for controller c: 0, a negative errno, or 1 for fewer than two
// working slices. A failed controller is left undone.
int setup_controller(port_card *card, u32 c)
{
    port_controller *ctl = &card->controllers[c];
    port_ctl_regs *r = &card->regs.ctl[c];
    port_ctl_periph *p = &card->periph.ctl[c];
    const int cur = card->regs.current_family;
    int rc;

    // C1 to C8
    rc = start_controller(card, c);
    if (rc) return rc;
    if (!cur) {
        fc_reg_write(ctl, CR_FLASHLOADERADDR, 0);
        fc_reg_write(ctl, CR_FLASHLOADERADDR, 0x20000000);
        fc_reg_write(ctl, CR_FLASHLOADERADDR, 0);
    }

    // C9
    rc = init_find_gw_geometry(ctl);
    if (!cur) {
        fc_reg_write(ctl, CR_FLASHLOADERADDR, 0);
        fc_reg_write(ctl, CR_FLASHLOADERADDR, 0x50000000);
    }
    if (rc) return rc;

    // C10
    for (u32 &m : ctl->cfi_masks)
        m = 0xFFFFFFFFu;
    rc = update_info_from_cfi(ctl);
    if (hweight64(ctl->working_slice_mask) < 2) {
        FMM_ERR(ctl->dbg, "Insufficient slices to bring up the card, available slicemask 0x%llx\n",
                (unsigned long long)ctl->working_slice_mask);
        return 1;
    }
    if (rc) return rc;

    // C11, C12
    const u32 chans = r->channels_per_slice;
    const u32 subs = r->row->subchannels_per_channel;
    cfi_masks_to_slices(ctl);
    if (r->row->dieid_len && dieid_check) {
        rc = dieid_read_all_chans_subchans(ctl, ctl->working_slice_mask, (int)chans, (int)subs,
                                           (s32 *)ctl->cfi_masks);
        if (rc) return rc;
    }
    ctl->mixed_cfi = 0;
    for (u32 k = 0; k < chans * subs && k < PORT_CFI_MASKS; k++)
        if (ctl->cfi_masks[k] != (u32)ctl->working_slice_mask) ctl->mixed_cfi = 1;

    // C13
    if (r->row->dieid_len) {
        rc = read_stored_dieids(card, ctl);
        if (rc) return rc;
    }

    // C14 to C17
    rc = start_controller_services(card, ctl, c, chans, subs);
    if (rc) return rc;

    // C18 to C20
    write_pkt_size(ctl);
    switch (card->device_id) {
    case 0x31:
    case 0x40:
    case 0x41:
    case 0x42:
    case 0x50:
        break;
    default:
        FMM_LOG(ctl->dbg, 3, 'E', 0x20, "Invalid PCI device %d\n", card->device_id);
        return -EINVAL;
    }
    fc_reg_write(ctl, CR_GATEWAYHTDMAWRITE, fc_reg_read(ctl, CR_GATEWAYHTDMAWRITE) | (1ull << 30));
    if (!cur) fc_reg_write(ctl, CR_BAR1INBAR0, card->gw.bar2_start & ~(u64)(32 * 1024 * 1024 - 1));

    // C21 to C24
    rc = imem_init(ctl, "rt");
    if (rc) return rc;
    nand_init_ic(ctl);
    osprin_write_misc_cfg(ctl);
    osprin_write_chan_misc_setup(ctl, init_get_bch_threshold(ctl));
    set_power_threshold(card, ctl);
    ctl->delayed_write = osprin_check_delayed_write_support(ctl) == 0;

    // C25, C26
    if (c == 1) check_secondary_link(card, ctl, false);
    gwtimers *t = gwtimers_init(ctl);
    if (IS_ERR(t)) {
        FMM_ERR(ctl->dbg, "Failed to initialise GW timers(err: %lld).\n", (long long)PTR_ERR(t));
        return -ENODEV;
    }
    p->timers = t;

    // C27 to C29
    time_register(ctl);
    card->periph.controller_mask |= 1u << c;
    if (!card->regs.first_controller) {
        card->regs.first_controller = ctl;
        card->ctl_clock = (u8)r->clock;
    }
    const u64 ports = port_mask_of(ctl, ctl->working_slice_mask);
    for (u32 ch = 0; ch < chans; ch++)
        for (u32 sub = 0; sub < subs; sub++)
            reset_subchan_status(ctl, sub, ch, ports);
    return 0;
}

// The card-level undo of a failed bring-up. 0 when the card is gone; the
// NOR layer's error when it could not let go of the card's NOR (the card
// then stays listed with working NOR handles).
int undo_card(port_card *card, bringup_state *st)
{
    u32 id = card->drive_id;
    if (st->hal) hal_exit(card);
    for (u32 c = 0; c < PORT_MAX_CONTROLLERS; c++)
        if (card->periph.controller_mask & (1u << c))
            cleanup_one_controller_stage1(&card->controllers[c]);
    card->periph.controller_mask = 0;
    if (card->dbg) {
        ncxcommon::fmmdebug_deinit_dbuf(card->dbg);
        if (st->stats) enor_cleanup_stats(id);
        ncxcommon::fmmdebug_unregister(card->dbg);
        card->dbg = nullptr;
        card->qf.dbg = nullptr;
    } else if (st->stats) {
        enor_cleanup_stats(id);
    }
    if (card->qf.buf) {
        ncxcommon::tsr_free_vmkp(card->qf.buf, card->qf.len);
        card->qf.buf = nullptr;
    }
    if (st->nor_init) {
        int rc = cleanup_nor_info(card);
        if (rc) {
            FMM_ERR(nullptr, "Drive '%s' keeps its NOR after a failed bring-up. rc=%d\n",
                    card->name, rc);
            return rc;
        }
    }
    if (st->mapped) iounmap(card->csr);
    if (name_to_fc[id] == card) name_to_fc[id] = nullptr;
    kfree(card);
    return 0;
}
} // namespace

int chip_init(int key, int flag)
{
    int rc;
    port_card *card = new_port_card(key, flag, &rc);
    if (!card) return rc;
    bringup_state st;
    char option_rom[64];

    // Steps 5 to 8
    rc = map_port_card(card, FC_CSR_SPAN, &st.mapped);
    if (rc) goto fail;
    rc = set_card_family(
        card, is_current_family_id(card->device_id),
        [](port_card *c) { return (u64)readq(c->csr + CSR_BOARDID); }, FC_CSR_SPAN);
    if (rc) goto fail;
    if (!card->regs.current_family) {
        writeq(0, card->csr + CSR_FLASHLOADERADDR);
        writeq(0x50000000, card->csr + CSR_FLASHLOADERADDR);
    }
    if (card->regs.current_family) {
        u64 v = readq(card->csr + CSR_FLASHLOADERCMD);
        writeq(v | (1ull << 23), card->csr + CSR_FLASHLOADERCMD);
        udelay(1);
        writeq(v, card->csr + CSR_FLASHLOADERCMD);
        udelay(1);
    }

    // Steps 9, 10
    rc = open_card_nor(card);
    if (rc) goto fail;
    st.nor_init = true;
    card->key = (void *)(uintptr_t)key;
    name_to_fc[card->drive_id] = card;

    // Steps 11 to 16
    read_card_records(card);
    memcpy(card->name_copy, card->name, sizeof(card->name_copy));
    card->temp_source = {card, gw_temperature_read};

    // Steps 17 to 19
    rc = prepare_card_format(card);
    if (rc) goto fail;
    rc = format_check(&card->qf, (int)card->drive_id);
    if (rc) goto fail;

    // Steps 20 to 23
    rc = register_card_feature(card, &st.stats, false);
    if (rc) goto fail;

    // Step 24
    card->regs.first_controller = nullptr;
    for (u32 c = 0; c < card->periph.controller_count; c++) {
        rc = setup_controller(card, c);
        if (rc) cleanup_one_controller_stage1(&card->controllers[c]);
    }
    if (rc) goto fail;

    // Steps 25 to 27
    rc = read_option_rom(card, option_rom, sizeof(option_rom));
    if (rc) goto fail;
    if (port_controller *first = card->regs.first_controller) {
        FMM_EVENT(card->dbg,
                  "SN %s: INFO. Detected drive ncx%s, firmware revision %d, %x, Option ROM rev "
                  "%s.\n",
                  card->serial, card->name, (int)ctl_regs(first)->fpga_version, first->mc_rev,
                  option_rom);
        const card_info_entry *row = ctl_regs(first)->row;
        if (row && is_v2web_dbid(row->dbid) && is_v2web_odp(row->dbid))
            init_global_wow_config(first);
    }

    // Steps 28 to 30
    rc = hal_init(card);
    if (rc) goto fail;
    st.hal = true;
    rc = fc_add_gateway(card->drive_id, card);
    if (rc) {
        FMM_ERR(card->dbg, "fc_add_gateway() failed for drive id %d\n", (int)card->drive_id);
        goto fail;
    }
    writeq(0x1000020, card->csr + CSR_DBGMODECFG);
    if (!card->regs.current_family && card->regs.first_controller) {
        port_controller *first = card->regs.first_controller;
        oem_set_default_v1(&card->oem, ctl_regs(first)->row ? ctl_regs(first)->row->part_name : "",
                           first->watermark_slice_mask);
    }

    // Step 31: a partial card stays listed; the stop path releases it.
    if (hweight32(card->periph.controller_mask) != card->periph.controller_count) return -ENODEV;
    return 0;

fail:
    // A card whose NOR the NOR layer would not give up stays named, whole.
    (void)undo_card(card, &st);
    return rc ? rc : -ENODEV;
}

} // namespace ncxv3
