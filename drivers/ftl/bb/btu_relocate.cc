// Erase-block relocation's context and its pieces: the candidates still
// mapped where they lie, one FTL block out of a rebuilt write-block image,
// and the retirement of an erase block once emptied.
#include "btu_reloc.h"

#include <cstdio>
#include <cstring>

#include "btu_bbh.h"
#include "btu_errstats.h"
#include "btu_fseg.h"
#include "btu_trans.h"
#include "fmm_log.h"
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

int add_map_from_lbns(ftl_instance *fi, bbh_reloc_ctx *c, u32 m)
{
    u32 got = 0;
    for (u32 i = 0; i < m && i < c->src_cap; i++) {
        const u32 ns = c->src_ns[i];
        const u64 lbn = c->src_lbn[i];
        if (reserved_key(ns, lbn)) continue;
        u32 pbn = 0, seq = 0;
        (void)btu_get_map(fi, ns, lbn, &pbn, &seq, nullptr, nullptr, nullptr, nullptr, 0);
        if (!pbn || pbn != c->src_pbn[i]) continue;
        // The sources come from flash: more than an erase block holds is a
        // damaged record, not a reason to stop the host.
        if (got == c->n) {
            FMM_ERR(fi->dbg, "relocation: more than %u candidates\n", c->n);
            return -EINVAL;
        }
        c->pbn[got] = pbn;
        c->ec[got] = seg_of(fi, pbn)->hdr.erase_count;
        c->l4_seq[got] = seq;
        c->ns[got] = ns;
        c->lbn[got] = lbn;
        got++;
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

} // namespace ncxv3
