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

#include "plat/types.h"

struct plat_module;
struct task_struct;

// The task of the calling thread; threads not created by kthread_create get
// one on first use.
task_struct *plat_current();
#define current (plat_current())

// Kernel threads are named after their function; the formatted name is kept
// too (callers print it when creation fails).
task_struct *plat_kthread_create(int (*fn)(void *), void *data, const char *fn_name,
                                 const char *namefmt, ...) __attribute__((format(printf, 4, 5)));
#define kthread_create(fn, data, ...) plat_kthread_create(fn, data, #fn, __VA_ARGS__)
task_struct *plat_kthread_run(int (*fn)(void *), void *data, const char *fn_name,
                              const char *namefmt, ...) __attribute__((format(printf, 4, 5)));
#define kthread_run(fn, data, ...) plat_kthread_run(fn, data, #fn, __VA_ARGS__)
int wake_up_process(task_struct *t);
// Asks the thread to stop, wakes it and waits for its function to return;
// gives that result.
int kthread_stop(task_struct *t);
bool kthread_should_stop();

const char *task_name(const task_struct *t);  // the thread function's name
const char *task_comm(const task_struct *t);  // the formatted name
int task_pid(const task_struct *t);

// Signals: a pending signal ends interruptible waits.
bool signal_pending(task_struct *t);
void flush_signals(task_struct *t);
static inline void allow_signal(int) {}

// Scheduling.
void schedule();
void yield();
void cond_resched();
static inline void cpu_relax() { __builtin_ia32_pause(); }
long schedule_timeout(long ticks);               // sleeps; woken early by wake_up_process
long schedule_timeout_interruptible(long ticks); // also ends on a signal
long schedule_timeout_uninterruptible(long ticks);
#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))
void vmk_WorldYield();
int vmk_WorldSleep(u64 us);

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
// Number of kernel threads that are still running.
int kthread_live_count();
// Interrupt context marker for the thread that runs interrupt handlers.
void set_in_interrupt(bool on);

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
