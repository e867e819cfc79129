// Shared between the platform's own sources; not for module code.
#pragma once

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

#include "plat/kernel.h"

struct plat_heap;
plat_heap *plat_heap_create(const char *name, size_t initial, size_t max);
void plat_heap_destroy(plat_heap *h);
size_t plat_heap_used(const plat_heap *h);
size_t plat_heap_max(const plat_heap *h);

// Defined by the loader (module.cc).
plat_heap *plat_module_heap(plat_module *m);

// The bound of a task's poll before it sleeps (sched.cc): a few microseconds.
inline constexpr u64 task_spin_max_cycles = 10000;

// A lock of the platform's own held for a short edit and taken by several
// threads of the data path at once (the machine-address table, the SCSI
// command records, the DMA page table). A contender polls it a little (a
// bounded number of times, learnt by the C library from the lock's own
// hand-overs) before it sleeps: a sleep and the holder's wake-up are two
// system calls, several microseconds here, for a lock held well under one.
// Nothing to destroy, as std::mutex: statics outlive the threads using them.
class brief_mutex
{
  public:
    constexpr brief_mutex() = default;
    brief_mutex(const brief_mutex &) = delete;
    brief_mutex &operator=(const brief_mutex &) = delete;
    void lock() { pthread_mutex_lock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
    void unlock() { pthread_mutex_unlock(&m_); }

  private:
    pthread_mutex_t m_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

struct task_struct {
    std::mutex m; // with cv: the start and the park
    std::condition_variable cv;
    std::atomic<u64> wake_seq{0};
    bool started = false;
    std::atomic<bool> stop_kick{false}; // kthread_stop's one wake-up, not yet used by a wait
    // task_block sleeps on this futex word: whatever must make it look
    // again (a wake-up, the clock, a stop) moves the word under `m`, and
    // wakes the task only while it is asleep (`sleeping`, under `m`).
    std::atomic<u32> kick_word{0};
    bool sleeping = false;
    // How long task_block polls for a wake-up before it sleeps, in cycles:
    // learnt from the task's own waits (its thread alone touches it).
    u64 spin_cycles = task_spin_max_cycles;
    // When the last wake-up was made (time-stamp counter, under `m`): what
    // the poll would have had to wait, without the sleeper's own way back.
    u64 woken_tsc = 0;
    // Wakers that let go of a wait queue's lock before their system call
    // hold the task this way; it is not freed under them.
    std::atomic<int> late_wakers{0};
    ~task_struct()
    {
        while (late_wakers.load(std::memory_order_acquire))
            std::this_thread::yield();
    }
    std::atomic<bool> should_stop{false};
    std::atomic<bool> sigpending{false};
    std::atomic<bool> exited{false};
    // For virtual time: counted among live tasks, and asleep in a platform wait.
    std::atomic<bool> counted{false};
    std::atomic<bool> blocked{false};
    // A timed wait in real mode stays off the clock's lock: its deadline is
    // published here (0: none), and a switch out of real mode lists it with
    // the clock's sleepers. `clock_listed`: in that list (set under the
    // clock's lock). The links: the tasks that ever waited timed, under the
    // clock's lock; `clock_enrolled` is the task's own.
    std::atomic<u64> timed_deadline{0};
    std::atomic<bool> clock_listed{false};
    bool clock_enrolled = false;
    // The cycle counter as the task last read it under the manual clock.
    std::atomic<u64> cycles_seen{0};
    task_struct *clock_prev = nullptr, *clock_next = nullptr;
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
// Around a timed sleep of the calling task: under the manual clock it is
// woken when the clock passes its deadline. In real mode neither takes a
// lock shared with other tasks (the first of a task's timed waits aside).
void clock_timed_begin(task_struct *t, u64 deadline_ns);
void clock_timed_end(task_struct *t);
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
// wake_task in two halves, for a waker that keeps the task alive only by
// holding a lock it wants to let go of before the system call: the first
// returns whether the second is owed (and then holds the task).
bool wake_task_begin(task_struct *t);
bool wake_task_locked(task_struct *t); // wake_task_begin with `t->m` held
void wake_task_end(task_struct *t);
// Makes a task in task_block look again at what ends its wait (its
// deadline, a stop, a signal) without counting as a wake-up.
void task_kick(task_struct *t);
} // namespace plat
