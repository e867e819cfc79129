// Read resubmission: the failed pieces of an error superbuffer repaired in
// the caller's own buffers, from the write buffer's RAID5 row parity or from
// the second copy of a sector-granular sector.
#include "btu_recon.h"

#include <cstring>

#include "blk_status.h"
#include "cmd_ctx.h"
#include "fmm_log.h"
#include "ndm_api.h"
#include "qftl_access.h"
#include "qftl_btu.h"
#include "sch_errq.h"
#include "sch_gen.h"
#include "wb_layout.h"
#include "sch_zone.h"
#include "wbcache.h"

namespace ncxv3
{

namespace
{
bool reconstructable(u32 code)
{
    switch (code) {
    case BLK_DIF_CRC_ERR:
    case BLK_DIF_APPTAG_ERR:
    case BLK_DIF_REFTAG_ERR:
    case BLK_ERASEDB:
    case BLK_PART_ERASEDB:
    case BLK_STATUS_UE:
    case BLK_IO:
        return true;
    default:
        return false;
    }
}

u32 data_bytes(const ftl_instance *fi)
{
    return fi->wb_data_size;
}
u32 parity_rows(const ftl_instance *fi)
{
    return (fi->wb_size - data_bytes(fi)) / fi->rb_size;
}
// The read blocks of a write block that hold its data: with RAID the
// parity cells take room of their own, so the layout's cells reach past
// the data share.
u32 wb_rows(const ftl_instance *fi, const wb_layout_object *l)
{
    u32 rows = fi->rb_size ? data_bytes(fi) / fi->rb_size : 0;
    for (u32 r = 0; l && r < l->rows && r < WBL_MAX_ROWS; r++)
        for (u32 n = 0; n < l->row[r].cell_count; n++)
            rows = max_t(u32, rows, wbl_cell_slot(l->row[r].cell[n]) + 1);
    return rows;
}
u32 sec_shift(const ftl_instance *fi)
{
    return fi->sec_size ? (u32)__builtin_ctz(fi->sec_size) : 9;
}

void free_map(ftl_instance *fi, ndm_pci_map *m)
{
    if (m->host) ndm_free_pci_unmap(fi->zone, 0, m);
    *m = {};
}

// The physical column of virtual column `vcol` with the erase block's bad
// columns left out; -1 when the layout cannot place it or its bad columns
// do not match the erase block's (the mapping has logged the line).
int vcol_to_col(const wb_layout_object *l, u32 vcol, u32 bad_cols)
{
    const int col = wbl_vcol_to_pcol(l, vcol, bad_cols);
    if ((u32)__builtin_popcount(bad_cols) != (u32)(l->columns - l->active_columns)) return -1;
    return col;
}

// The slices named by the error entries of the tracker's last run; -5 for
// an error that no reconstruction repairs.
int failed_slices(ftl_instance *fi, superbuf *tr, u64 *mask)
{
    int rc = 0;
    const u32 n = ndm_get_num_errors(tr);
    for (u32 i = 0; i < n; i++) {
        u64 off = 0;
        u32 sch = 0, planes = 0, st = 0, bit = 0;
        if (ndm_get_einfo(fi->zone, tr, i, &off, &sch, &planes, &st, &bit) == -EINVAL) continue;
        const u32 code = st & 0xFF;
        if (reconstructable(code)) {
            // An error pinned on no slice cannot be rebuilt: its data would
            // be whatever the failed read left.
            if (!bit) rc = -EIO;
            *mask |= bit;
            continue;
        }
        printk("skipping unknown error in sb %p idx %d err %d sch %u loff %llu \n", (void *)tr,
               (int)i, (int)code, sch, (unsigned long long)off);
        if (code != BLK_CE) rc = -EIO;
    }
    return rc;
}

} // namespace

// The segment's sequence and erase count tell an image of an erase block
// that was erased since (its image describes nothing any more).
struct recon_saved_wb {
    u32 wb, seq, ec;
    u32 moved; // written elsewhere; kept for reads still on their way
    recon_saved_wb *next;
    u8 data[];
};

namespace
{
// Under the saved lock.
recon_saved_wb **saved_slot(recon_ctx *r, u32 wb)
{
    recon_saved_wb **p = &r->saved;
    while (*p && (*p)->wb != wb)
        p = &(*p)->next;
    return p;
}

// The header changes under the segment's lock.
void seg_stamp(ftl_instance *fi, u32 wb, u32 *seq, u32 *ec)
{
    segment_descriptor *sd = seg_of(fi, wb * fi->blks_per_wb);
    spin_lock(&sd->lock);
    *seq = sd->hdr.seq;
    *ec = sd->hdr.erase_count;
    spin_unlock(&sd->lock);
}

bool same_segment(ftl_instance *fi, const recon_saved_wb *s)
{
    u32 seq = 0, ec = 0;
    seg_stamp(fi, s->wb, &seq, &ec);
    return seq == s->seq && ec == s->ec;
}

// A sector of a write block whose program failed, from the image kept of
// it; false when none is kept.
bool copy_saved_sector(ftl_instance *fi, recon_ctx *r, u64 off, u32 len, void *dst)
{
    const u32 wb = (u32)(off / fi->wb_size), at = (u32)(off % fi->wb_size);
    if ((u64)at + len > fi->wb_size) return false;
    recon_saved_wb *stale = nullptr;
    bool found = false;
    spin_lock(&r->saved_lock);
    recon_saved_wb **p = saved_slot(r, wb);
    if (*p && !same_segment(fi, *p)) {
        stale = *p;
        *p = stale->next;
    } else if (*p) {
        memcpy(dst, (*p)->data + at, len);
        found = true;
    }
    spin_unlock(&r->saved_lock);
    kfree(stale);
    return found;
}

bool copy_saved(ftl_instance *fi, recon_ctx *r, u32 wb, u8 *buf)
{
    return copy_saved_sector(fi, r, (u64)wb * fi->wb_size, fi->wb_size, buf);
}

// `err` null: the failed slice is rebuilt from the row parity. Else the
// write buffer is read as it stands, each failed slice's pieces zeroed and
// named in *err: a sector-granular write buffer mirrors its sectors and
// records instead of keeping parity, and its parity columns hold copies, so
// an XOR of them is some other record, not the lost one.
int raid_recon_locked(ftl_instance *fi, recon_ctx *rc_, u32 wb, u8 *buf, u64 bus, u32 *err = nullptr)
{
    if (err) *err = 0;
    // A failed program's data is read from the image kept of it: the flash
    // holds nothing of it.
    if (copy_saved(fi, rc_, wb, buf)) return 0;
    zone_desc *zone = fi->zone;
    superbuf *tr = rc_->tracker;
    const u64 off = (u64)wb * fi->wb_size;
    const u32 R = fi->rb_size, S = fi->slices, piece = R / S;
    wbl_eb_view v;
    wb_layout_object *l = wbl_object_get(fi, (u32)(off >> fi->blk_shift), 1, &v);
    // A wholly bad erase block has no layout: nothing in it can be read.
    if (!l) return -EIO;
    const u32 rows = wb_rows(fi, l);
    if (!S || !piece || rows > WBL_MAX_SLOTS || rows * RECON_META_REC > RECON_META_BYTES ||
        (u64)rows * R > fi->wb_size)
        return -EIO;
    int pcol[WBL_MAX_SLOTS];
    // Without RAID the write buffer is read as it stands: nothing rebuilds.
    const bool raid = fi->raid != 0 && !err;
    for (u32 i = 0; i < rows && raid; i++) {
        pcol[i] = vcol_to_col(l, l->parity_col[i], v.bad_cols);
        // The row's parity cannot be placed: its rebuild would read from a
        // column nobody wrote.
        if (pcol[i] < 0 || (u32)pcol[i] >= S) return -EIO;
    }
    cmd_ctx_clear(zone, tr, 0);
    cmd_ctx_init(tr, 0, 0, nullptr, nullptr);
    memset(buf, 0, fi->wb_size);
    memset(rc_->meta.host, 0, RECON_META_BYTES);
    ndm_set_sb_euctx_type(zone, tr, RECON_EUCTX_WB);
    int rc = 0;
    for (u32 i = 0; i < rows && !rc; i++)
        rc = ndm_gen_cmd_read(zone, buf + (u64)i * R, bus + (u64)i * R, tr, off + (u64)i * R, 0, R,
                              0x100, 1, 0);
    u8 *meta = static_cast<u8 *>(rc_->meta.host);
    for (u32 i = 0; i < rows && !rc && raid; i++)
        rc = ndm_gen_cmd_read_ftl_mdata(zone, meta + RECON_META_REC * i,
                                        rc_->meta.bus + RECON_META_REC * i, tr,
                                        off + (u64)i * R + (u64)pcol[i] * piece, 0);
    if (!rc) {
        (void)cmd_ctx_submit(tr, 1, 0, nullptr);
        u64 mask = 0;
        rc = failed_slices(fi, tr, &mask);
        // The read leaves out the columns on bad blocks and reports nothing
        // of them. One that went bad after the write (a failed die) holds
        // data the layout placed there: it failed, it is no zeros.
        bb_check_result now{};
        if (ndm_block_is_bad(zone, off - off % zone->du_eb, zone->du_eb, &now) > 0)
            mask |= (u64)(now.bad_columns & ~v.bad_cols) & ((1ull << (S < 32 ? S : 32)) - 1);
        if (!rc && mask && err) {
            for (u32 m = 0; m < S && m < 32; m++)
                for (u32 i = 0; i < rows && (mask >> m & 1); i++)
                    memset(buf + (u64)i * R + (u64)m * piece, 0, piece);
            *err = (u32)mask;
        } else if (!rc && mask) {
            if (!raid) {
                rc = -EIO;
            } else if (__builtin_popcountll(mask) > 1) {
                printk("unrecoverable multi UE off %llx mask %llx \n", (unsigned long long)off,
                       (unsigned long long)mask);
                rc = -EIO;
            } else {
                const u32 m = (u32)__builtin_ctzll(mask);
                for (u32 i = 0; i < rows && m < S; i++) {
                    u8 *dst = buf + (u64)i * R + (u64)m * piece;
                    memset(dst, 0, piece);
                    const u8 named = meta[RECON_META_REC * i];
                    for (u32 j = 0; j < S; j++) {
                        if (j == m) continue;
                        if ((int)j != pcol[i] && !(j < 8 && (named >> j) & 1)) continue;
                        const u8 *src = buf + (u64)i * R + (u64)j * piece;
                        for (u32 b = 0; b < piece; b++)
                            dst[b] ^= src[b];
                    }
                }
                if (m >= S) rc = -EIO;
            }
        }
    } else {
        rc = -EIO;
    }
    cmd_ctx_clear(zone, tr, 0);
    return rc;
}

int usb_recon_locked(ftl_instance *fi, recon_ctx *rc_, const u64 *off, u32 n, void *const *dst)
{
    zone_desc *zone = fi->zone;
    superbuf *tr = rc_->tracker;
    const u32 s = fi->sec_size;
    FMM_ASSERT(n >= 1 && n <= RECON_USB_BATCH);
    // Sectors of a failed program come from the image kept of it: the flash
    // holds nothing of them.
    u64 left[RECON_USB_BATCH];
    void *ldst[RECON_USB_BATCH];
    u32 m = 0;
    for (u32 k = 0; k < n; k++) {
        if (copy_saved_sector(fi, rc_, off[k], s, dst[k])) continue;
        left[m] = off[k];
        ldst[m++] = dst[k];
    }
    if (!m) return 0;
    off = left;
    dst = ldst;
    n = m;
    u64 o2[RECON_USB_BATCH];
    u32 hit[RECON_USB_BATCH] = {};
    u8 *ub = static_cast<u8 *>(rc_->usb.host);
    cmd_ctx_clear(zone, tr, 0);
    cmd_ctx_init(tr, 0, 0, nullptr, nullptr);
    ndm_set_sb_euctx_type(zone, tr, RECON_EUCTX_USB);
    int rc = 0;
    // Only a RAID zone writes a second copy: without one, the place it would
    // take holds another sector, which must never stand in for this one.
    const bool mirrored = fi->raid != 0;
    for (u32 k = 0; k < n && !rc; k++) {
        o2[k] = mirrored ? usb_second_copy(fi, off[k]) : ~0ull;
        if (!mirrored) hit[k] = 2;
        rc = ndm_gen_cmd_read(zone, ub + 2ull * k * s, rc_->usb.bus + 2ull * k * s, tr, off[k], 0,
                              s, 0, 1, 0);
        if (!rc && mirrored)
            rc = ndm_gen_cmd_read(zone, ub + (2ull * k + 1) * s, rc_->usb.bus + (2ull * k + 1) * s,
                                  tr, o2[k], 0, s, 0, 1, 0);
    }
    if (rc) {
        cmd_ctx_clear(zone, tr, 0);
        return -EIO;
    }
    (void)cmd_ctx_submit(tr, 1, 0, nullptr);
    const u32 piece = fi->slices ? fi->rb_size / fi->slices : s;
    const u32 nerr = ndm_get_num_errors(tr);
    for (u32 i = 0; i < nerr && !rc; i++) {
        u64 e = 0;
        u32 sch = 0, planes = 0, st = 0, bit = 0;
        if (ndm_get_einfo(zone, tr, i, &e, &sch, &planes, &st, &bit) == -EINVAL) continue;
        if ((st & 0xFF) == BLK_CE) continue;
        // An entry names the failed piece of its row: every sector in it.
        bool matched = false;
        for (u32 k = 0; k < n; k++) {
            if (off[k] >= e && off[k] < e + piece) hit[k] |= 1, matched = true;
            if (o2[k] >= e && o2[k] < e + piece) hit[k] |= 2, matched = true;
        }
        if (!matched) {
            printk("invalid offset failed %llu \n", (unsigned long long)e);
            rc = -EIO;
        }
    }
    for (u32 k = 0; k < n && !rc; k++) {
        if (hit[k] == 3) {
            printk("unrecoverable multi UE error off %llu\n", (unsigned long long)off[k]);
            rc = -EIO;
            break;
        }
        memcpy(dst[k], ub + (2ull * k + (hit[k] == 1 ? 1 : 0)) * s, s);
    }
    cmd_ctx_clear(zone, tr, 0);
    return rc;
}
} // namespace

u64 usb_second_copy(const ftl_instance *fi, u64 o)
{
    const u64 W = fi->wb_size, R = fi->rb_size, s = fi->sec_size;
    const u64 per_rb = R / s;
    const u64 in_wb = o % W;
    const u64 r = in_wb / R, c = (in_wb / s) % per_rb;
    const u32 usbs = qftl_btu_usbs_per_wb(const_cast<ftl_instance *>(fi));
    const u64 usb_bytes = (u64)usbs << ((fi->raid ? 1 : 0) + sec_shift(fi));
    const u64 D = data_bytes(fi);
    const u64 f = D > usb_bytes ? (D - usb_bytes) / R : 0;
    return o / W * W + (c + per_rb / 2) % per_rb * s + R * (W / R - parity_rows(fi) - r - f - 1);
}

int btu_recon_init(ftl_instance *fi)
{
    if (!fi->zone) return 0; // a hand-built instance reads nothing
    auto *r = static_cast<recon_ctx *>(kzalloc(sizeof(recon_ctx), GFP_KERNEL));
    if (!r) return -ENOMEM;
    mutex_init(&r->lock);
    spin_lock_init(&r->saved_lock);
    const u32 planes = fi->planes ? fi->planes : 1;
    int rc = alloc_cmd_ctx_tracker(fi->zone, &r->tracker, fi->wb_size * planes, fi->raid ? 1 : 0,
                                   CMD_CTX_WR_CHAIN);
    if (rc) {
        kfree(r);
        return rc;
    }
    if (ndm_alloc_pci_map(fi->zone, fi->wb_size, &r->usb) ||
        ndm_alloc_pci_map(fi->zone, fi->wb_size, &r->wb) ||
        ndm_alloc_pci_map(fi->zone, RECON_META_BYTES, &r->meta)) {
        fi->recon = r;
        btu_recon_deinit(fi);
        return -ENOMEM;
    }
    fi->recon = r;
    return 0;
}

void btu_recon_deinit(ftl_instance *fi)
{
    recon_ctx *r = fi->recon;
    if (!r) return;
    fi->recon = nullptr;
    while (recon_saved_wb *s = r->saved) {
        r->saved = s->next;
        kfree(s);
    }
    if (r->tracker) put_cmd_ctx(r->tracker, 1);
    free_map(fi, &r->usb);
    free_map(fi, &r->wb);
    free_map(fi, &r->meta);
    kfree(r);
}

int wbl_wb_raid_recon(ftl_instance *fi, u32 wb, void *buf, u64 bus)
{
    recon_ctx *r = fi->recon;
    if (!r || !r->tracker || !r->meta.host) return -ENOMEM;
    mutex_lock(&r->lock);
    const int rc = raid_recon_locked(fi, r, wb, static_cast<u8 *>(buf), bus);
    mutex_unlock(&r->lock);
    return rc;
}

int usb_wb_read(ftl_instance *fi, u32 wb, void *buf, u64 bus, u32 *err_cols)
{
    recon_ctx *r = fi->recon;
    *err_cols = 0;
    if (!r || !r->tracker) return -ENOMEM;
    // Whatever is not read stays zero: no record of another write buffer.
    memset(buf, 0, fi->wb_size);
    mutex_lock(&r->lock);
    const int rc = raid_recon_locked(fi, r, wb, static_cast<u8 *>(buf), bus, err_cols);
    mutex_unlock(&r->lock);
    return rc;
}

int wbl_wb_save_failed(ftl_instance *fi, u32 wb)
{
    recon_ctx *r = fi->recon;
    zone_desc *zone = fi->zone;
    wbl_eb_view v;
    const u32 R = fi->rb_size;
    const u32 rows = wb_rows(fi, wbl_object_get(fi, wb * fi->blks_per_wb, 1, &v));
    if (!r || !zone || !rows || (u64)rows * R > fi->wb_size) return -ENOMEM;
    auto *s = static_cast<recon_saved_wb *>(
        kzalloc(sizeof(recon_saved_wb) + fi->wb_size, GFP_ATOMIC));
    if (!s) return -ENOMEM;
    s->wb = wb;
    seg_stamp(fi, wb, &s->seq, &s->ec);
    const u64 off = (u64)wb * fi->wb_size;
    for (u32 i = 0; i < rows; i++) {
        flash_addr fa;
        ndm_decompose(zone, off + (u64)i * R, &fa);
        if (fa.du < 0 || (u32)fa.du >= zone->num_dus ||
            !wbcache_lookup_copy(zone, &zone->scbs[fa.du], &fa, off + (u64)i * R, R,
                                 s->data + (u64)i * R, RECON_EUCTX_WB, 0)) {
            kfree(s);
            return -ENOENT;
        }
    }
    spin_lock(&r->saved_lock);
    recon_saved_wb **p = saved_slot(r, wb);
    recon_saved_wb *old = *p;
    s->next = old ? old->next : nullptr;
    *p = s;
    spin_unlock(&r->saved_lock);
    kfree(old);
    return 0;
}

void wbl_wb_mark_moved(ftl_instance *fi, u32 wb)
{
    recon_ctx *r = fi->recon;
    if (!r) return;
    spin_lock(&r->saved_lock);
    if (recon_saved_wb *s = *saved_slot(r, wb)) s->moved = 1;
    spin_unlock(&r->saved_lock);
}

void wbl_wb_drop_saved_eb(ftl_instance *fi, u32 eb)
{
    recon_ctx *r = fi->recon;
    if (!r) return;
    recon_saved_wb *gone = nullptr;
    spin_lock(&r->saved_lock);
    for (recon_saved_wb **p = &r->saved; *p;) {
        recon_saved_wb *s = *p;
        if ((u64)s->wb * fi->blks_per_wb / fi->blks_per_eb != eb) {
            p = &s->next;
            continue;
        }
        *p = s->next;
        s->next = gone;
        gone = s;
    }
    spin_unlock(&r->saved_lock);
    while (gone) {
        recon_saved_wb *s = gone;
        gone = s->next;
        kfree(s);
    }
}

bool wbl_wb_copy_saved(ftl_instance *fi, u64 off, u32 len, void *dst)
{
    recon_ctx *r = fi->recon;
    return r && copy_saved_sector(fi, r, off, len, dst);
}

u32 wbl_wb_saved_count(ftl_instance *fi)
{
    recon_ctx *r = fi->recon;
    if (!r) return 0;
    u32 n = 0;
    spin_lock(&r->saved_lock);
    for (recon_saved_wb *s = r->saved; s; s = s->next)
        n += s->moved ? 0 : 1;
    spin_unlock(&r->saved_lock);
    return n;
}

int usb_recon(ftl_instance *fi, const u64 *off, u32 n, void *const *dst)
{
    recon_ctx *r = fi->recon;
    if (!r || !r->tracker || !r->usb.host) return -ENOMEM;
    mutex_lock(&r->lock);
    const int rc = usb_recon_locked(fi, r, off, n, dst);
    mutex_unlock(&r->lock);
    return rc;
}

int btu_read_resubmit(ftl_instance *fi, superbuf *sb)
{
    recon_ctx *r = fi->recon;
    if (!r || !r->usb.host) {
        printk("No usb BUF ALLOCATEDI\n");
        return -ENOMEM;
    }
    if (!r->wb.host) {
        printk("No wb BUF ALLOCATEDI\n");
        return -ENOMEM;
    }
    if (!r->meta.host) {
        printk("No BITMAP ALLOCATED\n");
        return -ENOMEM;
    }
    zone_desc *zone = fi->zone;
    u64 boff[RECON_USB_BATCH];
    void *bdst[RECON_USB_BATCH];
    u32 batched = 0;
    u64 last_wb = ~0ull;
    int rc = 0;
    mutex_lock(&r->lock);
    const u32 n = ndm_get_num_errors(sb);
    for (u32 i = 0; i < n && !rc; i++) {
        u64 off = 0;
        u32 sch = 0, planes = 0, st = 0, bit = 0;
        if (ndm_get_einfo(zone, sb, i, &off, &sch, &planes, &st, &bit) == -EINVAL) continue;
        const u32 code = st & 0xFF;
        if (!reconstructable(code)) {
            printk("skipping unknown error in sb %p idx %d err %d sch %u loff %llu \n", (void *)sb,
                   (int)i, (int)code, sch, (unsigned long long)off);
            if (code != BLK_CE) rc = -EIO;
            continue;
        }
        ndm_failed_addr fa{};
        if (ndm_get_failed_off_addr(zone, sb, i, &fa)) {
            rc = -EIO;
            break;
        }
        // A sector outside the instance's segments is no read of its own.
        if (fa.zone_off < 512 || fa.bus < 512 || fa.len < 512 || !fa.host || !fi->blk_size ||
            ((fa.zone_off / fi->blk_size) >> fi->seg_shift) >= fi->total_segs) {
            rc = -EINVAL;
            break;
        }
        void *host = reinterpret_cast<void *>((uintptr_t)fa.host);
        if (qftl_btu_offset_is_usb(fi, fa.zone_off)) {
            if (batched == RECON_USB_BATCH) {
                rc = usb_recon_locked(fi, r, boff, batched, bdst);
                batched = 0;
                if (rc) break;
            }
            boff[batched] = fa.zone_off;
            bdst[batched++] = host;
            continue;
        }
        if (batched) {
            rc = usb_recon_locked(fi, r, boff, batched, bdst);
            batched = 0;
            if (rc) break;
        }
        const u64 w = fa.zone_off / fi->wb_size;
        if (w != last_wb) {
            rc = raid_recon_locked(fi, r, (u32)w, static_cast<u8 *>(r->wb.host), r->wb.bus);
            if (rc) break;
            last_wb = w;
        }
        memcpy(host, static_cast<u8 *>(r->wb.host) + (fa.zone_off - w * fi->wb_size), 512);
    }
    if (!rc && batched) rc = usb_recon_locked(fi, r, boff, batched, bdst);
    mutex_unlock(&r->lock);
    return rc;
}

} // namespace ncxv3
