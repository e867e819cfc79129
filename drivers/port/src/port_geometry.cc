// Controller geometry: versions, reset detect, watermark, DBID, card
// information row, identification pass, ECC and flash configuration words;
// the write-SRAM check; reconfiguration of the boot, option-ROM and DECC
// settings.
#include <cstring>

#include "card_info.h"
#include "fmm_log.h"
#include "gw.h"
#include "microcode.h"
#include "osprin_regs.h"
#include "port_gen.h"
#include "port_init.h"
#include "port_periph.h"
#include "port_regs.h"
#include "tsr_nand_cfi.h"
#include "tsr_sensors.h"

namespace NCX_NS
{

// A mask for the whole card, with the slices of controller 0 lowest and those of controller 1
// above them. Zero means no restriction; init_find_gw_geometry applies any other value.
u64 user_slice_mask = 0;
// Consulted by package_config only when the serial record names no package configuration.
u32 sim_3ch_per_slice = port_gen.sim_3ch_default;
// Values 1 to 3 pick the retry bits that write_nand_settings adds for web DBIDs; another value
// adds none.
u32 read_retry_type = 1;

#define CAP_TO_SCHED (1u << 8)
#define CAP_GROUPS_OF_3 (1u << 9)
#define CAP_ECC32 (1u << 10)
// set_capability_mask grants the three bits together. CAP_ECC32 is the one tested in this code,
// where it forces ECC level 32 over the level in the card row.
#define CAP_BITS (CAP_TO_SCHED | CAP_GROUPS_OF_3 | CAP_ECC32)

// Direct-access address words of the registers read here.
#define ADDR_MC_REV 0x8100
#define ADDR_FLASH_CONFIG 0x8180
#define ADDR_BOARD_ID 0x81c0
#define ADDR_WEB_CONFIG 0x8400
#define ADDR_WEB_TIMING 0x8440
#define ADDR_NAND_CONFIG 0x8640
#define ADDR_CHAN_ENABLE 0x8840
#define ADDR_RESERVED_86C0 0x86c0
// The module controller revision is read through this register from one slice, and then compared
// on the others through the direct-access word ADDR_MC_REV.
#define REG_MC_REV 0x204

// Bytes of the serial record (versions 5 and 6) in its uninterpreted area:
// the package configuration and, from version 6, the flash id.
#define OTP_V5_PACKAGE_OFF 198
#define OTP_V6_FLASH_ID_OFF 199
// Highest flash id that find_dbid accepts. The id becomes the top byte of the DBID, so the
// accepted values run from 0 to 0x13000000.
#define OTP_FLASH_ID_MAX 19

// Window registers of the geometry step.
#define CSR_RESETDETECT CR_RESETDETECTSTATUS

namespace
{
// The third generation's version tables (its microcode revision is not
// checked), by gateway type 0 to 6.
#define V1_ROW(dbid, mc) {dbid, 0x81e0, 0, mc, FW_ANY_CONTROLLERS}
#define V2_ROW(dbid) {dbid, 0x1245f, 0, 0x74847, FW_ANY_CONTROLLERS}
#define PKG_ROW(dbid) {dbid, 0xeb0e, 0, 0x60174, FW_ANY_CONTROLLERS}
// Every table here has to end with FW_TABLE_END, because check_versions walks the rows without
// knowing their number and stops at the end marker.
constexpr fw_version_row v1_versions[] = {
    V1_ROW(0xff000000, 0x33195), V1_ROW(0xf0000000, 0x33195), V1_ROW(0x40000000, 0x33195),
    V1_ROW(0x81000000, 0x32977), V1_ROW(0x80000000, 0x32977), V1_ROW(0x20000000, 0x32977),
    V1_ROW(0x21000000, 0x32977), V1_ROW(0x89000000, 0x32977), FW_TABLE_END};
constexpr fw_version_row v2_versions[] = {V2_ROW(0x1000000), V2_ROW(0x2000000), V2_ROW(0xa000000),
                                          V2_ROW(0x9000000), V2_ROW(0x8000000), V2_ROW(0xb000000),
                                          FW_TABLE_END};
// Repeats the six DBIDs of v2_versions and adds seven more. The tables are searched separately by
// gateway type, so a DBID needed for several types has to appear in each.
constexpr fw_version_row v2web_versions[] = {
    V2_ROW(0x1000000), V2_ROW(0x2000000), V2_ROW(0xa000000),  V2_ROW(0x9000000),
    V2_ROW(0x8000000), V2_ROW(0xb000000), V2_ROW(0x4000000),  V2_ROW(0x6000000),
    V2_ROW(0x7000000), V2_ROW(0x5000000), V2_ROW(0xc000000),  V2_ROW(0x11000000),
    V2_ROW(0x10000000), FW_TABLE_END};
constexpr fw_version_row v2_18pkg_versions[] = {
    PKG_ROW(0x1000000), PKG_ROW(0x2000000), PKG_ROW(0xa000000),
    PKG_ROW(0x9000000), PKG_ROW(0x8000000), PKG_ROW(0xb000000), FW_TABLE_END};
#undef V1_ROW
#undef V2_ROW
#undef PKG_ROW
// The position is the gateway type: 0 to 3 share the V1 table, 4 is V2, 5 is V2 web and 6 is the
// 18-package table. A new type must be added at the matching index.
constexpr const fw_version_row *gen3_versions[] = {v1_versions,    v1_versions, v1_versions,
                                                   v1_versions,    v2_versions, v2web_versions,
                                                   v2_18pkg_versions};

std::span<const fw_version_row *const> version_tables()
{
    // Tables supplied by the generation take precedence. The returned span does not own its rows;
    // the fallback array has static storage, so the span stays valid after the return.
    if (!port_gen.fw_versions.empty()) return port_gen.fw_versions;
    return gen3_versions;
}

// ECC code by level - 7.
constexpr u8 ecc_codes[26] = {12, 13, 0, 0, 0,  0, 0, 23, 25, 26, 28, 30, 0,
                              0,  0,  0, 0, 39, 0, 0, 0,  0,  0,  0,  0,  52};
// Index of level 16 in ecc_codes, as 16 - 7 = 9. It goes with the 26 parity bytes that
// init_compute_ecc_rows sets for the same DBIDs.
#define ECC_PLAIN_INDEX 9

// Ports of the controller: its slices where the direct-access masks are
// slice masks, else its meta-slices.
u64 all_ports(port_controller *ctl)
{
    u32 n = port_gen.masks_by_slice ? ctl_regs(ctl)->slices : ctl_regs(ctl)->meta_slices;
    // Shifting a 64-bit value by 64 is undefined, so a full mask is returned directly in that
    // case. Eight ports give 0xff.
    return n >= 64 ? ~0ull : (1ull << n) - 1;
}

bool groups_of_3(const port_card *card)
{
    // On such cards direct reads are taken from the first port of each group of three, so callers
    // copy that port's value, or its bit in a mask, to the other two.
    return card->regs.capability_mask & port_gen.groups_of_3_bit;
}

// The working slice mask changed: the meta-slices in use follow.
void set_working(port_controller *ctl, u64 slices)
{
    // Both masks have to change together, since later steps use either one. Code that narrows the
    // working slices should go through here and not assign working_slice_mask itself.
    ctl->working_slice_mask = slices;
    physmask_to_metamask(ctl, slices, &ctl_regs(ctl)->meta_slice_mask);
}

bool plain_dbid(const card_info_entry *row)
{
    // The row may be null, which counts as false; init_get_bch_threshold relies on that. Turning
    // bch_24 on switches this special case off, and the ECC level then decides.
    return row && is_v2_dbid(row->dbid) && !bch_24;
}

// The capability bit wins over the row. Without the bit the row is dereferenced, so it must have
// been found before this is called.
u32 ecc_level(port_controller *ctl)
{
    if (ctl->card->regs.capability_mask & CAP_ECC32) return 32;
    return ctl_regs(ctl)->row->ecc_bits;
}

// Step 3 of the geometry: the module controller's reset and, on controller
// 0, the reset-detect check.
int reset_detect(port_controller *ctl)
{
    port_card *card = ctl->card;
    // The two writes must stay in this order: 0 first, then 0xffff to leave the reset state. This
    // is done for each controller, while the check below runs for controller 0 alone.
    fc_reg_write(ctl, CR_DIMMRESET, 0);
    fc_reg_write(ctl, CR_DIMMRESET, 0xffff);
    if (ctl->index != 0) return 0;
    // The same two bits are read twice. The second reading decides whether the drive can be used
    // and must be 3. The first is kept because it shows how the drive came up: 0 is taken as a
    // power cycle, 1 as a reboot, and 2 or 3 as no first load.
    u64 first = fc_reg_read(ctl, CSR_RESETDETECT) & 3;
    u64 second = fc_reg_read(ctl, CSR_RESETDETECT) & 3;
    if (second != 3) {
        FMM_ERR(ctl->dbg,
                "SN %s: CRITICAL. Drive '%s' stopped, Reset Detect Error (HW Error : Power Cycle "
                "Needed). r 0x%016llx\n",
                card->serial, card->name, (unsigned long long)second);
        FMM_ERR(ctl->dbg, "FPGA load of Module Controller failed. rc=%d\n", -EINVAL);
        return -EINVAL;
    }
    if (first == 0 || first == 1) {
        if (first == 0)
            card->first_load_power_cycle = 1;
        else
            card->first_load_reboot = 1;
        FMM_EVENT(ctl->dbg, "First load of drive '%s' after %s\n", card->name,
                  first == 0 ? "power cycle" : "reboot");
    }
    return 0;
}

// Step 2 of the geometry on V1 cards: the module controller's FPGA load.
int load_v1_module_controller(port_controller *ctl)
{
    // The reset register stays at 0 during the whole load and is set to 0xffff as the last step,
    // after the loader has been given time to finish.
    fc_reg_write(ctl, CR_DIMMRESET, 0);
    u64 v = fc_reg_read(ctl, CR_FLASHLOADERADDR);
    if (v != 0x80000000ull)
        FMM_EVENT(ctl->dbg,
                  "Initial Module Controller FPGA loader value 0x%llx (First load after power "
                  "cycle)\n",
                  (unsigned long long)v);
    fc_reg_write(ctl, CR_FLASHLOADERADDR, 0);
    fc_reg_write(ctl, CR_FLASHLOADERADDR, 0x10000000);
    udelay(500);
    v = fc_reg_read(ctl, CR_FLASHLOADERADDR);
    if (!(v & (1ull << 31)) && !(v & (1ull << 28))) {
        FMM_ERR(ctl->dbg,
                "RDBY/RESET bit is not set. FPGA NOR Flash Loader Addr reg expected 0x%llx, found "
                "0x%llx\n",
                0x90000000ull, (unsigned long long)v);
        FMM_ERR(ctl->dbg, "FPGA load of Module Controller failed. rc=%d\n", -EINVAL);
        return -EINVAL;
    }
    fc_reg_write(ctl, CR_FLASHLOADERADDR, 0x10800000);
    // Waits for the loader to show its final value, looking ten times with 100 ms in between,
    // about one second at the most. Reaching the end of the loop is not treated as an error.
    for (int i = 0; i < 10; i++) {
        if (fc_reg_read(ctl, CR_FLASHLOADERADDR) == 0x90c00000ull) break;
        msleep(100);
    }
    msleep(10);
    fc_reg_write(ctl, CR_DIMMRESET, 0xffff);
    return 0;
}

// Step 7: the DBID and the slices that report it.
int find_dbid(port_controller *ctl)
{
    port_card *card = ctl->card;
    port_ctl_regs *r = ctl_regs(ctl);
    pci_loc l = loc_of(card);
    // A version 6 record names the flash id itself, so no slice has to be asked. The id becomes
    // the top byte, so 7 gives DBID 0x07000000, and all working slices count as reporting it.
    if (card->otp_valid && card->otp.version == 6) {
        u8 id = card->otp.raw[OTP_V6_FLASH_ID_OFF];
        if (id > OTP_FLASH_ID_MAX) {
            FMM_ERR(ctl->dbg, "Drive '%s' (PCI %04x:%02x:%02x.%x)  Flash ID is invalid.\n",
                    card->name, l.domain, l.bus, l.slot, l.func);
            return -EINVAL;
        }
        ctl->dbid = (u32)id << 24;
        ctl->dbid_slice_mask = ctl->working_slice_mask;
    } else {
        u32 vals[16] = {};
        direct_read_all(ctl, ADDR_BOARD_ID, OSP_NO_MASK, vals);
        u64 ports = 0;
        int golden = -1;
        // A value per slice where masks are slice masks, else per meta-slice.
        const bool by_slice = port_gen.masks_by_slice;
        const u32 units = by_slice ? r->slices : r->meta_slices;
        auto slice_no = [&](int n) { return by_slice ? n : r->ms_pairs[n][0]; };
        for (u32 n = 0; n < units && n < 16; n++) {
            // The DBID is the top byte of the word. A value up to 0xffffff has that byte zero,
            // which means this unit reports none.
            if (vals[n] <= 0xffffff) continue;
            u32 dbid = vals[n] & 0xff000000u;
            // The first unit that answers sets the reference. Units that agree are added to the
            // mask; one that differs is logged and left out of it, which does not fail the step.
            if (golden < 0) {
                golden = (int)n;
                ctl->dbid = dbid;
                ports = 1ull << n;
            } else if (dbid == ctl->dbid) {
                ports |= 1ull << n;
            } else {
                FMM_ERR(ctl->dbg,
                        "DBID value of 0x%08x in slice %d, not same as the golden DBID of 0x%08x "
                        "(slice %d)\n",
                        dbid, slice_no((int)n), ctl->dbid, slice_no(golden));
            }
        }
        if (golden < 0) {
            FMM_ERR(ctl->dbg,
                    "Drive '%s' (PCI %04x:%02x:%02x.%x) DBID value of controller '%d' is zero for "
                    "all slices. rc=%d\n",
                    card->name, l.domain, l.bus, l.slot, l.func, ctl->index, -EINVAL);
            return -EINVAL;
        }
        // Just the first port of each group has answered, so its bit is copied to the next two:
        // 0b001001 becomes 0b111111.
        if (groups_of_3(card)) ports |= (ports << 1) | (ports << 2);
        // The spreading can set bits beyond the last port, so the mask is cut to the existing
        // ports before it is turned into slices.
        ctl->dbid_slice_mask = slice_mask_of(ctl, ports & all_ports(ctl));
    }
    FMM_INFO(ctl->dbg, "DBID slicemask is 0x%08llx\n", (unsigned long long)ctl->dbid_slice_mask);
    return 0;
}

// Step 13: the card type and its recommended firmware.
int check_versions(port_controller *ctl)
{
    port_card *card = ctl->card;
    port_ctl_regs *r = ctl_regs(ctl);
    int type = get_gwtype(ctl);
    const auto tables = version_tables();
    // The type is used as an index, so negative and too large values are refused first.
    if (type < 0 || (size_t)type >= tables.size()) {
        FMM_ERR(ctl->dbg, "Card Type is not expected. This is PARDIX driver\n");
        return -ENOSYS;
    }
    const u32 controllers = card->periph.controller_count;
    const fw_version_row *row = tables[(size_t)type];
    // Stops at the first row with this DBID whose controller count fits or is left open, or at the
    // end marker. A specific row must therefore stand before a general one for the same DBID. The
    // null test allows a generation to have no table for a type.
    while (row && row->dbid != 0xFFFFFFFFu &&
           (row->dbid != ctl->dbid ||
            (row->controllers != FW_ANY_CONTROLLERS && row->controllers != controllers)))
        row++;
    if (!row || row->dbid == 0xFFFFFFFFu) {
        FMM_ERR(ctl->dbg,
                "SN %s: drive %s. Could not get the FPGA and ucode version for dbid %u, gwtype %u, "
                "PCIe rev %u\n",
                card->serial, card->name, ctl->dbid, (unsigned)type, (unsigned)card->gw.revision);
        return -ENOSYS;
    }
    ctl->recommended_fpga = row->rtl;
    // Any one of the three revisions being older than the row is enough for the message. Old
    // firmware is only reported: the function still returns 0, and just an unknown type or DBID
    // stops the start-up.
    if (r->fpga_version < row->rtl || r->gw_image_version < row->ucode ||
        ctl->mc_rev < row->module_rtl) {
        pci_loc l = loc_of(card);
        FMM_EVENT(ctl->dbg,
                  "SN %s: INFO. Drive '%s' (PCI %04x:%02x:%02x.%x rev %02u) controller %d. "
                  "Installed firmware is compatible but recommended firmware version is: %d.\n",
                  card->serial, card->name, l.domain, l.bus, l.slot, l.func,
                  (unsigned)card->gw.revision, ctl->index, (int)row->rtl);
    }
    return 0;
}

// Step 11: the row's NAND settings.
void write_nand_settings(port_controller *ctl)
{
    port_ctl_regs *r = ctl_regs(ctl);
    const card_info_entry *row = r->row;
    const bool web = is_v2web_dbid(row->dbid);
    // DBID 0x7000000 has its own timing word at index 0; the other web DBIDs share index 1.
    if (web)
        directwrite_common(ctl, 0, ADDR_WEB_TIMING,
                           port_gen.web_timing[row->dbid == 0x7000000 ? 0 : 1], OSP_NO_MASK);
    u32 cfg = row->nand_config;
    if (ctl->card->regs.current_family && enable_randomiser) cfg |= 0x10;
    if (web) {
        // Each setting contains the bits of the one before: 0x200, then 0x800 more, then 0x1000
        // more. They are ORed in, so bits already present in the row's value stay set.
        switch (read_retry_type) {
        case 1:
            cfg |= 0x200;
            break;
        case 2:
            cfg |= 0xa00;
            break;
        case 3:
            cfg |= 0x1a00;
            break;
        default:
            break;
        }
    }
    directwrite_common(ctl, 0, ADDR_NAND_CONFIG, cfg, OSP_NO_MASK);
    if (web) directwrite_common(ctl, 0, ADDR_WEB_CONFIG, row->web_config, OSP_NO_MASK);
}

// Step 12: three channels per slice for the 18-package configuration.
void package_config(port_controller *ctl)
{
    port_card *card = ctl->card;
    port_ctl_regs *r = ctl_regs(ctl);
    // Only record versions 5 and 6 have this byte; for others it counts as 0, which leads to the
    // module option below.
    u8 pkg =
        (card->otp.version == 5 || card->otp.version == 6) ? card->otp.raw[OTP_V5_PACKAGE_OFF] : 0;
    if (pkg) {
        // Only 18 changes the channel count. Any other nonzero value keeps the row's count, and it
        // also keeps the module option from being looked at.
        if (pkg == 18) r->channels_per_slice = 3;
        FMM_EVENT(ctl->dbg, "SN %s: INFO. Drive '%s' configured with %d package configuration\n",
                  card->serial, card->name, pkg);
    } else if (sim_3ch_per_slice) {
        r->channels_per_slice = 3;
        FMM_EVENT(ctl->dbg,
                  "SN %s: INFO. Drive '%s' configured with %d package configuration using module "
                  "option\n",
                  card->serial, card->name,
                  (int)(hweight64(ctl->working_slice_mask) * r->channels_per_slice));
    }
}
} // namespace

// ---- port and slice masks

u64 port_mask_of(port_controller *ctl, u64 slice_mask)
{
    // Direct-access masks have one bit per slice on some generations and one per meta-slice on
    // others. Code that passes slice masks to the hardware has to convert here, and convert
    // answers back with slice_mask_of.
    if (port_gen.masks_by_slice) return slice_mask;
    u64 m = 0;
    physmask_to_metamask(ctl, slice_mask, &m);
    return m;
}

u64 slice_mask_of(port_controller *ctl, u64 port_mask)
{
    if (port_gen.masks_by_slice) return port_mask & all_ports(ctl);
    port_ctl_regs *r = ctl_regs(ctl);
    u64 s = 0;
    // A port stands for every slice of its meta-slice, so the way back can give more slices than
    // went in. With slices 2 and 3 in pair 1, port mask 0b10 becomes 0b1100. Callers that need
    // working slices only must AND the result with that mask.
    for (u32 n = 0; n < r->meta_slices && n < PORT_MAX_META_SLICES; n++) {
        if (!((port_mask >> n) & 1)) continue;
        for (s32 x : r->ms_pairs[n])
            if (x >= 0 && x < 64) s |= 1ull << x;
    }
    return s;
}

void cfi_masks_to_slices(port_controller *ctl)
{
    // Converts in place, so it must run once, and after update_info_from_cfi, which still reads
    // these entries as port masks. A second call would take slice numbers for port numbers
    // wherever the two differ.
    const u64 ports = all_ports(ctl);
    for (u32 &m : ctl->cfi_masks)
        m = (u32)slice_mask_of(ctl, m & ports);
}

// ---- small queries

u64 get_eraseblocks_per_subchannel(port_controller *ctl)
{
    // The block size is zero until the CFI data has been read, and the result is then 0 and not a
    // division by zero.
    return ctl->eb_size ? ctl->die_size / ctl->eb_size : 0;
}

u8 tsr_nand_get_lba_bits(port_controller *ctl, int slice, int field)
{
    if (slice < 0 || slice >= PORT_MAX_SLICES || field < 0 || field >= 16) return 0;
    return ctl_regs(ctl)->lba_bits[slice][field];
}

int compute_lba_bits(u64 page_size, u64 size)
{
    // The bit scan builtin is undefined for 0, so an unknown page or die size gives 0 bits.
    if (!page_size || !size) return 0;
    // This is log2(4 * size / page_size), taken as a difference of trailing zeros, and so exact
    // when both are powers of two. A die of 2^33 bytes with 512-byte pages gives 35 - 9 = 26.
    return __builtin_ctzll(4 * size) - __builtin_ctzll(page_size);
}

void set_capability_mask(port_card *card, port_controller *ctl)
{
    if (!card->regs.current_family) return;
    // Compares fpga_version, so the geometry step must have stored it before calling this. The
    // bits are added to the mask, and cards in the other branch keep the mask they had.
    if (card->device_id == 0x50 || card->device_id == 0x41 ||
        ctl_regs(ctl)->fpga_version <= 0x1245f) {
        card->regs.capability_mask |= CAP_BITS;
        card->periph.capability_level = 2;
    } else {
        card->periph.capability_level = 1;
    }
}

u32 init_compute_ecc_bits(port_controller *ctl)
{
    // The order sets the priority, and it is the same in init_compute_ecc_rows and
    // init_get_bch_threshold: a chosen ECC row first, then the V2 DBIDs without bch_24, then the
    // level. The three must agree, or the code, the parity and the threshold would describe
    // different settings.
    if (const ecc_level_entry *e = ctl_regs(ctl)->ecc_row) return e->ecc_bits;
    if (plain_dbid(ctl_regs(ctl)->row)) return ecc_codes[ECC_PLAIN_INDEX];
    u32 level = ecc_level(ctl);
    // The table covers levels 7 to 32, and a level outside that range gives 0. The first test also
    // stops the unsigned subtraction from wrapping.
    if (level < 7 || level - 7 > 25) return 0;
    return ecc_codes[level - 7];
}

void init_compute_ecc_rows(port_controller *ctl)
{
    const card_info_entry *row = ctl_regs(ctl)->row;
    // The row must be set before this is called. The codeword count of the plain cases is one per
    // 512 bytes, so a page of 8192 gives 16.
    const u32 page = row->page_size;
    if (const ecc_level_entry *e = ctl_regs(ctl)->ecc_row) {
        ctl->parity_per_codeword = (u8)e->parity_bytes;
        ctl->codewords_per_page = (u8)ecc_data_sectors(row, e);
        return;
    }
    if (plain_dbid(row)) {
        ctl->parity_per_codeword = 26;
        ctl->codewords_per_page = (u8)(page / 512);
        return;
    }
    switch (ecc_level(ctl)) {
    case 8:
        ctl->parity_per_codeword = 13;
        ctl->codewords_per_page = (u8)(page / 512);
        break;
    case 16:
        ctl->parity_per_codeword = 26;
        ctl->codewords_per_page = (u8)(page / 512);
        break;
    case 24:
        ctl->parity_per_codeword = 40;
        // Levels 24 and 32 do not use one codeword per 512 bytes: a 16384-byte page has 30 instead
        // of 32, and other page sizes have 15.
        ctl->codewords_per_page = page == 16384 ? 30 : 15;
        break;
    case 32:
        ctl->parity_per_codeword = 52;
        ctl->codewords_per_page = page == 16384 ? 30 : 15;
        break;
    // For an unlisted level both fields keep their earlier values.
    default:
        break;
    }
}

u32 init_get_bch_threshold(port_controller *ctl)
{
    const card_info_entry *row = ctl_regs(ctl)->row;
    if (const ecc_level_entry *e = ctl_regs(ctl)->ecc_row) return e->bch_threshold;
    if (plain_dbid(row)) return 13;
    if (ctl->card->regs.capability_mask & CAP_ECC32) return 32;
    // This can be called from the display code before a row is known, so the row is tested here.
    return row ? row->bch_threshold : 0;
}

int get_default_decc_flag(port_card *card, u8 *flag)
{
    switch (card->device_id) {
    // A negative decc_default_40 means that the generation sets no default for this device, and
    // the bch_24 option is used.
    case 0x40:
        *flag = port_gen.decc_default_40 < 0 ? (u8)bch_24 : (u8)port_gen.decc_default_40;
        return 0;
    case 0x31:
    case 0x43:
    case 0x50:
        *flag = 0;
        return 0;
    case 0x41:
        *flag = 1;
        return 0;
    case 0x42:
        *flag = (u8)bch_24;
        return 0;
    default:
        // The flag is left unwritten on this path, so callers must check the result before using
        // it.
        FMM_LOG(card->dbg, 3, 'E', 0x20, "Invalid PCI device %d\n", card->device_id);
        return -EINVAL;
    }
}

// ---- flash configuration words

u32 init_compute_flash_config(port_controller *ctl, u32 page_size, u32 channel_gbit, u32 planes,
                              u32 ecc_code, u32 slice_page_size)
{
    u32 w = 0;
    // Two bits for the page size: 2048 gives 0, 4096 gives 1, 8192 gives 2 and 16384 gives 3. For
    // 8192 the sum is 12 + 10 = 22, and 22 & 3 = 2. The test avoids a bit scan of 0.
    if (page_size >= 2) w |= ((u32)__builtin_ctz(page_size / 2) + 10) & 3;
    u32 size_code;
    switch (channel_gbit) {
    case 128:
        size_code = 5;
        break;
    case 256:
        size_code = 6;
        break;
    case 1024:
        size_code = 4;
        break;
    default:
        size_code = 7;
        break;
    }
    // The fields follow each other: page size in bits 0 and 1, channel size from bit 2, planes
    // from bit 5 and the ECC code from bit 7.
    w |= size_code << 2;
    if (planes) w |= (u32)__builtin_ctz(planes) << 5;
    if (ctl->card->regs.current_family) {
        // The current family has six bits for the ECC code, which code 52 needs. The older one has
        // five, with the page size of the slice starting at bit 12.
        w |= (ecc_code & 0x3F) << 7;
        w |= port_gen.flash_config_base;
        const card_info_entry *row = ctl_regs(ctl)->row;
        u32 dbid = row ? row->dbid : 0;
        // These are added and not ORed, so the result depends on what flash_config_base already
        // holds in those bits.
        if (dbid == 0x7000000) w += 0x2000000;
        if (dbid == 0x11000000) w += 0x20000;
        if (dbid == 0x10000000) w += 0x10000;
    } else {
        w |= (ecc_code & 0x1F) << 7;
        // Stored as the number of 512-byte units minus one: 1024 is stored as 1.
        if (slice_page_size >= 512) w |= ((slice_page_size / 512 - 1) & 0x1F) << 12;
    }
    return w;
}

void init_write_device_configs(port_controller *ctl)
{
    port_ctl_regs *r = ctl_regs(ctl);
    const card_info_entry *row = r->row;
    // Cleared first so that the loop picks the lowest working slice anew, even when this runs
    // again with a different mask.
    ctl->first_slice = nullptr;
    for (u32 b = 0; b < PORT_MAX_SLICES; b++) {
        if (!((ctl->working_slice_mask >> b) & 1)) continue;
        port_slice_rec &s = ctl->slice[b];
        s.present = 1;
        s.subchannels_per_channel = row->subchannels_per_channel;
        s.slice_bit = 1u << b;
        if (!ctl->first_slice) ctl->first_slice = &s;
    }
    const u16 sps = ctl->card->regs.current_family ? 512 : 1024;
    const u32 ecc = init_compute_ecc_bits(ctl);
    // The size of one channel in gigabits, which selects the size code. Four subchannels with dies
    // of 2^33 bytes give 2^38 >> 30 = 256, and so code 6.
    const u32 gbit = (u32)(((u64)row->subchannels_per_channel * row->die_size * 8) >> 30);
    u32 words[16];
    for (u32 b = 0; b < PORT_MAX_SLICES; b++) {
        // Only working slices get the default read page size, but a word is built for each
        // position from whatever size it has.
        if ((ctl->working_slice_mask >> b) & 1) ctl->slice_page_size[b] = sps;
        words[b] = init_compute_flash_config(ctl, row->page_size, gbit, row->planes, ecc,
                                             ctl->slice_page_size[b]);
    }
    FMM_INFO(ctl->dbg, "globalflashconfig reg val is 0x%x\n", words[0]);
    osprin_write_flashconfig(ctl, 0, words);
    osprin_write_flash_defaults(ctl, 0);
}

void fill_eb_config_in_flash_config(port_controller *ctl)
{
    // Pages per erase block select the top two bits of the word: 2 MB blocks with 8 KB pages have
    // 256 pages and code 0. An unknown page size counts as 0 pages and takes the default code.
    const u32 pages = ctl->wb_size ? ctl->eb_size / ctl->wb_size : 0;
    u32 code;
    switch (pages) {
    case 256:
        code = 0;
        break;
    case 128:
        code = 0x80000000u;
        break;
    case 512:
        code = 0x40000000u;
        break;
    default:
        code = 0xc0000000u;
        break;
    }
    // The words are read back and extended, so init_write_device_configs must have written them
    // before. The code is ORed in, which can set the two bits but not clear them.
    u32 vals[16] = {};
    direct_read_all(ctl, ADDR_FLASH_CONFIG, OSP_NO_MASK, vals);
    const bool groups = groups_of_3(ctl->card);
    u32 out[16];
    for (int n = 0; n < 16; n++)
        out[n] = (groups ? vals[n] | vals[n - n % 3] : vals[n]) | code;
    osprin_write_flashconfig(ctl, 0, out);
}

void init_modif_osprin_ctrl(port_controller *ctl, u64 mask, u32 bits, int set)
{
    u32 vals[16] = {};
    direct_read_all(ctl, ADDR_NAND_CONFIG, OSP_NO_MASK, vals);
    const bool groups = groups_of_3(ctl->card);
    u32 out[16];
    // On cards with groups of three, the current value is taken from the group's first port, such
    // as port 3 for port 5. Every port is written back, so those outside the mask must carry their
    // current value.
    for (int n = 0; n < 16; n++)
        out[n] = groups ? vals[n - n % 3] : vals[n];
    const u64 ports = port_mask_of(ctl, mask);
    for (int n = 0; n < 16; n++) {
        if (!((ports >> n) & 1)) continue;
        if (set)
            out[n] |= bits;
        else
            out[n] &= ~bits;
    }
    direct_write_all(ctl, ADDR_NAND_CONFIG, OSP_NO_MASK, out);
}

// ---- identification

void init_reset_all_subchannels(port_controller *ctl, u64 *mask)
{
    port_ctl_regs *r = ctl_regs(ctl);
    // The hardware calls below work on port masks, whereas *mask and the messages use slices; each
    // success mask is converted before it meets a slice mask.
    const u64 working = port_mask_of(ctl, ctl->working_slice_mask);
    const u32 subs = r->row->subchannels_per_channel;
    for (u32 c = 0; c < r->channels_per_slice; c++) {
        for (u32 s = 0; s < subs; s++) {
            u32 sel[16];
            for (u32 &v : sel)
                v = s;
            nand_reset(ctl, working, c, sel);
            (void)fc_reg_read(ctl, CR_GATEWAYRTLREV);
            subchan_status st;
            check_subchan_status2(ctl, s, c, &st, working, 11, 1000);
            // The masks are stored by channel and then subchannel: with 4 subchannels, channel 1,
            // subchannel 2 is entry 6. They are ANDed, so they must hold a start value when this
            // is called.
            u32 k = c * subs + s;
            if (k < PORT_CFI_MASKS) ctl->cfi_masks[k] &= st.success;
            // A failed reset does not end the loop. It takes the slice out of *mask, and the
            // remaining subchannels are still reset with the full set of working ports.
            if (working & ~(u64)st.success) {
                FMM_ERR(ctl->dbg,
                        "RESET failed for channel %d, subchannel %d, expected success slicemask "
                        "0x%llx, got 0x%04x\n",
                        c, s, (unsigned long long)ctl->working_slice_mask,
                        (unsigned)slice_mask_of(ctl, st.success));
                *mask &= slice_mask_of(ctl, st.success);
            }
            // The status is cleared before the next subchannel is handled, so that an old result
            // is not left behind for later checks.
            reset_subchan_status(ctl, s, c, working);
            mdelay(1);
        }
    }
}

int update_info_from_cfi(port_controller *ctl)
{
    port_card *card = ctl->card;
    port_ctl_regs *r = ctl_regs(ctl);
    const card_info_entry *row = r->row;
    const u16 sps = card->regs.current_family ? 512 : 1024;

    ctl->die_size = row->die_size;
    for (u32 s = 0; s < PORT_MAX_SLICES; s++) {
        // Slices that are not working have no page size of their own yet, so the family default is
        // used and every entry of the tables is filled.
        u16 page = ctl->slice_page_size[s] ? ctl->slice_page_size[s] : sps;
        u8 bits = (u8)compute_lba_bits(page, ctl->die_size);
        ctl->slice[s].die_size = ctl->die_size;
        memset(ctl->slice[s].lba_bits, bits, sizeof(ctl->slice[s].lba_bits));
        memset(r->lba_bits[s], bits, sizeof(r->lba_bits[s]));
        if (s < r->slices && r->s2ms[s] >= 0 && r->s2ms[s] < PORT_MAX_META_SLICES)
            ctl->ms_lba_bits[r->s2ms[s]] = bits;
    }

    // This mask is only logged. A reset failure takes effect through cfi_masks, from which the
    // found slices are worked out at the end.
    u64 reset_ok = ctl->working_slice_mask;
    init_reset_all_subchannels(ctl, &reset_ok);
    FMM_INFO(ctl->dbg, "RESET all success slicemask is 0x%llx\n", (unsigned long long)reset_ok);
    set_sync_bit(ctl);

    nand_cfi master;
    u64 ports = port_mask_of(ctl, ctl->working_slice_mask);
    int rc = cfi_read_all_chans_subchans(ctl, &master, ports, &ports, (int)r->channels_per_slice,
                                         (int)row->subchannels_per_channel, ctl->cfi_masks);
    // On failure the function leaves here with the page and block sizes and the working mask not
    // updated.
    if (rc) {
        FMM_ERR(ctl->dbg, "CFI read and comparison of one or more channel/subchannel failed\n");
        return rc;
    }
    FMM_INFO(ctl->dbg, "CFI read success slicemask is 0x%llx\n",
             (unsigned long long)slice_mask_of(ctl, ports));
    ctl->cfi_maker = master.maker;
    ctl->cfi_device = master.device;
    ctl->wb_size = master.wb_size;
    ctl->eb_size = master.eb_size;
    // Planes times plane size as the chip reports it. It is kept beside die_size, which comes from
    // the card row and is the one used for the LBA bits.
    ctl->cfi_die_size = (u64)master.plane_num * master.plane_size;
    for (port_slice_rec &s : ctl->slice)
        s.eb_size = ctl->eb_size;
    FMM_INFO(ctl->dbg, "RPS/WPS/EBS/scsz is %d/%d/%d/0x%llx ( %lld GB )\n", ctl->slice_page_size[0],
             ctl->wb_size, ctl->eb_size, (unsigned long long)ctl->die_size,
             (long long)(ctl->die_size >> 30));
    FMM_INFO(ctl->dbg, "LBA bits for PBN is %d\n", r->lba_bits[0][0]);
    // This has to come after wb_size and eb_size are set, because their ratio chooses the code
    // that is written.
    if (is_v2web_dbid(row->dbid)) fill_eb_config_in_flash_config(ctl);

    // A slice is found when it answered on some channel and subchannel.
    u64 found = 0;
    const u32 used = r->channels_per_slice * row->subchannels_per_channel;
    // The masks are joined with OR, so one answer on one subchannel is enough to keep a slice.
    // ANDing with the working mask then stops the second slice of a pair from returning if it had
    // been ruled out.
    for (u32 k = 0; k < used && k < PORT_CFI_MASKS; k++)
        found |= ctl->cfi_masks[k];
    found = slice_mask_of(ctl, found & all_ports(ctl)) & ctl->working_slice_mask;
    set_working(ctl, found);
    FMM_INFO(ctl->dbg, "Mask of found slices is 0x%llx\n", (unsigned long long)found);
    return 0;
}

// ---- the geometry step

int init_find_gw_geometry(port_controller *ctl)
{
    // The steps depend on each other: versions and reset come first, then the working slices, the
    // DBID, the card row that the DBID selects, and at last the settings built from that row.
    // Errors return at once and leave what has been written so far in place.
    port_card *card = ctl->card;
    port_ctl_regs *r = ctl_regs(ctl);
    const bool cur = card->regs.current_family;
    pci_loc l = loc_of(card);
    int rc;

    // Steps 1 to 5
    ctl->fpga_version_copy = fc_reg_read(ctl, CR_GATEWAYCMD) >> 56;
    FMM_DEBUG(ctl->dbg, "Controller Mask Stepping bits is %lld\n",
              (long long)ctl->fpga_version_copy);
    const u32 fpga = (u32)fc_reg_read(ctl, CR_GATEWAYRTLREV);
    // Replaces the stepping bits stored just before, which were needed only for the debug message.
    ctl->fpga_version_copy = fpga;
    FMM_INFO(ctl->dbg, "Drive FPGA version %lld\n", (long long)ctl->fpga_version_copy);
    msleep(10);
    if (!cur) {
        rc = load_v1_module_controller(ctl);
        if (rc) return rc;
    } else {
        rc = reset_detect(ctl);
        if (rc) return rc;
    }
    char family;
    if (card->device_id == 0x31) {
        family = CARD_FAMILY_PARDIX;
        fc_reg_write(ctl, CR_FLASHLOADERCMD, fc_reg_read(ctl, CR_FLASHLOADERCMD) & ~1ull);
    } else if (cur) {
        family = CARD_FAMILY_CURRENT;
    } else {
        family = CARD_FAMILY_V1;
    }
    // Stored before the capability step, because set_capability_mask compares it.
    r->fpga_version = fpga;
    // A generation with its own gw_params does this work itself, and set_capability_mask is then
    // not called.
    if (port_gen.gw_params) {
        rc = port_gen.gw_params(ctl);
        if (rc) return rc;
    } else {
        set_capability_mask(card, ctl);
    }
    u32 clock = (u32)fc_reg_read(ctl, CR_GWFREQUENCY) & 0xff;
    // Controller 1 runs at half the value in the register, so a reading of 200 is stored as 100.
    r->clock = ctl->index == 1 ? clock / 2 : clock;

    // Step 6
    set_working(ctl, init_check_watermark(ctl));
    // At least two working slices are required; with fewer, the module controller registers are
    // regarded as unreadable and the firmware as not matching.
    if (hweight64(ctl->working_slice_mask) < 2) {
        FMM_ERR(ctl->dbg,
                "Module controller register(WM) read failed, available slicemask 0x%llx.The "
                "firmware for drive '%s', PCIe %04x:%02x:%02x.%x does not match the driver "
                "currently installed. Please install ncx-firmware bundle from support site to "
                "upgrade the firmware.\n",
                (unsigned long long)ctl->working_slice_mask, card->name, l.domain, l.bus, l.slot,
                l.func);
        return -EINVAL;
    }

    // Steps 7, 8
    rc = find_dbid(ctl);
    if (rc) return rc;
    if (port_gen.dbid_limits_slices) set_working(ctl, ctl->working_slice_mask & ctl->dbid_slice_mask);
    // The lowest working slice supplies the reference revision, and every other working slice must
    // report the same one or the step fails.
    int lowest = __builtin_ctzll(ctl->working_slice_mask);
    ctl->mc_rev = osprin_read_reg(ctl, lowest, REG_MC_REV);
    u64 same =
        slice_mask_of(ctl, verify_got_val(ctl, ADDR_MC_REV, ctl->mc_rev, 0, 1,
                                          port_mask_of(ctl, ctl->working_slice_mask), nullptr) &
                               all_ports(ctl));
    FMM_INFO(ctl->dbg, "Module Controller RTL Rev/DBID is %x/0x%08x\n", ctl->mc_rev, ctl->dbid);
    if (ctl->working_slice_mask & ~same) {
        FMM_ERR(ctl->dbg,
                "Not all Slices have the same RTL revision. Working slice mask 0x%llx, Matching "
                "Slice mask 0x%llx\n",
                (unsigned long long)ctl->working_slice_mask, (unsigned long long)same);
        return -ESRCH;
    }

    // Step 9
    if (user_slice_mask) {
        // n is the number of slices per controller. With n = 8, a user mask of 0x3F0F gives 0x0F
        // to controller 0 and 0x3F to controller 1. Asking for a slice that does not work is an
        // error and is not silently dropped.
        u32 n = card->regs.slices / card->ctl_per_family;
        u64 part = (user_slice_mask >> (n * ctl->index)) & ((1ull << n) - 1);
        if (part & ~ctl->working_slice_mask) {
            FMM_ERR(
                ctl->dbg, "The user_slice_mask %llx is not a subset of working_slice_mask %llx\n",
                (unsigned long long)user_slice_mask, (unsigned long long)ctl->working_slice_mask);
            return -EINVAL;
        }
        set_working(ctl, part);
    }

    // Steps 10 to 13
    r->row = get_card_info_table_entry(ctl->dbid, family);
    if (!r->row) {
        FMM_ERR(ctl->dbg,
                "Card type information could not be detected for drive id %d, DBID 0x%08x\n",
                (int)card->drive_id, ctl->dbid);
        return -ENODEV;
    }
    // Must come before init_compute_ecc_rows and the flash words, which prefer the chosen ECC row
    // whenever there is one.
    if (port_gen.select_ecc_row) {
        rc = port_gen.select_ecc_row(ctl);
        if (rc) return rc;
    }
    // The row gives the starting value, and channel_config or package_config may then replace it.
    // Both have to run before sram_verify and the later steps that loop over the channels.
    r->channels_per_slice = r->row->channels_per_slice;
    init_compute_ecc_rows(ctl);
    write_nand_settings(ctl);
    if (port_gen.channel_config)
        port_gen.channel_config(ctl);
    else
        package_config(ctl);
    rc = check_versions(ctl);
    if (rc) return rc;

    // Steps 14 to 16
    rc = sram_verify(ctl, 1, 0);
    if (rc) {
        FMM_ERR(ctl->dbg,
                "Drive '%s'(PCI %04x:%02x:%02x.%x) Controller '%d' SRAM VERIFY Failed. rc=%d \n",
                card->name, l.domain, l.bus, l.slot, l.func, ctl->index, rc);
        return rc;
    }
    rc = imem_init(ctl, "init");
    if (rc) return rc;
    init_write_device_configs(ctl);

    // Step 17
    if (cur) {
        directwrite_common(ctl, 0, ADDR_CHAN_ENABLE, 0x7fffff, OSP_NO_MASK);
        directwrite_common(ctl, 0, ADDR_RESERVED_86C0, 0, OSP_NO_MASK);
        // Generations with column_offset_by_bch24 need the register only when bch_24 is on; the
        // others always write it.
        if ((bch_24 || !port_gen.column_offset_by_bch24) &&
            (rc = write_flash_column_offset_register(ctl)))
            return rc;
        rc = write_map_address_offset_register(ctl);
        if (rc) return rc;
        if (is_v2web_dbid(r->row->dbid)) return write_readretry_value_table_register(ctl);
    }
    return 0;
}

// ---- write SRAM

u32 sram_size(port_controller *ctl)
{
    // Entry 1 is the size in bytes for the current family and entry 0 that for the others.
    // sram_init uses the same value to decide how much to clear.
    return port_gen.sram_bytes[ctl->card->regs.current_family ? 1 : 0];
}

int sram_verify(port_controller *ctl, u32 patterns, u32 start)
{
    static const u8 pattern[] = {0x00, 0x11, 0x22, 0x44, 0x88, 0x55, 0x96,
                                 0xF0, 0x0F, 0xFF, 0xAA, 0x69, 0x00};
    port_card *card = ctl->card;
    port_ctl_regs *r = ctl_regs(ctl);
    // More patterns than the table holds are cut to 13. The start is also moved to 0 if the words
    // would run past the end of the SRAM.
    const u32 n = patterns < sizeof(pattern) ? patterns : (u32)sizeof(pattern);
    // Offset and count are words, the size bytes.
    if (4 * (u64)(start + n) > sram_size(ctl)) start = 0;
    const u64 ports = port_mask_of(ctl, ctl->working_slice_mask);
    const pci_loc l = loc_of(card);
    bool failed = false;
    for (u32 c = 0; c < r->channels_per_slice; c++) {
        for (u32 j = 0; j < n; j++) {
            u32 addr;
            if (port_gen.sram_word_addr) {
                addr = port_gen.sram_word_addr(card, c, start + j);
            } else {
                // Each word takes 64 address units, and the channel sits in bits 21 and 22 above
                // the family's base. On the current family, channel 1 with start 0 and j = 3 gives
                // 0xC0 + 0x200000 + 0x800000 = 0xA000C0.
                addr = ((start + j) * 64) & 0x1FFFC0;
                addr |= card->regs.current_family ? ((c << 21) & 0x600000) + 0x800000
                                                  : ((c << 21) & 0x600000) + 0x3000000;
            }
            // Repeats the pattern byte in all four bytes: 0x11 becomes 0x11111111.
            const u32 want = pattern[j] * 0x01010101u;
            u32 vals[16];
            for (u32 &v : vals)
                v = want;
            direct_write_all(ctl, addr, ports, vals);
            // The data register answers for both slices of a meta-slice:
            // each half is checked, and named, for itself.
            u32 got[PORT_MAX_SLICES] = {};
            direct_read_slices(ctl, addr, ports, got);
            for (u32 s = 0; s < r->slices && s < PORT_MAX_SLICES; s++) {
                if (!((ctl->working_slice_mask >> s) & 1) || got[s] == want) continue;
                FMM_ERR(ctl->dbg,
                        "Drive '%s'(PCI %04x:%02x:%02x.%x) Controller '%d', SRAM Data mismatch "
                        "found in slice: %d channel:%d offset:%d Expected:%04x Got:%04x\n",
                        card->name, l.domain, l.bus, l.slot, l.func, ctl->index, (int)s, c,
                        start + j, want, got[s]);
                // The loops go on after a mismatch, so that one run reports every bad slice,
                // channel and offset.
                failed = true;
            }
        }
    }
    return failed ? -EINVAL : 0;
}

// ---- secondary link

int get_link_width_gen(port_controller *ctl, u16 *w1, u16 *w2)
{
    port_card *card = ctl->card;
    *w1 = *w2 = 0;
    u16 status = 0;
    int rc = read_secondary_pcie_config_word(card, PCI_STATUS, &status);
    if (rc) return rc;
    // Bit 4 of the status word says that the device has a capability list; without it the pointer
    // read next would have no meaning.
    if (!(status & 0x10)) return -ENOENT;
    u8 ptr = 0;
    rc = read_secondary_pcie_config_byte(card, PCI_CAPABILITY_LIST, &ptr);
    if (rc) return rc;
    // Capabilities start at 0x40 in a configuration space of 256 bytes and are at least 4 bytes
    // long, so there can be 48 at most. The limit also ends a list that loops back on itself. If
    // no PCI Express capability (id 0x10) turns up, the result is 0 with both words zero.
    for (int i = 0; i < 48 && ptr >= 0x40; i++) {
        u8 id = 0, next = 0;
        if ((rc = read_secondary_pcie_config_byte(card, ptr, &id))) return rc;
        if (id == 0x10) {
            if ((rc = read_secondary_pcie_config_word(card, ptr + 10u, w1))) return rc;
            return read_secondary_pcie_config_word(card, ptr + 18u, w2);
        }
        if ((rc = read_secondary_pcie_config_byte(card, ptr + 1u, &next))) return rc;
        ptr = next;
    }
    return 0;
}

// ---- reconfiguration

int do_configure(const port_config_req *req, port_card *card)
{
    u8 boot;
    // Option 0 keeps the present setting, and 1 and 2 turn the flag on and off. The settings are
    // all worked out and checked before anything is changed.
    switch (req->boot) {
    case 0:
        boot = card->qf.boot_flag;
        break;
    case 1:
        boot = 1;
        break;
    case 2:
        boot = 0;
        break;
    default:
        FMM_ERR(card->dbg, "SN %s: CRITICAL. Drive '%s' Invalid boot option %d\n", card->serial,
                card->name, req->boot);
        return -EINVAL;
    }
    const u32 caps = card->regs.capability_mask;
    // Without the capability, options 0 (keep) and 1 (default) are still accepted, because they do
    // not ask for a particular setting.
    if (!(caps & port_gen.views.decc_capability) && req->decc > 1) {
        FMM_ERR(card->dbg, "SN %s: CRITICAL. Drive '%s' Unsupported DECC option %d(capmask=0x%x)\n",
                card->serial, card->name, req->decc, caps);
        return -EINVAL;
    }
    u8 decc;
    switch (req->decc) {
    case 0:
        decc = card->qf.decc_flag;
        break;
    case 1: {
        int rc = get_default_decc_flag(card, &decc);
        if (rc) return rc;
        break;
    }
    case 2:
        decc = 1;
        break;
    case 3:
        decc = 0;
        break;
    default:
        FMM_ERR(card->dbg, "SN %s: CRITICAL. Drive '%s' Invalid DECC option %d\n", card->serial,
                card->name, req->decc);
        return -EINVAL;
    }
    // Zero means keep, so it cannot be used to request revision 0.
    const u32 rom = req->option_rom ? req->option_rom : card->qf.rom_revision;
    // Both comparisons have to be made before card->qf is updated below, as afterwards the old and
    // new values would be equal and the restart would be skipped.
    const bool decc_changes = decc != card->qf.decc_flag;
    const bool changes = decc_changes || boot != card->qf.boot_flag || rom != card->qf.rom_revision;
    const u32 id = card->drive_id;
    if (decc_changes && sch_callbacks.cleanup_callback) {
        // The scheduler is told first, before the stored settings change, so a refusal leaves the
        // card as it was.
        int rc = sch_callbacks.cleanup_callback(id);
        if (rc) return rc;
    }
    if (changes) {
        // The copy in memory follows only after the update has succeeded, so a failed update
        // leaves the old values in card->qf.
        int rc = port_update_qf(&card->qf, boot, rom, decc);
        if (rc) return rc;
        card->qf.boot_flag = boot;
        card->qf.rom_revision = rom;
        card->qf.decc_flag = decc;
    }
    // The boot flag and the ROM revision need no restart; only a new DECC setting goes on.
    if (!decc_changes) return 0;

    // The drive comes down and up again with the new setting.
    port_card *found = find_gateway_by_id(id);
    if (!found) {
        FMM_ERR(nullptr, "Shutdown failed. NULL ptr received as argument for gateway 0x%llx\n",
                (unsigned long long)id);
        return -ENOENT;
    }
    // The key is copied now because the start-up calls need it after the shutdown, when found is
    // no longer used.
    const int key = (int)(uintptr_t)found->key;
    // The table entry is cleared before the shutdown begins, so a lookup through it no longer
    // finds the drive while it is going down.
    active_busif_priv[id] = nullptr;
    // The three calls must run in this order, and the first error ends the sequence. Nothing is
    // rolled back: the new settings remain stored even if the drive does not come up again.
    int rc = port_gen.chip_shutdown(found, 1);
    if (rc) return rc;
    rc = port_gen.chip_init(key, 1);
    if (rc) return rc;
    return port_gen.chip_complete_init(key, 1);
}

} // namespace NCX_NS
