// The FTL's entry into the scheduler for NAND work: each zone's pools of
// ready-made nios and its early nios, the six pools of premapped DPP
// buffers, the checks and split of a nio's iounits into requests and their
// hand-over to the core, polled completion and the card timers lent to the
// FTL.
#pragma once

#include <atomic>

#include "plat/kernel.h"
#include "plat/wait.h"

#include "mp_ctr.h"
#include "ndm_mempool.h"
#include "sch_req.h"
#include "sch_zone.h"
#include "spscq.h"

namespace ncxv2
{

struct zone_desc;

// A premapped host buffer: the zone's DMA mapping record.
struct pci_map : pci_map_desc {
};

// The drive's statistics counters this code counts, by index.
#define SCH_DS_IO_ALLOC 7
#define SCH_DS_IO_FREE 8
#define SCH_DS_IO_FAIL 9
#define SCH_DS_IO_SUBMIT 10
#define SCH_DS_IO_CALLBACK 11
#define SCH_DS_EIO_ALLOC 12
#define SCH_DS_EIO_FREE 13
#define SCH_DS_EIO_FAIL 14
#define SCH_DS_MSC_SUBMIT 15
#define SCH_DS_MSC_DONE 16
#define SCH_DS_EMSC_SUBMIT 17
#define SCH_DS_EMSC_DONE 18
#define SCH_DS_RD_BYTES 0
#define SCH_DS_DW_BYTES 2
#define SCH_DS_WR_BYTES 4
#define SCH_DS_CTRS 39

// ---- pools of nios

// The FTL's sizes for a zone's pools.
struct io_sizing_params {
    u64 normal_rd_sz;
    u64 rd_io_sz;
    u64 rd_iou_sz;
    u64 normal_wr_sz;
    u64 wr_io_sz;
    u64 wr_iou_sz;
    u64 er_io_sz;
    u64 unused; // not read here
    u64 er_iou_sz;
    u64 dw_io_sz;
    u64 dw_sect_sz;
    u64 usb_io_sz;
    u64 dw_iou_sz;
    u64 iodesc_sz;
    u64 priv_sz;
    s32 small_objs; // -1: no limit
};

#define NIO_POOL_NAME_LEN 20
#define NIO_MAX_CLASSES 10
#define NIO_MAX_DW_CLASSES 7
#define NIO_POOL_MIN_OBJS 2
#define NIO_INLINE_REQS_MAX (64u * 1024u)

struct ndm_io_pool {
    char name[NIO_POOL_NAME_LEN];
    ndm_mempool *pool;
    u64 obj_size;
    u64 max_io_sz[NIO_OP_COUNT]; // the class's own operation only
    s32 max_iounits;
    s32 max_iodescs;
    zio_layout layout;
    s32 max_msc_reqs;
    u32 req_size;
    int req_by_ptr; // requests from the shared request pool below
    ndm_mempool *req_pool;
    char req_pool_name[NIO_POOL_NAME_LEN + 4];
};

// ---- DPP buffer pools

#define NDM_DPP_POOLS 6
#define NDM_DPP_NAME_LEN 10

struct dma_buf_desc {
    pci_map map;
    std::atomic<u32> ref; // 0 while in the ring
    u32 index;
    u32 pool_id;
};

struct dppbuf_pool {
    char name[NDM_DPP_NAME_LEN];
    dma_buf_desc *descs;
    spscq ring; // free buffers
    s32 num_dbufs;
    int allocated;
    int dp;
    int waited;
    u64 buf_size;
    spinlock_t lock;
    int lock_cpu; // owner while held
    void *lock_caller;
    wait_queue_head_t wq;
    std::atomic<u64> allocs, frees, alloc_fail, waited_alloc;
};

// ---- a zone's I/O part

struct nio_zone {
    ndm_io_pool cls[3][NIO_MAX_CLASSES]; // read, delayed write, write
    u32 ncls[3];
    ndm_io_pool normal;
    int normal_made;
    submit_op_row submit_table[NIO_OP_COUNT];
    dppbuf_pool dpp[NDM_DPP_POOLS];
    std::atomic<u64> early_submitted, early_completed, early_waits;
    std::atomic<s32> pending; // polled mode: zios in flight
    mp_ctr_grp *ctrs;         // the drive's statistics, or null
};

int ndm_init_io_structures(zone_desc *zd, const io_sizing_params *p);
void ndm_cleanup_io_structures(zone_desc *zd);
int ndm_get_io(zone_desc *zd, const iorp *rp, nio **out, int nowait);
int ndm_get_multiple_io(zone_desc *zd, const iorp *rp, int count, nio **out, int nowait);
void ndm_put_io(nio *io);
void ndm_put_multiple_io(int count, nio **ios);
int ndm_get_early_io(zone_desc *zd, const early_iorp *rp, nio **out);
void ndm_put_early_io(nio *io);
u64 ndm_wait_for_early_io(zone_desc *zd);
void default_end_io(nio *io, s32 err);

int ndm_allocate_dppbuf_pool(zone_desc *zd, const char *name, int count, int pool_id, int dp,
                             int waited);
void ndm_free_dppbuf_pool(zone_desc *zd, int pool_id);
int ndm_get_dma_buffer(zone_desc *zd, dma_buf_desc **out, int pool_id);
void ndm_free_dma_buffer(zone_desc *zd, dma_buf_desc *d, int pool_id);
int ndm_is_dma_pool_empty(zone_desc *zd, int pool_id);

// ---- submission

// One submission call's share of the split.
struct split_ctx {
    s32 count;    // requests placed in order
    s32 early;    // requests that report an early completion
    s32 partners; // requests placed from the end for dependent iounits
    s32 expected; // requests the range needs
    s32 iodescs;  // iodescs walked
    u8 aggr_done; // the core took the aggregated hand-over
};

int ndm_submit_partial_io(nio *io, int no_comp_work, int start, int count, u8 is_first, u8 is_last);
int ndm_submit_io(nio *io, int no_comp_work);

struct ndm_io_list_item {
    nio *io;
    nio_end_io_fn saved_end_io;
    u64 saved_caller_ctx;
    int no_comp_work;
    int result;
};
struct ndm_io_list {
    ndm_io_list_item *items;
    int n;
};
int ndm_submit_io_list(ndm_io_list_item *items, int n);
void def_list_end_io(nio *io, s32 err);
void submit_init(zone_desc *zd);
// The FTL's dump of a nio, plain console lines.
void ndm_dump_nio(const char *tag, nio *io);
int validate_iounit_skip_slice_mask(zone_desc *zd, const iounit *iou);

// ---- the split (the rows' setup functions are in sch_req.h)

// 0, or -22 when an iodesc of the iounit would pass the zio's iodescs or
// lies outside its premapped range.
int validate_iodescs(zone_desc *zd, zio *z, iounit *iou, split_ctx *c);
void num_msc_reqs_overflow(zio *z, int used);
int can_aggr_usbs(zio *z, int is_first);
void ndm_get_offset_info(zone_desc *zd, u64 off, s32 du, u32 db[2], u32 slice[2], u32 *unit,
                         u32 *ch, u32 *subch);

// ---- polled completion and wake-up timers

long uefi_poll_for_pending_ios(zone_desc *zd);
long ndm_poll_for_pending_ios(zone_desc *zd);
void ndm_wake_after(zone_desc *zd, int timer, u32 usecs, wait_queue_head_t *wq);
void ndm_timer_handler(void *wq);
int ndm_wait_for_wake_after(zone_desc *zd, int timer);

// ---- what the scheduler core offers this code (nio_core_standin.cc until
// the request queues land)

void sch_submit_zio(zio *z, s32 first, s32 n, s32 early, u8 first_part, u8 last_part, int help);
void sch_aggr_submit_zio(zio *z, s32 first, s32 n, s32 early, u8 first_part, u8 last_part, int help,
                         u8 *accepted);
void sch_setup_force_wake_comp_thread(zone_desc *zd, s32 n);
void sch_force_wake_comp_thread(zone_desc *zd);

} // namespace ncxv2
