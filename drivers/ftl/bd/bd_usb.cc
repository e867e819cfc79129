// The sector-granular write path (bd_usb.h): admission, sector placement in
// the contexts' open write blocks, the data and record commands of a
// request, the per-sector map update once the card holds the data, the
// open and commit commands with their service tokens, forced commits.
#include "bd_usb.h"

#include <cstring>

#include "bd.h"
#include "bd_dw.h"
#include "bd_read.h"
#include "bd_stats.h"
#include "btu_full.h"
#include "btu_bbh.h"
#include "btu_mtseg.h"
#include "btu_recon.h"
#include "btu_usb.h"
#include "cmd_ctx.h"
#include "fmm_log.h"
#include "plat/clock.h"
#include "qftl_access.h"
#include "qftl_btu.h"
#include "qftl_facade.h"
#include "rate_ctl.h"
#include "wb_layout.h"

namespace ncxv3
{

namespace
{
constexpr u8 EUC_USB_CTX = 0xB1;
constexpr u32 MTLOG_CLASS = 4;
constexpr int ALLOC_CLASS = 4;
constexpr u32 SVC_OPEN = 0, SVC_COMMIT = 1;

void usb_start_commit_final_done(superbuf *sb, int status);
void usb_dwwrite_early_done(superbuf *sb, int status);
void usb_dwwrite_final_done(superbuf *sb, int status);

// What a write command keeps behind the read path's record.
struct usb_wr_rec {
    usb_ctx *ctx;
    u32 nslots;
    u32 credit;   // a bad-block credit is held
    u32 entry;    // the metadata-log entry is held
    u32 resubmit; // a second try: a failure ends the requests
    s32 err;
    // What goes back on a failure: as taken, not priced by the ratio.
    rate_credit_held user_credits, sect_credits;
    u64 slot_addr[USB_MAX_SLOTS];
    u64 lsec[USB_MAX_SLOTS]; // the 512-byte sector each slot holds
};

// What an open or commit command keeps.
struct usb_svc_rec {
    u32 kind;
    u32 planes;
    u64 wb_addr;
    // Raided device: an open's per-plane records of its DMA buffer; a
    // commit's buffer, given back when the commit completes.
    const ndm_pci_map *dbuf_ptr[2];
    usb_dbuf *dbuf;
};

constexpr size_t REC_OFF = (sizeof(bd_io_rec) + 7) & ~size_t{7};
static_assert(REC_OFF + sizeof(usb_wr_rec) <= CMD_CTX_TRACKER_ROOM);
static_assert(REC_OFF + sizeof(usb_svc_rec) <= CMD_CTX_TRACKER_ROOM);
// The record slots of a command's DMA buffer.
static_assert(USB_MAX_SLOTS * CMD_CTX_META_REC <= 4096);

usb_wr_rec *wr_of(superbuf *sb)
{
    return reinterpret_cast<usb_wr_rec *>(cmd_ctx_of(sb)->io.tracker + REC_OFF);
}
usb_svc_rec *svc_of(superbuf *sb)
{
    return reinterpret_cast<usb_svc_rec *>(cmd_ctx_of(sb)->io.tracker + REC_OFF);
}
bool internal_of(superbuf *sb)
{
    return cmd_ctx_of(sb)->io.bio_flags & CMD_CTX_BIO_FTL_INTERNAL;
}
u32 ld(const u32 *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

// ---- geometry
u64 wb_of(const ftl_instance *fi, u64 a)
{
    return a - a % fi->wb_size;
}
// Data bytes of a write block: its sectors, and their mirrors with RAID.
u64 data_bytes(const fmm_bdev *dev)
{
    return (u64)dev->usbs_per_wb * dev->sector_size * (dev->raided ? 2 : 1);
}
u32 col_of(const ftl_instance *fi, u64 a)
{
    return (u32)((a % fi->rb_size) / fi->slice_rb_size);
}
// The next sector address at or after `a` outside the plane's bad columns.
u64 past_bad(const ftl_instance *fi, const usb_plane *p, u64 a)
{
    if (!p->bad_col_mask) return a;
    a -= a % 512;
    for (u32 i = 0; i < fi->slices && (p->bad_col_mask >> col_of(fi, a) & 1); i++)
        a += fi->slice_rb_size;
    return a;
}
// The mirror of the sector at `a` on a RAID zone, 0 without RAID.
u64 mirror_of(const fmm_bdev *dev, u64 a)
{
    if (!dev->raided) return 0;
    const ftl_instance *fi = dev->fi;
    const u64 W = fi->wb_size, R = fi->rb_size, S = dev->sector_size;
    const u64 q = (W - fi->wb_hdr_size - data_bytes(dev)) / R, spr = R / S;
    const u64 hb = (fi->wb_hdr_size + fi->blk_size - 1) / fi->blk_size;
    const u64 b = wb_of(fi, a), r = (a % W) / R, s = ((a % W) / S) % spr;
    return b + (W / R - 1 - hb - q - r) * R + ((s + spr / 2) % spr) * S;
}

// ---- service tokens and the open and commit commands

// A service command with a token: null when no context could be had (the
// token goes back).
superbuf *usb_get_service_io(fmm_bdev *dev, u32 kind, u32 planes, u64 wb_addr)
{
    usb_state *u = dev->usb;
    u32 bit = 64;
    for (;;) {
        wait_event(u->svc_wq, READ_ONCE(u->svc_map) != 0);
        spin_lock(&u->svc_lock);
        if (u->svc_map) {
            bit = (u32)__builtin_ctzll(u->svc_map);
            WRITE_ONCE(u->svc_map, u->svc_map & ~(1ull << bit));
        }
        spin_unlock(&u->svc_lock);
        if (bit < 64) break;
    }
    superbuf *sb = nullptr;
    if (alloc_cmd_ctx(dev->zone, 256, &sb) || !sb) {
        spin_lock(&u->svc_lock);
        WRITE_ONCE(u->svc_map, u->svc_map | 1ull << bit);
        spin_unlock(&u->svc_lock);
        wake_up(&u->svc_wq);
        return nullptr;
    }
    cmd_ctx_init(sb, CMD_CTX_T_WRITE, 0, usb_start_commit_final_done, nullptr);
    cmd_ctx *cc = cmd_ctx_of(sb);
    cc->io.bdev = &dev->cc;
    cc->fi = dev->fi;
    bd_io_of(sb)->owner = dev;
    *svc_of(sb) = {kind, planes, wb_addr, {nullptr, nullptr}, nullptr};
    return sb;
}

void put_service_io(fmm_bdev *dev, superbuf *sb)
{
    usb_state *u = dev->usb;
    spin_lock(&u->svc_lock);
    put_cmd_ctx(sb, 1);
    // Any clear bit will do: tokens are alike.
    const u64 clear = ~u->svc_map;
    if (clear) WRITE_ONCE(u->svc_map, u->svc_map | 1ull << __builtin_ctzll(clear));
    spin_unlock(&u->svc_lock);
    wake_up(&u->svc_wq);
}

void plane_vals(const usb_ctx *c, u16 *v)
{
    v[0] = (u16)c->plane[0].bbr_mask;
    v[1] = c->planes > 1 ? (u16)c->plane[1].bbr_mask : 0;
}

u32 sectors_left(const usb_ctx *c)
{
    u32 n = 0;
    for (s32 i = 0; i < c->planes; i++)
        n += c->plane[i].ksect_left;
    return n;
}

// Whether `n` sectors can be reserved: on one plane, or spilling from
// plane 0 into plane 1, which is charged the whole request.
bool fits(const usb_ctx *c, u32 n)
{
    if (c->state != USB_CTX_OPEN) return false;
    const u32 p = c->plane[0].ksect_left == 0 ? 1 : 0;
    if ((s32)p >= c->planes) return false;
    if (c->plane[p].ksect_left >= n) return true;
    return p == 0 && c->planes > 1 && c->plane[1].ksect_left >= n;
}

// A commit, completed or never submitted, gives back the allocation
// reference of its write blocks.
void usb_post_commit_cleanup(fmm_bdev *dev, u32 planes, u64 wb_addr)
{
    ftl_instance *fi = dev->fi;
    qftl_btu_put_blocks(fi, (int)(planes << dev->usb->wb_blk_shift), (u32)(wb_addr / fi->blk_size));
}

// Commits the open write block once every reserved sector was submitted.
// Under the context's semaphore. 0, or the refusal (the blocks go back).
int usb_submit_dwcommit(fmm_bdev *dev, usb_ctx *c, u32 len)
{
    ftl_instance *fi = dev->fi;
    const u64 wb_addr = c->plane[0].open_off;
    superbuf *svc = usb_get_service_io(dev, SVC_COMMIT, (u32)c->planes, wb_addr);
    wait_event(c->wq, ld(&c->sect_submitted) == c->sect_alloc);
    alloc_pool_set saved = c->alloc_rec;
    c->state = USB_CTX_COMMITTED;
    // The buffer goes with the commit, back once it completes.
    usb_dbuf *d = c->dbuf;
    c->dbuf = nullptr;
    if (svc) svc_of(svc)->dbuf = d;
    int rc = svc ? 0 : -ENOMEM;
    u16 v[2];
    plane_vals(c, v);
    if (!rc)
        rc = cmd_ctx_gen_commit(svc, wb_addr, (int)(len * (u32)c->planes), c->planes, v,
                                EUC_USB_CTX);
    int submitted = 0;
    if (!rc) rc = cmd_ctx_submit(svc, 1, 0, &submitted);
    qftl_btu_commit_alloc(fi, &saved);
    if (submitted) return 0;
    // The card never got the commit: its completion will not give the
    // blocks back, so it is done here.
    FMM_ERR(dev->dbg, "usb commit submission failed ret %d\n", rc ? rc : -EIO);
    if (svc) put_service_io(dev, svc);
    if (d) usb_dbuf_free(dev, d);
    usb_post_commit_cleanup(dev, (u32)c->planes, wb_addr);
    return rc ? rc : -EIO;
}

// Opens a fresh write block for the context. Under its semaphore.
int usb_submit_dwstart(fmm_bdev *dev, usb_ctx *c, int *force, int *deact)
{
    ftl_instance *fi = dev->fi;
    usb_state *u = dev->usb;
    const u32 n = fi->planes ? fi->planes : 1, B = fi->blk_size;
    for (;;) {
        u32 pbn = 0, flags = 0;
        int skipped = 0, targets = 0;
        c->alloc_rec = alloc_pool_set{};
        int rc =
            qftl_btu_alloc_blocks(fi, n << u->wb_blk_shift, &pbn, &c->alloc_rec, ASEG_SLOT_USB,
                                  ALLOC_HOST, 0, force, &flags, &skipped, &targets, ALLOC_CLASS);
        if (rc == -EAGAIN) continue;
        if (rc) return rc;
        *deact += skipped;
        c->planes = (flags & ALLOC_F_SINGLE_PLANE) ? 1 : (s32)n;
        const u64 wb_addr = (u64)pbn * B;
        bool usable = true;
        u32 bbr_blocks = 0;
        for (s32 i = 0; i < c->planes; i++) {
            const u64 a = wb_addr + (u64)i * fi->blks_per_eb * B;
            wbl_eb_view view{};
            wb_layout_object *l = wbl_object_get(fi, (u32)(a / B), 1, &view);
            usb_plane *p = &c->plane[i];
            p->bbr_mask = view.bad_cols;
            p->bad_col_mask =
                view.bad_cols
                    ? qftl_btu_usb_raid1_slice_mask(fi->rb_size, fi->slice_rb_size, view.bad_cols)
                    : 0;
            p->hsect_in_wb = qftl_btu_usbs_per_plane(fi, p->bad_col_mask);
            p->open_off = p->cur_off = a;
            p->ksect_in_wb = p->ksect_left = p->hsect_in_wb << dev->unit_shift;
            if (p->bad_col_mask) bbr_blocks++;
            // A write block no layout fits, or one that holds too few
            // sectors for a request, is given back and another taken.
            if (!l || p->ksect_in_wb < USB_MAX_SLOTS) usable = false;
        }
        if (!usable) {
            qftl_btu_commit_alloc(fi, &c->alloc_rec);
            qftl_btu_put_blocks(fi, (int)(n << u->wb_blk_shift), pbn);
            continue;
        }
        atomic64_add((s64)bbr_blocks, &dev->stats->usb_bbr_blocks);
        c->sect_alloc = 0;
        __atomic_store_n(&c->sect_submitted, 0u, __ATOMIC_RELEASE);
        // Taken before the service token: a commit that would give one
        // back needs a token of its own.
        if (dev->raided) {
            FMM_ASSERT(!c->dbuf);
            c->dbuf = usb_dbuf_alloc(dev, c);
        }
        superbuf *svc = usb_get_service_io(dev, SVC_OPEN, (u32)c->planes, wb_addr);
        if (svc && c->dbuf)
            for (s32 i = 0; i < c->planes; i++)
                svc_of(svc)->dbuf_ptr[i] = &c->dbuf->map[i];
        rc = svc ? 0 : -ENOMEM;
        u16 v[2];
        plane_vals(c, v);
        const u32 len = fi->wb_size - fi->wb_hdr_size;
        if (!rc)
            rc = cmd_ctx_gen_open(svc, wb_addr, (int)(len * (u32)c->planes), c->planes,
                                  (v[0] | v[1]) ? v : nullptr, EUC_USB_CTX);
        int submitted = 0;
        if (!rc) rc = cmd_ctx_submit(svc, 1, 0, &submitted);
        if (submitted) {
            c->state = USB_CTX_OPEN;
            return 0;
        }
        // Refused: the blocks go back and the context stays closed.
        FMM_ERR(dev->dbg, "usb open submission failed ret %d\n", rc ? rc : -EIO);
        if (svc) put_service_io(dev, svc);
        if (c->dbuf) usb_dbuf_free(dev, c->dbuf);
        c->dbuf = nullptr;
        qftl_btu_commit_alloc(fi, &c->alloc_rec);
        qftl_btu_put_blocks(fi, (int)(n << u->wb_blk_shift), pbn);
        c->state = USB_CTX_COMMITTED;
        return rc ? rc : -EIO;
    }
}

// One sector further within a plane, past its bad columns.
void advance(const ftl_instance *fi, usb_plane *p, u32 sectors)
{
    for (u32 i = 0; i < sectors; i++)
        p->cur_off = past_bad(fi, p, p->cur_off) + 512;
}

// Reserves room for `n` sectors: the plane and first address. Under the
// context's semaphore, after fits().
void usb_ctx_add_plane_offsets(fmm_bdev *dev, usb_ctx *c, u64 *start, u32 *plane, u32 n)
{
    const ftl_instance *fi = dev->fi;
    const u32 p = c->plane[0].ksect_left == 0 ? 1 : 0;
    usb_plane *pl = &c->plane[p];
    *start = pl->cur_off;
    *plane = p;
    if (pl->ksect_left >= n) {
        advance(fi, pl, n);
        pl->ksect_left -= n;
    } else {
        FMM_ASSERT(p == 0 && c->planes > 1);
        advance(fi, pl, pl->ksect_left);
        pl->cur_off -= 1;
        pl->ksect_left = 0;
        advance(fi, &c->plane[1], n);
        c->plane[1].ksect_left -= n;
    }
    c->sect_alloc += n;
    FMM_ASSERT(c->sect_alloc <= (u32)c->planes * dev->usbs_per_wb << dev->unit_shift);
}

void count_submitted(usb_ctx *c, u32 n)
{
    __atomic_add_fetch(&c->sect_submitted, n, __ATOMIC_ACQ_REL);
    wake_up(&c->wq);
}

// Gives back the sector-table references the first `n` slots took.
void usb_drop_l4_refs(fmm_bdev *dev, superbuf *sb, u32 n)
{
    bd_io_rec *r = bd_io_of(sb);
    usb_wr_rec *w = wr_of(sb);
    cmd_ctx *cc = cmd_ctx_of(sb);
    for (u32 j = 0; j < n; j++) {
        const u8 *slot = static_cast<const u8 *>(cc->dma_buf) + (size_t)j * CMD_CTX_META_REC;
        u32 pbn = 0, ec = 0;
        if (qftl_drolm_sparse_enabled(dev->fi)) {
            usb_qcmeta_record q;
            memcpy(&q, slot, sizeof(q));
            usb_qcmeta_byteorder(&q, 2, sizeof(q));
            pbn = q.base_pbn;
            ec = q.ec;
        } else {
            usb_meta_record m;
            memcpy(&m, slot, sizeof(m));
            usb_meta_byteorder(&m, 2, sizeof(m));
            pbn = m.base_pbn;
            ec = m.ec;
        }
        const u64 lbn = w->lsec[j] >> dev->blk_shift;
        qftl_lock_lbn(dev->fi, r->nsid, lbn);
        (void)qftl_map_sector_drop_ref(dev->fi, r->nsid, lbn, pbn, ec);
        qftl_unlock_lbn(dev->fi, r->nsid, lbn);
    }
}

// The sector commands of a request reserved at `a` in plane `p`; 0, or an
// error with the references taken so far given back.
int build_sectors(fmm_bdev *dev, usb_ctx *c, superbuf *sb, u64 a, u32 p, u32 nsid, u32 attr,
                  usb_dbuf *d)
{
    ftl_instance *fi = dev->fi;
    bd_io_rec *r = bd_io_of(sb);
    usb_wr_rec *w = wr_of(sb);
    usb_state *u = dev->usb;
    const u32 S = dev->sector_size, W = fi->wb_size;
    const u32 units = (r->count * 512) / S;
    const bool sparse = qftl_drolm_sparse_enabled(fi);
    ioctx *io = &r->io;
    ioctx_begin_parse(io);
    a = past_bad(fi, &c->plane[p], a);
    u64 sector = r->start;
    int rc = 0;
    for (u32 i = 0; i < units; i++, sector += 1u << dev->unit_shift) {
        FMM_ASSERT(i < USB_MAX_SLOTS);
        const u64 mirror = mirror_of(dev, a);
        const u32 k = (u32)((a % W) / S);
        w->slot_addr[i] = a;
        w->lsec[i] = sector;
        if ((rc = cmd_ctx_gen_usb_dw(sb, io, a, mirror, (int)dev->raided, c->planes,
                                     d ? &d->map[p] : nullptr, 0, sector)))
            break;
        const u64 lbn = sector >> dev->blk_shift;
        u32 pbn = 0, sq = 0, ec = 0, created = 0;
        for (;;) {
            qftl_lock_lbn(fi, nsid, lbn);
            rc = qftl_init_map_sector(fi, nsid, lbn, attr, &pbn, &sq, &ec, &created, 0);
            qftl_unlock_lbn(fi, nsid, lbn);
            // No entry free: the FTL collects some; ask again.
            if (rc != -EAGAIN) break;
            msleep(1);
        }
        if (rc < 0) break;
        rc = 0;
        if (!created && u->rl_sect && w->sect_credits.units) {
            // The entry was there: its credit goes back as it was taken.
            rate_credit_held one{1, w->sect_credits.period};
            rate_limit_return_credit(u->rl_sect, &one);
            w->sect_credits.units--;
        }
        alignas(8) u8 rec[64];
        if (sparse) {
            usb_qcmeta_record q{};
            q.ns = (s16)nsid;
            q.lsec = sector >> dev->unit_shift;
            q.psec = a / S;
            q.seq = sq;
            q.base_pbn = pbn;
            q.ec = ec;
            usb_qcmeta_seal(fi, &q);
            usb_qcmeta_byteorder(&q, 1, sizeof(q));
            memcpy(rec, &q, sizeof(q));
        } else {
            usb_meta_record m{};
            const u64 ls = sector >> dev->unit_shift, ps = a / S;
            m.lsec_lo = (u32)ls;
            m.lsec_hi = (u16)(ls >> 32);
            m.psec_lo = (u32)ps;
            m.psec_hi = (u16)(ps >> 32);
            m.seq = sq;
            m.base_pbn = pbn;
            m.ec = ec;
            usb_meta_seal(fi, &m);
            usb_meta_byteorder(&m, 1, sizeof(m));
            memcpy(rec, &m, sizeof(m));
        }
        // Counted before the command can fail: its reference is taken.
        w->nslots = i + 1;
        const u64 b = wb_of(fi, a);
        const u64 m1 = b + qftl_usb_metadata_offset(fi, k);
        const u64 m2 = dev->raided ? b + qftl_usb_metadata_offset(fi, k + dev->usbs_per_wb) : 0;
        if ((rc = cmd_ctx_gen_usb_meta(sb, m1, m2, CMD_CTX_META_REC, rec, (int)dev->raided,
                                       c->planes, c->plane[p].bad_col_mask)))
            break;
        if (dev->raided) cmd_ctx_gen_usb_raid(sb);
        a = past_bad(fi, &c->plane[p], a + S);
        if (p + 1 < (u32)c->planes && a >= c->plane[p].open_off + (u64)dev->usbs_per_wb * S) {
            p++;
            a = past_bad(fi, &c->plane[p], c->plane[p].open_off);
        }
    }
    ioctx_end_parse(io);
    if (rc) usb_drop_l4_refs(dev, sb, w->nslots);
    return rc;
}

// Places the request's sectors and submits its command. 0 once submitted;
// otherwise nothing of it stays (its reserved room counts as submitted).
int alloc_usb_sectors_and_submit_dwwrites(fmm_bdev *dev, usb_ctx *c, int *force, int *deact,
                                          u32 nsid, u32 attr, u32 sectors, superbuf *sb)
{
    ftl_instance *fi = dev->fi;
    usb_state *u = dev->usb;
    const u32 n = sectors >> dev->unit_shift;
    u64 nofit = 0;
    for (;;) {
        down(&c->sem);
        if (fits(c, n)) break;
        if (c->state == USB_CTX_OPEN) {
            nofit = sectors_left(c);
            (void)usb_submit_dwcommit(dev, c, fi->wb_size - fi->wb_hdr_size);
        }
        const int rc = usb_submit_dwstart(dev, c, force, deact);
        if (rc == -EBUSY) {
            up(&c->sem);
            if (*force) (void)dw_aggr_force_commit(dev, 0, 1, 1, 0);
            msleep(1);
            continue;
        }
        if (rc) {
            up(&c->sem);
            return rc;
        }
        if (nofit) __atomic_fetch_add(&u->usb_nofit_pad, nofit * 512, __ATOMIC_RELAXED);
        nofit = 0;
        if (!fits(c, n)) {
            up(&c->sem);
            return -EINVAL;
        }
        break;
    }
    u64 a = 0;
    u32 p = 0;
    usb_ctx_add_plane_offsets(dev, c, &a, &p, n);
    // Stays attached until the commit, which waits for these sectors.
    usb_dbuf *d = c->dbuf;
    up(&c->sem);

    int rc = build_sectors(dev, c, sb, a, p, nsid, attr, d);
    if (!rc) {
        int submitted = 0;
        rc = cmd_ctx_submit(sb, 1, 0, &submitted);
        if (submitted) {
            rc = 0;
        } else {
            if (!rc) rc = -EIO;
            usb_drop_l4_refs(dev, sb, wr_of(sb)->nslots);
        }
    }
    // Counted either way: reserved room never submitted is padding, so a
    // commit does not wait for it.
    count_submitted(c, n);
    if (!rc) __atomic_fetch_add(&u->usb_sect_alloc, (u64)sectors, __ATOMIC_RELAXED);
    return rc;
}
// ---- completions

// Drops the reference the acknowledgement holds; the request ends with
// `status` once the context is back.
void usb_write_done(superbuf *sb, int status)
{
    bd_io_rec *r = bd_io_of(sb);
    fmm_bdev *dev = r->owner;
    if (!internal_of(sb) && !status) os_accumulate_disk_stat(dev, 1, r->count);
    end_io_user_ref(sb, status);
}

void usb_header_map_update_done(void *arg, int status)
{
    superbuf *sb = static_cast<superbuf *>(arg);
    fmm_bdev *dev = bd_io_of(sb)->owner;
    ftl_instance *fi = dev->fi;
    usb_wr_rec *w = wr_of(sb);
    if (!status) {
        const u64 D = data_bytes(dev);
        for (u32 j = 0; j < w->nslots; j++)
            qftl_btu_set_usb_header(fi, (u32)((wb_of(fi, w->slot_addr[j]) + D) / fi->blk_size));
    }
    usb_write_done(sb, status);
}

namespace
{
// The forward map's sector entries of a write whose data the controller
// holds, slot by slot; true when the segment's map record is still to be
// logged (its first sector-granular write, or a collision). `hb_out` gets
// the header block of the last slot's write block.
bool usb_update_maps(superbuf *sb, u32 *hb_out)
{
    usb_wr_rec *w = wr_of(sb);
    bd_io_rec *r = bd_io_of(sb);
    fmm_bdev *dev = r->owner;
    ftl_instance *fi = dev->fi;
    usb_state *u = dev->usb;
    cmd_ctx *cc = cmd_ctx_of(sb);
    const u32 S = dev->sector_size, B = fi->blk_size, W = fi->wb_size;
    const bool sparse = qftl_drolm_sparse_enabled(fi);
    const u32 attr = ioctx_get_io_attr(dev, &r->io);
    bool seg_map = false, collided = false;
    u32 hb_blk = 0;
    for (u32 j = 0; j < w->nslots; j++) {
        const u64 a = w->slot_addr[j];
        hb_blk = (u32)((wb_of(fi, a) - fi->wb_hdr_size + (W - fi->rb_size)) / B);
        const u8 *slot = static_cast<const u8 *>(cc->dma_buf) + (size_t)j * CMD_CTX_META_REC;
        u32 sq = 0, pbn = 0, ec = 0, tag = 0;
        if (sparse) {
            usb_qcmeta_record q;
            memcpy(&q, slot, sizeof(q));
            usb_qcmeta_byteorder(&q, 2, sizeof(q));
            sq = q.seq, pbn = q.base_pbn, ec = q.ec, tag = q.tag;
        } else {
            usb_meta_record m;
            memcpy(&m, slot, sizeof(m));
            usb_meta_byteorder(&m, 2, sizeof(m));
            sq = m.seq, pbn = m.base_pbn, ec = m.ec, tag = m.tag;
        }
        const u64 cursor = w->lsec[j];
        if (sq) {
            const u64 lbn = cursor >> dev->blk_shift;
            const u32 pos = (u32)((cursor / (S / 512)) % (B / S));
            qftl_lock_lbn(fi, r->nsid, lbn);
            int dirty = 0;
            if (!ioctx_should_update_map(dev, &r->io, r->nsid, lbn, &dirty)) {
                (void)qftl_map_sector_drop_ref(fi, r->nsid, lbn, pbn, ec);
            } else if (!qftl_write_map_sector(fi, r->nsid, lbn, attr, tag, pbn, ec, pos, a / S)) {
                ioctx_mark_ksects_inserted(&r->io, r->start, (lbn << dev->blk_shift) + pos, 1);
                if (dirty)
                    ioctx_mark_ksects_dirty(&r->io, r->start, (lbn << dev->blk_shift) + pos, 1);
                if (qftl_btu_lbn_collison(fi, r->nsid, lbn)) {
                    collided = true;
                    FMM_INFO(dev->dbg, "usb collison lbn %u:%llu sector %llu", r->nsid,
                             (unsigned long long)lbn, (unsigned long long)(a / S));
                }
            }
            __atomic_fetch_add(&u->usb_sect_written, 1ull, __ATOMIC_RELAXED);
            qftl_unlock_lbn(fi, r->nsid, lbn);
        }
        if (!qftl_btu_check_for_usb_header(fi, hb_blk) || collided) seg_map = true;
    }
    *hb_out = hb_blk;
    return seg_map;
}
} // namespace

// The card holds the data: every sector the request still owns enters the
// sector table. A failed write is left to the final completion.
void usb_dwwrite_early_done(superbuf *sb, int status)
{
    usb_wr_rec *w = wr_of(sb);
    if (status || cmd_ctx_has_errors(sb)) {
        w->err = -EIO;
        return;
    }
    fmm_bdev *dev = bd_io_of(sb)->owner;
    ftl_instance *fi = dev->fi;
    u32 hb_blk = 0;
    const bool seg_map = usb_update_maps(sb, &hb_blk);
    if (seg_map) {
        w->entry = 0;
        const int rc = qftl_btu_update_usb_segment_map(fi, hb_blk, usb_header_map_update_done, sb,
                                                       MTLOG_CLASS);
        if (!rc) return;
        // Never queued: its entry and the end are ours.
        FMM_ERR(dev->dbg, "usb segment map update failed ret %d\n", rc);
        btu_mtlog_return_entries(fi, 1, MTLOG_CLASS, 1);
        usb_write_done(sb, rc);
        return;
    }
    w->entry = 0;
    btu_mtlog_return_entries(fi, 1, MTLOG_CLASS, 1);
    usb_write_done(sb, 0);
}

// Gives back what a write took that its success would have kept.
void give_back(fmm_bdev *dev, usb_wr_rec *w)
{
    usb_state *u = dev->usb;
    if (w->entry) btu_mtlog_return_entries(dev->fi, 1, MTLOG_CLASS, 1);
    w->entry = 0;
    const int user = dev->dw ? dev->dw->rl_id : 0;
    if (user) rate_limit_return_credit(user, &w->user_credits);
    if (u->rl_sect) rate_limit_return_credit(u->rl_sect, &w->sect_credits);
    w->user_credits = w->sect_credits = {0, 0};
}

// The requests of a failed first try go to the bad-block handler, whose
// thread writes them again to a fresh place (a completion cannot wait for
// room): true once queued, the requests then left open for it.
bool usb_resubmit(fmm_bdev *dev, superbuf *sb)
{
    bd_io_rec *r = bd_io_of(sb);
    ftl_instance *fi = dev->fi;
    if (wr_of(sb)->resubmit || qftl_is_ro(fi)) return false;
    const int rc = add_badblock_work_write_resubmit(
        bbh_of(fi), BBH_ORIGIN_HOST_WRITE, (u64)(uintptr_t)dev, (u64)(uintptr_t)r->io.obj,
        r->io.type, 0, r->nsid, r->io.bmap_off, r->start, r->count);
    if (rc) return false;
    atomic64_inc(&dev->stats->nio_resubmitted);
    return true;
}

void usb_dwwrite_final_done(superbuf *sb, int status)
{
    bd_io_rec *r = bd_io_of(sb);
    usb_wr_rec *w = wr_of(sb);
    fmm_bdev *dev = r->owner;
    if (status || cmd_ctx_has_errors(sb)) w->err = -EIO;
    if (w->err) {
        // Never acknowledged and never mapped: the references, the entry
        // and the credits go back; the requests are written again once,
        // else they end with the error.
        bdev_mark_pools_blocked_and_update_stats(sb);
        if (!internal_of(sb))
            FMM_ERR(dev->dbg, "usb write failed at off %llu\n",
                    (unsigned long long)w->slot_addr[0]);
        usb_drop_l4_refs(dev, sb, w->nslots);
        give_back(dev, w);
        if (usb_resubmit(dev, sb))
            put_io_user_ref(sb); // the acknowledgement's: the second try ends them
        else
            usb_write_done(sb, w->err);
    }
    if (w->credit) qftl_put_badblock_credit(dev->fi);
    w->credit = 0;
    put_io_user_ref(sb);
}

// A commit whose program failed: its sectors were acknowledged when the
// card held them, and the write-back cache holds their only copy. It is
// kept before the cache lets go of it; the bad-block handler moves the
// blocks whose sectors the map names there (from the kept copy) and
// retires the erase block.
void usb_fail_commit(fmm_bdev *dev, superbuf *sb, u32 kind)
{
    ftl_instance *fi = dev->fi;
    cmd_ctx_realign rl;
    int rc = cmd_ctx_get_realign(&dev->cc, sb, &rl);
    if (!rc && kind == SVC_COMMIT)
        for (u32 k = 0; k < 2; k++) {
            if (!(rl.planes & (1u << k))) continue;
            const u32 wb = (rl.pbn + k * fi->blks_per_eb) / fi->blks_per_wb;
            if (int e = wbl_wb_save_failed(fi, wb))
                FMM_ERR(dev->dbg, "failed program of usb wb %u: no copy kept (%d)\n", wb, e);
        }
    if (!rc) rc = cmd_ctx_queue_realign(&dev->cc, &rl);
    if (rc) FMM_ERR(dev->dbg, "add work to realign failed, ret %d\n", rc);
}

void usb_start_commit_final_done(superbuf *sb, int status)
{
    fmm_bdev *dev = bd_io_of(sb)->owner;
    ftl_instance *fi = dev->fi;
    const usb_svc_rec s = *svc_of(sb);
    if (s.dbuf) usb_dbuf_free(dev, s.dbuf);
    if (!status && !cmd_ctx_has_errors(sb)) {
        if (s.kind == SVC_COMMIT)
            (void)qftl_btu_set_usb_alloc_data(fi, (u32)(s.wb_addr / fi->blk_size));
    } else {
        bdev_mark_pools_blocked_and_update_stats(sb);
        if (cmd_ctx_has_errors(sb)) usb_fail_commit(dev, sb, s.kind);
    }
    if (s.kind == SVC_COMMIT) usb_post_commit_cleanup(dev, s.planes, s.wb_addr);
    put_service_io(dev, sb);
}

// ---- admission

int allocate_usb_and_write(fmm_bdev *dev, u32 nsid, u64 start, u32 attr, u32 sectors, ioctx *io,
                           u64 stamp, int resubmit)
{
    ftl_instance *fi = dev->fi;
    usb_state *u = dev->usb;
    bdev_stats *st = dev->stats;
    const bool internal = ioctx_bio_flags(io) & BIO_FTL_INTERNAL;
    const u32 units = (sectors * 512) / dev->sector_size;
    if (!u || !units || units > USB_MAX_SLOTS) {
        FMM_ERR(dev->dbg, "usb write of %u sectors refused\n", sectors);
        return -EINVAL;
    }
    usb_ctx *c = &u->ctx[__atomic_add_fetch(&u->next, 1u, __ATOMIC_RELAXED) % u->count];
    superbuf *sb = nullptr;
    int rc = alloc_cmd_ctx_tracker(dev->zone, &sb, sectors * 512, (int)dev->raided, CMD_CTX_RD_DMA);
    if (rc) return rc;
    atomic64_inc(&st->nio_alloc);
    cmd_ctx *cc = cmd_ctx_of(sb);
    cc->io.bdev = &dev->cc;
    cc->fi = fi;
    cc->io.bio_flags = internal ? CMD_CTX_BIO_FTL_INTERNAL : 0;
    cc->io.split = {start, sectors, 0, 0};
    bd_io_rec *r = bd_io_of(sb);
    r->owner = dev;
    r->nsid = nsid;
    r->nrefs = 0;
    r->user_refs = 2; // the acknowledgement and the final completion
    r->end_due = 0;
    r->start = start;
    r->count = sectors;
    r->start_us = stamp;
    r->attr = attr;
    r->io.type = io->type;
    ioctx_copy(&r->io, io);
    usb_wr_rec *w = wr_of(sb);
    memset(w, 0, sizeof(*w));
    w->ctx = c;
    w->resubmit = resubmit ? 1 : 0;
    int force = 0, deact = 0;
    const int user = dev->dw ? dev->dw->rl_id : 0;
    if ((rc = qftl_btu_wait_for_erase(fi))) goto fail;
    if (!resubmit) {
        if ((rc = qftl_btu_wait_for_blocked_du(fi))) goto fail;
        if (!internal) {
            if ((rc = qftl_get_badblock_credit(fi))) goto fail;
            w->credit = 1;
        }
    }
    if (u->rl_sect) {
        if ((rc = rate_limit_take_credit(u->rl_sect, units, &w->sect_credits))) goto fail;
    }
    if (user) {
        const u64 blocks = ((start + sectors) >> dev->blk_shift) - (start >> dev->blk_shift) + 1;
        const u64 cr = ((blocks << dev->blk_shift) * 512 / dev->sector_size)
                       << (dev->raided ? 1 : 0);
        if ((rc = rate_limit_take_credit(user, cr, &w->user_credits))) goto fail;
    }
    if ((rc = btu_mtlog_reserve_entries(fi, 1, MTLOG_CLASS))) goto fail;
    w->entry = 1;
    cmd_ctx_init(sb, CMD_CTX_T_WRITE, resubmit ? 0x900 : 0xD00, usb_dwwrite_final_done,
                 usb_dwwrite_early_done);
    cmd_ctx_set_priv(sb, 1);
    if (!resubmit) cmd_ctx_set_user_bytes(sb, (int)(sectors * 512));
    if (qftl_get_usb_seq_hit_state(fi))
        for (u32 o = 0; o < units; o++)
            qftl_wait_for_l4_seq_rollover(fi, nsid,
                                          (start + ((u64)o << dev->unit_shift)) >> dev->blk_shift);
    rc = alloc_usb_sectors_and_submit_dwwrites(dev, c, &force, &deact, nsid, attr, sectors, sb);
    if (rc) goto fail;
    goto out;
fail:
    give_back(dev, w);
    if (w->credit) qftl_put_badblock_credit(fi);
    bd_put_io(sb, st);
out:
    if (force) (void)dw_aggr_force_commit(dev, 0, 1, 1, 0);
    if (deact) (void)qftl_btu_get_gc_credits_for_deactivated_seg(fi, deact);
    if (dev->zp.dfc) dev->zp.dfc(dev->zone, (int)sectors);
    return rc;
}
} // namespace

namespace
{
// A caching namespace takes sector-granular writes only over blocks it
// holds, and only as an update of them.
int bio_usb_write(fmm_bdev *dev, u32 nsid, ioctx *io, u64 start, u32 attr, u32 sectors, u64 stamp,
                  int resubmit)
{
    int rc = 0;
    ftl_instance *fi = dev->fi;
    if (qftl_btu_ns_quorl_enabled(fi, nsid)) {
        const u32 cond = ioctx_get_io_cond(dev, io);
        if (cond != 1) {
            FMM_ERR(dev->dbg, "%s:%d start %d:%lld->+%d cond %d\n", __func__, __LINE__, (int)nsid,
                    (long long)start, (int)sectors, (int)cond);
            rc = -EINVAL;
        }
        for (u64 lbn = start >> dev->blk_shift;
             !rc && lbn <= (start + sectors - 1) >> dev->blk_shift; lbn++) {
            u32 pbn = 0, a = 0;
            qftl_lock_lbn(fi, nsid, lbn);
            if (qftl_btu_read_map_pbn(fi, nsid, lbn, &pbn, &a) || !pbn) rc = -EAGAIN;
            qftl_unlock_lbn(fi, nsid, lbn);
        }
    }
    return rc ? rc : allocate_usb_and_write(dev, nsid, start, attr, sectors, io, stamp, resubmit);
}
} // namespace

int do_usb_write(fmm_bdev *dev, u32 nsid, bdev_stats *st, ioctx *io, u64 start, u32 sectors,
                 u64 stamp, u32 attr, int resubmit)
{
    atomic64_inc(&st->rr_received);
    const int rc = bio_usb_write(dev, nsid, io, start, attr, sectors, stamp, resubmit);
    if (rc) free_one_io(dev, st, io, sectors, rc);
    return 0;
}

namespace
{
// An open context committed as it stands, its free sectors padding; the
// context's semaphore held.
void usb_force_commit_ctx(fmm_bdev *dev, usb_ctx *c, u32 pool)
{
    usb_state *u = dev->usb;
    ftl_instance *fi = dev->fi;
    FMM_DEBUG(dev->dbg, "Doing forced commit on pbn=%u pool=%u ctx=%d",
              (u32)(c->plane[0].open_off / fi->blk_size), pool, c->ctx_no);
    u32 total = 0;
    for (s32 p = 0; p < c->planes; p++)
        total += c->plane[p].ksect_in_wb;
    const u32 len = (fi->wb_size > fi->blk_size ? fi->wb_size : fi->blk_size) - fi->wb_hdr_size;
    if (!usb_submit_dwcommit(dev, c, len)) {
        __atomic_fetch_add(&u->usb_forced_commit_pad,
                           (u64)(total > c->sect_alloc ? total - c->sect_alloc : 0) * 512,
                           __ATOMIC_RELAXED);
        __atomic_fetch_add(&u->usb_forced_commits, 1ull, __ATOMIC_RELAXED);
    }
}
} // namespace

int usb_force_commit(fmm_bdev *dev, u32 pool, int all, int nowait)
{
    usb_state *u = dev->usb;
    if (!u || !u->count) return 0;
    ftl_instance *fi = dev->fi;
    for (u32 i = 0; i < u->count; i++) {
        usb_ctx *c = &u->ctx[i];
        if (!nowait && qftl_btu_dus_busy(fi)) {
            int tries = 0;
            while (down_trylock(&c->sem)) {
                if (++tries >= 10) return -EAGAIN;
                schedule_timeout(1);
            }
        } else {
            down(&c->sem);
        }
        if (c->state == USB_CTX_OPEN &&
            (all || qftl_btu_pbn_to_pool(fi, (u32)(c->plane[0].open_off / fi->blk_size)) == pool))
            usb_force_commit_ctx(dev, c, pool);
        up(&c->sem);
    }
    return 0;
}

// ---- a raided device's DMA buffers

int usb_dbuf_init(fmm_bdev *dev, usb_dbuf_pool *pool, u32 planes, u32 len)
{
    FMM_ASSERT(planes >= 1 && planes <= 2);
    *pool = usb_dbuf_pool{};
    pool->ents = static_cast<usb_dbuf *>(kcalloc(USB_DBUF_COUNT, sizeof(usb_dbuf), GFP_KERNEL));
    if (!pool->ents) return -ENOMEM;
    pool->planes = planes;
    pool->len = len;
    sema_init(&pool->sem, 1);
    init_waitqueue_head(&pool->wq);
    for (s32 i = 0; i < USB_DBUF_COUNT; i++) {
        usb_dbuf *d = &pool->ents[i];
        for (u32 j = 0; j < planes; j++) {
            const int rc = ndm_alloc_pci_map(dev->zone, len, &d->map[j]);
            if (!rc) continue;
            // Every mapping made so far goes, this entry's first.
            for (s32 k = i; k >= 0; k--)
                for (u32 m = 0; m < (k == i ? j : planes); m++)
                    ndm_free_pci_unmap(dev->zone, 0, &pool->ents[k].map[m]);
            kfree(pool->ents);
            pool->ents = nullptr;
            return rc;
        }
        d->id = i;
        d->state = USB_DBUF_FREE;
        // Queued at the head: entry 0 is the first taken.
        if (pool->head)
            pool->head->next = d;
        else
            pool->tail = d;
        pool->head = d;
    }
    pool->free_count = USB_DBUF_COUNT;
    return 0;
}

namespace
{
s32 dbufs_free(usb_dbuf_pool *pool)
{
    return __atomic_load_n(&pool->free_count, __ATOMIC_ACQUIRE);
}

u32 dbufs_gen(usb_dbuf_pool *pool)
{
    return __atomic_load_n(&pool->gen, __ATOMIC_ACQUIRE);
}

// A buffer comes back only when a commit completes. With more contexts
// than buffers, every buffer can sit in a write block no request fills,
// so none would ever be committed: one such block, of a context no one
// holds now, is committed here. 1 when one was, -EBUSY when a context was
// held (it may hold the block to commit), else 0.
int usb_dbuf_reclaim(fmm_bdev *dev, usb_ctx *self)
{
    usb_state *u = dev->usb;
    ftl_instance *fi = dev->fi;
    int rc = 0;
    for (u32 i = 0; i < u->count; i++) {
        usb_ctx *c = &u->ctx[i];
        if (c == self) continue;
        if (down_trylock(&c->sem)) {
            rc = -EBUSY;
            continue;
        }
        const bool open = c->state == USB_CTX_OPEN && c->dbuf;
        if (open)
            usb_force_commit_ctx(
                dev, c, qftl_btu_pbn_to_pool(fi, (u32)(c->plane[0].open_off / fi->blk_size)));
        up(&c->sem);
        if (open) return 1;
    }
    return rc;
}
} // namespace

usb_dbuf *usb_dbuf_alloc(fmm_bdev *dev, usb_ctx *self)
{
    usb_dbuf_pool *pool = &dev->usb->dbufs;
    down(&pool->sem);
    while (pool->free_count <= 0) {
        const u32 gen = pool->gen;
        up(&pool->sem);
        // Woken by every buffer given back, even one another taker got
        // first: the block that taker opens may be the next to commit.
        if (usb_dbuf_reclaim(dev, self) == -EBUSY)
            // A context held a moment ago is looked at again a tick on.
            wait_event_timeout(pool->wq, dbufs_free(pool) > 0 || dbufs_gen(pool) != gen, 1);
        else
            wait_event(pool->wq, dbufs_free(pool) > 0 || dbufs_gen(pool) != gen);
        down(&pool->sem);
    }
    usb_dbuf *d = pool->tail;
    pool->tail = d->next;
    if (!pool->tail) pool->head = nullptr;
    d->next = nullptr;
    __atomic_store_n(&pool->free_count, pool->free_count - 1, __ATOMIC_RELEASE);
    FMM_ASSERT(d->state == USB_DBUF_FREE);
    d->state = USB_DBUF_ATTACHED;
    up(&pool->sem);
    return d;
}

void usb_dbuf_free(fmm_bdev *dev, usb_dbuf *d)
{
    usb_dbuf_pool *pool = &dev->usb->dbufs;
    down(&pool->sem);
    FMM_ASSERT(d->state == USB_DBUF_ATTACHED);
    d->state = USB_DBUF_FREE;
    d->next = nullptr;
    if (pool->head)
        pool->head->next = d;
    else
        pool->tail = d;
    pool->head = d;
    __atomic_store_n(&pool->free_count, pool->free_count + 1, __ATOMIC_RELEASE);
    __atomic_store_n(&pool->gen, pool->gen + 1, __ATOMIC_RELEASE);
    up(&pool->sem);
    wake_up(&pool->wq);
}

void usb_dbuf_deinit(fmm_bdev *dev, usb_dbuf_pool *pool)
{
    if (!pool->ents) return;
    wait_event(pool->wq, dbufs_free(pool) == USB_DBUF_COUNT);
    for (s32 i = 0; i < USB_DBUF_COUNT; i++)
        for (u32 j = 0; j < pool->planes; j++)
            ndm_free_pci_unmap(dev->zone, 0, &pool->ents[i].map[j]);
    kfree(pool->ents);
    pool->ents = nullptr;
}

void usb_wait_service_idle(fmm_bdev *dev)
{
    usb_state *u = dev->usb;
    if (!u) return;
    wait_event(u->svc_wq, READ_ONCE(u->svc_map) == ~0ull);
}

namespace
{
// A write resubmission the bad-block handler will never run (the device is
// going) ends its request with -EIO.
int usb_end_resubmit_cb(u64 dev, u32, u64 obj, u32 type, u32 bmap_off, u64 kstart, u32 kcount)
{
    auto *d = reinterpret_cast<fmm_bdev *>((uintptr_t)dev);
    ioctx io{};
    ioctx_fill_from_cb(&io, reinterpret_cast<void *>((uintptr_t)obj), type, bmap_off, kstart,
                       kcount, nullptr);
    free_one_io(d, d->stats, &io, kcount, -EIO);
    return 0;
}

bbh_ctx *bbh_of_dev(fmm_bdev *dev)
{
    return dev->fi ? bbh_of(dev->fi) : nullptr;
}
} // namespace

int bdev_usb_init(fmm_bdev *dev)
{
    ftl_instance *fi = dev->fi;
    auto *u = static_cast<usb_state *>(kzalloc(sizeof(usb_state), GFP_KERNEL));
    if (!u) return -ENOMEM;
    const u32 n = dev->usb_ctxs ? dev->usb_ctxs : 1;
    u->ctx = static_cast<usb_ctx *>(kcalloc(n, sizeof(usb_ctx), GFP_KERNEL));
    if (!u->ctx) {
        kfree(u);
        return -ENOMEM;
    }
    u->count = n;
    u->svc_map = ~0ull;
    spin_lock_init(&u->svc_lock);
    init_waitqueue_head(&u->svc_wq);
    const u32 per_wb = fi->blks_per_wb ? fi->blks_per_wb : 1;
    u->wb_blk_shift = (u32)__builtin_ctz(per_wb);
    for (u32 i = 0; i < n; i++) {
        usb_ctx *c = &u->ctx[i];
        sema_init(&c->sem, 1);
        init_waitqueue_head(&c->wq);
        c->state = USB_CTX_COMMITTED;
        c->ctx_no = (s32)i;
    }
    if (dev->raided) {
        const int rc = usb_dbuf_init(dev, &u->dbufs, fi->planes ? fi->planes : 1,
                                     fi->wb_size - fi->wb_hdr_size);
        if (rc) {
            kfree(u->ctx);
            kfree(u);
            return rc;
        }
    }
    dev->usb = u;
    // A device made by hand has no feature to publish it under.
    if (dev->dbg) {
        const int rc = ncxcommon::init_reg_single2(0, &u->reg, "dw_usb", 0, REG_F_DEFAULT_HOOKS,
                                                   dev->dbg, dev);
        if (rc) {
            dev->usb = nullptr;
            usb_dbuf_deinit(dev, &u->dbufs);
            kfree(u->ctx);
            kfree(u);
            return rc;
        }
        u->reg.seq_show = bdev_dw_usb_show;
    }
    if (bbh_ctx *h = bbh_of_dev(dev)) badblock_register_write_end_callback(h, usb_end_resubmit_cb);
    return 0;
}

void bdev_usb_deinit(fmm_bdev *dev)
{
    usb_state *u = dev->usb;
    if (!u) return;
    // First, so that no listing runs while the contexts go.
    if (u->reg.owner) ncxcommon::cleanup_some_registers2(&u->reg, 1);
    (void)usb_force_commit(dev, 0, 1, 1);
    usb_wait_service_idle(dev);
    usb_dbuf_deinit(dev, &u->dbufs);
    if (bbh_ctx *h = bbh_of_dev(dev)) badblock_register_write_end_callback(h, nullptr);
    dev->usb = nullptr;
    kfree(u->ctx);
    kfree(u);
}

// Each context is listed under its semaphore, so its places stand still.
int bdev_dw_usb_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *)
{
    fmm_bdev *dev = static_cast<fmm_bdev *>(reg->data);
    usb_state *u = dev->usb;
    seq_printf(m, "Current USB aggregation information\n");
    if (!u) return 0;
    for (u32 i = 0; i < u->count; i++) {
        usb_ctx *c = &u->ctx[i];
        down(&c->sem);
        seq_printf(m, "Delayed write context no\t:  %d \n", c->ctx_no);
        if (c->planes == 1 || c->planes == 2) {
            for (s32 j = 0; j < c->planes; j++) {
                const usb_plane *p = &c->plane[j];
                seq_printf(m, "PLANE[%d]\topen offset\t:  %llu\n", j,
                           (unsigned long long)p->open_off);
                seq_printf(m, "PLANE[%d]\tCurrent offset\t:  %llu\n", j,
                           (unsigned long long)p->cur_off);
                seq_printf(m, "PLANE[%d]\thsectors in WB\t:  %u\n", j, p->hsect_in_wb);
                seq_printf(m, "PLANE[%d]\tksectors in WB\t:  %u\n", j, p->ksect_in_wb);
                seq_printf(m, "PLANE[%d]\tksectors left in WB\t:  %u\n", j, p->ksect_left);
                seq_printf(m, "PLANE[%d]\tBad colmask\t:  %u\n", j, p->bad_col_mask);
            }
        }
        seq_printf(m, "\tSectors allocated\t:  %u\n", c->sect_alloc);
        seq_printf(m, "\tSectors submitted\t:  %u\n", ld(&c->sect_submitted));
        seq_printf(m, "\tCTX state\t\t:  0x%x\n", c->state);
        seq_printf(m, "\tCTX DBUF\t\t:  %d\n", c->dbuf ? c->dbuf->id : -1);
        const bool more = c->planes > 2;
        up(&c->sem);
        if (more) break;
    }
    if (usb_dbuf_pool *pool = dev->raided && u->dbufs.ents ? &u->dbufs : nullptr) {
        down(&pool->sem);
        seq_printf(m, "Current USB DBUF Context information\n");
        for (s32 i = 0; i < USB_DBUF_COUNT; i++) {
            seq_printf(m, "        DBUF ID                 :  %d\n", pool->ents[i].id);
            seq_printf(m, "        DBUF state              :  0x%x\n", pool->ents[i].state);
        }
        seq_printf(m, "DBUF Free Count \t\t: %d \n", pool->free_count);
        up(&pool->sem);
        seq_printf(m, "Max Sectors Allocation Count    : %d \n", 2 * (int)dev->usbs_per_wb);
    }
    auto v = [](const u64 &x) { return (unsigned long long)__atomic_load_n(&x, __ATOMIC_RELAXED); };
    seq_printf(m, "Total sectors allocated\t\t: %lld\n", (long long)v(u->usb_sect_alloc));
    seq_printf(m, "Total sectors written\t\t: %lld\n", (long long)v(u->usb_sect_written));
    seq_printf(m, "Total forced commits\t\t: %lld\n", (long long)v(u->usb_forced_commits));
    seq_printf(m, "Total forced commit retries\t: %llu\n", v(u->usb_forced_commit_retries));
    seq_printf(m, "Total forced commit padding\t: %llu\n", v(u->usb_forced_commit_pad));
    seq_printf(m, "Total no-fit padding\t\t: %llu\n", v(u->usb_nofit_pad));
    seq_printf(m, "Total service nio\t\t: 0x%llx \n", v(u->svc_map));
    return 0;
}

bd_io_paths bd_paths = {do_read, do_usb_write};

} // namespace ncxv3
