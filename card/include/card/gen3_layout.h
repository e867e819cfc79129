// The layout of a third-generation card's NAND, decoded once from the
// identification bytes its targets report (the row of its daughter-board id
// gives the bases the bytes are relative to, as the driver decodes them):
// the NAND array's geometry and where each target sits in it.
#pragma once

#include "card/nand_array.h"
#include "plat/types.h"

namespace ncxcard
{

struct gen3_layout {
    u32 dbid = 0;
    unsigned controllers = 1;
    unsigned slices = 12;                // of the card; controller c has slices c x per_ctl ...
    unsigned slices_per_controller = 12;
    u32 working_slices = 0xFFF;          // card-wide slices that answer
    unsigned channels = 4;               // per slice
    unsigned subchannels = 4;            // dies per channel
    unsigned row_width = 27;             // row-address bits; the subchannel at row_width - 2
    u32 page_bytes = 0;                  // data bytes of a page (sectors of 512 + 16 spare)
    u64 block_bytes = 0;                 // data bytes of an erase block
    u64 die_bytes = 0;
    nand_geometry nand;                  // die d on channel d % nand.channels

    // The NAND array's die of a target (card-wide slice).
    u32 die(unsigned slice, unsigned channel, unsigned sub) const
    {
        return (u32)(sub * nand.channels + slice * channels + channel);
    }
};

// Whether a card-wide slice takes part in NAND work: the driver drops both
// slices of a meta-slice (an even slice and the next) when one is dead.
inline bool gen3_slice_serves(u32 dead_slices, unsigned slice)
{
    return !((dead_slices >> (slice & ~1u)) & 3u);
}

// Decodes the 6 identification bytes (maker, device, chip, page/block,
// planes, reserved) against the bases of the card-information row of
// `dbid` (the default row when it has none).
gen3_layout gen3_decode_layout(const u8 id[6], u32 dbid, unsigned controllers, u32 dead_slices);

} // namespace ncxcard
