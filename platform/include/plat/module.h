// Loadable modules: descriptors, parameters, use counts and the loader.
//
// A module is built twice from the same objects: a shared object that the
// loader opens, and a static library that tests link. Both expose one
// descriptor. Inside a module, THIS_MODULE is its identity, set by the loader
// (null when the module's code runs without having been loaded).
#pragma once

#include <string>
#include <vector>

#include "plat/types.h"

struct plat_module;

enum plat_param_type { PLAT_PARAM_CHARP, PLAT_PARAM_INT, PLAT_PARAM_UINT, PLAT_PARAM_LONG,
                       PLAT_PARAM_ULONG, PLAT_PARAM_BOOL };

struct plat_module_param {
    const char *name;
    plat_param_type type;
    void *addr;          // char *, int, unsigned, long, unsigned long or bool
    const char *desc;
    bool *given;         // set when the parameter was passed (may be null)
};

struct plat_module_desc {
    const char *name;
    int (*init)(void);
    void (*exit)(void);
    const plat_module_param *params;
    size_t nparams;
    const char *provides;           // "NAMESPACE VERSION" or null
    const char *const *requires_ns; // null-terminated "NAMESPACE VERSION" list, may be null
    plat_module **self;             // where the loader stores the module's identity
    const char *version;
    const char *license;
    const char *description;
};

// Module parameter storage is the module's own; charp values live as long as
// the module is loaded. Each macro gives one row of the parameter table.
#define PLAT_PARAM(var, type, desc) {#var, type, (void *)&(var), desc, nullptr}
#define PLAT_PARAM_GIVEN(var, type, desc, given) {#var, type, (void *)&(var), desc, &(given)}

// Information the loader reads from a module file before opening it (as in a
// .modinfo section): "requires=NAMESPACE VERSION", "provides=...", "name=...".
#define PLAT_MODINFO(id, text)                                                                     \
    __attribute__((section(".ncx_modinfo"), used)) static const char plat_modinfo_##id[] = text

// Shared objects export this one C symbol.
#define PLAT_MODULE_ENTRY_SYMBOL "plat_module_descriptor"
typedef const plat_module_desc *(*plat_module_entry_fn)(void);

// Symbols a module makes visible to modules loaded after it (modules are
// built with hidden visibility; the export list picks among these).
#define PLAT_EXPORT __attribute__((visibility("default")))

// Each module defines `plat_module *this_module_ptr` in its own namespace and
// points its descriptor's `self` at it.
#define THIS_MODULE (this_module_ptr)

// Use counts: a module in use cannot be unloaded. A null module always
// succeeds (code that was not loaded through the loader).
bool try_module_get(plat_module *m);
void module_put(plat_module *m);
const char *module_name(const plat_module *m);
int module_refcount(const plat_module *m);

namespace plat {
// Where module files (NAME.so) are looked up.
void module_set_dir(const std::string &dir);
std::string module_dir();
// Loads a module file: checks the namespaces it requires against those the
// loaded modules provide, opens it, applies `args` ("name=value"), creates its
// heap from heap_initial/heap_max and runs its init. 0 or a negative errno
// (-EPERM without CAP_SYS_MODULE, for loads and unloads alike); `why` gets a
// one-line reason on failure.
int module_insert(const std::string &name, const std::vector<std::string> &args,
                  std::string *why = nullptr);
// The same for a module linked into the program.
int module_insert_builtin(const plat_module_desc *desc, const std::vector<std::string> &args,
                          std::string *why = nullptr);
// Runs cleanup and closes the module; -EBUSY while it is in use or another
// loaded module requires what it provides, -ENOENT when not loaded.
int module_remove(const std::string &name, std::string *why = nullptr);
struct module_info {
    std::string name;
    int use_count;
    std::string provides;
    std::vector<std::string> used_by;
    size_t heap_used;
    size_t heap_max;
};
std::vector<module_info> module_list();
plat_module *module_find(const std::string &name);
} // namespace plat
