// The map-segment layer: bring-up with the start-up scan of the map
// segments, node and header-node I/O in mirrored copies, the segments'
// slot accounting, the choice of a new active segment, and the reverse-map
// service (see btu_mseg.h).
#include "btu_mseg.h"

#include <cstdio>
#include <cstring>

#include "blk_status.h"
#include "btu_aseg.h"
#include "btu_die.h"
#include "btu_fseg.h"
#include "btu_full.h"
#include "btu_mtseg.h"
#include "btu_segh.h"
#include "btu_super.h"
#include "btu_trans.h"
#include "btu_vkey.h"
#include "btu_wl.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "ndm_api.h"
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
constexpr u32 CACHE_MAX = 8192;
constexpr u32 TOK_PRIV = 80;
constexpr u32 TAG_L0 = 180, TAG_L1 = 181;
constexpr u32 KIND_L0 = 16, KIND_L1 = 128;
constexpr u32 TOK_BUSY = 0x1, TOK_ASYNC = 0x2;

#define MSEG_INFO(fi, fmt, ...) FMM_LOG((fi)->dbg, 6, 'I', MSEG_CAT, fmt, ##__VA_ARGS__)
#define MSEG_ERR(fi, fmt, ...) FMM_LOG((fi)->dbg, 3, 'E', MSEG_CAT, fmt, ##__VA_ARGS__)

// The private area of a node-read token.
struct map_iot {
    u32 flags;
    u32 node;
    u32 first;
    u32 crc;
    u32 count;
    u32 *ns;
    u64 *lbn;
    u32 *attr;
    void *buf;
    ftl_instance *fi;
    void (*fn)(ftl_instance *fi, int status, void *arg);
    void *arg;
};
static_assert(sizeof(map_iot) <= TOK_PRIV);

map_iot *iot_of(nio *io)
{
    return static_cast<map_iot *>(raid1_priv(io));
}

u32 ld(const u32 *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

bool is_l0(u32 type)
{
    return type & SEG_TYPE_RMAPL0_ACTIVE;
}
bool is_l1(u32 type)
{
    return type & SEG_TYPE_RMAPL1_ACTIVE;
}
bool is_map(u32 type)
{
    return is_l0(type) || is_l1(type);
}

u32 capacity(const rmap_state *r, const map_seg_list *l)
{
    return l->kind == KIND_L0 ? r->g.l0_slots : r->g.l1_recs;
}

void readonly(ftl_instance *fi, const char *why)
{
    if (!btu_is_readonly(fi)) btu_set_readonly(fi, why);
}

bool dirty_start(const ftl_instance *fi)
{
    return __atomic_load_n(&fi->state, __ATOMIC_RELAXED) & FTL_ST_UNCLEAN;
}

bool wlc_fixup(const ftl_instance *fi)
{
    return dirty_start(fi) && (fi->feature_flags & FTL_FEAT_WLC) && fi->fixup &&
           !fi->fixup->stabilised;
}

// Write-unit number of a position and back.
u32 wu_to_wb(const mseg_geo &g, u32 wu)
{
    return g.W < g.U ? wu * (g.U / g.W) : wu / (g.W / g.U);
}
u32 wb_to_wu(const mseg_geo &g, u32 wb)
{
    return g.W < g.U ? wb / (g.U / g.W) : wb * (g.W / g.U);
}
u32 wbs_per_write(const mseg_geo &g)
{
    return g.U >= g.W ? (g.U / g.W) * g.K : 1;
}

// Write block of flash node n.
u32 node_wb(const mseg_geo &g, u32 n)
{
    return g.N >= g.W ? n * (g.N / g.W) : n / (g.W / g.N);
}

segment_descriptor *seg_of_wb(ftl_instance *fi, u32 wb)
{
    const u32 s = fi->wbs_per_seg ? wb / fi->wbs_per_seg : ~0u;
    return s < fi->total_segs ? &fi->segs[s] : nullptr;
}
} // namespace

rmap_state *rmap_of(ftl_instance *fi)
{
    return static_cast<rmap_state *>(fi->mod[FTL_MOD_RMAP]);
}

u32 get_max_qtf_sync(ftl_instance *fi)
{
    const rmap_state *r = rmap_of(fi);
    const qtf_tree *t = r ? r->tree : nullptr;
    if (!t || !t->p.reserve) return 1;
    const u32 n = t->pool_slots / t->p.reserve;
    return n > 2 ? n - 2 : 1;
}

map_seg_words map_seg_words_get(const segment_descriptor *sd)
{
    map_seg_words w;
    memcpy(&w, reinterpret_cast<const u8 *>(&sd->hdr) + offsetof(segment_header_record, eb_cols),
           sizeof(w));
    return w;
}

void map_seg_words_set(segment_descriptor *sd, const map_seg_words &w)
{
    memcpy(reinterpret_cast<u8 *>(&sd->hdr) + offsetof(segment_header_record, eb_cols), &w,
           sizeof(w));
}

int mseg_geometry(const ftl_instance *fi, mseg_geo *g)
{
    *g = {};
    g->W = fi->wb_size;
    g->E = fi->wb_hdr_size;
    g->B = fi->blk_size;
    g->S = fi->seg_size;
    g->K = fi->map_copies;
    g->e = qtf_l0_entry_size((u32)(fi->feature_flags & FTL_FEAT_SPARSE),
                             (u32)(fi->feature_flags & 0xC0));
    if (!g->W || !g->B || !g->S || !g->K || g->S % g->B || g->W % g->B || g->E >= g->W ||
        !fi->wbs_per_seg || !fi->wbs_per_eb)
        return -EINVAL;
    g->N = g->S / g->B * g->e;
    g->lost = (g->E + g->B - 1) / g->B;
    const u64 cut = (u64)fi->wbs_per_seg * g->lost * g->e;
    if (cut >= g->N) return -EINVAL;
    g->Nc = g->N - (u32)cut;
    if (g->N < g->W / g->K) {
        g->U = g->W / g->K;
        g->H = (g->W - g->E) / g->K;
    } else {
        g->U = g->N;
        g->H = g->Nc;
    }
    g->l0_slots = g->S / (g->K * g->N);
    g->l1_recs = (g->H / 32 - 1) * (g->S / (g->K * g->U));
    g->fblocks = fi->device_size / g->B;
    if (!g->l0_slots || !g->l1_recs || g->U % g->N) return -EINVAL;
    return 0;
}

// ---- slot accounting
namespace
{
void count_slot(ftl_instance *fi, u32 wu, int d)
{
    rmap_state *r = rmap_of(fi);
    const u32 wb = wu_to_wb(r->g, wu);
    segment_descriptor *sd = seg_of_wb(fi, wb);
    const u32 type = sd ? READ_ONCE(sd->hdr.type) : 0;
    if (sd && is_map(type)) {
        const s32 now = (s32)__atomic_add_fetch(&sd->invalid_count, (u32)d, __ATOMIC_RELAXED);
        if (is_l0(type) && d > 0 && now > (s32)r->g.l0_slots) {
            // Counts the slots of flash contents: a wrong one is no reason
            // to stop the host; the segment's accounting is just off.
            printk("Bad segment invalid count. curr cnt %d, expected %d, seg type %x\n", now,
                   (int)r->g.l0_slots, type);
            return;
        }
        if (now >= 0) return;
        MSEG_ERR(fi, "Invalid pwbn %u seg %u count %d type 0x%x\n", wu, sd->hdr.seg_no, now, type);
        return;
    }
    MSEG_ERR(fi, "Invalid pwbn %u seg %u count %d type 0x%x\n", wu,
             sd ? sd->hdr.seg_no : wb / (fi->wbs_per_seg ? fi->wbs_per_seg : 1),
             sd ? (int)sd->invalid_count : 0, type);
}
} // namespace

void seg_validate(ftl_instance *fi, u32 wu)
{
    count_slot(fi, wu, -1);
}
void seg_invalidate(ftl_instance *fi, u32 wu)
{
    count_slot(fi, wu, 1);
}

int mseg_node_done(ftl_instance *fi, u32 l0_idx)
{
    FMM_ASSERT(l0_idx < fi->total_segs);
    segment_descriptor *sd = &fi->segs[l0_idx];
    spin_lock(&sd->lock);
    const u32 type = sd->hdr.type;
    // Writers give blocks back without the segment's lock.
    const s32 refs = __atomic_load_n(&sd->alloc_refs, __ATOMIC_ACQUIRE);
    spin_unlock(&sd->lock);
    return (type & SEG_TYPE_USB_BIT) || (type != SEG_TYPE_ACTIVE && refs == 0) ? 1 : 0;
}

u32 mseg_get_dataseg_from_key(ftl_instance *fi, u32 key)
{
    return key >> fi->seg_shift;
}

void mseg_seg_type_update(ftl_instance *fi, u32 seg, u32 kind)
{
    if (seg >= fi->total_segs) return;
    if (kind == 4) btu_set_seg_gc_target(fi, &fi->segs[seg]);
    if (kind == 2) btu_set_seg_data_target(fi, &fi->segs[seg]);
}

int get_sgseq_from_ndnum(ftl_instance *fi, u32 n, u64 *seq)
{
    rmap_state *r = rmap_of(fi);
    if (n == (u32)-2) {
        const u32 next = ld(&r->l0.next_seq);
        *seq = next ? next - 1 : 0;
        return 0;
    }
    segment_descriptor *sd = seg_of_wb(fi, node_wb(r->g, n));
    *seq = 0;
    if (!sd) return -EINVAL;
    spin_lock(&sd->lock);
    const bool l0 = is_l0(sd->hdr.type);
    const u32 s = map_seg_words_get(sd).seq;
    spin_unlock(&sd->lock);
    if (!l0) return -EINVAL;
    *seq = s;
    return 0;
}

// ---- segment choice
void check_map_gc(ftl_instance *fi, map_seg_list *l)
{
    (void)fi;
    if (ld(&l->count) > l->gc_thr) WRITE_ONCE(l->gc_pending, 1);
}

namespace
{
// The pools that share a pool's write group, the pool first; at most 9.
u32 work_group(ftl_instance *fi, u32 pool, u32 *out)
{
    u32 n = 0;
    out[n++] = pool;
    for (u32 q = 0; q < fi->pool_count && q < FTL_MAX_POOLS; q++) {
        if (q == pool || fi->du[q].wrgrp != fi->du[pool].wrgrp) continue;
        if (n == 9) {
            readonly(fi, "can not handle a work group which serves more than two DUs");
            continue;
        }
        out[n++] = q;
    }
    return n;
}

void bmap_change(ftl_instance *fi, u32 set, const u32 *pools, u32 n, bool on)
{
    spin_lock(&fi->aseg_lock);
    for (u32 i = 0; i < n; i++) {
        const u64 bit = 1ull << (pools[i] % 64);
        u64 *w = &fi->bmap[set].w[pools[i] / 64];
        if (on)
            __atomic_or_fetch(w, bit, __ATOMIC_SEQ_CST);
        else
            __atomic_and_fetch(w, ~bit, __ATOMIC_SEQ_CST);
    }
    spin_unlock(&fi->aseg_lock);
}

bool bmap_has(ftl_instance *fi, u32 set, u32 pool)
{
    return __atomic_load_n(&fi->bmap[set].w[pool / 64], __ATOMIC_SEQ_CST) >> (pool % 64) & 1;
}

// Commits the block device's open writes on the pools before a map write
// claims them, waiting for a context group a writer holds even while the
// DUs are busy: a plain write queued behind an open delayed write's start
// and ahead of its commit waits for the write-SRAM block that write holds,
// and nothing behind it on the DU moves again.
void commit_pools(ftl_instance *fi, const u32 *pools, u32 n)
{
    if (!__atomic_load_n(&fi->force_commit, __ATOMIC_ACQUIRE)) return;
    bool any = false;
    for (u32 i = 0; i < n; i++)
        any = any || bmap_has(fi, PB_INUSE, pools[i]);
    if (!any) return;
    down(&fi->force_commit_sem);
    int rc = 0;
    // The device may have gone meanwhile, and its writes with it.
    for (u32 i = 0; i < n && rc == 0 && fi->force_commit; i++)
        if (bmap_has(fi, PB_INUSE, pools[i]))
            rc = fi->force_commit(fi->force_commit_arg, pools[i], 3, 1, 0);
    up(&fi->force_commit_sem);
}

u32 kind_set(const map_seg_list *l)
{
    return l->kind == KIND_L1 ? PB_RMAPL1 : PB_RMAPL0;
}

void release_entry(map_seg_list *l, map_seg_entry *me)
{
    spin_lock(&l->lock);
    list_del(&me->link);
    __atomic_store_n(&me->sd, (segment_descriptor *)nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&me->pending_bad, 0ull, __ATOMIC_RELAXED);
    list_add_tail(&me->link, &l->free);
    spin_unlock(&l->lock);
}
} // namespace

int replace_map_seg(ftl_instance *fi, map_seg_list *l)
{
    rmap_state *r = rmap_of(fi);
    u32 group[9];
    // 1. retire the active segment
    if (map_seg_entry *old = l->active) {
        segment_descriptor *sd = old->sd;
        spin_lock(&sd->lock);
        const u32 t = sd->hdr.type;
        WRITE_ONCE(sd->hdr.type, t | SEG_TYPE_PASSIVE_BIT);
        spin_unlock(&sd->lock);
        if (t != SEG_TYPE_RMAPL0_ACTIVE && t != SEG_TYPE_RMAPL1_ACTIVE && !btu_is_readonly(fi)) {
            char why[64];
            snprintf(why, sizeof(why),
                     "Found Invalid segment in L0 map segment list. Found type %x", t);
            readonly(fi, why);
        }
        const u32 n = work_group(fi, sd->pool, group);
        bmap_change(fi, kind_set(l), group, n, false);
        // The statistics register reads it without the writer's order.
        __atomic_store_n(&l->active, (map_seg_entry *)nullptr, __ATOMIC_RELEASE);
        if (int rc = btu_seg_write(fi, sd, 1)) return rc;
    }
    // 2. an entry for the new one
    spin_lock(&l->lock);
    map_seg_entry *me =
        list_empty(&l->free) ? nullptr : list_first_entry(&l->free, map_seg_entry, link);
    if (me) list_move_tail(&me->link, &l->used);
    spin_unlock(&l->lock);
    if (!me) {
        MSEG_ERR(fi, "Too many %x segment %u\n", l->kind, ld(&l->count));
        char why[64];
        snprintf(why, sizeof(why), "Too many L%d segments in use %d", l->kind == KIND_L1 ? 1 : 0,
                 (int)ld(&l->count));
        readonly(fi, why);
        return -ENOMEM;
    }
    int rc = qftl_btu_wait_for_erase(fi);
    segment_descriptor *sd = nullptr;
    const u32 pools = fi->pool_count ? fi->pool_count : 1;
    for (u32 a = 0; !rc && !sd && a < 10 * pools; a++) {
        const u32 pool = (a + 1 + l->last_pool) % pools;
        if (bmap_has(fi, PB_META, pool)) continue;
        // A pool with a bad slice would leave the map's copies one short.
        if (fi->wl_pools && __atomic_load_n(&fi->wl_pools[pool].dead_cols, __ATOMIC_RELAXED))
            continue;
        const u32 n = work_group(fi, pool, group);
        bmap_change(fi, kind_set(l), group, n, true);
        commit_pools(fi, group, n);
        segment_descriptor *s = btu_get_free_seg(fi, l->kind, pool, 2, a <= 5 * pools);
        if (s && s->bad_ebs < fi->ebs_per_seg) {
            sd = s;
            l->last_pool = pool;
            MSEG_INFO(fi, "Allocated MAP segment %u, type %u\n", sd->hdr.seg_no, l->kind);
            break;
        }
        if (s) {
            __atomic_add_fetch(&l->bad_skipped, 1u, __ATOMIC_RELAXED);
            spin_lock(&s->lock);
            s->invalid_count = capacity(r, l);
            spin_unlock(&s->lock);
            rc = btu_mark_dirty(fi, s);
        }
        bmap_change(fi, kind_set(l), group, n, false);
    }
    if (!rc && !sd) {
        MSEG_ERR(fi, "No free MAP segments available type %x\n", l->kind);
        rc = -ENOENT;
    }
    if (!rc) {
        spin_lock(&sd->lock);
        map_seg_words w{};
        w.seq = ld(&l->next_seq);
        if (l->kind == KIND_L1) w.hdr_gen = r->hdr_gen;
        map_seg_words_set(sd, w);
        segd_flags_clear(sd, SEGD_F_MAP_RELOC);
        sd->invalid_count = capacity(r, l);
        spin_unlock(&sd->lock);
        __atomic_store_n(&me->sd, sd, __ATOMIC_RELAXED);
        __atomic_store_n(&me->pending_bad, 0ull, __ATOMIC_RELAXED);
        __atomic_add_fetch(&l->count, 1u, __ATOMIC_RELAXED);
        __atomic_add_fetch(&l->next_seq, 1u, __ATOMIC_RELAXED);
        rc = btu_seg_write(fi, sd, 1);
    }
    if (rc) {
        if (me->sd) __atomic_sub_fetch(&l->count, 1u, __ATOMIC_RELAXED);
        release_entry(l, me);
        return rc;
    }
    check_map_gc(fi, l);
    __atomic_store_n(&l->active, me, __ATOMIC_RELEASE);
    WRITE_ONCE(l->wpos, sd->hdr.first_wb);
    return 0;
}

// ---- writes
namespace
{
void node_write_done(nio *, int result, void *priv)
{
    auto *l = *static_cast<map_seg_list **>(priv);
    WRITE_ONCE(l->wresult, result);
    if (__atomic_sub_fetch(&l->pending, 1, __ATOMIC_ACQ_REL) == 0) wake_up(&l->wq);
}

int m_write1(ftl_instance *fi, void *data, u32 *loc, map_seg_list *l)
{
    rmap_state *r = rmap_of(fi);
    const mseg_geo &g = r->g;
    l->wdata = data;
    for (;;) {
        *static_cast<map_seg_list **>(raid1_priv(l->wnio)) = l;
        for (;;) {
            map_seg_entry *a = l->active;
            if (!a || l->wpos >= a->sd->hdr.first_wb + fi->wbs_per_seg ||
                (segd_flags(a->sd) & SEGD_F_MAP_RELOC)) {
                if (int rc = replace_map_seg(fi, l)) return rc;
                continue;
            }
            if (l->wpos % fi->wbs_per_eb == 0) {
                bb_check_result bb{};
                if (ndm_block_is_bad(fi->zone, (u64)l->wpos * g.W, fi->eb_size, &bb) > 0) {
                    WRITE_ONCE(l->wpos, l->wpos + fi->wbs_per_eb);
                    continue;
                }
            }
            break;
        }
        const u32 p = l->wpos;
        WRITE_ONCE(l->wpos, p + wbs_per_write(g));
        __atomic_store_n(&l->pending, 1, __ATOMIC_RELEASE);
        u8 st = 0;
        if (int rc = raid1_write(l->cfg, fi, l->wnio, (u64)p * g.W, data, g.H, 0, &st, 0)) {
            __atomic_store_n(&l->pending, 0, __ATOMIC_RELEASE);
            return rc;
        }
        wait_event(l->wq, __atomic_load_n(&l->pending, __ATOMIC_ACQUIRE) == 0);
        if (READ_ONCE(l->wresult) == 0) {
            const u64 off = l->wnio->iounits[0].offset;
            loc[0] = g.W >= g.U ? (u32)(off / g.W) * (g.W / g.U) : (u32)(off / g.W) / (g.U / g.W);
            return 0;
        }
        // The unit goes again into a new segment; the erase block is
        // marked bad when the segment is collected.
        if (l->kind == KIND_L0)
            __atomic_add_fetch(&fi->we_rmapl0, 1, __ATOMIC_RELAXED);
        else
            __atomic_add_fetch(&fi->we_rmapl1, 1, __ATOMIC_RELAXED);
        const u32 w = l->wpos - 1;
        segment_descriptor *sd = l->active->sd;
        segd_flags_set(sd, SEGD_F_MAP_RELOC);
        WRITE_ONCE(l->wpos, (w / fi->wbs_per_eb + 1) * fi->wbs_per_eb);
        const u32 eb = (w / fi->wbs_per_eb) % fi->ebs_per_seg;
        __atomic_or_fetch(&l->active->pending_bad, 1ull << eb, __ATOMIC_RELAXED);
        WRITE_ONCE(l->gc_pending, 1);
    }
}
} // namespace

int mseg_write(ftl_instance *fi, void *data, u32 *loc, u32)
{
    rmap_state *r = rmap_of(fi);
    const mseg_geo &g = r->g;
    if (g.E) {
        const u32 bpw = g.W / g.B, keep = (bpw - g.lost) * g.e;
        u8 *b = static_cast<u8 *>(data);
        bool bad = false;
        // Every node of the unit, where one holds several (N < W / K): the
        // read expands the node at Nc x its place in the unit, and a unit
        // with only its first node compacted gives every other node back
        // as a mix of its neighbours (a CRC failure).
        const u32 chunks = g.U / g.N * fi->wbs_per_seg;
        for (u32 i = 0; i < chunks; i++) {
            const u8 *src = b + (size_t)i * bpw * g.e;
            if (qtf_check_init_entries(r->tree, src + keep, g.lost)) bad = true;
            memmove(b + (size_t)i * keep, src, keep);
        }
        if (bad) readonly(fi, "Trying to compact entry with non default values");
    }
    const int rc = m_write1(fi, data, loc, &r->l0);
    if (rc) MSEG_ERR(fi, "Error writing L0 node ret %d\n", rc);
    return rc;
}

int mseg_write_hdr(ftl_instance *fi, void *hdr, u32 *loc, u32)
{
    const int rc = m_write1(fi, hdr, loc, &rmap_of(fi)->l1);
    if (rc) MSEG_ERR(fi, "Error writing L1 record ret %d\n", rc);
    return rc;
}

namespace
{
// A page stays open to a cut until the page four word lines on (the
// stabilizer) is programmed: the last written write block's group needs
// the one 11 past its first. The last write block of an erase block closes
// it whole.
u32 stab_end(u32 last_in_eb, u32 per_eb)
{
    const u32 s = (last_in_eb & ~3u) + 11;
    return s < per_eb - 1 ? s : per_eb - 1;
}

int stabilize_list(ftl_instance *fi, map_seg_list *l, void *filler)
{
    map_seg_entry *a = l->active;
    if (!a || l->wpos <= a->sd->hdr.first_wb) return 0;
    const u32 per = fi->wbs_per_eb, last = l->wpos - 1, in = last % per;
    if (in + 1 >= per) return 0;
    const u32 eb = last / per, end = last - in + stab_end(in, per);
    while (l->active == a && l->wpos <= end && l->wpos / per == eb) {
        u32 loc[1] = {};
        if (int rc = m_write1(fi, filler, loc, l)) return rc;
        l->stab_units++;
    }
    return 0;
}
} // namespace

namespace
{
int stabilize_lists(ftl_instance *fi, bool l0_held);
}

int btu_rmap_stabilize(ftl_instance *fi)
{
    return rmap_of(fi) ? stabilize_lists(fi, false) : 0;
}

void begin_mseg_write_hdr(ftl_instance *fi)
{
    spin_lock(&fi->aseg_lock);
    WRITE_ONCE(fi->rsv_rmapl1, 1);
    spin_unlock(&fi->aseg_lock);
    for (u32 u = 0; u < fi->pool_count && u < FTL_MAX_POOLS; u++) {
        if (!bmap_has(fi, PB_RMAPL1, u)) continue;
        u32 group[9];
        commit_pools(fi, group, work_group(fi, u, group));
    }
}

void end_mseg_write_hdr(ftl_instance *fi)
{
    spin_lock(&fi->aseg_lock);
    WRITE_ONCE(fi->rsv_rmapl1, 0);
    spin_unlock(&fi->aseg_lock);
}

void mseg_reserve_l0(ftl_instance *fi)
{
    spin_lock(&fi->aseg_lock);
    WRITE_ONCE(fi->rsv_rmapl0, 1);
    spin_unlock(&fi->aseg_lock);
    for (u32 u = 0; u < fi->pool_count && u < FTL_MAX_POOLS; u++) {
        if (!bmap_has(fi, PB_RMAPL0, u)) continue;
        u32 group[9];
        commit_pools(fi, group, work_group(fi, u, group));
    }
}

void mseg_unreserve_l0(ftl_instance *fi)
{
    spin_lock(&fi->aseg_lock);
    WRITE_ONCE(fi->rsv_rmapl0, 0);
    spin_unlock(&fi->aseg_lock);
}

int mseg_mark_bad(ftl_instance *fi, map_seg_entry *me)
{
    segment_descriptor *sd = me->sd;
    for (u32 i = 0;
         i < fi->ebs_per_seg && i < 64 && __atomic_load_n(&me->pending_bad, __ATOMIC_ACQUIRE);
         i++) {
        if (!(__atomic_load_n(&me->pending_bad, __ATOMIC_ACQUIRE) >> i & 1)) continue;
        const int rc =
            qftl_block_mark_bad(fi, (u64)i * fi->eb_size + (u64)fi->seg_size * sd->hdr.seg_no);
        if (rc) {
            char why[64];
            snprintf(why, sizeof(why), "Failed to mark a block bad with error %d", rc);
            readonly(fi, why);
            return rc;
        }
        __atomic_and_fetch(&me->pending_bad, ~(1ull << i), __ATOMIC_ACQ_REL);
    }
    return 0;
}

namespace
{
// The map units written last made safe from a cut before the segments
// that held what they replace are given up. `l0_held`: the caller holds
// the L0 pools' reservation.
int stabilize_lists(ftl_instance *fi, bool l0_held)
{
    rmap_state *r = rmap_of(fi);
    // A unit's write reads g.H bytes, more than a write block where a node
    // spans several.
    const u32 bytes = (r->g.H + r->g.W - 1) / r->g.W * r->g.W;
    void *buf = tsr_alloc_vmkp(bytes);
    if (!buf) return -ENOMEM;
    wl_ctx_fill_template_rmap_l0(fi, buf, bytes);
    if (!l0_held) mseg_reserve_l0(fi);
    int rc = stabilize_list(fi, &r->l0, buf);
    if (!l0_held) mseg_unreserve_l0(fi);
    if (!rc) {
        wl_ctx_fill_template_rmap_l1(fi, buf, bytes);
        begin_mseg_write_hdr(fi);
        rc = stabilize_list(fi, &r->l1, buf);
        end_mseg_write_hdr(fi);
    }
    tsr_free_vmkp(buf, bytes);
    if (rc) MSEG_ERR(fi, "Map stabilisation failed ret %d\n", rc);
    return rc;
}

// Only the collapse thread, which runs the GC, takes the reservation.
bool l0_held_by_caller(ftl_instance *fi)
{
    return READ_ONCE(fi->rsv_rmapl0) != 0;
}

// Header collection: the whole L1 log rewritten into a segment of a new
// generation, which its end marker commits; the older segments go.
int l1_gc(ftl_instance *fi, rmap_state *r)
{
    map_seg_list *l = &r->l1;
    LIST_HEAD(old);
    spin_lock(&l->lock);
    while (!list_empty(&l->used))
        list_move_tail(l->used.next, &old);
    spin_unlock(&l->lock);
    r->hdr_gen++;
    int rc = replace_map_seg(fi, l);
    // No segment of the new generation is in use yet: the collection is
    // put off whole and the old generation goes on.
    const bool none_written = rc != 0;
    if (rc) r->hdr_gen--;
    if (!rc && plat::fault_hit("ftl_rmap_l1_gc")) rc = -EIO;
    if (!rc) rc = qtf_gc_hdr(r->tree);
    if (!rc) {
        segment_descriptor *sd = l->active->sd;
        spin_lock(&sd->lock);
        map_seg_words w = map_seg_words_get(sd);
        w.end = 1;
        map_seg_words_set(sd, w);
        spin_unlock(&sd->lock);
        rc = btu_seg_write(fi, sd, 1);
    }
    const bool committed = rc == 0;
    if (!rc) rc = stabilize_lists(fi, l0_held_by_caller(fi));
    bool released = false;
    if (!rc) {
        while (!list_empty(&old)) {
            map_seg_entry *me = list_first_entry(&old, map_seg_entry, link);
            if ((rc = mseg_mark_bad(fi, me)) || (rc = btu_mark_dirty(fi, me->sd))) {
                __atomic_add_fetch(&l->gc_fail, 1u, __ATOMIC_RELAXED);
                break;
            }
            release_entry(l, me);
            __atomic_sub_fetch(&l->count, 1u, __ATOMIC_RELAXED);
            __atomic_add_fetch(&l->gc_ok, 1u, __ATOMIC_RELAXED);
        }
        released = true;
    }
    if (released && !list_empty(&old)) readonly(fi, "gc_list is not empty");
    // Once a segment of the new generation is in use, a failure leaves no
    // safe way on: uncommitted, a start drops that generation with every
    // header written there later; committed with the old generation still
    // in use, the next collection's generation would be two apart from it.
    if (rc && !none_written && !released)
        readonly(fi, committed ? "L1 GC failed after its commit" : "L1 GC failed before its commit");
    // What was not released goes back in front, in its order.
    spin_lock(&l->lock);
    while (!list_empty(&old))
        list_move(old.prev, &l->used);
    spin_unlock(&l->lock);
    WRITE_ONCE(l->gc_pending, 0);
    if (rc) MSEG_ERR(fi, "L1 GC failed ret %d\n", rc);
    return rc;
}

u32 wus_per_eb(const ftl_instance *fi, const mseg_geo &g)
{
    return g.W >= g.U ? (g.W / g.U) * fi->wbs_per_eb : fi->wbs_per_eb / (g.U / g.W);
}

bool async_reads_idle(rmap_state *r)
{
    spin_lock(&r->tok_lock);
    const bool idle = r->async_inflight == 0;
    spin_unlock(&r->tok_lock);
    return idle;
}

// Node relocation: the live nodes of the best victim moved into the
// active L0 segment, the victim freed.
int l0_gc(ftl_instance *fi, rmap_state *r)
{
    map_seg_list *l = &r->l0;
    const mseg_geo &g = r->g;
    const u32 wpe = wus_per_eb(fi, g);
    // Each segment in use at most once a call: a list whose segments are
    // all full of live nodes would otherwise move them round for ever.
    const u32 budget = ld(&l->count);
    u32 moved = 0;
    int rc = 0;
    bool pressure = false;
    for (u32 pass = 0; pass < budget && !rc; pass++) {
        const u32 urg =
            (fi->feature_flags & FTL_FEAT_SPARSE) ? (u32)qtf_check_virt_key_gc_thres(r->tree) : 0;
        map_seg_entry *flagged = nullptr, *plain = nullptr;
        s64 fgain = 0, pgain = 0;
        u32 pseq = 0;
        spin_lock(&l->lock);
        map_seg_entry *me;
        list_for_each_entry(me, &l->used, link)
        {
            segment_descriptor *sd = me->sd;
            const s64 gain = (s64)__atomic_load_n(&sd->invalid_count, __ATOMIC_RELAXED) -
                             (s64)wpe * READ_ONCE(sd->bad_ebs);
            if (segd_flags(sd) & SEGD_F_MAP_RELOC) {
                if (!flagged || gain >= fgain) flagged = me, fgain = gain;
            }
            if (!(READ_ONCE(sd->hdr.type) & SEG_TYPE_PASSIVE_BIT)) continue;
            const u32 seq = map_seg_words_get(sd).seq;
            if (urg ? (!plain || seq <= pseq) : (!plain || gain >= pgain))
                plain = me, pgain = gain, pseq = seq;
        }
        const u32 in_use = ld(&l->count);
        const bool below = in_use < l->gc_thr;
        map_seg_entry *victim = below ? flagged : plain;
        // A plain victim with nothing invalid gains nothing by its move.
        if (!below && !urg && pgain <= 0) victim = nullptr;
        spin_unlock(&l->lock);
        if (!victim) break;
        segment_descriptor *sd = victim->sd;
        if (moved && below && qtf_is_l0_node_pressure(r->tree)) {
            MSEG_INFO(fi,
                      "L0 GC found L0 node pressure (used L0 nodes %u) while GC'ing L0 seg %u\n",
                      qtf_get_cur_l0_nodes(r->tree), sd->hdr.seg_no);
            pressure = true;
            break;
        }
        MSEG_INFO(fi, "Victim L0 seg %u mflag %x invalcount %u total_l0_seg %u\n", sd->hdr.seg_no,
                  segd_flags(sd), (u32)(victim == flagged ? fgain : pgain), in_use);
        if (!(READ_ONCE(sd->hdr.type) & SEG_TYPE_PASSIVE_BIT)) {
            FMM_ASSERT(victim == l->active);
            rc = replace_map_seg(fi, l);
        }
        if (!rc) {
            if (__atomic_load_n(&sd->invalid_count, __ATOMIC_RELAXED) >= g.l0_slots) {
                __atomic_add_fetch(&l->wholly_invalid, 1u, __ATOMIC_RELAXED);
            } else {
                rc = qtf_relocate_wnode_range(r->tree, wb_to_wu(g, sd->hdr.first_wb),
                                              wb_to_wu(g, fi->wbs_per_seg), 1);
                // The moved nodes' records and units are beyond a cut's
                // reach, and no look-up started before the move still
                // reads the victim, before it is erased.
                if (!rc) rc = stabilize_lists(fi, l0_held_by_caller(fi));
                if (!rc) wait_event(r->tok_wq, async_reads_idle(r));
                moved++;
            }
        }
        if (!rc && !(rc = mseg_mark_bad(fi, victim))) rc = btu_mark_dirty(fi, sd);
        if (rc) {
            __atomic_add_fetch(&l->gc_fail, 1u, __ATOMIC_RELAXED);
            break;
        }
        spin_lock(&l->lock);
        list_del(&victim->link);
        __atomic_store_n(&victim->sd, (segment_descriptor *)nullptr, __ATOMIC_RELAXED);
        __atomic_store_n(&victim->pending_bad, 0ull, __ATOMIC_RELAXED);
        list_add_tail(&victim->link, &l->free);
        const u32 min =
            list_empty(&l->used)
                ? ld(&l->next_seq)
                : map_seg_words_get(list_first_entry(&l->used, map_seg_entry, link)->sd).seq;
        spin_unlock(&l->lock);
        __atomic_store_n(&r->l0_min_seq, min, __ATOMIC_RELEASE);
        __atomic_sub_fetch(&l->count, 1u, __ATOMIC_RELAXED);
        __atomic_add_fetch(&l->gc_ok, 1u, __ATOMIC_RELAXED);
    }
    // Under node pressure the caller's next pass syncs, which frees the
    // cache, and comes back; a shortage leaves the work for a later cycle.
    if (pressure) return -EAGAIN;
    if (!rmap_gc_shortage(rc)) WRITE_ONCE(l->gc_pending, 0);
    if (rc) MSEG_ERR(fi, "L0 GC failed ret %d\n", rc);
    return rc;
}
} // namespace

bool rmap_gc_shortage(int rc)
{
    return rc == -ENOMEM || rc == -ENOENT || rc == -ENOSPC;
}

int btu_rmap_gc(ftl_instance *fi)
{
    rmap_state *r = rmap_of(fi);
    if (!r) return 0;
    if (READ_ONCE(r->l1.gc_pending))
        if (int rc = l1_gc(fi, r)) return rc;
    if (READ_ONCE(r->l0.gc_pending)) return l0_gc(fi, r);
    return 0;
}

// ---- node reads
namespace
{
void upd_estats(ftl_instance *fi, u32 status, u32 wb)
{
    rmap_state *r = rmap_of(fi);
    segment_descriptor *sd = seg_of_wb(fi, wb);
    if (!sd) return;
    const bool l0 = is_l0(READ_ONCE(sd->hdr.type));
    u32 *ce = l0 ? &fi->ce_rmapl0_reads : &fi->ce_rmapl1_reads;
    if (status == BLK_CE) __atomic_add_fetch(ce, 1, __ATOMIC_RELAXED);
    map_seg_list *l = l0 ? &r->l0 : &r->l1;
    spin_lock(&r->tok_lock);
    if (!(segd_flags(sd) & SEGD_F_MAP_RELOC)) {
        WRITE_ONCE(l->gc_pending, 1);
        segd_flags_set(sd, SEGD_F_MAP_RELOC);
    }
    spin_unlock(&r->tok_lock);
}

// Moves copy 0 and copy 1 of the wanted unit to the front of a read that
// returned every unit of the write block.
void fix_rd_buf(u8 *buf, u32 unit, u32 size, u32 count)
{
    if (unit) memmove(buf, buf + (size_t)unit * size, size);
    memmove(buf + size, buf + (size_t)(count + unit) * size, size);
}

void dump_nio(nio *io, const char *where, int line)
{
    printk(" INF:[%s:%d]: ========\n", where, line);
    printk(" INF:[%s:%d]: _nio[%p]: cnt %d, flags 0x%x, opcode %d\n", where, line, (void *)io,
           io->cnt, io->flags, (int)io->opcode);
    for (s32 i = 0; i < io->cnt; i++) {
        const iounit *u = &io->iounits[i];
        printk(" INF:[%s:%d]: _nio[%p]: iou[%d] offset 0x%llx, len %zu, flags 0x%x, "
               "skip_slice_mask %x/%x\n",
               where, line, (void *)io, i, (unsigned long long)u->offset, (size_t)u->len, u->flags,
               u->skip_slice_mask[0], u->skip_slice_mask[1]);
        u64 seen = 0;
        for (const iodesc *d = u->iodesc; d && seen < u->len && d->len; d++) {
            printk(" INF:[%s:%d]: _nio[%p]: iou[%d] iodesc[%p] buf %p len %zu\n", where, line,
                   (void *)io, i, (const void *)d, (void *)(uintptr_t)d->buf, (size_t)d->len);
            seen += d->len;
        }
    }
}

// Copy c of the node repaired from copies a and b, columns k, k + m, ...
// taken from b.
void pick_columns(u8 *out, const u8 *a, const u8 *b, u32 n, u32 col, u32 k, u32 m)
{
    memcpy(out, a, n);
    for (u32 c = k; c < n / col; c += m)
        memcpy(out + (size_t)c * col, b + (size_t)c * col, col);
}

int process_read(ftl_instance *fi, void *out, u8 *rb, size_t rb_size, u32 n, u32 crc, u32 first,
                 u32 count, u32 status)
{
    rmap_state *r = rmap_of(fi);
    const mseg_geo &g = r->g;
    if (status) upd_estats(fi, status, node_wb(g, n));
    if (g.E) {
        const u32 bpw = g.W / g.B, keep = (bpw - g.lost) * g.e, chunks = fi->wbs_per_seg * g.K;
        if (rb_size < (size_t)g.K * g.N) return -EIO;
        for (u32 i = chunks; i-- > 0;) {
            u8 *dst = rb + (size_t)i * bpw * g.e;
            memmove(dst, rb + (size_t)i * keep, keep);
            qtf_init_entries(r->tree, dst + keep, g.lost);
        }
    }
    u32 calc[RAID1_MAX_COPIES] = {};
    for (u32 c = 0; c < g.K; c++) {
        u8 *cp = rb + (size_t)c * g.N;
        if (!qtf_check_crc32(r->tree, cp, crc, 0, &calc[c])) {
            memcpy(static_cast<u8 *>(out) + (size_t)first * g.e, cp + (size_t)first * g.e,
                   (size_t)count * g.e);
            return 0;
        }
        MSEG_INFO(fi, "rmap node %u cp %d err %d crc stored %x calc %x\n", n, (int)c, (int)status,
                  crc, calc[c]);
    }
    const u32 col = 2 * fi->slice_rb_size;
    const u32 m = g.K ? (fi->slices / 2) / g.K : 0;
    // Only while the instance comes up is a repaired node worth the
    // read-only state: it may be all there is to rebuild the map from.
    if (!READ_ONCE(fi->running) && col && g.N % col == 0 && m == 2 &&
        count == qtf_entries_per_node(r->tree)) {
        u8 *o = static_cast<u8 *>(out);
        for (u32 a = 0; a < g.K; a++)
            for (u32 b = a + 1; b < g.K; b++)
                for (u32 k = 0; k < m; k++) {
                    FMM_LOG(fi->dbg, 3, 'I', MSEG_CAT,
                            "picking column %d from copy %d and trying the copy %d.\n", (int)k,
                            (int)b, (int)a);
                    pick_columns(o, rb + (size_t)a * g.N, rb + (size_t)b * g.N, g.N, col, k, m);
                    u32 c2 = 0;
                    if (!qtf_check_crc32(r->tree, o, crc, 0, &c2)) {
                        FMM_LOG(fi->dbg, 3, 'I', MSEG_CAT,
                                "crc check passed, rmap node %u cp %d err %d crc stored %x calc "
                                "%x\n",
                                n, (int)a, (int)status, crc, c2);
                        readonly(fi, "setting RO because rmap had issue, but recovered");
                        return 0;
                    }
                    FMM_LOG(fi->dbg, 3, 'I', MSEG_CAT,
                            "crc check failed, rmap node %u cp %d err %d crc stored %x calc %x\n",
                            n, (int)a, (int)status, crc, c2);
                }
        memset(out, 0, (size_t)count * g.e);
    }
    MSEG_INFO(fi, "Error reading node %u from flash (err %d %x %x %x)\n", n, (int)status, crc,
              calc[0], g.K > 1 ? calc[1] : 0);
    return -EIO;
}

size_t bounce_size(nio *io)
{
    return (size_t) static_cast<raid1_nio_header *>(io->priv)->bounce_size;
}

u32 unit_index(const mseg_geo &g, u32 n)
{
    return g.N <= g.W ? n % (g.W / g.N) : 0;
}

bool fix_needed(const ftl_instance *fi, const rmap_state *r)
{
    return r->g.E && r->l0.cfg->unit_count > 1 && fi->wb_hdr_rbs;
}

void release_token(rmap_state *r, nio *io, bool async)
{
    spin_lock(&r->tok_lock);
    memset(iot_of(io), 0, sizeof(map_iot));
    if (async) __atomic_sub_fetch(&r->async_inflight, 1u, __ATOMIC_RELAXED);
    spin_unlock(&r->tok_lock);
    wake_up(&r->tok_wq);
}

nio *take_token(rmap_state *r, bool async)
{
    const u32 lo = async ? 0 : r->ntok_async, hi = async ? r->ntok_async : r->ntok;
    nio *got = nullptr;
    spin_lock(&r->tok_lock);
    for (u32 i = lo; i < hi && !got; i++)
        if (!(iot_of(r->tok[i])->flags & TOK_BUSY)) {
            got = r->tok[i];
            iot_of(got)->flags = TOK_BUSY | (async ? TOK_ASYNC : 0);
        }
    spin_unlock(&r->tok_lock);
    return got;
}

void node_read_done(nio *io, void *buf, u8 status, void *priv)
{
    auto *t = static_cast<map_iot *>(priv);
    FMM_ASSERT(t->flags & TOK_ASYNC);
    ftl_instance *fi = t->fi;
    rmap_state *r = rmap_of(fi);
    u8 *rb = static_cast<u8 *>(buf);
    if (fix_needed(fi, r))
        fix_rd_buf(rb, unit_index(r->g, t->node), r->l0.cfg->unit_size, r->l0.cfg->unit_count);
    const int rc =
        process_read(fi, t->buf, rb, bounce_size(io), t->node, t->crc, t->first, t->count, status);
    if (rc) dump_nio(io, "node_read_done", 960);
    const map_iot m = *t;
    qtf_complete_rmap_read(r->tree, m.first, m.count, m.ns, m.lbn, m.attr, m.buf, rc);
    release_token(r, io, true);
    m.fn(fi, rc, m.arg);
}
} // namespace

void mseg_set_completions(rmap_state *r)
{
    r->l0.cfg->raid1_read_cb = node_read_done;
    r->l0.cfg->raid1_write_cb = node_write_done;
    r->l1.cfg->raid1_write_cb = node_write_done;
}

int mseg_read(ftl_instance *fi, void *buf, u32 n, u32 crc, u32 first, u32 count,
              rmap_read_request *rq)
{
    rmap_state *r = rmap_of(fi);
    const mseg_geo &g = r->g;
    const u32 p = node_wb(g, n);
    segment_descriptor *sd = seg_of_wb(fi, p);
    const u32 type = sd ? READ_ONCE(sd->hdr.type) : 0;
    if (!sd || !is_l0(type)) {
        MSEG_ERR(fi, "Seg no %u found to be of type 0x%x expected L0 MAP\n",
                 sd ? sd->hdr.seg_no : p / fi->wbs_per_seg, type);
        return -EINVAL;
    }
    const int fixup = wlc_fixup(fi) && fi->fixup->l0_seg == sd->hdr.seg_no;
    nio *io = rq ? take_token(r, true) : nullptr;
    // Look-ups come from threads that may wait: with every token busy a
    // read waits for one rather than stop the host, and an asynchronous
    // read with none of its own is served synchronously.
    const bool async = io != nullptr;
    if (!io) wait_event(r->tok_wq, (io = take_token(r, false)) != nullptr);
    memset(buf, 0, (size_t)count * g.e);
    map_iot *t = iot_of(io);
    if (async) {
        spin_lock(&r->tok_lock);
        t->node = n;
        t->first = first;
        t->crc = crc;
        t->count = count;
        t->ns = rq->ns;
        t->lbn = rq->lbn;
        t->attr = rq->attr;
        t->buf = buf;
        t->fi = fi;
        t->fn = rq->fn;
        t->arg = rq->arg;
        __atomic_add_fetch(&r->async_inflight, 1u, __ATOMIC_RELAXED);
        __atomic_add_fetch(&r->async_total, 1ull, __ATOMIC_RELAXED);
        spin_unlock(&r->tok_lock);
    }
    void *rbv = nullptr;
    u8 st = 0;
    int rc = raid1_read(r->l0.cfg, fi, io, (u64)p * g.W, unit_index(g, n), async ? 0 : 1, &rbv, &st,
                        0, 0, fixup);
    if (async) {
        if (!rc) return 0;
        spin_lock(&r->tok_lock);
        __atomic_sub_fetch(&r->async_inflight, 1u, __ATOMIC_RELAXED);
        spin_unlock(&r->tok_lock);
    } else if (rc == 0 || rc == -EIO) {
        u8 *rb = static_cast<u8 *>(rbv);
        if (fix_needed(fi, r))
            fix_rd_buf(rb, unit_index(g, n), r->l0.cfg->unit_size, r->l0.cfg->unit_count);
        rc = process_read(fi, buf, rb, bounce_size(io), n, crc, first, count, st);
    }
    if (rc) {
        MSEG_ERR(fi, "Error reading node %u ret %d\n", n, rc);
        dump_nio(io, "r_node", 1018);
    }
    release_token(r, io, false);
    if (rq && !async) {
        qtf_complete_rmap_read(r->tree, first, count, rq->ns, rq->lbn, rq->attr, buf, rc);
        rq->fn(fi, rc, rq->arg);
        return 0;
    }
    return rc;
}

// ---- the L1 log at start-up
namespace
{
int l1rec_set_rd_ctx(ftl_instance *fi, map_seg_list *l)
{
    spin_lock(&l->lock);
    map_seg_entry *best = nullptr;
    map_seg_entry *me;
    if (l->rd) {
        const u32 cur = map_seg_words_get(l->rd->sd).seq;
        l->rd = nullptr;
        list_for_each_entry(me, &l->used, link)
        {
            const u32 s = map_seg_words_get(me->sd).seq;
            if (s > cur && s < l->next_seq + 1 && (!best || s < map_seg_words_get(best->sd).seq))
                best = me;
        }
        if (!best) {
            spin_unlock(&l->lock);
            MSEG_INFO(fi, "No more L1 segments to read \n");
            return -ENOENT;
        }
    } else {
        list_for_each_entry(me, &l->used, link) if (!best || map_seg_words_get(me->sd).seq <
                                                                 map_seg_words_get(best->sd).seq)
            best = me;
        if (!best) {
            spin_unlock(&l->lock);
            return -ENOENT;
        }
    }
    l->rd = best;
    l->rd_pos = best->sd->hdr.first_wb;
    spin_unlock(&l->lock);
    MSEG_INFO(fi, "Next L1 seg %u seq %u\n", best->sd->hdr.seg_no, map_seg_words_get(best->sd).seq);
    l->rd_fixup = 0;
    if (dirty_start(fi) && (fi->feature_flags & FTL_FEAT_WLC) && fi->fixup)
        l->rd_fixup = fi->fixup->stabilised ? 0 : fi->fixup->l1_seg == best->sd->hdr.seg_no;
    return 0;
}

bool pool_degraded(ftl_instance *fi, u32 pool)
{
    return pool < FTL_MAX_POOLS && fi->du[pool].degraded_cols;
}

// The reader's segment is the newest L1 segment and every unit after the
// reader's position in it reads erased.
bool torn_log_end(ftl_instance *fi, map_seg_list *l, u32 end, u32 step)
{
    rmap_state *r = rmap_of(fi);
    const u32 seq = map_seg_words_get(l->rd->sd).seq;
    bool newest = true;
    spin_lock(&l->lock);
    map_seg_entry *me;
    list_for_each_entry(me, &l->used, link) if (me->sd && map_seg_words_get(me->sd).seq > seq)
    {
        newest = false;
        break;
    }
    spin_unlock(&l->lock);
    if (!newest) return false;
    // The cut may also have corrupted the unstable units next to it: what
    // follows must hold no readable header node.
    for (u32 p = l->rd_pos + step; p < end; p += step) {
        void *rbv = nullptr;
        u8 st = 0;
        const int rc = raid1_read(l->cfg, fi, r->l1_rd, (u64)p * r->g.W, 0, 1, &rbv, &st, 1, 1, 0);
        if (rc == -ENODATA) continue;
        if (rc && rc != -EIO) return false;
        const u8 *rb = static_cast<const u8 *>(rbv);
        for (u32 c = 0; c < r->g.K; c++) {
            u32 calc = 0;
            if (!qtf_check_crc32(r->tree, const_cast<u8 *>(rb) + (size_t)c * r->g.H, 0, 1, &calc))
                return false;
        }
    }
    return true;
}

int do_map_read(ftl_instance *fi, map_seg_list *l, void *out, u32 *hdr_num)
{
    rmap_state *r = rmap_of(fi);
    const mseg_geo &g = r->g;
    segment_descriptor *sd = l->rd->sd;
    const u32 end = sd->hdr.first_wb + fi->wbs_per_seg;
    if (dirty_start(fi) && l->rd_pos % fi->wbs_per_eb == 0) {
        bb_check_result bb{};
        while (l->rd_pos < end &&
               ndm_block_is_bad(fi->zone, (u64)l->rd_pos * g.W, fi->eb_size, &bb) > 0)
            l->rd_pos += fi->wbs_per_eb;
    }
    if (l->rd_pos >= end) return -ENODATA;
    void *rbv = nullptr;
    u8 st = 0;
    const int rc = raid1_read(l->cfg, fi, r->l1_rd, (u64)l->rd_pos * g.W, 0, 1, &rbv, &st, 1, 0,
                              (int)l->rd_fixup);
    if (rc && rc != -EIO) return rc;
    if (st) upd_estats(fi, st, l->rd_pos);
    u8 *rb = static_cast<u8 *>(rbv);
    const u32 step = wbs_per_write(g);
    u32 calc[8] = {};
    for (u32 c = 0; c < g.K; c++) {
        if (!qtf_check_crc32(r->tree, rb + (size_t)c * g.H, 0, 1, &calc[c % 8])) {
            *hdr_num = wb_to_wu(g, l->rd_pos);
            memcpy(out, rb + (size_t)c * g.H, g.H);
            l->rd_pos += step;
            return 0;
        }
        MSEG_INFO(fi, "Header crc mismatch off %llu err %d cp %d crc %x\n",
                  (unsigned long long)l->rd_pos * g.W, (int)st, (int)c, calc[c % 8]);
    }
    // Fillers close a word line: the scheduler's at a stop, the collapse's
    // before it gives the log back. Header units may follow them.
    for (u32 c = 0; c < g.K; c++) {
        if (is_wl_template_record_rmap_l1(fi, rb + (size_t)c * g.H)) {
            l->rd_pos += step;
            return -EAGAIN;
        }
        MSEG_INFO(fi, "Header crc mismatch off %llu err %d cp %d crc %x\n",
                  (unsigned long long)l->rd_pos * g.W, (int)st, (int)c, calc[c % 8]);
    }
    // No copy holds: skipped where it cannot be a lost update (a clean
    // start) or where a missing slice explains it.
    if (!dirty_start(fi) ||
        (pool_degraded(fi, sd->pool) && !raid1_is_multi_slice_error(r->l1_rd))) {
        if (dirty_start(fi)) MSEG_INFO(fi, "Ignoring missing slice for pwbn %u\n", l->rd_pos);
        l->rd_pos += step;
        return -EAGAIN;
    }
    // A header write torn by a cut: the last written unit of the log, with
    // nothing but erased units after it, ends the log as an erased unit
    // does. One followed by written units is a real loss.
    if (torn_log_end(fi, l, end, step)) {
        MSEG_INFO(fi, "Torn L1 unit at the end of the log, pwbn %u\n", l->rd_pos);
        return -ENODATA;
    }
    MSEG_ERR(fi, "L1 CRC failed while reading for pwbn %u\n", l->rd_pos);
    return -EIO;
}
} // namespace

int l1rec_read_node_log(ftl_instance *fi, void *hdr, u32 *hdr_num)
{
    map_seg_list *l = &rmap_of(fi)->l1;
    if (!l->rd)
        if (int rc = l1rec_set_rd_ctx(fi, l)) return rc;
    for (;;) {
        const int rc = do_map_read(fi, l, hdr, hdr_num);
        if (rc == -EAGAIN) continue;
        if (rc == -ENODATA) {
            if (int e = l1rec_set_rd_ctx(fi, l)) return e;
            continue;
        }
        return rc;
    }
}

int process_lbn(ftl_instance *fi, u32 key, u32 ns, u64 lbn, u32, u32 attr)
{
    rmap_state *r = rmap_of(fi);
    const s64 sl = (s64)lbn;
    if (ns == 0 && sl >= -9 && sl <= -3) {
        if (!dirty_start(fi) || sl != QTF_LBN_USB) return 0;
        const u32 seg = key >> fi->seg_shift;
        if (seg >= fi->total_segs) return 0;
        segment_descriptor *sd = &fi->segs[seg];
        MSEG_INFO(fi, "rmap found usb entry seg %u type %x\n", seg, sd->hdr.type);
        spin_lock(&sd->lock);
        const u32 t = sd->hdr.type;
        if (t == SEG_TYPE_FREE) {
            WRITE_ONCE(sd->hdr.type, (u32)SEG_TYPE_USB_PASSIVE);
            sd->invalid_count = fi->sec_size ? fi->seg_size / fi->sec_size : fi->blks_per_seg;
        }
        spin_unlock(&sd->lock);
        if (t == SEG_TYPE_FREE) MSEG_INFO(fi, "rmap setting usb seg %u type %x\n", seg, t);
        return 0;
    }
    // A namespace id no map can hold is refused before any lock is taken.
    if (int rc = qtree_sparse_ns_check(ns)) return rc;
    int rc = 0;
    btu_trans_lock_lbn(fi, ns, lbn);
    if ((u64)key < r->g.fblocks) {
        rc = btu_trans_write_map_pbn(fi, ns, lbn, key, 0x40,
                                     (u32)(fi->feature_flags & FTL_FEAT_QUORL), attr);
    } else {
        const u32 f = btu_trans_read_map_pbn(fi, ns, lbn, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, 0, 0);
        if (f) {
            rc = btu_trans_write_map_pbn(fi, ns, lbn, 0, 0x40, 0, 0);
            __atomic_add_fetch(&r->deleted_lbn_res, 1, __ATOMIC_RELAXED);
        }
    }
    btu_trans_unlock_lbn(fi, ns, lbn);
    // A mapping the map could not take is never dropped silently.
    if (rc)
        MSEG_ERR(fi, "rmap replay of pbn %u ns %u lbn %llu failed %d\n", key, ns,
                 (unsigned long long)lbn, rc);
    return rc;
}

// ---- staleness and cache pressure
int l0_seg_check(ftl_instance *fi, u32 key, u32 ns, u64 lbn, u32 w2, int quiet)
{
    rmap_state *r = rmap_of(fi);
    const u32 seg = key >> fi->seg_shift;
    const u32 t = seg < fi->total_segs ? READ_ONCE(fi->segs[seg].hdr.type) : 0;
    const s64 sl = (s64)lbn;
    if (ns == 0 && sl >= -9 && sl <= -3) {
        if (sl == -3) return !(t & SEG_TYPE_USB_BIT);
        if (sl == -4 || sl == -5) return t != SEG_TYPE_ACTIVE && t != SEG_TYPE_PASSIVE_BIT;
        return 0;
    }
    const u32 f = btu_get_map(fi, ns, lbn, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    if ((u64)key < r->g.fblocks) {
        if (f == key) return 0;
        // An update still in the ring made over this key: keep the entry
        // until it is applied.
        if (btu_trans_bitmap_is_lbn_set(fi, ns, lbn)) {
            if (lookup_lbn_in_mtbuf(fi, ns, lbn, key)) {
                __atomic_add_fetch(&r->mtbuf_hit, 1ull, __ATOMIC_RELAXED);
                return 0;
            }
            __atomic_add_fetch(&r->mtbuf_miss, 1ull, __ATOMIC_RELAXED);
        }
        // An unmapped key keeps its entry: deletes take theirs out of the
        // tree themselves (btu_virt_rmap_add).
        return (int)f;
    }
    int stale = 0;
    if (f) {
        __atomic_add_fetch(&r->virt_ovr, 1, __ATOMIC_RELAXED);
        stale = 1;
    }
    if (w2 < ld(&r->l0_min_seq)) {
        __atomic_add_fetch(&r->virt_seq, 1, __ATOMIC_RELAXED);
        if (!quiet)
            printk("seq gone bad in qtf_sync path, min_seq %d, curr_seq %d, lbn %lld, ns %d, pbn "
                   "%d\n",
                   (int)ld(&r->l0_min_seq), (int)w2, (long long)lbn, (int)ns, (int)f);
        stale = 1;
    }
    return stale;
}

void l0_seg_cache_full(ftl_instance *fi)
{
    btu_meta_collapse(fi);
}

// ---- word-line fillers of the map segments
namespace
{
constexpr u64 L1_FILLER_SEQ = 0xF000000000000000ull;
constexpr u32 L0_FILLER = 0xFFFFFFFEu, L0_FILLER_ATTR = 0xF0F0F0F0u;

// The first `unit` bytes get copies of the record, and that unit is
// repeated to the end, so that every mirrored piece of every read block
// holds whole fillers.
void fill_units(ftl_instance *fi, void *buf, u32 len, const void *rec, u32 size)
{
    u8 *p = static_cast<u8 *>(buf);
    memset(p, 0, len);
    const u32 pairs = (u8)(fi->slices / 2) ? (u8)(fi->slices / 2) : 1;
    const u32 unit = fi->rb_size / pairs;
    FMM_ASSERT(unit && unit % size == 0 && fi->rb_size && len % fi->rb_size == 0);
    for (u32 o = 0; o < unit; o += size)
        memcpy(p + o, rec, size);
    for (u32 o = unit; o + unit <= len; o += unit)
        memcpy(p + o, p, unit);
}
} // namespace

void wl_ctx_fill_template_rmap_l1(ftl_instance *fi, void *buf, u32 len)
{
    u8 rec[32] = {};
    memcpy(rec + 16, &L1_FILLER_SEQ, sizeof(L1_FILLER_SEQ));
    fill_units(fi, buf, len, rec, sizeof(rec));
}

void wl_ctx_fill_template_rmap_l0(ftl_instance *fi, void *buf, u32 len)
{
    if (fi->feature_flags & 0xC0ull) {
        const u32 rec[2] = {L0_FILLER_ATTR, L0_FILLER};
        fill_units(fi, buf, len, rec, sizeof(rec));
    } else {
        fill_units(fi, buf, len, &L0_FILLER, sizeof(L0_FILLER));
    }
}

int is_wl_template_record_rmap_l1(ftl_instance *fi, const void *buf)
{
    const rmap_state *r = rmap_of(fi);
    const u32 slices = fi->slices ? fi->slices : 1;
    const u32 per_slice = fi->rb_size / slices;
    const u32 n = r && r->g.K ? slices / r->g.K : slices;
    for (u32 k = 0; k < n; k++) {
        u64 v;
        memcpy(&v, static_cast<const u8 *>(buf) + 16 + (size_t)k * per_slice, sizeof(v));
        if (v == L1_FILLER_SEQ) {
            __atomic_fetch_add(&fi->wlc_records_read[WLC_L1], 1u, __ATOMIC_RELAXED);
            return 1;
        }
    }
    return 0;
}

// ---- the service
int btu_rmap_add(ftl_instance *fi, u32 pbn, u32 ns, u64 lbn, u32 attr, u32 no_old, u32 old_pbn)
{
    u32 old = old_pbn;
    if (old_pbn) btu_trans_get_orig_pbn(fi, old_pbn, &old);
    return qtf_modify(rmap_of(fi)->tree, pbn, old, ns, lbn, attr, (int)no_old);
}

int btu_virt_rmap_add(ftl_instance *fi, u32 old_pbn, u32 ns, u64 lbn)
{
    rmap_state *r = rmap_of(fi);
    if (!r) return 0;
    u32 old = old_pbn;
    if (old_pbn) btu_trans_get_orig_pbn(fi, old_pbn, &old);
    int rc = 0;
    if ((fi->feature_flags & FTL_FEAT_SPARSE) && r->tree->vbitmap) {
        rc = qtf_add_virt_key(r->tree, old, ns, lbn);
        // No free virtual node: the map collection frees some.
        if (rc == -ENOSPC) WRITE_ONCE(r->l0.gc_pending, 1);
    }
    // The deleted block's entry goes from its node as well: a relocation
    // keeps an unmapped block's entry, and once the virtual key is gone
    // (its sequence fell below the oldest map segment) a start after the
    // log of the delete was released would map the block again.
    const int drc = old && old < r->g.fblocks ? qtf_drop_key(r->tree, old, ns, lbn) : 0;
    check_map_gc(fi, &r->l0);
    return rc ? rc : drc;
}

namespace
{
// A map segment of the wanted kind not yet flagged gets the flag and its
// list's collection is asked for: 0; otherwise 1.
int map_retention_reloc(ftl_instance *fi, segment_descriptor *sd, u32 kind_bit, bool l1)
{
    int rc = 1;
    spin_lock(&sd->lock);
    if ((sd->hdr.type & kind_bit) && !(segd_flags(sd) & SEGD_F_MAP_RELOC)) {
        segd_flags_set(sd, SEGD_F_MAP_RELOC);
        rc = 0;
    }
    spin_unlock(&sd->lock);
    rmap_state *r = rmap_of(fi);
    if (!rc && r) WRITE_ONCE((l1 ? r->l1 : r->l0).gc_pending, 1);
    return rc;
}
} // namespace

int btu_rmap_l0_retention_reloc(ftl_instance *fi, segment_descriptor *sd)
{
    return map_retention_reloc(fi, sd, SEG_TYPE_RMAPL0_ACTIVE, false);
}

int btu_rmap_l1_retention_reloc(ftl_instance *fi, segment_descriptor *sd)
{
    return map_retention_reloc(fi, sd, SEG_TYPE_RMAPL1_ACTIVE, true);
}

int btu_rmap_del_node(ftl_instance *fi, u32 key)
{
    return qtf_del_node(rmap_of(fi)->tree, key);
}
int btu_rmap_sync(ftl_instance *fi)
{
    return qtf_sync(rmap_of(fi)->tree);
}
void btu_rmap_cache_verify(ftl_instance *fi)
{
    qtf_validate_cache(rmap_of(fi)->tree);
}
int btu_get_dataseg_target(ftl_instance *fi, u32 seg)
{
    return qtf_get_dataseg_flags(rmap_of(fi)->tree, seg);
}
u64 btu_rmap_mem_usage(ftl_instance *fi)
{
    rmap_state *r = rmap_of(fi);
    return r ? qtf_mem_usage(r->tree) : 0;
}

int btu_rmap_read(ftl_instance *fi, u32 pbn, u32 count, u32 *ns, u64 *lbn, u32 *attr,
                  rmap_read_request *rq)
{
    rmap_state *r = rmap_of(fi);
    if (!r || !count || pbn % fi->blks_per_seg + count > fi->blks_per_seg ||
        (u64)pbn + count > r->g.fblocks) {
        FMM_ERR(fi->dbg, "Error in lookup pwbn %u count %u map ptr %p \n", pbn, count, (void *)lbn);
        return -EINVAL;
    }
    int rc;
    if (rq) {
        FMM_ASSERT(rq->fn);
        rc = qtf_lookup(r->tree, pbn, count, ns, lbn, attr, QTF_LOOKUP_CACHE, rq);
        if (rc == 0) {
            rq->fn(fi, 0, rq->arg);
            return 0;
        }
        if (rc == -ENOENT)
            rc = qtf_lookup(r->tree, pbn, count, ns, lbn, attr, QTF_LOOKUP_ASYNC, rq);
        if (rc == 0) return 0;
        // A node never written has nothing to read: its entries are empty.
        if (rc == -ENOENT) {
            rc = qtf_lookup(r->tree, pbn, count, ns, lbn, attr, QTF_LOOKUP_FLASH, nullptr);
            if (rc == 0) {
                rq->fn(fi, 0, rq->arg);
                return 0;
            }
        }
    } else {
        rc = qtf_lookup(r->tree, pbn, count, ns, lbn, attr, QTF_LOOKUP_CACHE, nullptr);
        if (rc == -ENOENT)
            rc = qtf_lookup(r->tree, pbn, count, ns, lbn, attr, QTF_LOOKUP_FLASH, nullptr);
        if (rc == 0) return 0;
    }
    FMM_LOG(fi->dbg, 3, 'E', MSEG_CAT, "Error in lookup pwbn %u count %u map ptr %p \n", pbn, count,
            (void *)lbn);
    return rc;
}

} // namespace ncxv3
