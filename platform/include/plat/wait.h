// Wait queues, semaphores, mutexes, read-write semaphores and completions.
// A waiter sleeps on its own task; a wait queue is a spinlock and a list of
// waiting tasks, so all of these are plain data: zero-filled memory is a
// valid empty queue, unlocked mutex, free rw-semaphore and pending
// completion (a zero-filled semaphore has count 0).
//
// wake_up() wakes every ordinary waiter and one exclusive waiter (the
// oldest); semaphores, mutexes and completions wait exclusively, so up(),
// mutex_unlock() and complete() wake one task. Every wait here may sleep and
// so is refused (reported through the panic hook) under a spinlock, with
// interrupts off or in an interrupt handler.
#pragma once

#include "plat/clock.h"
#include "plat/sched.h"
#include "plat/sync.h"

struct plat_wait_node {
    task_struct *task;
    plat_wait_node *next;
    plat_wait_node *prev;
    bool linked;
    bool exclusive;
    bool woken; // taken off the queue by a wake-up
};

struct wait_queue_head_t {
    spinlock_t lock;
    plat_wait_node *first;
    plat_wait_node *last;
};
typedef wait_queue_head_t wait_queue_head;
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = {{0, 0}, nullptr, nullptr}
static inline void init_waitqueue_head(wait_queue_head_t *q)
{
    plat_raw_spin_unlock(&q->lock);
    q->first = nullptr;
    q->last = nullptr;
}
void wake_up(wait_queue_head_t *q);     // every ordinary waiter and one exclusive
void wake_up_all(wait_queue_head_t *q); // every waiter
#define wake_up_interruptible(q) wake_up(q)
#define wake_up_interruptible_all(q) wake_up_all(q)
bool waitqueue_active(wait_queue_head_t *q);

namespace plat {
void wq_link(wait_queue_head_t *q, plat_wait_node *n);
void wq_unlink(wait_queue_head_t *q, plat_wait_node *n);
u64 task_wake_seq(task_struct *t);
// Sleeps until the task is woken after `seen` was read, `deadline_ns` (0: none)
// passes on the platform clock, or, when interruptible, a signal is pending.
// A kernel thread asked to stop returns once (kthread_stop's wake-up), unless
// `lock_wait` (lock waits sleep on until the lock is theirs).
void task_block(u64 seen, u64 deadline_ns, bool interruptible, bool lock_wait = false);
// Ticks to an absolute deadline; MAX_SCHEDULE_TIMEOUT (or any tick count
// that would pass the end of the clock) gives no deadline.
u64 ticks_to_deadline(long ticks);
long ticks_left(u64 deadline_ns);

// timeout < 0: none. Result as the kernel's: 0 on time-out, remaining ticks
// (at least 1) when the condition came true with a time-out, 0 without one,
// -ERESTARTSYS on a signal when interruptible. An exclusive waiter is woken
// alone; if it leaves without its condition after such a wake-up, it passes
// the wake-up on.
template <class Cond>
long wait_event_common(wait_queue_head_t *q, Cond cond, long timeout, bool interruptible,
                       bool exclusive = false, bool lock_wait = false)
{
    task_struct *me = current;
    u64 deadline = timeout >= 0 ? ticks_to_deadline(timeout) : 0;
    plat_wait_node node{me, nullptr, nullptr, false, exclusive, false};
    long ret;
    for (;;) {
        u64 seen = task_wake_seq(me);
        wq_link(q, &node);
        if (cond()) {
            if (timeout < 0)
                ret = 0;
            else if (timeout >= MAX_SCHEDULE_TIMEOUT)
                ret = timeout;
            else
                ret = ticks_left(deadline) > 0 ? ticks_left(deadline) : 1;
            __atomic_store_n(&node.woken, false, __ATOMIC_RELAXED);
            break;
        }
        if (interruptible && signal_pending(me)) {
            ret = -ERESTARTSYS;
            break;
        }
        if (timeout >= 0 && deadline && ticks_left(deadline) <= 0) {
            ret = 0;
            break;
        }
        task_block(seen, deadline, interruptible, lock_wait);
    }
    wq_unlink(q, &node);
    if (exclusive && __atomic_load_n(&node.woken, __ATOMIC_RELAXED))
        wake_up(q);
    return ret;
}
// The int result of the interruptible wait; a function so that callers may
// ignore it as they do in the kernel.
inline int wait_result_int(long r) { return (int)r; }
} // namespace plat

#define PLAT_MIGHT_SLEEP(what) plat_might_sleep(what)
#define wait_event(wq, cond)                                                                       \
    (PLAT_MIGHT_SLEEP("wait_event"),                                                               \
     (void)plat::wait_event_common(&(wq), [&]() -> bool { return (cond); }, -1, false))
#define wait_event_interruptible(wq, cond)                                                         \
    (PLAT_MIGHT_SLEEP("wait_event_interruptible"),                                                 \
     plat::wait_result_int(                                                                        \
         plat::wait_event_common(&(wq), [&]() -> bool { return (cond); }, -1, true)))
#define wait_event_timeout(wq, cond, timeout)                                                      \
    (PLAT_MIGHT_SLEEP("wait_event_timeout"),                                                       \
     plat::wait_event_common(&(wq), [&]() -> bool { return (cond); }, (long)(timeout), false))
#define wait_event_interruptible_timeout(wq, cond, timeout)                                        \
    (PLAT_MIGHT_SLEEP("wait_event_interruptible_timeout"),                                         \
     plat::wait_event_common(&(wq), [&]() -> bool { return (cond); }, (long)(timeout), true))

// ---- counting semaphores. One initialised (or statically defined) with a
// count of 1 is a lock to the order checker; any other count is a signal.
struct semaphore {
    spinlock_t lock; // guards count; its class word is the semaphore's class
    int count;
    wait_queue_head_t wait;
};
#define DEFINE_SEMAPHORE(name) semaphore name = {{0, 0}, 1, {{0, 0}, nullptr, nullptr}}
void sema_init(semaphore *s, int val, const plat_site &site = PLAT_HERE);
void down(semaphore *s, const plat_site &site = PLAT_HERE);
int down_interruptible(semaphore *s, const plat_site &site = PLAT_HERE); // -EINTR on a pending signal
int down_trylock(semaphore *s, const plat_site &site = PLAT_HERE);       // 0 when taken, 1 when not
int down_timeout(semaphore *s, long ticks, const plat_site &site = PLAT_HERE); // 0 or -ETIME
void up(semaphore *s);
namespace plat {
// The calling thread keeps this lock taken for good (an object being
// retired): from now on it is not counted as held by the order checks.
void lock_held_for_good(void *lock);
} // namespace plat

// ---- mutexes: 0 free, 1 held, 2 held with sleepers
struct mutex {
    int state;
    u32 cls;
    wait_queue_head_t wait;
};
#define DEFINE_MUTEX(name) struct mutex name = {0, 0, {{0, 0}, nullptr, nullptr}}
void mutex_init(struct mutex *m, const plat_site &site = PLAT_HERE);
void mutex_lock(struct mutex *m, const plat_site &site = PLAT_HERE);
int mutex_lock_interruptible(struct mutex *m, const plat_site &site = PLAT_HERE); // -EINTR
int mutex_trylock(struct mutex *m, const plat_site &site = PLAT_HERE);            // 1 when taken
void mutex_unlock(struct mutex *m);
static inline bool mutex_is_locked(struct mutex *m) { return READ_ONCE(m->state) != 0; }

// ---- read-write semaphores: a waiting writer holds back new readers.
struct rw_semaphore {
    spinlock_t lock; // guards the counts; its class word is the semaphore's class
    int activity;    // >0 readers, -1 writer
    wait_queue_head_t wait;
    int writers_waiting;
};
#define DECLARE_RWSEM(name) rw_semaphore name = {{0, 0}, 0, {{0, 0}, nullptr, nullptr}, 0}
void init_rwsem(rw_semaphore *s, const plat_site &site = PLAT_HERE);
void down_read(rw_semaphore *s, const plat_site &site = PLAT_HERE);
int down_read_trylock(rw_semaphore *s, const plat_site &site = PLAT_HERE); // 1 when taken
void down_write(rw_semaphore *s, const plat_site &site = PLAT_HERE);
int down_write_trylock(rw_semaphore *s, const plat_site &site = PLAT_HERE); // 1 when taken
void up_read(rw_semaphore *s);
void up_write(rw_semaphore *s);
void downgrade_write(rw_semaphore *s);

// ---- completions
struct completion {
    spinlock_t lock;
    unsigned int done;
    wait_queue_head_t wait;
};
#define DECLARE_COMPLETION(name) completion name = {{0, 0}, 0, {{0, 0}, nullptr, nullptr}}
static inline void init_completion(completion *c)
{
    plat_raw_spin_unlock(&c->lock);
    c->done = 0;
    init_waitqueue_head(&c->wait);
}
static inline void reinit_completion(completion *c) { WRITE_ONCE(c->done, 0u); }
void complete(completion *c);     // wakes one waiter
void complete_all(completion *c); // done for every waiter from now on
void wait_for_completion(completion *c, const plat_site &site = PLAT_HERE);
long wait_for_completion_timeout(completion *c, long ticks,
                                 const plat_site &site = PLAT_HERE); // 0 on time-out
int wait_for_completion_interruptible(completion *c,
                                      const plat_site &site = PLAT_HERE); // -ERESTARTSYS
long wait_for_completion_interruptible_timeout(completion *c, long ticks,
                                               const plat_site &site = PLAT_HERE);
bool try_wait_for_completion(completion *c);
bool completion_done(completion *c);
