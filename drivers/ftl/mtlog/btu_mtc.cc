// The collapse side of the metadata log (ncx_mtc): once the reverse map is
// on flash, the log segments that were passive before it was written hold
// nothing a start-up needs, so they go back to the erase pool and the free
// list is refilled. The same thread runs the reverse map's garbage
// collection, which shares the map pools' force commit.
#include "btu_fseg.h"
#include "btu_full.h"
#include "btu_mseg.h"
#include "btu_mtseg.h"
#include "btu_trans.h"
#include "plat/sched.h"

namespace ncxv3
{
u32 mtlog_collapse_enable = 1;

namespace
{
void ro(ftl_instance *fi, const char *why)
{
    if (!btu_is_readonly(fi)) btu_set_readonly(fi, why);
}

// The reverse map writes while its pools' open data writes are committed
// and no new one claims them.
int rmap_gc_reserved(ftl_instance *fi)
{
    mseg_reserve_l0(fi);
    // Fault point "ftl_mtc_gc_again": the GC wants another pass, as under
    // node-cache pressure.
    const int rc = plat::fault_hit("ftl_mtc_gc_again") ? -EAGAIN : btu_rmap_gc(fi);
    mseg_unreserve_l0(fi);
    return rc;
}

void mark_pending_bad(ftl_instance *fi, mtlog_ctx *c, mtlog_seg_node *n)
{
    FMM_ASSERT(n->selected);
    segment_descriptor *sd = n->seg;
    for (u32 b = 0; b < 64; b++) {
        if (!(n->pending_bad >> b & 1)) continue;
        const u64 at = (u64)b * fi->eb_size + (u64)fi->seg_size * sd->hdr.seg_no;
        const int rc = ftl_mark_bad(fi, at, 255, FTL_MARK_NORMAL);
        if (rc) {
            char why[112];
            snprintf(why, sizeof(why),
                     "Pending markbad on the metalog segment=%u failed with err=%d at offset=%llu",
                     sd->hdr.seg_no, rc, (unsigned long long)at);
            FMM_LOG(c->dbg, 3, 'E', 8, "%s\n", why);
            ro(fi, why);
        }
        n->pending_bad &= ~(1ull << b);
    }
}

// A release that failed (the zone is read-only by then) keeps its node on a
// list, so that the way down frees it: a segment still in the log stays
// passive at the head, where it was; one already zombie is the log's no more.
void keep_node(mtlog_ctx *c, mtlog_seg_node *n, bool in_log)
{
    n->selected = 0;
    if (in_log) {
        spin_lock(&c->passive_lock);
        list_add(&n->link, &c->passive);
        __atomic_add_fetch(&c->passive_count, 1u, __ATOMIC_RELAXED);
        spin_unlock(&c->passive_lock);
        return;
    }
    n->pending_bad = 0;
    n->first_seq = MTLOG_NO_SEQ;
    n->seg = nullptr;
    spin_lock(&c->spare_lock);
    list_add_tail(&n->link, &c->spare);
    spin_unlock(&c->spare_lock);
}

// One passive node given back: zombie, its failing erase blocks bad, dirty.
int release_node(ftl_instance *fi, mtlog_ctx *c, mtlog_seg_node *n)
{
    segment_descriptor *sd = n->seg;
    char why[64];
    // Once dirty the segment may be erased and taken at once: a retention
    // request of the log must not go with it to its next owner.
    segd_flags_clear(sd, SEGD_F_MTLOG_RETENTION);
    // The zombie's header no longer names a place in the log: a start after
    // a cut here must not take it for a log segment.
    spin_lock(&sd->lock);
    memset(reinterpret_cast<u8 *>(&sd->hdr) + 32, 0, 16);
    spin_unlock(&sd->lock);
    int rc = btu_mark_zombie(fi, sd);
    if (rc) {
        snprintf(why, sizeof(why), "mark zombie failed on the segment %u", sd->hdr.seg_no);
        FMM_LOG(c->dbg, 3, 'E', 8, "%s\n", why);
        ro(fi, why);
        keep_node(c, n, true);
        return rc;
    }
    mark_pending_bad(fi, c, n);
    rc = btu_mark_dirty(fi, sd);
    if (rc) {
        snprintf(why, sizeof(why), "mark dirty failed on the segment %u", sd->hdr.seg_no);
        FMM_LOG(c->dbg, 3, 'E', 8, "%s\n", why);
        ro(fi, why);
        keep_node(c, n, false);
        return rc;
    }
    FMM_ASSERT(!n->pending_bad);
    n->selected = 0;
    n->first_seq = MTLOG_NO_SEQ;
    n->seg = nullptr;
    // Spare only once cleared: the writer's refill takes spare nodes too.
    spin_lock(&c->spare_lock);
    list_add_tail(&n->link, &c->spare);
    spin_unlock(&c->spare_lock);
    return 0;
}

int one_pass(ftl_instance *fi, mtlog_ctx *c)
{
    u32 k0 = 0;
    mtlog_seg_node *n;
    spin_lock(&c->passive_lock);
    list_for_each_entry(n, &c->passive, link)
    {
        FMM_ASSERT(n->seg);
        n->selected = 1;
        k0++;
    }
    spin_unlock(&c->passive_lock);

    metalog_map_ring *r = c->ring;
    const u64 total = __atomic_load_n(&r->rmap_adds, __ATOMIC_RELAXED) +
                      __atomic_load_n(&r->rmap_empty, __ATOMIC_RELAXED);
    if (c->clps_prev_total != MTLOG_NO_SEQ)
        __atomic_store_n(&c->clps_last_synced, total - c->clps_prev_total, __ATOMIC_RELAXED);
    c->clps_prev_total = total;
    __atomic_add_fetch(&c->clps_released, (u64)k0, __ATOMIC_RELAXED);
    __atomic_add_fetch(&c->clps_passes, 1ull, __ATOMIC_RELAXED);

    mseg_reserve_l0(fi);
    int rc = btu_rmap_sync(fi);
    mseg_unreserve_l0(fi);
    // The log is given back below: the map units that now stand for it
    // must be beyond the reach of a cut first.
    if (!rc) rc = btu_rmap_stabilize(fi);
    if (!rc && __atomic_add_fetch(&c->qtf_syncs, 1u, __ATOMIC_RELAXED) >= c->qtf_sync_thr) {
        // The writer moves on from its segment at its next pass, so that
        // what the map now covers becomes releasable.
        __atomic_add_fetch(&c->forced_passives, 1u, __ATOMIC_RELAXED);
        __atomic_store_n(&c->retention_pending, 1u, __ATOMIC_RELEASE);
    }
    // Oldest first: a cut between two releases leaves the log whole from
    // its first remaining segment on.
    while (!rc) {
        if (btu_is_readonly(fi)) return -EROFS;
        spin_lock(&c->passive_lock);
        mtlog_seg_node *x = nullptr;
        list_for_each_entry(n, &c->passive, link) if (n->selected)
        {
            x = n;
            break;
        }
        if (x) {
            list_del_init(&x->link);
            __atomic_sub_fetch(&c->passive_count, 1u, __ATOMIC_RELAXED);
        }
        spin_unlock(&c->passive_lock);
        if (!x) break;
        FMM_ASSERT(x->seg);
        rc = release_node(fi, c, x);
    }
    if (rc) return rc;
    if ((rc = qftl_btu_wait_for_erase(fi))) return rc;
    populate_mtlog_dirty_list(fi, k0 ? k0 : 8);
    rc = rmap_gc_reserved(fi);
    // Short of map segments or memory for now: the log was given back all
    // the same, and the map's GC comes again with a later cycle.
    if (rc && rmap_gc_shortage(rc) && !btu_is_readonly(fi)) {
        FMM_LOG(c->dbg, 4, 'W', 8, "Map GC put off, ret %d\n", rc);
        rc = 0;
    }
    return rc;
}

int mt_collapse_thread_fn(void *arg)
{
    auto *blk = static_cast<mtlog_thread_block *>(arg);
    FMM_ASSERT(blk->fi);
    ftl_instance *fi = blk->fi;
    mtlog_ctx *c = mtlog_of(fi);
    __atomic_store_n(&c->mtc_running, 1u, __ATOMIC_RELEASE);
    if (!btu_is_readonly(fi)) (void)rmap_gc_reserved(fi);
    while (!btu_is_readonly(fi)) {
        const int rc = mt_commit_collapsed_data(fi);
        if (rc == -EAGAIN && kthread_should_stop()) break; // a stop, not a fault
        if (rc) {
            FMM_LOG(c->dbg, 3, 'E', 8, "rror encountered , ret %d \n", rc);
            if (!btu_is_readonly(fi)) {
                char why[48];
                snprintf(why, sizeof(why), "Collapse thread exiting: fatal error %d", rc);
                btu_set_readonly(fi, why);
            }
            break;
        }
        if (!READ_ONCE(blk->word))
            (void)wait_event_interruptible(blk->wq, READ_ONCE(blk->word) || kthread_should_stop());
        if (kthread_should_stop()) break;
        // Busy before the request is taken: "no request and not busy" then
        // means idle.
        WRITE_ONCE(c->collapse_in_progress, 1u);
        WRITE_ONCE(blk->word, 0u);
    }
    while (!kthread_should_stop())
        (void)wait_event_interruptible(blk->wq, kthread_should_stop());
    return 0;
}
} // namespace

int mt_commit_collapsed_data(ftl_instance *fi)
{
    mtlog_ctx *c = mtlog_of(fi);
    WRITE_ONCE(c->collapse_in_progress, 1u);
    int rc;
    // A reverse-map GC that wants another pass gets it, unless a stop waits.
    while ((rc = one_pass(fi, c)) == -EAGAIN && !kthread_should_stop()) {
    }
    WRITE_ONCE(c->collapse_in_progress, 0u);
    return rc;
}

namespace
{
constexpr u32 MTC_START_REFILL = 16;

u32 segs_to_come(ftl_instance *fi)
{
    return get_total_free_segs(fi) + get_total_dirty_segs(fi);
}

u32 free_listed(mtlog_ctx *c)
{
    spin_lock(&c->free_lock);
    const u32 n = c->free_count;
    spin_unlock(&c->free_lock);
    return n;
}
} // namespace

int btu_mtlog_gc_init_thread(ftl_instance *fi)
{
    mtlog_ctx *c = mtlog_of(fi);
    FMM_ASSERT(c && !c->mtc.task);
    if (plat::fault_hit("ftl_mtlog_gc_thread")) return -ENOMEM;
    // The writer starts with room at hand rather than allocate as it goes,
    // but not with the segments host writes wait for (the erase wait's
    // four a pool, free or still to be erased): on a nearly full zone the
    // log would take the last of them, and with nothing left to erase the
    // zone would go read-only.
    for (u32 k = 0; k < MTC_START_REFILL && segs_to_come(fi) > 4 * fi->pool_count; k++) {
        const u32 before = free_listed(c);
        populate_mtlog_dirty_list(fi, 1);
        if (free_listed(c) == before) break; // no spare node, or no segment now
    }
    if (!READ_ONCE(mtlog_collapse_enable)) return 0;
    return mt_create_worker_thread(fi, &c->mtc, mt_collapse_thread_fn, "ncx_mtc%s");
}

void btu_mtlog_gc_deinit_thread(ftl_instance *fi)
{
    mtlog_ctx *c = mtlog_of(fi);
    if (!c || !c->mtc.task) return;
    kthread_stop(c->mtc.task);
    c->mtc.task = nullptr;
    __atomic_store_n(&c->mtc_running, 0u, __ATOMIC_RELEASE);
}

void mt_wake_collapse(mtlog_ctx *c)
{
    if (!__atomic_load_n(&c->mtc_running, __ATOMIC_ACQUIRE)) return;
    WRITE_ONCE(c->mtc.word, 1u);
    wake_up_interruptible(&c->mtc.wq);
}

void btu_meta_collapse(ftl_instance *fi)
{
    if (mtlog_ctx *c = mtlog_of(fi)) mt_wake_collapse(c);
}

int lookup_lbn_in_mtbuf(ftl_instance *fi, u32 ns, u64 lbn, u32 old_pbn)
{
    mtlog_ctx *c = mtlog_of(fi);
    if (!c || !c->ring) return 0;
    metalog_map_ring *r = c->ring;
    int hit = 0;
    spin_lock(&r->lock);
    // Every slot not yet retired: queued, or taken by the writer and not
    // yet written.
    const u32 first = (r->rear + r->slots - r->in_flight) % r->slots;
    for (u32 i = 0; i < r->in_flight && !hit; i++) {
        const u32 k = (first + i) % r->slots;
        const map_update_entry &e = r->entry[k];
        hit = e.ns == ns && e.lbn == lbn && r->old_pbn[k] == old_pbn;
    }
    spin_unlock(&r->lock);
    return hit;
}

int btu_meta_seg_retention_reloc(segment_descriptor *sd)
{
    int rc = 1;
    spin_lock(&sd->lock);
    if (sd->hdr.type & 0x8u)
        rc = (__atomic_fetch_or(&sd->flags, SEGD_F_MTLOG_RETENTION, __ATOMIC_RELAXED) &
              SEGD_F_MTLOG_RETENTION) != 0;
    spin_unlock(&sd->lock);
    return rc;
}

} // namespace ncxv3
