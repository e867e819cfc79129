/*
 * Reads and writes the internal registers of a card's slices through the gateway's direct-access
 * registers, and builds from them the set-up, status-poll and transfer commands. Access goes by
 * meta-slice, a pair of slices behind one 64-bit register, and masks and value arrays are indexed
 * by meta-slice on the first generation but by slice on the second. The set-up code takes its
 * values from the controller's card-info row, ECC row and microcode instruction offsets, so those
 * must be in place first. A transfer packs the subchannel and address into one row value per
 * slice, then writes a control word followed by a descriptor, and its outcome is polled separately
 * from the status registers.
 */
#include "osprin_regs.h"

#include <cstdarg>
#include <cstring>

#include "card_info.h"
#include "fmm_log.h"
#include "microcode.h"
#include "port_freeze.h"

namespace NCX_NS
{

// Nonzero overrides the card row's retry_level in the channel misc word of v2-web cards; 0 keeps
// the row's own level.
int read_retry_level = 0;
// Consulted on the first generation alone, and there not for fpga_version 62900, which has its own
// WOW word.
int enable_wow = 1;

#define CAP_ECC32 (1u << 10)

// Masks of the direct-access calls select slices on the second generation.
static inline bool by_slice(port_controller *ctl)
{
    return port_gw2(ctl->card);
}

static inline bool slice_in(u64 mask, s32 s)
{
    return s >= 0 && s < 64 && ((mask >> s) & 1);
}

// Meta-slices n of the controller that `mask` selects: n itself, or on the
// second generation one of its two slices.
static inline bool ms_selected(port_controller *ctl, u64 mask, u32 n)
{
    // Both bounds are needed: meta_slices is the controller's real count, while
    // PORT_MAX_META_SLICES protects the ms_pairs lookup.
    port_ctl_regs *r = ctl_regs(ctl);
    if (n >= r->meta_slices || n >= PORT_MAX_META_SLICES) return false;
    if (!by_slice(ctl)) return (mask >> n) & 1;
    return slice_in(mask, r->ms_pairs[n][0]) || slice_in(mask, r->ms_pairs[n][1]);
}

// Value of slice s out of a 16-word array (0 for no slice).
static inline u32 slice_val(const u32 values[16], s32 s)
{
    return s >= 0 && s < 16 ? values[s] : 0;
}

// Slice indexes the transfers and status polls walk.
static inline u32 card_slices(port_controller *ctl)
{
    u32 n = card_regs(ctl->card)->slices;
    return n < PORT_MAX_SLICES ? n : PORT_MAX_SLICES;
}

static u32 offset_of(port_controller *ctl, int instr)
{
    return imem_get_instr_offset(ctl, instr);
}

void osprin_freeze(port_controller *ctl, u32 *flag, const char *fmt, ...)
{
    // The caller's flag goes up before the message is formatted and the freeze runs. Both flag and
    // ctl may be null; a controller without a card has no register block, so no frozen field is
    // passed on.
    if (flag) WRITE_ONCE(*flag, 1u);
    va_list ap;
    va_start(ap, fmt);
    u32 *own = ctl && ctl->card ? &ctl_regs(ctl)->frozen : nullptr;
    port_freeze_v(ctl ? ctl->dbg : nullptr, own, fmt, ap);
    va_end(ap);
}

// ---- direct access

u64 osp_working_mask(port_controller *ctl)
{
    // The unit of the result differs by generation: slices on the second, meta-slices on the
    // first. Pair it with calls that go through ms_selected, which reads a mask the same way.
    return by_slice(ctl) ? ctl->working_slice_mask : ctl_regs(ctl)->meta_slice_mask;
}

void directwrite_common(port_controller *ctl, int, u32 addr, u32 data, u64 mask)
{
    // The 64-bit store carries the data in the upper half and the register address in the lower,
    // so one store does the whole write. Meta-slices outside the mask get no store.
    for (u32 n = 0; n < PORT_MAX_META_SLICES; n++)
        if (ms_selected(ctl, mask, n))
            fc_reg_write(ctl, CR_SLICEDIRECTWRITE0 + n, ((u64)data << 32) | addr);
}

void direct_write_all(port_controller *ctl, u32 addr, u64 mask, const u32 values[16])
{
    port_ctl_regs *r = ctl_regs(ctl);
    for (u32 n = 0; n < PORT_MAX_META_SLICES; n++) {
        if (!ms_selected(ctl, mask, n)) continue;
        // On the first generation the array is indexed by meta-slice, so this value stands as it
        // is.
        u32 v = values[n];
        if (by_slice(ctl)) {
            // One word reaches both slices: slice a's unless only slice b
            // is asked for a different one.
            const s32 a = r->ms_pairs[n][0], b = r->ms_pairs[n][1];
            // Take the pair {2, 3} with values[2] = 5 and values[3] = 9. Mask 0x8 selects slice 3
            // alone and sends 9; mask 0xC selects both and sends 5, which then reaches slice 3
            // too.
            const u32 va = slice_val(values, a), vb = slice_val(values, b);
            v = va == vb || slice_in(mask, a) ? va : vb;
        }
        fc_reg_write(ctl, CR_SLICEDIRECTWRITE0 + n, ((u64)v << 32) | addr);
    }
}

void direct_read_all(port_controller *ctl, u64 addr, u64 mask, u32 values[16])
{
    if (by_slice(ctl)) {
        direct_read_slices(ctl, (u32)addr, mask, values);
        return;
    }
    // Entries of unselected meta-slices are left untouched, so callers that look at the whole
    // array must clear it first.
    for (u32 n = 0; n < PORT_MAX_META_SLICES; n++) {
        if (!ms_selected(ctl, mask, n)) continue;
        fc_reg_write(ctl, CR_SLICEDIRECTREADADDR0 + n, addr);
        (void)fc_reg_read(ctl, CR_GATEWAYRTLREV); // pushes the posted store out
        values[n] = (u32)fc_reg_read(ctl, CR_SLICEDIRECTREADDATA0 + n);
    }
}

void direct_read_all_nostrict(port_controller *ctl, u64 addr, u64 mask, u64 values[16])
{
    // Unlike direct_read_all, this keeps the full 64 bits, both slices' halves, and puts no
    // gateway read between the address store and the data read.
    port_ctl_regs *r = ctl_regs(ctl);
    for (u32 n = 0; n < PORT_MAX_META_SLICES; n++) {
        // A meta-slice mask on both generations.
        if (!((mask >> n) & 1) || n >= r->meta_slices) continue;
        fc_reg_write(ctl, CR_SLICEDIRECTREADADDR0 + n, addr);
        values[n] = fc_reg_read(ctl, CR_SLICEDIRECTREADDATA0 + n);
    }
}

void direct_read_slices(port_controller *ctl, u32 addr, u64 mask, u32 out[PORT_MAX_SLICES])
{
    port_ctl_regs *r = ctl_regs(ctl);
    for (u32 n = 0; n < PORT_MAX_META_SLICES; n++) {
        if (!ms_selected(ctl, mask, n)) continue;
        fc_reg_write(ctl, CR_SLICEDIRECTREADADDR0 + n, addr);
        (void)fc_reg_read(ctl, CR_GATEWAYRTLREV); // pushes the posted store out
        const u64 v = fc_reg_read(ctl, CR_SLICEDIRECTREADDATA0 + n);
        // The low half belongs to the pair's first slice and the high half to its second:
        // 0x0000000700000005 for the pair {2, 3} gives out[2] = 5 and out[3] = 7. Both are stored
        // even when the mask named just one of them, so a partner's entry can be overwritten.
        for (int half = 0; half < 2; half++) {
            const s32 s = r->ms_pairs[n][half];
            if (s >= 0 && s < PORT_MAX_SLICES) out[s] = (u32)(v >> (32 * half));
        }
    }
}

void physmask_to_metamask(port_controller *ctl, u64 slice_mask, u64 *meta_mask)
{
    port_ctl_regs *r = ctl_regs(ctl);
    // One selected slice is enough to select its meta-slice: with ms_pairs[1] = {2, 3}, slice mask
    // 0x8 gives meta mask 0x2.
    u64 m = 0;
    for (u32 n = 0; n < r->meta_slices && n < PORT_MAX_META_SLICES; n++)
        for (s32 s : r->ms_pairs[n])
            if (s >= 0 && s < 64 && ((slice_mask >> s) & 1)) m |= 1ull << n;
    *meta_mask = m;
}

u32 osprin_read_reg(port_controller *ctl, int slice, u32 num)
{
    port_ctl_regs *r = ctl_regs(ctl);
    // The slice-to-meta map and the pair table must agree before the access, because the pair
    // table decides which half of the data is the slice's. An out-of-range slice takes the same
    // error path through -1.
    int ms = slice >= 0 && slice < PORT_MAX_SLICES ? r->s2ms[slice] : -1;
    if (ms < 0 || ms >= PORT_MAX_META_SLICES ||
        (slice != r->ms_pairs[ms][0] && slice != r->ms_pairs[ms][1])) {
        FMM_ERR(ctl->dbg, "Slice %d, meta-slice %d osprin_get_s2msi() is messed up !!!\n", slice,
                ms);
        // A register that really holds all ones reads the same, so the log line is what tells the
        // two apart.
        return 0xFFFFFFFF;
    }
    fc_reg_write(ctl, CR_SLICEDIRECTREADADDR0 + ms, osp_reg_addr(num));
    u64 v = fc_reg_read(ctl, CR_SLICEDIRECTREADDATA0 + ms);
    return slice == r->ms_pairs[ms][0] ? (u32)v : (u32)(v >> 32);
}

u32 get_subchan_regval_per_slice(port_controller *ctl, int meta, int, int, u32 num)
{
    // An out-of-range meta-slice falls back to 0 instead of failing.
    if (meta < 0 || meta >= PORT_MAX_META_SLICES) meta = 0;
    fc_reg_write(ctl, CR_SLICEDIRECTREADADDR0, osp_reg_addr(num));
    u64 v = fc_reg_read(ctl, CR_SLICEDIRECTREADDATA0 + meta);
    // Both slices of the pair are expected to hold the same value. A difference freezes the
    // controller, yet the low half is still returned, so the caller gets no error from the return
    // value.
    if ((u32)v != (u32)(v >> 32))
        osprin_freeze(ctl, &ctl_regs(ctl)->frozen,
                      "Meta slice reg reads doesnt match for meta slice %d (val = 0x%llx)", meta,
                      (unsigned long long)v);
    return (u32)v;
}

void osprin_write_reg(port_controller *ctl, int, u32 num, u32 value)
{
    // The slice argument is ignored and OSP_NO_MASK is used in place of the working mask;
    // write_reg_inuse is the variant limited to working positions.
    directwrite_common(ctl, 0, osp_reg_addr(num), value, OSP_NO_MASK);
}

// Writes internal register `num` of the working slices (meta-slices), with
// the older gateway's mask bits when `masked`.
static void write_reg_inuse(port_controller *ctl, u32 num, u32 value, bool masked = false)
{
    const u64 mask = osp_working_mask(ctl);
    const u32 bits = masked ? gw2_mask_bits(ctl->card, mask) : 0;
    directwrite_common(ctl, 0, osp_reg_addr(num) | bits, value, mask);
}

// ---- settings

void osprin_init(port_controller *ctl)
{
    // Every instruction gets its word, so lookups by instruction number
    // always find one.
    port_ctl_regs *r = ctl_regs(ctl);
    for (int i = 0; i < IMEM_MAX_INSTRUCTIONS; i++)
        r->op_cmd_words[i] = 0x80000000u | ((offset_of(ctl, i) & 0xFF) << 16);
}

void nand_init_ic(port_controller *ctl)
{
    osprin_init(ctl);
    // Kept for gw2_chan_misc_setup, which puts it into the channel misc word of one device id;
    // this call must therefore come before that one.
    ctl_regs(ctl)->instr1_low = offset_of(ctl, 1) & 0xF;
    // Just the low four bits of either offset survive: the shift by 24 pushes the rest of
    // instruction 3's offset out of the 32-bit word. Offsets 5 and 0x13 give 0x53000000.
    u32 v = ((offset_of(ctl, 3) << 4) | (offset_of(ctl, 2) & 0xF)) << 24;
    write_reg_inuse(ctl, OSP_REG_IF_CONFIG, v);
}

void osprin_write_flashconfig(port_controller *ctl, int, const u32 values[16])
{
    direct_write_all(ctl, osp_reg_addr(OSP_REG_FLASH_CONFIG), osp_working_mask(ctl), values);
}

void set_sync_bit(port_controller *ctl)
{
    port_ctl_regs *r = ctl_regs(ctl);
    u64 mask = osp_working_mask(ctl);
    // Read, modify, write: the register's other bits must be kept, so the sync bits are ORed into
    // what was read. Positions that the read does not fill start from 0.
    u32 vals[16] = {};
    direct_read_all(ctl, osp_reg_addr(OSP_REG_BOARD_SYNC), by_slice(ctl) ? mask : OSP_NO_MASK,
                    vals);
    u32 bits = 2;
    if (r->row && is_v2toggle_dbid(r->row->dbid)) bits |= 4;
    for (int n = 0; n < 16; n++)
        if ((mask >> n) & 1) vals[n] |= bits;
    direct_write_all(ctl, osp_reg_addr(OSP_REG_BOARD_SYNC), mask, vals);
}

void init_global_wow_config(port_controller *ctl)
{
    port_ctl_regs *r = ctl_regs(ctl);
    if (by_slice(ctl)) {
        // Every third working slice carries the controller's WOW set-up.
        const u32 word = ((offset_of(ctl, 17) & 0xF) << 8) | ((offset_of(ctl, 18) << 4) & 0xFF) | 1;
        // Working mask 0x3F gives 0x09, slices 0 and 3. The partner of a chosen slice keeps value
        // 0 and stays out of the mask, so direct_write_all picks the chosen slice's word even when
        // it is second in its pair.
        u64 every_third = 0;
        u32 vals[16] = {};
        for (int s = 0; s < 16; s += 3) {
            if ((ctl->working_slice_mask >> s) & 1) {
                every_third |= 1ull << s;
                vals[s] = word;
            }
        }
        direct_write_all(ctl,
                         osp_reg_addr(OSP_REG_WOW_CONFIG) | gw2_mask_bits(ctl->card, every_third),
                         every_third, vals);
        return;
    }
    // Same every-third scheme, but over meta-slices and without mask bits in the address. Bit 0 is
    // set in the first two words and clear in the last, which is used when enable_wow is 0.
    u32 word;
    if (r->fpga_version == 62900)
        word = ((offset_of(ctl, 18) << 4) & 0xFF) | 1 | 0x500;
    else if (enable_wow)
        word = 0x21D1;
    else
        word = (((offset_of(ctl, 18) << 4) & 0xFF) | ((offset_of(ctl, 16) & 0xF) << 8)) & ~1u;
    u64 every_third = 0;
    u32 vals[16] = {};
    for (int n = 0; n < 16; n += 3) {
        if ((r->meta_slice_mask >> n) & 1) {
            every_third |= 1ull << n;
            vals[n] = word;
        }
    }
    direct_write_all(ctl, osp_reg_addr(OSP_REG_WOW_CONFIG), every_third, vals);
}

static u32 misc_cfg_word(port_controller *ctl)
{
    // Instruction 5's offset fills bits 0 to 3 and instruction 6's bits 4 to 7, with bit 8 set:
    // offsets 3 and 7 give 0x173.
    return (offset_of(ctl, 5) & 0xF) | 0x100 | ((offset_of(ctl, 6) << 4) & 0xFF);
}

void osprin_write_flash_defaults(port_controller *ctl, int)
{
    // The row is used without a null test, so the card's row must have been found before this
    // call.
    const card_info_entry *row = ctl_regs(ctl)->row;
    u32 if_config = is_v2web_dbid(row->dbid) ? 0x87000000u : 0xBA01FFFFu;
    if (by_slice(ctl)) if_config = 0xFF000000u;
    // nand_init_ic writes this register too, so the order of the two calls decides which word
    // stays.
    osprin_write_reg(ctl, 0, OSP_REG_IF_CONFIG, if_config);
    osprin_write_reg(ctl, 0, OSP_REG_MISC_CONFIG, misc_cfg_word(ctl));
    osprin_write_reg(ctl, 0, OSP_REG_TIMING1, row->timing_word1);
    osprin_write_reg(ctl, 0, OSP_REG_TIMING2, row->timing_word2);
}

void osprin_write_misc_cfg(port_controller *ctl)
{
    osprin_write_reg(ctl, 0, OSP_REG_MISC_CONFIG, misc_cfg_word(ctl));
}

// The second generation's channel misc set-up, by PCI device id; t is the
// ECC level's BCH threshold.
static void gw2_chan_misc_setup(port_controller *ctl, u32 t)
{
    port_ctl_regs *r = ctl_regs(ctl);
    const card_info_entry *row = r->row;
    const bool web = is_v2web_dbid(row->dbid);
    switch (ctl->card->device_id) {
    case NCX_PCI_DEVICE_GEN2_31:
        // The word is repeated for each channel at a stride of OSP_CHAN_REGS. With instr1_low 5
        // and t 0x28 it is 0xF5008028.
        for (u32 c = 0; c < r->channels_per_slice && c < PORT_MAX_CHANNELS; c++)
            osprin_write_reg(ctl, 0, OSP_REG_CHAN_MISC_V1 + OSP_CHAN_REGS * c,
                             ((r->instr1_low << 24) & 0x0F000000u) | 0xF0008000u | t);
        return;
    case NCX_PCI_DEVICE_GEN2_40:
    case NCX_PCI_DEVICE_GEN2_42:
        if (web) {
            // The null flag does not spare the controller: osprin_freeze still hands its own
            // frozen field to the freeze. The channel misc register stays unwritten.
            osprin_freeze(ctl, nullptr, "Not supported. 3.2 RTL and v2-web/2y DBID 0x%08x",
                          row->dbid);
            return;
        }
        write_reg_inuse(ctl, OSP_REG_CHAN_MISC, t | 0x8000);
        return;
    case NCX_PCI_DEVICE_GEN2_41:
    case NCX_PCI_DEVICE_GEN2_43: {
        const u32 level = read_retry_level ? (u32)read_retry_level : row->retry_level;
        // With t = 0x28 and retry_byte = 0x85, the mask drops the byte's top bit and leaves
        // 0x0528. A v2-web card at level 3 then gets 0x30528, other cards 0x8528: bit 15 is the
        // marker for non-web cards, which is why the retry byte must not reach it.
        u32 word = (t & 0xFF) | (((u32)row->retry_byte << 8) & 0x7F00);
        word |= web ? (level & 0xF) << 16 : 0x8000;
        write_reg_inuse(ctl, OSP_REG_CHAN_MISC, word, true);
        return;
    }
    default:
        FMM_ERR(ctl->dbg, "Invalid PCI device %d\n", ctl->card->device_id);
    }
}

void osprin_write_chan_misc_setup(port_controller *ctl, u32 value)
{
    if (by_slice(ctl)) {
        gw2_chan_misc_setup(ctl, value);
        return;
    }
    const card_info_entry *row = ctl_regs(ctl)->row;
    // The level enters the word for v2-web cards alone; other cards get the threshold with bit 15
    // set.
    u32 level = read_retry_level ? (u32)read_retry_level : row->retry_level;
    u32 word;
    if (is_v2web_dbid(row->dbid))
        word = (value & 0xFF) | (((u32)row->retry_byte << 8) & 0x7F00) | ((level << 16) & 0xF0000);
    else
        word = value | 0x8000;
    write_reg_inuse(ctl, OSP_REG_CHAN_MISC, word);
}

void osprin_write_power_threshold(port_controller *ctl, u32 value)
{
    if (port_gw2_older(ctl->card)) {
        // Per channel, on every slice.
        const u32 channels = ctl_regs(ctl)->channels_per_slice;
        for (u32 c = 0; c < channels && c < PORT_MAX_CHANNELS; c++)
            osprin_write_reg(ctl, 0, OSP_REG_POWER_V1 + OSP_CHAN_REGS * c, value);
        return;
    }
    write_reg_inuse(ctl, OSP_REG_POWER, value);
}

// Bit 31 (power good) of `addr` on the working positions; 0, or -22 with the
// channel logged.
static int power_good_at(port_controller *ctl, u32 addr, int channel)
{
    const u64 mask = osp_working_mask(ctl);
    u64 good = verify_got_val(ctl, addr, 0x80000000u, 0, 0, mask, nullptr);
    // All working positions must report power good; a single missing one fails the check.
    if ((good & mask) == mask) return 0;
    FMM_ERR(ctl->dbg,
            "Power Good Signal not present for channel %d. Expected slicemask 0x%llx, Found "
            "slicemask 0x%llx. Delayed Write Support is disabled in Module Controller\n",
            channel, (unsigned long long)mask, (unsigned long long)good);
    return -EINVAL;
}

int osprin_check_delayed_write_support(port_controller *ctl)
{
    // The channel number -1 in the log stands for this single register, which is not kept per
    // channel.
    if (!port_gw2_older(ctl->card)) return power_good_at(ctl, osp_reg_addr(OSP_REG_POWER), -1);
    // The older gateway keeps the power-good status per channel.
    const u32 channels = ctl_regs(ctl)->channels_per_slice;
    for (u32 c = 0; c < channels && c < PORT_MAX_CHANNELS; c++) {
        int rc = power_good_at(ctl, osp_chan_reg_addr(OSP_REG_POWER_V1, c) | 0xFF000000u, (int)c);
        // The first failing channel ends the check, so later channels are neither read nor logged.
        if (rc) return rc;
    }
    return 0;
}

void osprin_enable_xor(port_controller *ctl)
{
    write_reg_inuse(ctl, OSP_REG_XOR, 1);
}

// The second generation's codeword (512 bytes plus the ECC level's parity)
// and data sectors per page.
static u32 gw2_codeword(port_controller *ctl)
{
    // Without an ECC row the size is 0; both callers test ecc_row before they use it. Parity of 40
    // bytes gives a codeword of 552.
    const ecc_level_entry *e = ctl_regs(ctl)->ecc_row;
    return e ? 512 + e->parity_bytes : 0;
}

int write_map_address_offset_register(port_controller *ctl)
{
    port_ctl_regs *r = ctl_regs(ctl);
    if (by_slice(ctl)) {
        if (!r->row || !r->ecc_row) return -EINVAL;
        const u64 mask = ctl->working_slice_mask;
        // The offset lies just past the page's last data codeword: 32 sectors of 552 bytes give
        // 17664, or 0x4500.
        const u32 value = (gw2_codeword(ctl) * ecc_data_sectors(r->row, r->ecc_row)) & 0xFFFF;
        for (u32 c = 0; c < r->channels_per_slice; c++)
            directwrite_common(ctl, 0,
                               osp_chan_reg_addr(OSP_REG_MAP_ADDR_OFFSET, c) |
                                   gw2_mask_bits(ctl->card, mask),
                               value, mask);
        return 0;
    }
    for (u32 c = 0; c < r->channels_per_slice; c++)
        directwrite_common(ctl, 0, osp_chan_reg_addr(OSP_REG_MAP_ADDR_OFFSET, c), 0x43F8,
                           r->meta_slice_mask);
    return 0;
}

int write_flash_column_offset_register(port_controller *ctl)
{
    port_ctl_regs *r = ctl_regs(ctl);
    // First-generation codeword size, replaced below by the ECC level's own on the second.
    u32 step = (card_regs(ctl->card)->capability_mask & CAP_ECC32) ? 580 : 552;
    u32 bits = 0;
    u64 mask = r->meta_slice_mask;
    if (by_slice(ctl)) {
        // Codewords of the controller's ECC level; levels 1 to 4 only.
        if (!r->ecc_row || r->ecc_row->level < 1 || r->ecc_row->level > 4) return -EINVAL;
        step = gw2_codeword(ctl);
        mask = ctl->working_slice_mask;
        bits = gw2_mask_bits(ctl->card, mask);
    }
    // Start column of codeword k, packed two to a word with the even one in the low half. At step
    // 552 the first words are 0x02280000 and 0x06780450.
    u16 off[32];
    for (u32 k = 0; k < 32; k++)
        off[k] = (u16)(step * k);
    // 32 offsets fill 16 words: pages above 16 KiB get no more than that.
    u32 words = r->row ? r->row->page_size / 1024 : 0;
    // An 8 KiB page takes 8 words, or 16 offsets. Without a row the count is 0 and the function
    // returns success with nothing written.
    if (words > 16) words = 16;
    // A channel's words go to one and the same address, so their order alone tells them apart;
    // keep j ascending.
    for (u32 c = 0; c < r->channels_per_slice; c++)
        for (u32 j = 0; j < words; j++)
            directwrite_common(ctl, 0, osp_chan_reg_addr(OSP_REG_COLUMN_OFFSET, c) | bits,
                               off[2 * j] | ((u32)off[2 * j + 1] << 16), mask);
    return 0;
}

int write_readretry_value_table_register(port_controller *ctl)
{
    const card_info_entry *row = ctl_regs(ctl)->row;
    const u64 mask = osp_working_mask(ctl);
    const u32 bits = gw2_mask_bits(ctl->card, mask);
    // The table words also share one address per channel and must go out in order. The loop covers
    // PORT_MAX_CHANNELS, not the controller's channels_per_slice, and the row must be set.
    for (u32 c = 0; c < PORT_MAX_CHANNELS; c++)
        for (u32 w = 0; w < CARD_INFO_RETRY_WORDS; w++)
            directwrite_common(ctl, 0, osp_chan_reg_addr(OSP_REG_READRETRY1, c) | bits,
                               row->read_retry1[w], mask);
    for (u32 c = 0; c < PORT_MAX_CHANNELS; c++)
        for (u32 w = 0; w < CARD_INFO_RETRY_WORDS; w++)
            directwrite_common(ctl, 0, osp_chan_reg_addr(OSP_REG_READRETRY2, c) | bits,
                               row->read_retry2[w], mask);
    return 0;
}

u32 osprin_get_stagger_val(port_controller *ctl, u32 i, u32 meta, u32 count)
{
    port_ctl_regs *r = ctl_regs(ctl);
    u32 steps;
    // A lone entry is delayed by its meta-slice number: meta 3 gives 16 steps. Otherwise aux_power
    // is spread over the list: 30 with four entries gives 10 steps per place, so entry 2 gets 20.
    // The division drops the remainder, and entry 0 gets 1 step.
    if (count == 1)
        steps = 5 * meta + 1;
    else
        steps = i == 0 ? 1 : i * (r->aux_power / (count - 1));
    // The delay sits in the upper half of the word: 20 steps at clock 2 give 0x00280000.
    return (steps * r->clock) << 16;
}

void osprin_enable_staggering(port_controller *ctl, const stagger_list *list)
{
    port_ctl_regs *r = ctl_regs(ctl);
    u32 base = r->row ? r->row->stagger_base : 0;
    u32 instr[2] = {(offset_of(ctl, 1) & 0xF) * 16 + base, (offset_of(ctl, 11) & 0xF) * 16 + base};
    u32 count = list->count < OSP_STAGGER_MAX ? list->count : OSP_STAGGER_MAX;
    // Entry by entry: instruction 1's word, then instruction 11's.
    for (u32 i = 0; i < count; i++) {
        for (int k = 0; k < 2; k++) {
            u32 m = list->entry[i].index;
            // A skipped entry still uses up its place i, so the delays of the others do not shift.
            if (m >= PORT_MAX_META_SLICES) continue;
            u64 mask = r->ms_mask[m];
            u32 addr = osp_imem_addr(instr[k], list->entry[i].channel);
            // The older gateway's instruction memory, with the slice mask.
            if (port_gw2_older(ctl->card))
                addr = (addr & ~OSP_IMEM_ADDR) | OSP_XFER_ADDR | gw2_mask_bits(ctl->card, mask);
            // The current words are read first so that positions outside this meta-slice's pair go
            // back as they were.
            u32 vals[16] = {};
            direct_read_all(ctl, addr, mask, vals);
            // The delay is added to the saved instruction word, k = 0 for instruction 1 and k = 1
            // for instruction 11, so saved_chan_reg must be filled before staggering is enabled.
            u32 v = osprin_get_stagger_val(ctl, i, m, list->count) + r->saved_chan_reg[k];
            for (s32 pos : r->ms_pairs[m])
                if (pos >= 0 && pos < 16) vals[pos] = v;
            direct_write_all(ctl, addr, mask, vals);
        }
    }
}

void store_miscintr_state(port_controller *ctl, u32 flags)
{
    // Laid out like a direct write, data above address, and sent through meta-slice 0's
    // direct-write register, which ordinary direct writes to that meta-slice use as well.
    u64 v = ((u64)(flags | MISC_INTR_MARKER) << 32) | osp_reg_addr(OSP_REG_MISC_INTR_STATE);
    fc_reg_write(ctl, CR_SLICEDIRECTWRITE0, v);
}

u64 retrieve_misc_intr_state(port_controller *ctl)
{
    // Returned as read, with marker, flags and address bits still together; the caller has to
    // separate them.
    return fc_reg_read(ctl, CR_SLICEDIRECTWRITE0);
}

// ---- transfers and status

void reset_subchan_status(port_controller *ctl, u32 subchannel, u32 channel, u64 mask)
{
    u32 addr = osp_status_addr(subchannel, channel) | gw2_mask_bits(ctl->card, mask);
    u32 vals[16];
    // The values read back next are dropped; the read makes sure that the posted write has reached
    // the device before the function returns.
    directwrite_common(ctl, 0, addr, 0xF0000000u, mask);
    direct_read_all(ctl, addr, mask, vals);
}

void check_subchan_status2(port_controller *ctl, u32 subchannel, u32 channel,
                           subchan_status *status, u64 mask, int polls, u32 delay_us)
{
    u32 addr = osp_status_addr(subchannel, channel);
    u32 slices = card_slices(ctl);
    // Results add up over the polls, so a slice that answered once stays counted. Top nibble 8 is
    // success, 0 is no answer yet, anything else an error: nibbles 8, 0 and 4 for slices 0 to 2
    // give ok = 0x1 and err = 0x4.
    u64 ok = 0, err = 0;
    for (int p = 0; p < polls; p++) {
        udelay(delay_us);
        u32 vals[16] = {};
        direct_read_all(ctl, addr, mask, vals);
        for (u32 i = 0; i < slices; i++) {
            // The second generation classifies every slice it read.
            if (!by_slice(ctl) && !((mask >> i) & 1)) continue;
            u32 top = vals[i] >> 28;
            if (top == 8)
                ok |= 1ull << i;
            else if (top != 0)
                err |= 1ull << i;
        }
        // Stops early once each requested slice has answered, either way. In the example above
        // slice 1 keeps the loop going and ends up in no_answer if the polls run out.
        if (((ok | err) & mask) == mask) break;
    }
    status->success = (u16)ok;
    status->error = (u16)err;
    status->no_answer = (u16)(mask & ~(ok | err));
}

void get_channel_lba_values(port_controller *ctl, u32 channel, const u32 subchannel[16],
                            const u64 low[16], u64 rows[16])
{
    port_ctl_regs *r = ctl_regs(ctl);
    u32 slices = card_slices(ctl);
    for (u32 i = 0; i < slices; i++) {
        // The subchannel takes the top two bits of an address this wide. The cap at 62 keeps both
        // bits inside the 64-bit row and the shifts defined.
        u32 width = r->lba_bits[i][channel & 15];
        // A width below 2 leaves no room for the subchannel: place it at bit 0.
        u32 shift = width >= 2 ? (width - 2 < 62 ? width - 2 : 62) : 0;
        // Width 20 gives shift 18: subchannel 2 with low 0x12345 becomes 0x92345. Bits of low at
        // or above the shift are cut off, so they cannot alter the subchannel.
        rows[i] = ((u64)(subchannel[i] & 3) << shift) | (low[i] & ((1ull << shift) - 1));
    }
}

void write_dma_control(port_controller *ctl, u32 channel, u64 mask, u8 instr_offset, u32 control,
                       u32 length, const u64 *rows, const u8 data[16 * 8])
{
    u32 words[16] = {};
    u32 slices = card_slices(ctl);
    const bool older = port_gw2_older(ctl->card);
    for (u32 i = 0; i < slices; i++) {
        if (!((mask >> i) & 1)) continue;
        // The older gateway's descriptor holds row bits 0 to 24, so bits 25 and 26 travel here, in
        // bits 28 and 29. Row 0x6000001 puts 0x30000000 into this word and leaves 1 for the
        // descriptor. Otherwise length and rows are unused, and the slice's first data byte goes
        // into the low bits.
        if (older)
            words[i] = control | (((u32)instr_offset << 24) & 0x0F000000u) | (length & 0xFFFFFF) |
                       ((u32)(rows[i] << 3) & 0x30000000u);
        else
            words[i] = control | ((u32)instr_offset << 16) | data[8 * i];
    }
    direct_write_all(ctl, osp_chan_reg_addr(OSP_REG_DMA_CONTROL, channel), mask, words);
}

void write_dma_descriptor(port_controller *ctl, const u8 *data, u32 channel, u64 mask,
                          const u64 rows[16])
{
    u32 words[16] = {};
    u32 slices = card_slices(ctl);
    const bool older = port_gw2_older(ctl->card);
    for (u32 i = 0; i < slices; i++) {
        if (!((mask >> i) & 1)) continue;
        if (older) {
            // 25 LBA bits and six bits of the slice's data value.
            u64 d;
            // Copied because the byte array promises no 8-byte alignment. Data 5 with row 0x1234
            // gives 0x8A001234.
            memcpy(&d, data + 8 * i, 8);
            words[i] = ((u32)(d << 25) & 0x7E000000u) | (u32)(rows[i] & 0x1FFFFFF) | 0x80000000u;
        } else {
            // Here 30 row bits fit, and the data value is left out because the control word
            // already carries its first byte.
            words[i] = (u32)(rows[i] & 0x3FFFFFFF) | 0x80000000u;
        }
    }
    direct_write_all(ctl, osp_chan_reg_addr(OSP_REG_DMA_DESCRIPTOR, channel), mask, words);
}

int do_osprin_op(port_controller *ctl, const u8 data[16 * 8], const u64 low[16], int, u64 mask, int,
                 u32 channel, u32 subchannel, u32 addr_mask, int, u8 instr_offset)
{
    u32 sub[16];
    u64 rows[16] = {};
    // One subchannel serves all slices here, while updateBSDma takes one per slice.
    for (u32 &s : sub)
        s = subchannel;
    get_channel_lba_values(ctl, channel, sub, low, rows);
    // addr_mask travels as the length, which matters on the older gateway alone. The rows must be
    // computed first, since the control word may need their upper bits.
    write_dma_control(ctl, channel, mask, instr_offset, 0x80000000u, addr_mask, rows, data);
    write_dma_descriptor(ctl, data, channel, mask, rows);
    return 0;
}

void updateBSDma(port_controller *ctl, const u8 data[16 * 8], const u64 low[16], u64 mask,
                 u32 channel, const u32 subchannel[16], int op, u32 control)
{
    u64 rows[16] = {};
    get_channel_lba_values(ctl, channel, subchannel, low, rows);
    // Stays -1 for an operation without a case below: the control word is then skipped, but the
    // descriptor is still written.
    int instr = -1;
    switch (op) {
    case OSP_OP_ERASE:
        instr = MC_INSTR_ERASE;
        break;
    case OSP_OP_READ:
        instr = MC_INSTR_READ;
        break;
    case OSP_OP_RESET:
        instr = MC_INSTR_RESET;
        break;
    case OSP_OP_WRITE_SINGLE:
        // The freeze returns before either register is written, so no transfer is set up.
        osprin_freeze(ctl, &ctl_regs(ctl)->frozen, "Received VK_OT_WRITE_SINGLE");
        return;
    }
    if (instr >= 0)
        write_dma_control(ctl, channel, mask, (u8)offset_of(ctl, instr), control, 0xFFFFF, rows,
                          data);
    write_dma_descriptor(ctl, data, channel, mask, rows);
}

void nand_reset(port_controller *ctl, u64 mask, u32 channel, const u32 subchannel[16])
{
    // A reset needs no address or data: with low at 0, the rows carry nothing but the subchannel
    // bits.
    u8 data[16 * 8] = {};
    u64 low[16] = {};
    updateBSDma(ctl, data, low, mask, channel, subchannel, OSP_OP_RESET, 0);
}

} // namespace NCX_NS
