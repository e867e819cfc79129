// The scheduler submodule `s` ("ncxsch") of the second generation: the
// drive object (`dev_instance`), its zones (`zone_desc`), the module's load
// and unload, each drive's bring-up (`init`) and shut-down (`ndm_shutdown`),
// the FTL's callbacks and the announcements and notifications that go
// through them, and the reconstruct services.
#pragma once

#include "plat/kernel.h"
#include "plat/reboot.h"

#include "b2mu_v2.h"
#include "dm.h"
#include "fmm_debug.h"
#include "mp_ctr.h"
#include "nand_params.h"
#include "ndm_callbacks.h"
#include "pemu_v2.h"
#include "nio_core_standin.h"
#include "proc_reg.h"
#include "sch_frozen.h"
#include "sch_nio.h"
#include "sch_qformat.h"
#include "sch_state.h"
#include "sch_stats.h"
#include "sch_zone.h"
#include "temp_mon.h"
#include "wlc_api.h"

struct pci_dev;

namespace ncxv2
{

#define NDM_MAX_DRIVES 24
#define NDM_MAX_ZONES 8
#define NDM_CARD_CTRS 39
#define NDM_ZONE_STAT_SLOTS 2 // zone statistics slots, and announcement slots
#define NDM_ZONE_STAT_CTRS 5
#define NDM_SAVE_AREA 144    // per processor (the reconstruct's vector save area)
#define NDM_DIAGS_AREA 98304 // each of the two
#define NDM_NOR_STATS_LEN 213692
#define NDM_STATS_PAGES (2 * NDM_DIAGS_AREA + NDM_NOR_STATS_LEN)
#define NDM_DBUF_SIZE 16384
#define NDM_FEATURE_ID 14
#define NDM_REVISION "$Rev: 59359 $"
#define NDM_PERSIST_INTERVAL 14400 // seconds
#define NDM_PROC_REGS 4
#define NDM_MTAGS_PER_CTL (4096 / 8) // the card's tag space, 8 stags a mtag

struct dev_instance;
struct nor_stats_record;
struct diags_dev_state; // ../mgmt

// The parity of a write page (the zone's read-unit table: rows under
// parity, parity rows, per row its start and parity element, per parity row
// the data rows it holds).
struct read_unit_table {
    u8 n; // rows under parity
    u8 m; // parity rows among them (the last m)
    struct {
        u32 a, b; // parity element, row start
    } row[64];
    u8 count[4]; // data rows each parity row holds
};
// What the FTL sees of a zone: the zone's layout and state (zone/), its view
// in the format record, and what the announcement and shut-down read.
struct zone_desc {
    sch_zone z;
    qformat_zone fmt;
    dev_instance *dev;
    u32 reconfigured; // handed to (and cleared by) the next announcement
    u32 esr_exempt;
    dumap_zone *map;     // the zone's section of the DU map, its own
    read_unit_table rut; // filled with the zone's read units
    frozen_zone fz;      // who the I/O path's stops name
    nio_zone io;         // the submission table and the FTL's I/O pools
    wlc_zone wlc;        // the word-line contexts (wlcapi/)
    // Until the request queues land: the recording core, null on a drive.
    nio_core_standin *core;
};

// One zone announcement (two per drive): the thread is null when the zone
// was announced inline.
struct presence_slot {
    u32 drive;
    u32 zone_slot;
    u32 done;
    task_struct *thread;
};

// The configuration of one bring-up, zeroed by the caller.
struct dev_format_cfg {
    u32 zones;
    u32 bi;
    u32 unit_size;
    u32 init_config;
    u64 reconstruct_mask;
};
static_assert(sizeof(dev_format_cfg) == 24);

// A reconfigure request's configuration; its first word is the zone count.
struct new_cfg {
    u32 zones;
    zone_config zcfg;
};

// A mapping row: the static DU map of an 18-package card.
struct mapping_row {
    const char *name;
    u32 mapping_id;
    u32 zones;
    u32 mbi;
    u32 slices;
    u32 channels;
    u32 flag20; // expected dev_flags bit 0x20
    u32 flag400;
    u32 variant;
};
extern const mapping_row mappings[2];

struct zone_stats_slot {
    mp_ctr ctr[NDM_ZONE_STAT_CTRS];
    u32 word[2];
    int made;
};

// Event counters of the drive (persisted by the NOR statistics).
struct dev_events {
    u64 temp_offline;
    u64 zone_secure_erase;
    u64 zone_reconfig;
};

// An owner-tracked lock of count 1.
struct owner_lock {
    semaphore sem;
    int cpu;
    const void *caller;
};

struct dev_instance {
    // identity and port
    u32 drive_id;
    char drive_name[9];
    port_card *card;
    nand_params params;
    int is_v2;

    ncxcommon::debugctrl *dbg;

    // format state; `fmt` is `fmt_dev`, the format record's view of the drive
    u32 fmt_valid, fmt_data_valid, fmt_needs_upgrade;
    qformat_dev fmt_dev;
    qformat_dev *fmt;

    // configuration
    u64 slice_mask;
    s32 mbi;
    u32 unit_size;
    u64 reconstruct_mask; // atomic bit clears
    u32 meta_per_zone2;   // twice the populated metadata slices per zone
    u64 dev_flags;
    const mapping_row *mapping;

    // derived geometry
    s32 eb_shift, slice_eb_shift;
    u32 eb_per_slice;
    u64 slice_size;
    s32 mtag_shift;
    u32 stag_mask;
    u32 rd_align_mask, wr_align_mask;
    u32 one;
    u64 ctl_meta_mask[ZN_MAX_CTRLRS];
    u64 meta_mask, meta_mask2;
    u32 dp;
    u32 slices_per_db;

    // zones
    s32 zone_count;
    zone_desc *zone_table[NDM_MAX_ZONES];
    u64 zones_slice_mask;

    // power accounting
    u8 op_power_level[5];
    u32 op_power_cost[5];
    u32 op_pb_cost[5];
    u32 power_step[3];
    zone_power power; // power_budget, power_budget_cur
    u64 power_ctr;
    // The credit account reads, writes and erases draw on while the card
    // is throttled: maximum power_budget, limit power_budget_cur.
    rl_tables rl_tab;
    rl_state rl;

    // services
    b2mu_state *b2mu;
    pemu_state *pemu;
    device_monitor *dm;
    temp_monitor *tm;

    // statistics
    mp_ctr_grp *card_ctrs; // its record, NDM_CARD_CTRS counters
    int card_ctrs_made;
    mp_ctr dev_ctr[2];
    int dev_ctrs_made;
    zone_stats_slot zstats[NDM_ZONE_STAT_SLOTS];
    // The bad-block API's (erase/): blocks marked since the last minimum
    // erase count scan, its time in seconds and the to-be-bad requests and failures.
    u16 bb_changed;
    u64 min_ec_time;
    u64 tobe_bad_reqs, tobe_bad_fails;
    u8 **save_areas; // one block per processor
    u32 nsave_areas;
    u8 *stats_pages;
    u8 *diags_area[2];
    nor_stats_record *stats; // the NOR statistics image
    dev_events events;
    u32 temp_offline_marked;
    struct mutex diags_mutex;
    u32 diags_persist_skip; // set by a statistics conversion
    u32 ndm_loads;          // records the diagnostics counters were loaded from
    diags_dev_state *diags; // the device counters and DU statistics (../mgmt)

    // persistence
    semaphore persist_sem;
    struct {
        notifier_block nb; // first: the callback finds the drive from it
        dev_instance *dev;
    } reboot_nb;
    u32 reboot_persist_pending;
    u32 persist_registered;

    // interrupts
    nand_intr_handlers intr;
    int intr_registered, scrub_enabled, alert_enabled;

    owner_lock poll_lock;
    mpscq queue;
    int queue_made;

    // the scheduler state and its statistics
    zone_card zcard;
    sch_dev_state state;
    int state_made;
    sch_stats stats_blk;
    sch_stats_dev stats_dev;
    sch_zone_st *stats_zones;
    int stats_made;

    ncxcommon::proc_reg proc_regs[NDM_PROC_REGS];
    int proc_made;

    u32 undo; // INIT_DONE_* of the bring-up's completed steps
};

// What the I/O path reads of its zone.
inline sch_zone *zd_zone(zone_desc *zd)
{
    return &zd->z;
}
inline nio_zone *zd_io(zone_desc *zd)
{
    return &zd->io;
}
inline sch_dev_state *zd_dev(zone_desc *zd)
{
    return zd->dev ? &zd->dev->state : nullptr;
}
inline const frozen_zone *zd_frozen(zone_desc *zd)
{
    return zd ? &zd->fz : nullptr;
}
inline ncxcommon::debugctrl *zd_dbg(zone_desc *zd)
{
    return zd->z.dbg;
}
inline u32 zd_slot(zone_desc *zd)
{
    return zd->z.slot;
}
inline port_card *zd_card(zone_desc *zd)
{
    return zd->dev->card;
}
pci_dev *zd_pdev(zone_desc *zd);
inline nio_core_standin *zd_core(zone_desc *zd)
{
    return zd->core;
}

// The zone's I/O part over its laid-out zone: the frozen-state identity,
// the statistics counters the I/O path counts in, the submission table.
void zone_io_init(zone_desc *zd, mp_ctr_grp *ctrs);

// The DU map of a bring-up: the channel entries the zones take their
// columns from. Each zone's own section (`zone_desc.map`) lives with the
// zone: its DU columns are looked up for as long as the zone exists.
struct dumap {
    dumap_chan chans[ZN_MAX_CHAN_ENTRIES];
    u32 nchans;
};

// ---- global state of the submodule
extern semaphore callback_mutex; // the FTL's slots (ndm_callbacks.h)
extern semaphore sch_config_sem[NDM_MAX_DRIVES];
extern dev_instance *initialised_dev_instances[NDM_MAX_DRIVES];
extern port_card *active_nand_st_list[NDM_MAX_DRIVES];
struct shutdown_rec {
    u32 drive;
    u32 done;
    task_struct *thread;
};
extern shutdown_rec my_gw[NDM_MAX_DRIVES];
extern u32 init_cb_data;
extern u8 ndm_detailed_status_init_val[8];

// Tunables (plain integers; tests set them).
extern int no_qformat, burnin, num_comp_thrs, enable_mdb_oplog, num_zones, bi, init_config, dm_mode;
extern u64 ignore_err_mask;
extern u32 num_mdb_oplog_entries;
extern u64 slicemap;
extern s64 num_pb_ers;
void ndm_tunables_reset(void);

// ---- module (sch_init.cc)
int ndm_module_init(void);
void ndm_module_exit(void);
task_struct *ndm_module_exit_threaded(shutdown_rec *r, int *use_threads);
int ndm_shutdown_thread(void *arg);
int ndm_init_lock(u32 drive, port_card *card, void *data);
int ndm_shutdown_lock(u32 drive);

// ---- bring-up and shut-down (sch_init.cc)
int init(u32 drive, port_card *card, void *data, dev_format_cfg *cfg, new_cfg *ncfg);
int ndm_shutdown(u32 drive);
void cleanup_zone_state(dev_instance *dev);
// The bring-up's checks of the card's parameters and the tunables, the
// slice mask, the flags, the derived geometry and the power accounting
// (`params` filled): 0 or -22.
int init_check_params(dev_instance *dev, new_cfg *ncfg);
// The zone set-up of one zone index into a zeroed zone_desc (slot: zones
// made so far). 0 or a negative errno with nothing of the zone left.
int init_one_zone_state(dev_instance *dev, u32 index, u32 slot, zone_desc *zone, new_cfg *ncfg,
                        dumap *map);
u64 get_populated_meta_slicemask(const nand_params *p, u64 present, u64 candidates);
int proc_setup_proc_entries(dev_instance *dev);
void proc_cleanup_proc_entries(dev_instance *dev);

// ---- FTL registry and notifications (sch_notify.cc)
int ndm_register_init_callback(sch_zone_init_fn cb, void *data);
int ndm_notify_zone_presence_unlocked(zone_desc *zone);
int ndm_notify_zone_presence_unlocked_threaded(void *slot);
void ndm_notify_dev_presence_unlocked(dev_instance *dev, presence_slot slots[2], int *use_threads);
// Polls the slots' done flags, stops their threads; the last slot that had
// a thread, 0 when none.
u32 ndm_wait_presence_slots(presence_slot slots[2]);
// What a one-job thread does once its job is done: sleep until stopped.
void ndm_sleep_until_stopped(void);
void ndm_notify_zone_format_unlocked(dev_instance *dev, u32 zone_slot);
int ndm_call_offline_callback(dev_instance *dev);
int ndm_call_offline_callback_for_temp(dev_instance *dev);
int ndm_call_offline_callback_for_pwr(dev_instance *dev);
struct schan_loc {
    s32 du;
    s32 lane;
};
int ndm_schan_to_zone_map(dev_instance *dev, u32 slice, u32 channel, u32 subchannel, schan_loc *loc,
                          u32 *zone_slot);
// ndm_call_mark_schan_bad_callback (b2mu_v2.h): the bad-block manager's hook,
// with the dev_instance as its argument.
int ndm_notify_zone_secure_erase(zone_desc *zone);
int ndm_notify_zone_reconfig(zone_desc *zone);
int ndm_notify_du_bad(zone_desc *zone, s32 du, u16 lanes);

// ---- reconstruct (sch_reconstruct.cc)
int ndm_do_reconstruct(void *buf, s32 lane, zone_desc *zone);
int ndm_notify_reconstruct_done(zone_desc *zone);

// ---- management module 1, the NOR statistics record and the diagnostics
// (../mgmt)
int ndm_mgmt_fn(u64 addr, u64 len, int compat);
int ndm_process_persist_request(void *dev);
int persist_reboot_notify(notifier_block *nb, unsigned long event, void *data);
int persist_dev_du_wrg_sdf_info(dev_instance *dev);
int update_dev_qformat(dev_instance *dev);
// The version-4 record `v4` to version 5 in `t`, written zero-padded to the
// partition's `len` bytes through `h`.
int convert_norv4_to_norv5(dev_instance *dev, nor_stats_record *t, const u8 *v4, enor_handle h,
                           u64 len);
// Restores the record into the drive; `reconfig`, the configure request's
// zones, keeps the zones' counters out.
void convert_nor_ndm(dev_instance *dev, const nor_stats_record *rec, const new_cfg *reconfig);
void diags_module_init(void);

// ---- parts of other areas the bring-up calls (cq/, erase/, dw/)
void comp_intr_handler(void *dev);
int notify_pemu_about_bb(dev_instance *dev);
void sch_clear_dw_state(zone_desc *zone);
// Replaced by the bad-block API's scan.
int ndm_chk_update_min_erase_count(dev_instance *dev);

} // namespace ncxv2
