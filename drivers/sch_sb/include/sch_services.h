// The services of the other scheduler parts and the card services that the
// per-drive bring-up calls: superbuffer pool, submission and threads, bad
// blocks, P/E counts, software data fields, the device monitor, counters,
// queues and DMA pools. Until each part lands, sch_services_standin.cc
// answers for it with the smallest thing that keeps its contract.
#pragma once

#include "dm.h"
#include "mp_ctr.h"
#include "ncx_dma_pool.h"
#include "pd_hw_hal.h"
#include "sb_mgmt.h"
#include "b2mu.h"
#include "ndm_dev.h"
#include "pemu.h"
#include "sdf.h"

namespace ncxv3
{

// ---- superbuffers (sb_mgmt.h: the pool, submission and the threads)

// A DMA mapping of whole pages.
struct ndm_pci_map {
    void *host;
    u64 bus;
    u32 len;
    pdh_align_rec align;
};

int ndm_get_sb(zone_desc *zone, u32 flags, u32 len, u32 min_units, void *pool_arg,
               superbuf **out_head, u32 state_bits);
void ndm_sb_init(zone_desc *zone, superbuf *head, int arg);
void ndm_put_sb(zone_desc *zone, superbuf *head);
int ndm_submit_sb(superbuf *sb, zone_desc *zone, u32 flags);
int ndm_alloc_pci_map(zone_desc *zone, u32 len, ndm_pci_map *rec);
void ndm_free_pci_unmap(zone_desc *zone, int unused, ndm_pci_map *rec);

// ---- scheduler thread state

struct sch_state {
    dev_instance *dev;
    u64 work; // byte 4 pending, byte 5 overload
    u8 du_pending[NDM_MAX_DUS];
    u32 *dfc_callers;
};
int sch_state_init(sch_state *s, dev_instance *dev);
void sch_state_cleanup(dev_instance *dev);

// ---- card services (b2mu.h, pemu.h, sdf.h)

int add_diags_sdf(dev_instance *dev);
// Writes the card's whole format record to NOR: 0 or the write's error.
int ndm_persist_qformat(dev_instance *dev);

// The device monitor's actions on a drive.
void dpt_op_credit_set_reset(dev_instance *dev, int on);
void ndm_power_credit_set_perf_threshold(dev_instance *dev, u32 ratio);
int ndm_process_persist_request(dev_instance *dev);

// ---- counters, queues, registers, DMA pools

int proc_setup_sb_entries(dev_instance *dev);
void proc_cleanup_sb_entries(dev_instance *dev);
int proc_setup_proc_entries(dev_instance *dev);
void proc_cleanup_proc_entries(dev_instance *dev);

void init_blk_to_sio_statuses(void);
void init_be_to_blk_statuses(void);
void ndm_errsim_cleanup(void *errsim);

// Persists the diagnostics at reboot (the drive's shut-down part).
int persist_reboot_notify(notifier_block *nb, unsigned long action, void *data);

} // namespace ncxv3
