// The records against a model card's NOR: the factory's records read back
// through the driver, the serial and OEM readers, the format record and
// die-id persistence.
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "card_info.h"
#include "oem_info.h"
#include "port_qformat.h"
#include "records_fixture.h"
#include "tsr_otp.h"

using namespace ncxv3;
using ncx_test::records_nor;

namespace
{
constexpr u64 serial_info_nor = 0x180000;

std::string padded(const std::string &s, size_t width)
{
    return s + std::string(width - s.size(), ' ');
}
} // namespace

// A fresh card carries a serial record whose CRC holds and whose serial
// number is the factory's, an OEM record with the same serial number, and
// die ids that pass the complement test.
TEST_F(records_nor, FactoryRecordsReadBack)
{
    ASSERT_FALSE(serial_.empty());
    EXPECT_EQ(model_->img().get("serial"), serial_);

    otp_record otp;
    ASSERT_EQ(otp_get(drive, &otp), 0);
    EXPECT_EQ(otp.version, 5);
    EXPECT_EQ(check_otp_crc(nullptr, drive, &otp), 0);
    char sn[17];
    get_serial_number(&otp, sn, sizeof(sn));
    EXPECT_EQ(sn, serial_);
    EXPECT_NE(get_oem_part_number(otp.v5.ta_part_number, nullptr, nullptr), nullptr);

    u8 raw[OEM_NOR_LEN];
    ASSERT_EQ(oem_read_from_nor(drive, raw), 0);
    oem_info oi;
    ASSERT_EQ(oem_conv_nor_to_oem(&oi, raw), 0);
    EXPECT_EQ(oi.version, 2);
    EXPECT_EQ(std::string(oi.serial), padded(serial_, OEM_SERIAL_LEN));
    EXPECT_EQ(std::string(oi.product), "NCX Flash Card  ");

    // Controller 0's 12 slices: 16 entries of 32 bytes each, id and complement.
    const card_info_entry *row = get_card_info_table_entry(0x04000000, CARD_FAMILY_CURRENT);
    std::vector<u8> ids = read_part(QF_PART_DIEID, 0, 12 * QF_DIEID_BYTES_PER_SLICE);
    unsigned half = row->dieid_len / 2;
    for (size_t e = 0; e < ids.size() / 32; e++) {
        const u8 *ent = &ids[e * 32];
        for (unsigned i = 0; i < half; i++)
            ASSERT_EQ(ent[i] ^ ent[half + i], 0xff) << e;
    }
    u8 want[16];
    ncxcard::gen3_factory_die_id(serial_, 0, 3, 2, 1, want, half);
    EXPECT_EQ(memcmp(&ids[3 * 512 + (2 * 4 + 1) * 32], want, half), 0);
}

// A second preparation keeps the card as it is; two cards differ.
TEST_F(records_nor, FactoryFormatsOnce)
{
    u16 v = 0x1234;
    nor_->load(serial_info_nor + 2, &v, sizeof(v)); // a later change to the record
    EXPECT_EQ(ncxcard::gen3_factory_prepare(*model_), serial_);
    u16 now;
    nor_->inspect(serial_info_nor + 2, &now, sizeof(now));
    EXPECT_EQ(now, 0x1234);

    std::string why;
    auto other = ncxcard::gen3_card::create({}, &why);
    ASSERT_TRUE(other) << why;
    std::string serial2 = ncxcard::gen3_factory_prepare(*other);
    EXPECT_FALSE(serial2.empty());
    EXPECT_NE(serial2, serial_);
}

TEST_F(records_nor, OtpGetByVersion)
{
    struct {
        u16 version;
        int rc;
        size_t len; // bytes read into the buffer
    } cases[] = {
        {1, 0, OTP_V1_LEN}, {4, 0, OTP_V2_LEN}, {6, 0, OTP_V5_LEN},
        {0, -ENODATA, 2},   {7, -ENODATA, 2},   {0xffff, -ENODATA, 2},
    };
    enor_handle h = open_part(OTP_PART_SERIAL_INFO);
    std::vector<u8> rec(OTP_RECORD_LEN);
    for (size_t i = 0; i < rec.size(); i++)
        rec[i] = (u8)(i + 1);
    for (auto &c : cases) {
        memcpy(rec.data(), &c.version, 2);
        nor_->erase_raw(serial_info_nor, 0x80000);
        nor_->load(serial_info_nor, rec.data(), rec.size());
        u32 reads = h->stats.read_ops;
        std::vector<u8> buf(OTP_RECORD_LEN + 8, 0xee);
        EXPECT_EQ(otp_get(drive, buf.data()), c.rc) << c.version;
        EXPECT_EQ(h->stats.read_ops - reads, c.rc ? 1u : 2u) << c.version;
        EXPECT_EQ(memcmp(buf.data(), rec.data(), c.len), 0) << c.version;
        EXPECT_EQ(buf[c.len], 0xee) << c.version;
    }
    enor_close(h);
}

TEST_F(records_nor, OemReadByVersion)
{
    u8 rec[OEM_NOR_LEN];
    memset(rec, 'x', sizeof(rec));
    for (u16 v : {1, 2, 0, 3, 0xffff}) {
        memcpy(rec, &v, 2);
        nor_->erase_raw(serial_info_nor, 0x80000); // a normal partition: erase before rewriting
        write_part(OTP_PART_SERIAL_INFO, OEM_NOR_OFFSET, rec, sizeof(rec));
        u8 buf[OEM_NOR_LEN] = {};
        int want = v == 1 || v == 2 ? 0 : -EINVAL;
        EXPECT_EQ(oem_read_from_nor(drive, buf), want) << v;
        if (!want) {
            EXPECT_EQ(memcmp(buf, rec, sizeof(rec)), 0);
        }
    }
    // No NOR on the drive.
    take_down();
    u8 buf[OEM_NOR_LEN];
    EXPECT_EQ(oem_read_from_nor(drive, buf), -ENODEV);
    otp_record otp;
    EXPECT_EQ(otp_get(drive, &otp), -ENODEV);
}

// ---- the format record

class qformat_nor : public records_nor
{
  protected:
    void SetUp() override
    {
        records_nor::SetUp();
        if (HasFatalFailure()) return;
        qf_.qf_part = open_part(QF_PART_QFORMAT);
        qf_.dieid_part = open_part(QF_PART_DIEID);
        enor_part_params pp;
        ASSERT_EQ(enor_getparams(qf_.qf_part, &pp), 0);
        qf_.len = (u32)pp.usable;
        ASSERT_EQ(qf_.len, 524248u);
        buf_.assign(qf_.len, 0);
        qf_.buf = buf_.data();
        qf_.serial = serial_.c_str();
        qf_.name = "a";
        qf_.device_id = 0x50;
        qf_.current_family = 1;
        qf_.slices = 12;
    }

    void TearDown() override
    {
        port_ignore_qformat_err = 0;
        records_nor::TearDown();
    }

    // A version-2 header with good CRCs before `mutate`, and data behind it.
    std::vector<u8> record(u8 boot, u32 rom, void (*mutate)(qformat_port_hdr &) = nullptr)
    {
        std::vector<u8> r(qf_.len, 0);
        for (size_t i = QF_PORT_HDR_LEN; i < 4096; i++)
            r[i] = (u8)(i * 7);
        qformat_port_hdr h{};
        h.version = QF_VERSION;
        h.time = 1234;
        h.hdr_crc = tsr_crc32_le(0, &h, 40);
        h.boot_flag = boot;
        h.rom_revision = rom;
        h.data_crc = tsr_crc32_le(0, (u8 *)&h + 44, 5);
        if (mutate) mutate(h);
        memcpy(r.data(), &h, sizeof(h));
        return r;
    }

    void store(const std::vector<u8> &r) { write_part(QF_PART_QFORMAT, 0, r.data(), r.size()); }
    // Only the header of `r`, over a record whose rest is already r's: a
    // whole record is half a megabyte of NOR programmed word by word.
    void store_header(const std::vector<u8> &r)
    {
        enor_part_params pp;
        ASSERT_EQ(enor_getparams(qf_.qf_part, &pp), 0);
        u64 len = (sizeof(qformat_port_hdr) + pp.write_unit - 1) / pp.write_unit * pp.write_unit;
        ASSERT_LE(len, r.size());
        write_part(QF_PART_QFORMAT, 0, r.data(), len);
    }

    qformat_port_hdr hdr_in(const u8 *p)
    {
        qformat_port_hdr h;
        memcpy(&h, p, sizeof(h));
        return h;
    }

    // The header is version 2 with both CRCs right.
    void expect_valid_hdr(const u8 *p, u8 boot, u32 rom)
    {
        qformat_port_hdr h = hdr_in(p);
        EXPECT_EQ(h.record_id, 0);
        EXPECT_EQ(h.version, QF_VERSION);
        EXPECT_EQ(h.hdr_crc, tsr_crc32_le(0, p, 40));
        EXPECT_EQ(h.data_crc, tsr_crc32_le(0, p + 44, 5));
        EXPECT_EQ(h.boot_flag, boot);
        EXPECT_EQ(h.rom_revision, rom);
        for (int i = 8; i < 40; i++)
            EXPECT_EQ(p[i], 0) << i;
    }

    port_qformat qf_{};
    std::vector<u8> buf_;
};

// A card whose format record was never written reads as zeros: the header is
// rebuilt in memory only.
TEST_F(qformat_nor, NeverWrittenIsRebuiltInMemory)
{
    ncxcommon::default_severity = 7;
    plat::log_capture log;
    qf_.boot_flag = 9;
    EXPECT_EQ(format_check(&qf_, drive), 0);
    EXPECT_TRUE(log.contains("SN " + serial_ + ": INFO. Drive 'a' Zero qformat buffer"));
    EXPECT_EQ(qf_.boot_flag, 0);
    EXPECT_EQ(qf_.rom_revision, 0u);
    expect_valid_hdr(qf_.buf, 0, 0);
    EXPECT_EQ(qf_.qf_part->stats.write_ops, 0u);
}

// A zero header over a scheduler part that holds data: the next write stores
// the rebuilt header with the old scheduler part.
TEST_F(qformat_nor, ZeroHeaderKeepsTheSchedulerPart)
{
    std::vector<u8> r = record(0, 0);
    memset(r.data(), 0, QF_PORT_HDR_LEN);
    store(r);
    clock_.advance_ms(5000);
    EXPECT_EQ(format_check(&qf_, drive), 0);
    expect_valid_hdr(qf_.buf, 0, 0);
    EXPECT_EQ(
        memcmp(qf_.buf + QF_PORT_HDR_LEN, r.data() + QF_PORT_HDR_LEN, qf_.len - QF_PORT_HDR_LEN),
        0);
    std::vector<u8> before = read_part(QF_PART_QFORMAT, 0, QF_PORT_HDR_LEN + 1);
    EXPECT_EQ(memcmp(before.data(), r.data(), QF_PORT_HDR_LEN), 0); // NOR untouched

    ASSERT_EQ(write_qformat(&qf_), 0);
    std::vector<u8> after = read_part(QF_PART_QFORMAT, 0, qf_.len);
    EXPECT_EQ(after, buf_);
    EXPECT_EQ(format_check(&qf_, drive), 0);
}

TEST_F(qformat_nor, RecordChecks)
{
    struct tcase {
        const char *what;
        void (*mutate)(qformat_port_hdr &);
        int rc;
        const char *log; // expected line; "%hdr"/"%data": the computed CRC goes there
    } cases[] = {
        {"valid", nullptr, 0, nullptr},
        {"version 1, any CRC",
         [](qformat_port_hdr &h) {
             h.version = 1;
             h.hdr_crc ^= 1;
             h.data_crc ^= 1;
         },
         0, nullptr},
        {"bad data CRC", [](qformat_port_hdr &h) { h.data_crc ^= 0x100; }, -EINVAL, "%data"},
        {"bad header CRC", [](qformat_port_hdr &h) { h.hdr_crc ^= 0x100; }, -EINVAL, "%hdr"},
        {"version 3, good header CRC",
         [](qformat_port_hdr &h) {
             h.version = 3;
             h.hdr_crc = tsr_crc32_le(0, &h, 40);
         },
         -EINVAL, "%hdr"},
        {"version 0", [](qformat_port_hdr &h) { h.version = 0; }, -EINVAL,
         "Invalid qformat version 0"},
        {"record id 1",
         [](qformat_port_hdr &h) {
             h.record_id = 1;
             h.version = 0;
         },
         -EINVAL, "%zero"},
    };
    store(record(1, 0x01020304)); // the cases differ in the header only
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> r = record(1, 0x01020304, c.mutate);
        store_header(r);
        u32 writes = qf_.qf_part->stats.write_ops;
        qf_.boot_flag = 7;
        qf_.rom_revision = 7;
        plat::log_capture log;
        EXPECT_EQ(format_check(&qf_, drive), c.rc);
        EXPECT_EQ(qf_.qf_part->stats.write_ops, writes); // the check never writes
        qformat_port_hdr h = hdr_in(r.data());
        if (!c.rc) {
            bool v2 = h.version == 2;
            EXPECT_EQ(qf_.boot_flag, v2 ? 1 : 0);
            EXPECT_EQ(qf_.rom_revision, v2 ? 0x01020304u : 0u);
            EXPECT_EQ(log.count("CRITICAL"), 0u);
            continue;
        }
        std::string want = c.log;
        if (want[0] == '%') {
            u32 computed = want == "%hdr"    ? tsr_crc32_le(0, r.data(), 40)
                           : want == "%data" ? tsr_crc32_le(0, r.data() + 44, 5)
                                             : 0;
            char line[200];
            snprintf(line, sizeof(line),
                     "Invalid qformat record id %d, CRC 0x%x, version %d, data CRC 0x%x",
                     h.record_id, h.hdr_crc, h.version, computed);
            want = line;
            EXPECT_TRUE(log.contains("Byte Dump for PORT QFORMAT-HDR(len: 44)."));
            EXPECT_TRUE(log.contains("Byte Dump for PORT QFORMAT-DATA(len: 9)."));
        }
        EXPECT_TRUE(log.contains("SN " + serial_ + ": CRITICAL. Drive 'a' " + want))
            << want << "\n"
            << ::testing::PrintToString(log.texts());
    }
}

// With the tunable set, a rejected record is rewritten with a fresh header
// and the rest as read; other device ids and an invalid version still fail.
TEST_F(qformat_nor, IgnoreQformatErrorRewrites)
{
    port_ignore_qformat_err = 1;
    std::vector<u8> r = record(1, 5, [](qformat_port_hdr &h) { h.data_crc ^= 1; });
    store(r);
    plat::log_capture log;
    EXPECT_EQ(format_check(&qf_, drive), 0);
    EXPECT_TRUE(log.contains("Ignoring qformat error, and resetting it to default"));
    EXPECT_EQ(qf_.boot_flag, 0);
    std::vector<u8> now = read_part(QF_PART_QFORMAT, 0, qf_.len);
    expect_valid_hdr(now.data(), 0, 0);
    EXPECT_EQ(
        memcmp(now.data() + QF_PORT_HDR_LEN, r.data() + QF_PORT_HDR_LEN, qf_.len - QF_PORT_HDR_LEN),
        0);

    // The rewrite kept the rest of r (checked above).
    store_header(r);
    qf_.device_id = 0x44;
    EXPECT_EQ(format_check(&qf_, drive), -EINVAL);
    qf_.device_id = 0x31;
    store_header(record(0, 0, [](qformat_port_hdr &h) { h.version = 0; }));
    EXPECT_EQ(format_check(&qf_, drive), -EINVAL);
}

TEST_F(qformat_nor, Updates)
{
    store(record(1, 0x77));
    ASSERT_EQ(format_check(&qf_, drive), 0);
    u32 writes = qf_.qf_part->stats.write_ops;
    EXPECT_EQ(port_update_boot_flag(&qf_, 1), 0);
    EXPECT_EQ(qf_.qf_part->stats.write_ops, writes);

    EXPECT_EQ(port_update_boot_flag(&qf_, 2), 0);
    EXPECT_EQ(qf_.boot_flag, 2);
    std::vector<u8> now = read_part(QF_PART_QFORMAT, 0, QF_PORT_HDR_LEN + 1);
    expect_valid_hdr(now.data(), 2, 0x77);

    // A refused write leaves the cached flag and NOR as they were.
    enor_ioctl_req req{ENOR_IOCTL_SET_OPTIONS, ENOR_IOCTL_VERSION, 0};
    ASSERT_EQ(enor_ioctl(qf_.qf_part, &req), 0);
    plat::log_capture log;
    EXPECT_EQ(port_update_boot_flag(&qf_, 3), -1);
    EXPECT_TRUE(log.contains("Configure: Write failed. rc=-1"));
    EXPECT_EQ(qf_.boot_flag, 2);
    EXPECT_EQ(read_part(QF_PART_QFORMAT, 0, QF_PORT_HDR_LEN + 1), now);
    EXPECT_EQ(port_update_qf(&qf_, 3, 4, 1), -1);
}

TEST_F(qformat_nor, NoCard)
{
    plat::log_capture log;
    EXPECT_EQ(format_check(nullptr, 5), -ENODEV);
    EXPECT_TRUE(log.contains("Internal Error: No such device 5"));
}

TEST_F(qformat_nor, DieIdPersistence)
{
    std::vector<u8> table(QF_DIEID_TABLE_LEN);
    for (size_t i = 0; i < table.size(); i++)
        table[i] = (u8)(i * 13 + 1);
    qf_.dieid_table = table.data();
    ASSERT_EQ(erase_write_dieid(&qf_), 0);
    std::vector<u8> part = read_part(QF_PART_DIEID, 0, 0x80000);
    EXPECT_TRUE(std::equal(table.begin(), table.end(), part.begin()));
    for (size_t i = table.size(); i < part.size(); i += 4096)
        ASSERT_EQ(part[i], 0xff) << i; // the rest of the block stays erased

    plat::log_capture log;
    nor_->fail_programs(1);
    EXPECT_EQ(erase_write_dieid(&qf_), -1);
    EXPECT_TRUE(log.contains("Configure: DIEID partition write failed. rc=-1"));

    // The V1 length (slices x 512) is not an erase block of this NOR.
    qf_.current_family = 0;
    qf_.slices = 16;
    EXPECT_EQ(erase_write_dieid(&qf_), -EINVAL);
    EXPECT_TRUE(log.contains("Configure: DIEID partition erase failed. rc=-22"));
}

TEST(Records, AlignedHeap)
{
    u8 *p = (u8 *)tsr_kzalloc_aligned(300, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(p[i], 0);
    tsr_kfree_aligned(p);
    p = (u8 *)tsr_kmalloc_aligned(16, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    tsr_kfree_aligned(p);
}

// ---- a card image folder: the factory's records survive a restart

class records_image : public records_nor
{
  protected:
    static std::string dir()
    {
        return (std::filesystem::temp_directory_path() /
                ("ncx-records-" + std::to_string(getpid())))
            .string();
    }
    std::string image_dir() override { return dir(); }
    static void SetUpTestSuite() { std::filesystem::remove_all(dir()); }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir()); }
};

TEST_F(records_image, SerialSurvivesRestart)
{
    std::string first = serial_;
    ASSERT_FALSE(first.empty());
    take_down();
    model_.reset();

    std::string why;
    ncxcard::gen3_config cfg;
    cfg.image_dir = dir();
    model_ = ncxcard::gen3_card::create(cfg, &why);
    ASSERT_TRUE(model_) << why;
    EXPECT_EQ(ncxcard::gen3_factory_prepare(*model_), first);
    ASSERT_EQ(model_->attach(), 0);
    bring_up();
    otp_record otp;
    ASSERT_EQ(otp_get(drive, &otp), 0);
    char sn[17];
    get_serial_number(&otp, sn, sizeof(sn));
    EXPECT_EQ(sn, first);
}
