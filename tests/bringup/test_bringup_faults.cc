// Bring-ups that fail, or end with a part of the card: result codes, and
// nothing left behind.
#include "bringup_fixture.h"

namespace bringup_test
{
namespace
{
TEST_F(bringup, SecondaryEndpointThatNeverLatchesFailsAfterAHundredPolls)
{
    // up() returning 0 says nothing about the card: the result of the init is in init_rc[0], so a
    // test has to check both.
    two_controller_card();
    personality()->set_latch_never(true);
    const u64 t0 = plat::clock_now_ns();
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(init_rc[0], -EINVAL);
    // 100,000,000 ns is 100 ms, about 1 ms for each of a hundred polls. It is a lower bound, since
    // the rest of the bring-up adds its own time.
    EXPECT_GE(plat::clock_now_ns() - t0, 100'000'000ull);
    EXPECT_TRUE(log_.contains("Could not init the secondary controller"));
    EXPECT_EQ(starts, 0);
    EXPECT_TRUE(nothing_left());
}

TEST_F(bringup, ShortBar0FailsTheProbeCleanly)
{
    // The first case gives one controller 512 KiB, half of what it needs. The second has 1 MiB,
    // enough for one controller but shared by two.
    struct {
        u64 bar0_len;
        unsigned controllers;
        const char *line;
    } cases[] = {
        {0x80000, 1, "Drive 'a' BAR0 is too short: 0x80000 bytes, a controller needs 0x100000"},
        {0x100000, 2, "Drive 'a' BAR0 is too short: 0x100000 bytes, 2 controllers need 0x100000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bar0_len);
        ncxcard::gen3_config cfg;
        cfg.bar0_len = c.bar0_len;
        cfg.controllers = c.controllers;
        ASSERT_NE(add_card(cfg), nullptr);
        ASSERT_EQ(up(), 0);
        EXPECT_EQ(init_rc[0], -ENODEV);
        EXPECT_TRUE(log_.contains(c.line));
        EXPECT_EQ(starts, 0);
        down();
        EXPECT_TRUE(nothing_left());
        // Both cases run inside one test, so the card and the counters of this round are dropped
        // by hand. Otherwise the next round would start with a second card, and its check of
        // starts would include earlier rounds.
        cards_.clear();
        inits = starts = 0;
    }
    // A BAR 0 of 1 MiB per controller is enough.
    ncxcard::gen3_config cfg;
    cfg.bar0_len = 0x100000;
    add_card(cfg);
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(init_rc[0], 0);
}

TEST_F(bringup, OneWorkingSliceIsInsufficient)
{
    add_card();
    user_slice_mask = 0x1;
    ASSERT_EQ(up(), 0);
    // The result here is a positive 1, not a negative errno, so a caller that tests only for rc <
    // 0 would miss this failure.
    EXPECT_EQ(init_rc[0], 1);
    EXPECT_TRUE(log_.contains("Insufficient slices to bring up the card, available slicemask 0x1"));
    EXPECT_TRUE(nothing_left());
}

TEST_F(bringup, UserSliceMaskOutsideTheWorkingSlicesIsRefused)
{
    add_card();
    personality()->set_watermark(0, 0, false); // slices 0 and 1 do not carry the image
    // Losing slices 0 and 1 turns the mask 0xfff into 0xffc. The user mask 0x3 asks for exactly
    // the two missing slices, so it is refused rather than trimmed to what works.
    user_slice_mask = 0x3;
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(init_rc[0], -EINVAL);
    EXPECT_TRUE(log_.contains("The user_slice_mask 3 is not a subset of working_slice_mask ffc"));
    EXPECT_TRUE(nothing_left());
}

TEST_F(bringup, SecondControllerFailingTakesTheFirstDownWithTheCard)
{
    ncxcard::gen3_config cfg;
    cfg.controllers = 2;
    // The index is zero-based, so this is the second controller. The whole card goes, unlike when
    // controller 0 fails and the card stays listed with controller 1.
    cfg.failing_controller = 1;
    add_card(cfg);
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(init_rc[0], -EINVAL);
    EXPECT_TRUE(log_.contains("Module controller register(WM) read failed"));
    EXPECT_EQ(starts, 0);
    EXPECT_TRUE(nothing_left());
}

TEST_F(bringup, FirstControllerFailingLeavesAListedCardThatStopReleases)
{
    ncxcard::gen3_config cfg;
    cfg.controllers = 2;
    cfg.failing_controller = 0;
    add_card(cfg);
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(init_rc[0], -ENODEV);
    EXPECT_EQ(starts, 0); // the common module does not start it
    port_card *c = card();
    ASSERT_NE(c, nullptr);
    // Bit 1 alone is set: controller 0 is gone and controller 1 keeps its index, so the first
    // controller of the card is &controllers[1] and not the start of the array.
    EXPECT_EQ(card_controller_mask(c), 2u);
    EXPECT_EQ(card_first_controller(c), &c->controllers[1]);
    EXPECT_EQ(c->completed, 0);
    EXPECT_EQ(c->ready, 0u);
    // The card was not started, so the shut-down is called directly. It accepts a card that has
    // not been completed and releases it.
    EXPECT_EQ(chip_shutdown_lock(0), 0);
    EXPECT_TRUE(nothing_left());
}

TEST_F(bringup, ALaterBringUpOfThatIndexReplacesTheHalfCard)
{
    ncxcard::gen3_config cfg;
    cfg.controllers = 2;
    cfg.failing_controller = 0;
    add_card(cfg);
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(init_rc[0], -ENODEV);
    down();
    ASSERT_NE(card(), nullptr); // unregistration stops started cards only
    // Controller 0 gets its watermark back on all six slice pairs, so that the second bring-up can
    // find both controllers working.
    for (unsigned s = 0; s < 6; s++)
        personality()->set_watermark(0, s, true);
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(init_rc[0], 0);
    EXPECT_FALSE(log_.contains("is already attached"));
    ASSERT_NE(card(), nullptr);
    EXPECT_EQ(card()->ready, 1u);
}

TEST_F(bringup, SavedErrorStateOfOneControllerLeavesTheCardNotReady)
{
    two_controller_card();
    personality()->set_saved_state(0, 0x5);
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(init_rc[0], -ENODEV);
    port_card *c = card();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->hw_unrecovered, 1);
    // Mask 2 is controller 1 alone. Controller 0, the one with the saved error state, has been
    // taken out of the card.
    EXPECT_EQ(card_controller_mask(c), 2u);
    // Started by hand, it completes its one controller and stays not ready.
    EXPECT_EQ(chip_complete_init_lock(0), 0);
    EXPECT_EQ(c->ready, 0u);
    // completed and ready are separate: completed is set once the remaining controller is done,
    // while ready stays 0 because the card is short of a controller.
    EXPECT_EQ(c->completed, 1);
    EXPECT_EQ(chip_shutdown_lock(0), 0);
    EXPECT_TRUE(nothing_left());
}

TEST_F(bringup, TurboLimits)
{
    two_controller_card();
    turbo = 5;
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(init_rc[0], -EINVAL);
    EXPECT_TRUE(log_.contains("Max value of turbo is 4, specified 5"));
    // No reads of the reset-detect register shows that the limit is checked before the hardware is
    // used, so a refused value leaves nothing to undo.
    EXPECT_EQ(personality()->reset_detect_reads(), 0u); // no controller was touched
    EXPECT_TRUE(nothing_left());
    down();

    // The limit is inclusive: 4 is accepted, and the threshold must then reach both controllers.
    turbo = 4;
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(init_rc[0], 0);
    for (unsigned k = 0; k < 2; k++)
        EXPECT_EQ(ctl_regs(&card()->controllers[k])->power_threshold, 0x80000014u);
}

TEST_F(bringup, PciePacketSizes)
{
    const struct {
        u32 set, kept, word;
    } cases[] = {{512, 128, 0x101}, {256, 256, 0x102}, {64, 64, 0x100}, {128, 128, 0x101}};
    add_card();
    for (const auto &k : cases) {
        pcie_pkt_size = k.set;
        ASSERT_EQ(up(), 0);
        EXPECT_EQ(init_rc[0], 0);
        // The driver writes the size it settled on back into the parameter, which is why each
        // round has to set it again.
        EXPECT_EQ(pcie_pkt_size, k.kept) << k.set;
        EXPECT_EQ(cards_[0]->regs().peek(0x200, 8), k.word) << k.set;
        down();
    }
}

TEST_F(bringup, ResetDetect)
{
    add_card();
    personality()->set_reset_detect(1);
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(init_rc[0], 0);
    EXPECT_EQ(card()->first_load_reboot, 1);
    EXPECT_EQ(card()->first_load_power_cycle, 0);
    EXPECT_TRUE(log_.contains("First load of drive 'a' after reboot"));
    down();

    // The same card is used again after down(), now with a reset-detect error, which fails the
    // init instead of just setting a first-load flag.
    personality()->set_reset_detect(3, true);
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(init_rc[0], -EINVAL);
    EXPECT_TRUE(log_.contains("Reset Detect Error (HW Error : Power Cycle Needed)"));
    EXPECT_TRUE(nothing_left());
}

TEST_F(bringup, SliceWithAnotherDbidIsLoggedOnce)
{
    add_card();
    personality()->set_dbid(0, 4, 0x02000000);
    ASSERT_EQ(up(), 0);
    // A differing DBID is reported but does not fail the init. Slice 0 supplies the value that the
    // others are compared with.
    EXPECT_EQ(init_rc[0], 0);
    EXPECT_EQ(log_.count("DBID value of 0x02000000 in slice 4, not same as the golden DBID of "
                         "0x01000000 (slice 0)"),
              1u);
}

TEST_F(bringup, DeadSliceDropsItsMetaSlice)
{
    ncxcard::gen3_config cfg;
    cfg.dead_slices = 1u << 4;
    add_card(cfg);
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(init_rc[0], 0);
    port_card *c = card();
    ASSERT_NE(c, nullptr);
    // The controller drives slices 4 and 5 together.
    EXPECT_EQ(c->controllers[0].working_slice_mask, 0xFCFull);
    EXPECT_EQ(c->meta_slice_mask, 0x3Bull);
    // Ten slices are left of twelve, so the capacity is 10 * 3 * 4 * 8 GiB = 960 GiB.
    EXPECT_EQ(c->capacity, 10ull * 3 * 4 * (8ull << 30));
    EXPECT_EQ(c->ready, 1u);
    EXPECT_TRUE(log_.contains("RESET failed for channel 0, subchannel 0"));
    // The factory's die-id table is packed the way the driver numbers the
    // working slices: every die id read from the NAND matches its record.
    // (The entries of the targets the driver read are the nonzero ones.)
    unsigned read = 0;
    // k is a packed index from 0 to 9, not a physical slice number. Each slice has 16 records of
    // 32 bytes, 512 in all, so k = 4, e = 2 is at 4 * 512 + 2 * 32 = 2112.
    for (unsigned k = 0; k < 10; k++)
        for (unsigned e = 0; e < 16; e++) {
            const size_t off = k * 512 + e * 32;
            if (!(c->dieid[0][off] | c->dieid[0][off + 1] | c->dieid[0][off + 2])) continue;
            read++;
            EXPECT_EQ(memcmp(c->dieid[0] + off, c->dieid[1] + off, 32), 0) << k << " " << e;
        }
    // Unread entries are skipped above, so an empty table would pass the loop. At least 120
    // compared records, 12 per slice on average, rules that out.
    EXPECT_GE(read, 10u * 12);
}

TEST_F(bringup, FailedStartIsStoppedAndLeavesNothing)
{
    add_card();
    plat::fault_arm("dma_alloc_coherent");
    ASSERT_EQ(up(), 0);
    // The init succeeds and the allocation fails later, in the start. The stop that follows
    // returns 0, and nothing is left even though the test does not call down() itself.
    EXPECT_EQ(init_rc[0], 0);
    EXPECT_EQ(start_rc[0], -ENOMEM);
    EXPECT_EQ(stop_rc[0], 0);
    EXPECT_TRUE(log_.contains("FC: Controller queue data allocation failed. rc=-12"));
    EXPECT_TRUE(nothing_left());
}
} // namespace
} // namespace bringup_test
