// Wait queues, semaphores, mutexes, read-write semaphores and completions.
// A waiter sleeps on its own task; a wait queue is a spinlock and a list of
// waiting tasks, so all of these are plain data (zero-filled is valid for
// wait queues, completions and rw-semaphores; semaphores and mutexes need
// their count set).
#pragma once

#include "plat/clock.h"
#include "plat/sched.h"
#include "plat/sync.h"

struct plat_wait_node {
    task_struct *task;
    plat_wait_node *next;
    plat_wait_node *prev;
    bool linked;
};

struct wait_queue_head_t {
    spinlock_t lock;
    plat_wait_node *first;
};
typedef wait_queue_head_t wait_queue_head;
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = {{0}, nullptr}
static inline void init_waitqueue_head(wait_queue_head_t *q)
{
    spin_lock_init(&q->lock);
    q->first = nullptr;
}
void wake_up(wait_queue_head_t *q);
#define wake_up_interruptible(q) wake_up(q)
#define wake_up_all(q) wake_up(q)
#define wake_up_interruptible_all(q) wake_up(q)
bool waitqueue_active(wait_queue_head_t *q);

namespace plat {
void wq_link(wait_queue_head_t *q, plat_wait_node *n);
void wq_unlink(wait_queue_head_t *q, plat_wait_node *n);
u64 task_wake_seq(task_struct *t);
// Sleeps until the task is woken after `seen` was read, `deadline_ns` (0: none)
// passes on the platform clock, or, when interruptible, a signal is pending.
void task_block(u64 seen, u64 deadline_ns, bool interruptible);
u64 ticks_to_deadline(long ticks);
long ticks_left(u64 deadline_ns);

// timeout < 0: none. Result as the kernel's: 0 on time-out, remaining ticks
// (at least 1) when the condition came true with a time-out, 0 without one,
// -ERESTARTSYS on a signal when interruptible.
template <class Cond>
long wait_event_common(wait_queue_head_t *q, Cond cond, long timeout, bool interruptible)
{
    task_struct *me = current;
    u64 deadline = timeout >= 0 ? ticks_to_deadline(timeout) : 0;
    plat_wait_node node{me, nullptr, nullptr, false};
    long ret;
    for (;;) {
        u64 seen = task_wake_seq(me);
        wq_link(q, &node);
        if (cond()) {
            ret = timeout >= 0 ? (ticks_left(deadline) > 0 ? ticks_left(deadline) : 1) : 0;
            break;
        }
        if (interruptible && signal_pending(me)) {
            ret = -ERESTARTSYS;
            break;
        }
        if (timeout >= 0 && ticks_left(deadline) <= 0) {
            ret = 0;
            break;
        }
        task_block(seen, deadline, interruptible);
    }
    wq_unlink(q, &node);
    return ret;
}
// The int result of the interruptible wait; a function so that callers may
// ignore it as they do in the kernel.
inline int wait_result_int(long r) { return (int)r; }
} // namespace plat

#define wait_event(wq, cond)                                                                       \
    ((void)plat::wait_event_common(&(wq), [&]() -> bool { return (cond); }, -1, false))
#define wait_event_interruptible(wq, cond)                                                         \
    plat::wait_result_int(                                                                         \
        plat::wait_event_common(&(wq), [&]() -> bool { return (cond); }, -1, true))
#define wait_event_timeout(wq, cond, timeout)                                                      \
    plat::wait_event_common(&(wq), [&]() -> bool { return (cond); }, (long)(timeout), false)
#define wait_event_interruptible_timeout(wq, cond, timeout)                                        \
    plat::wait_event_common(&(wq), [&]() -> bool { return (cond); }, (long)(timeout), true)

// ---- counting semaphores
struct semaphore {
    spinlock_t lock;
    int count;
    wait_queue_head_t wait;
};
#define DEFINE_SEMAPHORE(name) semaphore name = {{0}, 1, {{0}, nullptr}}
static inline void sema_init(semaphore *s, int val)
{
    spin_lock_init(&s->lock);
    s->count = val;
    init_waitqueue_head(&s->wait);
}
void down(semaphore *s);
int down_interruptible(semaphore *s); // -EINTR on a pending signal
int down_trylock(semaphore *s);       // 0 when taken, 1 when not
int down_timeout(semaphore *s, long ticks); // 0 or -ETIME
void up(semaphore *s);

// ---- mutexes (a semaphore of one)
struct mutex {
    semaphore sem;
};
#define DEFINE_MUTEX(name) struct mutex name = {{{0}, 1, {{0}, nullptr}}}
static inline void mutex_init(struct mutex *m) { sema_init(&m->sem, 1); }
static inline void mutex_lock(struct mutex *m) { down(&m->sem); }
static inline int mutex_lock_interruptible(struct mutex *m) { return down_interruptible(&m->sem); }
static inline int mutex_trylock(struct mutex *m) { return down_trylock(&m->sem) == 0; }
static inline void mutex_unlock(struct mutex *m) { up(&m->sem); }
static inline bool mutex_is_locked(struct mutex *m) { return READ_ONCE(m->sem.count) <= 0; }

// ---- read-write semaphores
struct rw_semaphore {
    spinlock_t lock;
    int activity; // >0 readers, -1 writer
    wait_queue_head_t wait;
};
#define DECLARE_RWSEM(name) rw_semaphore name = {{0}, 0, {{0}, nullptr}}
static inline void init_rwsem(rw_semaphore *s)
{
    spin_lock_init(&s->lock);
    s->activity = 0;
    init_waitqueue_head(&s->wait);
}
void down_read(rw_semaphore *s);
int down_read_trylock(rw_semaphore *s); // 1 when taken
void up_read(rw_semaphore *s);
void down_write(rw_semaphore *s);
int down_write_trylock(rw_semaphore *s); // 1 when taken
void up_write(rw_semaphore *s);
void downgrade_write(rw_semaphore *s);

// ---- completions
struct completion {
    spinlock_t lock;
    unsigned int done;
    wait_queue_head_t wait;
};
#define DECLARE_COMPLETION(name) completion name = {{0}, 0, {{0}, nullptr}}
static inline void init_completion(completion *c)
{
    spin_lock_init(&c->lock);
    c->done = 0;
    init_waitqueue_head(&c->wait);
}
static inline void reinit_completion(completion *c) { WRITE_ONCE(c->done, 0u); }
void complete(completion *c);
void complete_all(completion *c);
void wait_for_completion(completion *c);
long wait_for_completion_timeout(completion *c, long ticks);           // 0 on time-out
int wait_for_completion_interruptible(completion *c);                  // -ERESTARTSYS
long wait_for_completion_interruptible_timeout(completion *c, long ticks);
bool try_wait_for_completion(completion *c);
bool completion_done(completion *c);
