#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>

#include "internal.h"

namespace {
std::atomic<int> next_pid{1};

// The thread's task; when the thread ends, its task stops counting for
// virtual time.
// The same task as a plain pointer, which `current` and every lock check
// read: in the static TLS block (the platform library is loaded with the
// program) it is found without a call, and ThreadSanitizer intercepts that
// call.
thread_local task_struct *cur_task __attribute__((tls_model("initial-exec"))) = nullptr;
struct task_holder {
    std::shared_ptr<task_struct> t;
    void set(std::shared_ptr<task_struct> n)
    {
        if (t)
            plat::task_detach(t.get());
        t = std::move(n);
        cur_task = t.get();
    }
    ~task_holder() { set(nullptr); }
};
thread_local task_holder tls_task;

std::mutex reg_mu;
// Kernel threads not yet stopped. One that ended on its own stays until it is
// stopped (or its module goes): its pointer is the handle a later
// kthread_stop passes, and must not name a newer thread at the same address.
std::map<task_struct *, std::shared_ptr<task_struct>> kthreads;

std::shared_ptr<task_struct> new_task()
{
    auto t = std::make_shared<task_struct>();
    t->pid = next_pid.fetch_add(1);
    t->cpu = t->pid % NR_CPUS;
    return t;
}

void thread_main(std::shared_ptr<task_struct> t)
{
    tls_task.set(t); // counted since its creation
    // The system's tools (top, perf) show the thread by its kernel name.
    pthread_setname_np(pthread_self(), t->comm.substr(0, 15).c_str());
    {
        std::unique_lock<std::mutex> lk(t->m);
        t->cv.wait(lk, [&] { return t->started || t->should_stop.load(); });
    }
    // A thread stopped before it was ever woken does not run its function.
    int res = t->started && !t->should_stop.load() ? t->fn(t->data) : -EINTR;
    t->result = res;
    tls_task.set(nullptr);
    t->exited.store(true);
    wake_up_all(&t->exit_wq);
}

task_struct *vcreate(int (*fn)(void *), void *data, const char *fn_name, const char *fmt,
                     va_list ap)
{
    std::string point = std::string("kthread_create:") + fn_name;
    if (plat::fault_hit("kthread_create") || plat::fault_hit(point.c_str()))
        return (task_struct *)ERR_PTR(-ENOMEM);
    auto t = new_task();
    char comm[64];
    vsnprintf(comm, sizeof(comm), fmt, ap);
    t->comm = comm;
    t->fn_name = fn_name;
    t->fn = fn;
    t->data = data;
    t->mod = plat::current_module();
    plat::task_attach(t.get(), false);
    {
        std::lock_guard<std::mutex> g(reg_mu);
        kthreads[t.get()] = t;
    }
    std::thread(thread_main, t).detach();
    return t.get();
}
} // namespace

task_struct *plat_current()
{
    if (!cur_task) {
        auto t = new_task();
        t->started = true;
        t->fn_name = "host";
        t->comm = "host";
        plat::task_attach(t.get(), true);
        tls_task.set(t);
    }
    return cur_task;
}

task_struct *plat_current_if_any() { return cur_task; }

task_struct *plat_kthread_create(int (*fn)(void *), void *data, const char *fn_name,
                                 const plat_site &site, const char *namefmt, ...)
{
    plat_might_sleep("kthread_create", site);
    va_list ap;
    va_start(ap, namefmt);
    task_struct *t = vcreate(fn, data, fn_name, namefmt, ap);
    va_end(ap);
    return t;
}

task_struct *plat_kthread_run(int (*fn)(void *), void *data, const char *fn_name,
                              const plat_site &site, const char *namefmt, ...)
{
    plat_might_sleep("kthread_run", site);
    va_list ap;
    va_start(ap, namefmt);
    task_struct *t = vcreate(fn, data, fn_name, namefmt, ap);
    va_end(ap);
    if (!IS_ERR(t))
        wake_up_process(t);
    return t;
}

// A thread not yet started may run and end as soon as it is let go: all of
// the wake-up happens under its lock, but for the system call, which holds
// the task.
int wake_up_process(task_struct *t)
{
    bool late;
    {
        std::lock_guard<std::mutex> g(t->m);
        t->started = true;
        t->cv.notify_all();
        late = plat::wake_task_locked(t);
    }
    if (late)
        plat::wake_task_end(t);
    return 1;
}

int kthread_stop(task_struct *t, const plat_site &site)
{
    plat_might_sleep("kthread_stop", site);
    std::shared_ptr<task_struct> keep;
    {
        std::lock_guard<std::mutex> g(reg_mu);
        auto it = kthreads.find(t);
        if (it == kthreads.end())
            return -ESRCH;
        keep = it->second;
        t->should_stop.store(true);
    }
    if (!t->exited.load()) {
        // One wake-up: the current wait, or the next one, returns. A
        // thread not yet started or parked waits on its condition.
        std::lock_guard<std::mutex> g(t->m);
        t->stop_kick.store(true);
        plat::task_set_running(t);
        t->cv.notify_all();
    }
    plat::task_kick(t);
    plat::wait_event_common(&t->exit_wq, [&] { return t->exited.load(); }, -1, false);
    int res = t->result;
    std::lock_guard<std::mutex> g(reg_mu);
    kthreads.erase(t);
    return res;
}

bool kthread_should_stop() { return current->should_stop.load(); }

const char *task_name(const task_struct *t) { return t->fn_name.c_str(); }
const char *task_comm(const task_struct *t) { return t->comm.c_str(); }
int task_pid(const task_struct *t) { return t->pid; }

bool signal_pending(task_struct *t) { return t->sigpending.load(); }
void flush_signals(task_struct *t) { t->sigpending.store(false); }

void schedule(const plat_site &site)
{
    plat_might_sleep("schedule", site);
    std::this_thread::yield();
}
void yield(const plat_site &site)
{
    plat_might_sleep("yield", site);
    std::this_thread::yield();
}
// A point where a long loop may give way, as the kernel's is, not a yield
// on every call: loops call it every few hundred steps, and each yield is
// a system call that dominated a full-zone map recount.
void cond_resched(const plat_site &site)
{
    plat_might_sleep("cond_resched", site);
    thread_local u32 calls;
    if ((++calls & 63) == 0) std::this_thread::yield();
}
void vmk_WorldYield() { std::this_thread::yield(); }

int vmk_WorldSleep(u64 us)
{
    plat_might_sleep("vmk_WorldSleep");
    plat::sleep_ns(us * 1000ull);
    return 0;
}

static long sleep_ticks(long ticks, bool interruptible, const plat_site &site)
{
    plat_might_sleep("schedule_timeout", site);
    task_struct *me = current;
    u64 seen = plat::task_wake_seq(me);
    u64 deadline = plat::ticks_to_deadline(ticks);
    plat::task_block(seen, deadline, interruptible);
    if (!deadline)
        return ticks > 0 ? ticks : 0;
    long left = plat::ticks_left(deadline);
    return left > 0 ? left : 0;
}

long schedule_timeout(long ticks, const plat_site &site) { return sleep_ticks(ticks, false, site); }
long schedule_timeout_interruptible(long ticks, const plat_site &site)
{
    return sleep_ticks(ticks, true, site);
}
long schedule_timeout_uninterruptible(long ticks, const plat_site &site)
{
    return sleep_ticks(ticks, false, site);
}

namespace {
std::atomic<int> online_cpus{NR_CPUS};
}
int smp_processor_id() { return current->cpu % online_cpus.load(std::memory_order_relaxed); }
int num_online_cpus() { return online_cpus.load(std::memory_order_relaxed); }
void plat::set_online_cpus(int n) { online_cpus.store(n > 0 && n <= NR_CPUS ? n : NR_CPUS); }
bool in_interrupt() { return current->in_irq; }
bool in_irq() { return current->in_irq; }

void plat_kthreads_forget(plat_module *m)
{
    std::lock_guard<std::mutex> g(reg_mu);
    for (auto it = kthreads.begin(); it != kthreads.end();)
        if (it->second->mod == m && it->second->exited.load())
            it = kthreads.erase(it);
        else
            ++it;
}

namespace plat {
namespace
{
long futex(std::atomic<u32> *w, int op, u32 val, const timespec *ts = nullptr)
{
    return syscall(SYS_futex, reinterpret_cast<u32 *>(w), op, val, ts, nullptr,
                   op == FUTEX_WAIT_BITSET_PRIVATE ? FUTEX_BITSET_MATCH_ANY : 0);
}
} // namespace

// Under the task's lock, as the task decides to sleep: either the task
// sees the change before it sleeps, or it is counted asleep and is marked
// runnable here (virtual time never finds it asleep when it is not). The
// system call comes after the lock, so that the woken task does not find
// it held.
bool wake_task_begin(task_struct *t)
{
    std::lock_guard<std::mutex> g(t->m);
    return wake_task_locked(t);
}

bool wake_task_locked(task_struct *t)
{
    t->wake_seq.fetch_add(1, std::memory_order_relaxed);
    task_set_running(t);
    t->kick_word.fetch_add(1, std::memory_order_relaxed);
    if (!t->sleeping)
        return false;
    t->woken_tsc = __rdtsc();
    t->late_wakers.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void wake_task_end(task_struct *t)
{
    futex(&t->kick_word, FUTEX_WAKE_PRIVATE, INT_MAX);
    t->late_wakers.fetch_sub(1, std::memory_order_release);
}

void wake_task(task_struct *t)
{
    if (wake_task_begin(t))
        wake_task_end(t);
}

void task_kick(task_struct *t)
{
    bool asleep;
    {
        std::lock_guard<std::mutex> g(t->m);
        t->kick_word.fetch_add(1, std::memory_order_relaxed);
        asleep = t->sleeping;
    }
    if (asleep)
        futex(&t->kick_word, FUTEX_WAKE_PRIVATE, INT_MAX);
}

void send_signal(task_struct *t)
{
    t->sigpending.store(true);
    wake_task(t);
}

bool task_sleeping(task_struct *t)
{
    std::lock_guard<std::mutex> g(t->m);
    return t->sleeping;
}

int kthread_live_count()
{
    std::lock_guard<std::mutex> g(reg_mu);
    int n = 0;
    for (auto &kv : kthreads)
        n += !kv.first->exited.load();
    return n;
}

void set_in_interrupt(bool on) { current->in_irq = on; }

plat_module *current_module() { return current->mod; }

plat_module *set_current_module(plat_module *m)
{
    task_struct *t = current;
    plat_module *prev = t->mod;
    t->mod = m;
    return prev;
}

u64 task_wake_seq(task_struct *t)
{
    std::lock_guard<std::mutex> g(t->m);
    return t->wake_seq.load(std::memory_order_relaxed);
}

u64 ticks_to_deadline(long ticks)
{
    if (ticks < 0)
        ticks = 0;
    if (ticks >= MAX_SCHEDULE_TIMEOUT)
        return 0;
    const u64 per = 1000000000ull / HZ;
    u64 now = clock_now_ns();
    // Saturates: a wait longer than the clock can count has no deadline.
    if ((u64)ticks > (~0ull - now) / per)
        return 0;
    return now + (u64)ticks * per;
}

long ticks_left(u64 deadline_ns)
{
    if (!deadline_ns)
        return MAX_SCHEDULE_TIMEOUT;
    u64 now = clock_now_ns();
    if (now >= deadline_ns)
        return 0;
    u64 per = 1000000000ull / HZ;
    return (long)((deadline_ns - now + per - 1) / per);
}

// A wake-up that comes within a few microseconds is waited for by polling:
// the waker then finds the task awake and makes no system call, and the task
// neither sleeps nor pays for being scheduled again (together about 4 us of
// CPU and more of latency). How long is learnt per task from its waits: one
// the poll caught, or a sleep whose wake-up was made within the bound, sets
// it to half as long again as that wait took; a longer sleep halves it, so a
// task woken seldom soon polls not at all, and what it costs is bounded by
// the bound per wait.
namespace
{
bool wait_over(task_struct *t, u64 seen, bool interruptible, bool lock_wait)
{
    return t->wake_seq.load(std::memory_order_relaxed) != seen ||
           (interruptible && t->sigpending.load(std::memory_order_relaxed)) ||
           (!lock_wait && t->stop_kick.load(std::memory_order_relaxed));
}
} // namespace

// The task looks at what ends its wait under its lock, and sleeps on its
// word without it: a waker changes the word under the lock and makes the
// system call after letting go, so the woken task does not find the lock
// held. The poll before reads the same fields without the lock; the loop
// below decides under it.
void task_block(u64 seen, u64 deadline_ns, bool interruptible, bool lock_wait)
{
    task_struct *t = current;
    const u64 t0 = __rdtsc();
    const u64 spin = t->spin_cycles;
    bool over = false;
    for (u64 waited; (waited = __rdtsc() - t0) < spin;) {
        if (wait_over(t, seen, interruptible, lock_wait)) {
            t->spin_cycles = std::min(task_spin_max_cycles, waited + waited / 2 + 100);
            over = true;
            break;
        }
        __builtin_ia32_pause();
    }
    bool slept = false;
    // A wait the poll saw end never sleeps: it need not be among the clock's
    // sleepers.
    const bool timed = deadline_ns && !over;
    if (timed) clock_timed_begin(t, deadline_ns);
    {
        std::unique_lock<std::mutex> lk(t->m);
        for (;;) {
            if (t->wake_seq.load(std::memory_order_relaxed) != seen)
                break;
            if (interruptible && t->sigpending.load())
                break;
            if (t->stop_kick.load() && !lock_wait) {
                t->stop_kick.store(false);
                break;
            }
            if (deadline_ns && clock_now_ns() >= deadline_ns)
                break;
            if (over) // seen by the poll; not sleeping unregistered
                break;
            task_set_blocked(t);
            t->sleeping = true;
            slept = true;
            const u32 word = t->kick_word.load(std::memory_order_relaxed);
            lk.unlock();
            if (deadline_ns && clock_get_mode() == clock_mode::real) {
                const auto at = clock_real_deadline(deadline_ns).time_since_epoch();
                const u64 ns =
                    (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(at).count();
                const timespec ts{(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)};
                futex(&t->kick_word, FUTEX_WAIT_BITSET_PRIVATE, word, &ts);
            } else {
                futex(&t->kick_word, FUTEX_WAIT_PRIVATE, word);
            }
            lk.lock();
            t->sleeping = false;
        }
        task_set_running(t);
        if (slept) {
            // Measured to the wake-up's making, not to this thread's return
            // (a slow return would otherwise keep the poll off for good).
            const u64 now = __rdtsc();
            const u64 at = t->woken_tsc > t0 && t->woken_tsc < now ? t->woken_tsc : now;
            const u64 waited = at - t0;
            t->spin_cycles =
                waited < task_spin_max_cycles ? waited + waited / 2 + 100 : t->spin_cycles / 2;
        }
    }
    if (timed) clock_timed_end(t);
}
} // namespace plat
