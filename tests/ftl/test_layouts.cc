// Write-buffer layouts: the eight cell strings, the layout of an erase
// block from its bad-column record, column mapping and sector offsets.
#include <gtest/gtest.h>

#include <set>

#include "ftl_geo.h"

namespace ncx_test
{

// Every row places sectors 0-7 once; parity and skipped cells as counted.
TEST(ftl_layouts, cell_strings)
{
    // In each case the data, parity and skipped cells fill the grid of eight columns: for the
    // first RAID string 12 rows * 8 + 14 + 10 = 120 = 15 slots * 8. A changed count has to be
    // balanced by another.
    struct {
        wbl_string s;
        u32 rows, parity, skipped, slots;
    } cases[] = {
        {WBL_NORAID_2X, 14, 0, 8, 15},      {WBL_NORAID_2X_BBR, 12, 0, 24, 15},
        {WBL_RAID_2X, 12, 14, 10, 15},      {WBL_RAID_2X_BBR, 10, 14, 26, 15},
        {WBL_NORAID_2Y, 30, 0, 16, 32},     {WBL_NORAID_2Y_BBR, 26, 0, 48, 32},
        {WBL_RAID_2Y, 26, 30, 18, 32},      {WBL_RAID_2Y_BBR, 22, 30, 50, 32},
    };
    for (const auto &c : cases) {
        const wbl_string_info &si = wbl_string_of(c.s);
        SCOPED_TRACE(si.name);
        EXPECT_EQ(si.rows, c.rows);
        // A cell is two bytes, so a slot of eight takes 16. With 15 slots the cells end at byte
        // 240, where the zero letter that stops the walk below sits.
        EXPECT_EQ(si.bytes, c.slots * 16 + 2);
        u32 parity = 0, skipped = 0, e = 0;
        std::set<std::pair<u32, u32>> placed;
        for (; si.cells[e * 2]; e++) {
            const u8 l = si.cells[e * 2], n = si.cells[e * 2 + 1];
            if (l == 'p') {
                parity++;
                // The second byte is a raw number, not a digit character; for a parity cell it
                // repeats the slot the cell lies in.
                EXPECT_EQ(n, e / 8);
            } else if (l == 'x') {
                skipped++;
            } else {
                // Upper case covers rows 0 to 25 and lower case goes on from 26, so 'd' is row 29,
                // the last of the longest string. The markers 'p' and 'x' would be rows 41 and 49,
                // clear of any row used here.
                const u32 row = l >= 'a' ? l - 'a' + 26u : l - 'A' + 0u;
                EXPECT_LT(row, c.rows);
                EXPECT_LT(n, 8);
                EXPECT_TRUE(placed.insert({row, n}).second) << "twice " << row << "." << (int)n;
                if (si.bbr) {
                    EXPECT_NE(e % 8, 7u);
                }
            }
        }
        EXPECT_EQ(e, c.slots * 8);
        EXPECT_EQ(parity, c.parity);
        EXPECT_EQ(skipped, c.skipped);
        // With no pair placed twice and both numbers in range, a full count means no sector of a
        // row is left out.
        EXPECT_EQ(placed.size(), c.rows * 8u);
    }
    const auto &nb = wbl_string_of(WBL_NORAID_2Y_BBR);
    EXPECT_EQ(nb.cells[(29 * 8 + 6) * 2], 'x');
    EXPECT_EQ(nb.cells[(29 * 8 + 6) * 2 + 1], 1);
}

TEST(ftl_layouts, picks_by_page_and_raid)
{
    EXPECT_EQ(wbl_pick(8192, 0, false), WBL_NORAID_2X);
    EXPECT_EQ(wbl_pick(8192, 1, true), WBL_RAID_2X_BBR);
    EXPECT_EQ(wbl_pick(16384, 0, true), WBL_NORAID_2Y_BBR);
    // 4096 goes with 16384 and not with 8192, so the choice is no simple size threshold.
    EXPECT_EQ(wbl_pick(4096, 1, false), WBL_RAID_2Y);
}

TEST(ftl_layouts, rows_flags_and_parity_columns)
{
    hand_instance nx(8, 0, 8192);
    EXPECT_EQ(nx.def.rows, 14);
    EXPECT_EQ(nx.bbr.rows, 12);
    EXPECT_EQ(nx.def.active_columns, 8);
    EXPECT_EQ(nx.bbr.active_columns, 7);
    for (u32 n = 0; n < 8; n++) {
        EXPECT_EQ(wbl_cell_slot(nx.def.row[3].cell[n]), 3u);
        EXPECT_EQ(wbl_cell_vcol(nx.def.row[3].cell[n]), n);
        EXPECT_EQ(wbl_cell_units(nx.def.row[3].cell[n]), 1u);
    }
    // Each cell of the row is in another column, so neither the one-column nor the run flag
    // applies.
    EXPECT_EQ(nx.def.row[3].flags, 0);

    hand_instance ny(8, 0, 16384);
    EXPECT_EQ(ny.def.rows, 30);
    EXPECT_EQ(ny.bbr.rows, 26);
    EXPECT_EQ(ny.def.row[0].flags, WBL_ROW_ONE_COLUMN | WBL_ROW_RUN);
    for (u32 n = 0; n < 8; n++) {
        EXPECT_EQ(wbl_cell_vcol(ny.def.row[0].cell[n]), 0u);
        EXPECT_EQ(wbl_cell_slot(ny.def.row[0].cell[n]), n);
    }

    hand_instance rx(8, 1, 8192);
    EXPECT_EQ(rx.def.rows, 12);
    EXPECT_EQ(rx.bbr.rows, 10);
    // Parity moves one column a slot and turns at the edges: from 7 down to 0 and up again with
    // eight columns, from 6 with seven, where slot 13 has already turned back to 5.
    const u8 def_pcol[14] = {7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const u8 bbr_pcol[14] = {6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 5};
    for (u32 s = 0; s < 14; s++) {
        EXPECT_EQ(rx.def.parity_col[s], def_pcol[s]) << s;
        EXPECT_EQ(rx.bbr.parity_col[s], bbr_pcol[s]) << s;
    }
    hand_instance ry(8, 1, 16384);
    EXPECT_EQ(ry.def.rows, 26);
    EXPECT_EQ(ry.bbr.rows, 22);
    // In the wide layout parity stays in a column for four slots, so slot 8 is the first in column
    // 2.
    EXPECT_EQ(ry.def.parity_col[8], 2);
}

TEST(ftl_layouts, erase_block_lookup_and_columns)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    // The low 12 bits of the word are a mask of bad columns and the top four their count: 0x1080
    // is one bad column, number 7. A layout exists only for none or one, and only when count and
    // mask agree.
    struct {
        u16 word;
        wb_layout_object *want;
        int pcol_of_v0;
    } cases[] = {
        {0x0000, &h.def, 0},
        {0x1080, &h.bbr, 0},
        {0x1001, &h.bbr, 1},
        {0x2003, nullptr, -1},
        {0x2001, nullptr, -1}, // mismatch read from flash: no layout, no stop
        {0x1003, nullptr, -1},
    };
    for (const auto &c : cases) {
        h.segs[1].hdr.eb_cols[1] = c.word;
        wbl_eb_view v{};
        EXPECT_EQ(wbl_object_get_seg_eb(&f, &h.segs[1], 1, 1, &v), c.want) << std::hex << c.word;
        // The view is filled in even when the lookup finds no layout, with a null layout and the
        // mask as recorded.
        EXPECT_EQ(v.layout, c.want);
        EXPECT_EQ(v.bad_cols, c.word & 0xFFFu);
        if (c.want) {
            EXPECT_EQ(wbl_vcol_to_pcol(c.want, 0, v.bad_cols), c.pcol_of_v0);
        }
    }
    for (u32 v = 0; v < 7; v++)
        EXPECT_EQ(wbl_vcol_to_pcol(&h.bbr, v, 0x080), (int)v);
    // Virtual columns at or above the bad one move up by one, so with column 0 bad the last of the
    // seven lands on 7.
    EXPECT_EQ(wbl_vcol_to_pcol(&h.bbr, 6, 0x001), 7);
    EXPECT_EQ(wbl_vcol_to_pcol(&h.bbr, 7, 0x001), -1); // logged, not fatal
    h.segs[1].hdr.eb_cols[1] = 0;
}

TEST(ftl_layouts, sector_offsets)
{
    hand_instance h;
    ftl_instance &f = *h.fi;
    EXPECT_EQ(wbl_sect_pbn_off(&f, 3, 5), (3u * 8 + 5) * 512u);
    // The next write block of the same erase block, and a bad column 2
    // shifting virtual column 5 to physical column 6.
    const u32 pbn = f.blks_per_wb + 3;
    EXPECT_EQ(wbl_sect_pbn_off(&f, pbn, 5), (u64)f.wb_size + (3u * 8 + 5) * 512u);
    h.segs[0].hdr.eb_cols[0] = 0x1004;
    // BBR: sector g of the write block at slot g / 7, column g % 7.
    const u32 g = 3 * 8 + 5;
    // Here g is 29, which gives slot 4 and virtual column 1. That is below bad column 2 and stays
    // put, so the offset is (4 * 8 + 1) * 512 = 16896.
    EXPECT_EQ(wbl_sect_pbn_off(&f, 3, 5), (u64)((g / 7) * 8 + (g % 7 >= 2 ? g % 7 + 1 : g % 7)) * 512u);
    h.segs[0].hdr.eb_cols[0] = 0;
    // An offset inside a block rounds down to that block.
    EXPECT_EQ(wbl_offset_to_pbn(&f, (u64)f.wb_size + 100), f.blks_per_wb);
}

} // namespace ncx_test
