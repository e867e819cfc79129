/*
 * Hands out the card's hardware timers and runs a callback when one expires. A user allocates a
 * timer, starts it, waits for it and frees it, in that order; tsr_timer_process_response handles
 * the expiry in between and ends the wait. The allocated bits change under the lock and are
 * mirrored into the mask register, while the running bits are changed with atomic bit operations
 * outside it. Users reach the registers through controller 0.
 */
#include "tsr_timer.h"

#include "fmm_log.h"
#include "port_periph.h"

namespace NCX_NS
{

namespace
{
void timer_lock(gwtimers *t, unsigned long *flags)
{
    spin_lock_irqsave(&t->lock, *flags);
    t->lock_cpu = smp_processor_id();
    t->lock_caller = __builtin_return_address(0);
}

// The holder's details are cleared before the release; afterwards the write could wipe those of
// the next holder.
void timer_unlock(gwtimers *t, unsigned long flags)
{
    t->lock_cpu = -1;
    t->lock_caller = nullptr;
    spin_unlock_irqrestore(&t->lock, flags);
}

port_controller *timer_ctl(port_card *card)
{
    return &card->controllers[0];
}

// An older second-generation gateway has no hardware timers: its register
// table leaves them out, and the bring-up still starts the timer state.
bool has_timers(port_controller *ctl)
{
    return fc_reg(ctl, CR_GWTIMERMASK) != nullptr;
}

gwtimers *card_timers(port_card *card)
{
    gwtimers *t = ctl_periph(timer_ctl(card))->timers;
    FMM_ASSERT(!IS_ERR_OR_NULL(t));
    return t;
}
} // namespace

// Returns an ERR_PTR, not null, when memory runs out, so test the result with IS_ERR. Without
// hardware timers the state is still created, but no register is touched.
gwtimers *gwtimers_init(port_controller *ctl)
{
    gwtimers *t = (gwtimers *)kzalloc(sizeof(*t), GFP_KERNEL);
    if (!t) return (gwtimers *)ERR_PTR(-ENOMEM);
    spin_lock_init(&t->lock);
    t->lock_cpu = -1;
    for (auto &s : t->stats)
        s.last_value = ~0ull;

    if (!has_timers(ctl)) return t;
    fc_reg_write(ctl, CR_GWTIMERSTATUS, 0xF);
    fc_reg_write(ctl, CR_GWTIMERMASK, 0);
    for (u32 i = 0; i < GW_TIMERS; i++)
        fc_reg_write(ctl, CR_GWTIMERVAL0 + (int)i, 0);
    return t;
}

// Accepts null or an error pointer from a failed init. Every timer must have been freed first, and
// the memory is released only after the unlock because the lock lives inside it.
void gwtimers_shutdown(port_controller *ctl, gwtimers *t)
{
    if (IS_ERR_OR_NULL(t)) return;
    unsigned long flags;
    timer_lock(t, &flags);
    FMM_ASSERT(t->allocated == 0);
    if (has_timers(ctl)) fc_reg_write(ctl, CR_GWTIMERMASK, 0);
    timer_unlock(t, flags);
    kfree(t);
}

int tsr_nand_alloc_timer(port_card *card)
{
    gwtimers *t = card_timers(card);
    unsigned long flags;
    timer_lock(t, &flags);
    unsigned long idx = find_first_zero_bit(&t->allocated, BITS_PER_LONG);
    // The search covers a whole long, so an index past the last timer means that none is free.
    // With bits 0 and 2 taken, timer 1 is handed out and the mask becomes 0b0111.
    if (idx >= GW_TIMERS || !has_timers(timer_ctl(card))) {
        timer_unlock(t, flags);
        return -EBUSY;
    }
    set_bit((long)idx, &t->allocated);
    fc_reg_write(timer_ctl(card), CR_GWTIMERMASK, t->allocated);
    timer_unlock(t, flags);
    return (int)idx;
}

int tsr_nand_start_timer(port_card *card, int timer, u32 usecs, gwtimer_cb cb, void *data)
{
    gwtimers *t = card_timers(card);
    FMM_ASSERT(timer >= 0 && timer < GW_TIMERS);
    FMM_ASSERT(test_bit(timer, &t->allocated));
    // A timer already running is left alone: the call returns 0 and the new callback and data are
    // dropped. The bit is set before the count is written, or an early expiry could clear it first
    // and leave a waiter stuck.
    if (test_and_set_bit(timer, &t->running)) return 0;
    __atomic_store_n(&t->callback_data[timer], data, __ATOMIC_RELAXED);
    // The release store pairs with the acquire load in tsr_timer_process_response, so whoever sees
    // the callback also sees its data.
    __atomic_store_n(&t->callback[timer], cb, __ATOMIC_RELEASE);

    port_controller *ctl = timer_ctl(card);
    // The product is held in 32 bits, so usecs times clock must stay below 2^32. At a clock of
    // 250, 100 usecs make 25000.
    u32 count = usecs * ctl_regs(ctl)->clock;
    fc_reg_write(ctl, CR_GWTIMERVAL0 + timer, count);
    t->stats[timer].requests++;
    t->stats[timer].last_value = count;
    return 0;
}

void tsr_timer_process_response(port_controller *ctl, u64 status)
{
    gwtimers *t = ctl_periph(ctl)->timers;
    FMM_ASSERT(!IS_ERR_OR_NULL(t));
    // Only the four low bits name timers. The status is the card's word: an
    // expiry of a timer nobody holds is refused, not a reason to stop.
    for (int i = 0; i < GW_TIMERS; i++) {
        if (!(status & (1ull << i))) continue;
        if (!test_bit(i, &t->allocated)) {
            FMM_ERR(ctl->dbg, "Expiry of timer %d ignored: the timer is not allocated\n", i);
            continue;
        }
        gwtimer_cb cb = __atomic_load_n(&t->callback[i], __ATOMIC_ACQUIRE);
        if (cb) {
            cb(__atomic_load_n(&t->callback_data[i], __ATOMIC_RELAXED));
            __atomic_store_n(&t->callback[i], (gwtimer_cb) nullptr, __ATOMIC_RELAXED);
            __atomic_store_n(&t->callback_data[i], (void *)nullptr, __ATOMIC_RELAXED);
        }
        fc_reg_write(ctl, CR_GWTIMERSTATUS, 1ull << i);
        t->stats[i].responses++;
        // Cleared last, so a waiter returns only after the callback has finished, and a new start
        // cannot have its callback wiped by the stores above. A callback therefore cannot restart
        // its own timer.
        clear_bit(i, &t->running);
    }
}

// Sleeps between checks, so it must be called where sleeping is allowed. There is no timeout; only
// a handled expiry ends the wait.
int tsr_nand_wait_for_timer(port_card *card, int timer)
{
    gwtimers *t = card_timers(card);
    FMM_ASSERT(timer >= 0 && timer < GW_TIMERS);
    while (test_bit(timer, &t->running))
        msleep(1);
    return 0;
}

// The timer must be allocated and no longer running. It is masked before its count is zeroed, and
// the raw status is returned so that the caller can see a pending expiry, which is logged but not
// acknowledged here.
u64 tsr_nand_free_timer(port_card *card, int timer)
{
    gwtimers *t = card_timers(card);
    port_controller *ctl = timer_ctl(card);
    FMM_ASSERT(timer >= 0 && timer < GW_TIMERS);
    FMM_ASSERT(!test_bit(timer, &t->running));
    FMM_ASSERT(test_bit(timer, &t->allocated));

    unsigned long flags;
    timer_lock(t, &flags);
    clear_bit(timer, &t->allocated);
    fc_reg_write(ctl, CR_GWTIMERMASK, t->allocated);
    fc_reg_write(ctl, CR_GWTIMERVAL0 + timer, 0);
    u64 status = fc_reg_read(ctl, CR_GWTIMERSTATUS);
    timer_unlock(t, flags);
    // The card reports an expiry of a timer that was not running.
    if (status & (1ull << timer))
        FMM_ERR(ctl->dbg, "Timer %d freed with an expiry pending. status=0x%llx\n", timer,
                (unsigned long long)status);
    return status;
}

} // namespace NCX_NS
