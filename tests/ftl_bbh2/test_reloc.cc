// The pieces of erase-block relocation on a hand-built instance: the
// candidates still mapped where they lie, one FTL block out of a write-block
// image, and the scrub that retires the erase block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bbh_fixture.h"
#include "btu_reloc.h"
#include "btu_trans.h"
#include "mem_flash.h"

namespace ncx_test
{
namespace
{

struct reloc_test : bbh_fixture {
    mem_flash flash;
    sb_flash_ops ops = flash.ops();

    void SetUp() override
    {
        bbh_fixture::SetUp();
        fi->flash = &ops;
        fi->bb_limit = fi->bb_warning_limit = ~0ull;
        for (u32 s = 0; s < fi->total_segs; s++)
            h.segs[s].hdr.type = SEG_TYPE_PASSIVE;
    }
    bbh_reloc_ctx *ctx() { return static_cast<bbh_reloc_ctx *>(bbh()->reloc); }
};

// Sources become candidates only while the map still points at them: a
// reserved key, a block remapped elsewhere or an unmapped one drops out;
// the survivors carry their segment's erase count and a reused context
// starts clean.
TEST_F(reloc_test, candidates_are_the_blocks_still_mapped_there)
{
    ASSERT_EQ(btu_trans_init(fi, nullptr), 0);
    bbh_reloc_ctx *c = relocate_get_init_ctx(fi, nullptr, fi->blks_per_eb);
    ASSERT_EQ(c, ctx());
    ASSERT_EQ(c->n, fi->blks_per_eb);
    const u32 eb = 2, f = pbn_of_eb(eb);
    h.segs[f >> fi->seg_shift].hdr.erase_count = 17;
    const struct {
        u32 ns;
        u64 lbn;
        u32 mapped_to; // 0: left unmapped
        bool kept;
    } src[] = {
        {0, 10, f + 0, true},  {0, (u64)-3, f + 1, false}, // a metadata-log key
        {0, 11, f + 9, false},                             // rewritten elsewhere since
        {0, 12, 0, false},                                 // deleted
        {0, 13, f + 4, true},
    };
    u32 i = 0;
    for (const auto &s : src) {
        c->src_ns[i] = s.ns;
        c->src_lbn[i] = s.lbn;
        c->src_pbn[i] = f + i;
        if (s.mapped_to && (s64)s.lbn >= 0) {
            ASSERT_EQ(btu_trans_write_map_pbn(fi, s.ns, s.lbn, s.mapped_to, 0, 0, 0), 0);
        }
        i++;
    }
    EXPECT_EQ(add_map_from_lbns(fi, c, i), 2);
    EXPECT_EQ(c->pbn[0], f);
    EXPECT_EQ(c->lbn[0], 10u);
    EXPECT_EQ(c->pbn[1], f + 4);
    EXPECT_EQ(c->lbn[1], 13u);
    EXPECT_EQ(c->ec[1], 17u);
    c = relocate_get_init_ctx(fi, c, 2);
    EXPECT_EQ(c->pbn[0], 0u);
    EXPECT_EQ(c->lbn[1], 0u);
    btu_trans_deinit(fi);
}

// Each cell of the block's row comes from its column and slot of the image;
// with a bad column the cells shift past it; a block whose cell the layout
// cannot place is an error, not a copy from a column nobody wrote.
TEST_F(reloc_test, block_out_of_a_write_block_image)
{
    std::vector<u8> img(fi->wb_size);
    for (size_t k = 0; k < img.size(); k++)
        img[k] = (u8)(k / 512 * 13 + k % 509);
    const u32 eb = 1, seg = pbn_of_eb(eb) >> fi->seg_shift, ebi = eb % fi->ebs_per_seg;
    wb_layout_object broken = *fi->wbl_bbr;
    for (u32 r = 0; r < broken.rows; r++)
        for (u32 k = 0; k < broken.row[r].cell_count; k++)
            broken.row[r].cell[k] = wbl_cell(wbl_cell_slot(broken.row[r].cell[k]), 7,
                                             wbl_cell_units(broken.row[r].cell[k]));
    const struct {
        const char *what;
        u32 bad_cols;
        wb_layout_object *bbr;
        int want;
    } cases[] = {
        {"no bad column", 0, fi->wbl_bbr, 0},
        {"column 0 bad", 0x1, fi->wbl_bbr, 0},
        {"cell past the good columns", 0x1, &broken, -EIO},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        h.segs[seg].hdr.eb_cols[ebi] = cs.bad_cols | (u32)__builtin_popcount(cs.bad_cols)
                                                         << SEG_EB_COLS_COUNT_SHIFT;
        fi->wbl_slot[1][1] = cs.bbr;
        const u32 pbn = pbn_of_eb(eb) + fi->blks_per_wb + 1; // row 1 of the second write block
        std::vector<u8> out(fi->blk_size, 0xEE);
        ASSERT_EQ(wbl_cp_pbn_from_wb_buf(fi, pbn, img.data(), out.data()), cs.want);
        if (cs.want) continue;
        wbl_eb_view v;
        const wb_layout_object *l = wbl_object_get(fi, pbn, 1, &v);
        ASSERT_NE(l, nullptr);
        u64 at = 0;
        const wbl_row &row = l->row[1];
        for (u32 k = 0; k < row.cell_count; k++) {
            const u32 cell = row.cell[k], n = wbl_cell_units(cell);
            u32 col = 0;
            for (u32 g = 0, seen = 0; g < l->columns; g++) {
                if (cs.bad_cols >> g & 1) continue;
                if (seen++ == wbl_cell_vcol(cell)) {
                    col = g;
                    break;
                }
            }
            EXPECT_NE(cs.bad_cols >> col & 1, 1u) << k;
            const u64 from = ((u64)col * n + (u64)l->columns * wbl_cell_slot(cell)) * 512;
            EXPECT_EQ(memcmp(out.data() + at, img.data() + from, (size_t)n * 512), 0) << k;
            at += (u64)n * 512;
        }
        EXPECT_EQ(at, fi->blk_size);
    }
    h.segs[seg].hdr.eb_cols[ebi] = 0;
    fi->wbl_slot[1][1] = fi->wbl_bbr;
}

// The scrub counts itself and marks every column of the erase block; a
// marking that fails makes the instance read-only and is the answer.
TEST_F(reloc_test, scrub_marks_the_whole_erase_block)
{
    const u32 eb = 3;
    const u64 off = (u64)eb * fi->eb_size;
    EXPECT_EQ(eb_scrub(fi, ctx(), eb), 0);
    ASSERT_EQ(flash.marked.size(), 1u);
    EXPECT_EQ(flash.marked[0].first, off);
    EXPECT_EQ(flash.marked[0].second, 0xFF);
    EXPECT_EQ(fi->err.scrub_fail, 1u);
    EXPECT_FALSE(btu_is_readonly(fi));
    flash.mark_rc[(u64)(eb + 1) * fi->eb_size] = -EIO;
    EXPECT_EQ(eb_scrub(fi, ctx(), eb + 1), -EIO);
    EXPECT_TRUE(btu_is_readonly(fi));
}

} // namespace
} // namespace ncx_test
