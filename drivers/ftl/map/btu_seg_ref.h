// Segment references: the read references that keep a segment's blocks
// from being erased under a read, and the bad-block references that keep
// it while the bad-block handler, the rebuilder or the HA walks work on
// it. Both are counts in the segment's descriptor.
#pragma once

#include "plat/kernel.h"

namespace ncxv3
{
struct ftl_instance;

// Adds n read references, or none and -EAGAIN when the segment is a
// passive one whose every block (sector, for a sector-granular one) is
// invalid: it may be erased at any moment and the caller looks its block
// up again.
int btu_get_seg_reference(ftl_instance *fi, u32 pbn, int n);
void btu_put_seg_reference(ftl_instance *fi, u32 pbn, int n);
int btu_read_seg_reference(ftl_instance *fi, u32 pbn);
void btu_get_seg_bb_reference(ftl_instance *fi, u32 pbn, int n);
void btu_put_seg_bb_reference(ftl_instance *fi, u32 pbn, int n);
int btu_read_seg_bb_reference(ftl_instance *fi, u32 pbn);
// Called (when set) each time btu_get_seg_reference answers -EAGAIN: lets
// a test change the map between a look-up and its retry.
extern void (*seg_ref_busy_hook)(ftl_instance *fi, u32 pbn);

} // namespace ncxv3
