// The third generation's NAND parameters record, as the scheduler sees a
// card. Each driver module has a header of this name on its path: the shared
// port services name the record, and read it through the module's port_gen
// accessors only.
#pragma once

#include "plat/kernel.h"

#include "port_card.h"

namespace ncxv3
{

// nand_params.flags
#define NAND_F_DIEID_CHECK 0x3ull // die ids are to be checked (always both bits)
#define NAND_F_DELAYED_WRITE 0x8ull
#define NAND_F_DATA_PROTECT 0x20ull // the drive is in dp_mask
#define NAND_F_DPP 0x40ull          // data-path protection on the first controller
#define NAND_F_CURRENT 0x80ull      // current family
#define NAND_F_CAP8 0x100ull        // capability bit 8
#define NAND_F_WOW 0x200ull         // write-on-write

#define NAND_WRITE_MODE_NORMAL 1
#define NAND_WRITE_MODE_WOW 2

// One controller of the card, as the scheduler sees it.
struct nand_ctl_params {
    port_controller *ctl;
    u64 slice_mask;           // working slices, bit = local slice
    u64 card_slice_mask;      // the same in compact numbers (after the working slices before it)
    u64 card_meta_slice_mask; // working meta slices, shifted likewise
    u32 meta_slices;
    u32 working_meta_slices;
    u32 sector_size; // 512
};

#define NAND_NO_SLICE 0xFFFFFFFFu // a meta-slice half whose slice is dead (PORT_NO_SLICE)
struct nand_ms_pair {
    u32 slice_a;
    u32 slice_b;
};

struct nand_params {
    u64 flags; // NAND_F_*
    u64 capacity;
    u64 wm_slice_mask; // watermark slices, compact
    u32 wb_size;       // write page bytes
    u32 eb_size;       // physical erase-block bytes
    u32 sector_size;   // 512
    u32 eb_per_subchannel;
    u32 subchannels_per_channel;
    u32 channels_per_slice;
    u32 slices_per_db;
    u32 meta_slice_multiple; // 2
    u64 slice_mask;          // working slices, compact: (1 << working slices) - 1
    u32 sram_sectors_per_channel;
    u32 family_sectors;   // 48, or 16 on V1
    u32 sram_sector_size; // 528
    u32 eight;            // 8
    u8 *qformat;          // the scheduler's part of the format record
    u32 qformat_len;
    u32 cfi_slice_masks[16]; // [channel x 4 + subchannel], compact
    u32 drive_id;
    u32 param_code;
    u64 pe_endurance;
    u64 meta_slice_mask;
    u32 ctl_clock; // MHz
    u32 pcie_pkt_size;
    u32 dma_align; // 64
    u32 controllers;
    u32 meta_slices;
    u32 param_a, param_b, param_c;
    nand_ms_pair ms_pairs[PORT_MAX_META_SLICES]; // card-wide
    const char *serial;                          // the drive name follows 17 bytes on
    nand_ctl_params ctl[PORT_MAX_CONTROLLERS];
    u8 ecc_rows;
    u32 dma_width;  // 48, 40 or 32
    u32 write_mode; // NAND_WRITE_MODE_*
};

// 0; -ENODEV without a card; -EINVAL without a record, without a controller
// or without erase blocks (the fields filled so far stay filled).
int tsr_nand_get_params(port_card *card, nand_params *p);
// The accessors of the module's port_gen record.
u32 nand_param_code(const nand_params *p);
u32 nand_controllers(const nand_params *p);
// Card-wide (compact) slice mask of controller c; 0 past the last.
u64 nand_card_slice_mask(const nand_params *p, u32 c);

} // namespace ncxv3
