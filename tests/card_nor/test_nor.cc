// The NOR flash model, alone and behind the gen3 card's NOR registers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "card/gen3.h"
#include "card/gen3_nor.h"
#include "card/nor_flash.h"
#include "plat/io.h"
#include "plat/kernel.h"
#include "plat/pci.h"
#include "test_support.h"

namespace
{
using namespace ncxcard;
namespace fs = std::filesystem;

constexpr u64 blk = nor_flash::block_size;

std::vector<u8> bytes(u64 addr, size_t n, const nor_flash &f)
{
    std::vector<u8> v(n);
    f.inspect(addr, v.data(), n);
    return v;
}

// The chip's own operations.
struct chip : ::testing::Test {
    image img;
    nor_flash f{img};
};

TEST_F(chip, ErasedReadsOnesProgramClearsBitsOnlyEraseRestores)
{
    u16 w = 0;
    ASSERT_TRUE(f.read_word(0x100, &w));
    EXPECT_EQ(w, 0xffff);
    EXPECT_EQ(f.size(), 128ull << 20);

    u16 a = 0x0ff0, b = 0xf0f0;
    ASSERT_TRUE(f.unlock(0x100));
    ASSERT_TRUE(f.program(0x100, &a, 1));
    ASSERT_TRUE(f.program(0x100, &b, 1)); // only clears: 0x0ff0 & 0xf0f0
    f.read_word(0x100, &w);
    EXPECT_EQ(w, 0x00f0);
    EXPECT_EQ(bytes(0x100, 2, f), (std::vector<u8>{0xf0, 0x00})); // little-endian

    // Erase clears the whole 512 KiB block holding the address, nothing else.
    u16 z = 0;
    ASSERT_TRUE(f.unlock(blk));
    ASSERT_TRUE(f.program(blk, &z, 1));
    ASSERT_TRUE(f.erase(0x7fffe)); // the last word of block 0
    f.read_word(0x100, &w);
    EXPECT_EQ(w, 0xffff);
    f.read_word(blk, &w);
    EXPECT_EQ(w, 0);
}

// Word reads after a change to the words around them (read just before,
// so any copy the chip keeps of them is current) see the change.
TEST_F(chip, ReadsSeeEveryChangeToTheWordsNearThem)
{
    const u64 at = 3 * blk + 0x2000; // a word in the middle of a block
    u16 z = 0x1234;
    struct change {
        const char *name;
        std::function<void()> apply;
    } changes[] = {
        {"program", [&] { ASSERT_TRUE(f.program(at, &z, 1)); }},
        {"program of the next word", [&] { ASSERT_TRUE(f.program(at + 2, &z, 1)); }},
        {"erase", [&] { ASSERT_TRUE(f.erase(at)); }},
        {"load", [&] { u16 v = 0x5a5a; ASSERT_TRUE(f.load(at, &v, 2)); }},
        {"raw erase", [&] { ASSERT_TRUE(f.erase_raw(at - 0x2000, blk)); }},
        {"torn program",
         [&] {
             u16 two[2] = {0x0101, 0x0202};
             f.tear_program(1);
             EXPECT_FALSE(f.program(at, two, 2));
             f.power_cycle();
             ASSERT_TRUE(f.unlock(at));
         }},
    };
    ASSERT_TRUE(f.unlock(at));
    for (const change &c : changes) {
        SCOPED_TRACE(c.name);
        u16 w = 0;
        ASSERT_TRUE(f.read_word(at, &w));
        ASSERT_TRUE(f.read_word(at + 2, &w));
        c.apply();
        for (u64 a : {at, at + 2}) {
            ASSERT_TRUE(f.read_word(a, &w));
            auto b = bytes(a, 2, f);
            EXPECT_EQ(w, (u16)(b[0] | b[1] << 8)) << a;
        }
    }
    // The last change left the first word programmed and the next not.
    u16 w = 0;
    f.read_word(at, &w);
    EXPECT_EQ(w, 0x0101);
    f.read_word(at + 2, &w);
    EXPECT_EQ(w, 0xffff);
}

TEST_F(chip, ProtectedBlocksRefuseUntilUnlockedPerBlock)
{
    u16 w[2] = {0x1234, 0x5678};
    EXPECT_FALSE(f.program(0, w, 1));
    EXPECT_FALSE(f.erase(0));
    ASSERT_TRUE(f.unlock(0));
    // A program crossing into a protected block changes nothing at all.
    EXPECT_FALSE(f.program(blk - 2, w, 2));
    EXPECT_EQ(bytes(blk - 2, 4, f), std::vector<u8>(4, 0xff));
    ASSERT_TRUE(f.unlock(blk));
    EXPECT_TRUE(f.program(blk - 2, w, 2));
    EXPECT_EQ(bytes(blk - 2, 4, f), (std::vector<u8>{0x34, 0x12, 0x78, 0x56}));
    EXPECT_EQ(f.counters().refused, 3u);

    // Outside the chip and odd addresses are refused too.
    EXPECT_FALSE(f.program(f.size(), w, 1));
    EXPECT_FALSE(f.program(1, w, 1));
    u16 r;
    EXPECT_FALSE(f.read_word(f.size(), &r));

    f.power_cycle();
    EXPECT_FALSE(f.unlocked(0));
    EXPECT_FALSE(f.erase(0));
}

TEST_F(chip, InjectedFailuresHitTheChosenOperations)
{
    for (u64 b = 0; b < 4; b++)
        f.unlock(b * blk);
    u16 w = 0;
    // Skip one matching program, fail the next two; programs outside the
    // range do not count.
    f.fail_programs(2, 1, blk, 2 * blk);
    EXPECT_TRUE(f.program(0, &w, 1));
    EXPECT_TRUE(f.program(blk, &w, 1));
    EXPECT_FALSE(f.program(blk + 2, &w, 1));
    EXPECT_FALSE(f.program(blk + 4, &w, 1));
    EXPECT_TRUE(f.program(blk + 6, &w, 1));
    EXPECT_EQ(bytes(blk + 2, 2, f), std::vector<u8>(2, 0xff));

    f.fail_erases(1, 0, 3 * blk, 4 * blk);
    EXPECT_TRUE(f.erase(2 * blk));
    EXPECT_FALSE(f.erase(3 * blk + 10));
    EXPECT_TRUE(f.erase(3 * blk));
}

TEST_F(chip, TornProgramKeepsItsFirstWordsAndCutsThePower)
{
    f.unlock(0);
    std::vector<u16> words(8, 0x0000);
    f.tear_program(3, 1);
    EXPECT_TRUE(f.program(0, words.data(), 8));
    f.erase(0);
    EXPECT_FALSE(f.program(0, words.data(), 8));
    EXPECT_TRUE(f.dead());
    EXPECT_EQ(bytes(0, 8, f), (std::vector<u8>{0, 0, 0, 0, 0, 0, 0xff, 0xff}));
    f.power_cycle();
    EXPECT_FALSE(f.dead());
    EXPECT_FALSE(f.unlocked(0));
}

TEST_F(chip, BusyFollowsTimingReadsAndHang)
{
    ncx_test::manual_clock clock;
    nor_timing t;
    t.erase_ns = 5'000'000;
    t.busy_reads = 2;
    f.set_timing(t);
    f.unlock(0);
    EXPECT_TRUE(f.busy());
    EXPECT_TRUE(f.busy());
    EXPECT_FALSE(f.busy()); // unlock takes no time
    f.erase(0);
    EXPECT_TRUE(f.busy());
    EXPECT_TRUE(f.busy());
    EXPECT_TRUE(f.busy()); // still erasing
    clock.advance_ms(5);
    EXPECT_FALSE(f.busy());
    f.set_hang(true);
    clock.advance_ms(1000);
    EXPECT_TRUE(f.busy());
    f.clear_faults();
    EXPECT_FALSE(f.busy());
}

// The registers, as a driver reaches them over the bus.
struct regs : ::testing::Test {
    void SetUp() override
    {
        std::string why;
        card = gen3_card::create(gen3_config{}, &why);
        ASSERT_TRUE(card) << why;
        nor = &gen3_nor_attach(*card);
        ASSERT_EQ(card->attach(), 0);
        pci_dev *d = card->pdev();
        csr = (u8 *)ioremap_nocache(pci_resource_start(d, 0), pci_resource_len(d, 0));
        ASSERT_NE(csr, nullptr);
    }
    void TearDown() override
    {
        if (csr) iounmap(csr);
    }
    void cmd(u32 v) { writel(v, csr + GEN3_NOR_ADDR_REG); }
    void data(u32 v) { writel(v, csr + GEN3_NOR_DATA_REG); }
    u32 status() { return readl(csr + GEN3_NOR_STATUS_REG); }
    u16 read(u32 w)
    {
        cmd(w);
        return (u16)(readl(csr + GEN3_NOR_DATA_REG) >> 16);
    }

    std::unique_ptr<gen3_card> card;
    nor_flash *nor = nullptr;
    u8 *csr = nullptr;
};

TEST_F(regs, AttachIsIdempotentAndFoundFromTheCard)
{
    EXPECT_EQ(&gen3_nor_attach(*card), nor);
    EXPECT_EQ(gen3_nor(*card), nor);
}

TEST_F(regs, ReadUnlockBufferedProgramAndStatus)
{
    u8 pre[4] = {0x11, 0x22, 0x33, 0x44};
    nor->load(0x2000, pre, 4);
    EXPECT_EQ(read(0x1000), 0x2211);
    EXPECT_EQ(read(0x1001), 0x4433);

    // Loaded but protected: the program command is refused.
    data(0 << 16 | 0xaaaa);
    cmd(0x30000000 | 0x8000);
    EXPECT_EQ(status(), 0x80u << 16);
    EXPECT_EQ(read(0x8000), 0xffff);

    cmd(0x60000000 | 0x8000);
    EXPECT_EQ(status(), 0u);
    // Positions are relative to the command's word; a gap keeps its word.
    data(0 << 16 | 0xaaaa);
    data(2 << 16 | 0xcccc);
    data((1024 + 1) << 16 | 0xbbbb); // position bits wrap at 1024
    cmd(0x30000000 | 0x8000);
    EXPECT_EQ(status(), 0u);
    EXPECT_EQ(read(0x8000), 0xaaaa);
    EXPECT_EQ(read(0x8001), 0xbbbb);
    EXPECT_EQ(read(0x8002), 0xcccc);
    EXPECT_EQ(read(0x8003), 0xffff);
    EXPECT_EQ(nor->counters().programs, 2u);
    EXPECT_EQ(gen3_nor_data_loads(*card), 4u);
    EXPECT_EQ(readl(csr + GEN3_NOR_ADDR_REG), 0x8003u); // the last command word
}

TEST_F(regs, WordProgramEraseAndUnknownCommand)
{
    cmd(0x60000000 | 0x10);
    cmd(0x28000000 | 0x10);
    data(0xdead1234); // the low half is the word
    EXPECT_EQ(status(), 0u);
    EXPECT_EQ(read(0x10), 0x1234);
    EXPECT_EQ(gen3_nor_data_loads(*card), 0u);

    cmd(0x40000000 | 0x11); // erases the block holding word 0x11
    EXPECT_EQ(status(), 0u);
    EXPECT_EQ(read(0x10), 0xffff);

    cmd(0x70000000);
    EXPECT_EQ(status(), 0x80u << 16);
}

TEST_F(regs, BusyHangAndDeadAsTheStatusShowsThem)
{
    nor_timing t;
    t.busy_reads = 1;
    nor->set_timing(t);
    cmd(0x60000000);
    EXPECT_EQ(status(), 0x80000000u);
    EXPECT_EQ(status(), 0u);
    nor->set_hang(true);
    EXPECT_EQ(status() & 0x80000000u, 0x80000000u);
    nor->set_hang(false);
    nor->set_dead(true);
    EXPECT_EQ(status(), 0xffffffffu);
    EXPECT_EQ(readl(csr + GEN3_NOR_DATA_REG), 0xffffffffu);
    cmd(0x40000000); // ignored while dead
    nor->set_dead(false);
    EXPECT_EQ(nor->counters().erases, 0u);
}

// A busy chip takes no command, and asking does not end its busy time.
TEST_F(regs, CommandsWhileBusyAreRefusedAndTheEraseRunsOn)
{
    ncx_test::manual_clock clock;
    nor_timing t;
    t.erase_ns = 5'000'000;
    nor->set_timing(t);
    u8 pre[2] = {0x34, 0x12};
    nor->load(0x80000 * 2, pre, 2); // block 2, erased below
    cmd(0x60000000 | 0x80000);
    cmd(0x40000000 | 0x80000);
    EXPECT_EQ(status(), 0x80000000u);
    cmd(0x00000000 | 0x10); // a read
    EXPECT_EQ(status(), 0x80000000u | 0x80u << 16);
    cmd(0x60000000 | 0x100000); // an unlock
    EXPECT_FALSE(nor->unlocked(0x200000));
    clock.advance_ms(4);
    EXPECT_EQ(status() & 0x80000000u, 0x80000000u); // still erasing
    clock.advance_ms(1);
    EXPECT_EQ(status() & 0x80000000u, 0u);
    EXPECT_EQ(read(0x80000), 0xffff);
    EXPECT_EQ(status(), 0u);
    EXPECT_EQ(nor->counters().erases, 1u);
    EXPECT_EQ(nor->counters().refused, 2u);
}

TEST_F(chip, BusyChipRefusesEveryOperation)
{
    ncx_test::manual_clock clock;
    nor_timing t;
    t.program_word_ns = 1000;
    f.set_timing(t);
    f.unlock(0);
    u16 w = 0x1111;
    ASSERT_TRUE(f.program(0, &w, 1));
    EXPECT_FALSE(f.program(2, &w, 1));
    EXPECT_FALSE(f.erase(0));
    EXPECT_FALSE(f.unlock(blk));
    u16 r = 0;
    EXPECT_FALSE(f.read_word(0, &r));
    clock.advance_ticks(1);
    EXPECT_TRUE(f.read_word(0, &r));
    EXPECT_EQ(r, 0x1111);
}

// An image that cannot take a write (disk full) fails the operation.
TEST(gen3_nor_image, WriteTheImageCannotKeepFails)
{
    char tmpl[] = "/tmp/ncx-nor-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    gen3_config cfg;
    cfg.image_dir = (dir / "card0").string();
    std::string why;
    auto card = gen3_card::create(cfg, &why);
    ASSERT_TRUE(card) << why;
    nor_flash &f = gen3_nor_attach(*card);
    ASSERT_TRUE(f.unlock(0x900000));

    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1 << 20; // the files cannot grow past 1 MB
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    u16 w = 0x4242;
    EXPECT_FALSE(f.program(0x900000, &w, 1));
    setrlimit(RLIMIT_FSIZE, &old);
    u16 back = 0;
    ASSERT_TRUE(f.read_word(0x900000, &back));
    EXPECT_EQ(back, 0xffff);
    EXPECT_EQ(f.counters().refused, 1u);
    card.reset();
    fs::remove_all(dir);
}

TEST(gen3_nor_image, ContentsSurviveARestartProtectionDoesNot)
{
    char tmpl[] = "/tmp/ncx-nor-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    gen3_config cfg;
    cfg.image_dir = (dir / "card0").string();
    {
        std::string why;
        auto card = gen3_card::create(cfg, &why);
        ASSERT_TRUE(card) << why;
        nor_flash &f = gen3_nor_attach(*card);
        u16 w = 0x4242;
        f.unlock(0x900000);
        ASSERT_TRUE(f.program(0x900000, &w, 1));
        ASSERT_TRUE(f.unlocked(0x900000));
    }
    {
        std::string why;
        auto card = gen3_card::create(cfg, &why);
        ASSERT_TRUE(card) << why;
        nor_flash &f = gen3_nor_attach(*card);
        u16 w = 0;
        f.read_word(0x900000, &w);
        EXPECT_EQ(w, 0x4242);
        EXPECT_FALSE(f.unlocked(0x900000));
    }
    // Sparse: the untouched 128 MiB take no room.
    struct stat st;
    ASSERT_EQ(stat((dir / "card0" / "nor.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (off_t)nor_flash::default_size);
    EXPECT_LT((u64)st.st_blocks * 512, 1ull << 20);
    fs::remove_all(dir);
}

} // namespace
