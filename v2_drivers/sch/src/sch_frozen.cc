// The frozen-state stop over the port's freeze.
#include "sch_frozen.h"

#include <cstdio>
#include <cstring>

#include "port_freeze.h"

namespace ncxv2
{

using ncxcommon::scnprintf;
using ncxcommon::vscnprintf;

namespace
{
// Formats a stop message in a 256-byte stack buffer and passes it to port_freeze through stop();
// the zone form also appends the device and zone name, while the other two pass the caller's text
// as it is.
#define FROZEN_REASON_LEN 256

// The port's freeze ends the message with a line feed of its own.
void stop(ncxcommon::debugctrl *dbg, u32 *frozen, char *reason)
{
    size_t n = strlen(reason);
    // The n test keeps an empty message from indexing before the buffer.
    if (n && reason[n - 1] == '\n') reason[n - 1] = '\0';
    port_freeze(dbg, frozen, "%s", reason);
}
} // namespace

void sch_freeze_zone(const frozen_zone *z, const char *fmt, ...)
{
    char reason[FROZEN_REASON_LEN];
    va_list ap;
    va_start(ap, fmt);
    // vscnprintf returns the characters stored, at most 255 here, so the suffix has at least one
    // byte left and a long message cuts it short.
    int n = vscnprintf(reason, sizeof(reason), fmt, ap);
    va_end(ap);
    if (z)
        scnprintf(reason + n, sizeof(reason) - n, " on device %d, Zone %s\n", z->dev,
                  z->name ? z->name : "");
    else
        scnprintf(reason + n, sizeof(reason) - n, ";Invalid zone desc\n");
    stop(z ? z->dbg : nullptr, z ? z->frozen : nullptr, reason);
}

void sch_freeze_dev(u32 *frozen, ncxcommon::debugctrl *dbg, const char *fmt, ...)
{
    char reason[FROZEN_REASON_LEN];
    va_list ap;
    va_start(ap, fmt);
    vscnprintf(reason, sizeof(reason), fmt, ap);
    va_end(ap);
    stop(dbg, frozen, reason);
}

void sch_freeze(const char *fmt, ...)
{
    char reason[FROZEN_REASON_LEN];
    va_list ap;
    va_start(ap, fmt);
    vscnprintf(reason, sizeof(reason), fmt, ap);
    va_end(ap);
    stop(nullptr, nullptr, reason);
}

} // namespace ncxv2
