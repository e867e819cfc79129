#include <climits>
#include <sched.h>

#include "internal.h"

namespace {
int spin_waiters;
} // namespace

int plat_spin_waiters() { return __atomic_load_n(&spin_waiters, __ATOMIC_ACQUIRE); }

void plat_spin_lock_slow(spinlock_t *l)
{
    __atomic_fetch_add(&spin_waiters, 1, __ATOMIC_RELEASE);
    for (int i = 0;; i++) {
        if (!__atomic_load_n(&l->locked, __ATOMIC_RELAXED) && plat_raw_spin_trylock(l)) {
            __atomic_fetch_sub(&spin_waiters, 1, __ATOMIC_RELAXED);
            return;
        }
        if (i < 100)
            cpu_relax();
        else
            sched_yield();
    }
}

void read_lock(rwlock_t *l)
{
    plat_spin_depth_add(1);
    for (;;) {
        int s = __atomic_load_n(&l->state, __ATOMIC_RELAXED);
        if (s >= 0 && __atomic_compare_exchange_n(&l->state, &s, s + 1, false, __ATOMIC_ACQUIRE,
                                                  __ATOMIC_RELAXED))
            return;
        sched_yield();
    }
}

void read_unlock(rwlock_t *l)
{
    __atomic_sub_fetch(&l->state, 1, __ATOMIC_RELEASE);
    plat_spin_depth_add(-1);
}

void write_lock(rwlock_t *l)
{
    plat_spin_depth_add(1);
    for (;;) {
        int s = 0;
        if (__atomic_compare_exchange_n(&l->state, &s, -1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
        sched_yield();
    }
}

void write_unlock(rwlock_t *l)
{
    __atomic_store_n(&l->state, 0, __ATOMIC_RELEASE);
    plat_spin_depth_add(-1);
}

// Scans for the next bit equal to 1 in (word ^ flip).
static unsigned long find_next(const unsigned long *addr, unsigned long size,
                               unsigned long offset, unsigned long flip)
{
    for (unsigned long i = offset; i < size;) {
        unsigned long w = (__atomic_load_n(&addr[i / BITS_PER_LONG], __ATOMIC_RELAXED) ^ flip) >>
                          (i % BITS_PER_LONG);
        if (w) {
            i += __builtin_ctzl(w);
            return i < size ? i : size;
        }
        i = (i / BITS_PER_LONG + 1) * BITS_PER_LONG;
    }
    return size;
}

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
    return find_next(addr, size, offset, 0);
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                 unsigned long offset)
{
    return find_next(addr, size, offset, ~0ul);
}

// ---- wait queues: the list is guarded by the queue's spinlock; a waiter
// links itself (at the tail) before testing its condition, so a wake-up
// between the test and the sleep moves its wake sequence and the sleep
// returns at once. A wake-up takes the node off the queue.
namespace plat {
void wq_link(wait_queue_head_t *q, plat_wait_node *n)
{
    plat_raw_spin_lock(&q->lock);
    if (!n->linked) {
        n->next = nullptr;
        n->prev = q->last;
        if (q->last)
            q->last->next = n;
        else
            __atomic_store_n(&q->first, n, __ATOMIC_RELEASE);
        q->last = n;
        n->linked = true;
    }
    plat_raw_spin_unlock(&q->lock);
}

static void unlink_locked(wait_queue_head_t *q, plat_wait_node *n)
{
    if (n->prev)
        n->prev->next = n->next;
    else
        __atomic_store_n(&q->first, n->next, __ATOMIC_RELEASE);
    if (n->next)
        n->next->prev = n->prev;
    else
        q->last = n->prev;
    n->linked = false;
}

void wq_unlink(wait_queue_head_t *q, plat_wait_node *n)
{
    plat_raw_spin_lock(&q->lock);
    if (n->linked)
        unlink_locked(q, n);
    plat_raw_spin_unlock(&q->lock);
}
} // namespace plat

// The queue's lock keeps a waiter (and so its task) from going while it is
// marked; the system call that wakes a sleeper comes after the lock, so
// that the woken waiter does not find it held, and holds the task itself.
// A caller that wakes under a lock of its own (complete(), up()) takes the
// system calls over and makes them after that lock too: the woken task
// takes that lock first thing, and a waker inside its system call there
// would keep it spinning. The task, not the object, is all they touch.
namespace
{
struct late_wakes {
    static constexpr int max = 8;
    task_struct *t[max];
    int n = 0;
    void add(task_struct *task)
    {
        if (n < max)
            t[n++] = task;
        else
            plat::wake_task_end(task);
    }
    void finish()
    {
        for (int i = 0; i < n; i++)
            plat::wake_task_end(t[i]);
        n = 0;
    }
};
} // namespace

static void wake_queue(wait_queue_head_t *q, bool all, late_wakes *late)
{
    plat_raw_spin_lock(&q->lock);
    bool exclusive_woken = false;
    for (plat_wait_node *n = q->first, *next; n; n = next) {
        next = n->next;
        if (n->exclusive && !all) {
            if (exclusive_woken)
                continue;
            exclusive_woken = true;
        }
        plat::unlink_locked(q, n);
        __atomic_store_n(&n->woken, true, __ATOMIC_RELAXED);
        task_struct *t = n->task;
        if (plat::wake_task_begin(t))
            late->add(t);
    }
    plat_raw_spin_unlock(&q->lock);
}

static void wake_queue(wait_queue_head_t *q, bool all)
{
    late_wakes late;
    wake_queue(q, all, &late);
    late.finish();
}

void wake_up(wait_queue_head_t *q) { wake_queue(q, false); }
void wake_up_all(wait_queue_head_t *q) { wake_queue(q, true); }

bool waitqueue_active(wait_queue_head_t *q) { return __atomic_load_n(&q->first, __ATOMIC_ACQUIRE) != nullptr; }

// ---- semaphores
static bool sem_take(semaphore *s)
{
    plat_raw_spin_lock(&s->lock);
    bool ok = s->count > 0;
    if (ok)
        s->count--;
    plat_raw_spin_unlock(&s->lock);
    return ok;
}

// A semaphore is a lock to the order checker when it starts with one unit.
static bool sem_track(semaphore *s, const plat_site &site, bool trylock)
{
    u32 cls = __atomic_load_n(&s->lock.cls, __ATOMIC_RELAXED);
    if (!cls) {
        u32 want = __atomic_load_n(&s->count, __ATOMIC_RELAXED) == 1 ? plat_lock_class_of(site)
                                                                     : PLAT_CLASS_UNTRACKED;
        __atomic_compare_exchange_n(&s->lock.cls, &cls, want, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED);
        cls = __atomic_load_n(&s->lock.cls, __ATOMIC_RELAXED);
    }
    if (cls == PLAT_CLASS_UNTRACKED)
        return false;
    plat_lock_acquire(s, &s->lock.cls, site, PLAT_LK_SEM, trylock);
    return true;
}

// After a take, units left and sleepers waiting: one of them is woken, so a
// wake-up that reached a waiter which needed none is not lost.
static void sem_pass_on(semaphore *s)
{
    if (__atomic_load_n(&s->count, __ATOMIC_RELAXED) > 0 && waitqueue_active(&s->wait))
        wake_up(&s->wait);
}

static long sem_wait(semaphore *s, long ticks, bool interruptible)
{
    long r = plat::wait_event_common(&s->wait, [&] { return sem_take(s); }, ticks, interruptible,
                                     true, true);
    sem_pass_on(s);
    return r;
}

void sema_init(semaphore *s, int val, const plat_site &site)
{
    plat_raw_spin_unlock(&s->lock);
    s->lock.cls = val == 1 ? plat_lock_class_of(site) : PLAT_CLASS_UNTRACKED;
    s->count = val;
    init_waitqueue_head(&s->wait);
}

void down(semaphore *s, const plat_site &site)
{
    plat_might_sleep("down", site);
    sem_track(s, site, false);
    if (!sem_take(s))
        sem_wait(s, -1, false);
}

int down_interruptible(semaphore *s, const plat_site &site)
{
    plat_might_sleep("down_interruptible", site);
    bool tracked = sem_track(s, site, false);
    if (sem_take(s) || sem_wait(s, -1, true) != -ERESTARTSYS)
        return 0;
    if (tracked)
        plat_lock_release(s, PLAT_LK_SEM);
    return -EINTR;
}

int down_trylock(semaphore *s, const plat_site &site)
{
    if (!sem_take(s))
        return 1;
    sem_track(s, site, true);
    return 0;
}

int down_timeout(semaphore *s, long ticks, const plat_site &site)
{
    plat_might_sleep("down_timeout", site);
    bool tracked = sem_track(s, site, false);
    if (sem_take(s) || sem_wait(s, ticks, false))
        return 0;
    if (tracked)
        plat_lock_release(s, PLAT_LK_SEM);
    return -ETIME;
}

// The waiter is marked under the lock a taker takes to see the count, and
// woken from its sleep after it: a semaphore used as a signal may be freed
// by its taker at once.
void up(semaphore *s)
{
    plat_lock_release(s, PLAT_LK_SEM);
    late_wakes late;
    plat_raw_spin_lock(&s->lock);
    s->count++;
    if (waitqueue_active(&s->wait))
        wake_queue(&s->wait, false, &late);
    plat_raw_spin_unlock(&s->lock);
    late.finish();
}

// ---- mutexes: a word taken by compare-and-swap, a short spin while the
// holder is likely to let go soon, then an exclusive sleep; unlock wakes one
// sleeper only when someone marked the word as having sleepers.
static bool mutex_fast(struct mutex *m)
{
    int z = 0;
    return __atomic_compare_exchange_n(&m->state, &z, 1, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

static int mutex_slow(struct mutex *m, bool interruptible)
{
    for (int i = 0; i < 256; i++) {
        if (__atomic_load_n(&m->state, __ATOMIC_RELAXED) == 0 && mutex_fast(m))
            return 0;
        cpu_relax();
    }
    long r = plat::wait_event_common(
        &m->wait, [&] { return __atomic_exchange_n(&m->state, 2, __ATOMIC_ACQUIRE) == 0; }, -1,
        interruptible, true, true);
    return r == -ERESTARTSYS ? -EINTR : 0;
}

void mutex_init(struct mutex *m, const plat_site &site)
{
    m->state = 0;
    m->cls = plat_lock_class_of(site);
    init_waitqueue_head(&m->wait);
}

void mutex_lock(struct mutex *m, const plat_site &site)
{
    plat_might_sleep("mutex_lock", site);
    plat_lock_acquire(m, &m->cls, site, PLAT_LK_MUTEX, false);
    if (!mutex_fast(m))
        mutex_slow(m, false);
}

int mutex_lock_interruptible(struct mutex *m, const plat_site &site)
{
    plat_might_sleep("mutex_lock_interruptible", site);
    plat_lock_acquire(m, &m->cls, site, PLAT_LK_MUTEX, false);
    if (mutex_fast(m) || mutex_slow(m, true) == 0)
        return 0;
    plat_lock_release(m, PLAT_LK_MUTEX);
    return -EINTR;
}

int mutex_trylock(struct mutex *m, const plat_site &site)
{
    if (!mutex_fast(m))
        return 0;
    plat_lock_acquire(m, &m->cls, site, PLAT_LK_MUTEX, true);
    return 1;
}

void mutex_unlock(struct mutex *m)
{
    plat_lock_release(m, PLAT_LK_MUTEX);
    if (__atomic_exchange_n(&m->state, 0, __ATOMIC_RELEASE) == 2)
        wake_up(&m->wait);
}

// ---- read-write semaphores: a waiting writer holds back new readers, so
// that a stream of short readers cannot starve it.
static bool rw_take(rw_semaphore *s, bool write)
{
    plat_raw_spin_lock(&s->lock);
    bool ok = write ? s->activity == 0 : s->activity >= 0 && s->writers_waiting == 0;
    if (ok)
        s->activity = write ? -1 : s->activity + 1;
    plat_raw_spin_unlock(&s->lock);
    return ok;
}

// Woken under the lock, as up() does: the next holder may free the object.
static void rw_release(rw_semaphore *s, int to)
{
    late_wakes late;
    plat_raw_spin_lock(&s->lock);
    s->activity = to < 0 ? s->activity - 1 : to;
    if (s->activity >= 0 && waitqueue_active(&s->wait))
        wake_queue(&s->wait, true, &late);
    plat_raw_spin_unlock(&s->lock);
    late.finish();
}

void init_rwsem(rw_semaphore *s, const plat_site &site)
{
    plat_raw_spin_unlock(&s->lock);
    s->lock.cls = plat_lock_class_of(site);
    s->activity = 0;
    s->writers_waiting = 0;
    init_waitqueue_head(&s->wait);
}

void down_read(rw_semaphore *s, const plat_site &site)
{
    plat_might_sleep("down_read", site);
    plat_lock_acquire(s, &s->lock.cls, site, PLAT_LK_READ, false);
    if (!rw_take(s, false))
        plat::wait_event_common(&s->wait, [&] { return rw_take(s, false); }, -1, false, false,
                                true);
}

int down_read_trylock(rw_semaphore *s, const plat_site &site)
{
    if (!rw_take(s, false))
        return 0;
    plat_lock_acquire(s, &s->lock.cls, site, PLAT_LK_READ, true);
    return 1;
}

void down_write(rw_semaphore *s, const plat_site &site)
{
    plat_might_sleep("down_write", site);
    plat_lock_acquire(s, &s->lock.cls, site, PLAT_LK_WRITE, false);
    if (rw_take(s, true))
        return;
    plat_raw_spin_lock(&s->lock);
    s->writers_waiting++;
    plat_raw_spin_unlock(&s->lock);
    plat::wait_event_common(&s->wait, [&] { return rw_take(s, true); }, -1, false, false, true);
    plat_raw_spin_lock(&s->lock);
    s->writers_waiting--;
    plat_raw_spin_unlock(&s->lock);
}

int down_write_trylock(rw_semaphore *s, const plat_site &site)
{
    if (!rw_take(s, true))
        return 0;
    plat_lock_acquire(s, &s->lock.cls, site, PLAT_LK_WRITE, true);
    return 1;
}

void up_read(rw_semaphore *s)
{
    plat_lock_release(s, PLAT_LK_READ);
    rw_release(s, -1);
}

void up_write(rw_semaphore *s)
{
    plat_lock_release(s, PLAT_LK_WRITE);
    rw_release(s, 0);
}

void downgrade_write(rw_semaphore *s) { rw_release(s, 1); }

// ---- completions
static constexpr unsigned int done_all = UINT_MAX / 2;

static bool completion_take(completion *c)
{
    plat_raw_spin_lock(&c->lock);
    bool ok = c->done > 0;
    // Stored whole: a waiter looks at `done` again outside the lock.
    if (ok && c->done != done_all) __atomic_store_n(&c->done, c->done - 1, __ATOMIC_RELAXED);
    plat_raw_spin_unlock(&c->lock);
    return ok;
}

static long completion_wait(completion *c, long ticks, bool interruptible)
{
    long r = plat::wait_event_common(&c->wait, [&] { return completion_take(c); }, ticks,
                                     interruptible, true);
    if (__atomic_load_n(&c->done, __ATOMIC_RELAXED) > 0 && waitqueue_active(&c->wait))
        wake_up(&c->wait);
    return r;
}

// The waiter is marked under the lock it takes to see `done`, and woken
// from its sleep after it: a waiter that has seen `done` may free the
// completion (often on its stack) at once, so the completer must be done
// with it by then.
void complete(completion *c)
{
    late_wakes late;
    plat_raw_spin_lock(&c->lock);
    if (c->done != done_all) __atomic_store_n(&c->done, c->done + 1, __ATOMIC_RELAXED);
    wake_queue(&c->wait, false, &late);
    plat_raw_spin_unlock(&c->lock);
    late.finish();
}

void complete_all(completion *c)
{
    late_wakes late;
    plat_raw_spin_lock(&c->lock);
    __atomic_store_n(&c->done, done_all, __ATOMIC_RELAXED);
    wake_queue(&c->wait, true, &late);
    plat_raw_spin_unlock(&c->lock);
    late.finish();
}

void wait_for_completion(completion *c, const plat_site &site)
{
    plat_might_sleep("wait_for_completion", site);
    completion_wait(c, -1, false);
}

long wait_for_completion_timeout(completion *c, long ticks, const plat_site &site)
{
    plat_might_sleep("wait_for_completion_timeout", site);
    return completion_wait(c, ticks, false);
}

int wait_for_completion_interruptible(completion *c, const plat_site &site)
{
    plat_might_sleep("wait_for_completion_interruptible", site);
    return (int)completion_wait(c, -1, true);
}

long wait_for_completion_interruptible_timeout(completion *c, long ticks,
                                               const plat_site &site)
{
    plat_might_sleep("wait_for_completion_interruptible_timeout", site);
    return completion_wait(c, ticks, true);
}

bool try_wait_for_completion(completion *c) { return completion_take(c); }

bool completion_done(completion *c)
{
    plat_raw_spin_lock(&c->lock);
    bool d = c->done > 0;
    plat_raw_spin_unlock(&c->lock);
    return d;
}
