// Built-in microcode: the images, the image choice, gateway images, and the
// instruction-memory load with read-back against the model card.
#include <set>

#include "regs_fixture.h"

namespace
{
using namespace ncx_test;
using ncxcard::gen3_ports;

TEST(McTables, EveryProgramDefinesEveryInstruction)
{
    // Holds the full word list of each program, so two slots with identical words collapse into
    // one entry and the size check at the end notices it.
    std::set<std::vector<u32>> programs;
    // Slots go in pairs: an even slot holds a program and the odd slot after it holds its remap
    // table. The step of 2 keeps slot + 1 within the table.
    for (int slot = 0; slot < IMEM_UCODE_SLOTS; slot += 2) {
        const u8 *main = mc_imem_images[slot], *remap = mc_imem_images[slot + 1];
        ASSERT_EQ(mc_le32(main), (u32)UCODE_KIND_IMEM) << slot;
        ASSERT_EQ(mc_count(main), IMEM_WORDS) << slot;
        EXPECT_EQ(mc_version(main), mc_version(remap)) << slot;
        ASSERT_EQ(mc_count(remap), IMEM_MAX_INSTRUCTIONS) << slot;
        std::set<u32> instrs, offsets;
        for (int k = 0; k < IMEM_MAX_INSTRUCTIONS; k++) {
            // A remap entry is 8 bytes after the header: the instruction number, then the word
            // offset where that instruction begins in the program.
            u32 instr = mc_le32(remap + UCODE_HDR_LEN + 8 * k);
            u32 off = mc_le32(remap + UCODE_HDR_LEN + 8 * k + 4);
            instrs.insert(instr);
            offsets.insert(off);
            EXPECT_LT(off, (u32)IMEM_WORDS) << slot;
            // The entry word of the program names its instruction.
            EXPECT_EQ(mc_imem_word(main, (int)off) >> 20, 0xE00u | instr) << slot;
        }
        EXPECT_EQ(instrs.size(), (size_t)IMEM_MAX_INSTRUCTIONS) << slot;
        // With 20 distinct numbers, none below 0 and the largest 19, the set can only be 0 to 19
        // without a gap. The count alone would still let 20 replace 7.
        EXPECT_EQ(*instrs.rbegin(), (u32)IMEM_MAX_INSTRUCTIONS - 1) << slot;
        // No two instructions may share an entry word, since that word names exactly one of them
        // in its top 12 bits.
        EXPECT_EQ(offsets.size(), (size_t)IMEM_MAX_INSTRUCTIONS) << slot;
        std::vector<u32> words;
        for (int w = 0; w < IMEM_WORDS; w++)
            words.push_back(mc_imem_word(main, w));
        programs.insert(words);
    }
    // The model tells the loaded program by its words: no two are alike.
    EXPECT_EQ(programs.size(), (size_t)IMEM_UCODE_SLOTS / 2);
}

// The family name must match exactly, including case, as "Veltof" finds nothing. For "veltof" the
// revision limit is exclusive: 99999 gets image 21328 and 100000 gets -ENOENT.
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
        // ref starts with a null image, so the header may be read only where the lookup is
        // expected to succeed.
        if (c.rc) continue;
        EXPECT_EQ(ref.length, 240u);
        EXPECT_EQ(mc_version(ref.image), c.version);
        EXPECT_EQ(mc_le32(ref.image), (u32)UCODE_KIND_GW);
    }
}

TEST(McTables, ImemSlotRequest)
{
    ncxfw_init();
    ucode_image_ref ref = {0, nullptr};
    // -1 and IMEM_UCODE_SLOTS are the nearest values outside the table on either side.
    EXPECT_EQ(ncxfw_request_imem_firmware(&ref, -1), -EINVAL);
    EXPECT_EQ(ncxfw_request_imem_firmware(&ref, IMEM_UCODE_SLOTS), -EINVAL);
    ASSERT_EQ(ncxfw_request_imem_firmware(&ref, 67), 0);
    // The length comes back as all ones and not as a byte count, so it cannot serve as a bound
    // when reading the image. Slot 67 is odd and therefore a remap table.
    EXPECT_EQ(ref.length, ~0ull);
    EXPECT_EQ(ref.image, INIT_REMAP_MICRON_MLC_20NM_BCH32_ucode.data());
}

class Microcode : public regs_card
{
};

// The choice gives two pairs, one for run time and one for init. Card row, capability mask, the
// two switches and the init argument all feed it: row 0x01000000 with mask 0x700 gives 32/33 and
// 62/63 for init 1, but 60/61 and 34/35 for init 0. A program and its remap need not be
// neighbours, as 44 goes with 49 in one case.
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
    // The last case leaves bch_24 at 0, so both switches are put back by hand. The load tests
    // expect slot 48 for "rt", which the table above gives with bch_24 at 1.
    bch_24 = 1;
    enable_randomiser = 0;
}

TEST_F(Microcode, LoadsEveryMetaSliceAndChannel)
{
    struct {
        const char *phase;
        int slot;
    } cases[] = {{"init", 42}, {"rt", 48}, {"warm", 48}};
    // "warm" must choose the same program as "rt"; "init" has its own. The phases run one after
    // another on the same card, so each load must also replace what the previous one left.
    for (const auto &c : cases) {
        ASSERT_EQ(imem_init(ctl(), c.phase), 0) << c.phase;
        for (unsigned m = 0; m < 6; m++)
            for (unsigned ch = 0; ch < 4; ch++)
                ASSERT_EQ(ports->imem_slot(0, m, ch), c.slot) << c.phase << " " << m << " " << ch;
        EXPECT_EQ(ports->imem_slot(0, 6, 0), -1); // not in the controller's mask
        // The comparison takes entry i of the remap as the one for instruction i, so it relies on
        // the image listing its instructions in ascending order.
        const u8 *remap = mc_imem_images[c.slot + 1];
        for (int i = 0; i < IMEM_MAX_INSTRUCTIONS; i++)
            EXPECT_EQ(imem_get_instr_offset(ctl(), i), mc_le32(remap + UCODE_HDR_LEN + 8 * i + 4));
        EXPECT_EQ(cregs()->imem_version, mc_version(mc_imem_images[c.slot]));
    }
}

TEST_F(Microcode, CachedCommandWordForEveryInstruction)
{
    // The load has to come before osprin_init(), because the cached words are built from the
    // instruction offsets that the load fills in.
    ASSERT_EQ(imem_init(ctl(), "rt"), 0);
    osprin_init(ctl());
    // Bit 31 is set and the low byte of the offset sits in bits 16 to 23. An offset of 0x12 gives
    // 0x80120000.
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
    // The fault hits meta-slice 2, bit 0x4. Six meta-slices should confirm with 0x3f, so the log
    // shows 0x3f without 0x4, which is 0x3b, and a single failed_data line.
    ports->set_imem_readback_fault(0, 2, true);
    plat::log_capture log;
    EXPECT_EQ(imem_init(ctl(), "rt"), -EINVAL);
    EXPECT_TRUE(
        log.contains("IMEM readback failed. Slices: Expected 0x3f Returned 0x3b @ offset 0"));
    EXPECT_EQ(log.count("Imem failed_data[slice  2]"), 1u);
    EXPECT_TRUE(log.contains("Failed to load IMEM. rc=-22"));
    // The version is recorded only for a load that passed its read-back, so it stays 0 here.
    EXPECT_EQ(cregs()->imem_version, 0u);

    ports->set_imem_readback_fault(0, 2, false);
    // The failed load leaves nothing behind that blocks a retry once the fault is gone.
    EXPECT_EQ(imem_init(ctl(), "rt"), 0);
}

TEST_F(Microcode, RemapEntryAboveNineteenStopsTheLoad)
{
    // An init remap of three entries, the third numbered 20.
    std::vector<u8> remap(UCODE_HDR_LEN + 3 * 8, 0);
    auto put = [&](size_t at, u32 v) { memcpy(&remap[at], &v, 4); };
    put(0, UCODE_KIND_IMEM);
    put(8, 3);
    // Pairs of instruction number and offset. 20 is the first number past the valid range of 0 to
    // 19.
    const u32 entries[3][2] = {{0, 5}, {1, 9}, {20, 7}};
    for (int k = 0; k < 3; k++) {
        put(UCODE_HDR_LEN + 8 * k, entries[k][0]);
        put(UCODE_HDR_LEN + 8 * k + 4, entries[k][1]);
    }
    // Slot 43 is the init remap of this card's row. The table now points into a local vector, so
    // the entry must not be used after the test returns.
    imem_ucodes[43] = remap.data();
    plat::log_capture log;
    EXPECT_EQ(imem_init(ctl(), "init"), -EINVAL);
    ncxfw_init();
    EXPECT_TRUE(log.contains(
        "Unknown instruction 20 present in IMEM-REMAP file init-remap-intel-mlc-20nm.bin, line 1"));
    EXPECT_TRUE(log.contains("Failed to load IMEM-INSTR-OFFSET. rc=-22"));
    // Entries are stored as they are read, so the two before the bad one remain. Instruction 2 had
    // no entry and reads as 0xFFFFFFFF, the mark for an offset that is not known.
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
    // Both messages concern the remap table: it is loaded ahead of the program, so a row without
    // images already stops there.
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
    // The lambda stores a value only if the lookup returns. This shows that the parked call came
    // back in the end, with the mark for an unknown offset and not with the 0 set above.
    EXPECT_EQ(got, 0xFFFFFFFFu);
}

TEST_F(Microcode, GatewayImageIntoTheWindow)
{
    plat::log_capture log;
    std::vector<u8> img(GW_VELTOF_21328_ucode.begin(), GW_VELTOF_21328_ucode.end());
    // 63 bytes are one short of the 64-byte header, and this case is refused without a log line.
    EXPECT_EQ(load_ucode_from_buf(ctl(), img.data(), 63), -EINVAL);
    EXPECT_EQ(log.lines().size(), 0u);

    std::vector<u8> one(64, 0);
    one[0] = UCODE_KIND_GW;
    // The header now announces one entry. 64 header bytes plus 16 for the entry make the minimum
    // of 80 that the message names.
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
        // An entry is 16 bytes: a register offset into the window, then the 64-bit value for it.
        // Reading back after the whole load works as long as no later entry writes a different
        // value to the same register.
        const u8 *e = img.data() + UCODE_GW_ENTRIES_OFF + 16 * k;
        EXPECT_EQ(readq(ctl()->regs + mc_le64(e)), mc_le64(e + 8)) << k;
    }
}

} // namespace
