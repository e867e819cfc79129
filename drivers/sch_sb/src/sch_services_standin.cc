// Stand-ins for the services the bring-up calls, until their parts land:
// each keeps its contract in the smallest way (what it allocates it frees,
// what it starts it stops) and can be made to fail through the fault point
// of its own name.
#include <cstring>

#include "plat/fault.h"
#include "plat/kernel.h"

#include "proc_reg.h"
#include "sch_init.h"
#include "sch_services.h"

namespace ncxv3
{

// A first cut of submission: the group counts rung as they stand.
int ndm_submit_sb(superbuf *sb, zone_desc *zone, u32)
{
    sb->hdr.zone = zone;
    const u16 *n = sb->hdr.cmd_cnt;
    if (n[1] > sbe_group_max[1]) return -EINVAL;
    const u64 db = (u64)n[0] << 32 | (u64)n[1] << 40 | (u64)n[2] << 49;
    return submit_superbuf(zone->dev->sb_pool, sb, db);
}


void dpt_op_credit_set_reset(dev_instance *, int) {}
void ndm_power_credit_set_perf_threshold(dev_instance *, u32) {}


} // namespace ncxv3
