// The scheduler's side of an I/O: the zio that holds the FTL's nio, the
// requests (msc_req, one controller operation on one device unit each) it is
// split into, the per-zone submission table and the allocation layout of a
// pooled zio.
#pragma once

#include <cstddef>

#include "plat/list.h"
#include "plat/types.h"
#include "plat/wait.h"

#include "mpscq.h"

#include "nio.h"
#include "sch_support.h"

namespace ncxv2
{

struct zone_desc;
struct sch_mscb;
struct sch_mdb;
struct split_ctx;
struct wlc_entry;
struct ndm_io_pool;

enum MSC_REQ_OP : u32 {
    MSC_REQ_OP_READ = 0,
    MSC_REQ_OP_DW_START = 1,
    MSC_REQ_OP_DW_WRITE = 2,
    MSC_REQ_OP_DW_COMMIT = 3,
    MSC_REQ_OP_NONEWT_WR = 4,
    MSC_REQ_OP_ERASE = 5,
    MSC_REQ_OP_ALT_SET = 6,
    MSC_REQ_OP_ALT_SCAN = 7,
    MSC_REQ_OP_SUB_BI_READ = 8,
    MSC_REQ_OP_DW_RECOV_READ = 9, // made inside the scheduler only
};
#define MSC_REQ_OP_COUNT 10
#define MSC_REQ_OP_MAX_SUBMIT MSC_REQ_OP_SUB_BI_READ
// Statistics classes beyond the operations.
#define MSC_REQ_STATS_DW_START_DP 10
#define MSC_REQ_STATS_DW_WRITE_DP 11
#define MSC_REQ_STATS_DW_COMMIT_DP 12
#define MSC_REQ_STATS_NONEWT_WR_DP 13
#define MSC_REQ_STATS_UNKNOWN 14
#define MSC_REQ_STATS_COUNT 15

// Scheduler-internal request flags (`sif`); the submission resets the word.
#define MSC_REQ_SI_FLAG_COL_STATUS 0x1u
#define MSC_REQ_SI_FLAG_ALT_USED 0x2u
#define MSC_REQ_SI_FLAG_NONEWT_STAGE1 0x4u
#define MSC_REQ_SI_FLAG_NONEWT_STAGE2 0x8u
#define MSC_REQ_SI_FLAG_FAILED_NOISSUE 0x10u
#define MSC_REQ_SI_FLAG_RECOV_LAST 0x20u
#define MSC_REQ_SI_FLAG_FORCED_ERR_PKT 0x40u
#define MSC_REQ_SI_FLAG_DEV_ADDR 0x80u
#define MSC_REQ_SI_FLAG_MAPPED 0x100u
#define MSC_REQ_SI_FLAG_BB_SKIP 0x200u
#define MSC_REQ_SI_FLAG_ESR 0x400u
#define MSC_REQ_SI_FLAG_COMP_DONE 0x800u
#define MSC_REQ_SI_FLAG_AUTO_COMMIT 0x1000u
#define MSC_REQ_SI_FLAG_OVERLAP_DW 0x2000u
#define MSC_REQ_SI_FLAG_DATA_ATTR 0x4000u
#define MSC_REQ_SI_FLAG_PCI_SCATTERED 0x8000u
#define MSC_REQ_SI_FLAG_NO_HW 0x10000u
#define MSC_REQ_SI_FLAG_AGGR 0x20000u
#define MSC_REQ_SI_FLAG_CREDITS 0x40000u
#define MSC_REQ_SI_FLAG_RECON_OR_CHKSUM 0x80000u
#define MSC_REQ_SI_FLAG_HIPRI_SUB 0x100000u
#define MSC_REQ_SI_FLAG_STAB 0x200000u
#define MSC_REQ_SI_FLAG_STAB_LAST 0x400000u
#define MSC_REQ_SI_FLAG_STAB_CHECK 0x800000u
#define MSC_REQ_SI_FLAG_SRAM_LEFT 0x1000000u // its write-SRAM blocks were let go

#define MSC_REQ_MAX_COLS 4

// A request's host buffer.
struct dmawr_buf {
    u64 cpu;
    u64 bus;
    u32 head_room;
    u32 head_off;
    u64 pool_tag;
};
static_assert(sizeof(dmawr_buf) == 32);

// Physical location of a request.
struct ndm_pbn {
    u32 unit;
    u32 mdb_idx; // of the request's mdb within its queue block: 0 or 1
    u32 du;
    u32 RBN; // read block in the zone
    u32 rboff;
};
static_assert(sizeof(ndm_pbn) == 20);

struct col_err {
    u8 unused;
    u8 st0, st1;         // block status of slots 0 and 1
    u8 planes0, planes1; // the plane bits of those statuses
};
static_assert(sizeof(col_err) == 5);

struct zio;

struct msc_req {
    u32 op;         // MSC_REQ_OP
    sch_mscb *mscb; // the queue block of the request's DU
    sch_mdb *mdb;
    u64 rd_seq;
    u64 wr_order_marks[4];
    u32 sif; // "sif"
    u32 num_plane_status;
    u8 plane_status[2];
    u8 num_cols;
    u8 cols[MSC_REQ_MAX_COLS];
    u8 next_rb_mask;
    u16 first_col_off;
    u16 first_col_off_scaled;
    u16 plane_type; // two bits a column: 1 first plane, 2 second, 3 both
    u16 last_col_len;
    u8 rdbdw_mask;
    u8 rbuf_mask;
    u8 udram_mask;
    u8 plane1_mask;
    u8 wlc_mask;
    u16 *mtags;
    u32 num_mtags;
    u8 sram_idx[MSC_REQ_MAX_COLS];
    u8 sram_blks[MSC_REQ_MAX_COLS];
    u32 cg[MSC_REQ_MAX_COLS]; // credit group taken, by column number
    dmawr_buf dma_map;
    dmawr_buf *data_map;
    u8 ign_flag[MSC_REQ_MAX_COLS]; // bit 0 slot 0 not issued, bit 1 slot 1
    u8 col_ignore[MSC_REQ_MAX_COLS];
    ::ncxv2::col_err col_err[MSC_REQ_MAX_COLS];
    u8 rd_retry_count;
    u16 wbnl;
    u32 stats_class;
    ndm_pbn phys_loc;
    zone_desc *zone;
    ::ncxv2::zio *zio;
    iounit *iou;
    u32 length;
    u32 rqf;
    u16 n_chained;
    msc_req *partner;
    msc_req *link;
    mpscq_node qlink; // in a completion queue
    ::ncxv2::wlc_entry *wlc_entry;
    mpscq_node qnode; // on a request queue
    stq_elem hlink;   // on its DU's hold list (dw/)
    // A sub-block-index read pair, on its first request: which half has
    // done its share of the reassembly (rec/).
    u32 sbi_pair;
};

#define ZIO_AGGR_SLOTS 16
#define ZIO_AGGR_COLS 4

// The scheduler's container of one I/O: the zone handle, then the nio.
struct zio {
    zone_desc *zone;
    nio io;
    u8 comp_node;
    u8 comp_q;
    u8 last_part;
    u32 stage_state;
    u16 reqs_submitted;
    u16 reqs_completed;
    u16 first_stage_expected;
    u16 clean_completions;
    u8 aggr_idx[ZIO_AGGR_SLOTS][ZIO_AGGR_COLS];
    u8 aggr_per_col[ZIO_AGGR_COLS];
    u32 aggr_len;
    wait_queue_head_t waitq;
    u32 sync_wake; // the end is still waking a synchronous submitter
    s32 result;
    ndm_io_pool *pool; // none for an early nio
    u32 in_use;
    msc_req *inline_reqs; // none when held by pointer
    u32 inline_req_size;
    msc_req **req_ptrs;
    s32 msc_held;
    s32 msc_used;
    s32 max_iounits;
    s32 max_iodescs;
    s32 max_msc_reqs;
    list_head pending_link;
};
// Entry points step back over exactly one handle from the nio.
static_assert(offsetof(zio, io) == sizeof(zone_desc *));

inline zio *nio_to_zio(nio *io)
{
    return reinterpret_cast<zio *>(reinterpret_cast<char *>(io) - offsetof(zio, io));
}

// The request of slot i.
inline msc_req *zio_req(const zio *z, s32 i)
{
    if (z->inline_reqs)
        return reinterpret_cast<msc_req *>(reinterpret_cast<char *>(z->inline_reqs) +
                                           (size_t)i * z->inline_req_size);
    return z->req_ptrs[i];
}

// One row of a zone's submission table, per nio_op.
typedef int (*submit_setup_fn)(zone_desc *zd, zio *z, iounit *iou, int paired, int walk_iodescs,
                               split_ctx *c);
struct submit_op_row {
    u64 off_align;   // an iounit's offset is a multiple of it
    u64 len_align;   // its length too, checked only while ESR is on
    u64 max_iou_len; // twice for a double-plane iounit
    submit_setup_fn setup_fn;
    u32 walk_iodescs;
    u32 msc_op; // not used for NIO_OP_DW: each stage sets its own
};

// The zone sizes the rows are made of, in bytes.
struct submit_geom {
    u64 rb_size;      // read block
    u64 wb_size;      // write buffer
    u64 wb_data_size; // data of a write buffer
    u64 wb_col_size;  // data of a write buffer in one column
    u64 eb_size;      // erase block
};
void submit_fill_op_table(submit_op_row rows[NIO_OP_COUNT], const submit_geom &g);

// The setup functions the rows name (the split into requests).
int setup_msc_req_fn(zone_desc *zd, zio *z, iounit *iou, int paired, int walk_iodescs,
                     split_ctx *c);
int setup_msc_req_dw(zone_desc *zd, zio *z, iounit *iou, int paired, int walk_iodescs,
                     split_ctx *c);
int setup_msc_req_sub_bi_rd(zone_desc *zd, zio *z, iounit *iou, int paired, int walk_iodescs,
                            split_ctx *c);

// A pooled object: zio (with its nio), iounits, iodescs, private area, then,
// at a multiple of 8, the request area. At most ZIO_POOLED_MAX bytes.
#define ZIO_POOLED_MAX (128u * 1024u)
struct zio_layout {
    size_t iou_off, iod_off, priv_off, req_off, total;
};
// -EINVAL for a negative count, -E2BIG beyond ZIO_POOLED_MAX.
int zio_pooled_layout(s32 max_iounits, s32 max_iodescs, s32 priv_size, size_t req_area,
                      zio_layout *out);

} // namespace ncxv2
