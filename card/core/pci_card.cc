#include "card/pci_card.h"

#include <thread>

#include "ncx_ids.h"

namespace ncxcard {

pci_card::pci_card(std::unique_ptr<image> img) : img_(std::move(img)) {}

pci_card::~pci_card() { detach(); }

int pci_card::attach()
{
    std::lock_guard<std::mutex> g(attach_mu_);
    if (pdev_.load())
        return -EEXIST;
    // The bus publishes the device (bus_attached) before drivers probe it.
    return plat::pci_add_device(desc_, this) ? 0 : -EBUSY;
}

void pci_card::bus_attached(pci_dev *dev)
{
    pdev_.store(pci_dev_get(dev));
}

void pci_card::detach()
{
    std::lock_guard<std::mutex> g(attach_mu_);
    pci_dev *d = pdev_.load();
    if (!d)
        return;
    plat::pci_remove_device(d);
    pdev_.store(nullptr);
    // A raise that saw the device may still be using it.
    while (raisers_.load())
        std::this_thread::yield();
    pci_dev_put(d);
}

bool pci_card::raise_msi()
{
    raisers_++;
    pci_dev *d = pdev_.load();
    bool sent = d && plat::pci_raise_msi(d);
    raisers_--;
    return sent;
}

// Callers are the card's MMIO handlers and its threads, which stop before the
// device leaves the bus (bus_detaching), so the device outlives the call.
int pci_card::dma_read(u64 bus, void *dst, size_t len)
{
    pci_dev *d = pdev_.load();
    return d ? plat::dma_read(d, bus, dst, len) : -ENODEV;
}

int pci_card::dma_write(u64 bus, const void *src, size_t len)
{
    pci_dev *d = pdev_.load();
    return d ? plat::dma_write(d, bus, src, len) : -ENODEV;
}

u64 pci_card::mmio_read(int bar, u64 off, unsigned size)
{
    regfile *r = bar_regs(bar);
    return r ? r->read(off, size) : 0;
}

void pci_card::mmio_write(int bar, u64 off, u64 val, unsigned size)
{
    if (regfile *r = bar_regs(bar))
        r->write(off, val, size);
}

bare_config bare_defaults(u16 device)
{
    bare_config c;
    c.device = device;
    c.bars[0] = {0x100000, IORESOURCE_MEM, 0};
    if (device == 0x11 || device == 0x31)
        c.bars[2] = {0x4000000, IORESOURCE_MEM | IORESOURCE_PREFETCH, 0};
    return c;
}

bare_card::bare_card(const bare_config &cfg) : pci_card(std::make_unique<image>())
{
    desc_.vendor = NCX_PCI_VENDOR_ID;
    desc_.device = cfg.device;
    desc_.subvendor = NCX_PCI_VENDOR_ID;
    desc_.subdevice = cfg.device;
    desc_.revision = cfg.revision;
    desc_.class_code = 0x018000;
    desc_.bars = cfg.bars;
    desc_.msi = cfg.msi;
}

bare_card::~bare_card() { detach(); }

} // namespace ncxcard
