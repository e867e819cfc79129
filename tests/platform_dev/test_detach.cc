// Devices leaving the bus: the model's detach hook, surprise removal, removal
// against accesses in flight, and power cuts.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <string>

#include "fake_device.h"
#include "plat/dma.h"
#include "plat/io.h"
#include "plat/irq.h"
#include "test_support.h"

namespace {
using ncx_test::fake_desc;
using ncx_test::fake_device;

// Follows a device off the bus in three ways: orderly removal, surprise removal and a power cut. A
// small driver maps a register window and a DMA buffer in probe; its remove then tries MMIO,
// config space and DMA, and stores each outcome in a shared log. The model's detach hook adds its
// own event and DMA result, so the tests can compare both the order of steps and what still worked
// at each one. A second model blocks inside a register read to show that removal waits for an
// access in flight.
constexpr u16 vendor = 0x1f5a;

// What the driver and the model saw while the device left.
struct leave_log {
    std::vector<std::string> events;
    u32 mmio_in_remove = 0;
    int cfg_in_remove = 0;
    int dma_in_remove = 0;
    int dma_in_detaching = 0;
    u8 *csr = nullptr;
    dma_addr_t bus = 0;
    u8 buf[16] = {};
} lv;

int d_probe(pci_dev *dev, const pci_device_id *)
{
    lv.csr = (u8 *)ioremap_nocache(pci_resource_start(dev, 0), 0x1000);
    lv.bus = dma_map_single(&dev->dev, lv.buf, sizeof(lv.buf), DMA_TO_DEVICE);
    return lv.csr ? 0 : -ENOMEM;
}
void d_remove(pci_dev *dev)
{
    lv.events.push_back("remove");
    // The three accesses come before the unmaps below, so their results reflect the state of the
    // device and not a mapping already torn down.
    lv.mmio_in_remove = readl(lv.csr);
    u32 v = 0;
    lv.cfg_in_remove = pci_read_config_dword(dev, PCI_VENDOR_ID, &v);
    u8 b;
    lv.dma_in_remove = plat::dma_read(dev, lv.bus, &b, 1);
    // Both mappings are released even when the device is gone; the surprise test relies on this
    // for its count of zero live mappings.
    dma_unmap_single(&dev->dev, lv.bus, sizeof(lv.buf), DMA_TO_DEVICE);
    iounmap(lv.csr);
}
const pci_device_id d_ids[] = {{PCI_DEVICE(vendor, 0x60)}, {}};
pci_driver d_driver = {"t-detach", d_ids, d_probe, d_remove};

struct detach_fixture : ::testing::Test {
    ncx_test::manual_clock clk;
    fake_device model;
    pci_dev *dev = nullptr;
    void SetUp() override
    {
        // Must precede adding the device, since probe stores the mapped addresses in this log.
        lv = leave_log{};
        plat::dma_errors_clear();
        // The driver is registered first, so adding the device below binds it at once and
        // dev->driver can be checked.
        ASSERT_EQ(pci_register_driver(&d_driver), 0);
        // A known nonzero value at offset 0, so a read that reaches the model is distinct from the
        // all-ones of a missing device.
        model.regs[0] = 0x1234;
        model.on_detaching = [&](pci_dev *d) {
            lv.events.push_back("detaching");
            u8 b;
            // By the time the hook runs, the driver's remove has already unmapped this address.
            lv.dma_in_detaching = plat::dma_read(d, lv.bus, &b, 1);
        };
        dev = plat::pci_add_device(fake_desc(vendor, 0x60), &model);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(dev->driver, &d_driver);
    }
    void TearDown() override
    {
        pci_unregister_driver(&d_driver);
        plat::dma_errors_clear();
    }
};

TEST_F(detach_fixture, RemovalRunsTheDriverThenTheModelsHook)
{
    // Without an extra reference, dev might not outlive its removal, and the test goes on using
    // it.
    pci_dev_get(dev);
    plat::pci_remove_device(dev);
    EXPECT_EQ(lv.events, (std::vector<std::string>{"remove", "detaching"}));
    // The driver's remove still had a working device.
    EXPECT_EQ(lv.mmio_in_remove, 0x1234u);
    EXPECT_EQ(lv.cfg_in_remove, 0);
    EXPECT_EQ(lv.dma_in_remove, 0);
    EXPECT_EQ(model.detaching_calls, 1);
    plat::pci_remove_device(dev); // once only
    EXPECT_EQ(model.detaching_calls, 1);
    u8 b;
    EXPECT_EQ(plat::dma_read(dev, lv.bus, &b, 1), -ENODEV);
    pci_dev_put(dev);
}

TEST_F(detach_fixture, SurpriseRemovalVanishesBeforeTheDriversRemove)
{
    ASSERT_EQ(pci_enable_msi(dev), 0);
    pci_dev_get(dev);
    plat::pci_surprise_remove(dev);
    EXPECT_EQ(lv.events, (std::vector<std::string>{"remove", "detaching"}));
    // All ones instead of the stored 0x1234: the register window is still mapped in the driver,
    // but nothing answers behind it.
    EXPECT_EQ(lv.mmio_in_remove, 0xffffffffu);
    EXPECT_EQ(lv.cfg_in_remove, -EIO);
    EXPECT_EQ(lv.dma_in_remove, -ENODEV);
    EXPECT_EQ(lv.dma_in_detaching, -ENODEV);
    EXPECT_FALSE(plat::pci_raise_msi(dev));
    EXPECT_TRUE(plat::dma_errors().empty()); // a vanished device is no model error
    EXPECT_EQ(plat::dma_live_mappings(), 0u);
    // The model appends to the log under this mutex, so it is read under it too.
    std::lock_guard<std::mutex> g(model.mu);
    EXPECT_TRUE(model.log.empty()); // the remove's read never reached the model
    pci_dev_put(dev);
}

// A model whose register read blocks until released.
struct blocking_device : fake_device {
    std::mutex bm;
    std::condition_variable bcv;
    bool entered = false, release = false;
    u64 mmio_read(int, u64, unsigned) override
    {
        std::unique_lock<std::mutex> lk(bm);
        entered = true;
        bcv.notify_all();
        // Waiting releases bm, which lets the test take it and set release. The predicate also
        // covers a release set before the wait starts.
        bcv.wait(lk, [&] { return release; });
        return 7;
    }
};

TEST(Detach, RemovalWaitsForAnAccessInFlight)
{
    blocking_device model;
    pci_dev *dev = plat::pci_add_device(fake_desc(vendor, 0x61), &model);
    ASSERT_NE(dev, nullptr);
    auto *csr = (u8 *)ioremap_nocache(pci_resource_start(dev, 0), 0x1000);
    ASSERT_NE(csr, nullptr);
    std::atomic<u32> got{0};
    std::thread reader([&] { got = readl(csr); });
    {
        std::unique_lock<std::mutex> lk(model.bm);
        // The removal may only start once the read is inside the model; otherwise there would be
        // no access in flight to wait for.
        model.bcv.wait(lk, [&] { return model.entered; });
    }
    std::atomic<bool> detaching{false}, removed{false};
    // Set before the remover thread starts, so the hook is in place when that thread calls it.
    model.on_detaching = [&](pci_dev *) { detaching = true; };
    std::thread remover([&] {
        plat::pci_remove_device(dev);
        removed = true;
    });
    // The hook fires while the read is still blocked, so removal announces itself first and waits
    // for accesses afterwards.
    ASSERT_TRUE(ncx_test::eventually([&] { return detaching.load(); }));
    // The model is still in use: the removal cannot have finished.
    EXPECT_FALSE(removed.load());
    {
        std::lock_guard<std::mutex> g(model.bm);
        // Changed under bm so that the reader cannot miss the wakeup between testing the flag and
        // going to sleep.
        model.release = true;
        model.bcv.notify_all();
    }
    reader.join();
    remover.join();
    EXPECT_EQ(got.load(), 7u);
    // The mapping outlives the device, and a read through it now gives all ones instead of the
    // blocking model's 7.
    EXPECT_EQ(readl(csr), 0xffffffffu); // not the model any more
    iounmap(csr);
}

TEST(PowerCut, FiresAtTheChosenOperationAndStays)
{
    ncx_test::manual_clock clk; // clears the fault points afterwards
    fake_device model;
    pci_dev *dev = plat::pci_add_device(fake_desc(vendor, 0x62), &model);
    ASSERT_NE(dev, nullptr);
    // Armed this way, two "program" checks pass and the third cuts the power. The "erase" check
    // made first does not count towards them.
    plat::fault_arm("power_cut:program", 1, 2);
    EXPECT_FALSE(plat::pci_power_check(dev, "erase"));
    EXPECT_FALSE(plat::pci_power_check(dev, "program"));
    EXPECT_FALSE(plat::pci_power_check(dev, "program"));
    EXPECT_FALSE(plat::pci_power_lost(dev));
    EXPECT_TRUE(plat::pci_power_check(dev, "program")); // the third program
    EXPECT_TRUE(plat::pci_power_check(dev, "erase"));   // and everything after
    EXPECT_TRUE(plat::pci_power_lost(dev));
    plat::pci_power_restore(dev);
    // Restoring brings the device back, and the armed cut does not fire a second time.
    EXPECT_FALSE(plat::pci_power_check(dev, "program"));
    // Cuts at once, without a fault point, so the very next check of any name reports the loss.
    plat::pci_power_cut(dev);
    EXPECT_TRUE(plat::pci_power_check(dev, "read"));
    plat::pci_power_restore(dev);
    plat::pci_remove_device(dev);
}
} // namespace
