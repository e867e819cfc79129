// What the bring-up calls of parts not built yet, as stand-ins that keep
// their callers' contracts; each goes when its part lands: management
// module 1 (serves no drive), the NOR statistics persistence and its record
// conversions, the diagnostics module set-up and the zone's DW-state reset.
#include "sch_dev.h"

#include "nor_mig.h"

namespace ncxv2
{

int ndm_mgmt_fn(u64, u64, int)
{
    // No drive is served: the common module asks its other slot.
    return -ENODEV;
}

int ndm_process_persist_request(void *)
{
    return 0;
}

int persist_reboot_notify(notifier_block *nb, unsigned long, void *)
{
    dev_instance *dev = reinterpret_cast<decltype(dev_instance::reboot_nb) *>(nb)->dev;
    if (dev->reboot_persist_pending && !ndm_process_persist_request(dev))
        dev->reboot_persist_pending = 0;
    return 1;
}

int persist_dev_du_wrg_sdf_info(dev_instance *)
{
    return 0;
}

int update_dev_qformat(dev_instance *dev)
{
    down(&dev->fmt_dev.fmt_sem);
    ndm_update_dev_qformat_hdr(&dev->fmt_dev);
    int rc = ndm_make_dev_qformat(&dev->fmt_dev);
    if (!rc) rc = ndm_persist_qformat(&dev->fmt_dev);
    up(&dev->fmt_dev.fmt_sem);
    return rc;
}

int convert_norv4_to_norv5(dev_instance *, nor_stats_record *, const nor_stats_record *)
{
    // The version-4 layout is not known here: refuse rather than guess.
    return -EINVAL;
}

void diags_module_init(void) {}

void sch_clear_dw_state(zone_desc *) {}

} // namespace ncxv2
