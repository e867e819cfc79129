// Shared between the platform's own sources; not for module code.
#pragma once

#include <condition_variable>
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
    std::atomic<bool> should_stop{false};
    std::atomic<bool> sigpending{false};
    std::atomic<bool> exited{false};
    bool in_irq = false;
    int result = 0;
    int pid = 0;
    int cpu = 0;
    int (*fn)(void *) = nullptr;
    void *data = nullptr;
    std::string fn_name;
    std::string comm;
    plat_module *mod = nullptr;
    std::shared_ptr<task_struct> self; // held by the running thread
};

namespace plat {
// Timed sleepers in manual mode are woken on every advance.
void clock_register_sleeper(task_struct *t);
void clock_unregister_sleeper(task_struct *t);
// Real-time point of a platform-clock deadline (for real mode waits).
std::chrono::steady_clock::time_point clock_real_deadline(u64 deadline_ns);
} // namespace plat
