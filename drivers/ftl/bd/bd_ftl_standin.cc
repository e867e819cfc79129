// Stand-in for the full-FTL upgrade and downgrade, the zone's management
// requests (module 2), the device's statistics record and its reports, until
// they are built. The upgrade a zone announcement runs is refused, so every
// device stays limited; the management request "up" brings the zone's FTL
// instance up (basic and full stage) and makes the device ready, "down" takes
// it back to limited, "prepare" formats a limited zone. A column the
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
// The largest request the stand-in's devices take.
constexpr u32 standin_max_io = 1u << 20;

void ftl_down(fmm_bdev *dev)
{
    ftl_instance *fi = dev->fi;
    btu_fseg_deinit_thread(fi);
    qftl_deinit_write(fi);
    qftl_trigger_metalog_commit_and_sync(fi, 1, 1);
    qftl_map_dump(fi);
    qftl_deinit_full_ftl(fi);
    qftl_unregister_force_commit_callback(fi);
    qftl_deinit_basic_ftl(fi, &dev->zp, 1);
    dev->fi = nullptr;
}

// The caller holds the device exclusive.
int ftl_up(fmm_bdev *dev)
{
    u64 bs, ss, ls, abs;
    u32 raid, hdr, spare, rsv, api, dattr;
    int rc = 0;
    ftl_instance *fi =
        qftl_init_basic_ftl(nullptr, dev->dbg, dev->zone, &dev->zp, &bs, &ss, &ls, &abs, &raid,
                            &hdr, &spare, &rc, nullptr, nullptr, &rsv, &api, 0, &dattr);
    if (!fi) return rc ? rc : -EIO;
    // A failed start is no orderly stop: the next start must still see
    // whatever unclean stop came before.
    if ((rc = qftl_init_full_ftl(fi, &dev->zp, nullptr, nullptr))) {
        qftl_deinit_basic_ftl(fi, &dev->zp, 0);
        return rc;
    }
    if ((rc = bd_split_init(dev, standin_max_io))) {
        dev->fi = fi;
        ftl_down(dev);
        return rc;
    }
    dev->fi = fi;
    dev->block_size = (u32)bs;
    dev->sector_size = (u32)ss;
    dev->user_capacity = ls;
    dev->reserved_tail = rsv;
    os_queue_ops(dev);
    WRITE_ONCE(dev->state, FMM_BDEV_READY);
    set_capacity(dev->disk, fmm_bdev_capacity(dev));
    return 0;
}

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
        rc = dev->fi ? -EBUSY : ftl_up(dev);
    } else {
        rc = dev->fi ? downgrade_to_limited_ftl(dev, FMM_BDEV_LIMITED) : -ENOENT;
    }
    release_exclusive(dev);
    return rc;
}

// Stand-in paths end what reaches them; the device drains before its FTL
// goes.
void drain(fmm_bdev *dev)
{
    while (atomic_read(&dev->io_count) != 0)
        wait_event_timeout(dev->drain_wq, atomic_read(&dev->io_count) == 0, 1);
}
} // namespace

int upgrade_to_full_ftl(fmm_bdev *)
{
    return -EOPNOTSUPP;
}

int downgrade_to_limited_ftl(fmm_bdev *dev, u32 state)
{
    const u32 st = READ_ONCE(dev->state);
    if (st != FMM_BDEV_READY && st != FMM_BDEV_OFFLINE) return 0;
    WRITE_ONCE(dev->state, state);
    drain(dev);
    if (dev->fi) ftl_down(dev);
    bd_split_deinit(dev);
    set_capacity(dev->disk, 0);
    return 0;
}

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
