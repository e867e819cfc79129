// Logging through the log gate, and the check for broken internal state.
//
// Every message has a 64-bit code: severity in bits 0-7, feature id in 8-15,
// message number in 16-31, category bit(s) in 32-39, the feature's instance
// value in 56-63. A message is printed as
//     <sev>NCX: [%016llx:%c] text
// when its severity is at most the feature's threshold and its category is 0
// or shares a bit with the feature's mask (without a feature: severity at
// most `default_severity`). Message number 0xFFFF is always printed. A
// feature with a ring gets every message in its ring, printed or not.
//
// Message numbers: every source file of the modules with log sites owns a
// range of numbers (the generated table fmm_msg_files.h) and a site's number
// is its file's base plus (line - 1) % span, the span chosen at configure time
// so that no two sites of the build share a number. An operator finds a
// message's file and line from its number in build/generated/fmm_msg_files.txt.
// Code outside the modules (tests) uses its line, below the first range.
// 0xFFFF is reserved for the always-printed messages.
#pragma once

#include "fmm_debug.h"
#include "fmm_msg_files.h"

#define FMM_SEV_EMERG 0
#define FMM_SEV_ALERT 1
#define FMM_SEV_CRIT 2
#define FMM_SEV_ERR 3
#define FMM_SEV_WARN 4
#define FMM_SEV_NOTICE 5
#define FMM_SEV_INFO 6
#define FMM_SEV_DEBUG 7

#define FMM_MSG_ALWAYS 0xFFFFu

namespace ncxcommon
{
// Whether `file` (as __FILE__ spells it: relative, absolute or mapped) is the
// source file `path` from the top of the tree.
constexpr bool fmm_msg_same_file(const char *file, const char *path)
{
    size_t fl = 0, pl = 0;
    while (file[fl])
        fl++;
    while (path[pl])
        pl++;
    if (pl > fl) return false;
    for (size_t i = 0; i < pl; i++)
        if (file[fl - pl + i] != path[i]) return false;
    return fl == pl || file[fl - pl - 1] == '/';
}

// Not constant: reaching it fails the build at the log site. The file had
// no log sites when the table was made; re-run cmake.
void fmm_msg_table_is_stale();

consteval unsigned fmm_msg_number(const char *file, unsigned line)
{
    for (const fmm_msg_file &f : fmm_msg_files) {
        if (!fmm_msg_same_file(file, f.path)) continue;
        if (line == 0 || f.span == 0) fmm_msg_table_is_stale();
        return f.base + (line - 1) % f.span;
    }
    return line % 0xFFFFu;
}
} // namespace ncxcommon

#define FMM_MSG_HERE (::ncxcommon::fmm_msg_number(__FILE__, __LINE__))

#define FMM_MSG_CODE(sev, cat, num)                                                                \
    ((u64)((unsigned)(sev)&0xffu) | ((u64)((unsigned)(num)&0xffffu) << 16) |                       \
     ((u64)((unsigned)(cat)&0xffu) << 32))

namespace ncxcommon
{
// The gate itself; call it through the macros below, which skip it inline
// when the message would be neither printed nor recorded.
NCXCOMMON_API void fmmdebug_log_gate(debugctrl *ctrl, u64 code, int letter, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

inline bool fmm_gate_open(const debugctrl *c, u64 code)
{
    int sev = (int)(code & 0xff);
    unsigned cat = (unsigned)(code >> 32) & 0xffu;
    if (((code >> 16) & 0xffff) == FMM_MSG_ALWAYS) return true;
    if (!c) return sev <= READ_ONCE(default_severity);
    if (READ_ONCE(c->rb_size)) return true;
    return sev <= READ_ONCE(c->severity) && (!cat || (cat & (unsigned)READ_ONCE(c->catmask)));
}
} // namespace ncxcommon

// The full form: feature (or nullptr), severity 0-7, letter, category bits
// (0 for none), message number, printf format and arguments.
#define FMM_LOG_NUM(ctrl, sev, letter, cat, num, fmt, ...)                                         \
    do {                                                                                           \
        ::ncxcommon::debugctrl *fmm_c_ = (ctrl);                                                   \
        const u64 fmm_code_ = FMM_MSG_CODE(sev, cat, num);                                         \
        if (::ncxcommon::fmm_gate_open(fmm_c_, fmm_code_))                                         \
            ::ncxcommon::fmmdebug_log_gate(fmm_c_, fmm_code_, letter, fmt, ##__VA_ARGS__);         \
    } while (0)

// The site's own message number.
#define FMM_LOG(ctrl, sev, letter, cat, fmt, ...)                                                  \
    FMM_LOG_NUM(ctrl, sev, letter, cat, FMM_MSG_HERE, fmt, ##__VA_ARGS__)

// Printed whatever the thresholds say.
#define FMM_ALWAYS(ctrl, sev, letter, fmt, ...)                                                    \
    FMM_LOG_NUM(ctrl, sev, letter, 0, FMM_MSG_ALWAYS, fmt, ##__VA_ARGS__)

// The usual severity and letter pairs, category 0.
#define FMM_ALERT(ctrl, fmt, ...) FMM_LOG(ctrl, 1, 'A', 0, fmt, ##__VA_ARGS__)
#define FMM_CRIT(ctrl, fmt, ...) FMM_LOG(ctrl, 2, 'C', 0, fmt, ##__VA_ARGS__)
#define FMM_ERR(ctrl, fmt, ...) FMM_LOG(ctrl, 3, 'E', 0, fmt, ##__VA_ARGS__)
#define FMM_EVENT(ctrl, fmt, ...) FMM_LOG(ctrl, 3, 'I', 0, fmt, ##__VA_ARGS__)
#define FMM_WARN(ctrl, fmt, ...) FMM_LOG(ctrl, 4, 'W', 0, fmt, ##__VA_ARGS__)
#define FMM_INFO(ctrl, fmt, ...) FMM_LOG(ctrl, 6, 'I', 0, fmt, ##__VA_ARGS__)
#define FMM_DEBUG(ctrl, fmt, ...) FMM_LOG(ctrl, 7, 'D', 0, fmt, ##__VA_ARGS__)

// A failed internal check stops the host.
#define FMM_ASSERT(cond)                                                                           \
    do {                                                                                           \
        if (unlikely(!(cond))) {                                                                   \
            FMM_ALWAYS(nullptr, 1, 'A', "BUG: failure at %s:%d/%s()! (%s)\n", __FILE__, __LINE__,  \
                       __func__, #cond);                                                           \
            vmk_PanicWithModuleID(0, "BUG: %s:%d", __FILE__, __LINE__);                            \
        }                                                                                          \
    } while (0)
