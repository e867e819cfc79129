// The scheduler's per-drive and per-zone state: what the bring-up builds for
// each card the port layer brings up, and what every scheduler part, the card
// services and the FTL read through their handles. Types owned by one part
// of the scheduler are only named here; their own headers define them.
#pragma once

#include "fmm_debug.h"
#include "plat/kernel.h"
#include "plat/reboot.h"
#include "mpscq.h"
#include "port_services.h"
#include "sdf.h"

namespace ncxv3
{

struct port_card;
struct common_sb;      // superbuffer pool, completion ring, error queue
struct comp_state;     // completion nodes and their queues
struct sch_state;      // scheduler thread state
struct b2mu;           // bad-block unit
struct pemu;           // program/erase-count unit
struct device_monitor; // power and thermal throttling
struct mp_ctr_grp;     // per-CPU counter group
struct ncx_dma_pool;   // a zone's DMA buffers
struct scb_state;      // per-DU (sch_zone.h)
struct mscb_state;     // per multi-DU group (sch_zone.h)
struct wrgrp_state;    // per write group (sch_zone.h)
struct zone_layouts;   // sch_zone.h
struct wr_sram_entry;  // sch_zone.h
struct wl_ctx_type;
struct dumap_table; // sch_zone.h
struct du_ctrs;     // per-DU counters of a zone
struct pc_ctrs;     // per-controller byte counters
struct schan_ctrs;  // per-subchannel counter records
struct zone_desc;
struct sb_log_ring; // sch_regs.h

// Limits of one drive.
#define NDM_MAX_DRIVES 24
#define NDM_MAX_ZONES 2
#define NDM_MAX_DUS 192
#define NDM_MAX_MSCBS 96
#define NDM_MAX_COLS 8
#define NDM_MAX_DUS_PER_WRGRP 8
#define NDM_MAX_MSCBS_PER_WRGRP 4
#define NDM_DIAGS_BUF_BYTES 99396
#define NDM_LAST_ERR_ENTRIES 256 // slice x 16 + channel x 4 + subchannel
#define NDM_WR_SRAM_ENTRIES 768  // 16 slices x 4 channels x 12 blocks

// The last error of a subchannel, kept for management and the registers.
struct ndm_last_err {
    u32 valid;
    u64 zone_off;
    u32 flash_block;
    u8 eqe[32];
};

// A zone's read queues: reads are spread over them by outstanding count.
#define NDM_RD_QUEUES 12
struct rd_q {
    list_head list;
    u64 schan_map[2]; // bit p: position code p has a column of the queue's DUs
    u32 stat_first, stat_balanced;
    u32 lock; // 1 free
    u32 owner;
    void *caller;
    atomic_t outstanding;
};

// What a drive's scheduler keeps per DU for submission.
struct du_queue_rec {
    mpscq q;
    spinlock_t lock;
};

struct dev_instance {
    u32 drive_id;
    u32 format_ok;
    // Set under callback_mutex when the bring-up has finished: only then may
    // a registering FTL be told of the drive's zones (a later step can still
    // fail and free them). Cleared under it when a shut-down begins.
    u32 announce_ok;
    u32 temp_offline;
    u32 config_info;
    u32 cols_per_du;
    u32 rps;
    u32 slices_per_zone;
    u32 slice_mask;
    port_card *card;
    semaphore drive_sem;
    u8 *qformat;
    u32 qformat_len;
    struct sdf_state sdf_state;
    nand_params params;
    int num_zones;
    zone_desc *zones[NDM_MAX_ZONES];
    int eb_shift;
    int eb_sch_shift;
    u32 chan_span;
    u32 pkt_mask, align_mask;
    u64 slice_bytes;
    u32 frozen;
    mp_ctr_grp *ctrs;
    struct b2mu *b2mu;
    struct pemu *pemu;
    semaphore diags_sem;
    u64 power_on[2];
    u32 rd_err_count[2];
    u32 thermal_shutdowns, zone_reconfigs, zone_secure_erases;
    device_monitor *dm;
    struct comp_state *comp_state;
    struct sch_state *sch_state;
    du_queue_rec du_queues[NDM_MAX_DUS];
    ncxcommon::debugctrl *feature;
    port_card *persist_card;
    common_sb *sb_pool;
    atomic_t comp_thr_timeouts;
    notifier_block reboot_nb;
    u32 persist_pending;
    wr_sram_entry *wr_sram_table;
    const dumap_table *dumap;
    u32 dpt_credit, dpt_credit_cur;
    u32 rd_credit, wr_credit, er_credit;             // current: what commands carry
    u32 rd_credit_cfg, wr_credit_cfg, er_credit_cfg; // configured: what throttling restores
    u8 *diags_buf;

    // Bring-up bookkeeping: the steps done, so that a failure or the
    // shut-down undoes exactly those (SCH_UP_* of sch_init.h).
    u32 up_steps;
    void *regs; // the drive's registers (their part's)

    // Read by the card services and the error-queue processing.
    char name[20];                 // the drive name
    struct pc_ctrs *pc_ctrs;       // per-controller counters
    struct schan_ctrs *schan_ctrs; // per-subchannel counter records
    ndm_last_err last_err[NDM_LAST_ERR_ENTRIES];
    u32 unrecovered_errs, recovered_errs;

    struct sb_log_ring *sb_log; // the superbuffer log, when enabled
    u32 comp_rr; // submission: the completion queues' round robin
};

struct zone_desc {
    u8 zone_index;
    u8 phys_index;
    char name[10];
    dev_instance *dev;
    u64 start;
    u64 size;
    u64 du_bytes;
    u8 ncols;
    u8 ncols_rep;
    u8 stripe_cols;
    u8 row_width;
    u32 rps;
    u8 channels;
    u8 num_dus, num_mscbs, num_wrgrps;
    u8 dual_plane;
    u8 dies;
    u8 skip_row, skip_at;
    u8 rd_per_wr;
    u32 du_rd_page, du_wr_page, du_eb;
    u32 slice_mask;
    u32 caps;
    mscb_state *mscbs;
    scb_state *scbs;
    wrgrp_state *wrgrps;
    zone_layouts *layout;
    void *errsim;
    u8 *scratch_buf;
    int rps_shift;
    u32 rd_per_eb;
    int eb_shift_adj;
    u8 rd_per_wr2;
    wl_ctx_type *wl_ctx_types;
    u64 num_wl_ctx_types;
    u32 ecc_enable;
    u32 format_ok, config_ok;
    // The fix-up's markers: the last complete write block and its erase
    // block, the latter keyed with its DU (DU << 32 | erase block).
    u64 fixup_wb, fixup_eb;
    u32 wr_sram_blocks;
    u32 has_meta_blk;
    int meta_blk;
    wait_queue_head_t stab_wait, fixup_wait;
    atomic_t stab_inflight, fixup_inflight;
    // Padding writes reading a buffer of `wl_ctx_types`: the buffers are
    // freed only when none is left (lowered and woken under the lock).
    spinlock_t wl_pad_lock;
    atomic_t wl_pad_inflight;
    list_head zone_list;
    spinlock_t zone_list_lock;
    ncx_dma_pool *dma_pool;

    // Read by the counters and the completion paths.
    struct du_ctrs *du_ctrs;
    atomic_t pending_ios;

    // Open command contexts of the FTL on this zone.
    spinlock_t cmd_ctx_lock;
    s32 cmd_ctx_count;

    rd_q rdq[NDM_RD_QUEUES];
};

} // namespace ncxv3
