// The scheduler submodule on model cards: the FTL's callback registry and bring-ups.

#include <cstring>
#include <set>
#include <thread>

#include "plat/fault.h"
#include "sch_diags_sdf.h"
#include "sch_fixture.h"
#include "card/gen3.h"
#include "dm.h"
#include "fmm_debug.h"
#include "port_card.h"
#include "sch_services.h"

// The FTL's callback registry: the registration rules, the announcement of
// drives that are up, offline and failed subchannels.
namespace
{
using namespace ncx_test;

// A drive with one zone of one DU whose columns are slices 0-7 of channel 1,
// subchannel 2 (die 0), as bring-up would have listed it.
struct fake_drive {
    dev_instance dev{};
    zone_desc zone{};
    scb_state scb[1]{};

    explicit fake_drive(u32 id)
    {
        dev.drive_id = id;
        dev.format_ok = 1;
        dev.announce_ok = 1;
        dev.num_zones = 1;
        dev.zones[0] = &zone;
        dev.params.channels_per_slice = 4;
        snprintf(dev.name, sizeof(dev.name), "%c", 'a' + id);
        zone.dev = &dev;
        snprintf(zone.name, sizeof(zone.name), "%.7s0", dev.name);
        zone.num_dus = 1;
        zone.stripe_cols = 8;
        zone.scbs = scb;
        for (u32 c = 0; c < 8; c++)
            scb[0].cols[c] = {c, 1, 2, ndm_pos_code(c, 1, 2), 0, 0};
    }
};

class registry : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(insmod_common({"mod_list=d"}, &why), 0) << why;
        sema_init(&callback_mutex, 1);
        test_ftl::reset();
        // A fake drive has no format record to persist its diagnostics in.
        diags_persist = 0;
    }
    void TearDown() override
    {
        plat::release_parks();
        for (auto &d : initialised_dev_instances)
            d = nullptr;
        sch_init_callback = nullptr;
        sch_init_callback_data = nullptr;
        sch_init_comp_callback = nullptr;
        sch_cleanup_callback = nullptr;
        ftl_zone_status_callback = nullptr;
        ndm_offline_callback = nullptr;
        ndm_mark_schan_bad_callback = nullptr;
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
        diags_persist = 1;
    }
    virtual_clock clock_;
};

TEST_F(registry, null_and_second_registrations_are_refused)
{
    EXPECT_EQ(test_ftl::register_all(), 0);
    plat::log_capture log;
    EXPECT_EQ(ndm_register_init_callback(nullptr, nullptr), -EINVAL);
    EXPECT_EQ(ndm_register_init_callback(test_ftl::zone_init, nullptr), -EEXIST);
    EXPECT_EQ(ndm_register_cleanup_callback(nullptr), -EINVAL);
    EXPECT_EQ(ndm_register_cleanup_callback(test_ftl::cleanup), -EEXIST);
    EXPECT_EQ(ndm_register_ftl_zone_status_callback(test_ftl::status), -EEXIST);
    EXPECT_EQ(ndm_register_offline_callback(nullptr), -EINVAL);
    EXPECT_EQ(ndm_register_offline_callback(test_ftl::offline), -EEXIST);
    EXPECT_EQ(ndm_register_mark_schan_bad_callback(nullptr), -EINVAL);
    EXPECT_EQ(ndm_register_mark_schan_bad_callback(test_ftl::mark_bad), -EEXIST);
    EXPECT_TRUE(log.contains("Offline callback registration failed due to an existing callback."));
    EXPECT_TRUE(
        log.contains("Mark subchannel bad in a partition callback registration failed because "
                     "of invalid callback."));
    EXPECT_EQ(sch_init_callback_data, &test_ftl::events); // the first stays
    test_ftl::unregister_all();
    EXPECT_EQ(sch_init_callback, nullptr);
    EXPECT_EQ(sch_init_callback_data, nullptr);
    EXPECT_EQ(test_ftl::register_all(), 0);
}

TEST_F(registry, init_complete_after_zone_init_is_refused)
{
    ASSERT_EQ(ndm_register_init_callback(test_ftl::zone_init, &test_ftl::events), 0);
    plat::log_capture log;
    EXPECT_EQ(ndm_register_init_comp_callback(test_ftl::init_comp), -EEXIST);
    EXPECT_TRUE(
        log.contains("Device initialization complete callback registration failed due to an "
                     "existing callback."));
    EXPECT_EQ(sch_init_comp_callback, nullptr);
    EXPECT_EQ(sch_init_callback, test_ftl::zone_init);
}

TEST_F(registry, zone_init_without_drives_calls_nothing)
{
    ASSERT_EQ(ndm_register_init_comp_callback(test_ftl::init_comp), 0);
    EXPECT_EQ(ndm_register_init_callback(test_ftl::zone_init, &test_ftl::events), 0);
    EXPECT_TRUE(test_ftl::take().empty());
}

TEST_F(registry, two_drives_are_announced_zones_first)
{
    fake_drive a(0), b(1);
    initialised_dev_instances[0] = &a.dev;
    initialised_dev_instances[1] = &b.dev;
    ASSERT_EQ(test_ftl::register_all(), 0);
    EXPECT_EQ(test_ftl::take(),
              (std::vector<std::string>{"zone 0/0", "zone 1/0", "comp 0", "comp 1"}));
}

// A drive is listed before its last bring-up steps; an FTL registering then
// must not be handed zones that a failing step would free under it.
TEST_F(registry, a_drive_still_coming_up_is_announced_when_it_is_up)
{
    fake_drive a(0), b(1);
    b.dev.announce_ok = 0;
    initialised_dev_instances[0] = &a.dev;
    initialised_dev_instances[1] = &b.dev;
    ASSERT_EQ(test_ftl::register_all(), 0);
    EXPECT_EQ(test_ftl::take(), (std::vector<std::string>{"zone 0/0", "comp 0"}));
    ndm_notify_dev_presence(&b.dev);
    EXPECT_EQ(test_ftl::take(), (std::vector<std::string>{"zone 1/0", "comp 1"}));
}

TEST_F(registry, failed_zone_gives_einval_and_keeps_the_callback)
{
    fake_drive a(0), b(1);
    initialised_dev_instances[0] = &a.dev;
    initialised_dev_instances[1] = &b.dev;
    b.dev.format_ok = 0; // not announced
    test_ftl::zone_rc = SCH_ZONE_INIT_FAILED;
    EXPECT_EQ(ndm_register_init_callback(test_ftl::zone_init, &test_ftl::events), -EINVAL);
    EXPECT_EQ(sch_init_callback, test_ftl::zone_init);
    EXPECT_EQ(test_ftl::take(), (std::vector<std::string>{"zone 0/0"}));
}

TEST_F(registry, offline_answering_enodev_is_accepted_silently)
{
    fake_drive a(0);
    ASSERT_EQ(test_ftl::register_all(), 0);
    test_ftl::take();
    test_ftl::offline_rc = -ENODEV;
    plat::log_capture log;
    EXPECT_EQ(ndm_call_offline_callback(&a.dev), 0);
    EXPECT_FALSE(log.contains("Offline Mode"));
    test_ftl::offline_rc = -EIO;
    EXPECT_EQ(ndm_call_offline_callback_for_temp(&a.dev), -EIO);
    EXPECT_TRUE(
        log.contains("Offline Mode for partition a0 due to high temperature failed with err -5"));
    EXPECT_EQ(a.dev.thermal_shutdowns, 0u);
    test_ftl::offline_rc = 0;
    EXPECT_EQ(ndm_call_offline_callback_for_temp(&a.dev), 0);
    EXPECT_EQ(a.dev.thermal_shutdowns, 1u);
    EXPECT_EQ(a.dev.temp_offline, 1u);
}

TEST_F(registry, mark_subchannel_bad)
{
    fake_drive a(0);
    ASSERT_EQ(test_ftl::register_all(), 0);
    test_ftl::take();
    EXPECT_EQ(ndm_call_mark_schan_bad_callback(&a.dev, 3, 4, 2), 0); // channel = channels per slice
    EXPECT_EQ(ndm_call_mark_schan_bad_callback(&a.dev, 3, 1, 1), -ENOENT);
    EXPECT_EQ(ndm_call_mark_schan_bad_callback(&a.dev, 3, 1, 2), 0);
    EXPECT_EQ(test_ftl::take(), (std::vector<std::string>{"bad 0/0 0.3"}));
    // Write-on-write: die 1 is not in the zone.
    a.dev.params.flags |= NAND_F_WOW;
    EXPECT_EQ(ndm_call_mark_schan_bad_callback(&a.dev, 5, 1, 2), -ENOENT);
    EXPECT_EQ(test_ftl::take(), (std::vector<std::string>{"bad 0/0 0.5"}));
}

// A mismatched offline or mark-bad unregistration parks its thread for good,
// but not while holding the registry: other drives' calls go on.
TEST_F(registry, frozen_unregistration_releases_the_registry)
{
    fake_drive a(0);
    ASSERT_EQ(test_ftl::register_all(), 0);
    test_ftl::take();
    for (int which = 0; which < 2; which++) {
        plat::log_capture log;
        std::thread t([which] {
            if (which)
                ndm_unregister_mark_schan_bad_callback(nullptr);
            else
                ndm_unregister_offline_callback(nullptr);
        });
        ASSERT_TRUE(eventually([] { return plat::parked_threads().size() == 1; }));
        EXPECT_EQ(down_trylock(&callback_mutex), 0);
        up(&callback_mutex);
        EXPECT_EQ(ndm_call_offline_callback(&a.dev), 0);
        EXPECT_TRUE(log.contains(which ? "Then, replace this card.Invalid mark_schan_bad callback"
                                       : "Then, replace this card.invalid offline callback"));
        plat::release_parks();
        join_idle(t);
    }
    EXPECT_EQ(ndm_offline_callback, test_ftl::offline);
}

} // namespace

// The submodule on model cards: `insmod ncxv3 mod_list=pms` brings every
// ready card's drive and zone up, the test FTL sees each zone announced once
// and then init complete, and a failed bring-up leaves nothing of its drive.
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

// The model card's own draw keeps a drive of the defaults unthrottled: the
// power-capped mode's samples find it below the limit less the margin.
TEST_F(sch_stack, default_card_draw_leaves_the_default_drive_at_full_ratio)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    device_monitor *dm = initialised_dev_instances[0]->dm;
    ASSERT_NE(dm, nullptr);
    ASSERT_EQ(dm->row.throttle_mode, (s32)DM_MODE_COMPLIANT);
    down(&dm->sem);
    const u32 initial = dm->ratio;
    up(&dm->sem);
    for (int i = 0; i < 4; i++) {
        u32 period = DM_SAMPLE_SECS;
        monitor_device(dm, &period);
    }
    down(&dm->sem);
    EXPECT_EQ(dm->ratio, initial);
    EXPECT_EQ(dm->pwr_throttle_active, 0u);
    up(&dm->sem);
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
// stays up. Its threads are stopped before what they use is freed (the
// sanitizers see a thread that outlives its memory).
TEST_F(sch_stack, failed_bring_up_releases_its_drive_only)
{
    // Every step of the bring-up in turn, then failures inside steps.
    const char *points[] = {"up_sb_pool",
                            "up_scratch",
                            "geometry",
                            "up_zones",
                            "up_comp",
                            "up_du_queues",
                            "up_sch_state",
                            "up_ctrs",
                            "up_pc_ctrs",
                            "up_du_ctrs",
                            "up_schan_ctrs",
                            "up_b2mu",
                            "up_pemu",
                            "up_sch_init",
                            "up_compq_thread",
                            "up_sch_thread",
                            "up_intr",
                            "up_feature",
                            "up_sb_entries",
                            "up_sram",
                            "up_listed",
                            "init_dpt_credits",
                            "up_sdf",
                            "up_diags",
                            "up_dm",
                            "up_persist",
                            "up_reboot",
                            "up_proc",
                            "kthread_create:compq_thread",
                            "kthread_create:sch_thread",
                            "ndm_alloc_pci_map",
                            "proc_setup_proc_entries"};
#if defined(__SANITIZE_THREAD__)
    // A step that starts nothing the drive runs or is reached by (threads,
    // interrupts, registers, the listing, the monitor, the persistence
    // timer, the notifier) is released by the same code, with the same
    // threads running, as a failure at the next step, which releases a
    // superset: ThreadSanitizer reports unordered accesses whenever they
    // ran, so those points' runs are left to the later ones (the other
    // builds fail each step). A step whose first act fails inside it
    // (the thread's creation, the registers' table) leaves the same things
    // running as a failure before it and adds the step's own unwinding: the
    // failure inside runs for both. So one point for each set of things
    // running, the last way there.
    const std::set<std::string> covered_later = {
        // by "kthread_create:compq_thread": nothing runs yet
        "up_sb_pool", "up_scratch", "geometry", "up_zones", "up_comp", "up_du_queues",
        "up_sch_state", "up_ctrs", "up_pc_ctrs", "up_du_ctrs", "up_schan_ctrs", "up_b2mu",
        "up_pemu", "up_sch_init", "up_compq_thread",
        // by "kthread_create:sch_thread": the completion-queue thread
        "up_sch_thread",
        // by "up_sb_entries": the threads and the interrupts
        "up_feature",
        // by "up_listed": the registers too
        "up_sram",
        // by "up_dm": the drive listed too
        "init_dpt_credits", "up_sdf", "up_diags",
        // by "proc_setup_proc_entries": the reboot notifier too
        "up_proc"};
#endif
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(add_card(), 1);
    // Threads running with one drive up: what every case must come back to.
    int one_drive = -1;
    for (const char *pt : points) {
#if defined(__SANITIZE_THREAD__)
        if (covered_later.count(pt)) continue;
#endif
        SCOPED_TRACE(pt);
        plat::fault_arm(pt, 1);
        ASSERT_EQ(load(), 0);
        if (one_drive < 0) one_drive = plat::kthread_live_count();
        EXPECT_TRUE(eventually([&] { return plat::kthread_live_count() == one_drive; }))
            << plat::kthread_live_count() << " threads, not " << one_drive;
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
