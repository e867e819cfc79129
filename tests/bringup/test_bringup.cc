// Bring-ups of model cards through the common module: whole, failing, geometry and completion.

#include <cstring>
#include <set>

#include "bringup_fixture.h"
#include "card/gen3_factory.h"
#include "card/gen3_bringup.h"
#include "card/gen3_ident.h"
#include "card_info.h"
#include "plat/seq_file.h"
#include "port_display.h"
#include "port_qformat.h"
#include "port_services.h"
#include "plat/irq.h"
#include "test_support.h"

// Whole bring-ups of model cards through the common module, and shut-down.
namespace bringup_test
{
namespace
{
// The ull suffix matters: 8 << 30 does not fit a 32-bit int. The value is 2^33 bytes, and the
// capacity built from it below is 144 dies, or 1152 GiB.
constexpr u64 die_8g = 8ull << 30;
// 12 slices x 3 channels x 4 subchannels of the default row's 8 GiB dies.
constexpr u64 card_capacity = 12ull * 3 * 4 * die_8g;

// up() returns only the result of registering the callbacks. What happened to the card is in
// init_rc and start_rc, which SetUp presets to 1000, so a 0 there also proves that the callback
// ran.
TEST_F(bringup, DefaultCardComesUpReadyAndGoesDownLeavingNothing)
{
    add_card();
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(init_rc[0], 0);
    EXPECT_EQ(start_rc[0], 0);
    port_card *c = card();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(name_to_fc[0], c);
    EXPECT_EQ(active_busif_priv[0], (void *)0);
    EXPECT_TRUE(detected_gw_mask & 1);
    EXPECT_EQ(c->ready, 1u);
    EXPECT_EQ(c->completed, 1);
    EXPECT_EQ(card_controller_count(c), 1);
    EXPECT_EQ(card_controller_mask(c), 1u);
    EXPECT_EQ(card_first_controller(c), &c->controllers[0]);
    EXPECT_EQ(c->slice_mask, 0xFFFull);
    // A meta-slice is a pair of slices, so the twelve slices of mask 0xFFF give six meta-slices,
    // mask 0x3F.
    EXPECT_EQ(c->meta_slice_mask, 0x3Full);
    EXPECT_EQ(c->capacity, card_capacity);
    EXPECT_EQ(c->first_load_power_cycle, 1);
    EXPECT_EQ(c->first_load_reboot, 0);
    EXPECT_EQ(c->ctl_clock, GEN3_CLOCK_MHZ);
    EXPECT_EQ(c->intr_table, &c->default_intr);
    EXPECT_EQ(std::string(c->serial), cards_[0]->img().get("serial"));

    port_controller *ctl = &c->controllers[0];
    port_ctl_regs *r = ctl_regs(ctl);
    EXPECT_EQ(ctl->working_slice_mask, 0xFFFull);
    EXPECT_EQ(ctl->watermark_slice_mask, 0xFFFull);
    EXPECT_EQ(ctl->dbid, 0x01000000u);
    EXPECT_EQ(ctl->mc_rev, GEN3_MC_REV);
    EXPECT_EQ(r->fpga_version, GEN3_FPGA_VERSION);
    EXPECT_EQ(r->channels_per_slice, 3); // the 18-package option
    EXPECT_EQ(r->power_threshold, 0x80000014u);
    EXPECT_EQ(ctl->delayed_write, 1);
    EXPECT_EQ(ctl->mixed_cfi, 0u);
    EXPECT_EQ(ctl->eb_size, c->controllers[0].slice[0].eb_size);
    EXPECT_NE(ctl->eb_size, 0u);
    EXPECT_NE(ctl->req_q, nullptr);
    // The response queue is expected at a fixed bus offset from the request queue, and the request
    // queue must start on the queue alignment; code that computes one address from the other
    // relies on both.
    EXPECT_EQ(ctl->resp_q_bus - ctl->req_q_bus, (dma_addr_t)PORT_RESPQ_OFF);
    EXPECT_EQ(ctl->req_q_bus % PORT_QUEUE_ALIGN, 0u);
    EXPECT_TRUE(log_.contains("Detected drive ncxa, firmware revision"));
    EXPECT_TRUE(log_.contains("First load of drive 'a' after power cycle"));

    // TearDown would also unregister, but the stop result and the shut-down message can only be
    // checked if it happens here. down() clears registered_, so it is not done twice.
    down();
    EXPECT_EQ(stop_rc[0], 0);
    EXPECT_TRUE(log_.contains("INFO. Device ncxa has been shutdown."));
    EXPECT_TRUE(nothing_left());
}

// Controllers number their slices locally, the card numbers them globally. Both controllers report
// mask 0x3F for their six slices, and the card joins them as 0x3F | 0x3F << 6 = 0xFFF, the same
// slices and capacity as the one-controller card.
TEST_F(bringup, TwoControllerCardSharesTheSlices)
{
    two_controller_card();
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(init_rc[0], 0);
    ASSERT_EQ(start_rc[0], 0);
    port_card *c = card();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ready, 1u);
    EXPECT_EQ(card_controller_count(c), 2);
    EXPECT_EQ(card_controller_mask(c), 3u);
    for (u32 k = 0; k < 2; k++) {
        port_controller *ctl = &c->controllers[k];
        EXPECT_EQ(ctl_regs(ctl)->slices, 6u);
        EXPECT_EQ(ctl_regs(ctl)->meta_slices, 3u);
        EXPECT_EQ(ctl->working_slice_mask, 0x3Full) << k;
        // The register space is split evenly, so controller 1 starts at half of csr_len.
        EXPECT_EQ(ctl->regs, c->csr + k * (c->csr_len / 2));
        EXPECT_EQ(ctl_regs(ctl)->power_threshold, 0x80000013u);
    }
    // The second controller is expected at half the clock of the first, so a value derived from
    // the clock cannot be shared between the two.
    EXPECT_EQ(ctl_regs(&c->controllers[1])->clock, GEN3_CLOCK_MHZ / 2);
    EXPECT_EQ(c->controllers[1].link_status, 0x42); // Gen 2 x4
    EXPECT_EQ(c->slice_mask, 0xFFFull);
    EXPECT_EQ(c->meta_slice_mask, 0x3Full);
    EXPECT_EQ(c->capacity, card_capacity);
    // Meta-slice 3 is the first pair of controller 1. With compact numbering it covers slices 2 *
    // 3 = 6 and 7, and the reverse map takes slice 11 to 11 / 2 = 5.
    EXPECT_EQ(c->ms_map[3][0], 6);
    EXPECT_EQ(c->ms_map[3][1], 7);
    EXPECT_EQ(c->s2ms_map[11], 5);
    down();
    EXPECT_TRUE(nothing_left());
}

// The card's die-id tables hold every working slice, numbered compactly
// (controller 1's after controller 0's), read from the flash and from NOR,
// shown board by board and saved back in the same layout.
TEST_F(bringup, EveryWorkingSliceHasItsDieIdsInTheCardTables)
{
    // Both passes use card index 0, so the pass ends by stopping the card and clearing cards_
    // before the next one is added.
    for (unsigned controllers : {1u, 2u}) {
        SCOPED_TRACE(controllers);
        ncxcard::gen3_config cfg;
        cfg.controllers = controllers;
        add_card(cfg);
        ASSERT_EQ(up(), 0);
        ASSERT_EQ(start_rc[0], 0);
        port_card *c = card();
        ASSERT_NE(c, nullptr);
        port_controller *first = card_first_controller(c);
        const card_info_entry *row = ctl_regs(first)->row;
        // A die-id record holds the id bytes followed by their bitwise complement, so the id
        // itself is half of dieid_len.
        const u32 half = row->dieid_len / 2, chans = ctl_regs(first)->channels_per_slice;
        // per is the number of slices on one controller, 12 or 6. Card slice k is then slice k %
        // per of controller k / per: with two controllers, slice 7 is slice 1 of controller 1.
        const u32 subs = row->subchannels_per_channel, per = 12 / controllers;
        ASSERT_GE(half, 8u);
        // Finds a record in table t, where 0 was read from the flash and 1 from NOR. A slice takes
        // 512 bytes and a channel 128, so slice 1, channel 2, subchannel 0 starts at 512 + 256 =
        // 768.
        auto entry = [&](int t, u32 k, u32 ch, u32 sub) {
            return c->dieid[t] + k * 512 + ch * 128 + sub * DIEID_ENTRY_SIZE;
        };

        std::vector<std::string> first_groups;
        for (u32 k = 0; k < 12; k++) {
            for (u32 ch = 0; ch < chans; ch++)
                for (u32 sub = 0; sub < subs; sub++) {
                    std::vector<u8> want =
                        ncxcard::gen3_dieid(*cards_[0], k / per, k % per, ch, sub);
                    ASSERT_EQ(memcmp(entry(0, k, ch, sub), want.data(), half), 0) << k << ch << sub;
                    for (u32 i = 0; i < half; i++)
                        ASSERT_EQ((u8)~entry(0, k, ch, sub)[half + i], want[i]);
                    // The comparison covers 2 * half bytes, so the complement has to agree between
                    // the tables as well as the id.
                    ASSERT_EQ(memcmp(entry(1, k, ch, sub), entry(0, k, ch, sub), 2 * half), 0);
                    // The call reports failure by its return value and the match through this
                    // variable. Starting at 0 means that a call which succeeds without setting it
                    // is still caught.
                    int same = 0;
                    ASSERT_EQ(tsr_nand_cmp_id_for_schan(c, k, ch, sub, &same), 0);
                    EXPECT_EQ(same, 1);
                }
            u8 id[32];
            ASSERT_EQ(tsr_nand_get_id_for_slice(c, k, id), 0);
            EXPECT_EQ(memcmp(id, entry(0, k, 0, 0), 32), 0) << k;
            // Sixteen hex digits for eight id bytes, plus the terminator.
            char g[17];
            const u8 *e = entry(0, k, 0, 0);
            u64 v = 0;
            for (int b = 0; b < 8; b++)
                v = v << 8 | e[b];
            // The bytes were shifted in first byte highest, so the number prints in table order
            // whatever the host's byte order; this is the text searched for in the board display
            // below.
            snprintf(g, sizeof(g), "%016llx", (unsigned long long)v);
            first_groups.push_back(g);
        }
        u8 id[32];
        // Slices run from 0 to 11, so 12 is the first index refused.
        EXPECT_EQ(tsr_nand_get_id_for_slice(c, 12, id), -EINVAL);

        // "diags": every board shows its slices' die ids.
        const u32 spdb = row->slices_per_db;
        // Guards the division in the loop below, which would otherwise divide by zero boards'
        // worth of slices.
        ASSERT_GT(spdb, 0u);
        for (u32 d = 0; d < 12 / spdb; d++) {
            // The buffer is static to keep 64 KiB off the stack. plat_seq_init starts a fresh
            // seq_file on it for each board, and m.count limits the text to what that board wrote.
            static char buf[65536];
            seq_file m;
            plat_seq_init(&m, buf, sizeof(buf));
            ASSERT_EQ(display_dieid_info((int)d, &m, first, c), 0);
            std::string text(buf, m.count);
            // rfind with position 0 can match only at the start, so this checks a prefix without
            // searching the whole text.
            EXPECT_EQ(text.rfind("Dieids of DB" + std::to_string(d) + " = ", 0), 0u);
            for (u32 i = 0; i < spdb; i++)
                EXPECT_NE(text.find(first_groups[d * spdb + i]), std::string::npos)
                    << "board " << d << " slice " << d * spdb + i;
        }

        // Saved to NOR in the layout bring-up reads back.
        ASSERT_EQ(erase_write_dieid(&c->qf), 0);
        // Twelve slices of 512 bytes, 6144 in all. The table is read straight from the NOR
        // partition, so the saved layout is checked independently of the driver's own loading
        // code.
        std::vector<u8> nor(12 * 512);
        ASSERT_EQ(enor_read(c->qf.dieid_part, nor.data(), 0, nor.size()), 0);
        EXPECT_EQ(memcmp(nor.data(), c->dieid[0], nor.size()), 0);
        down();
        ASSERT_EQ(up(), 0);
        // The earlier pointer belonged to the card that was just stopped, so the new card has to
        // be looked up. Its table 1 must equal the bytes saved before the restart.
        c = card();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(memcmp(c->dieid[1], nor.data(), nor.size()), 0);
        down();
        EXPECT_TRUE(nothing_left());
        cards_.clear();
    }
}

// A card of a web daughter board with on-die protection, from probe to
// shut-down: the web settings, the write-on-write words and the die ids.
TEST_F(bringup, WebBoardCardComesUpWithItsWebSettings)
{
    // The next assertion asks the driver's own predicates about this id, so the test stops early
    // if it no longer counts as a web board with on-die protection.
    const u32 dbid = 0x04000000;
    ASSERT_TRUE(is_v2web_dbid(dbid) && is_v2web_odp(dbid));
    ncxcard::gen3_card *m = add_card();
    // The new id has to reach the model's identity, the per-slice values and the port data before
    // up(), because bring-up reads them. The identity is reloaded and the row width set again
    // after the id change, since both were prepared for the default board.
    ncxcard::gen3_ident_set_dbid(*m, dbid);
    for (unsigned s = 0; s < 12; s++)
        personality()->set_dbid(0, s, dbid);
    ncxcard::gen3_ident_load(*m, *ports(), 0, 12);
    ports()->set_row_width(0, ncxcard::gen3_row_width(*m));

    ASSERT_EQ(up(), 0);
    ASSERT_EQ(init_rc[0], 0);
    ASSERT_EQ(start_rc[0], 0);
    port_card *c = card();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ready, 1u);
    port_controller *ctl = &c->controllers[0];
    const card_info_entry *row = ctl_regs(ctl)->row;
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->dbid, dbid);
    EXPECT_EQ(ctl->dbid, dbid);
    EXPECT_EQ(c->slice_mask, 0xFFFull);
    EXPECT_STREQ(ctl->gwtype_name, "ncx v2 web");
    // In the last check s / 2 is the meta-slice of slice s. Meta-slices 0 and 3 are divisible by
    // three, so slices 0, 1, 6 and 7 must hold a nonzero word and the other eight must hold zero.
    for (unsigned s = 0; s < 12; s++) {
        EXPECT_EQ(ports()->reg(0, s, 528), row->web_config) << s; // web configuration
        EXPECT_EQ(ports()->reg(0, s, 537) & 0x200, 0x200u) << s;  // read-retry type 1
        // Write-on-write words on the meta-slices divisible by three.
        EXPECT_EQ(ports()->reg(0, s, 530) != 0, s / 2 % 3 == 0) << s;
    }
    // A row with no die-id length has no record to compare. Otherwise the last slice is checked,
    // at 11 * 512 = 5632, where an error in the slice stride would show most.
    if (row->dieid_len) {
        std::vector<u8> want = ncxcard::gen3_dieid(*m, 0, 11, 0, 0);
        EXPECT_EQ(memcmp(c->dieid[0] + 11 * 512, want.data(), want.size()), 0);
    }
    down();
    EXPECT_EQ(stop_rc[0], 0);
    EXPECT_TRUE(nothing_left());
}

// The model card stays attached while the driver lets go and claims it again, so what the first
// load left in the card is still there for the second. Neither first-load flag may be set then.
TEST_F(bringup, ReloadFindsNoFirstLoadAndASavedErrorState)
{
    add_card();
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(card()->first_load_power_cycle, 1);
    down();
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(init_rc[0], 0);
    EXPECT_EQ(card()->first_load_power_cycle, 0);
    EXPECT_EQ(card()->first_load_reboot, 0);
    EXPECT_EQ(personality()->reset_detect_reads(), 4u);

    // An unrecovered hardware error saved by the driver is found at the
    // next load, which refuses the controller.
    store_miscintr_state(&card()->controllers[0], 0x12);
    down();
    ASSERT_EQ(up(), 0);
    // The only controller is refused, so nothing of the card stays behind. On a two-controller
    // card the other controller keeps the card listed, as
    // SavedErrorStateOfOneControllerLeavesTheCardNotReady shows.
    EXPECT_EQ(init_rc[0], -ENOSYS);
    EXPECT_TRUE(log_.contains("has not recovered successfully from the previous error state"));
    EXPECT_TRUE(log_.contains("(Status 0x12)"));
    EXPECT_TRUE(nothing_left());
}

// Gateway indexes follow the order of add_card, so the two-controller card is index 1 and drive
// "b". The serial numbers must differ even though both models start from default settings.
TEST_F(bringup, TwoCardsComeUpInParallel)
{
    add_card();
    two_controller_card();
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(init_rc[0], 0);
    EXPECT_EQ(init_rc[1], 0);
    ASSERT_NE(card(0), nullptr);
    ASSERT_NE(card(1), nullptr);
    EXPECT_STREQ(card(1)->name, "b");
    EXPECT_NE(std::string(card(0)->serial), std::string(card(1)->serial));
    EXPECT_TRUE(card(0)->ready && card(1)->ready);
    down();
    EXPECT_TRUE(nothing_left());
}

TEST_F(bringup, IndexesOutsideTheTableAndEmptySlots)
{
    // The callbacks are called directly, not through rec_init and its siblings, because those
    // would store the result at the bad index of their own arrays. Valid indexes are 0 to 23.
    for (int bad : {-1, 24}) {
        EXPECT_EQ(chip_init_lock(bad), -EINVAL);
        EXPECT_EQ(chip_complete_init_lock(bad), -EINVAL);
        EXPECT_EQ(chip_shutdown_lock(bad), -EINVAL);
    }
    // Slot 5 is a valid index with no card in it. Stop and completion report that nothing is
    // there, while init reports an invalid argument.
    EXPECT_EQ(chip_shutdown_lock(5), -ENOENT);
    EXPECT_EQ(chip_complete_init_lock(5), -ENOENT);
    EXPECT_EQ(chip_init_lock(5), -EINVAL); // no card probed there
}
} // namespace
} // namespace bringup_test

// Bring-ups that fail, or end with a part of the card: result codes, and
// nothing left behind.
namespace bringup_test
{
namespace
{
TEST_F(bringup, SecondaryEndpointThatNeverLatchesFailsAfterAHundredPolls)
{
    two_controller_card();
    personality()->set_latch_never(true);
    // The time comes from the platform clock, which the fixture makes virtual, so the wait is
    // measured without the test really sleeping. 100,000,000 ns over a hundred polls is 1 ms for a
    // poll.
    const u64 t0 = plat::clock_now_ns();
    // Registration still succeeds when a card fails; the failure shows only in init_rc, and a card
    // whose init failed is not started.
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(init_rc[0], -EINVAL);
    EXPECT_GE(plat::clock_now_ns() - t0, 100'000'000ull);
    EXPECT_TRUE(log_.contains("Could not init the secondary controller"));
    EXPECT_EQ(starts, 0);
    EXPECT_TRUE(nothing_left());
}

// The limit applies to one controller's share of BAR 0. In the second case 0x100000 bytes would be
// enough for one controller but leave each of two only 0x80000.
TEST_F(bringup, ShortBar0FailsTheProbeCleanly)
{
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
        // The callbacks stay registered although the probe failed, so they have to be withdrawn
        // before the next pass registers them again.
        down();
        EXPECT_TRUE(nothing_left());
        cards_.clear();
        // Only starts is checked, and it must count the current case alone; the counters are
        // otherwise cleared just once, in SetUp.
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
    // The mask is a module-wide setting read during bring-up, so it is set before up(); TearDown
    // puts it back to 0.
    user_slice_mask = 0x1;
    ASSERT_EQ(up(), 0);
    // This refusal is reported as a positive 1, not a negative error code, so a caller testing
    // only for rc < 0 would take it for success.
    EXPECT_EQ(init_rc[0], 1);
    EXPECT_TRUE(log_.contains("Insufficient slices to bring up the card, available slicemask 0x1"));
    EXPECT_TRUE(nothing_left());
}

TEST_F(bringup, UserSliceMaskOutsideTheWorkingSlicesIsRefused)
{
    add_card();
    personality()->set_watermark(0, 0, false); // slices 0 and 1 do not carry the image
    // The working mask becomes 0xFFF without bits 0 and 1, which is 0xFFC. The user mask 0x3 asks
    // for exactly the two missing slices, so it cannot be a subset.
    user_slice_mask = 0x3;
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(init_rc[0], -EINVAL);
    EXPECT_TRUE(log_.contains("The user_slice_mask 3 is not a subset of working_slice_mask ffc"));
    EXPECT_TRUE(nothing_left());
}

// When the second controller fails, init gives up the whole card, including the controller that
// had already come up. The next test shows the opposite case, where failure of the first leaves
// the card listed.
TEST_F(bringup, SecondControllerFailingTakesTheFirstDownWithTheCard)
{
    ncxcard::gen3_config cfg;
    cfg.controllers = 2;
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
    // Only bit 1 is left, so the first controller of the card is now controllers[1]. Code that
    // assumes index 0 would use the failed one.
    EXPECT_EQ(card_controller_mask(c), 2u);
    EXPECT_EQ(card_first_controller(c), &c->controllers[1]);
    EXPECT_EQ(c->completed, 0);
    EXPECT_EQ(c->ready, 0u);
    // down() would not stop this card, because it was never started, so the stop callback is
    // called directly to release it.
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
    // Restores the image on the six slices of the failing controller, so that the second bring-up
    // finds both controllers working. The half card from the first attempt is still listed at this
    // point and must not block it.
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
    // The card remembers that a controller was refused for its saved error state, which is
    // separate from the mask showing which controllers are left.
    EXPECT_EQ(c->hw_unrecovered, 1);
    EXPECT_EQ(card_controller_mask(c), 2u);
    // Started by hand, it completes its one controller and stays not ready.
    EXPECT_EQ(chip_complete_init_lock(0), 0);
    // Completed and ready are different conditions: completion works with the controllers that
    // remain, but ready needs the full set, so the surviving controller alone does not make the
    // card ready.
    EXPECT_EQ(c->ready, 0u);
    EXPECT_EQ(c->completed, 1);
    EXPECT_EQ(chip_shutdown_lock(0), 0);
    EXPECT_TRUE(nothing_left());
}

TEST_F(bringup, TurboLimits)
{
    two_controller_card();
    // One above the limit. The value is checked before hardware access, which the zero count of
    // reset-detect reads confirms.
    turbo = 5;
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(init_rc[0], -EINVAL);
    EXPECT_TRUE(log_.contains("Max value of turbo is 4, specified 5"));
    EXPECT_EQ(personality()->reset_detect_reads(), 0u); // no controller was touched
    EXPECT_TRUE(nothing_left());
    // No card came up, but the callbacks are still registered and have to be withdrawn before the
    // second up().
    down();

    // The limit itself is accepted. The threshold becomes 0x80000014 on both controllers, against
    // 0x80000013 for the same kind of card without turbo.
    turbo = 4;
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(init_rc[0], 0);
    for (unsigned k = 0; k < 2; k++)
        EXPECT_EQ(ctl_regs(&card()->controllers[k])->power_threshold, 0x80000014u);
}

TEST_F(bringup, PciePacketSizes)
{
    // Columns are the size asked for, the size the driver keeps and the register word expected.
    // 512 falls back to 128. The low digit of the word follows the kept size: 0 for 64, 1 for 128,
    // 2 for 256.
    const struct {
        u32 set, kept, word;
    } cases[] = {{512, 128, 0x101}, {256, 256, 0x102}, {64, 64, 0x100}, {128, 128, 0x101}};
    add_card();
    for (const auto &k : cases) {
        // Set again on each pass because bring-up writes the kept size back into the same
        // variable.
        pcie_pkt_size = k.set;
        ASSERT_EQ(up(), 0);
        EXPECT_EQ(init_rc[0], 0);
        EXPECT_EQ(pcie_pkt_size, k.kept) << k.set;
        EXPECT_EQ(cards_[0]->regs().peek(0x200, 8), k.word) << k.set;
        down();
    }
}

TEST_F(bringup, ResetDetect)
{
    add_card();
    // A detect value of 1 means the card was reset by a reboot, so exactly one of the two
    // first-load flags is set. The value must be in place before up(), which reads it.
    personality()->set_reset_detect(1);
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(init_rc[0], 0);
    EXPECT_EQ(card()->first_load_reboot, 1);
    EXPECT_EQ(card()->first_load_power_cycle, 0);
    EXPECT_TRUE(log_.contains("First load of drive 'a' after reboot"));
    down();

    // Changed only after down(), so the next bring-up is the one that reads the error. That load
    // must refuse the card and leave nothing behind.
    personality()->set_reset_detect(3, true);
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(init_rc[0], -EINVAL);
    EXPECT_TRUE(log_.contains("Reset Detect Error (HW Error : Power Cycle Needed)"));
    EXPECT_TRUE(nothing_left());
}

TEST_F(bringup, SliceWithAnotherDbidIsLoggedOnce)
{
    add_card();
    // Slice 0 sets the reference id. A slice that differs is only reported, once, and does not
    // fail the bring-up.
    personality()->set_dbid(0, 4, 0x02000000);
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(init_rc[0], 0);
    EXPECT_EQ(log_.count("DBID value of 0x02000000 in slice 4, not same as the golden DBID of "
                         "0x01000000 (slice 0)"),
              1u);
}

// Either slice of meta-slice 2 dead: the driver drops the pair.
class dead_slice : public bringup, public ::testing::WithParamInterface<u32>
{
};
// Slices 4 and 5 both belong to meta-slice 2, as 4 / 2 = 5 / 2, so the expected masks are the same
// for both parameters.
INSTANTIATE_TEST_SUITE_P(EitherOfThePair, dead_slice, ::testing::Values(4u, 5u));

TEST_P(dead_slice, DropsItsMetaSlice)
{
    ncxcard::gen3_config cfg;
    cfg.dead_slices = 1u << GetParam();
    add_card(cfg);
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(init_rc[0], 0);
    port_card *c = card();
    ASSERT_NE(c, nullptr);
    // The controller drives slices 4 and 5 together.
    EXPECT_EQ(c->controllers[0].working_slice_mask, 0xFCFull);
    // 0x3F without bit 2 is 0x3B, just as the slice mask loses bits 4 and 5 (0x30) and becomes
    // 0xFCF. Capacity falls by two slices to 10 * 12 * 8 GiB = 960 GiB.
    EXPECT_EQ(c->meta_slice_mask, 0x3Bull);
    EXPECT_EQ(c->capacity, 10ull * 3 * 4 * (8ull << 30));
    EXPECT_EQ(c->ready, 1u);
    EXPECT_TRUE(log_.contains("RESET failed for channel 0, subchannel 0"));
    // The factory's die-id table is packed the way the driver numbers the
    // working slices: every die id read from the NAND matches its record.
    // (The entries of the targets the driver read are the nonzero ones.)
    unsigned read = 0;
    // The tables skip the dropped pair, so ten consecutive slots are in use and slot 4 holds
    // physical slice 6.
    for (unsigned k = 0; k < 10; k++)
        for (unsigned e = 0; e < 16; e++) {
            // Sixteen 32-byte entries fill the 512 bytes of one slice.
            const size_t off = k * 512 + e * 32;
            if (!(c->dieid[0][off] | c->dieid[0][off + 1] | c->dieid[0][off + 2])) continue;
            read++;
            EXPECT_EQ(memcmp(c->dieid[0] + off, c->dieid[1] + off, 32), 0) << k << " " << e;
        }
    // Skipping blank entries could let the loop pass without comparing anything. Three channels of
    // four subchannels give 12 entries a slice, so at least 120 must have been compared.
    EXPECT_GE(read, 10u * 12);
}

TEST_F(bringup, FailedStartIsStoppedAndLeavesNothing)
{
    add_card();
    // The queue area is allocated when the card is started, so init still succeeds and the start
    // fails with -ENOMEM, which is the -12 in the message.
    plat::fault_arm("dma_alloc_coherent");
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(init_rc[0], 0);
    EXPECT_EQ(start_rc[0], -ENOMEM);
    // The common module calls the stop callback for a card whose start failed, without waiting for
    // down(); that stop has to cope with a partly started card.
    EXPECT_EQ(stop_rc[0], 0);
    EXPECT_TRUE(log_.contains("FC: Controller queue data allocation failed. rc=-12"));
    EXPECT_TRUE(nothing_left());
}
} // namespace
} // namespace bringup_test

// Geometry values, the write-SRAM check and reconfiguration.
namespace bringup_test
{
namespace
{
// Linear search for the first row with this board id. It returns null when there is none, and
// hand_card stores that null, so callers that need the row must check it.
const card_info_entry *row_of(u32 dbid)
{
    for (const card_info_entry &e : cardinfo)
        if (e.dbid == dbid) return &e;
    return nullptr;
}

// A card object with one controller described by hand.
struct hand_card {
    // Declared before ctl because members are initialised in declaration order and ctl takes an
    // address inside this object. The allocation is value-initialised and owned here, so ctl is
    // valid only as long as the hand_card.
    std::unique_ptr<port_card> card = std::make_unique<port_card>();
    port_controller *ctl = &card->controllers[0];
    // Fills in only the fields that the geometry functions are tested with; no bus, registers or
    // bring-up are involved.
    explicit hand_card(u32 dbid, u16 device = 0x50, u32 caps = 0)
    {
        card->device_id = device;
        card->regs.current_family = 1;
        card->regs.capability_mask = caps;
        ctl->card = card.get();
        ctl_regs(ctl)->row = row_of(dbid);
    }
};

// The expected words can be read in parts. The low two bits give the page size, 0 for 2 KiB up to
// 3 for 16 KiB; two planes add 0x20 and four add 0x40; the ECC code starts at bit 7, so 26 << 7
// gives the 0xd00.
TEST(geometry, FlashConfigurationWords)
{
    hand_card h(0x01000000);
    // 8 KiB pages, 256 Gbit channels, two planes, ECC code 26.
    EXPECT_EQ(init_compute_flash_config(h.ctl, 8192, 256, 2, 26, 512), 0x21000d3au);
    EXPECT_EQ(init_compute_flash_config(h.ctl, 2048, 128, 1, 0, 512), 0x21000014u);
    EXPECT_EQ(init_compute_flash_config(h.ctl, 16384, 1024, 4, 0, 512), 0x21000053u);
    EXPECT_EQ(init_compute_flash_config(h.ctl, 4096, 512, 1, 0, 512), 0x2100001du);
    // These boards get an extra amount on top of the ordinary word, so 0x7000000 yields 0x21000d3a
    // + 0x2000000 = 0x23000d3a with the same geometry.
    const struct {
        u32 dbid, add;
    } special[] = {{0x7000000, 0x2000000}, {0x11000000, 0x20000}, {0x10000000, 0x10000}};
    for (const auto &s : special) {
        hand_card k(s.dbid);
        ASSERT_NE(ctl_regs(k.ctl)->row, nullptr);
        EXPECT_EQ(init_compute_flash_config(k.ctl, 8192, 256, 2, 26, 512), 0x21000d3au + s.add);
    }
    // Device 0x31 with family 0 uses a word without the 0x21000000 part that the other cases
    // carry.
    hand_card v1(0x01000000, 0x31);
    v1.card->regs.current_family = 0;
    EXPECT_EQ(init_compute_flash_config(v1.ctl, 8192, 256, 2, 0x3A, 1024),
              2u | 0x18 | 0x20 | (0x1Au << 7) | (1u << 12));
}

TEST(geometry, EccValues)
{
    // Capability bit 10 selects the stronger ECC: 52 instead of 26 for the ECC bits, a threshold
    // of 32 instead of 13, and one codeword fewer in a page.
    hand_card ecc32(0x01000000, 0x50, 1u << 10);
    EXPECT_EQ(init_compute_ecc_bits(ecc32.ctl), 52u);
    EXPECT_EQ(init_get_bch_threshold(ecc32.ctl), 32u);
    init_compute_ecc_rows(ecc32.ctl);
    EXPECT_EQ(ecc32.ctl->parity_per_codeword, 52);
    EXPECT_EQ(ecc32.ctl->codewords_per_page, 15); // 8 KiB pages

    hand_card row(0x01000000);
    const card_info_entry *r = ctl_regs(row.ctl)->row;
    EXPECT_EQ(init_get_bch_threshold(row.ctl), r->bch_threshold);

    // Without the 24-bit microcode a v2 board's ECC is the plain one.
    const int bch = bch_24;
    // bch_24 is global, so its old value is kept and put back at the end. The checks in between
    // are EXPECT, not ASSERT, so a failure cannot return early and leave the change to later
    // tests.
    bch_24 = 0;
    EXPECT_EQ(init_compute_ecc_bits(ecc32.ctl), 26u);
    EXPECT_EQ(init_get_bch_threshold(ecc32.ctl), 13u);
    // The earlier call stored 52 and 15 in this same controller; running it again must overwrite
    // both from the current setting.
    init_compute_ecc_rows(ecc32.ctl);
    EXPECT_EQ(ecc32.ctl->parity_per_codeword, 26);
    EXPECT_EQ(ecc32.ctl->codewords_per_page, 16);
    bch_24 = bch;
}

TEST(geometry, SmallQueries)
{
    // Both first cases describe 2^24 sectors, 2^33 / 2^9 and 2^34 / 2^10, so they give the same
    // 26. A sector size of zero gives 0 and must not be used as a divisor.
    EXPECT_EQ(compute_lba_bits(512, 8ull << 30), 26);
    EXPECT_EQ(compute_lba_bits(1024, 16ull << 30), 26);
    EXPECT_EQ(compute_lba_bits(0, 8ull << 30), 0);
    hand_card h(0x01000000);
    h.ctl->die_size = 8ull << 30;
    h.ctl->eb_size = 2u << 20;
    // 8 GiB divided by 2 MiB is 4096. An erase block size of zero gives 0 instead of a division by
    // zero.
    EXPECT_EQ(get_eraseblocks_per_subchannel(h.ctl), 4096u);
    h.ctl->eb_size = 0;
    EXPECT_EQ(get_eraseblocks_per_subchannel(h.ctl), 0u);

    const struct {
        u16 device;
        int rc;
        u8 flag;
    } decc[] = {{0x31, 0, 0}, {0x40, 0, 0}, {0x41, 0, 1},
                {0x43, 0, 0}, {0x50, 0, 0}, {0x60, -EINVAL, 9}};
    for (const auto &d : decc) {
        hand_card k(0x01000000, d.device);
        // 9 is not a real flag value. An unknown device such as 0x60 must return an error and
        // leave the caller's variable as it was, so it still reads 9.
        u8 f = 9;
        EXPECT_EQ(get_default_decc_flag(k.card.get(), &f), d.rc) << d.device;
        EXPECT_EQ(f, d.flag) << d.device;
    }
}

// A card brought up; its transfer-buffer reads through meta-slice port 1
// can be corrupted.
class sram : public bringup
{
  protected:
    // The card is up before a test installs corrupted reads, so the faults affect only the checks
    // that the test itself runs.
    void SetUp() override
    {
        bringup::SetUp();
        add_card();
        ASSERT_EQ(up(), 0);
        ASSERT_EQ(init_rc[0], 0);
        ctl_ = &card()->controllers[0];
    }
    // Port 1 (slices 2 and 3) reads transfer-buffer words of channel 0 with
    // bit 0 flipped in the half of slice 2, or of slice 3 with `slice_b`,
    // and records the words read.
    void corrupt_port1(bool slice_b = false)
    {
        ncxcard::regfile &r = cards_[0]->regs();
        // Registers of port 1 lie one stride above those of port 0.
        const u64 base = ncxcard::gen3_ports::PORT_STRIDE;
        // The read handler stands in for the register's normal answer, so it has to rebuild the
        // data from written_. The word index is in address bits 6 to 20 and the channel in bits 21
        // and 22; only channel 0 is altered and recorded.
        r.on(
            base + ncxcard::gen3_ports::DIRECT_READ_DATA, 8,
            [this, &r, base, slice_b](u64, unsigned) -> u64 {
                u32 addr = (u32)r.peek(base + ncxcard::gen3_ports::DIRECT_READ_ADDR, 8);
                u32 word = (addr >> 6) & 0x7FFF, ch = (addr >> 21) & 3;
                if (ch == 0) words_.insert(word);
                // Multiplying by 0x100000001 copies the 32-bit word into both halves, one for each
                // slice of the pair: 5 becomes 0x0000000500000005. Flipping bit 0 damages the low
                // half, slice 2, and bit 32 the high half, slice 3.
                u64 v = written_[word] * 0x100000001ull;
                return ch == 0 ? v ^ (slice_b ? 1ull << 32 : 1ull) : v;
            },
            nullptr);
        // A direct write carries the address in its low 32 bits and the data in its high 32 bits.
        // Keeping the data here lets the read handler return what the check wrote.
        r.on(base + ncxcard::gen3_ports::DIRECT_WRITE, 8, nullptr,
             [this](u64, u64 v, unsigned) { written_[((u32)v >> 6) & 0x7FFF] = (u32)(v >> 32); });
    }
    port_controller *ctl_ = nullptr;
    std::set<u32> words_;
    std::map<u32, u32> written_;
};

TEST_F(sram, SizesAndACleanCheck)
{
    EXPECT_EQ(sram_size(ctl_), 95040u);
    EXPECT_EQ(sram_verify(ctl_, 13, 0), 0);
}

TEST_F(sram, MismatchOnOneSliceIsOneLine)
{
    corrupt_port1();
    // One pattern is checked from offset 0, where the expected value is 0 and the flipped bit
    // makes it 1. The second count rules out an extra line for the other slice or another channel.
    EXPECT_EQ(sram_verify(ctl_, 1, 0), -EINVAL);
    EXPECT_EQ(log_.count("SRAM Data mismatch found in slice: 2 channel:0 offset:0 Expected:0000 "
                         "Got:0001"),
              1u);
    EXPECT_EQ(log_.count("SRAM Data mismatch"), 1u);
}

TEST_F(sram, MismatchOnSliceBNamesSliceB)
{
    // The same flipped bit now sits in the upper half of the read data, so the report has to name
    // slice 3 while the offset and values stay the same.
    corrupt_port1(true);
    EXPECT_EQ(sram_verify(ctl_, 1, 0), -EINVAL);
    EXPECT_EQ(log_.count("SRAM Data mismatch found in slice: 3 channel:0 offset:0 Expected:0000 "
                         "Got:0001"),
              1u);
    EXPECT_EQ(log_.count("SRAM Data mismatch"), 1u);
}

TEST_F(sram, PatternCountAndStartAreBounded)
{
    corrupt_port1();
    // Twenty patterns are asked for but only thirteen distinct words are read, so the count is
    // capped at 13.
    EXPECT_EQ(sram_verify(ctl_, 20, 0), -EINVAL);
    EXPECT_EQ(words_.size(), 13u);
    words_.clear();
    // The buffer has 95040 words and 95000 + 52 = 95052 exceeds it, so the check starts from 0
    // instead, as the recorded words 0 to 12 show.
    EXPECT_EQ(sram_verify(ctl_, 20, 95000), -EINVAL); // 95000 + 4 x 13 is past the end
    EXPECT_EQ(words_, (std::set<u32>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST_F(bringup, ConfigureBootAndRefusedOptions)
{
    add_card();
    ASSERT_EQ(up(), 0);
    port_card *c = card();
    // The second field is the boot option and the third the DECC option, as the refusals below
    // show.
    port_config_req req = {0, 1, 0};
    EXPECT_EQ(do_configure(&req, c), 0);
    EXPECT_EQ(c->qf.boot_flag, 1);
    std::vector<u8> rec(c->qf.len);
    // The flag is read back from the NOR record as well as from memory, because a change kept only
    // in c->qf would be lost at the next load.
    ASSERT_EQ(enor_read(c->qf.qf_part, rec.data(), 0, rec.size()), 0);
    EXPECT_EQ(rec[offsetof(qformat_port_hdr, boot_flag)], 1);
    EXPECT_EQ(card(), c); // no restart for a boot change

    req = {0, 5, 0};
    EXPECT_EQ(do_configure(&req, c), -EINVAL);
    EXPECT_TRUE(log_.contains("Invalid boot option 5"));
    // Both options need capability bit 11. The mask 0x700 has bits 8 to 10 only, so they are
    // refused here; the restart test below sets that bit to get past this check.
    for (u32 decc : {2u, 3u}) {
        req = {0, 0, decc};
        EXPECT_EQ(do_configure(&req, c), -EINVAL);
    }
    EXPECT_TRUE(log_.contains("Unsupported DECC option 2(capmask=0x700)"));
    req = {0, 0, 1}; // the device's default: no change
    EXPECT_EQ(do_configure(&req, c), 0);
    EXPECT_EQ(card(), c);
}
} // namespace
// A DECC change restarts the card under the drive's semaphore, as the
// management request runs it; the bus stops cards holding its own lock and
// then the drive's semaphore. The restart must not take the bus lock under
// the semaphore (the lock checker reports the inversion).
TEST_F(bringup, DeccChangeRestartsTheCardKeepingTheBusLockOrder)
{
    add_card();
    ASSERT_EQ(up(), 0);
    port_card *c = card();
    // Adds the capability that the default card lacks; without it do_configure would refuse the
    // request and no restart would take place.
    c->regs.capability_mask |= 1u << 11;
    // Copied before the restart, because the card object may be replaced and the semaphore still
    // has to be released by the same index.
    const int key = (int)(uintptr_t)c->key;
    // The option is picked against the current flag, so the request is a real change whatever the
    // card's default is.
    port_config_req req = {0, 0, c->qf.decc_flag ? 3u : 2u};
    ::down(&port_config_mutex[key]);
    // The semaphore calls around this line need their leading colons, because inside the fixture
    // plain down and up mean unregistering and registering the driver.
    int rc = do_configure(&req, c);
    ::up(&port_config_mutex[key]);
    ASSERT_EQ(rc, 0);
    // Looked up again instead of using c, which may no longer be valid after the restart.
    EXPECT_NE(card(), nullptr);
}
} // namespace bringup_test

// Completion, the default interrupt handling, the image-scrub switch and
// shut-down of a card brought up through the common module.
namespace bringup_test
{
namespace
{
std::atomic<int> upper_inits{0};
// What upper_cleanup returns. A test sets it to an error to make the upper layer refuse the
// release of a card.
std::atomic<int> cleanup_answer{0};
int upper_init(u32 id, port_card *card, void *data)
{
    EXPECT_EQ(id, card->drive_id);
    // The layer must get back the same pointer it registered, here the address of its own counter.
    EXPECT_EQ(data, (void *)&upper_inits);
    upper_inits++;
    return 0;
}
int upper_cleanup(u32)
{
    return cleanup_answer;
}

class completion : public bringup
{
  protected:
    void TearDown() override
    {
        // Cleared before the base class stops the card; otherwise a cleanup_answer left at -EBUSY
        // would make that stop fail too.
        sch_callbacks = {};
        bringup::TearDown();
    }
    // Must run before up(), since a card that becomes ready calls the upper layer while it is
    // being started.
    void with_upper_layer()
    {
        upper_inits = 0;
        cleanup_answer = 0;
        sch_callbacks = {upper_init, &upper_inits, upper_cleanup};
    }
    // Reads the model's register directly, without going through driver code.
    u64 reg(u64 off) { return cards_[0]->regs().peek(off, 8); }
    void poke(u64 off, u64 v) { cards_[0]->regs().poke(off, v, 8); }
};

TEST_F(completion, ReadyCardCallsTheUpperLayerOnce)
{
    with_upper_layer();
    add_card();
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(start_rc[0], 0);
    EXPECT_EQ(upper_inits, 1);
    EXPECT_EQ(reg(0x10110), 1u); // queue interrupt armed
    EXPECT_EQ(reg(0x10070), 1u); // response interrupts enabled
    EXPECT_NE(card()->start_time, 0u);
}

TEST_F(completion, ControllerWithoutItsQueueAreaLeavesTheCardNotReady)
{
    with_upper_layer();
    two_controller_card();
    // The first allocation, for controller 0, passes and the next one fails. Since one controller
    // is left, the start still reports success, and the loss shows in the masks and in the ready
    // flag.
    plat::fault_arm("dma_alloc_coherent", 1, 1); // controller 1's queue area
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(start_rc[0], 0);
    port_card *c = card();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(card_controller_mask(c), 1u);
    EXPECT_EQ(c->ready, 0u);
    EXPECT_EQ(c->completed, 1);
    // The upper layer is told only about ready cards, so it hears nothing of this one.
    EXPECT_EQ(upper_inits, 0);
    EXPECT_EQ(c->slice_mask, 0x3Full);
    // The failed controller's registers and feature are gone.
    EXPECT_EQ(c->controllers[1].dbg, nullptr);
    EXPECT_EQ(ctl_regs(&c->controllers[1])->chip_regs, nullptr);
    // The debug name is made of the drive letter and the controller number, here drive a,
    // controller 1. It must not be found once its controller is gone.
    EXPECT_EQ(ncxcommon::fmmdebug_name_to_ctrl("ncxporta1"), nullptr);
    down();
    EXPECT_TRUE(nothing_left());
}

TEST_F(completion, RefusingUpperLayerKeepsTheCardCompleted)
{
    with_upper_layer();
    add_card();
    ASSERT_EQ(up(), 0);
    cleanup_answer = -EBUSY;
    // Unregistering itself succeeds; the refusal is visible only in stop_rc and in the card still
    // being listed.
    down();
    EXPECT_EQ(stop_rc[0], -EBUSY);
    ASSERT_NE(card(), nullptr);
    EXPECT_EQ(card()->completed, 1);
    // The refusing cleanup has to be withdrawn first, or the release below would be turned down in
    // the same way.
    sch_callbacks = {};
    // The port submodule's exit releases what its stop could not.
    port_release_cards();
    EXPECT_TRUE(nothing_left());
}

TEST_F(completion, BusyNorKeepsTheCardListedAndReportsIt)
{
    add_card();
    ASSERT_EQ(up(), 0);
    // The same two callbacks are needed again to unregister, so they are kept in variables.
    auto init_ok = [](u32, u32, void *) { return 0; };
    auto cleanup_busy = [](u32, u32, void *) { return -EBUSY; };
    ASSERT_EQ(enor_register_cb(init_ok, cleanup_busy, nullptr), 0);
    down();
    EXPECT_EQ(stop_rc[0], -EBUSY);
    port_card *c = card();
    ASSERT_NE(c, nullptr);
    // Consistent: no controller, no feature, NOR handles open again.
    EXPECT_EQ(c->completed, 0);
    // The stop had already taken the controllers down when NOR refused, so the card stays listed
    // without them but with its NOR handles usable for a later attempt.
    EXPECT_EQ(card_controller_mask(c), 0u);
    EXPECT_EQ(c->dbg, nullptr);
    EXPECT_NE(c->serial_part, nullptr);
    EXPECT_NE(c->qf.qf_part, nullptr);
    EXPECT_TRUE(log_.contains("shut-down stopped, NOR busy"));
    // Removed before the final release, which would otherwise meet the same busy answer.
    ASSERT_EQ(enor_unregister_cb(init_ok, cleanup_busy), 0);
    port_release_cards();
    EXPECT_TRUE(nothing_left());
}

// A handler table as the scheduler installs one: it serves the response
// queue it was given.
std::atomic<int> table_runs{0};
// Set before the handler table is registered, because an interrupt may run the handler from then
// on. The volatile read forces a real access to the queue, so running after the queue is freed
// would touch freed memory.
volatile u16 *table_queue = nullptr;
void table_handler(void *)
{
    table_runs++;
    (void)table_queue[0];
}

TEST_F(completion, InterruptDuringShutDownFindsTheCardDetached)
{
    add_card();
    // Registers the variant with the interrupt entry; without it the card's MSI would not reach
    // the handler table.
    ASSERT_EQ(up(true), 0);
    port_card *c = card();
    ASSERT_NE(c, nullptr);
    table_runs = 0;
    table_queue = (volatile u16 *)c->controllers[0].resp_q;
    nand_intr_handlers table = {table_handler, c};
    tsr_nand_register_interrupt_handlers(c, &table);
    // Saved now because the card object is gone by the time the register hook needs it.
    const unsigned irq = c->pdev->irq;
    EXPECT_TRUE(cards_[0]->raise_msi());
    // Shows that the handler does run on a live card; without this the final count would prove
    // nothing about shut-down.
    ASSERT_TRUE(ncx_test::eventually([&] { return table_runs == 1; }));

    // The stop's store to "dimmreset" comes after the queue area is freed:
    // the card raises its interrupt there and the stop goes on once it ran.
    const u64 dimmreset = 0x1F10;
    std::atomic<int> raised{0};
    // The hook replaces the plain store, so it writes the value itself and then raises the
    // interrupt, but only on the first store. The stopping thread is held inside its register
    // write until the interrupt has run. If raise_msi reports that it was not delivered, there is
    // nothing to wait for.
    cards_[0]->regs().on(dimmreset, 8, nullptr, [&](u64, u64 v, unsigned) {
        cards_[0]->regs().poke(dimmreset, v, 8);
        if (raised++) return;
        const u64 runs = plat::irq_get_stats(irq).runs;
        if (cards_[0]->raise_msi()) {
            EXPECT_TRUE(ncx_test::eventually([&] { return plat::irq_get_stats(irq).runs > runs; }));
        }
    });
    down();
    EXPECT_EQ(stop_rc[0], 0);
    // Confirms that the store happened, so the test cannot pass without having raised the
    // interrupt at the critical point.
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(table_runs, 1); // the handler never ran on what the stop freed
    EXPECT_TRUE(nothing_left());
}

TEST_F(completion, InterruptWithEmptyQueuesLeavesItDisarmed)
{
    two_controller_card();
    ASSERT_EQ(up(), 0);
    // Disarmed by hand so that the final check can tell whether the handler armed it again.
    poke(0x10110, 0);
    default_isr(card());
    // The refusal is logged once for the card, with the number of controllers, while the state
    // lines come once for each controller. Slices in them are numbered within their controller, so
    // slice 5 of controller 1 is card slice 11.
    EXPECT_EQ(log_.count("Not enabling interrupt !!"), 1u);
    EXPECT_TRUE(log_.contains("Drive 'a' : ctrlr 2 : Not enabling interrupt !!"));
    EXPECT_EQ(log_.count(", 0x00900 = "), 2u); // one state line per controller
    EXPECT_TRUE(log_.contains("ctrlr 1, slice 5, global-status 0x"));
    EXPECT_EQ(reg(0x10110), 0u);
}

TEST_F(completion, InterruptDrainsResponsesAndWrapsTheRing)
{
    add_card();
    ASSERT_EQ(up(), 0);
    port_controller *ctl = &card()->controllers[0];
    // Responses are 16-bit words. In 0x1005 the tag is 5 and the misc bit 0x1000 prints as 4096;
    // in 0xA007 the tag is 7 and the error bits 0xA000 print unshifted as 40960, which is code 5
    // << 13.
    u8 *q = (u8 *)ctl->resp_q;
    *(u16 *)q = 0x1005;       // tag 5, misc
    *(u16 *)(q + 2) = 0xA007; // error code 5, tag 7
    poke(0x10050, 4);         // insertion pointer moved
    poke(0x10110, 0);
    default_isr(card());
    EXPECT_TRUE(log_.contains("ctrlr 0, tag 5, misc 4096, error-code 0, check-sum"));
    EXPECT_TRUE(log_.contains("ctrlr 0, tag 7, misc 0, error-code 40960, check-sum"));
    // Two responses of two bytes move the removal offset to 4. The consumed entries are cleared,
    // and the new offset is also written to register 0x10060 for the card.
    EXPECT_EQ(ctl->resp_q_rem, 4);
    EXPECT_EQ(*(u16 *)q, 0);
    EXPECT_EQ(reg(0x10060), 4u);
    EXPECT_EQ(reg(0x10110), 1u); // re-armed
    EXPECT_FALSE(log_.contains("Not enabling interrupt"));

    // Places the reader on the last entry of the 64 KiB ring. Taking it gives 65534 + 2 = 65536,
    // which has to become 0 and flip the wrap flag.
    ctl->resp_q_rem = 65534;
    *(u16 *)(q + 65534) = 0x0009;
    poke(0x10050, 2);
    default_isr(card());
    EXPECT_EQ(ctl->resp_q_rem, 0);
    EXPECT_EQ(ctl->resp_wrap, 1u);
    EXPECT_TRUE(log_.contains("tag 9, misc 0"));
}

TEST_F(completion, QueueDumpLines)
{
    add_card();
    ASSERT_EQ(up(), 0);
    port_controller *ctl = &card()->controllers[0];
    const u32 req[4] = {0x10, 0x20, 0x30, 0x40};
    // A request entry is 16 bytes, so this is entry 1. Response entries are 2 bytes and error
    // entries 32, which is why index 1 appears below at offsets 16, 2 and 32.
    memcpy((u8 *)ctl->req_q + 16, req, sizeof(req));
    *(u16 *)((u8 *)ctl->resp_q + 2) = 0xBEEF;
    u32 err[8];
    for (u32 i = 0; i < 8; i++)
        err[i] = i;
    memcpy((u8 *)ctl->err_q + 32, err, sizeof(err));
    // Runs one of the three dump functions, which share a signature, on a private buffer and
    // returns exactly the bytes it wrote.
    auto dump = [](void (*fn)(seq_file *, port_controller *, u64), port_controller *ctl, u64 i) {
        char buf[256] = {};
        seq_file m;
        plat_seq_init(&m, buf, sizeof(buf));
        fn(&m, ctl, i);
        return std::string(buf, m.count);
    };
    // Words are printed from the highest offset down to the lowest, so the last word stored comes
    // first after H.
    EXPECT_EQ(dump(init_req_queue_dump, ctl, 1),
              " Offset    16 : H 00000040 00000030 00000020 00000010  L");
    EXPECT_EQ(dump(init_resp_queue_dump, ctl, 1), " Offset     2 : H beefL \n");
    EXPECT_EQ(dump(init_err_queue_dump, ctl, 1),
              "Offset    32 : H 00000007 00000006 00000005 00000004 00000003 00000002 00000001 "
              "00000000 L");
    // The index wraps at the end of the ring: 4097 is entry 1 again, so the offset is 16 and not
    // 65552.
    EXPECT_EQ(dump(init_req_queue_dump, ctl, 4097).substr(0, 14), " Offset    16 ");
}

TEST_F(completion, ImageScrubSwitch)
{
    add_card();
    ASSERT_EQ(up(), 0);
    constexpr u64 parity = 0xB00, misc = 0xF00;
    EXPECT_EQ(image_scrub_intr_control(card(), 1), 0);
    EXPECT_EQ(reg(parity) & 0x10, 0x10u);
    EXPECT_EQ(image_scrub_intr_control(card(), 0), 0);
    EXPECT_EQ(reg(parity) & 0x10, 0u);

    // A nonzero value here stands for an error already present, so switching the scrub interrupt
    // on must fail with -EINTR and not report success.
    poke(misc, 1);
    EXPECT_EQ(image_scrub_intr_control(card(), 1), -EINTR);
    EXPECT_TRUE(log_.contains("HW Error(CRAM): All I/O operations would be stopped"));

    // With the feature off the call succeeds without touching the parity register, even though the
    // error value set above is still there. TearDown restores the setting.
    enable_cram = 0;
    poke(parity, 0);
    EXPECT_EQ(image_scrub_intr_control(card(), 1), 0);
    EXPECT_EQ(reg(parity), 0u);
}
} // namespace
} // namespace bringup_test
