// The FTL's statistics registers and its reports to the block device.
#pragma once

#include <cstddef>

#include "qftl_btu.h"

namespace ncxv3
{

// Registers "stats", "info", "du_params" (one entry per pool) and
// "dpp_stats", in this order: 0, or the failing registration's code with
// none of them left. Deinit removes them in the reverse order (nothing
// when they are not registered).
int btu_report_init(ftl_instance *fi);
void btu_report_deinit(ftl_instance *fi);

// The registers' show hooks ("wlc_info" is the basic bring-up's).
int ftl_wlc_info_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);
int ftl_stats_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);
int ftl_info_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);
int ftl_duparams_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);
int show_dpp_stats(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);

// Spare budget in erase blocks, as the block device hands it to the
// management caller unchanged.
struct __attribute__((packed)) ftl_usage_stats {
    u32 bb_budget;        // bb_limit / eb_size
    u32 bb_left;          // what the lost capacity leaves of it, 0 once exceeded
    u32 pending_relocate; // relocations the bad-block handler has waiting
};
static_assert(sizeof(ftl_usage_stats) == 12);
static_assert(offsetof(ftl_usage_stats, bb_left) == 4);
static_assert(offsetof(ftl_usage_stats, pending_relocate) == 8);

// Geometry and state for the management caller. The block device fills
// bdev_state, bdev_field and bdev_info itself.
struct __attribute__((packed)) ftl_info_record {
    u32 bdev_state;
    u32 bdev_field;
    u64 device_size;
    u64 lsize;
    u64 seg_size;
    u64 blk_size;
    u64 sec_size;
    u32 gc_spare_pct;
    u8 bdev_info[8];
    u32 total_segs;
    u32 readonly; // 0 or 1
    u32 raid;
    u32 feat_200; // feature bit 0x200 as 0 or 1
    u32 wb_hdr_rbs;
    u32 rebuild; // 0 or 4
    u32 app_rsrvd;
    u32 api_mode;
    u32 redundancy;
    u32 die_recovery; // 0 none, 1 a failed die still being recovered, 2 otherwise
    u32 dattr_type;
    u32 raw_spare_ratio; // 1/10000ths, 0 once the spare is used up
    u32 reserve_ratio;   // 1/10000ths, 0 once the reserve is used up
    u32 ratio_scale;     // 100
};
static_assert(sizeof(ftl_info_record) == 116);
static_assert(offsetof(ftl_info_record, device_size) == 8);
static_assert(offsetof(ftl_info_record, lsize) == 16);
static_assert(offsetof(ftl_info_record, seg_size) == 24);
static_assert(offsetof(ftl_info_record, blk_size) == 32);
static_assert(offsetof(ftl_info_record, sec_size) == 40);
static_assert(offsetof(ftl_info_record, gc_spare_pct) == 48);
static_assert(offsetof(ftl_info_record, bdev_info) == 52);
static_assert(offsetof(ftl_info_record, total_segs) == 60);
static_assert(offsetof(ftl_info_record, readonly) == 64);
static_assert(offsetof(ftl_info_record, raid) == 68);
static_assert(offsetof(ftl_info_record, feat_200) == 72);
static_assert(offsetof(ftl_info_record, wb_hdr_rbs) == 76);
static_assert(offsetof(ftl_info_record, rebuild) == 80);
static_assert(offsetof(ftl_info_record, app_rsrvd) == 84);
static_assert(offsetof(ftl_info_record, api_mode) == 88);
static_assert(offsetof(ftl_info_record, redundancy) == 92);
static_assert(offsetof(ftl_info_record, die_recovery) == 96);
static_assert(offsetof(ftl_info_record, dattr_type) == 100);
static_assert(offsetof(ftl_info_record, raw_spare_ratio) == 104);
static_assert(offsetof(ftl_info_record, reserve_ratio) == 108);
static_assert(offsetof(ftl_info_record, ratio_scale) == 112);

void qftl_btu_get_stats(ftl_instance *fi, ftl_usage_stats *out);
// Fills everything but the block device's own fields.
void qftl_btu_get_info(ftl_instance *fi, ftl_info_record *out);
// The six GC and rate-limit lines of the block device's diagnostic register.
void qftl_diag_show(ftl_instance *fi, seq_file *m);

// A user read whose data-attribute check failed: raises one of the user
// counters of "dpp_stats".
void dpp_update_user_stats(ftl_instance *fi, int attr_collision, int multi_slice, int usb, int bbr);

// ---- services of modules still to come (stand-ins in btu_report.cc)
// Memory the forward map holds: none until it lands (the reverse map's is
// btu_rmap_mem_usage, btu_mseg.h).
u64 btu_fmap_mem_usage(ftl_instance *fi);
u64 btu_rmap_mem_usage(ftl_instance *fi);

} // namespace ncxv3
