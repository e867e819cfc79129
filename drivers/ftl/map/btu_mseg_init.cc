// The map-segment layer's bring-up (the tree, the start-up scan of the map
// segments with the L1 generation fix-up, the I/O tokens), its tear-down and
// its registers.
#include <cstdio>
#include <cstring>

#include "btu_fseg.h"
#include "btu_mseg.h"
#include "btu_mtseg.h"
#include "btu_segh.h"
#include "btu_super.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/fault.h"
#include "plat/sched.h"
#include "tsr_malloc.h"

namespace ncxv3
{

using ncxcommon::tsr_alloc_vmkp;
using ncxcommon::tsr_free_vmkp;

namespace
{
constexpr u32 MSEG_CAT = 0x10;
// Upper limit on the node cache that mseg_tree_init sizes, in nodes. At the limit the quarter is
// 2048 and the reserve 4096.
constexpr u32 CACHE_MAX = 8192;
// Private bytes of a read token. Bring-up zeroes them, and tear-down asserts that bit 0 of the
// first word is clear.
constexpr u32 TOK_PRIV = 80;
constexpr u32 KIND_L0 = 16, KIND_L1 = 128;
constexpr u32 STATS_BYTES = 16384;

#define MSEG_INFO(fi, fmt, ...) FMM_LOG((fi)->dbg, 6, 'I', MSEG_CAT, fmt, ##__VA_ARGS__)
#define MSEG_ERR(fi, fmt, ...) FMM_LOG((fi)->dbg, 3, 'E', MSEG_CAT, fmt, ##__VA_ARGS__)

// The entries are one allocation, so freeing the array drops the nodes of both lists at once; the
// heads are reset so that they do not point into freed memory.
void free_lists(map_seg_list *l)
{
    kfree(l->entries);
    l->entries = nullptr;
    INIT_LIST_HEAD(&l->used);
    INIT_LIST_HEAD(&l->free);
}

// Runs twice when btu_map_init fails late: once there and again from free_state. Pointers are
// therefore cleared as they are released. The write nio goes before the configuration it was taken
// from.
void map_deinit(map_seg_list *l)
{
    raid1_put_write_nio(l->wnio);
    l->wnio = nullptr;
    if (l->cfg) raid1_free_config(l->cfg);
    l->cfg = nullptr;
    free_lists(l);
}

// Keeps exactly one generation of L1 segments: what an interrupted header
// collection left behind goes.
int map_remove_l1seg(ftl_instance *fi, map_seg_list *l, u32 k)
{
    map_seg_entry *me, *nx;
    segment_descriptor *last = nullptr;
    // The safe iterator is needed because the body moves the current entry to the free list.
    list_for_each_entry_safe(me, nx, &l->used, link)
    {
        segment_descriptor *sd = me->sd;
        const map_seg_words w = map_seg_words_get(sd);
        if (w.hdr_gen == k) continue;
        MSEG_INFO(fi,
                  "Removing L1 Seg %u: Seq no %u hdr_gen no %u End marker %u (Considered hdr_gen "
                  "no: %u)\n",
                  sd->hdr.seg_no, w.seq, w.hdr_gen, w.end, k);
        // A dirty segment's words are its bad columns again, as when the
        // map frees a segment itself: the map's words left in them make the
        // header a record the next start refuses.
        spin_lock(&sd->lock);
        WRITE_ONCE(sd->hdr.type, (u32)SEG_TYPE_DIRTY);
        // The whole segment counts as invalid from here on, matching its dirty type.
        sd->invalid_count = fi->blks_per_seg;
        memset(sd->hdr.eb_cols, 0, sizeof(sd->hdr.eb_cols));
        spin_unlock(&sd->lock);
        // The header is written before the entry leaves the used list, so an error returns with
        // this entry still listed and the bring-up fails.
        if (int rc = btu_seg_write(fi, sd, 2)) return rc;
        last = sd;
        spin_lock(&l->lock);
        list_del(&me->link);
        me->sd = nullptr;
        me->pending_bad = 0;
        list_add_tail(&me->link, &l->free);
        l->count--;
        spin_unlock(&l->lock);
    }
    // The last segment removed gets one more header write, with a different mode argument, after
    // the whole walk. If nothing was removed, nothing is written and the result is 0.
    return last ? btu_seg_write(fi, last, 1) : 0;
}

// The generations an L1 list may hold after a crash: its first one, and
// one more when a header collection was interrupted. Anything else is bad
// flash data: the bring-up is refused.
int l1_gen_fixup(ftl_instance *fi, rmap_state *r)
{
    map_seg_list *l = &r->l1;
    if (list_empty(&l->used)) return 0;
    map_seg_entry *me;
    // g starts as the first entry's generation and is lowered during the walk to the smallest one
    // seen so far.
    u32 g = map_seg_words_get(list_first_entry(&l->used, map_seg_entry, link)->sd).hdr_gen;
    // mseg_tree_init starts the generation counter at 1, so a 0 here is taken as bad data.
    if (g == 0) {
        MSEG_ERR(fi, "L1 segment of header generation 0\n");
        return -EINVAL;
    }
    bool mixed = false;
    u32 top = 0, keep = 0;
    bool have_keeper = false;
    list_for_each_entry(me, &l->used, link)
    {
        const map_seg_words w = map_seg_words_get(me->sd);
        MSEG_INFO(fi, "Found L1 Seg %u: Seq no %u hdr_gen no %u End marker %u\n",
                  me->sd->hdr.seg_no, w.seq, w.hdr_gen, w.end);
        // The test is against the smallest generation seen so far. With g at 6, a 5 passes and
        // becomes the new g, while a 4 or an 8 is refused.
        if (w.hdr_gen + 1 < g || w.hdr_gen > g + 1) {
            MSEG_ERR(fi, "L1 header generations %u and %u are too far apart\n", g, w.hdr_gen);
            return -EINVAL;
        }
        if (w.hdr_gen != g) {
            mixed = true;
            if (w.hdr_gen < g) g = w.hdr_gen;
        }
        if (w.hdr_gen > top) top = w.hdr_gen;
        if (w.end) {
            // An end marker says that a whole header collection landed in the segment, so a second
            // one for the generation being kept is a contradiction.
            if (have_keeper && w.hdr_gen == keep) {
                MSEG_ERR(fi, "Two L1 segments end header generation %u\n", keep);
                return -EINVAL;
            }
            if (!have_keeper || w.hdr_gen > keep) keep = w.hdr_gen;
            have_keeper = true;
        }
    }
    // With a single generation this is already the final value. In the mixed case it is replaced
    // below, once the removal has succeeded.
    r->hdr_gen = top;
    if (!mixed) return 0;
    // The highest generation with an end marker wins, because its collection finished. Without a
    // marker the lowest is kept, because the newer one was cut short. With generations 5 and 6, an
    // end marker in 6 removes the 5s; a marker only in 5, or none, removes the 6s.
    const u32 k = have_keeper ? keep : g;
    if (int rc = map_remove_l1seg(fi, l, k)) return rc;
    r->hdr_gen = k;
    return 0;
}

// Builds one level's list from the segment headers already in memory: matching segments are moved
// from the free to the used list and closed for writing, then the mirrored configuration and the
// write nio are set up. It expects a zeroed list, since count, next_seq, fixup_seg and gc_pending
// are not reset here. On failure it releases what it made itself.
int btu_map_init(ftl_instance *fi, rmap_state *r, map_seg_list *l, u32 entries, u32 kind)
{
    spin_lock_init(&l->lock);
    init_waitqueue_head(&l->wq);
    INIT_LIST_HEAD(&l->used);
    INIT_LIST_HEAD(&l->free);
    l->kind = kind;
    // A limit of 0 still allocates one entry, but nentries stays 0 and the free list stays empty,
    // so the first matching segment then fails the scan with -ENOMEM.
    l->entries = static_cast<map_seg_entry *>(
        kcalloc(entries ? entries : 1, sizeof(map_seg_entry), GFP_KERNEL));
    if (!l->entries) return -ENOMEM;
    l->nentries = entries;
    for (u32 i = 0; i < entries; i++)
        list_add_tail(&l->entries[i].link, &l->free);

    const u32 cap = kind == KIND_L0 ? r->g.l0_slots : r->g.l1_recs;
    // A fix-up segment is looked for only after an unclean stop and with the WLC feature on.
    const bool wlc = (btu_state(fi) & FTL_ST_UNCLEAN) && (fi->feature_flags & FTL_FEAT_WLC);
    u32 fix_seq = 0, found = 0;
    int rc = 0;
    for (u32 s = 0; s < fi->total_segs && !rc; s++) {
        segment_descriptor *sd = &fi->segs[s];
        const u32 type = sd->hdr.type;
        // The type must have this level's bit and nothing else except the passive bit. For L0, 16
        // passes with or without the passive bit; a type that also has another bit set is skipped.
        if (!(type & kind) || (type & ~(SEG_TYPE_PASSIVE_BIT | kind))) continue;
        // More segments on flash than the configured limit stops the bring-up; none of them is
        // dropped silently.
        if (list_empty(&l->free)) {
            MSEG_ERR(fi, "Too many %x segment %u\n", type, found);
            rc = -ENOMEM;
            break;
        }
        map_seg_entry *me = list_first_entry(&l->free, map_seg_entry, link);
        list_del(&me->link);
        me->sd = sd;
        me->pending_bad = 0;
        const u32 seq = map_seg_words_get(sd).seq;
        // L1 entries go to the head in scan order, so the list ends up with the highest segment
        // index first and says nothing about sequence.
        if (kind == KIND_L1) {
            list_add(&me->link, &l->used);
        } else {
            // L0 entries are kept in ascending sequence. The search stops at the first larger one
            // and the new entry goes in front of it: 5 into 3, 7 gives 3, 5, 7. If none is larger,
            // at stays the list head and the entry goes to the tail.
            list_head *at = &l->used;
            map_seg_entry *x;
            list_for_each_entry(x, &l->used, link) if (map_seg_words_get(x->sd).seq > seq)
            {
                at = &x->link;
                break;
            }
            list_add_tail(&me->link, at);
        }
        l->count++;
        found++;
        // A segment still open when the last run ended is closed here. The new header is written
        // out, but -EROFS is accepted so that a read-only instance can still come up with the
        // change in memory alone.
        if (!(type & SEG_TYPE_PASSIVE_BIT)) {
            spin_lock(&sd->lock);
            WRITE_ONCE(sd->hdr.type, type | SEG_TYPE_PASSIVE_BIT);
            spin_unlock(&sd->lock);
            const int w = btu_seg_write(fi, sd, 1);
            if (w && w != -EROFS) rc = w;
        }
        spin_lock(&sd->lock);
        // The count starts at the segment's full capacity, so nothing in it is taken as valid yet.
        sd->invalid_count = cap;
        spin_unlock(&sd->lock);
        MSEG_INFO(fi, "Adding %x segment %u, seq %u\n", sd->hdr.type, sd->hdr.seg_no, seq);
        if (seq > l->next_seq) l->next_seq = seq;
        // Picks the segment with the highest sequence; the equality lets a first segment of
        // sequence 0 qualify, and on a tie the later one wins.
        if (wlc && seq >= fix_seq) {
            fix_seq = seq;
            l->fixup_seg = sd->hdr.seg_no;
        }
        // A result other than 255 means the segment's pool has a failing slice. Such a segment is
        // flagged for a move and the list's collection is requested. A plain store to gc_pending
        // is enough here because the registers that read it do not exist yet.
        if ((btu_state(fi) & FTL_ST_REBUILD) &&
            btu_rebuild_get_failing_slice(fi, sd->pool) != 255) {
            l->gc_pending = 1;
            segd_flags_set(sd, SEGD_F_MAP_RELOC);
        }
    }
    // Only the lists exist at this point, so there is no configuration or nio to release.
    if (rc) {
        free_lists(l);
        return rc;
    }
    // The ascending order puts the smallest L0 sequence at the head.
    if (kind == KIND_L0)
        r->l0_min_seq =
            list_empty(&l->used)
                ? 0
                : map_seg_words_get(list_first_entry(&l->used, map_seg_entry, link)->sd).seq;
    if (l->fixup_seg && fi->fixup) {
        if (kind == KIND_L1)
            fi->fixup->l1_seg = l->fixup_seg;
        else
            fi->fixup->l0_seg = l->fixup_seg;
        FMM_LOG(fi->dbg, 6, 'I', 0, "EU-Fixup: Last %s map segment picked for fixup: %u\n",
                kind == KIND_L1 ? "L1" : "L0", l->fixup_seg);
    }
    check_map_gc(fi, l);
    // next_seq held the highest sequence found and now becomes the next one to use: segments 3, 5
    // and 7 leave 8, and an empty list leaves 1.
    l->next_seq++;
    // Needs the complete list, since it compares generations across segments and moves the
    // rejected ones back to the free list.
    if (kind == KIND_L1) rc = l1_gen_fixup(fi, r);
    if (!rc) {
        const mseg_geo &g = r->g;
        // The two levels pass H differently: L0 as Nc and H / Nc, L1 as H and 1.
        if (kind == KIND_L0)
            rc = raid1_config(fi, &l->cfg, g.Nc, g.H / g.Nc, g.K, nullptr, nullptr);
        else
            rc = raid1_config(fi, &l->cfg, g.H, 1, g.K, nullptr, nullptr);
    }
    if (!rc) rc = raid1_get_write_nio(&l->wnio, l->cfg, fi, 8);
    // A word line the scheduler pads at a stop gets this level's fillers,
    // which the start-up read knows as the end of the written part.
    if (!rc && (fi->feature_flags & FTL_FEAT_WLC))
        l->wnio->euc_type = WLC_TAG(kind == KIND_L1 ? WLC_L1 : WLC_L0);
    if (rc) map_deinit(l);
    return rc;
}
} // namespace

namespace
{
int regs_init(ftl_instance *fi, rmap_state *r);
void regs_deinit(ftl_instance *fi, rmap_state *r);

// ntok counts the tokens actually obtained, so this also works on an array that a failed bring-up
// filled only partly.
void put_tokens(rmap_state *r)
{
    for (u32 i = 0; i < r->ntok; i++)
        raid1_put_read_nio(r->tok[i]);
    kfree(r->tok);
    r->tok = nullptr;
    r->ntok = 0;
    raid1_put_read_nio(r->l1_rd);
    r->l1_rd = nullptr;
}

// Shared by tear-down and a failed bring-up at various stages. The registers go first because
// their show functions use the lookup buffer, the statistics text and the tree. The tokens go
// before the maps because they were taken from the maps' configurations. lk_ns, lk_lbn and lk_attr
// point into lk_buf and need no free of their own.
void free_state(ftl_instance *fi, rmap_state *r)
{
    regs_deinit(fi, r);
    if (r->lk_buf) tsr_free_vmkp(r->lk_buf, r->lk_bytes);
    kfree(r->stats);
    put_tokens(r);
    map_deinit(&r->l1);
    map_deinit(&r->l0);
    qtf_deinit(r->tree);
    kfree(r);
    fi->mod[FTL_MOD_RMAP] = nullptr;
}
} // namespace

int mseg_tree_init(ftl_instance *fi, rmap_state *r)
{
    int rc = mseg_geometry(fi, &r->g);
    if (rc) {
        FMM_ERR(fi->dbg, "Unable to init the tree %d\n", rc);
        return rc;
    }
    const mseg_geo &g = r->g;
    // A negative map_bufs counts as 0. With 16 map buffers and 4 pools this gives 16 + 12 = 28;
    // the same number becomes the tree's read_ctxs.
    const u32 async = (fi->map_bufs > 0 ? (u32)fi->map_bufs : 0) + 3 * fi->pool_count;
    r->ntok_async = async;

    // After an unclean start both values stay ~0. Otherwise they are requested from the end marker
    // that btu_rmap_deinit writes.
    u64 start = ~0ull, end = ~0ull;
    if (!(btu_state(fi) & FTL_ST_UNCLEAN)) rmap_read_end_marker(fi, &start, &end);
    // First generation of a new log; l1_gen_fixup replaces it when the scan finds L1 segments.
    r->hdr_gen = 1;
    const ftl_super_state *st = btu_super_state(fi);
    const u32 max_l0 = st ? st->max_map_seg : 0, max_l1 = st ? st->max_l1_seg : 0;
    // Collection thresholds are three quarters of the segment limits, so 40 gives 30. Without a
    // super state the limits, and so the thresholds, are 0.
    r->l0.gc_thr = max_l0 * 3 / 4;
    r->l1.gc_thr = max_l1 * 3 / 4;
    const u32 epn = g.N / g.e;
    const u64 M = btu_mtseg_segmaps(fi);
    const u64 A = 2 * M / epn + 1;
    // Blocks of a write block left after the ECC share, at least 1 so that the division below
    // cannot be by zero.
    const u32 usable = fi->blks_per_wb > g.lost ? fi->blks_per_wb - g.lost : 1;
    const u64 G = 2 * M / ((u64)fi->wbs_per_seg * usable);
    // The cache is four times the largest of three needs: 8 nodes per pool, A and G. With 4 pools
    // (32), A = 300 and G = 50 it is 1200, which makes quarter_cache 300 and reserve 600.
    u64 cache = 8ull * fi->pool_count;
    if (G > cache) cache = G;
    if (A > cache) cache = A;
    cache *= 4;
    if (cache > CACHE_MAX) {
        FMM_ERR(fi->dbg, "Re-sizeing cache %u %u %u\n", (u32)A, (u32)G, (u32)cache);
        cache = CACHE_MAX;
    }

    // A temporary parameter block, freed as soon as qtf_init returns, so nothing may keep a
    // pointer to it.
    auto *p = static_cast<qtf_callbacks *>(kzalloc(sizeof(qtf_callbacks), GFP_KERNEL));
    if (!p) {
        FMM_ERR(fi->dbg, "Failed allocating memory during rmap init for zone %s\n", fi->name);
        return -ENOMEM;
    }
    const bool ext = fi->feature_flags & FTL_FEAT_SPARSE;
    p->node_size = g.N;
    p->wu_size = g.U;
    p->hdr_size = g.H;
    p->wu_per_aggr = 1;
    p->min_key = 0;
    p->max_real_key = (u32)(g.fblocks - 1);
    // Sparse instances get a second key range above the real blocks for virtual keys. With 1000
    // flash blocks the real keys are 0 to 999 and the virtual ones 1000 to 1998.
    p->max_key = ext ? (u32)(2 * g.fblocks - 2) : (u32)(g.fblocks - 1);
    // Without the sparse feature a value cannot exceed the last block number that lsize allows;
    // with it the full 32-bit range is open.
    p->max_value = ext ? 0xFFFFFFFFu : (u32)(fi->lsize / g.B - 1);
    p->flash_node_slots = (u32)(fi->device_size / g.N);
    p->cache_size = (u32)cache;
    p->quarter_cache = (u32)cache / 4;
    p->reserve = (u32)cache / 2;
    p->log_start = start;
    p->log_end = end;
    snprintf(p->rnd_name, sizeof(p->rnd_name), "ncx_rnd%s", fi->name);
    snprintf(p->rnc_name, sizeof(p->rnc_name), "ncx_rnc%s", fi->name);
    snprintf(p->rioctx_name, sizeof(p->rioctx_name), "ncx_rioctx%s", fi->name);
    p->crc_seed = fi->seed;
    p->fi = fi;
    p->pools = fi->pool_count;
    p->pool_bytes = fi->pool_size;
    p->read_ctxs = async;
    // This field and the next carry the raw feature bits rather than 0 or 1, so they must be
    // tested for non-zero.
    p->extended = (u32)(fi->feature_flags & FTL_FEAT_SPARSE);
    p->attribute = (u32)(fi->feature_flags & 0xC0);
    p->dbg = fi->dbg;
    // The three loss fields belong together: when E is 0 they are all 0, which also keeps the
    // group size from suggesting a loss.
    p->lost_slot = g.E != 0;
    p->slots_per_group = g.E ? g.W / g.B : 0;
    p->lost_per_group = g.E ? g.E / g.B : 0;
    p->mseg_read = mseg_read;
    p->mseg_write = mseg_write;
    p->mseg_write_hdr = mseg_write_hdr;
    p->begin_mseg_write_hdr = begin_mseg_write_hdr;
    p->end_mseg_write_hdr = end_mseg_write_hdr;
    p->l1rec_read_node_log = l1rec_read_node_log;
    p->seg_validate = seg_validate;
    p->seg_invalidate = seg_invalidate;
    p->l0_seg_check = l0_seg_check;
    p->l0_seg_cache_full = l0_seg_cache_full;
    p->process_lbn = process_lbn;
    p->mseg_node_done = mseg_node_done;
    p->mseg_get_dataseg_from_key = mseg_get_dataseg_from_key;
    p->mseg_seg_type_update = mseg_seg_type_update;
    p->get_sgseq_from_ndnum = get_sgseq_from_ndnum;
    rc = qtf_init(&r->tree, p);
    kfree(p);
    // A missing tree counts as a failure even when qtf_init reports 0. What was built so far is
    // left to the caller, which runs free_state.
    if (rc || !r->tree) {
        FMM_ERR(fi->dbg, "Unable to init the tree %d\n", -EINVAL);
        return rc ? rc : -EINVAL;
    }
    return 0;
}

int btu_rmap_init(ftl_instance *fi)
{
    FMM_ASSERT(!fi->mod[FTL_MOD_RMAP]);
    // Tests reach the bring-up's unwinding from here.
    if (plat::fault_hit("ftl_rmap")) return -EIO;
    auto *r = static_cast<rmap_state *>(kzalloc(sizeof(rmap_state), GFP_KERNEL));
    if (!r) {
        FMM_ERR(fi->dbg, "Failed allocating memory during rmap init for zone %s\n", fi->name);
        return -ENOMEM;
    }
    // Published before the tree and the maps are brought up; free_state clears the slot again if a
    // later step fails.
    fi->mod[FTL_MOD_RMAP] = r;
    spin_lock_init(&r->tok_lock);
    init_waitqueue_head(&r->tok_wq);
    sema_init(&r->view_sem, 1);
    // btu_map_init sets these heads up again, but until it runs the lists are valid and empty
    // rather than zeroed pointers.
    INIT_LIST_HEAD(&r->l0.used);
    INIT_LIST_HEAD(&r->l0.free);
    INIT_LIST_HEAD(&r->l1.used);
    INIT_LIST_HEAD(&r->l1.free);
    // The zeroed state would claim that node 0 is already in the lookup buffer.
    r->lk_node = ~0u;
    int rc = mseg_tree_init(fi, r);
    if (rc) {
        free_state(fi, r);
        return rc;
    }
    const mseg_geo &g = r->g;
    const u32 async = r->ntok_async;
    const ftl_super_state *st = btu_super_state(fi);
    const u32 max_l0 = st ? st->max_map_seg : 0, max_l1 = st ? st->max_l1_seg : 0;
    rc = btu_map_init(fi, r, &r->l0, max_l0, KIND_L0);
    // Twice the L1 limit, because an interrupted header collection can leave two generations on
    // flash and both must fit before l1_gen_fixup removes one.
    if (!rc) rc = btu_map_init(fi, r, &r->l1, 2 * max_l1, KIND_L1);
    if (!rc) {
        // Covers both configurations, so it has to wait until both maps are up.
        mseg_set_completions(r);
        r->tok = static_cast<nio **>(kcalloc(async + MSEG_SYNC_TOKENS, sizeof(nio *), GFP_KERNEL));
        if (!r->tok) rc = -ENOMEM;
        for (u32 i = 0; !rc && i < async + MSEG_SYNC_TOKENS; i++) {
            rc = raid1_get_read_nio(&r->tok[i], r->l0.cfg, fi, TOK_PRIV);
            if (rc) break;
            // Raised one token at a time so that put_tokens releases exactly those obtained if a
            // later one fails.
            r->ntok = i + 1;
            memset(raid1_priv(r->tok[i]), 0, TOK_PRIV);
        }
        if (!rc) rc = raid1_get_read_nio(&r->l1_rd, r->l1.cfg, fi, 0);
        // The scheduler completes the erased word lines a start-up read
        // meets after a cut with the fillers of the read's type: L1 ones,
        // which the read steps over, not data fillers it cannot tell from
        // a torn header.
        if (!rc && (fi->feature_flags & FTL_FEAT_WLC)) r->l1_rd->euc_type = WLC_TAG(WLC_L1);
    }
    if (!rc) {
        // One buffer holds three arrays for one node, at 4 + 8 + 4 = 16 bytes an entry. With 1024
        // entries ns starts at 0, lbn at 4096 and attr at 12288. The entry count must be even to
        // keep the 64-bit lbn array aligned.
        r->lk_bytes = (size_t)(g.N / g.e) * 16;
        r->lk_buf = tsr_alloc_vmkp(r->lk_bytes);
        if (!r->lk_buf) rc = -ENOMEM;
    }
    if (!rc) {
        const u32 epn2 = g.N / g.e;
        r->lk_ns = static_cast<u32 *>(r->lk_buf);
        r->lk_lbn = reinterpret_cast<u64 *>(static_cast<u8 *>(r->lk_buf) + (size_t)epn2 * 4);
        r->lk_attr = reinterpret_cast<u32 *>(static_cast<u8 *>(r->lk_buf) + (size_t)epn2 * 12);
        r->stats = static_cast<char *>(kzalloc(STATS_BYTES, GFP_KERNEL));
        if (!r->stats) rc = -ENOMEM;
    }
    // Comes last because a register can be read as soon as it exists, and its show function
    // expects the tree, the buffers and both maps.
    if (!rc) rc = regs_init(fi, r);
    if (rc) {
        free_state(fi, r);
        return rc;
    }
    return 0;
}

void btu_rmap_deinit(ftl_instance *fi)
{
    rmap_state *r = rmap_of(fi);
    if (!r) return;
    // The end marker is written only when the start-up load was run; before that the tree's
    // sequences do not describe the log on flash. The next start after a clean stop reads the
    // marker in mseg_tree_init.
    if (r->loaded) {
        u64 start = 0, last = 0;
        qtf_get_seqs(r->tree, &start, &last);
        rmap_write_end_marker(fi, start, last);
    }
    // Bit 0 of a token's first private word must be clear before the token is released, as
    // bring-up left it.
    for (u32 i = 0; i < r->ntok; i++)
        FMM_ASSERT(!(*static_cast<u32 *>(raid1_priv(r->tok[i])) & 0x1));
    free_state(fi, r);
}

// The kind of a segment as the reverse map records it: the private flags of
// the node holding the segment's first block (its marker's LBN).
int get_segment_special_lbn(ftl_instance *fi, u32 seg_no)
{
    rmap_state *r = rmap_of(fi);
    if (!r || !r->tree) return 0;
    // With 2048 blocks per segment and 1024 entries per node, segment 3 starts in node 6. The
    // product is taken in 64 bits so that a large segment number cannot wrap before the range
    // check.
    const u64 node = (u64)seg_no * fi->blks_per_seg / qtf_entries_per_node(r->tree);
    if (node >= qtf_max_nodes(r->tree)) return 0;
    qtf_l1_entry *e = qtf_detail::l1e(r->tree, (u32)node);
    spin_lock(&e->lock);
    const u32 priv = e->priv;
    spin_unlock(&e->lock);
    switch (priv) {
    case QTF_PRIV_GC:
        return (int)QTF_LBN_GC;
    case QTF_PRIV_DATA:
        return (int)QTF_LBN_DATA;
    case QTF_PRIV_USB:
        return (int)QTF_LBN_USB;
    default:
        return 0;
    }
}

// ---- registers
namespace
{
rmap_state *reg_rmap(ncxcommon::proc_reg *reg)
{
    return rmap_of(static_cast<ftl_instance *>(reg->data));
}

int blocks_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *it)
{
    rmap_state *r = reg_rmap(reg);
    const u32 pos = (u32)*it;
    if (pos == 0)
        seq_puts(m, "Slot\tCRC32\t\tNode Num\tSeq No\tHdrNode\t\tEntries\tFlag\tPriv_flags\n");
    u32 crc = 0, nn = 0, priv = 0;
    u64 seq = 0;
    s32 hn = 0;
    u16 ent = 0, fl = 0;
    // A slot for which the tree returns non-zero prints no row, and the walk goes on with the next
    // slot.
    if (!qtf_get_node_info(r->tree, pos, &crc, &nn, &seq, &hn, &ent, &fl, &priv))
        seq_printf(m, "%u\t0x%08x\t%8u\t%llu\t%8u\t%u\t%x\t%x\n", pos, crc, nn,
                   (unsigned long long)seq, (u32)hn, ent, fl, priv);
    return 0;
}

int stats_build(ftl_instance *fi, rmap_state *r)
{
    char *b = r->stats;
    size_t n = 0;
    auto put = [&](const char *fmt, auto... a) {
        if (n >= STATS_BYTES) return;
        const int k = snprintf(b + n, STATS_BYTES - n, fmt, a...);
        // snprintf returns the length it wanted, not what fitted. With n at 16300 and 200 more
        // wanted, n would become 16500 and is pulled back to 16383, so later calls have room for
        // the terminator alone.
        n += k > 0 ? (size_t)k : 0;
        if (n >= STATS_BYTES) n = STATS_BYTES - 1;
    };
    memset(b, 0, STATS_BYTES);
    // The map's threads move these while the register is read: each is
    // loaded once, as an atomic.
    const auto ld = [](const auto &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); };
    const map_seg_list &l0 = r->l0, &l1 = r->l1;
    // Printed twice, as the current and as the maximum sequence number, so it is loaded once to
    // make both agree.
    const u32 l0_seq = ld(l0.next_seq);
    put("          Total L0 map segments : %u \nL0 Seq no/copies/node size/wnsz : %u %u %u %u\n"
        "    L0 GC threshold/rderr/inval : %u %u %u\n L0 GC [PENDING, SUCCESS, FAIL] : %u %u %u \n"
        "                 L0 async reads : %u\n           L0 total async reads : %llu\n"
        "         L0 bad segment skipped : %u\n   Deleted LBN resolution count : %llu\n"
        "Virt key Inval method (Ovr/Seq) : %llu/%llu\n L0 Map Min/Max Sequence Number : %u/%u\n",
        ld(l0.count), l0_seq, r->g.K, r->g.N, r->g.U, l0.gc_thr, l0.rd_errs, ld(l0.wholly_invalid),
        ld(l0.gc_pending), ld(l0.gc_ok), ld(l0.gc_fail), ld(r->async_inflight),
        (unsigned long long)ld(r->async_total), ld(l0.bad_skipped),
        (unsigned long long)ld(r->deleted_lbn_res), (unsigned long long)ld(r->virt_ovr),
        (unsigned long long)ld(r->virt_seq), ld(r->l0_min_seq), l0_seq);
    // The active entries change under a running map: each is read once, and
    // an entry between segments shows none.
    const map_seg_entry *a0 = __atomic_load_n(&l0.active, __ATOMIC_ACQUIRE);
    const map_seg_entry *a1 = __atomic_load_n(&l1.active, __ATOMIC_ACQUIRE);
    // Both the entry and its segment pointer can be null between segments. L0 then leaves its line
    // out, while L1 prints zeros.
    const segment_descriptor *s0 = a0 ? ld(a0->sd) : nullptr, *s1 = a1 ? ld(a1->sd) : nullptr;
    if (s0)
        put("     L0 Active seg (start, cur) : %u %u %lx\n", s0->hdr.first_wb, ld(l0.wpos),
            (unsigned long)ld(a0->pending_bad));
    if (n < STATS_BYTES - 1) qtf_dump(r->tree, b + n, STATS_BYTES - n);
    // qtf_dump wrote straight into the buffer without moving n, so the end is found again from the
    // text's terminator.
    n = strnlen(b, STATS_BYTES - 1);
    put("\n      Total L1 map segments : %u \n L1 Seq no/copies/node size : %u %u %u \n"
        "         L1 Entries Per Seg : %u \nL1 GC threshold/rderr/inval : %u %u %u\n"
        "L1 GC[PENDING,SUCCESS,FAIL] : %u %u %u \n L1 Active seg (start, cur) : %u %u %llX\n"
        "     L1 bad segment skipped : %u\n",
        ld(l1.count), ld(l1.next_seq), r->g.K, r->g.U, r->g.l1_recs, l1.gc_thr, l1.rd_errs,
        ld(l1.wholly_invalid), ld(l1.gc_pending), ld(l1.gc_ok), ld(l1.gc_fail),
        s1 ? s1->hdr.first_wb : 0, s1 ? ld(l1.wpos) : 0,
        (unsigned long long)(s1 ? ld(a1->pending_bad) : 0), ld(l1.bad_skipped));
    (void)fi;
    return (int)n;
}

int stats_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *it)
{
    ftl_instance *fi = static_cast<ftl_instance *>(reg->data);
    rmap_state *r = rmap_of(fi);
    const u32 pos = (u32)*it;
    // The text is built once at position 0 and later positions print 256-byte pieces of that
    // snapshot; 64 positions cover all 16384 bytes. With 1000 bytes of text, position 3 writes the
    // last 232 and position 4 nothing.
    if (pos == 0) stats_build(fi, r);
    const size_t len = strnlen(r->stats, STATS_BYTES);
    if ((size_t)pos * 256 >= len) return 0;
    const size_t k = len - (size_t)pos * 256 < 256 ? len - (size_t)pos * 256 : 256;
    seq_write(m, r->stats + (size_t)pos * 256, k);
    return 0;
}

// Accepts a write and discards it; no counter is reset.
int stats_write(ncxcommon::proc_reg *, u64, const char *, int, u64 *)
{
    return 0;
}

// Loads the node of `pbn` into the lookup buffer (the views' readers take
// turns): 0, or the look-up's error, which the views print nothing for.
int view_load(rmap_state *r, u32 pbn)
{
    const u32 epn = qtf_entries_per_node(r->tree);
    const u32 node = pbn / epn;
    // The caller must hold view_sem. Consecutive blocks of one node are answered from the buffer,
    // so a full walk does one look-up per node.
    if (r->lk_node == node) return 0;
    // Cleared before the look-up, because a failed one may leave the arrays partly overwritten.
    r->lk_node = ~0u;
    const int rc = qtf_lookup(r->tree, node * epn, epn, r->lk_ns, r->lk_lbn, r->lk_attr,
                              QTF_LOOKUP_CACHE | QTF_LOOKUP_FLASH, nullptr);
    if (!rc) r->lk_node = node;
    return rc;
}

// One entry as "rmap" (attribute in decimal) or "rmap_cache" (in hex)
// prints it, by the instance's entry format.
void print_entry(seq_file *m, ftl_instance *fi, u32 pbn, u32 ns, u64 lbn, u32 attr, bool hex)
{
    const bool ext = fi->feature_flags & FTL_FEAT_SPARSE, at = fi->feature_flags & 0xC0;
    const unsigned long long l = lbn;
    // The hex flag matters only when entries have both a namespace and an attribute; the
    // attribute-only format prints hex either way.
    if (ext && at)
        seq_printf(m, hex ? "%u %u %llu 0x%x\n" : "%u %u %llu %u\n", pbn, ns, l, attr);
    else if (ext)
        seq_printf(m, "%u %u %llu\n", pbn, ns, l);
    else if (at)
        seq_printf(m, "%u %llu 0x%x\n", pbn, l, attr);
    else
        seq_printf(m, "%u %llu\n", pbn, l);
}

int rmap_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *it)
{
    ftl_instance *fi = static_cast<ftl_instance *>(reg->data);
    rmap_state *r = rmap_of(fi);
    const u32 pbn = (u32)*it;
    down(&r->view_sem);
    // A new walk drops the buffered node so that it does not begin with data from an earlier one.
    if (pbn == 0) r->lk_node = ~0u;
    if (view_load(r, pbn)) {
        up(&r->view_sem);
        return 0;
    }
    const u32 s = pbn % qtf_entries_per_node(r->tree);
    // The values are copied out under the semaphore, since another view may load a different node
    // as soon as it is released.
    const u32 ns = r->lk_ns[s], attr = r->lk_attr[s];
    const u64 lbn = r->lk_lbn[s];
    up(&r->view_sem);
    if ((s64)lbn == QTF_LBN_EMPTY && ns == 0) return 0;
    print_entry(m, fi, pbn, ns, lbn, attr, false);
    return 0;
}

// Writes the lowest byte first whatever the host's byte order: 0x1234 in 2 bytes comes out as 34
// 12.
void put_le(seq_file *m, u64 v, u32 bytes)
{
    for (u32 i = 0; i < bytes; i++)
        seq_printf(m, "%c", (int)(u8)(v >> (8 * i)));
}

int rmap_bin_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *it)
{
    ftl_instance *fi = static_cast<ftl_instance *>(reg->data);
    rmap_state *r = rmap_of(fi);
    const u32 pbn = (u32)*it;
    const bool ext = fi->feature_flags & FTL_FEAT_SPARSE, at = fi->feature_flags & 0xC0;
    if (pbn == 0) {
        const u32 type = (fi->feature_flags & 0x80) ? 2 : (fi->feature_flags & 0x40) ? 1 : 0;
        // The header is 16 words of 4 bytes, 64 bytes in all; the twelve words not named here are
        // zero.
        const u32 words[16] = {1, 64, type, (u32)(fi->feature_flags & FTL_FEAT_SPARSE)};
        for (u32 w : words)
            put_le(m, w, 4);
    }
    down(&r->view_sem);
    if (pbn == 0) r->lk_node = ~0u;
    // These defaults are written out when the look-up fails. A record is emitted for every block,
    // even an empty one, so that positions stay computable: sparse with attributes takes 2 + 8 + 4
    // = 14 bytes, which puts block 10 at 64 + 140 = 204.
    u32 ns = 0, attr = 0;
    u64 lbn = (u64)QTF_LBN_EMPTY;
    if (!view_load(r, pbn)) {
        const u32 s = pbn % qtf_entries_per_node(r->tree);
        ns = r->lk_ns[s];
        attr = r->lk_attr[s];
        lbn = r->lk_lbn[s];
    }
    up(&r->view_sem);
    if (ext) {
        put_le(m, ns & 0xFFFF, 2);
        put_le(m, lbn, 8);
    } else {
        put_le(m, lbn & 0xFFFFFFFFu, 4);
    }
    if (at) put_le(m, attr, 4);
    return 0;
}

int cache_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *it)
{
    ftl_instance *fi = static_cast<ftl_instance *>(reg->data);
    rmap_state *r = rmap_of(fi);
    const u32 p = (u32)*it;
    const u32 last = (u32)(r->g.fblocks - 1);
    // Yields about three times in a walk: with last at 999 the step is 250, so at 250, 500 and
    // 750.
    if (p && p % (last / 4 + 1) == 0) cond_resched();
    down(&r->view_sem);
    if (p == 0) r->cache_cursor = 0;
    // The cursor is the next cached key found so far, and positions below it return without
    // searching the tree. If the search at 0 finds 500, positions 1 to 499 stop here and 500
    // searches again and prints.
    if (r->cache_cursor > p) {
        up(&r->view_sem);
        return 0;
    }
    u32 q = p, ns = 0, attr = 0;
    u64 lbn = 0;
    const int rc = qtf_next_cache_val(r->tree, &q, &ns, &lbn, &attr);
    // Nothing more is cached, or the next key is a virtual one beyond the real blocks. The cursor
    // moves past the end so that the remaining positions return at once.
    if (rc || q > last) {
        r->cache_cursor = last + 1;
        up(&r->view_sem);
        return 0;
    }
    r->cache_cursor = q;
    up(&r->view_sem);
    if (q != p || (ns == 0 && (s64)lbn == QTF_LBN_EMPTY)) return 0;
    print_entry(m, fi, p, ns, lbn, attr, true);
    return 0;
}

int regs_init(ftl_instance *fi, rmap_state *r)
{
    if (!fi->dbg) return 0;
    // The table has as many rows as rmap_state::regs has slots, so a new register needs a larger
    // array too.
    struct row {
        const char *name;
        u32 flags;
        u64 items;
        ncxcommon::reg_seq_show_fn fn;
    } rows[] = {
        {"rmap_blocks", 0x101, qtf_max_nodes(r->tree), blocks_show},
        {"rmap_stats", 0x103, 64, stats_show},
        {"rmap", 0x101, r->g.fblocks, rmap_show},
        {"rmap.bin", 0x101, r->g.fblocks, rmap_bin_show},
        {"rmap_cache", 0x101, r->g.fblocks, cache_show},
    };
    for (const row &w : rows) {
        ncxcommon::proc_reg *reg = &r->regs[r->nregs];
        if (int rc = ncxcommon::init_reg_single2(0, reg, w.name, 0, w.flags, fi->dbg, fi))
            return rc;
        reg->seq_show = w.fn;
        // items is an int, so larger counts are capped: 3 billion blocks show as 2147483647.
        reg->items = (int)(w.items > 0x7FFFFFFF ? 0x7FFFFFFF : w.items);
        if (w.fn == stats_show) reg->seq_write = stats_write;
        // Counted only after the register exists, so regs_deinit undoes just the ones created when
        // a later row fails.
        r->nregs++;
    }
    return 0;
}

// Removes the registers in reverse order and leaves nregs at 0, so a second call does nothing.
void regs_deinit(ftl_instance *, rmap_state *r)
{
    while (r->nregs)
        ncxcommon::cleanup_some_registers2(&r->regs[--r->nregs], 1);
}
} // namespace

} // namespace ncxv3
