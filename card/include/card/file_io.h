// Whole reads and writes at an offset of a card's image file, going on after
// short transfers and interruptions.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "plat/types.h"

namespace ncxcard
{

inline bool pread_all(int fd, void *buf, size_t len, u64 off)
{
    auto *p = (char *)buf;
    while (len) {
        ssize_t n = pread(fd, p, len, (off_t)off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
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
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n, len -= (size_t)n, off += (u64)n;
    }
    return true;
}

} // namespace ncxcard
