// The FTL superblock: the 1024-byte record a zone's format leaves in every
// usable erase block of the region at the zone's start (mirrored copies in
// each block's first write block), and the load that picks the newest good
// copy at start-up.
#pragma once

#include <cstddef>

#include "qftl_btu.h"

namespace ncxv3
{

#define FTL_SB_MAGIC 0x66746C01u
#define FTL_SB_VERSION 140u
#define FTL_SB_MIN_VERSION 139u // a copy must be newer than this
#define FTL_SB_CRC_SEED 0x1FFCu
#define FTL_SB_FEATURES_OK 0x5FFFull
#define FTL_SB_REGION_EBS 16u
#define FTL_SB_MIN_COPIES 7u // at or below this many good copies the write warns
#define FTL_FEAT_TORNPAGE 0x400ull
#define FTL_SB_NONE (~0ull)

// Verdicts of one copy (besides 0 and -EAGAIN for a damaged copy).
#define FTL_SB_VERDICT_VERSION 2
#define FTL_SB_VERDICT_PHYS 3

struct __attribute__((packed)) ftl_superblock {
    u32 magic;
    u32 version;
    u32 seg_size;
    u32 wb_size;
    u32 eb_size;
    u32 rb_size;
    u32 blk_size;
    u32 sec_size;
    u64 device_size;
    u64 seg_hdr_size;
    u32 total_bad_eb;
    u32 gc_rsrvd;
    u32 spare_rsrvd;
    u32 segh_rsrvd;
    u32 max_map_seg;
    u32 max_l1_seg;
    u32 max_meta_seg;
    u64 lsize;
    u64 app_blk_size;
    u32 gc_spare_pct;
    u32 raid;
    u32 gen_num;
    u32 reloc_count;
    u64 sb_start;
    u64 sb_end;
    u64 segh0_start;
    u64 segh1_start;
    u64 segh0_end;
    u64 segh1_end;
    u64 create_time;
    u32 app_rsrvd;
    u32 api_mode;
    u64 feature_flags;
    u32 layout_type;
    u8 reserved[836];
    u32 crc;
};
static_assert(sizeof(ftl_superblock) == 1024);
static_assert(offsetof(ftl_superblock, device_size) == 32);
static_assert(offsetof(ftl_superblock, total_bad_eb) == 48);
static_assert(offsetof(ftl_superblock, lsize) == 76);
static_assert(offsetof(ftl_superblock, gc_spare_pct) == 92);
static_assert(offsetof(ftl_superblock, sb_start) == 108);
static_assert(offsetof(ftl_superblock, segh0_start) == 124);
static_assert(offsetof(ftl_superblock, create_time) == 156);
static_assert(offsetof(ftl_superblock, feature_flags) == 172);
static_assert(offsetof(ftl_superblock, layout_type) == 180);
static_assert(offsetof(ftl_superblock, crc) == 1020);

// The FTL's mirrored metadata flash access (superblock region and
// segment-header area). Offsets are zone byte offsets: of an erase block for
// `is_bad`, `mark_bad`, `erase`, of any write block for `write` and `read`
// (the superblock uses each block's first). `write` stores `copies` mirrored
// units of `unit` bytes (one buffer of `unit` bytes given) leaving the
// columns of `mask` out; `read` returns every copy back to back. Results are
// 0 or a negative errno: -61 erased (no data), -110 bad block, -5 I/O error;
// `read` answers 0 also when some copies failed (the caller checks the
// copies). `err_cols` (may be null) gets the columns whose status was not
// clean in that write or read. `opts`: FTL_IO_*.
#define FTL_IO_SEGH 0x1u    // tagged with the segment-header word-line context (0xB6)
#define FTL_IO_VERSION 0x2u // the RAID1 read's version flag
#define FTL_IO_FIXUP 0x4u   // word-line fix-up of a partly programmed word line
struct sb_flash_ops {
    // 1 bad (with its bad-column mask in *cols), 0 good.
    int (*is_bad)(void *ctx, u64 off, u8 *cols);
    int (*mark_bad)(void *ctx, u64 off, u8 cols, int tobe_bad);
    // Records each block as to-be-bad (reason: test/forced) and marks it:
    // the columns of a failed subchannel.
    int (*mark_bad_forced)(void *ctx, u64 off, u8 cols);
    // `err_cols` (may be null) gets the columns whose erase failed; a
    // failure that names none leaves it 0.
    int (*erase)(void *ctx, u64 off, u8 *err_cols);
    int (*write)(void *ctx, u64 off, const void *buf, u32 unit, u32 copies, u8 mask, u32 opts,
                 u8 *err_cols);
    int (*read)(void *ctx, u64 off, void *buf, u32 unit, u32 copies, u32 opts, u8 *err_cols);
    // Columns of a bad block whose bad-block type is a factory (static) one;
    // may be null (none).
    u8 (*static_cols)(void *ctx, u64 off);
    // Starts an erase and returns 0 or the submission's error; `done(arg,
    // rc)` runs once when it ends, possibly in completion context (it must
    // not sleep). May be null: callers erase synchronously.
    int (*erase_async)(void *ctx, u64 off, void (*done)(void *arg, int rc), void *arg);
    void *ctx;
};

// Counters of the region's flash work.
struct sb_stats {
    u32 write_errs;
    u32 erase_errs;
    u32 masked_copies;
};

// What the superblock keeps beside its image while it is loaded: the
// reserves and derived values the instance has no word for, and the
// counters of its flash work.
struct ftl_super_state {
    u32 max_map_seg, max_l1_seg, max_meta_seg, total_bad_eb;
    u32 usb_passive_threshold;
    u32 secs_per_seg, secs_per_blk, secs_per_wb, rbs_per_seg;
    u32 plane_blks_per_wb, plane_data_blks_per_wb, reduced_blks_per_wb;
    u32 sec_shift, blk_mask, sec_mask;
    sb_stats stats;
};
// The loaded superblock's state; null when none is loaded.
ftl_super_state *btu_super_state(const ftl_instance *fi);

extern int force_enable_tornpage;

u32 ftl_sb_crc(const ftl_superblock *sb);
void ftl_sb_seal(ftl_superblock *sb);

// One copy as read: 0 valid, -EAGAIN damaged (CRC or magic), or a verdict.
int btu_super_check_copy(ftl_instance *fi, const ftl_superblock *sb);

// Whether a block can hold a copy (the pool's bad-column mask in *pool_mask);
// with `mark` a block whose pool lost a column it has not is marked bad for
// the pool's columns.
// `who` names the caller in the marking's log line ("SB", "segh").
bool btu_super_block_usable(ftl_instance *fi, const sb_flash_ops *io, u64 off, u8 *pool_mask,
                            bool mark, const char *who = "SB");
// The read side's looser test: false only when every column pair is lost.
bool btu_super_block_readable(ftl_instance *fi, const sb_flash_ops *io, u64 off);

// Places the region: the first and the sixteenth usable block from start to
// end inclusive; -ENOSPC when there are fewer.
int btu_super_init_sb_locations(ftl_instance *fi, const sb_flash_ops *io, u64 start, u64 end);

// Erases and writes every copy over first..last until too few remain to be
// worth going on: 0, -EIO with the warning when 1..7 copies were written,
// -ENOSPC when none.
int btu_super_write_all(ftl_instance *fi, const sb_flash_ops *io, const ftl_superblock *sb,
                        u64 first, u64 last, sb_stats *st);

// Reads the region and keeps the newest valid copy in *out (among equal
// create times the one read last): 0, a set-up error, the last examined
// copy's verdict when none was valid, the last read error when no copy was
// examined, -EIO when every block of the region was skipped.
int btu_super_read_newest(ftl_instance *fi, const sb_flash_ops *io, ftl_superblock *out);

// Whether a record's segment, block and sector sizes are a geometry this
// driver formats: blocks of one layout row (4096 bytes), segments of two to
// eight erase blocks holding a power of two of blocks.
bool btu_super_geometry_ok(const ftl_instance *fi, const ftl_superblock *sb);

// Takes a selected copy's parameters into the instance (and into `st`, when
// given, what the instance has no word for) and derives its geometry: 0, or
// -EOPNOTSUPP for features or a parity geometry this driver cannot run,
// -EINVAL for sizes it does not format (btu_super_geometry_ok).
int btu_super_load(ftl_instance *fi, const ftl_superblock *sb, ftl_super_state *st = nullptr);
// The geometry that follows from the segment, block and sector sizes, RAID
// and the zone's geometry already in the instance.
void btu_super_derive(ftl_instance *fi, ftl_super_state *st);

// The part of a record that follows from the zone as it is now: the static
// bad blocks and their reserve, the spare, the logical size, the region and
// area bounds, the create time and the CRC; the instance takes the result.
// Needs the reserves of the structures in the record and the layouts built.
// 0 or -ENOSPC when the reserves do not fit.
int btu_super_dynamic(ftl_instance *fi, const sb_flash_ops *io, ftl_superblock *sb,
                      ftl_super_state *st);

// Spare segments the instance must keep: 1 % (at least 1) before it goes
// read-only, 3 % (at least 1) before it warns.
u32 btu_min_spare_reserved_sz(const ftl_instance *fi);
u32 btu_warning_spare_reserved_sz(const ftl_instance *fi);

// The bad-block budget of a loaded record: usable bytes of an erase block
// and of a segment, what one lost column costs, and the two limits over
// `bb_reserve_bytes` (set by the caller first).
void btu_super_budget(ftl_instance *fi);

// Capacity lost to bad blocks against the budget: 0 within it, 1 past the
// warning limit, 2 past the limit.
int btu_super_budget_state(const ftl_instance *fi);

// Format's last step over a record whose contents are complete: erases every
// block of the region (marking the pool's lost columns), then writes all
// copies; -ENOSPC when fewer than 16 blocks are usable and erased. The
// record gets its create time and CRC here.
int btu_super_write_region(ftl_instance *fi, const sb_flash_ops *io, ftl_superblock *sb,
                           sb_stats *st);

// Start-up: reads the region, keeps the newest good copy on the instance,
// loads it, builds the layouts, re-derives the record after a module
// replacement (rebuild state) or else checks the static bad blocks against
// the record, sets the budget and registers "sb". 0, a verdict (no valid
// copy) or a negative errno; on failure nothing stays attached.
// `btu_super_stop` undoes it (nothing when no record is loaded).
int btu_super_start(ftl_instance *fi, const sb_flash_ops *io);
void btu_super_stop(ftl_instance *fi);

// The bring-up's and the format's entries over `fi->flash`: the start-up
// above and its pair, and the format's write of a fresh record from an
// instance the format filled (geometry, request, region and area placed,
// layouts built): 0, -ENOMEM, -ENOSPC, -EIO (too few copies written).
int btu_super_init(ftl_instance *fi);
void btu_super_deinit(ftl_instance *fi);
int btu_super_prepare(ftl_instance *fi);
// The format's spare check alone, nothing written: -ENOSPC (and its lines)
// when the reserves leave no spare, the region and area placed first.
int btu_super_prepare_check(ftl_instance *fi);

// Rewrites every copy of the loaded record with its relocation count raised
// (the count stays raised when the write fails). The pools of the region and
// their write-group peers are kept from the allocator meanwhile, and their
// open writes committed through the force-commit callback first.
int btu_super_rewrite(ftl_instance *fi, const sb_flash_ops *io, sb_stats *st);
int btu_super_rewrite(ftl_instance *fi);

// Segment accounting over a record (`sb`) and the instance's budget.
u32 btu_super_get_total_ds_rsrvd_segs(const ftl_instance *fi, const ftl_superblock *sb);
u32 btu_super_get_total_mfg_bb_rsrvd_segs(const ftl_instance *fi, const ftl_superblock *sb);
s64 btu_super_get_total_gbb_rsrvd_segs(const ftl_instance *fi, const ftl_superblock *sb);
s64 btu_super_get_total_format_time_bb_rsrvd_segs(const ftl_instance *fi, const ftl_superblock *sb);
// Spare segments left (*left) and left before the grown bad blocks
// (*left_before_grown); returns the grown figure. Needs a loaded record.
s64 btu_get_spare_ratio_reserve(const ftl_instance *fi, s64 *left, s64 *left_before_grown);
// Spare bytes the budget still allows and the zone size; returns the size.
u64 btu_get_spare_ratio_raw(const ftl_instance *fi, s64 *spare_bytes, u64 *size);

// Reserve sizes, in segments, of modules that are not here yet (garbage
// collection, spare, reverse map, metadata log, active and alternate
// segments); each moves to its module when it lands.
u32 btu_gc_reserved_sz(const ftl_instance *fi);
u32 btu_rmap_reserved_sz(const ftl_instance *fi);
u32 btu_l1rec_reserved_sz(const ftl_instance *fi);
u32 btu_mtlog_reserved_sz(const ftl_instance *fi);
u32 btu_alt_reserved_sz(const ftl_instance *fi);
// Spare segments of the zone less `reserved` when that exceeds the minimum
// spare; else -ENOSPC with "Not enough space".
int btu_spare_reserved_sz(ftl_instance *fi, u32 reserved);

u32 btu_super_get_cur_version(const ftl_instance *fi);
// The zone's bad blocks as the format counts them: the count (a segment
// with half its blocks of one index parity bad counts whole), the bytes
// they take and the bytes of the factory ones. Needs the budget's usable
// sizes in place.
struct sb_bad_count {
    u32 count;
    u64 all_bytes, static_bytes;
};
sb_bad_count btu_super_static_bad_eb(ftl_instance *fi, const sb_flash_ops *io);

// What the software parity code needs of a write block's geometry: where
// each data block's parity and attribute bytes lie.
struct __attribute__((packed)) gp_precomputes {
    u8 cols, half_cols, data_blks, parity_rows;
    u8 row_fill[4];
    u32 rb_size, nine, rb_shift, pair_shift, pair_bytes, pair_log2, cols_log2;
    u32 attr_offset[32];
    struct __attribute__((packed)) {
        u32 parity_offset, block_offset;
    } blk[32];
};
static_assert(sizeof(gp_precomputes) == 8 + 28 + 128 + 256);

// 0, or -EINVAL for a geometry past the record's room (more than 32 data
// blocks, 4 parity rows, or fewer than two columns).
int qftl_get_gp_precomputes(const ftl_instance *fi, gp_precomputes *gp);

u32 btu_super_get_total_segs(const ftl_superblock *sb);
u32 btu_super_get_total_spare_segs(const ftl_superblock *sb);

// Register "sb" text of a record.
void btu_super_show(seq_file *m, const ftl_instance *fi, const ftl_superblock *sb);

} // namespace ncxv3
