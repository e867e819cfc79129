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
    FM_HA,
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

int btu_ha_init(ftl_instance *fi) { return svc_up(fi, FM_HA, "ftl_ha"); }
int btu_ha_deinit(ftl_instance *fi)
{
    if (fi->full_mod[FM_HA]) svc_down(fi, FM_HA);
    return 0;
}

namespace
{
u32 marker_size(const ftl_instance *fi)
{
    return 12 + 24 * fi->pool_count;
}
} // namespace

int btu_get_marker_size(ftl_instance *fi, u32 *size)
{
    *size = marker_size(fi);
    return 0;
}

int btu_get_init_marker(ftl_instance *fi, void *marker)
{
    memset(marker, 0, marker_size(fi));
    return btu_finalize_marker(fi, marker);
}

// CRC (seeded with the seed) over bytes 4 on, the seed, the size.
int btu_finalize_marker(ftl_instance *fi, void *marker)
{
    u8 *m = static_cast<u8 *>(marker);
    const u32 size = marker_size(fi), seed = fi->seed;
    memcpy(m + 4, &seed, 4);
    memcpy(m + 8, &size, 4);
    const u32 crc = tsr_crc32_le(seed, m + 4, size - 4);
    memcpy(m, &crc, 4);
    return 0;
}

int btu_get_base_marker(ftl_instance *, void *)
{
    return -EOPNOTSUPP;
}
int btu_normalize_user_data_marker(ftl_instance *, void *, u32)
{
    return -EOPNOTSUPP;
}
int btu_get_lbn_count_between_markers(ftl_instance *, u32, const void *, const void *, u64 *, int *)
{
    return -EOPNOTSUPP;
}
int btu_get_lbns_between_markers(ftl_instance *, u32, void *, const void *, u64 *, u32, s64 *, int)
{
    return -EOPNOTSUPP;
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
