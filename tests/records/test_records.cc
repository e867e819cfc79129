// The card's records: tables, serial and OEM records, the NOR copies and the gateway list.

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "card_info.h"
#include "tsr_crc32.h"
#include "oem_info.h"
#include "plat/log.h"
#include "tsr_otp.h"
#include "port_qformat.h"
#include "records_fixture.h"
#include "gw.h"
#include "port_card.h"

// CRC-32 and the card information table.
using namespace ncxv3;

namespace
{
// Bit by bit, as the polynomial says.
u32 crc_ref(u32 crc, const u8 *p, size_t len)
{
    // The value passed in is the running state and comes back without any inversion, so a zero
    // length returns crc unchanged and the result of one call can seed the next.
    while (len--) {
        crc ^= *p++;
        // The low bit decides each step: if it is set, the shifted value is combined with the
        // reflected polynomial, otherwise it is only shifted. Eight steps use up one input byte,
        // lowest bit first.
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
    }
    return crc;
}
} // namespace

TEST(Crc32, KnownValues)
{
    EXPECT_EQ(tsr_crc32_le(0, "abc", 3), 0xCA6598D0u);
    // The common CRC-32 starts from all ones and inverts its result. The function does neither, so
    // both happen here at the call.
    EXPECT_EQ(~tsr_crc32_le(0xFFFFFFFF, "123456789", 9), 0xCBF43926u); // the common CRC-32
    EXPECT_EQ(tsr_crc32_le(0x12345678, "abc", 0), 0x12345678u);
    // With zero length the pointer must not be read at all, so a null one has to give the seed
    // back.
    EXPECT_EQ(tsr_crc32_le(0x12345678, nullptr, 0), 0x12345678u);
}

// Every alignment and length around the 64-byte and 8-byte steps gives the
// reference result; feeding in two pieces equals one call.
TEST(Crc32, AnyAlignmentAndLength)
{
    // The 64-byte alignment makes `off` the true misalignment, so the loop below meets each
    // position within a 64-byte block. The furthest byte read is 71 + 300 = 371, inside the 512.
    alignas(64) u8 buf[512];
    for (size_t i = 0; i < sizeof(buf); i++)
        buf[i] = (u8)(i * 131 + 7);
    for (size_t off = 0; off < 72; off++) {
        for (size_t len : {1, 7, 8, 9, 63, 64, 65, 130, 300}) {
            u32 want = crc_ref(0x5a5a5a5a, buf + off, len);
            ASSERT_EQ(tsr_crc32_le(0x5a5a5a5a, buf + off, len), want) << off << " " << len;
            // The cut falls at a third of the length, which also tests an empty first piece:
            // length 1 gives 0 + 1, length 8 gives 2 + 6, length 300 gives 100 + 200. The second
            // call then mostly starts at a different alignment from the first.
            size_t cut = len / 3;
            u32 part = tsr_crc32_le(0x5a5a5a5a, buf + off, cut);
            ASSERT_EQ(tsr_crc32_le(part, buf + off + cut, len - cut), want) << off << " " << len;
        }
    }
}

// The lookup must match the whole 32-bit id: 0xFF000001 finds nothing although 0xFF000000 is row
// 0. An id without a row gives null, so callers have to test the result before using it.
TEST(CardInfo, Lookup)
{
    struct {
        u32 dbid;
        int row; // -1: none
        const char *name;
    } cases[] = {
        {0xFF000000, 0, "numonyx-gw3f2"},
        {0xF0000000, 2, "numonyx-gw3f2"},
        {0x00000000, 8, "unknown"},
        {0x06000000, 16, "samsung_21nm_v2_mlc_odp"},
        {0x10000000, 21, "Micron-mlc-chop-20nm-odp"},
        {0x03000000, -1, nullptr},
        {0x12000000, -1, nullptr},
        {0xFF000001, -1, nullptr},
    };
    for (auto &c : cases) {
        const card_info_entry *e = get_card_info_table_entry(c.dbid, CARD_FAMILY_CURRENT);
        // A row of -1 expects null, and the loop moves on here because the checks below
        // dereference the entry.
        if (c.row < 0) {
            EXPECT_EQ(e, nullptr) << std::hex << c.dbid;
            continue;
        }
        // The address is compared, not just the contents: rows 0 and 2 share a part name, so the
        // name alone could not tell which row was found.
        ASSERT_EQ(e, &cardinfo[c.row]) << std::hex << c.dbid;
        EXPECT_STREQ(e->part_name, c.name);
        EXPECT_EQ(e->dbid, c.dbid);
    }
    // The family letter is not compared.
    EXPECT_EQ(get_card_info_table_entry(0x01000000, 'x'), &cardinfo[9]);
    // Every row but the default one is reachable by its key.
    for (int i = 1; i < CARD_INFO_ROWS; i++)
        EXPECT_EQ(get_card_info_table_entry(cardinfo[i].dbid, 0), &cardinfo[i]) << i;
}

TEST(CardInfo, RowsThatDiffer)
{
    // No die id on row 2; the unknown row has no IMEM images and one subchannel.
    EXPECT_EQ(cardinfo[2].dieid_len, 0u);
    EXPECT_EQ(cardinfo[2].dieid_copies, 0u);
    for (s32 slot : cardinfo[8].imem_slots)
        EXPECT_EQ(slot, CARD_INFO_NO_IMEM);
    EXPECT_EQ(cardinfo[8].subchannels_per_channel, 1);
    // 4ull << 30 is 4294967296, one more than 32 bits can hold, so the field and the arithmetic on
    // it have to be 64 bits wide.
    EXPECT_EQ(cardinfo[8].die_size, 4ull << 30);
    // Row 0: a 16-byte die id in one copy.
    EXPECT_EQ(cardinfo[0].dieid_len, 16u);
    EXPECT_EQ(cardinfo[0].dieid_copies, 1u);
    // The two timing words are the same in every row, so a row added with other values fails here
    // and this loop must then be adapted.
    for (const auto &e : cardinfo) {
        EXPECT_EQ(e.timing_word1, 0x10357035u) << e.part_name;
        EXPECT_EQ(e.timing_word2, 0x1037u) << e.part_name;
    }
    // Web boards carry the retry tables and codes.
    const card_info_entry &r15 = cardinfo[15], &r18 = cardinfo[18];
    EXPECT_EQ(r15.read_retry1[0], 0u);
    EXPECT_EQ(r15.read_retry1[1], 0xFAF8FAF8u);
    EXPECT_EQ(r15.read_retry1[3], 0x06000C0Au);
    EXPECT_EQ(r15.read_retry1[12], 0x00000014u);
    EXPECT_EQ(r15.read_retry1[13], 0u);
    // Rows 15 and 18 differ at index 3 of the first retry table, 0x06000C0A against 0x00600C0A,
    // and agree again at index 4. The two tables look alike but cannot be swapped.
    EXPECT_EQ(r18.read_retry1[3], 0x00600C0Au);
    EXPECT_EQ(r18.read_retry1[4], r15.read_retry1[4]);
    EXPECT_EQ(r15.read_retry2[7], 1u);
    EXPECT_EQ(r18.read_retry2[8], 1u);
    EXPECT_EQ(cardinfo[16].read_retry1[15], 0x070C0200u);
    EXPECT_EQ(cardinfo[16].read_retry2[15], 0x070C0200u);
    EXPECT_EQ(cardinfo[16].web_config, 0x40000u);
    EXPECT_EQ(cardinfo[17].read_retry1[5], 0x72727272u);
    EXPECT_EQ(cardinfo[17].read_retry2[0], 0u);
    EXPECT_EQ(cardinfo[19].read_retry1[0], 1u);
    EXPECT_EQ(cardinfo[19].read_retry1[6], 7u);
    EXPECT_EQ(cardinfo[19].read_retry1[7], 0u);
    EXPECT_EQ(cardinfo[19].param_a, 3u);
    EXPECT_EQ(cardinfo[13].param_b, 78u);
    EXPECT_EQ(cardinfo[15].imem_slots[IMEM_SLOT_INIT], 42);
}

TEST(CardInfo, Predicates)
{
    // In these cases each web id is also a v2 id, the odp and toggle ids are all web ids, and no
    // id is both odp and toggle. 0x06000001 fails every test while 0x06000000 passes three, so the
    // predicates compare the full id and not its top byte.
    struct {
        u32 dbid;
        int v2, web, odp, toggle;
    } cases[] = {
        {0x01000000, 1, 0, 0, 0}, {0x02000000, 1, 0, 0, 0}, {0x08000000, 1, 0, 0, 0},
        {0x09000000, 1, 0, 0, 0}, {0x0A000000, 1, 0, 0, 0}, {0x0B000000, 1, 0, 0, 0},
        {0x04000000, 1, 1, 1, 0}, {0x05000000, 1, 1, 0, 0}, {0x06000000, 1, 1, 0, 1},
        {0x07000000, 1, 1, 0, 1}, {0x0C000000, 1, 1, 1, 0}, {0x10000000, 1, 1, 1, 0},
        {0x11000000, 1, 1, 1, 0}, {0x00000000, 0, 0, 0, 0}, {0x03000000, 0, 0, 0, 0},
        {0xFF000000, 0, 0, 0, 0}, {0x89000000, 0, 0, 0, 0}, {0x06000001, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        // The results are compared with 1 and 0, so a predicate must return exactly 1 for a match
        // and not just some non-zero value.
        EXPECT_EQ(is_v2_dbid(c.dbid), c.v2) << std::hex << c.dbid;
        EXPECT_EQ(is_v2web_dbid(c.dbid), c.web) << std::hex << c.dbid;
        EXPECT_EQ(is_v2web_odp(c.dbid), c.odp) << std::hex << c.dbid;
        EXPECT_EQ(is_v2toggle_dbid(c.dbid), c.toggle) << std::hex << c.dbid;
    }
    // The parameter codes agree with the predicates: 4 for v2, 5 for v2 web.
    for (const auto &e : cardinfo) {
        // The web test has to come first: web ids satisfy is_v2_dbid as well, so in the other
        // order a web row would be expected to hold code 4 instead of 5.
        if (is_v2web_dbid(e.dbid))
            EXPECT_EQ(e.param_code, 5u) << e.part_name;
        else if (is_v2_dbid(e.dbid))
            EXPECT_EQ(e.param_code, 4u) << e.part_name;
        else
            EXPECT_LE(e.param_code, 2u) << e.part_name;
    }
}

// Serial (OTP) and OEM records in memory: CRC checks, dumps, the texts taken
// from them, defaults and the product table.
using namespace ncxv3;

namespace
{
// Information lines printed while it lives.
struct show_info {
    show_info() { ncxcommon::default_severity = 7; }
    // The destructor sets a fixed 3 and does not restore the earlier value, so an inner object
    // would end the effect of an outer one. Keep these scopes apart.
    ~show_info() { ncxcommon::default_severity = 3; }
};

template <size_t N> void put(char (&f)[N], const char *s)
{
    // At most N bytes are copied and no NUL is added, so a short text ends properly only because
    // the record was zeroed before. N is deduced from the array, which keeps a plain pointer from
    // being passed by mistake.
    memcpy(f, s, strnlen(s, N));
}

// A record of `version` with its CRC computed over the zeroed field.
otp_record make_otp(u16 version)
{
    otp_record r;
    // Clearing the whole record does two jobs: unused bytes get a known value for the CRC, and the
    // CRC field itself is zero while the sum is taken.
    memset(&r, 0, sizeof(r));
    r.version = version;
    // Six versions share three layouts: 1 has its own, 2 to 4 use v2, and 5 and 6 take the default
    // branch with v5. The CRC has to be the last field set in each branch, since it covers the
    // texts and numbers stored before it.
    switch (version) {
    case 1:
        put(r.v1.serial_number, "SN-V1-0001");
        put(r.v1.part_number, "PN-V1");
        put(r.v1.text, "text one");
        r.v1.mfg_date = 0x0C0B; // week 12, year 11
        r.v1.crc = tsr_crc32_le(OTP_CRC_SEED, &r, OTP_V1_LEN);
        break;
    case 2:
    case 3:
    case 4:
        put(r.v2.serial_number, "SN-V2-0002");
        put(r.v2.board_type, "BOARD");
        put(r.v2.mfg_id, "MAKER");
        put(r.v2.text, "text two");
        // The version 4 dump below shows this as 2015-02-31: the high byte 0x1F is day 31, then 2
        // is the month and 5 the year. A 31 February comes out as it is, so the date is formatted
        // without being validated.
        r.v2.mfg_date = 0x1F25;
        r.v2.temp_calib = 7;
        r.v2.crc = tsr_crc32_le(OTP_CRC_SEED, &r, OTP_V2_LEN);
        break;
    default:
        put(r.v5.ta_serial, "SN-V5-0005");
        put(r.v5.bb_serial, "BB-0005");
        put(r.v5.ta_part_number, "NCX-TA-1200-01");
        r.v5.temp_calib = 0xfffe;
        r.v5.crc = tsr_crc32_le(OTP_CRC_SEED, &r, OTP_V5_LEN);
        break;
    }
    return r;
}
} // namespace

TEST(Otp, CrcOfEachVersion)
{
    for (u16 v = 1; v <= 6; v++) {
        // The record is built again for each check because check_otp_crc works on it in place;
        // after a mismatch its CRC field is left at zero.
        otp_record r = make_otp(v);
        EXPECT_EQ(check_otp_crc(nullptr, 0, &r), 0) << v;
        // The last byte before the CRC (versions 1, 5, 6) or of the
        // uninterpreted tail (2 to 4) is covered too.
        r = make_otp(v);
        // Byte 119 is flipped for version 1, the last of OTP_V2_LEN for 2 to 4, and byte 1235 for
        // 5 and 6. A CRC-32 detects any single-bit change, so 0 here would mean that the byte lies
        // outside the summed range.
        r.raw[v == 1 ? 119 : v <= 4 ? OTP_V2_LEN - 1 : 1235] ^= 1;
        EXPECT_EQ(check_otp_crc(nullptr, 0, &r), -EINVAL) << v;
    }
    otp_record bad = make_otp(2);
    // An unknown version gives -ENODATA, not -EINVAL, so a caller can tell a record of no known
    // layout from a damaged one. The version is judged first, as it decides how many bytes are
    // summed.
    for (u16 v : {0, 7, 0xffff}) {
        bad.version = v;
        EXPECT_EQ(check_otp_crc(nullptr, 0, &bad), -ENODATA) << v;
    }
}

TEST(Otp, MismatchIsDumpedWithTheV4Date)
{
    // The dump is an information line, so the severity must be raised before the check runs or the
    // log would lack the second text expected below.
    show_info show;
    otp_record r = make_otp(4);
    // The flipped byte lies in the tail, so the CRC fails while the fields shown in the dump still
    // have the values make_otp gave them.
    r.raw[OTP_V2_LEN - 1] ^= 0x80;
    plat::log_capture log;
    EXPECT_EQ(check_otp_crc(nullptr, 1, &r), -EINVAL);
    EXPECT_TRUE(log.contains("Serial info CRC mismatch."));
    EXPECT_TRUE(log.contains("Drive 'b', Found version: 4, Date (YYYY-MM-DD) = 2015-02-31, Serial "
                             "Number = SN-V2-0002, Manufacturer Id = MAKER, Board Type = BOARD, "
                             "Copyright = text two"))
        << ::testing::PrintToString(log.texts());
    EXPECT_EQ(r.v2.crc, 0u); // left zeroed
}

// Texts that fill their whole field carry no NUL: everything read from them
// stops at the field's end.
TEST(Otp, FullWidthTextsAreBounded)
{
    otp_record r = make_otp(1);
    memset(r.v1.serial_number, 'S', sizeof(r.v1.serial_number));
    memset(r.v1.part_number, 'P', sizeof(r.v1.part_number));
    char sn[64];
    // Filling the buffer with 'x' exposes a missing terminator: without a NUL after the 16
    // letters, the string built below would run on into the filler.
    memset(sn, 'x', sizeof(sn));
    get_serial_number(&r, sn, sizeof(sn));
    EXPECT_EQ(std::string(sn), std::string(16, 'S'));

    plat::log_capture log;
    {
        show_info show;
        // Drive 27 is printed as 'ab', since 27 = 1 x 26 + 1 with 'a' standing for 0 in the last
        // place. Drive 1 in the test above is plain 'b'.
        dump_otp_info(nullptr, 27, &r);
    }
    EXPECT_TRUE(log.contains("Drive 'ab', Found version: 1, Date (Week:Year) = 12:11, Serial "
                             "Number = SSSSSSSSSSSSSSSS, Manufacturer Id = 0, Part Number = " +
                             std::string(30, 'P') + ", Lot = 0, Copyright = text one"))
        << ::testing::PrintToString(log.texts());

    otp_record v5 = make_otp(5);
    memset(v5.v5.ta_serial, 'T', sizeof(v5.v5.ta_serial));
    memset(v5.v5.bb_serial, 'B', sizeof(v5.v5.bb_serial));
    // The size passed counts the terminator: 8 leaves room for seven letters and the NUL, though
    // the field holds 16.
    get_serial_number(&v5, sn, 8);
    EXPECT_STREQ(sn, "TTTTTTT");
    otp_mfg_info mi;
    EXPECT_EQ(otp_get_mfg_info(&mi, &v5), 0);
    EXPECT_EQ(mi.version, 5);
    // The meaning of the three texts depends on the version. For version 5 they are the bb serial,
    // the ta serial and an empty text; for version 2, tested below, they are serial number, board
    // type and manufacturer id.
    EXPECT_EQ(std::string(mi.text1), std::string(16, 'B'));
    EXPECT_EQ(std::string(mi.text2), std::string(16, 'T'));
    EXPECT_EQ(mi.text3[0], 0);
}

TEST(Otp, ValuesByVersion)
{
    // Serial fields are 16 bytes wide and may lack a NUL, so a caller needs 17 to receive the full
    // text.
    char sn[17];
    struct {
        u16 version;
        const char *serial;
        u16 calib;
    } cases[] = {{1, "SN-V1-0001", 0}, {3, "SN-V2-0002", 7}, {6, "SN-V5-0005", 0xfffe}};
    // Version 1 yields a calibration of 0, while 0xfffe in version 6 must come through as stored,
    // with no clamping or sign handling.
    for (auto &c : cases) {
        otp_record r = make_otp(c.version);
        get_serial_number(&r, sn, sizeof(sn));
        EXPECT_STREQ(sn, c.serial);
        EXPECT_EQ(get_temp_calib(&r), c.calib);
    }
    otp_record r = make_otp(2);
    otp_mfg_info mi;
    memset(&mi, 0x55, sizeof(mi));
    EXPECT_EQ(otp_get_mfg_info(&mi, &r), 0);
    EXPECT_STREQ(mi.text1, "SN-V2-0002");
    EXPECT_STREQ(mi.text2, "BOARD");
    EXPECT_STREQ(mi.text3, "MAKER");

    r.version = 9; // nothing but the version
    // For an unknown version get_serial_number leaves the caller's buffer untouched and reports
    // nothing, so the buffer must hold something sensible beforehand.
    strcpy(sn, "keep");
    get_serial_number(&r, sn, sizeof(sn));
    EXPECT_STREQ(sn, "keep");
    EXPECT_EQ(get_temp_calib(&r), 0);
    // otp_get_mfg_info also succeeds for an unknown version: it returns 0 and gives the version
    // with an empty first text. The text from the version 2 call above must be gone, so success
    // alone does not mean there is data.
    EXPECT_EQ(otp_get_mfg_info(&mi, &r), 0);
    EXPECT_EQ(mi.version, 9);
    EXPECT_EQ(mi.text1[0], 0);
}

TEST(Otp, OfferedHelpers)
{
    u8 buf[OTP_V1_LEN];
    // A buffer one byte short of OTP_V1_LEN is refused, even though fewer bytes than that get
    // written.
    EXPECT_EQ(otp_set(buf, sizeof(buf) - 1, "PN", 0, 0, "SN", 0, "T"), -EINVAL);
    memset(buf, 0xee, sizeof(buf));
    const char *long_pn = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"; // 30 characters
    // Both texts are too long on purpose. The part number is cut to 27 characters with a NUL at
    // index 27, while the serial number fills its 16 bytes without a NUL and loses "XYZ". Readers
    // of the serial must therefore bound it by width.
    EXPECT_EQ(otp_set(buf, sizeof(buf), long_pn, 0x0102, 3, "0123456789ABCDEFXYZ", 4, "text"), 0);
    otp_record r;
    memcpy(&r, buf, sizeof(buf));
    EXPECT_EQ(r.version, 2);
    EXPECT_EQ(std::string(r.v1.part_number, 28), std::string(long_pn, 27) + '\0');
    EXPECT_EQ(std::string(r.v1.serial_number, 16), "0123456789ABCDEF");
    EXPECT_EQ(r.v1.lot, 3);
    EXPECT_EQ(buf[122], 0xee); // only 122 bytes are written

    // The export sums bytes 0 to 119 from a seed of 0 and stores the result in the v1 CRC field,
    // which begins right after them at byte 120. It changes the buffer as well as returning the
    // value.
    u32 crc = otp_export(buf);
    EXPECT_EQ(crc, tsr_crc32_le(0, buf, 120));
    memcpy(&r, buf, sizeof(buf));
    EXPECT_EQ(r.v1.crc, crc);
    EXPECT_EQ(otp_import(buf), tsr_crc32_le(0, buf, 122));
}

TEST(Oem, ConversionPadsAndTerminates)
{
    oem_nor_record rec;
    memset(&rec, 0, sizeof(rec));
    rec.version = 2;
    // The two texts show both ways a field can end. "abc" followed by NULs is padded to 16 with 13
    // spaces, and the vendor, full to its last byte, gets a terminator in the converted copy that
    // the record does not have.
    memcpy(rec.product, "abc", 3); // then NULs
    memset(rec.vendor, 'V', sizeof(rec.vendor));
    memcpy(rec.revision, "1.0     ", 8);
    memset(rec.marketing_name, 'M', sizeof(rec.marketing_name));
    memcpy(rec.serial, "SERIAL0123456789", 16);
    rec.crc_v2 = 0xabcd;
    oem_info oi;
    // The filler makes sure each terminator checked below was written by the conversion and was
    // not already there by luck.
    memset(&oi, 0x55, sizeof(oi));
    ASSERT_EQ(oem_conv_nor_to_oem(&oi, &rec), 0);
    EXPECT_EQ(oi.version, 2);
    EXPECT_EQ(std::string(oi.product), "abc" + std::string(13, ' '));
    EXPECT_EQ(std::string(oi.vendor), "VVVVVVVV");
    EXPECT_EQ(std::string(oi.revision), "1.0     ");
    EXPECT_EQ(std::string(oi.text), std::string(64, ' '));
    EXPECT_EQ(std::string(oi.marketing_name), std::string(32, 'M'));
    EXPECT_EQ(std::string(oi.serial), "SERIAL0123456789");
    EXPECT_EQ(oi.crc, 0xabcdu);

    rec.version = 1;
    // The version picks the CRC field: crc_v1 for version 1, crc_v2 for version 2. Version 1 also
    // yields an empty serial, so the one left in `oi` by the previous conversion has to be
    // cleared.
    rec.crc_v1 = 0x1234;
    ASSERT_EQ(oem_conv_nor_to_oem(&oi, &rec), 0);
    EXPECT_EQ(oi.serial[0], 0);
    EXPECT_EQ(oi.crc, 0x1234u);

    rec.version = 3;
    plat::log_capture log;
    // A refused record still changes the output: the version becomes 3 and the vendor is emptied.
    // Callers cannot count on the old contents after -EINVAL.
    EXPECT_EQ(oem_conv_nor_to_oem(&oi, &rec), -EINVAL);
    EXPECT_TRUE(log.contains("Invalid OEM version 3, Max OEM version 2"));
    EXPECT_EQ(oi.version, 3);
    EXPECT_EQ(oi.vendor[0], 0);
}

TEST(Oem, Defaults)
{
    // Left uninitialised: oem_set_default has to fill the fields itself and may not rely on a
    // cleared structure.
    oem_info oi;
    oem_set_default(&oi);
    EXPECT_EQ(oi.version, 1);
    EXPECT_EQ(std::string(oi.vendor), "VendDef ");
    EXPECT_EQ(std::string(oi.product), "ProductDef      ");
    EXPECT_EQ(std::string(oi.revision), "RevDef  ");
    EXPECT_EQ(std::string(oi.vendor_specific), "VendSpecDef         ");
    EXPECT_EQ(strlen(oi.text), 64u);
    EXPECT_EQ(std::string(oi.marketing_name), "MktngNameDef" + std::string(20, ' '));
    EXPECT_EQ(std::string(oi.serial), "OEMSerialNum    ");
    EXPECT_EQ(oi.crc, 0u);

    struct {
        const char *part;
        // The same part maps to different models depending on the mask: 0xff has 8 bits set and
        // gives the 40 model, 0xffff has 16 and gives the 80. With 17 bits, or an unlisted part,
        // the model is "unknown".
        u64 mask;
        const char *model;
    } cases[] = {
        {"micron-slc-32", 0xff, "NCX V1 SLC 40"}, {"micron-slc-32", 0xffff, "NCX V1 SLC 80"},
        {"micron-slc-32", 0x1ffff, "unknown"},    {"intel-mlc-2tb", 0xffff, "NCX V1 MLC 320"},
        {"no-such-part", 0x1, "unknown"},
    };
    // The V1 defaults go over the card's: six texts copied as they are and
    // NUL-filled; version, serial number and CRC stay.
    oi.version = 2;
    memcpy(oi.serial, "SER-0001        ", sizeof(oi.serial));
    oi.crc = 0x1234;
    for (auto &c : cases) {
        // The name is refilled with 'x' each round so that a shorter text must clear the rest of
        // the field and cannot lean on the previous round.
        memset(oi.marketing_name, 'x', sizeof(oi.marketing_name));
        oem_set_default_v1(&oi, c.part, c.mask);
        // All 33 bytes are compared, tail included: "NCX V1 SLC 40" is 13 characters, so 20 NULs
        // must follow. The defaults of oem_set_default pad with spaces instead.
        EXPECT_EQ(std::string(oi.marketing_name, sizeof(oi.marketing_name)),
                  c.model + std::string(33 - strlen(c.model), '\0'))
            << c.part;
    }
    // The length 9 takes in the literal's own NUL, so the terminator is compared along with the
    // eight letters.
    EXPECT_EQ(std::string(oi.vendor, sizeof(oi.vendor)), std::string("TESSARIN", 9));
    EXPECT_EQ(std::string(oi.product), "Lumenrax        ");
    EXPECT_EQ(std::string(oi.revision), "1       ");
    EXPECT_EQ(std::string(oi.vendor_specific), "VVVVVVVVVVVVVVVVVVVV");
    EXPECT_EQ(strlen(oi.text), 64u);
    EXPECT_EQ(oi.version, 2);
    EXPECT_EQ(std::string(oi.serial), "SER-0001        ");
    EXPECT_EQ(oi.crc, 0x1234u);
}

TEST(Oem, ProductTable)
{
    // A null argument puts no condition on the search, so three nulls give the first row.
    EXPECT_EQ(get_oem_part_number(nullptr, nullptr, nullptr), z[0]);
    // The key may be longer than the table's text: "NCX-TA-1200-01" finds the row whose top
    // assembly is "NCX-TA-1200". The "-E1" ending below selects the revision E row instead, and
    // letter case matters.
    const char *const *row = get_oem_part_number("NCX-TA-1200-01", nullptr, nullptr);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row[OEM_PN_TOP_ASSEMBLY], "NCX-TA-1200");
    EXPECT_STREQ(row[OEM_PN_REVISION], "C");
    row = get_oem_part_number("NCX-TA-1200-E1", nullptr, nullptr);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row[OEM_PN_REVISION], "E");
    // All the arguments given must fit the same row, so a matching top assembly does not help when
    // the base board differs.
    row = get_oem_part_number("NCX-TA-1200-01", "NCX-BB-2", nullptr);
    EXPECT_EQ(row, nullptr); // no 1200 row without revision E has base board 2
    EXPECT_EQ(get_oem_part_number("ncx-ta-1200", nullptr, nullptr), nullptr);
    EXPECT_EQ(get_oem_part_number(nullptr, nullptr, "NCX-DB-24-9"),
              get_oem_part_number("NCX-TA-2400-E", nullptr, nullptr));
}

// The records against a model card's NOR: the factory's records read back
// through the driver, the serial and OEM readers, the format record and
// die-id persistence.
using namespace ncxv3;
using ncx_test::records_nor;

namespace
{
// An offset into the whole NOR, for the model calls load, inspect and erase_raw. The write_part
// and read_part helpers take a partition and an offset within it, so this value must not be passed
// to them.
constexpr u64 serial_info_nor = 0x180000;

std::string padded(const std::string &s, size_t width)
{
    // Requires s.size() <= width: the subtraction is unsigned, so a longer text would wrap to a
    // huge count and the string constructor would throw.
    return s + std::string(width - s.size(), ' ');
}
} // namespace

// A fresh card carries a serial record whose CRC holds and whose serial
// number is the factory's, an OEM record with the same serial number, and
// die ids that pass the complement test.
TEST_F(records_nor, FactoryRecordsReadBack)
{
    // An empty serial would make the comparisons below say little, so the test stops at once.
    ASSERT_FALSE(serial_.empty());
    EXPECT_EQ(model_->img().get("serial"), serial_);

    otp_record otp;
    ASSERT_EQ(otp_get(drive, &otp), 0);
    EXPECT_EQ(otp.version, 5);
    EXPECT_EQ(check_otp_crc(nullptr, drive, &otp), 0);
    char sn[17];
    get_serial_number(&otp, sn, sizeof(sn));
    EXPECT_EQ(sn, serial_);
    // The factory's part number has to be one that the product table knows, so a change to either
    // needs a look at the other.
    EXPECT_NE(get_oem_part_number(otp.v5.ta_part_number, nullptr, nullptr), nullptr);

    u8 raw[OEM_NOR_LEN];
    ASSERT_EQ(oem_read_from_nor(drive, raw), 0);
    oem_info oi;
    ASSERT_EQ(oem_conv_nor_to_oem(&oi, raw), 0);
    EXPECT_EQ(oi.version, 2);
    // The OTP reader gives the serial as the bare text, but the OEM record pads it with spaces to
    // OEM_SERIAL_LEN, hence the different expected strings.
    EXPECT_EQ(std::string(oi.serial), padded(serial_, OEM_SERIAL_LEN));
    EXPECT_EQ(std::string(oi.product), "NCX Flash Card  ");

    // Controller 0's 12 slices: 16 entries of 32 bytes each, id and complement.
    const card_info_entry *row = get_card_info_table_entry(0x04000000, CARD_FAMILY_CURRENT);
    std::vector<u8> ids = read_part(QF_PART_DIEID, 0, 12 * QF_DIEID_BYTES_PER_SLICE);
    unsigned half = row->dieid_len / 2;
    for (size_t e = 0; e < ids.size() / 32; e++) {
        const u8 *ent = &ids[e * 32];
        // Each id byte and its complement must give 0xff. A blank entry fails, whether erased or
        // zeroed, because equal bytes give 0, so this also proves that all the entries were
        // written.
        for (unsigned i = 0; i < half; i++)
            ASSERT_EQ(ent[i] ^ ent[half + i], 0xff) << e;
    }
    u8 want[16];
    ncxcard::gen3_factory_die_id(serial_, 0, 3, 2, 1, want, half);
    // A slice takes 512 bytes, or 16 entries of 32, with four entries for each step of the next
    // index. Slice 3, then 2, then 1 is therefore entry 9 of its slice, at byte 3 x 512 + 9 x 32 =
    // 1824.
    EXPECT_EQ(memcmp(&ids[3 * 512 + (2 * 4 + 1) * 32], want, half), 0);
}

// A second preparation keeps the card as it is; two cards differ.
TEST_F(records_nor, FactoryFormatsOnce)
{
    u16 v = 0x1234;
    // The change goes in behind the two version bytes, so the record still names its version. If
    // the second preparation formatted the card again, this value would be lost.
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
    // This handle serves to read the partition's counters: reads made by otp_get show up in its
    // statistics too, so the test can take the difference around the call.
    enor_handle h = open_part(OTP_PART_SERIAL_INFO);
    std::vector<u8> rec(OTP_RECORD_LEN);
    for (size_t i = 0; i < rec.size(); i++)
        rec[i] = (u8)(i + 1);
    for (auto &c : cases) {
        memcpy(rec.data(), &c.version, 2);
        nor_->erase_raw(serial_info_nor, 0x80000);
        nor_->load(serial_info_nor, rec.data(), rec.size());
        u32 reads = h->stats.read_ops;
        // Eight guard bytes follow the longest record, so buf[c.len] is a valid position even for
        // the largest length and shows whether the reader wrote past it.
        std::vector<u8> buf(OTP_RECORD_LEN + 8, 0xee);
        EXPECT_EQ(otp_get(drive, buf.data()), c.rc) << c.version;
        // otp_get first reads the two version bytes and then, if the version is known, the rest. A
        // good record costs two reads; a bad version stops after one with just those two bytes in
        // the buffer.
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
    // The two valid versions come first, then one below, one above and the value of erased NOR,
    // 0xffff, so an unwritten record is refused as well.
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
    // With the card taken down both readers must return -ENODEV, which tells a missing device
    // apart from the -EINVAL or -ENODATA of a bad record.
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
        // A fatal assertion in the base SetUp leaves only that function, so without this test the
        // code would go on to open partitions on a card that never came up.
        if (HasFatalFailure()) return;
        qf_.qf_part = open_part(QF_PART_QFORMAT);
        qf_.dieid_part = open_part(QF_PART_DIEID);
        enor_part_params pp;
        ASSERT_EQ(enor_getparams(qf_.qf_part, &pp), 0);
        qf_.len = (u32)pp.usable;
        // 524248 is 0x80000 - 40: the usable part is 40 bytes smaller than the block. Buffers and
        // whole-record compares use this length, not the block size.
        ASSERT_EQ(qf_.len, 524248u);
        buf_.assign(qf_.len, 0);
        // qf_ holds bare pointers into buf_ and serial_. Neither may be resized or reassigned
        // while the test uses qf_.
        qf_.buf = buf_.data();
        qf_.serial = serial_.c_str();
        qf_.name = "a";
        qf_.device_id = 0x50;
        qf_.current_family = 1;
        qf_.slices = 12;
    }

    void TearDown() override
    {
        // The tunable is global, so it is put back here even when a test fails halfway; otherwise
        // later tests would accept broken records.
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
        // This CRC covers bytes 0 to 39, so version and time must be set first. It sits at byte
        // 40, which is why the data behind it begins at 44.
        h.hdr_crc = tsr_crc32_le(0, &h, 40);
        h.boot_flag = boot;
        h.rom_revision = rom;
        // Five bytes from offset 44 are summed: the one-byte boot flag and the four-byte ROM
        // revision. This relies on the structure having no padding between them.
        h.data_crc = tsr_crc32_le(0, (u8 *)&h + 44, 5);
        // Runs after both CRCs are computed, so a change normally leaves the record inconsistent.
        // A case that wants a good CRC after its change has to compute it again itself.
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
        // Rounds the header up to whole write units; 53 bytes with a unit of 32 would give 64. The
        // few data bytes this adds are the same in each record(), so they do not disturb what is
        // stored.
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
        // Bytes 8 to 39 must be zero in a fresh header. The time is deliberately outside these
        // checks, as a rebuilt header need not carry the 1234 that record() uses.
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
    // A stale value, to show that format_check resets the flag and does not merely leave it alone.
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
    // Only the header is cleared; the pattern that record() put behind it stays and is what the
    // check has to preserve.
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

    // format_check rebuilt the header in memory alone, so this explicit call is what puts it into
    // NOR. Afterwards the partition equals the buffer byte for byte and passes the check again.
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
             // Both CRCs are broken and the record still passes: version 1 is accepted without
             // looking at them. In return its boot flag and ROM revision are not used and read as
             // 0.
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
             // The CRC is made right again for the changed version, so the refusal can come only
             // from the version number.
             h.hdr_crc = tsr_crc32_le(0, &h, 40);
         },
         -EINVAL, "%hdr"},
        {"version 0", [](qformat_port_hdr &h) { h.version = 0; }, -EINVAL,
         "Invalid qformat version 0"},
        {"record id 1",
         [](qformat_port_hdr &h) {
             h.record_id = 1;
             // Two faults at once fix the order of the checks: the record id is judged first, as
             // otherwise the log would show the version 0 message.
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
        // Non-zero leftovers make the zeros expected for a version 1 record meaningful.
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
            // The last number in the log line is whatever CRC had been computed when the check
            // gave up: bytes 0 to 39 for a header failure, bytes 44 to 48 for a data failure, and
            // 0 when the record id stopped it before any sum.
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
    // Read back from NOR and not from the buffer, because with the tunable set the check itself
    // has to store the new header.
    std::vector<u8> now = read_part(QF_PART_QFORMAT, 0, qf_.len);
    expect_valid_hdr(now.data(), 0, 0);
    EXPECT_EQ(
        memcmp(now.data() + QF_PORT_HDR_LEN, r.data() + QF_PORT_HDR_LEN, qf_.len - QF_PORT_HDR_LEN),
        0);

    // The rewrite kept the rest of r (checked above).
    store_header(r);
    // The device id limits the tunable: the same damaged record that was rewritten for 0x50 is
    // refused for 0x44.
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
    // The flag is already 1, so the update succeeds without programming anything.
    EXPECT_EQ(port_update_boot_flag(&qf_, 1), 0);
    EXPECT_EQ(qf_.qf_part->stats.write_ops, writes);

    EXPECT_EQ(port_update_boot_flag(&qf_, 2), 0);
    EXPECT_EQ(qf_.boot_flag, 2);
    std::vector<u8> now = read_part(QF_PART_QFORMAT, 0, QF_PORT_HDR_LEN + 1);
    // The whole header has to be valid after the update, so the data CRC must be renewed together
    // with the flag, and the ROM revision 0x77 must survive.
    expect_valid_hdr(now.data(), 2, 0x77);

    // A refused write leaves the cached flag and NOR as they were.
    enor_ioctl_req req{ENOR_IOCTL_SET_OPTIONS, ENOR_IOCTL_VERSION, 0};
    // Setting the options to 0 makes the driver refuse the writes that follow, which gives the
    // failure path without damaging the model.
    ASSERT_EQ(enor_ioctl(qf_.qf_part, &req), 0);
    plat::log_capture log;
    EXPECT_EQ(port_update_boot_flag(&qf_, 3), -1);
    EXPECT_TRUE(log.contains("Configure: Write failed. rc=-1"));
    // The cached flag may change only after the write has succeeded; otherwise memory and NOR
    // would disagree, and a retry with the same value would be skipped as no change.
    EXPECT_EQ(qf_.boot_flag, 2);
    EXPECT_EQ(read_part(QF_PART_QFORMAT, 0, QF_PORT_HDR_LEN + 1), now);
    EXPECT_EQ(port_update_qf(&qf_, 3, 4, 1), -1);
}

TEST_F(qformat_nor, NoCard)
{
    plat::log_capture log;
    // With a null structure there is nothing but the drive number to report, so the message has to
    // be built from the argument.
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
    // One byte in every 4096 is sampled, which is enough to notice a stray write of a block
    // without comparing the full half megabyte.
    for (size_t i = table.size(); i < part.size(); i += 4096)
        ASSERT_EQ(part[i], 0xff) << i; // the rest of the block stays erased

    plat::log_capture log;
    // Makes the next program operation fail. The erase still succeeds, so the log names the write
    // and not the erase.
    nor_->fail_programs(1);
    EXPECT_EQ(erase_write_dieid(&qf_), -1);
    EXPECT_TRUE(log.contains("Configure: DIEID partition write failed. rc=-1"));

    // The V1 length (slices x 512) is not an erase block of this NOR.
    qf_.current_family = 0;
    qf_.slices = 16;
    // 16 slices x 512 = 8192 bytes, far below the 0x80000 block, so the erase is refused with
    // -EINVAL, logged as -22, before anything is written.
    EXPECT_EQ(erase_write_dieid(&qf_), -EINVAL);
    EXPECT_TRUE(log.contains("Configure: DIEID partition erase failed. rc=-22"));
}

TEST(Records, AlignedHeap)
{
    u8 *p = (u8 *)tsr_kzalloc_aligned(300, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(p[i], 0);
    // Memory from either aligned allocator goes back through tsr_kfree_aligned, not through
    // another release call.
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
        // The process id keeps parallel runs apart, yet the path stays the same within one run, so
        // the second card opens the folder the first one left.
        return (std::filesystem::temp_directory_path() /
                ("ncx-records-" + std::to_string(getpid())))
            .string();
    }
    std::string image_dir() override { return dir(); }
    // Cleared before the suite too: a crashed run with the same process id could have left a card
    // there, and its serial would be taken over.
    static void SetUpTestSuite() { std::filesystem::remove_all(dir()); }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir()); }
};

TEST_F(records_image, SerialSurvivesRestart)
{
    // Copied before the restart so the comparison does not depend on anything the fixture may
    // change later.
    std::string first = serial_;
    ASSERT_FALSE(first.empty());
    take_down();
    // The first model must be gone before the second opens the same folder; the serial can then
    // only come from the stored image.
    model_.reset();

    std::string why;
    ncxcard::gen3_config cfg;
    cfg.image_dir = dir();
    model_ = ncxcard::gen3_card::create(cfg, &why);
    ASSERT_TRUE(model_) << why;
    // Preparing the reopened card has to recognise the existing records and return their serial
    // instead of making a new one.
    EXPECT_EQ(ncxcard::gen3_factory_prepare(*model_), first);
    ASSERT_EQ(model_->attach(), 0);
    bring_up();
    otp_record otp;
    ASSERT_EQ(otp_get(drive, &otp), 0);
    char sn[17];
    get_serial_number(&otp, sn, sizeof(sn));
    EXPECT_EQ(sn, first);
}

// The gateway list.
using namespace ncxv3;

namespace
{
// Cards attached for one test and removed after it.
class gw_list : public ::testing::Test
{
  protected:
    port_card *card(u32 id, const char *name, uintptr_t key)
    {
        // Each card has its own heap allocation, so the pointers handed to the list stay valid
        // when the vector grows.
        cards_.push_back(std::make_unique<port_card>());
        port_card *c = cards_.back().get();
        c->drive_id = id;
        snprintf(c->name, sizeof(c->name), "%s", name);
        // The key is a plain number dressed as a pointer. It is good for comparing only and must
        // not be dereferenced.
        c->key = (void *)key;
        return c;
    }

    void TearDown() override
    {
        // The list outlives a test, so the cards are taken out before cards_ frees them. The
        // lookup skips those already removed or never accepted, and the loop below confirms that
        // no slot still points to a freed card.
        for (auto &c : cards_)
            if (find_gateway_by_id(c->drive_id) == c.get()) fc_remove_gateway(c.get());
        for (u32 id = 0; id < GW_MAX_DRIVES; id++)
            EXPECT_EQ(find_gateway_by_id(id), nullptr) << id;
    }

    std::vector<std::unique_ptr<port_card>> cards_;
};
} // namespace

TEST_F(gw_list, AddAndFind)
{
    port_card *a = card(0, "a", 100), *c = card(2, "c", 102), *x = card(23, "x", 123);
    EXPECT_EQ(fc_add_gateway(0, a), 0);
    EXPECT_EQ(fc_add_gateway(2, c), 0);
    EXPECT_EQ(fc_add_gateway(23, x), 0);

    EXPECT_EQ(find_gateway_by_id(2), c);
    EXPECT_EQ(find_gateway_by_id(1), nullptr);
    EXPECT_EQ(find_gateway_by_priv((void *)123), x);
    EXPECT_EQ(find_gateway_by_priv((void *)101), nullptr);
    // Names are compared whole and with case: "A" and "x " with a trailing space find nothing.
    EXPECT_EQ(find_gateway_by_name("a"), a);
    EXPECT_EQ(find_gateway_by_name("A"), nullptr);
    EXPECT_EQ(find_gateway_by_name("x "), nullptr);

    // Being in the list is not the same as being ready: the card must also have its flag set, and
    // an empty slot counts as not ready.
    EXPECT_FALSE(fc_gateway_is_ready(0));
    a->ready = 1;
    EXPECT_TRUE(fc_gateway_is_ready(0));
    EXPECT_FALSE(fc_gateway_is_ready(1));

    fc_remove_gateway(c);
    EXPECT_EQ(find_gateway_by_name("c"), nullptr);
    EXPECT_EQ(find_gateway_by_id(0), a);
}

TEST_F(gw_list, OccupiedSlotAndStrangers)
{
    port_card *a = card(0, "a", 1), *dup = card(0, "a2", 2);
    ASSERT_EQ(fc_add_gateway(0, a), 0);
    plat::log_capture log;
    // A taken slot is refused, not replaced, so the first card stays reachable.
    EXPECT_EQ(fc_add_gateway(0, dup), -EINVAL);
    EXPECT_TRUE(log.contains("Drive 'a2' is already attached"));
    EXPECT_EQ(find_gateway_by_id(0), a);

    // A card that is not in its slot, or whose id lies outside the list.
    fc_remove_gateway(dup);
    EXPECT_TRUE(log.contains("Cannot attach the drive 'a2'"));
    EXPECT_EQ(find_gateway_by_id(0), a);
    // Ids 0 to 23 are used as valid elsewhere in these tests; 24 is the first beyond the list.
    // TearDown looks this id up as well, so the lookup must give null for it and not read past the
    // end.
    port_card *far = card(24, "y", 3);
    fc_remove_gateway(far);
    // Two lines in all: one for `dup` above and one for this card, so both refusals are reported.
    EXPECT_EQ(log.count("Cannot attach the drive"), 2u);
    EXPECT_EQ(find_gateway_by_priv((void *)1), a);
}
