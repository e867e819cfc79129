// Submodule `s` ("ncxsch"): its entry and exit, the zone announcement over
// the FTL's callbacks, and the per-drive bring-up and its undo.
#include <cstring>

#include "fmm_debug.h"
#include "fmm_log.h"
#include "fmm_mgmt.h"
#include "plat/fault.h"
#include "plat/panic.h"
#include "ncx_module_self.h"
#include "pd_hw_hal.h"
#include "port_freeze.h"
#include "port_services.h"
#include "tsr_malloc.h"

#include "sch_diags_sdf.h"
#include "sch_init.h"
#include "sch_services.h"
#include "sch_zone.h"

namespace ncxv3
{

using ncxcommon::tsr_alloc_vmkp;
using ncxcommon::tsr_free_vmkp;

int ndm_mgmt_fn(u64 addr, u64 len, int compat);

// Indexed by drive_id. An entry is set by up_listed, well before the bring-up ends, and cleared by
// ndm_release_drive under callback_mutex. Code that must not meet a half-built drive has to look
// at announce_ok as well.
dev_instance *initialised_dev_instances[NDM_MAX_DRIVES];
// Set before the bring-up starts and left in place if it fails, so an entry here does not mean the
// drive is up.
port_card *active_nand_st_list[NDM_MAX_DRIVES];
// One per drive, held across its whole bring-up and across its release at module exit, so that the
// two cannot overlap. ndm_module_init sets them up before it registers the callback that takes
// them.
semaphore sch_config_sem[NDM_MAX_DRIVES];
u32 init_cb_data;
u8 ndm_detailed_status_init_val[8];
// Static storage, because the card layer is given a pointer to the drive's entry and not a local
// object.
nand_intr_handlers ndm_intr_handler[NDM_MAX_DRIVES];

namespace
{
// Woken when any record is done, so a waiter is not held to its
// once-a-second look.
DECLARE_WAIT_QUEUE_HEAD(presence_done_wq);

// Each timed wait returns 0 if the record is still not done after a second, and the loop then
// waits again. It therefore has no overall limit: a zone callback that never returns holds the
// caller here.
void wait_done(const zone_presence_record *r)
{
    while (!wait_event_timeout(presence_done_wq, READ_ONCE(r->done), HZ))
        ;
}

// Body of the announcing thread. A drive that is no longer listed gives result 0, and the record
// is completed either way so that the waiter is released.
int ndm_notify_zone_presence_unlocked_threaded(void *arg)
{
    zone_presence_record *r = static_cast<zone_presence_record *>(arg);
    dev_instance *dev = initialised_dev_instances[r->drive_id];
    return ndm_presence_record_done(
        r, dev ? ndm_notify_zone_presence_unlocked(dev->zones[r->zone_index]) : 0);
}
} // namespace

void ndm_wait_presence_record(zone_presence_record *r)
{
    // No thread means that the zone was announced inline or not at all. Clearing the pointer at
    // the end makes a second call on the same record harmless.
    if (!r->thread) return;
    wait_done(r);
    // Stopping comes after the wait for done: a kthread stopped before it first runs never calls
    // its function, and the zone would go unannounced.
    kthread_stop(r->thread);
    r->thread = nullptr;
}

int ndm_presence_record_done(zone_presence_record *r, int result)
{
    // The result is stored before done is set, as the waiter reads it once it has seen done.
    r->result = result;
    WRITE_ONCE(r->done, 1);
    wake_up_all(&presence_done_wq);
    // Nobody wakes this local queue; kthread_stop wakes the thread itself. The wait keeps the
    // thread alive after its work, so the task pointer in the record is still good when the waiter
    // stops it.
    wait_queue_head_t wq;
    init_waitqueue_head(&wq);
    wait_event_interruptible(wq, kthread_should_stop() || signal_pending(current));
    return result;
}

// ---- registration

namespace
{
dev_instance *announceable_drive(u32 d)
{
    // A drive is listed while its bring-up is still running. announce_ok keeps a registration from
    // announcing it until ndm_notify_dev_presence has taken over.
    dev_instance *dev = initialised_dev_instances[d];
    return dev && dev->announce_ok ? dev : nullptr;
}

void announce_drive(dev_instance *dev, void *recs, int *threaded)
{
    ndm_notify_dev_presence_unlocked(dev, static_cast<zone_presence_record *>(recs), threaded);
}

// Per zone record; a formatted zone that failed to come up fails the drive.
int wait_drive(dev_instance *dev, void *recs, u32 *)
{
    // Both records are waited for before any result is looked at, since the threads work on this
    // memory and must be gone before the caller can give it up.
    zone_presence_record *rec = static_cast<zone_presence_record *>(recs);
    for (int z = 0; z < 2; z++)
        ndm_wait_presence_record(&rec[z]);
    int rc = 0;
    for (int z = 0; z < dev->num_zones && z < 2; z++)
        if (dev->format_ok && rec[z].result == SCH_ZONE_INIT_FAILED) rc = -EINVAL;
    return rc;
}

const ndm_presence_ops presence_ops = {NDM_MAX_DRIVES, sizeof(zone_presence_record),
                                       announceable_drive, announce_drive, wait_drive};
} // namespace

int ndm_register_init_callback(sch_zone_init_fn cb, void *arg)
{
    return ndm_register_init_callback_with(cb, arg, &presence_ops);
}

// ---- announcement

int ndm_notify_zone_presence_unlocked(zone_desc *zone)
{
    // With no callback registered there is nobody to tell, and 0 counts as success for the waiter.
    if (!sch_init_callback) return 0;
    return sch_init_callback(zone, zone->dev->drive_id, zone->zone_index, sch_init_callback_data,
                             0);
}

void ndm_notify_dev_presence_unlocked(dev_instance *dev, zone_presence_record rec[2], int *threaded)
{
    // Returns with the records untouched, so callers must pass them zeroed: a null thread is what
    // lets ndm_wait_presence_record skip them.
    if (!dev->format_ok || dev->num_zones <= 0) return;
    for (int z = 0; z < dev->num_zones && z < 2; z++) {
        zone_presence_record *r = &rec[z];
        *r = {(s32)dev->drive_id, z, 0, 0, nullptr};
        // Each zone gets its own thread, but the loop waits for it before going on, so zones are
        // announced in order. If a thread cannot be made, the flag is cleared for the caller to
        // see, and this zone and the later ones run inline.
        if (*threaded) {
            task_struct *t = kthread_create(ndm_notify_zone_presence_unlocked_threaded, r,
                                            "ndm_notify_zone_presence_unlocked_threaded");
            if (IS_ERR_OR_NULL(t)) {
                *threaded = 0;
            } else {
                // kthread_create leaves the thread asleep, so the pointer is in the record before
                // the thread can touch it.
                r->thread = t;
                wake_up_process(t);
                wait_done(r);
                continue;
            }
        }
        r->result = ndm_notify_zone_presence_unlocked(dev->zones[z]);
        r->done = 1;
    }
}

void ndm_notify_dev_presence(dev_instance *dev)
{
    // Allocated before the mutex is taken. If it fails, announce_ok is still set below, so a later
    // registration can announce the drive.
    zone_presence_record *recs =
        static_cast<zone_presence_record *>(kcalloc(2, sizeof(zone_presence_record), GFP_KERNEL));
    down(&callback_mutex);
    dev->announce_ok = 1;
    if (!recs) {
        up(&callback_mutex);
        return;
    }
    if (sch_init_callback) {
        int threaded = 1;
        ndm_notify_dev_presence_unlocked(dev, recs, &threaded);
        // Reaps the threads while the mutex is still held, and before recs is freed, because each
        // thread holds a pointer into it.
        for (int z = 0; z < 2; z++)
            ndm_wait_presence_record(&recs[z]);
        if (sch_init_comp_callback) sch_init_comp_callback(dev->drive_id, 0);
    }
    up(&callback_mutex);
    kfree(recs);
}

// ---- offline and failed subchannels

int ndm_call_offline_callback(dev_instance *dev)
{
    // Each zone is called even after one has failed, and the first real error is what the caller
    // gets. A zone that answers -ENODEV counts as already offline.
    int first = 0;
    down(&callback_mutex);
    if (ndm_offline_callback && dev->num_zones > 0) {
        for (int z = 0; z < dev->num_zones && z < NDM_MAX_ZONES; z++) {
            int rc = ndm_offline_callback(dev->drive_id, dev->zones[z]->zone_index);
            if (rc == 0 || rc == -ENODEV) continue;
            FMM_ERR(dev->feature,
                    "Offline Mode for partition %s due to high temperature failed with err %d\n",
                    dev->zones[z]->name, rc);
            if (!first) first = rc;
        }
    }
    up(&callback_mutex);
    return first;
}

int ndm_call_offline_callback_for_pwr(dev_instance *dev)
{
    return ndm_call_offline_callback(dev);
}

int ndm_call_offline_callback_for_temp(dev_instance *dev)
{
    int rc = ndm_call_offline_callback(dev);
    // Only the first successful shutdown is counted and persisted. temp_offline is set before the
    // persist request, so a repeated call returns 0 without raising the counter again, and the
    // persist result becomes the result of this call.
    if (rc == 0 && !dev->temp_offline) {
        dev->thermal_shutdowns++;
        dev->temp_offline = 1;
        return ndm_process_persist_request_in_monitor(dev);
    }
    return rc;
}

// Searches the zones' DU tables for the column at a physical place. On success loc[0] is the DU,
// loc[1] the column and zone the zone's index; on -ENOENT none of them is written.
int ndm_schan_to_zone_map(dev_instance *dev, int slice, int channel, int subchannel, int die,
                          s32 loc[2], s32 *zone)
{
    for (int z = 0; z < dev->num_zones && z < NDM_MAX_ZONES; z++) {
        zone_desc *zd = dev->zones[z];
        // A zone whose DU table is not built is passed over.
        if (!zd || !zd->scbs) continue;
        for (u32 d = 0; d < zd->num_dus; d++) {
            int found = -1;
            for (u32 c = 0; c < zd->stripe_cols && c < NDM_MAX_COLS; c++) {
                const col_desc &cd = zd->scbs[d].cols[c];
                if ((int)cd.slice == slice && (int)cd.channel == channel &&
                    (int)cd.subchannel == subchannel && (int)cd.die == die)
                    found = (int)c;
            }
            if (found >= 0) {
                loc[0] = (s32)d;
                loc[1] = found;
                *zone = zd->zone_index;
                return 0;
            }
        }
    }
    return -ENOENT;
}

int ndm_call_mark_schan_bad_callback(dev_instance *dev, int slice, int channel, int subchannel)
{
    // A channel beyond those the card has is ignored and reported as success.
    if (channel >= (int)dev->params.channels_per_slice) return 0;
    // With NAND_F_WOW set, the same subchannel exists on two dies and each one maps to its own
    // place, so the callback runs once per die. The first failure ends the loop, which can leave
    // die 0 reported and die 1 not.
    const int dies = (dev->params.flags & NAND_F_WOW) ? 2 : 1;
    for (int die = 0; die < dies; die++) {
        s32 loc[2], zone;
        if (ndm_schan_to_zone_map(dev, slice, channel, subchannel, die, loc, &zone)) return -ENOENT;
        // Held only around the callback and taken anew for each die. The lookup before it needs
        // only the drive's own tables.
        down(&callback_mutex);
        int rc = ndm_mark_schan_bad_callback
                     ? ndm_mark_schan_bad_callback(dev->drive_id, (u32)zone, loc)
                     : 0;
        up(&callback_mutex);
        if (rc) return rc;
    }
    return 0;
}

// ---- completion state

void sch_stats_reset_cq_global_stats(u32 stats[COMP_STATS])
{
    memset(stats, 0, sizeof(u32) * COMP_STATS);
    stats[0] = (u32)-1;
}

void sch_stats_reset_cq_perq_stats(comp_queue *q)
{
    memset(q->stats, 0, sizeof(q->stats));
}

namespace
{
void comp_state_cleanup(dev_instance *dev)
{
    // Also used on a half-built state, hence the test of each pointer. Clearing dev->comp_state at
    // the end makes another call do nothing.
    comp_state *cs = dev->comp_state;
    if (!cs) return;
    if (cs->nodes) {
        for (u32 i = 0; i < COMP_QUEUES; i++)
            mpscq_cleanup(&cs->nodes[0].queues[i].q);
        tsr_free_vmkp(cs->nodes, sizeof(comp_node));
    }
    if (cs->ctrs) {
        if (cs->ctrs->percpu) mp_ctr_grp_cleanup_ctrs(cs->ctrs);
        kfree(cs->ctrs);
    }
    kfree(cs);
    dev->comp_state = nullptr;
}

int comp_state_init(dev_instance *dev)
{
    comp_state *cs = static_cast<comp_state *>(kzalloc(sizeof(comp_state), GFP_KERNEL));
    if (!cs) return -ENOMEM;
    // Hung on the drive before the rest is allocated, so that any failure below leaves a state
    // comp_state_cleanup can find and free.
    dev->comp_state = cs;
    // Whole pages: the queues need their 64-byte alignment.
    cs->nodes = static_cast<comp_node *>(tsr_alloc_vmkp(sizeof(comp_node)));
    if (cs->nodes) memset(static_cast<void *>(cs->nodes), 0, sizeof(comp_node));
    cs->ctrs = static_cast<mp_ctr_grp *>(kzalloc(sizeof(mp_ctr_grp), GFP_KERNEL));
    if (!cs->nodes || !cs->ctrs) return -ENOMEM;
    cs->num_nodes = 1;
    for (u32 i = 0; i < COMP_QUEUES; i++) {
        comp_queue *q = &cs->nodes[0].queues[i];
        if (mpscq_init(&q->q)) return -ENOMEM;
        spin_lock_init(&q->lock);
        sch_stats_reset_cq_perq_stats(q);
        q->trylock = 1;
        q->owner = COMP_LOCK_FREE_OWNER;
        // There is a single node, so each queue maps to node 0 under its own number.
        cs->qmap[i] = {0, (u8)i};
        cs->qbit[0][i] = (u8)i;
    }
    cs->nodes[0].nqueues = COMP_QUEUES;
    // Rounds up to groups of eight queues: 10 queues would need 2.
    cs->nodes[0].nwords = (COMP_QUEUES + 7) / 8;
    cs->node_ids[0] = 0;
    cs->nlist = 1;
    sch_stats_reset_cq_global_stats(cs->stats);
    return mp_ctr_grp_init_ctrs(cs->ctrs, 20);
}

void log_credit_failure(dev_instance *dev)
{
    FMM_ERR(
        dev->feature,
        "SN %s: CRITICAL. Initilizaion of Dynamic Thermal/Power throttling failed due to invalid "
        "credit values.\n",
        dev->params.serial ? dev->params.serial : "");
}

} // namespace

// Settles the read, write and erase credits and the drive's total credit. As a bring-up step, a
// nonzero result ends the bring-up, but the values are still filled in and written to the card
// before it returns.
int init_dpt_credits(dev_instance *dev)
{
    nand_params *p = &dev->params;
    int rc = 0;
    if ((int)p->param_a < 0 || (int)p->param_b < 0 || (int)p->param_c < 0) {
        log_credit_failure(dev);
        rc = -1;
    }
    const u32 top = max_t(u32, p->param_a, max_t(u32, p->param_b, p->param_c));
    const u32 slices = (u32)__builtin_popcount(dev->slice_mask);
    // 85 percent of the highest credit times four for each channel of each slice. With 8 channels,
    // 2 slices and a top credit of 10 this is 8 * 4 * 2 * 10 * 85 / 100 = 544. Dividing last keeps
    // the rounding loss below one.
    dev->dpt_credit = p->channels_per_slice * 4 * slices * top * 85 / 100;
    // With tune_dpt the drive's own parameters become the live credits and are then zeroed in
    // params. Without it the module settings win: they are copied into params too, and the total
    // computed above is replaced.
    if (tune_dpt) {
        dev->rd_credit = p->param_a;
        dev->wr_credit = p->param_b;
        dev->er_credit = p->param_c;
        p->param_a = p->param_b = p->param_c = 0;
    } else {
        p->param_a = dev->rd_credit = rd_credits;
        p->param_b = dev->wr_credit = wr_credits;
        p->param_c = dev->er_credit = er_credits;
        dev->dpt_credit = dpt_credits;
    }
    // Copied once the branch above has settled the values, so these hold the configured credits
    // next to the live ones.
    dev->rd_credit_cfg = dev->rd_credit;
    dev->wr_credit_cfg = dev->wr_credit;
    dev->er_credit_cfg = dev->er_credit;
    dev->dpt_credit_cur = dev->dpt_credit;
    pdh_write_power_credit(dev->card, dev->dpt_credit);
    return rc;
}

namespace
{

// These adapters let the monitor call back with a plain pointer, which is the drive passed in
// start_device_monitor.
int dm_temp_offline(void *arg)
{
    return ndm_call_offline_callback_for_temp(static_cast<dev_instance *>(arg));
}
int dm_pwr_offline(void *arg)
{
    return ndm_call_offline_callback_for_pwr(static_cast<dev_instance *>(arg));
}
void dm_perf(void *arg, u32 ratio)
{
    ndm_power_credit_set_perf_threshold(static_cast<dev_instance *>(arg), ratio);
}
void dm_credit(void *arg, int on)
{
    dpt_op_credit_set_reset(static_cast<dev_instance *>(arg), on);
}

// Software data fields 0 to 4 hold the persisted power limit, power mode and
// the three temperature limits; a damaged field 4 leaves the drive without
// a monitor.
int start_device_monitor(dev_instance *dev)
{
    // Defaults come first, from the module settings and the zone; the persisted fields then
    // overwrite those that can be read.
    device_monitor_params mp{};
    mp.card = dev->card;
    mp.temp_offline_cb = dm_temp_offline;
    mp.pwr_offline_cb = dm_pwr_offline;
    mp.perf_cb = dm_perf;
    mp.credit_cb = dm_credit;
    mp.offline_arg = dev;
    mp.perf_arg = dev;
    mp.power_mode = (u32)dm_mode;
    mp.dbg = dev->feature;
    mp.model_code = dev->params.param_code;
    // dual_plane serves as a shift: 0 gives one plane, 1 gives two.
    mp.planes = dev->zones[0] ? 1u << dev->zones[0]->dual_plane : 1;
    mp.serial = dev->params.serial;
    mp.drive_name = dev->name;
    // The position in this array is the number of the data field, so the order must not change.
    u32 *dst[5] = {&mp.power_limit, &mp.power_mode, &mp.throttle_thresh, &mp.warn_thresh,
                   &mp.offline_thresh};
    for (u32 id = 0; id < 5; id++) {
        u8 v[SDF_VALUE_SIZE];
        int r = read_sdf(&dev->sdf_state, (int)id, v);
        // A result of 2 means a usable value. Any other result leaves the default, except -2 on
        // field 4, which ends with 0 and no monitor; dev->dm then stays null and up_dm records
        // nothing to undo.
        if (r == 2) memcpy(dst[id], v, sizeof(u32));
        if (id == 4 && r == -2) return 0;
    }
    u32 ratio = 0;
    return device_monitor_init(&mp, &dev->dm, &ratio);
}

// The card services call back through plain pointers.
int b2mu_recover(void *arg, int slice, int channel, int subchannel)
{
    return ndm_call_mark_schan_bad_callback(static_cast<dev_instance *>(arg), slice, channel,
                                            subchannel);
}
int persist_request_cb(void *arg)
{
    return ndm_process_persist_request(static_cast<dev_instance *>(arg));
}
int persist_qformat_cb(void *arg)
{
    return ndm_persist_qformat(static_cast<dev_instance *>(arg));
}
int flash_format_cb(void *arg)
{
    return tsr_nand_flash_format(static_cast<dev_instance *>(arg)->persist_card);
}

zone_desc *alloc_zone(void)
{
    zone_desc *z = static_cast<zone_desc *>(tsr_alloc_vmkp(sizeof(zone_desc)));
    if (z) memset(static_cast<void *>(z), 0, sizeof(*z));
    return z;
}

void free_dev(dev_instance *dev)
{
    kfree(dev->wr_sram_table);
    tsr_free_vmkp(dev, sizeof(dev_instance));
}
} // namespace

// ---- bring-up: one function per step, each recording in up_steps what
// its undo must release; ndm_release_drive undoes them

namespace
{

// A step's result; a step that succeeded is recorded for the undo.
int recorded(dev_instance *dev, u32 bit, int rc)
{
    // A failed step leaves its bit clear, so its undo does not run. Such a step must either clean
    // up after itself, as up_du_queues does, or leave memory that ndm_release_drive frees by
    // pointer whatever the bits say, as up_zones, up_comp and up_ctrs do.
    if (!rc) dev->up_steps |= bit;
    return rc;
}

int up_sb_pool(dev_instance *dev)
{
    return recorded(dev, SCH_UP_SB_POOL, init_common_sb(dev) ? 0 : -ENOMEM);
}

int up_scratch(dev_instance *dev)
{
    // Must come before geometry and all later steps, which work from dev->params.
    if (int rc = tsr_nand_get_params(dev->card, &dev->params)) return rc;
    return recorded(dev, SCH_UP_SCRATCH, pdh_ndm_scratch_init(dev->card, sizeof(ndm_scratch)));
}

// Erase blocks a subchannel gives the zone: the card's, or `eb_per_schan`
// from `start_eb` on.
int geometry(dev_instance *dev)
{
    const nand_params *p = &dev->params;
    sema_init(&dev->drive_sem, 1);
    sema_init(&dev->diags_sem, 1);
    dev->drive_id = p->drive_id;
    dev->qformat = p->qformat;
    dev->qformat_len = p->qformat_len;
    // Base-2 logarithm, rounded down: 2048 erase blocks give 11. The zero test is needed because
    // the builtin is undefined for 0.
    dev->eb_shift = p->eb_per_subchannel ? 31 - __builtin_clz(p->eb_per_subchannel) : -1;
    dev->eb_sch_shift =
        dev->eb_shift +
        (p->subchannels_per_channel ? 31 - __builtin_clz(p->subchannels_per_channel) : 0);
    // Erase blocks of one slice when the counts are powers of two: with 2048 per subchannel and 4
    // subchannels the shift is 13, and 8 channels give 8 << 13 = 65536.
    dev->chan_span = p->channels_per_slice << dev->eb_sch_shift;
    u64 ebs = p->eb_per_subchannel;
    if (eb_per_schan) {
        // A power of two has one bit set, so clearing the lowest set bit must leave zero.
        if (eb_per_schan & (eb_per_schan - 1)) {
            FMM_ERR(dev->feature, "eb_per_schan %ld is not a power of 2\n", (long)eb_per_schan);
            return -EINVAL;
        }
        // start_eb is tested first, so the subtraction cannot wrap. With 2048 blocks and start_eb
        // 1536, asking for 1024 fails because only 512 are left.
        if (start_eb > p->eb_per_subchannel || eb_per_schan > p->eb_per_subchannel - start_eb) {
            FMM_ERR(dev->feature,
                    "(start_eb %ld + eb_per_schan %ld) exceeds the total eraseblocks in a "
                    "subchannel (%u)\n",
                    (long)start_eb, (long)eb_per_schan, p->eb_per_subchannel);
            return -EINVAL;
        }
        ebs = eb_per_schan;
    }
    // The cast on the first factor makes the whole product 64-bit; a slice can be larger than 32
    // bits can hold.
    dev->slice_bytes = (u64)p->eb_size * ebs * p->subchannels_per_channel * p->channels_per_slice;
    // Used as masks, these two need the packet size and the DMA alignment to be powers of two.
    dev->pkt_mask = p->pcie_pkt_size - 1;
    dev->align_mask = p->dma_align - 1;
    // Slices are numbered compactly: the card's working slices from 0.
    const u32 n = (u32)__builtin_popcountll(p->slice_mask);
    // A card mask of 0b1011 has three working slices and becomes 0b111. The test for 32 avoids a
    // shift by the full width of the type, which is undefined.
    dev->slice_mask = n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
    // Dual plane needs a channel count divisible by 4 as well as the enable_dp setting.
    const u32 dp = p->channels_per_slice % 4 == 0 ? (enable_dp ? 1 : 0) : 0;
    const u32 wow = (p->flags & NAND_F_WOW) ? 1 : 0;
    dev->dumap = nullptr;
    for (unsigned i = 0; i < NDM_DUMAPS && !dev->dumap; i++) {
        // The first table that matches on all five properties is taken, as the loop ends once
        // dumap is set.
        const dumap_table *t = ndm_dumap(i);
        if (t->zones == 1 && t->channels == p->channels_per_slice && t->cols_per_du == 8 &&
            t->dual_plane == dp && t->wow == wow)
            dev->dumap = t;
    }
    dev->num_zones = 1;
    dev->cols_per_du = 8;
    dev->rps = 512;
    dev->format_ok = 1;
    dev->slices_per_zone = (u32)__builtin_popcount(dev->slice_mask) / 1;
    return 0;
}

// The zones, over the controllers' column list (scratch of this step only).
int up_zones(dev_instance *dev)
{
    layout_scratch *ls = static_cast<layout_scratch *>(tsr_alloc_vmkp(sizeof(layout_scratch)));
    if (!ls) return -ENOMEM;
    memset(ls, 0, sizeof(*ls));
    ndm_fill_col_list(&dev->params, ls);
    int rc = 0;
    for (int i = 0; i < dev->num_zones && !rc; i++) {
        // The zone is stored on the drive before it is initialised, so that a failure halfway is
        // still found by ndm_release_drive, which frees each non-null zone whether or not this
        // step was recorded.
        if (!(dev->zones[i] = alloc_zone()))
            rc = -ENOMEM;
        else
            rc = init_one_zone_state(dev, i, dev->zones[i], ls);
    }
    tsr_free_vmkp(ls, sizeof(*ls));
    return recorded(dev, SCH_UP_ZONES, rc);
}

int up_comp(dev_instance *dev)
{
    // A partial state is released whole by the undo (comp_state_cleanup).
    return recorded(dev, SCH_UP_COMP, comp_state_init(dev));
}

int up_du_queues(dev_instance *dev)
{
    // Needs zone 0 for its DU count, so it must run after up_zones.
    const u32 dus = dev->zones[0]->num_dus;
    for (u32 d = 0; d < NDM_MAX_DUS; d++) {
        // The locks are set up for all possible DUs, the queues only for those the zone has.
        spin_lock_init(&dev->du_queues[d].lock);
        if (d >= dus) continue;
        if (int rc = mpscq_init(&dev->du_queues[d].q)) {
            // The undo bit is not recorded on this path, so the queues made so far are released
            // here: a failure at DU 3 cleans 0, 1 and 2.
            for (u32 k = 0; k < d; k++)
                mpscq_cleanup(&dev->du_queues[k].q);
            return rc;
        }
    }
    return recorded(dev, SCH_UP_DU_QUEUES, 0);
}

int up_sch_state(dev_instance *dev)
{
    // Only the memory; up_sch_init fills it in later, once the counters and the two managers
    // exist.
    dev->sch_state = static_cast<sch_state *>(kzalloc(sizeof(sch_state), GFP_KERNEL));
    return recorded(dev, SCH_UP_SCH_STATE, dev->sch_state ? 0 : -ENOMEM);
}

int up_ctrs(dev_instance *dev)
{
    dev->ctrs = static_cast<mp_ctr_grp *>(tsr_alloc_vmkp(sizeof(mp_ctr_grp)));
    if (!dev->ctrs) return -ENOMEM;
    // ndm_release_drive frees the group by its pointer. The bit recorded below says only that the
    // counters inside it need their own cleanup.
    memset(dev->ctrs, 0, sizeof(*dev->ctrs));
    return recorded(dev, SCH_UP_CTRS, mp_ctr_grp_init_ctrs(dev->ctrs, 41));
}

int up_pc_ctrs(dev_instance *dev)
{
    return recorded(dev, SCH_UP_PC_CTRS, init_pc_ctrs(dev));
}

int up_du_ctrs(dev_instance *dev)
{
    return recorded(dev, SCH_UP_DU_CTRS, init_du_ctrs(dev->zones[0]));
}

int up_schan_ctrs(dev_instance *dev)
{
    return recorded(dev, SCH_UP_SCHAN_CTRS, init_subchannel_ctrs(dev));
}

int up_b2mu(dev_instance *dev)
{
    const nand_params *p = &dev->params;
    b2mu_init_params bp{};
    bp.sch_per_ch = p->subchannels_per_channel;
    bp.ch_per_slice = p->channels_per_slice;
    bp.epsc = p->eb_per_subchannel;
    // Handed back to b2mu_recover, which turns a failed subchannel into the mark-bad callback for
    // the zone.
    bp.cb_arg = dev;
    bp.slice_mask = dev->slice_mask;
    bp.tag = dev->card->oem.vendor;
    bp.drive_id = dev->drive_id;
    snprintf(bp.drive_name, sizeof(bp.drive_name), "%.8s", dev->name);
    bp.recover = b2mu_recover;
    return recorded(dev, SCH_UP_B2MU, b2mu_init(&bp, &dev->b2mu));
}

int up_pemu(dev_instance *dev)
{
    const nand_params *p = &dev->params;
    pemu_params pp{};
    pp.drive_id = dev->drive_id;
    snprintf(pp.drive_name, sizeof(pp.drive_name), "%.8s", dev->name);
    pp.eb_size = p->eb_size;
    pp.num_dbs = 16;
    // Erase blocks in one slice: 2048 per subchannel, 4 subchannels and 8 channels make 65536, and
    // two slices then give num_ebs 131072.
    pp.eps = p->eb_per_subchannel * p->subchannels_per_channel * p->channels_per_slice;
    pp.num_ebs = pp.eps * (u32)__builtin_popcount(dev->slice_mask);
    pp.rated_pe = (u32)p->pe_endurance;
    pp.epsc = p->eb_per_subchannel;
    pp.sch_per_ch = p->subchannels_per_channel;
    pp.serial = p->serial;
    pp.tag = dev->card->oem.vendor;
    int rc = pemu_init(&pp, &dev->pemu);
    if (rc) FMM_ERR(dev->feature, "ncx_pe_mgr initialization failed with error %d\n", rc);
    return recorded(dev, SCH_UP_PEMU, rc);
}

int up_sch_init(dev_instance *dev)
{
    return recorded(dev, SCH_UP_SCH_INIT, sch_state_init(dev->sch_state, dev));
}

int up_compq_thread(dev_instance *dev)
{
    return recorded(dev, SCH_UP_COMPQ_THREAD, start_compq_thread(dev, dev->sb_pool));
}

int up_sch_thread(dev_instance *dev)
{
    return recorded(dev, SCH_UP_SCH_THREAD, start_sch_thread(dev, dev->sb_pool));
}

int up_intr(dev_instance *dev)
{
    // The entry is filled before it is registered, as an interrupt can arrive as soon as the card
    // layer knows it.
    ndm_intr_handler[dev->drive_id] = {sb_intr_handler, dev};
    tsr_nand_register_interrupt_handlers(dev->card, &ndm_intr_handler[dev->drive_id]);
    return recorded(dev, SCH_UP_INTR, 0);
}

int up_feature(dev_instance *dev)
{
    char fname[24];
    snprintf(fname, sizeof(fname), "ncxsch%.7s", dev->name);
    if (int rc = ncxcommon::fmmdebug_register_impl(fname, 14, ncxcommon::default_severity,
                                                   (int)(3 * dev->drive_id), &dev->feature,
                                                   "$Rev: 59359 $", dev->card->oem.vendor))
        return rc;
    // Recorded before the debug buffer is set up, so that a failure there still unregisters the
    // feature.
    dev->up_steps |= SCH_UP_FEATURE;
    return ncxcommon::fmmdebug_init_dbuf(dev->feature, 16384);
}

int up_sb_entries(dev_instance *dev)
{
    return recorded(dev, SCH_UP_SB_ENTRIES, proc_setup_sb_entries(dev));
}

int up_sram(dev_instance *dev)
{
    return init_sram(dev->zones[0], 1);
}

int up_listed(dev_instance *dev)
{
    pdh_init_rdcmd_templates(dev->card);
    // From here the drive can be found through the list, although several steps are still to come.
    // announce_ok is still 0, which holds back its announcement.
    initialised_dev_instances[dev->drive_id] = dev;
    dev->up_steps |= SCH_UP_LISTED;
    init_blk_to_sio_statuses();
    init_be_to_blk_statuses();
    pdh_init_wrcmd_templates(dev->card);
    return 0;
}

int up_sdf(dev_instance *dev)
{
    // The state must be complete before init_sdf is called. It borrows drive_sem, set up in
    // geometry, and logs through the feature that up_feature registered.
    sdf_state *s = &dev->sdf_state;
    s->layout = sdf_layout_v3;
    s->sched_part = dev->qformat;
    s->sched_len = dev->qformat_len;
    s->dbg = dev->feature;
    s->fmt_sem = &dev->drive_sem;
    s->persist = persist_qformat_cb;
    s->flash_format = flash_format_cb;
    s->arg = dev;
    return recorded(dev, SCH_UP_SDF, init_sdf(s));
}

int up_diags(dev_instance *dev)
{
    // No undo bit: ndm_release_drive frees the buffer unconditionally, and kfree accepts null if
    // it was never made.
    dev->diags_buf = static_cast<u8 *>(kzalloc(NDM_DIAGS_BUF_BYTES, GFP_KERNEL));
    if (!dev->diags_buf) {
        FMM_ERR(dev->feature, "Memory Allocation failure during initialization.\n");
        return -ENOMEM;
    }
    return add_diags_sdf(dev);
}

int up_dm(dev_instance *dev)
{
    int rc = start_device_monitor(dev);
    // Success alone is not enough, since start_device_monitor can return 0 without a monitor;
    // there would be nothing to shut down.
    if (!rc && dev->dm) dev->up_steps |= SCH_UP_DM;
    return rc;
}

int up_persist(dev_instance *dev)
{
    // Marks the drive as having something to persist, which ndm_release_drive tries to write out
    // when it is asked to.
    dev->persist_pending = 1;
    return recorded(dev, SCH_UP_PERSIST,
                    pemu_persist_register(dev->pemu, persist_request_cb, dev, 14400));
}

int up_reboot(dev_instance *dev)
{
    dev->reboot_nb.notifier_call = persist_reboot_notify;
    return recorded(dev, SCH_UP_REBOOT, register_reboot_notifier(&dev->reboot_nb));
}

int up_proc(dev_instance *dev)
{
    return recorded(dev, SCH_UP_PROC, proc_setup_proc_entries(dev));
}

// In bring-up order; a test can fail any step by its name (a fault point).
const struct {
    const char *name;
    // Any nonzero result ends the bring-up: init releases the drive and returns the value as it
    // is.
    int (*fn)(dev_instance *);
} up_steps[] = {
    {"up_sb_pool", up_sb_pool},
    {"up_scratch", up_scratch},
    {"geometry", geometry},
    {"up_zones", up_zones},
    {"up_comp", up_comp},
    {"up_du_queues", up_du_queues},
    {"up_sch_state", up_sch_state},
    {"up_ctrs", up_ctrs},
    {"up_pc_ctrs", up_pc_ctrs},
    {"up_du_ctrs", up_du_ctrs},
    {"up_schan_ctrs", up_schan_ctrs},
    {"up_b2mu", up_b2mu},
    {"up_pemu", up_pemu},
    {"up_sch_init", up_sch_init},
    {"up_compq_thread", up_compq_thread},
    {"up_sch_thread", up_sch_thread},
    {"up_intr", up_intr},
    {"up_feature", up_feature},
    {"up_sb_entries", up_sb_entries},
    {"up_sram", up_sram},
    {"up_listed", up_listed},
    {"init_dpt_credits", init_dpt_credits},
    {"up_sdf", up_sdf},
    {"up_diags", up_diags},
    {"up_dm", up_dm},
    {"up_persist", up_persist},
    {"up_reboot", up_reboot},
    {"up_proc", up_proc},
};

} // namespace

// Stops everything that runs for the drive or reaches it from outside
// (registers, notifiers, the monitor's timer, the threads, the interrupt
// handlers, the registration's view of it), then frees what they used.
void ndm_release_drive(dev_instance *dev, bool persist)
{
    port_card *card = dev->card;
    // Tests and clears a step's bit at once, so each undo runs at most once and only for a step
    // that succeeded. This lets one function take down both a complete drive and one whose
    // bring-up stopped halfway.
    auto done = [dev](u32 bit) {
        const bool was = dev->up_steps & bit;
        dev->up_steps &= ~bit;
        return was;
    };
    if (done(SCH_UP_PROC)) proc_cleanup_proc_entries(dev);
    if (done(SCH_UP_REBOOT)) unregister_reboot_notifier(&dev->reboot_nb);
    // The periodic request is withdrawn before the last persist below, which still needs the later
    // parts of the drive to be up.
    if (done(SCH_UP_PERSIST)) pemu_persist_unregister(dev->pemu);
    // A failed persistence stays pending and does not hold the drive up.
    if (persist && dev->persist_pending && !ndm_process_persist_request(dev))
        dev->persist_pending = 0;
    if (done(SCH_UP_DM)) device_monitor_shutdown(dev->dm);
    dev->dm = nullptr;
    // What is still at a dead card fails first, or the threads wait on it.
    if (dev->up_steps & SCH_UP_COMPQ_THREAD) sb_drop_card_io(dev, dev->sb_pool);
    // The scheduling thread stops before the completion thread, so completions for what it has
    // already submitted can still be handled.
    if (done(SCH_UP_SCH_THREAD)) stop_sch_thread(dev->sb_pool);
    if (done(SCH_UP_COMPQ_THREAD)) stop_compq_thread(dev->sb_pool);
    if (done(SCH_UP_LISTED)) {
        // Not while a registration is announcing the drives.
        down(&callback_mutex);
        dev->announce_ok = 0;
        if (initialised_dev_instances[dev->drive_id] == dev)
            initialised_dev_instances[dev->drive_id] = nullptr;
        up(&callback_mutex);
    }
    if (done(SCH_UP_INTR)) {
        // The card's own interrupt sources are switched off while the handlers are still
        // registered, so that none of them fires without one.
        if (tsr_nand_is_v2(&dev->params)) tsr_nand_disable_power_alert_intr(card);
        tsr_nand_disable_image_scrub_intr(card);
        tsr_nand_unregister_interrupt_handlers(card);
    }

    // Nothing runs for the drive any more.
    if (done(SCH_UP_SB_ENTRIES)) proc_cleanup_sb_entries(dev);
    kfree(dev->diags_buf);
    dev->diags_buf = nullptr;
    if (done(SCH_UP_SDF)) cleanup_sdf(&dev->sdf_state);
    // The DU counters belong to zone 0, so they must go before the zones are freed below.
    if (done(SCH_UP_DU_CTRS)) cleanup_du_ctrs(dev->zones[0]);
    if (done(SCH_UP_SCHAN_CTRS)) cleanup_subchannel_ctrs(dev);
    if (done(SCH_UP_PC_CTRS)) cleanup_pc_ctrs(dev);
    if (done(SCH_UP_SCH_INIT)) sch_state_cleanup(dev);
    if (done(SCH_UP_PEMU)) pemu_shutdown(dev->pemu);
    if (done(SCH_UP_B2MU)) b2mu_shutdown(dev->b2mu);
    dev->pemu = nullptr;
    dev->b2mu = nullptr;
    // The bit is cleared just to keep up_steps truthful. The memory is freed either way, as kfree
    // accepts null.
    done(SCH_UP_SCH_STATE);
    kfree(dev->sch_state);
    dev->sch_state = nullptr;
    // Also ahead of the zones, because the number of queues to clean is read from zone 0.
    if (done(SCH_UP_DU_QUEUES))
        for (u32 d = 0; dev->zones[0] && d < dev->zones[0]->num_dus; d++)
            mpscq_cleanup(&dev->du_queues[d].q);
    done(SCH_UP_COMP);
    comp_state_cleanup(dev);
    // The zones report what the write-back cache still held: the feature
    // goes after them.
    done(SCH_UP_ZONES);
    // Looks at the pointers and not at the step's bit, since a failed up_zones may have left some
    // zones behind.
    for (int z = 0; z < NDM_MAX_ZONES; z++) {
        if (!dev->zones[z]) continue;
        cleanup_one_zone_state(dev->zones[z]);
        tsr_free_vmkp(dev->zones[z], sizeof(zone_desc));
        dev->zones[z] = nullptr;
    }
    if (done(SCH_UP_FEATURE)) {
        ncxcommon::fmmdebug_deinit_dbuf(dev->feature);
        ncxcommon::fmmdebug_unregister(dev->feature);
        dev->feature = nullptr;
    }
    if (done(SCH_UP_CTRS)) mp_ctr_grp_cleanup_ctrs(dev->ctrs);
    if (dev->ctrs) tsr_free_vmkp(dev->ctrs, sizeof(mp_ctr_grp));
    dev->ctrs = nullptr;
    // The scratch and the pool were the first things set up and go last, after all that could
    // still use a superbuf.
    if (done(SCH_UP_SCRATCH)) pdh_ndm_scratch_deinit(card);
    if (done(SCH_UP_SB_POOL)) deinit_common_sb(dev, dev->sb_pool);
    // The drive's memory is gone after this, so callers must not touch dev again.
    free_dev(dev);
}

int init(u32 drive_id, port_card *card)
{
    dev_instance *dev = static_cast<dev_instance *>(tsr_alloc_vmkp(sizeof(dev_instance)));
    if (!dev) return -ENOMEM;
    // The undo relies on this zeroing: null pointers and clear step bits are how ndm_release_drive
    // tells what was never set up.
    memset(static_cast<void *>(dev), 0, sizeof(*dev));
    dev->wr_sram_table = static_cast<wr_sram_entry *>(
        kcalloc(NDM_WR_SRAM_ENTRIES, sizeof(wr_sram_entry), GFP_KERNEL));
    if (!dev->wr_sram_table) {
        free_dev(dev);
        return -ENOMEM;
    }
    dev->card = dev->persist_card = card;
    dev->drive_id = drive_id;
    snprintf(dev->name, sizeof(dev->name), "%s", card->name);
    for (const auto &step : up_steps)
        if (int rc = plat::fault_hit(step.name) ? -ENOMEM : step.fn(dev)) {
            // Undoes the steps recorded so far and frees dev. Nothing is persisted for a drive
            // that never came up.
            ndm_release_drive(dev, false);
            return rc;
        }
    // The drive is announced only after the last step, and the outcome of the announcement does
    // not change the result of the bring-up.
    ndm_notify_dev_presence(dev);
    return 0;
}

int ndm_init_lock(u32 drive_id, port_card *card, void *)
{
    // Checked before the id is used as an index into the per-drive arrays.
    if (drive_id >= NDM_MAX_DRIVES) return -EINVAL;
    down(&sch_config_sem[drive_id]);
    active_nand_st_list[drive_id] = card;
    int rc = init(drive_id, card);
    up(&sch_config_sem[drive_id]);
    return rc;
}

// ---- the submodule

int ndm_module_init(void)
{
    if (const int rc = ndm_registry_load("\n")) return rc;
    for (auto &s : sch_config_sem)
        sema_init(&s, 1);
    // Once this is registered the card layer may call ndm_init_lock, so the settings must be
    // loaded and the semaphores ready by now.
    int rc = tsr_nand_chip_register_init_callback(ndm_init_lock, &init_cb_data);
    if (!rc) {
        rc = tsr_nand_chip_register_cleanup_callback(ndm_shutdown_lock);
        if (!rc) {
            rc = ncxcommon::fmmdebug_register_mgmt_callback(FMM_MGMT_SCH, ndm_mgmt_fn);
            if (rc) tsr_nand_chip_unregister_cleanup_callback();
        }
        // Unwinds in reverse: each failed registration takes back the ones before it. Drives
        // brought up through the init callback in the meantime are released as well, without
        // persisting.
        if (rc) {
            tsr_nand_chip_unregister_init_callback();
            for (u32 d = 0; d < NDM_MAX_DRIVES; d++)
                if (initialised_dev_instances[d])
                    ndm_release_drive(initialised_dev_instances[d], false);
        }
    }
    if (rc) {
        FMM_ERR(nullptr, "Device notify callback registration failed with error %d\n", rc);
        return rc;
    }
    memset(ndm_detailed_status_init_val, 0, sizeof(ndm_detailed_status_init_val));
    sc_req_stats_opstr_init();
    return 0;
}

void ndm_module_exit(void)
{
    // The outside entries are closed first, so that no management call and no new drive arrives
    // while the existing ones are shut down.
    ncxcommon::fmmdebug_unregister_mgmt_callback(FMM_MGMT_SCH, ndm_mgmt_fn);
    tsr_nand_chip_unregister_cleanup_callback();
    tsr_nand_chip_unregister_init_callback();
    ndm_shutdown_all();
    // A drive the FTL still holds cannot outlive the submodule.
    for (u32 d = 0; d < NDM_MAX_DRIVES; d++) {
        // Waits for a bring-up or shutdown of this drive still in progress before its entry is
        // looked at.
        down(&sch_config_sem[d]);
        if (initialised_dev_instances[d]) ndm_release_drive(initialised_dev_instances[d], false);
        active_nand_st_list[d] = nullptr;
        up(&sch_config_sem[d]);
    }
    // Cleared last, as releasing the drives above may still involve the upper layer.
    sch_init_callback = nullptr;
    sch_init_callback_data = nullptr;
    sch_init_comp_callback = nullptr;
    sch_cleanup_callback = nullptr;
    ftl_zone_status_callback = nullptr;
    ndm_offline_callback = nullptr;
    ndm_mark_schan_bad_callback = nullptr;
}

// ---- the drive's state in text

int ndm_show_drive(u32 drive_id, char *buf, int len)
{
    if (drive_id >= NDM_MAX_DRIVES || len <= 0) return 0;
    dev_instance *dev = initialised_dev_instances[drive_id];
    int n = 0;
    auto put = [&](const char *fmt, auto... a) {
        // snprintf returns the length the text would have had, so n can pass len. The test then
        // stops further output, and it also keeps len - n from going negative.
        if (n < len) n += snprintf(buf + n, (size_t)(len - n), fmt, a...);
    };
    if (!dev) {
        put("drive %u: down\n", drive_id);
        return min_t(int, n, len - 1);
    }
    put("drive %u: up name %s slices 0x%x zones %d\n", drive_id, dev->name, dev->slice_mask,
        dev->num_zones);
    for (int i = 0; i < dev->num_zones && i < NDM_MAX_ZONES; i++) {
        zone_desc *z = dev->zones[i];
        put("zone %s: index %u size %llu dus %u mscbs %u wrgrps %u cols %u dual_plane %u dies %u "
            "wr_sram_blocks %u meta_blk %d caps 0x%x\n",
            z->name, z->zone_index, (unsigned long long)z->size, z->num_dus, z->num_mscbs,
            z->num_wrgrps, z->ncols, z->dual_plane, z->dies, z->wr_sram_blocks, z->meta_blk,
            z->caps);
    }
    // Reports what is really in the buffer, without the terminator: with len 16 and 40 characters
    // wanted, n is 40 and the result is 15.
    return min_t(int, n, len - 1);
}

} // namespace ncxv3
