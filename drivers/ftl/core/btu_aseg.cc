// Active segments, write-block allocation and the pool selection in front
// of it. A pool's slots belong to the writer that holds the pool in INUSE
// (selection keeps every other writer off it until the commit), so the slots
// themselves take no lock; the pool bitmaps, the LRU list and the counters
// are under fi->aseg_lock.
#include "btu_aseg.h"

#include <cstring>

#include "fmm_log.h"
#include "btu_super.h"
#include "ftl_standin.h"
#include "plat/clock.h"
#include "plat/fault.h"
#include "plat/mem.h"
#include "plat/sched.h"
#include "sch_decode.h"

namespace ncxv3
{

// ---- 128-bit pool sets. Other modules change their sets word-wise with
// atomics and without our lock, so every access here is atomic too.
namespace
{
constexpr u32 BM_BITS = 128;

// The two words are loaded one after the other, so a change made meanwhile can show in one half
// and not in the other. A decision that must hold against other selections therefore needs
// fi->aseg_lock around the load and the update.
pool_bmap ld(const pool_bmap &b)
{
    return pool_bmap{{__atomic_load_n(&b.w[0], __ATOMIC_ACQUIRE),
                      __atomic_load_n(&b.w[1], __ATOMIC_ACQUIRE)}};
}
// Overwrites both words, so a bit that somebody else sets between a load and this store is lost.
// It is used only for PB_SAMPLED, under the lock; sets changed from several sides go through
// bm_or_into() and bm_clear_in().
void st(pool_bmap &b, const pool_bmap &v)
{
    __atomic_store_n(&b.w[0], v.w[0], __ATOMIC_RELEASE);
    __atomic_store_n(&b.w[1], v.w[1], __ATOMIC_RELEASE);
}
void bm_or_into(pool_bmap &b, const pool_bmap &m)
{
    __atomic_fetch_or(&b.w[0], m.w[0], __ATOMIC_ACQ_REL);
    __atomic_fetch_or(&b.w[1], m.w[1], __ATOMIC_ACQ_REL);
}
void bm_clear_in(pool_bmap &b, const pool_bmap &m)
{
    __atomic_fetch_and(&b.w[0], ~m.w[0], __ATOMIC_ACQ_REL);
    __atomic_fetch_and(&b.w[1], ~m.w[1], __ATOMIC_ACQ_REL);
}
// p must be below 128: p / 64 picks the word and p % 64 the bit, so pool 70 becomes bit 6 of word
// 1.
pool_bmap bit(u32 p)
{
    pool_bmap b{};
    b.w[p / 64] = 1ull << (p % 64);
    return b;
}
bool test(const pool_bmap &b, u32 p) { return (b.w[p / 64] >> (p % 64)) & 1; }
bool empty(const pool_bmap &b) { return !(b.w[0] | b.w[1]); }
pool_bmap operator|(const pool_bmap &a, const pool_bmap &b)
{
    return pool_bmap{{a.w[0] | b.w[0], a.w[1] | b.w[1]}};
}
pool_bmap operator&(const pool_bmap &a, const pool_bmap &b)
{
    return pool_bmap{{a.w[0] & b.w[0], a.w[1] & b.w[1]}};
}
pool_bmap andnot(const pool_bmap &a, const pool_bmap &b)
{
    return pool_bmap{{a.w[0] & ~b.w[0], a.w[1] & ~b.w[1]}};
}
// Gives -1 for an empty set. The words are tested first because __builtin_ctzll is undefined for
// 0.
int lowest(const pool_bmap &b)
{
    if (b.w[0]) return __builtin_ctzll(b.w[0]);
    if (b.w[1]) return 64 + __builtin_ctzll(b.w[1]);
    return -1;
}
u32 count(const pool_bmap &b) { return (u32)(__builtin_popcountll(b.w[0]) + __builtin_popcountll(b.w[1])); }
bool covers(const pool_bmap &b, u32 pools)
{
    for (u32 p = 0; p < pools; p++)
        if (!test(b, p)) return false;
    return true;
}
} // namespace

// One list node per pool, with lru_recs[p].pool == p. The list runs from the pool selected longest
// ago at the head to the latest one at the tail.
struct lru_rec {
    u32 pool;
    list_head link;
};

struct psel_pool_stats {
    u64 skipdu, selfree, selnfree, msel1, msel2, msel3, msel4, msel5;
    u64 last_seq;
    // Running average of the selections between two picks of this pool, each new interval weighing
    // 1/4096.
    u64 avg_interval; // x1000
};

// One per instance, reached through fi->aseg and freed by free_state(). Each slots[t] is an array
// indexed by pool.
struct aseg_state {
    u32 pools;
    active_segment_slot *slots[ASEG_SLOTS];
    // Per pool: held by the writer working on the pool's slots, and by the
    // deactivation of a failed pool, which must not empty them under it.
    struct mutex *slot_mu;
    // Per pool, the furthest USB write position seen, under the record's own lock.
    usb_alloc_record *usb;
    lru_rec *lru_recs;
    list_head lru;
    // Built once in btu_aseg_init2() and not changed afterwards, so they are read without a lock.
    // Each pool is a member of its own peer sets.
    pool_bmap *wg_peers, *mscb_peers;
    psel_pool_stats *psel;
    // selection counters
    s64 sel_total, sel_seq, blocked_allocs, forced_commits, forced_sp;
    // allocator counters
    s64 alloc_retries; // atomic
    s64 try_failures;  // atomic
    u32 sampling_resets, partial_allocs;
    // WRWL relocations: one segment, one caller at a time
    semaphore wrwl_sem;
    // The segment, its offset and the pool cursor change only while wrwl_sem is held.
    segment_descriptor *wrwl_seg;
    u32 wrwl_off, wrwl_cursor;
    ncxcommon::proc_reg reg_active, reg_psel;
    bool registered;
};

namespace
{
aseg_state *S(ftl_instance *fi) { return fi->aseg; }

u32 first_pbn(ftl_instance *fi, const segment_descriptor *sd)
{
    return sd->hdr.first_wb * fi->blks_per_wb;
}

// Writers take the references for the whole count first, then look at the DEACTIVATED flag and
// give back what they do not use. Each path that fails has to return exactly what it took, or
// alloc_refs never comes back to 0.
void refs_add(segment_descriptor *sd, int n)
{
    __atomic_fetch_add(&sd->alloc_refs, n, __ATOMIC_SEQ_CST);
}

bool deactivated(segment_descriptor *sd)
{
    spin_lock(&sd->lock);
    const bool d = sd->target_flags & SEG_TGT_DEACTIVATED;
    spin_unlock(&sd->lock);
    return d;
}

// The pools a selection of p marks in use; under the lock.
pool_bmap footprint(ftl_instance *fi, aseg_state *s, u32 p)
{
    // A pool selected inside the metadata pool's write group marked only its MSCB peers, any other
    // pool its whole write group. PB_DU_META_WRGRP remembers which of the two it was, so that the
    // release clears the same set.
    return test(ld(fi->bmap[PB_DU_META_WRGRP]), p) ? s->mscb_peers[p] : s->wg_peers[p];
}

void release_footprint(ftl_instance *fi, aseg_state *s, u32 p)
{
    // Worked out before the DU_META_WRGRP bit is cleared below: without that bit footprint() would
    // answer with the write group, and pools held by somebody else could be freed.
    const pool_bmap fp = footprint(fi, s, p);
    bm_clear_in(fi->bmap[PB_INUSE], fp);
    bm_clear_in(fi->bmap[PB_SAMPLED], fp);
    bm_clear_in(fi->bmap[PB_DU_META_WRGRP], bit(p));
}

// p's write-group peers that the exclusion set holds, less the metadata
// pool's MSCB peers where the card lets those be written alongside.
pool_bmap busy_peers(ftl_instance *fi, aseg_state *s, u32 p, const pool_bmap &x, int m)
{
    pool_bmap r = s->wg_peers[p] & x;
    // mscb_peers[m] contains m itself, so the metadata pool drops out of the busy set together
    // with its MSCB peers.
    if (fi->cap11 && m >= 0 && test(r, (u32)m)) r = andnot(r, s->mscb_peers[m]);
    return r;
}

// Whether the DU takes a write of this kind now. Without a zone (a unit
// test's instance) both kinds are always ready, as this scheduler reports.
bool du_ready(ftl_instance *fi, u32 p, bool single)
{
    if (!fi->zone) return true;
    // Entry 0 answers for a write over all planes, entry 1 for a single-plane write.
    u8 st[2] = {0, 0};
    const int rc = ndm_get_du_dyn_state(fi->zone, p, st);
    if (rc) {
        FMM_ERR(fi->dbg, "Failure to get dynamic pool state for pool %d(err=%d).\n", (int)p, rc);
        // A failed query counts as ready, so the error does not keep the pool out of the
        // selection.
        return true;
    }
    return st[single ? 1 : 0] != 0;
}

u32 pool_free(ftl_instance *fi, u32 p)
{
    // The selection calls this with fi->aseg_lock held, so the order is aseg_lock first, then the
    // pool's lock. Taking aseg_lock under a wl pool lock could deadlock.
    wl_pool *wp = &fi->wl_pools[p];
    btu_wl_lock_pool(wp);
    const u32 n = wp->free_cnt;
    btu_wl_unlock_pool(wp);
    return n;
}

void lru_to_tail(aseg_state *s, u32 p) { list_move_tail(&s->lru_recs[p].link, &s->lru); }
} // namespace

// ---- pool selection

int grab_empty_slot_orig(ftl_instance *fi, const pool_bmap *skip, int slot, int alloc_type,
                         int use_blocked, int *forced_commit, int *single_plane, pool_bmap *excl)
{
    // Builds the set x of pools that must not be taken, walks the LRU list for the first pool that
    // has enough free segments and a ready DU, and falls back on weaker candidates noted on the
    // way. The choice is marked in PB_INUSE before the lock is dropped. Returns the pool, or -1
    // when none qualifies; the slot mutex is left to the caller.
    aseg_state *s = S(fi);
    const u32 pools = s->pools;
    *single_plane = 0;
    // Held from building the exclusion set to marking the pool INUSE. With a gap between the two,
    // a pair of writers could pick the same pool.
    spin_lock(&fi->aseg_lock);
    pool_bmap x1 = ld(fi->bmap[PB_SB]) | ld(fi->bmap[PB_SEGH]);
    if (fi->rsv_rmapl0) x1 = x1 | ld(fi->bmap[PB_RMAPL0]);
    if (fi->rsv_rmapl1) x1 = x1 | ld(fi->bmap[PB_RMAPL1]);
    const pool_bmap meta = ld(fi->bmap[PB_META]);
    const int m = lowest(meta);
    pool_bmap x = x1 | meta;
    // When the first metadata pool is itself busy with one of the reserved kinds of write, its
    // whole write group is kept out too.
    if (m >= 0 && test(x1, (u32)m)) x = x | s->wg_peers[m];
    x = x | ld(fi->bmap[PB_INUSE]);
    // These pools marked only their MSCB peers in INUSE. While one of them is held, the rest of
    // its write group is excluded here instead.
    const pool_bmap mw = ld(fi->bmap[PB_DU_META_WRGRP]);
    for (u32 p = 0; p < pools; p++)
        if (test(mw, p)) x = x | s->wg_peers[p];
    x = x | ld(fi->bmap[PB_ERASE]) | ld(fi->bmap[PB_DIE]);
    if (skip) x = x | *skip;
    const pool_bmap skipped = ld(fi->bmap[PB_SKIPPED]);
    // Only these two kinds respect the blocked pools, unless use_blocked is set, and the pools
    // under relocation. For a host write the lowest skipped pool moves to the head of the list, so
    // the walk meets it first.
    if (alloc_type == ALLOC_T0 || alloc_type == ALLOC_HOST) {
        if (!use_blocked) x = x | ld(fi->bmap[PB_BLOCKED]);
        if (fi->rsv_wrwl) x = x | ld(fi->bmap[PB_WRWL]);
        if (alloc_type == ALLOC_HOST && !empty(skipped))
            list_move(&s->lru_recs[lowest(skipped)].link, &s->lru);
    }

    // Fallbacks, in the order they are used: fb1 has enough free segments but its DU is not ready,
    // fb2 is a low pool whose wait is over but whose DU is not ready, fb3 is a low pool still
    // waiting. Each keeps the first pool met, the one selected longest ago.
    int chosen = -1, fb1 = -1, fb2 = -1, fb3 = -1;
    const s64 avg = pools ? (s64)get_total_free_segs(fi) / pools : 0;
    // The tolerance is 20% of the average, at most 10 segments. An average of 40 gives 8, so pools
    // with more than 32 free segments qualify at once; an average of 100 gives 10 instead of 20,
    // so the bound is 90.
    s64 tol = avg * 20 / 100;
    if (tol > 10) tol = 10;
    lru_rec *r;
    list_for_each_entry(r, &s->lru, link) {
        const u32 p = r->pool;
        if (test(x, p)) continue;
        psel_pool_stats &ps = s->psel[p];
        // A pool that btu_try_alloc_blocks() gave back is taken without looking at its free count
        // or DU state, provided the exclusion set does not hold it.
        if (alloc_type == ALLOC_HOST && test(skipped, p)) {
            ps.skipdu++;
            chosen = (int)p;
            break;
        }
        const u32 free = pool_free(fi, p);
        wl_pool &wp = fi->wl_pools[p];
        if ((s64)free > avg - tol) {
            // With one plane, or with a peer already busy, the write will be a single-plane one,
            // so the DU is asked about that kind.
            const bool sp = fi->planes == 1 || !empty(busy_peers(fi, s, p, x, m));
            if (du_ready(fi, p, sp)) {
                ps.selfree++;
                chosen = (int)p;
                break;
            }
            if (fb1 < 0) fb1 = (int)p;
        } else if (!free) {
            // A pool without free segments does not even become a fallback, whatever room its open
            // segment still has.
            continue;
        } else if (!wp.sample_seq) {
            // A low pool starts its wait here: the current selection number is noted and the pool
            // is passed over. A value of 0 means that no wait is running.
            wp.sample_seq = (u64)s->sel_seq;
            if (fb3 < 0) fb3 = (int)p;
        } else if (wp.sample_seq <= (u64)s->sel_seq &&
                   (u64)s->sel_seq - wp.sample_seq < pools) {
            if (fb3 < 0) fb3 = (int)p;
        } else {
            // The wait lasts as many selections as there are pools. With 4 pools and a wait begun
            // at selection 100, the pool is passed over up to 103 and may be taken from 104 on, so
            // low pools are used more rarely than full ones.
            const bool sp = fi->planes == 1 || !empty(busy_peers(fi, s, p, x, m));
            if (du_ready(fi, p, sp)) {
                ps.selnfree++;
                chosen = (int)p;
                break;
            }
            if (fb2 < 0) fb2 = (int)p;
        }
    }
    // Handed out before the choice is marked, so it holds just what this walk had to leave out.
    // slow_path() uses it to see when every pool has been ruled out.
    if (excl) *excl = x;
    if (chosen < 0) {
        if (fb1 >= 0) {
            chosen = fb1;
            s->psel[fb1].msel1++;
        } else if (fb2 >= 0) {
            chosen = fb2;
            s->psel[fb2].msel2++;
        } else if (fb3 >= 0) {
            chosen = fb3;
            s->psel[fb3].msel3++;
        }
    }
    if (chosen >= 0) {
        const u32 p = (u32)chosen;
        // A busy peer rules out a write over both planes; the caller learns it through
        // single_plane and the pool is used all the same.
        if (!empty(busy_peers(fi, s, p, x, m))) {
            *single_plane = 1;
            s->forced_sp++;
        }
        // Being selected ends the wait, so a pool that is still low has to start a new one.
        fi->wl_pools[p].sample_seq = 0;
        s->sel_seq++;
        bm_clear_in(fi->bmap[PB_SKIPPED], bit(p));
        // Inside the metadata pool's write group only the MSCB peers are marked, and the extra bit
        // tells footprint() so. The two branches must stay in step with footprint(), or the
        // release would leave pools marked or free too many.
        if (m >= 0 && test(s->wg_peers[m], p)) {
            bm_or_into(fi->bmap[PB_INUSE], s->mscb_peers[p]);
            bm_or_into(fi->bmap[PB_DU_META_WRGRP], bit(p));
        } else {
            bm_or_into(fi->bmap[PB_INUSE], s->wg_peers[p]);
        }
        s->slots[slot][p].selected++;
        if (test(ld(fi->bmap[PB_BLOCKED]), p)) s->blocked_allocs++;
        lru_to_tail(s, p);
        psel_pool_stats &ps = s->psel[p];
        const u64 seq = (u64)s->sel_seq;
        // The first selection has no earlier one to measure from. Afterwards 1/4096 of the average
        // goes and 1/4096 of the new interval, times 1000, comes in: an average of 8192 and an
        // interval of 16 give 8192 - 2 + 3 = 8193.
        if (ps.last_seq)
            ps.avg_interval = ps.avg_interval - ps.avg_interval / 4096 +
                              ((seq - ps.last_seq) * 1000) / 4096;
        ps.last_seq = seq;
    }
    // Counts failed selections as well, unlike sel_seq, so the sampling below goes on while no
    // pool can be had.
    s->sel_total++;
    // The fewer the pools, the more often the sample is taken: 8 pools shift by 4 and sample at
    // every 16th call, 16 pools at every 64th, 4 pools at every call. More than 32 pools give a
    // shift of 0 and every 256th call. The outer % 32 turns the 32 of a single pool into 0 as
    // well.
    const u32 shift = pools ? (32 / pools) % 32 : 0;
    if (!((u64)s->sel_total & (0xFFull >> shift))) {
        // release_footprint() clears its pools from PB_SAMPLED too, so a bit still set here
        // belongs to a pool held without a break since the last sample. That asks the caller for a
        // commit. Between samples *forced_commit is left as it was.
        const int fc = !empty(ld(fi->bmap[PB_SAMPLED]));
        s->forced_commits += fc;
        if (forced_commit) *forced_commit = fc;
        st(fi->bmap[PB_SAMPLED], ld(fi->bmap[PB_INUSE]));
    }
    spin_unlock(&fi->aseg_lock);
    return chosen;
}

// Ends the hold on each pool the writer collected in aps and makes them selectable again. The set
// is empty afterwards, so a second call does nothing.
void btu_commit_alloc(ftl_instance *fi, alloc_pool_set *aps)
{
    if (empty(aps->pools)) return;
    aseg_state *s = S(fi);
    spin_lock(&fi->aseg_lock);
    for (u32 b = 0; b < BM_BITS; b++) {
        if (!test(aps->pools, b)) continue;
        aps->pools = andnot(aps->pools, bit(b));
        release_footprint(fi, s, b);
    }
    spin_unlock(&fi->aseg_lock);
}

// A selection marks a whole peer set, so one writer can account for several pools in this number.
u32 btu_num_du_inuse(ftl_instance *fi) { return count(ld(fi->bmap[PB_INUSE])); }
u32 qftl_btu_num_du_inuse(ftl_instance *fi) { return btu_num_du_inuse(fi); }

pool_bmap btu_aseg_wg_peers(ftl_instance *fi, u32 pool)
{
    // Before btu_aseg_init2(), after btu_aseg_deinit2() and for a pool out of range the answer is
    // the empty set.
    aseg_state *s = S(fi);
    return s && pool < s->pools ? s->wg_peers[pool] : pool_bmap{};
}

// ---- segments and slots

void seg_set_deactivated(ftl_instance *, segment_descriptor *sd)
{
    spin_lock(&sd->lock);
    // On a segment without the ACTIVE bit this does nothing. On an active one the flag is noticed
    // by the next writer that reaches the slot, which then replaces the segment.
    if (sd->hdr.type & SEG_TYPE_ACTIVE) sd->target_flags |= SEG_TGT_DEACTIVATED;
    spin_unlock(&sd->lock);
}

int seg_check_deactivated(ftl_instance *, segment_descriptor *sd) { return deactivated(sd); }

// One bad block takes the whole segment out of use. Nothing is moved here; the slot keeps the
// segment until a writer or the pool's deactivation takes it out.
void btu_notify_bad_blocks(ftl_instance *fi, u32 pbn)
{
    seg_set_deactivated(fi, &fi->segs[pbn >> fi->seg_shift]);
}

void btu_set_seg_data_target(ftl_instance *, segment_descriptor *sd)
{
    spin_lock(&sd->lock);
    // Assigned, not or-ed: earlier flags are lost, a deactivation mark among them. It therefore
    // belongs on a segment just taken from the free pool, as in replace().
    sd->target_flags = SEG_TGT_DATA;
    spin_unlock(&sd->lock);
}

void btu_set_seg_gc_target(ftl_instance *, segment_descriptor *sd)
{
    spin_lock(&sd->lock);
    sd->target_flags = SEG_TGT_GC;
    spin_unlock(&sd->lock);
}

// Gives back references taken by an allocation. All n blocks must lie in the segment of pbn, since
// only that segment's count is lowered.
void btu_put_blocks(ftl_instance *fi, int n, u32 pbn)
{
    segment_descriptor *sd = &fi->segs[pbn >> fi->seg_shift];
    const int left = __atomic_sub_fetch(&sd->alloc_refs, n, __ATOMIC_SEQ_CST);
    if (left < 0) {
        printk(KERN_ERR "%s: segment addr:%p ref_count:%d count:%d pbn:%u and pool_id:%d\n",
               "btu_put_blocks", (void *)sd, left, n, pbn, (int)sd->pool);
        FMM_ASSERT(left >= 0);
    }
}

namespace
{
// One request on its way through prepare(), slow_path(), replace() and finish(). The pointers
// forced_commit, skipped and target_count may be null.
struct alloc_args {
    u32 count;
    // Blocks a single-plane write takes: the whole count when mode is set, otherwise one plane's
    // share. A count of 32 on two planes needs 32 or 16.
    u32 need;
    alloc_pool_set *aps;
    int slot, type, mode;
    int *forced_commit;
    int *skipped;
    int *target_count;
    int cls;
    int sp; // single-plane asked by selection
};

// Blocks a deactivated segment will never hand out, from the erase block
// under plane 0's cursor to its end.
int blocks_unreachable(ftl_instance *fi, active_segment_slot *sl)
{
    // With 4 erase blocks of 64 blocks, two planes and cursors at 16 and 80, the first two blocks
    // add their 48 left and the untouched ones 64 each: 224 blocks. A full erase block has its
    // cursor exactly at start + bpe, hence the <= below, and adds 0 instead of 64.
    const u32 bpe = fi->blks_per_eb, first = first_pbn(fi, sl->seg);
    int n = 0;
    for (u32 k = (sl->plane[0].cursor - first) / bpe; k < fi->ebs_per_seg; k++) {
        const u32 u = k % fi->planes, start = first + k * bpe, c = sl->plane[u].cursor;
        n += (int)(c > start && c <= start + bpe ? sl->plane[u].eb_blks_left : bpe);
    }
    return n;
}

// One bit per plane. A plane with some bad columns can still be written when mode is 0; with mode
// set it counts as unusable.
u64 unusable_planes(const active_segment_slot *sl, int mode)
{
    return sl->bad_planes | (mode ? sl->partial_planes : 0);
}

// Moves the slot to its next erase-block row that has a usable plane;
// false (references taken back) when the segment cannot hold the count.
bool advance_row(ftl_instance *fi, active_segment_slot *sl, const alloc_args &a, bool first)
{
    // The planes' erase blocks alternate in the segment, so a plane's next one begins after the
    // other planes' blocks. With two planes of 64 blocks, a cursor at 40 with 24 left goes to 40 +
    // 24 + 64 = 128. On a new segment nothing is left over and the cursors already stand at their
    // first erase blocks, so they stay. The caller must have taken references for a.count.
    const u32 bpe = fi->blks_per_eb, planes = fi->planes;
    const u64 all = (1ull << planes) - 1;
    for (;;) {
        sl->bad_planes = sl->partial_planes = 0;
        for (u32 u = 0; u < planes; u++) {
            auto &pl = sl->plane[u];
            pl.cursor += pl.eb_blks_left + (first ? 0 : (planes - 1) * bpe);
            pl.plane_blks_left -= pl.eb_blks_left;
            sl->blks_left -= pl.eb_blks_left;
            // The plane has no whole erase block left in this segment.
            if (pl.plane_blks_left < bpe) {
                pl.eb_blks_left = 0;
                continue;
            }
            wbl_eb_view view{};
            const u32 eb = (pl.cursor - first_pbn(fi, sl->seg)) / bpe;
            if (!wbl_object_get_seg_eb(fi, sl->seg, eb, 1, &view)) {
                FMM_INFO(fi->dbg, "Ftl block %u bad layout %d\n", pl.cursor, -1);
                sl->bad_planes |= 1ull << u;
            } else if (view.bad_cols) {
                sl->partial_planes |= 1ull << u;
            }
            // Set for an unusable plane too: when the whole row is unusable, the next turn steps
            // over it with the same arithmetic and takes its blocks off the totals.
            pl.eb_blks_left = bpe;
        }
        first = false;
        // Also ends the loop: each skipped row lowers blks_left, and a.count is never 0 here.
        if (a.count > sl->blks_left) {
            refs_add(sl->seg, -(int)a.count);
            sl->row_blks_left = 0;
            return false;
        }
        if ((unusable_planes(sl, a.mode) & all) != all) return true;
    }
}

// A fresh row: its room and the plane single-plane writes go to.
void start_row(ftl_instance *fi, active_segment_slot *sl, const alloc_args &a)
{
    // advance_row() has just returned true, so at least one plane is usable. Of two planes with
    // plane 0 unusable, un is 1 and the lowest clear bit makes cur_plane 1.
    const u64 un = unusable_planes(sl, a.mode);
    const u32 nun = (u32)__builtin_popcountll(un);
    sl->row_blks_left = (fi->planes - nun) * fi->blks_per_eb;
    sl->cur_plane = (u32)__builtin_ctzll(~un);
    // With mode 0 an unusable plane gets no share of the write, so its references go back: of 32
    // on two planes with one unusable, 16. finish() later hands out the remaining 16.
    if (!a.mode && nun) refs_add(sl->seg, -(int)(a.count / fi->planes * nun));
}

// Takes a free segment into the slot and turns the old one passive; true
// when the new one holds a row for the count.
bool replace(ftl_instance *fi, aseg_state *s, u32 p, alloc_args &a)
{
    // Runs with the pool's slot mutex held. The old segment turns passive even when no new one is
    // found, and the slot is then left empty. On false no references of this request remain.
    active_segment_slot *sl = &s->slots[a.slot][p];
    FMM_DEBUG(fi->dbg, "no ACTIVE segment at slot %d \n", a.slot);
    const u32 type = a.slot == ASEG_SLOT_USB ? SEG_TYPE_USB_ACTIVE : SEG_TYPE_ACTIVE;
    segment_descriptor *nsd = btu_get_free_seg(fi, type, p, 2, 0);
    segment_descriptor *old = sl->seg;
    const u32 old_left = sl->blks_left;
    // Zeroed first, so that a slot left without a segment shows no room.
    sl->blks_left = sl->row_blks_left = 0;
    if (nsd) {
        const u32 first = first_pbn(fi, nsd);
        for (u32 u = 0; u < 2; u++) {
            sl->plane[u].eb_blks_left = 0;
            sl->plane[u].plane_blks_left = u < fi->planes ? fi->blks_per_seg / fi->planes : 0;
            // Plane u starts at the segment's u-th erase block.
            sl->plane[u].cursor = first + u * fi->blks_per_eb;
        }
        sl->bad_planes = sl->partial_planes = 0;
        sl->cur_plane = 0;
        sl->blks_left = fi->blks_per_seg;
        // The count and flags left from the segment's earlier use are reset before the slot points
        // to it.
        __atomic_store_n(&nsd->alloc_refs, 0, __ATOMIC_SEQ_CST);
        spin_lock(&nsd->lock);
        nsd->target_flags = 0;
        __atomic_store_n(&nsd->flags, 0u, __ATOMIC_RELAXED);
        spin_unlock(&nsd->lock);
        sl->seg = nsd;
        // Only data and GC segments get a segment map entry and a target, and only they raise
        // *target_count; a USB segment gets neither.
        if (a.slot == ASEG_SLOT_DATA) {
            qftl_btu_set_data_segment_map(fi, first, a.cls);
            btu_set_seg_data_target(fi, nsd);
            if (a.target_count) (*a.target_count)++;
        } else if (a.slot == ASEG_SLOT_GC) {
            qftl_btu_set_gc_segment_map(fi, first, a.cls);
            btu_set_seg_gc_target(fi, nsd);
            if (a.target_count) (*a.target_count)++;
        }
    } else {
        FMM_INFO(fi->dbg, "Not able to allocate ACTIVE segment slot %d\n", a.slot);
        sl->seg = nullptr;
    }
    if (old) {
        // A USB segment from which nothing was taken goes the ordinary passive way.
        if (a.slot == ASEG_SLOT_USB && old_left != fi->blks_per_seg)
            btu_set_usb_passive(fi, old);
        else
            btu_set_passive(fi, old);
    }
    if (!nsd) return false;
    refs_add(nsd, (int)a.count);
    // The segment can have been marked while it was being set up. It stays in the slot, and the
    // next writer to arrive finds it deactivated and replaces it.
    if (deactivated(nsd)) {
        refs_add(nsd, -(int)a.count);
        return false;
    }
    // On failure advance_row() has already returned the references, so none are given back here.
    if (!advance_row(fi, sl, a, true)) return false;
    start_row(fi, sl, a);
    return true;
}

// The slot of pool p is ready for a.count when this returns p, with the
// pool's slot mutex held; p, when given, comes with it held.
int slow_path(ftl_instance *fi, aseg_state *s, alloc_args &a, int p, int *fast_pool)
{
    // Each turn gets a pool, if none is held yet, and tries to give its slot a fresh row or a new
    // segment. A pool that fails goes into tried and is passed over by later selections until the
    // set is reset. Without a pool the loop waits and tries again, until the instance is read-only
    // or a host write has waited long enough.
    const u32 pools = s->pools;
    pool_bmap tried{}, last_excl{};
    int use_blocked = 0;
    u32 retry = 0;
    for (;;) {
        if (btu_is_readonly(fi)) {
            if (p >= 0) mutex_unlock(&s->slot_mu[p]);
            return -1;
        }
        if (p < 0) {
            p = grab_empty_slot_orig(fi, &tried, a.slot, a.type, use_blocked, a.forced_commit,
                                     &a.sp, &last_excl);
            if (p >= 0) {
                // Taken after the selection has dropped fi->aseg_lock: the mutex can sleep, and
                // the order elsewhere is slot mutex first, aseg_lock inside it.
                mutex_lock(&s->slot_mu[p]);
            } else {
                // No other pool can be had, so a pool this caller already holds from an earlier
                // allocation is used again. The search starts after the cursor and comes back to
                // it last: with pools 2 and 5 held and the cursor at 5 it takes 2, the next time
                // 5.
                const pool_bmap r = andnot(a.aps->pools, tried);
                if (!empty(r)) {
                    int q = -1;
                    for (u32 i = 1; i <= BM_BITS && q < 0; i++) {
                        const u32 c = (a.aps->cursor + i) % BM_BITS;
                        if (test(r, c)) q = (int)c;
                    }
                    a.aps->cursor = (u16)q;
                    mutex_lock(&s->slot_mu[q]);
                    s->slots[a.slot][q].reused++;
                    p = q;
                }
            }
        }
        if (p < 0) {
            retry++;
            // The checks and the sleep below come once in as many failed tries as there are pools,
            // with 4 pools at tries 4, 8, 12 and so on.
            if (retry % pools) {
                __atomic_fetch_add(&s->alloc_retries, 1, __ATOMIC_RELAXED);
                continue;
            }
            // With neither free nor dirty segments there is nothing left to write to or to
            // reclaim.
            if (!get_total_free_segs(fi) && !get_total_dirty_segs(fi)) {
                if (!btu_is_readonly(fi)) btu_set_readonly(fi, "Alloc block: no free segments left");
            } else {
                // A host write does not wait for good on pools that others hold. prepare() turns
                // this -1 into -EBUSY while the instance is still writable.
                if (a.type == ALLOC_HOST && !empty(ld(fi->bmap[PB_INUSE])) &&
                    retry >= 100 * pools)
                    return -1;
                if (retry >= 1000 * pools) {
                    spin_lock(&fi->aseg_lock);
                    const bool idle_blocked =
                        !empty(andnot(ld(fi->bmap[PB_BLOCKED]), ld(fi->bmap[PB_INUSE])));
                    spin_unlock(&fi->aseg_lock);
                    if (idle_blocked && !btu_is_readonly(fi))
                        btu_set_readonly(fi, "Alloc block: Cannot allocate blocks");
                    use_blocked = 1;
                }
            }
            // Each pool has been excluded or has failed, so the failed ones get another chance;
            // otherwise tried would keep them out for the rest of the call.
            if (covers(last_excl | tried, pools)) {
                tried = pool_bmap{};
                spin_lock(&fi->aseg_lock);
                s->sampling_resets++;
                spin_unlock(&fi->aseg_lock);
            }
            msleep(1);
            yield();
            __atomic_fetch_add(&s->alloc_retries, 1, __ATOMIC_RELAXED);
            continue;
        }

        active_segment_slot *sl = &s->slots[a.slot][p];
        bool ok;
        if (!sl->seg) {
            ok = replace(fi, s, (u32)p, a);
        } else {
            // The reference comes before the flag test, so a mark set before the test is still
            // noticed. This path leaves the current row whatever room it has, since prepare() has
            // already found it wanting or it belongs to a pool not looked at before.
            refs_add(sl->seg, (int)a.count);
            if (deactivated(sl->seg)) {
                // Counted before replace() resets the cursors it is worked out from.
                if (a.skipped) *a.skipped += blocks_unreachable(fi, sl);
                refs_add(sl->seg, -(int)a.count);
                ok = replace(fi, s, (u32)p, a);
            } else if (advance_row(fi, sl, a, false)) {
                start_row(fi, sl, a);
                ok = true;
            } else {
                // advance_row() has returned the references; replace() takes its own on the new
                // segment.
                ok = replace(fi, s, (u32)p, a);
            }
        }
        if (ok) return p;
        tried = tried | bit((u32)p);
        // A pool the caller held before this call keeps its footprint until the commit. One
        // selected just now is released at once so that others can have it.
        if (!test(a.aps->pools, (u32)p)) {
            spin_lock(&fi->aseg_lock);
            release_footprint(fi, s, (u32)p);
            spin_unlock(&fi->aseg_lock);
        }
        // The first choice has been given up, so prepare() must not enter it in the caller's set.
        if (p == *fast_pool) *fast_pool = -1;
        mutex_unlock(&s->slot_mu[p]);
        p = -1;
    }
}

// With two planes a write over both gives plane 1 the blocks at plane 0's
// offset, so the planes must stand level. Otherwise the lagging plane takes
// the next single-plane write (whichever it is, or a plane running ahead
// would have its blocks handed out again); false when they are not level.
bool pick_lagging_plane(ftl_instance *fi, active_segment_slot *sl)
{
    if (fi->planes != 2) {
        sl->cur_plane = 0;
        return true;
    }
    // Plane 1's erase block lies one erase block behind plane 0's. With 64 blocks each, cursors 16
    // and 80 are level; at 32 and 80 plane 1 lags and is next, at 16 and 96 plane 0.
    const u32 p0 = sl->plane[0].cursor + fi->blks_per_eb, p1 = sl->plane[1].cursor;
    sl->cur_plane = p0 > p1 ? 1 : 0;
    return p0 == p1;
}

bool room_on_every_plane(ftl_instance *fi, const active_segment_slot *sl, u32 per_plane)
{
    for (u32 u = 0; u < fi->planes; u++)
        if (sl->plane[u].eb_blks_left < per_plane) return false;
    return true;
}

// Bit 0 stands for plane 0 and bit 1 for plane 1. Only mode 0 gets here with bits set, as
// unusable_planes() counts partial planes when mode is set.
u32 multi_flags(ftl_instance *fi, u64 partial)
{
    switch (partial) {
    case 0: return ALLOC_F_ALL_PLANES;
    case 1: return ALLOC_F_PARTIAL_P0;
    case 2: return ALLOC_F_PARTIAL_P1;
    case 3: return ALLOC_F_PARTIAL_BOTH;
    default:
        FMM_ERR(fi->dbg, "Invalid part_bad_planes %llX\n", (unsigned long long)partial);
        return ALLOC_F_ALL_PLANES;
    }
}

// Chooses the pool and prepares its slot; the pool (its slot mutex held),
// or a negative errno with nothing handed out. *flags tells what finish()
// gives.
int prepare(ftl_instance *fi, alloc_args &a, u32 *flags)
{
    // Tries the slot of the first selected pool as it stands and turns to slow_path() only if that
    // has no room. On success the segment holds references for exactly the blocks finish() will
    // hand out, and finish() or btu_put_blocks() must follow before the mutex is released.
    aseg_state *s = S(fi);
    const u32 planes = fi->planes;
    // The count must be whole write blocks on each plane and fit in one erase block. With two
    // planes, 8 blocks per write block and 64 per erase block, 16, 32, 48 and 64 pass; 8 and 80 do
    // not.
    if (!a.count || a.count % (planes * fi->blks_per_wb) || a.count > fi->blks_per_eb) {
        FMM_ERR(fi->dbg, "Incorrect alloc count %u should be %u \n", a.count,
                planes * fi->blks_per_wb);
        return -EINVAL;
    }
    *flags = 0;
    a.need = a.mode ? a.count : a.count / planes;
    a.sp = 0;
    static const pool_bmap none{};
    int p = grab_empty_slot_orig(fi, &none, a.slot, a.type, 0, a.forced_commit, &a.sp, nullptr);
    int fast_pool = p;
    if (p >= 0) {
        // INUSE keeps other writers off the slot, but not the deactivation of a failed pool, which
        // takes this mutex.
        mutex_lock(&s->slot_mu[p]);
        active_segment_slot *sl = &s->slots[a.slot][p];
        segment_descriptor *sd = sl->seg;
        if (sd && !deactivated(sd)) {
            refs_add(sd, (int)a.count);
            // Looked at again now that the reference is held: the mark can have been set after the
            // first test.
            if (deactivated(sd)) {
                refs_add(sd, -(int)a.count);
            } else {
                const u64 t = unusable_planes(sl, a.mode);
                // With an unusable plane cur_plane must stay where start_row() put it;
                // pick_lagging_plane() could move it to the plane that cannot be written.
                const bool level = t || pick_lagging_plane(fi, sl);
                const bool sp = a.sp || !level;
                if (!t && !sp && room_on_every_plane(fi, sl, a.count / planes)) {
                    *flags = multi_flags(fi, sl->partial_planes);
                    return p;
                }
                if ((t || sp) && sl->row_blks_left >= a.need &&
                    sl->plane[sl->cur_plane].eb_blks_left >= a.need) {
                    *flags = ALLOC_F_SINGLE_PLANE;
                    // A single-plane write with mode 0 uses only one plane's share, so the rest of
                    // the references go back.
                    if (a.count > a.need) refs_add(sd, -(int)(a.count - a.need));
                    return p;
                }
                // No room in this row: everything is returned, as slow_path() takes its references
                // anew.
                refs_add(sd, -(int)a.count);
            }
        }
    }
    p = slow_path(fi, s, a, p, &fast_pool);
    if (p < 0) {
        // slow_path() stopped with the first pool still marked INUSE. Entering it in the caller's
        // set lets btu_commit_alloc() release it.
        if (fast_pool >= 0) a.aps->pools = a.aps->pools | bit((u32)fast_pool);
        // Busy pools are a passing state that a host writer may retry; the other case means the
        // instance takes no writes.
        if (a.type == ALLOC_HOST && !btu_is_readonly(fi)) return -EBUSY;
        FMM_INFO(fi->dbg, "Unable to get active segment for write \n");
        return -EROFS;
    }
    active_segment_slot *sl = &s->slots[a.slot][p];
    const u64 t = unusable_planes(sl, a.mode);
    if (t || a.sp) {
        *flags = ALLOC_F_SINGLE_PLANE;
        // With an unusable plane start_row() has already returned the surplus. Here both planes
        // are usable and only the selection asked for a single-plane write, so it is returned now.
        if (a.sp && !t) {
            pick_lagging_plane(fi, sl);
            if (a.count > a.need) refs_add(sl->seg, -(int)(a.count - a.need));
        }
    } else {
        *flags = multi_flags(fi, sl->partial_planes);
    }
    return p;
}

// Hands out the prepared blocks of pool p.
void finish(ftl_instance *fi, aseg_state *s, const alloc_args &a, u32 p, u32 flags, u32 *pbn)
{
    active_segment_slot *sl = &s->slots[a.slot][p];
    // From here on the pool belongs to the caller's set, and its footprint stays marked until
    // btu_commit_alloc().
    a.aps->pools = a.aps->pools | bit(p);
    const bool single = flags == ALLOC_F_SINGLE_PLANE;
    // The caller can get less than it asked for: 32 blocks on two planes with mode 0 become 16
    // when the write is single-plane, which ALLOC_F_SINGLE_PLANE tells it.
    const u32 n = single && !a.mode ? a.count / fi->planes : a.count;
    sl->blks_left -= n;
    sl->row_blks_left -= n;
    sl->last_count = n;
    sl->blks_allocated += n;
    sl->last_flags = flags;
    if (single) {
        auto &pl = sl->plane[sl->cur_plane];
        pl.eb_blks_left -= n;
        pl.plane_blks_left -= n;
        *pbn = pl.cursor;
        pl.cursor += n;
    } else {
        // Only plane 0's position is returned; the other plane's share lies one erase block
        // further. With 64-block erase blocks, 32 blocks at 16 are 16 to 31 and 80 to 95.
        const u32 per = a.count / fi->planes;
        *pbn = sl->plane[0].cursor;
        for (u32 u = 0; u < fi->planes; u++) {
            sl->plane[u].cursor += per;
            sl->plane[u].eb_blks_left -= per;
            sl->plane[u].plane_blks_left -= per;
        }
    }
    if (flags & (ALLOC_F_PARTIAL_P0 | ALLOC_F_PARTIAL_P1 | ALLOC_F_PARTIAL_BOTH))
        __atomic_fetch_add(&s->partial_allocs, 1, __ATOMIC_RELAXED);
}

pool_bmap wrwl_footprint(ftl_instance *fi, aseg_state *s, u32 p)
{
    // The set depends on the card's capabilities alone, so marking and clearing with the same pool
    // touch the same bits.
    if (!fi->cap_sdw) return s->wg_peers[p];
    if (!fi->cap10) return bit(p);
    return s->mscb_peers[p];
}

void wrwl_clear(ftl_instance *fi, aseg_state *s, u32 p)
{
    spin_lock(&fi->aseg_lock);
    bm_clear_in(fi->bmap[PB_WRWL], wrwl_footprint(fi, s, p));
    spin_unlock(&fi->aseg_lock);
}

#define WRWL_MAX_PEERS 8u

// Has the open writes of p and its write-group peers committed; 0, or the
// callback's -11 when a writer could not commit now.
int wrwl_quiesce(ftl_instance *fi, aseg_state *s, u32 p)
{
    // The pools are looked at once without force_commit_sem, so an idle group costs no wait. The
    // caller has set PB_WRWL before, which keeps new T0 and host selections away where rsv_wrwl is
    // set.
    u32 listed[WRWL_MAX_PEERS], n = 0;
    for (u32 q = 0; q < s->pools; q++) {
        if (q == p || !test(s->wg_peers[p], q)) continue;
        if (n < WRWL_MAX_PEERS) {
            listed[n++] = q;
            continue;
        }
        if (!btu_is_readonly(fi))
            btu_set_readonly(fi, "can not handle a work group which serves more than two DUs");
        break;
    }
    const pool_bmap inuse = ld(fi->bmap[PB_INUSE]);
    bool busy = test(inuse, p);
    for (u32 i = 0; i < n && !busy; i++)
        busy = test(inuse, listed[i]);
    if (!busy) return 0;
    int rc = 0;
    down(&fi->force_commit_sem);
    if (fi->force_commit) {
        // INUSE is read again, because the writer may have committed while this caller waited for
        // the semaphore.
        if (test(ld(fi->bmap[PB_INUSE]), p)) rc = fi->force_commit(fi->force_commit_arg, p, 3, 0, 0);
        for (u32 i = 0; i < n && !rc; i++)
            if (test(ld(fi->bmap[PB_INUSE]), listed[i]))
                rc = fi->force_commit(fi->force_commit_arg, listed[i], 3, 0, 0);
    }
    up(&fi->force_commit_sem);
    return rc;
}

bool eb_bad(ftl_instance *fi, segment_descriptor *sd, u32 off)
{
    if (!fi->flash || !fi->flash->is_bad) return false;
    // Byte address of the block: its offset in the segment plus the segment's start. The factors
    // are widened first so that the products do not wrap at 32 bits.
    const u64 at = (u64)off * fi->blk_size + (u64)fi->wb_size * sd->hdr.first_wb;
    u8 cols = 0;
    const int rc = fi->flash->is_bad(fi->flash->ctx, at, &cols);
    FMM_ASSERT(rc >= 0);
    return rc > 0;
}

int alloc_wrwl_blocks(ftl_instance *fi, u32 count, u32 *pbn)
{
    // All relocation callers cut their blocks from one segment, in turn under wrwl_sem. The loop
    // hands out from that segment if it can, retires it when it is used up, and otherwise looks
    // for a new one pool by pool. The pool stays in PB_WRWL as long as its segment is open.
    aseg_state *s = S(fi);
    FMM_ASSERT(fi->blks_per_wb && count % fi->blks_per_wb == 0);
    // The blocks of one allocation lie in one erase block, whose bad-block
    // answer was asked when the offset entered it.
    if (!count || count > fi->blks_per_eb) {
        FMM_ERR(fi->dbg, "Incorrect alloc count %u should be %u \n", count, fi->blks_per_wb);
        return -EINVAL;
    }
    const u32 bpe = fi->blks_per_eb;
    down(&s->wrwl_sem);
    u32 misses = 0;
    for (;;) {
        // With 64 blocks per erase block, an offset of 56 and a count of 16, the last 8 blocks are
        // passed over and the write starts at 64.
        if (segment_descriptor *sd = s->wrwl_seg) {
            // What is left of the erase block cannot take the count: on to
            // the next one, asked about at its start.
            if (s->wrwl_off % bpe + count > bpe) s->wrwl_off += bpe - s->wrwl_off % bpe;
            // Used up or deactivated: the pool leaves PB_WRWL, the segment turns passive and the
            // loop goes on to find another.
            if (s->wrwl_off + count > fi->blks_per_seg || deactivated(sd)) {
                wrwl_clear(fi, s, sd->pool);
                btu_set_passive(fi, sd);
                s->wrwl_seg = nullptr;
                continue;
            }
            if (s->wrwl_off % bpe == 0 && eb_bad(fi, sd, s->wrwl_off)) {
                s->wrwl_off += bpe;
                continue;
            }
            *pbn = first_pbn(fi, sd) + s->wrwl_off;
            s->wrwl_off += count;
            // Referenced before the semaphore is released, so the next caller cannot retire the
            // segment while these blocks are uncounted.
            refs_add(sd, (int)count);
            up(&s->wrwl_sem);
            return 0;
        }
        // A whole turn over the pools without a segment: pause before the next.
        if (misses && misses % s->pools == 0) msleep(1);
        misses++;
        const u32 p = s->wrwl_cursor = (s->wrwl_cursor + 1) % s->pools;
        spin_lock(&fi->aseg_lock);
        // Without cap_sdw the metadata pools are left alone. The test and the marking below share
        // one hold of the lock.
        if (!fi->cap_sdw && test(ld(fi->bmap[PB_META]), p)) {
            spin_unlock(&fi->aseg_lock);
            continue;
        }
        // Marked before the open writes are committed; the other way round a new writer could move
        // in between the two steps. Each way out without a segment has to clear it again.
        bm_or_into(fi->bmap[PB_WRWL], wrwl_footprint(fi, s, p));
        spin_unlock(&fi->aseg_lock);
        if (wrwl_quiesce(fi, s, p) == -EAGAIN) {
            wrwl_clear(fi, s, p);
            continue;
        }
        segment_descriptor *sd = btu_get_free_seg(fi, SEG_TYPE_ACTIVE, p, 1, 0);
        if (!sd) {
            wrwl_clear(fi, s, p);
            continue;
        }
        __atomic_store_n(&sd->alloc_refs, 0, __ATOMIC_SEQ_CST);
        spin_lock(&sd->lock);
        sd->target_flags = 0;
        spin_unlock(&sd->lock);
        s->wrwl_seg = sd;
        // The next turn of the loop hands out from this segment, and offset 0 makes it ask about
        // the first erase block.
        s->wrwl_off = 0;
    }
}
} // namespace

// Called between prepare() and finish() with the pool's slot mutex held, so it must not take that
// mutex itself. Null means no call.
void (*aseg_prepared_hook)(ftl_instance *fi, u32 pool);

int btu_alloc_blocks(ftl_instance *fi, u32 count, u32 *pbn, alloc_pool_set *aps, int slot,
                     int alloc_type, int mode, int *forced_commit, u32 *result_flags,
                     int *skipped, int *target_count, int caller_class)
{
    // Relocations use neither the selection nor the caller's pool set, so there is nothing to
    // commit for them. With mode 0 they get one plane's share of the count.
    if (alloc_type == ALLOC_WRWL) {
        *result_flags = fi->planes == 1 ? ALLOC_F_ALL_PLANES : ALLOC_F_SINGLE_PLANE;
        return alloc_wrwl_blocks(fi, mode ? count : count / fi->planes, pbn);
    }
    alloc_args a{count, 0, aps, slot, alloc_type, mode, forced_commit, skipped, target_count,
                 caller_class, 0};
    u32 flags = 0;
    const int p = prepare(fi, a, &flags);
    // Here no slot mutex is held and *result_flags has not been written. The pool set may still
    // have gained a pool, so the caller's commit is needed all the same.
    if (p < 0) return p;
    if (aseg_prepared_hook) aseg_prepared_hook(fi, (u32)p);
    finish(fi, S(fi), a, (u32)p, flags, pbn);
    mutex_unlock(&S(fi)->slot_mu[p]);
    *result_flags = flags;
    return 0;
}

// Accepts only an allocation over all planes without partial ones. Anything else is undone, the
// pool is remembered in PB_SKIPPED and the caller gets -EAGAIN.
int btu_try_alloc_blocks(ftl_instance *fi, u32 count, u32 *pbn, alloc_pool_set *aps, int slot,
                         int alloc_type, int mode, int *forced_commit, int *skipped,
                         int *target_count, int caller_class)
{
    if (alloc_type == ALLOC_WRWL) return alloc_wrwl_blocks(fi, mode ? count : count / fi->planes, pbn);
    aseg_state *s = S(fi);
    alloc_args a{count, 0, aps, slot, alloc_type, mode, forced_commit, skipped, target_count,
                 caller_class, 0};
    // Copied before prepare(), which can itself add a pool to the set.
    const pool_bmap held = aps->pools;
    u32 flags = 0;
    const int p = prepare(fi, a, &flags);
    if (p < 0) return p;
    if (flags == ALLOC_F_ALL_PLANES) {
        finish(fi, s, a, (u32)p, flags, pbn);
        mutex_unlock(&s->slot_mu[p]);
        return 0;
    }
    active_segment_slot *sl = &s->slots[slot][p];
    __atomic_fetch_add(&s->try_failures, 1, __ATOMIC_RELAXED);
    // The same amount finish() would have handed out, since prepare() has already returned the
    // rest. The cursor serves only to name the segment.
    const u32 n = flags == ALLOC_F_SINGLE_PLANE && !mode ? count / fi->planes : count;
    btu_put_blocks(fi, (int)n, sl->plane[sl->cur_plane].cursor);
    mutex_unlock(&s->slot_mu[p]);
    spin_lock(&fi->aseg_lock);
    sl->selected--;
    s->sel_total--;
    // An earlier, uncommitted allocation from this pool keeps its footprint.
    if (!test(held, (u32)p)) {
        aps->pools = andnot(aps->pools, bit((u32)p));
        release_footprint(fi, s, (u32)p);
    }
    // The next host selection that finds the pool free takes it first and clears the bit.
    bm_or_into(fi->bmap[PB_SKIPPED], bit((u32)p));
    spin_unlock(&fi->aseg_lock);
    return -EAGAIN;
}

int btu_get_gc_credits_for_deactivated_seg(ftl_instance *fi, int n)
{
    // With blks_per_wb at 0 the loop below would never lower rem.
    if (n <= 0 || !fi->blks_per_wb) return 0;
    const u64 secs = fi->sec_size ? fi->blk_size / fi->sec_size : 0;
    // No garbage collector, no controller to draw from.
    const int id = (int)__atomic_load_n(&fi->gc_rl_id, __ATOMIC_RELAXED);
    if (!id) return 0;
    int rem = n;
    while (rem > 0) {
        // Credit is drawn one write block at a time and rounded up: 20 blocks at 8 per write block
        // take three draws. If a draw fails, those before it are not returned.
        const int rc = rate_limit_get_credit(id, (u64)fi->blks_per_wb * secs);
        if (rc) {
            FMM_ERR(fi->dbg,
                    "Error getting GC credit for deactivated segment, ret %d rem count %u\n", rc,
                    (u32)rem);
            return rc;
        }
        rem -= (int)fi->blks_per_wb;
    }
    return 0;
}

void pool_deactivate_and_mark_passive(ftl_instance *fi, int pool)
{
    aseg_state *s = S(fi);
    segment_descriptor *seg[ASEG_SLOTS];
    spin_lock(&fi->aseg_lock);
    const pool_bmap mb = ld(fi->bmap[PB_MB]);
    // Only a pool listed in PB_MB may be deactivated; the range is tested first because the set
    // has room for no more than 128.
    if (pool < 0 || (u32)pool >= s->pools || !test(mb, (u32)pool)) {
        spin_unlock(&fi->aseg_lock);
        FMM_INFO(fi->dbg, "Deact wrong pool slot %u id %d mask %llx \n", (u32)pool, pool,
                 (unsigned long long)mb.w[0]);
        FMM_ASSERT(0);
        return;
    }
    spin_unlock(&fi->aseg_lock);
    // A writer that selected the pool before it failed may still be cutting
    // blocks from its slots: they are emptied once it is out.
    mutex_lock(&s->slot_mu[pool]);
    spin_lock(&fi->aseg_lock);
    for (int t = 0; t < ASEG_SLOTS; t++) {
        seg[t] = s->slots[t][pool].seg;
        // Both locks are held, so neither a writer nor a reader sees a half-emptied slot. A later
        // writer finds it empty and goes through replace().
        s->slots[t][pool].seg = nullptr;
    }
    spin_unlock(&fi->aseg_lock);
    mutex_unlock(&s->slot_mu[pool]);
    // The passive marking queues header writes: not under the spinlock.
    if (seg[ASEG_SLOT_USB]) btu_set_usb_passive(fi, seg[ASEG_SLOT_USB]);
    if (seg[ASEG_SLOT_GC]) btu_set_passive(fi, seg[ASEG_SLOT_GC]);
    if (seg[ASEG_SLOT_DATA]) btu_set_passive(fi, seg[ASEG_SLOT_DATA]);
}

u32 btu_set_usb_alloc_data(ftl_instance *fi, u32 pbn)
{
    segment_descriptor *sd = &fi->segs[pbn >> fi->seg_shift];
    const u32 seq = sd->hdr.alloc_seq;
    usb_alloc_record *r = &S(fi)->usb[sd->pool];
    spin_lock(&r->lock);
    // The sequence number decides first, as a newer segment can have lower block numbers. After
    // sequence 8 at block 100, a late report of sequence 7 at block 950 changes nothing.
    if (seq > r->seq || (seq == r->seq && pbn > r->end_pbn)) {
        r->seq = seq;
        r->end_pbn = pbn;
    }
    spin_unlock(&r->lock);
    return seq;
}

u32 btu_get_usb_alloc_data(ftl_instance *fi, u32 pool, u32 *seq, u32 *offset)
{
    usb_alloc_record *r = &S(fi)->usb[pool];
    spin_lock(&r->lock);
    const u32 v = r->end_pbn;
    *seq = r->seq;
    spin_unlock(&r->lock);
    // 0 means nothing has been recorded for this pool.
    if (!v) {
        *offset = 0;
        return 0;
    }
    *offset = (v - 1) % fi->blks_per_seg + 1;
    // The recorded position is an end, so a full segment must not read as the start of the next.
    // With 256 blocks per segment, 512 is segment 1 at offset 256 and 513 is segment 2 at offset
    // 1.
    return (v - 1) / fi->blks_per_seg;
}

// ---- HA markers

int btu_aseg_slot_position(ftl_instance *fi, u32 pool, int slot, u32 *seq, u32 *locus)
{
    aseg_state *s = S(fi);
    if (!s || pool >= s->pools || slot < 0 || slot >= ASEG_SLOTS) return 0;
    mutex_lock(&s->slot_mu[pool]);
    spin_lock(&fi->aseg_lock);
    const active_segment_slot &sl = s->slots[slot][pool];
    // For an empty slot the result is 0, and *seq and *locus keep the caller's values.
    const int has = sl.seg != nullptr;
    if (has) {
        // A cursor outside the segment, as after its last row, is reported as blks_per_seg, that
        // is, full.
        const u32 first = first_pbn(fi, sl.seg), cur = sl.plane[sl.cur_plane].cursor;
        *seq = sl.seg->hdr.alloc_seq;
        *locus = cur >= first && cur - first < fi->blks_per_seg ? cur - first : fi->blks_per_seg;
    }
    spin_unlock(&fi->aseg_lock);
    mutex_unlock(&s->slot_mu[pool]);
    return has;
}

// ---- registers

int btu_aseg_active_show(seq_file *m, ftl_instance *fi, u64 row)
{
    aseg_state *s = S(fi);
    // Each row is one pool; row 0 also prints the totals, the LRU list and the heading. A row past
    // the pools prints nothing.
    if (!s || row >= s->pools) return 0;
    // The slots' cursors and counts change under the pool's slot mutex
    // alone: taken first, as the writers do.
    mutex_lock(&s->slot_mu[row]);
    spin_lock(&fi->aseg_lock);
    if (row == 0) {
        const pool_bmap inuse = ld(fi->bmap[PB_INUSE]), meta = ld(fi->bmap[PB_META]),
                        erase = ld(fi->bmap[PB_ERASE]);
        seq_printf(m,
                   "Alloc retry: %ld inuse:%lx meta:%lx erase:%lx total allocs: %lld blocked "
                   "allocs: %lld forced commits: %lld forced SP write %lld Try alloc failures "
                   "%llu badtag_resets %u\n",
                   (long)__atomic_load_n(&s->alloc_retries, __ATOMIC_RELAXED),
                   (unsigned long)inuse.w[0], (unsigned long)meta.w[0],
                   (unsigned long)erase.w[0], (long long)s->sel_total,
                   (long long)s->blocked_allocs, (long long)s->forced_commits,
                   (long long)s->forced_sp,
                   (unsigned long long)__atomic_load_n(&s->try_failures, __ATOMIC_RELAXED),
                   s->sampling_resets);
        seq_printf(m, "LRU list : ");
        lru_rec *r;
        list_for_each_entry(r, &s->lru, link) seq_printf(m, " %d ", (int)r->pool);
        seq_printf(m, "\nS No.\tType\tSeg No\tOffset (seg:eb)\tRef\tallocs "
                      "(total:last)\tSlot (selected:reused)\tsel_stats\n");
    }
    static const char *names[ASEG_SLOTS] = {"DATA", "GC  ", "USB "};
    for (int t = 0; t < ASEG_SLOTS; t++) {
        const active_segment_slot &sl = s->slots[t][row];
        if (!sl.seg) continue;
        seq_printf(m, "%02d:%02d\t%s\t%04u\t%04u:%04u\t%04d\t%08u:%02u\t\t%08llu:%08llu\n",
                   (int)row, (int)sl.seg->pool, names[t], sl.seg->hdr.seg_no, sl.plane[0].cursor,
                   sl.row_blks_left, __atomic_load_n(&sl.seg->alloc_refs, __ATOMIC_RELAXED),
                   sl.blks_allocated, sl.last_count, (unsigned long long)sl.selected,
                   (unsigned long long)sl.reused);
    }
    spin_unlock(&fi->aseg_lock);
    mutex_unlock(&s->slot_mu[row]);
    return 0;
}

int btu_aseg_psel_show(seq_file *m, ftl_instance *fi, u64 row)
{
    aseg_state *s = S(fi);
    if (!s || row >= s->pools) return 0;
    const pool_bmap meta = ld(fi->bmap[PB_META]);
    if (row == 0) {
        // Over the pools outside META; with none of them every figure is 0.
        u32 n = 0, meta_free = 0, maxf = 0, minf = ~0u;
        u64 W = 0, w = 0;
        for (u32 p = 0; p < s->pools; p++) {
            // Each pool is counted under its own lock, so the figures come from slightly different
            // moments.
            const u32 f = pool_free(fi, p);
            if (test(meta, p)) {
                meta_free += f;
                W += fi->wl_pools[p].wsalloc;
                continue;
            }
            n++;
            if (f >= maxf) {
                // Keeps wsalloc of the pool with the most free segments, the first one on a tie.
                // The n == 1 case covers a first pool with none free.
                if (f > maxf || n == 1) w = fi->wl_pools[p].wsalloc;
                maxf = f;
            }
            if (f < minf) minf = f;
        }
        const u32 total = get_total_free_segs(fi);
        const u32 avg = n && total > meta_free ? (total - meta_free) / n : 0;
        u32 var = 0;
        for (u32 p = 0; n && p < s->pools; p++) {
            if (test(meta, p)) continue;
            // Signed, because a pool can lie below the average. Free counts of 10 and 14 around 12
            // add 4 each, which gives a variance of 4.
            const s32 d = (s32)pool_free(fi, p) - (s32)avg;
            var += (u32)(d * d);
        }
        if (n) var /= n;
        const u64 fair = n ? ((0ull - W) / n + w) / 2 : 0;
        spin_lock(&fi->aseg_lock);
        const u64 seq = (u64)s->sel_seq;
        spin_unlock(&fi->aseg_lock);
        seq_printf(m,
                   "slot_alloc_seq %llu/%llu fair_share %llu adjust %llu low_free_segs %llu/%llu "
                   "avg_free_segs %u free_segs_variance %u range %u\n",
                   0ull, (unsigned long long)seq, (unsigned long long)fair, 0ull, 0ull, 0ull, avg,
                   var, n ? maxf - minf : 0);
        seq_printf(m,
                   "Pool   skipdu  selfree  selnfree  msel1    msel2    msel3    msel4    msel5  "
                   "avg-between-sel(x%u)",
                   1000u);
        seq_printf(m, "   wsalloc  tsalloc  signore  rsalloc  gsalloc  usalloc  ratelimit\n");
    }
    const u32 c = (u32)row;
    // A pool without free segments gets no row of its own.
    if (!pool_free(fi, c)) return 0;
    spin_lock(&fi->aseg_lock);
    // Copied under the lock, so that the printing can run without it.
    const psel_pool_stats ps = s->psel[c];
    spin_unlock(&fi->aseg_lock);
    const wl_pool &wp = fi->wl_pools[c];
    seq_printf(m, "%02u  %8llu %8llu %8llu %8llu %8llu %8llu %8llu %8llu  %08llu", c,
               (unsigned long long)ps.skipdu, (unsigned long long)ps.selfree,
               (unsigned long long)ps.selnfree, (unsigned long long)ps.msel1,
               (unsigned long long)ps.msel2, (unsigned long long)ps.msel3,
               (unsigned long long)ps.msel4, (unsigned long long)ps.msel5,
               (unsigned long long)ps.avg_interval);
    seq_printf(m, "  %10llu  %10llu  %10u", (unsigned long long)wp.wsalloc,
               (unsigned long long)wp.tsalloc, wp.signore);
    seq_printf(m, "  %10llu  %10llu %10llu  %2u\n", (unsigned long long)wp.rsalloc,
               (unsigned long long)wp.gsalloc, (unsigned long long)wp.usalloc, wp.ratelimit);
    return 0;
}

namespace
{
// The row number is the pool; items, set at init, is the number of pools.
int active_seq(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    return btu_aseg_active_show(m, static_cast<ftl_instance *>(reg->data), *iter);
}
int psel_seq(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    return btu_aseg_psel_show(m, static_cast<ftl_instance *>(reg->data), *iter);
}

// Also takes a half-built state: the memory came zeroed, and kfree() ignores null pointers.
void free_state(aseg_state *s)
{
    for (int t = 0; t < ASEG_SLOTS; t++)
        kfree(s->slots[t]);
    kfree(s->usb);
    kfree(s->lru_recs);
    kfree(s->wg_peers);
    kfree(s->mscb_peers);
    kfree(s->psel);
    kfree(s->slot_mu);
    kfree(s);
}
} // namespace

// ---- life cycle

int btu_aseg_init1(ftl_instance *fi)
{
    if (plat::fault_hit("ftl_aseg")) return -EIO;
    // Must come before btu_aseg_init2(), which takes this lock.
    spin_lock_init(&fi->aseg_lock);
    return 0;
}

void btu_aseg_deinit1(ftl_instance *) {}

int btu_aseg_init2(ftl_instance *fi, ndm_zone_params *zp)
{
    FMM_INFO(fi->dbg, "Initilizing the ACTIVE segments \n");
    const u32 pools = fi->pool_count;
    // The sets hold at most 128 pools, and zp->du is read for each pool below. An instance that
    // already has its state is refused, so the old one is not leaked.
    if (!pools || pools > BM_BITS || pools > zp->num_dus || fi->aseg) return -EINVAL;
    auto *s = static_cast<aseg_state *>(kzalloc(sizeof(aseg_state), GFP_KERNEL));
    if (!s) return -ENOMEM;
    s->pools = pools;
    s->lru_recs = static_cast<lru_rec *>(kcalloc(pools, sizeof(lru_rec), GFP_KERNEL));
    s->wg_peers = static_cast<pool_bmap *>(kcalloc(pools, sizeof(pool_bmap), GFP_KERNEL));
    s->mscb_peers = static_cast<pool_bmap *>(kcalloc(pools, sizeof(pool_bmap), GFP_KERNEL));
    s->psel = static_cast<psel_pool_stats *>(kcalloc(pools, sizeof(psel_pool_stats), GFP_KERNEL));
    s->slot_mu = static_cast<struct mutex *>(kcalloc(pools, sizeof(struct mutex), GFP_KERNEL));
    if (!s->lru_recs || !s->wg_peers || !s->mscb_peers || !s->psel || !s->slot_mu) {
        free_state(s);
        return -ENOMEM;
    }
    for (u32 i = 0; i < pools; i++)
        mutex_init(&s->slot_mu[i]);
    INIT_LIST_HEAD(&s->lru);
    for (u32 i = 0; i < pools; i++) {
        for (u32 q = 0; q < pools; q++) {
            // With write groups 0, 0, 1, 1 for pools 0 to 3, pool 2 gets the set of 2 and 3. The
            // pool itself is in it, which is how a selection marks its own pool too.
            if (zp->du[q].wrgrp == zp->du[i].wrgrp) s->wg_peers[i] = s->wg_peers[i] | bit(q);
            if (zp->du[q].mscb == zp->du[i].mscb) s->mscb_peers[i] = s->mscb_peers[i] | bit(q);
        }
        s->lru_recs[i].pool = i;
        list_add_tail(&s->lru_recs[i].link, &s->lru);
    }
    for (u32 i = 0; fi->segs && i < fi->total_segs; i++) {
        segment_descriptor *sd = &fi->segs[i];
        const u32 t = sd->hdr.type;
        // A segment still marked active comes from an earlier run. The new slots start empty, so
        // none of them would go on with it or ever close it.
        if ((t & SEG_TYPE_ACTIVE) && ((t & ~0x20000000u) == SEG_TYPE_ACTIVE || (t & SEG_TYPE_USB_BIT))) {
            FMM_INFO(fi->dbg, "Found segment %u type %x active marking passive\n", sd->hdr.seg_no, t);
            btu_clear_active_set_passive(fi, sd);
        }
    }
    for (int t = 0; t < ASEG_SLOTS; t++) {
        s->slots[t] = static_cast<active_segment_slot *>(
            kcalloc(pools, sizeof(active_segment_slot), GFP_KERNEL));
        if (!s->slots[t]) {
            free_state(s);
            return -ENOMEM;
        }
    }
    s->usb = static_cast<usb_alloc_record *>(kcalloc(pools, sizeof(usb_alloc_record), GFP_KERNEL));
    if (!s->usb) {
        free_state(s);
        return -ENOMEM;
    }
    for (u32 i = 0; i < pools; i++)
        spin_lock_init(&s->usb[i].lock);
    sema_init(&s->wrwl_sem, 1);
    // Set before the registers exist, because their show functions reach the state through
    // fi->aseg.
    fi->aseg = s;
    spin_lock(&fi->aseg_lock);
    for (u32 i = 0; i < pools; i++) {
        // The sets belong to the instance and can outlast an earlier state; a bit left over would
        // keep its pool out of the selection with nobody to release it.
        release_footprint(fi, s, i);
        bm_clear_in(fi->bmap[PB_SKIPPED], bit(i));
    }
    spin_unlock(&fi->aseg_lock);
    int rc = ncxcommon::init_reg_single2(0, &s->reg_active, "active", 0, 0x101, fi->dbg, fi);
    if (!rc) {
        s->reg_active.seq_show = active_seq;
        s->reg_active.items = (int)pools;
        rc = ncxcommon::init_reg_single2(0, &s->reg_psel, "psel_stats", 0, 0x101, fi->dbg, fi);
        if (rc) {
            ncxcommon::cleanup_some_registers2(&s->reg_active, 1);
        } else {
            s->reg_psel.seq_show = psel_seq;
            s->reg_psel.items = (int)pools;
        }
    }
    if (rc) {
        // Cleared before the memory goes, so that the instance does not keep a pointer to it and a
        // later init is not refused.
        fi->aseg = nullptr;
        free_state(s);
        return rc;
    }
    s->registered = true;
    __atomic_store_n(&s->alloc_retries, 0, __ATOMIC_RELAXED);
    return 0;
}

void btu_aseg_deinit2(ftl_instance *fi)
{
    aseg_state *s = S(fi);
    if (!s) return;
    // The registers go first: a show function running later would read freed memory.
    if (s->registered) {
        ncxcommon::cleanup_some_registers2(&s->reg_psel, 1);
        ncxcommon::cleanup_some_registers2(&s->reg_active, 1);
    }
    for (int t = 0; t < ASEG_SLOTS; t++) {
        spin_lock(&fi->aseg_lock);
        // Pools still held are only reported; the teardown goes on.
        const pool_bmap inuse = ld(fi->bmap[PB_INUSE]);
        spin_unlock(&fi->aseg_lock);
        for (u32 p = 0; p < s->pools; p++)
            if (test(inuse, p)) FMM_ERR(fi->dbg, "Error, slot %d still in use\n", (int)p);
    }
    fi->aseg = nullptr;
    free_state(s);
}

// The segments the slots may hold at once.
u32 btu_active_reserved_sz(const ftl_instance *fi)
{
    // One segment for each of the DATA, GC and USB slots of a pool, so 48 for 16 pools. The
    // relocation segment is not in this number.
    return 3 * fi->pool_count;
}

} // namespace ncxv3
