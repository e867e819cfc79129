// Write-buffer layouts: where each 512-byte sector of each FTL block of a
// write block lies (slot = read block, column), which cells hold parity and
// which are skipped. One layout for erase blocks without a bad column, one
// a column narrower for erase blocks with exactly one.
#pragma once

#include "plat/kernel.h"
#include "plat/seq_file.h"
#include "sch_gen.h"

namespace ncxv3
{
struct ftl_instance;
struct segment_descriptor;

#define WBL_CELLS_PER_ROW 8
#define WBL_MAX_ROWS 32
#define WBL_MAX_SLOTS 32
#define WBL_COLS_PER_SLOT 8
#define WBL_TYPES 8
#define WBL_TYPE_V3 6

// Cell descriptor: bits 0-4 slot, 5-9 virtual column, 12-16 slot again,
// 17-19 unit count.
constexpr u32 wbl_cell(u32 slot, u32 vcol, u32 units = 1)
{
    return (slot & 31) | (vcol & 31) << 5 | (slot & 31) << 12 | (units & 7) << 17;
}
constexpr u32 wbl_cell_slot(u32 c)
{
    return c & 31;
}
constexpr u32 wbl_cell_vcol(u32 c)
{
    return (c >> 5) & 31;
}
constexpr u32 wbl_cell_units(u32 c)
{
    return (c >> 17) & 7;
}

#define WBL_ROW_ONE_COLUMN 0x1 // all cells in one column
#define WBL_ROW_RUN 0x2        // cells in consecutive slots

struct wbl_row {
    u32 cell[WBL_CELLS_PER_ROW];
    u8 cell_count;
    u8 flags;
};

struct wb_layout_object {
    const char *name;
    u8 reserved;
    u8 columns;
    u8 active_columns;
    u8 data_blks_per_wb;
    u8 rows;
    u8 one;
    u8 units_per_col;
    u8 fourteen;
    const u32 *cell_attr; // 16 entries: slot i of column 0
    u8 parity_col[WBL_MAX_SLOTS];
    wbl_row row[WBL_MAX_ROWS];
};

// The result of a lookup.
struct wbl_eb_view {
    u32 bad_cols;
    wb_layout_object *layout; // null: the erase block is not written
};

// The eight cell strings: 2-byte cells {letter, number} ended by a 0 letter.
enum wbl_string {
    WBL_NORAID_2X,
    WBL_NORAID_2X_BBR,
    WBL_RAID_2X,
    WBL_RAID_2X_BBR,
    WBL_NORAID_2Y,
    WBL_NORAID_2Y_BBR,
    WBL_RAID_2Y,
    WBL_RAID_2Y_BBR,
    WBL_STRINGS
};
struct wbl_string_info {
    const char *name;
    const u8 *cells;
    u32 bytes;
    u8 rows;
    bool bbr;
    bool raid;
};
const wbl_string_info &wbl_string_of(wbl_string s);
// The string the instance's geometry picks.
wbl_string wbl_pick(u32 slice_wb_size, u32 raid, bool bbr);

// Builds a layout from its string (cell string order, see wb_layout.cc).
void wbl_init_layout(wb_layout_object *l, const wbl_string_info &s, u8 columns, u8 data_blks_per_wb,
                     u8 units_per_col);

// FTL blocks a write block holds under the bad-block-replacement layout,
// given the default layout's `dblks`.
u8 wbl_bbr_data_blks(const wbl_string_info &def, const wbl_string_info &bbr, u8 dblks);

// FTL blocks the default layout places in a write block of the instance's
// geometry (its slices, write-block, ECC and block sizes and `raid`).
u8 wbl_default_data_blks(const ftl_instance *fi);
// FTL blocks a writer may put in a write block of the default layout: what
// the layout places, never more than the write block's data share (which
// stands in while no layout is built). A raided write block places fewer
// than its data share.
u32 wbl_placed_per_wb(const ftl_instance *fi);

int wb_layout_init(ftl_instance *fi);
void wb_layout_deinit(ftl_instance *fi);

wb_layout_object *wbl_object_get_seg_eb(ftl_instance *fi, segment_descriptor *seg, u32 eb,
                                        u32 variant, wbl_eb_view *view);
wb_layout_object *wbl_object_get(ftl_instance *fi, u32 pbn, u32 variant, wbl_eb_view *view);
// Physical column of virtual column `vcol` under `bad_cols`; logs a mapping
// that finds none and goes on with what it found (-1 then).
int wbl_vcol_to_pcol(const wb_layout_object *l, u32 vcol, u32 bad_cols);
u64 wbl_sect_pbn_off(ftl_instance *fi, u32 pbn, u32 sector);
u32 wbl_offset_to_pbn(ftl_instance *fi, u64 offset);
int wb_layout_show(seq_file *m, ftl_instance *fi);

// ---- Commands built through the layouts (wb_layout_dw.cc, wb_layout_gc.cc)
//
// The request an FTL block becomes is the scheduler's piece list, one piece
// per 512-byte cell of the block's row. What the layouts put in a piece:
//   zone_off     the cell's zone offset
//   tag          the caller's running cell or sector number
//   bus, host    DMA and host address of the cell's data
//   len          bytes of the cell (a program's run head: of its whole run)
//   runs         parity run length (DW programs), on a run's last entry
//   partner_col  physical column of the slot's parity cell (RAID programs)
//   tagged       the piece starts a run down one column
//   cont         reads: the next cell lies below in the same column
//   close        reads: the data of the next piece is not contiguous;
//                programs: the piece starts a contiguous data run
// A parity run's start is its first entry and is not kept.
using pbn_cmd_req = ndm_pbn_req;

// Parity is asked for when the instance has RAID and this is set (1).
extern int do_xor;

#define WBL_RD_FLAGS 0x2004080u // host read
#define WBL_DW_FLAGS 0x2004000u // delayed-write program
#define WBL_GC_FLAGS 0x4000u    // GC read and program
#define WBL_F_PARITY 0x800u
#define WBL_F_TWO_PLANE 0x1000u
#define WBL_F_SKIP_MASKS 0x400u
#define WBL_TAG_DATA 0xB0u
#define WBL_TAG_GC 0xB2u

struct cmd_ctx;
struct ioctx;

// Host read of `units` units of FTL block `pbn` after `skip` units; `next`
// is the request's next block (0: this is its last). These two and their
// request builders answer -ENOMEM when a data mapping is refused: nothing is
// generated and the caller fails the request.
int wbl_pbn_gen_data_cmd_read(cmd_ctx *cc, u32 pbn, u32 next, ioctx *io, superbuf *sb, u32 skip,
                              u32 units, u64 first_sector);
// Delayed-write program of FTL block `pbn` of the erase block `view` shows.
int wbl_pbn_gen_dw_cmd(cmd_ctx *cc, wbl_eb_view *view, ioctx *io, superbuf *sb, u32 pbn, u32 flags,
                       u64 first_index);
void wbl_pbn_gen_read_gc(ftl_instance *fi, superbuf *sb, u32 *counter, u32 pbn, u64 first_index,
                         u64 dma, u64 data);
int wbl_pbn_gen_write_gc(ftl_instance *fi, superbuf *sb, u32 pbn, u64 first_index,
                         wbl_eb_view *view, u64 dma, u64 data, u32 flags);
void wbl_wb_gen_write_gc(ftl_instance *fi, superbuf *sb, u32 pbn, int planes, u32 flags);

// The same requests built without handing them to the scheduler (the
// generators are these plus the call).
int wbl_req_data_read(cmd_ctx *cc, u32 pbn, u32 next, ioctx *io, superbuf *sb, u32 skip, u32 units,
                      u64 first_sector, pbn_cmd_req *req);
int wbl_req_dw(cmd_ctx *cc, wbl_eb_view *view, ioctx *io, superbuf *sb, u32 pbn, u32 flags,
               u64 first_index, pbn_cmd_req *req);
void wbl_req_read_gc(ftl_instance *fi, superbuf *sb, u32 pbn, u64 first_index, u64 dma, u64 data,
                     pbn_cmd_req *req);
void wbl_req_write_gc(ftl_instance *fi, u32 pbn, u64 first_index, wbl_eb_view *view, u64 dma,
                      u64 data, u32 flags, pbn_cmd_req *req);
// Zone offset of `cell` of write block `wb` under the view's bad columns,
// and its physical column.
u64 wbl_cell_off(ftl_instance *fi, const wb_layout_object *l, u32 bad_cols, u32 wb, u32 cell,
                 u32 *pcol);
// Physical column of the parity cell of `slot` (RAID programs).
u8 wbl_parity_col(const wb_layout_object *l, u32 bad_cols, u32 slot);
// Run start and data break of a program's entry `i` (its bus set): a new
// run at a column or slot break, a new data run where the data is not
// contiguous; otherwise the run head `*head` grows by the entry.
void wbl_prog_runs(pbn_cmd_req *req, u32 i, u32 col, u32 slot, u32 prev_col, u32 prev_slot,
                   u32 *head);
// Per-plane bad-column masks of a whole write block and its flags.
u32 wbl_wb_masks(ftl_instance *fi, u32 pbn, int planes, u32 flags, u16 *masks);

} // namespace ncxv3
