// Mirrored (RAID1) metadata I/O of a zone over `nio`: a write block holds
// `copies` copies of one buffer, each copy on its own run of column pairs,
// so that losing a column loses at most one copy. The data stripes of the
// write block (its stripes less the ECC ones) are cut column-pair-wise:
// copy i owns the i-th `chunk` bytes of every data stripe, and its bytes
// run through those chunks stripe after stripe.
#pragma once

#include "nio.h"
#include "qftl_btu.h"

namespace ncxv3
{

#define RAID1_EUC_SEGH 0xB6 // word-line context tag of the segment-header area
#define RAID1_MAX_COPIES 4

struct raid1_cfg {
    zone_desc *zone;
    u32 unit, units, copies; // a copy is units x unit bytes
    u32 ncols, page;         // columns of a write block, bytes of a column per stripe
    u32 stripe, stripes;     // read block (page stripe), data stripes per write block
    u32 chunk;               // bytes of a copy in one data stripe
};

// What one mirrored read or write ended with.
struct raid1_status {
    u32 worst;    // worst block status
    u16 err_cols; // columns whose status is past a corrected error
    u16 left_out; // columns not read or written (mask, bad blocks)
    u8 col[16];   // per column, the worst status (BLK_BB for a column left
                  // out as bad; 0 for one the caller's mask left out)
};

// 0, -ENOMEM, or -EINVAL when the zone's write block (at most 8 columns)
// cannot carry `copies` copies of units x unit bytes on whole column pairs.
// The zeros are reserved and must be 0.
int raid1_config(ftl_instance *fi, raid1_cfg **out, u32 unit, u32 units, u32 copies, u32 z1,
                 u32 z2);
void raid1_free_config(raid1_cfg *cfg);

// A read nio with its own buffers (the raw write block and the copies back
// to back); -ENOMEM when they cannot be had. Put frees both.
int raid1_get_read_nio(nio **out, const raid1_cfg *cfg, ftl_instance *fi, u32 z);
void raid1_put_read_nio(nio *io);
// A write nio sized for one write block of the configuration.
int raid1_get_write_nio(nio **out, const raid1_cfg *cfg, ftl_instance *fi, u32 z);
void raid1_put_write_nio(nio *io);

// Reads the write block at `off` with every copy; *buf points at the
// copies back to back (owned by the nio, valid until its next use). 0 also
// when some copies failed (the caller checks them and `st`; a copy on a
// column that failed other than erased, or on the pool's slice under
// rebuild, comes back zeroed), -ENODATA when every column read erased,
// -ETIMEDOUT when every column pair is bad (no I/O, the copies zeroed), or
// a submission error; -EINVAL for an offset that is not a write block of
// the zone. Only synchronous reads exist. The version flag
// changes nothing on this layout; `fixup` runs the word-line fix-up of a
// partly programmed word line before the read.
int raid1_read(const raid1_cfg *cfg, ftl_instance *fi, nio *io, u64 off, u32 z, int sync,
               void **buf, raid1_status *st, u32 one, int version, int fixup);

// Writes `len` (= units x unit) bytes of `buf` as every copy into the write
// block at `off`, leaving out the column pairs of `mask` and of the block's
// bad columns: 0, -ETIMEDOUT (bad block), -EIO, -EINVAL for a wrong length
// or nothing left to write on, or a submission error.
int raid1_write(const raid1_cfg *cfg, ftl_instance *fi, nio *io, u64 off, const void *buf, u32 len,
                int sync, raid1_status *st, u16 mask);

} // namespace ncxv3
