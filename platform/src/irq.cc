// Interrupt lines: each line with handlers has a thread that runs them in
// interrupt context whenever the line is raised.
#include <condition_variable>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "internal.h"
#include "plat/irq.h"

namespace {
constexpr unsigned max_irq = 1u << 16;

struct irq_action {
    irq_handler_t handler;
    void *dev_id;
    unsigned long flags;
    std::string name;
    plat_module *mod;
};

struct irq_line {
    unsigned irq = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<irq_action> actions;
    bool pending = false;
    bool running = false;
    bool stop = false;
    std::thread th;
    task_struct *task = nullptr; // the line's thread, for virtual time
    plat::irq_stats stats{};
};

std::mutex lines_mu; // the map; a line's thread is started under it
std::map<unsigned, std::shared_ptr<irq_line>> lines;

void line_thread(std::shared_ptr<irq_line> l)
{
    plat::set_in_interrupt(true);
    current->fn_name = "irq";
    current->comm = "irq/" + std::to_string(l->irq);
    std::unique_lock<std::mutex> lk(l->mu);
    l->task = current;
    for (;;) {
        // Asleep for virtual time until a raise marks the line runnable.
        while (!l->pending && !l->stop) {
            plat::task_set_blocked(l->task);
            l->cv.wait(lk);
        }
        plat::task_set_running(l->task);
        if (l->stop)
            break;
        l->pending = false;
        l->running = true;
        std::vector<irq_action> acts = l->actions;
        lk.unlock();
        bool handled = false;
        for (const irq_action &a : acts) {
            plat::module_scope scope(a.mod);
            handled |= a.handler((int)l->irq, a.dev_id) == IRQ_HANDLED;
        }
        lk.lock();
        l->running = false;
        l->stats.runs++;
        (handled ? l->stats.handled : l->stats.unhandled)++;
        l->cv.notify_all();
    }
    plat::set_in_interrupt(false);
}

std::shared_ptr<irq_line> find_line(unsigned irq)
{
    std::lock_guard<std::mutex> g(lines_mu);
    auto it = lines.find(irq);
    return it == lines.end() ? nullptr : it->second;
}
} // namespace

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                void *dev_id)
{
    if (!handler || irq >= max_irq)
        return -EINVAL;
    if ((flags & IRQF_SHARED) && !dev_id)
        return -EINVAL;
    if (plat::fault_hit("request_irq"))
        return -EBUSY;
    std::lock_guard<std::mutex> g(lines_mu);
    auto &slot = lines[irq];
    if (slot) {
        std::lock_guard<std::mutex> lg(slot->mu);
        if (slot->stop) // its last handler is being freed: the line starts afresh
            slot.reset();
    }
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
    }
    if (!l->th.joinable())
        l->th = std::thread(line_thread, slot);
    return 0;
}

void synchronize_irq(unsigned int irq)
{
    std::shared_ptr<irq_line> l = find_line(irq);
    if (!l || l->th.get_id() == std::this_thread::get_id())
        return;
    std::unique_lock<std::mutex> lk(l->mu);
    l->cv.wait(lk, [&] { return !l->running; });
}

void free_irq(unsigned int irq, void *dev_id)
{
    std::shared_ptr<irq_line> l = find_line(irq);
    if (!l) {
        printk(KERN_WARNING "free_irq: line %u has no handlers", irq);
        return;
    }
    bool self = l->th.get_id() == std::this_thread::get_id();
    {
        std::unique_lock<std::mutex> lk(l->mu);
        auto a = l->actions.begin();
        while (a != l->actions.end() && a->dev_id != dev_id)
            ++a;
        if (a == l->actions.end()) {
            lk.unlock();
            printk(KERN_WARNING "free_irq: no handler of %p on line %u", dev_id, irq);
            return;
        }
        l->actions.erase(a);
        // A handler freeing its own line cannot wait for itself.
        if (!self)
            l->cv.wait(lk, [&] { return !l->running; });
        if (!l->actions.empty())
            return;
        l->stop = true;
        l->cv.notify_all();
    }
    {
        std::lock_guard<std::mutex> g(lines_mu);
        auto it = lines.find(irq);
        if (it != lines.end() && it->second == l)
            lines.erase(it);
    }
    if (self)
        l->th.detach();
    else
        l->th.join();
}

namespace plat {
bool irq_raise(unsigned int irq)
{
    std::shared_ptr<irq_line> l = find_line(irq);
    if (!l)
        return false;
    std::lock_guard<std::mutex> lk(l->mu);
    if (l->actions.empty() || l->stop)
        return false;
    l->stats.raised++;
    l->pending = true;
    if (l->task)
        plat::task_set_running(l->task);
    l->cv.notify_all();
    return true;
}

irq_stats irq_get_stats(unsigned int irq)
{
    std::shared_ptr<irq_line> l = find_line(irq);
    if (!l)
        return {};
    std::lock_guard<std::mutex> lk(l->mu);
    return l->stats;
}
} // namespace plat
