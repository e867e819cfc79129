// A zone's management character device, the FTL's management request
// (module 2) and the scheduler's mark-subchannel-bad callback.
#pragma once

#include "bd.h"
#include "bd_mgmt_ioctl.h"

namespace ncxv3
{

int fmm_cdev_ioctl(struct inode *ino, struct file *f, unsigned int cmd, unsigned long arg);
int ftl_mgmt_fn(u64 addr, u64 len, int compat);
// Ready to admin offline: 0; -EEXIST when offline already; -EINVAL otherwise.
int fmm_bdev_set_offline_mode(fmm_bdev *dev);
int mark_schan_bad_in_zone(u32 dev_id, u32 zone_index, s32 loc[2]);
// The defaults and checks of a format request; 0 or -EINVAL.
int process_format_params(fmm_bdev *dev, prepare_params *p);
// Admin offline, online and the format, as the ioctls run them (the
// caller holds the device; the format exclusive).
int fmm_bdev_admin_online(fmm_bdev *dev);
// Application data: `in_kernel` says where the request's buffer is.
int fmm_bdev_ioctl_access_app_data(fmm_bdev *dev, app_data_req *r, int in_kernel);
int fmm_bdev_do_prepare_k(fmm_bdev *dev, prepare_params *p);
// The verify of clear and purge: adds what is not erased to the record.
void fmm_admin_verify_erase_all(fmm_bdev *dev, admin_result *a);

} // namespace ncxv3
