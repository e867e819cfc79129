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
// remove devices, nor wait for a thread that does. The model's own threads may
// call the device side below (DMA, MSI, configuration) until bus_detaching
// returns; none may outlive it.
class pci_device_model {
  public:
    virtual ~pci_device_model() = default;
    // `size` is 1, 2, 4 or 8; `off` is the offset inside BAR `bar`.
    virtual u64 mmio_read(int bar, u64 off, unsigned size) = 0;
    virtual void mmio_write(int bar, u64 off, u64 val, unsigned size) = 0;
    // The device is on the bus; called before any driver sees it.
    virtual void bus_attached(pci_dev *dev) { (void)dev; }
    // The device is leaving the bus: the driver's remove has run (after a
    // surprise removal the device has already vanished). Stop every thread of
    // the model before returning; the model is not called afterwards.
    virtual void bus_detaching(pci_dev *dev) { (void)dev; }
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
// thread, then the model's bus_detaching; afterwards the model is no longer
// called (mappings read all ones).
void pci_remove_device(pci_dev *dev);
// The device vanishes at once, as when the card is pulled: MMIO reads all
// ones and ignores writes, configuration reads fail, its MSI no longer
// reaches the host and its DMA fails with -ENODEV. Then the bound driver's
// remove runs (in this thread) against the vanished device, then the model's
// bus_detaching, and the device leaves the bus.
void pci_surprise_remove(pci_dev *dev);

// Sends the device's MSI: the handlers of its vector run on the vector's own
// thread, never on the caller's. False when MSI is not enabled or no handler
// is there.
bool pci_raise_msi(pci_dev *dev);

// The device's own view of its configuration space (no fault points, no
// notification), e.g. to update a status register.
u32 pci_config_peek(const pci_dev *dev, unsigned off, unsigned size);
void pci_config_poke(pci_dev *dev, unsigned off, unsigned size, u32 val);

// The card's DMA engine: copies between host memory and the card through a
// live mapping made for `dev`. An access that is not wholly inside one live
// mapping of the device, or that goes against the mapping's direction,
// copies nothing, is recorded in plat::dma_errors() and logged, and returns
// -EFAULT. -ENODEV, nothing recorded, once the device has vanished or left.
int dma_read(pci_dev *dev, u64 bus_addr, void *dst, size_t len);
int dma_write(pci_dev *dev, u64 bus_addr, const void *src, size_t len);
// A mapping held for the copies of one command, so that the look-up is
// made once: dma_hold finds the live mapping of `dev` that dma_read /
// dma_write would copy [bus_addr, bus_addr + len) through, with their checks
// and reports (0, -EFAULT or -ENODEV), and keeps it from being undone (an
// unmap waits) until dma_release. The window is the whole mapping: copies
// go to `host + (addr - bus)` for any range it holds(); a range it does not
// hold needs a dma_hold of its own, and so does one after an unmap began
// (holds() is false then). Held for the copies of a command or of one
// superbuffer run without a pause, never across a wait.
struct dma_window {
    u64 bus = 0;          // where the mapping starts
    size_t len = 0;
    char *host = nullptr; // its host memory
    bool device_writes = false;
    void *pin = nullptr;
    bool holds(u64 addr, size_t n) const;
};
int dma_hold(pci_dev *dev, u64 bus_addr, size_t len, bool device_writes, dma_window *w);
void dma_release(dma_window *w);
// The same through any device's mappings, for tests that play the card
// without one; slower on addresses of page-pool memory.
int dma_read(u64 bus_addr, void *dst, size_t len);
int dma_write(u64 bus_addr, const void *src, size_t len);

// Power cuts. A model asks at each operation a cut may interrupt (a NAND
// program or erase, a NOR write, ...) whether the power is gone; from the
// first true on, the model implements the cut itself (the operation in
// flight is torn, nothing more is done or answered) until the power comes
// back. The check fires when fault point "power_cut" or "power_cut:OP" fires
// (plat/fault.h: arm it with a skip to pick the operation), or after
// pci_power_cut; either way it stays true. `op` names the operation.
bool pci_power_check(pci_dev *dev, const char *op);
// Cuts the device's power now (for ncx and tests).
void pci_power_cut(pci_dev *dev);
bool pci_power_lost(const pci_dev *dev);
// The power is back (the model is powered up again).
void pci_power_restore(pci_dev *dev);
} // namespace plat
