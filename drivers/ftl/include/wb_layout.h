// Write-buffer layouts: where each 512-byte sector of each FTL block of a
// write block lies (slot = read block, column), which cells hold parity and
// which are skipped. One layout for erase blocks without a bad column, one
// a column narrower for erase blocks with exactly one.
#pragma once

#include "plat/kernel.h"
#include "plat/seq_file.h"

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
constexpr u32 wbl_cell_slot(u32 c) { return c & 31; }
constexpr u32 wbl_cell_vcol(u32 c) { return (c >> 5) & 31; }
constexpr u32 wbl_cell_units(u32 c) { return (c >> 17) & 7; }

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
void wbl_init_layout(wb_layout_object *l, const wbl_string_info &s, u8 columns,
                     u8 data_blks_per_wb, u8 units_per_col);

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

} // namespace ncxv3
