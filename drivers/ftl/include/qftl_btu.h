// The FTL of one card zone: the instance every qftl_* and btu_* call takes
// first, its basic bring-up and tear-down.
#pragma once

#include <cstddef>

#include "btu_errstats.h"
#include "btu_gc.h"
#include "btu_seg.h"
#include "fmm_log.h"
#include "ftl_mgmt_req.h"
#include "ndm_api.h"
#include "plat/kernel.h"
#include "proc_reg.h"
#include "wb_layout.h"

namespace ncxcommon
{
struct debugctrl;
}

namespace ncxv3
{
struct fmm_bdev;
struct ftl_superblock;

// ---- state word (under state_lock)
#define FTL_ST_READONLY 0x1u
#define FTL_ST_UNCLEAN 0x2u
#define FTL_ST_REBUILD 0x4u
#define FTL_ST_REBUILD_INIT 0x10u
#define FTL_ST_OFFLINE 0x20u // administratively offline

// ---- feature flags (from the superblock)
#define FTL_FEAT_QUORL 0x1ull
#define FTL_FEAT_TAZO 0x2ull
#define FTL_FEAT_SPARSE 0x4ull
#define FTL_FEAT_DATTR1 0x40ull
#define FTL_FEAT_DATTR2 0x80ull
#define FTL_FEAT_PLENX 0x100ull
#define FTL_FEAT_WLC 0x4000ull

// The instance's copy of a DU's zone entry.
struct du_record {
    u16 flag; // bit 0 present
    u16 wrgrp;
    u16 wow_grp;
    u16 degraded_cols;
    u8 recon_cols;
    u8 fast_du;
};
static_assert(sizeof(du_record) == 10);

// The first 16 bytes of FTL meta area 0: bounds of the superblock region.
struct __attribute__((packed)) sb_location_record {
    u64 first;
    u64 last;
};
static_assert(sizeof(sb_location_record) == 16);
static_assert(offsetof(sb_location_record, last) == 8);

// Word-line context types, in slot order.
enum { WLC_DATA, WLC_USB, WLC_GC, WLC_MTLOG, WLC_L0, WLC_L1, WLC_SEGH, WLC_TYPES };
#define WLC_TAG(t) ((u8)(0xB0 + (t)))

typedef void (*wl_fill_fn)(ftl_instance *fi, void *buf, u32 len);
struct wl_ctx_template_slot {
    wl_ctx_type *type;
    wl_fill_fn fill;
    u32 type_id;
    u32 flag[2];
};
struct wl_ctx_template_table {
    wl_ctx_template_slot slot[WLC_TYPES];
};

struct wl_fixup_targets {
    u32 segh_eb[2];
    u32 l1_seg;
    u32 l0_seg;
    u32 mtlog_seg;
    u32 *targets;   // per DU: data, GC, USB segment
    u32 *wbs;       // per DU: ebs_per_seg of the data target, then of the GC target
    u16 *col_masks; // same shape as wbs
    u32 stabilised;
};

struct pool_bmap {
    u64 w[2];
};
enum {
    PB_INUSE,
    PB_DU_META_WRGRP,
    PB_SKIPPED,
    PB_SAMPLED,
    PB_ERASE,
    PB_META,
    PB_SEGH,
    PB_SB,
    PB_RMAPL0,
    PB_RMAPL1,
    PB_WRWL,
    PB_BLOCKED,
    PB_MB,
    PB_DIE,
    PB_COUNT
};

#define FTL_MAX_POOLS NDM_ZP_MAX_DUS
#define FTL_PAGE_INFO_ROWS 6

// What the bring-up steps record so that a failure undoes exactly them.
enum ftl_up_step : u32 {
    FTL_UP_RAID5 = 1u << 0,
    FTL_UP_REBUILD = 1u << 1,
    FTL_UP_SUPER = 1u << 2,
    FTL_UP_WLC = 1u << 3,
    FTL_UP_CAPMASK = 1u << 4,
    FTL_UP_ASEG = 1u << 5,
    FTL_UP_SEG = 1u << 6,
    FTL_UP_ALT = 1u << 7,
    FTL_UP_TRANS = 1u << 8,
    FTL_UP_RMAP = 1u << 9,
    FTL_UP_MTLOG = 1u << 10,
    FTL_UP_NS = 1u << 11,
    FTL_UP_BBH = 1u << 12,
    FTL_UP_WLC_REG = 1u << 13,
    FTL_UP_LAYOUT = 1u << 14,
    FTL_UP_FLASH = 1u << 15,
};

struct sb_flash_ops;
struct wl_pool;
struct aseg_state;
struct alt_write_location;
struct nio;
struct recon_ctx;

struct ftl_instance {
    // identity and zone geometry
    char name[20];
    char serial[17];
    ftl_superblock *superblock;
    u32 dev_id;
    u32 zone_index;
    u32 flash_type;
    const u8 *page_info; // 64-byte row of ftl_eb_page_info, null for an unknown type
    u32 wb_size, plane_wb_size, wb_data_size;
    u32 rb_size;
    u32 slice_rb_unit;
    u32 write_blocks;
    u32 eb_size;
    u32 pool_count;
    u32 bad_pools, max_write_pools;
    u32 raid;
    u64 feature_flags;
    u32 wb_hdr_rbs;
    zone_desc *zone;
    u32 alt_enabled;
    u32 dev_caps;
    // derived geometry (superblock)
    u32 blks_per_eb, blks_per_seg, seg_shift, wbs_per_seg, ebs_per_seg;
    u32 blks_per_wb, data_blks_per_wb, wb_hdr_blks, reserved_blks_per_wb;
    u32 wbs_per_eb, rbs_per_eb;
    u32 planes;
    u32 cap_sdw, cap8, cap10, cap11;
    u32 slices, slice_wb_size, slice_rb_size;
    u32 meta_copies, map_copies;
    u32 rmap_bytes_per_seg, rmap_usable_bytes_per_seg;
    u32 ec_window, seq_window;
    u32 wb_hdr_size;
    u32 seg_size, blk_size, sec_size, blk_shift;
    u32 total_segs, logical_segs, data_segs;
    u32 gc_rsrvd, spare_rsrvd, segh_rsrvd;
    u32 bad_eb_count, bad_col_eb_count;
    // Serialises the markings of rows (ftl_mark_bad): a row's count moves
    // once however many threads mark it at the same time.
    struct mutex mark_bad_lock;
    // bad-block budget (bytes)
    u64 usable_eb_bytes, usable_seg_bytes, col_loss_bytes;
    u64 bb_reserve_bytes, static_bad_bytes, bb_limit, bb_warning_limit;
    int map_bufs;
    u64 create_time;
    u64 up_time;  // time of day at bring-up, seconds (read atomically: tests move it)
    u64 up_tick;  // jiffies / 100 at bring-up
    u32 low_reserve_warn;
    // rebuild (stand-in state until the rebuild code lands)
    u32 rebuild_active;
    u32 rebuild_multi;
    u8 failing_slice[FTL_MAX_POOLS];
    // word-line caching
    wl_ctx_template_table *wlc_table;
    wl_fixup_targets *fixup;
    u32 wlc_records_read[WLC_TYPES];
    // superblock region and segment-header area
    u64 sb_first, sb_last;
    u64 segh_start[2], segh_end[2];
    u32 seed;
    u64 device_size, lsize, pool_size;
    u32 app_rsrvd, api_mode, gc_spare_pct;
    u64 app_blk_size;
    ncxcommon::proc_reg reg_wlc_info;
    ncxcommon::proc_reg reg_layout;
    ncxcommon::proc_reg reg_headers;
    ncxcommon::proc_reg reg_quorl_headers;
    ncxcommon::proc_reg reg_sb;
    spinlock_t state_lock;
    u32 state;
    u8 running;
    u8 fmap_read_state;
    fmm_bdev *bdev;
    u8 uuid[16];
    u32 copy_records, copy_count, copy_size;
    segment_descriptor *segs;
    segment_end_marker end_marker; // the in-memory image
    pool_bmap bmap[PB_COUNT];
    u32 rsv_rmapl0, rsv_rmapl1, rsv_wrwl;
    ncxcommon::debugctrl *dbg;
    // The mirrored metadata flash path (superblock, segment-header area):
    // the zone's own (ftl_flash_attach) or a test's.
    const sb_flash_ops *flash;
    void *flash_priv;
    void *raid_stacks;
    // State of the modules that hang off the instance (ftl_standin.h).
    void *mod[16];
    du_record du[FTL_MAX_POOLS];
    u8 layout_type;
    wb_layout_object *wbl_default, *wbl_bbr;
    wb_layout_object *wbl_slot[2][2]; // [bad columns][variant]
    int (*force_commit)(void *arg, u32 pool, u32 kinds, u32 f, u32 g);
    void *force_commit_arg;
    semaphore force_commit_sem;
    u32 up_steps; // ftl_up_step
    u32 cap_mask_set;
    // free, dirty and bad segments (btu_fseg.h)
    wl_pool *wl_pools;
    spinlock_t fseg_lock;
    atomic_t free_segs, dirty_segs, ee_pools, bad_segs;
    atomic_t passive_segs, usb_passive_segs;
    atomic_t free_bbr_ebs, free_bad_ebs;
    u32 cache_thr;          // nothing sets it
    u32 segs_reworked_free; // free segments dirtied for a failed column
    wait_queue_head_t free_wq;
    u32 rdwl_update;
    u64 valid_blocks; // valid blocks of the forward map (atomic)
    u64 valid_cls[5]; // of them, per class 0 to 4 (atomic)
    ncxcommon::proc_reg reg_alloc_stats, reg_pools, reg_wrwl_stats;
    // the erase thread (btu_erase.cc)
    task_struct *erase_thread;
    wait_queue_head_t erase_wq;
    u32 erase_credits, erase_credits_max;
    atomic_t erase_inflight, erase_completed;
    nio *erase_done; // completed erases, last in first out
    u32 erased;
    u32 *delayed_segs;
    u32 delayed_len;
    u32 erase_pos;
    u32 erase_errs;
    u32 segs_reworked_erase;
    // immediate/forced syncs, their list lengths, total, bogus
    u32 erase_hdr_stats[6];
    // active segments and pool selection (btu_aseg.h)
    spinlock_t aseg_lock;
    aseg_state *aseg;
    u32 full_steps; // what the full stage set up (btu_full.cc)
    // Garbage collection (../gc/btu_gc.h).
    gc_ctx gc;

    // ---- the facade: map updates, references, callbacks (btu_facade.cc)
    u64 reads;          // mapped read look-ups ("read" in "stats")
    u32 repeat_updates; // updates of a block already in the bitmap

    // ---- statistics registers and reports (btu_report.cc)
    ncxcommon::proc_reg reg_stats, reg_info, reg_du_params;
    // "dpp_stats": its descriptor (the register's data is this block) and
    // the twelve failed data-attribute checks, relocation reads 1-7, user
    // reads 8-12.
    struct dpp_stats_block {
        ncxcommon::proc_reg reg;
        u64 ctr[12];
    } dpp_stats;
    u32 report_regs; // how many of the four are registered
    // Read errors by where they were met (the error paths raise them);
    // erase and write errors of the segment-header area and the superblock
    // are counted by those modules, the erase path's in erase_errs.
    u32 ce_bbr_reads, ce_data_reads, ce_usb_bbr_reads, ce_mtlog_reads, ce_usb_meta_reads;
    u32 ce_segh_reads, ce_sb_reads, ce_rmapl0_reads, ce_rmapl1_reads;
    u32 ue_data_reads, ue_data_unrecovered;
    u32 we_meta_first, we_data_first, we_rmapl0, we_rmapl1;
    u32 pages_skipped; // nothing raises it
    // What GC keeps for the reports; 0 (and no rate controller) until it lands.
    int gc_active;
    u64 gc_blocks_moved;
    int gc_valid_blocks, gc_invalid_blocks;
    u32 gc_rl_id;
    // The block device's caching counters and thresholds.
    u32 cache_dirty, cache_rec_l, cache_rec_m, cache_rec_h;
    // The sector-level table's: 1 while an entry has reached its sequence
    // limit (cleared by the map's start; nothing sets it until it lands).
    u32 usb_seq_hit_state;
    u32 usb_seq_hits; // sector writes that met the limit (atomic)
    u32 cache_rec_thr_hi, cache_rec_thr_lo;

    // ---- sector-granular metadata and start-up scan (btu_usb_*.cc)
    u32 *usb_meta_offset_table; // per sector slot its record's offset, then the mirrors'
    u32 usb_data_len, usb_meta_len, usb_n;
    u32 usb_scan_stats[9]; // usb_scan_ctx counters (btu_usb.h)
    ncxcommon::proc_reg reg_usb_scan_stats;

    // ---- the rest of the full stage (btu_full.cc)
    // Serialises die failures reported while running; the start-up pass
    // over degraded columns runs before anyone else could and skips it.
    semaphore die_sem;
    // The rebuild code's verdict on the metadata rebuild (nothing sets it
    // until that code lands).
    u32 rebuild_meta_failed;
    // State of the later services the full stage starts.
    void *full_mod[8];

    // ---- die failures (btu_die.cc)
    // Segments handed to btu_relocate_seg for a failed column.
    u32 relocated_segs;

    // ---- alternate write locations (btu_alt.cc)
    alt_write_location *alt; // from the basic stage's alternates step on
    u32 alt_recovered[2];    // recorded redirections to ALT1, to ALT2

    // ---- error statistics and "bb_stats" (btu_errstats.cc)
    ftl_err_stats err;
    ncxcommon::proc_reg reg_bb_stats;
    u8 bb_stats_up;

    // ---- read reconstruction (../bb/btu_rd_resubmit.cc)
    recon_ctx *recon;
};

// The descriptor of the segment that holds `pbn`.
inline segment_descriptor *seg_of(ftl_instance *fi, u32 pbn)
{
    const u32 s = pbn >> fi->seg_shift;
    FMM_ASSERT(fi->segs && s < fi->total_segs);
    return &fi->segs[s];
}

// Feature 0x80 gives data-attribute type 2, else 0x40 type 1, else 0.
u32 ftl_dattr_type(u64 features);
// Copy geometry of the mirrored metadata from the slice count.
void ftl_copy_geometry(ftl_instance *fi);
// Logs the READ-ONLY message once and the reason, then sets the bit.
void btu_set_readonly(ftl_instance *fi, const char *reason);
bool btu_is_readonly(const ftl_instance *fi);
// The state word as other threads may be changing it (the read-only bit).
inline u32 btu_state(const ftl_instance *fi)
{
    return __atomic_load_n(&fi->state, __ATOMIC_RELAXED);
}

// Identity and geometry of a zone into a zeroed instance, as the bring-up
// and the format both start: 0, or -EINVAL for a zone record the instance
// cannot describe.
int ftl_fill_from_zone(ftl_instance *fi, fmm_bdev *bdev, ncxcommon::debugctrl *dbg,
                       zone_desc *zone, const ndm_zone_params *zp);

ftl_instance *qftl_init_basic_ftl(fmm_bdev *bdev, ncxcommon::debugctrl *dbg, zone_desc *zone,
                                  ndm_zone_params *zp, u64 *blk_size, u64 *sec_size, u64 *lsize,
                                  u64 *app_blk_size, u32 *raid, u32 *wb_hdr_rbs,
                                  u32 *spare_fb_per_wb, int *err, void *pass1, void *pass2,
                                  u32 *app_rsrvd, u32 *api_mode, int map_bufs, u32 *dattr_type);
void qftl_deinit_basic_ftl(ftl_instance *fi, ndm_zone_params *zp, int clean);

// The full stage on a basic one (btu_full.cc): the forward map, the
// segment services, the start-up repairs, the threads, the registers, a
// pending rebuild; 0 (also when its last wait gave up and left the instance
// read-only) or the failing step's code with nothing of the stage left
// running. A zone stop runs btu_fseg_deinit_thread, qftl_deinit_write and
// qftl_deinit_full_ftl, then the basic tear-down. The writers' waits and
// the map-dump forwards are in btu_full.h.
int qftl_init_full_ftl(ftl_instance *fi, ndm_zone_params *zp, void *gc_arg1, void *gc_arg2);
void qftl_deinit_write(ftl_instance *fi);
void qftl_deinit_full_ftl(ftl_instance *fi);

// Formats a zone (the zone in the limited state, no instance): 0 or a
// negative errno; `req` is the prepare request (ftl_mgmt_req.h).
int qftl_btu_prepare(fmm_bdev *bdev, ncxcommon::debugctrl *dbg, zone_desc *zone,
                     ndm_zone_params *zp, const ftl_prepare_req *req);
// The format's checks of `req` against the zone alone, nothing touched: a
// caller refuses a request before it takes the zone down.
int qftl_btu_prepare_check(fmm_bdev *bdev, ncxcommon::debugctrl *dbg, zone_desc *zone,
                           ndm_zone_params *zp, const ftl_prepare_req *req);

// The zone's own mirrored metadata flash path (over nio): sets fi->flash
// and fi->flash_priv; 0 or -ENOMEM. Detach undoes it (nothing when unset).
int ftl_flash_attach(ftl_instance *fi);
void ftl_flash_detach(ftl_instance *fi);
// What the format and the bring-up call: the zone's own path, or, when a
// test has set `ftl_flash_override`, that table (nothing to detach).
extern const sb_flash_ops *ftl_flash_override;
int ftl_flash_open(ftl_instance *fi);
void ftl_flash_close(ftl_instance *fi);

// Feature bits every format sets besides word-line caching: 0x800 with
// `gc_map_enable`, 0x1000 with `seg_seq_enable`.
extern int gc_map_enable;
extern int seg_seq_enable;
// Test bench: zones formatted from now on run the sparse map with
// namespaces (the format request has no way to ask for it).
extern int format_sparse;
#define FTL_FEAT_GC_MAP 0x800ull
#define FTL_FEAT_SEG_SEQ 0x1000ull

// The word-line template table, the zone's contexts and the fix-up targets
// (0 or an errno, nothing left on failure); undone by the two below.
int wl_context_init(ftl_instance *fi);
void wl_context_types_deinit(ftl_instance *fi);
void wl_context_fixup_targets_deinit(ftl_instance *fi);
void wl_ctx_fill_template_data(ftl_instance *fi, void *buf, u32 len);
void wl_ctx_fill_template_gc(ftl_instance *fi, void *buf, u32 len);

// A superblock load's verdicts other than 0 as the errno the bring-up
// returns: 2 (another format version) -22, 3 (changed physical properties)
// and anything else positive -5; negatives pass unchanged.
int btu_super_verdict_errno(ftl_instance *fi, int verdict);

// The rows of the flash types' fast write blocks (contents belong to the
// alternate write locations).
extern const u8 ftl_eb_page_info[FTL_PAGE_INFO_ROWS][64];
extern u32 meta_copies;

} // namespace ncxv3
