// Read-disturb counters: thresholds by flash type and erase count, the
// trigger of read-disturb work, the register.
#include <gtest/gtest.h>

#include <cstring>

#include "bbh_fixture.h"
#include "plat/log.h"

namespace ncx_test
{
namespace
{
struct rdwl : bbh_fixture {
    void SetUp() override
    {
        bbh_fixture::SetUp();
        fi->flash_type = 2; // table 1
        ASSERT_EQ(btu_rdwl_init(fi, nullptr), 0);
    }
    void TearDown() override
    {
        btu_rdwl_deinit(fi);
        bbh_fixture::TearDown();
    }
    void reads(u32 eb, u32 n, int dbl = 0)
    {
        for (u32 i = 0; i < n; i++)
            btu_rdwl_handle_read(fi, eb, dbl);
    }
    u32 cnt(u32 eb) { return btu_rdwl_get_cnt(fi, eb, 1); }
};

TEST_F(rdwl, thresholds_by_flash_type_and_erase_count)
{
    struct {
        u32 type, ec, thr;
    } cases[] = {
        {1, 0, 1280000},   {3, 2000000, 1280000}, {2, 2000, 2560000}, {2, 2001, 2048000},
        {2, 8000, 102400}, {2, 8001, 51200},      {4, 200000, 51200}, {5, 9000, 51200},
        {5, 9001, 0},      {2, 2000001, 0},       {0, 5, 1280000},    {6, 5, 1280000},
    };
    for (const auto &c : cases) {
        fi->flash_type = c.type;
        plat::log_capture log;
        EXPECT_EQ(btu_rdwl_get_thr(fi, nullptr, c.ec), c.thr) << c.type << " " << c.ec;
        EXPECT_EQ(log.count("Got bad Flash Type"), c.type == 0 || c.type > 5 ? 1u : 0u);
    }
    // A count no row holds keeps the pool's threshold.
    btu_rdwl_update_thr(fi, 1, 2001);
    EXPECT_EQ(rdwl_of(fi)->thr[1], 2048000u);
    btu_rdwl_update_thr(fi, 1, 3000000);
    EXPECT_EQ(rdwl_of(fi)->thr[1], 2048000u);
    EXPECT_EQ(rdwl_of(fi)->thr[0], 0xFFFFFFFFu) << "nothing triggers before a threshold is set";
}

// A count equal to the threshold does not trigger, one more read does;
// the erase block's count then starts again. A double read counts two.
// A refused request keeps the count, so the next read asks again.
TEST_F(rdwl, a_count_past_its_threshold_asks_for_relocation)
{
    rdwl_state *s = rdwl_of(fi);
    ASSERT_EQ(s->ebs, 8u);
    const u32 eb = 6; // pool 1 of two
    s->thr[1] = 100;
    reads(eb, 100);
    EXPECT_EQ(cnt(eb), 100u);
    EXPECT_EQ(pending(BBH_RING_WL), 0);
    reads(eb, 1);
    EXPECT_EQ(pending(BBH_RING_WL), 1);
    EXPECT_EQ(cnt(eb), 0u);
    u32 got;
    memcpy(&got, ring(BBH_RING_WL).items[0].payload, 4);
    EXPECT_EQ(got, eb);
    EXPECT_EQ(ring(BBH_RING_WL).items[0].type, (u32)RDWL);
    EXPECT_EQ(bb_refs(3), 1);
    reads(eb, 99);
    reads(eb, 1, 1);
    EXPECT_EQ(pending(BBH_RING_WL), 2);
    // Erase block 2 is in pool 0: no threshold yet.
    reads(2, 1000);
    EXPECT_EQ(cnt(2), 1000u);
    // The ring takes three: the fourth request is refused.
    EXPECT_EQ(add_wl_work(bbh(), 0, 1), 0);
    reads(eb, 101);
    EXPECT_EQ(cnt(eb), 101u);
    reads(eb, 1);
    EXPECT_EQ(cnt(eb), 102u);
    // The handler takes them; the next read is queued.
    start();
    ASSERT_TRUE(finish(3));
    reads(eb, 1);
    EXPECT_EQ(cnt(eb), 0u);
    ASSERT_TRUE(finish(4));
    EXPECT_EQ(bb_refs(3), 0);
    EXPECT_EQ(bb_refs(0), 0);
}

TEST_F(rdwl, counts_of_runs_and_the_register)
{
    btu_rdwl_set_cnt(fi, 2, 3, 7);
    btu_rdwl_handle_read(fi, 3, 0);
    EXPECT_EQ(btu_rdwl_get_cnt(fi, 0, 8), 8u);
    EXPECT_EQ(btu_rdwl_get_cnt(fi, 2, 0), 0u);
    EXPECT_EQ(btu_rdwl_get_cnt(fi, 0, 2), 0u);
    // Reads of an erase block past the zone are not counted.
    btu_rdwl_handle_read(fi, 8, 0);
    ncxcommon::proc_reg *r = &rdwl_of(fi)->reg;
    EXPECT_EQ(r->items, 8);
    auto show = [&](u64 i) { return seq_text([&](seq_file *m) { r->seq_show(m, r, &i); }); };
    EXPECT_EQ(show(0), "RDWL Threshold Table\nLOW_EC\tHIGH_EC\tRDWL_THR\n"
                       "     0\t  2000\t2560000\n  2000\t  3000\t2048000\n  3000\t  4000\t1433600\n"
                       "  4000\t  5000\t768000\n  5000\t  6000\t409600\n  6000\t  7000\t204800\n"
                       "  7000\t  8000\t102400\n  8000\t2000000\t 51200\n"
                       "\nRDWL Unit#\tRDWL Count\n");
    EXPECT_EQ(show(1), "");
    EXPECT_EQ(show(3), "3\t8\n");
}

} // namespace
} // namespace ncx_test
