// Segment descriptors and the 64-byte records of the segment-header area:
// the segment header record, the erase-block header and the end marker.
// Each record carries tsr_crc32_le of its first 60 bytes at offset 60, with
// a seed that tells its kind.
#pragma once

#include <cstddef>

#include "plat/kernel.h"
#include "plat/seq_file.h"

namespace ncxv3
{
struct ftl_instance;

// ---- segment types
#define SEG_TYPE_FREE 0x1u
#define SEG_TYPE_ACTIVE 0x2u
#define SEG_TYPE_ALT 0x4u
#define SEG_TYPE_MTLOG_ACTIVE 0xAu
#define SEG_TYPE_RMAPL0_ACTIVE 0x10u
#define SEG_TYPE_DIRTY 0x20u
#define SEG_TYPE_USB_ACTIVE 0x42u
#define SEG_TYPE_RMAPL1_ACTIVE 0x80u
#define SEG_TYPE_ZOMBIE 0x100u
#define SEG_TYPE_DUMP 0x200u // the map dump; its words at bytes 32-47
#define SEG_TYPE_PASSIVE 0x10000u
#define SEG_TYPE_MTLOG_PASSIVE 0x10008u
#define SEG_TYPE_RMAPL0_PASSIVE 0x10010u
#define SEG_TYPE_USB_PASSIVE 0x10040u
#define SEG_TYPE_RMAPL1_PASSIVE 0x10080u
#define SEG_TYPE_BAD 0x10000000u
#define SEG_TYPE_RESERVED 0x80000000u
#define SEG_TYPE_PASSIVE_BIT 0x10000u
#define SEG_TYPE_USB_BIT 0x40u
#define SEG_TYPE_MTLOG_BIT 0x8u
#define SEG_TYPE_MTLOG_ALLOC 0x8u // allocated for the log, not yet written
#define SEG_TYPE_COUNT 16

// The scan counter a type is reported under; null for an unknown type (a
// zombie counts as unknown too, it turns dirty at start-up).
const char *seg_type_counter(u32 type);
bool seg_type_known(u32 type);

// ---- CRC seeds
#define SEGH_CRC_SEED 0x4C544651u // "QFTL"
#define EBH_CRC_SEED 0x00454842u
#define SEM_CRC_SEED 0x00534D45u
#define EBH_SIGNATURE 0x00484245u // "EBH"
#define SEM_SIGNATURE 0x004D4553u // "SEM"

#define SEG_MAX_EBS 8
#define SEG_EB_COLS_MASK 0x0FFFu
#define SEG_EB_COLS_COUNT_SHIFT 12
// A retired segment's rows: twelve columns bad, whatever the zone has.
#define SEG_EB_COLS_RETIRED 0xCFFFu
#define SEGH_TEMPLATE_SEQ 0xF0000000u

struct __attribute__((packed)) segment_header_record {
    u32 seg_no;
    u32 first_wb;
    u32 type;
    u32 seq;
    u32 erase_count;
    u32 erase_time;
    u32 switch_count;
    u32 generation;
    u16 eb_cols[SEG_MAX_EBS]; // bits 0-11 bad columns, 12-15 how many
    u32 read_count;
    u32 alloc_seq;
    u32 pad;
    u32 crc;
};
static_assert(sizeof(segment_header_record) == 64);
static_assert(offsetof(segment_header_record, type) == 8);
static_assert(offsetof(segment_header_record, generation) == 28);
static_assert(offsetof(segment_header_record, eb_cols) == 32);
static_assert(offsetof(segment_header_record, read_count) == 48);
static_assert(offsetof(segment_header_record, pad) == 56);
static_assert(offsetof(segment_header_record, crc) == 60);

struct __attribute__((packed)) erase_block_header {
    u32 signature;
    u32 index;
    u32 generation;
    u32 zero;
    u64 sequence;
    u8 pad[36];
    u32 crc;
};
static_assert(sizeof(erase_block_header) == 64);
static_assert(offsetof(erase_block_header, sequence) == 16);
static_assert(offsetof(erase_block_header, crc) == 60);

struct __attribute__((packed)) segment_end_marker {
    u32 signature;
    u32 active_half;
    u32 generation;
    u64 rmap_start;
    u64 rmap_end;
    u64 mtlog_start;
    u64 mtlog_end;
    u8 pad[16];
    u32 crc;
};
static_assert(sizeof(segment_end_marker) == 64);
static_assert(offsetof(segment_end_marker, rmap_start) == 12);
static_assert(offsetof(segment_end_marker, rmap_end) == 20);
static_assert(offsetof(segment_end_marker, mtlog_start) == 28);
static_assert(offsetof(segment_end_marker, mtlog_end) == 36);
static_assert(offsetof(segment_end_marker, crc) == 60);

// Descriptor flags of the segment-header code.
#define SEGD_F_NEEDS_REBUILD 0x40u
#define SEGD_F_HDR_QUEUED 0x80u
#define SEGD_F_USB_HDR 0x200u

// Caching counters, in the order "quorl_headers" prints them.
enum { SEGD_C_IGNORE, SEGD_C_DIRTY, SEGD_C_REC_L, SEGD_C_REC_M, SEGD_C_REC_H, SEGD_C_READ, SEGD_C_N };

struct segment_descriptor {
    segment_header_record hdr; // the persistent part; crc only in written copies
    u32 invalid_count;
    u32 cache_ctr[SEGD_C_N];
    u32 target_flags;
    atomic_t read_refs;
    atomic_t bb_refs;
    u32 pool;
    u32 flags;
    u32 gc_count;
    u32 bad_ebs;
    spinlock_t lock;
    segment_descriptor *rb_left, *rb_right, *rb_parent;
    u32 rb_colour;
    s32 alloc_refs;
    u32 cls_blocks[5]; // valid blocks per class 0 to 4 (atomic; the forward map's)
};
static_assert(offsetof(segment_descriptor, hdr) == 0);

// The flags word has several owners (erase thread, header writer, die
// handling, write paths), some of which read it without the segment lock:
// every change while the instance runs is one atomic operation.
inline void segd_flags_set(segment_descriptor *sd, u32 f)
{
    __atomic_or_fetch(&sd->flags, f, __ATOMIC_RELAXED);
}
inline void segd_flags_clear(segment_descriptor *sd, u32 f)
{
    __atomic_and_fetch(&sd->flags, ~f, __ATOMIC_RELAXED);
}
inline u32 segd_flags(const segment_descriptor *sd)
{
    return __atomic_load_n(&sd->flags, __ATOMIC_RELAXED);
}

// CRC of a header record's first 60 bytes with its kind's seed.
u32 bs_crc32(const segment_header_record *r);
u32 ebh_crc32(const erase_block_header *h);
u32 sem_crc32(const segment_end_marker *m);
// Seal a record: compute and store its CRC.
void segh_seal(segment_header_record *r);
void ebh_seal(erase_block_header *h);
void sem_seal(segment_end_marker *m);
// Whether a record read back carries its signature (where it has one) and a
// CRC that matches.
bool segh_crc_ok(const segment_header_record *r);
bool ebh_ok(const erase_block_header *h);
bool sem_ok(const segment_end_marker *m);

// A header record read from flash, before it may become a descriptor: CRC,
// known type, segment within the zone with the first write block it implies,
// and every eb_cols word with a count that matches its mask. 0 or -74.
int btu_segh_check_record(ftl_instance *fi, const segment_header_record *r);
bool segh_cols_hold(const ftl_instance *fi, const segment_header_record *r);

// The segment-header form of the word-line filler record.
void segh_template_record(ftl_instance *fi, segment_header_record *r);
bool is_wl_template_record_segh(ftl_instance *fi, const segment_header_record *r);
void wl_ctx_fill_template_segh(ftl_instance *fi, void *buf, u32 len);

// Segments of the superblock region and the segment-header area:
// ceil(end of the area's last half / seg) - floor(first sb block / seg) + 1.
u32 btu_segh_reserved_sz(ftl_instance *fi);

// The end-marker image's two pairs; zeros when start-up found no marker.
void meta_write_end_marker(ftl_instance *fi, u64 start, u64 end);
void meta_read_end_marker(ftl_instance *fi, u64 *start, u64 *end);
void rmap_write_end_marker(ftl_instance *fi, u64 start, u64 end);
void rmap_read_end_marker(ftl_instance *fi, u64 *start, u64 *end);
// The image as the area sets it up: signature, half 0, the seed.
void segh_end_marker_init(ftl_instance *fi);

// Registers "headers" and "quorl_headers" over the descriptor array.
int btu_segh_register(ftl_instance *fi);
void btu_segh_unregister(ftl_instance *fi);
int btu_segh_headers_show(seq_file *m, ftl_instance *fi, u64 row);
int btu_segh_quorl_show(seq_file *m, ftl_instance *fi, u64 row);

} // namespace ncxv3
