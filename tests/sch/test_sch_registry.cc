// The FTL's callback registry: the registration rules, the announcement of
// drives that are up, offline and failed subchannels.
#include <thread>

#include "plat/fault.h"
#include "sch_diags_sdf.h"
#include "sch_fixture.h"

namespace
{
using namespace ncx_test;

// A drive with one zone of one DU whose columns are slices 0-7 of channel 1,
// subchannel 2 (die 0), as bring-up would have listed it.
struct fake_drive {
    // Everything not set in the constructor stays zero, including the flags that the
    // write-on-write case later adds to.
    dev_instance dev{};
    zone_desc zone{};
    scb_state scb[1]{};

    // The drive and zone point at each other and at scb inside this object, so it must not be
    // copied or moved, and it must outlive its entry in initialised_dev_instances.
    explicit fake_drive(u32 id)
    {
        dev.drive_id = id;
        // Both flags are needed for an announcement at registration; tests clear one of them to
        // have a drive passed over.
        dev.format_ok = 1;
        dev.announce_ok = 1;
        dev.num_zones = 1;
        dev.zones[0] = &zone;
        // Channels 0 to 3 are then below this count, and channel 4 is the special case used in
        // mark_subchannel_bad.
        dev.params.channels_per_slice = 4;
        snprintf(dev.name, sizeof(dev.name), "%c", 'a' + id);
        zone.dev = &dev;
        // Drive 0 is "a" and its zone "a0", the name the offline log message is checked for.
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
        // Only the common module is inserted, so the registry's mutex is set up by hand, with
        // count 1 for free, before any registration takes it.
        sema_init(&callback_mutex, 1);
        test_ftl::reset();
        // A fake drive has no format record to persist its diagnostics in.
        diags_persist = 0;
    }
    void TearDown() override
    {
        // Threads still parked are let go first, before the state they may use is taken down.
        plat::release_parks();
        // The fake drives are locals of the test body and are already destroyed here, so their
        // pointers must go before the module is removed.
        for (auto &d : initialised_dev_instances)
            d = nullptr;
        // The slots are cleared directly because a test may end with any subset registered, and
        // unregistering a callback that does not match can park the calling thread.
        sch_init_callback = nullptr;
        sch_init_callback_data = nullptr;
        sch_init_comp_callback = nullptr;
        sch_cleanup_callback = nullptr;
        ftl_zone_status_callback = nullptr;
        ndm_offline_callback = nullptr;
        ndm_mark_schan_bad_callback = nullptr;
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
        // A global that later fixtures share, so it has to be put back.
        diags_persist = 1;
    }
    virtual_clock clock_;
};

TEST_F(registry, null_and_second_registrations_are_refused)
{
    EXPECT_EQ(test_ftl::register_all(), 0);
    plat::log_capture log;
    EXPECT_EQ(ndm_register_init_callback(nullptr, nullptr), -EINVAL);
    // Even the function already registered is refused a second time; the null data passed here
    // must not replace the first registration's pointer, which is checked below.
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
    // Unregistering must have emptied the slots, or this would answer -EEXIST.
    EXPECT_EQ(test_ftl::register_all(), 0);
}

// Registering zone init is what triggers the announcements, so the completion callback has to be
// in place beforehand; afterwards it is refused, although its own slot is empty.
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
    // The drives are listed before registration because registering announces whatever is listed
    // at that moment. Completion comes after the zones of both drives, not drive by drive.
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
    // Delivers the zone and completion events that registration held back, for this drive alone:
    // drive 0 is not announced twice.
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
    // The error does not undo the registration: the slot stays taken, and a caller that gives up
    // still has to unregister.
    EXPECT_EQ(sch_init_callback, test_ftl::zone_init);
    EXPECT_EQ(test_ftl::take(), (std::vector<std::string>{"zone 0/0"}));
}

TEST_F(registry, offline_answering_enodev_is_accepted_silently)
{
    fake_drive a(0);
    ASSERT_EQ(test_ftl::register_all(), 0);
    test_ftl::take();
    // -ENODEV from the FTL counts as success: the call returns 0 and logs nothing, unlike -EIO,
    // which is passed on and logged as err -5.
    test_ftl::offline_rc = -ENODEV;
    plat::log_capture log;
    EXPECT_EQ(ndm_call_offline_callback(&a.dev), 0);
    EXPECT_FALSE(log.contains("Offline Mode"));
    test_ftl::offline_rc = -EIO;
    EXPECT_EQ(ndm_call_offline_callback_for_temp(&a.dev), -EIO);
    EXPECT_TRUE(
        log.contains("Offline Mode for partition a0 due to high temperature failed with err -5"));
    // Only an offline that succeeded counts as a thermal shutdown, so the failed attempt leaves
    // the counter at 0.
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
    // Accepted without calling the FTL: the events taken below hold no entry for it.
    EXPECT_EQ(ndm_call_mark_schan_bad_callback(&a.dev, 3, 4, 2), 0); // channel = channels per slice
    EXPECT_EQ(ndm_call_mark_schan_bad_callback(&a.dev, 3, 1, 1), -ENOENT);
    // Slice 3 on channel 1, subchannel 2 is column 3 of the zone's only DU, reported as "0.3". The
    // call before it names subchannel 1, which no column uses, and gets -ENOENT.
    EXPECT_EQ(ndm_call_mark_schan_bad_callback(&a.dev, 3, 1, 2), 0);
    EXPECT_EQ(test_ftl::take(), (std::vector<std::string>{"bad 0/0 0.3"}));
    // Write-on-write: die 1 is not in the zone.
    a.dev.params.flags |= NAND_F_WOW;
    // The die 0 column is still reported, as "0.5", but the missing die 1 makes the call as a
    // whole return -ENOENT.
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
        // which is captured by value, since the loop goes on using its own copy; 0 tries the
        // offline callback, 1 the mark-bad one.
        std::thread t([which] {
            if (which)
                ndm_unregister_mark_schan_bad_callback(nullptr);
            else
                ndm_unregister_offline_callback(nullptr);
        });
        // Waiting for the park matters: probed earlier, the mutex might be free only because the
        // thread had not reached it yet.
        ASSERT_TRUE(eventually([] { return plat::parked_threads().size() == 1; }));
        // down_trylock returns 0 when it has taken the semaphore, so the up() must follow or later
        // registry calls would block.
        EXPECT_EQ(down_trylock(&callback_mutex), 0);
        up(&callback_mutex);
        EXPECT_EQ(ndm_call_offline_callback(&a.dev), 0);
        EXPECT_TRUE(log.contains(which ? "Then, replace this card.Invalid mark_schan_bad callback"
                                       : "Then, replace this card.invalid offline callback"));
        // The thread never returns by itself, so it is released before the join.
        plat::release_parks();
        join_idle(t);
    }
    // The mismatched attempts must not have removed the callback that is really registered.
    EXPECT_EQ(ndm_offline_callback, test_ftl::offline);
}

} // namespace
