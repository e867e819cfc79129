// Whole reads and writes at an offset of a card's image file, going on after
// short transfers and interruptions.
#pragma once

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "plat/types.h"

namespace ncxcard
{

inline bool pread_all(int fd, void *buf, size_t len, u64 off)
{
    auto *p = (char *)buf;
    while (len) {
        ssize_t n = pread(fd, p, len, (off_t)off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n, len -= (size_t)n, off += (u64)n;
    }
    return true;
}

// A test's host disk that takes no more data (ENOSPC, EIO): while nonzero,
// every write of an image's data fails with it before reaching the file.
inline std::atomic<int> &image_write_error()
{
    static std::atomic<int> err{0};
    return err;
}

inline bool pwrite_all(int fd, const void *buf, size_t len, u64 off)
{
    if (int e = image_write_error().load(std::memory_order_relaxed)) {
        errno = e;
        return false;
    }
    auto *p = (const char *)buf;
    while (len) {
        ssize_t n = pwrite(fd, p, len, (off_t)off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n, len -= (size_t)n, off += (u64)n;
    }
    return true;
}

// The process the kernel lists as holding the flock on `fd`'s file, 0
// when it lists none.
inline long flock_holder_pid(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    char want[64];
    snprintf(want, sizeof(want), "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
             (unsigned long long)st.st_ino);
    FILE *f = fopen("/proc/locks", "re");
    if (!f) return 0;
    char line[256], kind[16], id[64];
    long pid = 0, found = 0;
    while (!found && fgets(line, sizeof(line), f))
        if (sscanf(line, "%*s %15s %*s %*s %ld %63s", kind, &pid, id) == 3 &&
            std::string(kind) == "FLOCK" && std::string(id) == want)
            found = pid;
    fclose(f);
    return found;
}

// Who holds the flock on `fd`'s file, as the kernel lists it: " (held by
// process PID, NAME)", or "" when it names none; for a refusal that says
// which process to look at.
inline std::string flock_holder(int fd)
{
    const long pid = flock_holder_pid(fd);
    if (!pid) return "";
    std::string name = "gone";
    char path[64];
    snprintf(path, sizeof(path), "/proc/%ld/comm", pid);
    if (FILE *c = fopen(path, "re")) {
        char buf[64] = {};
        if (fgets(buf, sizeof(buf), c)) name = std::string(buf, strcspn(buf, "\n"));
        fclose(c);
    }
    return " (held by process " + std::to_string(pid) + ", " + name + ")";
}

// Takes the flock on `fd` for this process alone, as flock(LOCK_EX |
// LOCK_NB) does, but waits (at most five seconds) while its holder is a
// process that has already ended: the kernel drops an ended process's
// last reference to a mapped image file a moment after its parent has
// reaped it, and a power cycle would have dropped it. A live holder's lock
// is refused at once.
inline int flock_exclusive(int fd)
{
    for (int tries = 0;; tries++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK || tries >= 500) return -1;
        const long pid = flock_holder_pid(fd);
        if (pid && kill((pid_t)pid, 0) == 0) {
            errno = EWOULDBLOCK;
            return -1;
        }
        usleep(10000);
    }
}

} // namespace ncxcard
