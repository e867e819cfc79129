// A device model for bus tests: registers in a map, every access recorded.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "plat/bus_model.h"
#include "plat/kernel.h"

namespace ncx_test {

// Plays the hardware side of a PCI device for bus tests: register values live in a map keyed by
// offset, and every read or write is appended to a log with its BAR, size and calling thread. A
// test describes a device with fake_desc, and on_bus adds it with its own model and removes it at
// scope end. One mutex guards the map and the log, while the attach and detach hooks run without
// taking it.
struct fake_device : plat::pci_device_model {
    struct access {
        bool write;
        int bar;
        u64 off;
        u64 val;
        unsigned size;
        std::thread::id thread;
    };
    std::mutex mu;
    std::map<u64, u64> regs;
    std::vector<access> log;
    pci_dev *attached = nullptr;
    int detaching_calls = 0;
    std::function<void(pci_dev *)> on_detaching; // runs inside bus_detaching

    u64 mmio_read(int bar, u64 off, unsigned size) override
    {
        std::lock_guard<std::mutex> g(mu);
        // An offset never written reads as 0, and count keeps the read from adding an entry. The
        // BAR is not part of the key, so equal offsets in two BARs share a value.
        u64 v = regs.count(off) ? regs[off] : 0;
        log.push_back({false, bar, off, v, size, std::this_thread::get_id()});
        return v;
    }
    void mmio_write(int bar, u64 off, u64 val, unsigned size) override
    {
        std::lock_guard<std::mutex> g(mu);
        regs[off] = val;
        log.push_back({true, bar, off, val, size, std::this_thread::get_id()});
    }
    void bus_attached(pci_dev *dev) override { attached = dev; }
    void bus_detaching(pci_dev *dev) override
    {
        detaching_calls++;
        if (on_detaching)
            on_detaching(dev);
    }
};

// A description with BAR 0 of `bar0` bytes.
inline plat::pci_device_desc fake_desc(u16 vendor, u16 device, u64 bar0 = 0x10000)
{
    plat::pci_device_desc d;
    d.vendor = vendor;
    d.device = device;
    d.subvendor = vendor;
    d.subdevice = device;
    d.revision = 3;
    d.bars[0] = {bar0, IORESOURCE_MEM, 0};
    return d;
}

// Puts a device on the bus for the life of the object.
struct on_bus {
    fake_device model;
    pci_dev *dev;
    // The model is declared before dev, so it is fully constructed when its address goes to the
    // bus.
    explicit on_bus(const plat::pci_device_desc &d) : dev(plat::pci_add_device(d, &model)) {}
    ~on_bus()
    {
        if (dev)
            plat::pci_remove_device(dev);
    }
    // A copy would remove the same device a second time in its destructor.
    on_bus(const on_bus &) = delete;
    on_bus &operator=(const on_bus &) = delete;
};

} // namespace ncx_test
