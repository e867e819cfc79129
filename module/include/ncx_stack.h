// The submodule stack of a module: a table of submodules named by letters,
// loaded in the order of a stack string (the `mod_list` parameter), and the
// /proc entry that lists the loaded stack and reloads it when written.
//
// Each module defines its table, its accepted stack strings and its limits
// in one ncx_mega_module and calls mega_module_init / mega_module_exit_internal
// from its init_module / cleanup_module.
#pragma once

#include "plat/kernel.h"
#include "plat/proc.h"

namespace ncx_module
{

#define NCX_STACK_MAX_LEN 15

struct ncx_stack_entry {
    const char *name;
    int (*init)(void); // 0 or a negative errno, after undoing its own partial work
    void (*exit)(void);
    u32 letter;
    u32 loaded; // 1 while the submodule is up
    // Optional, for a submodule whose devices user files can hold: before a
    // reload unloads it, 0 (and no new opens from then on) or -EBUSY while
    // one is open; `resume` undoes a 0 when the reload is refused after all.
    int (*quiesce)(void);
    void (*resume)(void);
};

struct ncx_mega_module {
    // What the module defines.
    ncx_stack_entry *stack;
    size_t nstack;
    const char *const *valid_mod_list; // accepted strings, compared whole
    size_t nvalid;
    size_t max_len;           // longest accepted stack string (at most NCX_STACK_MAX_LEN)
    const char *default_list; // when mod_list is not given
    const char *proc_name;    // the /proc entry
    plat_module **self;       // the module's identity (THIS_MODULE)

    // State.
    char active_mod_list[NCX_STACK_MAX_LEN + 1];
    proc_dir_entry *megaproc;
    struct mutex proc_lock; // one /proc read or write at a time
};

// Loads the stack given by `mod_list` (null: the default) and creates the
// /proc entry. 0 or a negative errno; on failure nothing stays loaded.
int mega_module_init(ncx_mega_module *m, const char *mod_list);
// Removes the /proc entry and unloads the stack in reverse.
void mega_module_exit_internal(ncx_mega_module *m);

} // namespace ncx_module
