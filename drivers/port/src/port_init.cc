// The init callback around each generation's bring-up, the module-wide
// state of the drives and the board queries bring-up shares.
#include "port_init.h"

#include <cctype>
#include <cstring>

#include "card_info.h"
#include "fmm_log.h"
#include "gw.h"
#include "microcode.h"
#include "osprin_regs.h"
#include "port_gen.h"
#include "port_periph.h"
#include "port_regs.h"
#include "tsr_i2c.h"
#include "tsr_malloc.h"
#include "tsr_nand_cfi.h"
#include "tsr_sensors.h"
#include "tsr_timer.h"

namespace NCX_NS
{

// Indexed by drive number. chip_init_lock falls back on this table when find_gateway_by_id has no
// match, which is how it finds a card that got a name but whose controllers did not come up.
port_card *name_to_fc[PORT_MAX_DRIVES];
void *active_busif_priv[PORT_MAX_DRIVES];
// One bit per drive key, set by chip_init_lock after bring-up succeeded and the card was found
// again by its key.
u64 detected_gw_mask;
// One semaphore per drive, held by chip_init_lock across the release of an old card, the bring-up
// and the bookkeeping after it. Two calls for the same key therefore run one after the other,
// while different drives can come up in parallel.
semaphore port_config_mutex[PORT_MAX_DRIVES];

// Must be exactly 1 for set_card_family to accept an older-generation card; other values make it
// return -ENOSYS.
u32 enable_V1 = 1;
// Values above PORT_MAX_TURBO fail the bring-up of the card in register_card_feature instead of
// being clamped.
u32 turbo = 0;
// In bytes: 64, 128 or 256. write_pkt_size changes anything else back to 128 in this variable
// itself, so the correction applies to all drives.
u32 pcie_pkt_size = 128;
// Zero skips the sensor step of start_controller_services, so sensors_ready is not set there and
// an I2C setup failure cannot stop the bring-up.
u32 temp_enable = 1;
u32 dieid_check = 1;

#define CSR_ENDPOINTBAR0 0xD0140
#define CSR_SECONDARYPCIECTRL 0xD0200
#define CSR_LATCHCOMPLETION 0xD0280
#define LATCH_POLLS 100
#define OPTION_ROM_SIGNATURE 0xAA55
#define PORT_FEATURE_REV "$Rev: 59359 $"
#define PORT_MAX_TURBO 4

// ---- board queries

int is_revE_board(port_card *card, const char *part_number)
{
    // Either of the low two revision bits rules the board out before the part number is looked up.
    // Older-generation cards do not get board_rev from set_card_family, so theirs stays at the
    // zero of the allocation and passes this test.
    if (card->board_rev & 3) return 0;
    const char *const *row = get_oem_part_number(part_number, nullptr, nullptr);
    if (!row) {
        FMM_ERR(card->dbg,
                "Could not determine if it is a RevE board for drive with "
                "top-assembly-part-number %s.\n",
                part_number);
        return 0;
    }
    // The row is an array of column strings and the revision column may be null, so it is tested
    // before its first letter is read.
    return row[OEM_PN_REVISION] && row[OEM_PN_REVISION][0] == 'E';
}

// Returns the type number and sets gwtype_name to match. The name stays null when the type is
// unexpected, so code that prints it has to allow for that. Current-generation cards are told
// apart by PCI device ID, older ones by subsystem ID and gateway revision.
int get_gwtype(port_controller *ctl)
{
    port_card *card = ctl->card;
    const card_info_entry *row = ctl_regs(ctl)->row;
    ctl->gwtype_name = nullptr;
    // A type past the last version table is unexpected.
    const int unexpected = port_gen.fw_versions.empty() ? 7 : (int)port_gen.fw_versions.size();
    // A non-empty generation table has the final say: a device missing from it is unexpected and
    // does not fall through to the built-in IDs below. Those built-in types run from 0 to 6, which
    // is why 7 marks an unexpected type when there is no version table.
    if (card->regs.current_family && !port_gen.gw_types.empty()) {
        for (const gw_type_row &t : port_gen.gw_types) {
            if (t.device != card->device_id) continue;
            ctl->gwtype_name = t.name;
            return t.type;
        }
        return unexpected;
    }
    if (card->regs.current_family) {
        // Tested before the plain device IDs, so a device 0x40 whose row has a v2 web dbid is type
        // 5 and not 4.
        if ((row && is_v2web_dbid(row->dbid)) || card->device_id == 0x41 ||
            card->device_id == 0x50) {
            ctl->gwtype_name = "ncx v2 web";
            return 5;
        }
        if (card->device_id == 0x40) {
            ctl->gwtype_name = "ncx v2";
            return 4;
        }
        if (card->device_id == 0x42) {
            ctl->gwtype_name = "ncx v2 18pkg";
            return 6;
        }
        return unexpected;
    }
    u16 sub = 0;
    pci_read_config_word(card->pdev, PCI_SUBSYSTEM_ID, &sub);
    if (sub == 0x35) {
        ctl->gwtype_name = "Lumenrax Pardix Turbo";
        return 0;
    }
    if (sub == 0x36) {
        switch (card->gw.revision) {
        case 2:
            ctl->gwtype_name = "Lumenrax Pardix LP";
            return 1;
        case 3:
            ctl->gwtype_name = "Lumenrax Pardix LP R3";
            return 2;
        case 4:
            ctl->gwtype_name = "Lumenrax Pardix LP R4";
            return 3;
        default:
            FMM_ERR(ctl->dbg, "Card Type is not expected. This is PARDIX driver\n");
            return unexpected;
        }
    }
    return unexpected;
}

// Checks two watermark registers and keeps the slices whose bits survive in both results. The mask
// is stored in the controller and also returned; start_controller_services uses the returned value
// to choose the performance setting.
u64 init_check_watermark(port_controller *ctl)
{
    const bool cur = ctl->card->regs.current_family;
    // The older generation has the same register offsets under a 0xff000000 prefix, for example
    // 0x8280 becomes 0xff008280.
    const u32 a0 = cur ? 0x8280u : 0xff008280u, a1 = cur ? 0x82c0u : 0xff0082c0u;
    u64 m0 = verify_got_val(ctl, a0, gw_watermark0, 0, 1, OSP_NO_MASK, nullptr);
    u64 m1 = verify_got_val(ctl, a1, gw_watermark1, 0, 1, OSP_NO_MASK, nullptr);
    ctl->watermark_slice_mask = slice_mask_of(ctl, m0 & m1);
    return ctl->watermark_slice_mask;
}

// ---- bring-up steps both generations take

namespace
{
// A NUL-terminated copy of a fixed-width record text.
void text_copy(char *dst, size_t dst_len, const char *src, size_t width)
{
    // The source may fill its whole width without a NUL, so the scan is bounded by the width.
    // Longer text is cut to fit. dst_len must be at least 1, since dst_len - 1 would wrap at zero.
    size_t n = strnlen(src, width);
    if (n >= dst_len) n = dst_len - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void trim_trailing_space(char *s)
{
    // The cast matters: isspace is undefined for negative values, which a plain char above 0x7F
    // can give. A string of spaces ends up empty.
    for (size_t n = strlen(s); n > 0 && isspace((unsigned char)s[n - 1]); n--)
        s[n - 1] = '\0';
}
} // namespace

// Returns a zeroed card that the caller owns, or null with the reason in *rc. Later steps rely on
// the zeroing, for example for the NOR handles, the validity flags and the temperature
// calibration. Nothing is mapped or registered yet.
port_card *new_port_card(int key, int flag, int *rc)
{
    ncxcommon::gw_params params;
    *rc = ncxcommon::gw_get_params((u32)key, &params, flag);
    if (*rc) {
        FMM_ERR(nullptr, "Could not get the drive %p's parameters. rc=%d\n", (void *)(uintptr_t)key,
                *rc);
        return nullptr;
    }
    *rc = -EINVAL;
    if (params.gw_index >= PORT_MAX_DRIVES) {
        FMM_ERR(nullptr, "Drive id %d is unsupported. Max supported drive is %d\n",
                (int)params.gw_index, PORT_MAX_DRIVES);
        return nullptr;
    }
    char name[8];
    // Drive 0 is 'a', drive 1 is 'b' and so on. The debug names are built from this letter, so
    // controller 0 of drive 1 registers as "ncxportb0".
    snprintf(name, sizeof(name), "%c", 'a' + (int)params.gw_index);
    if (!params.pdev) {
        FMM_CRIT(nullptr, "Could not find device for drive '%s'\n", name);
        return nullptr;
    }
    port_card *card = (port_card *)kzalloc(sizeof(port_card), GFP_KERNEL);
    if (!card) {
        FMM_ERR(nullptr, "Memory allocation failed for drive '%s'\n", name);
        *rc = -ENOMEM;
        return nullptr;
    }
    *rc = 0;
    card->gw = params;
    // Points at the copy inside the card, so it lives exactly as long as the card and would go
    // stale in a bytewise copy of it.
    card->params = &card->gw;
    card->pdev = params.pdev;
    memcpy(card->name, name, sizeof(card->name));
    card->drive_id = params.gw_index;
    sema_init(&card->periph.i2c_sem, 1);
    return card;
}

// Sets *mapped as soon as the mapping exists. The memory-enable check after it can still fail, and
// the caller needs the flag to know that there is a mapping to undo.
int map_port_card(port_card *card, u64 span, bool *mapped)
{
    const ncxcommon::gw_params &params = card->gw;
    // Every register of a controller lies in the first `span` bytes of its
    // window: a shorter BAR 0 would have bring-up reach past the mapping.
    if (params.bar0_len < span) {
        FMM_ERR(nullptr, "Drive '%s' BAR0 is too short: 0x%llx bytes, a controller needs 0x%llx\n",
                card->name, (unsigned long long)params.bar0_len, (unsigned long long)span);
        return -ENODEV;
    }
    card->csr = (u8 __iomem *)ioremap_nocache(params.bar0_start, params.bar0_len);
    if (!card->csr) {
        FMM_ERR(nullptr,
                "ioremap_nocache() failed for CSR space. csr-physbase 0x%llx, csr-len %lld\n",
                (unsigned long long)params.bar0_start, (long long)params.bar0_len);
        return -ENODEV;
    }
    *mapped = true;
    card->csr_len = params.bar0_len;
    u8 cmd = 0;
    pci_read_config_byte(card->pdev, PCI_COMMAND, &cmd);
    // With this bit clear a PCI device does not answer memory accesses, so register reads through
    // the new mapping would be meaningless.
    if (!(cmd & PCI_COMMAND_MEMORY)) {
        FMM_ERR(nullptr, "PCIe Command MEMORY bit is not set. command=0x%02x\n", cmd);
        return -EINVAL;
    }
    u16 dev = 0;
    pci_read_config_word(card->pdev, PCI_DEVICE_ID, &dev);
    card->device_id = dev;
    return 0;
}

// Fixes the slice counts and the number of controllers, which later steps use to divide the card.
// It has to run after map_port_card, because the size check needs csr_len, and before
// start_controller, which divides by controller_count.
int set_card_family(port_card *card, bool newer, u64 (*read_board_id)(port_card *), u64 span)
{
    const char *name = card->name;
    if (newer) {
        card->regs.slices = PORT_SLICES_CURRENT;
        card->meta_slices = PORT_META_SLICES_CURRENT;
        card->regs.current_family = 1;
        card->ctl_per_family = 2;
        card->addr_width_class = 3; // CFI words per slice
        card->board_id = read_board_id(card);
        // Bit 16 of the board ID tells of a second controller and the low four bits are the board
        // revision. An ID of 0x10002 gives two controllers and revision 2.
        card->periph.controller_count = (card->board_id & (1ull << 16)) ? 2 : 1;
        card->board_rev = (u8)(card->board_id & 0xf);
        // map_port_card compared the span with the whole BAR, but two controllers get half each. A
        // 1 MiB BAR passes there with a span of 768 KiB, then fails here because each half is 512
        // KiB.
        if (card->csr_len / card->periph.controller_count < span) {
            FMM_ERR(nullptr,
                    "Drive '%s' BAR0 is too short: 0x%llx bytes, %d controllers need 0x%llx "
                    "each\n",
                    name, (unsigned long long)card->csr_len, card->periph.controller_count,
                    (unsigned long long)span);
            return -ENODEV;
        }
        return 0;
    }
    if (enable_V1 != 1) {
        const pci_loc l = loc_of(card);
        FMM_ERR(nullptr,
                "Drive '%s' (PCIe %04x:%02x:%02x.%x) is a V1 card. V1 cards are not supported "
                "with this driver version\n",
                name, l.domain, l.bus, l.slot, l.func);
        return -ENOSYS;
    }
    card->regs.slices = PORT_SLICES_V1;
    card->meta_slices = PORT_META_SLICES_V1;
    card->regs.current_family = 0;
    card->ctl_per_family = 1;
    card->addr_width_class = 2;
    card->periph.controller_count = 1;
    return 0;
}

// Registers the card's debug feature, then the NOR statistics and the debug buffer. *stats turns
// true once the statistics exist, so that after a later failure the caller can tell they need
// undoing.
int register_card_feature(port_card *card, bool *stats, bool stats_msg)
{
    char fname[19];
    snprintf(fname, sizeof(fname), "ncxport%s", card->name);
    // Each drive takes three consecutive debug indexes: the card at 3 * drive_id and its
    // controllers at the next two. Drive 2 uses 6 for the card, then 7 and 8.
    int rc = ncxcommon::fmmdebug_register_impl(fname, 0, -1, (int)(3 * card->drive_id), &card->dbg,
                                               PORT_FEATURE_REV, card->oem.vendor);
    if (rc) {
        FMM_ERR(nullptr, "Drive '%s' has no debug control, working with defaults\n", card->name);
        card->dbg = nullptr;
        return rc;
    }
    card->qf.dbg = card->dbg;
    // This call does more than log: it also sets card->temp_calib, which start_controller copies
    // into each controller. The card must therefore be registered before its controllers start.
    // Without a valid OTP record the calibration stays zero.
    if (card->otp_valid) log_otp_serials(card);
    rc = enor_init_stats(card->drive_id, card->dbg);
    if (rc) {
        if (stats_msg)
            FMM_ERR(card->dbg, "enor init stats failed for drive '%s'. rc=%d\n", card->name, rc);
        return rc;
    }
    *stats = true;
    rc = ncxcommon::fmmdebug_init_dbuf(card->dbg, 0x4000);
    if (rc) {
        FMM_ERR(card->dbg, "Memory allocation of %zu failed for %s\n", (size_t)16384, "gw_dbuf");
        return rc;
    }
    if (turbo > PORT_MAX_TURBO) {
        FMM_ERR(card->dbg, "Max value of turbo is %d, specified %d\n", PORT_MAX_TURBO, turbo);
        return -EINVAL;
    }
    return 0;
}

// Gives controller i its share of the card's window and slices, then its debug feature, register
// table and debug buffer. On failure it returns with what was set up so far still attached to the
// controller, leaving the release to the caller.
int start_controller(port_card *card, u32 i)
{
    port_controller *ctl = &card->controllers[i];
    port_ctl_regs *r = &card->regs.ctl[i];
    const u32 count = card->periph.controller_count;
    const int newer = card->regs.current_family;
    char name[FMM_NAME_LEN + 1];
    int rc;

    // The window is cut into equal parts: with two controllers and a 2 MiB window, controller 1
    // starts 1 MiB in.
    ctl->regs = card->csr + i * (card->csr_len / count);
    ctl->card = card;
    ctl->index = i;
    r->regs_len = card->csr_len / count;
    r->slices = card->regs.slices / count;
    r->meta_slices = card->meta_slices / count;
    ctl_periph(ctl)->temp_calib = card->temp_calib;
    // Reads r->slices and r->meta_slices, so it has to follow the two divisions above.
    build_meta_maps(card, ctl, i);
    snprintf(name, sizeof(name), "ncxport%s%u", card->name, i);
    rc = ncxcommon::fmmdebug_register_impl(name, 0, -1, (int)(3 * card->drive_id + i + 1),
                                           &ctl->dbg, PORT_FEATURE_REV, card->oem.vendor);
    if (rc) {
        FMM_ERR(card->dbg, "Drive '%s' has no debug control, working with defaults\n", card->name);
        ctl->dbg = nullptr;
        return rc;
    }

    const size_t block_len = fc_chip_reg_count() * sizeof(ncxcommon::proc_reg);
    ncxcommon::proc_reg *block = (ncxcommon::proc_reg *)kzalloc(block_len, GFP_KERNEL);
    if (!block) {
        FMM_ERR(ctl->dbg, "Memory allocation of %zu failed for %s\n", block_len, "fc_chipregs");
        return -ENOMEM;
    }
    // Stored before the table is filled, so the block can still be reached through the controller
    // if init_fc_chip_regs fails.
    r->chip_regs = block;
    FMM_DEBUG(ctl->dbg, "Creation of proc entries\n");
    if (!init_fc_chip_regs(ctl, ctl->regs, ctl->dbg, block, newer)) {
        FMM_ERR(ctl->dbg, "Initialization of FC %d Chip Regs failed\n", i);
        return -ENOMEM;
    }

    if (newer) {
        // The top 16 bits hold the marker and the next 16 the status. A state of
        // 0xBEEF001200000000 stops the bring-up and is reported as status 0x12. The hw_unrecovered
        // flag lets later code tell this failure from other causes of -ENOSYS.
        u64 state = retrieve_misc_intr_state(ctl);
        if ((state >> 48) == 0xBEEF) {
            FMM_ERR(ctl->dbg,
                    "HW(drive '%s', ctrlr %d) has not recovered successfully from the previous "
                    "error state. Please do a powercycle to recover from it.(Status 0x%x)\n",
                    card->name, i, (u32)((state >> 32) & 0xFFFF));
            card->hw_unrecovered = 1;
            return -ENOSYS;
        }
    }
    rc = ncxcommon::fmmdebug_init_dbuf(ctl->dbg, 0x8000);
    if (rc) {
        FMM_ERR(ctl->dbg, "Memory allocation of %zu failed for %s\n", (size_t)32768, "fc_dbuf");
        return rc;
    }

    return 0;
}

// Opens the three NOR partitions as a chain in which the first error skips the rest. Either all
// three handles are left open, or those opened are closed again, the fields are nulled and the
// enor_init is undone.
int open_card_nor(port_card *card)
{
    u32 id = card->drive_id;
    int rc = enor_init(id, card->csr, card->pdev);
    if (rc) return rc;
    enor_part_params pp;
    rc = enor_open(id, ENOR_PART_QFORMAT, &card->qf.qf_part);
    if (!rc) rc = enor_getparams(card->qf.qf_part, &pp);
    if (!rc) {
        // prepare_card_format allocates its buffer with this length, so the NOR has to be opened
        // first.
        card->qf.len = (u32)pp.usable;
        rc = enor_open(id, ENOR_PART_DIEID, &card->qf.dieid_part);
    }
    if (!rc) rc = enor_open(id, ENOR_PART_SERIAL_INFO, &card->serial_part);
    if (!rc) return 0;
    // serial_part needs no close here: it is the last step of the chain, so reaching this point
    // means it did not open.
    if (card->qf.dieid_part) enor_close(card->qf.dieid_part);
    if (card->qf.qf_part) enor_close(card->qf.qf_part);
    card->qf.dieid_part = card->qf.qf_part = nullptr;
    card->serial_part = nullptr;
    enor_cleanup(id, card->pdev);
    return rc;
}

// Reads the OEM and OTP records and derives the serial number from them. It returns nothing
// because bad records are not fatal: errors are logged, the validity flags stay clear and defaults
// take over.
void read_card_records(port_card *card)
{
    const char *name = card->name;
    const pci_loc l = loc_of(card);
    if (card->regs.current_family) {
        int rc = oem_read_from_nor(card->drive_id, &card->oem_nor);
        card->oem_valid = rc == 0;
        if (rc) FMM_ERR(nullptr, "Could not get OEM info for drive '%s'. rc=%d\n", name, rc);
    }
    int rc = otp_get(card->drive_id, &card->otp);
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
    // The conversion is tried only on a record that was read. Older-generation cards skip the NOR
    // read, so they take the default record here.
    if (!card->oem_valid || oem_conv_nor_to_oem(&card->oem, &card->oem_nor)) {
        oem_set_default(&card->oem);
        card->oem_valid = 0;
    }
    // A version 2 OEM record supplies the serial itself. Otherwise it comes from the OTP record
    // and is written back into the OEM record, padded with spaces to OEM_SERIAL_LEN, so that both
    // places agree.
    if (card->oem.version == 2) {
        text_copy(card->serial, sizeof(card->serial), card->oem.serial, OEM_SERIAL_LEN);
    } else {
        get_serial_number(&card->otp, card->serial, sizeof(card->serial));
        card->serial[sizeof(card->serial) - 1] = '\0';
        memset(card->oem.serial, ' ', OEM_SERIAL_LEN);
        memcpy(card->oem.serial, card->serial, strnlen(card->serial, OEM_SERIAL_LEN));
        card->oem.serial[OEM_SERIAL_LEN] = '\0';
    }
    // Follows the copy into the OEM record, so the padding stays there while card->serial is kept
    // without it.
    trim_trailing_space(card->serial);
    if (card->otp.version == 5) {
        char pn[sizeof(card->otp.v5.ta_part_number) + 1];
        text_copy(pn, sizeof(pn), card->otp.v5.ta_part_number, sizeof(card->otp.v5.ta_part_number));
        card->periph.revE = (u32)is_revE_board(card, pn);
    }
}

// Logs the serials in the layout that fits the OTP version, then takes over the temperature
// calibration. Versions 2 to 4 share one layout; from 5 up to the generation's max_version the v5
// layout applies.
void log_otp_serials(port_card *card)
{
    const otp_record &o = card->otp;
    char a[OTP_SERIAL_LEN + 1], b[18];
    if (o.version == 1 || (o.version >= 2 && o.version <= 4)) {
        if (o.version == 1)
            text_copy(a, sizeof(a), o.v1.serial_number, sizeof(o.v1.serial_number));
        else
            text_copy(a, sizeof(a), o.v2.serial_number, sizeof(o.v2.serial_number));
        FMM_INFO(card->dbg, "Drive '%s' serial no %s\n", card->name, a);
    } else if (o.version >= 5 && o.version <= port_gen.otp->max_version) {
        text_copy(b, sizeof(b), o.v5.ta_serial, sizeof(o.v5.ta_serial));
        FMM_EVENT(card->dbg, "Drive '%s' top assembly serial no %s\n", card->name, b);
        text_copy(b, sizeof(b), o.v5.bb_serial, sizeof(o.v5.bb_serial));
        FMM_INFO(card->dbg, "Drive '%s' serial no %s\n", card->name, b);
        text_copy(b, sizeof(b), o.v5.db_serial, sizeof(o.v5.db_serial));
        if (b[0]) FMM_INFO(card->dbg, "Drive '%s' daughter board serial no %s\n", card->name, b);
    } else {
        FMM_ERR(card->dbg, "Drive '%s' has an invalid OTP version of %d\n", card->name, o.version);
    }
    s16 calib = (s16)get_temp_calib(&card->otp);
    // The cast to 16 signed bits comes before the range test, so a raw 0xFFF6 counts as -10 and is
    // accepted. Records before version 3, or values beyond 30 either way, give a calibration of 0.
    if (o.version >= 3 && calib >= -30 && calib <= 30) {
        card->temp_calib = calib;
    } else {
        card->temp_calib = 0;
        FMM_ERR(card->dbg, "Read of Temperature Calibration is not available (v%d)\n", o.version);
    }
}

int start_secondary_endpoint(port_card *card)
{
    u32 bar0 = 0;
    pci_read_config_dword(card->pdev, PCI_BASE_ADDRESS_0, &bar0);
    // The endpoint address is written before the control register starts the secondary controller,
    // which needs it to be in place.
    writeq(bar0, card->csr + CSR_ENDPOINTBAR0);
    writeq(1, card->csr + CSR_SECONDARYPCIECTRL);
    // Waits for bit 0 of the completion register, up to 100 polls 1 ms apart. mdelay spins, so a
    // controller that does not answer holds the CPU for about 100 ms.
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

// Leaves the ROM revision in the card and as text. A partition that cannot be opened is not an
// error: the text becomes "not present" and the result is 0. After a failed read the error is
// returned and text is left unwritten.
int read_option_rom(port_card *card, char *text, size_t len)
{
    card->rom_revision = 0;
    enor_handle h = nullptr;
    if (!enor_open(card->drive_id, ENOR_PART_OPTION_ROM, &h)) {
        u8 sig[2] = {};
        int rc = enor_read(h, sig, 0, sizeof(sig));
        enor_close(h);
        if (rc) return rc;
        // The signature is stored low byte first: 0x55 then 0xAA gives 0xAA55. The revision comes
        // from qf.rom_revision, so the format data must be loaded before this call; a revision of
        // 0 also prints as "not present".
        if ((sig[0] | (sig[1] << 8)) == OPTION_ROM_SIGNATURE)
            card->rom_revision = card->qf.rom_revision;
    }
    if (card->rom_revision)
        snprintf(text, len, "%u", card->rom_revision);
    else
        snprintf(text, len, "not present");
    return 0;
}

// Allocates the format buffer and fills in what the format code needs to know of the card. It
// relies on open_card_nor for the length, and on set_card_family for the generation and slice
// count.
int prepare_card_format(port_card *card)
{
    if (card->regs.current_family && card->periph.controller_count == 2) {
        int rc = start_secondary_endpoint(card);
        if (rc) return rc;
    }
    card->qf.buf = (u8 *)ncxcommon::tsr_alloc_vmkp(card->qf.len);
    if (!card->qf.buf) {
        FMM_ERR(nullptr, "Could not kmalloc (%llx bytes) memory for qformat info\n",
                (unsigned long long)card->qf.len);
        return -ENODEV;
    }
    FMM_INFO(nullptr, "Mapped CSR at %p\n", (void *)card->csr);
    // serial, name and dieid_table point into the card and are not copies, so later changes to
    // those fields show through and the card must outlive their use.
    card->qf.serial = card->serial;
    card->qf.name = card->name;
    card->qf.device_id = card->device_id;
    card->qf.current_family = card->regs.current_family;
    card->qf.slices = card->regs.slices;
    card->qf.dieid_table = card->dieid[0];
    card->qf.card = card;
    return 0;
}

// Runs per controller once its working_slice_mask and die_size are known, since the capacity is
// computed from them.
int start_controller_services(port_card *card, port_controller *ctl, u32 i, u32 chans, u32 subs)
{
    port_ctl_regs *r = ctl_regs(ctl);
    const int newer = card->regs.current_family;
    if (!newer) {
        char sn[PORT_SERIAL_LEN];
        sn[0] = 0;
        get_serial_number(&card->otp, sn, sizeof(sn));
        u64 wm = init_check_watermark(ctl);
        // strncmp is non-zero when the serial does not begin with "QD001". So 0x11 is written for
        // watermark mask 0xFFF0 with any other serial, and 1 in all remaining cases.
        fc_reg_write(ctl, CR_PERFREG, (wm == 0xFFF0 && strncmp(sn, "QD001", 5)) ? 0x11 : 1);
    } else if (i == 1) {
        fc_reg_write(ctl, CR_SRCTAGALLOC, 0x2020);
    }

    u64 cap = 0;
    int working = 0;
    for (u32 s = 0; s < r->slices && s < PORT_MAX_SLICES; s++) {
        if (!((ctl->working_slice_mask >> s) & 1)) continue;
        // chans is widened first so that the product is formed in 64 bits. With 8 channels, 4 subs
        // and a 1 GiB die size, each working slice adds 32 GiB, and ten of them are logged as 320
        // GB.
        cap += (u64)chans * subs * ctl->die_size;
        working++;
    }
    FMM_INFO(ctl->dbg, "Total working slices are %d\n", working);
    FMM_INFO(ctl->dbg, "Size is %llu GB\n", (unsigned long long)(cap >> 30));
    ctl->capacity = cap;

    if (temp_enable) {
        if (!newer) {
            card->periph.sensors_ready = 1;
        } else if (i == 0) {
            // On current cards the sensors are set up once, through controller 0, and the result
            // is kept for the whole card. A failure here ends the bring-up of the controller.
            int rc = tsr_i2c_setup(ctl);
            card->periph.sensors_ready = rc == 0;
            if (rc) {
                FMM_ERR(ctl->dbg,
                        "Read of temperature, power, current, voltage not possible(rc=%d) for "
                        "ctrlr %d\n",
                        rc, i);
                return rc;
            }
        }
    }
    // Gateways after this revision report their CPLD and boot image.
    if (newer && i == 0 && r->fpga_version > 0xA82C) {
        // Bits 24 to 27 are the CPLD version and bit 29 the boot image: 0x25000000 gives version 5
        // and secondary image 1.
        u64 v = fc_reg_read(ctl, CR_FLASHLOADERSTATUS);
        card->cpld_version = (u8)((v >> 24) & 0xF);
        card->secondary_image = (u8)((v >> 29) & 1);
    }
    return 0;
}

// Builds the slice to meta-slice tables in both directions, once with the controller's own numbers
// and once with card-wide numbers. Entries past the controller's meta-slices and slices keep -1,
// which marks them as unused.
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
        // Current cards pair neighbours: 0 with 1, 2 with 3. Older cards interleave: meta-slices 0
        // to 3 hold slices 0 and 2, 1 and 3, 4 and 6, 5 and 7.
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
        // Card-wide numbers continue after those of the previous controller. With 8 slices and 4
        // meta-slices each, meta-slice 1 of controller 1 is entry 5 and holds slices 10 and 11.
        u32 cw = m + c * metas;
        if (cw < 2 * PORT_MAX_META_SLICES) {
            card->ms_map[cw][0] = a + (s32)(c * slices);
            card->ms_map[cw][1] = b + (s32)(c * slices);
        }
    }
    for (u32 s = 0; s < slices && s < PORT_MAX_SLICES; s++) {
        s32 m;
        // Must stay the exact inverse of the pairing above. On older cards slice 6 gives 3 - 1 + 0
        // = 2, and slice 3 gives 2, which is even and so drops to 1.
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

// Times 16384 reads, then as many writes, on one register. The stored results are totals for the
// loop, not the cost of one access.
void time_register(port_controller *ctl)
{
    port_ctl_regs *r = ctl_regs(ctl);
    u32 m = 0;
    // Uses the first meta-slice present in the mask, or 0 if the mask is empty. The register is
    // really written with zeros, so this is not a passive measurement.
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

void write_pkt_size(port_controller *ctl)
{
    if (pcie_pkt_size != 64 && pcie_pkt_size != 128 && pcie_pkt_size != 256) pcie_pkt_size = 128;
    // The code is the power of two above 64: 64 gives 0, 128 gives 1 and 256 gives 2. The check
    // before it also keeps zero away from __builtin_ctz, whose result is undefined for it.
    u32 code = (u32)__builtin_ctz(pcie_pkt_size) - 6;
    fc_reg_write(ctl, CR_PCIEPKTSIZE, code | 0x100);
}

// Reports a secondary link that is not X4 but does not fail the bring-up. hex_prefix changes only
// how the values are printed.
void check_secondary_link(port_card *card, port_controller *ctl, bool hex_prefix)
{
    pci_loc l = loc_of(card);
    int rc = get_link_width_gen(ctl, &ctl->link_word, &ctl->link_status);
    if (rc) {
        // A failed read clears both values, so the width test below fails too and the second
        // message follows the first.
        ctl->link_word = ctl->link_status = 0;
        FMM_INFO(card->dbg,
                 "Drive '%s'(PCI %04x:%02x:%02x.%x) secondary link status read failed. ret (%d) \n",
                 card->name, l.domain, l.bus, l.slot, l.func, rc);
    }
    if (ctl->link_status & 0x40) return;
    if (hex_prefix)
        FMM_INFO(card->dbg,
                 "Drive '%s'(PCI %04x:%02x:%02x.%x) secondary pcie link width is not X4. Expected "
                 "Value: 0x%x Returned Value:0x%x\n",
                 card->name, l.domain, l.bus, l.slot, l.func, 0x40, ctl->link_status);
    else
        FMM_INFO(card->dbg,
                 "Drive '%s'(PCI %04x:%02x:%02x.%x) secondary pcie link width is not X4. Expected "
                 "Value: %x Returned Value:%x\n",
                 card->name, l.domain, l.bus, l.slot, l.func, 0x40, ctl->link_status);
}

// ---- the init callback

int chip_init_lock(int key)
{
    if (key < 0 || key >= PORT_MAX_DRIVES) return -EINVAL;
    down(&port_config_mutex[key]);
    // A card left listed by an earlier partial bring-up is let go first, so
    // that this bring-up does not find it attached.
    port_card *old = find_gateway_by_id((u32)key);
    if (!old) old = name_to_fc[key]; // named only: its controllers never came up
    // A completed card is left alone; only a partial one is released. This happens under the
    // semaphore, so no other call for this key can be using it for bring-up.
    if (old && !old->completed) release_card(old, 0);
    int rc = port_gen.chip_init(key, 0);
    if (!rc) {
        // Success is recorded only if the new card can be found by its key. If it cannot, the call
        // returns -ENOENT even though chip_init reported success, and the drive's bit is not set.
        port_card *card = find_gateway_by_priv((void *)(uintptr_t)key);
        if (card) {
            active_busif_priv[card->drive_id] = (void *)(uintptr_t)key;
            set_bit(key, &detected_gw_mask);
        } else {
            FMM_ERR(nullptr, "Could not find drive %p in the list of drives\n",
                    (void *)(uintptr_t)key);
            rc = -ENOENT;
        }
    }
    up(&port_config_mutex[key]);
    return rc;
}

} // namespace NCX_NS
