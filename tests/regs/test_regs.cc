// Registers: microcode, register programming, subchannel status and the register tables.

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <thread>

#include "regs_fixture.h"
#include "ferand_status.h"
#include "plat/kernel.h"
#include "port_regs.h"
#include "test_support.h"
#include "fmm_ioctl.h"
#include "plat/cred.h"
#include "plat/uaccess.h"
#include "port_gen.h"
#include "port_parse.h"
#include "reg_request.h"

// Built-in microcode: the images, the image choice, gateway images, and the
// instruction-memory load with read-back against the model card.
namespace
{
using namespace ncx_test;
using ncxcard::gen3_ports;

TEST(McTables, EveryProgramDefinesEveryInstruction)
{
    std::set<std::vector<u32>> programs;
    for (int slot = 0; slot < IMEM_UCODE_SLOTS; slot += 2) {
        const u8 *main = mc_imem_images[slot], *remap = mc_imem_images[slot + 1];
        ASSERT_EQ(mc_le32(main), (u32)UCODE_KIND_IMEM) << slot;
        ASSERT_EQ(mc_count(main), IMEM_WORDS) << slot;
        EXPECT_EQ(mc_version(main), mc_version(remap)) << slot;
        ASSERT_EQ(mc_count(remap), IMEM_MAX_INSTRUCTIONS) << slot;
        std::set<u32> instrs, offsets;
        for (int k = 0; k < IMEM_MAX_INSTRUCTIONS; k++) {
            u32 instr = mc_le32(remap + UCODE_HDR_LEN + 8 * k);
            u32 off = mc_le32(remap + UCODE_HDR_LEN + 8 * k + 4);
            instrs.insert(instr);
            offsets.insert(off);
            EXPECT_LT(off, (u32)IMEM_WORDS) << slot;
            // The entry word of the program names its instruction.
            EXPECT_EQ(mc_imem_word(main, (int)off) >> 20, 0xE00u | instr) << slot;
        }
        EXPECT_EQ(instrs.size(), (size_t)IMEM_MAX_INSTRUCTIONS) << slot;
        EXPECT_EQ(*instrs.rbegin(), (u32)IMEM_MAX_INSTRUCTIONS - 1) << slot;
        EXPECT_EQ(offsets.size(), (size_t)IMEM_MAX_INSTRUCTIONS) << slot;
        std::vector<u32> words;
        for (int w = 0; w < IMEM_WORDS; w++)
            words.push_back(mc_imem_word(main, w));
        programs.insert(words);
    }
    // The model tells the loaded program by its words: no two are alike.
    EXPECT_EQ(programs.size(), (size_t)IMEM_UCODE_SLOTS / 2);
}

TEST(McTables, GatewayImageLookup)
{
    ncx_gwucode_init();
    struct {
        const char *family;
        u32 rev;
        int rc;
        u32 version;
    } cases[] = {
        {"veltof", 0, 0, 21328},        {"veltof", 99999, 0, 21328},
        {"veltof", 100000, -ENOENT, 0}, {"zidizev", 37643, -ENOENT, 0},
        {"zidizev", 99999, -ENOENT, 0}, {"ospf", 100, -ENOENT, 0},
        {"Veltof", 10, -ENOENT, 0},
    };
    for (const auto &c : cases) {
        ucode_image_ref ref = {0, nullptr};
        EXPECT_EQ(ncx_gwucode_request(&ref, c.family, c.rev), c.rc) << c.family << " " << c.rev;
        if (c.rc) continue;
        EXPECT_EQ(ref.length, 240u);
        EXPECT_EQ(mc_version(ref.image), c.version);
        EXPECT_EQ(mc_le32(ref.image), (u32)UCODE_KIND_GW);
    }
}

// Each generation picks the version from its own range table; the images
// are the same. The third generation's zidizev row names a version no image
// has; the second's names one that exists.
TEST(McTables, RangeTableOfEachGeneration)
{
    ncx_gwucode_init();
    const std::span<const gw_ucode_range> gen3 = gen3_ucode_ranges, gen2 = gen2_ucode_ranges;
    struct {
        std::span<const gw_ucode_range> ranges;
        const char *family;
        u32 rev;
        int rc;
        u32 version;
    } cases[] = {
        {gen3, "zidizev", 40000, -ENOENT, 0},  {gen2, "zidizev", 37643, 0, 37923},
        {gen2, "zidizev", 99999, 0, 37923},    {gen2, "zidizev", 37642, -ENOENT, 0},
        {gen2, "zidizev", 100000, -ENOENT, 0}, {gen2, "veltof", 0, 0, 21328},
        {gen3, "veltof", 99999, 0, 21328},
    };
    for (const auto &c : cases) {
        ucode_image_ref ref = {0, nullptr};
        ASSERT_EQ(gwucode_request_in(c.ranges, &ref, c.family, c.rev), c.rc)
            << (c.ranges.data() == gen2.data() ? "gen2 " : "gen3 ") << c.family << " " << c.rev;
        if (c.rc) continue;
        EXPECT_EQ(mc_version(ref.image), c.version);
    }
    // The module's request goes by its own generation's table.
    EXPECT_EQ(port_gen.ucode_ranges.data(), gen3.data());
}

TEST(McTables, ImemSlotRequest)
{
    ncxfw_init();
    ucode_image_ref ref = {0, nullptr};
    EXPECT_EQ(ncxfw_request_imem_firmware(&ref, -1), -EINVAL);
    EXPECT_EQ(ncxfw_request_imem_firmware(&ref, IMEM_UCODE_SLOTS), -EINVAL);
    ASSERT_EQ(ncxfw_request_imem_firmware(&ref, 67), 0);
    EXPECT_EQ(ref.length, ~0ull);
    EXPECT_EQ(ref.image, INIT_REMAP_MICRON_MLC_20NM_BCH32_ucode.data());
}

class Microcode : public regs_card
{
};

TEST_F(Microcode, SlotChoice)
{
    struct {
        u32 dbid;
        u32 capmask;
        int bch24, randomiser, init;
        imem_indices want;
    } cases[] = {
        {0xFF000000, 0x700, 1, 0, 1, {8, 9, 10, 11}},
        {0x01000000, 0x700, 1, 0, 1, {32, 33, 62, 63}},
        {0x01000000, 0x700, 1, 0, 0, {60, 61, 34, 35}},
        {0x01000000, 0, 1, 0, 0, {32, 33, 34, 35}},
        {0x04000000, 0x700, 1, 0, 0, {48, 49, 42, 43}},
        {0x04000000, 0x700, 0, 0, 1, {44, 49, 42, 43}},
        {0x02000000, 0, 0, 0, 1, {32, 33, 30, 31}},
        {0x02000000, 0, 0, 1, 1, {32, 33, 38, 39}},
        {0x02000000, 0, 0, 0, 0, {28, 29, 34, 35}},
    };
    for (const auto &c : cases) {
        cregs()->row = row_of(c.dbid);
        fields->capability_mask = c.capmask;
        bch_24 = c.bch24;
        enable_randomiser = c.randomiser;
        imem_indices got;
        imem_set_indices(ctl(), &got, c.init);
        EXPECT_EQ(got.rt, c.want.rt) << std::hex << c.dbid << " init " << c.init;
        EXPECT_EQ(got.rt_remap, c.want.rt_remap) << std::hex << c.dbid << " init " << c.init;
        EXPECT_EQ(got.init, c.want.init) << std::hex << c.dbid << " init " << c.init;
        EXPECT_EQ(got.init_remap, c.want.init_remap) << std::hex << c.dbid << " init " << c.init;
    }
    bch_24 = 1;
    enable_randomiser = 0;
}

TEST_F(Microcode, LoadsEveryMetaSliceAndChannel)
{
    struct {
        const char *phase;
        int slot;
    } cases[] = {{"init", 42}, {"rt", 48}, {"warm", 48}};
    for (const auto &c : cases) {
        ASSERT_EQ(imem_init(ctl(), c.phase), 0) << c.phase;
        for (unsigned m = 0; m < 6; m++)
            for (unsigned ch = 0; ch < 4; ch++)
                ASSERT_EQ(ports->imem_slot(0, m, ch), c.slot) << c.phase << " " << m << " " << ch;
        EXPECT_EQ(ports->imem_slot(0, 6, 0), -1); // not in the controller's mask
        const u8 *remap = mc_imem_images[c.slot + 1];
        for (int i = 0; i < IMEM_MAX_INSTRUCTIONS; i++)
            EXPECT_EQ(imem_get_instr_offset(ctl(), i), mc_le32(remap + UCODE_HDR_LEN + 8 * i + 4));
        EXPECT_EQ(cregs()->imem_version, mc_version(mc_imem_images[c.slot]));
    }
    // A power-on empties the instruction memories: no program is found.
    ports->power_on();
    EXPECT_EQ(ports->imem_slot(0, 0, 0), -1);
}

TEST_F(Microcode, CachedCommandWordForEveryInstruction)
{
    ASSERT_EQ(imem_init(ctl(), "rt"), 0);
    osprin_init(ctl());
    for (int i = 0; i < IMEM_MAX_INSTRUCTIONS; i++)
        EXPECT_EQ(cregs()->op_cmd_words[i],
                  0x80000000u | ((imem_get_instr_offset(ctl(), i) & 0xFF) << 16))
            << i;
    // The one- and two-plane programs are distinct instructions.
    EXPECT_NE(cregs()->op_cmd_words[MC_INSTR_PROGRAM_1P],
              cregs()->op_cmd_words[MC_INSTR_PROGRAM_2P]);
}

TEST_F(Microcode, OneWrongReadBackFailsTheLoad)
{
    ports->set_imem_readback_fault(0, 2, true);
    plat::log_capture log;
    EXPECT_EQ(imem_init(ctl(), "rt"), -EINVAL);
    EXPECT_TRUE(
        log.contains("IMEM readback failed. Slices: Expected 0x3f Returned 0x3b @ offset 0"));
    EXPECT_EQ(log.count("Imem failed_data[slice  2]"), 1u);
    EXPECT_TRUE(log.contains("Failed to load IMEM. rc=-22"));
    EXPECT_EQ(cregs()->imem_version, 0u);

    ports->set_imem_readback_fault(0, 2, false);
    EXPECT_EQ(imem_init(ctl(), "rt"), 0);
}

TEST_F(Microcode, RemapEntryAboveNineteenStopsTheLoad)
{
    // An init remap of three entries, the third numbered 20.
    std::vector<u8> remap(UCODE_HDR_LEN + 3 * 8, 0);
    auto put = [&](size_t at, u32 v) { memcpy(&remap[at], &v, 4); };
    put(0, UCODE_KIND_IMEM);
    put(8, 3);
    const u32 entries[3][2] = {{0, 5}, {1, 9}, {20, 7}};
    for (int k = 0; k < 3; k++) {
        put(UCODE_HDR_LEN + 8 * k, entries[k][0]);
        put(UCODE_HDR_LEN + 8 * k + 4, entries[k][1]);
    }
    imem_ucodes[43] = remap.data();
    plat::log_capture log;
    EXPECT_EQ(imem_init(ctl(), "init"), -EINVAL);
    ncxfw_init();
    EXPECT_TRUE(log.contains(
        "Unknown instruction 20 present in IMEM-REMAP file init-remap-intel-mlc-20nm.bin, line 1"));
    EXPECT_TRUE(log.contains("Failed to load IMEM-INSTR-OFFSET. rc=-22"));
    EXPECT_EQ(imem_get_instr_offset(ctl(), 0), 5u);
    EXPECT_EQ(imem_get_instr_offset(ctl(), 1), 9u);
    EXPECT_EQ(imem_get_instr_offset(ctl(), 2), 0xFFFFFFFFu);
    EXPECT_EQ(ports->imem_slot(0, 0, 0), -1); // the program was never written
}

TEST_F(Microcode, RowWithoutImagesFails)
{
    cregs()->row = row_of(0x00000000);
    plat::log_capture log;
    EXPECT_EQ(imem_init(ctl(), "rt"), -EINVAL);
    EXPECT_TRUE(log.contains("Failed to load IMEM-REMAP firmware file rt-remap-unknown.bin"));
    EXPECT_TRUE(log.contains("Failed to load IMEM-INSTR-OFFSET. rc=-22"));
}

TEST_F(Microcode, InstructionNumberOutOfRangeFreezes)
{
    plat::log_capture log;
    u32 got = 0;
    EXPECT_TRUE(parks([&] { got = imem_get_instr_offset(ctl(), IMEM_MAX_INSTRUCTIONS); }));
    EXPECT_EQ(cregs()->frozen, 1u);
    EXPECT_TRUE(log.contains("CRITICAL. The card is in frozen state"));
    EXPECT_TRUE(log.contains("index 20, IMEM_MAX_INSTRUCTIONS 20"));
    EXPECT_TRUE(log.contains("Call Trace: (thread "));
    EXPECT_EQ(got, 0xFFFFFFFFu);
}

TEST_F(Microcode, GatewayImageIntoTheWindow)
{
    plat::log_capture log;
    std::vector<u8> img(GW_VELTOF_21328_ucode.begin(), GW_VELTOF_21328_ucode.end());
    EXPECT_EQ(load_ucode_from_buf(ctl(), img.data(), 63), -EINVAL);
    EXPECT_EQ(log.lines().size(), 0u);

    std::vector<u8> one(64, 0);
    one[0] = UCODE_KIND_GW;
    one[8] = 1;
    EXPECT_EQ(load_ucode_from_buf(ctl(), one.data(), one.size()), -EINVAL);
    EXPECT_TRUE(log.contains("Got 64 bytes of ucode, min expected is 80"));
    one[8] = 0;
    EXPECT_EQ(load_ucode_from_buf(ctl(), one.data(), one.size()), -EINVAL);
    EXPECT_TRUE(log.contains("UCODE count is zero"));

    ASSERT_EQ(load_ucode_from_buf(ctl(), img.data(), img.size()), 0);
    EXPECT_EQ(cregs()->gw_image_version, 21328u);
    EXPECT_STREQ(cregs()->gw_image_name, "gw veltof");
    for (s32 k = 0; k < mc_count(img.data()); k++) {
        const u8 *e = img.data() + UCODE_GW_ENTRIES_OFF + 16 * k;
        EXPECT_EQ(readq(ctl()->regs + mc_le64(e)), mc_le64(e + 8)) << k;
    }
}

} // namespace

// Register programming and the mini-DMA of the meta-slices, against the
// model card's ports.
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
        ASSERT_EQ(imem_init(ctl(), "init"), 0);
        ports->clear_logs();
    }
};

TEST(OsprinAddr, InvalidChannelOrSubchannelSelectsRegister1023)
{
    EXPECT_EQ(osp_chan_reg_addr(OSP_REG_DMA_DESCRIPTOR, 3), 0x6040u);
    EXPECT_EQ(osp_chan_reg_addr(OSP_REG_DMA_DESCRIPTOR, 4), 0xFFC0u);
    EXPECT_EQ(osp_status_addr(3, 1), 0x3800u);
    EXPECT_EQ(osp_status_addr(4, 0), 0xFFC0u);
    EXPECT_EQ(osp_imem_addr(255, 3), 0x20FFC0u);
    EXPECT_EQ(osp_xfer_addr(0x7FFF, 3), 0xFFFFC0u);
}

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
        ports->clear_logs();
        EXPECT_EQ(write_flash_column_offset_register(ctl()), 0);
        for (u32 ch = 0; ch < 4; ch++) {
            std::vector<u32> w = writes_to(0x0B00 + 0x2000 * ch, 5);
            ASSERT_EQ(w.size(), c.words) << c.step << " channel " << ch;
            EXPECT_EQ(w[0], c.step << 16);
            EXPECT_EQ(w[1], (2 * c.step) | ((3 * c.step) << 16));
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
        EXPECT_EQ(t1, std::vector<u32>(row->read_retry1, row->read_retry1 + 16));
        EXPECT_EQ(t2, std::vector<u32>(row->read_retry2, row->read_retry2 + 16));
    }
    // Table 1 of every channel before table 2 of any.
    auto w = ports->reg_writes(0);
    size_t last_t1 = 0, first_t2 = w.size();
    for (size_t i = 0; i < w.size(); i++) {
        if (w[i].meta_slice != 0) continue;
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
        memset(cregs()->lba_bits[i], 20, 16);
    }
    get_channel_lba_values(ctl(), 1, sub, low, rows);
    EXPECT_EQ(rows[0], 0x3FFFFull);
    EXPECT_EQ(rows[3], (3ull << 18) | 0x3FFFF);
    EXPECT_EQ(rows[5], (1ull << 18) | 0x3FFFF); // only two subchannel bits
    EXPECT_EQ(rows[12], 0u);                    // beyond the card's 12 slices
}

TEST_F(Osprin, StatusPollingByTopNibble)
{
    // Meta-slice n reports its first slice (2n) in the low half.
    ports->set_reg(0, 0, 48 + 16 * 2 + 128, 0x80000123);
    ports->set_reg(0, 2, 48 + 16 * 2 + 128, 0x90000000);
    ports->set_reg(0, 4, 48 + 16 * 2 + 128, 0x0FFFFFFF);
    ports->set_reg(0, 6, 48 + 16 * 2 + 128, 0xF0000000);
    subchan_status st = {1, 1, 1};
    check_subchan_status2(ctl(), 2, 1, &st, 0xF, 3, 1000);
    EXPECT_EQ(st.success, 0x1);
    EXPECT_EQ(st.error, 0xA);
    EXPECT_EQ(st.no_answer, 0x4);

    st = {1, 1, 1};
    check_subchan_status2(ctl(), 2, 1, &st, 0xF, 0, 1000);
    EXPECT_EQ(st.success, 0);
    EXPECT_EQ(st.error, 0);
    EXPECT_EQ(st.no_answer, 0xF);

    // A reset clears the word: nothing answers until the next operation.
    reset_subchan_status(ctl(), 2, 1, 0xF);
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
    ASSERT_EQ(ops.size(), 6u);
    for (const auto &op : ops) {
        EXPECT_EQ(op.instr, MC_INSTR_RESET);
        EXPECT_EQ(op.channel, 1u);
        EXPECT_EQ(op.subchannel, 2u);
        EXPECT_EQ((op.control >> 16) & 0xFF, imem_get_instr_offset(ctl(), MC_INSTR_RESET) & 0xFF);
    }
    subchan_status st;
    check_subchan_status2(ctl(), 2, 1, &st, 0x3F, 11, 1000);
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
    u64 mask = 0x2;
    u32 zero[16] = {};
    for (u32 w = 0; w < 3; w++)
        direct_write_all(ctl(), osp_xfer_addr(w, 3), mask, zero);
    u32 sub[16];
    u64 low[16] = {}, rows[16] = {};
    u8 data[16 * 8] = {};
    for (u32 &s : sub)
        s = 1;
    reset_subchan_status(ctl(), 1, 3, mask);
    get_channel_lba_values(ctl(), 3, sub, low, rows);
    write_dma_control(ctl(), 3, mask, (u8)imem_get_instr_offset(ctl(), MC_INSTR_IDENTIFY), 0,
                      0xFFFFF, rows, data);
    write_dma_descriptor(ctl(), data, 3, mask, rows);
    subchan_status st;
    check_subchan_status2(ctl(), 1, 3, &st, mask, 50, 1000);
    EXPECT_EQ(st.success, 0x2);
    u32 vals[16] = {};
    const u32 want[3] = {0x00A40089, 0x00320008, 0x000600A1};
    for (u32 w = 0; w < 3; w++) {
        direct_read_all(ctl(), osp_xfer_addr(w, 3), mask, vals);
        EXPECT_EQ(vals[1], want[w]) << w;
    }
    // An offset that names no instruction of the loaded program fails.
    write_dma_control(ctl(), 3, mask, 0xFF, 0, 0xFFFFF, rows, data);
    write_dma_descriptor(ctl(), data, 3, mask, rows);
    check_subchan_status2(ctl(), 1, 3, &st, mask, 1, 1000);
    EXPECT_EQ(st.error, 0x2);
}

TEST_F(Osprin, MiscInterruptStateRoundTrip)
{
    store_miscintr_state(ctl(), 0x0001);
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
    EXPECT_TRUE(ports->dma_ops(0).empty());
}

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
        ports->set_reg(0, 2, OSP_REG_BOARD_SYNC, 0x01000000);
        osprin_write_flash_defaults(ctl(), 0);
        osprin_write_chan_misc_setup(ctl(), 0x1234);
        set_sync_bit(ctl());
        EXPECT_EQ(ports->reg(0, 10, OSP_REG_IF_CONFIG), c.if_config) << std::hex << c.dbid;
        EXPECT_EQ(ports->reg(0, 10, OSP_REG_TIMING1), 0x10357035u);
        EXPECT_EQ(ports->reg(0, 10, OSP_REG_TIMING2), 0x1037u);
        u32 misc = (imem_get_instr_offset(ctl(), 5) & 0xF) | 0x100 |
                   ((imem_get_instr_offset(ctl(), 6) << 4) & 0xFF);
        EXPECT_EQ(ports->reg(0, 10, OSP_REG_MISC_CONFIG), misc);
        EXPECT_EQ(ports->reg(0, 10, OSP_REG_CHAN_MISC), c.chan_misc) << std::hex << c.dbid;
        EXPECT_EQ(ports->reg(0, 2, OSP_REG_BOARD_SYNC), 0x01000000u | c.sync_bits);
    }
    read_retry_level = 3;
    cregs()->row = row_of(0x04000000);
    osprin_write_chan_misc_setup(ctl(), 0x1234);
    EXPECT_EQ(ports->reg(0, 0, OSP_REG_CHAN_MISC), 0x34u | (8 << 8) | (3 << 16));
    read_retry_level = 0;

    nand_init_ic(ctl());
    u32 o2 = imem_get_instr_offset(ctl(), 2), o3 = imem_get_instr_offset(ctl(), 3);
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
    cregs()->fpga_version = 62900;
    init_global_wow_config(ctl());
    EXPECT_EQ(ports->reg(0, 6, OSP_REG_WOW_CONFIG),
              ((imem_get_instr_offset(ctl(), 18) << 4) & 0xFF) | 0x501);
}

TEST_F(Osprin, SliceHalvesAndMetaMasks)
{
    ports->set_reg(0, 2, 0x204, 0x11);
    ports->set_reg(0, 3, 0x204, 0x22);
    EXPECT_EQ(osprin_read_reg(ctl(), 2, 0x204), 0x11u);
    EXPECT_EQ(osprin_read_reg(ctl(), 3, 0x204), 0x22u);
    cregs()->s2ms[3] = 0; // a map that does not hold the slice
    plat::log_capture log;
    EXPECT_EQ(osprin_read_reg(ctl(), 3, 0x204), 0xFFFFFFFFu);
    EXPECT_TRUE(log.contains("Slice 3, meta-slice 0 osprin_get_s2msi() is messed up !!!"));
    EXPECT_EQ(osprin_read_reg(ctl(), 16, 0x204), 0xFFFFFFFFu);

    u64 meta = 0;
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
    u32 a = (imem_get_instr_offset(ctl(), 1) & 0xF) * 16 + base;
    u32 b = (imem_get_instr_offset(ctl(), 11) & 0xF) * 16 + base;
    // Entry 0 rewrites the two instructions of meta-slice 0 (its mask word).
    EXPECT_EQ(ports->imem(0, 0, 2, a), osprin_get_stagger_val(ctl(), 0, 0, 2) + 7);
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
    EXPECT_EQ(ports->reg(1, 5, OSP_REG_XOR), 1u);
    EXPECT_EQ(ports->reg(1, 6, OSP_REG_XOR), 0u); // beyond its three meta-slices
    EXPECT_EQ(ports->reg(0, 0, OSP_REG_XOR), 0u);
    ASSERT_EQ(imem_init(ctl(1), "rt"), 0);
    EXPECT_EQ(ports->imem_slot(1, 2, 3), 48);
    EXPECT_EQ(ports->imem_slot(0, 0, 0), -1);
}
} // namespace

// Subchannel status words decoded into back-end status codes.
namespace
{
using namespace ncxv3;

TEST(CompactDecoder, Table)
{
    struct {
        u32 status;
        u32 code;
        u32 planes; // ~0: not stored
    } cases[] = {
        {0x80000000, BE_SUCCESS, ~0u},   {0x81FFFFFF, BE_SUCCESS, ~0u}, // bits 0-24 beside bit 31
        {0x00002000, BE_SUCCESS, ~0u},   {0x40002000, BE_SUCCESS, ~0u}, // bit 13 first
        {0xC0000000, BE_CORRECTED, ~0u}, {0x04004000, BE_ALT1, ~0u},
        {0x04008000, BE_ALT2, ~0u},      {0x0400C000, BE_ALT3, ~0u},
        {0x04000000, BE_NONE, ~0u},      {0x20000000, BE_TOUT_SRC0, ~0u},
        {0x20004000, BE_TOUT_SRC1, ~0u}, {0x20008000, BE_TOUT_SRC2, ~0u},
        {0x20010000, BE_TOUT_SRC0, ~0u}, // planes without detail bits
        {0x20020100, BE_TOUT_SRC0, 2},   // planes with detail bits
        {0x40000000, BE_FAILURE, ~0u},   {0x41000000, BE_ERASED, ~0u},
        {0x08000000, BE_COLLISION, ~0u}, {0x00030000, BE_PLANE_FAIL, 3},
        {0x00000000, BE_FAILURE, ~0u},
    };
    for (const auto &c : cases) {
        u32 entry[8] = {0, c.status, 0, 0, 0, 0, 0, 0};
        u32 planes = ~0u;
        EXPECT_EQ(tsr_nand_parse_subchn_status(entry, &planes), c.code) << std::hex << c.status;
        EXPECT_EQ(planes, c.planes) << std::hex << c.status;
    }
}

// Statuses the card should never send are the command's error, not a host
// stop.
TEST(CompactDecoder, InconsistentStatusIsAnError)
{
    plat::log_capture log;
    u32 entry[8] = {0, 0x82000000, 0, 0, 0, 0, 0, 5u << 12};
    EXPECT_EQ(tsr_nand_parse_subchn_status(entry, nullptr), (u32)BE_FAILURE);
    EXPECT_TRUE(log.contains("sb 5, eqe subchn state success but invalid 0x82000000"));
    entry[1] = 0x2000C000; // timeout of the fatal source
    EXPECT_EQ(tsr_nand_parse_subchn_status(entry, nullptr), (u32)BE_TOUT_FATAL);
    entry[1] = 0x00010000; // failed planes nobody asked for
    EXPECT_EQ(tsr_nand_parse_subchn_status(entry, nullptr), (u32)BE_PLANE_FAIL);
}

TEST(PlaneInfo, UpdateAndFailMask)
{
    u8 out[2] = {0xAA, 0xAA};
    EXPECT_EQ(update_plane_err_info(0x003B0000, out, 0), 0x3Bu);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[1], 0x3B);
    EXPECT_EQ(update_plane_err_info(0x003B0000, out, PLANE_ERR_TIMEOUT), 0x3Bu);
    EXPECT_EQ(out[0], 3);

    eq_decode_rec rec = {};
    set_plane_fail_mask(&rec, 1);
    EXPECT_EQ(rec.slice[1].plane_status, 3);
    EXPECT_EQ(rec.slice[1].plane_bits, 0xFF);
    EXPECT_EQ(rec.slice[0].plane_status, 0);
}

class SlowDecoder : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        card_.drive_id = 5;
        ctl_.card = &card_;
        fields_.ctl[0].cur_op_reg[1] = 0x1234567F;
        fields_.ctl[0].discarded_op_reg[3] = (0x9u << 26) | 0x3FFFFFF;
        memset(fields_.ctl[0].lba_bits[3], 20, 16);
    }

    u32 decode(u32 status, eq_decode_rec *rec, int *frozen, int pos = 1)
    {
        return intr_resp_parse_subchannel_status_slow(&ctl_, pos, 3, 2, 1, status, rec, frozen);
    }

    ncx_test::virtual_clock clock_;
    port_card card_{};
    port_controller &ctl_ = card_.controllers[0];
    port_card_regs &fields_ = card_.regs;
};

TEST_F(SlowDecoder, Table)
{
    struct {
        u32 status;
        u32 code;
        u8 plane_status, plane_bits; // what position 1 records
        u32 op_code;
    } cases[] = {
        {0xC0000000, BE_CORRECTED, 0, 0, 0x1F}, {0x81000000, BE_ERASED, 0, 0, 0},
        {0x90000000, BE_FINAL_EXTRA, 0, 0, 0},  {0x80000000, BE_NONE, 0, 0, 0},
        {0x04054000, BE_ALT1, 3, 0x05, 0},      {0x14004000, BE_ALT1 | BE_ALT_EXTRA, 3, 0, 0},
        {0x0400C000, BE_ALT3, 3, 0, 0},         {0x20000000, BE_TOUT_SRC0, 0, 0, 0},
        {0x20238000, BE_TOUT_SRC2, 3, 0x23, 0}, {0x40000000, BE_FAILURE, 0, 0, 0},
        {0x41000000, BE_ERASED, 0, 0, 0},       {0x00000000, BE_NONE, 0, 0, 0},
    };
    for (const auto &c : cases) {
        eq_decode_rec rec = {};
        int frozen = 0;
        EXPECT_EQ(decode(c.status, &rec, &frozen), c.code) << std::hex << c.status;
        EXPECT_EQ(rec.slice[1].plane_status, c.plane_status) << std::hex << c.status;
        EXPECT_EQ(rec.slice[1].plane_bits, c.plane_bits) << std::hex << c.status;
        EXPECT_EQ(rec.op_code[1], c.op_code) << std::hex << c.status;
        EXPECT_EQ(rec.slice[0].plane_status, 0);
        EXPECT_EQ(frozen, 0);
    }
}

TEST_F(SlowDecoder, ContradictionsFreeze)
{
    struct {
        u32 status;
        const char *first, *reason;
    } cases[] = {
        {0x04000000, "EWT Interrupt with ALT LOC NOT USED. intr_status 0x4000000",
         "Conflicting schannel status 67108864 and alternate used 0"},
        {0x2000C000, nullptr, "INTR_STATUS_TIMEOUT received"},
        {0x08000000,
         "Discarded OP Register for slice 3, channel 2, subch 1 is 0x27ffffff(count 0, op 0x9, "
         "LBA 0x3ffff)",
         "INTR_STATUS_COLLISION received"},
    };
    for (const auto &c : cases) {
        plat::log_capture log;
        int frozen = 0;
        fields_.ctl[0].frozen = 0;
        eq_decode_rec rec = {};
        size_t before = plat::parked_threads().size();
        std::thread t([&] { decode(c.status, &rec, &frozen); });
        EXPECT_TRUE(ncx_test::eventually([&] { return plat::parked_threads().size() > before; }));
        plat::release_parks();
        t.join();
        EXPECT_EQ(frozen, 1) << std::hex << c.status;
        // The frozen state is the controller's too, with a back trace.
        EXPECT_EQ(fields_.ctl[0].frozen, 1u) << std::hex << c.status;
        EXPECT_TRUE(log.contains("Call Trace: (thread ")) << std::hex << c.status;
        if (c.first) {
            EXPECT_TRUE(log.contains(c.first)) << c.first;
        }
        EXPECT_TRUE(log.contains(std::string("replace this card.") + c.reason)) << c.reason;
    }
}

} // namespace

// The controller's hardware register table and the pseudo registers, reached
// directly and through the register tree's requests.
namespace
{
using namespace ncx_test;
using ncxcommon::proc_reg;

std::string listing(ncxcommon::debugctrl *feature)
{
    char buf[4096] = {};
    u64 len = sizeof(buf);
    ncxcommon::ncxproc_ls(feature, "", buf, &len);
    return buf;
}

class PortRegs : public regs_card
{
  protected:
    // A register request as user space sends it.
    int request(char op, const char *feature, const char *reg, std::string *text)
    {
        return ncx_test::reg_request(op, feature, reg, text);
    }

    proc_reg *fc_set()
    {
        if (!fc_set_) fc_set_ = std::make_unique<proc_reg[]>(PSEUDO_REG_SET);
        return fc_set_.get();
    }
    proc_reg *gw_set()
    {
        if (!gw_set_) gw_set_ = std::make_unique<proc_reg[]>(PSEUDO_REG_SET);
        return gw_set_.get();
    }

  private:
    std::unique_ptr<proc_reg[]> fc_set_, gw_set_;
};

TEST_F(PortRegs, HardwareTableIsTheControllerMap)
{
    const proc_reg *t = cregs()->chip_regs;
    struct {
        int pos;
        const char *name;
        u64 offset;
        u64 flags;
    } cases[] = {
        {CR_GATEWAYCMD, "gatewaycmd", 0x70000, 0x0F},
        {CR_GATEWAYRTLREV, "gatewayrtlrev", 0x70900, 0x4D},
        {CR_BAR1INBAR0, "bar1inbar0", 0x0, 0x0F},
        {CR_INTRREQUESTED, "IntrRequsted", 0x40000, 0x0D},
        {CR_SLICEDIRECTWRITE0, "slicedirectwrite0", 0x40800, 0x0F},
        {CR_SLICEDIRECTWRITE0 + 7, "slicedirectwrite7", 0x47800, 0x0F},
        {CR_SLICEDIRECTREADADDR0 + 3, "slicedirectreadaddr3", 0x43810, 0x0F},
        {CR_SLICEDIRECTREADDATA0 + 7, "slicedirectreaddata7", 0x47820, 0x0D},
        {CR_RESPQUEUEINTRENABLE, "respqueueintrenable", 0x10070, 0x0F},
        {CR_GWTIMERVAL0 + 3, "gwtimerval3", 0x50030, 0x0F},
        {CR_DEVICEID, "_DeviceId", 0xE3F00, 0x0D},
        {CR_WOWWRITECNTREG, "WOWwriteCntreg", 0x600F0, 0x0D},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(t[c.pos].name, c.name);
        EXPECT_EQ(t[c.pos].value, (u64)(uintptr_t)(ctl()->regs + c.offset)) << c.name;
        EXPECT_EQ(t[c.pos].flags, c.flags) << c.name;
    }
    for (int i = 0; i < FC_CHIP_REGS; i++)
        EXPECT_NE(t[i].flags & REG_F_HIDDEN, 0u) << i;
    EXPECT_EQ(listing(ctl()->dbg), "");
    // Every access goes through the table.
    writeq(0x1245f, ctl()->regs + 0x70900);
    EXPECT_EQ(fc_reg_read(ctl(), CR_GATEWAYRTLREV), 0x1245fu);
}

TEST_F(PortRegs, OlderFamilyLeavesItsRegistersOut)
{
    auto block = std::make_unique<proc_reg[]>(FC_CHIP_REGS);
    cleanup_fc_chip_regs(ctl());
    ASSERT_NE(init_fc_chip_regs(ctl(), ctl()->regs, ctl()->dbg, block.get(), 0), nullptr);
    for (int i = 0; i < FC_CHIP_REGS; i++) {
        bool absent = (i >= 11 && i <= 13) || (i >= 58 && i <= 93);
        EXPECT_EQ(block[i].name[0] == 0, absent) << i;
    }
    cleanup_fc_chip_regs(ctl());
    EXPECT_EQ(cregs()->chip_ctx, nullptr);
}

TEST_F(PortRegs, MultipleRegistersBySuffix)
{
    pseudo_reg_ctx ctx = {ctl(), ctl()->regs, ctl()->dbg};
    proc_reg regs[17] = {};
    plat::log_capture log;
    EXPECT_EQ(init_reg_multiple(0x100, regs, "r", 17, 8, 0x07, &ctx), -EINVAL);
    EXPECT_TRUE(log.contains("Too many (17) entries in the call to init_reg_multiple(), max 16"));
    EXPECT_EQ(init_reg_multiple(0x100, regs, "r", 0, 8, 0x07, &ctx), 0);

    ASSERT_EQ(init_reg_multiple(0x100, regs, "r", 16, 8, 0x07, &ctx), 0);
    EXPECT_STREQ(regs[9].name, "r9");
    EXPECT_STREQ(regs[10].name, "rA");
    EXPECT_STREQ(regs[15].name, "rF");
    EXPECT_EQ(regs[15].value, (u64)(uintptr_t)(ctl()->regs + 0x100 + 15 * 8));
    ncxcommon::cleanup_some_registers2(regs, 16);

    // Listed registers that own buffers: the third allocation fails and the
    // two before it go again.
    plat::fault_arm("kmalloc", 1, 2);
    EXPECT_EQ(init_reg_multiple(64, regs, "buf", 4, 0, REG_F_OWNED_BUF, &ctx), -ENOMEM);
    plat::fault_clear();
    EXPECT_EQ(listing(ctl()->dbg), "");
}

TEST_F(PortRegs, ControllerAndCardSets)
{
    ASSERT_NE(init_fc_pseudo_regs(ctl(), ctl()->regs, ctl()->dbg, fc_set(), 1), nullptr);
    EXPECT_EQ(listing(ctl()->dbg),
              "info\ngwqueue_req\ngwqueue_resp\ngwqueue_err\ngenericread\ngenericwrite\n");
    EXPECT_EQ(fc_set()[PR_FC_GWQUEUE_REQ].items, 4096);
    EXPECT_EQ(fc_set()[PR_FC_GWQUEUE_RESP].items, 32768);
    EXPECT_EQ(fc_set()[PR_FC_GWQUEUE_ERR].items, 2048);

    ASSERT_NE(init_gw_pseudo_regs(card.get(), card->dbg, gw_set(), 1), nullptr);
    EXPECT_EQ(listing(card->dbg),
              "info\ndieid_persist\ndbghwregs\nms2slinfo\ni2c_sampling_factor\ndiags\n");
    EXPECT_EQ(gw_set()[PR_GW_I2C_SF].value, 16u);
    EXPECT_EQ(gw_set()[PR_GW_DIAGS].items, 16);

    cleanup_gw_pseudo_regs(card.get());
    cleanup_fc_pseudo_regs(ctl());
    EXPECT_EQ(listing(ctl()->dbg), "");
    EXPECT_EQ(listing(card->dbg), "");

    // A controller with response checksums has half as many entries; an
    // older-family card has no sampling factor.
    cregs()->resp_entry_size = 4;
    auto set2 = std::make_unique<proc_reg[]>(PSEUDO_REG_SET);
    ASSERT_NE(init_fc_pseudo_regs(ctl(), ctl()->regs, ctl()->dbg, set2.get(), 1), nullptr);
    EXPECT_EQ(set2[PR_FC_GWQUEUE_RESP].items, 16384);
    cleanup_fc_pseudo_regs(ctl());
    auto set3 = std::make_unique<proc_reg[]>(PSEUDO_REG_SET);
    ASSERT_NE(init_gw_pseudo_regs(card.get(), card->dbg, set3.get(), 0), nullptr);
    EXPECT_EQ(listing(card->dbg), "info\ndieid_persist\ndbghwregs\nms2slinfo\ndiags\n");
    cleanup_gw_pseudo_regs(card.get());
}

TEST_F(PortRegs, FailedSetGoesWhole)
{
    // The context comes first; the request queue's buffer fails.
    plat::fault_arm("kmalloc", 1, 1);
    plat::log_capture log;
    EXPECT_EQ(init_fc_pseudo_regs(ctl(), ctl()->regs, ctl()->dbg, fc_set(), 1), nullptr);
    plat::fault_clear();
    EXPECT_TRUE(log.contains("Call to setup_pseudo_registers() failed"));
    EXPECT_EQ(listing(ctl()->dbg), "");
    EXPECT_EQ(cregs()->pseudo_ctx, nullptr);
}

TEST_F(PortRegs, GenericReadThroughTheTree)
{
    ASSERT_NE(init_fc_pseudo_regs(ctl(), ctl()->regs, ctl()->dbg, fc_set(), 1), nullptr);
    writeq(0x1245f, ctl()->regs + 0x70900);
    std::string text = "70900";
    ASSERT_EQ(request(FMM_PROC_WRITE, "ncxporta0", "genericread", &text), 5);
    ASSERT_EQ(request(FMM_PROC_READ, "ncxporta0", "genericread", &text), 5);
    EXPECT_EQ(text, "1245f");

    text = "70a00 12345678abcd";
    ASSERT_EQ(request(FMM_PROC_WRITE, "ncxporta0", "genericwrite", &text), (int)text.size());
    EXPECT_EQ(readq(ctl()->regs + 0x70A00), 0x12345678abcdull);
}

TEST_F(PortRegs, GenericAccessStaysInTheWindow)
{
    ASSERT_NE(init_fc_pseudo_regs(ctl(), ctl()->regs, ctl()->dbg, fc_set(), 1), nullptr);
    proc_reg *gr = &fc_set()[PR_FC_GREAD], *gw = &fc_set()[PR_FC_GWRITE];
    struct {
        u64 off;
        u64 window;
        bool ok;
    } cases[] = {
        {0x0, 0, true},           {0xFFFF8, 0, true},        {0xFFFFF, 0, false},
        {0xFFFFC, 0, false},      {0x100000, 0, false},      {0x70904, 0, false},
        {0x7FFF8, 0x80000, true}, {0x80000, 0x80000, false}, {~0ull - 3, 0, false},
    };
    for (const auto &c : cases) {
        cregs()->regs_len = c.window;
        char text[64];
        int n = snprintf(text, sizeof(text), "%llx 5a", (unsigned long long)c.off);
        EXPECT_EQ(whook_gwrite(gw, 0, text, n), c.ok ? n : -EINVAL) << std::hex << c.off;
        n = snprintf(text, sizeof(text), "%llx", (unsigned long long)c.off);
        EXPECT_EQ(whook_gread(gr, c.off, text, n), c.ok ? n : -EINVAL) << std::hex << c.off;
        char out[32];
        gr->value = c.off;
        int got = rhook_gread(gr, out, sizeof(out));
        if (c.ok) {
            EXPECT_STREQ(out, "5a");
        } else {
            EXPECT_EQ(got, -EINVAL);
        }
    }
    cregs()->regs_len = 0;
    EXPECT_EQ(whook_gwrite(gw, 0, "700", 3), -EINVAL); // no value
}

TEST(PortParse, StrictNumbers)
{
    struct {
        const char *text;
        int base;
        u64 max;
        int rc;
        u64 v;
    } cases[] = {
        {"ff", 16, ~0ull, 0, 0xff},
        {" 0xFF\n", 16, ~0ull, 0, 0xff},
        {"ffffffffffffffff", 16, ~0ull, 0, ~0ull},
        {"10000000000000000", 16, ~0ull, -EINVAL, 0},
        {"ffffffffffffffffffffffff", 16, ~0ull, -EINVAL, 0},
        {"100", 16, 0x100, 0, 0x100},
        {"101", 16, 0x100, -EINVAL, 0},
        {"5", 16, 0, -EINVAL, 0},
        {"255", 10, 255, 0, 255},
        {"256", 10, 255, -EINVAL, 0},
        {"1a", 10, ~0ull, -EINVAL, 0},
        {"", 16, ~0ull, -EINVAL, 0},
        {"0x", 16, ~0ull, -EINVAL, 0},
        {"-1", 16, ~0ull, -EINVAL, 0},
        {"+1", 16, ~0ull, -EINVAL, 0},
        {"12g", 16, ~0ull, -EINVAL, 0},
        {"1 2", 16, ~0ull, -EINVAL, 0},
    };
    for (const auto &c : cases) {
        u64 v = 77;
        EXPECT_EQ(port_parse_u64(c.text, c.base, c.max, &v), c.rc) << c.text;
        EXPECT_EQ(v, c.rc ? 77u : c.v) << c.text;
    }
    const u64 max[2] = {0xff, ~0ull};
    u64 out[2] = {};
    EXPECT_EQ(port_parse_u64s("10 20", 16, max, out, 2), 0);
    EXPECT_EQ(out[1], 0x20u);
    EXPECT_EQ(port_parse_u64s("100 20", 16, max, out, 2), -EINVAL);
    EXPECT_EQ(port_parse_u64s("10", 16, max, out, 2), -EINVAL);
    EXPECT_EQ(port_parse_u64s("10 20 30", 16, max, out, 2), -EINVAL);
}

TEST_F(PortRegs, NumbersPastTheirWidthAreRefused)
{
    ASSERT_NE(init_fc_pseudo_regs(ctl(), ctl()->regs, ctl()->dbg, fc_set(), 1), nullptr);
    ASSERT_NE(init_gw_pseudo_regs(card.get(), card->dbg, gw_set(), 1), nullptr);
    writeq(7, ctl()->regs + 0x400);
    struct {
        const char *feature, *reg, *text;
        int rc; // 0: the text's length
    } cases[] = {
        {"ncxporta0", "genericwrite", "400 ffffffffffffffffffffffff", -EINVAL},
        {"ncxporta0", "genericwrite", "400 9z", -EINVAL},
        {"ncxporta0", "genericwrite", "400 -1", -EINVAL},
        {"ncxporta0", "genericwrite", "400 9 9", -EINVAL},
        {"ncxporta0", "genericwrite", "1000000000000000400 9", -EINVAL},
        {"ncxporta0", "genericread", "10000000000000000400", -EINVAL},
        {"ncxporta0", "genericread", "400x", -EINVAL},
        {"ncxporta", "i2c_sampling_factor", "1000000", -EINVAL},
        {"ncxporta", "i2c_sampling_factor", "101", -EINVAL},
        {"ncxporta", "i2c_sampling_factor", "0", -EINVAL},
        {"ncxporta", "i2c_sampling_factor", "100", 0},
        {"ncxporta0", "genericwrite", "0x400 0xA\n", 0},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        EXPECT_EQ(request(FMM_PROC_WRITE, c.feature, c.reg, &text),
                  c.rc ? c.rc : (int)strlen(c.text))
            << c.reg << " " << c.text;
    }
    EXPECT_EQ(readq(ctl()->regs + 0x400), 0xAu);
    EXPECT_EQ(gw_set()[PR_GW_I2C_SF].value, 0x100u);
    cleanup_gw_pseudo_regs(card.get());
    cleanup_fc_pseudo_regs(ctl());
}

TEST_F(PortRegs, GenericWriteNeedsTheAdministrator)
{
    ASSERT_NE(init_fc_pseudo_regs(ctl(), ctl()->regs, ctl()->dbg, fc_set(), 1), nullptr);
    writeq(7, ctl()->regs + 0x400);
    {
        plat::cred_scope user(plat::user_cred(1000, 1000));
        EXPECT_EQ(whook_gwrite(&fc_set()[PR_FC_GWRITE], 0, "400 9", 5), -EPERM);
        // Pointing genericread at a register is refused as well.
        EXPECT_EQ(whook_gread(&fc_set()[PR_FC_GREAD], 0, "400", 3), -EPERM);
    }
    EXPECT_EQ(readq(ctl()->regs + 0x400), 7u);
}

TEST_F(PortRegs, HardwareCounters)
{
    ASSERT_NE(init_gw_pseudo_regs(card.get(), card->dbg, gw_set(), 1), nullptr);
    writeq(0x00030005, ctl()->regs + 0x60020);
    writeq(0x0000000200000003ull, ctl()->regs + 0x600F0);
    std::string text;
    ASSERT_EQ(request(FMM_PROC_READ, "ncxporta", "dbghwregs", &text), 0);
    auto line = [](const char *label, const char *rest) {
        char b[128];
        snprintf(b, sizeof(b), "%-40s = %s\n", label, rest);
        return std::string(b);
    };
    EXPECT_NE(text.find(line("Pending SBUF reg 0x60020", "0x00030005 (3 / 5) - 2 Pending")),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(line("WOW write issued", "2 ")), std::string::npos) << text;
    EXPECT_NE(text.find(line("Normal write issued", "3 ")), std::string::npos) << text;
    EXPECT_NE(text.find(line("pdh_pci_maps/unmaps", "0/0 ")), std::string::npos) << text;
}

} // namespace
