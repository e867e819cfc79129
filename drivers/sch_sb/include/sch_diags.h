// The diagnostics statistics block: 99,396 little-endian bytes whose layout
// the drive's persisted base record and the diagnostics software data fields
// share. diags_get_stats adds the drive's own counts since the base was last
// persisted to the base values, and copies in the wear, zone configuration
// and throttling figures.
#pragma once

#include "plat/kernel.h"

#include "dm.h"
#include "ndm_dev.h"
#include "sch_ctrs.h"

namespace ncxv3
{

#define DIAGS_STATS_SIZE 99396
static_assert(DIAGS_STATS_SIZE == NDM_DIAGS_BUF_BYTES);
#define DIAGS_ZEROED 98304

// Field offsets.
#define DIAGS_TOTAL_READ_BYTES 32
#define DIAGS_TOTAL_WRITE_BYTES 32800
#define DIAGS_AVG_PE 98652         // u32 x 16, per DB
#define DIAGS_REMAINING_LIFE 98716 // u32 x 16, hundredths of a percent
#define DIAGS_PE_TOTAL 98780       // u64
#define DIAGS_PE_MAX 98788
#define DIAGS_PE_STAT 98792
#define DIAGS_CONST_100 98796
#define DIAGS_USER_READ_BYTES 98800  // u64
#define DIAGS_USER_WRITE_BYTES 98808 // u64
#define DIAGS_POWER_ON_MINS 98816
#define DIAGS_POWER_CYCLE_COUNT 98820
#define DIAGS_REBOOT_COUNT 98824
#define DIAGS_NUM_TEMP_SHUTDOWNS 98828
#define DIAGS_UNRECOVERABLE_ERRORS 98832
#define DIAGS_RECOVERED_ERRORS 98836
#define DIAGS_NUM_CONFIGS 98840
#define DIAGS_NUM_SECURE_ERASES 98844
#define DIAGS_NUM_FW_UPDATES 98848
#define DIAGS_NUM_TEMP_THROTTLE 98852
#define DIAGS_NUM_PWR_THROTTLE 98856
#define DIAGS_TEMP_THROTTLE_STATE 98860
#define DIAGS_PWR_THROTTLE_STATE 98864
#define DIAGS_PERF_RATIO 98868
#define DIAGS_WARN_TEMP 98872
#define DIAGS_CFG_COUNT 99104
#define DIAGS_CFG_ENTRY 99108 // 28 bytes each
#define DIAGS_CFG_ENTRY_SIZE 28
// Configuration entries that fit in the block.
#define DIAGS_CFG_MAX ((DIAGS_STATS_SIZE - DIAGS_CFG_ENTRY) / DIAGS_CFG_ENTRY_SIZE)
static_assert(DIAGS_CFG_MAX == 10);

#define DIAGS_DBS 16

// The P/E count manager's statistics, as far as the block shows them.
struct diags_pe_stats {
    u32 avg_pe[DIAGS_DBS];
    u32 remaining_life[DIAGS_DBS]; // hundredths of a percent
    u64 pe_sum[DIAGS_DBS];
    u32 max_pe;
    u32 last_word;
};

// One zone configuration entry, as ndm_get_diags_info gives it.
struct diags_zone_cfg {
    u64 start;
    u64 size;
    u64 slice_mask;
    u32 interleave; // without the RAID block
};
struct diags_cfg_info {
    u32 count;
    diags_zone_cfg entry[24];
};

// What diags_get_stats reads of a drive. Every pointer may be null: that
// source then adds nothing.
struct diags_sources {
    const u8 *base;          // the persisted base record, DIAGS_STATS_SIZE bytes
    const mp_ctr_grp *stats; // the drive statistics group
    const schan_ctrs *schan;
    u64 power_on_base_secs;
    u32 carried_mins;
    u32 temp_shutdowns, unrecoverable_errors, recovered_errors, configs, secure_erases;
    u32 slices_per_db;
    int (*pe_stats)(void *arg, diags_pe_stats *out); // pemu_get_stats
    void *pe_arg;
    void (*cfg_info)(void *arg, diags_cfg_info *out); // ndm_get_diags_info
    void *cfg_arg;
    const device_monitor *dm; // null when the drive has none
};

// Fills `block` (DIAGS_STATS_SIZE bytes). 0.
int diags_get_stats(const diags_sources *src, u8 *block);
// What the drive state holds of the sources: the base record
// (dev->diags_buf), the statistics group, the subchannel records, the
// power-on base (dev->power_on: seconds, carried minutes), the drive's own
// counts, slices per DB and the monitor. The P/E statistics and the zone
// configuration are left to the caller (pemu_get_stats,
// ndm_get_diags_info).
void diags_sources_of(const dev_instance *dev, diags_sources *src);
// Whole minutes since the base time (none when the clock is at or behind
// it) plus the carried minutes.
u32 diags_get_power_on_mins(u64 base_secs, u32 carried_mins);

} // namespace ncxv3
