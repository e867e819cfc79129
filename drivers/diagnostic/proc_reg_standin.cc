// Creation and removal of registers, without the register requests: enough
// for the "ctrl" register and for features to count what is linked to them.
// The register tree replaces this file.
#include <cstring>

#include "fmm_log.h"

namespace ncxcommon
{

int init_reg_single2(u64 value, proc_reg *reg, const char *name, char suffix, u64 flags,
                     debugctrl *owner, void *data)
{
    if (!reg || !name) return -EINVAL;
    size_t n = strlen(name);
    if (n > REG_NAME_MAX || (suffix && n > REG_NAME_MAX - 1)) return -ENAMETOOLONG;
    if ((flags & REG_F_OWNED_BUF) && value == 0) return -EINVAL;
    bool linked = !(flags & (REG_F_UNLISTED | REG_F_HIDDEN));
    if (linked && !owner) return -EINVAL;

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
    reg->owner = owner;
    reg->flags = flags;
    reg->data = data;
    FMM_INFO(nullptr, "Setup register %s at offset 0x%llx\n", reg->name, (unsigned long long)value);
    if (!linked) return 0;
    if (flags & REG_F_DEFAULT_HOOKS) reg->items = 1;

    down(&owner->reg_sem);
    list_add_tail(&reg->link, &owner->regs);
    atomic_inc(&owner->refcnt);
    up(&owner->reg_sem);
    FMM_INFO(nullptr, "Created Proc entry at %s, result %d\n", reg->name, 0);
    return 0;
}

void cleanup_some_registers2(proc_reg *first, int count)
{
    for (int i = 0; i < count; i++) {
        proc_reg *r = &first[i];
        debugctrl *owner = r->owner;
        if (owner && !(r->flags & (REG_F_HIDDEN | REG_F_UNLISTED))) {
            down(&owner->reg_sem);
            list_del_init(&r->link);
            r->owner = nullptr;
            // Waits for a read or write in progress; kept taken for good.
            down(&r->lock);
            up(&owner->reg_sem);
            atomic_dec(&owner->refcnt);
        }
        if (r->flags & REG_F_OWNED_BUF) {
            kfree((void *)(uintptr_t)r->value);
            r->value = 0;
        }
    }
}

} // namespace ncxcommon
