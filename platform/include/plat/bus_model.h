// The device side of the simulated PCI bus: what card models use to appear on
// the bus, serve their registers, raise interrupts and reach host memory.
// Drivers never include this.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "plat/pci.h"
#include "plat/types.h"

namespace plat {
// Implemented by a card model. MMIO handlers run synchronously in the thread
// of the driver's readl/writel (several threads at once) and must not add or
// remove devices.
class pci_device_model {
  public:
    virtual ~pci_device_model() = default;
    // `size` is 1, 2, 4 or 8; `off` is the offset inside BAR `bar`.
    virtual u64 mmio_read(int bar, u64 off, unsigned size) = 0;
    virtual void mmio_write(int bar, u64 off, u64 val, unsigned size) = 0;
    // The device is on the bus; called before any driver sees it.
    virtual void bus_attached(pci_dev *dev) { (void)dev; }
    // The host wrote configuration space; the new value is already in place.
    virtual void config_written(unsigned off, unsigned size, u32 val)
    {
        (void)off, (void)size, (void)val;
    }
};

struct pci_bar_desc {
    u64 len = 0;             // 0: no BAR; a power of two otherwise
    unsigned long flags = 0; // IORESOURCE_MEM or IORESOURCE_IO, with IORESOURCE_PREFETCH
    u64 start = 0;           // 0: the bus assigns a naturally aligned window
};

// A capability: its id and the bytes that follow the id and next pointer.
struct pci_cap_desc {
    u8 id = 0;
    std::vector<u8> body;
};

struct pci_device_desc {
    u16 vendor = 0;
    u16 device = 0;
    u16 subvendor = 0;
    u16 subdevice = 0;
    u8 revision = 0;
    u32 class_code = 0;
    std::array<pci_bar_desc, PCI_NUM_BARS> bars{};
    std::vector<pci_cap_desc> caps; // laid out from 0x40 in this order
    bool msi = true;                // an MSI capability is appended
    int bus = -1;                   // -1: the lowest bus number not in use
    unsigned devfn = 0;
};

// Puts a device on the bus (domain 0) and offers it to the registered
// drivers, whose probe runs in this thread. The model must outlive the
// device's presence. Null when the location is taken or the description is
// invalid.
pci_dev *pci_add_device(const pci_device_desc &desc, pci_device_model *model);
// Takes the device off the bus: the bound driver's remove runs first, in this
// thread; afterwards the model is no longer called (mappings read all ones).
void pci_remove_device(pci_dev *dev);

// Sends the device's MSI: the handlers of its vector run on the vector's own
// thread, never on the caller's. False when MSI is not enabled or no handler
// is there.
bool pci_raise_msi(pci_dev *dev);

// The device's own view of its configuration space (no fault points, no
// notification), e.g. to update a status register.
u32 pci_config_peek(const pci_dev *dev, unsigned off, unsigned size);
void pci_config_poke(pci_dev *dev, unsigned off, unsigned size, u32 val);

// The card's DMA engine: copies between host memory and the card through a
// live mapping. An access that is not wholly inside one live mapping, or that
// goes against the mapping's direction, copies nothing, is recorded in
// plat::dma_errors() and logged, and returns -EFAULT.
int dma_read(u64 bus_addr, void *dst, size_t len);
int dma_write(u64 bus_addr, const void *src, size_t len);
} // namespace plat
