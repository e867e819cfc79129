// Subchannel status words decoded into back-end status codes.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "ferand_status.h"
#include "plat/kernel.h"
#include "port_regs.h"
#include "test_support.h"

namespace
{
using namespace ncxv3;

TEST(CompactDecoder, Table)
{
    // Several bits can be set at once, so the order of the decoder's tests matters: bit 30 alone
    // is a failure, but with bit 13 it is a success and with bit 31 a corrected read. Bits 14 and
    // 15 form a number that picks the variant: beside bit 26, 0x4000, 0x8000 and 0xC000 give
    // BE_ALT1, BE_ALT2 and BE_ALT3.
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
        // The decoder takes the status from word 1 of the entry.
        u32 entry[8] = {0, c.status, 0, 0, 0, 0, 0, 0};
        // Preset to a value no case expects to be stored, so an untouched result can be told from
        // a stored one. Stored planes come from bit 16 upwards: 0x00030000 gives 3.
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
    // Bit 25 beside bit 31 makes the success invalid. The 5 placed at bit 12 of the last word is
    // the number the log line prints after "sb".
    u32 entry[8] = {0, 0x82000000, 0, 0, 0, 0, 0, 5u << 12};
    EXPECT_EQ(tsr_nand_parse_subchn_status(entry, nullptr), (u32)BE_FAILURE);
    EXPECT_TRUE(log.contains("sb 5, eqe subchn state success but invalid 0x82000000"));
    entry[1] = 0x2000C000; // timeout of the fatal source
    EXPECT_EQ(tsr_nand_parse_subchn_status(entry, nullptr), (u32)BE_TOUT_FATAL);
    // The code must still be reported when the plane pointer is null, without storing through it.
    entry[1] = 0x00010000; // failed planes nobody asked for
    EXPECT_EQ(tsr_nand_parse_subchn_status(entry, nullptr), (u32)BE_PLANE_FAIL);
}

TEST(PlaneInfo, UpdateAndFailMask)
{
    // The 0xAA fill shows which bytes are written. Without the timeout flag only the second byte
    // changes, to bits 16 to 23 of the status (0x003B0000 gives 0x3B); with it the first byte
    // becomes 3 as well.
    u8 out[2] = {0xAA, 0xAA};
    EXPECT_EQ(update_plane_err_info(0x003B0000, out, 0), 0x3Bu);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[1], 0x3B);
    EXPECT_EQ(update_plane_err_info(0x003B0000, out, PLANE_ERR_TIMEOUT), 0x3Bu);
    EXPECT_EQ(out[0], 3);

    eq_decode_rec rec = {};
    // Marks all eight plane bits as failed at the given position and leaves the other position
    // alone.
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
        // The corrected case in Table expects op code 0x1F, the low five bits of this word.
        fields_.ctl[0].cur_op_reg[1] = 0x1234567F;
        // This makes 0x27FFFFFF, which the collision case looks for in the log together with op
        // 0x9. Index 3 is the slice that decode() passes.
        fields_.ctl[0].discarded_op_reg[3] = (0x9u << 26) | 0x3FFFFFF;
        memset(fields_.ctl[0].lba_bits[3], 20, 16);
    }

    u32 decode(u32 status, eq_decode_rec *rec, int *frozen, int pos = 1)
    {
        // Slice 3, channel 2 and subchannel 1 are fixed to match the registers filled in SetUp;
        // `pos` selects the element of `rec` that is written.
        return intr_resp_parse_subchannel_status_slow(&ctl_, pos, 3, 2, 1, status, rec, frozen);
    }

    ncx_test::virtual_clock clock_;
    // card_ has to stay ahead of the two references, which are bound to parts of it in declaration
    // order.
    port_card card_{};
    port_controller &ctl_ = card_.controllers[0];
    port_card_regs &fields_ = card_.regs;
};

TEST_F(SlowDecoder, Table)
{
    // The codes are not those of the compact decoder: 0x80000000 is BE_NONE here but BE_SUCCESS
    // there, and 0x00000000 is BE_NONE rather than BE_FAILURE. Plane bits again come from bit 16
    // up, so 0x20238000 records 0x23.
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
    // 67108864 in the first reason is the status 0x04000000 in decimal.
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
        // The previous case left this set, so without the reset the check after the join would
        // prove nothing.
        fields_.ctl[0].frozen = 0;
        eq_decode_rec rec = {};
        size_t before = plat::parked_threads().size();
        // A freeze parks the calling thread, so decode() runs on its own thread and the test goes
        // on to release it. The parked count is taken before the start so that the new thread
        // shows as an increase.
        std::thread t([&] { decode(c.status, &rec, &frozen); });
        // This must not be an ASSERT: returning early would destroy a thread that is still
        // joinable, which ends the whole program.
        EXPECT_TRUE(ncx_test::eventually([&] { return plat::parked_threads().size() > before; }));
        plat::release_parks();
        // The join also makes `frozen` and `rec`, shared by reference with the thread, fit to
        // read.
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
