// The eight cell strings of the write-buffer layouts. Cell e lies in slot
// e / 8 and column e % 8; a letter names a row ('A'-'Z' rows 0-25, 'a' on
// row 26 on), 'p' a parity cell (its number the slot), 'x' a skipped cell.
// Six follow a rule and are built here at compile time; the two RAID
// strings of the wide pages follow none and are written out. Below them,
// the host read and the delayed-write program of an FTL block.
#include <array>

#include "fmm_log.h"
#include "ftl_standin.h"
#include "ioctx.h"
#include "qftl_btu.h"
#include "wb_layout.h"

namespace ncxv3
{
namespace
{
constexpr u8 row_letter(u32 r)
{
    return (u8)(r < 26 ? 'A' + r : 'a' + (r - 26));
}

template <u32 Slots> struct cells {
    std::array<u8, Slots * 16 + 2> b{};
    constexpr void set(u32 slot, u32 col, u8 letter, u8 num)
    {
        b[(slot * 8 + col) * 2] = letter;
        b[(slot * 8 + col) * 2 + 1] = num;
    }
    constexpr void skip_all()
    {
        for (u32 e = 0; e < Slots * 8; e++) {
            b[e * 2] = 'x';
            b[e * 2 + 1] = 0;
        }
    }
};

// No RAID, narrow pages: sector g in slot g / width, column g % width.
template <u32 Width, u32 Rows> constexpr cells<15> noraid_2x()
{
    cells<15> c;
    c.skip_all();
    for (u32 g = 0; g < Rows * 8; g++)
        c.set(g / Width, g % Width, row_letter(g / 8), (u8)(g % 8));
    return c;
}

// No RAID, wide pages: slots 0-29 column by column, sector g in column
// g / 30, slot g % 30; the leftover cell of the narrow form is numbered 1.
template <u32 Width, u32 Rows> constexpr cells<32> noraid_2y()
{
    cells<32> c;
    c.skip_all();
    for (u32 g = 0; g < Rows * 8; g++)
        c.set(g % 30, g / 30, row_letter(g / 8), (u8)(g % 8));
    if (Width == 7) c.set(29, 6, 'x', 1);
    return c;
}

// RAID, narrow pages: a parity cell per slot 0-13 zig-zagging from the last
// column down to 0 and back; sectors fill the rest column by column.
template <u32 Width, u32 Rows> constexpr cells<15> raid_2x()
{
    cells<15> c;
    c.skip_all();
    u32 pcol[14] = {};
    int col = (int)Width - 1, step = -1;
    for (u32 s = 0; s < 14; s++) {
        pcol[s] = (u32)col;
        c.set(s, (u32)col, 'p', (u8)s);
        if (col + step < 0 || col + step > (int)Width - 1) step = -step;
        col += step;
    }
    u32 g = 0;
    for (u32 cl = 0; cl < Width; cl++)
        for (u32 s = 0; s < 14; s++) {
            if (pcol[s] == cl || g >= Rows * 8) continue;
            c.set(s, cl, row_letter(g / 8), (u8)(g % 8));
            g++;
        }
    return c;
}

// One slot a text: letter and number per column, columns 0 to width - 1.
template <u32 Width> constexpr cells<32> written(const char *const (&slots)[30])
{
    cells<32> c;
    c.skip_all();
    for (u32 s = 0; s < 30; s++) {
        const char *t = slots[s];
        for (u32 cl = 0; cl < Width; cl++) {
            const u8 letter = (u8)*t++;
            u32 n = 0;
            while (*t >= '0' && *t <= '9')
                n = n * 10 + (u32)(*t++ - '0');
            while (*t == ' ')
                t++;
            c.set(s, cl, letter, (u8)n);
        }
    }
    return c;
}

constexpr const char *raid_2y_text[30] = {
    "p0 B0 C0 D0 N0 O0 P0 Q0",  "p1 B1 C1 D1 N1 O1 P1 Q1",  "p2 B2 C2 D2 N2 O2 P2 Q2",
    "p3 B3 C3 D3 N3 O3 P3 Q3",  "A0 p4 C4 D4 N4 O4 P4 Q4",  "A1 p5 C5 D5 N5 O5 P5 Q5",
    "A2 p6 C6 D6 N6 O6 P6 Q6",  "A3 p7 C7 D7 N7 O7 P7 Q7",  "A4 B4 p8 H0 R0 S0 T0 U0",
    "A5 B5 p9 H1 R1 S1 T1 U1",  "A6 B6 p10 H2 R2 S2 T2 U2", "A7 B7 p11 H3 R3 S3 T3 U3",
    "E0 F0 G0 p12 R4 S4 T4 U4", "E1 F1 G1 p13 R5 S5 T5 U5", "E2 F2 G2 p14 R6 S6 T6 U6",
    "E3 F3 G3 p15 R7 S7 T7 U7", "E4 F4 G4 H4 p16 W2 X4 Z0", "E5 F5 G5 H5 p17 W3 X5 Z1",
    "E6 F6 G6 H6 p18 W4 X6 Z2", "E7 F7 G7 H7 p19 W5 X7 Z3", "I0 J2 K4 L6 V0 p20 Y0 Z4",
    "I1 J3 K5 L7 V1 p21 Y1 Z5", "I2 J4 K6 M0 V2 p22 Y2 Z6", "I3 J5 K7 M1 V3 p23 Y3 Z7",
    "I4 J6 L0 M2 V4 W6 p24 x0", "I5 J7 L1 M3 V5 W7 p25 x0", "I6 K0 L2 M4 V6 X0 Y4 p26",
    "I7 K1 L3 M5 V7 X1 Y5 p27", "J0 K2 L4 M6 W0 X2 Y6 p28", "J1 K3 L5 M7 W1 X3 Y7 p29",
};

constexpr const char *raid_2y_bbr_text[30] = {
    "p0 D2 G4 J6 N0 Q2 T4",  "p1 D3 G5 J7 N1 Q3 T5",  "p2 D4 G6 K0 N2 Q4 T6",
    "p3 D5 G7 K1 N3 Q5 T7",  "A0 p4 H0 K2 N4 Q6 U0",  "A1 p5 H1 K3 N5 Q7 U1",
    "A2 p6 H2 K4 N6 R0 U2",  "A3 p7 H3 K5 N7 R1 U3",  "A4 D6 p8 K6 O0 R2 U4",
    "A5 D7 p9 K7 O1 R3 U5",  "A6 E0 p10 L0 O2 R4 U6", "A7 E1 p11 L1 O3 R5 U7",
    "B0 E2 H4 p12 O4 R6 V0", "B1 E3 H5 p13 O5 R7 V1", "B2 E4 H6 p14 O6 S0 V2",
    "B3 E5 H7 p15 O7 S1 V3", "B4 E6 I0 L2 p16 S2 V4", "B5 E7 I1 L3 p17 S3 V5",
    "B6 F0 I2 L4 p18 S4 V6", "B7 F1 I3 L5 p19 S5 V7", "C0 F2 I4 L6 P0 p20 x0",
    "C1 F3 I5 L7 P1 p21 x0", "C2 F4 I6 M0 P2 S6 p22", "C3 F5 I7 M1 P3 S7 p23",
    "C4 F6 J0 M2 P4 p24 x0", "C5 F7 J1 M3 P5 p25 x0", "C6 G0 J2 M4 P6 T0 p26",
    "C7 G1 J3 M5 P7 T1 p27", "D0 G2 J4 M6 Q0 T2 p28", "D1 G3 J5 M7 Q1 T3 p29",
};

constexpr auto noraid_528_2x_cells = noraid_2x<8, 14>();
constexpr auto noraid_528_2x_bbr_cells = noraid_2x<7, 12>();
constexpr auto raid_528_2x_cells = raid_2x<8, 12>();
constexpr auto raid_528_2x_bbr_cells = raid_2x<7, 10>();
constexpr auto noraid_528_2y_cells = noraid_2y<8, 30>();
constexpr auto noraid_528_2y_bbr_cells = noraid_2y<7, 26>();
constexpr auto raid_528_2y_cells = written<8>(raid_2y_text);
constexpr auto raid_528_2y_bbr_cells = written<7>(raid_2y_bbr_text);

static_assert(sizeof(noraid_528_2x_cells.b) == 242 && sizeof(raid_528_2y_cells.b) == 514);

const wbl_string_info strings[WBL_STRINGS] = {
    {"noraid_528_2x_cells", noraid_528_2x_cells.b.data(), 242, 14, false, false},
    {"noraid_528_2x_bbr_cells", noraid_528_2x_bbr_cells.b.data(), 242, 12, true, false},
    {"raid_528_2x_cells", raid_528_2x_cells.b.data(), 242, 12, false, true},
    {"raid_528_2x_bbr_cells", raid_528_2x_bbr_cells.b.data(), 242, 10, true, true},
    {"noraid_528_2y_cells", noraid_528_2y_cells.b.data(), 514, 30, false, false},
    {"noraid_528_2y_bbr_cells", noraid_528_2y_bbr_cells.b.data(), 514, 26, true, false},
    {"raid_528_2y_cells", raid_528_2y_cells.b.data(), 514, 26, false, true},
    {"raid_528_2y_bbr_cells", raid_528_2y_bbr_cells.b.data(), 514, 22, true, true},
};
} // namespace

const wbl_string_info &wbl_string_of(wbl_string s)
{
    return strings[s];
}

wbl_string wbl_pick(u32 slice_wb_size, u32 raid, bool bbr)
{
    const u32 base = slice_wb_size == 8192 ? WBL_NORAID_2X : WBL_NORAID_2Y;
    return (wbl_string)(base + (raid ? 2 : 0) + (bbr ? 1 : 0));
}

} // namespace ncxv3

// ---- Host reads and delayed-write programs through the layouts

namespace ncxv3
{
int do_xor = 1;

u64 wbl_cell_off(ftl_instance *fi, const wb_layout_object *l, u32 bad_cols, u32 wb, u32 cell,
                 u32 *pcol)
{
    const int c = wbl_vcol_to_pcol(l, wbl_cell_vcol(cell), bad_cols);
    // The lookup only hands out a layout whose width fits the bad columns,
    // so every cell has a column; an address without one would land on
    // another cell's data.
    FMM_ASSERT(c >= 0);
    *pcol = (u32)c;
    return (u64)fi->wb_size * wb +
           (u64)(wbl_cell_slot(cell) * l->columns + (u32)c * wbl_cell_units(cell)) * 512;
}

namespace
{
struct data_seg {
    u8 *host;
    u64 bus;
    u32 units;
};

// A refused mapping (no bus address) leaves `bus` 0: the request fails.
data_seg next_read_seg(zone_desc *zone, ioctx *io, superbuf *sb, u32 units)
{
    void *d = nullptr;
    u32 n = 0;
    ioctx_get_current_data(io, units, &d, nullptr, &n);
    FMM_ASSERT(d && n);
    return {static_cast<u8 *>(d), ndm_get_rd_dma_addr(zone, sb, d, n * 512), n};
}

// First cell of the row of `pbn`: its write block, column and slot.
struct cell_pos {
    u32 wb, col, slot;
};
cell_pos first_cell(ftl_instance *fi, u32 pbn)
{
    wbl_eb_view v;
    wb_layout_object *l = wbl_object_get(fi, pbn, 1, &v);
    const u32 r = pbn % fi->blks_per_wb;
    FMM_ASSERT(l && r < l->rows);
    const u32 c = l->row[r].cell[0];
    return {pbn / fi->blks_per_wb, (u32)wbl_vcol_to_pcol(l, wbl_cell_vcol(c), v.bad_cols),
            wbl_cell_slot(c)};
}
} // namespace

int wbl_req_data_read(cmd_ctx *cc, u32 pbn, u32 next, ioctx *io, superbuf *sb, u32 skip, u32 units,
                      u64 first_sector, pbn_cmd_req *req)
{
    ftl_instance *fi = cc->fi;
    zone_desc *zone = fi->zone;
    wbl_eb_view v;
    wb_layout_object *l = wbl_object_get(fi, pbn, 1, &v);
    const u32 r = pbn % fi->blks_per_wb;
    FMM_ASSERT(l && r < l->rows);
    const u32 wb = pbn / fi->blks_per_wb;
    const wbl_row &row = l->row[r];
    cell_pos nx{};
    if (next) nx = first_cell(fi, next);
    // The cell below `slot` in `col` at a later slot of the same write block.
    auto next_below = [&](u32 col, u32 slot) {
        return next && nx.wb == wb && nx.col == col && nx.slot >= slot + 1;
    };

    ndm_set_sb_euctx_type(zone, sb, WBL_TAG_DATA);
    u32 pcol = 0, pslot = 0, pwb = 0;
    (void)get_prev_cell(cc, sb, &pcol, &pslot, &pwb);
    *req = {};
    req->flags = WBL_RD_FLAGS;
    data_seg seg = next_read_seg(zone, io, sb, units);
    // No carried cell survives a failed request.
    auto refused = [&] {
        free_prev_cell(cc, sb);
        return -ENOMEM;
    };
    if (!seg.bus) return refused();
    const u32 last = row.cell_count - 1u;
    bool all_read = false;
    u32 last_col = 0;

    if (seg.units == units && !skip && row.cell_count == units &&
        row.flags == (WBL_ROW_ONE_COLUMN | WBL_ROW_RUN)) {
        // One column, consecutive slots: one run the scheduler reads down.
        for (u32 n = 0; n < units; n++) {
            ndm_pbn_piece &e = req->piece[n];
            e.zone_off = wbl_cell_off(fi, l, v.bad_cols, wb, row.cell[n], &last_col);
            e.tag = n ? 0 : first_sector;
            e.bus = seg.bus + 512ull * n;
            e.host = (u64)(seg.host + 512ull * n);
            e.len = 512;
            e.cont = 1;
            e.tagged = n == 0;
        }
        req->count = (u16)units;
        req->total_len = (u16)(512 * units);
        const u32 ls = wbl_cell_slot(row.cell[last]);
        req->piece[last].cont = next && nx.wb == wb && nx.col == last_col && ls <= nx.slot;
        all_read = true;
    } else {
        u32 n = 0;
        while (n < row.cell_count && skip >= wbl_cell_units(row.cell[n])) {
            skip -= wbl_cell_units(row.cell[n]);
            n++;
        }
        u32 left = units, prev_col = 0, prev_slot = 0;
        for (; n < row.cell_count && left; n++) {
            const u32 cell = row.cell[n], slot = wbl_cell_slot(cell);
            u32 col = 0;
            const u64 off = wbl_cell_off(fi, l, v.bad_cols, wb, cell, &col);
            const u32 i = req->count;
            ndm_pbn_piece &e = req->piece[i];
            e.zone_off = off + 512ull * skip;
            skip = 0;
            e.len = 512;
            e.tag = first_sector++;
            e.bus = seg.bus;
            e.host = (u64)seg.host;
            e.tagged = i == 0 || col != prev_col || slot != prev_slot + 1;
            left--;
            if (n < last) {
                u32 ncol = 0;
                (void)wbl_cell_off(fi, l, v.bad_cols, wb, row.cell[n + 1], &ncol);
                const u32 ns = wbl_cell_slot(row.cell[n + 1]);
                if (left && ncol == col && ns >= slot + 1) {
                    e.cont = 1;
                    if (ns > slot + 1) e.close = 1;
                }
            } else {
                e.cont = next_below(col, slot);
                all_read = true;
            }
            if (i) {
                ndm_pbn_piece &p = req->piece[i - 1];
                if (e.bus != p.bus + 512 || e.host != p.host + 512) p.close = 1;
            }
            req->count++;
            req->total_len += 512;
            prev_col = col;
            prev_slot = slot;
            last_col = col;
            seg.bus += 512;
            seg.host += 512;
            if (--seg.units == 0 && left) {
                seg = next_read_seg(zone, io, sb, left);
                if (!seg.bus) return refused();
            }
        }
    }
    if (next && all_read)
        put_prev_cell(cc, sb, last_col, wbl_cell_slot(row.cell[last]), wb, &row.cell[last]);
    else
        free_prev_cell(cc, sb);
    return 0;
}

int wbl_pbn_gen_data_cmd_read(cmd_ctx *cc, u32 pbn, u32 next, ioctx *io, superbuf *sb, u32 skip,
                              u32 units, u64 first_sector)
{
    pbn_cmd_req req;
    if (int rc = wbl_req_data_read(cc, pbn, next, io, sb, skip, units, first_sector, &req))
        return rc;
    ndm_gen_cmd_read_pbn(cc->fi->zone, sb, &req);
    return 0;
}

// Parity column of a RAID program's entry: the slot's parity cell.
u8 wbl_parity_col(const wb_layout_object *l, u32 bad_cols, u32 slot)
{
    const int c = wbl_vcol_to_pcol(l, l->parity_col[slot], bad_cols);
    FMM_ASSERT(c >= 0 && c <= 7);
    return (u8)c;
}

// Run start and data break of a program's entry `i` (its bus already set);
// `head` is the data run's head, whose length covers the run.
void wbl_prog_runs(pbn_cmd_req *req, u32 i, u32 col, u32 slot, u32 prev_col, u32 prev_slot,
                   u32 *head)
{
    ndm_pbn_piece &e = req->piece[i];
    if (i == 0 || col != prev_col || slot != prev_slot + 1) {
        e.tagged = 1;
        e.close = 1;
        *head = i;
    } else if (e.bus == req->piece[i - 1].bus + 512) {
        req->piece[*head].len = (u16)(req->piece[*head].len + e.len);
    } else {
        e.close = 1;
        *head = i;
    }
}

int wbl_req_dw(cmd_ctx *cc, wbl_eb_view *view, ioctx *io, superbuf *sb, u32 pbn, u32 flags,
               u64 first_index, pbn_cmd_req *req)
{
    ftl_instance *fi = cc->fi;
    zone_desc *zone = fi->zone;
    wb_layout_object *l = view->layout;
    const u32 r = pbn % fi->blks_per_wb;
    FMM_ASSERT(l && r < l->rows);
    const u32 wb = pbn / fi->blks_per_wb;
    const wbl_row &row = l->row[r];
    const bool parity = fi->raid && do_xor;
    ndm_set_sb_euctx_type(zone, sb, WBL_TAG_DATA);
    *req = {};
    req->flags = flags | WBL_DW_FLAGS | (parity ? WBL_F_PARITY : 0);
    u32 head = 0, phead = 0, prev_col = 0, prev_slot = 0;
    for (u32 i = 0; i < row.cell_count; i++) {
        const u32 cell = row.cell[i], slot = wbl_cell_slot(cell);
        u32 col = 0;
        ndm_pbn_piece &e = req->piece[i];
        e.zone_off = wbl_cell_off(fi, l, view->bad_cols, wb, cell, &col);
        e.tag = first_index++;
        void *d = nullptr;
        u32 got = 0;
        ioctx_get_current_data(io, 1, &d, nullptr, &got);
        FMM_ASSERT(d && got);
        e.len = (u16)(512 * got);
        e.host = (u64)d;
        e.bus = ndm_get_wr_dma_addr(zone, sb, d, (u32)(e.zone_off - (u64)fi->wb_size * wb), e.len);
        if (!e.bus) return -ENOMEM;
        wbl_prog_runs(req, i, col, slot, prev_col, prev_slot, &head);
        if (parity) {
            e.partner_col = wbl_parity_col(l, view->bad_cols, slot);
            if (i && (e.close || e.partner_col != req->piece[i - 1].partner_col)) {
                req->piece[i - 1].runs = req->piece[phead].runs;
                req->piece[phead].runs = 0;
                phead = i;
            }
            req->piece[phead].runs++;
        }
        req->count++;
        req->total_len = (u16)(req->total_len + e.len);
        prev_col = col;
        prev_slot = slot;
    }
    if (parity && req->count) {
        req->piece[req->count - 1].runs = req->piece[phead].runs;
        req->piece[phead].runs = 0;
    }
    return 0;
}

int wbl_pbn_gen_dw_cmd(cmd_ctx *cc, wbl_eb_view *view, ioctx *io, superbuf *sb, u32 pbn, u32 flags,
                       u64 first_index)
{
    pbn_cmd_req req;
    if (int rc = wbl_req_dw(cc, view, io, sb, pbn, flags, first_index, &req)) return rc;
    ndm_gen_cmd_dwwrite_pbn(cc->fi->zone, sb, &req);
    return 0;
}

} // namespace ncxv3
