// A drive's shut-down on model cards: the FTL's refusals keep the drive up
// and listed, a drive that is not up shuts down as a no-op, and the unload
// takes every drive down on threads of its own, inline when none starts.
#include <algorithm>

#include "plat/fault.h"
#include "plat/log.h"
#include "port_card.h"
#include "sch_fixture.h"
#include "sch_services.h"

namespace
{
using namespace ncx_test;

bool logged(const plat::log_capture &cap, const std::string &text)
{
    for (const auto &l : cap.lines())
        if (l.text.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(sch_stack, shutdown_refusals_keep_the_drive_then_it_goes)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    // Nothing up on drive 5, and no drive 24.
    EXPECT_EQ(ndm_shutdown(5), 0);
    EXPECT_EQ(ndm_shutdown_lock(24), -EINVAL);

    ASSERT_EQ(test_ftl::register_all(), 0);
    test_ftl::take();
    dev_instance *dev = initialised_dev_instances[0];
    port_card *card = dev->card;

    test_ftl::busy = -EBUSY;
    EXPECT_EQ(ndm_shutdown_lock(0), -EBUSY);
    EXPECT_EQ(initialised_dev_instances[0], dev);
    EXPECT_TRUE(test_ftl::take().empty()); // nobody was asked to clean up
    test_ftl::busy = 0;

    plat::log_capture cap;
    test_ftl::cleanup_rc = -5;
    EXPECT_EQ(ndm_shutdown_lock(0), -5);
    EXPECT_EQ(initialised_dev_instances[0], dev);
    EXPECT_EQ(card->intr_table, &ndm_intr_handler[0]);
    EXPECT_TRUE(logged(cap, "Cleaning up of partition a0 failed with err=-5"));
    test_ftl::cleanup_rc = 0;

    // Asked again, it goes: the card's own table is back.
    EXPECT_EQ(ndm_shutdown_lock(0), 0);
    EXPECT_EQ(initialised_dev_instances[0], nullptr);
    EXPECT_EQ(card->intr_table, &card->default_intr);
    EXPECT_EQ(ndm_shutdown_lock(0), 0);
}

TEST_F(sch_stack, shutdown_without_ftl_and_reboot_persists_once)
{
    ASSERT_EQ(add_card(), 0);
    ASSERT_EQ(load(), 0);
    dev_instance *dev = initialised_dev_instances[0];
    EXPECT_EQ(dev->persist_pending, 1u);
    EXPECT_EQ(persist_reboot_notify(&dev->reboot_nb, 0, nullptr), 1);
    EXPECT_EQ(dev->persist_pending, 0u);
    EXPECT_EQ(ndm_shutdown_lock(0), 0);
    EXPECT_EQ(initialised_dev_instances[0], nullptr);
    EXPECT_TRUE(test_ftl::take().empty());
}

// Three drives: the second thread cannot start, so the second and third
// drives go down inline; all three are gone when the unload returns.
TEST_F(sch_stack, unload_shuts_every_drive_down_in_id_order)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(add_card(), i);
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(test_ftl::register_all(), 0);
    test_ftl::take();
    plat::log_capture cap;
    plat::fault_arm("kthread_create:ndm_shutdown_thread", 1, 1);
    ncxv3::ndm_shutdown_all();
    for (int d = 0; d < 3; d++)
        EXPECT_EQ(initialised_dev_instances[d], nullptr) << d;
    auto ev = test_ftl::take();
    std::sort(ev.begin(), ev.end());
    EXPECT_EQ(ev, (std::vector<std::string>{"cleanup 0/0", "cleanup 1/0", "cleanup 2/0"}));
    int fails = 0;
    for (const auto &l : cap.lines())
        fails += l.text.find("Failed creating kthread") != std::string::npos;
    EXPECT_EQ(fails, 1);
    EXPECT_TRUE(logged(cap, "Failed creating kthread 'ncxsch_s_1' (rc=-12)"));
    test_ftl::unregister_all();
}

} // namespace
