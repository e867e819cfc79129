// Interrupt lines: each line with handlers has a thread that runs them in
// interrupt context whenever the line is raised. A raise sets the line's
// pending bit and wakes the thread only when it sleeps, so raises coalesce:
// however many come while a run is pending, they make one run.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <x86intrin.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "bus_internal.h"
#include "internal.h"
#include "plat/irq.h"

namespace {
constexpr unsigned max_irq = 1u << 16;

constexpr u64 poll_cycles = 10000; // a few microseconds
constexpr u32 st_pending = 1;
constexpr u32 st_sleeping = 2;
constexpr u32 st_stop = 4;

struct irq_action {
    irq_handler_t handler;
    void *dev_id;
    unsigned long flags;
    std::string name;
    plat_module *mod;
};

struct irq_line {
    unsigned irq = 0;
    alignas(64) std::atomic<u32> state{0};
    std::atomic<u64> raised{0};
    alignas(64) std::mutex mu; // the fields below
    std::condition_variable cv;
    std::vector<irq_action> actions;
    u64 actions_gen = 0;
    std::atomic<size_t> nactions{0};
    bool running = false;
    bool stop = false;
    std::thread th;
    std::atomic<u64> runs{0}, handled{0}, unhandled{0};
    std::atomic<task_struct *> task{nullptr}; // the line's thread, for virtual time
};

std::mutex lines_mu; // the map; a line's thread is started under it
std::map<unsigned, std::shared_ptr<irq_line>> lines;
// The same lines for raisers, read in short reader sections.
std::atomic<irq_line *> fast[max_irq];

long futex(std::atomic<u32> *a, int op, u32 val)
{
    return syscall(SYS_futex, reinterpret_cast<u32 *>(a), op, val, nullptr, nullptr, 0);
}

// Waits for a raise or the stop; returns the state it consumed. A line busy
// with I/O is raised again soon after a run: polling a little while first
// spares the raiser a system call to wake the thread. How long is learnt
// from the waits (`poll`, the line thread's own): a wait the poll would
// have covered sets it to half as long again, one it would not have halves
// it, so a line raised now and then does not poll at all.
u32 wait_raise(irq_line *l, u64 &poll)
{
    const u64 t0 = __rdtsc();
    for (u64 waited; (waited = __rdtsc() - t0) < poll;) {
        if (l->state.load(std::memory_order_acquire) & (st_pending | st_stop)) {
            poll = std::min(poll_cycles, waited + waited / 2 + 100);
            return l->state.fetch_and(~(st_pending | st_sleeping), std::memory_order_acq_rel);
        }
        __builtin_ia32_pause();
    }
    for (;;) {
        u32 s = l->state.load(std::memory_order_acquire);
        if (s & (st_pending | st_stop))
            return l->state.fetch_and(~(st_pending | st_sleeping), std::memory_order_acq_rel);
        if ((s & st_sleeping) ||
            l->state.compare_exchange_weak(s, s | st_sleeping, std::memory_order_acq_rel)) {
            // Asleep for virtual time until a raise marks the line runnable.
            task_struct *t = l->task.load(std::memory_order_relaxed);
            if (t)
                plat::task_set_blocked(t);
            if (!(l->state.load(std::memory_order_acquire) & (st_pending | st_stop)))
                futex(&l->state, FUTEX_WAIT_PRIVATE, s | st_sleeping);
            if (t)
                plat::task_set_running(t);
            const u64 waited = __rdtsc() - t0;
            poll = waited < poll_cycles ? waited + waited / 2 : poll / 2;
        }
    }
}

void line_thread(std::shared_ptr<irq_line> l)
{
    plat::set_in_interrupt(true);
    current->fn_name = "irq";
    current->comm = "irq/" + std::to_string(l->irq);
    // A plain std::thread takes its creator's name: /proc and profiles
    // would show the line's thread as the bring-up thread.
    pthread_setname_np(pthread_self(), current->comm.substr(0, 15).c_str());
    l->task.store(current, std::memory_order_release);
    std::vector<irq_action> acts;
    u64 gen = ~0ull;
    u64 poll = poll_cycles;
    for (;;) {
        if (wait_raise(l.get(), poll) & st_stop)
            break;
        {
            std::lock_guard<std::mutex> g(l->mu);
            if (l->stop)
                break;
            l->running = true;
            if (gen != l->actions_gen) {
                acts = l->actions;
                gen = l->actions_gen;
            }
        }
        bool handled = false;
        for (const irq_action &a : acts) {
            plat::module_scope scope(a.mod);
            handled |= a.handler((int)l->irq, a.dev_id) == IRQ_HANDLED;
        }
        l->runs.fetch_add(1, std::memory_order_relaxed);
        (handled ? l->handled : l->unhandled).fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> g(l->mu);
        l->running = false;
        l->cv.notify_all();
    }
    // The thread's task goes with the thread: a raiser that found the line
    // before it was unpublished may still be about to mark the task
    // runnable, so the task is withdrawn and those raisers waited for.
    l->task.store(nullptr, std::memory_order_release);
    plat::reader_synchronize(plat::rd_short);
    plat::set_in_interrupt(false);
}

std::shared_ptr<irq_line> find_line(unsigned irq)
{
    std::lock_guard<std::mutex> g(lines_mu);
    auto it = lines.find(irq);
    return it == lines.end() ? nullptr : it->second;
}

void wait_idle(irq_line *l)
{
    std::unique_lock<std::mutex> lk(l->mu);
    l->cv.wait(lk, [&] { return !l->running; });
}
} // namespace

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                void *dev_id, const plat_site &site)
{
    plat_might_sleep("request_irq", site);
    if (!handler || irq >= max_irq)
        return -EINVAL;
    if ((flags & IRQF_SHARED) && !dev_id)
        return -EINVAL;
    if (plat::fault_hit("request_irq"))
        return -EBUSY;
    std::lock_guard<std::mutex> g(lines_mu);
    auto &slot = lines[irq];
    if (!slot) {
        slot = std::make_shared<irq_line>();
        slot->irq = irq;
    }
    irq_line *l = slot.get();
    {
        std::lock_guard<std::mutex> lg(l->mu);
        for (const irq_action &a : l->actions)
            if (!(a.flags & IRQF_SHARED) || !(flags & IRQF_SHARED))
                return -EBUSY;
        l->actions.push_back({handler, dev_id, flags, name ? name : "", plat::current_module()});
        l->actions_gen++;
        l->nactions.store(l->actions.size(), std::memory_order_release);
    }
    if (!l->th.joinable())
        l->th = std::thread(line_thread, slot);
    fast[irq].store(l, std::memory_order_release);
    return 0;
}

void synchronize_irq(unsigned int irq, const plat_site &site)
{
    plat_might_sleep("synchronize_irq", site);
    std::shared_ptr<irq_line> l = find_line(irq);
    if (!l || l->th.get_id() == std::this_thread::get_id())
        return;
    wait_idle(l.get());
}

void free_irq(unsigned int irq, void *dev_id, const plat_site &site)
{
    plat_might_sleep("free_irq", site);
    std::shared_ptr<irq_line> l;
    bool last = false;
    {
        std::lock_guard<std::mutex> g(lines_mu);
        auto it = lines.find(irq);
        if (it == lines.end()) {
            printk(KERN_WARNING "free_irq: line %u has no handlers", irq);
            return;
        }
        l = it->second;
        std::lock_guard<std::mutex> lg(l->mu);
        auto a = l->actions.begin();
        while (a != l->actions.end() && a->dev_id != dev_id)
            ++a;
        if (a == l->actions.end()) {
            printk(KERN_WARNING "free_irq: no handler of %p on line %u", dev_id, irq);
            return;
        }
        l->actions.erase(a);
        l->actions_gen++;
        l->nactions.store(l->actions.size(), std::memory_order_release);
        if (l->actions.empty()) {
            // The next request starts the line afresh.
            last = true;
            l->stop = true;
            lines.erase(it);
            fast[irq].store(nullptr, std::memory_order_release);
        }
    }
    // A handler freeing its own line cannot wait for itself.
    bool self = l->th.get_id() == std::this_thread::get_id();
    if (!self)
        wait_idle(l.get());
    if (!last)
        return;
    plat::reader_synchronize(plat::rd_short); // raisers that still saw the line
    l->state.fetch_or(st_stop, std::memory_order_release);
    futex(&l->state, FUTEX_WAKE_PRIVATE, 1);
    if (self)
        l->th.detach();
    else
        l->th.join();
}

namespace plat {
bool irq_raise(unsigned int irq)
{
    if (irq >= max_irq)
        return false;
    reader_section rs(rd_short);
    irq_line *l = fast[irq].load(std::memory_order_acquire);
    if (!l || !l->nactions.load(std::memory_order_acquire))
        return false;
    l->raised.fetch_add(1, std::memory_order_relaxed);
    // Runnable for virtual time from the raise on, before it wakes.
    if (task_struct *t = l->task.load(std::memory_order_acquire))
        plat::task_set_running(t);
    // One raiser wakes a sleeping thread; the others only add to the pending
    // run.
    if ((l->state.fetch_or(st_pending, std::memory_order_release) & st_sleeping) &&
        (l->state.fetch_and(~st_sleeping, std::memory_order_acq_rel) & st_sleeping))
        futex(&l->state, FUTEX_WAKE_PRIVATE, 1);
    return true;
}

irq_stats irq_get_stats(unsigned int irq)
{
    std::shared_ptr<irq_line> l = find_line(irq);
    if (!l)
        return {};
    return {l->raised.load(), l->runs.load(), l->handled.load(), l->unhandled.load()};
}
} // namespace plat
