// Fields of the card and controller objects that the NAND identification and
// die ids, the I2C master, the sensors and the hardware timers use, besides
// those of the register parts (port_regs.h: capability mask, current-family
// flag, first controller, slice counts, card-information row, clock, the
// card's pseudo registers with "i2c_sampling_factor").
//
// They are grouped in the card object (port_card_periph, port_card.h) and
// reached through card_periph / ctl_periph.
#pragma once

#include "plat/kernel.h"

#include "fmm_log.h"
#include "port_card.h"
#include "port_regs.h"

namespace NCX_NS
{

struct gwtimers;

static inline port_card_periph *card_periph(port_card *card)
{
    return &card->periph;
}
static inline port_ctl_periph *ctl_periph(port_controller *ctl)
{
    return &ctl->card->periph.ctl[ctl->index];
}

// A wait meant for thread context warns once per module lifetime when it is
// reached in interrupt context, and is done anyway.
#define PORT_WARN_ONCE_IN_IRQ(ctrl, what)                                                          \
    do {                                                                                           \
        static int port_warned_;                                                                   \
        if (in_interrupt() && !__atomic_exchange_n(&port_warned_, 1, __ATOMIC_RELAXED))            \
            FMM_ERR(ctrl, "WARNING: at %s:%d/%s() (%s)\n", __FILE__, __LINE__, __func__, what);    \
    } while (0)

} // namespace NCX_NS
