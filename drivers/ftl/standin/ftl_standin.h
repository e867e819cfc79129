// What the basic bring-up builds (alternate segments, maps, metadata log,
// namespaces, bad-block handler), gathered, and the slots of the modules'
// state: a state block each hung off the instance, built and freed in
// pairs, with a fault point per module ("ftl_" + name) so that tests reach
// every failure of the bring-up.
#pragma once

#include "btu_ha.h"
#include "btu_alt.h"
#include "btu_aseg.h" // the segment services the basic bring-up calls
#include "btu_bbh.h"
#include "btu_rdwl.h"
#include "btu_mseg.h" // the reverse map
#include "btu_ns.h"   // namespaces and key ranges
#include "btu_rebuild.h"
#include "qftl_btu.h"
#include "cmd_ctx.h"
#include "rate_ctl.h"

namespace ncxv3
{

enum ftl_mod {
    FTL_MOD_REBUILD,
    FTL_MOD_SUPER,
    FTL_MOD_ASEG,
    FTL_MOD_SEG,
    FTL_MOD_TRANS,
    FTL_MOD_RMAP,
    FTL_MOD_MTLOG,
    FTL_MOD_NS,
    FTL_MOD_BBH,
    FTL_MOD_RDWL,
    FTL_MOD_N
};

int btu_trans_init(ftl_instance *fi, ndm_zone_params *zp);
void btu_trans_deinit(ftl_instance *fi);
int btu_mtlog_init_ds(ftl_instance *fi, u32 unit);
void btu_mtlog_deinit_ds(ftl_instance *fi, int clean);

// ---- services of the maps and the log that the segment code calls
// Forward map sizes (the map dump's room).
void btu_trans_max_nodes(ftl_instance *fi, u32 *l1_nodes, u32 *l0_nodes);
u32 btu_trans_node_size(ftl_instance *fi);
u64 btu_trans_get_l4size(ftl_instance *fi);
// The segment kind the reverse map records (-8 GC, -9 data, -3 sector-granular,
// 0 none), from its segment's node (../map/btu_mseg_init.cc).
int get_segment_special_lbn(ftl_instance *fi, u32 seg_no);
u32 qtf_l0_entry_size(u32 extended, u32 attribute); // the reverse map's (map/qtree_flash.h)
void wl_ctx_fill_template_mtlog(ftl_instance *fi, void *buf, u32 len);

// ---- services the full stage calls, built in their own folders: HA
// markers (../ns/btu_ha.h), the slice rebuild (../raid/btu_rebuild.h),
// retention relocation of a reverse-map segment (../map/btu_mseg.h).
int btu_rmap_l0_retention_reloc(ftl_instance *fi, segment_descriptor *sd);
int btu_rmap_l1_retention_reloc(ftl_instance *fi, segment_descriptor *sd);

} // namespace ncxv3

// The facade (segment map records, btu_facade.cc).
#include "qftl_facade.h"
