// The platform's bus: PCI, MMIO and DMA, interrupts and devices leaving.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <malloc.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_device.h"
#include "plat/pci.h"
#include "test_support.h"
#include "plat/dma.h"
#include "plat/io.h"
#include "plat/irq.h"

// The PCI bus: probing, configuration space, resources and per-device calls.
namespace
{
using ncx_test::fake_desc;
using ncx_test::on_bus;

constexpr u16 vendor = 0x1f5a;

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
    int fail_device = -1;
} plog;

int t_probe(pci_dev *dev, const pci_device_id *id)
{
    plog.threads.push_back(std::this_thread::get_id());
    if (dev->device == plog.fail_device) return -ENODEV;
    plog.probed.push_back({dev, id->driver_data});
    pci_set_drvdata(dev, dev);
    return 0;
}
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
    on_bus a(fake_desc(vendor, 0x40)), b(fake_desc(vendor, 0x99)), c(fake_desc(vendor, 0x31)),
        other(fake_desc(0x1234, 0x40));
    ASSERT_TRUE(a.dev && b.dev && c.dev && other.dev);
    ASSERT_EQ(pci_register_driver(&test_driver), 0);
    ASSERT_EQ(plog.probed.size(), 2u);
    EXPECT_EQ(plog.probed[0].first, a.dev); // bus order
    EXPECT_EQ(plog.probed[1].first, c.dev);
    EXPECT_EQ(plog.probed[1].second, 0x20u); // the matching row is passed
    EXPECT_EQ(a.dev->driver, &test_driver);
    EXPECT_EQ(b.dev->driver, nullptr);
    EXPECT_EQ(pci_register_driver(&test_driver), -EINVAL);

    pci_unregister_driver(&test_driver);
    EXPECT_EQ(plog.removed, (std::vector<pci_dev *>{a.dev, c.dev}));
    EXPECT_EQ(a.dev->driver, nullptr);
}

TEST_F(pci_fixture, FailedProbeLeavesTheDeviceUnbound)
{
    plog.fail_device = 0x40;
    on_bus a(fake_desc(vendor, 0x40)), c(fake_desc(vendor, 0x31));
    ASSERT_EQ(pci_register_driver(&test_driver), 0);
    EXPECT_EQ(plog.probed.size(), 1u);
    EXPECT_EQ(a.dev->driver, nullptr);
    pci_unregister_driver(&test_driver);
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
        EXPECT_EQ(plog.threads.back(), std::this_thread::get_id());
        EXPECT_EQ(model.attached, dev);
        plat::pci_remove_device(dev);
        EXPECT_EQ(plog.removed.size(), 1u);
    });
    adder.join();
    pci_unregister_driver(&test_driver);
    EXPECT_EQ(plog.removed.size(), 1u);
}

TEST_F(pci_fixture, ProbeFaultPointRefusesRegistration)
{
    plat::fault_arm("pci_register_driver");
    EXPECT_EQ(pci_register_driver(&test_driver), -ENOMEM);
    EXPECT_EQ(pci_register_driver(&test_driver), 0);
    pci_unregister_driver(&test_driver);
}

// The walk the bus interface does: status, capability pointer, PCI Express
// capability at id 0x10.
int pcie_status(pci_dev *dev, u16 *devsta, u16 *lnksta)
{
    u16 status;
    int err = pci_read_config_word(dev, PCI_STATUS, &status);
    if (err) return err;
    if (!(status & PCI_STATUS_CAP_LIST)) return -ENOENT;
    u8 pos;
    if ((err = pci_read_config_byte(dev, PCI_CAPABILITY_LIST, &pos))) return err;
    for (int steps = 0; steps < 48 && pos >= 0x40; steps++) {
        pos &= 0xfc;
        u8 id;
        if ((err = pci_read_config_byte(dev, pos, &id))) return err;
        if (id == PCI_CAP_ID_EXP) {
            if ((err = pci_read_config_word(dev, pos + PCI_EXP_DEVSTA, devsta))) return err;
            return pci_read_config_word(dev, pos + PCI_EXP_LNKSTA, lnksta);
        }
        if ((err = pci_read_config_byte(dev, pos + PCI_CAP_LIST_NEXT, &pos))) return err;
    }
    return -ENOENT;
}

plat::pci_device_desc pcie_desc()
{
    auto d = fake_desc(vendor, 0x50);
    plat::pci_cap_desc vendor_cap{0x09, {4, 0}};
    plat::pci_cap_desc exp{PCI_CAP_ID_EXP, std::vector<u8>(58, 0)};
    exp.body[PCI_EXP_DEVSTA - 2] = 0x04;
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

    EXPECT_EQ(pci_read_config_word(dev, 3, &v16), -EINVAL); // misaligned
}

TEST_F(pci_fixture, ConfigurationReadsFailOnRequest)
{
    on_bus b(pcie_desc());
    u8 rev = 0;
    plat::fault_arm("pci_read_config", 1, 1); // the second read fails
    EXPECT_EQ(pci_read_config_byte(b.dev, PCI_REVISION_ID, &rev), 0);
    EXPECT_EQ(pci_read_config_byte(b.dev, PCI_REVISION_ID, &rev), -EIO);
    EXPECT_EQ(rev, 0xff);
    u16 devsta, lnksta;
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
    EXPECT_EQ(pci_request_region(b.dev, 0, "two"), -EBUSY);
    EXPECT_EQ(pci_request_region(b.dev, 0, "two"), 0);
    EXPECT_EQ(pci_request_region(b.dev, 1, "empty"), -EINVAL);
    pci_release_region(b.dev, 0);
}

TEST_F(pci_fixture, DmaMasksRefusedPerWidth)
{
    on_bus b(fake_desc(vendor, 0x50));
    plat::fault_arm("pci_set_dma_mask:48", -1);
    EXPECT_EQ(pci_set_dma_mask(b.dev, DMA_BIT_MASK(48)), -EIO);
    EXPECT_EQ(pci_set_dma_mask(b.dev, DMA_BIT_MASK(32)), 0);
    EXPECT_EQ(b.dev->dma_mask, DMA_BIT_MASK(32));
    EXPECT_EQ(pci_set_consistent_dma_mask(b.dev, DMA_BIT_MASK(48)), 0);
    EXPECT_EQ(b.dev->dev.coherent_dma_mask, DMA_BIT_MASK(48));
    plat::fault_arm("pci_set_consistent_dma_mask", -1);
    EXPECT_EQ(pci_set_consistent_dma_mask(b.dev, DMA_BIT_MASK(32)), -EIO);
}

TEST_F(pci_fixture, MsiEnableDisableAndRefusals)
{
    on_bus b(fake_desc(vendor, 0x50));
    unsigned legacy = b.dev->irq;
    plat::fault_arm("pci_enable_msi");
    EXPECT_EQ(pci_enable_msi(b.dev), -EINVAL);
    EXPECT_FALSE(b.dev->msi_enabled);
    ASSERT_EQ(pci_enable_msi(b.dev), 0);
    EXPECT_TRUE(b.dev->msi_enabled);
    EXPECT_NE(b.dev->irq, legacy);
    EXPECT_EQ(pci_enable_msi(b.dev), -EINVAL); // already on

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
    a.reset();
    EXPECT_EQ(count(vendor, 0x40), 1);
    EXPECT_EQ(held->device, 0x40);
    u8 rev;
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
    EXPECT_STREQ(pci_name(b.dev), "0000:42:03.1");
    EXPECT_EQ(b.dev->bus->number, 0x42);
    EXPECT_EQ(pci_domain_nr(b.dev->bus), 0);
    ncx_test::fake_device m;
    EXPECT_EQ(plat::pci_add_device(d, &m), nullptr); // location taken
}

} // namespace

// MMIO routed to the device model; DMA through live mappings only.
namespace
{
using ncx_test::fake_desc;
using ncx_test::on_bus;

TEST(Mmio, AccessesRunTheModelInTheCallersThread)
{
    on_bus b(fake_desc(vendor, 0x50, 0x10000));
    b.model.regs[0x900] = 0x10003;
    auto *csr = (u8 *)ioremap_nocache(pci_resource_start(b.dev, 0), 0x10000);
    ASSERT_NE(csr, nullptr);
    EXPECT_EQ(readl(csr + 0x900), 0x10003u);
    writel(0xdeadbeef, csr + 0x80);
    writeq(0x1122334455667788ull, csr + 0x2008);
    writeb(0x5a, csr + 0x11);
    EXPECT_EQ(readq(csr + 0x2008), 0x1122334455667788ull);
    EXPECT_EQ(readw(csr + 0x2008), 0x7788); // narrowed to the access width
    EXPECT_EQ(readb(csr + 0x11), 0x5a);
    {
        std::lock_guard<std::mutex> g(b.model.mu);
        ASSERT_EQ(b.model.log.size(), 7u);
        const auto &w = b.model.log[1];
        EXPECT_TRUE(w.write);
        EXPECT_EQ(w.off, 0x80u);
        EXPECT_EQ(w.val, 0xdeadbeefu);
        EXPECT_EQ(w.size, 4u);
        EXPECT_EQ(b.model.log[2].size, 8u);
        EXPECT_EQ(b.model.log[3].size, 1u);
        for (const auto &a : b.model.log)
            EXPECT_EQ(a.thread, std::this_thread::get_id());
    }
    iounmap(csr);
    EXPECT_EQ(plat::mmio_live_mappings(), 0u);
}

TEST(Mmio, PartialMappingsAndRefusals)
{
    on_bus b(fake_desc(vendor, 0x50, 0x10000));
    u64 start = pci_resource_start(b.dev, 0);
    auto *win = (u8 *)ioremap_nocache(start + 0x8000, 0x1000);
    ASSERT_NE(win, nullptr);
    writel(1, win + 4);
    EXPECT_EQ(b.model.regs.count(0x8004), 1u); // offset inside the BAR
    iounmap(win);
    EXPECT_EQ(ioremap_nocache(start + 0x8000, 0x10000), nullptr); // past the BAR
    EXPECT_EQ(ioremap_nocache(0x10, 0x10), nullptr);
    ncx_test::manual_clock clk;
    plat::fault_arm("ioremap");
    EXPECT_EQ(ioremap_nocache(start, 0x1000), nullptr);
}

TEST(Mmio, RemovedDeviceReadsAllOnes)
{
    auto b = std::make_unique<on_bus>(fake_desc(vendor, 0x50));
    auto *csr = (u8 *)ioremap_nocache(pci_resource_start(b->dev, 0), 0x1000);
    ASSERT_NE(csr, nullptr);
    b->model.regs[0x4] = 9;
    EXPECT_EQ(readl(csr + 4), 9u); // this thread has just reached the model
    plat::pci_remove_device(b->dev);
    b->dev = nullptr;
    {
        std::lock_guard<std::mutex> g(b->model.mu);
        b->model.log.clear();
    }
    EXPECT_EQ(readl(csr + 4), 0xffffffffu);
    writel(5, csr); // dropped
    EXPECT_TRUE(b->model.log.empty());
    iounmap(csr);
}

// Accesses look their mapping up without a lock while other threads map and
// unmap: the tables those replace are freed only once no access uses them.
TEST(Mmio, MappingsComeAndGoWhileOthersAreInUse)
{
    on_bus b(fake_desc(vendor, 0x50, 0x10000));
    b.model.regs[0x10] = 0x77;
    u64 start = pci_resource_start(b.dev, 0);
    auto *csr = (u8 *)ioremap_nocache(start, 0x1000);
    ASSERT_NE(csr, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            for (int i = 0; i < ncx_test::stress(20000) && !stop.load(); i++)
                if (readl(csr + 0x10) != 0x77) wrong++;
        });
    for (int i = 0; i < ncx_test::stress(200); i++) {
        auto *win = (u8 *)ioremap_nocache(start + 0x1000 * (1 + i % 8), 0x1000);
        ASSERT_NE(win, nullptr);
        writel((u32)i, win + 8);
        EXPECT_EQ(readl(win + 8), (u32)i);
        iounmap(win);
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    iounmap(csr);
    EXPECT_EQ(plat::mmio_live_mappings(), 0u);
}

TEST(MmioDeathTest, AccessOutsideEveryMappingPanics)
{
    static u32 plain_memory;
    EXPECT_DEATH(readl(&plain_memory), "MMIO read of 4 bytes");
    // Also right after the thread's own access through the mapping undone.
    EXPECT_DEATH(
        {
            on_bus b(fake_desc(vendor, 0x50));
            auto *csr = (u8 *)ioremap_nocache(pci_resource_start(b.dev, 0), 0x1000);
            readl(csr);
            iounmap(csr);
            readl(csr);
        },
        "MMIO read of 4 bytes");
}

struct dma_fixture : ::testing::Test {
    void SetUp() override { plat::dma_errors_clear(); }
    void TearDown() override
    {
        plat::dma_set_misalign(0);
        plat::fault_clear();
        plat::dma_errors_clear();
    }
};

TEST_F(dma_fixture, CardReachesHostMemoryThroughLiveMappings)
{
    std::vector<u8> out(256), in(256, 0);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (u8)i;
    dma_addr_t to = dma_map_single(nullptr, out.data(), out.size(), DMA_TO_DEVICE);
    dma_addr_t from = dma_map_single(nullptr, in.data(), in.size(), DMA_FROM_DEVICE);
    ASSERT_FALSE(dma_mapping_error(nullptr, to));
    ASSERT_FALSE(dma_mapping_error(nullptr, from));
    u8 buf[64];
    ASSERT_EQ(plat::dma_read(to + 16, buf, sizeof(buf)), 0);
    EXPECT_EQ(buf[0], 16);
    ASSERT_EQ(plat::dma_write(from + 100, buf, sizeof(buf)), 0);
    EXPECT_EQ(in[100], 16);
    EXPECT_EQ(in[163], 79);
    EXPECT_TRUE(plat::dma_errors().empty());
    dma_unmap_single(nullptr, to, out.size(), DMA_TO_DEVICE);
    dma_unmap_single(nullptr, from, in.size(), DMA_FROM_DEVICE);
    EXPECT_EQ(plat::dma_live_mappings(), 0u);
}

TEST_F(dma_fixture, AccessOutsideALiveMappingIsCaught)
{
    std::vector<u8> mem(128, 0xaa);
    dma_addr_t a = dma_map_single(nullptr, mem.data(), mem.size(), DMA_BIDIRECTIONAL);
    u8 buf[32] = {};
    struct row {
        u64 addr;
        size_t len;
        bool write;
    };
    const row bad[] = {
        {a + 120, 16, false},     // runs past the end
        {a - 8, 8, false},        // before the start
        {a + 4096 * 16, 4, true}, // nowhere
    };
    for (const row &r : bad) {
        int err =
            r.write ? plat::dma_write(r.addr, buf, r.len) : plat::dma_read(r.addr, buf, r.len);
        EXPECT_EQ(err, -EFAULT);
    }
    EXPECT_EQ(plat::dma_errors().size(), 3u);
    EXPECT_EQ(mem[127], 0xaa);
    dma_unmap_single(nullptr, a, mem.size(), DMA_BIDIRECTIONAL);
    EXPECT_EQ(plat::dma_read(a, buf, 4), -EFAULT); // after the unmap
    EXPECT_EQ(plat::dma_errors().size(), 4u);
}

TEST_F(dma_fixture, DirectionIsEnforced)
{
    u8 mem[64] = {}, buf[8] = {};
    dma_addr_t to = dma_map_single(nullptr, mem, 32, DMA_TO_DEVICE);
    dma_addr_t from = dma_map_single(nullptr, mem + 32, 32, DMA_FROM_DEVICE);
    EXPECT_EQ(plat::dma_write(to, buf, 8), -EFAULT);
    EXPECT_EQ(plat::dma_read(from, buf, 8), -EFAULT);
    EXPECT_EQ(plat::dma_errors().size(), 2u);
    dma_unmap_single(nullptr, to, 32, DMA_TO_DEVICE);
    dma_unmap_single(nullptr, from, 32, DMA_FROM_DEVICE);
}

TEST_F(dma_fixture, MappingErrorsAndBadUnmaps)
{
    u8 mem[64];
    plat::fault_arm("dma_map_single");
    dma_addr_t a = dma_map_single(nullptr, mem, sizeof(mem), DMA_TO_DEVICE);
    EXPECT_TRUE(dma_mapping_error(nullptr, a));
    a = pci_map_single(nullptr, mem, sizeof(mem), PCI_DMA_TODEVICE);
    EXPECT_FALSE(pci_dma_mapping_error(nullptr, a));
    dma_unmap_single(nullptr, a, 32, DMA_TO_DEVICE); // wrong size: unmapped, but reported
    EXPECT_EQ(plat::dma_errors().size(), 1u);
    dma_unmap_single(nullptr, a, sizeof(mem), DMA_TO_DEVICE); // no longer mapped
    EXPECT_EQ(plat::dma_errors().size(), 2u);
    EXPECT_EQ(plat::dma_live_mappings(), 0u);
}

// An address kept after its unmap (a card still holding an old command)
// never reaches what its slot maps next, however often the slot comes back,
// and its unmap cannot take the new mapping away.
TEST_F(dma_fixture, AStaleAddressNeverReachesLaterMappings)
{
    std::vector<u8> buf(256);
    dma_addr_t stale = dma_map_single(nullptr, buf.data(), buf.size(), DMA_BIDIRECTIONAL);
    ASSERT_FALSE(dma_mapping_error(nullptr, stale));
    dma_unmap_single(nullptr, stale, buf.size(), DMA_BIDIRECTIONAL);
    for (int i = 0; i < 2000; i++) {
        buf[0] = (u8)i;
        dma_addr_t a = dma_map_single(nullptr, buf.data(), buf.size(), DMA_BIDIRECTIONAL);
        ASSERT_FALSE(dma_mapping_error(nullptr, a));
        u8 v = 0xee;
        ASSERT_EQ(plat::dma_read(stale, &v, 1), -EFAULT) << "cycle " << i;
        dma_unmap_single(nullptr, stale, buf.size(), DMA_BIDIRECTIONAL);
        ASSERT_EQ(plat::dma_read(a, &v, 1), 0) << "cycle " << i;
        EXPECT_EQ(v, (u8)i);
        dma_unmap_single(nullptr, a, buf.size(), DMA_BIDIRECTIONAL);
    }
    EXPECT_EQ(plat::dma_live_mappings(), 0u);
    plat::dma_errors_clear();
}

// A card that keeps hitting unmapped memory fills no memory: the most recent
// refusals are kept.
TEST_F(dma_fixture, RefusalsKeptAreBounded)
{
    u8 v;
    for (u64 i = 0; i < 5000; i++)
        EXPECT_EQ(plat::dma_read(0x1000 + i, &v, 1), -EFAULT);
    auto errs = plat::dma_errors();
    EXPECT_EQ(errs.size(), 256u);
    EXPECT_NE(errs.back().find("0x2387+1"), std::string::npos) << errs.back();
}

TEST_F(dma_fixture, BusAddressesAlignedUnlessAskedOtherwise)
{
    void *page = aligned_alloc(PAGE_SIZE, 2 * PAGE_SIZE);
    dma_addr_t a = dma_map_single(nullptr, page, PAGE_SIZE, DMA_BIDIRECTIONAL);
    dma_addr_t b = dma_map_single(nullptr, (u8 *)page + 128, 256, DMA_BIDIRECTIONAL);
    EXPECT_EQ(a % PAGE_SIZE, 0u);
    EXPECT_EQ(b % PAGE_SIZE, 128u);
    plat::dma_set_misalign(512);
    dma_addr_t c = dma_map_single(nullptr, page, PAGE_SIZE, DMA_BIDIRECTIONAL);
    EXPECT_EQ(c % PAGE_SIZE, 512u);
    memset(page, 0x33, PAGE_SIZE);
    u8 v = 0;
    ASSERT_EQ(plat::dma_read(c + PAGE_SIZE - 1, &v, 1), 0); // still the whole buffer
    EXPECT_EQ(v, 0x33);
    dma_unmap_single(nullptr, c, PAGE_SIZE, DMA_BIDIRECTIONAL);
    dma_unmap_single(nullptr, b, 256, DMA_BIDIRECTIONAL);
    dma_unmap_single(nullptr, a, PAGE_SIZE, DMA_BIDIRECTIONAL);
    free(page);
    EXPECT_TRUE(plat::dma_errors().empty());
}

TEST_F(dma_fixture, CoherentMemory)
{
    dma_addr_t h = 0;
    auto *p = (u8 *)pci_alloc_consistent(nullptr, 3000, &h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % PAGE_SIZE, 0u);
    EXPECT_EQ(p[2999], 0);
    u32 v = 0x01020304;
    ASSERT_EQ(plat::dma_write(h + 8, &v, 4), 0);
    EXPECT_EQ(p[8], 0x04);
    pci_free_consistent(nullptr, 3000, p, h);
    EXPECT_EQ(plat::dma_write(h + 8, &v, 4), -EFAULT);
    plat::fault_arm("dma_alloc_coherent");
    EXPECT_EQ(dma_alloc_coherent(nullptr, 100, &h, GFP_KERNEL), nullptr);
}

TEST_F(dma_fixture, PoolMemoryKeepsItsMachineAddress)
{
    std::vector<u8> mem(PAGE_SIZE);
    vmk_MA ma = plat::ma_register(mem.data(), mem.size());
    dma_addr_t a = dma_map_single(nullptr, mem.data() + 64, 64, DMA_TO_DEVICE);
    EXPECT_EQ(a, ma + 64);
    dma_unmap_single(nullptr, a, 64, DMA_TO_DEVICE);
    vmk_MA again;
    EXPECT_TRUE(plat::host_to_ma(mem.data(), mem.size(), &again)); // still registered
    plat::ma_unregister(ma);
}

// Pool-memory mappings at their machine addresses: an access is served by a
// live mapping that holds all of it, whatever page it starts on; of two
// mappings of one address the newest decides an access it holds, and unmaps
// first, leaving the older one working.
TEST_F(dma_fixture, PoolMappingsServeWhatTheyHoldAndNothingElse)
{
    std::vector<u8> mem(4 * PAGE_SIZE);
    for (size_t i = 0; i < mem.size(); i++)
        mem[i] = (u8)(i / PAGE_SIZE + 1);
    vmk_MA ma = plat::ma_register(mem.data(), mem.size());
    const size_t off = 100, len = 3 * PAGE_SIZE - 200;
    dma_addr_t a = dma_map_single(nullptr, mem.data() + off, len, DMA_BIDIRECTIONAL);
    dma_addr_t b = dma_map_single(nullptr, mem.data() + off, 64, DMA_TO_DEVICE);
    ASSERT_EQ(a, ma + off);
    ASSERT_EQ(b, a);
    struct row {
        u64 addr;
        size_t len;
        int want; // 0, or -EFAULT
        u8 value; // the first byte read when served
    };
    const row rows[] = {
        {a, 8, 0, 1},
        {a + PAGE_SIZE, 8, 0, 2},           // a later page of the mapping
        {a + len - 8, 8, 0, 3},             // its last bytes
        {a + PAGE_SIZE - 4 - off, 8, 0, 1}, // across a page boundary
        {a + len - 4, 8, -EFAULT, 0},       // past its end
        {a - 8, 8, -EFAULT, 0},             // registered, but not mapped
        {ma + 4 * PAGE_SIZE - 8, 8, -EFAULT, 0},
    };
    for (const row &r : rows) {
        u8 v[8] = {};
        EXPECT_EQ(plat::dma_read(r.addr, v, r.len), r.want) << std::hex << r.addr - ma;
        if (!r.want) {
            EXPECT_EQ(v[0], r.value) << std::hex << r.addr - ma;
        }
    }
    u8 w = 0x77;
    EXPECT_EQ(plat::dma_write(a + 5, &w, 1), -EFAULT); // the newest decides
    EXPECT_EQ(plat::dma_write(a + 64, &w, 1), 0);      // beyond it, the older one
    EXPECT_EQ(mem[off + 64], 0x77);
    plat::dma_errors_clear();
    dma_unmap_single(nullptr, b, 64, DMA_TO_DEVICE); // the newest goes first
    EXPECT_TRUE(plat::dma_errors().empty());
    u8 v = 0;
    EXPECT_EQ(plat::dma_read(a + 2 * PAGE_SIZE, &v, 1), 0);
    dma_unmap_single(nullptr, a, len, DMA_BIDIRECTIONAL);
    EXPECT_TRUE(plat::dma_errors().empty());
    EXPECT_EQ(plat::dma_read(a, &v, 1), -EFAULT);
    EXPECT_EQ(plat::dma_read(a + PAGE_SIZE, &v, 1), -EFAULT);
    dma_unmap_single(nullptr, a, len, DMA_BIDIRECTIONAL); // no longer mapped
    EXPECT_EQ(plat::dma_errors().size(), 3u);
    EXPECT_EQ(plat::dma_live_mappings(), 0u);
    plat::ma_unregister(ma);
}

// Many small mappings over one page, as per-sector buffers leave them: an
// access none of them holds goes to the page's own mapping, one they hold to
// the nearest start, and of equal starts to the newest.
TEST_F(dma_fixture, ManySmallMappingsOfAPageLeaveTheRightOneToDecide)
{
    std::vector<u8> mem(2 * PAGE_SIZE);
    vmk_MA ma = plat::ma_register(mem.data(), mem.size());
    dma_addr_t page = dma_map_single(nullptr, mem.data(), PAGE_SIZE, DMA_BIDIRECTIONAL);
    ASSERT_EQ(page, ma);
    std::vector<dma_addr_t> sectors; // each of 8 sectors 8 times, to the device
    for (int i = 0; i < 64; i++)
        sectors.push_back(dma_map_single(nullptr, mem.data() + 512 * (i % 8), 512, DMA_TO_DEVICE));
    std::vector<u8> in(PAGE_SIZE), out(512, 5);
    EXPECT_EQ(plat::dma_read(page, in.data(), PAGE_SIZE), 0);
    EXPECT_EQ(plat::dma_write(page + 256, out.data(), 512), 0); // across two sectors
    EXPECT_EQ(mem[256], 5);
    u8 w = 7;
    EXPECT_EQ(plat::dma_write(page + 3 * 512 + 8, &w, 1), -EFAULT); // a sector's
    dma_addr_t both = dma_map_single(nullptr, mem.data() + 3 * 512, 512, DMA_BIDIRECTIONAL);
    EXPECT_EQ(plat::dma_write(page + 3 * 512 + 8, &w, 1), 0); // the newest sector's
    EXPECT_EQ(mem[3 * 512 + 8], 7);
    dma_unmap_single(nullptr, both, 512, DMA_BIDIRECTIONAL);
    for (dma_addr_t a : sectors)
        dma_unmap_single(nullptr, a, 512, DMA_TO_DEVICE);
    EXPECT_EQ(plat::dma_write(page + 3 * 512 + 8, &w, 1), 0); // the page's again
    dma_unmap_single(nullptr, page, PAGE_SIZE, DMA_BIDIRECTIONAL);
    EXPECT_EQ(plat::dma_errors().size(), 1u); // the refused write only
    EXPECT_EQ(plat::dma_live_mappings(), 0u);
    plat::ma_unregister(ma);
}

// Thousands of pool mappings, more than the first page table holds: every one
// stays reachable while the table grows, and one undone is refused while its
// neighbours on the same page still answer.
TEST_F(dma_fixture, ManyPoolMappingsStayReachableAsTheirTableGrows)
{
    on_bus dev(fake_desc(vendor, 0x53));
    ASSERT_NE(dev.dev, nullptr);
    constexpr size_t n = 3000, obj = 2048;
    std::vector<u8> mem(n * obj);
    vmk_MA ma = plat::ma_register(mem.data(), mem.size());
    std::vector<dma_addr_t> bus(n);
    for (size_t i = 0; i < n; i++) {
        mem[i * obj] = (u8)i;
        bus[i] = dma_map_single(&dev.dev->dev, mem.data() + i * obj, obj, DMA_BIDIRECTIONAL);
        ASSERT_EQ(bus[i], ma + i * obj);
    }
    for (size_t i = 0; i < n; i += 2)
        dma_unmap_single(&dev.dev->dev, bus[i], obj, DMA_BIDIRECTIONAL);
    for (size_t i = 0; i < n; i++) {
        u8 v = 0;
        int r = plat::dma_read(dev.dev, bus[i], &v, 1);
        ASSERT_EQ(r, i % 2 ? 0 : -EFAULT) << i;
        if (i % 2) {
            EXPECT_EQ(v, (u8)i);
        }
    }
    plat::dma_errors_clear();
    for (size_t i = 1; i < n; i += 2)
        dma_unmap_single(&dev.dev->dev, bus[i], obj, DMA_BIDIRECTIONAL);
    EXPECT_TRUE(plat::dma_errors().empty());
    EXPECT_EQ(plat::dma_live_mappings(), 0u);
    plat::ma_unregister(ma);
}

// The card copies through one pool mapping while another thread maps and
// undoes thousands of others (the table is replaced under the reader): the
// copies never fail and always see the mapping's own bytes.
TEST_F(dma_fixture, PoolLookupsRaceTableChanges)
{
    on_bus dev(fake_desc(vendor, 0x54));
    ASSERT_NE(dev.dev, nullptr);
    std::vector<u8> mem(2048 * PAGE_SIZE / 4, 0x42);
    vmk_MA ma = plat::ma_register(mem.data(), mem.size());
    dma_addr_t keep = dma_map_single(&dev.dev->dev, mem.data(), 64, DMA_TO_DEVICE);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread card([&] {
        while (!done.load()) {
            u8 v[8] = {};
            if (plat::dma_read(dev.dev, keep + 8, v, sizeof(v)) != 0 || v[7] != 0x42) bad++;
        }
    });
    std::vector<dma_addr_t> bus;
    for (int round = 0; round < 3; round++) {
        for (size_t off = 1024; off + 1024 <= mem.size(); off += 1024)
            bus.push_back(dma_map_single(&dev.dev->dev, mem.data() + off, 1024, DMA_FROM_DEVICE));
        for (dma_addr_t b : bus)
            dma_unmap_single(&dev.dev->dev, b, 1024, DMA_FROM_DEVICE);
        bus.clear();
    }
    done = true;
    card.join();
    EXPECT_EQ(bad.load(), 0);
    dma_unmap_single(&dev.dev->dev, keep, 64, DMA_TO_DEVICE);
    EXPECT_TRUE(plat::dma_errors().empty());
    EXPECT_EQ(plat::dma_live_mappings(), 0u);
    plat::ma_unregister(ma);
}

// A long range registered after shorter ones inside it, and ranges dropped
// in mixed order: an address past the inner ranges still finds the long one,
// the nearest start wins where they overlap, and a dropped range is found no
// more.
TEST_F(dma_fixture, NestedPoolRangesResolveAfterEveryChange)
{
    std::vector<u8> mem(16 * PAGE_SIZE);
    u8 *b = mem.data();
    vmk_MA in1 = plat::ma_register(b + PAGE_SIZE, PAGE_SIZE);
    vmk_MA in2 = plat::ma_register(b + 3 * PAGE_SIZE, PAGE_SIZE);
    vmk_MA outer = plat::ma_register(b, mem.size());
    vmk_MA ma = 0;
    ASSERT_TRUE(plat::host_to_ma(b + 8 * PAGE_SIZE, 8, &ma));
    EXPECT_EQ(ma, outer + 8 * PAGE_SIZE);
    ASSERT_TRUE(plat::host_to_ma(b + 3 * PAGE_SIZE + 8, 8, &ma));
    EXPECT_EQ(ma, in2 + 8);
    plat::ma_unregister(in1);
    ASSERT_TRUE(plat::host_to_ma(b + 15 * PAGE_SIZE, 8, &ma));
    EXPECT_EQ(ma, outer + 15 * PAGE_SIZE);
    plat::ma_unregister(outer);
    EXPECT_FALSE(plat::host_to_ma(b + 8 * PAGE_SIZE, 8, &ma));
    EXPECT_FALSE(plat::host_to_ma(b + PAGE_SIZE, 8, &ma));
    ASSERT_TRUE(plat::host_to_ma(b + 3 * PAGE_SIZE + 8, 8, &ma));
    EXPECT_EQ(ma, in2 + 8);
    plat::ma_unregister(in2);
    EXPECT_FALSE(plat::host_to_ma(b + 3 * PAGE_SIZE, 8, &ma));
}

// A look-up walks down the short ranges only as far as the longest one
// registered could reach: a long one far below the address, with short ones
// registered and dropped after it, is still found, and once it goes the
// address is no one's.
TEST_F(dma_fixture, ALongRangeFarBelowIsFoundPastShortOnes)
{
    std::vector<u8> mem(256 * PAGE_SIZE);
    u8 *b = mem.data();
    vmk_MA longer = plat::ma_register(b, 128 * PAGE_SIZE);
    std::vector<vmk_MA> shorts;
    for (int i = 0; i < 8; i++)
        shorts.push_back(plat::ma_register(b + (140 + 2 * i) * PAGE_SIZE, PAGE_SIZE));
    vmk_MA ma = 0;
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(plat::host_to_ma(b + 127 * PAGE_SIZE + 8, 8, &ma)) << round;
        EXPECT_EQ(ma, longer + 127 * PAGE_SIZE + 8);
        ASSERT_TRUE(plat::host_to_ma(b + 142 * PAGE_SIZE + 8, 8, &ma)) << round;
        EXPECT_EQ(ma, shorts[1] + 8);
        EXPECT_FALSE(plat::host_to_ma(b + 141 * PAGE_SIZE, 8, &ma)) << round;
        plat::ma_unregister(shorts.back()); // the bound is worked out again
        shorts.pop_back();
    }
    plat::ma_unregister(longer);
    EXPECT_FALSE(plat::host_to_ma(b + 127 * PAGE_SIZE + 8, 8, &ma));
    ASSERT_TRUE(plat::host_to_ma(b + 140 * PAGE_SIZE, 8, &ma));
    EXPECT_EQ(ma, shorts[0]);
    for (vmk_MA m : shorts)
        plat::ma_unregister(m);
}

// Long ranges too: one registered over another, an address past the inner
// one's end finds the outer, the nearest start wins inside both, and one
// beyond them all is no one's.
TEST_F(dma_fixture, NestedLongRangesResolveAfterEveryChange)
{
    constexpr size_t mib = 1u << 20;
    std::vector<u8> mem(5 * mib);
    u8 *b = mem.data();
    vmk_MA outer = plat::ma_register(b, 3 * mib);
    vmk_MA inner = plat::ma_register(b + mib / 2, mib);
    vmk_MA far = plat::ma_register(b + 3 * mib, mib);
    vmk_MA ma = 0;
    ASSERT_TRUE(plat::host_to_ma(b + 2 * mib, 8, &ma));
    EXPECT_EQ(ma, outer + 2 * mib);
    ASSERT_TRUE(plat::host_to_ma(b + mib, 8, &ma));
    EXPECT_EQ(ma, inner + mib / 2);
    ASSERT_TRUE(plat::host_to_ma(b + 3 * mib + 8, 8, &ma));
    EXPECT_EQ(ma, far + 8);
    EXPECT_FALSE(plat::host_to_ma(b + 4 * mib + 8, 8, &ma));
    EXPECT_FALSE(plat::host_to_ma(b + 3 * mib - 4, 8, &ma)); // across two ranges
    plat::ma_unregister(outer);
    EXPECT_FALSE(plat::host_to_ma(b + 2 * mib, 8, &ma));
    ASSERT_TRUE(plat::host_to_ma(b + mib, 8, &ma));
    EXPECT_EQ(ma, inner + mib / 2);
    plat::ma_unregister(inner);
    plat::ma_unregister(far);
    EXPECT_FALSE(plat::host_to_ma(b + mib, 8, &ma));
}

// Registrations come and go per command, their records reused: each drop
// takes out its own entry only, whether two share a host address (the
// newest wins, the older shows again once it goes) or not, and a record
// reused for another buffer answers for that one both ways. Rounds beyond
// the spares kept, so fresh and reused records both take part.
TEST_F(dma_fixture, RegistrationsDroppedAndMadeAgainAnswerForTheirOwnBuffers)
{
    constexpr size_t mib = 1u << 20;
    std::vector<u8> mem(8 * PAGE_SIZE + mib);
    u8 *a = mem.data(), *b = mem.data() + 4 * PAGE_SIZE, *big = b + 4 * PAGE_SIZE;
    vmk_MA ma = 0;
    std::vector<vmk_MA> keep;
    for (int round = 0; round < 600; round++) {
        const size_t len = round % 3 == 0 ? PAGE_SIZE : 100;
        // A long range now and then, over the short ones' lives: it is
        // kept apart from them.
        const vmk_MA longer = round % 7 == 3 ? plat::ma_register(big, mib) : 0;
        vmk_MA older = plat::ma_register(a, len);
        vmk_MA newer = plat::ma_register(a, len);
        vmk_MA other = plat::ma_register(b + 8, len);
        ASSERT_TRUE(plat::host_to_ma(a + 4, 8, &ma)) << round;
        ASSERT_EQ(ma, newer + 4) << round;
        plat::ma_unregister(newer);
        ASSERT_TRUE(plat::host_to_ma(a + 4, 8, &ma)) << round;
        ASSERT_EQ(ma, older + 4) << round;
        EXPECT_EQ(plat::ma_to_host(newer, 8), nullptr) << round;
        ASSERT_EQ(plat::ma_to_host(older + 4, 8), a + 4) << round;
        ASSERT_EQ(plat::ma_to_host(other, 8), b + 8) << round;
        plat::ma_unregister(older);
        EXPECT_FALSE(plat::host_to_ma(a + 4, 8, &ma)) << round;
        ASSERT_TRUE(plat::host_to_ma(b + 10, 8, &ma)) << round;
        ASSERT_EQ(ma, other + 2) << round;
        if (longer) {
            ASSERT_TRUE(plat::host_to_ma(big + 8, 8, &ma)) << round;
            ASSERT_EQ(ma, longer + 8) << round;
            plat::ma_unregister(longer);
        }
        if (round % 2)
            plat::ma_unregister(other); // the rest go together below
        else
            keep.push_back(other);
    }
    for (vmk_MA m : keep)
        plat::ma_unregister(m);
    EXPECT_FALSE(plat::host_to_ma(b + 10, 8, &ma));
}

// A thread's look-up right after another, as a write's sector-by-sector
// mappings of one buffer make them: each row looks one address up first,
// changes the table or not, then looks up another, which must get what a
// look-up alone would.
TEST_F(dma_fixture, ALookUpAfterAnotherAnswersAsAFreshOne)
{
    constexpr size_t mib = 1u << 20;
    std::vector<u8> mem(mib + 2 * PAGE_SIZE);
    u8 *p = mem.data() + PAGE_SIZE;
    enum change { none, drop_and_again, nested_after };
    struct row {
        const char *what;
        size_t outer;   // the range over p, a page or a long one
        size_t first;   // the look-up before, 8 bytes at p + first
        change between; // what happens to the table then
        size_t at, len; // the look-up checked
        int want;       // 0: the outer range, 1: the inner one, 2: the one at p, -1: none
    };
    const row rows[] = {
        {"the next sector of the page", PAGE_SIZE, 0, none, 512, 512, 0},
        {"the page's last sector", PAGE_SIZE, 512, none, 3584, 512, 0},
        {"an access past the range's end", PAGE_SIZE, 0, none, 3584, 1024, -1},
        {"the range dropped and made again", PAGE_SIZE, 0, drop_and_again, 512, 512, 0},
        {"a range registered inside since", PAGE_SIZE, 0, nested_after, 1536, 8, 1},
        {"a range that starts inside, registered before", PAGE_SIZE, 8, none, 1536, 8, 1},
        {"past that inner range, in the page's", PAGE_SIZE, 8, none, 2056, 8, 0},
        {"a newer short range at the page's start", PAGE_SIZE, 1024, none, 8, 8, 2},
        {"a newer short range at a long one's start", mib, 1024, none, 8, 8, 2},
        {"a long range's next page", mib, 0, none, PAGE_SIZE + 8, 8, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        vmk_MA outer = plat::ma_register(p, r.outer);
        vmk_MA inner = 0, at_start = 0;
        if (r.want == 1 && r.between != nested_after) inner = plat::ma_register(p + 1024, 1024);
        if (r.want == 2) at_start = plat::ma_register(p, 512);
        vmk_MA ma = 0;
        ASSERT_TRUE(plat::host_to_ma(p + r.first, 8, &ma));
        if (r.between == drop_and_again) {
            plat::ma_unregister(outer);
            outer = plat::ma_register(p, r.outer);
        } else if (r.between == nested_after) {
            inner = plat::ma_register(p + 1024, 1024);
        }
        const bool found = plat::host_to_ma(p + r.at, r.len, &ma);
        if (r.want < 0) {
            EXPECT_FALSE(found);
        } else {
            ASSERT_TRUE(found);
            const vmk_MA base = r.want == 0 ? outer : r.want == 1 ? inner - 1024 : at_start;
            EXPECT_EQ(ma, base + r.at);
        }
        for (vmk_MA m : {inner, at_start})
            if (m) plat::ma_unregister(m);
        plat::ma_unregister(outer);
    }
}

TEST_F(dma_fixture, ACardReachesOnlyItsOwnDevicesMappings)
{
    on_bus a(fake_desc(vendor, 0x50)), b(fake_desc(vendor, 0x51));
    ASSERT_TRUE(a.dev && b.dev);
    u8 mem[64] = {1, 2, 3};
    mem[32] = 9;
    std::vector<u8> pool(PAGE_SIZE, 5);
    vmk_MA pool_ma = plat::ma_register(pool.data(), pool.size());
    dma_addr_t own = dma_map_single(&a.dev->dev, mem, 32, DMA_BIDIRECTIONAL);
    dma_addr_t none = dma_map_single(nullptr, mem + 32, 32, DMA_BIDIRECTIONAL);
    dma_addr_t fixed = dma_map_single(&a.dev->dev, pool.data(), 64, DMA_TO_DEVICE);
    EXPECT_EQ(fixed, pool_ma);
    u8 v = 0;
    EXPECT_EQ(plat::dma_read(a.dev, own + 1, &v, 1), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(plat::dma_read(a.dev, fixed, &v, 1), 0);
    EXPECT_EQ(v, 5);
    EXPECT_TRUE(plat::dma_errors().empty());
    EXPECT_EQ(plat::dma_read(b.dev, own, &v, 1), -EFAULT);   // another device's
    EXPECT_EQ(plat::dma_read(b.dev, fixed, &v, 1), -EFAULT); // likewise for pool memory
    EXPECT_EQ(plat::dma_read(a.dev, none, &v, 1), -EFAULT);  // made without a device
    EXPECT_EQ(plat::dma_errors().size(), 3u);
    // Without a device every mapping is reachable.
    EXPECT_EQ(plat::dma_read(none, &v, 1), 0);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(plat::dma_read(own, &v, 1), 0);
    EXPECT_EQ(plat::dma_read(fixed + 1, &v, 1), 0);
    // Undone only through the device it was made for.
    dma_unmap_single(&b.dev->dev, own, 32, DMA_BIDIRECTIONAL);
    EXPECT_EQ(plat::dma_errors().size(), 4u);
    EXPECT_EQ(plat::dma_read(a.dev, own, &v, 1), 0);
    dma_unmap_single(&a.dev->dev, own, 32, DMA_BIDIRECTIONAL);
    dma_unmap_single(&a.dev->dev, fixed, 64, DMA_TO_DEVICE);
    dma_unmap_single(nullptr, none, 32, DMA_BIDIRECTIONAL);
    EXPECT_EQ(plat::dma_errors().size(), 4u);
    EXPECT_EQ(plat::dma_live_mappings(), 0u);
    plat::ma_unregister(pool_ma);
}

// A mapping held for a command's copies: the window is the mapping found,
// found and refused as a single access would be, slot and pool memory alike.
TEST_F(dma_fixture, HeldMappingIsFoundAndCheckedAsAnAccessIs)
{
    on_bus a(fake_desc(vendor, 0x52)), b(fake_desc(vendor, 0x53));
    ASSERT_TRUE(a.dev && b.dev);
    std::vector<u8> mem(4096, 7);
    std::vector<u8> pool(PAGE_SIZE, 5);
    vmk_MA pool_ma = plat::ma_register(pool.data(), pool.size());
    dma_addr_t slot = dma_map_single(&a.dev->dev, mem.data() + 64, 1024, DMA_FROM_DEVICE);
    dma_addr_t fixed = dma_map_single(&a.dev->dev, pool.data() + 512, 2048, DMA_TO_DEVICE);
    ASSERT_EQ(fixed, pool_ma + 512);
    struct row {
        pci_dev *dev;
        u64 addr;
        size_t len;
        bool device_writes;
        int want;
        char *host; // what addr reaches when held
    };
    const row rows[] = {
        {a.dev, slot + 100, 512, true, 0, (char *)mem.data() + 164},
        {a.dev, fixed + 1536, 512, false, 0, (char *)pool.data() + 2048},
        {a.dev, slot + 600, 512, true, -EFAULT, nullptr}, // runs past the end
        {a.dev, slot, 8, false, -EFAULT, nullptr},        // against the direction
        {a.dev, fixed, 8, true, -EFAULT, nullptr},        // likewise
        {a.dev, fixed - 8, 16, false, -EFAULT, nullptr},  // starts before it
        {b.dev, slot, 8, true, -EFAULT, nullptr},         // another device's
        {b.dev, fixed, 8, false, -EFAULT, nullptr},
    };
    size_t errors = 0;
    for (const row &r : rows) {
        plat::dma_window w;
        EXPECT_EQ(plat::dma_hold(r.dev, r.addr, r.len, r.device_writes, &w), r.want) << r.addr;
        errors += r.want != 0;
        EXPECT_EQ(plat::dma_errors().size(), errors) << r.addr;
        EXPECT_EQ(w.holds(r.addr, r.len), r.want == 0) << r.addr;
        if (r.want == 0) {
            EXPECT_EQ(w.host + (r.addr - w.bus), r.host) << r.addr;
            EXPECT_TRUE(w.holds(w.bus, w.len));
            EXPECT_FALSE(w.holds(w.bus + w.len - 4, 8));
            EXPECT_FALSE(w.holds(w.bus - 1, 1));
        }
        plat::dma_release(&w);
        EXPECT_FALSE(w.holds(r.addr, 1));
    }
    // Released, the mappings are undone as usual; then nothing is held.
    dma_unmap_single(&a.dev->dev, slot, 1024, DMA_FROM_DEVICE);
    dma_unmap_single(&a.dev->dev, fixed, 2048, DMA_TO_DEVICE);
    EXPECT_EQ(plat::dma_errors().size(), errors);
    plat::dma_window w;
    EXPECT_EQ(plat::dma_hold(a.dev, slot, 8, true, &w), -EFAULT);
    EXPECT_EQ(plat::dma_hold(a.dev, fixed, 8, false, &w), -EFAULT);
    EXPECT_EQ(plat::dma_live_mappings(), 0u);
    plat::ma_unregister(pool_ma);
}

// A window kept over several copies: once an unmap has begun (it waits for
// the release) the window holds nothing more, so the next copy looks the
// address up again and is refused as any access outside a mapping is.
TEST_F(dma_fixture, HeldMappingHoldsNothingOnceItsUnmapBegins)
{
    on_bus a(fake_desc(vendor, 0x54));
    ASSERT_TRUE(a.dev);
    std::vector<u8> mem(2048, 7);
    std::vector<u8> pool(PAGE_SIZE, 5);
    vmk_MA pool_ma = plat::ma_register(pool.data(), pool.size());
    const dma_addr_t maps[] = {
        dma_map_single(&a.dev->dev, mem.data(), 1024, DMA_BIDIRECTIONAL),
        dma_map_single(&a.dev->dev, pool.data(), 1024, DMA_BIDIRECTIONAL),
    };
    for (dma_addr_t m : maps) {
        plat::dma_window w;
        ASSERT_EQ(plat::dma_hold(a.dev, m, 512, true, &w), 0);
        std::atomic<bool> unmapped{false};
        std::thread t([&] {
            dma_unmap_single(&a.dev->dev, m, 1024, DMA_BIDIRECTIONAL);
            unmapped = true;
        });
        EXPECT_TRUE(ncx_test::eventually([&] { return !w.holds(m, 512); })) << m;
        EXPECT_FALSE(unmapped.load()) << m; // still waits for the release
        plat::dma_release(&w);
        t.join();
        EXPECT_EQ(plat::dma_hold(a.dev, m + 512, 512, true, &w), -EFAULT) << m;
    }
    EXPECT_EQ(plat::dma_live_mappings(), 0u);
    plat::dma_errors_clear();
    plat::ma_unregister(pool_ma);
}

// A module maps its page pools at every load and undoes them at unload:
// what the mappings' lookup needed goes with them, so load/unload cycles
// leave the process no bigger.
TEST_F(dma_fixture, PoolMappingCyclesDoNotGrowTheProcess)
{
    constexpr size_t pages = 2048;
    std::vector<u8> pool(pages * PAGE_SIZE, 7);
    vmk_MA pool_ma = plat::ma_register(pool.data(), pool.size());
    std::vector<dma_addr_t> bus(pages);
    auto cycle = [&] {
        for (size_t i = 0; i < pages; i++)
            bus[i] = dma_map_single(nullptr, pool.data() + i * PAGE_SIZE, PAGE_SIZE, DMA_TO_DEVICE);
        u8 v = 0;
        EXPECT_EQ(plat::dma_read(bus[pages / 2], &v, 1), 0);
        EXPECT_EQ(v, 7);
        for (size_t i = 0; i < pages; i++)
            dma_unmap_single(nullptr, bus[i], PAGE_SIZE, DMA_TO_DEVICE);
    };
    for (int i = 0; i < 3; i++)
        cycle();
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 30; i++)
        cycle();
    const size_t after = mallinfo2().uordblks;
    // Kept tables cost well over a megabyte over these cycles.
    EXPECT_LT(after, before + 256 * 1024) << before << " -> " << after;
    EXPECT_EQ(plat::dma_live_mappings(), 0u);
    plat::ma_unregister(pool_ma);
}

// Mappings made and undone in several threads while the card copies through
// each of them: every copy sees its own buffer, and nothing is left behind.
TEST_F(dma_fixture, MapCopyUnmapFromManyThreads)
{
    on_bus a(fake_desc(vendor, 0x52));
    ASSERT_NE(a.dev, nullptr);
    std::atomic<int> bad{0};
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++)
        th.emplace_back([&, t] {
            std::vector<u8> buf(4096 + 100);
            for (int i = 0; i < 500; i++) {
                u8 *p = buf.data() + (i % 100);
                p[0] = (u8)(t * 31 + i);
                dma_addr_t h = dma_map_single(&a.dev->dev, p, 4096, DMA_BIDIRECTIONAL);
                u8 got = 0;
                std::thread card([&] {
                    if (plat::dma_read(a.dev, h, &got, 1) != 0 || got != p[0]) bad++;
                    u8 w = 0x5a;
                    if (plat::dma_write(a.dev, h + 4095, &w, 1) != 0) bad++;
                });
                card.join();
                if (p[4095] != 0x5a) bad++;
                p[4095] = 0;
                dma_unmap_single(&a.dev->dev, h, 4096, DMA_BIDIRECTIONAL);
            }
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(plat::dma_live_mappings(), 0u);
    EXPECT_TRUE(plat::dma_errors().empty());
}

} // namespace

// Interrupts: handlers on the line's own thread, in interrupt context.
namespace
{
using ncx_test::eventually;
using ncx_test::fake_desc;
using ncx_test::on_bus;

struct irq_probe {
    std::atomic<int> runs{0};
    std::atomic<bool> in_irq{false};
    std::atomic<int> seen_irq{-1};
    std::thread::id thread;
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false; // the handler waits while set
    irqreturn_t answer = IRQ_HANDLED;
};

irqreturn_t probe_handler(int irq, void *dev_id)
{
    auto *p = (irq_probe *)dev_id;
    {
        std::unique_lock<std::mutex> lk(p->mu);
        p->thread = std::this_thread::get_id();
        p->in_irq = in_interrupt();
        p->seen_irq = irq;
        p->runs++;
        p->cv.notify_all();
        p->cv.wait(lk, [&] { return !p->hold; });
    }
    return p->answer;
}

TEST(Irq, MsiRunsTheHandlerInInterruptContextOnItsOwnThread)
{
    on_bus b(fake_desc(0x1f5a, 0x50));
    ASSERT_EQ(pci_enable_msi(b.dev), 0);
    irq_probe p;
    ASSERT_EQ(request_irq(b.dev->irq, probe_handler, 0, "t-irq", &p), 0);
    std::thread::id card_thread;
    std::thread card([&] {
        card_thread = std::this_thread::get_id();
        EXPECT_TRUE(plat::pci_raise_msi(b.dev));
    });
    card.join();
    ASSERT_TRUE(eventually([&] { return p.runs.load() == 1; }));
    std::lock_guard<std::mutex> g(p.mu);
    EXPECT_TRUE(p.in_irq.load());
    EXPECT_EQ(p.seen_irq.load(), (int)b.dev->irq);
    EXPECT_NE(p.thread, card_thread);
    EXPECT_NE(p.thread, std::this_thread::get_id());
    EXPECT_FALSE(in_interrupt());
    free_irq(b.dev->irq, &p);
    EXPECT_FALSE(plat::pci_raise_msi(b.dev)); // nothing to run
    pci_disable_msi(b.dev);
}

TEST(Irq, RaisesDuringARunQueueOneMoreRun)
{
    const unsigned line = 200;
    irq_probe p;
    ASSERT_EQ(request_irq(line, probe_handler, 0, "t-irq", &p), 0);
    {
        std::lock_guard<std::mutex> g(p.mu);
        p.hold = true;
    }
    ASSERT_TRUE(plat::irq_raise(line));
    {
        std::unique_lock<std::mutex> lk(p.mu);
        ASSERT_TRUE(p.cv.wait_for(lk, std::chrono::seconds(5), [&] { return p.runs == 1; }));
    }
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(plat::irq_raise(line));
    {
        std::lock_guard<std::mutex> g(p.mu);
        p.hold = false;
        p.cv.notify_all();
    }
    ASSERT_TRUE(eventually([&] { return plat::irq_get_stats(line).runs == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto s = plat::irq_get_stats(line);
    EXPECT_EQ(s.runs, 2u);
    EXPECT_EQ(s.raised, 4u);
    EXPECT_EQ(s.handled, 2u);
    free_irq(line, &p);
}

// Raises from many threads while a run is held coalesce into one more run.
TEST(Irq, ConcurrentRaisesDuringARunMakeOneMoreRun)
{
    const unsigned line = 204;
    irq_probe p;
    ASSERT_EQ(request_irq(line, probe_handler, 0, "t-irq", &p), 0);
    {
        std::lock_guard<std::mutex> g(p.mu);
        p.hold = true;
    }
    ASSERT_TRUE(plat::irq_raise(line));
    ASSERT_TRUE(eventually([&] { return p.runs.load() == 1; }));
    std::vector<std::thread> raisers;
    for (int t = 0; t < 8; t++)
        raisers.emplace_back([&] {
            for (int i = 0; i < 1000; i++)
                plat::irq_raise(line);
        });
    for (auto &r : raisers)
        r.join();
    {
        std::lock_guard<std::mutex> g(p.mu);
        p.hold = false;
        p.cv.notify_all();
    }
    ASSERT_TRUE(eventually([&] { return plat::irq_get_stats(line).runs == 2; }));
    // One more raise makes exactly one more run: nothing else was queued.
    ASSERT_TRUE(plat::irq_raise(line));
    ASSERT_TRUE(eventually([&] { return plat::irq_get_stats(line).runs >= 3; }));
    synchronize_irq(line);
    auto s = plat::irq_get_stats(line);
    EXPECT_EQ(s.runs, 3u);
    EXPECT_EQ(s.raised, 8002u);
    EXPECT_EQ(p.runs.load(), 3);
    free_irq(line, &p);
}

TEST(Irq, SharedLinesCallEveryHandler)
{
    const unsigned line = 201;
    irq_probe a, b, c;
    a.answer = IRQ_NONE;
    ASSERT_EQ(request_irq(line, probe_handler, IRQF_SHARED, "a", &a), 0);
    ASSERT_EQ(request_irq(line, probe_handler, IRQF_SHARED, "b", &b), 0);
    EXPECT_EQ(request_irq(line, probe_handler, 0, "c", &c), -EBUSY);
    ASSERT_TRUE(plat::irq_raise(line));
    ASSERT_TRUE(eventually([&] { return a.runs == 1 && b.runs == 1; }));
    EXPECT_EQ(c.runs, 0);
    free_irq(line, &a);
    ASSERT_TRUE(plat::irq_raise(line));
    ASSERT_TRUE(eventually([&] { return b.runs == 2; }));
    EXPECT_EQ(a.runs, 1);
    free_irq(line, &b);

    ASSERT_EQ(request_irq(line, probe_handler, 0, "c", &c), 0); // exclusive now
    EXPECT_EQ(request_irq(line, probe_handler, IRQF_SHARED, "a", &a), -EBUSY);
    free_irq(line, &c);
}

TEST(Irq, FreeWaitsForARunningHandler)
{
    const unsigned line = 202;
    irq_probe p;
    ASSERT_EQ(request_irq(line, probe_handler, 0, "t-irq", &p), 0);
    {
        std::lock_guard<std::mutex> g(p.mu);
        p.hold = true;
    }
    plat::irq_raise(line);
    {
        std::unique_lock<std::mutex> lk(p.mu);
        ASSERT_TRUE(p.cv.wait_for(lk, std::chrono::seconds(5), [&] { return p.runs == 1; }));
    }
    std::atomic<bool> freed{false};
    std::thread t([&] {
        free_irq(line, &p);
        freed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(freed.load());
    {
        std::lock_guard<std::mutex> g(p.mu);
        p.hold = false;
        p.cv.notify_all();
    }
    t.join();
    EXPECT_TRUE(freed.load());
    EXPECT_FALSE(plat::irq_raise(line));
}

TEST(Irq, Refusals)
{
    ncx_test::manual_clock clk;
    irq_probe p;
    plat::fault_arm("request_irq");
    EXPECT_EQ(request_irq(203, probe_handler, 0, "t", &p), -EBUSY);
    EXPECT_EQ(request_irq(203, nullptr, 0, "t", &p), -EINVAL);
    EXPECT_EQ(request_irq(203, probe_handler, IRQF_SHARED, "t", nullptr), -EINVAL);
    EXPECT_FALSE(plat::irq_raise(203));
}

} // namespace

namespace
{
// Callbacks run for the module that registered them, whoever triggers them.
std::atomic<plat_module *> probe_mod{nullptr}, irq_mod{nullptr};
int ctx_probe(pci_dev *, const pci_device_id *)
{
    probe_mod = plat::current_module();
    return 0;
}
irqreturn_t ctx_isr(int, void *)
{
    irq_mod = plat::current_module();
    return IRQ_HANDLED;
}
const pci_device_id ctx_ids[] = {{PCI_DEVICE(0x1f5a, 0x77)}, {}};
pci_driver ctx_driver = {"t-ctx", ctx_ids, ctx_probe, nullptr};

TEST(ModuleContext, CallbacksRunForTheRegisteringModule)
{
    static char storage; // stands for a loaded module; never dereferenced here
    auto *mod = reinterpret_cast<plat_module *>(&storage);
    {
        plat::module_scope scope(mod);
        ASSERT_EQ(pci_register_driver(&ctx_driver), 0);
        ASSERT_EQ(request_irq(205, ctx_isr, 0, "t-ctx", &storage), 0);
    }
    ASSERT_EQ(plat::current_module(), nullptr);
    {
        on_bus b(fake_desc(0x1f5a, 0x77));
        EXPECT_EQ(probe_mod.load(), mod);
        EXPECT_EQ(plat::current_module(), nullptr);
    }
    ASSERT_TRUE(plat::irq_raise(205));
    ASSERT_TRUE(eventually([] { return irq_mod.load() != nullptr; }));
    EXPECT_EQ(irq_mod.load(), mod);
    free_irq(205, &storage);
    pci_unregister_driver(&ctx_driver);
}
} // namespace

namespace
{
TEST(Irq, SynchronizeWaitsForTheRunningHandler)
{
    const unsigned line = 203;
    irq_probe p;
    p.hold = true;
    ASSERT_EQ(request_irq(line, probe_handler, 0, "t-irq", &p), 0);
    ASSERT_TRUE(plat::irq_raise(line));
    ASSERT_TRUE(eventually([&] { return p.runs.load() == 1; }));
    std::atomic<bool> synced{false};
    std::thread waiter([&] {
        synchronize_irq(line);
        synced = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(synced.load());
    {
        std::lock_guard<std::mutex> g(p.mu);
        p.hold = false;
        p.cv.notify_all();
    }
    waiter.join();
    EXPECT_TRUE(synced.load());
    synchronize_irq(line); // nothing running: at once
    free_irq(line, &p);
}
} // namespace

// Devices leaving the bus: the model's detach hook, surprise removal, removal
// against accesses in flight, and power cuts.
namespace
{
using ncx_test::fake_desc;
using ncx_test::fake_device;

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
    lv.mmio_in_remove = readl(lv.csr);
    u32 v = 0;
    lv.cfg_in_remove = pci_read_config_dword(dev, PCI_VENDOR_ID, &v);
    u8 b;
    lv.dma_in_remove = plat::dma_read(dev, lv.bus, &b, 1);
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
        lv = leave_log{};
        plat::dma_errors_clear();
        ASSERT_EQ(pci_register_driver(&d_driver), 0);
        model.regs[0] = 0x1234;
        model.on_detaching = [&](pci_dev *d) {
            lv.events.push_back("detaching");
            u8 b;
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
    EXPECT_EQ(lv.mmio_in_remove, 0xffffffffu);
    EXPECT_EQ(lv.cfg_in_remove, -EIO);
    EXPECT_EQ(lv.dma_in_remove, -ENODEV);
    EXPECT_EQ(lv.dma_in_detaching, -ENODEV);
    EXPECT_FALSE(plat::pci_raise_msi(dev));
    EXPECT_TRUE(plat::dma_errors().empty()); // a vanished device is no model error
    EXPECT_EQ(plat::dma_live_mappings(), 0u);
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
        model.bcv.wait(lk, [&] { return model.entered; });
    }
    std::atomic<bool> detaching{false}, removed{false};
    model.on_detaching = [&](pci_dev *) { detaching = true; };
    std::thread remover([&] {
        plat::pci_remove_device(dev);
        removed = true;
    });
    ASSERT_TRUE(ncx_test::eventually([&] { return detaching.load(); }));
    // The model is still in use: the removal cannot have finished.
    EXPECT_FALSE(removed.load());
    {
        std::lock_guard<std::mutex> g(model.bm);
        model.release = true;
        model.bcv.notify_all();
    }
    reader.join();
    remover.join();
    EXPECT_EQ(got.load(), 7u);
    EXPECT_EQ(readl(csr), 0xffffffffu); // not the model any more
    iounmap(csr);
}

TEST(PowerCut, FiresAtTheChosenOperationAndStays)
{
    ncx_test::manual_clock clk; // clears the fault points afterwards
    fake_device model;
    pci_dev *dev = plat::pci_add_device(fake_desc(vendor, 0x62), &model);
    ASSERT_NE(dev, nullptr);
    plat::fault_arm("power_cut:program", 1, 2);
    EXPECT_FALSE(plat::pci_power_check(dev, "erase"));
    EXPECT_FALSE(plat::pci_power_check(dev, "program"));
    EXPECT_FALSE(plat::pci_power_check(dev, "program"));
    EXPECT_FALSE(plat::pci_power_lost(dev));
    EXPECT_TRUE(plat::pci_power_check(dev, "program")); // the third program
    EXPECT_TRUE(plat::pci_power_check(dev, "erase"));   // and everything after
    EXPECT_TRUE(plat::pci_power_lost(dev));
    plat::pci_power_restore(dev);
    EXPECT_FALSE(plat::pci_power_check(dev, "program"));
    plat::pci_power_cut(dev);
    EXPECT_TRUE(plat::pci_power_check(dev, "read"));
    plat::pci_power_restore(dev);
    plat::pci_remove_device(dev);
}
} // namespace

// A small device write lands as a response ring's reader expects: the host
// polls the entry's first 16-bit word with an acquire load and clears it;
// it sees the old zero or the whole new entry, never a word of which one
// byte is new (a wrong tag), nor a new tag beside stale words.
TEST_F(dma_fixture, SmallDeviceWritesNeverShowATornFirstWord)
{
    for (const size_t len : {2u, 4u, 8u, 16u}) {
        SCOPED_TRACE(len);
        alignas(16) u8 ring[16] = {};
        const dma_addr_t bus = dma_map_single(nullptr, ring, sizeof ring, DMA_FROM_DEVICE);
        ASSERT_FALSE(dma_mapping_error(nullptr, bus));
        constexpr u32 rounds = 4000;
        // Entry k: every 16-bit word holds k's tag (both bytes non-zero).
        auto tag_of = [](u32 k) { return (u16)(0x0101u + (k % 0xFE) * 0x0101u + (k & 1)); };
        std::atomic<u32> bad{0}, seen{0};
        std::thread host([&] {
            u16 *w = (u16 *)ring;
            for (u32 k = 0; k < rounds;) {
                const u16 v = __atomic_load_n(w, __ATOMIC_ACQUIRE);
                if (!v) continue;
                bool ok = v == tag_of(k);
                for (size_t i = 1; i < len / 2; i++)
                    ok = ok && __atomic_load_n(&w[i], __ATOMIC_RELAXED) == tag_of(k);
                if (!ok) bad.fetch_add(1);
                __atomic_store_n(w, (u16)0, __ATOMIC_RELEASE);
                seen.store(++k, std::memory_order_release);
            }
        });
        for (u32 k = 0; k < rounds; k++) {
            while (seen.load(std::memory_order_acquire) < k) { // a torn tag runs the host ahead
            }
            u16 e[8];
            for (u16 &x : e)
                x = tag_of(k);
            ASSERT_EQ(plat::dma_write(bus, e, len), 0);
        }
        host.join();
        EXPECT_EQ(bad.load(), 0u);
        dma_unmap_single(nullptr, bus, sizeof ring, DMA_FROM_DEVICE);
    }
}
