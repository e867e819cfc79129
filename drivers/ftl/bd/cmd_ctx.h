// Command contexts: the FTL's record of one superbuffer request, kept in the
// private area every superbuffer carries (the head's, for a chain): owner,
// type, callbacks, an optional DMA buffer, a carried partial cell, a
// reference count and the block device core's I/O-private record behind.
#pragma once

#include "ncx_dma_pool.h"
#include "pd_hw_hal.h"
#include "plat/wait.h"
#include "sb_mgmt.h"

namespace ncxcommon
{
struct debugctrl;
}

namespace ncxv3
{

struct ftl_instance;
struct zone_desc;

#define CMD_CTX_TRACKER_ROOM 3304
#define CMD_CTX_MAX_IO 0xD000u
#define CMD_CTX_META_REC 128
// A request the FTL issues through the block device itself.
#define CMD_CTX_BIO_FTL_INTERNAL (1u << 16)

// Allocation classes (also the owner tag).
#define CMD_CTX_RD 0x400u
#define CMD_CTX_RD_DMA 0x1000u
#define CMD_CTX_WR 0x2000u
#define CMD_CTX_WR2 0x4000u
#define CMD_CTX_RD_CHAIN 0x8000u
#define CMD_CTX_WR_CHAIN 0x10000u
// Owner tags of the raw write-buffer operations.
#define CMD_CTX_TAG_DW_OPEN 256u
#define CMD_CTX_TAG_DW_COMMIT 512u
#define CMD_CTX_TAG_DW_WRITE 1024u
#define CMD_CTX_TAG_RAW_RD 0x4000u
#define CMD_CTX_TAG_ERASE 0x20000u

// Context types with a meaning here.
#define CMD_CTX_T_WRITE 1
#define CMD_CTX_T_RAW_WRITE 3
#define CMD_CTX_T_ERASE 5

// The block device as the command contexts see it: the block device core
// embeds one and hands it in.
struct cmd_ctx_dev {
    zone_desc *zone;
    ftl_instance *fi;
    ncxcommon::debugctrl *dbg;
    u32 max_io;         // set by init_cmd_ctx
    u32 hw_sector_size; // bytes
    u32 stripe_ratio;
    u32 msg_cats; // categories printed besides the ring (bit 2: read retry)
    s64 nio_freed;
    // "raw reads (cur, total, iosz)" and their times
    s64 raw_rd_cur, raw_rd_total, raw_rd_iosz;
    u64 raw_rd_cycles, raw_rd_calls;
};

// A run of the GC's DMA buffer: zone offsets [first, first + len) sit at
// buf_off in it.
struct cmd_ctx_run {
    u64 first;
    u64 buf_off;
    u64 len;
};

struct cmd_ctx_split {
    u64 first_sector;
    u32 count;
    u32 a;
    u64 b;
};

// The block device core's record behind the fixed fields.
struct cmd_ctx_io_priv {
    cmd_ctx_dev *bdev;
    u64 start_cycles;
    u64 submit_cycles;
    cmd_ctx_split split;
    u64 value; // handed to the bad-block handler with a read retry
    // The flag word of the request's bio (the tracker's, once it holds one).
    u32 bio_flags;
    alignas(8) u8 tracker[CMD_CTX_TRACKER_ROOM];
};

typedef void (*cmd_ctx_cb_fn)(superbuf *sb, int status);

struct cmd_ctx {
    u64 priv;
    s32 user_bytes;
    s32 type;
    s32 cmd_flags;
    s32 tracker;
    void *dma_buf;
    u64 dma_addr;
    dma_pool_obj *dma_obj;
    cmd_ctx_cb_fn final_cb;
    cmd_ctx_cb_fn early_cb;
    cmd_ctx_run *dma_desc;
    zone_desc *zone;
    s32 meta_records;
    // The partial cell the write-buffer layout carries between requests.
    u32 prev_col, prev_slot, prev_wb;
    const u32 *prev_cell;
    s32 refs;
    // The synchronous handshake with the completion.
    wait_queue_head_t wq;
    s32 done, sync, waiters, result;
    s32 read_retry; // the read asks for a retry rather than RAID recovery
    // The instance whose layout generates into this context.
    ftl_instance *fi;
    cmd_ctx_io_priv io;
};
static_assert(sizeof(cmd_ctx) <= PDH_SB_COMPANION_SIZE);

static inline cmd_ctx *cmd_ctx_of(superbuf *sb)
{
    return static_cast<cmd_ctx *>(sb_companion(sb));
}

// The diagnostic setting: bits 0 and 3 cut the card's power at a delayed
// write's failed program (a test of what survives).
extern int power_down_sim;

// ---- allocation and release
int alloc_cmd_ctx(zone_desc *zone, u32 tag, superbuf **out);
int alloc_cmd_ctx_tracker(zone_desc *zone, superbuf **out, u32 len, int raid, u32 cls);
int alloc_cmd_ctx_gc(zone_desc *zone, superbuf **out, u32 len, int raid);
void put_cmd_ctx(superbuf *sb, int ignored);
void cmd_ctx_clear(zone_desc *zone, superbuf *sb, int arg);
void cmd_ctx_init(superbuf *sb, int type, int cmd_flags, cmd_ctx_cb_fn final_cb,
                  cmd_ctx_cb_fn early_cb);
int init_cmd_ctx(cmd_ctx_dev *bdev);

// ---- accessors
void *to_io_priv(superbuf *sb);
void *to_priv(superbuf *sb);
void cmd_ctx_set_user_bytes(superbuf *sb, int bytes);
void cmd_ctx_set_priv(superbuf *sb, u64 v);
void cmd_ctx_inc_priv(superbuf *sb);
u64 cmd_ctx_get_priv(superbuf *sb);
void cmd_ctx_set_dma_desc(superbuf *sb, cmd_ctx_run *run);
// The layout's carried cell (column, slot, write block).
const u32 *get_prev_cell(cmd_ctx *cc, superbuf *sb, u32 *col, u32 *slot, u32 *wb);
void put_prev_cell(cmd_ctx *cc, superbuf *sb, u32 col, u32 slot, u32 wb, const u32 *cell);
void free_prev_cell(cmd_ctx *cc, superbuf *sb);
u32 cmd_ctx_has_errors(superbuf *sb);
void cmd_ctx_dump(const char *msg, superbuf *sb);

// ---- submission and completion
int cmd_ctx_submit(superbuf *sb, int io_flag, int wake, int *submitted);
// Gives back the members at the end of a chain that no command reached (a
// chain sized for a whole write block that the layout filled only in
// part); the scheduler submits every member it is handed.
void cmd_ctx_trim_chain(superbuf *sb);
void ftl_generic_cb(superbuf *sb, void *data, int nerrs);
int cmd_ctx_get_read_status(superbuf *sb, int status, u32 *nerrs, int *retry);
// The release a holder of a read's references does: the last one puts the
// context back and counts it freed.
void cmd_ctx_put_ref(superbuf *sb);
int resubmit_read_nio(superbuf *sb, void *tracker);
// Ends a read whose resubmission will never run with -EIO.
int end_read_nio(superbuf *sb);
int cmd_ctx_add_blocks_for_realign(cmd_ctx_dev *bdev, superbuf *sb);
// A failed write's realign, taken from its command before the command goes
// back and queued later: `planes` 0 when there is nothing to realign.
struct cmd_ctx_realign {
    u32 pbn, planes, status, type;
};
int cmd_ctx_get_realign(cmd_ctx_dev *bdev, superbuf *sb, cmd_ctx_realign *out);
int cmd_ctx_queue_realign(cmd_ctx_dev *bdev, const cmd_ctx_realign *rl);
int bdev_add_blocks_for_realign(cmd_ctx_dev *bdev, superbuf *sb);
void raw_rd_done(superbuf *sb, int status);
void raw_dw_early_done(superbuf *sb, int status);

// ---- generators
int cmd_ctx_gen_open(superbuf *sb, u64 off, int ignored, int planes, const u16 *plane_vals,
                     int ctx_type);
int cmd_ctx_gen_commit(superbuf *sb, u64 off, int ignored, int planes, const u16 *plane_vals,
                       int ctx_type);
struct wbl_eb_view;
void cmd_ctx_gen_read_gc(ftl_instance *fi, superbuf *sb, u32 *counter, u32 pbn, u64 first_index,
                         u64 dma, u64 data);
// The GC's program of FTL block `pbn` whose data sits at zone offset `off`
// of the context's DMA descriptor run.
int cmd_ctx_gen_write_gc(ftl_instance *fi, superbuf *sb, u32 pbn, u64 first_index,
                         wbl_eb_view *view, u64 off, int planes);
void cmd_ctx_gen_write_wb_gc(ftl_instance *fi, superbuf *sb, u32 pbn, int planes);
int cmd_ctx_gen_read_usb_gc(superbuf *sb, zone_desc *zone, u64 off, u64 b, u32 len, int ignored,
                            u64 bus, void *buf);
int cmd_ctx_gen_usb_meta(superbuf *sb, u64 off, u64 mirror_off, u32 len2, const void *rec,
                         int mirror, int planes, u32 failed_cols);

// Tracker-driven generators: the data comes from the tracker's cursor.
struct ioctx;
// A host read of `units` sectors of FTL block `pbn` after `skip`; `next` is
// the request's next block when the layout may merge into it.
int cmd_ctx_gen_read(superbuf *sb, ioctx *io, u32 pbn, u32 next, u32 skip, u32 units, u32 version,
                     u32 gflags, u32 blk_index, u64 first_sector);
// A sector-granular read of `sectors` at zone byte offset `off`.
int cmd_ctx_gen_read_usb(superbuf *sb, ioctx *io, u64 off, u32 sectors, u64 value);
// A sector-granular delayed write of one sector of the tracker's data at
// zone byte offset `off` (and at `mirror_off` with `mirror`), carrying
// `value`.
int cmd_ctx_gen_usb_dw(superbuf *sb, ioctx *io, u64 off, u64 mirror_off, int mirror, int planes,
                       const void *dbuf, u32 unused, u64 value);
// Delayed-write program of FTL block `pbn` of the erase block `view`
// shows, with the plane flag of `planes`.
int cmd_ctx_gen_dw(superbuf *sb, wbl_eb_view *view, u32 pbn, ioctx *io, int planes,
                   u64 first_index);

// ---- raw write-buffer operations (synchronous)
int cmd_ctx_erase_eb(cmd_ctx_dev *bdev, int ignored, u64 off, int ignored2);
int cmd_ctx_rd_wb(cmd_ctx_dev *bdev, u32 len, u64 off, void *buf, u32 flags, u32 *err_mask);
int cmd_ctx_wr_wb(cmd_ctx_dev *bdev, u32 len, u64 off, const void *data, u32 flags);
int do_dw_write(cmd_ctx_dev *bdev, u32 len, u64 off, const void *data, u32 flags);

// ---- hooks the I/O paths call
void cmd_ctx_update_raid55(superbuf *sb);
void cmd_ctx_gen_dpp(superbuf *sb);
void cmd_ctx_gen_raid15(superbuf *sb);
void cmd_ctx_gen_usb_raid(superbuf *sb);
void cmd_ctx_tag_io_dpp(superbuf *sb);
void cmd_ctx_set_io_flags(superbuf *sb, u32 flags);
void bdev_send_bios_for_resubmission_and_free_nio(superbuf *sb);
int cmd_ctx_need_partial_submit_for_poll_rq(superbuf *sb);
int bdev_check_for_resubmission(superbuf *sb);
void bdev_mark_pools_blocked_and_update_stats(superbuf *sb);

} // namespace ncxv3
