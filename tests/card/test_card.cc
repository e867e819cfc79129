// The third-generation card model: the card on the bus, its images and its parts.

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
#include "card/gen3_bringup.h"
#include "card/nor_flash.h"
#include "card/regfile.h"
#include "card/image.h"
#include "card/gen3_i2c.h"
#include "card/gen3_ident.h"
#include "card/gen3_legacyq.h"
#include "card/gen3_ports.h"
#include "card/gen3_queues.h"
#include "card/gen3_sram.h"
#include "card/gen3_timers.h"
#include "card/nand_array.h"
#include "hwdef/card_info.h"
#include "hwdef/mc_tables.h"

// The third-generation card and bare devices on the bus, seen from a driver.
namespace {
using namespace ncxcard;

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
    u16 lnksta;
};
std::vector<bound> bound_devs;
std::atomic<int> irqs{0};
std::atomic<bool> irq_in_interrupt{false};
std::thread::id irq_thread;

irqreturn_t t_isr(int, void *)
{
    irq_thread = std::this_thread::get_id();
    irq_in_interrupt = in_interrupt();
    irqs++;
    return IRQ_HANDLED;
}

u16 link_status(pci_dev *dev)
{
    u8 pos = 0;
    pci_read_config_byte(dev, PCI_CAPABILITY_LIST, &pos);
    for (int i = 0; i < 48 && pos >= 0x40; i++) {
        u8 id;
        pci_read_config_byte(dev, pos, &id);
        if (id == PCI_CAP_ID_EXP) {
            u16 v = 0;
            pci_read_config_word(dev, pos + PCI_EXP_LNKSTA, &v);
            return v;
        }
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
    if (!b.csr || pci_enable_msi(dev) || request_irq(dev->irq, t_isr, 0, "t-card", dev)) {
        pci_disable_device(dev);
        return -ENODEV;
    }
    bound_devs.push_back(b);
    return 0;
}

void t_remove(pci_dev *dev)
{
    for (auto it = bound_devs.begin(); it != bound_devs.end(); ++it)
        if (it->dev == dev) {
            free_irq(dev->irq, dev);
            pci_disable_msi(dev);
            iounmap(it->csr);
            pci_disable_device(dev);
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
    void TearDown() override { EXPECT_TRUE(bound_devs.empty()); }

    static std::unique_ptr<gen3_card> memory_gen3()
    {
        std::string why;
        auto c = gen3_card::create(gen3_config{}, &why);
        EXPECT_TRUE(c) << why;
        return c;
    }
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
    EXPECT_EQ(bound_devs.size(), 4u);
    for (pci_card *c : std::initializer_list<pci_card *>{gen3.get(), &c31, &c32, &c40})
        EXPECT_NE(find(c->pdev()), nullptr) << c->desc().device;
    EXPECT_EQ(find(c77.pdev()), nullptr);

    // A card that arrives later is probed while it attaches.
    bare_card late(bare_defaults(0x40));
    ASSERT_EQ(late.attach(), 0);
    EXPECT_NE(find(late.pdev()), nullptr);
    late.detach();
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
    gen3->regs().on(0x2000, 64 * 8, nullptr, [&](u64 off, u64 val, unsigned) {
        writes.push_back({off, val});
    });
    ASSERT_EQ(gen3->attach(), 0);
    ASSERT_EQ(pci_register_driver(&t_driver), 0);
    ASSERT_EQ(bound_devs.size(), 1u);
    u8 *csr = bound_devs[0].csr;

    EXPECT_EQ(readl(csr + 0x900), 0x10003u);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(handler_thread, std::this_thread::get_id());
    writeq(0xabc000, csr + 0x2000 + 8 * 5);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], (std::pair<u64, u64>{0x2028, 0xabc000}));
    EXPECT_EQ(readq(csr + 0x2028), 0u); // no read handler: the store was never written

    // Plain registers keep what is written.
    writel(0x12345678, csr + 0x60000);
    EXPECT_EQ(readl(csr + 0x60000), 0x12345678u);
    EXPECT_EQ(gen3->regs().peek(0x60000, 4), 0x12345678u);
    EXPECT_EQ(readw(csr + 0x60002), 0x1234u);
    pci_unregister_driver(&t_driver);
}

// A thread keeps its recent register lookups: each must give way to a
// handler installed since (from this thread or one it joined), and a file's
// answers must never serve another file at the same offset.
TEST(Regfile, LookupsFollowEveryChangeAndStayWithTheirFile)
{
    auto value = [](u64 v) { return [v](u64, unsigned) -> u64 { return v; }; };
    ncxcard::regfile a(4096), b(4096);
    a.poke(0x80, 0x11, 4);
    b.poke(0x80, 0x22, 4);
    EXPECT_EQ(a.read(0x80, 4), 0x11u);
    EXPECT_EQ(b.read(0x80, 4), 0x22u);

    a.on(0x80, 4, value(0xa1), nullptr);
    EXPECT_EQ(a.read(0x80, 4), 0xa1u);
    EXPECT_EQ(b.read(0x80, 4), 0x22u);
    b.on(0x80, 4, value(0xb1), nullptr);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(a.read(0x80, 4), 0xa1u);
        EXPECT_EQ(b.read(0x80, 4), 0xb1u);
    }

    std::thread([&] { a.on(0x80, 4, value(0xa2), nullptr); }).join();
    EXPECT_EQ(a.read(0x80, 4), 0xa2u);
    a.on(0x7c, 8, nullptr, nullptr); // overlaps: back to storage
    EXPECT_EQ(a.read(0x80, 4), 0x11u);
    EXPECT_EQ(b.read(0x80, 4), 0xb1u);

    // A file made where another was gets nothing of the old one's.
    for (int i = 0; i < 4; i++) {
        auto c = std::make_unique<ncxcard::regfile>(4096);
        c->poke(0x80, 0x30 + i, 4);
        EXPECT_EQ(c->read(0x80, 4), 0x30u + i);
        c->on(0x80, 4, value(0xc0 + i), nullptr);
        EXPECT_EQ(c->read(0x80, 4), 0xc0u + i);
    }
}

TEST_F(card_fixture, MsiRunsTheDriversHandlerInInterruptContext)
{
    auto gen3 = memory_gen3();
    ASSERT_EQ(gen3->attach(), 0);
    EXPECT_FALSE(gen3->raise_msi()); // the host has not enabled MSI yet
    ASSERT_EQ(pci_register_driver(&t_driver), 0);
    std::thread::id card_thread;
    std::thread card([&] {
        card_thread = std::this_thread::get_id();
        EXPECT_TRUE(gen3->raise_msi());
    });
    card.join();
    ASSERT_TRUE(ncx_test::eventually([] { return irqs.load() == 1; }));
    EXPECT_TRUE(irq_in_interrupt.load());
    EXPECT_NE(irq_thread, card_thread);
    pci_unregister_driver(&t_driver);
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
    EXPECT_EQ(pci_resource_start(dev, 2) & ~(u64)(32 * 1024 * 1024 - 1), 0xb2000000u);
    EXPECT_EQ(pci_resource_len(dev, 2), 0x4000000u);
    bare_card c40(bare_defaults(0x40));
    ASSERT_EQ(c40.attach(), 0);
    EXPECT_EQ(pci_resource_len(c40.pdev(), 2), 0u);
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
    EXPECT_EQ(list[1].device, 0x31);
    EXPECT_EQ(list[1].pci_name, pci_name(host_card(1)->pdev()));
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
    snprintf(next, sizeof(next), "NCX%010lu", strtoul(first.c_str() + 3, nullptr, 10) + 1);

    std::string why;
    auto found = ncxcard::gen3_card::create({}, &why);
    ASSERT_TRUE(found) << why;
    ncxcard::gen3_factory_info info;
    info.serial = next;
    ASSERT_EQ(ncxcard::gen3_factory_prepare(*found, info), next);
    int a = ncxcard::host_add(std::move(found));
    ASSERT_GE(a, 0);

    auto fresh = ncxcard::gen3_assemble({}, &why);
    ASSERT_TRUE(fresh) << why;
    EXPECT_NE(fresh->img().get("serial"), next);
    EXPECT_FALSE(fresh->img().get("serial").empty());
    EXPECT_EQ(ncxcard::host_remove(a), 0);
}
} // namespace

// Card images: blobs in memory and in folders, and a card that finds its
// state again in its folder.
namespace {
using namespace ncxcard;
namespace fs = std::filesystem;

struct temp_dir {
    fs::path path;
    temp_dir()
    {
        char tmpl[] = "/tmp/ncx-card-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { fs::remove_all(path); }
    std::string sub(const char *name) const { return (path / name).string(); }
};

u64 disk_bytes(const std::string &file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? (u64)st.st_blocks * 512 : ~0ull;
}

// The same behaviour in memory and in a folder.
class blob_kinds : public ::testing::TestWithParam<bool> {
  protected:
    temp_dir tmp;
    std::unique_ptr<image> img;
    void SetUp() override
    {
        img = GetParam() ? image::open(tmp.sub("img"), nullptr) : std::make_unique<image>();
        ASSERT_TRUE(img);
    }
};

TEST_P(blob_kinds, UnwrittenReadsFillAndWritesLand)
{
    blob *b = img->get_blob("nand", 1ull << 32, 0xff, 4096);
    ASSERT_NE(b, nullptr);
    u8 buf[16];
    ASSERT_TRUE(b->read(123456789, buf, sizeof(buf)));
    EXPECT_EQ(buf[0], 0xff);
    EXPECT_EQ(buf[15], 0xff);
    const char text[] = "across a chunk boundary";
    ASSERT_TRUE(b->write((1ull << 30) + 4090, text, sizeof(text)));
    char back[sizeof(text)];
    b->read((1ull << 30) + 4090, back, sizeof(back));
    EXPECT_STREQ(back, text);
    u8 around[2];
    b->read((1ull << 30) + 4088, around, 2); // rest of a written chunk keeps the fill
    EXPECT_EQ(around[0], 0xff);
    EXPECT_EQ(b->chunks_written(), 2u);

    EXPECT_TRUE(b->discard(1ull << 30, 8192));
    b->read((1ull << 30) + 4090, back, sizeof(back));
    EXPECT_EQ((u8)back[0], 0xff);
    EXPECT_EQ(b->chunks_written(), 0u);

    EXPECT_FALSE(b->write((1ull << 32) - 2, text, 4)); // cut at the end
    b->read((1ull << 32) - 2, back, 2);
    EXPECT_EQ(back[1], text[1]);
}

INSTANTIATE_TEST_SUITE_P(Card, blob_kinds, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "folder" : "memory"; });

TEST(Image, FolderBlobsAreSparseAndSurviveReopening)
{
    temp_dir tmp;
    std::string dir = tmp.sub("card0");
    {
        auto img = image::open(dir, nullptr);
        ASSERT_TRUE(img);
        EXPECT_TRUE(img->created());
        img->set("kind", "test");
        blob *b = img->get_blob("big", 1ull << 34, 0xff);
        u64 v = 0x0123456789abcdef;
        b->write(1ull << 33, &v, sizeof(v));
    }
    EXPECT_LT(disk_bytes(dir + "/big.bin"), 1u << 20); // 16 GB with one chunk written
    auto img = image::open(dir, nullptr);
    ASSERT_TRUE(img);
    EXPECT_FALSE(img->created());
    EXPECT_EQ(img->get("kind"), "test");
    blob *b = img->get_blob("big", 1ull << 34, 0xff);
    u64 v = 0;
    b->read(1ull << 33, &v, sizeof(v));
    EXPECT_EQ(v, 0x0123456789abcdefu);
    EXPECT_TRUE(b->chunk_written((1ull << 33) / 4096));
}

// A discard over written and unwritten chunks, ending inside one: every
// whole chunk it covers reads as fill and gives its space back, a partly
// covered one keeps the rest of its data, and a chunk past it is untouched.
TEST(Image, ADiscardFreesTheChunksItCoversAndKeepsTheRest)
{
    temp_dir tmp;
    std::string dir = tmp.sub("card0");
    auto img = image::open(dir, nullptr);
    ASSERT_TRUE(img);
    blob *b = img->get_blob("nor", 64 * 4096, 0xff, 4096);
    ASSERT_NE(b, nullptr);
    std::vector<u8> data(4096);
    for (u64 c : {0, 1, 2, 4, 5, 6, 7}) {
        std::fill(data.begin(), data.end(), (u8)(0x10 + c));
        ASSERT_TRUE(b->write(c * 4096, data.data(), data.size()));
    }
    const u64 before = disk_bytes(dir + "/nor.bin");
    EXPECT_TRUE(b->discard(0, 5 * 4096 + 100)); // chunks 0 to 4, 100 bytes of 5
    for (u64 c : {0, 1, 2, 3, 4}) {
        EXPECT_FALSE(b->chunk_written(c)) << c;
        u8 v = 0;
        b->read(c * 4096 + 17, &v, 1);
        EXPECT_EQ(v, 0xff) << c;
    }
    u8 v[2] = {};
    b->read(5 * 4096 + 99, v, 2);
    EXPECT_EQ(v[0], 0xff);
    EXPECT_EQ(v[1], 0x15);
    b->read(6 * 4096, v, 1);
    EXPECT_EQ(v[0], 0x16);
    EXPECT_EQ(b->chunks_written(), 3u);
    EXPECT_LE(disk_bytes(dir + "/nor.bin") + 4 * 4096, before);
}

TEST(Image, ABlobKeptWithAnotherShapeIsRefusedAndKept)
{
    temp_dir tmp;
    std::string dir = tmp.sub("card0");
    {
        auto img = image::open(dir, nullptr);
        u8 v = 1;
        img->get_blob("nor", 1 << 20, 0xff)->write(0, &v, 1);
    }
    auto img = image::open(dir, nullptr);
    std::string why;
    EXPECT_EQ(img->get_blob("nor", 1 << 20, 0x00, 4096, &why), nullptr);
    EXPECT_NE(why.find("nor.map"), std::string::npos) << why;
    EXPECT_EQ(img->get_blob("nor", 1 << 19, 0xff, 4096, &why), nullptr); // smaller
    // A larger one keeps the data.
    blob *b = img->get_blob("nor", 1 << 21, 0xff, 4096, &why);
    ASSERT_NE(b, nullptr) << why;
    u8 v = 0;
    b->read(0, &v, 1);
    EXPECT_EQ(v, 1);
}

// Registers are the card's power-on state; only the flash is kept.
TEST(Image, ReopenedGen3CardStartsWithPowerOnRegistersAndItsNor)
{
    temp_dir tmp;
    gen3_config cfg;
    cfg.image_dir = tmp.sub("card0");
    cfg.revision = 5;
    std::string why;
    {
        auto c = gen3_assemble(cfg, &why);
        ASSERT_TRUE(c) << why;
        ASSERT_EQ(c->attach(), 0);
        auto *csr = (u8 *)ioremap_nocache(pci_resource_start(c->pdev(), 0), 0x1000);
        writel(0xfeedf00d, csr + 0x40);
        writel(0x7, csr + 0x900); // over the board id
        iounmap(csr);
        u16 w = 0x4242;
        c->nor()->unlock(0x900000);
        ASSERT_TRUE(c->nor()->program(0x900000, &w, 1));
    }
    cfg.revision = 1; // the image's own settings win
    auto c = gen3_assemble(cfg, &why);
    ASSERT_TRUE(c) << why;
    EXPECT_FALSE(c->img().created());
    EXPECT_EQ(c->config().revision, 5);
    EXPECT_EQ(c->regs().peek(0x40, 4), 0u);
    EXPECT_EQ(c->regs().peek(0x900, 4), GEN3_BOARD_REV);
    u16 w = 0;
    c->nor()->read_word(0x900000, &w);
    EXPECT_EQ(w, 0x4242);
    EXPECT_FALSE(fs::exists(cfg.image_dir + "/regs.bin"));

    // A folder that holds another kind of card is refused.
    c->img().set("kind", "gen2");
    c.reset();
    EXPECT_FALSE(gen3_card::create(cfg, &why));
    EXPECT_NE(why.find("gen2"), std::string::npos);
}

// ---- image safety

void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string read_file(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return "<none>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// The factory's serial record block of a nor.bin.
std::string records(const std::string &bin)
{
    std::string s(4096, 0);
    FILE *f = fopen(bin.c_str(), "r");
    if (!f) return "<none>";
    fseek(f, 0x180000, SEEK_SET);
    s.resize(fread(s.data(), 1, s.size(), f));
    fclose(f);
    return s;
}

// A card whose NOR holds the factory records, then `damage` done to its
// folder: the card is refused with the file named, and nor.bin is kept.
struct damage_case {
    const char *name;
    std::function<void(const std::string &dir)> damage;
    const char *named; // file the reason names
};

class nor_files : public ::testing::TestWithParam<damage_case> {};

TEST_P(nor_files, DamagedNorFilesRefuseTheCardAndKeepItsData)
{
    temp_dir tmp;
    gen3_config cfg;
    cfg.image_dir = tmp.sub("card0");
    std::string why;
    ASSERT_TRUE(gen3_assemble(cfg, &why)) << why;
    const std::string bin = cfg.image_dir + "/nor.bin";
    const u64 used = disk_bytes(bin);
    ASSERT_GT(used, 0u);
    GetParam().damage(cfg.image_dir);
    const std::string before = records(bin);

    EXPECT_FALSE(gen3_assemble(cfg, &why));
    EXPECT_NE(why.find(GetParam().named), std::string::npos) << why;
    EXPECT_NE(why.find(cfg.image_dir), std::string::npos) << why;
    if (fs::is_regular_file(bin)) {
        EXPECT_EQ(disk_bytes(bin), used);
        EXPECT_TRUE(records(bin) == before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Image, nor_files,
    ::testing::Values(
        damage_case{"MapMissing", [](const std::string &d) { fs::remove(d + "/nor.map"); },
                    "nor.map"},
        damage_case{"MapDamaged", [](const std::string &d) { write_file(d + "/nor.map", "junk"); },
                    "nor.map"},
        damage_case{"MapBitsCleared",
                    [](const std::string &d) {
                        // The header intact, no chunk listed: the card would
                        // come up blank and write over nor.bin.
                        std::string map = read_file(d + "/nor.map");
                        std::fill(map.begin() + 24, map.end(), '\0');
                        write_file(d + "/nor.map", map);
                    },
                    "nor.map"},
        damage_case{"DataMissing", [](const std::string &d) { fs::remove(d + "/nor.bin"); },
                    "nor.bin"},
        damage_case{"DataUnopenable",
                    [](const std::string &d) {
                        fs::rename(d + "/nor.bin", d + "/nor.old");
                        fs::create_directory(d + "/nor.bin");
                    },
                    "nor.bin"}),
    [](const auto &info) { return std::string(info.param.name); });

// A process killed at any step of making a card's image (injected: the
// image's step hook ends a child process there) leaves a folder that the
// next start opens as a whole card: its description, its factory records
// (die ids before the serial record) and its NAND.
namespace kill_steps
{
std::atomic<int> seen{0}, kill_at{-1};
std::vector<std::string> names;
void hook(const char *step)
{
    if (seen++ == kill_at.load()) _exit(77);
    if (kill_at.load() < 0) names.push_back(step);
}
} // namespace kill_steps

void expect_whole_card(gen3_card &c)
{
    EXPECT_EQ(c.img().get("kind"), "gen3");
    const std::string serial = c.img().get("serial");
    ASSERT_FALSE(serial.empty());
    char sn[17] = {};
    c.nor()->inspect(GEN3_NOR_SERIAL_INFO + 84, sn, 16);
    EXPECT_EQ(serial, sn);
    u8 id[32];
    c.nor()->inspect(GEN3_NOR_DIEID, id, sizeof(id));
    u8 want[16];
    gen3_factory_die_id(serial, 0, 0, 0, 0, want, 16);
    EXPECT_EQ(memcmp(id, want, 16), 0);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(id[16 + i], (u8)~id[i]);
    std::vector<u8> page(c.nand()->geometry().page_bytes(), 0x5A), back(page.size());
    EXPECT_EQ(c.nand()->program(3, 1, 1, 0, page, 0).result, nand_result::ok);
    EXPECT_EQ(c.nand()->read(3, 1, 1, 0, back, 0).result, nand_result::ok);
}

TEST(Image, AKillAtAnyStepOfItsMakingLeavesAnImageThatOpens)
{
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    using namespace kill_steps;
    std::string why;
    gen3_config cfg;
    image_set_step_hook(hook);
    int total = 0;
    {
        temp_dir tmp;
        cfg.image_dir = tmp.sub("card0");
        ASSERT_TRUE(gen3_assemble(cfg, &why)) << why;
        total = seen.load();
    }
    // Description, NOR files, records, NAND files: each made, written, put
    // in place; chunks written before they are listed.
    ASSERT_GE(total, 15);
    for (int k = 0; k < total; k++) {
        SCOPED_TRACE("killed at step " + std::to_string(k) + ": " + names[k]);
        temp_dir tmp;
        cfg.image_dir = tmp.sub("card0");
        seen = 0;
        kill_at = k;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            gen3_assemble(cfg, nullptr);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 77) << status;
        kill_at = -1;
        auto c = gen3_assemble(cfg, &why);
        ASSERT_TRUE(c) << why;
        ASSERT_NO_FATAL_FAILURE(expect_whole_card(*c));
    }
    image_set_step_hook(nullptr);
    // An empty description, as a making cut short used to leave, is a new card.
    temp_dir tmp;
    cfg.image_dir = tmp.sub("card0");
    fs::create_directories(cfg.image_dir);
    write_file(cfg.image_dir + "/card.conf", "");
    auto c = gen3_assemble(cfg, &why);
    ASSERT_TRUE(c) << why;
    EXPECT_TRUE(c->img().created());
    expect_whole_card(*c);
}

// A kept SRAM holds its disk room from the start and through every clear:
// a page given back could not be touched again once the host's disk has
// filled up (the process would die of SIGBUS, not fail an operation).
TEST(Image, AKeptSramHoldsItsRoomThroughAClear)
{
    temp_dir tmp;
    const std::string path = (tmp.path / "sram.dat").string();
    ncxcard::gen3_sram s(2, 3);
    std::string why;
    ASSERT_TRUE(s.keep_in(path, 100, &why)) << why;
    auto held = [&] {
        struct stat st{};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return (u64)st.st_blocks * 512 >= (u64)st.st_size;
    };
    EXPECT_TRUE(held());
    std::memset(s.at(1, 2).data(), 0x5A, ncxcard::gen3_sram::bytes);
    s.clear();
    EXPECT_TRUE(held());
    for (u32 sl = 0; sl < 2; sl++)
        for (u32 ch = 0; ch < 3; ch++)
            for (u8 b : s.at(sl, ch))
                ASSERT_EQ(b, 0) << sl << "/" << ch;
}

TEST(Image, AFolderServesOneCardAtATime)
{
    temp_dir tmp;
    gen3_config cfg;
    cfg.image_dir = tmp.sub("card0");
    std::string why;
    auto first = gen3_assemble(cfg, &why);
    ASSERT_TRUE(first) << why;
    EXPECT_FALSE(gen3_assemble(cfg, &why));
    EXPECT_NE(why.find("in use"), std::string::npos) << why;
    EXPECT_NE(why.find(cfg.image_dir), std::string::npos) << why;
    EXPECT_FALSE(image::open(cfg.image_dir, &why));
    EXPECT_NE(why.find("held by process " + std::to_string(getpid())), std::string::npos) << why;
    first.reset();
    EXPECT_TRUE(gen3_assemble(cfg, &why)) << why;
}

// A process that ended can still hold its lock a moment after it was
// reaped (the kernel drops a mapped file's last reference late). Here a
// child takes the folder's lock and ends while a process it started keeps
// the locked file open a little longer: the next card waits for the lock
// rather than refusing an image nobody alive is using.
TEST(Image, ALockLeftByAnEndedProcessIsWaitedFor)
{
    temp_dir tmp;
    const std::string dir = tmp.sub("card0");
    fs::create_directories(dir);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
        if (fork() == 0) {
            // Holds the locked file without being the lock's listed owner.
            if (write(ready[1], "x", 1) != 1) _exit(1);
            usleep(300000);
            _exit(0);
        }
        _exit(0);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string why;
    EXPECT_TRUE(image::open(dir, &why)) << why;
}

TEST(Image, SecondUserOfAHostFolderIsRefused)
{
    temp_dir tmp;
    std::string host = tmp.sub("ncx-host");
    std::string why;
    ASSERT_EQ(host_boot(host, &why), 1) << why;
    EXPECT_LT(host_boot(host, &why), 0);
    EXPECT_NE(why.find("in use"), std::string::npos) << why;
    EXPECT_EQ(host_list().size(), 1u);
    host_remove_all();
}

TEST(Image, FilesAreNeverOpenedThroughLinks)
{
    temp_dir tmp;
    const std::string victim = tmp.sub("victim");
    write_file(victim, "keep me");

    // A link in place of an image file.
    gen3_config cfg;
    cfg.image_dir = tmp.sub("card0");
    fs::create_directories(cfg.image_dir);
    fs::create_symlink(victim, cfg.image_dir + "/nor.bin");
    std::string why;
    EXPECT_FALSE(gen3_assemble(cfg, &why));
    EXPECT_NE(why.find("nor.bin"), std::string::npos) << why;
    EXPECT_EQ(read_file(victim), "keep me");

    // A link as the description.
    cfg.image_dir = tmp.sub("card1");
    fs::create_directories(cfg.image_dir);
    fs::create_symlink(victim, cfg.image_dir + "/card.conf");
    EXPECT_FALSE(gen3_assemble(cfg, &why));
    EXPECT_NE(why.find("card.conf"), std::string::npos) << why;
    EXPECT_EQ(read_file(victim), "keep me");

    // A link as the image folder itself.
    const std::string real = tmp.sub("real");
    fs::create_directories(real);
    cfg.image_dir = tmp.sub("card2");
    fs::create_directory_symlink(real, cfg.image_dir);
    EXPECT_FALSE(gen3_assemble(cfg, &why));
    EXPECT_NE(why.find("card2"), std::string::npos) << why;
    EXPECT_TRUE(fs::is_empty(real));
}

TEST(Image, HostFolderGetsOneCardAndFindsItAgain)
{
    temp_dir tmp;
    std::string host = tmp.sub("ncx-host");
    std::string why;
    ASSERT_EQ(host_boot(host, &why), 1) << why;
    auto list = host_list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, "gen3");
    EXPECT_EQ(list[0].image_dir, host + "/card0");
    EXPECT_TRUE(host_card(list[0].index)->img().created());
    host_remove_all();

    ASSERT_EQ(host_boot(host, &why), 1) << why;
    EXPECT_FALSE(host_card(host_list()[0].index)->img().created());
    host_remove_all();
}

} // namespace

// The third-generation card's parts, its power and its NAND layout.
namespace
{
using namespace ncxcard;
using ports = gen3_ports;

std::unique_ptr<gen3_card> assembled()
{
    std::string why;
    auto c = gen3_assemble({}, &why);
    EXPECT_TRUE(c) << why;
    return c;
}

// The driver's side of a meta-slice port, straight on the register file.
struct port_driver {
    gen3_card &card;
    unsigned meta = 0;
    u64 base() const { return ports::PORT_STRIDE * meta; }
    void store(u32 addr, u32 data) { card.regs().write(base() + ports::DIRECT_WRITE, (u64)data << 32 | addr, 8); }
    u64 load(u32 addr)
    {
        card.regs().write(base() + ports::DIRECT_READ_ADDR, addr, 8);
        return card.regs().read(base() + ports::DIRECT_READ_DATA, 8);
    }
    void set_reg(unsigned num, u32 v) { store(num << 6, v); }
    u32 reg(unsigned num) { return (u32)load(num << 6); }
    // Loads the run-time program of family 0 into a channel's IMEM.
    void load_program(unsigned ch)
    {
        const u8 *img = ncx_hw::mc_imem_images[0];
        for (unsigned w = 0; w < 256; w++)
            store(0x200000 | ch << 14 | w << 6, ncx_hw::mc_imem_word(img, (int)w));
    }
    static u32 offset_of(int instr)
    {
        const u8 *remap = ncx_hw::mc_imem_images[1];
        for (s32 k = 0; k < ncx_hw::mc_count(remap); k++)
            if ((int)ncx_hw::mc_le32(remap + UCODE_HDR_LEN + 8 * k) == instr)
                return ncx_hw::mc_le32(remap + UCODE_HDR_LEN + 8 * k + 4);
        return 0xFF;
    }
    // Runs an instruction; the status of slice a of the pair.
    u32 run(int instr, unsigned ch, unsigned sub, u32 unit)
    {
        const unsigned w = card.layout().row_width;
        set_reg(ports::REG_DMA_CONTROL + ports::CHAN_REGS * ch, offset_of(instr) << 16);
        set_reg(ports::REG_DMA_DESCRIPTOR + ports::CHAN_REGS * ch,
                0x80000000u | sub << (w - 2) | unit);
        return reg(ports::REG_SUBCHAN_STATUS0 + 16 * sub + ports::CHAN_REGS * ch);
    }
};

// Just enough of a NAND array to see what the ports ask of it.
struct fake_nand : nand_array {
    struct op {
        nand_op what;
        u32 die, block, page;
    };
    nand_geometry geo;
    std::vector<op> ops;
    bool cut = false;
    nand_result answer = nand_result::ok;

    explicit fake_nand(const nand_geometry &g) : geo(g) {}
    const nand_geometry &geometry() const override { return geo; }
    nand_done read(u32 die, u32 block, u32, u32 page, std::span<u8> out, u64,
                   std::span<nand_result>) override
    {
        ops.push_back({nand_op::read, die, block, page});
        for (size_t i = 0; i < out.size(); i++)
            out[i] = (u8)(i * 7 + page);
        return {answer, 0};
    }
    nand_done program(u32, u32, u32, u32, std::span<const u8>, u64, std::span<nand_result>) override
    {
        return {nand_result::program_failed, 0};
    }
    nand_done erase(u32 die, u32 block, u32, u64, std::span<nand_result>) override
    {
        ops.push_back({nand_op::erase, die, block, 0});
        return {answer, 0};
    }
    u64 transfer(u32, u32, u64 start) override { return start; }
    nand_block_info block_info(u32, u32) const override { return {}; }
    void mark_grown_bad(u32, u32) override {}
    void set_timing(const nand_timing &) override {}
    nand_timing timing() const override { return {}; }
    nand_counters counters() const override { return {}; }
    int add_fault(const nand_fault &) override { return 0; }
    void clear_fault(int) override {}
    void clear_faults() override {}
    void cut_power_at(nand_op, u64, nand_cut_reach) override {}
    void cut_power_now(nand_cut_reach) override { cut = true; }
    void power_on() override { cut = false; }
    bool powered() const override { return !cut; }
    void on_cut(std::function<void()>) override {}
    void on_hold_up(std::function<u64()>) override {}
    void tear_programs_at_cut(bool) override {}
    nand_cut_info last_cut() const override { return {}; }
    std::vector<std::string> model_error_log() const override { return {}; }
};

TEST(Gen3Parts, AssembledCardOwnsEveryPart)
{
    auto c = assembled();
    EXPECT_NE(c->nor(), nullptr);
    EXPECT_NE(c->ports(), nullptr);
    EXPECT_NE(c->legacyq(), nullptr);
    EXPECT_NE(c->queues(), nullptr);
    EXPECT_NE(c->i2c(), nullptr);
    EXPECT_NE(c->timers(), nullptr);
    EXPECT_NE(c->bringup(), nullptr);
    ASSERT_NE(c->nand(), nullptr);
    EXPECT_NE(c->engine(), nullptr);
    ASSERT_NE(gen3_engine_of(*c), nullptr);
    EXPECT_TRUE(gen3_engine_of(*c)->running());
    EXPECT_EQ(c->nand()->geometry().dies, c->layout().nand.dies);
    EXPECT_EQ(c->nand()->geometry().blocks, c->layout().nand.blocks);
    // The lookups are the card's own parts.
    EXPECT_EQ(gen3_ports_of(*c), c->ports());
    EXPECT_EQ(gen3_timers_of(*c), c->timers());
    EXPECT_EQ(&gen3_legacyq_attach(*c, 1), c->legacyq());
    EXPECT_EQ(gen3_i2c(*c), c->i2c());
    EXPECT_EQ(c->sram().slices(), 12u);
    EXPECT_EQ(c->sram().channels(), 4u);
}

TEST(Gen3Parts, PortsAndLegacyQueueShareTheOneSram)
{
    auto c = assembled();
    port_driver d{*c, 1}; // slices 2 and 3
    d.store(0x800000 | 2u << 21 | 5u << 6, 0xA1B2C3D4);
    for (unsigned s : {2u, 3u}) {
        u32 w;
        memcpy(&w, c->sram().at(s, 2).data() + 20, 4);
        EXPECT_EQ(w, 0xA1B2C3D4u) << s;
        EXPECT_EQ(c->legacyq()->sram(0, s, 2).size(), gen3_sram::bytes);
        memcpy(&w, c->legacyq()->sram(0, s, 2).data() + 20, 4);
        EXPECT_EQ(w, 0xA1B2C3D4u) << s;
    }
    // What the legacy queue side writes, the port reads.
    c->legacyq()->fill_sram(0, 2, 0, 0x5A);
    EXPECT_EQ(d.load(0x800000 | 0u << 21 | 9u << 6) & 0xFFFFFFFF, 0x5A5A5A5Au);
    // Past the SRAM nothing is kept.
    const u32 past = gen3_sram::bytes / 4;
    d.store(0x800000 | 2u << 21 | past << 6, 0xFFFFFFFF);
    EXPECT_EQ(d.load(0x800000 | 2u << 21 | past << 6), 0u);
}

// Every card-information row's identification bytes decode back to its
// sizes; the ports place the subchannel with the same row width.
TEST(Gen3Layout, IdentBytesDecodeToEveryRowsGeometry)
{
    auto c = assembled();
    for (const auto &row : ncx_hw::cardinfo) {
        if (!row.dbid) continue; // no card answers with the placeholder row
        gen3_ident_set_dbid(*c, row.dbid);
        const gen3_layout &l = c->layout();
        SCOPED_TRACE(row.part_name);
        EXPECT_EQ(l.die_bytes, row.die_size);
        EXPECT_EQ(l.page_bytes, row.page_size);
        EXPECT_EQ(l.row_width, (unsigned)__builtin_ctzll(4 * row.die_size) - 9);
        EXPECT_EQ(l.nand.sectors_per_page, row.page_size / 512);
        EXPECT_EQ((u64)l.nand.blocks * l.nand.pages_per_block * l.page_bytes, row.die_size);
        EXPECT_LE(l.nand.pages_per_block, 256u);
        EXPECT_EQ(l.nand.planes, row.planes ? row.planes : 1u);
        EXPECT_EQ(l.nand.dies, 12u * 4 * row.subchannels_per_channel);
    }
    EXPECT_EQ(gen3_row_width(*c), c->layout().row_width);
}

// A test geometry caps the pages of an erase block; the die keeps its size
// and the row's smallest block is the floor.
TEST(Gen3Layout, ImageCapsThePagesOfAnEraseBlock)
{
    auto c = assembled();
    gen3_ident_set_dbid(*c, 0x06000000);
    const struct {
        const char *cap;
        u32 pages;
    } cases[] = {{"", 128}, {"64", 64}, {"32", 32}, {"1", 16}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.cap);
        c->img().set("eb_pages", k.cap);
        c->update_layout();
        const gen3_layout &l = c->layout();
        EXPECT_EQ(l.nand.pages_per_block, k.pages);
        EXPECT_EQ((u64)l.nand.blocks * l.nand.pages_per_block * l.page_bytes, l.die_bytes);
    }
}

// The same geometry asked for by the card's config: a new image keeps it,
// and an image that exists keeps its own whatever the config says.
TEST(Gen3Layout, ConfigGivesANewImageItsTestGeometry)
{
    temp_dir t;
    gen3_config cfg;
    cfg.image_dir = t.sub("img");
    cfg.dbid = 0x06000000;
    cfg.eb_pages = 32;
    std::string why;
    {
        auto c = gen3_assemble(cfg, &why);
        ASSERT_TRUE(c) << why;
        EXPECT_EQ(c->layout().nand.pages_per_block, 32u);
        EXPECT_EQ(c->layout().dbid, 0x06000000u);
    }
    cfg.eb_pages = 64;
    auto c = gen3_assemble(cfg, &why);
    ASSERT_TRUE(c) << why;
    EXPECT_EQ(c->layout().nand.pages_per_block, 32u);
    EXPECT_EQ(c->config().eb_pages, 32u);
}

TEST(Gen3Layout, DeadSlicesAndControllers)
{
    gen3_config cfg;
    cfg.controllers = 2;
    cfg.dead_slices = 0x21;
    std::string why;
    auto c = gen3_assemble(cfg, &why);
    ASSERT_TRUE(c) << why;
    EXPECT_EQ(c->layout().controllers, 2u);
    EXPECT_EQ(c->layout().slices_per_controller, 6u);
    EXPECT_EQ(c->layout().working_slices, 0xFFFu & ~0x21u);
    EXPECT_EQ(c->layout().die(1, 2, 3), 3u * 48 + 4 + 2);
}

TEST(Gen3Ports, EraseAndReadActOnTheNandArray)
{
    auto c = assembled();
    port_driver d{*c, 1}; // card slices 2 and 3
    const gen3_layout &l = c->layout();
    const unsigned ch = 2, sub = 1;
    d.load_program(ch);

    // Without a NAND array there is nothing to act on (the engine that uses
    // the array goes first).
    c->set_engine(nullptr);
    c->set_nand(nullptr);
    EXPECT_EQ(d.run(ncx_hw::MC_INSTR_ERASE, ch, sub, 0), ports::STATUS_ERROR);

    auto owned = std::make_unique<fake_nand>(l.nand);
    fake_nand *nand = owned.get();
    c->set_nand(std::move(owned));
    // The unit of the third page of block 5.
    const u32 unit = (u32)((5 * l.block_bytes + 2 * l.page_bytes) / 512);
    EXPECT_EQ(d.run(ncx_hw::MC_INSTR_ERASE, ch, sub, unit), ports::STATUS_SUCCESS);
    ASSERT_EQ(nand->ops.size(), 2u); // both slices of the meta-slice
    EXPECT_EQ(nand->ops[0].what, nand_op::erase);
    EXPECT_EQ(nand->ops[0].die, l.die(2, ch, sub));
    EXPECT_EQ(nand->ops[1].die, l.die(3, ch, sub));
    EXPECT_EQ(nand->ops[0].block, 5u);

    nand->ops.clear();
    EXPECT_EQ(d.run(ncx_hw::MC_INSTR_READ, ch, sub, unit), ports::STATUS_SUCCESS);
    ASSERT_EQ(nand->ops.size(), 2u);
    EXPECT_EQ(nand->ops[0].what, nand_op::read);
    EXPECT_EQ(nand->ops[0].block, 5u);
    EXPECT_EQ(nand->ops[0].page, 2u);
    // The page lands in the transfer buffer from word 0.
    std::span<u8> sram = c->sram().at(2, ch);
    for (size_t i : {(size_t)0, (size_t)1, (size_t)l.nand.page_bytes() - 1})
        EXPECT_EQ(sram[i], (u8)(i * 7 + 2)) << i;
    EXPECT_EQ(d.load(0x800000 | ch << 21 | 1u << 6) & 0xFF, (u8)(4 * 7 + 2));

    nand->answer = nand_result::uncorrectable;
    EXPECT_EQ(d.run(ncx_hw::MC_INSTR_READ, ch, sub, unit), ports::STATUS_ERROR);
    nand->answer = nand_result::erase_failed;
    EXPECT_EQ(d.run(ncx_hw::MC_INSTR_ERASE, ch, sub, unit), ports::STATUS_ERROR);
}

// The engine and the ports' direct NAND operations reach the same die for a
// target; the engine serves the working slices in the driver's compact order.
TEST(Gen3Engine, LayoutAgreesWithThePortsDieNumbers)
{
    gen3_config cfg;
    cfg.controllers = 2;
    cfg.dead_slices = 1u << 3; // meta-slice 1 of controller 0 goes
    std::string why;
    auto c = gen3_assemble(cfg, &why);
    ASSERT_TRUE(c) << why;
    const gen3_layout &l = c->layout();
    gen3_engine_layout e = gen3_engine_layout_for(l, c->nand()->geometry(), c->ports());
    std::vector<u32> compact;
    for (const gen3_engine_slice &s : e.slices) {
        EXPECT_EQ(s.card_slice, s.controller * 6 + s.local_slice);
        compact.push_back(s.card_slice);
    }
    EXPECT_EQ(compact, (std::vector<u32>{0, 1, 4, 5, 6, 7, 8, 9, 10, 11}));
    for (u32 slice = 0; slice < l.slices; slice++)
        for (u32 ch = 0; ch < l.channels; ch++)
            for (u32 sub = 0; sub < l.subchannels; sub++)
                ASSERT_EQ(e.die_index(slice, ch, sub, 0), l.die(slice, ch, sub));
    EXPECT_EQ(e.geometry.channels, l.slices * l.channels);
}

// The driver's bad-block table in the NOR ("bb"): a nibble per erase block of
// the three channels a slice it addresses, slices in its compact order.
u8 bb_entry(nor_flash &nor, const gen3_layout &l, u32 compact, u32 ch, u32 sub, u32 block)
{
    const u64 epsc = l.nand.blocks, i = ((compact * 3ull + ch) * l.subchannels + sub) * epsc + block;
    u8 b = 0;
    nor.inspect(GEN3_NOR_BB + i / 2, &b, 1);
    return b >> (4 * (i % 2)) & 0xF;
}

// Code 5 ("factory") at exactly the blocks the card's NAND array holds
// factory bad (gen3_factory_bad_block).
void expect_factory_table(gen3_card &c, std::function<u8(u32, u32, u32, u32)> other = {})
{
    const gen3_layout &l = c.layout();
    gen3_engine_layout e = gen3_engine_layout_for(l, c.nand()->geometry(), c.ports());
    u32 bad = 0;
    for (u32 k = 0; k < e.slices.size(); k++)
        for (u32 ch = 0; ch < 3; ch++)
            for (u32 sub = 0; sub < l.subchannels; sub++)
                for (u32 b = 0; b < l.nand.blocks; b++) {
                    const u32 die = l.die(e.slices[k].card_slice, ch, sub);
                    u8 want = gen3_factory_bad_block(die, b) ? 5 : 0xF;
                    if (other && other(k, ch, sub, b) != 0xF) want = other(k, ch, sub, b);
                    bad += want == 5;
                    ASSERT_EQ(bb_entry(*c.nor(), l, k, ch, sub, b), want)
                        << "slice " << k << " channel " << ch << " sub " << sub << " block " << b;
                }
    EXPECT_GT(bad, e.slices.size() * 3 * l.subchannels); // about 0.2 %
}

TEST(Gen3Factory, BadBlockTableNamesTheFactoryBadBlocksAsTheDriverNumbersThem)
{
    gen3_config cfg;
    cfg.dead_slices = 0x3; // the driver's slice 0 is the card's slice 2
    std::string why;
    auto c = gen3_assemble(cfg, &why);
    ASSERT_TRUE(c) << why;
    expect_factory_table(*c);
}

// A card made before its factory recorded them gains them at its next
// start; a block the driver has marked since keeps the driver's code.
TEST(Gen3Factory, AnOlderImageGainsTheFactoryMarksAndKeepsTheDriversOwn)
{
    temp_dir tmp;
    gen3_config cfg;
    cfg.image_dir = tmp.sub("card0");
    std::string why;
    u32 learnt = 0; // a factory-bad block the driver marked write-error (9)
    {
        auto c = gen3_assemble(cfg, &why);
        ASSERT_TRUE(c) << why;
        const gen3_layout &l = c->layout();
        ASSERT_TRUE(c->nor()->erase_raw(GEN3_NOR_BB, GEN3_NOR_BB_LEN));
        while (!gen3_factory_bad_block(l.die(0, 1, 2), learnt))
            learnt++;
        // As the driver commits a mark: the entry's bits cleared in NOR.
        const u64 base = (1ull * l.subchannels + 2) * l.nand.blocks + learnt;
        for (u64 i : {base, base + 1}) {
            const u8 code = i == base ? 9 : 10;
            u8 b = 0;
            c->nor()->inspect(GEN3_NOR_BB + i / 2, &b, 1);
            b &= (u8)(~(0xF << 4 * (i % 2)) | code << 4 * (i % 2));
            ASSERT_TRUE(c->nor()->load(GEN3_NOR_BB + i / 2, &b, 1));
        }
    }
    auto c = gen3_assemble(cfg, &why);
    ASSERT_TRUE(c) << why;
    expect_factory_table(*c, [&](u32 k, u32 ch, u32 sub, u32 b) -> u8 {
        if (k || ch != 1 || sub != 2) return 0xF;
        return b == learnt ? 9 : b == learnt + 1 ? 10 : 0xF;
    });
}

// The assembled card's NAND: a page programmed into the array at a target's
// die is what the port reads for that target.
TEST(Gen3Ports, PortReadsWhatTheArrayHolds)
{
    auto c = assembled();
    port_driver d{*c, 1}; // card slices 2 and 3
    const gen3_layout &l = c->layout();
    const unsigned ch = 1, sub = 3;
    d.load_program(ch);
    std::vector<u8> page(l.nand.page_bytes());
    for (size_t i = 0; i < page.size(); i++)
        page[i] = (u8)(i * 5 + 1);
    nand_array &nand = *c->nand();
    u32 block = 7;
    while (nand.block_info(l.die(2, ch, sub), block).factory_bad)
        block++;
    ASSERT_EQ(nand.erase(l.die(2, ch, sub), block, 1, 0).result, nand_result::ok);
    ASSERT_EQ(nand.program(l.die(2, ch, sub), block, 1, 3, page, 0).result, nand_result::ok);
    const u32 unit = (u32)((block * l.block_bytes + 3 * l.page_bytes) / 512);
    EXPECT_EQ(d.run(ncx_hw::MC_INSTR_READ, ch, sub, unit), ports::STATUS_SUCCESS);
    std::span<u8> sram = c->sram().at(2, ch);
    EXPECT_EQ(memcmp(sram.data(), page.data(), std::min(sram.size(), page.size())), 0);
}

// A dead die answers identification and die id with nothing, as an absent
// die; the other slice of the meta-slice answers as before, and so does the
// dead die once healthy again.
TEST(Gen3Ports, DeadDieAnswersNoIdentification)
{
    auto c = assembled();
    port_driver d{*c, 1}; // card slices 2 and 3
    const gen3_layout &l = c->layout();
    const unsigned ch = 2, sub = 1;
    d.load_program(ch);
    // Word 0 of a slice's transfer buffer after an instruction: slice 2 in
    // the low half of the port's read, slice 3 in the high half.
    auto first_words = [&](int instr) {
        EXPECT_EQ(d.run(instr, ch, sub, 0), ports::STATUS_SUCCESS);
        return d.load(0x800000 | ch << 21);
    };
    u8 id[12];
    gen3_ident_bytes(*c, 0, 2, ch, sub, id);
    u32 want_id;
    memcpy(&want_id, id, 4);
    ASSERT_NE(want_id, 0u);
    const u64 healthy_id = first_words(ncx_hw::MC_INSTR_IDENTIFY);
    ASSERT_EQ((u32)healthy_id, want_id);
    const u64 healthy_dieid = first_words(ncx_hw::MC_INSTR_DIEID);
    ASSERT_NE((u32)healthy_dieid, 0u);

    c->nand()->set_die_dead(l.die(2, ch, sub), true);
    EXPECT_EQ(first_words(ncx_hw::MC_INSTR_IDENTIFY), healthy_id & ~0xFFFFFFFFull);
    EXPECT_EQ(first_words(ncx_hw::MC_INSTR_DIEID), healthy_dieid & ~0xFFFFFFFFull);
    c->nand()->set_die_dead(l.die(2, ch, sub), false);
    EXPECT_EQ(first_words(ncx_hw::MC_INSTR_IDENTIFY), healthy_id);
    EXPECT_EQ(first_words(ncx_hw::MC_INSTR_DIEID), healthy_dieid);
}

// The array loses power in the middle of a port's erase, with the port's
// lock held: the card is cut at once without waiting for anything. The next
// power-on restarts its parts and gives the array its power back; the
// erase the cut tore leaves its block partly erased (in memory as on disk).
TEST(Gen3Power, NandCutInsideAnOperationCutsTheCardUntilItsNextPowerOn)
{
    auto c = assembled();
    port_driver d{*c, 1}; // card slices 2 and 3
    const unsigned ch = 0, sub = 0;
    const u32 die = c->layout().die(2, ch, sub);
    std::vector<u8> page(c->nand()->geometry().page_bytes(), 0x3C);
    ASSERT_EQ(c->nand()->program(die, 7, 1, 0, page, 0).result, nand_result::ok);
    d.load_program(ch);
    c->nand()->cut_power_at(nand_op::erase, 1);
    d.run(ncx_hw::MC_INSTR_ERASE, ch, sub, 0);
    EXPECT_EQ(c->power_state(), card_power::cut);
    EXPECT_TRUE(gen3_engine_of(*c)->cut());
    EXPECT_FALSE(c->nand()->powered());
    EXPECT_EQ(c->nand()->last_cut().torn, 1u);
    c->power_on();
    EXPECT_TRUE(c->powered());
    EXPECT_TRUE(gen3_engine_of(*c)->running());
    EXPECT_FALSE(gen3_engine_of(*c)->cut());
    ASSERT_TRUE(c->nand()->powered());
    std::vector<u8> out(page.size());
    EXPECT_EQ(c->nand()->read(die, 0, 1, 0, out, 0).result, nand_result::partly_erased);
    EXPECT_EQ(c->nand()->read(die, 7, 1, 0, out, 0).result, nand_result::ok);
    EXPECT_EQ(out, page);
    d.load_program(ch); // the program is loaded again after the power cycle
    EXPECT_EQ(d.run(ncx_hw::MC_INSTR_ERASE, ch, sub, 0), ports::STATUS_SUCCESS);
    EXPECT_EQ(c->nand()->read(die, 0, 1, 0, out, 0).result, nand_result::erased);
    // Cut and powered again from outside, for the card alone.
    c->power_cut();
    EXPECT_FALSE(c->nand()->powered());
    EXPECT_EQ(c->nand()->last_cut().reach, nand_cut_reach::card);
    c->power_on();
    EXPECT_EQ(c->nand()->program(die, 7, 1, 1, page, 0).result, nand_result::ok);
}

// A part with a thread, as the engine will be.
struct threaded_part : card_part {
    std::atomic<int> ons{0}, offs{0}, cuts{0};
    std::atomic<bool> run{false};
    std::thread th;
    void power_on() override
    {
        ons++;
        run = true;
        th = std::thread([this] {
            while (run.load())
                std::this_thread::yield();
        });
    }
    void power_off(bool cut) override
    {
        (cut ? cuts : offs)++;
        run = false;
        if (th.joinable()) th.join();
    }
    ~threaded_part() override { power_off(false); }
};

struct powered_card : ::testing::Test {
    void SetUp() override
    {
        card = assembled();
        ASSERT_TRUE(card);
        ASSERT_EQ(card->attach(), 0);
        pci_dev *d = card->pdev();
        csr = (u8 *)ioremap_nocache(pci_resource_start(d, 0), pci_resource_len(d, 0));
        ASSERT_NE(csr, nullptr);
    }
    void TearDown() override
    {
        if (csr) iounmap(csr);
    }
    std::unique_ptr<gen3_card> card;
    u8 *csr = nullptr;
};

TEST_F(powered_card, CutCardIsDeadToEveryAccessUntilPowerComesBack)
{
    auto owned = std::make_unique<threaded_part>();
    threaded_part *part = owned.get();
    card->set_engine(std::move(owned));
    EXPECT_EQ(part->ons, 1);
    auto nand_owned = std::make_unique<fake_nand>(card->layout().nand);
    fake_nand *nand = nand_owned.get();
    card->set_nand(std::move(nand_owned));
    writel(0x1234, csr + 0x60000);
    card->sram().at(0, 0)[0] = 0x77;

    card->power_cut();
    EXPECT_EQ(card->power_state(), card_power::cut);
    EXPECT_EQ(part->cuts, 1);
    EXPECT_FALSE(part->th.joinable()); // its thread has stopped
    EXPECT_TRUE(nand->cut);
    EXPECT_EQ(readl(csr + 0x60000), 0xFFFFFFFFu);
    EXPECT_EQ(readq(csr + gen3_bringup::BOARD_ID), ~0ull);
    writel(0x5678, csr + 0x60000);
    EXPECT_EQ(card->regs().peek(0x60000, 4), 0x1234u); // dropped
    u8 buf[4];
    EXPECT_EQ(card->dma_read(0x1000, buf, 4), -EIO);
    EXPECT_FALSE(card->raise_msi());
    card->power_cut(); // once is enough
    EXPECT_EQ(part->cuts, 1);

    card->power_on();
    EXPECT_EQ(card->power_state(), card_power::on);
    EXPECT_EQ(part->ons, 2);
    EXPECT_EQ(readl(csr + 0x60000), 0u);
    EXPECT_EQ(readq(csr + gen3_bringup::BOARD_ID), (u64)GEN3_BOARD_REV);
    EXPECT_EQ(card->sram().at(0, 0)[0], 0);
}

TEST_F(powered_card, CutFromInsideAnAccessReturns)
{
    card->regs().on(0x61000, 8, nullptr, [this](u64, u64, unsigned) { card->power_cut(); });
    writeq(1, csr + 0x61000);
    EXPECT_EQ(card->power_state(), card_power::cut);
    EXPECT_EQ(readl(csr + 0x60000), 0xFFFFFFFFu);
}

TEST_F(powered_card, CutWaitsForAccessesInProgress)
{
    std::atomic<bool> inside{false}, release{false}, cut_done{false};
    card->regs().on(0x61000, 8, [&](u64, unsigned) -> u64 {
        inside = true;
        while (!release.load())
            std::this_thread::yield();
        return 5;
    }, nullptr);
    u64 got = 0;
    std::thread reader([&] { got = readq(csr + 0x61000); });
    ASSERT_TRUE(ncx_test::eventually([&] { return inside.load(); }));
    std::thread cutter([&] {
        card->power_cut();
        cut_done = true;
    });
    EXPECT_FALSE(ncx_test::eventually([&] { return cut_done.load(); }, 50));
    release = true;
    cutter.join();
    reader.join();
    EXPECT_EQ(got, 5u); // the access that began with power finished
    EXPECT_TRUE(cut_done);
}

} // namespace
