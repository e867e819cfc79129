// MMIO routed to the device model; DMA through live mappings only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "fake_device.h"
#include "plat/dma.h"
#include "plat/io.h"
#include "test_support.h"

namespace {
using ncx_test::fake_desc;
using ncx_test::on_bus;

// Tests of MMIO and DMA as both sides see them: driver-style calls map device registers or host
// memory, and the plat:: calls play the card or inspect the platform's bookkeeping. In the MMIO
// tests a fake device on the bus answers the accesses, and its register map and log show what
// reached it. The DMA tests map host buffers, then read and write through the returned bus
// addresses. Refused accesses and wrong unmaps collect in one error list outside the tests, so
// dma_fixture empties it around each test and the bodies can check exact counts.
constexpr u16 vendor = 0x1f5a;

TEST(Mmio, AccessesRunTheModelInTheCallersThread)
{
    on_bus b(fake_desc(vendor, 0x50, 0x10000));
    // Seeded straight into the register map, so it adds no entry to the log counted below.
    b.model.regs[0x900] = 0x10003;
    auto *csr = (u8 *)ioremap_nocache(pci_resource_start(b.dev, 0), 0x10000);
    ASSERT_NE(csr, nullptr);
    EXPECT_EQ(readl(csr + 0x900), 0x10003u);
    writel(0xdeadbeef, csr + 0x80);
    writeq(0x1122334455667788ull, csr + 0x2008);
    writeb(0x5a, csr + 0x11);
    EXPECT_EQ(readq(csr + 0x2008), 0x1122334455667788ull);
    // The low 16 bits of the 8-byte value just written: 0x1122334455667788 gives 0x7788.
    EXPECT_EQ(readw(csr + 0x2008), 0x7788); // narrowed to the access width
    EXPECT_EQ(readb(csr + 0x11), 0x5a);
    {
        std::lock_guard<std::mutex> g(b.model.mu);
        // Three writes and four reads, in call order: readl is entry 0, writel 1, writeq 2, writeb
        // 3, then readq, readw and readb.
        ASSERT_EQ(b.model.log.size(), 7u);
        const auto &w = b.model.log[1];
        EXPECT_TRUE(w.write);
        EXPECT_EQ(w.off, 0x80u);
        EXPECT_EQ(w.val, 0xdeadbeefu);
        EXPECT_EQ(w.size, 4u);
        EXPECT_EQ(b.model.log[2].size, 8u);
        EXPECT_EQ(b.model.log[3].size, 1u);
        // Equal thread ids show that an access calls the model directly and hands nothing to a
        // worker thread.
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
    // The window starts 0x8000 into BAR 0, so win + 4 must reach the model as offset 0x8004, not
    // as 4.
    auto *win = (u8 *)ioremap_nocache(start + 0x8000, 0x1000);
    ASSERT_NE(win, nullptr);
    writel(1, win + 4);
    EXPECT_EQ(b.model.regs.count(0x8004), 1u); // offset inside the BAR
    iounmap(win);
    // 0x8000 + 0x10000 ends at 0x18000, beyond the 0x10000-byte BAR. The request is refused whole
    // rather than cut short.
    EXPECT_EQ(ioremap_nocache(start + 0x8000, 0x10000), nullptr); // past the BAR
    EXPECT_EQ(ioremap_nocache(0x10, 0x10), nullptr);
    // Declared for its destructor, which clears the fault point armed next so that it cannot leak
    // into later tests.
    ncx_test::manual_clock clk;
    plat::fault_arm("ioremap");
    // This range lies inside the BAR and would map otherwise, so the null comes from the armed
    // fault.
    EXPECT_EQ(ioremap_nocache(start, 0x1000), nullptr);
}

TEST(Mmio, RemovedDeviceReadsAllOnes)
{
    auto b = std::make_unique<on_bus>(fake_desc(vendor, 0x50));
    auto *csr = (u8 *)ioremap_nocache(pci_resource_start(b->dev, 0), 0x1000);
    ASSERT_NE(csr, nullptr);
    // The mapping is deliberately left in place: csr must stay usable after its device has gone,
    // and is undone at the end.
    plat::pci_remove_device(b->dev);
    // The device is already off the bus, so on_bus must not be left holding a pointer to it when
    // it is destroyed.
    b->dev = nullptr;
    EXPECT_EQ(readl(csr), 0xffffffffu);
    writel(5, csr); // dropped
    // An empty log covers both accesses: neither the read nor the write got as far as the model.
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
            // Readers end at their own count or at the stop flag, whichever comes first, so they
            // never outlast the mapping loop by long.
            for (int i = 0; i < ncx_test::stress(20000) && !stop.load(); i++)
                if (readl(csr + 0x10) != 0x77)
                    wrong++;
        });
    for (int i = 0; i < ncx_test::stress(200); i++) {
        // Cycles through pages 1 to 8 of the BAR. Page 0 is left to the readers, so their register
        // at 0x10 keeps 0x77 throughout.
        auto *win = (u8 *)ioremap_nocache(start + 0x1000 * (1 + i % 8), 0x1000);
        ASSERT_NE(win, nullptr);
        writel((u32)i, win + 8);
        // The same page comes back every 8 rounds with a new value, so a lost write would show as
        // the number from 8 rounds earlier.
        EXPECT_EQ(readl(win + 8), (u32)i);
        iounmap(win);
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Must follow the joins: a reader still using csr after this would access an address outside
    // every mapping, which panics.
    iounmap(csr);
    EXPECT_EQ(plat::mmio_live_mappings(), 0u);
}

// EXPECT_DEATH runs the read in a child process and matches its error output; the 4 bytes in the
// message are the width of readl.
TEST(MmioDeathTest, AccessOutsideEveryMappingPanics)
{
    static u32 plain_memory;
    EXPECT_DEATH(readl(&plain_memory), "MMIO read of 4 bytes");
}

// Misalignment, fault points and the error list outlive a single test. TearDown also runs when a
// failed ASSERT leaves the body early, so the next test still starts from the defaults.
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
    // out[i] holds i, so this fetches the values 16 to 79. Written back at offset 100, they fill
    // in[100] to in[163], which is why the last one checked is 79.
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
    // With 128 bytes mapped, the first row ends at 136, though its first 8 bytes are inside: a
    // partial overlap is refused too. The second ends exactly where the mapping begins.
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
    // One entry for each refused access; the read after the unmap below adds the fourth.
    EXPECT_EQ(plat::dma_errors().size(), 3u);
    EXPECT_EQ(mem[127], 0xaa);
    dma_unmap_single(nullptr, a, mem.size(), DMA_BIDIRECTIONAL);
    EXPECT_EQ(plat::dma_read(a, buf, 4), -EFAULT); // after the unmap
    EXPECT_EQ(plat::dma_errors().size(), 4u);
}

// Directions are named from the host's side and the access calls from the card's: DMA_TO_DEVICE
// memory may be read by the card but not written, and DMA_FROM_DEVICE the reverse.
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
    // The fault is used up by one call, so the first mapping fails and the pci_map_single after it
    // succeeds.
    plat::fault_arm("dma_map_single");
    dma_addr_t a = dma_map_single(nullptr, mem, sizeof(mem), DMA_TO_DEVICE);
    EXPECT_TRUE(dma_mapping_error(nullptr, a));
    a = pci_map_single(nullptr, mem, sizeof(mem), PCI_DMA_TODEVICE);
    EXPECT_FALSE(pci_dma_mapping_error(nullptr, a));
    dma_unmap_single(nullptr, a, 32, DMA_TO_DEVICE); // wrong size: unmapped, but reported
    EXPECT_EQ(plat::dma_errors().size(), 1u);
    // The size is right this time, but the unmap with the wrong size already took the mapping
    // away, so this is reported as a second error.
    dma_unmap_single(nullptr, a, sizeof(mem), DMA_TO_DEVICE); // no longer mapped
    EXPECT_EQ(plat::dma_errors().size(), 2u);
    EXPECT_EQ(plat::dma_live_mappings(), 0u);
}

TEST_F(dma_fixture, BusAddressesAlignedUnlessAskedOtherwise)
{
    void *page = aligned_alloc(PAGE_SIZE, 2 * PAGE_SIZE);
    dma_addr_t a = dma_map_single(nullptr, page, PAGE_SIZE, DMA_BIDIRECTIONAL);
    // Overlaps the mapping of the whole page; both may be live at once. The bus address keeps the
    // buffer's offset in its page, here 128.
    dma_addr_t b = dma_map_single(nullptr, (u8 *)page + 128, 256, DMA_BIDIRECTIONAL);
    EXPECT_EQ(a % PAGE_SIZE, 0u);
    EXPECT_EQ(b % PAGE_SIZE, 128u);
    // Applies to mappings made from here on; a and b keep their addresses and are unmapped
    // normally below.
    plat::dma_set_misalign(512);
    dma_addr_t c = dma_map_single(nullptr, page, PAGE_SIZE, DMA_BIDIRECTIONAL);
    EXPECT_EQ(c % PAGE_SIZE, 512u);
    // Filled after mapping: the card must see what the buffer holds at the time of the access, not
    // a copy taken when it was mapped.
    memset(page, 0x33, PAGE_SIZE);
    u8 v = 0;
    // Starting 512 into a bus page, the mapping runs over into the next one. Its last byte lies
    // there and must still reach the end of the host buffer.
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
    // The last byte asked for is zero, as coherent memory is handed out cleared.
    EXPECT_EQ(p[2999], 0);
    u32 v = 0x01020304;
    ASSERT_EQ(plat::dma_write(h + 8, &v, 4), 0);
    // The bytes are copied as they lie in memory, so on a little-endian host the lowest byte,
    // 0x04, comes first.
    EXPECT_EQ(p[8], 0x04);
    pci_free_consistent(nullptr, 3000, p, h);
    // h still holds the old bus address; freeing the memory also ended its mapping.
    EXPECT_EQ(plat::dma_write(h + 8, &v, 4), -EFAULT);
    plat::fault_arm("dma_alloc_coherent");
    EXPECT_EQ(dma_alloc_coherent(nullptr, 100, &h, GFP_KERNEL), nullptr);
}

TEST_F(dma_fixture, PoolMemoryKeepsItsMachineAddress)
{
    std::vector<u8> mem(PAGE_SIZE);
    vmk_MA ma = plat::ma_register(mem.data(), mem.size());
    dma_addr_t a = dma_map_single(nullptr, mem.data() + 64, 64, DMA_TO_DEVICE);
    // Memory registered as a pool is not given a fresh bus address: the mapping answers at the
    // machine address plus the offset, here 64.
    EXPECT_EQ(a, ma + 64);
    dma_unmap_single(nullptr, a, 64, DMA_TO_DEVICE);
    vmk_MA again;
    // Unmapping ends the mapping alone. The registration has its own lifetime, until
    // ma_unregister.
    EXPECT_TRUE(plat::host_to_ma(mem.data(), mem.size(), &again)); // still registered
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
    // The nearest start below page 8 is in2 at page 3, but that ends at page 4. The look-up has to
    // go on to the outer range instead of giving up there.
    ASSERT_TRUE(plat::host_to_ma(b + 8 * PAGE_SIZE, 8, &ma));
    EXPECT_EQ(ma, outer + 8 * PAGE_SIZE);
    ASSERT_TRUE(plat::host_to_ma(b + 3 * PAGE_SIZE + 8, 8, &ma));
    EXPECT_EQ(ma, in2 + 8);
    plat::ma_unregister(in1);
    ASSERT_TRUE(plat::host_to_ma(b + 15 * PAGE_SIZE, 8, &ma));
    EXPECT_EQ(ma, outer + 15 * PAGE_SIZE);
    plat::ma_unregister(outer);
    EXPECT_FALSE(plat::host_to_ma(b + 8 * PAGE_SIZE, 8, &ma));
    // Page 1 was covered by in1 and by the outer range; with both dropped, nothing may answer for
    // it.
    EXPECT_FALSE(plat::host_to_ma(b + PAGE_SIZE, 8, &ma));
    ASSERT_TRUE(plat::host_to_ma(b + 3 * PAGE_SIZE + 8, 8, &ma));
    EXPECT_EQ(ma, in2 + 8);
    plat::ma_unregister(in2);
    EXPECT_FALSE(plat::host_to_ma(b + 3 * PAGE_SIZE, 8, &ma));
}

TEST_F(dma_fixture, ACardReachesOnlyItsOwnDevicesMappings)
{
    on_bus a(fake_desc(vendor, 0x50)), b(fake_desc(vendor, 0x51));
    ASSERT_TRUE(a.dev && b.dev);
    u8 mem[64] = {1, 2, 3};
    mem[32] = 9;
    std::vector<u8> pool(PAGE_SIZE, 5);
    vmk_MA pool_ma = plat::ma_register(pool.data(), pool.size());
    // Three kinds of owner: own belongs to device a, none to no device, and fixed is pool memory
    // mapped for a. The two halves of mem start with different bytes, so a value read tells which
    // mapping served it.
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
    // The unmap through the wrong device is reported and changes nothing: the read through a on
    // the next line still works.
    EXPECT_EQ(plat::dma_errors().size(), 4u);
    EXPECT_EQ(plat::dma_read(a.dev, own, &v, 1), 0);
    dma_unmap_single(&a.dev->dev, own, 32, DMA_BIDIRECTIONAL);
    dma_unmap_single(&a.dev->dev, fixed, 64, DMA_TO_DEVICE);
    dma_unmap_single(nullptr, none, 32, DMA_BIDIRECTIONAL);
    EXPECT_EQ(plat::dma_errors().size(), 4u);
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
            // 100 spare bytes, because p moves up by as much as 99 and 4096 bytes are mapped from
            // there.
            std::vector<u8> buf(4096 + 100);
            for (int i = 0; i < 500; i++) {
                u8 *p = buf.data() + (i % 100);
                // Depends on thread and round, so a copy served from another thread's buffer is
                // likely to show a wrong byte.
                p[0] = (u8)(t * 31 + i);
                dma_addr_t h = dma_map_single(&a.dev->dev, p, 4096, DMA_BIDIRECTIONAL);
                u8 got = 0;
                std::thread card([&] {
                    if (plat::dma_read(a.dev, h, &got, 1) != 0 || got != p[0])
                        bad++;
                    u8 w = 0x5a;
                    if (plat::dma_write(a.dev, h + 4095, &w, 1) != 0)
                        bad++;
                });
                // The card thread must finish before the unmap below, and before its locals got
                // and p go out of scope.
                card.join();
                if (p[4095] != 0x5a)
                    bad++;
                // The same byte is the last one again 100 rounds later; without the reset, an old
                // 0x5a would hide a lost write.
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
