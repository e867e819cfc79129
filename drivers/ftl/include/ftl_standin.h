// The FTL modules the basic bring-up builds that are not here yet (active
// and alternate segments, maps, metadata log, namespaces, bad-block
// handler, RAID, rebuild), and the slots of the modules' state. Stand-ins
// that keep each module's contract: a state block hung off the instance,
// built and freed in pairs, with a fault point per module ("ftl_" + name)
// so that tests reach every failure of the bring-up. Each module replaces
// its stand-in when it lands.
#pragma once

#include "qftl_btu.h"

namespace ncxv3
{

enum ftl_mod {
    FTL_MOD_REBUILD,
    FTL_MOD_SUPER,
    FTL_MOD_ASEG,
    FTL_MOD_SEG,
    FTL_MOD_ALT,
    FTL_MOD_TRANS,
    FTL_MOD_RMAP,
    FTL_MOD_MTLOG,
    FTL_MOD_NS,
    FTL_MOD_BBH,
    FTL_MOD_RDWL,
    FTL_MOD_N
};

void *raid_5_init();
void raid_5_fini(void *stacks);
int btu_rebuild_needed(ftl_instance *fi, zone_desc *zone);
int btu_rebuild_init(ftl_instance *fi, zone_desc *zone);
void btu_rebuild_deinit(ftl_instance *fi);
int btu_aseg_init1(ftl_instance *fi);
void btu_aseg_deinit1(ftl_instance *fi);
int btu_alt_seg_init1(ftl_instance *fi);
void btu_alt_seg_deinit1(ftl_instance *fi);
int btu_trans_init(ftl_instance *fi, ndm_zone_params *zp);
void btu_trans_deinit(ftl_instance *fi);
int btu_rmap_init(ftl_instance *fi);
void btu_rmap_deinit(ftl_instance *fi);
int btu_mtlog_init_ds(ftl_instance *fi, u32 unit);
void btu_mtlog_deinit_ds(ftl_instance *fi, int clean);
int btu_ns_init(ftl_instance *fi);
void btu_ns_deinit(ftl_instance *fi);
int badblock_handler_init_ds(ftl_instance *fi);
void badblock_handler_deinit_ds(ftl_instance *fi);
void btu_rdwl_deinit(ftl_instance *fi);
void check_gc_triggers(ftl_instance *fi);
u32 qtf_l0_entry_size(u32 sparse, u32 dattr);
void wl_ctx_fill_template_usb(ftl_instance *fi, void *buf, u32 len);
void wl_ctx_fill_template_mtlog(ftl_instance *fi, void *buf, u32 len);
void wl_ctx_fill_template_rmap_l0(ftl_instance *fi, void *buf, u32 len);
void wl_ctx_fill_template_rmap_l1(ftl_instance *fi, void *buf, u32 len);

} // namespace ncxv3
