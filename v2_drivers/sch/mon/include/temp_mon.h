// The temperature monitor of a card without power and thermal throttling:
// reads the card's temperature on a timer of the common module, warns while
// the card is outside its normal band, counts down to a shutdown while it
// stays there and takes the drive offline through the callback the drive's
// bring-up passes in, at the countdown's end or at once in the shutdown
// band. It never throttles I/O.
#pragma once

#include "plat/kernel.h"

#include "fmm_debug.h"
#include "fmm_timer.h"
#include "port_services.h"

namespace ncxv2
{

#define TM_FEATURE_ID 25

struct temp_monitor_params {
    u32 drive_id;
    port_card *card;
    int (*offline_cb)(void *arg); // may be null
    void *offline_arg;
    const char *serial;
    const char *drive_name;
    const char *label; // the feature's description
};

struct temp_monitor {
    temp_monitor_params p;
    u32 time_over;   // seconds counted towards the shutdown delay
    u32 alarm_count; // 0 in the normal band, else the next alarm's number
    ncxcommon::fmm_timer *timer;
    ncxcommon::debugctrl *dbg;
    // high: warning, critical: shutdown, low: low warning, critical_low:
    // low shutdown (K); value5: normal period, value6: alarm period,
    // period: shutdown delay (s).
    tsr_temp_thresholds lim;
};

// 0 with *out the monitor; -ENOMEM or the feature's error with *out null.
int temp_monitor_init(const temp_monitor_params *p, temp_monitor **out);
// Stops the timer (waiting for a running check), the feature, frees.
void temp_monitor_cleanup(temp_monitor *tm);
// The timer callback; sets the next period.
void monitor_temperature(void *tm, u32 *period);

} // namespace ncxv2
