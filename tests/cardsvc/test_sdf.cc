// Software data fields in the card's format record ("qformat").
#include "cardsvc_fixture.h"
#include "port_qformat.h"
#include "tsr_crc32.h"

namespace cardsvc_test
{
namespace
{

// Works on the field area inside a format record read from the card. load_record fills buf_,
// init_state lays s_ over part of it or over a test's own buffer, and changes made in memory reach
// NOR only through the persist or flash_format callback. Setting fail_ makes both callbacks return
// that error without writing.
class sdf_test : public cardsvc
{
  protected:
    void SetUp() override
    {
        cardsvc::SetUp();
        if (HasFatalFailure()) return;
        // The drive's scheduler feature, letting the fields' informational
        // messages through.
        ASSERT_EQ(
            ncxcommon::fmmdebug_register_impl("schtest", 1, -1, 0, &dbg_, FMM_REVISION, "NCX"), 0);
        WRITE_ONCE(dbg_->severity, 7);
        // The record is loaded first because it gives buf_ its size, and init_state takes a
        // pointer into it.
        load_record();
        sema_init(&fmt_sem_, 1);
        init_state(buf_.data() + QF_PORT_HDR_LEN, qf_.len - QF_PORT_HDR_LEN);
    }
    void TearDown() override
    {
        // s_ still holds dbg_, so it is cleaned up before the feature is unregistered.
        cleanup_sdf(&s_);
        if (dbg_) ncxcommon::fmmdebug_unregister(dbg_);
        cardsvc::TearDown();
    }

    // The record as the port's bring-up reads it.
    void load_record()
    {
        qf_ = {};
        qf_.qf_part = open_part(QF_PART_QFORMAT);
        qf_.dieid_part = open_part(QF_PART_DIEID);
        enor_part_params pp;
        ASSERT_EQ(enor_getparams(qf_.qf_part, &pp), 0);
        qf_.len = (u32)pp.usable;
        // Anything not persisted is dropped here. A caller must follow with init_state, since s_
        // may still describe the old contents.
        buf_.assign(qf_.len, 0);
        qf_.buf = buf_.data();
        qf_.serial = serial_.c_str();
        qf_.name = "a";
        qf_.device_id = 0x50;
        qf_.current_family = 1;
        ASSERT_EQ(format_check(&qf_, drive), 0);
    }

    void init_state(u8 *part, u32 len, sdf_layout layout = sdf_layout_v3)
    {
        // Cleaned up before the state is zeroed, as zeroing would lose what init_sdf set up. This
        // lets a test move to another part midway.
        cleanup_sdf(&s_);
        s_ = {};
        s_.layout = layout;
        s_.sched_part = part;
        s_.sched_len = len;
        s_.dbg = dbg_;
        s_.fmt_sem = &fmt_sem_;
        s_.persist = persist;
        s_.flash_format = flash_format;
        s_.arg = this;
        ASSERT_EQ(init_sdf(&s_), 0);
    }

    // The scheduler's persist: the part's CRC, then the whole record.
    static int persist(void *arg)
    {
        auto *t = (sdf_test *)arg;
        if (t->fail_) return t->fail_;
        u8 *part = t->buf_.data() + QF_PORT_HDR_LEN;
        // The CRC covers bytes 44 to 704 and is stored at 705 to 708, right before the v3 field
        // area at 709. Fields are thus outside it and rely on the CRCs in their own records.
        u32 crc = tsr_crc32_le(0, part + 44, 661);
        memcpy(part + 705, &crc, 4);
        return write_qformat(&t->qf_);
    }
    static int flash_format(void *arg)
    {
        auto *t = (sdf_test *)arg;
        return t->fail_ ? t->fail_ : write_qformat(&t->qf_);
    }

    int add_u32(int id, u32 v, int type = SDF_U32)
    {
        u8 val[SDF_VALUE_SIZE] = {};
        memcpy(val, &v, 4);
        return add_modify_sdf(&s_, id, type, val);
    }
    u32 read_u32(int id, int want = 2)
    {
        u8 val[SDF_VALUE_SIZE];
        // The fill keeps a read that stores nothing from passing as a real value. The expected
        // result is 2 for the sound fields read here, -1 for a missing one and -2 for one that
        // fails its check.
        memset(val, 0xee, sizeof(val));
        EXPECT_EQ(read_sdf(&s_, id, val), want) << id;
        u32 v;
        memcpy(&v, val, 4);
        return v;
    }
    sdf_record *rec(int id)
    {
        int found;
        sdf_record *r = find_sdf(&s_, id, &found);
        return found == 1 ? r : nullptr;
    }

    port_qformat qf_{};
    std::vector<u8> buf_;
    semaphore fmt_sem_;
    ncxcommon::debugctrl *dbg_ = nullptr;
    sdf_state s_{};
    int fail_ = 0;
};

TEST_F(sdf_test, ErasedAreaTakesTheFirstSlot)
{
    memset(s_.area_start, 0xFF, s_.area_end - s_.area_start);
    EXPECT_EQ(s_.area_start, buf_.data() + QF_PORT_HDR_LEN + 709);
    ASSERT_EQ(add_u32(0, 12000), 0);
    const u8 *p = s_.area_start;
    u32 magic, hcrc, rcrc;
    memcpy(&magic, p, 4);
    memcpy(&hcrc, p + 16, 4);
    memcpy(&rcrc, p + 60, 4);
    EXPECT_EQ(magic, SDF_MAGIC);
    EXPECT_EQ(p[4] | p[5] << 8, 0);
    EXPECT_EQ(p[6], SDF_U32);
    for (int i = 7; i < 16; i++)
        EXPECT_EQ(p[i], 0xFF) << i; // reserved: as the buffer held it
    // The header CRC covers the first 16 bytes with seed 1. The record CRC covers the first 60
    // with seed 2, so it includes the header CRC, and it ends the 64-byte slot.
    EXPECT_EQ(hcrc, tsr_crc32_le(1, p, 16));
    EXPECT_EQ(rcrc, tsr_crc32_le(2, p, 60));
    EXPECT_EQ(p[64], 0xFF); // nothing behind it
    EXPECT_EQ(read_u32(0), 12000u);
}

TEST_F(sdf_test, AddThenRead)
{
    ASSERT_EQ(add_u32(0, 10), 0);
    ASSERT_EQ(add_u32(1, 11), 0);
    ASSERT_EQ(add_u32(2, 12), 0);
    EXPECT_EQ(read_u32(1), 11u);
    // Slots are filled in the order of adding: the third starts at 2 * 64 = 128.
    EXPECT_EQ(rec(2), (sdf_record *)(s_.area_start + 128));
    plat::log_capture log;
    read_u32(3, -1);
    EXPECT_TRUE(log.contains("sdf (field id = 3) not found."));
    // Modifying keeps the slot and the stored type.
    ASSERT_EQ(add_u32(1, 99, SDF_U64), 0);
    EXPECT_EQ(rec(1), (sdf_record *)(s_.area_start + 64));
    EXPECT_EQ(rec(1)->type, SDF_U32);
    EXPECT_EQ(read_u32(1), 99u);
    EXPECT_EQ(read_u32(2), 12u);
}

// One changed byte of the value or of the reserved bytes is caught.
TEST_F(sdf_test, DamageIsDetected)
{
    // First and last value byte, first and last reserved byte, then a byte of the record CRC
    // itself.
    for (int at : {20, 59, 7, 15, 60}) {
        ASSERT_EQ(add_u32(4, 45), 0);
        u8 *p = (u8 *)rec(4);
        p[at] ^= 0x10;
        plat::log_capture log;
        read_u32(4, -2);
        EXPECT_TRUE(log.contains("sdf (field id = 4) header CRC mismatch.")) << at;
        p[at] ^= 0x10;
        EXPECT_EQ(read_u32(4), 45u);
    }
}

// A record whose header no longer checks is written whole again.
TEST_F(sdf_test, DamagedHeaderIsRewritten)
{
    ASSERT_EQ(add_u32(4, 45), 0);
    ASSERT_EQ(add_u32(5, 55), 0);
    u8 *p = (u8 *)rec(4);
    // Magic and id stay intact, so the slot can still be found by its id. With a header that
    // checks, the stored type would be kept; here the type passed in replaces it.
    p[6] = SDF_U8; // the type
    p[9] ^= 0xFF;  // a reserved byte
    read_u32(4, -2);
    ASSERT_EQ(add_u32(4, 46), 0);
    EXPECT_EQ(rec(4), (sdf_record *)p);
    EXPECT_EQ(read_u32(4), 46u);
    EXPECT_EQ(rec(4)->type, SDF_U32);
    EXPECT_EQ(read_u32(5), 55u);
}

// Only whole slots: a 2698-byte part has 31, and the 32nd id is refused
// rather than written past the end of the buffer.
TEST_F(sdf_test, FullArea)
{
    // The area starts at 709, leaving 2698 - 709 = 1989 bytes: 31 slots of 64 and 5 bytes over.
    std::vector<u8> part(sdf_layout_v3.min_part_len, 0xFF);
    init_state(part.data(), (u32)part.size());
    for (int id = 0; id < 31; id++)
        ASSERT_EQ(add_u32(id, 100 + id), 0) << id;
    EXPECT_EQ(add_u32(31, 1), -ENOSPC);
    int found;
    EXPECT_EQ(find_sdf(&s_, 31, &found), nullptr);
    EXPECT_EQ(found, -1);
    // Changing a field that exists needs no free slot, so a full area still takes it.
    EXPECT_EQ(add_u32(30, 7), 0);
    EXPECT_EQ(read_u32(30), 7u);
    EXPECT_EQ(read_u32(0), 100u);
    read_u32(31, -1);
    part.resize(sdf_layout_v3.min_part_len - 1);
    s_.sched_len = (u32)part.size();
    cleanup_sdf(&s_);
    EXPECT_EQ(init_sdf(&s_), -ENOMEM);
}

// Each generation keeps its fields from its own offset of the scheduler part
// and needs its own shortest part; a state without a layout is refused.
TEST_F(sdf_test, AreaFollowsTheGenerationsLayout)
{
    struct {
        sdf_layout layout;
        int slots;
    } cases[] = {{sdf_layout_v3, 31}, {sdf_layout_v2, 46}};
    // Kept outside the loop so that the first part still exists when the next init_state cleans up
    // the state that pointed to it.
    std::vector<u8> parts[2];
    for (size_t i = 0; i < 2; i++) {
        const auto &c = cases[i];
        std::vector<u8> &part = parts[i];
        part.assign(c.layout.min_part_len, 0xFF);
        init_state(part.data(), (u32)part.size(), c.layout);
        EXPECT_EQ(s_.area_start, part.data() + c.layout.area_offset);
        for (int id = 0; id < c.slots; id++)
            ASSERT_EQ(add_u32(id, 100 + id), 0) << id;
        EXPECT_EQ(add_u32(c.slots, 1), -ENOSPC) << i;
        u32 magic;
        memcpy(&magic, part.data() + c.layout.area_offset, 4);
        EXPECT_EQ(magic, SDF_MAGIC) << i;
        // The bytes before the area are not the fields' own and must come through all the adds
        // unchanged.
        for (u32 b = 0; b < c.layout.area_offset; b++)
            ASSERT_EQ(part[b], 0xFF) << i << " byte " << b;
        cleanup_sdf(&s_);
        s_.sched_len = c.layout.min_part_len - 1;
        EXPECT_EQ(init_sdf(&s_), -ENOMEM) << i;
    }
    s_.layout = {};
    // The length is enough for v2, so a short part cannot be the cause of this refusal.
    s_.sched_len = sdf_layout_v2.min_part_len;
    EXPECT_EQ(init_sdf(&s_), -EINVAL);
}

// The monitor's settings are u32 fields; a failure names the setting.
TEST_F(sdf_test, SettingStoresLogWhatFailed)
{
    memset(s_.area_start, 0xFF, s_.area_end - s_.area_start);
    ASSERT_EQ(set_pwr_sdf(&s_, dbg_, 0, 15000), 0);
    ASSERT_EQ(set_temp_sdf(&s_, dbg_, 3, 83), 0);
    EXPECT_EQ(read_u32(0), 15000u);
    EXPECT_EQ(read_u32(3), 83u);
    EXPECT_EQ(rec(3)->type, SDF_U32);
    s_.area_end = s_.area_start + 2 * SDF_RECORD_SIZE; // both slots taken
    plat::log_capture cap;
    EXPECT_EQ(set_temp_sdf(&s_, dbg_, 4, 85), -ENOSPC);
    EXPECT_TRUE(cap.contains("DPT: add_modify_sdf failed in setting temp parameter."));
}

TEST_F(sdf_test, RegisterListsTheFields)
{
    ASSERT_EQ(add_u32(0, 12000), 0);
    u8 v[SDF_VALUE_SIZE] = {};
    // 2^40 does not fit in 32 bits, so a value cut to its low word would print as 0.
    u64 big = 1ull << 40;
    memcpy(v, &big, 8);
    ASSERT_EQ(add_modify_sdf(&s_, 10, SDF_U64, v), 0);
    memset(v, 0, sizeof(v));
    strcpy((char *)v, "v1.2");
    ASSERT_EQ(add_modify_sdf(&s_, 9, SDF_STR, v), 0);
    ASSERT_EQ(add_u32(30, 5), 0);
    ASSERT_EQ(add_u32(24, 300, SDF_U16), 0);
    ASSERT_EQ(add_u32(6, 1, 9), 0); // an unknown type prints its name only
    // Lines follow slot order, not id order. Id 30 has no name of its own and prints as FIELD, and
    // the last line ends after the colon and space, with no value or newline.
    char want[1024];
    snprintf(want, sizeof(want),
             "%-40s : 12000\n%-40s : 1099511627776\n%-40s : v1.2\n%-40s : 5\n%-40s : 300\n%-40s "
             ": ",
             "POWER_THROTTLE_LIMIT (0)", "CARD_TOTAL_READ_BYTES (10)",
             "DIAGS_PARTITION_VERSION (9)", "FIELD (30)", "CARD_NUM_PWR_THROTTLE (24)",
             "B2MU_VER (6)");
    EXPECT_EQ(show(&s_.reg), want);
    EXPECT_EQ(sdf_field_name(25), nullptr);
    EXPECT_EQ(sdf_field_name(0xFFFF), nullptr);
}

TEST_F(sdf_test, EraseAll)
{
    ASSERT_EQ(add_u32(1, 1), 0);
    ASSERT_EQ(add_u32(2, 2), 0);
    // Committed first so that NOR holds the fields; the later look at NOR then proves that the
    // erase got that far.
    ASSERT_EQ(commit_sdf(&s_), 0);
    ASSERT_EQ(erase_all_sdf(&s_), 0);
    for (int id : {0, 1, 2})
        read_u32(id, -1);
    EXPECT_EQ(show(&s_.reg), "");
    std::vector<u8> nor = read_part(QF_PART_QFORMAT, 0, qf_.len);
    // Samples the area instead of checking each byte. 4093 is no multiple of 64, so the samples
    // fall on different places within the slots.
    for (size_t i = QF_PORT_HDR_LEN + 709; i < nor.size(); i += 4093)
        ASSERT_EQ(nor[i], 0xFF) << i;
    fail_ = -EIO;
    EXPECT_EQ(erase_all_sdf(&s_), -EIO);
}

// Committed fields are in NOR: a fresh read of the record finds them; a
// failed write is reported and the buffer keeps the change.
TEST_F(sdf_test, CommittedFieldsReload)
{
    ASSERT_EQ(add_u32(2, 85), 0);
    ASSERT_EQ(add_u32(3, 90), 0);
    ASSERT_EQ(commit_sdf(&s_), 0);
    // 91 stays in the buffer only: the commit fails before writing, and after the reload 90 is
    // back.
    ASSERT_EQ(add_u32(3, 91), 0);
    fail_ = -EIO;
    {
        plat::log_capture log;
        EXPECT_EQ(commit_sdf(&s_), -EIO);
        EXPECT_TRUE(log.contains("Persisting DPT sdf to NOR failed."));
    }
    EXPECT_EQ(read_u32(3), 91u);
    fail_ = 0;
    load_record();
    init_state(buf_.data() + QF_PORT_HDR_LEN, qf_.len - QF_PORT_HDR_LEN);
    EXPECT_EQ(read_u32(2), 85u);
    EXPECT_EQ(read_u32(3), 90u);
    u32 crc;
    memcpy(&crc, buf_.data() + QF_PORT_HDR_LEN + 705, 4);
    EXPECT_EQ(crc, tsr_crc32_le(0, buf_.data() + QF_PORT_HDR_LEN + 44, 661));
}

} // namespace
} // namespace cardsvc_test
