// Credentials of the calling thread.
#include "plat/cred.h"

namespace {
// Shifting 2 rather than 1 keeps the bit of CAP_LAST_CAP itself: a last capability of 3 gives 16 -
// 1, bits 0 to 3.
constexpr u64 all_caps = (2ull << CAP_LAST_CAP) - 1;
thread_local struct cred thread_cred = {GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, all_caps};
} // namespace

const struct cred *current_cred() { return &thread_cred; }

bool capable(int cap) { return cred_capable(&thread_cred, cap); }

namespace plat {
struct cred root_cred() { return {GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, all_caps}; }

struct cred user_cred(uid_t uid, gid_t gid) { return {uid, gid, 0}; }

void set_current_cred(const struct cred &c) { thread_cred = c; }

cred_scope::cred_scope(const struct cred &c) : saved_(thread_cred) { thread_cred = c; }

// This writes the running thread's credentials, so a scope must end on the thread that opened it,
// nested ones innermost first.
cred_scope::~cred_scope() { thread_cred = saved_; }
} // namespace plat
