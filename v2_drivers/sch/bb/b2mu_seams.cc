// What the manager calls of parts that are not here yet: the NOR re-layout
// and the FTL's mark-subchannel-bad callback. Each goes when its owner
// lands.
#include "b2mu_v2.h"

namespace ncxv2
{

b2mu_recover_fn ndm_mark_schan_bad_hook;

int migrate_b2mu_pemu_stats_v0v1(enor_handle, const enor_part_params *, u8 *, u64, u64)
{
    // Claiming a layout the table is not in would misplace every mark.
    return -EOPNOTSUPP;
}

int ndm_call_mark_schan_bad_callback(void *dev, int slice, int channel, int subchannel)
{
    b2mu_recover_fn fn = READ_ONCE(ndm_mark_schan_bad_hook);
    return fn ? fn(dev, slice, channel, subchannel) : 0;
}

} // namespace ncxv2
