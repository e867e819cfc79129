// The module's table of credit controllers (rate_ctl.h).
#include "rate_ctl.h"

#include <cstring>

#include "fmm_log.h"
#include "plat/mem.h"
#include "plat/sched.h"

namespace ncxv3
{

namespace
{
// Keeps a table of controllers whose consumers pay credits for units of work and whose producers
// earn them back. Credits are 16.16 fixed point: a take subtracts units << 16, an add contributes
// units times the ratio. A take that drives the balance below zero may queue a node on its own
// stack, and added or returned credits pay those nodes oldest first. The balance can change
// without the lock; the waiter list changes under it. Set-up goes init, turn on, ratio, maximum,
// since setting a ratio needs an enabled controller and the maximum is computed from the ratio.
rate_controller rl_ctl[RATE_CTL_MAX];
// Balances and counters, indexed like rl_ctl. Slot 0 is never handed out, so valid ids start at 1.
rate_controller_data rl_data[RATE_CTL_MAX];
// Creation and module exit only; usable before the module init sets it up.
DEFINE_SEMAPHORE(rate_ctlr_lock);

template <class T> T ld(const T &v)
{
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}
// Fields read without the controller's lock (head, tail, ratio, remote,
// enabled) are written with st() even under it.
template <class T> void st(T &v, T x)
{
    __atomic_store_n(&v, x, __ATOMIC_RELEASE);
}
// The counters are statistics: no ordering, only no torn updates.
void bump(s64 &v, s64 by)
{
    __atomic_fetch_add(&v, by, __ATOMIC_RELAXED);
}
s64 cnt(const s64 &v)
{
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
// Returns the balance before the change, which is how callers learn whether they were the one to
// cross zero or the maximum.
s64 add_credits(s64 &credits, s64 by)
{
    return __atomic_fetch_add(&credits, by, __ATOMIC_ACQ_REL);
}

rate_controller *ctl_of(int id)
{
    FMM_ASSERT(id >= 1 && id < RATE_CTL_MAX);
    return &rl_ctl[id];
}
rate_controller *used_ctl(int id)
{
    rate_controller *c = ctl_of(id);
    FMM_ASSERT(ld(c->in_use));
    return c;
}

void ctl_lock(rate_controller *c)
{
    spin_lock(&c->lock);
    c->lock_cpu = smp_processor_id();
    c->lock_caller = __builtin_return_address(0);
}
void ctl_unlock(rate_controller *c)
{
    // Cleared before the unlock: afterwards the next holder may already have written its own
    // values.
    c->lock_cpu = -1;
    c->lock_caller = nullptr;
    spin_unlock(&c->lock);
}

// Under the lock: takes the oldest waiter off the list and lets it go. Its
// node may vanish once owed is 0, so its queue is read first.
void release_oldest(rate_controller *c, rate_controller_data *d)
{
    rate_waiter *w = c->head;
    st(c->head, w->next);
    if (!c->head) st(c->tail, (rate_waiter *)nullptr);
    wait_queue_head_t *wq = w->wq;
    // The waiter reads this without the lock, and the release store lets it return as soon as it
    // sees 0.
    st(w->owed, (s64)0);
    wake_up(wq);
    bump(d->cur_waiters, -1);
}

// Producers are held off until the balance is 100 units below the threshold, while at_threshold
// answers at the threshold itself. With 1000, that is 900 and 1000; the gap keeps a producer from
// waking for each small take.
bool needs_credits(int id)
{
    rate_controller *c = used_ctl(id);
    return ld(c->enabled) &&
           ld(rl_data[id].credits) <= (s64)((u64)(ld(c->producer_thr) - 100) << 16);
}
bool at_threshold(int id)
{
    rate_controller *c = used_ctl(id);
    return ld(c->enabled) && ld(rl_data[id].credits) <= (s64)((u64)ld(c->producer_thr) << 16);
}
} // namespace

int rate_limit_module_init(void)
{
    memset(rl_ctl, 0, sizeof(rl_ctl));
    memset(rl_data, 0, sizeof(rl_data));
    sema_init(&rate_ctlr_lock, 1);
    return 0;
}

// Does not wait for queued consumers, so the controllers must be idle before their wait queues are
// freed.
void rate_limit_module_exit(void)
{
    down(&rate_ctlr_lock);
    for (int id = 1; id < RATE_CTL_MAX; id++) {
        rate_controller *c = &rl_ctl[id];
        if (!c->in_use) continue;
        kfree(c->waitqs);
        memset(c, 0, sizeof(*c));
        memset(&rl_data[id], 0, sizeof(rl_data[id]));
    }
    up(&rate_ctlr_lock);
}

int init_rate_limit(int may_wait)
{
    // Allocated before the semaphore is taken, so a sleeping allocation does not hold up other
    // creators; the price is freeing it when the table is full.
    auto *wqs = static_cast<wait_queue_head_t *>(
        kcalloc(RATE_CTL_WAITQS, sizeof(wait_queue_head_t), GFP_KERNEL));
    if (!wqs) return -ENOMEM;
    for (int i = 0; i < RATE_CTL_WAITQS; i++)
        init_waitqueue_head(&wqs[i]);
    down(&rate_ctlr_lock);
    int id = 1;
    while (id < RATE_CTL_MAX && ld(rl_ctl[id].in_use))
        id++;
    if (id == RATE_CTL_MAX) {
        up(&rate_ctlr_lock);
        kfree(wqs);
        return -1;
    }
    rate_controller *c = &rl_ctl[id];
    memset(c, 0, sizeof(*c));
    memset(&rl_data[id], 0, sizeof(rl_data[id]));
    spin_lock_init(&c->lock);
    c->lock_cpu = -1;
    init_waitqueue_head(&c->producer_wq);
    c->may_wait = may_wait ? 1 : 0;
    c->waitqs = wqs;
    c->remote = -1;
    // Stored last, so a lock-free reader that sees the slot in use also sees it fully set up. The
    // controller starts disabled, and takes pass without charge until it is turned on.
    st(c->in_use, 1);
    up(&rate_ctlr_lock);
    return id;
}

void deinit_rate_limit(int id)
{
    rate_controller *c = used_ctl(id);
    // Polls until the waiter list is empty but releases nobody itself, so credits must still
    // arrive or the controller must be turned off first.
    if (c->may_wait)
        while (ld(c->head))
            schedule_timeout_uninterruptible(1);
    // The last waiter is woken under this lock after leaving the list, so taking it makes sure
    // that wake-up is done with the queues freed below.
    ctl_lock(c);
    wait_queue_head_t *wqs = c->waitqs;
    c->waitqs = nullptr;
    st(c->in_use, 0);
    st(c->remote, -1);
    ctl_unlock(c);
    kfree(wqs);
}

void turn_on_rate_limit(int id)
{
    rate_controller *c = used_ctl(id);
    ctl_lock(c);
    st(c->enabled, 1);
    const int remote = c->remote;
    ctl_unlock(c);
    // Enabling can make the producer's condition true at once, so sleepers look again, including
    // those of the controller linked as remote.
    wake_up(&c->producer_wq);
    if (remote > 0) wake_up(&used_ctl(remote)->producer_wq);
}

void turn_off_rate_limit(int id)
{
    rate_controller *c = used_ctl(id);
    rate_controller_data *d = &rl_data[id];
    ctl_lock(c);
    // Before the credits go: a take that sees them gone sees this too.
    st(c->period, c->period + 1);
    // With a ratio of 0, a late add contributes nothing to the balance.
    st(c->ratio, (s64)0);
    st(c->enabled, 0);
    st(d->credits, (s64)0);
    if (c->may_wait)
        while (c->head)
            release_oldest(c, d);
    ctl_unlock(c);
}

// Credits earned per added unit when `a` units added are worth `b` units taken. For a = 4 and b =
// 1 it is 16384, so adding 4 units gives 65536, one unit's worth. Fractions are cut off.
s64 calc_add_ratio(s64 a, s64 b)
{
    FMM_ASSERT(a != 0);
    return (s64)((u64)b << 16) / a;
}

void rate_limit_set_ratio(int id, s64 ratio)
{
    rate_controller *c = used_ctl(id);
    ctl_lock(c);
    FMM_ASSERT(c->enabled);
    st(c->ratio, ratio);
    ctl_unlock(c);
}

// Scaled by the ratio of this moment: a later ratio does not adjust it, and with a ratio of 0 the
// maximum becomes 0, which means no limit.
void rate_limit_set_max_credits(int id, s64 units)
{
    rate_controller *c = ctl_of(id);
    st(rl_data[id].max_credits, units * ld(c->ratio));
}

// In whole units, unshifted. At 0, takes no longer wake producers.
void rate_limit_set_producer_wait(int id, s64 threshold)
{
    st(used_ctl(id)->producer_thr, threshold);
}

void rate_limit_set_remote(int id, int remote)
{
    rate_controller *c = used_ctl(id);
    // Called for its assertion alone: the remote controller must be in use.
    used_ctl(remote);
    st(c->remote, (s32)remote);
}

namespace
{
// Charges first and sorts out a shortage afterwards, so the usual case is one atomic subtraction
// without the lock. Returns 0 once paid or when the controller is off, and -EAGAIN, with the
// charge undone, when it may not wait.
int take(int id, u64 units, rate_credit_held *held)
{
    rate_controller *c = ctl_of(id);
    rate_controller_data *d = &rl_data[id];
    if (held) *held = {0, 0};
    if (!ld(c->in_use)) return 0;
    // Noted before the credits are taken and compared at the end, so a turn-off in between leaves
    // `held` empty and nothing can be returned to a later period.
    const u64 period = held ? ld(c->period) : 0;
    if (!ld(c->enabled)) return 0;
    const s64 need = (s64)(units << 16);
    const s64 left = add_credits(d->credits, -need) - need;
    if (left < 0) {
        if (!c->may_wait) {
            add_credits(d->credits, need);
            return -EAGAIN;
        }
        // Owes just what the balance did not cover. With 3 units there and 5 needed, 2 are owed;
        // with the balance already at -4, all 5 are.
        rate_waiter me{nullptr, need < -left ? need : -left, nullptr};
        const u64 seq = __atomic_fetch_add(&c->waiter_seq, 1, __ATOMIC_RELAXED);
        me.wq = &c->waitqs[((u64)smp_processor_id() + seq) % RATE_CTL_WAITQS];

        ctl_lock(c);
        bump(d->wait_count, 1);
        bump(d->waited_credits, me.owed);
        // Turned off since the subtraction, which may have hit a balance already reset, so it is
        // zeroed again. The take passes free of charge.
        if (!c->enabled) {
            st(d->credits, (s64)0);
            ctl_unlock(c);
            return 0;
        }
        // What the subtraction did cover goes to those queued before us:
        // a newcomer never overtakes them.
        s64 part = need - me.owed;
        // Debt moves from older waiters to this one and the total stays the same: with 3 to give
        // and a head owing 2, the head is released, this node owes 2 more and 1 goes to the next.
        while (part && c->head) {
            rate_waiter *w = c->head;
            if (w->owed > part) {
                st(w->owed, w->owed - part);
                me.owed += part;
                part = 0;
            } else {
                me.owed += w->owed;
                part -= w->owed;
                release_oldest(c, d);
            }
        }
        if (c->tail)
            c->tail->next = &me;
        else
            st(c->head, &me);
        st(c->tail, &me);
        bump(d->cur_waiters, 1);
        ctl_unlock(c);

        // A signal ends the first wait, but the node is on this stack and still in the list, so
        // returning early would leave a dangling pointer. The second wait ignores signals until
        // the debt is 0.
        if (wait_event_interruptible(*me.wq, ld(me.owed) == 0))
            wait_event(*me.wq, ld(me.owed) == 0);
    }
    bump(d->got_units, (s64)units);
    bump(d->got_count, 1);
    const s64 thr = ld(c->producer_thr);
    if (thr && ld(d->credits) < (s64)((u64)(thr - 200) << 16)) {
        const u64 n = __atomic_add_fetch(&d->producer_wakes, 1, __ATOMIC_RELAXED);
        // Takes that find the balance more than 200 units under the threshold wake the producer on
        // each eighth occasion, which saves wake-ups on a busy path.
        if (n % 8 == 0) {
            const int remote = ld(c->remote);
            wake_up(remote > 0 ? &ctl_of(remote)->producer_wq : &c->producer_wq);
        }
    }
    if (held && ld(c->period) == period) *held = {units, period};
    return 0;
}

// Hands `give` of newly added credits to the waiters, oldest first.
void serve_waiters(rate_controller *c, rate_controller_data *d, s64 give)
{
    while (give > 0) {
        // The consumer that took the credits below zero may not have queued
        // its node yet.
        while (!ld(c->head) && ld(c->enabled))
            cpu_relax();
        ctl_lock(c);
        if (!c->enabled) {
            ctl_unlock(c);
            return;
        }
        rate_waiter *w = c->head;
        // A take may have paid off and removed the last waiter between the spin and the lock, so
        // look again.
        if (!w) {
            ctl_unlock(c);
            continue;
        }
        if (w->owed > give) {
            st(w->owed, w->owed - give);
            bump(d->released_credits, give);
            give = 0;
        } else {
            bump(d->released_credits, w->owed);
            give -= w->owed;
            release_oldest(c, d);
        }
        ctl_unlock(c);
    }
}
} // namespace

int rate_limit_get_credit(int id, u64 units)
{
    return take(id, units, nullptr);
}

int rate_limit_take_credit(int id, u64 units, rate_credit_held *held)
{
    return take(id, units, held);
}

// Gives back an earlier take, to the same controller it came from. The record is cleared first, so
// a second return does nothing.
void rate_limit_return_credit(int id, rate_credit_held *held)
{
    const rate_credit_held h = *held;
    *held = {0, 0};
    if (!h.units) return;
    rate_controller *c = used_ctl(id);
    rate_controller_data *d = &rl_data[id];
    s64 amount = (s64)(h.units << 16);
    // Under the lock, so that no turn-off comes between the test and the
    // add: credits of an earlier period never reach a later one.
    ctl_lock(c);
    if (!c->enabled || c->period != h.period) {
        ctl_unlock(c);
        return;
    }
    const s64 old = add_credits(d->credits, amount);
    // Producers may have filled up to the maximum meanwhile: the excess
    // is nobody's error.
    const s64 max = ld(d->max_credits);
    if (max && old + amount > max) {
        // The excess is capped at what was just added, so credits present before are not lost.
        // With a maximum of 10, a balance of 8 and 5 returned, 3 are dropped and 2 stay.
        const s64 over = old + amount - max < amount ? old + amount - max : amount;
        add_credits(d->credits, -over);
        amount -= over;
    }
    ctl_unlock(c);
    // serve_waiters takes the lock itself, so it must be released by now.
    if (old < 0 && c->may_wait) serve_waiters(c, d, amount < -old ? amount : -old);
}

void rate_limit_add_credit(int id, u64 units)
{
    rate_controller *c = used_ctl(id);
    rate_controller_data *d = &rl_data[id];
    bump(d->added_units, (s64)units);
    s64 amount = (s64)units * ld(c->ratio);
    const s64 old = add_credits(d->credits, amount);
    const s64 max = ld(d->max_credits);
    if (max && old + amount > max) {
        // A caller gave back what it never took: an error of the caller's
        // accounting, not a reason to stop the host. The excess is dropped.
        FMM_ALWAYS(nullptr, 3, 'E',
                   "%s: id: %d, curr_credits: %lld (old: %lld, added: %lld), max_credits: "
                   "%lld\n",
                   __func__, id, (long long)(old + amount), (long long)old, (long long)amount,
                   (long long)max);
        add_credits(d->credits, max - (old + amount));
        amount = max - old;
    }
    // A balance that was not negative has no debt to pay, and without waiting the list stays
    // empty.
    if (old >= 0 || !c->may_wait) return;
    // Just the part that fills the hole goes to waiters: from -5 units, adding 8 hands out 5 and
    // leaves 3 in the balance.
    serve_waiters(c, d, amount < -old ? amount : -old);
}

void rate_limit_add_credit_dropped(int, u64) {}

// Sleeps on the queue of `id` alone, so takers of `other` reach it when their remote is set to
// `id`. Returns 0 if there was work already, 1000 if it appeared before sleeping, else the result
// of the timed wait.
long rate_limit_producer_wait(int id, int other, long, u32 *flags)
{
    rate_controller *c = used_ctl(id);
    rate_controller *o = used_ctl(other);
    auto no_sleep = [&] {
        return kthread_should_stop() || needs_credits(id) || needs_credits(other);
    };
    long rc = 0;
    if (!no_sleep()) {
        if (ld(c->enabled)) bump(rl_data[id].producer_wait_count, 1);
        if (ld(o->enabled)) bump(rl_data[other].producer_wait_count, 1);
        if (no_sleep())
            rc = 1000;
        else
            rc = wait_event_interruptible_timeout(c->producer_wq, no_sleep(), 1000);
    }
    u32 bits = 0;
    if (kthread_should_stop())
        bits = 3;
    else
        bits = (at_threshold(id) ? 1u : 0u) | (at_threshold(other) ? 2u : 0u);
    *flags |= bits;
    return rc;
}

s64 rate_limit_stats(int id, int kind)
{
    rate_controller *c = ctl_of(id);
    const rate_controller_data *d = &rl_data[id];
    switch (kind) {
    case 0:
        return cnt(d->added_units);
    case 1:
        return cnt(d->got_units);
    case 2:
        return cnt(d->got_count);
    case 3:
        return cnt(d->wait_count);
    case 4:
        return cnt(d->producer_wait_count);
    case 5:
        return cnt(d->cur_waiters);
    case 6:
        // Kinds 6 and 7 are 16.16 fixed point, unlike the plain counts above, and the balance can
        // be negative while consumers wait.
        return ld(d->credits);
    case 7:
        return ld(c->ratio);
    default:
        return -1;
    }
}

void rate_limit_show_stats_seq(int id, seq_file *m, const char *prefix)
{
    ctl_of(id);
    const rate_controller_data *d = &rl_data[id];
    seq_printf(m, "%s RL added units     : %lld\n", prefix, (long long)cnt(d->added_units));
    seq_printf(m, "%s RL got units       : %lld\n", prefix, (long long)cnt(d->got_units));
    seq_printf(m, "%s RL got count       : %lld\n", prefix, (long long)cnt(d->got_count));
    seq_printf(m, "%s RL wait count      : %lld\n", prefix, (long long)cnt(d->wait_count));
    seq_printf(m, "%s RL rwait count     : %lld\n", prefix, (long long)cnt(d->producer_wait_count));
    seq_printf(m, "%s RL cur waiters     : %lld\n", prefix, (long long)cnt(d->cur_waiters));
    seq_printf(m, "%s RL Cur credits     : %ld\n", prefix, (long)ld(d->credits));
    seq_printf(m, "%s RL Cur ratio       : %lld\n", prefix, (long long)ld(rl_ctl[id].ratio));
    seq_printf(m, "%s RL wt credits      : %lld\n", prefix, (long long)cnt(d->waited_credits));
    // Both credit totals are fixed point. This one grows just by what adds and returns hand to
    // waiters, so debt passed on between takes or dropped at turn-off makes it lag behind the line
    // above.
    seq_printf(m, "%s RL rel wt credits  : %lld\n", prefix, (long long)cnt(d->released_credits));
}

} // namespace ncxv3
