// The upper layer's callbacks: one per-drive init and one per-drive cleanup
// slot, the registration that runs init for every card already ready, and
// each card's interrupt handler table, which the scheduler swaps in and out.
#include "fmm_log.h"
#include "gw.h"
#include "plat/panic.h"
#include "port_init.h"
#include "port_regs.h"
#include "port_services.h"

namespace NCX_NS
{

sch_port_callbacks sch_callbacks;
semaphore port_callback_mutex;

namespace
{
// One per gateway index of a registration. The registration holds the
// drive's config mutex while the thread runs, so the card can neither stop
// nor be freed under it.
struct init_cb_rec {
    u32 drive_id;
    port_card *card;
    u32 done;
    task_struct *thread;
};

// Woken when an init thread has finished its card; the threads then wait
// on park_wq until they are stopped.
DECLARE_WAIT_QUEUE_HEAD(done_wq);
DECLARE_WAIT_QUEUE_HEAD(park_wq);

void drive_name_of(u32 id, char *out, size_t len)
{
    if (id < 26)
        snprintf(out, len, "%c", 'a' + id);
    else
        snprintf(out, len, "%c%c", 'a' + id / 26 - 1, 'a' + id % 26);
}

int init_callback_core(u32 drive_id, port_card *card)
{
    int rc = sch_callbacks.init_callback(drive_id, card, sch_callbacks.init_callback_data);
    if (rc) {
        char name[4];
        drive_name_of(drive_id, name, sizeof(name));
        FMM_ERR(card->dbg,
                "Initialization of higher layers of ncxport for drive '%s' failed. rc=%d\n", name,
                rc);
    }
    return rc;
}

int init_callback_thread(void *data)
{
    init_cb_rec *rec = (init_cb_rec *)data;
    int rc = init_callback_core(rec->drive_id, rec->card);
    __atomic_store_n(&rec->done, 1u, __ATOMIC_SEQ_CST);
    wake_up(&done_wq);
    (void)wait_event_interruptible(park_wq, kthread_should_stop());
    return rc;
}

void wait_and_stop(init_cb_rec *recs)
{
    for (u32 i = 0; i < PORT_MAX_DRIVES; i++) {
        if (!recs[i].thread) continue;
        while (!wait_event_timeout(done_wq, __atomic_load_n(&recs[i].done, __ATOMIC_SEQ_CST),
                                   msecs_to_jiffies(1000)))
            ;
        kthread_stop(recs[i].thread);
    }
}
} // namespace

int tsr_nand_chip_register_init_callback(sch_init_callback_fn fn, void *data)
{
    auto *recs = (init_cb_rec *)kcalloc(PORT_MAX_DRIVES, sizeof(init_cb_rec), GFP_KERNEL);
    if (!recs) {
        FMM_ERR(nullptr, "Memory allocation failed while registering init callback\n");
        return -ENOMEM;
    }
    if (!fn) {
        kfree(recs);
        return -EINVAL;
    }
    if (down_interruptible(&port_callback_mutex)) {
        kfree(recs);
        return -EINTR;
    }
    if (sch_callbacks.init_callback) {
        up(&port_callback_mutex);
        kfree(recs);
        return -EEXIST;
    }
    // A card's bring-up sets it ready and calls the registered init under
    // its config mutex, as its stop does. Publishing the callback and
    // announcing the ready cards under all of them makes each card's init
    // happen once: either its bring-up finished before (and found no
    // callback), or it runs after and finds this one.
    for (semaphore &m : port_config_mutex)
        down(&m);
    sch_callbacks.init_callback_data = data;
    WRITE_ONCE(sch_callbacks.init_callback, fn);
    FMM_INFO(nullptr, "Chip Init Callback Registered\n");

    bool threads = true;
    for (u32 id = 0; id < PORT_MAX_DRIVES; id++) {
        if (!fc_gateway_is_ready(id)) continue;
        port_card *card = find_gateway_by_id(id);
        if (!card) {
            FMM_ERR(nullptr, "Invalid drive pointer....failed to hook\n");
            continue;
        }
        FMM_INFO(nullptr, "Found drive %p\n", (void *)card);
        init_cb_rec *rec = &recs[id];
        rec->drive_id = id;
        rec->card = card;
        if (threads) {
            task_struct *t = kthread_run(init_callback_thread, rec, "ncxport_i_%d", id);
            if (!IS_ERR(t)) {
                rec->thread = t;
                continue;
            }
            char name[32];
            snprintf(name, sizeof(name), "ncxport_i_%d", id);
            FMM_INFO(nullptr, "Failed creating kthread '%s'. rc=%ld\n", name, PTR_ERR(t));
            threads = false;
        }
        (void)init_callback_core(id, card);
    }
    wait_and_stop(recs);
    for (u32 id = PORT_MAX_DRIVES; id-- > 0;)
        up(&port_config_mutex[id]);
    up(&port_callback_mutex);
    kfree(recs);
    return 0;
}

void tsr_nand_chip_unregister_init_callback(void)
{
    down(&port_callback_mutex);
    WRITE_ONCE(sch_callbacks.init_callback, nullptr);
    up(&port_callback_mutex);
    FMM_INFO(nullptr, "Chip Init Callback UnRegistered\n");
}

int tsr_nand_chip_register_cleanup_callback(sch_cleanup_callback_fn fn)
{
    if (!fn) return -EINVAL;
    if (down_interruptible(&port_callback_mutex)) return -EINTR;
    if (sch_callbacks.cleanup_callback) {
        up(&port_callback_mutex);
        return -EEXIST;
    }
    WRITE_ONCE(sch_callbacks.cleanup_callback, fn);
    FMM_INFO(nullptr, "Chip Cleanup Callback Registered\n");
    up(&port_callback_mutex);
    return 0;
}

void tsr_nand_chip_unregister_cleanup_callback(void)
{
    down(&port_callback_mutex);
    WRITE_ONCE(sch_callbacks.cleanup_callback, nullptr);
    up(&port_callback_mutex);
}

nand_intr_handlers *tsr_nand_register_interrupt_handlers(port_card *card, nand_intr_handlers *table)
{
    return xchg(&card->intr_table, table);
}

namespace
{
// Spins until the two queue registers agree; false when they still differ
// after PORT_DRAIN_TIMEOUT ticks.
bool drained(port_controller *ctl, int insertion, int removal)
{
    unsigned long deadline = jiffies + PORT_DRAIN_TIMEOUT;
    while (fc_reg_read(ctl, insertion) != fc_reg_read(ctl, removal)) {
        if (time_after(jiffies, deadline)) return false;
        cpu_relax();
    }
    return true;
}
} // namespace

nand_intr_handlers *tsr_nand_unregister_interrupt_handlers(port_card *card)
{
    u32 mask = card_controller_mask(card);
    for (u32 c = 0; c < card_controller_count(card) && c < PORT_MAX_CONTROLLERS; c++) {
        if (!(mask & (1u << c))) continue;
        port_controller *ctl = &card->controllers[c];
        if (drained(ctl, CR_RESPONSEQUEUEINSERTIONPTR, CR_RESPONSEQUEUEREMOVALPOINTER) &&
            drained(ctl, CR_ERRQUEUEINSERTIONPTR, CR_ERRQUEUEREMOVALPOINTER))
            continue;
        // A controller that never catches up is dead: freeze rather than
        // hang the caller (an unload) without a word.
        osprin_freeze(ctl, &ctl_regs(ctl)->frozen,
                      "Drive %s, controller %u: queues did not drain in %d ticks", card->name, c,
                      PORT_DRAIN_TIMEOUT);
        break;
    }
    return xchg(&card->intr_table, &card->default_intr);
}

int tsr_nand_is_build_match(int mismatch)
{
    return mismatch == 0;
}

int chip_handle_interrupt_pardix20(void *priv, ncxcommon::gw_entry *)
{
    auto *card = (port_card *)priv;
    if (!card) {
        FMM_ERR(nullptr, "ISR : NULL priv recieved\n");
        return 0;
    }
    u32 n = min_t(u32, card_controller_count(card), PORT_MAX_CONTROLLERS);
    for (u32 c = 0; c < n; c++) {
        port_controller *ctl = &card->controllers[c];
        WRITE_ONCE(ctl->resp_q_last, READ_ONCE(ctl->resp_q_rem));
    }
    nand_intr_handlers *t = __atomic_load_n(&card->intr_table, __ATOMIC_ACQUIRE);
    if (t) t->handler(t->data);
    return 1;
}

} // namespace NCX_NS
