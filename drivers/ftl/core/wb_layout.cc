// Write-buffer layouts of an instance: built once from the cell strings,
// looked up per erase block from its bad-column record, and the flash
// offset of a sector of an FTL block.
#include <cstring>

#include "fmm_log.h"
#include "qftl_btu.h"

namespace ncxv3
{
namespace
{
// Turns the letter-and-number cell strings into two layout objects per instance, one for erase
// blocks with every column usable and one for those with a single bad column. wb_layout_init picks
// a group by layout type, and its init function builds both objects and hangs them on the
// instance, where the lookups then find them. A lookup goes from block number to segment and erase
// block, reads the bad-column word under the segment lock and selects a layout by the bad-column
// count. The address code combines that layout's virtual cells with the bad-column mask to reach a
// flash byte offset.
constexpr const char *layout_name = "WB_LAYOUT_V3_USERDATA_TYPE0";

constexpr std::array<u32, 16> make_cell_attr()
{
    std::array<u32, 16> a{};
    for (u32 i = 0; i < 16; i++)
        a[i] = wbl_cell(i, 0);
    return a;
}
constexpr auto wbl_v3_type0_row_cell_attr = make_cell_attr();

int wbl_grp_v3_type0_init(ftl_instance *fi);

struct wbl_grp_ops {
    int (*init)(ftl_instance *fi);
};
const wbl_grp_ops wbl_grp_v3_type0_ops = {wbl_grp_v3_type0_init};
// Indexed by the instance's layout_type; index 6 is the one type with an init function, and
// wb_layout_init rejects the null entries.
const wbl_grp_ops *const wbl_grp_table[WBL_TYPES] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &wbl_grp_v3_type0_ops, nullptr};

// Uppercase gives rows 0 to 25 and lowercase continues from 26, so 'b' is row 27. 'p' and 'x' must
// be excluded because they mark parity and skipped cells; otherwise they would read as rows 41 and
// 49.
bool names_row(u8 letter, u32 r)
{
    if (letter >= 'A' && letter <= 'Z') return (u32)(letter - 'A') == r;
    if (letter >= 'a' && letter <= 'z' && letter != 'p' && letter != 'x')
        return (u32)(letter - 'a') + 26 == r;
    return false;
}

// Saturates instead of wrapping: 300 becomes 255, where a plain cast would give 44.
u8 fit8(u32 v)
{
    return v > 0xFF ? 0xFF : (u8)v;
}

int wbl_grp_v3_type0_init(ftl_instance *fi)
{
    const bool raid = fi->raid != 0;
    const wbl_string_info &d = wbl_string_of(wbl_pick(fi->slice_wb_size, fi->raid, false));
    const wbl_string_info &b = wbl_string_of(wbl_pick(fi->slice_wb_size, fi->raid, true));
    auto *dl = static_cast<wb_layout_object *>(kzalloc(sizeof(wb_layout_object) * 2, GFP_KERNEL));
    auto *bl = static_cast<wb_layout_object *>(kzalloc(sizeof(wb_layout_object) * 2, GFP_KERNEL));
    // Both allocations are checked before the instance is touched, so a failure leaves no half-set
    // pointers; kfree accepts the null one.
    if (!dl || !bl) {
        kfree(dl);
        kfree(bl);
        return -ENOMEM;
    }
    const u8 dblks = fit8(fi->blk_size ? (fi->wb_size - fi->wb_hdr_size) / fi->blk_size : 0);
    const u8 upc = fit8(fi->slice_wb_size / 512);
    const u8 drows = wbl_default_data_blks(fi);
    const u8 bblks = wbl_bbr_data_blks(d, b, dblks);
    wbl_init_layout(dl, d, fit8(fi->slices), drows, upc);
    // With RAID the row count caps the result again. For 14 data blocks and strings of 12 and 10
    // rows, wbl_bbr_data_blks gives 14 - 2 = 12, but the string places just 10.
    wbl_init_layout(bl, b, fit8(fi->slices), raid && b.rows < bblks ? (u8)b.rows : bblks, upc);
    fi->wbl_default = dl;
    fi->wbl_bbr = bl;
    // The first index is the number of bad columns, the second the caller's variant. Both variants
    // share one object, so ownership stays with wbl_default and wbl_bbr, and freeing through the
    // slots as well would free twice.
    fi->wbl_slot[0][0] = fi->wbl_slot[0][1] = dl;
    fi->wbl_slot[1][0] = fi->wbl_slot[1][1] = bl;
    return 0;
}

int layout_seq(seq_file *m, ncxcommon::proc_reg *reg, u64 *)
{
    return wb_layout_show(m, static_cast<ftl_instance *>(reg->data));
}

void show_one(seq_file *m, const wb_layout_object *l, bool raid)
{
    if (raid && l->data_blks_per_wb)
        for (u32 i = 0; i < l->data_blks_per_wb && i < WBL_MAX_SLOTS; i++)
            seq_printf(m, "PCOL%d: %d\n", (int)i, (int)l->parity_col[i]);
    for (u32 r = 0; r < l->rows; r++) {
        const wbl_row &row = l->row[r];
        seq_printf(m, "PBN %d %x : ", (int)r, (unsigned)row.flags);
        for (u32 n = 0; n < row.cell_count; n++)
            seq_printf(m, "[%d, %d] ", (int)wbl_cell_slot(row.cell[n]),
                       (int)wbl_cell_vcol(row.cell[n]));
        seq_printf(m, "\n");
    }
}
} // namespace

u8 wbl_default_data_blks(const ftl_instance *fi)
{
    const u8 dblks = fit8(fi->blk_size ? (fi->wb_size - fi->wb_hdr_size) / fi->blk_size : 0);
    const wbl_string_info &d = wbl_string_of(wbl_pick(fi->slice_wb_size, fi->raid, false));
    // A RAID layout gives rows to parity: it places fewer blocks than the
    // write block's data share, and no writer may be handed more.
    return fi->raid && d.rows < dblks ? (u8)d.rows : dblks;
}

// Takes the smaller of the layout's and the instance's figures, and falls back to the instance's
// when no default layout is set, as after wb_layout_deinit.
u32 wbl_placed_per_wb(const ftl_instance *fi)
{
    const wb_layout_object *l = fi->wbl_default;
    return l && l->data_blks_per_wb < fi->data_blks_per_wb ? l->data_blks_per_wb
                                                           : fi->data_blks_per_wb;
}

u8 wbl_bbr_data_blks(const wbl_string_info &def, const wbl_string_info &bbr, u8 dblks)
{
    // The narrower layout places fewer blocks in a write block; what it
    // leaves out is what a one-column row costs the spare budget.
    const u32 lost = def.rows > bbr.rows ? def.rows - bbr.rows : 0;
    return dblks > lost ? (u8)(dblks - lost) : 0;
}

// Expects a zeroed object: just the cells and parity columns found in the string are written, and
// the rest keep their zeros.
void wbl_init_layout(wb_layout_object *l, const wbl_string_info &s, u8 columns, u8 data_blks_per_wb,
                     u8 units_per_col)
{
    l->name = layout_name;
    l->columns = columns;
    // The difference between columns and active_columns is the number of bad columns this layout
    // tolerates; the erase block lookup checks it against the recorded count.
    l->active_columns = (u8)(s.bbr ? columns - 1 : columns);
    l->data_blks_per_wb = data_blks_per_wb;
    l->rows = s.rows;
    l->one = 1;
    l->units_per_col = units_per_col;
    l->fourteen = 14;
    l->cell_attr = wbl_v3_type0_row_cell_attr.data();
    const u32 cells = s.bytes / 2;
    for (u32 r = 0; r < s.rows && r < WBL_MAX_ROWS; r++) {
        wbl_row &row = l->row[r];
        row.cell_count = WBL_CELLS_PER_ROW;
        u32 first_col = ~0u, same_col = 0, run = 0, prev_slot = ~0u;
        // Rescans the whole string for each row, stopping at the zero letter that ends it. Cells
        // come in slot order, not in sector order, so the number after the letter decides where a
        // cell goes in the row.
        for (u32 e = 0; e < cells && s.cells[e * 2]; e++) {
            if (!names_row(s.cells[e * 2], r)) continue;
            const u32 n = s.cells[e * 2 + 1], slot = e / 8, col = e % 8;
            if (n < WBL_CELLS_PER_ROW) row.cell[n] = wbl_cell(slot, col);
            if (first_col == ~0u) first_col = col;
            if (col == first_col) same_col++;
            if (prev_slot == ~0u || slot == prev_slot + 1) run++;
            prev_slot = slot;
        }
        // Eight sectors in one column at slots 0 to 7 earn both flags. If six lie in column 0 at
        // slots 24 to 29 and two in column 1 at slots 0 and 1, same_col ends at 2 and run at 7, so
        // neither is set.
        row.flags = (u8)((same_col == 8 ? WBL_ROW_ONE_COLUMN : 0) | (run == 8 ? WBL_ROW_RUN : 0));
    }
    if (s.raid)
        for (u32 e = 0; e < cells && s.cells[e * 2]; e++)
            if (s.cells[e * 2] == 'p' && e / 8 < WBL_MAX_SLOTS) l->parity_col[e / 8] = (u8)(e % 8);
}

int wb_layout_init(ftl_instance *fi)
{
    const u32 t = fi->layout_type;
    if (t >= WBL_TYPES || !wbl_grp_table[t] || !wbl_grp_table[t]->init) return -EINVAL;
    int rc = wbl_grp_table[t]->init(fi);
    if (rc) return rc;
    rc = ncxcommon::init_reg_single2(0, &fi->reg_layout, "layout", 0, 0x101, fi->dbg, fi);
    if (rc) {
        // FTL_UP_LAYOUT is not set at this point, so the deinit call frees the layouts without
        // unregistering an entry that failed to register.
        wb_layout_deinit(fi);
        return rc;
    }
    fi->reg_layout.seq_show = layout_seq;
    fi->up_steps |= FTL_UP_LAYOUT;
    return 0;
}

void wb_layout_deinit(ftl_instance *fi)
{
    // The proc entry goes first because its show handler reads the layouts freed below.
    if (fi->up_steps & FTL_UP_LAYOUT) ncxcommon::cleanup_some_registers2(&fi->reg_layout, 1);
    fi->up_steps &= ~FTL_UP_LAYOUT;
    kfree(fi->wbl_default);
    kfree(fi->wbl_bbr);
    fi->wbl_default = fi->wbl_bbr = nullptr;
    memset(fi->wbl_slot, 0, sizeof(fi->wbl_slot));
}

// A record whose count disagrees with its mask came from flash or from a
// fault: it is bad data, so every such record is reported and the erase
// block gets no layout (never written) rather than stopping the host.
wb_layout_object *wbl_object_get_seg_eb(ftl_instance *fi, segment_descriptor *seg, u32 eb,
                                        u32 variant, wbl_eb_view *view)
{
    view->layout = nullptr;
    FMM_ASSERT(seg && eb < fi->ebs_per_seg && eb < SEG_MAX_EBS);
    spin_lock(&seg->lock);
    // Mask and count share one word, so a single read under the lock gives a matching pair; one
    // bad column 3 is mask 0x8 with count 1.
    const u32 w = seg->hdr.eb_cols[eb];
    spin_unlock(&seg->lock);
    const u32 mask = w & SEG_EB_COLS_MASK, count = w >> SEG_EB_COLS_COUNT_SHIFT;
    view->bad_cols = mask;
    if (count != (u32)__builtin_popcount(mask)) {
        auto report = [fi](segment_descriptor *s, u32 e, u32 c, u32 mk) {
            FMM_ERR(fi->dbg,
                    "Erase: Mismatch between segment header bad col and count: seg %u eb %u bad "
                    "%u/%x, type %x era %u seq %u swi %u gen %u pad %x\n",
                    s->hdr.seg_no, e, c, mk, s->hdr.type, s->hdr.erase_count, s->hdr.seq,
                    s->hdr.switch_count, s->hdr.generation, s->hdr.pad);
        };
        report(seg, eb, count, mask);
        for (u32 i = 0; fi->segs && i < fi->total_segs; i++) {
            segment_descriptor *s = &fi->segs[i];
            // The segment that triggered the scan is already reported, and the break below limits
            // the others to their first bad record.
            if (s == seg) continue;
            spin_lock(&s->lock);
            for (u32 e = 0; e < fi->ebs_per_seg && e < SEG_MAX_EBS; e++) {
                const u32 x = s->hdr.eb_cols[e];
                if ((x >> 12) != (u32)__builtin_popcount(x & SEG_EB_COLS_MASK)) {
                    report(s, e, x >> 12, x & SEG_EB_COLS_MASK);
                    break;
                }
            }
            spin_unlock(&s->lock);
        }
        return nullptr;
    }
    FMM_ASSERT(variant <= 1);
    // Layouts exist for zero or one bad column; with more, the caller gets null but view->bad_cols
    // still holds the mask.
    if (count >= 2) return nullptr;
    wb_layout_object *l = fi->wbl_slot[count][variant];
    if (l && (u32)(l->columns - l->active_columns) != count) {
        FMM_ALWAYS(fi->dbg, 3, 'E', "invalid conf %d %d %d \n", (int)count, (int)l->columns,
                   (int)l->active_columns);
        FMM_ASSERT(0);
    }
    view->layout = l;
    return l;
}

wb_layout_object *wbl_object_get(ftl_instance *fi, u32 pbn, u32 variant, wbl_eb_view *view)
{
    const u32 seg = pbn >> fi->seg_shift;
    FMM_ASSERT(fi->segs && seg < fi->total_segs && fi->blks_per_eb);
    // With seg_shift 12, 1024 blocks per erase block and 4 erase blocks per segment, block 5200 is
    // in segment 1, and 5200 / 1024 = 5, modulo 4, gives erase block 1.
    return wbl_object_get_seg_eb(fi, &fi->segs[seg], (pbn / fi->blks_per_eb) % fi->ebs_per_seg,
                                 variant, view);
}

// Counts good columns until the virtual one is reached: with mask 0x8, virtual column 2 stays 2
// and 3 becomes 4. Returns -1 if there are too few good columns, and logs that as well as a mask
// whose bit count does not fit the layout.
int wbl_vcol_to_pcol(const wb_layout_object *l, u32 vcol, u32 bad_cols)
{
    int found = -1;
    u32 v = 0;
    for (u32 c = 0; c < l->columns; c++) {
        if (bad_cols & (1u << c)) continue;
        if (v++ == vcol) {
            found = (int)c;
            break;
        }
    }
    if (found < 0 || (u32)__builtin_popcount(bad_cols) != (u32)(l->columns - l->active_columns))
        printk("vcol %d col %d bad_col_bmap 0x%x, num_act_cols %u/%un", (int)vcol, found, bad_cols,
               (unsigned)l->active_columns, (unsigned)l->columns);
    return found;
}

u64 wbl_sect_pbn_off(ftl_instance *fi, u32 pbn, u32 sector)
{
    wbl_eb_view view;
    wb_layout_object *l = wbl_object_get(fi, pbn, 1, &view);
    FMM_ASSERT(l && fi->blks_per_wb);
    const u32 r = pbn % fi->blks_per_wb;
    FMM_ASSERT(r < l->rows);
    const wbl_row &row = l->row[r];
    u32 x = sector * fi->sec_size / 512;
    u32 n = 0;
    while (x >= wbl_cell_units(row.cell[n])) {
        x -= wbl_cell_units(row.cell[n]);
        // Stopping at the last cell leaves x too large for a sector beyond the row, which the
        // assertion after the loop catches.
        if (n + 1 >= row.cell_count) break;
        n++;
    }
    FMM_ASSERT(x < wbl_cell_units(row.cell[n]));
    const u32 cell = row.cell[n];
    const int col = wbl_vcol_to_pcol(l, wbl_cell_vcol(cell), view.bad_cols);
    // A slot spans all physical columns, the bad one included. With 8 columns and one-unit cells,
    // slot 3, column 5 is unit 29, or 14848 bytes into the write block.
    return (u64)fi->wb_size * (pbn / fi->blks_per_wb) +
           (u64)(x + (u32)col * wbl_cell_units(cell) + (u32)l->columns * wbl_cell_slot(cell)) * 512;
}

u32 wbl_offset_to_pbn(ftl_instance *fi, u64 offset)
{
    // Rounds down to the start of the write block first, so each offset inside it gives the same
    // block number: with wb_size 65536 and blk_shift 12, offset 70000 gives 16.
    return (u32)((offset / fi->wb_size * fi->wb_size) >> fi->blk_shift);
}

int wb_layout_show(seq_file *m, ftl_instance *fi)
{
    if (!fi->wbl_default || !fi->wbl_bbr) return 0;
    show_one(m, fi->wbl_default, fi->raid != 0);
    seq_printf(m, "BBR LAYOUT\n");
    show_one(m, fi->wbl_bbr, fi->raid != 0);
    return 0;
}

} // namespace ncxv3
