// What the block devices call of parts not built yet; each stand-in lives in
// a `*_standin.cc` file of this folder and goes when its part lands.
#pragma once

#include "bd.h"
#include "bd_ftl.h"

namespace ncxv3
{

// Management module 2, the zone's management requests and its reports.
int ftl_mgmt_fn(u64 addr, u64 len, int compat);
int fmm_bdev_set_offline_mode(fmm_bdev *dev);
int mark_schan_bad_in_zone(u32 dev_id, u32 zone_index, s32 loc[2]);
int fmm_cdev_ioctl(struct inode *ino, struct file *f, unsigned int cmd, unsigned long arg);
// The device's statistics record.
int bdev_init_stats(fmm_bdev *dev);
void bdev_deinit_stats(fmm_bdev *dev);

} // namespace ncxv3
