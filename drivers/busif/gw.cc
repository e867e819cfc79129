// The gateway registry: drivers claim the cards of one PCI device id with
// their card callbacks; the cards of that id come up and go down in
// parallel, one kernel thread per card. Also the interrupt forwarding.
#include "busif_int.h"
#include "fmm_log.h"
#include "ncxcommon.h"

namespace ncxcommon
{

DEFINE_SEMAPHORE(global_lock);
DEFINE_MUTEX(gwtable_mutex);
DECLARE_WAIT_QUEUE_HEAD(thread_sync_wq);
gw_entry *gwtable[GW_MAX_GATEWAYS];
gw_registration cbtable[GW_MAX_TYPES];

namespace
{
// One per card of a registration or unregistration call.
struct gw_thread_rec {
    int index;
    int done;
    task_struct *thread;
};

// Woken when a bring-up or tear-down thread has finished its card; the
// threads then park here until they are stopped.
DECLARE_WAIT_QUEUE_HEAD(done_wq);
DECLARE_WAIT_QUEUE_HEAD(park_wq);

gw_thread_rec *alloc_thread_recs(void)
{
    // The records are the common module's, whoever registers.
    plat::module_scope scope(this_module_ptr);
    return (gw_thread_rec *)kcalloc(GW_MAX_GATEWAYS, sizeof(gw_thread_rec), GFP_KERNEL);
}

// A driver's callbacks run as the driver's code, whichever thread calls them.
int call_cb(gw_registration *reg, int (*fn)(int), u32 gw)
{
    plat::module_scope scope(reg->owner);
    return fn((int)gw);
}

void set_done(gw_thread_rec *rec)
{
    __atomic_store_n(&rec->done, 1, __ATOMIC_SEQ_CST);
    wake_up(&done_wq);
}

void park_until_stopped(void)
{
    (void)wait_event_interruptible(park_wq, kthread_should_stop());
}

void wait_and_stop(gw_thread_rec *recs, int n)
{
    for (int i = 0; i < n; i++) {
        while (!wait_event_timeout(done_wq, __atomic_load_n(&recs[i].done, __ATOMIC_SEQ_CST),
                                   msecs_to_jiffies(1000)))
            ;
        kthread_stop(recs[i].thread);
    }
}

int htgw_init_part2_unlocked_thread(void *data)
{
    gw_thread_rec *rec = (gw_thread_rec *)data;
    // The registering caller holds global_lock until this thread is stopped.
    gw_entry *e = gwtable[rec->index];
    int rc = htgw_init_part2_unlocked(e, e->reg);
    set_done(rec);
    if (rc)
        FMM_ERR(global_debugctrl, "Callback: FAILED, gw %d (devfn %hx) type %x\n", rec->index,
                e->params.pci_loc, gw_type(e));
    park_until_stopped();
    return rc;
}

int htgw_cleanup_part2_unlocked_thread(void *data)
{
    gw_thread_rec *rec = (gw_thread_rec *)data;
    int rc = htgw_cleanup_part2_unlocked(gwtable[rec->index]);
    set_done(rec);
    park_until_stopped();
    return rc;
}

void free_row(gw_registration *reg)
{
    // The interrupt handler may still look at the row of a card whose stop
    // failed.
    __atomic_store_n(&reg->ops.isr, nullptr, __ATOMIC_SEQ_CST);
    __atomic_store_n(&reg->owner, nullptr, __ATOMIC_SEQ_CST);
    reg->ops.init = reg->ops.start = reg->ops.stop = nullptr;
    reg->priv = nullptr;
    __atomic_store_n(&reg->type, 0u, __ATOMIC_SEQ_CST);
}

int register_locked(u32 type, const gw_ops *ops, void *priv, gw_thread_rec *recs)
{
    gw_registration *reg = gw_find_registration(type);
    if (reg) {
        FMM_ERR(global_debugctrl, "Register CB: Already registered for type %x\n", type);
        gw_put_registration(reg);
        return -EINVAL;
    }
    for (auto &row : cbtable)
        if (!row.type) {
            reg = &row;
            break;
        }
    if (!reg) return -ESRCH;

    reg->priv = priv;
    reg->ops = *ops;
    __atomic_store_n(&reg->owner, plat::current_module(), __ATOMIC_SEQ_CST);
    atomic_inc(&reg->refcnt);
    __atomic_store_n(&reg->type, type, __ATOMIC_SEQ_CST);

    int nrec = 0;
    bool inline_rest = false;
    for (u32 i = 0; i < GW_MAX_GATEWAYS; i++) {
        gw_entry *e = gwtable[i];
        // A card still started (its last driver's stop failed) cannot be
        // brought up a second time.
        if (!e || gw_type(e) != type || gw_state(e) != GW_STATE_PROBED) continue;
        FMM_INFO(global_debugctrl, "Callback: Starting callback gw %d (devfn %hx) type %x\n", i,
                 e->params.pci_loc, type);
        __atomic_store_n(&e->reg, reg, __ATOMIC_SEQ_CST);
        if (!inline_rest) {
            gw_thread_rec *rec = &recs[nrec];
            rec->index = (int)i;
            rec->done = 0;
            task_struct *t = kthread_run(htgw_init_part2_unlocked_thread, rec, "ncxinit_i %d", i);
            if (!IS_ERR(t)) {
                rec->thread = t;
                nrec++;
                continue;
            }
            char name[32];
            snprintf(name, sizeof(name), "ncxinit_i %d", i);
            FMM_INFO(global_debugctrl, "Failed creating kthread '%s'. rc=%ld\n", name, PTR_ERR(t));
            inline_rest = true;
        }
        if (htgw_init_part2_unlocked(e, reg))
            FMM_ERR(global_debugctrl, "Callback: FAILED, gw %d (devfn %hx) type %x\n", i,
                    e->params.pci_loc, type);
    }
    wait_and_stop(recs, nrec);
    gw_put_registration(reg);
    return 0;
}

int unregister_locked(u32 type, void *priv, gw_thread_rec *recs)
{
    gw_registration *reg = gw_find_registration(type);
    if (!reg) return -ESRCH;
    FMM_INFO(global_debugctrl, "Unegister CB: start, type %x\n", type);
    if (reg->priv != priv) {
        gw_put_registration(reg);
        return -EINVAL;
    }
    while (atomic_read(&reg->refcnt) != 1)
        wait_event_timeout(thread_sync_wq, atomic_read(&reg->refcnt) == 1, 500);

    int nrec = 0;
    bool inline_rest = false;
    for (u32 i = 0; i < GW_MAX_GATEWAYS; i++) {
        gw_entry *e = gwtable[i];
        if (!e || gw_type(e) != type || !(gw_state(e) & GW_STATE_STARTED)) continue;
        if (!inline_rest) {
            gw_thread_rec *rec = &recs[nrec];
            rec->index = (int)i;
            rec->done = 0;
            task_struct *t =
                kthread_run(htgw_cleanup_part2_unlocked_thread, rec, "ncxinit_s_%d", i);
            if (!IS_ERR(t)) {
                rec->thread = t;
                nrec++;
                continue;
            }
            char name[32];
            snprintf(name, sizeof(name), "ncxinit_s_%d", i);
            FMM_INFO(global_debugctrl, "Failed creating kthread '%s'. rc=%ld\n", name, PTR_ERR(t));
            inline_rest = true;
        }
        htgw_cleanup_part2_unlocked(e);
    }
    wait_and_stop(recs, nrec);

    // A card whose stop failed keeps its interrupt, but nothing of the
    // leaving driver may be called for it any more.
    for (gw_entry *e : gwtable)
        if (e && __atomic_load_n(&e->reg, __ATOMIC_SEQ_CST) == reg) {
            __atomic_store_n(&e->reg, nullptr, __ATOMIC_SEQ_CST);
            __atomic_store_n(&e->isr_priv, nullptr, __ATOMIC_SEQ_CST);
        }
    gw_put_registration(reg);
    free_row(reg);
    return 0;
}
} // namespace

void gw_drive_name(u32 index, char *out)
{
    if (index < 26) {
        out[0] = (char)('a' + index);
        out[1] = 0;
    } else {
        out[0] = (char)('a' - 1 + index / 26);
        out[1] = (char)('a' + index % 26);
        out[2] = 0;
    }
}

gw_registration *gw_find_registration(u32 type)
{
    for (auto &row : cbtable)
        if (row.type == type) {
            atomic_inc(&row.refcnt);
            return &row;
        }
    return nullptr;
}

int htgw_init_part2_unlocked(gw_entry *e, gw_registration *reg)
{
    FMM_INFO(global_debugctrl, "Starting device init\n");
    __atomic_store_n(&e->reg, reg, __ATOMIC_SEQ_CST);
    u32 gw = e->params.gw_index;
    int rc = call_cb(reg, reg->ops.init, gw);
    if (rc) return rc;

    unsigned irq = e->params.pdev->irq;
    rc = request_irq(irq, gateway_intr_handler, e->msi ? 0 : IRQF_SHARED, HTGW_DRIVER_NAME, e);
    if (rc) {
        FMM_ERR(global_debugctrl, "Failed to allocate IRQ\n");
        call_cb(reg, reg->ops.stop, gw);
        __atomic_store_n(&e->isr_priv, nullptr, __ATOMIC_SEQ_CST);
        return rc;
    }
    rc = call_cb(reg, reg->ops.start, gw);
    if (rc) {
        call_cb(reg, reg->ops.stop, gw);
        __atomic_store_n(&e->isr_priv, nullptr, __ATOMIC_SEQ_CST);
        free_irq(irq, e);
        return rc;
    }
    char name[3];
    gw_drive_name(gw, name);
    FMM_EVENT(global_debugctrl, "Drive '%s' detected successfully. IRQ %d (%s).\n", name, irq,
              e->msi ? "MSI" : "LEGACY");
    gw_state_set(e, GW_STATE_STARTED);
    return 0;
}

int htgw_cleanup_part2_unlocked(gw_entry *e)
{
    // Without a registration (its driver left while the card's stop failed)
    // only the interrupt is left to undo.
    gw_registration *reg = __atomic_load_n(&e->reg, __ATOMIC_SEQ_CST);
    if (reg) {
        int rc = call_cb(reg, reg->ops.stop, e->params.gw_index);
        if (rc) return rc;
    }
    __atomic_store_n(&e->isr_priv, nullptr, __ATOMIC_SEQ_CST);
    unsigned irq = e->params.pdev->irq;
    free_irq(irq, e);
    FMM_EVENT(global_debugctrl, "Freeing up real->irq %d\n", irq);
    gw_state_clear(e, GW_STATE_STARTED);
    return 0;
}

irqreturn_t gateway_intr_handler(int irq, void *data)
{
    (void)irq;
    gw_entry *e = (gw_entry *)data;
    gw_registration *reg = e ? __atomic_load_n(&e->reg, __ATOMIC_SEQ_CST) : nullptr;
    int (*isr)(void *, gw_entry *) =
        reg ? __atomic_load_n(&reg->ops.isr, __ATOMIC_SEQ_CST) : nullptr;
    if (!isr) {
        FMM_LOG(global_debugctrl, 3, 'E', 8, "Interrupt dropped -- no downstream handler.\n");
        return IRQ_NONE;
    }
    plat::module_scope scope(__atomic_load_n(&reg->owner, __ATOMIC_SEQ_CST));
    return IRQ_RETVAL(isr(__atomic_load_n(&e->isr_priv, __ATOMIC_SEQ_CST), e));
}

int gw_register_cb(u32 type, const gw_ops *ops, void *priv)
{
    FMM_INFO(global_debugctrl, "Register CB: start, type %x\n", type);
    gw_thread_rec *recs = alloc_thread_recs();
    if (!recs) {
        FMM_ERR(global_debugctrl, "Failed to allocate memory\n");
        return -ENOMEM;
    }
    // Type 0 marks a free row; the three card callbacks are always called.
    if (!ops || !ops->init || !ops->start || !ops->stop || !type) {
        kfree(recs);
        return -EINVAL;
    }
    down(&global_lock);
    int rc = register_locked(type, ops, priv, recs);
    up(&global_lock);
    kfree(recs);
    return rc;
}

int gw_unregister_cb(u32 type, void *priv)
{
    gw_thread_rec *recs = alloc_thread_recs();
    if (!recs) {
        FMM_ERR(global_debugctrl, "Failed to allocate memory\n");
        return -ENOMEM;
    }
    down(&global_lock);
    int rc = unregister_locked(type, priv, recs);
    up(&global_lock);
    kfree(recs);
    return rc;
}

// With `lock`, callers may hold a drive's semaphore, which the bus takes
// after global_lock: the entry is read under gwtable_mutex, which is taken
// inside everything else.
int gw_get_params(u32 gw, gw_params *out, int lock)
{
    if (gw >= GW_MAX_GATEWAYS) return -EINVAL;
    if (lock) mutex_lock(&gwtable_mutex);
    gw_entry *e = gwtable[gw];
    int rc = -EINVAL;
    if (e && (gw_state(e) & GW_STATE_PROBED)) {
        *out = e->params;
        rc = 0;
    }
    if (lock) mutex_unlock(&gwtable_mutex);
    return rc;
}

int gw_set_isr_priv(u32 gw, void *priv, int lock)
{
    if (gw >= GW_MAX_GATEWAYS) return -EINVAL;
    if (lock) mutex_lock(&gwtable_mutex); // as gw_get_params
    gw_entry *e = gwtable[gw];
    if (e) __atomic_store_n(&e->isr_priv, priv, __ATOMIC_SEQ_CST);
    if (lock) mutex_unlock(&gwtable_mutex);
    return e ? 0 : -EINVAL;
}

} // namespace ncxcommon
