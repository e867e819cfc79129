// The forward map rebuilt at the full bring-up of a zone of the model card,
// after a clean stop and after a stop that left the zone dirty: the map
// holds exactly what the metadata log acknowledged, the segments' invalid
// counts agree with it, and a block held by two keys takes the instance
// read-only instead of stopping the host.
#include "btu_fseg.h"
#include "btu_mtseg.h"
#include "btu_trans.h"
#include "mtlog_tap.h"
#include "qftl_facade.h"
#include "zone_fixture.h"

namespace ncx_test
{
namespace
{
class rebuild : public ftl_zone
{
  protected:
    void SetUp() override
    {
        ftl_zone::SetUp();
        saved_thrs_ = num_init_thrs;
        mtlog_tap_install(false);
        ASSERT_EQ(format(request()), 0);
    }
    void TearDown() override
    {
        num_init_thrs = saved_thrs_;
        ftl_zone::TearDown();
    }


    // A free segment the updates take their blocks from, announced to the
    // log as a data segment.
    u32 data_segment(ftl_instance *fi)
    {
        u32 s = fi->total_segs;
        while (s-- > 0 && fi->segs[s].hdr.type != SEG_TYPE_FREE) {
        }
        EXPECT_LT(s, fi->total_segs);
        fi->segs[s].alloc_refs = 1 << 20;
        const u32 base = s << fi->seg_shift;
        plat::module_scope sc(mod_);
        EXPECT_EQ(btu_mtlog_reserve_entries(fi, 1), 0);
        EXPECT_EQ(qftl_btu_set_data_segment_map(fi, base, 0), 0);
        return base;
    }
    // `old`: the block the key holds now (0: none).
    void map(ftl_instance *fi, u64 lbn, u32 pbn, u32 old = 0)
    {
        plat::module_scope sc(mod_);
        const qftl_map_update u{lbn, pbn, 0, 0};
        const u32 ec = old ? fi->segs[old >> fi->seg_shift].hdr.erase_count : 0;
        int dropped = 0;
        ASSERT_EQ(qftl_btu_update_map(fi, &u, old, ec, 0, &dropped, 0, 0), 0);
        ASSERT_EQ(dropped, 0);
    }
    u32 lookup(ftl_instance *fi, u64 lbn)
    {
        return btu_trans_read_map_pbn(fi, 0, lbn, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, 0, 0);
    }
    void log_barrier(ftl_instance *fi)
    {
        plat::module_scope sc(mod_);
        qftl_btu_mtlog_barrier(fi);
    }

    void restart_case(bool clean, int thrs);

    int saved_thrs_ = 0;
};

// Updates, an overwrite and a delete, then a stop and a start: the rebuilt
// map, the recount and the instance's totals agree with what was written.
void rebuild::restart_case(bool clean, int thrs)
{
    num_init_thrs = thrs;
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    const u32 base = data_segment(fi);
    const u32 n = std::min<u32>(fi->blks_per_seg - 1, 300);
    for (u32 i = 0; i < n; i++)
        map(fi, 10 + i, base + i);
    map(fi, 10, base + n, base); // base + 0 no longer holds anything
    {
        plat::module_scope sc(mod_);
        ASSERT_EQ(qftl_btu_delete_map(fi, 0, 11, 1, 0), 0);
    }
    log_barrier(fi);
    const u32 seg = base >> fi->seg_shift;
    full_down(fi, clean);

    fi = full_up();
    ASSERT_NE(fi, nullptr);
    EXPECT_EQ((fi->state & FTL_ST_UNCLEAN) != 0, !clean);
    EXPECT_FALSE(btu_is_readonly(fi));
    EXPECT_EQ(lookup(fi, 10), base + n);
    EXPECT_EQ(lookup(fi, 11), 0u) << "deleted";
    for (u32 i = 2; i < n; i++)
        ASSERT_EQ(lookup(fi, 10 + i), base + i) << i;
    EXPECT_EQ(lookup(fi, 10 + n), 0u) << "never written";
    // Blocks base+2 .. base+n are valid: n - 1 of them.
    EXPECT_EQ(fi->segs[seg].invalid_count, fi->blks_per_seg - (n - 1));
    EXPECT_EQ(fi->valid_blocks, (u64)(n - 1));
    EXPECT_EQ(fi->segs[seg].hdr.type & ~SEG_TYPE_ACTIVE, SEG_TYPE_PASSIVE);
    // Writable: the log goes on from where it was.
    fi->segs[seg].alloc_refs = 1 << 20;
    map(fi, 5, base + 1);
    log_barrier(fi);
    EXPECT_FALSE(btu_is_readonly(fi));
    full_down(fi);
}

TEST_F(rebuild, acknowledged_mappings_come_back_after_a_clean_stop)
{
    restart_case(true, 8);
}
TEST_F(rebuild, acknowledged_mappings_come_back_after_an_unclean_stop)
{
    restart_case(false, 8);
}
// One recount thread: the caller covers every block alone.
TEST_F(rebuild, one_recount_thread_counts_the_same)
{
    restart_case(false, 1);
}

// Two keys on one block: the recount sees it and the instance comes up
// read-only, serving reads.
TEST_F(rebuild, a_block_held_by_two_keys_makes_the_instance_read_only)
{
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    const u32 base = data_segment(fi);
    map(fi, 7, base + 3);
    map(fi, 8, base + 3);
    log_barrier(fi);
    full_down(fi);
    fi = full_up();
    ASSERT_NE(fi, nullptr);
    EXPECT_TRUE(btu_is_readonly(fi));
    EXPECT_EQ(lookup(fi, 7), base + 3);
    EXPECT_EQ(lookup(fi, 8), base + 3);
    // The instance's threads read the state word as it changes.
    __atomic_fetch_and(&fi->state, ~FTL_ST_READONLY, __ATOMIC_SEQ_CST);
    full_down(fi);
}

} // namespace
} // namespace ncx_test
