// Stand-ins of the forward map, the metadata log's map-update ring and
// writer, segment references and the bad-block handler; see
// ftl_trans_standin.h.
#include "ftl_trans_standin.h"

#include <map>
#include <new>
#include <set>

#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/fault.h"
#include "plat/sched.h"
#include "plat/wait.h"
#include "qftl_access.h"
#include "qftl_facade.h"
#include "wb_layout.h"

namespace ncxv3
{

u32 usb_l4_max_seq = 30;
int rdwl_disable;

namespace
{
segment_descriptor *seg_of(ftl_instance *fi, u32 pbn)
{
    const u32 s = pbn >> fi->seg_shift;
    FMM_ASSERT(fi->segs && s < fi->total_segs);
    return &fi->segs[s];
}

u32 seg_ec(ftl_instance *fi, u32 pbn) { return pbn ? seg_of(fi, pbn)->hdr.erase_count : 0; }

u32 sects_per_blk(const ftl_instance *fi)
{
    return fi->sec_size && fi->blk_size > fi->sec_size ? fi->blk_size / fi->sec_size : 1;
}

u64 device_blocks(const ftl_instance *fi) { return (u64)fi->total_segs * fi->blks_per_seg; }

bool sparse(const ftl_instance *fi) { return (fi->feature_flags & FTL_FEAT_SPARSE) != 0; }

using key = std::pair<u32, u64>;

// A spin lock held for a scope.
struct held {
    spinlock_t *l;
    explicit held(spinlock_t *x) : l(x) { spin_lock(l); }
    ~held() { spin_unlock(l); }
    held(const held &) = delete;
};

struct map_val {
    u32 raw, cls, attr;
};

struct l4_entry {
    u64 lbn;
    u32 ns, base, seq, refs;
    bool used;
    std::vector<u64> psn;
    std::vector<u16> attr;
};

struct rmap_rec {
    u64 lbn;
    u32 ns, attr;
};

#define TRANS_LBN_LOCKS 64u
#define TRANS_L4_ENTRIES 1024u

// The map and the neighbours' answers that hang off it.
struct trans_state {
    spinlock_t lock; // the containers below
    spinlock_t lbn_lock[TRANS_LBN_LOCKS];
    std::map<key, map_val> map;
    std::vector<l4_entry> l4;
    std::vector<u32> l4_free;
    std::set<key> bitmap;
    trans_map_read_fn map_read = nullptr;
    void *map_read_arg = nullptr;
    bool pass_open = false, data_dumped = false;
    u32 dump_state = 0, map_dumps = 0, resubmit_calls = 0;
    std::map<u32, trans_data_node> data_nodes;
    std::map<u32, rmap_rec> rmap;
    int resubmit_result = 0;
    std::map<u32, u32> rdwl;
};

trans_state *ts_of(ftl_instance *fi) { return static_cast<trans_state *>(fi->mod[FTL_MOD_TRANS]); }
trans_state *ts_must(ftl_instance *fi)
{
    FMM_ASSERT(ts_of(fi));
    return ts_of(fi);
}

spinlock_t *lbn_lock_of(trans_state *t, u32 ns, u64 lbn)
{
    const u64 h = (lbn ^ ((u64)ns << 7)) * 0x9E3779B97F4A7C15ull;
    return &t->lbn_lock[h >> 58];
}

// Under t->lock.
map_val *find(trans_state *t, u32 ns, u64 lbn)
{
    auto it = t->map.find(key(ns, lbn));
    return it == t->map.end() ? nullptr : &it->second;
}

l4_entry *l4_of(trans_state *t, const map_val *v)
{
    if (!v || !TRANS_IS_L4_REF(v->raw)) return nullptr;
    const u32 idx = TRANS_L4_IDX(v->raw);
    FMM_ASSERT(idx < t->l4.size() && t->l4[idx].used);
    return &t->l4[idx];
}

void l4_release(trans_state *t, l4_entry *e)
{
    e->used = false, e->lbn = 0, e->base = e->seq = e->refs = 0, e->ns = 0xFFFFFFFFu;
    t->l4_free.push_back((u32)(e - t->l4.data()));
}
} // namespace

// ---- forward map
int btu_trans_init(ftl_instance *fi, ndm_zone_params *)
{
    FMM_ASSERT(!fi->mod[FTL_MOD_TRANS]);
    if (plat::fault_hit("ftl_trans")) return -EIO;
    auto *t = new (std::nothrow) trans_state;
    if (!t) return -ENOMEM;
    spin_lock_init(&t->lock);
    for (auto &l : t->lbn_lock)
        spin_lock_init(&l);
    const u32 spb = sects_per_blk(fi);
    t->l4.resize(TRANS_L4_ENTRIES);
    for (u32 i = 0; i < TRANS_L4_ENTRIES; i++) {
        t->l4[i].psn.assign(spb, 0), t->l4[i].attr.assign(spb, 0), t->l4[i].ns = 0xFFFFFFFFu;
        t->l4_free.push_back(TRANS_L4_ENTRIES - 1 - i);
    }
    fi->mod[FTL_MOD_TRANS] = t;
    WRITE_ONCE(fi->usb_seq_hit_state, 0u);
    return 0;
}

void btu_trans_deinit(ftl_instance *fi)
{
    delete ts_must(fi);
    fi->mod[FTL_MOD_TRANS] = nullptr;
}

u32 btu_trans_read_map_pbn(ftl_instance *fi, u32 ns, u64 lbn, u32 *raw, u32 *l4_seq,
                           u32 *l4_refs, void **l4_handle, u32 *cls, u32 *tree_word, u32, u32)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    const map_val *v = find(t, ns, lbn);
    l4_entry *e = l4_of(t, v);
    if (raw) *raw = v ? v->raw : 0;
    if (l4_seq) *l4_seq = e ? e->seq : 0;
    if (l4_refs) *l4_refs = e ? e->refs : 0;
    if (l4_handle) *l4_handle = e;
    if (cls) *cls = v && sparse(fi) ? v->cls : 0;
    if (tree_word) *tree_word = 0;
    return e ? e->base : v ? v->raw : 0;
}

u32 btu_get_map(ftl_instance *fi, u32 ns, u64 lbn, u32 *pbn, u32 *l4_seq, u32 *l4_refs,
                void **l4_handle, u32 *cls, u32 *tree_word, u32 sparse_flags)
{
    btu_trans_lock_lbn(fi, ns, lbn);
    const u32 p = btu_trans_read_map_pbn(fi, ns, lbn, nullptr, l4_seq, l4_refs, l4_handle, cls,
                                         tree_word, sparse_flags, 0);
    btu_trans_unlock_lbn(fi, ns, lbn);
    if (pbn) *pbn = p;
    return p;
}

void btu_trans_get_entry(ftl_instance *fi, u32 ns, u64 lbn, u32 *raw, u32 *attr, u32 *cls)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    const map_val *v = find(t, ns, lbn);
    if (raw) *raw = v ? v->raw : 0;
    if (attr) *attr = v && sparse(fi) ? v->attr : 0;
    if (cls) *cls = v && sparse(fi) ? v->cls : 0;
}

void btu_trans_write_map_pbn(ftl_instance *fi, u32 ns, u64 lbn, u32 pbn, u32, u32 cls, u32 attr)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    FMM_ASSERT(t->dump_state != TRANS_DUMP_WRITING);
    FMM_ASSERT(!TRANS_IS_L4_REF(pbn) && pbn < device_blocks(fi));
    if (l4_entry *e = l4_of(t, find(t, ns, lbn))) l4_release(t, e);
    if (!pbn)
        t->map.erase(key(ns, lbn));
    else
        t->map[key(ns, lbn)] = map_val{pbn, cls, attr};
}

void btu_trans_update_map_attr(ftl_instance *fi, u32 ns, u64 lbn, u32 expected_pbn, u32 attr)
{
    trans_state *t = ts_must(fi);
    FMM_ASSERT(sparse(fi) && !(attr == 0 && btu_ns_quorl_enabled(fi, ns)));
    held h(&t->lock);
    map_val *v = find(t, ns, lbn);
    const l4_entry *e = l4_of(t, v);
    const u32 pbn = e ? e->base : v ? v->raw : 0;
    FMM_ASSERT(v && pbn < device_blocks(fi));
    FMM_ASSERT(expected_pbn == QFTL_PBN_ANY || expected_pbn == pbn);
    if (v->attr == attr)
        printk(KERN_INFO "%s:%d %d:%lld->%d (%x) attr %d->%d\n", __func__, __LINE__, (int)ns,
               (long long)lbn, (int)pbn, expected_pbn, (int)v->attr, (int)attr);
    v->attr = attr;
}

u32 btu_trans_read_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 sector, u64 *psn,
                              u32 *seq, u32 *cls, u32 *present)
{
    trans_state *t = ts_must(fi);
    FMM_ASSERT(sector < sects_per_blk(fi));
    spin_lock(&t->lock);
    const map_val *v = find(t, ns, lbn);
    const l4_entry *e = l4_of(t, v);
    const u32 base = e ? e->base : v ? v->raw : 0;
    u64 p = e ? e->psn[sector] : 0;
    if (present) *present = p != 0;
    if (seq) *seq = e ? e->seq : 0;
    if (cls) *cls = v && sparse(fi) ? v->cls : 0;
    spin_unlock(&t->lock);
    if (!p && base) p = wbl_sect_pbn_off(fi, base, sector) >> __builtin_ctz(fi->sec_size);
    if (psn) *psn = p;
    return base;
}

int btu_trans_is_sector_from_orig_pbn(ftl_instance *fi, u32 ns, u64 lbn, u32 sector)
{
    trans_state *t = ts_must(fi);
    FMM_ASSERT(sector < sects_per_blk(fi));
    held h(&t->lock);
    const l4_entry *e = l4_of(t, find(t, ns, lbn));
    return !e || !e->psn[sector];
}

int btu_trans_init_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 cls, u32 *base_pbn,
                              u32 *seq, u32 *ec, u32 *new_entry, u8 mount)
{
    trans_state *t = ts_must(fi);
    const bool cached = btu_ns_quorl_enabled(fi, ns);
    bool force_gc = false;
    FMM_ASSERT(!(cached && cls == 0));
    spin_lock(&t->lock);
    map_val *v = find(t, ns, lbn);
    l4_entry *e = l4_of(t, v);
    auto refuse = [&]() {
        spin_unlock(&t->lock);
        if (new_entry) *new_entry = 0;
        if (seq) *seq = 255;
        if (ec) *ec = 0;
        if (base_pbn) *base_pbn = 0;
        return 0;
    };
    if (cached && !v) return refuse();
    if (e) {
        if (new_entry) *new_entry = 0;
        if (!mount && e->seq >= (1u << usb_l4_max_seq)) {
            printk(KERN_INFO "USB max seq hit for lbn %llu seq %u\n", (unsigned long long)lbn,
                   e->seq);
            force_gc = true;
        }
        if (cached && v->cls != cls) {
            if (!e->base) return refuse();
            v->cls = cls;
        }
    } else {
        // A full table refuses rather than hand out an entry in use.
        if (t->l4_free.empty()) return refuse();
        const u32 idx = t->l4_free.back();
        t->l4_free.pop_back();
        e = &t->l4[idx];
        e->used = true, e->lbn = lbn, e->ns = ns, e->seq = e->refs = 0;
        e->base = v ? v->raw : 0;
        std::fill(e->psn.begin(), e->psn.end(), 0);
        std::fill(e->attr.begin(), e->attr.end(), 0);
        t->map[key(ns, lbn)] = map_val{TRANS_L4_REF(idx), cls, v ? v->attr : 0};
        if (new_entry) *new_entry = 1;
    }
    e->refs++;
    e->seq++;
    const u32 base = e->base, s = e->seq, refs = e->refs;
    spin_unlock(&t->lock);
    if (force_gc) gc_enque_rq(fi, 1, 0, 0, 2);
    if (base_pbn) *base_pbn = base;
    if (seq) *seq = s;
    if (ec) *ec = seg_ec(fi, base);
    return (int)refs;
}

void btu_init_map_seq(ftl_instance *fi, u32 ns, u64 lbn, u32 seq)
{
    trans_state *t = ts_must(fi);
    FMM_ASSERT(!fi->running);
    held h(&t->lock);
    l4_entry *e = l4_of(t, find(t, ns, lbn));
    FMM_ASSERT(e);
    e->seq = seq;
}

int btu_trans_write_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 base_pbn, u32 cls,
                               u32 sect_attr, u32 ec, u32 sector, u64 psn)
{
    trans_state *t = ts_must(fi);
    const u32 spb = sects_per_blk(fi);
    FMM_ASSERT(psn < device_blocks(fi) * spb && sector < spb);
    if (base_pbn && seg_ec(fi, base_pbn) != ec) return 1;
    spin_lock(&t->lock);
    map_val *v = find(t, ns, lbn);
    if (!v && sparse(fi)) {
        spin_unlock(&t->lock);
        printk(KERN_ALERT "%s:%d underlying pbn not found on (%d,%lld,%d) type %d; Old unit %d\n",
               __func__, __LINE__, (int)ns, (long long)lbn, (int)sector, (int)cls, 0);
        FMM_ASSERT(v);
    }
    l4_entry *e = l4_of(t, v);
    if (!e || e->base != base_pbn) {
        spin_unlock(&t->lock);
        return 1;
    }
    FMM_ASSERT((!sparse(fi) || v->cls == cls) && e->refs > 0);
    const u64 old = e->psn[sector];
    e->psn[sector] = psn, e->attr[sector] = (u16)sect_attr, e->refs--;
    spin_unlock(&t->lock);
    const u64 sects_per_seg = (u64)fi->blks_per_seg * spb;
    if (old) {
        segment_descriptor *sd = seg_of(fi, (u32)(old / sects_per_seg) << fi->seg_shift);
        held h(&sd->lock);
        sd->invalid_count++;
    }
    segment_descriptor *sd = seg_of(fi, (u32)(psn / sects_per_seg) << fi->seg_shift);
    held h(&sd->lock);
    if (sd->invalid_count) sd->invalid_count--;
    return 0;
}

int btu_trans_map_sector_drop_ref(ftl_instance *fi, u32 ns, u64 lbn, u32 base_pbn, u32 ec)
{
    trans_state *t = ts_must(fi);
    if (base_pbn && seg_ec(fi, base_pbn) != ec) return -1;
    held h(&t->lock);
    l4_entry *e = l4_of(t, find(t, ns, lbn));
    if (!e || e->base != base_pbn) return -1;
    FMM_ASSERT(e->refs > 0);
    return (int)--e->refs;
}

void btu_trans_wait_for_l4_seq_rollover(ftl_instance *fi, u32 ns, u64 lbn)
{
    for (;;) {
        u32 seq = 0;
        btu_trans_read_map_pbn(fi, ns, lbn, nullptr, &seq, nullptr, nullptr, nullptr, nullptr, 0,
                               0);
        if (seq < (1u << usb_l4_max_seq)) return;
        gc_enque_rq(fi, 1, 0, 0, 2);
        schedule_timeout_uninterruptible(1); // 10 ms
    }
}

int btu_trans_bitmap_is_lbn_set(ftl_instance *fi, u32 ns, u64 lbn)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    return t->bitmap.count(key(ns, lbn)) ? -1 : 0;
}

void btu_trans_bitmap_set_lbn(ftl_instance *fi, u32 ns, u64 lbn)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    t->bitmap.insert(key(ns, lbn));
}

// The plain map's locks ignore the namespace.
void btu_trans_lock_lbn(ftl_instance *fi, u32 ns, u64 lbn)
{
    trans_state *t = ts_must(fi);
    spin_lock(lbn_lock_of(t, sparse(fi) ? ns : 0, lbn));
}

void btu_trans_unlock_lbn(ftl_instance *fi, u32 ns, u64 lbn)
{
    trans_state *t = ts_must(fi);
    spin_unlock(lbn_lock_of(t, sparse(fi) ? ns : 0, lbn));
}

// ---- map dump and rebuild
void btu_trans_map_dump_set_state(ftl_instance *fi, u32 state)
{
    WRITE_ONCE(ts_must(fi)->dump_state, state);
}
u32 btu_trans_map_dump_read_state(ftl_instance *fi) { return READ_ONCE(ts_must(fi)->dump_state); }

void trans_register_map_read(ftl_instance *fi, trans_map_read_fn cb, void *arg)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    t->map_read = cb;
    t->map_read_arg = arg;
}

int btu_trans_map_start(ftl_instance *fi)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    t->pass_open = true;
    return 0;
}

int btu_trans_map_end(ftl_instance *fi)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    t->data_dumped |= t->pass_open;
    t->pass_open = false;
    return 0;
}

int btu_trans_add_data_node(ftl_instance *fi, u32 index, u64 v0, u64 v1)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    t->data_nodes[index] = trans_data_node{v0, v1};
    return 0;
}

int btu_trans_get_data_node(ftl_instance *fi, u32 index, void **node)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    auto it = t->data_nodes.find(index);
    *node = it == t->data_nodes.end() ? nullptr : &it->second;
    return *node ? 0 : -ENOENT;
}

void btu_paging_dump_map_nodes(ftl_instance *fi)
{
    trans_state *t = ts_must(fi);
    spin_lock(&t->lock);
    const bool ok = t->data_dumped;
    t->map_dumps += ok;
    spin_unlock(&t->lock);
    if (!ok) FMM_INFO(fi->dbg, "Data nodes haven't been dumped. Not dumping map nodes.\n");
}

int btu_trans_build_fmap(ftl_instance *fi, ndm_zone_params *)
{
    (void)ts_must(fi);
    return plat::fault_hit("ftl_build_fmap") ? -EIO : 0;
}

int btu_rmap_read(ftl_instance *fi, u32 pbn, u32 count, u64 *lbns, u32 *nsids, u32 *attrs,
                  void *ctx)
{
    trans_state *t = ts_must(fi);
    if ((u64)pbn + count > device_blocks(fi)) {
        FMM_ERR(fi->dbg, "Error in lookup pwbn %u count %u map ptr %p \n", pbn, count,
                (void *)lbns);
        return -EINVAL;
    }
    {
        held h(&t->lock);
        for (u32 i = 0; i < count; i++) {
            auto it = t->rmap.find(pbn + i);
            const rmap_rec r = it == t->rmap.end() ? rmap_rec{} : it->second;
            if (lbns) lbns[i] = r.lbn;
            if (nsids) nsids[i] = r.ns;
            if (attrs) attrs[i] = r.attr;
        }
    }
    // An asynchronous read (qftl_btu_async_rmap_read) completes at once.
    if (ctx) {
        auto *rq = static_cast<rmap_async_req *>(ctx);
        rq->done(fi, 0, rq->arg);
    }
    return 0;
}

void rmap_standin_set(ftl_instance *fi, u32 pbn, u64 lbn, u32 ns, u32 attr)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    t->rmap[pbn] = rmap_rec{lbn, ns, attr};
}

// ---- segment references
void (*seg_ref_busy_hook)(ftl_instance *fi, u32 pbn);

int btu_get_seg_reference(ftl_instance *fi, u32 pbn, int n)
{
    segment_descriptor *sd = seg_of(fi, pbn);
    atomic_add(n, &sd->read_refs);
    spin_lock(&sd->lock);
    const u32 type = sd->hdr.type, inv = sd->invalid_count;
    spin_unlock(&sd->lock);
    if ((type == SEG_TYPE_PASSIVE && inv >= fi->blks_per_seg) ||
        (type == SEG_TYPE_USB_PASSIVE && inv >= fi->blks_per_seg * sects_per_blk(fi))) {
        atomic_sub(n, &sd->read_refs);
        if (seg_ref_busy_hook) seg_ref_busy_hook(fi, pbn);
        return -EAGAIN;
    }
    return 0;
}

void btu_put_seg_reference(ftl_instance *fi, u32 pbn, int n)
{
    FMM_ASSERT(atomic_sub_return(n, &seg_of(fi, pbn)->read_refs) >= 0);
}
int btu_read_seg_reference(ftl_instance *fi, u32 pbn) { return atomic_read(&seg_of(fi, pbn)->read_refs); }
void btu_get_seg_bb_reference(ftl_instance *fi, u32 pbn, int n) { atomic_add(n, &seg_of(fi, pbn)->bb_refs); }
void btu_put_seg_bb_reference(ftl_instance *fi, u32 pbn, int n)
{
    FMM_ASSERT(atomic_sub_return(n, &seg_of(fi, pbn)->bb_refs) >= 0);
}
int btu_read_seg_bb_reference(ftl_instance *fi, u32 pbn) { return atomic_read(&seg_of(fi, pbn)->bb_refs); }

// ---- bad-block handler
namespace
{
struct bbh_state {
    bbh_standin_wl wl; // the wear-levelling queue (ftl_standin.h)
    spinlock_t lock;
    bbh_standin_rec rec;
    ftl_instance *fi;
    std::set<u32> relocating; // erase blocks with a relocation queued
};

bbh_state *bbh_cast(void *bbh) { return static_cast<bbh_state *>(bbh); }
u32 eb_of(ftl_instance *fi, u32 pbn) { return pbn / (fi->blks_per_eb ? fi->blks_per_eb : 1); }

// A full urgent ring is a fatal assertion, a full normal one -ENOSPC.
int queue(void *bbh, int type, void *ctx, u32 pbn, u32 mask, int urgent)
{
    if (!bbh) return -ENODEV;
    bbh_state *h = bbh_cast(bbh);
    held g(&h->lock);
    if (h->rec.result) return h->rec.result;
    FMM_ASSERT(!urgent || h->rec.urgent < BBH_RING_SLOTS);
    if (!urgent && h->rec.normal >= BBH_RING_SLOTS) return -ENOSPC;
    (urgent ? h->rec.urgent : h->rec.normal)++;
    h->rec.queued[type]++;
    h->rec.last_pbn = pbn, h->rec.last_mask = mask, h->rec.last_ctx = ctx;
    return 0;
}

template <class F> void under(void *bbh, F f)
{
    FMM_ASSERT(bbh);
    held g(&bbh_cast(bbh)->lock);
    f(bbh_cast(bbh)->rec);
}
} // namespace

int badblock_handler_init_ds(ftl_instance *fi)
{
    FMM_ASSERT(!fi->mod[FTL_MOD_BBH]);
    if (plat::fault_hit("ftl_bbh")) return -EIO;
    auto *h = new (std::nothrow) bbh_state{};
    if (!h) return -ENOMEM;
    spin_lock_init(&h->lock);
    h->fi = fi;
    fi->mod[FTL_MOD_BBH] = h;
    return 0;
}

void badblock_handler_deinit_ds(ftl_instance *fi)
{
    FMM_ASSERT(fi->mod[FTL_MOD_BBH]);
    delete bbh_cast(fi->mod[FTL_MOD_BBH]);
    fi->mod[FTL_MOD_BBH] = nullptr;
}

bbh_standin_wl *bbh_standin_wl_of(ftl_instance *fi)
{
    return fi->mod[FTL_MOD_BBH] ? &bbh_cast(fi->mod[FTL_MOD_BBH])->wl : nullptr;
}
bbh_standin_rec *bbh_standin_of(ftl_instance *fi)
{
    return fi->mod[FTL_MOD_BBH] ? &bbh_cast(fi->mod[FTL_MOD_BBH])->rec : nullptr;
}

int add_wl_work(void *bbh, u32 first_eb, int kind)
{
    if (!bbh) return -ENODEV;
    bbh_standin_wl *w = &bbh_cast(bbh)->wl;
    if (w->result) return w->result;
    w->queued++, w->last_eb = first_eb, w->last_kind = kind;
    return 0;
}

int add_badblock_work_read_retry(void *bbh, void *ctx, u32 pbn, u32, u32, int urgent)
{
    return queue(bbh, BBW_READ_RETRY, ctx, pbn, 0, urgent);
}
int add_badblock_work_read_resubmit(void *bbh, void *ctx, u32 pbn, u32, u32, int urgent)
{
    return queue(bbh, BBW_READ_RESUBMIT, ctx, pbn, 0, urgent);
}
int add_badblock_work_write_resubmit(void *bbh, void *ctx, u32 pbn, u32, u32, int urgent)
{
    return queue(bbh, BBW_WRITE_RESUBMIT, ctx, pbn, 0, urgent);
}
int add_badblock_work_realign(void *bbh, void *ctx, u32 pbn, u32 col_mask, u32, u32, int urgent)
{
    return queue(bbh, BBW_REALIGN, ctx, pbn, col_mask, urgent);
}

int add_badblock_work_relocate(void *bbh, u32 pbn, int type, u32, u32, int urgent)
{
    if (!bbh) return -ENODEV;
    FMM_ASSERT(type > 0 && type < BBW_TYPES);
    bbh_state *h = bbh_cast(bbh);
    const u32 eb = eb_of(h->fi, pbn);
    const bool once = type != BBW_RELOCATE_ANY;
    if (once) {
        held g(&h->lock);
        if (!h->relocating.insert(eb).second) return -EEXIST;
    }
    const int rc = queue(bbh, type, nullptr, pbn, 0, urgent);
    if (rc && once) {
        held g(&h->lock);
        h->relocating.erase(eb);
    }
    return rc;
}

void bbh_standin_relocated(ftl_instance *fi, u32 pbn)
{
    bbh_state *h = bbh_cast(fi->mod[FTL_MOD_BBH]);
    FMM_ASSERT(h);
    held g(&h->lock);
    h->relocating.erase(eb_of(fi, pbn));
}

u32 bbh_get_pending_relocate_count(void *bbh)
{
    if (!bbh) return 0;
    bbh_state *h = bbh_cast(bbh);
    held g(&h->lock);
    return (u32)h->relocating.size();
}

int get_badblock_credit(void *bbh)
{
    if (bbh) under(bbh, [](bbh_standin_rec &r) { r.credits_got++; });
    return 0;
}
void put_badblock_credit(void *bbh)
{
    if (bbh) under(bbh, [](bbh_standin_rec &r) { r.credits_put++; });
}

void badblock_register_resubmit_callback(void *bbh, bbh_cb_fn rd, bbh_cb_fn wr)
{
    under(bbh, [&](bbh_standin_rec &r) { r.read_resubmit = rd, r.write_resubmit = wr; });
}
void badblock_register_realign_callback(void *bbh, bbh_cb_fn fn)
{
    under(bbh, [&](bbh_standin_rec &r) { r.realign = fn; });
}
void badblock_register_read_retry_callback(void *bbh, bbh_cb_fn fn)
{
    under(bbh, [&](bbh_standin_rec &r) { r.read_retry = fn; });
}
void badblock_unregister_resubmit_callback(void *bbh)
{
    under(bbh, [&](bbh_standin_rec &r) { r.read_resubmit = r.write_resubmit = nullptr; });
}
void badblock_unregister_realign_callback(void *bbh)
{
    under(bbh, [&](bbh_standin_rec &r) { r.realign = nullptr; });
}
void badblock_unregister_read_retry_callback(void *bbh)
{
    under(bbh, [&](bbh_standin_rec &r) { r.read_retry = nullptr; });
}

// ---- read resubmission, read disturb
int btu_read_resubmit(ftl_instance *fi, superbuf *)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    t->resubmit_calls++;
    return t->resubmit_result;
}

u32 read_resubmit_standin_calls(ftl_instance *fi)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    return t->resubmit_calls;
}

void read_resubmit_standin_set(ftl_instance *fi, int result)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    t->resubmit_result = result;
}

void btu_rdwl_handle_read(ftl_instance *fi, u32 eb, int active)
{
    trans_state *t = ts_of(fi);
    if (!t) return;
    held h(&t->lock);
    t->rdwl[eb] += active ? 2 : 1;
}

u32 rdwl_standin_count(ftl_instance *fi, u32 eb)
{
    trans_state *t = ts_must(fi);
    held h(&t->lock);
    auto it = t->rdwl.find(eb);
    return it == t->rdwl.end() ? 0 : it->second;
}


// ---- namespace flags
int btu_ns_in_delete(ftl_instance *, u32 ns) { return !!(ns_standin(ns)->flags & 0x10); }
int btu_ns_strict_dirty_limit(ftl_instance *, u32 ns) { return !!(ns_standin(ns)->flags & 0x20); }

// ---- key ranges
int key_range_lookup(void *range, u64 lbn, void **node)
{
    auto *kr = static_cast<kr_standin *>(range);
    for (u32 i = 0; kr && i < kr->n && i < 4; i++)
        if (lbn >= kr->node[i].first && lbn <= kr->node[i].last) {
            *node = &kr->node[i];
            return 0;
        }
    *node = nullptr;
    return -ENOENT;
}

} // namespace ncxv3
