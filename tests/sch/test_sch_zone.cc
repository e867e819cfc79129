// Zone construction on described card geometries: the three ways of forming
// DUs, the static DU maps, the write-SRAM blocks and the layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "card/host.h"
#include "card/pci_card.h"
#include "common_fixture.h"
#include "plat/log.h"
#include "sch_services.h"
#include "sch_zone.h"
#include "tsr_malloc.h"

namespace
{
using namespace ncxv3;
using namespace ncx_test;

struct geometry {
    u32 controllers = 1;
    u32 slices = 12; // working, split evenly
    u32 channels = 4;
    u32 subchannels = 4;
    u32 wb = 16384;
    u32 sectors = 180;
    u32 dies = 1;
};

class zone_build : public common_module
{
  protected:
    void SetUp() override
    {
        common_module::SetUp();
        saved_dp_ = enable_dp;
        saved_extra_ = enable_extra_sram;
        // The zone's DMA pool maps its buffers for a device: a plain one.
        ASSERT_EQ(
            ncxcard::host_add(std::make_unique<ncxcard::bare_card>(ncxcard::bare_defaults(0x50))),
            0);
        card_ = new port_card();
        card_->pdev = ncxcard::host_card(0)->pdev();
        ASSERT_NE(card_->pdev, nullptr);
    }
    void TearDown() override
    {
        if (zone_.dev) cleanup_one_zone_state(&zone_);
        if (dev_) {
            kfree(dev_->wr_sram_table);
            delete dev_;
        }
        delete ls_;
        delete card_;
        card_ = nullptr;
        ncxcard::host_remove_all();
        dev_ = nullptr;
        ls_ = nullptr;
        zone_ = {};
        enable_dp = saved_dp_;
        enable_extra_sram = saved_extra_;
        common_module::TearDown();
    }

    int build(const geometry &g, const dumap_table *map = nullptr)
    {
        dev_ = new dev_instance();
        dev_->card = card_;
        nand_params *p = &dev_->params;
        p->wb_size = g.wb;
        p->eb_size = 4u << 20;
        p->eb_per_subchannel = 64;
        p->subchannels_per_channel = g.subchannels;
        p->channels_per_slice = g.channels;
        p->slice_mask = (1ull << g.slices) - 1;
        p->sram_sectors_per_channel = g.sectors;
        p->sram_sector_size = 528;
        p->pcie_pkt_size = 256;
        p->dma_align = 64;
        p->controllers = g.controllers;
        p->write_mode = g.dies;
        if (g.dies == 2) p->flags |= NAND_F_WOW;
        const u32 per = g.slices / g.controllers;
        for (u32 c = 0; c < g.controllers; c++)
            p->ctl[c].slice_mask = (1ull << per) - 1;
        for (u32 &m : p->cfi_slice_masks)
            m = (u32)p->slice_mask;
        dev_->wr_sram_table = static_cast<wr_sram_entry *>(
            kcalloc(NDM_WR_SRAM_ENTRIES, sizeof(wr_sram_entry), GFP_KERNEL));
        snprintf(dev_->name, sizeof(dev_->name), "a");
        dev_->slice_mask = (1u << g.slices) - 1;
        dev_->cols_per_du = 8;
        dev_->rps = 512;
        dev_->slice_bytes = (u64)p->eb_size * p->eb_per_subchannel * g.subchannels * g.channels;
        dev_->dumap = map;
        ls_ = new layout_scratch();
        ndm_fill_col_list(p, ls_);
        return init_one_zone_state(dev_, 0, &zone_, ls_);
    }

    // The blocks of (slice, channel) that the zone's columns took.
    std::set<u32> blocks_of(u32 du, u32 col) const
    {
        std::set<u32> s;
        s.insert(zone_.scbs[du].wr_sram_blk[col]);
        return s;
    }

    dev_instance *dev_ = nullptr;
    port_card *card_ = nullptr;
    zone_desc zone_{};
    layout_scratch *ls_ = nullptr;
    int saved_dp_ = 1, saved_extra_ = 1;
};

// The default card: column sets (4 channels, 12 slices, SRAM not ample),
// two write groups per set of two MSCBs each.
TEST_F(zone_build, column_sets_group_the_default_card)
{
    ASSERT_EQ(build({}), 0);
    EXPECT_EQ(zone_.num_dus, 24);
    EXPECT_EQ(zone_.num_mscbs, 24);
    EXPECT_EQ(zone_.num_wrgrps, 12);
    EXPECT_EQ(zone_.dual_plane, 1);
    EXPECT_EQ(zone_.caps, 0x4u | 0x60u | 0x800u);
    // DU d belongs to set d mod 6; subchannels go even first: 0, 2, 1, 3.
    const u32 subs[4] = {0, 2, 1, 3};
    for (u32 d = 0; d < 24; d++) {
        const scb_state &s = zone_.scbs[d];
        EXPECT_EQ(s.cols[0].subchannel, subs[d / 6]) << d;
        EXPECT_EQ(s.wrgrp_index, (d % 6) * 2 + subs[d / 6] / 2) << d;
        EXPECT_EQ(s.mscb->index, (d % 6) * 4 + subs[d / 6]) << d;
        std::set<u32> pos;
        for (u32 c = 0; c < 8; c++) {
            EXPECT_EQ(s.pos_to_col[s.cols[c].pos], c);
            pos.insert(s.cols[c].pos);
        }
        EXPECT_EQ(pos.size(), 8u) << d;
    }
    // A write group of exactly two MSCBs shares its block; the next group of
    // the set takes the blocks after the first's two planes.
    for (u32 c = 0; c < 8; c++) {
        EXPECT_EQ(zone_.scbs[0].wr_sram_blk[c], 0);
        EXPECT_EQ(zone_.scbs[12].wr_sram_blk[c], 0); // subchannel 1: the same group
    }
    EXPECT_EQ(zone_.scbs[6].wr_sram_blk[0], 2); // subchannel 2: the set's second group
    for (u32 g = 0; g < zone_.num_wrgrps; g++) {
        EXPECT_EQ(zone_.wrgrps[g].num_mscbs, 2u);
        EXPECT_EQ(zone_.wrgrps[g].num_dus, 2u);
        EXPECT_EQ(zone_.wrgrps[g].planes, 2);
    }
}

// Two controllers: the sets draw on them in turn, each set from one.
TEST_F(zone_build, column_sets_take_controllers_in_turn)
{
    ASSERT_EQ(build({.controllers = 2}), 0);
    ASSERT_EQ(zone_.num_dus, 24);
    for (u32 d = 0; d < 24; d++)
        for (u32 c = 0; c < 8; c++)
            EXPECT_EQ(zone_.scbs[d].cols[c].slice / 6, (d % 6) % 2) << d << "." << c;
}

// Write-SRAM blocks per column: the last of more than four is kept for
// metadata, or left unused without enable_extra_sram. A write page smaller
// than a block counts no block past the SRAM's end.
TEST_F(zone_build, write_sram_blocks_and_meta_block)
{
    struct row {
        u32 sectors;
        int extra;
        u32 blocks;
        u32 has_meta;
        int meta;
        u32 wb = 16384;
        int dp = 1;
    };
    const row rows[] = {{141, 1, 4, 0, -1},
                        {180, 1, 5, 1, 4},
                        {180, 0, 5, 0, -1},
                        {180, 1, 5, 1, 4, 8192, 0},
                        {141, 1, 4, 0, -1, 4096, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.sectors * 10 + r.extra + r.wb * 1000);
        enable_extra_sram = r.extra;
        enable_dp = r.dp;
        ASSERT_EQ(build({.wb = r.wb, .sectors = r.sectors}), 0);
        EXPECT_EQ(zone_.wr_sram_blocks, r.blocks);
        EXPECT_EQ(zone_.has_meta_blk, r.has_meta);
        EXPECT_EQ(zone_.meta_blk, r.meta);
        EXPECT_EQ(!!(zone_.caps & 0x800), !!r.has_meta);
        for (u32 d = 0; d < zone_.num_dus; d++)
            for (u32 c = 0; c < 8; c++)
                EXPECT_LT(zone_.scbs[d].wr_sram_blk[c] + 1u, r.blocks - (r.blocks > 4) + 1u);
        // Block b of every slice and channel starts 30 sectors after b - 1.
        const wr_sram_entry &e = dev_->wr_sram_table[wr_sram_index(11, 3, r.blocks - 1)];
        EXPECT_EQ(e.off_sectors, 30 + 30 * (r.blocks - 1));
        TearDown();
        SetUp();
    }
}

TEST_F(zone_build, insufficient_sram_fails_with_enomem)
{
    plat::log_capture log;
    // 16 KB dual plane and four read areas need 41,216 bytes.
    EXPECT_EQ(build({.sectors = 77}), -ENOMEM);
    EXPECT_TRUE(log.contains(
        "SCH Init failed due to insufficient SRAM(Bytes needed=41216 Bytes avail=40656)."));
}

// The ways that refuse a card, each with its reason.
TEST_F(zone_build, refused_geometries)
{
    struct row {
        const char *what;
        geometry g;
        int dp;
        int rc;
        const char *line; // or null
    };
    const row rows[] = {
        // 6 slices x 3 channels is no multiple of 8.
        {"cols",
         {.slices = 6, .channels = 3, .sectors = 130},
         1,
         -EINVAL,
         "CB needs channels to be a factor of bi(8), but found 18 chs"},
        // Three write groups for two subchannels.
        {"G>S",
         {.slices = 12, .channels = 4, .subchannels = 2, .sectors = 102, .dies = 2},
         0,
         -EINVAL,
         nullptr},
        // One write group for four MSCBs over a single block: two share it,
        // the third finds none.
        {"pairwise",
         {.slices = 12, .channels = 4, .sectors = 48},
         0,
         -EINVAL,
         "No free WR Sram blk found."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        enable_dp = r.dp;
        plat::log_capture log;
        EXPECT_EQ(build(r.g), r.rc);
        if (r.line) {
            EXPECT_TRUE(log.contains(r.line));
        }
        TearDown();
        SetUp();
    }
}

TEST_F(zone_build, ample_sram_makes_each_du_its_own_group)
{
    enable_dp = 0; // one block per group: as many as the SRAM holds
    ASSERT_EQ(build({.slices = 4, .wb = 4096}), 0);
    EXPECT_EQ(zone_.num_dus, 8);
    EXPECT_EQ(zone_.num_mscbs, 8);
    EXPECT_EQ(zone_.num_wrgrps, 8);
    EXPECT_EQ(zone_.wr_sram_blocks, 5u); // as many as the SRAM holds
    EXPECT_EQ(zone_.meta_blk, 4);
    // Subchannel outermost, then channel, slice innermost.
    const scb_state &d1 = zone_.scbs[1];
    EXPECT_EQ(d1.cols[0].channel, 2u);
    EXPECT_EQ(d1.cols[3].slice, 3u);
    EXPECT_EQ(d1.cols[4].channel, 3u);
    EXPECT_EQ(zone_.scbs[2].cols[0].subchannel, 1u);
    EXPECT_EQ(d1.cols[5].col_id, (3u << 4) | (1u << 6));
    EXPECT_EQ(d1.cols[5].pos, (1u << 4) | 0xCu);
}

// A 4-channel write-on-write card of 6 slices matches the 24-package map.
TEST_F(zone_build, static_map_builds_its_dus_and_groups)
{
    const dumap_table *t = ndm_dumap(3);
    ASSERT_STREQ(t->name, "24pkg_sl6_bi8_dp_wow");
    ASSERT_EQ(build({.slices = 6, .dies = 2}, t), 0);
    EXPECT_EQ(zone_.num_dus, 24);
    EXPECT_EQ(zone_.num_wrgrps, 6);
    EXPECT_EQ(zone_.num_mscbs, 12); // die pairs share theirs
    EXPECT_EQ(zone_.caps & 0x400, 0x400u);
    EXPECT_EQ(zone_.scbs[0].mscb, zone_.scbs[6].mscb);
    for (u32 g = 0; g < 6; g++) {
        EXPECT_EQ(zone_.wrgrps[g].num_dus, 4u);
        EXPECT_EQ(zone_.wrgrps[g].num_mscbs, 2u);
        EXPECT_EQ(zone_.wrgrps[g].dus[1]->du_index, g + 6);
    }
}

TEST_F(zone_build, static_map_of_another_du_count_is_refused)
{
    plat::log_capture log;
    EXPECT_EQ(build({.slices = 12, .dies = 2}, ndm_dumap(3)), -EINVAL);
    bool plain = false;
    for (const auto &l : log.lines())
        plain |= l.text == "ERROR!!Num dus in map table and zone info are different";
    EXPECT_TRUE(plain);
}

TEST(sch_dumap, tables_as_built_from_their_runs)
{
    struct row {
        unsigned i;
        const char *name;
        u32 major, channels, dp, wow, dus, wrgrps;
    };
    const row rows[] = {{0, "18pkg_sl6_bi8_dp_wrg4", 1, 3, 1, 0, 9, 4},
                        {1, "18pkg_sl6_bi8_dp_wow_wrg4", 1, 3, 1, 1, 18, 4},
                        {2, "18pkg_sl6_bi8_wow", 2, 3, 0, 1, 18, 9},
                        {3, "24pkg_sl6_bi8_dp_wow", 4, 4, 1, 1, 24, 6}};
    for (const row &r : rows) {
        const dumap_table *t = ndm_dumap(r.i);
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(t->name, r.name);
        EXPECT_EQ(t->major, r.major);
        EXPECT_EQ(t->channels, r.channels);
        EXPECT_EQ(t->dual_plane, r.dp);
        EXPECT_EQ(t->wow, r.wow);
        EXPECT_EQ(t->num_dus, r.dus);
        EXPECT_EQ(t->num_wrgrps, r.wrgrps);
        // Every column of the map once.
        std::set<std::tuple<u32, u32, u32, u32>> seen;
        for (u32 d = 0; d < t->num_dus; d++)
            for (u32 c = 0; c < 8; c++) {
                const dumap_col &k = t->du[d][c];
                seen.insert({k.slice, k.channel, k.subchannel, k.die});
            }
        EXPECT_EQ(seen.size(), (size_t)t->num_dus * 8);
    }
    // DU 3 of the first map: channel 2 of subchannel 0, then slices 0 and 1
    // of channel 2 of subchannel 3.
    const dumap_table *t = ndm_dumap(0);
    EXPECT_EQ(t->du[3][5].slice, 5u);
    EXPECT_EQ(t->du[3][6].subchannel, 3u);
    EXPECT_EQ(t->du[3][7].slice, 1u);
    EXPECT_EQ(t->du[8][6].slice, 4u);
    EXPECT_EQ(t->wrgrp_cnt[3], 3u);
    EXPECT_EQ(ndm_dumap(1)->wrgrp_cnt[3], 6u);
    EXPECT_EQ(ndm_dumap(1)->du[12][0].die, 1u);
    EXPECT_EQ(ndm_dumap(2)->wrgrp_du[4][1], 13u);
    // The 24-package map: runs (0,0), (2,0), (0,1), ... over channels 0-3.
    EXPECT_EQ(ndm_dumap(3)->du[3][0].subchannel, 2u);
    EXPECT_EQ(ndm_dumap(3)->du[6][0].die, 1u);
    EXPECT_EQ(ndm_dumap(3)->du[0][7].channel, 1u);
}

TEST_F(zone_build, layouts)
{
    ASSERT_EQ(build({}), 0);
    const layout_table *rot = zone_.layout->tables[0];
    const layout_table *nop = zone_.layout->tables[1];
    ASSERT_EQ(rot->n_entries, 32u * 8);
    EXPECT_EQ(rot->type, 0x0A);
    EXPECT_EQ(nop->type, 0xD0);
    EXPECT_EQ(rot->rows, 0u); // cleared once built
    for (u64 i = 0; i < rot->n_entries; i++) {
        const layout_entry &e = rot->entries[i];
        EXPECT_EQ(e.par_col, e.stripe % 8) << i;
        EXPECT_NE(e.col, e.par_col) << i;
        EXPECT_EQ(e.row, i / 8) << i;
        EXPECT_EQ(e.ff, 0xFF);
        EXPECT_EQ(e.rps, 512);
        const layout_entry &n = nop->entries[i];
        EXPECT_EQ(n.par_col, 8);
        EXPECT_EQ(n.col, i % 8);
        EXPECT_EQ(n.stripe, i / 8);
    }
    // Stripe 0 skips column 0, stripe 1 column 1.
    EXPECT_EQ(rot->entries[0].col, 1);
    EXPECT_EQ(rot->entries[7].stripe, 1);
    EXPECT_EQ(rot->entries[7].col, 0);
    EXPECT_EQ(rot->entries[8].col, 2);
    EXPECT_EQ(get_par_col_for_row(&zone_, NDM_LAYOUT_FIXED_PARITY, 3), 5u);
    EXPECT_EQ(get_par_col_for_row(&zone_, 0x123, 3), 0u);
}

} // namespace
