// The second generation's NAND I/O descriptor (`nio`) and the records the FTL
// fills for it: iounits (one contiguous piece of flash work each) and
// iodescs (host buffer pieces). The FTL's user-I/O request copies iounit and
// iodesc arrays from user space as they stand, so both are byte-exact. The
// shared code names this header for the module's own iounit.
#pragma once

#include <cstddef>

#include "plat/types.h"

#include "blk_status.h"

namespace ncxv2
{

enum nio_op : u32 {
    NIO_OP_READ = 0,
    NIO_OP_DW = 1,
    NIO_OP_WRITE = 2,
    NIO_OP_SUB_BI_READ = 3,
    NIO_OP_ERASE = 4,
    NIO_OP_ALT_SET = 5,
    NIO_OP_ALT_SCAN = 6,
    NIO_OP_NONE = 7, // a fresh nio: refused at submission until set
};
#define NIO_OP_COUNT 7

// nio flags.
#define NIO_F_SCAN 0x2u
#define NIO_F_SKIP_RECON_SLICES 0x4u
#define NIO_F_NO_PARTIAL_ERASE 0x8u
#define NIO_F_NO_DIRECT_MAP 0x10u
#define NIO_F_SKIP_BB_REASON5 0x20u
#define NIO_F_PCI_SCATTERED 0x40u
#define NIO_F_DATA_ATTR 0x80u
#define NIO_F_USE_IOU_DMA_BUF 0x100u
#define NIO_F_HIPRI 0x200u
#define NIO_F_COUNT_BYTES 0x400u
#define NIO_F_USB_IOUS 0x800u
#define NIO_F_FORCE_WAKE 0x1000u
#define NIO_F_USER_BUF 0x2000u
#define NIO_F_EU_FIXUP 0x4000u
#define NIO_F_EU_FIXUP_ONLY 0x8000u
#define NIO_F_NO_WL_CACHE 0x10000u
#define NIO_F_STAB_CHECK 0x20000u

// `estatus` bits.
#define NIO_ESTATUS_NEED_SCAN 0x1u // some iounit status was raised

// iounit flags; the low 16 bits travel into each request as its `rqf`.
#define IOU_F_ONESCH 0x1u
#define IOU_F_DW_START 0x8u
#define IOU_F_DW_WRITE 0x10u
#define IOU_F_DW_COMMIT 0x20u
#define IOU_F_DEP 0x40u
#define IOU_F_PCI_MAPPED 0x80u
#define IOU_F_SKIP_SLICE 0x100u
#define IOU_F_ALT1 0x200u
#define IOU_F_ALT2 0x400u
#define IOU_F_DOUBLE_PLANE 0x2000u
#define IOU_F_QUIET 0x100000u
#define IOU_F_NO_DATA 0x200000u
#define IOU_F_NO_NOEWT_DW 0x800000u
#define IOU_F_STAB_WRITE 0x1000000u
#define IOU_F_DW_STAGES (IOU_F_DW_START | IOU_F_DW_WRITE | IOU_F_DW_COMMIT)

// Request flags beyond the iounit's: never set by the caller, they mark the
// two requests of a sub-block-index read pair.
#define RQF_SUB_BI_FIRST 0x800u
#define RQF_SUB_BI_SECOND 0x1000u
#define RQF_IOU_MASK 0xFFFFu

// The iounit's data attribute before any sector is folded in.
#define IOU_CHKSUM_INIT 0xFFFFu

struct pci_map;

struct iodesc {
    u64 addr; // CPU, bus (IOU_F_PCI_MAPPED) or user (NIO_F_USER_BUF) address
    u64 len;
};
static_assert(sizeof(iodesc) == 16);
static_assert(offsetof(iodesc, len) == 8);

struct iounit {
    u64 p0_det_status; // byte (k << slice shift) + s: slot s of column k
    u64 p1_det_status;
    iodesc *iod;
    pci_map *dma_map; // with NIO_F_USE_IOU_DMA_BUF
    u64 offset;       // in the zone ("loff")
    u64 len;
    u32 flags; // "iouf"
    u8 iou_skip_slice_mask[2];
    u8 p0_status; // status byte (blk_status.h)
    u8 p1_status;
    u16 iou_chksum;
    u8 sw_src_cmask; // columns whose attribute was computed in software
    u8 reserved[5];
};
static_assert(sizeof(iounit) == 64);
static_assert(offsetof(iounit, p1_det_status) == 8);
static_assert(offsetof(iounit, iod) == 16);
static_assert(offsetof(iounit, dma_map) == 24);
static_assert(offsetof(iounit, offset) == 32);
static_assert(offsetof(iounit, len) == 40);
static_assert(offsetof(iounit, flags) == 48);
static_assert(offsetof(iounit, iou_skip_slice_mask) == 52);
static_assert(offsetof(iounit, p0_status) == 54);
static_assert(offsetof(iounit, p1_status) == 55);
static_assert(offsetof(iounit, iou_chksum) == 56);
static_assert(offsetof(iounit, sw_src_cmask) == 58);
static_assert(offsetof(iounit, reserved) == 59);

struct nio;
typedef void (*nio_early_done_fn)(nio *io);
typedef void (*nio_end_io_fn)(nio *io, s32 err);

// What the FTL sees; it sits inside a zio, just behind the zone handle.
struct nio {
    u32 op; // nio_op; NIO_OP_NONE until set
    u32 reserved0;
    u64 caller_ctx;
    u32 flags; // "iof"
    s32 cnt;   // iounits in use
    nio_early_done_fn early_done;
    nio_end_io_fn end_io; // none: the submission waits for the end
    u32 estatus;
    u32 reserved1;
    iounit *iou;
    ::ncxv2::iodesc *iodesc; // none when sized without iodescs
    void *priv;
    u32 total_len;
    s32 euc; // erase-unit context, -1 for none
    pci_map *dma_map;
};
static_assert(offsetof(nio, caller_ctx) == 8);
static_assert(offsetof(nio, flags) == 16);
static_assert(offsetof(nio, cnt) == 20);
static_assert(offsetof(nio, early_done) == 24);
static_assert(offsetof(nio, end_io) == 32);
static_assert(offsetof(nio, estatus) == 40);
static_assert(offsetof(nio, iou) == 48);
static_assert(offsetof(nio, iodesc) == 56);
static_assert(offsetof(nio, priv) == 64);
static_assert(offsetof(nio, total_len) == 72);
static_assert(offsetof(nio, euc) == 76);
static_assert(offsetof(nio, dma_map) == 80);
static_assert(sizeof(nio) == 88);

// Parameters of a pooled nio (ndm_get_io).
struct iorp {
    u32 op;
    u64 io_sz; // largest number of data bytes: selects the size class
    s32 num_iounits;
    s32 num_bufs;
};

// Parameters of an early nio (ndm_get_early_io).
struct early_iorp {
    u32 op;
    s32 num_iounits; // > 0
    s32 num_bufs;    // >= 0
    s32 priv_size;   // >= 0
    u32 dw_stages;   // NIO_OP_DW: bit 0 start, 1 write, 2 commit; 0 all three
};

// The requests an early nio can hold, fixed from its parameters.
s32 early_iorp_max_reqs(const early_iorp &p);

} // namespace ncxv2
