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

} // namespace ncxv3
