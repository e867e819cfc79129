// What the third-generation controller shows the driver's bring-up besides
// its meta-slice ports, NAND answers, NOR, monitor, timers and queues:
//
//   card level (controller 0's window)
//     0x00900  BoardId: bit 16 with two controllers, board revision in bits 0-3
//     0xE0700  ResetDetectStatus: bits 0-1 read 0 on the first read after a
//              power cycle (1 after a host reboot), 3 from then on
//     0xD0200  SecondaryPCIeCtrl: 1 starts the secondary endpoint; (offset
//              << 8) | 0xD reads a dword of its configuration space
//     0xD0220  SecondaryPciRdata: that dword
//     0xD0280  LatchCompletion: bit 0 once the endpoint answered
//   per controller window
//     0x70000  gatewaycmd: stepping bits in 56-63
//     0x70900  gatewayrtlrev: the FPGA version
//     0x00300  gwfrequency: clock in MHz
//   per slice (internal registers of the meta-slice ports)
//     516      module-controller revision (also the saved interrupt state)
//     519      DBID in bits 24-31
//     522, 523 the image's watermark words
//
// The saved-state latch is the ports' direct-write register of meta-slice
// 0: it keeps the last word stored across driver reloads, so a state the
// driver saved with the 0xBEEF marker is found at the next bring-up. The
// power-good signal reads back in bit 31 of register 548 as the power
// threshold leaves it; operation status comes from the ports' DMA engine.
#pragma once

#include <mutex>

#include "card/card_part.h"
#include "card/gen3.h"

namespace ncxcard
{

class gen3_ports;

#define GEN3_FPGA_VERSION 0x1245fu
#define GEN3_MC_REV 0x75010u
#define GEN3_CLOCK_MHZ 125u
#define GEN3_BOARD_REV 1u
#define GEN3_STEPPING 1u

class gen3_bringup : public card_part
{
  public:
    static constexpr u64 BOARD_ID = 0x900;
    static constexpr u64 RESET_DETECT = 0xE0700;
    static constexpr u64 SECONDARY_CTRL = 0xD0200;
    static constexpr u64 SECONDARY_RDATA = 0xD0220;
    static constexpr u64 LATCH_COMPLETION = 0xD0280;
    static constexpr u64 GATEWAYCMD = 0x70000;
    static constexpr u64 RTL_REV = 0x70900;
    static constexpr u64 FREQUENCY = 0x300;
    static constexpr unsigned REG_MC_REV = 516;
    static constexpr unsigned REG_BOARD_ID = 519;

    // Serves the registers above on `card`, whose controllers' slices the
    // ports drive; both must outlive this object.
    gen3_bringup(gen3_card &card, gen3_ports &ports);
    ~gen3_bringup() override;

    // Power-on: the registers above and the slices' answers get their
    // power-on values; the next reset-detect read shows a power cycle.
    void power_on() override;
    gen3_bringup(const gen3_bringup &) = delete;
    gen3_bringup &operator=(const gen3_bringup &) = delete;

    unsigned controllers() const { return controllers_; }
    unsigned slices() const { return slices_; } // of each controller

    // Reset detect: the value the next read shows (0 power cycle, 1 reboot,
    // 3 neither); with `stuck` every read shows 2.
    void set_reset_detect(u32 next, bool stuck = false);
    // The secondary endpoint never latches.
    void set_latch_never(bool never);
    // Stores a saved interrupt state with the 0xBEEF marker, as the driver
    // does after an unrecovered hardware error.
    void set_saved_state(unsigned ctl, u32 flags);
    // Per-slice answers (controller-local slice).
    void set_dbid(unsigned ctl, unsigned slice, u32 dbid);
    void set_mc_rev(unsigned ctl, unsigned slice, u32 rev);
    void set_watermark(unsigned ctl, unsigned slice, bool present);
    // Register reads of the reset-detect register since attach.
    unsigned reset_detect_reads() const;

  private:
    u64 reset_detect_read();
    void secondary_write(u64 val);
    u32 secondary_config(u32 offset) const;

    gen3_card &card_;
    gen3_ports &ports_;
    unsigned controllers_;
    unsigned slices_;
    u64 window_;
    mutable std::mutex mu_;
    u32 reset_next_ = 0; // a new card has just been powered on
    bool reset_stuck_ = false;
    unsigned reset_reads_ = 0;
    bool latch_never_ = false;
    bool latched_ = false;
    u32 rdata_ = 0;
};

// The row-address width of the card's NAND (the driver's LBA bits for a
// 512-byte read page): the subchannel sits above it in a DMA descriptor.
// The same as card.layout().row_width.
unsigned gen3_row_width(gen3_card &card);

} // namespace ncxcard
