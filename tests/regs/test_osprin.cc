// Register programming and the mini-DMA of the meta-slices, against the
// model card's ports.
#include "regs_fixture.h"

namespace
{
using namespace ncx_test;
using ncxcard::gen3_ports;

class Osprin : public regs_card
{
  protected:
    void SetUp() override
    {
        regs_card::SetUp();
        // The tests below look up instruction offsets, which exist only after a load. The
        // assertion is fatal, so if the load fails the test body does not run.
        ASSERT_EQ(imem_init(ctl(), "init"), 0);
        // Cleared after the load so that the logs hold only what the test itself does.
        ports->clear_logs();
    }
};

// The addresses are register numbers times 64, with 128 registers to a channel. Register 1023
// therefore shows up as 0xFFC0, and channel 4 or subchannel 4, one past the last valid number,
// both lead there.
TEST(OsprinAddr, InvalidChannelOrSubchannelSelectsRegister1023)
{
    EXPECT_EQ(osp_chan_reg_addr(OSP_REG_DMA_DESCRIPTOR, 3), 0x6040u);
    EXPECT_EQ(osp_chan_reg_addr(OSP_REG_DMA_DESCRIPTOR, 4), 0xFFC0u);
    // Subchannel 3 on channel 1 is register 48 + 16 * 3 + 128 = 224, and 224 * 64 = 0x3800.
    EXPECT_EQ(osp_status_addr(3, 1), 0x3800u);
    EXPECT_EQ(osp_status_addr(4, 0), 0xFFC0u);
    EXPECT_EQ(osp_imem_addr(255, 3), 0x20FFC0u);
    EXPECT_EQ(osp_xfer_addr(0x7FFF, 3), 0xFFFFC0u);
}

// Each 32-bit word packs two column offsets, the even one in the low half and the odd one in the
// high half. A 16 KiB page takes 32 offsets in 16 words and an 8 KiB page 16 offsets in 8 words.
// Capability bit 10 widens the step from 552 to 580.
TEST_F(Osprin, ColumnOffsetsPerPageSize)
{
    struct {
        u32 dbid; // page size from the row
        u32 capmask;
        u32 step;
        size_t words;
    } cases[] = {
        {0x04000000, 0, 552, 16}, // 16 KiB
        {0x04000000, 1u << 10, 580, 16},
        {0x01000000, 0, 552, 8}, // 8 KiB
    };
    for (const auto &c : cases) {
        cregs()->row = row_of(c.dbid);
        fields->capability_mask = c.capmask;
        // writes_to() collects from the log, so without this the words of the previous case would
        // be counted again.
        ports->clear_logs();
        EXPECT_EQ(write_flash_column_offset_register(ctl()), 0);
        for (u32 ch = 0; ch < 4; ch++) {
            // Meta-slice 5 is the last one of this controller, so finding the words there shows
            // that the write reaches the far end of the mask. Channels lie 0x2000 bytes apart.
            std::vector<u32> w = writes_to(0x0B00 + 0x2000 * ch, 5);
            ASSERT_EQ(w.size(), c.words) << c.step << " channel " << ch;
            EXPECT_EQ(w[0], c.step << 16);
            EXPECT_EQ(w[1], (2 * c.step) | ((3 * c.step) << 16));
            // For 16 words and a step of 552 the last word holds 30 * 552 = 16560 and 31 * 552 =
            // 17112.
            EXPECT_EQ(w.back(),
                      ((2 * c.words - 2) * c.step) | (((2 * c.words - 1) * c.step) << 16));
        }
    }
}

TEST_F(Osprin, FifoTablesOfTheRow)
{
    const card_info_entry *row = row_of(0x04000000);
    EXPECT_EQ(write_map_address_offset_register(ctl()), 0);
    EXPECT_EQ(write_readretry_value_table_register(ctl()), 0);
    for (u32 ch = 0; ch < 4; ch++) {
        EXPECT_EQ(writes_to(0x0B40 + 0x2000 * ch, 3), std::vector<u32>{0x43F8});
        std::vector<u32> t1 = writes_to(0x0B80 + 0x2000 * ch, 3);
        std::vector<u32> t2 = writes_to(0x0BC0 + 0x2000 * ch, 3);
        // All 16 words of a table go to one address, so their order in the log is the only thing
        // that tells them apart and it must match the row.
        EXPECT_EQ(t1, std::vector<u32>(row->read_retry1, row->read_retry1 + 16));
        EXPECT_EQ(t2, std::vector<u32>(row->read_retry2, row->read_retry2 + 16));
    }
    // Table 1 of every channel before table 2 of any.
    auto w = ports->reg_writes(0);
    // first_t2 starts past the end so that the first hit lowers it. If table 2 were never written
    // it would stay there, but the comparison of t2 above would already have failed.
    size_t last_t1 = 0, first_t2 = w.size();
    for (size_t i = 0; i < w.size(); i++) {
        if (w[i].meta_slice != 0) continue;
        // The mask 0x1FFF removes the channel part of the address, so writes on all four channels
        // match the same constant.
        if ((w[i].addr & 0x1FFF) == 0x0B80) last_t1 = i;
        if ((w[i].addr & 0x1FFF) == 0x0BC0 && i < first_t2) first_t2 = i;
    }
    EXPECT_LT(last_t1, first_t2);
}

TEST_F(Osprin, RowAddressesCarryTheSubchannel)
{
    u32 sub[16];
    u64 low[16], rows[16] = {};
    for (int i = 0; i < 16; i++) {
        sub[i] = (u32)i;
        low[i] = ~0ull;
        // Every slice gets the same bit map and the same all-ones address, so rows 0 to 11 can
        // differ only by their subchannel.
        memset(cregs()->lba_bits[i], 20, 16);
    }
    get_channel_lba_values(ctl(), 1, sub, low, rows);
    EXPECT_EQ(rows[0], 0x3FFFFull);
    // The subchannel sits in bits 18 and 19, above 18 row bits. Subchannel 3 gives 0xFFFFF; 5 is
    // cut to its low two bits and counts as 1.
    EXPECT_EQ(rows[3], (3ull << 18) | 0x3FFFF);
    EXPECT_EQ(rows[5], (1ull << 18) | 0x3FFFF); // only two subchannel bits
    EXPECT_EQ(rows[12], 0u);                    // beyond the card's 12 slices
}

TEST_F(Osprin, StatusPollingByTopNibble)
{
    // Meta-slice n reports its first slice (2n) in the low half.
    ports->set_reg(0, 0, 48 + 16 * 2 + 128, 0x80000123);
    // 48 + 16 * 2 + 128 is the status register of subchannel 2 on channel 1. The second argument
    // is a slice, so 0, 2, 4 and 6 are meta-slices 0 to 3.
    ports->set_reg(0, 2, 48 + 16 * 2 + 128, 0x90000000);
    ports->set_reg(0, 4, 48 + 16 * 2 + 128, 0x0FFFFFFF);
    ports->set_reg(0, 6, 48 + 16 * 2 + 128, 0xF0000000);
    // The fields start at 1 to show that the call overwrites them and does not add to what was
    // there.
    subchan_status st = {1, 1, 1};
    // A top nibble of 8 is success, 0 is no answer yet, and 9 and F both count as errors.
    // Meta-slices 1 and 3 therefore make the error mask 0xA, and each meta-slice ends up in
    // exactly one of the three masks.
    check_subchan_status2(ctl(), 2, 1, &st, 0xF, 3, 1000);
    EXPECT_EQ(st.success, 0x1);
    EXPECT_EQ(st.error, 0xA);
    EXPECT_EQ(st.no_answer, 0x4);

    st = {1, 1, 1};
    // With a count of 0 the registers are not consulted: even meta-slice 0, which holds a success
    // word, is reported as not answering.
    check_subchan_status2(ctl(), 2, 1, &st, 0xF, 0, 1000);
    EXPECT_EQ(st.success, 0);
    EXPECT_EQ(st.error, 0);
    EXPECT_EQ(st.no_answer, 0xF);

    // A reset clears the word: nothing answers until the next operation.
    reset_subchan_status(ctl(), 2, 1, 0xF);
    // st still says 0xF from the call before, but the registers held answers until the reset, so a
    // count of 2 would have found them.
    check_subchan_status2(ctl(), 2, 1, &st, 0xF, 2, 1000);
    EXPECT_EQ(st.no_answer, 0xF);
}

TEST_F(Osprin, ResetRunsInstructionEightOnTheSubchannel)
{
    u32 sub[16];
    for (u32 &s : sub)
        s = 2;
    ports->set_slice_fault(0, 4, gen3_ports::slice_fault::no_answer); // meta-slice 2
    ports->set_slice_fault(0, 6, gen3_ports::slice_fault::error);     // meta-slice 3
    nand_reset(ctl(), 0x3F, 1, sub);
    auto ops = ports->dma_ops(0);
    // One operation for each bit of 0x3F, including the two meta-slices with a fault: the fault
    // shows in the status and does not keep the operation from starting.
    ASSERT_EQ(ops.size(), 6u);
    for (const auto &op : ops) {
        EXPECT_EQ(op.instr, MC_INSTR_RESET);
        EXPECT_EQ(op.channel, 1u);
        EXPECT_EQ(op.subchannel, 2u);
        // Bits 16 to 23 of the control word carry the low byte of the instruction's offset in the
        // loaded program.
        EXPECT_EQ((op.control >> 16) & 0xFF, imem_get_instr_offset(ctl(), MC_INSTR_RESET) & 0xFF);
    }
    subchan_status st;
    check_subchan_status2(ctl(), 2, 1, &st, 0x3F, 11, 1000);
    // 0x3F without the faulty meta-slices 2 (0x04) and 3 (0x08) leaves 0x33.
    EXPECT_EQ(st.success, 0x33);
    EXPECT_EQ(st.error, 0x08);
    EXPECT_EQ(st.no_answer, 0x04);
}

TEST_F(Osprin, IdentificationThroughTheMiniDma)
{
    // What slice 2 (meta-slice 1, first slice) returns on channel 3,
    // subchannel 1.
    std::vector<u8> id = {0x89, 0, 0xA4, 0, 0x08, 0, 0x32, 0, 0xA1, 0, 0x06, 0};
    ports->set_dma_data(0, MC_INSTR_IDENTIFY, 2, 3, 1, id);
    // Bit 1 is meta-slice 1, which holds slices 2 and 3. Results of direct_read_all() are indexed
    // by meta-slice, hence vals[1] further down.
    u64 mask = 0x2;
    u32 zero[16] = {};
    for (u32 w = 0; w < 3; w++)
        direct_write_all(ctl(), osp_xfer_addr(w, 3), mask, zero);
    u32 sub[16];
    u64 low[16] = {}, rows[16] = {};
    u8 data[16 * 8] = {};
    for (u32 &s : sub)
        s = 1;
    // The status is cleared before the operation so that an older answer cannot be taken for the
    // new one. Control word and descriptor follow, and polling comes last.
    reset_subchan_status(ctl(), 1, 3, mask);
    get_channel_lba_values(ctl(), 3, sub, low, rows);
    write_dma_control(ctl(), 3, mask, (u8)imem_get_instr_offset(ctl(), MC_INSTR_IDENTIFY), 0,
                      0xFFFFF, rows, data);
    write_dma_descriptor(ctl(), data, 3, mask, rows);
    subchan_status st;
    check_subchan_status2(ctl(), 1, 3, &st, mask, 50, 1000);
    EXPECT_EQ(st.success, 0x2);
    u32 vals[16] = {};
    // The bytes arrive in little-endian order, four to a word: 0x89, 0, 0xA4, 0 read as
    // 0x00A40089. The words were zeroed beforehand, so these values can only come from the DMA.
    const u32 want[3] = {0x00A40089, 0x00320008, 0x000600A1};
    for (u32 w = 0; w < 3; w++) {
        direct_read_all(ctl(), osp_xfer_addr(w, 3), mask, vals);
        EXPECT_EQ(vals[1], want[w]) << w;
    }
    // An offset that names no instruction of the loaded program fails.
    write_dma_control(ctl(), 3, mask, 0xFF, 0, 0xFFFFF, rows, data);
    write_dma_descriptor(ctl(), data, 3, mask, rows);
    check_subchan_status2(ctl(), 1, 3, &st, mask, 1, 1000);
    // The status is not reset before this second run, so the error has replaced the earlier
    // success word.
    EXPECT_EQ(st.error, 0x2);
}

TEST_F(Osprin, MiscInterruptStateRoundTrip)
{
    store_miscintr_state(ctl(), 0x0001);
    // The stored half-word gets 0xBEEF above it and returns in the upper 32 bits, over 0x8100 in
    // the lower ones.
    EXPECT_EQ(retrieve_misc_intr_state(ctl()), (0xBEEF0001ull << 32) | 0x8100);
    EXPECT_EQ(ports->reg(0, 0, OSP_REG_MISC_INTR_STATE), 0xBEEF0001u);
    EXPECT_EQ(ports->reg(0, 2, OSP_REG_MISC_INTR_STATE), 0u); // meta-slice 0 only
}

TEST_F(Osprin, WriteSingleFreezes)
{
    u8 data[16 * 8] = {};
    u64 low[16] = {};
    u32 sub[16] = {};
    plat::log_capture log;
    EXPECT_TRUE(
        parks([&] { updateBSDma(ctl(), data, low, 0x3F, 0, sub, OSP_OP_WRITE_SINGLE, 0); }));
    EXPECT_EQ(cregs()->frozen, 1u);
    EXPECT_TRUE(log.contains("replace this card.Received VK_OT_WRITE_SINGLE"));
    // The refusal comes before any operation is started, so the freeze leaves no DMA behind.
    EXPECT_TRUE(ports->dma_ops(0).empty());
}

// Exact comparison accepts only the equal word, on meta-slice 1. Otherwise it is enough that the
// expected bits are set, which lets 0x80000001 on meta-slice 0 pass too. With capability bit 9 the
// registers no longer decide and the result is 0xF, wider than the requested 0x7.
TEST_F(Osprin, ReadBackComparison)
{
    cregs()->meta_slice_mask = 0x7;
    ports->set_reg(0, 0, OSP_REG_POWER, 0x80000001);
    ports->set_reg(0, 2, OSP_REG_POWER, 0x80000000);
    ports->set_reg(0, 4, OSP_REG_POWER, 0x00000000);
    struct {
        int exact;
        u32 capmask;
        u64 want;
    } cases[] = {{1, 0, 0x2}, {0, 0, 0x3}, {0, 1u << 9, 0xF}};
    for (const auto &c : cases) {
        fields->capability_mask = c.capmask;
        EXPECT_EQ(verify_got_val(ctl(), osp_reg_addr(OSP_REG_POWER), 0x80000000, 0, c.exact, 0x7,
                                 nullptr),
                  c.want)
            << c.exact << " " << c.capmask;
    }
    // The last case left bit 9 set, and with it the missing power bit on meta-slice 2 would not
    // show.
    fields->capability_mask = 0;
    plat::log_capture log;
    EXPECT_EQ(osprin_check_delayed_write_support(ctl()), -EINVAL);
    EXPECT_TRUE(log.contains("Power Good Signal not present for channel -1. Expected slicemask "
                             "0x7, Found slicemask 0x3."));
    ports->set_reg(0, 4, OSP_REG_POWER, 0x80000000);
    EXPECT_EQ(osprin_check_delayed_write_support(ctl()), 0);
}

TEST_F(Osprin, SettingsFromTheRow)
{
    struct {
        u32 dbid;
        u32 if_config, chan_misc;
        u32 sync_bits;
    } cases[] = {
        // web board, retry byte 8, retry level 7
        {0x04000000, 0x87000000, 0x34 | (8 << 8) | (7 << 16), 0x2},
        // toggle web board
        {0x06000000, 0x87000000, 0x34 | (8 << 8) | (7 << 16), 0x6},
        // not a web board
        {0x01000000, 0xBA01FFFF, 0x1234 | 0x8000, 0x2},
    };
    for (const auto &c : cases) {
        cregs()->row = row_of(c.dbid);
        // The sync bits are ORed into what the register holds, so the bit seeded here must
        // survive. Seeding it again for each case also removes the 0x6 of the toggle board before
        // the next one.
        ports->set_reg(0, 2, OSP_REG_BOARD_SYNC, 0x01000000);
        // The checks read slice 10, which lies in the last meta-slice, to see that the settings
        // reach all of them. A web board keeps only the low byte of 0x1234 and adds its retry byte
        // and level: 0x34 | 0x800 | 0x70000 = 0x70834.
        osprin_write_flash_defaults(ctl(), 0);
        osprin_write_chan_misc_setup(ctl(), 0x1234);
        set_sync_bit(ctl());
        EXPECT_EQ(ports->reg(0, 10, OSP_REG_IF_CONFIG), c.if_config) << std::hex << c.dbid;
        EXPECT_EQ(ports->reg(0, 10, OSP_REG_TIMING1), 0x10357035u);
        EXPECT_EQ(ports->reg(0, 10, OSP_REG_TIMING2), 0x1037u);
        // Two offsets are cut to their low nibble and packed into one byte, instruction 5 below
        // instruction 6. An offset of 0x1A for instruction 6 contributes 0xA0.
        u32 misc = (imem_get_instr_offset(ctl(), 5) & 0xF) | 0x100 |
                   ((imem_get_instr_offset(ctl(), 6) << 4) & 0xFF);
        EXPECT_EQ(ports->reg(0, 10, OSP_REG_MISC_CONFIG), misc);
        EXPECT_EQ(ports->reg(0, 10, OSP_REG_CHAN_MISC), c.chan_misc) << std::hex << c.dbid;
        EXPECT_EQ(ports->reg(0, 2, OSP_REG_BOARD_SYNC), 0x01000000u | c.sync_bits);
    }
    // A nonzero level here takes the place of the row's 7, giving 0x30834. It is set back to 0
    // afterwards so that the row's level counts again.
    read_retry_level = 3;
    cregs()->row = row_of(0x04000000);
    osprin_write_chan_misc_setup(ctl(), 0x1234);
    EXPECT_EQ(ports->reg(0, 0, OSP_REG_CHAN_MISC), 0x34u | (8 << 8) | (3 << 16));
    read_retry_level = 0;

    nand_init_ic(ctl());
    u32 o2 = imem_get_instr_offset(ctl(), 2), o3 = imem_get_instr_offset(ctl(), 3);
    // The shift by 24 drops all but the low nibble of o3. With o3 = 0x15 and o2 = 0x23 the sum is
    // 0x153 and the register holds 0x53000000.
    EXPECT_EQ(ports->reg(0, 0, OSP_REG_IF_CONFIG), ((o3 << 4) | (o2 & 0xF)) << 24);
    EXPECT_EQ(cregs()->instr1_low, imem_get_instr_offset(ctl(), 1) & 0xF);
}

TEST_F(Osprin, WowConfigOnEveryThirdMetaSlice)
{
    init_global_wow_config(ctl());
    for (unsigned m = 0; m < 6; m++)
        EXPECT_EQ(writes_to(osp_reg_addr(OSP_REG_WOW_CONFIG), m),
                  m % 3 ? std::vector<u32>{} : std::vector<u32>{0x21D1})
            << m;
    // At this version the value is no longer fixed: the low nibble of instruction 18's offset goes
    // into bits 4 to 7, over 0x501. Slice 6 is meta-slice 3, the second one that is written.
    cregs()->fpga_version = 62900;
    init_global_wow_config(ctl());
    EXPECT_EQ(ports->reg(0, 6, OSP_REG_WOW_CONFIG),
              ((imem_get_instr_offset(ctl(), 18) << 4) & 0xFF) | 0x501);
}

TEST_F(Osprin, SliceHalvesAndMetaMasks)
{
    // Slices 2 and 3 share one register of meta-slice 1, a half each. Different values make a swap
    // of the halves visible.
    ports->set_reg(0, 2, 0x204, 0x11);
    ports->set_reg(0, 3, 0x204, 0x22);
    EXPECT_EQ(osprin_read_reg(ctl(), 2, 0x204), 0x11u);
    EXPECT_EQ(osprin_read_reg(ctl(), 3, 0x204), 0x22u);
    // Meta-slice 0 holds slices 0 and 1, so this entry contradicts the slice number. The read then
    // reports the mismatch and returns all ones instead of another slice's half.
    cregs()->s2ms[3] = 0; // a map that does not hold the slice
    plat::log_capture log;
    EXPECT_EQ(osprin_read_reg(ctl(), 3, 0x204), 0xFFFFFFFFu);
    EXPECT_TRUE(log.contains("Slice 3, meta-slice 0 osprin_get_s2msi() is messed up !!!"));
    EXPECT_EQ(osprin_read_reg(ctl(), 16, 0x204), 0xFFFFFFFFu);

    u64 meta = 0;
    // Bits 2 and 5 are slices. Slice 2 belongs to meta-slice 1 and slice 5 to meta-slice 2, which
    // gives 0b110.
    physmask_to_metamask(ctl(), 0b100100, &meta);
    EXPECT_EQ(meta, 0b110u);
    physmask_to_metamask(ctl(), 1ull << 12, &meta); // beyond the controller's meta-slices
    EXPECT_EQ(meta, 0u);
}

TEST_F(Osprin, PowerStaggering)
{
    cregs()->aux_power = 0x24;
    cregs()->saved_chan_reg[0] = 7;
    cregs()->saved_chan_reg[1] = 9;
    struct {
        // In the last case 0x24 is 36, so 2 * (36 / 2) = 36 steps, and 36 * 125 = 4500 goes into
        // the upper half. The first entry of three still gets one step and not zero.
        u32 i, meta, count, steps;
    } vals[] = {{0, 2, 1, 11}, {0, 0, 3, 1}, {2, 0, 3, 2 * (0x24 / 2)}};
    for (const auto &v : vals)
        EXPECT_EQ(osprin_get_stagger_val(ctl(), v.i, v.meta, v.count), (v.steps * 125) << 16);

    stagger_list list = {};
    list.entry[0] = {0, 2};
    list.entry[1] = {1, 2};
    list.count = 2;
    osprin_enable_staggering(ctl(), &list);
    u32 base = cregs()->row->stagger_base;
    // Each instruction has a block of 16 words, chosen by the low nibble of its offset, and the
    // row's base gives the word within that block.
    u32 a = (imem_get_instr_offset(ctl(), 1) & 0xF) * 16 + base;
    u32 b = (imem_get_instr_offset(ctl(), 11) & 0xF) * 16 + base;
    // Entry 0 rewrites the two instructions of meta-slice 0 (its mask word).
    EXPECT_EQ(ports->imem(0, 0, 2, a), osprin_get_stagger_val(ctl(), 0, 0, 2) + 7);
    // The stagger value has an empty lower half, so adding the saved register keeps its 7 or 9
    // there unchanged.
    EXPECT_EQ(ports->imem(0, 0, 2, b), osprin_get_stagger_val(ctl(), 0, 0, 2) + 9);
}

} // namespace

namespace
{
using namespace ncx_test;

class TwoControllers : public regs_card
{
  protected:
    TwoControllers() : regs_card(2) {}
};

TEST_F(TwoControllers, EachControllerHasItsOwnPorts)
{
    EXPECT_EQ(cregs(1)->meta_slices, 3u);
    osprin_write_reg(ctl(1), 0, OSP_REG_XOR, 1);
    // The second controller has three meta-slices, so slice 5 is its last one and slice 6 the
    // first that a broadcast must not reach.
    EXPECT_EQ(ports->reg(1, 5, OSP_REG_XOR), 1u);
    EXPECT_EQ(ports->reg(1, 6, OSP_REG_XOR), 0u); // beyond its three meta-slices
    EXPECT_EQ(ports->reg(0, 0, OSP_REG_XOR), 0u);
    ASSERT_EQ(imem_init(ctl(1), "rt"), 0);
    EXPECT_EQ(ports->imem_slot(1, 2, 3), 48);
    // The load went to controller 1 alone, so the first one still reports that no program is
    // present.
    EXPECT_EQ(ports->imem_slot(0, 0, 0), -1);
}
} // namespace
