// Controller register programming: the meta-slices' internal register
// files, instruction memory and transfer buffers reached through the three
// direct-access registers of each meta-slice, and what is built on them
// (settings from the card-information row, the small DMA operations of
// bring-up, subchannel status polling, power staggering).
//
// Masks passed here select meta-slices (bit n: meta-slice n, below the
// controller's meta-slice count). None of this is locked: callers own the
// controller (bring-up), and a read (address store, data load) of one
// meta-slice must not interleave with another of the same meta-slice.
#pragma once

#include "plat/kernel.h"

#include "ncx_ids.h"
#include "port_regs.h"

namespace NCX_NS
{

// ---- address words
#define OSP_IMEM_ADDR 0x200000u  // bit 21: instruction memory
#define OSP_XFER_ADDR 0x800000u  // bit 23: transfer buffer
#define OSP_INVALID_ADDR 0xFFC0u // register 1023: what an invalid channel selects
#define OSP_CHAN_REGS 128        // internal registers per channel block

// Internal registers (numbers; channel-specific ones add 128 per channel).
#define OSP_REG_DMA_CONTROL 0
#define OSP_REG_DMA_DESCRIPTOR 1
#define OSP_REG_COLUMN_OFFSET 44
#define OSP_REG_MAP_ADDR_OFFSET 45
#define OSP_REG_READRETRY1 46
#define OSP_REG_READRETRY2 47
#define OSP_REG_SUBCHAN_STATUS0 48 // + 16 per subchannel
#define OSP_REG_IF_CONFIG 512
#define OSP_REG_MISC_INTR_STATE 516
#define OSP_REG_MISC_CONFIG 517
#define OSP_REG_FLASH_CONFIG 518
#define OSP_REG_BOARD_SYNC 519
#define OSP_REG_TIMING1 520
#define OSP_REG_TIMING2 521
#define OSP_REG_WEB_CONFIG 528
#define OSP_REG_WOW_CONFIG 530
#define OSP_REG_NAND_CONFIG 537
#define OSP_REG_CHAN_MISC 547
#define OSP_REG_POWER 548
#define OSP_REG_XOR 550
// Older second-generation gateway, per channel (+ 128 per channel).
#define OSP_REG_CHAN_MISC_V1 28
#define OSP_REG_POWER_V1 30 // power threshold; bit 31 power good

#define MISC_INTR_MARKER 0xBEEF0000u
#define OSP_NO_MASK 0xFFFFull // every meta-slice below the count

// ---- the second generation
//
// Second-generation cards (device ids 0x31 and 0x40 to 0x43) reach the same
// direct-access registers with slice masks: a call touches every meta-slice
// one of whose two slices is in the mask, and its value arrays hold one word
// per slice (slice a's and slice b's). The newer gateway (0x40 to 0x43)
// and the older one (0x31) differ in some addresses and word layouts; the
// older one's writers carry the slice mask in address bits 24-31.
static inline bool port_gw2(const port_card *card)
{
    const u16 d = card->device_id;
    return d == NCX_PCI_DEVICE_GEN2_31 ||
           (d >= NCX_PCI_DEVICE_GEN2_40 && d <= NCX_PCI_DEVICE_GEN2_43);
}
static inline bool port_gw2_newer(const port_card *card)
{
    return card->device_id >= NCX_PCI_DEVICE_GEN2_40 && card->device_id <= NCX_PCI_DEVICE_GEN2_43;
}
static inline bool port_gw2_older(const port_card *card)
{
    return card->device_id == NCX_PCI_DEVICE_GEN2_31;
}
// Address bits 24-31 that carry the slice mask on the older gateway.
static inline u32 gw2_mask_bits(const port_card *card, u64 slice_mask)
{
    return port_gw2_older(card) ? (u32)(slice_mask << 24) : 0;
}
// The capability bit with which a matching read-back also marks the next two
// positions (verify_got_val).
static inline u32 verify_widen_bit(const port_card *card)
{
    return port_gw2(card) ? 1u << 13 : 1u << 9;
}
// Identification and die-id result words on the second generation: newer,
// the channel's SRAM window; older, a window of its own.
static inline u32 gw2_result_addr(const port_card *card, u32 channel, u32 i, u64 slice_mask)
{
    if (port_gw2_newer(card))
        return 0x400000u | ((channel << 20) & 0x300000u) | ((i << 6) & 0xFFFC0u);
    return 0x400000u | ((channel << 14) & 0xFFFFu) | ((i << 6) & 0x3FC0u) | (u32)(slice_mask << 24);
}

// Address word of internal register `num` (0 to 1023).
static inline u32 osp_reg_addr(u32 num)
{
    return (num & 0x3FF) << 6;
}
// Channel-specific register: OSP_INVALID_ADDR for a channel above 3.
static inline u32 osp_chan_reg_addr(u32 num, u32 channel)
{
    return channel > 3 ? OSP_INVALID_ADDR : osp_reg_addr(num + OSP_CHAN_REGS * channel);
}
// Status register of a subchannel: OSP_INVALID_ADDR for a bad channel or
// subchannel.
static inline u32 osp_status_addr(u32 subchannel, u32 channel)
{
    return subchannel > 3 ? OSP_INVALID_ADDR
                          : osp_chan_reg_addr(OSP_REG_SUBCHAN_STATUS0 + 16 * subchannel, channel);
}
// Instruction-memory word `index` of a channel.
static inline u32 osp_imem_addr(u32 index, u32 channel)
{
    return OSP_IMEM_ADDR | ((index << 6) & 0x3FC0) | ((channel << 14) & 0xFFFF);
}
// Transfer-buffer word `index` of a channel.
static inline u32 osp_xfer_addr(u32 index, u32 channel)
{
    return OSP_XFER_ADDR | ((channel << 21) & 0x600000) | ((index << 6) & 0x1FFFC0);
}

// Result of a subchannel status poll: bit i = slice index i of the card.
struct subchan_status {
    u16 success;
    u16 error;
    u16 no_answer;
};

// Stagger request: up to 8 entries {meta-slice index, channel}, then their
// count.
#define OSP_STAGGER_MAX 8
struct stagger_list {
    struct {
        u32 index;
        u32 channel;
    } entry[OSP_STAGGER_MAX];
    u32 count;
};

// Module settings of the register programming (build-time values).
extern int read_retry_level; // 0: the row's retry level
extern int enable_wow;

// ---- direct access
// The controller's working positions: its working slices on the second
// generation, its working meta-slices on the third.
u64 osp_working_mask(port_controller *ctl);
void directwrite_common(port_controller *ctl, int unused, u32 addr, u32 data, u64 mask);
void direct_write_all(port_controller *ctl, u32 addr, u64 mask, const u32 values[16]);
void direct_read_all(port_controller *ctl, u64 addr, u64 mask, u32 values[16]);
void direct_read_all_nostrict(port_controller *ctl, u64 addr, u64 mask, u64 values[16]);
// Both slices of every meta-slice of the mask: out[s] is the word of local
// slice s (slice a in the low half of the data register, slice b in the
// high half). Slices of meta-slices outside the mask are left alone.
void direct_read_slices(port_controller *ctl, u32 addr, u64 mask, u32 out[PORT_MAX_SLICES]);
// The read-back comparison over these reads (with the sensors): reads `addr`
// (after writing `expected` when asked) and gives the mask of positions
// whose value equals `expected` (exact) or holds all its bits; with
// capability bit 9 (13 on the second generation) each match also marks the
// next two positions.
u64 verify_got_val(port_controller *ctl, u32 addr, u32 expected, int write_first, int exact,
                   u64 mask, u32 values[16]);
void physmask_to_metamask(port_controller *ctl, u64 slice_mask, u64 *meta_mask);
u32 osprin_read_reg(port_controller *ctl, int slice, u32 num);
u32 get_subchan_regval_per_slice(port_controller *ctl, int meta, int unused1, int unused2, u32 num);
// Writes internal register `num` of every meta-slice.
void osprin_write_reg(port_controller *ctl, int unused, u32 num, u32 value);

// ---- settings
void osprin_init(port_controller *ctl);
void nand_init_ic(port_controller *ctl);
void osprin_write_flashconfig(port_controller *ctl, int unused, const u32 values[16]);
void set_sync_bit(port_controller *ctl);
void init_global_wow_config(port_controller *ctl);
void osprin_write_flash_defaults(port_controller *ctl, int unused);
void osprin_write_misc_cfg(port_controller *ctl);
void osprin_write_chan_misc_setup(port_controller *ctl, u32 value);
void osprin_write_power_threshold(port_controller *ctl, u32 value);
int osprin_check_delayed_write_support(port_controller *ctl);
void osprin_enable_xor(port_controller *ctl);
int write_map_address_offset_register(port_controller *ctl);
int write_flash_column_offset_register(port_controller *ctl);
int write_readretry_value_table_register(port_controller *ctl);
void osprin_enable_staggering(port_controller *ctl, const stagger_list *list);
u32 osprin_get_stagger_val(port_controller *ctl, u32 i, u32 meta, u32 count);
void store_miscintr_state(port_controller *ctl, u32 flags);
u64 retrieve_misc_intr_state(port_controller *ctl);

// ---- transfers and status
void reset_subchan_status(port_controller *ctl, u32 subchannel, u32 channel, u64 mask);
void check_subchan_status2(port_controller *ctl, u32 subchannel, u32 channel,
                           subchan_status *status, u64 mask, int polls, u32 delay_us);
void get_channel_lba_values(port_controller *ctl, u32 channel, const u32 subchannel[16],
                            const u64 low[16], u64 rows[16]);
void write_dma_control(port_controller *ctl, u32 channel, u64 mask, u8 instr_offset, u32 control,
                       u32 addr_mask, const u64 rows[16], const u8 data[16 * 8]);
void write_dma_descriptor(port_controller *ctl, const u8 data[16 * 8], u32 channel, u64 mask,
                          const u64 rows[16]);
int do_osprin_op(port_controller *ctl, const u8 data[16 * 8], const u64 low[16], int unused1,
                 u64 mask, int unused2, u32 channel, u32 subchannel, u32 addr_mask, int unused3,
                 u8 instr_offset);
// Operations of updateBSDma.
enum { OSP_OP_ERASE = 0, OSP_OP_WRITE_SINGLE = 1, OSP_OP_READ = 2, OSP_OP_RESET = 3 };
void updateBSDma(port_controller *ctl, const u8 data[16 * 8], const u64 low[16], u64 mask,
                 u32 channel, const u32 subchannel[16], int op, u32 control);
void nand_reset(port_controller *ctl, u64 mask, u32 channel, const u32 subchannel[16]);

// The frozen state of the controller (port_freeze): its frozen flag, and
// `flag` too when given; the reason goes under the controller's feature.
void osprin_freeze(port_controller *ctl, u32 *flag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace NCX_NS
