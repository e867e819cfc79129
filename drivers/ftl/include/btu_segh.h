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
int btu_seg_init_segh_locations(ftl_instance *fi);
// Writes every segment's first record into BLOCK0 (format); releases all
// it set up before it returns.
int btu_seg_prepare(ftl_instance *fi);
// Basic bring-up: scans the area, rebuilds the descriptor array, rewrites
// the area into the other half and registers its registers.
int btu_seg_init(ftl_instance *fi);
// Tear-down: with clean 1 (or a clean instance) switches once more and
// writes the end marker; releases everything, the descriptor array too.
void btu_seg_deinit(ftl_instance *fi, int clean);
// Persists a descriptor's record; flags 1 (write now), 2 (queue), 4 (write
// now, the caller holds no segment lock).
int btu_seg_write(ftl_instance *fi, segment_descriptor *sd, u32 flags);

} // namespace ncxv3
