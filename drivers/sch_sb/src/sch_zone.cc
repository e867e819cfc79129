// Zone construction: geometry, layouts, the grouping of the card's columns
// into DUs, MSCBs and write groups (ample SRAM, a static DU map, or column
// sets drawn per controller), and the write-SRAM blocks of every column.
#include <cstring>

#include "fmm_log.h"
#include "port_freeze.h"
#include "tsr_malloc.h"

#include "sch_services.h"
#include "sch_zone.h"
#include "wbcache.h"

namespace ncxv3
{

using ncxcommon::tsr_alloc_vmkp;
using ncxcommon::tsr_free_vmkp;

// Zero means no override. init_one_mscb_state then sizes the eb_states arrays from the card's
// eb_per_subchannel, and alloc_layouts leaves first_eb at 0, so start_eb takes effect only when
// this is nonzero.
u64 eb_per_schan = 0;
u64 start_eb = 0;
// When nonzero, init_one_zone_state takes the column count and the row width from bi instead of
// from the device, and builds no rotating-parity layout.
int burnin = 0;
int bi = 1;
int enable_dp = 1;
int enable_extra_sram = 1;
int p_config = 0;
int tune_dpt = 1;
int dm_mode = 1;
u32 rd_credits = 0, wr_credits = 0, er_credits = 0, dpt_credits = 0;

namespace
{
// Rounds down to a whole power of two: 6 has 61 leading zeros in 64 bits, so it gives 63 - 61 = 2.
// The builtin is undefined for 0, which is why the caller passes its own value for that case.
int log2_or(u64 v, int none)
{
    return v ? 63 - __builtin_clzll(v) : none;
}

// The position in this array is the index into zone_layouts.tables. alloc_layouts gives table 2
// its own entry count for the fixed-parity code, so the order here must match it.
const u32 layout_codes[3] = {NDM_LAYOUT_ROT_PARITY, NDM_LAYOUT_NO_PARITY, NDM_LAYOUT_FIXED_PARITY};

int layout_slot(u32 code)
{
    for (int i = 0; i < 3; i++)
        if (layout_codes[i] == code) return i;
    return -1;
}

// Takes the header, the three tables and their entries from one zeroed allocation, so the single
// kfree of z->layout in cleanup_one_zone_state releases them all. The geometry fields copied
// below, eb_shift_adj included, must already be set in the zone, because the copies are not
// refreshed later.
int alloc_layouts(zone_desc *z)
{
    const u64 n = (u64)z->rd_per_wr * z->ncols;
    const size_t bytes =
        sizeof(zone_layouts) + 3 * (sizeof(layout_table) + n * sizeof(layout_entry));
    u8 *mem = static_cast<u8 *>(kzalloc(bytes, GFP_KERNEL));
    if (!mem) return -ENOMEM;
    zone_layouts *l = reinterpret_cast<zone_layouts *>(mem);
    u8 *next = mem + sizeof(zone_layouts);
    for (int i = 0; i < 3; i++) {
        l->tables[i] = reinterpret_cast<layout_table *>(next);
        next += sizeof(layout_table);
        l->tables[i]->entries = reinterpret_cast<layout_entry *>(next);
        next += n * sizeof(layout_entry);
        l->tables[i]->n_entries = n;
    }
    // The fixed-parity table holds two halves of ncols / 2 columns, so an odd column is dropped.
    // With rd_per_wr 4 and ncols 9 there is room for 36 entries, and this table uses 4 * 2 * 4 =
    // 32.
    l->tables[2]->n_entries = (u64)z->rd_per_wr * 2 * (z->ncols / 2);
    l->num_dus = z->num_dus;
    l->rps = z->rps;
    l->rps_shift = (u8)z->rps_shift;
    l->du_bytes = z->du_bytes;
    l->du_rd_page = z->du_rd_page;
    l->du_wr_page = z->du_wr_page;
    l->du_eb = z->du_eb;
    l->du_bytes_log2 = (u8)log2_or(z->du_bytes, 0);
    l->du_rd_page_log2 = (u8)log2_or(z->du_rd_page, 0);
    l->du_wr_page_log2 = (u8)log2_or(z->du_wr_page, 0);
    l->du_eb_log2 = (u8)log2_or(z->du_eb, 0);
    l->first_eb = eb_per_schan ? start_eb << z->eb_shift_adj : 0;
    z->layout = l;
    return 0;
}

// Who holds a write-SRAM block of one slice and channel while the blocks
// are assigned.
struct blk_use {
    s16 wrgrp; // -1 free
    u8 n;
    u8 mscb[NDM_MAX_MSCBS_PER_WRGRP];
};

bool blk_used_by(const blk_use &u, u32 mscb)
{
    for (u32 i = 0; i < u.n; i++)
        if (u.mscb[i] == mscb) return true;
    return false;
}

// Gives each column of each MSCB a write-SRAM block on that column's slice and channel. Blocks are
// never shared between write groups, and an MSCB with two columns on the same slice and channel
// gets a different block for each. Needs the wg_mscbs lists built, and leaves its result in
// ls->du_blk for init_one_mscb_state to copy.
int populate_scb_wr_sram_info(zone_desc *z, layout_scratch *ls, u32 usable)
{
    dev_instance *dev = z->dev;
    const size_t bytes = sizeof(blk_use) * NDM_SRAM_SLICES * NDM_SRAM_CHANNELS * NDM_SRAM_BLOCKS;
    blk_use *use = static_cast<blk_use *>(tsr_alloc_vmkp(bytes));
    if (!use) {
        FMM_ERR(dev->feature, "Memory allocation for %lu bytes failed wrsram init ctx.\n",
                (unsigned long)bytes);
        return -ENOMEM;
    }
    // A free block must be marked -1, since 0 is a valid write group number.
    for (size_t i = 0; i < NDM_SRAM_SLICES * NDM_SRAM_CHANNELS * NDM_SRAM_BLOCKS; i++)
        use[i] = {-1, 0, {}};
    const u32 planes = 1u << z->dual_plane;
    // Every loop below also tests rc, so a break from the innermost one ends them all and control
    // still reaches the free of the use table.
    int rc = 0;
    for (u32 g = 0; g < z->num_wrgrps && !rc; g++) {
        const u32 nm = ls->wg_mscb_cnt[g];
        for (u32 mi = 0; mi < nm && !rc; mi++) {
            const u32 k = ls->wg_mscbs[g][mi];
            // Only the first DU of the MSCB is looked at. In form_column_sets the DUs of one MSCB
            // differ in die alone, so their columns have the same slices and channels.
            const u32 d0 = ls->mscb_dus[k][0];
            for (u32 c = 0; c < z->ncols && !rc; c++) {
                const u32 sl = ls->du_cols[d0][c].slice, ch = ls->du_cols[d0][c].channel;
                if (sl >= NDM_SRAM_SLICES || ch >= NDM_SRAM_CHANNELS) {
                    port_freeze(dev->feature, &dev->frozen,
                                "%s(): Invalid SRAM descriptor accessed(sl=%d, ch=%d, sram_blk=%d",
                                "populate_scb_wr_sram_info", (int)sl, (int)ch, 0);
                    rc = -EINVAL;
                    break;
                }
                blk_use *row = &use[wr_sram_index(sl, ch, 0)];
                auto others = [&](const blk_use &u) { return u.n - (blk_used_by(u, k) ? 1 : 0); };
                int b = -1;
                // First choice. In a group of exactly two MSCBs the second may join the first's
                // block at once: with two planes, MSCB 0 takes blocks 0 and 1, MSCB 1 gets the
                // same pair, and the next group on that channel starts at block 2. Any other group
                // size looks for a block nobody holds.
                for (u32 cand = 0; cand < usable && b < 0; cand++) {
                    const blk_use &u = row[cand];
                    if (u.wrgrp >= 0 && (u32)u.wrgrp != g) continue;
                    if (blk_used_by(u, k)) continue;
                    if (nm != 2 && others(u) > 0) continue;
                    b = (int)cand;
                }
                // Second choice, for groups of three or more MSCBs once no empty block is left:
                // pair up with a single holder. With two usable blocks and one plane, the first
                // two MSCBs take blocks 0 and 1 and the third shares block 0.
                for (u32 cand = 0; nm > 2 && cand < usable && b < 0; cand++) {
                    const blk_use &u = row[cand];
                    if (u.wrgrp >= 0 && (u32)u.wrgrp != g) continue;
                    if (blk_used_by(u, k)) continue;
                    if (others(u) == 1) b = (int)cand;
                }
                // A dual-plane write takes two consecutive blocks, so the chosen one must leave
                // room for its partner below the usable limit.
                if (b < 0 || (u32)b + planes > usable) {
                    FMM_ERR(dev->feature, "No free WR Sram blk found.\n");
                    rc = -EINVAL;
                    break;
                }
                if (b >= NDM_SRAM_BLOCKS) {
                    port_freeze(dev->feature, &dev->frozen,
                                "%s(): Invalid SRAM descriptor accessed(sl=%d, ch=%d, sram_blk=%d",
                                "populate_scb_wr_sram_info", (int)sl, (int)ch, b);
                    rc = -EINVAL;
                    break;
                }
                for (u32 i = 0; i < ls->mscb_cnt[k]; i++)
                    ls->du_blk[ls->mscb_dus[k][i]][c] = (u8)b;
                for (u32 p = 0; p < planes; p++) {
                    blk_use &u = row[b + p];
                    u.wrgrp = (s16)g;
                    if (!blk_used_by(u, k) && u.n < NDM_MAX_MSCBS_PER_WRGRP) u.mscb[u.n++] = (u8)k;
                }
            }
        }
    }
    tsr_free_vmkp(use, bytes);
    return rc;
}

// Each DU is its own MSCB and write group; columns by subchannel, channel,
// then slice.
int form_ample(zone_desc *z, layout_scratch *ls, const nand_params *p, u32 nslices)
{
    if (z->num_dus > NDM_MAX_MSCBS) return -EINVAL;
    u32 i = 0;
    for (u32 die = 0; die < z->dies; die++)
        for (u32 sub = 0; sub < p->subchannels_per_channel; sub++)
            for (u32 ch = 0; ch < p->channels_per_slice; ch++)
                for (u32 sl = 0; sl < nslices; sl++, i++)
                    ls->du_cols[i / z->ncols][i % z->ncols] = {sl, ch, sub, die};
    for (u32 d = 0; d < z->num_dus; d++) {
        ls->mscb_dus[d][0] = d;
        ls->mscb_cnt[d] = 1;
        ls->wg_dus[d][0] = d;
        ls->wg_du_cnt[d] = 1;
        ls->du_wg[d] = d;
        ls->du_mscb[d] = d;
    }
    z->num_mscbs = z->num_dus;
    z->num_wrgrps = z->num_dus;
    return 0;
}

// Passing m equal to num_mscbs opens a new MSCB, because the count grows to m + 1. A full MSCB or
// an index past the limit is refused before anything is written.
int mscb_add(zone_desc *z, layout_scratch *ls, u32 m, u32 d)
{
    if (m >= NDM_MAX_MSCBS || ls->mscb_cnt[m] >= NDM_DUS_PER_MSCB) return -EINVAL;
    ls->mscb_dus[m][ls->mscb_cnt[m]++] = d;
    ls->du_mscb[d] = m;
    if (m + 1 > z->num_mscbs) z->num_mscbs = (u8)(m + 1);
    return 0;
}

int form_static(zone_desc *z, layout_scratch *ls, const dumap_table *t)
{
    dev_instance *dev = z->dev;
    if (t->num_dus != z->num_dus) {
        printk("ERROR!!Num dus in map table and zone info are different\n");
        return -EINVAL;
    }
    const u32 base = z->phys_index * NDM_MAX_DUS;
    // Keeps the rows read from the table below NDM_MAX_DUS. For a phys_index above 0 the base
    // alone reaches that limit, so such a zone is refused.
    if (base + z->num_dus > NDM_MAX_DUS) return -EINVAL;
    z->num_mscbs = 0;
    for (u32 d = 0; d < z->num_dus; d++) {
        for (u32 c = 0; c < z->ncols; c++)
            ls->du_cols[d][c] = t->du[base + d][c];
        const dumap_col &f = ls->du_cols[d][0];
        // A DU joins an MSCB that already has some column on the slice, channel and subchannel of
        // this DU's first column. The die is left out of the comparison, so DUs that differ only
        // in die end up together. Without a match a new MSCB is opened.
        int found = -1;
        for (u32 m = 0; m < z->num_mscbs && found < 0; m++)
            for (u32 i = 0; i < ls->mscb_cnt[m] && found < 0; i++)
                for (u32 c = 0; c < z->ncols; c++) {
                    const dumap_col &o = ls->du_cols[ls->mscb_dus[m][i]][c];
                    if (o.slice == f.slice && o.channel == f.channel &&
                        o.subchannel == f.subchannel) {
                        found = (int)m;
                        break;
                    }
                }
        if (int rc = mscb_add(z, ls, found >= 0 ? (u32)found : z->num_mscbs, d)) return rc;
    }
    for (u32 g = 0; g < t->num_wrgrps; g++) {
        if (t->wrgrp_cnt[g] > NDM_MAX_DUS_PER_WRGRP) {
            FMM_ERR(dev->feature,
                    "Static dumap table has invalid number of DUs(wrgnum=%d, cnt=%d, max=%d)\n",
                    (int)g, (int)t->wrgrp_cnt[g], NDM_MAX_DUS_PER_WRGRP);
            return -EINVAL;
        }
        for (u32 i = 0; i < t->wrgrp_cnt[g]; i++) {
            const u32 d = t->wrgrp_du[g][i];
            if (d >= z->num_dus) return -EINVAL;
            ls->wg_dus[g][i] = d;
            ls->du_wg[d] = g;
        }
        ls->wg_du_cnt[g] = t->wrgrp_cnt[g];
    }
    z->num_wrgrps = (u8)t->num_wrgrps;
    return 0;
}

// Splits the slice and channel pairs into N disjoint sets of ncols columns, then gives each set S
// subchannels and G write groups. For 8 slices, 4 channels, 8 columns, 4 subchannels, one die and
// W / P = 2: C = 32, N = 4, S = 16 / 4 / 1 = 4, G = 2 and spg = 2, which makes 16 MSCBs and 8
// write groups. ls->cols must have been filled by ndm_fill_col_list.
int form_column_sets(zone_desc *z, layout_scratch *ls, u32 nslices, u32 W, u32 P)
{
    dev_instance *dev = z->dev;
    const u32 C = nslices * z->channels;
    if (C % z->ncols) {
        FMM_ERR(dev->feature, "CB needs channels to be a factor of bi(%d), but found %d chs\n",
                (int)z->ncols, (int)C);
        return -EINVAL;
    }
    const u32 N = C / z->ncols;
    const u32 S = z->num_dus / N / z->dies;
    if (!S || S * N > NDM_MAX_MSCBS) return -EINVAL;
    // W / P is the number of full write pages, all planes counted, that fit in one channel's write
    // area. The caller has checked that W is at least P, so G cannot be 0 in the division below.
    const u32 G = min_t(u32, W / P, z->dies * S);
    // More write groups than subchannels leaves no subchannel to any group.
    if (G > S) return -EINVAL;
    const u32 spg = S / G;
    if (spg > NDM_MAX_DUS_PER_WRGRP) {
        FMM_ERR(dev->feature, "scbs per wrgrp (%d) is more than max limit %d\n", (int)spg,
                NDM_MAX_DUS_PER_WRGRP);
        return -EINVAL;
    }
    if (G * N > NDM_MAX_DUS) return -EINVAL;

    // Shared by all sets: an entry taken for one set is never offered to a later one, so no slice
    // and channel pair is in two sets.
    bool avail[NDM_COL_LIST_MAX];
    for (u32 e = 0; e < ls->ncols_list; e++)
        avail[e] = true;
    u32 set_cols[NDM_MAX_DUS / 1][NDM_MAX_COLS][2]; // slice, channel
    // At least 1, because it is the divisor when the controller is picked.
    const u32 nctl = max_t(u32, ls->controllers, 1);
    for (u32 m = 0; m < N; m++) {
        u32 first = 0;
        while (first < ls->ncols_list && !avail[first])
            first++;
        if (first == ls->ncols_list) return -ENOMEM;
        bool done = false;
        for (u32 k = 0; k < nctl && !done; k++) {
            // Set m starts at controller m % nctl and moves on to the next one only if that cannot
            // fill it. This spreads the sets over the controllers while each set stays within one.
            const u32 t = (m + k) % nctl;
            u32 n = 0;
            // The first pass accepts only slices the set does not have yet, and the second allows
            // repeats. A controller with four slices asked for eight columns supplies four
            // different slices first, then four more columns on the same slices.
            for (int pass = 0; pass < 2 && n < z->ncols; pass++) {
                u32 e = 0;
                while (e < ls->ncols_list && !avail[e])
                    e++;
                for (; e < ls->ncols_list && n < z->ncols; e++) {
                    const col_list_entry &ce = ls->cols[e];
                    if (!avail[e] || ce.controller != t || !((z->slice_mask >> ce.slice) & 1))
                        continue;
                    bool held = false;
                    for (u32 i = 0; i < n; i++)
                        held |= set_cols[m][i][0] == ce.slice;
                    if (pass == 0 && held) continue;
                    avail[e] = false;
                    set_cols[m][n][0] = ce.slice;
                    set_cols[m][n][1] = ce.channel;
                    n++;
                }
            }
            if (n == z->ncols)
                done = true;
            else
                printk("ch index is 0:UNEXPECTED\n");
        }
        if (!done) {
            FMM_ERR(dev->feature, "MCB:%d initailization failed.\n", (int)m);
            return -ENOMEM;
        }
    }

    // Even subchannels first, then odd: S = 4 gives 0, 2, 1, 3. Successive DUs on the same column
    // set thus do not use neighbouring subchannels, which share a write group when spg is 2.
    u32 order[NDM_MAX_COLS * 2];
    u32 no = 0;
    for (u32 s = 0; s < S; s += 2)
        order[no++] = s;
    for (u32 s = 1; s < S; s += 2)
        order[no++] = s;
    z->num_mscbs = (u8)(S * N);
    z->num_wrgrps = (u8)(G * N);
    for (u32 d = 0; d < z->num_dus; d++) {
        // DU numbers step through the column sets first, then the subchannels, then the dies. With
        // N = 4, S = 4 and G = 2, DU 5 is on set 1, takes order[1] = 2 as its subchannel on die 0,
        // and lands in MSCB 1 * 4 + 2 = 6 and write group 1 * 2 + 1 = 3.
        const u32 m = d % N;
        const u32 s = order[(d / N) % S];
        const u32 die = d / (S * N);
        for (u32 c = 0; c < z->ncols; c++)
            ls->du_cols[d][c] = {set_cols[m][c][0], set_cols[m][c][1], s, die};
        const u32 ms = m * S + s;
        if (ls->mscb_cnt[ms] >= NDM_DUS_PER_MSCB) return -EINVAL;
        ls->mscb_dus[ms][ls->mscb_cnt[ms]++] = d;
        ls->du_mscb[d] = ms;
        // With S not a multiple of G the last group takes the rest.
        const u32 g = m * G + min_t(u32, s / spg, G - 1);
        if (ls->wg_du_cnt[g] >= NDM_MAX_DUS_PER_WRGRP) {
            FMM_ERR(dev->feature, "scbs per wrgrp (%d) is more than max limit %d\n",
                    (int)ls->wg_du_cnt[g] + 1, NDM_MAX_DUS_PER_WRGRP);
            return -EINVAL;
        }
        ls->wg_dus[g][ls->wg_du_cnt[g]++] = d;
        ls->du_wg[d] = g;
    }
    return 0;
}
} // namespace

// Lists four entries per slice of each controller, all slices once before any slice comes again.
// Slices are numbered on from the previous controller by count, not by bit position in the mask:
// with 4 slices on controller 0, those of controller 1 begin at 4. A controller with an empty mask
// adds nothing, so the division by n is not reached.
void ndm_fill_col_list(const nand_params *p, layout_scratch *ls)
{
    ls->ncols_list = 0;
    ls->controllers = min_t(u32, p->controllers, PORT_MAX_CONTROLLERS);
    u32 before = 0;
    for (u32 c = 0; c < ls->controllers; c++) {
        const u32 n = (u32)__builtin_popcountll(p->ctl[c].slice_mask);
        for (u32 j = 0; j < 4 * n && ls->ncols_list < NDM_COL_LIST_MAX; j++)
            ls->cols[ls->ncols_list++] = {before + j % n, j % n, j / n, c};
        before += n;
    }
}

u32 ndm_get_working_slicemask(const zone_desc *zone)
{
    return zone->slice_mask;
}

// Out-of-range positions are ignored without an error. The byte offset is stored in both units:
// 4224 with 528-byte sectors becomes 1056 words and 8 sectors.
void dev_init_wr_sram_blk(dev_instance *dev, u32 slice, u32 channel, u32 block, u32 offset)
{
    if (slice >= NDM_SRAM_SLICES || channel >= NDM_SRAM_CHANNELS || block >= NDM_SRAM_BLOCKS)
        return;
    wr_sram_entry *e = &dev->wr_sram_table[wr_sram_index(slice, channel, block)];
    e->state = 0;
    e->off_words = offset / 4;
    e->off_sectors = offset / dev->params.sram_sector_size;
}

// An answer at or beyond the number of columns being walked means that no column is skipped for
// parity. The no-parity and fixed-parity codes both rely on this in ndm_init_zone_layout.
u32 get_par_col_for_row(const zone_desc *zone, u32 code, u32 stripe)
{
    switch (code) {
    case NDM_LAYOUT_ROT_PARITY:
        return zone->stripe_cols ? stripe % zone->stripe_cols : 0;
    case NDM_LAYOUT_NO_PARITY:
        return zone->stripe_cols;
    case NDM_LAYOUT_FIXED_PARITY:
        return zone->ncols / 2 + 1;
    default:
        return 0;
    }
}

// Lays the data pages out stripe by stripe, stepping over the parity column. With 9 columns, width
// 8 and rotating parity, stripe 0 uses columns 1 to 8 and stripe 1 uses 0 and 2 to 8. An unknown
// code or a zone without layouts is ignored. row_width must be nonzero, as it is a divisor.
void ndm_init_zone_layout(zone_desc *z, u32 code)
{
    const int slot = layout_slot(code);
    if (slot < 0 || !z->layout) return;
    layout_table *t = z->layout->tables[slot];
    const u64 rows = code == NDM_LAYOUT_FIXED_PARITY ? t->n_entries / z->row_width
                                                     : (u64)z->rd_per_wr * z->ncols / z->row_width;
    const u32 ncols = code == NDM_LAYOUT_FIXED_PARITY ? z->stripe_cols / 2u : z->stripe_cols;
    t->rows = rows;
    t->rps_log2 = (u8)log2_or(z->rps, 0xFF);
    t->row_log2 = (u8)log2_or((u64)z->row_width * z->rps, 0xFF);
    t->type = (u8)(code & 0xFF);
    u32 stripe = 0, c = 0, par = get_par_col_for_row(z, code, 0);
    u64 n = 0;
    for (u64 row = 0; row < rows; row++)
        for (u32 k = 0; k < z->row_width && n < t->n_entries; k++) {
            // Must come before the end-of-stripe test. If parity is in the last column, 8 of 9,
            // this step moves c to 9 and the wrap follows at once.
            if (c == par) c++;
            if (c >= ncols) {
                // When the next stripe is the one to be skipped, the count goes up by two and no
                // entry refers to it.
                stripe += (z->skip_row && stripe + 1 == z->skip_at) ? 2 : 1;
                c = 0;
                par = get_par_col_for_row(z, code, stripe);
                // The new stripe may have its parity in column 0, so the skip has to be repeated
                // after the wrap.
                if (c == par) c++;
            }
            t->entries[n++] = {(u8)stripe, (u8)c, (u8)par, 0xFF, 0, (u8)row, (u16)z->rps};
            c++;
        }
    t->rows = 0;
}

// Sets up MSCB m and the DUs that belong to it. The grouping and ls->du_blk must be complete,
// since both are copied from here. A failure returns at once and leaves the DUs already set up
// attached to the zone.
int init_one_mscb_state(zone_desc *z, layout_scratch *ls, u32 m)
{
    dev_instance *dev = z->dev;
    const nand_params *p = &dev->params;
    mscb_state *ms = &z->mscbs[m];
    ms->dev = dev;
    ms->zone = z;
    ms->index = m;
    ms->num_dus = ls->mscb_cnt[m];
    ms->self = ms;
    ms->zone2 = z;
    ms->dev2 = dev;
    ms->one = 1;
    const u32 nebs = eb_per_schan ? (u32)eb_per_schan : p->eb_per_subchannel;
    for (u32 i = 0; i < ms->num_dus; i++) {
        const u32 d = ls->mscb_dus[m][i];
        scb_state *s = &z->scbs[d];
        ms->dus[i] = s;
        s->dev = dev;
        s->zone = z;
        s->du_index = d;
        // A DU's rows start where its die starts (its columns share one die).
        // Counting them on from the previous DU instead would put every DU
        // after the first past the end of its die and of the bad-block table.
        s->du_off = ls->du_cols[d][0].die * (p->eb_per_subchannel / z->dies) * z->rd_per_eb;
        s->mscb = ms;
        spin_lock_init(&s->col_lock);
        // 0xFF marks a position code that none of the DU's columns has. The loop below fills in
        // the reverse map from code to column.
        memset(s->pos_to_col, 0xFF, sizeof(s->pos_to_col));
        s->absent_cols = 0;
        for (u32 c = 0; c < z->ncols; c++) {
            const dumap_col &dc = ls->du_cols[d][c];
            col_desc &cd = s->cols[c];
            // The fifth value packs the address: die in bits 0-1, subchannel in 2-3, channel in
            // 4-5 and slice in 6-9. Slice 5, channel 2, subchannel 3, die 1 gives 320 + 32 + 12 +
            // 1 = 0x16D.
            cd = {dc.slice,
                  dc.channel,
                  dc.subchannel,
                  ndm_pos_code(dc.slice, dc.channel, dc.subchannel),
                  (dc.channel & 3) << 4 | (dc.slice & 0xF) << 6 | ((dc.subchannel * 4) & 0xC) |
                      (dc.die & 3),
                  dc.die};
            // Each subchannel has its own read buffer at the front of the channel's SRAM, which is
            // the rd_area that init_one_zone_state sets aside. The start is kept in 4-byte words
            // and in 528-byte sectors.
            s->rd_sram_words[c] = dc.subchannel * NDM_SRAM_RD_BYTES / 4;
            s->rd_sram_sectors[c] = dc.subchannel * NDM_SRAM_RD_BYTES / 528;
            s->wr[c] = {0xFF, 1, -1, 0};
            s->rd[c] = {0, -1};
            s->pos_to_col[cd.pos] = (u8)c;
            s->wr_sram_blk[c] = ls->du_blk[d][c];
            s->planes[c] = (u8)(1u << z->dual_plane);
            // The masks have one word per channel and subchannel, four subchannels to a channel,
            // so channel 2, subchannel 3 is word 11. A column outside the table or the 32-bit mask
            // counts as absent, and the range tests come first so that neither the index nor the
            // shift can overrun.
            const u32 idx = dc.channel * 4 + dc.subchannel;
            if (idx >= 16 || dc.slice >= 32 || !((p->cfi_slice_masks[idx] >> dc.slice) & 1))
                s->absent_cols |= (u16)(1u << c);
        }
        s->eb_states = static_cast<eb_state *>(kmalloc(sizeof(eb_state) * nebs, GFP_KERNEL));
        if (!s->eb_states) {
            FMM_ERR(dev->feature, "scb %d memalloc %u eb_state failed\n", (int)d,
                    (unsigned)(sizeof(eb_state) * nebs));
            return -ENOMEM;
        }
        s->num_eb_states = nebs;
        for (u32 e = 0; e < nebs; e++)
            s->eb_states[e] = {-1, -1, {0, 0}, 0, 0};
        if (int rc = scb_init_cached_wb_ctx(z, s)) return rc;
    }
    return 0;
}

// Links each write group to its MSCBs and DUs, and each DU back to its group. The pointers go into
// z->mscbs and z->scbs, so those arrays must stay in place for as long as the groups exist.
int zone_wrgrps_init(zone_desc *z, layout_scratch *ls)
{
    // Whole pages: the write groups' queues need their 64-byte alignment,
    // which the heap does not promise.
    z->wrgrps = static_cast<wrgrp_state *>(tsr_alloc_vmkp(z->num_wrgrps * sizeof(wrgrp_state)));
    if (!z->wrgrps) return -ENOMEM;
    memset(static_cast<void *>(z->wrgrps), 0, z->num_wrgrps * sizeof(wrgrp_state));
    for (u32 g = 0; g < z->num_wrgrps; g++) {
        wrgrp_state *w = &z->wrgrps[g];
        w->index = (u8)g;
        w->planes = (u8)(1u << z->dual_plane);
        w->num_mscbs = ls->wg_mscb_cnt[g];
        for (u32 i = 0; i < w->num_mscbs; i++)
            w->mscbs[i] = &z->mscbs[ls->wg_mscbs[g][i]];
        w->num_dus = ls->wg_du_cnt[g];
        for (u32 i = 0; i < w->num_dus; i++) {
            scb_state *s = &z->scbs[ls->wg_dus[g][i]];
            w->dus[i] = s;
            s->wrgrp_index = g;
            s->wrgrp = w;
        }
        spin_lock_init(&w->lock);
        spin_lock_init(&w->lock2);
        // Only the queues before g were set up, so only those are cleaned. Clearing z->wrgrps then
        // stops cleanup_one_zone_state from cleaning them a second time.
        if (mpscq_init(&w->q)) {
            for (u32 j = 0; j < g; j++)
                mpscq_cleanup(&z->wrgrps[j].q);
            ncxcommon::tsr_free_vmkp(z->wrgrps, z->num_wrgrps * sizeof(wrgrp_state));
            z->wrgrps = nullptr;
            return -ENOMEM;
        }
    }
    return 0;
}

// Also handles a zone whose construction stopped halfway, since most members are tested before
// release. The queues and the per-DU contexts are torn down before the arrays that contain them,
// and the sizes passed to tsr_free_vmkp must equal those used at allocation.
void cleanup_one_zone_state(zone_desc *z)
{
    dev_instance *dev = z->dev;
    if (z->dma_pool)
        ncx_dma_pool_destroy(dev && dev->card ? dev->card->pdev : nullptr, z->dma_pool);
    z->dma_pool = nullptr;
    if (z->scratch_buf) tsr_free_vmkp(z->scratch_buf, 92160);
    z->scratch_buf = nullptr;
    if (z->wrgrps) {
        for (u32 g = 0; g < z->num_wrgrps; g++)
            mpscq_cleanup(&z->wrgrps[g].q);
        ncxcommon::tsr_free_vmkp(z->wrgrps, z->num_wrgrps * sizeof(wrgrp_state));
        z->wrgrps = nullptr;
    }
    if (z->scbs) {
        // Covers the whole array and not just num_dus, so scb_deinit_cached_wb_ctx must accept
        // entries that init_one_mscb_state never reached.
        for (u32 d = 0; d < NDM_MAX_DUS; d++)
            scb_deinit_cached_wb_ctx(z, &z->scbs[d]);
        tsr_free_vmkp(z->scbs, sizeof(scb_state) * NDM_MAX_DUS);
        z->scbs = nullptr;
    }
    if (z->mscbs) tsr_free_vmkp(z->mscbs, sizeof(mscb_state) * NDM_MAX_MSCBS);
    z->mscbs = nullptr;
    kfree(z->layout);
    z->layout = nullptr;
    ndm_errsim_cleanup(z->errsim);
}

// Works in a fixed order: geometry, layouts, grouping into DUs, MSCBs and write groups, SRAM
// blocks, per-MSCB state, write groups, DMA pool. Each step reads what earlier ones left in z or
// ls. The counters in ls must be zero on entry because the grouping code only increments them. An
// error returns without undoing anything; what was built stays in z for cleanup_one_zone_state.
int init_one_zone_state(dev_instance *dev, int index, zone_desc *z, layout_scratch *ls)
{
    const nand_params *p = &dev->params;
    z->dev = dev;
    z->zone_index = 0;
    z->phys_index = (u8)index;
    z->slice_mask = dev->slice_mask;
    z->rps = dev->rps;
    z->channels = (u8)p->channels_per_slice;
    const u32 nc = burnin ? (u32)bi : dev->cols_per_du;
    if (nc < 1 || nc > NDM_MAX_COLS) return -EINVAL;
    z->ncols = z->ncols_rep = z->stripe_cols = (u8)nc;
    z->row_width = burnin ? (u8)nc : 8;
    z->dual_plane = (p->channels_per_slice % 4 == 0 && enable_dp) ? 1 : 0;
    z->dies = (u8)(p->write_mode ? p->write_mode : 1);
    z->ecc_enable = 2;
    snprintf(z->name, sizeof(z->name), "%.7s%d", dev->name, index & 3);

    const u32 nslices = (u32)__builtin_popcount(z->slice_mask);
    const u32 subs = p->subchannels_per_channel;
    // Has to precede the lines below: __builtin_ctz is undefined for an empty mask, the other
    // values are divisors, and a wb_size below rps would make rd_per_wr 0.
    if (!nslices || !subs || !z->channels || !z->rps || p->wb_size < z->rps) return -EINVAL;
    z->start = (u64)__builtin_ctz(z->slice_mask) * dev->slice_bytes;
    z->size = (u64)nslices * dev->slice_bytes;
    z->du_rd_page = z->ncols * z->rps;
    z->du_wr_page = z->ncols * p->wb_size;
    z->du_eb = z->ncols * p->eb_size;
    // One DU takes one column from ncols places, a place being a slice, channel, subchannel and
    // die: 4 subchannels * 4 channels * 1 die * 8 slices / 8 columns = 16 DUs.
    const u32 ndus = subs * z->channels * z->dies * nslices / z->stripe_cols;
    if (!ndus || ndus > NDM_MAX_DUS) return -EINVAL;
    z->num_dus = (u8)ndus;
    z->du_bytes = dev->slice_bytes / z->channels / subs / z->dies * z->ncols;
    z->rd_per_wr = (u8)(p->wb_size / z->rps);
    z->rd_per_wr2 = z->rd_per_wr;
    z->rps_shift = log2_or(z->rps, -1);
    z->rd_per_eb = z->du_eb / z->du_rd_page;
    z->eb_shift_adj = eb_per_schan ? log2_or(p->eb_size, -1) + 1 : 0;
    z->format_ok = z->config_ok = 1;
    z->fixup_wb = z->fixup_eb = 0xFFFFFFFF;
    init_waitqueue_head(&z->stab_wait);
    init_waitqueue_head(&z->fixup_wait);

    if (alloc_layouts(z)) return -ENOMEM;
    if (!burnin) ndm_init_zone_layout(z, NDM_LAYOUT_ROT_PARITY);
    ndm_init_zone_layout(z, NDM_LAYOUT_NO_PARITY);

    for (u32 c = 0; c < min_t(u32, p->controllers, PORT_MAX_CONTROLLERS); c++)
        if (p->ctl[c].ctl) tsr_nand_enable_esr(p->ctl[c].ctl, p->ctl[c].slice_mask);

    z->mscbs = static_cast<mscb_state *>(tsr_alloc_vmkp(sizeof(mscb_state) * NDM_MAX_MSCBS));
    z->scbs = static_cast<scb_state *>(tsr_alloc_vmkp(sizeof(scb_state) * NDM_MAX_DUS));
    if (!z->mscbs || !z->scbs) return -ENOMEM;

    const u32 avail = p->sram_sector_size * p->sram_sectors_per_channel;
    const u32 rd_area = subs * NDM_SRAM_RD_BYTES;
    // P is a write page over all planes. The SRAM must hold at least one of these beside the read
    // buffers, and form_column_sets depends on that minimum.
    const u32 P = p->wb_size << z->dual_plane;
    if (avail < P + rd_area) {
        FMM_ERR(dev->feature,
                "SCH Init failed due to insufficient SRAM(Bytes needed=%u Bytes avail=%u).\n",
                P + rd_area, avail);
        return -ENOMEM;
    }
    const u32 W = avail - rd_area;

    int rc;
    // Ample means a full write page for every subchannel and die of a channel, for instance W >= 4
    // * P with 4 subchannels and one die. Below that, DUs have to share: by the static map if the
    // device has one, otherwise by drawn column sets.
    if (W >= subs * z->dies * P)
        rc = form_ample(z, ls, p, nslices);
    else if (dev->dumap)
        rc = form_static(z, ls, dev->dumap);
    else
        rc = form_column_sets(z, ls, nslices, W, P);
    if (rc) return rc;
    for (u32 k = 0; k < z->num_mscbs; k++) {
        // The first DU speaks for the whole MSCB. In form_column_sets the group follows from the
        // column set and the subchannel, which all DUs of an MSCB have in common.
        const u32 g = ls->du_wg[ls->mscb_dus[k][0]];
        if (ls->wg_mscb_cnt[g] >= NDM_MAX_MSCBS_PER_WRGRP) return -EINVAL;
        ls->wg_mscbs[g][ls->wg_mscb_cnt[g]++] = k;
    }

    // Only blocks that start inside the SRAM exist: a write page smaller
    // than a block would otherwise count blocks past its end, which no
    // command can reach (the metadata block, the last, among them).
    const u32 blk_bytes = p->sram_sector_size * NDM_SRAM_BLK_SECTORS;
    // Rounds up so that a last block which only starts inside the SRAM is counted. With 10000
    // bytes left and 4224-byte blocks, (10000 + 4223) / 4224 = 3, for starts at 0, 4224 and 8448.
    const u32 fit = avail > NDM_SRAM_WR_START && blk_bytes
                        ? (avail - NDM_SRAM_WR_START + blk_bytes - 1) / blk_bytes
                        : 0;
    z->wr_sram_blocks = min_t(u32, min_t(u32, W / p->wb_size, fit), NDM_SRAM_BLOCKS);
    for (u32 b = 0; b < z->wr_sram_blocks; b++)
        for (u32 sl = 0; sl < nslices; sl++)
            for (u32 ch = 0; ch < z->channels; ch++)
                dev_init_wr_sram_blk(dev, sl, ch, b,
                                     NDM_SRAM_WR_START +
                                         b * p->sram_sector_size * NDM_SRAM_BLK_SECTORS);
    u32 usable = z->wr_sram_blocks;
    z->has_meta_blk = 0;
    z->meta_blk = -1;
    // With more than four blocks the last is kept out of the assignment, whether or not metadata
    // uses it. Of 8 blocks, 0 to 6 are handed out and block 7 becomes meta_blk if
    // enable_extra_sram is set.
    if (z->wr_sram_blocks > 4) {
        usable--;
        if (enable_extra_sram) {
            z->has_meta_blk = 1;
            z->meta_blk = (int)usable;
            FMM_INFO(dev->feature, "Extra WR Sram blk - %d found for metadata.\n", z->meta_blk);
        }
    }
    if ((rc = populate_scb_wr_sram_info(z, ls, usable))) return rc;

    for (u32 m = 0; m < z->num_mscbs; m++)
        if ((rc = init_one_mscb_state(z, ls, m))) return rc;
    if ((rc = zone_wrgrps_init(z, ls))) return rc;
    INIT_LIST_HEAD(&z->zone_list);
    spin_lock_init(&z->zone_list_lock);
    spin_lock_init(&z->cmd_ctx_lock);
    z->scratch_buf = static_cast<u8 *>(tsr_alloc_vmkp(92160));
    if (!z->scratch_buf) return -ENOMEM;
    z->caps = 0x4;
    if (p->flags & 0x4) z->caps |= 0x1;
    if (z->dual_plane) z->caps |= 0x60;
    if (z->dies == 2) z->caps |= 0x400;
    if (z->has_meta_blk) z->caps |= 0x800;
    char pool_name[32];
    snprintf(pool_name, sizeof(pool_name), "%s-sch-4K", z->name);
    // The buffers must satisfy both the PCIe packet size and the device's DMA alignment, so the
    // larger one is used.
    const u32 align = max_t(u32, p->pcie_pkt_size, p->dma_align);
    return ncx_dma_pool_create(dev->card ? dev->card->pdev : nullptr, 4096, align, 600, pool_name,
                               &z->dma_pool);
}

} // namespace ncxv3
