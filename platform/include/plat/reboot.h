// Reboot notifiers: called in priority order when the host goes down.
#pragma once

#include "plat/types.h"

struct notifier_block {
    int (*notifier_call)(struct notifier_block *nb, unsigned long action, void *data);
    struct notifier_block *next;
    int priority;
};

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

#define SYS_DOWN 0x0001
#define SYS_RESTART SYS_DOWN
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003

// 0, or -EEXIST when the block is already registered.
int register_reboot_notifier(struct notifier_block *nb);
// 0, or -ENOENT when it is not registered.
int unregister_reboot_notifier(struct notifier_block *nb);

namespace plat {
// What the host does on the way down: runs every registered notifier (highest
// priority first) with `action` until one answers with NOTIFY_STOP_MASK set.
// Returns the number of notifiers called.
int simulate_reboot(unsigned long action = SYS_RESTART);
} // namespace plat
