// The six DPP buffer pools of a zone: premapped buffers of one (or, for
// two planes, two) write buffers of data, free ones in a ring under the
// pool's spinlock, held ones counted by reference.
#include <cerrno>
#include <cstring>

#include "fmm_log.h"
#include "sch_dev.h"

namespace ncxv2
{

#define DLOG(zd, fmt, ...) FMM_LOG(zd_dbg(zd), 3, 'E', 0x08, fmt, ##__VA_ARGS__)

namespace
{

void pool_lock(dppbuf_pool *p, unsigned long *flags)
{
    spin_lock_irqsave(&p->lock, *flags);
    p->lock_cpu = smp_processor_id();
    p->lock_caller = __builtin_return_address(0);
}
void pool_unlock(dppbuf_pool *p, unsigned long flags)
{
    // The owner fields are reset while the lock is still held; after the unlock these stores could
    // wipe out the next owner's values.
    p->lock_cpu = (int)0xbadc0ded;
    p->lock_caller = nullptr;
    spin_unlock_irqrestore(&p->lock, flags);
}

u64 ring_prod(const dppbuf_pool *p)
{
    return __atomic_load_n(&p->ring.prod, __ATOMIC_ACQUIRE);
}
u64 ring_cons(const dppbuf_pool *p)
{
    return __atomic_load_n(&p->ring.cons, __ATOMIC_ACQUIRE);
}
u64 ring_count(const dppbuf_pool *p)
{
    // Both counters only grow and are reduced to a slot number at the access, so their difference
    // is the number of free buffers: prod 10 and cons 7 leave 3. Equal counters mean empty, a
    // difference of capacity means full.
    return ring_prod(p) - ring_cons(p);
}
// Under the lock.
int ring_put(dppbuf_pool *p, dma_buf_desc *d)
{
    if (ring_count(p) >= p->ring.capacity) return -ENOMEM;
    p->ring.slots[p->ring.prod % p->ring.capacity] = d;
    // The slot is written before prod moves on; the release store pairs with the acquire load in
    // ring_prod, so a reader that sees the new count also sees the entry.
    __atomic_store_n(&p->ring.prod, p->ring.prod + 1, __ATOMIC_RELEASE);
    return 0;
}
dma_buf_desc *ring_take(dppbuf_pool *p)
{
    if (!ring_count(p)) return nullptr;
    auto *d = static_cast<dma_buf_desc *>(p->ring.slots[p->ring.cons % p->ring.capacity]);
    __atomic_store_n(&p->ring.cons, p->ring.cons + 1, __ATOMIC_RELEASE);
    return d;
}

bool bad_id(zone_desc *zd, int pool_id)
{
    if (pool_id >= 0 && pool_id < NDM_DPP_POOLS) return false;
    sch_freeze_zone(zd_frozen(zd), "Invalid DPP buffer pool Id(pool_id=%d)", pool_id);
    return true;
}

void unmap_bufs(zone_desc *zd, dppbuf_pool *p, int n)
{
    // n is the number of buffers already mapped, so a half-built pool can be undone too: if
    // mapping buffer 3 fails, n is 3 and buffers 2, 1 and 0 are unmapped.
    for (int i = n; i-- > 0;)
        ndm_free_pci_unmap(zd_zone(zd), zd_pdev(zd), p->buf_size, &p->descs[i].map);
}

} // namespace

int ndm_allocate_dppbuf_pool(zone_desc *zd, const char *name, int count, int pool_id, int dp,
                             int waited)
{
    if (bad_id(zd, pool_id)) return -EINVAL;
    dppbuf_pool *p = &zd_io(zd)->dpp[pool_id];
    // Making a pool again over a live one would lose its descriptors and any buffers still held,
    // so the device is frozen instead.
    if (p->allocated) {
        sch_freeze_dev(zd_frozen(zd)->frozen, zd_dbg(zd),
                       "DPP buffer allocation repeated(pool_id=%d)", pool_id);
        return -EINVAL;
    }
    // A count below 1 would make no ring; the ring refuses it.
    dma_buf_desc *descs =
        count > 0
            ? static_cast<dma_buf_desc *>(kzalloc((size_t)count * sizeof(dma_buf_desc), GFP_KERNEL))
            : nullptr;
    if (!descs && count > 0) {
        DLOG(zd, "Failed to allocate DPP buffer pool for pool id %d\n", pool_id);
        return -ENOMEM;
    }
    p->num_dbufs = count;
    if (int rc = spscq_init(&p->ring, count)) {
        DLOG(zd, "Failed to initialize DPP buf queue for pool id %d\n", pool_id);
        kfree(descs);
        return rc;
    }
    p->descs = descs;
    // Only dp == 1 doubles the buffer: a write block of 65536 bytes then gives 131072, while any
    // other dp value keeps 65536.
    p->buf_size = zd_zone(zd)->data_write_block_size * (dp == 1 ? 2 : 1);
    for (int i = 0; i < count; i++) {
        if (int rc = ndm_alloc_pci_map(zd_zone(zd), zd_pdev(zd), p->buf_size, &descs[i].map)) {
            unmap_bufs(zd, p, i);
            DLOG(zd, "Failed to allocate DPP buffer DMADESC pool for pool id %d\n", pool_id);
            spscq_cleanup(&p->ring);
            kfree(descs);
            p->descs = nullptr;
            return rc;
        }
    }
    // The ring is filled without the lock, which is not set up yet; ndm_get_dma_buffer turns
    // callers away until allocated is set at the end.
    for (int i = 0; i < count; i++) {
        dma_buf_desc *d = &descs[i];
        d->ref.store(0, std::memory_order_relaxed);
        d->index = (u32)i;
        d->pool_id = (u32)pool_id;
        if (ring_put(p, d)) {
            DLOG(zd, "Failed to enqueue entry into DPP buf queue for pool id %d(err=%d)\n", pool_id,
                 -ENOMEM);
            unmap_bufs(zd, p, count);
            spscq_cleanup(&p->ring);
            kfree(descs);
            p->descs = nullptr;
            return -ENOMEM;
        }
    }
    ncxcommon::scnprintf(p->name, sizeof(p->name), "%s", name ? name : "");
    p->dp = dp;
    p->waited = waited;
    spin_lock_init(&p->lock);
    p->lock_cpu = (int)0xbadc0ded;
    p->lock_caller = nullptr;
    p->allocs = 0;
    p->frees = 0;
    p->alloc_fail = 0;
    p->waited_alloc = 0;
    init_waitqueue_head(&p->wq);
    // This must stay the last store: a caller that sees allocated set through the acquire load in
    // ndm_get_dma_buffer then also sees the filled ring, the lock and the wait queue.
    __atomic_store_n(&p->allocated, 1, __ATOMIC_RELEASE);
    return 0;
}

void ndm_free_dppbuf_pool(zone_desc *zd, int pool_id)
{
    if (pool_id < 0 || pool_id >= NDM_DPP_POOLS) {
        sch_freeze_dev(zd_frozen(zd)->frozen, zd_dbg(zd), "Invalid DPP buffer pool Id(pool_id=%d)",
                       pool_id);
        return;
    }
    dppbuf_pool *p = &zd_io(zd)->dpp[pool_id];
    if (!p->allocated) {
        sch_freeze_dev(zd_frozen(zd)->frozen, zd_dbg(zd), "DPP buffer free repeated(pool_id=%d)",
                       pool_id);
        return;
    }
    const u64 avail = ring_count(p);
    // Fewer free buffers than were made means some are still held. The pool is then left whole,
    // because unmapping would take memory away from its holders.
    if (avail < (u64)p->num_dbufs) {
        sch_freeze_dev(zd_frozen(zd)->frozen, zd_dbg(zd),
                       "All DPP buffers not freed for pool %s, DPP buf exp=%d, avail=%d", p->name,
                       p->num_dbufs, (int)avail);
        return;
    }
    unmap_bufs(zd, p, p->num_dbufs);
    kfree(p->descs);
    p->descs = nullptr;
    p->allocated = 0;
    spscq_cleanup(&p->ring);
}

int ndm_get_dma_buffer(zone_desc *zd, dma_buf_desc **out, int pool_id)
{
    if (bad_id(zd, pool_id)) return -EINVAL;
    dppbuf_pool *p = &zd_io(zd)->dpp[pool_id];
    // A pool that was never made holds nothing: the same as an empty one
    // that does not wait.
    if (!__atomic_load_n(&p->allocated, __ATOMIC_ACQUIRE)) {
        DLOG(zd, "DMA buffer pool out of memory pool id %d\n", pool_id);
        return -ENOMEM;
    }
    bool waited = false;
    for (;;) {
        unsigned long flags;
        pool_lock(p, &flags);
        if (dma_buf_desc *d = ring_take(p)) {
            *out = d;
            // The count goes from 0 to 1 under the lock, in the same section that takes the buffer
            // off the ring, so a buffer outside the ring has a holder.
            d->ref.fetch_add(1, std::memory_order_acq_rel);
            p->allocs.fetch_add(1, std::memory_order_relaxed);
            if (waited) p->waited_alloc.fetch_add(1, std::memory_order_relaxed);
            pool_unlock(p, flags);
            return 0;
        }
        pool_unlock(p, flags);
        if (!p->waited) {
            DLOG(zd, "DMA buffer pool out of memory pool id %d\n", pool_id);
            p->alloc_fail.fetch_add(1, std::memory_order_relaxed);
            return -ENOMEM;
        }
        // This stays set over further rounds, so a call that slept several times still adds one to
        // waited_alloc.
        waited = true;
        // The test runs without the lock and is only a hint: another taker may empty the ring
        // first, so the loop goes back to ring_take under the lock and sleeps again if it finds
        // nothing.
        auto filled = [p] { return ring_prod(p) != ring_cons(p); };
        PLAT_MIGHT_SLEEP("ndm_get_dma_buffer");
        // A signal does not fail the call. When it breaks the first wait, a second one that
        // signals do not end follows, so a pool with waited set gives a buffer or keeps waiting.
        if (plat::wait_event_common(&p->wq, filled, -1, true, true) == -ERESTARTSYS)
            plat::wait_event_common(&p->wq, filled, -1, false);
    }
}

void ndm_free_dma_buffer(zone_desc *zd, dma_buf_desc *d, int pool_id)
{
    if (bad_id(zd, pool_id)) return;
    dppbuf_pool *p = &zd_io(zd)->dpp[pool_id];
    unsigned long flags;
    bool back = false;
    pool_lock(p, &flags);
    u32 ref = d->ref.load(std::memory_order_acquire);
    // A repeated free of a buffer already in the ring changes nothing.
    if (ref) {
        // The buffer goes back to the ring only with its last reference: a count of 2 drops to 1
        // and nothing else happens, a count of 1 drops to 0 and the buffer is queued.
        ref = d->ref.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (!ref && !ring_put(p, d)) {
            p->frees.fetch_add(1, std::memory_order_relaxed);
            back = true;
        }
    }
    pool_unlock(p, flags);
    // Takers sleep only on pools with waited set, so others need no wake-up. It comes after the
    // unlock, so a woken taker does not run into a lock held here.
    if (back && p->waited) wake_up(&p->wq);
}

// An id out of range counts as empty and, unlike in the get and free calls, freezes nothing. The
// answer can be out of date as soon as the lock is dropped.
int ndm_is_dma_pool_empty(zone_desc *zd, int pool_id)
{
    if (pool_id < 0 || pool_id >= NDM_DPP_POOLS) return 1;
    dppbuf_pool *p = &zd_io(zd)->dpp[pool_id];
    unsigned long flags;
    pool_lock(p, &flags);
    const int empty = ring_prod(p) == ring_cons(p);
    pool_unlock(p, flags);
    return empty;
}

} // namespace ncxv2
