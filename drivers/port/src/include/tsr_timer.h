// The four one-shot hardware timers of a controller. They count controller
// clock cycles and raise the miscellaneous interrupt when they expire; the
// card-level operations use the timers of controller 0.
#pragma once

#include "plat/kernel.h"

#include "port_card.h"

namespace NCX_NS
{

// Registers: "gwtimerval0" to "gwtimerval3" (count in controller clock
// cycles, 0 = stopped), "gwtimerstatus" (bit t: timer t expired; writing
// 1 << t acknowledges), "gwtimermask" (interrupt enable per timer).
#define GW_TIMERS 4

typedef void (*gwtimer_cb)(void *data);

struct gwtimer_stats {
    u64 requests;   // arms
    u64 responses;  // expiries
    u64 last_value; // last count written; all ones before the first
};

struct gwtimers {
    spinlock_t lock; // allocated set and the mask register
    int lock_cpu;    // owner while held
    void *lock_caller;
    unsigned long allocated; // bit t: handed out
    unsigned long running;   // bit t: armed and not expired; atomic bit operations only
    gwtimer_cb callback[GW_TIMERS];
    void *callback_data[GW_TIMERS];
    gwtimer_stats stats[GW_TIMERS];
};

// The new state, or ERR_PTR(-ENOMEM).
gwtimers *gwtimers_init(port_controller *ctl);
void gwtimers_shutdown(port_controller *ctl, gwtimers *t);

// Timer index 0 to 3, or -EBUSY when all four are handed out.
int tsr_nand_alloc_timer(port_card *card);
int tsr_nand_start_timer(port_card *card, int timer, u32 usecs, gwtimer_cb cb, void *data);
int tsr_nand_wait_for_timer(port_card *card, int timer);
// The "gwtimerstatus" value read while freeing.
u64 tsr_nand_free_timer(port_card *card, int timer);
// Runs the callbacks of the expired timers in `status`, lowest first;
// expiries of timers that are not allocated are logged and left alone.
void tsr_timer_process_response(port_controller *ctl, u64 status);

} // namespace NCX_NS
