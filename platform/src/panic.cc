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
std::condition_variable park_cv;
u64 park_generation = 0;
std::vector<plat::park_info> parks;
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
    std::unique_lock<std::mutex> lk(park_mu);
    printk(KERN_EMERG "thread %s parked: %s", task_name(current), reason);
    parks.push_back({task_name(current), reason});
    u64 gen = park_generation;
    park_cv.wait(lk, [&] { return park_generation != gen; });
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
    park_cv.notify_all();
}
} // namespace plat
