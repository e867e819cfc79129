// What the block devices call of parts not built yet; each stand-in lives in
// a `*_standin.cc` file of this folder and goes when its part lands.
#pragma once

#include "bd.h"

namespace ncxv3
{

// Full FTL up and down (bd_ftl_standin.cc).
int upgrade_to_full_ftl(fmm_bdev *dev);
// To limited (2), detached (3) or stopping (5); 0 and nothing done unless the
// device is ready or admin offline.
int downgrade_to_limited_ftl(fmm_bdev *dev, u32 state);
// Management module 2, the zone's management requests and its reports.
int ftl_mgmt_fn(u64 addr, u64 len, int compat);
int fmm_bdev_set_offline_mode(fmm_bdev *dev);
int mark_schan_bad_in_zone(u32 dev_id, u32 zone_index, s32 loc[2]);
int fmm_cdev_ioctl(struct inode *ino, struct file *f, unsigned int cmd, unsigned long arg);
// The device's statistics record.
int bdev_init_stats(fmm_bdev *dev);
void bdev_deinit_stats(fmm_bdev *dev);

} // namespace ncxv3
