// Shared between the platform's own sources; not for module code.
#pragma once

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "plat/kernel.h"

struct plat_heap;
plat_heap *plat_heap_create(const char *name, size_t initial, size_t max);
void plat_heap_destroy(plat_heap *h);
size_t plat_heap_used(const plat_heap *h);
size_t plat_heap_max(const plat_heap *h);

// Defined by the loader (module.cc).
plat_heap *plat_module_heap(plat_module *m);

struct task_struct {
    std::mutex m;
    std::condition_variable cv;
    u64 wake_seq = 0;
    bool started = false;
    bool stop_kick = false; // kthread_stop's one wake-up, not yet used by a wait
    std::atomic<bool> should_stop{false};
    std::atomic<bool> sigpending{false};
    std::atomic<bool> exited{false};
    // For virtual time: counted among live tasks, and asleep in a platform wait.
    std::atomic<bool> counted{false};
    std::atomic<bool> blocked{false};
    bool in_irq = false;
    int result = 0;
    int pid = 0;
    int cpu = 0;
    int (*fn)(void *) = nullptr;
    void *data = nullptr;
    std::string fn_name;
    std::string comm;
    plat_module *mod = nullptr;
    wait_queue_head_t exit_wq{};
};

// Kernel threads of module `m` that ended on their own and were never
// stopped: their handles die with the module.
void plat_kthreads_forget(plat_module *m);

// Reader-writer spinlocks count as spinlocks for the sleep check.
void plat_spin_depth_add(int delta);

// The calling thread's task, or null when it has none yet.
task_struct *plat_current_if_any();

namespace plat {
// Timed sleepers in manual mode are woken when the clock passes their deadline.
void clock_register_sleeper(task_struct *t, u64 deadline_ns);
void clock_unregister_sleeper(task_struct *t);
// Real-time point of a platform-clock deadline (for real mode waits).
std::chrono::steady_clock::time_point clock_real_deadline(u64 deadline_ns);
// Virtual time: a live task is runnable unless asleep in a platform wait.
void task_attach(task_struct *t, bool runnable);
void task_detach(task_struct *t);
void task_set_blocked(task_struct *t); // by the task itself, before it sleeps
void task_set_running(task_struct *t); // by the task or whoever wakes it
// An allocation that may sleep (GFP_KERNEL) is refused in atomic context.
inline void gfp_might_sleep(gfp_t flags)
{
    if (flags & __GFP_WAIT)
        plat_might_sleep("kmalloc(GFP_KERNEL)");
}
// Wakes a task from task_block (any wait of it), marking it runnable.
void wake_task(task_struct *t);
} // namespace plat
