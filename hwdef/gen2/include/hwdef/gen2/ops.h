// The second-generation controller's operation entries as the scheduler
// builds them and the card decodes them: 16 bytes, word 0 and word 1
// little-endian u64. Word 0 carries the tag, the group count, the
// dependency on the column's previous tag and the column; word 1 the NAND
// address with a microcode command word, or a host bus address and a
// length. Two word-1 layouts: `slot_low` set (device ids 0x40-0x43) and
// clear (0x31). Also the response tag words and the error-queue entry.
#pragma once

#include "plat/types.h"

namespace ncx_hw
{
namespace gw2
{

// ---- tags: mtag << 3 | stag, 12 bits
constexpr unsigned MTAG_SHIFT = 3;
constexpr unsigned STAGS_PER_MTAG = 1u << MTAG_SHIFT;
constexpr u32 TAG_MASK = 0xFFF;
constexpr unsigned tag_mtag(u32 tag) { return (tag & TAG_MASK) >> MTAG_SHIFT; }

// ---- word 0
constexpr u64 W0_TAG = 0xFFF;
constexpr u64 W0_MARK = 1ull << 12; // sampled: forced entries, then 0xE000
constexpr unsigned W0_COUNT_SHIFT = 13; // the group's entries, on its first
constexpr u64 W0_COUNT = 7ull << W0_COUNT_SHIFT;
constexpr unsigned W0_PREV_SHIFT = 16; // the previous tag on the column or DMA channel
constexpr u64 W0_PREV = 0xFFFull << W0_PREV_SHIFT;
constexpr u64 W0_COMMIT = 1ull << 28;  // DW-Commit (normal); Alt-Set
constexpr u64 W0_NAND = 1ull << 29;    // NAND operation (read, DW-Start, write, erase)
constexpr u64 W0_DEP2 = 1ull << 30;    // dependency kind 2
constexpr u64 W0_DEP1 = 1ull << 31;    // dependency kind 1
constexpr u64 W0_SLOT0_OFF = 1ull << 50; // the column's first slice skipped
constexpr u64 W0_XFER = 1ull << 51;    // host transfer; final DMA-write packet; set on NAND ops
constexpr u64 W0_ESR = 1ull << 52;     // commit and write: ESR; DW-Start and Alt-Set: 1
constexpr u64 W0_BE = 1ull << 53;      // back end (reads, commits, writes, erase)
constexpr u64 W0_DMAWR = 1ull << 54;   // DMA write into write SRAM
constexpr u64 W0_B55 = 1ull << 55;
constexpr unsigned W0_SUBCH_SHIFT = 56, W0_CH_SHIFT = 58, W0_TARGET_SHIFT = 60;
constexpr u64 W0_TARGET = 7ull << W0_TARGET_SHIFT; // bit 63 is the second slice's skip
constexpr u64 W0_SLOT1_OFF = 1ull << 63;
// Alt-Set: word 0 bits 32-33 subchannel, 34 the second alternate, 37 set,
// 39-40 channel.
constexpr unsigned W0_ALT_SUBCH_SHIFT = 32;
constexpr u64 W0_ALT_SECOND = 1ull << 34;
constexpr u64 W0_ALT_SET = 1ull << 37;
// Host transfers: SRAM word address (4-byte units of one slice's SRAM),
// channel, format bits.
constexpr unsigned W0_SRAM_SHIFT = 32;
constexpr u64 W0_SRAM_LOW = 0x3FFF, W0_SRAM_OLD = 0x1FFF; // 14 / 13 bits
constexpr unsigned W0_XCH_LOW_SHIFT = 46, W0_XCH_OLD_SHIFT = 45;
constexpr u64 W0_XFMT_LOW = 1ull << 48;     // slot_low: bit 48
constexpr u64 W0_XFMT_OLD_FE = 3ull << 48;  // clear: front end 48-49 = 3
constexpr u64 W0_XFMT_OLD_DMA = 1ull << 48; // clear: DMA write 48-49 = 1
constexpr u64 W0_XFMT_MASK = 3ull << 48;
// Alt-Scan's transfer entry names the SRAM page S: slot_low bits 39-45,
// clear 35-39 (S & 0x1F). The same word address as a front-end read of
// byte S x 512.
constexpr u32 SRAM_PAGE_BYTES = 512;

// The channel code of bits 32-41: 0 none, 1 bit 39, 2 bit 40, 3 both,
// anything else all of 32-41.
constexpr u64 ch_code(unsigned ch)
{
    return ch == 0 ? 0 : ch == 1 ? 1ull << 39 : ch == 2 ? 1ull << 40 : ch == 3 ? 3ull << 39
                                                                               : 0x3FFull << 32;
}
constexpr u64 w0_column(unsigned target, unsigned ch, unsigned subch)
{
    return ((u64)(subch & 3) << W0_SUBCH_SHIFT) | ((u64)(ch & 3) << W0_CH_SHIFT) |
           ((u64)(target & 15) << W0_TARGET_SHIFT);
}
constexpr u64 w0_tag(u32 tag, unsigned count, u32 prev)
{
    return (tag & W0_TAG) | ((u64)(count & 7) << W0_COUNT_SHIFT) |
           ((u64)(prev & TAG_MASK) << W0_PREV_SHIFT);
}

// ---- word 1: microcode command words. The instruction's offset in the
// loaded microcode (its remap table) goes into the word: slot_low bits
// 16-23, clear bits 24-27 with bits 0-19 set.
constexpr u32 CMD_BIT = 0x80000000u;
constexpr u32 cmd_word(bool slot_low, u32 offset)
{
    return slot_low ? (((offset << 16) & 0xFF0000) | CMD_BIT)
                    : (((offset << 24) & 0xF000000) | 0x800FFFFFu);
}
constexpr bool is_cmd_word(bool slot_low, u32 lo)
{
    return slot_low ? (lo & CMD_BIT) != 0 : (lo & 0x800FFFFFu) == 0x800FFFFFu;
}
constexpr u32 cmd_field(bool slot_low, u32 lo)
{
    return slot_low ? (lo >> 16) & 0xFF : (lo >> 24) & 0xF;
}
constexpr u32 cmd_field_of(bool slot_low, u32 offset) { return slot_low ? offset & 0xFF : offset & 0xF; }
// DW-Start's open bit and EWT bit (slot_low; clear takes EWT from W(1)
// against W(11)).
constexpr u32 W1_DW_OPEN = 0x40000000u, W1_EWT = 0x20000000u;
// The instructions the entries name.
enum : unsigned {
    INSTR_ERASE = 0,
    INSTR_DW_EWT = 1,   // clear: DW-Start with EWT
    INSTR_READ = 2,
    INSTR_SCAN = 5,     // Alt-Scan's read of the alternate's original block
    INSTR_NOEWT = 11,   // clear: program / DW-Start without EWT
    INSTR_PROG_2P = 16, // slot_low: two planes
    INSTR_PROG_1P = 17, // slot_low: one plane
};

// Word 1's NAND address: A = subch << (addr_shift - 2) | row. slot_low:
// high half A | bit 31, low half the command word | S (SRAM page). Clear:
// high half (A & 0x1FFFFFF) | bit 31 | S << 25, low half the command word
// | ((A << 3) & 0x30000000).
constexpr u64 w1_nand(bool slot_low, u32 cmd, u32 a, u32 sram_page)
{
    if (slot_low) return ((u64)(a | CMD_BIT) << 32) | (cmd | sram_page);
    return ((u64)((a & 0x1FFFFFF) | CMD_BIT | (sram_page << 25)) << 32) |
           (cmd | ((a << 3) & 0x30000000u));
}
constexpr u32 w1_addr(bool slot_low, u64 w1)
{
    u32 hi = (u32)(w1 >> 32), lo = (u32)w1;
    return slot_low ? hi & 0x7FFFFFFF : (hi & 0x1FFFFFF) | ((lo & 0x30000000u) >> 3);
}
constexpr u32 w1_sram_page(bool slot_low, u64 w1)
{
    return slot_low ? (u32)w1 & 0xFF : (u32)(w1 >> 57) & 0x3F;
}
// Host transfers: bits 0-47 the bus address, 48-63 the length / 64.
constexpr u64 W1_HOST = 0xFFFFFFFFFFFFull;
constexpr unsigned W1_LEN_SHIFT = 48, W1_LEN_UNIT = 64;

// ---- entries, as the scheduler builds them
// A back-end read (or Alt-Scan's first set: the scan word for the read's).
constexpr u64 be_read_w0(u32 tag, u32 prev, u64 dep, unsigned target, unsigned ch, unsigned sub)
{
    return w0_tag(tag, 0, prev) | W0_NAND | dep | ch_code(ch) | W0_BE | W0_B55 |
           w0_column(target, ch, sub);
}
// A front-end read (SRAM to host), byte `off` of the slices' SRAM.
constexpr u64 fe_read_w0(bool slot_low, u32 tag, unsigned count, u32 prev, u64 dep,
                         unsigned target, unsigned ch, u32 off)
{
    u64 w = w0_tag(tag, count, prev) | dep | W0_XFER | ((u64)(target & 15) << W0_TARGET_SHIFT);
    if (slot_low)
        return w | ((u64)((off >> 2) & W0_SRAM_LOW) << W0_SRAM_SHIFT) |
               ((u64)(ch & 3) << W0_XCH_LOW_SHIFT) | W0_XFMT_LOW;
    return w | ((u64)((off >> 2) & W0_SRAM_OLD) << W0_SRAM_SHIFT) |
           ((u64)(ch & 3) << W0_XCH_OLD_SHIFT) | W0_XFMT_OLD_FE;
}
// A DMA-write packet (host to write SRAM) on DMA channel `target`.
constexpr u64 dma_write_w0(bool slot_low, u32 tag, unsigned count, u32 prev, bool dep, bool final,
                           unsigned target, unsigned ch, u32 off)
{
    u64 w = w0_tag(tag, count, prev) | (dep ? W0_DEP2 : 0) | (final ? W0_XFER : 0) | W0_DMAWR |
            ((u64)(target & 7) << W0_TARGET_SHIFT);
    if (slot_low)
        return w | ((u64)((off >> 2) & W0_SRAM_LOW) << W0_SRAM_SHIFT) |
               ((u64)(ch & 3) << W0_XCH_LOW_SHIFT) | W0_XFMT_LOW;
    return w | ((u64)((off >> 2) & W0_SRAM_OLD) << W0_SRAM_SHIFT) |
           ((u64)(ch & 3) << W0_XCH_OLD_SHIFT) | W0_XFMT_OLD_DMA;
}
constexpr u64 host_w1(u64 bus, u32 len) { return (bus & W1_HOST) | ((u64)(len / W1_LEN_UNIT) << W1_LEN_SHIFT); }
// DW-Start: no dependency bits.
constexpr u64 dw_start_w0(u32 tag, unsigned count, u32 prev, unsigned target, unsigned ch,
                          unsigned sub)
{
    return w0_tag(tag, count, prev) | W0_NAND | ch_code(ch) | W0_XFER | W0_ESR | W0_B55 |
           w0_column(target, ch, sub);
}
// DW-Commit: normal (word 1 zero, the DW its column opened) or automatic
// (word 1 a synchronous write's: programs the slot without a DW-Start).
constexpr u64 dw_commit_w0(u32 tag, unsigned count, u32 prev, u64 dep, bool automatic, bool esr,
                           unsigned target, unsigned ch, unsigned sub)
{
    return w0_tag(tag, count, prev) | (automatic ? W0_NAND : W0_COMMIT) | dep |
           (automatic ? 0 : (u64)((sub + 2) & 7) << 32) | ch_code(ch) | W0_XFER |
           (esr ? W0_ESR : 0) | W0_BE | W0_B55 | w0_column(target, ch, sub);
}
// Synchronous back-end write (and, with the erase word, the erase).
constexpr u64 be_write_w0(u32 tag, unsigned count, u32 prev, u64 dep, bool esr, unsigned target,
                          unsigned ch, unsigned sub)
{
    return w0_tag(tag, count, prev) | W0_NAND | dep | ch_code(ch) | W0_XFER | (esr ? W0_ESR : 0) |
           W0_BE | W0_B55 | w0_column(target, ch, sub);
}
constexpr u64 erase_w0(u32 tag, unsigned count, u32 prev, u64 dep, unsigned target, unsigned ch,
                       unsigned sub)
{
    return be_write_w0(tag, count, prev, dep, false, target, ch, sub);
}
// Alt-Set; word 1 the alternate's row with the subchannel at s = addr_shift - 2.
constexpr u64 alt_set_w0(u32 tag, unsigned count, u32 prev, bool second, unsigned target,
                         unsigned ch, unsigned sub)
{
    u64 f = (ch > 3 || sub > 3) ? 0x3FFull << 32
                                : ((u64)sub << W0_ALT_SUBCH_SHIFT) | (second ? W0_ALT_SECOND : 0) |
                                      W0_ALT_SET | ((u64)ch << 39);
    return w0_tag(tag, count, prev) | W0_COMMIT | f | W0_XFER | W0_ESR | W0_B55 |
           w0_column(target, ch, sub);
}
constexpr u64 alt_set_w1(u32 rbn, unsigned sub, unsigned s)
{
    u32 low = (rbn & ((1u << s) - 1)) | ((sub & 3u) << s);
    return (u64)((low & 0x7FFFFFFF) | (rbn & 0x80000000u));
}
// Alt-Scan's second set: the scan data of page S, 256 bytes to the host.
constexpr u64 alt_scan_xfer_w0(bool slot_low, u32 tag, unsigned count, u32 prev, u64 dep,
                               unsigned target, unsigned ch, u32 page)
{
    u64 w = w0_tag(tag, count, prev) | dep | (1ull << 48) | W0_XFER | ((u64)(ch & 3) << 58) |
            ((u64)(target & 15) << W0_TARGET_SHIFT);
    if (slot_low) return w | ((u64)(page & 0x7F) << 39) | ((u64)(ch & 3) << 46);
    return w | ((u64)(page & 0x1F) << 35) | ((u64)(ch & 3) << 40);
}
constexpr u64 ALT_SCAN_XFER_W1 = 1ull << 50; // | the host address: 256 bytes

// ---- responses (tag word; 4-byte entries add the checksum word)
constexpr u16 RESP_MISC = 0x1000;  // a misc interrupt to examine (timers, alert, MiscIntrStatus)
constexpr u16 RESP_EARLY = 0x2000; // write SRAM reusable
constexpr u16 RESP_ERR = 0x8000, RESP_ERR_EARLY = 0xA000, RESP_ERR_DONE = 0xC000;
constexpr u16 RESP_FORCED_DONE = 0xE000;
constexpr u16 RESP_KIND = 0xE000;

// ---- error-queue entry: eight u32 words, byte 31 0xFF when valid
constexpr u32 ERRQ_CLASS_FORCED = 0x000000, ERRQ_CLASS_FE0 = 0x400000,
              ERRQ_CLASS_BE = 0x600000, ERRQ_CLASS_FE1 = 0x800000, ERRQ_CLASS_FE_BOTH = 0xC00000;
constexpr u32 errq_be_w0(u32 tag, unsigned metaslice, unsigned ch, unsigned sub)
{
    return (tag & TAG_MASK) | ERRQ_CLASS_BE | ((sub & 3u) << 24) | ((ch & 3u) << 26) |
           ((metaslice & 7u) << 28);
}
// Slice status words (w1, w4) the port's parser reads.
constexpr u32 SST_OK = 0x80000000u;        // top byte 0x80: success
constexpr u32 SST_CORRECTED = 0xC0000000u; // | corrected bits (0-4): CE
constexpr u32 SST_ERASED = 0x81000000u;    // erased page
constexpr u32 SST_UE = 0x40000000u;        // uncorrectable
constexpr u32 SST_TIMEOUT = 0x20000000u;   // | source << 14: 0 bad block, 1 I/O, 2 UE
constexpr u32 SST_EWT = 0x04000000u;       // | alternate << 14: 1, 2 used; 3 both failed
constexpr u32 SST_WOW = 0x10000000u;
constexpr u32 SST_NO_STATUS = 0x2000u;     // ESR: no status of its own
constexpr unsigned SST_SRC_SHIFT = 14, SST_INSTR_SHIFT = 8;
constexpr u32 TOUT_BAD_BLOCK = 0, TOUT_IO = 1, TOUT_UE = 2;
// The elapsed field (w2, w5): count = full scale - 8 x field.
constexpr u32 ELAPSED_FULL_LOW = 0x7FFFFF, ELAPSED_FULL_OLD = 0xFFFFF;

} // namespace gw2
} // namespace ncx_hw
