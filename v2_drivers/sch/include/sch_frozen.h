// The frozen-state stop of a second-generation card: a state that cannot
// happen on a healthy card marks the device frozen, prints "CRITICAL. The
// card is in frozen state (detail:<pid>). ..." with the reason (always, code
// 0xffff0003 with the feature's id and instance), and parks the thread for
// good. It is the port's freeze (port_freeze.h), with the reason texts of
// this scheduler, which carry their own line feed.
#pragma once

#include <cstdarg>

#include "plat/types.h"

#include "fmm_debug.h"

namespace ncxv2
{

// What a zone-checked stop needs of a zone.
struct frozen_zone {
    u32 *frozen;                // the device's frozen word
    ncxcommon::debugctrl *dbg; // the zone's feature, or null
    int dev;
    const char *name;
};

// Zone-checked: with a zone, the reason followed by " on device %d, Zone
// %s\n" and the device marked frozen; without, the reason followed by
// ";Invalid zone desc\n", nothing marked and no feature in the code.
void sch_freeze_zone(const frozen_zone *z, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Device: `frozen` set, the message under the device's feature `dbg`.
void sch_freeze_dev(u32 *frozen, ncxcommon::debugctrl *dbg, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Plain: neither.
void sch_freeze(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace ncxv2
