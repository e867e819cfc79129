/*
 * Logs a panic and passes it to a replaceable handler, and holds threads that must go no further
 * until they are released. A parking thread joins the list under park_mu, then sleeps on its own
 * condition variable until the generation moves or it is told to stop. release_parks bumps the
 * generation and wakes the listed threads.
 */
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace {
void default_panic(const char *text)
{
    fprintf(stderr, "PANIC: %s\n", text);
    fflush(stderr);
    abort();
}
std::atomic<plat::panic_handler> handler{default_panic};

std::mutex park_mu;
std::atomic<u64> park_generation{0};
std::vector<plat::park_info> parks;
std::vector<task_struct *> parked; // threads inside park_thread
std::atomic<bool> stopping{false};
// A parked kernel thread that is asked to stop goes back to finish.
bool stopping_released(task_struct *t) { return t->fn && t->should_stop.load(); }
} // namespace

void vmk_PanicWithModuleID(vmk_ModuleID id, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    printk(KERN_EMERG "PANIC (module %d): %s", id, buf);
    handler.load()(buf);
    abort(); // a handler must not return
}

namespace plat {
panic_handler set_panic_handler(panic_handler h) { return handler.exchange(h ? h : default_panic); }

void park_thread(const char *reason)
{
    task_struct *t = current;
    u64 gen;
    {
        std::lock_guard<std::mutex> g(park_mu);
        printk(KERN_EMERG "thread %s parked: %s", task_name(t), reason);
        parks.push_back({task_name(t), reason});
        // set_host_stopping takes the same mutex, so a thread either sees the flag here or is
        // already listed for release_parks to wake. The record in parks stays in both cases.
        if (stopping.load()) {
            printk(KERN_EMERG "thread %s released: the host is stopping", task_name(t));
            return;
        }
        gen = park_generation.load();
        parked.push_back(t);
    }
    {
        std::unique_lock<std::mutex> lk(t->m);
        // The generation was read while joining the list, so a release that comes before the first
        // wait still ends the loop.
        while (park_generation.load() == gen && !stopping_released(t)) {
            task_set_blocked(t);
            t->cv.wait(lk);
        }
        task_set_running(t);
    }
    std::lock_guard<std::mutex> g(park_mu);
    for (auto it = parked.begin(); it != parked.end(); ++it)
        if (*it == t) {
            parked.erase(it);
            break;
        }
}

std::vector<park_info> parked_threads()
{
    std::lock_guard<std::mutex> g(park_mu);
    return parks;
}

void release_parks()
{
    std::lock_guard<std::mutex> g(park_mu);
    park_generation++;
    parks.clear();
    for (task_struct *t : parked) {
        // Lock order is park_mu, then the thread's m; park_thread drops m before it takes park_mu
        // again.
        std::lock_guard<std::mutex> tg(t->m);
        task_set_running(t);
        t->cv.notify_all();
    }
}

void set_host_stopping(bool on)
{
    std::lock_guard<std::mutex> g(park_mu);
    stopping.store(on);
}

bool host_stopping() { return stopping.load(); }
} // namespace plat
