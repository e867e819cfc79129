// The device monitor: keeps a card inside its thermal and power budget by
// lowering and raising the drive's I/O performance ratio. Every 5 seconds
// (a timer of the common module) it samples the card's temperature and, in
// the power-capped mode, its power draw; hot samples step the ratio down a
// ladder of levels, long runs of cool samples step it up again, the warning
// threshold drops the drive to 30 % and the offline threshold takes it
// offline through the callbacks the drive bring-up passes in.
#pragma once

#include "plat/kernel.h"

#include "fmm_debug.h"
#include "fmm_timer.h"
#include "proc_reg.h"

namespace NCX_NS
{

struct port_card;

#define DM_PERF_LEVELS 11
extern const u32 perf_levels[DM_PERF_LEVELS];

#define DM_SAMPLE_SECS 5
#define DM_MODE_TURBO 0
#define DM_MODE_COMPLIANT 1
#define DM_KEEP 0xFFFEu      // a settings field left as it is (power requests)
#define DM_UNSET 0xFFFFFFFFu // a threshold left as it is (-1)

// Tunables, with their compiled defaults.
extern u32 dpt_sample_mul_factor;
extern u32 dpt_temp_step_down_interval_secs;
extern u32 dpt_temp_step_up_interval_secs;
extern u32 dpt_temp_num_down_steps;
extern u32 dpt_temp_num_up_steps;
extern u32 dpt_temp_throttle_thresh;
extern u32 dpt_temp_warn_thresh;
extern u32 dpt_temp_offline_thresh;
extern u32 dpt_temp_down_sample_pct;
extern u32 dpt_temp_safety_margin;
extern u32 dpt_pwr_step_up_interval_secs;
extern u32 dpt_pwr_step_down_pct;
extern u32 dpt_pwr_step_up_pct;
extern u32 dpt_pwr_step_up_safety_margin;

// The second generation's module-load check of the tunables: logs each one
// that differs from its default; -EINVAL unless throttle <= warning <=
// offline and the three percentages are at most 100.
int device_monitor_module_init(void);

// One row of a card parameter table.
struct dm_card_row {
    s32 throttle_mode;
    s32 initial_perf; // %
    s32 max_perf;
    s32 min_perf;
    s32 flag;        // read by nothing
    s32 power_limit; // mW
    s32 min_power;   // mW, -1 for none
};

struct device_monitor_params {
    void *reserved;
    port_card *card;
    int (*temp_offline_cb)(void *arg);
    int (*pwr_offline_cb)(void *arg);
    void (*perf_cb)(void *arg, u32 ratio);
    void (*credit_cb)(void *arg, int enable); // may be null (second generation)
    void *offline_arg;
    void *perf_arg;   // of the performance and credit callbacks
    u32 power_mode;   // 0 or 1
    u32 min_io_floor; // %
    ncxcommon::debugctrl *dbg;
    u32 model_code; // 4 or 5
    u32 planes;     // 1 or 2
    const char *serial;
    const char *drive_name;
    u32 power_limit;     // mW, 0: the table's
    u32 throttle_thresh; // C, 0: the tunable
    u32 warn_thresh;
    u32 offline_thresh;
    // Second-generation behaviour: the last temperature event survives
    // window restarts, and the power step leaves lowering the ratio to the
    // card's power-alert interrupt (device_monitor_notify_power_alert); its
    // own card rows, log categories and wording of two lines.
    u32 gen2;
};

// The record of read_card_params_from_dm and dm_change_settings.
struct dm_card_settings {
    u32 throttle_mode;
    u32 power_limit;
    u32 throttle_thresh;
    u32 warn_thresh;
    u32 offline_thresh;
};

// What the diagnostics gathering reads.
struct dm_diags {
    u32 temp_throttle_count;
    u32 pwr_throttle_count;
    u32 temp_throttle_state; // 1 active, 0 not, 2 the drive went offline
    u32 pwr_throttle_state;
    u32 perf_ratio; // %
    u32 warn_thresh_kelvin;
};

#define DM_RESTART_UP 0x1
#define DM_RESTART_DOWN 0x2
#define DM_RESTART_PWR 0x4

enum dm_temp_state {
    DM_T_NORMAL = 0,
    DM_T_STEP_DOWN = 1,
    DM_T_WARNING = 2,
    DM_T_OFFLINE = 3,
    DM_T_BELOW_THROTTLE = 4,
};

struct device_monitor {
    device_monitor_params p;

    // temperature sampling
    u32 up_left, down_left;
    u32 down_started, up_started;
    u32 cool_samples, hot_samples;
    u32 temp_throttle_active;
    u32 up_highest;
    u32 temp_state, temp_event;
    u32 temp_throttle_count;
    u32 up_limit;
    u32 cur_throttle;

    // power sampling
    u32 pwr_left;
    u32 pwr_started;
    u32 good_samples;
    u32 pwr_throttle_active;
    u32 pwr_alert;
    u32 pwr_throttle_count;
    u32 pwr_logged_ratio;

    // performance
    u32 ratio, level, prev_ratio;

    dm_card_row row;
    u32 power_limit; // in use

    // derived settings
    u32 down_secs, up_secs, down_levels, up_levels;
    u32 cfg_throttle, warn, offline;
    u32 down_window, hot_needed, cool_needed;
    u32 initial_up_limit, safety_margin;
    u32 pwr_up_secs, good_needed, pwr_down_pct, pwr_up_pct, pwr_margin;

    u8 restart;
    ncxcommon::fmm_timer *timer;
    ncxcommon::proc_reg reg;
    u32 active;
    semaphore sem;
};

// 0 with *out the monitor and *initial_ratio the row's initial ratio, or a
// negative errno with *out NULL.
int device_monitor_init(const device_monitor_params *p, device_monitor **out, u32 *initial_ratio);
void device_monitor_shutdown(device_monitor *dm);
// The timer callback (every 5 seconds).
void monitor_device(void *dm, u32 *period);
// Kind 0: temperature thresholds; kind 1: power mode and limit.
int dm_change_settings(const dm_card_settings *s, device_monitor *dm, int kind);
// These two read without the monitor semaphore: the temperature offline
// callback persists the diagnostics from within a sample.
void read_card_params_from_dm(const device_monitor *dm, dm_card_settings *s);
void device_monitor_get_diags(const device_monitor *dm, dm_diags *d);
int dm_initialize_card_params(device_monitor *dm, u32 mode);
int dm_get_min_pwr_val(const device_monitor_params *p, u32 mode, s32 *min_power);
// The level of a ratio: i with perf_levels[i + 1] < ratio <= perf_levels[i],
// 10 when there is none.
u32 dm_perf_level(u32 ratio);
// Steps the ratio down to `target` (a level), or by the configured number
// of levels with -1. With the monitor semaphore held.
void temp_decrease_perf(device_monitor *dm, int target);
// The card's power alert (second generation): takes the monitor semaphore.
void device_monitor_notify_power_alert(device_monitor *dm);
// Restart the thermal windows (cleanup_temp) or the power window
// (cleanup_pwr) that have run out or are marked for restart.
void cleanup_temp(device_monitor *dm);
void cleanup_pwr(device_monitor *dm);
// Show hook of the "dm" register.
int dm_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);

} // namespace NCX_NS
