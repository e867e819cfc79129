// The host's last resorts: panic, and the park of a thread that found a
// frozen card. Both are hooks so that ncx and tests can observe them.
#pragma once

#include <string>
#include <vector>

#include "plat/types.h"

typedef int vmk_ModuleID;

// Logs "PANIC: <text>" and calls the panic handler, which must not return
// (the default writes to stderr and aborts).
[[noreturn]] void vmk_PanicWithModuleID(vmk_ModuleID id, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

namespace plat {
using panic_handler = void (*)(const char *text);
panic_handler set_panic_handler(panic_handler h);

// Parks the calling thread for good: recorded, and held until release_parks()
// (module unload or test teardown), after which the call returns.
void park_thread(const char *reason);
struct park_info {
    std::string thread;
    std::string reason;
};
std::vector<park_info> parked_threads();
void release_parks();
} // namespace plat
