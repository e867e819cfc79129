// Free, dirty and bad segments of an instance: the pools' trees built at
// start-up, allocation of a free segment, dirty and zombie marking, the GC
// triggers, passive segments, marking erase-block rows bad against the
// spare budget, and the erase thread that turns dirty segments free.
#pragma once

#include "btu_wl.h"

namespace ncxv3
{
struct ftl_instance;

// ---- descriptor flags of the erase path
#define SEGD_F_ERASING 0x8u
#define SEGD_F_READ_ERR 0x800u
// Free by its header after an unclean stop: a take whose new header never
// reached the flash may have programmed it. It is erased when first taken.
#define SEGD_F_UNERASED 0x4000u
// Unerased, and the start-up scan found sector records that name one of its
// blocks with the erase count its header on flash has. An erase at the take
// leaves that count, so a block of it mapped again would take those stale
// sectors back at the next start: only the erase thread erases it, whose
// raised count reaches the flash before the segment is free again.
#define SEGD_F_USB_STALE 0x20000u

// ---- target flags
#define SEG_TGT_DEACTIVATED 0x1u
#define SEG_TGT_DATA 0x2u
#define SEG_TGT_GC 0x4u

// ---- gc_enque_rq request bits: btu_gc.h

// ---- free and dirty pools (btu_fseg.cc)
int btu_fseg_init_ds(ftl_instance *fi);
void btu_fseg_deinit_ds(ftl_instance *fi);
u32 get_total_free_segs(ftl_instance *fi);
u32 get_total_dirty_segs(ftl_instance *fi);
u32 get_max_allocation_sequence(ftl_instance *fi, u32 pool);
segment_descriptor *btu_get_free_seg(ftl_instance *fi, u32 type, u32 pool, int order, int filter);
int btu_mark_dirty(ftl_instance *fi, segment_descriptor *sd);
int btu_mark_zombie(ftl_instance *fi, segment_descriptor *sd);
int btu_mark_dirty_free_segs_from_pool(ftl_instance *fi, u32 pool);
int process_bad_du_seg(ftl_instance *fi, segment_descriptor *sd);
void update_seg_erased(ftl_instance *fi, segment_descriptor *sd, u32 type);
void btu_fseg_rdwl_update_thr(ftl_instance *fi);
void check_gc_triggers(ftl_instance *fi);
void check_gc_sos_triggers(ftl_instance *fi, u32 pool, int force);
void log_invalid_seg_target_info(ftl_instance *fi, segment_descriptor *sd, u32 l1_state,
                                 u32 err_pbn, int status);
// The instance's age in seconds, as erase_time records it.
u32 btu_fseg_age(const ftl_instance *fi);
// Seconds since a segment's recorded erase: 0 for a time ahead of the
// instance's clock (a start after an unclean stop resumes from the last
// time saved, behind what segments taken since then recorded).
u32 btu_seg_age(const ftl_instance *fi, u32 erase_time);

// ---- passive segments (btu_pseg.cc)
int btu_pseg_init(ftl_instance *fi);
void btu_pseg_deinit(ftl_instance *fi);
void btu_set_passive(ftl_instance *fi, segment_descriptor *sd);
void btu_set_usb_passive(ftl_instance *fi, segment_descriptor *sd);
void btu_clear_active_set_passive(ftl_instance *fi, segment_descriptor *sd);
// Under the segment lock: the type becomes `type`, the target flags follow
// the GC data map rule.
void __btu_set_passive_flag_unlocked(segment_descriptor *sd, u32 type);
// Whether data segments keep their write-target role as passive segments
// (the global `gc_map_enable`).
int qftl_data_gc_map_enabled(); // defined with the facade's accessors

// ---- marking rows bad (btu_markbad.cc)
enum { FTL_MARK_NORMAL = 0, FTL_MARK_FORCED = 1 };
int ftl_mark_bad(ftl_instance *fi, u64 off, u32 col_mask, int variant);
// Bytes of capacity the bad rows have cost so far.
u64 ftl_lost_capacity(ftl_instance *fi);

// ---- the erase thread (btu_erase.cc)
int btu_fseg_init_thread(ftl_instance *fi);
void btu_fseg_deinit_thread(ftl_instance *fi);
int seg_erase_complete_one(nio *io);
void delayed_seg_flush(ftl_instance *fi);
// Erases a taken segment marked SEGD_F_UNERASED in the taker's thread (it
// sleeps): 0 when done (the mark cleared; the erase count is left as the
// header on flash has it), else an error, and the segment is left as it
// was for the erase thread (-EAGAIN at once for one marked SEGD_F_USB_STALE).
int btu_erase_before_use(ftl_instance *fi, segment_descriptor *sd);
// Wakes the erase thread (a pool became eligible).
void btu_erase_wake(ftl_instance *fi);
// The erase nio's completion callback (set by btu_fseg_init_ds; its private
// area is {instance, segment being erased}).
void seg_erase_callback(nio *io, int result);
// Stores a row's bad-column mask (bits 0-11) and count in the segment's
// eb_cols word, under the segment lock.
void btu_eb_bad_col_bmap_set_seg(ftl_instance *fi, segment_descriptor *sd, u32 row, u32 mask);
// Tests only: when set, erase nios go here instead of ndm_submit_io (0, or
// the submission's error); the caller completes them through the nio's
// callback.
extern int (*ftl_erase_submit_override)(nio *io);

} // namespace ncxv3
