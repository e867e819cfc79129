// The port layer's card object (one per drive) and its controller objects.
//
// A card is allocated zero-filled by bring-up (chip_init), completed by the
// start callback and freed by shut-down. The fields that the register
// programming, the identification, the I2C master, the sensors and the timers
// read are grouped in the parts below (port_card_regs and port_card_periph,
// reached through card_regs()/ctl_regs() and card_periph()/ctl_periph());
// every other field sits in the card or the controller itself.
#pragma once

#include "plat/io.h"
#include "plat/kernel.h"
#include "plat/pci.h"

#include "enor.h"
#include "fmm_debug.h"
#include "htgw.h"
#include "hwdef/mc_tables.h"
#include "oem_info.h"
#include "pd_hw_hal.h"
#include "port_qformat.h"
#include "proc_reg.h"
#include "tsr_otp.h"

namespace ncx_hw
{
struct card_info_entry;
struct ecc_level_entry;
} // namespace ncx_hw

namespace NCX_NS
{
using namespace ncx_hw;

struct port_card;
struct port_controller;
struct op_queue;
struct pseudo_reg_ctx;
struct gwtimers;

#define PORT_MAX_CONTROLLERS 2
#ifndef PORT_MAX_DRIVES
#define PORT_MAX_DRIVES 24
#endif
#define PORT_MAX_SLICES 16
#define PORT_MAX_META_SLICES 8
#define PORT_MAX_CHANNELS 4
#define PORT_CFI_MASKS 16     // one per (channel of a slice, subchannel)
#define DIEID_TABLE_SIZE 8192 // 16 slices x 4 channels x 4 subchannels x 32 bytes
#define DIEID_ENTRY_SIZE 32
#define CFI_RAW_LEN 8
#define PORT_SERIAL_LEN 17

// Card families by PCI device id.
#define PORT_SLICES_CURRENT 12
#define PORT_META_SLICES_CURRENT 6
#define PORT_SLICES_V1 16
#define PORT_META_SLICES_V1 8

// A card's interrupt handler table: the port's default one, or the one the
// scheduler installs. The handler runs in interrupt context.
struct nand_intr_handlers {
    void (*handler)(void *data);
    void *data;
};

// One decoded controller error-queue entry (filled by
// tsr_nand_err_queue_get_info of the port services).
struct err_queue_info {
    u16 tag;
    u8 esr;        // bit 0: slice a reported ESR, bit 1: slice b (esr_info)
    u32 resp_type; // entry word 0 & 0xE00000 (err_class)
    u32 status_a;  // the slices' hardware error flags (slice_status)
    u32 status_b;
    u8 detail[4];   // {kind, value} of slice a, then of slice b (slice_extra)
    u64 fail_pos_a; // elapsed_count of slice a
    u64 fail_pos_b;
    // Second generation: per slice position the status word's level (bits
    // 5-7) and count (bits 0-4), -1 where they do not apply; the five-bit
    // detail of a final failed status; the entry as the controller wrote it.
    s32 status_level[2];
    s32 status_count[2];
    u32 slice_detail[2];
    u8 raw[32];
};

// A controller as the layers above see it: its slices and metaslices in
// the card-wide (compact) numbering (card_slices_view, port_services.h).
struct port_ctl_view {
    port_controller *ctl;
    u64 slice_mask;      // working slices, bit = local slice
    u64 card_slice_mask; // the same, card-wide
    u64 card_meta_mask;  // working metaslices, card-wide
    u32 num_metaslices;
    u32 meta_count; // working metaslices
};

// ---- parts of the register programming, microcode and pseudo registers

struct port_ctl_regs {
    // register map
    ncxcommon::proc_reg *chip_regs;   // block of FC_CHIP_REGS descriptors
    pseudo_reg_ctx *chip_ctx;         // result of init_fc_chip_regs
    ncxcommon::proc_reg *pseudo_regs; // block of PSEUDO_REG_SET descriptors
    pseudo_reg_ctx *pseudo_ctx;       // result of init_fc_pseudo_regs
    u64 regs_len;                     // bytes of the register window

    // geometry
    u32 fpga_version; // low 32 bits of "gatewayrtlrev"
    u32 slices;
    u32 meta_slices;     // at most 8
    u64 meta_slice_mask; // bit n: meta-slice n has a working slice
    u16 channels_per_slice;
    const card_info_entry *row;            // card-information row
    const ecc_level_entry *ecc_row;        // second generation: the ECC level's row
    u8 lba_bits[PORT_MAX_SLICES][16];      // row-address width per slice and channel
    s32 ms_pairs[PORT_MAX_META_SLICES][2]; // slice a and slice b of each local meta-slice
    s32 s2ms[PORT_MAX_SLICES];             // local meta-slice of each local slice
    u32 ms_mask[PORT_MAX_META_SLICES];     // mask word of each meta-slice (staggering);
                                           // second generation: its two slices' bits
    u32 clock;                             // MHz

    // power configuration
    u32 aux_power;
    u32 power_threshold;
    u32 saved_chan_reg[2];

    // microcode
    s32 instr_offsets[IMEM_MAX_INSTRUCTIONS]; // -1: undefined
    u32 instr1_low;                           // offset of instruction 1, low 4 bits
    u32 op_cmd_words[IMEM_MAX_INSTRUCTIONS];  // cached operation command words
    u32 imem_version;                         // microcode revision
    char gw_image_name[UCODE_NAME_LEN];
    u32 gw_image_version;

    // state
    u32 frozen;
    u32 cur_op_reg[2];                     // current operation register per slice position
    u32 discarded_op_reg[PORT_MAX_SLICES]; // copy of the discarded operation registers
    u8 resp_entry_size;                    // 2, or 4 with response checksums
};

struct port_card_regs {
    u32 capability_mask; // bit 8 to the scheduler; 9: values per group of three slices;
                         // 10: ECC level 32; 11: DECC setting supported (never set)
    u8 slices;           // 12 on the current family, 16 on V1
    u8 current_family;
    port_controller *first_controller; // lowest controller that came up
    ncxcommon::proc_reg *pseudo_regs;  // block of PSEUDO_REG_SET descriptors
    pseudo_reg_ctx *pseudo_ctx;        // result of init_gw_pseudo_regs
    port_ctl_regs ctl[PORT_MAX_CONTROLLERS];
};

// ---- parts of the identification, die ids, I2C, sensors and timers

struct port_ctl_periph {
    s16 temp_calib;             // Kelvin offset of the on-chip sensor (the card's)
    u8 master_cfi[CFI_RAW_LEN]; // raw identification of channel 0, subchannel 0
    // [0]: die ids read from the flash; [1]: die ids kept in NOR
    u8 dieid[2][DIEID_TABLE_SIZE];
    gwtimers *timers; // result of gwtimers_init
};

struct port_card_periph {
    u8 sensors_ready;    // the I2C sensor path is usable (controller 0's set-up)
    u8 capability_level; // 2 when capability bits 8 to 10 are set, else 1
    u8 controller_count; // 1 or 2
    u32 controller_mask; // bit c: controller c is up
    u32 revE;            // revision-E board
    semaphore i2c_sem;   // serialises the card's I2C transfers
    // temperature sample counters
    u32 temp_reads;
    u32 temp_status0;
    u32 temp_status1;
    u32 temp_range;
    u32 temp_failed;
    u32 temp_read_errors; // I2C reads of a temperature that failed
    // The last raw word of each temperature register: 9, 10, 8, 11, other.
    u16 temp_raw[5];
    port_ctl_periph ctl[PORT_MAX_CONTROLLERS];
};

// ---- controller

// What the geometry step keeps of one slice.
struct port_slice_rec {
    u32 subchannels_per_channel;
    u32 slice_bit; // 1 << slice
    u8 lba_bits[16];
    u64 die_size;
    u64 eb_size;
    u32 present;
};

struct port_controller {
    u8 __iomem *regs; // register window: csr + index x (BAR 0 length / controllers)
    port_card *card;
    ncxcommon::debugctrl *dbg; // "ncxport" + drive name + index, 32 KB ring
    u32 index;

    // geometry
    u32 mc_rev;    // module-controller revision (register 0x204)
    u32 cfi_maker; // of the master identification record
    u32 cfi_device;
    u64 cfi_die_size;                     // planes x plane size of the master record
    u64 die_size;                         // the row's
    u32 eb_size;                          // erase-block bytes
    u16 wb_size;                          // write page bytes
    u16 slice_page_size[PORT_MAX_SLICES]; // read page size of each present slice
    u8 codewords_per_page;
    u8 parity_per_codeword;
    port_slice_rec *first_slice; // record of the lowest present slice
    port_slice_rec slice[PORT_MAX_SLICES];
    u8 ms_lba_bits[PORT_MAX_META_SLICES];
    u64 working_slice_mask;        // bit = local slice
    u64 watermark_slice_mask;      // slices with both watermark words
    u64 dbid_slice_mask;           // slices reporting the golden DBID
    u32 cfi_masks[PORT_CFI_MASKS]; // [channel x subchannels per channel + subchannel]
    u32 dbid;
    u64 fpga_version_copy; // stepping bits first, then the FPGA version
    u64 recommended_fpga;
    u32 mixed_cfi; // some CFI mask differs from the working slice mask

    u64 capacity;            // bytes of the working slices
    u64 reg_read_cycles;     // timer cycles of 16384 register reads
    u64 reg_write_cycles;    // and of 16384 writes
    const char *gwtype_name; // set by get_gwtype
    u8 delayed_write;        // delayed writes supported
    u16 link_word;           // controller 1: secondary PCIe link
    u16 link_status;

    // queues: one 256 KB coherent area per controller
    u64 q_size;
    void *q_cpu;
    dma_addr_t q_bus;
    void *req_q; // request queue: 4096 entries of 16 bytes
    dma_addr_t req_q_bus;
    op_queue *opq;  // none unless someone issues through the operation queue
    u64 req_q_wrap; // passes of the operation queue over the end of the request queue
    void *err_q;    // 2048 entries of 32 bytes
    dma_addr_t err_q_bus;
    u16 err_q_rem;   // error-queue removal index (bytes)
    u16 *resp_cur;   // next response entry
    u16 resp_q_rem;  // response-queue removal index (bytes)
    u16 resp_q_last; // its copy at the last interrupt
    void *resp_q;
    dma_addr_t resp_q_bus;
    u64 resp_wrap; // passes over the end of the response queue
    u8 resp_cksum; // responses carry a checksum word
};

// ---- card

// Temperature source of the card: {card, reader}.
struct port_temp_source {
    port_card *card;
    int (*read)(port_card *card); // Kelvin
};

struct port_card {
    u32 ready;                    // every controller up and no unrecovered hardware error
    ncxcommon::gw_params gw;      // copy of the gateway parameters
    ncxcommon::gw_params *params; // points at gw
    u8 __iomem *csr;              // BAR 0, mapped uncached
    u64 csr_len;
    ncxcommon::debugctrl *dbg; // "ncxport" + drive name, 16 KB ring
    void *key;                 // the common module's key: the gateway index
    char name[8];              // "a" to "x"
    u32 drive_id;
    u16 device_id; // PCI device id

    // NOR: partitions 7 and 4 live in qf (buffer, usable length, handles)
    port_qformat qf;
    enor_handle serial_part; // partition 6 "serial_info"

    u8 oem_valid;
    u8 otp_valid;
    otp_record otp;
    oem_nor_record oem_nor;
    char serial[PORT_SERIAL_LEN]; // trailing white space removed
    char name_copy[8];
    struct pci_dev *pdev;
    oem_info oem;
    port_temp_source temp_source;

    port_controller controllers[PORT_MAX_CONTROLLERS];
    s16 temp_calib;
    u8 ctl_per_family; // divisor of card-wide masks: 2, or 1 on V1

    u64 slice_mask;                          // working slices of the card
    u64 meta_slice_mask;                     // working meta slices of the card
    u64 capacity;                            // bytes
    u64 start_time;                          // microseconds since the epoch, at completion
    u8 meta_slices;                          // 6, or 8 on V1
    u8 addr_width_class;                     // 3, or 2 on V1
    u8 dieid[2][2 * DIEID_TABLE_SIZE];       // the controllers' die-id tables side by side
    s32 ms_map[2 * PORT_MAX_META_SLICES][2]; // card-wide meta slice -> slice a, slice b
    s32 s2ms_map[2 * PORT_MAX_SLICES];       // card-wide slice -> meta slice

    nand_intr_handlers default_intr; // {default_isr, this card}
    nand_intr_handlers *intr_table;  // the table the interrupt entry calls

    u8 ctl_clock; // MHz, from the first controller
    u8 completed;
    u8 board_rev;       // BoardId & 0xf
    u8 cpld_version;    // flashloaderstatus bits 24 to 27
    u8 secondary_image; // flashloaderstatus bit 29
    u8 hw_unrecovered;  // a controller reported an unrecovered error state
    u8 first_load_power_cycle;
    u8 first_load_reboot;
    u32 rom_revision; // the record's, when the option ROM is present; else 0
    u64 board_id;     // raw BoardId register

    port_card_regs regs;
    port_card_periph periph;
    pdh_hal hal; // controller hardware layer
};

// The card's format-record values.
static inline u8 card_boot_flag(const port_card *card)
{
    return card->qf.boot_flag;
}
static inline u8 card_decc_flag(const port_card *card)
{
    return card->qf.decc_flag;
}

static inline u8 card_controller_count(const port_card *card)
{
    return card->periph.controller_count;
}
static inline u32 card_controller_mask(const port_card *card)
{
    return card->periph.controller_mask;
}
static inline port_controller *card_first_controller(const port_card *card)
{
    return card->regs.first_controller;
}
static inline u8 card_slices(const port_card *card)
{
    return card->regs.slices;
}
static inline u8 card_current_family(const port_card *card)
{
    return card->regs.current_family;
}

// PCI location of a card, for the messages that show it.
struct pci_loc {
    int domain, bus, slot, func;
};
inline pci_loc loc_of(const port_card *card)
{
    const pci_dev *d = card->pdev;
    if (!d) return {0, 0, 0, 0};
    return {pci_domain_nr(d->bus), d->bus->number, (int)PCI_SLOT(d->devfn),
            (int)PCI_FUNC(d->devfn)};
}

} // namespace NCX_NS
