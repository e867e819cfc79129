// Stand-ins for what the word-line cache's stabilization (v2_drivers/sch/wlc)
// defines and this API calls: a context's set-up and tear-down, the page
// type of a WB and the range of a stabilization. They keep their callers'
// contracts and go when the cache's own land.
#include <cerrno>
#include <cstring>

#include "plat/dma.h"

#include "sch_dev.h"
#include "wlc_api.h"

namespace ncxv2
{

// Sorts WBs into page types, works out which WBs a stabilization has to fill, and sets up and
// tears down a context. ndm_stabilize_wl_ctx asks wl_pg_index whether the last WB has a type, then
// get_wlc_dummy_wr_start_end_pg for the range behind it. init_cached_wb_ctx gives a context its
// two nios and its mapped data buffer, and cleanup_cached_wb_ctx takes them back.
int wl_pg_index(u32 p)
{
    // p is unsigned, so p - 6 wraps to a huge value below 6 and the range test fails. WB 14 gives
    // 8, a multiple of 8, hence type 6. No WB fits two tests, so their order is free; within 0 to
    // 511 only WBs 2 and 3 get -1.
    if (p - 6 <= 504 && (p - 6) % 8 == 0) return 6;   // EU0
    if (p - 10 <= 500 && (p - 10) % 8 == 0) return 7; // EU1
    if (p <= 508 && p % 12 == 0) return 0;            // EL0
    if (p - 4 <= 504 && (p - 4) % 12 == 0) return 1;  // EL1
    if (p - 8 <= 500 && (p - 8) % 12 == 0) return 2;  // EL2
    if (p - 7 <= 504 && (p - 7) % 4 == 0) return 8;   // OU
    if (p - 1 <= 508 && (p - 1) % 12 == 0) return 3;  // OL0
    if (p - 5 <= 504 && (p - 5) % 12 == 0) return 4;  // OL1
    if (p - 9 <= 500 && (p - 9) % 12 == 0) return 5;  // OL2
    return -1;
}

void get_wlc_dummy_wr_start_end_pg(zone_desc *zd, cached_wb_ctx *ctx, int p, int *start, int *end,
                                   u64 *base_offset)
{
    const sch_zone *z = zd_zone(zd);
    const u64 stride = z->write_block_size, mask = stride - 1;
    const u64 col_page = z->mbi > 0 ? z->write_block_size / (u64)z->mbi : z->write_block_size;
    const u64 last_col = (u64)(z->mbi > 0 ? z->mbi - 1 : 0) * col_page;
    // The WB is only partly written if its last write fell short of the last column. With 0x10000
    // bytes and mbi 2 that column starts at 0x8000: an offset of 0 within the WB is partial,
    // 0x8000 is complete. With mbi 1 it never is.
    if ((ctx->rqflags & 1) && (ctx->lwb_offset & mask) < last_col) {
        *start = p;
        *base_offset = ctx->lwb_offset;
    } else {
        *start = p + 1;
        *base_offset = (ctx->lwb_offset + stride) & ~mask;
    }
    int e = (p & ~3) + 11;
    if (e > 511) e = 511;
    if (ctx->type && ctx->type->ext_range) {
        int e2 = 11;
        // This reaches further only when p + 1 begins a new group of four: p = 7 gives 15, but p +
        // 1 = 8 gives 19.
        if (wl_pg_index((u32)(p + 1)) >= 0) {
            e2 = ((p + 1) & ~3) + 11;
            if (e2 > 511) e2 = 511;
        }
        if (e2 > e) e = e2;
    }
    *end = e;
}

int init_cached_wb_ctx(zone_desc *zd, sch_mdb_state *, cached_wb_ctx *ctx)
{
    for (cached_wb_slot &s : ctx->slots) {
        s = {};
        s.cached_wb = s.cached_eb = -1;
        s.cached_wb_offset = (u64)-1;
    }
    // ctx_type and type are not touched here; the caller sets them first.
    early_iorp stab = {NIO_OP_WRITE, WLC_STAB_IOUS, 0, 0, 0};
    early_iorp one = {NIO_OP_WRITE, 1, 1, 0, 0};
    if (ndm_get_early_io(zd, &stab, &ctx->stab_nio)) return -ENOMEM;
    if (ndm_get_early_io(zd, &one, &ctx->rsvd_nio)) {
        ndm_put_early_io(ctx->stab_nio);
        ctx->stab_nio = nullptr;
        return -ENOMEM;
    }
    const u64 len = zd_zone(zd)->write_block_size;
    ctx->data_alloc = kzalloc(len, GFP_KERNEL);
    if (ctx->data_alloc) {
        const dma_addr_t bus = pci_map_single(zd_pdev(zd), ctx->data_alloc, len, PCI_DMA_TODEVICE);
        if (!pci_dma_mapping_error(zd_pdev(zd), bus)) {
            ctx->data_len = len;
            ctx->data_buf = {(u64)(uintptr_t)ctx->data_alloc, bus, 0, 0, 0};
        } else {
            kfree(ctx->data_alloc);
            // A null data_alloc stands for both failures, no memory and no mapping, and leads to
            // the shared undoing below.
            ctx->data_alloc = nullptr;
        }
    }
    if (!ctx->data_alloc) {
        ndm_put_early_io(ctx->rsvd_nio);
        ndm_put_early_io(ctx->stab_nio);
        ctx->rsvd_nio = ctx->stab_nio = nullptr;
        return -ENOMEM;
    }
    // With lwb at -1 a context that was never written is passed over by the stabilization.
    ctx->lwb = ctx->leb = -1;
    ctx->stab_pending = 0;
    ctx->lwb_offset = (u64)-1;
    ctx->stab_count = ctx->cache_counter = 0;
    ctx->rqflags = 0;
    ctx->tobe_cached = 0;
    return 0;
}

void cleanup_cached_wb_ctx(zone_desc *zd, cached_wb_ctx *ctx)
{
    // Each resource is cleared once released, so a second call does nothing; ndm_free_wl_ctx
    // relies on this after ndm_stabilize_wl_ctx. The unmapping comes before the free and uses the
    // length and direction of the mapping.
    if (ctx->data_alloc) {
        pci_unmap_single(zd_pdev(zd), ctx->data_buf.bus, ctx->data_len, PCI_DMA_TODEVICE);
        kfree(ctx->data_alloc);
        ctx->data_alloc = nullptr;
        ctx->data_buf = {};
        ctx->data_len = 0;
    }
    if (ctx->stab_nio) ndm_put_early_io(ctx->stab_nio);
    if (ctx->rsvd_nio) ndm_put_early_io(ctx->rsvd_nio);
    ctx->stab_nio = ctx->rsvd_nio = nullptr;
}

} // namespace ncxv2
