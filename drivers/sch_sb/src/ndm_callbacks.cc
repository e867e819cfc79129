// The FTL's callback slots with the scheduler: what both drivers' FTLs
// register, each module its own set; the zone-init registration walks the
// generation's drive table through its ndm_presence_ops.
#include "fmm_log.h"
#include "plat/fault.h"
#include "port_freeze.h"
#include "port_services.h"

#include "ndm_callbacks.h"

namespace NCX_NS
{

// A null slot is free and a filled one holds the single registered callback. In this file the
// slots change only while callback_mutex is held. A filled sch_init_callback also closes the
// init-complete slot to new registrations.
sch_zone_init_fn sch_init_callback;
// Set in the same hold of the mutex as sch_init_callback and cleared with it, so the argument
// belongs to the callback beside it.
void *sch_init_callback_data;
sch_init_comp_fn sch_init_comp_callback;
sch_zone_cleanup_fn sch_cleanup_callback;
sch_zone_status_fn ftl_zone_status_callback;
sch_offline_fn ndm_offline_callback;
sch_mark_schan_bad_fn ndm_mark_schan_bad_callback;
// Set up by ndm_registry_load, which has to run before the first register or unregister call. It
// is not recursive: a callback run from the zone-init walk must not call back into these
// functions.
semaphore callback_mutex;

namespace
{
#define FROZEN_MSG                                                                                 \
    "CRITICAL. The card is in frozen state (detail:%d). Capture diagnostic information using "     \
    "ncx-diags utility. Then, replace this card."

// A mismatched unregistration of the offline or mark-bad slot: the caller
// parks for good, without holding the registry (other drives go on).
void frozen_unregister(const char *what)
{
    // Entered with callback_mutex held by the caller and gives it up here, so callers return
    // without a second up.
    up(&callback_mutex);
    port_dump_stack(nullptr);
    FMM_ALWAYS(nullptr, 3, 'E', FROZEN_MSG "%s", task_pid(current), what);
    plat::park_thread(what);
}
} // namespace

// First come, first kept: a filled slot answers -EEXIST even to the same function, and the old
// entry stays. also_busy is evaluated under the mutex together with the slot, so no registration
// can slip in between the two tests and the store. Each message is logged outside the mutex.
#define REGISTER_SLOT(fn, slot, type, invalid, existing, also_busy)                                \
    int fn(type cb)                                                                                \
    {                                                                                              \
        if (!cb) {                                                                                 \
            FMM_ERR(nullptr, invalid);                                                             \
            return -EINVAL;                                                                        \
        }                                                                                          \
        down(&callback_mutex);                                                                     \
        if (slot || (also_busy)) {                                                                 \
            up(&callback_mutex);                                                                   \
            FMM_ERR(nullptr, existing);                                                            \
            return -EEXIST;                                                                        \
        }                                                                                          \
        slot = cb;                                                                                 \
        up(&callback_mutex);                                                                       \
        return 0;                                                                                  \
    }

// The completion callback has to be in place before the zone-init one, because that registration
// calls it for each present drive during its walk. Once sch_init_callback is set the walk has been
// made, so a late caller gets -EEXIST although its own slot may be empty.
REGISTER_SLOT(
    ndm_register_init_comp_callback, sch_init_comp_callback, sch_init_comp_fn,
    "Device initialization complete callback registration failed due to invalid callback.\n",
    "Device initialization complete callback registration failed due to an existing callback.\n",
    sch_init_callback != nullptr)
REGISTER_SLOT(ndm_register_cleanup_callback, sch_cleanup_callback, sch_zone_cleanup_fn,
              "Device notify callback registration failed due to invalid callback.\n",
              "Device notify callback registration failed due to an existing callback.\n", false)
REGISTER_SLOT(ndm_register_ftl_zone_status_callback, ftl_zone_status_callback, sch_zone_status_fn,
              "Device notify callback registration failed due to invalid callback.\n",
              "Device notify callback registration failed due to an existing callback.\n", false)
REGISTER_SLOT(ndm_register_offline_callback, ndm_offline_callback, sch_offline_fn,
              "Offline callback registration failed due to invalid callback.\n",
              "Offline callback registration failed due to an existing callback.\n", false)
REGISTER_SLOT(ndm_register_mark_schan_bad_callback, ndm_mark_schan_bad_callback,
              sch_mark_schan_bad_fn,
              "Mark subchannel bad in a partition callback registration failed because of invalid "
              "callback.\n",
              "Mark subchannel bad in a partition callback registration failed due to an existing "
              "callback.\n",
              false)

int ndm_register_init_callback_with(sch_zone_init_fn cb, void *arg, const ndm_presence_ops *ops)
{
    // Two zeroed records per drive, shared by the announce and wait passes. With 24 drives and
    // 64-byte records, 48 records are allocated and drive 3 starts at byte 3 * 128 = 384.
    // Allocating before the mutex is taken keeps a failed allocation from touching the registry.
    char *recs = static_cast<char *>(kcalloc(2 * ops->drives, ops->record_size, GFP_KERNEL));
    if (!recs) {
        FMM_ERR(nullptr, "Memory Allocation failure during initialization.\n");
        return -ENOMEM;
    }
    if (!cb) {
        FMM_ERR(nullptr, "Device notify callback registration failed due to invalid callback.\n");
        kfree(recs);
        return -EINVAL;
    }
    down(&callback_mutex);
    // A second caller is turned away before any drive is announced to it.
    if (sch_init_callback) {
        up(&callback_mutex);
        FMM_ERR(nullptr,
                "Device notify callback registration failed due to an existing callback.\n");
        kfree(recs);
        return -EEXIST;
    }
    // The slot is filled before the walk, and the mutex stays held until the last wait returns, so
    // other registrations and unregistrations block for the whole of the drives' bring-up.
    sch_init_callback = cb;
    sch_init_callback_data = arg;
    const size_t per_drive = 2 * ops->record_size;
    // One variable for all drives: what one announce stores here is what the next one finds.
    int threaded = 1;
    // All present drives are announced before the first is waited for, so a slow drive does not
    // hold back the announcement of the others.
    for (u32 d = 0; d < ops->drives; d++)
        if (dev_instance *dev = ops->drive(d)) ops->announce(dev, recs + d * per_drive, &threaded);
    int rc = 0;
    for (u32 d = 0; d < ops->drives; d++) {
        dev_instance *dev = ops->drive(d);
        if (!dev) continue;
        u32 zone_slot = 0;
        const int w = ops->wait(dev, recs + d * per_drive, &zone_slot);
        // A failing drive does not end the walk, and the last failure is the one returned: waits
        // of 0, -5 and 0 give -5. The callback stays registered even then, so a retry without
        // unregistering first gets -EEXIST.
        if (w) rc = w;
        // Called for a failed drive too, with zone_slot as the wait left it, 0 if untouched.
        // Absent drives were skipped above.
        if (sch_init_comp_callback) sch_init_comp_callback(d, zone_slot);
    }
    up(&callback_mutex);
    kfree(recs);
    return rc;
}

int ndm_registry_load(const char *eol)
{
    // A mismatch is refused before the semaphore exists, so after -EINVAL none of the registration
    // functions may be called.
    if (!tsr_nand_is_build_match(0)) {
        FMM_ERR(nullptr, "NCXSCH %s build is not compatible with NCXPORT %s build.%s", "NON-STATS",
                "STATS", eol);
        return -EINVAL;
    }
    sema_init(&callback_mutex, 1);
    return 0;
}

// The slot is cleared only for the function that filled it; a mismatch leaves it as it was. The
// mutex is released ahead of the assertion, so it is not left held whatever the assertion does.
// extra runs in the same hold as the clearing, and may be empty.
#define UNREGISTER_SLOT(fn, slot, type, extra)                                                     \
    void fn(type cb)                                                                               \
    {                                                                                              \
        down(&callback_mutex);                                                                     \
        if (slot != cb) {                                                                          \
            up(&callback_mutex);                                                                   \
            FMM_ASSERT(slot == cb);                                                                \
            return;                                                                                \
        }                                                                                          \
        slot = nullptr;                                                                            \
        extra;                                                                                     \
        up(&callback_mutex);                                                                       \
    }

// Clears the argument along with the callback, so no one holding the mutex sees one without the
// other.
UNREGISTER_SLOT(ndm_unregister_init_callback, sch_init_callback, sch_zone_init_fn,
                sch_init_callback_data = nullptr)
UNREGISTER_SLOT(ndm_unregister_init_comp_callback, sch_init_comp_callback, sch_init_comp_fn, )
UNREGISTER_SLOT(ndm_unregister_cleanup_callback, sch_cleanup_callback, sch_zone_cleanup_fn, )
UNREGISTER_SLOT(ndm_unregister_ftl_zone_status_callback, ftl_zone_status_callback,
                sch_zone_status_fn, )

void ndm_unregister_offline_callback(sch_offline_fn cb)
{
    down(&callback_mutex);
    if (ndm_offline_callback != cb) {
        // frozen_unregister has already released the mutex. Another up here would raise the count
        // to 2 and let two callers in at once.
        frozen_unregister("invalid offline callback");
        return;
    }
    ndm_offline_callback = nullptr;
    up(&callback_mutex);
}

void ndm_unregister_mark_schan_bad_callback(sch_mark_schan_bad_fn cb)
{
    down(&callback_mutex);
    if (ndm_mark_schan_bad_callback != cb) {
        // As for the offline slot, the mutex is released inside this call and the foreign entry
        // stays in place.
        frozen_unregister("Invalid mark_schan_bad callback");
        return;
    }
    ndm_mark_schan_bad_callback = nullptr;
    up(&callback_mutex);
}

} // namespace NCX_NS
