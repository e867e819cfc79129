// The read path of the block device core and the small map operations of
// namespace commands; the record a block-device command context carries
// behind its fixed fields.
#pragma once

#include "ioctx.h"

namespace ncxv3
{

struct fmm_bdev;
struct bdev_stats;
struct superbuf;

#define BD_READ_MAX_REFS 256
#define BD_LOOKUP_EMPTY 0xFF00FF00u

// In the command context's tracker room.
struct bd_io_rec {
    fmm_bdev *owner;
    s32 user_refs;
    s32 rebuild;
    u32 nsid;
    s32 nrefs;
    u32 pbn[BD_READ_MAX_REFS];
    s32 units[BD_READ_MAX_REFS];
    u64 submit_cycles;
    // the request's slot
    u64 start;
    u32 count;
    u64 start_us;
    u32 attr;
    // The request's end, once asked for (end_io_user_ref): it comes after
    // the context is back.
    s32 end_due;
    s32 end_error;
    ioctx io;
};

// What a caller that wants the mapping a read found gets per FTL block.
struct bd_lookup_rec {
    u32 nsid;
    u64 lbn;
    u32 pbn;
    u32 version;
};
static_assert(sizeof(bd_lookup_rec) == 24);

bd_io_rec *bd_io_of(superbuf *sb);
ioctx *read_ctx_tracker(superbuf *sb);

int do_read(fmm_bdev *dev, u32 nsid, bdev_stats *st, ioctx *io, u64 start, u32 count, u64 start_us,
            u32 attr);
int bio_to_nio_for_read_usb(fmm_bdev *dev, ioctx *io, u32 attr, superbuf *sb, u64 start, u32 count,
                            u64 start_us, bd_lookup_rec *lookup, u32 gflags);
void read_done(superbuf *sb, int status);
void put_map_for_read_nio(fmm_bdev *dev, superbuf *sb);
void bd_put_io(superbuf *sb, bdev_stats *st);
void put_io_user_ref(superbuf *sb);
// Drops a reference and has the request ended with `error` by whoever drops
// the last one, after the context is back: whoever the end wakes finds it
// freed.
void end_io_user_ref(superbuf *sb, int error);
void free_one_io(fmm_bdev *dev, bdev_stats *st, ioctx *io, u32 count, int error);
// Ends `slots` requests of one command (a copy of its ioctx will do) with
// the write statistics.
void free_ios(fmm_bdev *dev, bdev_stats *st, ioctx *io, u32 count, u64 slots, int error);
void free_bio(fmm_bdev *dev, bdev_stats *st, superbuf *sb, int error);
int do_cond_update_attr(fmm_bdev *dev, u32 nsid, u64 lbn, u32 pbn, u32 seq, u64 ec, u32 attr);
int do_delete_map(fmm_bdev *dev, u32 nsid, u64 lbn, u32 count);
int do_lookup_map(fmm_bdev *dev, u32 nsid, u64 lbn, u32 *pbn);
// A read context the bad-block handler repaired: its references released
// and its request ended with `rc` (the command contexts' resubmission).
void read_nio_resubmitted(superbuf *sb, int rc);

} // namespace ncxv3
