// Stand-ins of the map paging layer, the reverse map's reads, the
// metadata log's map-update ring and writer, segment references and the
// bad-block handler; see ftl_trans_standin.h.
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

int rdwl_disable;

namespace
{
u32 sects_per_blk(const ftl_instance *fi)
{
    return fi->sec_size && fi->blk_size > fi->sec_size ? fi->blk_size / fi->sec_size : 1;
}

// A spin lock held for a scope.
struct held {
    spinlock_t *l;
    explicit held(spinlock_t *x) : l(x) { spin_lock(l); }
    ~held() { spin_unlock(l); }
    held(const held &) = delete;
};

// The paging layer's state, hung off the translation context, and the
// neighbours' answers that hang off it.
struct trans_state {
    spinlock_t lock; // the containers below
    trans_map_read_fn map_read = nullptr;
    void *map_read_arg = nullptr;
    bool pass_open = false, data_dumped = false;
    u32 map_dumps = 0, resubmit_calls = 0;
    std::map<u32, trans_data_node> data_nodes;
    int resubmit_result = 0;
    std::map<u32, u32> rdwl;
};

trans_state *ts_of(ftl_instance *fi)
{
    auto *t = static_cast<trans_ctx *>(fi->mod[FTL_MOD_TRANS]);
    return t ? static_cast<trans_state *>(t->paging) : nullptr;
}
trans_state *ts_must(ftl_instance *fi)
{
    FMM_ASSERT(ts_of(fi));
    return ts_of(fi);
}
} // namespace

// ---- map paging (no dump read or written: the map starts empty)
int btu_paging_init(ftl_instance *fi)
{
    trans_ctx *t = trans_of(fi);
    FMM_ASSERT(!t->paging);
    if (plat::fault_hit("ftl_trans")) return -EIO;
    auto *s = new (std::nothrow) trans_state;
    if (!s) return -ENOMEM;
    spin_lock_init(&s->lock);
    t->paging = s;
    return 0;
}

int btu_paging_read_map_nodes(ftl_instance *, int) { return -ENOENT; }

void btu_paging_deinit(ftl_instance *fi)
{
    trans_ctx *t = trans_of(fi);
    delete static_cast<trans_state *>(t->paging);
    t->paging = nullptr;
}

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
