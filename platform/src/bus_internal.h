// Shared by the bus sources (pci, io, irq, dma); not for module code.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "internal.h"
#include "plat/bus_model.h"

namespace plat {
// Read-mostly tables without a lock or a shared write on the read side: a
// reader marks its own slot while it uses what it found; a writer unpublishes
// an object, waits until every reader that might have seen it has left, and
// only then frees it. Sections nest; a writer inside a section of the same
// domain does not wait for itself. MMIO sections run model code and may be
// long, so they have their own domain; the other one covers short lookups.
enum reader_domain_id { rd_mmio = 0, rd_short = 1, rd_ma = 2, rd_count };

void reader_enter(reader_domain_id d);
void reader_exit(reader_domain_id d);
// Returns once every section of `d` open at the call has closed.
void reader_synchronize(reader_domain_id d);

struct reader_section {
    reader_domain_id d;
    explicit reader_section(reader_domain_id dom) : d(dom) { reader_enter(d); }
    ~reader_section() { reader_exit(d); }
    reader_section(const reader_section &) = delete;
    reader_section &operator=(const reader_section &) = delete;
};

// A device's model went away (io.cc): accesses stop using the targets their
// threads cached. Called before the writer waits for the MMIO sections.
void mmio_targets_changed();
} // namespace plat

struct plat_dma_domain;

struct plat_pci_node {
    pci_dev dev{};
    pci_bus bus{};
    char name[32] = {};
    std::atomic<int> refs{1}; // the bus holds one while the device is present
    std::atomic<bool> present{true};
    // The device no longer answers (removed, or vanished by surprise).
    std::atomic<bool> gone{false};
    std::atomic<bool> power_lost{false};

    std::mutex cfg_mu; // configuration space and the fields below
    std::array<u8, PCI_CFG_SPACE_EXP_SIZE> config{};
    std::array<u8, PCI_CFG_SPACE_SIZE> wmask{}; // bits the host may write
    unsigned msi_cap = 0;                       // offset of the MSI capability, 0 when none
    int enable_cnt = 0;
    std::array<std::string, PCI_NUM_BARS> region_owner;
    std::array<bool, PCI_NUM_BARS> region_claimed{};

    // Calls into the model run inside an MMIO reader section; removal clears
    // the pointer and waits for the sections that may still use it.
    std::atomic<plat::pci_device_model *> model{nullptr};

    plat_dma_domain *dma = nullptr; // the device's mappings, for its life

    unsigned legacy_irq = 0;
    unsigned msi_vector = 0;
    std::atomic<bool> msi_on{false};

    ~plat_pci_node();
};

namespace plat {
// The present device whose memory BAR holds [addr, addr + len), referenced.
plat_pci_node *pci_find_mem_bar(u64 addr, u64 len, int *bar);
void pci_node_get(plat_pci_node *n);
void pci_node_put(plat_pci_node *n);

// The DMA side of a device (dma.cc).
plat_dma_domain *dma_domain_create();
void dma_domain_destroy(plat_dma_domain *d);
// From now on the card's accesses through the domain fail.
void dma_domain_cut(plat_dma_domain *d);
} // namespace plat
