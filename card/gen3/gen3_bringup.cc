// The gen3 controller's answers to the driver's bring-up.
#include "card/gen3_bringup.h"

#include "card/gen3_ident.h"
#include "card/gen3_layout.h"
#include "card/gen3_ports.h"

#include "hwdef/gw_watermark.h"

namespace ncxcard
{
namespace
{
// Configuration space of the secondary endpoint: status with a capability
// list, one PCI Express capability at 0x40 whose link status shows Gen 2 x4.
constexpr u32 SEC_CAP = 0x40;
// Speed 2 in the low four bits, width 4 from bit 4 up.
constexpr u16 SEC_LINK_STATUS = 0x0042;
constexpr u16 SEC_LINK_CAPS = 0x0048;
} // namespace

unsigned gen3_row_width(gen3_card &card)
{
    return card.layout().row_width;
}

// Any controller count other than 2 is taken as 1. Two controllers get 6 slices and half the
// register space each; one gets all 12 slices and the whole space. The handlers capture this
// object, so the destructor has to remove them.
gen3_bringup::gen3_bringup(gen3_card &card, gen3_ports &ports)
    : card_(card), ports_(ports), controllers_(card.config().controllers == 2 ? 2 : 1),
      slices_(12 / controllers_), window_(card.regs().size() / controllers_)
{
    regfile &r = card.regs();
    r.on(
        RESET_DETECT, 8, [this](u64, unsigned) { return reset_detect_read(); }, nullptr);
    r.on(SECONDARY_CTRL, 8, nullptr, [this](u64, u64 v, unsigned) { secondary_write(v); });
    r.on(
        SECONDARY_RDATA, 8,
        [this](u64, unsigned) {
            std::lock_guard<std::mutex> g(mu_);
            return (u64)rdata_;
        },
        nullptr);
    r.on(
        LATCH_COMPLETION, 8,
        [this](u64, unsigned) {
            std::lock_guard<std::mutex> g(mu_);
            return (u64)(latched_ ? 1 : 0);
        },
        nullptr);
}

void gen3_bringup::power_on()
{
    regfile &r = card_.regs();
    const gen3_config &cfg = card_.config();
    // Bit 16 of the board ID is set when there are two controllers.
    r.poke(BOARD_ID, (controllers_ == 2 ? 1ull << 16 : 0) | GEN3_BOARD_REV, 8);
    const u32 dbid = gen3_ident_dbid(card_);
    for (unsigned c = 0; c < controllers_; c++) {
        const u64 w = window_ * c;
        r.poke(w + GATEWAYCMD, (u64)GEN3_STEPPING << 56, 8);
        r.poke(w + RTL_REV, GEN3_FPGA_VERSION, 8);
        r.poke(w + FREQUENCY, GEN3_CLOCK_MHZ, 8);
        for (unsigned s = 0; s < slices_; s++) {
            ports_.set_reg(c, s, REG_BOARD_ID, dbid);
            ports_.set_reg(c, s, REG_MC_REV, GEN3_MC_REV);
            // The failing controller's slices get a zeroed watermark; a negative number matches no
            // controller.
            set_watermark(c, s, (int)c != cfg.failing_controller);
            // Slices are numbered across the card: with 6 per controller, slice 3 of controller 1
            // is card slice 9.
            const unsigned card_slice = c * slices_ + s;
            // A meta-slice answers as one port: with either slice dead it
            // answers nothing, as the engine and the factory tables have it.
            if (!gen3_slice_serves(cfg.dead_slices, card_slice))
                ports_.set_slice_fault(c, s, gen3_ports::slice_fault::no_answer);
        }
    }
    std::lock_guard<std::mutex> g(mu_);
    // A stuck setting outlasts a power cycle; a one-time value does not.
    if (!reset_stuck_) reset_next_ = 0;
    latched_ = false;
    rdata_ = 0;
}

gen3_bringup::~gen3_bringup()
{
    regfile &r = card_.regs();
    for (u64 off : {RESET_DETECT, SECONDARY_CTRL, SECONDARY_RDATA, LATCH_COMPLETION})
        r.on(off, 8, nullptr, nullptr);
}

// Reading changes the state: the first read after power-on returns 0 and later ones 3, unless
// set_reset_detect chose another value for the next read. While stuck, it returns 2 each time.
// Stuck reads are counted too.
u64 gen3_bringup::reset_detect_read()
{
    std::lock_guard<std::mutex> g(mu_);
    reset_reads_++;
    if (reset_stuck_) return 2;
    u32 v = reset_next_;
    reset_next_ = 3;
    return v;
}

void gen3_bringup::secondary_write(u64 val)
{
    std::lock_guard<std::mutex> g(mu_);
    if (latch_never_) {
        latched_ = false;
        return;
    }
    // Low bits 0xD ask for a configuration read, with the dword-aligned offset taken from bit 8
    // up: 0x500D reads offset 0x50 and leaves 0x00420000 in rdata_. Other commands complete
    // without changing rdata_.
    if ((val & 0xF) == 0xD) rdata_ = secondary_config((u32)(val >> 8) & 0xFFC);
    latched_ = true;
}

u32 gen3_bringup::secondary_config(u32 offset) const
{
    switch (offset) {
    case 0x00:
        return card_.desc().vendor | ((u32)card_.desc().device << 16);
    case 0x04:
        return 0x00100000; // status: capability list
    case 0x34:
        return SEC_CAP;
    case SEC_CAP:
        return 0x0002'0010; // PCI Express capability, last in the list
    case SEC_CAP + 8:
        return (u32)SEC_LINK_CAPS << 16;
    case SEC_CAP + 16:
        return (u32)SEC_LINK_STATUS << 16;
    default:
        return 0;
    }
}

void gen3_bringup::set_reset_detect(u32 next, bool stuck)
{
    std::lock_guard<std::mutex> g(mu_);
    reset_next_ = next & 3;
    reset_stuck_ = stuck;
}

// Clearing the flag does not complete earlier commands; latched_ stays false until the next
// secondary write.
void gen3_bringup::set_latch_never(bool never)
{
    std::lock_guard<std::mutex> g(mu_);
    latch_never_ = never;
    if (never) latched_ = false;
}

// Flags belong in the low 16 bits, since higher ones would merge with the marker: flags 1 gives a
// data word of 0xBEEF0001. A controller number beyond the last wraps around.
void gen3_bringup::set_saved_state(unsigned ctl, u32 flags)
{
    // The driver's own store: the marker with the flags in the data word,
    // the address of the interrupt-state scratch register.
    const u64 v = ((u64)(flags | 0xBEEF0000u) << 32) | ((u64)REG_MC_REV << 6);
    card_.regs().write(window_ * (ctl % controllers_) + gen3_ports::DIRECT_WRITE, v, 8);
}

// Overrides the value on one slice only, until the next power_on writes the card's own back.
void gen3_bringup::set_dbid(unsigned ctl, unsigned slice, u32 dbid)
{
    ports_.set_reg(ctl, slice, REG_BOARD_ID, dbid);
}

void gen3_bringup::set_mc_rev(unsigned ctl, unsigned slice, u32 rev)
{
    ports_.set_reg(ctl, slice, REG_MC_REV, rev);
}

void gen3_bringup::set_watermark(unsigned ctl, unsigned slice, bool present)
{
    ports_.set_reg(ctl, slice, GW_WATERMARK_REG0, present ? ncx_hw::gw_watermark0 : 0);
    ports_.set_reg(ctl, slice, GW_WATERMARK_REG1, present ? ncx_hw::gw_watermark1 : 0);
}

// The count runs on across power cycles, so compare two readings to measure one bring-up.
unsigned gen3_bringup::reset_detect_reads() const
{
    std::lock_guard<std::mutex> g(mu_);
    return reset_reads_;
}

} // namespace ncxcard
