// Failed flash: single rows, the alternates a write gave up on, and whole
// columns of a DU with the relocation of the data they held.
#include "btu_die.h"

#include <cstdio>

#include "blk_status.h"
#include "btu_aseg.h"
#include "btu_fseg.h"
#include "btu_super.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/fault.h"
#include "qftl_facade.h"

namespace ncxv3
{

namespace
{
// Failure reports enter through btu_process_bad_sch, which records the failed column in the pool's
// dead_cols, puts the pool in PB_MB and scans its segments for data to move. A later report of the
// same column goes to continue_recovery, which scans again until all_segs_marked_bad finds nothing
// left, then adds the column to finished_cols. Progress is judged from the flash driver's bad-row
// table, so the marks made on rows are what ends a recovery. Pool sets are bitmaps changed with
// atomics, and segment types and flags are read or changed under the segment's own lock.
#define DIE_CAT 0x2u
// Types that need no column check: alternate, metadata log, reverse map L0
// and L1, dirty, zombie, bad, reserved.
constexpr u32 SKIP_TYPES = 0x900001BCu;
constexpr u32 MAX_WG_PEERS = 8;

u32 ld(const u32 *p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

// A pool set is two 64-bit words, hence the limit of 128. Pool 70 is bit 6 of w[1].
u64 *word(ftl_instance *fi, u32 set, u32 pool)
{
    FMM_ASSERT(pool < 128);
    return &fi->bmap[set].w[pool / 64];
}
u64 bit(u32 pool)
{
    return 1ull << (pool % 64);
}

bool in_set(ftl_instance *fi, u32 set, u32 pool)
{
    return __atomic_load_n(word(fi, set, pool), __ATOMIC_SEQ_CST) & bit(pool);
}
// Holding aseg_lock keeps a bit set through here from appearing midway through another holder's
// work. clear_bit takes no lock itself, so a caller that needs the same for a removal must take
// it.
void set_locked(ftl_instance *fi, u32 set, u32 pool)
{
    spin_lock(&fi->aseg_lock);
    __atomic_or_fetch(word(fi, set, pool), bit(pool), __ATOMIC_SEQ_CST);
    spin_unlock(&fi->aseg_lock);
}
void clear_bit(ftl_instance *fi, u32 set, u32 pool)
{
    __atomic_and_fetch(word(fi, set, pool), ~bit(pool), __ATOMIC_SEQ_CST);
}

// A row's bad-column mask; the table's verdict must be sound.
u32 row_cols(ftl_instance *fi, u64 off, bool *bad)
{
    const sb_flash_ops *io = fi->flash;
    u8 cols = 0;
    const int rc = io->is_bad(io->ctx, off, &cols);
    FMM_ASSERT(rc >= 0);
    *bad = rc > 0;
    // The driver's column mask counts only when the row is reported bad; a good row yields 0
    // whatever was written to cols.
    return rc > 0 ? cols : 0;
}

void seg_flag(segment_descriptor *sd, u32 f, bool on)
{
    // The flags word has other owners who change it under the lock.
    spin_lock(&sd->lock);
    if (on)
        segd_flags_set(sd, f);
    else
        segd_flags_clear(sd, f);
    spin_unlock(&sd->lock);
}

// Whether a segment still has a row the failed columns `m` leave in use.
bool seg_needs_moving(ftl_instance *fi, u32 seg, u32 m)
{
    const u64 start = (u64)seg * fi->seg_size, end = start + fi->seg_size;
    for (u64 off = start; off < end; off += fi->eb_size) {
        bool bad;
        const u32 cols = row_cols(fi, off, &bad);
        // With two or more bad columns the row counts as already out of use, whichever columns
        // they are.
        if (__builtin_popcount(cols) >= 2) continue;
        // The row must carry all of `m`: with m 0x4, a row marked 0x4 is done, while one marked
        // 0x1 still has to be moved.
        if (bad && (cols & m) == m) continue;
        return true;
    }
    return false;
}

// Walks the pool's segments and starts the move of those that still use a failed column. `meta` is
// set only for the first scan after a failure, so the reverse-map retention is not started again
// by the repeats from continue_recovery.
void relocation_scan(ftl_instance *fi, u32 pool, bool meta)
{
    const wl_pool *wp = &fi->wl_pools[pool];
    const u32 m = ld(&wp->dead_cols);
    bool retention = false;
    // last_seg is inclusive, and the test against total_segs cuts off a pool range that runs past
    // the last segment.
    for (u32 s = wp->first_seg; s <= wp->last_seg && s < fi->total_segs; s++) {
        if (!seg_needs_moving(fi, s, m)) continue;
        segment_descriptor *sd = &fi->segs[s];
        spin_lock(&sd->lock);
        const u32 type = sd->hdr.type, flags = segd_flags(sd);
        const s32 refs = __atomic_load_n(&sd->alloc_refs, __ATOMIC_SEQ_CST);
        spin_unlock(&sd->lock);
        if (meta) {
            if (type & 0x8u) {
                retention = true;
            } else if (type & 0x10u) {
                btu_rmap_l0_retention_reloc(fi, sd);
                retention = true;
            } else if (type & 0x80u) {
                btu_rmap_l1_retention_reloc(fi, sd);
                retention = true;
            }
        }
        // Only closed data segments without allocation references are moved now. The others are
        // passed over and get another chance when continue_recovery scans again.
        if ((type != SEG_TYPE_PASSIVE && type != SEG_TYPE_USB_PASSIVE) || refs ||
            (flags & SEGD_F_DIE_RELOC))
            continue;
        // The flag goes on before the work is queued so that a repeated scan skips the segment. A
        // failed relocation takes it off again, which lets a later scan retry.
        seg_flag(sd, SEGD_F_DIE_RELOC, true);
        if (!btu_relocate_seg(fi, sd))
            __atomic_add_fetch(&fi->relocated_segs, 1u, __ATOMIC_RELAXED);
        else
            seg_flag(sd, SEGD_F_DIE_RELOC, false);
    }
    if (retention) btu_initiate_metalog_retention(fi, 1, 0);
}

// Does nothing once the column is finished, the pool has left PB_MB or the DU is unusable, so
// repeated reports are harmless to a completed recovery. Otherwise it either scans once more or
// closes the recovery.
int continue_recovery(ftl_instance *fi, u32 du, u32 mask)
{
    wl_pool *wp = &fi->wl_pools[du];
    if ((ld(&wp->finished_cols) & mask) || !in_set(fi, PB_MB, du) || ld(&wp->unusable)) return 0;
    if (!all_segs_marked_bad(fi, du, mask)) {
        relocation_scan(fi, du, false);
        return 0;
    }
    const int dead = __builtin_popcount(ld(&wp->dead_cols));
    FMM_ASSERT(dead);
    // One dead column lets the pool leave PB_MB and stay in service; with two or more it stays in
    // the set and is marked unusable for good.
    if (dead == 1) {
        // The mark first: the collector hands a victim over only while it
        // sees the mark under the segment's lock, so none is flagged after
        // the walk has passed it.
        spin_lock(&fi->aseg_lock);
        clear_bit(fi, PB_MB, du);
        spin_unlock(&fi->aseg_lock);
        for (u32 s = wp->first_seg; s <= wp->last_seg && s < fi->total_segs; s++)
            seg_flag(&fi->segs[s], SEGD_F_DIE_RELOC, false);
    } else {
        FMM_LOG(fi->dbg, 6, 'I', DIE_CAT, "DU %u marked unusable\n", du);
        __atomic_store_n(&wp->unusable, 1u, __ATOMIC_SEQ_CST);
    }
    __atomic_or_fetch(&wp->finished_cols, mask, __ATOMIC_SEQ_CST);
    if (ld(&wp->recovery_failed))
        FMM_LOG(fi->dbg, 3, 'E', DIE_CAT, "Recovery from bad flash die (DU %u) couldn't complete\n",
                du);
    else
        FMM_LOG(fi->dbg, 3, 'I', DIE_CAT, "Recovery from bad flash die (DU %u) completed\n", du);
    return 0;
}

// Has the open writes of the failed pool and its write-group peers
// committed, so nothing is left half-written on the failed column.
void commit_peers(ftl_instance *fi, u32 du)
{
    const pool_bmap peers = btu_aseg_wg_peers(fi, du);
    u32 listed[MAX_WG_PEERS], n = 0;
    for (u32 q = 0; q < fi->pool_count && q < FTL_MAX_POOLS; q++) {
        if (q == du || !((peers.w[q / 64] >> (q % 64)) & 1)) continue;
        if (n < MAX_WG_PEERS) {
            listed[n++] = q;
            continue;
        }
        if (!btu_is_readonly(fi))
            btu_set_readonly(fi, "can not handle a work group which serves more than two DUs");
    }
    // The semaphore is taken only if the pool or one of its listed peers has an open write.
    bool busy = in_set(fi, PB_INUSE, du);
    for (u32 i = 0; i < n && !busy; i++)
        busy = in_set(fi, PB_INUSE, listed[i]);
    if (!busy) return;
    down(&fi->force_commit_sem);
    if (fi->force_commit) {
        // Membership is tested again under the semaphore, because the pool may have left PB_INUSE
        // while this thread waited.
        if (in_set(fi, PB_INUSE, du)) fi->force_commit(fi->force_commit_arg, du, 3, 0, 0);
        for (u32 i = 0; i < n; i++)
            if (in_set(fi, PB_INUSE, listed[i]))
                fi->force_commit(fi->force_commit_arg, listed[i], 3, 0, 0);
    }
    up(&fi->force_commit_sem);
}
} // namespace

// The mask 0xFF names all eight column bits, so the whole row is retired and not a single column.
int qftl_block_mark_bad(ftl_instance *fi, u64 off)
{
    return ftl_mark_bad(fi, off, 0xFF, FTL_MARK_NORMAL);
}

int qftl_btu_mark_bad_on_alternates(ftl_instance *fi, u32 pool, u32 e, u32 status)
{
    const u32 st = status & 0xFFFu;
    if (st != BLK_EWT_ALT2_USED && st != BLK_EWT_WRITE_FAIL) return 0;
    // A failed write used up both alternates, so both are retired; when the second alternate took
    // the data, only the first, index 0, had failed.
    const u32 alts = st == BLK_EWT_WRITE_FAIL ? 2 : 1;
    for (u32 i = 0; i < alts; i++) {
        u32 w = 0;
        // The pool can have lost its alternate segment while the card still
        // had the old pair armed: nothing is known to retire.
        if (const int grc = qftl_btu_get_cur_alt_wb(fi, pool, i, &w)) {
            if (!btu_is_readonly(fi)) {
                char why[80];
                snprintf(why, sizeof(why), "Get current alternates for pool=%u failed with ret=%d",
                         pool, grc);
                btu_set_readonly(fi, why);
            }
            return grc;
        }
        // The write buffer's offset is rounded down to its row, then moved on by `e` rows. With
        // rows of 100 units, an offset of 250 and e 1 give 300.
        const u64 at = (u64)w * fi->wb_size;
        const int rc =
            qftl_block_mark_bad(fi, at / fi->eb_size * fi->eb_size + (u64)e * fi->eb_size);
        if (!rc) continue;
        FMM_ERR(fi->dbg, "Markbad failed on offset %llu ret %d\n", (unsigned long long)at, rc);
        if (!btu_is_readonly(fi)) {
            char why[80];
            snprintf(why, sizeof(why), "alt%u mark-bad failed at %llu with ret=%d", i + 1,
                     (unsigned long long)at, rc);
            btu_set_readonly(fi, why);
        }
        return rc;
    }
    return 0;
}

// die_sem keeps two reports from interleaving between the read of dead_cols and its update.
// btu_process_bad_sch does not take it, so a direct caller gets no such protection.
int qftl_btu_mark_subchannel_bad(ftl_instance *fi, u32 du, u32 mask)
{
    down(&fi->die_sem);
    const int rc = btu_process_bad_sch(fi, du, mask, 1);
    up(&fi->die_sem);
    return rc;
}

// Takes exactly one column per call. A read-only instance returns 0 with nothing recorded.
int btu_process_bad_sch(ftl_instance *fi, u32 du, u32 mask, int runtime)
{
    if (__builtin_popcount(mask) != 1) {
        FMM_ERR(fi->dbg, "bad mask %u %x\n", du, mask);
        FMM_ASSERT(0);
    }
    FMM_ASSERT(du < fi->pool_count && du < FTL_MAX_POOLS && fi->wl_pools);
    if (btu_is_readonly(fi)) return 0;
    const int nrc = ndm_notify_du_bad(fi->zone, du);
    FMM_ASSERT(nrc == 0);
    __atomic_or_fetch(&fi->du[du].degraded_cols, (u16)mask, __ATOMIC_SEQ_CST);
    __atomic_or_fetch(&fi->du[du].flag, (u16)1, __ATOMIC_SEQ_CST);
    wl_pool *wp = &fi->wl_pools[du];
    const u32 before = ld(&wp->dead_cols);
    if (before & mask) return continue_recovery(fi, du, mask);
    // Counted on the pool's first dead column only, so bad_pools counts pools and not columns.
    if (!before) __atomic_add_fetch(&fi->bad_pools, 1u, __ATOMIC_SEQ_CST);
    const int b = __builtin_popcount(before);
    const int a = __builtin_popcount(__atomic_or_fetch(&wp->dead_cols, mask, __ATOMIC_SEQ_CST));

    // No row is left to move, so the column is finished at once. The pool joins PB_MB only if this
    // makes two or more dead columns.
    if (all_segs_marked_bad(fi, du, mask)) {
        __atomic_or_fetch(&wp->finished_cols, mask, __ATOMIC_SEQ_CST);
        if (a >= 2) set_locked(fi, PB_MB, du);
        return 0;
    }
    FMM_LOG(fi->dbg, 3, 'I', DIE_CAT, "Flash die (DU %u) marked bad. Starting recovery\n", du);
    // With 0x1 already dead and 0x2 reported, b is 1 and a is 2, which makes it a multi die
    // failure.
    if (b && a > b)
        FMM_LOG(fi->dbg, 3, 'E', DIE_CAT, "Device %s (DU %u) encountered multi die failure\n",
                fi->name, du);
    set_locked(fi, PB_MB, du);
    __atomic_store_n(&wp->recovery_failed, 0u, __ATOMIC_SEQ_CST);
    // PB_DIE covers only the dirtying of free segments and the closing of open writes. It is
    // cleared before the error check, so a failure does not leave it set.
    set_locked(fi, PB_DIE, du);
    const int r =
        plat::fault_hit("ftl_die_dirty") ? -EIO : btu_mark_dirty_free_segs_from_pool(fi, du);
    if (runtime) {
        commit_peers(fi, du);
        pool_deactivate_and_mark_passive(fi, (int)du);
    }
    clear_bit(fi, PB_DIE, du);
    if (r) return r;
    relocation_scan(fi, du, true);
    return 0;
}

// Returns 1 when each row checked has two or more bad columns or is marked with `mask`, and also
// when there was nothing to check. It stops at the first row that fails the test.
int all_segs_marked_bad(ftl_instance *fi, u32 pool, u32 mask)
{
    const wl_pool *wp = &fi->wl_pools[pool];
    for (u32 s = wp->first_seg; s <= wp->last_seg && s < fi->total_segs; s++) {
        segment_descriptor *sd = &fi->segs[s];
        spin_lock(&sd->lock);
        const u32 type = sd->hdr.type;
        spin_unlock(&sd->lock);
        if (type & SKIP_TYPES) continue;
        const u64 start = (u64)s * fi->seg_size, end = start + fi->seg_size;
        for (u64 off = start; off < end; off += fi->eb_size) {
            bool bad;
            const u32 cols = row_cols(fi, off, &bad);
            if (__builtin_popcount(cols) < 2 && (!bad || (cols & mask) != mask)) return 0;
        }
    }
    return 1;
}

int btu_relocate_seg(ftl_instance *fi, segment_descriptor *sd)
{
    const u64 start = (u64)sd->hdr.first_wb * fi->wb_size, end = start + fi->seg_size;
    for (u64 off = start; off < end; off += fi->eb_size) {
        bool bad;
        const u32 cols = row_cols(fi, off, &bad);
        const u32 n = (u32)__builtin_popcount(cols);
        // The row still has a write layout for its zero or one bad columns, so its data is queued
        // to be moved. Without a layout it is marked bad directly.
        if (n <= 1 && fi->wbl_slot[n][0]) {
            const u32 pbn = (u32)(off / fi->blk_size);
            // The reference is taken before queueing so that the work never runs without it, and
            // is dropped if queueing fails. -EEXIST means the row is already queued and counts as
            // success.
            qftl_btu_get_seg_bb_reference(fi, pbn, 1);
            const int rc = add_badblock_work_relocate(bbh_of(fi), pbn, BAD_DU_RELOCATE, 3, 12, 0);
            if (!rc) continue;
            qftl_btu_put_seg_bb_reference(fi, pbn, 1);
            if (rc != -EEXIST) return rc;
            continue;
        }
        FMM_ASSERT(sd->pool < FTL_MAX_POOLS);
        if (int rc = ftl_mark_bad(fi, off, fi->du[sd->pool].degraded_cols, FTL_MARK_FORCED))
            FMM_LOG(fi->dbg, 3, 'E', DIE_CAT, "Mark bad failed for %llu, seg %u ret %d\n",
                    (unsigned long long)off, sd->hdr.seg_no, rc);
    }
    return 0;
}

// Returns 1 while a row still lacks the mark of the pool's dead columns, not when the segment is
// worn out or retired. A segment outside the known pools gives 0.
int is_seg_bad(ftl_instance *fi, segment_descriptor *sd)
{
    if (!fi->wl_pools || sd->pool >= fi->pool_count) return 0;
    return seg_needs_moving(fi, sd->hdr.seg_no, ld(&fi->wl_pools[sd->pool].dead_cols)) ? 1 : 0;
}

void qftl_btu_pool_mark_blocked(ftl_instance *fi, u32 pool)
{
    set_locked(fi, PB_BLOCKED, pool);
}

void qftl_btu_pool_clear_blocked(ftl_instance *fi, u32 pool)
{
    clear_bit(fi, PB_BLOCKED, pool);
}

// Blocked is reported as -1, so callers should test for nonzero and not for 1.
int qftl_btu_pool_is_blocked(ftl_instance *fi, u32 pool)
{
    return in_set(fi, PB_BLOCKED, pool) ? -1 : 0;
}

} // namespace ncxv3
