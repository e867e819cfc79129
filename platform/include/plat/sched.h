// Tasks (every thread has one), kernel threads, signals and wake-ups.
#pragma once

// `current` is a macro, as in the kernel; standard headers that use the word
// must be read before it is defined.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plat/sync.h"
#include "plat/types.h"

struct plat_module;
struct task_struct;

// The task of the calling thread; threads not created by kthread_create get
// one on first use.
task_struct *plat_current();
#define current (plat_current())

// Kernel threads are named after their function; the formatted name is kept
// too (callers print it when creation fails).
// Creation and kthread_stop may sleep (refused in atomic context).
task_struct *plat_kthread_create(int (*fn)(void *), void *data, const char *fn_name,
                                 const plat_site &site, const char *namefmt, ...)
    __attribute__((format(printf, 5, 6)));
#define kthread_create(fn, data, ...) plat_kthread_create(fn, data, #fn, PLAT_HERE, __VA_ARGS__)
task_struct *plat_kthread_run(int (*fn)(void *), void *data, const char *fn_name,
                              const plat_site &site, const char *namefmt, ...)
    __attribute__((format(printf, 5, 6)));
#define kthread_run(fn, data, ...) plat_kthread_run(fn, data, #fn, PLAT_HERE, __VA_ARGS__)
int wake_up_process(task_struct *t);
// Asks the thread to stop, wakes it once and waits for its function to
// return; gives that result. The wake-up ends the thread's current wait (or,
// when it is not waiting, its next one) the way any wake-up would; later
// waits wait as usual, and lock waits (down, mutex_lock, rw-semaphores) are
// not ended by it. A parked thread that is asked to stop returns from the park.
// A thread that ended on its own keeps its handle until it is stopped (its
// result comes back at once) or its module is unloaded; -ESRCH for a
// handle already stopped.
int kthread_stop(task_struct *t, const plat_site &site = PLAT_HERE);
bool kthread_should_stop();

const char *task_name(const task_struct *t);  // the thread function's name
const char *task_comm(const task_struct *t);  // the formatted name
int task_pid(const task_struct *t);

// Signals: a pending signal ends interruptible waits.
bool signal_pending(task_struct *t);
void flush_signals(task_struct *t);
static inline void allow_signal(int) {}

// Scheduling. These give the processor up, so they too are refused in
// atomic context (cond_resched even on the calls where it does not yield).
void schedule(const plat_site &site = PLAT_HERE);
void yield(const plat_site &site = PLAT_HERE);
void cond_resched(const plat_site &site = PLAT_HERE);
static inline void cpu_relax() { __builtin_ia32_pause(); }
// These sleep (refused in atomic context); MAX_SCHEDULE_TIMEOUT sleeps until
// woken and then returns MAX_SCHEDULE_TIMEOUT.
long schedule_timeout(long ticks, // sleeps; woken early by wake_up_process
                      const plat_site &site = PLAT_HERE);
long schedule_timeout_interruptible(long ticks, // also ends on a signal
                                    const plat_site &site = PLAT_HERE);
long schedule_timeout_uninterruptible(long ticks, const plat_site &site = PLAT_HERE);
#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))
void vmk_WorldYield();
int vmk_WorldSleep(u64 us);

// smp_processor_id() is a hint, not ownership: threads are not pinned, so
// two running threads can get the same number at once. Data kept per CPU
// must therefore be updated with (relaxed) atomics, or under a lock; a plain
// ++ through smp_processor_id() loses updates. The number is stable for a
// thread and below NR_CPUS.
#define NR_CPUS 8
int smp_processor_id();
int num_online_cpus();
bool in_interrupt();
bool in_irq();

namespace plat {
// Test controls.
void send_signal(task_struct *t);
// kthread_create fails with -ENOMEM when fault point "kthread_create" or
// "kthread_create:FUNCTION" fires (plat/fault.h).
// CPUs the host has, 1 to NR_CPUS (0 restores NR_CPUS); set it before the
// code under test sizes anything by it.
void set_online_cpus(int n);
// Number of kernel threads that are still running.
int kthread_live_count();
// Interrupt context marker for the thread that runs interrupt handlers.
void set_in_interrupt(bool on);
// Spinlocks (and reader-writer spinlocks) the calling thread holds.
int held_spinlocks();

// The module the calling thread works for: heap allocations are charged to
// it. Kernel threads inherit their creator's module.
plat_module *current_module();
plat_module *set_current_module(plat_module *m); // returns the previous one
struct module_scope {
    plat_module *prev;
    explicit module_scope(plat_module *m) : prev(set_current_module(m)) {}
    ~module_scope() { set_current_module(prev); }
    module_scope(const module_scope &) = delete;
    module_scope &operator=(const module_scope &) = delete;
};
} // namespace plat
