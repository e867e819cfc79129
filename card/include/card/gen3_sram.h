// The controller's SRAM: one flat area of 95,040 bytes (180 sectors of 528)
// per (card-wide slice, channel), shared by the direct-access ports, the
// legacy queues and the superbuffer engine. Cleared at power-on.
//
// A card kept in an image folder keeps its SRAM there too (`keep_in`), in
// a shared mapping of a file: what a killed process left in it is what the
// hold-up would have saved, and the next power-on finishes it. A region in
// front of the bytes holds the state that goes with them (the engine's
// open writes). Nothing is synced: the kernel keeps the pages when the
// process dies, as it keeps the NAND's.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>

#include "plat/types.h"

namespace ncxcard
{

class gen3_sram
{
  public:
    static constexpr size_t bytes = 95040;

    // Fresh anonymous pages read as zero: nothing is written until the card
    // uses an area, and a guard page behind the last one stops an overrun.
    gen3_sram(u32 slices, u32 channels)
        : slices_(slices), channels_(channels),
          locks_(std::make_unique<std::mutex[]>(size_t(slices) * channels))
    {
        void *m =
            mmap(nullptr, map_len(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        mem_ = (u8 *)m;
        mprotect(mem_ + map_len() - page, page, PROT_NONE);
    }
    ~gen3_sram()
    {
        munmap(mem_, map_len());
        if (state_.data()) munmap(state_.data(), state_.size());
        if (fd_ >= 0) close(fd_);
    }
    gen3_sram(const gen3_sram &) = delete;
    gen3_sram &operator=(const gen3_sram &) = delete;

    u32 slices() const { return slices_; }
    u32 channels() const { return channels_; }
    bool valid(u32 slice, u32 channel) const { return slice < slices_ && channel < channels_; }

    // The area of one (slice, channel); empty when out of range.
    std::span<u8> at(u32 slice, u32 channel)
    {
        if (!valid(slice, channel))
            return {};
        return {mem_ + (size_t(slice) * channels_ + channel) * bytes, bytes};
    }
    // Serialises users of one area that must not interleave.
    std::mutex &lock(u32 slice, u32 channel) { return locks_[size_t(slice) * channels_ + channel]; }

    // Dropped pages come back as zero on their next touch, without a pass
    // over the whole SRAM at every power-on. A kept SRAM keeps its room: a
    // page given back to a host disk that has since filled up could not be
    // touched again (the process would die of SIGBUS).
    void clear()
    {
        if (fd_ >= 0) {
            if (fallocate(fd_, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, (off_t)state_.size(),
                          (off_t)data_len()))
                std::memset(mem_, 0, len());
            return;
        }
        if (madvise(mem_, map_len() - page, MADV_DONTNEED)) std::memset(mem_, 0, len());
    }

    // Moves the SRAM into the file `path` (made when absent or of another
    // size), with `state_bytes` of state in front: the bytes become what the
    // file holds. False with a reason; the SRAM then stays in memory.
    bool keep_in(const std::string &path, size_t state_bytes, std::string *why)
    {
        if (fd_ >= 0) return true;
        const size_t sl = (state_bytes + page - 1) / page * page;
        const off_t want = (off_t)(sl + data_len());
        auto fail = [&](const std::string &what, int fd) {
            if (why) *why = what + " " + path + ": " + std::strerror(errno);
            if (fd >= 0) close(fd);
            return false;
        };
        int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        struct stat st{};
        if (fd >= 0 && (fstat(fd, &st) || !S_ISREG(st.st_mode))) return fail("cannot use", fd);
        if (fd < 0 || st.st_size != want) {
            // Made whole under another name: a kill leaves no short file.
            if (fd >= 0) close(fd);
            const std::string tmp = path + ".new";
            unlink(tmp.c_str());
            fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0) return fail("cannot make", -1);
            if (ftruncate(fd, want) || rename(tmp.c_str(), path.c_str()))
                return fail("cannot make", fd);
        }
        // Its room is taken now, while the card starts: the card then never
        // faults on a page the host's disk has no room for.
        if (fallocate(fd, 0, 0, want) && errno != EOPNOTSUPP) return fail("cannot reserve room for", fd);
        void *s = mmap(nullptr, sl, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (s == MAP_FAILED) return fail("cannot map", fd);
        void *m =
            mmap(mem_, data_len(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, (off_t)sl);
        if (m == MAP_FAILED) {
            munmap(s, sl);
            return fail("cannot map", fd);
        }
        fd_ = fd;
        state_ = {(u8 *)s, sl};
        return true;
    }
    // The state region of a kept SRAM; empty in memory.
    std::span<u8> kept_state() { return state_; }

  private:
    static constexpr size_t page = 4096;
    size_t len() const { return size_t(slices_) * channels_ * bytes; }
    size_t map_len() const { return (len() + 2 * page - 1) / page * page; }
    size_t data_len() const { return map_len() - page; }

    u32 slices_, channels_;
    u8 *mem_ = nullptr;
    std::unique_ptr<std::mutex[]> locks_;
    int fd_ = -1;
    std::span<u8> state_;
};

} // namespace ncxcard
