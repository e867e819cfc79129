// Erase-block and write-block relocation: the candidates still mapped where
// they lie are read (rebuilt from parity where a column fails, newer
// sector-granular copies laid over), written as whole write blocks with the
// garbage collector's class and mapped only where nobody moved them
// meanwhile; a scrubbed erase block is then retired.
#include "btu_reloc.h"

#include <cstdio>
#include <cstring>

#include "btu_aseg.h"
#include "btu_bbh.h"
#include "btu_errstats.h"
#include "btu_mseg.h"
#include "btu_mtseg.h"
#include "btu_recon.h"
#include "cmd_ctx.h"
#include "qftl_access.h"
#include "qftl_facade.h"
#include "rate_ctl.h"
#include "sch_errq.h"
#include "btu_fseg.h"
#include "btu_trans.h"
#include "btu_usb.h"
#include "tsr_crc32.h"
#include "fmm_log.h"
#include "plat/fault.h"
#include "qftl_btu.h"
#include "tsr_malloc.h"
#include "wb_layout.h"

namespace ncxv3
{

namespace
{
template <class T> T *carve(u8 *&p, u32 count)
{
    T *r = reinterpret_cast<T *>(p);
    p += ((u64)count * sizeof(T) + 7) & ~7ull;
    return r;
}

bool usb_segment_of(ftl_instance *fi, u32 pbn)
{
    // The type changes under the segment's lock (a full active segment
    // turns passive while its failed write buffer is being moved).
    segment_descriptor *sd = seg_of(fi, pbn);
    spin_lock(&sd->lock);
    const u32 t = sd->hdr.type;
    spin_unlock(&sd->lock);
    return (t & SEG_TYPE_USB_BIT) != 0;
}

bool reserved_key(u32 ns, u64 lbn)
{
    const s64 k = (s64)lbn;
    return ns == 0 && k <= -2 && k >= -9;
}
} // namespace

void *btu_bbh_reloc_alloc(ftl_instance *fi)
{
    auto *c = static_cast<bbh_reloc_ctx *>(kzalloc(sizeof(bbh_reloc_ctx), GFP_KERNEL));
    if (!c) return nullptr;
    c->fi = fi;
    c->n = fi->blk_size ? fi->eb_size / fi->blk_size : 0;
    c->src_cap = 2 * (u32)((u64)fi->blk_size * fi->wbs_per_eb / 64);
    const u64 src = (u64)c->src_cap * (4 + 8 + 4) + 3 * 8;
    const u64 cand = (u64)c->n * (4 * 6 + 8) + 7 * 8;
    c->lists_bytes = src + cand;
    c->lists = ncxcommon::tsr_alloc_vmkp(c->lists_bytes);
    if (!c->lists) {
        kfree(c);
        return nullptr;
    }
    memset(c->lists, 0, c->lists_bytes);
    u8 *p = static_cast<u8 *>(c->lists);
    c->src_ns = carve<u32>(p, c->src_cap);
    c->src_lbn = carve<u64>(p, c->src_cap);
    c->src_pbn = carve<u32>(p, c->src_cap);
    c->pbn = carve<u32>(p, c->n);
    c->ec = carve<u32>(p, c->n);
    c->l4_seq = carve<u32>(p, c->n);
    c->ns = carve<u32>(p, c->n);
    c->lbn = carve<u64>(p, c->n);
    c->new_pbn = carve<u32>(p, c->n);
    c->spare = carve<u32>(p, c->n);
    FMM_ASSERT((u64)(p - static_cast<u8 *>(c->lists)) <= c->lists_bytes);
    c->scratch = static_cast<u8 *>(kzalloc(fi->blk_size ? fi->blk_size : 4096, GFP_KERNEL));
    bool ok = c->scratch != nullptr;
    // A hand-built instance without a zone reads and writes nothing.
    if (ok && fi->zone) {
        const u32 planes = fi->planes ? fi->planes : 1;
        ok = !ndm_alloc_pci_map(fi->zone, fi->wb_size, &c->src_img) &&
             !ndm_alloc_pci_map(fi->zone, fi->wb_size * planes, &c->staging);
    }
    if (!ok) {
        btu_bbh_reloc_dealloc(fi, c);
        return nullptr;
    }
    return c;
}

void btu_bbh_reloc_dealloc(ftl_instance *fi, void *ctx)
{
    auto *c = static_cast<bbh_reloc_ctx *>(ctx);
    if (!c) return;
    if (c->staging.host) ndm_free_pci_unmap(fi->zone, 0, &c->staging);
    if (c->src_img.host) ndm_free_pci_unmap(fi->zone, 0, &c->src_img);
    kfree(c->scratch);
    if (c->lists) ncxcommon::tsr_free_vmkp(c->lists, c->lists_bytes);
    kfree(c);
}

bbh_reloc_ctx *relocate_get_init_ctx(ftl_instance *fi, bbh_reloc_ctx *c, u32 n)
{
    if (!c) {
        bbh_ctx *h = bbh_of(fi);
        c = h ? static_cast<bbh_reloc_ctx *>(h->reloc) : nullptr;
    }
    if (!c) return nullptr;
    FMM_ASSERT(n <= c->n);
    memset(c->pbn, 0, n * sizeof(u32));
    memset(c->ec, 0, n * sizeof(u32));
    memset(c->l4_seq, 0, n * sizeof(u32));
    memset(c->ns, 0, n * sizeof(u32));
    memset(c->lbn, 0, n * sizeof(u64));
    memset(c->new_pbn, 0, n * sizeof(u32));
    memset(c->spare, 0, n * sizeof(u32));
    return c;
}

namespace
{
int add_map_from(ftl_instance *fi, bbh_reloc_ctx *c, u32 from, u32 m)
{
    u32 got = 0;
    for (u32 i = from; i < from + m && i < c->src_cap; i++) {
        const u32 ns = c->src_ns[i];
        const u64 lbn = c->src_lbn[i];
        if (reserved_key(ns, lbn)) continue;
        u32 pbn = 0, seq = 0;
        (void)btu_get_map(fi, ns, lbn, &pbn, &seq, nullptr, nullptr, nullptr, nullptr, 0);
        if (pbn != c->src_pbn[i]) continue;
        // No block beneath: only a block whose sectors the sector-level map
        // holds is a candidate (they would be lost with the erase block).
        if (!pbn && !seq) continue;
        // The sources come from flash: more than an erase block holds is a
        // damaged record, not a reason to stop the host.
        if (got == c->n) {
            FMM_ERR(fi->dbg, "relocation: more than %u candidates\n", c->n);
            return -EINVAL;
        }
        c->pbn[got] = pbn;
        c->ec[got] = pbn ? seg_of(fi, pbn)->hdr.erase_count : 0;
        c->l4_seq[got] = seq;
        c->ns[got] = ns;
        c->lbn[got] = lbn;
        got++;
    }
    return (int)got;
}
} // namespace

int add_map_from_lbns(ftl_instance *fi, bbh_reloc_ctx *c, u32 m)
{
    return add_map_from(fi, c, 0, m);
}

namespace
{
// Whether the sector a record names is still the map's: 1 current, 0
// stale, -11 while a write of the block has not reached the map yet (its
// record may be this one).
int usb_lbn_current(ftl_instance *fi, u32 ns, u64 lsec, u64 psec, u32 pbn, u32 ec, u64 *lbn)
{
    const u32 spb = fi->blk_size / fi->sec_size;
    *lbn = lsec / spb;
    btu_trans_lock_lbn(fi, ns, *lbn);
    u32 seq = 0, refs = 0;
    const u32 base =
        btu_trans_read_map_pbn(fi, ns, *lbn, nullptr, &seq, &refs, nullptr, nullptr, nullptr, 0, 0);
    u64 now = 0;
    u32 present = 0;
    if (seq)
        (void)btu_trans_read_map_sector(fi, ns, *lbn, (u32)(lsec % spb), &now, nullptr, nullptr,
                                        &present);
    btu_trans_unlock_lbn(fi, ns, *lbn);
    if (seq && present && now == psec && base == pbn &&
        (!pbn || seg_of(fi, pbn)->hdr.erase_count == ec))
        return 1;
    return refs ? -EAGAIN : 0;
}

// The record of sector slot `slot` in a write block's metadata area, in
// either form: 0, 1 for a word-line filler, -22 when no copy is valid.
int usb_slot_record(ftl_instance *fi, usb_scan_ctx *sc, const u8 *meta, u32 wb, u32 slot, u32 skip,
                    u16 err, u32 *ns, u64 *lsec, u64 *psec, u32 *pbn, u32 *ec)
{
    if (!(fi->feature_flags & FTL_FEAT_SPARSE)) {
        usb_meta_record m;
        if (get_good_metabuf(fi, sc, slot, meta, wb, err, &m, skip)) return -EINVAL;
        if (is_wl_template_record_usb(fi, &m)) return 1;
        *ns = 0;
        *lsec = btu_extract_usb_sector(fi, m.lsec_hi, m.lsec_lo);
        *psec = btu_extract_usb_sector(fi, m.psec_hi, m.psec_lo);
        *pbn = m.base_pbn;
        *ec = m.ec;
        return 0;
    }
    // Two copies in one 128-byte unit, 16-byte pieces in turn.
    const u32 t = fi->usb_meta_offset_table[slot] - sc->data_len;
    if (t + USB_META_SPACE > sc->meta_len) return -EINVAL;
    alignas(8) u8 a[64], b[64];
    for (u32 j = 0; j < 4; j++) {
        memcpy(a + 16 * j, meta + t + 32 * j, 16);
        memcpy(b + 16 * j, meta + t + 32 * j + 16, 16);
    }
    const u8 *v = !tsr_crc32_le(fi->seed, a, 64) ? a : !tsr_crc32_le(fi->seed, b, 64) ? b : nullptr;
    if (!v) return -EINVAL;
    usb_qcmeta_record q;
    memcpy(&q, v, sizeof(q));
    usb_qcmeta_byteorder(&q, 2, sizeof(q));
    if (q.ns < 0) return -EINVAL;
    *ns = (u32)q.ns;
    *lsec = q.lsec;
    *psec = q.psec;
    *pbn = q.base_pbn;
    *ec = q.ec;
    return 0;
}
} // namespace

int usb_meta_read_parse(ftl_instance *fi, bbh_reloc_ctx *c, u32 wb0, u32 count, u32 *ns_out,
                        u64 *lbn_out, u32 *pbn_out)
{
    if (!usb_segment_of(fi, wb0 * fi->blks_per_wb)) return 0;
    if (!fi->usb_meta_offset_table || !fi->usb_n || !fi->sec_size) return -EINVAL;
    usb_scan_ctx sc{};
    alignas(8) u8 recs[4 * sizeof(usb_meta_record)];
    sc.rec_buf = recs;
    sc.data_len = fi->usb_data_len;
    sc.meta_len = fi->usb_meta_len;
    sc.n = fi->usb_n;
    if ((u64)sc.data_len + sc.meta_len > fi->wb_size) return -EINVAL;
    const u32 secs_per_wb = fi->wb_size / fi->sec_size, col = fi->slice_rb_size;
    u8 *img = static_cast<u8 *>(c->src_img.host);
    u32 got = 0;
    for (u32 w = wb0; w < wb0 + count; w++) {
        // A failed program's image where one is kept, else the flash, read
        // as it stands: a record's copy in a failed column is passed over
        // for its other copies (the write buffer holds mirrors, no parity).
        u32 err = 0;
        const int rd = usb_wb_read(fi, w, img, c->src_img.bus, &err);
        if (rd && rd != -EIO) return rd;
        const u8 *meta = img + sc.data_len;
        const u32 skip = qftl_btu_usb_get_skip_slice_mask(fi, (u64)w * fi->wb_size);
        for (u32 s = 0; s < sc.n; s++) {
            if (skip && col && (skip >> ((s * fi->sec_size) % (col * fi->slices) / col) & 1))
                continue;
            u32 ns = 0, pbn = 0, ec = 0;
            u64 lsec = 0, psec = 0;
            const int r = usb_slot_record(fi, &sc, meta, w, s, skip, (u16)err, &ns, &lsec, &psec, &pbn,
                                          &ec);
            if (r == 1) break; // fillers from here on
            if (r || psec / secs_per_wb != w) continue;
            if (lsec / (fi->blk_size / fi->sec_size) >= fi->lsize / fi->blk_size) continue;
            u64 lbn = 0;
            const int cur = usb_lbn_current(fi, ns, lsec, psec, pbn, ec, &lbn);
            if (cur < 0) return cur;
            if (!cur) continue;
            bool listed = false;
            for (u32 k = 0; k < got && !listed; k++) {
                if (ns_out[k] != ns || lbn_out[k] != lbn) continue;
                listed = true;
                // The map names one base block per LBN.
                FMM_ASSERT(pbn_out[k] == pbn);
            }
            if (listed) continue;
            if (got == c->src_cap) {
                FMM_ERR(fi->dbg, "relocation: more than %u sector-granular sources\n", c->src_cap);
                return -EINVAL;
            }
            ns_out[got] = ns;
            lbn_out[got] = lbn;
            pbn_out[got++] = pbn;
        }
    }
    return (int)got;
}

int wbl_cp_pbn_from_wb_buf(ftl_instance *fi, u32 pbn, const void *img, void *dst)
{
    wbl_eb_view v;
    const wb_layout_object *l = wbl_object_get(fi, pbn, 1, &v);
    if (!l || !fi->blks_per_wb) return -EIO;
    const u32 r = pbn % fi->blks_per_wb;
    if (r >= l->rows) return -EIO;
    const wbl_row &row = l->row[r];
    const u8 *src = static_cast<const u8 *>(img);
    u8 *out = static_cast<u8 *>(dst);
    u64 at = 0;
    for (u32 i = 0; i < row.cell_count; i++) {
        const u32 cell = row.cell[i], n = wbl_cell_units(cell);
        const int col = wbl_vcol_to_pcol(l, wbl_cell_vcol(cell), v.bad_cols);
        // A cell the layout cannot place has no data to copy: the block is
        // unreadable rather than filled from a column nobody wrote.
        if (col < 0) return -EIO;
        memcpy(out + at, src + ((u64)col * n + (u64)l->columns * wbl_cell_slot(cell)) * 512,
               (u64)n * 512);
        at += (u64)n * 512;
    }
    return 0;
}

int eb_scrub(ftl_instance *fi, bbh_reloc_ctx *, u32 eb)
{
    __atomic_add_fetch(&fi->err.scrub_fail, 1u, __ATOMIC_RELAXED);
    const u64 off = (u64)eb * fi->eb_size;
    const int rc = ftl_mark_bad(fi, off, 0xFF, FTL_MARK_NORMAL);
    if (rc) {
        if (!btu_is_readonly(fi)) {
            char why[64];
            snprintf(why, sizeof(why), "Failed to mark a block bad with error %d\n", rc);
            btu_set_readonly(fi, why);
        }
        FMM_LOG(fi->dbg, 3, 'E', 4, "Scrub markbad failed at %llu ret %d\n",
                (unsigned long long)off, rc);
    }
    return rc;
}

namespace
{
// The write type of a relocation reason selects its allocation class.
int alloc_type_of(ftl_instance *fi, int reason)
{
    if (reason == FTL_RELOC_WRWL && !(fi->feature_flags & 0x1000)) return ALLOC_WRWL;
    return ALLOC_GC;
}

struct reloc_wait {
    completion done;
    int status;
};

void reloc_write_done(superbuf *sb, int status)
{
    auto *w = reinterpret_cast<reloc_wait *>(cmd_ctx_get_priv(sb));
    w->status = status;
    complete(&w->done);
}

// One chunk's lists, from its first entry on.
struct chunk {
    u32 *pbn, *ec, *seq, *ns, *new_pbn;
    u64 *lbn;
    u32 k;
};

chunk chunk_at(bbh_reloc_ctx *c, u32 first, u32 k)
{
    return {c->pbn + first,
            c->ec + first,
            c->l4_seq + first,
            c->ns + first,
            c->new_pbn + first,
            c->lbn + first,
            k};
}

constexpr u32 max_secs = 64; // sectors of an FTL block

// Under the LBN lock: the sectors of the block that the sector-level map
// holds newer elsewhere, their indexes and byte addresses.
u32 newer_sectors(ftl_instance *fi, u32 ns, u64 lbn, u32 *idx, u64 *off)
{
    const u32 ss = fi->sec_size ? fi->sec_size : 512;
    const u32 spb = fi->blk_size / ss;
    u32 n = 0;
    for (u32 j = 0; j < spb && j < max_secs; j++) {
        u64 psn = 0;
        u32 seq = 0, cls = 0, present = 0;
        (void)btu_trans_read_map_sector(fi, ns, lbn, j, &psn, &seq, &cls, &present);
        if (!psn || !present) continue;
        const u64 a = psn * ss;
        if (!qftl_btu_offset_is_usb(fi, a))
            printk("invalid sector marked as USB %llu \n", (unsigned long long)a);
        idx[n] = j;
        off[n++] = a;
    }
    return n;
}

// Those sectors read (from their second copy where the first fails) and
// laid over the block's copy.
int overlay_sectors(ftl_instance *fi, bbh_reloc_ctx *c, const u32 *idx, const u64 *off, u32 n,
                    u8 *blk)
{
    const u32 ss = fi->sec_size ? fi->sec_size : 512;
    for (u32 done = 0; done < n;) {
        const u32 k = n - done < RECON_USB_BATCH ? n - done : RECON_USB_BATCH;
        void *dst[RECON_USB_BATCH];
        for (u32 i = 0; i < k; i++)
            dst[i] = c->scratch + (u64)idx[done + i] * ss;
        if (int rc = usb_recon(fi, off + done, k, dst)) return rc;
        for (u32 i = 0; i < k; i++)
            memcpy(blk + (u64)idx[done + i] * ss, dst[i], ss);
        done += k;
    }
    return 0;
}

// Reads the chunk's still-valid blocks into the staging buffer; stale ones
// are marked so the write skips their mapping.
int read_chunk(ftl_instance *fi, bbh_reloc_ctx *c, const chunk &ch, int *rd_err)
{
    u8 *stage = static_cast<u8 *>(c->staging.host);
    u8 *img = static_cast<u8 *>(c->src_img.host);
    u32 last_wb = ~0u;
    for (u32 i = 0; i < ch.k; i++) {
        u8 *cur = stage + (u64)i * fi->blk_size;
        memset(cur, 0, fi->blk_size);
        if (ch.pbn[i]) {
            const u32 wb = ch.pbn[i] / fi->blks_per_wb;
            int rc = 0;
            if (wb != last_wb) {
                rc = wbl_wb_raid_recon(fi, wb, img, c->src_img.bus);
                last_wb = rc ? ~0u : wb;
            }
            if (!rc) rc = wbl_cp_pbn_from_wb_buf(fi, ch.pbn[i], img, cur);
            if (rc) return *rd_err = rc;
        }
        if (ch.ns[i] == 0 && (s64)ch.lbn[i] == -2)
            printk("Some invalid name space and lbn supplied %u %llu\n", ch.ns[i],
                   (unsigned long long)ch.lbn[i]);
        btu_trans_lock_lbn(fi, ch.ns[i], ch.lbn[i]);
        u32 raw = 0, seq = 0, refs = 0;
        const u32 now = btu_trans_read_map_pbn(fi, ch.ns[i], ch.lbn[i], &raw, &seq, &refs, nullptr,
                                               nullptr, nullptr, 0, 0);
        if (now != ch.pbn[i] || refs) {
            ch.seq[i] = RELOC_SEQ_STALE;
            btu_trans_unlock_lbn(fi, ch.ns[i], ch.lbn[i]);
            // A sector-level entry still being written: try again later.
            if (refs) return *rd_err = -EAGAIN;
            continue;
        }
        u32 idx[max_secs];
        u64 off[max_secs];
        const u32 n = seq ? newer_sectors(fi, ch.ns[i], ch.lbn[i], idx, off) : 0;
        btu_trans_unlock_lbn(fi, ch.ns[i], ch.lbn[i]);
        if (n)
            if (int rc = overlay_sectors(fi, c, idx, off, n, cur)) return *rd_err = rc;
    }
    return 0;
}

// Puts back the blocks of plane q not written, from `used` on.
void put_unused(ftl_instance *fi, u32 first, u32 planes, const u32 *used)
{
    for (u32 q = 0; q < planes; q++)
        if (used[q] < fi->blks_per_wb)
            qftl_btu_put_blocks(fi, (int)(fi->blks_per_wb - used[q]),
                                first + q * fi->blks_per_eb + used[q]);
}

// One write of up to a write block per plane from entry `at` on: the
// entries written, or a negative errno (-11: a map race or a write error).
int write_once(ftl_instance *fi, bbh_reloc_ctx *c, const chunk &ch, u32 at, int reason, int *wr_err)
{
    const u32 r = ch.k - at;
    const u32 planes_max = fi->planes ? fi->planes : 1;
    const u32 data_bytes = (fi->wb_data_size ? fi->wb_data_size : fi->wb_size) * planes_max;
    superbuf *sb = nullptr;
    // Nothing written without a context: counted as written, its entry
    // would be left behind in an erase block about to be retired.
    if (plat::fault_hit("ftl_reloc_ctx") ||
        alloc_cmd_ctx_tracker(fi->zone, &sb, data_bytes, fi->raid ? 1 : 0, 0x8000) || !sb)
        return *wr_err = -EAGAIN;
    reloc_wait w;
    init_completion(&w.done);
    w.status = 0;
    cmd_ctx_clear(fi->zone, sb, 0);
    cmd_ctx_init(sb, CMD_CTX_T_RAW_WRITE, 0, reloc_write_done, nullptr);
    cmd_ctx *cc = cmd_ctx_of(sb);
    cc->fi = fi;
    cc->dma_buf = c->staging.host;
    cc->dma_addr = c->staging.bus;
    cmd_ctx_run run{0, 0, c->staging.len};
    cmd_ctx_set_dma_desc(sb, &run);
    cmd_ctx_set_priv(sb, reinterpret_cast<u64>(&w));

    int rc = 0;
    const u32 secs = fi->sec_size ? fi->blk_size / fi->sec_size : 8;
    // A write that never reaches the card gives the collector's credits
    // back: kept, each such failure would shrink the users' share.
    const int rl = (int)__atomic_load_n(&fi->gc_rl_id, __ATOMIC_RELAXED);
    rate_credit_held held{};
    if (rl) rc = rate_limit_take_credit(rl, (u64)wbl_placed_per_wb(fi) * planes_max * secs, &held);
    const u32 extra = qftl_data_gc_map_enabled() ? 1 : 0;
    if (!rc) rc = btu_mtlog_reserve_entries(fi, r + extra, 2);
    if (rc) {
        if (rl) rate_limit_return_credit(rl, &held);
        put_cmd_ctx(sb, 1);
        return *wr_err = rc;
    }
    alloc_pool_set aps{};
    u32 first = 0, flags = 0;
    int forced = 0, skipped = 0, targets = 0;
    rc = plat::fault_hit("ftl_reloc_alloc")
             ? -EAGAIN
             : qftl_btu_alloc_blocks(fi, fi->blks_per_wb * planes_max, &first, &aps, ASEG_SLOT_GC,
                                     alloc_type_of(fi, reason), 0, &forced, &flags, &skipped,
                                     &targets, 2);
    // A segment event the allocation queued holds the extra entry until the
    // log has written it: only an unused one goes back here.
    const u32 spare = extra > (u32)targets ? extra - (u32)targets : 0;
    if (rc) {
        btu_mtlog_return_entries(fi, r + spare, 2);
        printk("alloc_err: meta_credits released: %d\n", (int)r);
        FMM_ERR(fi->dbg,
                "Relocation failed beacuse of block allocation failure. wr_type(%d) err(%d)\n",
                alloc_type_of(fi, reason), rc);
        if (rl) rate_limit_return_credit(rl, &held);
        if (skipped) (void)qftl_btu_get_gc_credits_for_deactivated_seg(fi, skipped);
        put_cmd_ctx(sb, 1);
        return *wr_err = rc;
    }
    FMM_ASSERT(first % fi->blks_per_wb == 0);
    if (spare) btu_mtlog_return_entries(fi, spare, 2);
    const u32 planes = (flags & ALLOC_F_SINGLE_PLANE) ? 1 : planes_max;
    u32 used[2] = {0, 0}, wrote = 0;
    for (u32 q = 0; q < planes && wrote < r; q++) {
        const u32 base = first + q * fi->blks_per_eb;
        wbl_eb_view v;
        wb_layout_object *l = wbl_object_get(fi, base, 1, &v);
        FMM_ASSERT(l);
        const u32 b = l->data_blks_per_wb;
        for (u32 t = 0; t < b && wrote < r; t++) {
            const u32 x = at + wrote;
            ch.new_pbn[x] = base + t;
            (void)cmd_ctx_gen_write_gc(fi, sb, base + t, ch.lbn[x] * 8, &v, (u64)x * fi->blk_size,
                                       (int)planes);
            used[q]++;
            wrote++;
        }
    }
    cmd_ctx_gen_write_wb_gc(fi, sb, first, (int)planes);
    // Sized for the write block's data share; a RAID layout places less.
    cmd_ctx_trim_chain(sb);
    rc = plat::fault_hit("ftl_reloc_submit") ? -EIO : cmd_ctx_submit(sb, 1, 0, nullptr);
    qftl_btu_commit_alloc(fi, &aps);
    if (rc) {
        if (rl) rate_limit_return_credit(rl, &held);
        btu_mtlog_return_entries(fi, r, 2);
        const u32 none[2] = {0, 0};
        put_unused(fi, first, planes, none);
        if (skipped) (void)qftl_btu_get_gc_credits_for_deactivated_seg(fi, skipped);
        put_cmd_ctx(sb, 1);
        return *wr_err = rc;
    }
    if (r > wrote) btu_mtlog_return_entries(fi, r - wrote, 2);
    put_unused(fi, first, planes, used);
    wait_for_completion(&w.done);
    btu_scan_cmd_ctx_and_update_err_stats(fi, sb, 0);
    int result = (int)wrote;
    if (!ndm_get_num_errors(sb) && !w.status) {
        for (u32 i = 0; i < wrote; i++) {
            // An entry found stale while read carries a sequence no map
            // entry has: its update is dropped like any other race.
            const u32 x = at + i;
            if (ch.ns[x] == 0 && (s64)ch.lbn[x] == -2) {
                printk("update map: invalid lbn found %llu %u\n", (unsigned long long)ch.lbn[x],
                       ch.new_pbn[x]);
                FMM_ASSERT(0);
            }
            const qftl_map_update upd{ch.lbn[x], ch.new_pbn[x], ch.ns[x], 0};
            int dropped = 0;
            const int u = qftl_btu_update_map(fi, &upd, ch.pbn[x], ch.ec[x], ch.seq[x], &dropped,
                                              QFTL_UPD_CHECK_REFS, 1);
            FMM_ASSERT(u == 0);
            if (dropped) result = -EAGAIN;
        }
        btu_mtlog_wake_mtw_thread_unconditional(fi);
    } else {
        for (u32 q = 0; q < planes && used[q]; q++) {
            const u32 p = first + q * fi->blks_per_eb;
            qftl_notify_bad_blocks(fi, p);
            (void)qftl_add_badblock_work_relocate(fi, p, 3, 12, 0);
            printk("err: submitted for work relocate at pbn %d\n", (int)p);
        }
        btu_mtlog_return_entries(fi, wrote, 2);
        for (u32 q = 0; q < planes; q++)
            if (used[q]) qftl_btu_put_blocks(fi, (int)used[q], first + q * fi->blks_per_eb);
        result = -EAGAIN;
    }
    if (forced)
        for (u32 d = 0; d < fi->pool_count; d++)
            (void)btu_dg_force_commit(fi, d, 1);
    // A segment the allocation deactivated is paid for from the collector's
    // budget, as every writer's is.
    if (skipped) (void)qftl_btu_get_gc_credits_for_deactivated_seg(fi, skipped);
    put_cmd_ctx(sb, 1);
    if (result < 0) *wr_err = result;
    return result;
}

// One chunk: 0 when every entry was written and mapped, else the error,
// with *done the entries written before it.
int relocate(ftl_instance *fi, bbh_reloc_ctx *c, const chunk &ch, int reason, int *rd_err,
             int *wr_err, u32 *done)
{
    *done = 0;
    if (int rc = read_chunk(fi, c, ch, rd_err)) return rc;
    while (*done < ch.k) {
        const int w = write_once(fi, c, ch, *done, reason, wr_err);
        if (w < 0) return w;
        if (w == 0) return *wr_err = -ENOSPC;
        *done += (u32)w;
    }
    return 0;
}
} // namespace

int do_relocate(ftl_instance *fi, bbh_reloc_ctx *c, u32 m, int reason, int usb, int *rd_err,
                int *wr_err)
{
    FMM_ASSERT(m);
    FMM_INFO(fi->dbg, "Relocating %d blocks at pbn %u\n", (int)m, c->pbn[0]);
    const u32 planes = fi->planes ? fi->planes : 1;
    // A chunk is what one write places, so that every write block it takes
    // is filled: on a raided zone fewer blocks than the data share.
    const u32 per = wbl_placed_per_wb(fi) * planes;
    int r = 0;
    for (u32 first = 0; first < m; first += per) {
        const u32 k = m - first < per ? m - first : per;
        int rd = 0, wr = 0;
        u32 done = 0;
        r = relocate(fi, c, chunk_at(c, first, k), reason, &rd, &wr, &done);
        if (!r) {
            update_reloc_stats(fi, reason, usb, k);
            continue;
        }
        const u32 f = first + (done < k ? done : k - 1);
        FMM_WARN(fi->dbg, "Error relocating PBN %u ns %u lbn %llu count %d %d\n", c->pbn[f],
                 c->ns[f], (unsigned long long)c->lbn[f], (int)(k - done), r);
        if (rd) *rd_err = rd;
        if (wr) *wr_err = wr;
        (void)mark_ro_if_fatal(fi, c->pbn[f], rd, wr, r);
        if (wr || rd == -EAGAIN) return r;
    }
    return r;
}

namespace
{
// The read error of a relocation that could not read an erase block of a
// die under recovery is counted there and answered 0.
int read_failed_on_die(ftl_instance *fi, u32 eb, int rd)
{
    const u32 die = fi->pool_size ? (u32)((u64)eb * fi->eb_size / fi->pool_size) : 0;
    const pool_bmap bad = fi->bmap[PB_DIE];
    if (die < 128 && (bad.w[die / 64] >> (die % 64) & 1)) {
        __atomic_add_fetch(&fi->err.du_recovery_reloc_fail, 1u, __ATOMIC_RELAXED);
        FMM_INFO(fi->dbg, "Relocation of EB %u failed (err %d) while recovering DU %u\n", eb, rd,
                 die);
    }
    return 0;
}

// The blocks whose newest sectors lie in the sources [0, m) move, in chunks
// of an erase block's data blocks. 0, or the error that stopped it.
int relocate_usb_sources(ftl_instance *fi, bbh_reloc_ctx *c, u32 m, int reason, int *rd, int *wr,
                         bool *all_moved)
{
    const u32 per = fi->wbs_per_eb * wbl_placed_per_wb(fi);
    int r = 0;
    *all_moved = true;
    for (u32 first = 0; first < m; first += per) {
        const u32 k = m - first < per ? m - first : per;
        bbh_reloc_ctx *x = relocate_get_init_ctx(fi, c, k);
        const int got = add_map_from(fi, x, first, k);
        if (got < 0) return got;
        if (!got) {
            update_reloc_stats(fi, reason, 1, k);
            continue;
        }
        int crd = 0, cwr = 0;
        r = do_relocate(fi, x, (u32)got, reason, 1, &crd, &cwr);
        if (crd) *rd = crd;
        if (cwr) *wr = cwr;
        if (!r) {
            update_reloc_stats(fi, reason, 1, k);
            continue;
        }
        *all_moved = false;
        if (mark_ro_if_fatal(fi, c->src_pbn[first], crd, cwr, r)) break;
        // A block of the chunk not moved yet is moved by a later try.
        if (r == -EAGAIN || crd == -EAGAIN) break;
    }
    return r;
}

int relocate_usb_eb(ftl_instance *fi, bbh_reloc_ctx *ctx, u32 eb, int reason, int scrub)
{
    if (btu_is_readonly(fi)) return -EROFS;
    bbh_reloc_ctx *c = relocate_get_init_ctx(fi, ctx, 0);
    FMM_ASSERT(c);
    const int m = usb_meta_read_parse(fi, c, eb * fi->wbs_per_eb, fi->wbs_per_eb, c->src_ns,
                                      c->src_lbn, c->src_pbn);
    if (m < 0) {
        if (m != -EAGAIN)
            FMM_ERR(fi->dbg, "Reloc: USB metadata read failed for eb %d; error %d\n", (int)eb, m);
        return m;
    }
    int rd = 0, wr = 0;
    bool all = true;
    int r = relocate_usb_sources(fi, c, (u32)m, reason, &rd, &wr, &all);
    if (scrub && m > 0 && all && !r) r = eb_scrub(fi, c, eb);
    if (rd == -EAGAIN) return rd;
    // What could not be read is lost wherever it goes, as in an ordinary
    // erase block: answered done, so that the block is retired rather than
    // read again without end (the handler tries a -5 again).
    if (rd) return read_failed_on_die(fi, eb, rd);
    return wr ? wr : r;
}
} // namespace

int btu_relocate_eb_and_scrub(ftl_instance *fi, void *ctx, u32 eb, int reason, int scrub)
{
    const u32 n = fi->blks_per_eb, f = eb * n;
    if (usb_segment_of(fi, f))
        return relocate_usb_eb(fi, static_cast<bbh_reloc_ctx *>(ctx), eb, reason, scrub);
    FMM_INFO(fi->dbg, "EB num %u type %d\n", eb, reason);
    if (btu_is_readonly(fi)) return -EROFS;
    bbh_reloc_ctx *c = relocate_get_init_ctx(fi, static_cast<bbh_reloc_ctx *>(ctx), n);
    FMM_ASSERT(c && c->n >= n && c->src_cap >= n);
    for (u32 i = 0; i < n; i++)
        c->src_pbn[i] = f + i;
    int rc = btu_rmap_read(fi, f, n, c->src_ns, c->src_lbn, nullptr, nullptr);
    if (rc) {
        FMM_ERR(fi->dbg, "Error reading reverse map pbn %u ret %d\n", f, rc);
        return rc;
    }
    const int m = add_map_from_lbns(fi, c, n);
    if (m < 0) return m;
    int r = 0, rd = 0, wr = 0;
    if (m > 0) {
        r = do_relocate(fi, c, (u32)m, reason, 0, &rd, &wr);
        if (scrub && !r && !rd && !wr) r = eb_scrub(fi, c, eb);
    }
    FMM_INFO(fi->dbg, "Relocate EB done %u %u %u %d\n", eb, (u32)m, 0u, 0);
    if (rd && rd != -EAGAIN) {
        const u32 die = fi->pool_size ? (u32)((u64)eb * fi->eb_size / fi->pool_size) : 0;
        const pool_bmap bad = fi->bmap[PB_DIE];
        if (die < 128 && (bad.w[die / 64] >> (die % 64) & 1)) {
            __atomic_add_fetch(&fi->err.du_recovery_reloc_fail, 1u, __ATOMIC_RELAXED);
            FMM_INFO(fi->dbg, "Relocation of EB %u failed (err %d) while recovering DU %u\n", eb,
                     rd, die);
        }
        return 0;
    }
    return wr ? wr : r;
}

int btu_relocate_wb(ftl_instance *fi, void *ctx, u32 p, int reason)
{
    if (btu_is_readonly(fi)) return -EROFS;
    // The blocks the source write block can hold: none lies beyond them.
    const u32 n = wbl_placed_per_wb(fi);
    bbh_reloc_ctx *c = relocate_get_init_ctx(fi, static_cast<bbh_reloc_ctx *>(ctx), n);
    FMM_ASSERT(c && c->n >= n);
    const int usb = usb_segment_of(fi, p);
    if (usb) {
        FMM_ASSERT(p % fi->blks_per_wb == 0);
        const int m =
            usb_meta_read_parse(fi, c, p / fi->blks_per_wb, 1, c->src_ns, c->src_lbn, c->src_pbn);
        if (m < 0) {
            if (m != -EAGAIN)
                FMM_ERR(fi->dbg, "Reloc: USB metadata read failed for wb %d; error %d\n",
                        (int)(p / fi->blks_per_wb), m);
            return m;
        }
        int rd = 0, wr = 0;
        bool all = true;
        const int r = relocate_usb_sources(fi, c, (u32)m, reason, &rd, &wr, &all);
        if (!r || !rd || rd == -EAGAIN || reason == FTL_RELOC_OTHER) return r;
        return 0;
    }
    for (u32 i = 0; i < n; i++) {
        c->src_pbn[i] = p + i;
        c->src_lbn[i] = (u64)-2;
    }
    int rc = btu_rmap_read(fi, p, n, c->src_ns, c->src_lbn, nullptr, nullptr);
    if (rc) {
        if (!btu_is_readonly(fi)) {
            char why[64];
            snprintf(why, sizeof(why), "RMAP read failed during realign ret=%d", rc);
            btu_set_readonly(fi, why);
        }
        FMM_ERR(fi->dbg, "Error reading reverse map pbn %u ret %d\n", p, rc);
        return rc;
    }
    const int m = add_map_from_lbns(fi, c, n);
    if (m < 0) return m;
    FMM_INFO(fi->dbg, "Relocating %d blocks at pbn %u\n", m, p);
    if (!m) return 0;
    int rd = 0, wr = 0;
    const int r = do_relocate(fi, c, (u32)m, reason, usb, &rd, &wr);
    if (!r) {
        update_reloc_stats(fi, reason, usb, (u32)m);
        return 0;
    }
    FMM_WARN(fi->dbg, "Error relocating PBN %u ns %u lbn %llu count %d %d\n", c->pbn[0], c->ns[0],
             (unsigned long long)c->lbn[0], m, r);
    if (!rd || rd == -EAGAIN || reason == FTL_RELOC_OTHER) return r;
    return 0;
}

} // namespace ncxv3
