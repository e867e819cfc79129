// Submodule `D` ("ncxdrive"): its entry and exit, the device table, the
// per-device reference lock, the outstanding-I/O count, and the devices'
// creation and removal as the scheduler announces and retires zones.
#include <cstring>

#include "bd.h"
#include "bd_standin.h"
#include "scsi_adapter_bd.h"
#include "btu_segh.h"
#include "dpp_utils.h"
#include "fmm_log.h"
#include "fmm_mgmt.h"
#include "ncxv3.h"
#include "plat/fault.h"
#include "plat/mem.h"
#include "rate_ctl.h"
#include "port_card.h"
#include "qftl_facade.h"
#include "qns.h"
#include "sb_mgmt.h"
#include "sch_init.h"

namespace ncxv3
{

// Its lock guards the device table, open_files and closing. The stop flag is read without the
// lock, hence the READ_ONCE and WRITE_ONCE around it.
ftl_global_state ftl_gst;
semaphore major_sem;
u64 module_load_time;
// Cleared by fmm_module_init when the cycle timer reads 0.
int enable_polling;

namespace
{
// Cleanups still running. remove_all_devices raises it before each start and waits for it to
// return to 0.
atomic_t thread_sync;
wait_queue_head_t thread_sync_wq;

// Registration steps done, undone in reverse.
enum : u32 {
    REG_COMP = 1u << 0,
    REG_INIT = 1u << 1,
    REG_CLEANUP = 1u << 2,
    REG_MGMT = 1u << 3,
    REG_STATUS = 1u << 4,
    REG_REBOOT = 1u << 5,
    REG_OFFLINE = 1u << 6,
    REG_SCHAN = 1u << 7,
};
// Set back to 0 after each unregister_all, so that no callback is unregistered twice.
u32 reg_done;

int zone_init_cb(zone_desc *zone, u32 dev_id, u32 zone_index, void *ctx, int changed)
{
    return add_one_device(zone, dev_id, zone_index, ctx, changed);
}

void unregister_all(u32 done)
{
    if (done & REG_SCHAN) ndm_unregister_mark_schan_bad_callback(mark_schan_bad_in_zone);
    if (done & REG_OFFLINE) ndm_unregister_offline_callback(fmm_bdev_offline_callback);
    if (done & REG_REBOOT) unregister_reboot_notifier(&ftl_gst.reboot_nb);
    if (done & REG_MGMT) ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_FTL, ftl_mgmt_fn);
    if (done & REG_STATUS) ndm_unregister_ftl_zone_status_callback(get_zone_status);
    if (done & REG_CLEANUP) ndm_unregister_cleanup_callback(remove_one_device);
    if (done & REG_INIT) ndm_unregister_init_callback(zone_init_cb);
    if (done & REG_COMP) ndm_unregister_init_comp_callback(dev_init_complete);
}

// Does nothing without a debug handle, which is also the state a failed feature_up leaves.
void feature_down(fmm_bdev *dev)
{
    if (!dev->dbg) return;
    ncxcommon::fmmdebug_deinit_dbuf(dev->dbg);
    ncxcommon::fmmdebug_unregister(dev->dbg);
    dev->dbg = nullptr;
}

// Everything a device owns, then the device.
void free_device(fmm_bdev *dev)
{
    // Undoes the bring-up of add_one_device in reverse order: block device, statistics, then the
    // debug handle.
    os_block_device_deinit(dev);
    bdev_deinit_stats(dev);
    feature_down(dev);
    kfree(dev);
}

// The last of the holders and of the I/O that could still reach an
// orphaned device lets it go.
void free_orphan(fmm_bdev *dev)
{
    // A request that read the device as running before it was orphaned
    // drops its count without a wake-up: look every tick as well.
    while (atomic_read(&dev->io_count) != 0)
        (void)wait_event_timeout(dev->drain_wq, atomic_read(&dev->io_count) == 0, 1);
    spin_lock(&dev->ref.lock); // the last request's wake-up is over
    spin_unlock(&dev->ref.lock);
    free_device(dev);
}

// Either both steps succeed or the handle is null again, so a caller has nothing to undo after a
// failure.
int feature_up(fmm_bdev *dev, u32 dev_id, u32 zone_index)
{
    char name[19];
    // The buffer leaves 10 characters for the zone name after the 8 of the prefix; snprintf cuts
    // off a longer one.
    snprintf(name, sizeof(name), "ncxdrive%s", dev->zp.name);
    const port_card *card = dev->zone && dev->zone->dev ? dev->zone->dev->card : nullptr;
    int rc = ncxcommon::fmmdebug_register_impl(name, 16, ncxcommon::default_severity,
                                               (int)(dev_id * 3 + zone_index + 1), &dev->dbg,
                                               "$Rev: 59359 $", card ? card->oem.vendor : "");
    if (rc) {
        printk("error initializing debug framework %d", rc);
        dev->dbg = nullptr;
        return rc;
    }
    if ((rc = ncxcommon::fmmdebug_init_dbuf(dev->dbg, 0x400000))) {
        ncxcommon::fmmdebug_unregister(dev->dbg);
        dev->dbg = nullptr;
    }
    return rc;
}
} // namespace

// ---- reference lock

int try_dev_read_lock(tsr_ref_lock *l)
{
    // The count has three kinds of value: 0 is free, a positive number counts the shared holders,
    // and -1 is one exclusive holder. Nobody waits for the lock here; a refused caller gets -EBUSY
    // and decides itself whether to retry.
    spin_lock(&l->lock);
    int rc = 0;
    if (l->count == -1)
        rc = -EBUSY;
    else
        l->count++;
    spin_unlock(&l->lock);
    return rc;
}

void dev_read_unlock(tsr_ref_lock *l)
{
    spin_lock(&l->lock);
    const bool ok = l->count >= 1;
    if (ok) l->count--;
    spin_unlock(&l->lock);
    // Asserted after the spinlock is dropped, so a failing check does not leave it held.
    FMM_ASSERT(ok);
}

// The caller must already hold a shared reference, and it must be the sole one: 1 becomes -1,
// while at 2 the call fails and the caller keeps its shared reference.
int try_upgrade_to_dev_write_lock(tsr_ref_lock *l)
{
    spin_lock(&l->lock);
    int rc = -EBUSY;
    if (l->count == 1) {
        l->count = -1;
        rc = 0;
    }
    spin_unlock(&l->lock);
    return rc;
}

// Goes from -1 straight to 1, without passing 0, so no one else can become exclusive in between.
void downgrade_to_dev_read_lock(tsr_ref_lock *l)
{
    spin_lock(&l->lock);
    const bool ok = l->count == -1;
    if (ok) l->count = 1;
    spin_unlock(&l->lock);
    FMM_ASSERT(ok);
}

// Takes the count from 0 to 1 to -1. If another holder is present or arrives between the two
// steps, the reference is given back and nothing has changed.
int take_exclusive(fmm_bdev *dev)
{
    if (try_dev_read_lock(&dev->ref)) return -EBUSY;
    if (try_upgrade_to_dev_write_lock(&dev->ref) == 0) return 0;
    dev_read_unlock(&dev->ref);
    return -EBUSY;
}

void release_exclusive(fmm_bdev *dev)
{
    downgrade_to_dev_read_lock(&dev->ref);
    dev_read_unlock(&dev->ref);
}

// Drops a shared reference and frees an orphaned device with the last one.
// cleanup_one_device_thread_fn sets the orphan flag and reads the count under this same lock, so
// exactly one of the two sees count 0 with the flag set. Freeing can wait for I/O, so callers must
// not hold a spinlock.
void fmm_bdev_unhold(fmm_bdev *dev)
{
    spin_lock(&dev->ref.lock);
    const bool ok = dev->ref.count >= 1;
    if (ok) dev->ref.count--;
    const bool last = ok && dev->ref.count == 0 && dev->orphan;
    spin_unlock(&dev->ref.lock);
    FMM_ASSERT(ok);
    if (last) free_orphan(dev);
}

// ---- registry

void fgst_get(void)
{
    // Where both locks are needed, this one is taken first and a device's ref.lock inside it; the
    // reverse order could deadlock.
    spin_lock(&ftl_gst.lock);
}

void fgst_put(void)
{
    spin_unlock(&ftl_gst.lock);
}

// Takes neither the table lock nor a reference, so the caller must have another guarantee that the
// device stays.
fmm_bdev *get_fmm_bdev_obj(int index)
{
    if (index < 0 || index >= FTL_MAX_DEVS) return nullptr;
    return READ_ONCE(ftl_gst.devs[index]);
}

// On success the caller holds a shared reference and drops it with fmm_bdev_unhold. On failure
// *out is not written.
int fmm_bdev_get(int dev_id, int zone_id, fmm_bdev **out)
{
    // Each drive owns two neighbouring slots: drive 3, zone 1 is slot 7.
    const int idx = dev_id * 2 + zone_id;
    if (dev_id < 0 || zone_id < 0 || idx > FTL_MAX_DEVS - 1) {
        FMM_ERR(nullptr, "Invalid dev_id %d and zone_id %d.", dev_id, zone_id);
        return -EINVAL;
    }
    fgst_get();
    fmm_bdev *dev = ftl_gst.devs[idx];
    int rc = -ENODEV;
    // Taken while the table lock is held, since otherwise the device could be removed and freed
    // between the lookup and the reference.
    if (dev) rc = try_dev_read_lock(&dev->ref);
    fgst_put();
    if (rc == -EBUSY)
        FMM_ERR(nullptr, "Device is busy for dev_id %d and zone_id %d", dev_id, zone_id);
    else if (rc == -ENODEV)
        FMM_ERR(nullptr, "Trying to access non-exist Device with dev_id %d and zone_id %d.", dev_id,
                zone_id);
    else
        *out = dev;
    return rc;
}

// Finds the device of a character major for an open file. Null means no match, a busy device or a
// module about to close. A success must be paired with fmm_bdev_file_closed, which drops both the
// file count and the reference.
fmm_bdev *os_major_to_locked_dev(int major)
{
    fmm_bdev *found = nullptr;
    fgst_get();
    for (fmm_bdev *dev : ftl_gst.devs) {
        if (ftl_gst.closing || !dev || dev->chr_major != major) continue;
        if (try_dev_read_lock(&dev->ref) == 0) found = dev;
        break;
    }
    // Counted in the same locked section that tested `closing`, so fmm_module_quiesce either sees
    // this file or has already shut it out.
    if (found) ftl_gst.open_files++;
    fgst_put();
    return found;
}

void fmm_bdev_file_closed(fmm_bdev *dev)
{
    fgst_get();
    ftl_gst.open_files--;
    fgst_put();
    // This may free an orphaned device, so it comes last and dev must not be used afterwards.
    fmm_bdev_unhold(dev);
}

// ---- I/O counting

int bd_inc_io_count(fmm_bdev *dev, bio *b)
{
    // The count is raised even when -ENODEV is returned, so a refused request needs its
    // bd_dec_io_count too. Internal requests still pass while the device is stopping.
    atomic_inc(&dev->io_count);
    if (READ_ONCE(dev->state) == FMM_BDEV_STOPPING && !(b->bi_flags & BIO_FTL_INTERNAL))
        return -ENODEV;
    return 0;
}

void bd_dec_io_count(fmm_bdev *dev)
{
    // Read before the drop: once the count is 0 a waiter may free the device.
    const bool stopping = READ_ONCE(dev->state) == FMM_BDEV_STOPPING || READ_ONCE(dev->orphan);
    // Running devices skip the lock. The device is not touched after the decrement, because from
    // then on it may be gone.
    if (!stopping) {
        atomic_dec(&dev->io_count);
        return;
    }
    // The drop and the wake-up under the lock the freeing waiter takes last.
    spin_lock(&dev->ref.lock);
    if (atomic_dec_and_test(&dev->io_count)) wake_up_all(&dev->drain_wq);
    spin_unlock(&dev->ref.lock);
}

// ---- devices

int add_one_device(zone_desc *zone, u32 dev_id, u32 zone_index, void *, int config_changed)
{
    // Brings up the device of an announced zone, or takes an existing one through the same steps
    // again. A negative result has two meanings: after `undo` a new device is gone, but if just
    // the full bring-up failed, the device stays in the table with limited function.
    if (dev_id >= NDM_MAX_DRIVES || zone_index > 1) return -EINVAL;
    const int idx = (int)(dev_id * 2 + zone_index);
    // Allocated before the table lock because GFP_KERNEL may sleep, which is not allowed under a
    // spinlock. If the slot turns out to be filled, the spare is freed further down.
    fmm_bdev *fresh = static_cast<fmm_bdev *>(kzalloc(sizeof(fmm_bdev), GFP_KERNEL));

    fgst_get();
    fmm_bdev *dev = ftl_gst.devs[idx];
    const bool is_new = dev == nullptr;
    if (is_new) {
        if (!fresh) {
            fgst_put();
            return -ENOMEM;
        }
        dev = fresh;
        fresh = nullptr;
        spin_lock_init(&dev->ref.lock);
        init_waitqueue_head(&dev->drain_wq);
        init_waitqueue_head(&dev->split_wq);
        spin_lock_init(&dev->split_lock);
        dev->dw_aggr_write = ncxv3::dw_aggr_write;
    }
    // A new device is not yet in the table, so this can fail just for an existing one that someone
    // holds.
    const int locked = take_exclusive(dev);
    fgst_put();
    kfree(fresh);
    if (locked) {
        if (is_new) kfree(dev);
        return locked;
    }

    dev->zone = zone;
    int rc = ndm_get_zone_params(zone, &dev->zp);
    bool have_feature = false, have_stats = false;
    if (rc) goto undo;
    dev->planes = (dev->zp.caps & 0x20) ? 2 : 1;
    if (is_new) {
        if ((rc = feature_up(dev, dev_id, zone_index))) goto undo;
        have_feature = true;
        if ((rc = bdev_init_stats(dev))) goto undo;
        have_stats = true;
    }
    WRITE_ONCE(dev->state, FMM_BDEV_LIMITED);
    if (is_new) {
        if ((rc = os_block_device_init(dev))) goto undo;
        fgst_get();
        // Published after its block device exists but while still held exclusively, so a lookup
        // gets -EBUSY until release_exclusive.
        ftl_gst.devs[idx] = dev;
        fgst_put();
    }

    // A changed configuration is not brought up in full: the device keeps its limited state and
    // shows capacity 0.
    if (config_changed) {
        FMM_INFO(dev->dbg, "Device configuration changed for ncx%s.", dev->zp.name);
        rc = -EINVAL;
    } else if (init_drive) {
        if ((rc = upgrade_to_full_ftl(dev)))
            FMM_LOG(dev->dbg, 3, 'E', 4,
                    "Drive '%s' failed to initialize, only limited functionality available (%d).",
                    dev->zp.name, rc);
    } else {
        rc = -EINVAL;
    }
    release_exclusive(dev);
    // The capacity is set before add_disk, so the disk does not appear with a size it will not
    // keep.
    set_capacity(dev->disk, rc == 0 ? fmm_bdev_capacity(dev) : 0);
    add_disk(dev->disk);
    return rc;

// The jumps here come before a new device is put in the table, so nobody else can know it and it
// can be freed directly. An existing one keeps its slot and gives up the exclusive hold.
undo:
    if (have_stats) bdev_deinit_stats(dev);
    if (have_feature) feature_down(dev);
    if (is_new) {
        kfree(dev);
    } else {
        release_exclusive(dev);
    }
    return rc;
}

int remove_one_device(zone_desc *, u32 dev_id, u32 zone_index)
{
    if (dev_id >= NDM_MAX_DRIVES || zone_index > 1) return -ENODEV;
    const int idx = (int)(dev_id * 2 + zone_index);
    fgst_get();
    fmm_bdev *dev = ftl_gst.devs[idx];
    if (!dev) {
        fgst_put();
        return -ENODEV;
    }
    // Taken under the table lock, so no lookup can add a holder between the test and the clearing
    // of the slot. A busy device stays where it is.
    if (take_exclusive(dev)) {
        fgst_put();
        return -EBUSY;
    }
    ftl_gst.devs[idx] = nullptr;
    fgst_put();

    int rc = downgrade_to_limited_ftl(dev, FMM_BDEV_DETACHED);
    // The device could not be taken down, so it returns to its slot and becomes usable for lookups
    // again.
    if (rc) {
        fgst_get();
        ftl_gst.devs[idx] = dev;
        fgst_put();
        release_exclusive(dev);
        return rc;
    }
    // The exclusive hold is not released; it disappears with the device.
    free_device(dev);
    return 0;
}

// Runs for a device already taken out of the table, in its own thread or directly from
// remove_all_devices. It tries for the exclusive hold once and then up to ten times more, a second
// apart, before it leaves the device to its holders.
int cleanup_one_device_thread_fn(void *arg)
{
    fmm_bdev *dev = static_cast<fmm_bdev *>(arg);
    int busy = take_exclusive(dev);
    for (int i = 0; busy && i < 10; i++) {
        msleep(1000);
        busy = take_exclusive(dev);
    }
    if (!busy) {
        if (downgrade_to_limited_ftl(dev, FMM_BDEV_DETACHED) == 0) {
            free_device(dev);
        } else {
            release_exclusive(dev);
        }
    } else {
        // Once a reboot has set the stop flag, the device is taken to the stopping state even
        // though others still hold it.
        if (READ_ONCE(ftl_gst.stop))
            downgrade_to_limited_ftl(dev, FMM_BDEV_STOPPING);
        else
            FMM_ERR(nullptr,
                    "Couldn't acquire device %s exclusive write lock, skipping module deinit",
                    dev->zp.name);
        // Out of the table with holders left: the last of them frees it.
        spin_lock(&dev->ref.lock);
        WRITE_ONCE(dev->orphan, 1u); // requests ending now read it without the lock
        const bool last = dev->ref.count == 0;
        spin_unlock(&dev->ref.lock);
        if (last) free_orphan(dev);
    }
    // The device may already be freed at this point. The last cleanup to finish wakes
    // remove_all_devices.
    if (atomic_dec_and_test(&thread_sync)) wake_up_all(&thread_sync_wq);
    return 0;
}

// Empties the table and returns when every cleanup has finished. Each device gets a thread of its
// own, so the retries of busy devices overlap instead of adding up.
void remove_all_devices(ftl_global_state *st)
{
    task_struct *threads[FTL_MAX_DEVS] = {};
    for (int i = 0; i < FTL_MAX_DEVS; i++) {
        spin_lock(&st->lock);
        fmm_bdev *dev = st->devs[i];
        st->devs[i] = nullptr;
        spin_unlock(&st->lock);
        if (!dev) continue;
        // Raised before the thread exists; otherwise a quick look could find 0 while a cleanup had
        // yet to start.
        atomic_inc(&thread_sync);
        task_struct *t = kthread_run(cleanup_one_device_thread_fn, dev, "bdev_cleanup%d", i);
        // Without a thread the cleanup runs right here, and it lowers the counter in the same way.
        if (IS_ERR_OR_NULL(t))
            cleanup_one_device_thread_fn(dev);
        else
            threads[i] = t;
    }
    while (atomic_read(&thread_sync) != 0)
        wait_event_timeout(thread_sync_wq, atomic_read(&thread_sync) == 0, 500);
    for (task_struct *t : threads)
        if (t) kthread_stop(t);
}

// Tells whether a zone's device is free of holders, looking up to ten times with a second between.
// An exclusive hold (-1) counts as busy too. An empty slot or an index out of range yields 0.
int get_zone_status(u32 dev_id, u32 zone_index)
{
    if (dev_id >= NDM_MAX_DRIVES || zone_index > 1) return 0;
    const int idx = (int)(dev_id * 2 + zone_index);
    for (int i = 0; i < 10; i++) {
        fgst_get();
        fmm_bdev *dev = ftl_gst.devs[idx];
        bool idle = true;
        if (dev) {
            spin_lock(&dev->ref.lock);
            idle = dev->ref.count == 0;
            spin_unlock(&dev->ref.lock);
        }
        fgst_put();
        if (idle) return 0;
        // Both locks are dropped before the sleep, so holders can let go in the meantime.
        msleep(1000);
    }
    return -EBUSY;
}

int fmm_bdev_offline_callback(u32 dev_id, u32 zone_index)
{
    if (dev_id >= NDM_MAX_DRIVES || zone_index > 1) return -ENODEV;
    fgst_get();
    fmm_bdev *dev = ftl_gst.devs[dev_id * 2 + zone_index];
    // Runs under the table lock, which keeps the device from being removed but also means that the
    // call must not sleep. -EEXIST is reported to the scheduler as success.
    const int rc = dev ? fmm_bdev_set_offline_mode(dev) : -ENODEV;
    fgst_put();
    return rc == -EEXIST ? 0 : rc;
}

// The scheduler says so once per drive, after the zone init callbacks of
// its zones.
void dev_init_complete(u32 dev_id, u32)
{
    if (dev_id >= NDM_MAX_DRIVES) return;
    for (u32 z = 0; z < 2; z++) {
        fgst_get();
        fmm_bdev *dev = ftl_gst.devs[dev_id * 2 + z];
        // The reference is tried last, so a device that fails an earlier test is not left held. It
        // keeps the device alive once the table lock is gone.
        const bool held = dev && dev->blk_major > 0 && try_dev_read_lock(&dev->ref) == 0;
        fgst_put();
        if (!held) continue;
        FMM_ASSERT(dev->zp.dev_id == dev_id);
        FMM_ASSERT(dev->disk && dev->disk->major == dev->blk_major);
        ncxlnx_block_init_done(dev->blk_major);
        fmm_bdev_unhold(dev);
    }
}

int ftl_notify_reboot(notifier_block *, unsigned long event, void *)
{
    if (event == SYS_RESTART || event == SYS_POWER_OFF) {
        // Must be set before the removal starts, because the cleanup reads it to decide what to do
        // with a busy device.
        WRITE_ONCE(ftl_gst.stop, 1);
        remove_all_devices(&ftl_gst);
    }
    return NOTIFY_OK;
}

u32 ftl_should_stop(void)
{
    return READ_ONCE(ftl_gst.stop);
}

int init_bd(void)
{
    // The failure path of fmm_module_init already waits on this queue, so it has to be ready
    // before the first registration.
    init_waitqueue_head(&thread_sync_wq);
    atomic_set(&thread_sync, 0);
    return 0;
}

void deinit_bd(void) {}

// ---- the submodule

int fmm_module_init(void)
{
    if (plat::fault_hit("fmm_module_init")) return -EIO;
    // Wipes the lock along with the rest, so the lock and the notifier are set up after it.
    memset(&ftl_gst, 0, sizeof(ftl_gst));
    sema_init(&major_sem, 1);
    spin_lock_init(&ftl_gst.lock);
    ftl_gst.reboot_nb.notifier_call = ftl_notify_reboot;
    ftl_gst.reboot_nb.priority = 0;
    timeval tv;
    do_gettimeofday(&tv);
    module_load_time = (u64)tv.tv_sec;
    dpp_utils_init();
    ncxlnx_blk_init();
    int rc = rate_limit_module_init();
    if (rc) return rc > 0 ? rc : -EINVAL;
    init_bd();
    // Open device files keep the module loaded (their release runs here).
    if (fmm_cdev_fops.owner != THIS_MODULE) fmm_cdev_fops.owner = THIS_MODULE;
    if (fmm_bdev_ops.owner != THIS_MODULE) fmm_bdev_ops.owner = THIS_MODULE;

    reg_done = 0;
    // `fail` is both this message and the label below. C++ keeps labels in a separate name space,
    // so the two do not clash.
    const char *fail = "bdev: Init callback registration failed with error %d";
    // Before any zone is announced: a sparse zone's bring-up registers
    // with it.
    if ((rc = qns_module_init())) {
        FMM_ERR(nullptr, fail, rc);
        rate_limit_module_exit();
        ncxlnx_blk_exit();
        WRITE_ONCE(ndm_init_cpu, 0);
        return rc > 0 ? rc : -EINVAL;
    }
    // Registered ahead of the init callback: zones may be announced as soon as that one is in
    // place, and their completion must then find its handler.
    if ((rc = ndm_register_init_comp_callback(dev_init_complete))) goto fail;
    // Each bit is set after its step succeeded, so a failed registration is not undone.
    reg_done |= REG_COMP;
    if ((rc = ndm_register_init_callback(zone_init_cb, &ftl_gst))) goto fail;
    reg_done |= REG_INIT;
    if ((rc = ndm_register_cleanup_callback(remove_one_device))) goto fail;
    reg_done |= REG_CLEANUP;
    if ((rc = ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_FTL, ftl_mgmt_fn))) goto fail;
    reg_done |= REG_MGMT;
    if ((rc = ndm_register_ftl_zone_status_callback(get_zone_status))) goto fail;
    reg_done |= REG_STATUS;
    if ((rc = register_reboot_notifier(&ftl_gst.reboot_nb))) {
        fail = "Failed to register reboot notifier. Err %d";
        goto fail;
    }
    reg_done |= REG_REBOOT;
    if ((rc = ndm_register_offline_callback(fmm_bdev_offline_callback))) goto fail;
    reg_done |= REG_OFFLINE;
    if ((rc = ndm_register_mark_schan_bad_callback(mark_schan_bad_in_zone))) goto fail;
    reg_done |= REG_SCHAN;

    if (enable_polling && vmk_GetTimerCycles() == 0) enable_polling = 0;
    WRITE_ONCE(ndm_init_cpu, 0);
    return 0;

fail:
    FMM_ERR(nullptr, fail, rc);
    // The callbacks go first, so that no further zone can fill the table while it is being
    // emptied.
    unregister_all(reg_done);
    reg_done = 0;
    // Zones announced before the failure have devices.
    remove_all_devices(&ftl_gst);
    qns_module_exit();
    rate_limit_module_exit();
    ncxlnx_blk_exit();
    WRITE_ONCE(ndm_init_cpu, 0);
    // Callers get a negative code in any case: a positive one is replaced by -EINVAL.
    return rc > 0 ? rc : -EINVAL;
}

// A reload unloads the scheduler under the devices: a file open on one
// would then reach freed parts of its zone.
int fmm_module_quiesce(void)
{
    // Tests for open files and sets `closing` under one hold of the lock. After a 0 no file is
    // open and none can be opened until fmm_module_resume; after -EBUSY nothing has changed.
    fgst_get();
    const int rc = ftl_gst.open_files ? -EBUSY : 0;
    if (!rc) ftl_gst.closing = 1;
    fgst_put();
    return rc;
}

void fmm_module_resume(void)
{
    fgst_get();
    ftl_gst.closing = 0;
    fgst_put();
}

// The devices go after the callbacks that could create them and before the services set up ahead
// of them, which are then shut down in the reverse order of fmm_module_init.
void fmm_module_exit(void)
{
    deinit_bd();
    unregister_all(reg_done);
    reg_done = 0;
    remove_all_devices(&ftl_gst);
    qns_module_exit();
    rate_limit_module_exit();
    ncxlnx_blk_exit();
}

} // namespace ncxv3
