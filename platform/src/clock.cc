#include <chrono>
#include <ctime>
#include <map>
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

std::mutex clk_mu; // mode, sleepers; taken before any task's lock
plat::clock_mode mode = plat::clock_mode::real;
std::atomic<u64> manual_now{0};
std::atomic<u64> real_shift{0}; // added to real elapsed time after a return to real mode
std::atomic<bool> is_manual{false};
std::atomic<bool> is_virtual{false};
// Timed sleepers, by deadline. In real mode only those that began their
// sleep under another mode are here; the rest publish their deadline in
// their task (`timed_deadline`) and are listed when the mode leaves real.
std::map<task_struct *, u64> sleepers;
std::set<std::pair<u64, task_struct *>> by_deadline;
// Every task that ever waited timed, so that a switch out of real mode
// finds those asleep.
task_struct *enrolled = nullptr;

// Live tasks that are not asleep in a platform wait.
std::atomic<int> n_running{0};
// Entries of by_deadline: with none there is nowhere to jump to.
std::atomic<size_t> n_sleepers{0};

// Virtual time: a helper thread moves the clock to the earliest deadline
// whenever every task sleeps.
std::mutex jump_mu;
std::condition_variable jump_cv;
bool jump_poked = false;
bool jump_stop = false;
std::thread jumper;
// A poke is on its way to the jumper: those that follow before it looks
// again need not wake it (tasks block and wake by the thousand a second).
std::atomic<bool> poke_owed{false};

u64 real_elapsed() { return (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - boot).count(); }

void notify(task_struct *t) { plat::task_kick(t); }

// clk_mu held.
void list_sleeper_locked(task_struct *t, u64 deadline_ns)
{
    auto [it, fresh] = sleepers.emplace(t, deadline_ns);
    if (!fresh) {
        by_deadline.erase({it->second, t});
        it->second = deadline_ns;
    }
    by_deadline.insert({deadline_ns, t});
    t->clock_listed.store(true);
    n_sleepers.store(by_deadline.size());
}

// clk_mu held.
void unlist_sleeper_locked(task_struct *t)
{
    auto it = sleepers.find(t);
    if (it != sleepers.end()) {
        by_deadline.erase({it->second, t});
        sleepers.erase(it);
        n_sleepers.store(by_deadline.size());
    }
    t->clock_listed.store(false);
}

// clk_mu held, the mode just left real: the timed sleepers that began in
// real mode join the list. With the task's store of its deadline before
// its look at the mode, and this look at its deadline after the mode's
// store (all sequentially consistent), either the task saw the new mode
// and lists itself, or it is found here, or both. `clock_listed` is set
// before the deadline is read, so a task ending its wait that finds it
// clear knows it was not listed and will not be.
void list_real_sleepers_locked()
{
    for (task_struct *t = enrolled; t; t = t->clock_next) {
        t->clock_listed.store(true);
        if (u64 d = t->timed_deadline.load())
            list_sleeper_locked(t, d);
        else
            t->clock_listed.store(false);
    }
}

// clk_mu held: the clock reads `to`; sleepers whose deadline passed run.
void advance_locked(u64 to)
{
    if (to > manual_now.load())
        manual_now.store(to, std::memory_order_release);
    // Marked runnable under the task's lock, so that it is either still
    // deciding to sleep (and will see the new time) or asleep.
    for (auto it = by_deadline.begin(); it != by_deadline.end() && it->first <= to; ++it) {
        task_struct *t = it->second;
        {
            std::lock_guard<std::mutex> tg(t->m);
            plat::task_set_running(t);
        }
        plat::task_kick(t);
    }
}

void try_jump()
{
    std::lock_guard<std::mutex> g(clk_mu);
    if (mode != plat::clock_mode::virtual_time || n_running.load() != 0 || by_deadline.empty())
        return;
    advance_locked(by_deadline.begin()->first);
}

void jumper_main()
{
    std::unique_lock<std::mutex> lk(jump_mu);
    while (!jump_stop) {
        // The time-out only guards against a wake-up the accounting missed;
        // a short one costs a wake-up every few milliseconds of every test,
        // and those add up under the sanitizers.
        jump_cv.wait_for(lk, std::chrono::milliseconds(50), [] { return jump_poked || jump_stop; });
        jump_poked = false;
        poke_owed.store(false);
        if (jump_stop)
            break;
        if (n_running.load() != 0)
            continue;
        lk.unlock();
        try_jump();
        lk.lock();
    }
}

void poke_jumper()
{
    if (n_sleepers.load() == 0 || poke_owed.exchange(true))
        return;
    std::lock_guard<std::mutex> g(jump_mu);
    jump_poked = true;
    jump_cv.notify_one();
}

void stop_jumper()
{
    {
        std::lock_guard<std::mutex> g(jump_mu);
        jump_stop = true;
        jump_cv.notify_one();
    }
    if (jumper.joinable())
        jumper.join();
}
} // namespace

namespace plat {
void clock_set_mode(clock_mode m)
{
    bool stop = false;
    {
        std::lock_guard<std::mutex> g(clk_mu);
        if (m == mode)
            return;
        if (mode == clock_mode::real) {
            manual_now.store(real_elapsed() + real_shift + boot_offset_ns);
        } else if (m == clock_mode::real) {
            u64 now = manual_now.load();
            u64 r = real_elapsed() + boot_offset_ns;
            real_shift.store(now > r ? now - r : 0);
        }
        stop = mode == clock_mode::virtual_time;
        const bool from_real = mode == clock_mode::real;
        is_manual.store(m != clock_mode::real);
        is_virtual.store(m == clock_mode::virtual_time);
        mode = m;
        if (from_real) list_real_sleepers_locked();
        // Sleepers re-evaluate their deadlines under the new mode.
        for (auto &kv : sleepers)
            notify(kv.first);
    }
    if (stop)
        stop_jumper();
    if (m == clock_mode::virtual_time) {
        std::lock_guard<std::mutex> g(jump_mu);
        jump_stop = false;
        jump_poked = true;
        jumper = std::thread(jumper_main);
    }
}

clock_mode clock_get_mode()
{
    if (!is_manual.load())
        return clock_mode::real;
    return is_virtual.load() ? clock_mode::virtual_time : clock_mode::manual;
}

u64 clock_now_ns()
{
    if (is_manual.load(std::memory_order_acquire))
        return manual_now.load(std::memory_order_acquire);
    return real_elapsed() + real_shift.load() + boot_offset_ns;
}

void clock_advance_ns(u64 ns)
{
    std::lock_guard<std::mutex> g(clk_mu);
    if (mode == clock_mode::real)
        return;
    advance_locked(manual_now.load() + ns);
}

bool clock_awaited_by(task_struct *t)
{
    const u64 now = clock_now_ns();
    if (t->cycles_seen.load() == now)
        return true;
    std::lock_guard<std::mutex> g(t->m);
    return t->sleeping && t->timed_deadline.load() > now;
}

size_t clock_overdue_sleepers()
{
    std::lock_guard<std::mutex> g(clk_mu);
    const u64 now = clock_now_ns();
    size_t n = 0;
    for (auto it = by_deadline.begin(); it != by_deadline.end() && it->first <= now; ++it)
        n++;
    return n;
}

void clock_timed_begin(task_struct *t, u64 deadline_ns)
{
    if (!t->clock_enrolled) {
        std::lock_guard<std::mutex> g(clk_mu);
        t->clock_next = enrolled;
        if (enrolled) enrolled->clock_prev = t;
        enrolled = t;
        t->clock_enrolled = true;
    }
    t->timed_deadline.store(deadline_ns);
    if (!is_manual.load()) return;
    std::lock_guard<std::mutex> g(clk_mu);
    list_sleeper_locked(t, deadline_ns);
}

void clock_timed_end(task_struct *t)
{
    t->timed_deadline.store(0);
    if (!t->clock_listed.load()) return;
    std::lock_guard<std::mutex> g(clk_mu);
    unlist_sleeper_locked(t);
}

void task_attach(task_struct *t, bool runnable)
{
    t->counted.store(true);
    t->blocked.store(!runnable);
    if (runnable)
        n_running.fetch_add(1);
}

void task_detach(task_struct *t)
{
    if (t->clock_enrolled) {
        std::lock_guard<std::mutex> g(clk_mu);
        unlist_sleeper_locked(t);
        (t->clock_prev ? t->clock_prev->clock_next : enrolled) = t->clock_next;
        if (t->clock_next) t->clock_next->clock_prev = t->clock_prev;
        t->clock_prev = t->clock_next = nullptr;
        t->clock_enrolled = false;
    }
    if (!t->counted.load())
        return;
    t->counted.store(false);
    if (!t->blocked.exchange(true) && n_running.fetch_sub(1) == 1 && is_virtual.load())
        poke_jumper();
}

void task_set_blocked(task_struct *t)
{
    if (!t->counted.load() || t->blocked.load(std::memory_order_relaxed))
        return;
    if (!t->blocked.exchange(true) && n_running.fetch_sub(1) == 1 && is_virtual.load())
        poke_jumper();
}

// A waker may race with the task's own end (task_detach): a count it adds
// for a task that is no longer counted is taken back.
void task_set_running(task_struct *t)
{
    if (t->counted.load() && t->blocked.load(std::memory_order_relaxed) &&
        t->blocked.exchange(false)) {
        n_running.fetch_add(1);
        if (!t->counted.load() && !t->blocked.exchange(true))
            n_running.fetch_sub(1);
    }
}

idle_scope::idle_scope() : task_(plat_current_if_any())
{
    if (task_)
        task_set_blocked(task_);
}

idle_scope::~idle_scope()
{
    if (task_)
        task_set_running(task_);
}

// A timed sleep on the one clock; wake-ups of the task do not end it.
static void timed_sleep(u64 deadline_ns)
{
    task_struct *t = current;
    while (clock_now_ns() < deadline_ns)
        task_block(task_wake_seq(t), deadline_ns, false, true);
}

void sleep_until_ns(u64 deadline_ns) { timed_sleep(deadline_ns); }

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

// Delays are timed sleeps on the one clock: under the manual clock they wait
// for it to be advanced, in virtual time they let it move. The busy waits
// (udelay, mdelay, vmk_DelayUsecs) are allowed in atomic context.
static void delay_ns(u64 ns) { plat::sleep_until_ns(plat::clock_now_ns() + ns); }

void msleep(unsigned int ms, const plat_site &site)
{
    plat_might_sleep("msleep", site);
    delay_ns((u64)ms * 1000000ull);
}

unsigned long msleep_interruptible(unsigned int ms, const plat_site &site)
{
    plat_might_sleep("msleep_interruptible", site);
    long left = schedule_timeout_interruptible((long)msecs_to_jiffies(ms));
    return left > 0 ? jiffies_to_msecs((unsigned long)left) : 0;
}

void udelay(unsigned long us) { delay_ns((u64)us * 1000ull); }
void mdelay(unsigned long ms) { delay_ns((u64)ms * 1000000ull); }

void ssleep(unsigned int s, const plat_site &site)
{
    plat_might_sleep("ssleep", site);
    delay_ns((u64)s * 1000000000ull);
}

void vmk_DelayUsecs(u32 us) { delay_ns((u64)us * 1000ull); }

void do_gettimeofday(struct timeval *tv)
{
    u64 ns = wall_at_boot_ns + plat::clock_now_ns() - boot_offset_ns;
    tv->tv_sec = (long)(ns / 1000000000ull);
    tv->tv_usec = (long)(ns % 1000000000ull / 1000);
}

// One timer cycle is one nanosecond.
vmk_TimerCycles vmk_GetTimerCycles()
{
    const u64 now = plat::clock_now_ns();
    if (is_manual.load(std::memory_order_relaxed))
        if (task_struct *t = plat_current_if_any())
            t->cycles_seen.store(now);
    return now;
}
u64 vmk_TimerCyclesPerSecond() { return 1000000000ull; }
u64 vmk_TimerTCToUS(vmk_TimerCycles tc) { return tc / 1000; }
vmk_TimerCycles vmk_TimerUSToTC(u64 us) { return us * 1000; }
u64 get_cycles() { return plat::clock_now_ns(); }
