// The frozen state, and the back trace it prints.
#include "port_freeze.h"

#include <execinfo.h>

#include <cstdlib>

#include "fmm_log.h"
#include "plat/panic.h"
#include "port_card.h"
#include "port_regs.h"

namespace NCX_NS
{

#define FREEZE_TRACE_FRAMES 24

void port_dump_stack(ncxcommon::debugctrl *dbg)
{
    // The platform has no back trace of its own: the C library's gives the
    // return addresses, with a symbol where the loader knows one.
    void *frames[FREEZE_TRACE_FRAMES];
    int n = backtrace(frames, FREEZE_TRACE_FRAMES);
    char **names = backtrace_symbols(frames, n);
    FMM_ALWAYS(dbg, 3, 'E', "Call Trace: (thread %d)\n", task_pid(current));
    for (int i = 1; i < n; i++) // frame 0 is this function
        FMM_ALWAYS(dbg, 3, 'E', " [<%p>] %s\n", frames[i], names ? names[i] : "?");
    free(names);
}

void port_freeze_v(ncxcommon::debugctrl *dbg, u32 *frozen, const char *fmt, va_list ap)
{
    char reason[256];
    vsnprintf(reason, sizeof(reason), fmt, ap);
    if (frozen) WRITE_ONCE(*frozen, 1u);
    port_dump_stack(dbg);
    FMM_ALWAYS(dbg, 3, 'E',
               "CRITICAL. The card is in frozen state (detail:%d). Capture diagnostic information "
               "using ncx-diags utility. Then, replace this card.%s\n",
               task_pid(current), reason);
    plat::park_thread(reason);
}

void port_freeze(ncxcommon::debugctrl *dbg, u32 *frozen, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    port_freeze_v(dbg, frozen, fmt, ap);
    va_end(ap);
}

void port_freeze_card(port_card *card, const char *fmt, ...)
{
    for (u32 c = 1; c < PORT_MAX_CONTROLLERS; c++)
        WRITE_ONCE(card->regs.ctl[c].frozen, 1u);
    va_list ap;
    va_start(ap, fmt);
    port_freeze_v(card->dbg, &card->regs.ctl[0].frozen, fmt, ap);
    va_end(ap);
}

} // namespace NCX_NS
