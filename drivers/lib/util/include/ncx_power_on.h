// The card's power-on minutes both generations report: the minutes since
// this bring-up plus what earlier power cycles carried (from NOR).
#pragma once

#include "plat/types.h"

namespace ncx
{

// `base_secs`: the time of day (seconds) of this bring-up; a clock that
// stepped back counts none of this bring-up's minutes.
u32 power_on_mins(u64 base_secs, u32 carried_mins);

} // namespace ncx
