#include <climits>
#include <sched.h>

#include "internal.h"

void plat_spin_lock_slow(spinlock_t *l)
{
    for (int i = 0;; i++) {
        if (!__atomic_load_n(&l->locked, __ATOMIC_RELAXED) && spin_trylock(l))
            return;
        if (i < 100)
            cpu_relax();
        else
            sched_yield();
    }
}

void read_lock(rwlock_t *l)
{
    for (;;) {
        int s = __atomic_load_n(&l->state, __ATOMIC_RELAXED);
        if (s >= 0 && __atomic_compare_exchange_n(&l->state, &s, s + 1, false, __ATOMIC_ACQUIRE,
                                                  __ATOMIC_RELAXED))
            return;
        sched_yield();
    }
}

void read_unlock(rwlock_t *l) { __atomic_sub_fetch(&l->state, 1, __ATOMIC_RELEASE); }

void write_lock(rwlock_t *l)
{
    for (;;) {
        int s = 0;
        if (__atomic_compare_exchange_n(&l->state, &s, -1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
        sched_yield();
    }
}

void write_unlock(rwlock_t *l) { __atomic_store_n(&l->state, 0, __ATOMIC_RELEASE); }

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
// links itself before testing its condition, so a wake-up between the test
// and the sleep moves its wake sequence and the sleep returns at once.
namespace plat {
void wq_link(wait_queue_head_t *q, plat_wait_node *n)
{
    if (n->linked)
        return;
    spin_lock(&q->lock);
    n->prev = nullptr;
    n->next = q->first;
    if (q->first)
        q->first->prev = n;
    __atomic_store_n(&q->first, n, __ATOMIC_RELEASE);
    n->linked = true;
    spin_unlock(&q->lock);
}

void wq_unlink(wait_queue_head_t *q, plat_wait_node *n)
{
    if (!n->linked)
        return;
    spin_lock(&q->lock);
    if (n->prev)
        n->prev->next = n->next;
    else
        __atomic_store_n(&q->first, n->next, __ATOMIC_RELEASE);
    if (n->next)
        n->next->prev = n->prev;
    n->linked = false;
    spin_unlock(&q->lock);
}
} // namespace plat

void wake_up(wait_queue_head_t *q)
{
    spin_lock(&q->lock);
    for (plat_wait_node *n = q->first; n; n = n->next) {
        std::lock_guard<std::mutex> g(n->task->m);
        n->task->wake_seq++;
        n->task->cv.notify_all();
    }
    spin_unlock(&q->lock);
}

bool waitqueue_active(wait_queue_head_t *q) { return __atomic_load_n(&q->first, __ATOMIC_ACQUIRE) != nullptr; }

// ---- semaphores
static bool sem_take(semaphore *s)
{
    spin_lock(&s->lock);
    bool ok = s->count > 0;
    if (ok)
        s->count--;
    spin_unlock(&s->lock);
    return ok;
}

void down(semaphore *s) { wait_event(s->wait, sem_take(s)); }

int down_interruptible(semaphore *s)
{
    return wait_event_interruptible(s->wait, sem_take(s)) ? -EINTR : 0;
}

int down_trylock(semaphore *s) { return sem_take(s) ? 0 : 1; }

int down_timeout(semaphore *s, long ticks)
{
    return wait_event_timeout(s->wait, sem_take(s), ticks) ? 0 : -ETIME;
}

void up(semaphore *s)
{
    spin_lock(&s->lock);
    s->count++;
    spin_unlock(&s->lock);
    wake_up(&s->wait);
}

// ---- read-write semaphores
static bool rw_take(rw_semaphore *s, bool write)
{
    spin_lock(&s->lock);
    bool ok = write ? s->activity == 0 : s->activity >= 0;
    if (ok)
        s->activity = write ? -1 : s->activity + 1;
    spin_unlock(&s->lock);
    return ok;
}

static void rw_release(rw_semaphore *s, int to)
{
    spin_lock(&s->lock);
    s->activity = to < 0 ? s->activity - 1 : to;
    spin_unlock(&s->lock);
    wake_up(&s->wait);
}

void down_read(rw_semaphore *s) { wait_event(s->wait, rw_take(s, false)); }
int down_read_trylock(rw_semaphore *s) { return rw_take(s, false); }
void up_read(rw_semaphore *s) { rw_release(s, -1); }
void down_write(rw_semaphore *s) { wait_event(s->wait, rw_take(s, true)); }
int down_write_trylock(rw_semaphore *s) { return rw_take(s, true); }
void up_write(rw_semaphore *s) { rw_release(s, 0); }
void downgrade_write(rw_semaphore *s) { rw_release(s, 1); }

// ---- completions
static constexpr unsigned int done_all = UINT_MAX / 2;

static bool completion_take(completion *c)
{
    spin_lock(&c->lock);
    bool ok = c->done > 0;
    if (ok && c->done != done_all)
        c->done--;
    spin_unlock(&c->lock);
    return ok;
}

void complete(completion *c)
{
    spin_lock(&c->lock);
    if (c->done != done_all)
        c->done++;
    spin_unlock(&c->lock);
    wake_up(&c->wait);
}

void complete_all(completion *c)
{
    spin_lock(&c->lock);
    c->done = done_all;
    spin_unlock(&c->lock);
    wake_up(&c->wait);
}

void wait_for_completion(completion *c) { wait_event(c->wait, completion_take(c)); }

long wait_for_completion_timeout(completion *c, long ticks)
{
    return wait_event_timeout(c->wait, completion_take(c), ticks);
}

int wait_for_completion_interruptible(completion *c)
{
    return wait_event_interruptible(c->wait, completion_take(c));
}

long wait_for_completion_interruptible_timeout(completion *c, long ticks)
{
    return wait_event_interruptible_timeout(c->wait, completion_take(c), ticks);
}

bool try_wait_for_completion(completion *c) { return completion_take(c); }

bool completion_done(completion *c)
{
    spin_lock(&c->lock);
    bool d = c->done > 0;
    spin_unlock(&c->lock);
    return d;
}
