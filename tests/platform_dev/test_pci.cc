// The PCI bus: probing, configuration space, resources and per-device calls.
#include <gtest/gtest.h>

#include <memory>

#include "fake_device.h"
#include "plat/pci.h"
#include "test_support.h"

namespace {
using ncx_test::fake_desc;
using ncx_test::on_bus;

// Tests of the PCI bus from a driver's side, run against fake devices. A small driver is
// registered with the bus, and its probe and remove callbacks record what they saw in the global
// plog, which pci_fixture resets before each test. Other tests skip the driver and call
// configuration, resource, mask and MSI functions on a device directly, with fault_arm making a
// named call fail. A driver cannot be registered twice, so each test that registers it also
// unregisters it.
constexpr u16 vendor = 0x1f5a;

// The rows differ in driver_data so that a test can tell which one was handed to probe. The empty
// row ends the table.
const pci_device_id test_ids[] = {
    {PCI_DEVICE(vendor, 0x31), .class_ = 0, .class_mask = 0, .driver_data = 0x20},
    {PCI_DEVICE(vendor, 0x40), .class_ = 0, .class_mask = 0, .driver_data = 0},
    {PCI_DEVICE(vendor, 0x50), .class_ = 0, .class_mask = 0, .driver_data = 0},
    {},
};

struct probe_log {
    std::vector<std::pair<pci_dev *, unsigned long>> probed;
    std::vector<pci_dev *> removed;
    std::vector<std::thread::id> threads;
    // -1 equals no device ID, so by default no probe fails.
    int fail_device = -1;
} plog;

// The thread is noted before the failure check, so a refused probe appears in threads but not in
// probed. Storing the device as its own driver data gives t_remove something to verify.
int t_probe(pci_dev *dev, const pci_device_id *id)
{
    plog.threads.push_back(std::this_thread::get_id());
    if (dev->device == plog.fail_device)
        return -ENODEV;
    plog.probed.push_back({dev, id->driver_data});
    pci_set_drvdata(dev, dev);
    return 0;
}
// Driver data set in probe must still be there when remove runs.
void t_remove(pci_dev *dev)
{
    EXPECT_EQ(pci_get_drvdata(dev), dev);
    plog.removed.push_back(dev);
}

pci_driver test_driver = {"t-driver", test_ids, t_probe, t_remove};

struct pci_fixture : ::testing::Test {
    ncx_test::manual_clock clk; // clears fault points afterwards
    void SetUp() override { plog = probe_log{}; }
};

TEST_F(pci_fixture, RegisterProbesEveryPresentMatchingDevice)
{
    // Only a and c match: no row has 0x99, and the last device has a listed device ID under
    // another vendor.
    on_bus a(fake_desc(vendor, 0x40)), b(fake_desc(vendor, 0x99)), c(fake_desc(vendor, 0x31)),
        other(fake_desc(0x1234, 0x40));
    ASSERT_TRUE(a.dev && b.dev && c.dev && other.dev);
    ASSERT_EQ(pci_register_driver(&test_driver), 0);
    ASSERT_EQ(plog.probed.size(), 2u);
    // a comes first although its row, 0x40, is the second in the table: the order follows the bus,
    // not the table.
    EXPECT_EQ(plog.probed[0].first, a.dev); // bus order
    EXPECT_EQ(plog.probed[1].first, c.dev);
    EXPECT_EQ(plog.probed[1].second, 0x20u); // the matching row is passed
    EXPECT_EQ(a.dev->driver, &test_driver);
    EXPECT_EQ(b.dev->driver, nullptr);
    // The refused second registration must leave the first intact, as the unregister below still
    // removes both devices.
    EXPECT_EQ(pci_register_driver(&test_driver), -EINVAL);

    pci_unregister_driver(&test_driver);
    EXPECT_EQ(plog.removed, (std::vector<pci_dev *>{a.dev, c.dev}));
    EXPECT_EQ(a.dev->driver, nullptr);
}

TEST_F(pci_fixture, FailedProbeLeavesTheDeviceUnbound)
{
    // Set before registering, because the probes run inside pci_register_driver.
    plog.fail_device = 0x40;
    on_bus a(fake_desc(vendor, 0x40)), c(fake_desc(vendor, 0x31));
    ASSERT_EQ(pci_register_driver(&test_driver), 0);
    // One device's failed probe neither fails the registration nor stops the next device from
    // being probed.
    EXPECT_EQ(plog.probed.size(), 1u);
    EXPECT_EQ(a.dev->driver, nullptr);
    pci_unregister_driver(&test_driver);
    // The device whose probe failed was never bound, so remove is not called for it.
    EXPECT_EQ(plog.removed, (std::vector<pci_dev *>{c.dev}));
}

TEST_F(pci_fixture, HotAddProbesAndHotRemoveRemovesInTheCallersThread)
{
    ASSERT_EQ(pci_register_driver(&test_driver), 0);
    EXPECT_TRUE(plog.probed.empty());
    pci_dev *dev = nullptr;
    ncx_test::fake_device model;
    std::thread adder([&] {
        dev = plat::pci_add_device(fake_desc(vendor, 0x50), &model);
        ASSERT_EQ(plog.probed.size(), 1u); // probed before the add returned
        // The last probe ran in this thread, so adding a device calls the driver directly.
        EXPECT_EQ(plog.threads.back(), std::this_thread::get_id());
        EXPECT_EQ(model.attached, dev);
        plat::pci_remove_device(dev);
        EXPECT_EQ(plog.removed.size(), 1u);
    });
    adder.join();
    pci_unregister_driver(&test_driver);
    // Still one: the device had left the bus before the unregister, so it is not removed a second
    // time.
    EXPECT_EQ(plog.removed.size(), 1u);
}

TEST_F(pci_fixture, ProbeFaultPointRefusesRegistration)
{
    plat::fault_arm("pci_register_driver");
    EXPECT_EQ(pci_register_driver(&test_driver), -ENOMEM);
    // Success here shows that the failed attempt left nothing registered; otherwise this would be
    // -EINVAL.
    EXPECT_EQ(pci_register_driver(&test_driver), 0);
    pci_unregister_driver(&test_driver);
}

// The walk the bus interface does: status, capability pointer, PCI Express
// capability at id 0x10.
int pcie_status(pci_dev *dev, u16 *devsta, u16 *lnksta)
{
    u16 status;
    int err = pci_read_config_word(dev, PCI_STATUS, &status);
    if (err)
        return err;
    // Without this status bit the capability pointer has no meaning, so it is not read.
    if (!(status & PCI_STATUS_CAP_LIST))
        return -ENOENT;
    u8 pos;
    if ((err = pci_read_config_byte(dev, PCI_CAPABILITY_LIST, &pos)))
        return err;
    // Capabilities lie above the 64-byte header, so a pointer below 0x40, such as the ending 0,
    // stops the walk. The 192 bytes from there to 0xff hold at most 48 four-byte entries, so the
    // limit is enough for a valid chain and ends one that loops.
    for (int steps = 0; steps < 48 && pos >= 0x40; steps++) {
        // The two low bits of a capability pointer are reserved; entries are aligned to four
        // bytes.
        pos &= 0xfc;
        u8 id;
        if ((err = pci_read_config_byte(dev, pos, &id)))
            return err;
        if (id == PCI_CAP_ID_EXP) {
            if ((err = pci_read_config_word(dev, pos + PCI_EXP_DEVSTA, devsta)))
                return err;
            return pci_read_config_word(dev, pos + PCI_EXP_LNKSTA, lnksta);
        }
        if ((err = pci_read_config_byte(dev, pos + PCI_CAP_LIST_NEXT, &pos)))
            return err;
    }
    return -ENOENT;
}

plat::pci_device_desc pcie_desc()
{
    auto d = fake_desc(vendor, 0x50);
    // Placed ahead of the PCI Express capability so that the walk has to follow a next pointer to
    // find it.
    plat::pci_cap_desc vendor_cap{0x09, {4, 0}};
    plat::pci_cap_desc exp{PCI_CAP_ID_EXP, std::vector<u8>(58, 0)};
    // body leaves out the two leading bytes, ID and next pointer, so a register's offset is
    // reduced by 2: DEVSTA at 10 becomes body[8].
    exp.body[PCI_EXP_DEVSTA - 2] = 0x04;
    // The low four bits give the speed, 2, and the bits from the fourth up give the width: 0x82 >>
    // 4 is 8.
    exp.body[PCI_EXP_LNKSTA - 2] = 0x82; // Gen 2 x8
    d.caps = {vendor_cap, exp};
    return d;
}

TEST_F(pci_fixture, ConfigurationSpaceAndCapabilities)
{
    on_bus b(pcie_desc());
    pci_dev *dev = b.dev;
    u16 v16;
    u8 v8;
    u32 v32;
    ASSERT_EQ(pci_read_config_word(dev, PCI_VENDOR_ID, &v16), 0);
    EXPECT_EQ(v16, vendor);
    ASSERT_EQ(pci_read_config_word(dev, PCI_DEVICE_ID, &v16), 0);
    EXPECT_EQ(v16, 0x50);
    ASSERT_EQ(pci_read_config_byte(dev, PCI_REVISION_ID, &v8), 0);
    EXPECT_EQ(v8, 3);
    EXPECT_EQ(dev->revision, 3);
    ASSERT_EQ(pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &v32), 0);
    EXPECT_EQ(v32, (u32)pci_resource_start(dev, 0));

    u16 devsta = 0, lnksta = 0;
    ASSERT_EQ(pcie_status(dev, &devsta, &lnksta), 0);
    EXPECT_EQ(devsta, 0x04);
    EXPECT_EQ(lnksta & PCI_EXP_LNKSTA_CLS, 2);
    EXPECT_EQ((lnksta & PCI_EXP_LNKSTA_NLW) >> 4, 8);

    // A 2-byte read must start at an even offset.
    EXPECT_EQ(pci_read_config_word(dev, 3, &v16), -EINVAL); // misaligned
}

TEST_F(pci_fixture, ConfigurationReadsFailOnRequest)
{
    on_bus b(pcie_desc());
    u8 rev = 0;
    // The last two arguments are how many calls fail and how many pass first: one passes, then one
    // fails.
    plat::fault_arm("pci_read_config", 1, 1); // the second read fails
    EXPECT_EQ(pci_read_config_byte(b.dev, PCI_REVISION_ID, &rev), 0);
    EXPECT_EQ(pci_read_config_byte(b.dev, PCI_REVISION_ID, &rev), -EIO);
    // A failed read still stores a value, all ones, so a caller that ignores the error sees 0xff.
    EXPECT_EQ(rev, 0xff);
    u16 devsta, lnksta;
    // Two reads pass, the status word and the capability pointer. The third, the ID of the first
    // capability, fails, and pcie_status must pass its error on.
    plat::fault_arm("pci_read_config", 1, 2); // fails inside the capability walk
    EXPECT_EQ(pcie_status(b.dev, &devsta, &lnksta), -EIO);
}

TEST_F(pci_fixture, EnableMasterAndCommandRegister)
{
    on_bus b(fake_desc(vendor, 0x50));
    u16 cmd;
    pci_read_config_word(b.dev, PCI_COMMAND, &cmd);
    EXPECT_EQ(cmd & (PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER), 0);
    plat::fault_arm("pci_enable_device");
    EXPECT_EQ(pci_enable_device(b.dev), -EIO);
    ASSERT_EQ(pci_enable_device(b.dev), 0);
    pci_set_master(b.dev);
    pci_read_config_word(b.dev, PCI_COMMAND, &cmd);
    // Enabling the device sets the memory bit and pci_set_master the master bit. The disable below
    // clears both.
    EXPECT_EQ(cmd & (PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER),
              PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
    EXPECT_TRUE(b.dev->is_busmaster);
    pci_disable_device(b.dev);
    pci_read_config_word(b.dev, PCI_COMMAND, &cmd);
    EXPECT_EQ(cmd & (PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER), 0);
}

TEST_F(pci_fixture, ResourcesCarryFlagsAndChosenStarts)
{
    auto d = fake_desc(vendor, 0x31, 0x100000);
    // Size, flags, start. A start given here is used as it is, though this one is not a multiple
    // of the size. The last address is 0xa1100000 + 0x4000000 - 1 = 0xa50fffff.
    d.bars[2] = {0x4000000, IORESOURCE_MEM | IORESOURCE_PREFETCH, 0xa1100000};
    d.bars[4] = {0x100, IORESOURCE_IO, 0};
    on_bus b(d);
    on_bus b2(fake_desc(vendor, 0x40, 0x100000));
    pci_dev *dev = b.dev;
    EXPECT_EQ(pci_resource_flags(dev, 0), IORESOURCE_MEM);
    EXPECT_EQ(pci_resource_len(dev, 0), 0x100000u);
    EXPECT_EQ(pci_resource_start(dev, 0) % 0x100000, 0u); // naturally aligned
    EXPECT_EQ(pci_resource_flags(dev, 2), IORESOURCE_MEM | IORESOURCE_PREFETCH);
    EXPECT_EQ(pci_resource_start(dev, 2), 0xa1100000u);
    EXPECT_EQ(pci_resource_end(dev, 2), 0xa50fffffu);
    EXPECT_EQ(pci_resource_flags(dev, 4), IORESOURCE_IO);
    EXPECT_EQ(pci_resource_len(dev, 1), 0u);
    EXPECT_NE(pci_resource_start(b2.dev, 0), pci_resource_start(dev, 0));
    // A device whose window would overlap another's is refused.
    auto clash = fake_desc(vendor, 0x40);
    // Inside the BAR 2 window of the first device, which runs from 0xa1100000 to 0xa50fffff.
    clash.bars[0].start = 0xa2000000;
    ncx_test::fake_device m;
    EXPECT_EQ(plat::pci_add_device(clash, &m), nullptr);
}

TEST_F(pci_fixture, RegionsAreClaimedOnce)
{
    on_bus b(fake_desc(vendor, 0x50));
    EXPECT_EQ(pci_request_region(b.dev, 0, "one"), 0);
    EXPECT_EQ(pci_request_region(b.dev, 0, "two"), -EBUSY);
    pci_release_region(b.dev, 0);
    plat::fault_arm("pci_request_region");
    // The region is free at this point, so -EBUSY comes from the fault; the next call shows that
    // the failed request did not claim it.
    EXPECT_EQ(pci_request_region(b.dev, 0, "two"), -EBUSY);
    EXPECT_EQ(pci_request_region(b.dev, 0, "two"), 0);
    // BAR 1 has no size in this device, so there is nothing to claim.
    EXPECT_EQ(pci_request_region(b.dev, 1, "empty"), -EINVAL);
    pci_release_region(b.dev, 0);
}

TEST_F(pci_fixture, DmaMasksRefusedPerWidth)
{
    on_bus b(fake_desc(vendor, 0x50));
    // The suffix limits the fault to 48-bit masks, and -1 keeps it armed instead of failing once.
    // A driver falling back to 32 bits therefore succeeds.
    plat::fault_arm("pci_set_dma_mask:48", -1);
    EXPECT_EQ(pci_set_dma_mask(b.dev, DMA_BIT_MASK(48)), -EIO);
    EXPECT_EQ(pci_set_dma_mask(b.dev, DMA_BIT_MASK(32)), 0);
    EXPECT_EQ(b.dev->dma_mask, DMA_BIT_MASK(32));
    // The consistent mask is set separately and has its own fault point, so 48 bits are accepted
    // here while the other call still refuses them.
    EXPECT_EQ(pci_set_consistent_dma_mask(b.dev, DMA_BIT_MASK(48)), 0);
    EXPECT_EQ(b.dev->dev.coherent_dma_mask, DMA_BIT_MASK(48));
    plat::fault_arm("pci_set_consistent_dma_mask", -1);
    EXPECT_EQ(pci_set_consistent_dma_mask(b.dev, DMA_BIT_MASK(32)), -EIO);
}

TEST_F(pci_fixture, MsiEnableDisableAndRefusals)
{
    on_bus b(fake_desc(vendor, 0x50));
    // Enabling MSI replaces dev->irq, and disabling it must bring this number back.
    unsigned legacy = b.dev->irq;
    plat::fault_arm("pci_enable_msi");
    EXPECT_EQ(pci_enable_msi(b.dev), -EINVAL);
    EXPECT_FALSE(b.dev->msi_enabled);
    ASSERT_EQ(pci_enable_msi(b.dev), 0);
    EXPECT_TRUE(b.dev->msi_enabled);
    EXPECT_NE(b.dev->irq, legacy);
    EXPECT_EQ(pci_enable_msi(b.dev), -EINVAL); // already on

    // pci_disable_msi returns nothing, so a failed disable shows only in msi_enabled staying true.
    plat::fault_arm("pci_disable_msi");
    pci_disable_msi(b.dev);
    EXPECT_TRUE(b.dev->msi_enabled); // the device still reports it
    pci_disable_msi(b.dev);
    EXPECT_FALSE(b.dev->msi_enabled);
    EXPECT_EQ(b.dev->irq, legacy);

    auto no_msi = fake_desc(vendor, 0x40);
    no_msi.msi = false;
    on_bus c(no_msi);
    EXPECT_EQ(pci_enable_msi(c.dev), -EINVAL);
}

TEST_F(pci_fixture, GetDeviceCountsPresentDevices)
{
    auto count = [](unsigned v, unsigned d) {
        int n = 0;
        // Each call continues after the device passed in and gives null at the end.
        for (pci_dev *p = pci_get_device(v, d, nullptr); p; p = pci_get_device(v, d, p))
            n++;
        return n;
    };
    EXPECT_EQ(count(vendor, 0x40), 0);
    auto a = std::make_unique<on_bus>(fake_desc(vendor, 0x40));
    on_bus b(fake_desc(vendor, 0x40)), c(fake_desc(vendor, 0x50));
    EXPECT_EQ(count(vendor, 0x40), 2);
    EXPECT_EQ(count(vendor, PCI_ANY_ID), 3);
    // A reference keeps a removed device's structure valid.
    pci_dev *held = pci_get_device(vendor, 0x40, nullptr);
    // Takes the first 0x40 device, the one held refers to, off the bus.
    a.reset();
    EXPECT_EQ(count(vendor, 0x40), 1);
    EXPECT_EQ(held->device, 0x40);
    u8 rev;
    // The structure can still be read, but the device no longer answers configuration reads.
    EXPECT_EQ(pci_read_config_byte(held, PCI_REVISION_ID, &rev), -EIO);
    pci_dev_put(held);
}

TEST_F(pci_fixture, NamesAndLocations)
{
    auto d = fake_desc(vendor, 0x50);
    d.bus = 0x42;
    d.devfn = PCI_DEVFN(3, 1);
    on_bus b(d);
    ASSERT_NE(b.dev, nullptr);
    // Domain, bus, slot and function in hex: bus 0x42 and PCI_DEVFN(3, 1) give 42:03.1.
    EXPECT_STREQ(pci_name(b.dev), "0000:42:03.1");
    EXPECT_EQ(b.dev->bus->number, 0x42);
    EXPECT_EQ(pci_domain_nr(b.dev->bus), 0);
    ncx_test::fake_device m;
    EXPECT_EQ(plat::pci_add_device(d, &m), nullptr); // location taken
}

} // namespace
