// The frozen state of a card, one way for every path that finds a card it
// can no longer trust: the controller's frozen flag, a back trace of the
// calling thread, the message "CRITICAL. The card is in frozen state
// (detail:<thread id>). ... Then, replace this card." followed by the
// reason (error, always printed), and the park of the thread for good (it
// returns only when the host releases parked threads: unload, test
// teardown).
#pragma once

#include <cstdarg>

#include "plat/kernel.h"

#include "fmm_debug.h"

namespace NCX_NS
{

struct port_card;

// `frozen`: the flag to set (a controller's), or null where no card object
// exists (the NOR chip driver). `dbg`: the feature whose ring also gets the
// lines, or null. `fmt` is the reason appended to the message, with no line
// feed of its own.
void port_freeze(ncxcommon::debugctrl *dbg, u32 *frozen, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void port_freeze_v(ncxcommon::debugctrl *dbg, u32 *frozen, const char *fmt, va_list ap);
// Every controller of the card is frozen (a fault of the card as a whole).
void port_freeze_card(port_card *card, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The back trace of the calling thread, one frame a line, under `dbg`.
void port_dump_stack(ncxcommon::debugctrl *dbg);

} // namespace NCX_NS
