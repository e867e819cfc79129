// The third-generation card and bare devices on the bus, seen from a driver.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "card/gen3.h"
#include "card/gen3_assembly.h"
#include "card/gen3_factory.h"
#include "card/host.h"
#include "ncx_ids.h"
#include "plat/io.h"
#include "plat/irq.h"
#include "plat/kernel.h"
#include "plat/pci.h"
#include "test_support.h"

namespace {
using namespace ncxcard;

// Drives simulated PCI cards from the host side through a small driver, checking what they expose
// in configuration space, through BAR 0 and by MSI. Cards are attached and the driver registered,
// in either order; a matching card goes through `t_probe`, which records it in `bound_devs`, and
// detaching or unregistering takes it out through `t_remove`. Tests then use the recorded mapping,
// or the interrupt globals that `t_isr` fills in. These globals outlive a test, so the fixture
// resets the list and the counter first and expects the list to be empty at the end. The host
// index table and serial numbering are tested without the driver.
const pci_device_id ids[] = {
    {PCI_DEVICE(NCX_PCI_VENDOR_ID, 0x31), .class_ = 0, .class_mask = 0, .driver_data = 0x20},
    {PCI_DEVICE(NCX_PCI_VENDOR_ID, 0x32), .class_ = 0, .class_mask = 0, .driver_data = 0},
    {PCI_DEVICE(NCX_PCI_VENDOR_ID, 0x40), .class_ = 0, .class_mask = 0, .driver_data = 0},
    {PCI_DEVICE(NCX_PCI_VENDOR_ID, NCX_PCI_DEVICE_GEN3), .class_ = 0, .class_mask = 0,
     .driver_data = 0},
    {},
};

// A minimal driver: maps BAR 0 and takes the MSI, as the bus interface does.
struct bound {
    pci_dev *dev;
    u8 *csr;
    u8 revision;
    // Snapshot taken at probe; a later link change shows only in a fresh `link_status` call.
    u16 lnksta;
};
std::vector<bound> bound_devs;
std::atomic<int> irqs{0};
std::atomic<bool> irq_in_interrupt{false};
std::thread::id irq_thread;

irqreturn_t t_isr(int, void *)
{
    // Stored before the counter goes up. The thread id is not atomic, so a test may read it only
    // after seeing the new count in `irqs`.
    irq_thread = std::this_thread::get_id();
    irq_in_interrupt = in_interrupt();
    irqs++;
    return IRQ_HANDLED;
}

u16 link_status(pci_dev *dev)
{
    u8 pos = 0;
    pci_read_config_byte(dev, PCI_CAPABILITY_LIST, &pos);
    // Capabilities lie above the 0x40-byte standard header, so a smaller pointer, including zero,
    // ends the walk. The limit of 48 stops a list that loops back on itself.
    for (int i = 0; i < 48 && pos >= 0x40; i++) {
        u8 id;
        pci_read_config_byte(dev, pos, &id);
        if (id == PCI_CAP_ID_EXP) {
            u16 v = 0;
            pci_read_config_word(dev, pos + PCI_EXP_LNKSTA, &v);
            return v;
        }
        // The next pointer is the byte after the id. The offset is worked out before the call
        // overwrites `pos`.
        pci_read_config_byte(dev, pos + 1, &pos);
    }
    return 0;
}

int t_probe(pci_dev *dev, const pci_device_id *)
{
    bound b{dev, nullptr, 0, 0};
    pci_read_config_byte(dev, PCI_REVISION_ID, &b.revision);
    b.lnksta = link_status(dev);
    if (pci_enable_device(dev))
        return -EIO;
    b.csr = (u8 *)ioremap_nocache(pci_resource_start(dev, 0), pci_resource_len(dev, 0));
    // The order matters: enabling MSI can change `dev->irq`, so the number is read for
    // `request_irq` only once that has succeeded.
    if (!b.csr || pci_enable_msi(dev) || request_irq(dev->irq, t_isr, 0, "t-card", dev)) {
        pci_disable_device(dev);
        return -ENODEV;
    }
    // Recorded last, so an entry means the mapping and the interrupt are both held and `t_remove`
    // has them to release.
    bound_devs.push_back(b);
    return 0;
}

void t_remove(pci_dev *dev)
{
    for (auto it = bound_devs.begin(); it != bound_devs.end(); ++it)
        if (it->dev == dev) {
            // The handler goes first, while `dev->irq` still names the MSI it was requested on.
            free_irq(dev->irq, dev);
            pci_disable_msi(dev);
            iounmap(it->csr);
            pci_disable_device(dev);
            // Erasing invalidates the iterator, so the loop must be left at once.
            bound_devs.erase(it);
            return;
        }
}

pci_driver t_driver = {"t-card-driver", ids, t_probe, t_remove};

struct card_fixture : ::testing::Test {
    void SetUp() override
    {
        bound_devs.clear();
        irqs = 0;
    }
    // A test that binds cards must unregister the driver or detach them before it ends.
    void TearDown() override { EXPECT_TRUE(bound_devs.empty()); }

    static std::unique_ptr<gen3_card> memory_gen3()
    {
        std::string why;
        auto c = gen3_card::create(gen3_config{}, &why);
        EXPECT_TRUE(c) << why;
        return c;
    }
    // The pointer goes into the vector, so the next probe or remove may invalidate it.
    const bound *find(pci_dev *dev)
    {
        for (const bound &b : bound_devs)
            if (b.dev == dev)
                return &b;
        return nullptr;
    }
};

TEST_F(card_fixture, DriverProbesEveryListedCard)
{
    auto gen3 = memory_gen3();
    bare_card c31(bare_defaults(0x31)), c32(bare_defaults(0x32)), c40(bare_defaults(0x40)),
        c77(bare_defaults(0x77));
    for (pci_card *c : std::initializer_list<pci_card *>{gen3.get(), &c31, &c32, &c40, &c77})
        ASSERT_EQ(c->attach(), 0);
    ASSERT_EQ(pci_register_driver(&t_driver), 0);
    // Five cards are attached, but 0x77 is not in `ids`, so four are bound.
    EXPECT_EQ(bound_devs.size(), 4u);
    for (pci_card *c : std::initializer_list<pci_card *>{gen3.get(), &c31, &c32, &c40})
        EXPECT_NE(find(c->pdev()), nullptr) << c->desc().device;
    EXPECT_EQ(find(c77.pdev()), nullptr);

    // A card that arrives later is probed while it attaches.
    bare_card late(bare_defaults(0x40));
    ASSERT_EQ(late.attach(), 0);
    EXPECT_NE(find(late.pdev()), nullptr);
    late.detach();
    // Detaching ran `t_remove` for the late card alone, taking the count from five back to four.
    EXPECT_EQ(bound_devs.size(), 4u);
    pci_unregister_driver(&t_driver);
}

TEST_F(card_fixture, Gen3ConfigurationSpace)
{
    gen3_config cfg;
    cfg.revision = 7;
    std::string why;
    auto gen3 = gen3_card::create(cfg, &why);
    ASSERT_EQ(gen3->attach(), 0);
    pci_dev *dev = gen3->pdev();
    EXPECT_EQ(dev->vendor, NCX_PCI_VENDOR_ID);
    EXPECT_EQ(dev->device, NCX_PCI_DEVICE_GEN3);
    EXPECT_EQ(pci_resource_flags(dev, 0), IORESOURCE_MEM);
    EXPECT_EQ(pci_resource_len(dev, 0), cfg.bar0_len);
    EXPECT_EQ(pci_resource_len(dev, 2), 0u);
    u16 status;
    pci_read_config_word(dev, PCI_STATUS, &status);
    EXPECT_TRUE(status & PCI_STATUS_CAP_LIST);
    ASSERT_EQ(pci_register_driver(&t_driver), 0);
    ASSERT_EQ(bound_devs.size(), 1u);
    EXPECT_EQ(bound_devs[0].revision, 7);
    EXPECT_EQ(bound_devs[0].lnksta & PCI_EXP_LNKSTA_CLS, 2);        // Gen 2
    EXPECT_EQ((bound_devs[0].lnksta & PCI_EXP_LNKSTA_NLW) >> 4, 8); // x8
    gen3->set_link(1, 4);
    // The width sits above the four speed bits: width 4 and speed 1 give 4 << 4 | 1 = 0x41.
    EXPECT_EQ(link_status(dev), 0x41);
    pci_unregister_driver(&t_driver);
}

TEST_F(card_fixture, RegisterAccessesReachTheCardsHandlers)
{
    auto gen3 = memory_gen3();
    std::atomic<int> reads{0};
    std::vector<std::pair<u64, u64>> writes;
    std::thread::id handler_thread;
    gen3->regs().on(
        0x900, 4,
        [&](u64, unsigned) -> u64 {
            reads++;
            handler_thread = std::this_thread::get_id();
            return 0x10003;
        },
        nullptr);
    // Covers 64 eight-byte registers, 0x2000 up to 0x21ff.
    gen3->regs().on(0x2000, 64 * 8, nullptr, [&](u64 off, u64 val, unsigned) {
        writes.push_back({off, val});
    });
    ASSERT_EQ(gen3->attach(), 0);
    ASSERT_EQ(pci_register_driver(&t_driver), 0);
    ASSERT_EQ(bound_devs.size(), 1u);
    u8 *csr = bound_devs[0].csr;

    EXPECT_EQ(readl(csr + 0x900), 0x10003u);
    EXPECT_EQ(reads, 1);
    // The handler runs inside `readl` on the caller's own thread, so its result is ready when the
    // read returns.
    EXPECT_EQ(handler_thread, std::this_thread::get_id());
    writeq(0xabc000, csr + 0x2000 + 8 * 5);
    ASSERT_EQ(writes.size(), 1u);
    // Handlers get the offset from the start of the BAR, not of their range: 0x2000 + 8 * 5 =
    // 0x2028.
    EXPECT_EQ(writes[0], (std::pair<u64, u64>{0x2028, 0xabc000}));
    EXPECT_EQ(readq(csr + 0x2028), 0u); // no read handler: the store was never written

    // Plain registers keep what is written.
    writel(0x12345678, csr + 0x60000);
    EXPECT_EQ(readl(csr + 0x60000), 0x12345678u);
    EXPECT_EQ(gen3->regs().peek(0x60000, 4), 0x12345678u);
    // Registers are little-endian, so the upper half of 0x12345678 is found two bytes in.
    EXPECT_EQ(readw(csr + 0x60002), 0x1234u);
    pci_unregister_driver(&t_driver);
}

TEST_F(card_fixture, MsiRunsTheDriversHandlerInInterruptContext)
{
    auto gen3 = memory_gen3();
    ASSERT_EQ(gen3->attach(), 0);
    EXPECT_FALSE(gen3->raise_msi()); // the host has not enabled MSI yet
    ASSERT_EQ(pci_register_driver(&t_driver), 0);
    std::thread::id card_thread;
    // Raised from a separate thread so that the check below can tell the handler's thread from the
    // card's.
    std::thread card([&] {
        card_thread = std::this_thread::get_id();
        EXPECT_TRUE(gen3->raise_msi());
    });
    card.join();
    // Delivery may finish after `raise_msi` returns, so the count is polled.
    ASSERT_TRUE(ncx_test::eventually([] { return irqs.load() == 1; }));
    EXPECT_TRUE(irq_in_interrupt.load());
    EXPECT_NE(irq_thread, card_thread);
    pci_unregister_driver(&t_driver);
    // Unregistering ran `t_remove`, which disabled MSI again.
    EXPECT_FALSE(gen3->raise_msi());
}

TEST_F(card_fixture, CardKeepsRaisingWhileItIsRemoved)
{
    auto gen3 = memory_gen3();
    ASSERT_EQ(gen3->attach(), 0);
    ASSERT_EQ(pci_register_driver(&t_driver), 0);
    std::atomic<bool> stop{false};
    std::thread card([&] {
        while (!stop.load())
            gen3->raise_msi();
    });
    // Waiting for a first interrupt makes sure the detach overlaps with a card that is already
    // raising.
    ASSERT_TRUE(ncx_test::eventually([] { return irqs.load() > 0; }));
    gen3->detach(); // the driver's remove frees the interrupt meanwhile
    EXPECT_FALSE(gen3->raise_msi());
    stop = true;
    card.join();
    EXPECT_TRUE(bound_devs.empty());
    pci_unregister_driver(&t_driver);
}

TEST_F(card_fixture, BareDeviceWindowsAndChosenStarts)
{
    bare_config cfg = bare_defaults(0x31);
    cfg.bars[2].start = 0xb2100000; // not on a 32 MB boundary
    bare_card c31(cfg);
    ASSERT_EQ(c31.attach(), 0);
    pci_dev *dev = c31.pdev();
    EXPECT_EQ(pci_resource_flags(dev, 2), IORESOURCE_MEM | IORESOURCE_PREFETCH);
    EXPECT_EQ(pci_resource_start(dev, 2), 0xb2100000u);
    // Rounding down to 32 MB clears the low 25 bits, so 0xb2100000 becomes 0xb2000000, 1 MB below
    // the chosen start.
    EXPECT_EQ(pci_resource_start(dev, 2) & ~(u64)(32 * 1024 * 1024 - 1), 0xb2000000u);
    EXPECT_EQ(pci_resource_len(dev, 2), 0x4000000u);
    bare_card c40(bare_defaults(0x40));
    ASSERT_EQ(c40.attach(), 0);
    EXPECT_EQ(pci_resource_len(c40.pdev(), 2), 0u);
    // A card that is already attached refuses a second attach.
    EXPECT_EQ(c40.attach(), -EEXIST);
}

TEST_F(card_fixture, HostKeepsCardsByIndex)
{
    EXPECT_EQ(host_add(memory_gen3()), 0);
    EXPECT_EQ(host_add(std::make_unique<bare_card>(bare_defaults(0x40))), 1);
    EXPECT_EQ(host_add(std::make_unique<bare_card>(bare_defaults(0x32))), 2);
    EXPECT_EQ(host_remove(1), 0);
    EXPECT_EQ(host_remove(1), -ENOENT);
    EXPECT_EQ(host_add(std::make_unique<bare_card>(bare_defaults(0x31))), 1); // lowest free
    auto list = host_list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].kind, "gen3");
    // Slot 1 now holds the 0x31 card that took the place of the removed 0x40.
    EXPECT_EQ(list[1].device, 0x31);
    EXPECT_EQ(list[1].pci_name, pci_name(host_card(1)->pdev()));
    // The table is shared by the whole process, and leftover cards would shift the indexes other
    // tests get.
    host_remove_all();
    EXPECT_TRUE(host_list().empty());
}

} // namespace

namespace {
// Serial numbers are counted per process; a card found in its image may
// already hold the next one.
TEST(Gen3Assembly, NoTwoCardsOnTheHostShareASerial)
{
    std::string first = ncxcard::gen3_factory_next_serial();
    char next[17];
    // Skips the three-letter prefix and adds one, keeping ten digits: NCX0000000005 gives
    // NCX0000000006, the serial the counter would hand out next.
    snprintf(next, sizeof(next), "NCX%010lu", strtoul(first.c_str() + 3, nullptr, 10) + 1);

    std::string why;
    auto found = ncxcard::gen3_card::create({}, &why);
    ASSERT_TRUE(found) << why;
    ncxcard::gen3_factory_info info;
    info.serial = next;
    ASSERT_EQ(ncxcard::gen3_factory_prepare(*found, info), next);
    // Puts the card holding that serial on the host before another is assembled, so the assembly
    // has a clash to avoid.
    int a = ncxcard::host_add(std::move(found));
    ASSERT_GE(a, 0);

    auto fresh = ncxcard::gen3_assemble({}, &why);
    ASSERT_TRUE(fresh) << why;
    EXPECT_NE(fresh->img().get("serial"), next);
    EXPECT_FALSE(fresh->img().get("serial").empty());
    EXPECT_EQ(ncxcard::host_remove(a), 0);
}
} // namespace
