// The second generation's NAND parameters record: what its scheduler sizes
// itself from, filled from a completed card by tsr_nand_get_params. Each
// driver module has a header of this name on its path: the shared port
// services name the record and read it through the module's port_gen
// accessors only.
//
// Slice numbers and masks here are card-wide and compact: the working
// slices of all controllers counted from the lowest, controller 1's after
// controller 0's (on a card whose slices all work, a controller's offset is
// the slice count of the controllers before it).
#pragma once

#include "plat/kernel.h"

#include "port_card.h"

namespace ncxv2
{

// nand_params.flags
#define NAND_F_DIEID_CHECK 0x3ull // die ids are checked (both bits)
#define NAND_F_ALWAYS 0x4ull
#define NAND_F_DELAYED_WRITE 0x8ull
#define NAND_F_DATA_PROTECT 0x20ull // newer gateway, not a web board without toggle parts
#define NAND_F_DPP 0x40ull          // data-path protection on the first controller
#define NAND_F_NEWER 0x80ull        // newer gateway
#define NAND_F_CAP8 0x100ull        // capability bit 8
#define NAND_F_WOW 0x200ull         // WOW mode granted
#define NAND_F_BIT11 0x800ull
#define NAND_F_BIT12 0x1000ull // all but the later RTL revisions

#define NAND_WOW_MODE_NORMAL 1
#define NAND_WOW_MODE_WOW 2

#define NAND_SRAM_BLOCK_SIZE 512
#define NAND_SRAM_UNIT_COUNT 8

// A controller: the port's view of it (its slices and metaslices,
// card-wide) and its sector size.
struct nand_ctrl_params : port_ctl_view {
    u32 sector_size;
};

struct nand_metaslice_slices {
    u32 slice_a;
    u32 slice_b; // PORT_NO_SLICE for a dead slice
};

struct nand_params {
    u64 flags; // NAND_F_*
    u64 card_size;
    u64 watermark_slice_mask;
    u32 write_page_size;
    u32 erase_block_size;
    u32 sector_size; // 512
    u32 eb_per_subchannel;
    u32 subchannels_per_channel;
    u32 channels_per_slice; // 3 when simulated
    u32 hw_channels_per_slice;
    u32 slices_per_db;
    u32 slices_per_metaslice; // 2
    u64 working_slice_mask;
    u32 sram_blocks_per_channel;
    u32 sram_blocks_low;
    u32 sram_block_size; // 512
    u32 sram_unit_count; // 8
    u8 *sch_format_area; // the scheduler's part of the format record
    u32 sch_format_area_len;
    u32 good_subchannel_slices[PORT_MAX_CHANNELS][4]; // [channel][subchannel]
    u32 drive_id;
    u32 flash_type; // 1 to 5; 3 to 5 are the v2 flash types
    u64 pe_endurance;
    u64 working_meta_mask;
    u32 gw_frequency_mhz;
    u32 dma_read_align;
    u32 dma_write_align; // 64
    u32 num_controllers;
    u32 max_metaslices; // 8 older gateway, 6 newer
    u32 read_power, write_power, erase_power;
    nand_metaslice_slices metaslice_slices[PORT_MAX_META_SLICES];
    const char *serial_number;
    nand_ctrl_params ctrl_params[PORT_MAX_CONTROLLERS];
    u8 data_sectors_per_page;
    u32 dma_addr_bits;
    u32 wow_mode; // NAND_WOW_MODE_*
    u32 gw_variant_flag;
};

// Tunable (build-time): WOW mode may be granted.
extern int port_enable_wow;

// 0; -ENODEV without a card; -EINVAL without a record, without a present
// controller or without erase blocks (the fields filled so far stay).
int tsr_nand_get_params(port_card *card, nand_params *p);

} // namespace ncxv2
