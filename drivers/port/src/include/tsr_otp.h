// The serial record (OTP: written once at manufacture) in NOR partition
// "serial_info": serial numbers, part numbers, dates and the temperature
// calibration.
#pragma once

#include "plat/types.h"

#include "fmm_debug.h"

namespace NCX_NS
{

#define OTP_PART_SERIAL_INFO 6
#define OTP_CRC_SEED 0u
#define OTP_V1_LEN 124
#define OTP_V2_LEN 376  // versions 2 to 4
#define OTP_V5_LEN 1240 // versions 5 and 6 of the third generation
#define OTP_RECORD_LEN OTP_V5_LEN
#define OTP_SERIAL_LEN 16 // serial number texts of versions 1 to 4
#define OTP_V4_YEAR_BASE 2010

// All texts NUL-padded, not necessarily terminated; little-endian.
struct __attribute__((packed)) otp_v1 {
    u16 version;
    char part_number[30];
    u32 mfg_date; // bits 8-15 week, 0-7 year
    u16 lot;
    char serial_number[16];
    u16 mfg_id;
    char text[64];
    u32 crc;
};
static_assert(sizeof(otp_v1) == OTP_V1_LEN);
static_assert(offsetof(otp_v1, mfg_date) == 32 && offsetof(otp_v1, serial_number) == 38);
static_assert(offsetof(otp_v1, text) == 56 && offsetof(otp_v1, crc) == 120);

// Versions 2, 3 and 4.
struct __attribute__((packed)) otp_v2 {
    u16 version;
    char board_type[16];
    char mfg_id[32];
    u8 rsvd1[32];
    char serial_number[16];
    u16 mfg_date; // 2-3: bits 8-15 week, 0-7 year; 4: 8-15 day, 4-7 month, 0-3 year - 2010
    char text[64];
    u32 crc;
    u8 rsvd2[176];
    u16 temp_calib; // from version 3
    u8 rsvd3[30];
};
static_assert(sizeof(otp_v2) == OTP_V2_LEN);
static_assert(offsetof(otp_v2, serial_number) == 82 && offsetof(otp_v2, mfg_date) == 98);
static_assert(offsetof(otp_v2, crc) == 164 && offsetof(otp_v2, temp_calib) == 344);

// Versions 5 and 6.
struct __attribute__((packed)) otp_v5 {
    u16 version;
    char text[65];
    char ta_part_number[17]; // top assembly
    char ta_serial[17];      // the card's serial number
    char ta_date[9];
    char bb_part_number[17]; // base board
    char bb_serial[17];
    char bb_date[9];
    char db_part_number[17]; // daughter board
    char db_serial[17];
    char db_date[9];
    u16 temp_calib;
    u8 rsvd[1038];
    u32 crc;
};
static_assert(sizeof(otp_v5) == OTP_V5_LEN);
static_assert(offsetof(otp_v5, ta_part_number) == 67 && offsetof(otp_v5, ta_serial) == 84);
static_assert(offsetof(otp_v5, bb_part_number) == 110 && offsetof(otp_v5, db_date) == 187);
static_assert(offsetof(otp_v5, temp_calib) == 196 && offsetof(otp_v5, crc) == 1236);

union __attribute__((packed)) otp_record {
    u16 version;
    otp_v1 v1;
    otp_v2 v2;
    otp_v5 v5;
    u8 raw[OTP_RECORD_LEN];
};
static_assert(sizeof(otp_record) == OTP_RECORD_LEN);

// What the management request returns; zeroed first.
struct __attribute__((packed)) otp_mfg_info {
    u16 version;
    char text1[17];
    char text2[17];
    char text3[34];
};
static_assert(sizeof(otp_mfg_info) == 70);

// What one generation's serial records look like: the versions it knows
// and where a version-5 record ends. Versions 5 and above share the
// version-5 fields; the third generation knows a sixth.
struct otp_layout {
    u16 max_version;
    u32 v5_len;     // bytes of a version-5 record (and later)
    u32 v5_crc;     // offset of its CRC (unaligned on the second generation)
    u16 calib_from; // the temperature calibration is read from this version on
};
inline constexpr otp_layout gen3_otp_layout = {6, OTP_V5_LEN, offsetof(otp_v5, crc), 1};
inline constexpr otp_layout gen2_otp_layout = {5, 1228, 1223, 2};
static_assert(gen2_otp_layout.v5_len <= OTP_RECORD_LEN);

// Bytes of the record of this version; 0 for an invalid version.
u32 otp_record_len(u16 version);
// Offset of the version's CRC field in its record; 0 for an invalid version.
size_t otp_crc_offset(u16 version);

// Reads the serial record of the drive (buffer of OTP_RECORD_LEN bytes):
// 0, -61 for an unreadable or invalid version, or the NOR error.
int otp_get(u32 drive_id, void *buf);
// 0 when the stored CRC matches; -22 (logged, record dumped) when not; -61
// for an invalid version. The record's CRC field is left zeroed.
int check_otp_crc(ncxcommon::debugctrl *dbg, u32 drive_id, void *rec);
void dump_otp_info(ncxcommon::debugctrl *dbg, u32 drive_id, const void *rec);
// The version's serial number into `buf`; nothing for an invalid version.
void get_serial_number(const void *rec, char *buf, size_t len);
u16 get_temp_calib(const void *rec);
int otp_get_mfg_info(otp_mfg_info *out, const void *rec);

// Helpers nothing in the driver calls.
int otp_set(void *buf, size_t len, const char *part_number, u32 date, u16 lot,
            const char *serial_number, u16 mfg_id, const char *text);
u32 otp_import(const void *rec);
u32 otp_export(void *rec);

} // namespace NCX_NS
