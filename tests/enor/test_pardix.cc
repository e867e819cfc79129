// The older card kind 0x31: two 8 MiB chips behind one register pair, chosen
// by a chip-select bit, completion signalled in the address register.
#include <map>

#include "card/pci_card.h"
#include "enor_fixture.h"
#include "ncx_ids.h"

namespace
{
using namespace enor_test;

// Just enough of such a card: reads answer from a word table per chip,
// every command is recorded with the chip selected at the time.
class pardix_card : public ncxcard::pci_card
{
  public:
    pardix_card() : pci_card(std::make_unique<ncxcard::image>()), regs_(0x100000)
    {
        desc_.vendor = NCX_PCI_VENDOR_ID;
        desc_.device = 0x31;
        desc_.bars[0] = {0x100000, IORESOURCE_MEM, 0};
        desc_.msi = true;
        // Bit 31 is set in each answer, so a poll on the completion bit ends at its first look;
        // the low bits echo the last command word written.
        regs_.on(
            0x80, 4, [this](u64, unsigned) -> u64 { return ar_ | 0x80000000u; },
            [this](u64, u64 v, unsigned) { command((u32)v); });
        regs_.on(
            0x88, 4, [this](u64, unsigned) -> u64 { return data_; }, nullptr);
    }
    // Detaches while this class is still whole: once the destructor has run, regs_ is destroyed
    // and the base can no longer reach this class's bar_regs.
    ~pardix_card() override { detach(); }
    const char *kind() const override { return "pardix"; }

    u32 chipsel() const { return (u32)(regs_.peek(0x90, 4) >> 15) & 1; }
    std::vector<std::pair<u32, u32>> cmds; // command word, chip selected
    // Keyed by word address within the chip, the byte offset halved; an address with no entry
    // reads as 0xffff.
    std::map<u32, u16> words[2];

  protected:
    ncxcard::regfile *bar_regs(int bar) override { return bar == 0 ? &regs_ : nullptr; }

  private:
    void command(u32 v)
    {
        // The chip is sampled as the command arrives, so a driver that switches chips too late
        // shows up as a wrong pair in cmds.
        u32 cs = chipsel();
        cmds.emplace_back(v, cs);
        ar_ = v;
        // Command byte 0x52 is a read: 0x52280001 fetches word 0x280001 of the selected chip into
        // data_, to be collected from 0x88. Other commands are recorded and leave data_ alone.
        if ((v >> 24) == 0x52) {
            auto it = words[cs].find(v & 0xffffff);
            data_ = it == words[cs].end() ? 0xffff : it->second;
        }
    }

    ncxcard::regfile regs_;
    u32 ar_ = 0, data_ = 0;
};

class pardix : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(ncx_test::insmod_common({"mod_list=d"}, &why), 0) << why;
        enor_module_global_init();
        ASSERT_EQ(card_.attach(), 0);
        pci_dev *d = card_.pdev();
        csr_ = (u8 *)ioremap_nocache(pci_resource_start(d, 0), pci_resource_len(d, 0));
        ASSERT_NE(csr_, nullptr);
        ASSERT_EQ(enor_init(0, csr_, d), 0);
        // Drops whatever bring-up sent, so the tests can compare the whole command list with what
        // they caused themselves.
        card_.cmds.clear();
    }
    void TearDown() override
    {
        // The NOR layer was handed csr_, so it is shut down before the window is unmapped.
        EXPECT_EQ(enor_cleanup(0, card_.pdev()), 0);
        iounmap(csr_);
        card_.detach();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
    }

    enor_handle open(u32 part)
    {
        enor_handle h = nullptr;
        EXPECT_EQ(enor_open(0, part, &h), 0);
        return h;
    }

    ncx_test::virtual_clock clock_;
    pardix_card card_;
    u8 *csr_ = nullptr;
};

TEST_F(pardix, PartitionsOfTheTwoChips)
{
    struct row {
        u32 num;
        const char *name; // null: absent
        // Where 0xffd8 appears, each 64 KiB block counts for 40 bytes less than its size; 0x1fd8
        // is 0x2000 less the same 40.
        u64 usable;
    } rows[] = {
        {0, "lorsk_image", 0x530000}, {1, nullptr, 0},        {2, "pecounts", 63 * 0xffd8},
        {3, "bb", 0x200000},          {4, "dieid", 0x2000},   {5, "osprin_image", 0x270000},
        {6, "serial_info", 0x2000},   {7, "qformat", 0x1fd8}, {8, "diags", 15 * 0xffd8},
        {9, "hw_bad_block", 0x40000}, {10, nullptr, 0},       {11, nullptr, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.num);
        enor_handle h = nullptr;
        ASSERT_EQ(enor_open(0, r.num, &h), r.name ? 0 : -ENODEV);
        if (!r.name) continue;
        EXPECT_STREQ(h->name, r.name);
        EXPECT_EQ(h->usable, r.usable);
        EXPECT_EQ(h->chip_fns, &pardix_fns);
    }
    EXPECT_EQ(card_.chipsel(), 0u);
}

TEST_F(pardix, ReadsSelectTheChipOfThePartition)
{
    // Byte 2 of "bb" is its word 1, hence 0x500000 / 2 + 1 = 0x280001; the low byte 0xef comes out
    // first.
    card_.words[1][0x500000 / 2 + 1] = 0xbeef; // "bb" on chip 1
    card_.words[0][0x7F0000 / 2] = 0x1234;     // "serial_info" on chip 0
    u8 b[2];
    ASSERT_EQ(enor_read(open(3), b, 2, 2), 0);
    EXPECT_EQ(b[0], 0xef);
    EXPECT_EQ(b[1], 0xbe);
    ASSERT_EQ(enor_read(open(6), b, 0, 2), 0);
    EXPECT_EQ(b[0], 0x34);
    EXPECT_EQ(b[1], 0x12);
    EXPECT_EQ(card_.cmds, (std::vector<std::pair<u32, u32>>{{0x52280001, 1}, {0x523F8000, 0}}));
    EXPECT_EQ(card_.chipsel(), 0u);
}

TEST_F(pardix, EraseAsksForTheNorThenErasesEachBlock)
{
    nor_partition_desc *bb = nullptr, *rom = nullptr;
    ASSERT_EQ(ynor_open(0, 3, &bb), 0);
    ASSERT_EQ(ynor_open(0, 0, &rom), 0);
    // "bb" starts at byte 0x500000, so the blocks at 0x510000 and 0x520000 appear as word
    // addresses 0x288000 and 0x290000. The five commands before them are sent once, not per block.
    ASSERT_EQ(pardix_fns.erase(bb, 0x10000, 0x18000), 0); // rounded up to two blocks
    EXPECT_EQ(card_.cmds, (std::vector<std::pair<u32, u32>>{{0, 1},
                                                            {0x50000000, 1},
                                                            {0x57000000, 1},
                                                            {0, 1},
                                                            {0x50000000, 1},
                                                            {0x54288000, 1},
                                                            {0x54290000, 1}}));
    EXPECT_EQ(card_.chipsel(), 0u);

    // The hardware table belongs to manufacturing.
    plat::log_capture cap;
    EXPECT_EQ(pardix_fns.erase(rom, 0, 0x10000), -ENOSYS);
    EXPECT_TRUE(cap.contains("Attempting to erase MFG NOR flash. Drive = a, part = lorsk_image"));
    // Starts in the last block, at 0x1f0000, and ends at 0x210000, past the partition's 0x200000
    // bytes.
    EXPECT_EQ(pardix_fns.erase(bb, 0x200000 - 0x10000, 0x20000), -ENOSPC);
}

} // namespace
