// The qftl_* facade for map look-ups and updates, segment events,
// allocation, references, bad-block work and alternates.
#pragma once

#include "btu_aseg.h"
#include "btu_bbh.h"
#include "ftl_trans_standin.h"

namespace ncxv3
{
// ---- special lbns of the segment events
#define SPECIAL_LBN_USB_SEG ((u64)-3)
#define SPECIAL_LBN_RAID15 ((u64)-4)
#define SPECIAL_LBN_RAID55 ((u64)-5)
#define SPECIAL_LBN_DEL_SEG ((u64)-6)
#define SPECIAL_LBN_BARRIER ((u64)-7)
#define SPECIAL_LBN_GC_SEG ((u64)-8)
#define SPECIAL_LBN_DATA_SEG ((u64)-9)
#define QFTL_PBN_ANY 2u // cond_update: skip the expectation checks

// ---- map look-ups
// 0 with *pbn 0 when not mapped (or not of a non-zero `expected_cls`); a
// sector-level block or an unbuilt map gives the pbn without a reference.
// -2 without the sparse namespace's key range.
int qftl_btu_get_map(ftl_instance *fi, u32 ns, u64 lbn, u32 expected_cls, u32 *cls, u32 *pbn,
                     u32 *l4_seq, u32 *l4_refs, int ref_kind, u32 *tree_word);
// 0, or -2 where `qftl_btu_get_map` would refuse the block (no key range
// of the sparse namespace holds it).
int qftl_btu_lbn_in_key_range(ftl_instance *fi, u32 ns, u64 lbn);
// One sector: *psn 0 when none (or not `expected_seq`), else a reference.
int qftl_read_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 sector, u64 *psn,
                         u32 expected_seq, u32 *seq, u32 *cls, u32 *present);
void qftl_btu_put_map(ftl_instance *fi, u32 pbn, int count);
// 0, or -22 when not mapped (no reference).
int qftl_btu_read_map_pbn(ftl_instance *fi, u32 ns, u64 lbn, u32 *pbn, u32 *attr);
// -22 not mapped, 0 not as expected, 2 sector writes pending, 1 changed.
int qftl_btu_cond_update(ftl_instance *fi, u32 ns, u64 lbn, u32 expected_pbn, u32 expected_ec,
                         u32 expected_seq, u32 attr);
int qftl_btu_lbn_collison(ftl_instance *fi, u32 ns, u64 lbn);
// ---- map updates (queued in the metadata log's map-update ring)
struct qftl_map_update {
    u64 lbn;
    u32 pbn, ns, attr;
};
#define QFTL_UPD_CHECK_REFS 0x1u
// 0; a stale one sets *dropped, puts the new block, leaves a cleared slot.
int qftl_btu_update_map(ftl_instance *fi, const qftl_map_update *upd, u32 expected_old,
                        u32 expected_ec, u32 expected_seq, int *dropped, u32 flags,
                        int caller_class);
// The batch iterator: non-zero when there is nothing more.
typedef int (*qftl_map_iter_fn)(void *ctx, u32 *ns, u64 *lbn, u32 *pbn, u32 *cls, u32 *unused,
                                int *valid);
int qftl_btu_update_map_iter(ftl_instance *fi, qftl_map_iter_fn iter, void *ctx,
                             map_update_done_fn done, void *done_arg, u32 slots,
                             const u32 *attrs, int caller_class, int restore,
                             u64 restore_count);
int qftl_btu_delete_map(ftl_instance *fi, u32 ns, u64 lbn, int wait, int caller_class);
void qftl_btu_mtlog_barrier(ftl_instance *fi);
void delete_map_done(void *waiter, int status);
void barrier_map_update_done(void *waiter, int status);
// ---- segment events
int qftl_btu_update_usb_segment_map(ftl_instance *fi, u32 pbn, map_update_done_fn done,
                                    void *done_arg, int caller_class);
int qftl_btu_update_raid15_map(ftl_instance *fi, u32 value, int caller_class);
int qftl_btu_mark_raid55_map(ftl_instance *fi, u32 value, int caller_class);
int btu_write_del_seg_log(ftl_instance *fi, u32 value, int caller_class);
int qftl_btu_set_gc_segment_map(ftl_instance *fi, u32 value, int caller_class);
int qftl_btu_set_data_segment_map(ftl_instance *fi, u32 value, int caller_class);
// ---- block locks and sector-level maps
void qftl_lock_lbn(ftl_instance *fi, u32 ns, u64 lbn);
void qftl_unlock_lbn(ftl_instance *fi, u32 ns, u64 lbn);
void qftl_init_map_seq(ftl_instance *fi, u32 ns, u64 lbn, u32 seq);
int qftl_init_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 cls, u32 *base_pbn, u32 *seq,
                         u32 *ec, u32 *new_entry, u32 mount);
// (class, sector attribute, base pbn, erase count, sector, psn).
int qftl_write_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 cls, u32 sect_attr,
                          u32 base_pbn, u32 ec, u32 sector, u64 psn);
int qftl_map_sector_drop_ref(ftl_instance *fi, u32 ns, u64 lbn, u32 base_pbn, u32 ec);
void qftl_wait_for_l4_seq_rollover(ftl_instance *fi, u32 ns, u64 lbn);
// ---- write-block allocation
int qftl_btu_alloc_blocks(ftl_instance *fi, u32 count, u32 *pbn, alloc_pool_set *aps, int slot,
                          int alloc_type, int mode, int *forced_commit, u32 *result_flags,
                          int *skipped, int *target_count, int caller_class);
int qftl_btu_try_alloc_blocks(ftl_instance *fi, u32 count, u32 *pbn, alloc_pool_set *aps,
                              int slot, int alloc_type, int mode, int *forced_commit,
                              int *skipped, int *target_count, int caller_class);
void qftl_btu_commit_alloc(ftl_instance *fi, alloc_pool_set *aps);
void qftl_btu_put_blocks(ftl_instance *fi, int count, u32 pbn);
int qftl_btu_get_gc_credits_for_deactivated_seg(ftl_instance *fi, int count);
void qftl_notify_bad_blocks(ftl_instance *fi, u32 pbn);
u32 qftl_btu_set_usb_alloc_data(ftl_instance *fi, u32 pbn);
void qftl_btu_set_seg_data_target(ftl_instance *fi, u32 pbn);
void qftl_btu_set_seg_gc_target(ftl_instance *fi, u32 pbn);
// ---- segment references
int qftl_btu_get_seg_reference(ftl_instance *fi, u32 pbn, int kind);
void qftl_btu_put_seg_reference(ftl_instance *fi, u32 pbn, int count);
int qftl_btu_read_seg_reference(ftl_instance *fi, u32 pbn);
void qftl_btu_get_seg_bb_reference(ftl_instance *fi, u32 pbn, int count);
void qftl_btu_put_seg_bb_reference(ftl_instance *fi, u32 pbn, int count);
int qftl_btu_read_seg_bb_reference(ftl_instance *fi, u32 seg);
// ---- bad-block work and credits
// The eight values go to the read-retry callback as they are.
int qftl_add_badblock_work_read_retry(ftl_instance *fi, u16 tag, int urgent, u64 a0, u32 a1, u64 a2,
                                      u32 a3, u64 a4, u32 a5, u64 a6, u32 a7);
int qftl_add_badblock_work_read_resubmit(ftl_instance *fi, void *ctx, u32 pbn, u32 a, u32 b,
                                         int urgent);
int qftl_add_badblock_work_write_resubmit(ftl_instance *fi, void *ctx, u32 pbn, u32 a, u32 b,
                                          int urgent);
// `status01`: the statuses of planes 0 (low half) and 1; `value`: the origin.
int qftl_add_badblock_work_realign(ftl_instance *fi, void *ctx, u32 pbn, u32 col_mask,
                                   u32 status01, u32 value, int urgent);
// `value`: the origin (0 read, 1 host write, 3 FTL write); `status`: blk_status.
int qftl_add_badblock_work_relocate(ftl_instance *fi, u32 pbn, u32 value, u32 status, int urgent);
int qftl_get_badblock_credit(ftl_instance *fi);
void qftl_put_badblock_credit(ftl_instance *fi);
void qftl_btu_update_err_stats(ftl_instance *fi, u32 status, u32 kind);
int qftl_fixup_err_sb(ftl_instance *fi, superbuf *sb);
// ---- callbacks of the block device
typedef int (*qftl_force_commit_fn)(void *arg, u32 pool, u32 kinds, u32 f, u32 g);
void qftl_register_force_commit_callback(ftl_instance *fi, qftl_force_commit_fn fn, void *arg);
void qftl_unregister_force_commit_callback(ftl_instance *fi);
void qftl_register_resubmit_callback(ftl_instance *fi, bbh_read_resubmit_fn rd,
                                     bbh_write_resubmit_fn wr);
void qftl_register_realign_callback(ftl_instance *fi, bbh_realign_fn fn);
void qftl_register_read_retry_callback(ftl_instance *fi, bbh_read_retry_fn fn);
void qftl_unregister_resubmit_callback(ftl_instance *fi);
void qftl_unregister_realign_callback(ftl_instance *fi);
void qftl_unregister_read_retry_callback(ftl_instance *fi);
// ---- alternates
int qftl_btu_alloc_alt_wb(ftl_instance *fi, u32 pool, int a, int b);
int qftl_btu_get_cur_alt_wb(ftl_instance *fi, u32 row, u32 col, u32 *wb);
int qftl_pool_change_alternates(ftl_instance *fi, u32 pool, u32 status);
void qftl_do_upcalls_if_needed(ftl_instance *fi, u32 count);

} // namespace ncxv3
