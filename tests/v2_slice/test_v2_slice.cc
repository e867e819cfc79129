// Second generation: slice-register access, bring-up writers, queue
// configuration, subchannel status, direct operations, microcode and card
// information, against the gen2 card model.
#include <gtest/gtest.h>

#include <vector>

#include "port_gen.h"
#include "queue_config.h"
#include "slice_fixture.h"
#include "port_periph.h"
#include "tsr_nand_cfi.h"

namespace
{
using namespace ncx_test;
namespace gw = ncx_hw::gw2;

constexpr u32 SCRATCH = 0x86C0; // a slice register nothing else uses here
// One bit for each of slices 0 to 11, the full working set of the card that the Slice fixture
// starts.
constexpr u32 ALL12 = 0xFFF;

class Slice : public slice_card
{
  protected:
    void SetUp() override
    {
        slice_card::SetUp();
        start({});
    }
};

// ---- direct access

TEST(SliceAccess, WriteTakesSliceAsValueUnlessOnlySliceBIsAsked)
{
    struct row {
        u16 device;
        s32 a, b; // the pair of metaslice 0
        u64 mask;
        u32 written;
    } rows[] = {
        {0x41, 0, 1, 1u << 1, 7},
        {0x41, 0, 1, (1u << 0) | (1u << 1), 5},
        {0x31, 0, 2, 1u << 2, 7},
        {0x31, 0, 2, 1u << 0, 5},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.device << " mask " << r.mask);
        slice_rig f({.device = r.device,
                     .dbid = r.device == 0x31 ? 0x89000000u : 0x01000000u,
                     .ecc_level = 1});
        u32 vals[16] = {};
        vals[r.a] = 5;
        vals[r.b] = 7;
        // The word is taken from vals[a] unless the mask holds b without a. On 0x41 mask 0x2
        // therefore writes 7, while mask 0x3 writes 5 and drops the 7.
        direct_write_all(f.ctl(), SCRATCH, r.mask, vals);
        // One word reaches both slices of the metaslice, and no other.
        EXPECT_EQ(f.slice_reg((unsigned)r.a, SCRATCH), r.written);
        EXPECT_EQ(f.slice_reg((unsigned)r.b, SCRATCH), r.written);
        // The pairing differs by device: 0x41 joins slices 0 and 1, so slice 2 is the first
        // outsider, while 0x31 joins 0 and 2, which makes slice 1 the outsider.
        EXPECT_EQ(f.slice_reg(r.device == 0x31 ? 1 : 2, SCRATCH), 0u);
    }
}

TEST_F(Slice, ReadFillsBothSlicesOfTheMetaslice)
{
    model->set_slice_reg(0, 0, SCRATCH, 0x11);
    model->set_slice_reg(0, 1, SCRATCH, 0x22);
    model->set_slice_reg(0, 2, SCRATCH, 0x33);
    u32 vals[16];
    // The filler tells an entry the read left alone from one it filled with zero.
    for (u32 &v : vals)
        v = 0xDEAD;
    direct_read_all(ctl(), SCRATCH, 1u << 1, vals); // slice b only
    EXPECT_EQ(vals[0], 0x11u);
    EXPECT_EQ(vals[1], 0x22u);
    EXPECT_EQ(vals[2], 0xDEADu); // another metaslice: left as it was
}

TEST_F(Slice, VerifyWidensWithCapabilityBit13)
{
    // Only slice 4 holds the value. With bit 13 set the result still names slices 4, 5 and 6 (7 <<
    // 4 is 0x70); bit 9 is there to show that another capability bit widens nothing.
    model->set_slice_reg(0, 4, SCRATCH, 0xAB);
    struct {
        u32 cap;
        u64 match;
    } rows[] = {{0, 1u << 4}, {1u << 9, 1u << 4}, {1u << 13, 7u << 4}};
    for (const auto &r : rows) {
        card->regs.capability_mask = r.cap;
        EXPECT_EQ(verify_got_val(ctl(), SCRATCH, 0xAB, 0, 1, ALL12, nullptr), r.match) << r.cap;
    }
    // Masked comparison: a value holding the expected bits matches.
    card->regs.capability_mask = 0;
    // The fifth argument selects the comparison. With 0 the register is masked by the expected
    // value first, and 0xAB & 0x0A is 0x0A, a match; with 1 the whole word must be equal, and 0xAB
    // is not 0x0A.
    EXPECT_EQ(verify_got_val(ctl(), SCRATCH, 0x0A, 0, 0, ALL12, nullptr), 1u << 4);
    EXPECT_EQ(verify_got_val(ctl(), SCRATCH, 0x0A, 0, 1, ALL12, nullptr), 0u);
}

// ---- subchannel status

TEST_F(Slice, StatusWordsByTopNibble)
{
    struct {
        u32 word;
        u16 succ, err, unk;
    } rows[] = {
        {0x80000001, 0x2, 0, 0},
        {0x90000000, 0, 0x2, 0},
        {0x0FFFFFFF, 0, 0, 0x2},
    };
    const u32 status_reg = 0x1000 + 2 * 0x2000; // subchannel 1, channel 2
    for (const auto &r : rows) {
        model->set_slice_reg(0, 1, status_reg, r.word);
        subchan_status st;
        // Top nibble 8 counts as success and 9 as error. 0x0FFFFFFF has every lower bit set yet
        // settles nothing, so the slice is still undecided when the three tries are used up and
        // lands in no_answer.
        check_subchan_status2(ctl(), 1, 2, &st, 1u << 1, 3, 10);
        EXPECT_EQ(st.success, r.succ) << std::hex << r.word;
        EXPECT_EQ(st.error, r.err) << std::hex << r.word;
        EXPECT_EQ(st.no_answer, r.unk) << std::hex << r.word;
    }
    // A reset reads "not finished"; no tries leave the whole mask unknown.
    reset_subchan_status(ctl(), 1, 2, 1u << 1);
    EXPECT_EQ(slice_reg(1, status_reg), 0u);
    subchan_status st;
    check_subchan_status2(ctl(), 1, 2, &st, 0x6, 0, 10);
    EXPECT_EQ(st.no_answer, 0x6);
    EXPECT_EQ(st.success | st.error, 0);
}

// ---- queue configuration

TEST_F(Slice, QueueConfigStartsAtTheInsertionOffsets)
{
    // The pool has to exist before the configuration runs. Afterwards the three base registers
    // must hold the bus addresses of the rings, whereas resp_cur is a CPU pointer to the start of
    // the response ring.
    ASSERT_EQ(init_queue_alloc_pool(ctl()), 0);
    ASSERT_EQ(init_queue_config(ctl()), 0);
    ASSERT_NE(ctl()->opq, nullptr);
    EXPECT_EQ(fc_reg_read(ctl(), CR_ERRQUEUEPTRBASE), ctl()->err_q_bus);
    EXPECT_EQ(fc_reg_read(ctl(), CR_OPERATIONQUEUEPTRBASE), ctl()->req_q_bus);
    EXPECT_EQ(fc_reg_read(ctl(), CR_RESPONSEQUEUEPTRBASE), ctl()->resp_q_bus);
    EXPECT_EQ((void *)ctl()->resp_cur, ctl()->resp_q);
}

TEST_F(Slice, QueueConfigRefusesABusyRing)
{
    // An insertion the controller has not taken (nothing mapped behind it).
    fc_reg_write(ctl(), CR_OPERATIONQUEUEINSERTIONPTR, 0x10);
    plat::log_capture log;
    EXPECT_EQ(init_queue_config(ctl()), -EINVAL);
    EXPECT_TRUE(log.contains("op q. Controller ins offset = 0x10, controller rem offset = 0x0 are "
                             "not equal. Returning from init"));
    // The refusal comes before the operation queue pointer is set, so opq tells a configured card
    // from a refused one.
    EXPECT_EQ(ctl()->opq, nullptr);
}

// ---- bring-up writers

TEST(SliceWriters, ColumnOffsetsFollowTheEccLevel)
{
    struct row {
        u32 dbid;
        u32 level;
        int rc;
        u32 last_word; // of channel 3; 0 when nothing is written
    } rows[] = {
        {0x01000000, 3, 0, (14 * 552) | (15 * 552) << 16},
        {0x01000000, 1, 0, (14 * 538) | (15 * 538) << 16},
        {0x04000000, 4, 0, (30 * 564) | (31 * 564) << 16},
        {0x04000000, 2, 0, (30 * 548) | (31 * 548) << 16},
        {0x01000000, 0, -EINVAL, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.dbid << " level " << r.level);
        slice_rig f({.dbid = r.dbid, .ecc_level = r.level});
        EXPECT_EQ(write_flash_column_offset_register(f.ctl()), r.rc);
        // Each word carries two codeword offsets, the even one in the low half, and all of a
        // channel's words go to the same register, so the last pair is what stays. At 552 bytes a
        // codeword, 14 x 552 = 7728 and 15 x 552 = 8280 give 0x20581E30. Slices 0 and 11 stand for
        // the whole broadcast.
        for (unsigned s : {0u, 11u})
            EXPECT_EQ(f.slice_reg(s, 0x0B00 + 3 * 0x2000), r.last_word) << s;
    }
}

TEST_F(Slice, FirstColumnOffsetWordHoldsCodewordsZeroAndOne)
{
    // A 1 KiB page takes one word: codewords 0 and 1.
    card_info_entry small = *cregs()->row;
    small.page_size = 1024;
    cregs()->row = &small;
    cregs()->ecc_row = get_per_ecclvl_cardinfo(3);
    EXPECT_EQ(write_flash_column_offset_register(ctl()), 0);
    // Codeword 0 starts at offset 0 and fills the low half with zero; codeword 1 starts at 552, in
    // the high half.
    EXPECT_EQ(slice_reg(4, 0x0B00 + 2 * 0x2000), 552u << 16);
}

TEST_F(Slice, MapAddressOffsetIsCodewordTimesDataSectors)
{
    // Level 3 sets both factors: 552 bytes a codeword and 15 data sectors, so each channel gets
    // 8280.
    cregs()->ecc_row = get_per_ecclvl_cardinfo(3);
    EXPECT_EQ(write_map_address_offset_register(ctl()), 0);
    for (u32 c = 0; c < 4; c++)
        EXPECT_EQ(slice_reg(7, 0x0B40 + c * 0x2000), 552u * 15) << c;
}

TEST_F(Slice, ChannelMiscOf0x41ByBoard)
{
    card_info_entry web = *get_card_info_table_entry(0x04000000, 0);
    web.retry_level = 3;
    web.retry_byte = 0x35;
    // The two rows differ in dbid alone, so any difference in the word comes from the board. The
    // first puts the retry level in bits 16 and up (0x3351A); the second leaves it out and sets
    // bit 15 instead (0xB51A).
    card_info_entry plain = web;
    plain.dbid = 0x01000000;
    struct {
        const card_info_entry *row;
        u32 word;
    } rows[] = {
        {&web, 26 | (0x35 << 8) | (3 << 16)},
        {&plain, 26 | (0x35 << 8) | 0x8000},
    };
    for (const auto &r : rows) {
        cregs()->row = r.row;
        osprin_write_chan_misc_setup(ctl(), 26);
        for (unsigned s : {0u, 11u})
            EXPECT_EQ(slice_reg(s, 0x88C0), r.word) << std::hex << r.row->dbid;
    }
}

TEST_F(Slice, DelayedWriteNeedsPowerGoodOnEveryWorkingSlice)
{
    EXPECT_EQ(osprin_check_delayed_write_support(ctl()), 0);
    // Bit 31 is the only one cleared, which shows that it alone carries the signal. Slice 5 then
    // drops out of the found mask: 0xfff without 0x20 is 0xfdf. The register is one per slice
    // here, hence channel -1 in the message.
    model->set_slice_reg(0, 5, 0x8900, 0x7FFFFFFF);
    plat::log_capture log;
    EXPECT_EQ(osprin_check_delayed_write_support(ctl()), -EINVAL);
    EXPECT_TRUE(log.contains("Power Good Signal not present for channel -1. Expected slicemask "
                             "0xfff, Found slicemask 0xfdf."));
}

TEST(SliceWriters, OlderGatewayChecksPowerGoodPerChannel)
{
    slice_rig f({.device = 0x31, .dbid = 0x89000000, .ecc_level = 1});
    EXPECT_EQ(osprin_check_delayed_write_support(f.ctl()), 0);
    // This gateway has one such register per channel, 0x2000 apart, so clearing it on channel 2 of
    // slice 3 is reported for that channel only, and 0xffff loses bit 3.
    f.model->set_slice_reg(0, 3, 0x0780 + 2 * 0x2000, 0);
    plat::log_capture log;
    EXPECT_EQ(osprin_check_delayed_write_support(f.ctl()), -EINVAL);
    EXPECT_TRUE(log.contains("Power Good Signal not present for channel 2. Expected slicemask "
                             "0xffff, Found slicemask 0xfff7."));
}

// ---- microcode

class Imem : public Slice
{
  protected:
    // IMEM word i of channel c on a newer gateway.
    static u32 imem_addr(u32 i, u32 c)
    {
        // The word index sits in bits 6 to 13 and the channel in bits 14 and 15, so word 100 of
        // channel 3 is 0x20D900. The masks wrap larger values: word 256 would alias word 0, and
        // channel 4 channel 0.
        return 0x200000 | ((c << 14) & 0xFFFF) | ((i << 6) & 0x3FC0);
    }
};

TEST_F(Imem, RunTimeProgramLoadsAndReadsBack)
{
    // The expected images are those of level 4, so this test depends on the fixture's card running
    // at that level.
    const s32 *q = cregs()->row->ecc_slots[4];
    const u8 *main = mc_imem_images_gen2[q[IMEM_SLOT_RT]];
    const u8 *remap = mc_imem_images_gen2[q[IMEM_SLOT_RT_REMAP]];
    ASSERT_EQ(imem_init(ctl(), "rt"), 0);
    EXPECT_EQ(cregs()->imem_version, mc_version(main));
    for (s32 k = 0; k < mc_count(remap); k++) {
        // After its header the remap image is a run of 8-byte little-endian pairs, a label and
        // then the offset that lookups of that label must return.
        const u8 *e = remap + UCODE_HDR_LEN + 8 * k;
        EXPECT_EQ(imem_get_instr_offset(ctl(), (int)mc_le32(e)), mc_le32(e + 4));
    }
    for (u32 i : {0u, 100u, 255u})
        for (unsigned s : {0u, 11u})
            EXPECT_EQ(slice_reg(s, imem_addr(i, 3)), mc_imem_word(main, (int)i)) << i;
}

TEST_F(Imem, TwoChannelsWriteEachWordTwice)
{
    cregs()->channels_per_slice = 2;
    ASSERT_EQ(imem_init(ctl(), "init"), 0);
    const u8 *main = mc_imem_images_gen2[cregs()->row->ecc_slots[4][IMEM_SLOT_INIT]];
    EXPECT_EQ(slice_reg(6, imem_addr(7, 0)), mc_imem_word(main, 7));
    EXPECT_EQ(slice_reg(6, imem_addr(7, 1)), mc_imem_word(main, 7));
    // Channel 2 is the first one beyond the two configured and must stay unwritten.
    EXPECT_EQ(slice_reg(6, imem_addr(7, 2)), 0u);
}

TEST_F(Imem, LevelWithoutImagesFailsBeforeAnyRequest)
{
    cregs()->ecc_row = get_per_ecclvl_cardinfo(0); // the row offers nothing at level 0
    plat::log_capture log;
    EXPECT_EQ(imem_init(ctl(), "init"), -EINVAL);
    EXPECT_TRUE(log.contains("Could not get imem indices(init_type=1, rc=-22)"));
    // The failure has to come while the image indices are looked up; this message would mean that
    // a load had been attempted.
    EXPECT_FALSE(log.contains("Failed to load IMEM"));
    EXPECT_EQ(cregs()->imem_version, 0u);
}

TEST_F(Imem, PartialRemapLeavesTheOthersUndefined)
{
    // A hand-made image with two pairs, 9 to 112 and 0 to 5. The count of 2 stands at byte 8 of
    // the header, and the rest of the header stays zero.
    std::vector<u8> remap(UCODE_HDR_LEN + 2 * 8, 0);
    auto put = [&](size_t at, u32 v) { memcpy(&remap[at], &v, 4); };
    put(0, UCODE_KIND_IMEM);
    put(8, 2);
    put(UCODE_HDR_LEN, 9);
    put(UCODE_HDR_LEN + 4, 112);
    put(UCODE_HDR_LEN + 8, 0);
    put(UCODE_HDR_LEN + 12, 5);
    const s32 slot = cregs()->row->ecc_slots[4][IMEM_SLOT_RT_REMAP];
    const u8 *saved = imem_ucodes[slot];
    imem_ucodes[slot] = remap.data();
    EXPECT_EQ(imem_init(ctl(), "rt"), 0);
    // The table is global and now points into a local vector, so the entry must be put back before
    // the test returns. The load above is checked with EXPECT, not ASSERT, so that a failure still
    // reaches this line.
    imem_ucodes[slot] = saved;
    EXPECT_EQ(imem_get_instr_offset(ctl(), 9), 112u);
    EXPECT_EQ(imem_get_instr_offset(ctl(), 0), 5u);
    EXPECT_EQ(imem_get_instr_offset(ctl(), 1), 0xFFFFFFFFu);
}

TEST(ImemSlots, SecondGenerationHas72)
{
    ucode_image_ref ref;
    // Image requests depend on this setup, so it comes first. Slot 71 is the last valid one and 72
    // the first refused.
    ncxfw_init();
    EXPECT_EQ(ncxfw_request_imem_firmware(&ref, 71), 0);
    EXPECT_EQ(ref.image, mc_imem_images_gen2[71]);
    EXPECT_EQ(ref.length, ~0ull);
    EXPECT_EQ(ncxfw_request_imem_firmware(&ref, 72), -EINVAL);
}

TEST_F(Slice, GatewayBlobLengthIsCheckedAgainstItsCount)
{
    const auto &blob = GW_ZIDIZEV_37923_ucode; // 12 entries: 64 + 16 x 12 bytes
    ASSERT_EQ(blob.size(), 64u + 16 * 12);
    plat::log_capture log;
    EXPECT_EQ(load_ucode_from_buf(ctl(), blob.data(), blob.size() - 1), -EINVAL);
    EXPECT_TRUE(log.contains("Got 255 bytes of ucode, min expected is 256"));
    // A refused blob must leave no trace: the version stays 0 until the full 256 bytes are
    // accepted.
    EXPECT_EQ(cregs()->gw_image_version, 0u);
    EXPECT_EQ(load_ucode_from_buf(ctl(), blob.data(), blob.size()), 0);
    EXPECT_EQ(cregs()->gw_image_version, 37923u);
    EXPECT_STREQ(cregs()->gw_image_name, "gw zidizev");
}

TEST_F(Imem, StaggeringRewritesBothSlicesOfThePlannedMetaslice)
{
    ASSERT_EQ(imem_init(ctl(), "rt"), 0);
    cregs()->saved_chan_reg[0] = 0x1000;
    cregs()->saved_chan_reg[1] = 0x2000;
    const u32 sw = cregs()->row->stagger_base;
    // The word to rewrite is found from the low four bits of the label's offset, times 16, plus
    // the row's base: an offset ending in hex 3 with a base of 5 would give word 53.
    const u32 w1 = (imem_get_instr_offset(ctl(), 1) & 0xF) * 16 + sw;
    const u32 w11 = (imem_get_instr_offset(ctl(), 11) & 0xF) * 16 + sw;
    const u32 before = slice_reg(5, imem_addr(w1, 0));

    stagger_list none = {};
    osprin_enable_staggering(ctl(), &none);
    // Comparing slice 6 with a word read from slice 5 works because the load gave both the same
    // program.
    EXPECT_EQ(slice_reg(6, imem_addr(w1, 0)), before);

    stagger_list plan = {};
    // Metaslice 3 covers slices 6 and 7; slice 5 belongs to metaslice 2 and serves as the
    // untouched neighbour.
    plan.entry[0] = {3, 0};
    plan.count = 1;
    osprin_enable_staggering(ctl(), &plan);
    for (unsigned s : {6u, 7u}) {
        // Label 1 takes its low half from saved_chan_reg[0] and label 11 from saved_chan_reg[1];
        // 1600 goes in the high half, so the first word is 0x06401000.
        EXPECT_EQ(slice_reg(s, imem_addr(w1, 0)), 0x1000u + (1600u << 16)) << s;
        EXPECT_EQ(slice_reg(s, imem_addr(w11, 0)), 0x2000u + (1600u << 16)) << s;
    }
    EXPECT_EQ(slice_reg(5, imem_addr(w1, 0)), before);
}

// ---- direct operations

TEST(SliceDirect, IdentificationFromTheResultWindow)
{
    struct row {
        u16 device;
        u32 dbid;
        u32 level;
        u32 words;
    } rows[] = {{0x41, 0x01000000, 4, 3}, {0x31, 0x89000000, 1, 2}};
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.device);
        slice_rig f({.device = r.device, .dbid = r.dbid, .ecc_level = r.level});
        ASSERT_EQ(imem_init(f.ctl(), "init"), 0);
        const u32 slices = f.card->regs.slices;
        std::vector<u32> buf(CFI_BUF_SIZE / 4 + 1, 0xEEEEEEEE);
        const u64 mask = f.ctl()->working_slice_mask;
        EXPECT_EQ(tsr_nand_cfi_read(f.ctl(), 1, 2, buf.data(), mask), 0);
        // Results are interleaved: word w of slice s is at buf[w * slices + s]. Three words from
        // 12 slices fill entries 0 to 35, two words from 16 slices entries 0 to 31, and the entry
        // after them keeps the filler.
        for (u32 s = 0; s < slices; s++) {
            EXPECT_EQ(buf[s] & 0xFF, f.cregs()->row->maker_code) << s;
            EXPECT_EQ((buf[s] >> 16) & 0xFF, f.cregs()->row->device_code) << s;
        }
        // Only the words the gateway answers are read back.
        EXPECT_EQ(buf[r.words * slices], 0xEEEEEEEEu);
        EXPECT_NE(buf[(r.words - 1) * slices], 0xEEEEEEEEu);
    }
}

TEST_F(Imem, DirectOperationsRunTheProgramTheirOffsetNames)
{
    ASSERT_EQ(imem_init(ctl(), "init"), 0);
    // The model has programs but no NAND behind them: a reset succeeds, an
    // erase fails; either is found through the entry offset in the control
    // word.
    struct {
        int kind;
        u16 succ, err;
    } rows[] = {{OSP_OP_RESET, ALL12, 0}, {OSP_OP_ERASE, 0, ALL12}};
    for (const auto &r : rows) {
        u32 sub[16] = {};
        for (u32 &s : sub)
            s = 1;
        // Without this the erase would find the success status that the reset operation left in
        // the same registers.
        reset_subchan_status(ctl(), 1, 2, ALL12);
        const u8 data[16 * 8] = {};
        const u64 low[16] = {};
        updateBSDma(ctl(), data, low, ALL12, 2, sub, r.kind, 0);
        subchan_status st;
        check_subchan_status2(ctl(), 1, 2, &st, ALL12, 11, 1000);
        EXPECT_EQ(st.success, r.succ) << r.kind;
        EXPECT_EQ(st.error, r.err) << r.kind;
    }
}

// ---- die ids and card information

TEST_F(Imem, DieIdsOfTheModelPassTheirComplement)
{
    ASSERT_EQ(imem_init(ctl(), "init"), 0);
    // One mask for each channel and subchannel, 4 x 4 = 16; every one must come back with all
    // twelve slices still set.
    s32 masks[16];
    for (s32 &m : masks)
        m = (s32)ALL12;
    ASSERT_EQ(dieid_read_all_chans_subchans(ctl(), ALL12, 4, 4, masks), 0);
    for (s32 m : masks)
        EXPECT_EQ((u32)m, ALL12);
    const u8 *e = ctl_periph(ctl())->dieid[0] + dieid_entry_index(9, 3, 2) * DIEID_ENTRY_SIZE;
    u8 first[16];
    model->die_id(0, 9, 3, 2, first);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(e[i], first[i]) << i;
        EXPECT_EQ((u8)~e[16 + i], first[i]) << i;
    }
}

TEST_F(Slice, ComplementCheckOfOneCopy)
{
    u8 *e = ctl_periph(ctl())->dieid[0] + dieid_entry_index(2, 1, 3) * DIEID_ENTRY_SIZE;
    for (int i = 0; i < 16; i++) {
        e[i] = (u8)(0x40 + i);
        // The operand of ~ is promoted to int, so the cast is needed to get a byte back: 0x40
        // gives 0xBF.
        e[16 + i] = (u8)~e[i];
    }
    EXPECT_EQ(dieid_check_dieid_and_complement_one(ctl(), 2, 1, 3, 5), 0);
    // A single wrong bit is enough: byte 7 is 0x47, its complement 0xB8 becomes 0xB9, and the copy
    // is rejected.
    e[16 + 7] ^= 0x01;
    EXPECT_EQ(dieid_check_dieid_and_complement_one(ctl(), 2, 1, 3, 5), 1);
}

TEST(CardInfo, SecondGenerationRowsAndEccLevels)
{
    EXPECT_EQ(port_gen.cardinfo.size(), 20u);
    EXPECT_EQ(get_card_info_table_entry(0xFF000000, 0), &cardinfo_gen2[0]);
    EXPECT_EQ(get_card_info_table_entry(0x03000000, 0), nullptr);
    EXPECT_EQ(get_card_info_table_entry(0x10000000, 0), nullptr); // a third-generation board
    const card_info_entry *f0 = get_card_info_table_entry(0xF0000000, 0);
    ASSERT_NE(f0, nullptr);
    EXPECT_EQ(f0->dieid_len, 16u);
    EXPECT_EQ(f0->dieid_copies, 1u);
    EXPECT_EQ(get_per_ecclvl_cardinfo(5), nullptr);
    const card_info_entry *v2 = get_card_info_table_entry(0x01000000, 0);
    // The sector count depends on the level as well as on the row: the same board has 15 at level
    // 3 and 16 at level 1.
    EXPECT_EQ(ecc_data_sectors(v2, get_per_ecclvl_cardinfo(3)), 15u);
    EXPECT_EQ(ecc_data_sectors(v2, get_per_ecclvl_cardinfo(1)), 16u);
    // Every offered level names four images; the others none.
    for (const card_info_entry &r : cardinfo_gen2)
        for (int l = 0; l < ECC_LEVELS; l++)
            for (s32 slot : r.ecc_slots[l])
                EXPECT_EQ(slot >= 0 && slot < IMEM_UCODE_SLOTS_GEN2, r.endurance[l] != 0)
                    << std::hex << r.dbid << " level " << l;
}

} // namespace
