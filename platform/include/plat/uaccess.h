// User memory: only buffers a caller registered are reachable; anything else
// gives -EFAULT, so bad pointers in requests are testable.
#pragma once

#include "plat/sync.h"
#include "plat/types.h"

#define __user

// Bytes not copied (0 on success), as the kernel's. A user page may have to
// be faulted in: these may sleep (refused in atomic context).
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n,
                             const plat_site &site = PLAT_HERE);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n,
                           const plat_site &site = PLAT_HERE);
bool plat_user_ok(const void __user *p, size_t n, bool write);

#define get_user(x, ptr)                                                                           \
    (plat_user_ok((ptr), sizeof(*(ptr)), false) ? ((x) = *(ptr), 0) : -EFAULT)
#define put_user(x, ptr)                                                                           \
    (plat_user_ok((ptr), sizeof(*(ptr)), true) ? (*(ptr) = (x), 0) : -EFAULT)

namespace plat {
// Registers [p, p+n) as user memory for its lifetime.
class user_buffer {
  public:
    user_buffer(void *p, size_t n, bool writable = true);
    user_buffer(const void *p, size_t n);
    ~user_buffer();
    user_buffer(const user_buffer &) = delete;
    user_buffer &operator=(const user_buffer &) = delete;

  private:
    const void *p_;
};
} // namespace plat
