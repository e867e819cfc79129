// Memory services: the page pool "ncxMemPool", slab caches on it and
// reserve pools over the caches.
#include <cstring>

#include "fmm_log.h"
#include "tsr_malloc.h"

namespace ncxcommon
{

namespace
{
// Hands out whole pages from one VMkernel memory pool, builds slab caches on that pool, and adds
// pools that wait for objects of a cache to come back. Setup must succeed before pages or caches
// are requested, because both use ncx_pool. A cache carries its constructor, destructor and owning
// module, and the trampolines recover these from the slab's argument. A reserve pool only counts
// and waits: its objects come from the cache and return there, so the cache must outlive the pool.
constexpr long pool_wait_ticks = 300;
constexpr int waits_per_message = 10;
constexpr int max_messages = 6;
constexpr u64 retry_seconds = 10;

vmk_MemPool ncx_pool;
// Set only once the pool exists, so teardown after a failed setup, or a second teardown, destroys
// nothing.
bool teardown_needed;

// Rounds up to whole pages: with 4096-byte pages, 4096 bytes take 1 page and 4097 take 2.
// Allocation and release must both go through this to agree on the count.
u64 pages_for(size_t size)
{
    return (size + PAGE_SIZE - 1) / PAGE_SIZE;
}

// Runs the cache's constructor as the module that created the cache. That constructor has no
// result, so the slab is told it succeeded.
VMK_ReturnStatus ctor_trampoline(void *item, u32, void *arg, int)
{
    auto *c = (tsr_cache *)arg;
    plat::module_scope scope(c->owner);
    c->ctor(item, c, 0);
    return VMK_OK;
}

void dtor_trampoline(void *item, u32, void *arg)
{
    auto *c = (tsr_cache *)arg;
    plat::module_scope scope(c->owner);
    c->dtor(item, c, 0);
}

// A maximum of 0 counts as a maximum; only a negative one means none.
bool has_max(const tsr_cache *c)
{
    return c->max_obj >= 0;
}
} // namespace

int tsr_malloc_setup(void)
{
    vmk_MemPoolProps props;
    memset(&props, 0, sizeof(props));
    snprintf(props.name, sizeof(props.name), "%s", "ncxMemPool");
    VMK_ReturnStatus st = vmk_MemPoolCreate(&props, &ncx_pool);
    if (st != VMK_OK) {
        ncx_pool = nullptr;
        FMM_ERR(nullptr, "tsr_malloc: Failed to create ncx Mem Pool ret %d msg %s\n", st,
                vmk_StatusToString(st));
        return -ENOMEM;
    }
    teardown_needed = true;
    return 0;
}

void tsr_malloc_teardown(void)
{
    if (teardown_needed) {
        VMK_ReturnStatus st = vmk_MemPoolDestroy(ncx_pool);
        if (st != VMK_OK)
            FMM_ERR(nullptr,
                    "tsr_malloc: Failed to destroy the name of ncx Mem Pool ret %d msg %s\n", st,
                    vmk_StatusToString(st));
    }
    teardown_needed = false;
    ncx_pool = nullptr;
}

void *tsr_alloc_vmkp(size_t size)
{
    u64 n = pages_for(size);
    vmk_MPN first;
    if (vmk_MemPoolAlloc(ncx_pool, n, &first) != VMK_OK) return nullptr;
    // The whole pages, no more: the conversion checks the range it is given.
    vmk_VA va;
    VMK_ReturnStatus st = vmk_MA2VA(vmk_MPN2MA(first), n * PAGE_SIZE, &va);
    if (st != VMK_OK) {
        FMM_ERR(nullptr,
                "tsr_malloc: Can't convert allocated addr to virtual (vmk_MA2VA failed), ret %d, "
                "msg %s\n",
                st, vmk_StatusToString(st));
        // The pages have no usable address without the conversion, so they go back to the pool
        // before the failure is reported.
        vmk_MemPoolFree(ncx_pool, first, n);
        return nullptr;
    }
    return (void *)va;
}

// Translates only the first byte, which is enough because the pages were allocated as one run from
// that page on. A failure returns the VMK status itself, not a negative errno.
int tsr_free_vmkp(void *addr, size_t size)
{
    vmk_MA ma;
    VMK_ReturnStatus st = vmk_VA2MA((vmk_VA)addr, 1, &ma);
    if (st != VMK_OK) {
        FMM_ERR(nullptr, "tsr_malloc: Can't convert VA to MA ret %d, msg %s\n", st,
                vmk_StatusToString(st));
        return st;
    }
    u64 n = pages_for(size);
    st = vmk_MemPoolFree(ncx_pool, vmk_MA2MPN(ma), n ? n : 1);
    if (st != VMK_OK) {
        FMM_ERR(nullptr,
                "tsr_malloc: Can't free from mempool (vmk_MemPoolFree failed), ret %d, msg %s\n",
                st, vmk_StatusToString(st));
        return st;
    }
    return 0;
}

tsr_cache *tsr_cache_create_vmkslab(const char *name, size_t size, unsigned long,
                                    tsr_cache_ctor_fn ctor, tsr_cache_ctor_fn dtor, int min_obj,
                                    int max_obj)
{
    auto *c = (tsr_cache *)kzalloc(sizeof(tsr_cache), GFP_KERNEL);
    if (!c) return nullptr;
    c->ctor = ctor;
    c->dtor = dtor;
    c->owner = plat::current_module();
    // The object size is stored in 32 bits below, and the name must fit with its terminator: at
    // most 31 characters.
    if (!name || strlen(name) >= sizeof(c->name) || size == 0 || size > UINT32_MAX) {
        kfree(c);
        return nullptr;
    }
    snprintf(c->name, sizeof(c->name), "%s", name);

    vmk_SlabCreateProps props;
    memset(&props, 0, sizeof(props));
    snprintf(props.name, sizeof(props.name), "%s", name);
    props.pool = ncx_pool;
    props.obj_size = (u32)size;
    props.alignment = 64;
    // Rounds the object size up to a multiple of 8, so the control data starts aligned behind the
    // object: size 20 gives offset 24.
    props.ctrl_offset = (u32)((size + 7) & ~(size_t)7);
    props.min_obj = min_obj > 0 ? (u32)min_obj : 0;
    props.max_obj = max_obj < 0 ? VMK_SLAB_NO_MAX : (u32)max_obj;
    props.constructor = ctor ? ctor_trampoline : nullptr;
    props.destructor = dtor ? dtor_trampoline : nullptr;
    props.arg = c;
    // The trampolines' fields are set before this, so a constructor called during creation finds
    // ctor and owner; slab, magic and the object limits are not filled in for it yet.
    if (vmk_SlabCreate(&props, &c->slab) != VMK_OK) {
        kfree(c);
        return nullptr;
    }
    c->magic = TSR_CACHE_MAGIC;
    c->min_obj = min_obj;
    c->max_obj = max_obj < 0 ? TSR_NO_MAX : max_obj;
    return c;
}

void *tsr_cache_alloc_vmkslab(tsr_cache *c, gfp_t flags)
{
    if (flags & __GFP_WAIT) return vmk_SlabAllocWithTimeout(c->slab, 0xFFFFFFFFu);
    return vmk_SlabAlloc(c->slab);
}

void tsr_cache_free_vmkslab(tsr_cache *c, void *obj)
{
    vmk_SlabFree(c->slab, obj);
}

int tsr_cache_destroy_vmkslab(tsr_cache *c)
{
    c->magic = 0;
    // The cache is freed after the slab, since destructors run through dtor_trampoline still read
    // it.
    vmk_SlabDestroy(c->slab);
    kfree(c);
    return 0;
}

tsr_mempool *tsr_mempool_create_vmkslab_pool(int min_nr, tsr_cache *c)
{
    auto *p = (tsr_mempool *)kzalloc(sizeof(tsr_mempool), GFP_KERNEL);
    if (!p) return nullptr;
    p->min_nr = min_nr;
    // Counts down to -1, not 0. With a maximum of 4 it starts at 3, and the fourth allocation
    // brings it to -1, exhausted. Without a maximum it starts at -2 and allocations leave it
    // alone.
    atomic_set(&p->avail, c->max_obj - 1);
    init_waitqueue_head(&p->wait);
    p->cache = c;
    p->owner = plat::current_module();
    return p;
}

void *tsr_mempool_alloc(tsr_mempool *p, gfp_t flags)
{
    tsr_cache *c = p->cache;
    u64 start = vmk_GetTimerCycles();
    int waits = 0, messages = 0;
    void *obj;
    for (;;) {
        // The wait flag is removed so that the slab answers at once; waiting is done below, where
        // it is bounded.
        obj = tsr_cache_alloc_vmkslab(c, flags & ~(__GFP_WAIT | __GFP_IO));
        if (obj) break;
        if (!(flags & __GFP_WAIT)) return nullptr;
        // Without a maximum the count says nothing about free objects, so a failed allocation
        // marks the pool exhausted itself and the next free wakes the waiter.
        if (!has_max(c)) atomic_set(&p->avail, -1);
        if (atomic_read(&p->avail) == -1) {
            wait_event_timeout(p->wait, atomic_read(&p->avail) != -1, pool_wait_ticks);
            // Ten waits of 300 ticks make one message, and the sixth message ends the attempt: 60
            // waits in all. A wait that times out still tries the slab again first.
            if (++waits % waits_per_message == 0) {
                FMM_ERR(nullptr,
                        "tsr_malloc : tsr_mempool_alloc failed slept for %d sec for slab %s\n",
                        (int)(waits_per_message * pool_wait_ticks / HZ), c->name);
                if (++messages == max_messages) return nullptr;
            }
        } else {
            if (vmk_GetTimerCycles() - start >= retry_seconds * vmk_TimerCyclesPerSecond()) {
                FMM_ERR(nullptr,
                        "tsr_malloc : tsr_mempool_alloc failed tried for %d sec for slab %s\n",
                        (int)retry_seconds, c->name);
                return nullptr;
            }
            // The count says objects remain but the slab gave none, so there is no wakeup to wait
            // for; other threads get the processor between tries.
            yield();
        }
    }
    if (has_max(c)) atomic_dec(&p->avail);
    return obj;
}

void tsr_mempool_free(void *obj, tsr_mempool *p)
{
    // Subtracting 1 recovers the count before this free; -1 means the pool was exhausted and
    // someone may be asleep. The wakeup precedes the return of the object, so a woken allocator
    // can miss it once and then retries through the yield branch.
    int was = atomic_inc_return(&p->avail) - 1;
    if (was == -1 || p->cache->min_obj == 0) wake_up(&p->wait);
    tsr_cache_free_vmkslab(p->cache, obj);
}

void tsr_mempool_destroy(tsr_mempool *p)
{
    tsr_cache *c = p->cache;
    // With every object returned the count is back at its starting value, so a difference means
    // some are still out. This is only reported: the pool is freed all the same, and the cache is
    // left to its creator.
    if (has_max(c) && atomic_read(&p->avail) != c->max_obj - 1)
        FMM_ERR(nullptr,
                "tsr_malloc: Unrelease objects at destruction of pool(%p) cu_nr(%d) min_nr(%d) "
                "slab(%s) s_min_obj(%d) s_max_obj(%d)\n",
                (void *)p, atomic_read(&p->avail), p->min_nr, c->name, c->min_obj, c->max_obj);
    kfree(p);
}

} // namespace ncxcommon
