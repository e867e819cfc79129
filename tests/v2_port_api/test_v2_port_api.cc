// The second generation's port API on the second-generation card model: the
// NAND parameters record, the error-queue decoder and the miscellaneous
// interrupts, the power limit, the sensors, the secondary endpoint's
// configuration reads and the tunables' log.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card/gen2.h"
#include "card_info.h"
#include "common_fixture.h"
#include "enor.h"
#include "ferand_status.h"
#include "gen2_port.h"
#include "gw.h"
#include "hwdef/gen2/gw_regs.h"
#include "microcode.h"
#include "nand_params.h"
#include "ncxv2.h"
#include "plat/log.h"
#include "port_init.h"
#include "port_regs.h"
#include "port_services.h"
#include "test_support.h"
#include "v2_port_stack.h"
#include "tsr_sensors.h"

namespace
{
using namespace ncxv2;
namespace gw2 = ncx_hw::gw2;

// These three adapters and the interrupt handler fill card_ops, in the order init, start, stop,
// interrupt. Each hands the gateway number on and returns the chip function's own result, so a
// failed step reaches the registering code as that function's error.
int card_init(int gw)
{
    return chip_init_lock(gw);
}
int card_start(int gw)
{
    return chip_complete_init_lock(gw);
}
int card_stop(int gw)
{
    return chip_shutdown_lock(gw);
}
const ncxcommon::gw_ops card_ops = {card_init, card_start, card_stop, chip_handle_interrupt_pardix20};

class v2_port_api : public ::testing::Test
{
  protected:
    // The loader records its failures as fatal ones inside a helper, which would not by itself
    // stop the caller. The wrapper turns such a failure into a return from here, and the framework
    // then skips the test body but still runs TearDown.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ncx_test::load_v2_port_stack(&v2_));
    }

    // The order matters. The callbacks are withdrawn in ncxv2's module scope while that module is
    // still loaded, then the cards are released, then the module goes, and the model card is
    // destroyed only after the driver that used it. ncxcommon, which holds the registration, goes
    // last. Tunables that tests change are put back here, because they outlive a test.
    void TearDown() override
    {
        if (device_) {
            plat::module_scope scope(v2_);
            EXPECT_EQ(ncxcommon::gw_unregister_cb(device_, nullptr), 0);
            // Zero means nothing is registered, so a second run, or a test that never brought up a
            // card, skips the unregistering.
            device_ = 0;
        }
        port_release_cards();
        enor_module_global_cleanup();
        sram_per_ch = 0;
        sliceid_change_mask = 0;
        enable_cram = 1;
        EXPECT_EQ(plat::module_remove("ncxv2"), 0);
        card_.reset();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
    }

    // A completed card of this kind, listed as drive 0.
    port_card *bring_up(u16 device, unsigned controllers = 1, u32 dbid = 0, u32 rtl = 0)
    {
        ncxcard::gen2_config cfg;
        cfg.device = device;
        cfg.controllers = controllers;
        cfg.dbid = dbid;
        cfg.rtl_rev = rtl;
        std::string why;
        card_ = ncxcard::gen2_card::create(cfg, &why);
        EXPECT_TRUE(card_) << why;
        // The checks in this helper are non-fatal, so a failure comes back as a null pointer or an
        // unready card. Callers must test the result with a fatal check before they use it.
        if (!card_) return nullptr;
        EXPECT_EQ(card_->attach(), 0);
        plat::module_scope scope(v2_);
        EXPECT_EQ(ncxcommon::gw_register_cb(device, &card_ops, nullptr), 0);
        // Recorded before the lookup below, so that TearDown withdraws the callbacks even when no
        // card turns up as drive 0.
        device_ = device;
        port_card *pc = find_gateway_by_id(0);
        EXPECT_NE(pc, nullptr);
        EXPECT_TRUE(pc && pc->ready);
        return pc;
    }

    ncx_test::virtual_clock clock_;
    plat::log_capture log_;
    plat_module *v2_ = nullptr;
    std::unique_ptr<ncxcard::gen2_card> card_;
    u16 device_ = 0;
};

// ---- NAND parameters

TEST_F(v2_port_api, ParametersOfEachKindOfCard)
{
    // The flags are compared whole, so a row pins the bits that must be clear as well as those
    // set. For example 0x18EF less 0x8EF is 0x1000, bit 12 alone, and the two 0x41 rows differ by
    // 0x200 and by WOW mode 2 against 1. Where rtl or dbid is 0, the model's configuration gets
    // that 0.
    struct row {
        u16 device;
        unsigned controllers;
        u32 dbid, rtl, cap; // 0: the card's own
        u64 flags;
        u32 wow_mode, variant, sram_blocks, sram_low, max_metaslices;
        u64 slices, metas;
    } rows[] = {
        // A v2 board after RTL revision 60173: bit 12 goes.
        {0x40, 1, 0, 0, 0, 0x8EF, 1, 0, 80, 48, 6, 0xFFF, 0x3F},
        {0x40, 1, 0, 60173, 0, 0x18EF, 1, 0, 80, 48, 6, 0xFFF, 0x3F},
        // A web board (no data protection without toggle parts; its
        // gateway parameters give capability bit 8) after 59192; two
        // controllers: controller 1's slices follow 0's.
        {0x43, 2, 0, 0, 0, 0x9CF, 1, 1, 80, 48, 6, 0xFFF, 0x3F},
        {0x43, 2, 0, 59192, 0, 0x19CF, 1, 1, 80, 48, 6, 0xFFF, 0x3F},
        // A web ODP board with capability bits 8 and 9: WOW on one
        // controller only.
        {0x41, 1, 0x04000000, 0, 0x300, 0xBCF, 2, 1, 80, 48, 6, 0xFFF, 0x3F},
        {0x41, 2, 0x04000000, 0, 0x300, 0x9CF, 1, 1, 80, 48, 6, 0xFFF, 0x3F},
        // Older gateway: bits 11 and 12, none of the newer gateway's.
        {0x31, 1, 0, 0, 0x300, 0x180F, 1, 0, 48, 16, 8, 0xFFFF, 0xFF},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.device << " " << r.controllers << " "
                                          << r.dbid << " " << r.rtl);
        port_card *pc = bring_up(r.device, r.controllers, r.dbid, r.rtl);
        ASSERT_NE(pc, nullptr);
        // Overridden after bring-up, so the mask affects the parameters computed below and not how
        // the card was started.
        if (r.cap) pc->regs.capability_mask = r.cap;
        // Controller 0's slice 0 did not answer channel 1, subchannel 0.
        const u32 subs = ctl_regs(&pc->controllers[0])->row->subchannels_per_channel;
        for (unsigned c = 0; c < r.controllers; c++)
            for (u32 &m : pc->controllers[c].cfi_masks)
                m = (u32)pc->controllers[c].working_slice_mask;
        // The loop above has given every channel and subchannel its controller's full slice mask,
        // so this is the one gap. The array is laid out channel by channel, which makes channel 1,
        // subchannel 0 element subs.
        pc->controllers[0].cfi_masks[1 * subs + 0] &= ~1u;

        nand_params p;
        // The record starts as garbage, so a checked field that the call left unwritten would read
        // as 0xA5 bytes and not as a plausible zero.
        memset(&p, 0xA5, sizeof(p));
        ASSERT_EQ(tsr_nand_get_params(pc, &p), 0);
        EXPECT_EQ(p.flags, r.flags);
        EXPECT_EQ(p.wow_mode, r.wow_mode);
        EXPECT_EQ(p.gw_variant_flag, r.variant);
        EXPECT_EQ(p.sram_blocks_per_channel, r.sram_blocks);
        EXPECT_EQ(p.sram_blocks_low, r.sram_low);
        EXPECT_EQ(p.max_metaslices, r.max_metaslices);
        EXPECT_EQ(p.working_slice_mask, r.slices);
        EXPECT_EQ(p.working_meta_mask, r.metas);
        EXPECT_EQ(p.num_controllers, r.controllers);
        EXPECT_EQ(p.card_size, pc->capacity);
        // The format area begins 53 bytes into the format record, and its length is the rest of
        // it, so the two together must end exactly at qf.len.
        EXPECT_EQ(p.sch_format_area, pc->qf.buf + 53);
        EXPECT_EQ(p.sch_format_area_len + 53, pc->qf.len);
        EXPECT_EQ(p.dma_read_align, 128u);
        EXPECT_EQ(p.dma_write_align, 64u);
        EXPECT_EQ(p.slices_per_metaslice, 2u);
        EXPECT_STREQ(p.serial_number, pc->serial);
        EXPECT_EQ(tsr_nand_is_v2(&p), r.device != 0x31);
        // With slices 0xFFF the expected mask is 0xFFE at channel 1, subchannel 0 and 0xFFF
        // elsewhere. The second controller's slices must be unaffected by the first one's gap.
        for (u32 ch = 0; ch < p.hw_channels_per_slice; ch++)
            for (u32 s = 0; s < subs; s++)
                EXPECT_EQ(p.good_subchannel_slices[ch][s],
                          (u32)r.slices & (ch == 1 && s == 0 ? ~1u : ~0u));
        // Each controller's slices, and every metaslice's two, card-wide
        // and controller by controller.
        u64 ctl_slices = 0, seen = 0;
        for (unsigned c = 0; c < r.controllers; c++) {
            const nand_ctrl_params &cp = p.ctrl_params[c];
            EXPECT_EQ(cp.ctl, &pc->controllers[c]);
            // A controller's own mask counts from slice 0; the card-wide one is moved up past the
            // slices already handed out. If both controllers hold 0x3F, the first stays 0x3F and
            // the second becomes 0x3F << 6, or 0xFC0.
            EXPECT_EQ(cp.card_slice_mask, cp.slice_mask << __builtin_popcountll(ctl_slices));
            ctl_slices |= cp.card_slice_mask;
            EXPECT_EQ(cp.meta_count, cp.num_metaslices);
            // The highest slice of the controller's card-wide mask must map back to that
            // controller: 0xFC0 gives slice 11. The mask must not be zero here, as the bit count
            // is undefined for zero.
            EXPECT_EQ(
                tsr_nand_abs_slice_to_controller(&p, 63 - __builtin_clzll(cp.card_slice_mask)),
                (int)c);
        }
        EXPECT_EQ(ctl_slices, r.slices);
        for (unsigned m = 0; m < r.max_metaslices; m++) {
            // Both numbers are checked fatally before they are used as shift counts, since
            // shifting a 64-bit value by 64 or more is undefined.
            ASSERT_LT(p.metaslice_slices[m].slice_a, 64u);
            ASSERT_LT(p.metaslice_slices[m].slice_b, 64u);
            seen |= 1ull << p.metaslice_slices[m].slice_a | 1ull << p.metaslice_slices[m].slice_b;
        }
        // This also rules out a slice used twice. Six metaslices of two can fill the twelve bits
        // of 0xFFF only if all their slices differ, and the same holds for eight metaslices and
        // 0xFFFF.
        EXPECT_EQ(seen, r.slices);
        // One fixture serves the whole table, so each row gets freshly loaded modules and a new
        // card by hand. The loop ends on SetUp because the framework runs TearDown once more and
        // expects both modules to be there to remove.
        TearDown();
        SetUp();
    }
}

TEST_F(v2_port_api, ParameterRefusalsAndTheSramCap)
{
    port_card *pc = bring_up(0x40);
    ASSERT_NE(pc, nullptr);
    nand_params p{};
    EXPECT_EQ(tsr_nand_get_params(nullptr, &p), -ENODEV);
    EXPECT_EQ(tsr_nand_get_params(pc, nullptr), -EINVAL);
    // A request of 16 gives 32 blocks, while 100 gives 80, the count this card has with the
    // tunable at 0. The tunable can lower the figure but not raise it above the card's own.
    sram_per_ch = 16;
    ASSERT_EQ(tsr_nand_get_params(pc, &p), 0);
    EXPECT_EQ(p.sram_blocks_per_channel, 32u);
    sram_per_ch = 100;
    ASSERT_EQ(tsr_nand_get_params(pc, &p), 0);
    EXPECT_EQ(p.sram_blocks_per_channel, 80u);

    const u32 eb = pc->controllers[0].eb_size;
    pc->controllers[0].eb_size = 0;
    EXPECT_EQ(tsr_nand_get_params(pc, &p), -EINVAL);
    EXPECT_TRUE(log_.contains("Erase blocks per subchannel reported as 0"));
    // Put back at once, so the next refusal has the missing controllers as its cause and not the
    // erase block size.
    pc->controllers[0].eb_size = eb;

    const u32 mask = pc->periph.controller_mask;
    pc->periph.controller_mask = 0;
    EXPECT_EQ(tsr_nand_get_params(pc, &p), -EINVAL);
    EXPECT_TRUE(log_.contains("Failed to load SCH because none of the controllers are present"));
    pc->periph.controller_mask = mask;
}
// ---- error queue

// Entries written straight into a completed card's error ring, where its
// controller writes them.
class v2_error_queue : public v2_port_api
{
  protected:
    // A fatal failure in here keeps the test body from running, so the tests may use pc_, ctl_ and
    // the error ring without checking them again.
    void SetUp() override
    {
        v2_port_api::SetUp();
        pc_ = bring_up(0x40);
        ASSERT_NE(pc_, nullptr);
        ctl_ = &pc_->controllers[0];
        ASSERT_NE(ctl_->err_q, nullptr);
        ctl_->dbg->severity = 7; // the information lines are printed too
    }

    // Ring offsets, like the cursor err_q_rem, are in bytes, so the sum is made on a byte pointer
    // before the cast to words.
    u32 *entry(u32 off) { return (u32 *)((u8 *)ctl_->err_q + off); }
    // An entry at the cursor (or at `off`).
    void put(std::initializer_list<u32> words, u32 valid = 0xFF)
    {
        // The cursor moves on after a consumed entry, so repeated calls fill successive slots.
        // After an entry that was not consumed, the next call overwrites it in place.
        put_at(ctl_->err_q_rem, words, valid);
    }
    void put_at(u32 off, std::initializer_list<u32> words, u32 valid = 0xFF)
    {
        // An entry is eight words, 32 bytes, and words not given are zero. At most eight may be
        // passed, as the copy has no bound of its own. The valid byte is the top byte of word 7
        // and is merged into whatever the caller put there.
        std::array<u32, 8> e{};
        std::copy(words.begin(), words.end(), e.begin());
        e[7] |= valid << 24;
        memcpy(entry(off), e.data(), sizeof(e));
    }
    // Word 0: the tag, subchannel, channel, metaslice and class.
    static u32 w0(u32 cls, u32 meta = 0, u32 ch = 0, u32 sub = 0, u32 tag = 0)
    {
        // The fields are not masked, so a value too wide spills into its neighbour: the class has
        // bits 21 to 23, and subchannel and channel two bits each. As an example, class 3,
        // metaslice 1, channel 2, subchannel 1, tag 0x123 gives 0x19600123.
        return tag | sub << 24 | ch << 26 | meta << 28 | cls << 21;
    }
    // A record whose every field is a known pattern.
    static err_queue_info marked()
    {
        err_queue_info i;
        memset(&i, 0x5A, sizeof(i));
        return i;
    }

    port_card *pc_ = nullptr;
    port_controller *ctl_ = nullptr;
};

TEST_F(v2_error_queue, UnwrittenEntriesWaitAndTheCursorWraps)
{
    const u16 start = ctl_->err_q_rem;
    // A valid byte of 0xFE lacks just its lowest bit, and that is enough for the entry to count as
    // not yet written. The cursor has to stay, or the entry would be missed once it is complete.
    put({w0(0)}, 0xFE);
    err_queue_info info = marked();
    EXPECT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, nullptr), -ENOENT);
    EXPECT_EQ(ctl_->err_q_rem, start);
    EXPECT_TRUE(log_.contains("ERRP : Offset "));
    EXPECT_TRUE(log_.contains(" H fe000000 00000000"));

    // 65504 is 65536 less one 32-byte entry, the last slot of the ring, so consuming it takes the
    // cursor to 0.
    ctl_->err_q_rem = 65504;
    put({w0(0, 0, 0, 0, 0x321)});
    ASSERT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, nullptr), 0);
    EXPECT_EQ(info.tag, 0x321);
    EXPECT_EQ(ctl_->err_q_rem, 0);
    // The valid byte is cleared in the ring so that the slot does not look new when the cursor
    // comes round again. The raw copy keeps 0xFF, so it must be taken before the clearing.
    EXPECT_EQ(entry(65504)[7] >> 24, 0u);
    EXPECT_EQ(info.raw[31], 0xFF); // as the controller wrote it
    EXPECT_EQ(info.raw[0], 0x21);
}

TEST_F(v2_error_queue, ClassOneStaysForTheNextCall)
{
    const u16 start = ctl_->err_q_rem;
    put({w0(1, 0, 0, 0, 9)});
    // The second pass writes no new entry. Getting the same tag and status again shows that the
    // first call left both the cursor and the valid byte alone.
    for (int i = 0; i < 2; i++) {
        err_queue_info info = marked();
        EXPECT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, nullptr), -EINVAL);
        EXPECT_EQ(info.status_a, 0x8000u);
        EXPECT_EQ(info.tag, 9);
        EXPECT_EQ(ctl_->err_q_rem, start);
    }
}

TEST_F(v2_error_queue, FixedStatusesLeaveLevelsAlone)
{
    struct row {
        u32 cls, a, b;
    } rows[] = {{2, 0x100, 4}, {4, 4, 0x100}, {6, 0x100, 0x100}};
    for (const row &r : rows) {
        // Words 1 and 4 hold 0x80000000, which the class 3 parser reads as success, status 2, on
        // either slice. The statuses expected below therefore come from the class alone.
        put({w0(r.cls), 0x80000000u, 0, 0, 0x80000000u});
        err_queue_info info = marked();
        ASSERT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, nullptr), 0);
        EXPECT_EQ(info.resp_type, r.cls << 21);
        EXPECT_EQ(info.status_a, r.a);
        EXPECT_EQ(info.status_b, r.b);
        // The record's 0x5A pattern has to survive, which shows that these classes do not write
        // the fields at all, not even with -1.
        EXPECT_EQ(info.status_level[0], marked().status_level[0]);
        EXPECT_EQ(info.status_count[1], marked().status_count[1]);
    }
}

TEST_F(v2_error_queue, EsrOnOneSliceAndSuccessOnTheOther)
{
    // Word 1 belongs to slice a and has the ESR bit, 13; word 4 reports success for slice b, and
    // word 5 gives its position. The 5 there is taken off in eights, hence 0x7FFFFF - 40. Slice
    // a's status and position keep the pattern, because the ESR case fills in neither.
    put({w0(3, 1, 2, 1, 0x123), 1u << 13, 7, 0, 0x80000000u, 5});
    err_queue_info info = marked();
    ASSERT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, nullptr), 0);
    EXPECT_EQ(info.esr, 1);
    EXPECT_EQ(info.status_a, marked().status_a);
    EXPECT_EQ(info.fail_pos_a, marked().fail_pos_a);
    EXPECT_EQ(info.status_b, 2u);
    EXPECT_EQ(info.fail_pos_b, 0x7FFFFFull - 40);
    EXPECT_TRUE(log_.contains("Unexpected ESR on one slice of meta-slice(esr_info=0x1)"));
    EXPECT_EQ(log_.count("ERRP : Offset "), 1u);
}

// The status parser, slice a's word against a success on slice b.
TEST_F(v2_error_queue, SliceStatuses)
{
    // Bits 14 and 15 choose between statuses for the same event, and the byte from bit 16 up
    // becomes the detail value. Row three is the word 0x202A4000: bit 29 is the timeout, source 1
    // selects status 0x1 with kind 2, and 0x2A is the value. With source 0 the timeout is status
    // 0x200 with kind 1.
    struct row {
        u32 word, status;
        u8 kind, value;
        u32 detail;
    } rows[] = {
        {1u << 26 | 2u << 14 | 1u << 28 | 0x15u << 16, 0x9000, 3, 0x15, 0}, // EWT, alternate 2
        {1u << 26 | 1u << 14 | 0x15u << 16, 0x800, 3, 0x15, 0},
        {1u << 29 | 1u << 14 | 0x2Au << 16, 0x1, 2, 0x2A, 0},   // timeout, source 1
        {1u << 29 | 0u << 14 | 0x01u << 16, 0x200, 1, 0x01, 0}, // source 0
        {0x90000000u, 0x8002, 0, 0, 0},                         // final with bit 28 alone
        {0xC0000015u, 0x20, 0, 0, 0x15},                        // final, failed: its detail
        {0x81000000u, 0x400, 0, 0, 0},
        {0x80000007u, 2, 0, 0, 0}, // top byte 0x80: success
        {0x40000000u, 4, 0, 0, 0},
        {0x41000000u, 0x400, 0, 0, 0},
        {0x00000000u, 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.word);
        put({w0(3, 2), r.word, 0, 0, 0x80000000u});
        // Zeroed this time, so the rows that expect no kind, value or detail can compare against
        // 0.
        err_queue_info info{};
        int frozen = 0;
        ASSERT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, &frozen), 0);
        EXPECT_EQ(info.status_a, r.status);
        EXPECT_EQ(info.detail[0], r.kind);
        EXPECT_EQ(info.detail[1], r.value);
        EXPECT_EQ(info.slice_detail[0], r.detail);
        EXPECT_EQ(info.status_b, 2u);
        EXPECT_EQ(frozen, 0);
    }
}

// What a controller never reports of a sound card freezes it.
TEST_F(v2_error_queue, ImpossibleEntriesFreezeTheCard)
{
    // The resp-type in the message is the class still in its place in word 0: 5 << 21 is 10485760.
    // In the last row the discarded word's top six bits, 0x2C000123 >> 26, are the op 0xb that the
    // log line names, and its count is -1 printed as unsigned.
    struct row {
        u32 w0, word, discarded;
        const char *reason;
    } rows[] = {
        {w0(5), 0, 0, "Unknown resp-type 10485760 in error packet"},
        {w0(7), 0, 0, "Unknown resp-type 14680064 in error packet"},
        {w0(3), 0xD0000000u, 0,
         "INTR_STATUS_WOW_COMBINED && (INTR_STATUS_FFCHECK || "
         "INTR_STATUS_ECC_FLASH_ERR\t\t\t\t\t\t\t\tset together xd0000000"},
        {w0(3), 0x91000000u, 0, "set together x91000000"},
        {w0(3), 1u << 26, 0, "Conflicting schannel status 67108864 and alternate used 0"},
        {w0(3), 1u << 29 | 3u << 14, 0, "INTR_STATUS_TIMEOUT received; schannel_status"},
        {w0(3, 0, 1, 2), 1u << 27, 0x2C000123u, "INTR_STATUS_COLLISION received; schannel_status"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.reason);
        // A new capture for each row keeps an earlier row's message from satisfying this one. It
        // also means that the check after the loop sees the last row's output, so the collision
        // must stay last in the table.
        log_ = plat::log_capture();
        put({r.w0, r.word, 0, r.discarded, 0x80000000u});
        err_queue_info info{};
        int frozen = 0;
        // The decoder does not return from a freeze: its thread parks. The frozen flag is set
        // through the pointer before that, which is why it can be checked afterwards.
        EXPECT_TRUE(ncx_test::parks([&] { tsr_nand_err_queue_get_info(ctl_, &info, &frozen); }));
        EXPECT_EQ(frozen, 1);
        EXPECT_TRUE(log_.contains("CRITICAL. The card is in frozen state (detail:"));
        EXPECT_TRUE(log_.contains(r.reason));
        // The card shows itself frozen (display, management replies).
        EXPECT_EQ(ctl_regs(ctl_)->frozen, 1u);
        // Cleared by hand so that the next row has to set it again.
        ctl_regs(ctl_)->frozen = 0;
    }
    // The collision's line shows the entry's discarded-operation word.
    EXPECT_TRUE(log_.contains("Discarded OP Register for slice 0, channel 1, subch 2 is "
                              "0x2c000123(count 4294967295, op 0xb, LBA 0x"));
}

// Levels and counts: only for a v2 board's read statuses (bits 8-11 carry
// the low four bits of the microcode's offset of instruction 2 or 19); the
// level only on web boards.
TEST_F(v2_error_queue, LevelsAndCountsOfReads)
{
    const port_ctl_regs *r = ctl_regs(ctl_);
    // A negative offset could not stand for an instruction, and its low four bits would make the
    // words below meaningless.
    ASSERT_GE(r->instr_offsets[2], 0);
    const u32 read = (u32)r->instr_offsets[2] & 0xF;
    u32 other = 0;
    // Finds a four-bit value that neither read instruction has. At most two values are excluded,
    // so the search ends at 2 or earlier.
    while (other == read || other == ((u32)r->instr_offsets[19] & 0xF))
        other++;
    // The count is in the low five bits and the level in bits 5 to 7. In the first row 5u << 5 |
    // 0x13 carries level 5 and count 19, and this board reports the count but gives -1 for the
    // level.
    struct row {
        u32 word;
        s32 level, count;
    } rows[] = {
        {0x80000000u | read << 8 | 5u << 5 | 0x13, -1, 0x13}, // a v2 board, not a web one
        {0x81000000u | read << 8 | 0x13, -1, -1},             // bit 24: no count
        {0x00000000u | read << 8 | 0x13, -1, -1},             // not final: no count
        {0x80000000u | other << 8 | 0x13, -1, -1},            // not a read
    };
    for (const row &x : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << x.word);
        // The same word goes to both slices, so one entry checks the count for each of them.
        put({w0(0), x.word, 0, 0, x.word});
        err_queue_info info = marked();
        ASSERT_EQ(tsr_nand_err_queue_get_info(ctl_, &info, nullptr), 0);
        EXPECT_EQ(info.status_level[0], x.level);
        EXPECT_EQ(info.status_count[0], x.count);
        EXPECT_EQ(info.status_count[1], x.count);
    }
}

// A web board's read statuses carry their level too.
TEST_F(v2_port_api, LevelsOnAWebBoard)
{
    port_card *pc = bring_up(0x43, 2);
    ASSERT_NE(pc, nullptr);
    port_controller *ctl = &pc->controllers[0];
    ASSERT_TRUE(is_v2web_dbid(ctl_regs(ctl)->row->dbid));
    ASSERT_GE(ctl_regs(ctl)->instr_offsets[19], 0);
    // The low byte is 6 << 5 | 9, or 0xC9, which splits into level 6 and count 9. Instruction 19
    // is used here, the other of the two reads that qualify. Word 4 stays zero, so slice b has no
    // final status and gets -1 for both fields.
    const u32 word = 0x80000000u | ((u32)ctl_regs(ctl)->instr_offsets[19] & 0xF) << 8 | 6u << 5 | 9;
    u32 *e = (u32 *)((u8 *)ctl->err_q + ctl->err_q_rem);
    const u32 entry[8] = {0, word, 0, 0, 0, 0, 0, 0xFF000000u};
    memcpy(e, entry, sizeof(entry));
    err_queue_info info{};
    ASSERT_EQ(tsr_nand_err_queue_get_info(ctl, &info, nullptr), 0);
    EXPECT_EQ(info.status_level[0], 6);
    EXPECT_EQ(info.status_count[0], 9);
    EXPECT_EQ(info.status_level[1], -1);
    EXPECT_EQ(info.status_count[1], -1);
}

// ---- miscellaneous interrupts

TEST_F(v2_port_api, MiscellaneousInterrupts)
{
    port_card *pc = bring_up(0x40);
    ASSERT_NE(pc, nullptr);
    port_controller *ctl = &pc->controllers[0];
    // Starts non-zero, so the call has to clear the timer bits itself when nothing is pending.
    u64 status = 1;
    int frozen = 0;
    EXPECT_EQ(tsr_nand_get_misc_intr_type(ctl, &status, 1, &frozen), 0u);
    EXPECT_EQ(status, 0u);

    // Timer 1 is armed and then made to expire, so the status comes back as 0x2, bit 1.
    fc_reg_write(ctl, CR_GWTIMERVAL0 + 1, 1000);
    ASSERT_TRUE(card_->expire_timer(0, 1));
    card_->set_power_alert(true);
    EXPECT_EQ(tsr_nand_get_misc_intr_type(ctl, &status, 1, &frozen),
              MISC_INTR_TIMER | MISC_INTR_ALERT);
    EXPECT_EQ(status, 0x2u);
    // With the third argument 0 the alert is left out although it is still raised. The timer is
    // reported again because reading it does not acknowledge it.
    EXPECT_EQ(tsr_nand_get_misc_intr_type(ctl, &status, 0, &frozen), MISC_INTR_TIMER);

    // A CRAM error alone counts only with the image scrub checked.
    enable_cram = 0;
    card_->set_misc_intr(0x1);
    EXPECT_EQ(tsr_nand_get_misc_intr_type(ctl, &status, 0, &frozen), MISC_INTR_TIMER);
    EXPECT_EQ(frozen, 0);
    enable_cram = 1;

    // Three sources at once, bits 0, 4 and 12. Each must get its own log line, and each line shows
    // the whole value, 0x1011.
    card_->set_misc_intr(0x1011);
    EXPECT_TRUE(ncx_test::parks([&] { tsr_nand_get_misc_intr_type(ctl, &status, 0, &frozen); }));
    EXPECT_EQ(frozen, 1);
    for (const char *what : {"CRAM", "DPARITY", "SPARITY"})
        EXPECT_TRUE(log_.contains(std::string("Drive 'a' HW Error(") + what +
                                  "): All I/O operations would be stopped (Power Cycle Needed) "
                                  "(val 0x1011)"));
    EXPECT_TRUE(log_.contains("Drive a stopped (HW Error : Power Cycle Needed)"));
    // What the next load finds: slice 0's scratch register holds the state.
    EXPECT_EQ(retrieve_misc_intr_state(ctl) >> 32, 0xBEEF1011ull);
    card_->set_misc_intr(0);
}

// The older gateway has no miscellaneous interrupt sources to read.
TEST_F(v2_port_api, OlderGatewayReadsOnlyItsTimers)
{
    port_card *pc = bring_up(0x31);
    ASSERT_NE(pc, nullptr);
    // This bit is one of those in the 0x1011 that stops the newer card. Here it must neither
    // freeze the card nor be reported, and the same goes for the alert.
    card_->set_misc_intr(0x10);
    card_->set_power_alert(true);
    u64 status = 1;
    int frozen = 0;
    EXPECT_EQ(tsr_nand_get_misc_intr_type(&pc->controllers[0], &status, 1, &frozen), 0u);
    EXPECT_EQ(frozen, 0);
    card_->set_misc_intr(0);
}

// ---- power limit and sensors

TEST_F(v2_port_api, PowerLimitByBoardRevision)
{
    port_card *pc = bring_up(0x41);
    ASSERT_NE(pc, nullptr);
    ASSERT_TRUE(pc->periph.sensors_ready);
    // The monitor's unit depends on the board revision: 3000 is written as 1000 (0x3E8) in units
    // of 3, or as 1500 (0x5DC) in units of 2. The power readings below scale the same way.
    struct row {
        u32 rev_e;
        u16 word; // register 0x10: the limit in the monitor's units
    } rows[] = {{1, 0x03E8}, {0, 0x05DC}};
    for (const row &r : rows) {
        pc->periph.revE = r.rev_e;
        EXPECT_EQ(tsr_nand_set_power_limit(pc, 3000), 0);
        EXPECT_EQ(card_->monitor().reg[0x10], r.word);
    }
    // Zeroed first so that a write would show. Without sensors the call still succeeds but must
    // leave the register alone.
    card_->monitor().reg[0x10] = 0;
    pc->periph.sensors_ready = 0;
    EXPECT_EQ(tsr_nand_set_power_limit(pc, 3000), 0);
    EXPECT_EQ(card_->monitor().reg[0x10], 0);
}

TEST_F(v2_port_api, Temperatures)
{
    port_card *pc = bring_up(0x41);
    ASSERT_NE(pc, nullptr);
    port_controller *ctl = &pc->controllers[0];
    port_card_periph *p = &pc->periph;
    // Builds a raw reading: sixteenths of a degree Celsius from bit 3 up, with the low three bits
    // free for flags. For 300 K that is 27 * 16 << 3, or 0xD80.
    auto word = [](int kelvin) { return (u16)((u16)((kelvin - 273) * 16) << 3); };
    card_->set_temperature_k(290);
    // The reads column counts the first reading too, so a median of five costs at least 6. In the
    // 90 C row the queue runs dry after four, and the last two come from the 290 K set above: 290,
    // 290, 300, 301, 302 has the median 300. In the last row the flagged word and the 5 C one are
    // dropped, so the five are 283 to 287 after 7 reads.
    struct row {
        std::vector<u16> words; // the FPGA sensor's next readings
        int kelvin;
        u32 reads, range, failed;
    } rows[] = {
        {{0x0C80}, 298, 1, 0, 0}, // 25 C at once
        // 6.25 C is out of the plausible range: the median of five more.
        {{0x0320, word(300), word(302), word(299), word(305), word(301)}, 301, 6, 1, 0},
        // 90 C is not taken at once, nor counted among the five.
        {{word(363), word(300), word(301), word(302)}, 300, 6, 0, 0},
        // Flagged readings (DO, PVLD) and 5 C are dropped; 20 more at most.
        {std::vector<u16>(21, (u16)(word(300) | 1)), -EINVAL, 21, 0, 1},
        {{(u16)(word(300) | 2), word(278), word(283), word(284), word(285), word(286), word(287)},
         285,
         7,
         1,
         0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.kelvin);
        // The counters run on over the card's life, so each row compares differences.
        const u32 reads = p->temp_reads, range = p->temp_range, failed = p->temp_failed;
        card_->queue_monitor_reads(9, r.words);
        EXPECT_EQ(fc_fpgatemperature_read_v2(ctl), r.kelvin);
        EXPECT_EQ(p->temp_reads - reads, r.reads);
        EXPECT_EQ(p->temp_range - range, r.range);
        EXPECT_EQ(p->temp_failed - failed, r.failed);
        EXPECT_EQ(p->temp_raw[0], r.words[0]);
        card_->monitor().queued[9].clear();
    }
    EXPECT_EQ(fc_pcbtemperature_read_v2(ctl), 290);
    EXPECT_EQ(gw_temperature_read(pc), 290);
}

TEST_F(v2_port_api, PowerCurrentAndVoltage)
{
    port_card *pc = bring_up(0x41);
    ASSERT_NE(pc, nullptr);
    ncxcard::gen2_monitor &m = card_->monitor();
    // 0x2F00 >> 3 is 1504, and 1504 steps of 4 mV make the 6016 mV expected below.
    m.reg[5] = 0x2F00; // bits 3-15 in 4 mV
    m.reg[6] = 1000;
    m.reg[7] = 1000;
    struct row {
        u32 rev_e;
        int mw, ma;
    } rows[] = {{0, 2000, 100}, {1, 3000, 150}};
    for (const row &r : rows) {
        pc->periph.revE = r.rev_e;
        EXPECT_EQ(gw_read_power_mW(pc), r.mw);
        EXPECT_EQ(gw_read_current_mA(pc), r.ma);
    }
    EXPECT_EQ(gw_read_voltage_mV(pc), 6016);
    // The first reading alone would give 150 mA. The result is -1, so a further reading is taken,
    // and a bad one spoils the whole measurement.
    card_->queue_monitor_reads(7, {1000, 0x8001});
    EXPECT_EQ(gw_read_current_mA(pc), -1);
    m.queued[7].clear();

    // Without sensors: 0 C and nothing drawn.
    pc->periph.sensors_ready = 0;
    EXPECT_EQ(gw_temperature_read(pc), 273);
    EXPECT_EQ(fc_pcbtemperature_read_v2(&pc->controllers[0]), 273);
    EXPECT_EQ(gw_read_voltage_mV(pc), 0);
    EXPECT_EQ(gw_read_power_mW(pc), 0);
    EXPECT_EQ(gw_read_current_mA(pc), 0);
}

// The older gateway has no sampling factor: no power or current readings.
TEST_F(v2_port_api, OlderGatewayDrawsNothing)
{
    port_card *pc = bring_up(0x31);
    ASSERT_NE(pc, nullptr);
    // Makes sure that the zeros below do not come from the path for missing sensors, which also
    // returns 0.
    ASSERT_TRUE(pc->periph.sensors_ready);
    card_->monitor().reg[6] = 1000;
    EXPECT_EQ(gw_read_power_mW(pc), 0);
    EXPECT_EQ(gw_read_current_mA(pc), 0);
}

// ---- the secondary endpoint, the tunables' log, the handler table

TEST_F(v2_port_api, SecondaryConfigurationReads)
{
    port_card *pc = bring_up(0x43, 2);
    ASSERT_NE(pc, nullptr);
    u32 v = 0;
    EXPECT_EQ(read_secondary_pcie_config_dword(pc, 0x40, &v), 0);
    EXPECT_EQ(v & 0xFF, 0x10u); // its PCI Express capability
    // Read even without the sensors.
    pc->periph.sensors_ready = 0;
    EXPECT_EQ(read_secondary_pcie_config_dword(pc, 0x40, &v), 0);
    EXPECT_EQ(v & 0xFF, 0x10u);
    card_->set_latch_fails(true);
    pc->dbg->severity = 7;
    EXPECT_EQ(read_secondary_pcie_config_dword(pc, 0x40, &v), -ENOENT);
    EXPECT_TRUE(log_.contains("Drive 'a' secondary config read failed. status=0x"));
    card_->set_latch_fails(false);
}

TEST_F(v2_port_api, TunablesLog)
{
    sram_per_ch = 16;
    sliceid_change_mask = 0x3;
    // The tunables must be logged even with this narrow mask. It is set back to all ones right
    // after the dump, as TearDown does not restore it.
    dp_mask = 1;
    tsr_dump_module_params();
    dp_mask = ~0ull;
    EXPECT_TRUE(log_.contains("Module param sram_per_ch set to 0x10"));
    EXPECT_TRUE(log_.contains("Module param sliceid_change_mask set to 0x3"));
    EXPECT_FALSE(log_.contains("dp_mask"));
    for (const std::string &t : log_.texts())
        if (t.find("Module param") != std::string::npos) {
            EXPECT_NE(t.find("0003:E] "), std::string::npos) << t;
        }
}

int handled;
void count_handler(void *)
{
    handled++;
}

TEST_F(v2_port_api, UnregisteringGivesBackTheTable)
{
    port_card *pc = bring_up(0x40);
    ASSERT_NE(pc, nullptr);
    // The card keeps a pointer to this table, which lives on the stack, so it must be unregistered
    // before the test returns. Registering gives back the table that was in force, and
    // unregistering gives back the one removed.
    nand_intr_handlers table = {count_handler, nullptr};
    EXPECT_EQ(tsr_nand_register_interrupt_handlers(pc, &table), &pc->default_intr);
    EXPECT_EQ(tsr_nand_unregister_interrupt_handlers(pc), &table);
    EXPECT_EQ(pc->intr_table, &pc->default_intr);
}

// A controller whose queues never drain: the wait has a bound, then the
// card freezes rather than hang the caller without a word.
TEST_F(v2_port_api, QueuesThatNeverDrainFreezeTheCard)
{
    port_card *pc = bring_up(0x40);
    ASSERT_NE(pc, nullptr);
    port_controller *ctl = &pc->controllers[0];
    nand_intr_handlers table = {count_handler, nullptr};
    tsr_nand_register_interrupt_handlers(pc, &table);
    const u64 removal = fc_reg_read(ctl, CR_RESPONSEQUEUEREMOVALPOINTER);
    // Moving the removal pointer by 2 makes the response queue look as if it still had entries,
    // and nothing in the test will ever consume them.
    fc_reg_write(ctl, CR_RESPONSEQUEUEREMOVALPOINTER, removal + 2);
    const size_t before = plat::parked_threads().size();
    // The call waits on the virtual clock, which this thread has to advance, so it needs a thread
    // of its own. The number of parked threads taken before it starts tells when it has frozen.
    std::thread t([&] { tsr_nand_unregister_interrupt_handlers(pc); });
    EXPECT_TRUE(
        ncx_test::advance_until([&] { return plat::parked_threads().size() > before; }, 10, 100));
    EXPECT_TRUE(log_.contains("queues did not drain in 500 ticks"));
    // The parked thread must be let go before it can be joined. It then finishes, and the default
    // table is in force again despite the freeze.
    plat::release_parks();
    ncx_test::join_idle(t);
    EXPECT_EQ(pc->intr_table, &pc->default_intr);
    fc_reg_write(ctl, CR_RESPONSEQUEUEREMOVALPOINTER, removal);
}

TEST_F(v2_port_api, StaggeringWithoutAValueLeavesTheMicrocode)
{
    port_card *pc = bring_up(0x40);
    ASSERT_NE(pc, nullptr);
    port_controller *ctl = &pc->controllers[0];
    ASSERT_EQ(ctl_regs(ctl)->aux_power, 0u);
    const u32 before = card_->slice_reg(0, 0, card_->imem_addr(0, 0));
    // Both entries are zero apart from the second one's index, so the plan names two places but
    // carries no value for either. The instruction word read before and after must then be the
    // same.
    stagger_list plan{};
    plan.count = 2;
    plan.entry[1].index = 1;
    tsr_nand_enable_staggering(ctl, &plan);
    EXPECT_EQ(card_->slice_reg(0, 0, card_->imem_addr(0, 0)), before);
}

} // namespace
