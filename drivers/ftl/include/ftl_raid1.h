// Mirrored (RAID1) metadata I/O of a zone over `nio`. Every row (read
// block) of a write buffer's data share carries `copies` adjacent copies of
// one piece of the caller's data, copy c on slices c x (S / copies) to
// (c + 1) x (S / copies) - 1, so that a failing slice costs one copy. The
// caller picks among the copies by their own check.
#pragma once

#include "nio.h"
#include "qftl_btu.h"

namespace ncxv3
{

#define RAID1_EUC_SEGH 0xB6 // word-line context tag of the segment-header area
#define RAID1_MAX_COPIES 4

typedef void (*raid1_read_cb_fn)(nio *io, void *buf, u8 status, void *priv);
typedef void (*raid1_write_cb_fn)(nio *io, int result, void *priv);

// One kind of mirrored metadata; read-only once made.
struct raid1_cfg {
    ftl_instance *fi;
    raid1_read_cb_fn raid1_read_cb;   // asynchronous reads; null for synchronous users
    raid1_write_cb_fn raid1_write_cb; // asynchronous writes
    u32 unit_size;
    u32 unit_count;
    u32 copies;
    u32 unit_copies; // unit size x copies
    u32 total;       // unit size x unit count x copies: a multiple of the data share
    u32 piece;       // bytes of one copy in one row
};

// The front of every nio's private area made here; the caller's own
// area follows (raid1_priv).
struct raid1_nio_header {
    raid1_cfg *cfg;
    u8 *bounce; // reads only
    u64 bounce_size;
    u32 rebuild_aware;
    u32 quiet;
    u32 flags;
    u32 left_out; // columns a read skipped as bad: their copies are zeroed
};

// 0 and the record, -ENOMEM, or -EINVAL when the geometry does not fit
// (the out pointer is then null). A unit size or count of 0 is a caller bug.
int raid1_config(ftl_instance *fi, raid1_cfg **out, u32 unit_size, u32 unit_count, u32 copies,
                 raid1_read_cb_fn rd, raid1_write_cb_fn wr);
void raid1_free_config(raid1_cfg *cfg);

// A write nio for one full write of the configuration, with `priv_size`
// bytes of the caller's; the scheduler's error unchanged.
int raid1_get_write_nio(nio **out, raid1_cfg *cfg, ftl_instance *fi, u32 priv_size);
void raid1_put_write_nio(nio *io);
// A read nio with its bounce buffer (page pool); -ENOMEM when the buffer
// cannot be had. Put frees both.
int raid1_get_read_nio(nio **out, raid1_cfg *cfg, ftl_instance *fi, u32 priv_size);
void raid1_put_read_nio(nio *io);
void *raid1_priv(nio *io);

// Writes every copy of `len` (= unit size x unit count) bytes at `off`.
// A nonzero `skip` (slice mask, widened to its column pair) writes one copy
// fewer, leaving that pair out. Synchronous: the scheduler's result, its low
// byte in *status. Asynchronous: 0, the write callback follows; a refused
// submission is returned and no callback comes.
int raid1_write(raid1_cfg *cfg, ftl_instance *fi, nio *io, u64 off, const void *data, u32 len,
                int sync, u8 *status, u16 skip);

// Reads every copy of unit `unit` (or of the whole configuration when the
// zone keeps parity read blocks and there are several units) into the
// bounce buffer, copy c at c x region size. Copies on slices that failed or
// are being rebuilt come back zeroed; an erase block the bad-block unit
// calls bad is not read unless `quiet` (or a rebuild runs): its buffer is
// zero-filled. Synchronous: 0 (also for -EIO: the status tells), -ENODATA
// for an erased block, or another error; *buf and *status are set.
// Asynchronous: 0, the read callback follows.
int raid1_read(raid1_cfg *cfg, ftl_instance *fi, nio *io, u64 off, u32 unit, int sync, void **buf,
               u8 *status, int rebuild_aware, int quiet, int fixup);

// 1 when a unit of the nio failed on more than one column (mirroring
// cannot cover it), else 0.
int raid1_is_multi_slice_error(nio *io);
// The worst status of a finished read; zeroes the copies not to trust.
int raid1_process_read(raid1_cfg *cfg, nio *io, int result, int quiet);

void raid1_read_done(nio *io, int result);
void raid1_write_done(nio *io, int result);

} // namespace ncxv3
