// What the collector moves: one victim segment per pool by score, the
// victims' reverse-map entries, pool weights, and the batches of blocks the
// forward map still points at.
#include <type_traits>

#include "btu_die.h"
#include "btu_fseg.h"
#include "btu_gc.h"
#include "btu_trans.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "qftl_btu.h"
#include "qftl_facade.h"
#include "qtree_flash.h"

namespace ncxv3
{
// Zero here leaves pool weights at 0, so select_regular_src_blocks leaves a pool at the first
// write-buffer boundary after taking something.
extern int enable_weighted_gc_rd;

namespace
{
// Relaxed: fits counters that stand alone. Where a value publishes other data, as `done` does for
// the read status, the code uses acquire and release instead.
u32 ld(const u32 *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// An unset segment size gives 0 segments, which makes the victim scan of a pool an empty loop
// rather than a division by zero.
u32 segs_per_pool(const ftl_instance *fi)
{
    return fi->seg_size ? (u32)(fi->pool_size / fi->seg_size) : 0;
}

// Reverse-map reads in the order the reverse-map service takes its arrays
// (namespace ids, LBNs, attributes, request); the older table of the
// stand-ins takes LBNs first and answers at once, so the request is
// completed here.
template <class F>
int rmap_read(F fn, ftl_instance *fi, u32 pbn, u32 count, u32 *ns, u64 *lbn, u32 *attr,
              rmap_read_request *rq)
{
    if constexpr (std::is_invocable_v<F, ftl_instance *, u32, u32, u32 *, u64 *, u32 *,
                                      rmap_read_request *>) {
        return fn(fi, pbn, count, ns, lbn, attr, rq);
    } else {
        const int rc = fn(fi, pbn, count, lbn, ns, attr, nullptr);
        // Run on success only. On an error the caller gets the code and gc_fire_rmap_read reports
        // the completion itself, so either way a read is counted once.
        if (!rc && rq) rq->fn(fi, 0, rq->arg);
        return rc;
    }
}

// rmap_read_done splits this again by division and remainder: with 8 pools, set 1 and pool 3 give
// 11, and 11 / 8 = 1, 11 % 8 = 3.
u32 tag_of(const gc_ctx *gc, u32 set, u32 p)
{
    return set * gc->pools + p;
}
} // namespace

// Returns which cache classes collection may give up: bit 1 for the L count, bit 2 for M, bit 4
// for H, the last set whenever the instance is sparse. With dirty 10, l 20, m 50, high threshold
// 40 and low threshold 70, 40 < 30 fails and 70 < 80 holds, so the result is 6. cache_weight and
// gc_cache_drop both take these bits.
u32 gc_need_bits(ftl_instance *fi)
{
    if (!(fi->feature_flags & FTL_FEAT_SPARSE)) return 0;
    const u64 dirty = ld(&fi->cache_dirty), l = ld(&fi->cache_rec_l), m = ld(&fi->cache_rec_m);
    u32 d = 0x4;
    if ((u64)ld(&fi->cache_rec_thr_hi) < l + dirty) d |= 0x1;
    if ((u64)ld(&fi->cache_rec_thr_lo) < m + dirty + l) d |= 0x2;
    return d;
}

// Splits the blocks a segment lacks because of bad columns: `a` gets whole erase-block rows, `b`
// the blocks missing from rows that still work with fewer columns. The victim score subtracts
// both, since collecting the segment does not win them back.
void get_badeb_inval_count(ftl_instance *fi, segment_descriptor *sd, u32 *a, u32 *b)
{
    *a = 0;
    *b = 0;
    const u32 wbs_per_eb = fi->wbs_per_eb ? fi->wbs_per_eb : 1;
    // A write buffer with replacement columns holds fewer data blocks than
    // the default layout places (not its data share, which on a raided zone
    // counts parity).
    const u32 placed = wbl_placed_per_wb(fi);
    // Without a replacement layout this equals `placed`, so `b` stays 0.
    const u32 bbr = fi->wbl_bbr ? fi->wbl_bbr->data_blks_per_wb : placed;
    for (u32 e = 0; e < fi->ebs_per_seg && e < SEG_MAX_EBS; e++) {
        const u16 cols = sd->hdr.eb_cols[e];
        const u32 n = cols >> SEG_EB_COLS_COUNT_SHIFT;
        if (!n) continue;
        // A row that is retired, or has as many columns counted as there are slices, holds no
        // data, so all its blocks go to `a`.
        if (cols == SEG_EB_COLS_RETIRED || n >= fi->slices) {
            *a += fi->blks_per_eb;
            continue;
        }
        // The test keeps the unsigned difference from wrapping. With 60 placed, 56 under
        // replacement and 4 write buffers per erase block, such a row adds 16.
        if (placed > bbr) *b += (placed - bbr) * wbs_per_eb;
    }
}

namespace
{
// Erase counts are looked at under the segment lock.
u32 seg_ec(segment_descriptor *sd)
{
    spin_lock(&sd->lock);
    const u32 ec = sd->hdr.erase_count;
    spin_unlock(&sd->lock);
    return ec;
}

// Estimates how many cached blocks of the segment can be treated as if already invalid. The H
// count enters in full, L once the segment is old enough, and M shrinks when the segment is read
// more than a quarter as often as the average one.
u32 cache_weight(ftl_instance *fi, segment_descriptor *sd, u32 need)
{
    if (!(fi->feature_flags & FTL_FEAT_SPARSE)) return 0;
    const u32 now = (u32)(jiffies / HZ), since = now - (u32)fi->up_tick;
    u32 age = btu_fseg_age(fi) - sd->hdr.erase_time;
    // Read counts are compared over running time, so the age is capped by the time since start-up.
    if (since < age) age = since;
    const u32 wl = need & 1 ? ld(&sd->cache_ctr[SEGD_C_REC_L]) : 0;
    const u32 wm = need & 2 ? ld(&sd->cache_ctr[SEGD_C_REC_M]) : 0;
    const u32 wh = need & 4 ? ld(&sd->cache_ctr[SEGD_C_REC_H]) : 0;
    // Too young for a meaningful read rate. This return also guarantees that the division by `age`
    // below is not by zero.
    if (age < 300) return wh;
    const u64 span = (u64)since * fi->total_segs;
    if (!span) return wh + wl;
    const u64 r = ((u64)ld(&sd->cache_ctr[SEGD_C_READ]) << 16) / age;
    if (!r) return wl + wm + wh;
    // Both rates are reads per second with 16 fraction bits, `q` being the average per segment.
    // For q = 65536 (1.0) and r = 32768 (0.5), r4 is 131072 and an M count of 100 enters as 50.
    const u64 r4 = r * 4, q = ((u64)__atomic_load_n(&fi->reads, __ATOMIC_RELAXED) << 16) / span;
    if (q < r4) return wl + (u32)((u64)wm * q / r4) + wh;
    return wl + wm + wh;
}

// Callers ask this only about segments whose blocks are all invalid; a reader or writer still
// holding one must keep it from being released.
bool no_refs(ftl_instance *fi, segment_descriptor *sd)
{
    (void)fi;
    return !atomic_read(&sd->bb_refs) && !atomic_read(&sd->read_refs) &&
           !__atomic_load_n(&sd->alloc_refs, __ATOMIC_RELAXED);
}
} // namespace

// True means the segment now belongs to die relocation and the caller must not collect it. That
// includes a failed btu_relocate_seg: the pool then simply has no victim this round.
bool gc_victim_to_die_reloc(ftl_instance *fi, u32 p, segment_descriptor *sd, u32 which)
{
    const auto recovering = [fi, p] {
        return (__atomic_load_n(&fi->bmap[PB_MB].w[p / 64], __ATOMIC_SEQ_CST) >> (p % 64)) & 1;
    };
    // The range test comes first because the lambda indexes the bitmap with `p`.
    if (p >= FTL_MAX_POOLS || !recovering()) return false;
    if (!is_seg_bad(fi, sd)) return false;
    // Its rows in the failed column read back only through the layouts the
    // relocation rebuilds them with. Handed over again while it is chosen
    // (rows already queued are not queued twice), counted once. The mark is
    // looked at again under the lock: a recovery that finished meanwhile
    // has cleared the flags or is clearing them, and one set now would
    // outlive it.
    spin_lock(&sd->lock);
    const bool handed = segd_flags(sd) & SEGD_F_DIE_RELOC;
    const bool still = handed || recovering();
    if (still && !handed) segd_flags_set(sd, SEGD_F_DIE_RELOC);
    spin_unlock(&sd->lock);
    if (!still) return false;
    if (btu_relocate_seg(fi, sd) == 0) {
        if (!handed) __atomic_add_fetch(&fi->err.bad_du_segs[which], 1u, __ATOMIC_RELAXED);
    } else if (!handed) {
        // Takes back just the mark set by this call; one left by an earlier handover stays.
        spin_lock(&sd->lock);
        segd_flags_clear(sd, SEGD_F_DIE_RELOC);
        spin_unlock(&sd->lock);
    }
    return true;
}

// Fills victim set `k`. The earlier reads of the set must have finished first, because they write
// into the same arrays the new ones will use. For each pool the scan keeps the best-scoring
// segment and releases wholly invalid ones on the way, then the reverse-map reads for the chosen
// victims are started.
void select_victim_segments_and_fire_rmap(gc_ctx *gc, u32 k)
{
    ftl_instance *fi = gc->fi;
    gc_victim_set *s = &gc->set[k];
    const u32 P = gc->pools, bps = fi->blks_per_seg, S = segs_per_pool(fi);
    const bool sparse = fi->feature_flags & FTL_FEAT_SPARSE;
    s->need = gc_need_bits(fi);
    (void)gc_wait_rmap_read(gc, k);
    down(&gc->sem);
    for (u32 p = 0; p < P; p++) {
        s->victim[p] = nullptr;
        s->progress[p].valid = s->progress[p].weight = 0;
        gc_bit_set(s->pools, p);
    }
    s->victims = 0;
    bool barrier = false;
    // A pool more than 4 segments above the average gets no victim: with 64 free over 8 pools the
    // limit is 12, so 13 free skips it. Its wholly invalid segments are still released.
    const u32 free_avg = (u32)atomic_read(&fi->free_segs) / P + 4;
    for (u32 p = 0; p < P; p++) {
        u32 pool_free = 0;
        if (fi->wl_pools) {
            btu_wl_lock_pool(&fi->wl_pools[p]);
            pool_free = fi->wl_pools[p].free_cnt;
            btu_wl_unlock_pool(&fi->wl_pools[p]);
        }
        const bool skipped = pool_free > free_avg;
        if (skipped) gc_stat_add(gc->st.du_skipped, 1);
        segment_descriptor *best = nullptr;
        u32 best_score = 0, best_ec = 0;
        // The second bound stops the scan at the end of the segment table when the last pool is
        // not full-sized.
        for (u32 i = 0; i < S && p * S + i < fi->total_segs; i++) {
            segment_descriptor *sd = &fi->segs[p * S + i];
            spin_lock(&sd->lock);
            const u32 flags = segd_flags(sd), type = sd->hdr.type, ec = sd->hdr.erase_count;
            const u32 inv = __atomic_load_n(&sd->invalid_count, __ATOMIC_RELAXED);
            // A marked segment sits out this scan. Its marks are dropped here, with GC_MARK
            // leaving GC_MARK_NEXT behind, so an earlier victim is not chosen again at once.
            if (flags & SEGD_F_GC_MARKS) {
                segd_flags_clear(sd, SEGD_F_GC_MARKS);
                if (flags & SEGD_F_GC_MARK) segd_flags_set(sd, SEGD_F_GC_MARK_NEXT);
                spin_unlock(&sd->lock);
                continue;
            }
            spin_unlock(&sd->lock);
            if (type == SEG_TYPE_PASSIVE) {
                const bool whole = inv >= bps;
                // Moving data needs readable blocks; a wholly invalid segment has nothing to read
                // and may go on to release.
                if ((flags & SEGD_F_READ_ERR) && !whole) continue;
                if (__atomic_load_n(&sd->alloc_refs, __ATOMIC_RELAXED)) continue;
                if (!skipped && !(flags & SEGD_F_NEEDS_REBUILD) && !whole) {
                    u32 a = 0, b = 0;
                    get_badeb_inval_count(fi, sd, &a, &b);
                    // What collecting would gain: 500 invalid, 64 and 16 lost to bad columns and a
                    // cache weight of 30 give 450.
                    const u32 score = inv - a - b + cache_weight(fi, sd, s->need);
                    // The score starts at 0 and must be beaten, so a segment with nothing to gain
                    // is not picked. On a tie the less worn segment wins.
                    if (score > best_score || (best && score == best_score && ec < best_ec)) {
                        best = sd;
                        best_score = score;
                        best_ec = ec;
                    }
                    continue;
                }
                if (inv != bps || !no_refs(fi, sd)) continue;
            } else if (type == SEG_TYPE_USB_PASSIVE) {
                // USB segments count invalid sectors, not blocks: 4096-byte blocks with 512-byte
                // sectors make the full count 8 times the blocks per segment.
                const u32 spb = fi->sec_size ? fi->blk_size / fi->sec_size : 1;
                if (inv != bps * spb || !no_refs(fi, sd)) continue;
            } else {
                continue;
            }
            // Wholly invalid and unreferenced: released without a read.
            segd_flags_clear(sd, SEGD_F_USB_RETENTION);
            if (!sparse) {
                FMM_ASSERT(btu_mark_dirty(fi, sd) == 0);
                if (type == SEG_TYPE_PASSIVE)
                    gc_stat_add(gc->st.reg_erase, 1);
                else
                    gc_stat_add(gc->st.usb_erase, 1);
            } else {
                // A sparse instance logs the deletion first and only marks the segment, so that
                // one barrier after the scan covers all the logs.
                FMM_ASSERT(btu_write_del_seg_log(fi, bps * sd->hdr.seg_no, 2) == 0);
                segd_flags_set(sd, SEGD_F_RELEASE_AFTER_BARRIER);
                barrier = true;
            }
        }
        if (!best || gc_victim_to_die_reloc(fi, p, best, 2)) {
            gc_bit_clear(s->pools, p);
            continue;
        }
        s->victim[p] = best;
        // Kept so that select_regular_src_blocks can notice that the segment was erased after it
        // was chosen.
        s->victim_ec[p] = best_ec;
        spin_lock(&best->lock);
        segd_flags_set(best, SEGD_F_GC_MARKS);
        best->gc_count++;
        spin_unlock(&best->lock);
        s->victims++;
    }
    if (barrier) {
        // The delete-segment logs are durable before the segments go.
        qftl_btu_mtlog_barrier(fi);
        for (u32 i = 0; i < fi->total_segs; i++) {
            segment_descriptor *sd = &fi->segs[i];
            if (!(segd_flags(sd) & SEGD_F_RELEASE_AFTER_BARRIER)) continue;
            segd_flags_clear(sd, SEGD_F_RELEASE_AFTER_BARRIER);
            FMM_ASSERT(btu_mark_dirty(fi, sd) == 0);
            gc_stat_add(gc->st.reg_erase, 1);
        }
    }
    up(&gc->sem);
    // Must be stored before the reads start: rmap_read_done compares against it and may run before
    // btu_rmap_read returns.
    __atomic_store_n(&s->fired, s->victims, __ATOMIC_RELEASE);
    (void)gc_fire_rmap_read(fi, k);
}

// Releases wholly invalid, unreferenced USB segments without choosing victims. It holds the same
// semaphore as the victim scan, since both use the release-after-barrier flag and one would
// otherwise act on the other's marks before their logs are durable.
void scan_for_free_usb_segments(ftl_instance *fi)
{
    gc_ctx *gc = &fi->gc;
    const bool sparse = fi->feature_flags & FTL_FEAT_SPARSE;
    const u32 spb = fi->sec_size ? fi->blk_size / fi->sec_size : 1;
    const u32 whole = fi->blks_per_seg * spb;
    bool barrier = false;
    down(&gc->sem);
    for (u32 i = 0; i < fi->total_segs; i++) {
        segment_descriptor *sd = &fi->segs[i];
        spin_lock(&sd->lock);
        const u32 type = sd->hdr.type;
        const u32 inv = __atomic_load_n(&sd->invalid_count, __ATOMIC_RELAXED);
        spin_unlock(&sd->lock);
        if (type != SEG_TYPE_USB_PASSIVE || inv != whole || !no_refs(fi, sd)) continue;
        // Erased, it is young again: retention may flag it anew.
        segd_flags_clear(sd, SEGD_F_USB_RETENTION);
        if (!sparse) {
            FMM_ASSERT(btu_mark_dirty(fi, sd) == 0);
            gc_stat_add(gc->st.usb_erase, 1);
            continue;
        }
        FMM_ASSERT(btu_write_del_seg_log(fi, fi->blks_per_seg * sd->hdr.seg_no, 2) == 0);
        spin_lock(&sd->lock);
        segd_flags_set(sd, SEGD_F_RELEASE_AFTER_BARRIER);
        spin_unlock(&sd->lock);
        barrier = true;
    }
    if (barrier) {
        // The delete-segment logs are durable before the segments go.
        qftl_btu_mtlog_barrier(fi);
        for (u32 i = 0; i < fi->total_segs; i++) {
            segment_descriptor *sd = &fi->segs[i];
            spin_lock(&sd->lock);
            const bool marked = segd_flags(sd) & SEGD_F_RELEASE_AFTER_BARRIER;
            if (marked) segd_flags_clear(sd, SEGD_F_RELEASE_AFTER_BARRIER);
            spin_unlock(&sd->lock);
            if (!marked) continue;
            FMM_ASSERT(btu_mark_dirty(fi, sd) == 0);
            gc_stat_add(gc->st.usb_erase, 1);
        }
    }
    up(&gc->sem);
}

// Completion of one victim's read, also called directly for a read that could not be started. The
// status is written before the counter is raised, so a waiter that sees the count sees the status
// too; the completion that reaches `fired` wakes it.
void rmap_read_done(ftl_instance *fi, int status, void *tag)
{
    gc_ctx *gc = &fi->gc;
    const u32 t = (u32)(uintptr_t)tag, k = t / gc->pools;
    FMM_ASSERT(k <= 2);
    gc_victim_set *s = &gc->set[k];
    s->status[t % gc->pools] = status;
    if (__atomic_add_fetch(&s->done, 1u, __ATOMIC_ACQ_REL) == ld(&s->fired)) wake_up(&s->wq);
}

namespace
{
void rmap_done_fn(ftl_instance *fi, int status, void *arg)
{
    rmap_read_done(fi, status, arg);
}

// Each pool owns a slice of the set's arrays: with 1024 blocks per segment pool 2 starts at entry
// 2048. The 64-bit product keeps large offsets from wrapping. A null `rq` is the repeat read,
// judged by its return code alone.
int read_victim(ftl_instance *fi, gc_victim_set *s, u32 p, rmap_read_request *rq)
{
    const u32 bps = fi->blks_per_seg;
    const u32 first = s->victim[p]->hdr.seg_no * bps;
    return rmap_read(btu_rmap_read, fi, first, bps, s->ns + (u64)p * bps, s->lbn + (u64)p * bps,
                     s->attr + (u64)p * bps, rq);
}
} // namespace

int gc_fire_rmap_read(ftl_instance *fi, u32 k)
{
    gc_ctx *gc = &fi->gc;
    gc_victim_set *s = &gc->set[k];
    // Cleared before the first read, because a completion can arrive while later pools are still
    // being started.
    __atomic_store_n(&s->done, 0u, __ATOMIC_RELEASE);
    int last = 0;
    for (u32 p = 0; p < gc->pools; p++)
        s->status[p] = 0;
    for (u32 p = 0; p < gc->pools; p++) {
        if (!s->victim[p]) continue;
        rmap_read_request *rq = &s->rq[p];
        *rq = rmap_read_request{rmap_done_fn, (void *)(uintptr_t)tag_of(gc, k, p), nullptr, nullptr,
                                nullptr};
        const int rc = read_victim(fi, s, p, rq);
        FMM_ASSERT(rc != -EINVAL);
        if (rc) {
            FMM_ERR(fi->dbg, "Error reading map for segment %u, ret %d\n", s->victim[p]->hdr.seg_no,
                    rc);
            // A failed start is counted as a completion, otherwise the waiter would never reach
            // `fired`. The stored status makes gc_wait_rmap_read try that pool again.
            rmap_read_done(fi, rc, rq->arg);
            last = rc;
        }
    }
    return last;
}

// Waits until the set's reads are complete, then repeats the failed ones synchronously. An error
// on the repeat is returned at once with that pool's status left set, so a later call tries it
// again.
int gc_wait_rmap_read(gc_ctx *gc, u32 k)
{
    ftl_instance *fi = gc->fi;
    gc_victim_set *s = &gc->set[k];
    const u32 fired = ld(&s->fired);
    const u32 done = __atomic_load_n(&s->done, __ATOMIC_ACQUIRE);
    if (done < fired) {
        // Counts the reads still open on arrival: 8 fired and 6 done add 2.
        gc_stat_add(gc->st.rmap_outliers, fired - done);
        const u64 t0 = get_cycles();
        wait_event(s->wq, __atomic_load_n(&s->done, __ATOMIC_ACQUIRE) >= fired);
        gc_stat_add(gc->st.rmap_wait, get_cycles() - t0);
    }
    // Equality, not just enough: a read completed twice would trip this.
    FMM_ASSERT(__atomic_load_n(&s->done, __ATOMIC_ACQUIRE) == fired);
    for (u32 p = 0; p < gc->pools; p++) {
        if (!s->victim[p] || !s->status[p]) continue;
        gc_stat_add(gc->st.rmap_sync_reads, 1);
        const int rc = read_victim(fi, s, p, nullptr);
        if (rc) {
            FMM_ERR(fi->dbg, "Error reading map for segment %u, ret %d\n", s->victim[p]->hdr.seg_no,
                    rc);
            return rc;
        }
        s->status[p] = 0;
    }
    return 0;
}

// Weights are the pool's valid count divided by the smallest non-zero one, rounded up: counts of
// 10, 25 and 0 give weights 1, 3 and 0. Fuller pools thus give more blocks per visit and pools
// drain at a similar pace.
void update_pool_info_for_each_pool(gc_ctx *gc, u32 k)
{
    gc_victim_set *s = &gc->set[k];
    const u32 bps = gc->fi->blks_per_seg;
    u32 m = bps + 1;
    for (u32 p = 0; p < gc->pools; p++)
        if (s->progress[p].valid && s->progress[p].valid < m) m = s->progress[p].valid;
    FMM_ASSERT(m);
    for (u32 p = 0; p < gc->pools; p++) {
        const u32 v = s->progress[p].valid;
        s->progress[p].weight = v && enable_weighted_gc_rd ? (v + m - 1) / m : 0;
    }
}

// Whether a cache block need not survive (the class and the block's hit
// count from the forward map; the segment's read hits scale the threshold).
bool gc_cache_drop(ftl_instance *fi, u32 ns, u32 cls, u32 need, u32 seg_hits, u32 hits)
{
    // This class goes without looking at hits; classes 3 and 2 need their own bit and then the hit
    // test, and other classes are kept.
    if (cls == 4 && (need & 4)) return true;
    if (!((cls == 3 && (need & 2)) || (cls == 2 && (need & 1)))) return false;
    // The factor has 16 fraction bits: 16.0 when both lower classes are wanted, else 4.0. A
    // namespace over its capacity or its dirty limit raises it fourfold each, and class 2 gets a
    // quarter, so it is dropped less readily.
    u64 f = (need & 3) == 3 ? 0x100000 : 0x40000;
    const u64 total = btu_ns_get_total_capacity(fi, ns), valid = btu_ns_valid_fb_count(fi, ns);
    if (total < valid) f *= 4;
    if (btu_ns_get_dirty_capacity(fi, ns) < btu_ns_attr_fb_get(fi, ns, 1)) f *= 4;
    if (cls == 2) f /= 4;
    FMM_INFO(fi->dbg, "gc drop ns %d df %x factor %d count %d\n", (int)ns, need, (int)f,
             (int)seg_hits);
    // The segment's average hits per block times the factor: 512 hits over 1024 blocks at 4.0 give
    // 0x20000, or 2.0, so blocks with up to 2 hits are dropped.
    const u32 thresh = (u32)((u64)seg_hits * f / fi->blks_per_seg);
    FMM_INFO(fi->dbg, "gc drop hit %d thresh %d\n", (int)hits, (int)thresh);
    // Comes before the capacity test, so a block this popular survives even in an overfull
    // namespace.
    if (hits > 128) return false;
    if ((u64)thresh >= (u64)hits << 16) return true;
    if (valid > total) {
        FMM_INFO(fi->dbg, "gc drop ns %u cap %llu count %llu\n", ns, (unsigned long long)total,
                 (unsigned long long)valid);
        btu_ns_cap_drop_inc(fi, ns);
        return true;
    }
    return false;
}

// Appends live blocks of the victims to the batch from entry `first` on, visiting pools in turn,
// and returns how many, or -2 when there was none to take. Cursor, per-pool positions and pool
// bits live in the set, so the next call continues where this one stopped.
int select_regular_src_blocks(ftl_instance *fi, u32 k, u32 slot, u32 first, u32 kind, u32 need)
{
    gc_ctx *gc = &fi->gc;
    gc_victim_set *s = &gc->set[k];
    gc_batch *b = &gc->batch;
    const u32 P = gc->pools, bps = fi->blks_per_seg;
    const u32 room = gc->slot_cap - *gc_carry(gc, kind, slot);
    // After a failed read a thread asked to stop takes no further work.
    if (!room || (ld(&gc->read_failed) && kthread_should_stop())) return -2;
    const u32 bpw = fi->blks_per_wb ? fi->blks_per_wb : 1;
    const bool dattr = fi->feature_flags & (FTL_FEAT_DATTR1 | FTL_FEAT_DATTR2);
    u32 n = 0;
    for (;;) {
        u32 p = P;
        for (u32 i = 0; i < P; i++) {
            const u32 c = (s->cursor + i) % P;
            if (gc_bit(s->pools, c)) {
                // The search passed the last pool, so a new round begins and weights are
                // refreshed. With 8 pools and the cursor at 6, i = 3 reaches pool 1 because 9 >=
                // 8.
                if (s->cursor + i >= P) update_pool_info_for_each_pool(gc, k);
                p = c;
                break;
            }
        }
        if (p == P) return n ? (int)n : -2;
        s->cursor = (p + 1) % P;
        segment_descriptor *v = s->victim[p];
        if (!v) return n ? (int)n : -2;
        u32 pos = s->pos[p];
        // A changed erase count means the reverse-map entries describe data that is gone; jumping
        // to the end retires the pool.
        if (seg_ec(v) != s->victim_ec[p]) pos = bps;
        const u32 base = v->hdr.seg_no * bps;
        u32 wbs_taken = 0, last_wb = ~0u;
        bool taken_here = false;
        for (u32 blk = pos; blk < bps; blk++) {
            const u32 pbn = base + blk, wb = pbn / bpw;
            if (wb != last_wb && taken_here) {
                // A new write buffer: weighted pools take up to three per visit.
                if (!(enable_weighted_gc_rd && s->progress[p].weight && wbs_taken < 3)) {
                    s->pos[p] = blk;
                    goto next_pool;
                }
            }
            {
                const u64 idx = (u64)p * bps + blk;
                const u32 u = s->ns[idx], c = s->attr[idx];
                const u64 lbn = s->lbn[idx];
                if (u == 0 && (lbn == GC_LBN_EMPTY || (lbn >= (u64)-9 && lbn <= (u64)-3))) continue;
                u32 cur = 0, seq = 0, refs = 0, raw = 0, cls = 0, fattr = 0, hits = 0;
                btu_get_map_stats(fi, u, lbn, &cur, &seq, &refs, &raw, &cls, &fattr, &hits);
                // The forward map decides what is live: if it is empty or names another block,
                // this copy has been superseded and needs no move.
                if (!cur || cur != pbn) continue;
                // A mismatch turns the instance read-only but does not stop the move, which
                // carries the forward map's attribute. The read-only test avoids raising it again
                // for later blocks.
                if (dattr && c != fattr && !btu_is_readonly(fi)) {
                    char why[128];
                    snprintf(why, sizeof(why),
                             "rmap and fmap disagress on crc lbn:%llu pbn:%u fmap-crc:0x%x "
                             "rmap-crc:0x%x",
                             (unsigned long long)lbn, pbn, fattr, c);
                    btu_set_readonly(fi, why);
                }
                const u32 e = first + n;
                // For such a reference the batch source is the raw map value, not the block
                // number, and its sequence goes along in place of an erase count.
                if (TRANS_IS_L4_REF(raw) && seq) {
                    b->ns[e] = u;
                    b->attr[e] = fattr;
                    b->src[e] = raw;
                    b->src_ec[e] = 0;
                    b->l4_idx[e] = raw;
                    b->l4_seq[e] = seq;
                    b->lbn[e] = lbn;
                    gc_stat_add(gc->st.hunt_down, 1);
                } else if (btu_ns_in_delete(fi, u)) {
                    continue;
                } else if (btu_ns_quorl_enabled(fi, u) && need &&
                           gc_cache_drop(fi, u, cls, need, ld(&v->cache_ctr[SEGD_C_READ]), hits)) {
                    (void)btu_trans_invalidate_lbn(fi, u, lbn, pbn, TRANS_WR_STATS);
                    continue;
                } else {
                    b->ns[e] = u;
                    b->attr[e] = fattr;
                    b->src[e] = pbn;
                    b->src_ec[e] = seg_ec(v);
                    b->l4_idx[e] = 0;
                    b->l4_seq[e] = 0;
                    b->lbn[e] = lbn;
                }
                n++;
                // Tested before decrementing because both counters are unsigned and would wrap
                // below zero.
                if (s->progress[p].valid) s->progress[p].valid--;
                if (s->progress[p].weight) s->progress[p].weight--;
                if (wb != last_wb) {
                    wbs_taken++;
                    last_wb = wb;
                }
                taken_here = true;
                // The batch is full in mid-pool: the position moves past the block just taken so
                // it is not queued twice, and a pool that ended exactly here is retired.
                if (n == room) {
                    s->pos[p] = blk + 1;
                    if (blk + 1 >= bps) gc_bit_clear(s->pools, p);
                    return (int)n;
                }
            }
        }
        s->pos[p] = bps;
        gc_bit_clear(s->pools, p);
    next_pool:;
    }
}

} // namespace ncxv3
