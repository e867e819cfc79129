// Periodic timers of the common module, served by one kernel thread that
// wakes every 500 ticks. Periods are in units of 100 ticks (seconds).
#pragma once

#include "plat/kernel.h"

#include "ncxcommon_api.h"

#define FMM_TIMER_LONG_RUNNING 0x1u // run each call in a kernel thread of its own

namespace ncxcommon
{
// The callback may change the period through the pointer.
typedef void (*fmm_timer_fn)(void *data, u32 *period);

struct fmm_timer_desc {
    fmm_timer_fn callback;
    void *data;
    char name[12];
    u32 period;
    u32 flags;
    u8 reserved[4];
};

struct fmm_timer {
    fmm_timer_desc desc;
    list_head link;
    int delta; // expiry relative to the entry before it, in period units
    wait_queue_head_t wait;
    int cancel;
    atomic_t in_progress;
    u64 armed_round; // the wake-up during which it was last armed
};

// The handle, or null without memory. First call one period from now.
NCXCOMMON_API fmm_timer *fmm_timer_register(const fmm_timer_desc *desc);
// 0, or -2 when the handle is not registered. Waits for a running callback;
// a callback must not unregister its own timer.
NCXCOMMON_API int fmm_timer_unregister(fmm_timer *timer);

int fmm_timer_module_init(void);
void fmm_timer_module_exit(void);

// For tests and ncx: the number of wake-ups the thread has finished, and
// whether it is asleep waiting for the next one.
u64 fmm_timer_rounds(bool *asleep);
} // namespace ncxcommon
