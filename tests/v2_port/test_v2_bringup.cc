// The second generation's bring-up on the card model: the geometry (working
// and DBID slices, flash configuration), the PCIe calibration and SRAM
// zeroing through the rings, the I2C monitor's set-up and the default
// interrupt handler.
#include <algorithm>
#include <functional>
#include <thread>

#include "card_info.h"
#include "hwdef/gen2/queues.h"
#include "pcie_calib.h"
#include "port_display.h"
#include "port_services.h"
#include "test_support.h"
#include "v2_port_fixture.h"

namespace
{
using namespace v2_port_test;

constexpr u32 WATERMARK0 = 0x8280, WATERMARK1 = 0x82C0, DBID_REG = 0x81C0;

class v2_bringup : public v2_port
{
  protected:
    // A card of `device` up and ready, its controller `i`.
    port_controller *bring_up(u16 device, unsigned controllers = 1)
    {
        c_ = add_card(device, controllers);
        if (!c_ || up(device) || init_rc || start_rc || !card()) return nullptr;
        return &card()->controllers[0];
    }
    // Runs `fn` in a thread while the clock moves on; its result.
    template <typename F> int while_time_passes(F fn)
    {
        std::atomic<int> rc{1};
        std::atomic<bool> done{false};
        std::thread t([&] {
            plat::module_scope scope(v2_);
            rc = fn();
            done = true;
        });
        EXPECT_TRUE(ncx_test::advance_until([&] { return done.load(); }, 100, 1000));
        ncx_test::join_idle(t);
        return rc;
    }
    u64 op_word(port_controller *ctl, u64 at, unsigned i)
    {
        u64 w;
        memcpy(&w, (u8 *)ctl->req_q + (at + 16 * i) % gw2::RING_BYTES, 8);
        return w;
    }
    ncxcard::gen2_card *c_ = nullptr;
};

// ---- geometry

TEST_F(v2_bringup, GeometryFindsTheWorkingSlices)
{
    struct row {
        const char *what;
        u16 device;
        unsigned controllers;
        std::function<void(ncxcard::gen2_card *)> board;
        u64 user_mask;
        int init;
        u64 slices; // of the card, when it comes up
        const char *message; // an error line, or none
    } rows[] = {
        {"a watermark on one slice", 0x40, 1,
         [](ncxcard::gen2_card *c) {
             for (unsigned s = 1; s < 12; s++)
                 c->set_slice_reg(0, s, s % 2 ? WATERMARK0 : WATERMARK1, 0);
         },
         0, -EINVAL, 0,
         "Module controller register(WM) read failed, available slicemask 0x1.The firmware for "
         "drive 'a'"},
        {"another DBID", 0x40, 1,
         [](ncxcard::gen2_card *c) {
             for (unsigned s = 2; s < 12; s++)
                 c->set_slice_reg(0, s, DBID_REG, s == 2 ? 0x02000000 : 0);
         },
         0, 0, 0x3,
         "DBID value of 0x02000000 in slice 2, not same as the golden DBID of 0x01000000 (slice "
         "0)"},
        {"groups of three slices", 0x41, 1,
         [](ncxcard::gen2_card *c) {
             for (unsigned s = 1; s < 12; s++)
                 c->set_slice_reg(0, s, DBID_REG, 0);
         },
         0, 0, 0x7, nullptr},
        {"user slices per controller", 0x43, 2, [](ncxcard::gen2_card *) {}, 0xC3, 0, 0xC3,
         nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        c_ = add_card(r.device, r.controllers);
        ASSERT_NE(c_, nullptr);
        r.board(c_);
        user_slice_mask = r.user_mask;
        ASSERT_EQ(up(r.device), 0);
        EXPECT_EQ(init_rc, r.init);
        if (r.message) {
            EXPECT_TRUE(log_.contains(r.message));
        }
        if (!r.init) {
            ASSERT_NE(card(), nullptr);
            EXPECT_EQ(card()->ready, 1u);
            EXPECT_EQ(card()->slice_mask, r.slices);
        }
        down();
        port_release_cards();
        EXPECT_TRUE(nothing_left());
        user_slice_mask = 0;
        cards_.clear();
        log_ = plat::log_capture();
    }
}

TEST_F(v2_bringup, FlashConfigurationWords)
{
    port_controller *ctl = bring_up(0x40);
    ASSERT_NE(ctl, nullptr);
    ASSERT_EQ(ctl_regs(ctl)->row->dbid, 0x01000000u);
    struct {
        u32 page, gbit, planes, ecc, word;
    } words[] = {
        {8192, 256, 2, 40, 0x143A},
        {2048, 128, 1, 13, 0x14 | 13 << 7},
        {16384, 1024, 4, 52, 3 | 0x10 | 0x40 | 52 << 7},
    };
    for (const auto &w : words)
        EXPECT_EQ(init_compute_flash_config(ctl, w.page, w.gbit, w.planes, w.ecc, 512), w.word)
            << w.page;

    // Data sectors of a 16 KB page: one sector of each 8 KB reserved on
    // level 3, none on level 1.
    const card_info_entry *row = ctl_regs(ctl)->row;
    const ecc_level_entry *level = ctl_regs(ctl)->ecc_row;
    card_info_entry big = *row;
    big.page_size = 16384;
    ctl_regs(ctl)->row = &big;
    for (auto [lvl, sectors] : {std::pair{3u, 30}, std::pair{1u, 32}}) {
        ctl_regs(ctl)->ecc_row = get_per_ecclvl_cardinfo(lvl);
        init_compute_ecc_rows(ctl);
        EXPECT_EQ(ctl->codewords_per_page, sectors) << lvl;
    }
    ctl_regs(ctl)->row = row;
    ctl_regs(ctl)->ecc_row = level;

    // 128 pages per erase block mark every slice's configuration word.
    ctl->eb_size = 128u * ctl->wb_size;
    fill_eb_config_in_flash_config(ctl);
    for (unsigned s = 0; s < 12; s++)
        EXPECT_EQ(c_->slice_reg(0, s, 0x8180) & 0xC0000000u, 0x80000000u) << s;
}

// ---- calibration and SRAM

TEST_F(v2_bringup, CalibrationGroupsTheWorkingMetaslicesByFour)
{
    port_controller *ctl = bring_up(0x40);
    ASSERT_NE(ctl, nullptr);
    ctl_regs(ctl)->meta_slice_mask = 0x1F;
    const u64 at = fc_reg_read(ctl, CR_OPERATIONQUEUEINSERTIONPTR);
    const u16 rem = ctl->resp_q_rem;
    ASSERT_EQ(pcie_calib(ctl), 0);
    // Written, then read back: tags 0-3 and 8, the groups' counts on their
    // first entries, the metaslice in the top bits.
    const u32 tags[] = {0, 1, 2, 3, 8}, counts[] = {4, 0, 0, 0, 1};
    for (unsigned phase = 0; phase < 2; phase++) {
        for (unsigned k = 0; k < 5; k++) {
            const u64 w0 = op_word(ctl, at, phase * 5 + k);
            EXPECT_EQ(w0 & gw2::OP_TAG_MASK, tags[k]);
            EXPECT_EQ((w0 >> gw2::OP_COUNT_SHIFT) & 7, counts[k]);
            EXPECT_EQ(w0 >> gw2::OP_MS_SHIFT, k);
            EXPECT_EQ((w0 & gw2::OP_TO_SRAM) != 0, phase == 0);
        }
    }
    // Two responses a phase, four bytes each with data-path protection.
    EXPECT_EQ(ctl->resp_q_rem, (u16)(rem + 4 * 4));
    EXPECT_EQ(fc_reg_read(ctl, CR_RESPONSEQUEUEREMOVALPOINTER), ctl->resp_q_rem);
    EXPECT_EQ(card()->intr_table, &card()->default_intr);
}

TEST_F(v2_bringup, CalibrationFailures)
{
    port_controller *ctl = bring_up(0x40);
    ASSERT_NE(ctl, nullptr);
    const pcie_calib_cycles before = pcie_calib_result(ctl);

    // A metaslice the controller lacks: its transfers come back as errors,
    // whose entries go back to the card.
    ctl_regs(ctl)->meta_slice_mask = 1u << 6;
    EXPECT_EQ(pcie_calib(ctl), -EINVAL);
    EXPECT_TRUE(log_.contains("PCIe Calibration: SRAM Write Failed, slicea_status"));
    EXPECT_EQ(fc_reg_read(ctl, CR_ERRQUEUEREMOVALPOINTER),
              fc_reg_read(ctl, CR_ERRQUEUEINSERTIONPTR));
    EXPECT_EQ(pcie_calib_result(ctl).write_cycles, before.write_cycles);
    EXPECT_EQ(card()->intr_table, &card()->default_intr);

    // The card's checksum of what it read back differs.
    ctl_regs(ctl)->meta_slice_mask = 0x3F;
    c_->set_checksum_fault(true);
    EXPECT_EQ(pcie_calib(ctl), -ENXIO);
    EXPECT_TRUE(log_.contains("Checksum doesnt seem to  match for Calib.Expected"));
    EXPECT_TRUE(log_.contains("Failure checksum key val"));
    c_->set_checksum_fault(false);

    // No working metaslice: nothing answers group 0 for 9 seconds.
    ctl_regs(ctl)->meta_slice_mask = 0;
    EXPECT_EQ(while_time_passes([&] { return pcie_calib(ctl); }), -ETIME);
    EXPECT_TRUE(log_.contains("PCIe Calibration: did not get a response in calib_write, metatag "
                              "0xffffffff, resp_mask 0x1, no_of_ms 0"));
    EXPECT_EQ(card()->intr_table, &card()->default_intr);
}

TEST_F(v2_bringup, TheOlderGatewayNeverComparesChecksums)
{
    port_controller *ctl = bring_up(0x31);
    ASSERT_NE(ctl, nullptr);
    c_->set_checksum_fault(true);
    EXPECT_EQ(pcie_calib(ctl), 0);
    EXPECT_FALSE(log_.contains("Checksum doesnt seem"));
}

TEST_F(v2_bringup, SramInitZeroesEveryChannelOfEveryWorkingSlice)
{
    port_controller *ctl = bring_up(0x40);
    ASSERT_NE(ctl, nullptr);
    const u32 size = sram_size(ctl);
    ASSERT_EQ(size, 40960u);
    std::vector<u8> junk(size, 0xAB);
    for (unsigned s = 0; s < 12; s++)
        for (unsigned ch = 0; ch < 4; ch++)
            ASSERT_TRUE(c_->sram_write(0, s, ch, 0, junk.data(), size));
    const u64 ops = c_->queue_counters().ops;
    ASSERT_EQ(sram_init(ctl), 0);
    // 4 channels of 10 passes, an entry per metaslice each.
    EXPECT_EQ(c_->queue_counters().ops - ops, 4u * 10 * 6);
    std::vector<u8> got(size);
    for (unsigned s = 0; s < 12; s++)
        for (unsigned ch = 0; ch < 4; ch++) {
            ASSERT_TRUE(c_->sram_read(0, s, ch, 0, got.data(), size));
            EXPECT_EQ(std::count(got.begin(), got.end(), 0), (long)size) << s << "/" << ch;
        }
    EXPECT_EQ(card()->intr_table, &card()->default_intr);
}

TEST_F(v2_bringup, SramVerifyPatterns)
{
    port_controller *ctl = bring_up(0x40);
    ASSERT_NE(ctl, nullptr);
    auto word = [&](unsigned w) {
        u32 v = 0;
        EXPECT_TRUE(c_->sram_read(0, 5, 1, 4ull * w, &v, 4));
        return v;
    };
    const u32 mark = 0xEEEEEEEE;
    ASSERT_TRUE(c_->sram_write(0, 5, 1, 4 * 13, &mark, 4));
    // At most 13 patterns; an offset whose patterns pass the SRAM's end
    // starts at 0.
    for (u32 offset : {0u, 40960u / 4 - 10}) {
        ASSERT_EQ(sram_verify(ctl, 20, offset), 0) << offset;
        EXPECT_EQ(word(11), 0x69696969u) << offset;
        EXPECT_EQ(word(13), mark) << offset;
    }
}

// ---- the I2C monitor

TEST_F(v2_bringup, MonitorSetUp)
{
    port_controller *ctl = bring_up(0x40);
    ASSERT_NE(ctl, nullptr);
    // The first protocol's master at 250 MHz, then the limits in order.
    EXPECT_EQ(reg(c_, gw2::PreScaleReglo), 124u);
    const ncxcard::gen2_monitor &m = c_->monitor();
    EXPECT_EQ(m.reg[0x0C], 0x8300);
    EXPECT_EQ(m.reg[0x0E], 0xCB20);
    EXPECT_EQ(m.reg[0x10], 0x30D4);
    EXPECT_EQ(m.reg[0x13], 0x4600);
    EXPECT_EQ(m.reg[0x15], 0x6AAA);
    EXPECT_EQ(m.reg[0x00], 0x0DEF);
}

TEST_F(v2_bringup, AMonitorOfAnotherIdIsLeftAlone)
{
    for (u16 device : {0x40, 0x41}) {
        SCOPED_TRACE(device);
        c_ = add_card(device);
        ASSERT_NE(c_, nullptr);
        c_->monitor().reg[0xFF] = 0x2300;
        ASSERT_EQ(up(device), 0);
        EXPECT_EQ(init_rc, -EINVAL);
        EXPECT_TRUE(log_.contains("Could not init TMP13. Expected Device ID = 0x23ff, Found 0x2300"));
        EXPECT_EQ(c_->monitor().reg[0x0C], 0);
        EXPECT_EQ(c_->monitor().reg[0x15], 0);
        down();
        EXPECT_TRUE(nothing_left());
        cards_.clear();
        log_ = plat::log_capture();
    }
}

// ---- the default interrupt handler

TEST_F(v2_bringup, EmptyQueuesLeaveTheInterruptOff)
{
    port_controller *ctl = bring_up(0x40);
    ASSERT_NE(ctl, nullptr);
    const u64 acked = reg(c_, gw2::IntrAcked);
    c_->set_slice_reg(0, 1, 0x8040, 0xABC); // the second slice of metaslice 0
    log_ = plat::log_capture();
    default_isr(card());
    EXPECT_EQ(log_.count("Drive 'a' : ctrlr 0, 0x00900 = 0x"), 1u);
    EXPECT_EQ(log_.count("global-status 0x"), 12u);
    EXPECT_TRUE(log_.contains(": ctrlr 0, slice 1, global-status 0x00000abc"));
    EXPECT_TRUE(log_.contains("Not enabling interrupt !!"));
    EXPECT_EQ(reg(c_, gw2::IntrAcked), acked);
}

TEST_F(v2_bringup, ResponsesAreDrainedAndTheInterruptReArmed)
{
    // The older gateway's responses are 2 bytes.
    port_controller *ctl = bring_up(0x31);
    ASSERT_NE(ctl, nullptr);
    ASSERT_EQ(ctl_regs(ctl)->resp_entry_size, 2);
    const u16 rem = ctl->resp_q_rem;
    const u64 acked = reg(c_, gw2::IntrAcked);
    ncx_test::page_buf buf = ncx_test::page_aligned(4096, 0);
    dma_addr_t bus = dma_map_single(&card()->pdev->dev, buf.get(), 4096, DMA_TO_DEVICE);
    nand_op ops[3];
    for (u32 k = 0; k < 3; k++) {
        sram_xfer x = {};
        x.metaslice = k;
        x.to_sram = true;
        x.len = 512;
        x.bus = bus;
        x.tag = 8 * k;
        x.count = 1;
        gen2_sram_xfer_entry(ctl, &ops[k], x);
    }
    ASSERT_NE(ctl->opq, nullptr); // the controller's, since its queues were set up
    log_ = plat::log_capture();
    ASSERT_EQ(tsr_nand_nofail_issue_ops(ctl, ops, sizeof(ops)), 0);
    EXPECT_TRUE(ncx_test::eventually([&] { return READ_ONCE(ctl->resp_q_rem) == (u16)(rem + 6); }));
    ASSERT_TRUE(c_->queues_idle());
    // Completions (bit 14, within the error code's bits) without a checksum word.
    EXPECT_EQ(log_.count(", misc 0, error-code 16384, check-sum 0"), 3u);
    // The handler writes the removal pointer and re-arms after its last entry.
    EXPECT_TRUE(ncx_test::eventually([&] {
        return reg(c_, gw2::responsequeueremovalpointer) == (u16)(rem + 6) &&
               reg(c_, gw2::IntrAcked) > acked;
    }));
    dma_unmap_single(&card()->pdev->dev, bus, 4096, DMA_TO_DEVICE);
}

TEST_F(v2_bringup, TheResponseOffsetWraps)
{
    port_controller *ctl = bring_up(0x31);
    ASSERT_NE(ctl, nullptr);
    const u16 rem = ctl->resp_q_rem;
    const u64 wraps = ctl->resp_wrap;
    const u64 acked = reg(c_, gw2::IntrAcked);
    u16 *last = (u16 *)((u8 *)ctl->resp_q + 0xFFFE);
    *last = 0x4005;
    ctl->resp_q_rem = 0xFFFE;
    fc_reg_write(ctl, CR_RESPONSEQUEUEREMOVALPOINTER, 0xFFFE);
    log_ = plat::log_capture();
    default_isr(card());
    EXPECT_EQ(ctl->resp_q_rem, 0);
    EXPECT_EQ(ctl->resp_wrap, wraps + 1);
    EXPECT_EQ(*last, 0);
    EXPECT_EQ(reg(c_, gw2::responsequeueremovalpointer), 0u);
    EXPECT_TRUE(log_.contains(": ctrlr 0, tag 5, misc 0, error-code 16384, check-sum 0"));
    EXPECT_GT(reg(c_, gw2::IntrAcked), acked);
    // Back where the card is.
    ctl->resp_q_rem = rem;
    fc_reg_write(ctl, CR_RESPONSEQUEUEREMOVALPOINTER, rem);
}

// ---- the upper layer

std::atomic<int> upper_calls{0};
int upper_init(u32 drive, port_card *card, void *data)
{
    if (drive == 0 && card && data == &upper_calls) upper_calls++;
    return 0;
}

TEST_F(v2_bringup, TheUpperInitCallbackSeesEachReadyCard)
{
    upper_calls = 0;
    sema_init(&port_callback_mutex, 1); // as the port submodule's start does
    ASSERT_EQ(tsr_nand_chip_register_init_callback(upper_init, &upper_calls), 0);
    for (unsigned controllers : {1u, 2u}) {
        c_ = add_card(0x41, controllers);
        ASSERT_NE(c_, nullptr);
        ASSERT_EQ(up(0x41), 0);
        EXPECT_EQ(start_rc, 0);
        EXPECT_EQ(upper_calls.load(), (int)controllers); // once a card
        down();
        cards_.clear();
    }
    tsr_nand_chip_unregister_init_callback();
}

} // namespace
