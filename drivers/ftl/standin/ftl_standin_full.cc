// Stand-ins of the later subsystems' services that the full stage starts
// and stops (GC, retention, bad-block thread, HA, alternates, rebuild,
// read-disturb, reverse-map retention relocation); see ftl_standin.h. Each keeps its contract
// as far as the full stage relies on it: a state block per service built
// and freed in pairs, a fault point per service.
#include <cstring>

#include "fmm_log.h"
#include "ftl_standin.h"
#include "plat/fault.h"
#include "tsr_crc32.h"

namespace ncxv3
{

namespace
{
enum full_mod {
    FM_HA, // the HA scratch buffers' slot (../ns/btu_ha.cc)
    FM_REBUILD,
    FM_N
};
static_assert(FM_N <= sizeof(ftl_instance::full_mod) / sizeof(void *));

struct svc_state {
    u32 kind;
    u32 marked; // rebuild: segments flagged when the trigger ran
};

int svc_up(ftl_instance *fi, full_mod m, const char *point)
{
    FMM_ASSERT(!fi->full_mod[m]);
    if (plat::fault_hit(point)) return -EIO;
    auto *s = static_cast<svc_state *>(kzalloc(sizeof(svc_state), GFP_KERNEL));
    if (!s) return -ENOMEM;
    s->kind = m;
    fi->full_mod[m] = s;
    return 0;
}

void svc_down(ftl_instance *fi, full_mod m)
{
    FMM_ASSERT(fi->full_mod[m]);
    kfree(fi->full_mod[m]);
    fi->full_mod[m] = nullptr;
}

rmap_reloc_standin rmap_reloc;
DEFINE_SPINLOCK(rmap_reloc_lock);
} // namespace


u32 btu_rebuild_segs_pending(ftl_instance *fi)
{
    u32 n = 0;
    for (u32 s = 0; fi->segs && s < fi->total_segs; s++) {
        segment_descriptor *sd = &fi->segs[s];
        spin_lock(&sd->lock);
        n += (sd->flags & SEGD_F_NEEDS_REBUILD) != 0;
        spin_unlock(&sd->lock);
    }
    return n;
}

int btu_rebuild_data_trigger(ftl_instance *fi)
{
    FMM_ASSERT(!fi->rebuild_multi);
    int rc = svc_up(fi, FM_REBUILD, "ftl_rebuild_trigger");
    if (rc) return rc;
    static_cast<svc_state *>(fi->full_mod[FM_REBUILD])->marked = btu_rebuild_segs_pending(fi);
    WRITE_ONCE(fi->rebuild_active, 1);
    return 0;
}

int btu_rebuild_get_status(ftl_instance *fi, rebuild_status *out)
{
    memset(out, 0, sizeof(*out));
    if (!(READ_ONCE(fi->state) & FTL_ST_REBUILD)) return -EINVAL;
    const auto *s = static_cast<const svc_state *>(fi->full_mod[FM_REBUILD]);
    const u32 pending = btu_rebuild_segs_pending(fi);
    const u32 marked = s && s->marked > pending ? s->marked : pending;
    out->segs_rebuilt = marked - pending;
    out->segs_to_rebuild = marked;
    out->workers = READ_ONCE(fi->rebuild_active) ? 1 : 0;
    out->multi = fi->rebuild_multi;
    for (u32 p = 0; p < fi->pool_count && p < FTL_MAX_POOLS; p++)
        out->pools_needing += fi->failing_slice[p] != 255;
    return 0;
}

void btu_rebuild_wait_for_init(ftl_instance *fi)
{
    const auto *s = static_cast<const svc_state *>(fi->full_mod[FM_REBUILD]);
    const u32 marked = s ? s->marked : btu_rebuild_segs_pending(fi);
    const u32 want = marked < 5 * fi->pool_count ? marked : 5 * fi->pool_count;
    while (marked - btu_rebuild_segs_pending(fi) < want && !btu_is_readonly(fi))
        msleep(1);
    unsigned long flags;
    spin_lock_irqsave(&fi->state_lock, flags);
    __atomic_and_fetch(&fi->state, ~FTL_ST_REBUILD_INIT, __ATOMIC_RELAXED);
    spin_unlock_irqrestore(&fi->state_lock, flags);
}

void btu_rebuilders_exit(ftl_instance *fi)
{
    if (fi->full_mod[FM_REBUILD]) svc_down(fi, FM_REBUILD);
    WRITE_ONCE(fi->rebuild_active, 0);
}

rmap_reloc_standin *rmap_reloc_standin_rec() { return &rmap_reloc; }

namespace
{
void rmap_reloc_note(u32 level, segment_descriptor *sd)
{
    spin_lock(&rmap_reloc_lock);
    rmap_reloc.calls[level]++;
    rmap_reloc.last_seg[level] = sd->hdr.seg_no;
    spin_unlock(&rmap_reloc_lock);
}
} // namespace

void btu_rmap_l0_retention_reloc(ftl_instance *, segment_descriptor *sd) { rmap_reloc_note(0, sd); }
void btu_rmap_l1_retention_reloc(ftl_instance *, segment_descriptor *sd) { rmap_reloc_note(1, sd); }

} // namespace ncxv3
