// The sector-granular write path: writes that do not cover whole FTL
// blocks go sector by sector into open write blocks of sector-granular
// segments, each sector with a record naming the logical sector it holds,
// and the forward map gets per-sector entries.
#pragma once

#include "btu_aseg.h"
#include "plat/sched.h"
#include "sch_services.h"
#include "plat/wait.h"
#include "proc_reg.h"

namespace ncxv3
{

struct fmm_bdev;
struct bdev_stats;
struct ioctx;
struct superbuf;

// Sectors one write command carries: a longer request is refused.
#define USB_MAX_SLOTS 16
#define USB_SVC_TOKENS 64
#define USB_CTX_OPEN 1u
#define USB_CTX_COMMITTED 2u
// A raided device's DMA buffers: one is attached to each open write block,
// so at most this many write blocks are open at once.
#define USB_DBUF_COUNT 64
#define USB_DBUF_FREE 0xDEADBEEFu
#define USB_DBUF_ATTACHED 1u

struct usb_dbuf {
    ndm_pci_map map[2]; // per plane, W - H bytes
    usb_dbuf *next;     // towards the head of the free queue
    u32 state;
    s32 id;
};

// The free buffers, first in first out: put back at the head, taken at the
// tail.
struct usb_dbuf_pool {
    usb_dbuf *ents;
    usb_dbuf *head, *tail;
    s32 free_count;
    u32 gen;    // buffers given back so far
    u32 planes; // mappings each entry holds
    u32 len;    // bytes each mapping holds
    semaphore sem;
    wait_queue_head_t wq;
};

struct usb_plane {
    u64 open_off;     // byte address of the plane's write block
    u64 cur_off;      // byte address of the next free sector
    u32 bad_col_mask; // columns that take no sector
    u32 bbr_mask;     // the write block's bad-column word
    u32 ksect_in_wb;
    u32 ksect_left;
    u32 hsect_in_wb;
};

struct usb_ctx {
    alloc_pool_set alloc_rec;
    s32 planes;
    usb_plane plane[2];
    // Wide enough for every sector two planes hold.
    u32 sect_alloc;
    u32 sect_submitted; // atomic
    u32 state;
    s32 ctx_no;
    semaphore sem;
    wait_queue_head_t wq;
    usb_dbuf *dbuf; // attached while open, on a raided device
};

// Device-wide state of the path (null while the device has no full FTL).
struct usb_state {
    u32 count;
    u32 next; // round-robin cursor
    usb_ctx *ctx;
    u64 svc_map; // free service tokens
    spinlock_t svc_lock;
    wait_queue_head_t svc_wq;
    // Credit controllers: user writes and sector-table entries; 0 none.
    int rl_user, rl_sect;
    u32 wb_blk_shift;
    u64 usb_sect_alloc, usb_sect_written, usb_forced_commits, usb_forced_commit_retries,
        usb_forced_commit_pad, usb_nofit_pad;
    ncxcommon::proc_reg reg; // "dw_usb", while the contexts exist
    usb_dbuf_pool dbufs;     // a raided device's only (ents null otherwise)
};

// Sets up and tears down the contexts (full bring-up and its undo).
int bdev_usb_init(fmm_bdev *dev);
void bdev_usb_deinit(fmm_bdev *dev);
// A raided device's DMA buffers: made with the contexts, taken by each
// write block opened, given back when its commit completes.
int usb_dbuf_init(fmm_bdev *dev, usb_dbuf_pool *pool, u32 planes, u32 len);
// Waits until every buffer is back, then unmaps and frees them.
void usb_dbuf_deinit(fmm_bdev *dev, usb_dbuf_pool *pool);
// Takes a free buffer, waiting for one (`self`, the context it is for, or
// null: while none is free, other open write blocks are committed).
usb_dbuf *usb_dbuf_alloc(fmm_bdev *dev, usb_ctx *self);
void usb_dbuf_free(fmm_bdev *dev, usb_dbuf *d);
// Waits until every open and commit command has completed.
void usb_wait_service_idle(fmm_bdev *dev);

int do_usb_write(fmm_bdev *dev, u32 nsid, bdev_stats *st, ioctx *io, u64 start, u32 sectors,
                 u64 stamp, u32 attr, int resubmit);
int usb_force_commit(fmm_bdev *dev, u32 pool, int all, int nowait);
// The listing of register "dw_usb".
int bdev_dw_usb_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);

} // namespace ncxv3
