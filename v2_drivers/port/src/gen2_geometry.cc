// What the second generation plugs into the shared geometry, SRAM and I2C
// code (port_gen2.cc): its gateway microcode and capability bits, the ECC
// level's row, its version tables and gateway types, its SRAM transfer
// entries and direct SRAM window, its monitor limits, and the report of its
// tunables at load.
#include "gen2_port.h"

#include <cstring>

#include "card_info.h"
#include "fmm_log.h"
#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/queues.h"
#include "microcode.h"
#include "op_queue.h"
#include "port_init.h"
#include "port_qformat.h"
#include "port_periph.h"
#include "port_regs.h"

namespace ncxv2
{
namespace gw2 = ncx_hw::gw2;

#define CAP_V2_DECC_CHANGE 0x400u  // 0x40, 0x42: bit 10
#define CAP_V2_WEB 0x2300u         // 0x41, 0x43: bits 8, 9 and 13
#define FW_NAME_LEN 32

namespace
{
#define V1(dbid, module) {dbid, 0x81E0, 0x5350, module, FW_ANY_CONTROLLERS}
constexpr fw_version_row v1gw_versions[] = {
    V1(0xFF000000, 0x33195), V1(0xF0000000, 0x33195), V1(0x40000000, 0x33195),
    V1(0x81000000, 0x32977), V1(0x80000000, 0x32977), V1(0x20000000, 0x32977),
    V1(0x21000000, 0x32977), V1(0x89000000, 0x32977), FW_TABLE_END};
#undef V1

// Rows of `keys` for one and for two controllers (or any).
#define ROWS(k, rtl1, mod1, n1, rtl2, mod2, n2)                                                     \
    {k, rtl1, 0x930B, mod1, n1}, { k, rtl2, 0x930B, mod2, n2 }
// Gives six daughter-board ids two rows each, so one use expands to twelve rows; only the ids are
// fixed here, the rest comes from the arguments.
#define SIX(rtl1, mod1, n1, rtl2, mod2, n2)                                                         \
    ROWS(0x01000000, rtl1, mod1, n1, rtl2, mod2, n2), ROWS(0x02000000, rtl1, mod1, n1, rtl2, mod2, n2), \
        ROWS(0x0A000000, rtl1, mod1, n1, rtl2, mod2, n2),                                           \
        ROWS(0x09000000, rtl1, mod1, n1, rtl2, mod2, n2),                                           \
        ROWS(0x08000000, rtl1, mod1, n1, rtl2, mod2, n2),                                           \
        ROWS(0x0B000000, rtl1, mod1, n1, rtl2, mod2, n2)
// The controller count matters here: id 0x01000000 leads to revision 0xEE69 and module 0x61033
// with one controller, but to 0xEB0E and 0x60174 with two.
constexpr fw_version_row v2gw_versions[] = {SIX(0xEE69, 0x61033, 1, 0xEB0E, 0x60174, 2),
                                            FW_TABLE_END};
// Both controller counts carry the same revision and module here, and five ids are added to the
// six that SIX supplies.
constexpr fw_version_row v2webgw_versions[] = {
    SIX(0xEE69, 0x61033, 1, 0xEE69, 0x61033, 2),
    ROWS(0x04000000, 0xEE69, 0x61033, 1, 0xEE69, 0x61033, 2),
    ROWS(0x06000000, 0xEE69, 0x61033, 1, 0xEE69, 0x61033, 2),
    ROWS(0x07000000, 0xEE69, 0x61033, 1, 0xEE69, 0x61033, 2),
    ROWS(0x05000000, 0xEE69, 0x61033, 1, 0xEE69, 0x61033, 2),
    ROWS(0x0C000000, 0xEE69, 0x61033, 1, 0xEE69, 0x61033, 2),
    FW_TABLE_END};
// SIX emits two rows for each id, and with equal arguments the two are identical, so it makes no
// difference which one a search meets first.
constexpr fw_version_row v218pkggw_versions[] = {
    SIX(0xEB0E, 0x60174, FW_ANY_CONTROLLERS, 0xEB0E, 0x60174, FW_ANY_CONTROLLERS), FW_TABLE_END};
constexpr fw_version_row v2web_nodecc_gw_versions[] = {
    {0x04000000, 0x10775, 0x930B, 0x67445, FW_ANY_CONTROLLERS},
    {0x0C000000, 0x10775, 0x930B, 0x67445, FW_ANY_CONTROLLERS},
    {0x05000000, 0x10775, 0x930B, 0x67445, FW_ANY_CONTROLLERS},
    FW_TABLE_END};
#undef SIX
#undef ROWS

// The microcode family of a card: by device id.
bool is_slc_dbid_with_ecc16(u32 dbid)
{
    // Matters only for rows with param_code 1, where gen2_select_ecc_row takes level 1 for these
    // three ids and level 0 for other ids.
    return dbid == 0x80000000u || dbid == 0x81000000u || dbid == 0x20000000u;
}

const char *ucode_family(const port_card *card)
{
    if (card->device_id == gw2::DEV_OLDER) return "veltof";
    if (gw2::is_newer(card->device_id)) return "zidizev";
    return "";
}
} // namespace

// The index is the gateway type, so the order must stay in step with the second column of
// gen2_gw_types: device 0x42 has type 6, and entry 6 is the 18pkg table. Types 0 to 3 share one
// table.
const fw_version_row *const gen2_fw_versions[8] = {
    v1gw_versions, v1gw_versions,    v1gw_versions,      v1gw_versions,
    v2gw_versions, v2webgw_versions, v218pkggw_versions, v2web_nodecc_gw_versions};

const gw_type_row gen2_gw_types[4] = {
    {0x40, 4, "ncx v2"},
    {0x41, 5, "ncx v2 web"},
    {0x42, 6, "ncx v2 18pkg"},
    {0x43, 7, "ncx v2 web nodecc"},
};

// In the order written: register, revision-E bytes, other boards' bytes.
const i2c_limit_row gen2_i2c_limits[11] = {
    {0x0C, {0x0A, 0x50}, {0x83, 0x00}}, //
    {0x0E, {0x0C, 0xB4}, {0xCB, 0x20}}, //
    {0x10, {0x22, 0x1D}, {0x30, 0xD4}}, //
    {0x11, {0x55, 0x00}, {0x55, 0x00}}, //
    {0x12, {0x55, 0x00}, {0x55, 0x00}}, //
    {0x13, {0x46, 0x00}, {0x46, 0x00}}, //
    {0x14, {0x46, 0x00}, {0x46, 0x00}}, //
    {0x15, {0x58, 0xE2}, {0x6A, 0xAA}}, //
    {0x03, {0x08, 0x00}, {0x08, 0x00}}, //
    {0x00, {0x0D, 0xEF}, {0x0D, 0xEF}}, //
    {0x01, {0xF9, 0x02}, {0xF9, 0x02}},
};

int set_gw_params(port_card *card)
{
    // An older gateway succeeds before the switch, which knows only 0x40 to 0x43, and keeps its
    // capability mask and level as they were.
    if (!card->regs.current_family) return 0;
    switch (card->device_id) {
    case 0x40:
    case 0x42:
        card->regs.capability_mask = CAP_V2_DECC_CHANGE;
        card->periph.capability_level = 1; // the first I2C protocol
        return 0;
    case 0x41:
    case 0x43:
        card->regs.capability_mask = CAP_V2_WEB;
        card->periph.capability_level = 2; // the second I2C protocol
        return 0;
    default:
        return -EINVAL;
    }
}

int gen2_gw_params(port_controller *ctl)
{
    port_card *card = ctl->card;
    port_ctl_regs *r = ctl_regs(ctl);
    const char *family = ucode_family(card);
    char fw_name[FW_NAME_LEN];
    // The name serves the log messages only; the request below gets the family and version
    // separately. Bit 63 is masked off so that the signed format cannot print a negative number.
    snprintf(fw_name, sizeof(fw_name), "%s-%lld", family,
             (long long)(r->fpga_version & ~(1ull << 63)));
    ucode_image_ref ref = {};
    int rc = ncx_gwucode_request(&ref, family, r->fpga_version);
    if (rc) {
        FMM_ERR(ctl->dbg, "Failed to load firmware for RTL revision %s. rc=%d\n", fw_name, rc);
        FMM_ERR(ctl->dbg, "Load of %s Microcode failed. rc=%d\n", fw_name, rc);
        return rc;
    }
    // A failure here or in the request returns before the revision and capability fields are
    // written, so those keep their earlier values.
    rc = load_ucode_from_buf(ctl, ref.image, ref.length);
    if (rc) {
        FMM_ERR(ctl->dbg, "Failed to load UCODE from buf for RTL revision %s. rc=%d\n", fw_name,
                rc);
        FMM_ERR(ctl->dbg, "Load of %s Microcode failed. rc=%d\n", fw_name, rc);
        return rc;
    }
    u8 rev = 0;
    pci_read_config_byte(card->pdev, PCI_REVISION_ID, &rev);
    // gen2_power_threshold later compares this revision with 4 to choose the stagger value of an
    // older gateway.
    card->gw.revision = rev;
    rc = set_gw_params(card);
    if (rc) FMM_ERR(ctl->dbg, "Set GW params failed with rc=%d\n", rc);
    return rc;
}

int gen2_select_ecc_row(port_controller *ctl)
{
    port_card *card = ctl->card;
    port_ctl_regs *r = ctl_regs(ctl);
    // -1 means that no level was found; 0 cannot serve for that because it is a real level on the
    // older gateway.
    int level = -1;
    if (!card->regs.current_family) {
        // Only this older branch reads r->row, so the row must be chosen before the call; the
        // newer branch goes by device id.
        if (r->row->param_code == 1)
            level = is_slc_dbid_with_ecc16(ctl->dbid) ? 1 : 0;
        else if (r->row->param_code == 2)
            level = 1;
    } else {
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
    }
    // -EINVAL means no level fits the card and leaves r->ecc_row untouched; -ENOENT means the
    // level has no row, and r->ecc_row is then null.
    int rc = level < 0 ? -EINVAL : 0;
    if (!rc) {
        r->ecc_row = get_per_ecclvl_cardinfo((u32)level);
        if (!r->ecc_row) rc = -ENOENT;
    }
    if (rc) FMM_ERR(ctl->dbg, "Set per ECC level entry failed with rc=%d\n", rc);
    return rc;
}

void gen2_channel_config(port_controller *ctl)
{
    if (ctl->card->device_id == 0x42) ctl_regs(ctl)->channels_per_slice = 3;
}

u32 gen2_sram_word_addr(const port_card *card, u32 ch, u32 word)
{
    // Two channel bits sit at 20 and 21 and fourteen word bits at 6 to 19: channel 1, word 2 gives
    // 0x500080. Larger values are cut by the masks, so channel 5 lands on channel 1.
    if (card->regs.current_family)
        return 0x400000u | ((ch << 20) & 0x300000u) | ((word << 6) & 0xFFFC0u);
    // The older window has one word bit less, thirteen at 6 to 18, which moves the channel to bits
    // 19 and 20: channel 1, word 2 gives 0xC80080.
    return 0xC00000u | ((ch << 19) & 0x180000u) | ((word << 6) & 0x7FFC0u);
}

void gen2_sram_xfer_entry(port_controller *ctl, nand_op *op, const sram_xfer &x)
{
    const bool newer = ctl->card->regs.current_family;
    // The calibration's chunk is 8 KB at the start of channel 0; a zeroing
    // entry carries both slices of its metaslice.
    const u32 len = x.len ? 2 * x.len : 8192;
    // Masked before the shift below, so that an address too wide for its field cannot spill into
    // the fields above it.
    const u64 sram = gw2::sram_op_addr(newer, x.channel, x.offset) & gw2::OP_SRAM_MASK;
    // Only the low three bits of the count are kept, so a count of 8 would be stored as 0.
    const u64 w0 = (u64)x.metaslice << gw2::OP_MS_SHIFT | (x.to_sram ? gw2::OP_TO_SRAM : 0) |
                   gw2::OP_SRAM_FORMAT | sram << gw2::OP_SRAM_SHIFT |
                   (u64)(x.count & 7) << gw2::OP_COUNT_SHIFT | (x.tag & gw2::OP_TAG_MASK);
    // The length is stored in whole units and a remainder is dropped. An x.len of 4096 gives 8192
    // bytes for the two slices, the same as the calibration's x.len of 0.
    const u64 w1 = (u64)(len / gw2::OP_LEN_UNIT) << gw2::OP_LEN_SHIFT | (x.bus & gw2::OP_HOST_MASK);
    // Copied bytewise because op->bytes need not be aligned for a u64; only the first 16 bytes of
    // the entry are written.
    memcpy(op->bytes, &w0, 8);
    memcpy(op->bytes + 8, &w1, 8);
}

void init_dump_module_params(void)
{
    // The last column repeats each tunable's default, so a changed default must be changed here
    // too. Signed tunables pass through u32, so -1 would print as 0xffffffff and not as sixteen
    // digits.
    const struct {
        const char *name;
        u64 value, def;
    } params[] = {
        {"dieid_check", dieid_check, 1}, {"turbo", turbo, 0}, {"pcie_pkt_size", pcie_pkt_size, 128},
        {"user_slice_mask", user_slice_mask, 0}, {"temp_enable", temp_enable, 1},
        {"enable_randomiser", (u32)enable_randomiser, 0}, {"enable_V1", enable_V1, 1},
        {"enable_cram", enable_cram, 1}, {"sim_3ch_per_slice", sim_3ch_per_slice, 0},
        {"port_ignore_qformat_err", (u32)port_ignore_qformat_err, 0},
    };
    for (const auto &p : params)
        if (p.value != p.def)
            FMM_LOG(nullptr, 3, 'I', 0, "Module param %s set to 0x%llx\n", p.name,
                    (unsigned long long)p.value);
}

} // namespace ncxv2
