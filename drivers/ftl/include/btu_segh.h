// The segment-header area: the run of erase blocks after the superblock
// region that keeps every segment's header record on flash, in two halves
// written in turn through the instance's mirrored metadata path
// (`ftl_instance::flash`).
#pragma once

#include "btu_seg.h"
#include "qftl_btu.h"

namespace ncxv3
{

// Places the area after the superblock region (format): 0 or -ENOSPC.
// Without `mark` a block the area skips is not marked bad (a check only).
int btu_seg_init_segh_locations(ftl_instance *fi, bool mark = true);
// Writes every segment's first record into BLOCK0 (format); releases all
// it set up before it returns.
int btu_seg_prepare(ftl_instance *fi);
// Basic bring-up: scans the area, rebuilds the descriptor array, rewrites
// the area into the other half and registers its registers.
int btu_seg_init(ftl_instance *fi);
// Tear-down: with clean 1 (or a clean instance) switches once more and
// writes the end marker; releases everything, the descriptor array too.
void btu_seg_deinit(ftl_instance *fi, int clean);
// Persists a descriptor's record; flags 1 (write now), 2 (queue, written
// when the queue fills or with the next write), 4 (write now, then rewrite
// the whole area into its other half). The caller holds no spinlock; it may
// sleep. 0, -EROFS, or the write's error.
int btu_seg_write(ftl_instance *fi, segment_descriptor *sd, u32 flags);

// Rewrites the whole area into its other half (segment 0's record written
// with flag 4), so that every record is fresh on flash: 0 or the error.
int btu_segh_refresh(ftl_instance *fi);
// 1 when `pool` shares a write group with a pool that holds part of the
// area (pools 0 to that of the area's end), else 0.
int btu_pool_is_segh_area(ftl_instance *fi, u32 pool);

// Module parameter of ncxv3 (default 1: bring devices up to the full FTL);
// 2 brings the area up read-only, without its rewrite.
extern int init_drive;
// Whether the start-up word-line fix-up runs: after an unclean stop with
// word-line caching, unless the start is a degraded one, which writes
// nothing (the fix-up programs filler into the word lines left open).
bool btu_wl_fixup_wanted(const ftl_instance *fi);

// Erase blocks of one half, from the zone's geometry and segment count.
u32 btu_segh_ebs_per_half(const ftl_instance *fi);
// Copies the four bounds into the instance's superblock record.
void btu_segh_store_bounds(ftl_instance *fi);

// Counters of "header_stats".
struct segh_stats {
    u32 wbs_written; // header write blocks
    u32 immediate, queued;
    u32 paddings;
    u32 cur_switches;
    u32 cache_hits; // records found already queued
    u32 waits;      // queue-full waits
    u32 masked_ebh; // erase-block headers written with a masked column
    u32 write_errs, erase_errs;
};
// While the area is up (null otherwise): its counters, a half's flags
// (0x1 never placed, 0x2 erased and ready, 0x4 erase pending, 0x8 erased by
// a full pass), the active half, the next write offset and the count of a
// half's blocks found failing, to be marked bad for every column when the
// half is left.
const segh_stats *btu_segh_stats(ftl_instance *fi);
u32 btu_segh_half_flags(ftl_instance *fi, u32 half);
u32 btu_segh_active_half(ftl_instance *fi);
u64 btu_segh_write_offset(ftl_instance *fi);
u32 btu_segh_bad_listed(ftl_instance *fi, u32 half);
// Register "header_stats" text.
int btu_segh_stats_show(seq_file *m, ftl_instance *fi);

} // namespace ncxv3
