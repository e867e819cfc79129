// The write-through DMA pool (bd_dw.h): made with the delayed-write groups
// and freed with them. Every aligned write goes through the delayed-write
// contexts, so nothing takes an entry; the pool's counters show as much.
#include "bd.h"
#include "bd_dw.h"
#include "fmm_log.h"
#include "plat/mem.h"
#include "sch_init.h"

namespace ncxv3
{

namespace
{
void pool_free(fmm_bdev *dev, dw_wthru_pool *p, u32 mapped)
{
    for (u32 i = 0; i < mapped; i++)
        ndm_free_pci_unmap(dev->zone, 0, &p->ents[i].map);
    vfree(p->ents);
    kfree(p);
}
} // namespace

int dw_wthru_ctx_init(fmm_bdev *dev)
{
    const u32 n = 4 * dev->zp.num_dus;
    auto *p = static_cast<dw_wthru_pool *>(kzalloc(sizeof(dw_wthru_pool), GFP_KERNEL));
    if (!p) return -ENOMEM;
    p->ents = n ? static_cast<dw_wthru_ent *>(vzalloc(sizeof(dw_wthru_ent) * n)) : nullptr;
    if (!p->ents) {
        kfree(p);
        return -ENOMEM;
    }
    const u32 nactive = dev->dw && dev->dw->nactive ? dev->dw->nactive : 1;
    const u32 planes = dev->fi && dev->fi->planes ? dev->fi->planes : 1;
    const u32 len = nactive * dev->dw_unit * planes;
    for (u32 i = 0; i < n; i++) {
        if (int rc = ndm_alloc_pci_map(dev->zone, len, &p->ents[i].map)) {
            pool_free(dev, p, i);
            return rc;
        }
        // Insert at the head, take at the tail.
        p->ents[i].next = p->head;
        p->head = &p->ents[i];
        if (!p->tail) p->tail = &p->ents[i];
    }
    p->count = n;
    p->free = (s32)n;
    init_waitqueue_head(&p->wq);
    sema_init(&p->sem, 1);
    init_waitqueue_head(&p->sem_wq);
    dw_wthru_ctx_reset_stats(p);
    dev->wthru = p;
    return 0;
}

void dw_wthru_ctx_deinit(fmm_bdev *dev)
{
    dw_wthru_pool *p = dev->wthru;
    if (!p) return;
    wait_event(p->wq, __atomic_load_n(&p->free, __ATOMIC_ACQUIRE) == (s32)p->count);
    dev->wthru = nullptr;
    pool_free(dev, p, p->count);
}

void dw_wthru_ctx_reset_stats(dw_wthru_pool *p)
{
    __atomic_store_n(&p->buf_alloc, 0ull, __ATOMIC_RELAXED);
    __atomic_store_n(&p->buf_freed, 0ull, __ATOMIC_RELAXED);
    __atomic_store_n(&p->buf_wt_alloc, 0ull, __ATOMIC_RELAXED);
}

} // namespace ncxv3
