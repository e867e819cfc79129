// Host-side parity and data-attribute checks: the per-CPU work buffers,
// the data-path-protection (DPP) tag and check of an iounit, the rebuild of
// one column from the others and the parity, and RAID15 / RAID55 parity
// over 128-bit words. This generation's controller computes parity itself
// and only sets up the work buffers; the second generation calls it all.
//
// A row of M columns of U bytes is kept as M / 2 pair regions of 2U bytes:
// in region j, 16-byte word w of column 2j is at 32w, of column 2j + 1 at
// 32w + 16. Every buffer the vector loops touch is 16-byte aligned.
#pragma once

#include "nio.h"
#include "plat/kernel.h"

// Sectors of the widest row a work buffer describes (256 in the second
// generation, whose rows are twice as wide).
#ifndef NCX_RAID_ROW_SECTORS
#define NCX_RAID_ROW_SECTORS 128
#endif

namespace NCX_NS
{

// iounit flags set by the DPP tag.
#define DPP_VERIFY_ATTR 0x10000u // against the stored attribute
#define DPP_VERIFY_BITS 0x20000u // the covered sectors' bits
#define DPP_NO_VERIFY 0x40000u

#define RAID_MAX_PAIRS 32u
// A CPU's work buffer: its busy word, then from the first 16-byte boundary
// after its start the save area, the sector table and the pair cursors.
#define RAID_WORK_SAVE_BYTES 128u
#define RAID_WORK_BUF_BYTES                                                                        \
    (16u + RAID_WORK_SAVE_BYTES + 8u * NCX_RAID_ROW_SECTORS + 8u * RAID_MAX_PAIRS)

struct raid5_work_bufs {
    u32 ncpu;
    u8 *buf[NR_CPUS];
};

struct raid_geometry {
    u32 unit;      // U: bytes per column, a multiple of 16
    u32 cols;      // M: even; U x M a power of two
    u32 group_len; // row-group length
    u32 recon[2];  // the second generation's RAID5 reconstruction
};

// One cell of a RAID55 parity table: two byte offsets into the buffer.
struct raid55_cell {
    u32 first;
    u32 second;
};

struct raid55_parity_table {
    u8 srcs;          // F: first-stage sources
    u8 cells;         // E
    u8 outs;          // H: second-stage outputs
    u8 out_srcs;      // G: second-stage sources
    u32 cell_len;     // L: a multiple of 128
    u32 stride_shift; // s1: first-stage source stride
    u8 group_shift;   // s2: second-stage group spacing
    const raid55_cell *cell;
};

// One work buffer per online CPU; null (nothing left allocated) when any
// allocation fails.
raid5_work_bufs *raid_5_init();
void raid_5_fini(raid5_work_bufs *bufs);

// Marks the unit for the read's check and returns the value expected of
// it. `off` is the unit's byte offset in its block; mode 1 is the 8_8
// attribute, any other the 16_16 one.
u32 tag_iounit_for_dpp_verification(iounit *iou, u32 off, int csum_ok, int whole, int mode,
                                    u32 attr);
// 1 when the attribute found on read contradicts the expected value.
int check_iounit_for_dpp_errors(const iounit *iou, int mode, u32 expected, u32 found);

// Rebuilds column k (below 2 x pairs) of `data` as the XOR of the other
// columns of pairs 0 .. pairs - 1 and parity word 2w + p.
void raid_fixup_column(u32 unit, u8 *data, const u8 *parity, u32 p, u32 k, u32 pairs);
// Rebuilds the failed column of a bad-block-replacement row held in the
// unit's one contiguous buffer (row, moved pair, parity).
void raid_bbr_reconstruct(const raid_geometry *geo, iounit *iou, u32 failed_col);

// Parity of the row the unit holds into `out` (one pair region): RAID15
// writes each parity word to both columns, RAID55 to the even one only.
// With `dma` the unit's descriptors hold DMA addresses of its map.
void raid_55_gen_parity_from_iou(const raid_geometry *geo, const iounit *iou,
                                 raid5_work_bufs *bufs, u8 *out, int dma);
void raid_15_gen_parity_from_iou(const raid_geometry *geo, const iounit *iou,
                                 raid5_work_bufs *bufs, u8 *out, int dma);
// Mode 0 RAID15, mode 1 RAID55.
void raid_gen_parity_from_iou(const raid_geometry *geo, const iounit *iou,
                              raid5_work_bufs *bufs, u8 *out, int dma, int mode);
// Two-stage RAID55 parity over the cells of a delayed-write buffer.
void raid_55_gen_parity(const raid55_parity_table *t, raid5_work_bufs *bufs, u8 *buf,
                        int skip_first);

} // namespace NCX_NS
