// Rebuild of a failing slice; see btu_rebuild.h.
#include "btu_rebuild.h"

#include <climits>
#include <cstring>

#include "btu_bbh.h"
#include "btu_full.h"
#include "btu_reloc.h"
#include "btu_segh.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "ndm_api.h"
#include "qftl_btu.h"
#include "qftl_facade.h"

namespace NCX_NS
{

// When set, this stands in for btu_relocate_eb_and_scrub in every rebuilder, so it must keep the
// same results: 0 for a moved erase block, -EAGAIN for a try that does not count, another error
// for one that does.
int (*rebuild_relocate_override)(ftl_instance *fi, void *ctx, u32 eb);

namespace
{
#define RB_CAT 0x80
#define RB_LOG(fi, sev, letter, ...) FMM_LOG((fi)->dbg, sev, letter, RB_CAT, __VA_ARGS__)
#define RB_INFO(fi, ...) RB_LOG(fi, 6, 'I', __VA_ARGS__)
#define RB_EVENT(fi, ...) RB_LOG(fi, 3, 'I', __VA_ARGS__)

// Segment kinds the rebuild leaves to others: they are rebuilt once they
// turn passive, or unmarked when erased.
#define RB_SKIP_TYPES (SEG_TYPE_FREE | SEG_TYPE_DIRTY | SEG_TYPE_BAD | SEG_TYPE_RESERVED)
#define RB_SKIP_BITS 0x9eu
// Pause before looking again at segments skipped for their kind.
#define RB_RESCAN_MS 100

// Null before btu_rebuild_init and after btu_rebuild_deinit, so the entry points that can run
// outside that span test the result.
rebuild_state *rb_of(ftl_instance *fi)
{
    return static_cast<rebuild_state *>(fi->mod[FTL_MOD_REBUILD]);
}

void state_clear(ftl_instance *fi, u32 bits)
{
    unsigned long flags;
    spin_lock_irqsave(&fi->state_lock, flags);
    __atomic_and_fetch(&fi->state, ~bits, __ATOMIC_RELAXED);
    spin_unlock_irqrestore(&fi->state_lock, flags);
}

// Also takes a half-built state from a failed init: the struct is zeroed when allocated and kfree
// accepts null. It stops no thread.
void free_state(rebuild_state *rb)
{
    if (!rb) return;
    kfree(rb->thread);
    kfree(rb->rec);
    kfree(rb);
}

// Pool p owns the segments p * n to p * n + n - 1, where n is this result. A zero segment size
// gives 0 instead of a division by zero.
u32 segs_per_pool(const ftl_instance *fi)
{
    return fi->seg_size ? (u32)(fi->pool_size / fi->seg_size) : 0;
}

// Pool -1 marks a record that no thread was started for.
void reset_record(rebuilder_record *r)
{
    memset(r, 0, sizeof(*r));
    r->pool = -1;
}

// The lock covers only the worker count. The other counters are read while the rebuilders run, so
// the lines need not agree with each other.
int rb_stats_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *)
{
    auto *fi = static_cast<ftl_instance *>(reg->data);
    rebuild_state *rb = rb_of(fi);
    if (!rb) return 0;
    spin_lock(&rb->lock);
    const s32 workers = rb->workers;
    spin_unlock(&rb->lock);
    seq_printf(m, "Rebuild needed on device-units:\t%u\n", rb->pools_needing);
    seq_printf(m, "Segments with pending rebuild:\t%u\n", (u32)atomic_read(&rb->pending));
    seq_printf(m, "Number of worker threads:\t%u\n", (u32)workers);
    seq_printf(m, "Remaining rebuild work\n");
    for (u32 p = 0; p < fi->pool_count; p++) {
        if (fi->failing_slice[p] == 255) continue;
        const rebuilder_record &r = rb->rec[p];
        seq_printf(m,
                   "Pool [%d], Failing slice %x, %d/%d; EB failures %d (repeats %d), Unexpected "
                   "failures %d\n",
                   (int)p, (u32)fi->failing_slice[p], READ_ONCE(r.rebuilt), READ_ONCE(r.total),
                   READ_ONCE(r.eb_failures), READ_ONCE(r.repeats), READ_ONCE(r.unexpected));
    }
    return 0;
}

// The end of the rebuild, run once by whoever ends the last worker.
void rebuild_done(ftl_instance *fi, rebuild_state *rb)
{
    // btu_rebuild_init sets the guard to 1 and the trigger does not renew it, so a second end
    // after the same init trips the assertion.
    FMM_ASSERT(--rb->end_guard == 0);
    const int pending = atomic_read(&rb->pending);
    if (!pending) {
        // The order matters: the zone is told that reconstruction is done only after segment 0 has
        // been written without error.
        if (!btu_seg_write(fi, &fi->segs[0], 1) && !ndm_notify_reconstruct_done(rb->zone))
            RB_EVENT(fi, "RAID rebuild ended for for device ncx%s\n", fi->name);
        state_clear(fi, FTL_ST_REBUILD);
        return;
    }
    // Marked segments are expected to remain after a stop, and a read-only partition needs no
    // second reason. Only a rebuild that ran out by itself with work left goes on to set
    // read-only.
    if (atomic_read(&rb->stopped) || btu_is_readonly(fi)) return;
    char why[64];
    snprintf(why, sizeof(why), "Unable to Rebuild (segments remaining %d).", pending);
    btu_set_readonly(fi, why);
}

// Drops one worker reference; the one that leaves none ends the rebuild and
// then tells the stopper, under the lock it takes before it returns.
void put_worker(ftl_instance *fi, rebuild_state *rb)
{
    spin_lock(&rb->lock);
    const bool last = --rb->workers == 0;
    spin_unlock(&rb->lock);
    if (!last) return;
    // Runs with the lock dropped and before ended is set, so a stopper that waits for ended also
    // waits for the final segment write and the zone notification.
    rebuild_done(fi, rb);
    // Setting ended and waking under one hold of the lock keeps btu_rebuilders_exit from
    // returning, and its caller from freeing rb, while wake_up still uses the queue.
    spin_lock(&rb->lock);
    WRITE_ONCE(rb->ended, 1);
    wake_up(&rb->wq);
    spin_unlock(&rb->lock);
}

int relocate_eb(ftl_instance *fi, void *ctx, u32 eb)
{
    if (rebuild_relocate_override) return rebuild_relocate_override(fi, ctx, eb);
    return btu_relocate_eb_and_scrub(fi, ctx, eb, 0, 0);
}

// The rebuilder asks this once per segment, so a stop takes effect only after the segment in hand
// has been worked through.
bool stop_asked(ftl_instance *fi)
{
    return kthread_should_stop() || btu_is_readonly(fi);
}

// A segment of a kind the rebuild does not relocate: counted once and left
// alone until the next rescan.
void skip_segment(ftl_instance *fi, rebuilder_record *rec, u32 seg, u32 type, u8 *skipped,
                  u8 *counted, u32 i)
{
    if (!(type & RB_SKIP_TYPES) && !(type & RB_SKIP_BITS) && !(type & SEG_TYPE_PASSIVE_BIT))
        RB_LOG(fi, 3, 'E', "Rebuild: Invalid segment (%X.%X) marked for rebuild. Type %X, state %X\n",
               (u32)rec->pool, seg, type, segd_flags(&fi->segs[seg]));
    skipped[i] = 1;
    // The skipped marks are wiped at each rescan but the counted marks last as long as the thread,
    // so a segment skipped in ten rescans adds 1 to unexpected, not 10.
    if (!counted[i]) {
        counted[i] = 1;
        __atomic_add_fetch(&rec->unexpected, 1, __ATOMIC_RELAXED);
    }
}

// Thread body for one pool. It repeatedly takes the best marked segment, relocates all its erase
// blocks and clears the mark. It ends when no marked segment is left, on a stop, or when the
// partition turns read-only.
int rebuilder(void *arg)
{
    auto *rec = static_cast<rebuilder_record *>(arg);
    ftl_instance *fi = rec->fi;
    rebuild_state *rb = rb_of(fi);
    const u32 pool = (u32)rec->pool, n = segs_per_pool(fi), first = pool * n;
    RB_INFO(fi, "Rebuild: thread starting for pool %d\n", (int)pool);
    // One allocation holds two byte arrays of n entries, skipped first and counted after it. If it
    // fails the main loop is not entered, but the thread still goes through the full ending below
    // so that its worker reference is dropped.
    u8 *skipped = static_cast<u8 *>(kzalloc(2 * (size_t)(n ? n : 1), GFP_KERNEL));
    u8 *counted = skipped ? skipped + n : nullptr;
    s32 total = 0;
    for (u32 i = 0; i < n; i++) {
        segment_descriptor *sd = &fi->segs[first + i];
        FMM_ASSERT(sd->pool == pool);
        spin_lock(&sd->lock);
        // A snapshot for the statistics only. Segments marked later are still found by
        // select_segment, and ones unmarked elsewhere are not added to rebuilt, so rebuilt and
        // total may end up different.
        total += (segd_flags(sd) & SEGD_F_NEEDS_REBUILD) != 0;
        spin_unlock(&sd->lock);
    }
    WRITE_ONCE(rec->total, total);

    bool idle = false;
    auto set_idle = [&](bool on) {
        // The shared count moves only when this thread changes state, so each worker adds at most
        // 1 and btu_rebuild_wait_for_init can compare idle with workers.
        if (on != idle) on ? atomic_inc(&rb->idle) : atomic_dec(&rb->idle);
        idle = on;
    };
    while (skipped && !stop_asked(fi)) {
        bool waiting = false;
        const long i = select_segment(fi, first, n, skipped, &waiting);
        if (i < 0) {
            if (!waiting) break;
            // Only segments of other kinds are left: look again later.
            set_idle(true);
            // Forgetting the skips lets segments that have turned passive since the last pass be
            // chosen.
            memset(skipped, 0, n);
            msleep_interruptible(RB_RESCAN_MS);
            continue;
        }
        set_idle(false);
        const u32 seg = first + (u32)i;
        segment_descriptor *sd = &fi->segs[seg];
        spin_lock(&sd->lock);
        // Read again because select_segment released the lock; the segment may have lost its mark
        // in between, and then another is chosen.
        const bool marked = segd_flags(sd) & SEGD_F_NEEDS_REBUILD;
        const u32 type = sd->hdr.type;
        spin_unlock(&sd->lock);
        if (!marked) continue;
        FMM_ASSERT(READ_ONCE(fi->state) & FTL_ST_REBUILD);
        // A nonzero result goes back to the loop head, where a stop or a read-only partition is
        // noticed.
        if (qftl_btu_wait_for_erase(fi)) continue;
        // Only a type with the passive bit and none of the skip bits is relocated here.
        if ((type & (RB_SKIP_TYPES | RB_SKIP_BITS)) || !(type & SEG_TYPE_PASSIVE_BIT)) {
            skip_segment(fi, rec, seg, type, skipped, counted, (u32)i);
            continue;
        }
        const u32 pbn = seg * fi->blks_per_seg;
        // Held across the whole segment and given back below whatever the relocation returned.
        qftl_btu_get_seg_bb_reference(fi, pbn, 1);
        int rc = 0;
        for (u32 e = 0; e < fi->ebs_per_seg && rc != -EROFS; e++) {
            // Erase blocks are numbered across the device: with 8 to a segment, segment 5 covers
            // 40 to 47.
            const int r = relocate_eb_retry(fi, rec->reloc, seg, seg * fi->ebs_per_seg + e, rec);
            if (r) rc = r;
        }
        qftl_btu_put_seg_bb_reference(fi, pbn, 1);
        // After a failure the mark stays and the segment still counts as pending, so the end of
        // the rebuild does not report success.
        if (!rc) {
            btu_rebuild_seg_done(fi, sd);
            __atomic_add_fetch(&rec->rebuilt, 1, __ATOMIC_RELAXED);
        }
    }
    // Must come before the worker reference is dropped. With two workers, an idle count left
    // behind by one that ended would give idle 1 and workers 1, and btu_rebuild_wait_for_init
    // would give up while the other still works.
    set_idle(false);
    kfree(skipped);
    if (!skipped) RB_LOG(fi, 3, 'E', "Rebuild: no memory for pool %d\n", (int)pool);
    RB_INFO(fi, "Rebuild: thread done for pool %d\n", (int)pool);

    // The thread ends: the stopper has taken its handle (it then waits for
    // kthread_stop) or it clears the handle itself, never both.
    spin_lock(&rb->lock);
    const bool claimed = rb->thread[pool] == nullptr;
    rb->thread[pool] = nullptr;
    spin_unlock(&rb->lock);
    // Counted before put_worker, since this thread may be the last one and rebuild_done must then
    // see that the remaining segments are due to a stop.
    if (claimed || kthread_should_stop()) atomic_inc(&rb->stopped);
    btu_bbh_reloc_dealloc(fi, rec->reloc);
    rec->reloc = nullptr;
    // Last use of rb and rec by a thread that cleared its own handle: once the reference is gone
    // the stopper may return and the state may be freed.
    put_worker(fi, rb);
    while (claimed && !kthread_should_stop())
        msleep_interruptible(1);
    return 0;
}
} // namespace

// The marked segment of the pool with the highest signed score (invalid
// blocks less the blocks of its bad erase blocks), the first on a tie,
// leaving out those skipped since the last rescan; -1 for none.
long select_segment(ftl_instance *fi, u32 first, u32 n, const u8 *skipped, bool *any_skipped)
{
    long best = -1;
    // The lowest start value lets a marked segment with a negative score still be chosen.
    s64 best_score = LLONG_MIN;
    *any_skipped = false;
    for (u32 i = 0; i < n; i++) {
        segment_descriptor *sd = &fi->segs[first + i];
        spin_lock(&sd->lock);
        const bool marked = segd_flags(sd) & SEGD_F_NEEDS_REBUILD;
        // With 256 blocks to an erase block and one bad erase block, 500 invalid blocks score 244
        // and 100 score -156. The signed 64-bit casts keep the second from wrapping to a huge
        // value.
        const s64 score = (s64)__atomic_load_n(&sd->invalid_count, __ATOMIC_RELAXED) -
                          (s64)fi->blks_per_eb * __atomic_load_n(&sd->bad_ebs, __ATOMIC_RELAXED);
        spin_unlock(&sd->lock);
        if (!marked) continue;
        // Reached only for marked segments, so one that lost its mark while skipped no longer
        // keeps the rebuilder waiting.
        if (skipped[i]) {
            *any_skipped = true;
            continue;
        }
        if (score > best_score) {
            best_score = score;
            best = i;
        }
    }
    return best;
}

// The failing-slice masks are the instance's copy of the zone parameters
// the bring-up was given (du_record::recon_cols).
int btu_rebuild_needed(ftl_instance *fi, zone_desc *)
{
    // Counts pools, not slices, and reads only the instance, so it does not depend on
    // btu_rebuild_init.
    int n = 0;
    for (u32 p = 0; p < fi->pool_count && p < FTL_MAX_POOLS; p++)
        n += fi->du[p].recon_cols != 0;
    return n;
}

// Returns the number of pools with a failing slice, or -ENOMEM. No thread starts here; that is
// left to btu_rebuild_data_trigger.
int btu_rebuild_init(ftl_instance *fi, zone_desc *zone)
{
    FMM_ASSERT(!fi->mod[FTL_MOD_REBUILD] && fi->pool_count <= FTL_MAX_POOLS);
    const u32 pools = fi->pool_count ? fi->pool_count : 1;
    auto *rb = static_cast<rebuild_state *>(kzalloc(sizeof(rebuild_state), GFP_KERNEL));
    if (rb) {
        rb->thread = static_cast<task_struct **>(kcalloc(pools, sizeof(task_struct *), GFP_KERNEL));
        rb->rec = static_cast<rebuilder_record *>(kcalloc(pools, sizeof(rebuilder_record), GFP_KERNEL));
    }
    if (!rb || !rb->thread || !rb->rec) {
        free_state(rb);
        return -ENOMEM;
    }
    rb->end_guard = 1;
    spin_lock_init(&rb->lock);
    init_waitqueue_head(&rb->wq);
    fi->rebuild_multi = 0;
    u32 count = 0;
    for (u32 p = 0; p < fi->pool_count; p++) {
        reset_record(&rb->rec[p]);
        const u8 m = fi->du[p].recon_cols;
        // The lowest set bit names the slice: mask 0x04 gives 2. An empty mask has to be tested
        // first because the builtin is undefined for 0; 255 stands for no failing slice.
        fi->failing_slice[p] = m ? (u8)__builtin_ctz(m) : 255;
        if (!m) continue;
        // Clearing the lowest bit leaves something only if several are set: 0x06 & 0x05 is 0x04.
        // The trigger asserts that this flag is off.
        if (m & (m - 1)) fi->rebuild_multi = 1;
        count++;
    }
    rb->pools_needing = count;
    rb->zone = zone;
    fi->mod[FTL_MOD_REBUILD] = rb;
    // The statistics entry is optional. If it cannot be registered, reg_up stays 0, init still
    // succeeds and deinit has nothing to unregister.
    if (fi->dbg && !ncxcommon::init_reg_single2(0, &rb->reg, "rebuild", 0, 0x101, fi->dbg, fi)) {
        rb->reg.items = 1;
        rb->reg.seq_show = rb_stats_show;
        rb->reg_up = 1;
    }
    return (int)count;
}

// Stops no thread, so after a trigger btu_rebuilders_exit must have returned first. The statistics
// entry goes before the state that its show function reads.
void btu_rebuild_deinit(ftl_instance *fi)
{
    rebuild_state *rb = rb_of(fi);
    if (!rb) return;
    if (rb->reg_up) ncxcommon::cleanup_some_registers2(&rb->reg, 1);
    fi->mod[FTL_MOD_REBUILD] = nullptr;
    free_state(rb);
}

u32 btu_rebuild_get_failing_slice(ftl_instance *fi, u32 pool)
{
    // The array outlives the rebuild's end (mirrored reads keep dropping
    // the slice); an instance built without the state follows the bit.
    if (pool >= FTL_MAX_POOLS || (!rb_of(fi) && !(READ_ONCE(fi->state) & FTL_ST_REBUILD)))
        return 255;
    return fi->failing_slice[pool];
}

// Does not look at the segment's flag, so the caller must call it once for each segment that newly
// gets the mark, or pending will not come back to 0.
void btu_rebuild_seg_marked(ftl_instance *fi)
{
    if (rebuild_state *rb = rb_of(fi)) atomic_inc(&rb->pending);
}

void btu_rebuild_seg_done(ftl_instance *fi, segment_descriptor *sd)
{
    spin_lock(&sd->lock);
    // Testing and clearing under one hold of the lock means that of two racing callers only one
    // sees the mark, and pending drops once.
    const bool was = segd_flags(sd) & SEGD_F_NEEDS_REBUILD;
    segd_flags_clear(sd, SEGD_F_NEEDS_REBUILD);
    spin_unlock(&sd->lock);
    rebuild_state *rb = rb_of(fi);
    if (!was || !rb) return;
    atomic_dec(&rb->pending);
    // Device-wide count that btu_rebuild_wait_for_init watches; the record's own rebuilt is raised
    // only by the rebuilder thread.
    atomic_inc(&rb->rebuilt);
}

u32 btu_rebuild_segs_pending(ftl_instance *fi)
{
    rebuild_state *rb = rb_of(fi);
    return rb ? (u32)atomic_read(&rb->pending) : 0;
}

// Returns 0 or -EROFS, nothing else. For the results -EIO, -EAGAIN, -EIO, 0 it makes four calls,
// adds 3 to eb_failures and 1 to repeats, and returns 0 with two attempts used.
int relocate_eb_retry(ftl_instance *fi, void *ctx, u32 seg, u32 eb, rebuilder_record *rec)
{
    int attempts = 0;
    bool failed = false;
    for (;;) {
        const int rc = relocate_eb(fi, ctx, eb);
        if (!rc) {
            // Together with the failing exit below, this counts erase blocks that failed at least
            // once, not the single retries.
            if (failed) __atomic_add_fetch(&rec->repeats, 1, __ATOMIC_RELAXED);
            return 0;
        }
        failed = true;
        // -EAGAIN uses up no attempt, so the loop goes on for as long as the relocation keeps
        // returning it.
        if (rc != -EAGAIN) attempts++;
        RB_LOG(fi, 4, 'W', "Rebuild: EB (%X.%X.%X) returned %d from relocate. Retrying.\n",
               (u32)rec->pool, seg, (u32)attempts, rc);
        __atomic_add_fetch(&rec->eb_failures, 1, __ATOMIC_RELAXED);
        if (attempts < 3) continue;
        __atomic_add_fetch(&rec->repeats, 1, __ATOMIC_RELAXED);
        if (btu_is_readonly(fi)) return -EROFS;
        char why[64];
        snprintf(why, sizeof(why), "Rebuild on %d persistently failed with %d", (int)eb, rc);
        btu_set_readonly(fi, why);
        return -EROFS;
    }
}

int btu_rebuild_data_trigger(ftl_instance *fi)
{
    rebuild_state *rb = rb_of(fi);
    // Needs btu_rebuild_init first, and at most one failing slice in each pool.
    FMM_ASSERT(rb && fi->raid && !fi->rebuild_multi && !fi->rebuild_meta_failed);
    spin_lock(&rb->lock);
    rb->workers = 1; // the trigger's own until every thread is started
    WRITE_ONCE(rb->ended, 0);
    rb->triggered = 1; // from now on an end always runs: the stopper waits for it
    spin_unlock(&rb->lock);
    atomic_set(&rb->stopped, 0);
    int failed = 0;
    for (u32 p = 0; p < fi->pool_count; p++) {
        rebuilder_record *r = &rb->rec[p];
        reset_record(r);
        if (fi->failing_slice[p] == 255) continue;
        r->fi = fi;
        r->pool = (s32)p;
        r->reloc = btu_bbh_reloc_alloc(fi);
        // The record is complete before the thread exists, since the thread takes its instance,
        // pool and relocation context from it.
        task_struct *t = r->reloc ? kthread_create(rebuilder, r, "rebuilder") : nullptr;
        // Covers both a missing relocation context and a failed thread creation. The loop carries
        // on, and the threads that did start are stopped together below.
        if (IS_ERR_OR_NULL(t)) {
            if (r->reloc) btu_bbh_reloc_dealloc(fi, r->reloc);
            reset_record(r);
            failed = 1;
            continue;
        }
        spin_lock(&rb->lock);
        // Stored and counted before the wake-up. A thread that found its handle null at its end
        // would take itself for claimed and wait for a kthread_stop that nobody calls.
        rb->thread[p] = t;
        // With two failing pools the count goes 1, 2, 3. Even if both threads end at once it stops
        // at 1, and the end runs only when the trigger drops its own reference.
        rb->workers++;
        spin_unlock(&rb->lock);
        wake_up_process(t);
    }
    WRITE_ONCE(fi->rebuild_active, 1);
    if (failed) {
        // The rebuild did not start: its end must not turn the partition
        // read-only for the segments left.
        atomic_inc(&rb->stopped);
        // Must precede btu_rebuilders_exit, which waits for ended; with the trigger's reference
        // still held that would not be set.
        put_worker(fi, rb);
        btu_rebuilders_exit(fi);
        RB_LOG(fi, 3, 'E', "Rebuild: error creating data rebuild thread; retval %d\n", -ENOMEM);
        return -ENOMEM;
    }
    put_worker(fi, rb);
    RB_EVENT(fi, "Starting RAID rebuild for device ncx%s\n", fi->name);
    return 0;
}

void btu_rebuild_wait_for_init(ftl_instance *fi)
{
    rebuild_state *rb = rb_of(fi);
    // A total over the device, not a quota for each pool: with 4 pools the wait ends at 20
    // segments, even if one pool supplied them all.
    const u32 want = 5 * fi->pool_count;
    for (;;) {
        if (!rb || (u32)atomic_read(&rb->rebuilt) >= want || atomic_read(&rb->pending) <= 0 ||
            btu_is_readonly(fi))
            break;
        spin_lock(&rb->lock);
        const bool ended = READ_ONCE(rb->ended);
        const s32 workers = rb->workers;
        spin_unlock(&rb->lock);
        if (ended) break;
        // Segments that wait for the host's writes are never moved while
        // the bring-up holds the host off.
        if (workers > 0 && atomic_read(&rb->idle) >= workers) break;
        msleep(1);
    }
    // Cleared however the wait ended. FTL_ST_REBUILD is a separate bit that stays until
    // rebuild_done finds nothing pending.
    state_clear(fi, FTL_ST_REBUILD_INIT);
}

// Stops the rebuilders one after another and returns once the end has run. A repeated call finds
// the handles null and ended still set, so it does not block.
void btu_rebuilders_exit(ftl_instance *fi)
{
    rebuild_state *rb = rb_of(fi);
    if (rb && rb->pools_needing) {
        for (u32 p = 0; p < fi->pool_count; p++) {
            spin_lock(&rb->lock);
            // Whoever takes the handle under the lock decides the ending: a null here means the
            // thread has already cleared it and needs no kthread_stop.
            task_struct *t = rb->thread[p];
            rb->thread[p] = nullptr;
            spin_unlock(&rb->lock);
            // A thread stopped before it ever ran never dropped its
            // worker reference (the rebuilder itself always returns 0).
            if (t && kthread_stop(t) == -EINTR) {
                // Nor freed its relocation context.
                btu_bbh_reloc_dealloc(fi, rb->rec[p].reloc);
                rb->rec[p].reloc = nullptr;
                // Done on behalf of the thread that did not run, and before put_worker, which may
                // be the last one and run rebuild_done right here.
                atomic_inc(&rb->stopped);
                put_worker(fi, rb);
            }
        }
        spin_lock(&rb->lock);
        // Without a trigger there is nobody to set ended, and the wait below would not finish.
        const bool started = rb->triggered;
        spin_unlock(&rb->lock);
        if (started) wait_event(rb->wq, READ_ONCE(rb->ended));
        // The ending thread's wake-up is done once its lock is ours.
        spin_lock(&rb->lock);
        spin_unlock(&rb->lock);
    }
    WRITE_ONCE(fi->rebuild_active, 0);
}

int btu_rebuild_get_status(ftl_instance *fi, rebuild_status *out)
{
    // Cleared before the check, so a caller that gets -EINVAL finds zeros. That is also the answer
    // once a completed rebuild has cleared its state bit.
    memset(out, 0, sizeof(*out));
    rebuild_state *rb = rb_of(fi);
    if (!rb || !(READ_ONCE(fi->state) & FTL_ST_REBUILD)) return -EINVAL;
    for (u32 p = 0; p < fi->pool_count; p++) {
        if (fi->failing_slice[p] == 255) continue;
        const rebuilder_record &r = rb->rec[p];
        out->segs_rebuilt += (u32)READ_ONCE(r.rebuilt);
        out->segs_to_rebuild += (u32)READ_ONCE(r.total);
        out->reloc_failures += (u32)READ_ONCE(r.eb_failures);
        out->unexpected_failures += (u32)READ_ONCE(r.unexpected);
    }
    spin_lock(&rb->lock);
    // While the trigger is still starting threads this includes its own reference, so it can be
    // one more than the threads.
    out->workers = (u32)rb->workers;
    spin_unlock(&rb->lock);
    out->multi = fi->rebuild_multi;
    out->meta_failed = fi->rebuild_meta_failed;
    out->pools_needing = rb->pools_needing;
    return 0;
}

} // namespace NCX_NS
