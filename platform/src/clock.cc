#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "internal.h"

namespace {
using steady = std::chrono::steady_clock;
const steady::time_point boot = steady::now();
// Wall clock at boot, so that time of day follows the platform clock.
const u64 wall_at_boot_ns = (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
// The clock starts above zero so that a zero time stamp never looks recent.
constexpr u64 boot_offset_ns = 1000000000ull;

std::mutex clk_mu;
plat::clock_mode mode = plat::clock_mode::real;
std::atomic<u64> manual_now{0};
std::atomic<u64> real_shift{0}; // added to real elapsed time after a return to real mode
std::set<task_struct *> sleepers;

u64 real_elapsed() { return (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - boot).count(); }
std::atomic<bool> is_manual{false};
} // namespace

namespace plat {
void clock_set_mode(clock_mode m)
{
    std::lock_guard<std::mutex> g(clk_mu);
    if (m == mode)
        return;
    if (m == clock_mode::manual) {
        manual_now.store(real_elapsed() + real_shift + boot_offset_ns);
        is_manual.store(true);
    } else {
        u64 now = manual_now.load();
        u64 r = real_elapsed() + boot_offset_ns;
        real_shift.store(now > r ? now - r : 0);
        is_manual.store(false);
    }
    mode = m;
    // Sleepers re-evaluate their deadlines under the new mode.
    for (task_struct *t : sleepers) {
        std::lock_guard<std::mutex> tg(t->m);
        t->cv.notify_all();
    }
}

clock_mode clock_get_mode() { return is_manual.load() ? clock_mode::manual : clock_mode::real; }

u64 clock_now_ns()
{
    if (is_manual.load(std::memory_order_acquire))
        return manual_now.load(std::memory_order_acquire);
    return real_elapsed() + real_shift.load() + boot_offset_ns;
}

void clock_advance_ns(u64 ns)
{
    std::lock_guard<std::mutex> g(clk_mu);
    if (mode != clock_mode::manual)
        return;
    manual_now.fetch_add(ns);
    for (task_struct *t : sleepers) {
        std::lock_guard<std::mutex> tg(t->m);
        t->cv.notify_all();
    }
}

void clock_register_sleeper(task_struct *t)
{
    std::lock_guard<std::mutex> g(clk_mu);
    sleepers.insert(t);
}

void clock_unregister_sleeper(task_struct *t)
{
    std::lock_guard<std::mutex> g(clk_mu);
    sleepers.erase(t);
}

void sleep_until_ns(u64 deadline_ns)
{
    if (clock_get_mode() == clock_mode::real) {
        u64 now = clock_now_ns();
        if (deadline_ns > now)
            std::this_thread::sleep_for(std::chrono::nanoseconds(deadline_ns - now));
        return;
    }
    task_struct *t = current;
    clock_register_sleeper(t);
    {
        std::unique_lock<std::mutex> lk(t->m);
        while (clock_now_ns() < deadline_ns && clock_get_mode() == clock_mode::manual)
            t->cv.wait_for(lk, std::chrono::milliseconds(10));
    }
    clock_unregister_sleeper(t);
    if (clock_now_ns() < deadline_ns)
        sleep_until_ns(deadline_ns); // back in real mode
}

std::chrono::steady_clock::time_point clock_real_deadline(u64 deadline_ns)
{
    u64 now = clock_now_ns();
    u64 left = deadline_ns > now ? deadline_ns - now : 0;
    return steady::now() + std::chrono::nanoseconds(left);
}
} // namespace plat

static constexpr u64 ns_per_tick = 1000000000ull / HZ;

unsigned long plat_jiffies() { return (unsigned long)(plat::clock_now_ns() / ns_per_tick); }

unsigned long msecs_to_jiffies(unsigned int ms) { return ((unsigned long)ms * HZ + 999) / 1000; }
unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * (1000 / HZ)); }
unsigned long usecs_to_jiffies(unsigned int us) { return ((unsigned long)us * HZ + 999999) / 1000000; }

// A pure delay: in manual mode the caller is busy for that long, so the clock
// moves; in real mode it sleeps.
static void delay_ns(u64 ns)
{
    if (plat::clock_get_mode() == plat::clock_mode::manual) {
        plat::clock_advance_ns(ns);
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

void msleep(unsigned int ms) { delay_ns((u64)ms * 1000000ull); }

unsigned long msleep_interruptible(unsigned int ms)
{
    long left = schedule_timeout_interruptible((long)msecs_to_jiffies(ms));
    return left > 0 ? jiffies_to_msecs((unsigned long)left) : 0;
}

void udelay(unsigned long us) { delay_ns((u64)us * 1000ull); }
void mdelay(unsigned long ms) { delay_ns((u64)ms * 1000000ull); }
void ssleep(unsigned int s) { delay_ns((u64)s * 1000000000ull); }
void vmk_DelayUsecs(u32 us) { delay_ns((u64)us * 1000ull); }

void do_gettimeofday(struct timeval *tv)
{
    u64 ns = wall_at_boot_ns + plat::clock_now_ns() - boot_offset_ns;
    tv->tv_sec = (long)(ns / 1000000000ull);
    tv->tv_usec = (long)(ns % 1000000000ull / 1000);
}

// One timer cycle is one nanosecond.
vmk_TimerCycles vmk_GetTimerCycles() { return plat::clock_now_ns(); }
u64 vmk_TimerCyclesPerSecond() { return 1000000000ull; }
u64 vmk_TimerTCToUS(vmk_TimerCycles tc) { return tc / 1000; }
vmk_TimerCycles vmk_TimerUSToTC(u64 us) { return us * 1000; }
u64 get_cycles() { return plat::clock_now_ns(); }
