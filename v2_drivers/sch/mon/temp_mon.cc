/*
 * Turns each temperature reading, in kelvin, into one of three bands and acts on it together with
 * two counters: alarm_count tells whether an alarm is running, time_over how much of the shutdown
 * delay is used up. Once the timer is registered, only its callback changes those counters. Setup
 * therefore reads the limits and clears the counters before it registers the timer, as a check may
 * run before setup returns. The log gate is published last.
 */
#include "temp_mon.h"

#include <cstdio>

#include "fmm_log.h"

namespace ncxv2
{

namespace
{
constexpr int kelvin_0c = 273;

enum tm_band { TM_NORMAL, TM_ALARM, TM_SHUTDOWN };

// The edges differ: a shutdown limit itself already means shutdown, high itself is an alarm, low
// itself is still normal. With limits of 260, 270, 360 and 370 K, 270 to 359 is normal, 261 to 269
// and 360 to 369 raise an alarm, and 260 or 370 shuts down.
tm_band band(const tsr_temp_thresholds &l, u32 k)
{
    if (k >= l.critical || k <= l.critical_low) return TM_SHUTDOWN;
    if (k < l.high && k >= l.low) return TM_NORMAL;
    return TM_ALARM;
}

const char *sn(const temp_monitor *tm)
{
    return tm->p.serial ? tm->p.serial : "";
}
const char *drive(const temp_monitor *tm)
{
    return tm->p.drive_name ? tm->p.drive_name : "";
}

// Taken again on every alarm tick while the card stays outside its normal
// band: a failed call is retried there.
void take_offline(temp_monitor *tm)
{
    if (!tm->p.offline_cb) return;
    int rc = tm->p.offline_cb(tm->p.offline_arg);
    if (rc)
        FMM_LOG(READ_ONCE(tm->dbg), 3, 'E', 4,
                "OFFLINE mode for drive '%s' (Serial Number %s) due to crossing the threshold "
                "temperature failed with err=%d\n",
                drive(tm), sn(tm), rc);
}
} // namespace

int temp_monitor_init(const temp_monitor_params *p, temp_monitor **out)
{
    *out = nullptr;
    auto *tm = (temp_monitor *)kzalloc(sizeof(temp_monitor), GFP_KERNEL);
    if (!tm) {
        FMM_ERR(nullptr, "Could not allocate requested %zu bytes of memory in init\n",
                sizeof(temp_monitor));
        return -ENOMEM;
    }
    // Copies the pointers, not what they point to: card, offline_arg, serial and drive_name are
    // used by later checks and must outlive the monitor.
    tm->p = *p;
    // Without its limits every reading would be out of band: the drive
    // would go offline at the first tick.
    int rc = tsr_nand_get_temperature_thresholds(p->card, &tm->lim);
    if (rc) {
        kfree(tm);
        return rc;
    }
    tm->time_over = 0;
    tm->alarm_count = 0;

    ncxcommon::fmm_timer_desc td{};
    td.callback = monitor_temperature;
    td.data = tm;
    // The bound of 10 includes the terminator, so at most seven characters of the drive name are
    // kept: abcdefghij gives tmabcdefg.
    snprintf(td.name, 10, "tm%s", drive(tm));
    td.period = tm->lim.value5;
    tm->timer = ncxcommon::fmm_timer_register(&td);
    if (!tm->timer) {
        FMM_ERR(nullptr, "Could not register timer for temperature monitoring\n");
        kfree(tm);
        return -ENOMEM;
    }

    char name[32];
    snprintf(name, sizeof(name), "tm%s", drive(tm));
    ncxcommon::debugctrl *dbg = nullptr;
    rc = ncxcommon::fmmdebug_register_impl(name, TM_FEATURE_ID, -1, (int)(3 * p->drive_id), &dbg,
                                           FMM_REVISION, p->label);
    if (rc) {
        FMM_ERR(nullptr, "temp_monitor failed to initialise message logging.  Error: %d\n", rc);
        ncxcommon::fmm_timer_unregister(tm->timer);
        kfree(tm);
        return rc;
    }
    // The timer may already run a check, which logs through the default
    // gate until the feature is there.
    WRITE_ONCE(tm->dbg, dbg);
    *out = tm;
    return 0;
}

void temp_monitor_cleanup(temp_monitor *tm)
{
    if (!tm) return;
    // The timer goes first: a check still running uses both the log gate and the monitor released
    // below.
    ncxcommon::fmm_timer_unregister(tm->timer);
    if (tm->dbg) ncxcommon::fmmdebug_unregister(tm->dbg);
    kfree(tm);
}

void monitor_temperature(void *data, u32 *period)
{
    auto *tm = (temp_monitor *)data;
    const tsr_temp_thresholds &l = tm->lim;
    ncxcommon::debugctrl *dbg = READ_ONCE(tm->dbg);
    int k = tsr_nand_get_temperature(tm->p.card);
    // A negative value is a failed reading. Counters and period stay as they are, so the countdown
    // neither advances nor resets on this tick.
    if (k < 0) return;
    const tm_band b = band(l, (u32)k);
    const int c = k - kelvin_0c;

    if (b == TM_SHUTDOWN) {
        if (tm->time_over < l.period) {
            FMM_LOG(dbg, 3, 'E', 8,
                    "SN %s: CRITICAL. Drive '%s' was shut down because of high temperature. "
                    "Improve airflow. Consider BIOS settings with higher fan speed or use another "
                    "PCIe slot.\n",
                    sn(tm), drive(tm));
            FMM_LOG(dbg, 6, 'I', 8,
                    "ALARM ALARM ALARM %d : TEMPERATURE %d C HAS CROSSED THE SHUTDOWN THRESHOLD in "
                    "drive '%s' (Serial Number %s), drive is shutting down immediately\n",
                    (int)tm->alarm_count, c, drive(tm), sn(tm));
        }
        // Marks the delay as used up, which keeps the two messages above from repeating on the
        // next tick in this band. If an alarm was already running, a later tick in the alarm band
        // then goes straight to the offline call.
        tm->time_over = l.period;
        *period = l.value6;
        take_offline(tm);
        return;
    }

    if (tm->alarm_count == 0) {
        // The first alarm tick only starts the countdown.
        if (b == TM_ALARM) {
            tm->alarm_count = 1;
            tm->time_over = 0;
            *period = l.value6;
        }
        return;
    }

    if (tm->time_over < l.period) {
        if (b == TM_NORMAL) {
            tm->alarm_count = 0;
            tm->time_over = 0;
            *period = l.value5;
            return;
        }
        // Whole minutes left before this tick is added, rounded down: 119 s left prints 1, 59 s
        // prints 0.
        const int mins = (int)((l.period - tm->time_over) / 60);
        FMM_LOG(dbg, 1, 'A', 8,
                "SN %s: WARNING. Drive '%s' temperature %d C exceeds threshold, and may shut down "
                "in %d min. Improve airflow. Consider BIOS settings with higher fan speed or use "
                "another PCIe slot.\n",
                sn(tm), drive(tm), c, mins);
        FMM_LOG(dbg, 6, 'I', 8,
                "ALARM ALARM ALARM %d : TEMPERATURE %d C HAS CROSSED THE THRESHOLD in drive '%s' "
                "(Serial Number %s), drive may shut down within %d\n",
                (int)tm->alarm_count, c, drive(tm), sn(tm), mins);
        tm->alarm_count++;
        // Time is counted in alarm periods, not read from a clock. With a delay of 600 s and a
        // period of 60 s, the tick that starts the alarm adds nothing and the tenth one after it
        // reaches 600 and takes the drive offline.
        tm->time_over += l.value6;
        *period = l.value6;
        if (tm->time_over >= l.period) take_offline(tm);
        return;
    }

    // The countdown is over: the time over threshold is cleared when the
    // next alarm starts.
    if (b == TM_NORMAL) {
        tm->alarm_count = 0;
        *period = l.value5;
        return;
    }
    *period = l.value6;
    take_offline(tm);
}

} // namespace ncxv2
