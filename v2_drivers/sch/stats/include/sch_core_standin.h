// What the statistics registers read of the scheduler core's objects (the
// drive's scheduler state, its scheduling blocks, DUs, write groups,
// completion state and mtag records). The scheduler state
// (zone/include/sch_state.h) holds the scheduling-block, DU, write-group
// and mtag records below as its own; the rest stays a stand-in until its
// part of the core lands. The values are the core's to keep; the
// registers only print them.
#pragma once

#include "b2mu_v2.h"
#include "port_card.h"
#include "pemu_v2.h"
#include "sch_qformat.h"
#include "sch_support.h"

namespace ncxv2
{

#define SCH_ST_MAX_CTRLRS 2
#define SCH_ST_MAX_ZONES 8
#define SCH_ST_MAX_COLS 4      // columns of a DU
#define SCH_ST_HIST_COLS 8     // columns of the histograms
#define SCH_ST_MAX_SRAM_BLKS 6 // write-SRAM blocks of a column
#define SCH_ST_DUS_PER_MSCB 4
#define SCH_ST_DUS_PER_WRGRP 4
#define SCH_ST_MAX_STAGS 8
#define SCH_ST_WL_CTX 8
#define SCH_ST_PG_TYPES 9
#define SCH_ST_SLICES 16

// The statistics block of an mtag record.
struct mtag_stats {
    u64 ctr0_exp; // responses expected
    u64 ctr0_got; // responses received
    u64 err_resp[SCH_ST_MAX_STAGS];
    u64 forced_err_resp[SCH_ST_MAX_STAGS];
};

struct tagpool;
struct msc_req;
// The most mtags one request holds: a double-plane whole-block write takes
// one a row of both planes.
#define MTAG_LIST_MAX 32
struct mtag_record {
    mtag_stats stats;
    u32 fep_pend_stag_mask; // front-end sub-tags pending
    const tagpool *pool;    // the pool the mtag belongs to
    u8 opq_type;            // 0 queue block, 1 write queues, 2 erase queue
    // The issue side's: the request the mtag serves, its error and
    // no-status stags, and on the first mtag a request took the list of
    // all it took (that one last).
    msc_req *owner_req;
    u32 err_bitmap, nostat_stag_mask;
    u16 list[MTAG_LIST_MAX];
    // The error queue's entries read ahead for each stag (err/).
    err_queue_info park[SCH_ST_MAX_STAGS];
};

struct sch_mdb;
struct sch_mscb;

// What a write group keeps for the registers (set by
// sch_init_mscb_wrgrp_stats).
struct wrgrp_stats {
    u32 last_sram_user[SCH_ST_MAX_SRAM_BLKS][SCH_ST_MAX_COLS]; // operation class
    u32 last_scan_op;
    s32 last_scan_du;
    u32 last_issue_op;
    s32 last_issue_du;
};

struct sch_wrgrp {
    u32 id;
    u32 global; // index in the drive's registry
    u32 ndus;
    sch_mdb *dus[SCH_ST_DUS_PER_WRGRP];
    u32 sram_blks_per_col;
    int has_sub_blk_pool; // the DW-Commit extra pool "sub_blk_be_wr"
    wrgrp_stats stats;
};

// A DW context of one column, as "dumisc" shows it.
struct dw_col_ctx {
    s32 state;
    u32 wr_issued;
    u32 wr_done;
    s32 blkb;
};
struct dw_ctx {
    dw_col_ctx col[SCH_ST_MAX_COLS];
    u32 plane_type_colmask;
};

// A word-line cache context of a DU.
struct wl_cache_ctx {
    u32 id;
    s32 latest_active_page;
    s32 plane_type; // 1 two-plane, 0 one
    u64 counter;
    s32 page_tobe_cached;
    u64 eb_skip_stab_wrs;
    u64 eufixup_writes;
    s32 cached_wb[SCH_ST_PG_TYPES];
    s32 cached_eb[SCH_ST_PG_TYPES];
};

// The five read-before-DW counts of a column.
enum { RDBDW_SUB, RDBDW_DONE, RDBDW_DATA, RDBDW_DATA_PCI, RDBDW_USER, RDBDW_COUNTS };

struct sch_mdb_stats; // sch_stats.h

struct sch_mdb {
    u32 du;     // DU number in its zone
    u32 global; // global DU index
    u32 zone;   // index of its zone in the drive
    sch_mscb *mscb;
    sch_wrgrp *wrgrp;
    sch_mdb_stats *stats; // the holder, set by the core
    tagpool *be_wr;
    mpscq wrq;
    stq nondw_holdq, overlap_nondw_holdq;
    // dumisc's snapshot of the core's state.
    dw_ctx dw_info, overlap_dw_info;
    // The normal DW context's column states where the core keeps them
    // apart from dw_info (its state machine's words), else none.
    const u32 *dw_state;
    s32 overlap_dw_active;
    s32 rdb_blkb[SCH_ST_MAX_COLS];
    u32 rdb_flags[SCH_ST_MAX_COLS];
    s32 rdb_user_refcnt, rdb_is_dp;
    u32 rdb_plane_type_colmask;
    u32 rdb_sram_ref[SCH_ST_MAX_COLS][SCH_ST_MAX_SRAM_BLKS];
    s32 last_auto_nondw_state;
    // The read-before-DW state and the recovery reads' marks where the core
    // keeps them, else none (the snapshot fields above and below are shown):
    // per column the held block base, its flags and the readers of each of
    // its SCH_ST_MAX_SRAM_BLKS SRAM blocks, one record every `stride` bytes.
    struct {
        const s32 *blkb;
        const u32 *flags;
        const u32 *sram_ref;
        u32 stride;
        const s32 *user_ref;
        const u8 *two_plane;
        const u16 *plane_type;
        const u16 *recov_mask;
        const u8 *recov_busy;
    } live;
    u32 last_scan_op, last_issue_op;
    s32 wrq_drain_fail_reason;
    u64 dwst_wait_wr_drain;
    s32 wow_candidate, last_esr, wow_esr_suppressed;
    u32 dw_recov_mask;
    s32 dw_recov_inprogress;
    u64 wait_user_dram_ref;
    s32 pend_commit_sp, pend_commit_dp, pend_nonewt_sp, pend_nonewt_dp, pend_er;
    s32 er_blocked_wr, er_blocked_stab_wr;
    u64 wr_count_er_unblock;
    u64 wr_submit, wr_drain, dp_wr_submit, dp_wr_drain;
    wl_cache_ctx wl[SCH_ST_WL_CTX];
};

struct sch_mscb {
    u32 global;
    u32 zone; // index of its zone in the drive
    u32 ctrlr;
    u32 ndus;
    sch_mdb *dus[SCH_ST_DUS_PER_MSCB];
    tagpool *rd, *urd, *er, *fewr, *dwst, *sub_blk_be_wr;
    dma_wrbuf *wrbufs; // get_num_wrbuf_pools of its zone
    mpscq rdq, nonrd_beq, erq;
    s32 rd_fe_be_overlap;
    u32 next_rd_sram[SCH_ST_MAX_COLS];
    s32 dw_alt_pbn[2];
    u32 er_blocked_rd;
    u64 rd_bytes_issued, rd_bytes_er_unblock, er_blocked_due_rd;
};

// The write group of a scheduling block (its first DU's).
static inline sch_wrgrp *get_wrgp_from_mscb_st(sch_mscb *m)
{
    return m->ndus && m->dus[0] ? m->dus[0]->wrgrp : nullptr;
}

// A column of a DU: where it lies on the flash.
struct sch_du_col {
    u32 msl; // its slice pair
    u32 channel, subchannel, die;
};
struct sch_zone_st {
    u32 number;
    u32 nmscbs, ndus;
    u32 cols; // per DU
    u64 slice_mask;
    int format_ok, phys_ok;
    int wl_cache; // the zone keeps a word-line cache
    int nwrbuf_pools;
    sch_du_col du_cols[64][SCH_ST_MAX_COLS];
};

// A completion queue's three counters.
struct compq_stats {
    u64 v[3];
};
#define SCH_ST_COMPQS 16
#define SCH_CQ_GLOBAL_CTRS 30
#define SCH_CQ_GRP_CTRS 20

struct sch_comp_state {
    u32 nnodes;
    u32 node_ids[1];
    s32 intr_pending, force_wake_pending;
    u64 force_wake_ts, next_rr_node, next_mopup_node;
    s32 force_issue_pending, dcq_pending, timeout_kicks;
    u64 rearm_intr_cycles;
    u64 intr_got;
    u64 threshold_reached, no_pending_resp, thr_stuck, thr_intr_rearm, pending_resp;
    u64 overloaded_map;
    // The global statistics: 30 counters, one of them a 32-bit marker.
    struct {
        u64 intr_processed, intr_while_pending, intr_inconsistencies, event_pending_timeouts,
            force_wake_cleared, force_wake_yields, inline_dcq, no_intr_resp, rdq_drain_yields;
        u64 rest[20];
        s32 marker; // -1 after a reset
        u32 pad;
    } g;
    mp_ctr_grp grp; // SCH_CQ_GRP_CTRS counters
    u64 old_resp_removal[SCH_ST_MAX_CTRLRS];
    u32 consecutive_kicks, rl_drain_needed, inst_pwr_throttle;
    u64 resp_pend_hw_update[SCH_ST_MAX_CTRLRS];
    u32 resp_removal_pend[SCH_ST_MAX_CTRLRS], err_removal_pend[SCH_ST_MAX_CTRLRS];
    compq_stats q[SCH_ST_COMPQS];
};
static_assert(sizeof(((sch_comp_state *)nullptr)->g) == SCH_CQ_GLOBAL_CTRS * 8);

// A write-SRAM block of the card.
struct sch_sram_blk {
    s32 state;
    s32 owner_du;
};

// The drive's diagnostics counters, as the "diags" register shows them
// (filled from the drive by diags_get_dev_counters).
struct sch_diags {
    u32 power_cycles, reboots;
    s32 unrecov_errors, recov_errors;
    u32 temp_shutdowns;
    s32 config_runs, secure_erases;
    u64 user_rd_bytes, user_wr_bytes;
    u32 temp_throttle_at_init, pwr_throttle_at_init;
    struct {
        u64 user_rd, user_wr, flash_rd, flash_wr, flash_er;
        s32 unrecov, recov;
    } zone[QF2_ZONES];
    u32 power_on_mins; // stored, plus the minutes since the driver started
};

struct dev_instance;

// The drive as the statistics read it.
struct sch_stats_dev {
    // The drive the view was made of: its diagnostics statistics and device
    // counters ("diags", "ospstats"). None: they show zeros.
    dev_instance *owner;
    u32 drive;
    u32 nctrlrs;
    u32 mtags[SCH_ST_MAX_CTRLRS];
    mtag_record *mtag_recs[SCH_ST_MAX_CTRLRS];
    u32 stags_per_mtag;
    u32 mtag_shift;
    u32 plane_shift;
    u32 slices_per_db;
    u32 clock_mhz;
    int formatted;
    u32 nzones;
    sch_zone_st *zones[SCH_ST_MAX_ZONES];
    u32 msl_slices[16][2];
    // Registries by global index.
    u32 nmscbs, ndus, nwrgrps;
    sch_mscb **mscbs;
    sch_mdb **dus;
    sch_wrgrp **wrgrps;
    sch_comp_state *comp;
    gworker *sch_worker;
    // The scheduler's event bits and flags.
    s32 rdq_event, erq_event, wrq_event, force_issue_event, force_issue_pending;
    s32 submitters_in_flight;
    // The scheduler state's own, when set: its five event bytes, its
    // force-issue flag and its submitters in flight (else the values above).
    const u8 *live_events;
    const u32 *live_force_issue_pending;
    const std::atomic<s32> *live_submitters;
    u32 dma_mode; // bit 0: DMA copies
    u64 dma_calib_ts;
    u8 *rd_mopup;                                  // one byte per DU
    u8 *wr_mopup;                                  // one byte per write group
    sch_sram_blk (*sram)[4][SCH_ST_MAX_SRAM_BLKS]; // [board][channel][block]
    b2mu_state *b2mu;
    pemu_state *pemu;
    qformat_dev *fmt;
};

} // namespace ncxv2
