// Geometry values, the write-SRAM check and reconfiguration.
#include "bringup_fixture.h"

#include <set>

#include "card_info.h"
#include "port_qformat.h"

namespace bringup_test
{
namespace
{
const card_info_entry *row_of(u32 dbid)
{
    for (const card_info_entry &e : cardinfo)
        if (e.dbid == dbid) return &e;
    return nullptr;
}

// A card object with one controller described by hand.
struct hand_card {
    std::unique_ptr<port_card> card = std::make_unique<port_card>();
    port_controller *ctl = &card->controllers[0];
    explicit hand_card(u32 dbid, u16 device = 0x50, u32 caps = 0)
    {
        card->device_id = device;
        card->regs.current_family = 1;
        card->regs.capability_mask = caps;
        ctl->card = card.get();
        ctl_regs(ctl)->row = row_of(dbid);
    }
};

TEST(geometry, FlashConfigurationWords)
{
    hand_card h(0x01000000);
    // 8 KiB pages, 256 Gbit channels, two planes, ECC code 26.
    EXPECT_EQ(init_compute_flash_config(h.ctl, 8192, 256, 2, 26, 512), 0x21000d3au);
    EXPECT_EQ(init_compute_flash_config(h.ctl, 2048, 128, 1, 0, 512), 0x21000014u);
    EXPECT_EQ(init_compute_flash_config(h.ctl, 16384, 1024, 4, 0, 512), 0x21000053u);
    EXPECT_EQ(init_compute_flash_config(h.ctl, 4096, 512, 1, 0, 512), 0x2100001du);
    const struct {
        u32 dbid, add;
    } special[] = {{0x7000000, 0x2000000}, {0x11000000, 0x20000}, {0x10000000, 0x10000}};
    for (const auto &s : special) {
        hand_card k(s.dbid);
        ASSERT_NE(ctl_regs(k.ctl)->row, nullptr);
        EXPECT_EQ(init_compute_flash_config(k.ctl, 8192, 256, 2, 26, 512), 0x21000d3au + s.add);
    }
    hand_card v1(0x01000000, 0x31);
    v1.card->regs.current_family = 0;
    EXPECT_EQ(init_compute_flash_config(v1.ctl, 8192, 256, 2, 0x3A, 1024),
              2u | 0x18 | 0x20 | (0x1Au << 7) | (1u << 12));
}

TEST(geometry, EccValues)
{
    hand_card ecc32(0x01000000, 0x50, 1u << 10);
    EXPECT_EQ(init_compute_ecc_bits(ecc32.ctl), 52u);
    EXPECT_EQ(init_get_bch_threshold(ecc32.ctl), 32u);
    init_compute_ecc_rows(ecc32.ctl);
    EXPECT_EQ(ecc32.ctl->parity_per_codeword, 52);
    EXPECT_EQ(ecc32.ctl->codewords_per_page, 15); // 8 KiB pages

    hand_card row(0x01000000);
    const card_info_entry *r = ctl_regs(row.ctl)->row;
    EXPECT_EQ(init_get_bch_threshold(row.ctl), r->bch_threshold);

    // Without the 24-bit microcode a v2 board's ECC is the plain one.
    const int bch = bch_24;
    bch_24 = 0;
    EXPECT_EQ(init_compute_ecc_bits(ecc32.ctl), 26u);
    EXPECT_EQ(init_get_bch_threshold(ecc32.ctl), 13u);
    init_compute_ecc_rows(ecc32.ctl);
    EXPECT_EQ(ecc32.ctl->parity_per_codeword, 26);
    EXPECT_EQ(ecc32.ctl->codewords_per_page, 16);
    bch_24 = bch;
}

TEST(geometry, SmallQueries)
{
    EXPECT_EQ(compute_lba_bits(512, 8ull << 30), 26);
    EXPECT_EQ(compute_lba_bits(1024, 16ull << 30), 26);
    EXPECT_EQ(compute_lba_bits(0, 8ull << 30), 0);
    hand_card h(0x01000000);
    h.ctl->die_size = 8ull << 30;
    h.ctl->eb_size = 2u << 20;
    EXPECT_EQ(get_eraseblocks_per_subchannel(h.ctl), 4096u);
    h.ctl->eb_size = 0;
    EXPECT_EQ(get_eraseblocks_per_subchannel(h.ctl), 0u);

    const struct {
        u16 device;
        int rc;
        u8 flag;
    } decc[] = {{0x31, 0, 0}, {0x40, 0, 0}, {0x41, 0, 1},
                {0x43, 0, 0}, {0x50, 0, 0}, {0x60, -EINVAL, 9}};
    for (const auto &d : decc) {
        hand_card k(0x01000000, d.device);
        u8 f = 9;
        EXPECT_EQ(get_default_decc_flag(k.card.get(), &f), d.rc) << d.device;
        EXPECT_EQ(f, d.flag) << d.device;
    }
}

// A card brought up; its transfer-buffer reads through meta-slice port 1
// can be corrupted.
class sram : public bringup
{
  protected:
    void SetUp() override
    {
        bringup::SetUp();
        add_card();
        ASSERT_EQ(up(), 0);
        ASSERT_EQ(init_rc[0], 0);
        ctl_ = &card()->controllers[0];
    }
    // Port 1 (slices 2 and 3) reads transfer-buffer words of channel 0 with
    // bit 0 flipped in the half of slice 2, or of slice 3 with `slice_b`,
    // and records the words read.
    void corrupt_port1(bool slice_b = false)
    {
        ncxcard::regfile &r = cards_[0]->regs();
        const u64 base = ncxcard::gen3_ports::PORT_STRIDE;
        r.on(
            base + ncxcard::gen3_ports::DIRECT_READ_DATA, 8,
            [this, &r, base, slice_b](u64, unsigned) -> u64 {
                u32 addr = (u32)r.peek(base + ncxcard::gen3_ports::DIRECT_READ_ADDR, 8);
                u32 word = (addr >> 6) & 0x7FFF, ch = (addr >> 21) & 3;
                if (ch == 0) words_.insert(word);
                u64 v = written_[word] * 0x100000001ull;
                return ch == 0 ? v ^ (slice_b ? 1ull << 32 : 1ull) : v;
            },
            nullptr);
        r.on(base + ncxcard::gen3_ports::DIRECT_WRITE, 8, nullptr,
             [this](u64, u64 v, unsigned) { written_[((u32)v >> 6) & 0x7FFF] = (u32)(v >> 32); });
    }
    port_controller *ctl_ = nullptr;
    std::set<u32> words_;
    std::map<u32, u32> written_;
};

TEST_F(sram, SizesAndACleanCheck)
{
    EXPECT_EQ(sram_size(ctl_), 95040u);
    EXPECT_EQ(sram_verify(ctl_, 13, 0), 0);
}

TEST_F(sram, MismatchOnOneSliceIsOneLine)
{
    corrupt_port1();
    EXPECT_EQ(sram_verify(ctl_, 1, 0), -EINVAL);
    EXPECT_EQ(log_.count("SRAM Data mismatch found in slice: 2 channel:0 offset:0 Expected:0000 "
                         "Got:0001"),
              1u);
    EXPECT_EQ(log_.count("SRAM Data mismatch"), 1u);
}

TEST_F(sram, MismatchOnSliceBNamesSliceB)
{
    corrupt_port1(true);
    EXPECT_EQ(sram_verify(ctl_, 1, 0), -EINVAL);
    EXPECT_EQ(log_.count("SRAM Data mismatch found in slice: 3 channel:0 offset:0 Expected:0000 "
                         "Got:0001"),
              1u);
    EXPECT_EQ(log_.count("SRAM Data mismatch"), 1u);
}

TEST_F(sram, PatternCountAndStartAreBounded)
{
    corrupt_port1();
    EXPECT_EQ(sram_verify(ctl_, 20, 0), -EINVAL);
    EXPECT_EQ(words_.size(), 13u);
    words_.clear();
    EXPECT_EQ(sram_verify(ctl_, 20, 95000), -EINVAL); // 95000 + 4 x 13 is past the end
    EXPECT_EQ(words_, (std::set<u32>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST_F(bringup, ConfigureBootAndRefusedOptions)
{
    add_card();
    ASSERT_EQ(up(), 0);
    port_card *c = card();
    port_config_req req = {0, 1, 0};
    EXPECT_EQ(do_configure(&req, c), 0);
    EXPECT_EQ(c->qf.boot_flag, 1);
    std::vector<u8> rec(c->qf.len);
    ASSERT_EQ(enor_read(c->qf.qf_part, rec.data(), 0, rec.size()), 0);
    EXPECT_EQ(rec[offsetof(qformat_port_hdr, boot_flag)], 1);
    EXPECT_EQ(card(), c); // no restart for a boot change

    req = {0, 5, 0};
    EXPECT_EQ(do_configure(&req, c), -EINVAL);
    EXPECT_TRUE(log_.contains("Invalid boot option 5"));
    for (u32 decc : {2u, 3u}) {
        req = {0, 0, decc};
        EXPECT_EQ(do_configure(&req, c), -EINVAL);
    }
    EXPECT_TRUE(log_.contains("Unsupported DECC option 2(capmask=0x700)"));
    req = {0, 0, 1}; // the device's default: no change
    EXPECT_EQ(do_configure(&req, c), 0);
    EXPECT_EQ(card(), c);
}
} // namespace
// A DECC change restarts the card under the drive's semaphore, as the
// management request runs it; the bus stops cards holding its own lock and
// then the drive's semaphore. The restart must not take the bus lock under
// the semaphore (the lock checker reports the inversion).
TEST_F(bringup, DeccChangeRestartsTheCardKeepingTheBusLockOrder)
{
    add_card();
    ASSERT_EQ(up(), 0);
    port_card *c = card();
    c->regs.capability_mask |= 1u << 11;
    const int key = (int)(uintptr_t)c->key;
    port_config_req req = {0, 0, c->qf.decc_flag ? 3u : 2u};
    ::down(&port_config_mutex[key]);
    int rc = do_configure(&req, c);
    ::up(&port_config_mutex[key]);
    ASSERT_EQ(rc, 0);
    EXPECT_NE(card(), nullptr);
}
} // namespace bringup_test
