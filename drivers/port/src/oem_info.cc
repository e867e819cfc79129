// The OEM record, the card's OEM information and its defaults, and the
// product tables.
#include <cstring>

#include "enor.h"
#include "fmm_log.h"
#include "oem_info.h"
#include "port_gen.h"
#include "record_text.h"
#include "tsr_otp.h"

namespace NCX_NS
{

namespace
{
// Reads the OEM record from NOR, converts it to the card's OEM information, fills in defaults and
// looks up product naming by part-number prefix. oem_read_from_nor delivers raw bytes that
// oem_conv_nor_to_oem decodes; both take the highest version and the record length from
// port_gen.oem, so the two must run under the same layout. The defaults come in two steps:
// oem_set_default fills the whole structure, and oem_set_default_v1 then replaces only its
// descriptive texts. Callers own the buffers, and the lookup tables are constant.
#define OEM_DEFAULT_TEXT "NCX flash card host driver stack: the project's own default text"
#define OEM_V1_VENDOR_SPEC "VVVVVVVVVVVVVVVVVVVV"
static_assert(sizeof(OEM_DEFAULT_TEXT) - 1 == OEM_TEXT_LEN);
static_assert(sizeof(OEM_V1_VENDOR_SPEC) - 1 == OEM_VENDOR_SPEC_LEN);

struct v1_model {
    const char *model;
    const char *nand; // substring of the NAND part name
    int max_slices;
};

// Searched from the top, first match wins, so for one NAND name the row with the smaller slice
// limit must come first. A "slc-64" part with 10 slices fails the limit of 8 and takes the 16 row,
// "NCX V1 SLC 160".
const v1_model v1_models[] = {
    {"NCX V1 SLC 40", "slc-32", 8},   {"NCX V1 SLC 80", "slc-32", 16},
    {"NCX V1 SLC 80", "slc-64", 8},   {"NCX V1 SLC 160", "slc-64", 16},
    {"NCX V1 MLC 160", "mlc-2tb", 8}, {"NCX V1 MLC 320", "mlc-2tb", 16},
    {"NCX V1 SLC 20", "intel", 8},    {"NCX V1 SLC 40", "intel", 16},
    {"NCX V1 SLC 20", "samsung", 16}, {"NCX V1 SLC 10", "numonyx", 8},
    {"NCX V1 SLC 20", "numonyx", 16},
};
static_assert(ARRAY_SIZE(v1_models) == 11);

// Copies a field up to its width and first NUL, then fills the width with
// spaces and terminates.
void pad_copy(char *dst, const char *src, size_t width)
{
    // dst needs width + 1 bytes. Five characters in a width of 8 get three spaces and a NUL at
    // index 8.
    size_t n = field_len(src, width);
    memcpy(dst, src, n);
    memset(dst + n, ' ', width - n);
    dst[width] = 0;
}

// A terminated text, filled to the width with spaces.
void pad_text(char *dst, const char *text, size_t width)
{
    size_t n = strnlen(text, width);
    memcpy(dst, text, n);
    memset(dst + n, ' ', width - n);
    dst[width] = 0;
}

// A text copied as it is, the rest of the field and its terminator NULs.
template <size_t W> void nul_field(char (&dst)[W], const char *text)
{
    // Stopping at W - 1 leaves at least one byte for the memset, so the result is terminated even
    // when the text is cut.
    size_t n = strnlen(text, W - 1);
    memcpy(dst, text, n);
    memset(dst + n, 0, W - n);
}

// The width comes from the destination without its terminator, so the source field must be at
// least that wide.
template <size_t W> void pad_field(char (&dst)[W], const char *src)
{
    pad_copy(dst, src, W - 1);
}
} // namespace

// Top-assembly prefix, board revision, base-board and daughter-board
// prefixes, then product naming.
const oem_pn_row z[] = {
    {"NCX-TA-0600-E", "E", "NCX-BB-2", "NCX-DB-06", "NCX Flash Card", "NCX-600", "600GB", "MLC",
     "HHHL", "ncx v2 web"},
    {"NCX-TA-0600", "C", "NCX-BB-1", "NCX-DB-06", "NCX Flash Card", "NCX-600", "600GB", "MLC",
     "HHHL", "ncx v2 web"},
    {"NCX-TA-1200-E", "E", "NCX-BB-2", "NCX-DB-12", "NCX Flash Card", "NCX-1200", "1200GB", "MLC",
     "HHHL", "ncx v2 web"},
    {"NCX-TA-1200", "C", "NCX-BB-1", "NCX-DB-12", "NCX Flash Card", "NCX-1200", "1200GB", "MLC",
     "HHHL", "ncx v2 web"},
    {"NCX-TA-2400-E", "E", "NCX-BB-2", "NCX-DB-24", "NCX Flash Card", "NCX-2400", "2400GB", "MLC",
     "FHHL", "ncx v2 web"},
    {"NCX-TA-2400", "D", "NCX-BB-1", "NCX-DB-24", "NCX Flash Card", "NCX-2400", "2400GB", "MLC",
     "FHHL", "ncx v2 web"},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

int oem_read_from_nor(u32 drive_id, void *buf)
{
    const oem_layout &l = *port_gen.oem;
    enor_handle h;
    int rc = enor_open(drive_id, OTP_PART_SERIAL_INFO, &h);
    if (rc) return rc;
    u16 version;
    // The version is read alone first, so buf stays untouched when it is out of range. On success
    // buf receives l.len bytes and must have room for them.
    rc = enor_read(h, &version, l.nor_offset, sizeof(version));
    if (!rc) {
        if (version >= 1 && version <= l.max_version)
            rc = enor_read(h, buf, l.nor_offset, l.len);
        else
            rc = -EINVAL;
    }
    enor_close(h);
    return rc;
}

int oem_conv_nor_to_oem(oem_info *out, const void *rec)
{
    const oem_layout &l = *port_gen.oem;
    oem_nor_record r;
    // Zeroed first because l.len may be shorter than the structure: fields beyond the copied bytes
    // then read as zero or empty text.
    memset(&r, 0, sizeof(r));
    memcpy(&r, rec, l.len);
    memset(out, 0, sizeof(*out));
    // Set before the range check, so after -EINVAL the output holds the refused version and zeros
    // elsewhere.
    out->version = r.version;
    if (r.version < 1 || r.version > l.max_version) {
        FMM_ERR(nullptr, "Invalid OEM version %d, Max OEM version %d\n", r.version,
                l.max_version);
        return -EINVAL;
    }
    pad_field(out->vendor, r.vendor);
    pad_field(out->product, r.product);
    pad_field(out->revision, r.revision);
    pad_field(out->vendor_specific, r.vendor_specific);
    pad_field(out->text, r.text);
    pad_field(out->marketing_name, r.marketing_name);
    if (r.version == 1) {
        out->crc = r.crc_v1; // the OEM serial number stays empty
    } else {
        pad_field(out->serial, r.serial);
        if (r.version == 2) {
            out->crc = r.crc_v2;
        } else {
            // Reached by version 3 and any later one the layout admits.
            out->oui24 = r.oui24;
            out->crc = r.crc_v3;
        }
    }
    return 0;
}

void oem_set_default(oem_info *out)
{
    memset(out, 0, sizeof(*out));
    out->version = 1;
    pad_text(out->vendor, "VendDef", OEM_VENDOR_LEN);
    pad_text(out->product, "ProductDef", OEM_PRODUCT_LEN);
    pad_text(out->revision, "RevDef", OEM_REVISION_LEN);
    pad_text(out->vendor_specific, "VendSpecDef", OEM_VENDOR_SPEC_LEN);
    pad_text(out->text, OEM_DEFAULT_TEXT, OEM_TEXT_LEN);
    pad_text(out->marketing_name, "MktngNameDef", OEM_MKTNG_NAME_LEN);
    pad_text(out->serial, "OEMSerialNum", OEM_SERIAL_LEN);
    out->crc = 0;
}

void oem_set_default_v1(oem_info *out, const char *part_name, u64 slice_mask)
{
    int slices = __builtin_popcountll(slice_mask);
    const char *model = "unknown";
    for (const v1_model &m : v1_models) {
        // Without a part name, or with more slices than any matching row allows, the model stays
        // "unknown".
        if (part_name && strstr(part_name, m.nand) && m.max_slices >= slices) {
            model = m.model;
            break;
        }
    }
    // Applied over defaults already linked to the card's serial number: the
    // version, the serial number and the CRC stay.
    nul_field(out->vendor, "TESSARIN");
    // The trailing blanks are part of the value, since nul_field fills with NULs and not spaces.
    nul_field(out->product, "Lumenrax        ");
    nul_field(out->revision, "1       ");
    nul_field(out->vendor_specific, OEM_V1_VENDOR_SPEC);
    nul_field(out->text, OEM_DEFAULT_TEXT);
    nul_field(out->marketing_name, model);
}

const char *const *get_oem_part_number(const char *top_assembly, const char *base_board,
                                       const char *daughter)
{
    // A null argument counts as a match, so a caller can leave out a part number it does not have.
    auto begins = [](const char *arg, const char *key) {
        return !arg || !key || !strncmp(arg, key, strlen(key));
    };
    // Longer prefixes stand before the shorter ones they contain: "NCX-TA-0600-E1" also begins
    // with "NCX-TA-0600", and the order lets the "-E" row win if its board prefixes fit too. The
    // loop must stop at the null row, whose null keys would match everything.
    for (const oem_pn_row *row = z; (*row)[OEM_PN_TOP_ASSEMBLY]; row++) {
        if (begins(top_assembly, (*row)[OEM_PN_TOP_ASSEMBLY]) &&
            begins(base_board, (*row)[OEM_PN_BASE_BOARD]) &&
            begins(daughter, (*row)[OEM_PN_DAUGHTER]))
            return *row;
    }
    return nullptr;
}

} // namespace NCX_NS
