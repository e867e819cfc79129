// The FTL modules the basic bring-up builds that are not here yet
// (alternate segments, maps, metadata log, namespaces, bad-block
// handler, RAID, rebuild), and the slots of the modules' state. Stand-ins
// that keep each module's contract: a state block hung off the instance,
// built and freed in pairs, with a fault point per module ("ftl_" + name)
// so that tests reach every failure of the bring-up. Each module replaces
// its stand-in when it lands.
#pragma once

#include "btu_aseg.h" // the segment services the basic bring-up calls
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

// ---- services of the modules still to come that the segment code calls
// GC (its context's request word is fi->gc_rq_word until it lands).
void gc_enque_rq(ftl_instance *fi, u32 a, u32 b, u32 c, u32 req);
// The bad-block handler's wear-levelling queue: 0, or -19 without a handler
// (bbh null). The stand-in keeps what was queued (bbh_standin_wl).
int add_wl_work(void *bbh, u32 first_eb, int kind);
struct bbh_standin_wl {
    u32 queued;   // works accepted
    u32 last_eb;  // first erase-block index of the last one
    int last_kind;
    int result;   // what the next call answers (0 by default)
};
// The handler's stand-in record; null without a handler.
bbh_standin_wl *bbh_standin_wl_of(ftl_instance *fi);
// Read-disturb counters and thresholds.
void btu_rdwl_set_cnt(ftl_instance *fi, u32 first_eb, u32 count, u32 value);
void btu_rdwl_update_thr(ftl_instance *fi, u32 pool, u32 ec);
// Slice rebuild: clears the segment's needs-rebuild flag.
void btu_rebuild_seg_done(ftl_instance *fi, segment_descriptor *sd);
// Forward map sizes (the map dump's room): none until the map lands.
void btu_trans_max_nodes(ftl_instance *fi, u32 *l1_nodes, u32 *l0_nodes);
u32 btu_trans_node_size(ftl_instance *fi);
u64 btu_trans_get_l4size(ftl_instance *fi);
// The segment kind the reverse map records: 0 (none) until it lands.
int get_segment_special_lbn(ftl_instance *fi, u32 seg_no);
// Alternate write locations.
int btu_alt_alloc_failed(ftl_instance *fi, u32 pool);
void try_to_allocate_new_alts(ftl_instance *fi, u32 pool);
// Rate controllers of the block device: always granted until they land.
int rate_limit_get_credit(u32 id, u64 amount);
// The segment map records of the metadata log.
int qftl_btu_set_data_segment_map(ftl_instance *fi, u32 first_pbn, int caller_class);
int qftl_btu_set_gc_segment_map(ftl_instance *fi, u32 first_pbn, int caller_class);
u32 qtf_l0_entry_size(u32 sparse, u32 dattr);
void wl_ctx_fill_template_usb(ftl_instance *fi, void *buf, u32 len);
void wl_ctx_fill_template_mtlog(ftl_instance *fi, void *buf, u32 len);
void wl_ctx_fill_template_rmap_l0(ftl_instance *fi, void *buf, u32 len);
void wl_ctx_fill_template_rmap_l1(ftl_instance *fi, void *buf, u32 len);

} // namespace ncxv3
