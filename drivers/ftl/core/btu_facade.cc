// The facade's map look-ups and updates, segment events, allocation,
// references, bad-block work and alternates.
//
// Every map change and segment event is one slot of the metadata log's
// map-update ring. Lock order: the ring first, then the block's lock,
// released in the opposite order; the delete keeps the same order (taking
// the block lock first and the ring inside it, as an update takes them
// the other way round, deadlocks the two).
#include "qftl_facade.h"

#include "blk_status.h"
#include "btu_recon.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/wait.h"

namespace ncxv3
{
namespace
{
// Block 0 stands for "not mapped", so it has no segment descriptor to consult and reports an erase
// count of 0. A first write to an unmapped logical block is therefore matched with an expected old
// block of 0 and an expected erase count of 0.
u32 seg_ec(ftl_instance *fi, u32 pbn) { return pbn ? seg_of(fi, pbn)->hdr.erase_count : 0; }

// Waiters of the delete and the barrier live on the caller's stack. The
// callback clears `pending` and wakes under `lock`; the waiter takes the
// lock once after its wait so that it returns (and the frame goes) only
// after the callback is done with it.
struct map_waiter {
    spinlock_t lock;
    wait_queue_head_t wq;
    // `pending` starts at 1 and is cleared once by the callback. `status` starts at 0, so a waiter
    // whose callback does not store one reads success.
    int pending, status;
    map_waiter()
    {
        spin_lock_init(&lock);
        init_waitqueue_head(&wq);
        pending = 1, status = 0;
    }
};

// The status is stored before `pending` is cleared, and both happen under the lock, so a woken
// waiter reads the final value. `store` is false for the barrier, whose waiter keeps its initial
// status of 0.
void waiter_done(void *arg, int status, bool store)
{
    auto *w = static_cast<map_waiter *>(arg);
    spin_lock(&w->lock);
    if (store) w->status = status;
    WRITE_ONCE(w->pending, 0);
    wake_up(&w->wq);
    spin_unlock(&w->lock);
}

int waiter_wait(map_waiter *w)
{
    // The wait can end without sleeping, as soon as `pending` reads 0, while the callback has yet
    // to call wake_up on this stack frame. The empty lock and unlock below hold the waiter back
    // until that call has finished.
    wait_event(w->wq, READ_ONCE(w->pending) == 0);
    spin_lock(&w->lock);
    spin_unlock(&w->lock);
    return w->status;
}

// A logical block whose bit is already set counts as a repeat, so the test must come before the
// set: writing the same block three times adds 2. The callers hold the block's lock here and call
// only once the new mapping has been written. The counter is shared by all blocks, hence the
// atomic add, and orders nothing else, hence relaxed.
void count_update(ftl_instance *fi, u32 ns, u64 lbn)
{
    if (btu_trans_bitmap_is_lbn_set(fi, ns, lbn))
        __atomic_fetch_add(&fi->repeat_updates, 1u, __ATOMIC_RELAXED);
    btu_trans_bitmap_set_lbn(fi, ns, lbn);
}

// One segment event. An instance built without its metadata log (the
// hand-built ones of the segment tests) has nowhere to queue it.
int queue_event(ftl_instance *fi, u64 key, u32 value, int caller_class, map_update_done_fn done,
                void *arg, bool wake)
{
    // The event is reported as queued although `done` will not run, so a caller that means to wait
    // for the callback has to test for the log itself first, as the barrier does.
    if (!fi->mod[FTL_MOD_MTLOG]) return 0;
    u32 first;
    (void)get_map_buffer(fi, &first, 1, nullptr);
    *get_map_buf_from_index(fi, first) = map_update_entry{key, value, 0, 0, 0};
    *get_caller_buf_from_index(fi, first) = (u32)caller_class;
    // The callback goes into the slot while the ring is still held. Set after the put, it could be
    // missed by whoever reaps the slot.
    map_update_cb *cb = get_cb_buf_from_index(fi, first);
    cb->done = done, cb->arg = arg;
    (wake ? put_map_buffer : put_map_buffer_nowakeup)(fi, nullptr);
    return 0;
}
} // namespace

// ---- map look-ups
int qftl_btu_lbn_in_key_range(ftl_instance *fi, u32 ns, u64 lbn)
{
    // A namespace without a key-range handle, or an instance without the sparse feature, has no
    // ranges to check, and every block number then passes as in range.
    void *kr = btu_get_kr_handle_from_nsid(fi, ns);
    void *node = nullptr;
    if (kr && (fi->feature_flags & FTL_FEAT_SPARSE) && key_range_lookup(kr, lbn, &node))
        return -ENOENT;
    return 0;
}

// Returns the physical block for a logical one and usually takes a reference on its segment. A
// return of 0 does not by itself mean a reference is held: none is taken when *pbn is 0, when the
// entry has a non-zero sequence, or when `fmap_read_state` is 0. A caller must tell these cases
// apart before it puts a reference back. An `expected_cls` of 0 accepts any class.
int qftl_btu_get_map(ftl_instance *fi, u32 ns, u64 lbn, u32 expected_cls, u32 *cls, u32 *pbn,
                     u32 *l4_seq, u32 *l4_refs, int ref_kind, u32 *tree_word)
{
    void *kr = btu_get_kr_handle_from_nsid(fi, ns);
    void *node = nullptr;
    if (kr && (fi->feature_flags & FTL_FEAT_SPARSE) && key_range_lookup(kr, lbn, &node))
        return -ENOENT;
    // Each turn reads the mapping afresh. The block may have moved between the look-up and the
    // reference, and -EAGAIN from the reference means that the block just read can no longer be
    // relied on.
    for (;;) {
        u32 p = 0, seq = 0, refs = 0, c = 0, tw = 0;
        btu_get_map(fi, ns, lbn, &p, &seq, &refs, nullptr, &c, &tw, 1);
        if (cls) *cls = c;
        if (l4_seq) *l4_seq = seq;
        if (l4_refs) *l4_refs = refs;
        if (tree_word) *tree_word = tw;
        *pbn = p;
        // A class mismatch is presented as "not mapped", but the outputs above still carry the
        // class, sequence and references that were found, so the caller can see why.
        if (expected_cls && expected_cls != c) *pbn = 0;
        if (!*pbn || seq) return 0;
        segment_descriptor *sd = seg_of(fi, p);
        // The read counters sit inside the loop, so a look-up that has to be repeated is counted
        // once for each turn.
        __atomic_fetch_add(&sd->cache_ctr[SEGD_C_READ], 1u, __ATOMIC_RELAXED);
        __atomic_fetch_add(&fi->reads, 1ull, __ATOMIC_RELAXED);
        // `node` is set only if the range look-up above ran and found the block, so reads are
        // counted per range for sparse instances alone.
        if (node) key_range_count_read(node, c);
        if (!READ_ONCE(fi->fmap_read_state)) return 0;
        if (!READ_ONCE(rdwl_disable))
            btu_rdwl_handle_read(fi, p / fi->blks_per_eb,
                                 (READ_ONCE(sd->hdr.type) & SEG_TYPE_ACTIVE) != 0);
        const int rc = qftl_btu_get_seg_reference(fi, p, ref_kind);
        if (rc != -EAGAIN) return rc;
    }
}

// Looks up one sector of a logical block and takes a reference of kind 1 on the segment that holds
// it. With *psn at 0 there is no reference to put back, and `seq` is left unwritten. An
// `expected_seq` of 0 accepts any sequence; another value turns a changed entry into "not mapped".
int qftl_read_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 sector, u64 *psn,
                         u32 expected_seq, u32 *seq, u32 *cls, u32 *present)
{
    for (;;) {
        u64 p = 0;
        u32 s = 0;
        btu_trans_read_map_sector(fi, ns, lbn, sector, &p, &s, cls, present);
        if (!p || (expected_seq && expected_seq != s)) {
            *psn = 0;
            return 0;
        }
        *psn = p;
        // Sector numbers are converted to bytes and then to blocks, in 64 bits so that the product
        // does not overflow. With 512-byte sectors and 16384-byte blocks, sector 1000 is byte
        // 512000, which lies in block 31.
        const u32 pbn = (u32)(p * fi->sec_size / fi->blk_size);
        if (seq) *seq = s;
        if (!READ_ONCE(rdwl_disable))
            btu_rdwl_handle_read(fi, pbn / fi->blks_per_eb,
                                 (seg_of(fi, pbn)->hdr.type & SEG_TYPE_ACTIVE) != 0);
        // As in the block look-up, -EAGAIN sends the loop back to read the mapping again, since
        // the sector may now live in another segment. Other errors go to the caller with *psn
        // already filled in, so the return code has to be checked first.
        const int rc = qftl_btu_get_seg_reference(fi, pbn, 1);
        if (rc != -EAGAIN) return rc;
    }
}

void qftl_btu_put_map(ftl_instance *fi, u32 pbn, int n) { qftl_btu_put_seg_reference(fi, pbn, n); }
// The attribute and the block come from two separate look-ups. They belong to the same mapping
// only if the caller holds the block's lock across the call, as the delete does. Both outputs are
// written even when -EINVAL reports an unmapped block.
int qftl_btu_read_map_pbn(ftl_instance *fi, u32 ns, u64 lbn, u32 *pbn, u32 *attr)
{
    u32 a = 0;
    btu_trans_get_entry(fi, ns, lbn, nullptr, &a, nullptr);
    const u32 p = btu_trans_read_map_pbn(fi, ns, lbn, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, 0, 0);
    if (pbn) *pbn = p;
    if (attr) *attr = a;
    return p ? 0 : -EINVAL;
}
// Changes the attribute of a mapping only if it is still the one the caller saw. Returns 1 when
// changed, 0 when the mapping has moved on, 2 when `second` is non-zero and -EINVAL when nothing
// is mapped. No block lock is taken here, so the check and the change are a single step only under
// a lock the caller holds.
int qftl_btu_cond_update(ftl_instance *fi, u32 ns, u64 lbn, u32 expected_pbn, u32 expected_ec,
                         u32 expected_seq, u32 attr)
{
    u32 seq = 0, second = 0;
    const u32 p = btu_trans_read_map_pbn(fi, ns, lbn, nullptr, &seq, &second, nullptr, nullptr,
                                         nullptr, 0, 0);
    if (!p) return -EINVAL;
    // The block number alone is not enough: a segment can be erased and refilled, giving the same
    // block new contents. If the caller saw block 700 at erase count 5 and it is now at 6, this
    // returns 0. QFTL_PBN_ANY skips all three comparisons.
    if (expected_pbn != QFTL_PBN_ANY &&
        (seg_ec(fi, p) != expected_ec || p != expected_pbn || seq != expected_seq))
        return 0;
    if (second) return 2;
    btu_trans_update_map_attr(fi, ns, lbn, expected_pbn, attr);
    return 1;
}
int qftl_btu_lbn_collison(ftl_instance *fi, u32 ns, u64 lbn)
{
    return btu_trans_bitmap_is_lbn_set(fi, ns, lbn);
}

// ---- map updates
int qftl_btu_update_map(ftl_instance *fi, const qftl_map_update *upd, u32 expected_old,
                        u32 expected_ec, u32 expected_seq, int *dropped, u32 flags,
                        int caller_class)
{
    FMM_DEBUG(fi->dbg, "%s: Entering Update Map\n", __func__);
    // Nothing is allocated under the ring and block locks.
    (void)btu_trans_bitmap_prepare(fi, upd->ns);
    // The ring slot is taken before it is known whether the update will go through, because the
    // lock order forbids taking it later under the block's lock. A dropped update therefore still
    // uses up a slot, which is cleared below.
    u32 first;
    (void)get_map_buffer(fi, &first, 1, nullptr);
    map_update_entry *e = get_map_buf_from_index(fi, first);
    btu_trans_lock_lbn(fi, upd->ns, upd->lbn);
    // Without the flag, *dropped is read below just as the caller passed it in, so it has to be 0
    // for the update to be made. With the flag, remaining references on the old block's segment
    // drop the update.
    if (flags & QFTL_UPD_CHECK_REFS) *dropped = qftl_btu_read_seg_reference(fi, expected_old) != 0;
    u32 seq = 0;
    const u32 cur = btu_trans_read_map_pbn(fi, upd->ns, upd->lbn, nullptr, &seq, nullptr, nullptr,
                                           nullptr, nullptr, 0, 0);
    const u32 ec = seg_ec(fi, cur);
    *get_caller_buf_from_index(fi, first) = (u32)caller_class;
    // Block, erase count and sequence must all match what the caller saw before it copied the
    // data. If a host write has remapped the logical block from 700 to 900 meanwhile, `cur` is 900
    // and the newer data wins.
    if (cur == expected_old && ec == expected_ec && seq == expected_seq && !*dropped) {
        *e = map_update_entry{upd->lbn, upd->pbn, upd->ns, upd->attr, 0};
        // The old mapping is saved beside the slot before the write below replaces it; afterwards
        // it could no longer be read from the map.
        btu_trans_get_entry(fi, upd->ns, upd->lbn, get_old_parr_buf_from_index(fi, first),
                            nullptr, nullptr);
        // The new mapping gets class 1 only if all four conditions hold, and class 0 otherwise. An
        // entry with a sequence of 0 is thus written as class 0 even in a namespace with a dirty
        // cache.
        const u32 c = btu_ns_quorl_enabled(fi, upd->ns) && !btu_ns_in_delete(fi, upd->ns) &&
                              btu_ns_is_dirty_cache(fi, upd->ns) && seq != 0
                          ? 1
                          : 0;
        // A mapping the sparse map has no room for is not made: the update
        // is dropped as a stale one, and the old block stays the valid copy.
        if (!btu_trans_write_map_pbn(fi, upd->ns, upd->lbn, upd->pbn, TRANS_WR_STATS, c,
                                     upd->attr)) {
            count_update(fi, upd->ns, upd->lbn);
            btu_trans_unlock_lbn(fi, upd->ns, upd->lbn);
            put_map_buffer(fi, nullptr);
            return 0;
        }
    }
    btu_trans_unlock_lbn(fi, upd->ns, upd->lbn);
    *dropped = 1;
    // The new block was allocated for this update and nothing maps it, so it is given back here.
    // The function still returns 0: callers learn of the drop from *dropped alone.
    qftl_btu_put_blocks(fi, 1, upd->pbn);
    // The slot cannot be withdrawn once taken, so it is blanked. Left as it was, it could log a
    // mapping that was never made.
    e->lbn = 0, e->pbn = 0, e->ns = 0;
    put_map_buffer(fi, nullptr);
    return 0;
}

// Maps a batch of blocks supplied one at a time by `iter`, which ends the batch by returning
// non-zero. A normal batch holds the ring throughout and locks one logical block at a time. A
// restore writes the map directly, with no slots, block locks or update statistics, and leaves
// `slots`, `done` and the valid flag unused.
int qftl_btu_update_map_iter(ftl_instance *fi, qftl_map_iter_fn iter, void *ctx,
                             map_update_done_fn done, void *done_arg, u32 slots,
                             const u32 *attrs, int caller_class, int restore,
                             u64 restore_count)
{
    if (btu_is_readonly(fi)) return -EROFS;
    FMM_DEBUG(fi->dbg, "%s: Entering Update Map\n", __func__);
    if (restore) {
        // The count, taken in sectors, must cover at least one logical block: with 512-byte
        // sectors and an `lsize` of 4096, it has to be 8 or more.
        FMM_ASSERT(!((u64)fi->sec_size * restore_count < fi->lsize));
        for (u32 i = 0; iter; i++) {
            u32 ns = 0, pbn = 0, cls = 0, unused = 0;
            u64 lbn = 0;
            int valid = 0;
            if (iter(ctx, &ns, &lbn, &pbn, &cls, &unused, &valid)) break;
            btu_trans_write_map_pbn(fi, ns, lbn, pbn, 0, cls, attrs ? attrs[i] : 0);
        }
        return 0;
    }
    // The completion goes on the last slot: a batch of none has no slot.
    FMM_ASSERT(slots || !done);
    u32 first = 0;
    (void)get_map_buffer(fi, &first, slots, nullptr);
    bool over = false;
    int err = 0;
    for (u32 k = 0; k < slots && iter; k++) {
        map_update_entry *e = get_map_buf_from_index(fi, first + k);
        u32 ns = 0, pbn = 0, cls = 0, unused = 0;
        u64 lbn = 0;
        int valid = 0;
        if (iter(ctx, &ns, &lbn, &pbn, &cls, &unused, &valid)) break;
        if (!valid) {
            // An entry marked invalid was allocated but is not to be mapped. Its block is given
            // back and its slot emptied, so that the remaining entries keep slots matching their
            // index.
            qftl_btu_put_blocks(fi, 1, pbn);
            *e = map_update_entry{};
            continue;
        }
        btu_trans_lock_lbn(fi, ns, lbn);
        u32 old_cls = 0, old_attr = 0;
        // One look-up under the lock yields both the old mapping for the log and the old class,
        // which the limit check below needs. It must precede the write that overwrites them.
        btu_trans_get_entry(fi, ns, lbn, get_old_parr_buf_from_index(fi, first + k), &old_attr,
                            &old_cls);
        const u32 attr = attrs ? attrs[k] : 0;
        if (old_cls == 1 && cls != 1)
            printk(KERN_ALERT "%s:%d Invalid insert on %d:%lld->%x old attr %d; cond %d attr %d\n",
                   __func__, __LINE__, (int)ns, (long long)lbn, pbn, (int)old_cls, (int)cls,
                   (int)attr);
        // Only a block that newly enters class 1 adds to the count, so one already in class 1 may
        // be rewritten at the limit. With a capacity of 1000 and a count of 1000, a new class 1
        // block is stored as class 3 instead. The data is still mapped; `over` merely records that
        // the limit was hit.
        if ((fi->feature_flags & FTL_FEAT_QUORL) && cls == 1 && old_cls != 1 &&
            btu_ns_strict_dirty_limit(fi, ns) &&
            btu_ns_attr_fb_get(fi, ns, 1) >= btu_ns_get_dirty_capacity(fi, ns)) {
            cls = 3;
            over = true;
        }
        const int rc = btu_trans_write_map_pbn(fi, ns, lbn, pbn, TRANS_WR_STATS, cls, attr);
        if (rc) {
            // Not mapped, so not written: the block goes back, its slot stays
            // empty and the write fails rather than lose its data later.
            btu_trans_unlock_lbn(fi, ns, lbn);
            qftl_btu_put_blocks(fi, 1, pbn);
            *e = map_update_entry{};
            // The first error is kept and the batch goes on, so later entries can still be mapped
            // although the batch as a whole reports a failure.
            if (!err) err = rc;
            continue;
        }
        *e = map_update_entry{lbn, pbn, ns, attr, 0};
        *get_caller_buf_from_index(fi, first + k) = (u32)caller_class;
        count_update(fi, ns, lbn);
        btu_trans_unlock_lbn(fi, ns, lbn);
    }
    if (done) {
        // With 4 slots starting at index 10, the completion sits on slot 13, so it stands behind
        // the whole batch.
        map_update_cb *last = get_cb_buf_from_index(fi, first + slots - 1);
        last->done = done, last->arg = done_arg;
        // A failed mapping outranks a full dirty cache, as its data was not stored. The -ENOSPC
        // case travels only this way: a caller without `done` is not told of it.
        last->status = err ? err : over ? -ENOSPC : 0;
    }
    put_map_buffer(fi, nullptr);
    // With a completion the error is delivered through its status, and returning it as well would
    // make the caller handle one failure twice.
    return done ? 0 : err;
}

void delete_map_done(void *waiter, int status) { waiter_done(waiter, status, true); }
void barrier_map_update_done(void *waiter, int status) { waiter_done(waiter, status, false); }

// The ring before the block's lock, as an update takes them: an unmapped
// block takes no slot, one unmapped meanwhile leaves a cleared slot.
int qftl_btu_delete_map(ftl_instance *fi, u32 ns, u64 lbn, int wait, int caller_class)
{
    // Log space is reserved before any lock is taken. On failure nothing has been touched yet, so
    // the error can be returned as it is.
    int rc = btu_mtlog_reserve_entries(fi, 1, caller_class);
    if (rc) return rc;
    map_waiter w;
    u32 pbn = 0, first;
    // This first look only decides whether a slot is worth taking. The block's lock is dropped
    // again before the ring is entered, which keeps the lock order but lets the mapping change in
    // between; hence the second look under both.
    btu_trans_lock_lbn(fi, ns, lbn);
    rc = qftl_btu_read_map_pbn(fi, ns, lbn, &pbn, nullptr);
    btu_trans_unlock_lbn(fi, ns, lbn);
    // A slot taken is reaped, cleared or not: its entry goes back then.
    if (rc) btu_mtlog_return_entries(fi, 1, caller_class, 1);
    if (!rc) {
        (void)get_map_buffer(fi, &first, 1, nullptr);
        btu_trans_lock_lbn(fi, ns, lbn);
        if (!(rc = qftl_btu_read_map_pbn(fi, ns, lbn, &pbn, nullptr))) {
            *get_map_buf_from_index(fi, first) = map_update_entry{lbn, 1, ns, 0, 0};
            *get_old_parr_buf_from_index(fi, first) = pbn;
            *get_caller_buf_from_index(fi, first) = (u32)caller_class;
            map_update_cb *cb = get_cb_buf_from_index(fi, first);
            // The callback is attached only once the second look has found a mapping. If that look
            // fails, `rc` is non-zero and the return below skips the wait, which nothing would
            // end.
            if (wait) cb->done = delete_map_done, cb->arg = &w;
        }
        btu_trans_unlock_lbn(fi, ns, lbn);
        put_map_buffer(fi, nullptr);
    }
    // Both looks report an unmapped block as -EINVAL. Without `wait`, 0 means only that the delete
    // has been queued; with it, the result is the status handed to the callback.
    return rc ? -EINVAL : wait ? waiter_wait(&w) : 0;
}

void qftl_btu_mtlog_barrier(ftl_instance *fi)
{
    // Without a metadata log nothing is queued and nothing would wake it.
    if (!fi->mod[FTL_MOD_MTLOG]) return;
    map_waiter w;
    (void)btu_mtlog_reserve_entries(fi, 1);
    // This event must wake the log: the caller sleeps until its slot is completed, and without a
    // wake-up it would depend on some later batch to get it moving.
    queue_event(fi, SPECIAL_LBN_BARRIER, 0, 3, barrier_map_update_done, &w, true);
    (void)waiter_wait(&w);
}

// ---- segment events
int qftl_btu_update_usb_segment_map(ftl_instance *fi, u32 pbn, map_update_done_fn done,
                                    void *done_arg, int caller_class)
{
    // The event names a segment by its first block, so any block inside it will do as input. With
    // a shift of 10 and 1024 blocks per segment, block 2500 is in segment 2 and gives 2048.
    const u32 first = (pbn >> fi->seg_shift) * fi->blks_per_seg;
    return queue_event(fi, SPECIAL_LBN_USB_SEG, first, caller_class, done, done_arg, true);
}

// Raid-parity events go with the next batch: no wake-up.
int qftl_btu_update_raid15_map(ftl_instance *fi, u32 value, int caller_class)
{
    return queue_event(fi, SPECIAL_LBN_RAID15, value, caller_class, nullptr, nullptr, false);
}
int qftl_btu_mark_raid55_map(ftl_instance *fi, u32 value, int caller_class)
{
    return queue_event(fi, SPECIAL_LBN_RAID55, value, caller_class, nullptr, nullptr, false);
}
int btu_write_del_seg_log(ftl_instance *fi, u32 value, int caller_class)
{
    // Unlike the neighbouring events, this one reserves its own log entry, and nothing is queued
    // if that fails.
    const int rc = btu_mtlog_reserve_entries(fi, 1);
    return rc ? rc : queue_event(fi, SPECIAL_LBN_DEL_SEG, value, caller_class, nullptr, nullptr, true);
}
int qftl_btu_set_gc_segment_map(ftl_instance *fi, u32 value, int caller_class)
{
    return queue_event(fi, SPECIAL_LBN_GC_SEG, value, caller_class, nullptr, nullptr, true);
}
int qftl_btu_set_data_segment_map(ftl_instance *fi, u32 value, int caller_class)
{
    return queue_event(fi, SPECIAL_LBN_DATA_SEG, value, caller_class, nullptr, nullptr, true);
}

// ---- block locks and sector-level maps
void qftl_lock_lbn(ftl_instance *fi, u32 ns, u64 lbn) { btu_trans_lock_lbn(fi, ns, lbn); }
void qftl_unlock_lbn(ftl_instance *fi, u32 ns, u64 lbn) { btu_trans_unlock_lbn(fi, ns, lbn); }
void qftl_init_map_seq(ftl_instance *fi, u32 ns, u64 lbn, u32 seq)
{
    btu_init_map_seq(fi, ns, lbn, seq);
}
int qftl_init_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 cls, u32 *base_pbn, u32 *seq,
                         u32 *ec, u32 *new_entry, u32 mount)
{
    return btu_trans_init_map_sector(fi, ns, lbn, cls, base_pbn, seq, ec, new_entry, (u8)mount);
}
int qftl_write_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 cls, u32 sect_attr,
                          u32 base_pbn, u32 ec, u32 sector, u64 psn)
{
    return btu_trans_write_map_sector(fi, ns, lbn, base_pbn, cls, sect_attr, ec, sector, psn);
}
int qftl_map_sector_drop_ref(ftl_instance *fi, u32 ns, u64 lbn, u32 base_pbn, u32 ec)
{
    return btu_trans_map_sector_drop_ref(fi, ns, lbn, base_pbn, ec);
}
void qftl_wait_for_l4_seq_rollover(ftl_instance *fi, u32 ns, u64 lbn)
{
    btu_trans_wait_for_l4_seq_rollover(fi, ns, lbn);
}
void qftl_do_upcalls_if_needed(ftl_instance *fi, u32 n) { btu_do_upcalls_if_needed(fi, n, 0); }

// ---- write-block allocation
int qftl_btu_alloc_blocks(ftl_instance *fi, u32 count, u32 *pbn, alloc_pool_set *aps, int slot,
                          int alloc_type, int mode, int *forced_commit, u32 *result_flags,
                          int *skipped, int *target_count, int caller_class)
{
    // Allocation is refused up front on a read-only instance, before any output is written, so
    // callers must not read `pbn` or the flags after -EROFS.
    return btu_is_readonly(fi) ? -EROFS
                               : btu_alloc_blocks(fi, count, pbn, aps, slot, alloc_type, mode,
                                                  forced_commit, result_flags, skipped,
                                                  target_count, caller_class);
}
int qftl_btu_try_alloc_blocks(ftl_instance *fi, u32 count, u32 *pbn, alloc_pool_set *aps,
                              int slot, int alloc_type, int mode, int *forced_commit,
                              int *skipped, int *target_count, int caller_class)
{
    return btu_is_readonly(fi) ? -EROFS
                               : btu_try_alloc_blocks(fi, count, pbn, aps, slot, alloc_type, mode,
                                                      forced_commit, skipped, target_count,
                                                      caller_class);
}
void qftl_btu_commit_alloc(ftl_instance *fi, alloc_pool_set *aps) { btu_commit_alloc(fi, aps); }
void qftl_btu_put_blocks(ftl_instance *fi, int count, u32 pbn) { btu_put_blocks(fi, count, pbn); }
int qftl_btu_get_gc_credits_for_deactivated_seg(ftl_instance *fi, int count)
{
    return btu_get_gc_credits_for_deactivated_seg(fi, count);
}
void qftl_notify_bad_blocks(ftl_instance *fi, u32 pbn) { btu_notify_bad_blocks(fi, pbn); }
u32 qftl_btu_set_usb_alloc_data(ftl_instance *fi, u32 pbn) { return btu_set_usb_alloc_data(fi, pbn); }
void qftl_btu_set_seg_data_target(ftl_instance *fi, u32 pbn) { btu_set_seg_data_target(fi, seg_of(fi, pbn)); }
void qftl_btu_set_seg_gc_target(ftl_instance *fi, u32 pbn) { btu_set_seg_gc_target(fi, seg_of(fi, pbn)); }

// ---- segment references
int qftl_btu_get_seg_reference(ftl_instance *fi, u32 pbn, int kind)
{
    return btu_get_seg_reference(fi, pbn, kind);
}
void qftl_btu_put_seg_reference(ftl_instance *fi, u32 pbn, int n) { btu_put_seg_reference(fi, pbn, n); }
int qftl_btu_read_seg_reference(ftl_instance *fi, u32 pbn) { return btu_read_seg_reference(fi, pbn); }
void qftl_btu_get_seg_bb_reference(ftl_instance *fi, u32 pbn, int n)
{
    btu_get_seg_bb_reference(fi, pbn, n);
}
void qftl_btu_put_seg_bb_reference(ftl_instance *fi, u32 pbn, int n)
{
    btu_put_seg_bb_reference(fi, pbn, n);
}
// Takes a segment index, whereas the get and put above take a block number. The index is shifted
// up to the segment's first block: segment 3 with a shift of 10 becomes block 3072. Passing a
// block number here would usually trip the assertion.
int qftl_btu_read_seg_bb_reference(ftl_instance *fi, u32 seg)
{
    FMM_ASSERT(seg < fi->total_segs);
    return btu_read_seg_bb_reference(fi, seg << fi->seg_shift);
}

// ---- bad-block work and credits
// The block device's context travels as the first value; the callbacks get
// the values back as queued.
int qftl_add_badblock_work_read_retry(ftl_instance *fi, u16 tag, int urgent, u64 a0, u32 a1, u64 a2,
                                      u32 a3, u64 a4, u32 a5, u64 a6, u32 a7)
{
    return add_badblock_work_read_retry(bbh_of(fi), tag, urgent, a0, a1, a2, a3, a4, a5, a6, a7);
}
// Reads may be resubmitted on a read-only instance, so there is no check as in the write variant.
// The unnamed argument is ignored.
int qftl_add_badblock_work_read_resubmit(ftl_instance *fi, void *ctx, u32 pbn, u32 a, u32,
                                         int urgent)
{
    return add_badblock_work_read_resubmit(bbh_of(fi), BBH_ORIGIN_READ, (u64)(uintptr_t)ctx, pbn,
                                           urgent, a);
}
int qftl_add_badblock_work_write_resubmit(ftl_instance *fi, void *ctx, u32 pbn, u32 a, u32 b,
                                          int urgent)
{
    if (btu_is_readonly(fi)) return -EROFS;
    return add_badblock_work_write_resubmit(bbh_of(fi), BBH_ORIGIN_HOST_WRITE,
                                            (u64)(uintptr_t)ctx, pbn, a, urgent, b, 0, 0, 0);
}
int qftl_add_badblock_work_realign(ftl_instance *fi, void *ctx, u32 pbn, u32 col_mask,
                                   u32 status01, u32 value, int urgent)
{
    if (btu_is_readonly(fi)) return -EROFS;
    // One bad-block reference is taken for each column set in the mask: a mask of 0b0101 takes 2.
    // The count is kept so that a failure gives back exactly as many.
    const int n = __builtin_popcount(col_mask);
    // Two 16-bit statuses arrive packed in one word, the low half for the first plane: 0x00050003
    // gives 3 and 5. The remaining planes get 0.
    const u16 st[BBH_MAX_PLANES] = {(u16)status01, (u16)(status01 >> 16), 0, 0};
    // The references are taken before the work is queued, because the work may start as soon as it
    // is on the queue and the segment has to be held by then.
    qftl_btu_get_seg_bb_reference(fi, pbn, n);
    const int rc =
        add_badblock_work_realign(bbh_of(fi), (u64)(uintptr_t)ctx, pbn, col_mask, value, st, urgent);
    if (rc) qftl_btu_put_seg_bb_reference(fi, pbn, n);
    return rc;
}
// Already queued (-17) is done as far as the caller goes.
int qftl_add_badblock_work_relocate(ftl_instance *fi, u32 pbn, u32 value, u32 status, int urgent)
{
    if (btu_is_readonly(fi)) return -EROFS;
    qftl_btu_get_seg_bb_reference(fi, pbn, 1);
    const int rc = add_badblock_work_relocate(bbh_of(fi), pbn, RELOCATE, value, (u16)status, urgent);
    if (!rc) return 0;
    // A duplicate gives its reference back too. The item already on the queue was added with a
    // reference of its own, and keeping a second would leave the segment's count too high for
    // good.
    qftl_btu_put_seg_bb_reference(fi, pbn, 1);
    return rc == -EEXIST ? 0 : rc;
}
int qftl_get_badblock_credit(ftl_instance *fi) { return get_badblock_credit(bbh_of(fi)); }
void qftl_put_badblock_credit(ftl_instance *fi) { put_badblock_credit(bbh_of(fi)); }
void qftl_btu_update_err_stats(ftl_instance *fi, u32 status, u32 kind)
{
    btu_update_err_stats(fi, status, (u8)kind);
}
int qftl_fixup_err_sb(ftl_instance *fi, superbuf *sb) { return btu_read_resubmit(fi, sb); }

// ---- callbacks of the block device
void qftl_register_force_commit_callback(ftl_instance *fi, qftl_force_commit_fn fn, void *arg)
{
    // Callers glance at the callback without the semaphore before taking
    // it (most have nothing open to commit), and look again under it.
    down(&fi->force_commit_sem);
    // The argument is stored before the function, and the release store keeps that order, so a
    // reader that loads the function with acquire also sees its argument. Taking the semaphore can
    // sleep, so registering needs a context that allows it.
    __atomic_store_n(&fi->force_commit_arg, arg, __ATOMIC_RELAXED);
    __atomic_store_n(&fi->force_commit, fn, __ATOMIC_RELEASE);
    up(&fi->force_commit_sem);
}
// Clearing goes through the same semaphore, so it waits for a caller that is holding it, and later
// callers find a null function when they look again.
void qftl_unregister_force_commit_callback(ftl_instance *fi) { qftl_register_force_commit_callback(fi, nullptr, nullptr); }
void qftl_register_resubmit_callback(ftl_instance *fi, bbh_read_resubmit_fn rd,
                                     bbh_write_resubmit_fn wr)
{
    badblock_register_resubmit_callback(bbh_of(fi), rd, wr);
}
void qftl_register_realign_callback(ftl_instance *fi, bbh_realign_fn fn)
{
    badblock_register_realign_callback(bbh_of(fi), fn);
}
void qftl_register_read_retry_callback(ftl_instance *fi, bbh_read_retry_fn fn)
{
    badblock_register_read_retry_callback(bbh_of(fi), fn);
}
void qftl_unregister_resubmit_callback(ftl_instance *fi) { badblock_unregister_resubmit_callback(bbh_of(fi)); }
void qftl_unregister_realign_callback(ftl_instance *fi) { badblock_unregister_realign_callback(bbh_of(fi)); }
void qftl_unregister_read_retry_callback(ftl_instance *fi)
{
    badblock_unregister_read_retry_callback(bbh_of(fi));
}

// ---- alternates
int qftl_btu_alloc_alt_wb(ftl_instance *fi, u32 pool, int a, int b)
{
    return btu_allocate_alt_wb(fi, pool, a, b);
}
int qftl_btu_get_cur_alt_wb(ftl_instance *fi, u32 row, u32 col, u32 *wb)
{
    return btu_get_current_alt_wb(fi, row, col, wb);
}

// Maps a write-block status to the alternates that have to be allocated. A status that calls for
// none returns 0, the same as success.
int qftl_pool_change_alternates(ftl_instance *fi, u32 pool, u32 status)
{
    // Only the low 12 bits select the case, so 0x1123 is compared as 0x123 and the higher bits
    // have no effect.
    const u32 st = status & 0xFFFu;
    if (st == BLK_EWT_ALT1_USED) return qftl_btu_alloc_alt_wb(fi, pool, 0, 1);
    if (st != BLK_EWT_ALT2_USED && st != BLK_EWT_WRITE_FAIL) return 0;
    // These two statuses need two allocations in this order. The second is tried only if the first
    // succeeded, and the first error is what the caller gets.
    const int rc = qftl_btu_alloc_alt_wb(fi, pool, 0, 0);
    return rc ? rc : qftl_btu_alloc_alt_wb(fi, pool, 1, 1);
}

} // namespace ncxv3
