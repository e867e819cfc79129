// A pool of equal DMA-mapped buffers, allocated, mapped and aligned once at
// creation and then handed out and taken back without allocation or
// mapping. The scheduler keeps one per zone.
#pragma once

#include "plat/kernel.h"
#include "plat/seq_file.h"

struct pci_dev;

namespace NCX_NS
{

// One object; read-only after creation.
struct dma_pool_obj {
    void *addr;   // aligned start
    u64 dma_addr; // its bus address
    u32 index;
    u32 slack;  // bytes allocated beyond the object size for alignment
    u32 offset; // from the start of the allocation to the aligned start
};

#define NCX_DMA_POOL_NAME_LEN 16

struct ncx_dma_pool {
    dma_pool_obj *objs;
    u64 *bitmap; // bit i set while object i is free
    spinlock_t lock;
    u32 count;
    u32 obj_size;
    char name[NCX_DMA_POOL_NAME_LEN];
};

// 0, -EINVAL (nothing written) or -ENOMEM (*pool set to NULL).
int ncx_dma_pool_create(pci_dev *dev, u32 obj_size, u32 alignment, u32 count, const char *name,
                        ncx_dma_pool **pool);
dma_pool_obj *ncx_dma_pool_get_obj(ncx_dma_pool *pool);
void ncx_dma_pool_put_obj(ncx_dma_pool *pool, dma_pool_obj *obj);
void ncx_dma_pool_destroy(pci_dev *dev, ncx_dma_pool *pool);
void ncx_dma_pool_get_stats(ncx_dma_pool *pool, seq_file *m);

} // namespace NCX_NS
