// The third-generation card: configuration space with its PCI Express
// capability, BAR 0 served by a register file, one MSI. Its registers,
// NOR, I2C devices, rings and NAND are filled in by their own parts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "card/pci_card.h"

namespace ncxcard {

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
};

class gen3_card : public pci_card {
  public:
    // A card from its image folder (created when absent; an existing image
    // keeps its own settings) or in memory. Null with a reason on failure.
    static std::unique_ptr<gen3_card> create(const gen3_config &cfg, std::string *why);
    ~gen3_card() override;

    const char *kind() const override { return "gen3"; }
    regfile &regs() { return *regs_; }
    const gen3_config &config() const { return cfg_; }

    // The link as the PCI Express link status reports it.
    void set_link(unsigned gen, unsigned width);

    // Keeps a model part that serves these registers; parts go before the
    // register file does.
    void keep(std::shared_ptr<void> part) { parts_.push_back(std::move(part)); }

  protected:
    regfile *bar_regs(int bar) override { return bar == 0 ? regs_.get() : nullptr; }

  private:
    gen3_card(const gen3_config &cfg, std::unique_ptr<image> img);

    gen3_config cfg_;
    std::unique_ptr<regfile> regs_;
    std::vector<std::shared_ptr<void>> parts_; // destroyed before regs_
};

} // namespace ncxcard
