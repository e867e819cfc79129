// The third-generation card: configuration space with its PCI Express
// capability, BAR 0 served by a register file, one MSI, and the parts of its
// controller (NOR, meta-slice ports, queues, bring-up personality, I2C
// monitor, timers, SRAM, NAND), owned here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "card/card_part.h"
#include "card/gen3_layout.h"
#include "card/gen3_sram.h"
#include "card/pci_card.h"

namespace ncxcard {

class gen3_nor_regs;
class gen3_ports;
class gen3_legacyq;
class gen3_queues;
class gen3_monitor;
class gen3_timers;
class gen3_bringup;
class nand_array;
class nor_flash;

struct gen3_config {
    std::string image_dir; // empty: the card lives in memory
    u8 revision = 1;
    // 32 MB: the controller layer's registers reach past 16 MB; each
    // controller's window (BAR 0 / controllers) holds its registers up to
    // 0xE3F00.
    u64 bar0_len = 0x2000000;
    unsigned link_gen = 2;
    unsigned link_width = 8;

    // Bring-up personality (gen3_bringup.h); kept in the image.
    unsigned controllers = 1;    // 1 or 2 (BoardId bit 16)
    u32 dead_slices = 0;         // bit = card-wide slice: answers no NAND operation
    int failing_controller = -1; // its image does not carry the watermark words

    // A test geometry, written into a new image (an existing one keeps its
    // own): the identification row (0: the default) and a cap on the pages
    // of an erase block (0: the row's own), for small zones that format.
    u32 dbid = 0;
    u32 eb_pages = 0;

    // Memory for the NAND pages of a card in an image folder (0: the
    // array's default); a card in memory keeps all it holds.
    u64 nand_cache_bytes = 0;
};

// The card's parts. Members go in reverse order: the engine first (it uses
// the others), the SRAM and the NAND last; all before the register file.
// Power-on runs them in this order, power-off in reverse.
struct gen3_parts {
    gen3_sram sram{12, 4};          // (card-wide slice, channel)
    std::unique_ptr<nand_array> nand;
    std::unique_ptr<gen3_nor_regs> nor;
    std::unique_ptr<gen3_ports> ports;
    std::unique_ptr<gen3_legacyq> legacyq;
    std::unique_ptr<gen3_queues> queues;
    std::unique_ptr<gen3_monitor> i2c;
    std::unique_ptr<gen3_timers> timers;
    std::unique_ptr<gen3_bringup> bringup;
    std::unique_ptr<card_part> engine; // the superbuffer engine
};

class gen3_card : public pci_card {
  public:
    // A card from its image folder (created when absent; an existing image
    // keeps its own settings) or in memory, powered on: registers zero, SRAM
    // cleared. Null with a reason on failure (an image in use, or whose NOR
    // files cannot be used).
    static std::unique_ptr<gen3_card> create(const gen3_config &cfg, std::string *why);
    ~gen3_card() override;

    const char *kind() const override { return "gen3"; }
    regfile &regs() { return *regs_; }
    const gen3_config &config() const { return cfg_; }
    // The NAND layout its identification bytes give (gen3_layout.h); decoded
    // again when the DBID changes.
    const gen3_layout &layout() const { return layout_; }
    void update_layout();

    // The link as the PCI Express link status reports it.
    void set_link(unsigned gen, unsigned width);

    // The parts; null when the card was not given one (gen3_assemble gives
    // all but the NAND array and the engine).
    gen3_parts &parts() { return parts_; }
    gen3_sram &sram() { return parts_.sram; }
    nor_flash *nor();
    gen3_nor_regs *nor_regs() { return parts_.nor.get(); }
    gen3_ports *ports() { return parts_.ports.get(); }
    gen3_legacyq *legacyq() { return parts_.legacyq.get(); }
    gen3_queues *queues() { return parts_.queues.get(); }
    gen3_monitor *i2c() { return parts_.i2c.get(); }
    gen3_timers *timers() { return parts_.timers.get(); }
    gen3_bringup *bringup() { return parts_.bringup.get(); }
    nand_array *nand() { return parts_.nand.get(); }
    card_part *engine() { return parts_.engine.get(); }
    // Before the card is attached. A powered card powers the part on.
    void set_nand(std::unique_ptr<nand_array> n);
    void set_engine(std::unique_ptr<card_part> e);

    // Stops the parts' threads (card_part::power_off, in reverse order; a
    // cut also cuts the NAND array's power, for the card alone). Power
    // changes call it; so may the bus before it takes the card away. The
    // power-on after a cut gives the NAND array its power back.
    void stop_parts(bool cut);

  protected:
    regfile *bar_regs(int bar) override { return bar == 0 ? regs_.get() : nullptr; }
    void power_up() override;
    void power_down(bool cut) override { stop_parts(cut); }

  private:
    gen3_card(const gen3_config &cfg, std::unique_ptr<image> img);
    std::vector<card_part *> power_order();

    gen3_config cfg_;
    int power_id_ = 0; // the NAND's cut at a host power loss
    std::unique_ptr<regfile> regs_;
    gen3_layout layout_;
    gen3_parts parts_; // destroyed before regs_
};

} // namespace ncxcard
