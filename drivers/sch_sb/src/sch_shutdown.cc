// A drive's shut-down: the FTL lets go of its zones first (either of its
// answers keeps the drive up), then the drive is taken apart in the order
// that stops every thread and interrupt before what they use is freed.
// Also the unload of all drives, one thread each, and the reboot notifier.
#include <cstring>

#include "fmm_debug.h"
#include "fmm_log.h"
#include "pd_hw_hal.h"
#include "port_services.h"
#include "tsr_malloc.h"

#include "sch_decode.h"
#include "sch_init.h"
#include "sch_services.h"
#include "sch_zone.h"

namespace ncxv3
{

int ndm_shutdown(int drive_id)
{
    if (drive_id < 0 || drive_id >= NDM_MAX_DRIVES) return -EINVAL;
    dev_instance *dev = initialised_dev_instances[drive_id];
    if (!dev) return 0;

    // From here no registration of the FTL announces the zones: they may be
    // gone before it would have finished with them. A refusal lets it again.
    down(&callback_mutex);
    const u32 announced = dev->announce_ok;
    dev->announce_ok = 0;
    up(&callback_mutex);
    auto refuse = [&](int rc) {
        down(&callback_mutex);
        dev->announce_ok = announced;
        up(&callback_mutex);
        return rc;
    };

    // The FTL's say, zone by zone; its own value refuses the shut-down.
    sch_zone_status_fn status = ftl_zone_status_callback;
    if (status)
        for (int z = 0; z < dev->num_zones && z < NDM_MAX_ZONES; z++) {
            zone_desc *zd = dev->zones[z];
            if (!zd || !zd->format_ok || !zd->config_ok) continue;
            if (int rc = status(dev->drive_id, zd->zone_index)) return refuse(rc);
        }
    sch_zone_cleanup_fn cleanup = sch_cleanup_callback;
    if (cleanup)
        for (int z = 0; z < dev->num_zones && z < NDM_MAX_ZONES; z++) {
            zone_desc *zd = dev->zones[z];
            if (!zd || !zd->format_ok || !zd->config_ok) continue;
            if (int rc = cleanup(zd, dev->drive_id, zd->zone_index)) {
                FMM_ERR(dev->feature, "Cleaning up of partition %s failed with err=%d\n",
                        zd->name, rc);
                return refuse(rc);
            }
        }
    ndm_release_drive(dev, true);
    return 0;
}

int ndm_shutdown_lock(u32 drive_id)
{
    if (drive_id >= NDM_MAX_DRIVES) return -EINVAL;
    down(&sch_config_sem[drive_id]);
    active_nand_st_list[drive_id] = nullptr;
    int rc = ndm_shutdown((int)drive_id);
    up(&sch_config_sem[drive_id]);
    return rc;
}

int ndm_shutdown_thread(void *arg)
{
    zone_presence_record *r = static_cast<zone_presence_record *>(arg);
    return ndm_presence_record_done(r, ndm_shutdown_lock((u32)r->drive_id));
}

task_struct *ndm_module_exit_threaded(zone_presence_record *r, int *threaded)
{
    if (*threaded) {
        task_struct *t = kthread_create(ndm_shutdown_thread, r, "ndm_shutdown_thread");
        if (!IS_ERR_OR_NULL(t)) {
            r->thread = t;
            wake_up_process(t);
            return t;
        }
        char name[16];
        snprintf(name, sizeof(name), "ncxsch_s_%d", r->drive_id);
        FMM_ERR(nullptr, "Failed creating kthread '%s' (rc=%ld)\n", name,
                t ? PTR_ERR(t) : (long)-ENOMEM);
        *threaded = 0;
    }
    r->result = ndm_shutdown(r->drive_id);
    r->done = 1;
    return nullptr;
}

void ndm_shutdown_all(void)
{
    static zone_presence_record my_gw[NDM_MAX_DRIVES];
    int threaded = 1;
    for (int d = 0; d < NDM_MAX_DRIVES; d++) {
        my_gw[d] = {d, 0, 0, 0, nullptr};
        if (initialised_dev_instances[d]) ndm_module_exit_threaded(&my_gw[d], &threaded);
    }
    for (zone_presence_record &r : my_gw)
        ndm_wait_presence_record(&r);
}

void ndm_deinit(zone_desc *zone)
{
    dev_instance *dev = zone->dev;
    if (dev->up_steps & SCH_UP_SCRATCH) {
        pdh_ndm_scratch_deinit(dev->card);
        dev->up_steps &= ~SCH_UP_SCRATCH;
    }
    for (u32 d = 0; d < zone->num_dus; d++) {
        scb_state *s = &zone->scbs[d];
        for (col_wr_state &w : s->wr)
            w = {};
        for (u32 c = 0; c < zone->stripe_cols && c < NDM_MAX_COLS; c++)
            s->wr[c] = {0xFF, 1, -1, 0};
        for (u32 c = 0; c < zone->ncols && c < NDM_MAX_COLS; c++)
            for (u32 b = 0; b < zone->wr_sram_blocks; b++)
                set_scb_col_wrsram_state(s, c, b, 0);
    }
}

int persist_reboot_notify(notifier_block *nb, unsigned long, void *)
{
    dev_instance *dev = container_of(nb, dev_instance, reboot_nb);
    if (dev->persist_pending && !ndm_process_persist_request(dev)) dev->persist_pending = 0;
    return 1;
}

} // namespace ncxv3
