// Stand-in for the zone's management requests (module 2), the device's
// statistics record and its reports, until they are built. The management
// request "up" runs the full-FTL upgrade, "down" the downgrade to limited,
// "prepare" formats a limited zone. A column the
// bad-block unit reports failed goes to the zone's instance.
#include <cstring>

#include "bd.h"
#include "bd_standin.h"
#include "btu_die.h"
#include "btu_full.h"
#include "fmm_log.h"
#include "fmm_mgmt.h"
#include "ftl_mgmt_req.h"
#include "ncxv3.h"
#include "plat/cred.h"
#include "plat/mem.h"
#include "plat/uaccess.h"
#include "qftl_access.h"
#include "qftl_btu.h"
#include "qftl_facade.h"
#include "sch_init.h"
#include "ndm_dev.h"

namespace ncxv3
{

namespace
{
// The device of the zone named `name`, held exclusive; -ENODEV or -EBUSY.
int zone_dev(const char *name, fmm_bdev **out)
{
    int rc = -ENODEV;
    fgst_get();
    for (fmm_bdev *dev : ftl_gst.devs) {
        if (!dev || strncmp(dev->zp.name, name, sizeof(dev->zp.name)) != 0) continue;
        rc = take_exclusive(dev);
        if (!rc) *out = dev;
        break;
    }
    fgst_put();
    return rc;
}

int zone_request(const ftl_mgmt_request &r)
{
    fmm_bdev *dev = nullptr;
    int rc = zone_dev(r.zone, &dev);
    if (rc) return rc;
    if (r.op == FTL_MGMT_OP_PREPARE) {
        rc = dev->fi ? -EBUSY
                     : qftl_btu_prepare(nullptr, dev->zone->dev->feature, dev->zone, &dev->zp,
                                        &r.prepare);
    } else if (r.op == FTL_MGMT_OP_UP) {
        // A zone the announcement brought up already is up.
        if (dev->fi)
            rc = READ_ONCE(dev->state) == FMM_BDEV_READY ? 0 : -EBUSY;
        else if (!(rc = upgrade_to_full_ftl(dev)))
            set_capacity(dev->disk, fmm_bdev_capacity(dev));
    } else {
        rc = dev->fi ? downgrade_to_limited_ftl(dev, FMM_BDEV_LIMITED) : -ENOENT;
    }
    release_exclusive(dev);
    return rc;
}

} // namespace

int ftl_mgmt_fn(u64 addr, u64 len, int)
{
    if (len != sizeof(ftl_mgmt_request)) return -EINVAL;
    ftl_mgmt_request r;
    if (copy_from_user(&r, (const void __user *)(uintptr_t)addr, sizeof(r))) return -EFAULT;
    r.zone[sizeof(r.zone) - 1] = 0;
    if (r.version != FTL_MGMT_VERSION || r.op < FTL_MGMT_OP_PREPARE || r.op > FTL_MGMT_OP_DOWN)
        return -EINVAL;
    // Every request changes the zone.
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    return zone_request(r);
}

int fmm_bdev_set_offline_mode(fmm_bdev *dev)
{
    const u32 st = READ_ONCE(dev->state);
    if (st == FMM_BDEV_OFFLINE) return -EEXIST;
    if (st != FMM_BDEV_READY) return -EINVAL;
    WRITE_ONCE(dev->state, FMM_BDEV_OFFLINE);
    return 0;
}

// The bad-block unit gave up on a column of a DU (its timer, through the
// scheduler, which holds its callback lock). The zone's instance takes the
// column out of service; with none up, or the device busy coming up or
// going down, the timer is told -ENODEV and asks again later. The location
// comes from the card path: checked against the zone as its instance sees
// it.
int mark_schan_bad_in_zone(u32 dev_id, u32 zone_index, s32 loc[2])
{
    if (dev_id >= NDM_MAX_DRIVES || zone_index > 1 || !loc) return -EINVAL;
    fgst_get();
    fmm_bdev *dev = ftl_gst.devs[dev_id * 2 + zone_index];
    const bool held = dev && try_dev_read_lock(&dev->ref) == 0;
    fgst_put();
    if (!held) return -ENODEV;
    int rc;
    if (!dev->fi) {
        rc = -ENODEV;
    } else if (loc[0] < 0 || (u32)loc[0] >= dev->fi->pool_count || (u32)loc[0] >= dev->zp.num_dus ||
               loc[1] < 0 || (u64)loc[1] >= dev->zp.cols || loc[1] >= 16) {
        rc = -EINVAL;
    } else {
        rc = qftl_btu_mark_subchannel_bad(dev->fi, (u32)loc[0], 1u << loc[1]);
    }
    fmm_bdev_unhold(dev);
    return rc;
}

int fmm_cdev_ioctl(struct inode *, struct file *, unsigned int, unsigned long)
{
    return -ENOTTY;
}

int bdev_init_stats(fmm_bdev *dev)
{
    dev->stats = static_cast<bdev_stats *>(kzalloc(sizeof(bdev_stats), GFP_KERNEL));
    return dev->stats ? 0 : -ENOMEM;
}

void bdev_deinit_stats(fmm_bdev *dev)
{
    kfree(dev->stats);
    dev->stats = nullptr;
}

ftl_instance *fmm_zone_instance(const char *zone)
{
    ftl_instance *fi = nullptr;
    fgst_get();
    for (fmm_bdev *dev : ftl_gst.devs)
        if (dev && !strncmp(dev->zp.name, zone, sizeof(dev->zp.name))) fi = dev->fi;
    fgst_put();
    return fi;
}

} // namespace ncxv3
