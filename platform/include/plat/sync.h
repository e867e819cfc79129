// Spinlocks, atomics, bit operations and barriers. All of these are plain
// data: zero-filled memory (kzalloc) is a valid unlocked lock or zero counter.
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

// ---- spinlocks (interrupt flags are a no-op: handlers run in their own thread)
struct spinlock_t {
    int locked;
};
#define DEFINE_SPINLOCK(name) spinlock_t name = {0}
#define __SPIN_LOCK_UNLOCKED(name) {0}
void plat_spin_lock_slow(spinlock_t *l);
static inline void spin_lock_init(spinlock_t *l) { __atomic_store_n(&l->locked, 0, __ATOMIC_RELEASE); }
static inline bool spin_trylock(spinlock_t *l)
{
    return __atomic_exchange_n(&l->locked, 1, __ATOMIC_ACQUIRE) == 0;
}
static inline void spin_lock(spinlock_t *l)
{
    if (!spin_trylock(l))
        plat_spin_lock_slow(l);
}
static inline void spin_unlock(spinlock_t *l) { __atomic_store_n(&l->locked, 0, __ATOMIC_RELEASE); }
static inline bool spin_is_locked(spinlock_t *l) { return __atomic_load_n(&l->locked, __ATOMIC_RELAXED); }
#define spin_lock_irqsave(l, flags)                                                                \
    do {                                                                                           \
        (flags) = 0;                                                                               \
        spin_lock(l);                                                                              \
    } while (0)
#define spin_unlock_irqrestore(l, flags)                                                           \
    do {                                                                                           \
        (void)(flags);                                                                             \
        spin_unlock(l);                                                                            \
    } while (0)
#define spin_lock_irq(l) spin_lock(l)
#define spin_unlock_irq(l) spin_unlock(l)
#define spin_lock_bh(l) spin_lock(l)
#define spin_unlock_bh(l) spin_unlock(l)
#define local_irq_save(flags) ((flags) = 0)
#define local_irq_restore(flags) ((void)(flags))

// ---- reader-writer spinlocks
struct rwlock_t {
    int state; // -1 writer, >0 readers
};
#define DEFINE_RWLOCK(name) rwlock_t name = {0}
static inline void rwlock_init(rwlock_t *l) { __atomic_store_n(&l->state, 0, __ATOMIC_RELEASE); }
void read_lock(rwlock_t *l);
void read_unlock(rwlock_t *l);
void write_lock(rwlock_t *l);
void write_unlock(rwlock_t *l);
#define read_lock_irqsave(l, f) ((f) = 0, read_lock(l))
#define read_unlock_irqrestore(l, f) ((void)(f), read_unlock(l))
#define write_lock_irqsave(l, f) ((f) = 0, write_lock(l))
#define write_unlock_irqrestore(l, f) ((void)(f), write_unlock(l))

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
