// The second-generation controller's three rings in host memory (each
// 64 KB: operations of 16 bytes, responses of 2 or 4 bytes, errors of 32
// bytes) and the operation entry of calibration and SRAM transfers.
#pragma once

#include "plat/types.h"

namespace ncx_hw
{
namespace gw2
{

constexpr u64 RING_BYTES = 0x10000;
constexpr unsigned OP_ENTRY_BYTES = 16, OP_ENTRIES = 4096;
constexpr unsigned ERR_ENTRY_BYTES = 32, ERR_ENTRIES = 2048;
constexpr unsigned ERR_VALID_BYTE = 31;
constexpr u8 ERR_VALID = 0xFF;

// Operation word 0 / word 1 of a calibration or SRAM transfer.
constexpr unsigned OP_MS_SHIFT = 60;
constexpr u64 OP_TO_SRAM = 1ull << 54; // else SRAM to host memory
constexpr u64 OP_SRAM_FORMAT = 1ull << 51;
constexpr unsigned OP_SRAM_SHIFT = 32;
constexpr u64 OP_SRAM_MASK = 0x3FFFF;   // bits 32-49: 4-byte units
constexpr unsigned OP_COUNT_SHIFT = 13; // bits 13-15: the group's count, on its first
constexpr u64 OP_TAG_MASK = 0xFFF;      // group x 8 + position
constexpr unsigned OP_LEN_SHIFT = 48;   // word 1 bits 48-63: 64-byte units
constexpr unsigned OP_LEN_UNIT = 64;
constexpr u64 OP_HOST_MASK = 0xFFFFFFFFFFFFull;
// SRAM addresses (4-byte units) of channel 0 and the distance between
// channels.
constexpr u32 SRAM_OP_BASE_NEWER = 0x10000, SRAM_OP_CH_NEWER = 0x4000;
constexpr u32 SRAM_OP_BASE_OLDER = 0x30000, SRAM_OP_CH_OLDER = 0x2000;
constexpr u32 sram_op_addr(bool newer, unsigned ch, u32 off)
{
    return newer ? SRAM_OP_BASE_NEWER + ch * SRAM_OP_CH_NEWER + off / 4
                 : SRAM_OP_BASE_OLDER + ((ch * SRAM_OP_CH_OLDER) & 0x6000) + off / 4;
}

// Response word 0: bit 15 error, bit 14 completion, bits 3-11 the group.
constexpr u16 RESP_ERROR = 0x8000, RESP_DONE = 0x4000;
// The slice status the card puts in an error entry for a transfer it
// could not make (a top byte other than 0x80: failed).
constexpr u32 SLICE_STATUS_FAILED = 0x90000000;

} // namespace gw2
} // namespace ncx_hw
