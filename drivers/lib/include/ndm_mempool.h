// Named pools of fixed-size objects for the scheduler's I/O structures: a
// slab cache and a reserve pool with a guaranteed minimum, plus an optional
// limit on the objects outstanding (callers beyond it wait or fail at once),
// all-or-nothing allocation of several objects, a serialised mode in which
// one allocation at a time waits on the reserve, and a register.
#pragma once

#include "fmm_debug.h"
#include "plat/kernel.h"
#include "proc_reg.h"
#include "tsr_malloc.h"

namespace NCX_NS
{

#define NDM_MP_NOWAIT 0x1u   // flag bit 0: the caller may not wait
#define NDM_MP_NO_LIMIT (-1) // a pool without a limit
#define NDM_MP_SERIAL_BIT 0  // bit of `mode`
#define NDM_MP_STATS_SIZE 56 // the register's statistics block

struct ndm_mempool_stats {
    u64 counters64[2];
    u32 counters32[10];
};
static_assert(sizeof(ndm_mempool_stats) == NDM_MP_STATS_SIZE);

struct ndm_mempool;
// What a pool does when more objects come back than are out (`n` returned,
// `out` outstanding before): the generation's choice. The third sets the
// creator's overflow word; the second stops in frozen state.
typedef void (*ndm_mempool_over_free_fn)(ndm_mempool *pool, int n, int out);

struct ndm_mempool {
    ncxcommon::tsr_cache *cache;
    ncxcommon::tsr_mempool *reserve;
    wait_queue_head_t limit_wq;
    u64 obj_size;
    s32 min;   // the reserve, and the most a multi-object allocation may ask for
    s32 limit; // NDM_MP_NO_LIMIT or the most objects outstanding
    atomic_t outstanding;
    atomic_t waiters;
    unsigned long mode;
    semaphore serialiser;
    ncxcommon::proc_reg reg;
    int *overflow; // set to 1 when more objects come back than are out
    ndm_mempool_over_free_fn over_free;
    u32 *frozen; // the owning device's frozen flag, for an over-free action that stops it
    // The action stops the card: it runs before anything is returned, so
    // objects the pool never handed out are not put into it.
    bool over_free_stops;
    ncxcommon::debugctrl *feature;
};

// 0, -EINVAL (minimum below 1; a limit other than -1 below 1 or below the
// minimum) or -ENOMEM. *result is NULL unless it succeeds.
int ndm_mempool_create(ncxcommon::debugctrl *feature, const char *name, size_t obj_size,
                       size_t align, int min, int limit, ndm_mempool **result, int *overflow);
void ndm_mempool_destroy(ndm_mempool *pool);
// Replaces the over-free action (ndm_mempool_over_free_flag by default);
// set before the pool is shared.
void ndm_mempool_set_over_free(ndm_mempool *pool, ndm_mempool_over_free_fn fn);
// The default: *overflow = 1 when the creator gave an overflow word.
void ndm_mempool_over_free_flag(ndm_mempool *pool, int n, int out);
void *ndm_mempool_alloc(ndm_mempool *pool, unsigned int flags);
// 0 with n objects in `objs`; -EINVAL when n exceeds the minimum (nothing
// touched); -ENOMEM when not all n were obtained (the caller holds none).
int ndm_mempool_multi_alloc(ndm_mempool *pool, int n, unsigned int flags, void **objs);
void ndm_mempool_free(ndm_mempool *pool, void *obj);
void ndm_mempool_multi_free(ndm_mempool *pool, int n, void **objs);

} // namespace NCX_NS
