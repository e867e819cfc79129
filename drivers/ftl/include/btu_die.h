// Retiring failed flash: one erase-block row, the erase blocks of the
// alternates a controller write gave up on, and a whole failed column (die,
// subchannel) of a DU with the relocation of the data it held; and the
// BLOCKED marks the write paths use to avoid pools whose writes are retried.
#pragma once

#include "qftl_btu.h"

namespace ncxv3
{

// Set on a segment while a failed column's relocation works on it.
#define SEGD_F_DIE_RELOC 0x400u

// One row bad in every column (normal marking): 0 or the marking's error.
int qftl_block_mark_bad(ftl_instance *fi, u64 off);
// Retires the erase block `e` of the pool's current alternates after a
// write reported them used (EWT_ALT2_USED: alternate 0) or failed
// (EWT_WRITE_FAIL: both); `status` carries the blk_status in its low 12
// bits. 0, or the marking's error with the instance read-only.
int qftl_btu_mark_bad_on_alternates(ftl_instance *fi, u32 pool, u32 e, u32 status);
// A column reported failed while running: btu_process_bad_sch under
// die_sem.
int qftl_btu_mark_subchannel_bad(ftl_instance *fi, u32 du, u32 mask);
// One failed column (`mask` has exactly one bit) of a DU: first report,
// repeated report or start-up pass (`runtime` 0). 0 or the error of
// dirtying the pool's free segments.
int btu_process_bad_sch(ftl_instance *fi, u32 du, u32 mask, int runtime);
// 1 when every row of every segment of the pool that still holds data has
// the columns of `mask` retired (or two or more columns bad), else 0.
int all_segs_marked_bad(ftl_instance *fi, u32 pool, u32 mask);
// Moves a segment's data off its failed erase blocks: relocation queued per
// usable row, rows no layout can use marked bad. 0 or the queuing error.
int btu_relocate_seg(ftl_instance *fi, segment_descriptor *sd);
// 1 when a segment still has a row its pool's failed columns leave in use
// (its data is for the die's relocation to move), else 0.
int is_seg_bad(ftl_instance *fi, segment_descriptor *sd);

void qftl_btu_pool_mark_blocked(ftl_instance *fi, u32 pool);
void qftl_btu_pool_clear_blocked(ftl_instance *fi, u32 pool);
// -1 (all bits) when blocked, else 0.
int qftl_btu_pool_is_blocked(ftl_instance *fi, u32 pool);

} // namespace ncxv3
