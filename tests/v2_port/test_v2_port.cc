// The second generation's card bring-up, completion and shut-down through
// the common module, and its NOR records (serial, OEM, format record, die
// ids), on the second-generation card model.
#include "v2_port_fixture.h"

namespace
{
using namespace v2_port_test;

// ---- bring-up, completion and shut-down

TEST_F(v2_port, CardsOfEachKindComeUpAndGoAway)
{
    // The mask tells the generations' gateways apart: 0xFFF is twelve working slices on the 0x4x
    // devices, 0xFFFF sixteen on 0x31.
    struct row {
        u16 device;
        unsigned controllers;
        u64 slices; // working slices of the card
        u8 decc;    // the device's default, from a blank format record
    } rows[] = {
        {0x40, 1, 0xFFF, 1}, // bch_24
        {0x41, 2, 0xFFF, 1},
        {0x43, 2, 0xFFF, 0},
        // The older gateway: no hardware timers in its register table.
        {0x31, 1, 0xFFFF, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.device);
        // The fixture's cards_ owns the model; c is a borrowed pointer, valid until cards_.clear()
        // at the end of the row.
        ncxcard::gen2_card *c = add_card(r.device, r.controllers);
        ASSERT_NE(c, nullptr);
        const std::string serial = c->img().get("serial");
        // up() returns only the result of registering the callbacks. What the bring-up itself
        // answered is recorded in init_rc and start_rc, so both have to be checked.
        ASSERT_EQ(up(r.device), 0);
        EXPECT_EQ(init_rc, 0);
        EXPECT_EQ(start_rc, 0);
        port_card *pc = card();
        ASSERT_NE(pc, nullptr);
        EXPECT_STREQ(pc->name, "a");
        EXPECT_EQ(pc->ready, 1u);
        EXPECT_EQ(pc->completed, 1);
        EXPECT_EQ(card_controller_count(pc), r.controllers);
        EXPECT_EQ(pc->slice_mask, r.slices);
        EXPECT_EQ(card_decc_flag(pc), r.decc);
        // The serial number is the factory's where the NOR layer reads its
        // records.
        const std::string sn = gen2_nor_table() ? serial : std::string(pc->serial);
        // Without the generation's table sn is a copy of pc->serial and this holds by
        // construction; the log checks then still look for the number the card really uses.
        EXPECT_EQ(std::string(pc->serial), sn);
        EXPECT_TRUE(log_.contains("SN " + sn + ": INFO. Detected drive ncxa, firmware revision"));
        // Every controller's register table is the generation's.
        for (unsigned i = 0; i < r.controllers; i++)
            EXPECT_EQ(fc_reg(&pc->controllers[i], CR_FLASHLOADERSTATUS),
                      pc->controllers[i].regs + gw2::flashloaderstatus);
        // From here pc must not be used, since the card is released; sn is a copy and stays good
        // for the shut-down message.
        down();
        EXPECT_EQ(stop_rc, 0);
        EXPECT_TRUE(log_.contains("SN " + sn + ": INFO. Device ncxa has been shutdown."));
        EXPECT_TRUE(nothing_left());
        // The model goes only after the driver has let go of it. Clearing it leaves the next row's
        // card alone on the bus, and a new log capture keeps this row's messages from satisfying
        // the next row's checks.
        cards_.clear();
        log_ = plat::log_capture();
    }
}

TEST_F(v2_port, ADriveIdPastTheLastIsRefusedBeforeAnyAllocation)
{
    // Valid ids run from 0 to PORT_MAX_DRIVES - 1. The call is made directly, with no card added,
    // so the unchanged heap shows that the id is tested first.
    EXPECT_EQ(chip_init_lock(PORT_MAX_DRIVES), -EINVAL);
    EXPECT_EQ(heap_of("ncxv2"), heap0_);
}

// The daughter board is configured only on a two-controller 0x43 card with
// CPLD version 3; the card's answer decides.
TEST_F(v2_port, DaughterBoardConfiguration)
{
    // The last three rows differ only in the errors the board reports: none configures at once,
    // one gives a single retry and then success (rc 0), three end in -EINVAL.
    struct row {
        unsigned controllers, cpld, db_errors;
        int rc;
        const char *seen, *not_seen;
    } rows[] = {
        {2, 4, 0, 0, "CPLD version is 4", "DB Configure"},
        {1, 3, 0, 0, "Detected drive", "DB Configure"},
        {2, 3, 0, 0, "DB configured successfully", "Retry"},
        {2, 3, 1, 0, "DB Configure Retry Count 1 ST:", "DB Configure failed"},
        {2, 3, 3, -EINVAL, "DB Configure failed (Error bit is set). CMD:", "configured successfully"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.seen);
        ncxcard::gen2_card *c = add_card(0x43, r.controllers, r.cpld);
        ASSERT_NE(c, nullptr);
        c->set_db_errors(r.db_errors);
        ASSERT_EQ(up(0x43), 0);
        // A failed bring-up shows only here; the registration made by up() still stands, so down()
        // is needed for the failing row too.
        EXPECT_EQ(init_rc, r.rc);
        EXPECT_TRUE(log_.contains(r.seen));
        EXPECT_FALSE(log_.contains(r.not_seen));
        down();
        EXPECT_TRUE(nothing_left());
        cards_.clear();
        log_ = plat::log_capture();
    }
}

// Power good and CC: a clear CC bit is waited for (up to 60 s) and then
// fails the bring-up; with check_pg_cc 0 both are only logged.
TEST_F(v2_port, PowerGoodAndCcBits)
{
    // The delays lie on either side of the 60 s limit: 10000 ms is waited out and succeeds, 100000
    // ms is not. With check 0 the same 100000 ms gives the same message but rc 0.
    struct row {
        u32 check;
        bool pg;
        u64 cc_delay_ms;
        int rc;
        const char *seen;
    } rows[] = {
        {1, true, 10000, 0, "Potential wait of max 60 seconds for CC bit to be set"},
        {1, true, 100000, -EINVAL, "CC bit not set. r 0x"},
        {1, false, 0, -EINVAL, "PG bit not set. r 0x"},
        {0, true, 100000, 0, "CC bit not set. r 0x"},
        {0, false, 0, 0, "PG bit not set. r 0x"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.seen);
        ncxcard::gen2_card *c = add_card(0x40);
        ASSERT_NE(c, nullptr);
        c->set_power_good(r.pg);
        c->set_cc_delay_ms(r.cc_delay_ms);
        // This is a module-wide setting, so it must be set before up(), which runs the bring-up;
        // TearDown puts it back to 1.
        check_pg_cc = r.check;
        ASSERT_EQ(up(0x40), 0);
        EXPECT_EQ(init_rc, r.rc);
        EXPECT_TRUE(log_.contains(r.seen));
        down();
        EXPECT_TRUE(nothing_left());
        cards_.clear();
        log_ = plat::log_capture();
    }
}

TEST_F(v2_port, ASecondaryControllerThatNeverLatchesFailsTheBringUp)
{
    ncxcard::gen2_card *c = add_card(0x41, 2);
    ASSERT_NE(c, nullptr);
    c->set_latch_fails(true);
    ASSERT_EQ(up(0x41), 0);
    EXPECT_EQ(init_rc, -EINVAL);
    EXPECT_TRUE(log_.contains("Could not init the secondary controller bar0_endpoint=0x"));
    // The failure of the second controller takes the whole card with it: drive 0 is not listed
    // with just its first controller. TearDown does the unregistering, as registered_ is still
    // set.
    EXPECT_EQ(card(), nullptr);
}

TEST_F(v2_port, PacketSizeWord)
{
    // The low digit of the word counts doublings from 64: 64 gives 0, 128 gives 1, 256 gives 2. A
    // size of 100 is replaced by 128, so its word ends in 1 and the setting itself reads 128
    // afterwards.
    struct row {
        u32 size, word, after;
    } rows[] = {{100, 0x101, 128}, {256, 0x102, 256}, {64, 0x100, 64}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.size);
        ncxcard::gen2_card *c = add_card(0x40);
        ASSERT_NE(c, nullptr);
        // Set again for each row because the bring-up may rewrite the variable, as it does for
        // 100.
        pcie_pkt_size = r.size;
        ASSERT_EQ(up(0x40), 0);
        ASSERT_EQ(init_rc, 0);
        EXPECT_EQ(reg(c, gw2::pciepktsize), r.word);
        EXPECT_EQ(pcie_pkt_size, r.after);
        down();
        cards_.clear();
    }
}

TEST_F(v2_port, ACardWithOneWorkingSliceIsRefusedWithOne)
{
    ncxcard::gen2_card *c = add_card(0x40);
    ASSERT_NE(c, nullptr);
    user_slice_mask = 0x1;
    ASSERT_EQ(up(0x40), 0);
    // The refusal is a positive 1, not a negative errno, so a caller that tests only for rc < 0
    // would miss it.
    EXPECT_EQ(init_rc, 1);
    EXPECT_TRUE(log_.contains("Insufficient slices to bring up the card, available slicemask 0x1"));
    down();
    EXPECT_TRUE(nothing_left());
    cards_.clear();
    // Two slices are enough. The user's mask narrows the card's own: 0xFFF & 0x3 leaves 0x3.
    user_slice_mask = 0x3;
    ASSERT_NE(add_card(0x40), nullptr);
    ASSERT_EQ(up(0x40), 0);
    EXPECT_EQ(init_rc, 0);
    ASSERT_NE(card(), nullptr);
    EXPECT_EQ(card()->slice_mask, 0x3u);
}

// A controller whose geometry fails leaves the card named with its mapping
// and NOR, not listed; the port's exit (or the drive's next bring-up)
// releases it.
TEST_F(v2_port, AGeometryFailureKeepsTheNorUntilTheCardIsReleased)
{
    ncxcard::gen2_card *c = add_card(0x40);
    ASSERT_NE(c, nullptr);
    c->set_reset_detect_error(true);
    ASSERT_EQ(up(0x40), 0);
    EXPECT_EQ(init_rc, -EINVAL);
    // card() finds listed cards only, so it returns null here while name_to_fc[0] still holds the
    // half-made card.
    EXPECT_EQ(card(), nullptr);
    ASSERT_NE(name_to_fc[0], nullptr);
    EXPECT_NE(name_to_fc[0]->csr, nullptr);
    enor_handle h = nullptr;
    // A successful open proves that the NOR layer still serves drive 0, not merely that a pointer
    // was left behind. The handle is closed at once so that the test holds nothing when the card
    // is released.
    ASSERT_EQ(enor_open(0, ENOR_PART_QFORMAT, &h), 0);
    enor_close(h);
    down();
    port_release_cards();
    EXPECT_TRUE(nothing_left());
}

// The NOR layer keeps the device: shut-down stops, the card stays listed
// with working handles, and a later release finishes it.
TEST_F(v2_port, ANorCleanupFailureKeepsTheCardListed)
{
    ASSERT_NE(add_card(0x40), nullptr);
    ASSERT_EQ(up(0x40), 0);
    auto init_ok = [](u32, u32, void *) { return 0; };
    // Registered after the bring-up, this callback makes the NOR layer refuse to give up the
    // device when the card is shut down.
    auto cleanup_busy = [](u32, u32, void *) { return -EBUSY; };
    ASSERT_EQ(enor_register_cb(init_ok, cleanup_busy, nullptr), 0);
    down();
    // The unregistering inside down() still succeeds; the refusal is visible only in the recorded
    // result of the stop callback.
    EXPECT_EQ(stop_rc, -EBUSY);
    port_card *pc = card();
    ASSERT_NE(pc, nullptr);
    EXPECT_NE(pc->qf.qf_part, nullptr);
    EXPECT_NE(pc->serial_part, nullptr);
    // The refusing callback has to go before port_release_cards(), or the release would meet the
    // same -EBUSY. It is found by the same pair of functions that registered it.
    ASSERT_EQ(enor_unregister_cb(init_ok, cleanup_busy), 0);
    port_release_cards();
    EXPECT_TRUE(nothing_left());
}

// ---- the format record

struct qf_case {
    // One stored header and what format_check must make of it: version, crcs and bytes are the
    // input, the remaining fields the expected settings.
    u16 version;
    bool crcs;
    u8 bytes[9]; // bytes 44 to 52 before the data CRC is set (when crcs)
    u8 boot;
    u32 rom;
    int decc; // -1: the device's default
};

// Starts each test with a two-controller 0x41 card up, whose default DECC flag is 1. qf_ points
// into the listed card, so it must not be used after down().
class v2_qformat : public v2_port
{
  protected:
    void SetUp() override
    {
        v2_port::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so it has to be
        // looked for here before a card is added.
        if (HasFatalFailure()) return;
        ASSERT_NE(add_card(0x41, 2), nullptr);
        ASSERT_EQ(up(0x41), 0);
        ASSERT_EQ(init_rc, 0);
        qf_ = &card()->qf;
        // Asked only after the bring-up, because the check opens a partition of drive 0.
        nor_ok_ = gen2_nor_table();
    }

    // A header of `version` with good CRCs over its bytes 44 to 48, stored
    // in the card's partition 7.
    void store(u16 id, u16 version, const u8 *b44, bool crcs = true)
    {
        // The record is as long as the card's own buffer and zero except for id at 0, version at
        // 2, a time word at 4, header CRC at 40, five data bytes at 44 and data CRC at 49. Only
        // five bytes of b44 are read.
        std::vector<u8> rec(qf_->len, 0);
        memcpy(&rec[0], &id, 2);
        memcpy(&rec[2], &version, 2);
        u32 t = 1234;
        memcpy(&rec[4], &t, 4);
        memcpy(&rec[44], b44, 5);
        if (crcs) {
            // The header CRC covers bytes 0 to 39 and the data CRC bytes 44 to 48. Neither range
            // includes a CRC field, so both can be computed before either is stored. The copies
            // use memcpy because offset 49 is not aligned.
            u32 h = crc32_seed0(rec.data(), 40), d = crc32_seed0(&rec[44], 5);
            memcpy(&rec[40], &h, 4);
            memcpy(&rec[49], &d, 4);
        }
        ASSERT_EQ(enor_write(qf_->qf_part, rec.data(), 0, rec.size()), 0);
    }

    port_qformat *qf_ = nullptr;
    bool nor_ok_ = false;
};
// A macro rather than a function, because GTEST_SKIP returns from the function it stands in and
// must therefore end the test body itself.
#define NEEDS_GEN2_NOR()                                                                           \
    if (!nor_ok_) GTEST_SKIP() << "the NOR layer has not this generation's table yet"

TEST_F(v2_qformat, ABlankRecordGetsAVersion4HeaderInMemoryOnly)
{
    const u8 *h = qf_->buf;
    EXPECT_TRUE(log_.contains("INFO. Drive 'a' Zero qformat buffer"));
    EXPECT_EQ(h[2] | h[3] << 8, 4);
    u32 hc, dc;
    memcpy(&hc, h + 40, 4);
    memcpy(&dc, h + 49, 4);
    EXPECT_EQ(hc, crc32_seed0(h, 40));
    EXPECT_EQ(dc, crc32_seed0(h + 44, 5));
    EXPECT_EQ(h[48], 1); // 0x41's default DECC flag
    u8 nor[64];
    // Read back through the partition, not from qf_->buf: 64 bytes cover the whole header up to
    // its data CRC at 52, and all are still zero.
    ASSERT_EQ(enor_read(qf_->qf_part, nor, 0, sizeof(nor)), 0);
    for (u8 b : nor)
        EXPECT_EQ(b, 0);
}

TEST_F(v2_qformat, EachVersionKeepsItsSettingsWhereItsTableSays)
{
    NEEDS_GEN2_NOR();
    // Version 1 ignores its bytes. Version 2 has DECC in byte 48 (5). Version 3 has boot in byte
    // 44 and the ROM revision from byte 45. Version 4 has the revision from byte 44 and flags in
    // byte 48, boot in bit 1 and DECC in bit 0, so 3 gives boot 1 and DECC 1.
    const qf_case cases[] = {
        {1, false, {9, 9, 9, 9, 9, 9}, 0, 0, -1},
        {2, true, {1, 2, 3, 4, 5}, 0, 0, 5},
        {3, true, {1, 7, 0, 0, 0}, 1, 7, -1},
        {4, true, {7, 0, 0, 0, 3}, 1, 7, 1},
        {4, true, {0x10, 0, 0, 0, 0}, 0, 16, 0},
    };
    for (const qf_case &k : cases) {
        SCOPED_TRACE(k.version);
        store(0, k.version, k.bytes, k.crcs);
        // 9 is no expected result, so a flag that format_check left untouched would show, also
        // where the device's default is due.
        qf_->decc_flag = 9;
        ASSERT_EQ(format_check(qf_, 0), 0);
        EXPECT_EQ(qf_->boot_flag, k.boot);
        EXPECT_EQ(qf_->rom_revision, k.rom);
        EXPECT_EQ(qf_->decc_flag, k.decc < 0 ? 1 : k.decc);
    }
}

TEST_F(v2_qformat, RejectedRecords)
{
    NEEDS_GEN2_NOR();
    const u8 b[5] = {0, 0, 0, 0, 1};
    // One wrong field at a time: an id other than 0, a version above 4, and version 0. The CRCs
    // are good in each, so they are not the cause of the refusal.
    struct row {
        u16 id, version;
    } rows[] = {{1, 4}, {0, 5}, {0, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        store(r.id, r.version, b);
        EXPECT_EQ(format_check(qf_, 0), -EINVAL);
    }
    EXPECT_TRUE(log_.contains("Invalid qformat record id 1, CRC 0x"));
    EXPECT_TRUE(log_.contains("Byte Dump for PORT QFORMAT-HDR(len: 44)."));
    EXPECT_TRUE(log_.contains("Invalid qformat version 0"));
    // A data CRC that does not match.
    store(0, 4, b);
    u8 bad = 0x55;
    ASSERT_EQ(enor_read(qf_->qf_part, qf_->buf, 0, qf_->len), 0);
    // Byte 50 lies inside the stored data CRC (49 to 52). XOR with a nonzero value is sure to
    // change it, while the data and the header CRC stay good.
    qf_->buf[50] ^= bad;
    ASSERT_EQ(enor_write(qf_->qf_part, qf_->buf, 0, qf_->len), 0);
    EXPECT_EQ(format_check(qf_, 0), -EINVAL);
}

TEST_F(v2_qformat, AnUpdateWritesFlagsAndReadsBackTheSame)
{
    NEEDS_GEN2_NOR();
    ASSERT_EQ(port_update_vf(qf_, 1, 7, 0), 0);
    u8 nor[64];
    ASSERT_EQ(enor_read(qf_->qf_part, nor, 0, sizeof(nor)), 0);
    // Boot 1 and DECC 0 make the flag byte 1 << 1 | 0 = 2.
    EXPECT_EQ(nor[48], 2);
    EXPECT_EQ(nor[44], 7);
    // Spoiling the values in memory forces the ones checked below to come from the record in NOR.
    qf_->boot_flag = 9;
    qf_->rom_revision = 9;
    qf_->decc_flag = 9;
    ASSERT_EQ(format_check(qf_, 0), 0);
    EXPECT_EQ(qf_->boot_flag, 1);
    EXPECT_EQ(qf_->rom_revision, 7u);
    EXPECT_EQ(qf_->decc_flag, 0);
}

// The option ROM's revision is the format record's when the partition holds
// the signature.
TEST_F(v2_qformat, OptionRomRevision)
{
    NEEDS_GEN2_NOR();
    ASSERT_EQ(port_update_vf(qf_, 0, 7, 1), 0);
    // cards_ keeps the model across down(), so its NOR contents, with the revision just written,
    // are there for the next bring-up.
    ncxcard::gen2_card *c = cards_.back().get();
    down();
    log_ = plat::log_capture();
    ASSERT_EQ(up(0x41), 0);
    ASSERT_EQ(init_rc, 0);
    EXPECT_TRUE(log_.contains("Option ROM rev 7."));
    down();
    log_ = plat::log_capture();
    const u8 none[2] = {0, 0};
    // Overwrites the first two bytes of the option ROM partition. The format record still says 7,
    // so the changed message depends on the signature alone.
    nor_load(c, ncx_hw::gw2::NORP_OPTION_ROM, 0, none, 2);
    ASSERT_EQ(up(0x41), 0);
    ASSERT_EQ(init_rc, 0);
    EXPECT_TRUE(log_.contains("Option ROM rev not present."));
}

TEST_F(v2_qformat, DieIdsPersistAndReadBack)
{
    NEEDS_GEN2_NOR();
    port_card *pc = card();
    memset(pc->dieid[0], 0x5A, DIEID_TABLE_SIZE);
    ASSERT_EQ(erase_write_dieid(&pc->qf), 0);
    // 0x8000 is the partition's whole erase block: the 0xFF after the table shows that the block
    // was erased before the table was written.
    std::vector<u8> back(0x8000);
    ASSERT_EQ(enor_read(pc->qf.dieid_part, back.data(), 0, back.size()), 0);
    for (size_t i = 0; i < back.size(); i++)
        ASSERT_EQ(back[i], i < DIEID_TABLE_SIZE ? 0x5A : 0xFF) << i;
}

// ---- serial and OEM records

TEST_F(v2_port, SerialRecordOfAnUnknownVersionIsRefusedAfterItsVersion)
{
    ncxcard::gen2_card *c = add_card(0x40);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(up(0x40), 0);
    ASSERT_EQ(init_rc, 0);
    if (!gen2_nor_table()) GTEST_SKIP() << "the NOR layer has not this generation's table yet";
    // Starting from the factory's contents keeps the OEM record at 0x7000, which the erase in
    // write_serial_info would otherwise lose. Only the version, low byte first, becomes 6.
    std::vector<u8> part = factory_serial_info(c);
    part[0] = 6;
    part[1] = 0;
    write_serial_info(part);
    otp_record r;
    // The fill pattern shows how far otp_get reads: the version is replaced, but byte 2 right
    // after it keeps 0xAB.
    memset(&r, 0xAB, sizeof(r));
    EXPECT_EQ(otp_get(0, &r), -ENODATA);
    EXPECT_EQ(r.version, 6);
    EXPECT_EQ(r.raw[2], 0xAB);
}

TEST(v2_records, SerialRecordVersions)
{
    // Version 4 with a good CRC: 0, and the CRC field left zero.
    otp_record r{};
    r.version = 4;
    memcpy(r.v2.serial_number, "S4SERIAL", 8);
    r.v2.temp_calib = 12;
    // Computed while the field is still zero from the initializer, so the check must clear the
    // field before summing again, which is why it reads zero afterwards.
    r.v2.crc = crc32_seed0(&r, OTP_V2_LEN);
    EXPECT_EQ(check_otp_crc(nullptr, 0, &r), 0);
    EXPECT_EQ(r.v2.crc, 0u);
    EXPECT_EQ(get_temp_calib(&r), 12);
    // Version 5: 1228 bytes, CRC at 1223; the serial number is the top
    // assembly's.
    otp_record v5{};
    v5.version = 5;
    memcpy(v5.v5.ta_serial, "TOPSERIAL", 9);
    memcpy(v5.v5.bb_serial, "BASESERIAL", 10);
    v5.v5.temp_calib = 3;
    // The CRC occupies bytes 1223 to 1226, inside the 1228 bytes summed, so it must be zero when
    // the sum is taken and stored only afterwards.
    u32 crc = crc32_seed0(&v5, 1228);
    memcpy(v5.raw + 1223, &crc, 4);
    EXPECT_EQ(check_otp_crc(nullptr, 0, &v5), 0);
    char sn[17] = {};
    get_serial_number(&v5, sn, sizeof(sn));
    EXPECT_STREQ(sn, "TOPSERIAL");
    EXPECT_EQ(get_temp_calib(&v5), 3);
    // Version 1 has no calibration; version 6 is not this generation's.
    otp_record v1{};
    v1.version = 1;
    v1.v2.temp_calib = 5; // bytes past a version-1 record
    EXPECT_EQ(get_temp_calib(&v1), 0);
    v1.version = 6;
    EXPECT_EQ(check_otp_crc(nullptr, 0, &v1), -ENODATA);
}

TEST(v2_records, OemRecordVersions)
{
    // The serial is 16 characters wide, so "OEMSER" comes back with ten spaces after it; version 1
    // has no serial and gives an empty string.
    struct row {
        u16 version;
        const char *serial;
        u32 oui24, crc;
    } rows[] = {
        {1, "", 0, 0x11111111},
        {2, "OEMSER          ", 0, 0x22222222},
        {3, "OEMSER          ", 0x00A0B0, 0x33333333},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.version);
        u8 rec[OEM_NOR_RECORD_LEN] = {};
        memcpy(rec, &w.version, 2);
        memcpy(rec + 2, "ABC", 3); // vendor
        // The fields move with the version. Offset 150 is the CRC in version 1 and the serial from
        // version 2 on; offset 166 is the CRC in version 2 but the OUI in version 3, which pushes
        // the CRC to 170.
        u32 c1 = 0x11111111, c2 = 0x22222222, oui = 0x00A0B0, c3 = 0x33333333;
        if (w.version == 1) memcpy(rec + 150, &c1, 4);
        if (w.version >= 2) memcpy(rec + 150, "OEMSER", 6);
        if (w.version == 2) memcpy(rec + 166, &c2, 4);
        if (w.version == 3) {
            memcpy(rec + 166, &oui, 4);
            memcpy(rec + 170, &c3, 4);
        }
        // Left uninitialized on purpose of the checks below: the conversion has to set the empty
        // serial and the zero OUI itself for versions without them.
        oem_info o;
        ASSERT_EQ(oem_conv_nor_to_oem(&o, rec), 0);
        EXPECT_STREQ(o.vendor, "ABC     ");
        EXPECT_STREQ(o.serial, w.serial);
        EXPECT_EQ(o.oui24, w.oui24);
        EXPECT_EQ(o.crc, w.crc);
    }
    // The first byte is the low half of the version, so this is an otherwise empty record of
    // version 4, one past the last known.
    u8 rec[OEM_NOR_RECORD_LEN] = {4};
    oem_info o;
    EXPECT_EQ(oem_conv_nor_to_oem(&o, rec), -EINVAL);
}

// The card's serial number is the OEM record's (version 2, as the factory
// writes it); the OEM texts are padded to their widths.
TEST_F(v2_port, SerialNumberAndOemInformationOfTheCard)
{
    ncxcard::gen2_card *c = add_card(0x40);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(up(0x40), 0);
    ASSERT_EQ(init_rc, 0);
    if (!gen2_nor_table()) GTEST_SKIP() << "the NOR layer has not this generation's table yet";
    port_card *pc = card();
    EXPECT_EQ(pc->oem.version, 2);
    EXPECT_EQ(pc->otp_valid, 1);
    // Compared with the model's own image, so the expected number does not pass through the NOR
    // layer under test.
    EXPECT_EQ(std::string(pc->serial), c->img().get("serial"));
    EXPECT_STREQ(pc->oem.vendor, "NCX     ");
    EXPECT_TRUE(log_.contains("Drive 'a' top assembly serial no " + c->img().get("serial")));
}

} // namespace
