// The services of the other scheduler parts and the card services that the
// per-drive bring-up calls: superbuffer pool, submission and threads, bad
// blocks, P/E counts, software data fields, the device monitor, counters,
// queues and DMA pools.
#pragma once

#include "dm.h"
#include "sch_ctrs.h"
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

// Request flags of ndm_get_sb and ndm_get_num_sb.
#define NDM_REQ_READ 0x20000u
#define NDM_REQ_WRITE 0x40000u   // non-EWT
#define NDM_REQ_OTHER 0x80000u   // delayed write, erase, alternate locations
#define NDM_REQ_SECTOR 0x100000u // len counts 4096-byte units, one superbuffer
#define NDM_REQ_X3 0x4000u       // a third command per page (reads), a second (writes)
#define NDM_REQ_X4 0x800u        // four commands per page (writes)

// Commands of one request per superbuffer (command group 1).
#define NDM_SB_CMDS 384

// Chains for the FTL's command contexts (sch_support.cc). A chain belongs
// to one request; only its owner calls these on it.
int ndm_get_num_sb(zone_desc *zone, u32 flags, u32 len, u32 min_units);
// 0, or -ENOMEM with *out_head null. A non-null pool_arg takes the
// superbuffers without waiting.
int ndm_get_sb(zone_desc *zone, u32 flags, u32 len, u32 min_units, void *pool_arg,
               superbuf **out_head, u32 state_bits);
void ndm_sb_init(zone_desc *zone, superbuf *head, int arg);
// Unmaps every member's recorded mappings and returns the chain.
void ndm_put_sb(zone_desc *zone, superbuf *head);
void ndm_set_sb_euctx_type(zone_desc *zone, superbuf *sb, u8 type);
u8 ndm_get_sb_euctx_type(zone_desc *zone, superbuf *sb, u8 *out);
u32 ndm_sb_type(superbuf *sb, u32 *out);
u32 ndm_get_num_errors(superbuf *sb);
int ndm_get_offset_info(zone_desc *zone, u64 offset, u32 du, u32 *slice, u32 *channel,
                        u32 *subchannel, u32 *col_offset);
// The bus address, 0 when the mapping failed; with sb given the mapping
// is recorded there (at most NDM_DMA_MAPS_MAX) and undone by ndm_put_sb.
u64 ndm_map_dma_addr(zone_desc *zone, superbuf *sb, void *host, u32 len, int dir);
u64 ndm_get_wr_dma_addr(zone_desc *zone, superbuf *sb, void *host, u32 ignored, u32 len);
u64 ndm_get_rd_dma_addr(zone_desc *zone, superbuf *sb, void *host, u32 len);
void ndm_unmap_dma_addr(zone_desc *zone, superbuf *sb, u64 bus, u32 len, int dir);
int ndm_alloc_pci_map(zone_desc *zone, u32 len, ndm_pci_map *rec);
void ndm_free_pci_unmap(zone_desc *zone, int unused, ndm_pci_map *rec);
ncx_dma_pool *sch_get_dma_pool_handle(zone_desc *zone);
void inc_cmd_ctx_count(zone_desc *zone);
void dec_cmd_ctx_count(superbuf *sb);

int ndm_submit_sb(superbuf *sb, zone_desc *zone, u32 flags);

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
