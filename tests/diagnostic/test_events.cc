// Asynchronous events through "ncx-fmm".
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fmm_fixture.h"

using namespace ncxcommon;
using ncx::fmm_event_msg;
using ncx::fmm_file;

namespace
{

// Fixture for the event tests. Tests post through `post`, which fixes the subtype at 7 so a fetch
// can check it, and read the module's heap use before and after to see whether registrations and
// queued events are freed.
class Events : public ncx_test::fmm_test
{
  protected:
    static int post(int h, u32 type, const std::string &payload = "")
    {
        return ncx::fmm_event_post(h, type, 7, payload.data(), payload.size());
    }
    static size_t heap_used()
    {
        // Yields 0 if the module is not listed, so tests also check that the figure rises after a
        // register; equal readings alone would prove nothing.
        for (const auto &m : plat::module_list())
            if (m.name == "ncxcommon") return m.heap_used;
        return 0;
    }
};

TEST_F(Events, EveryRegisteredFileGetsACopy)
{
    fmm_file a, b, poster;
    EXPECT_EQ(ncx::fmm_event_register(a.handle()), 0);
    // Must come before b registers: an event is copied only to files registered at the time of the
    // post.
    EXPECT_EQ(post(poster.handle(), 1, "before b"), 0);
    EXPECT_EQ(ncx::fmm_event_register(b.handle()), 0);
    EXPECT_EQ(post(poster.handle(), 2, "both"), 0);

    fmm_event_msg m;
    ASSERT_EQ(ncx::fmm_event_fetch(a.handle(), 64, &m), 0);
    EXPECT_EQ(m.type, 1u);
    EXPECT_EQ(m.subtype, 7u);
    EXPECT_EQ(m.payload, "before b");
    ASSERT_EQ(ncx::fmm_event_fetch(a.handle(), 64, &m), 0);
    EXPECT_EQ(m.type, 2u);
    ASSERT_EQ(ncx::fmm_event_fetch(b.handle(), 64, &m), 0);
    EXPECT_EQ(m.type, 2u); // the earlier event never reached b
    EXPECT_EQ(m.payload, "both");
    // An event without payload.
    EXPECT_EQ(post(a.handle(), 3), 0);
    // The poster's own registration does not stop b from getting a copy. m still holds "both" from
    // the last fetch, so the empty payload below shows that it was overwritten.
    ASSERT_EQ(ncx::fmm_event_fetch(b.handle(), 64, &m), 0);
    EXPECT_EQ(m.type, 3u);
    EXPECT_EQ(m.payload, "");
}

TEST_F(Events, ShortBufferCutsThePayload)
{
    fmm_file f;
    ASSERT_EQ(ncx::fmm_event_register(f.handle()), 0);
    ASSERT_EQ(post(f.handle(), 1, "0123456789"), 0);
    ASSERT_EQ(post(f.handle(), 2, "next"), 0);
    fmm_event_msg m;
    // Ten bytes are queued and four fit: the fetch still succeeds, returns "0123" and uses up the
    // whole event.
    ASSERT_EQ(ncx::fmm_event_fetch(f.handle(), 4, &m), 0);
    EXPECT_EQ(m.payload, "0123");
    ASSERT_EQ(ncx::fmm_event_fetch(f.handle(), 64, &m), 0);
    EXPECT_EQ(m.type, 2u); // the rest of the first is gone
}

TEST_F(Events, RegistrationErrors)
{
    fmm_file f;
    fmm_event_msg m;
    EXPECT_EQ(ncx::fmm_event_fetch(f.handle(), 8, &m), -ENOENT);
    EXPECT_EQ(ncx::fmm_event_register(f.handle()), 0);
    EXPECT_EQ(ncx::fmm_event_register(f.handle()), -EEXIST);
    EXPECT_EQ(ncx::fmm_event_unregister(f.handle()), 0);
    // Unregistering twice succeeds, whereas registering twice gives -EEXIST.
    EXPECT_EQ(ncx::fmm_event_unregister(f.handle()), 0);
    EXPECT_EQ(ncx::fmm_event_fetch(f.handle(), 8, &m), -ENOENT);

    fmm_event ev = {2, 1, 0, 0, 0, 0};
    // Makes ev itself readable as user memory for both ioctls, so the -EFAULT below can only come
    // from the payload pointer.
    plat::user_buffer u(&ev, sizeof(ev));
    EXPECT_EQ(plat::chrdev_ioctl(f.handle(), FMM_IOC_EVENT_PUT, (unsigned long)(uintptr_t)&ev),
              -EINVAL);
    // The payload is not user memory.
    char hidden[4] = "abc";
    ev = {1, 1, 0, 0, 3, (u64)(uintptr_t)hidden};
    EXPECT_EQ(plat::chrdev_ioctl(f.handle(), FMM_IOC_EVENT_PUT, (unsigned long)(uintptr_t)&ev),
              -EFAULT);
}

TEST_F(Events, PostThroughAReadOnlyFileIsRefused)
{
    fmm_file ro(FMODE_READ);
    // Registering works on a read-only file; only the post is refused.
    EXPECT_EQ(ncx::fmm_event_register(ro.handle()), 0);
    EXPECT_EQ(post(ro.handle(), 1, "x"), -EPERM);
}

TEST_F(Events, PayloadAndQueueAreBounded)
{
    fmm_file f, poster;
    ASSERT_EQ(ncx::fmm_event_register(f.handle()), 0);
    EXPECT_EQ(post(poster.handle(), 1, std::string(FMM_EVENT_MAX_PAYLOAD + 1, 'p')), -EINVAL);
    EXPECT_EQ(post(poster.handle(), 1, std::string(FMM_EVENT_MAX_PAYLOAD, 'p')), 0);
    // Starts at 1 because the largest-payload event already holds one place; the refused oversized
    // one took none. The loop fills f's queue exactly.
    for (int i = 1; i < FMM_EVENT_MAX_QUEUED; i++)
        ASSERT_EQ(post(poster.handle(), 2), 0) << i;
    // Full for f: the post is done, g gets it, f loses it (said once).
    fmm_file g;
    // Registered after the fill, so g's queue is empty and receives just the two type 3 events
    // that f loses.
    ASSERT_EQ(ncx::fmm_event_register(g.handle()), 0);
    plat::log_capture cap;
    EXPECT_EQ(post(poster.handle(), 3), 0);
    EXPECT_EQ(post(poster.handle(), 3), 0);
    EXPECT_EQ(cap.count("Event queue full, dropping events"), 1u);
    fmm_event_msg m;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(ncx::fmm_event_fetch(g.handle(), 8, &m), 0);
        EXPECT_EQ(m.type, 3u);
    }
    // Frees one place in f's queue, which the type 4 post then takes behind the remaining type 2
    // events.
    ASSERT_EQ(ncx::fmm_event_fetch(f.handle(), FMM_EVENT_MAX_PAYLOAD, &m), 0);
    EXPECT_EQ(m.payload.size(), FMM_EVENT_MAX_PAYLOAD);
    EXPECT_EQ(post(poster.handle(), 4), 0); // room again
    for (int i = 1; i < FMM_EVENT_MAX_QUEUED; i++) {
        ASSERT_EQ(ncx::fmm_event_fetch(f.handle(), 8, &m), 0);
        ASSERT_EQ(m.type, 2u) << i;
    }
    ASSERT_EQ(ncx::fmm_event_fetch(f.handle(), 8, &m), 0);
    EXPECT_EQ(m.type, 4u); // the dropped ones never reach f
}

// A fetch that waits keeps its registration past the file's close; the
// registration goes when the fetch ends.
TEST_F(Events, CloseWhileAFetchWaits)
{
    size_t before = heap_used();
    fmm_file poster;
    // Opened by hand rather than through fmm_file, since the test closes the handle itself while
    // the fetch is running.
    int h = plat::chrdev_open(FMM_DEVICE_NAME, FMODE_READ | FMODE_WRITE);
    ASSERT_GE(h, 0);
    ASSERT_EQ(ncx::fmm_event_register(h), 0);
    size_t registered = heap_used();
    EXPECT_GT(registered, before);

    // 1 is neither success nor a negative error, so reading it later means the fetch has not
    // returned.
    std::atomic<int> rc{1};
    fmm_event_msg m;
    std::thread fetch([&] { rc = ncx::fmm_event_fetch(h, 16, &m); });
    // Gives the thread time to block in the fetch; the close has to come after that.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(plat::chrdev_close(h), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rc.load(), 1); // still waiting
    EXPECT_EQ(heap_used(), registered);

    EXPECT_EQ(post(poster.handle(), 9, "late"), 0);
    // Join before reading m, which is a plain object written by the other thread.
    fetch.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(m.type, 9u);
    EXPECT_EQ(m.payload, "late");
    // Back to the level taken before poster was opened: the end of the fetch released the
    // registration.
    EXPECT_EQ(heap_used(), before);
}

TEST_F(Events, SignalEndsAFetch)
{
    fmm_file f;
    ASSERT_EQ(ncx::fmm_event_register(f.handle()), 0);
    std::atomic<task_struct *> task{nullptr};
    std::atomic<int> rc{1};
    std::thread fetch([&] {
        task = current;
        fmm_event_msg m;
        rc = ncx::fmm_event_fetch(f.handle(), 16, &m);
    });
    // The pointer is set just before the fetch starts, so the short sleep after this wait lets the
    // thread block before the signal is sent.
    ASSERT_TRUE(ncx_test::eventually([&] { return task.load() != nullptr; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    plat::send_signal(task.load());
    fetch.join();
    EXPECT_EQ(rc.load(), -EINTR);
    // The registration stays usable.
    EXPECT_EQ(post(f.handle(), 5), 0);
    fmm_event_msg m;
    EXPECT_EQ(ncx::fmm_event_fetch(f.handle(), 16, &m), 0);
    EXPECT_EQ(m.type, 5u);
}

} // namespace

namespace
{
// The exit of a user process closes its files, and with them registrations.
TEST_F(Events, ClosingEveryFileEndsRegistrations)
{
    size_t before = heap_used();
    fmm_file a;
    ASSERT_EQ(ncx::fmm_event_register(a.handle()), 0);
    // Left unfetched on purpose, so closing must free a queued event as well as the registration.
    ASSERT_EQ(ncx::fmm_event_post(a.handle(), 1, 1, "x", 1), 0);
    EXPECT_GT(heap_used(), before);
    EXPECT_EQ(plat::chrdev_close_all(), 1);
    EXPECT_EQ(heap_used(), before);
    EXPECT_EQ(plat::chrdev_open_count(), 0);
}
} // namespace
