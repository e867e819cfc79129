// The register tree: creation and removal of registers, the default hooks,
// and the register requests that user space sends through "ncx-fmm".
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "plat/uaccess.h"

#include "fmm_ioctl.h"
#include "fmm_log.h"
#include "fmm_parse.h"
#include "tsr_malloc.h"

namespace ncxcommon
{

namespace
{
// Keeps named registers on their controller's list and serves directory, list, read and write
// requests on them. A request finds the controller by name, then the register under the
// controller's reg_sem, takes the register's own lock and only then lets reg_sem go; the hooks run
// under the register lock alone. Reads are built in a kernel buffer and copied out at the end,
// while writes are parsed into a number and handed on with their text. Removal takes the two locks
// in the same order, so it waits for a request in progress and shuts out later ones.
constexpr size_t read_buf_size = FMM_PROC_MAX_BUF;

// Fallback when the page pool has no 128 KB for a read.
char read_ops_buffer[read_buf_size];
// Guards read_ops_buffer. It is held from before the read until after the copy to user space, so
// that readers without pool pages take turns.
DEFINE_SEMAPHORE(buf_mutex);

// Tells whether init_reg_single2 linked the register and took a controller reference for it;
// cleanup undoes both on this answer, so the flags must not change in between.
bool in_tree(const proc_reg *r)
{
    return !(r->flags & (REG_F_HIDDEN | REG_F_UNLISTED));
}

// For an indirect register, value is the address of a 64-bit variable and the result is what that
// holds now. The variable must live as long as the register can be read.
u64 reg_value(proc_reg *r)
{
    if (!(r->flags & REG_F_INDIRECT)) return r->value;
    u64 v = *(const u64 *)(uintptr_t)r->value;
    FMM_DEBUG(nullptr, "%s[%llx] -> 0x%llx\n", r->name, (unsigned long long)r->value,
              (unsigned long long)v);
    return v;
}

// The first register of that name; caller holds ctrl->reg_sem.
proc_reg *find_reg(debugctrl *c, const char *name)
{
    proc_reg *r;
    list_for_each_entry(r, &c->regs, link)
    {
        if (strcmp(r->name, name) == 0) return r;
    }
    return nullptr;
}

// A sequence-form read from item *iter into buf (len bytes, text terminated).
// 0 with *out_len characters, or a negative errno.
int seq_read(debugctrl *c, proc_reg *r, char *buf, u64 len, u64 *iter, u64 *out_len)
{
    *out_len = 0;
    // A negative item count is taken as 0, so the unsigned comparison cannot turn it into a huge
    // limit.
    if (*iter >= (u64)(r->items > 0 ? r->items : 0)) {
        // A register without items (a ring of size 0) shows nothing.
        if (r->items <= 0 && *iter == 0) {
            buf[0] = '\0';
            *iter = REG_ITER_END;
            return 0;
        }
        FMM_ERR(nullptr, "Invalid iterator passed, passed: %llu, max-allowed: %d.\n",
                (unsigned long long)*iter, r->items);
        return -EINVAL;
    }
    seq_file m;
    plat_seq_init(&m, buf, len);
    u64 it = *iter;
    bool first = true;
    for (;;) {
        size_t before = m.count;
        // The hook may move the iterator itself, so the item's start is kept for the case that its
        // text does not fit.
        u64 cur = it;
        int err = r->seq_show(&m, r, &it);
        if (err < 0) return err;
        if (seq_has_overflowed(&m)) {
            if (first) {
                FMM_ERR(nullptr,
                        "%s/%s: Buffer not big enough to hold an item of seq_show max-size: "
                        "%llu.\n",
                        c->name, r->name, (unsigned long long)len);
                return -ENOMEM;
            }
            // Drops the partial item and hands back its index, so the next read starts with it
            // whole. With 5 items and room for 0 to 2, item 3 is cut off, the iterator comes back
            // as 3, and the second call shows 3 and 4 and returns REG_ITER_END.
            m.count = before;
            it = cur;
            break;
        }
        first = false;
        if (it == REG_ITER_END) break;
        if (++it >= (u64)r->items) {
            it = REG_ITER_END;
            break;
        }
        cond_resched();
    }
    buf[m.count] = '\0';
    *iter = it;
    *out_len = m.count;
    return 0;
}

// A read or write of one register whose lock the caller holds.
int reg_request(debugctrl *c, proc_reg *r, fmm_proc_req *req, char *kbuf, u64 *res_len)
{
    // Registers without the default-hooks flag give their whole value in one call, so the iterator
    // always ends here. A register with neither hook nor indirection shows its stored value: 0x1f
    // reads as 000000000000001f.
    if (!(r->flags & REG_F_DEFAULT_HOOKS)) {
        int res;
        if (req->op == FMM_PROC_WRITE) {
            res = ncxproc_do_write(req->buf, req->len, r, nullptr);
        } else if (r->show) {
            res = r->show(r, kbuf, (int)req->len);
            *res_len = res > 0 ? (u64)res : 0;
        } else {
            res = scnprintf(kbuf, req->len, "%016llx", (unsigned long long)reg_value(r));
            *res_len = (u64)res;
        }
        req->iterator = REG_ITER_END;
        return res;
    }
    u64 iter = req->iterator;
    int res;
    if (req->op == FMM_PROC_WRITE) {
        // A register without a write hook is read-only: say so rather than
        // report a write that did nothing.
        if (!r->seq_write) return -EINVAL;
        // Passing an iterator makes ncxproc_do_write call seq_write without testing it, which is
        // why the hook was checked just before.
        res = ncxproc_do_write(req->buf, req->len, r, &iter);
        iter = REG_ITER_END;
    } else {
        if (!r->seq_show) return -EINVAL;
        res = seq_read(c, r, kbuf, req->len, &iter, res_len);
    }
    req->iterator = iter;
    return res;
}
} // namespace

// Sets up one register and, unless it is hidden or unlisted, links it to the owner and takes a
// reference on it. With REG_F_OWNED_BUF the value argument is a size in bytes, and the register's
// value becomes the address of a zeroed buffer of that size. Names are not checked for duplicates;
// a lookup finds the one linked first.
int init_reg_single2(u64 value, proc_reg *reg, const char *name, char suffix, u64 flags,
                     debugctrl *owner, void *data)
{
    if (!reg || !name) return -EINVAL;
    size_t n = strnlen(name, REG_NAME_MAX + 1);
    // The suffix needs a character of its own, so a name that has one must be shorter by one:
    // "ring" with '0' becomes "ring0".
    if (n > REG_NAME_MAX || (suffix && n > REG_NAME_MAX - 1)) return -ENAMETOOLONG;
    if ((flags & REG_F_OWNED_BUF) && value == 0) return -EINVAL;
    bool linked = !(flags & (REG_F_UNLISTED | REG_F_HIDDEN));
    if (linked && !owner) return -EINVAL;

    // The copy below brings no terminator; it comes from this clearing.
    memset(reg->name, 0, sizeof(reg->name));
    memcpy(reg->name, name, n);
    if (suffix) reg->name[n] = suffix;
    if (flags & REG_F_OWNED_BUF) {
        void *buf = kzalloc(value, GFP_KERNEL);
        if (!buf) return -ENOMEM;
        reg->value = (u64)(uintptr_t)buf;
    } else {
        reg->value = value;
    }
    sema_init(&reg->lock, 1);
    init_waitqueue_head(&reg->wait);
    INIT_LIST_HEAD(&reg->link);
    reg->show = nullptr;
    reg->write = nullptr;
    reg->seq_show = nullptr;
    reg->seq_write = nullptr;
    reg->owner = owner;
    reg->flags = flags;
    reg->data = data;
    FMM_INFO(nullptr, "Setup register %s at offset 0x%llx\n", reg->name, (unsigned long long)value);
    if (!linked) return 0;
    if (flags & REG_F_DEFAULT_HOOKS) {
        reg->items = 1;
        reg->seq_show = fmmdebug_seq_default_show;
        if (flags & REG_F_WRITABLE) reg->seq_write = fmmdebug_seq_default_write;
    }

    // Linking comes last, because a request can find the register as soon as reg_sem is released
    // and must see its lock and hooks ready.
    down(&owner->reg_sem);
    list_add_tail(&reg->link, &owner->regs);
    atomic_inc(&owner->refcnt);
    up(&owner->reg_sem);
    FMM_INFO(nullptr, "Created Proc entry at %s, result %d\n", reg->name, 0);
    return 0;
}

// Unlinks a run of adjacent registers and frees their own buffers. A second call on the same
// registers does no harm: owner is null by then and the freed value is 0, which kfree ignores.
void cleanup_some_registers2(proc_reg *first, int count)
{
    for (int i = 0; i < count; i++) {
        proc_reg *r = &first[i];
        debugctrl *owner = r->owner;
        if (owner && in_tree(r)) {
            // No new request can find the register while this is held. Requests take a register's
            // lock under reg_sem too, so at most the current holder has to finish.
            down(&owner->reg_sem);
            list_del_init(&r->link);
            r->owner = nullptr;
            // Waits for a read or write in progress; kept taken for good.
            down(&r->lock);
            plat::lock_held_for_good(&r->lock);
            up(&owner->reg_sem);
            atomic_dec(&owner->refcnt);
        }
        // Comes after the lock was taken, so no request is still using the buffer.
        if (r->flags & REG_F_OWNED_BUF) {
            kfree((void *)(uintptr_t)r->value);
            r->value = 0;
        }
    }
}

int fmmdebug_seq_default_show(seq_file *m, proc_reg *reg, u64 *iter)
{
    seq_printf(m, "%016llx", (unsigned long long)reg_value(reg));
    *iter = REG_ITER_END;
    return 0;
}

int fmmdebug_seq_default_write(proc_reg *, u64, const char *, int len, u64 *)
{
    return len;
}

namespace
{
// Whether the first word of `s` is written as a hex number.
bool hex_word(const char *s)
{
    while (fmm_parse_blank(*s))
        s++;
    // A bare "0x" leaves no digits to count and so is not a number.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    int n = 0;
    for (; *s && !fmm_parse_blank(*s); s++, n++)
        if (!isxdigit((unsigned char)*s)) return false;
    return n > 0;
}
} // namespace

// Parses the user's text and stores the value or passes it to a write hook; a non-null iter
// selects seq_write, which must then be set. The caller holds the register's lock. Returns the
// hook's result, or len when the value was stored directly.
int ncxproc_do_write(u64 text_addr, u64 len, proc_reg *reg, u64 *iter)
{
    if (len > REG_WRITE_MAX) {
        FMM_INFO(nullptr,
                 "Error: Max input to proc entry %s is limited to %d btyes (requested %llu "
                 "bytes)\n",
                 reg->name, REG_WRITE_MAX + 1, (unsigned long long)len);
        return -EINVAL;
    }
    // One byte more than the longest input, for the terminator. The text is freed on return, so a
    // hook that wants to keep it must copy it.
    char *text = (char *)kmalloc(REG_WRITE_MAX + 1, GFP_KERNEL);
    if (!text) return -ENOMEM;
    if (copy_from_user(text, (const void __user *)(uintptr_t)text_addr, len)) {
        kfree(text);
        return -EFAULT;
    }
    text[len] = '\0';
    // The value is the text's first word read as hex (0 when that is not a
    // number); a number too large for 64 bits is refused, never saturated.
    u64 value = 0;
    const char *word = text;
    if (fmm_parse_u64_word(&word, 16, ~0ull, &value)) {
        value = 0;
        // Separates the two ways parsing can fail: "on" goes to the hook as value 0 with its text,
        // while "0x10000000000000000", one digit too many for 64 bits, is refused.
        if (hex_word(text)) {
            kfree(text);
            return -EINVAL;
        }
    }

    int res;
    if (iter) {
        res = reg->seq_write(reg, value, text, (int)len, iter);
    } else if (reg->write) {
        res = reg->write(reg, value, text, (int)len);
    } else if (reg->flags & REG_F_OWNED_BUF) {
        // The value is the register's own buffer; a number must not replace it.
        res = -EINVAL;
    } else if (reg->show) {
        // Read through its show hook, the register never shows a stored
        // value: without a write hook it is read-only.
        res = -EINVAL;
    } else if (reg->flags & REG_F_INDIRECT) {
        FMM_DEBUG(nullptr, "%s[%llx] <- 0x%016llx\n", reg->name, (unsigned long long)reg->value,
                  (unsigned long long)value);
        *(u64 *)(uintptr_t)reg->value = value;
        res = (int)len;
    } else {
        reg->value = value;
        res = (int)len;
    }
    kfree(text);
    return res;
}

// Writes the register names one per line, or just the one asked for when name is not empty. On
// entry *len is the room in buf, on success the text length plus its terminator: "ctrl" alone
// gives 5 characters and *len 6.
int ncxproc_ls(debugctrl *c, const char *name, char *buf, u64 *len)
{
    if (down_interruptible(&c->reg_sem)) return -EINTR;
    size_t room = (size_t)*len;
    int n = 0;
    proc_reg *r;
    list_for_each_entry(r, &c->regs, link)
    {
        if (name[0] && strcmp(r->name, name) != 0) continue;
        // scnprintf returns what it stored, not what it wanted to store, so n stays below room and
        // the remaining size never wraps. A list that is too long is cut short.
        n += scnprintf(buf + n, room - n, "%s\n", r->name);
        if (name[0]) break;
    }
    *len = (u64)n + 1;
    up(&c->reg_sem);
    return n;
}

int fmm_process_proc_request(fmm_proc_req *req)
{
    if (req->version != FMM_REQ_VERSION) {
        FMM_ERR(nullptr, "Version mismatch in fmm proc configuration, expected: %d, found: %d.\n",
                FMM_REQ_VERSION, req->version);
        return -EINVAL;
    }
    // The kernel buffer has exactly this size, so the limit also keeps the hooks, which get len as
    // their bound, inside it.
    if (req->len > FMM_PROC_MAX_BUF) {
        FMM_ERR(nullptr,
                "exceeded max buffer size for ncxproc ioctl call, max size: %llu, found: %llu.\n",
                (unsigned long long)FMM_PROC_MAX_BUF, (unsigned long long)req->len);
        return -EINVAL;
    }
    // Every bound below is the caller's length less one.
    if (req->len == 0) return -EINVAL;
    req->reg_name[FMM_PROC_NAME_LEN - 1] = '\0';
    req->feature[FMM_PROC_FEATURE_LEN - 1] = '\0';

    debugctrl *c = fmmdebug_name_to_ctrl(req->feature);
    // A directory request needs no controller, so c can be null from here on and is tested before
    // each release of its reference.
    if (!c && req->op != FMM_PROC_DIR) return -ENOENT;

    const u64 user_buf = req->buf;
    char *kbuf = nullptr;
    bool pool_buf = false;
    bool reads = req->op == FMM_PROC_DIR || req->op == FMM_PROC_LIST || req->op == FMM_PROC_READ;
    if (reads) {
        kbuf = (char *)tsr_alloc_vmkp(read_buf_size);
        if (kbuf) {
            pool_buf = true;
        } else {
            // Taken before reg_sem and the register lock; keep that order, as the buffer is
            // released last.
            int err = down_interruptible(&buf_mutex);
            if (err) {
                if (c) atomic_dec(&c->refcnt);
                return err;
            }
            kbuf = read_ops_buffer;
        }
    }

    int res = 0;
    u64 res_len = 0;
    switch (req->op) {
    case FMM_PROC_DIR:
        res_len = (u64)fmmdebug_dir(kbuf, (int)req->len);
        req->iterator = REG_ITER_END;
        break;
    case FMM_PROC_LIST:
        res_len = req->len;
        res = ncxproc_ls(c, req->reg_name, kbuf, &res_len);
        if (res >= 0) res = 0;
        req->iterator = REG_ITER_END;
        break;
    case FMM_PROC_READ:
    case FMM_PROC_WRITE: {
        // If a signal interrupts the wait, nothing is locked yet, and the common exit below still
        // gives back the buffer and the reference.
        res = down_interruptible(&c->reg_sem);
        if (res) break;
        proc_reg *r = find_reg(c, req->reg_name);
        if (!r) {
            up(&c->reg_sem);
            res = -ENOENT;
            break;
        }
        // With blocking set to 1 the wait for a busy register happens while reg_sem is held, which
        // also holds up other lookups on this controller; otherwise a busy register gives -EBUSY
        // at once.
        if (req->blocking == 1) {
            res = down_interruptible(&r->lock);
        } else if (down_trylock(&r->lock)) {
            res = -EBUSY;
        }
        // The register's lock now keeps cleanup from finishing, so the list can be released while
        // a slow hook runs.
        up(&c->reg_sem);
        if (res) break;
        res = reg_request(c, r, req, kbuf, &res_len);
        up(&r->lock);
        break;
    }
    default:
        res = -EINVAL;
        break;
    }

    // A listing counts its terminator and a hook may report more than it was given room for;
    // neither may exceed what the caller offered.
    if (res_len > req->len) res_len = req->len;
    if (c) atomic_dec(&c->refcnt);
    // On an error nothing is copied and len keeps the caller's value.
    if (reads && res >= 0) {
        req->len = res_len;
        if (copy_to_user((void __user *)(uintptr_t)user_buf, kbuf, res_len)) {
            FMM_ERR(nullptr, "Error: Copy to user failed, trying to copy %zu bytes.\n",
                    (size_t)res_len);
            res = -EFAULT;
        }
    }
    if (pool_buf)
        tsr_free_vmkp(kbuf, read_buf_size);
    else if (kbuf)
        up(&buf_mutex);
    req->buf = user_buf;
    return res;
}

} // namespace ncxcommon
