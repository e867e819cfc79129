// The read path (bd_read.h): one command context per request, the map
// looked up block by block with read references, holes served from memory,
// completion accounting and the routing of failed reads.
#include "bd_read.h"

#include <cstring>

#include "bd.h"
#include "btu_full.h"
#include "cmd_ctx.h"
#include "fmm_log.h"
#include "plat/clock.h"
#include "plat/fault.h"
#include "qftl_access.h"
#include "qftl_facade.h"
#include "sb_mgmt.h"

namespace ncxv3
{

static_assert(sizeof(bd_io_rec) <= CMD_CTX_TRACKER_ROOM);

namespace
{
constexpr u32 READ_FLAGS = 0x400, READ_FLAGS_DATTR = 0x480;

bool internal_of(superbuf *sb)
{
    return cmd_ctx_of(sb)->io.bio_flags & CMD_CTX_BIO_FTL_INTERNAL;
}

// A request that could not be built ends here: what it took goes back.
void fail_request(fmm_bdev *dev, bdev_stats *st, ioctx *io, u32 count, int error)
{
    atomic64_inc(&st->reads_failed);
    atomic64_add((s64)count * 512, &st->bytes_read_failed);
    ioctx_endio(dev, io, error);
}

void add_ref(bd_io_rec *r, u32 pbn, s32 units)
{
    FMM_ASSERT(r->nrefs < BD_READ_MAX_REFS);
    r->pbn[r->nrefs] = pbn;
    r->units[r->nrefs] = units;
    r->nrefs++;
}

// One block's mapping: 0, or the look-up's error. A block the map keeps
// sector by sector (sector-level, L4) comes with its L4 sequence number,
// non-zero; a block mapped whole has 0 there.
struct map_res {
    int rc;
    u32 pbn, cls, l4_seq;
    bool sector_granular() const { return l4_seq != 0; }
};
// A block mapped whole comes with `units` read references on it.
map_res lookup(fmm_bdev *dev, u32 nsid, u64 lbn, u32 attr, u32 units)
{
    map_res m{};
    // A look-up refused without a reference, as for a key outside every
    // key range.
    if (plat::fault_hit("bd_read_map")) {
        m.rc = -ENOENT;
        return m;
    }
    u32 refs = 0, tw = 0;
    m.rc = qftl_btu_get_map(dev->fi, nsid, lbn, attr, &m.cls, &m.pbn, &m.l4_seq, &refs,
                            (int)units, &tw);
    return m;
}

// One request's walk over its blocks, filling one command context: each
// block read whole (one read, merged with the next when contiguous) or,
// when the map keeps it sector by sector, unit by unit.
struct read_walk {
    fmm_bdev *dev;
    bd_io_rec *r;
    ioctx *io;
    superbuf *sb;
    u32 attr, gflags;
    bd_lookup_rec *lookup_recs;
    u32 bs, ushift, units_per_blk;
    u64 lbn, cur;
    u32 unit, left, bidx;
    // The next block, looked up ahead to merge contiguous reads; kept only
    // when mapped whole (then it holds its references).
    map_res ahead{};
    bool have_ahead = false;

    void next_block()
    {
        lbn++;
        bidx++;
        unit = 0;
        if (lookup_recs) lookup_recs[bidx].version = BD_LOOKUP_EMPTY;
    }
    void hole(u32 sectors)
    {
        if (qftl_drolm_skip_holes(dev->fi, r->nsid) && io->type == IOCTX_CIO)
            ioctx_skip(io, sectors);
        else
            ioctx_zero_and_skip(io, sectors);
    }

    // `run` sectors of a block mapped whole (or not mapped).
    int whole_block(const map_res &m, u32 in_blk, u32 run)
    {
        const u32 left_after = left - run;
        u32 next_pbn = 0;
        if (left_after) {
            const u32 nrun = left_after < bs ? left_after : bs;
            ahead = lookup(dev, r->nsid, lbn + 1, attr, nrun >> ushift);
            have_ahead = ahead.rc == 0 && ahead.pbn && !ahead.sector_granular();
            if (have_ahead) next_pbn = ahead.pbn;
        }
        if (!m.pbn) {
            hole(run);
            ioctx_set_cookie(io, 0, 0, 0, 0);
        } else {
            add_ref(r, m.pbn, (s32)(run >> ushift));
            const int rc = cmd_ctx_gen_read(sb, io, m.pbn, next_pbn, in_blk, run, m.l4_seq, gflags,
                                            bidx, cur);
            if (rc) {
                if (have_ahead) {
                    const u32 nrun = left_after < bs ? left_after : bs;
                    qftl_btu_put_map(dev->fi, ahead.pbn, (int)(nrun >> ushift));
                }
                return rc;
            }
            ioctx_mark_ksects_present(io, cur, run, attr, m.cls);
            ioctx_set_cookie(io, 0, m.pbn, qftl_btu_get_ec(dev->fi, m.pbn), 0);
        }
        cur += run;
        left -= run;
        unit += run >> ushift;
        if (unit % units_per_blk == 0) next_block();
        return 0;
    }

    // The units of a sector-granular block, each from where the sector
    // table puts it.
    int sector_units(const map_res &m)
    {
        const u32 per_unit = 1u << ushift;
        while (left && unit < units_per_blk) {
            u64 psn = 0;
            u32 seq = 0, cls = 0, present = 0;
            qftl_lock_lbn(dev->fi, r->nsid, lbn);
            const int mrc =
                qftl_read_map_sector(dev->fi, r->nsid, lbn, unit, &psn, 0, &seq, &cls, &present);
            qftl_unlock_lbn(dev->fi, r->nsid, lbn);
            // No reference was taken: the request ends with an error, as for
            // a block whose look-up is refused; what was taken goes back.
            if (mrc) return -EIO;
            if (psn && attr && cls != attr) {
                qftl_btu_put_map(dev->fi, (u32)((psn * dev->sector_size) >> dev->blk_bshift), 1);
                psn = 0;
            }
            if (!psn) {
                hole(per_unit);
            } else {
                add_ref(r, (u32)((psn * dev->sector_size) >> dev->blk_bshift), 1);
                const int rc = cmd_ctx_gen_read_usb(sb, io, psn * dev->sector_size, per_unit, cur);
                if (rc) return rc;
                ioctx_mark_ksects_present(io, cur, per_unit, attr, cls);
            }
            if (unit == 0) ioctx_set_cookie(io, 0, m.pbn, qftl_btu_get_ec(dev->fi, m.pbn), 1);
            cur += per_unit;
            left -= per_unit;
            unit++;
        }
        if (unit == units_per_blk) next_block();
        return 0;
    }

    int run_all()
    {
        while (left) {
            const u32 in_blk = (u32)(cur & dev->sect_mask);
            const u32 run = bs - in_blk < left ? bs - in_blk : left;
            map_res m;
            if (have_ahead) {
                m = ahead;
                have_ahead = false;
            } else {
                m = lookup(dev, r->nsid, lbn, attr, run >> ushift);
                // A key outside every key range: the request ends with an
                // error, nothing of it is read.
                if (m.rc) return -EIO;
            }
            if (lookup_recs) {
                bd_lookup_rec &lr = lookup_recs[bidx];
                FMM_ASSERT(lr.version == BD_LOOKUP_EMPTY || lr.version == m.l4_seq);
                lr = {r->nsid, lbn, m.pbn, m.l4_seq};
            }
            const int rc = m.sector_granular() ? sector_units(m) : whole_block(m, in_blk, run);
            if (rc) return rc;
        }
        return 0;
    }
};
} // namespace

bd_io_rec *bd_io_of(superbuf *sb)
{
    return reinterpret_cast<bd_io_rec *>(cmd_ctx_of(sb)->io.tracker);
}

ioctx *read_ctx_tracker(superbuf *sb)
{
    return &bd_io_of(sb)->io;
}

int bio_to_nio_for_read_usb(fmm_bdev *dev, ioctx *io, u32 attr, superbuf *sb, u64 start, u32 count,
                            u64 start_us, bd_lookup_rec *lookup_recs, u32 gflags)
{
    FMM_ASSERT(cmd_ctx_get_priv(sb) == 0);
    bd_io_rec *r = bd_io_of(sb);
    r->nrefs = 0;
    cmd_ctx_init(sb, 0, dev->dattr_mode ? READ_FLAGS_DATTR : READ_FLAGS, read_done, nullptr);
    if (lookup_recs) lookup_recs[0].version = BD_LOOKUP_EMPTY;

    const u32 bs = 1u << dev->blk_shift, ushift = dev->unit_shift;
    read_walk w{dev, r, io, sb, attr, gflags, lookup_recs, bs, ushift, bs >> ushift,
                start >> dev->blk_shift, start, 0, count, 0};
    w.unit = (u32)((start >> ushift) % w.units_per_blk);
    const int rc = w.run_all();
    if (rc) return rc;
    r->start = start;
    r->count = count;
    r->start_us = start_us;
    r->attr = attr;
    r->io.type = io->type;
    ioctx_copy(&r->io, io);
    cmd_ctx_set_priv(sb, 1);
    return 0;
}

int do_read(fmm_bdev *dev, u32 nsid, bdev_stats *st, ioctx *io, u64 start, u32 count, u64 start_us,
            u32 attr)
{
    superbuf *sb = nullptr;
    // The queue's limit: one request is one superbuffer's read. A caller
    // past it (the block layer keeps to it) is refused, never cut short.
    if (count > dev->max_io_size / 512) {
        fail_request(dev, st, io, count, -EINVAL);
        return 0;
    }
    int rc = alloc_cmd_ctx_tracker(dev->zone, &sb, count * 512, dev->raided, CMD_CTX_WR);
    if (rc) {
        fail_request(dev, st, io, count, rc);
        return 0;
    }
    atomic64_inc(&st->nio_alloc);
    cmd_ctx *cc = cmd_ctx_of(sb);
    cc->io.bdev = &dev->cc;
    cc->fi = dev->fi;
    cc->io.bio_flags = (u32)(ioctx_bio_flags(io) & CMD_CTX_BIO_FTL_INTERNAL);
    cc->io.split = {start, count, 0, 0};
    bd_io_rec *r = bd_io_of(sb);
    r->owner = dev;
    r->nsid = nsid;
    r->nrefs = 0;
    r->user_refs = 0;
    const bool internal = cc->io.bio_flags & CMD_CTX_BIO_FTL_INTERNAL;
    const bool credit = dev->raided && !internal;
    if (credit && (rc = qftl_get_badblock_credit(dev->fi))) {
        fail_request(dev, st, io, count, rc);
        bd_put_io(sb, st);
        return 0;
    }
    cmd_ctx_set_priv(sb, 0);
    ioctx_begin_parse(io);
    rc = bio_to_nio_for_read_usb(dev, io, attr, sb, start, count, start_us, nullptr, 0);
    ioctx_end_parse(io);
    r->rebuild = 0;
    if (rc) {
        // Nothing was submitted: what the walk took goes back with the
        // request's end.
        put_map_for_read_nio(dev, sb);
        if (credit) qftl_put_badblock_credit(dev->fi);
        fail_request(dev, st, io, count, rc);
        bd_put_io(sb, st);
        return 0;
    }
    if (r->nrefs == 0) {
        read_done(sb, 0);
    } else {
        if (qftl_rebuild_enabled(dev->fi)) {
            for (s32 i = 0; i < r->nrefs; i++) {
                if (qftl_btu_pbn_needs_rebuild(dev->fi, r->pbn[i])) {
                    r->rebuild = 1;
                    break;
                }
            }
        }
        cmd_ctx_set_user_bytes(sb, (int)(count * 512));
        if ((rc = cmd_ctx_submit(sb, 1, 0, nullptr))) read_done(sb, rc);
    }
    if (dev->zp.dfc) dev->zp.dfc(dev->zone, (int)(count >> dev->blk_shift));
    return 0;
}

// An FTL-internal read took its references like any other: they go back
// too, or its blocks could never be reclaimed.
void put_map_for_read_nio(fmm_bdev *dev, superbuf *sb)
{
    bd_io_rec *r = bd_io_of(sb);
    // Look-ups before the forward map was built (the map dump's read-back,
    // drained before it is) took no reference.
    for (s32 i = 0; i < r->nrefs && READ_ONCE(dev->fi->fmap_read_state); i++)
        qftl_btu_put_map(dev->fi, r->pbn[i], r->units[i]);
    r->nrefs = 0;
}

void bd_put_io(superbuf *sb, bdev_stats *)
{
    cmd_ctx_dev *cd = cmd_ctx_of(sb)->io.bdev;
    put_cmd_ctx(sb, 0);
    if (cd) __atomic_fetch_add(&cd->nio_freed, 1, __ATOMIC_RELAXED);
}

void put_io_user_ref(superbuf *sb)
{
    bd_io_rec *r = bd_io_of(sb);
    if (__atomic_sub_fetch(&r->user_refs, 1, __ATOMIC_ACQ_REL)) return;
    fmm_bdev *dev = r->owner;
    bdev_stats *st = dev ? dev->stats : nullptr;
    if (!__atomic_load_n(&r->end_due, __ATOMIC_ACQUIRE)) {
        bd_put_io(sb, st);
        return;
    }
    ioctx mine;
    mine.type = r->io.type;
    ioctx_copy(&mine, &r->io);
    const u32 count = r->count;
    const int error = r->end_error;
    const u64 slots = cmd_ctx_get_priv(sb);
    bd_put_io(sb, st);
    free_ios(dev, st, &mine, count, slots, error);
}

void end_io_user_ref(superbuf *sb, int error)
{
    bd_io_rec *r = bd_io_of(sb);
    r->end_error = error;
    __atomic_store_n(&r->end_due, 1, __ATOMIC_RELEASE);
    put_io_user_ref(sb);
}

namespace
{
// A read's end: the context goes back first, so that whoever the end
// wakes finds it freed.
void put_io_and_end(fmm_bdev *dev, bdev_stats *st, superbuf *sb, int error)
{
    ioctx mine;
    mine.type = bd_io_of(sb)->io.type;
    ioctx_copy(&mine, &bd_io_of(sb)->io);
    bd_put_io(sb, st);
    ioctx_endio(dev, &mine, error);
}
} // namespace

void read_done(superbuf *sb, int status)
{
    bd_io_rec *r = bd_io_of(sb);
    fmm_bdev *dev = r->owner;
    bdev_stats *st = dev->stats;
    ioctx *io = &r->io;
    const bool internal = internal_of(sb);
    const u64 bytes = (u64)r->count * 512;
    if (!status && !internal) os_accumulate_disk_stat(dev, 0, r->count);

    u32 nerrs = 0;
    int retry = 0;
    const int qrc = cmd_ctx_get_read_status(sb, status, &nerrs, &retry);
    const bool resubmitted = nerrs && !internal && !retry && !qrc;
    if (!resubmitted) put_map_for_read_nio(dev, sb);
    const bool credit = dev->raided && !internal;
    if (!nerrs) {
        if (!status) {
            atomic64_inc(&st->reads_processed);
            atomic64_add((s64)bytes, &st->bytes_read);
        } else {
            atomic64_inc(&st->reads_failed);
            atomic64_add((s64)bytes, &st->bytes_read_failed);
        }
        if (credit) qftl_put_badblock_credit(dev->fi);
        put_io_and_end(dev, st, sb, status);
        return;
    }
    if (internal) {
        if (qftl_get_dump_state(dev->fi) & 0x10) {
            (void)ioctx_resubmit_read(sb, io);
            return;
        }
        put_io_and_end(dev, st, sb, -EIO);
        return;
    }
    // The bad-block handler owns the context now.
    if (resubmitted) return;
    if (retry) atomic64_inc(&st->rbdw_errors);
    if (credit) qftl_put_badblock_credit(dev->fi);
    if (qrc && !retry) {
        atomic64_inc(&st->reads_failed);
        atomic64_add((s64)bytes, &st->bytes_read_failed);
    }
    if (qrc)
        put_io_and_end(dev, st, sb, -EIO);
    else
        bd_put_io(sb, st);
}

void read_nio_resubmitted(superbuf *sb, int rc)
{
    bd_io_rec *r = bd_io_of(sb);
    put_map_for_read_nio(r->owner, sb);
    ioctx_endio(r->owner, &r->io, rc);
}

void free_one_io(fmm_bdev *dev, bdev_stats *st, ioctx *io, u32 count, int error)
{
    const s64 bytes = (s64)count * 512;
    if (!error) {
        atomic64_add(bytes, &st->bytes_written);
        atomic64_inc(&st->writes_processed);
    } else {
        atomic64_add(bytes, &st->bytes_write_failed);
        atomic64_inc(&st->writes_failed);
    }
    ioctx_endio(dev, io, error);
}

void free_ios(fmm_bdev *dev, bdev_stats *st, ioctx *io, u32 count, u64 slots, int error)
{
    for (u64 i = 0; i < slots; i++)
        free_one_io(dev, st, io, count, error);
}

void free_bio(fmm_bdev *dev, bdev_stats *st, superbuf *sb, int error)
{
    bd_io_rec *r = bd_io_of(sb);
    free_ios(dev, st, &r->io, r->count, cmd_ctx_get_priv(sb), error);
}

int do_cond_update_attr(fmm_bdev *dev, u32 nsid, u64 lbn, u32 pbn, u32 seq, u64 ec, u32 attr)
{
    qftl_lock_lbn(dev->fi, nsid, lbn);
    const int rc = qftl_btu_cond_update(dev->fi, nsid, lbn, pbn, (u32)ec, seq, attr);
    qftl_unlock_lbn(dev->fi, nsid, lbn);
    return rc;
}

int do_delete_map(fmm_bdev *dev, u32 nsid, u64 lbn, u32 count)
{
    if (qftl_is_ro(dev->fi)) return -EROFS;
    (void)count;
    return qftl_btu_delete_map(dev->fi, nsid, lbn, 1, 8);
}

int do_lookup_map(fmm_bdev *dev, u32 nsid, u64 lbn, u32 *pbn)
{
    return qftl_btu_read_map_pbn(dev->fi, nsid, lbn, pbn, nullptr);
}

} // namespace ncxv3
