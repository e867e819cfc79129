// One clock behind jiffies, cycles, time of day, sleeps and timed waits.
//
// Real mode (the default, used by ncx) follows the monotonic clock. Manual
// mode (tests) moves only when told: plat::clock_advance_*() wakes every
// timed waiter whose deadline it passes, so long time-outs cost no real time.
// Virtual-time mode is manual mode that also moves by itself: whenever every
// live platform task is asleep in a platform wait and at least one of them
// has a deadline, the clock jumps to the earliest deadline. Advancing by hand
// works in both.
//
// Time passes for all threads alike: a delay (msleep, udelay, mdelay, ssleep,
// vmk_DelayUsecs, plat::sleep_ns) is a timed sleep on this clock. Under the
// manual clock it waits for someone to advance the clock; it never moves it.
//
// Who holds back virtual time: a thread gets a task the first time it uses
// `current` (any platform wait, sleep or delay does); from then until it
// ends, it counts as runnable except while asleep in a platform wait (wait
// queues, semaphores, mutexes, rw-semaphores, completions, sleeps, delays,
// schedule_timeout, parks, kthread_stop, an interrupt line waiting for a
// raise) or inside a plat::idle_scope. A kernel thread counts from its
// creation (asleep until woken). Threads that never had a task (a test's
// std::thread that only pokes registers) do not count. A platform wake-up
// marks the sleeper runnable at once, so time never jumps between a wake-up
// and the sleeper running; a wake through anything else (a std::mutex or
// condition variable of one's own) does not, and is racy in virtual time.
#pragma once

#include <sys/time.h>

#include "plat/sync.h"
#include "plat/types.h"

#define HZ 100

struct task_struct;

namespace plat {
enum class clock_mode { real, manual, virtual_time };
void clock_set_mode(clock_mode m);
clock_mode clock_get_mode();
u64 clock_now_ns();
void clock_advance_ns(u64 ns); // manual and virtual-time modes
// Timed sleepers whose deadline the clock has passed and that have not yet
// woken: a test that must know a thread's next wake-up is a full period
// away waits until there are none (manual clock and virtual time; in real
// mode only sleeps begun under those are seen).
size_t clock_overdue_sleepers();
// Whether task `t` has seen the clock as it reads now and can only wait for
// it to move: it read the cycle counter since the clock last moved, or it is
// asleep in a timed wait not yet due. For a test that steps the manual clock
// no faster than a polling thread looks at it (manual clock only).
bool clock_awaited_by(task_struct *t);
inline void clock_advance_ticks(u64 ticks) { clock_advance_ns(ticks * (1000000000ull / HZ)); }
inline void clock_advance_ms(u64 ms) { clock_advance_ns(ms * 1000000ull); }
// Sleeps on the one clock until it reads `deadline_ns` (or for `ns`): what a
// card model uses for its own busy times, so that they and the drivers'
// time-outs agree. A timed sleep like msleep (it takes part in virtual time,
// and under the manual clock waits for the clock to move), but allowed in
// any context: a model's busy time is no sleep of the driver's.
void sleep_until_ns(u64 deadline_ns);
inline void sleep_ns(u64 ns) { sleep_until_ns(clock_now_ns() + ns); }
// While it lives, the calling thread's task counts as asleep for virtual
// time: for a thread that polls in real time for other threads' effects (a
// test waiting for bring-up to finish). No effect for a thread without a task.
class idle_scope {
  public:
    idle_scope();
    ~idle_scope();
    idle_scope(const idle_scope &) = delete;
    idle_scope &operator=(const idle_scope &) = delete;

  private:
    task_struct *task_;
};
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

// msleep, msleep_interruptible and ssleep sleep (refused in atomic context);
// udelay, mdelay and vmk_DelayUsecs are busy waits, allowed anywhere.
void msleep(unsigned int ms, const plat_site &site = PLAT_HERE);
unsigned long msleep_interruptible(unsigned int ms, const plat_site &site = PLAT_HERE);
void udelay(unsigned long us);
void mdelay(unsigned long ms);
void ssleep(unsigned int s, const plat_site &site = PLAT_HERE);

void do_gettimeofday(struct timeval *tv);

typedef u64 vmk_TimerCycles;
vmk_TimerCycles vmk_GetTimerCycles();
u64 vmk_TimerCyclesPerSecond();
u64 vmk_TimerTCToUS(vmk_TimerCycles tc);
vmk_TimerCycles vmk_TimerUSToTC(u64 us);
void vmk_DelayUsecs(u32 us);
u64 get_cycles();
