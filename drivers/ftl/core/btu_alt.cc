// Alternate write locations (btu_alt.h).
#include "btu_alt.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "btu_fseg.h"
#include "blk_status.h"
#include "btu_segh.h"
#include "fmm_log.h"
#include "plat/clock.h"
#include "plat/fault.h"
#include "plat/mem.h"
#include "qftl_facade.h"
#include "sch_alt.h"

namespace ncxv3
{

// Null by default, which sends the s_ wrappers below to the real calls. Each wrapper tests both
// this pointer and its own entry, so a test can fill in just the entries it needs.
const alt_seams *btu_alt_seams = nullptr;

const u8 ftl_eb_page_info[FTL_PAGE_INFO_ROWS][64] = {
    {},
    {},
    {},
    {},
    {0x30, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33,
     0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0xF3},
    {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
     0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
     0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
     0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xFF},
};

namespace
{
// Marks an empty orig_pwbn slot. Zero cannot serve, because 0 is a possible write block number;
// btu_alt_seg_init1 therefore overwrites the zeroed arrays with this value.
constexpr u32 NONE = ~0u;

// ---- the calls a test may replace
int s_set_locations(ftl_instance *fi, s64 a1, s64 a2, u32 deg)
{
    if (btu_alt_seams && btu_alt_seams->set_locations)
        return btu_alt_seams->set_locations(fi->zone, a1, a2, deg);
    return ndm_set_alternate_write_locations(fi->zone, a1, a2, deg);
}
int s_block_is_bad(ftl_instance *fi, u64 off, u64 len, bb_check_result *res)
{
    if (btu_alt_seams && btu_alt_seams->block_is_bad)
        return btu_alt_seams->block_is_bad(fi, off, len, res);
    return ndm_block_is_bad(fi->zone, off, len, res);
}
// The filter is 1 when the pool has no degraded column and 0 otherwise, as get_set_free_alt_seg
// chooses it.
segment_descriptor *s_get_free_seg(ftl_instance *fi, u32 pool, int filter)
{
    if (btu_alt_seams && btu_alt_seams->get_free_seg)
        return btu_alt_seams->get_free_seg(fi, SEG_TYPE_ALT, pool, 2, filter);
    return btu_get_free_seg(fi, SEG_TYPE_ALT, pool, 2, filter);
}
void s_set_passive(ftl_instance *fi, segment_descriptor *sd)
{
    if (btu_alt_seams && btu_alt_seams->set_passive) return btu_alt_seams->set_passive(fi, sd);
    btu_set_passive(fi, sd);
}
int s_seg_write(ftl_instance *fi, segment_descriptor *sd)
{
    if (btu_alt_seams && btu_alt_seams->seg_write) return btu_alt_seams->seg_write(fi, sd, 1);
    return btu_seg_write(fi, sd, 1);
}
int s_mark_bad(ftl_instance *fi, u64 off)
{
    if (btu_alt_seams && btu_alt_seams->mark_bad)
        return btu_alt_seams->mark_bad(fi, off, 0xFF, FTL_MARK_NORMAL);
    return ftl_mark_bad(fi, off, 0xFF, FTL_MARK_NORMAL);
}
// The relocations belong to the bad-block handler, which is not built yet:
// without a seam they fail, and the recovery's bound turns that into a
// read-only instance instead of a silent loss.
int s_relocate_wb(ftl_instance *fi, u64 fb)
{
    if (btu_alt_seams && btu_alt_seams->relocate_wb) return btu_alt_seams->relocate_wb(fi, fb, 7);
    return -EOPNOTSUPP;
}
// Unlike s_relocate_wb, a failure here does not end the recovery: recover_pool logs it, leaves
// that erase block unmarked and goes on.
int s_relocate_eb(ftl_instance *fi, u32 eb)
{
    if (btu_alt_seams && btu_alt_seams->relocate_eb) return btu_alt_seams->relocate_eb(fi, eb);
    return -EOPNOTSUPP;
}

// The offset counts bytes from the start of the header, and memcpy keeps the store free of
// alignment and aliasing trouble. Callers hold sd->lock.
void set_word(segment_descriptor *sd, u32 off, u32 v)
{
    memcpy(reinterpret_cast<u8 *>(&sd->hdr) + off, &v, 4);
}

// A bit mask with one bit per degraded column. The load is relaxed, so it orders nothing else;
// take one copy where several decisions must agree, as get_set_free_alt_seg does.
u32 degraded(const ftl_instance *fi, u32 pool)
{
    return __atomic_load_n(&fi->du[pool].degraded_cols, __ATOMIC_RELAXED);
}
// One degraded column is tolerated, two are not: mask 0b0100 gives false, 0b0101 gives true. The
// allocation and start paths then leave the pool without alternates and do not treat that as an
// error.
bool no_alts(const ftl_instance *fi, u32 pool)
{
    return __builtin_popcount(degraded(fi, pool)) > 1;
}

// Byte offset of the erase block (plane 0) holding a write block.
u64 eb_off(const ftl_instance *fi, u32 pwbn)
{
    // Widened before multiplying, since a byte offset outgrows 32 bits. With 64 KiB write blocks
    // and 16 MiB erase blocks, write block 300 lies at 19660800 and rounds down to 16777216.
    // Callers add p * eb_size to reach plane p.
    const u64 off = (u64)pwbn * fi->wb_size;
    return off - off % fi->eb_size;
}

void block_pool(ftl_instance *fi, u32 pool)
{
    // Others clear their bits of the word atomically and without the lock.
    spin_lock(&fi->aseg_lock);
    // One bit per pool in 64-bit words: pool 70 is bit 6 of word 1.
    __atomic_or_fetch(&fi->bmap[PB_BLOCKED].w[pool / 64], 1ull << (pool % 64), __ATOMIC_RELAXED);
    spin_unlock(&fi->aseg_lock);
    fi->alt->alloc_failed[pool] = 1;
}

// Reached only after the locations were programmed successfully in btu_allocate_alt_wb. The atomic
// AND changes this pool's bit alone, so concurrent updates to other pools in the same word are
// kept.
void unblock_pool(ftl_instance *fi, u32 pool)
{
    fi->alt->alloc_failed[pool] = 0;
    __atomic_and_fetch(&fi->bmap[PB_BLOCKED].w[pool / 64], ~(1ull << (pool % 64)),
                       __ATOMIC_RELAXED);
}

// Drops the alternate role of a segment, hands it to the passive list and
// says so on flash: a header still naming it an alternate would arm its
// used write blocks again at the next start should the pool have no newer
// alternate segment then.
void demote(ftl_instance *fi, segment_descriptor *sd)
{
    spin_lock(&sd->lock);
    __atomic_fetch_and(&sd->hdr.type, ~(u32)SEG_TYPE_ALT, __ATOMIC_RELAXED);
    spin_unlock(&sd->lock);
    s_set_passive(fi, sd);
    // A failed write is logged but not returned, so callers carry on with the segment already
    // demoted in memory. -EROFS is kept out of the log.
    const int rc = s_seg_write(fi, sd);
    if (rc && rc != -EROFS)
        FMM_ERR(fi->dbg, "Alternate segment %u release write failed, pool:%d ret:%d\n",
                sd->hdr.seg_no, (int)sd->pool, rc);
}

// The pool must have an alternate segment, as the pointer is used unchecked. Afterwards
// btu_get_current_alt_wb fails for the pool until get_set_free_alt_seg installs another.
void release(ftl_instance *fi, u32 pool)
{
    demote(fi, fi->alt->alt_segment[pool]);
    fi->alt->alt_segment[pool] = nullptr;
}

// Column 0 is ALT1, anything else ALT2. This changes the header in memory only; the caller has to
// write the segment for it to reach flash.
void set_column(segment_descriptor *sd, int col, u32 wb)
{
    spin_lock(&sd->lock);
    set_word(sd, col ? ALT_HDR_ALT2 : ALT_HDR_ALT1, wb);
    spin_unlock(&sd->lock);
}

void go_readonly(ftl_instance *fi, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void go_readonly(ftl_instance *fi, const char *fmt, ...)
{
    // Longer text is cut to 159 characters plus the terminator.
    char reason[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason, sizeof reason, fmt, ap);
    va_end(ap);
    btu_set_readonly(fi, reason);
}

// The header stores write block numbers while the location call takes byte offsets, so both words
// are scaled by wb_size in 64 bits: block 2048 at 64 KiB becomes 134217728. Both columns go down
// in one call, and the pool must have an alternate segment.
int program(ftl_instance *fi, u32 pool)
{
    const segment_descriptor *sd = fi->alt->alt_segment[pool];
    return s_set_locations(fi, (s64)btu_alt_hdr_word(sd, ALT_HDR_ALT1) * fi->wb_size,
                           (s64)btu_alt_hdr_word(sd, ALT_HDR_ALT2) * fi->wb_size,
                           degraded(fi, pool));
}

// Also used on a half-built state from btu_alt_seg_init1. Pointers not yet allocated are null from
// kzalloc, which kfree accepts, and cols counts only the columns that were allocated.
void free_state(alt_write_location *a)
{
    kfree(a->alt_seq);
    for (u32 c = a->cols; c-- > 0;)
        if (a->orig_pwbn) kfree(a->orig_pwbn[c]);
    kfree(a->orig_pwbn);
    kfree(a->alt1_bad);
    kfree(a->need_ewt_recovery);
    kfree(a->alt_segment);
    kfree(a->alloc_failed);
    kfree(a);
}

// Marks, in the row of erase blocks holding wb, those planes whose alt1_bad flag is set, and stops
// at the first error. Planes are capped at two because the flag array has two slots per pool.
int mark_rows(ftl_instance *fi, u32 pool, u32 wb)
{
    for (u32 p = 0; p < fi->planes && p < 2; p++) {
        if (!fi->alt->alt1_bad[pool * 2 + p]) continue;
        const int rc = s_mark_bad(fi, eb_off(fi, wb) + (u64)p * fi->eb_size);
        if (rc) return rc;
    }
    return 0;
}

void clear_recovery(ftl_instance *fi, u32 pool)
{
    alt_write_location *a = fi->alt;
    a->need_ewt_recovery[pool] = 0;
    for (u32 c = 0; c < a->cols; c++)
        a->orig_pwbn[c][pool * 2] = a->orig_pwbn[c][pool * 2 + 1] = NONE;
    a->alt1_bad[pool * 2] = a->alt1_bad[pool * 2 + 1] = 0;
}

// Failure here costs the pool and not the instance: it is blocked, and the caller decides what to
// return.
void alloc_failed_msg(ftl_instance *fi, u32 pool, int rc)
{
    FMM_INFO(fi->dbg, "alt alloc failed pool %d ret %d\n", (int)pool, rc);
    block_pool(fi, pool);
}

// Relocation of one original write block, retried a bounded number of times
// with a growing wait: an attempt can fail without the instance going
// read-only, and an endless loop would hang the bring-up.
int relocate_original(ftl_instance *fi, u64 fb)
{
    int rc = 0;
    for (u32 t = 0; t < ALT_RELOCATE_TRIES; t++) {
        if (!(rc = s_relocate_wb(fi, fb))) return 0;
        // A read-only instance cannot be helped by another try, so the error goes back at once,
        // without the wait.
        if (btu_is_readonly(fi)) return rc;
        // Waits 1, 2, 4 ms and so on, doubling with each failed attempt.
        msleep(1u << t);
    }
    go_readonly(fi, "relocation of the original fb %llu failed %u times, last ret %d",
                (unsigned long long)fb, ALT_RELOCATE_TRIES, rc);
    return -EIO;
}

// The recovery of one flagged pool: 0, or the error that ends the stage.
int recover_pool(ftl_instance *fi, u32 pool, u32 ratio)
{
    alt_write_location *a = fi->alt;
    if (btu_state(fi) & FTL_ST_REBUILD) {
        FMM_ERR(fi->dbg, "recovery cannot be done along with raid rebuild");
        return -EIO;
    }
    // Two planes and four columns give room for 4 distinct originals. One plane and one column
    // would give 0, so the minimum is 1.
    const u32 room = (fi->planes * a->cols) / 2 ? (fi->planes * a->cols) / 2 : 1;
    u32 *list = static_cast<u32 *>(kcalloc(room, sizeof(u32), GFP_KERNEL));
    if (!list) return -ENOMEM;
    u32 n = 0;
    for (u32 p = 0; p < fi->planes && p < 2; p++)
        for (u32 c = 0; c < a->cols; c++) {
            const u32 w = a->orig_pwbn[c][pool * 2 + p];
            if (w == NONE) continue;
            // Several columns or planes can record the same write block; it needs to be relocated
            // only once.
            bool seen = false;
            for (u32 i = 0; i < n; i++) seen = seen || list[i] == w;
            if (seen) continue;
            if (n == room) {
                FMM_ERR(fi->dbg, "too many originals for pool %u, dropping PWBN %u (index %d)\n",
                        pool, w, (int)c);
                continue;
            }
            list[n++] = w;
            FMM_INFO(fi->dbg, "found an original PWBN %u (pool %u, index %d)\n", w, pool, (int)c);
        }
    for (u32 i = 0; i < n; i++)
        FMM_INFO(fi->dbg, "pool: %d needs recovery orig_pwbn(s) %d \n", (int)pool, (int)list[i]);
    int rc = 0;
    for (u32 i = 0; i < n && !rc; i++) {
        // Converts write blocks to units of blk_size: with 64 KiB and 4 KiB the ratio is 16, and
        // write block 100 becomes 1600.
        const u64 fb = (u64)list[i] * ratio;
        const u32 seg = list[i] / fi->wbs_per_seg;
        if (fi->segs && seg < fi->total_segs && (fi->segs[seg].hdr.type & 0x8))
            FMM_INFO(fi->dbg, "skip META for relocate, fb %u \n", (u32)fb);
        rc = relocate_original(fi, fb);
    }
    if (!rc) {
        // Reached only when every listed original was relocated, and placed ahead of the first
        // bad-block mark.
        qftl_btu_mtlog_barrier(fi);
        int adv = 0;
        const bool flagged = a->alt1_bad[pool * 2] || a->alt1_bad[pool * 2 + 1];
        if (flagged) {
            u32 a1 = 0;
            if (btu_get_current_alt_wb(fi, pool, 0, &a1)) {
                // Its segment went away (dropped or released meanwhile):
                // nothing of it to mark; the fresh pair below replaces it.
                adv = 0;
            } else {
                for (u32 p = 0; p < fi->planes && p < 2 && !rc; p++) {
                    if (!a->alt1_bad[pool * 2 + p]) continue;
                    const u64 off = eb_off(fi, a1) + (u64)p * fi->eb_size;
                    if ((rc = s_mark_bad(fi, off)))
                        FMM_ERR(fi->dbg, "Markbad on the alt1 offset = %llu failed  ret = %d\n",
                                (unsigned long long)off, rc);
                }
                // Moves ALT2 in memory without programming it. The ALT1 call further down then
                // writes the header and programs both columns together. An error kept in adv skips
                // that second call and blocks the pool.
                if (!rc && !no_alts(fi, pool)) adv = btu_allocate_alt_wb(fi, pool, 1, 0);
            }
        }
        // Must follow the loop above, which still reads alt1_bad. The originals survive in list.
        // The flags are cleared even when marking failed, in which case the pool is blocked next.
        clear_recovery(fi, pool);
        if (rc) {
            alloc_failed_msg(fi, pool, rc);
        } else if (!no_alts(fi, pool) &&
                   (adv || (adv = btu_allocate_alt_wb(fi, pool, 0, 1)) != 0)) {
            // rc stays 0 here, so a pool without new alternates is blocked while btu_alt_seg_init2
            // continues with the others.
            alloc_failed_msg(fi, pool, adv);
        } else {
            for (u32 i = 0; i < n && !rc; i++) {
                // Write block to erase block index, computed in 64 bits: 300 * 16 * 4096 =
                // 19660800, divided by 16 MiB, gives erase block 1.
                const u32 eb = (u32)(((u64)list[i] * ratio * fi->blk_size) / fi->eb_size);
                // Neighbours in the list that share an erase block are handled once, by the
                // earlier entry.
                if (i && eb_off(fi, list[i]) == eb_off(fi, list[i - 1])) continue;
                if (s_relocate_eb(fi, eb)) {
                    FMM_ERR(fi->dbg, "EB relocation failed for the eb = %u during recovery\n", eb);
                    // The block still holds its data, so it must not be marked bad.
                    continue;
                }
                const u64 off = (u64)eb * fi->eb_size;
                if ((rc = s_mark_bad(fi, off))) {
                    FMM_ERR(fi->dbg,
                            "Markbad on the original eb offset = %llu failed with ret = %d\n",
                            (unsigned long long)off, rc);
                    alloc_failed_msg(fi, pool, rc);
                }
            }
        }
    }
    kfree(list);
    return rc;
}
} // namespace

// Counterpart of set_word. It takes no lock itself.
u32 btu_alt_hdr_word(const segment_descriptor *sd, u32 off)
{
    u32 v;
    memcpy(&v, reinterpret_cast<const u8 *>(&sd->hdr) + off, 4);
    return v;
}

// Finds the first write block at or after pwbn, inside the same erase block, whose page_info bit
// is clear. With 256 write blocks per erase block, pwbn 300 is index 44; if bits 44 and 45 are
// set, the result is 302. Without page_info, pwbn itself is returned.
int btu_get_next_fast_pwbn(const ftl_instance *fi, u32 pwbn, u32 *out)
{
    const u32 m = fi->wbs_per_eb;
    u32 i = pwbn % m;
    while (i < m && i < 512 && fi->page_info && (fi->page_info[i / 8] >> (i % 8)) & 1) i++;
    *out = pwbn - pwbn % m + i;
    // On -ENOSPC *out has still been written and names the first write block of the next erase
    // block, so callers must check the result before using it.
    return i >= m ? -ENOSPC : 0;
}

// Judges the whole erase block around pwbn, and counts only columns that are not already degraded.
// Bad columns 0b0110 with 0b0100 degraded leave 0b0010, so the block is bad; 0b0100 alone would
// pass.
int is_wb_bad(ftl_instance *fi, u32 pool, u32 pwbn)
{
    bb_check_result res{};
    const int rc = s_block_is_bad(fi, eb_off(fi, pwbn), fi->eb_size, &res);
    FMM_ASSERT(rc >= 0);
    if (rc == 0) return 0;
    return (res.bad_columns & ~degraded(fi, pool)) ? 1 : 0;
}

// Draws free segments until one fits, installs it as the pool's alternate and writes its header.
// If the pool runs out, -ENOSPC is returned and the current alternate segment stays as it was.
int get_set_free_alt_seg(ftl_instance *fi, u32 pool)
{
    alt_write_location *a = fi->alt;
    const u32 deg = degraded(fi, pool);
    segment_descriptor *sd = nullptr;
    for (;;) {
        sd = s_get_free_seg(fi, pool, deg ? 0 : 1);
        if (!sd) return -ENOSPC;
        const u64 first = (u64)sd->hdr.first_wb * fi->wb_size;
        // Counts erase blocks that are bad in exactly the degraded columns. The segment must be
        // uniform: with 4 erase blocks a count of 0 or 4 is accepted, while 1 to 3 is refused. A
        // different set of bad columns, or a failed check, refuses it at once.
        u32 same = 0;
        bool reject = false;
        for (u32 e = 0; e < fi->ebs_per_seg && !reject; e++) {
            bb_check_result res{};
            const int rc = s_block_is_bad(fi, first + (u64)e * fi->eb_size, fi->eb_size, &res);
            if (rc == 1 && res.bad_columns != deg) reject = true;
            else if (rc == 1) same++;
            else if (rc < 0) reject = true;
        }
        if (!reject && (same == 0 || same == fi->ebs_per_seg)) break;
        // A refused segment goes to the passive list, so it is not left without an owner.
        s_set_passive(fi, sd);
    }
    // A pool that still has one (a retry after a failed header write)
    // would otherwise leave it behind as neither alternate nor passive.
    if (a->alt_segment[pool]) release(fi, pool);
    u32 alt1 = 0, alt2 = 0;
    // ALT1 starts in the first row of erase blocks and ALT2 one row later, so they never share an
    // erase block. With 2 planes and 256 write blocks per erase block, first_wb 10240 gives
    // searches from 10240 and 10752.
    btu_get_next_fast_pwbn(fi, sd->hdr.first_wb, &alt1);
    btu_get_next_fast_pwbn(fi, sd->hdr.first_wb + fi->planes * fi->wbs_per_eb, &alt2);
    spin_lock(&sd->lock);
    memset(reinterpret_cast<u8 *>(&sd->hdr) + ALT_HDR_ALT1, 0, 16);
    __atomic_fetch_or(&sd->hdr.type, (u32)SEG_TYPE_ALT, __ATOMIC_RELAXED);
    // Installed before the header write, so after a failed write the pool still refers to this
    // segment and a retry can release it.
    a->alt_segment[pool] = sd;
    set_word(sd, ALT_HDR_ALT1, alt1);
    set_word(sd, ALT_HDR_ALT2, alt2);
    // The post-increment gives this segment the current number and leaves a higher one for the
    // next, which is how btu_alt_seg_init1 recognises the newest.
    set_word(sd, ALT_HDR_SEQ, a->alt_seq[pool]++);
    spin_unlock(&sd->lock);
    const int rc = s_seg_write(fi, sd);
    if (rc) FMM_ERR(fi->dbg, "Alternate Segment Write failed, pool:%d ret:%d\n", (int)pool, rc);
    return rc;
}

// Returns -1 and leaves *wb untouched when there is no state or the pool has no alternate segment.
// The pool index is not checked.
int btu_get_current_alt_wb(ftl_instance *fi, u32 pool, u32 col, u32 *wb)
{
    const segment_descriptor *sd = fi->alt ? fi->alt->alt_segment[pool] : nullptr;
    if (!sd) return -1;
    *wb = btu_alt_hdr_word(sd, col ? ALT_HDR_ALT2 : ALT_HDR_ALT1);
    return 0;
}

// Advances one column: first within its erase block, then to a later erase block of the segment,
// and finally by replacing the segment, which resets both columns. With prog set, the header is
// written and both locations are programmed. A pool with too many degraded columns returns 0 with
// nothing changed.
int btu_allocate_alt_wb(ftl_instance *fi, u32 pool, int col, int prog)
{
    alt_write_location *a = fi->alt;
    if (no_alts(fi, pool)) return 0;
    int rc = 0;
    if (segment_descriptor *sd = a->alt_segment[pool]) {
        const u32 w = btu_alt_hdr_word(sd, col ? ALT_HDR_ALT2 : ALT_HDR_ALT1);
        const u32 next_eb = w - w % fi->wbs_per_eb + fi->wbs_per_eb;
        u32 n = 0;
        // The n < next_eb test matters when w is the last write block of its erase block: for w =
        // 511 and 256 per block, the search starts at 512, already in the next one.
        if (!btu_get_next_fast_pwbn(fi, w + 1, &n) && n < next_eb && !is_wb_bad(fi, pool, n)) {
            set_column(sd, col, n);
        } else {
            const u32 last = sd->hdr.first_wb + fi->wbs_per_seg - 1;
            // Two rows at a time, because the rows alternate between ALT1 and ALT2. With 2 planes
            // and 256 write blocks the step is 1024: ALT1 goes from 10240 to 11264, ALT2 from
            // 10752 to 11776.
            const u32 step = 2 * fi->planes * fi->wbs_per_eb;
            bool found = false;
            for (u32 h = w - w % fi->wbs_per_eb; h <= last; h += step) {
                // The walk starts at the beginning of the current erase block, so entries behind w
                // are passed over to avoid moving the column backwards.
                if (h < w || is_wb_bad(fi, pool, h)) continue;
                if (!btu_get_next_fast_pwbn(fi, h, &n)) {
                    set_column(sd, col, n);
                    found = true;
                }
                break;
            }
            if (!found) release(fi, pool);
        }
    }
    if (!a->alt_segment[pool]) rc = get_set_free_alt_seg(fi, pool);
    if (rc) {
        // No usable segment could be set up, so the pool stays blocked until a later call programs
        // its locations.
        block_pool(fi, pool);
        return rc;
    }
    if (!prog) return 0;
    segment_descriptor *sd = a->alt_segment[pool];
    // The header goes to flash before the locations are programmed, so a location is recorded
    // before it can take writes.
    if ((rc = s_seg_write(fi, sd))) {
        FMM_ERR(fi->dbg, "Alt Seg Write failed, pool:%d ret:%d\n", (int)pool, rc);
        return rc;
    }
    if (!(rc = program(fi, pool))) {
        unblock_pool(fi, pool);
        return 0;
    }
    if (!btu_is_readonly(fi))
        go_readonly(fi, "ndm_set_alternate_write_locations(%llu, %llu) failed, returning %d",
                    (unsigned long long)btu_alt_hdr_word(sd, ALT_HDR_ALT1) * fi->wb_size,
                    (unsigned long long)btu_alt_hdr_word(sd, ALT_HDR_ALT2) * fi->wb_size, rc);
    return rc;
}

// Takes a new segment and then moves both columns one step on. Only the last call programs, which
// covers ALT1 as well. The first error ends the sequence.
int try_to_allocate_new_alts(ftl_instance *fi, u32 pool)
{
    int rc = get_set_free_alt_seg(fi, pool);
    if (!rc) rc = btu_allocate_alt_wb(fi, pool, 0, 0);
    if (!rc) rc = btu_allocate_alt_wb(fi, pool, 1, 1);
    return rc;
}

// Acts on two status values, taken from the low byte: BLK_EWT_ALT2_USED marks the flagged planes
// at ALT1, BLK_EWT_WRITE_FAIL goes on to ALT2 too. Other values return 0 with nothing marked.
int btu_alt_mark_bad(ftl_instance *fi, u32 pool, u32 status)
{
    const u32 s = status & 0xFF;
    if (s != BLK_EWT_ALT2_USED && s != BLK_EWT_WRITE_FAIL) return 0;
    u32 alt1 = 0, alt2 = 0;
    int rc = qftl_btu_get_cur_alt_wb(fi, pool, 0, &alt1);
    if (rc) {
        go_readonly(fi, "Get current alternates for pool=%u failed with ret=%d", pool, rc);
        return rc;
    }
    if ((rc = mark_rows(fi, pool, alt1))) return rc;
    if (s != BLK_EWT_WRITE_FAIL) return 0;
    qftl_btu_get_cur_alt_wb(fi, pool, 1, &alt2);
    return mark_rows(fi, pool, alt2);
}

// Records the failure for recover_pool, which btu_alt_seg_init2 runs later. Out-of-range arguments
// are dropped silently, as are calls before the state exists. Each pool has two slots, one per
// plane: pool 3, plane 1 is index 7.
void btu_set_need_ewt_recovery(ftl_instance *fi, u32 pool, u32 k, u32 p, u32 pwbn, u16 status)
{
    alt_write_location *a = fi->alt;
    if (!a || pool >= fi->pool_count || k >= a->cols || p > 1) return;
    a->need_ewt_recovery[pool] = 1;
    a->orig_pwbn[k][pool * 2 + p] = pwbn;
    const bool alt2 = (status & 0xFFF) == BLK_EWT_ALT2_USED;
    a->alt1_bad[pool * 2 + p] = alt2 ? 1 : 0;
    fi->alt_recovered[alt2 ? 1 : 0]++;
}

int btu_alt_alloc_failed(ftl_instance *fi, u32 pool)
{
    return fi->alt ? (int)fi->alt->alloc_failed[pool] : 0;
}

// Prints one row per call, with *iter as the pool number and the heading ahead of pool 0; past the
// last pool it prints nothing. Only the plane 0 flag and originals are shown, and an empty
// original appears as -1.
int btu_alt_seg_info(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    auto *fi = static_cast<ftl_instance *>(reg->data);
    const alt_write_location *a = fi->alt;
    const u64 p = *iter;
    if (!a || p >= fi->pool_count) return 0;
    if (p == 0) seq_puts(m, "Pool\tSeg   \tALT1    \tALT2    \tREC\tA1Bad\tALF\tSEQ      OPWBNs\n");
    const segment_descriptor *sd = a->alt_segment[p];
    seq_printf(m, "%3d\t%6d\t%8d\t%8d\t%d\t%d\t%d\t%8d\t", (int)p, sd ? (int)sd->hdr.seg_no : -1,
               sd ? (int)btu_alt_hdr_word(sd, ALT_HDR_ALT1) : -1,
               sd ? (int)btu_alt_hdr_word(sd, ALT_HDR_ALT2) : -1, (int)a->need_ewt_recovery[p],
               (int)a->alt1_bad[p * 2], (int)a->alloc_failed[p], (int)a->alt_seq[p]);
    for (u32 c = 0; c < a->cols; c++) seq_printf(m, " %d", (int)a->orig_pwbn[c][p * 2]);
    seq_puts(m, "\n");
    return 0;
}

// Builds the zeroed state, adopts the newest alternate segment of each pool from the loaded
// headers, then registers the alt_info entry. Nothing is programmed here; that is left to
// btu_alt_seg_init2.
int btu_alt_seg_init1(ftl_instance *fi)
{
    if (plat::fault_hit("ftl_alt")) return -EIO;
    const u32 pools = fi->pool_count, cols = fi->slices ? fi->slices : 1;
    auto *a = static_cast<alt_write_location *>(kzalloc(sizeof(alt_write_location), GFP_KERNEL));
    if (!a) return -ENOMEM;
    // The chain stops at the first failed allocation, and free_state cleans up whatever was
    // obtained.
    bool ok = (a->alloc_failed = static_cast<u32 *>(kcalloc(pools, 4, GFP_KERNEL))) &&
              (a->alt_segment = static_cast<segment_descriptor **>(
                   kcalloc(pools, sizeof(void *), GFP_KERNEL))) &&
              (a->need_ewt_recovery = static_cast<u32 *>(kcalloc(pools, 4, GFP_KERNEL))) &&
              (a->alt1_bad = static_cast<u32 *>(kcalloc(pools * 2, 4, GFP_KERNEL))) &&
              (a->orig_pwbn = static_cast<u32 **>(kcalloc(cols, sizeof(u32 *), GFP_KERNEL)));
    for (u32 c = 0; ok && c < cols; c++) {
        ok = (a->orig_pwbn[c] = static_cast<u32 *>(kcalloc(pools * 2, 4, GFP_KERNEL)));
        // Raised column by column so that free_state visits only allocated ones.
        if (ok) a->cols = c + 1;
        for (u32 i = 0; ok && i < pools * 2; i++) a->orig_pwbn[c][i] = NONE;
    }
    ok = ok && (a->alt_seq = static_cast<u32 *>(kcalloc(pools, 4, GFP_KERNEL)));
    if (!ok) {
        free_state(a);
        return -ENOMEM;
    }
    fi->alt = a;
    for (u32 s = 0; fi->segs && s < fi->total_segs; s++) {
        segment_descriptor *sd = &fi->segs[s];
        if (!(sd->hdr.type & SEG_TYPE_ALT) || sd->pool >= pools) continue;
        segment_descriptor *&cur = a->alt_segment[sd->pool];
        const u32 seq = btu_alt_hdr_word(sd, ALT_HDR_SEQ);
        // The counter is the sequence the pool's next alternate segment
        // gets: above every one on flash, or an older one could win later.
        if (!cur) {
            cur = sd;
            a->alt_seq[sd->pool] = seq + 1;
        } else if (btu_alt_hdr_word(cur, ALT_HDR_SEQ) < seq) {
            demote(fi, cur);
            cur = sd;
            a->alt_seq[sd->pool] = seq + 1;
        } else {
            demote(fi, sd);
        }
    }
    const int rc = ncxcommon::init_reg_single2(0, &a->reg, "alt_info", 0, 0x101, fi->dbg, fi);
    if (rc) {
        // Detached from the instance before it is freed, so fi->alt never points at freed memory.
        fi->alt = nullptr;
        free_state(a);
        return rc;
    }
    a->reg.seq_show = btu_alt_seg_info;
    a->reg.items = (int)pools;
    return 0;
}

// The register entry lives inside the state and its show function reads fi->alt, so it is removed
// before the state is detached and freed. A second call finds fi->alt null and returns.
void btu_alt_seg_deinit1(ftl_instance *fi)
{
    alt_write_location *a = fi->alt;
    if (!a) return;
    if (fi->zone) ndm_clear_alternate_write_locations(fi->zone);
    ncxcommon::cleanup_some_registers2(&a->reg, 1);
    fi->alt = nullptr;
    free_state(a);
}

// Runs in two passes: pools without a recorded failure get their locations programmed first, then
// the flagged ones are recovered. A pool that finds no segment is merely blocked, while an error
// from programming or recovery ends the stage.
int btu_alt_seg_init2(ftl_instance *fi)
{
    if (plat::fault_hit("ftl_alt2")) return -EIO;
    if (btu_is_readonly(fi) || !fi->alt) return 0;
    alt_write_location *a = fi->alt;
    const u32 ratio = fi->wb_size > fi->blk_size ? fi->wb_size / fi->blk_size : 1;
    // During a rebuild, a pool whose failing_slice is not 255 gives up its old alternate segment;
    // the next loop looks for a fresh one if the pool qualifies.
    if (btu_state(fi) & FTL_ST_REBUILD)
        for (u32 p = 0; p < fi->pool_count; p++)
            if (a->alt_segment[p] && fi->failing_slice[p] != 255) release(fi, p);
    for (u32 p = 0; p < fi->pool_count; p++) {
        // Flagged pools wait for recover_pool, which still needs the old ALT1 position to mark it
        // bad.
        if (no_alts(fi, p) || a->need_ewt_recovery[p]) continue;
        if (!a->alt_segment[p] && get_set_free_alt_seg(fi, p)) {
            block_pool(fi, p);
            continue;
        }
        if (const int rc = program(fi, p)) return rc;
    }
    for (u32 p = 0; p < fi->pool_count; p++) {
        if (!a->need_ewt_recovery[p]) continue;
        if (const int rc = recover_pool(fi, p, ratio)) return rc;
    }
    return 0;
}

// Nothing to undo here: btu_alt_seg_deinit1 clears the locations and frees the state.
void btu_alt_seg_deinit2(ftl_instance *) {}

} // namespace ncxv3
