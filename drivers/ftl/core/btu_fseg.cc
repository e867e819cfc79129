// Free, dirty and bad segments of an instance: the pools built at full
// bring-up, allocation of a free segment, dirty and zombie marking, the
// rework of segments whose column died, the GC triggers and the registers
// "alloc_stats", "pools" and "wrwl_stats".
#include "btu_fseg.h"

#include <cstdio>
#include <cstring>

#include "btu_segh.h"
#include "btu_super.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "nio.h"
#include "plat/clock.h"
#include "plat/sched.h"
#include "plat/seq_file.h"
#include "qftl_btu.h"

namespace ncxv3
{

#define FSEG_CAT 0x2u
// Sizes delayed_segs in btu_fseg_init_ds: 64 pools, for example, get 1024 entries.
#define FSEG_DELAYED_PER_POOL 16u
// Nothing sets the high recovery threshold: any valid block exceeds it.
#define FSEG_REC_THR_HI 0ull

namespace
{
// A zero seg_size gives 0 instead of a division fault; btu_fseg_init_ds then sets last_seg equal
// to first_seg.
u32 segs_per_pool(const ftl_instance *fi)
{
    return fi->seg_size ? (u32)(fi->pool_size / fi->seg_size) : 0;
}

// Each set holds one bit per pool, 64 pools to a word, so pool 70 is bit 6 of word 1. The load is
// relaxed: the answer is a snapshot and orders nothing else.
bool in_set(const ftl_instance *fi, u32 set, u32 pool)
{
    const u64 w = __atomic_load_n(&fi->bmap[set].w[pool / 64], __ATOMIC_RELAXED);
    return (w >> (pool % 64)) & 1;
}

u32 ld(const u32 *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

u32 secs_per_seg(const ftl_instance *fi)
{
    // The super state's figure wins when there is one. Otherwise the count comes from the
    // geometry, multiplied in 64 bits so that a large segment does not overflow before the
    // division. With no sector size, blocks stand in for sectors.
    if (const ftl_super_state *st = btu_super_state(fi)) return st->secs_per_seg;
    return fi->sec_size ? (u32)((u64)fi->blks_per_seg * fi->blk_size / fi->sec_size)
                        : fi->blks_per_seg;
}

u32 usb_passive_threshold(const ftl_instance *fi)
{
    // Without a super state the default is eight segments per pool, so 64 pools give 512.
    if (const ftl_super_state *st = btu_super_state(fi)) return st->usb_passive_threshold;
    return 8 * fi->pool_count;
}

} // namespace

// The GC threshold in segments (step 1 of the trigger); the collector's T.
u32 gc_threshold(ftl_instance *fi)
{
    // With this feature on, a single valid block is enough to make cache_thr the threshold, and
    // the rebuild state below is then not looked at.
    if ((fi->feature_flags & FTL_FEAT_QUORL) &&
        __atomic_load_n(&fi->valid_blocks, __ATOMIC_RELAXED) > FSEG_REC_THR_HI)
        return fi->cache_thr;
    // Loaded once: a test or tuning may move the threshold while the erase thread asks.
    const u32 data = ld(&fi->data_segs);
    // While this state bit is set, regular GC starts later by two segments per pool: 1000 data
    // segments and 64 pools give 1128.
    if (ld(&fi->state) & FTL_ST_REBUILD_INIT) return data + 2 * fi->pool_count;
    return data;
}

// Adds up the segments that count against the GC threshold, including whole segments' worth of bad
// erase blocks. With 8 erase blocks per segment, 20 free bad ones add 20 / 8 = 2, and 40 BBR ones
// add (40 / 8) / 2 = 2. Each division rounds down, so a partial segment adds nothing.
u32 effective_used(ftl_instance *fi)
{
    u32 n = (u32)atomic_read(&fi->passive_segs) + (u32)atomic_read(&fi->usb_passive_segs) +
            (u32)atomic_read(&fi->bad_segs);
    if (const u32 e = fi->ebs_per_seg) {
        n += (u32)atomic_read(&fi->free_bad_ebs) / e;
        n += ((u32)atomic_read(&fi->free_bbr_ebs) / e) / 2;
    }
    return n;
}

namespace
{

// One more dirty segment in the pool; a pool that becomes eligible for
// erasure wakes the erase thread, after the lock.
void count_dirty(ftl_instance *fi, wl_pool *wp)
{
    bool wake = false;
    spin_lock(&fi->fseg_lock);
    // Only the step from 0 to 1 makes the pool eligible. A pool already being erased is not
    // counted in ee_pools a second time, and later dirty segments wake nobody.
    if (wp->dirty_cnt++ == 0 && !wp->erasing) {
        atomic_inc(&fi->ee_pools);
        wake = true;
    }
    spin_unlock(&fi->fseg_lock);
    // Raised after the lock is dropped, so the instance total can trail the sum of the pools'
    // dirty_cnt for a moment.
    atomic_inc(&fi->dirty_segs);
    if (wake) wake_up(&fi->erase_wq);
}

u64 pool_bad_ebs(const ftl_instance *fi, const wl_pool *wp)
{
    u64 n = 0;
    // The second bound matters for a last pool that reaches past the end of the segment array.
    for (u32 s = wp->first_seg; s <= wp->last_seg && s < fi->total_segs; s++)
        n += fi->segs[s].bad_ebs;
    return n;
}

// The columns bad in every erase-block row of the pool.
u32 pool_all_ebs_bad(ftl_instance *fi, wl_pool *wp)
{
    const sb_flash_ops *io = fi->flash;
    // Starts with all columns set and keeps those that each row reports bad. Rows with 0x06 and
    // 0x04 leave 0x04; a row without a bad block clears the mask, which also ends the scan early.
    u32 mask = 0xFFFF;
    if (!io || !fi->eb_size) return 0;
    const u64 first = (u64)wp->first_seg * fi->seg_size;
    for (u64 off = first; off < first + fi->pool_size && mask; off += fi->eb_size) {
        u8 cols = 0;
        const int bad = io->is_bad(io->ctx, off, &cols);
        FMM_ASSERT(bad >= 0);
        mask &= bad ? cols : 0;
    }
    return mask;
}

// After an unclean stop with word-line caching: the newest data, GC and
// sector-granular segment of each pool become its fix-up targets.
void update_max_sequence_number_segment(ftl_instance *fi, segment_descriptor *sd)
{
    const u32 t = sd->hdr.type;
    u32 stream;
    if (t == SEG_TYPE_ACTIVE || t == SEG_TYPE_PASSIVE) {
        // Every block is already invalid, so the segment holds no data worth a fix-up.
        if (sd->invalid_count >= fi->blks_per_seg) {
            FMM_INFO(fi->dbg, "Dropping an empty segment num %u, seq %u, type %x, flags %x\n",
                     sd->hdr.seg_no, sd->hdr.alloc_seq, t, sd->target_flags);
            return;
        }
    } else if (t & SEG_TYPE_USB_BIT) {
        if (get_segment_special_lbn(fi, sd->hdr.seg_no) != -3) {
            FMM_INFO(fi->dbg, "Dropping an empty segment num %u, seq %u, type %x, flags %x\n",
                     sd->hdr.seg_no, sd->hdr.alloc_seq, t, sd->target_flags);
            return;
        }
    } else {
        return;
    }
    if (t & SEG_TYPE_USB_BIT) {
        stream = 2;
    } else if (sd->target_flags == SEG_TGT_DATA) {
        stream = 0;
    } else if (sd->target_flags == SEG_TGT_GC) {
        stream = 1;
    } else {
        // A data segment that no stream claims (the WRWL segment, or one
        // whose role the map build did not restore) after an unclean stop:
        // it is left out of the fix-up, the start goes on.
        FMM_ERR(fi->dbg,
                "BUG: %s: invalid segment flags: seg %u, type %x, flags %x, sqnum %u, sqnum_flash "
                "%u, inval_cnt %d\n",
                __func__, sd->hdr.seg_no, t, sd->target_flags, sd->hdr.alloc_seq, sd->hdr.alloc_seq,
                (int)sd->invalid_count);
        return;
    }
    // Three slots per pool: data at 0, GC at 1, sector-granular at 2. The GC slot of pool 5 is 3 *
    // 5 + 1 = 16.
    u32 &slot = fi->fixup->targets[3 * sd->pool + stream];
    // A slot value at or past total_segs counts as empty, and testing it first keeps the index
    // into segs in range. After that only a strictly higher allocation sequence replaces the
    // holder, so on a tie the segment seen first stays.
    if (slot >= fi->total_segs || sd->hdr.alloc_seq > fi->segs[slot].hdr.alloc_seq)
        slot = sd->hdr.seg_no;
}

// ---- registers
void show_alloc_stats(seq_file *m, ftl_instance *fi, u32 pool)
{
    // The register is shown one pool per call, so the instance-wide totals and the column header
    // go out with the first row only.
    if (pool == 0) {
        u32 total = 0, used = 0;
        for (u32 p = 0; p < fi->pool_count; p++) {
            wl_pool *q = &fi->wl_pools[p];
            total += (u32)atomic_read(&q->total_cnt);
            // Pools are locked one after another, so the sum may mix counts from slightly
            // different moments.
            btu_wl_lock_pool(q);
            used += q->used_cnt;
            btu_wl_unlock_pool(q);
        }
        seq_printf(m,
                   "Total: %d Total used: %d Free: %d Passive count: %d USB passive: %d Bad: %d "
                   "Passive threshold: %d\nFree BBR EBs: %d Free Bad EBs: %d Effective used: %d\n",
                   (int)total, (int)used, atomic_read(&fi->free_segs),
                   atomic_read(&fi->passive_segs), atomic_read(&fi->usb_passive_segs),
                   atomic_read(&fi->bad_segs), (int)gc_threshold(fi),
                   atomic_read(&fi->free_bbr_ebs), atomic_read(&fi->free_bad_ebs),
                   (int)effective_used(fi));
        const u32 credits = ld(&fi->erase_credits), max = ld(&fi->erase_credits_max);
        // Outstanding is the number of erase credits taken: the pool of credits starts full at the
        // maximum, so a maximum of 4 with 1 left shows 3.
        seq_printf(m,
                   "Total Dirty: %d Outstanding: %d (Max: %d) Completed: %d In-flight: %d EE "
                   "Pools: %d Erased: %d\n",
                   atomic_read(&fi->dirty_segs), (int)(max - credits), (int)max,
                   atomic_read(&fi->erase_completed), atomic_read(&fi->erase_inflight),
                   atomic_read(&fi->ee_pools), (int)ld(&fi->erased));
        // Prints only the first word of a set, that is pools 0 to 63; the per-pool rows below test
        // the right word for higher pools.
        auto w = [fi](u32 set) {
            return (unsigned long long)__atomic_load_n(&fi->bmap[set].w[0], __ATOMIC_RELAXED);
        };
        seq_printf(m,
                   "INUSE: %llx DU_META_WRGRP: %llx SAMPLED: %llx ERASE: %llx META: %llx  "
                   "RMAPL0: %llx RMAPL1: %llx SEGH: %llx SB: %llx WRWL: %llx BLOCKED: %llx MB: "
                   "%llx SKIPPED: %llx\n",
                   w(PB_INUSE), w(PB_DU_META_WRGRP), w(PB_SAMPLED), w(PB_ERASE), w(PB_META),
                   w(PB_RMAPL0), w(PB_RMAPL1), w(PB_SEGH), w(PB_SB), w(PB_WRWL), w(PB_BLOCKED),
                   w(PB_MB), w(PB_SKIPPED));
        seq_printf(m, "Reserve (RMAPL0, RMAPL1, WRWL): %d %d %d\n", (int)ld(&fi->rsv_rmapl0),
                   (int)ld(&fi->rsv_rmapl1), (int)ld(&fi->rsv_wrwl));
        seq_printf(m, "id\tfree\tdirty\tused\ttotal\tmissing\tMeta(Alloc/Free) "
                      "Map\tbad\tMASK\tType\n");
    }
    wl_pool *wp = &fi->wl_pools[pool];
    btu_wl_lock_pool(wp);
    const u32 free = wp->free_cnt, used = wp->used_cnt;
    const u32 ma = wp->mtlog_alloc, mf = wp->mtlog_free, map = wp->map_cnt;
    btu_wl_unlock_pool(wp);
    // dirty_cnt is guarded by fseg_lock, while the free and used counts belong to the pool lock.
    // The two are taken in turn and not nested, so a segment changing state in between can skew
    // this row.
    spin_lock(&fi->fseg_lock);
    const u32 dirty = wp->dirty_cnt;
    spin_unlock(&fi->fseg_lock);
    const u32 total = (u32)atomic_read(&wp->total_cnt);
    // The missing column is what none of the three counts covers: total 100 with 60 used, 5 dirty
    // and 30 free leaves 5.
    seq_printf(m, "%02d\t%04u\t%04u\t%04u\t%04u\t%04u\t%04u/%04u\t%04u\t%04u\t0x%04x\t", (int)pool,
               free, dirty, used, total, total - used - dirty - free, ma, mf, map,
               (u32)pool_bad_ebs(fi, wp), ld(&wp->dead_cols));
    seq_puts(m, in_set(fi, PB_META, pool) ? "META  " : "ACTIVE");
    if (in_set(fi, PB_INUSE, pool)) seq_puts(m, " INUSE");
    if (in_set(fi, PB_BLOCKED, pool)) seq_puts(m, " BLOCKED");
    if (in_set(fi, PB_MB, pool)) seq_puts(m, ld(&wp->unusable) ? " UNUSABLE" : " BAD");
    if (in_set(fi, PB_SEGH, pool)) seq_puts(m, " SEGH");
    if (in_set(fi, PB_SB, pool)) seq_puts(m, " SB");
    if (in_set(fi, PB_RMAPL0, pool)) seq_puts(m, " RMAP0");
    if (in_set(fi, PB_RMAPL1, pool)) seq_puts(m, " RMAP1");
    if (in_set(fi, PB_WRWL, pool)) seq_puts(m, " WRWL");
    seq_puts(m, in_set(fi, PB_ERASE, pool) ? " ERASE\n" : "\n");
}

void show_pools(seq_file *m, ftl_instance *fi, u64 row)
{
    // Each pool takes five consecutive rows, one per tree: row 13 is pool 2, case 3, its
    // dirty_bad_tree. The register's item count in make_registers must keep the same factor of
    // five.
    wl_pool *wp = &fi->wl_pools[row / 5];
    switch (row % 5) {
    case 0: btu_wl_dump_tree(&wp->free_tree, m, wp->pool_no, 'F'); break;
    case 1: btu_wl_dump_tree(&wp->free_bad_tree, m, wp->pool_no, 'F'); break;
    case 2: btu_wl_dump_tree(&wp->dirty_tree, m, wp->pool_no, 'D'); break;
    case 3: btu_wl_dump_tree(&wp->dirty_bad_tree, m, wp->pool_no, 'D'); break;
    default: btu_wl_dump_tree(&wp->used_tree, m, wp->pool_no, 'U'); break;
    }
}

void show_wrwl_stats(seq_file *m, ftl_instance *fi, u32 pool)
{
    if (pool == 0) {
        seq_printf(m, "ec_window : %u seq_window : %u \n", fi->ec_window, fi->seq_window);
        seq_printf(m, "pool\talloc_seq\tmin_ec(seg:ec)\tmax_ec(seg:ec)\tlast_seg\twl (hit, miss)\n");
    }
    wl_pool *wp = &fi->wl_pools[pool];
    u32 min_seg = 0, min_ec = 0;
    btu_wl_lock_pool(wp);
    // The used tree is keyed by erase count, so the first passive segment met is reported as the
    // least worn; this relies on the walk going upward in that key. Other types are passed over,
    // and a pool with no passive segment prints 0:0.
    for (segment_descriptor *sd = btu_wl_next_used_seg(wp, nullptr); sd;
         sd = btu_wl_next_used_seg(wp, sd)) {
        if (sd->hdr.type != SEG_TYPE_PASSIVE) continue;
        min_seg = sd->hdr.seg_no;
        min_ec = sd->hdr.erase_count;
        break;
    }
    const u32 alloc_seq = wp->alloc_seq, max_seg = wp->max_ec_seg, max_ec = wp->max_ec;
    const u32 last = wp->wl_last_seg, hits = wp->wl_hits, misses = wp->wl_misses;
    btu_wl_unlock_pool(wp);
    seq_printf(m, "%u\t%u\t\t%6u:%u\t%6u:%u\t%u\t\t%u %u\n", pool, alloc_seq, min_seg, min_ec,
               max_seg, max_ec, last, hits, misses);
}

ftl_instance *reg_fi(ncxcommon::proc_reg *reg) { return static_cast<ftl_instance *>(reg->data); }

int alloc_stats_seq(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    ftl_instance *fi = reg_fi(reg);
    // The iterator becomes an index into wl_pools, so a position past the last pool prints nothing
    // and still returns 0.
    if (*iter < fi->pool_count) show_alloc_stats(m, fi, (u32)*iter);
    return 0;
}
int pools_seq(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    ftl_instance *fi = reg_fi(reg);
    if (*iter < 5ull * fi->pool_count) show_pools(m, fi, *iter);
    return 0;
}
int wrwl_stats_seq(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter)
{
    ftl_instance *fi = reg_fi(reg);
    if (*iter < fi->pool_count) show_wrwl_stats(m, fi, (u32)*iter);
    return 0;
}

// Reports through made how many registers exist, so that after a failure the caller can have
// remove_registers take down just those.
int make_registers(ftl_instance *fi, int *made)
{
    *made = 0;
    int rc = ncxcommon::init_reg_single2(0, &fi->reg_alloc_stats, "alloc_stats", 0, 0x101, fi->dbg,
                                         fi);
    if (rc) {
        FMM_ERR(fi->dbg, "Failed to make alloc stats entry\n");
        return rc;
    }
    fi->reg_alloc_stats.seq_show = alloc_stats_seq;
    fi->reg_alloc_stats.items = (int)fi->pool_count;
    *made = 1;
    rc = ncxcommon::init_reg_single2(0, &fi->reg_pools, "pools", 0, 0x101, fi->dbg, fi);
    if (rc) return rc;
    fi->reg_pools.seq_show = pools_seq;
    // Must match the five rows per pool that show_pools decodes.
    fi->reg_pools.items = (int)(5 * fi->pool_count);
    *made = 2;
    // Writable: a write is taken and ignored.
    rc = ncxcommon::init_reg_single2(0, &fi->reg_wrwl_stats, "wrwl_stats", 0,
                                     0x101 | REG_F_WRITABLE, fi->dbg, fi);
    if (rc) return rc;
    fi->reg_wrwl_stats.seq_show = wrwl_stats_seq;
    fi->reg_wrwl_stats.items = (int)fi->pool_count;
    *made = 3;
    return 0;
}

// Removes in the reverse order of creation. With made at 2, wrwl_stats is left alone and the other
// two go.
void remove_registers(ftl_instance *fi, int made)
{
    if (made >= 3) ncxcommon::cleanup_some_registers2(&fi->reg_wrwl_stats, 1);
    if (made >= 2) ncxcommon::cleanup_some_registers2(&fi->reg_pools, 1);
    if (made >= 1) ncxcommon::cleanup_some_registers2(&fi->reg_alloc_stats, 1);
}

// Releases the erase requests of the first taken pools, last one first. The null test covers pools
// of an instance without a zone, where take_erase_nio succeeds without storing a request.
void put_nios(ftl_instance *fi, u32 taken)
{
    for (u32 p = taken; p-- > 0;) {
        if (fi->wl_pools[p].erase_nio) ndm_put_early_io(fi->wl_pools[p].erase_nio);
        fi->wl_pools[p].erase_nio = nullptr;
    }
}

// Works on a half-built state too, since kfree accepts null; btu_fseg_init_ds relies on this when
// the second allocation fails.
void free_state(ftl_instance *fi)
{
    kfree(fi->wl_pools);
    fi->wl_pools = nullptr;
    kfree(fi->delayed_segs);
    fi->delayed_segs = nullptr;
}

// Reserves the pool's erase request at bring-up, so an erase later has one at hand. It is given
// back by put_nios.
int take_erase_nio(ftl_instance *fi, wl_pool *wp)
{
    if (!fi->zone) return 0; // a hand-built instance has no scheduler behind it
    iorp rp{};
    rp.op = NIO_ERASE;
    // One I/O unit for each erase block of a segment.
    rp.num_iounits = (s32)fi->ebs_per_seg;
    rp.num_bufs = 0;
    rp.priv_sz = 16;
    nio *io = nullptr;
    if (int rc = ndm_get_early_io(fi->zone, &rp, &io)) return rc;
    io->opcode = NIO_ERASE;
    io->flags = 0;
    io->callback = seg_erase_callback;
    // The private area of 16 bytes holds two pointers: the instance, for the completion callback,
    // and a second slot that starts out null.
    static_cast<void **>(io->priv)[0] = fi;
    static_cast<void **>(io->priv)[1] = nullptr;
    wp->erase_nio = io;
    return 0;
}
} // namespace

u32 btu_fseg_age(const ftl_instance *fi)
{
    // A clock behind the zone's creation (set back, or another host's)
    // gives age 0, not a wrap to the largest age, which made every
    // segment look over age to retention.
    const u64 up = __atomic_load_n(&fi->up_time, __ATOMIC_RELAXED);
    // Time counts in units of 100 jiffies. With 1000 units since up_tick, an up_time of 90000 and
    // a create_time of 80000, the age is 11000; a create_time of 95000 gives -4000, which becomes
    // 0. The signed types are what make that test work.
    const s64 age = (s64)(jiffies / 100 - fi->up_tick) + (s64)up - (s64)fi->create_time;
    return age > 0 ? (u32)age : 0;
}

u32 btu_seg_age(const ftl_instance *fi, u32 erase_time)
{
    const u32 now = btu_fseg_age(fi);
    // erase_time is itself a btu_fseg_age value, so the two subtract directly. A stamp later than
    // now gives 0 instead of wrapping.
    return now > erase_time ? now - erase_time : 0;
}

u32 get_max_allocation_sequence(ftl_instance *fi, u32 pool)
{
    const u32 per = segs_per_pool(fi);
    u32 max = 0;
    // Products are taken in 64 bits and the end is clamped to total_segs, so a short last pool
    // stays inside the array. A pool with no segments gives 0.
    for (u64 s = (u64)pool * per; s < (u64)(pool + 1) * per && s < fi->total_segs; s++)
        if (fi->segs[s].hdr.alloc_seq > max) max = fi->segs[s].hdr.alloc_seq;
    return max;
}

// Builds the state in a fixed order: memory, then each pool with its trees and erase request, then
// the registers, then every segment placed by its type. Any failure after the two allocations goes
// through unwind, which gives back only what was obtained.
int btu_fseg_init_ds(ftl_instance *fi)
{
    const u32 pools = fi->pool_count;
    fi->delayed_segs =
        static_cast<u32 *>(kcalloc((size_t)FSEG_DELAYED_PER_POOL * pools, sizeof(u32), GFP_KERNEL));
    if (!fi->delayed_segs) {
        FMM_LOG(fi->dbg, 3, 'E', FSEG_CAT, "fseg: Memory for delayed segments could not be allocated.\n");
        return -ENOMEM;
    }
    fi->wl_pools = static_cast<wl_pool *>(kcalloc(pools, sizeof(wl_pool), GFP_KERNEL));
    if (!fi->wl_pools) {
        FMM_LOG(fi->dbg, 3, 'E', FSEG_CAT, "fseg: Memory for segment pools couldn't be allocated\n");
        free_state(fi);
        return -ENOMEM;
    }
    spin_lock_init(&fi->fseg_lock);
    const u32 per = segs_per_pool(fi);
    // Selects the order of both free trees: by sequence number with this feature, by erase count
    // without it. The used and dirty trees go by erase count in either case.
    const seg_key_fn free_key =
        (fi->feature_flags & FTL_FEAT_TAZO) ? get_key_as_seq_no : get_key_as_erase_cnt;
    fi->bad_pools = 0;
    u32 taken = 0;
    int rc = 0, made = 0;
    for (u32 p = 0; p < pools; p++) {
        wl_pool *wp = &fi->wl_pools[p];
        wp->pool_no = p;
        wp->first_seg = p * per;
        // With 4 segments per pool, pool 2 covers 8 to 11. The test for zero keeps the subtraction
        // from wrapping.
        wp->last_seg = per ? p * per + per - 1 : p * per;
        spin_lock_init(&wp->lock);
        wp->alloc_seq = get_max_allocation_sequence(fi, p);
        btu_wl_init_tree(&wp->free_tree, free_key);
        btu_wl_init_tree(&wp->free_bad_tree, free_key);
        btu_wl_init_tree(&wp->used_tree, get_key_as_erase_cnt);
        btu_wl_init_tree(&wp->dirty_tree, get_key_as_erase_cnt);
        btu_wl_init_tree(&wp->dirty_bad_tree, get_key_as_erase_cnt);
        // The break comes before taken is raised, so unwind does not try to release a request this
        // pool never got.
        if ((rc = take_erase_nio(fi, wp))) break;
        taken++;
        wp->dead_cols = pool_all_ebs_bad(fi, wp);
        if (wp->dead_cols) {
            fi->bad_pools++;
            FMM_LOG(fi->dbg, 6, 'I', FSEG_CAT, "Pool %u, all EBs bad %x\n", p, wp->dead_cols);
        }
    }
    if (!rc) rc = make_registers(fi, &made);
    if (rc) goto unwind;

    // Zeroed ahead of the walk below, which counts free, dirty and bad segments up again.
    atomic_set(&fi->free_bbr_ebs, 0);
    atomic_set(&fi->free_bad_ebs, 0);
    atomic_set(&fi->free_segs, 0);
    atomic_set(&fi->dirty_segs, 0);
    atomic_set(&fi->bad_segs, 0);
    init_waitqueue_head(&fi->free_wq);
    // The erase thread's queue: dirty marking wakes it before the thread runs.
    init_waitqueue_head(&fi->erase_wq);
    {
        // Targets are gathered only after an unclean stop with word-line caching on, and only if
        // the fix-up state has a target array to fill.
        const bool fixups = (btu_state(fi) & FTL_ST_UNCLEAN) &&
                            (fi->feature_flags & FTL_FEAT_WLC) && fi->fixup && fi->fixup->targets;
        for (u32 s = 0; s < fi->total_segs; s++) {
            segment_descriptor *sd = &fi->segs[s];
            const u32 t = sd->hdr.type;
            // Reserved segments enter no tree and no count. Bad ones raise bad_segs alone, so
            // neither kind shows in a pool's total_cnt.
            if (t == SEG_TYPE_RESERVED) continue;
            if (t == SEG_TYPE_BAD) {
                atomic_inc(&fi->bad_segs);
                continue;
            }
            FMM_ASSERT(sd->pool < pools);
            wl_pool *wp = &fi->wl_pools[sd->pool];
            if ((rc = btu_wl_populate_tree(fi, wp, sd))) {
                FMM_ERR(fi->dbg, "fseg: segment %u could not be placed in pool %u: %d\n", s,
                        sd->pool, rc);
                goto unwind;
            }
            if (fixups) update_max_sequence_number_segment(fi, sd);
            // After an unclean stop a free segment is not taken as erased. The flag makes
            // btu_get_free_seg erase it before handing it out.
            if (t == SEG_TYPE_FREE) {
                atomic_inc(&fi->free_segs);
                spin_lock(&sd->lock);
                if (btu_state(fi) & FTL_ST_UNCLEAN)
                    segd_flags_set(sd, SEGD_F_UNERASED);
                else
                    segd_flags_clear(sd, SEGD_F_UNERASED);
                spin_unlock(&sd->lock);
            }
            if (t == SEG_TYPE_DIRTY) {
                // Counted directly and not through count_dirty: ee_pools is set in one go after
                // the walk, and no wake-up is needed per segment.
                wp->dirty_cnt++;
                atomic_inc(&fi->dirty_segs);
            }
            atomic_inc(&wp->total_cnt);
            // These two type bits drive the pool's mtlog and map counts; btu_get_free_seg and
            // btu_mark_dirty test the same bits, so the three places must agree.
            if (t & 0x8) wp->mtlog_alloc++;
            if (t & 0x10) wp->map_cnt++;
            if (sd->hdr.erase_count > wp->max_ec) {
                wp->max_ec = sd->hdr.erase_count;
                wp->max_ec_seg = sd->hdr.seg_no;
            }
        }
    }
    wake_up_all(&fi->free_wq);
    {
        int ee = 0;
        // Every pool with at least one dirty segment starts out eligible for erasure, in line with
        // the 0 to 1 rule in count_dirty.
        for (u32 p = 0; p < pools; p++)
            ee += fi->wl_pools[p].dirty_cnt != 0;
        atomic_set(&fi->ee_pools, ee);
    }
    memset(fi->erase_hdr_stats, 0, sizeof(fi->erase_hdr_stats));
    fi->erased = 0;
    fi->erase_done = nullptr;
    fi->delayed_len = 0;
    atomic_set(&fi->erase_completed, 0);
    atomic_set(&fi->erase_inflight, 0);
    // One credit for every 32 pools but at least one, or a small instance could never erase: 64
    // pools give 2, 20 pools give 1.
    fi->erase_credits_max = pools / 32 ? pools / 32 : 1;
    fi->erase_credits = fi->erase_credits_max;
    return 0;

// Reached with taken and made telling how far the build came. The registers go first because they
// read the pools that free_state releases.
unwind:
    remove_registers(fi, made);
    put_nios(fi, taken);
    free_state(fi);
    return rc;
}

void btu_fseg_deinit_ds(ftl_instance *fi)
{
    // Valid only after a successful btu_fseg_init_ds, which is why the full counts, 3 registers
    // and every pool, can be passed below.
    FMM_ASSERT(fi->wl_pools && fi->delayed_segs);
    remove_registers(fi, 3);
    put_nios(fi, fi->pool_count);
    free_state(fi);
}

u32 get_total_free_segs(ftl_instance *fi)
{
    u32 n = 0;
    for (u32 p = 0; p < fi->pool_count; p++) {
        // Free segments of a blocked pool do not count as available, so an instance whose only
        // free segments sit there reports 0.
        if (in_set(fi, PB_BLOCKED, p)) continue;
        wl_pool *wp = &fi->wl_pools[p];
        btu_wl_lock_pool(wp);
        n += wp->free_cnt;
        btu_wl_unlock_pool(wp);
    }
    return n;
}

u32 get_total_dirty_segs(ftl_instance *fi)
{
    u32 n = 0;
    // One lock guards dirty_cnt in all pools, so this sum is consistent, unlike the free total,
    // which locks pool by pool.
    spin_lock(&fi->fseg_lock);
    for (u32 p = 0; p < fi->pool_count; p++)
        n += fi->wl_pools[p].dirty_cnt;
    spin_unlock(&fi->fseg_lock);
    return n;
}

// Takes a segment from the given pool and opens it with the given type. Returns null when the pool
// yields none or the instance is read-only and the segment still needs an erase; callers must
// handle null.
segment_descriptor *btu_get_free_seg(ftl_instance *fi, u32 type, u32 pool, int order, int filter)
{
    FMM_ASSERT(pool < fi->pool_count);
    // With nothing free and nothing dirty, no erase can bring a segment back, so the instance
    // turns read-only. Waiters on free_wq are woken so that they do not sleep on for a segment
    // that will not come.
    if (get_total_free_segs(fi) == 0 && get_total_dirty_segs(fi) == 0) {
        if (!btu_is_readonly(fi)) btu_set_readonly(fi, "Get free Seg: no free segments left");
        wake_up_all(&fi->free_wq);
    }
    wl_pool *wp = &fi->wl_pools[pool];
    segment_descriptor *sd = nullptr;
    for (;;) {
        if (btu_wl_alloc_seg(fi, wp, order, filter, &sd) || !sd) return nullptr;
        atomic_dec(&fi->free_segs);
        // A segment without the flag is ready for use. Otherwise it must be erased here first, and
        // a failed erase sends the loop on to the pool's next free segment.
        if (!(segd_flags(sd) & SEGD_F_UNERASED)) break;
        // A read-only instance erases nothing (nor will it write the
        // segment): no segment for the taker.
        const int erc = btu_is_readonly(fi) ? -EROFS : btu_erase_before_use(fi, sd);
        if (!erc) break;
        // The erase thread takes it, with its handling of failed rows.
        spin_lock(&sd->lock);
        WRITE_ONCE(sd->hdr.type, SEG_TYPE_DIRTY);
        sd->target_flags = 0;
        spin_unlock(&sd->lock);
        // The allocation put the segment in the used tree, and the move to dirty starts from
        // there; not finding it means the trees are corrupt.
        if (btu_wl_mark_dirty(fi, wp, sd)) FMM_ASSERT(!"taken segment not in the used tree");
        count_dirty(fi, wp);
        // The segment has gone back as dirty by now. Other segments could fare no better on a
        // read-only instance, so the loop stops.
        if (erc == -EROFS) return nullptr;
    }
    if (type & 0x18) {
        btu_wl_lock_pool(wp);
        if (type & 0x8) wp->mtlog_alloc++;
        if (type & 0x10) wp->map_cnt++;
        btu_wl_unlock_pool(wp);
    }
    const u32 age = btu_fseg_age(fi);
    // A new segment starts fully invalid, as nothing in it is mapped yet. Sector-granular types
    // count in sectors, the rest in blocks.
    const u32 inval = (type & SEG_TYPE_USB_BIT) ? secs_per_seg(fi) : fi->blks_per_seg;
    spin_lock(&sd->lock);
    WRITE_ONCE(sd->hdr.type, type);
    sd->hdr.erase_time = age;
    sd->invalid_count = inval;
    memset(sd->cache_ctr, 0, sizeof(sd->cache_ctr));
    spin_unlock(&sd->lock);
    // GC requests are raised only once the instance runs. Taking a segment may have used up the
    // pool's reserve, so both the instance-wide and the per-pool condition are checked.
    if (__atomic_load_n(&fi->running, __ATOMIC_ACQUIRE)) {
        check_gc_triggers(fi);
        check_gc_sos_triggers(fi, pool, 0);
    }
    FMM_LOG(fi->dbg, 7, 'D', FSEG_CAT, "Allocated free segment, pool %d, type %u, seg no %u\n",
            (int)pool, type, sd->hdr.seg_no);
    return sd;
}

int btu_mark_dirty(ftl_instance *fi, segment_descriptor *sd)
{
    if (!sd) return -EINVAL;
    const u32 t = sd->hdr.type;
    // The segment must be closed and in use: one already dirty would be counted twice, and an
    // active one could still receive writes.
    FMM_ASSERT(t != SEG_TYPE_DIRTY && t != SEG_TYPE_BAD && t != SEG_TYPE_RESERVED);
    FMM_ASSERT(t != SEG_TYPE_ACTIVE && t != SEG_TYPE_USB_ACTIVE && t != SEG_TYPE_MTLOG_ACTIVE);
    wl_pool *wp = &fi->wl_pools[sd->pool];
    bool rewrite = false;
    if (t == SEG_TYPE_PASSIVE) {
        atomic_dec(&fi->passive_segs);
        const u32 f = sd->target_flags;
        // With the data GC map on, a passive segment carries the data flag, the GC flag or
        // neither, but not both and nothing else. With it off, no flag may be set.
        if (qftl_data_gc_map_enabled())
            FMM_ASSERT(f != (SEG_TGT_DATA | SEG_TGT_GC) && !(f & ~(SEG_TGT_DATA | SEG_TGT_GC)));
        else
            FMM_ASSERT(f == 0);
    } else if (t == SEG_TYPE_USB_PASSIVE) {
        atomic_dec(&fi->usb_passive_segs);
    } else {
        rewrite = true;
        if (t & 0x8) {
            btu_wl_lock_pool(wp);
            wp->mtlog_free++;
            btu_wl_unlock_pool(wp);
        }
        if (t & 0x10) {
            btu_wl_lock_pool(wp);
            wp->map_cnt--;
            btu_wl_unlock_pool(wp);
            // A map segment may be released only when every chunk in it is invalid. With a 64 MiB
            // segment, 2 copies and 1 MiB per map, that is 64 / 2 = 32; another count means
            // entries are still live or were counted twice.
            const u32 d = fi->map_copies * fi->rmap_bytes_per_seg;
            const u32 expected = d ? fi->seg_size / d : 0;
            const u32 inval = __atomic_load_n(&sd->invalid_count, __ATOMIC_RELAXED);
            if (inval != expected) {
                FMM_LOG(fi->dbg, 3, 'E', FSEG_CAT,
                        "L0 segment %d being marked as dirty inval %d expected %d\n",
                        (int)sd->hdr.seg_no, (int)inval, (int)expected);
                return -EINVAL;
            }
        }
    }
    spin_lock(&sd->lock);
    WRITE_ONCE(sd->hdr.type, SEG_TYPE_DIRTY);
    sd->target_flags = 0;
    // Only types other than the two passive ones have their column record cleared and written out,
    // and this happens before the segment joins the dirty tree. A failed write therefore returns
    // before it can be picked for erasure.
    if (rewrite) memset(sd->hdr.eb_cols, 0, sizeof(sd->hdr.eb_cols));
    spin_unlock(&sd->lock);
    if (rewrite) {
        if (int rc = btu_seg_write(fi, sd, 1)) return rc;
    }
    FMM_LOG(fi->dbg, 7, 'D', FSEG_CAT, "Freeing segment %d (pool %d)\n", (int)sd->hdr.seg_no,
            (int)sd->pool);
    if (int rc = btu_wl_mark_dirty(fi, wp, sd)) {
        FMM_LOG(fi->dbg, 3, 'E', FSEG_CAT,
                "Free segment submit to Wear Leveling Unit failed seg %d ec %d ret %d\n",
                (int)sd->hdr.seg_no, (int)sd->hdr.erase_count, rc);
        FMM_ASSERT(!"dirty segment not in the used tree");
    }
    // Comes after the tree move, so the erase thread, once woken, finds the segment in the dirty
    // tree.
    count_dirty(fi, wp);
    return 0;
}

int btu_mark_zombie(ftl_instance *fi, segment_descriptor *sd)
{
    // Changes the type and writes the record, but moves the segment between no trees and adjusts
    // no counts here, unlike btu_mark_dirty.
    FMM_ASSERT(sd);
    FMM_ASSERT(sd->hdr.type != SEG_TYPE_DIRTY && sd->hdr.type != SEG_TYPE_BAD);
    spin_lock(&sd->lock);
    WRITE_ONCE(sd->hdr.type, SEG_TYPE_ZOMBIE);
    spin_unlock(&sd->lock);
    return btu_seg_write(fi, sd, 1);
}

int process_bad_du_seg(ftl_instance *fi, segment_descriptor *sd)
{
    const u32 mask = __atomic_load_n(&fi->du[sd->pool].degraded_cols, __ATOMIC_RELAXED);
    const u64 end = (u64)(sd->hdr.seg_no + 1) * fi->seg_size;
    // Goes from the segment's first write block to its end, one erase-block row at a time, marking
    // the pool's degraded columns bad in each. The first failure returns before the type changes.
    for (u64 off = (u64)sd->hdr.first_wb * fi->wb_size; off < end; off += fi->eb_size) {
        if (int rc = ftl_mark_bad(fi, off, mask, FTL_MARK_FORCED)) {
            FMM_LOG(fi->dbg, 3, 'E', FSEG_CAT, "Mark bad failed for %llu, seg %u ret %d\n",
                    (unsigned long long)off, sd->hdr.seg_no, rc);
            return rc;
        }
    }
    wl_pool *wp = &fi->wl_pools[sd->pool];
    spin_lock(&sd->lock);
    WRITE_ONCE(sd->hdr.type, SEG_TYPE_DIRTY);
    spin_unlock(&sd->lock);
    // The segment came from the free tree, not through a normal allocation, so it takes this path
    // instead of btu_wl_mark_dirty.
    int rc = btu_wl_mark_isolated_seg_dirty(fi, wp, sd);
    const int wrc = btu_seg_write(fi, sd, 2);
    // The first error wins; the write result is reported only if the tree move went well.
    if (!rc) rc = wrc;
    count_dirty(fi, wp);
    return rc;
}

int btu_mark_dirty_free_segs_from_pool(ftl_instance *fi, u32 pool)
{
    wl_pool *wp = &fi->wl_pools[pool];
    for (u32 n = 1;; n++) {
        segment_descriptor *sd = nullptr;
        // Empties the pool's free trees one segment at a time until none is handed out. free_segs
        // drops for each, and process_bad_du_seg adds it to the dirty counts.
        if (btu_wl_get_free_seg(fi, wp, &sd) || !sd) break;
        atomic_dec(&fi->free_segs);
        __atomic_add_fetch(&fi->segs_reworked_free, 1, __ATOMIC_RELAXED);
        if (int rc = process_bad_du_seg(fi, sd)) return rc;
        // Yields after every 100 segments, since a pool may hold many and each one marks several
        // rows.
        if (n % 100 == 0) cond_resched();
    }
    // Writes every record the rework queued.
    return btu_seg_write(fi, &fi->segs[0], 1);
}

void update_seg_erased(ftl_instance *fi, segment_descriptor *sd, u32 type)
{
    const u32 age = btu_fseg_age(fi);
    // Count, type and time change together under the lock. The type still needs WRITE_ONCE because
    // btu_mark_dirty, for one, reads it without the lock.
    spin_lock(&sd->lock);
    sd->hdr.erase_count++;
    WRITE_ONCE(sd->hdr.type, type);
    sd->hdr.erase_time = age;
    spin_unlock(&sd->lock);
}

void btu_fseg_rdwl_update_thr(ftl_instance *fi)
{
    for (u32 p = 0; p < fi->pool_count; p++)
        btu_rdwl_update_thr(fi, p, fi->wl_pools[p].max_ec);
    // The release store comes after all thresholds, so a reader that loads the flag with acquire
    // also sees the new values.
    __atomic_store_n(&fi->rdwl_update, 1u, __ATOMIC_RELEASE);
}

void check_gc_triggers(ftl_instance *fi)
{
    const u32 thr = gc_threshold(fi);
    u32 rq = 0;
    // Equality already fires: a threshold of 1000 with 1000 effectively used segments requests
    // regular GC.
    if (thr <= effective_used(fi)) rq |= GC_RQ_REGULAR;
    // Compared as signed, so a count briefly below zero reads as small and not as a huge number.
    if ((s32)atomic_read(&fi->usb_passive_segs) >= (s32)usb_passive_threshold(fi))
        rq |= GC_RQ_USB;
    // Both reasons travel in one request, and nothing is queued when neither holds.
    if (rq) gc_enque_rq(fi, 1, 0, 0, rq);
}

void check_gc_sos_triggers(ftl_instance *fi, u32 pool, int force)
{
    bool sos = force != 0;
    if (!sos) {
        wl_pool *wp = &fi->wl_pools[pool];
        btu_wl_lock_pool(wp);
        const u32 free = wp->free_cnt, used = wp->used_cnt;
        btu_wl_unlock_pool(wp);
        spin_lock(&fi->fseg_lock);
        const u32 dirty = wp->dirty_cnt;
        spin_unlock(&fi->fseg_lock);
        // A pool is in distress when at most 4 segments are free or soon to be and more than 100
        // are in use. Free 1, dirty 3 and used 150 triggers; used 100 does not, which keeps small
        // or lightly filled pools out.
        sos = free + dirty <= 4 && used > 100;
    }
    // A nonzero force gets here without looking at the pool at all. The regular bit goes along
    // with the urgent one.
    if (sos) gc_enque_rq(fi, 1, 0, 0, GC_RQ_SOS | GC_RQ_REGULAR);
}

void log_invalid_seg_target_info(ftl_instance *fi, segment_descriptor *sd, u32 l1_state,
                                 u32 err_pbn, int status)
{
    FMM_ERR(fi->dbg,
            "Invalid segment flags: l1_seg_state(0x%x) err_pbn(0x%x) seg %u, type %x, flags %x, "
            "sqnum %u, sqnum_flash %u, inval_cnt %d, status %d\n",
            l1_state, err_pbn, sd->hdr.seg_no, sd->hdr.type, sd->target_flags, sd->hdr.alloc_seq,
            sd->hdr.alloc_seq, (int)__atomic_load_n(&sd->invalid_count, __ATOMIC_RELAXED), status);
}

} // namespace ncxv3
