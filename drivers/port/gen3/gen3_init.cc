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
#define PORT_MAX_TURBO 4

// CSR offsets of the card-level registers bring-up touches.
#define CSR_FLASHLOADERADDR 0x80
#define CSR_FLASHLOADERCMD 0x90
#define CSR_BOARDID 0x900
#define CSR_DBGMODECFG 0x60000
#define CSR_ENDPOINTBAR0 0xD0140
#define CSR_SECONDARYPCIECTRL 0xD0200
#define CSR_LATCHCOMPLETION 0xD0280
#define LATCH_POLLS 100

#define OPTION_ROM_SIGNATURE 0xAA55

namespace
{
bool is_current_family_id(u16 id)
{
    return id == 0x40 || id == 0x41 || id == 0x42 || id == 0x43 || id == 0x50;
}

void trim_trailing_space(char *s)
{
    for (size_t n = strlen(s); n > 0 && isspace((unsigned char)s[n - 1]); n--)
        s[n - 1] = '\0';
}

// A NUL-terminated copy of a fixed-width record text.
void text_copy(char *dst, size_t dst_len, const char *src, size_t width)
{
    size_t n = strnlen(src, width);
    if (n >= dst_len) n = dst_len - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// What bring-up had done, for its undo.
struct bringup_state {
    bool mapped = false;
    bool nor_init = false;
    bool stats = false;
    bool hal = false;
};

// The serial numbers of the serial record, by its version.
void log_otp_serials(port_card *card)
{
    const otp_record &o = card->otp;
    char a[OTP_SERIAL_LEN + 1], b[18];
    switch (o.version) {
    case 1:
        text_copy(a, sizeof(a), o.v1.serial_number, sizeof(o.v1.serial_number));
        FMM_INFO(card->dbg, "Drive '%s' serial no %s\n", card->name, a);
        break;
    case 2:
    case 3:
    case 4:
        text_copy(a, sizeof(a), o.v2.serial_number, sizeof(o.v2.serial_number));
        FMM_INFO(card->dbg, "Drive '%s' serial no %s\n", card->name, a);
        break;
    case 5:
    case 6:
        text_copy(b, sizeof(b), o.v5.ta_serial, sizeof(o.v5.ta_serial));
        FMM_EVENT(card->dbg, "Drive '%s' top assembly serial no %s\n", card->name, b);
        text_copy(b, sizeof(b), o.v5.bb_serial, sizeof(o.v5.bb_serial));
        FMM_INFO(card->dbg, "Drive '%s' serial no %s\n", card->name, b);
        text_copy(b, sizeof(b), o.v5.db_serial, sizeof(o.v5.db_serial));
        if (b[0]) FMM_INFO(card->dbg, "Drive '%s' daughter board serial no %s\n", card->name, b);
        break;
    default:
        FMM_ERR(card->dbg, "Drive '%s' has an invalid OTP version of %d\n", card->name, o.version);
        break;
    }
    s16 calib = (s16)get_temp_calib(&card->otp);
    if (o.version >= 3 && calib >= -30 && calib <= 30) {
        card->temp_calib = calib;
    } else {
        card->temp_calib = 0;
        FMM_ERR(card->dbg, "Read of Temperature Calibration is not available (v%d)\n", o.version);
    }
}

// Steps 9: the card's NOR partitions. 0 or the failing call's code, with
// nothing of the NOR left behind on failure.
int open_nor(port_card *card, bringup_state *st)
{
    u32 id = card->drive_id;
    int rc = enor_init(id, card->csr, card->pdev);
    if (rc) return rc;
    st->nor_init = true;
    enor_part_params pp;
    rc = enor_open(id, ENOR_PART_QFORMAT, &card->qf.qf_part);
    if (!rc) rc = enor_getparams(card->qf.qf_part, &pp);
    if (!rc) {
        card->qf.len = (u32)pp.usable;
        rc = enor_open(id, ENOR_PART_DIEID, &card->qf.dieid_part);
    }
    if (!rc) rc = enor_open(id, ENOR_PART_SERIAL_INFO, &card->serial_part);
    if (!rc) return 0;
    if (card->qf.dieid_part) enor_close(card->qf.dieid_part);
    if (card->qf.qf_part) enor_close(card->qf.qf_part);
    card->qf.dieid_part = card->qf.qf_part = nullptr;
    card->serial_part = nullptr;
    enor_cleanup(id, card->pdev);
    st->nor_init = false;
    return rc;
}

// Step 17: the secondary PCIe endpoint of a two-controller card.
int start_secondary_endpoint(port_card *card)
{
    u32 bar0 = 0;
    pci_read_config_dword(card->pdev, PCI_BASE_ADDRESS_0, &bar0);
    writeq(bar0, card->csr + CSR_ENDPOINTBAR0);
    writeq(1, card->csr + CSR_SECONDARYPCIECTRL);
    for (int i = 0; i < LATCH_POLLS; i++) {
        if (readq(card->csr + CSR_LATCHCOMPLETION) & 1) return 0;
        mdelay(1);
    }
    FMM_ERR(card->dbg,
            "Could not init the secondary controller bar0_endpoint=0x%x state_addr=0x%x "
            "latch_completion=0x%x",
            (u32)readq(card->csr + CSR_ENDPOINTBAR0), (u32)readq(card->csr + CSR_SECONDARYPCIECTRL),
            (u32)readq(card->csr + CSR_LATCHCOMPLETION));
    return -EINVAL;
}

// Step 25: the option ROM revision and its text.
int read_option_rom(port_card *card, char *text, size_t len)
{
    card->rom_revision = 0;
    enor_handle h = nullptr;
    if (!enor_open(card->drive_id, ENOR_PART_OPTION_ROM, &h)) {
        u8 sig[2] = {};
        int rc = enor_read(h, sig, 0, sizeof(sig));
        enor_close(h);
        if (rc) return rc;
        if ((sig[0] | (sig[1] << 8)) == OPTION_ROM_SIGNATURE)
            card->rom_revision = card->qf.rom_revision;
    }
    if (card->rom_revision)
        snprintf(text, len, "%u", card->rom_revision);
    else
        snprintf(text, len, "not present");
    return 0;
}

// C2: the meta-slice maps of controller c.
void build_meta_maps(port_card *card, port_controller *ctl, u32 c)
{
    port_ctl_regs *r = ctl_regs(ctl);
    const u32 slices = r->slices, metas = r->meta_slices;
    for (u32 m = 0; m < PORT_MAX_META_SLICES; m++) {
        r->ms_pairs[m][0] = r->ms_pairs[m][1] = -1;
        r->ms_mask[m] = 1u << m;
    }
    for (u32 s = 0; s < PORT_MAX_SLICES; s++)
        r->s2ms[s] = -1;
    for (u32 m = 0; m < metas && m < PORT_MAX_META_SLICES; m++) {
        s32 a, b;
        if (card->regs.current_family) {
            a = (s32)(2 * m);
            b = (s32)(2 * m + 1);
        } else if (m % 2 == 0) {
            a = (s32)(2 * m);
            b = (s32)(2 * m + 2);
        } else {
            a = (s32)(2 * m - 1);
            b = (s32)(2 * m + 1);
        }
        r->ms_pairs[m][0] = a;
        r->ms_pairs[m][1] = b;
        u32 cw = m + c * metas;
        if (cw < 2 * PORT_MAX_META_SLICES) {
            card->ms_map[cw][0] = a + (s32)(c * slices);
            card->ms_map[cw][1] = b + (s32)(c * slices);
        }
    }
    for (u32 s = 0; s < slices && s < PORT_MAX_SLICES; s++) {
        s32 m;
        if (card->regs.current_family) {
            m = (s32)(s / 2);
        } else if (s % 2 == 0) {
            m = (s32)(s / 2) - 1 + ((s / 2) % 2 == 0 ? 1 : 0);
        } else {
            m = (s32)((s + 1) / 2);
            if (((s + 1) / 2) % 2 == 0) m -= 1;
        }
        r->s2ms[s] = m;
        u32 cw = s + c * slices;
        if (cw < 2 * PORT_MAX_SLICES) card->s2ms_map[cw] = m + (s32)(c * metas);
    }
}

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

// C27: the cost of 16384 reads and writes of one register.
void time_register(port_controller *ctl)
{
    port_ctl_regs *r = ctl_regs(ctl);
    u32 m = 0;
    while (m < PORT_MAX_META_SLICES && !((r->meta_slice_mask >> m) & 1))
        m++;
    if (m == PORT_MAX_META_SLICES) m = 0;
    u8 __iomem *reg = fc_reg(ctl, CR_SLICEDIRECTWRITE0 + (int)m);
    const int n = 16384;
    vmk_TimerCycles t0 = vmk_GetTimerCycles();
    for (int i = 0; i < n; i++)
        (void)readq(reg);
    ctl->reg_read_cycles = vmk_GetTimerCycles() - t0;
    FMM_INFO(ctl->dbg, "Reg calibration %d reads, %lld ns\n", n, (long long)ctl->reg_read_cycles);
    t0 = vmk_GetTimerCycles();
    for (int i = 0; i < n; i++)
        writeq(0, reg);
    ctl->reg_write_cycles = vmk_GetTimerCycles() - t0;
    FMM_INFO(ctl->dbg, "Reg calibration %d writes, %lld ns\n", n, (long long)ctl->reg_write_cycles);
}

// C18: the PCIe packet size word.
void write_pkt_size(port_controller *ctl)
{
    if (pcie_pkt_size != 64 && pcie_pkt_size != 128 && pcie_pkt_size != 256) pcie_pkt_size = 128;
    u32 code = (u32)__builtin_ctz(pcie_pkt_size) - 6;
    fc_reg_write(ctl, CR_PCIEPKTSIZE, code | 0x100);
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

// C25: the secondary link of controller 1.
void check_secondary_link(port_card *card, port_controller *ctl)
{
    pci_loc l = loc_of(card);
    int rc = get_link_width_gen(ctl, &ctl->link_word, &ctl->link_status);
    if (rc) {
        ctl->link_word = ctl->link_status = 0;
        FMM_INFO(card->dbg,
                 "Drive '%s'(PCI %04x:%02x:%02x.%x) secondary link status read failed. ret (%d) \n",
                 card->name, l.domain, l.bus, l.slot, l.func, rc);
    }
    if (!(ctl->link_status & 0x40))
        FMM_INFO(card->dbg,
                 "Drive '%s'(PCI %04x:%02x:%02x.%x) secondary pcie link width is not X4. Expected "
                 "Value: %x Returned Value:%x\n",
                 card->name, l.domain, l.bus, l.slot, l.func, 0x40, ctl->link_status);
}

// C1 to C29 for controller c: 0, a negative errno, or 1 for fewer than two
// working slices. A failed controller is left undone.
int setup_controller(port_card *card, u32 c)
{
    port_controller *ctl = &card->controllers[c];
    port_ctl_regs *r = &card->regs.ctl[c];
    port_ctl_periph *p = &card->periph.ctl[c];
    const u32 count = card->periph.controller_count;
    const int cur = card->regs.current_family;
    char name[FMM_NAME_LEN + 1];
    int rc;

    // C1, C2
    ctl->regs = card->csr + c * (card->csr_len / count);
    ctl->card = card;
    ctl->index = c;
    r->regs_len = card->csr_len / count;
    r->slices = card->regs.slices / count;
    r->meta_slices = card->meta_slices / count;
    p->temp_calib = card->temp_calib;
    build_meta_maps(card, ctl, c);

    // C3 to C5
    snprintf(name, sizeof(name), "ncxport%s%u", card->name, c);
    rc = ncxcommon::fmmdebug_register_impl(name, 0, -1, (int)(3 * card->drive_id + 1 + c),
                                           &ctl->dbg, PORT_FEATURE_REV, card->oem.vendor);
    if (rc) {
        FMM_ERR(card->dbg, "Drive '%s' has no debug control, working with defaults\n", card->name);
        ctl->dbg = nullptr;
        return rc;
    }
    const size_t block_len = FC_CHIP_REGS * sizeof(ncxcommon::proc_reg);
    ncxcommon::proc_reg *block = (ncxcommon::proc_reg *)kzalloc(block_len, GFP_KERNEL);
    if (!block) {
        FMM_ERR(ctl->dbg, "Memory allocation of %zu failed for %s\n", block_len, "fc_chipregs");
        return -ENOMEM;
    }
    r->chip_regs = block;
    FMM_DEBUG(ctl->dbg, "Creation of proc entries\n");
    if (!init_fc_chip_regs(ctl, ctl->regs, ctl->dbg, block, cur)) {
        FMM_ERR(ctl->dbg, "Initialization of FC %d Chip Regs failed\n", c);
        return -ENOMEM;
    }

    // C6
    if (cur) {
        u64 state = retrieve_misc_intr_state(ctl);
        if ((state >> 48) == 0xbeef) {
            FMM_ERR(ctl->dbg,
                    "HW(drive '%s', ctrlr %d) has not recovered successfully from the previous "
                    "error state. Please do a powercycle to recover from it.(Status 0x%x)\n",
                    card->name, c, (u32)((state >> 32) & 0xFFFF));
            card->hw_unrecovered = 1;
            return -ENOSYS;
        }
    }

    // C7, C8
    rc = ncxcommon::fmmdebug_init_dbuf(ctl->dbg, 0x8000);
    if (rc) {
        FMM_ERR(ctl->dbg, "Memory allocation of %zu failed for %s\n", (size_t)32768, "fc_dbuf");
        return rc;
    }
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

    // C14
    if (!cur) {
        char sn[PORT_SERIAL_LEN];
        get_serial_number(&card->otp, sn, sizeof(sn));
        u64 wm = init_check_watermark(ctl);
        fc_reg_write(ctl, CR_PERFREG, (wm == 0xfff0 && strncmp(sn, "QD001", 5)) ? 0x11 : 1);
    } else if (c == 1) {
        fc_reg_write(ctl, CR_SRCTAGALLOC, 0x2020);
    }

    // C15
    u64 cap = 0;
    int working = 0;
    for (u32 s = 0; s < r->slices && s < PORT_MAX_SLICES; s++) {
        if (!((ctl->working_slice_mask >> s) & 1)) continue;
        cap += (u64)chans * subs * ctl->die_size;
        working++;
    }
    FMM_INFO(ctl->dbg, "Total working slices are %d\n", working);
    FMM_INFO(ctl->dbg, "Size is %llu GB\n", (unsigned long long)(cap >> 30));
    ctl->capacity = cap;

    // C16, C17
    if (temp_enable) {
        if (!cur) {
            card->periph.sensors_ready = 1;
        } else if (c == 0) {
            rc = tsr_i2c_setup(ctl);
            card->periph.sensors_ready = rc == 0;
            if (rc) {
                FMM_ERR(ctl->dbg,
                        "Read of temperature, power, current, voltage not possible(rc=%d) for "
                        "ctrlr %d\n",
                        rc, c);
                return rc;
            }
        }
    }
    if (cur && c == 0 && r->fpga_version > 0xa82c) {
        u64 v = fc_reg_read(ctl, CR_FLASHLOADERSTATUS);
        card->cpld_version = (u8)((v >> 24) & 0xF);
        card->secondary_image = (u8)((v >> 29) & 1);
    }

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
    if (c == 1) check_secondary_link(card, ctl);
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
    ncxcommon::gw_params params;
    int rc = ncxcommon::gw_get_params((u32)key, &params, flag);
    if (rc) {
        FMM_ERR(nullptr, "Could not get the drive %p's parameters. rc=%d\n", (void *)(uintptr_t)key,
                rc);
        return rc;
    }
    if (params.gw_index >= PORT_MAX_DRIVES) {
        FMM_ERR(nullptr, "Drive id %d is unsupported. Max supported drive is %d\n",
                (int)params.gw_index, PORT_MAX_DRIVES);
        return -EINVAL;
    }
    char name[8];
    snprintf(name, sizeof(name), "%c", 'a' + (int)params.gw_index);
    if (!params.pdev) {
        FMM_CRIT(nullptr, "Could not find device for drive '%s'\n", name);
        return -EINVAL;
    }

    // Step 4
    port_card *card = (port_card *)kzalloc(sizeof(port_card), GFP_KERNEL);
    if (!card) {
        FMM_ERR(nullptr, "Memory allocation failed for drive '%s'\n", name);
        return -ENOMEM;
    }
    bringup_state st;
    card->gw = params;
    card->params = &card->gw;
    card->pdev = params.pdev;
    memcpy(card->name, name, sizeof(card->name));
    card->drive_id = params.gw_index;
    sema_init(&card->periph.i2c_sem, 1);
    const pci_loc l = loc_of(card);
    char option_rom[64];

    // Steps 5 to 8. Every register of a controller lies in the first
    // FC_CSR_SPAN bytes of its window: a shorter BAR 0 would have bring-up
    // reach past the mapping.
    if (params.bar0_len < FC_CSR_SPAN) {
        FMM_ERR(nullptr, "Drive '%s' BAR0 is too short: 0x%llx bytes, a controller needs 0x%llx\n",
                name, (unsigned long long)params.bar0_len, (unsigned long long)FC_CSR_SPAN);
        rc = -ENODEV;
        goto fail;
    }
    card->csr = (u8 __iomem *)ioremap_nocache(params.bar0_start, params.bar0_len);
    if (!card->csr) {
        FMM_ERR(nullptr,
                "ioremap_nocache() failed for CSR space. csr-physbase 0x%llx, csr-len %lld\n",
                (unsigned long long)params.bar0_start, (long long)params.bar0_len);
        rc = -ENODEV;
        goto fail;
    }
    st.mapped = true;
    card->csr_len = params.bar0_len;
    {
        u8 cmd = 0;
        pci_read_config_byte(card->pdev, PCI_COMMAND, &cmd);
        if (!(cmd & PCI_COMMAND_MEMORY)) {
            FMM_ERR(nullptr, "PCIe Command MEMORY bit is not set. command=0x%02x\n", cmd);
            rc = -EINVAL;
            goto fail;
        }
        u16 dev = 0;
        pci_read_config_word(card->pdev, PCI_DEVICE_ID, &dev);
        card->device_id = dev;
    }
    if (is_current_family_id(card->device_id)) {
        card->regs.slices = PORT_SLICES_CURRENT;
        card->meta_slices = PORT_META_SLICES_CURRENT;
        card->regs.current_family = 1;
        card->ctl_per_family = 2;
        card->addr_width_class = 3;
        card->board_id = readq(card->csr + CSR_BOARDID);
        card->periph.controller_count = (card->board_id & (1ull << 16)) ? 2 : 1;
        card->board_rev = (u8)(card->board_id & 0xf);
        if (card->csr_len / card->periph.controller_count < FC_CSR_SPAN) {
            FMM_ERR(nullptr,
                    "Drive '%s' BAR0 is too short: 0x%llx bytes, %d controllers need 0x%llx "
                    "each\n",
                    name, (unsigned long long)card->csr_len, card->periph.controller_count,
                    (unsigned long long)FC_CSR_SPAN);
            rc = -ENODEV;
            goto fail;
        }
    } else {
        if (enable_V1 != 1) {
            FMM_ERR(nullptr,
                    "Drive '%s' (PCIe %04x:%02x:%02x.%x) is a V1 card. V1 cards are not supported "
                    "with this driver version\n",
                    name, l.domain, l.bus, l.slot, l.func);
            rc = -ENOSYS;
            goto fail;
        }
        card->regs.slices = PORT_SLICES_V1;
        card->meta_slices = PORT_META_SLICES_V1;
        card->regs.current_family = 0;
        card->periph.controller_count = 1;
        card->ctl_per_family = 1;
        card->addr_width_class = 2;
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
    rc = open_nor(card, &st);
    if (rc) goto fail;
    card->key = (void *)(uintptr_t)key;
    name_to_fc[card->drive_id] = card;

    // Steps 11 to 16
    if (card->regs.current_family) {
        rc = oem_read_from_nor(card->drive_id, &card->oem_nor);
        card->oem_valid = rc == 0;
        if (rc) FMM_ERR(nullptr, "Could not get OEM info for drive '%s'. rc=%d\n", name, rc);
    }
    rc = otp_get(card->drive_id, &card->otp);
    if (rc) {
        FMM_ERR(nullptr, "Could not get OTP info for drive '%s'. rc=%d\n", name, rc);
    } else {
        rc = check_otp_crc(nullptr, card->drive_id, &card->otp);
        card->otp_valid = rc == 0;
        if (rc)
            FMM_INFO(nullptr,
                     "Drive '%s'(PCI %04x:%02x:%02x.%x) NOR serial info CRC check failed.(ret = "
                     "%d)\n",
                     name, l.domain, l.bus, l.slot, l.func, rc);
    }
    if (!card->oem_valid || oem_conv_nor_to_oem(&card->oem, &card->oem_nor)) {
        oem_set_default(&card->oem);
        card->oem_valid = 0;
    }
    memcpy(card->name_copy, card->name, sizeof(card->name_copy));
    card->temp_source = {card, gw_temperature_read};
    if (card->oem.version == 2) {
        text_copy(card->serial, sizeof(card->serial), card->oem.serial, OEM_SERIAL_LEN);
    } else {
        get_serial_number(&card->otp, card->serial, sizeof(card->serial));
        card->serial[sizeof(card->serial) - 1] = '\0';
        memset(card->oem.serial, ' ', OEM_SERIAL_LEN);
        memcpy(card->oem.serial, card->serial, strnlen(card->serial, OEM_SERIAL_LEN));
        card->oem.serial[OEM_SERIAL_LEN] = '\0';
    }
    trim_trailing_space(card->serial);
    if (card->otp.version == 5) {
        char pn[sizeof(card->otp.v5.ta_part_number) + 1];
        text_copy(pn, sizeof(pn), card->otp.v5.ta_part_number, sizeof(card->otp.v5.ta_part_number));
        card->periph.revE = (u32)is_revE_board(card, pn);
    }

    // Steps 17 to 19
    if (card->regs.current_family && card->periph.controller_count == 2) {
        rc = start_secondary_endpoint(card);
        if (rc) goto fail;
    }
    card->qf.buf = (u8 *)ncxcommon::tsr_alloc_vmkp(card->qf.len);
    if (!card->qf.buf) {
        FMM_ERR(nullptr, "Could not kmalloc (%llx bytes) memory for qformat info\n",
                (unsigned long long)card->qf.len);
        rc = -ENODEV;
        goto fail;
    }
    FMM_INFO(nullptr, "Mapped CSR at %p\n", (void *)card->csr);
    card->qf.serial = card->serial;
    card->qf.name = card->name;
    card->qf.device_id = card->device_id;
    card->qf.current_family = card->regs.current_family;
    card->qf.slices = card->regs.slices;
    card->qf.dieid_table = card->dieid[0];
    rc = format_check(&card->qf, (int)card->drive_id);
    if (rc) goto fail;

    // Steps 20 to 23
    {
        char fname[19];
        snprintf(fname, sizeof(fname), "ncxport%s", card->name);
        rc = ncxcommon::fmmdebug_register_impl(fname, 0, -1, (int)(3 * card->drive_id), &card->dbg,
                                               PORT_FEATURE_REV, card->oem.vendor);
        if (rc) {
            FMM_ERR(nullptr, "Drive '%s' has no debug control, working with defaults\n", name);
            card->dbg = nullptr;
            goto fail;
        }
        card->qf.dbg = card->dbg;
    }
    if (card->otp_valid) log_otp_serials(card);
    rc = enor_init_stats(card->drive_id, card->dbg);
    if (rc) goto fail;
    st.stats = true;
    rc = ncxcommon::fmmdebug_init_dbuf(card->dbg, 0x4000);
    if (rc) {
        FMM_ERR(card->dbg, "Memory allocation of %zu failed for %s\n", (size_t)16384, "gw_dbuf");
        goto fail;
    }
    if (turbo > PORT_MAX_TURBO) {
        FMM_ERR(card->dbg, "Max value of turbo is %d, specified %d\n", PORT_MAX_TURBO, turbo);
        rc = -EINVAL;
        goto fail;
    }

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
