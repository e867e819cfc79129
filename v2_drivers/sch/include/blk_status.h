// The second generation's block status: one byte, 0 to 15, for a request, a
// column or a plane; greater is worse. Its names and errno map live with the
// operation table (sch_ops.h). The shared code names this header.
#pragma once

#include "plat/types.h"

namespace ncxv2
{

enum blk_status : u8 {
    NDM_BLOCK_STATUS_SUCCESS = 0,
    NDM_BLOCK_STATUS_CE = 1,
    // 2 has no name.
    NDM_BLOCK_STATUS_ERASEDB = 3,
    NDM_BLOCK_STATUS_RETRY = 4,
    NDM_BLOCK_STATUS_PART_ERASEDB = 5,
    NDM_BLOCK_STATUS_UE = 6,
    NDM_BLOCK_STATUS_SRAM_UE = 7,
    NDM_BLOCK_STATUS_DW_BLOCKED = 8,
    NDM_BLOCK_STATUS_BAD_BLOCK = 9,
    NDM_BLOCK_STATUS_ALT1_USED = 10,
    NDM_BLOCK_STATUS_ALT2_USED = 11,
    NDM_BLOCK_STATUS_ALT2_FAIL = 12,
    NDM_BLOCK_STATUS_IO = 13,
    NDM_BLOCK_STATUS_INVALID = 14,
    NDM_BLOCK_STATUS_UNEXPECTED = 15,
};
#define NDM_BLOCK_STATUS_COUNT 16

// A status byte of an iounit or request: bits 0-3 the block status, bits 4-6
// the worst slot, bit 7 more than one slot failed.
#define BLK_STATUS_MASK 0x0Fu
#define BLK_STATUS_SLOT_SHIFT 4
#define BLK_STATUS_SLOT_MASK 0x70u
#define BLK_STATUS_MULTI 0x80u

} // namespace ncxv2
