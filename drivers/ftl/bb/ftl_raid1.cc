// Mirrored metadata I/O over nio (ftl_raid1.h): the descriptors of a write
// point straight at the caller's pieces, a read lands in the nio's bounce
// buffer, copy after copy.
#include "ftl_raid1.h"

#include <cstring>

#include "blk_status.h"
#include "btu_segh.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "ndm_api.h"
#include "tsr_malloc.h"

namespace ncxv3
{

using ncxcommon::tsr_alloc_vmkp;
using ncxcommon::tsr_free_vmkp;

namespace
{

// Scheduler nio flags set here (their meaning is the scheduler's).
constexpr u32 NIO_F_R1_SKIP_BB = 0x2; // reads leave bad column pairs out
// raid1_read sets or clears this on each call, since a nio can be used for several reads and the
// zone's state may change between them.
constexpr u32 NIO_F_R1_REBUILD = 0x4;
constexpr u32 NIO_F_R1 = 0x10;

// A visible filler until raid1_write or raid1_read stores the real offset in the units it uses.
constexpr u64 OFF_PLACEHOLDER = 0xDEADBEEFull;

// Payload bytes of one write buffer. raid1_config refuses wb_size <= wb_hdr_size before it calls
// this, so the subtraction cannot wrap for an accepted configuration.
u32 data_share(const ftl_instance *fi)
{
    return fi->wb_size - fi->wb_hdr_size;
}

bool has_parity(const ftl_instance *fi)
{
    return fi->wb_hdr_rbs != 0;
}

// Rounded up to 16 so that the caller's private area behind the header starts at an aligned
// distance: a 41-byte header would take 48.
u32 hdr_bytes()
{
    return (u32)((sizeof(raid1_nio_header) + 15) & ~size_t{15});
}

raid1_nio_header *hdr_of(nio *io)
{
    return static_cast<raid1_nio_header *>(io->priv);
}

// Widens each set bit to its even/odd column pair. For m = 0x4 the left shift adds 0x8, and for m
// = 0x8 the right shift adds 0x4, so both give 0xC.
u16 pairs_of(u32 m)
{
    return (u16)(m | (m >> 1 & 0x5555) | (m << 1 & 0xAAAA));
}

// The write buffers from `off` on lie inside the zone.
bool wbs_ok(const ftl_instance *fi, u64 off, u32 n)
{
    // The test off < device_size comes before the subtraction, which would otherwise wrap. The
    // product is taken in 64 bits for the same reason.
    return off % fi->wb_size == 0 && off < fi->device_size &&
           (u64)n * fi->wb_size <= fi->device_size - off;
}

bool rebuilding(const ftl_instance *fi)
{
    return __atomic_load_n(&fi->state, __ATOMIC_RELAXED) & FTL_ST_REBUILD;
}

// Region of a read: whole configuration or one unit.
bool whole_read(const raid1_cfg *cfg)
{
    // raid1_get_read_nio sizes the nio by this answer and raid1_read lays it out by the same one,
    // so both must keep using this helper.
    return has_parity(cfg->fi) && cfg->unit_count > 1;
}

// Divides evenly because raid1_config demands it. With 8 slices and 2 copies the result is 4, so
// copy 1 sits on columns 4 to 7.
u32 slices_per_copy(const raid1_cfg *cfg)
{
    return cfg->fi->slices / cfg->copies;
}

void zero_copy(iounit *u, u32 copy)
{
    iodesc *d = &u->iodesc[copy];
    if (d->buf && d->len) memset(reinterpret_cast<void *>(d->buf), 0, d->len);
}

// Clears each copy that shares at least one column with `cols`. With 4 slices per copy, cols =
// 0x20 misses copy 0 (0x20 & 0xF is 0) and hits copy 1 (0x20 >> 4 is 2). The copy's whole piece in
// this unit goes, not just the bad column's part.
void zero_copies_on(const raid1_cfg *cfg, iounit *u, u32 cols)
{
    const u32 per = slices_per_copy(cfg);
    for (u32 c = 0; c < cfg->copies; c++)
        if (cols >> (c * per) & ((1u << per) - 1)) zero_copy(u, c);
}

// Columns of a unit whose status is neither clean nor corrected, both planes.
u32 failed_cols(const iounit *u)
{
    u32 m = 0;
    for (u32 c = 0; c < 8; c++)
        if (u->col_status[c] > BLK_CE || u->col_status[8 + c] > BLK_CE) m |= 1u << c;
    return m;
}

// Copies that columns `cols` touch.
u32 copies_hit(const raid1_cfg *cfg, u32 cols)
{
    // Two bad columns inside one copy count once: with 4 slices per copy, 0x03 gives 1 while 0x11
    // gives 2.
    const u32 per = slices_per_copy(cfg);
    u32 n = 0;
    for (u32 c = 0; c < cfg->copies; c++)
        n += (cols >> (c * per) & ((1u << per) - 1)) != 0;
    return n;
}

// The larger of the two masked plane statuses, so one failed plane is enough to fail the unit.
u32 unit_status(const iounit *u)
{
    const u32 a = u->status[0] & IOU_ST_MASK, b = u->status[1] & IOU_ST_MASK;
    return a > b ? a : b;
}

// A unit failure that mirroring cannot cover: more than one copy hit, or
// no column named.
bool multi_slice(const raid1_cfg *cfg, const iounit *u)
{
    // Named columns decide when there are any. The unit status matters just for a unit whose
    // columns all look good.
    const u32 f = failed_cols(u);
    return f ? copies_hit(cfg, f) > 1 : unit_status(u) > BLK_CE;
}

// Clears what an earlier request left behind. It walks io->cnt units, so raid1_read must store the
// new count before calling it.
void reset_units(nio *io)
{
    for (s32 i = 0; i < io->cnt; i++) {
        iounit *u = &io->iounits[i];
        memset(u->col_status, 0, sizeof(u->col_status));
        u->status[0] = u->status[1] = 0;
    }
    io->worst_status = BLK_SUCCESS;
}

// What a finished read hands on: columns skipped as bad never carry a
// copy (the scheduler leaves stale bytes there), then the verdict.
u8 read_status(nio *io, int result)
{
    raid1_nio_header *h = hdr_of(io);
    raid1_cfg *cfg = h->cfg;
    // This comes before the verdict and does not depend on it: a skipped column may report no
    // error at all. With -ENODATA the buffer is left as it is.
    if (h->left_out && result != -ENODATA)
        for (s32 i = 0; i < io->cnt; i++)
            zero_copies_on(cfg, &io->iounits[i], h->left_out);
    // A clean read returns 0 without a walk over its units. During a rebuild, a caller that asked
    // for it gets the walk even then, because raid1_process_read also clears the copy on the
    // failing slice.
    if (result || ndm_is_blkstatus_scan_needed(io) || (rebuilding(cfg->fi) && h->rebuild_aware))
        return (u8)raid1_process_read(cfg, io, result, (int)h->quiet);
    return 0;
}

// The header and `n` units of `len` bytes, each with its run of `per`
// descriptors; offsets come with each request.
void prep_nio(nio *io, u32 op, raid1_cfg *cfg, u8 *buf, u64 size, u32 n, u32 len, u32 per)
{
    *hdr_of(io) = {cfg, buf, size, 0, 0, 0, 0};
    io->opcode = op;
    io->callback = nullptr;
    io->flags = 0;
    io->cnt = (s32)n;
    for (u32 i = 0; i < n; i++) {
        iounit *u = &io->iounits[i];
        u->len = len;
        u->offset = OFF_PLACEHOLDER;
        // The descriptors form one array cut into equal runs: with per = 2, unit 3 starts at
        // descriptor 6.
        u->iodesc = &io->iodescs[i * per];
    }
}

} // namespace

// Checks the geometry once, so that the other functions can divide without remainders. On success
// the caller owns *out and gives it to raid1_free_config; on failure with a non-null `out`, *out
// is null.
int raid1_config(ftl_instance *fi, raid1_cfg **out, u32 unit_size, u32 unit_count, u32 copies,
                 raid1_read_cb_fn rd, raid1_write_cb_fn wr)
{
    FMM_ASSERT(unit_size && unit_count);
    if (!out) return -EINVAL;
    *out = nullptr;
    if (!fi || !fi->rb_size || !fi->slices || fi->wb_size <= fi->wb_hdr_size) return -EINVAL;
    const u32 S = fi->slices;
    const u64 D = data_share(fi), uu = (u64)unit_size * unit_count;
    if (!copies || S < copies || S % copies || copies > RAID1_MAX_COPIES) return -EINVAL;
    // All copies together must fill whole write buffers, and one copy must be a multiple or a
    // divisor of a buffer's payload. The last test keeps the total within the u32 it is stored in.
    if (uu * copies % D || (uu % D && D % uu) || uu * copies > 0xFFFFFFFFull) return -EINVAL;
    // Rows of whole pieces, and each unit on whole rows.
    if (D % fi->rb_size || fi->rb_size % copies) return -EINVAL;
    auto *c = static_cast<raid1_cfg *>(kzalloc(sizeof(raid1_cfg), GFP_KERNEL));
    if (!c) return -ENOMEM;
    *c = {fi,
          rd,
          wr,
          unit_size,
          unit_count,
          copies,
          unit_size * copies,
          (u32)(uu * copies),
          fi->rb_size / copies};
    *out = c;
    return 0;
}

// Nios prepared with this configuration keep a pointer to it and their completions read it, so it
// must outlive any request in flight.
void raid1_free_config(raid1_cfg *cfg)
{
    kfree(cfg);
}

// The caller's priv_size bytes, which both get functions reserve behind the header.
void *raid1_priv(nio *io)
{
    return static_cast<u8 *>(io->priv) + hdr_bytes();
}

// One unit per write buffer, with a descriptor for each copy of each row. There is no bounce
// buffer, so such a nio goes back through raid1_put_write_nio; the read counterpart asserts that a
// bounce buffer exists.
int raid1_get_write_nio(nio **out, raid1_cfg *cfg, ftl_instance *fi, u32 priv_size)
{
    *out = nullptr;
    const u32 D = data_share(fi), n = cfg->total / D, per = D / cfg->piece;
    iorp rp{};
    rp.op = NIO_NOEWT_WRITE;
    rp.num_iounits = (s32)n;
    rp.num_bufs = (s32)(n * per);
    rp.priv_sz = (s32)(hdr_bytes() + priv_size);
    nio *io = nullptr;
    if (int rc = ndm_get_early_io(fi->zone, &rp, &io)) return rc;
    prep_nio(io, NIO_NOEWT_WRITE, cfg, nullptr, 0, n, D, per);
    io->flags |= NIO_F_R1;
    *out = io;
    return 0;
}

void raid1_put_write_nio(nio *io)
{
    if (io) ndm_put_early_io(io);
}

int raid1_get_read_nio(nio **out, raid1_cfg *cfg, ftl_instance *fi, u32 priv_size)
{
    *out = nullptr;
    const u32 R = fi->rb_size, D = data_share(fi);
    // Bytes to read with all copies counted: everything if the whole configuration is read at
    // once, else one unit's copies.
    const u32 T = whole_read(cfg) ? cfg->total : cfg->unit_copies;
    // A region smaller than rb_size still needs one unit, hence the rounding up. `per` equals the
    // number of copies, since a piece is rb_size / copies.
    const u32 units = (T + R - 1) / R, per = R / cfg->piece;
    iorp rp{};
    rp.op = NIO_READ;
    rp.num_iounits = (s32)units;
    rp.num_bufs = (s32)((T + cfg->piece - 1) / cfg->piece);
    rp.priv_sz = (s32)(hdr_bytes() + priv_size);
    nio *io = nullptr;
    if (int rc = ndm_get_early_io(fi->zone, &rp, &io)) return rc;
    u64 size = cfg->unit_copies;
    if (whole_read(cfg))
        size = cfg->total;
    else if (has_parity(fi))
        size += (u64)fi->wb_hdr_size * (cfg->unit_copies / D);
    u8 *buf = static_cast<u8 *>(tsr_alloc_vmkp((size_t)size));
    if (!buf) {
        // The nio was already taken, so it has to go back when the bounce buffer cannot be had.
        ndm_put_early_io(io);
        return -ENOMEM;
    }
    prep_nio(io, NIO_READ, cfg, buf, size, units, R < T ? R : T, per);
    io->flags |= NIO_F_R1_SKIP_BB | NIO_F_R1;
    *out = io;
    return 0;
}

// Accepts null. The header that holds the bounce pointer and size lives inside the nio, so the
// buffer must be freed before the nio is put back.
void raid1_put_read_nio(nio *io)
{
    if (!io) return;
    raid1_nio_header *h = hdr_of(io);
    FMM_ASSERT(h->bounce);
    tsr_free_vmkp(h->bounce, (size_t)h->bounce_size);
    h->bounce = nullptr;
    ndm_put_early_io(io);
}

// `data` holds one copy, and the descriptors of all copies point into it. In the asynchronous case
// it must therefore stay valid until raid1_write_done runs.
int raid1_write(raid1_cfg *cfg, ftl_instance *fi, nio *io, u64 off, const void *data, u32 len,
                int sync, u8 *status, u16 skip)
{
    if (len != cfg->unit_size * cfg->unit_count) return -EINVAL;
    const u32 S = fi->slices, W = fi->wb_size, D = data_share(fi), R = fi->rb_size;
    const u32 n = cfg->total / D, rows = D / R;
    if (!wbs_ok(fi, off, n)) return -EINVAL;
    // One copy fewer fits only when a copy is exactly the column pair left
    // out; anything wider would leave the scheduler short of data.
    const u16 pairs = skip ? pairs_of(skip) : 0;
    if (skip &&
        (slices_per_copy(cfg) != 2 || __builtin_popcount(pairs) != 2 || pairs >> (S < 16 ? S : 16)))
        return -EINVAL;
    const u32 eff = skip ? cfg->copies - 1 : cfg->copies;
    const u8 *src = static_cast<const u8 *>(data);
    u64 placed = 0;
    for (u32 i = 0; i < n; i++) {
        iounit *u = &io->iounits[i];
        u->offset = off + (u64)i * W;
        iodesc *d = u->iodesc;
        for (u32 k = 0; k < rows; k++) {
            // Each unit consumes D / copies source bytes and each row one piece. With D = 8192, R
            // = 4096 and 2 copies, unit 1, row 1 starts at 4096 + 2048 = 6144.
            const u8 *p = src + (size_t)i * (D / cfg->copies) + (size_t)k * cfg->piece;
            for (u32 c = 0; c < eff; c++)
                *d++ = {reinterpret_cast<u64>(p), cfg->piece};
            FMM_ASSERT((eff + (skip ? 1 : 0)) * cfg->piece == R);
            placed += cfg->piece;
        }
        u->flags = skip ? IOU_F_SKIP_SLICES : 0;
        // One pair out of S / 2 drops out. With S = 8 and D = 8192 the length is 8192 - 2048 =
        // 6144, which matches 2 rows of 3 pieces of 1024 bytes.
        u->len = skip ? D - D / (S / 2) : D;
        // This scheduler reads each plane's mask: the pair stays out of both.
        u->skip_slice_mask[0] = pairs;
        u->skip_slice_mask[1] = pairs;
    }
    // The rows must consume the source exactly once, however many copies are written.
    FMM_ASSERT(placed == len);
    reset_units(io);
    if (sync) {
        io->callback = nullptr;
        const int rc = ndm_submit_io(io, nullptr);
        if (status) *status = (u8)rc;
        return rc;
    }
    // From here the return value tells just whether the submission was accepted; the outcome
    // arrives in raid1_write_done.
    io->callback = raid1_write_done;
    if (status) *status = 0;
    return ndm_submit_io(io, nullptr);
}

// Fills the bounce buffer with the copies one after another and clears those that cannot be used.
// A synchronous caller gets the buffer in *buf; it still belongs to the nio and goes away with
// raid1_put_read_nio. An asynchronous caller gets it through the callback, and *buf is set to
// null.
int raid1_read(raid1_cfg *cfg, ftl_instance *fi, nio *io, u64 off, u32 unit, int sync, void **buf,
               u8 *status, int rebuild_aware, int quiet, int fixup)
{
    FMM_ASSERT(unit < cfg->unit_count);
    const u32 W = fi->wb_size, D = data_share(fi), R = fi->rb_size;
    raid1_nio_header *h = hdr_of(io);
    u32 n, rows, region;
    u64 start = 0;
    if (whole_read(cfg)) {
        n = cfg->total > D ? cfg->total / D : 1;
        rows = D / R;
        region = cfg->unit_size * cfg->unit_count;
    } else {
        rows = (D / R) / cfg->unit_count;
        n = cfg->unit_copies > D ? cfg->unit_copies / D : 1;
        region = cfg->unit_size;
        // Units lie one after another with all their copies: unit 1 of 4096 bytes in 2 copies
        // starts at 8192.
        start = (u64)unit * cfg->copies * cfg->unit_size;
    }
    if (!wbs_ok(fi, off, n)) return -EINVAL;
    const u32 state = __atomic_load_n(&fi->state, __ATOMIC_RELAXED);
    FMM_ASSERT(!fixup || ((state & FTL_ST_UNCLEAN) && (fi->feature_flags & FTL_FEAT_WLC)));
    // A degraded start reads without it: the fix-up programs.
    if (fixup && btu_wl_fixup_wanted(fi))
        io->flags |= NIO_F_EU_FIXUP;
    else
        io->flags &= ~NIO_F_EU_FIXUP;
    u8 *out = h->bounce;
    s32 idx = 0;
    u64 pieces = 0;
    for (u32 j = 0; j < n; j++)
        for (u32 r = 0; r < rows; r++) {
            FMM_ASSERT(idx < io->cnt);
            iounit *u = &io->iounits[idx++];
            u->offset = off + (u64)j * W + (u64)r * R + start;
            // Column order on the medium becomes copy order in memory. With region 4096 and piece
            // 2048, row 1 of copy 1 lands at 4096 + 2048 = 6144, so each copy ends up contiguous.
            for (u32 c = 0; c < cfg->copies; c++)
                u->iodesc[c] = {reinterpret_cast<u64>(out + (size_t)c * region +
                                                      (size_t)j * (D / cfg->copies) +
                                                      (size_t)r * cfg->piece),
                                cfg->piece};
            pieces += cfg->piece;
        }
    FMM_ASSERT(pieces == region);
    // The count must be right before reset_units and the later status walks, which all stop at
    // io->cnt.
    io->cnt = idx;
    // An asynchronous completion receives just the nio and a result, so the options of this read
    // travel in the header. A stale left_out would clear good copies, so it starts at 0.
    h->rebuild_aware = (u32)rebuild_aware;
    h->quiet = (u32)quiet;
    h->left_out = 0;
    const bool rb = rebuilding(fi);
    if (rb && rebuild_aware)
        io->flags |= NIO_F_R1_REBUILD;
    else
        io->flags &= ~NIO_F_R1_REBUILD;
    reset_units(io);
    if (buf) *buf = nullptr;
    if (status) *status = 0;

    // Rounds down to the start of the erase block: with eb_size 0x1000, offset 0x2300 gives
    // 0x2000.
    const u64 eb = off / fi->eb_size * fi->eb_size;
    bb_check_result bb{};
    const int bad = ndm_block_is_bad(fi->zone, eb, fi->eb_size, &bb);
    // A bad block is not read in this case: the caller sees zeros and status 0. The asynchronous
    // callback runs from inside this call, before it returns, so the caller must be ready for
    // that.
    if (bad > 0 && !rb && !quiet) {
        memset(h->bounce, 0, (size_t)h->bounce_size);
        if (!sync) {
            raid1_read_done(io, -EIO);
            return 0;
        }
        if (buf) *buf = h->bounce;
        return 0;
    }
    // Remembers the pairs that the scheduler leaves out, cut to the existing slices, for
    // read_status to clear. Bad column 2 of 8 gives 0xC.
    if (bad > 0 && (io->flags & NIO_F_R1_SKIP_BB))
        h->left_out = (u32)pairs_of(bb.bad_columns) & ((1u << fi->slices) - 1);

    if (!sync) {
        io->callback = raid1_read_done;
        return ndm_submit_io(io, nullptr);
    }
    io->callback = nullptr;
    int rc = ndm_submit_io(io, nullptr);
    const u8 st = read_status(io, rc);
    if (status) *status = st;
    if (buf) *buf = h->bounce;
    // -EIO becomes 0 because the status and the cleared copies already describe the damage. Other
    // errors are returned, even though *buf is set.
    return rc == -EIO ? 0 : rc;
}

// Reads the statuses of the last request, so it has to be called before the nio is used again.
int raid1_is_multi_slice_error(nio *io)
{
    const raid1_cfg *cfg = hdr_of(io)->cfg;
    for (s32 i = 0; i < io->cnt; i++)
        if (multi_slice(cfg, &io->iounits[i])) return 1;
    return 0;
}

// Clears the copies that must not be used and returns the worst unit status, 0 if nothing was
// wrong. Corrected data (BLK_CE) raises the result but is kept.
int raid1_process_read(raid1_cfg *cfg, nio *io, int result, int quiet)
{
    if (result == -ENODATA || io->cnt <= 0) return 0;
    ftl_instance *fi = cfg->fi;
    const u32 all = (1u << (fi->slices < 16 ? fi->slices : 16)) - 1;
    u32 worst = 0;
    for (s32 i = 0; i < io->cnt; i++) {
        iounit *u = &io->iounits[i];
        const u32 st = unit_status(u), f = failed_cols(u);
        if (!quiet && multi_slice(cfg, u))
            FMM_ERR(fi->dbg, "multiple slice failure at %llu %x %x\n",
                    (unsigned long long)u->offset, f, st);
        const u32 pool = fi->pool_size ? (u32)(u->offset / fi->pool_size) : 0;
        const u32 fs = btu_rebuild_get_failing_slice(fi, pool);
        // This comes before the test for a clean status: a slice under rebuild may read without
        // error and its copy must still be dropped. 255 means that there is no such slice.
        if (fs != 255 && fs < fi->slices) zero_copies_on(cfg, u, 1u << fs);
        if (!st) continue;
        if (st > worst) worst = st;
        // A failure that names no column cannot be pinned on one copy.
        if (st != BLK_CE) zero_copies_on(cfg, u, f ? f : all);
    }
    return (int)worst;
}

// raid1_read also calls this directly for a bad block. The nio is not touched here after the
// callback.
void raid1_read_done(nio *io, int result)
{
    raid1_nio_header *h = hdr_of(io);
    const u8 st = read_status(io, result);
    h->cfg->raid1_read_cb(io, h->bounce, st, raid1_priv(io));
}

// Unlike a read, the raw result is passed on without a look at the unit statuses; a callback that
// needs them can ask raid1_is_multi_slice_error.
void raid1_write_done(nio *io, int result)
{
    raid1_nio_header *h = hdr_of(io);
    h->cfg->raid1_write_cb(io, result, raid1_priv(io));
}

} // namespace ncxv3
