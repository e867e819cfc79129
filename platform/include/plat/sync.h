// Spinlocks, atomics, bit operations and barriers. All of these are plain
// data: zero-filled memory (kzalloc) is a valid unlocked lock or zero counter.
// Interrupt flags are per thread: handlers run in their own thread, but the
// checks below know whether interrupts are off.
#pragma once

#include <strings.h>

#include "plat/types.h"

#define barrier() __asm__ __volatile__("" ::: "memory")
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not model fences; an atomic read-modify-write orders
// the same way for it.
static inline void plat_fence()
{
    static int plat_fence_word;
    __atomic_fetch_add(&plat_fence_word, 0, __ATOMIC_SEQ_CST);
}
#define smp_mb() plat_fence()
#define smp_rmb() plat_fence()
#define smp_wmb() plat_fence()
#else
#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#endif
#define mb() smp_mb()
#define rmb() smp_rmb()
#define wmb() smp_wmb()
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)

// ---- lock checking
// Every lock belongs to a class: the site of its initialisation
// (spin_lock_init, sema_init, mutex_init, init_rwsem), or for a zero-filled
// or statically defined lock the site of its first lock operation. The
// platform records the order in which classes are taken and reports the
// first cycle, a sleep under a spinlock or in an interrupt handler, and a
// spinlock taken both in a handler and elsewhere with interrupts on, through
// the panic hook. A class is a small number kept in the lock itself.
// Where a lock or sleep call is made (as a default argument, the caller's place).
struct plat_site {
    const char *file_;
    unsigned line_;
    // Built in a default argument, it records the caller's place.
    plat_site(const char *f = __builtin_FILE(), unsigned l = __builtin_LINE()) : file_(f), line_(l) {}
    const char *file_name() const { return file_; }
    unsigned line() const { return line_; }
};
#define PLAT_HERE plat_site()
#define PLAT_CLASS_UNTRACKED 0xffffffffu
enum plat_lock_kind { PLAT_LK_SPIN, PLAT_LK_MUTEX, PLAT_LK_SEM, PLAT_LK_READ, PLAT_LK_WRITE };
// `cls` is the lock's class word; `trylock` skips the order check (a trylock
// never waits). Called before a blocking acquire, after a successful trylock.
void plat_lock_acquire(void *lock, u32 *cls, const plat_site &site, plat_lock_kind kind,
                       bool trylock);
void plat_lock_release(void *lock, plat_lock_kind kind);
u32 plat_lock_class_of(const plat_site &site);
// Interrupt state of the calling thread (handlers run with interrupts off).
unsigned long plat_irq_save();
void plat_irq_restore(unsigned long flags);
// Reports a sleep in atomic context; `what` names the sleeping call.
void plat_might_sleep(const char *what, const plat_site &site = PLAT_HERE);
static inline void might_sleep(const plat_site &site = PLAT_HERE) { plat_might_sleep("might_sleep", site); }

// ---- spinlocks
struct spinlock_t {
    int locked;
    u32 cls;
};
#define DEFINE_SPINLOCK(name) spinlock_t name = {0, 0}
#define __SPIN_LOCK_UNLOCKED(name) {0, 0}
void plat_spin_lock_slow(spinlock_t *l);
// Threads now spinning for a spinlock another holds (tests see a contender
// arrive without sleeping on the host's clock).
int plat_spin_waiters();
// The platform's own short critical sections: not checked.
static inline bool plat_raw_spin_trylock(spinlock_t *l)
{
    return __atomic_exchange_n(&l->locked, 1, __ATOMIC_ACQUIRE) == 0;
}
static inline void plat_raw_spin_lock(spinlock_t *l)
{
    if (!plat_raw_spin_trylock(l))
        plat_spin_lock_slow(l);
}
static inline void plat_raw_spin_unlock(spinlock_t *l) { __atomic_store_n(&l->locked, 0, __ATOMIC_RELEASE); }

static inline void spin_lock_init(spinlock_t *l, const plat_site &site = PLAT_HERE)
{
    l->cls = plat_lock_class_of(site);
    __atomic_store_n(&l->locked, 0, __ATOMIC_RELEASE);
}
static inline void spin_lock(spinlock_t *l, const plat_site &site = PLAT_HERE)
{
    plat_lock_acquire(l, &l->cls, site, PLAT_LK_SPIN, false);
    plat_raw_spin_lock(l);
}
static inline bool spin_trylock(spinlock_t *l, const plat_site &site = PLAT_HERE)
{
    if (!plat_raw_spin_trylock(l))
        return false;
    plat_lock_acquire(l, &l->cls, site, PLAT_LK_SPIN, true);
    return true;
}
static inline void spin_unlock(spinlock_t *l)
{
    plat_lock_release(l, PLAT_LK_SPIN);
    plat_raw_spin_unlock(l);
}
static inline bool spin_is_locked(spinlock_t *l) { return __atomic_load_n(&l->locked, __ATOMIC_RELAXED); }
#define spin_lock_irqsave(l, flags)                                                                \
    do {                                                                                           \
        (flags) = plat_irq_save();                                                                 \
        spin_lock(l);                                                                              \
    } while (0)
#define spin_unlock_irqrestore(l, flags)                                                           \
    do {                                                                                           \
        spin_unlock(l);                                                                            \
        plat_irq_restore(flags);                                                                   \
    } while (0)
#define spin_lock_irq(l)                                                                           \
    do {                                                                                           \
        (void)plat_irq_save();                                                                     \
        spin_lock(l);                                                                              \
    } while (0)
#define spin_unlock_irq(l)                                                                         \
    do {                                                                                           \
        spin_unlock(l);                                                                            \
        plat_irq_restore(0);                                                                       \
    } while (0)
#define spin_lock_bh(l) spin_lock(l)
#define spin_unlock_bh(l) spin_unlock(l)
#define local_irq_save(flags) ((flags) = plat_irq_save())
#define local_irq_restore(flags) plat_irq_restore(flags)

// ---- reader-writer spinlocks (counted as spinlocks for the sleep check)
struct rwlock_t {
    int state; // -1 writer, >0 readers
};
#define DEFINE_RWLOCK(name) rwlock_t name = {0}
static inline void rwlock_init(rwlock_t *l) { __atomic_store_n(&l->state, 0, __ATOMIC_RELEASE); }
void read_lock(rwlock_t *l);
void read_unlock(rwlock_t *l);
void write_lock(rwlock_t *l);
void write_unlock(rwlock_t *l);
#define read_lock_irqsave(l, f) ((f) = plat_irq_save(), read_lock(l))
#define read_unlock_irqrestore(l, f) (read_unlock(l), plat_irq_restore(f))
#define write_lock_irqsave(l, f) ((f) = plat_irq_save(), write_lock(l))
#define write_unlock_irqrestore(l, f) (write_unlock(l), plat_irq_restore(f))

// ---- atomics (sequentially consistent, as the kernel's value-returning ones)
struct atomic_t {
    int counter;
};
struct atomic64_t {
    long long counter;
};
#define ATOMIC_INIT(i) {(i)}
#define ATOMIC64_INIT(i) {(i)}
#define PLAT_ATOMIC_OPS(pfx, T, V)                                                                 \
    static inline V pfx##_read(const T *v) { return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST); } \
    static inline void pfx##_set(T *v, V i) { __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static inline void pfx##_add(V i, T *v) { __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static inline void pfx##_sub(V i, T *v) { __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static inline void pfx##_inc(T *v) { pfx##_add(1, v); }                                        \
    static inline void pfx##_dec(T *v) { pfx##_sub(1, v); }                                        \
    static inline V pfx##_add_return(V i, T *v)                                                    \
    {                                                                                              \
        return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);                               \
    }                                                                                              \
    static inline V pfx##_sub_return(V i, T *v)                                                    \
    {                                                                                              \
        return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);                               \
    }                                                                                              \
    static inline V pfx##_inc_return(T *v) { return pfx##_add_return(1, v); }                     \
    static inline V pfx##_dec_return(T *v) { return pfx##_sub_return(1, v); }                     \
    static inline bool pfx##_dec_and_test(T *v) { return pfx##_sub_return(1, v) == 0; }           \
    static inline bool pfx##_inc_and_test(T *v) { return pfx##_add_return(1, v) == 0; }           \
    static inline bool pfx##_sub_and_test(V i, T *v) { return pfx##_sub_return(i, v) == 0; }      \
    static inline V pfx##_xchg(T *v, V i) { return __atomic_exchange_n(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static inline V pfx##_cmpxchg(T *v, V old, V nw)                                               \
    {                                                                                              \
        __atomic_compare_exchange_n(&v->counter, &old, nw, false, __ATOMIC_SEQ_CST,                \
                                    __ATOMIC_SEQ_CST);                                             \
        return old;                                                                                \
    }
PLAT_ATOMIC_OPS(atomic, atomic_t, int)
PLAT_ATOMIC_OPS(atomic64, atomic64_t, long long)
#undef PLAT_ATOMIC_OPS

#define xchg(ptr, v) __atomic_exchange_n((ptr), (v), __ATOMIC_SEQ_CST)
#define cmpxchg(ptr, old, nw)                                                                      \
    ({                                                                                             \
        __typeof__(*(ptr)) __o = (old);                                                            \
        __atomic_compare_exchange_n((ptr), &__o, (nw), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
        __o;                                                                                       \
    })

// ---- bit operations on arrays of unsigned long
#define BITS_PER_LONG 64
#define BIT(n) (1UL << (n))
#define BITS_TO_LONGS(n) (((n) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]
#define PLAT_BITWORD(nr, addr) ((unsigned long *)(addr) + (nr) / BITS_PER_LONG)
#define PLAT_BITMASK(nr) (1UL << ((nr) % BITS_PER_LONG))
static inline void set_bit(long nr, volatile void *addr)
{
    __atomic_fetch_or(PLAT_BITWORD(nr, addr), PLAT_BITMASK(nr), __ATOMIC_SEQ_CST);
}
static inline void clear_bit(long nr, volatile void *addr)
{
    __atomic_fetch_and(PLAT_BITWORD(nr, addr), ~PLAT_BITMASK(nr), __ATOMIC_SEQ_CST);
}
static inline void change_bit(long nr, volatile void *addr)
{
    __atomic_fetch_xor(PLAT_BITWORD(nr, addr), PLAT_BITMASK(nr), __ATOMIC_SEQ_CST);
}
static inline bool test_and_set_bit(long nr, volatile void *addr)
{
    return __atomic_fetch_or(PLAT_BITWORD(nr, addr), PLAT_BITMASK(nr), __ATOMIC_SEQ_CST) &
           PLAT_BITMASK(nr);
}
static inline bool test_and_clear_bit(long nr, volatile void *addr)
{
    return __atomic_fetch_and(PLAT_BITWORD(nr, addr), ~PLAT_BITMASK(nr), __ATOMIC_SEQ_CST) &
           PLAT_BITMASK(nr);
}
static inline bool test_bit(long nr, const volatile void *addr)
{
    return __atomic_load_n(PLAT_BITWORD(nr, addr), __ATOMIC_RELAXED) & PLAT_BITMASK(nr);
}
static inline void __set_bit(long nr, volatile void *addr) { *PLAT_BITWORD(nr, addr) |= PLAT_BITMASK(nr); }
static inline void __clear_bit(long nr, volatile void *addr) { *PLAT_BITWORD(nr, addr) &= ~PLAT_BITMASK(nr); }
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
static inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
    return find_next_bit(addr, size, 0);
}
static inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
    return find_next_zero_bit(addr, size, 0);
}
#define for_each_set_bit(bit, addr, size)                                                          \
    for ((bit) = find_first_bit((addr), (size)); (bit) < (size);                                  \
         (bit) = find_next_bit((addr), (size), (bit) + 1))
static inline unsigned hweight32(u32 w) { return __builtin_popcount(w); }
static inline unsigned hweight64(u64 w) { return __builtin_popcountll(w); }
static inline int fls(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }
static inline int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
static inline unsigned long __ffs(unsigned long w) { return __builtin_ctzl(w); }
