// Sector-granular (USB) segments: the per-sector metadata placement and
// the start-up scan that enters their sectors into the forward map.
#pragma once

#include <cstddef>

#include "qftl_btu.h"

namespace ncxv3
{
struct nio;

// The record the sector-granular write path puts beside every sector, two
// copies of it (and two more of its mirror on a mirrored zone). Valid when
// tsr_crc32_le over all 64 bytes with the instance seed gives 0.
struct __attribute__((packed)) usb_meta_record {
    u32 lsec_lo;
    u32 psec_lo;
    u32 seq;
    u32 base_pbn;
    u32 ec; // erase count of the base block's segment
    u16 lsec_hi;
    u16 psec_hi;
    u16 tag;
    u16 rsvd26;
    u8 pad[32];
    u32 crc;
};
static_assert(sizeof(usb_meta_record) == 64);
static_assert(offsetof(usb_meta_record, ec) == 16);
static_assert(offsetof(usb_meta_record, lsec_hi) == 20);
static_assert(offsetof(usb_meta_record, psec_hi) == 22);
static_assert(offsetof(usb_meta_record, tag) == 24);
static_assert(offsetof(usb_meta_record, rsvd26) == 26);
static_assert(offsetof(usb_meta_record, crc) == 60);

// The form an instance with namespaces writes; its two copies share one
// 128-byte unit in 16-byte pieces (A, B, A, B, ...).
struct __attribute__((packed)) usb_qcmeta_record {
    s16 ns; // -1 never valid
    u64 lsec;
    u64 psec;
    u32 seq;
    u32 base_pbn;
    u32 ec;
    u16 tag;
    u8 pad[28];
    u32 crc;
};
static_assert(sizeof(usb_qcmeta_record) == 64);
static_assert(offsetof(usb_qcmeta_record, lsec) == 2);
static_assert(offsetof(usb_qcmeta_record, psec) == 10);
static_assert(offsetof(usb_qcmeta_record, seq) == 18);
static_assert(offsetof(usb_qcmeta_record, base_pbn) == 22);
static_assert(offsetof(usb_qcmeta_record, ec) == 26);
static_assert(offsetof(usb_qcmeta_record, tag) == 30);
static_assert(offsetof(usb_qcmeta_record, crc) == 60);

#define USB_META_SPACE 128u // per sector: two copies of its record
#define USB_FILLER_TAG 0xF0F0u
#define USB_FILLER_PSEC 0xFFFFFFFFu

// Descriptor flags the scan sets and clears again on success.
#define SEGD_F_USB_CLAIMED 0x100u
#define SEGD_F_USB_FILLER 0x2000u

// Scan counters (ftl_instance::usb_scan_stats), in the register's order.
enum {
    USB_SC_SEGS,
    USB_SC_VALID,
    USB_SC_CRC,
    USB_SC_BASE_PBN,
    USB_SC_EC,
    USB_SC_SEQ,
    USB_SC_WB,
    USB_SC_ERASED,
    USB_SC_PERASED,
    USB_SC_N
};

struct usb_scan_seg {
    segment_descriptor *sd;
    u32 next_wb;
    u32 flag; // read in the unclean-start word-line mode
};

// The scan's working state; the placement fills data_len, meta_len, n.
struct usb_scan_ctx {
    usb_scan_seg *segs;
    u32 batch;
    u8 *batch_buf;
    u8 *check_buf;
    u8 *rec_buf; // primary 1, primary 2, mirror 1, mirror 2
    u8 *qc_buf;  // two cache-metadata copies
    nio *batch_io;
    nio *check_io;
    u32 data_len, meta_len, n;
    u32 wl_mode;
};

// Placement: fills fi->usb_meta_offset_table (entries from
// usb_meta_table_entries) and the context's data_len, meta_len and n.
u32 usb_meta_table_entries(const ftl_instance *fi);
void setup_meta_lookup_table(ftl_instance *fi, usb_scan_ctx *sc);

// Both copies of the record at `t` (from the metadata area's start) into
// c1 and c2; a copy in a skipped column or failing its CRC is dropped
// (set to null). Returns nothing: the caller looks at what is left.
void check_crc_get_metadata_copies(ftl_instance *fi, u32 wb, usb_scan_ctx *sc, const u8 *meta,
                                   u32 t, u8 **c1, u8 **c2, u32 skip_mask);
// The agreed record of sector slot `i` into `out`: 0, or -22 when no copy
// is usable or the usable copies differ.
int get_good_metabuf(ftl_instance *fi, usb_scan_ctx *sc, u32 i, const u8 *meta, u32 wb,
                     u16 err_cols, usb_meta_record *out, u32 skip_mask);
// The valid copy of the cache-metadata unit at `unit`, de-interleaved into
// a or b; null (counted as a CRC failure) when neither is valid.
usb_qcmeta_record *sparse_get_valid_metabuf(ftl_instance *fi, u32 wb, usb_scan_ctx *sc,
                                            const u8 *unit, u8 *a, u8 *b);

// Filler records: the word-line filler of sector-granular write blocks, and
// its recognition (counted in the instance's word-line records read).
void usb_filler_record(ftl_instance *fi, usb_meta_record *r);
void wl_ctx_fill_template_usb(ftl_instance *fi, void *buf, u32 len);
int is_wl_template_record_usb(ftl_instance *fi, const void *rec);

// The writer's side: seal a record with the instance seed, and lay it down
// for slot `i` in a metadata area as the write path does (both copies, and
// on a mirrored zone both mirror copies). The cache-metadata form goes into
// one 128-byte unit.
void usb_meta_seal(ftl_instance *fi, usb_meta_record *r);
void usb_meta_put_record(ftl_instance *fi, const usb_scan_ctx *sc, u8 *meta, u32 i,
                         const usb_meta_record *r);
void usb_qcmeta_seal(ftl_instance *fi, usb_qcmeta_record *r);
void usb_qcmeta_put_unit(const usb_qcmeta_record *a, const usb_qcmeta_record *b, u8 *unit);

// Module-wide batch factor: 0 scans one segment at a time.
extern u32 usb_scan_factor;

// Run once by the full stage after the passive segments are set up: 0 or
// a negative errno with nothing of the scan left. Deinit removes what a
// successful scan keeps (the offset table, register "usb_scan_stats").
int btu_usb_init_scan(ftl_instance *fi);
void btu_usb_deinit_scan(ftl_instance *fi);
int btu_usb_scan_show(seq_file *m, ftl_instance *fi, u64 row);

} // namespace ncxv3
