// HA markers and the scratch buffers; see btu_ha.h.
#include "btu_ha.h"

#include <cstring>

#include "bd.h"
#include "bd_dw.h"
#include "btu_aseg.h"
#include "btu_fseg.h"
#include "btu_mseg.h"
#include "btu_seg.h"
#include "qftl_facade.h"
#include "btu_wl.h"
#include "fmm_log.h"
#include "plat/fault.h"
#include "plat/mem.h"
#include "qftl_btu.h"
#include "tsr_crc32.h"

namespace ncxv3
{

namespace
{
// Tracks which blocks were written between two points in time, using markers that hold a sequence
// number and a block offset (locus) for each pool and allocation type. A marker is filled from the
// current write positions, pulled back for data still in open contexts, and sealed with a checksum
// last. The walks check their markers, borrow a scratch buffer, select segments by sequence number
// and compare the reverse map with the forward map. The listing walk also advances its starting
// marker, so repeated calls continue where the last one ended. btu_ha_init must run before any
// walk.
ha_bufs *bufs_of(ftl_instance *fi)
{
    return static_cast<ha_bufs *>(fi->full_mod[FTL_FULL_MOD_HA]);
}

ha_marker_entry *entries(void *marker)
{
    return reinterpret_cast<ha_marker_entry *>(static_cast<u8 *>(marker) + sizeof(ha_marker_head));
}

// Also takes a half-built buffer, since vfree accepts null.
void free_buf(ha_buf *b)
{
    vfree(b->ns);
    vfree(b->lbn);
    kfree(b);
}

u32 seg_first_pbn(ftl_instance *fi, const segment_descriptor *sd)
{
    return sd->hdr.first_wb * fi->blks_per_wb;
}
} // namespace

// A head followed by 8 bytes, sequence number and locus, per pool and type. Two pools with three
// types need 48 bytes after the head. Each marker buffer passed in must have at least this size.
u32 ha_marker_bytes(const ftl_instance *fi)
{
    return (u32)sizeof(ha_marker_head) + 8 * HA_ALLOC_TYPES * fi->pool_count;
}

int btu_marker_valid(ftl_instance *fi, const void *marker)
{
    ha_marker_head h;
    memcpy(&h, marker, sizeof(h));
    const u32 size = ha_marker_bytes(fi);
    // The size is compared before the checksum runs, and the checksum length comes from the
    // instance, so a damaged size field cannot steer how far the marker is read.
    return h.seed == fi->seed && h.size == size &&
           h.crc == tsr_crc32_le(fi->seed, static_cast<const u8 *>(marker) + 4, size - 4);
}

// ---- scratch buffers

int btu_ha_init(ftl_instance *fi)
{
    FMM_ASSERT(!bufs_of(fi));
    if (plat::fault_hit("ftl_ha")) return -EIO;
    auto *q = static_cast<ha_bufs *>(kzalloc(sizeof(ha_bufs), GFP_KERNEL));
    if (!q) return -ENOMEM;
    INIT_LIST_HEAD(&q->list);
    sema_init(&q->sem, 1);
    init_waitqueue_head(&q->wq);
    // Published before the loop, because btu_deallocate_ha_buf and btu_ha_deinit both find the
    // pool through the instance.
    fi->full_mod[FTL_FULL_MOD_HA] = q;
    // A walk reads at most one segment at a time, so each array has an entry per block of a
    // segment. The minimum of 1 avoids a zero-byte vzalloc, whose null would look like a lack of
    // memory.
    const size_t n = fi->blks_per_seg ? fi->blks_per_seg : 1;
    for (int i = 0; i < HA_BUFS; i++) {
        auto *b = static_cast<ha_buf *>(kzalloc(sizeof(ha_buf), GFP_KERNEL));
        if (b) {
            b->ns = static_cast<u32 *>(vzalloc(n * sizeof(u32)));
            b->lbn = static_cast<u64 *>(vzalloc(n * sizeof(u64)));
        }
        // A partial set would leave takers waiting for buffers never made.
        if (!b || !b->ns || !b->lbn) {
            if (b) free_buf(b);
            btu_ha_deinit(fi);
            return -ENOMEM;
        }
        btu_deallocate_ha_buf(fi, b);
    }
    return 0;
}

// Returns how many buffers it freed. Only those on the list are found, so borrowed ones must be
// given back before this call.
int btu_ha_deinit(ftl_instance *fi)
{
    ha_bufs *q = bufs_of(fi);
    if (!q) return 0;
    int n = 0;
    ha_buf *b, *next;
    list_for_each_entry_safe(b, next, &q->list, link)
    {
        list_del(&b->link);
        free_buf(b);
        n++;
    }
    kfree(q);
    fi->full_mod[FTL_FULL_MOD_HA] = nullptr;
    return n;
}

// Sleeps until a buffer is free and returns null only if the pool was never set up. Each buffer
// taken has to go back through btu_deallocate_ha_buf.
ha_buf *btu_alloc_ha_buf(ftl_instance *fi)
{
    ha_bufs *q = bufs_of(fi);
    if (!q) return nullptr;
    for (;;) {
        down(&q->sem);
        if (!list_empty(&q->list)) {
            ha_buf *b = list_first_entry(&q->list, ha_buf, link);
            list_del(&b->link);
            atomic_dec(&q->count);
            up(&q->sem);
            return b;
        }
        // Released before sleeping, or nobody could return a buffer. The count is only a reason to
        // look again: another taker may get there first, so the loop rechecks the list under the
        // semaphore.
        up(&q->sem);
        wait_event(q->wq, atomic_read(&q->count) > 0);
    }
}

void btu_deallocate_ha_buf(ftl_instance *fi, ha_buf *b)
{
    ha_bufs *q = bufs_of(fi);
    down(&q->sem);
    list_add_tail(&b->link, &q->list);
    atomic_inc(&q->count);
    // Woken under the semaphore the taker takes before it looks.
    wake_up(&q->wq);
    up(&q->sem);
}

// ---- markers

int btu_get_marker_size(ftl_instance *fi, u32 *size)
{
    *size = ha_marker_bytes(fi);
    return 0;
}

// Writes the head and then the checksum, which covers everything after its own 4 bytes and so must
// be computed last. Any later change to an entry makes the marker invalid until this runs again.
int btu_finalize_marker(ftl_instance *fi, void *marker)
{
    u8 *m = static_cast<u8 *>(marker);
    const ha_marker_head h{0, fi->seed, ha_marker_bytes(fi)};
    memcpy(m, &h, sizeof(h));
    const u32 crc = tsr_crc32_le(h.seed, m + 4, h.size - 4);
    memcpy(m, &crc, 4);
    return 0;
}

// With every entry at sequence 0 and locus 0, a walk starting from this marker leaves out no
// segment for being too old.
int btu_get_init_marker(ftl_instance *fi, void *marker)
{
    memset(marker, 0, ha_marker_bytes(fi));
    return btu_finalize_marker(fi, marker);
}

// Fills only the entries; the caller still has to finalize the marker.
int btu_get_base_marker(ftl_instance *fi, void *marker)
{
    ha_marker_entry *e = entries(marker);
    for (u32 p = 0; p < fi->pool_count; p++)
        for (int t = 0; t < HA_ALLOC_TYPES; t++) {
            u32 seq = 0, locus = 0;
            // With no position for this slot, the entry falls back to the pool's sequence number
            // at locus 0, or to 0 without wl_pools.
            if (!btu_aseg_slot_position(fi, p, t, &seq, &locus)) {
                seq = fi->wl_pools ? btu_wl_seg_get_seq_no(fi, p) : 0;
                locus = 0;
            }
            // Equality is allowed: it stands for a segment filled to its end.
            FMM_ASSERT(locus <= fi->blks_per_seg);
            e[p * HA_ALLOC_TYPES + t] = {seq, locus};
        }
    return 0;
}

// Lowers the pool's data entry to the position of pbn if that is earlier, and never raises it, so
// the order of calls does not matter. From {7, 40}, a block at offset 12 of sequence 7 gives {7,
// 12}, one at offset 30 of sequence 6 gives {6, 30}, and sequence 8 changes nothing. The marker
// needs finalizing afterwards.
int btu_normalize_user_data_marker(ftl_instance *fi, void *marker, u32 pbn)
{
    const segment_descriptor *sd = seg_of(fi, pbn);
    if (sd->pool >= fi->pool_count) return -EINVAL;
    const u32 first = seg_first_pbn(fi, sd);
    const u32 locus = pbn >= first ? pbn - first : 0;
    const u32 seq = sd->hdr.alloc_seq;
    ha_marker_entry &e = entries(marker)[sd->pool * HA_ALLOC_TYPES];
    if (seq < e.seq || (seq == e.seq && locus < e.locus)) e = {seq, locus};
    return 0;
}

// ---- the walks between two markers

namespace
{
// The allocation type of a user segment (0 data, 1 GC, 2 sector-granular),
// or -1 for any other segment.
int alloc_type(const segment_descriptor *sd)
{
    // Read once, so that both tests below judge the same value even if the segment changes state
    // meanwhile.
    const u32 t = READ_ONCE(sd->hdr.type);
    if (t == SEG_TYPE_USB_ACTIVE || t == SEG_TYPE_USB_PASSIVE) return 2;
    if (t != SEG_TYPE_ACTIVE && t != SEG_TYPE_PASSIVE) return -1;
    return (READ_ONCE(sd->target_flags) & SEG_TGT_GC) ? 1 : 0;
}

// The blocks [lo, hi) of a segment inside the markers' range for its pool
// and type; false when the segment lies outside it.
bool in_range(ftl_instance *fi, const void *from, const void *to, const segment_descriptor *sd,
              int t, u32 *lo, u32 *hi)
{
    // The pool indexes the marker directly, so callers must rule out pools beyond pool_count
    // first.
    const u32 k = sd->pool * HA_ALLOC_TYPES + (u32)t;
    const ha_marker_entry f = entries(const_cast<void *>(from))[k];
    // With from {5, 100}, to {7, 30} and 256 blocks per segment, sequence 5 gives [100, 256), 6
    // gives [0, 256), 7 gives [0, 30), and 4 or 8 is outside.
    const u32 seq = READ_ONCE(sd->hdr.alloc_seq);
    if (seq < f.seq) return false;
    *lo = seq == f.seq ? f.locus : 0;
    *hi = fi->blks_per_seg;
    if (to) {
        const ha_marker_entry e = entries(const_cast<void *>(to))[k];
        if (seq > e.seq) return false;
        if (seq == e.seq) *hi = e.locus;
    }
    // An active segment is read no further than it is written.
    u32 aseq = 0, alocus = 0;
    // The slot's sequence number must match, since the slot may have gone on to another segment by
    // now and its locus would then say nothing about this one.
    if (!(READ_ONCE(sd->hdr.type) & SEG_TYPE_PASSIVE_BIT) &&
        btu_aseg_slot_position(fi, sd->pool, t, &aseq, &alocus) && aseq == seq && alocus < *hi)
        *hi = alocus;
    return *lo < *hi;
}

// Whether the forward map still holds (ns, lbn) at `pbn`.
bool still_mapped(ftl_instance *fi, u32 ns, u64 lbn, u32 pbn)
{
    u32 cur = 0, attr = 0;
    qftl_lock_lbn(fi, ns, lbn);
    const int rc = qftl_btu_read_map_pbn(fi, ns, lbn, &cur, &attr);
    qftl_unlock_lbn(fi, ns, lbn);
    // A block rewritten later is mapped elsewhere, so its older copy is passed over and an lbn
    // with several copies in range counts once. A failed map read counts as not mapped.
    return !rc && cur == pbn;
}

bool user_lbn(const ha_buf *b, u32 i, u32 ns)
{
    // An lbn with its top bit set is negative as s64 and does not count as a user block.
    return b->ns[i] == ns && (s64)b->lbn[i] >= 0;
}

// The sum over pools of a marker's three sequence numbers.
s64 seq_sum(ftl_instance *fi, const void *marker)
{
    s64 n = 0;
    const ha_marker_entry *e = entries(const_cast<void *>(marker));
    for (u32 k = 0; k < fi->pool_count * HA_ALLOC_TYPES; k++)
        n += e[k].seq;
    return n;
}
} // namespace

int btu_get_lbn_count_between_markers(ftl_instance *fi, u32 ns, const void *from, const void *to,
                                      u64 *count, int *complete)
{
    if (!from || !btu_marker_valid(fi, from) || (to && !btu_marker_valid(fi, to))) return -EINVAL;
    ha_buf *b = btu_alloc_ha_buf(fi);
    if (!b) return -EINVAL;
    u64 n = 0;
    int whole = 1;
    // Data segments first; with none of the namespace's blocks there, the
    // sector-granular segments' own entries.
    for (int pass = 0; pass < 2 && !n; pass++)
        for (u32 s = 0; s < fi->total_segs; s++) {
            segment_descriptor *sd = &fi->segs[s];
            const int t = alloc_type(sd);
            u32 lo = 0, hi = 0;
            // Pass 0 takes types 0 and 1, pass 1 only type 2. The pool check comes before
            // in_range, which relies on it.
            if (t < 0 || (t == 2) != (pass == 1) || sd->pool >= fi->pool_count ||
                !in_range(fi, from, to, sd, t, &lo, &hi))
                continue;
            const u32 first = seg_first_pbn(fi, sd);
            // A passive data or GC segment whose bb reference is zero makes the result incomplete,
            // though the blocks still found in it are counted.
            if (t < 2 && (READ_ONCE(sd->hdr.type) & SEG_TYPE_PASSIVE_BIT) &&
                qftl_btu_read_seg_bb_reference(fi, s) == 0)
                whole = 0;
            // A segment whose reverse map cannot be read is skipped, and its blocks are missing
            // from the count.
            if (btu_rmap_read(fi, first + lo, hi - lo, b->ns, b->lbn, nullptr, nullptr)) continue;
            for (u32 i = 0; i < hi - lo; i++)
                if (user_lbn(b, i, ns) &&
                    (t == 2 || still_mapped(fi, ns, b->lbn[i], first + lo + i)))
                    n++;
        }
    btu_deallocate_ha_buf(fi, b);
    if (count) *count = n;
    if (complete) *complete = whole;
    return 0;
}

// Lists up to capacity lbns, handling at most one segment per pool and call, then moves `from`
// past what it examined and finalizes it again so that the next call accepts it. Returns the
// number listed, or a negative error.
int btu_get_lbns_between_markers(ftl_instance *fi, u32 ns, void *from, const void *to, u64 *lbns,
                                 u32 capacity, s64 *count, int stop)
{
    if (!from || !btu_marker_valid(fi, from) || (to && !btu_marker_valid(fi, to))) return -EINVAL;
    if (capacity && !lbns) return -EINVAL;
    // Taken before `from` moves: how many sequence steps it lies behind `to`, summed over pools
    // and types, or -1 when there is no end marker.
    if (count) *count = to ? seq_sum(fi, to) - seq_sum(fi, from) : -1;
    for (u32 i = 0; i < capacity; i++)
        lbns[i] = (u64)-2;
    const u32 pools = fi->pool_count;
    // Each pool gets an equal share of the output. With capacity 10 and 4 pools the share is 2, so
    // entries 8 and 9 keep the filler value.
    const u32 share = pools ? capacity / pools : 0;
    ha_buf *b = btu_alloc_ha_buf(fi);
    if (!b) return -EINVAL;
    ha_marker_entry *fe = entries(from);
    int listed = 0;
    for (u32 p = 0; p < pools; p++) {
        // The pool's next segment in range: a GC segment still being
        // written only when nothing else is, and then only with `stop`.
        segment_descriptor *pick = nullptr;
        int pt = -1;
        u32 plo = 0, phi = 0;
        for (int with_open_gc = 0; with_open_gc < 2 && !pick; with_open_gc++) {
            if (with_open_gc && !stop) break;
            for (u32 s = 0; s < fi->total_segs; s++) {
                segment_descriptor *sd = &fi->segs[s];
                const int t = alloc_type(sd);
                u32 lo = 0, hi = 0;
                if (t < 0 || sd->pool != p) continue;
                if (!with_open_gc && t == 1 && READ_ONCE(sd->hdr.type) == SEG_TYPE_ACTIVE) continue;
                if (!in_range(fi, from, to, sd, t, &lo, &hi)) continue;
                // The lowest sequence number wins, so a pool's segments are listed oldest first.
                if (!pick || READ_ONCE(sd->hdr.alloc_seq) < READ_ONCE(pick->hdr.alloc_seq)) {
                    pick = sd;
                    pt = t;
                    plo = lo;
                    phi = hi;
                }
            }
        }
        if (!pick) continue;
        const u32 first = seg_first_pbn(fi, pick), seq = READ_ONCE(pick->hdr.alloc_seq);
        // Held across the reverse-map read, the map checks and the marker update. No path in
        // between may skip the matching put below.
        qftl_btu_get_seg_bb_reference(fi, first, 1);
        u32 at = plo, k = 0;
        if (!btu_rmap_read(fi, first + plo, phi - plo, b->ns, b->lbn, nullptr, nullptr)) {
            // Stops right after the block that fills the share, so the next call resumes at the
            // one behind it.
            for (; at < phi && k < share; at++) {
                const u32 i = at - plo;
                if (user_lbn(b, i, ns) && still_mapped(fi, ns, b->lbn[i], first + at)) {
                    // Pools are interleaved: with 4 pools, pool 1 writes to entries 1, 5, 9 and so
                    // on, and unused places keep the filler.
                    lbns[k * pools + p] = b->lbn[i];
                    k++;
                    listed++;
                }
            }
        } else {
            at = plo; // nothing read: the marker stays
        }
        ha_marker_entry &e = fe[p * HA_ALLOC_TYPES + (u32)pt];
        // A marker must not move backwards. in_range already refused smaller numbers, but the
        // sequence number was read again after the pick.
        if (seq < e.seq) {
            FMM_ERR(fi->dbg, "cur_sg seq=%d less than marker sq=%d alloc_type=0x%x", (int)seq,
                    (int)e.seq, pt);
            FMM_ASSERT(seq >= e.seq);
        }
        // With 256 blocks per segment, reaching 256 moves the entry to the start of the next
        // sequence number, while stopping at 90 keeps the segment and resumes at 90.
        e = at >= fi->blks_per_seg ? ha_marker_entry{seq + 1, 0} : ha_marker_entry{seq, at};
        qftl_btu_put_seg_bb_reference(fi, first, 1);
    }
    btu_deallocate_ha_buf(fi, b);
    (void)btu_finalize_marker(fi, from);
    return listed;
}

// ---- the block device's entry points

int ha_get_marker_size(fmm_bdev *dev, u32 *size)
{
    if (!dev || READ_ONCE(dev->state) != FMM_BDEV_READY || !dev->fi) return -EINVAL;
    return btu_get_marker_size(dev->fi, size);
}

int ha_get_init_marker(fmm_bdev *dev, void *marker)
{
    // A device gone limited has no instance to size the marker by.
    if (!dev || !marker || !dev->fi) return -EINVAL;
    (void)btu_get_init_marker(dev->fi, marker);
    return 0;
}

// The base positions come first, because the pull-back below can only lower existing entries, and
// the checksum comes last because it covers them.
int ha_get_current_marker(fmm_bdev *dev, void *marker)
{
    if (!dev || !marker || READ_ONCE(dev->state) != FMM_BDEV_READY || !dev->fi) return -EINVAL;
    ftl_instance *fi = dev->fi;
    (void)btu_get_base_marker(fi, marker);
    // Data of open contexts is not written yet.
    if (dw_aggr *a = dev->dw)
        for (u32 g = 0; g < a->ngroups; g++) {
            dw_ctx_grp &grp = a->grp[g];
            // Held while the group's contexts are examined, so state and runs are looked at under
            // the group's own lock.
            down(&grp.lock);
            for (u32 i = 0; i < DW_CTXS; i++) {
                const dw_ctx &c = grp.ctx[i];
                if (__atomic_load_n(&c.state, __ATOMIC_ACQUIRE) != DW_FREE && c.runs)
                    (void)btu_normalize_user_data_marker(fi, marker, c.run[0].first_pbn);
            }
            up(&grp.lock);
        }
    return btu_finalize_marker(fi, marker);
}

// Asks only for an instance, not for the READY state, unlike the size and current-marker calls.
int ha_get_lbn_count_between_markers(fmm_bdev *dev, u32 ns, const void *from, const void *to,
                                     u64 *count, int *complete)
{
    if (!dev || !dev->fi) return -EINVAL;
    return btu_get_lbn_count_between_markers(dev->fi, ns, from, to, count, complete);
}

int ha_get_lbns_between_markers(fmm_bdev *dev, u32 ns, void *from, const void *to, u64 *lbns,
                                u32 capacity, s64 *count, int stop)
{
    if (!dev || !dev->fi) return -EINVAL;
    return btu_get_lbns_between_markers(dev->fi, ns, from, to, lbns, capacity, count, stop);
}

int tazo_register_device(fmm_bdev *dev, u64 value, tazo_dev *out)
{
    if (!dev || !out || READ_ONCE(dev->state) != FMM_BDEV_READY || !dev->fi ||
        !(dev->fi->feature_flags & FTL_FEAT_TAZO)) {
        printk("The device it not configured to do HA, please do a prepare\n");
        return -EINVAL;
    }
    memset(out, 0, sizeof(*out));
    out->value = value;
    out->dev = dev;
    // One byte short of the field, so the zero left by the memset still ends a name that fills it.
    strncpy(out->name, dev->zp.name, sizeof(out->name) - 1);
    out->ops = {ha_get_marker_size, ha_get_init_marker, ha_get_current_marker,
                ha_get_lbn_count_between_markers, ha_get_lbns_between_markers};
    return 0;
}

// Registration writes only to the caller's structure and leaves nothing in the device, so there is
// nothing to undo.
void tazo_unregister_device(tazo_dev *) {}

} // namespace ncxv3
