// Credentials: who a task acts as, what an open file was opened by, and the
// capability check. Threads start as root with every capability (kernel
// threads stay so); user-space callers (ncx, tests) may act as someone else.
#pragma once

#include <sys/types.h>

#include "plat/types.h"

#define CAP_DAC_OVERRIDE 1 // opens any device node whatever its mode
#define CAP_SYS_MODULE 16  // loads and unloads modules
#define CAP_SYS_ADMIN 21   // the administrator
#define CAP_LAST_CAP 40

#define GLOBAL_ROOT_UID ((uid_t)0)
#define GLOBAL_ROOT_GID ((gid_t)0)

struct cred {
    uid_t uid;
    gid_t gid;
    u64 cap_effective; // bit n set: capability n
};

// The calling task's credentials.
const struct cred *current_cred();
static inline uid_t current_uid() { return current_cred()->uid; }
// Whether the calling task holds the capability.
bool capable(int cap);
// Whether credentials hold the capability (a file's: its opener's).
static inline bool cred_capable(const struct cred *c, int cap)
{
    return c && cap >= 0 && cap <= CAP_LAST_CAP && (c->cap_effective >> cap) & 1;
}

namespace plat {
struct cred root_cred();                    // uid 0, gid 0, every capability
struct cred user_cred(uid_t uid, gid_t gid); // no capability
// Sets the calling thread's credentials.
void set_current_cred(const struct cred &c);

// Acts as `c` for its lifetime, then as before.
class cred_scope {
  public:
    explicit cred_scope(const struct cred &c);
    ~cred_scope();
    cred_scope(const cred_scope &) = delete;
    cred_scope &operator=(const cred_scope &) = delete;

  private:
    struct cred saved_;
};
} // namespace plat
