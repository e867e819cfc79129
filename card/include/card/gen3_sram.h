// The controller's SRAM: one flat area of 95,040 bytes (180 sectors of 528)
// per (card-wide slice, channel), shared by the direct-access ports, the
// legacy queues and the superbuffer engine. Cleared at power-on.
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "plat/types.h"

namespace ncxcard
{

class gen3_sram
{
  public:
    static constexpr size_t bytes = 95040;

    gen3_sram(u32 slices, u32 channels)
        : slices_(slices), channels_(channels),
          mem_(std::make_unique<u8[]>(size_t(slices) * channels * bytes)),
          locks_(std::make_unique<std::mutex[]>(size_t(slices) * channels))
    {
        clear();
    }

    u32 slices() const { return slices_; }
    u32 channels() const { return channels_; }
    bool valid(u32 slice, u32 channel) const { return slice < slices_ && channel < channels_; }

    // The area of one (slice, channel); empty when out of range.
    std::span<u8> at(u32 slice, u32 channel)
    {
        if (!valid(slice, channel))
            return {};
        return {mem_.get() + (size_t(slice) * channels_ + channel) * bytes, bytes};
    }
    // Serialises users of one area that must not interleave.
    std::mutex &lock(u32 slice, u32 channel) { return locks_[size_t(slice) * channels_ + channel]; }

    void clear() { std::memset(mem_.get(), 0, size_t(slices_) * channels_ * bytes); }

  private:
    u32 slices_, channels_;
    std::unique_ptr<u8[]> mem_;
    std::unique_ptr<std::mutex[]> locks_;
};

} // namespace ncxcard
