// The FTL's callbacks with the scheduler: one slot each, registered and
// unregistered under callback_mutex. The slots belong to the driver module
// that compiles this file; each generation defines its own zone_desc and
// dev_instance and announces its zones through sch_init_callback itself,
// the registration walking its drives through ndm_presence_ops.
#pragma once

#include "plat/kernel.h"

namespace NCX_NS
{

struct zone_desc;
struct dev_instance;

typedef int (*sch_zone_init_fn)(zone_desc *zone, u32 drive_id, u32 zone_index, void *arg, int zero);
// `zone_slot`: the last zone slot announced in a thread (0 when none; the
// third generation passes 0).
typedef void (*sch_init_comp_fn)(u32 drive_id, u32 zone_slot);
typedef int (*sch_zone_cleanup_fn)(zone_desc *zone, u32 drive_id, u32 zone_index);
typedef int (*sch_zone_status_fn)(u32 drive_id, u32 zone_index);
typedef int (*sch_offline_fn)(u32 drive_id, u32 zone_index);
typedef int (*sch_mark_schan_bad_fn)(u32 drive_id, u32 zone_index, s32 loc[2]);

// 0, -EINVAL for a null callback, -EEXIST while the slot is taken (the
// init-complete slot also while the zone-init slot is).
int ndm_register_init_comp_callback(sch_init_comp_fn cb);
int ndm_register_cleanup_callback(sch_zone_cleanup_fn cb);
int ndm_register_ftl_zone_status_callback(sch_zone_status_fn cb);
int ndm_register_offline_callback(sch_offline_fn cb);
int ndm_register_mark_schan_bad_callback(sch_mark_schan_bad_fn cb);
// A callback other than the one registered fails the internal check; for
// the offline and mark-bad slots it is a frozen-state stop of the caller.
void ndm_unregister_init_callback(sch_zone_init_fn cb);
void ndm_unregister_init_comp_callback(sch_init_comp_fn cb);
void ndm_unregister_cleanup_callback(sch_zone_cleanup_fn cb);
void ndm_unregister_ftl_zone_status_callback(sch_zone_status_fn cb);
void ndm_unregister_offline_callback(sch_offline_fn cb);
void ndm_unregister_mark_schan_bad_callback(sch_mark_schan_bad_fn cb);

// How a generation announces its drives when the zone-init slot is taken.
struct ndm_presence_ops {
    u32 drives;         // the drive table's size
    size_t record_size; // one zone's announcement record; two a drive
    // The drive in table slot `d` when it is up and may be announced.
    dev_instance *(*drive)(u32 d);
    // Starts announcing the drive's zones into its two records, each in a
    // thread of its own while *threaded (cleared when one cannot be made).
    void (*announce)(dev_instance *dev, void *records, int *threaded);
    // Waits for the drive's records: 0 or the drive's failure, and in
    // *zone_slot what init-complete gets for the drive.
    int (*wait)(dev_instance *dev, void *records, u32 *zone_slot);
};

// The zone-init registration, under callback_mutex throughout: announces
// every drive `ops` names (all of them first, then waits for each and calls
// init-complete once for it). 0, -ENOMEM, -EINVAL for a null callback,
// -EEXIST while the slot is taken, or the last failure `wait` gave.
int ndm_register_init_callback_with(sch_zone_init_fn cb, void *arg, const ndm_presence_ops *ops);

// The load's first step: the port layer must be built as the scheduler is
// (-EINVAL otherwise; `eol` ends the refusal's line as the generation words
// it); then the registry's lock.
int ndm_registry_load(const char *eol);

extern sch_zone_init_fn sch_init_callback;
extern void *sch_init_callback_data;
extern sch_init_comp_fn sch_init_comp_callback;
extern sch_zone_cleanup_fn sch_cleanup_callback;
extern sch_zone_status_fn ftl_zone_status_callback;
extern sch_offline_fn ndm_offline_callback;
extern sch_mark_schan_bad_fn ndm_mark_schan_bad_callback;
extern semaphore callback_mutex;

} // namespace NCX_NS
