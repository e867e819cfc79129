// The erase thread of an instance: it takes the least-worn dirty segment of
// a pool, erases its usable rows with the pool's own erase nio and, once
// the scheduler calls back, retires the rows that failed, rebuilds the
// segment's bad-column words, raises its erase count and queues its header.
// An erased segment waits on the delayed list until its header is on flash;
// returning it to the free trees also drives static wear levelling.
#include <cstdio>
#include <cstring>

#include "btu_die.h"
#include "btu_fseg.h"
#include "btu_segh.h"
#include "btu_super.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "nio.h"
#include "plat/clock.h"
#include "plat/sched.h"
#include "plat/wait.h"
#include "qftl_btu.h"

namespace ncxv3
{

int (*ftl_erase_submit_override)(nio *io) = nullptr;

namespace
{

using ull = unsigned long long;

#define ERASE_CAT 0x2
#define ERASE_LOG(fi, sev, letter, fmt, ...)                                                       \
    FMM_LOG((fi)->dbg, sev, letter, ERASE_CAT, fmt, ##__VA_ARGS__)

constexpr u32 NIO_F_ERASE_SKIP_BB = 0x2; // the generator leaves out bad columns

enum { HS_IM_SYNCS, HS_EX_SYNCS, HS_IM_SEGS, HS_EX_SEGS, HS_TOTAL, HS_BOGUS };

// The erase nio's private area: the instance (set at start-up), the
// segment being erased.
struct erase_priv {
    ftl_instance *fi;
    segment_descriptor *sd;
};

erase_priv *priv_of(nio *io)
{
    return static_cast<erase_priv *>(io->priv);
}

void bump(u32 &v, u32 by = 1)
{
    __atomic_add_fetch(&v, by, __ATOMIC_RELAXED);
}

u32 ld(const u32 &v)
{
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

bool in_set(ftl_instance *fi, int set, u32 pool)
{
    return (__atomic_load_n(&fi->bmap[set].w[pool / 64], __ATOMIC_RELAXED) >> (pool % 64)) & 1;
}

void erase_set_add(ftl_instance *fi, u32 pool)
{
    spin_lock(&fi->aseg_lock);
    __atomic_or_fetch(&fi->bmap[PB_ERASE].w[pool / 64], 1ull << (pool % 64), __ATOMIC_RELAXED);
    spin_unlock(&fi->aseg_lock);
}

void erase_set_del(ftl_instance *fi, u32 pool)
{
    __atomic_and_fetch(&fi->bmap[PB_ERASE].w[pool / 64], ~(1ull << (pool % 64)), __ATOMIC_RELAXED);
}

// The row's bad-column mask; a failing query is an inconsistency.
u8 row_cols(ftl_instance *fi, u64 off, bool *bad)
{
    u8 cols = 0;
    const int rc = fi->flash->is_bad(fi->flash->ctx, off, &cols);
    FMM_ASSERT(rc >= 0);
    *bad = rc > 0;
    return rc > 0 ? cols : 0;
}

bool layout_for(ftl_instance *fi, u32 bad_cols)
{
    return bad_cols <= 1 && fi->wbl_slot[bad_cols][0] != nullptr;
}

// What a segment's rows add up to: rows with a bad block, and whether half
// of its rows of one parity are unusable.
struct row_tally {
    u32 bad_rows = 0;
    u32 unusable[2] = {0, 0};
    bool completely_bad = false;

    // True when the row can still be erased and written.
    bool add(ftl_instance *fi, u64 off, bool bad, u8 cols)
    {
        if (!bad) return true;
        bad_rows++;
        if (layout_for(fi, (u32)__builtin_popcount(cols))) return true;
        const u32 parity = (u32)((off / fi->eb_size) & 1);
        if (++unusable[parity] >= fi->seg_size / (2 * fi->eb_size)) completely_bad = true;
        return false;
    }
};

u64 seg_first_row(ftl_instance *fi, segment_descriptor *sd)
{
    return (u64)sd->hdr.first_wb * fi->wb_size;
}

wl_pool *pool_of(ftl_instance *fi, segment_descriptor *sd)
{
    return &fi->wl_pools[sd->pool];
}

// Fills the erase nio with the segment's rows the tally keeps; `each` sees
// every row first, with its columns as read.
template <class F>
void erase_units(ftl_instance *fi, segment_descriptor *sd, nio *io, row_tally &t, F each)
{
    io->cnt = 0;
    const u64 first = seg_first_row(fi, sd);
    for (u64 off = first; off < first + fi->seg_size; off += fi->eb_size) {
        bool bad;
        const u8 cols = row_cols(fi, off, &bad);
        each(off, bad, cols);
        if (!t.add(fi, off, bad, cols)) continue;
        iounit *u = &io->iounits[io->cnt++];
        u->offset = off;
        u->len = fi->eb_size;
        u->flags = 0;
    }
    if (t.bad_rows)
        io->flags |= NIO_F_ERASE_SKIP_BB;
    else
        io->flags &= ~NIO_F_ERASE_SKIP_BB;
}

void fatal(ftl_instance *fi, const char *fmt, int arg)
{
    char why[96];
    snprintf(why, sizeof(why), fmt, arg);
    if (!btu_is_readonly(fi)) btu_set_readonly(fi, why);
    wake_up_all(&fi->free_wq);
}

void retire_seg(ftl_instance *fi, wl_pool *p, segment_descriptor *sd)
{
    spin_lock(&sd->lock);
    WRITE_ONCE(sd->hdr.type, (u32)SEG_TYPE_BAD);
    spin_unlock(&sd->lock);
    atomic_dec(&p->total_cnt);
    atomic_inc(&fi->bad_segs);
    if (READ_ONCE(fi->running)) check_gc_triggers(fi);
}

// The erase thread's pool is done with: out of ERASE, eligible again when
// dirty segments are left.
void release_pool(ftl_instance *fi, wl_pool *p)
{
    erase_set_del(fi, p->pool_no);
    spin_lock(&fi->fseg_lock);
    p->erasing = 0;
    if (p->dirty_cnt) atomic_inc(&fi->ee_pools);
    atomic_dec(&fi->dirty_segs);
    spin_unlock(&fi->fseg_lock);
}

// A segment taken for an erase that could not be submitted goes back to its
// dirty tree, and its pool is eligible again.
void requeue_seg(ftl_instance *fi, wl_pool *p, segment_descriptor *sd)
{
    spin_lock(&sd->lock);
    segd_flags_clear(sd, SEGD_F_ERASING);
    spin_unlock(&sd->lock);
    const int rc = btu_wl_mark_isolated_seg_dirty(fi, p, sd);
    FMM_ASSERT(rc == 0);
    erase_set_del(fi, p->pool_no);
    spin_lock(&fi->fseg_lock);
    p->erasing = 0;
    p->dirty_cnt++;
    atomic_inc(&fi->ee_pools);
    spin_unlock(&fi->fseg_lock);
}

// 0 submitted, 1 retired without an erase, -EBADMSG given up, -ENOMEM no
// superbuffer to be had for now.
int submit_seg_erase(ftl_instance *fi, wl_pool *p, segment_descriptor *sd, bool *reworked)
{
    nio *io = p->erase_nio;
    priv_of(io)->sd = sd;
    row_tally t;
    // A die failure reported meanwhile changes these under us.
    const u32 dead = __atomic_load_n(&p->dead_cols, __ATOMIC_RELAXED);
    const u32 degraded = __atomic_load_n(&fi->du[p->pool_no].degraded_cols, __ATOMIC_RELAXED);
    erase_units(fi, sd, io, t, [&](u64 off, bool bad, u8 cols) {
        if (!dead || (bad && (cols & dead))) return;
        const int rc = ftl_mark_bad(fi, off, degraded, FTL_MARK_FORCED);
        if (rc) FMM_LOG(fi->dbg, 3, 'E', 0x4, "Markbad failed at %llu ret %d\n", (ull)off, rc);
        *reworked = true;
    });
    spin_lock(&sd->lock);
    sd->bad_ebs = t.bad_rows;
    spin_unlock(&sd->lock);

    if (!t.completely_bad && io->cnt) {
        atomic_inc(&fi->erase_inflight);
        io->worst_status = 0;
        const int rc =
            ftl_erase_submit_override ? ftl_erase_submit_override(io) : ndm_submit_io(io, nullptr);
        if (!rc) return 0;
        atomic_dec(&fi->erase_inflight);
        FMM_ASSERT(rc == -EBADMSG || rc == -ENOMEM);
        return rc;
    }

    // Nothing worth erasing: the segment leaves service.
    spin_lock(&sd->lock);
    WRITE_ONCE(sd->hdr.type, (u32)SEG_TYPE_BAD);
    sd->bad_ebs = fi->ebs_per_seg;
    for (u32 e = 0; e < fi->ebs_per_seg && e < SEG_MAX_EBS; e++)
        sd->hdr.eb_cols[e] = SEG_EB_COLS_RETIRED;
    spin_unlock(&sd->lock);
    if (btu_seg_write(fi, sd, 2)) {
        ERASE_LOG(fi, 3, 'E', "Failed to mark the segment %d as BAD\n", (int)sd->hdr.seg_no);
        fatal(fi, "Failed to write seg header %d", (int)sd->hdr.seg_no);
    }
    atomic_dec(&p->total_cnt);
    atomic_inc(&fi->bad_segs);
    if (*reworked) bump(fi->segs_reworked_erase);
    if (READ_ONCE(fi->running)) check_gc_triggers(fi);
    return 1;
}

void erase_seg_from_pool(ftl_instance *fi, wl_pool *p)
{
    segment_descriptor *sd = nullptr;
    int rc = -ENOENT;
    if (fi->alt_enabled && btu_alt_alloc_failed(fi, p->pool_no))
        rc = btu_wl_get_dirty_seg(fi, p, 1, &sd);
    if (rc || !sd) rc = btu_wl_get_dirty_seg(fi, p, 0, &sd);
    FMM_ASSERT(!rc && sd);

    spin_lock(&sd->lock);
    segd_flags_set(sd, SEGD_F_ERASING);
    spin_unlock(&sd->lock);
    erase_set_add(fi, p->pool_no);

    bool reworked = false;
    const int rc2 = submit_seg_erase(fi, p, sd, &reworked);
    if (rc2 == 0) return;
    if (rc2 == -ENOMEM) {
        // The drive is short of superbuffers under load: the segment waits
        // in its dirty tree for a later pass rather than stopping the host.
        requeue_seg(fi, p, sd);
        bump(fi->erase_credits);
        msleep(1);
        return;
    }
    release_pool(fi, p);
    bump(fi->erase_credits);
}

// Picks the next pool to erase in cyclic order, pools that hold the write
// or metadata streams last; takes one credit.
wl_pool *choose_pool(ftl_instance *fi)
{
    const u32 pc = fi->pool_count;
    wl_pool *chosen = nullptr;
    spin_lock(&fi->fseg_lock);
    for (int pass = 0; pass < 2 && !chosen; pass++) {
        for (u32 i = 0; i < pc; i++) {
            const u32 n = (fi->erase_pos + i) % pc;
            wl_pool *p = &fi->wl_pools[n];
            if (p->erasing || !p->dirty_cnt) continue;
            if (!pass && (in_set(fi, PB_INUSE, n) || in_set(fi, PB_META, n) ||
                          in_set(fi, PB_SEGH, n) || in_set(fi, PB_SB, n)))
                continue;
            chosen = p;
            break;
        }
    }
    if (!chosen) {
        spin_unlock(&fi->fseg_lock);
        printk("Erase thread found ee_pools set to %d but no suitable pool\n",
               atomic_read(&fi->ee_pools));
        printk("Erase skip pools is set to %llx \n", 0ull);
        for (u32 n = 0; n < pc; n++)
            printk("pool[%d]: erasing %d num dirty %u\n", (int)n, (int)fi->wl_pools[n].erasing,
                   fi->wl_pools[n].dirty_cnt);
        FMM_ASSERT(0);
        return nullptr;
    }
    fi->erase_pos = (chosen->pool_no + 1) % pc;
    atomic_dec(&fi->ee_pools);
    chosen->dirty_cnt--;
    chosen->erasing = 1;
    spin_unlock(&fi->fseg_lock);
    __atomic_sub_fetch(&fi->erase_credits, 1, __ATOMIC_RELAXED);
    return chosen;
}

void delayed_seg_add(ftl_instance *fi, u32 seg_no)
{
    FMM_ASSERT(fi->delayed_len < 16 * fi->pool_count && !fi->delayed_segs[fi->delayed_len]);
    fi->delayed_segs[fi->delayed_len] = seg_no;
    __atomic_store_n(&fi->delayed_len, fi->delayed_len + 1, __ATOMIC_RELAXED);
}

// Whether a segment of a pool with a failed column still has a row the
// failure has not been carried into.
bool is_seg_bad(ftl_instance *fi, wl_pool *p, segment_descriptor *sd)
{
    const u32 dead = __atomic_load_n(&p->dead_cols, __ATOMIC_RELAXED);
    const u64 first = seg_first_row(fi, sd);
    for (u64 off = first; off < first + fi->seg_size; off += fi->eb_size) {
        bool bad;
        const u8 cols = row_cols(fi, off, &bad);
        if (__builtin_popcount(cols) < 2 && (!bad || (cols & dead) != dead)) return true;
    }
    return false;
}

// Static wear levelling: a cold passive segment far below the pool's most
// worn one is handed to the relocation, whose copy goes into a worn free
// segment.
void static_wl(ftl_instance *fi, wl_pool *p)
{
    u32 winner = 0, winner_ec = 0, visited = 0;
    bool found = false;
    u64 sum = 0;
    btu_wl_lock_pool(p);
    segment_descriptor *s = btu_wl_next_used_seg(p, nullptr);
    const u32 max_ec = p->max_ec, seq = p->alloc_seq;
    if (s && max_ec - s->hdr.erase_count > fi->ec_window) {
        for (; s && max_ec - s->hdr.erase_count > fi->ec_window; s = btu_wl_next_used_seg(p, s)) {
            if (s->hdr.type != SEG_TYPE_PASSIVE) continue;
            sum += s->hdr.erase_count;
            visited++;
            const bool cand = !seq || !s->hdr.alloc_seq || seq - s->hdr.alloc_seq > fi->seq_window;
            if (!cand) {
                p->wl_misses++;
                continue;
            }
            if (!found || s->hdr.erase_count < winner_ec) {
                found = true;
                winner = s->hdr.seg_no;
                winner_ec = s->hdr.erase_count;
            }
        }
    }
    btu_wl_unlock_pool(p);
    if (!found) return;
    // Recently written segments with lower counts can pull the average
    // below the winner: that is no lag, not a wrap-around.
    const s64 lag = (s64)(sum / visited) - (s64)winner_ec;
    if (lag <= (s64)(fi->ec_window / 8) || (fi->feature_flags & FTL_FEAT_TAZO)) return;
    if (add_wl_work(bbh_of(fi), winner * fi->ebs_per_seg, 2)) return;
    btu_wl_lock_pool(p);
    p->wl_hits++;
    p->wl_last_seg = winner;
    btu_wl_unlock_pool(p);
}

void delayed_seg_work(ftl_instance *fi, u32 seg_no)
{
    segment_descriptor *sd = &fi->segs[seg_no];
    wl_pool *p = pool_of(fi, sd);
    spin_lock(&sd->lock);
    segd_flags_clear(sd, SEGD_F_READ_ERR);
    spin_unlock(&sd->lock);

    // An erase submitted before its die failed ends after the recovery may
    // have finished: the failed column is carried into its rows here then.
    if ((in_set(fi, PB_MB, p->pool_no) || __atomic_load_n(&p->dead_cols, __ATOMIC_RELAXED)) &&
        is_seg_bad(fi, p, sd)) {
        (void)process_bad_du_seg(fi, sd);
        bump(fi->segs_reworked_erase);
        return;
    }
    FMM_ASSERT(sd->hdr.type == SEG_TYPE_FREE);
    if (int rc = btu_wl_mark_free(fi, p, sd)) {
        ERASE_LOG(fi, 3, 'E', "Could not add segment %d to free list %d\n", (int)seg_no, rc);
        FMM_ASSERT(0);
    }
    atomic_inc(&fi->free_segs);
    wake_up_all(&fi->free_wq);
    if (fi->alt_enabled && btu_alt_alloc_failed(fi, p->pool_no))
        try_to_allocate_new_alts(fi, p->pool_no);
    static_wl(fi, p);
}

// Writes every queued header through the given segment's and returns the
// delayed segments; the instance goes read-only when that fails.
int sync_delayed(ftl_instance *fi, segment_descriptor *sd)
{
    bump(fi->erase_hdr_stats[HS_EX_SYNCS]);
    bump(fi->erase_hdr_stats[HS_EX_SEGS], fi->delayed_len);
    const int rc = btu_seg_write(fi, sd, 1);
    if (rc) {
        fatal(fi, "Couldn't sync segment headers: Fatal error %d", rc);
        return rc;
    }
    FMM_ASSERT(!(__atomic_load_n(&sd->flags, __ATOMIC_RELAXED) & SEGD_F_HDR_QUEUED));
    delayed_seg_flush(fi);
    return 0;
}

// Stop target in segments: room for a dump of the forward map.
u32 stop_target(ftl_instance *fi)
{
    u32 l1 = 0, l0 = 0;
    btu_trans_max_nodes(fi, &l1, &l0);
    u64 m = (u64)(l1 + l0) * btu_trans_node_size(fi);
    if (fi->feature_flags & 0xC0) m *= 2;
    m += btu_trans_get_l4size(fi);
    if (btu_super_get_cur_version(fi) >= 0x8B) m *= 2;
    const ftl_super_state *s = btu_super_state(fi);
    const u64 segs =
        (s ? (u64)s->max_map_seg + s->max_l1_seg : 0) + (fi->seg_size ? m / fi->seg_size : 0);
    const u64 floor = 32ull * fi->pool_count;
    return (u32)(segs > floor ? segs : floor);
}

bool can_start(ftl_instance *fi)
{
    return ld(fi->erase_credits) && atomic_read(&fi->ee_pools);
}

int erase_thread_fn(void *arg)
{
    ftl_instance *fi = static_cast<ftl_instance *>(arg);
    const u32 target = stop_target(fi);
    while (!btu_is_readonly(fi)) {
        if (!atomic_read(&fi->ee_pools) && !atomic_read(&fi->erase_completed) && fi->delayed_len) {
            (void)sync_delayed(fi, &fi->segs[fi->delayed_segs[fi->delayed_len - 1]]);
            if (btu_is_readonly(fi)) break;
        }
        if (!can_start(fi) && !atomic_read(&fi->erase_completed) && !kthread_should_stop())
            (void)wait_event_interruptible(fi->erase_wq, can_start(fi) ||
                                                             atomic_read(&fi->erase_completed) ||
                                                             kthread_should_stop());
        bool failed = false;
        while (atomic_read(&fi->erase_completed) > 0) {
            atomic_dec(&fi->erase_completed);
            spin_lock(&fi->fseg_lock);
            nio *io = fi->erase_done;
            FMM_ASSERT(io);
            fi->erase_done = reinterpret_cast<nio *>(io->owner1);
            io->owner1 = 0;
            spin_unlock(&fi->fseg_lock);
            const int rc = seg_erase_complete_one(io);
            bump(fi->erase_credits);
            if (rc) {
                fatal(fi, "Erase thread is exiting: Fatal error %d", rc);
                failed = true;
                break;
            }
        }
        if (failed) break;
        if (kthread_should_stop()) {
            if (ld(fi->erase_credits) < fi->erase_credits_max) {
                msleep(10);
                continue;
            }
            const bool more = can_start(fi) || atomic_read(&fi->erase_completed);
            if (!more || (u32)atomic_read(&fi->free_segs) >= target) break;
        }
        if (can_start(fi)) {
            wl_pool *p = choose_pool(fi);
            if (p) erase_seg_from_pool(fi, p);
        }
        if (!atomic_read(&fi->ee_pools) && fi->pool_count)
            fi->erase_pos = (fi->erase_pos + 1) % fi->pool_count;
    }
    while (atomic_read(&fi->erase_inflight))
        msleep(10);
    spin_lock(&fi->fseg_lock); // the last erase's callback is done with the instance
    spin_unlock(&fi->fseg_lock);
    if (!kthread_should_stop()) (void)wait_event_interruptible(fi->erase_wq, kthread_should_stop());
    return 0;
}

} // namespace

void seg_erase_callback(nio *io, int)
{
    ftl_instance *fi = priv_of(io)->fi;
    spin_lock(&fi->fseg_lock);
    io->owner1 = reinterpret_cast<u64>(fi->erase_done);
    fi->erase_done = io;
    atomic_inc(&fi->erase_completed);
    // The drop and the wake-up under the lock the erase thread takes once
    // it sees none in flight: the instance may go right after.
    const int left = atomic_dec_return(&fi->erase_inflight);
    wake_up(&fi->erase_wq);
    spin_unlock(&fi->fseg_lock);
    FMM_ASSERT(left >= 0);
}

int btu_erase_before_use(ftl_instance *fi, segment_descriptor *sd)
{
    spin_lock(&sd->lock);
    const bool stale = segd_flags(sd) & SEGD_F_USB_STALE;
    spin_unlock(&sd->lock);
    if (stale) return -EAGAIN;
    wl_pool *p = pool_of(fi, sd);
    if (!fi->zone) { // a hand-built instance has no flash behind it
        spin_lock(&sd->lock);
        segd_flags_clear(sd, SEGD_F_UNERASED);
        spin_unlock(&sd->lock);
        return 0;
    }
    // Rows a failed column still has to be carried into: the erase thread's.
    if (__atomic_load_n(&p->dead_cols, __ATOMIC_RELAXED)) return -EAGAIN;
    iorp rp{};
    rp.op = NIO_ERASE;
    rp.num_iounits = (s32)fi->ebs_per_seg;
    nio *io = nullptr;
    if (int rc = ndm_get_early_io(fi->zone, &rp, &io)) return rc;
    io->opcode = NIO_ERASE;
    io->flags = 0;
    row_tally t;
    erase_units(fi, sd, io, t, [](u64, bool, u8) {});
    int rc = -EIO; // nothing worth erasing: the erase thread retires it
    if (!t.completely_bad && io->cnt) {
        rc = ndm_submit_io(io, nullptr);
        for (s32 i = 0; !rc && i < io->cnt; i++)
            if ((io->iounits[i].status[0] & IOU_ST_MASK) == BLK_BB) rc = -EIO;
    }
    ndm_put_early_io(io);
    if (rc) return rc;
    // The erase count stays as the header on flash has it: the header is
    // not written before the segment is used, and a sector record written
    // into it names its segment's count, which the start-up scan checks
    // against that header after a cut.
    if (fi->rdwl_update) btu_rdwl_set_cnt(fi, sd->hdr.seg_no * fi->ebs_per_seg, fi->ebs_per_seg, 0);
    spin_lock(&sd->lock);
    segd_flags_clear(sd, SEGD_F_UNERASED);
    spin_unlock(&sd->lock);
    bump(fi->erased);
    return 0;
}

void btu_eb_bad_col_bmap_set_seg(ftl_instance *fi, segment_descriptor *sd, u32 row, u32 mask)
{
    const u32 n = (u32)__builtin_popcount(mask);
    FMM_ASSERT(row < fi->ebs_per_seg && row < SEG_MAX_EBS && !(mask & ~SEG_EB_COLS_MASK) &&
               n <= 0xF);
    spin_lock(&sd->lock);
    sd->hdr.eb_cols[row] = (u16)(mask | (n << SEG_EB_COLS_COUNT_SHIFT));
    spin_unlock(&sd->lock);
}

int seg_erase_complete_one(nio *io)
{
    ftl_instance *fi = priv_of(io)->fi;
    segment_descriptor *sd = priv_of(io)->sd;
    wl_pool *p = pool_of(fi, sd);
    // Whatever a failed column's relocation did with the segment is over:
    // its next data is new to the relocation.
    spin_lock(&sd->lock);
    segd_flags_clear(sd, SEGD_F_ERASING | SEGD_F_UNERASED | SEGD_F_USB_STALE | SEGD_F_DIE_RELOC);
    spin_unlock(&sd->lock);

    int result = 0;
    for (s32 i = 0; i < io->cnt; i++) {
        const iounit *u = &io->iounits[i];
        if ((u->status[0] & IOU_ST_MASK) != BLK_BB) continue;
        ERASE_LOG(fi, 4, 'W', "ERASE ERROR: Offset %llu, Segment %d, Erase Count %d, ret %d\n",
                  (ull)u->offset, (int)sd->hdr.seg_no, (int)sd->hdr.erase_count, (int)BLK_BB);
        bump(fi->erase_errs);
        const int rc = ftl_mark_bad(fi, u->offset, 0xFF, FTL_MARK_NORMAL);
        if (rc) {
            ERASE_LOG(fi, 3, 'E', "Mark bad failed for %llu, seg %u ret %d\n", (ull)u->offset,
                      sd->hdr.seg_no, rc);
            spin_lock(&sd->lock);
            sd->bad_ebs = 0;
            spin_unlock(&sd->lock);
            result = rc;
            break;
        }
    }

    if (!result) {
        row_tally t;
        const u64 first = seg_first_row(fi, sd);
        u32 row = 0;
        for (u64 off = first; off < first + fi->seg_size; off += fi->eb_size, row++) {
            bool bad;
            const u8 cols = row_cols(fi, off, &bad);
            btu_eb_bad_col_bmap_set_seg(fi, sd, row, cols & SEG_EB_COLS_MASK);
            (void)t.add(fi, off, bad, cols);
        }
        spin_lock(&sd->lock);
        sd->bad_ebs = t.bad_rows;
        spin_unlock(&sd->lock);

        if (!t.completely_bad) {
            const u32 seg_no = sd->hdr.seg_no;
            if (fi->rdwl_update) btu_rdwl_set_cnt(fi, seg_no * fi->ebs_per_seg, fi->ebs_per_seg, 0);
            update_seg_erased(fi, sd, SEG_TYPE_FREE);
            spin_lock(&sd->lock);
            const u32 ec = sd->hdr.erase_count;
            spin_unlock(&sd->lock);
            btu_wl_lock_pool(p);
            const bool new_max = ec > p->max_ec;
            if (new_max) {
                p->max_ec = ec;
                p->max_ec_seg = seg_no;
            }
            const u32 seq = ++p->alloc_seq;
            btu_wl_unlock_pool(p);
            if (new_max && fi->rdwl_update) btu_rdwl_update_thr(fi, p->pool_no, ec);
            spin_lock(&sd->lock);
            sd->hdr.alloc_seq = seq;
            spin_unlock(&sd->lock);
        } else {
            ERASE_LOG(fi, 6, 'I', "Segment %u is completely bad, count %u\n", sd->hdr.seg_no,
                      t.bad_rows);
            retire_seg(fi, p, sd);
        }

        const u32 waiting = fi->delayed_len;
        const int rc = btu_seg_write(fi, sd, 2);
        bump(fi->erase_hdr_stats[HS_TOTAL]);
        const bool queued = __atomic_load_n(&sd->flags, __ATOMIC_RELAXED) & SEGD_F_HDR_QUEUED;
        if (!queued) {
            bump(fi->erase_hdr_stats[HS_IM_SYNCS]);
            bump(fi->erase_hdr_stats[HS_IM_SEGS], waiting);
        }
        if (!rc) {
            release_pool(fi, p);
            bump(fi->erased);
            if (sd->hdr.type == SEG_TYPE_FREE) {
                delayed_seg_add(fi, sd->hdr.seg_no);
                if (!queued)
                    delayed_seg_flush(fi);
                else if (fi->delayed_len >= 2 * fi->pool_count)
                    result = sync_delayed(fi, sd);
            } else if (!queued) {
                delayed_seg_flush(fi);
            }
        } else {
            if (!queued) delayed_seg_flush(fi);
            result = rc;
        }
    }

    if (__atomic_load_n(&sd->flags, __ATOMIC_RELAXED) & SEGD_F_NEEDS_REBUILD)
        btu_rebuild_seg_done(fi, sd);
    return result;
}

void delayed_seg_flush(ftl_instance *fi)
{
    for (u32 i = 0; i < fi->delayed_len; i++) {
        if (!fi->delayed_segs[i]) break;
        delayed_seg_work(fi, fi->delayed_segs[i]);
    }
    memset(fi->delayed_segs, 0, sizeof(u32) * 16 * fi->pool_count);
    // Release: whoever sees the list empty sees the segments' new state.
    __atomic_store_n(&fi->delayed_len, 0u, __ATOMIC_RELEASE);
}

void btu_erase_wake(ftl_instance *fi)
{
    wake_up(&fi->erase_wq);
}

int btu_fseg_init_thread(ftl_instance *fi)
{
    task_struct *t = kthread_create(erase_thread_fn, fi, "ncx_erase_%s", fi->name);
    if (IS_ERR(t)) {
        fi->erase_thread = t;
        ERASE_LOG(fi, 3, 'E', "Failed to start erase thread\n");
        return (int)PTR_ERR(t);
    }
    fi->erase_thread = t;
    wake_up_process(t);
    ERASE_LOG(fi, 6, 'I', "Starting erase thread %llu\n", (ull)get_cycles());
    return 0;
}

void btu_fseg_deinit_thread(ftl_instance *fi)
{
    FMM_ASSERT(fi->erase_thread && !IS_ERR(fi->erase_thread));
    kthread_stop(fi->erase_thread);
    fi->erase_thread = nullptr;
}

} // namespace ncxv3
