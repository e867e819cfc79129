// The block device's counters (`bdev_stats`) and the registers that show
// them: "bdev", "raw_stats", "bb_list", "diags" and "dw_info".
#pragma once

#include <cstddef>

#include "plat/sync.h"
#include "plat/types.h"

namespace ncxcommon
{
struct debugctrl;
struct proc_reg;
} // namespace ncxcommon

namespace ncxv3
{

struct fmm_bdev;

// 58 counters; a field's place is its index, which the listing, the
// clearing table and the tools go by. The paths add with atomics; the
// listing reads without a lock.
struct bdev_stats {
    atomic64_t reads_received;     // 0
    atomic64_t reads_processed;    // 1
    atomic64_t reads_failed;       // 2
    atomic64_t bytes_read;         // 3
    atomic64_t bytes_read_failed;  // 4
    atomic64_t rr_received;        // 5: reads of a read-modify-write
    atomic64_t rr_processed;       // 6
    atomic64_t rr_failed;          // 7
    atomic64_t bytes_read_rmw;     // 8
    atomic64_t unused9;            // 9
    atomic64_t writes_received;    // 10
    atomic64_t writes_processed;   // 11
    atomic64_t writes_failed;      // 12
    atomic64_t nio_resubmitted;    // 13
    atomic64_t bytes_written;      // 14
    atomic64_t bytes_write_failed; // 15
    atomic64_t bytes_padded;       // 16
    atomic64_t nio_alloc;          // 17: reset only when the device is made
    atomic64_t nio_freed;          // 18: reset only when the device is made
    atomic64_t unused19;           // 19
    atomic64_t rbdw_errors;        // 20
    atomic64_t raid_bio_recovered; // 21
    atomic64_t raid15_blocks;      // 22
    atomic64_t raid_recovered;     // 23
    atomic64_t unused24[3];        // 24-26
    // Conditional attribute updates by outcome: [0] outcome 2, [1] outcome
    // 1, [2] outcome 0 (use bdev_stats_cond_update).
    atomic64_t cond_update[3];    // 27-29
    atomic64_t cond_skip[3];      // 30-32: blocks skipped by map condition 0-2
    atomic64_t unused33[5];       // 33-37
    atomic64_t dpp_recovered;     // 38
    atomic64_t dpp_bio_recovered; // 39
    atomic64_t unused40[2];       // 40-41
    atomic64_t usb_bbr_blocks;    // 42
    atomic64_t c43;               // 43
    atomic64_t try_alloc_failed;  // 44
    atomic64_t splits;            // 45
    atomic64_t large_io_fc;       // 46
    atomic64_t wthru_nio_free;    // 47
    atomic64_t dw_nio_free;       // 48
    atomic64_t raw_reads;         // 49: steps of raw reads
    atomic64_t raw_read_iosz;     // 50
    atomic64_t raw_reads_cur;     // 51
    atomic64_t raw_writes_cur;    // 52
    atomic64_t c53[5];            // 53-57
};
#define BDEV_STATS_COUNT 58
static_assert(sizeof(bdev_stats) == BDEV_STATS_COUNT * 8);
static_assert(offsetof(bdev_stats, writes_received) == 10 * 8);
static_assert(offsetof(bdev_stats, nio_alloc) == 17 * 8);
static_assert(offsetof(bdev_stats, rbdw_errors) == 20 * 8);
static_assert(offsetof(bdev_stats, cond_update) == 27 * 8);
static_assert(offsetof(bdev_stats, cond_skip) == 30 * 8);
static_assert(offsetof(bdev_stats, dpp_recovered) == 38 * 8);
static_assert(offsetof(bdev_stats, usb_bbr_blocks) == 42 * 8);
static_assert(offsetof(bdev_stats, splits) == 45 * 8);
static_assert(offsetof(bdev_stats, raw_reads) == 49 * 8);
static_assert(offsetof(bdev_stats, c53) == 53 * 8);

// Counter `i` (below BDEV_STATS_COUNT).
static inline atomic64_t *bdev_stat(bdev_stats *s, u32 i)
{
    return reinterpret_cast<atomic64_t *>(s) + i;
}
static inline void bdev_stats_cond_update(bdev_stats *s, int outcome)
{
    if (outcome >= 0 && outcome <= 2) atomic64_inc(&s->cond_update[2 - outcome]);
}
// Whether a write to "bdev" clears counter `i`.
bool bdev_stat_cleared(u32 i);

// The record and the registers "bdev", "raw_stats" and "bb_list" of a new
// device (its feature is up); 0 or a negative errno with nothing left.
int bdev_init_stats(fmm_bdev *dev);
void bdev_deinit_stats(fmm_bdev *dev);
void stats_clear(fmm_bdev *dev);
// "diags", while the full FTL is up.
int bdev_init_diag(fmm_bdev *dev, ncxcommon::debugctrl *feature, ncxcommon::proc_reg *reg);
void bdev_deinit_diag(ncxcommon::proc_reg *reg);
// "dw_info", while the delayed-write groups exist.
int bdev_init_dw_info(fmm_bdev *dev);
void bdev_deinit_dw_info(fmm_bdev *dev);

} // namespace ncxv3
