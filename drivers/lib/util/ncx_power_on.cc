/*
 * Adds the whole minutes since bring-up to the carried ones: 125 seconds and 10 give 12.
 */
#include "ncx_power_on.h"

#include "plat/clock.h"

namespace ncx
{

u32 power_on_mins(u64 base_secs, u32 carried_mins)
{
    timeval tv{};
    do_gettimeofday(&tv);
    const u64 now = (u64)tv.tv_sec;
    const u32 mins = now > base_secs ? (u32)((now - base_secs) / 60) : 0;
    return mins + carried_mins;
}

} // namespace ncx
