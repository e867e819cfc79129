// One clock behind jiffies, cycles, time of day, sleeps and timed waits.
//
// Real mode (the default, used by ncx) follows the monotonic clock. Manual
// mode (tests) moves only when told: plat::clock_advance() wakes every timed
// waiter whose deadline has passed, so long time-outs cost no real time.
// In manual mode a pure delay (msleep, udelay, mdelay, vmk_DelayUsecs) moves
// the clock forward by itself: the caller is busy for that long.
#pragma once

#include <sys/time.h>

#include "plat/types.h"

#define HZ 100

namespace plat {
enum class clock_mode { real, manual };
void clock_set_mode(clock_mode m);
clock_mode clock_get_mode();
u64 clock_now_ns();
void clock_advance_ns(u64 ns);
inline void clock_advance_ticks(u64 ticks) { clock_advance_ns(ticks * (1000000000ull / HZ)); }
inline void clock_advance_ms(u64 ms) { clock_advance_ns(ms * 1000000ull); }
// Sleeps on the one clock until it reads `deadline_ns` (or for `ns`): what a
// card model uses for its own busy times, so that they and the drivers'
// time-outs agree. Under the manual clock the sleeper waits for the clock to
// move; it never moves the clock itself.
void sleep_until_ns(u64 deadline_ns);
inline void sleep_ns(u64 ns) { sleep_until_ns(clock_now_ns() + ns); }
} // namespace plat

unsigned long plat_jiffies();
#define jiffies (plat_jiffies())
static inline u64 get_jiffies_64() { return plat_jiffies(); }

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

unsigned long msecs_to_jiffies(unsigned int ms);
unsigned int jiffies_to_msecs(unsigned long j);
unsigned long usecs_to_jiffies(unsigned int us);

void msleep(unsigned int ms);
unsigned long msleep_interruptible(unsigned int ms);
void udelay(unsigned long us);
void mdelay(unsigned long ms);
void ssleep(unsigned int s);

void do_gettimeofday(struct timeval *tv);

typedef u64 vmk_TimerCycles;
vmk_TimerCycles vmk_GetTimerCycles();
u64 vmk_TimerCyclesPerSecond();
u64 vmk_TimerTCToUS(vmk_TimerCycles tc);
vmk_TimerCycles vmk_TimerUSToTC(u64 us);
void vmk_DelayUsecs(u32 us);
u64 get_cycles();
