// The error simulator: set-up, its management operations, and the entries
// it fabricates for a completing superbuffer.
#include <cstring>
#include <string>

#include "errq_fixture.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "sch_errsim.h"

namespace ncx_test
{
namespace
{

// Slots are plain byte arrays with fields at fixed offsets. Copying the bytes works at any
// alignment and keeps the host's byte order.
void put32(u8 *b, u32 off, u32 v)
{
    memcpy(b + off, &v, 4);
}
void put64(u8 *b, u32 off, u64 v)
{
    memcpy(b + off, &v, 8);
}

// The clock in whole seconds, as the tests need it to choose periods that do or do not divide it.
u32 now_s()
{
    timeval tv;
    do_gettimeofday(&tv);
    return (u32)tv.tv_sec;
}

// Adds a simulator instance to the base fixture's zone. Tests install slots with req(), let
// ndm_errsim_check_and_sim_err() act on sb_, and look at the entries it stored.
class errsim_test : public errq_test
{
  protected:
    void SetUp() override
    {
        errq_test::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the code below would go on with a drive or zone that was never set up.
        if (HasFatalFailure()) return;
        char rec[32] = ".................a";
        errsim_desc d{rec, 0, dev_->feature, &dev_->frozen, zone_->ncols};
        ASSERT_EQ(ndm_errsim_init(&d, &in_), 0);
        zone_->errsim = in_;
        // A clock at 0 is a multiple of every period.
        if (now_s() == 0) clock_.advance_ms(1500);
    }
    void TearDown() override
    {
        // Unhooks the simulator before the base fixture takes the zone down.
        zone_->errsim = nullptr;
        errq_test::TearDown();
    }
    // Sends one management request. Operations 0, 1 and 2 add, delete and clear logical slots, and
    // 3, 4 and 5 do the same for physical ones. The buffer must hold ERRSIM_SLOT_BYTES, since that
    // many are copied whatever the operation.
    int req(u32 op, u32 cls, const u8 *slot)
    {
        errsim_req r{op, cls, {}};
        memcpy(r.slot, slot, ERRSIM_SLOT_BYTES);
        return ndm_errsim_handle_req(in_, &r);
    }
    // A logical slot over the whole zone for column `col_`.
    void lslot(u8 *b, u32 per, u32 rd_type = 0) const
    {
        memset(b, 0, ERRSIM_SLOT_BYTES);
        put64(b, 0, 0);
        put64(b, 8, ~0ull);
        // A mask with one bit per column; bit 3 is the column the tests expect errors on.
        put32(b, 16, 1u << 3);
        put32(b, 20, per);
        put32(b, 24, 1);
        put32(b, ERRSIM_RESULT_OFF + 8, rd_type);
    }
    // Slice, channel and subchannel are given as bit masks, not numbers, so slice 2 is stored as
    // 4. The period sits at offset 20, as in a logical slot.
    void pslot(u8 *b, u32 per) const
    {
        memset(b, 0, ERRSIM_SLOT_BYTES);
        put32(b, 0, 1u << col_->slice);
        put32(b, 4, 1u << col_->channel);
        put32(b, 8, 1u << col_->subchannel);
        put32(b, 12, 0);
        put32(b, 16, ~0u);
        put32(b, 20, per);
        put32(b, 24, 1);
    }

    errsim_instance *in_ = nullptr;
};

// One letter names the drive, counted from a, so x is drive 23 and the last one accepted.
// Capitals, longer names and partition 2 are refused.
TEST_F(errsim_test, set_up_refuses_drives_beyond_the_table_and_bad_partitions)
{
    struct row {
        const char *letters;
        u32 partition;
        int rc;
        u32 drive;
    } rows[] = {{"a", 1, 0, 0}, {"x", 0, 0, 23}, {"y", 0, -EINVAL, 0}, {"ab", 0, -EINVAL, 0},
                {"A", 0, -EINVAL, 0}, {"abc", 0, -EINVAL, 0}, {"b", 2, -EINVAL, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.letters);
        char rec[40] = "................."; // 17 characters before the letters
        strcat(rec, r.letters);
        errsim_desc d{rec, r.partition, nullptr, nullptr, 4};
        errsim_instance *out = nullptr;
        EXPECT_EQ(ndm_errsim_init(&d, &out), r.rc);
        if (!r.rc) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(out->drive, r.drive);
            EXPECT_EQ(std::string(out->name), r.letters + std::to_string(r.partition));
            // The default pattern has two bits per column, and 0x55 sets the lower bit of each of
            // the four columns asked for here.
            EXPECT_EQ(out->col_pattern, 0x55ull);
        }
    }
}

// Works through one class table in order: refusals first, then filling it, deleting and clearing.
// Later steps depend on the slots left by earlier ones.
TEST_F(errsim_test, management_operations_and_their_refusals)
{
    u8 s[ERRSIM_SLOT_BYTES];
    {
        plat::log_capture cap;
        lslot(s, 1, 8);
        EXPECT_EQ(req(0, 0, s), -EINVAL);
        EXPECT_TRUE(cap.contains("Invalid read err simulation type 8(valid values 0-7)."));
        // Type 5 is refused although it lies within the range the message above gives.
        lslot(s, 1, 5);
        EXPECT_EQ(req(0, 0, s), -EINVAL);
        EXPECT_EQ(req(3, 0, s), -EINVAL);
    }
    lslot(s, 1);
    // Bit 8 is one past the eight columns, whose full mask is 255.
    put32(s, 16, 256);
    EXPECT_EQ(req(0, 1, s), -EINVAL);
    EXPECT_EQ(req(0, 8, s), -EINVAL);
    EXPECT_EQ(req(6, 1, s), -EINVAL);
    // A column mask of 0 is every column.
    put32(s, 16, 0);
    EXPECT_EQ(req(0, 1, s), 0);
    u32 cols = 0;
    memcpy(&cols, in_->cls[1].lsim[0].b + 16, 4);
    EXPECT_EQ(cols, 255u);
    // The first word differs in each slot, equal to its index, so that the move after the delete
    // can be recognised.
    for (u32 i = 1; i < ERRSIM_SLOTS; i++) {
        put64(s, 0, i);
        ASSERT_EQ(req(0, 1, s), 0);
    }
    {
        plat::log_capture cap;
        put64(s, 0, 99);
        EXPECT_EQ(req(0, 1, s), -ENOSPC);
        EXPECT_TRUE(cap.contains("add_lsim request failed on 1 due to insufficient slots."));
    }
    // Deleting: only an equal slot; the last one moves into its place.
    EXPECT_EQ(req(1, 1, s), -EINVAL);
    // The request must match the slot as stored. The mask was sent as 0 but kept as 255, so 255
    // has to be sent here.
    put64(s, 0, 3);
    put32(s, 16, 255);
    EXPECT_EQ(req(1, 1, s), 0);
    EXPECT_EQ(in_->cls[1].nl, 15u);
    u64 first = 0;
    memcpy(&first, in_->cls[1].lsim[3].b, 8);
    // Slot 15 was the last of 16 and now sits at index 3, so a delete does not keep the order of
    // the slots.
    EXPECT_EQ(first, 15u);

    pslot(s, 1);
    {
        plat::log_capture cap;
        EXPECT_EQ(req(3, 4, s), 0);
        EXPECT_TRUE(cap.contains("adding perrsim 1 for slice "));
    }
    EXPECT_EQ(req(3, 5, s), 0);
    EXPECT_EQ(req(3, 7, s), 0);
    EXPECT_EQ(req(4, 4, s), 0);
    // The first delete removed the only equal slot, so the same request now finds none.
    EXPECT_EQ(req(4, 4, s), -EINVAL);
    EXPECT_EQ(req(3, 4, s), 0);
    // Clearing the delayed-write class clears classes 5 and 6 too, not 7.
    EXPECT_EQ(req(5, 4, s), 0);
    EXPECT_EQ(in_->cls[4].np, 0u);
    EXPECT_EQ(in_->cls[5].np, 0u);
    EXPECT_EQ(in_->cls[7].np, 1u);
    EXPECT_EQ(req(2, 1, s), 0);
    EXPECT_EQ(in_->cls[1].nl, 0u);
}

// Each read error type gives an entry that reads back as its status.
TEST_F(errsim_test, simulated_reads_read_back_as_their_status)
{
    put_cmd(0, 0x8400, row_);
    const struct {
        u32 type, status;
    } rows[] = {{0, BLK_STATUS_UE}, {1, BLK_CE},  {3, BLK_ERASEDB},
                {4, BLK_IO},        {6, BLK_DIF_REFTAG_ERR}, {7, BLK_DIF_CRC_ERR}};
    u8 s[ERRSIM_SLOT_BYTES];
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        // Start from an empty list, so that the new entry is the only one and has index 0.
        sb_scratch(sb_)->err_count = 0;
        lslot(s, 1, r.type);
        ASSERT_EQ(req(0, 0, s), 0);
        EXPECT_EQ(ndm_errsim_check_and_sim_err(dev_, sb_), r.status);
        ASSERT_EQ(stored(), 1u);
        u64 off = 0;
        // 99 is none of the expected statuses, so a parse that left st unset would show.
        u32 st = 99, slot = 0;
        EXPECT_EQ(sb_eqe_parse(sb_, 0, &off, nullptr, nullptr, nullptr, &st, &slot, nullptr), 0);
        EXPECT_EQ(st, r.status);
        EXPECT_EQ(slot, 32u);
        EXPECT_EQ(off, off_of(32));
        // Clears the class, so that the next type is the only slot that can fire.
        ASSERT_EQ(req(2, 0, s), 0);
    }
}

// Three tries with the same superbuffer: no matching command, a period that does not fit, and then
// both conditions met.
TEST_F(errsim_test, physical_slot_fires_for_nand_commands_on_a_period_multiple)
{
    sb_->hdr.sb_type_tag = SB_TYPE_ERASE;
    put_cmd(0, 0x8C00, row_);
    u8 s[ERRSIM_SLOT_BYTES];
    pslot(s, 1);
    ASSERT_EQ(req(3, ERRSIM_CLASS_ERASE, s), 0);
    // The slot covers this column and period 1 fits any time, so it is the lone 0x8C00 command
    // that keeps it from firing.
    EXPECT_EQ(ndm_errsim_check_and_sim_err(dev_, sb_), 0u);
    EXPECT_EQ(stored(), 0u);

    put_cmd(1, 0x8400, row_ + 1);
    // A period the clock is far from a multiple of.
    ASSERT_EQ(req(5, ERRSIM_CLASS_ERASE, s), 0);
    // This period is larger than the clock, so the remainder is the clock itself, which SetUp made
    // non-zero. At second 1 the period is 9, and 1 modulo 9 is 1.
    pslot(s, 2 * now_s() + 7);
    ASSERT_EQ(req(3, ERRSIM_CLASS_ERASE, s), 0);
    EXPECT_EQ(ndm_errsim_check_and_sim_err(dev_, sb_), 0u);
    ASSERT_EQ(req(5, ERRSIM_CLASS_ERASE, s), 0);

    pslot(s, 1);
    ASSERT_EQ(req(3, ERRSIM_CLASS_ERASE, s), 0);
    EXPECT_EQ(ndm_errsim_check_and_sim_err(dev_, sb_), (u32)BLK_BB);
    ASSERT_EQ(stored(), 1u);
    const eqe &e = sb_err_list(sb_)[0];
    // The low 1 is the index of the 0x8400 command; the 0x8C00 command at index 0 is passed over.
    EXPECT_EQ(e.w[7], SBE_EQE_VALID | 1u << 22 | sb_->host.sb_num << 12 | 1u);
    // The position starts at bit 24 and the level, 3, at bit 21.
    EXPECT_EQ(e.w[0], col_->pos << 24 | 3u << 21);
    // Through the bad-block hand-off as an erase failure.
    EXPECT_EQ(do_b2mu_processing(zone_, sb_), 0);
}

TEST_F(errsim_test, delayed_write_entries_carry_the_column_pattern)
{
    sb_->hdr.sb_type_tag = SB_TYPE_DW_COMMIT;
    sb_scratch(sb_)->dw_flags = 1;
    put_cmd(0, 0x8400, row_);
    u8 s[ERRSIM_SLOT_BYTES];
    lslot(s, 1);
    // Column 3: both bits.
    put64(s, ERRSIM_RESULT_OFF + 16, 3ull << 6);
    ASSERT_EQ(req(0, ERRSIM_CLASS_DW, s), 0);
    EXPECT_EQ(ndm_errsim_check_and_sim_err(dev_, sb_), (u32)BLK_EWT_WRITE_FAIL);
    ASSERT_EQ(stored(), 1u);
    // Column 3 owns bits 6 and 7 of the pattern, and its pair appears in the entry as bits 16 and
    // 17.
    EXPECT_EQ(sb_err_list(sb_)[0].w[1], 1u << 29 | 1u << 16 | 1u << 17);
    // Without the generators' flag only the first bit is given.
    sb_scratch(sb_)->err_count = 0;
    sb_scratch(sb_)->dw_flags = 0;
    // The slot is still installed, so it fires again without a new request.
    EXPECT_EQ(ndm_errsim_check_and_sim_err(dev_, sb_), (u32)BLK_EWT_WRITE_FAIL);
    ASSERT_EQ(stored(), 1u);
    EXPECT_EQ(sb_err_list(sb_)[0].w[1], 1u << 29 | 1u << 16);
}

} // namespace
} // namespace ncx_test
