// Reboot notifiers and the host's way down.
#include <shared_mutex>
#include <vector>

#include "internal.h"
#include "plat/reboot.h"

namespace {
struct notifier_rec {
    notifier_block *nb;
    plat_module *mod;
};
std::shared_mutex reboot_mu;
std::vector<notifier_rec> chain; // highest priority first, then oldest first
} // namespace

int register_reboot_notifier(struct notifier_block *nb)
{
    std::unique_lock<std::shared_mutex> lk(reboot_mu);
    for (auto &r : chain)
        if (r.nb == nb)
            return -EEXIST;
    auto it = chain.begin();
    // Passing over equal priorities keeps registration order among them: in a chain of 10, 5, 5, a
    // new 5 goes last and a new 7 goes second.
    while (it != chain.end() && it->nb->priority >= nb->priority)
        ++it;
    chain.insert(it, {nb, plat::current_module()});
    return 0;
}

int unregister_reboot_notifier(struct notifier_block *nb)
{
    std::unique_lock<std::shared_mutex> lk(reboot_mu);
    for (auto it = chain.begin(); it != chain.end(); ++it)
        if (it->nb == nb) {
            chain.erase(it);
            return 0;
        }
    return -ENOENT;
}

namespace plat {
int simulate_reboot(unsigned long action)
{
    printk(KERN_NOTICE "host: reboot (action %lu)", action);
    // Held over the callbacks, so an unregister waits until the walk ends and the block stays
    // valid. A callback must not register or unregister: both take this lock whole.
    std::shared_lock<std::shared_mutex> lk(reboot_mu);
    int called = 0;
    for (auto &r : chain) {
        module_scope scope(r.mod);
        int ret = r.nb->notifier_call(r.nb, action, nullptr);
        // Counted before the stop test, so the notifier that ends the walk is included.
        called++;
        if (ret & NOTIFY_STOP_MASK)
            break;
    }
    return called;
}
} // namespace plat
