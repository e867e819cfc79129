// A zone's management character device: the ioctls of type 0xA6, the
// FTL's management request (module 2), the mark-subchannel-bad callback
// and the admin offline switch.
#include <cstring>

#include "b2mu.h"
#include "bd.h"
#include "bd_ftl.h"
#include "bd_mgmt.h"
#include "bd_standin.h"
#include "btu_die.h"
#include "btu_report.h"
#include "fmm_log.h"
#include "ftl_standin.h"
#include "ndm_api.h"
#include "ndm_dev.h"
#include "nio.h"
#include "plat/cred.h"
#include "plat/mem.h"
#include "plat/uaccess.h"
#include "qftl_access.h"
#include "qftl_btu.h"
#include "qftl_facade.h"
#include "scsi_adapter_bd.h"
#include "sch_services.h"
#include "tsr_malloc.h"

namespace ncxv3
{

namespace
{
void __user *uptr(u64 a)
{
    return (void __user *)(uintptr_t)a;
}

// Changing a zone takes the administrator, as the caller and as the file's
// opener: neither a handed-over file nor a privileged caller on an
// unprivileged opener's file will do.
bool admin(const struct file *f)
{
    return capable(CAP_SYS_ADMIN) && cred_capable(f->f_cred, CAP_SYS_ADMIN);
}

const char *serial(const fmm_bdev *dev)
{
    if (!dev->zone || !dev->zone->dev || !dev->zone->dev->card) return "";
    return dev->zone->dev->card->serial;
}

// The raw paths of the command contexts work on a limited device too.
void raw_ready(fmm_bdev *dev)
{
    if (!dev->cc.zone) dev->cc.zone = dev->zone;
    if (!dev->cc.dbg) dev->cc.dbg = dev->dbg;
}

// A DMA-able kernel buffer for the raw and admin paths.
struct kbuf {
    u8 *p = nullptr;
    size_t n = 0;
    explicit kbuf(size_t len) : p(static_cast<u8 *>(ncxcommon::tsr_alloc_vmkp(len))), n(len)
    {
        if (p) memset(p, 0, len);
    }
    ~kbuf()
    {
        if (p) ncxcommon::tsr_free_vmkp(p, n);
    }
    kbuf(const kbuf &) = delete;
    kbuf &operator=(const kbuf &) = delete;
};

u32 plane_count(const fmm_bdev *dev)
{
    return dev->zone && dev->zone->dual_plane ? 2 : 1;
}

// ---- queries

int get_version(unsigned long arg)
{
    const u32 v = FMM_BDEV_VERSION;
    return copy_to_user(uptr(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

int fmm_bdev_get_info(fmm_bdev *dev, unsigned long arg)
{
    fmm_bdev_info in{};
    const u32 st = READ_ONCE(dev->state);
    in.state = st;
    in.bringup = st == FMM_BDEV_DETACHED ? 7u : (u32)READ_ONCE(dev->bringup_rc);
    if ((st == FMM_BDEV_READY || st == FMM_BDEV_OFFLINE) && dev->fi) {
        ftl_info_record r{};
        qftl_btu_get_info(dev->fi, &r);
        static_assert(sizeof(r) == sizeof(in));
        memcpy(reinterpret_cast<u8 *>(&in) + 8, reinterpret_cast<const u8 *>(&r) + 8,
               sizeof(in) - 8);
        in.app_blk_size = dev->block_size;
    }
    return copy_to_user(uptr(arg), &in, sizeof(in)) ? -EFAULT : 0;
}

int fmm_bdev_get_zone_info(fmm_bdev *dev, unsigned long arg)
{
    fmm_zone_info z{};
    // A read block is a page stripe; page_size is one column's share.
    z.rb_size = (u32)dev->zp.ps_size;
    z.wb_size = (u32)dev->zp.wb_size;
    z.eb_size = (u32)dev->zp.eb_size;
    z.zone_size = dev->zp.zone_size;
    z.num_dus = dev->zp.num_dus;
    z.ecc_bytes = (u32)(dev->ecc_rbs * dev->zp.ps_size);
    z.caps = (u32)dev->zp.caps;
    return copy_to_user(uptr(arg), &z, sizeof(z)) ? -EFAULT : 0;
}

int fmm_bdev_get_stats(fmm_bdev *dev, unsigned long arg)
{
    const u32 st = READ_ONCE(dev->state);
    if ((st != FMM_BDEV_READY && st != FMM_BDEV_OFFLINE) || !dev->fi) {
        FMM_INFO(dev->dbg,
                 "get stats ioctl failed because card is not in READY state, state=%d(ret=%d)",
                 (int)st, -ENODEV);
        return -ENODEV;
    }
    ftl_usage_stats s{};
    qftl_btu_get_stats(dev->fi, &s);
    if (copy_to_user(uptr(arg), &s, sizeof(s))) {
        FMM_INFO(dev->dbg, "get stats ioctl failed(ret=%d)", -EFAULT);
        return -EFAULT;
    }
    return 0;
}

int fmm_bdev_rebuild_status(fmm_bdev *dev, unsigned long arg)
{
    if (!dev->fi || !qftl_rebuild_enabled(dev->fi)) return -EINVAL;
    rebuild_status r;
    if (int rc = btu_rebuild_get_status(dev->fi, &r)) return rc;
    // The two running totals only; the rest of the caller's record is left.
    const u32 totals[2] = {r.segs_rebuilt, r.segs_to_rebuild};
    return copy_to_user(uptr(arg), totals, sizeof(totals)) ? -EFAULT : 0;
}

int ftl_ops(fmm_bdev *dev, unsigned long arg)
{
    ftl_op_req r;
    if (copy_from_user(&r, uptr(arg), sizeof(r))) return -EFAULT;
    if (r.op != 1 || !dev->fi) return -EINVAL;
    u32 pbn = 0, attr = 0;
    if (r.lbn > 0xFFFFFFFFull || qftl_btu_read_map_pbn(dev->fi, r.ns, r.lbn, &pbn, &attr))
        return -EINVAL;
    r.pbn = pbn;
    return copy_to_user(uptr(arg), &r, sizeof(r)) ? -EFAULT : 0;
}

// ---- raw operations

bool single_bit(u32 v)
{
    return v && !(v & (v - 1));
}

// [off, off + len) inside the zone, without overflow.
bool in_zone(const fmm_bdev *dev, u64 off, u64 len)
{
    return off <= dev->zp.zone_size && len <= dev->zp.zone_size - off;
}

int raw_read(fmm_bdev *dev, raw_op *r)
{
    const u64 w = dev->zp.wb_size;
    // A read places each sector at its place in its write block: an offset
    // inside a sector names none, and would come back as zeros.
    if (!w || !in_zone(dev, r->offset, r->len) || r->len < 512 || (r->len > w && r->len % w) ||
        r->offset % 512)
        return -EINVAL;
    kbuf b(w);
    if (!b.p) return -ENOMEM;
    raw_ready(dev);
    bdev_stats *st = dev->stats;
    atomic64_inc(&st->raw_reads_cur);
    int rc = 0;
    u64 off = r->offset, ubuf = r->buf;
    for (u32 left = r->len; left && !rc;) {
        // Up to the end of the write block `off` is in: its sectors land at
        // their places in the buffer, and the copy starts at `off`'s.
        const u64 in_wb = off % w;
        const u32 step = (u32)(left < w - in_wb ? left : w - in_wb);
        u32 status = 0;
        rc = cmd_ctx_rd_wb(&dev->cc, step, off, b.p, 0, &status);
        r->status = status;
        atomic64_inc(&st->raw_reads);
        if (!rc && !(r->flags & RAW_F_NOCOPY) && copy_to_user(uptr(ubuf), b.p + in_wb, step))
            rc = -EFAULT;
        off += step;
        ubuf += step;
        left -= step;
    }
    atomic64_dec(&st->raw_reads_cur);
    return rc;
}

// Raw writes and erases one at a time: the check of a write's place in its
// erase block holds until the write is generated.
DEFINE_MUTEX(raw_wr_mutex);

// A write block the flash takes only in order: one out of it is refused
// here, before the scheduler's own check (a host stop) sees it.
int raw_wb_in_order(fmm_bdev *dev, u64 off, u32 flags)
{
    s32 next = -1;
    const u32 planes = flags & RAW_F_DOUBLE ? 2 : 1;
    if (!ndm_wb_write_allowed(dev->zone, off, planes, &next)) return 0;
    printk("raw write at %llu out of order: the erase block takes write block %d next\n",
           (unsigned long long)off, (int)next);
    return -EINVAL;
}

int raw_write(fmm_bdev *dev, raw_op *r)
{
    const u64 w = dev->zp.wb_size;
    const u64 step = r->flags & RAW_F_DOUBLE ? 2 * w : w;
    if (r->offset % w || r->len % w || r->len < step || !in_zone(dev, r->offset, r->len)) {
        printk("invalid args %llu %u %x", (unsigned long long)r->offset, r->len, r->flags);
        return -EINVAL;
    }
    kbuf b(step);
    if (!b.p) return -ENOMEM;
    if (!(r->flags & RAW_F_NOCOPY) && copy_from_user(b.p, uptr(r->buf), step)) return -EFAULT;
    raw_ready(dev);
    atomic64_inc(&dev->stats->raw_writes_cur);
    int rc = 0;
    mutex_lock(&raw_wr_mutex);
    for (u64 off = r->offset; !rc && off + step <= r->offset + r->len; off += w) {
        rc = raw_wb_in_order(dev, off, r->flags);
        if (!rc) rc = cmd_ctx_wr_wb(&dev->cc, (u32)step, off, b.p, r->flags & ~RAW_F_NOCOPY);
    }
    mutex_unlock(&raw_wr_mutex);
    atomic64_dec(&dev->stats->raw_writes_cur);
    return rc;
}

int raw_erase(fmm_bdev *dev, raw_op *r)
{
    const u64 e = dev->zp.eb_size;
    // The erase takes the erase block at the offset; a length names more of
    // them. A length of 0 erases that one block, as the erase itself does.
    const u64 len = r->len ? r->len : e;
    if (!e || r->offset % e || len % e || !in_zone(dev, r->offset, len)) return -EINVAL;
    raw_ready(dev);
    int rc = 0;
    mutex_lock(&raw_wr_mutex);
    for (u64 off = r->offset; !rc && off < r->offset + len; off += e)
        rc = cmd_ctx_erase_eb(&dev->cc, 0, off, 0);
    mutex_unlock(&raw_wr_mutex);
    return rc;
}

int raw_isbad(fmm_bdev *dev, raw_op *r, bool *copy)
{
    const u64 e = dev->zp.eb_size;
    if (!e || r->offset % e || r->offset >= dev->zp.zone_size) {
        printk("invalid isbad off 0x%llx", (unsigned long long)r->offset);
        return -EINVAL;
    }
    bb_check_result b{};
    const int rc = ndm_block_is_bad(dev->zone, r->offset, e, &b);
    if (rc <= 0) return rc;
    if (b.bad_columns) {
        r->len = 2 * plane_count(dev);
        *copy = true;
    }
    return b.bad_columns;
}

int raw_markbad(fmm_bdev *dev, raw_op *r)
{
    const u64 e = dev->zp.eb_size;
    const u32 mask = (r->flags & 0xFF) ? (r->flags & 0xFF) : 0xFF;
    FMM_INFO(dev->dbg, "ncx_debug markbad off %llu mask %x", (unsigned long long)r->offset, mask);
    if (!e || r->offset % e || r->offset >= dev->zp.zone_size) {
        printk("invalid markbad off 0x%llx", (unsigned long long)r->offset);
        return -EINVAL;
    }
    return ndm_block_mark_bad(dev->zone, r->offset, e, mask, 1);
}

int raw_offinfo(fmm_bdev *dev, raw_op *r)
{
    if (r->offset >= dev->zp.zone_size || !dev->zp.num_dus) return -EINVAL;
    const u64 du_size = dev->zp.zone_size / dev->zp.num_dus;
    u32 v[4] = {};
    const int rc = ndm_get_offset_info(dev->zone, r->offset, (u32)(r->offset / du_size), &v[0],
                                       &v[1], &v[2], &v[3]);
    if (rc) return rc;
    r->offset = v[0];
    r->len = v[1];
    r->op = v[2];
    r->flags = v[3];
    return 0;
}

int fmm_bdev_rawop(fmm_bdev *dev, struct file *f, unsigned long arg)
{
    raw_op r;
    if (copy_from_user(&r, uptr(arg), sizeof(r))) return -EFAULT;
    if (!single_bit(r.op)) return -EINVAL;
    const bool destructive = r.op == RAW_OP_WRITE || r.op == RAW_OP_ERASE || r.op == RAW_OP_MARKBAD;
    if (destructive && !admin(f)) return -EPERM;
    // The FTL owns the flash while it is up.
    if (destructive && dev->fi) return -EBUSY;
    bool copy = r.op == RAW_OP_READ || r.op == RAW_OP_OFFINFO;
    int rc;
    switch (r.op) {
    case RAW_OP_READ:
        rc = raw_read(dev, &r);
        break;
    case RAW_OP_WRITE:
        rc = raw_write(dev, &r);
        break;
    case RAW_OP_ERASE:
        rc = raw_erase(dev, &r);
        break;
    case RAW_OP_ISBAD:
        rc = raw_isbad(dev, &r, &copy);
        break;
    case RAW_OP_MARKBAD:
        rc = raw_markbad(dev, &r);
        break;
    case RAW_OP_OFFINFO:
        rc = raw_offinfo(dev, &r);
        break;
    default:
        return -EINVAL;
    }
    if (rc >= 0 && copy && copy_to_user(uptr(arg), &r, sizeof(r))) return -EFAULT;
    return rc;
}

// ---- application data

// The format's application area, 0 without an instance.
u64 app_reserved(fmm_bdev *dev)
{
    if (!dev->fi) return 0;
    ftl_info_record r{};
    qftl_btu_get_info(dev->fi, &r);
    return r.app_rsrvd <= r.lsize ? r.app_rsrvd : 0;
}

struct app_wait {
    completion done;
    int status;
};

int app_data_end_io(bio *b, u32, int error)
{
    auto *w = static_cast<app_wait *>(b->bi_private);
    w->status = error;
    complete(&w->done);
    return 0;
}

// One FTL block at `sector` through the device's own request path.
int app_block_io(fmm_bdev *dev, u64 sector, u8 *buf, bool write)
{
    app_wait w{};
    init_completion(&w.done);
    bio b{};
    bio_vec v{buf, dev->block_size};
    b.bi_sector = sector;
    b.bi_size = dev->block_size;
    b.bi_vcnt = 1;
    b.bi_io_vec = b.bi_cur = &v;
    b.bi_flags = BIO_UPTODATE;
    b.bi_rw = write ? BIO_RW_WRITE : 0;
    b.bi_end_io = app_data_end_io;
    b.bi_private = &w;
    os_issue_bio(dev, &b);
    wait_for_completion(&w.done);
    return w.status;
}

int generic_copy(void *to, const void *from, u64 len, bool to_user, int in_kernel)
{
    if (in_kernel) {
        memcpy(to, from, len);
        return 0;
    }
    const unsigned long left = to_user ? copy_to_user((void __user *)to, from, len)
                                       : copy_from_user(to, (const void __user *)from, len);
    return left ? -EFAULT : 0;
}
} // namespace

int fmm_bdev_ioctl_access_app_data(fmm_bdev *dev, app_data_req *r, int in_kernel)
{
    const u64 b = dev->block_size, app = app_reserved(dev);
    if ((r->op != APP_DATA_READ && r->op != APP_DATA_WRITE) || (s64)r->offset < 0 || !r->len ||
        !b || r->len > app || r->offset > app - r->len ||
        r->offset / b != (r->offset + r->len - 1) / b)
        return -EINVAL;
    ftl_info_record info{};
    qftl_btu_get_info(dev->fi, &info);
    const u64 sector = r->offset / b * b / 512 + (info.lsize - app) / 512;
    kbuf k(b);
    if (!k.p) return -ENOMEM;
    u8 *at = k.p + r->offset % b;
    void *ubuf = (void *)(uintptr_t)r->buf;
    mutex_lock(&dev->app_mutex);
    int rc = app_block_io(dev, sector, k.p, false);
    if (!rc && r->op == APP_DATA_READ) rc = generic_copy(ubuf, at, r->len, true, in_kernel);
    if (!rc && r->op == APP_DATA_WRITE) {
        rc = generic_copy(at, ubuf, r->len, false, in_kernel);
        if (!rc) rc = app_block_io(dev, sector, k.p, true);
    }
    mutex_unlock(&dev->app_mutex);
    return rc;
}

namespace
{

int app_data(fmm_bdev *dev, struct file *f, unsigned long arg)
{
    app_data_req r;
    if (copy_from_user(&r, uptr(arg), sizeof(r))) return -EFAULT;
    if (r.op == APP_DATA_WRITE && !admin(f)) return -EPERM;
    return fmm_bdev_ioctl_access_app_data(dev, &r, 0);
}

// ---- admin offline and online, SCSI registration

int scsi_register(fmm_bdev *dev)
{
    FMM_ASSERT(!dev->disk || dev->disk->major == dev->blk_major);
    if (!dev->blk_major) return -EINVAL;
    ncxlnx_block_init_done(dev->blk_major);
    return 0;
}

// ---- clear and purge

u32 bits(u32 v)
{
    return (u32)__builtin_popcount(v);
}

// Planes (columns) of the erase block at `off` that are factory bad.
u32 num_factory_bb(fmm_bdev *dev, u64 off)
{
    bb_check_result b{};
    if (ndm_block_is_bad(dev->zone, off, dev->zp.eb_size, &b) <= 0) return 0;
    u32 m = 0;
    for (u32 c = 0; c < 8; c++)
        if ((b.bad_columns >> c & 1) && b.bb_type[c] == BT_FACTORY) m |= 1u << c;
    return m;
}

u32 zone_cols(const fmm_bdev *dev)
{
    const u32 n = dev->zone ? dev->zone->ncols : 8;
    return n >= 8 ? 0xFF : (1u << n) - 1;
}

// Erases the zone, two erase blocks a submission (one in each half).
int fmm_admin_erase_all(fmm_bdev *dev, const char *name, admin_result *a)
{
    const u64 e = dev->zp.eb_size, zs = dev->zp.zone_size;
    iorp rp{};
    rp.op = NIO_ERASE;
    rp.num_iounits = 2;
    nio *io = nullptr;
    int rc = ndm_get_early_io(dev->zone, &rp, &io);
    if (rc) {
        FMM_ERR(dev->dbg,
                "Admin %s for device ncx%s failed (ERASE) at offset %llu len %llu error %d", name,
                dev->zp.name, 0ull, (unsigned long long)zs, rc);
        return rc;
    }
    ndm_put_early_io(io);
    if ((rc = downgrade_to_limited_ftl(dev, FMM_BDEV_LIMITED))) return rc;
    ndm_notify_zone_secure_erase(dev->zone);
    for (u64 k = 0; k < zs / e / 2; k++) {
        const u64 at[2] = {k * e, zs / 2 + k * e};
        rp = {};
        rp.op = NIO_ERASE;
        rp.num_iounits = 2;
        if ((rc = ndm_get_early_io(dev->zone, &rp, &io))) {
            FMM_ERR(dev->dbg,
                    "Admin %s for device ncx%s failed (ERASE) at offset %llu len %llu error %d",
                    name, dev->zp.name, (unsigned long long)at[0], (unsigned long long)e, rc);
            return rc;
        }
        for (int i = 0; i < 2; i++) {
            io->iounits[i].offset = at[i];
            io->iounits[i].len = e;
            a->erase_skip_factory += bits(num_factory_bb(dev, at[i]));
        }
        (void)ndm_submit_io(io, nullptr);
        for (int i = 0; i < 2; i++) {
            const iounit *u = &io->iounits[i];
            const u32 s = (u->status[0] & IOU_ST_MASK) > (u->status[1] & IOU_ST_MASK)
                              ? (u->status[0] & IOU_ST_MASK)
                              : (u->status[1] & IOU_ST_MASK);
            if (s <= BLK_CE) continue;
            if (s == BLK_BB) {
                a->erase_skip_grown++;
                if (a->verbose)
                    FMM_ERR(dev->dbg,
                            "Admin %s for device ncx%s failed (ERASE) at offset %llu len %llu "
                            "error %d",
                            name, dev->zp.name, (unsigned long long)at[i], (unsigned long long)e,
                            (int)s);
            } else {
                a->erase_failed++;
            }
        }
        ndm_put_early_io(io);
    }
    return 0;
}

// The descriptors of one round of the purge writes or of the verify reads:
// each completion counts down under the lock and the last wakes the owner,
// which takes the lock once before it looks at the units or reuses the
// descriptors. The units are looked at by the owner (the bad-block queries
// may sleep; a completion must not).
struct io_round {
    spinlock_t lock;
    s32 left;
    wait_queue_head_t wq;
};

void round_init(io_round *r)
{
    spin_lock_init(&r->lock);
    r->left = 0;
    init_waitqueue_head(&r->wq);
}

void round_add(io_round *r, s32 n)
{
    unsigned long fl;
    spin_lock_irqsave(&r->lock, fl);
    if (__atomic_add_fetch(&r->left, n, __ATOMIC_ACQ_REL) <= 0) wake_up(&r->wq);
    spin_unlock_irqrestore(&r->lock, fl);
}

void round_done(nio *io, int)
{
    round_add(*static_cast<io_round **>(io->priv), -1);
}

void round_wait(io_round *r)
{
    wait_event(r->wq, __atomic_load_n(&r->left, __ATOMIC_ACQUIRE) <= 0);
    unsigned long fl;
    spin_lock_irqsave(&r->lock, fl);
    spin_unlock_irqrestore(&r->lock, fl);
}

// The worst status of a unit's two planes.
u32 unit_status(const iounit *u)
{
    const u32 a = u->status[0] & IOU_ST_MASK, b = u->status[1] & IOU_ST_MASK;
    return a > b ? a : b;
}

// Writes every write block once with zeros, one descriptor per DU a round,
// leaving out the planes of factory-bad blocks (and their pairs).
int purge_writes(fmm_bdev *dev, admin_result *a)
{
    zone_desc *zone = dev->zone;
    const u64 w = dev->zp.wb_size, e = dev->zp.eb_size, zs = dev->zp.zone_size;
    const u64 dus = dev->zp.num_dus;
    const u64 d = w - (u64)zone->ecc_enable * zone->du_rd_page;
    const u32 ncols = zone->ncols ? zone->ncols : 1;
    if (!dus || !w || !d || d > w) return -EINVAL;
    const u64 du_size = zs / dus, rounds = du_size / w;
    kbuf zero(d);
    if (!zero.p) return -ENOMEM;
    io_round round;
    round_init(&round);
    auto **io = static_cast<nio **>(kcalloc(dus, sizeof(nio *), GFP_KERNEL));
    if (!io) return -ENOMEM;
    int rc = 0;
    for (u64 i = 0; i < dus && !rc; i++) {
        iorp rp{};
        rp.op = NIO_NOEWT_WRITE;
        rp.num_iounits = 1;
        rp.num_bufs = 1;
        rp.priv_sz = sizeof(io_round *);
        if ((rc = ndm_get_early_io(zone, &rp, &io[i]))) break;
        io[i]->callback = round_done;
        *static_cast<io_round **>(io[i]->priv) = &round;
        iounit *u = &io[i]->iounits[0];
        u->iodesc = &io[i]->iodescs[0];
        u->iodesc->buf = (u64)(uintptr_t)zero.p;
    }
    bool *sent = rc ? nullptr : static_cast<bool *>(kcalloc(dus, sizeof(bool), GFP_KERNEL));
    if (!rc && !sent) rc = -ENOMEM;
    for (u64 r = 0; r < rounds && !rc; r++) {
        round_add(&round, 1); // the round's own hold, so no completion ends it early
        for (u64 i = 0; i < dus; i++) {
            sent[i] = false;
            const u64 off = r * w + i * du_size;
            const u32 fb = num_factory_bb(dev, off / e * e);
            // A bad plane takes its pair with it.
            const u32 wide = (fb | (fb & 0x55) << 1 | (fb & 0xAA) >> 1) & zone_cols(dev);
            a->write_skip_factory += bits(wide);
            // The scheduler pairs the planes of the mask again and takes
            // their shares off the write block: the length must match.
            const u32 paired = wide | (wide >> 1 & 0x5555) | (wide << 1 & 0xAAAA);
            if (wide == zone_cols(dev) || bits(paired) >= ncols) continue;
            iounit *u = &io[i]->iounits[0];
            u->offset = off;
            u->len = d - (u64)bits(paired) * (d / ncols);
            u->iodesc->len = u->len;
            u->flags = wide ? IOU_F_SKIP_SLICES : 0;
            u->skip_slice_mask[0] = u->skip_slice_mask[1] = (u16)wide;
            round_add(&round, 1);
            if (ndm_submit_io(io[i], nullptr)) {
                // Nothing of it reached the card.
                round_add(&round, -1);
                a->write_failed++;
                continue;
            }
            sent[i] = true;
        }
        round_add(&round, -1);
        round_wait(&round);
        for (u64 i = 0; i < dus; i++) {
            if (!sent[i]) continue;
            const iounit *u = &io[i]->iounits[0];
            const u32 s = unit_status(u);
            if (s <= BLK_CE) continue;
            if (s == BLK_BB) {
                a->write_skip_grown++;
                if (a->verbose)
                    FMM_ERR(dev->dbg,
                            "Admin PURGE for device ncx%s failed (WRITE) at offset %llu len %llu "
                            "error %d",
                            dev->zp.name, (unsigned long long)u->offset, (unsigned long long)u->len,
                            (int)s);
            } else {
                a->write_failed++;
            }
        }
    }
    kfree(sent);
    for (u64 i = 0; i < dus; i++)
        if (io[i]) ndm_put_early_io(io[i]);
    kfree(io);
    return rc;
}

// ---- verify of an erased zone

#define ADMIN_CONCURRENT_READ_COUNT 2

// A unit found not erased: its erase block's bad planes are skipped (by
// kind), every other plane that is not erased fails.
void verify_unit(fmm_bdev *dev, const iounit *u, admin_result *a)
{
    if ((u->status[0] & IOU_ST_MASK) == BLK_ERASEDB) return;
    const u64 e = dev->zp.eb_size;
    bb_check_result b{};
    if (ndm_block_is_bad(dev->zone, u->offset / e * e, e, &b) < 0) {
        a->verify_failed++;
        return;
    }
    const u32 cols = dev->zone->ncols < 8 ? dev->zone->ncols : 8;
    for (u32 c = 0; c < cols; c++) {
        if (b.bad_columns >> c & 1) {
            if (b.bb_type[c] == BT_FACTORY)
                a->verify_skip_factory++;
            else
                a->verify_skip_grown++;
        } else if (u->col_status[c] != BLK_ERASEDB) {
            a->verify_failed++;
        }
    }
}

} // namespace

// Reads every write block of the zone, two DUs at a time, and counts what
// is not erased. The last DU of an odd count is read alone.
void fmm_admin_verify_erase_all(fmm_bdev *dev, admin_result *a)
{
    zone_desc *zone = dev->zone;
    const u64 w = zone->du_wr_page, zs = dev->zp.zone_size, dus = dev->zp.num_dus;
    const u64 r = zone->du_rd_page;
    const u64 d = w - (u64)zone->ecc_enable * r;
    const u64 nwbs = w ? zs / w : 0;
    if (nwbs % ADMIN_CONCURRENT_READ_COUNT) {
        FMM_INFO(dev->dbg,
                 "Read operation failed : num wbs %llu  is not multiple of "
                 "ADMIN_CONCURRENT_READ_COUNT %d",
                 (unsigned long long)nwbs, ADMIN_CONCURRENT_READ_COUNT);
        return;
    }
    if (!dus || !r || !d || d % r) return;
    const u64 wbs_per_du = nwbs / dus, units = d / r;
    io_round round;
    round_init(&round);
    nio *io[ADMIN_CONCURRENT_READ_COUNT] = {};
    u8 *buf[ADMIN_CONCURRENT_READ_COUNT] = {};
    int rc = 0;
    u64 at = 0;
    for (int k = 0; k < ADMIN_CONCURRENT_READ_COUNT && !rc; k++) {
        iorp rp{};
        rp.op = NIO_READ;
        rp.num_iounits = (s32)units;
        rp.num_bufs = (s32)units;
        rp.priv_sz = sizeof(io_round *);
        rc = ndm_get_early_io(zone, &rp, &io[k]);
        buf[k] = static_cast<u8 *>(ncxcommon::tsr_alloc_vmkp(d));
        if (!rc && !buf[k]) rc = -ENOMEM;
        if (rc) break;
        io[k]->callback = round_done;
        *static_cast<io_round **>(io[k]->priv) = &round;
        for (u64 i = 0; i < units; i++) {
            iounit *u = &io[k]->iounits[i];
            u->iodesc = &io[k]->iodescs[i];
            u->iodesc->buf = (u64)(uintptr_t)(buf[k] + i * r);
            u->iodesc->len = r;
            u->len = r;
        }
    }
    for (u64 j = 0; j < dus && !rc; j += ADMIN_CONCURRENT_READ_COUNT) {
        for (u64 wb = 0; wb < wbs_per_du && !rc; wb++) {
            int n = 0;
            for (u64 k = 0; k < ADMIN_CONCURRENT_READ_COUNT && j + k < dus; k++)
                n++;
            round_add(&round, 1); // the round's own hold
            int sent = 0;
            for (int k = 0; k < n; k++) {
                at = (wb + (j + k) * wbs_per_du) * w;
                for (u64 i = 0; i < units; i++)
                    io[k]->iounits[i].offset = at + i * r;
                round_add(&round, 1);
                if ((rc = ndm_submit_io(io[k], nullptr))) {
                    round_add(&round, -1);
                    FMM_INFO(dev->dbg,
                             "Read operation for device ncx%s failed at offset %llu error %d",
                             dev->zp.name, (unsigned long long)at, rc);
                    break;
                }
                sent++;
            }
            round_add(&round, -1);
            round_wait(&round);
            for (int k = 0; k < sent; k++)
                for (u64 i = 0; i < units; i++)
                    verify_unit(dev, &io[k]->iounits[i], a);
        }
    }
    if (rc)
        FMM_ERR(dev->dbg, "Admin Verify for device ncx%s failed at offset %llu len %llu error %d",
                dev->zp.name, 0ull, (unsigned long long)zs, rc);
    for (int k = 0; k < ADMIN_CONCURRENT_READ_COUNT; k++) {
        if (io[k]) ndm_put_early_io(io[k]);
        if (buf[k]) ncxcommon::tsr_free_vmkp(buf[k], d);
    }
}

namespace
{

template <class F> int admin_round(struct file *f, unsigned long arg, F body)
{
    if (!admin(f)) return -EPERM;
    admin_result a;
    if (copy_from_user(&a, uptr(arg), sizeof(a))) return -EFAULT;
    body(&a);
    return copy_to_user(uptr(arg), &a, sizeof(a)) ? -EFAULT : 0;
}

int fmm_admin_clear(fmm_bdev *dev, struct file *f, unsigned long arg)
{
    return admin_round(f, arg, [&](admin_result *a) {
        a->erase_failed = a->erase_skip_factory = 0;
        FMM_INFO(dev->dbg, "Admin CLEAR for device ncx%s started", dev->zp.name);
        if (!fmm_admin_erase_all(dev, "CLEAR", a) && a->verify) fmm_admin_verify_erase_all(dev, a);
        FMM_INFO(dev->dbg,
                 "Admin CLEAR for device ncx%s ended. Erase skipped (factory badblock) %d Erase "
                 "skipped (grown badblock) %d Erase failed %d",
                 dev->zp.name, (int)a->erase_skip_factory, (int)a->erase_skip_grown,
                 (int)a->erase_failed);
    });
}

int fmm_admin_purge(fmm_bdev *dev, struct file *f, unsigned long arg)
{
    return admin_round(f, arg, [&](admin_result *a) {
        a->erase_failed = a->write_failed = a->erase_skip_factory = a->write_skip_factory = 0;
        FMM_INFO(dev->dbg, "Admin PURGE for device ncx%s started", dev->zp.name);
        if (!fmm_admin_erase_all(dev, "PURGE", a)) {
            const int rc = purge_writes(dev, a);
            if (rc)
                FMM_ERR(dev->dbg,
                        "Admin PURGE for device ncx%s failed (WRITE) at offset %llu len %llu "
                        "error %d",
                        dev->zp.name, 0ull, (unsigned long long)dev->zp.zone_size, rc);
            a->erase_failed = a->erase_skip_factory = a->erase_skip_grown = 0;
            if (!fmm_admin_erase_all(dev, "PURGE", a) && a->verify)
                fmm_admin_verify_erase_all(dev, a);
        }
        FMM_INFO(dev->dbg,
                 "Admin PURGE for device ncx%s ended. Write skipped (factory badblock) %d Write "
                 "skipped (grown badblock) %d Write failed %d Erase skipped (factory badblock) %d "
                 "Erase skipped (grown badblock) %d Erase failed %d",
                 dev->zp.name, (int)a->write_skip_factory, (int)a->write_skip_grown,
                 (int)a->write_failed, (int)a->erase_skip_factory, (int)a->erase_skip_grown,
                 (int)a->erase_failed);
    });
}

int fmm_bdev_do_prepare(fmm_bdev *dev, struct file *f, unsigned long arg)
{
    if (!admin(f)) return -EPERM;
    prepare_params p;
    if (copy_from_user(&p, uptr(arg), sizeof(p))) {
        FMM_ERR(dev->dbg, "bdev: Unable to copy param from user to kernel, error %d", -EFAULT);
        return -EFAULT;
    }
    int rc = fmm_bdev_do_prepare_k(dev, &p);
    if (!rc && copy_to_user(uptr(arg), &p, sizeof(p))) rc = -EFAULT;
    return rc;
}

// The exclusive hold of the file's device: only the sole holder gets it.
int exclusive(fmm_bdev *dev)
{
    return try_upgrade_to_dev_write_lock(&dev->ref);
}

int exclusive_cmd(fmm_bdev *dev, struct file *f, unsigned int nr, unsigned long arg)
{
    if (exclusive(dev)) return -EBUSY;
    int rc;
    switch (nr) {
    case 3:
        rc = fmm_bdev_do_prepare(dev, f, arg);
        break;
    case 4:
        rc = -EOPNOTSUPP;
        break;
    case 12:
        rc = fmm_admin_clear(dev, f, arg);
        break;
    case 13:
        rc = fmm_admin_purge(dev, f, arg);
        break;
    case 14:
        rc = admin(f) ? scsi_register(dev) : -EPERM;
        break;
    default:
        rc = -EINVAL;
        break;
    }
    downgrade_to_dev_read_lock(&dev->ref);
    return rc;
}
} // namespace

int process_format_params(fmm_bdev *dev, prepare_params *p)
{
    if (!p->block_size) p->block_size = 4096;
    if (!p->sector_size) p->sector_size = 512;
    if (p->level > 3) return -EINVAL;
    // The read block is a page stripe (ps_size); page_size is one column's
    // share of it.
    const u64 w = dev->zp.wb_size, r = dev->zp.ps_size, cp = dev->zp.page_size;
    if (p->sector_size != 512) {
        FMM_ERR(dev->dbg,
                "Bdev: Unsupported config sector_size %llu, block_size %llu, wb_size %llu, "
                "rb_size %llu",
                (unsigned long long)p->sector_size, (unsigned long long)p->block_size,
                (unsigned long long)w, (unsigned long long)r);
        return -EINVAL;
    }
    const u64 app = ((u64)p->app_reserved + p->block_size - 1) / p->block_size * p->block_size;
    if (app > 0xFFFFFFFFull) return -EINVAL;
    p->app_reserved = (u32)app;
    if (p->raid) {
        // W / ((R / C) x R), R the read block (a page stripe), C what one
        // column holds of it: the parity column's read blocks in a write
        // block, what the caller gets back. A geometry that gives none
        // cannot be mirrored and is refused before the zone is taken down.
        const u64 d = r && cp ? (r / cp) * r : 0;
        const u64 n = d ? w / d : 0;
        if (!n || n > 0xFFFFFFFFull) {
            FMM_ERR(dev->dbg,
                    "Bdev: ncx%s cannot be mirrored: wb_size %llu, rb_size %llu, rp_size %llu "
                    "give no parity read block a write block",
                    dev->zp.name, (unsigned long long)w, (unsigned long long)r,
                    (unsigned long long)cp);
            return -EINVAL;
        }
        p->raid = (u32)n;
    }
    return 0;
}

int fmm_bdev_do_prepare_k(fmm_bdev *dev, prepare_params *p)
{
    ftl_prepare_req req{};
    static_assert(sizeof(req) <= sizeof(*p));
    int rc = process_format_params(dev, p);
    memcpy(&req, p, sizeof(req));
    // The FTL's record knows data RAID as on (1) or off: its write-block
    // layouts place the parity column's cells, however many read blocks
    // they come to.
    req.raid = p->raid ? 1 : 0;
    // A request the format would refuse is refused while the zone still
    // serves its data.
    if (!rc)
        rc = qftl_btu_prepare_check(nullptr, dev->zone->dev->feature, dev->zone, &dev->zp, &req);
    if (!rc) rc = downgrade_to_limited_ftl(dev, FMM_BDEV_LIMITED);
    if (!rc) rc = ndm_notify_zone_reconfig(dev->zone);
    if (!rc) rc = qftl_btu_prepare(nullptr, dev->zone->dev->feature, dev->zone, &dev->zp, &req);
    if (!rc) rc = upgrade_to_full_ftl(dev);
    if (!rc) {
        os_set_media_changed(dev);
        os_trigger_disk_change(dev);
        if (dev->disk) add_disk(dev->disk);
        FMM_INFO(dev->dbg, "ncx%s: Prepare done", dev->zp.name);
        return 0;
    }
    FMM_ERR(dev->dbg, "ncx%s: Prepare failed", dev->zp.name);
    return rc ? rc : -EINVAL;
}

int fmm_bdev_set_offline_mode(fmm_bdev *dev)
{
    const u32 st = READ_ONCE(dev->state);
    if (st == FMM_BDEV_OFFLINE) return -EEXIST;
    if (st != FMM_BDEV_READY) {
        FMM_INFO(dev->dbg, "Admin offline of device ncx%s ignored due to bad state:%d",
                 dev->zp.name, (int)st);
        return -EINVAL;
    }
    WRITE_ONCE(dev->state, FMM_BDEV_OFFLINE);
    FMM_ALERT(dev->dbg,
              "SN %s: WARNING. Partition ncx%s is in ADMIN OFFLINE state. Reboot the host to bring "
              "it back online.",
              serial(dev), dev->zp.name);
    return 0;
}

int fmm_bdev_admin_online(fmm_bdev *dev)
{
    const u32 st = READ_ONCE(dev->state);
    if (st != FMM_BDEV_OFFLINE) {
        FMM_INFO(dev->dbg, "Admin online of device ncx%s ignored due to bad state:%d", dev->zp.name,
                 (int)st);
        return -EINVAL;
    }
    WRITE_ONCE(dev->state, FMM_BDEV_READY);
    FMM_INFO(dev->dbg, "Admin online of device ncx%s", dev->zp.name);
    return 0;
}

int fmm_cdev_ioctl(struct inode *ino, struct file *f, unsigned int cmd, unsigned long arg)
{
    fmm_bdev *dev = f ? static_cast<fmm_bdev *>(f->private_data) : nullptr;
    if (!ino || !dev) return -ENODEV;
    if (_IOC_TYPE(cmd) != FMM_BDEV_IOC_TYPE) return -EINVAL;
    const unsigned nr = _IOC_NR(cmd);
    switch (nr) {
    case 1:
        return get_version(arg);
    case 2:
        return fmm_bdev_get_info(dev, arg);
    case 15:
        return fmm_bdev_get_stats(dev, arg);
    default:
        break;
    }
    if (READ_ONCE(dev->state) == FMM_BDEV_DETACHED) return -EINVAL;
    switch (nr) {
    case 5:
        return fmm_bdev_get_zone_info(dev, arg);
    case 6:
        return fmm_bdev_rawop(dev, f, arg);
    case 7:
        return fmm_bdev_rebuild_status(dev, arg);
    case 8:
        return app_data(dev, f, arg);
    case 9:
        return admin(f) ? fmm_bdev_set_offline_mode(dev) : -EPERM;
    case 10:
        return admin(f) ? fmm_bdev_admin_online(dev) : -EPERM;
    case 11:
        return ftl_ops(dev, arg);
    default:
        return exclusive_cmd(dev, f, nr, arg);
    }
}

int ftl_mgmt_fn(u64 addr, u64 len, int compat)
{
    // The zone requests of the tools that still send them.
    if (len == FTL_ZONE_REQ_LEN) return ftl_zone_request_standin(addr, len, compat);
    if (len != sizeof(ftl_mgmt_req)) {
        if (ncxcommon::default_severity >= 3)
            printk("ncxdrive ioctl: Invalid buffer length, min required is %zd, supplied %zd",
                   (ssize_t)sizeof(ftl_mgmt_req), (ssize_t)len);
        return -EINVAL;
    }
    u32 op = 0;
    if (copy_from_user(&op, uptr(addr + 4), sizeof(op))) return -EFAULT;
    if (op == 5) {
        const u32 v = FTL_MGMT_REQ_VERSION;
        return copy_to_user(uptr(addr), &v, sizeof(v)) ? -EFAULT : 0;
    }
    ftl_mgmt_req r;
    if (copy_from_user(&r, uptr(addr), sizeof(r))) {
        if (ncxcommon::default_severity >= 3)
            printk("Invalid user buffer provided for ncxftl mgmt request");
        return -EFAULT;
    }
    if (r.version != FTL_MGMT_REQ_VERSION) {
        if (ncxcommon::default_severity >= 3)
            printk("ncxdrive ioctl: version mismatch, expected %d, found %d",
                   (int)FTL_MGMT_REQ_VERSION, (int)r.version);
        return -EINVAL;
    }
    if (r.op > 3) {
        if (ncxcommon::default_severity >= 3)
            printk("Invalid op %d provided as part of MGMT request.", (int)r.op);
        return -EINVAL;
    }
    if (r.op) return -ENOENT;
    timeval tv;
    do_gettimeofday(&tv);
    r.result = (u64)tv.tv_sec - module_load_time;
    return copy_to_user(uptr(addr + 8), &r.result, sizeof(r.result)) ? -EFAULT : 0;
}

// The bad-block unit gave up on a column of a DU (its timer, through the
// scheduler, which holds its callback lock). With no instance up, or the
// device busy coming up or going down, the timer is told so and asks again
// later. The location comes from the card path: checked against the zone as
// its instance sees it.
int mark_schan_bad_in_zone(u32 dev_id, u32 zone_index, s32 loc[2])
{
    if (dev_id >= NDM_MAX_DRIVES || zone_index > 1 || !loc) return -EINVAL;
    fgst_get();
    fmm_bdev *dev = ftl_gst.devs[dev_id * 2 + zone_index];
    const int lk = dev ? try_dev_read_lock(&dev->ref) : -ENODEV;
    fgst_put();
    if (lk) return lk;
    int rc;
    if (READ_ONCE(dev->state) != FMM_BDEV_READY || !dev->fi) {
        rc = -ENODEV;
    } else if (loc[0] < 0 || (u32)loc[0] >= dev->fi->pool_count || (u32)loc[0] >= dev->zp.num_dus ||
               loc[1] < 0 || (u64)loc[1] >= dev->zp.cols || loc[1] >= 16) {
        rc = -EINVAL;
    } else {
        rc = qftl_btu_mark_subchannel_bad(dev->fi, (u32)loc[0], 1u << loc[1]);
    }
    fmm_bdev_unhold(dev);
    return rc;
}

} // namespace ncxv3
