/*
 * Throttles a drive by heat and power: a performance ratio in percent drops when samples run too
 * hot or too near the power limit and climbs back after a window of good ones. A timer runs
 * monitor_device, which under dm->sem takes a temperature sample, fed to a state machine, and in
 * Compliant mode a power sample. Both paths share the one ratio and report it through the owner's
 * callbacks; temp_throttle_active and pwr_throttle_active settle which may raise it. Sample
 * windows restart through flags in dm->restart, which cleanup_temp and cleanup_pwr carry out. A
 * monitor is usable between device_monitor_init and device_monitor_shutdown.
 */
#include "plat/fault.h"
#include "dm.h"

#include <algorithm>
#include <cstdio>

#include "fmm_log.h"
#include "port_services.h"

namespace NCX_NS
{

// Must stay in descending order: dm_perf_level searches it by neighbouring pairs, and a step down
// is a step to a larger index. The state machine also names level 7 (30%) by its index, so adding
// or removing an entry changes what a warning does.
const u32 perf_levels[DM_PERF_LEVELS] = {100, 90, 80, 70, 60, 50, 40, 30, 20, 10, 0};

// Each tunable with its compiled default, once for the definitions and once
// for the module-load check.
#define DPT_TUNABLES(X)                                                                            \
    X(dpt_sample_mul_factor, 1)                                                                    \
    X(dpt_temp_step_down_interval_secs, 60)                                                        \
    X(dpt_temp_step_up_interval_secs, 900)                                                         \
    X(dpt_temp_safety_margin, 2)                                                                   \
    X(dpt_temp_num_down_steps, 2)                                                                  \
    X(dpt_temp_num_up_steps, 1)                                                                    \
    X(dpt_temp_throttle_thresh, 78)                                                                \
    X(dpt_temp_warn_thresh, 83)                                                                    \
    X(dpt_temp_offline_thresh, 85)                                                                 \
    X(dpt_temp_down_sample_pct, 20)                                                                \
    X(dpt_pwr_step_up_interval_secs, 120)                                                          \
    X(dpt_pwr_step_down_pct, 20)                                                                   \
    X(dpt_pwr_step_up_pct, 1)                                                                      \
    X(dpt_pwr_step_up_safety_margin, 500)
#define DPT_DEFINE(name, def) u32 name = def;
DPT_TUNABLES(DPT_DEFINE)
#undef DPT_DEFINE

int device_monitor_module_init(void)
{
    struct tunable {
        const char *name;
        u32 value, def;
    };
#define DPT_ROW(name, def) {#name, READ_ONCE(name), def},
    const tunable rows[] = {DPT_TUNABLES(DPT_ROW)};
#undef DPT_ROW
    for (const tunable &t : rows)
        if (t.value != t.def)
            FMM_LOG(nullptr, 3, 'I', 0, "Module param %s set to 0x%llx\n", t.name,
                    (unsigned long long)t.value);
    // Each threshold is read once, so the three comparisons judge the same values even if a
    // parameter changes meanwhile. Equal neighbours pass: 78, 78, 85 is accepted, while 78, 83, 80
    // is refused because offline lies below warn.
    const u32 throttle = READ_ONCE(dpt_temp_throttle_thresh);
    const u32 warn = READ_ONCE(dpt_temp_warn_thresh);
    const u32 offline = READ_ONCE(dpt_temp_offline_thresh);
    if (warn < throttle || offline < throttle || offline < warn) return -EINVAL;
    // A percentage above 100 makes no sense in the later sums. dpt_temp_down_sample_pct at 150,
    // for instance, would ask for 18 hot samples in a window of 12, and the step down could not be
    // reached.
    if (READ_ONCE(dpt_temp_down_sample_pct) > 100 || READ_ONCE(dpt_pwr_step_down_pct) > 100 ||
        READ_ONCE(dpt_pwr_step_up_pct) > 100)
        return -EINVAL;
    return 0;
}

namespace
{
constexpr int kelvin_0c = 273;

// Rows by power mode: 0 "Turbo", 1 "Compliant".
constexpr dm_card_row tsr_mlc_v2_1p_card_params[2] = {{0, 100, 100, 30, 0, 36000, -1},
                                                      {1, 100, 100, 30, 0, 24000, 10000}};
constexpr dm_card_row tsr_mlc_v2_web_1p_card_params[2] = {{0, 100, 100, 30, 0, 36000, -1},
                                                          {1, 100, 100, 30, 0, 26000, 10000}};
constexpr dm_card_row tsr_mlc_v2_2p_card_params[2] = {{0, 100, 100, 30, 0, 36000, -1},
                                                      {1, 90, 100, 30, 1, 24000, 12000}};
constexpr dm_card_row tsr_mlc_v2_web_2p_card_params[2] = {{0, 100, 100, 30, 0, 36000, -1},
                                                          {1, 90, 100, 30, 1, 24000, 12000}};

// The second generation has no limit of its own for a one-plane web card.
const dm_card_row *card_table(u32 planes, u32 model, u32 gen2)
{
    // A model or plane count without a table gives null, which dm_initialize_card_params and
    // dm_get_min_pwr_val turn into -EINVAL.
    if (model != 4 && model != 5) return nullptr;
    if (planes == 1)
        return model == 4 || gen2 ? tsr_mlc_v2_1p_card_params : tsr_mlc_v2_web_1p_card_params;
    if (planes == 2) return model == 4 ? tsr_mlc_v2_2p_card_params : tsr_mlc_v2_web_2p_card_params;
    return nullptr;
}

const char *mode_name(u32 mode)
{
    return mode == DM_MODE_TURBO ? "Turbo" : mode == DM_MODE_COMPLIANT ? "Compliant" : "";
}

// The second generation files its thermal and power lines under category
// 0x8 and failed offline calls under 0x4; the third has no categories.
u32 cat(const device_monitor *dm, u32 c)
{
    return dm->p.gen2 ? c : 0;
}

const char *sn(const device_monitor *dm)
{
    return dm->p.serial ? dm->p.serial : "";
}
const char *drive(const device_monitor *dm)
{
    return dm->p.drive_name ? dm->p.drive_name : "";
}

// Rounds up, so a span that is not a whole number of sample periods still gets its last partial
// period: one period and a second make two samples. A span of 0 gives 0.
u32 window_samples(u32 secs)
{
    return (secs + DM_SAMPLE_SECS - 1) / DM_SAMPLE_SECS;
}

// The callback is optional. The steps that lower the ratio pass 1, and a thermal step up that
// reaches the row's maximum passes 0.
void credit(device_monitor *dm, int enable)
{
    if (dm->p.credit_cb) dm->p.credit_cb(dm->p.perf_arg, enable);
}
// Passes on the ratio as it stands, so dm->ratio must hold its new value before this is called.
void perf(device_monitor *dm)
{
    if (dm->p.perf_cb) dm->p.perf_cb(dm->p.perf_arg, dm->ratio);
}

} // namespace

// Starts a new step-down or step-up window once its samples are used up or a restart was asked
// for. The two halves are independent: a finished step-down window leaves the step-up count
// running. It has to run after the state machine has seen the sample, or a window's last sample
// would be lost.
void cleanup_temp(device_monitor *dm)
{
    if (dm->down_left == 0 || (dm->restart & DM_RESTART_DOWN)) {
        dm->restart &= ~DM_RESTART_DOWN;
        dm->down_started = 0;
        dm->hot_samples = 0;
        dm->down_left = dm->down_window;
        // With gen2 set, the last event outlives the window. That is what keeps the airflow
        // warning from being logged again for each sample of one warm spell.
        if (!dm->p.gen2) dm->temp_event = 0;
    }
    if (dm->up_left == 0 || (dm->restart & DM_RESTART_UP)) {
        dm->restart &= ~DM_RESTART_UP;
        dm->up_started = 0;
        dm->cool_samples = 0;
        dm->up_highest = 0;
        dm->up_left = window_samples(dm->up_secs);
        if (!dm->p.gen2) dm->temp_event = 0;
    }
}

// The power path has a single window, for stepping up; stepping down needs no count of samples.
void cleanup_pwr(device_monitor *dm)
{
    if (dm->pwr_left == 0 || (dm->restart & DM_RESTART_PWR)) {
        dm->restart &= ~DM_RESTART_PWR;
        dm->pwr_started = 0;
        dm->good_samples = 0;
        dm->pwr_left = window_samples(dm->pwr_up_secs);
    }
}

namespace
{
// Restarts both windows at once, in the middle of a sample. Code that merely sets the flags leaves
// the restart to the cleanup_temp at the end of the sample.
void restart_temp_windows(device_monitor *dm)
{
    dm->restart |= DM_RESTART_UP | DM_RESTART_DOWN;
    cleanup_temp(dm);
}

void log_temp_perf_change(device_monitor *dm)
{
    int k = tsr_nand_get_temperature(dm->p.card);
    FMM_LOG(dm->p.dbg, 3, 'I', cat(dm, 8),
            "SN %s: INFO. Drive '%s' performance set to %d%% due to Thermal "
            "throttling(temp = %dC).\n",
            sn(dm), drive(dm), (int)dm->ratio, k - kelvin_0c);
}

void log_pwr_perf_change(device_monitor *dm)
{
    // Power steps up can be as small as 1%, so a line is logged once the ratio has moved 10 points
    // or more from the last one logged. After a line at 80%, the climb through 81% to 89% is
    // silent and the next line comes at 90%.
    int diff = (int)dm->ratio - (int)dm->pwr_logged_ratio;
    if (diff < 10 && diff > -10) return;
    FMM_LOG(dm->p.dbg, 3, 'I', cat(dm, 8),
            "SN %s: INFO. Drive '%s' performance set to %d%% due to Power throttling.\n", sn(dm),
            drive(dm), (int)dm->ratio);
    dm->pwr_logged_ratio = dm->ratio;
}

// An offline callback, its failure logged (it is tried again next sample).
void call_offline(device_monitor *dm, int (*cb)(void *))
{
    int rc = cb ? cb(dm->p.offline_arg) : 0;
    if (rc)
        FMM_LOG(dm->p.dbg, 6, 'I', cat(dm, 4),
                "DPT : Offline call back failed for drive %s serial Number %s (rc = %d). \n",
                drive(dm), sn(dm), rc);
}

void temp_step_up(device_monitor *dm)
{
    // Signed arithmetic, because the subtraction can go below 0. At 95% the level is 0, one step
    // up gives -1, and the maximum with `top` brings it back to 0. At 80% the level is 2, so one
    // step gives level 1, or 90%. `top` also keeps the ratio from passing the row's maximum.
    int lvl = (int)dm_perf_level(dm->ratio) - (int)dm->up_levels;
    int top = (int)dm_perf_level((u32)dm->row.max_perf);
    int nl = std::max(lvl, top);
    dm->prev_ratio = dm->ratio;
    dm->ratio = perf_levels[nl];
    dm->level = (u32)nl;
    FMM_LOG(dm->p.dbg, 6, 'I', cat(dm, 8),
            "DPT : Performance ratio transitioned from %d%% to %d%% due to Thermal throttling.\n",
            (int)dm->prev_ratio, (int)dm->ratio);
    log_temp_perf_change(dm);
    perf(dm);
    // Takes back one of the degrees that temp_decrease_perf added to both limits, but does not go
    // below the configured values.
    dm->up_limit = std::max(dm->up_limit - 1, dm->initial_up_limit);
    dm->cur_throttle = std::max(dm->cur_throttle - 1, dm->cfg_throttle);
    // Back at full performance the throttling episode is over. The power window restarts too,
    // since its samples were counted at a lower ratio.
    if (dm->ratio == (u32)dm->row.max_perf) {
        dm->restart |= DM_RESTART_PWR;
        dm->temp_throttle_active = 0;
        dm->pwr_throttle_active = 0;
        credit(dm, 0);
    }
    restart_temp_windows(dm);
    dm->temp_state = DM_T_NORMAL;
    dm->temp_event = 0;
}

// Clears dm->active whether or not the callback succeeded. From then on temp_sample and pwr_sample
// skip their usual work and call their offline callbacks; nothing here sets active again, so a new
// monitor is needed to resume throttling.
void go_offline(device_monitor *dm, u32 t)
{
    restart_temp_windows(dm);
    call_offline(dm, dm->p.temp_offline_cb);
    dm->active = 0;
    dm->temp_throttle_active = 0;
    if (dm->p.gen2)
        FMM_LOG(dm->p.dbg, 3, 'E', cat(dm, 8),
                "SN %s: CRITICAL. Drive '%s' put to offline state due to Thermal "
                "throttling (temp = %dC).\n",
                sn(dm), drive(dm), (int)t);
    else
        FMM_LOG(dm->p.dbg, 3, 'E', cat(dm, 8),
                "SN %s: CRITICAL. Drive '%s' put to offline state due to Thermal "
                "throttling(temp = %dC).\n",
                sn(dm), drive(dm), (int)t);
    FMM_LOG(dm->p.dbg, 6, 'I', cat(dm, 8),
            "SN %s: CRITICAL. Temperature (%d C) crossed the shutdown threshold for drive '%s'.\n",
            sn(dm), (int)t, drive(dm));
    dm->temp_event = DM_T_OFFLINE;
}

void temp_state_machine(device_monitor *dm, u32 t)
{
    // A `continue` judges the same sample again in the state just chosen, so a temperature that
    // leaves DM_T_NORMAL is acted on at once. The loop ends because no path leads back to
    // DM_T_NORMAL without returning.
    for (;;) {
        switch (dm->temp_state) {
        case DM_T_NORMAL:
            // The highest threshold is tested first. With the default settings 85 C and up goes
            // offline, 83 and 84 warn, 78 to 82 start a step-down window, 77 is the band in
            // between, and 76 or less counts as cool. If warn equals the throttle threshold, the
            // step-down band is empty.
            if (t >= dm->offline) {
                dm->temp_state = DM_T_OFFLINE;
            } else if (t >= dm->warn) {
                dm->temp_state = DM_T_WARNING;
            } else if (t >= dm->cur_throttle) {
                dm->temp_state = DM_T_STEP_DOWN;
            } else if (t > dm->up_limit) {
                dm->temp_state = DM_T_BELOW_THROTTLE;
            } else {
                // A cool sample.
                if (dm->up_left) dm->up_left--;
                dm->up_started = 1;
                dm->cool_samples++;
                dm->up_highest = std::max(dm->up_highest, t);
                // A whole window of cool samples in a row is needed, because a sample that leaves
                // this branch restarts the window. While the power path is throttling, raising the
                // ratio is left to pwr_step_up, so that heat recovery does not undo a power cut.
                if (dm->cool_samples == dm->cool_needed && dm->ratio < (u32)dm->row.max_perf &&
                    !dm->pwr_throttle_active)
                    temp_step_up(dm);
                return;
            }
            // A sample that was not cool breaks the run, so both windows start afresh before the
            // new state looks at it.
            restart_temp_windows(dm);
            continue;
        case DM_T_STEP_DOWN: {
            dm->down_started = 1;
            if (dm->down_left) dm->down_left--;
            if (t >= dm->offline) {
                dm->temp_state = DM_T_OFFLINE;
                continue;
            }
            if (t >= dm->cur_throttle && t < dm->warn) {
                dm->hot_samples++;
                // The hot samples need not follow one another; they must reach hot_needed before
                // the window ends. In a window of 12 at the default 20%, the second hot sample
                // lowers the ratio. After a warning, which has already cut the ratio further,
                // temp_event holds this step back until it is cleared.
                if (dm->hot_samples >= dm->hot_needed && dm->temp_event != DM_T_WARNING) {
                    temp_decrease_perf(dm, -1);
                    dm->temp_state = DM_T_NORMAL;
                    dm->temp_event = DM_T_STEP_DOWN;
                    return;
                }
            }
            // The window ran out with too few hot samples, so a short spike costs no performance
            // and counting starts over.
            if (dm->down_left == 0) {
                restart_temp_windows(dm);
                dm->temp_state = DM_T_NORMAL;
            }
            return;
        }
        case DM_T_WARNING:
            // Goes straight to level 7, 30%, instead of stepping down. If the ratio is already at
            // the row's minimum, temp_decrease_perf leaves it alone.
            temp_decrease_perf(dm, 7);
            dm->temp_state = DM_T_NORMAL;
            if (dm->temp_event != DM_T_WARNING)
                FMM_LOG(dm->p.dbg, 1, 'A', cat(dm, 8),
                        "SN %s: WARNING. Drive '%s' temperature(%dC) reached warning threshold. "
                        "Improve airflow. Consider BIOS settings with higher fan speed or use "
                        "another PCIe slot.\n",
                        sn(dm), drive(dm), (int)t);
            dm->temp_event = DM_T_WARNING;
            return;
        case DM_T_OFFLINE:
            go_offline(dm, t);
            return;
        case DM_T_BELOW_THROTTLE:
        default:
            // Too warm to count towards a step up and too cool for a step down. The gap keeps the
            // ratio from swinging up and down around one temperature. Recording this event also
            // ends a warning, so a later one is logged again.
            dm->temp_state = DM_T_NORMAL;
            dm->temp_event = DM_T_BELOW_THROTTLE;
            return;
        }
    }
}

void temp_sample(device_monitor *dm)
{
    int k = tsr_nand_get_temperature(dm->p.card);
    if (k < 0) {
        FMM_LOG(dm->p.dbg, 6, 'I', cat(dm, 8),
                "DPT : Temperature reading reported is less than zero. Please check your HW. \n");
        return;
    }
    // Below 0 C no card runs: a broken sensor, not a cold card. Taken as it
    // is, it would compare above every threshold and take the drive offline.
    if (k < kelvin_0c) {
        FMM_LOG(dm->p.dbg, 6, 'I', cat(dm, 8),
                "DPT : Temperature reading reported is below 0C (%d K). Please check your HW. \n",
                k);
        return;
    }
    // Repeated for each sample while the drive is inactive, after a success as well as a failure,
    // so the callback must put up with being called again.
    if (!dm->active) {
        call_offline(dm, dm->p.temp_offline_cb);
        return;
    }
    // The reading is in kelvin and the thresholds are in Celsius. The checks above make sure the
    // difference is not negative before it becomes unsigned.
    temp_state_machine(dm, (u32)(k - kelvin_0c));
    cleanup_temp(dm);
}

// The caller holds dm->sem. Outside Compliant mode, or with the ratio already at the row's
// minimum, an alert changes nothing.
void notify_power_alert_locked(device_monitor *dm)
{
    if (dm->row.throttle_mode != DM_MODE_COMPLIANT || (s32)dm->ratio <= dm->row.min_perf) return;
    dm->prev_ratio = dm->ratio;
    // Signed, so that a cut larger than the ratio goes negative and is then raised to the minimum
    // instead of wrapping to a huge value. With a 20% cut and a minimum of 30%, 100% becomes 80%
    // and 40% becomes 30%. dm->level is left as it was, which dm_change_settings makes use of.
    dm->ratio = (u32)std::max((s32)dm->ratio - (s32)dm->pwr_down_pct, dm->row.min_perf);
    FMM_LOG(dm->p.dbg, 6, 'I', cat(dm, 8),
            "DPT : Performance ratio transitioned from %d%% to %d%% due to Power throttling.\n",
            (int)dm->prev_ratio, (int)dm->ratio);
    log_pwr_perf_change(dm);
    credit(dm, 1);
    perf(dm);
    // Counts episodes, not cuts: further alerts before full recovery leave the count alone.
    if (!dm->pwr_throttle_active) dm->pwr_throttle_count++;
    dm->pwr_throttle_active = 1;
    dm->pwr_alert = 0;
    dm->restart |= DM_RESTART_PWR;
    cleanup_pwr(dm);
}

void pwr_step_up(device_monitor *dm)
{
    dm->prev_ratio = dm->ratio;
    dm->ratio = std::min(dm->ratio + dm->pwr_up_pct, (u32)dm->row.max_perf);
    if (dm->ratio == (u32)dm->row.max_perf) {
        FMM_LOG(dm->p.dbg, 6, 'I', cat(dm, 8), "DPT : Reached Max performance %d%%.\n",
                (int)dm->ratio);
        dm->pwr_throttle_active = 0;
        // A power recovery to the maximum ends a thermal episode as well, so the degrees added to
        // the thermal limits are dropped all at once rather than one for each step up.
        if (dm->temp_throttle_active) {
            dm->cur_throttle = dm->cfg_throttle;
            dm->up_limit = dm->cfg_throttle - dm->safety_margin;
        }
        dm->restart |= DM_RESTART_UP | DM_RESTART_DOWN;
        dm->temp_throttle_active = 0;
        credit(dm, 0);
    }
    FMM_LOG(dm->p.dbg, 6, 'I', cat(dm, 8),
            "DPT : Performance ratio transitioned from %d%% to %d%% due to Power throttling.\n",
            (int)dm->prev_ratio, (int)dm->ratio);
    log_pwr_perf_change(dm);
    credit(dm, 1);
    perf(dm);
    dm->restart |= DM_RESTART_PWR;
}

void pwr_sample(device_monitor *dm)
{
    int mw = tsr_nand_get_power(dm->p.card);
    if (mw < 0) {
        FMM_LOG(dm->p.dbg, 6, 'I', cat(dm, 8),
                "DPT : Power reading reported is less than zero. Please check your HW. \n");
        return;
    }
    if (!dm->active) {
        call_offline(dm, dm->p.pwr_offline_cb);
        return;
    }
    // Compared in 64 signed bits, so a margin larger than the limit gives a negative bound instead
    // of wrapping. With a limit of 24000 mW and a margin of 500, 23499 mW is a good sample and
    // 23500 mW is not.
    if ((s64)mw < (s64)dm->power_limit - (s64)dm->pwr_margin) {
        if (dm->pwr_left) dm->pwr_left--;
        dm->pwr_started = 1;
        dm->good_samples++;
        // If heat alone lowered the ratio, the thermal path has to raise it. If both are
        // throttling, this path does, since temp_state_machine then holds its own step up back.
        if (dm->good_samples == dm->good_needed && dm->ratio < (u32)dm->row.max_perf &&
            (!dm->temp_throttle_active || dm->pwr_throttle_active))
            pwr_step_up(dm);
        dm->pwr_alert = 0;
        cleanup_pwr(dm);
        return;
    }
    // One sample at or above the bound discards all good ones so far, so a step up needs an
    // unbroken window.
    dm->restart |= DM_RESTART_PWR;
    cleanup_pwr(dm);
    // The second generation lowers the ratio on the card's power-alert
    // interrupt instead.
    dm->pwr_alert = 1;
    if (!dm->p.gen2) notify_power_alert_locked(dm);
    dm->pwr_alert = 0;
    cleanup_pwr(dm);
}

// Warn may equal either neighbour, but throttle must lie below offline: 78, 78, 85 passes and 85,
// 85, 85 does not.
bool thresholds_valid(u32 throttle, u32 warn, u32 offline)
{
    return throttle < offline && warn >= throttle && offline >= warn;
}

} // namespace

int dm_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *)
{
    const device_monitor *dm = (const device_monitor *)reg->data;
    // Labels are cut at 49 characters and padded to 50, so the values line up; a longer label
    // would lose its end.
    auto u = [m](const char *label, u32 v) { seq_printf(m, "%-50.49s  :%u\n", label, v); };
    auto pct = [m](const char *label, u32 v) { seq_printf(m, "%-50.49s  :%u%%\n", label, v); };
    seq_printf(m, "%-50.49s  :%s\n", "Throttle mode", mode_name((u32)dm->row.throttle_mode));
    u("Initial IO performance", (u32)dm->row.initial_perf);
    pct("Max IO performance", (u32)dm->row.max_perf);
    pct("Min IO performance", (u32)dm->row.min_perf);
    u("Average Power(milli watts)", dm->power_limit);
    pct("Current Performance IO ratio", dm->ratio);
    pct("Prev Performance IO ratio", dm->prev_ratio);
    u("DPT Sample Interval secs", DM_SAMPLE_SECS);
    u("DPT Sample Multiply factor", dpt_sample_mul_factor);
    u("Temp - Step-down secs", dm->down_secs);
    u("Temp - Step-up secs", dm->up_secs);
    u("Temp - Step-down steps", dm->down_levels);
    u("Temp - Step-up steps", dm->up_levels);
    // The threshold in force now, which can be some degrees above the configured one after steps
    // down.
    u("Temp - Throttle Threshold(C)", dm->cur_throttle);
    u("Temp - Warning Threshold(C)", dm->warn);
    u("Temp - Offline Threshold(C)", dm->offline);
    u("Temp - step down window samples", dm->down_window);
    u("Temp - num samples for step down", dm->hot_needed);
    u("Temp - num samples for step up", dm->cool_needed);
    for (u32 i = 0; i < DM_PERF_LEVELS; i++) {
        char label[32];
        snprintf(label, sizeof(label), "Temp - Perf Level %u", i);
        pct(label, perf_levels[i]);
    }
    u("Temp - Initial step up temp limit", dm->initial_up_limit);
    u("Temp - Perf Down Time started", dm->down_started);
    u("Temp - Perf Up Time started", dm->up_started);
    u("Temp - Samples left for reducing performance", dm->down_left);
    u("Temp - Samples left for increasing performance", dm->up_left);
    u("Temp - Current Performance level", dm->level);
    u("Temp - Step down samples >= throttle threshold", dm->hot_samples);
    // Counts the samples at or below up_limit in the current step-up window; those between
    // up_limit and the throttle threshold are not among them.
    u("Temp - Step down samples below throttle threshold", dm->cool_samples);
    u("Temp - Highest temp recorded during step-up ", dm->up_highest);
    u("Temp - Num times throttled", dm->temp_throttle_count);
    u("Temp - Step up temp limit", dm->up_limit);
    u("Temp - Throttle active", dm->temp_throttle_active);
    u("Pwr  - Step-up secs", dm->pwr_up_secs);
    u("Pwr  - num samples for step up", dm->good_needed);
    pct("Pwr  - Percentage to step up by", dm->pwr_up_pct);
    pct("Pwr  - Percentage to step down by", dm->pwr_down_pct);
    u("Pwr  - safety margin in mw", dm->pwr_margin);
    u("Pwr  - Perf Up Time started", dm->pwr_started);
    u("Pwr  - Samples left for increasing performance", dm->pwr_left);
    u("Pwr  - Valid samples below/equal Power limit", dm->good_samples);
    u("Pwr  - Num times throttled", dm->pwr_throttle_count);
    u("Pwr - Throttle active", dm->pwr_throttle_active);
    return 0;
}

// A level covers the percentages above the next entry up to its own: 90 is level 1, and so is 85,
// while 95 is level 0. A ratio of 0 or above 100 fits no band and gives the last level.
u32 dm_perf_level(u32 ratio)
{
    for (u32 i = 0; i + 1 < DM_PERF_LEVELS; i++)
        if (perf_levels[i + 1] < ratio && ratio <= perf_levels[i]) return i;
    return DM_PERF_LEVELS - 1;
}

int dm_initialize_card_params(device_monitor *dm, u32 mode)
{
    const dm_card_row *t = card_table(dm->p.planes, dm->p.model_code, dm->p.gen2);
    if (!t || mode > DM_MODE_COMPLIANT) return -EINVAL;
    const dm_card_row &row = t[mode];
    // Both checks come before dm->row is written, so a refused mode leaves the row in use
    // untouched. dm_change_settings depends on that.
    if (row.min_perf < (s32)dm->p.min_io_floor) {
        FMM_LOG(dm->p.dbg, 3, 'E', cat(dm, 8),
                "SN %s: CRITICAL. Drive '%s' Setting Min IO rate to %d pct failed. Min IO rate "
                "cannot be less than %d pct. \n",
                sn(dm), drive(dm), row.min_perf, (int)dm->p.min_io_floor);
        return -EINVAL;
    }
    dm->row = row;
    return 0;
}

int dm_get_min_pwr_val(const device_monitor_params *p, u32 mode, s32 *min_power)
{
    const dm_card_row *t = card_table(p->planes, p->model_code, p->gen2);
    if (!t || mode > DM_MODE_COMPLIANT) return -EINVAL;
    *min_power = t[mode].min_power;
    return 0;
}

int device_monitor_init(const device_monitor_params *p, device_monitor **out, u32 *initial_ratio)
{
    *out = nullptr;
    if ((p->model_code != 4 && p->model_code != 5) || p->power_mode > DM_MODE_COMPLIANT)
        return -EINVAL;
    auto *dm = (device_monitor *)kzalloc(sizeof(device_monitor), GFP_KERNEL);
    if (!dm) return -EINVAL;
    // A plain member copy: whatever its pointers refer to, such as the callbacks' argument, must
    // outlive the monitor.
    dm->p = *p;
    int rc = dm_initialize_card_params(dm, p->power_mode);
    if (rc) {
        kfree(dm);
        return rc;
    }

    // For each threshold 0 means the module's default. The three are then judged together, and if
    // they do not fit, all of them are replaced, including those that were fine alone.
    u32 throttle = p->throttle_thresh ? p->throttle_thresh : dpt_temp_throttle_thresh;
    u32 warn = p->warn_thresh ? p->warn_thresh : dpt_temp_warn_thresh;
    u32 offline = p->offline_thresh ? p->offline_thresh : dpt_temp_offline_thresh;
    if (!thresholds_valid(throttle, warn, offline)) {
        throttle = dpt_temp_throttle_thresh;
        warn = dpt_temp_warn_thresh;
        offline = dpt_temp_offline_thresh;
        FMM_LOG(dm->p.dbg, 3, 'E', cat(dm, 8),
                "SN %s: CRITICAL. Drive '%s' Thermal settings are configured incorrectly. Default "
                "values for Thermal settings(all in Degrees) are loaded. Throttle temperature = "
                "%d, Warning temperature = %d, Shutdown temperature = %d\n",
                sn(dm), drive(dm), (int)throttle, (int)warn, (int)offline);
    }
    dm->cfg_throttle = throttle;
    dm->warn = warn;
    dm->offline = offline;
    // The caller's limit counts in Compliant mode only, and 0 there also selects the card row's
    // limit.
    dm->power_limit = p->power_limit && p->power_mode == DM_MODE_COMPLIANT
                          ? p->power_limit
                          : (u32)dm->row.power_limit;

    // The tunables are copied, so a later change to them does not reach a running monitor. The
    // exception is dpt_sample_mul_factor, which monitor_device reads on each run.
    dm->down_secs = dpt_temp_step_down_interval_secs;
    dm->up_secs = dpt_temp_step_up_interval_secs;
    dm->down_levels = dpt_temp_num_down_steps;
    dm->up_levels = dpt_temp_num_up_steps;
    dm->safety_margin = dpt_temp_safety_margin;
    dm->pwr_up_secs = dpt_pwr_step_up_interval_secs;
    dm->pwr_down_pct = dpt_pwr_step_down_pct;
    dm->pwr_up_pct = dpt_pwr_step_up_pct;
    dm->pwr_margin = dpt_pwr_step_up_safety_margin;
    dm->down_window = window_samples(dm->down_secs);
    // Rounded down: a window of 12 samples at 20% needs 2, and one of 4 gives 0, which the first
    // hot sample satisfies.
    dm->hot_needed = dm->down_window * dpt_temp_down_sample_pct / 100;
    dm->cool_needed = window_samples(dm->up_secs);
    dm->good_needed = window_samples(dm->pwr_up_secs);
    // The highest temperature that still counts as cool: 78 - 2 = 76 C with the defaults.
    dm->initial_up_limit = throttle - dm->safety_margin;
    dm->down_left = dm->down_window;
    dm->up_left = dm->cool_needed;
    dm->pwr_left = dm->good_needed;
    sema_init(&dm->sem, 1);

    dm->ratio = (u32)dm->row.initial_perf;
    dm->level = dm_perf_level(dm->ratio);
    dm->active = 1;
    dm->cur_throttle = throttle;
    dm->up_limit = throttle - dm->safety_margin;
    dm->pwr_logged_ratio = (u32)dm->row.max_perf;

    // The state is whole before the first sample can run.
    ncxcommon::fmm_timer_desc td{};
    td.callback = monitor_device;
    td.data = dm;
    snprintf(td.name, sizeof(td.name), "dm%s", drive(dm));
    td.period = DM_SAMPLE_SECS;
    dm->timer = ncxcommon::fmm_timer_register(&td);
    if (!dm->timer) {
        kfree(dm);
        return -ENOMEM;
    }
    rc = ncxcommon::init_reg_single2(0, &dm->reg, "dm", 0, 0x181, dm->p.dbg, dm);
    if (rc) {
        ncxcommon::fmm_timer_unregister(dm->timer);
        kfree(dm);
        return rc;
    }
    dm->reg.seq_show = dm_show;
    *initial_ratio = dm->ratio;

    FMM_LOG(dm->p.dbg, 3, 'I', cat(dm, 8),
            "SN %s: INFO. Thermal Throttling enabled for drive '%s'. \n", sn(dm), drive(dm));
    if (dm->row.throttle_mode == DM_MODE_COMPLIANT && dm->p.gen2)
        FMM_LOG(dm->p.dbg, 3, 'I', cat(dm, 8),
                "SN %s: INFO. Power Throttling enabled for drive '%s' with power limit of %d "
                "mW, initial performance %d%%. \n",
                sn(dm), drive(dm), (int)dm->power_limit, (int)dm->ratio);
    else if (dm->row.throttle_mode == DM_MODE_COMPLIANT)
        FMM_LOG(dm->p.dbg, 3, 'I', cat(dm, 8),
                "SN %s: INFO. Power Throttling enabled for drive '%s' with power limit of %d "
                "mW. \n",
                sn(dm), drive(dm), (int)dm->power_limit);
    else
        FMM_LOG(dm->p.dbg, 3, 'I', cat(dm, 8),
                "SN %s: INFO. Power Throttling disabled for drive '%s'. \n", sn(dm), drive(dm));
    FMM_LOG(dm->p.dbg, 6, 'I', cat(dm, 8), "DPT : Activated in %s mode. \n",
            mode_name(p->power_mode));

    // Comes last, so a refusal by the card has to undo the proc entry, the timer and the
    // allocation in that order. *out is still null then.
    rc = tsr_nand_set_power_limit(dm->p.card, dm->power_limit);
    if (rc) {
        ncxcommon::cleanup_some_registers2(&dm->reg, 1);
        ncxcommon::fmm_timer_unregister(dm->timer);
        kfree(dm);
        return rc;
    }
    *out = dm;
    return 0;
}

// Accepts null. The entry and the timer both hold the monitor as their data, so they go before the
// memory does.
void device_monitor_shutdown(device_monitor *dm)
{
    if (!dm) return;
    ncxcommon::cleanup_some_registers2(&dm->reg, 1);
    ncxcommon::fmm_timer_unregister(dm->timer);
    kfree(dm);
}

void monitor_device(void *data, u32 *)
{
    auto *dm = (device_monitor *)data;
    if (dpt_sample_mul_factor < 1) dpt_sample_mul_factor = 1;
    down(&dm->sem);
    // The factor repeats the sampling within one timer run, and each repeat uses up a sample of
    // the windows. At 2, windows therefore pass in half their configured seconds.
    for (u32 i = 0; i < dpt_sample_mul_factor; i++) {
        temp_sample(dm);
        if (dm->row.throttle_mode == DM_MODE_COMPLIANT) pwr_sample(dm);
    }
    up(&dm->sem);
}

// With -1 the ratio drops by down_levels from its present level; any other target is a level to go
// to directly. It takes no lock itself, so dm->sem must be held, as it is on the way from
// monitor_device.
void temp_decrease_perf(device_monitor *dm, int target)
{
    u32 l = dm_perf_level(dm->ratio);
    dm->level = l;
    // A smaller index would mean more performance, so such a target is refused: at 20% (level 8),
    // level 7 would be a raise.
    if (target != -1 && (u32)target < l) {
        FMM_INFO(dm->p.dbg, "DPT : Specified invalid perf level to decrease temperature. \n");
        return;
    }
    if ((s32)dm->ratio <= dm->row.min_perf) return;
    dm->prev_ratio = dm->ratio;
    u32 nl = target == -1 ? l + dm->down_levels : (u32)target;
    dm->ratio = perf_levels[std::min(nl, (u32)DM_PERF_LEVELS - 1)];
    dm->level = std::min(nl, (u32)DM_PERF_LEVELS - 1);
    // Each cut lets the drive run one degree warmer before the next, up to the warning threshold.
    // Both limits move together, which keeps the gap between them; temp_step_up takes the degrees
    // back.
    if (dm->cur_throttle < dm->warn) {
        dm->cur_throttle++;
        dm->up_limit++;
    }
    // A step can overshoot the row's minimum. From 40%, level 6, two levels down is level 8 or
    // 20%; with a minimum of 30% this sets level 7 and 30%.
    if ((s32)dm->ratio < dm->row.min_perf) {
        dm->level = dm_perf_level((u32)dm->row.min_perf);
        dm->ratio = perf_levels[dm->level];
    }
    FMM_INFO(dm->p.dbg,
             "DPT : Performance ratio transitioned from %d%% to %d%% due to Thermal throttling.\n",
             (int)dm->prev_ratio, (int)dm->ratio);
    log_temp_perf_change(dm);
    credit(dm, 1);
    perf(dm);
    if (!dm->temp_throttle_active) dm->temp_throttle_count++;
    dm->temp_throttle_active = 1;
    // Only flags the restart. The cleanup_temp that closes temp_sample carries it out, after the
    // state machine has recorded its event.
    dm->restart |= DM_RESTART_UP | DM_RESTART_DOWN;
}

void device_monitor_notify_power_alert(device_monitor *dm)
{
    // down() may sleep, so the caller must be able to wait and must not already hold the
    // semaphore. Unlike device_monitor_shutdown, this does not accept null.
    down(&dm->sem);
    notify_power_alert_locked(dm);
    up(&dm->sem);
}

int dm_change_settings(const dm_card_settings *s, device_monitor *dm, int kind)
{
    if (plat::fault_hit("dm_change_settings")) return -EINVAL;
    int rc = 0;
    down(&dm->sem);
    if (kind == 0) {
        // Fields left at DM_UNSET take the present value, and the check is made on the combined
        // triple. With 78, 83, 85 in force, setting the throttle alone to 84 is refused because it
        // would lie above warn.
        u32 throttle = s->throttle_thresh != DM_UNSET ? s->throttle_thresh : dm->cur_throttle;
        u32 warn = s->warn_thresh != DM_UNSET ? s->warn_thresh : dm->warn;
        u32 offline = s->offline_thresh != DM_UNSET ? s->offline_thresh : dm->offline;
        // A triple the monitor could not work with is refused whole, as at
        // creation; nothing changes.
        if (!thresholds_valid(throttle, warn, offline)) {
            FMM_INFO(dm->p.dbg,
                     "DPT : Thermal settings refused: throttle %u, warning %u, shutdown %u. \n",
                     throttle, warn, offline);
            up(&dm->sem);
            return -EINVAL;
        }
        // The operator's threshold is also the one the steps up return to.
        if (s->throttle_thresh != DM_UNSET) {
            dm->cur_throttle = dm->cfg_throttle = throttle;
            dm->up_limit = dm->initial_up_limit = throttle - dm->safety_margin;
        }
        dm->warn = warn;
        dm->offline = offline;
    } else if (kind == 1) {
        bool changed = false;
        if (s->throttle_mode != DM_KEEP) {
            u32 old = (u32)dm->row.throttle_mode;
            // Replaces the whole row, so the old mode is saved first. On an error the row, the
            // ratio and the power limit all stay as they were.
            rc = dm_initialize_card_params(dm, s->throttle_mode);
            changed = !rc && s->throttle_mode != old;
            if (changed) {
                dm->prev_ratio = dm->ratio;
                if (s->throttle_mode == DM_MODE_COMPLIANT) {
                    // Entering Compliant mode may lower the ratio but does not raise it, so a
                    // thermal cut in force survives the switch.
                    dm->ratio = std::min(dm->ratio, (u32)dm->row.initial_perf);
                } else {
                    // Leaving Compliant mode drops the power cut and keeps the thermal one,
                    // because power steps do not touch dm->level. If heat set 80% (level 2) and an
                    // alert then cut it to 60%, this returns to 80%.
                    dm->ratio = dm->temp_throttle_active ? perf_levels[dm->level]
                                                         : (u32)dm->row.initial_perf;
                    dm->pwr_throttle_active = 0;
                }
                dm->level = dm_perf_level(dm->ratio);
                perf(dm);
            }
            if (!rc) dm->row.throttle_mode = (s32)s->throttle_mode;
        }
        if (!rc) {
            // An explicit limit comes first. Without one, a real change of mode takes the new
            // row's limit, and otherwise the present limit is sent again. It is stored after the
            // card has accepted it.
            u32 limit = s->power_limit != DM_KEEP ? s->power_limit
                        : changed                 ? (u32)dm->row.power_limit
                                                  : dm->power_limit;
            rc = tsr_nand_set_power_limit(dm->p.card, limit);
            if (!rc) dm->power_limit = limit;
        }
    }
    // Samples counted under the old settings must not trigger a step under the new ones, so all
    // three windows start again.
    dm->restart |= DM_RESTART_UP | DM_RESTART_DOWN | DM_RESTART_PWR;
    cleanup_temp(dm);
    cleanup_pwr(dm);
    up(&dm->sem);
    return rc;
}

void read_card_params_from_dm(const device_monitor *dm, dm_card_settings *s)
{
    s->throttle_mode = (u32)dm->row.throttle_mode;
    s->power_limit = dm->power_limit;
    // Reports the threshold in force, including any degrees added by steps down.
    s->throttle_thresh = dm->cur_throttle;
    s->warn_thresh = dm->warn;
    s->offline_thresh = dm->offline;
}

void device_monitor_get_diags(const device_monitor *dm, dm_diags *d)
{
    d->temp_throttle_count = dm->temp_throttle_count;
    d->pwr_throttle_count = dm->pwr_throttle_count;
    // State 2 stands for a drive the monitor has put offline; otherwise it is the 0 or 1 of the
    // active flag.
    d->temp_throttle_state = dm->active ? dm->temp_throttle_active : 2;
    d->pwr_throttle_state = dm->active ? dm->pwr_throttle_active : 2;
    d->perf_ratio = dm->ratio;
    // Kelvin here, Celsius in the monitor: 83 C is reported as 356.
    d->warn_thresh_kelvin = dm->warn + kelvin_0c;
}

} // namespace NCX_NS
