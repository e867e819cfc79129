// The gen3 controllers' hardware timers.
#include "card/gen3_timers.h"

#include <algorithm>

namespace ncxcard
{

gen3_timers::gen3_timers(gen3_card &card, unsigned controllers)
    : card_(card), controllers_(std::clamp(controllers, 1u, MAX_CONTROLLERS)),
      window_(card.config().bar0_len / controllers_)
{
    for (unsigned c = 0; c < controllers_; c++) {
        const u64 base = c * window_;
        // One handler covers the controller's range from the first timer value to the end of the
        // 8-byte mask register; offsets reach read() and write() relative to the window.
        card.regs().on(
            base + VAL, MASK + 8 - VAL, [this, c, base](u64 off, unsigned) { return read(c, off - base); },
            [this, c, base](u64 off, u64 val, unsigned) { write(c, off - base, val); });
    }
}

gen3_timers::~gen3_timers()
{
    for (unsigned c = 0; c < controllers_; c++)
        card_.regs().on(c * window_ + VAL, MASK + 8 - VAL, nullptr, nullptr);
}

void gen3_timers::power_on()
{
    std::lock_guard<std::mutex> g(mu_);
    for (auto &v : val_)
        for (u64 &t : v)
            t = 0;
    for (unsigned c = 0; c < MAX_CONTROLLERS; c++)
        status_[c] = mask_[c] = 0;
}

u64 gen3_timers::value(unsigned ctl, unsigned t) const
{
    std::lock_guard<std::mutex> g(mu_);
    return ctl < MAX_CONTROLLERS && t < TIMERS ? val_[ctl][t] : 0;
}

u64 gen3_timers::status(unsigned ctl) const
{
    std::lock_guard<std::mutex> g(mu_);
    return ctl < MAX_CONTROLLERS ? status_[ctl] : 0;
}

u64 gen3_timers::mask(unsigned ctl) const
{
    std::lock_guard<std::mutex> g(mu_);
    return ctl < MAX_CONTROLLERS ? mask_[ctl] : 0;
}

bool gen3_timers::expire(unsigned ctl, unsigned t)
{
    bool raise;
    {
        std::lock_guard<std::mutex> g(mu_);
        // A value of zero means the timer is not running, so it cannot expire.
        if (ctl >= MAX_CONTROLLERS || t >= TIMERS || !val_[ctl][t]) return false;
        val_[ctl][t] = 0;
        // Status is set even for a masked timer; the mask decides only about the interrupt.
        status_[ctl] |= 1ull << t;
        raise = mask_[ctl] & (1ull << t);
    }
    // Sent after mu_ is released, so that register accesses made in response can take the lock.
    if (raise) card_.raise_msi();
    return true;
}

u64 gen3_timers::read(unsigned ctl, u64 reg)
{
    std::lock_guard<std::mutex> g(mu_);
    if (reg == STATUS) return status_[ctl];
    if (reg == MASK) return mask_[ctl];
    // Timer values lie 16 bytes apart: VAL + 32 is timer 2. Offsets between them read 0 and ignore
    // writes.
    if (reg >= VAL && reg < VAL + 16 * TIMERS && (reg - VAL) % 16 == 0)
        return val_[ctl][(reg - VAL) / 16];
    return 0;
}

void gen3_timers::write(unsigned ctl, u64 reg, u64 val)
{
    std::lock_guard<std::mutex> g(mu_);
    // Writing ones acknowledges: status 5 with 1 written leaves 4.
    if (reg == STATUS)
        status_[ctl] &= ~(val & 0xF);
    else if (reg == MASK)
        mask_[ctl] = val & 0xF;
    else if (reg >= VAL && reg < VAL + 16 * TIMERS && (reg - VAL) % 16 == 0)
        val_[ctl][(reg - VAL) / 16] = (u32)val;
}

gen3_timers &gen3_timers_attach(gen3_card &card, unsigned controllers)
{
    auto &slot = card.parts().timers;
    // When timers are already attached, the controllers argument has no effect.
    if (!slot) {
        slot = std::make_unique<gen3_timers>(card, controllers);
        if (card.powered()) slot->power_on();
    }
    return *slot;
}

gen3_timers *gen3_timers_of(gen3_card &card)
{
    return card.timers();
}

} // namespace ncxcard
