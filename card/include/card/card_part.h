// A part of a card model with state that power resets, or with threads of
// its own. The card calls these from its power changes, in a defined order
// (card/README.md); they never run while the part serves an access.
#pragma once

namespace ncxcard
{

class card_part
{
  public:
    virtual ~card_part() = default;
    // Power came (at assembly, or after a cut): back to the power-on state.
    // The card's registers are all zero and its SRAM cleared when this runs.
    virtual void power_on() {}
    // Power goes; `cut`: at once, in the middle of whatever runs. Threads of
    // the part have stopped when this returns, and do nothing more until the
    // next power_on.
    virtual void power_off(bool /*cut*/) {}
};

} // namespace ncxcard
