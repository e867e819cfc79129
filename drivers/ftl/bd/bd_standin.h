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

// Hand-off (bd_handoff_standin.cc): 0 when queued, -EBUSY when no node is
// free (the submitter then runs the request itself).
int do_handoff_enqueue(fmm_bdev *dev, bio *b);

// SCSI adapter (bd_scsi_standin.cc).
void *vmk_scsi_adapter_alloc(void);
void vmk_scsi_adapter_free(void *adapter);
int tsr_add_scsi_path(block_major_record *rec, u32 slot);
int tsr_remove_scsi_path(block_major_record *rec, u32 slot);
void ncxlnx_block_init_done(int major);

} // namespace ncxv3
