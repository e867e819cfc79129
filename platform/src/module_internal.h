// The loader's record of a loaded module; shared with the heap code, which
// charges kmalloc to the heap of the calling thread's module.
#pragma once

#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "plat/module.h"

struct plat_heap;

struct plat_module {
    // Use count, or `refs_going` once unloading has begun: try_module_get
    // then fails, and an unload can start only from zero.
    static constexpr int refs_going = INT_MIN;

    std::string name;
    const plat_module_desc *desc = nullptr;
    void *handle = nullptr; // dlopen handle; null for a module linked into the program
    plat_heap *heap = nullptr;
    std::atomic<int> refs{0};
    bool live = false; // init has returned 0

    std::string provides;               // "NAMESPACE VERSION" or empty
    std::vector<std::string> requires_; // "NAMESPACE VERSION" each

    // Parameter values as they were before load, restored at unload so a
    // module linked into the program starts afresh next time.
    std::vector<std::vector<unsigned char>> saved_params;
    std::vector<bool> saved_given;
    // charp values handed to the module; alive while it is loaded.
    std::vector<std::unique_ptr<char[]>> charp_values;
};

// The module's heap; null for null.
plat_heap *plat_module_heap(plat_module *m);
