// DMA: streaming mappings and coherent memory. A bus address is the machine
// address of the host memory (plat/mem.h); the card reaches host memory only
// through live mappings (plat/bus_model.h), anything else is a model error.
#pragma once

#include <string>
#include <vector>

#include "plat/types.h"

struct device;
struct pci_dev;

enum dma_data_direction {
    DMA_BIDIRECTIONAL = 0,
    DMA_TO_DEVICE = 1,
    DMA_FROM_DEVICE = 2,
    DMA_NONE = 3,
};
#define PCI_DMA_BIDIRECTIONAL DMA_BIDIRECTIONAL
#define PCI_DMA_TODEVICE DMA_TO_DEVICE
#define PCI_DMA_FROMDEVICE DMA_FROM_DEVICE
#define PCI_DMA_NONE DMA_NONE

#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))
#define DMA_MAPPING_ERROR (~(dma_addr_t)0)

// A mapping error (see dma_mapping_error) when fault point "dma_map_single"
// fires.
dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir);
void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size,
                      enum dma_data_direction dir);
int dma_mapping_error(struct device *dev, dma_addr_t addr);
// Zeroed, page-aligned memory mapped both ways. Null when fault point
// "dma_alloc_coherent" fires.
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp);
void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t handle);

dma_addr_t pci_map_single(struct pci_dev *pdev, void *ptr, size_t size, int dir);
void pci_unmap_single(struct pci_dev *pdev, dma_addr_t addr, size_t size, int dir);
int pci_dma_mapping_error(struct pci_dev *pdev, dma_addr_t addr);
void *pci_alloc_consistent(struct pci_dev *pdev, size_t size, dma_addr_t *handle);
void pci_free_consistent(struct pci_dev *pdev, size_t size, void *vaddr, dma_addr_t handle);

namespace plat {
// Bus addresses of the mappings made from now on are `bytes` off the natural
// alignment (0, the default, gives addresses aligned like the host memory).
void dma_set_misalign(size_t bytes);
// Model and driver errors seen by the DMA layer (accesses outside live
// mappings, against the mapping's direction, unmaps of unknown addresses),
// one line each, the most recent 256 of them; every one is also logged.
std::vector<std::string> dma_errors();
void dma_errors_clear();
size_t dma_live_mappings();
// A hint before a run of unmaps: fetches the record of the slot mapping at
// `addr` into the cache (nothing for other addresses; no check, no effect).
void dma_prefetch(dma_addr_t addr);
} // namespace plat
