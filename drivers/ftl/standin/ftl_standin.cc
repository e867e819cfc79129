// Stand-ins of the FTL modules that are not here yet; see ftl_standin.h.
// Each keeps its contract as far as the basic bring-up relies on it: a
// state block per module built and freed in pairs, a fault point per
// module.
#include <cstring>

#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/fault.h"

namespace ncxv3
{

namespace
{
struct mod_state {
    u32 kind;
    u32 pad[10];
};

int mod_up(ftl_instance *fi, ftl_mod m, const char *point)
{
    FMM_ASSERT(!fi->mod[m]);
    if (plat::fault_hit(point)) return -EIO;
    auto *s = static_cast<mod_state *>(kzalloc(sizeof(mod_state), GFP_KERNEL));
    if (!s) return -ENOMEM;
    s->kind = m;
    fi->mod[m] = s;
    return 0;
}

void mod_down(ftl_instance *fi, ftl_mod m)
{
    FMM_ASSERT(fi->mod[m]);
    kfree(fi->mod[m]);
    fi->mod[m] = nullptr;
}
} // namespace

void *raid_5_init()
{
    if (plat::fault_hit("ftl_raid5")) return nullptr;
    return kzalloc(64, GFP_KERNEL);
}

void raid_5_fini(void *stacks)
{
    kfree(stacks);
}

int btu_rebuild_needed(ftl_instance *fi, zone_desc *)
{
    int n = 0;
    for (u32 p = 0; p < fi->pool_count; p++)
        n += fi->du[p].recon_cols != 0;
    return n;
}

int btu_rebuild_init(ftl_instance *fi, zone_desc *zone)
{
    int rc = mod_up(fi, FTL_MOD_REBUILD, "ftl_rebuild");
    if (rc) return rc;
    fi->rebuild_multi = 0;
    for (u32 p = 0; p < fi->pool_count; p++) {
        const u32 m = fi->du[p].recon_cols;
        fi->failing_slice[p] = m ? (u8)__builtin_ctz(m) : 255;
        if (__builtin_popcount(m) >= 2) fi->rebuild_multi = 1;
    }
    return btu_rebuild_needed(fi, zone);
}

void btu_rebuild_deinit(ftl_instance *fi)
{
    mod_down(fi, FTL_MOD_REBUILD);
}

u32 btu_rebuild_get_failing_slice(ftl_instance *fi, u32 pool)
{
    if (!(READ_ONCE(fi->state) & FTL_ST_REBUILD) || pool >= FTL_MAX_POOLS) return 255;
    return fi->failing_slice[pool];
}

int btu_ns_init(ftl_instance *fi) { return mod_up(fi, FTL_MOD_NS, "ftl_ns"); }
void btu_ns_deinit(ftl_instance *fi) { mod_down(fi, FTL_MOD_NS); }


void btu_rebuild_seg_done(ftl_instance *, segment_descriptor *sd)
{
    spin_lock(&sd->lock);
    segd_flags_clear(sd, SEGD_F_NEEDS_REBUILD);
    spin_unlock(&sd->lock);
}

int get_segment_special_lbn(ftl_instance *, u32)
{
    return 0;
}

// The owners' fillers: zeros until they land (a zero record is no data).
void wl_ctx_fill_template_rmap_l0(ftl_instance *, void *buf, u32 len)
{
    memset(buf, 0, len);
}
void wl_ctx_fill_template_rmap_l1(ftl_instance *, void *buf, u32 len)
{
    memset(buf, 0, len);
}

// ---- block device: namespaces and the I/O path
namespace
{
ns_standin_rec ns_table[NS_STANDIN_MAX];
qns_delete_cb qns_cb;
DEFINE_SPINLOCK(qns_lock);
} // namespace

int ns_standin_result;

ns_standin_rec *ns_standin(u32 ns)
{
    FMM_ASSERT(ns < NS_STANDIN_MAX);
    return &ns_table[ns];
}

int btu_ns_quorl_enabled(ftl_instance *, u32 ns)
{
    return (ns_standin(ns)->flags & 0x2) != 0;
}
u32 btu_ns_attr_fb_get(ftl_instance *, u32 ns, u32 attr)
{
    FMM_ASSERT(attr < 4);
    return ns_standin(ns)->attr_fb[attr];
}
u32 btu_ns_valid_fb_count(ftl_instance *, u32 ns)
{
    return ns_standin(ns)->valid_fb;
}
// The map's counts of a namespace past the table are not kept.
void btu_ns_attr_fb_inc(ftl_instance *, u32 ns, u32 attr)
{
    if (ns < NS_STANDIN_MAX && attr < 4)
        __atomic_fetch_add(&ns_table[ns].attr_fb[attr], 1u, __ATOMIC_RELAXED);
}
void btu_ns_attr_fb_dec(ftl_instance *, u32 ns, u32 attr)
{
    if (ns < NS_STANDIN_MAX && attr < 4)
        __atomic_fetch_sub(&ns_table[ns].attr_fb[attr], 1u, __ATOMIC_RELAXED);
}
void btu_ns_valid_fb_inc(ftl_instance *, u32 ns)
{
    if (ns < NS_STANDIN_MAX) __atomic_fetch_add(&ns_table[ns].valid_fb, 1u, __ATOMIC_RELAXED);
}
void btu_ns_valid_fb_dec(ftl_instance *, u32 ns)
{
    if (ns < NS_STANDIN_MAX) __atomic_fetch_sub(&ns_table[ns].valid_fb, 1u, __ATOMIC_RELAXED);
}
void key_range_attr_inc(ftl_instance *, u32, void *, u32) {}
void key_range_attr_dec(ftl_instance *, u32, void *, u32) {}
u32 btu_ns_get_kr_num(ftl_instance *, u32 ns)
{
    return ns_standin(ns)->kr_num;
}
u64 btu_ns_get_size(ftl_instance *, u32 ns)
{
    return ns_standin(ns)->size;
}
u64 btu_ns_get_dirty_capacity(ftl_instance *, u32 ns)
{
    return ns_standin(ns)->dirty_capacity;
}
u64 btu_ns_get_total_capacity(ftl_instance *, u32 ns)
{
    return ns_standin(ns)->total_capacity;
}
int btu_ns_delete(ftl_instance *, u32 ns)
{
    (void)ns_standin(ns);
    return ns_standin_result;
}
int btu_ns_drop(ftl_instance *, u32 ns)
{
    (void)ns_standin(ns);
    return ns_standin_result;
}
int btu_ns_setup(ftl_instance *, void *, int)
{
    return ns_standin_result;
}
int btu_ns_modify(ftl_instance *, void *)
{
    return ns_standin_result;
}
int btu_ns_finalize_namespaces(ftl_instance *)
{
    return ns_standin_result;
}
int btu_ns_is_dirty_cache(ftl_instance *, u32 ns)
{
    if (ns == 0) return 1;
    FMM_ASSERT(ns_standin(ns)->flags & 0x2);
    return ns_standin(ns)->dirty_cache;
}
void btu_ns_def_attr(ftl_instance *, u32 ns, u32 type, u32 value)
{
    ns_standin(ns)->def_attr_type = type;
    ns_standin(ns)->def_attr_value = value;
}
void btu_ns_sdl(ftl_instance *, u32 ns, int on)
{
    if (on)
        ns_standin(ns)->flags |= 0x20;
    else
        ns_standin(ns)->flags &= ~0x20u;
}
void btu_ns_owner_tazo(ftl_instance *, u32 ns)
{
    ns_standin(ns)->flags |= 0x48;
}
void btu_ns_owner_plenx(ftl_instance *, u32 ns)
{
    ns_standin(ns)->flags |= 0x88;
}
void btu_ns_owner_quorl(ftl_instance *, u32 ns)
{
    ns_standin(ns)->flags |= 0x6;
}

int btu_ns_register_qns_delete_callback(qns_delete_cb cb)
{
    spin_lock(&qns_lock);
    const int rc = qns_cb ? -EEXIST : 0;
    if (!rc) qns_cb = cb;
    spin_unlock(&qns_lock);
    return rc;
}
void btu_ns_unregister_qns_delete_callback()
{
    spin_lock(&qns_lock);
    qns_cb = nullptr;
    spin_unlock(&qns_lock);
}
void *btu_get_kr_handle_from_nsid(ftl_instance *, u32 ns)
{
    return ns_standin(ns)->kr;
}
int key_range_get(void *, void *, u32)
{
    return 0;
}
int key_range_put(void *, void *, u32)
{
    return 0;
}

} // namespace ncxv3
