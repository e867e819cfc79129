// The serial (OTP) record: reading, CRC check, dump and the values that
// bring-up and the management requests take from it.
#include <cstring>

#include "enor.h"
#include "port_gen.h"
#include "fmm_log.h"
#include "record_text.h"
#include "tsr_crc32.h"
#include "tsr_otp.h"

// The otp_v1, otp_v2 and otp_v5 structs are laid straight over the bytes read from the card, and
// their multi-byte fields are used without swapping, so the host must be little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are read in place");

namespace NCX_NS
{

namespace
{
#define OTP_SET_VERSION 2
#define OTP_SET_ZERO_LEN 122
#define OTP_IMPORT_LEN 122
#define OTP_SET_PN_MAX 28 // a longer part number is cut to OTP_SET_PN_CUT
#define OTP_SET_PN_CUT 27

// The drive name of an id: one letter below 26, else two.
struct drive_letters {
    // Two letters and the terminator.
    char s[3];
    explicit drive_letters(u32 id)
    {
        if (id < 26) {
            s[0] = (char)('a' + id);
            s[1] = 0;
        } else {
            // Id 26 gives 26 / 26 = 1 and 26 % 26 = 0, so "aa"; 51 gives "az" and 52 "ba". Two
            // letters reach up to id 701, "zz".
            s[0] = (char)('a' - 1 + id / 26);
            s[1] = (char)('a' + id % 26);
            s[2] = 0;
        }
    }
};

} // namespace

// Returns the byte offset of the CRC field for a record version. The version itself sits at offset
// 0, so 0 can never be a real CRC offset and stands for an unknown version.
size_t otp_crc_offset(u16 version)
{
    const otp_layout &l = *port_gen.otp;
    if (version == 1) return offsetof(otp_v1, crc);
    if (version >= 2 && version <= 4) return offsetof(otp_v2, crc);
    // From version 5 on, the offset depends on the port generation. A layout whose max_version is
    // 5 refuses version 6, and one below 5 makes this range empty.
    if (version >= 5 && version <= l.max_version) return l.v5_crc;
    return 0;
}

// Full record length, the two version bytes included, with the same version ranges as
// otp_crc_offset; keep the two in step. 0 means an unknown version.
u32 otp_record_len(u16 version)
{
    const otp_layout &l = *port_gen.otp;
    if (version == 1) return OTP_V1_LEN;
    if (version >= 2 && version <= 4) return OTP_V2_LEN;
    if (version >= 5 && version <= l.max_version) return l.v5_len;
    return 0;
}

// Reads in two steps, because the length is known only once the version has been read. buf must
// hold the longest record the generation accepts. An unreadable or unknown version gives -ENODATA,
// while errors from the open and the second read are passed on. The CRC is not checked here; that
// is left to check_otp_crc.
int otp_get(u32 drive_id, void *buf)
{
    enor_handle h;
    int rc = enor_open(drive_id, OTP_PART_SERIAL_INFO, &h);
    if (rc) return rc;
    u8 *p = (u8 *)buf;
    if (enor_read(h, p, 0, sizeof(u16))) {
        enor_close(h);
        return -ENODATA;
    }
    u16 version;
    memcpy(&version, p, sizeof(version));
    u32 len = otp_record_len(version);
    if (!len) {
        enor_close(h);
        return -ENODATA;
    }
    // The version bytes are already in place, so both the buffer position and the partition offset
    // start two bytes in and the length shrinks by two.
    rc = enor_read(h, p + sizeof(u16), sizeof(u16), len - sizeof(u16));
    enor_close(h);
    return rc;
}

// Recomputes the CRC over the whole record with the CRC field set to zero, and compares it with
// the value saved beforehand. The record must be writable, and its CRC field stays zero
// afterwards, so check a record once per read. A mismatch logs the contents and returns -EINVAL;
// an unknown version returns -ENODATA.
int check_otp_crc(ncxcommon::debugctrl *dbg, u32 drive_id, void *rec)
{
    auto *r = (otp_record *)rec;
    size_t off = otp_crc_offset(r->version);
    if (!off) return -ENODATA;
    u32 stored;
    memcpy(&stored, r->raw + off, sizeof(stored));
    memset(r->raw + off, 0, sizeof(stored));
    if (tsr_crc32_le(OTP_CRC_SEED, r, otp_record_len(r->version)) == stored) return 0;
    FMM_INFO(dbg, "Serial info CRC mismatch.\n");
    dump_otp_info(dbg, drive_id, rec);
    return -EINVAL;
}

void dump_otp_info(ncxcommon::debugctrl *dbg, u32 drive_id, const void *rec)
{
    const auto *r = (const otp_record *)rec;
    drive_letters drive(drive_id);

    switch (r->version) {
    case 1: {
        const otp_v1 &o = r->v1;
        u32 date = o.mfg_date;
        // The week is in bits 8-15 and the year in the low byte: 0x1A0F prints as 26:15.
        FMM_INFO(dbg,
                 "Drive '%s', Found version: %d, Date (Week:Year) = %d:%d, Serial Number = %s, "
                 "Manufacturer Id = %hu, Part Number = %s, Lot = %hu, Copyright = %s\n",
                 drive.s, o.version, (date >> 8) & 0xff, date & 0xff, field_text(o.serial_number).s,
                 (u16)o.mfg_id, field_text(o.part_number).s, (u16)o.lot, field_text(o.text).s);
        break;
    }
    case 2:
    case 3: {
        const otp_v2 &o = r->v2;
        u16 date = o.mfg_date;
        FMM_INFO(dbg,
                 "Drive '%s', Found version: %d, Date (Week:Year) = %d:%d, Serial Number = %s, "
                 "Manufacturer Id = %s, Board Type = %s, Copyright = %s\n",
                 drive.s, o.version, (date >> 8) & 0xff, date & 0xff, field_text(o.serial_number).s,
                 field_text(o.mfg_id).s, field_text(o.board_type).s, field_text(o.text).s);
        break;
    }
    case 4: {
        const otp_v2 &o = r->v2;
        u16 date = o.mfg_date;
        // Version 4 keeps the version 2 layout but packs the date differently: year offset in bits
        // 0-3, month in bits 4-7, day in bits 8-15. 0x1F53 is the base year plus 3, month 5, day
        // 31.
        FMM_INFO(dbg,
                 "Drive '%s', Found version: %d, Date (YYYY-MM-DD) = %4d-%02d-%02d, Serial Number "
                 "= %s, Manufacturer Id = %s, Board Type = %s, Copyright = %s\n",
                 drive.s, o.version, OTP_V4_YEAR_BASE + (date & 0xf), (date >> 4) & 0xf,
                 (date >> 8) & 0xff, field_text(o.serial_number).s, field_text(o.mfg_id).s,
                 field_text(o.board_type).s, field_text(o.text).s);
        break;
    }
    case 5:
    case 6: {
        // A version above the generation's maximum prints nothing, just like an unknown one.
        if (r->version > port_gen.otp->max_version) break;
        const otp_v5 &o = r->v5;
        FMM_INFO(dbg,
                 "Drive '%s', Found version: %d, Top Assembly Part Number = %s, Top Assembly "
                 "Serial Number = %s, Top Assembly Date = %s, Base Board Part Number = %s,  Base "
                 "Board Serial Number = %s, Base Board Date = %s, Copyright = %s\n",
                 drive.s, o.version, field_text(o.ta_part_number).s, field_text(o.ta_serial).s,
                 field_text(o.ta_date).s, field_text(o.bb_part_number).s, field_text(o.bb_serial).s,
                 field_text(o.bb_date).s, field_text(o.text).s);
        break;
    }
    default:
        break;
    }
}

// Copies the serial number as text, cut to len and terminated. For an unknown version buf is left
// untouched, so the caller should set it beforehand. Versions 5 and 6 give the top assembly
// serial, not the base board one.
void get_serial_number(const void *rec, char *buf, size_t len)
{
    const auto *r = (const otp_record *)rec;
    if (!len) return;
    switch (r->version) {
    case 1:
        snprintf(buf, len, "%s", field_text(r->v1.serial_number).s);
        break;
    case 2:
    case 3:
    case 4:
        snprintf(buf, len, "%s", field_text(r->v2.serial_number).s);
        break;
    case 5:
    case 6:
        if (r->version > port_gen.otp->max_version) break;
        snprintf(buf, len, "%s", field_text(r->v5.ta_serial).s);
        break;
    default:
        break;
    }
}

u16 get_temp_calib(const void *rec)
{
    const auto *r = (const otp_record *)rec;
    const otp_layout &l = *port_gen.otp;
    // Records older than calib_from have no calibration value. The limit must be at least 2, or a
    // version 1 record would be read through the version 2 layout below.
    if (r->version < l.calib_from) return 0;
    if (r->version <= 4) return r->v2.temp_calib;
    if (r->version <= l.max_version) return r->v5.temp_calib;
    return 0;
}

// The meaning of the text fields depends on the version, so read them together with out->version.
// The structure is cleared first: texts a version does not supply stay empty, and an unknown
// version still returns 0 with just the version filled in.
int otp_get_mfg_info(otp_mfg_info *out, const void *rec)
{
    const auto *r = (const otp_record *)rec;
    memset(out, 0, sizeof(*out));
    out->version = r->version;
    switch (r->version) {
    case 1:
        field_copy(out->text1, sizeof(out->text1), r->v1.serial_number, OTP_SERIAL_LEN);
        break;
    case 2:
    case 3:
    case 4:
        field_copy(out->text1, sizeof(out->text1), r->v2.serial_number, OTP_SERIAL_LEN);
        field_copy(out->text2, sizeof(out->text2), r->v2.board_type, sizeof(r->v2.board_type));
        field_copy(out->text3, sizeof(out->text3), r->v2.mfg_id, sizeof(r->v2.mfg_id));
        break;
    case 5:
    case 6:
        if (r->version > port_gen.otp->max_version) break;
        // Here text1 is the base board serial and text2 the top assembly serial, where versions 2
        // to 4 put the board type in text2.
        field_copy(out->text1, sizeof(out->text1), r->v5.bb_serial, sizeof(r->v5.bb_serial));
        field_copy(out->text2, sizeof(out->text2), r->v5.ta_serial, sizeof(r->v5.ta_serial));
        break;
    default:
        break;
    }
    return 0;
}

// Builds the record in a zeroed local and copies its first 122 bytes out, so null strings leave
// zeroed fields. buf must have room for a full version 1 record even though less is written. No
// CRC is computed here; otp_export stores one.
int otp_set(void *buf, size_t len, const char *part_number, u32 date, u16 lot,
            const char *serial_number, u16 mfg_id, const char *text)
{
    if (!buf || len < OTP_V1_LEN) return -EINVAL;
    otp_v1 r;
    memset(&r, 0, sizeof(r));
    r.version = OTP_SET_VERSION;
    if (part_number) {
        size_t n = strlen(part_number);
        // 28 characters are copied whole; 29 or more keep the first 27.
        if (n > OTP_SET_PN_MAX) n = OTP_SET_PN_CUT;
        memcpy(r.part_number, part_number, n);
    }
    r.mfg_date = date;
    r.lot = lot;
    // A string that fills the field is stored without a terminator, so readers must bound it by
    // the field size.
    if (serial_number)
        memcpy(r.serial_number, serial_number, strnlen(serial_number, sizeof(r.serial_number)));
    r.mfg_id = mfg_id;
    if (text) memcpy(r.text, text, strnlen(text, sizeof(r.text)));
    memcpy(buf, &r, OTP_SET_ZERO_LEN);
    return 0;
}

// Only computes and returns the CRC of the first 122 bytes; comparing it is up to the caller.
u32 otp_import(const void *rec)
{
    return tsr_crc32_le(OTP_CRC_SEED, rec, OTP_IMPORT_LEN);
}

// Computes the CRC over the bytes in front of the version 1 CRC field, stores it in that field and
// returns it. rec must reach at least to the end of the field.
u32 otp_export(void *rec)
{
    u32 crc = tsr_crc32_le(OTP_CRC_SEED, rec, offsetof(otp_v1, crc));
    memcpy((u8 *)rec + offsetof(otp_v1, crc), &crc, sizeof(crc));
    return crc;
}

} // namespace NCX_NS
