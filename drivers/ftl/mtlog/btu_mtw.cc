// The metadata-log writer: takes the ring's updates in order, packs them into
// CRC'd records with a running sequence, writes them (btu_mtw_seg.cc),
// applies them once written, retires the slots, runs their upcalls and gives
// the credits back; serves retention and commit requests; at its end hands
// every entry never written back with -19.
#include <cstring>

#include "btu_mseg.h"
#include "btu_gc.h"
#include "btu_mtseg.h"
#include "btu_trans.h"
#include "fmm_log.h"
#include "btu_fseg.h"
#include "ftl_standin.h"
#include "plat/clock.h"
#include "plat/fault.h"
#include "plat/sched.h"
#include "qftl_facade.h"
#include "tsr_crc32.h"

namespace ncxv3
{
// Runs the thread that turns ring slots into log records. Each round takes every waiting slot,
// packs the entries into the stage buffer, submits the records, and has mt_apply_batch decode them
// again to update the reverse map. Upcalls are queued per stage, while the slots are retired once
// for the whole batch. Retention and commit requests arrive as bits in retention_req and are
// served after the batch, so that they cover what was queued before them. A fatal error turns the
// instance read-only and ends the main loop, but the thread stays to answer requests until it is
// stopped. When set, this hook takes the place of the real write.
mtlog_write_seam_fn mtlog_write_seam = nullptr;

namespace
{
// Together with ns_mode this picks one of four entry layouts; build and decode must agree on both
// answers.
bool keeps_attrs(const ftl_instance *fi)
{
    return (fi->feature_flags & (FTL_FEAT_DATTR1 | FTL_FEAT_DATTR2)) != 0;
}

bool ns_mode(const ftl_instance *fi)
{
    return (fi->feature_flags & FTL_FEAT_SPARSE) != 0;
}

bool is_special(u64 key, u32 ns)
{
    return ns == 0 && (s64)key >= -9 && (s64)key <= -3;
}

mtlog_ctx *must(ftl_instance *fi)
{
    mtlog_ctx *c = mtlog_of(fi);
    FMM_ASSERT(c);
    return c;
}

u64 us_cycles(u64 us)
{
    return vmk_TimerUSToTC(us);
}

// The segment age beyond which a retention pass moves the log on: the
// garbage collector's retention table, by the segment's erase count.
u32 age_threshold(ftl_instance *fi, u32 ec)
{
    return get_age_threshold(&fi->gc, ec);
}
} // namespace

// ---- records
u32 mtlog_rec_size(const ftl_instance *fi)
{
    return ns_mode(fi) ? 64u : 32u;
}

// Follows from payload size over entry size: a 32-byte record has 16 payload bytes, for two 8-byte
// entries or one of 16 with attributes; a 64-byte record has 48, for three of 16 or two of 24.
// Callers size their arrays for the largest answer, 3.
u32 mtlog_rec_entries(const ftl_instance *fi)
{
    if (ns_mode(fi)) return keeps_attrs(fi) ? 2u : 3u;
    return keeps_attrs(fi) ? 1u : 2u;
}

void mtlog_record_build(ftl_instance *fi, void *rec, u64 seq, const map_update_entry *e, u32 n)
{
    const u32 sz = mtlog_rec_size(fi);
    FMM_ASSERT(n <= mtlog_rec_entries(fi));
    auto *r = static_cast<metalog_record *>(rec);
    // Clears only sz bytes, since a 32-byte record is smaller than the struct and the next record
    // follows directly in the stage. Unused entries stay zero and are covered by the CRC.
    memset(r, 0, sz);
    r->count = n;
    r->seq = seq;
    u8 *p = r->payload;
    const bool a = keeps_attrs(fi);
    for (u32 i = 0; i < n; i++) {
        if (!ns_mode(fi) && !a) {
            // The key is cut to 32 bits and the namespace is not stored. A special key of -3
            // becomes 0xFFFFFFFD, which the decoder widens again.
            const mtlog_ent32 x{(u32)e[i].lbn, e[i].pbn};
            memcpy(p + i * sizeof(x), &x, sizeof(x));
        } else if (!ns_mode(fi)) {
            const mtlog_ent32a x{(u32)e[i].lbn, e[i].pbn, e[i].attr, 0};
            memcpy(p + i * sizeof(x), &x, sizeof(x));
        } else if (!a) {
            const mtlog_ent64 x{e[i].lbn, e[i].ns, e[i].pbn};
            memcpy(p + i * sizeof(x), &x, sizeof(x));
        } else {
            const mtlog_ent64a x{e[i].lbn, e[i].ns, e[i].pbn, e[i].attr, 0};
            memcpy(p + i * sizeof(x), &x, sizeof(x));
        }
    }
    // Comes last because it covers the count, the sequence and the payload; only the CRC field
    // itself is left out.
    r->crc = tsr_crc32_le(fi->seed, reinterpret_cast<const u8 *>(r) + 4, sz - 4);
}

int mtlog_record_decode(ftl_instance *fi, const void *rec, u64 *seq, map_update_entry *out, u32 *n)
{
    const u32 sz = mtlog_rec_size(fi);
    metalog_record r;
    memcpy(&r, rec, sz);
    // The count is checked as well as the CRC because it bounds the writes into out. On -EBADMSG
    // none of the outputs has been touched.
    if (r.crc != tsr_crc32_le(fi->seed, reinterpret_cast<const u8 *>(&r) + 4, sz - 4) ||
        r.count > mtlog_rec_entries(fi))
        return -EBADMSG;
    *seq = r.seq;
    *n = r.count;
    const bool a = keeps_attrs(fi);
    // Without a block size the limit is the largest u64, so no key is taken for a special one.
    const u64 last = fi->blk_size ? fi->lsize / fi->blk_size - 1 : ~0ull;
    for (u32 i = 0; i < r.count; i++) {
        map_update_entry &e = out[i];
        e = map_update_entry{};
        if (!ns_mode(fi)) {
            mtlog_ent32a x{};
            // The short layout is the leading part of the long one, so a single zeroed struct
            // serves both sizes.
            memcpy(&x, r.payload + i * (a ? 16 : 8), a ? 16 : 8);
            // On a device of 1000 blocks last is 999: key 500 stays as it is, while 0xFFFFFFFD
            // lies beyond it and is sign-extended to -3.
            e.lbn = x.key > last ? (u64)(s64)(s32)x.key : x.key;
            e.pbn = x.pbn;
            e.attr = a ? x.attr : 0;
        } else {
            mtlog_ent64a x{};
            memcpy(&x, r.payload + i * (a ? 24 : 16), a ? 24 : 16);
            e.lbn = x.lbn;
            e.ns = x.ns;
            e.pbn = x.pbn;
            e.attr = a ? x.attr : 0;
        }
    }
    return 0;
}

// ---- applying a written batch
namespace
{
// The allocation reference of a written block goes, and its pending bit
// when the map still holds it.
void settle_lbn(ftl_instance *fi, const map_update_entry &e)
{
    // The lock keeps the map entry from changing between the comparison and the clearing of the
    // bit.
    btu_trans_lock_lbn(fi, e.ns, e.lbn);
    if (btu_trans_bitmap_is_lbn_set(fi, e.ns, e.lbn)) {
        u32 raw = 0, attr = 0, cls = 0;
        btu_trans_get_entry(fi, e.ns, e.lbn, &raw, &attr, &cls);
        u32 cur = raw;
        // With the top bit set, the raw value is not the block itself, which has to be looked up.
        if (raw & 0x80000000u) btu_trans_get_orig_pbn(fi, raw, &cur);
        // If the lbn was written to block 100 and then to 200, applying the first update finds 200
        // and leaves the bit alone; applying the second clears it.
        if (cur == e.pbn) btu_trans_bitmap_unset_lbn(fi, e.ns, e.lbn);
    }
    btu_trans_unlock_lbn(fi, e.ns, e.lbn);
    // Done even when the map has moved on: the reference belongs to this update's block, not to
    // the map entry.
    qftl_btu_put_blocks(fi, 1, e.pbn);
}

int apply_entry(ftl_instance *fi, mtlog_ctx *c, const map_update_entry &e, u32 old)
{
    metalog_map_ring *r = c->ring;
    // This is what a slot looks like when it was claimed and never filled, since get_map_buffer
    // zeroes it; it is counted and otherwise ignored.
    if (!e.lbn && !e.ns && !e.pbn) {
        __atomic_add_fetch(&r->rmap_empty, 1ull, __ATOMIC_RELAXED);
        return 0;
    }
    // An instance built without maps (the ring alone) logs and retires.
    if (e.pbn == 0 || !fi->mod[FTL_MOD_TRANS]) return 0;
    // A delete that finds the key moved on has nothing to do: only a
    // failure is an error.
    if (e.pbn == 1) return btu_trans_delete_one_lbn(fi, e.ns, e.lbn, old, 0x20) < 0 ? -EIO : 0;
    // For this key pbn names the segment whose reverse-map node goes, so it must be handled before
    // btu_rmap_add would add it.
    if (e.lbn == SPECIAL_LBN_DEL_SEG && e.ns == 0) {
        const int rc = btu_rmap_del_node(fi, e.pbn);
        if (!rc) c->rmap_deleted++;
        return rc;
    }
    // Marks the segment's role and then carries on: the event is still added to the reverse map
    // below.
    if ((fi->feature_flags & FTL_FEAT_TAZO) && e.ns == 0) {
        if (e.lbn == SPECIAL_LBN_GC_SEG) qftl_btu_set_seg_gc_target(fi, e.pbn);
        if (e.lbn == SPECIAL_LBN_DATA_SEG) qftl_btu_set_seg_data_target(fi, e.pbn);
    }
    const int rc = btu_rmap_add(fi, e.pbn, e.ns, e.lbn, e.attr, 0, old);
    if (rc) return rc;
    __atomic_add_fetch(&r->rmap_adds, 1ull, __ATOMIC_RELAXED);
    if (!is_special(e.lbn, e.ns)) settle_lbn(fi, e);
    return 0;
}
} // namespace

void mt_apply_batch(ftl_instance *fi, const u8 *recs, u32 bytes, u32 first_slot)
{
    // Works from the records but needs the slots too, for the old blocks and for reporting errors.
    // Records must be packed in slot order: with first_slot 10 and records of 2, 2 and 1 entries,
    // they belong to slots 10-11, 12-13 and 14.
    mtlog_ctx *c = must(fi);
    metalog_map_ring *r = c->ring;
    const u32 sz = mtlog_rec_size(fi);
    u32 slot = first_slot;
    bool first = true;
    for (u32 o = 0; o + sz <= bytes; o += sz) {
        map_update_entry e[3];
        u64 seq = 0;
        u32 n = 0;
        // Built by this thread a moment ago: a bad record is our own fault.
        FMM_ASSERT(mtlog_record_decode(fi, recs + o, &seq, e, &n) == 0);
        // write_batch numbers its next stage from here, so the sequence moves on with records that
        // were applied.
        c->last_seq = seq;
        // Stamped once per segment, by the first record of the first batch applied while the
        // segment is current.
        if (first && c->cur && c->cur->first_seq == MTLOG_NO_SEQ) c->cur->first_seq = seq;
        first = false;
        for (u32 i = 0; i < n; i++) {
            const u32 k = (slot + i) % r->slots;
            const int rc = apply_entry(fi, c, e[i], r->old_pbn[k]);
            if (!rc) continue;
            FMM_LOG(c->dbg, 3, 'E', 8, "Error updating reverse map %u %u %llu ret %d\n", e[i].pbn,
                    e[i].ns, (unsigned long long)e[i].lbn, rc);
            // What was not applied is reported to its producers.
            for (u32 j = i; j < n; j++)
                r->cb[(slot + j) % r->slots].status = rc;
            break;
        }
        // Failed entries count as well, so that slot stays in step with the records that follow.
        c->maps_written += n;
        slot += n;
    }
}

// ---- the writer thread
namespace
{
bool ring_empty(mtlog_ctx *c)
{
    // Reads the published copy without the ring lock; slots released by put_map_buffer_nowakeup do
    // not show here until a later put.
    return READ_ONCE(c->mtw.word) == 0;
}

// Something to reap: the oldest slot's upcall has run (its runner wakes us).
bool reap_ready(mtlog_ctx *c)
{
    // The count alone is not enough: if a later slot finished first, the writer would find work,
    // reap nothing and loop without sleeping.
    return __atomic_load_n(&c->awaiting_reap, __ATOMIC_ACQUIRE) &&
           __atomic_load_n(&c->ring->cb[c->reap_idx % c->ring->slots].done_flag, __ATOMIC_ACQUIRE);
}

bool retention_asked(mtlog_ctx *c)
{
    return READ_ONCE(c->retention_req) || READ_ONCE(c->retention_pending);
}

bool has_work(mtlog_ctx *c)
{
    // Serves both as the check before sleeping and as the wait condition, so whoever wakes the
    // writer must first make one of these terms true.
    return __atomic_load_n(&c->force_wake, __ATOMIC_RELAXED) > 0 || !ring_empty(c) ||
           reap_ready(c) || __atomic_load_n(&c->pending_upcalls, __ATOMIC_ACQUIRE) ||
           retention_asked(c) || kthread_should_stop();
}

void force_wake_window(mtlog_ctx *c)
{
    if (__atomic_load_n(&c->force_wake, __ATOMIC_RELAXED) <= 0) return;
    const u64 now = get_cycles(), ts = __atomic_load_n(&c->force_wake_ts, __ATOMIC_RELAXED);
    // A stamp newer than the clock reading counts as age 0 instead of wrapping to a huge value.
    const u64 age = now > ts ? now - ts : 0;
    // While force_wake is positive the thread does not sleep. Below 50 us it simply goes on, at 60
    // us it yields and keeps the count, and at 80 us the count is dropped so that it can sleep
    // again.
    if (age > us_cycles(74)) {
        __atomic_store_n(&c->force_wake, 0, __ATOMIC_RELAXED);
        c->force_wake_expiries++;
    } else if (age >= us_cycles(50)) {
        c->force_wake_yields++;
        cond_resched();
    }
}

void reset_stage(mtlog_ctx *c)
{
    c->stage_start = c->stage_wr = c->stage;
}

void serve_retention(ftl_instance *fi, mtlog_ctx *c)
{
    // Taking and clearing the bits in one step means that a request raised during this pass stays
    // set for the next. Bit 1 asks for a plain pass, 2 forces a commit, and 4 asks for
    // retention_done.
    const u32 req = __atomic_exchange_n(&c->retention_req, 0u, __ATOMIC_ACQ_REL);
    const u32 pending = __atomic_exchange_n(&c->retention_pending, 0u, __ATOMIC_ACQ_REL);
    const bool forced = (req & 0x2u) || pending;
    if (!btu_is_readonly(fi)) {
        bool ok = true;
        if (c->cur && c->cur->seg) {
            segment_descriptor *sd = c->cur->seg;
            const u32 age = btu_seg_age(fi, sd->hdr.erase_time);
            // A plain pass commits only when the current segment is older than its threshold; a
            // forced one does so at any age.
            if (forced || age > age_threshold(fi, sd->hdr.erase_count)) {
                ok = mt_commit_pending_and_handle_failure(fi, 1) == 0;
                if (ok) reset_stage(c);
            }
        }
        // Also reached when nothing had to be committed; only a failed commit leaves the collapse
        // side asleep.
        if (ok) mt_wake_collapse(c);
    }
    // Counted even when read-only or after a failed commit, so that waiters are released; being
    // woken therefore says nothing about success.
    __atomic_fetch_add(&c->ret_served, 1ull, __ATOMIC_RELEASE);
    if (req & 0x4u) __atomic_store_n(&c->retention_done, 1u, __ATOMIC_RELEASE);
    wake_up_all(&c->retention_wq);
}

void fatal(ftl_instance *fi, int rc)
{
    // An instance that is already read-only keeps its first reason.
    if (btu_is_readonly(fi)) return;
    char why[48];
    snprintf(why, sizeof(why), "Mtlog fatal error %d", rc);
    btu_set_readonly(fi, why);
}

// One batch: every unconsumed entry, in records, written a staging buffer
// at a time. 0, -30, or the fatal error that ends the writer.
int write_batch(ftl_instance *fi, mtlog_ctx *c)
{
    u32 front = 0, m = 0;
    if (get_write_buffer(fi, &front, &m)) return 0;
    metalog_map_ring *r = c->ring;
    const u32 sz = mtlog_rec_size(fi), per = mtlog_rec_entries(fi);
    u32 consumed = 0, written = 0;
    int result = 0, worst = 0;
    c->stage_first_slot = front;
    for (;;) {
        u64 seq = c->last_seq + 1;
        while (consumed < m && c->stage_wr + sz <= c->stage_end) {
            map_update_entry e[3];
            // The last record may be partly filled: 5 entries at 2 per record give 2, 2 and 1.
            const u32 n = m - consumed < per ? m - consumed : per;
            for (u32 i = 0; i < n; i++)
                e[i] = r->entry[(front + consumed + i) % r->slots];
            mtlog_record_build(fi, c->stage_wr, seq++, e, n);
            c->stage_wr += sz;
            consumed += n;
        }
        const u32 bytes = (u32)(c->stage_wr - c->stage_start);
        if (!bytes && consumed < m) {
            // A stage too small for one record (no log geometry) fails the
            // batch instead of writing nothing for ever.
            for (u32 i = written; i < m; i++)
                r->cb[(front + i) % r->slots].status = -EINVAL;
            // Only the part not yet queued: slots of earlier stages were queued in their own
            // round, and a second time would move the upcall index past the real slots.
            mt_queue_upcalls(fi, m - written);
            fatal(fi, -EINVAL);
            FMM_LOG(c->dbg, 3, 'E', 8, "Mtlog fatal error %d\n", -EINVAL);
            put_write_buffer(fi, front, m, -EINVAL);
            return -EINVAL;
        }
        result = mtlog_write_seam
                     ? mtlog_write_seam(fi, c->stage_start, bytes, c->stage_first_slot)
                     : mt_issue_dw_request(fi, c->stage_start, bytes, c->stage_first_slot);
        if (mtlog_write_seam && !result)
            mt_apply_batch(fi, c->stage_start, bytes, c->stage_first_slot);
        if (result)
            for (u32 i = written; i < consumed; i++)
                r->cb[(front + i) % r->slots].status = result;
        const s32 fw = __atomic_load_n(&c->force_wake, __ATOMIC_RELAXED);
        if (fw > 0) {
            // Lowers the count by the entries written, but not below zero: 5 written against 3
            // takes off 3, against 8 leaves 3. Subtracting, not storing, keeps requests that
            // arrive meanwhile.
            const s32 d = (s32)(consumed - written) < fw ? (s32)(consumed - written) : fw;
            __atomic_fetch_sub(&c->force_wake, d, __ATOMIC_RELAXED);
        } else if (fw < 0) {
            FMM_LOG(c->dbg, 3, 'E', 8, "Force wake pending counter is negative(val=%d)\n", fw);
        }
        // Must follow the status stores above, as another thread may run these callbacks at once.
        mt_queue_upcalls(fi, consumed - written);
        // -EROFS does not end the writer: later batches still go through, so that their producers
        // get an answer. Of several fatal errors the first is returned.
        if (result && result != -EROFS) {
            fatal(fi, result);
            FMM_LOG(c->dbg, 3, 'E', 8, "Mtlog fatal error %d\n", result);
            if (!worst) worst = result;
        }
        (void)mt_reap_upcalls(fi);
        if (consumed == m) {
            // A partly filled stage is continued: after two 32-byte records the next batch starts
            // at byte 64. Only a stage filled to its end starts over.
            if (c->stage_wr == c->stage_end)
                reset_stage(c);
            else
                c->stage_start = c->stage_wr;
            put_write_buffer(fi, front, m, worst ? worst : result);
            return worst ? worst : result;
        }
        reset_stage(c);
        // The stage was full with entries left, so the next round's records begin at a later slot:
        // front 90 and 20 consumed in a ring of 100 gives slot 10.
        c->stage_first_slot = (front + consumed) % r->slots;
        written = consumed;
    }
}

// Commits what is open, then hands every entry never written back (-19).
void btu_finish_mt_update(ftl_instance *fi, mtlog_ctx *c)
{
    if (!mtlog_write_seam) {
        const int rc = mt_finish_pairs(fi);
        if (rc)
            FMM_LOG(c->dbg, 3, 'E', 8, "Pending metalog delayed-write flush failed with err %d\n",
                    rc);
    }
    u32 front = 0, n = 0;
    // Repeats until the ring is empty, since producers may add slots while callbacks run. The
    // nonzero status keeps put_write_buffer from releasing old blocks for updates that were never
    // logged.
    while (!get_write_buffer(fi, &front, &n)) {
        // Bypasses the upcall queue, so these slots may be flagged before older ones whose upcalls
        // are still pending; that is why reaping waits until the end.
        mt_do_cb_write_buffer(fi, front, n, -ENODEV, 1);
        put_write_buffer(fi, front, n, -ENODEV);
    }
    // The upcalls of written entries still run; everything is reaped.
    btu_do_all_upcalls(fi);
    (void)mt_reap_upcalls(fi);
}

int mt_update_map_thread_fn(void *arg)
{
    auto *blk = static_cast<mtlog_thread_block *>(arg);
    ftl_instance *fi = blk->fi;
    mtlog_ctx *c = must(fi);
    for (;;) {
        // Upcalls run here in pairs only while the ring is empty, so new updates get written
        // before more callbacks are run.
        if (ring_empty(c)) {
            while (__atomic_load_n(&c->pending_upcalls, __ATOMIC_ACQUIRE) && ring_empty(c))
                btu_do_upcalls_if_needed(fi, 2, 1);
            (void)mt_reap_upcalls(fi);
        }
        force_wake_window(c);
        if (!has_work(c)) (void)wait_event_interruptible(blk->wq, has_work(c));
        // What was queued before a commit request is written before it is
        // served: the requester counts on the commit covering it.
        const bool ret = retention_asked(c);
        if (!ring_empty(c)) {
            const int rc = write_batch(fi, c);
            if (rc && rc != -EROFS) break;
        }
        if (ret) serve_retention(fi, c);
        // A stop request alone does not end the loop: waiting slots, unreaped slots and pending
        // upcalls are worked off first.
        if (kthread_should_stop() && ring_empty(c) &&
            !__atomic_load_n(&c->awaiting_reap, __ATOMIC_ACQUIRE) &&
            !__atomic_load_n(&c->pending_upcalls, __ATOMIC_ACQUIRE))
            break;
    }
    btu_finish_mt_update(fi, c);
    // Left early on an error: stay until asked to stop. What is queued
    // meanwhile (a barrier) is handed back at once rather than left waiting
    // for the stop.
    while (!kthread_should_stop()) {
        (void)wait_event_interruptible(blk->wq, retention_asked(c) || !ring_empty(c) ||
                                                    kthread_should_stop());
        // Still served after an error, because a caller in btu_initiate_metalog_retention would
        // otherwise wait for ever.
        if (retention_asked(c)) serve_retention(fi, c);
        if (!ring_empty(c)) btu_finish_mt_update(fi, c);
    }
    return 0;
}
} // namespace

int btu_mtlog_init_thread(ftl_instance *fi)
{
    mtlog_ctx *c = must(fi);
    FMM_ASSERT(!c->mtw.task);
    if (plat::fault_hit("ftl_mtlog_thread")) return -ENOMEM;
    return mt_create_worker_thread(fi, &c->mtw, mt_update_map_thread_fn, "ncx_mtw%s");
}

void btu_mtlog_deinit_thread(ftl_instance *fi)
{
    mtlog_ctx *c = mtlog_of(fi);
    if (!c || !c->mtw.task) return;
    // Returns only after the thread function has ended, so the final commit and the handing back
    // of slots are done by then.
    kthread_stop(c->mtw.task);
    c->mtw.task = nullptr;
}

void btu_initiate_metalog_retention(ftl_instance *fi, int commit, int wait)
{
    mtlog_ctx *c = must(fi);
    const u64 served = __atomic_load_n(&c->ret_served, __ATOMIC_ACQUIRE);
    if (commit && wait) {
        // Cleared before the request is raised. The other way round, the writer could finish and
        // set the flag first, and clearing it would then leave this caller waiting.
        __atomic_store_n(&c->retention_done, 0u, __ATOMIC_RELEASE);
        __atomic_or_fetch(&c->retention_req, 6u, __ATOMIC_ACQ_REL);
        wake_up_interruptible(&c->mtw.wq);
        wait_event(c->retention_wq, __atomic_load_n(&c->retention_done, __ATOMIC_ACQUIRE));
        return;
    }
    // A plain waiter has no flag of its own and watches ret_served pass the value read at the
    // start, which is why that was read before the request bit is set.
    __atomic_or_fetch(&c->retention_req, commit ? 2u : 1u, __ATOMIC_ACQ_REL);
    wake_up_interruptible(&c->mtw.wq);
    if (wait)
        wait_event(c->retention_wq, __atomic_load_n(&c->ret_served, __ATOMIC_ACQUIRE) > served);
}

} // namespace ncxv3
