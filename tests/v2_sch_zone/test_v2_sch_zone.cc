// The second generation's zone layout (DU maps, write groups, SRAM slots,
// block-number conversion), the division of meta tags into pools and the
// zone information calls: on card figures of chosen shapes, and on the
// second-generation card model.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plat/dma.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "sch_ops.h"
#include "sch_state.h"
#include "sch_zone.h"
#include "spscq.h"
#include "v2_sched_card.h"

namespace
{
using namespace ncxv2;

// A card of `dbs` daughter boards (board d: slices 2d, 2d + 1), every
// chip working.
zone_card card_of(u32 dbs, u32 channels, u32 nctrlrs = 1)
{
    zone_card c{};
    c.flags = 0;
    c.write_page_size = 4096;
    c.erase_block_size = 1u << 20;
    c.eb_per_schan = 4096;
    c.subchannels = 4;
    c.channels = channels;
    c.slice_size = (u64)c.erase_block_size * c.eb_per_schan * c.subchannels * channels;
    c.sram_block_size = 512;
    c.sram_blocks_per_channel = 64;
    c.reserved_sectors = 1;
    c.is_v2 = 1;
    c.du_ways = 1;
    c.ndbs = dbs;
    for (u32 d = 0; d < dbs; d++) {
        c.db_slices[d][0] = 2 * d;
        c.db_slices[d][1] = 2 * d + 1;
    }
    c.nctrlrs = nctrlrs;
    const u32 per = dbs / nctrlrs;
    for (u32 k = 0; k < nctrlrs; k++) {
        c.ctl[k].db_mask = ((1ull << per) - 1) << (k * per);
        c.ctl[k].first_db = k * per;
        c.ctl[k].mtags = 512;
    }
    for (auto &ch : c.good_slices)
        for (auto &s : ch)
            s = (1ull << (2 * dbs)) - 1;
    c.stags_per_mtag = 8;
    c.rd_align = 128;
    c.wr_align = 64;
    return c;
}

zone_fmt fmt_of(const zone_card &c, u32 bi = 8, u32 rps = 1024)
{
    return {bi, rps, (1ull << (2 * c.ndbs)) - 1, 0, 1, 1};
}

// One zone built from a card: the map on the heap (it is large). Zones
// alive at once get drives "a", "b", ... so their features differ.
struct built {
    static inline int alive = 0;
    sch_zone z{};
    std::unique_ptr<dumap_zone> map = std::make_unique<dumap_zone>();
    dumap_chan chans[ZN_MAX_CHAN_ENTRIES];
    char drive[2] = {(char)('a' + alive), 0};
    int rc = 0;
    built(const zone_card &c, const zone_fmt &f, const mapping_row_map *row = nullptr)
    {
        alive++;
        const u32 n = zone_build_chan_entries(&c, chans);
        rc = zone_layout_init(&z, &c, 0, 0, drive, &f, row, chans, n, map.get());
    }
    ~built()
    {
        zone_layout_cleanup(&z);
        alive--;
    }
};

class v2_zone : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { sch_module_init(); }
    void TearDown() override
    {
        eb_per_schan = 0;
        start_eb = 0;
    }
};

TEST_F(v2_zone, ComputedMapTakesEveryChannelOnceAndOrdersSubchannels)
{
    const zone_card c = card_of(4, 4);
    built b(c, fmt_of(c));
    ASSERT_EQ(b.rc, 0);
    const dumap_zone &m = *b.map;
    EXPECT_EQ(b.z.ndus, 16);
    EXPECT_EQ(m.nmcbs, 4u);
    EXPECT_EQ(m.subch_per_mcb, 4u);
    EXPECT_EQ(b.z.nmscbs, 16u);
    EXPECT_EQ(b.z.nwrgrps, 16u); // six slots, four subchannels: one MSCB a group
    std::set<std::pair<u32, u32>> seen;
    for (u32 t = 0; t < m.nmcbs; t++) {
        ASSERT_EQ(m.mcb[t].ncols, 4u);
        EXPECT_EQ(hweight64(m.mcb[t].db_map), 4u) << t; // four boards on the first pass
        for (u32 k = 0; k < 4; k++)
            EXPECT_TRUE(seen.insert({m.mcb[t].col[k].db, m.mcb[t].col[k].channel}).second);
    }
    // DU k: MCB k mod 4, subchannel from the order 0, 2, 1, 3.
    const u32 order[4] = {0, 2, 1, 3};
    for (u32 k = 0; k < 16; k++) {
        EXPECT_EQ(m.du[k].col[0].subchannel, order[k / 4]) << k;
        EXPECT_EQ(m.du[k].col[0].msl, m.mcb[k % 4].col[0].db) << k;
        EXPECT_EQ(m.du[k].wrgrp, (k % 4) * 4 + order[k / 4]) << k;
    }
    u32 o8[8];
    zone_subch_order(8, o8);
    EXPECT_EQ(std::vector<u32>(o8, o8 + 8), (std::vector<u32>{0, 2, 4, 6, 1, 3, 5, 7}));
}

TEST_F(v2_zone, ZoneSetUpRefusals)
{
    struct {
        const char *what;
        u32 dbs, channels, bi, blocks;
        int rc;
        const char *msg;
    } cases[] = {
        {"six metachannels, mbi 4", 2, 3, 8, 64, -EINVAL,
         "MCB needs metachannels to be a factor of mbi(4), but found 6 mchs"},
        {"four metachannels, mbi 4", 1, 4, 8, 64, 0, nullptr},
        {"SRAM short", 4, 4, 8, 23, -ENOMEM,
         "SCH Init failed due to insufficient SRAM(Bytes needed=12288 Bytes avail=11776)."},
        {"SRAM just enough", 4, 4, 8, 24, 0, nullptr},
    };
    for (const auto &k : cases) {
        zone_card c = card_of(k.dbs, k.channels);
        c.sram_blocks_per_channel = k.blocks;
        plat::log_capture log;
        built b(c, fmt_of(c, k.bi));
        EXPECT_EQ(b.rc, k.rc) << k.what;
        if (k.msg) {
            EXPECT_TRUE(log.contains(k.msg)) << k.what;
        }
        if (k.rc) {
            EXPECT_EQ(b.z.l2p, nullptr) << k.what;
        }
    }
    zone_card c = card_of(4, 4);
    zone_fmt f = fmt_of(c);
    f.slice_mask = 0;
    plat::log_capture log;
    built b(c, f);
    EXPECT_EQ(b.rc, -EINVAL);
    EXPECT_TRUE(log.contains("Invalid slicemask, zone slicemask=0x0, zone bi=8"));
}

TEST_F(v2_zone, StaticMapGivesEighteenDusInSixGroups)
{
    zone_card c = card_of(6, 3, 2);
    built b(c, fmt_of(c), static_map_18pkg());
    ASSERT_EQ(b.rc, 0);
    const dumap_zone &m = *b.map;
    EXPECT_EQ(b.z.ndus, 18);
    EXPECT_EQ(b.z.nwrgrps, 6u);
    EXPECT_EQ(b.z.nmscbs, 18u);
    for (u32 g = 0; g < 6; g++) {
        EXPECT_EQ(m.wrgrp[g].ndus, 3u);
        EXPECT_EQ(m.wrgrp[g].nmscbs, 3u);
        EXPECT_EQ(m.wrgrp[g].ctl, (s32)(g % 2)) << g; // boards 3-5 are the second controller's
    }
    EXPECT_EQ(m.du[7].wrgrp, 1u);
    EXPECT_EQ(m.du[1].ctl, 1);
    EXPECT_EQ(m.du[1].col[0].msl_in_ctl, 0u);
    EXPECT_EQ(m.du[1].col[2].msl, 5u);
    // Groups of three DUs on three channels take distinct slots of a
    // (metaslice, channel): DU 0 uses (0, 0) twice, DU 6 once.
    EXPECT_EQ(m.du[0].col[0].wr_sram_blk, 0u);
    EXPECT_EQ(m.du[0].col[3].wr_sram_blk, 1u);
    EXPECT_EQ(m.du[6].col[0].wr_sram_blk, 2u);

    mapping_row_map *row = new mapping_row_map(*static_map_18pkg());
    row->wrgrp_ndus[0][0] = 5;
    {
        plat::log_capture log;
        built bad(c, fmt_of(c), row);
        EXPECT_EQ(bad.rc, -EINVAL);
        EXPECT_TRUE(
            log.contains("Static dumap table has invalid number of DUs(wrgnum=0, cnt=5, max=4)"));
    }
    *row = *static_map_18pkg();
    row->du[0][4][0].msl = 7;
    {
        plat::log_capture log;
        built bad(c, fmt_of(c), row);
        EXPECT_EQ(bad.rc, -EINVAL);
        EXPECT_TRUE(log.contains("Invalid msl 7 in static table."));
    }
    delete row;
}

TEST_F(v2_zone, WriteSramSlotsRunOut)
{
    // One slot per (metaslice, channel): DU 0's second column on (0, 0)
    // finds none.
    zone_card c = card_of(6, 3, 2);
    c.sram_blocks_per_channel = 24; // 12288 - 8192 read SRAM: one page
    {
        plat::log_capture log;
        built b(c, fmt_of(c), static_map_18pkg());
        EXPECT_EQ(b.rc, -EINVAL);
        EXPECT_TRUE(log.contains("No free WR Sram blk found."));
    }
    c.sram_blocks_per_channel = 32; // two pages
    built b(c, fmt_of(c), static_map_18pkg());
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.z.wr_sram_slots, 2u);
    // Two-slot runs on a card that doubles its write buffers.
    zone_card d = card_of(4, 4);
    d.dp = 1;
    built b2(d, fmt_of(d));
    ASSERT_EQ(b2.rc, 0);
    for (u32 k = 0; k < (u32)b2.z.ndus; k++)
        EXPECT_EQ(b2.map->du[k].col[0].wr_sram_blk % 2, 0u) << k;
}

// The card's write-SRAM blocks a zone lays out: on every channel of each
// of its boards, one write page a slot from the end of the read SRAM (from 0
// on v2 controllers, the read SRAM behind), never over the read SRAM, and
// nothing of the boards and channels the zone lacks.
TEST_F(v2_zone, WriteSramBlocksOfEachBoardAndChannel)
{
    struct {
        const char *what;
        int v2;
        u32 dbs, channels, bi, rps, wp, blocks;
        u64 slices;
        u32 base, pages, made;
    } cases[] = {
        {"v2, four boards", 1, 4, 4, 8, 1024, 4096, 64, 0xff, 0, 6, 6},
        {"older, four boards", 0, 4, 4, 8, 1024, 4096, 64, 0xff, 8192, 6, 6},
        {"older, boards 0 1 3, three channels", 0, 4, 3, 2, 2048, 8192, 80, 0xcf, 8192, 4, 4},
        {"v2, boards 0 2, three channels", 1, 4, 3, 4, 512, 4096, 48, 0x33, 0, 5, 5},
        {"older, read SRAM rounded to a page", 0, 2, 4, 8, 512, 8192, 80, 0xf, 8192, 4, 4},
        {"v2, more pages than the table holds", 1, 2, 4, 8, 512, 2048, 80, 0xf, 0, 18, 6},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        zone_card c = card_of(k.dbs, k.channels);
        c.is_v2 = k.v2;
        c.write_page_size = k.wp;
        c.sram_blocks_per_channel = k.blocks;
        zone_fmt f = fmt_of(c, k.bi, k.rps);
        f.slice_mask = k.slices;
        built b(c, f);
        ASSERT_EQ(b.rc, 0);
        ASSERT_EQ(b.z.wr_sram_slots, k.pages);
        auto st = std::make_unique<sch_dev_state>();
        st->card = &c;
        memset(st->sram_tbl, 0xab, sizeof(st->sram_tbl));
        zone_init_wr_sram_blks(st.get(), &b.z);
        for (u32 d = 0; d < WR_SRAM_DBS; d++)
            for (u32 ch = 0; ch < WR_SRAM_CHANS; ch++)
                for (u32 p = 0; p < WR_SRAM_SLOTS; p++) {
                    const wr_sram_slot &e = st->sram_tbl[(d * 4 + ch) * 6 + p];
                    if (!(k.slices >> (2 * d) & 3) || ch >= k.channels || p >= k.made) {
                        EXPECT_EQ(e.state, 0xababababu) << d << " " << ch << " " << p;
                        continue;
                    }
                    EXPECT_EQ(e.state, WR_SRAM_IDLE);
                    EXPECT_EQ(e.du, WR_SRAM_NO_DU);
                    EXPECT_EQ(e.op, 10u);
                    EXPECT_EQ(e.addr, k.base + p * k.wp) << d << " " << ch << " " << p;
                    EXPECT_EQ(e.page, e.addr / 512);
                }
        // The read SRAM of every column lies apart from the write blocks,
        // inside the channel's SRAM, its pages in the same 512-byte unit.
        const u32 avail = 512 * k.blocks, wr_end = k.base + k.pages * k.wp;
        const u32 unit = k.rps;
        for (u32 q = 0; q < b.z.nmscbs; q++)
            for (s32 col = 0; col < b.z.mbi; col++)
                for (u32 h = 0; h < (b.z.mscb[q].rd_sram_overlap ? 2u : 1u); h++) {
                    const u32 off = b.z.mscb[q].rd_sram_off[col][h];
                    EXPECT_TRUE(off + unit <= k.base || off >= wr_end) << off;
                    EXPECT_LE(off + unit, avail);
                    EXPECT_EQ(b.z.mscb[q].rd_sram_page[col][h], off / 512);
                }
        EXPECT_LE(wr_end, avail);
    }
}

// Zones of one card lay out their own boards, each behind its own read SRAM.
TEST_F(v2_zone, WriteSramBlocksOfTwoZones)
{
    zone_card c = card_of(4, 4);
    c.is_v2 = 0;
    zone_fmt fa = fmt_of(c, 8, 1024), fb = fmt_of(c, 8, 512);
    fa.slice_mask = 0x0f;
    fb.slice_mask = 0xf0;
    built a(c, fa), b(c, fb);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(b.rc, 0);
    auto st = std::make_unique<sch_dev_state>();
    st->card = &c;
    zone_init_wr_sram_blks(st.get(), &a.z);
    zone_init_wr_sram_blks(st.get(), &b.z);
    EXPECT_EQ(st->sram_tbl[(1 * 4 + 3) * 6 + 1].addr, 8192u + 4096u); // zone a, board 1
    EXPECT_EQ(st->sram_tbl[(2 * 4 + 0) * 6 + 1].addr, 4096u + 4096u); // zone b, board 2
    EXPECT_EQ(st->sram_tbl[(3 * 4 + 3) * 6 + 6 - 1].addr, 4096u + 5 * 4096u);
    EXPECT_EQ(dev_init_wr_sram_blk(st.get(), 8, 0, 0, 0), -EINVAL);
    EXPECT_EQ(dev_init_wr_sram_blk(st.get(), 0, 4, 0, 0), -EINVAL);
    EXPECT_EQ(dev_init_wr_sram_blk(st.get(), 0, 0, 6, 0), -EINVAL);
    EXPECT_EQ(dev_init_wr_sram_blk(st.get(), 7, 3, 5, 1024), 0);
    EXPECT_EQ(st->sram_tbl[WR_SRAM_ENTRIES - 1].page, 2u);
}

TEST_F(v2_zone, ReadSramSlotsPerColumn)
{
    struct {
        u32 rps;
        int overlap;
        u32 per_sch;
    } cases[] = {{1024, 1, 2048}, {512, 1, 1024}, {2048, 0, 2048}};
    for (const auto &k : cases) {
        zone_card c = card_of(4, 4);
        c.write_page_size = 8192;
        c.sram_blocks_per_channel = 96;
        built b(c, fmt_of(c, 8, k.rps));
        ASSERT_EQ(b.rc, 0) << k.rps;
        EXPECT_EQ(get_rd_sram_per_sch(&b.z), k.per_sch);
        // A v2 controller's read SRAM lies behind its write SRAM.
        const u32 base = 96 * 512 - 4 * k.per_sch;
        for (u32 q = 0; q < b.z.nmscbs; q++) {
            const zone_mscb_state &ms = b.z.mscb[q];
            const u32 sc = b.map->du[ms.du[0]].col[0].subchannel;
            EXPECT_EQ(ms.rd_sram_overlap, k.overlap);
            EXPECT_EQ(ms.rd_sram_off[0][0], base + sc * k.per_sch);
            EXPECT_EQ(ms.rd_sram_off[0][1], k.overlap ? base + sc * k.per_sch + k.rps : 0u);
        }
    }
}

// Where the read units of a write page beyond its data sectors lie: the
// first r spread over the slots, the last m take each slot's count.
TEST_F(v2_zone, ReadUnitTable)
{
    const struct {
        u32 bi, rps, reserved;
        int rc;
        u32 n, m;
        std::vector<std::pair<u32, u32>> units; // {a, b}
        std::vector<u32> ctr;
    } cases[] = {
        {8, 512, 3, 0, 3, 1, {{8192, 0}, {8208, 4096}, {9216, 8192}}, {2, 0, 0, 0}},
        {4,
         512,
         6,
         0,
         6,
         2,
         {{8192, 0}, {8208, 2048}, {9216, 4096}, {10240, 6144}, {9232, 8192}, {10256, 10240}},
         {3, 1, 0, 0}},
        // A read page of 1024 bytes leaves no unit beyond the data (the
        // count would go below 0 and wrap as a byte).
        {8, 1024, 1, 0, 0, 0, {}, {0, 0, 0, 0}},
        // One-column DUs: every one of the four slot counters in use.
        {2, 512, 8, 0, 8, 4, {}, {1, 1, 1, 1}},
    };
    for (const auto &k : cases) {
        zone_card c = card_of(2, 4);
        c.reserved_sectors = k.reserved;
        built b(c, fmt_of(c, k.bi, k.rps));
        ASSERT_EQ(b.rc, k.rc) << k.bi << " " << k.reserved;
        EXPECT_EQ(b.z.ru_n, k.n) << k.bi << " " << k.reserved;
        EXPECT_EQ(b.z.ru_m, k.m) << k.bi << " " << k.reserved;
        for (size_t i = 0; i < k.units.size(); i++) {
            EXPECT_EQ(b.z.ru[i].a, k.units[i].first) << k.bi << " " << i;
            EXPECT_EQ(b.z.ru[i].b, k.units[i].second) << k.bi << " " << i;
        }
        for (size_t i = 0; i < k.ctr.size(); i++)
            EXPECT_EQ(b.z.ru_ctr[i], k.ctr[i]) << k.bi << " " << i;
    }
    // Sixteen units on one-column DUs would need eight per slot.
    zone_card c = card_of(2, 4);
    c.write_page_size = 8192;
    c.reserved_sectors = 16;
    plat::log_capture log;
    built b(c, fmt_of(c, 2, 512));
    EXPECT_EQ(b.rc, -EINVAL);
    EXPECT_TRUE(log.contains("Zone layout exceeds its tables(read units=16"));
    EXPECT_EQ(b.z.dbg, nullptr);
    EXPECT_EQ(b.z.l2p, nullptr);
}

TEST_F(v2_zone, BlockNumberConversion)
{
    const zone_card c = card_of(4, 4);
    built b(c, fmt_of(c));
    ASSERT_EQ(b.rc, 0);
    const u64 du_size = c.slice_size / 4 / 4 * 8;
    EXPECT_EQ(b.z.size, 8 * c.slice_size);
    ndm_pbn p;
    const u64 last = (u64)(b.z.ndus - 1) * du_size + 3 * b.z.read_block_size + 100;
    ASSERT_EQ(lbn2pbn(&b.z, last, &p), 0);
    EXPECT_EQ(p.du, (u32)b.z.ndus - 1);
    EXPECT_EQ(p.RBN, 3u);
    EXPECT_EQ(p.rboff, 100u);
    EXPECT_EQ(p.unit, (u32)b.z.du_mscb[p.du]);
    u64 back = 0;
    ASSERT_EQ(pbn2lbn(&b.z, &p, &back), 0);
    EXPECT_EQ(back, last - 100);
    EXPECT_EQ(lbn2pbn(&b.z, (u64)b.z.ndus * du_size, &p), -EINVAL);
    {
        plat::log_capture log;
        EXPECT_EQ(ndm_get_ec_count(&b.z, (u64)b.z.ndus * du_size), -EINVAL);
        EXPECT_TRUE(log.contains("lbn2pbn failed on zone: a0 offset: " +
                                 std::to_string((u64)b.z.ndus * du_size) + " rc: -22."));
    }
    zone_pbn zp = {(u32)b.z.ndus, 0};
    EXPECT_EQ(zone_pbn2lbn(b.z.l2p, &zp, &back), -EINVAL);

    // A window of each subchannel's erase blocks.
    eb_per_schan = 64;
    start_eb = 16;
    built w(c, fmt_of(c));
    ASSERT_EQ(w.rc, 0);
    EXPECT_EQ(w.z.size, 8 * c.slice_size / 64);
    ASSERT_EQ(lbn2pbn(&w.z, 0, &p), 0);
    EXPECT_EQ(p.RBN, 16u << 10); // start_eb in read pages of an erase block
    struct {
        s64 eps, start;
        const char *msg;
    } bad[] = {
        {64, 4040,
         "(start_eb 4040 + eb_per_schan 64) exceeds the total eraseblocks in a subchannel "
         "(4096)"},
        {48, 0, "eb_per_schan 48 is not a power of 2"},
    };
    for (const auto &k : bad) {
        eb_per_schan = k.eps;
        start_eb = k.start;
        plat::log_capture log;
        built f(c, fmt_of(c));
        EXPECT_EQ(f.rc, -EINVAL) << k.msg;
        EXPECT_TRUE(log.contains(k.msg)) << k.msg;
    }
    lbn2pbn_params lp = {4, 1ull << 30, 3000, 0};
    l2p_state *s = nullptr;
    plat::log_capture log;
    EXPECT_EQ(lbn2pbn_init(&lp, &s, nullptr), -EINVAL);
    EXPECT_TRUE(log.contains("read block size of 3000 is not a power of 2."));
    lp = {4, 3ull << 30, 4096, 0};
    EXPECT_EQ(lbn2pbn_init(&lp, &s, nullptr), -EINVAL);
    EXPECT_TRUE(log.contains("DU size of 3221225472 is not a power of 2."));
}

TEST_F(v2_zone, LayoutsThatCannotBeBuilt)
{
    // Three channels: no column on a channel the card lacks.
    zone_card c = card_of(4, 3);
    built b(c, fmt_of(c));
    ASSERT_EQ(b.rc, 0);
    for (u32 t = 0; t < b.map->nmcbs; t++)
        for (u32 k = 0; k < b.map->mcb[t].ncols; k++)
            EXPECT_LT(b.map->mcb[t].col[k].channel, 3u);
    // More DUs than a zone holds.
    zone_card w = card_of(8, 4);
    w.subchannels = 8;
    w.sram_blocks_per_channel = 128;
    plat::log_capture log;
    built big(w, fmt_of(w, 2, 512));
    EXPECT_EQ(big.rc, -EINVAL);
    EXPECT_TRUE(log.contains("Zone layout exceeds its tables(dus=256"));
}

// The pools of a budget are contiguous, in build order, and add up.
void expect_contiguous(const tag_budget &t, const sch_zone &z)
{
    u16 next = 0;
    auto at = [&](const mtag_range &r) {
        if (!r.count) return;
        EXPECT_EQ(r.first, next);
        next = (u16)(next + r.count);
    };
    for (u32 g = 0; g < z.nwrgrps; g++) {
        const dumap_wrgrp &w = z.map->wrgrp[g];
        if (w.ctl != 0) continue;
        at(t.zone[0].wrgrp[g].fewr);
        for (u32 j = 0; j < w.nmscbs; j++) {
            const mscb_budget &m = t.zone[0].mscb[w.mscb[j]];
            for (const mtag_range *r :
                 {&m.fewr, &m.rd, &m.usr_rd, &m.er, &m.dwc_extra, &m.dwst, &m.bewr[0], &m.bewr[1]})
                at(*r);
        }
    }
    EXPECT_EQ(next, t.next_free[0]);
}

TEST_F(v2_zone, TagBudgetAtTheMinimum)
{
    // Static map, two controllers of nine MSCBs in three groups each; every
    // operation takes one mtag; groups of three on three channels have
    // their own front-end pools of two: 3 × 3 × 2 + 9 × 5 = 63.
    zone_card c = card_of(6, 3, 2);
    built b(c, fmt_of(c), static_map_18pkg());
    ASSERT_EQ(b.rc, 0);
    sch_zone *zones[] = {&b.z};
    auto t = std::make_unique<tag_budget>();
    c.ctl[0].mtags = c.ctl[1].mtags = 63;
    ASSERT_EQ(sch_tag_budget(&c, zones, 1, 2, t.get()), 0);
    EXPECT_EQ(t->next_free[0], 63);
    EXPECT_FALSE(t->zone[0].wrgrp[0].shared_fewr);
    EXPECT_EQ(t->zone[0].mscb[0].fewr.count, 2);
    expect_contiguous(*t, b.z);

    c.ctl[0].mtags = 62;
    plat::log_capture log;
    EXPECT_EQ(sch_tag_budget(&c, zones, 1, 2, t.get()), -ENOMEM);
    EXPECT_TRUE(log.contains(
        "SCH Init failed due to insuff meta-tags in controller 0 (mtags_avail=62 min_needed=63 "
        "device_units=9 wrgs=3 min_rd_mtags_per_mscb=1 min_usr_rd_mtags_per_mscb=1 "
        "min_er_mtags_per_mscb=1 min_fewr_mtags_per_wrg=2 min_bewr_mtags_per_mscb=1 "
        "min_dwst_alt_set_mtags_per_mscb=1)."));
}

TEST_F(v2_zone, TagBudgetRefusesAPoolBelowOneRequest)
{
    // Groups of three (own pools of 2) and two (a shared pool of 2) on three
    // channels: 6 + 2 + 5 x 5 = 33 mtags in all, but 33 / 5 = 6 a queue
    // block leaves a queue block of the first group no read mtag.
    zone_card c = card_of(2, 3);
    auto row = std::make_unique<mapping_row_map>();
    row->ndus[0] = 5;
    for (u32 j = 0; j < 5; j++) {
        const u32 ch = j % 3, sc = j / 3;
        row->du[0][j][0] = {0, ch, sc, 0};
        row->du[0][j][1] = {1, ch, sc, 0};
        row->du[0][j][2] = {0, ch, sc + 2, 0};
        row->du[0][j][3] = {1, ch, sc + 2, 0};
    }
    row->wrgrp[0][0][0] = 0;
    row->wrgrp[0][0][1] = 1;
    row->wrgrp[0][0][2] = 2;
    row->wrgrp_ndus[0][0] = 3;
    row->wrgrp[0][1][0] = 3;
    row->wrgrp[0][1][1] = 4;
    row->wrgrp_ndus[0][1] = 2;
    row->nwrgrps[0] = 2;
    built b(c, fmt_of(c), row.get());
    ASSERT_EQ(b.rc, 0);
    sch_zone *zones[] = {&b.z};
    auto t = std::make_unique<tag_budget>();
    c.ctl[0].mtags = 33;
    plat::log_capture log;
    EXPECT_EQ(sch_tag_budget(&c, zones, 1, 2, t.get()), -ENOMEM);
    EXPECT_TRUE(log.contains("(mtags_avail=33 min_needed=33 device_units=5 wrgs=2"));
    c.ctl[0].mtags = 40; // 8 a queue block
    ASSERT_EQ(sch_tag_budget(&c, zones, 1, 2, t.get()), 0);
    EXPECT_GE(t->zone[0].mscb[0].rd.count, 1);
    EXPECT_GE(t->zone[0].mscb[0].usr_rd.count, 1);
}

TEST_F(v2_zone, TagBudgetCapsAndSharedPools)
{
    zone_card c = card_of(6, 3, 2);
    built b(c, fmt_of(c), static_map_18pkg());
    ASSERT_EQ(b.rc, 0);
    sch_zone *zones[] = {&b.z};
    auto t = std::make_unique<tag_budget>();
    struct {
        int v2;
        u32 mtags;
        u16 rd, usr, fe, extra;
    } cases[] = {
        {1, 512, 8, 16, 26, 3}, // per MSCB 56: the extra DW-Commit pool takes 3
        {0, 512, 6, 2, 45, 0},
        {1, 2000, 8, 16, 56, 3}, // the front-end pool is capped
    };
    for (const auto &k : cases) {
        c.is_v2 = k.v2;
        c.ctl[0].mtags = c.ctl[1].mtags = k.mtags;
        ASSERT_EQ(sch_tag_budget(&c, zones, 1, 2, t.get()), 0) << k.mtags;
        const mscb_budget &m = t->zone[0].mscb[0];
        EXPECT_EQ(m.rd.count, k.rd) << k.mtags;
        EXPECT_EQ(m.usr_rd.count, k.usr) << k.mtags;
        EXPECT_EQ(m.fewr.count, k.fe) << k.mtags;
        EXPECT_EQ(m.dwc_extra.count, k.extra) << k.mtags;
        EXPECT_EQ(t->zone[0].wrgrp[0].has_dwcommit_extra, k.extra > 0);
        expect_contiguous(*t, b.z);
    }
    // Four channels, one write-SRAM page: groups of four MSCBs share one pool.
    zone_card d = card_of(4, 4);
    d.sram_blocks_per_channel = 24;
    built s(d, fmt_of(d));
    ASSERT_EQ(s.rc, 0);
    ASSERT_EQ(s.map->wrgrp[0].nmscbs, 4u);
    sch_zone *zs[] = {&s.z};
    ASSERT_EQ(sch_tag_budget(&d, zs, 1, 2, t.get()), 0);
    EXPECT_TRUE(t->zone[0].wrgrp[0].shared_fewr);
    EXPECT_EQ(t->zone[0].mscb[s.map->wrgrp[0].mscb[0]].fewr.count, 0);
    // 32 a queue block: 5 each after the others, 20 for four, 12 given to
    // their extra DW-Commit pools.
    EXPECT_EQ(t->zone[0].wrgrp[0].fewr.count, 8);
    expect_contiguous(*t, s.z);
}

TEST_F(v2_zone, SmallCalls)
{
    for (u32 p : {2u, 5u, 7u, 511u, 514u, 0u})
        EXPECT_EQ(ndm_is_eu_page(nullptr, p), 0) << p;
    for (u32 p : {6u, 10u, 14u, 506u, 510u})
        EXPECT_EQ(ndm_is_eu_page(nullptr, p), 1) << p;
    zone_power pw = {3000, 3000};
    ndm_rate_limit_set_perf_threshold(&pw, 50);
    EXPECT_EQ(pw.power_budget_cur, 1500u);
    ndm_rate_limit_set_perf_threshold(&pw, 100);
    EXPECT_EQ(pw.power_budget_cur, 3000u);
    sch_zone z{};
    EXPECT_EQ(ndm_set_zone_capability_mask(&z, 0x5), 0);
    EXPECT_EQ(z.user_cap_mask, 5u);
    int x = 0;
    ndm_register_poll_completion_callback(
        &z, [](void *a) { ++*(int *)a; }, &x);
    z.poll_fn(z.poll_arg);
    EXPECT_EQ(x, 1);
    ndm_unregister_poll_completion_callback(&z);
    EXPECT_EQ(z.poll_fn, nullptr);
    EXPECT_EQ(ndm_get_zone_params(nullptr, nullptr), -EINVAL);
}

u16 u16_at(const ndm_zone_params &p, u32 off)
{
    u16 v;
    memcpy(&v, p.raw + off, 2);
    return v;
}
u64 u64_at(const ndm_zone_params &p, u32 off)
{
    u64 v;
    memcpy(&v, p.raw + off, 8);
    return v;
}

TEST_F(v2_zone, ZoneParamsRecord)
{
    zone_card c = card_of(6, 3, 2);
    c.good_slices[1][3] &= ~(1ull << 1); // slice 1 (board 0) at channel 1, subchannel 3
    c.reconstruct_mask = 1ull << 2;      // board 1's first slice
    c.serial = "SN0042";
    plat::log_capture log;
    {
        // A zone that failed its checks is not reported as needing a new card.
        zone_fmt unchecked = fmt_of(c);
        unchecked.phys_ok = 0;
        built u(c, unchecked, static_map_18pkg());
        ASSERT_EQ(u.rc, 0);
        EXPECT_EQ(u.z.degraded, 1);
        EXPECT_FALSE(log.contains("(detail: z"));
    }
    built b(c, fmt_of(c), static_map_18pkg());
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.z.degraded, 1);
    EXPECT_TRUE(log.contains("SN SN0042: CRITICAL. Cannot access some flash chips (detail: za0). "
                             "Capture diagnostic information using ncx-diags utility. Then, "
                             "replace this card."));
    EXPECT_TRUE(log.contains("SN SN0042: CRITICAL. Cannot access some flash chips (detail: addr"));
    auto p = std::make_unique<ndm_zone_params>();
    memset(p->raw, 0xab, sizeof(p->raw));
    ASSERT_EQ(ndm_get_zone_params(&b.z, p.get()), 0);
    EXPECT_EQ(u64_at(*p, 0), (u64)(uintptr_t)&b.z);
    EXPECT_STREQ((const char *)p->raw + 8, "a0");
    EXPECT_EQ(u64_at(*p, 48), b.z.size);
    EXPECT_EQ(u64_at(*p, 72), b.z.read_block_size);
    EXPECT_EQ(u64_at(*p, 80), 4u);
    u32 ndus;
    memcpy(&ndus, p->raw + 100, 4);
    EXPECT_EQ(ndus, 18u);
    // DU 2: columns {0,1,0} {1,1,0} {2,1,0} {0,1,3}: its MSCB's first DU
    // is itself, lane 7 (column 3's second slice) is missing.
    EXPECT_EQ(u16_at(*p, 128 + 20), 1);
    EXPECT_EQ(u16_at(*p, 128 + 26), 1u << 7);
    // DU 0: board 1 is column 1, so lane 2 is to be rebuilt.
    EXPECT_EQ(u16_at(*p, 128 + 4), 1u << 2);
    EXPECT_EQ(u16_at(*p, 128 + 0), 0);
    EXPECT_EQ(u16_at(*p, 128 + 10 * 7 + 2), 1); // DU 7's write group
    // Past DU 17 nothing of the caller's memory is left behind.
    for (u32 off = 128 + 180; off < 2688; off++)
        ASSERT_EQ(p->raw[off], 0) << off;
}

// On the card model: its figures, the zone of all its slices.
class v2_zone_card : public ncx_test::v2_sched_card
{
};

TEST_F(v2_zone_card, ZoneOfTheCardAndItsBuffers)
{
    sch_module_init();
    zone_card c;
    zone_card_from_params(&np_, 4096 / 8, &c);
    EXPECT_EQ(c.channels, 4u);
    EXPECT_EQ(c.ndbs, 6u);
    EXPECT_EQ(c.is_v2, 1);
    zone_fmt f = {8, 1024, 0xfff, 0, 1, 1};
    built b(c, f);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.z.ndus, 24);
    EXPECT_EQ(b.z.nmscbs, 24u);
    EXPECT_EQ(b.z.degraded, 0);
    EXPECT_EQ(b.z.size, 12 * c.slice_size);
    EXPECT_EQ(b.z.data_sectors, 15);
    EXPECT_EQ(b.z.cap_mask & 4, 4u);
    EXPECT_EQ(b.z.esr_off, 0);
    for (mp_ctr &r : b.z.req_ctrs)
        EXPECT_NE(r.slots, nullptr);
    // The zone's own feature, with its ring of 256-byte lines.
    ASSERT_NE(b.z.dbg, nullptr);
    EXPECT_STREQ(b.z.dbg->name, "ncxscha0");
    EXPECT_EQ(b.z.dbg->id, 14);
    EXPECT_EQ(b.z.dbg->value, (int)(3 * c.drive + 1));
    EXPECT_EQ(b.z.dbg->rb_size, 2097152);
    EXPECT_EQ(b.z.dbg->rb_line, 256);
    {
        // A feature of that name already there; a ring that cannot be had.
        plat::log_capture log;
        ncxcommon::debugctrl *taken = nullptr;
        ASSERT_EQ(
            ncxcommon::fmmdebug_register_impl("ncxschb0", 14, -1, 0, &taken, FMM_REVISION, nullptr),
            0);
        {
            built dup(c, f);
            EXPECT_EQ(dup.rc, -EINVAL);
            EXPECT_EQ(dup.z.dbg, nullptr);
        }
        EXPECT_TRUE(
            log.contains("Failed to register FMMDBBG object for ncxschb0, zone 1, err=-22"));
        ncxcommon::fmmdebug_unregister(taken);
        plat::fault_arm("kmalloc", 1, 1); // the feature's record passes, its ring fails
        {
            built noring(c, f);
            EXPECT_EQ(noring.rc, -ENOMEM);
            EXPECT_EQ(noring.z.dbg, nullptr);
        }
        plat::fault_clear();
        EXPECT_TRUE(log.contains("failed while allocating 2097152 bytes for dbuf."));
        ncxcommon::debugctrl *gone = ncxcommon::fmmdebug_name_to_ctrl("ncxschb0");
        EXPECT_EQ(gone, nullptr);
        if (gone) atomic_dec(&gone->refcnt);
    }
    {
        // A failed allocation anywhere in the set-up leaves nothing.
        int rc = -1;
        for (int skip = 0; rc && skip < 1000; skip++) {
            plat::fault_arm("kmalloc", 1, skip);
            built f(c, zone_fmt{8, 1024, 0xfff, 0, 1, 1});
            plat::fault_clear();
            rc = f.rc;
            if (!rc) break;
            EXPECT_EQ(rc, -ENOMEM) << skip;
            EXPECT_EQ(f.z.l2p, nullptr) << skip;
            EXPECT_EQ(f.z.dbg, nullptr) << skip;
            for (mp_ctr &r : f.z.req_ctrs)
                EXPECT_EQ(r.slots, nullptr) << skip;
        }
        EXPECT_EQ(rc, 0);
    }
    {
        // The controllers refuse a read page size of 2048 on this family.
        plat::log_capture log;
        built bad(c, zone_fmt{8, 2048, 0xfff, 0, 1, 1});
        EXPECT_EQ(bad.rc, -EINVAL);
        EXPECT_TRUE(log.contains("Configuration of RPS value 2048 failed for zone 0."));
    }
    sch_zone *zones[] = {&b.z};
    auto t = std::make_unique<tag_budget>();
    ASSERT_EQ(sch_tag_budget(&c, zones, 1, 2, t.get()), 0);
    EXPECT_LE(t->next_free[0], 512);
    expect_contiguous(*t, b.z);
    ndm_pbn p;
    ASSERT_EQ(lbn2pbn(&b.z, b.z.size - 1, &p), 0);
    EXPECT_EQ(p.du, 23u);
    EXPECT_EQ(lbn2pbn(&b.z, b.z.size, &p), -EINVAL);

    // Host buffers mapped for the card, moved to the alignment when the
    // mapping is off it.
    const size_t live = plat::dma_live_mappings();
    pci_map_desc d{};
    ASSERT_EQ(ndm_alloc_pci_map(&b.z, pc_->pdev, 8192, &d), 0);
    EXPECT_EQ(d.slack, 0u);
    EXPECT_EQ(d.offset, 0u);
    EXPECT_EQ(d.dma % 128, 0u);
    ndm_free_pci_unmap(&b.z, pc_->pdev, 8192, &d);
    EXPECT_EQ(plat::dma_live_mappings(), live);
    plat::dma_set_misalign(32);
    ASSERT_EQ(ndm_alloc_pci_map(&b.z, pc_->pdev, 8192, &d), 0);
    plat::dma_set_misalign(0);
    EXPECT_EQ(d.slack, 128u);
    EXPECT_EQ(d.offset, 96u);
    EXPECT_EQ(d.dma % 128, 0u);
    memset(d.host, 0x5a, 8192); // the whole size lies inside the buffer
    ndm_free_pci_unmap(&b.z, pc_->pdev, 8192, &d);
    EXPECT_EQ(plat::dma_live_mappings(), live);
    EXPECT_TRUE(plat::dma_errors().empty());
}

// What the state holds for the issue and completion helpers: credit groups
// a column for every mtag a queue block may hold, write-order tables of a
// subchannel's erase blocks, each DU's read-before-DW buffer (a write block
// of every column and plane) with one recovery read a read block, where its
// columns lie; and that the helpers work on them.
void expect_helpers_records(sch_dev_state &s, const sch_zone &z, const zone_card &c)
{
    const u32 planes = c.dp ? 2 : 1;
    const u32 rbs_per_wb = (u32)(z.write_block_size / z.read_block_size);
    // The front-end writes of a whole write block: a row of one stag a
    // column for each of its read blocks.
    const u8 *op = s.budget->zone[0].op;
    const u32 one_row = (c.stags_per_mtag - 1 + (u32)z.mbi) / c.stags_per_mtag;
    EXPECT_EQ(op[OPM_NONDW_W], one_row * rbs_per_wb);
    EXPECT_EQ(op[OPM_DWWR_2W], 2 * one_row * rbs_per_wb);
    for (u32 k = 0; k < s.nmscbs; k++) {
        const sch_mscb_state &m = s.mscbs[k];
        const mscb_budget &bd = s.budget->zone[0].mscb[k];
        ASSERT_EQ(m.cgs_made, 1);
        EXPECT_EQ(m.cgs.groups_per_col, (u32)bd.rd.count + bd.usr_rd.count + bd.er.count +
                                            (m.extra_made ? bd.dwc_extra.count : 0) +
                                            bd.bewr[0].count);
        EXPECT_EQ(m.cgs.free_mask[3], (1ull << m.cgs.groups_per_col) - 1);
        ASSERT_EQ(m.wro.num_ebs, c.eb_per_schan);
        EXPECT_EQ(m.wro.last_wb[3][c.eb_per_schan - 1], -1);
        EXPECT_EQ(m.wro.last_blocked[3][c.eb_per_schan - 1], 0);
        EXPECT_EQ(m.stabilized_wb[c.eb_per_schan - 1], -1);
    }
    for (u32 i = 0; i < s.ndus; i++) {
        const sch_mdb_state &d = s.mdbs[i];
        EXPECT_EQ(d.rdbdw_buf.dma % c.rd_align, 0u);
        EXPECT_EQ(d.rdbdw.recov_buf, d.rdbdw_buf.host);
        EXPECT_EQ(d.rdbdw.recov_len, z.write_block_size * planes);
        ASSERT_EQ(d.nrecov, rbs_per_wb * planes);
        const msc_req &r = d.recov[d.nrecov - 1];
        EXPECT_EQ(r.op, (u32)MSC_REQ_OP_DW_RECOV_READ);
        EXPECT_EQ(r.sif, MSC_REQ_SI_FLAG_DEV_ADDR);
        EXPECT_EQ(r.length, z.read_block_size);
        EXPECT_EQ(r.data_map->bus, d.rdbdw_buf.dma);
        EXPECT_EQ(d.rdb_col[z.mbi - 1].wb, -1);
        const dumap_du &du = z.map->du[d.rec.du];
        for (s32 col = 0; col < z.mbi; col++) {
            EXPECT_EQ(d.blk.sram_base[col], du.col[col].wr_sram_blk);
            EXPECT_EQ(d.blk.db[col], du.col[col].msl);
            EXPECT_EQ(d.blk.chan[col], du.col[col].channel);
        }
        EXPECT_EQ(d.blk.sram_tbl, s.sram_tbl);
        EXPECT_EQ(d.blk.wlc, nullptr); // none until the zone's contexts are allocated
    }

    // Each DU column's write-SRAM block, as the helpers find it, is the one
    // the layout gave the column on its board and channel; DUs of different
    // write groups never share one.
    std::map<u32, u32> owner_grp; // entry -> write group
    for (u32 i = 0; i < s.ndus; i++) {
        sch_mdb_state &d = s.mdbs[i];
        const dumap_du &du = z.map->du[d.rec.du];
        msc_req w{};
        w.op = MSC_REQ_OP_DW_START;
        w.num_cols = (u8)z.mbi;
        for (s32 col = 0; col < z.mbi; col++)
            w.cols[col] = (u8)col;
        std::vector<wr_sram_slot> before(s.sram_tbl, s.sram_tbl + WR_SRAM_ENTRIES);
        ASSERT_EQ(set_busy_wr_sram_state_on_all_cols(&d.blk, &w, 1), 0) << i;
        std::set<u32> marked;
        for (u32 e = 0; e < WR_SRAM_ENTRIES; e++)
            if (s.sram_tbl[e].state != before[e].state) marked.insert(e);
        for (s32 col = 0; col < z.mbi; col++) {
            const dumap_col &cl = du.col[col];
            const u32 e = (cl.msl * 4 + cl.channel) * 6 + cl.wr_sram_blk;
            const wr_sram_slot &blk = s.sram_tbl[e];
            EXPECT_EQ(marked.count(e), 1u) << i << " " << col;
            EXPECT_EQ(blk.state, WR_SRAM_BUSY);
            EXPECT_EQ(blk.du, d.blk.du);
            EXPECT_EQ(blk.op, (u32)MSC_REQ_OP_DW_START);
            EXPECT_EQ(blk.addr, cl.wr_sram_blk * c.write_page_size);
            EXPECT_EQ(blk.page, blk.addr / 512);
            msc_req rd{};
            rd.rdbdw_mask = (u8)(1u << col);
            u64 a = 0;
            ASSERT_EQ(get_update_sram_for_fe_rd_slow(&d.blk, &rd, 64, (u32)col, &a), 0);
            EXPECT_EQ(a, blk.addr + 64u);
        }
        EXPECT_EQ(marked.size(), (size_t)z.mbi) << i;
        for (u32 e : marked) {
            const auto [it, fresh] = owner_grp.emplace(e, du.wrgrp);
            EXPECT_TRUE(fresh || it->second == du.wrgrp) << "entry " << e << " DU " << i;
        }
        ASSERT_EQ(set_idle_wr_sram_state_on_all_cols(&d.blk, &w, 1, WR_SRAM_IDLE), 0);
    }

    // The write order of the last erase block of a column: its first write
    // block passes, a skip is refused.
    const sch_zone_info &zi = s.zinfo[0];
    EXPECT_EQ(zi.num_cols, (u32)z.mbi);
    // A DW's user data: the write block's data read blocks.
    EXPECT_EQ(zi.dw_wbs[0], (u32)(z.data_write_block_size / z.read_block_size));
    EXPECT_LE(zi.dw_wbs[0], rbs_per_wb);
    sch_mscb_state &m = s.mscbs[0];
    msc_req req{};
    const s32 eb = (s32)(m.wro.num_ebs - 1) << zi.eb_shift;
    EXPECT_EQ(validate_update_wr_order_on_col(&zi, &m.wro, &req, eb, 1, 3), 0);
    {
        plat::log_capture log;
        EXPECT_EQ(validate_update_wr_order_on_col(&zi, &m.wro, &req, eb + (2 << zi.wb_shift), 1, 3),
                  -EINVAL);
        EXPECT_TRUE(log.contains("Out of order write received."));
    }
    // A front-end read alternates between the column's two read-SRAM slots.
    sch_mdb_state &d = *m.dus[0];
    u64 a0 = 0, a1 = 0;
    ASSERT_EQ(get_update_sram_for_fe_rd_slow(&d.blk, &req, 8, 1, &a0), 0);
    ASSERT_EQ(get_update_sram_for_fe_rd_slow(&d.blk, &req, 8, 1, &a1), 0);
    const zone_mscb_state &zm = z.mscb[0];
    EXPECT_EQ(a0, zm.rd_sram_off[1][0] + 8u);
    EXPECT_EQ(a1, zm.rd_sram_off[1][1] + 8u);
}

// The scheduler state over the card's zone: its pools are the division's
// ranges, its threads run, and it goes without a trace; a failure anywhere
// leaves nothing behind.
TEST_F(v2_zone_card, SchedulerStateBuildsAndReleases)
{
    sch_module_init();
    zone_card c;
    zone_card_from_params(&np_, 4096 / 8, &c);
    built b(c, zone_fmt{8, 1024, 0xfff, 0, 1, 1});
    ASSERT_EQ(b.rc, 0);
    sch_zone *zones[] = {&b.z};
    const size_t live = plat::dma_live_mappings();
    auto s = std::make_unique<sch_dev_state>();
    ASSERT_EQ(sch_dev_state_init(s.get(), &c, zones, 1, pc_->pdev, "a", nullptr, 0), 0);
    EXPECT_EQ(s->nmscbs, 24u);
    EXPECT_EQ(s->nwrgrps, 12u);
    EXPECT_NE(s->sch_thread.thread, nullptr);
    EXPECT_NE(s->comp_thread.thread, nullptr);
    EXPECT_STREQ(s->sch_thread.name, "ncxsch_scha");
    EXPECT_STREQ(s->comp_thread.name, "ncxsch_compa");
    EXPECT_EQ(s->compqs_made, (u32)SCH_COMPQS);
    // The completion state's counters exist and start from a reset.
    EXPECT_EQ(s->cst.nnodes, 1u);
    EXPECT_EQ(s->cst.g.marker, -1);
    ASSERT_NE(s->cst.grp.percpu, nullptr);
    EXPECT_EQ(s->cst.grp.count, SCH_CQ_GRP_CTRS);
    mp_ctr_grp_add(&s->cst.grp, SCH_CQ_GRP_CTRS - 1, 3);
    EXPECT_EQ(mp_ctr_grp_get_val(&s->cst.grp, SCH_CQ_GRP_CTRS - 1), 3u);
    EXPECT_EQ(s->ctl_comp[1].c16[7] + s->ctl_comp[1].c8[7], 0);
    // Each DU's statistics hold its own operation sets of the state's area.
    for (u32 i = 0; i < s->ndus; i++) {
        const sch_mdb_state &d = s->mdbs[i];
        ASSERT_EQ(d.rec.stats, &d.stats);
        ASSERT_NE(d.stats.ctrs, nullptr);
        EXPECT_EQ(mdb_op_set(&d.stats, 0), &s->op_area.sets[d.rec.global * SCH_OP_CLASSES]);
        EXPECT_EQ(mdb_op_set(&d.stats, SCH_OP_CLASSES - 1),
                  &s->op_area.sets[d.rec.global * SCH_OP_CLASSES + SCH_OP_CLASSES - 1]);
        EXPECT_NE(mdb_op_set(&d.stats, 3)->times.percpu, nullptr);
    }
    EXPECT_EQ(s->wrgrps[s->nwrgrps - 1].rec.stats.last_scan_du, -1);
    for (u32 k = 0; k < s->nmscbs; k++) {
        const sch_mscb_state &m = s->mscbs[k];
        const mscb_budget &bd = s->budget->zone[0].mscb[k];
        EXPECT_EQ(m.rd.pool.base, bd.rd.first);
        EXPECT_EQ(m.rd.pool.count, bd.rd.count);
        EXPECT_EQ(m.er.base, bd.er.first);
        EXPECT_EQ(m.dus[0]->bewr.base, bd.bewr[0].first);
        EXPECT_EQ(m.last_tag[1], (u32)bd.rd.first * 8 + 1);
        EXPECT_EQ(m.rd.bufs[0].dma % c.rd_align, 0u);
        EXPECT_EQ(s->mtags[0][bd.er.first].opq_type, 2);
        EXPECT_EQ(s->mtags[0][bd.er.first].pool, &m.er);
        EXPECT_EQ(s->mtags[0][bd.rd.first].opq_type, 0);
        EXPECT_EQ(s->mtags[0][bd.dwst.first].opq_type, 1);
        // init_dmawr_buf 0: at most four buffers a pool.
        EXPECT_EQ(m.nwrbufs, get_num_wrbuf_pools(&b.z));
        for (u32 p = 0; p < m.nwrbufs; p++)
            EXPECT_LE(m.wrbufs[p].count, 4u);
        EXPECT_EQ(m.rec.dus[0]->mscb, &m.rec);
        EXPECT_EQ(get_wrgp_from_mscb_st(const_cast<sch_mscb *>(&m.rec)),
                  &s->wrgrps[b.map->du[m.rec.dus[0]->du].wrgrp].rec);
    }
    // The FTL's readiness bytes (a card that doubles its write buffers).
    {
        sch_mdb_state *d = get_mdb_from_index(s.get(), 0, 0);
        ASSERT_EQ(d, &s->mdbs[0]);
        sch_mdb &sib = *d->rec.wrgrp->dus[d->rec.wrgrp->dus[0] == &d->rec ? 1 : 0];
        EXPECT_EQ(get_wrgrp_from_id(s.get(), 0, d->rec.wrgrp->id), &s->wrgrps[d->rec.wrgrp->id]);
        sch_mscb_state &m = s->mscbs[d->rec.mscb->global];
        struct {
            int qos;
            u32 state;
            s32 sp, dp, er, sib_sp, sib_dp;
            u8 f0, f1;
        } cases[] = {
            {0, 1, 3, 3, 1, 0, 0, 1, 1}, // without QoS always ready
            {1, 0, 3, 3, 1, 0, 0, 1, 1}, // not weighing writes
            {1, 1, 0, 0, 0, 0, 0, 1, 1},
            {1, 1, 3, 0, 0, 0, 0, 0, 0}, // three outstanding on a v2 controller
            {1, 1, 1, 0, 1, 0, 0, 0, 0}, // an erase and a write
            {1, 1, 0, 0, 0, 3, 0, 0, 1}, // the group's single-plane load
            {1, 1, 0, 0, 0, 0, 3, 0, 0}, // and its double-plane load
        };
        for (const auto &k : cases) {
            enable_wr_qos = k.qos;
            m.state = k.state;
            d->rec.pend_commit_sp = k.sp;
            d->rec.pend_commit_dp = k.dp;
            d->rec.pend_er = k.er;
            sib.pend_nonewt_sp = k.sib_sp;
            sib.pend_nonewt_dp = k.sib_dp;
            u8 f[2] = {9, 9};
            ASSERT_EQ(ndm_get_du_dyn_state(s.get(), 0, 0, f), 0);
            EXPECT_EQ(f[0], k.f0) << k.sp << " " << k.sib_sp << " " << k.sib_dp;
            EXPECT_EQ(f[1], k.f1) << k.sp << " " << k.sib_sp << " " << k.sib_dp;
        }
        enable_wr_qos = 1;
        m.state = 0;
        d->rec.pend_commit_sp = d->rec.pend_commit_dp = d->rec.pend_er = 0;
        sib.pend_nonewt_sp = sib.pend_nonewt_dp = 0;
        u8 f[2];
        EXPECT_EQ(ndm_get_du_dyn_state(s.get(), 0, 24, f), -EINVAL);
    }
    EXPECT_TRUE(s->wrgrps[0].shared_fewr);
    EXPECT_EQ(s->mscbs[0].rec.fewr, &s->wrgrps[b.map->du[0].wrgrp].fewr.pool);
    expect_helpers_records(*s, b.z, c);
    sch_dev_state_cleanup(s.get());
    EXPECT_EQ(plat::dma_live_mappings(), live);
    EXPECT_EQ(s->cst.grp.percpu, nullptr);

    // Polled mode: no threads; each zone has its empty list of zios.
    s = std::make_unique<sch_dev_state>();
    ASSERT_EQ(sch_dev_state_init(s.get(), &c, zones, 1, pc_->pdev, "a", nullptr, 1), 0);
    EXPECT_EQ(s->sch_thread_made + s->comp_thread_made, 0);
    EXPECT_EQ(s->compqs_made, (u32)SCH_COMPQS);
    EXPECT_TRUE(list_empty(&s->polled_zios[0].zios));
    EXPECT_EQ(s->polled_zios[0].active, 0u);
    sch_dev_state_cleanup(s.get());
    EXPECT_EQ(plat::dma_live_mappings(), live);

    // Failures part-way: a mapping of the 40th buffer, a short card.
    s = std::make_unique<sch_dev_state>();
    plat::fault_arm("dma_map_single", 1, 40);
    plat::log_capture log;
    EXPECT_EQ(sch_dev_state_init(s.get(), &c, zones, 1, pc_->pdev, "a", nullptr, 0), -ENOMEM);
    plat::fault_clear();
    EXPECT_TRUE(log.contains("SCH Init fail(init sequence="));
    EXPECT_EQ(plat::dma_live_mappings(), live);
    EXPECT_EQ(s->sch_thread_made + s->comp_thread_made, 0);
    c.ctl[0].mtags = 100;
    s = std::make_unique<sch_dev_state>();
    EXPECT_EQ(sch_dev_state_init(s.get(), &c, zones, 1, pc_->pdev, "a", nullptr, 0), -ENOMEM);
    EXPECT_TRUE(log.contains("SCH Init failed due to insuff meta-tags in controller 0"));
    EXPECT_EQ(plat::dma_live_mappings(), live);
    EXPECT_TRUE(plat::dma_errors().empty());
}
} // namespace

namespace
{
#if defined(__SANITIZE_THREAD__)
// The state's threads start after the last allocation or mapping whose
// failure fails the build, so those fail with no thread of it running:
// ThreadSanitizer runs a sparser spread of them (skips growing fourfold, up
// to the build that succeeds and starts both threads), the other builds
// every one. Both thread starts still fail in turn.
constexpr bool sparse_unwind_sweep = true;
#else
constexpr bool sparse_unwind_sweep = false;
#endif

// A platform call that fails anywhere in the state's build leaves nothing:
// every DMA mapping is undone, no thread runs, no counter stays (leaks show
// under asan).
TEST_F(v2_zone_card, SchedulerStateAnyFailureUnwinds)
{
    sch_module_init();
    zone_card c;
    zone_card_from_params(&np_, 4096 / 8, &c);
    // One board's zone keeps the sweep short.
    built b(c, zone_fmt{8, 1024, 0x3, 0, 1, 1});
    ASSERT_EQ(b.rc, 0);
    ASSERT_GE(b.z.nmscbs, 2u);
    sch_zone *zones[] = {&b.z};
    const size_t live = plat::dma_live_mappings();
    plat::log_capture log;
    const struct {
        const char *point;
        int at_least; // checks of the point in one build
    } points[] = {{"kmalloc", 200}, {"kthread_create", 2}, {"dma_map_single", 100}};
    for (const auto &p : points) {
        const bool sparse = sparse_unwind_sweep && strcmp(p.point, "kthread_create") != 0;
        int rc = -1, skip = 0;
        for (; skip < 20000; skip = sparse ? (skip ? 4 * skip : 1) : skip + 1) {
            auto s = std::make_unique<sch_dev_state>();
            plat::fault_arm(p.point, 1, skip);
            rc = sch_dev_state_init(s.get(), &c, zones, 1, pc_->pdev, "a", nullptr, 0);
            plat::fault_clear();
            if (rc == 0) {
                sch_dev_state_cleanup(s.get());
                break;
            }
            ASSERT_LT(rc, 0) << p.point << " " << skip;
            EXPECT_EQ(s->sch_thread_made + s->comp_thread_made, 0) << p.point << " " << skip;
            EXPECT_EQ(s->cst.grp.percpu, nullptr) << p.point << " " << skip;
            EXPECT_EQ(s->compqs_made, 0u) << p.point << " " << skip;
            EXPECT_EQ(s->op_area.sets, nullptr) << p.point << " " << skip;
            ASSERT_EQ(plat::dma_live_mappings(), live) << p.point << " " << skip;
        }
        EXPECT_EQ(rc, 0) << p.point;
        EXPECT_GE(skip, p.at_least) << p.point;
    }
    // The sweep reached the credit groups of a queue block.
    if (!sparse_unwind_sweep) {
        EXPECT_TRUE(log.contains("Rate-limit credit groups allocation failed on mscb 0"));
    }
    EXPECT_TRUE(plat::dma_errors().empty());
}

// Credit groups only on v2 controllers, write-order tables only while the
// order is checked.
TEST_F(v2_zone_card, SchedulerStateOptionalParts)
{
    sch_module_init();
    const struct {
        int is_v2, order;
    } cases[] = {{1, 1}, {0, 1}, {1, 0}};
    for (const auto &k : cases) {
        zone_card c;
        zone_card_from_params(&np_, 4096 / 8, &c);
        c.is_v2 = k.is_v2;
        built b(c, zone_fmt{8, 1024, 0x3, 0, 1, 1});
        ASSERT_EQ(b.rc, 0);
        sch_zone *zones[] = {&b.z};
        sch_wr_order_check = k.order;
        auto s = std::make_unique<sch_dev_state>();
        const int rc = sch_dev_state_init(s.get(), &c, zones, 1, pc_->pdev, "a", nullptr, 1);
        sch_wr_order_check = 1;
        ASSERT_EQ(rc, 0);
        for (u32 i = 0; i < s->nmscbs; i++) {
            EXPECT_EQ(s->mscbs[i].cgs_made, k.is_v2) << k.is_v2 << k.order;
            EXPECT_EQ(s->mscbs[i].cgs.groups != nullptr, k.is_v2 != 0);
            EXPECT_EQ(s->mscbs[i].wro.num_ebs, k.order ? c.eb_per_schan : 0u);
            EXPECT_EQ(s->mscbs[i].stabilized_wb != nullptr, k.order != 0);
        }
        sch_dev_state_cleanup(s.get());
        EXPECT_EQ(s->mscbs, nullptr);
    }
}
} // namespace

namespace
{
// The pools' queue: zeroed slots, indexes a cache line apart; a failed or
// refused set-up leaves nothing to free.
TEST(v2_spscq, SetUpAndRefusals)
{
    using namespace ncxv2;
    spscq q;
    ASSERT_EQ(spscq_init(&q, 5), 0);
    EXPECT_EQ(q.capacity, 5u);
    EXPECT_EQ(q.prod + q.cons, 0u);
    for (u32 i = 0; i < 5; i++)
        EXPECT_EQ(q.slots[i], nullptr);
    EXPECT_GE((const char *)&q.cons - (const char *)&q.prod, 64);
    spscq_cleanup(&q);
    EXPECT_EQ(q.slots, nullptr);
    for (s32 bad : {0, -1}) {
        EXPECT_EQ(spscq_init(&q, bad), -EINVAL);
        EXPECT_EQ(q.slots, nullptr);
    }
    plat::fault_arm("kmalloc");
    EXPECT_EQ(spscq_init(&q, 4), -ENOMEM);
    plat::fault_clear();
    EXPECT_EQ(q.slots, nullptr);
    EXPECT_EQ(q.capacity, 0u);
    spscq_cleanup(&q);
}
} // namespace
