// Whole bring-ups of model cards through the common module, and shut-down.
#include "bringup_fixture.h"

#include <cstring>

#include "card/gen3_factory.h"
#include "card/gen3_bringup.h"
#include "card/gen3_ident.h"
#include "card_info.h"
#include "plat/seq_file.h"
#include "port_display.h"
#include "port_qformat.h"
#include "port_services.h"

namespace bringup_test
{
namespace
{
constexpr u64 die_8g = 8ull << 30;
// 12 slices x 3 channels x 4 subchannels of the default row's 8 GiB dies.
constexpr u64 card_capacity = 12ull * 3 * 4 * die_8g;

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
    EXPECT_EQ(ctl->resp_q_bus - ctl->req_q_bus, (dma_addr_t)PORT_RESPQ_OFF);
    EXPECT_EQ(ctl->req_q_bus % PORT_QUEUE_ALIGN, 0u);
    EXPECT_TRUE(log_.contains("Detected drive ncxa, firmware revision"));
    EXPECT_TRUE(log_.contains("First load of drive 'a' after power cycle"));

    down();
    EXPECT_EQ(stop_rc[0], 0);
    EXPECT_TRUE(log_.contains("INFO. Device ncxa has been shutdown."));
    EXPECT_TRUE(nothing_left());
}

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
        EXPECT_EQ(ctl->regs, c->csr + k * (c->csr_len / 2));
        EXPECT_EQ(ctl_regs(ctl)->power_threshold, 0x80000013u);
    }
    EXPECT_EQ(ctl_regs(&c->controllers[1])->clock, GEN3_CLOCK_MHZ / 2);
    EXPECT_EQ(c->controllers[1].link_status, 0x42); // Gen 2 x4
    EXPECT_EQ(c->slice_mask, 0xFFFull);
    EXPECT_EQ(c->meta_slice_mask, 0x3Full);
    EXPECT_EQ(c->capacity, card_capacity);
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
        const u32 half = row->dieid_len / 2, chans = ctl_regs(first)->channels_per_slice;
        const u32 subs = row->subchannels_per_channel, per = 12 / controllers;
        ASSERT_GE(half, 8u);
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
                    ASSERT_EQ(memcmp(entry(1, k, ch, sub), entry(0, k, ch, sub), 2 * half), 0);
                    int same = 0;
                    ASSERT_EQ(tsr_nand_cmp_id_for_schan(c, k, ch, sub, &same), 0);
                    EXPECT_EQ(same, 1);
                }
            u8 id[32];
            ASSERT_EQ(tsr_nand_get_id_for_slice(c, k, id), 0);
            EXPECT_EQ(memcmp(id, entry(0, k, 0, 0), 32), 0) << k;
            char g[17];
            const u8 *e = entry(0, k, 0, 0);
            u64 v = 0;
            for (int b = 0; b < 8; b++)
                v = v << 8 | e[b];
            snprintf(g, sizeof(g), "%016llx", (unsigned long long)v);
            first_groups.push_back(g);
        }
        u8 id[32];
        EXPECT_EQ(tsr_nand_get_id_for_slice(c, 12, id), -EINVAL);

        // "diags": every board shows its slices' die ids.
        const u32 spdb = row->slices_per_db;
        ASSERT_GT(spdb, 0u);
        for (u32 d = 0; d < 12 / spdb; d++) {
            static char buf[65536];
            seq_file m;
            plat_seq_init(&m, buf, sizeof(buf));
            ASSERT_EQ(display_dieid_info((int)d, &m, first, c), 0);
            std::string text(buf, m.count);
            EXPECT_EQ(text.rfind("Dieids of DB" + std::to_string(d) + " = ", 0), 0u);
            for (u32 i = 0; i < spdb; i++)
                EXPECT_NE(text.find(first_groups[d * spdb + i]), std::string::npos)
                    << "board " << d << " slice " << d * spdb + i;
        }

        // Saved to NOR in the layout bring-up reads back.
        ASSERT_EQ(erase_write_dieid(&c->qf), 0);
        std::vector<u8> nor(12 * 512);
        ASSERT_EQ(enor_read(c->qf.dieid_part, nor.data(), 0, nor.size()), 0);
        EXPECT_EQ(memcmp(nor.data(), c->dieid[0], nor.size()), 0);
        down();
        ASSERT_EQ(up(), 0);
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
    const u32 dbid = 0x04000000;
    ASSERT_TRUE(is_v2web_dbid(dbid) && is_v2web_odp(dbid));
    ncxcard::gen3_card *m = add_card();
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
    for (unsigned s = 0; s < 12; s++) {
        EXPECT_EQ(ports()->reg(0, s, 528), row->web_config) << s; // web configuration
        EXPECT_EQ(ports()->reg(0, s, 537) & 0x200, 0x200u) << s;  // read-retry type 1
        // Write-on-write words on the meta-slices divisible by three.
        EXPECT_EQ(ports()->reg(0, s, 530) != 0, s / 2 % 3 == 0) << s;
    }
    if (row->dieid_len) {
        std::vector<u8> want = ncxcard::gen3_dieid(*m, 0, 11, 0, 0);
        EXPECT_EQ(memcmp(c->dieid[0] + 11 * 512, want.data(), want.size()), 0);
    }
    down();
    EXPECT_EQ(stop_rc[0], 0);
    EXPECT_TRUE(nothing_left());
}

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
    EXPECT_EQ(init_rc[0], -ENOSYS);
    EXPECT_TRUE(log_.contains("has not recovered successfully from the previous error state"));
    EXPECT_TRUE(log_.contains("(Status 0x12)"));
    EXPECT_TRUE(nothing_left());
}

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
    for (int bad : {-1, 24}) {
        EXPECT_EQ(chip_init_lock(bad), -EINVAL);
        EXPECT_EQ(chip_complete_init_lock(bad), -EINVAL);
        EXPECT_EQ(chip_shutdown_lock(bad), -EINVAL);
    }
    EXPECT_EQ(chip_shutdown_lock(5), -ENOENT);
    EXPECT_EQ(chip_complete_init_lock(5), -ENOENT);
    EXPECT_EQ(chip_init_lock(5), -EINVAL); // no card probed there
}
} // namespace
} // namespace bringup_test
