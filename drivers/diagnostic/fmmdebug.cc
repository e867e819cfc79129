// Debug features, the log gate, the "ctrl" register and submodule `d`.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fmm_dev.h"
#include "fmm_log.h"
#include "fmm_parse.h"
#include "fmm_timer.h"
#include "tsr_malloc.h"

namespace ncxcommon
{

int default_severity = 3;

namespace
{
struct fmm_state {
    list_head features; // newest first
    spinlock_t lock;
    proc_reg ctrl;
    debugctrl *dbg; // the feature "debug"
};

// The list outlives loads of `d`: features of loaded drivers stay listed
// across a reload of the stack.
fmm_state fmm_st = {LIST_HEAD_INIT(fmm_st.features), {0}, {}, nullptr};

const char *const severity_names[] = {"emergency", "alert",  "crit", "err",
                                      "warn",      "notice", "info", "debug"};

// Finds a feature by name; caller holds fmm_st.lock.
debugctrl *find_locked(const char *name)
{
    debugctrl *c;
    list_for_each_entry(c, &fmm_st.features, link)
    {
        if (strcmp(c->name, name) == 0) return c;
    }
    return nullptr;
}

// The number after the first blank of "$Rev: 59359 $".
int revision_number(const char *rev)
{
    if (!rev) return 0;
    const char *blank = strchr(rev, ' ');
    if (!blank) return 0;
    return (int)strtol(blank + 1, nullptr, 10);
}

int limit_severity(int sev)
{
    if (sev < 0 || sev > 7) sev = READ_ONCE(default_severity);
    return sev > FMM_SEV_MAX ? FMM_SEV_MAX : sev;
}

// Claims the next line of the ring. Writers racing here each get a line of
// their own; the ring may still lap a slow writer, as it always could.
int claim_line(debugctrl *c, int size, int line)
{
    int pos = __atomic_load_n(&c->rb_pos, __ATOMIC_RELAXED);
    int next;
    do {
        next = pos + line;
        if (next >= size) next = 0;
    } while (!__atomic_compare_exchange_n(&c->rb_pos, &pos, next, true, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    return next;
}
} // namespace

const char *fmm_severity_name(int sev)
{
    return sev >= 0 && sev <= 7 ? severity_names[sev] : "ext";
}

void fmmdebug_log_gate(debugctrl *c, u64 code, int letter, const char *fmt, ...)
{
    int sev = (int)(code & 0xff);
    unsigned cat = (unsigned)(code >> 32) & 0xffu;
    bool always = ((code >> 16) & 0xffff) == FMM_MSG_ALWAYS;
    int threshold;
    unsigned mask;
    char *line = nullptr;
    int line_sz = 0;

    if (c) {
        threshold = READ_ONCE(c->severity);
        mask = (unsigned)READ_ONCE(c->catmask);
        int size = __atomic_load_n(&c->rb_size, __ATOMIC_ACQUIRE);
        if (size) {
            line_sz = c->rb_line;
            int pos = claim_line(c, size, line_sz);
            line = c->rb_pages[pos / FMM_RING_PAGE] + pos % FMM_RING_PAGE;
        }
        code |= (u64)(c->id & 0xff) << 8 | (u64)(c->value & 0xff) << 56;
    } else {
        threshold = READ_ONCE(default_severity);
        mask = FMM_CATMASK_ALL;
    }

    bool print = always || (sev <= threshold && (!cat || (cat & mask)));
    if (!print && !line) return;

    // One formatting into one line-sized buffer, nothing zeroed: the gate
    // runs in interrupt handlers and on the I/O path. The ring line takes
    // the text without the prefix, so both see the same first ~990 bytes;
    // the prefix is formatted only for a line that is printed (most ring
    // lines are debug lines on the I/O path, and it was half their cost);
    // its length still bounds the text, so the ring holds the same either way.
    char buf[FMM_GATE_LINE];
    int n = 0, room;
    if (print) {
        n = scnprintf(buf, sizeof(buf), "<%d>%s: [%016llx:%c] ", sev, "NCX",
                      (unsigned long long)code, letter);
        room = (int)sizeof(buf) - n;
    } else {
        room = (int)sizeof(buf) - (28 + (sev < 10 ? 1 : sev < 100 ? 2 : 3));
    }
    va_list ap;
    va_start(ap, fmt);
    int len = vscnprintf(buf + n, room, fmt, ap);
    va_end(ap);
    if (print) printk("%s", buf);
    if (line) {
        // As a zeroed line holding the text cut to line_sz - 1 bytes, with a
        // newline in its second-to-last byte.
        int keep = len < line_sz - 1 ? len : line_sz - 1;
        fmm_ring_copy(line, buf + n, keep);
        fmm_ring_zero(line + keep, line_sz - keep);
        __atomic_store_n(&line[line_sz - 2], '\n', __ATOMIC_RELAXED);
    }
}

int fmmdebug_register_impl(const char *name, int id, int severity, int value, debugctrl **out,
                           const char *revision, const char *display)
{
    if (id < 0 || !name || !out) return -EINVAL;
    debugctrl *old = fmmdebug_name_to_ctrl(name);
    if (old) {
        atomic_dec(&old->refcnt);
        return -EINVAL;
    }
    auto *c = (debugctrl *)kzalloc(sizeof(debugctrl), GFP_KERNEL);
    if (!c) return -ENOMEM;

    c->severity = limit_severity(severity);
    c->catmask = FMM_CATMASK_ALL;
    c->id = id;
    c->value = value;
    c->id_version = revision_number(revision);
    snprintf(c->name, sizeof(c->name), "%s", name);
    snprintf(c->display, sizeof(c->display), "%s", display ? display : "NCX");
    for (size_t n = strlen(c->display); n > 0 && isspace((unsigned char)c->display[n - 1]); n--)
        c->display[n - 1] = '\0';
    sema_init(&c->reg_sem, 1);
    init_waitqueue_head(&c->wait);
    INIT_LIST_HEAD(&c->regs);
    atomic_set(&c->refcnt, 0);

    spin_lock(&fmm_st.lock);
    // Two registrations of one name may race past the lookup above.
    if (find_locked(c->name)) {
        spin_unlock(&fmm_st.lock);
        kfree(c);
        return -EINVAL;
    }
    list_add(&c->link, &fmm_st.features);
    spin_unlock(&fmm_st.lock);
    *out = c;

    FMM_INFO(READ_ONCE(fmm_st.dbg), "Registered feature %s, id %d, id_version %d\n", c->name, c->id,
             c->id_version);
    return 0;
}

int fmmdebug_unregister(debugctrl *c)
{
    if (!c) return -EINVAL;
    spin_lock(&fmm_st.lock);
    list_del_init(&c->link);
    spin_unlock(&fmm_st.lock);

    int refs = atomic_read(&c->refcnt);
    if (refs) {
        FMM_ERR(c, "Unregister: Refcount was not zero, ctrl %s count %d\n", c->name, refs);
        down(&c->reg_sem);
        proc_reg *r;
        list_for_each_entry(r, &c->regs, link)
        {
            FMM_ERR(c, "ncxdebug: Parent %s waiting for the release of %s\n", c->name, r->name);
        }
        up(&c->reg_sem);
        while (atomic_read(&c->refcnt))
            msleep(40);
    }
    kfree(c);
    return 0;
}

debugctrl *fmmdebug_name_to_ctrl(const char *name)
{
    if (!name) return nullptr;
    spin_lock(&fmm_st.lock);
    debugctrl *c = find_locked(name);
    if (c) atomic_inc(&c->refcnt);
    spin_unlock(&fmm_st.lock);
    return c;
}

int fmmdebug_dir(char *buf, int len)
{
    size_t room = len > 0 ? (size_t)len : 0;
    int n = 0;
    spin_lock(&fmm_st.lock);
    debugctrl *c;
    list_for_each_entry(c, &fmm_st.features, link)
    {
        n += scnprintf(buf + n, room - n, "%s\n", c->name);
    }
    spin_unlock(&fmm_st.lock);
    return n;
}

int rhook_debug_reg(proc_reg *, char *buf, int len)
{
    size_t room = len > 0 ? (size_t)len : 0;
    int n = 0;
    spin_lock(&fmm_st.lock);
    int ds = READ_ONCE(default_severity);
    n += scnprintf(buf + n, room - n, "default: %d (%s)", ds, fmm_severity_name(ds));
    n += scnprintf(buf + n, room - n, " advanced: %s\n", "no");
    n += scnprintf(buf + n, room - n, "id version %-16s %-8s %-8s\t%s\n", "name", "catmask", "sev",
                   "ref");
    n += scnprintf(buf + n, room - n, "-- ------- ---------------- -------- ----------\t---\n");
    debugctrl *c;
    list_for_each_entry(c, &fmm_st.features, link)
    {
        int sev = READ_ONCE(c->severity);
        n += scnprintf(buf + n, room - n, "%02d %7d %-16s 0x%-6x %02d (%-5s)\t%d\n", c->id,
                       c->id_version, c->name, (unsigned)READ_ONCE(c->catmask), sev,
                       fmm_severity_name(sev), atomic_read(&c->refcnt));
    }
    spin_unlock(&fmm_st.lock);
    return n;
}

int whook_debug_reg(proc_reg *, u64, const char *text, int len)
{
    char word[32];
    int sev = 0, mask = 0;
    int got = sscanf(text, "%31s", word);
    // Severity and mask as decimal numbers that fit an int, nothing else.
    const char *rest = text;
    while (fmm_parse_blank(*rest))
        rest++;
    rest += strlen(word);
    auto next_int = [&rest](int *out) {
        while (fmm_parse_blank(*rest))
            rest++;
        bool neg = *rest == '-';
        const char *p = rest + neg;
        u64 v;
        if (fmm_parse_u64_word(&p, 10, INT_MAX, &v)) return false;
        rest = p;
        *out = neg ? -(int)v : (int)v;
        return true;
    };
    if (got == 1 && next_int(&sev)) {
        got = 2;
        if (next_int(&mask)) got = 3;
        while (fmm_parse_blank(*rest))
            rest++;
        if (*rest) got = -1;
    }
    if (got < 2) {
        printk("DEBUG: whook failed, got %d\n", got);
        return -EINVAL;
    }
    sev = limit_severity(sev);
    mask &= 0xff;

    spin_lock(&fmm_st.lock);
    if (strcmp(word, "default") == 0) {
        WRITE_ONCE(default_severity, sev);
    } else {
        bool all = strcmp(word, "all") == 0;
        debugctrl *c;
        list_for_each_entry(c, &fmm_st.features, link)
        {
            if (!all && strcmp(c->name, word) != 0) continue;
            WRITE_ONCE(c->severity, sev);
            if (got == 3) WRITE_ONCE(c->catmask, mask);
        }
    }
    spin_unlock(&fmm_st.lock);
    return len;
}

int fmmdebug_init(void)
{
    if (READ_ONCE(default_severity) > FMM_SEV_MAX) WRITE_ONCE(default_severity, FMM_SEV_MAX);

    debugctrl *dbg = nullptr;
    int err = fmmdebug_register_impl("debug", 6, READ_ONCE(default_severity), 0, &dbg, FMM_REVISION,
                                     nullptr);
    if (err) return err;
    WRITE_ONCE(fmm_st.dbg, dbg);

    err = init_reg_single2(0, &fmm_st.ctrl, "ctrl", 0, 0x83, dbg, &fmm_st);
    if (err) goto out_feature;
    fmm_st.ctrl.show = rhook_debug_reg;
    fmm_st.ctrl.write = whook_debug_reg;

    err = fmm_create_mgmt_device();
    if (err) goto out_reg;
    err = fmm_timer_module_init();
    if (err) goto out_dev;
    err = tsr_malloc_setup();
    if (err) {
        FMM_ERR(dbg, "Init fail(init sequence=tsr_malloc_setup, err=%d).\n", err);
        goto out_timer;
    }
    return 0;

out_timer:
    fmm_timer_module_exit();
out_dev:
    fmm_cleanup_mgmt_device();
out_reg:
    cleanup_some_registers2(&fmm_st.ctrl, 1);
out_feature:
    WRITE_ONCE(fmm_st.dbg, nullptr);
    fmmdebug_unregister(dbg);
    return err;
}

void fmmdebug_exit(void)
{
    tsr_malloc_teardown();
    fmm_timer_module_exit();
    fmm_cleanup_mgmt_device();
    cleanup_some_registers2(&fmm_st.ctrl, 1);
    debugctrl *dbg = fmm_st.dbg;
    WRITE_ONCE(fmm_st.dbg, nullptr);
    fmmdebug_unregister(dbg);
}

} // namespace ncxcommon
