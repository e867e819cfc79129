// The OEM record in NOR partition "serial_info" (the identity a card shows
// the host), the card's in-memory OEM information, and the product tables.
#pragma once

#include "plat/types.h"

namespace NCX_NS
{

#define OEM_NOR_OFFSET 0x7F000 // within partition 6 "serial_info" (third generation)
#define OEM_NOR_LEN 170        // the third generation's record
#define OEM_NOR_RECORD_LEN 174 // room for every version of either generation

#define OEM_VENDOR_LEN 8
#define OEM_PRODUCT_LEN 16
#define OEM_REVISION_LEN 8
#define OEM_VENDOR_SPEC_LEN 20
#define OEM_TEXT_LEN 64
#define OEM_MKTNG_NAME_LEN 32
#define OEM_SERIAL_LEN 16

// Texts space- or NUL-padded, never terminated; little-endian.
struct __attribute__((packed)) oem_nor_record {
    u16 version; // 1 to the generation's last
    char vendor[OEM_VENDOR_LEN];
    char product[OEM_PRODUCT_LEN];
    char revision[OEM_REVISION_LEN];
    char vendor_specific[OEM_VENDOR_SPEC_LEN];
    char text[OEM_TEXT_LEN];
    char marketing_name[OEM_MKTNG_NAME_LEN];
    union {
        u32 crc_v1;
        char serial[OEM_SERIAL_LEN]; // versions 2 and 3
    };
    union {
        u32 crc_v2;
        u32 oui24; // version 3
    };
    u32 crc_v3;
};
static_assert(sizeof(oem_nor_record) == OEM_NOR_RECORD_LEN);
static_assert(offsetof(oem_nor_record, crc_v3) == 170);

// Where one generation keeps its OEM record and which versions it knows.
struct oem_layout {
    u32 nor_offset; // within partition 6 "serial_info"
    u32 len;        // bytes of the record
    u16 max_version;
};
inline constexpr oem_layout gen3_oem_layout = {OEM_NOR_OFFSET, OEM_NOR_LEN, 2};
inline constexpr oem_layout gen2_oem_layout = {0x7000, OEM_NOR_RECORD_LEN, 3};
static_assert(offsetof(oem_nor_record, product) == 10 && offsetof(oem_nor_record, revision) == 26);
static_assert(offsetof(oem_nor_record, text) == 54 &&
              offsetof(oem_nor_record, marketing_name) == 118);
static_assert(offsetof(oem_nor_record, serial) == 150 && offsetof(oem_nor_record, crc_v2) == 166);

// Every text filled to its width (with spaces; the V1 defaults with NULs)
// and terminated.
struct oem_info {
    u16 version;
    char vendor[OEM_VENDOR_LEN + 1];
    char product[OEM_PRODUCT_LEN + 1];
    char revision[OEM_REVISION_LEN + 1];
    char vendor_specific[OEM_VENDOR_SPEC_LEN + 1];
    char text[OEM_TEXT_LEN + 1];
    char marketing_name[OEM_MKTNG_NAME_LEN + 1];
    char serial[OEM_SERIAL_LEN + 1];
    u32 oui24;
    u32 crc;
};

// The product table: rows of 10 texts, ended by a row whose first is null.
enum {
    OEM_PN_TOP_ASSEMBLY, // key: top-assembly part-number prefix
    OEM_PN_REVISION,     // board revision letter
    OEM_PN_BASE_BOARD,   // base-board part-number prefix
    OEM_PN_DAUGHTER,     // daughter-board part-number prefix
    OEM_PN_PRODUCT,
    OEM_PN_MODEL,
    OEM_PN_CAPACITY,
    OEM_PN_FLASH,
    OEM_PN_FORM,
    OEM_PN_FAMILY,
    OEM_PN_COLUMNS
};
typedef const char *const oem_pn_row[OEM_PN_COLUMNS];
extern const oem_pn_row z[];

// Reads the OEM record of the drive (the generation's length, into a
// buffer of OEM_NOR_RECORD_LEN bytes): 0, -22 for a version the generation
// does not know, or the NOR error.
int oem_read_from_nor(u32 drive_id, void *buf);
// 0, or -22 (logged; output zeroed but for the version) for a version the
// generation does not know. Reads the generation's length of `rec`.
int oem_conv_nor_to_oem(oem_info *out, const void *rec);
void oem_set_default(oem_info *out);
// The defaults of V1 cards, written over six fields (texts NUL-filled, the
// version, serial number and CRC left as they are); the marketing name from
// the V1 model table by NAND part name and the number of slices in the mask.
void oem_set_default_v1(oem_info *out, const char *part_name, u64 slice_mask);
// The first row of `z` whose keys begin the given part numbers (a null
// argument or key matches anything), or null.
const char *const *get_oem_part_number(const char *top_assembly, const char *base_board,
                                       const char *daughter);

} // namespace NCX_NS
