// Stand-ins of what the facade calls that is not here yet: reverse-map reads,
// the metadata log's map-update ring and writer, segment references,
// error statistics, read resubmission, alternates, key ranges. Each keeps its calls' contracts (their fatal assertions and error
// codes) and what it was asked, for tests. The translation context
// (btu_trans.h) is fi->mod[FTL_MOD_TRANS], the ring off [FTL_MOD_MTLOG]
// (their init/deinit are declared in ftl_standin.h).
#pragma once

#include <vector>

#include "btu_alt.h"
#include "btu_mseg.h" // the reverse map
#include "btu_ns.h"
#include "btu_mtseg.h" // the metadata log's ring and writer
#include "btu_trans.h"
#include "qftl_btu.h"

namespace ncxv3
{
struct superbuf;
struct ndm_zone_params;

// ---- segment references (counts in the segment descriptor)
int btu_get_seg_reference(ftl_instance *fi, u32 pbn, int n);
void btu_put_seg_reference(ftl_instance *fi, u32 pbn, int n);
int btu_read_seg_reference(ftl_instance *fi, u32 pbn);
void btu_get_seg_bb_reference(ftl_instance *fi, u32 pbn, int n);
void btu_put_seg_bb_reference(ftl_instance *fi, u32 pbn, int n);
int btu_read_seg_bb_reference(ftl_instance *fi, u32 pbn);
// Called (when set) each time btu_get_seg_reference answers -11: lets a
// test change the map between a look-up and its retry.
extern void (*seg_ref_busy_hook)(ftl_instance *fi, u32 pbn);

// rdwl_disable stops the read-disturb counting
extern int rdwl_disable;


} // namespace ncxv3
