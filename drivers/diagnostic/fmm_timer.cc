// Timer service: one thread wakes every 500 ticks and serves the timers at
// the head of a delta list (each entry's expiry relative to the one before,
// in units of 100 ticks). Long callbacks run in threads of their own.
#include <climits>

#include "fmm_log.h"
#include "fmm_timer.h"

namespace ncxcommon
{

namespace
{
constexpr long wake_ticks = 500;
constexpr int units_per_wake = 5;

struct timer_service {
    wait_queue_head_t wait; // the thread sleeps here
    list_head delta;        // armed timers, in expiry order
    list_head expire;       // timers whose callback is in progress
    semaphore sem;          // guards both lists and `round`
    task_struct *thread;
    u64 round;             // wake-ups started
    u64 rounds_done;       // wake-ups finished (atomic access)
    atomic_t long_threads; // long_running_task_thread instances alive
};
timer_service svc;

int clamp_period(u32 period)
{
    return period > (u32)INT_MAX ? INT_MAX : (int)period;
}

fmm_timer *next_of(fmm_timer *t)
{
    return t->link.next == &svc.delta ? nullptr : list_entry(t->link.next, fmm_timer, link);
}

bool on_list(list_head *head, fmm_timer *t)
{
    list_head *pos;
    list_for_each(pos, head)
    {
        if (pos == &t->link) return true;
    }
    return false;
}

// Caller holds svc.sem. A timer with the same expiry as others goes after
// them.
void insert_timer(fmm_timer *t, int d)
{
    list_head *after = &svc.delta;
    fmm_timer *e;
    list_for_each_entry(e, &svc.delta, link)
    {
        if (e->delta > d) break;
        d -= e->delta;
        after = &e->link;
    }
    list_add(&t->link, after);
    t->delta = d;
    if (fmm_timer *n = next_of(t)) n->delta -= d;
    t->armed_round = svc.round;
}

// Caller holds svc.sem.
void unlink_armed(fmm_timer *t)
{
    if (fmm_timer *n = next_of(t)) n->delta += t->delta;
    list_del_init(&t->link);
}

void move_from_cb_list_to_expire_list(fmm_timer *t)
{
    down(&svc.sem);
    atomic_dec(&t->in_progress);
    if (t->cancel) {
        // fmm_timer_unregister waits for this and frees the timer.
        wake_up(&t->wait);
        up(&svc.sem);
        return;
    }
    list_del_init(&t->link);
    insert_timer(t, clamp_period(t->desc.period));
    up(&svc.sem);
}

int long_running_task_thread(void *arg)
{
    auto *t = (fmm_timer *)arg;
    t->desc.callback(t->desc.data, &t->desc.period);
    move_from_cb_list_to_expire_list(t);
    atomic_dec(&svc.long_threads);
    return 0;
}

int main_thread(void *)
{
    while (!kthread_should_stop() && !signal_pending(current)) {
        wait_event_interruptible_timeout(svc.wait, kthread_should_stop(), wake_ticks);
        if (kthread_should_stop() || signal_pending(current)) break;

        down(&svc.sem);
        svc.round++;
        if (!list_empty(&svc.delta))
            list_first_entry(&svc.delta, fmm_timer, link)->delta -= units_per_wake;
        // A timer re-armed during this wake-up (period 0) waits for the next
        // one; serving it again here would never end.
        while (!list_empty(&svc.delta)) {
            fmm_timer *t = list_first_entry(&svc.delta, fmm_timer, link);
            if (t->delta > 0 || t->armed_round == svc.round) break;
            unlink_armed(t);
            list_add_tail(&t->link, &svc.expire);
            atomic_inc(&t->in_progress);
            up(&svc.sem);

            bool run_here = true;
            if (t->desc.flags & FMM_TIMER_LONG_RUNNING) {
                atomic_inc(&svc.long_threads);
                task_struct *th =
                    kthread_run(long_running_task_thread, t, "long_running_task_thread");
                if (IS_ERR(th))
                    atomic_dec(&svc.long_threads);
                else
                    run_here = false;
            }
            if (run_here) {
                t->desc.callback(t->desc.data, &t->desc.period);
                move_from_cb_list_to_expire_list(t);
            }
            down(&svc.sem);
        }
        __atomic_store_n(&svc.rounds_done, svc.round, __ATOMIC_RELEASE);
        up(&svc.sem);
    }
    return 0;
}
} // namespace

fmm_timer *fmm_timer_register(const fmm_timer_desc *desc)
{
    if (!desc || !desc->callback) return nullptr;
    auto *t = (fmm_timer *)kzalloc(sizeof(fmm_timer), GFP_KERNEL);
    if (!t) {
        FMM_ERR(nullptr, "Error: fmm-timer: Could not allocate the memory requested %zu bytes\n",
                sizeof(fmm_timer));
        return nullptr;
    }
    t->desc = *desc;
    t->cancel = 0;
    atomic_set(&t->in_progress, 0);
    init_waitqueue_head(&t->wait);
    INIT_LIST_HEAD(&t->link);
    down(&svc.sem);
    insert_timer(t, clamp_period(t->desc.period));
    up(&svc.sem);
    return t;
}

int fmm_timer_unregister(fmm_timer *t)
{
    down(&svc.sem);
    if (t && on_list(&svc.delta, t)) {
        unlink_armed(t);
        up(&svc.sem);
        kfree(t);
        return 0;
    }
    if (t && on_list(&svc.expire, t)) {
        if (atomic_read(&t->in_progress)) {
            t->cancel = 1;
            up(&svc.sem);
            wait_event(t->wait, atomic_read(&t->in_progress) == 0);
            down(&svc.sem);
        }
        list_del_init(&t->link);
        up(&svc.sem);
        kfree(t);
        return 0;
    }
    up(&svc.sem);
    FMM_ERR(nullptr, "Error: fmm-timer: Callback is not registered to unregister\n");
    return -ENOENT;
}

int fmm_timer_module_init(void)
{
    init_waitqueue_head(&svc.wait);
    INIT_LIST_HEAD(&svc.delta);
    INIT_LIST_HEAD(&svc.expire);
    sema_init(&svc.sem, 1);
    svc.round = 0;
    __atomic_store_n(&svc.rounds_done, 0, __ATOMIC_RELEASE);
    atomic_set(&svc.long_threads, 0);
    task_struct *th = kthread_run(main_thread, nullptr, "main_thread");
    if (IS_ERR(th)) {
        int err = (int)PTR_ERR(th);
        FMM_ERR(nullptr, "Error: fmm-timer: kthread_create failed with err: %d\n", err);
        svc.thread = nullptr;
        return err;
    }
    svc.thread = th;
    return 0;
}

void fmm_timer_module_exit(void)
{
    down(&svc.sem);
    bool idle = list_empty(&svc.delta) && list_empty(&svc.expire);
    up(&svc.sem);
    FMM_ASSERT(idle);
    if (svc.thread) kthread_stop(svc.thread);
    svc.thread = nullptr;
    // A long callback's thread still has a few steps to go after its
    // unregistration returned; let it leave this module's code.
    while (atomic_read(&svc.long_threads))
        yield();
}

u64 fmm_timer_rounds(bool *asleep)
{
    u64 done = __atomic_load_n(&svc.rounds_done, __ATOMIC_ACQUIRE);
    if (asleep) *asleep = waitqueue_active(&svc.wait);
    return done;
}

} // namespace ncxcommon
