// The FTL's mirrored metadata flash table (btu_super.h) on its zone: the
// bad-block unit through the scheduler's calls, erases and the mirrored
// copies through nio.
#include <cstring>

#include "b2mu.h"
#include "btu_errstats.h"
#include "btu_super.h"
#include "ftl_raid1.h"
#include "ndm_api.h"
#include "plat/mem.h"
#include "plat/sync.h"
#include "plat/wait.h"

namespace ncxv3
{

namespace
{

constexpr u32 NIO_F_SKIP_BB = 0x2; // leave out columns on bad blocks

struct flash_nio {
    sb_flash_ops ops;
    ftl_instance *fi;
    zone_desc *zone;
    // Asynchronous erases in flight: detach waits for them.
    spinlock_t lock;
    int inflight;
    wait_queue_head_t idle;
};

struct erase_priv {
    flash_nio *f;
    void (*done)(void *arg, int rc);
    void *arg;
};

flash_nio &of(void *ctx)
{
    return *static_cast<flash_nio *>(ctx);
}

int eb_bad_cols(zone_desc *zone, u64 off, bb_check_result *r)
{
    *r = {};
    return ndm_block_is_bad(zone, off, zone->du_eb, r);
}

u16 zone_cols(const zone_desc *zone)
{
    return (u16)((1u << zone->ncols) - 1);
}

int is_bad(void *ctx, u64 off, u8 *cols)
{
    bb_check_result r;
    const int rc = eb_bad_cols(of(ctx).zone, off, &r);
    if (cols) *cols = rc > 0 ? (u8)r.bad_columns : 0;
    return rc;
}

int mark_bad(void *ctx, u64 off, u8 cols, int tobe_bad)
{
    return ndm_block_mark_bad(of(ctx).zone, off, of(ctx).zone->du_eb, cols, tobe_bad);
}

int mark_bad_forced(void *ctx, u64 off, u8 cols)
{
    return ndm_block_mark_bad_noerr_check(of(ctx).zone, off, of(ctx).zone->du_eb, cols);
}

u8 static_cols(void *ctx, u64 off)
{
    bb_check_result r;
    if (eb_bad_cols(of(ctx).zone, off, &r) <= 0) return 0;
    u8 m = 0;
    for (u32 c = 0; c < 8; c++)
        if ((r.bad_columns >> c & 1) &&
            (r.bb_type[c] == BT_FACTORY || r.bb_type[c] == BT_STATIC_WE ||
             r.bb_type[c] == BT_STATIC_EE || r.bb_type[c] == BT_STATIC_CE ||
             r.bb_type[c] == BT_STATIC_UE))
            m |= (u8)(1u << c);
    return m;
}

// An erase nio of one erase block that leaves bad columns alone; -ETIMEDOUT
// when every column is bad (nothing left to erase).
int erase_nio(flash_nio &f, u64 off, nio **out)
{
    bb_check_result r;
    const int bad = eb_bad_cols(f.zone, off, &r);
    if (bad < 0) return bad;
    if (bad && (r.bad_columns & zone_cols(f.zone)) == zone_cols(f.zone)) return -ETIMEDOUT;
    iorp rp{};
    rp.op = NIO_ERASE;
    rp.num_iounits = 1;
    rp.priv_sz = sizeof(erase_priv);
    nio *io = nullptr;
    if (int rc = ndm_get_early_io(f.zone, &rp, &io)) return rc;
    io->iounits[0].offset = off;
    io->iounits[0].len = f.zone->du_eb;
    io->flags |= NIO_F_SKIP_BB;
    *out = io;
    return 0;
}

// Columns whose status in the unit is past a corrected error, both planes.
u8 failed_cols(const zone_desc *zone, const iounit *u)
{
    const u32 n = zone->ncols < 8 ? zone->ncols : 8;
    u8 m = 0;
    for (u32 c = 0; c < n; c++)
        if (u->col_status[c] > BLK_CE || u->col_status[8 + c] > BLK_CE) m |= (u8)(1u << c);
    return m;
}

int erase(void *ctx, u64 off, u8 *err_cols)
{
    if (err_cols) *err_cols = 0;
    nio *io = nullptr;
    if (int rc = erase_nio(of(ctx), off, &io)) return rc;
    const int rc = ndm_submit_io(io, nullptr);
    if (rc && err_cols) *err_cols = failed_cols(of(ctx).zone, &io->iounits[0]);
    ndm_put_early_io(io);
    return rc;
}

void erase_done(nio *io, int result)
{
    erase_priv *p = static_cast<erase_priv *>(io->priv);
    flash_nio *f = p->f;
    p->done(p->arg, result);
    ndm_put_early_io(io);
    // Under the lock: detach frees `f` only after taking it.
    spin_lock(&f->lock);
    __atomic_sub_fetch(&f->inflight, 1, __ATOMIC_ACQ_REL);
    wake_up(&f->idle);
    spin_unlock(&f->lock);
}

int erase_async(void *ctx, u64 off, void (*done)(void *arg, int rc), void *arg)
{
    flash_nio &f = of(ctx);
    if (!done) return -EINVAL;
    nio *io = nullptr;
    if (int rc = erase_nio(f, off, &io)) return rc;
    erase_priv *p = static_cast<erase_priv *>(io->priv);
    *p = {&f, done, arg};
    io->callback = erase_done;
    __atomic_add_fetch(&f.inflight, 1, __ATOMIC_ACQ_REL);
    const int rc = ndm_submit_io(io, nullptr);
    if (rc) {
        // Nothing reached the card: no callback will come.
        ndm_put_early_io(io);
        spin_lock(&f.lock);
        __atomic_sub_fetch(&f.inflight, 1, __ATOMIC_ACQ_REL);
        wake_up(&f.idle);
        spin_unlock(&f.lock);
    }
    return rc;
}

// Columns a finished nio found failed (past a corrected error); a unit
// failure that names none makes every column it covered suspect. Columns
// left out are not among them: nothing was done there.
u8 nio_err_cols(const zone_desc *zone, const nio *io, u16 left_out)
{
    const u8 all = (u8)(zone_cols(zone) & ~left_out);
    u8 m = 0;
    for (s32 i = 0; i < io->cnt; i++) {
        const iounit *u = &io->iounits[i];
        const u8 f = failed_cols(zone, u);
        const bool failed =
            (u->status[0] & IOU_ST_MASK) > BLK_CE || (u->status[1] & IOU_ST_MASK) > BLK_CE;
        m |= f ? f : failed ? all : 0;
    }
    return (u8)(m & ~left_out);
}

// One mirrored write or read of `copies` copies of one unit: configuration
// and nio around `body`.
template <class F> int with_raid1(flash_nio &f, u32 unit, u32 copies, bool rd, u32 opts, F body)
{
    raid1_cfg *cfg = nullptr;
    int rc = raid1_config(f.fi, &cfg, unit, 1, copies, nullptr, nullptr);
    if (rc) return rc;
    nio *io = nullptr;
    rc = rd ? raid1_get_read_nio(&io, cfg, f.fi, 0) : raid1_get_write_nio(&io, cfg, f.fi, 0);
    if (!rc) {
        if (opts & FTL_IO_SEGH) io->euc_type = RAID1_EUC_SEGH;
        rc = body(cfg, io);
        if (rd)
            raid1_put_read_nio(io);
        else
            raid1_put_write_nio(io);
    }
    raid1_free_config(cfg);
    return rc;
}

// The block's bad columns go out of the write with the caller's mask (a
// lost column takes its pair); a block bad on every column is not written.
int write(void *ctx, u64 off, const void *buf, u32 unit, u32 copies, u8 mask, u32 opts,
          u8 *err_cols)
{
    flash_nio &f = of(ctx);
    if (err_cols) *err_cols = 0;
    bb_check_result r;
    const u16 all = zone_cols(f.zone);
    const u16 bad =
        eb_bad_cols(f.zone, off - off % f.zone->du_eb, &r) > 0 ? (u16)(r.bad_columns & all) : 0;
    if (bad && bad == all) {
        if (err_cols) *err_cols = (u8)bad;
        return -ETIMEDOUT;
    }
    const u16 out = (u16)(mask | bad);
    const u16 skip = (u16)((out | ((out >> 1) & 0x5555) | ((out << 1) & 0xAAAA)) & all);
    if (skip == all) return -EINVAL;
    return with_raid1(f, unit, copies, false, opts, [&](raid1_cfg *cfg, nio *io) {
        u8 st = 0;
        const int rc = raid1_write(cfg, f.fi, io, off, buf, unit, 1, &st, skip);
        if (err_cols) *err_cols = (u8)(nio_err_cols(f.zone, io, skip) | bad);
        return rc;
    });
}

// The version flag reads blocks the bad-block unit calls bad too (their
// bad columns left out); without it such a block reads as zeros. What the
// read met is counted as the superblock's or the header area's.
int read(void *ctx, u64 off, void *buf, u32 unit, u32 copies, u32 opts, u8 *err_cols)
{
    flash_nio &f = of(ctx);
    if (err_cols) *err_cols = 0;
    return with_raid1(f, unit, copies, true, opts, [&](raid1_cfg *cfg, nio *io) {
        void *copies_buf = nullptr;
        u8 st = 0;
        const int rc = raid1_read(cfg, f.fi, io, off, 0, 1, &copies_buf, &st, 1,
                                  !!(opts & FTL_IO_VERSION), !!(opts & FTL_IO_FIXUP));
        const auto *h = static_cast<const raid1_nio_header *>(io->priv);
        if (err_cols) *err_cols = nio_err_cols(f.zone, io, (u16)h->left_out);
        btu_scan_nio_and_update_err_stats(f.fi, io,
                                          (opts & FTL_IO_SEGH) ? ERR_KIND_SEGH : ERR_KIND_SB);
        if (copies_buf && rc != -ENODATA) memcpy(buf, copies_buf, (size_t)unit * copies);
        return rc;
    });
}

} // namespace

int ftl_flash_attach(ftl_instance *fi)
{
    if (!fi || !fi->zone) return -EINVAL;
    flash_nio *f = static_cast<flash_nio *>(kzalloc(sizeof(*f), GFP_KERNEL));
    if (!f) return -ENOMEM;
    f->fi = fi;
    f->zone = fi->zone;
    spin_lock_init(&f->lock);
    init_waitqueue_head(&f->idle);
    sb_flash_ops &o = f->ops;
    o.is_bad = is_bad;
    o.mark_bad = mark_bad;
    o.mark_bad_forced = mark_bad_forced;
    o.erase = erase;
    o.write = write;
    o.read = read;
    o.static_cols = static_cols;
    o.erase_async = erase_async;
    o.ctx = f;
    fi->flash = &f->ops;
    fi->flash_priv = f;
    return 0;
}

void ftl_flash_detach(ftl_instance *fi)
{
    if (!fi || !fi->flash_priv) return;
    flash_nio *f = static_cast<flash_nio *>(fi->flash_priv);
    wait_event(f->idle, __atomic_load_n(&f->inflight, __ATOMIC_ACQUIRE) == 0);
    // The last callback is out of its locked section once this is taken.
    spin_lock(&f->lock);
    spin_unlock(&f->lock);
    if (fi->flash == &f->ops) fi->flash = nullptr;
    fi->flash_priv = nullptr;
    kfree(f);
}

} // namespace ncxv3
