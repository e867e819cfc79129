// Polled completion for the FTL, and the card timers it borrows.
#include "fmm_log.h"
#include "tsr_timer.h"
#include "sch_cq.h"
#include "sch_dev.h"

namespace ncxv2
{

long uefi_poll_for_pending_ios(zone_desc *zd)
{
    nio_zone *nz = zd_io(zd);
    for (s32 n; (n = nz->pending.load(std::memory_order_acquire)) != 0;) {
        FMM_ASSERT(n > 0);
        // The device's response queues, one poller at a time (the
        // submitters poll under the same lock).
        dev_instance *dev = zd->dev;
        sch_dev_state *s = zd_dev(zd);
        if (!dev || !s || !__atomic_load_n(&s->cq.ready, __ATOMIC_ACQUIRE)) break;
        if (down_trylock(&dev->poll_lock.sem)) {
            FMM_LOG(zd_dbg(zd), 3, 'E', 0x40,
                    "Completion poll failed to acquire lock retrying pending cnt(%d)\n", n);
            down(&dev->poll_lock.sem);
        }
        poll_on_respq(s, 1);
        up(&dev->poll_lock.sem);
    }
    sch_zone *z = zd_zone(zd);
    // The zone's callback returns nothing: its result is taken as 0.
    if (z->poll_fn) z->poll_fn(z->poll_arg);
    return 0;
}

long ndm_poll_for_pending_ios(zone_desc *zd)
{
    return uefi_poll_for_pending_ios(zd);
}

void ndm_timer_handler(void *wq)
{
    wake_up(static_cast<wait_queue_head_t *>(wq));
}

void ndm_wake_after(zone_desc *zd, int timer, u32 usecs, wait_queue_head_t *wq)
{
    // A running timer keeps its callback and argument.
    tsr_nand_start_timer(zd_card(zd), timer, usecs, ndm_timer_handler, wq);
}

int ndm_wait_for_wake_after(zone_desc *zd, int timer)
{
    return tsr_nand_wait_for_timer(zd_card(zd), timer);
}

} // namespace ncxv2
