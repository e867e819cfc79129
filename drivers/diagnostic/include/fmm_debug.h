// Debug features: the named objects every component logs through, with
// their severity threshold, category mask, message-code stamps and optional
// ring of recent log lines. Logging itself: fmm_log.h.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "plat/kernel.h"

#include "ncxcommon_api.h"
#include "proc_reg.h"

// Every component registers its features with this revision text.
#define FMM_REVISION "$Rev: 59359 $"

#define FMM_SEV_MAX 5 // thresholds never exceed this
#define FMM_CATMASK_ALL 0xff
#define FMM_RING_MAX_PAGES 1024
#define FMM_RING_PAGE 4096

// Ring lines are written by the log gate and read by "dbuf" without a lock;
// their bytes move with relaxed atomics so a torn line is the worst outcome.
inline void fmm_ring_copy(char *dst, const char *src, int n)
{
    for (int i = 0; i < n; i++)
        __atomic_store_n(&dst[i], __atomic_load_n(&src[i], __ATOMIC_RELAXED), __ATOMIC_RELAXED);
}
inline void fmm_ring_zero(char *dst, int n)
{
    for (int i = 0; i < n; i++)
        __atomic_store_n(&dst[i], '\0', __ATOMIC_RELAXED);
}
// A printed message is at most this long with its prefix; ring lines keep
// at most the same text.
#define FMM_GATE_LINE 1024
#define FMM_RING_LINE_DEFAULT 128
#define FMM_NAME_LEN 30
#define FMM_DISPLAY_LEN 31

namespace ncxcommon
{

struct debugctrl {
    // Read by the log gate without a lock; written under the feature list's
    // spinlock. Access them with READ_ONCE/WRITE_ONCE.
    int severity;
    int value; // instance value: low 8 bits go into message codes
    int id;    // feature id: low 8 bits go into message codes
    int catmask;
    semaphore reg_sem; // guards `regs`
    wait_queue_head_t wait;
    list_head regs; // proc_reg.link
    char display[FMM_DISPLAY_LEN + 1];

    // Ring of log lines. The gate claims lines by moving rb_pos (byte offset
    // of the newest line) with relaxed atomics; rb_size 0 means no ring.
    char *rb_pages[FMM_RING_MAX_PAGES];
    int rb_pos;
    int rb_size;
    int rb_line;
    int rb_rdstart;
    int rb_npages;

    int id_version;
    atomic_t refcnt; // one per linked register and per lookup in progress
    char name[FMM_NAME_LEN + 1];
    list_head link; // in the list of all features
    proc_reg dbuf;
};

// Threshold for messages logged without a feature; 3 at load.
extern NCXCOMMON_API int default_severity;

NCXCOMMON_API int fmmdebug_register_impl(const char *name, int id, int severity, int value,
                                         debugctrl **out, const char *revision,
                                         const char *display);
NCXCOMMON_API int fmmdebug_unregister(debugctrl *ctrl);
// The feature with a reference taken (drop it with atomic_dec(&ctrl->refcnt)),
// or null.
NCXCOMMON_API debugctrl *fmmdebug_name_to_ctrl(const char *name);
int fmmdebug_dir(char *buf, int len);

// Rings of log lines, read back through the feature's register "dbuf" (one
// item per line, oldest first). The size is 0 (a "dbuf" that shows nothing)
// or a power of two from 4096 to 4 MiB; the line size divides 4096 and is at
// least 2. -EINVAL otherwise, -ENOMEM, -EEXIST when the feature has a ring.
// fmmdebug_deinit_dbuf before fmmdebug_unregister.
NCXCOMMON_API int fmmdebug_init_dbuf(debugctrl *ctrl, int size);
NCXCOMMON_API int fmmdebug_init_dbuf_with_line_sz(debugctrl *ctrl, int size, int line_sz);
NCXCOMMON_API void fmmdebug_deinit_dbuf(debugctrl *ctrl);
void cleanup_rbuf_memory(debugctrl *ctrl, int npages);
int rd_rbuf(seq_file *m, proc_reg *reg, u64 *iter);

// Boot drive names 'a' to 'z', shared by both drivers. `hint`: the one
// letter a device would like; `out` (2 bytes) gets the first free name at or
// after it. 0, or -EINVAL when none is free from the hint on or the hint is
// not one lower-case letter.
NCXCOMMON_API int fmmdebug_get_boot_drive_name(const char *hint, char *out);
// Frees a name; anything but one letter 'a' to 'z' changes nothing.
NCXCOMMON_API void fmmdebug_put_boot_drive_name(const char *name);
// At module load: no boot drive names in use.
void fmm_rbuf_module_reset(void);

// Submodule `d` ("ncxdebug").
int fmmdebug_init(void);
void fmmdebug_exit(void);

// Hooks of the register "ctrl" of the feature "debug".
int rhook_debug_reg(proc_reg *reg, char *buf, int len);
int whook_debug_reg(proc_reg *reg, u64 value, const char *text, int len);

const char *fmm_severity_name(int sev);

// snprintf that returns what it wrote (at most size - 1), never more.
inline int vscnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    if (size == 0) return 0;
    int n = vsnprintf(buf, size, fmt, ap);
    if (n < 0) return 0;
    return (size_t)n < size ? n : (int)(size - 1);
}
inline int scnprintf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
inline int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
} // namespace ncxcommon
