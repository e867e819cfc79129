// Submodule `s` ("ncxsch"): its load and unload, and each drive's bring-up
// and shut-down with the undo of every completed step.
#include "sch_dev.h"

#include <cstring>
#include <new>

#include "dpp_utils.h"
#include "fmm_log.h"
#include "fmm_mgmt.h"
#include "ndm_mgmt_v2.h"
#include "nor_mig.h"
#include "port_services.h"
#include "sch_ops.h"
#include "tsr_malloc.h"

namespace ncxv2
{

using ncxcommon::tsr_alloc_vmkp;
using ncxcommon::tsr_free_vmkp;

// clang-format off
#define SEM1 {{0, 0}, 1, {{0, 0}, nullptr, nullptr}}
// clang-format on
semaphore sch_config_sem[NDM_MAX_DRIVES] = {
    SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1,
    SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1, SEM1,
};
#undef SEM1
// A slot is null until init has passed every step that can fail, and ndm_shutdown clears it before
// the memory goes. Module exit and ndm_shutdown treat a null slot as having no drive to stop.
dev_instance *initialised_dev_instances[NDM_MAX_DRIVES];
// The card handed to ndm_init_lock for each drive. It is set before init runs, so an entry does
// not prove that bring-up succeeded; initialised_dev_instances shows that.
port_card *active_nand_st_list[NDM_MAX_DRIVES];
// Arguments and completion marks of the threads started by ndm_module_exit. The array is static,
// so a record stays valid for as long as its thread uses it.
shutdown_rec my_gw[NDM_MAX_DRIVES];
u32 init_cb_data;
u8 ndm_detailed_status_init_val[8];

// For num_zones and bi, zero means not requested: the range checks in init_check_params skip it. A
// non-zero value in the dev_format_cfg passed to init wins over the tunable, while init_config is
// OR-ed with its counterpart there.
int no_qformat, burnin, num_comp_thrs = 1, enable_mdb_oplog, num_zones, bi, init_config, dm_mode;
u64 ignore_err_mask;
u32 num_mdb_oplog_entries = 0x200000;
// Zero selects all working slices of the card. Any other value must be a subset of them, or
// init_check_params refuses the drive.
u64 slicemap;
// Scales the op_pb_cost table: init_check_params multiplies it by 5000 and divides by 200, 2000 or
// 5000 according to the operation class.
s64 num_pb_ers = 1;

// Puts the tunables back to the values their definitions give them, so a changed default must be
// changed in both places. ignore_err_mask matters here because init itself sets it when no_qformat
// is on.
void ndm_tunables_reset(void)
{
    no_qformat = burnin = enable_mdb_oplog = num_zones = bi = init_config = dm_mode = 0;
    num_comp_thrs = 1;
    ignore_err_mask = 0;
    num_mdb_oplog_entries = 0x200000;
    slicemap = 0;
    num_pb_ers = 1;
    sch_tunables_reset();
}

// Fixed layouts that init may choose for a card. The zone count, channel count, half the block
// interleave, two device flags and the flash type must all match, and the first matching row wins.
// Its mapping_id is then checked against software data field 7, so changing the id of a row makes
// formats recorded under the old id invalid.
const mapping_row mappings[2] = {
    {"18pkg_sl12_bi8", 1, 1, 4, 12, 3, 1, 0, 4},
    {"18pkg_sl12_bi8_2y", 1, 1, 4, 12, 3, 0, 0, 5},
};

// ---- module load and unload

int ndm_module_init(void)
{
    // The registry comes first: its values must be loaded before the tunables are reported below
    // and before a drive uses them.
    if (const int rc = ndm_registry_load("")) return rc;
    dpp_utils_init();
    // Each semaphore must admit one holder before the chip callbacks are registered, because
    // ndm_init_lock and ndm_shutdown_lock take them.
    for (semaphore &s : sch_config_sem)
        sema_init(&s, 1);

    // Signed tunables are widened through s64, so a negative one is logged sign-extended: -1 shows
    // as 0xffffffffffffffff.
    const struct {
        const char *name;
        u64 value, def;
    } reported[] = {
        {"no_qformat", (u64)(s64)no_qformat, 0},
        {"burnin", (u64)(s64)burnin, 0},
        {"ignore_err_mask", ignore_err_mask, 0},
        {"num_comp_thrs", (u64)(s64)num_comp_thrs, 1},
        {"enable_mdb_oplog", (u64)(s64)enable_mdb_oplog, 0},
        {"num_mdb_oplog_entries", num_mdb_oplog_entries, 0x200000},
        {"start_eb", (u64)start_eb, 0},
        {"eb_per_schan", (u64)eb_per_schan, 0},
    };
    // Values equal to their default stay out of the log, so a load with no settings prints nothing
    // here.
    for (const auto &t : reported)
        if (t.value != t.def)
            FMM_LOG(nullptr, 3, 'I', 0, "Module param %s set to 0x%llx\n", t.name,
                    (unsigned long long)t.value);

    sch_module_init();
    b2mu_module_init();
    pemu_module_init();
    diags_module_init();
    int rc = device_monitor_module_init();
    if (rc) {
        FMM_ERR(nullptr, "Device monitor module init failed with error %d\n", rc);
        return rc;
    }

    // From this registration on, ndm_init_lock may be called for a card, so the submodules above
    // must already be initialised. The nesting makes each failure remove just the callbacks
    // registered before it, in reverse order.
    rc = tsr_nand_chip_register_init_callback(ndm_init_lock, &init_cb_data);
    if (!rc) {
        rc = tsr_nand_chip_register_cleanup_callback(ndm_shutdown_lock);
        if (!rc) {
            rc = ncxcommon::fmmdebug_register_mgmt_callback(1, ndm_mgmt_fn);
            if (rc) tsr_nand_chip_unregister_cleanup_callback();
        }
        if (rc) tsr_nand_chip_unregister_init_callback();
    }
    if (rc) {
        FMM_ERR(nullptr, "Device notify callback registration failed with error %d\n", rc);
        return rc;
    }
    memset(ndm_detailed_status_init_val, 0, sizeof(ndm_detailed_status_init_val));
    return 0;
}

// Shuts down one drive for ndm_module_exit_threaded. The result goes out as the thread's exit
// code; the waiter looks only at the done mark.
int ndm_shutdown_thread(void *arg)
{
    shutdown_rec *r = static_cast<shutdown_rec *>(arg);
    const int rc = ndm_shutdown_lock(r->drive);
    // Must follow the shut-down, because ndm_module_exit takes the mark to mean that the drive has
    // been dealt with.
    WRITE_ONCE(r->done, 1);
    // The thread must still exist when ndm_module_exit calls kthread_stop on it, so it waits for
    // that call and does not return by itself.
    ndm_sleep_until_stopped();
    return rc;
}

// Starts a shut-down thread for one drive and returns it, or shuts the drive down in the caller
// and returns null. Once a thread cannot be created, use_threads drops to 0 and the remaining
// drives of the same walk are handled one after another without another attempt.
task_struct *ndm_module_exit_threaded(shutdown_rec *r, int *use_threads)
{
    if (*use_threads) {
        task_struct *t = kthread_create(ndm_shutdown_thread, r, "ncxsch_s_%d", (int)r->drive);
        if (!IS_ERR(t)) {
            wake_up_process(t);
            return t;
        }
        char name[24];
        snprintf(name, sizeof(name), "ncxsch_s_%d", (int)r->drive);
        FMM_ERR(nullptr, "Failed creating kthread '%s' (rc=%ld)\n", name, PTR_ERR(t));
        *use_threads = 0;
    }
    ndm_shutdown(r->drive);
    return nullptr;
}

// Runs in two passes: the first starts a shut-down for every published drive, the second waits for
// them. Drives with a thread of their own therefore stop in parallel, and the wait is about that
// of the slowest one.
void ndm_module_exit(void)
{
    memset(my_gw, 0, sizeof(my_gw));
    // All three callbacks are removed before the walk, so that no new drive is brought up and no
    // management call arrives through them while drives are being stopped.
    ncxcommon::fmmdebug_unregister_mgmt_callback(1, ndm_mgmt_fn);
    tsr_nand_chip_unregister_cleanup_callback();
    tsr_nand_chip_unregister_init_callback();
    int use_threads = 1;
    for (u32 d = 0; d < NDM_MAX_DRIVES; d++) {
        if (!READ_ONCE(initialised_dev_instances[d])) continue;
        // The record is complete before the thread is created, since the thread reads the drive
        // number from it as soon as it runs.
        my_gw[d] = {d, 0, nullptr};
        my_gw[d].thread = ndm_module_exit_threaded(&my_gw[d], &use_threads);
    }
    for (shutdown_rec &r : my_gw) {
        // A null thread means that the slot had no drive or that its shut-down already ran in this
        // thread, so there is nothing to wait for.
        if (!r.thread) continue;
        while (!READ_ONCE(r.done))
            msleep(1000);
        kthread_stop(r.thread);
        r.thread = nullptr;
    }
}

// Brings up a drive when the chip layer reports a card. The drive's semaphore is held throughout,
// so it cannot overlap with ndm_shutdown_lock on the same drive, while other drives proceed
// independently.
int ndm_init_lock(u32 drive, port_card *card, void *data)
{
    if (drive >= NDM_MAX_DRIVES) return -EINVAL;
    down(&sch_config_sem[drive]);
    active_nand_st_list[drive] = card;
    // An empty configuration leaves the zone count and interleave to the tunables, and the null
    // new_cfg passed to init marks this as an ordinary load, not a reconfiguration.
    dev_format_cfg cfg{};
    const int rc = init(drive, card, data, &cfg, nullptr);
    up(&sch_config_sem[drive]);
    return rc;
}

// Counterpart of ndm_init_lock. A non-zero result can mean that a zone callback refused, in which
// case the drive is still up.
int ndm_shutdown_lock(u32 drive)
{
    if (drive >= NDM_MAX_DRIVES) return -EINVAL;
    down(&sch_config_sem[drive]);
    active_nand_st_list[drive] = nullptr;
    const int rc = ndm_shutdown(drive);
    up(&sch_config_sem[drive]);
    return rc;
}

// ---- bring-up

namespace
{

// The completed steps of a bring-up, undone in the table's order.
enum : u32 {
    UD_REBOOT = 1u << 0,
    UD_ALERT = 1u << 1,
    UD_SCRUB = 1u << 2,
    UD_INTR = 1u << 3,
    // Covers the scheduler state together with the statistics view built over it; the separate
    // stats_made flag tells whether the statistics block itself was made too.
    UD_STATE = 1u << 4,
    UD_PROC = 1u << 5,
    UD_MONITOR = 1u << 6,
    UD_B2MU = 1u << 7,
    UD_ZONES = 1u << 8,
    UD_PERSIST = 1u << 9,
    UD_PEMU = 1u << 10,
    UD_SDF = 1u << 11,
    // Set only when both the debug registration and its buffer exist, because release_drive undoes
    // the two together.
    UD_FEATURE = 1u << 12,
    UD_QUEUE = 1u << 13,
    UD_SAVE = 1u << 14,
    UD_ZSTATS = 1u << 15,
    UD_PAGES = 1u << 16,
    // The highest bit, yet not the last step undone: release_drive handles it between the monitor
    // and the bad-block unit, as the monitor still uses the account.
    UD_RL = 1u << 17,
};

s32 low_bit(u64 v)
{
    // Gives the shift for a power of two, so 2048 yields 11. Zero yields -1, because the builtin
    // is undefined for zero.
    return v ? __builtin_ctzll(v) : -1;
}
bool one_bit(u64 v)
{
    // Clearing the lowest set bit leaves nothing only for a power of two: 8 & 7 is 0, while 6 & 5
    // is 4. Zero is rejected.
    return v && !(v & (v - 1));
}

void stats_view_cleanup(dev_instance *dev)
{
    // Nulling the pointers makes a second call harmless. That happens when sch_stats_init fails:
    // init calls this directly and release_drive calls it again for UD_STATE.
    sch_stats_dev *d = &dev->stats_dev;
    kfree(d->mscbs);
    kfree(d->dus);
    kfree(d->wrgrps);
    kfree(dev->stats_zones);
    d->mscbs = nullptr;
    d->dus = nullptr;
    d->wrgrps = nullptr;
    dev->stats_zones = nullptr;
}

// What the statistics registers read of the drive, from its state.
int stats_view_init(dev_instance *dev)
{
    // Copies the fixed geometry into the view and stores pointers to the things that change while
    // the drive runs. The view owns only its three pointer arrays and the zone table; the records
    // they refer to belong to the scheduler state, so the view must be dropped before that state
    // is.
    sch_dev_state *s = &dev->state;
    sch_stats_dev *d = &dev->stats_dev;
    *d = {};
    d->owner = dev;
    d->drive = dev->drive_id;
    d->nctrlrs = dev->zcard.nctrlrs;
    // Bounded by the view's own array as well as by the controller count; the same double bound
    // protects the slice and zone loops below.
    for (u32 k = 0; k < d->nctrlrs && k < SCH_ST_MAX_CTRLRS; k++) {
        d->mtags[k] = dev->zcard.ctl[k].mtags;
        d->mtag_recs[k] = s->mtags[k];
    }
    d->stags_per_mtag = dev->zcard.stags_per_mtag;
    d->mtag_shift = (u32)dev->mtag_shift;
    d->slices_per_db = dev->params.slices_per_db;
    d->clock_mhz = dev->params.gw_frequency_mhz;
    d->formatted = (int)dev->fmt_valid;
    for (u32 m = 0; m < 16 && m < PORT_MAX_META_SLICES; m++) {
        d->msl_slices[m][0] = dev->params.metaslice_slices[m].slice_a;
        d->msl_slices[m][1] = dev->params.metaslice_slices[m].slice_b;
    }
    d->nzones = (u32)dev->zone_count;
    d->nmscbs = s->nmscbs;
    d->ndus = s->ndus;
    d->nwrgrps = s->nwrgrps;
    d->comp = &s->cst;
    d->sch_worker = &s->sch_thread;
    d->live_events = s->events; // the scheduler thread's marks, as they are
    d->live_force_issue_pending = &s->force_issue_pending;
    d->live_submitters = s->active_submitters;
    d->dma_mode = s->copy_mode;
    d->b2mu = dev->b2mu;
    d->pemu = dev->pemu;
    d->fmt = dev->fmt;
    // Each count is raised to at least one, so an empty table still gets a real allocation and a
    // null result means only that memory ran out.
    d->mscbs = (sch_mscb **)kcalloc(s->nmscbs ? s->nmscbs : 1, sizeof(void *), GFP_KERNEL);
    d->dus = (sch_mdb **)kcalloc(s->ndus ? s->ndus : 1, sizeof(void *), GFP_KERNEL);
    d->wrgrps = (sch_wrgrp **)kcalloc(s->nwrgrps ? s->nwrgrps : 1, sizeof(void *), GFP_KERNEL);
    dev->stats_zones = (sch_zone_st *)kcalloc(dev->zone_count ? dev->zone_count : 1,
                                              sizeof(sch_zone_st), GFP_KERNEL);
    // One check serves all four allocations, since the cleanup accepts any mix of made and null
    // pointers.
    if (!d->mscbs || !d->dus || !d->wrgrps || !dev->stats_zones) {
        stats_view_cleanup(dev);
        return -ENOMEM;
    }
    for (u32 i = 0; i < s->nmscbs; i++)
        d->mscbs[i] = &s->mscbs[i].rec;
    for (u32 i = 0; i < s->ndus; i++)
        d->dus[i] = &s->mdbs[i].rec;
    for (u32 i = 0; i < s->nwrgrps; i++)
        d->wrgrps[i] = &s->wrgrps[i].rec;
    for (s32 i = 0; i < dev->zone_count && i < SCH_ST_MAX_ZONES; i++) {
        const zone_desc *zd = dev->zone_table[i];
        sch_zone_st *zs = &dev->stats_zones[i];
        zs->number = zd->z.zone_index;
        zs->nmscbs = zd->z.nmscbs;
        zs->ndus = (u32)zd->z.ndus;
        zs->cols = (u32)zd->z.mbi;
        zs->slice_mask = zd->z.slice_mask;
        zs->format_ok = (int)zd->z.fmt_ok;
        zs->phys_ok = (int)zd->z.phys_ok;
        zs->nwrbuf_pools = (int)get_num_wrbuf_pools(&zd->z);
        // The column table of the view has 64 rows, so data units past the 64th are counted in
        // ndus but get no column entries.
        for (s32 u = 0; u < zd->z.ndus && u < 64; u++)
            for (u32 c = 0; c < SCH_ST_MAX_COLS && c < ZN_MAX_COLS; c++) {
                const dumap_col &mc = zd->map->du[u].col[c];
                zs->du_cols[u][c] = {mc.msl, mc.channel, mc.subchannel, mc.way};
            }
        d->zones[i] = zs;
    }
    return 0;
}

// Everything the completed steps made, in the undo table's order; each
// step's bit is cleared as it is undone.
void release_drive(dev_instance *dev)
{
    // Works from a copy of the undo mask, so a drive that failed halfway and a drive that was
    // fully up take the same path. Interrupt sources and handlers go first, then the threads and
    // units that use the state, then memory. The drive itself is freed at the end, so callers must
    // not touch dev afterwards.
    const u32 u = dev->undo;
    if (u & UD_REBOOT) unregister_reboot_notifier(&dev->reboot_nb.nb);
    if (u & UD_ALERT) tsr_nand_disable_power_alert_intr(dev->card);
    if (u & UD_SCRUB) tsr_nand_disable_image_scrub_intr(dev->card);
    if (u & UD_INTR) tsr_nand_unregister_interrupt_handlers(dev->card);
    if (u & UD_STATE) {
        // The statistics block reads through the view, and the view points into the scheduler
        // state, so the three are taken down in that order.
        if (dev->stats_made) sch_stats_cleanup(&dev->stats_blk);
        dev->stats_made = 0;
        stats_view_cleanup(dev);
        sch_dev_state_cleanup(&dev->state);
    }
    if (u & UD_PROC) proc_cleanup_proc_entries(dev);
    if (u & UD_MONITOR) {
        // start_monitor creates either the device monitor or the temperature monitor, depending on
        // the card, so at most one of the two pointers is set.
        if (dev->dm) device_monitor_shutdown(dev->dm);
        if (dev->tm) temp_monitor_cleanup(dev->tm);
        dev->dm = nullptr;
        dev->tm = nullptr;
    }
    // After the monitor, whose timer sets the limit, and the completion
    // thread, which drains the wait list.
    if (u & UD_RL) {
        // Both users lose their pointer before the account is torn down.
        dev->power.rl = nullptr;
        dev->state.rl = nullptr;
        rl_cleanup(&dev->rl);
    }
    // The bad-block unit goes before the zones, whose descriptors hold a pointer to it.
    if (u & UD_B2MU) b2mu_shutdown(dev->b2mu), dev->b2mu = nullptr;
    if (u & UD_ZONES) cleanup_zone_state(dev);
    if (u & UD_PERSIST) pemu_persist_unregister(dev->pemu->core);
    if (u & UD_PEMU) pemu_shutdown(dev->pemu), dev->pemu = nullptr;
    if (u & UD_SDF) cleanup_sdf(&dev->fmt_dev.sdf);
    if (u & UD_FEATURE) {
        ncxcommon::fmmdebug_deinit_dbuf(dev->dbg);
        ncxcommon::fmmdebug_unregister(dev->dbg);
        dev->dbg = nullptr;
        dev->fmt_dev.dbg = nullptr;
    }
    if (u & UD_QUEUE) mpscq_cleanup(&dev->queue);
    if (u & UD_SAVE) {
        // UD_SAVE is set before the single areas are allocated, so some entries may be null here;
        // kfree ignores those.
        for (u32 i = 0; i < dev->nsave_areas; i++)
            kfree(dev->save_areas[i]);
        kfree(dev->save_areas);
        dev->save_areas = nullptr;
    }
    if (u & UD_ZSTATS) {
        for (zone_stats_slot &z : dev->zstats)
            for (mp_ctr &c : z.ctr)
                mp_ctr_cleanup_ctrs(&c);
    }
    if (dev->dev_ctrs_made)
        for (mp_ctr &c : dev->dev_ctr)
            mp_ctr_cleanup_ctrs(&c);
    if (u & UD_PAGES) {
        // The two diagnostics areas and the NOR statistics image are parts of this one block,
        // which is why their pointers are only nulled and not freed.
        tsr_free_vmkp(dev->stats_pages, NDM_STATS_PAGES);
        dev->stats_pages = nullptr;
        dev->diags_area[0] = dev->diags_area[1] = nullptr;
        dev->stats = nullptr;
    }
    // Kept outside the undo mask: the group can be allocated without its counters being made, and
    // card_ctrs_made tells the two cases apart.
    if (dev->card_ctrs) {
        if (dev->card_ctrs_made) mp_ctr_grp_cleanup_ctrs(dev->card_ctrs);
        kfree(dev->card_ctrs);
    }
    // The counters go last: the drive's timers and threads may count into
    // them until they are stopped above.
    diags_dev_cleanup(dev);
    dev->undo = 0;
    // The object was built with placement new in memory from tsr_alloc_vmkp, so its destructor is
    // called by hand before that memory is returned.
    dev->~dev_instance();
    tsr_free_vmkp(dev, sizeof(dev_instance));
}

int dev_fail(dev_instance *dev, int rc)
{
    // A failure path must never report success, since the drive is gone after this call; a zero
    // code is therefore turned into -EINVAL.
    if (!rc) rc = -EINVAL;
    release_drive(dev);
    // Logged without a feature handle, because release_drive has already removed the drive's own.
    FMM_ERR(nullptr, "Drive Initialization failed with error %d.\n", rc);
    return rc;
}

// The format record's view of the drive's card.
void fmt_dev_init(dev_instance *dev)
{
    // Fills the format code's description of the card from the parameters and the masks that
    // init_check_params settled, so it must run after that check.
    qformat_dev *f = &dev->fmt_dev;
    const nand_params *p = &dev->params;
    qformat_dev_attach(f, dev->card);
    f->drive = dev->drive_id;
    f->np.flags = (u32)(p->flags & (QF2_NP_DIEID_CHECK | QF2_NP_SLICE_IDS));
    f->np.subchans_per_chan = p->subchannels_per_channel;
    f->np.chans_per_slice = p->channels_per_slice;
    f->np.slices_per_fm = p->slices_per_db;
    f->np.controllers = p->num_controllers;
    f->np.gen_code = p->flash_type;
    for (u32 m = 0; m < PORT_MAX_META_SLICES && m < 64; m++) {
        f->np.mc_slices[m][0] = (u8)p->metaslice_slices[m].slice_a;
        f->np.mc_slices[m][1] = (u8)p->metaslice_slices[m].slice_b;
    }
    for (u32 k = 0; k < p->num_controllers && k < QF2_MAX_CONTROLLERS; k++) {
        // Restricted to the slices in use, so a slicemap tunable also narrows what each controller
        // offers to the format.
        f->np.ctl_slices[k] = p->ctrl_params[k].card_slice_mask & dev->slice_mask;
        const u64 meta =
            get_populated_meta_slicemask(p, dev->slice_mask, p->ctrl_params[k].card_meta_mask);
        f->ctl_free_mc[k] = meta;
        // The drive-wide set of free metaslices is the union of the per-controller sets.
        f->free_mc |= meta;
    }
    f->present_slices = dev->slice_mask;
    f->slice_size = dev->slice_size;
    f->frozen = 0;
}

} // namespace

// Checks the card's parameters and the tunables, then derives the masks, shifts and power tables
// that later steps read. It allocates nothing, so an error return needs no undo here. The drive's
// params and is_v2 must be filled in beforehand.
int init_check_params(dev_instance *dev, new_cfg *ncfg)
{
    nand_params *p = &dev->params;
    const u32 ra = p->dma_read_align, wa = p->dma_write_align;
    const u32 big = ra > wa ? ra : wa, small = ra > wa ? wa : ra;
    // Testing the smaller value for zero first also protects the remainder. Alignments of 64 and
    // 512 pass; 96 and 512 fail because 512 % 96 is 32.
    if (!small || big % small) {
        FMM_ERR(nullptr, "DMA Read Write alignments are invalid. Readalign %d, Write align %d.\n",
                (int)ra, (int)wa);
        return -EINVAL;
    }
    // Zero passes as not requested, and the lower bound catches negative values.
    if (num_zones && (num_zones < 1 || num_zones > NDM_MAX_ZONES)) {
        FMM_ERR(nullptr, "Number of zones specified as %d is invalid.  Valid values are %d-%d.\n",
                num_zones, 1, NDM_MAX_ZONES);
        return -EINVAL;
    }
    if (bi) {
        if (bi < 2 || bi > 8) {
            FMM_ERR(nullptr,
                    "Block interleave(bi) specified as %d is invalid.  Valid values are %d-%d.\n",
                    bi, 2, 8);
            return -EINVAL;
        }
        // Within the range 2 to 8 this leaves 2, 4 and 8: for 6, 6 & 5 is 4 and the value is
        // refused.
        if (bi & (bi - 1)) {
            FMM_ERR(nullptr,
                    "Block interleave(bi) specified as %d is invalid. %d is not power of two.\n",
                    bi, bi);
            return -EINVAL;
        }
    }
    // The levels, costs and budget computed below all rest on these three readings, so a card of
    // this kind is refused if one is zero.
    if (dev->is_v2 && (!p->read_power || !p->write_power || !p->erase_power)) {
        FMM_ERR(nullptr,
                "Power readings for read(=%d), write(=%d) and erase(=%d) are not properly "
                "initialized for this card\n",
                (int)p->read_power, (int)p->write_power, (int)p->erase_power);
        return -EINVAL;
    }
    // Applies only to a reconfiguration: a card with three channels per slice takes a single zone.
    if (ncfg && p->channels_per_slice == 3 && ncfg->zones != 1) {
        FMM_ERR(nullptr, "Invalid no. of zones %d requested for 18pkg card \n", (int)ncfg->zones);
        return -EINVAL;
    }

    // 7
    dev->drive_id = p->drive_id;
    if (slicemap) {
        // Any bit outside the working slices refuses the drive: a map of 0x3 on a card with
        // working mask 0x1 leaves 0x2.
        if (slicemap & ~p->working_slice_mask) {
            FMM_ERR(nullptr,
                    "Invalid Slicemask 0x%x specified. The specified slicemask must be a subset "
                    "of the slicemask 0x%x.\n",
                    (unsigned)slicemap, (unsigned)p->working_slice_mask);
            return -EINVAL;
        }
        dev->slice_mask = slicemap;
    } else {
        dev->slice_mask = p->working_slice_mask;
    }

    // 8
    static const u64 flag_map[][2] = {{0x8, 0x2},     {0x1, 0x8},     {0x2, 0x10},
                                      {0x20, 0x20},   {0x40, 0x80},   {0x100, 0x200},
                                      {0x200, 0x400}, {0x800, 0x800}, {0x1000, 0x1000}};
    dev->dev_flags = 0;
    // Translates card flags, the first column, to the driver's own, the second. Card flags 0x9
    // become 0xA, from 0x8 to 0x2 and 0x1 to 0x8. Later tests of dev_flags, such as 0x20 and 0x400
    // in the mapping choice, use the second column.
    for (const auto &f : flag_map)
        if (p->flags & f[0]) dev->dev_flags |= f[1];

    // 9
    if (!one_bit(p->subchannels_per_channel) || !one_bit(p->sram_block_size) || !one_bit(ra) ||
        !one_bit(wa)) {
        FMM_ERR(nullptr,
                "Device parameters not a power-of-2.  Channels=%u Subchannels=%u sram_blk_sz=%u "
                "DMA_rd_align_sz=%u dma_wr_align_sz=%u.\n",
                p->channels_per_slice, p->subchannels_per_channel, p->sram_block_size, ra, wa);
        return -EINVAL;
    }

    // 10
    dev->eb_shift = low_bit(p->eb_per_subchannel);
    // With 2048 erase blocks per subchannel and 8 subchannels the shifts are 11 and 14. The
    // channel count can be 3, so it is multiplied in and not folded into a shift: 3 << 14 gives
    // 49152 blocks per slice.
    dev->slice_eb_shift = dev->eb_shift + low_bit(p->subchannels_per_channel);
    dev->eb_per_slice = p->channels_per_slice << dev->slice_eb_shift;
    // The cast on the first factor makes the whole product 64 bits wide. The 49152 blocks of the
    // example above at 2 MiB each already exceed 32 bits.
    dev->slice_size = (u64)p->subchannels_per_channel * p->channels_per_slice *
                      p->eb_per_subchannel * p->erase_block_size;
    // A tag splits into a shift and a mask: 256 units give a shift of 8 and a mask of 255.
    dev->mtag_shift = low_bit(p->sram_unit_count);
    dev->stag_mask = p->sram_unit_count - 1;
    dev->rd_align_mask = ra - 1;
    dev->wr_align_mask = wa - 1;
    dev->one = 1;
    dev->meta_mask = 0;
    for (u32 k = 0; k < p->num_controllers && k < ZN_MAX_CTRLRS; k++) {
        // A metaslice counts only if both of its slices are in use, so a reduced slice mask can
        // remove metaslices from a controller.
        dev->ctl_meta_mask[k] =
            get_populated_meta_slicemask(p, dev->slice_mask, p->ctrl_params[k].card_meta_mask);
        dev->meta_mask |= dev->ctl_meta_mask[k];
    }
    dev->meta_mask2 = dev->meta_mask;
    dev->dp = (dev->dev_flags & 0x20) != 0;
    dev->slices_per_db = p->slices_per_db;

    // 11
    struct pw {
        u32 cls, power;
    } order[3] = {{0, p->read_power}, {2, p->write_power}, {4, p->erase_power}};
    // Two passes over adjacent pairs are enough to sort three entries. Equal readings keep the
    // order read, write, erase.
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < 2; i++)
            if (order[i].power > order[i + 1].power) {
                const pw t = order[i];
                order[i] = order[i + 1];
                order[i + 1] = t;
            }
    const u32 P = (u32)(num_pb_ers * 5000);
    u32 prev = 0;
    // Levels run from 1 for the cheapest class to 3, and power_step holds the rise from one level
    // to the next. Readings of 10 for read, 30 for write and 20 for erase give costs of 20, 60 and
    // 40, levels 1, 3 and 2, and three steps of 20.
    for (u32 i = 0; i < 3; i++) {
        const u32 c = order[i].cls;
        dev->op_power_level[c] = (u8)(i + 1);
        dev->op_power_cost[c] = 2 * order[i].power;
        dev->power_step[i] = dev->op_power_cost[c] - prev;
        prev = dev->op_power_cost[c];
        // With the default num_pb_ers of 1, P is 5000 and the costs are 25 for class 0, 2 for
        // class 2 and 1 for class 4.
        dev->op_pb_cost[c] = c == 0 ? P / 200 : c == 2 ? P / 2000 : P / 5000;
    }
    // Class 1 takes the level and power cost of class 2, the write class.
    dev->op_power_level[1] = dev->op_power_level[2];
    dev->op_power_cost[1] = dev->op_power_cost[2];
    u32 n = (u32)__builtin_popcount((u32)p->working_slice_mask);
    // Rounds an odd number of working slices up to even, so the halving below loses nothing.
    n += n & 1;
    const u32 u = p->subchannels_per_channel * p->channels_per_slice * n / 2;
    // The budget is three quarters of the write cost on all units, but never below the full read
    // or erase cost. With 12 slices, 8 subchannels and 3 channels, u is 144; costs of 60, 20 and
    // 40 give 6480 against 2880 and 5760, so the budget is 6480.
    u32 budget = 3 * dev->op_power_cost[2] * u / 4;
    if (dev->op_power_cost[0] * u > budget) budget = dev->op_power_cost[0] * u;
    if (dev->op_power_cost[4] * u > budget) budget = dev->op_power_cost[4] * u;
    dev->power.power_budget = dev->power.power_budget_cur = budget;
    dev->power_ctr = 0;
    return 0;
}

namespace
{

// The stored value of a software data field's first word: 1 stored, 0
// absent, -2 damaged.
int sdf_word(dev_instance *dev, int id, u32 *v)
{
    u8 value[SDF_VALUE_SIZE] = {};
    // read_sdf reports a stored field with 2. Every result other than 2 and -2 is passed on as
    // absent, so callers fall back to their default.
    const int rc = read_sdf(&dev->fmt_dev.sdf, id, value);
    if (rc == 2) {
        memcpy(v, value, sizeof(*v));
        return 1;
    }
    return rc == -2 ? -2 : 0;
}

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
    ndm_rate_limit_set_perf_threshold(&static_cast<dev_instance *>(arg)->power, ratio);
}

// Step 25.
int start_monitor(dev_instance *dev)
{
    // Cards that are not v2 get the temperature monitor only. The others get the device monitor,
    // configured from the tunables, the software data fields and the power readings. The credit
    // account must exist already, because the monitor sets its threshold.
    const nand_params *p = &dev->params;
    if (!dev->is_v2) {
        temp_monitor_params tp{};
        tp.drive_id = dev->drive_id;
        tp.card = dev->card;
        tp.offline_cb = dm_temp_offline;
        tp.offline_arg = dev;
        tp.serial = p->serial_number;
        tp.drive_name = dev->drive_name;
        tp.label = dev->card->name;
        const int rc = temp_monitor_init(&tp, &dev->tm);
        if (rc)
            FMM_ERR(nullptr, "Temperature monitor module initialization failed with error %d\n",
                    rc);
        return rc;
    }
    device_monitor_params dp{};
    dp.card = dev->card;
    dp.temp_offline_cb = dm_temp_offline;
    dp.pwr_offline_cb = dm_pwr_offline;
    dp.perf_cb = dm_perf;
    dp.offline_arg = dev;
    dp.perf_arg = dev;
    u32 v = 0, mode = (u32)dm_mode, limit = 0;
    const int f0 = sdf_word(dev, 0, &limit);
    const int f1 = sdf_word(dev, 1, &v);
    // A stored field 1 overrides the dm_mode tunable, and field 0 supplies the power limit.
    if (f1 == 1) mode = v;
    // The built-in pair of mode 1 and limit 26000 applies only if neither field could be read; one
    // stored field is enough to suppress it.
    if (f0 != 1 && f1 != 1 && p->num_controllers == 2 && p->flash_type == 5) {
        mode = 1;
        limit = 26000;
    }
    dp.power_mode = mode;
    dp.power_limit = f0 == 1 || limit ? limit : 0;
    u32 maxp = p->read_power;
    if (p->write_power > maxp) maxp = p->write_power;
    if (p->erase_power > maxp) maxp = p->erase_power;
    // A budget of zero is replaced by one to keep the division below defined.
    const u32 budget = dev->power.power_budget ? dev->power.power_budget : 1;
    // Rounds up: a highest reading of 30 and a budget of 6480 give 24000 / 6480, about 3.7, and so
    // a floor of 4.
    dp.min_io_floor = (maxp * 800 + budget - 1) / budget;
    dp.dbg = dev->dbg;
    dp.model_code = p->flash_type;
    dp.planes = p->num_controllers;
    dp.serial = p->serial_number;
    dp.drive_name = dev->drive_name;
    if (sdf_word(dev, 2, &v) == 1) dp.throttle_thresh = v;
    if (sdf_word(dev, 3, &v) == 1) dp.warn_thresh = v;
    const int f4 = sdf_word(dev, 4, &v);
    // Damage in field 4 stops the bring-up, whereas fields 2 and 3 simply leave their thresholds
    // at zero when they cannot be read.
    if (f4 == -2) return -ENOENT;
    if (f4 == 1) dp.offline_thresh = v;
    dp.gen2 = 1;
    u32 pct = 100;
    const int rc = device_monitor_init(&dp, &dev->dm, &pct);
    if (rc) return rc;
    // The monitor may lower pct from 100 during its own initialisation, so the result is applied
    // once here; later changes arrive through dm_perf.
    ndm_rate_limit_set_perf_threshold(&dev->power, pct);
    return 0;
}

// Step 30: the NOR statistics record of partition 8 into the image.
int load_nor_stats(dev_instance *dev, new_cfg *ncfg)
{
    // Reads the whole partition, then either copies the record, migrates it or leaves the image
    // zeroed, and finally hands the image to convert_nor_ndm. Any error returned here fails the
    // bring-up.
    const char *sn = dev->params.serial_number ? dev->params.serial_number : "";
    nor_stats_record *img = dev->stats;
    memset(img, 0, sizeof(*img));
    enor_handle h;
    int rc = enor_open(dev->drive_id, ENOR_PART_DIAGS, &h);
    if (rc) {
        FMM_ERR(dev->dbg, "Enor open of diags failed for gateway %d\n", (int)dev->drive_id);
        return rc;
    }
    enor_part_params pp{};
    rc = enor_getparams(h, &pp);
    if (rc) {
        FMM_ERR(dev->dbg,
                "Get Params from enor failed for drive '%s', partition %d with error %d\n",
                dev->drive_name, ENOR_PART_DIAGS, rc);
        enor_close(h);
        return rc;
    }
    const u64 size = pp.usable;
    // A partition too small for one record takes the same path as a failed allocation, so nothing
    // is read past the buffer later.
    u8 *buf = size >= sizeof(nor_stats_record) ? (u8 *)kmalloc(size, GFP_KERNEL) : nullptr;
    if (!buf) {
        FMM_ERR(dev->dbg, "Memory Allocation failure during initialisation for size %llu at %s.\n",
                (unsigned long long)size, "NOR stats");
        enor_close(h);
        return -ENOMEM;
    }
    rc = enor_read(h, buf, 0, size);
    if (rc) {
        FMM_ERR(dev->dbg, "Reading stats from enor failed for gwid %d with error %d\n",
                (int)dev->drive_id, rc);
        goto out;
    }
    {
        // The enclosing braces matter: C++ does not allow a goto to jump past initialised locals
        // into their scope, and the label lies outside the block.
        const nor_stats_record *rec = (const nor_stats_record *)buf;
        // Cards whose channels are remapped keep the version-6 record.
        const bool want6 = layout_remapped(dev->card);
        const u64 ev = want6 ? 6 : 5, et = want6 ? NOR_STATS_V6_TYPE : NOR_STATS_V5_TYPE;
        const u64 em = want6 ? NOR_STATS_V6_MAGIC : NOR_STATS_V5_MAGIC;
        bool zero = true;
        // Stops at the first non-zero byte, so only a blank partition is scanned to its end.
        for (u64 i = 0; i < size && zero; i++)
            zero = !buf[i];
        const char *detail = dev->drive_name;
        int from = 0, to = 0;
        if (zero) {
            FMM_INFO(dev->dbg, "NOR stats is all zero for drive '%s'.\n", dev->drive_name);
        } else if (rec->version == 4 && rec->type == 4000 && rec->length == 208928) {
            // A version 4 record always goes to version 5 first, even on a card that needs version
            // 6.
            from = 4, to = 5;
        } else if (want6 && rec->version == 5 && rec->type == NOR_STATS_V5_TYPE &&
                   rec->length == NOR_STATS_LEN) {
            from = 5, to = 6;
        } else if (rec->version == ev && rec->type == et && rec->length == NOR_STATS_LEN) {
            memcpy(img, rec, sizeof(*img));
        } else {
            FMM_ERR(dev->dbg,
                    "Validation of NOR stats failed for drive '%s'. Found version %llu, type %llu "
                    "length %llu magic 0x%016llx. Expected version %llu, type %llu, length %zu, "
                    "magic 0x%016llx.\n",
                    dev->drive_name, (unsigned long long)rec->version,
                    (unsigned long long)rec->type, (unsigned long long)rec->length,
                    (unsigned long long)rec->magic, (unsigned long long)ev, (unsigned long long)et,
                    (size_t)NOR_STATS_LEN, (unsigned long long)em);
            // A record that fits none of the cases is refused, and the image is not filled from
            // it.
            rc = -EINVAL;
            goto out;
        }
        if (from) {
            FMM_EVENT(dev->dbg,
                      "SN %s: INFO. Starting stats migration from v%llu to v%llu (detail: %s).\n",
                      sn, (unsigned long long)from, (unsigned long long)to, detail);
            rc = from == 4 ? convert_norv4_to_norv5(dev, img, buf, h, size)
                           : convert_norv5_to_norv6(dev, img, rec, h, size);
            if (rc) {
                FMM_ERR(dev->dbg, "SN %s: CRITICAL. stats migration failed(detail: %s, %d).\n", sn,
                        detail, rc);
                goto out;
            }
            FMM_EVENT(dev->dbg,
                      "SN %s: INFO. stats migration completed successfully(detail: %s).\n", sn,
                      detail);
        }
        // Reached on a card that needs version 6 after a step from 4 to 5. The load ends with
        // -EAGAIN, and the next one finds a version 5 record and takes the step from 5 to 6.
        if (want6 && img->type == NOR_STATS_V5_TYPE) {
            FMM_ERR(dev->dbg, "ERR: Reload the drivers for second migration\n");
            rc = -EAGAIN;
            goto out;
        }
        convert_nor_ndm(dev, img, ncfg);
    }
out:
    kfree(buf);
    enor_close(h);
    return rc;
}

} // namespace

u64 get_populated_meta_slicemask(const nand_params *p, u64 present, u64 candidates)
{
    u64 out = 0;
    // Visits the set bits from lowest to highest by clearing the lowest each time, so the first
    // index beyond the table ends the loop: all later ones are larger still.
    for (u64 m = candidates; m; m &= m - 1) {
        const u32 d = (u32)__builtin_ctzll(m);
        if (d >= PORT_MAX_META_SLICES) break;
        const u32 a = p->metaslice_slices[d].slice_a, b = p->metaslice_slices[d].slice_b;
        // Both slices must be present. If metaslice 2 consists of slices 4 and 5, a present mask
        // of 0x30 yields bit 0x4 and a mask of 0x10 yields nothing. The bounds on a and b keep the
        // shifts within 64 bits.
        if (a < 64 && b < 64 && (present >> a & 1) && (present >> b & 1)) out |= 1ull << d;
    }
    return out;
}

// Builds one drive step by step, setting a bit in dev->undo after each completed step, so that
// dev_fail can reverse exactly what was done. A new step needs its bit, its place in release_drive
// and, once the map exists, a kfree of it on failure. The first parameter is ignored: the drive
// number comes from the card, and ndm_shutdown must be called with that same number.
int init(u32, port_card *card, void *, dev_format_cfg *cfg, new_cfg *ncfg)
{
    // 1
    void *mem = tsr_alloc_vmkp(sizeof(dev_instance));
    if (!mem) {
        // There is no drive to release yet, so this failure logs and returns by itself and does
        // not go through dev_fail.
        FMM_ERR(nullptr, "Memory Allocation failure during initialization.\n");
        FMM_ERR(nullptr, "Drive Initialization failed with error %d.\n", -ENOMEM);
        return -ENOMEM;
    }
    memset(mem, 0, sizeof(dev_instance));
    dev_instance *dev = new (mem) dev_instance();
    dev->fmt = &dev->fmt_dev;
    dev->card = card;
    int rc;
    dev->card_ctrs = (mp_ctr_grp *)kzalloc(sizeof(mp_ctr_grp), GFP_KERNEL);
    if (!dev->card_ctrs) {
        FMM_ERR(nullptr, "Memory Allocation failure during initialization.\n");
        return dev_fail(dev, -ENOMEM);
    }
    if ((rc = mp_ctr_grp_init_ctrs(dev->card_ctrs, NDM_CARD_CTRS))) return dev_fail(dev, rc);
    dev->card_ctrs_made = 1;

    // 2
    dev->stats_pages = (u8 *)tsr_alloc_vmkp(NDM_STATS_PAGES);
    if (!dev->stats_pages) {
        FMM_ERR(nullptr, "Memory Allocation failure during initialization.\n");
        return dev_fail(dev, -ENOMEM);
    }
    memset(dev->stats_pages, 0, NDM_STATS_PAGES);
    dev->undo |= UD_PAGES;
    // One block holds both diagnostics areas, followed by the NOR statistics image.
    dev->diags_area[0] = dev->stats_pages;
    dev->diags_area[1] = dev->stats_pages + NDM_DIAGS_AREA;
    dev->stats = (nor_stats_record *)(dev->stats_pages + 2 * NDM_DIAGS_AREA);

    // 3
    for (u32 i = 0; i < 2; i++)
        if ((rc = mp_ctr_init_ctrs(&dev->dev_ctr[i]))) {
            // dev_ctrs_made is not set yet, so release_drive would skip the first counter; it is
            // undone here. The zone counters below are handled locally for the same reason.
            if (i) mp_ctr_cleanup_ctrs(&dev->dev_ctr[0]);
            FMM_ERR(nullptr, "Device stats init failure with error %d.\n", rc);
            return dev_fail(dev, rc);
        }
    dev->dev_ctrs_made = 1;
    for (u32 z = 0; z < NDM_ZONE_STAT_SLOTS; z++)
        for (u32 i = 0; i < NDM_ZONE_STAT_CTRS; i++)
            if ((rc = mp_ctr_init_ctrs(&dev->zstats[z].ctr[i]))) {
                for (zone_stats_slot &s : dev->zstats)
                    for (mp_ctr &c : s.ctr)
                        mp_ctr_cleanup_ctrs(&c);
                FMM_ERR(nullptr, "Zone stats init failure with error %d.\n", rc);
                return dev_fail(dev, rc);
            }
    dev->undo |= UD_ZSTATS;

    // 4
    dev->nsave_areas = (u32)NR_CPUS;
    dev->save_areas = (u8 **)kcalloc(dev->nsave_areas, sizeof(u8 *), GFP_KERNEL);
    if (!dev->save_areas) {
        FMM_ERR(nullptr, "Memory Allocation failure during initialization.\n");
        return dev_fail(dev, -ENOMEM);
    }
    // Set before the single areas are allocated, so a failure partway through still frees those
    // already made; the zeroed array leaves the rest null.
    dev->undo |= UD_SAVE;
    for (u32 i = 0; i < dev->nsave_areas; i++)
        if (!(dev->save_areas[i] = (u8 *)kzalloc(NDM_SAVE_AREA, GFP_KERNEL))) {
            FMM_ERR(nullptr, "Memory Allocation failure during initialization.\n");
            return dev_fail(dev, -ENOMEM);
        }

    // 5
    if ((rc = tsr_nand_get_params(card, &dev->params))) return dev_fail(dev, rc);
    // Must be known before init_check_params, which demands power readings only from such cards.
    dev->is_v2 = tsr_nand_is_v2(&dev->params);
    snprintf(dev->drive_name, sizeof(dev->drive_name), "%s", card->name);

    // 6-11
    if ((rc = init_check_params(dev, ncfg))) return dev_fail(dev, rc);

    // 12
    if ((rc = mpscq_init(&dev->queue, &dev->fmt_dev.frozen, nullptr))) return dev_fail(dev, rc);
    dev->undo |= UD_QUEUE;
    fmt_dev_init(dev);

    // 13
    char fname[32];
    snprintf(fname, sizeof(fname), "ncxsch%s", dev->drive_name);
    rc = ncxcommon::fmmdebug_register_impl(fname, NDM_FEATURE_ID, -1, 3 * (int)dev->drive_id,
                                           &dev->dbg, NDM_REVISION, card->name);
    if (rc) return dev_fail(dev, rc);
    if ((rc = ncxcommon::fmmdebug_init_dbuf(dev->dbg, NDM_DBUF_SIZE))) {
        FMM_ERR(dev->dbg, "failed while allocating %u bytes for dbuf.\n", (unsigned)NDM_DBUF_SIZE);
        // UD_FEATURE stands for registration and buffer together, so with only the registration
        // made it is removed here, and the cleared handle is not used again.
        ncxcommon::fmmdebug_unregister(dev->dbg);
        dev->dbg = nullptr;
        return dev_fail(dev, rc);
    }
    dev->undo |= UD_FEATURE;
    dev->fmt_dev.dbg = dev->dbg;

    // 14
    if ((rc = qformat_init_sdf(&dev->fmt_dev))) return dev_fail(dev, rc);
    dev->undo |= UD_SDF;

    // 15
    {
        const nand_params *p = &dev->params;
        pemu_desc pd{};
        pd.dev_inst = dev;
        pd.drive_id = dev->drive_id;
        snprintf(pd.drive_name, sizeof(pd.drive_name), "%s", dev->drive_name);
        pd.eb_size = p->erase_block_size;
        pd.num_slices = 16;
        // Two slices per group give 8 groups of the fixed 16 slices; a zero divisor gives 0
        // groups.
        pd.num_dbs = p->slices_per_db ? 16 / p->slices_per_db : 0;
        pd.num_ebs = p->eb_per_subchannel * p->subchannels_per_channel * 16 * p->channels_per_slice;
        pd.rated_pe = (u32)p->pe_endurance;
        pd.subchannel_shift = (u32)dev->eb_shift;
        pd.channel_shift = (u32)dev->slice_eb_shift;
        pd.eb_per_slice = dev->eb_per_slice;
        pd.card = card;
        pd.dev = &dev->fmt_dev;
        if ((rc = pemu_init(&pd, &dev->pemu))) {
            FMM_ERR(dev->dbg, "ncx_pe_mgr initialization failed with error %d\n", rc);
            return dev_fail(dev, rc);
        }
        dev->undo |= UD_PEMU;
    }

    // 16
    sema_init(&dev->persist_sem, 1);
    mutex_init(&dev->diags_mutex);
    if ((rc = pemu_persist_register(dev->pemu->core, ndm_process_persist_request, dev,
                                    NDM_PERSIST_INTERVAL)))
        return dev_fail(dev, rc);
    dev->undo |= UD_PERSIST;

    // 17
    {
        // A value in cfg wins over the tunable. ndm_init_lock passes an empty cfg, so on an
        // ordinary load the tunables decide.
        dev_format_request req{cfg->zones ? cfg->zones : (u32)num_zones,
                               cfg->bi ? cfg->bi : (u32)bi, 0, cfg->init_config | (u32)init_config,
                               0};
        int fv = 0, fl = 0, ov = 0;
        if (no_qformat) {
            FMM_INFO(dev->dbg, "NDM_FORMAT: Loaded ncxsch with no format\n");
            // Without a format check the drive is treated as validly formatted, with one zone and
            // an interleave of 2. ignore_err_mask is module-wide, so the setting lasts beyond this
            // drive until the tunables are reset.
            req.zones = 1;
            req.bi = 2;
            fv = 1;
            ignore_err_mask = 1;
        } else if ((rc = validate_get_dev_format(&dev->fmt_dev, &req, &fv, &fl, &ov))) {
            return dev_fail(dev, rc);
        }
        // The settled values are written back, so cfg tells the caller what the drive really uses,
        // not what was asked for.
        cfg->zones = req.zones;
        cfg->bi = req.bi;
        cfg->unit_size = 512;
        cfg->init_config = req.init_config;
        cfg->reconstruct_mask = req.changed_slices;
        dev->fmt_valid = (u32)fv;
        dev->fmt_data_valid = (u32)fl;
        dev->fmt_needs_upgrade = (u32)ov;
        dev->fmt_dev.format_valid = fv;
        dev->fmt_dev.format_loaded = fl;
        dev->fmt_dev.old_version = ov;
    }

    // 18
    dev->mapping = nullptr;
    for (const mapping_row &m : mappings)
        if (m.zones == cfg->zones && m.channels == dev->params.channels_per_slice &&
            m.mbi == cfg->bi / 2 && m.flag20 == ((dev->dev_flags & 0x20) != 0) &&
            m.flag400 == ((dev->dev_flags & 0x400) != 0) && m.variant == dev->params.flash_type) {
            dev->mapping = &m;
            break;
        }

    // 19
    if (dev->fmt_valid) {
        if (dev->mapping) {
            u32 v = 0;
            const int f = sdf_word(dev, 7, &v);
            // Field 7 records the mapping the drive was formatted with. A damaged field stops the
            // bring-up, a different id makes the format invalid, and an absent one is written now.
            // Only the low byte is compared.
            if (f == -2) return dev_fail(dev, -EINVAL);
            if (f == 1 && (v & 0xFF) != dev->mapping->mapping_id) {
                dev->fmt_valid = 0;
                dev->fmt_dev.format_valid = 0;
            } else if (f == 0 && (rc = persist_dev_du_wrg_sdf_info(dev))) {
                return dev_fail(dev, rc);
            }
        }
        // Tested again because a mapping mismatch just above may have cleared fmt_valid. The erase
        // counts are converted before the format record is updated, so a failed conversion returns
        // with that record not yet rewritten.
        if (dev->fmt_valid && dev->fmt_needs_upgrade) {
            if ((rc = pemu_conv_and_persist_ec_counts(dev->pemu))) {
                FMM_ERR(dev->dbg, "PE count layout migration failed with error %d.\n", rc);
                return dev_fail(dev, rc);
            }
            dev->fmt_needs_upgrade = 0;
            if ((rc = update_dev_qformat(dev))) return dev_fail(dev, rc);
        }
    }

    // 20
    dev->zone_count = (s32)cfg->zones;
    // The configuration counts the interleave in full, the zone code in halves: a bi of 8 becomes
    // an mbi of 4.
    dev->mbi = (s32)(cfg->bi / 2);
    dev->unit_size = cfg->unit_size;
    dev->reconstruct_mask = cfg->reconstruct_mask;
    // Scratch for the zone layout that is not attached to dev, so release_drive does not know it.
    // Every exit below has to free it.
    dumap *map = (dumap *)kzalloc(sizeof(dumap), GFP_KERNEL);
    if (!map) return dev_fail(dev, -EINVAL);
    zone_card_from_params(&dev->params, NDM_MTAGS_PER_CTL, &dev->zcard);
    dev->zcard.reconstruct_mask = dev->reconstruct_mask;
    dev->zcard.ident = dev->params.serial_number;
    map->nchans = zone_build_chan_entries(&dev->zcard, map->chans);

    // 21
    if (!dev->fmt_valid) {
        rc = 0;
        if (dev->mbi < 1) {
            FMM_ERR(dev->dbg, "Init fail due to invalid mbi %llu.\n", (unsigned long long)dev->mbi);
            rc = -EINVAL;
        } else if (dev->zone_count < 1) {
            FMM_ERR(dev->dbg,
                    "None of the requested partitions could be created.  Number of Partitions "
                    "requested: %d.\n",
                    dev->zone_count);
            rc = -EINVAL;
        } else if (!ncfg) {
            // Limits the zones by channels and by metaslices. With 6 metaslices, 3 channels and an
            // mbi of 4, 18 / 4 gives 4 possible zones; a request for 6 is cut to 4, and each then
            // gets 2 * (6 / 4) = 2 slices.
            const u32 n = (u32)__builtin_popcountll(dev->meta_mask);
            u32 possible = dev->params.channels_per_slice * n / (u32)dev->mbi;
            if (n < possible) possible = n;
            if (!possible) {
                FMM_ERR(dev->dbg, "Num Partitions possible is zero(requested=%d).\n",
                        dev->zone_count);
                rc = -EINVAL;
            } else {
                if ((u32)dev->zone_count > possible) dev->zone_count = (s32)possible;
                dev->meta_per_zone2 = 2 * (n / (u32)dev->zone_count);
            }
        }
        if (rc) {
            kfree(map);
            return dev_fail(dev, rc);
        }
        dev->fmt_dev.def_bi_half = (u32)dev->mbi;
        dev->fmt_dev.def_rps = 512;
        dev->fmt_dev.def_slices = dev->meta_per_zone2;
    } else if (dev->zone_count < 1) {
        FMM_ERR(dev->dbg, "No partitions could be initialised.\n");
        // A valid format without zones is not an error: the drive comes up with none, and the zone
        // and scheduler state steps are skipped.
        dev->zone_count = 0;
    }
    // The format record and the zone tables hold eight zones.
    if (dev->zone_count > NDM_MAX_ZONES) dev->zone_count = NDM_MAX_ZONES;

    // 22
    if (dev->zone_count > 0) {
        const s32 asked = dev->zone_count;
        s32 made = 0;
        int zrc = 0;
        // Set before the first zone exists. cleanup_zone_state skips empty table entries, so it
        // can follow a failure at any point of the loop.
        dev->undo |= UD_ZONES;
        for (s32 i = 0; i < asked; i++) {
            zone_desc *z = (zone_desc *)tsr_alloc_vmkp(sizeof(zone_desc));
            if (!z) {
                FMM_ERR(dev->dbg, "Memory allocation for %lu bytes failed for zone-%d.\n",
                        (unsigned long)sizeof(zone_desc), i);
                dev->zone_count = made;
                kfree(map);
                return dev_fail(dev, -ENOMEM);
            }
            memset((void *)z, 0, sizeof(*z));
            z = new (z) zone_desc();
            // The index i names the zone in the format, and made is its place in the table. If
            // zone 1 of 3 fails, zones 0 and 2 occupy slots 0 and 1, so the table has no gaps.
            zrc = init_one_zone_state(dev, (u32)i, (u32)made, z, ncfg, map);
            if (zrc) {
                z->~zone_desc();
                tsr_free_vmkp(z, sizeof(zone_desc));
                // A zone that cannot be set up is dropped and the rest go on; the bring-up fails
                // only if no zone was made, and then with the last zone's error.
                continue;
            }
            dev->zone_table[made++] = z;
            dev->zone_count = made;
        }
        dev->zone_count = made;
        if (!made) {
            FMM_ERR(dev->dbg, "No partitions could be initialised.\n");
            kfree(map);
            return dev_fail(dev, zrc);
        }
        if (made < asked)
            FMM_ERR(dev->dbg,
                    "All requested partitions could not be created.  Number of partitions "
                    "Requested: %d Number of partitions Created: %d.\n",
                    asked, made);
    }

    // 23
    {
        const nand_params *p = &dev->params;
        b2mu_desc bd{};
        bd.drive_id = dev->drive_id;
        snprintf(bd.drive_name, sizeof(bd.drive_name), "%s", dev->drive_name);
        bd.slice_mask = p->working_slice_mask;
        bd.eb_per_subchannel = p->eb_per_subchannel;
        bd.subchannels_per_channel = p->subchannels_per_channel;
        bd.channels_per_slice = p->channels_per_slice;
        bd.num_dbs = p->slices_per_db ? 16 / p->slices_per_db : 0;
        bd.card = card;
        bd.cb_data = dev;
        bd.recover = ndm_call_mark_schan_bad_callback;
        bd.dev = &dev->fmt_dev;
        if ((rc = b2mu_init(&bd, &dev->b2mu))) {
            FMM_ERR(dev->dbg, "b2mu_init initialization failed with error %d\n", rc);
            kfree(map);
            return dev_fail(dev, rc);
        }
        dev->undo |= UD_B2MU;
        for (s32 i = 0; i < dev->zone_count; i++) {
            // The zones were built before the bad-block unit existed, so both unit pointers are
            // filled in here, ahead of the scheduler state that takes these zones.
            dev->zone_table[i]->z.b2mu = dev->b2mu;
            dev->zone_table[i]->z.pemu = dev->pemu;
        }
    }

    // 24
    dev->zones_slice_mask = 0;
    sch_zone *zones[NDM_MAX_ZONES] = {};
    for (s32 i = 0; i < dev->zone_count; i++) {
        dev->zones_slice_mask |= dev->zone_table[i]->z.slice_mask;
        zones[i] = &dev->zone_table[i]->z;
    }
    if (dev->zone_count > 0) {
        rc = sch_dev_state_init(&dev->state, &dev->zcard, zones, (u32)dev->zone_count, card->pdev,
                                dev->drive_name, dev->dbg, sch_in_uefi_mode);
        if (rc) {
            kfree(map);
            return dev_fail(dev, rc);
        }
        // Set before the statistics are built, so a failure there still tears down the scheduler
        // state; stats_made then tells release_drive to leave the statistics block alone.
        dev->undo |= UD_STATE;
        dev->state_made = 1;
        // The drive's statistics block over the state.
        if (!(rc = stats_view_init(dev))) {
            dev->stats_blk.dev = &dev->stats_dev;
            rc = sch_stats_init(&dev->stats_blk, dev->dbg);
            if (rc) stats_view_cleanup(dev);
        }
        if (rc) {
            kfree(map);
            return dev_fail(dev, rc);
        }
        dev->stats_made = 1;
    }

    // The credit account, before the monitor sets its limit.
    rl_tables_from_power(&dev->rl_tab, dev->op_power_level, dev->op_power_cost, dev->op_pb_cost,
                         dev->power_step);
    if ((rc = rl_init(&dev->rl, dev->power.power_budget, &dev->state.cq.rl, &dev->rl_tab,
                      &dev->state.frozen, dev->dbg))) {
        kfree(map);
        return dev_fail(dev, rc);
    }
    // Starts the limit at the current budget; the monitor may change it afterwards.
    dev->rl.limit.store(dev->power.power_budget_cur, std::memory_order_release);
    dev->undo |= UD_RL;
    dev->power.rl = &dev->rl;
    dev->state.rl = &dev->rl;

    // 25
    if ((rc = start_monitor(dev))) {
        kfree(map);
        return dev_fail(dev, rc);
    }
    dev->undo |= UD_MONITOR;

    // 26
    if ((rc = proc_setup_proc_entries(dev))) {
        kfree(map);
        return dev_fail(dev, rc);
    }
    dev->undo |= UD_PROC;

    // 27
    // The completion thread serves the drive from here on.
    comp_state_attach(&dev->state, dev->drive_id, dev->dm, &dev->rl);
    dev->intr = {comp_intr_handler, dev};
    tsr_nand_register_interrupt_handlers(card, &dev->intr);
    dev->undo |= UD_INTR;
    if ((rc = tsr_nand_enable_image_scrub_intr(card))) {
        kfree(map);
        return dev_fail(dev, rc);
    }
    dev->undo |= UD_SCRUB;
    if (dev->is_v2) {
        if ((rc = tsr_nand_enable_power_alert_intr(card))) {
            kfree(map);
            return dev_fail(dev, rc);
        }
        dev->undo |= UD_ALERT;
    }

    // 28
    dev->reboot_nb.nb = {persist_reboot_notify, nullptr, 0};
    // The owner is stored before registration, so a notification arriving right away can find the
    // drive.
    dev->reboot_nb.dev = dev;
    if ((rc = register_reboot_notifier(&dev->reboot_nb.nb))) {
        kfree(map);
        return dev_fail(dev, rc);
    }
    dev->undo |= UD_REBOOT;
    // Asks ndm_shutdown for one last persist of the drive's data.
    dev->reboot_persist_pending = 1;

    // 29
    if (ncfg)
        for (s32 i = 0; i < dev->zone_count; i++)
            dev->zone_table[i]->reconfigured = 1;

    // 30
    if ((rc = load_nor_stats(dev, ncfg))) {
        kfree(map);
        return dev_fail(dev, rc);
    }

    // 31
    if (!dev->fmt_valid) {
        // An invalid format is only reported. The drive is still published, so it can be
        // configured afterwards.
        FMM_INFO(dev->dbg,
                 "Software configuration check failed on device with name %s.  Consider running "
                 "ncxsave %s.  This will activate the device with following configuration\nNumber "
                 "of Zones = %d\n",
                 dev->drive_name, dev->drive_name, dev->zone_count);
    } else {
        for (s32 i = 0; i < dev->zone_count; i++)
            if (!dev->zone_table[i]->z.fmt_ok)
                FMM_INFO(dev->dbg,
                         "Software configuration check failed on zone %s.  Consider running "
                         "ncxsave %s.\n",
                         dev->zone_table[i]->z.name, dev->zone_table[i]->z.name);
        if ((rc = notify_pemu_about_bb(dev))) {
            kfree(map);
            return dev_fail(dev, rc);
        }
    }

    // 32
    sema_init(&dev->poll_lock.sem, 1);
    dev->poll_lock.cpu = -1;
    // Publishes the drive once it is complete. Nothing after this point fails the bring-up, so
    // there is no path that would have to withdraw the pointer.
    WRITE_ONCE(initialised_dev_instances[dev->drive_id], dev);

    // 33
    presence_slot *slots = (presence_slot *)kcalloc(2, sizeof(presence_slot), GFP_KERNEL);
    if (!slots) {
        // Without the slots neither callback is called, but the drive stays up.
        FMM_ERR(dev->dbg, "Memory Allocation failure during initialization.\n");
    } else {
        // Held across the calls, so a callback cannot be withdrawn under this lock between the
        // test and its use. The lock is taken inside the drive's semaphore here and in
        // ndm_shutdown_lock; keep that order.
        down(&callback_mutex);
        u32 last = 0;
        if (sch_init_callback) {
            int use_threads = 1;
            ndm_notify_dev_presence_unlocked(dev, slots, &use_threads);
            // Waits before the slots are freed below. The outcome is passed to the completion
            // callback, which receives 0 when no init callback is set.
            last = ndm_wait_presence_slots(slots);
        }
        if (sch_init_comp_callback) sch_init_comp_callback(dev->drive_id, last);
        up(&callback_mutex);
        kfree(slots);
    }

    // 34
    kfree(map);
    return 0;
}

// ---- zones

int init_one_zone_state(dev_instance *dev, u32 index, u32 slot, zone_desc *zone, new_cfg *ncfg,
                        dumap *map)
{
    // Sets up one zone from its format record. On failure it releases what it allocated itself,
    // while the descriptor stays with the caller, which destroys it.
    zone_format_info info{};
    int valid = 0;
    int rc =
        validate_get_zone_format(&dev->fmt_dev, index, &info, &valid, ncfg ? &ncfg->zcfg : nullptr);
    if (rc) return rc;
    zone->dev = dev;
    zone->map = (dumap_zone *)kzalloc(sizeof(dumap_zone), GFP_KERNEL);
    if (!zone->map) return -ENOMEM;
    qformat_zone *q = &zone->fmt;
    snprintf(zone->z.name, sizeof(zone->z.name), "%s%u", dev->drive_name, index);
    q->pzone = index;
    q->name = zone->z.name;
    q->dev = &dev->fmt_dev;
    q->bi_half = info.bi / 2;
    q->rps = info.rps;
    q->slice_mask = info.slice_mask;
    q->format_recorded = valid;
    int phys = 1;
    // Only a recorded format can be compared with the hardware; without one the zone counts as
    // physically in order.
    if (valid) ndm_validate_zone_phys_config(q, &phys);
    q->phys_valid = phys;
    const zone_fmt f = {info.bi,    info.rps, info.slice_mask, info.missing_slices,
                        (u32)valid, (u32)phys};
    rc = zone_layout_init(&zone->z, &dev->zcard, index, slot, dev->drive_name, &f,
                          dev->mapping ? static_map_18pkg() : nullptr, map->chans, map->nchans,
                          zone->map);
    if (rc) {
        kfree(zone->map);
        zone->map = nullptr;
        return rc;
    }
    // Must precede zone_io_init, which copies this pointer into the zone's freeze record. It
    // refers to a member of dev, so its address is valid even though the scheduler state is set up
    // later.
    zone->z.frozen = &dev->state.frozen;
    zone_io_init(zone, dev->card_ctrs);
    if (!zone->z.esr_off) do_esr_enable(zone);
    // The record is stored by slot but tested by index. The slot never exceeds the index, so the
    // store stays within the array.
    if (index < QF2_ZONES) dev->fmt_dev.zones[slot] = q;
    dev->fmt_dev.zone_count = slot + 1;
    return 0;
}

void zone_io_init(zone_desc *zd, mp_ctr_grp *ctrs)
{
    // A zone without a drive is accepted and reported as drive 0.
    const int drive = zd->dev ? (int)zd->dev->drive_id : 0;
    zd->fz = {zd->z.frozen, zd->z.dbg, drive, zd->z.name};
    zd->io.ctrs = ctrs;
    submit_init(zd);
}

pci_dev *zd_pdev(zone_desc *zd)
{
    return zd->dev->card->pdev;
}

void cleanup_zone_state(dev_instance *dev)
{
    for (s32 i = 0; i < dev->zone_count; i++) {
        zone_desc *z = dev->zone_table[i];
        if (!z) continue;
        if (!z->esr_exempt) do_esr_disable(z);
        // The counters belong to the drive and are shared by its zones, so the zone only drops its
        // pointer; release_drive frees them later.
        z->io.ctrs = nullptr;
        zone_layout_cleanup(&z->z);
        kfree(z->map);
        z->map = nullptr;
        // The format code's entry points into this descriptor, so it is cleared before the memory
        // is freed.
        if ((u32)i < QF2_ZONES) dev->fmt_dev.zones[i] = nullptr;
        dev->zone_table[i] = nullptr;
        z->~zone_desc();
        tsr_free_vmkp(z, sizeof(zone_desc));
    }
    dev->fmt_dev.zone_count = 0;
}

// ---- shut-down

int ndm_shutdown(u32 drive)
{
    // Stops a drive if its zones' users agree. A refusal returns with the drive still published
    // and none of the bring-up steps undone; past that point the shut-down always runs to its end.
    if (drive >= NDM_MAX_DRIVES) return -EINVAL;
    dev_instance *dev = READ_ONCE(initialised_dev_instances[drive]);
    // A drive that never came up or is already stopped counts as success, so the call can be
    // repeated.
    if (!dev) return 0;

    // The FTL's answers: the slots are read under their lock, so an FTL
    // unloading at the same time cannot leave a stale callback behind.
    down(&callback_mutex);
    const sch_zone_status_fn status = ftl_zone_status_callback;
    const sch_zone_cleanup_fn cleanup = sch_cleanup_callback;
    int rc = 0;
    // Every usable zone is asked before any is cleaned up, so a refusal by a later zone leaves the
    // earlier ones untouched.
    for (s32 i = 0; status && !rc && i < dev->zone_count; i++) {
        const zone_desc *z = dev->zone_table[i];
        if (z->z.fmt_ok && z->z.phys_ok) rc = status(dev->drive_id, (u32)i);
    }
    for (s32 i = 0; cleanup && !rc && i < dev->zone_count; i++) {
        zone_desc *z = dev->zone_table[i];
        if (!z->z.fmt_ok || !z->z.phys_ok) continue;
        const int c = cleanup(z, dev->drive_id, (u32)i);
        // -ENODEV is not counted as a failure. Any other error ends the loop, and the zones before
        // it have by then been cleaned up.
        if (c && c != -ENODEV) {
            FMM_ERR(dev->dbg, "Cleaning up of partition %s failed with err=%d\n", z->z.name, c);
            rc = c;
        }
    }
    up(&callback_mutex);
    if (rc) return rc;

    // 4
    if (dev->undo & UD_REBOOT) unregister_reboot_notifier(&dev->reboot_nb.nb);
    dev->undo &= ~UD_REBOOT;
    if (dev->undo & UD_PERSIST) pemu_persist_unregister(dev->pemu->core);
    dev->undo &= ~UD_PERSIST;
    // Needs the erase-count unit and the statistics image, both of which release_drive takes away.
    // A failed persist does not hold up the shut-down.
    if (dev->reboot_persist_pending && !ndm_process_persist_request(dev))
        dev->reboot_persist_pending = 0;

    // 5
    WRITE_ONCE(initialised_dev_instances[drive], nullptr);

    // 6-8
    release_drive(dev);
    return 0;
}

} // namespace ncxv2
