// The scheduler's NAND I/O descriptor (`nio`): how the FTL reads, writes,
// erases and sets alternate write locations in a zone without building
// controller commands. The FTL allocates one, fills its units and buffer
// descriptors, submits it and is called back (or woken) once every unit has
// a block status; underneath it runs on a chain of superbuffers, a pass at a
// time. Also the block-status vocabulary and its two mapping tables, which
// every completion path uses.
#pragma once

#include "plat/wait.h"
#include "blk_status.h"
#include "sb_mgmt.h"
#include "sch_services.h"

namespace ncxv3
{

enum nio_op : u32 {
    NIO_READ = 0,
    NIO_DW = 1,
    NIO_QSIM_DW = 2,
    NIO_NOEWT_WRITE = 3,
    NIO_OP_4 = 4, // none of this generation
    NIO_ERASE = 5,
    NIO_ALT_SET = 6,
    NIO_OP_7 = 7, // none of this generation
};
#define NIO_OP_MAX 7u



// Request flags.
#define IORP_PRERESERVE 0x100u
#define NIO_F_WAKE_COMP 0x1000u
#define NIO_F_PRERESERVED 0x2000u
#define NIO_F_EU_FIXUP 0x40000u
#define NIO_F_EU_FIXUP_ONLY 0x80000u
#define IOU_F_CALLER_DMA 0x80u
#define IOU_F_SKIP_SLICES 0x100u
// Head superbuffer state: owned by a nio.
#define SB_STATE_NIO 0x100000u

// Unit status words: the status, the last entry's level, a repeat mark.
#define IOU_ST_MASK 0xFFFu
#define IOU_ST_LEVEL_SHIFT 12
#define IOU_ST_REPEAT 0x8000u

struct iorp {
    u32 op;
    u64 io_sz;
    s32 num_iounits;
    s32 num_bufs;
    s32 priv_sz;
    s32 sector_size; // set by the callee
    u32 flags;       // IORP_PRERESERVE, cleared when the reservation failed
};

struct iodesc {
    u64 buf;
    u64 len;
};

// Where a unit's DMA addresses lie in host memory (units with
// IOU_F_CALLER_DMA whose buffers the host also reads).
struct iou_dma_map {
    u64 host;
    u64 dma;
    u64 len;
};

struct iounit {
    u8 col_status[16]; // plane 0 columns 0-7, plane 1 columns 8-15
    struct iodesc *iodesc;
    u64 offset;
    u64 len;
    u32 flags;
    u32 cmd_end;
    u16 skip_slice_mask[2];
    u16 status[2];
    const iou_dma_map *dma_map;
};

struct nio_dma_buf {
    u64 host;
    u64 bus;
};

struct nio;
typedef void (*nio_write_done_fn)(nio *io);
typedef void (*nio_callback_fn)(nio *io, int result);

struct nio {
    u32 opcode;
    u64 owner0;
    u32 flags;
    s32 cnt;
    nio_write_done_fn write_done;
    nio_callback_fn callback;
    u32 worst_status;
    iounit *iounits;
    iodesc *iodescs;
    void *priv;
    u64 owner1;
    nio_dma_buf *dma_buf;
    u8 euc_type;
    common_sb *sb_pool;
    zone_desc *zone;
    wait_queue_head_t waitq;
    u64 io_sz;
    s32 done;
    s32 busy;
    s32 completing;
    s32 sector_size;
    s32 gen_pos;
    s32 pass_start;
    s32 prereserved;
    void *bounce_buf;
    superbuf *sb;
    s32 alloc_len;
};

int ndm_get_early_io(zone_desc *zone, iorp *rp, nio **out);
void ndm_put_early_io(nio *io);
int ndm_get_io(zone_desc *zone, iorp *rp, nio **out);
void ndm_put_io(nio *io);
int ndm_submit_io(nio *io, void *ignored);
void ndm_wait_for_early_io(zone_desc *zone);
int ndm_is_blkstatus_scan_needed(nio *io);

// One pass: the builder of the operation turns units from gen_pos on into
// commands of the head superbuffer's chain and advances gen_pos.
typedef int (*nio_gen_fn)(nio *io);
extern nio_gen_fn nio_gen_cmd[NIO_OP_MAX + 1];
// The builders of nio_gen_cmd (sch_nio_gen.cc).
int nio_gen_read(nio *io);
int nio_gen_dw(nio *io);
int nio_gen_qsim_dw(nio *io);
int nio_gen_write(nio *io);
int nio_gen_erase(nio *io);
int nio_gen_set_alt(nio *io);
int nio_submit_sb(nio *io);
void nio_complete_io(superbuf *head, void *data, int nerrs);

// An error entry as the completion reads it.
struct nio_eqe_info {
    u64 zone_off; // 0 when the entry names none
    u32 abs_schan;
    u32 level;
    u32 planes; // bit 0 plane 0, bit 1 plane 1
    u32 status; // blk_status
};
int nio_eqe_parse(superbuf *sb, const eqe *e, nio_eqe_info *out);
// The columns a unit's range covers (bit per column).
u32 nio_unit_cols(const zone_desc *zone, const iounit *u);

} // namespace ncxv3
