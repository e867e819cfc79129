// Read-disturb counters: reads per erase block against a per-pool
// threshold chosen by the flash type and the pool's wear; a count past its
// threshold asks the bad-block handler to move the erase block's data.
#pragma once

#include "plat/kernel.h"
#include "proc_reg.h"

namespace ncxv3
{
struct ftl_instance;
struct ndm_zone_params;

struct rdwl_thr_row {
    u32 low_ec, high_ec, thr;
};
#define RDWL_TABLES 4
#define RDWL_ROWS 8
extern const rdwl_thr_row rdwl_thr_map[RDWL_TABLES][RDWL_ROWS];

struct rdwl_state {
    u32 *counts; // per erase block of the zone, from the page pool
    u64 counts_bytes;
    u32 *thr; // per pool
    u32 ebs;
    u32 pools;
    u32 ebs_per_pool;
    u32 pool_shift;
    u32 table;
    ncxcommon::proc_reg reg;
    u8 reg_up;
};

// Set: reads are not counted (the look-ups skip btu_rdwl_handle_read).
extern int rdwl_disable;

rdwl_state *rdwl_of(ftl_instance *fi);
// The table a flash type selects (table 0, logged, for an unknown type).
u32 rdwl_table_of(ftl_instance *fi, u32 flash_type);

int btu_rdwl_init(ftl_instance *fi, ndm_zone_params *zp);
void btu_rdwl_deinit(ftl_instance *fi);
// One read (two with `dbl`) of erase block `eb`.
void btu_rdwl_handle_read(ftl_instance *fi, u32 eb, int dbl);
u32 btu_rdwl_get_cnt(ftl_instance *fi, u32 first_eb, u32 count);
void btu_rdwl_set_cnt(ftl_instance *fi, u32 first_eb, u32 count, u32 value);
void btu_rdwl_update_thr(ftl_instance *fi, u32 pool, u32 ec);
u32 btu_rdwl_get_thr(ftl_instance *fi, ndm_zone_params *zp, u32 ec);
// The segment headers' read counts seed the counters at start-up.
void btu_segh_rdwl_update_cnt(ftl_instance *fi);

} // namespace ncxv3
