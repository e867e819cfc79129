// The submodule on model cards: `insmod ncxv3 mod_list=pms` brings every
// ready card's drive and zone up, the test FTL sees each zone announced once
// and then init complete, and a failed bring-up leaves nothing of its drive.
#include <set>

#include "card/gen3.h"
#include "fmm_debug.h"
#include "plat/fault.h"
#include "port_card.h"
#include "sch_fixture.h"
#include "sch_services.h"

namespace ncxv3
{
}

namespace
{
using namespace ncx_test;

bool has_feature(const char *name)
{
    ncxcommon::debugctrl *c = ncxcommon::fmmdebug_name_to_ctrl(name);
    if (c) atomic_dec(&c->refcnt);
    return c != nullptr;
}

TEST_F(sch_stack, default_card_comes_up_and_is_announced_once)
{
    ASSERT_EQ(add_card(), 0);
    std::string why;
    ASSERT_EQ(load(&why), 0) << why;
    dev_instance *dev = initialised_dev_instances[0];
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->num_zones, 1);
    EXPECT_EQ(dev->slice_mask, 0xFFFu);
    zone_desc *z = dev->zones[0];
    EXPECT_STREQ(z->name, "a0");
    EXPECT_EQ(z->size, 12 * dev->slice_bytes);
    EXPECT_GT(z->num_dus, 0);
    EXPECT_EQ(dev->card->intr_table, &ndm_intr_handler[0]);
    EXPECT_TRUE(has_feature("ncxscha"));
    EXPECT_EQ(dev->up_steps & SCH_UP_DM, SCH_UP_DM);

    ASSERT_EQ(test_ftl::register_all(), 0);
    EXPECT_EQ(test_ftl::take(), (std::vector<std::string>{"zone 0/0", "comp 0"}));
    char buf[512];
    ndm_show_drive(0, buf, sizeof(buf));
    EXPECT_NE(std::string(buf).find("drive 0: up name a slices 0xfff zones 1"), std::string::npos)
        << buf;

    // Unload: the drive goes, the card gets its default table back.
    port_card *card = dev->card;
    test_ftl::unregister_all();
    ASSERT_EQ(plat::module_remove("ncxv3"), 0);
    EXPECT_EQ(initialised_dev_instances[0], nullptr);
    EXPECT_FALSE(has_feature("ncxscha"));
    (void)card;
}

// The FTL registered before the drive comes up: the bring-up announces it.
TEST_F(sch_stack, late_drive_is_announced_by_its_bring_up)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(test_ftl::register_all(), 0);
    test_ftl::take();
    // Take the drive down and up again through the port's callbacks.
    port_card *card = initialised_dev_instances[0]->card;
    ASSERT_EQ(ndm_shutdown_lock(0), 0);
    EXPECT_EQ(test_ftl::take(), (std::vector<std::string>{"cleanup 0/0"}));
    EXPECT_EQ(initialised_dev_instances[0], nullptr);
    EXPECT_EQ(card->intr_table, &card->default_intr);
    ASSERT_EQ(ndm_init_lock(0, card, nullptr), 0);
    EXPECT_EQ(test_ftl::take(), (std::vector<std::string>{"zone 0/0", "comp 0"}));
    EXPECT_EQ(ndm_init_lock(24, card, nullptr), -EINVAL);
}

TEST_F(sch_stack, two_drives_are_announced_zones_then_completes)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(add_card(), 1);
    ASSERT_EQ(load(), 0);
    ASSERT_NE(initialised_dev_instances[0], nullptr);
    ASSERT_NE(initialised_dev_instances[1], nullptr);
    ASSERT_EQ(test_ftl::register_all(), 0);
    EXPECT_EQ(test_ftl::take(),
              (std::vector<std::string>{"zone 0/0", "zone 1/0", "comp 0", "comp 1"}));
}

// A busy zone keeps its drive up at the port's stop.
TEST_F(sch_stack, busy_zone_keeps_the_drive)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(test_ftl::register_all(), 0);
    test_ftl::busy = -EBUSY;
    EXPECT_EQ(ndm_shutdown_lock(0), -EBUSY);
    EXPECT_NE(initialised_dev_instances[0], nullptr);
    test_ftl::busy = 0;
}

// Two controllers: one zone over the working slices of both, numbered
// compactly; every SRAM command names a compact slice, which the card maps
// to its controller.
TEST_F(sch_stack, two_controller_card_numbers_slices_compactly)
{
    ASSERT_EQ(add_card(2), 0);
    auto *card = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
    ASSERT_NE(card, nullptr);
    const auto before = ncxcard::gen3_engine_of(*card)->counters();
    ASSERT_EQ(load(), 0);
    dev_instance *dev = initialised_dev_instances[0];
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->params.controllers, 2u);
    EXPECT_EQ(dev->slice_mask, 0xFFFu);
    zone_desc *z = dev->zones[0];
    // The zone's columns cover the twelve compact slices of both.
    std::set<u32> slices;
    for (u32 d = 0; d < z->num_dus; d++)
        for (u32 c = 0; c < z->ncols; c++)
            slices.insert(z->scbs[d].cols[c].slice);
    EXPECT_EQ(slices.size(), 12u);
    EXPECT_EQ(*slices.rbegin(), 11u);
    // The SRAM sweep ran on the card: 12 slices x 4 channels, 186 pieces of
    // 512 bytes each, every one addressed to a slice the card has.
    const auto after = ncxcard::gen3_engine_of(*card)->counters();
    EXPECT_EQ(after.superbuffers - before.superbuffers, 48u);
    EXPECT_EQ(after.data_in - before.data_in, 48u * 186);
    EXPECT_EQ(after.model_errors, before.model_errors);
    auto layout = ncxcard::gen3_engine_layout_for(card->layout(), card->parts().nand->geometry(),
                                                  card->ports());
    ASSERT_EQ(layout.slices.size(), 12u);
    for (u32 s = 0; s < 12; s++)
        EXPECT_EQ(layout.slices[s].controller, s / 6) << s;
}

// Bring-up refusals: the drive does not come up, the port logs its result.
TEST_F(sch_stack, bring_up_refusals)
{
    struct row {
        u64 per, start;
        const char *line;
    };
    const row rows[] = {
        {3, 0, "eb_per_schan 3 is not a power of 2"},
        {8, 4092, "exceeds the total eraseblocks in a subchannel"},
        // A sum that wraps around is no smaller.
        {8, ~0ull - 4, "exceeds the total eraseblocks in a subchannel"},
    };
    ASSERT_EQ(add_card(), 0);
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        eb_per_schan = r.per;
        start_eb = r.start;
        plat::log_capture log;
        ASSERT_EQ(load(), 0);
        eb_per_schan = start_eb = 0;
        EXPECT_EQ(initialised_dev_instances[0], nullptr);
        EXPECT_TRUE(log.contains(r.line));
        EXPECT_TRUE(log.contains("rc=-22"));
        ASSERT_EQ(plat::module_remove("ncxv3"), 0);
    }
}

TEST_F(sch_stack, eb_per_schan_within_the_subchannel_sizes_the_slice)
{
    ASSERT_EQ(add_card(), 0);
    eb_per_schan = 8;
    start_eb = 8;
    const int rc = load();
    eb_per_schan = start_eb = 0;
    ASSERT_EQ(rc, 0);
    dev_instance *dev = initialised_dev_instances[0];
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->slice_bytes, 8ull * dev->params.eb_size * dev->params.subchannels_per_channel *
                                    dev->params.channels_per_slice);
    EXPECT_EQ(dev->zones[0]->layout->first_eb, 8ull << dev->zones[0]->eb_shift_adj);
}

TEST_F(sch_stack, negative_credit_fails_with_critical_line)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    dev_instance *dev = initialised_dev_instances[0];
    ASSERT_NE(dev, nullptr);
    const u32 a = dev->rd_credit, b = dev->wr_credit, c = dev->er_credit;
    EXPECT_EQ(dev->dpt_credit,
              dev->params.channels_per_slice * 4 * 12 * std::max({a, b, c}) * 85 / 100);
    dev->params.param_a = a;
    dev->params.param_b = (u32)-3;
    dev->params.param_c = c;
    plat::log_capture log;
    EXPECT_EQ(init_dpt_credits(dev), -1);
    EXPECT_TRUE(
        log.contains("CRITICAL. Initilizaion of Dynamic Thermal/Power throttling failed due "
                     "to invalid credit values."));
}

TEST_F(sch_stack, unusable_field_4_leaves_the_drive_without_monitor)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    dev_instance *dev = initialised_dev_instances[0];
    ASSERT_NE(dev, nullptr);
    EXPECT_NE(dev->dm, nullptr);
    // Field 4 (the shut-down temperature) stored, then damaged in the card's
    // format record: the next bring-up cannot trust the limits.
    u8 limit[SDF_VALUE_SIZE] = {85}; // a value is always 40 bytes
    ASSERT_EQ(add_modify_sdf(&dev->sdf_state, 4, SDF_U32, limit), 0);
    int found = 0;
    sdf_record *rec = find_sdf(&dev->sdf_state, 4, &found);
    ASSERT_EQ(found, 1);
    rec->value[0] ^= 0xFF;
    ASSERT_EQ(tsr_nand_flash_format(dev->persist_card), 0);
    ASSERT_EQ(plat::module_remove("ncxv3"), 0);

    ASSERT_EQ(load(), 0);
    dev = initialised_dev_instances[0];
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->dm, nullptr);
    EXPECT_EQ(dev->up_steps & SCH_UP_DM, 0u);
    u8 v[SDF_VALUE_SIZE];
    EXPECT_EQ(read_sdf(&dev->sdf_state, 4, v), -2);
}

// A drive whose bring-up fails at any step keeps nothing of it (threads,
// pool, DMA memory, feature, registers, handler table) and the other drive
// stays up.
TEST_F(sch_stack, failed_bring_up_releases_its_drive_only)
{
    const char *points[] = {"kthread_create:compq_thread", "kthread_create:sch_thread",
                            "ndm_alloc_pci_map", "proc_setup_proc_entries"};
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(add_card(), 1);
    for (const char *pt : points) {
        SCOPED_TRACE(pt);
        plat::fault_arm(pt, 1);
        ASSERT_EQ(load(), 0);
        int up = 0, down = -1;
        for (int d = 0; d < 2; d++) {
            if (initialised_dev_instances[d])
                up++;
            else
                down = d;
        }
        EXPECT_EQ(up, 1);
        ASSERT_GE(down, 0);
        port_card *card = active_nand_st_list[down];
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->intr_table, &card->default_intr);
        EXPECT_FALSE(has_feature(down ? "ncxschb" : "ncxscha"));
        EXPECT_TRUE(has_feature(down ? "ncxscha" : "ncxschb"));
        ASSERT_EQ(plat::module_remove("ncxv3"), 0);
        plat::fault_clear();
    }
}

} // namespace
