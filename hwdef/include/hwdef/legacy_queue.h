// The controller's legacy request queue as the SRAM transfers of the PCIe
// calibration and the SRAM zeroing use it: 16-byte operation entries that
// move data between host memory and a meta-slice's write SRAM, the 16-bit
// response word per group of entries, and the queue registers.
//
// Plain constants: the card models decode the same words.
#pragma once

#include "plat/types.h"

namespace ncx_hw
{

// ---- operation entry, word 0
#define LQ_META_SHIFT 60 // bits 60-63: meta-slice (controller-local)
#define LQ_OP_SHIFT 48   // bits 48-55: operation byte
#define LQ_OP_MASK 0xFFull
#define LQ_LEN_SHIFT 36 // bits 36-47: transfer length in 32-bit words; 0: 8 KB
#define LQ_LEN_MASK 0xFFFull
#define LQ_SRAM_SHIFT 16 // bits 16-35: SRAM address (below)
#define LQ_SRAM_MASK 0xFFFFFull
#define LQ_GROUP_SHIFT 13 // bits 13-15: entries in the group this entry opens
#define LQ_GROUP_MASK 0x7ull
#define LQ_TAG_MASK 0x1FFFull // bits 0-12

// Operation bytes: host to SRAM and SRAM to host, current family and V1.
#define LQ_OP_WRITE 0x4A
#define LQ_OP_WRITE_V1 0x4C
#define LQ_OP_READ 0x0A
#define LQ_OP_READ_V1 0x0C

// SRAM address: bits 0-14 the 32-bit word within the channel's window, bits
// 15-16 the channel, bit 17 the SRAM window, bits 18 and 19 slice a and
// slice b of the meta-slice (neither: slice a).
#define LQ_SRAM_WINDOW 0x20000u
#define LQ_SRAM_BOTH_SLICES 0xC0000u
#define LQ_SRAM_SLICE_A 0x40000u
#define LQ_SRAM_SLICE_B 0x80000u
#define LQ_SRAM_CHAN_STRIDE 0x8000u
#define LQ_SRAM_CHAN_MASK 0x18000u
#define LQ_SRAM_WORD_MASK 0x7FFFu
#define LQ_DEFAULT_LEN 8192

// ---- operation entry, word 1: the bus address with this bit set
#define LQ_ADDR_VALID (1ull << 55)
#define LQ_ADDR_MASK ((1ull << 48) - 1)

#define LQ_ENTRY_SIZE 16
#define LQ_GROUP_MAX 4 // entries per response

// ---- response word (16 bits; a second word carries a checksum when the
// controller's responses are 4 bytes long)
#define LQ_RESP_ERROR 0x8000u // the error queue holds entries of this group
#define LQ_RESP_DONE 0x4000u  // bits 3-11: the group (its first entry's tag / 8)
#define LQ_RESP_GROUP_SHIFT 3
#define LQ_RESP_GROUP_MASK 0x1FFu

// The tag of entry i of a batch: its place in its group, and the group.
static inline u32 lq_tag(u32 i)
{
    return (i % LQ_GROUP_MAX) + 8 * (i / LQ_GROUP_MAX);
}

// ---- queue registers in a controller's window (byte offsets into the
// 64 KB queues)
#define LQ_REQ_INSERTION 0x10010
#define LQ_REQ_REMOVAL 0x10020
#define LQ_RESP_INSERTION 0x10050
#define LQ_RESP_REMOVAL 0x10060
#define LQ_ERR_INSERTION 0x10090
#define LQ_ERR_REMOVAL 0x100A0
#define LQ_INTR_STATUS 0x10110 // writing 1 re-arms the queue interrupt
#define LQ_QUEUE_BYTES 0x10000

} // namespace ncx_hw
