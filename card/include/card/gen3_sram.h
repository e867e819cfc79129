// The controller's SRAM: one flat area of 95,040 bytes (180 sectors of 528)
// per (card-wide slice, channel), shared by the direct-access ports, the
// legacy queues and the superbuffer engine. Cleared at power-on.
#pragma once

#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>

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
    ~gen3_sram() { munmap(mem_, map_len()); }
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
    // over the whole SRAM at every power-on.
    void clear()
    {
        if (madvise(mem_, map_len() - page, MADV_DONTNEED)) std::memset(mem_, 0, len());
    }

  private:
    static constexpr size_t page = 4096;
    size_t len() const { return size_t(slices_) * channels_ * bytes; }
    size_t map_len() const { return (len() + 2 * page - 1) / page * page; }

    u32 slices_, channels_;
    u8 *mem_ = nullptr;
    std::unique_ptr<std::mutex[]> locks_;
};

} // namespace ncxcard
