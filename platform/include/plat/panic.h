// The host's last resorts: panic, and the park of a thread that found a
// frozen card. Both are hooks so that ncx and tests can observe them.
#pragma once

#include <string>
#include <vector>

#include "plat/types.h"

typedef int vmk_ModuleID;

// The platform's own checks (sleeping in atomic context, lock order, a lock
// taken in an interrupt handler and with interrupts on) report here too,
// with text beginning "BUG: ".
// Logs "PANIC: <text>" and calls the panic handler, which must not return
// (the default writes to stderr and aborts).
[[noreturn]] void vmk_PanicWithModuleID(vmk_ModuleID id, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

namespace plat {
using panic_handler = void (*)(const char *text);
panic_handler set_panic_handler(panic_handler h);

// Parks the calling thread for good: recorded, and held until release_parks()
// (module unload or test teardown), after which the call returns. A parked
// kernel thread that is asked to stop (kthread_stop) returns too. While the
// host is stopping (set_host_stopping), a park is recorded and returns at
// once, so a shut-down that finds a frozen card still ends.
void park_thread(const char *reason);
struct park_info {
    std::string thread;
    std::string reason;
};
std::vector<park_info> parked_threads();
void release_parks();
// The host is stopping (unloading modules, ending a test): parks made while
// this holds are released at once. Parks made before stay until
// release_parks() or, for a kernel thread, kthread_stop().
void set_host_stopping(bool on);
bool host_stopping();
struct host_stopping_scope {
    bool prev;
    host_stopping_scope() : prev(host_stopping()) { set_host_stopping(true); }
    ~host_stopping_scope() { set_host_stopping(prev); }
    host_stopping_scope(const host_stopping_scope &) = delete;
    host_stopping_scope &operator=(const host_stopping_scope &) = delete;
};
} // namespace plat
