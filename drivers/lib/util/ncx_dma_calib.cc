// The start-up timing of DMA mappings both generations decide on.
#include "ncx_dma_calib.h"

#include "plat/clock.h"
#include "plat/dma.h"
#include "plat/mem.h"

namespace ncx
{

// Maps and unmaps one buffer over and over; allocating and freeing it lie outside the timed span.
// DMA_CALIB_MAX_CYCLES for the whole round comes to 500 cycles a pair.
s64 dma_map_cycles(struct device *dev, atomic_t *maps, atomic_t *unmaps)
{
    void *buf = kmalloc(DMA_CALIB_BYTES, GFP_KERNEL);
    if (!buf) return -1;
    const vmk_TimerCycles start = vmk_GetTimerCycles();
    for (int i = 0; i < DMA_CALIB_ROUNDS; i++) {
        // Counted before the attempt, so a failed mapping leaves maps one ahead of unmaps.
        if (maps) atomic_inc(maps);
        dma_addr_t b = dma_map_single(dev, buf, DMA_CALIB_BYTES, DMA_BIDIRECTIONAL);
        if (dma_mapping_error(dev, b)) {
            kfree(buf);
            return -1;
        }
        dma_unmap_single(dev, b, DMA_CALIB_BYTES, DMA_BIDIRECTIONAL);
        if (unmaps) atomic_inc(unmaps);
    }
    const vmk_TimerCycles spent = vmk_GetTimerCycles() - start;
    kfree(buf);
    return (s64)spent;
}

} // namespace ncx
