// Management requests through "ncx-fmm" and their dispatch by module.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <thread>

#include "fmm_fixture.h"
#include "fmm_mgmt.h"

using namespace ncxcommon;

namespace
{

// Sends management requests from a caller's buffer to callbacks registered per module, and checks
// which ran, in what order, and what came back. The callbacks slot0 and slot1 share one helper
// that logs the call in `calls`, returns a preset result and answers in the buffer on success.
// Both the log and the presets are globals, reset by the fixture before each test. The last test
// uses a callback of its own, held open by atomics, to show that unregistration waits.
struct call {
    // Says which function ran, not which registration position it ran from: RegistrationRules has
    // slot0 in both positions.
    int slot;
    u64 len;
    int compat;
    std::string text;
};
std::vector<call> calls;
int slot0_result, slot1_result;

// The call is recorded only after the copy from user memory succeeds, so a faulting request leaves
// no entry in `calls`.
int answer(int slot, u64 addr, u64 len, int compat, int result)
{
    std::string text(len, '\0');
    if (copy_from_user(text.data(), (void *)(uintptr_t)addr, len)) return -EFAULT;
    calls.push_back({slot, len, compat, text});
    // At most two bytes go back, and never more than the request holds: "request" becomes
    // "OKquest", "x" becomes "O", and an empty request skips the copy.
    if (result == 0 && len && copy_to_user((void *)(uintptr_t)addr, "OK", len < 2 ? len : 2))
        return -EFAULT;
    return result;
}
int slot0(u64 addr, u64 len, int compat)
{
    return answer(0, addr, len, compat, slot0_result);
}
int slot1(u64 addr, u64 len, int compat)
{
    return answer(1, addr, len, compat, slot1_result);
}

class Mgmt : public ncx_test::fmm_test
{
  protected:
    // The globals outlive a test: FallsThroughOnlyOnNotMine ends with slot1_result at -EIO, which
    // would otherwise leak into the next one.
    void SetUp() override
    {
        fmm_test::SetUp();
        calls.clear();
        slot0_result = slot1_result = 0;
    }
    // The string's own storage is passed, so a callback's answer overwrites it in place.
    static int request(u32 module, std::string *buf)
    {
        return ncx::fmm_mgmt_request(module, buf->data(), buf->size());
    }
};

TEST_F(Mgmt, FallsThroughOnlyOnNotMine)
{
    std::string buf = "request";
    EXPECT_EQ(request(3, &buf), -ENODEV); // nobody serves module 3

    ASSERT_EQ(fmmdebug_register_mgmt_callback(3, slot0), 0);
    ASSERT_EQ(fmmdebug_register_mgmt_callback(3, slot1), 0);
    // r0 and r1 are what the two callbacks return. Only -ENODEV moves on to the second one; with
    // {-EINVAL, 0} the first error ends the request and slot1 is not called.
    struct row {
        int r0, r1, result;
        std::vector<int> slots;
    } rows[] = {
        {0, 0, 0, {0}},
        {-ENODEV, 0, 0, {0, 1}},
        {-ENODEV, -ENODEV, -ENODEV, {0, 1}},
        {-EINVAL, 0, -EINVAL, {0}},
        {-ENODEV, -EIO, -EIO, {0, 1}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.r0);
        calls.clear();
        slot0_result = r.r0;
        slot1_result = r.r1;
        // Refilled for each row, because a row that succeeds leaves "OKquest" behind and the text
        // check of the next would fail.
        buf = "request";
        EXPECT_EQ(request(3, &buf), r.result);
        std::vector<int> slots;
        for (const call &c : calls) {
            slots.push_back(c.slot);
            EXPECT_EQ(c.text, "request");
            EXPECT_EQ(c.compat, 0);
        }
        EXPECT_EQ(slots, r.slots);
    }
    // The callback's answer reaches the caller's buffer.
    slot0_result = 0;
    buf = "request";
    EXPECT_EQ(request(3, &buf), 0);
    EXPECT_EQ(buf, "OKquest");

    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(3, slot0), 0);
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(3, slot1), 0);
}

TEST_F(Mgmt, RegistrationRules)
{
    plat::log_capture cap;
    EXPECT_EQ(fmmdebug_register_mgmt_callback(14, slot0), -EINVAL);
    EXPECT_TRUE(cap.contains("Invalid module given for fmm configuration."));
    EXPECT_EQ(fmmdebug_register_mgmt_callback(13, slot0), 0);
    EXPECT_EQ(fmmdebug_register_mgmt_callback(13, slot0), 0); // both slots, one callback
    // Refused although slot1 was never registered, as slot0 occupies both positions.
    EXPECT_EQ(fmmdebug_register_mgmt_callback(13, slot1), -EEXIST);
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(13, slot1), -ENOENT);
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(14, slot0), -EINVAL);
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(13, slot0), 0);
    // Slot 0 is free again; slot 1 still answers.
    std::string buf = "x";
    EXPECT_EQ(request(13, &buf), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].slot, 0); // the same function, from slot 1
    // Takes the freed position, so the module now holds one slot0 and one slot1, and each needs
    // its own removal below.
    EXPECT_EQ(fmmdebug_register_mgmt_callback(13, slot1), 0);
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(13, slot0), 0);
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(13, slot1), 0);
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(13, slot1), -ENOENT);
}

TEST_F(Mgmt, BadRecords)
{
    // The records below name module 0 at first, so with a callback there an empty `calls` proves
    // that no refused request was dispatched.
    ASSERT_EQ(fmmdebug_register_mgmt_callback(0, slot0), 0);
    ncx::fmm_file f;
    char data[4] = "abc";
    fmm_mgmt_req req = {1, 0, (u64)(uintptr_t)data, sizeof(data)};
    // Not user memory.
    EXPECT_EQ(plat::chrdev_ioctl(f.handle(), FMM_IOC_MGMT, (unsigned long)(uintptr_t)&req),
              -EFAULT);
    plat::user_buffer ur(&req, sizeof(req));
    plat::user_buffer ud(data, sizeof(data));
    plat::log_capture cap;
    req.version = 2;
    EXPECT_EQ(plat::chrdev_ioctl(f.handle(), FMM_IOC_MGMT, (unsigned long)(uintptr_t)&req),
              -EINVAL);
    EXPECT_TRUE(cap.contains("Version mismatch in fmm configuration, expected: 1, found: 2."));
    // Restored so that the module number is the only thing left to refuse.
    req.version = 1;
    req.module = 14;
    EXPECT_EQ(plat::chrdev_ioctl(f.handle(), FMM_IOC_MGMT, (unsigned long)(uintptr_t)&req),
              -EINVAL);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(0, slot0), 0);
}

TEST_F(Mgmt, CompatEntry)
{
    ASSERT_EQ(fmmdebug_register_mgmt_callback(2, slot0), 0);
    // The 32-bit record stores the buffer's address in a u32, so the page must lie low enough for
    // the cast to lose nothing.
    void *low =
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(low, MAP_FAILED);
    auto *req = (fmm_mgmt_req32 *)low;
    char *data = (char *)low + 64;
    memcpy(data, "ftl", 3);
    *req = {1, 2, (u32)(uintptr_t)data, 3};
    {
        // The inner scope ends the file and the user-memory registration before the page is
        // unmapped.
        ncx::fmm_file f;
        plat::user_buffer u(low, 4096);
        EXPECT_EQ(
            plat::chrdev_ioctl(f.handle(), FMM_IOC_MGMT32, (unsigned long)(uintptr_t)req, true), 0);
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].compat, 1);
    EXPECT_EQ(calls[0].text, "ftl");
    munmap(low, 4096);
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(2, slot0), 0);
}

std::atomic<int> in_callback;
std::atomic<bool> release_callback;
// Reports that it was entered, then polls until released. It leaves `calls` alone, so the request
// thread shares only atomics with the test.
int slow(u64, u64, int)
{
    in_callback = 1;
    while (!release_callback)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

TEST_F(Mgmt, UnregistrationWaitsForRunningRequests)
{
    in_callback = 0;
    release_callback = false;
    ASSERT_EQ(fmmdebug_register_mgmt_callback(1, slow), 0);
    std::thread req([] {
        std::string buf = "x";
        EXPECT_EQ(ncx::fmm_mgmt_request(1, buf.data(), buf.size()), 0);
    });
    // Unregistering before the callback is entered could win the race, and the request would then
    // find nobody to serve it.
    ASSERT_TRUE(ncx_test::eventually([] { return in_callback.load() == 1; }));
    std::atomic<bool> unregistered{false};
    std::thread unreg([&] {
        EXPECT_EQ(fmmdebug_unregister_mgmt_callback(1, slow), 0);
        unregistered = true;
    });
    // Gives a removal that does not wait time to finish. A correct one stays blocked however long
    // this takes, so a slow machine cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(unregistered.load());
    // Must come before the joins: `slow` loops until this is set, and both threads depend on it
    // returning.
    release_callback = true;
    req.join();
    unreg.join();
    EXPECT_TRUE(unregistered.load());
}

} // namespace
