// Panic, park and the log sink.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.h"

namespace {
TEST(PanicDeathTest, PanicStopsTheHostWithItsText)
{
    // The panic ends the process, so it runs in a child; the match also proves the arguments were
    // formatted.
    EXPECT_DEATH(vmk_PanicWithModuleID(3, "BUG: %s:%d", "drivers/x.c", 12),
                 "PANIC: BUG: drivers/x.c:12");
}

TEST(Park, ParkedThreadIsVisibleUntilReleased)
{
    std::atomic<bool> back{false};
    std::thread th([&] {
        plat::park_thread("card frozen");
        back = true;
    });
    // The thread parks at its own pace, so wait for its entry before indexing the list.
    ASSERT_TRUE(ncx_test::eventually([] { return plat::parked_threads().size() == 1; }));
    EXPECT_EQ(plat::parked_threads()[0].reason, "card frozen");
    EXPECT_FALSE(back.load());
    // Must come before join, which would otherwise wait on a thread that is still parked.
    plat::release_parks();
    th.join();
    EXPECT_TRUE(back.load());
    EXPECT_TRUE(plat::parked_threads().empty());
}

TEST(Log, LevelsAndLinesAreCaptured)
{
    plat::log_capture cap;
    printk(KERN_INFO "NCX: hello %d\n", 5);
    printk("no level");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    // KERN_INFO is level 6. text drops the prefix and the newline; raw() shows the prefix again.
    EXPECT_EQ(lines[0].level, 6);
    EXPECT_EQ(lines[0].text, "NCX: hello 5");
    EXPECT_EQ(lines[0].raw(), "<6>NCX: hello 5");
    // A line without a prefix is expected at level 4.
    EXPECT_EQ(lines[1].level, 4);
    EXPECT_TRUE(cap.contains("hello"));
}
} // namespace
