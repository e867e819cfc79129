// Per-CPU counters, groups and the scheduler's counter sets.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "common_fixture.h"
#include "mp_ctr.h"
#include "plat/fault.h"
#include "plat/log.h"

namespace
{
using namespace ncxv3;

// The common module's page pool holds the per-DU blocks.
class counters : public ncx_test::common_module
{
  protected:
    // Disarms the allocation failure before the base teardown: a test that an ASSERT ends early
    // would otherwise leave it armed for whatever the module allocates while it is taken down.
    void TearDown() override
    {
        plat::fault_clear();
        common_module::TearDown();
    }
    // Builds a dev_instance with just the slice mask and controller count set. The caller owns it,
    // and cleans up the counter sets hung on it before it goes.
    std::unique_ptr<dev_instance> drive(u32 slice_mask, u32 controllers = 1)
    {
        auto d = std::make_unique<dev_instance>();
        d->slice_mask = slice_mask;
        d->params.controllers = controllers;
        return d;
    }
};

TEST_F(counters, AddsOnThreeCpusSum)
{
    mp_ctr c{};
    ASSERT_EQ(mp_ctr_init_ctrs(&c), 0);
    mp_ctr_grp g{};
    ASSERT_EQ(mp_ctr_grp_init_ctrs(&g, 41), 0);
    std::vector<std::thread> ts;
    // The three threads add 1, 2 and 3, so the total is 6 whichever CPUs they run on. `n` is
    // captured by value because the loop variable is gone once its iteration ends. Index 40 is the
    // last of a group of 41.
    for (u64 n : {1, 2, 3})
        ts.emplace_back([&, n] {
            mp_ctr_add(&c, n);
            mp_ctr_grp_add(&g, 40, n);
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(mp_ctr_get_val(&c), 6u);
    EXPECT_EQ(mp_ctr_grp_get_val(&g, 40), 6u);
    mp_ctr_reset_ctrs(&c);
    EXPECT_EQ(mp_ctr_get_val(&c), 0u);
    mp_ctr_cleanup_ctrs(&c);
    EXPECT_EQ(c.slots, nullptr);
    mp_ctr_grp_cleanup_ctrs(&g);
}

TEST_F(counters, GroupSizeAndResets)
{
    mp_ctr_grp g{};
    // 41 counters is the largest group taken; one more is refused before the same `g` is set up
    // for real.
    EXPECT_EQ(mp_ctr_grp_init_ctrs(&g, 42), -EINVAL);
    ASSERT_EQ(mp_ctr_grp_init_ctrs(&g, 41), 0);
    for (int cpu = 0; cpu < num_online_cpus(); cpu++)
        EXPECT_EQ((uintptr_t)g.percpu[cpu]->slots % 64, 0u) << cpu;
    // Counter i holds 10 + i, so neighbours differ: after the reset of 5, counters 4 and 6 must
    // still read 14 and 16.
    for (int i = 0; i < 41; i++)
        mp_ctr_grp_add(&g, i, 10 + i);
    mp_ctr_grp_reset_ctrs(&g, 5);
    EXPECT_EQ(mp_ctr_grp_get_val(&g, 4), 14u);
    EXPECT_EQ(mp_ctr_grp_get_val(&g, 5), 0u);
    EXPECT_EQ(mp_ctr_grp_get_val(&g, 6), 16u);
    mp_ctr_grp_reset_ctrs(&g, MP_CTR_ALL);
    for (int i = 0; i < 41; i++)
        EXPECT_EQ(mp_ctr_grp_get_val(&g, i), 0u);
    mp_ctr_grp_cleanup_ctrs(&g);
    EXPECT_EQ(g.percpu, nullptr);
}

TEST_F(counters, GroupFailureLeavesNothing)
{
    plat::log_capture log;
    // The table, then a record and a block per CPU: fail each in turn.
    for (int skip : {0, 1, 2, 5, 16}) {
        SCOPED_TRACE(skip);
        // `skip` allocations pass and the next one fails: 0 hits the table, 1 the first CPU's
        // record, 2 its block, 5 the third CPU's record. In each case the group must end with no
        // table.
        plat::fault_arm("kmalloc", 1, skip);
        mp_ctr_grp g{};
        EXPECT_EQ(mp_ctr_grp_init_ctrs(&g, 41), -ENOMEM);
        EXPECT_EQ(g.percpu, nullptr);
        plat::fault_clear();
    }
    EXPECT_TRUE(log.contains("Memory Allocation failure during initialization."));
}

TEST_F(counters, SubchannelRecordsAreLabelledBySliceOrdinal)
{
    for (u32 mask : {0x3u, 0x5u}) {
        // Both masks have two bits set, so both give 64 records, 32 to a slice. With 0x5 the
        // second slice is number 2, yet record 37 must carry the same labels as with 0x3.
        auto dev = drive(mask);
        ASSERT_EQ(init_subchannel_ctrs(dev.get()), 0);
        schan_ctrs *s = dev->schan_ctrs;
        ASSERT_EQ(s->count, 64u);
        EXPECT_EQ(s->recs[37].location, 0x12u);
        EXPECT_EQ(s->recs[37].position, 0x49u);
        EXPECT_EQ(s->recs[63].location, 0x1Fu);
        EXPECT_EQ(s->recs[63].position, 0x7Du);
        mp_ctr_add(schan_ctr(&s->recs[37], SCHAN_BCH_UE, 5), 2);
        // Checks the layout behind schan_ctr(): ten operations per kind, so kind 8 with operation
        // 5 is counter 8 * 10 + 5 = 85.
        EXPECT_EQ(mp_ctr_get_val(&s->recs[37].ctr[8 * 10 + 5]), 2u);
        reset_one_subchannel_ctr(dev.get(), 37);
        EXPECT_EQ(mp_ctr_get_val(schan_ctr(&s->recs[37], SCHAN_BCH_UE, 5)), 0u);
        cleanup_subchannel_ctrs(dev.get());
        EXPECT_EQ(dev->schan_ctrs, nullptr);
    }
}

TEST_F(counters, FailedSetLeavesNoneOfItsCounters)
{
    // The 100th DU's first counter fails: the zone keeps no block.
    zone_desc z{};
    plat::fault_arm("kmalloc", 1, 99 * DU_CTR_KINDS * SC_OP_TYPES);
    EXPECT_EQ(init_du_ctrs(&z), -ENOMEM);
    EXPECT_EQ(z.du_ctrs, nullptr);
    plat::fault_clear();

    ASSERT_EQ(init_du_ctrs(&z), 0);
    mp_ctr_add(du_ctr(z.du_ctrs, 191, DU_CTR_COMPLETED, 9), 4);
    // DU 191 starts at 191 * 60; the completed kind is the second row of ten, so operation 9 is at
    // 10 + 9 = 19.
    EXPECT_EQ(mp_ctr_get_val(&z.du_ctrs->ctr[191 * 60 + 19]), 4u);
    reset_du_ctrs(&z);
    EXPECT_EQ(mp_ctr_get_val(&z.du_ctrs->ctr[191 * 60 + 19]), 0u);
    cleanup_du_ctrs(&z);
    EXPECT_EQ(z.du_ctrs, nullptr);

    // A record in the middle of the second slice.
    auto dev = drive(0x3, 2);
    // Two allocations come first, then 160 counters per record. Skipping 2 + 40 * 160 + 7 makes
    // the eighth counter of record 40 fail, and 40 lies in the second slice's range of 32 to 63.
    plat::fault_arm("kmalloc", 1, 2 + 40 * 160 + 7);
    EXPECT_EQ(init_subchannel_ctrs(dev.get()), -ENOMEM);
    EXPECT_EQ(dev->schan_ctrs, nullptr);
    plat::fault_clear();

    // The second controller's counters.
    plat::fault_arm("kmalloc", 1, 1 + PC_CTRS + 3);
    EXPECT_EQ(init_pc_ctrs(dev.get()), -ENOMEM);
    EXPECT_EQ(dev->pc_ctrs, nullptr);
    plat::fault_clear();
    ASSERT_EQ(init_pc_ctrs(dev.get()), 0);
    mp_ctr_add(&dev->pc_ctrs[1].ctr[5], 4096);
    EXPECT_EQ(mp_ctr_get_val(&dev->pc_ctrs[1].ctr[5]), 4096u);
    reset_one_pc_ctr(dev.get(), 1);
    EXPECT_EQ(mp_ctr_get_val(&dev->pc_ctrs[1].ctr[5]), 0u);
    cleanup_pc_ctrs(dev.get());
    EXPECT_EQ(dev->pc_ctrs, nullptr);
}

TEST_F(counters, OperationNames)
{
    // The names are filled in at run time, so this comes before the table is read. Operations run
    // from 0 to 9; entry 10 is the one past them.
    sc_req_stats_opstr_init();
    EXPECT_STREQ(sc_req_stats_opstr[0], "Read");
    EXPECT_STREQ(sc_req_stats_opstr[9], "Non-DW-WR-DP");
    EXPECT_STREQ(sc_req_stats_opstr[10], "Unknown");
}

} // namespace
