// Mirrored metadata I/O over nio (ftl_raid1.h). Writes go as one non-EWT
// pass of the write block's data stripes, each copy on its own column
// pairs; reads take the same stripes back and unpick the copies.
#include "ftl_raid1.h"

#include <cstring>

#include "ndm_api.h"
#include "plat/mem.h"

namespace ncxv3
{

namespace
{

enum : u32 { R1_READ = 1, R1_WRITE = 2 };

// Follows the nio's descriptors in its allocation.
struct r1_priv {
    u32 kind;
    u32 raw_len; // data stripes of a write block
    u32 out_len; // read: copies back to back
    u32 pad;
};

u8 *raw_of(nio *io)
{
    return reinterpret_cast<u8 *>(static_cast<r1_priv *>(io->priv) + 1);
}

u16 pairs_of(u32 m)
{
    return (u16)(m | (m >> 1 & 0x5555) | (m << 1 & 0xAAAA));
}

u16 all_cols(const raid1_cfg *cfg)
{
    return (u16)((1u << cfg->ncols) - 1);
}

// The bad columns of the erase block holding `off`.
u16 bad_cols(zone_desc *zone, u64 off)
{
    const u64 du = off / zone->du_bytes;
    const u64 eb = du * zone->du_bytes + off % zone->du_bytes / zone->du_eb * zone->du_eb;
    bb_check_result r{};
    if (ndm_block_is_bad(zone, eb, zone->du_eb, &r) <= 0) return 0;
    return r.bad_columns;
}

// A whole write block inside the zone.
bool wb_ok(const raid1_cfg *cfg, u64 off)
{
    const zone_desc *z = cfg->zone;
    return off % z->du_wr_page == 0 && off < (u64)z->num_dus * z->du_bytes;
}

u32 copy_bytes(const raid1_cfg *cfg)
{
    return cfg->unit * cfg->units;
}

int get_nio(nio **out, const raid1_cfg *cfg, u32 op, u32 kind)
{
    if (!out || !cfg) return -EINVAL;
    const u32 raw = cfg->stripes * cfg->stripe;
    const u32 extra = kind == R1_READ ? cfg->copies * copy_bytes(cfg) : raw;
    iorp rp{};
    rp.op = op;
    rp.num_iounits = (s32)cfg->stripes;
    rp.num_bufs = (s32)cfg->stripes;
    rp.priv_sz = (s32)(sizeof(r1_priv) + raw + extra);
    nio *io = nullptr;
    if (ndm_get_early_io(cfg->zone, &rp, &io)) return -ENOMEM;
    r1_priv *p = static_cast<r1_priv *>(io->priv);
    p->kind = kind;
    p->raw_len = raw;
    p->out_len = kind == R1_READ ? extra : 0;
    *out = io;
    return 0;
}

// Per-column statuses of a finished nio. A unit error that names no column
// (entries lost to a full list) makes every column it covered suspect.
void collect(const raid1_cfg *cfg, nio *io, u16 left_out, raid1_status *st)
{
    const u32 n = cfg->ncols < 8 ? cfg->ncols : 8;
    for (s32 i = 0; i < io->cnt; i++) {
        const iounit *u = &io->iounits[i];
        bool named = false;
        for (u32 c = 0; c < n; c++) {
            const u8 s =
                u->col_status[c] > u->col_status[8 + c] ? u->col_status[c] : u->col_status[8 + c];
            if (s > BLK_CE) named = true;
            if (s > st->col[c]) st->col[c] = s;
        }
        const u32 us = (u->status[0] & IOU_ST_MASK) > (u->status[1] & IOU_ST_MASK)
                           ? (u->status[0] & IOU_ST_MASK)
                           : (u->status[1] & IOU_ST_MASK);
        if (us > st->worst) st->worst = us;
        if (us > BLK_CE && !named)
            for (u32 c = 0; c < n; c++)
                if (!(left_out >> c & 1) && st->col[c] < us) st->col[c] = (u8)us;
    }
    if (io->worst_status > st->worst) st->worst = io->worst_status;
    for (u32 c = 0; c < n; c++)
        if (st->col[c] > BLK_CE) st->err_cols |= (u16)(1u << c);
}

} // namespace

int raid1_config(ftl_instance *fi, raid1_cfg **out, u32 unit, u32 units, u32 copies, u32 z1, u32 z2)
{
    if (!fi || !fi->zone || !out || z1 || z2) return -EINVAL;
    zone_desc *zone = fi->zone;
    const u32 ncols = zone->ncols, page = zone->rps, stripe = zone->du_rd_page;
    // Column statuses come back for eight columns: wider write blocks are
    // not mirrored here.
    if (ncols < 2 || ncols > 8 || ncols % 2 || !page || stripe != ncols * page ||
        zone->du_wr_page % stripe)
        return -EINVAL;
    const u32 all = zone->du_wr_page / stripe;
    if (zone->ecc_enable >= all) return -EINVAL;
    const u32 pairs = ncols / 2;
    if (!copies || copies > RAID1_MAX_COPIES || !unit || !units || pairs % copies) return -EINVAL;
    const u32 stripes = all - zone->ecc_enable;
    const u32 chunk = 2 * (pairs / copies) * page;
    if ((u64)unit * units > (u64)chunk * stripes) return -EINVAL;
    raid1_cfg *c = static_cast<raid1_cfg *>(kzalloc(sizeof(*c), GFP_KERNEL));
    if (!c) return -ENOMEM;
    *c = {zone, unit, units, copies, ncols, page, stripe, stripes, chunk};
    *out = c;
    return 0;
}

void raid1_free_config(raid1_cfg *cfg)
{
    kfree(cfg);
}

int raid1_get_read_nio(nio **out, const raid1_cfg *cfg, ftl_instance *, u32)
{
    return get_nio(out, cfg, NIO_READ, R1_READ);
}

void raid1_put_read_nio(nio *io)
{
    if (io) ndm_put_early_io(io);
}

int raid1_get_write_nio(nio **out, const raid1_cfg *cfg, ftl_instance *, u32)
{
    return get_nio(out, cfg, NIO_NOEWT_WRITE, R1_WRITE);
}

void raid1_put_write_nio(nio *io)
{
    if (io) ndm_put_early_io(io);
}

int raid1_write(const raid1_cfg *cfg, ftl_instance *, nio *io, u64 off, const void *buf, u32 len,
                int sync, raid1_status *st, u16 mask)
{
    raid1_status local{};
    if (!st) st = &local;
    *st = {};
    if (!cfg || !io || !buf || !sync || len != copy_bytes(cfg)) return -EINVAL;
    const r1_priv *p = static_cast<const r1_priv *>(io->priv);
    if (p->kind != R1_WRITE || io->opcode != NIO_NOEWT_WRITE || !wb_ok(cfg, off)) return -EINVAL;
    const u16 all = all_cols(cfg);
    // A bad column takes its partner out of the write too; only the bad
    // one is reported.
    const u16 bad_raw = (u16)(bad_cols(cfg->zone, off) & all);
    const u16 bad = (u16)(pairs_of(bad_raw) & all);
    const u16 skip = (u16)((pairs_of(mask) | bad) & all);
    st->left_out = skip;
    for (u32 c = 0; c < cfg->ncols && c < 16; c++)
        if (bad_raw >> c & 1) st->col[c] = BLK_BB;
    if (bad) st->worst = BLK_BB;
    if (skip == all) {
        if (bad == all) {
            st->err_cols = bad_raw;
            return -ETIMEDOUT;
        }
        return -EINVAL;
    }

    // The write block's image, then only the columns written, packed.
    u8 *img = raw_of(io), *packed = img + p->raw_len;
    memset(img, 0, p->raw_len);
    const u8 *src = static_cast<const u8 *>(buf);
    for (u32 i = 0; i < cfg->copies; i++)
        for (u32 done = 0, s = 0; done < len; s++) {
            const u32 n = len - done < cfg->chunk ? len - done : cfg->chunk;
            memcpy(img + (size_t)s * cfg->stripe + (size_t)i * cfg->chunk, src + done, n);
            done += n;
        }
    const u32 kept = cfg->ncols - (u32)__builtin_popcount(skip);
    const u32 row = kept * cfg->page;
    for (u32 s = 0; s < cfg->stripes; s++) {
        u8 *dst = packed + (size_t)s * row;
        for (u32 c = 0; c < cfg->ncols; c++) {
            if (skip >> c & 1) continue;
            memcpy(dst, img + (size_t)s * cfg->stripe + (size_t)c * cfg->page, cfg->page);
            dst += cfg->page;
        }
        iounit *u = &io->iounits[s];
        *u = {};
        u->offset = off + (u64)s * cfg->stripe;
        u->len = row;
        u->iodesc = &io->iodescs[s];
        io->iodescs[s] = {reinterpret_cast<u64>(packed + (size_t)s * row), row};
    }
    if (skip) {
        io->iounits[0].flags |= IOU_F_SKIP_SLICES;
        io->iounits[0].skip_slice_mask[0] = skip;
        io->iounits[0].skip_slice_mask[1] = skip;
    }
    io->flags &= ~(NIO_F_EU_FIXUP | NIO_F_EU_FIXUP_ONLY);
    io->worst_status = BLK_SUCCESS;
    const int rc = ndm_submit_io(io, nullptr);
    collect(cfg, io, skip, st);
    for (u32 c = 0; c < cfg->ncols && c < 16; c++)
        if (bad_raw >> c & 1) {
            st->col[c] = BLK_BB;
            st->err_cols |= (u16)(1u << c);
        }
    return rc;
}

int raid1_read(const raid1_cfg *cfg, ftl_instance *fi, nio *io, u64 off, u32, int sync, void **buf,
               raid1_status *st, u32, int, int fixup)
{
    raid1_status local{};
    if (!st) st = &local;
    *st = {};
    if (!cfg || !io || !sync) return -EINVAL;
    r1_priv *p = static_cast<r1_priv *>(io->priv);
    if (p->kind != R1_READ || io->opcode != NIO_READ || !wb_ok(cfg, off)) return -EINVAL;
    const u16 all = all_cols(cfg);
    // Bad columns are not read: their pairs are left out, as the read's
    // skipping leaves them.
    const u16 bad = (u16)(pairs_of(bad_cols(cfg->zone, off)) & all);
    st->left_out = bad;
    for (u32 c = 0; c < cfg->ncols && c < 16; c++)
        if (bad >> c & 1) st->col[c] = BLK_BB;
    u8 *raw = raw_of(io), *out = raw + p->raw_len;
    if (bad == all) {
        st->worst = BLK_BB;
        st->err_cols = all;
        memset(out, 0, p->out_len);
        if (buf) *buf = out;
        return -ETIMEDOUT;
    }
    for (u32 s = 0; s < cfg->stripes; s++) {
        iounit *u = &io->iounits[s];
        *u = {};
        u->offset = off + (u64)s * cfg->stripe;
        u->len = cfg->stripe;
        u->iodesc = &io->iodescs[s];
        io->iodescs[s] = {reinterpret_cast<u64>(raw + (size_t)s * cfg->stripe), cfg->stripe};
    }
    io->flags &= ~(NIO_F_EU_FIXUP | NIO_F_EU_FIXUP_ONLY | 0x2u);
    if (bad) io->flags |= 0x2u; // skip bad columns
    if (fixup) io->flags |= NIO_F_EU_FIXUP;
    io->worst_status = BLK_SUCCESS;
    const int rc = ndm_submit_io(io, nullptr);
    // A failure before anything was read: nothing to unpick.
    if (rc && io->worst_status == BLK_SUCCESS) return rc;
    collect(cfg, io, bad, st);
    bool erased = true;
    for (u32 c = 0; c < cfg->ncols && c < 8; c++) {
        if (bad >> c & 1) {
            st->col[c] = BLK_BB;
            st->err_cols |= (u16)(1u << c);
            for (u32 s = 0; s < cfg->stripes; s++)
                memset(raw + (size_t)s * cfg->stripe + (size_t)c * cfg->page, 0xFF, cfg->page);
            continue;
        }
        if (st->col[c] != BLK_ERASEDB) erased = false;
    }
    const u32 len = copy_bytes(cfg);
    for (u32 i = 0; i < cfg->copies; i++)
        for (u32 done = 0, s = 0; done < len; s++) {
            const u32 n = len - done < cfg->chunk ? len - done : cfg->chunk;
            memcpy(out + (size_t)i * len + done,
                   raw + (size_t)s * cfg->stripe + (size_t)i * cfg->chunk, n);
            done += n;
        }
    // A copy on a column that failed, or on the slice being rebuilt, is not
    // to be trusted whatever its check says: it comes back zeroed. An erased
    // column carries nothing to distrust and reads as erased.
    u16 distrust = 0;
    for (u32 c = 0; c < cfg->ncols && c < 8; c++)
        if (!(bad >> c & 1) && st->col[c] > BLK_CE && st->col[c] != BLK_ERASEDB)
            distrust |= (u16)(1u << c);
    const u64 pool = off / cfg->zone->du_bytes;
    if (fi && (__atomic_load_n(&fi->state, __ATOMIC_RELAXED) & FTL_ST_REBUILD) &&
        pool < FTL_MAX_POOLS && fi->failing_slice[pool] < cfg->ncols)
        distrust |= (u16)(1u << fi->failing_slice[pool]);
    const u32 cols_per_copy = cfg->chunk / cfg->page;
    for (u32 i = 0; i < cfg->copies; i++)
        if (distrust >> (i * cols_per_copy) & ((1u << cols_per_copy) - 1))
            memset(out + (size_t)i * len, 0, len);
    if (buf) *buf = out;
    return erased ? -ENODATA : 0;
}

} // namespace ncxv3
