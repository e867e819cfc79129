// Registers published under a debug feature, and the register requests of
// "ncx-fmm" that reach them from user space.
//
// A register is a caller-owned descriptor linked into a feature by
// init_reg_single2 and removed by cleanup_some_registers2. Reads and writes
// run one at a time per register (its lock); removal waits for them.
//
// Hook forms. Plain (no REG_F_DEFAULT_HOOKS): `show` writes at most `len`
// characters into `buf` and returns how many (or a negative errno); `write`
// gets the text parsed as hex and the text, and returns a count or a
// negative errno. Sequence (REG_F_DEFAULT_HOOKS): `seq_show` prints item
// *iter with the seq printer and may set *iter to REG_ITER_END when no item
// follows; it returns 0 or a negative errno. `items` bounds the items.
// The caller may set or replace hooks and `items` after creation.
#pragma once

#include "plat/kernel.h"
#include "plat/seq_file.h"

#include "ncxcommon_api.h"

struct fmm_proc_req; // fmm_ioctl.h

namespace ncxcommon
{
struct debugctrl;
struct proc_reg;

typedef int (*reg_show_fn)(proc_reg *reg, char *buf, int len);
typedef int (*reg_write_fn)(proc_reg *reg, u64 value, const char *text, int len);
typedef int (*reg_seq_show_fn)(seq_file *m, proc_reg *reg, u64 *iter);
typedef int (*reg_seq_write_fn)(proc_reg *reg, u64 value, const char *text, int len, u64 *iter);

#define REG_ITER_END (~0ull)

#define REG_F_WRITABLE 0x02ull       // default hooks: install the default write hook
#define REG_F_INDIRECT 0x04ull       // `value` is the address of the 64-bit value
#define REG_F_HIDDEN 0x08ull         // set up, never linked or listed
#define REG_F_OWNED_BUF 0x20ull      // creation allocates `value` zeroed bytes
#define REG_F_UNLISTED 0x40ull       // set up, not linked
#define REG_F_DEFAULT_HOOKS 0x100ull // sequence form, default hooks, 1 item

#define REG_NAME_MAX 29
#define REG_WRITE_MAX 4095 // longest text a write takes

struct proc_reg {
    char name[32];
    u64 value;
    reg_show_fn show;
    reg_write_fn write;
    reg_seq_show_fn seq_show;
    reg_seq_write_fn seq_write;
    int items;
    u64 flags;
    void *data;
    debugctrl *owner; // null when not linked
    semaphore lock;   // held across a read or write; taken for good at removal
    wait_queue_head_t wait;
    list_head link; // in owner->regs
};

// `value`: the value, the address of the value (REG_F_INDIRECT) or the size
// of the owned buffer (REG_F_OWNED_BUF). `suffix`: a letter appended to the
// name, or 0. 0, -ENAMETOOLONG (more than 29 characters, 28 with a suffix),
// -EINVAL, -ENOMEM.
NCXCOMMON_API int init_reg_single2(u64 value, proc_reg *reg, const char *name, char suffix,
                                   u64 flags, debugctrl *owner, void *data);
// Removes `count` consecutive descriptors, waiting for requests on them.
NCXCOMMON_API void cleanup_some_registers2(proc_reg *first, int count);

// The default hooks.
int fmmdebug_seq_default_show(seq_file *m, proc_reg *reg, u64 *iter);
int fmmdebug_seq_default_write(proc_reg *reg, u64 value, const char *text, int len, u64 *iter);

// The register tree's side of the register request; `req` is in kernel
// memory, its buffer address in user memory. 0, a character count or a
// negative errno.
int fmm_process_proc_request(::fmm_proc_req *req);
int ncxproc_ls(debugctrl *ctrl, const char *name, char *buf, u64 *len);
int ncxproc_do_write(u64 text_addr, u64 len, proc_reg *reg, u64 *iter);
} // namespace ncxcommon
