// Whether mapping a buffer for DMA is cheap enough to beat a memory copy:
// both generations time the same round of mappings at start-up.
#pragma once

#include "plat/sync.h"
#include "plat/types.h"

struct device;

namespace ncx
{

constexpr int DMA_CALIB_ROUNDS = 100;
constexpr u64 DMA_CALIB_MAX_CYCLES = 50000; // at most this: DMA is better
constexpr size_t DMA_CALIB_BYTES = 4096;

// Cycles that DMA_CALIB_ROUNDS map and unmap pairs (both directions) of a
// DMA_CALIB_BYTES heap buffer took on `dev`, or -1 when the buffer could
// not be had or a mapping failed. Counts each mapping tried into `maps` and
// each unmapping into `unmaps` when given.
s64 dma_map_cycles(struct device *dev, atomic_t *maps, atomic_t *unmaps);

} // namespace ncx
