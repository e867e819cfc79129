// The superbuffer engine as both sides of the bus see it: its registers in
// BAR 0, the doorbell word, the command groups of a superbuffer, the
// completion-ring entry, the error-queue entry and the status words the
// engine reports.
//
// Plain constants: the card model decodes the same words.
#pragma once

#include "plat/types.h"

namespace ncx_hw
{

// ---- registers (BAR 0, controller 0's window)
constexpr u64 SBE_REG_FW_CONTROL = 0x0;     // u32, bit 7 cleared by the pool set-up
constexpr u64 SBE_REG_EOI = 0x48;           // 1 re-arms the interrupt
constexpr u64 SBE_REG_RING_BASE = 0x210;    // completion ring
constexpr u64 SBE_REG_ERRQ_BASE = 0x218;    // error queue
constexpr u64 SBE_REG_RING_HEAD = 0x320;    // + 64 x queue
constexpr u64 SBE_REG_RING_TAIL = 0x328;
constexpr u64 SBE_REG_ERRQ_HEAD = 0x330;
constexpr u64 SBE_REG_ERRQ_TAIL = 0x338;
constexpr u64 SBE_QUEUE_STRIDE = 64;
constexpr u64 SBE_REG_GROUP_BASE = 0x2000; // + 8 x group
constexpr u64 SBE_REG_DOORBELL = 0x51000;
constexpr u64 SBE_REG_POWER_CREDIT = 0x70500;

// ---- superbuffers
constexpr u32 SBE_SUPERBUFFERS = 1024;
constexpr u32 SBE_GROUPS = 64; // DMA groups of records
constexpr u32 SBE_PER_GROUP = 16;
constexpr u32 SBE_SB_BYTES = 8192;
constexpr u32 SBE_CMD_BYTES = 16;
constexpr u32 SBE_CMD_SLOTS = 480;
constexpr u32 SBE_CMD_GROUPS = 4; // the engine runs groups 0 to 2
constexpr u32 sbe_group_first[SBE_CMD_GROUPS] = {0, 32, 416, 448};
constexpr u32 sbe_group_max[SBE_CMD_GROUPS] = {32, 384, 32, 32};

// ---- doorbell word
constexpr u32 SBE_DB_SB_SHIFT = 4; // bits 4-13
constexpr u64 SBE_DB_SB_MASK = 0x3FF;
constexpr u64 SBE_DB_EARLY_COMMIT = 1ull << 16; // early report of a DW commit
constexpr u64 SBE_DB_EARLY_PROGRAM = 1ull << 18; // early report of a back-end program
constexpr u32 SBE_DB_CG0_SHIFT = 32; // 8 bits
constexpr u32 SBE_DB_CG1_SHIFT = 40; // 9 bits
constexpr u32 SBE_DB_CG2_SHIFT = 49;

// ---- completion ring: 2048 entries of one 32-bit word
constexpr u32 SBE_RING_ENTRIES = 2048;
constexpr u32 SBE_CE_PHASE = 1u << 0;
constexpr u32 SBE_CE_SB_SHIFT = 4; // bits 4-13
constexpr u32 SBE_CE_SB_MASK = 0x3FF;
constexpr u32 SBE_CE_EARLY = 1u << 17;
constexpr u32 SBE_CE_ERR_SHIFT = 24; // bits 24-27: command group g had errors
constexpr u32 SBE_CE_ERR_MASK = 0xFu << SBE_CE_ERR_SHIFT;

// ---- error queue: 512 entries of eight 32-bit words
constexpr u32 SBE_ERRQ_ENTRIES = 512;
constexpr u32 SBE_EQE_BYTES = 32;
constexpr u32 SBE_EQE_POS_SHIFT = 24;   // w0 bits 24-31: position code
constexpr u32 SBE_EQE_LEVEL_SHIFT = 21; // w0 bits 21-23: error level
constexpr u32 SBE_EQE_LEVEL_MASK = 7;
constexpr u32 SBE_EQE_IDX_MASK = 0xFFF; // w7 bits 0-11: command in its group
constexpr u32 SBE_EQE_SB_SHIFT = 12;    // w7 bits 12-21
constexpr u32 SBE_EQE_SB_MASK = 0x3FF;
constexpr u32 SBE_EQE_GROUP_SHIFT = 22; // w7 bits 22-23
constexpr u32 SBE_EQE_GROUP_MASK = 3;
constexpr u32 SBE_EQE_VALID = 0xFFu << 24; // w7 byte 3; the host writes 0 when done

constexpr u32 SBE_EQE_LEVEL_BE = 3;  // back-end status in w1
constexpr u32 SBE_EQE_LEVEL_STS = 5; // status flags in w1

// Status words (w1).
constexpr u32 SBE_ST_CORRECTED = 0xC0000000;
constexpr u32 SBE_ST_ERASED = 0x41000000;
constexpr u32 SBE_ST_UNCORRECTABLE = 0x40000000;
constexpr u32 SBE_ST_OP_FAILED = 0x20000100; // | failed planes << 16
constexpr u32 SBE_ST_TIMEOUT = 0x20008000;
constexpr u32 SBE_ST_ALT_USED = 0x04000000; // | alternate (1, 2) << 14 | failed planes << 16
constexpr u32 SBE_ST_ALT_SHIFT = 14;
constexpr u32 SBE_ST_REFUSED = 0x20000000; // level 5: I/O error

} // namespace ncx_hw
