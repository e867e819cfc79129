// NAND identification and die ids: decoding and comparison of the model's
// identification bytes, the complement test, and the reads of every
// channel and subchannel through the controller.
#include <gtest/gtest.h>

#include <cstring>

#include "card/gen3_ports.h"
#include "microcode.h"
#include "osprin_regs.h"
#include "periph_fixture.h"
#include "tsr_nand_cfi.h"

namespace
{
using namespace ncxv3;

// Feeds the decoder directly from the model's identification bytes, without the controller's
// ports. buf_ plays the part of the controller's answer; row() is what the answers are compared
// with.
class Ident : public ncx_test::periph_test
{
  protected:
    // The identification buffer of one channel/subchannel as the controller
    // returns it: word w of slice s at w x (the card's slices) + s.
    void fill_buffer(unsigned c, unsigned ch, unsigned sub)
    {
        // The spacing is the card's slice count, not the number of slices filled here. With a
        // stride of 6, word 1 of slice 2 lands in buf_[8].
        const u32 stride = regs_->slices;
        memset(buf_, 0, sizeof(buf_));
        for (u32 s = 0; s < slices; s++) {
            u8 b[GEN3_IDENT_BYTES];
            ncxcard::gen3_ident_bytes(*model_, c, s, ch, sub, b);
            for (u32 w = 0; w < CFI_WORDS; w++)
                memcpy(&buf_[w * stride + s], b + 4 * w, 4);
        }
    }
    // The model's answers and the drivers' expected row have to change together, and for each
    // controller; otherwise the answers would be judged against another card's row.
    void set_row(u32 dbid)
    {
        ncxcard::gen3_ident_set_dbid(*model_, dbid);
        for (auto &c : regs_->ctl)
            c.row = ncx_test::card_row(dbid);
    }
    const card_info_entry *row() { return regs_->ctl[0].row; }
    u8 *entry(unsigned c, int slice, int ch, int sub)
    {
        return periph_->ctl[c].dieid[0] + dieid_entry_index(slice, ch, sub) * DIEID_ENTRY_SIZE;
    }

    u32 buf_[CFI_BUF_SIZE / 4];
};

TEST_F(Ident, ModelIdentificationDecodesToItsRow)
{
    for (u32 dbid : {0x01000000u, 0x04000000u, 0x06000000u, 0x0B000000u, 0xFF000000u}) {
        SCOPED_TRACE(dbid);
        set_row(dbid);
        fill_buffer(0, 2, 1);
        nand_cfi cfi;
        u64 match = 0;
        u8 raw[CFI_RAW_LEN];
        tsr_nand_cfi_process_data(row(), buf_, &cfi, 0x3F, &match, raw, 2, 1, ctl());
        EXPECT_EQ(match, 0x3Fu);
        EXPECT_EQ(cfi.maker, row()->maker_code);
        EXPECT_EQ(cfi.device, row()->device_code);
        EXPECT_EQ(cfi.wb_size, row()->page_size);
        EXPECT_EQ(cfi.plane_num, row()->planes);
        EXPECT_EQ((u64)cfi.plane_num * cfi.plane_size, row()->die_size);
        EXPECT_LE(cfi.eb_size / row()->page_size, 256u);
        EXPECT_EQ(cfi.red_size, 16);
        EXPECT_EQ(raw[0], row()->maker_code);
        EXPECT_EQ(raw[1], row()->device_code);
        EXPECT_EQ(raw[6], 0);
    }
}

TEST_F(Ident, DecodeTable)
{
    const card_info_entry *r = ncx_test::card_row(0x01000000);
    // 0xE5 is 0b11100101: its pairs from the bottom are 1, 1 and 2, with both top bits set, which
    // gives the first five values. In 0x2E the low pair is 2 for the page size, bits 2 and 3 are
    // set, and the next pair is 2 for the erase block. 0x2C gives 3 for the planes and 2 for the
    // plane size.
    const u8 id[] = {0x89, 0x88, 0xE5, 0x2E, 0x2C, 0x00};
    nand_cfi cfi;
    cfi_decode(r, id, &cfi);
    EXPECT_EQ(cfi.chip_num, 2);  // 1 << 1
    EXPECT_EQ(cfi.cell_type, 4); // 1 << (1 + 1)
    EXPECT_EQ(cfi.pgm_pages, 4); // 1 << 2
    EXPECT_EQ(cfi.interleave, 1);
    EXPECT_EQ(cfi.cache_pgm, 1);
    EXPECT_EQ(cfi.red_size, 16); // bit 2
    EXPECT_EQ(cfi.chip_org, 8);  // bit 6 clear
    EXPECT_EQ(cfi.serial, 1);    // bit 3
    EXPECT_EQ(cfi.plane_num, 8); // 1 << 3
    EXPECT_EQ(cfi.plane_size, 1ull << (2 + 29));
    EXPECT_EQ(cfi.eb_size, 1u << (2 + 21));
    EXPECT_EQ(cfi.wb_size, 1024 << 2);

    // With the flag set, each second byte is taken: six bytes, then zeros. Without it the first
    // five are taken and the rest cleared. dst is not initialised, so comparing 8 bytes also
    // checks the zero tail.
    u8 src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, dst[8];
    copy_mapdata_to_cfi(src, dst, 1);
    EXPECT_EQ(0, memcmp(dst, (const u8[]){1, 3, 5, 7, 9, 11, 0, 0}, 8));
    copy_mapdata_to_cfi(src, dst, 0);
    EXPECT_EQ(0, memcmp(dst, (const u8[]){1, 2, 3, 4, 5, 0, 0, 0}, 8));
}

TEST_F(Ident, SilentSlicesAndWrongMakers)
{
    // Slice 0 answers with another maker and slice 2 with zeros. Both drop out of the mask,
    // 0b111111 to 0b111010, but only the wrong maker is logged, with its codes in decimal: 0x98 is
    // 152, 0x3A is 58.
    const u8 zero[6] = {}, toshiba[6] = {0x98, 0x3A, 0x84, 0x07, 0x28, 0};
    ncxcard::gen3_ident_set(*model_, 0, 0, 1, 2, toshiba);
    ncxcard::gen3_ident_set(*model_, 0, 2, 1, 2, zero);
    fill_buffer(0, 1, 2);
    nand_cfi cfi;
    u64 match = 0;
    u8 raw[CFI_RAW_LEN];
    plat::log_capture cap;
    tsr_nand_cfi_process_data(row(), buf_, &cfi, 0x3F, &match, raw, 1, 2, ctl());
    EXPECT_EQ(match, 0b111010u);
    EXPECT_EQ(cfi.maker, 0x89);
    EXPECT_TRUE(cap.contains(
        "CFI maker code mismatch at slice 0 channel 1 subch 2. Found 152, 58, expected 137, 136"));
    EXPECT_EQ(cap.count("CFI maker code mismatch"), 1u);

    // Slices outside the mask are not looked at; no slice of the row: none
    // matches, without a message.
    tsr_nand_cfi_process_data(row(), buf_, &cfi, 0b000110, &match, raw, 1, 2, ctl());
    // match is replaced by each call, not added to: mask 0b000110 leaves slice 1, then 0b000101
    // leaves none.
    EXPECT_EQ(match, 0b000010u);
    tsr_nand_cfi_process_data(row(), buf_, &cfi, 0b000101, &match, raw, 1, 2, ctl());
    EXPECT_EQ(match, 0u);
    EXPECT_EQ(cap.count("CFI maker code mismatch"), 1u);
}

TEST_F(Ident, ComplementTest)
{
    // The first 16 bytes are the id, the next 16 its complement. The pattern starts 5, 42, 79, the
    // 05 2a 4f that the message prints.
    u8 *e = entry(0, 3, 1, 2);
    for (int i = 0; i < 16; i++) {
        e[i] = (u8)(i * 37 + 5);
        e[16 + i] = (u8)~e[i];
    }
    EXPECT_EQ(dieid_check_dieid_and_complement_one(ctl(), 3, 1, 2, 0), 0);
    // One flipped bit in the complement is enough for a mismatch. The last argument, 5, turns up
    // as the copy number in the message.
    e[16 + 7] ^= 0x10;
    EXPECT_EQ(dieid_check_dieid_and_complement_one(ctl(), 3, 1, 2, 5), 1);
    EXPECT_TRUE(ring_has(0, "DIEID copy 5 for drive 'a' slice 3 channel  1 subchannel  2  has a "
                            "differing complement"));
    EXPECT_TRUE(ring_has(0, "dieid-compl bytes 05 2a 4f"));

    // The entry is still damaged here, so the result 0 comes from the row alone.
    set_row(0xF0000000); // no die id: nothing to test
    EXPECT_EQ(dieid_check_dieid_and_complement_one(ctl(), 3, 1, 2, 0), 0);
}
// The identification and die-id reads through the controller's meta-slice
// ports: slice index i of the masks and buffers is meta-slice i, whose
// first slice (model slice 2i) answers.
class IdentOnModel : public Ident
{
  protected:
    // The ports sit on the model's registers, so the base fixture has to come first. imem_init
    // runs per controller after the slice pairing is filled in, and the identification bytes are
    // loaded last.
    void SetUp() override
    {
        Ident::SetUp();
        ports_ = std::make_unique<ncxcard::gen3_ports>(model_->regs(), 2, slices);
        ncx_gwucode_init();
        ncxfw_init();
        for (unsigned c = 0; c < 2; c++) {
            port_ctl_regs &r = regs_->ctl[c];
            // Meta-slice m owns slices 2m and 2m + 1 and mask bit m; s2ms is the inverse, so slice
            // 5 belongs to meta-slice 2.
            for (u32 m = 0; m < PORT_MAX_META_SLICES; m++) {
                r.ms_pairs[m][0] = (s32)(2 * m);
                r.ms_pairs[m][1] = (s32)(2 * m + 1);
                r.ms_mask[m] = 1u << m;
            }
            for (u32 sl = 0; sl < PORT_MAX_SLICES; sl++) {
                r.s2ms[sl] = (s32)(sl / 2);
                memset(r.lba_bits[sl], 27, sizeof(r.lba_bits[sl]));
            }
            ASSERT_EQ(imem_init(ctl(c), "init"), 0);
        }
        load();
    }
    void TearDown() override
    {
        // The ports go first because they were built on registers of the model that the base
        // fixture holds.
        ports_.reset();
        Ident::TearDown();
    }
    // Hands the model's ids to the ports of both controllers; a test that alters ids calls it
    // again before reading.
    void load()
    {
        for (unsigned c = 0; c < 2; c++)
            ncxcard::gen3_ident_load(*model_, *ports_, c, slices);
    }
    static constexpr u64 mask = 0x7;         // the controller's three meta-slices
    static constexpr u64 slices_mask = 0x3F; // and their six slices

    std::unique_ptr<ncxcard::gen3_ports> ports_;
};

TEST_F(IdentOnModel, EveryChannelAndSubchannelMatchesTheMaster)
{
    for (unsigned c = 0; c < 2; c++) {
        SCOPED_TRACE(c);
        nand_cfi master;
        u64 m = mask;
        u32 masks[16];
        // One mask per channel and subchannel, at index channel x 4 + subchannel. All ones marks
        // an entry the call left alone, which is expected when a subchannel agrees with the
        // master.
        std::fill(std::begin(masks), std::end(masks), ~0u);
        plat::log_capture cap;
        ASSERT_EQ(cfi_read_all_chans_subchans(ctl(c), &master, mask, &m, 4, 4, masks), 0);
        EXPECT_EQ(m, mask);
        for (u32 v : masks)
            EXPECT_EQ(v, ~0u);
        EXPECT_EQ(cap.count("CFI"), 0u);
        EXPECT_EQ(master.maker, row()->maker_code);
        EXPECT_EQ(master.wb_size, row()->page_size);
        EXPECT_EQ((u64)master.plane_num * master.plane_size, row()->die_size);
        u8 b[GEN3_IDENT_BYTES];
        ncxcard::gen3_ident_bytes(*model_, c, 0, 0, 0, b);
        for (int k = 0; k < 6; k++)
            EXPECT_EQ(periph_->ctl[c].master_cfi[k], b[2 * k]) << k;
    }
}

TEST_F(IdentOnModel, DifferingAnswersNarrowTheMasks)
{
    u8 id[GEN3_IDENT_BYTES], other[6];
    ncxcard::gen3_ident_bytes(*model_, 0, 0, 0, 0, id);
    for (int k = 0; k < 6; k++)
        other[k] = id[2 * k];
    other[3] ^= 0x30; // another erase-block size
    const u8 zero[6] = {}, toshiba[6] = {0x98, 0x3A, 0x84, 0x07, 0x28, 0};
    // Set on all three meta-slices alike, so the slices agree among themselves and the slice mask
    // stays whole; only the record differs from the master.
    for (unsigned ms = 0; ms < 3; ms++) {
        ncxcard::gen3_ident_set(*model_, 0, 2 * ms, 1, 2, other);
        ncxcard::gen3_ident_set(*model_, 0, 2 * ms, 3, 0, other);
    }
    // Model slice 2 is the first slice of meta-slice 1, so bit 1 drops out and 0b101 remains;
    // model slice 4 takes out bit 2.
    ncxcard::gen3_ident_set(*model_, 0, 2 * 1, 2, 3, toshiba);
    ncxcard::gen3_ident_set(*model_, 0, 2 * 2, 0, 1, zero);
    load();

    nand_cfi master;
    u64 m = mask;
    u32 masks[16];
    std::fill(std::begin(masks), std::end(masks), ~0u);
    plat::log_capture cap;
    ASSERT_EQ(cfi_read_all_chans_subchans(ctl(), &master, mask, &m, 4, 4, masks), 0);

    EXPECT_TRUE(cap.contains("CFI for channel 1, subchannel 2 does not match the master CFI"));
    EXPECT_TRUE(cap.contains("CFI for channel 3, subchannel 0 does not match the master CFI"));
    EXPECT_EQ(cap.count("Master CFI (channel = 0, subchannel = 0)"), 1u);
    EXPECT_TRUE(cap.contains("CFI (channel = 1, subchannel = 2)"));
    EXPECT_TRUE(cap.contains("cfi.eb size      0x"));
    EXPECT_EQ(masks[1 * 4 + 2], mask); // same slices, another record
    EXPECT_EQ(masks[3 * 4 + 0], mask);

    EXPECT_TRUE(cap.contains(
        "CFI maker code mismatch at slice 1 channel 2 subch 3. Found 152, 58, expected 137, 136"));
    EXPECT_EQ(masks[2 * 4 + 3], 0b101u);
    EXPECT_TRUE(ring_has(0, "CFI slicemask of 0x5 for channel 2 subch 3 differs from "
                            "master-slicemask of 0x7"));

    EXPECT_EQ(masks[0 * 4 + 1], 0b011u); // the silent slice
    EXPECT_EQ(cap.count("CFI maker code mismatch"), 1u);
    // The intersection of the answers: 0b111 & 0b101 & 0b011. Subchannels with just another record
    // do not narrow it.
    EXPECT_EQ(m, 0b001u);
    EXPECT_EQ(masks[0], ~0u);
}

// Die ids are read per slice: both slices of every meta-slice, each with
// its own status, entry and complement test.
TEST_F(IdentOnModel, DieIdsAndTheirCopies)
{
    const u32 len = row()->dieid_len, half = len / 2;
    // A single damaged copy is made up for by the next one; damage in all eight makes the slice
    // fail.
    ncxcard::gen3_dieid_corrupt(*model_, 0, 1, 0, 3, 0, 3, 0x40); // slice b of port 0, copy 0
    for (unsigned copy = 0; copy < 8; copy++)                     // slice b of port 2, all copies
        ncxcard::gen3_dieid_corrupt(*model_, 0, 5, 2, 1, copy, copy, 0x01);
    load();

    s32 masks[16];
    std::fill(std::begin(masks), std::end(masks), -1);
    // Six good slices give 0x3F, widened to 0xFF. Slice 5 of channel 2, subchannel 1 answers but
    // fails the complement test on all copies, so bit 5 alone goes and bits 6 and 7 stay: 0xDF.
    ASSERT_EQ(dieid_read_all_chans_subchans(ctl(), slices_mask, 4, 4, masks), 0);
    // Capability bit 9: every success marks the next two slice bits too.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(masks[i], i == 2 * 4 + 1 ? 0xDF : 0xFF) << i;

    for (u32 sl = 0; sl < slices; sl++)
        for (u32 ch = 0; ch < 4; ch++)
            for (u32 sub = 0; sub < 4; sub++) {
                if (sl == 5 && ch == 2 && sub == 1) continue;
                std::vector<u8> want = ncxcard::gen3_dieid(*model_, 0, sl, ch, sub);
                const u8 *e = entry(0, (int)sl, (int)ch, (int)sub);
                ASSERT_EQ(0, memcmp(e, want.data(), half)) << sl << ch << sub;
                for (u32 k = 0; k < half; k++)
                    ASSERT_EQ((u8)~e[half + k], want[k]);
            }
    EXPECT_TRUE(ring_has(0, "DIEID copy 0 for drive 'a' slice 1 channel  0 subchannel  3"));
    EXPECT_FALSE(ring_has(0, "DIEID copy 1 for drive 'a' slice 1 channel  0 subchannel  3"));
    EXPECT_TRUE(ring_has(0, "DIEID copy 7 for drive 'a' slice 5 channel  2 subchannel  1"));
    EXPECT_TRUE(ring_has(0, "dieid rd : "));

    // Without capability bit 9 the success mask stays as read; a slice b
    // that does not answer is missing from it.
    regs_->capability_mask = 0;
    // Controller 1 is used because its ids are undamaged. Losing slice 3 turns 0x3F into 0x37.
    ports_->set_slice_fault(1, 3, ncxcard::gen3_ports::slice_fault::no_answer);
    std::fill(std::begin(masks), std::end(masks), -1);
    ASSERT_EQ(dieid_read_all_chans_subchans(ctl(1), slices_mask, 4, 4, masks), 0);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(masks[i], 0x37) << i;
    std::vector<u8> want = ncxcard::gen3_dieid(*model_, 1, 4, 3, 2);
    EXPECT_EQ(0, memcmp(entry(1, 4, 3, 2), want.data(), half));
}

TEST_F(IdentOnModel, ShortDieIdReadPollsButReadsNothing)
{
    u8 buf[64];
    // A fill pattern that shows any write to the buffer; the logs are cleared so that the three
    // operations counted are this read's.
    memset(buf, 0xAA, sizeof(buf));
    ports_->clear_logs();
    subchan_status st;
    ASSERT_EQ(tsr_nand_dieid_read(ctl(), 1, 2, buf, 3, slices_mask, &st), 0);
    EXPECT_EQ(st.success, slices_mask);
    EXPECT_EQ(ports_->dma_ops(0).size(), 3u);
    EXPECT_EQ(ports_->dma_ops(0)[0].instr, MC_INSTR_DIEID);
    for (u8 b : buf)
        ASSERT_EQ(b, 0xAA);
}
} // namespace
