// A card on the PCI bus: its configuration, its BARs' register files and its
// image. Concrete cards fill the description and the register files.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "card/image.h"
#include "card/regfile.h"
#include "plat/bus_model.h"

namespace ncxcard {

// A card's power: on; off (switched off in order); cut (lost at once).
enum class card_power : u8 { on, off, cut };

class pci_card : public plat::pci_device_model {
  public:
    ~pci_card() override;
    pci_card(const pci_card &) = delete;
    pci_card &operator=(const pci_card &) = delete;

    virtual const char *kind() const = 0;

    // Puts the card on the bus (drivers probe it in this thread). 0, -EEXIST
    // when attached, -EBUSY when the bus refuses the description.
    int attach();
    // Takes it off the bus (the bound driver's remove runs in this thread).
    void detach();
    bool attached() const { return pdev_.load() != nullptr; }
    pci_dev *pdev() const { return pdev_.load(); }

    // Changes take effect at the next attach (e.g. BAR starts).
    plat::pci_device_desc &desc() { return desc_; }
    const plat::pci_device_desc &desc() const { return desc_; }
    image &img() { return *img_; }
    // Its index on the host (host_add), -1 when it is not on one; read
    // without a lock, for messages.
    int host_index() const { return host_index_.load(std::memory_order_relaxed); }
    void set_host_index(int i) { host_index_.store(i, std::memory_order_relaxed); }

    // Sends the card's MSI; false when the host has not enabled it or has no
    // handler, or when the card has no power.
    bool raise_msi();
    // The card's DMA engine through the mappings made for its device
    // (plat/bus_model.h): -EIO when it has no power, -ENODEV while the card
    // is off the bus.
    int dma_read(u64 bus, void *buf, size_t len);
    int dma_write(u64 bus, const void *buf, size_t len);
    // A mapping held for one command's copies (plat::dma_hold), the same
    // results; released with plat::dma_release.
    int dma_hold(u64 bus, size_t len, bool to_host, plat::dma_window *w);

    // Power.
    // Without power MMIO reads give all ones, writes are dropped, no DMA and
    // no MSI happen. power_off and power_cut return once no access of the
    // card is in progress any more (other than the caller's own, when it
    // cuts from inside one) and the parts' threads have stopped.
    card_power power_state() const { return power_.load(); }
    bool powered() const { return power_.load() == card_power::on; }
    void power_on();
    void power_off();
    void power_cut();
    // A cut from inside the card (one of its own threads, or a callback of
    // a part, perhaps inside an access or holding a part's lock): power is
    // gone at once for every access, DMA and MSI, but nothing waits or
    // joins here; the parts stop at the next power change (or when the card
    // leaves the bus or goes).
    void power_cut_from_inside();

    void bus_attached(pci_dev *dev) override;
    // Leaving the bus powers the card off, so no model thread outlives its
    // device; attaching it again powers it on.
    void bus_detaching(pci_dev *dev) override;
    u64 mmio_read(int bar, u64 off, unsigned size) override;
    void mmio_write(int bar, u64 off, u64 val, unsigned size) override;

  protected:
    // A card whose model has no power steps comes powered; others start
    // off and power on when they are ready.
    explicit pci_card(std::unique_ptr<image> img, bool powered = true);
    // The register file behind a BAR; null reads zero and ignores writes.
    virtual regfile *bar_regs(int bar) = 0;
    // What the card does at power-on (registers to their power-on values)
    // and when power goes (`cut`: at once). Power is already off when
    // power_down runs and still off when power_up does.
    virtual void power_up() {}
    virtual void power_down(bool /*cut*/) {}

    plat::pci_device_desc desc_;
    std::unique_ptr<image> img_;

  private:
    // Calls in progress (MMIO accesses, MSI raises), counted on one of
    // several cache lines by thread, so that threads do not share a line
    // per access; a power change adds them all up.
    class inflight
    {
      public:
        // The thread's line, for the leave: found once a call.
        std::atomic<int> &enter()
        {
            std::atomic<int> &l = line();
            l.fetch_add(1, std::memory_order_seq_cst);
            return l;
        }
        static void leave(std::atomic<int> &l) { l.fetch_sub(1, std::memory_order_seq_cst); }
        int total() const
        {
            int n = 0;
            for (const slot &s : slots_)
                n += s.n.load(std::memory_order_seq_cst);
            return n;
        }

      private:
        static constexpr unsigned LINES = 16;
        struct alignas(64) slot {
            std::atomic<int> n{0};
        };
        std::atomic<int> &line();
        slot slots_[LINES];
    };
    struct access; // an MMIO access in progress
    void power_drop(card_power to);
    void settle_cut(); // power_mu_ held
    bool stop_owed();  // read once power is seen not on

    std::mutex attach_mu_;
    std::atomic<pci_dev *> pdev_{nullptr}; // referenced while set
    inflight raisers_;                     // raise_msi calls in progress
    std::mutex power_mu_;                  // one power change at a time
    std::atomic<card_power> power_{card_power::off};
    inflight accesses_; // MMIO accesses in progress
    std::atomic<bool> off_by_detach_{false};
    std::atomic<bool> stop_owed_{false}; // cut from inside, parts not stopped yet
    std::mutex cut_mu_;                  // a cut from inside with its stop_owed_
    std::atomic<int> host_index_{-1};
};

// A card that is only its configuration space and empty BARs: for the probe
// of device ids no model serves.
struct bare_config {
    u16 device = 0;
    u8 revision = 1;
    std::array<plat::pci_bar_desc, PCI_NUM_BARS> bars{};
    bool msi = true;
};
// BAR 0 of 1 MB; for device ids 0x11 and 0x31 also a prefetchable BAR 2 of
// 64 MB.
bare_config bare_defaults(u16 device);

class bare_card : public pci_card {
  public:
    explicit bare_card(const bare_config &cfg);
    ~bare_card() override;
    const char *kind() const override { return "pci"; }

  protected:
    regfile *bar_regs(int) override { return nullptr; }
};

} // namespace ncxcard
