// Stand-ins of the map paging layer, the reverse map's reads, the
// metadata log's map-update ring and writer and segment references; see
// ftl_trans_standin.h.
#include "ftl_trans_standin.h"

#include <map>
#include <new>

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
    u32 map_dumps = 0;
    std::map<u32, trans_data_node> data_nodes;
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

} // namespace ncxv3
