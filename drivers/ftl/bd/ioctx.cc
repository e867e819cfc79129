// The I/O tracker layer (ioctx.h): one set of questions answered for bios
// and namespace commands, the data cursors, the sector bitmaps and the cut
// of a command into trackers.
#include "ioctx.h"

#include <cstring>

#include "bd.h"
#include "bd_read.h"
#include "fmm_log.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "qftl_access.h"
#include "qftl_facade.h"

namespace ncxv3
{

namespace
{
// Lets the block device paths handle a bio and a driver-built command through one tracker,
// branching on its type: a bio's answers come from the bio, a command's from the range held in the
// tracker and from the command behind it. A submitted read or write starts with a tracker for the
// whole command; the split calls cut it into runs, the data cursor walks a run's memory, and the
// mark calls record results in the command's bitmaps. Trackers of one command share those bitmaps
// and an outstanding count, and dropping the last reference reports the first error. A tracker's
// type must be set before it is initialised or copied into.
u32 block_sects(const fmm_bdev *dev)
{
    return dev->block_size / 512;
}

void check_type(const ioctx *io)
{
    FMM_ASSERT(io->type == IOCTX_BIO || io->type == IOCTX_CIO);
}

// Asserts type, pointer and magic together, so callers use the result without a test of their own.
ncx_cio *cio_of(const ioctx *io)
{
    FMM_ASSERT(io->type == IOCTX_CIO && io->cio && io->cio->magic == NCX_CIO_MAGIC);
    return io->cio;
}

bool test_bit(const u64 *map, u32 i)
{
    return (__atomic_load_n(&map[i / 64], __ATOMIC_RELAXED) >> (i % 64)) & 1;
}

// The OR is atomic because two trackers of one command can share a 64-bit word: runs at bits 48-55
// and 56-63 would lose each other's marks with a plain read and store. Bit 70 lands in word 1 as
// bit 6.
void set_bits(u64 *map, u32 first, u32 count)
{
    FMM_ASSERT(first + count <= NCX_CIO_BITS);
    for (u32 i = first; i < first + count; i++)
        __atomic_fetch_or(&map[i / 64], 1ull << (i % 64), __ATOMIC_RELAXED);
}

u64 mb_sects(const ncx_cio_mbuf &m)
{
    return m.len / 512;
}

// Sectors of the extent's memory from buffer `mb` offset `off` to its end.
u64 extent_left(const ncx_cio_extent &e, u32 mb, u32 off)
{
    // Without memory buffers the extent is one stretch, so `mb` plays no part and `off` counts
    // from the extent's start.
    if (e.mem_kind != NCX_CIO_MEM_BUFS) return e.kcount > off ? e.kcount - off : 0;
    u64 n = 0;
    for (u32 i = mb; i < e.mb_count; i++)
        n += mb_sects(e.mb[i]);
    return n > off ? n - off : 0;
}

// Places the tracker's extent, first buffer and offset in it at bitmap
// offset `off`; the tracker is not parsing afterwards.
void __cmd_io_tracker_map_extent_start(ioctx *io, u32 off)
{
    ncx_cio *c = cio_of(io);
    u64 rem = off;
    s32 e = 0;
    // The bitmap lays the extents end to end. With extents of 8 and 16 sectors, offset 10 leaves 2
    // in the second one; an offset equal to a length moves on to the next extent, and empty
    // extents are stepped over.
    while (e < c->nr_ext && rem >= c->ext[e].kcount) {
        rem -= c->ext[e].kcount;
        e++;
    }
    FMM_ASSERT(e < c->nr_ext);
    const ncx_cio_extent &x = c->ext[e];
    u32 mb = 0;
    if (x.mem_kind == NCX_CIO_MEM_BUFS) {
        while (mb < x.mb_count && rem >= mb_sects(x.mb[mb])) {
            rem -= mb_sects(x.mb[mb]);
            mb++;
        }
        FMM_ASSERT(mb < x.mb_count);
    }
    io->ext_idx = (u16)e;
    io->mb_idx = (u16)mb;
    io->sect_off = (u32)rem;
    // Any cursor copied from another tracker belongs to the old position, so it is dropped here
    // and the next data call starts from mb_idx and sect_off.
    io->parse_off = IOCTX_NO_PARSE_OFF;
    io->parse_mb = IOCTX_NO_PARSE_MB;
}

// Inverse of the placement above: the extent's start, plus the buffers before mb_idx, plus the
// offset in that buffer. It gives the tracker's start and not the cursor's, and insists that no
// parse is under way.
u64 __cmd_io_tracker_find_kstart(const ioctx *io)
{
    FMM_ASSERT(io->parse_mb == IOCTX_NO_PARSE_MB);
    const ncx_cio_extent &x = cio_of(io)->ext[io->ext_idx];
    u64 s = x.kstart;
    if (x.mem_kind == NCX_CIO_MEM_BUFS)
        for (u32 i = 0; i < io->mb_idx; i++)
            s += mb_sects(x.mb[i]);
    return s + io->sect_off;
}

// Looks the block up afresh on each call, so the answer holds for the map as it is now. Physical
// block 0 stands for "not mapped", and a condition outside the three known ones refuses the
// update.
int __cmd_io_tracker_should_update_map(fmm_bdev *dev, u32 cond, u32 nsid, u64 lbn, u32 *attr)
{
    u32 pbn = ~0u, a = 0;
    // An entry the map cannot give counts as not mapped.
    if (qftl_btu_read_map_pbn(dev->fi, nsid, lbn, &pbn, &a)) pbn = 0;
    if (attr) *attr = a;
    switch (cond) {
    case IOCTX_COND_ALWAYS:
        return 1;
    case IOCTX_COND_MAPPED:
        return pbn != 0;
    case IOCTX_COND_UNMAPPED:
        return pbn == 0;
    default:
        return 0;
    }
}

// One piece of the request's data at the cursor (see
// ioctx_get_current_data); `zero` clears it.
u32 take(ioctx *io, u32 want, bool zero)
{
    void *d = nullptr;
    u32 got = 0;
    (void)ioctx_get_current_data(io, want, &d, nullptr, &got);
    if (got && zero && d) {
        // For an extent without buffers `d` is an offset dressed as a pointer, not memory, so it
        // must not be written; the cursor has still moved past those sectors. The data call leaves
        // ext_idx alone, so this looks at the extent the piece came from.
        const bool mem =
            io->type == IOCTX_BIO || cio_of(io)->ext[io->ext_idx].mem_kind == NCX_CIO_MEM_BUFS;
        if (mem) memset(d, 0, (size_t)got * 512);
    }
    return got;
}
} // namespace

// ---- commands

void ncx_cio_init(ncx_cio *c, u32 nsid, u32 opcode)
{
    c->magic = NCX_CIO_MAGIC;
    c->two = 2;
    c->opcode = opcode;
    c->nsid = nsid;
    memset(c->requested, 0, sizeof(c->requested));
    memset(c->present, 0, sizeof(c->present));
    memset(c->dirty, 0, sizeof(c->dirty));
    c->attr = 0;
    c->dirty_count = 0;
    c->first_err = 0;
    c->done = nullptr;
    c->done_data = nullptr;
    atomic_set(&c->outstanding, 0);
    c->nr_ext = 0;
}

// The two attribute numberings coincide for 0 to 4, so the value passes through once its range is
// asserted.
u32 get_qftl_attr_from_quorl_attr(u32 v)
{
    FMM_ASSERT(v <= 4);
    return v;
}

namespace
{
// A block no key range holds reads as refused: a write of it is refused
// before anything is written, rather than acknowledged and lost.
int check_key_ranges(fmm_bdev *dev, const ncx_cio *c)
{
    const u32 shift = dev->blk_shift;
    for (s32 e = 0; e < c->nr_ext && e < NCX_CIO_MAX_EXT; e++) {
        const ncx_cio_extent &x = c->ext[e];
        // An empty extent must be skipped, because the last-sector sum below would subtract 1 from
        // its start, or wrap at sector 0.
        if (!x.kcount) continue;
        // Inclusive last block, so partly covered blocks are tested too: with 8-sector blocks,
        // start 6 and count 4 end at sector 9, and blocks 0 and 1 are both checked.
        const u64 last = (x.kstart + x.kcount - 1) >> shift;
        for (u64 lbn = x.kstart >> shift; lbn <= last; lbn++)
            if (qftl_btu_lbn_in_key_range(dev->fi, c->nsid, lbn)) return -EINVAL;
    }
    return 0;
}
} // namespace

// Reads and writes go on to the request path; the other opcodes act on the map or key ranges
// directly. The tracker lives on this stack frame, so work that outlasts the call needs its own
// copy.
int ncx_cio_submit_io(fmm_bdev *dev, ncx_cio *c)
{
    const bool ready = READ_ONCE(dev->state) == FMM_BDEV_READY;
    const u32 shift = dev->blk_shift;
    ioctx io{};
    switch (c->opcode) {
    case NCX_CIO_WRITE: {
        const u32 attr = get_qftl_attr_from_quorl_attr(c->attr);
        if (!ready) return -ENODEV;
        if (const int rc = check_key_ranges(dev, c)) return rc;
        c->dirty_count = qftl_btu_ns_get_dirty_count(dev->fi, c->nsid);
        // The type comes first: ioctx_tracker_init asserts it and clears just the fields in front
        // of it.
        io.type = IOCTX_CIO;
        ioctx_tracker_init(&io, c);
        return fmm_bdev_make_request_internal(dev, &io, c->nsid, attr);
    }
    case NCX_CIO_READ:
    case NCX_CIO_READ_COOKIE:
        if (!ready) return -ENODEV;
        io.type = IOCTX_CIO;
        ioctx_tracker_init(&io, c);
        return fmm_bdev_make_request_internal(dev, &io, c->nsid, c->attr);
    case NCX_CIO_DELETE_MAP:
        return do_delete_map(dev, c->nsid, c->ext[0].kstart >> shift, 1);
    case NCX_CIO_COND_ATTR: {
        if (!ready) return -ENODEV;
        // Attributes 0 and 1 cannot be requested through a conditional update.
        if (c->attr < 2 || c->attr > 4) return -EINVAL;
        const ncx_cio_extent &x = c->ext[0];
        const int r = do_cond_update_attr(dev, c->nsid, x.kstart >> shift, x.cookie_a, x.cookie_b,
                                          x.cookie_c, c->attr);
        // The outcome of the comparison is passed to the statistics and not to the caller, who
        // gets 0 either way.
        bdev_stats_cond_update(dev->stats, r);
        return 0;
    }
    case NCX_CIO_KR_GET:
        if (!ready) return -ENODEV;
        c->dirty_count = qftl_btu_ns_get_dirty_count(dev->fi, c->nsid);
        return qftl_btu_key_range_get(dev->fi, c->nsid, c->kr_rec, (u32)c->kr_sel);
    case NCX_CIO_KR_PUT:
        if (!ready) return -ENODEV;
        return qftl_btu_key_range_put(dev->fi, c->nsid, c->kr_rec, (u32)c->kr_sel);
    default:
        printk("cio_submit_io invalid opcode:%d\n", (int)c->opcode);
        return -EINVAL;
    }
}

// Ends one outstanding piece, so it must be matched by an earlier ioctx_hold_ref. The call that
// takes the count to zero runs `done`, after which nothing here touches the command, leaving the
// callback free to dispose of it.
void tsr_cio_endio(ncx_cio *c, int error)
{
    // -EAGAIN is not recorded as the command's error, but its reference is still dropped below.
    // The exchange succeeds just while first_err is 0, so -EIO followed by -ENOMEM reports -EIO.
    if (error && error != -EAGAIN) {
        s32 none = 0;
        __atomic_compare_exchange_n(&c->first_err, &none, error, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED);
    }
    if (atomic_dec_and_test(&c->outstanding) && c->done)
        c->done(c->done_data, __atomic_load_n(&c->first_err, __ATOMIC_ACQUIRE));
}

// ---- tracker set-up and references

void ioctx_init_bio(ioctx *io, bio *b)
{
    memset(io, 0, sizeof(*io));
    io->type = IOCTX_BIO;
    io->bio_ = b;
}

void ioctx_tracker_init(ioctx *io, ncx_cio *c)
{
    FMM_ASSERT(io->type == IOCTX_CIO);
    // Stops short of `type`, which the caller has already set and the assertion above relies on.
    memset(io, 0, offsetof(ioctx, type));
    io->cio = c;
    io->parse_off = IOCTX_NO_PARSE_OFF;
    io->parse_mb = IOCTX_NO_PARSE_MB;
    if (c->nr_ext == 1) {
        io->kstart = c->ext[0].kstart;
        io->kcount = c->ext[0].kcount;
        io->cond = (u32)c->ext[0].cond;
    } else {
        // With several extents, or none, there is no single range yet. These markers stay until
        // ioctx_get_next_tracker fills in the range and condition of one run.
        io->kstart = IOCTX_UNSET;
        io->kcount = IOCTX_UNSET;
        io->cond = ~0u;
    }
}

// Rebuilds a tracker from the plain values a callback kept. For a command the position comes from
// the bitmap offset, which is why the start sector passed in is ignored; the count is taken from
// the caller. A bio needs no more than its pointer, and its attribute is 0.
void ioctx_fill_from_cb(ioctx *io, void *obj, u32 type, u32 bmap_off, u64, u64 kcount, u32 *attr)
{
    memset(io, 0, sizeof(*io));
    io->type = type;
    io->obj = obj;
    check_type(io);
    if (type == IOCTX_BIO) {
        if (attr) *attr = 0;
        return;
    }
    io->bmap_off = bmap_off;
    __cmd_io_tracker_map_extent_start(io, bmap_off);
    io->kstart = __cmd_io_tracker_find_kstart(io);
    io->kcount = kcount;
    io->cond = (u32)io->cio->ext[io->ext_idx].cond;
    if (attr) *attr = io->cio->attr;
}

// Keeps the destination's own type, so that must be valid beforehand; a zeroed tracker would come
// out with type 0 and fail the next type check. The command or bio is shared, and no reference is
// taken.
void ioctx_copy(ioctx *dst, const ioctx *src)
{
    const u32 t = dst->type;
    memcpy(dst, src, sizeof(*dst));
    dst->type = t;
}

// Counts one more piece of a command still to finish. Bios carry no count here, so holding and
// dropping do nothing for them.
void ioctx_hold_ref(ioctx *io)
{
    check_type(io);
    if (io->type == IOCTX_CIO) atomic_inc(&cio_of(io)->outstanding);
}

// Same as completing a piece without error: if it was the last reference, the command's `done`
// runs inside this call.
void ioctx_drop_ref(ioctx *io)
{
    check_type(io);
    if (io->type == IOCTX_CIO) tsr_cio_endio(cio_of(io), 0);
}

void ioctx_endio(fmm_bdev *dev, ioctx *io, int error)
{
    check_type(io);
    if (io->type == IOCTX_BIO)
        tsr_bio_endio_wrapper(dev, io->bio_, 0, error);
    else
        tsr_cio_endio(cio_of(io), error);
}

u32 ioctx_get_tracker_size(void)
{
    return sizeof(ioctx);
}

// ---- queries

int ioctx_is_write(const ioctx *io)
{
    check_type(io);
    return io->type == IOCTX_BIO ? (int)(io->bio_->bi_rw & BIO_RW_WRITE)
                                 : cio_of(io)->opcode == NCX_CIO_WRITE;
}

int ioctx_is_barrier_io(const ioctx *io)
{
    check_type(io);
    return io->type == IOCTX_BIO && (io->bio_->bi_rw & BIO_RW_BARRIER);
}

// A bio's start must come from the bio: in the tracker, kstart shares its storage with `consumed`.
// A command with several extents answers IOCTX_UNSET until it has been cut.
u64 ioctx_get_start_sector(const ioctx *io)
{
    check_type(io);
    return io->type == IOCTX_BIO ? io->bio_->bi_sector : io->kstart;
}

// The command's count is narrowed to 32 bits, so an unset one reads as 0xFFFFFFFF.
u32 ioctx_get_io_kcount(const ioctx *io)
{
    check_type(io);
    return io->type == IOCTX_BIO ? io->bio_->bi_size / 512 : (u32)io->kcount;
}

u32 ioctx_get_io_attr(fmm_bdev *, const ioctx *io)
{
    check_type(io);
    return io->type == IOCTX_BIO ? 0 : cio_of(io)->attr;
}

// A bio's 0 equals IOCTX_COND_ALWAYS: its map updates are unconditional.
u32 ioctx_get_io_cond(fmm_bdev *, const ioctx *io)
{
    check_type(io);
    return io->type == IOCTX_BIO ? 0 : io->cond;
}

// Tells whether a write covers a block in part. With 4096-byte blocks the unit is 8 sectors: start
// 8, count 16 is whole, while count 12 is not. Reads never need it.
int bio_needs_usb(fmm_bdev *dev, const bio *b, u64 start, u64 count)
{
    if (!(b->bi_rw & BIO_RW_WRITE)) return 0;
    const u32 u = block_sects(dev);
    return start % u != 0 || count % u != 0;
}

int ioctx_needs_usb(fmm_bdev *dev, const ioctx *io, u64 start, u64 count)
{
    if (!ioctx_is_write(io)) return 0;
    const u32 u = block_sects(dev);
    return start % u != 0 || count % u != 0;
}

// Commands must be writes here, since map conditions belong to write extents. An unconditional
// write can go as one piece, while the other two conditions are decided block by block.
int ioctx_map_split_needed(fmm_bdev *, const ioctx *io)
{
    check_type(io);
    if (io->type == IOCTX_BIO) return 0;
    FMM_ASSERT(ioctx_is_write(io));
    return io->cond == IOCTX_COND_MAPPED || io->cond == IOCTX_COND_UNMAPPED;
}

// Decides whether a finished write may enter the map for one block. A refusal is counted by
// condition, and the bound keeps an unknown condition from indexing past the counters.
int ioctx_should_update_map(fmm_bdev *dev, ioctx *io, u32 nsid, u64 lbn, int *dirty)
{
    check_type(io);
    if (io->type == IOCTX_BIO) return 1;
    u32 attr = 0;
    const int yes = __cmd_io_tracker_should_update_map(dev, io->cond, nsid, lbn, &attr);
    if (!yes) {
        if (io->cond < 3) atomic64_inc(&dev->stats->cond_skip[io->cond]);
    } else if (cio_of(io)->attr == 1 && attr == 1 && dirty) {
        *dirty = 1;
    }
    return yes;
}

// Nonzero means the command cannot be handled as one plain run: it has several extents, a write
// with partial blocks, or a gap in the requested sectors. Bios always answer 0.
int ioctx_is_usb_or_discontig_or_multiple(fmm_bdev *dev, const ioctx *io)
{
    check_type(io);
    if (io->type == IOCTX_BIO) return 0;
    const ncx_cio *c = cio_of(io);
    if (c->nr_ext >= 2) return 1;
    const u32 u = block_sects(dev);
    if (c->opcode == NCX_CIO_WRITE && (c->ext[0].kstart % u || c->ext[0].kcount % u)) return 1;
    for (u32 i = 0; i < c->bmap_len; i++)
        if (!test_bit(c->requested, i)) return 1;
    return 0;
}

void *ioctx_get_cbdata(const ioctx *io)
{
    check_type(io);
    return io->obj;
}

u32 ioctx_get_cbtype(const ioctx *io)
{
    check_type(io);
    return io->type;
}

u32 ioctx_get_extent_start(const ioctx *io)
{
    check_type(io);
    return io->type == IOCTX_CIO ? io->bmap_off : 0;
}

// Addresses and lengths need no check on this platform.
int ioctx_addr_len_validate(fmm_bdev *, const ioctx *io)
{
    check_type(io);
    return 0;
}

void ioctx_addr_len_dump(fmm_bdev *, const ioctx *io)
{
    check_type(io);
}

// A bio's sector-granular split is the request path's; a command is never
// split this way.
void ioctx_setup_usb_split(fmm_bdev *, ioctx *io)
{
    check_type(io);
    FMM_ASSERT(io->type == IOCTX_BIO);
}

u64 ioctx_bio_flags(const ioctx *io)
{
    check_type(io);
    return io->type == IOCTX_BIO ? io->bio_->bi_flags : 0;
}

// ---- the data cursor

void ioctx_begin_parse(ioctx *io)
{
    check_type(io);
    if (io->type != IOCTX_CIO) return;
    io->parse_mb = io->mb_idx;
    io->parse_off = io->sect_off;
}

// Must follow a parse before the start sector can be worked out again, since
// __cmd_io_tracker_find_kstart asserts the idle marker.
void ioctx_end_parse(ioctx *io)
{
    check_type(io);
    if (io->type != IOCTX_CIO) return;
    io->parse_mb = IOCTX_NO_PARSE_MB;
    io->parse_off = IOCTX_NO_PARSE_OFF;
}

int ioctx_get_current_data(ioctx *io, u32 want, void **data, void *, u32 *got)
{
    check_type(io);
    *data = nullptr;
    *got = 0;
    if (io->type == IOCTX_BIO) {
        bio *b = io->bio_;
        // The element cursors are kept in the bio and set on first use, so trackers of the same
        // bio share them; the offset within an element is per tracker.
        if (!b->bi_cur) b->bi_cur = b->bi_io_vec;
        if (b->bi_io_vec2 && !b->bi_cur2) b->bi_cur2 = b->bi_io_vec2;
        if (!want || !b->bi_cur || b->bi_cur - b->bi_io_vec >= b->bi_vcnt) return 0;
        const bio_vec *v = b->bi_cur;
        // Where a second vector exists, lengths come from it and addresses from the first, so both
        // cursors must advance together.
        const u32 len = (b->bi_io_vec2 ? b->bi_cur2->len : v->len) / 512;
        FMM_ASSERT(io->consumed < len);
        // A piece never crosses an element. With 8 sectors, 6 consumed and 4 wanted, it gives 2
        // and returns 0; more data may follow, so callers detect the end by *got and not by the
        // return value.
        const u32 left = len - io->consumed, n = want < left ? want : left;
        *data = v->addr + (u64)io->consumed * 512;
        *got = n;
        io->consumed += n;
        if (io->consumed == len) {
            b->bi_cur++;
            if (b->bi_io_vec2) b->bi_cur2++;
            io->consumed = 0;
        }
        return (int)(left - n);
    }
    ncx_cio *c = cio_of(io);
    // A command's cursor starts by itself on the first call, and goes on from where it stood on
    // later ones.
    if (io->parse_mb == IOCTX_NO_PARSE_MB) ioctx_begin_parse(io);
    // The cursor stays within the tracker's extent; other extents are reached through trackers of
    // their own.
    if (!want || io->ext_idx >= c->nr_ext) return 0;
    const ncx_cio_extent &x = c->ext[io->ext_idx];
    // With no buffers to point at, the byte offset within the extent is handed out in place of an
    // address. It must not be dereferenced, and at offset 0 it is null although *got is not 0.
    if (x.mem_kind != NCX_CIO_MEM_BUFS) {
        const u64 left = x.kcount > io->parse_off ? x.kcount - io->parse_off : 0;
        const u32 n = (u32)(want < left ? want : left);
        *data = reinterpret_cast<void *>((uintptr_t)io->parse_off * 512);
        *got = n;
        io->parse_off += n;
        return (int)(left - n);
    }
    if (io->parse_mb >= x.mb_count) return 0;
    const ncx_cio_mbuf &m = x.mb[io->parse_mb];
    const u64 len = mb_sects(m);
    const u64 left = len > io->parse_off ? len - io->parse_off : 0;
    const u32 n = (u32)(want < left ? want : left);
    *data = static_cast<u8 *>(m.base) + m.off + (u64)io->parse_off * 512;
    *got = n;
    io->parse_off += n;
    // Moving on as soon as the buffer is used up keeps the next call from starting with an empty
    // piece.
    if (io->parse_off >= len) {
        io->parse_mb++;
        io->parse_off = 0;
    }
    return (int)(left - n);
}

// Goes piece by piece, as one call cannot cross a memory element. Running out of data trips the
// assertion, where the loop would otherwise make no progress.
void ioctx_zero_and_skip(ioctx *io, u32 sectors)
{
    while (sectors) {
        const u32 n = take(io, sectors, true);
        FMM_ASSERT(n);
        sectors -= n;
    }
}

void ioctx_skip(ioctx *io, u32 sectors)
{
    FMM_ASSERT(io->type == IOCTX_CIO);
    while (sectors) {
        const u32 n = take(io, sectors, false);
        FMM_ASSERT(n);
        sectors -= n;
    }
}

// Stores the cookie just for cookie reads and a zero `flag`. The values go into the extent, so
// when several blocks of one extent report, the last one stays. Note the argument order: a, c, b.
void ioctx_set_cookie(ioctx *io, u32 flag, u32 a, u64 c, u32 b)
{
    check_type(io);
    if (io->type != IOCTX_CIO || flag) return;
    ncx_cio *cmd = cio_of(io);
    if (cmd->opcode != NCX_CIO_READ_COOKIE) return;
    ncx_cio_extent &x = cmd->ext[io->ext_idx];
    x.cookie_a = a;
    x.cookie_b = b;
    x.cookie_c = c;
}

void ioctx_mark_ksects_present(ioctx *io, u64 first, u32 count, u32 want_attr, u32 ret_attr)
{
    check_type(io);
    if (io->type != IOCTX_CIO) return;
    // A wanted attribute of 0 accepts whatever the read returned.
    if (want_attr && want_attr != ret_attr) {
        printk("%s:%d ERR %ld->+%d attr want/ret %d %d cond %d\n", __func__, __LINE__, (long)first,
               (int)count, (int)want_attr, (int)ret_attr, (int)io->cond);
        FMM_ASSERT(!"attribute of a present sector");
    }
    ncx_cio *c = cio_of(io);
    // Sector to bitmap position: for a tracker starting at sector 100 with bitmap offset 16,
    // sector 108 is bit 24. `first` must not lie before the tracker's start.
    const u32 at = io->bmap_off + (u32)(first - io->kstart);
    set_bits(c->present, at, count);
    if (ret_attr == 1) set_bits(c->dirty, at, count);
}

void ioctx_mark_ksects_inserted(ioctx *io, u64 tracker_start, u64 first, u32 count)
{
    check_type(io);
    if (io->type != IOCTX_CIO) return;
    // The offset below is measured from io->kstart, so a caller working from another start would
    // mark the wrong sectors.
    FMM_ASSERT(tracker_start == io->kstart);
    set_bits(cio_of(io)->present, io->bmap_off + (u32)(first - io->kstart), count);
}

void ioctx_mark_ksects_dirty(ioctx *io, u64 tracker_start, u64 first, u32 count)
{
    check_type(io);
    if (io->type != IOCTX_CIO) return;
    FMM_ASSERT(tracker_start == io->kstart);
    set_bits(cio_of(io)->dirty, io->bmap_off + (u32)(first - io->kstart), count);
}

// ---- splitting

int ioctx_get_next_tracker(fmm_bdev *dev, ioctx *cmd, ioctx *out)
{
    ncx_cio *c = cio_of(cmd);
    const u32 len = c->bmap_len;
    u32 off = cmd->bmap_off;
    while (off < len && !test_bit(c->requested, off))
        off++;
    if (off >= len) {
        cmd->bmap_off = len;
        return 0;
    }
    ioctx_copy(out, cmd);
    __cmd_io_tracker_map_extent_start(out, off);
    const ncx_cio_extent &x = c->ext[out->ext_idx];
    out->cond = (u32)x.cond;
    out->kstart = __cmd_io_tracker_find_kstart(out);
    const u64 mem = extent_left(x, out->mb_idx, out->sect_off);
    u64 a = 0;
    // The run ends at the first sector not requested, at the end of the extent's memory or at the
    // end of the bitmap, so one tracker never spans two extents.
    while (off + a < len && a < mem && test_bit(c->requested, (u32)(off + a)))
        a++;
    // Writes are cut so that partial blocks stand alone. With 8-sector blocks, 20 sectors from
    // sector 5 become 3 up to the boundary, then 16 whole, then 1. Reads keep the full run.
    if (c->opcode == NCX_CIO_WRITE) {
        const u64 b = block_sects(dev), head = out->kstart % b;
        if (head && a > b - head)
            a = b - head;
        else if (!head && a >= b && a % b)
            a -= a % b;
    }
    out->kcount = a;
    out->bmap_off = off;
    cmd->bmap_off = (u32)(off + a);
    return 1;
}

// Cuts from a conditional write the next run of blocks whose map entry meets the condition, and
// moves `io` behind it. Start and count are expected in whole blocks, as the shifts discard any
// remainder.
int ioctx_get_map_next_tracker(fmm_bdev *dev, ioctx *io, ioctx *out, u32 *attr)
{
    cio_of(io);
    const u32 shift = dev->blk_shift;
    const u64 first = io->kstart >> shift;
    const u64 blocks = io->kcount >> shift;
    u64 skip = 0;
    while (skip < blocks &&
           !__cmd_io_tracker_should_update_map(dev, io->cond, io->cio->nsid, first + skip, attr))
        skip++;
    u64 run = 0;
    while (skip + run < blocks && __cmd_io_tracker_should_update_map(dev, io->cond, io->cio->nsid,
                                                                     first + skip + run, attr))
        run++;
    // No block qualifies, so `io` is moved past all of them and the caller is finished.
    if (!run) {
        io->kstart += blocks << shift;
        io->bmap_off += (u32)(blocks << shift);
        io->kcount -= blocks << shift;
        return 0;
    }
    // With 8-sector blocks, take start 64 and count 32, where blocks 9 and 10 qualify: `out` gets
    // start 72, count 16, and `io` keeps start 88, count 8.
    ioctx_copy(out, io);
    out->kstart = (first + skip) << shift;
    out->kcount = run << shift;
    out->bmap_off = io->bmap_off + (u32)(skip << shift);
    // The memory position copied from `io` still points at the skipped blocks; placing it anew
    // makes the data match the new start.
    __cmd_io_tracker_map_extent_start(out, out->bmap_off);
    io->kstart += (skip + run) << shift;
    io->kcount -= (skip + run) << shift;
    io->bmap_off += (u32)((skip + run) << shift);
    return 1;
}

// ---- the FTL's callbacks

int ioctx_resubmit_read(superbuf *sb, ioctx *tracker)
{
    check_type(tracker);
    return resubmit_read_nio(sb, tracker);
}

// Rebuilds the tracker from the queued values and picks the path again by alignment: partial
// blocks take the sector-granular write, whole ones the device's aggregating write. The start time
// is now, not that of the first attempt.
int ioctx_resubmit_write(fmm_bdev *dev, u32 nsid, void *obj, u32 type, u32 bmap_off, u64 kstart,
                         u64 kcount)
{
    ioctx io{};
    u32 attr = 0;
    ioctx_fill_from_cb(&io, obj, type, bmap_off, kstart, kcount, &attr);
    const u64 now = now_us();
    if (ioctx_needs_usb(dev, &io, kstart, kcount))
        return bd_paths.do_usb_write(dev, nsid, dev->stats, &io, kstart, (u32)kcount, now, attr, 1);
    return dev->dw_aggr_write(dev, nsid, dev->stats, &io, kstart, (u32)kcount, now, attr, 1);
}

int ioctx_read_retry(fmm_bdev *dev, u32 nsid, void *obj, u32 type, u64 kstart, u64 kcount,
                     u64 start_us, u32 attr)
{
    // Retries are for bios alone. Unlike a resubmitted write, the read keeps its original start
    // time, and the attribute comes from the caller.
    FMM_ASSERT(type == IOCTX_BIO);
    ioctx io{};
    ioctx_fill_from_cb(&io, obj, type, 0, kstart, kcount, nullptr);
    return bd_paths.do_read(dev, nsid, dev->stats, &io, kstart, (u32)kcount, start_us, attr);
}

// The handler queues plain integers, so the pointer is restored here; the tracker is found through
// the read context and needs no argument.
int ioctx_resubmit_read_cb(u64 sb, u64, u32)
{
    superbuf *s = reinterpret_cast<superbuf *>((uintptr_t)sb);
    return ioctx_resubmit_read(s, read_ctx_tracker(s));
}

int ioctx_end_read_cb(u64 sb, u64, u32)
{
    return end_read_nio(reinterpret_cast<superbuf *>((uintptr_t)sb));
}

int ioctx_resubmit_write_cb(u64 dev, u32 nsid, u64 obj, u32 type, u32 bmap_off, u64 kstart,
                            u32 kcount)
{
    return ioctx_resubmit_write(reinterpret_cast<fmm_bdev *>((uintptr_t)dev), nsid,
                                reinterpret_cast<void *>((uintptr_t)obj), type, bmap_off, kstart,
                                kcount);
}

int ioctx_read_retry_cb(u64 dev, u32 nsid, u64 obj, u32 type, u64 kstart, u32 kcount,
                        u64 start_us, u32 attr)
{
    return ioctx_read_retry(reinterpret_cast<fmm_bdev *>((uintptr_t)dev), nsid,
                            reinterpret_cast<void *>((uintptr_t)obj), type, kstart, kcount,
                            start_us, attr);
}

} // namespace ncxv3
