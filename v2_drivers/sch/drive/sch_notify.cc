// The FTL's view of the drives: the zone-init registration (the other slots
// are the shared registry's, ndm_callbacks.cc), the announcement of zones,
// the calls into the FTL for offline events and bad subchannels, and the
// FTL's notifications about zones.
#include "sch_dev.h"

#include "fmm_log.h"

namespace ncxv2
{

namespace
{
void announce_inline(dev_instance *dev, u32 slot)
{
    ndm_notify_zone_presence_unlocked(dev->zone_table[slot]);
}

} // namespace

void ndm_sleep_until_stopped(void)
{
    wait_queue_head_t wq;
    init_waitqueue_head(&wq);
    wait_event_interruptible(wq, kthread_should_stop() || signal_pending(current));
}

int ndm_notify_zone_presence_unlocked(zone_desc *zone)
{
    if (!sch_init_callback) return 0;
    const u32 reconfigured = zone->reconfigured;
    sch_clear_dw_state(zone);
    zone->reconfigured = 0;
    return sch_init_callback(zone, zone->dev->drive_id, zone->z.zone_index, sch_init_callback_data,
                             (int)reconfigured);
}

int ndm_notify_zone_presence_unlocked_threaded(void *arg)
{
    presence_slot *s = static_cast<presence_slot *>(arg);
    dev_instance *dev = READ_ONCE(initialised_dev_instances[s->drive]);
    const int rc = dev ? ndm_notify_zone_presence_unlocked(dev->zone_table[s->zone_slot]) : 0;
    WRITE_ONCE(s->done, 1);
    ndm_sleep_until_stopped();
    return rc;
}

void ndm_notify_dev_presence_unlocked(dev_instance *dev, presence_slot slots[2], int *use_threads)
{
    if (!dev->fmt_valid || dev->zone_count < 1) return;
    for (s32 i = 0; i < dev->zone_count; i++) {
        zone_desc *z = dev->zone_table[i];
        if (!z->z.fmt_ok || !z->z.phys_ok) continue;
        // Two announcement slots a drive: a later zone goes inline.
        if (i >= NDM_ZONE_STAT_SLOTS) {
            announce_inline(dev, (u32)i);
            continue;
        }
        presence_slot *s = &slots[i];
        *s = {dev->drive_id, (u32)i, 0, nullptr};
        if (*use_threads) {
            task_struct *t = kthread_create(ndm_notify_zone_presence_unlocked_threaded, s,
                                            "ncxsch_i_%s", z->z.name);
            if (!IS_ERR(t)) {
                s->thread = t;
                wake_up_process(t);
                continue;
            }
            char name[24];
            snprintf(name, sizeof(name), "ncxsch_i_%s", z->z.name);
            FMM_ERR(dev->dbg, "Failed creating kthread '%s' (rc=%ld)\n", name, PTR_ERR(t));
            s->thread = nullptr;
            *use_threads = 0;
        }
        announce_inline(dev, (u32)i);
    }
}

u32 ndm_wait_presence_slots(presence_slot slots[2])
{
    u32 last = 0;
    for (u32 i = 0; i < NDM_ZONE_STAT_SLOTS; i++) {
        presence_slot *s = &slots[i];
        if (!s->thread) continue;
        while (!READ_ONCE(s->done))
            msleep(1000);
        kthread_stop(s->thread);
        s->thread = nullptr;
        last = i;
    }
    return last;
}

namespace
{
dev_instance *drive_up(u32 d)
{
    return initialised_dev_instances[d];
}

void announce_drive(dev_instance *dev, void *slots, int *use_threads)
{
    ndm_notify_dev_presence_unlocked(dev, static_cast<presence_slot *>(slots), use_threads);
}

int wait_drive(dev_instance *, void *slots, u32 *zone_slot)
{
    *zone_slot = ndm_wait_presence_slots(static_cast<presence_slot *>(slots));
    return 0;
}

const ndm_presence_ops presence_ops = {NDM_MAX_DRIVES, sizeof(presence_slot), drive_up,
                                       announce_drive, wait_drive};
} // namespace

int ndm_register_init_callback(sch_zone_init_fn cb, void *data)
{
    return ndm_register_init_callback_with(cb, data, &presence_ops);
}

void ndm_notify_zone_format_unlocked(dev_instance *dev, u32 zone_slot)
{
    if (zone_slot >= (u32)dev->zone_count) return;
    zone_desc *z = dev->zone_table[zone_slot];
    if (z->z.fmt_ok) return;
    z->z.fmt_ok = 1;
    if (!z->z.phys_ok) {
        int ok = 1;
        ndm_validate_zone_phys_config(&z->fmt, &ok);
        z->z.phys_ok = (u32)ok;
        z->fmt.phys_valid = ok;
        if (!ok) return;
    }
    ndm_notify_zone_presence_unlocked(z);
}

// ---- calls into the FTL

int ndm_call_offline_callback(dev_instance *dev)
{
    int first = 0;
    down(&callback_mutex);
    if (ndm_offline_callback)
        for (s32 i = 0; i < dev->zone_count; i++) {
            const int rc = ndm_offline_callback(dev->drive_id, (u32)i);
            if (!rc || rc == -ENODEV) continue;
            FMM_ERR(dev->zone_table[i]->z.dbg,
                    "Offline Mode for partition %s due to high temperature failed with err %d\n",
                    dev->zone_table[i]->z.name, rc);
            if (!first) first = rc;
        }
    up(&callback_mutex);
    return first;
}

int ndm_call_offline_callback_for_temp(dev_instance *dev)
{
    const int rc = ndm_call_offline_callback(dev);
    if (rc || dev->temp_offline_marked) return rc;
    __atomic_add_fetch(&dev->events.temp_offline, 1, __ATOMIC_RELAXED);
    dev->temp_offline_marked = 1;
    return ndm_process_persist_request(dev);
}

int ndm_call_offline_callback_for_pwr(dev_instance *dev)
{
    return ndm_call_offline_callback(dev);
}

int ndm_schan_to_zone_map(dev_instance *dev, u32 slice, u32 channel, u32 subchannel, schan_loc *loc,
                          u32 *zone_slot)
{
    for (s32 zi = 0; zi < dev->zone_count; zi++) {
        const zone_desc *z = dev->zone_table[zi];
        for (s32 du = 0; du < z->z.ndus && du < ZN_MAX_DUS; du++)
            for (s32 p = 0; p < z->z.mbi && p < ZN_MAX_COLS; p++) {
                const dumap_col &c = z->map->du[du].col[p];
                if (c.channel != channel || c.subchannel != subchannel ||
                    c.msl >= PORT_MAX_META_SLICES)
                    continue;
                const nand_metaslice_slices &ms = dev->params.metaslice_slices[c.msl];
                const u32 lanes[2] = {ms.slice_a, ms.slice_b};
                for (u32 h = 0; h < 2; h++)
                    if (lanes[h] == slice) {
                        *loc = {du, 2 * p + (s32)h};
                        *zone_slot = (u32)zi;
                        return 0;
                    }
            }
    }
    return -ENOENT;
}

int ndm_call_mark_schan_bad_callback(void *arg, int slice, int channel, int subchannel)
{
    dev_instance *dev = static_cast<dev_instance *>(arg);
    schan_loc loc{};
    u32 slot = 0;
    int rc = ndm_schan_to_zone_map(dev, (u32)slice, (u32)channel, (u32)subchannel, &loc, &slot);
    if (rc == -ENOENT) return rc;
    if (rc) {
        FMM_ERR(dev->dbg,
                "Subchannel (dev %d, sl=%d, ch=%d, sch=%d) to zone map callback failed. rc=%d\n",
                (int)dev->drive_id, slice, channel, subchannel, rc);
        return rc;
    }
    down(&callback_mutex);
    if (ndm_mark_schan_bad_callback) {
        s32 l[2] = {loc.du, loc.lane};
        rc = ndm_mark_schan_bad_callback(dev->drive_id, slot, l);
        if (rc && rc != -ENODEV)
            FMM_ERR(dev->zone_table[slot]->z.dbg, "Mark subchannel bad callback failed (err=%d)\n",
                    rc);
    }
    up(&callback_mutex);
    return rc;
}

// ---- notifications from the FTL

int ndm_notify_zone_secure_erase(zone_desc *zone)
{
    dev_instance *dev = zone->dev;
    __atomic_add_fetch(&dev->events.zone_secure_erase, 1, __ATOMIC_RELAXED);
    const int rc = ndm_process_persist_request(dev);
    if (rc) FMM_ERR(dev->dbg, "Zone secure erase stat update fail(error: %d).\n", rc);
    return rc;
}

int ndm_notify_zone_reconfig(zone_desc *zone)
{
    dev_instance *dev = zone->dev;
    // Statistics slots exist for zone indexes 0 and 1 only.
    if (zone->z.zone_index < NDM_ZONE_STAT_SLOTS) {
        zone_stats_slot &s = dev->zstats[zone->z.zone_index];
        for (mp_ctr &c : s.ctr)
            mp_ctr_reset_ctrs(&c);
        s.word[0] = s.word[1] = 0;
    }
    __atomic_add_fetch(&dev->events.zone_reconfig, 1, __ATOMIC_RELAXED);
    const int rc = ndm_process_persist_request(dev);
    if (rc) FMM_ERR(dev->dbg, "Zone reconfig stat update fail(error: %d).\n", rc);
    return rc;
}

int ndm_notify_du_bad(zone_desc *zone, s32 du, u16 lanes)
{
    sch_zone *z = &zone->z;
    if (du < 0 || du >= z->ndus || du >= ZN_MAX_DUS) {
        FMM_ERR(z->dbg, "DU-bad notification on invalid DU %d(max=%d).\n", du, z->ndus);
        return -EINVAL;
    }
    u32 *mask = &z->mscb[z->du_mscb[du]].user_missing_lmask;
    u32 old = __atomic_load_n(mask, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(mask, &old, old | lanes, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED))
        ;
    return 0;
}

} // namespace ncxv2
