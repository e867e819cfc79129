// The I/O tracker through which every path of the block device core sees a
// request: a bio (type 7) or a namespace command built inside the driver
// (type 8), with the command itself, its extents, memory buffers and the
// three sector bitmaps.
#pragma once

#include "plat/sync.h"
#include "plat/types.h"

namespace ncxv3
{

struct bio;
struct fmm_bdev;
struct bdev_stats;
struct ncx_cio;
struct superbuf;

#define IOCTX_BIO 7
#define IOCTX_CIO 8

// Values a type-8 tracker holds while nothing is set or parsed.
#define IOCTX_UNSET (~0ull)
#define IOCTX_NO_PARSE_OFF 0xF00Fu
#define IOCTX_NO_PARSE_MB 0xF3FFu

struct ioctx {
    union {
        void *obj;
        bio *bio_;
        ncx_cio *cio;
    };
    union {
        u32 consumed; // type 7: sectors taken of the bio's current element
        u64 kstart;   // type 8
    };
    u64 kcount;   // type 8
    u32 sect_off; // type 8: in the first memory buffer
    u32 bmap_off;
    u32 cond;
    u16 ext_idx;
    u16 mb_idx;
    u32 parse_off;
    u16 parse_mb;
    u32 type;
};
static_assert(sizeof(ioctx) == 56);

// ---- the namespace command

#define NCX_CIO_MAGIC 0xC3C3C3C3A5A5A5A5ull
#define NCX_CIO_BITS 256
#define NCX_CIO_MAX_EXT 8
#define NCX_CIO_MEM_BUFS 43 // an extent whose data lies in its memory buffers
#define NCX_CIO_KR_REC 64

enum : u32 {
    NCX_CIO_WRITE = 0,
    NCX_CIO_READ = 1,
    NCX_CIO_READ_COOKIE = 2,
    NCX_CIO_DELETE_MAP = 3,
    NCX_CIO_COND_ATTR = 4,
    NCX_CIO_KR_GET = 5,
    NCX_CIO_KR_PUT = 6,
};

// Map conditions of a write extent.
enum : u32 { IOCTX_COND_ALWAYS = 0, IOCTX_COND_MAPPED = 1, IOCTX_COND_UNMAPPED = 2 };

struct ncx_cio_mbuf {
    void *base;
    u64 off; // bytes
    u64 len; // bytes
};

struct ncx_cio_extent {
    u32 mem_kind;
    u32 mb_count;
    ncx_cio_mbuf *mb;
    u32 cookie_a, cookie_b;
    u64 cookie_c;
    u64 cond;
    u64 kstart;
    u64 kcount;
};

typedef void (*ncx_cio_done_fn)(void *data, int error);

struct ncx_cio {
    u64 magic;
    u32 two;
    u32 opcode;
    u16 bmap_len; // sectors, at most 256
    u64 requested[NCX_CIO_BITS / 64];
    u64 present[NCX_CIO_BITS / 64];
    u64 dirty[NCX_CIO_BITS / 64];
    u32 attr;
    u32 nsid;
    u32 dirty_count;
    s32 first_err;
    ncx_cio_done_fn done;
    void *done_data;
    atomic_t outstanding;
    s32 nr_ext;
    ncx_cio_extent ext[NCX_CIO_MAX_EXT];
    // Key-range get and put.
    s32 kr_sel;
    u8 kr_rec[NCX_CIO_KR_REC];
};

// ---- commands
void ncx_cio_init(ncx_cio *c, u32 nsid, u32 opcode);
int ncx_cio_submit_io(fmm_bdev *dev, ncx_cio *c);
void tsr_cio_endio(ncx_cio *c, int error);
u32 get_qftl_attr_from_quorl_attr(u32 v);

// ---- tracker set-up and references
void ioctx_init_bio(ioctx *io, bio *b);
void ioctx_tracker_init(ioctx *io, ncx_cio *c);
void ioctx_fill_from_cb(ioctx *io, void *obj, u32 type, u32 bmap_off, u64 kstart, u64 kcount,
                        u32 *attr);
void ioctx_copy(ioctx *dst, const ioctx *src);
void ioctx_hold_ref(ioctx *io);
void ioctx_drop_ref(ioctx *io);
void ioctx_endio(fmm_bdev *dev, ioctx *io, int error);
u32 ioctx_get_tracker_size(void);

// ---- queries
int ioctx_is_write(const ioctx *io);
int ioctx_is_barrier_io(const ioctx *io);
u64 ioctx_get_start_sector(const ioctx *io);
u32 ioctx_get_io_kcount(const ioctx *io);
u32 ioctx_get_io_attr(fmm_bdev *dev, const ioctx *io);
u32 ioctx_get_io_cond(fmm_bdev *dev, const ioctx *io);
int ioctx_needs_usb(fmm_bdev *dev, const ioctx *io, u64 start, u64 count);
int bio_needs_usb(fmm_bdev *dev, const bio *b, u64 start, u64 count);
int ioctx_map_split_needed(fmm_bdev *dev, const ioctx *io);
int ioctx_should_update_map(fmm_bdev *dev, ioctx *io, u32 nsid, u64 lbn, int *dirty);
int ioctx_is_usb_or_discontig_or_multiple(fmm_bdev *dev, const ioctx *io);
void *ioctx_get_cbdata(const ioctx *io);
u32 ioctx_get_cbtype(const ioctx *io);
// The bio's FTL-internal and other flag bits (0 for a command).
// A command's bitmap offset; 0 for a bio.
u32 ioctx_get_extent_start(const ioctx *io);
int ioctx_addr_len_validate(fmm_bdev *dev, const ioctx *io);
void ioctx_addr_len_dump(fmm_bdev *dev, const ioctx *io);
void ioctx_setup_usb_split(fmm_bdev *dev, ioctx *io);
u64 ioctx_bio_flags(const ioctx *io);

// ---- the data cursor
void ioctx_begin_parse(ioctx *io);
void ioctx_end_parse(ioctx *io);
// Up to `want` sectors of contiguous data at the cursor: their address in
// *data and their count in *got; the cursor moves past them. Returns the
// sectors left in the current memory element (0 at the end of the data,
// with *data null and *got 0).
int ioctx_get_current_data(ioctx *io, u32 want, void **data, void *unused, u32 *got);
void ioctx_zero_and_skip(ioctx *io, u32 sectors);
void ioctx_skip(ioctx *io, u32 sectors);
void ioctx_set_cookie(ioctx *io, u32 flag, u32 a, u64 c, u32 b);
void ioctx_mark_ksects_present(ioctx *io, u64 first, u32 count, u32 want_attr, u32 ret_attr);
void ioctx_mark_ksects_inserted(ioctx *io, u64 tracker_start, u64 first, u32 count);
void ioctx_mark_ksects_dirty(ioctx *io, u64 tracker_start, u64 first, u32 count);

// ---- splitting a command into trackers
int ioctx_get_next_tracker(fmm_bdev *dev, ioctx *cmd, ioctx *out);
int ioctx_get_map_next_tracker(fmm_bdev *dev, ioctx *io, ioctx *out, u32 *attr);

// ---- the FTL's callbacks
// What the bad-block handler hands back to resubmit a write or retry a
// read: the object it kept and where the request lay.
int ioctx_resubmit_read(superbuf *sb, ioctx *tracker);
int ioctx_resubmit_write(fmm_bdev *dev, u32 nsid, void *obj, u32 type, u32 bmap_off, u64 kstart,
                         u64 kcount);
int ioctx_read_retry(fmm_bdev *dev, u32 nsid, void *obj, u32 type, u64 kstart, u64 kcount,
                     u64 start_us, u32 attr);
// The bad-block handler's calling forms of the three (registered at the full
// bring-up), taking the values as they were queued: the read context first;
// (dev, nsid, obj, type, bitmap offset, start, count) for a write; (dev,
// nsid, obj, type, start, count, start time, attribute) for a read retry.
int ioctx_resubmit_read_cb(u64 sb, u64, u32);
int ioctx_end_read_cb(u64 sb, u64, u32);
int ioctx_resubmit_write_cb(u64 dev, u32 nsid, u64 obj, u32 type, u32 bmap_off, u64 kstart,
                            u32 kcount);
int ioctx_read_retry_cb(u64 dev, u32 nsid, u64 obj, u32 type, u64 kstart, u32 kcount,
                        u64 start_us, u32 attr);

} // namespace ncxv3
