// A drive's scheduler statistics: per-CPU counters per controller and per
// DU, time samples and histograms, and the registers under the drive's
// scheduler feature that show them and the scheduler's queues, tag pools
// and write-buffer pools.
#pragma once

#include "proc_reg.h"
#include "sch_core_standin.h"
#include "sch_ops.h"

namespace ncxv2
{

#define SCH_DEV_CTRS 21
#define SCH_DEV_CTR_RDQ_YIELDS 4
#define SCH_DEV_CTR_POLL_RQ 19
#define SCH_DEV_CTR_POLLED 20
#define SCH_OP_CLASSES 14 // statistics operation classes shown
#define SCH_CTRL_CTRS 15  // bytes done per class, then failed high-priority requests
#define SCH_CTRL_FAILED_HIPRIO 14
#define SCH_STATUS_CTRS 15
#define SCH_TIME_SAMPLES 9
#define SCH_TIME_NAME_LEN 20
#define SCH_DRIVE_REGS 12
#define SCH_DIAGS_BUF 328
#define SCH_OSP_BUF 98304
#define SCH_WL_BUF 98304

extern char duoptimes_str[SCH_TIME_SAMPLES][SCH_TIME_NAME_LEN];

// One DU's statistics of one operation class.
struct du_op_stats {
    mp_ctr submitted, completed;
    mp_ctr status[SCH_STATUS_CTRS];
    u64 notissued, skip_op, skip_bb, skip_factory_bb, skip_degraded;
    mp_ctr_grp times; // SCH_TIME_SAMPLES
    mp_ctr timing[4];
    u64 timing_rec[4][4]; // companion values of each timing counter
};

// The area of operation statistics sets the core provides: MDB index m's
// 14 sets follow those of indices 0 to m-1.
struct sch_op_stats_area {
    du_op_stats *sets;
    u32 count; // sets in the area
};

// The MDB counter array.
#define MDB_CTRS 425
#define MDB_RETRY_HIST 14 // + 16 x column + bucket
#define MDB_BCH_HIST 142  // + 32 x column + bucket
#define MDB_SKIP_RECON 398
#define MDB_LAST_OP 406 // two 32-bit markers
#define MDB_MIN_A 416   // 32-bit minimum
#define MDB_MIN_B 418   // 32-bit minimum
#define MDB_ER_BLOCKED_RD 419
#define MDB_ER_BLOCKED_WR 420
#define MDB_WOW_ISSUED 421
#define MDB_RD_POST_TEMPLATE 422

struct sch_mdb_stats {
    u64 *ctrs;                                // MDB_CTRS slots; 0-13 point at the sets
    u64 rdbdw[SCH_ST_MAX_COLS][RDBDW_COUNTS]; // read-before-DW counts per column
    ncxcommon::debugctrl *feature;            // for its set-up failures
};
static inline du_op_stats *mdb_op_set(const sch_mdb_stats *s, u32 k)
{
    return (du_op_stats *)(uintptr_t)s->ctrs[k];
}

// The statistics block of a drive.
struct sch_mtag_stats_desc {
    u32 ctrlr;
    struct sch_stats *blk;
    mtag_record *recs;
    u64 bytes;
};

enum sch_reg_idx {
    SR_SCH_STATS,
    SR_TPOOL,
    SR_DMAWRBUFS,
    SR_DUSTATS,
    SR_DUMISC,
    SR_DUOPTIMES,
    SR_DUMAP,
    SR_QSTATS,
    SR_CQSTATS,
    SR_DIAGS,
    SR_OSPSTATS,
    SR_WL_CACHE,
};

struct sch_stats {
    sch_stats_dev *dev;
    sch_mtag_stats_desc mtag_desc[SCH_ST_MAX_CTRLRS];
    mp_ctr_grp dev_ctrs; // SCH_DEV_CTRS
    mp_ctr ctrl_ctrs[SCH_ST_MAX_CTRLRS][SCH_CTRL_CTRS];
    u64 core_ctr; // the core's, not shown
    u64 sch_rdq_drain_yields;
    u64 dma_map_fails;
    u64 dma_map_align_fails;
    ncxcommon::debugctrl *feature;
    ncxcommon::proc_reg regs[SCH_DRIVE_REGS];
    ncxcommon::proc_reg mtag_regs[SCH_ST_MAX_CTRLRS];
};

void sch_stats_module_init(void);
// 0, or the errno of a counter or register (nothing left behind).
int sch_stats_init(sch_stats *st, ncxcommon::debugctrl *feature);
void sch_stats_cleanup(sch_stats *st);

// 0, -ENOMEM, or the errno of a counter (nothing left behind).
int sch_stats_init_mdb_stats(sch_mdb_stats *h, const sch_op_stats_area *area, u32 mdb_index);
void sch_stats_cleanup_mdb_stats(sch_mdb_stats *h);
// What a "dustats" write does for one DU.
void sch_stats_reset_mdb_stats(sch_mdb_stats *h);

int sch_stats_init_mscb_stats(sch_mscb *m);
void sch_stats_cleanup_mscb_stats(sch_mscb *m);
void sch_init_mscb_wrgrp_stats(sch_wrgrp *g);
void sch_stats_mtag_stats_reset(mtag_stats *s);
void sch_stats_reset_cq_global_stats(sch_comp_state *c);

// The registers' hooks.
int sch_stats_show(seq_file *m, ncxcommon::proc_reg *r, u64 *iter);
int tpool_show(seq_file *m, ncxcommon::proc_reg *r, u64 *iter);
int dmawrbufs_show(seq_file *m, ncxcommon::proc_reg *r, u64 *iter);
int dustats_show(seq_file *m, ncxcommon::proc_reg *r, u64 *iter);
int dumisc_show(seq_file *m, ncxcommon::proc_reg *r, u64 *iter);
int duoptimes_show(seq_file *m, ncxcommon::proc_reg *r, u64 *iter);
int dumap_show(seq_file *m, ncxcommon::proc_reg *r, u64 *iter);
int qstats_show(seq_file *m, ncxcommon::proc_reg *r, u64 *iter);
int cqstats_show(seq_file *m, ncxcommon::proc_reg *r, u64 *iter);
int diags_show(seq_file *m, ncxcommon::proc_reg *r, u64 *iter);
int ospstats_show(seq_file *m, ncxcommon::proc_reg *r, u64 *iter);
int wl_cache_show(seq_file *m, ncxcommon::proc_reg *r, u64 *iter);
int mtags_show(seq_file *m, ncxcommon::proc_reg *r, u64 *iter);

int sch_stats_write(ncxcommon::proc_reg *r, u64 v, const char *text, int len, u64 *iter);
int tpool_write(ncxcommon::proc_reg *r, u64 v, const char *text, int len, u64 *iter);
int dmawrbufs_write(ncxcommon::proc_reg *r, u64 v, const char *text, int len, u64 *iter);
int dustats_write(ncxcommon::proc_reg *r, u64 v, const char *text, int len, u64 *iter);
int duoptimes_write(ncxcommon::proc_reg *r, u64 v, const char *text, int len, u64 *iter);
int qstats_write(ncxcommon::proc_reg *r, u64 v, const char *text, int len, u64 *iter);
int cqstats_write(ncxcommon::proc_reg *r, u64 v, const char *text, int len, u64 *iter);
int wl_cache_write(ncxcommon::proc_reg *r, u64 v, const char *text, int len, u64 *iter);

} // namespace ncxv2
