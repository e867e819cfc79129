// Stand-ins of the later subsystems' services that the full stage starts
// and stops (GC, retention, bad-block thread, HA, alternates,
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
    FM_N
};
static_assert(FM_N <= sizeof(ftl_instance::full_mod) / sizeof(void *));

struct svc_state {
    u32 kind;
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
