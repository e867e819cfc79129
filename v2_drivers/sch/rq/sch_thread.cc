// The scheduler thread's condition and work (sch_rq.h).
#include "plat/clock.h"
#include "plat/sched.h"

#include "op_queue.h"
#include "sch_rq.h"

namespace ncxv2
{

namespace
{
// Returns whether event e was raised, consuming it. The flag is zeroed before the caller scans the
// pending bytes, and the full barrier keeps that order, so an event raised during the scan stays
// set for the next round instead of being wiped afterwards.
bool take_event(sch_dev_state *s, int e)
{
    if (!std::atomic_ref<u8>(s->events[e]).load(std::memory_order_acquire)) return false;
    std::atomic_ref<u8>(s->events[e]).store(0, std::memory_order_relaxed);
    smp_mb();
    return true;
}
void set_event(sch_dev_state *s, int e)
{
    std::atomic_ref<u8>(s->events[e]).store(1, std::memory_order_seq_cst);
}
bool is_pending(u8 *b)
{
    if (!std::atomic_ref<u8>(*b).load(std::memory_order_acquire)) return false;
    return true;
}
void clear_pending(u8 *b)
{
    std::atomic_ref<u8>(*b).store(0, std::memory_order_relaxed);
    smp_mb();
}

// The queue blocks (or write groups) whose pending byte is set, in
// ascending order, eight bytes at a time.
template <typename F> void scan(u8 *map, u32 n, F &&fn)
{
    // Each group of eight is snapshotted before its callbacks run, so a byte set after its load
    // waits for a later scan. With n = 20, the last group covers 16 to 19; bytes 17 and 19 give
    // word 0b1010, and fn gets 17, then 19.
    for (u32 base = 0; base < n; base += 8) {
        u64 word = 0;
        for (u32 j = 0; j < 8 && base + j < n; j++)
            if (std::atomic_ref<u8>(map[base + j]).load(std::memory_order_acquire))
                word |= 1ull << j;
        for (; word; word &= word - 1)
            fn(base + (u32)__builtin_ctzll(word));
    }
}

u32 reads_pass(sch_dev_state *s)
{
    u32 work = 0;
    scan(s->rdq_pending, s->nmscbs, [&](u32 i) {
        sch_mscb_state *m = &s->mscbs[i];
        // Checked again because the snapshot in scan may be stale by the time this callback runs.
        if (!is_pending(&s->rdq_pending[i])) return;
        if (!rq_trylock(&m->issue_lock)) {
            // The lock holder keeps the queue. The pending byte stays set and the event is raised
            // again, so a later round retries; work is not counted, so contention alone doesn't
            // keep the thread looping.
            set_event(s, SCH_EV_RDQ);
            return;
        }
        const rd_service_stop st = rq_serve_rd_held(s, m);
        rq_unlock(&m->issue_lock);
        work++;
        if (st == RD_STOP_TIME) rq_rd_out_of_time(s, m);
    });
    return work;
}

u32 erases_pass(sch_dev_state *s)
{
    u32 work = 0;
    scan(s->erq_pending, s->nmscbs, [&](u32 i) {
        sch_mscb_state *m = &s->mscbs[i];
        if (!is_pending(&s->erq_pending[i])) return;
        if (!rq_trylock(&m->issue_lock)) {
            set_event(s, SCH_EV_ERQ);
            return;
        }
        // Cleared under the lock but before the service, so a request that marks the byte during
        // er_service is not lost.
        clear_pending(&s->erq_pending[i]);
        er_service(s, m);
        rq_unlock(&m->issue_lock);
        work++;
    });
    return work;
}

u32 writes_pass(sch_dev_state *s)
{
    u32 work = 0;
    scan(s->wrq_pending, s->nwrgrps, [&](u32 i) {
        sch_wrgrp_state *g = &s->wrgrps[i];
        if (!is_pending(&s->wrq_pending[i])) return;
        if (!rq_trylock(&g->drain_lock)) {
            set_event(s, SCH_EV_WRQ);
            return;
        }
        clear_pending(&s->wrq_pending[i]);
        drain_wrq(s, g);
        rq_unlock(&g->drain_lock);
        work++;
    });
    return work;
}

u32 force_issue_pass(sch_dev_state *s)
{
    bool left = false;
    for (u32 k = 0; k < s->card->nctrlrs && k < ZN_MAX_CTRLRS; k++)
        if (s->card->ctl[k].handle && tsr_nand_force_issue_ops(s->card->ctl[k].handle)) left = true;
    if (left) set_event(s, SCH_EV_FORCE_ISSUE);
    // Always counts as work, so sch_work_fn makes at least one more round.
    return 1;
}
} // namespace

int sch_wait_cond_fn(void *data)
{
    sch_dev_state *s = (sch_dev_state *)data;
    for (u8 &e : s->events)
        if (std::atomic_ref<u8>(e).load(std::memory_order_acquire)) return 1;
    // One backlog bit alone doesn't wake the thread: mask 0b0100 counts 1 and gives 0, while
    // 0b0101 counts 2 and gives 1.
    return __builtin_popcountll(__atomic_load_n(&s->backlog_mask, __ATOMIC_ACQUIRE)) > 1;
}

void sch_work_fn(void *data, long)
{
    sch_dev_state *s = (sch_dev_state *)data;
    const u64 budget = (u64)vmk_TimerUSToTC(SCH_BUDGET_US);
    u64 deadline = (u64)vmk_GetTimerCycles() + budget;
    for (;;) {
        // Tested at the top of each round, when no queue lock taken by the passes is still held.
        if (READ_ONCE(s->frozen)) {
            sch_freeze_dev(&s->frozen, s->dbg, "Freezing Scheduler thread for device\t%d\n",
                           (int)s->card->drive);
            return;
        }
        u32 work = 0;
        if (take_event(s, SCH_EV_RDQ)) work += reads_pass(s);
        if (take_event(s, SCH_EV_ERQ)) work += erases_pass(s);
        if (take_event(s, SCH_EV_WRQ)) work += writes_pass(s);
        if (take_event(s, SCH_EV_FORCE_ISSUE)) work += force_issue_pass(s);
        if (take_event(s, SCH_EV_COMP) ||
            __builtin_popcountll(__atomic_load_n(&s->backlog_mask, __ATOMIC_ACQUIRE)) > 1)
            do_sch_comp_work(s, 32);
        if ((u64)vmk_GetTimerCycles() >= deadline) {
            // Running out of budget only yields the CPU; the loop goes on with a fresh deadline.
            vmk_WorldYield();
            deadline = (u64)vmk_GetTimerCycles() + budget;
        }
        // Completion work isn't counted, so a round with nothing else ends here. Events still set
        // make sch_wait_cond_fn return 1.
        if (!work) return;
    }
}

} // namespace ncxv2
