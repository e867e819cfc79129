// Shared by the bus sources (pci, io, irq); not for module code.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "internal.h"
#include "plat/bus_model.h"

struct plat_pci_node {
    pci_dev dev{};
    pci_bus bus{};
    char name[32] = {};
    std::atomic<int> refs{1}; // the bus holds one while the device is present
    std::atomic<bool> present{true};

    std::mutex cfg_mu; // configuration space and the fields below
    std::array<u8, PCI_CFG_SPACE_EXP_SIZE> config{};
    std::array<u8, PCI_CFG_SPACE_SIZE> wmask{}; // bits the host may write
    unsigned msi_cap = 0;                       // offset of the MSI capability, 0 when none
    int enable_cnt = 0;
    std::array<std::string, PCI_NUM_BARS> region_owner;
    std::array<bool, PCI_NUM_BARS> region_claimed{};

    // Calls into the model hold this shared; removal clears the model under it.
    std::shared_mutex model_mu;
    plat::pci_device_model *model = nullptr;

    unsigned legacy_irq = 0;
    unsigned msi_vector = 0;
    std::atomic<bool> msi_on{false};
};

namespace plat {
// The present device whose memory BAR holds [addr, addr + len), referenced.
plat_pci_node *pci_find_mem_bar(u64 addr, u64 len, int *bar);
void pci_node_get(plat_pci_node *n);
void pci_node_put(plat_pci_node *n);
} // namespace plat
