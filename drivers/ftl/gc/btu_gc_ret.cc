// Retention: data that has sat too long in a segment, by the segment's
// erase count and the flash, is rewritten before it fades. Once an hour the
// thread looks at every segment's age: over-age data segments are moved
// with the collector's batches (kind 2, set 2), over-age metadata segments
// are flagged for the owners that rewrite them.
#include <initializer_list>

#include "btu_aseg.h"
#include "btu_full.h"
#include "btu_gc.h"
#include "btu_mtseg.h"
#include "btu_segh.h"
#include "btu_super.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "ftl_trans_standin.h"
#include "plat/sched.h"
#include "qftl_btu.h"
#include "rate_ctl.h"

namespace ncxv3
{

// Tables 0 (flash types 1, 3 and any other), 1 (types 2, 4) and 2 (type 5).
const ret_row retention_thr_map[3][8] = {
    {{0, 2000000, 1209600},
     {0, 2000000, 1209600},
     {0, 2000000, 1209600},
     {0, 2000000, 1209600},
     {0, 2000000, 1209600},
     {0, 2000000, 1209600},
     {0, 2000000, 1209600},
     {0, 2000000, 1209600}},
    {{0, 2000, 1209600},
     {2000, 3000, 1209600},
     {3000, 4000, 604800},
     {4000, 5000, 259200},
     {5000, 6000, 259200},
     {6000, 7000, 172800},
     {7000, 8000, 86400},
     {8000, 2000000, 86400}},
    {{0, 3000, 1209600},
     {3000, 5000, 864000},
     {5000, 7000, 604800},
     {7000, 8000, 345600},
     {8000, 9000, 86400},
     {0, 0, 0},
     {0, 0, 0},
     {0, 0, 0}},
};
// Three tables of eight rows at 12 bytes a row make 288, so a changed row layout or row count
// stops the build here.
static_assert(sizeof(retention_thr_map) == 288);

// In seconds. It is both the time between passes and the guard taken off each threshold, so a
// segment that would cross its limit before the next pass is already taken in this one.
u32 retention_sample_time = 3600;
// When not 0, it replaces the threshold of every row. It is read only when the table is selected,
// so a later change has no effect until gc_ret_select_table runs again.
u32 retention_age = 0;

namespace
{
u32 ld(const u32 *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
// The acquire load pairs with the release half of add(), so whoever sees a counter raised also
// sees what was written before the raise.
s32 lda(const s32 *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
void add(s32 *p, s32 v)
{
    __atomic_add_fetch(p, v, __ATOMIC_ACQ_REL);
}
void st_add(u32 *v, u32 n)
{
    __atomic_fetch_add(v, n, __ATOMIC_RELAXED);
}

u32 segs_per_pool(const ftl_instance *fi)
{
    // A segment size of 0 gives 0 segments, which leaves the scan in select_pool with nothing to
    // visit.
    return fi->seg_size ? (u32)(fi->pool_size / fi->seg_size) : 0;
}

// The row's threshold less the guard, 0 when not above it.
u32 guarded(u32 thr)
{
    // With the default hour, a threshold of 86400 becomes 82800. One of 3600 or less becomes 0
    // instead of wrapping round.
    const u32 g = retention_sample_time;
    return thr > g ? thr - g : 0;
}

// The threshold of `ec` and whether it came from no row of the table: an
// erase count past the last row (worn type-5 flash) takes the last row
// that has one, so its data is not moved at every pass for ever.
u32 age_threshold(gc_ctx *gc, u32 ec, bool *worn)
{
    *worn = false;
    // Both bounds are inclusive and the first match wins: in table 1 an erase count of 2000 fits
    // rows 0 and 1 and takes row 0, 1209600.
    for (const ret_row &r : gc->ret_map)
        if (r.ec_lo <= ec && ec <= r.ec_hi) return guarded(r.thr);
    // Searching downwards skips the rows without a threshold. In table 2 an erase count of 9500
    // fits no row, passes over rows 7 to 5 and takes row 4: 86400 less the guard is 82800, with
    // worn set.
    for (u32 i = 8; i-- > 0;)
        if (gc->ret_map[i].thr) {
            *worn = true;
            return guarded(gc->ret_map[i].thr);
        }
    // Reached only when no row has a threshold. With 0 as the limit, any positive age counts as
    // over age.
    return 0;
}
} // namespace

// Copies the table for the flash type into the collector's own map, applies the override to that
// copy and publishes it last. The constant tables stay unchanged.
void gc_ret_select_table(ftl_instance *fi)
{
    gc_ctx *gc = &fi->gc;
    u32 t = 0;
    switch (fi->flash_type) {
    case 2:
    case 4:
        t = 1;
        break;
    case 5:
        t = 2;
        break;
    default:
        t = 0;
        break;
    }
    for (u32 i = 0; i < 8; i++)
        gc->ret_map[i] = retention_thr_map[t][i];
    // The floor of two sample times keeps the guarded value above 0: an override of 5000 is raised
    // to 7200, and guarded() then gives 3600. Without it, a short override would make nearly every
    // segment over age at each pass.
    if (retention_age) {
        const u32 floor = 2 * retention_sample_time;
        const u32 thr = retention_age > floor ? retention_age : floor;
        for (ret_row &r : gc->ret_map)
            r.thr = thr;
    }
    // The release store comes after the last change to the map, so a reader that sees ret_ready
    // set in get_age_threshold also sees complete rows.
    __atomic_store_n(&gc->ret_ready, 1u, __ATOMIC_RELEASE);
}

// Gives other callers the same guarded threshold the scan uses, without the worn flag. The value
// returned before the table is ready is the largest u32, which no u32 age can exceed.
u32 get_age_threshold(gc_ctx *gc, u32 ec)
{
    // No table before the collector is built: nothing is over age.
    if (!__atomic_load_n(&gc->ret_ready, __ATOMIC_ACQUIRE)) return 0xFFFFFFFFu;
    bool worn = false;
    return age_threshold(gc, ec, &worn);
}

// Returns 0 only when this call set the flag, and 1 when the segment is not of a USB type or
// already carries it. Test and set share one hold of the lock, so two callers cannot both count
// the same segment.
int btu_usb_seg_retention_reloc(segment_descriptor *sd)
{
    int rc = 1;
    spin_lock(&sd->lock);
    if ((sd->hdr.type & SEG_TYPE_USB_BIT) && !(segd_flags(sd) & SEGD_F_USB_RETENTION)) {
        segd_flags_set(sd, SEGD_F_USB_RETENTION);
        rc = 0;
    }
    spin_unlock(&sd->lock);
    return rc;
}

namespace
{
// The open writes of kinds `kinds` (1 sector-granular, 2 delayed) on the
// pool's work group commit, so a deactivated segment turns passive.
void commit_group(ftl_instance *fi, u32 pool, u32 kinds)
{
    // The hook is optional. It is tested again under the semaphore for each pool, so one cleared
    // while this call waited is not called.
    if (!fi->force_commit) return;
    const u32 P = fi->pool_count < FTL_MAX_POOLS ? fi->pool_count : FTL_MAX_POOLS;
    down(&fi->force_commit_sem);
    for (u32 j = 0; j < P; j++) {
        // The pool itself always passes, and so does each pool that shares its work group.
        if (j != pool && fi->du[j].wrgrp != fi->du[pool].wrgrp) continue;
        if (fi->force_commit) (void)fi->force_commit(fi->force_commit_arg, j, kinds, 1, 0);
    }
    up(&fi->force_commit_sem);
}

// Results of one pass, summed over the pools. usb, metalog, l0 and l1 count segments newly flagged
// in this pass; segh and super count over-age segments found, and however many there are, they
// lead to one rewrite each.
struct pass_counts {
    u32 usb, metalog, l0, l1, segh, super;
    bool worn; // a data victim aged by the last row of a worn table
};

// Step 3 of a pass over one pool: its victim in set 2 (best-old, else the
// best-scored passive segment), and the metadata segments flagged.
bool select_pool(gc_ctx *gc, u32 p, pass_counts *pc)
{
    // Returns true only for an over-age victim. A victim chosen by score is still stored in the
    // set but returns false, which lets retention_pass tell the two apart.
    ftl_instance *fi = gc->fi;
    gc_victim_set *s = &gc->set[2];
    const u32 bps = fi->blks_per_seg, S = segs_per_pool(fi), now = btu_fseg_age(fi);
    segment_descriptor *old = nullptr, *best = nullptr;
    u32 old_excess = 0, best_score = 0, best_time = 0, old_ec = 0, best_ec = 0;
    bool old_worn = false;
    // The second bound ends the scan early when the last pool reaches past the total number of
    // segments.
    for (u32 i = 0; i < S && p * S + i < fi->total_segs; i++) {
        segment_descriptor *sd = &fi->segs[p * S + i];
        // The fields are copied under the lock and judged after it is dropped. It must be dropped
        // here, because btu_usb_seg_retention_reloc takes the same lock.
        spin_lock(&sd->lock);
        const u32 flags = segd_flags(sd), type = sd->hdr.type, ec = sd->hdr.erase_count;
        const u32 etime = sd->hdr.erase_time, inv = ld(&sd->invalid_count);
        const s32 arefs = __atomic_load_n(&sd->alloc_refs, __ATOMIC_RELAXED);
        spin_unlock(&sd->lock);
        if (flags & (SEGD_F_GC_MARKS | SEGD_F_READ_ERR | SEGD_F_NEEDS_REBUILD)) continue;
        bool worn = false;
        const u32 thr = age_threshold(gc, ec, &worn);
        // An erase time ahead of the present clock reads as age 0; a plain subtraction would wrap
        // to a huge age.
        const u32 age = now > etime ? now - etime : 0;
        const bool over = age > thr;
        const u32 excess = over ? age - thr : 0;
        if (over) {
            // USB segments never become victims of this set. They are flagged here, and
            // force_usb_gc is called once after the scan. An active one is also deactivated and
            // its sector-granular writes committed, but only by the pass that newly flags it.
            if (type == SEG_TYPE_USB_ACTIVE || type == SEG_TYPE_USB_PASSIVE) {
                if (!btu_usb_seg_retention_reloc(sd)) {
                    pc->usb++;
                    if (type == SEG_TYPE_USB_ACTIVE) {
                        seg_set_deactivated(fi, sd);
                        commit_group(fi, p, 1);
                    }
                }
                continue;
            }
            // Segments compete by how far they are past their own threshold, not by plain age:
            // 200000 against 82800 is 117200 over and beats 1300000 against 1206000, which is
            // 94000 over. Wholly invalid segments hold nothing to move and are left out.
            if (type == SEG_TYPE_ACTIVE && inv < bps && (!old || excess > old_excess)) {
                // Deactivation comes first, so the commit that follows lets the segment turn
                // passive. It is not undone if a later segment of the pool proves further over age
                // and takes its place.
                seg_set_deactivated(fi, sd);
                commit_group(fi, p, 2);
                old = sd;
                old_excess = excess;
                old_ec = ec;
                old_worn = worn;
                continue;
            }
            // A segment with allocation references is passed over, since writes to it may not have
            // finished. Otherwise the rule is the same as for active segments, without the need to
            // commit.
            if (type == SEG_TYPE_PASSIVE && !arefs && inv < bps && (!old || excess > old_excess)) {
                old = sd;
                old_excess = excess;
                old_ec = ec;
                old_worn = worn;
                continue;
            }
            // Segment 0 stands for the superblocks and any other reserved segment for the headers.
            // Both are only counted here and rewritten after the scan.
            if (type & SEG_TYPE_RESERVED) {
                if (sd->hdr.seg_no == 0)
                    pc->super++;
                else
                    pc->segh++;
                continue;
            }
            if ((type & SEG_TYPE_MTLOG_BIT) && type != SEG_TYPE_MTLOG_ALLOC) {
                if (!btu_meta_seg_retention_reloc(sd)) pc->metalog++;
                continue;
            }
            if (type & SEG_TYPE_RMAPL0_ACTIVE) {
                if (!btu_rmap_l0_retention_reloc(fi, sd)) pc->l0++;
                continue;
            }
            if (type & SEG_TYPE_RMAPL1_ACTIVE) {
                if (!btu_rmap_l1_retention_reloc(fi, sd)) pc->l1++;
                continue;
            }
        }
        // Scoring stops once an over-age segment is found, because that one takes precedence
        // whatever the scores are.
        if (!old && type == SEG_TYPE_PASSIVE && inv < bps && !arefs) {
            u32 a = 0, b = 0;
            get_badeb_inval_count(fi, sd, &a, &b);
            // Signed 64-bit arithmetic keeps the difference from wrapping: 500 invalid blocks with
            // counts of 20 and 30 score 450, while 40 invalid blocks with the same counts give -10
            // and score 0. Equal scores go to the earlier erase time.
            const s64 sc = (s64)inv - a - b;
            const u32 score = sc > 0 ? (u32)sc : 0;
            // Nothing to gain scores 0, which never wins: a wholly valid
            // segment is not moved for its neighbour's age.
            if (score > best_score || (best && score == best_score && etime < best_time)) {
                best = sd;
                best_score = score;
                best_time = etime;
                best_ec = ec;
            }
        }
    }
    segment_descriptor *v = old ? old : best;
    // A nonzero answer withdraws the candidate, and the pool goes without a victim for this pass.
    // old is cleared too, so the pool is not reported as having an over-age one.
    if (v && gc_victim_to_die_reloc(fi, p, v, 3)) v = old = nullptr;
    __atomic_store_n(&s->victim[p], v, __ATOMIC_RELAXED);
    if (!v) {
        // retention_pass set the bit of every pool beforehand, so a pool without a victim has to
        // take its own bit back.
        gc_bit_clear(s->pools, p);
        return false;
    }
    s->victim_ec[p] = old ? old_ec : best_ec;
    if (old && old_worn) pc->worn = true;
    return old != nullptr;
}

void clear_set2(gc_ctx *gc)
{
    gc_victim_set *s = &gc->set[2];
    for (u32 p = 0; p < gc->pools; p++) {
        __atomic_store_n(&s->victim[p], nullptr, __ATOMIC_RELAXED);
        s->victim_ec[p] = 0;
        gc_bit_clear(s->pools, p);
    }
    s->victims = 0;
}

u32 kind_free(gc_ctx *gc)
{
    return (u32)lda(&gc->ks[GC_KIND_RET].free_slots);
}

// Step 7: the victims' blocks moved in batches of kind 2, slots filled as
// they free up, with no pacing of the producer.
int relocate_victims(gc_ctx *gc)
{
    ftl_instance *fi = gc->fi;
    const u32 P = gc->pools, bps = fi->blks_per_seg;
    gc_victim_set *s = &gc->set[2];
    gc_kind_state *ks = &gc->ks[GC_KIND_RET];
    // Converts blocks to sectors for the rate limiter: 4096-byte blocks with 512-byte sectors give
    // 8, which is also the fallback for a sector size of 0. With 16 blocks in a write that makes
    // 128 sectors.
    const u32 spb = fi->sec_size ? fi->blk_size / fi->sec_size : 8;
    const u64 write_secs = (u64)fi->blks_per_wb * spb;
    int rc = 0;
    do {
        // Cleared before the round starts, so a repeat asked for during the round survives to the
        // loop condition and causes another one.
        __atomic_store_n(&gc->ret_repeat, 0u, __ATOMIC_RELAXED);
        if ((rc = gc_wait_rmap_read(gc, 2))) return rc;
        setup_iostate_for_start(fi, GC_KIND_RET);
        // Records which pools gave a reference. Only those are put at the end, as a pool whose
        // reference failed has lost its victim.
        bool held[GC_MAX_POOLS] = {};
        for (u32 p = 0; p < P; p++) {
            s->pos[p] = 0;
            if (!s->victim[p]) continue;
            if (btu_get_seg_reference(fi, s->victim[p]->hdr.seg_no * bps, 1)) {
                __atomic_store_n(&s->victim[p], nullptr, __ATOMIC_RELAXED);
                gc_bit_clear(s->pools, p);
                continue;
            }
            held[p] = true;
        }
        // True while the victims may still yield blocks to read. Once false, no more reads start
        // and only the blocks carried over in slots remain to be written.
        bool active = true;
        for (;;) {
            if (!active) {
                // Write out what slots carry over, then leave.
                wait_for_all_ios(fi, GC_KIND_RET);
                bool again = false;
                for (u32 sl = 0; sl < P; sl++) {
                    // A slot with carried blocks is presented as a finished read with no new
                    // blocks: its wpend bit is cleared and rdone raised, so the write loop below
                    // picks it up like any other.
                    if (!*gc_carry(gc, GC_KIND_RET, sl)) continue;
                    gc_io_desc *d = gc_slot(gc, GC_KIND_RET, sl);
                    d->n = 0;
                    d->first = gc_slot_first(gc, GC_KIND_RET, sl);
                    gc_bit_clear(ks->wpend, sl);
                    add(&ks->rdone, 1);
                    gc_bit_set(ks->busy, sl);
                    again = true;
                }
                if (!again) break;
                __atomic_store_n(&ks->free_slots, 0, __ATOMIC_RELEASE);
            }
            // A free slot is a reason to wake only while there are blocks left to read. Afterwards
            // only finished reads count; otherwise the loop would spin on idle slots.
            wait_event(gc->io_wq, (active && kind_free(gc) > 0) || lda(&ks->rdone) > 0);
            while (active && kind_free(gc) > 0) {
                add(&ks->free_slots, -1);
                // A positive free_slots count means some busy bit is clear, so the search ends
                // within the P slots.
                u32 slot = 0;
                while (gc_bit(ks->busy, slot))
                    slot++;
                FMM_ASSERT(slot < P);
                gc_bit_set(ks->busy, slot);
                const u32 first = gc_slot_first(gc, GC_KIND_RET, slot);
                // Fewer than 1 block means the victims have nothing more to give, and the branch
                // below this one winds the round down.
                const int n = select_regular_src_blocks(fi, 2, slot, first, GC_KIND_RET, s->need);
                if (n >= 1) {
                    gc_io_desc *d = gc_slot(gc, GC_KIND_RET, slot);
                    // The descriptor covers new and carried blocks, while the read is for the new
                    // ones only: 12 selected with 4 carried give d->n of 16 and a read of 12.
                    d->n = (u32)n + *gc_carry(gc, GC_KIND_RET, slot);
                    d->first = first;
                    // Counted before the submit, so a completion that arrives at once finds its
                    // read already in the count.
                    add(&ks->reads, 1);
                    const int sr = gc->io->submit_read(fi, first, slot, (u32)n, GC_KIND_RET);
                    FMM_ASSERT(sr == 0);
                    continue;
                }
                // The unused slot is handed back first. Reads that end during the wait are still
                // written by the loop below, and the next turn then flushes the carried blocks.
                gc_bit_clear(ks->busy, slot);
                add(&ks->free_slots, 1);
                wait_for_all_ios(fi, GC_KIND_RET);
                active = false;
            }
            while (lda(&ks->rdone) > 0) {
                add(&ks->rdone, -1);
                // A clear wpend bit marks a slot whose data is ready but not yet submitted.
                // Setting it claims the slot, so the next turn of this loop finds a different one.
                u32 slot = 0;
                while (slot < P && gc_bit(ks->wpend, slot))
                    slot++;
                FMM_ASSERT(slot < P);
                gc_bit_set(ks->wpend, slot);
                // Retention competes with the users for the regular budget;
                // a write that never went out gives its share back.
                rate_credit_held held{};
                if (gc->reg_rl > 0) (void)rate_limit_take_credit(gc->reg_rl, write_secs, &held);
                add(&ks->writes, 1);
                rc = gc->io->submit_write(fi, slot, gc_slot_first(gc, GC_KIND_RET, slot),
                                          GC_KIND_RET);
                // The failed write will have no completion, so its count is taken back here;
                // otherwise wait_for_all_ios below could wait for it for ever.
                if (rc) {
                    if (gc->reg_rl > 0) rate_limit_return_credit(gc->reg_rl, &held);
                    add(&ks->writes, -1);
                    gc_bit_clear(ks->busy, slot);
                    break;
                }
            }
            // Leaves only the batch loop. The wait and the release of the references below must
            // run on an error too.
            if (rc) break;
            cond_resched();
        }
        wait_for_all_ios(fi, GC_KIND_RET);
        // After a clean round each finished read has been turned into a write. After an error some
        // may be left over, so the check is skipped.
        if (!rc) FMM_ASSERT(!lda(&ks->rdone));
        // The references are put only after all I/O of the round has ended, since reads and writes
        // still need the victims until then.
        for (u32 p = 0; p < P; p++)
            if (held[p]) btu_put_seg_reference(fi, s->victim[p]->hdr.seg_no * bps, 1);
        if (rc) return rc;
    } while (ld(&gc->ret_repeat) && !kthread_should_stop());
    return 0;
}

// Free segments for a pass (4 a pool). The wait gives way to a stop, which
// ends the pass, and takes nothing read-only itself: the writers' own waits
// judge a zone that does not free space.
int wait_for_free(gc_ctx *gc)
{
    ftl_instance *fi = gc->fi;
    // With 8 pools this waits for 32 free segments, looking again at every tick. A stop returns 1,
    // which retention_pass turns into 0, so it is not taken for an error.
    while ((u32)atomic_read(&fi->free_segs) < 4 * fi->pool_count) {
        if (btu_is_readonly(fi)) return -EROFS;
        if (kthread_should_stop()) return 1;
        (void)wait_event_interruptible_timeout(gc->ret_wq, kthread_should_stop(), 1);
    }
    return btu_is_readonly(fi) ? -EROFS : 0;
}

// One pass: 1 when it moved data victims, 0 when there were none, or the
// error. `worn` tells a pass whose victims were aged by a worn table.
int retention_pass(gc_ctx *gc, bool *worn)
{
    ftl_instance *fi = gc->fi;
    const u32 P = gc->pools;
    gc_victim_set *s = &gc->set[2];
    int rc = wait_for_free(gc);
    if (rc) return rc < 0 ? rc : 0;
    pass_counts pc{};
    // Held over the whole selection, from setting the pool bits to publishing fired, and released
    // before any I/O starts.
    down(&gc->sem);
    for (u32 p = 0; p < P; p++)
        gc_bit_set(s->pools, p);
    u32 olds = 0, victims = 0;
    for (u32 p = 0; p < P; p++) {
        if (select_pool(gc, p, &pc)) olds++;
        if (s->victim[p]) victims++;
    }
    // Victims chosen by score only accompany over-age ones. If no pool has an over-age segment,
    // the whole set is dropped; with 3 over-age pools and 5 victims, the other 2 count as forced.
    if (!olds) {
        clear_set2(gc);
        victims = 0;
    } else if (victims > olds) {
        st_add(&gc->st.ret_forced, victims - olds);
    }
    s->victims = victims;
    // The number of reads that the waits on done compare with. It is 0 when the set was dropped.
    __atomic_store_n(&s->fired, victims, __ATOMIC_RELEASE);
    up(&gc->sem);
    if (victims) {
        for (u32 p = 0; p < P; p++) {
            segment_descriptor *v = s->victim[p];
            // The blocks still to be moved: a segment of 1024 blocks with 1000 invalid starts with
            // 24.
            s->progress[p].valid = v ? fi->blks_per_seg - ld(&v->invalid_count) : 0;
        }
        update_pool_info_for_each_pool(gc, 2);
        rc = gc_fire_rmap_read(fi, 2);
        if (rc) {
            clear_set2(gc);
            wait_event(s->wq, __atomic_load_n(&s->done, __ATOMIC_ACQUIRE) >= ld(&s->fired));
            return rc;
        }
    }
    gc_ret_stats *rs = &gc->rst;
    if (pc.usb) {
        force_usb_gc(fi);
        st_add(&rs->usb, pc.usb);
    }
    st_add(&rs->metalog, pc.metalog);
    st_add(&rs->l0, pc.l0);
    st_add(&rs->l1, pc.l1);
    // One call serves all three kinds, however many segments were flagged.
    if (pc.metalog || pc.l0 || pc.l1) btu_initiate_metalog_retention(fi, 0, 0);
    if (pc.super) {
        // A failed rewrite skips the data moves but still goes through out, because the reads for
        // the set were fired earlier.
        if ((rc = btu_super_rewrite(fi))) goto out;
        st_add(&rs->super, 1);
    }
    if (pc.segh) {
        if ((rc = btu_segh_refresh(fi))) goto out;
        st_add(&rs->segh, 1);
    }
    if (victims) {
        rc = relocate_victims(gc);
        // Counts whole segments, the forced ones included, and only when all of them were moved
        // without error.
        if (!rc) st_add(&rs->user, victims);
    }
    if (pc.usb || pc.metalog || pc.l0 || pc.l1) msleep(10);
out:
    if (rc && victims) {
        // The reads fired for the set end before the set is cleared.
        wait_event(s->wq, __atomic_load_n(&s->done, __ATOMIC_ACQUIRE) >= ld(&s->fired));
    }
    // Runs on success and on error, so no victim pointer outlives the pass.
    clear_set2(gc);
    *worn = pc.worn;
    if (rc) return rc;
    return victims ? 1 : 0;
}
} // namespace

// Repeats passes at once, as each takes at most one victim a pool and several segments may be over
// age together. It ends with 0 when there is nothing left to do, on a stop, on worn flash or
// without progress, and with the negative error otherwise.
int do_retention_work(gc_ctx *gc)
{
    for (;;) {
        bool worn = false;
        // Taken before the pass, so that an unchanged count afterwards shows that no block was
        // moved.
        const u64 moved = __atomic_load_n(&gc->st.rblocks_moved, __ATOMIC_RELAXED);
        const int rc = retention_pass(gc, &worn);
        if (rc < 0) return rc;
        if (!rc || kthread_should_stop()) return 0;
        // Worn flash waits for the next period; a pass that moved nothing
        // would find the same victims again at once.
        if (worn || __atomic_load_n(&gc->st.rblocks_moved, __ATOMIC_RELAXED) == moved) return 0;
    }
}

// ---- the thread
int retention_thread_fun(void *arg)
{
    gc_ctx *gc = static_cast<gc_ctx *>(arg);
    ftl_instance *fi = gc->fi;
    // In ticks, and worked out once at thread start, so a later change of retention_sample_time
    // does not alter the wait of a running thread.
    const long period = (long)retention_sample_time * HZ;
    // The register may be read meanwhile.
    for (u32 *v : {&gc->rst.user, &gc->rst.usb, &gc->rst.metalog, &gc->rst.l0, &gc->rst.l1,
                   &gc->rst.segh, &gc->rst.super})
        __atomic_store_n(v, 0u, __ATOMIC_RELAXED);
    clear_set2(gc);
    // The first pass runs at once, so data that aged while the device was off need not wait a
    // further period.
    int rc = do_retention_work(gc);
    while (!btu_is_readonly(fi) && !rc) {
        (void)wait_event_interruptible_timeout(gc->ret_wq, kthread_should_stop(), period);
        if (kthread_should_stop()) {
            FMM_INFO(fi->dbg, "%s: Exiting the garbage collector \n", __func__);
            break;
        }
        rc = do_retention_work(gc);
    }
    // Any error that ends the loop makes the device read-only, with the code in the reason. If it
    // is read-only already, the earlier reason is kept.
    if (rc && !btu_is_readonly(fi)) {
        char why[48];
        snprintf(why, sizeof(why), "RET thread exiting: fatal error %d", rc);
        btu_set_readonly(fi, why);
    }
    // The thread must not return by itself: btu_ret_deinit_thread later calls kthread_stop on the
    // stored pointer, which needs a task that still exists.
    while (!kthread_should_stop())
        (void)wait_event_interruptible(gc->ret_wq, kthread_should_stop());
    return 0;
}

// Needs gc_ret_reg_init to have run, as the thread sleeps on ret_wq and uses the selected table.
// On failure no pointer is stored, so the matching deinit does nothing.
int btu_ret_init_thread(ftl_instance *fi)
{
    gc_ctx *gc = &fi->gc;
    task_struct *t = kthread_create(retention_thread_fun, gc, "retention_thread_fun");
    if (IS_ERR(t)) {
        FMM_ERR(fi->dbg, "Error creating thread\n");
        return (int)PTR_ERR(t);
    }
    // kthread_create leaves the thread asleep, so its pointer is in place before it first runs.
    __atomic_store_n(&gc->ret_thread, t, __ATOMIC_RELEASE);
    wake_up_process(t);
    FMM_INFO(fi->dbg, "Starting retention thread %llu\n", (unsigned long long)get_cycles());
    return 0;
}

void btu_ret_deinit_thread(ftl_instance *fi)
{
    gc_ctx *gc = &fi->gc;
    // The exchange hands the pointer to one caller only, so a second call finds null and does not
    // stop the thread twice. kthread_stop returns after the thread has ended.
    task_struct *t = __atomic_exchange_n(&gc->ret_thread, nullptr, __ATOMIC_ACQ_REL);
    if (t) kthread_stop(t);
}

// ---- register "retention"
int ftl_retention_info_show(seq_file *m, ftl_instance *fi)
{
    gc_ctx *gc = &fi->gc;
    // The thresholds are printed as the map holds them. The scan compares against the guarded
    // values, by default 3600 lower.
    seq_printf(m, "Retention Map:\n");
    for (const ret_row &r : gc->ret_map)
        seq_printf(m, "  EC low:%d EC High:%d threshold:%d\n", (int)r.ec_lo, (int)r.ec_hi,
                   (int)r.thr);
    const gc_ret_stats &s = gc->rst;
    seq_printf(m,
               "\nRetention Stats (since FTL init)\n\nUser Data Segments : %u\nUSB Segments       : "
               "%u\nMetalog Segments   : %u\nRMAP L0 Segments   : %u\nRMAP L1 Segments   : "
               "%u\nSegment Headers    : %u\nSuperblocks        : %u\n",
               ld(&s.user), ld(&s.usb), ld(&s.metalog), ld(&s.l0), ld(&s.l1), ld(&s.segh),
               ld(&s.super));
    seq_printf(m, "\nPassive data segments picked for relocation:\n");
    // The set is filled only during a pass, so between passes this list is empty.
    for (u32 p = 0; p < gc->pools; p++) {
        segment_descriptor *v = __atomic_load_n(&gc->set[2].victim[p], __ATOMIC_RELAXED);
        if (v) seq_printf(m, "%u ", v->hdr.seg_no);
    }
    seq_printf(m, "\n");
    return 0;
}

namespace
{
int ret_rhook(seq_file *m, ncxcommon::proc_reg *reg, u64 *)
{
    return ftl_retention_info_show(m, static_cast<ftl_instance *>(reg->data));
}
} // namespace

int gc_ret_reg_init(ftl_instance *fi)
{
    gc_ctx *gc = &fi->gc;
    // The queue and the table are set up before the check for dbg, because the thread needs both
    // even when there is no register.
    init_waitqueue_head(&gc->ret_wq);
    gc_ret_select_table(fi);
    if (!fi->dbg) return 0;
    const int rc = ncxcommon::init_reg_single2(0, &gc->reg_ret, "retention", 0, 0x101, fi->dbg, fi);
    if (rc) return rc;
    gc->reg_ret.seq_show = ret_rhook;
    // Tells gc_ret_reg_exit that there is a register to remove; it stays unset without dbg or
    // after a failed registration.
    gc->ret_reg_up = 1;
    return 0;
}

void gc_ret_reg_exit(ftl_instance *fi)
{
    gc_ctx *gc = &fi->gc;
    if (gc->ret_reg_up) ncxcommon::cleanup_some_registers2(&gc->reg_ret, 1);
    gc->ret_reg_up = 0;
    // From here on get_age_threshold reports nothing as over age, until a table is selected again.
    __atomic_store_n(&gc->ret_ready, 0u, __ATOMIC_RELEASE);
}

} // namespace ncxv3
