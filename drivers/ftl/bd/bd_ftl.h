// The full-FTL upgrade of a zone's device and the downgrade back to limited,
// detached or stopping.
#pragma once

#include "bd.h"

namespace ncxv3
{

// 0, or a negative errno with the device left limited and no instance.
int upgrade_to_full_ftl(fmm_bdev *dev);
// To limited (2), detached (3) or stopping (5); 0 and nothing done unless the
// device is ready or admin offline.
int downgrade_to_limited_ftl(fmm_bdev *dev, u32 state);
int post_attach_initializations(fmm_bdev *dev);
void post_attach_deinitializations(fmm_bdev *dev);
int bdev_deinit_full_ftl(fmm_bdev *dev);
// Available pools, which set the number of sector-granular write contexts.
int calculate_available_pools(fmm_bdev *dev);
int bdev_rusage_cache_init(fmm_bdev *dev);
void bdev_rusage_cache_fini(fmm_bdev *dev);
// Until every command context the device took is back.
void wait_for_pending(fmm_bdev *dev);

} // namespace ncxv3
