// Interrupt lines. Each line with handlers has its own thread, which runs the
// handlers in interrupt context (in_interrupt() is true there) whenever the
// line is raised; a raise while the handlers run makes them run once more.
#pragma once

#include "plat/sync.h"
#include "plat/types.h"

typedef enum irqreturn {
    IRQ_NONE = 0,
    IRQ_HANDLED = 1,
} irqreturn_t;
#define IRQ_RETVAL(x) ((x) ? IRQ_HANDLED : IRQ_NONE)

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

#define IRQF_SHARED 0x00000080ul

// 0; -EBUSY when the line is taken and either side is not shared, or fault
// point "request_irq" fires; -EINVAL for a bad line or no handler. Handlers
// run for the module that requested them. These three may sleep (refused in
// atomic context).
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                void *dev_id, const plat_site &site = PLAT_HERE);
// Removes the handler of `dev_id`; returns once it no longer runs.
void free_irq(unsigned int irq, void *dev_id, const plat_site &site = PLAT_HERE);
// Waits until a handler running on the line has returned (at once when none
// runs, or when called from that handler).
void synchronize_irq(unsigned int irq, const plat_site &site = PLAT_HERE);

namespace plat {
// Raises a line as a device would; false when no handler is there to run.
bool irq_raise(unsigned int irq);
struct irq_stats {
    u64 raised;    // raises with a handler in place
    u64 runs;      // runs of the handler set
    u64 handled;   // runs in which some handler answered IRQ_HANDLED
    u64 unhandled; // runs in which none did
};
irq_stats irq_get_stats(unsigned int irq);
} // namespace plat
