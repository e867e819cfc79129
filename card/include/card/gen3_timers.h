// The four one-shot timers of each gen3 controller. Registers of a
// controller's window (64-bit):
//   0x50000 + 16 x t  "gwtimerval" t: count in controller clock cycles,
//                     0 = stopped; a non-zero write arms the timer
//   0x50040           "gwtimerstatus": bit t = timer t expired; writing
//                     1 << t acknowledges it
//   0x50050           "gwtimermask": interrupt enable per timer
// The model does not count: a test expires an armed timer when it likes,
// which sets its status bit and raises the card's MSI when the timer's
// interrupt is enabled.
#pragma once

#include <mutex>

#include "card/card_part.h"
#include "card/gen3.h"

namespace ncxcard
{

class gen3_timers : public card_part
{
  public:
    static constexpr u64 VAL = 0x50000;
    static constexpr u64 STATUS = 0x50040;
    static constexpr u64 MASK = 0x50050;
    static constexpr unsigned TIMERS = 4;
    static constexpr unsigned MAX_CONTROLLERS = 2;

    // Serves the timer registers of `controllers` windows of the card.
    gen3_timers(gen3_card &card, unsigned controllers);
    ~gen3_timers() override;
    gen3_timers(const gen3_timers &) = delete;
    gen3_timers &operator=(const gen3_timers &) = delete;

    // Power-on: every timer stopped, no status, no interrupt enabled.
    void power_on() override;

    u64 value(unsigned ctl, unsigned t) const;
    u64 status(unsigned ctl) const;
    u64 mask(unsigned ctl) const;
    // Expires timer t of controller `ctl` when it is armed; false otherwise.
    bool expire(unsigned ctl, unsigned t);

    u64 read(unsigned ctl, u64 reg);
    void write(unsigned ctl, u64 reg, u64 val);

  private:
    gen3_card &card_;
    unsigned controllers_;
    u64 window_;
    mutable std::mutex mu_;
    u64 val_[MAX_CONTROLLERS][TIMERS] = {};
    u64 status_[MAX_CONTROLLERS] = {};
    u64 mask_[MAX_CONTROLLERS] = {};
};

// Serves the timer registers of each of the card's `controllers` (1 or 2;
// controller c's window starts at c x BAR 0 length / controllers). A second
// call returns the timers already there. The card keeps them.
gen3_timers &gen3_timers_attach(gen3_card &card, unsigned controllers = 2);
gen3_timers *gen3_timers_of(gen3_card &card);

} // namespace ncxcard
