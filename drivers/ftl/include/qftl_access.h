// The qftl_* facade's accessors: single facts of an instance read or set
// for the block device, the maps, GC and the segment code, and the
// namespace requests forwarded to the namespace module.
#pragma once

#include "btu_aseg.h"
#include "btu_ns.h"
#include "qftl_btu.h"
#include "qtree_flash.h" // rmap_read_request

namespace ncxv3
{

// ---- state and features
int qftl_is_ro(ftl_instance *fi);
int qftl_rebuild_enabled(ftl_instance *fi);
int qftl_drolm_quorl_enabled(ftl_instance *fi);
int qftl_drolm_tazo_enabled(ftl_instance *fi);
int qftl_drolm_sparse_enabled(ftl_instance *fi);
int qftl_drolm_plenx_enabled(ftl_instance *fi);
int qftl_eu_caching_enabled(ftl_instance *fi);
u32 qftl_btu_can_do_spl_dw_and_sync_wr(ftl_instance *fi);
u32 qftl_get_seed(ftl_instance *fi);
void qftl_set_fmap_read_state(ftl_instance *fi, u8 state);
// 1 while some sector-level entry has reached its sequence limit.
u32 qftl_get_usb_seq_hit_state(ftl_instance *fi);
// The block device's count of dirty cached blocks.
u32 qftl_get_dirty_count(ftl_instance *fi);

// ---- geometry and counts
u32 qftl_get_pools(ftl_instance *fi);
u32 qftl_btu_num_bad_pools(ftl_instance *fi);
u32 qftl_set_max_wr_pools(ftl_instance *fi, u32 n);
u32 qftl_btu_num_erase_dus(ftl_instance *fi);
u32 qftl_btu_min_fb_per_reg_dpdu(ftl_instance *fi);
u32 qftl_btu_diff_wrthr_dw_dp_fbs(ftl_instance *fi);
u64 qftl_btu_ns_get_obj_sz(ftl_instance *fi);
u32 qftl_btu_usb_metadata_size(ftl_instance *fi);
// Sector units of a write block (each sector with its 128 bytes of
// metadata), whole read blocks' worth, halved with RAID.
u32 qftl_btu_usbs_per_wb(ftl_instance *fi);
// The same with the slices of `slice_mask` skipped.
u32 qftl_btu_usbs_per_plane(ftl_instance *fi, u32 slice_mask);
void *qftl_get_raid_stacks(ftl_instance *fi);

// ---- segments and pools (a pbn names the segment pbn >> seg_shift)
u32 qftl_btu_pbn_to_pool(ftl_instance *fi, u32 pbn);
u32 qftl_btu_get_ec(ftl_instance *fi, u32 pbn);
int qftl_btu_offset_is_usb(ftl_instance *fi, u64 offset);
void qftl_btu_set_usb_header(ftl_instance *fi, u32 pbn);
int qftl_btu_check_for_usb_header(ftl_instance *fi, u32 pbn);
int qftl_btu_pbn_needs_rebuild(ftl_instance *fi, u32 pbn);
// The failing slice of the segment's pool while a slice rebuild is set up
// or runs, 255 for none.
u32 qftl_btu_pbn_rebuild_slice(ftl_instance *fi, u32 pbn);
int qftl_btu_is_pool_meta(ftl_instance *fi, u32 pool);
int qftl_is_pool_inuse(ftl_instance *fi, u32 pool);
// Whether the DUs are too busy for more writers, with `inuse` DUs in use.
int qftl_btu_dus_busy_for(ftl_instance *fi, u32 inuse);
inline int qftl_btu_dus_busy(ftl_instance *fi)
{
    return qftl_btu_dus_busy_for(fi, qftl_btu_num_du_inuse(fi));
}

// ---- computed facts
// The sector address of a sector-granular record: the high word counts
// from superblock version 138 on.
u64 btu_extract_usb_sector(ftl_instance *fi, u32 high, u32 low);
// `mask` with the mirror slice of its lowest slice added (n = a / b slices).
u32 qftl_btu_usb_raid1_slice_mask(u32 a, u32 b, u32 mask);
// The slices a sector-granular write of the write block at `offset` skips.
// A bad-column record whose count disagrees with its mask is bad flash
// data: it is reported, the instance turns read-only and every slice is
// skipped.
u32 qftl_btu_usb_get_skip_slice_mask(ftl_instance *fi, u64 offset);
// The block device's asynchronous reverse-map read of the write block of
// `pbn`: `pbn` becomes the write block's last data block, whose namespace,
// key and attribute the read stores here before `done` runs with its status
// (possibly before the call returns). Nonzero when the read could not be
// started: `done` does not run then.
struct rmap_async_req {
    void (*done)(ftl_instance *fi, int status, void *arg);
    void *arg;
    u32 pbn;
    u32 ns;
    u64 lbn;
    u32 attr;
    rmap_read_request rq; // the reverse map's own request, for the read's life
};
int qftl_btu_async_rmap_read(ftl_instance *fi, rmap_async_req *rq);
// RAID type of a special key: 0 (type set) or -1.
int qftl_btu_lbn_raid_type(ftl_instance *fi, u32 ns, u64 lbn, u32 *type);
// The RAID type of the write block of `pbn` from its last data block's
// reverse-map key: 0, the read's error (the instance goes read-only) or -1.
int qftl_btu_wb_raid_type(ftl_instance *fi, u32 pbn, u32 *type);
// Entry `index` of the sector-granular metadata offset table (built by the
// start-up scan; an index past it is a fatal assertion).
u32 qftl_usb_metadata_offset(ftl_instance *fi, u32 index);
// Bad-column mask of the erase block of `pbn`, which must be bad.
u16 qftl_get_bad_metaslice_mask(ftl_instance *fi, u32 pbn);
// FTL blocks of the write block of `pbn` that hold no data.
u32 qftl_get_unusable_fb_in_wb(ftl_instance *fi, u32 pbn);
void usb_meta_byteorder(void *rec, int dir, u32 len);
void usb_qcmeta_byteorder(void *rec, int dir, u32 len);

// ---- namespace forwards
int qftl_btu_ns_quorl_enabled(ftl_instance *fi, u32 ns);
int qftl_drolm_skip_holes(ftl_instance *fi, u32 ns);
u32 qftl_btu_ns_get_dirty_count(ftl_instance *fi, u32 ns);
u32 qftl_btu_ns_get_valid_fb_count(ftl_instance *fi, u32 ns);
u32 qftl_btu_ns_get_kr_num(ftl_instance *fi, u32 ns);
u64 qftl_btu_ns_get_size(ftl_instance *fi, u32 ns);
u64 qftl_btu_ns_get_dirty_capacity(ftl_instance *fi, u32 ns);
u64 qftl_btu_ns_get_total_capacity(ftl_instance *fi, u32 ns);
int qftl_btu_ns_delete(ftl_instance *fi, u32 ns, int now);
int qftl_btu_ns_drop(ftl_instance *fi, u32 ns, ftlkr *ranges_out);
int qftl_btu_ns_setup(ftl_instance *fi, const ns_setup_params *p, int create);
int qftl_btu_ns_modify(ftl_instance *fi, const ns_setup_params *p);
int qftl_btu_ns_finalize_namespaces(ftl_instance *fi);
int qftl_btu_ns_is_dirty_cache(ftl_instance *fi, u32 ns);
void qftl_btu_ns_def_attr(ftl_instance *fi, u32 ns, u32 dirty_attr, u32 clean_attr);
void qftl_btu_ns_sdl(ftl_instance *fi, u32 ns, int on);
void qftl_btu_ns_owner_tazo(ftl_instance *fi, u32 ns);
void qftl_btu_ns_owner_plenx(ftl_instance *fi, u32 ns);
void qftl_btu_ns_owner_quorl(ftl_instance *fi, u32 ns);
int qftl_btu_ns_register_qns_delete_callback(qns_delete_cb cb);
void qftl_btu_ns_unregister_qns_delete_callback();
// HA markers: each forwards to the namespace module's operation of the
// same name (declared in ftl_standin.h).
int qftl_btu_get_marker_size(ftl_instance *fi, u32 *size);
int qftl_btu_get_init_marker(ftl_instance *fi, void *marker);
int qftl_btu_get_base_marker(ftl_instance *fi, void *marker);
int qftl_btu_normalize_user_data_marker(ftl_instance *fi, void *marker, u32 pbn);
int qftl_btu_finalize_marker(ftl_instance *fi, void *marker);
int qftl_btu_get_lbn_count_between_markers(ftl_instance *fi, u32 ns, const void *from,
                                           const void *to, u64 *count, int *complete);
int qftl_btu_get_lbns_between_markers(ftl_instance *fi, u32 ns, void *from, const void *to,
                                      u64 *lbns, u32 capacity, s64 *count, int stop);
// 1 when the namespace's dirty blocks fit in `size` bytes.
int qftl_btu_ns_check_dirty_capacity(ftl_instance *fi, u32 ns, u64 size);
// -22 when the namespace has no key range. The record of a get is a
// `kr_get_result`; a put reads the key from the record's first word.
int qftl_btu_key_range_put(ftl_instance *fi, u32 ns, void *rec, u32 flags);
int qftl_btu_key_range_get(ftl_instance *fi, u32 ns, void *rec, u32 flags);

} // namespace ncxv3
