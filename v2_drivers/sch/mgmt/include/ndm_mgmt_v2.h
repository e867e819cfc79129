// The drive's diagnostics statistics, their copy in NOR partition 8 (the
// NOR statistics record), management module 1 and the four registers
// "info", "format", "stats" and "credits" of the second-generation
// scheduler.
#pragma once

#include "ndm_mgmt_frame.h"
#include "nor_mig.h"
#include "sch_nor_stats.h"
#include "sch_dev.h"

namespace ncxv2
{

// ---- the per-DU operation statistics the core keeps
#define DIAGS_STATS_IDX 14 // operation statistics indexes (msc_req_stats_opstr)
#define DIAGS_CLASSES 3    // reads, writes, erases
#define DIAGS_SLICE_CTRS 10
#define DIAGS_HW_CTRS 7 // A-G

// One column of a DU: per statistics index the operations issued, the
// samples taken, the ten counters of each of its two slices (0: sampled
// cycle sum) and the seven hardware status counters.
struct diags_col_stats {
    u64 issued[DIAGS_STATS_IDX];
    u64 samples[DIAGS_STATS_IDX];
    u64 slice_ctr[DIAGS_STATS_IDX][2][DIAGS_SLICE_CTRS];
    u64 hw[DIAGS_STATS_IDX][DIAGS_HW_CTRS];
};
struct diags_du_stats {
    diags_col_stats col[ZN_MAX_COLS];
};

// One collation entry: (slice, channel, subchannel, class).
enum { DS_OPS, DS_CYCLES, DS_BYTES, DS_C6, DS_C7, DS_C1, DS_C4, DS_C5, DS_C8, DS_SUMS };
struct diags_sum {
    u64 v[DS_SUMS];
};
static_assert(16 * 4 * 4 * DIAGS_CLASSES * sizeof(diags_sum) <= NDM_DIAGS_AREA);
inline diags_sum *diags_entry(u8 *area, u32 slice, u32 ch, u32 sch, u32 cls)
{
    return (diags_sum *)area + ((slice * 4 + ch) * 4 + sch) * DIAGS_CLASSES + cls;
}

// The drive's device counters: what the NOR record restored, and the
// counts kept since.
struct diags_dev_state {
    u32 power_on_mins; // restored
    u64 bringup_secs;
    u32 power_cycles, reboots;
    u32 temp_shutdowns; // restored; the drive's events are added
    u32 unrecov_errors, recov_errors;
    u32 config_runs, secure_erases; // restored; the drive's events are added
    u32 reserved_events;
    u32 temp_throttle_at_init, pwr_throttle_at_init;
    u64 stats_stamp_us; // when the statistics were last reset
    u32 ndus;
    diags_du_stats *du; // per global DU
};

// What an issued operation counts for the drive's diagnostics, from any
// issuing thread without a lock: one operation of statistics index `idx`
// on column `col` of the DU numbered `du` across the drive's zones, and the
// flash bytes it moves in its zone's statistics slot (zones 0 and 1).
#define NDM_ZSTAT_FLASH_RD 0
#define NDM_ZSTAT_FLASH_WR 1
#define NDM_ZSTAT_FLASH_ER 2
inline void diags_count_zone_bytes(dev_instance *dev, u32 zone, u32 which, u64 bytes)
{
    if (!dev || zone >= NDM_ZONE_STAT_SLOTS || which >= NDM_ZONE_STAT_CTRS) return;
    mp_ctr *c = &dev->zstats[zone].ctr[which];
    if (c->slots) mp_ctr_add(c, bytes);
}

inline void diags_count_col(dev_instance *dev, u32 du, u32 col, u32 idx)
{
    diags_dev_state *ds = dev ? dev->diags : nullptr;
    if (!ds || !ds->du || du >= ds->ndus || col >= ZN_MAX_COLS || idx >= DIAGS_STATS_IDX) return;
    __atomic_add_fetch(&ds->du[du].col[col].issued[idx], 1, __ATOMIC_RELAXED);
}

// ---- the diagnostics record (payload of the management operation)
#define DIAGS_REC_LEN 99396
#define DIAGS_ENTRY_LEN 64
#define DIAGS_OFF_PAGE 98304
#define DIAGS_OFF_EB 98308
#define DIAGS_OFF_CLOCK 98312
#define DIAGS_OFF_SPDB 98316
#define DIAGS_OFF_UUID 98320
#define DIAGS_OFF_FROZEN 98328
#define DIAGS_OFF_DEGRADED 98332
#define DIAGS_OFF_ACTIVE 98396
#define DIAGS_OFF_BB_GOOD 98460
#define DIAGS_OFF_BB_BAD 98524
#define DIAGS_OFF_BB_GROWN 98588
#define DIAGS_OFF_PE_AVG 98652
#define DIAGS_OFF_PE_LIFE 98716
#define DIAGS_OFF_PE_TOTAL 98780
#define DIAGS_OFF_PE_MAX 98788
#define DIAGS_OFF_PE_MIN 98792
#define DIAGS_OFF_100 98796
#define DIAGS_OFF_DEV 98800 // user read bytes .. the reserved event counter
#define DIAGS_OFF_POWER_ON 98816
#define DIAGS_OFF_THROTTLE 98852 // thermal, power counts; states; level; threshold
#define DIAGS_OFF_NDUS 98876
#define DIAGS_OFF_DEG1 98880
#define DIAGS_OFF_DEGN 98944
#define DIAGS_OFF_ZONES 99008
#define DIAGS_ZONE_LEN 48
#define DIAGS_OFF_NPARTS 99104
#define DIAGS_OFF_PARTS 99108
#define DIAGS_PART_LEN 28
#define DIAGS_OFF_POS_SLICES 99332

extern s32 diags_stats_index_map[DIAGS_STATS_IDX];

// Sets up and releases the drive's diagnostics state (its DU statistics).
int diags_dev_init(dev_instance *dev);
void diags_dev_cleanup(dev_instance *dev);
void diags_one_du_collate(dev_instance *dev, u32 du, u8 *scratch);
// The same statistics by slice, subchannel and die for "ospstats": per
// (slice, subchannel, die, class) DIAGS_BY_DIE_VALUES u64 values: 0
// operations, 1 estimated cycles, 2 bytes, 3-9 the slice counters of those
// numbers.
#define DIAGS_BY_DIE_VALUES 16
void diags_one_du_collate_by_die(dev_instance *dev, u32 du, u64 *buf);
// The drive's device counters as the "diags" register shows them.
void diags_get_dev_counters(dev_instance *dev, sch_diags *out);
// Builds the record (DIAGS_REC_LEN bytes): 0 or the erase-count scan's
// failure.
int diags_get_stats(dev_instance *dev, u8 *rec);
u32 diags_get_power_on_mins(dev_instance *dev);
// The management request's count of missing slice positions of degraded
// DUs per DB.
void diags_add_degraded(dev_instance *dev, u8 *rec);
// The hardware status of one DU of a zone: `out` gets one 56-byte element
// per column. 0 or -22.
int ndm_get_hw_status(zone_desc *zone, u32 type, u32 du, u8 *out);

// ---- the NOR statistics record (sch_nor_stats.h); version 4, read only
#define NOR_STATS_V4_LEN 208928
#define NOR_STATS_V4_TYPE 4000
#define NOR_STATS_V4_ROWS 51

// ---- management module 1
int ndm_get_mgmt_op(const void *buf, u64 len);
int ndm_process_config_request(int drive, u32 arg, const u8 *payload);
int ndm_process_set_power(int drive, const char *name, u32 arg, const u8 *payload);
int flash_format(dev_instance *dev, const char *text);

// ---- the registers
void proc_reset_stat_counters(dev_instance *dev);

} // namespace ncxv2
