// Serial (OTP) and OEM records in memory: CRC checks, dumps, the texts taken
// from them, defaults and the product table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "oem_info.h"
#include "plat/log.h"
#include "tsr_crc32.h"
#include "tsr_otp.h"

using namespace ncxv3;

namespace
{
// Information lines printed while it lives.
struct show_info {
    show_info() { ncxcommon::default_severity = 7; }
    // Goes back to 3, not to the value found at construction, so an inner object would also end
    // the effect of an outer one.
    ~show_info() { ncxcommon::default_severity = 3; }
};

// Adds no NUL. A shorter text is terminated only because the record was zeroed beforehand, and a
// text of N or more characters fills the field to its end.
template <size_t N> void put(char (&f)[N], const char *s)
{
    memcpy(f, s, strnlen(s, N));
}

// A record of `version` with its CRC computed over the zeroed field.
otp_record make_otp(u16 version)
{
    otp_record r;
    memset(&r, 0, sizeof(r));
    r.version = version;
    switch (version) {
    case 1:
        put(r.v1.serial_number, "SN-V1-0001");
        put(r.v1.part_number, "PN-V1");
        put(r.v1.text, "text one");
        r.v1.mfg_date = 0x0C0B; // week 12, year 11
        // Must come last: the checksum covers the fields set above, while the CRC field itself
        // still reads zero.
        r.v1.crc = tsr_crc32_le(OTP_CRC_SEED, &r, OTP_V1_LEN);
        break;
    case 2:
    case 3:
    case 4:
        put(r.v2.serial_number, "SN-V2-0002");
        put(r.v2.board_type, "BOARD");
        put(r.v2.mfg_id, "MAKER");
        put(r.v2.text, "text two");
        // As a version 4 date this prints as 2015-02-31: the high byte 0x1F is day 31, then come
        // month 2 and year digit 5. The day does not exist in that month, so the test also shows
        // that the dump does no calendar check.
        r.v2.mfg_date = 0x1F25;
        r.v2.temp_calib = 7;
        r.v2.crc = tsr_crc32_le(OTP_CRC_SEED, &r, OTP_V2_LEN);
        break;
    // Versions 5 and 6 share this layout.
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
    // Covers the three layouts under all six versions. The record is built afresh before the
    // second check, because a check may change it: a mismatch leaves the CRC field zeroed.
    for (u16 v = 1; v <= 6; v++) {
        otp_record r = make_otp(v);
        EXPECT_EQ(check_otp_crc(nullptr, 0, &r), 0) << v;
        // The last byte before the CRC (versions 1, 5, 6) or of the
        // uninterpreted tail (2 to 4) is covered too.
        r = make_otp(v);
        // One flipped bit is enough, as a CRC detects every single-bit error. The offset is 119
        // for version 1, the last byte of the checked length for 2 to 4, and 1235 for 5 and 6.
        r.raw[v == 1 ? 119 : v <= 4 ? OTP_V2_LEN - 1 : 1235] ^= 1;
        EXPECT_EQ(check_otp_crc(nullptr, 0, &r), -EINVAL) << v;
    }
    // The version picks the layout, so an unknown one gives -ENODATA, distinct from the -EINVAL of
    // a bad checksum. The values lie just below, just above and far above the known range of 1 to
    // 6.
    otp_record bad = make_otp(2);
    for (u16 v : {0, 7, 0xffff}) {
        bad.version = v;
        EXPECT_EQ(check_otp_crc(nullptr, 0, &bad), -ENODATA) << v;
    }
}

TEST(Otp, MismatchIsDumpedWithTheV4Date)
{
    // The dump is printed at information level and would not show at the usual severity.
    show_info show;
    otp_record r = make_otp(4);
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
    // Filled with a non-zero byte, so the string below ends after 16 characters only if the call
    // wrote the NUL itself.
    memset(sn, 'x', sizeof(sn));
    get_serial_number(&r, sn, sizeof(sn));
    EXPECT_EQ(std::string(sn), std::string(16, 'S'));

    plat::log_capture log;
    {
        show_info show;
        // Drive numbers turn into letters as disk names do: 0 to 25 are a to z, 26 is aa and 27 is
        // ab.
        dump_otp_info(nullptr, 27, &r);
    }
    EXPECT_TRUE(log.contains("Drive 'ab', Found version: 1, Date (Week:Year) = 12:11, Serial "
                             "Number = SSSSSSSSSSSSSSSS, Manufacturer Id = 0, Part Number = " +
                             std::string(30, 'P') + ", Lot = 0, Copyright = text one"))
        << ::testing::PrintToString(log.texts());

    otp_record v5 = make_otp(5);
    memset(v5.v5.ta_serial, 'T', sizeof(v5.v5.ta_serial));
    memset(v5.v5.bb_serial, 'B', sizeof(v5.v5.bb_serial));
    // A size of 8 leaves room for seven characters and the NUL, so the output size limits the copy
    // as well as the field width.
    get_serial_number(&v5, sn, 8);
    EXPECT_STREQ(sn, "TTTTTTT");
    otp_mfg_info mi;
    EXPECT_EQ(otp_get_mfg_info(&mi, &v5), 0);
    EXPECT_EQ(mi.version, 5);
    // For version 5, text1 takes bb_serial and text2 takes ta_serial. text3 has no source and must
    // come back empty, although mi was never initialised.
    EXPECT_EQ(std::string(mi.text1), std::string(16, 'B'));
    EXPECT_EQ(std::string(mi.text2), std::string(16, 'T'));
    EXPECT_EQ(mi.text3[0], 0);
}

TEST(Otp, ValuesByVersion)
{
    // Sixteen characters of serial number plus the NUL.
    char sn[17];
    struct {
        u16 version;
        const char *serial;
        u16 calib;
    } cases[] = {{1, "SN-V1-0001", 0}, {3, "SN-V2-0002", 7}, {6, "SN-V5-0005", 0xfffe}};
    // One version stands for each layout. Version 1 has no calibration value and reads as 0, while
    // 0xfffe must come through unchanged as an unsigned number.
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
    // An unknown version leaves the caller's buffer as it was, so a caller has to set it
    // beforehand if it may read it afterwards.
    strcpy(sn, "keep");
    get_serial_number(&r, sn, sizeof(sn));
    EXPECT_STREQ(sn, "keep");
    EXPECT_EQ(get_temp_calib(&r), 0);
    // This call still succeeds, but it empties the text: mi held the version 2 serial number until
    // now.
    EXPECT_EQ(otp_get_mfg_info(&mi, &r), 0);
    EXPECT_EQ(mi.version, 9);
    EXPECT_EQ(mi.text1[0], 0);
}

TEST(Otp, OfferedHelpers)
{
    u8 buf[OTP_V1_LEN];
    // A buffer one byte short of the version 1 length is refused.
    EXPECT_EQ(otp_set(buf, sizeof(buf) - 1, "PN", 0, 0, "SN", 0, "T"), -EINVAL);
    memset(buf, 0xee, sizeof(buf));
    const char *long_pn = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"; // 30 characters
    EXPECT_EQ(otp_set(buf, sizeof(buf), long_pn, 0x0102, 3, "0123456789ABCDEFXYZ", 4, "text"), 0);
    otp_record r;
    memcpy(&r, buf, sizeof(buf));
    EXPECT_EQ(r.version, 2);
    // The part number is cut to 27 characters and a NUL, though 30 were given. The serial number
    // below is cut from 19 characters to 16 and gets no NUL.
    EXPECT_EQ(std::string(r.v1.part_number, 28), std::string(long_pn, 27) + '\0');
    EXPECT_EQ(std::string(r.v1.serial_number, 16), "0123456789ABCDEF");
    EXPECT_EQ(r.v1.lot, 3);
    EXPECT_EQ(buf[122], 0xee); // only 122 bytes are written

    u32 crc = otp_export(buf);
    // The export checksum uses seed 0, not OTP_CRC_SEED, covers the first 120 bytes and is stored
    // in the record as well as returned.
    EXPECT_EQ(crc, tsr_crc32_le(0, buf, 120));
    memcpy(&r, buf, sizeof(buf));
    EXPECT_EQ(r.v1.crc, crc);
    // The import sum runs over 122 bytes, two more than the export sum, so the two results are not
    // meant to be equal.
    EXPECT_EQ(otp_import(buf), tsr_crc32_le(0, buf, 122));
}

TEST(Oem, ConversionPadsAndTerminates)
{
    oem_nor_record rec;
    memset(&rec, 0, sizeof(rec));
    rec.version = 2;
    memcpy(rec.product, "abc", 3); // then NULs
    memset(rec.vendor, 'V', sizeof(rec.vendor));
    memcpy(rec.revision, "1.0     ", 8);
    memset(rec.marketing_name, 'M', sizeof(rec.marketing_name));
    memcpy(rec.serial, "SERIAL0123456789", 16);
    rec.crc_v2 = 0xabcd;
    oem_info oi;
    // The fill pattern makes sure that each terminator checked below was written by the
    // conversion.
    memset(&oi, 0x55, sizeof(oi));
    ASSERT_EQ(oem_conv_nor_to_oem(&oi, &rec), 0);
    EXPECT_EQ(oi.version, 2);
    // NULs become spaces up to the field width: three letters and 13 spaces make 16. A field
    // already full, like the vendor, gains only a terminator.
    EXPECT_EQ(std::string(oi.product), "abc" + std::string(13, ' '));
    EXPECT_EQ(std::string(oi.vendor), "VVVVVVVV");
    EXPECT_EQ(std::string(oi.revision), "1.0     ");
    EXPECT_EQ(std::string(oi.text), std::string(64, ' '));
    EXPECT_EQ(std::string(oi.marketing_name), std::string(32, 'M'));
    EXPECT_EQ(std::string(oi.serial), "SERIAL0123456789");
    EXPECT_EQ(oi.crc, 0xabcdu);

    // The version selects the CRC field, and version 1 has no serial. oi is not refilled here, so
    // the empty serial shows that the call cleared the earlier one.
    rec.version = 1;
    rec.crc_v1 = 0x1234;
    ASSERT_EQ(oem_conv_nor_to_oem(&oi, &rec), 0);
    EXPECT_EQ(oi.serial[0], 0);
    EXPECT_EQ(oi.crc, 0x1234u);

    rec.version = 3;
    plat::log_capture log;
    // Even a failed conversion overwrites the output: the version is copied and the vendor from
    // the call before is gone.
    EXPECT_EQ(oem_conv_nor_to_oem(&oi, &rec), -EINVAL);
    EXPECT_TRUE(log.contains("Invalid OEM version 3, Max OEM version 2"));
    EXPECT_EQ(oi.version, 3);
    EXPECT_EQ(oi.vendor[0], 0);
}

TEST(Oem, Defaults)
{
    oem_info oi;
    oem_set_default(&oi);
    EXPECT_EQ(oi.version, 1);
    // Each default is padded with spaces to its full width, so the lengths matter as much as the
    // words.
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
        u64 mask;
        const char *model;
    } cases[] = {
        {"micron-slc-32", 0xff, "NCX V1 SLC 40"}, {"micron-slc-32", 0xffff, "NCX V1 SLC 80"},
        {"micron-slc-32", 0x1ffff, "unknown"},    {"intel-mlc-2tb", 0xffff, "NCX V1 MLC 320"},
        {"no-such-part", 0x1, "unknown"},
    };
    // The model follows from the part and the mask together. For the first part, eight set bits
    // give the 40 model, 16 give the 80 model, and 17 match nothing and give "unknown".
    for (auto &c : cases) {
        oem_set_default_v1(&oi, c.part, c.mask);
        EXPECT_EQ(std::string(oi.marketing_name), c.model + std::string(32 - strlen(c.model), ' '))
            << c.part;
    }
    // oi now holds the result for the unknown part, so these fields are filled in even when no
    // model was found.
    EXPECT_EQ(std::string(oi.vendor), "TESSARIN");
    EXPECT_EQ(std::string(oi.product), "Lumenrax        ");
    EXPECT_EQ(std::string(oi.revision), "1       ");
    EXPECT_EQ(strlen(oi.vendor_specific), 20u);
}

TEST(Oem, ProductTable)
{
    // A null argument matches any row, so three nulls return the first one.
    EXPECT_EQ(get_oem_part_number(nullptr, nullptr, nullptr), z[0]);
    // The row holds a shorter number than the one asked for, so the table entry is matched as a
    // prefix and the trailing "-01" is ignored.
    const char *const *row = get_oem_part_number("NCX-TA-1200-01", nullptr, nullptr);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row[OEM_PN_TOP_ASSEMBLY], "NCX-TA-1200");
    EXPECT_STREQ(row[OEM_PN_REVISION], "C");
    // The E after the last dash selects the revision E row in place of the C row.
    row = get_oem_part_number("NCX-TA-1200-E1", nullptr, nullptr);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row[OEM_PN_REVISION], "E");
    row = get_oem_part_number("NCX-TA-1200-01", "NCX-BB-2", nullptr);
    EXPECT_EQ(row, nullptr); // no 1200 row without revision E has base board 2
    // The comparison is case-sensitive.
    EXPECT_EQ(get_oem_part_number("ncx-ta-1200", nullptr, nullptr), nullptr);
    // Compares row pointers: a number in the third argument alone leads to the same row as the top
    // assembly number.
    EXPECT_EQ(get_oem_part_number(nullptr, nullptr, "NCX-DB-24-9"),
              get_oem_part_number("NCX-TA-2400-E", nullptr, nullptr));
}
