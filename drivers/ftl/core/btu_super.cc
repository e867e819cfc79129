// The FTL superblock: its record, the region's placement, writing every
// copy, and picking the newest good copy at start-up.
#include "btu_aseg.h"
#include "btu_segh.h"
#include "btu_super.h"

#include <cstring>

#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/fault.h"
#include "plat/random.h"
#include "plat/seq_file.h"
#include "tsr_crc32.h"
#include "wb_layout.h"

namespace ncxv3
{

// Nonzero makes btu_super_load turn the torn-page bit on in the instance's feature flags. The
// loaded record stays as it was read, so its CRC still holds.
int force_enable_tornpage = 0;

namespace
{
u32 bits(u32 v)
{
    return (u32)__builtin_popcount(v);
}
// Index of the lowest set bit, which equals log2 only for a power of two: 4096 gives 12, but so
// does 12288. Zero is handled apart because __builtin_ctzll is undefined for it.
u32 low_bit(u64 v)
{
    return v ? (u32)__builtin_ctzll(v) : 0;
}

// Degraded columns of the pool that holds this offset. An offset past the last du entry gives 0
// rather than an index outside the array, and so does an instance whose pool size is not set yet.
u8 pool_mask_of(const ftl_instance *fi, u64 off)
{
    if (!fi->pool_size) return 0;
    const u64 pool = off / fi->pool_size;
    if (pool >= FTL_MAX_POOLS) return 0;
    return (u8)__atomic_load_n(&fi->du[pool].degraded_cols, __ATOMIC_RELAXED);
}

// A failure that means the block itself is gone, not the request.
bool block_lost(int rc)
{
    return rc == -ETIMEDOUT || rc == -EIO;
}

// Erases one block of the region. A failure confined to one column is no
// failure: the copies are mirrored across column pairs, and the write that
// follows leaves that column out (*skip).
int sb_erase(ftl_instance *fi, const sb_flash_ops *io, u64 off, sb_stats *st, u8 *skip = nullptr)
{
    u8 cols = 0;
    const int rc = io->erase(io->ctx, off, &cols);
    // On failure the caller gets the columns that did not erase, so the following write can leave
    // them out; on success the mask is cleared whatever the driver put in it.
    if (skip) *skip = rc ? cols : 0;
    // Exactly one failed column is tolerated. An error that names no column has a bit count of 0,
    // so it is counted and returned like a failure of several columns.
    if (!rc || bits(cols) == 1) return 0;
    st->erase_errs++;
    FMM_WARN(fi->dbg, "SB ERASE ERROR: Offset %llu, ret %d\n", (unsigned long long)off, rc);
    return rc;
}
} // namespace

// The sum covers every byte in front of the crc field, padding included. A field placed after crc
// would not be protected, and a record has to be copied byte for byte for the sum to match.
u32 ftl_sb_crc(const ftl_superblock *sb)
{
    return tsr_crc32_le(FTL_SB_CRC_SEED, sb, offsetof(ftl_superblock, crc));
}

// Has to be the last step after a change to any field; a copy written without it is refused by
// btu_super_check_copy with a CRC mismatch.
void ftl_sb_seal(ftl_superblock *sb)
{
    sb->crc = ftl_sb_crc(sb);
}

// Returns 0 for a copy that may be used. The CRC is compared first, since the other fields mean
// nothing in a damaged copy, and the sizes last, so that an old version is reported as such and
// not as a changed device.
int btu_super_check_copy(ftl_instance *fi, const ftl_superblock *sb)
{
    const u32 crc = ftl_sb_crc(sb);
    if (crc != sb->crc) {
        FMM_INFO(fi->dbg, "SB CRC mismatch, cal 0x%x read 0x%x\n", crc, sb->crc);
        return -EAGAIN;
    }
    if (sb->magic != FTL_SB_MAGIC) {
        FMM_ERR(fi->dbg, "SB Magic did not match. Found 0x%x Expected 0x%x\n", sb->magic,
                FTL_SB_MAGIC);
        return -EAGAIN;
    }
    // Any version above the minimum passes, not just FTL_SB_VERSION, though the message prints
    // that one as the expected value.
    if (sb->version <= FTL_SB_MIN_VERSION) {
        FMM_WARN(fi->dbg, "SB Version did not match. Expected 0x%x found 0x%x\n", FTL_SB_VERSION,
                 sb->version);
        return FTL_SB_VERDICT_VERSION;
    }
    // The four sizes must equal those of the running device. Later code relies on this, for
    // instance when btu_super_load divides by the record's rb_size.
    if (sb->eb_size != fi->eb_size || sb->wb_size != fi->wb_size || sb->rb_size != fi->rb_size ||
        sb->device_size != fi->device_size) {
        FMM_WARN(fi->dbg,
                 "SB Phys prop changed. EB sz expected 0x%x fnd 0x%x WB sz expected 0x%x fnd 0x%x "
                 "RB sz expected 0x%x fnd 0x%x Dev size expected 0x%llx fnd 0x%llx\n",
                 fi->eb_size, sb->eb_size, fi->wb_size, sb->wb_size, fi->rb_size, sb->rb_size,
                 (unsigned long long)fi->device_size, (unsigned long long)sb->device_size);
        return FTL_SB_VERDICT_PHYS;
    }
    return 0;
}

// Decides whether a copy may be written to this block: at most one column may be missing, counting
// the pool's degraded columns and the block's own together. *pool_mask receives the pool's part,
// which the writer has to leave out.
bool btu_super_block_usable(ftl_instance *fi, const sb_flash_ops *io, u64 off, u8 *pool_mask,
                            bool mark, const char *who)
{
    const u8 pm = pool_mask_of(fi, off);
    *pool_mask = pm;
    u8 cols = 0;
    const int bad = io->is_bad(io->ctx, off, &cols);
    FMM_ASSERT(bad >= 0);
    // The column mask has a meaning only for a bad block, so it is cleared for a good one before
    // the tests below use it.
    if (!bad) cols = 0;
    // Records the pool's degraded columns against the block, unless the block's bad mask already
    // shares a column with them. Callers that are only looking pass mark as false and change
    // nothing on flash.
    if (mark && pm && !(pm & cols)) {
        const int rc = io->mark_bad(io->ctx, off, pm, 1);
        FMM_INFO(fi->dbg, "%s mark bad off %llu %x %x %d\n", who, (unsigned long long)off, pm, cols,
                 rc);
        FMM_ASSERT(rc == 0);
    }
    if (bits(pm) > 1) return false;
    // The union counts a column once when both sources name it. With pool mask 0x04, block columns
    // 0x04 give 0x04, one bit, usable; block columns 0x08 give 0x0C, two bits, not usable.
    return !bad || bits((u32)(pm | cols)) <= 1;
}

// A weaker test than btu_super_block_usable: a block too damaged to write to can still hold a copy
// worth reading, as long as one column pair is intact.
bool btu_super_block_readable(ftl_instance *fi, const sb_flash_ops *io, u64 off)
{
    u8 cols = 0;
    // A failed lookup is treated like a good block, so the read is tried and its own result
    // decides.
    if (io->is_bad(io->ctx, off, &cols) <= 0) cols = 0;
    const u32 m = (u32)(pool_mask_of(fi, off) | cols);
    // A lost column takes its partner's pair with it.
    const u32 wide = (m | ((m & 0x55u) << 1) | ((m & 0xAAu) >> 1)) & 0xFFu;
    // With 8 slices, lost columns 0x15 widen to 0x3F, 6 bits, and one pair is left to read from.
    // Lost columns 0x55 widen to 0xFF, 8 bits, and the block is skipped.
    return bits(wide) < fi->slices;
}

// Picks the region: the first usable block becomes sb_first and the FTL_SB_REGION_EBS-th becomes
// sb_last. Unusable blocks in between are passed over, so the region can span more blocks than it
// has copies, and its users test each block again.
int btu_super_init_sb_locations(ftl_instance *fi, const sb_flash_ops *io, u64 start, u64 end)
{
    // Both ends are reset first. When too few usable blocks turn up, sb_last is still FTL_SB_NONE,
    // which btu_super_write_region and region_pools take as no region.
    fi->sb_first = fi->sb_last = FTL_SB_NONE;
    u32 found = 0;
    // The end is inclusive. The eb_size test keeps a zero block size from looping forever on the
    // same offset.
    for (u64 off = start; off <= end && fi->eb_size; off += fi->eb_size) {
        u8 pm = 0;
        if (!btu_super_block_usable(fi, io, off, &pm, false)) continue;
        if (++found == 1) fi->sb_first = off;
        if (found == FTL_SB_REGION_EBS) {
            fi->sb_last = off;
            return 0;
        }
    }
    return -ENOSPC;
}

int btu_super_write_all(ftl_instance *fi, const sb_flash_ops *io, const ftl_superblock *sb,
                        u64 first, u64 last, sb_stats *st)
{
    // The record is copied into a buffer of copy_size bytes, so a smaller copy size would overrun
    // it.
    if (!fi->eb_size || last < first || fi->copy_size < sizeof(ftl_superblock)) return -EINVAL;
    const int total = (int)((last - first) / fi->eb_size);
    int count = total, bad = 0;
    u8 pm = 0;
    // Unusable blocks are taken off the count before anything is erased. If that already brings it
    // down to FTL_SB_MIN_COPIES, the loop below does not start and the old copies stay untouched.
    for (u64 off = first; off <= last; off += fi->eb_size)
        if (!btu_super_block_usable(fi, io, off, &pm, false)) {
            count--;
            bad++;
        }
    // Starts afresh for each call, whereas erase_errs and write_errs keep adding up over calls.
    st->masked_copies = 0;
    // The count is tested before each block, and every failure lowers it. Once it reaches
    // FTL_SB_MIN_COPIES the remaining blocks are not erased, so what they hold survives a run of
    // failures.
    for (u64 off = first; off <= last && count > (int)FTL_SB_MIN_COPIES; off += fi->eb_size) {
        if (!btu_super_block_usable(fi, io, off, &pm, false)) continue;
        if (pm) st->masked_copies++;
        u8 unerased = 0;
        int rc = sb_erase(fi, io, off, st, &unerased);
        if (!rc) {
            // Zeroed, so that the bytes between the record's end and copy_size are defined on
            // flash.
            u8 *buf = static_cast<u8 *>(kzalloc(fi->copy_size, GFP_KERNEL));
            if (!buf) {
                rc = -ENOMEM;
            } else {
                memcpy(buf, sb, sizeof(*sb));
                // Two kinds of column are left out: those degraded for the whole pool and the one
                // that failed to erase just now. Writing to the latter would program cells that
                // were not erased.
                rc = io->write(io->ctx, off, buf, fi->copy_size, fi->copy_count,
                               (u8)(pm | unerased), 0, nullptr);
                kfree(buf);
                if (rc) {
                    st->write_errs++;
                    FMM_WARN(fi->dbg, "SB WR ERR: Offset %llu, ret %d, mask %x\n",
                             (unsigned long long)off, rc, pm);
                }
            }
        }
        if (!rc) continue;
        bad++;
        count--;
        // A block is given up, in all its columns, only for errors that speak of the block. After
        // -ENOMEM, for example, it counts as failed for this call but stays in use.
        if (block_lost(rc)) {
            const int mrc = io->mark_bad(io->ctx, off, 0xFF, 0);
            // A block that cannot be marked ends the whole write with the marking error; the
            // blocks after it are not touched.
            if (mrc) return mrc;
        }
    }
    if (count < 1) {
        FMM_ERR(fi->dbg, "Unable to write SB; bad %d, total %d\n", bad, total);
        return -ENOSPC;
    }
    // Copies may have been written when -EIO is returned below: success means that more than
    // FTL_SB_MIN_COPIES remain, not merely that one went through.
    if (count > (int)FTL_SB_MIN_COPIES) return 0;
    FMM_ERR(fi->dbg,
            "Warning: some Bad EBs in SB region. %d SB copies written, %d recommended. Bad %d. "
            "Total %d\n",
            count, (int)FTL_SB_REGION_EBS, bad, total);
    return -EIO;
}

// Reads each readable block of the region and keeps the accepted copy with the highest
// create_time. One good copy is enough for success, whatever the others look like; without one,
// the result is the reason the last copy was refused or, if no block could be read, the last read
// error.
int btu_super_read_newest(ftl_instance *fi, const sb_flash_ops *io, ftl_superblock *out)
{
    FMM_ASSERT(fi->sb_first != FTL_SB_NONE && fi->sb_last != FTL_SB_NONE);
    if (!fi->eb_size || !fi->copy_count || fi->copy_size < sizeof(ftl_superblock)) return -EINVAL;
    const size_t len = (size_t)fi->copy_size * fi->copy_count;
    u8 *buf = static_cast<u8 *>(kzalloc(len, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    // Every block skipped leaves nothing to load: the region is unreadable.
    int verdict = -EIO;
    bool kept = false, examined = false;
    for (u64 off = fi->sb_first; off <= fi->sb_last; off += fi->eb_size) {
        if (!btu_super_block_readable(fi, io, off)) continue;
        // Clears what the previous block left behind, so that a copy this read does not fill
        // cannot pass the CRC check with old data.
        memset(buf, 0, len);
        const int rc =
            io->read(io->ctx, off, buf, fi->copy_size, fi->copy_count, FTL_IO_VERSION, nullptr);
        // These two errors speak of the request or of memory and not of the block, so the search
        // stops with them, even if a good copy was already found.
        if (rc == -ENOMEM || rc == -EINVAL) {
            FMM_ERR(fi->dbg, "Failed to verify superblock, ret %d\n", rc);
            kfree(buf);
            return rc;
        }
        if (rc) {
            // A block that could not be read says nothing about the copies.
            if (!examined) verdict = rc;
            continue;
        }
        examined = true;
        for (u32 i = 0; i < fi->copy_count; i++) {
            ftl_superblock c;
            // Copied into a local record because copy_size need not keep the later copies aligned,
            // and so that *out changes only when a copy is accepted.
            memcpy(&c, buf + (size_t)i * fi->copy_size, sizeof(c));
            verdict = btu_super_check_copy(fi, &c);
            if (verdict) continue;
            // Until a copy is kept, out->create_time means nothing, hence the first test. On equal
            // times the later copy in the region wins.
            if (!kept || c.create_time >= out->create_time) {
                *out = c;
                kept = true;
            }
        }
    }
    kfree(buf);
    if (kept) return 0;
    if (verdict == FTL_SB_VERDICT_VERSION)
        FMM_WARN(fi->dbg, "SB version mismatch, on ncx%s\n", fi->name);
    // Cannot be 0 here: the verdict starts as -EIO and is replaced by a failing read or by a
    // check, and a check that gives 0 sets kept.
    return verdict;
}

namespace
{
// The record's parameters the rest of the instance follows from.
void params_from_sb(ftl_instance *fi, const ftl_superblock *sb, ftl_super_state *st)
{
    // Both ways to a record end here, btu_super_load from flash and btu_super_dynamic at format or
    // rebuild, so the instance follows from the record in the same way. The caller must have made
    // sure that seg_size is not zero.
    fi->create_time = sb->create_time;
    fi->gc_rsrvd = sb->gc_rsrvd;
    fi->spare_rsrvd = sb->spare_rsrvd;
    fi->segh_rsrvd = sb->segh_rsrvd;
    fi->lsize = sb->lsize;
    fi->app_rsrvd = sb->app_rsrvd;
    fi->api_mode = sb->api_mode;
    fi->layout_type = (u8)sb->layout_type;
    // gen_num is drawn at random by each format, so the seed changes with every format and stays
    // the same over restarts.
    fi->seed = sb->gen_num;
    fi->total_segs = (u32)(sb->device_size / sb->seg_size);
    fi->logical_segs = (u32)(sb->lsize / sb->seg_size);
    // Besides the named reserves, each pool takes 4 segments and 2 more with RAID: 4 pools with
    // RAID add 16 + 8 = 24.
    const u32 fixed = sb->max_meta_seg + sb->max_l1_seg + sb->max_map_seg + sb->segh_rsrvd +
                      sb->gc_rsrvd + 4 * fi->pool_count + (sb->raid ? 2 * fi->pool_count : 0);
    // Held at 0, because the unsigned subtraction would wrap to a huge number of data segments
    // when the reserves exceed the total.
    fi->data_segs = fi->total_segs > fixed ? fi->total_segs - fixed : 0;
    if (!st) return;
    st->max_map_seg = sb->max_map_seg;
    st->max_l1_seg = sb->max_l1_seg;
    st->max_meta_seg = sb->max_meta_seg;
    st->total_bad_eb = sb->total_bad_eb;
    st->usb_passive_threshold = 8 * fi->pool_count;
}
} // namespace

// Recomputes the sizes that follow from the basic ones. Segment, block and sector size, raid and
// feature_flags have to be in the instance before the call; if one of the five sizes tested below
// is zero, nothing is changed.
void btu_super_derive(ftl_instance *fi, ftl_super_state *st)
{
    const u32 blk = fi->blk_size, sec = fi->sec_size, V = fi->slices ? fi->slices : 1;
    if (!blk || !sec || !fi->wb_size || !fi->rb_size || !fi->eb_size) return;
    const u32 ecc = fi->wb_hdr_size;
    fi->wb_data_size = fi->wb_size - ecc - fi->rb_size * fi->raid;
    fi->blks_per_seg = fi->seg_size / blk;
    fi->seg_shift = low_bit(fi->blks_per_seg);
    fi->blks_per_eb = fi->eb_size / blk;
    fi->wbs_per_seg = fi->seg_size / fi->wb_size;
    fi->ebs_per_seg = fi->seg_size / fi->eb_size;
    fi->blks_per_wb = fi->wb_size / blk;
    fi->data_blks_per_wb = fi->wb_data_size / blk;
    const u32 planes = fi->planes ? fi->planes : 1;
    fi->plane_wb_size = fi->wb_size * planes;
    // Rounded up, since a partly used block is lost to data: a header of 100 bytes with 4096-byte
    // blocks takes 1 block.
    fi->wb_hdr_blks = (ecc + blk - 1) / blk;
    if (fi->raid) {
        // With flag 0x200 clear, s doubles both the parity blocks and the attribute bytes. Take
        // raid 1, 16 blocks of 4096 and 512 bytes per column: a is 2, attr is 14 * 512 * 2 =
        // 14336, and b is 4 blocks plus 1 header block, so 5 are reserved. With the flag set a is
        // 1, attr is 7680, and b is 2 + 1 = 3.
        const u32 s = (fi->feature_flags & 0x200) ? 0 : 1;
        const u32 a = fi->raid << s;
        const u64 attr = ((u64)(fi->blks_per_wb > a ? fi->blks_per_wb - a : 0) * (fi->rb_size / V))
                         << s;
        const u32 b = (u32)((attr + blk - 1) / blk) + fi->wb_hdr_blks;
        // The larger of the two is taken, not their sum.
        fi->reserved_blks_per_wb = a > b ? a : b;
    } else {
        fi->reserved_blks_per_wb = fi->wb_hdr_blks;
    }
    fi->blk_shift = low_bit(blk);
    if (!st) return;
    st->secs_per_seg = fi->seg_size / sec;
    st->secs_per_blk = blk / sec;
    st->rbs_per_seg = fi->seg_size / fi->rb_size;
    st->plane_blks_per_wb = fi->blks_per_wb * planes;
    st->plane_data_blks_per_wb = fi->data_blks_per_wb * planes;
    // Each sector unit carries 128 bytes of metadata, mirrored with RAID.
    u32 usbs = (fi->wb_size - ecc) / (sec + 128);
    // Rounds down to whole read blocks, provided the quotient is a power of two: with 8 sectors
    // per read block, 102 becomes 96, and RAID then halves it to 48. A read block smaller than a
    // sector makes the mask 0, and by_data decides below.
    usbs &= 0u - (fi->rb_size / sec);
    usbs /= fi->raid ? 2 : 1;
    const u32 by_data = fi->wb_data_size / sec;
    st->secs_per_wb = by_data > usbs ? by_data : usbs;
    const u32 col_w = fi->wb_size / V, col_r = fi->rb_size / V;
    // Computed signed, because the header and the two columns taken off can exceed a small write
    // block; a negative result becomes 0 blocks below.
    const s64 num = (s64)fi->wb_size - ecc - 2 * (s64)col_w + (s64)fi->wb_hdr_blks * 2 * col_r;
    const u32 den = blk + (fi->raid ? 4 * col_r : 0);
    st->reduced_blks_per_wb = num > 0 ? (u32)(num / den) : 0;
    st->sec_shift = low_bit(sec);
    // Such a mask picks out an offset only for a power of two, as does the shift next to it.
    st->blk_mask = blk - 1;
    st->sec_mask = sec - 1;
}

// Guards the arithmetic that follows from a record: the zero test comes first because the
// remainders below divide by these sizes.
bool btu_super_geometry_ok(const ftl_instance *fi, const ftl_superblock *sb)
{
    const u32 seg = sb->seg_size, blk = sb->blk_size, sec = sb->sec_size;
    if (!seg || !blk || !sec || !fi->eb_size || !fi->wb_size) return false;
    if (seg % blk || blk % sec || seg % fi->eb_size || seg % fi->wb_size) return false;
    // Every row of a write-buffer layout is one block of 512-byte cells.
    if (blk != WBL_CELLS_PER_ROW * 512u) return false;
    // A segment's bad-column words cover at most this many erase blocks.
    const u32 ebs = seg / fi->eb_size;
    // At least two blocks are needed: btu_super_static_bad_eb compares its counts with half a
    // segment's blocks, and with one block that half would be 0, so every segment would count as
    // lost.
    if (ebs < 2 || ebs > SEG_MAX_EBS) return false;
    // Segment numbers are block numbers shifted right.
    const u32 blks = seg / blk;
    // True for a power of two: 4096 & 4095 is 0, while 6144 & 6143 is not. Without this seg_shift,
    // the index of the lowest set bit, would be too small and segment numbers would come out
    // wrong.
    return !(blks & (blks - 1));
}

// Takes a checked record over into the instance. The refusals all come before the first
// assignment, so a record that is turned down leaves the instance as it was.
int btu_super_load(ftl_instance *fi, const ftl_superblock *sb, ftl_super_state *st)
{
    if (!btu_super_geometry_ok(fi, sb)) {
        // A valid CRC over a geometry no format writes: the records, the
        // layouts and the segment numbering could not describe it.
        FMM_ERR(fi->dbg, "SB geometry not supported: seg %u eb %u blk %u sec %u\n", sb->seg_size,
                fi->eb_size, sb->blk_size, sb->sec_size);
        return -EINVAL;
    }
    // One unknown bit is enough to refuse the device, since it marks a format this code does not
    // know how to handle.
    const u64 unknown = sb->feature_flags & ~FTL_SB_FEATURES_OK;
    if (unknown) {
        FMM_ERR(fi->dbg,
                "Card found to be formatted with unsupported features. Features detected %llx, "
                "acceptable %llx, unknown %llx\n",
                (unsigned long long)sb->feature_flags, (unsigned long long)FTL_SB_FEATURES_OK,
                (unsigned long long)unknown);
        return -EOPNOTSUPP;
    }
    u64 feat = sb->feature_flags;
    if (force_enable_tornpage) {
        if (!(feat & FTL_FEAT_TORNPAGE))
            FMM_INFO(fi->dbg, "Torn-Page Protection turned ON explicitly via module parameter\n");
        feat |= FTL_FEAT_TORNPAGE;
    } else if (!(feat & FTL_FEAT_TORNPAGE)) {
        FMM_INFO(fi->dbg, "Card was formatted with older driver. NOT enabling Torn-Page "
                          "Protection\n");
    }
    // The read blocks of a write block must spread evenly over the slices: 16 over 8 pass, 16 over
    // 6 leave 4 and are refused.
    if (sb->raid && fi->slices && (sb->wb_size / sb->rb_size) % fi->slices) {
        FMM_ERR(fi->dbg, "RAID5 not supported with BI %d\n", (int)(sb->wb_size / sb->rb_size));
        return -EOPNOTSUPP;
    }
    fi->seg_size = sb->seg_size;
    fi->blk_size = sb->blk_size;
    fi->sec_size = sb->sec_size;
    fi->gc_spare_pct = sb->gc_spare_pct;
    fi->app_blk_size = sb->app_blk_size;
    fi->raid = sb->raid;
    fi->feature_flags = feat;
    // Sizes, raid and flags are set above because btu_super_derive works from the instance and not
    // from the record.
    params_from_sb(fi, sb, st);
    btu_super_derive(fi, st);
    fi->segh_start[0] = sb->segh0_start;
    fi->segh_end[0] = sb->segh0_end;
    fi->segh_start[1] = sb->segh1_start;
    fi->segh_end[1] = sb->segh1_end;
    return 0;
}

// One percent of the segments, but at least one: 250 segments give 2, and 50 give 1. total_segs
// must be set before this is asked.
u32 btu_min_spare_reserved_sz(const ftl_instance *fi)
{
    const u32 n = fi->total_segs / 100;
    return n ? n : 1;
}

u32 btu_warning_spare_reserved_sz(const ftl_instance *fi)
{
    // Three percent, multiplied in 64 bits so that a large segment count cannot overflow: 250
    // segments give 7.
    const u32 n = (u32)((u64)fi->total_segs * 3 / 100);
    return n ? n : 1;
}

// Turns the reserves into byte limits for bad blocks. It depends on the derived sizes, spare_rsrvd
// and bb_reserve_bytes, so it has to run again whenever one of them changes.
void btu_super_budget(ftl_instance *fi)
{
    const u64 bpw = fi->blks_per_wb, hdr = fi->wb_hdr_blks;
    // Takes the header's share off: with 16 blocks per write block and 1 for the header, a 16 MiB
    // erase block has 15 MiB usable.
    fi->usable_eb_bytes = bpw ? (u64)fi->eb_size * (bpw - hdr) / bpw : 0;
    fi->usable_seg_bytes = bpw ? (u64)fi->seg_size * (bpw - hdr) / bpw : 0;
    const u64 u = fi->wbl_default ? fi->wbl_default->data_blks_per_wb : 0;
    const u64 u2 = fi->wbl_bbr ? fi->wbl_bbr->data_blks_per_wb : 0;
    // What an erase block loses when one column goes, from the two layouts: 14 data blocks against
    // 12 lose 2/14 of the usable bytes. Until the default layout is set up this is 0, so the
    // layouts come before the budget at start-up.
    fi->col_loss_bytes = u && u2 <= u ? fi->usable_eb_bytes * (u - u2) / u : 0;
    // Signed: a spare reserve below the minimum leaves less than the reserve.
    const s64 seg = (s64)fi->usable_seg_bytes, rsv = (s64)fi->bb_reserve_bytes;
    // With 250 segments and a spare reserve of 10, the limit is 10 - 2 = 8 segments and the
    // warning 10 - 7 = 3, each plus the bad-block reserve.
    const s64 lim = seg * ((s64)fi->spare_rsrvd - (s64)btu_min_spare_reserved_sz(fi)) + rsv;
    const s64 warn = seg * ((s64)fi->spare_rsrvd - (s64)btu_warning_spare_reserved_sz(fi)) + rsv;
    fi->bb_limit = lim > 0 ? (u64)lim : 0;
    fi->bb_warning_limit = warn > 0 ? (u64)warn : 0;
}

// Returns 0 within the budget, 1 past the warning limit and 2 past the hard limit; a loss equal to
// a limit still counts as within it. The larger limit is tested first.
int btu_super_budget_state(const ftl_instance *fi)
{
    const u64 lost = (u64)READ_ONCE(fi->bad_eb_count) * fi->usable_eb_bytes +
                     (u64)READ_ONCE(fi->bad_col_eb_count) * fi->col_loss_bytes;
    if (lost > fi->bb_limit) return 2;
    return lost > fi->bb_warning_limit ? 1 : 0;
}

int btu_super_write_region(ftl_instance *fi, const sb_flash_ops *io, ftl_superblock *sb,
                           sb_stats *st)
{
    if (fi->sb_first == FTL_SB_NONE || fi->sb_last == FTL_SB_NONE || fi->sb_first > fi->sb_last ||
        !fi->eb_size)
        return -ENOSPC;
    struct timeval tv;
    do_gettimeofday(&tv);
    // The new time makes these copies win over older ones in btu_super_read_newest. It is covered
    // by the CRC, so the seal comes after it.
    sb->create_time = (u64)tv.tv_sec;
    ftl_sb_seal(sb);
    u32 ready = 0;
    // Every block from first to last is erased, also the ones that are not usable, so that no old
    // copy is left beside the new ones. A block counts as ready when it is both usable and erased.
    for (u64 off = fi->sb_first; off <= fi->sb_last; off += fi->eb_size) {
        u8 pm = 0;
        const bool ok = btu_super_block_usable(fi, io, off, &pm, true);
        if (pm)
            FMM_INFO(fi->dbg, "Sb eb bad off %llu mask %x isgood %d\n", (unsigned long long)off, pm,
                     ok);
        const int rc = sb_erase(fi, io, off, st);
        if (ok && !rc) ready++;
    }
    if (ready < FTL_SB_REGION_EBS) return -ENOSPC;
    return btu_super_write_all(fi, io, sb, fi->sb_first, fi->sb_last, st);
}

namespace
{
// The loaded image and what goes with it, one allocation.
struct sb_mem {
    // fi->superblock points at this member, and btu_super_state and btu_super_stop step back from
    // it to the whole allocation. A record allocated on its own must therefore not be stored
    // there.
    ftl_superblock sb;
    ftl_super_state st;
};
static_assert(offsetof(sb_mem, sb) == 0);

int sb_seq(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    auto *fi = static_cast<ftl_instance *>(reg->data);
    // The whole text is printed on the first step, and the iterator is then set to its end so it
    // comes out once.
    if (*iter == 0 && fi->superblock) btu_super_show(m, fi, fi->superblock);
    *iter = REG_ITER_END;
    return 0;
}

void log_no_space(ftl_instance *fi, const ftl_superblock *sb, u32 reserved)
{
    FMM_ERR(fi->dbg, "Not enough space %u %u %u %u %u %u\n", fi->total_segs, reserved, sb->gc_rsrvd,
            sb->segh_rsrvd, sb->max_map_seg, sb->max_meta_seg);
}

// Rounds up, so 10 over 4 gives 3; a zero divisor gives 0, which happens while the usable sizes
// are not known.
u64 div_up(u64 a, u64 b)
{
    return b ? (a + b - 1) / b : 0;
}

// The operator's remedy: the least spare percentage these reserves leave
// room for (a share of 100 or more leaves no segment for data).
void log_spare_needed(ftl_instance *fi, u32 reserved)
{
    const u64 segs = fi->seg_size ? fi->device_size / fi->seg_size : 0;
    // The 1 is there because btu_spare_reserved_sz wants more than the minimum, not just as much.
    // With 1000 segments, 60 reserved and a minimum of 10, 7100 / 1000 rounds up to 8 percent: 80
    // - 60 = 20 passes, while 7 percent leaves exactly 10 and fails.
    const u64 pct = div_up(100ull * (reserved + btu_min_spare_reserved_sz(fi) + 1), segs);
    if (segs && pct < 100)
        FMM_ERR(fi->dbg, "Spare percentage %u is too small for the zone's reserves: %llu needed\n",
                fi->gc_spare_pct, (unsigned long long)pct);
    else
        FMM_ERR(fi->dbg, "No spare percentage leaves room for the zone's reserves\n");
}

// ---- pool quiesce
// Pools a pool set can name (the zone may report more DUs than that).
u32 bmap_pools(const ftl_instance *fi)
{
    const u32 n = (u32)(sizeof(pool_bmap) * 8);
    return fi->pool_count < n ? fi->pool_count : n;
}

// The write-group peers of a pool, the pool included.
pool_bmap wrgrp_peers(const ftl_instance *fi, u32 p)
{
    pool_bmap b{};
    for (u32 q = 0; q < bmap_pools(fi); q++)
        if (fi->du[q].wrgrp == fi->du[p].wrgrp) b.w[q / 64] |= 1ull << (q % 64);
    return b;
}

bool bmap_test(const pool_bmap &b, u32 p)
{
    return __atomic_load_n(&b.w[p / 64], __ATOMIC_RELAXED) & (1ull << (p % 64));
}

// The allocator reads the set under its lock, others change theirs
// without it: word-wise atomics, and our changes under the lock.
void bmap_set(pool_bmap &b, const pool_bmap &m)
{
    for (u32 i = 0; i < 2; i++)
        __atomic_or_fetch(&b.w[i], m.w[i], __ATOMIC_RELEASE);
}

void bmap_clear(pool_bmap &b, const pool_bmap &m)
{
    for (u32 i = 0; i < 2; i++)
        __atomic_and_fetch(&b.w[i], ~m.w[i], __ATOMIC_RELEASE);
}

#define SB_MAX_PEERS 8u

// Keeps the allocator away from the pool's write group and has the open
// writes of the pool and its peers committed before the region is written.
// The group joins the set and INUSE is read in one section under the
// allocator's lock: a selection either sees the group held or has already
// marked its pool in use, and then its writes are committed here.
void quiesce_pool(ftl_instance *fi, u32 p)
{
    // The peers are listed before the lock is taken, which keeps the locked section down to
    // setting the group and reading the INUSE bits.
    const pool_bmap peers = wrgrp_peers(fi, p);
    u32 listed[SB_MAX_PEERS], n = 0;
    bool too_many = false;
    for (u32 q = 0; q < bmap_pools(fi); q++) {
        if (q == p || !bmap_test(peers, q)) continue;
        // Only as many peers as the list holds can be committed. With more, the group is still
        // held in full, but the instance is made read-only below.
        if (n == SB_MAX_PEERS) {
            too_many = true;
            break;
        }
        listed[n++] = q;
    }
    bool busy[1 + SB_MAX_PEERS] = {};
    spin_lock(&fi->aseg_lock);
    bmap_set(fi->bmap[PB_SB], peers);
    const pool_bmap &inuse = fi->bmap[PB_INUSE];
    busy[0] = bmap_test(inuse, p);
    for (u32 i = 0; i < n; i++)
        busy[1 + i] = bmap_test(inuse, listed[i]);
    spin_unlock(&fi->aseg_lock);
    bool any = false;
    for (u32 i = 0; i <= n; i++)
        any = any || busy[i];
    if (too_many && !btu_is_readonly(fi))
        btu_set_readonly(fi, "can not handle a work group which serves more than two DUs");
    if (!any) return;
    // Waiting for the semaphore can sleep, so the spinlock has to be released first; what was seen
    // under it is kept in busy.
    down(&fi->force_commit_sem);
    if (fi->force_commit) {
        int rc = 0;
        // The pool itself goes first, then its busy peers; the first failure skips the rest.
        if (busy[0]) rc = fi->force_commit(fi->force_commit_arg, p, 3, 1, 0);
        for (u32 i = 0; i < n && !rc; i++)
            if (busy[1 + i]) rc = fi->force_commit(fi->force_commit_arg, listed[i], 3, 1, 0);
    }
    up(&fi->force_commit_sem);
}

void unquiesce_pool(ftl_instance *fi, u32 p)
{
    // Clears the bits of the whole group, including those another pool of the same group has set.
    // For that reason the caller releases pools only after the region is written, not one by one
    // in between.
    const pool_bmap peers = wrgrp_peers(fi, p);
    spin_lock(&fi->aseg_lock);
    bmap_clear(fi->bmap[PB_SB], peers);
    spin_unlock(&fi->aseg_lock);
}

// The record's region and the pools it lies in: [*first, *last].
bool region_pools(const ftl_instance *fi, u32 *first, u32 *last)
{
    if (!fi->pool_size || fi->sb_first == FTL_SB_NONE || fi->sb_last == FTL_SB_NONE) return false;
    const u64 a = fi->sb_first / fi->pool_size, b = fi->sb_last / fi->pool_size;
    const u64 top = bmap_pools(fi);
    if (!top || a >= top) return false;
    *first = (u32)a;
    *last = (u32)(b < top ? b : top - 1);
    return true;
}
} // namespace

ftl_super_state *btu_super_state(const ftl_instance *fi)
{
    if (!fi->superblock) return nullptr;
    return &container_of(fi->superblock, sb_mem, sb)->st;
}

// ---- reserve sizes
u32 btu_gc_reserved_sz(const ftl_instance *fi)
{
    return 10 * fi->pool_count;
}

namespace
{
// The reverse map's shape: map copies, entry size, segments' worth of
// entries of the whole zone, doubled with extended (sparse) entries.
u32 map_reserve(const ftl_instance *fi, u64 n)
{
    // With 2 copies and 3 segments' worth of entries this gives 2 * 2 * 3 = 12, doubled to 24 with
    // sparse entries, plus 2, so 26. Less than one segment's worth counts as one.
    const u32 K = fi->map_copies;
    u64 r = 2ull * K * (n ? n : 1);
    if (fi->feature_flags & FTL_FEAT_SPARSE) r *= 2;
    return (u32)(r + K);
}
u32 l0_entry(const ftl_instance *fi)
{
    return qtf_l0_entry_size((u32)(fi->feature_flags & FTL_FEAT_SPARSE),
                             (u32)(fi->feature_flags & 0xC0));
}
} // namespace

u32 btu_rmap_reserved_sz(const ftl_instance *fi)
{
    if (!fi->blk_size || !fi->seg_size) return 0;
    const u64 blocks = fi->device_size / fi->blk_size;
    return map_reserve(fi, blocks * l0_entry(fi) / fi->seg_size);
}

u32 btu_l1rec_reserved_sz(const ftl_instance *fi)
{
    if (!fi->blk_size || !fi->seg_size) return 0;
    const u64 blocks = fi->device_size / fi->blk_size, per_node = fi->seg_size / fi->blk_size;
    // One 32-byte entry for each segment's worth of blocks. On most sizes that is far below a
    // segment: 1000 entries take 32000 bytes, n becomes 0, and map_reserve raises it to 1.
    return map_reserve(fi, per_node ? blocks / per_node * 32 / fi->seg_size : 0);
}

u32 btu_mtlog_reserved_sz(const ftl_instance *fi)
{
    return 16 * fi->meta_copies;
}

u32 btu_alt_reserved_sz(const ftl_instance *fi)
{
    return fi->pool_count;
}

// The spare percentage of all segments less what is already reserved, signed so that an overdrawn
// share shows as negative. 1000 segments at 10 percent with 60 reserved leave 40. The result must
// exceed the minimum; being equal to it is -ENOSPC.
int btu_spare_reserved_sz(ftl_instance *fi, u32 reserved)
{
    const s64 segs = fi->seg_size ? (s64)(fi->device_size / fi->seg_size) : 0;
    const s64 r = segs * fi->gc_spare_pct / 100 - (s64)reserved;
    const s64 min = btu_min_spare_reserved_sz(fi);
    if (r > min) return (int)r;
    FMM_ERR(fi->dbg, "Not enough space %d %d\n", (int)r, (int)min);
    return -ENOSPC;
}

// ---- accounting
u32 btu_super_get_total_ds_rsrvd_segs(const ftl_instance *fi, const ftl_superblock *sb)
{
    // Segments set aside for the driver's own structures, without bad blocks and spare. The
    // formulas below for the format's bad-block share rely on format using this same sum.
    const u32 segs = btu_super_get_total_segs(sb);
    u32 n = sb->gc_rsrvd + sb->segh_rsrvd + sb->max_map_seg + sb->max_l1_seg + sb->max_meta_seg;
    // The write-block headers' share, stated in segments: with 1 header read block in 16, 1000
    // segments give up 62. The product is built in 64 bits.
    n += sb->wb_size ? (u32)((u64)segs * sb->rb_size * fi->wb_hdr_rbs / sb->wb_size) : 0;
    n += btu_active_reserved_sz(fi);
    if (fi->alt_enabled) n += btu_alt_reserved_sz(fi);
    return n;
}

// Loss from static bad blocks in whole segments, rounded up. It is 0 for a record formatted
// without bad blocks, even if some have appeared since.
u32 btu_super_get_total_mfg_bb_rsrvd_segs(const ftl_instance *fi, const ftl_superblock *sb)
{
    if (!sb->total_bad_eb) return 0;
    return (u32)div_up(fi->static_bad_bytes, fi->usable_seg_bytes);
}

s64 btu_super_get_total_gbb_rsrvd_segs(const ftl_instance *fi, const ftl_superblock *sb)
{
    if (!sb->total_bad_eb) return 0;
    const u64 lost = (u64)READ_ONCE(fi->bad_eb_count) * fi->usable_eb_bytes +
                     (u64)READ_ONCE(fi->bad_col_eb_count) * fi->col_loss_bytes;
    // Current loss less the static part. Signed, since the two come from different counters and
    // the difference can fall below zero.
    return (s64)div_up(lost, fi->usable_seg_bytes) -
           (s64)btu_super_get_total_mfg_bb_rsrvd_segs(fi, sb);
}

// Runs the format's sum backwards to find what it set aside for bad blocks, which the record does
// not store. With a spare share of 100, 55 for the structures and 40 spare, 100 - 55 - 40 = 5
// segments. btu_super_start restores bb_reserve_bytes from this.
s64 btu_super_get_total_format_time_bb_rsrvd_segs(const ftl_instance *fi, const ftl_superblock *sb)
{
    if (!sb->total_bad_eb) return 0;
    return (s64)btu_super_get_total_spare_segs(sb) -
           (s64)btu_super_get_total_ds_rsrvd_segs(fi, sb) - (s64)sb->spare_rsrvd;
}

// Returns the grown loss and fills in the segments left with and without it. A negative growth
// makes *left the larger of the two.
s64 btu_get_spare_ratio_reserve(const ftl_instance *fi, s64 *left, s64 *left_before_grown)
{
    const ftl_superblock *sb = fi->superblock;
    FMM_ASSERT(sb);
    const s64 S = btu_super_get_total_spare_segs(sb), D = btu_super_get_total_ds_rsrvd_segs(fi, sb);
    const s64 M = btu_super_get_total_mfg_bb_rsrvd_segs(fi, sb);
    const s64 G = btu_super_get_total_gbb_rsrvd_segs(fi, sb);
    *left = S - D - M - G;
    *left_before_grown = S - D - M;
    return G;
}

// Spare bytes still left. bb_limit leaves the minimum reserve out, so that is added back before
// the losses are taken off; the result can be negative. The device size is both stored and
// returned.
u64 btu_get_spare_ratio_raw(const ftl_instance *fi, s64 *spare_bytes, u64 *size)
{
    *spare_bytes = (s64)fi->bb_limit +
                   (s64)btu_min_spare_reserved_sz(fi) * (s64)fi->usable_seg_bytes -
                   (s64)((u64)READ_ONCE(fi->bad_eb_count) * fi->usable_eb_bytes) -
                   (s64)((u64)READ_ONCE(fi->bad_col_eb_count) * fi->col_loss_bytes);
    *size = fi->device_size;
    return fi->device_size;
}

// ---- the record's dynamic part
namespace
{
// The reserves of a format and the spare they leave (into the record):
// -ENOSPC, with the operator's remedy, when the spare leaves no room.
int format_reserves(ftl_instance *fi, const sb_flash_ops *io, ftl_superblock *sb,
                    ftl_super_state *st, u32 *reserved_out)
{
    // The reserve sums below use sizes such as usable_seg_bytes, which are stale or zero until the
    // derived values and a first budget are in place.
    btu_super_derive(fi, st);
    // The count needs the usable sizes; the limits follow once the spare is known.
    btu_super_budget(fi);
    const sb_bad_count bad = btu_super_static_bad_eb(fi, io);
    sb->total_bad_eb = bad.count;
    u32 reserved = 0;
    if (bad.count) {
        fi->bb_reserve_bytes = bad.all_bytes;
        reserved = (u32)div_up(bad.all_bytes, fi->usable_seg_bytes);
    }
    reserved += btu_super_get_total_ds_rsrvd_segs(fi, sb);
    // The bad blocks and the structures are both in reserved by now, so what comes back is truly
    // spare.
    const int spare = btu_spare_reserved_sz(fi, reserved);
    if (spare < 0) {
        log_no_space(fi, sb, reserved);
        log_spare_needed(fi, reserved);
        return -ENOSPC;
    }
    sb->spare_rsrvd = (u32)spare;
    *reserved_out = reserved + (u32)spare;
    return 0;
}
} // namespace

int btu_super_dynamic(ftl_instance *fi, const sb_flash_ops *io, ftl_superblock *sb,
                      ftl_super_state *st)
{
    if (!fi->seg_size) return -EINVAL;
    u32 reserved = 0;
    const int rc = format_reserves(fi, io, sb, st, &reserved);
    if (rc) return rc;
    // The spare is included here, so at least one segment has to remain for data.
    if (reserved >= fi->total_segs) {
        log_no_space(fi, sb, reserved);
        return -ENOSPC;
    }
    u64 lsize = (u64)(fi->total_segs - reserved) * fi->seg_size;
    // The reserves above took the ECC's share in segments; parity takes
    // what the default layout leaves of the rest (two read blocks of the
    // fourteen on narrow pages, not one): the disk states only blocks a
    // write block places, in whole blocks.
    if (fi->raid && fi->wb_size && fi->blk_size) {
        const u64 data = (u64)wbl_default_data_blks(fi) * fi->blk_size;
        const u64 share = fi->wb_size - fi->wb_hdr_size;
        if (share > data) {
            // Computes lsize * data / share in two parts so that the product cannot overflow. For
            // lsize 1000, share 60 and data 56: 16 * 56 = 896, plus 40 * 56 / 60 = 37, gives 933.
            lsize = lsize / share * data + lsize % share * data / share;
            lsize -= lsize % fi->blk_size;
        }
    }
    sb->lsize = lsize;
    sb->app_rsrvd = fi->app_rsrvd;
    sb->api_mode = fi->api_mode;
    sb->layout_type = fi->layout_type;
    // Comes after the record's fields are filled in, as it copies them to the instance; the budget
    // after it then works with the final spare reserve.
    params_from_sb(fi, sb, st);
    btu_super_budget(fi);
    // The region's last block lives in the format record, not here.
    sb->sb_start = fi->sb_first;
    sb->sb_end = 0;
    sb->segh0_start = fi->segh_start[0];
    sb->segh0_end = fi->segh_end[0];
    sb->segh1_start = fi->segh_start[1];
    sb->segh1_end = fi->segh_end[1];
    struct timeval tv;
    do_gettimeofday(&tv);
    sb->create_time = (u64)tv.tv_sec;
    // The last change to the record; a field set after this would make the CRC wrong.
    ftl_sb_seal(sb);
    return 0;
}

// ---- start-up and its pair
int btu_super_start(ftl_instance *fi, const sb_flash_ops *io)
{
    // Start and stop go in pairs: a second start would lose the first allocation.
    FMM_ASSERT(!fi->superblock);
    FMM_ASSERT(fi->sb_first != FTL_SB_NONE && fi->sb_last != FTL_SB_NONE);
    auto *mem = static_cast<sb_mem *>(kzalloc(sizeof(sb_mem), GFP_KERNEL));
    if (!mem) return -ENOMEM;
    ftl_superblock *sb = &mem->sb;
    ftl_super_state *st = &mem->st;
    fi->superblock = sb;
    bool layouts = false;
    int rc = btu_super_read_newest(fi, io, sb);
    if (!rc) rc = btu_super_load(fi, sb, st);
    if (!rc) {
        rc = wb_layout_init(fi) ? -EINVAL : 0;
        // Remembered so that the failure path takes down the layouts only if they were really set
        // up.
        layouts = !rc;
    }
    if (!rc && (btu_state(fi) & FTL_ST_REBUILD)) {
        // A replaced module may have changed the bad blocks under the region:
        // the record is recomputed here and reaches flash at the next rewrite.
        rc = btu_super_init_sb_locations(fi, io, 0, fi->sb_last);
        if (!rc) {
            sb->reloc_count++;
            rc = btu_super_dynamic(fi, io, sb, st);
        }
        if (rc)
            FMM_ERR(fi->dbg, "DB Replacement (Warning): Unable to fix Super Block, error %d\n", rc);
    } else if (!rc) {
        // Needed before the count, which turns bad blocks into bytes with usable_eb_bytes and
        // col_loss_bytes.
        btu_super_budget(fi);
        const sb_bad_count bad = btu_super_static_bad_eb(fi, io);
        fi->static_bad_bytes = bad.static_bytes;
        // Bad blocks can grow in number after a format but not go away, so fewer than the record
        // states means the bad-block information does not belong to it. More is accepted.
        if (bad.count < sb->total_bad_eb) {
            FMM_ERR(fi->dbg,
                    "Badblock information is inconsistent (Current Bad EB count=%d, Persisted "
                    "(Minimum expected) Bad EB count=%d). Please run ncx-config on ncx%s to "
                    "re-configure the device.\n",
                    (int)bad.count, (int)sb->total_bad_eb, fi->name);
            rc = -EIO;
        } else {
            const s64 segs = btu_super_get_total_format_time_bb_rsrvd_segs(fi, sb);
            fi->bb_reserve_bytes = segs > 0 ? (u64)segs * fi->usable_seg_bytes : 0;
            // The second pass brings the recovered reserve into the limits.
            btu_super_budget(fi);
        }
    }
    // The register comes last, so the failure path below never has one to remove.
    if (!rc) rc = ncxcommon::init_reg_single2(0, &fi->reg_sb, "sb", 0, 0x101, fi->dbg, fi);
    if (rc) {
        if (layouts) wb_layout_deinit(fi);
        fi->superblock = nullptr;
        kfree(mem);
        return rc;
    }
    fi->reg_sb.seq_show = sb_seq;
    fi->reg_sb.items = 1;
    return 0;
}

void btu_super_stop(ftl_instance *fi)
{
    if (!fi->superblock) return;
    wb_layout_deinit(fi);
    // The register goes before the record is freed, because its show function reads
    // fi->superblock.
    ncxcommon::cleanup_some_registers2(&fi->reg_sb, 1);
    kfree(container_of(fi->superblock, sb_mem, sb));
    fi->superblock = nullptr;
}

int btu_super_init(ftl_instance *fi)
{
    if (plat::fault_hit("ftl_super")) return -EIO;
    if (!fi->flash) return -EINVAL;
    return btu_super_start(fi, fi->flash);
}

void btu_super_deinit(ftl_instance *fi)
{
    btu_super_stop(fi);
}

// ---- format
namespace
{
// The record's fixed part and the reserves' sizes, from the instance.
void prepare_record(ftl_instance *fi, ftl_superblock *sb)
{
    // Expects a zeroed record: the fields not set here are either filled in by btu_super_dynamic
    // or stay 0.
    sb->magic = FTL_SB_MAGIC;
    sb->version = FTL_SB_VERSION;
    sb->seg_size = fi->seg_size;
    sb->wb_size = fi->wb_size;
    sb->eb_size = fi->eb_size;
    sb->rb_size = fi->rb_size;
    sb->blk_size = fi->blk_size;
    sb->sec_size = fi->sec_size;
    sb->device_size = fi->device_size;
    sb->gc_spare_pct = fi->gc_spare_pct;
    sb->app_blk_size = fi->app_blk_size;
    sb->raid = fi->raid;
    sb->feature_flags = fi->feature_flags;
    sb->reloc_count = 0;
    get_random_bytes(&sb->gen_num, sizeof(sb->gen_num));
    // Set this early because the minimum spare is a percentage of total_segs, and no record has
    // been loaded that could supply it.
    fi->total_segs = (u32)(fi->device_size / fi->seg_size);
    sb->gc_rsrvd = fi->gc_rsrvd = btu_gc_reserved_sz(fi);
    sb->segh_rsrvd = fi->segh_rsrvd = btu_segh_reserved_sz(fi);
    sb->max_map_seg = btu_rmap_reserved_sz(fi);
    sb->max_l1_seg = btu_l1rec_reserved_sz(fi);
    sb->max_meta_seg = btu_mtlog_reserved_sz(fi);
}
} // namespace

// A trial run of the format's sums: the record is thrown away and no copy is written. The instance
// does change, though: total_segs, the reserves, the derived sizes and the budget are those of the
// planned format.
int btu_super_prepare_check(ftl_instance *fi)
{
    if (!fi->flash || !fi->seg_size) return -EINVAL;
    auto *mem = static_cast<sb_mem *>(kzalloc(sizeof(sb_mem), GFP_KERNEL));
    if (!mem) return -ENOMEM;
    prepare_record(fi, &mem->sb);
    u32 reserved = 0;
    const int rc = format_reserves(fi, fi->flash, &mem->sb, &mem->st, &reserved);
    kfree(mem);
    return rc;
}

// Builds a record, writes it to the region and frees it. fi->superblock is not set;
// btu_super_start reads the record back from flash. The region has to be placed beforehand, or the
// write returns -ENOSPC.
int btu_super_prepare(ftl_instance *fi)
{
    if (!fi->flash || !fi->seg_size) return -EINVAL;
    auto *mem = static_cast<sb_mem *>(kzalloc(sizeof(sb_mem), GFP_KERNEL));
    if (!mem) return -ENOMEM;
    ftl_superblock *sb = &mem->sb;
    prepare_record(fi, sb);
    int rc = btu_super_dynamic(fi, fi->flash, sb, &mem->st);
    if (!rc) rc = btu_super_write_region(fi, fi->flash, sb, &mem->st.stats);
    kfree(mem);
    return rc;
}

// ---- rewrite
int btu_super_rewrite(ftl_instance *fi, const sb_flash_ops *io, sb_stats *st)
{
    ftl_superblock *sb = fi->superblock;
    if (!sb) return -EINVAL;
    // The counter changes the contents, so the record is sealed again. create_time is left alone,
    // as this is still the same format.
    sb->reloc_count++;
    ftl_sb_seal(sb);
    u32 first = 0, last = 0;
    const bool pools = region_pools(fi, &first, &last);
    // All pools of the region are held before the first block is erased; without a valid pool
    // range the write goes ahead unheld.
    for (u32 p = first; pools && p <= last; p++)
        quiesce_pool(fi, p);
    const int rc = btu_super_write_all(fi, io, sb, fi->sb_first, fi->sb_last, st);
    // Runs before rc is looked at, so a failed write does not leave the pools closed to the
    // allocator.
    for (u32 p = first; pools && p <= last; p++)
        unquiesce_pool(fi, p);
    // Segment 0 holds the region: the rewrite is its erase.
    if (fi->segs) update_seg_erased(fi, &fi->segs[0], SEG_TYPE_RESERVED);
    if (rc) return rc;
    // An instance without its header area (nothing to persist the record in).
    return btu_segh_stats(fi) ? btu_seg_write(fi, &fi->segs[0], 2) : 0;
}

int btu_super_rewrite(ftl_instance *fi)
{
    ftl_super_state *st = btu_super_state(fi);
    if (!st || !fi->flash) return -EINVAL;
    return btu_super_rewrite(fi, fi->flash, &st->stats);
}

u32 btu_super_get_cur_version(const ftl_instance *fi)
{
    // Without a loaded record this is the version a format would write.
    return fi->superblock ? fi->superblock->version : FTL_SB_VERSION;
}

sb_bad_count btu_super_static_bad_eb(ftl_instance *fi, const sb_flash_ops *io)
{
    sb_bad_count r{};
    if (!fi->eb_size || !fi->seg_size) return r;
    // Blocks of a segment are split by even and odd index, and half is the size of each group.
    const u32 E = fi->seg_size / fi->eb_size, half = E / 2;
    u32 par[2] = {}, multi[2] = {}, one = 0;
    u64 one_total = 0, multi_total = 0, st_one = 0, st_multi = 0;
    // Closes one segment. With 8 blocks, 4 bad even ones and 1 bad odd one, the loop counted 5 and
    // this adds 3, since losing a whole group loses the segment. The byte totals follow the same
    // rule but look only at blocks with more than one bad column.
    auto settle = [&] {
        if (par[0] >= half || par[1] >= half) r.count += E - par[0] - par[1];
        if (multi[0] < half && multi[1] < half) {
            one_total += one;
            multi_total += multi[0] + multi[1];
        } else {
            multi_total += E;
        }
        par[0] = par[1] = multi[0] = multi[1] = one = 0;
    };
    u64 n = 0;
    for (u64 off = 0; off + 1 < fi->device_size; off += fi->eb_size) {
        // Settles the segment just passed when the offset enters the next one; offset 0 has none
        // before it.
        if (off && off % fi->seg_size == 0) settle();
        // A large device takes very many lookups, so the processor is given up now and then.
        if (++n % 10000 == 0) cond_resched();
        u8 cols = 0;
        if (io->is_bad(io->ctx, off, &cols) <= 0) continue;
        const u32 p = (u32)((off / fi->eb_size) & 1);
        r.count++;
        par[p]++;
        // A bad block that names no column falls into the second group and counts as lost in full.
        if (bits(cols) == 1)
            one++;
        else
            multi[p]++;
        // The callback is optional; without it the static loss stays 0.
        const u8 st = io->static_cols ? io->static_cols(io->ctx, off) : 0;
        if (st) (bits(st) == 1 ? st_one : st_multi)++;
    }
    // The last segment counts like every other.
    settle();
    // A block with one bad column costs that column's share, the others cost the whole usable
    // block.
    r.all_bytes = one_total * fi->col_loss_bytes + multi_total * fi->usable_eb_bytes;
    r.static_bytes = st_one * fi->col_loss_bytes + st_multi * fi->usable_eb_bytes;
    return r;
}

// Fills the offset tables for one write block: n blocks after the header, of which the last H are
// parity, each covering up to V - 1 data blocks. Nothing is written to *gp when the shape is
// refused.
int qftl_get_gp_precomputes(const ftl_instance *fi, gp_precomputes *gp)
{
    const u32 V = fi->slices;
    if (V < 2 || V > 255 || fi->blks_per_wb < fi->wb_hdr_blks) return -EINVAL;
    const u32 n = fi->blks_per_wb - fi->wb_hdr_blks;
    // Rounds n up to whole rows with a mask, which needs V to be a power of two: V = 8 and n = 15
    // give 16 / 8 = 2 parity rows.
    const u32 H = ((n + V - 1) & ~(V - 1)) / V;
    if (n > 32 || H > 4 || H > n) return -EINVAL;
    // Keeps the highest data row below 4: 13 data blocks give (15 - 2 - 1) / 7 = 1. The first test
    // prevents an unsigned wrap when there are no data blocks.
    if (n > H && (n - H - 1) / (V - 1) >= 4) return -EINVAL;
    const u32 rb = fi->rb_size, P = 2 * (rb / V);
    memset(gp, 0, sizeof(*gp));
    gp->cols = (u8)V;
    gp->half_cols = (u8)(V / 2);
    gp->data_blks = (u8)n;
    gp->parity_rows = (u8)H;
    gp->rb_size = rb;
    gp->nine = 9;
    gp->rb_shift = low_bit(rb / 512);
    gp->pair_shift = low_bit(P / 512);
    gp->pair_bytes = P;
    gp->pair_log2 = low_bit(P);
    gp->cols_log2 = low_bit(V);
    for (u32 j = 0; j < n; j++)
        gp->blk[j].block_offset = j * rb;
    for (u32 j = 0; j < n - H; j++) {
        // Two neighbouring blocks share a column pair, the second one 16 bytes further on. With V
        // = 8, block 9 is row 1, k 2, so pair 1 and half 0: its slot lies P bytes into the second
        // parity block.
        const u32 row = j / (V - 1), k = j % (V - 1), pair = k / 2, half = (k & 1) ? 16 : 0;
        gp->blk[j].parity_offset = gp->blk[n - H + row].block_offset + P * pair + half;
        gp->attr_offset[j] = P * pair + half + row * rb;
        gp->row_fill[row]++;
    }
    // Has to follow the loop above, since each parity block takes the slot after its row's data
    // blocks. In the example row 0 holds 7, giving 3 * P + 16, and row 1 holds 6, giving 3 * P.
    for (u32 j = n - H; j < n; j++) {
        const u32 r = j - (n - H), c = gp->row_fill[r];
        gp->blk[j].parity_offset = gp->blk[j].block_offset + 16 * (c % 2) + P * (c / 2);
        gp->attr_offset[j] = P * (c / 2) + 16 * (c % 2) + r * rb;
    }
    return 0;
}

u32 btu_super_get_total_segs(const ftl_superblock *sb)
{
    // A record without a segment size counts as having no segments, which also spares the callers
    // a division by zero.
    return sb->seg_size ? (u32)(sb->device_size / sb->seg_size) : 0;
}

u32 btu_super_get_total_spare_segs(const ftl_superblock *sb)
{
    // Multiplied in 64 bits before dividing, and rounded down like the share in
    // btu_spare_reserved_sz, so that both agree.
    return (u32)((u64)btu_super_get_total_segs(sb) * sb->gc_spare_pct / 100);
}

// Prints the record as it is held in memory; the CRC shown is the stored one and is not checked
// here.
void btu_super_show(seq_file *m, const ftl_instance *fi, const ftl_superblock *sb)
{
    using ull = unsigned long long;
#define SB_LINE(label, fmt, ...)                                                                   \
    seq_printf(m, "               %-13s: " fmt "\n", label, __VA_ARGS__)
    SB_LINE("Device Name", "%s", fi->name);
    SB_LINE("Magic", "0x%08x", sb->magic);
    SB_LINE("Version", "%u", sb->version);
    SB_LINE("Seg Size", "%u", sb->seg_size);
    SB_LINE("WB Size", "%u", sb->wb_size);
    SB_LINE("EB Size", "%u", sb->eb_size);
    SB_LINE("RB Size", "%u", sb->rb_size);
    SB_LINE("BLK Size", "%u", sb->blk_size);
    SB_LINE("SEC Size", "%u", sb->sec_size);
    SB_LINE("Device Size", "%llu", (ull)sb->device_size);
    SB_LINE("Seg Hdr Size", "%llu", (ull)sb->seg_hdr_size);
    SB_LINE("Total Bad EB", "%u", sb->total_bad_eb);
    SB_LINE("GC Rsrvd", "%u", sb->gc_rsrvd);
    SB_LINE("Spare Rsrvd", "%u", sb->spare_rsrvd);
    SB_LINE("Segh Rsrvd", "%u", sb->segh_rsrvd);
    SB_LINE("Max Map Seg", "%u", sb->max_map_seg);
    SB_LINE("Max L1 Seg", "%u", sb->max_l1_seg);
    SB_LINE("Max Meta Seg", "%u", sb->max_meta_seg);
    SB_LINE("Lsize", "%llu", (ull)sb->lsize);
    SB_LINE("App Blk Size", "%llu", (ull)sb->app_blk_size);
    SB_LINE("GC spare pct", "%u", sb->gc_spare_pct);
    SB_LINE("RAID", "%u", sb->raid);
    SB_LINE("Gen Num", "%u", sb->gen_num);
    SB_LINE("Reloc Count", "%u", sb->reloc_count);
    SB_LINE("SB", "%llu %llu", (ull)sb->sb_start, (ull)sb->sb_end);
    SB_LINE("Segh 0", "%llu %llu", (ull)sb->segh0_start, (ull)sb->segh0_end);
    SB_LINE("Segh 1", "%llu %llu", (ull)sb->segh1_start, (ull)sb->segh1_end);
    SB_LINE("Create Time", "%llu", (ull)sb->create_time);
    SB_LINE("App Rsrvd", "%u", sb->app_rsrvd);
    SB_LINE("API mode", "%u", sb->api_mode);
    SB_LINE("Feature Flag", "0x%016llx", (ull)sb->feature_flags);
    SB_LINE("CRC", "0x%08x", sb->crc);
#undef SB_LINE
}

} // namespace ncxv3
