// GC reads and programs through the write-buffer layouts: one FTL block
// read or programmed cell by cell, or whole write blocks programmed with
// the bad columns of each plane's erase block left out.
#include "fmm_log.h"
#include "qftl_btu.h"
#include "wb_layout.h"

namespace ncxv3
{
namespace
{
// Builds the commands with which garbage collection reads and programs flash, taking the place of
// each 512-byte-based cell from the write-buffer layout. The per-block paths look up the block's
// row of cells, which also fills a view with the layout and the bad columns; both then feed every
// offset calculation. Read and write requests are assembled piece by piece and handed to the ndm
// generators with the superbuf tagged for GC. The whole-write-block path needs no pieces: it
// collects one bad-column mask per plane and passes masks and flags on.
const wbl_row &row_of(ftl_instance *fi, u32 pbn, wbl_eb_view *v)
{
    wb_layout_object *l = wbl_object_get(fi, pbn, 1, v);
    const u32 r = pbn % fi->blks_per_wb;
    FMM_ASSERT(l && r < l->rows);
    return l->row[r];
}
} // namespace

// Fills the request without issuing it; wbl_pbn_gen_read_gc does that. The bus and host addresses
// advance together by each piece's length, so both buffers must be contiguous over the whole row.
void wbl_req_read_gc(ftl_instance *fi, superbuf *sb, u32 pbn, u64 first_index, u64 dma, u64 data,
                     pbn_cmd_req *req)
{
    wbl_eb_view v;
    const wbl_row &row = row_of(fi, pbn, &v);
    const u32 wb = pbn / fi->blks_per_wb;
    ndm_set_sb_euctx_type(fi->zone, sb, WBL_TAG_GC);
    *req = {};
    req->flags = WBL_GC_FLAGS;
    u32 prev_col = 0, prev_slot = 0;
    for (u32 i = 0; i < row.cell_count; i++, first_index++) {
        const u32 cell = row.cell[i], slot = wbl_cell_slot(cell);
        u32 col = 0;
        ndm_pbn_piece &e = req->piece[i];
        e.zone_off = wbl_cell_off(fi, v.layout, v.bad_cols, wb, cell, &col);
        e.len = (u16)(wbl_cell_units(cell) * 512);
        e.bus = dma;
        e.host = data;
        dma += e.len;
        data += e.len;
        // A tag is set only where a run of consecutive slots in one column starts. With slots 4, 5
        // and 9 in one column, pieces 0 and 2 get first_index and first_index + 2, because the
        // index advances for untagged pieces too.
        if (i == 0 || col != prev_col || slot != prev_slot + 1) {
            e.tagged = 1;
            e.tag = first_index;
        }
        // Looks one cell ahead with the same test, so that cont is set exactly when the next piece
        // will go untagged.
        if (i + 1u < row.cell_count) {
            u32 ncol = 0;
            (void)wbl_cell_off(fi, v.layout, v.bad_cols, wb, row.cell[i + 1], &ncol);
            e.cont = ncol == col && wbl_cell_slot(row.cell[i + 1]) == slot + 1;
        }
        // The bus address moved by the previous piece's length, so a piece of 1024 bytes is closed
        // here while one of 512 is not.
        if (i && e.bus != req->piece[i - 1].bus + 512) req->piece[i - 1].close = 1;
        req->count++;
        req->total_len = (u16)(req->total_len + e.len);
        prev_col = col;
        prev_slot = slot;
    }
}

void wbl_pbn_gen_read_gc(ftl_instance *fi, superbuf *sb, u32 *counter, u32 pbn, u64 first_index,
                         u64 dma, u64 data)
{
    pbn_cmd_req req;
    (*counter)++;
    wbl_req_read_gc(fi, sb, pbn, first_index, dma, data, &req);
    ndm_gen_cmd_read_pbn(fi->zone, sb, &req);
}

void wbl_req_write_gc(ftl_instance *fi, u32 pbn, u64 first_index, wbl_eb_view *view, u64 dma,
                      u64 data, u32 flags, pbn_cmd_req *req)
{
    const wbl_row &row = row_of(fi, pbn, view);
    const u32 wb = pbn / fi->blks_per_wb;
    const bool parity = fi->raid && do_xor;
    *req = {};
    req->flags = flags | WBL_GC_FLAGS | (parity ? WBL_F_PARITY : 0);
    u32 head = 0, prev_col = 0, prev_slot = 0;
    for (u32 i = 0; i < row.cell_count; i++) {
        const u32 cell = row.cell[i], slot = wbl_cell_slot(cell);
        u32 col = 0;
        ndm_pbn_piece &e = req->piece[i];
        e.zone_off = wbl_cell_off(fi, view->layout, view->bad_cols, wb, cell, &col);
        // Unlike the read path, each piece carries its own tag.
        e.tag = first_index++;
        e.len = (u16)(wbl_cell_units(cell) * 512);
        e.bus = dma;
        e.host = data;
        dma += e.len;
        data += e.len;
        // The run state still describes the preceding cell here, so this must come before prev_col
        // and prev_slot are updated.
        wbl_prog_runs(req, i, col, slot, prev_col, prev_slot, &head);
        if (parity) e.partner_col = wbl_parity_col(view->layout, view->bad_cols, slot);
        req->count++;
        req->total_len = (u16)(req->total_len + e.len);
        prev_col = col;
        prev_slot = slot;
    }
}

int wbl_pbn_gen_write_gc(ftl_instance *fi, superbuf *sb, u32 pbn, u64 first_index,
                         wbl_eb_view *view, u64 dma, u64 data, u32 flags)
{
    pbn_cmd_req req;
    wbl_req_write_gc(fi, pbn, first_index, view, dma, data, flags, &req);
    ndm_set_sb_euctx_type(fi->zone, sb, WBL_TAG_GC);
    return ndm_gen_cmd_noewt_pbn(fi->zone, sb, nullptr, &req);
}

u32 wbl_wb_masks(ftl_instance *fi, u32 pbn, int planes, u32 flags, u16 *masks)
{
    for (int p = 0; p < planes; p++) {
        wbl_eb_view v;
        (void)row_of(fi, pbn + (u32)p * fi->blks_per_eb, &v);
        // The mask is kept per plane, but one plane with a bad column is enough to set
        // WBL_F_SKIP_MASKS for the whole command.
        masks[p] = (u16)v.bad_cols;
        if (masks[p]) flags |= WBL_F_SKIP_MASKS;
    }
    return flags;
}

void wbl_wb_gen_write_gc(ftl_instance *fi, superbuf *sb, u32 pbn, int planes, u32 flags)
{
    FMM_ASSERT(planes >= 1 && planes <= 2);
    u16 masks[2] = {0, 0};
    flags = wbl_wb_masks(fi, pbn, planes, flags, masks);
    ndm_set_sb_euctx_type(fi->zone, sb, WBL_TAG_GC);
    // The block number becomes a byte address: with a shift of 12, block 3 gives 12288.
    ndm_gen_noewt_be(fi->zone, sb, (u64)pbn << fi->blk_shift, masks, flags);
}

} // namespace ncxv3
