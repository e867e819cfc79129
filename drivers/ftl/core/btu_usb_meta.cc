// Where the per-sector records of a sector-granular write block lie, how
// their copies are reduced to one record, and the filler record.
#include <cstring>

#include "btu_usb.h"
#include "fmm_log.h"
#include "qftl_access.h"
#include "tsr_crc32.h"

namespace ncxv3
{
namespace
{
constexpr u32 REC = sizeof(usb_meta_record);

u32 spr_of(const ftl_instance *fi)
{
    return fi->rb_size / fi->sec_size;
}

u32 sec_shift(const ftl_instance *fi)
{
    // Counting trailing zeros gives the shift only for a power of two, and the builtin is
    // undefined for 0, so sec_size must be a nonzero power of two.
    return (u32)__builtin_ctz(fi->sec_size);
}

// Copy 1 of the record at `t` is the even column of its pair, copy 2 one
// column on, so that losing a column costs one copy only.
u32 copy1_pos(const ftl_instance *fi, u32 t)
{
    // With 4096-byte slices, t = 8320 is 128 bytes into the pair that starts at 8192; halving that
    // gives copy 1 at 8256, and callers find copy 2 at 12352.
    const u32 c2 = 2 * fi->slice_rb_size;
    return t - t % c2 + (t % c2) / 2;
}

u32 col_of(const ftl_instance *fi, u32 pos)
{
    const u32 c = fi->slice_rb_size;
    return (pos % (c * fi->slices)) / c;
}

// The pair of columns holding the records of sector slot position s.
u16 pair_bits(u32 s)
{
    // Flipping the low bit finds the partner, so s = 5 gives bits 5 and 4, mask 0x30. Slots serve
    // as column numbers here, which fits sectors one column wide.
    return (u16)((1u << s) | (1u << (s ^ 1u)));
}

// The stored crc field is inside the checked range, and callers take a result of 0 as a good
// record. The seed must be the one used for sealing.
u32 crc_of(const ftl_instance *fi, const u8 *rec)
{
    return tsr_crc32_le(fi->seed, rec, REC);
}

void log_crc(ftl_instance *fi, u32 wb, u32 crc1, u32 crc2, const u8 *rec)
{
    u32 w[5];
    u16 h[3];
    memcpy(w, rec, sizeof(w));
    memcpy(&h[0], rec + 20, 2);
    memcpy(&h[1], rec + 22, 2);
    memcpy(&h[2], rec + 26, 2);
    FMM_INFO(fi->dbg, "CRC1 wb %u crc %x %x lsec %x psec %x sq %u pbn %u ec %u %u %u %u\n", wb,
             crc1, crc2, w[0], w[1], w[2], w[3], w[4], h[0], h[1], h[2]);
}

// Drops the primary copies the error columns of their pair make unusable.
void drop_err_copies(u16 err_cols, u32 s, u8 **c1, u8 **c2)
{
    const u16 f = (u16)(pair_bits(s) & err_cols);
    if (__builtin_popcount(f) == 2) {
        *c1 = *c2 = nullptr;
    } else if (f) {
        if ((__builtin_ctz(f) & 1) == 0)
            *c1 = nullptr;
        else
            *c2 = nullptr;
    }
}
} // namespace

u32 usb_meta_table_entries(const ftl_instance *fi)
{
    return (fi->wb_size - fi->wb_hdr_size) / fi->sec_size;
}

void setup_meta_lookup_table(ftl_instance *fi, usb_scan_ctx *sc)
{
    const u32 spr = spr_of(fi), g = fi->sec_size / USB_META_SPACE;
    const u32 n = qftl_btu_usbs_per_wb(fi);
    const u32 data_len = n * fi->sec_size * (fi->raid ? 2 : 1);
    const u32 meta_len = fi->wb_size - data_len - fi->wb_hdr_size;
    const u32 entries = usb_meta_table_entries(fi);
    u32 *tab = fi->usb_meta_offset_table;
    FMM_ASSERT(tab && spr && g && n * (fi->raid ? 2 : 1) <= entries);
    for (u32 i = 0; i < n; i++) {
        // Sector i keeps its slot r, and its row q picks a space inside that slot. With spr 8 and
        // g 32, i = 267 gives q = 33 and r = 3: the second space of slot 3 in the second metadata
        // row.
        const u32 q = i / spr, r = i % spr;
        tab[i] = data_len + r * fi->sec_size + (q % g) * USB_META_SPACE + (q / g) * fi->rb_size;
        if (!fi->raid) continue;
        // The mirror sits half a read block away, counted from the far end
        // of the metadata area.
        const u32 L =
            (fi->wb_size - fi->wb_hdr_size) / fi->rb_size - 1 - meta_len / fi->rb_size - q;
        // With 20 rows of which 2 are metadata, q = 0 gives L = 17 and q = 8 gives L = 9, clear of
        // the primaries' 0 to 8. With spr 8, slot 1 is mirrored in slot 5.
        const u32 r2 = (r + spr / 2) % spr;
        tab[n + i] =
            data_len + r2 * fi->sec_size + (L % g) * USB_META_SPACE + (L / g) * fi->rb_size;
    }
    sc->data_len = data_len;
    sc->meta_len = meta_len;
    sc->n = n;
    // These copies in the instance outlive the scan context; btu_usb_scan_show prints from them.
    fi->usb_data_len = data_len;
    fi->usb_meta_len = meta_len;
    fi->usb_n = n;
}

// On entry each non-null pointer names a buffer of REC bytes; on return a pointer still set holds
// a record that passed its CRC.
void check_crc_get_metadata_copies(ftl_instance *fi, u32 wb, usb_scan_ctx *sc, const u8 *meta,
                                   u32 t, u8 **c1, u8 **c2, u32 skip_mask)
{
    const u32 p1 = copy1_pos(fi, t), p2 = p1 + fi->slice_rb_size;
    // A table entry past the area can only come from a broken geometry:
    // nothing there is a record.
    if (p1 + REC > sc->meta_len) *c1 = nullptr;
    if (p2 + REC > sc->meta_len) *c2 = nullptr;
    if (skip_mask) {
        if (*c1 && (skip_mask >> col_of(fi, p1) & 1)) *c1 = nullptr;
        if (*c2 && (skip_mask >> col_of(fi, p2) & 1)) *c2 = nullptr;
    }
    // A nonzero start value makes an absent copy count as failed in the cases below, so a good
    // partner still survives.
    u32 crc1 = 255, crc2 = 255;
    if (*c1) {
        memcpy(*c1, meta + p1, REC);
        usb_meta_byteorder(*c1, 2, REC);
        crc1 = crc_of(fi, *c1);
    }
    if (*c2) {
        memcpy(*c2, meta + p2, REC);
        usb_meta_byteorder(*c2, 2, REC);
        crc2 = crc_of(fi, *c2);
    }
    // When both results are 0 no branch runs and both copies stay, leaving the comparison to
    // get_good_metabuf.
    if (crc2 == 0 && crc1 != 0) {
        if (*c1) log_crc(fi, wb, crc1, 0, *c1);
        *c1 = nullptr;
    } else if (crc1 == 0 && crc2 != 0) {
        if (*c2) log_crc(fi, wb, 0, crc2, *c2);
        *c2 = nullptr;
    } else if (crc1 && crc2) {
        *c1 = *c2 = nullptr;
    }
}

int get_good_metabuf(ftl_instance *fi, usb_scan_ctx *sc, u32 i, const u8 *meta, u32 wb,
                     u16 err_cols, usb_meta_record *out, u32 skip_mask)
{
    const u32 spr = spr_of(fi), n = sc->n, s = i % spr;
    if (i >= n) return -EINVAL;
    const u32 *tab = fi->usb_meta_offset_table;
    u8 *buf = sc->rec_buf;
    u8 *c[4] = {buf, buf + REC, buf + 2 * REC, buf + 3 * REC};
    // Table offsets count from the start of the write block while meta starts at data_len, hence
    // the subtraction. A copy whose column reported an error is dropped next even if its CRC
    // matched.
    check_crc_get_metadata_copies(fi, wb, sc, meta, tab[i] - sc->data_len, &c[0], &c[1], skip_mask);
    drop_err_copies(err_cols, s, &c[0], &c[1]);
    if (fi->raid) {
        check_crc_get_metadata_copies(fi, wb, sc, meta, tab[n + i] - sc->data_len, &c[2], &c[3],
                                      skip_mask);
        drop_err_copies(err_cols, (s + spr / 2) % spr, &c[2], &c[3]);
    } else {
        c[2] = c[3] = nullptr;
    }
    const u8 *first = nullptr;
    // Survivors have to agree byte for byte: two differing records with good CRCs yield -EINVAL,
    // since nothing here tells which one is right.
    for (const u8 *x : c) {
        if (!x) continue;
        if (!first)
            first = x;
        else if (memcmp(first, x, REC))
            return -EINVAL;
    }
    if (!first) return -EINVAL;
    memcpy(out, first, REC);
    return 0;
}

// The result points into a or b, so it lasts only until those 64-byte buffers are reused. b is
// tried when a fails, and the CRC counter rises only when both do.
usb_qcmeta_record *sparse_get_valid_metabuf(ftl_instance *fi, u32, usb_scan_ctx *, const u8 *unit,
                                            u8 *a, u8 *b)
{
    for (u32 j = 0; j < 4; j++) {
        memcpy(a + 16 * j, unit + 32 * j, 16);
        memcpy(b + 16 * j, unit + 32 * j + 16, 16);
    }
    usb_qcmeta_byteorder(a, 2, REC);
    usb_qcmeta_byteorder(b, 2, REC);
    if (crc_of(fi, a) == 0) return reinterpret_cast<usb_qcmeta_record *>(a);
    if (crc_of(fi, b) == 0) return reinterpret_cast<usb_qcmeta_record *>(b);
    fi->usb_scan_stats[USB_SC_CRC]++;
    return nullptr;
}

// ---- filler records

void usb_filler_record(ftl_instance *fi, usb_meta_record *r)
{
    memset(r, 0, sizeof(*r));
    // Twice the device's sector count: no real sector carries it.
    r->lsec_lo = (u32)((fi->lsize >> sec_shift(fi)) * 2);
    r->psec_lo = USB_FILLER_PSEC;
    r->tag = USB_FILLER_TAG;
    usb_meta_seal(fi, r);
}

// Every column pair of every read block holds whole records: the pattern
// repeats every read block / (columns / 2) bytes.
void wl_ctx_fill_template_usb(ftl_instance *fi, void *buf, u32 len)
{
    memset(buf, 0, len);
    const u32 half = fi->slices / 2;
    FMM_ASSERT(half);
    const u32 e = fi->rb_size / half;
    FMM_ASSERT(e && e % REC == 0);
    FMM_ASSERT(fi->rb_size && len % fi->rb_size == 0);
    usb_meta_record r;
    usb_filler_record(fi, &r);
    // Conversion follows sealing, mirroring the readers, which convert first and then check the
    // crc.
    usb_meta_byteorder(&r, 1, REC);
    u8 *p = static_cast<u8 *>(buf);
    for (u32 o = 0; o < e && o < len; o += REC)
        memcpy(p + o, &r, REC);
    for (u32 o = e; o < len; o += e)
        memcpy(p + o, p, len - o < e ? len - o : e);
}

int is_wl_template_record_usb(ftl_instance *fi, const void *rec)
{
    // Looks at three fields and not at the crc, so the record must already be verified. A match
    // also bumps a counter, so call it once per record.
    const auto *r = static_cast<const usb_meta_record *>(rec);
    if (r->lsec_lo != (u32)((fi->lsize >> sec_shift(fi)) * 2) || r->psec_lo != USB_FILLER_PSEC ||
        r->tag != USB_FILLER_TAG)
        return 0;
    __atomic_fetch_add(&fi->wlc_records_read[WLC_USB], 1u, __ATOMIC_RELAXED);
    return 1;
}

// ---- the writer's side

void usb_meta_seal(ftl_instance *fi, usb_meta_record *r)
{
    r->crc = tsr_crc32_le(fi->seed, r, offsetof(usb_meta_record, crc));
}

void usb_meta_put_record(ftl_instance *fi, const usb_scan_ctx *sc, u8 *meta, u32 i,
                         const usb_meta_record *r)
{
    FMM_ASSERT(i < sc->n);
    const u32 *tab = fi->usb_meta_offset_table;
    // The bytes go out as given, so r must be sealed and in stored byte order beforehand. With
    // raid the record lands in four places, otherwise in two, and the 0 goes unused.
    const u32 ts[2] = {tab[i] - sc->data_len, fi->raid ? tab[sc->n + i] - sc->data_len : 0};
    for (u32 k = 0; k < (fi->raid ? 2u : 1u); k++) {
        const u32 p1 = copy1_pos(fi, ts[k]), p2 = p1 + fi->slice_rb_size;
        FMM_ASSERT(p2 + REC <= sc->meta_len);
        memcpy(meta + p1, r, REC);
        memcpy(meta + p2, r, REC);
    }
}

void usb_qcmeta_seal(ftl_instance *fi, usb_qcmeta_record *r)
{
    r->crc = tsr_crc32_le(fi->seed, r, offsetof(usb_qcmeta_record, crc));
}

void usb_qcmeta_put_unit(const usb_qcmeta_record *a, const usb_qcmeta_record *b, u8 *unit)
{
    const u8 *pa = reinterpret_cast<const u8 *>(a), *pb = reinterpret_cast<const u8 *>(b);
    // Interleaves 16-byte pieces, the reverse of sparse_get_valid_metabuf: for j = 1, bytes 16 to
    // 31 of a go to unit bytes 32 to 47 and those of b to 48 to 63.
    for (u32 j = 0; j < 4; j++) {
        memcpy(unit + 32 * j, pa + 16 * j, 16);
        memcpy(unit + 32 * j + 16, pb + 16 * j, 16);
    }
}

} // namespace ncxv3
