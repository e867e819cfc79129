// User memory: a registry of the buffers callers handed in. Anything outside
// them faults, so a bad pointer in a request is a testable -EFAULT.
#include <cstring>
#include <map>
#include <shared_mutex>

#include "internal.h"
#include "plat/uaccess.h"

namespace {
struct ubuf {
    size_t len;
    bool writable;
    u64 seq;
};
std::shared_mutex ureg_mu;
// Nested registrations of one start address are allowed; the newest goes first.
std::multimap<uintptr_t, ubuf> ureg;
u64 ureg_seq;

// Bytes reachable from p (at most n) inside one registered buffer.
size_t reachable(const void *p, size_t n, bool write)
{
    uintptr_t a = (uintptr_t)p;
    std::shared_lock<std::shared_mutex> lk(ureg_mu);
    size_t best = 0;
    for (auto it = ureg.upper_bound(a); it != ureg.begin();) {
        --it;
        uintptr_t end = it->first + it->second.len;
        if (end > a && (!write || it->second.writable)) {
            size_t avail = end - a;
            best = avail > best ? avail : best;
            if (best >= n)
                return n;
        }
    }
    return best < n ? best : n;
}
} // namespace

bool plat_user_ok(const void __user *p, size_t n, bool write)
{
    if (n == 0)
        return true;
    return p && reachable(p, n, write) == n;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n,
                             const plat_site &site)
{
    plat_might_sleep("copy_from_user", site);
    if (n == 0)
        return 0;
    size_t ok = from ? reachable(from, n, false) : 0;
    if (ok)
        memcpy(to, from, ok);
    return n - ok;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n,
                           const plat_site &site)
{
    plat_might_sleep("copy_to_user", site);
    if (n == 0)
        return 0;
    size_t ok = to ? reachable(to, n, true) : 0;
    if (ok)
        memcpy(to, from, ok);
    return n - ok;
}

namespace plat {
user_buffer::user_buffer(void *p, size_t n, bool writable) : p_(p)
{
    std::unique_lock<std::shared_mutex> lk(ureg_mu);
    ureg.insert({(uintptr_t)p, {n, writable, ++ureg_seq}});
}

user_buffer::user_buffer(const void *p, size_t n) : p_(p)
{
    std::unique_lock<std::shared_mutex> lk(ureg_mu);
    ureg.insert({(uintptr_t)p, {n, false, ++ureg_seq}});
}

user_buffer::~user_buffer()
{
    std::unique_lock<std::shared_mutex> lk(ureg_mu);
    auto range = ureg.equal_range((uintptr_t)p_);
    auto newest = range.first;
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.seq > newest->second.seq)
            newest = it;
    if (newest != range.second)
        ureg.erase(newest);
}
} // namespace plat
