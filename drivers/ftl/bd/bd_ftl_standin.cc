// Stand-in for the zone requests the tools sent through management module
// 2 before the zone's management device: "up" runs the full-FTL upgrade,
// "down" the downgrade to limited, "prepare" formats a limited zone. Goes
// once the tests and tools that send them use the management device.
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
        else if (!(rc = upgrade_to_full_ftl(dev))) {
            set_capacity(dev->disk, fmm_bdev_capacity(dev));
            // The way down took the disk from the host: it comes back.
            if (dev->disk) add_disk(dev->disk);
        }
    } else {
        rc = dev->fi ? downgrade_to_limited_ftl(dev, FMM_BDEV_LIMITED) : -ENOENT;
    }
    release_exclusive(dev);
    return rc;
}

} // namespace

int ftl_zone_request_standin(u64 addr, u64 len, int)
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
