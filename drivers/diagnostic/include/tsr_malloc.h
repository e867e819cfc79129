// Memory services of the common module: whole pages from its page pool,
// slab caches on that pool, and reserve pools over caches.
#pragma once

#include "plat/kernel.h"

#include "ncxcommon_api.h"

#define TSR_CACHE_MAGIC 0x121CAC3Eu
#define TSR_NO_MAX (-1)

namespace ncxcommon
{
struct tsr_cache;
// Constructors and destructors get (object, cache, 0).
typedef void (*tsr_cache_ctor_fn)(void *obj, tsr_cache *cache, unsigned long flags);

struct tsr_cache {
    u32 magic;
    char name[32];
    vmk_SlabID slab;
    int min_obj;
    int max_obj; // TSR_NO_MAX for none
    tsr_cache_ctor_fn ctor;
    tsr_cache_ctor_fn dtor;
    plat_module *owner;
};

struct tsr_mempool {
    int min_nr;     // reported only
    atomic_t avail; // objects left before the cache's maximum; -1: exhausted
    tsr_cache *cache;
    wait_queue_head_t wait;
    plat_module *owner;
};

int tsr_malloc_setup(void);
void tsr_malloc_teardown(void);

// Whole pages; free with the size given at allocation.
NCXCOMMON_API void *tsr_alloc_vmkp(size_t size);
NCXCOMMON_API int tsr_free_vmkp(void *addr, size_t size);

NCXCOMMON_API tsr_cache *tsr_cache_create_vmkslab(const char *name, size_t size,
                                                  unsigned long unused, tsr_cache_ctor_fn ctor,
                                                  tsr_cache_ctor_fn dtor, int min_obj, int max_obj);
NCXCOMMON_API void *tsr_cache_alloc_vmkslab(tsr_cache *cache, gfp_t flags);
NCXCOMMON_API void tsr_cache_free_vmkslab(tsr_cache *cache, void *obj);
NCXCOMMON_API int tsr_cache_destroy_vmkslab(tsr_cache *cache);

// Allocation with __GFP_WAIT (0x10) waits for objects to come back: 300
// ticks at a time on an exhausted pool, at most 60 times; up to 10 seconds
// of retries when the pool is not exhausted but the cache gives nothing.
NCXCOMMON_API tsr_mempool *tsr_mempool_create_vmkslab_pool(int min_nr, tsr_cache *cache);
NCXCOMMON_API void *tsr_mempool_alloc(tsr_mempool *pool, gfp_t flags);
NCXCOMMON_API void tsr_mempool_free(void *obj, tsr_mempool *pool);
NCXCOMMON_API void tsr_mempool_destroy(tsr_mempool *pool);
} // namespace ncxcommon
