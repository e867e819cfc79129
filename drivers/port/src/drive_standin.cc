// Stand-in for submodule `D` ("ncxdrive") until the block devices exist. It
// answers the FTL's management requests (module 2) as the block device's
// per-zone requests will: format a zone, bring its FTL instance up (the
// basic and the full stage) and take it down, keeping the instance per
// zone. A column the bad-block unit reports failed goes to the zone's
// instance. Tests make its load fail through the fault point
// "fmm_module_init".
#include <cstring>

#include "fmm_debug.h"
#include "fmm_log.h"
#include "fmm_mgmt.h"
#include "ncxv3.h"
#include "plat/cred.h"
#include "plat/fault.h"
#include "plat/uaccess.h"
#include "btu_aseg.h"
#include "btu_die.h"
#include "btu_full.h"
#include "qftl_facade.h"
#include "port_card.h"
#include "qftl_btu.h"
#include "sch_init.h"

namespace ncxv3
{

namespace
{
struct zone_slot {
    ftl_instance *fi;
    ndm_zone_params zp; // as the instance was brought up with
    // The block device's debug feature ("ncxdrive" + zone): the instance
    // logs there and its registers hang off it.
    ncxcommon::debugctrl *dbg;
};

// The feature with its ring of log lines: 0, or the error with nothing left.
int feature_up(zone_slot *s, zone_desc *zone, u32 drive, u32 index)
{
    char name[19];
    snprintf(name, sizeof(name), "ncxdrive%s", s->zp.name);
    const port_card *card = zone->dev->card;
    int rc = ncxcommon::fmmdebug_register_impl(name, 16, ncxcommon::default_severity,
                                               (int)(drive * 3 + index + 1), &s->dbg,
                                               "$Rev: 59359 $", card ? card->oem.vendor : "");
    if (rc) {
        printk("error initializing debug framework %d", rc);
        return rc;
    }
    if ((rc = ncxcommon::fmmdebug_init_dbuf(s->dbg, 0x400000))) {
        ncxcommon::fmmdebug_unregister(s->dbg);
        s->dbg = nullptr;
    }
    return rc;
}

void feature_down(zone_slot *s)
{
    if (!s->dbg) return;
    ncxcommon::fmmdebug_deinit_dbuf(s->dbg);
    ncxcommon::fmmdebug_unregister(s->dbg);
    s->dbg = nullptr;
}

zone_slot *slots[NDM_MAX_DRIVES][NDM_MAX_ZONES];
semaphore slots_sem;
bool registered;

// A zone stop in the block device's order, as far as its parts exist: the
// erase thread first, then the writers, the metadata log's last commit and
// the map nodes, the full stage, the force-commit callback, the basic
// stage.
void slot_down(zone_slot *&s)
{
    btu_fseg_deinit_thread(s->fi);
    qftl_deinit_write(s->fi);
    qftl_trigger_metalog_commit_and_sync(s->fi, 1, 1);
    qftl_map_dump(s->fi);
    qftl_deinit_full_ftl(s->fi);
    qftl_unregister_force_commit_callback(s->fi);
    qftl_deinit_basic_ftl(s->fi, &s->zp, 1);
    feature_down(s);
    kfree(s);
    s = nullptr;
}

// The zone named `name` among the drives up now, with its parameters.
zone_desc *find_zone(const char *name, ndm_zone_params *zp, u32 *drive, u32 *index)
{
    for (u32 d = 0; d < NDM_MAX_DRIVES; d++) {
        dev_instance *dev = initialised_dev_instances[d];
        if (!dev) continue;
        for (u32 z = 0; z < NDM_MAX_ZONES && z < (u32)dev->num_zones; z++) {
            zone_desc *zone = dev->zones[z];
            if (!zone || ndm_get_zone_params(zone, zp)) continue;
            if (strncmp(zp->name, name, sizeof(zp->name)) != 0) continue;
            *drive = d;
            *index = z;
            return zone;
        }
    }
    return nullptr;
}

int zone_request(const ftl_mgmt_request &r)
{
    auto *zp = static_cast<ndm_zone_params *>(kzalloc(sizeof(ndm_zone_params), GFP_KERNEL));
    if (!zp) return -ENOMEM;
    u32 d = 0, z = 0;
    int rc = 0;
    down(&slots_sem);
    zone_desc *zone = find_zone(r.zone, zp, &d, &z);
    zone_slot *&slot = slots[d][z];
    if (!zone) {
        rc = -ENODEV;
    } else if (r.op == FTL_MGMT_OP_PREPARE) {
        // A zone with its instance up is not in the limited state.
        rc = slot ? -EBUSY : qftl_btu_prepare(nullptr, zone->dev->feature, zone, zp, &r.prepare);
    } else if (r.op == FTL_MGMT_OP_UP) {
        if (slot) {
            rc = -EBUSY;
        } else {
            auto *s = static_cast<zone_slot *>(kzalloc(sizeof(zone_slot), GFP_KERNEL));
            if (!s) {
                rc = -ENOMEM;
            } else {
                s->zp = *zp;
                u64 bs, ss, ls, abs;
                u32 raid, hdr, spare, rsv, api, dattr;
                rc = feature_up(s, zone, d, z);
                if (!rc)
                    s->fi = qftl_init_basic_ftl(nullptr, s->dbg, zone, &s->zp, &bs, &ss, &ls,
                                                &abs, &raid, &hdr, &spare, &rc, nullptr,
                                                nullptr, &rsv, &api, 0, &dattr);
                // A failed start is no orderly stop: the next start must
                // still see whatever unclean stop came before.
                if (s->fi && (rc = qftl_init_full_ftl(s->fi, &s->zp, nullptr, nullptr))) {
                    qftl_deinit_basic_ftl(s->fi, &s->zp, 0);
                    s->fi = nullptr;
                }
                if (s->fi) {
                    slot = s;
                } else {
                    feature_down(s);
                    kfree(s);
                }
            }
        }
    } else {
        if (!slot) {
            rc = -ENOENT;
        } else {
            slot_down(slot);
        }
    }
    up(&slots_sem);
    kfree(zp);
    return rc;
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

// The scheduler shuts a drive down (card removed, drive reconfigured,
// module unloaded): its zones' instances go first, while their zone and the
// drive's registers they hang off still stand.
int zone_cleanup(zone_desc *, u32 drive_id, u32 zone_index)
{
    if (drive_id >= NDM_MAX_DRIVES || zone_index >= NDM_MAX_ZONES) return 0;
    down(&slots_sem);
    zone_slot *&s = slots[drive_id][zone_index];
    if (s) slot_down(s);
    up(&slots_sem);
    return 0;
}

bool cleanup_registered;

// The bad-block unit gave up on a column of a DU (its timer, through the
// scheduler, which holds its callback lock: taken before slots_sem, never
// after). The zone's instance takes the column out of service; with none up
// the timer is told -ENODEV and asks again later. The location comes from
// the card path: checked against the zone as its instance sees it.
int mark_schan_bad(u32 drive_id, u32 zone_index, s32 loc[2])
{
    if (drive_id >= NDM_MAX_DRIVES || zone_index >= NDM_MAX_ZONES || !loc) return -EINVAL;
    down(&slots_sem);
    zone_slot *s = slots[drive_id][zone_index];
    int rc;
    if (!s) {
        rc = -ENODEV;
    } else if (loc[0] < 0 || (u32)loc[0] >= s->fi->pool_count || (u32)loc[0] >= s->zp.num_dus ||
               loc[1] < 0 || (u64)loc[1] >= s->zp.cols || loc[1] >= 16) {
        rc = -EINVAL;
    } else {
        rc = qftl_btu_mark_subchannel_bad(s->fi, (u32)loc[0], 1u << loc[1]);
    }
    up(&slots_sem);
    return rc;
}
bool schan_bad_registered;

void take_all_down()
{
    down(&slots_sem);
    for (auto &drive : slots)
        for (zone_slot *&s : drive)
            if (s) slot_down(s);
    up(&slots_sem);
}
} // namespace

ftl_instance *fmm_zone_instance(const char *zone)
{
    ftl_instance *fi = nullptr;
    down(&slots_sem);
    for (auto &drive : slots)
        for (zone_slot *s : drive)
            if (s && !strncmp(s->zp.name, zone, sizeof(s->zp.name))) fi = s->fi;
    up(&slots_sem);
    return fi;
}

int fmm_module_init(void)
{
    if (plat::fault_hit("fmm_module_init")) return -EIO;
    sema_init(&slots_sem, 1);
    int rc = ndm_register_cleanup_callback(zone_cleanup);
    if (rc) return rc;
    cleanup_registered = true;
    rc = ndm_register_mark_schan_bad_callback(mark_schan_bad);
    schan_bad_registered = rc == 0;
    if (!rc) rc = ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_FTL, ftl_mgmt_fn);
    registered = rc == 0;
    if (rc) {
        if (schan_bad_registered) ndm_unregister_mark_schan_bad_callback(mark_schan_bad);
        schan_bad_registered = false;
        ndm_unregister_cleanup_callback(zone_cleanup);
        cleanup_registered = false;
    }
    return rc;
}

void fmm_module_exit(void)
{
    if (registered) ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_FTL, ftl_mgmt_fn);
    registered = false;
    // Before the instances go: no report may find one half taken down.
    if (schan_bad_registered) ndm_unregister_mark_schan_bad_callback(mark_schan_bad);
    schan_bad_registered = false;
    take_all_down();
    if (cleanup_registered) ndm_unregister_cleanup_callback(zone_cleanup);
    cleanup_registered = false;
}

} // namespace ncxv3
