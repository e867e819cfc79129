// Stand-in: the diagnostics helpers of the drive that the statistics
// registers call, over the stand-in records of sch_core_standin.h. They go
// when the drive's diagnostics statistics land.
#include "sch_stats.h"

namespace ncxv2
{

void diags_one_du_collate(sch_stats_dev *dev, u32 du, u64 *buf)
{
    sch_mdb *m = du < dev->ndus ? dev->dus[du] : nullptr;
    sch_zone_st *zs = m && m->zone < dev->nzones ? dev->zones[m->zone] : nullptr;
    if (!m || !zs || !dev->osp || m->du >= 64) return;
    const u32 cols = zs->cols < SCH_ST_MAX_COLS ? zs->cols : SCH_ST_MAX_COLS;
    for (u32 c = 0; c < cols; c++) {
        const sch_du_col &pc = zs->du_cols[m->du][c];
        // Positions the buffer has no room for are left out.
        if (pc.msl >= 16 || pc.subchannel >= 4 || pc.die >= 4) continue;
        for (u32 half = 0; half < 2; half++) {
            const u32 s = dev->msl_slices[pc.msl][half];
            if (s >= SCH_ST_SLICES) continue;
            for (u32 k = 0; k < 3; k++)
                for (u32 v = 0; v < 16; v++)
                    buf[(((s * 4 + pc.subchannel) * 4 + pc.die) * 3 + k) * 16 + v] +=
                        dev->osp[du].v[c][k][v];
        }
    }
}

u32 diags_get_power_on_mins(sch_stats_dev *dev)
{
    return dev->diags.power_on_mins;
}

} // namespace ncxv2
