// Controller hardware layer: where the controller keeps its superbuffer
// bases, queue pointers and doorbells, and the host memory it reaches by DMA
// (superbuffer groups, response and error queues, the DMA buffer pool).
#pragma once

#include "hwdef/sb_engine.h"
#include "plat/kernel.h"

namespace NCX_NS
{
using namespace ncx_hw;

struct port_card;

// Build settings.
extern u32 mem_pool_sz;              // bytes per DMA pool buffer
extern u32 no_of_mem_pool;           // buffers in the pool
extern u32 no_of_mem_pool_per_block; // buffers per block

// Module parameters and the once-per-load DMA decision.
extern int enable_dynamic_dma;
extern int dynamic_dma_mask;
extern semaphore pdh_dynamic_dma_mutex;
extern int pdh_dynamic_dma_configured; // the port submodule's start clears it
extern atomic_t pdh_pci_maps;
extern atomic_t pdh_pci_unmaps;

#define PDH_SB_GROUPS 64
#define PDH_SB_PER_GROUP 16
#define PDH_SB_SIZE 8192
static_assert(PDH_SB_GROUPS == SBE_GROUPS && PDH_SB_PER_GROUP == SBE_PER_GROUP &&
              PDH_SB_SIZE == SBE_SB_BYTES);
#define PDH_SB_GROUP_SIZE (PDH_SB_PER_GROUP * PDH_SB_SIZE)
#define PDH_SB_COMPANION_SIZE 8192
#define PDH_SB_ERRLIST_SIZE 15360 // 480 error-queue entries of 32 bytes
#define PDH_ERRQ_SIZE 16384
#define PDH_ERRQ_ALIGN 65536
#define PDH_RESPQ_SIZE 8192
#define PDH_RESPQ_ALIGN 32768
#define PDH_AREA_ALIGN 4096
#define PDH_POOL_BLOCKS 3
#define PDH_POOL_MAX_BUFS (PDH_POOL_BLOCKS * 32)

// The alignment a mapping had to be forced to (0: its first mapping was
// aligned) and the bytes skipped at the start of its allocation.
struct pdh_align_rec {
    u32 alignment;
    u32 pad;
};

// Host fields of a superbuffer record that this layer sets; the controller
// never reads them. The rest of the record is the scheduler's.
#define PDH_SB_HOST_OFF 7776
struct pdh_sb_host {
    u32 sb_num;
    u32 reserved;
    void *ndm_scratch;
    void *companion; // 8 KB
    void *err_list;  // 480 error entries
};
static_assert(sizeof(pdh_sb_host) == 32, "the host header starts at byte 7808");
static_assert(offsetof(pdh_sb_host, ndm_scratch) == 8 && offsetof(pdh_sb_host, err_list) == 24);

static inline pdh_sb_host *pdh_sb_host_of(void *group, unsigned rec)
{
    return (pdh_sb_host *)((u8 *)group + (size_t)rec * PDH_SB_SIZE + PDH_SB_HOST_OFF);
}

// Alignment records: one per superbuffer group, then these.
enum {
    PDH_ALIGN_ERRQ = PDH_SB_GROUPS,
    PDH_ALIGN_RESPQ,
    PDH_ALIGN_POOL0,
    PDH_ALIGN_COUNT = PDH_ALIGN_POOL0 + PDH_POOL_BLOCKS,
};

// The layer's state inside each card.
struct pdh_hal {
    void *pool_blocks[PDH_POOL_BLOCKS];
    u64 pool_bus[PDH_POOL_BLOCKS];
    unsigned long *pool_bitmap; // bit b set: buffer b is free
    spinlock_t pool_lock;
    int pool_lock_cpu; // owner while held
    void *pool_lock_caller;
    u32 admin_intr; // nothing in this driver sets it
    wait_queue_head_t admin_wait;
    u64 sb_bus[PDH_SB_GROUPS];
    void *sb_groups[PDH_SB_GROUPS];
    void *respq;
    u64 respq_bus;
    void *respq_copy; // queue 0 of the response-queue accessors
    void *errq;
    u64 errq_bus;
    pdh_align_rec align[PDH_ALIGN_COUNT];
    size_t scratch_size; // what pdh_ndm_scratch_init was given
};

// ---- life cycle
int hal_init(port_card *card);
void hal_exit(port_card *card);
int pdh_hal_init(port_card *card);
void pdh_hal_deinit(port_card *card);
int pdh_ndm_scratch_init(port_card *card, size_t size);
int pdh_ndm_scratch_deinit(port_card *card);
void pdh_init_wrcmd_templates(port_card *card);
void pdh_init_rdcmd_templates(port_card *card);
int is_dma_better_than_memcpy(port_card *card);

// ---- DMA buffer pool: zeroed buffers of mem_pool_sz bytes
void *pdh_alloc_dma_mem(port_card *card, size_t size);
void pdh_free_dma_mem(port_card *card, void *addr);
u64 pdh_to_physical(port_card *card, void *addr);

// ---- mappings
int pdh_alloc_pci_map(port_card *card, u32 size, u32 alignment, void **host, u64 *bus,
                      pdh_align_rec *rec);
void pdh_free_pci_map(port_card *card, u32 size, void *host, u64 bus, pdh_align_rec rec);
// Maps a caller buffer for one transfer into *bus: 0, or -ENOMEM when the
// platform could not map it (nothing is mapped or counted then), so that
// the request can fail rather than the host.
int pdh_get_dma_addr(port_card *card, void *host, u32 len, int to_device, u64 *bus);
void pdh_put_dma_addr(port_card *card, u64 bus, u32 len, int to_device);

// ---- queue and superbuffer set-up
void *pdh_init_superbufs(port_card *card, unsigned n);
void *pdh_init_pardix_respq(port_card *card, unsigned q);
void *pdh_init_error_attnq(port_card *card, unsigned q);
void pdh_init_respq_base(port_card *card);
void pdh_init_errq_base(port_card *card);
void pdh_deinit_superbufs(port_card *card, void **slot);
void pdh_deinit_error_attnq(port_card *card, void **slot);
void pdh_deinit_superbuf_attnq(port_card *card, void **slot);

// ---- controller DMA copy between host memory and the embedded processor:
// 0; 1 for a length outside 1 to 65,536; 2, 4 or 6 as the engine reports;
// -ETIMEDOUT when the engine never finished (the card froze).
int pdh_dma_host_ecpu(port_card *card, u64 host, u64 ecpu, u32 len);
int pdh_dma_ecpu_host(port_card *card, u64 ecpu, u64 host, u32 len);
// Ticks a copy waits for the engine before the card counts as frozen.
#define PDH_ECPU_DMA_TIMEOUT 600

void pdh_cp_slave_wr_template(port_card *card, void *buf16);
void pdh_cp_sram_pcie_template(port_card *card, void *buf16);
void pdh_hal_admin_intr_wait(port_card *card);

// ---- register accessors (queue index n)
u32 pdh_read_firmware_control(port_card *card);
void pdh_write_firmware_control(port_card *card, u32 val);
u32 pdh_read_nvme_config(port_card *card);
u32 pdh_read_nvme_admin_attr(port_card *card);
u32 pdh_read_nvme_status_err(port_card *card);
void pdh_write_nvme_status_err(port_card *card, u32 val);
u32 pdh_read_nvme_arb(port_card *card);
void pdh_write_nvme_arb(port_card *card, u32 val);
u32 pdh_read_nvme_intr_coalescing(port_card *card);
void pdh_write_nvme_intr_coalescing(port_card *card, u32 val);
void pdh_write_eoi(port_card *card);
u32 pdh_read_nvme_sqh_cqt(port_card *card);
u64 pdh_read_aq_head(port_card *card, unsigned n);
void pdh_write_aq_head(port_card *card, unsigned n, u64 val);
u64 pdh_read_aq_tail(port_card *card, unsigned n);
void pdh_write_aq_tail(port_card *card, unsigned n, u64 val);
u64 pdh_read_db_aq_head(port_card *card, unsigned n);
void pdh_write_db_aq_head(port_card *card, unsigned n, u64 val);
u64 pdh_read_db_aq_tail(port_card *card, unsigned n);
u64 pdh_read_eq_head(port_card *card, unsigned n);
void pdh_write_eq_head(port_card *card, unsigned n, u64 val);
u64 pdh_read_eq_tail(port_card *card, unsigned n);
void pdh_write_eq_tail(port_card *card, unsigned n, u64 val);
void pdh_create_ns(port_card *card);
u64 pdh_read_cntreg(port_card *card, unsigned n);
void pdh_write_cntreg(port_card *card, unsigned n, u64 val);
u32 pdh_read_cntreg_B(port_card *card, unsigned n);
void pdh_write_cntreg_B(port_card *card, unsigned n, u32 val);
u32 pdh_read_nvme_db(port_card *card);
void pdh_write_nvme_db(port_card *card, unsigned unused, u32 val);
u64 pdh_read_pard_db(port_card *card);
void pdh_write_pard_db(port_card *card, unsigned sb_num, u64 val);
u64 pdh_read_gen_sq_base(port_card *card, unsigned n);
void pdh_write_gen_sq_base(port_card *card, unsigned n, u64 val);
u64 pdh_read_gen_sq_head(port_card *card, unsigned n);
u64 pdh_read_admin_sq_head(port_card *card);
void pdh_write_admin_sq_head(port_card *card, u64 val);
u64 pdh_read_admin_sq_tail(port_card *card);
u64 pdh_read_gen_sq_attr(port_card *card, unsigned n);
void pdh_write_gen_sq_attr(port_card *card, unsigned n, u64 val);
u64 pdh_read_gen_cq_base(port_card *card, unsigned n);
void pdh_write_gen_cq_base(port_card *card, unsigned n, u64 val);
u64 pdh_read_admin_cq_head(port_card *card);
void pdh_write_admin_cq_tail(port_card *card, u64 val);
u64 pdh_read_gen_cq_attr(port_card *card, unsigned n);
void pdh_write_gen_cq_attr(port_card *card, unsigned n, u64 val);
void pdh_write_power_credit(port_card *card, u32 val);
void pdh_enable_ecpu_intr(port_card *card);
u32 pdh_read_cc_status(port_card *card);

// ---- operations without effect, and those that answer 0
void pdh_hal_is_ready(port_card *card);
void pdh_set_pardix_opq(port_card *card);
void pdh_set_pardix_compq(port_card *card);
void pdh_update_rem_ptr(port_card *card);
void pdh_intr_handler(port_card *card);
u64 pdh_read_insq_ptr(port_card *card);
u64 pdh_read_rem_ptr(port_card *card);
u64 pdh_read_pard_resp(port_card *card);
int pdh_init_ndm_stats(port_card *card);
int pdh_init_spl_gcb(port_card *card);

} // namespace NCX_NS
