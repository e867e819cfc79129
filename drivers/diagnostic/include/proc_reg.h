// Registers published under a debug feature.
//
// Minimal for now: the descriptor, its creation and its removal with the
// plain read and write hooks. The register requests of "ncx-fmm", the
// sequence-form hooks and the default hooks come with the register tree.
#pragma once

#include "plat/kernel.h"

#include "ncxcommon_api.h"

namespace ncxcommon
{
struct debugctrl;
struct proc_reg;

// Plain hook forms: show writes at most `len` characters and returns how
// many; write gets the parsed value and the text and returns a count or a
// negative errno.
typedef int (*reg_show_fn)(proc_reg *reg, char *buf, int len);
typedef int (*reg_write_fn)(proc_reg *reg, u64 value, const char *text, int len);

#define REG_F_WRITABLE 0x02ull
#define REG_F_INDIRECT 0x04ull
#define REG_F_HIDDEN 0x08ull
#define REG_F_OWNED_BUF 0x20ull
#define REG_F_UNLISTED 0x40ull
#define REG_F_DEFAULT_HOOKS 0x100ull

#define REG_NAME_MAX 29

struct proc_reg {
    char name[32];
    u64 value;
    reg_show_fn show;
    reg_write_fn write;
    int items;
    u64 flags;
    void *data;
    debugctrl *owner;
    semaphore lock;
    wait_queue_head_t wait;
    list_head link;
};

NCXCOMMON_API int init_reg_single2(u64 value, proc_reg *reg, const char *name, char suffix,
                                   u64 flags, debugctrl *owner, void *data);
NCXCOMMON_API void cleanup_some_registers2(proc_reg *first, int count);
} // namespace ncxcommon
