// The submodule stack framework.
#include <cstring>

#include "fmm_log.h"
#include "ncx_stack.h"
#include "plat/chrdev.h"
#include "plat/cred.h"

using ncxcommon::scnprintf;

namespace ncx_module
{

namespace
{
// ASCII letters alone count, whatever the locale. Callers cast to u8 first, so a char with its top
// bit set arrives as 128 to 255 and never as a negative number.
bool is_letter(int ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

// Linear search where the first match wins, or null. The result points into m->stack, so callers
// set `loaded` on the real row. Callers widen through u8 because a signed char 0xE9 would
// otherwise become 0xFFFFFFE9 and miss a row whose letter is 0xE9.
ncx_stack_entry *find_row(ncx_mega_module *m, u32 letter)
{
    for (size_t i = 0; i < m->nstack; i++)
        if (m->stack[i].letter == letter) return &m->stack[i];
    return nullptr;
}

// The whole string must equal a listed one, so order and case count: with only "ab" listed, "ba"
// and "a" are both refused.
bool is_valid(const ncx_mega_module *m, const char *s)
{
    for (size_t i = 0; i < m->nvalid; i++)
        if (strcmp(m->valid_mod_list[i], s) == 0) return true;
    return false;
}

// Looks the module up by name in the platform's list. One that is not listed counts as not
// required.
bool required_by_others(const plat_module *self)
{
    for (const plat::module_info &mi : plat::module_list())
        if (mi.name == module_name(self)) return !mi.used_by.empty();
    return false;
}

void invalid_string(const char *s)
{
    printk("<6>NCX: Invalid Module Stack String \"%s\"\n", s);
}

// Unloads active_mod_list from its last letter to its first.
void unload_stack(ncx_mega_module *m)
{
    // The test comes before the decrement, so the unsigned index visits n-1 down to 0 and an empty
    // list runs no step.
    for (size_t i = strnlen(m->active_mod_list, m->max_len); i-- > 0;) {
        char letter = m->active_mod_list[i];
        ncx_stack_entry *row = find_row(m, (u8)letter);
        if (!row || !row->loaded) {
            FMM_ERR(nullptr, "Driver init: submodule not found, name %c\n", letter);
            continue;
        }
        FMM_EVENT(nullptr, "Driver shutdown: unloading submodule %s\n", row->name);
        row->exit();
        // Clearing the flag keeps a second pass over the same letters from calling exit() twice.
        row->loaded = 0;
    }
}

// Readies the loaded submodules for a reload, last letter first; null, or
// the first that refused (the ones readied before it are resumed).
ncx_stack_entry *quiesce_stack(ncx_mega_module *m)
{
    const size_t n = strnlen(m->active_mod_list, m->max_len);
    for (size_t i = n; i-- > 0;) {
        ncx_stack_entry *row = find_row(m, (u8)m->active_mod_list[i]);
        // A submodule without a quiesce operation counts as ready; any nonzero answer is a
        // refusal.
        if (!row || !row->loaded || !row->quiesce || row->quiesce() == 0) continue;
        // Resumes just the letters after the refusing one. With n = 3 and a refusal at i = 0, j
        // takes 2 and then 1; a refusal at i = 2 resumes nothing.
        for (size_t j = n; --j > i;) {
            ncx_stack_entry *done = find_row(m, (u8)m->active_mod_list[j]);
            if (done && done->loaded && done->quiesce && done->resume) done->resume();
        }
        return row;
    }
    return nullptr;
}

// Zeroes the whole array, so the list reads as empty and stays a terminated string while
// load_stack appends to it.
void clear_active(ncx_mega_module *m)
{
    memset(m->active_mod_list, 0, sizeof(m->active_mod_list));
}

// Loads the letters of `s` in order, appending each loaded one to
// active_mod_list. Stops at the first failure and returns it.
int load_stack(ncx_mega_module *m, const char *s)
{
    clear_active(m);
    size_t n = 0;
    for (; *s; s++) {
        // Characters that are not letters are skipped and never reach active_mod_list.
        if (!is_letter((u8)*s)) continue;
        ncx_stack_entry *row = find_row(m, (u8)*s);
        if (!row) {
            FMM_ERR(nullptr, "Driver init: submodule not found, name %c\n", *s);
            return -ENOENT;
        }
        FMM_EVENT(nullptr, "Driver init: loading submodule %s\n", row->name);
        int err = row->init();
        row->loaded = err == 0;
        if (err) {
            FMM_ERR(nullptr, "Driver init: submodule load failed, submodule %s, error %d\n",
                    row->name, err);
            return err;
        }
        // Appended only after init() succeeded, so after a failure the list holds exactly the
        // letters that unload_stack must undo. If the second of three fails, it holds one letter.
        m->active_mod_list[n++] = *s;
    }
    return 0;
}

int megaproc_read(char *page, char **start, long off, int count, int *eof, void *data)
{
    auto *m = (ncx_mega_module *)data;
    plat_module *self = m->self ? *m->self : nullptr;
    if (!self || !try_module_get(self)) {
        FMM_ERR(nullptr, "%s() : /proc/ncx: try module get failed\n", "read");
        return -ENOENT;
    }
    // A negative count becomes zero room. scnprintf returns what it really stored, less than the
    // room given, so `room - n` cannot wrap below zero.
    size_t room = count > 0 ? (size_t)count : 0;
    int n = 0;
    // Held across the list and the names, so a reload by megaproc_write cannot change the stack
    // halfway through the text.
    mutex_lock(&m->proc_lock);
    n += scnprintf(page + n, room - n, "Type: Module\n");
    n += scnprintf(page + n, room - n, "%s\n-------\n", m->active_mod_list);
    for (const char *p = m->active_mod_list; *p; p++) {
        ncx_stack_entry *row = find_row(m, (u8)*p);
        if (!row) {
            FMM_ERR(nullptr, "Driver init: submodule not found, name %c\n", *p);
            continue;
        }
        n += scnprintf(page + n, room - n, "%s\n", row->name);
    }
    mutex_unlock(&m->proc_lock);
    module_put(self);

    // The whole text, from the start, fits one page.
    (void)start;
    (void)off;
    *eof = 1;
    return n;
}

// Replaces the running stack with the one written. All checks that can refuse the request come
// before unload_stack, so a refusal leaves the old stack loaded. The module reference taken here
// is dropped on every later return.
int megaproc_write(struct file *file, const char __user *buffer, unsigned long count, void *data)
{
    auto *m = (ncx_mega_module *)data;
    // Reloading the stack takes every card down: the administrator's alone,
    // as the writer and as the one who opened the entry.
    if (!capable(CAP_SYS_ADMIN) || !file || !cred_capable(file->f_cred, CAP_SYS_ADMIN))
        return -EPERM;
    plat_module *self = m->self ? *m->self : nullptr;
    if (!self || !try_module_get(self)) {
        FMM_ERR(nullptr, "%s() : /proc/ncx: try module get failed\n", "write");
        return -ENOENT;
    }
    if (count > m->max_len) {
        module_put(self);
        return -EINVAL;
    }
    char raw[NCX_STACK_MAX_LEN + 1] = {};
    if (copy_from_user(raw, buffer, count)) {
        module_put(self);
        return -EFAULT;
    }
    char wanted[NCX_STACK_MAX_LEN + 1] = {};
    size_t n = 0;
    // Keeps the letters up to the first NUL, so the newline that a shell's echo adds does no harm:
    // "ab\n" becomes "ab" before the comparison with the valid strings.
    for (size_t i = 0; i < count && raw[i] && n < m->max_len; i++)
        if (is_letter((u8)raw[i])) wanted[n++] = raw[i];
    if (!is_valid(m, wanted)) {
        invalid_string(wanted);
        module_put(self);
        return -EINVAL;
    }
    // Reloading would pull the services from under the modules bound to
    // this one.
    if (required_by_others(self)) {
        module_put(self);
        return -EBUSY;
    }

    mutex_lock(&m->proc_lock);
    // A file still open on a device would be left with the device's parts
    // freed under it: the stack stays as it is.
    if (ncx_stack_entry *busy = quiesce_stack(m)) {
        FMM_ERR(nullptr, "Driver reload refused: a device of submodule %s is open\n", busy->name);
        mutex_unlock(&m->proc_lock);
        module_put(self);
        return -EBUSY;
    }
    unload_stack(m);
    clear_active(m);
    int err = load_stack(m, wanted);
    // A failed load leaves a partial stack, which is unloaded too. The result is an empty stack,
    // not the earlier one.
    if (err) {
        unload_stack(m);
        clear_active(m);
    }
    mutex_unlock(&m->proc_lock);
    module_put(self);
    // Success reports the full count, dropped characters included, so the writer does not send the
    // rest again.
    return err ? err : (int)count;
}
} // namespace

// Loads the stack first and creates the /proc entry last. A null mod_list selects the default,
// while an empty string is checked like any other.
int mega_module_init(ncx_mega_module *m, const char *mod_list)
{
    const char *s = mod_list ? mod_list : m->default_list;
    mutex_init(&m->proc_lock);
    // Must be null before any failure path, since mega_module_exit_internal uses it to decide
    // whether there is an entry to remove.
    m->megaproc = nullptr;
    if (strlen(s) > m->max_len) return -EINVAL;
    if (!is_valid(m, s)) {
        invalid_string(s);
        return -EINVAL;
    }
    int err = load_stack(m, s);
    if (err) {
        // Emptying the list here means the unload inside mega_module_exit_internal finds nothing
        // left to do.
        unload_stack(m);
        clear_active(m);
        mega_module_exit_internal(m);
        return err;
    }
    proc_dir_entry *e = create_proc_entry(m->proc_name, 0644, nullptr);
    if (!e) {
        mega_module_exit_internal(m);
        return -ENOMEM;
    }
    e->read_proc = megaproc_read;
    e->write_proc = megaproc_write;
    e->data = m;
    m->megaproc = e;
    return 0;
}

void mega_module_exit_internal(ncx_mega_module *m)
{
    // The entry goes before the submodules, which closes the /proc way into the stack before it is
    // taken down.
    if (m->megaproc) {
        remove_proc_entry(m->proc_name, nullptr);
        m->megaproc = nullptr;
    }
    unload_stack(m);
    memset(m->active_mod_list, 0, m->max_len);
    FMM_EVENT(nullptr, "Driver shutdown: unloaded all submodules\n");
}

} // namespace ncx_module
