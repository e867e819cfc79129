// Who may do what through "ncx-fmm": the node is root-only; where the
// operator opens it up, changes still take the administrator.
#include <gtest/gtest.h>

#include "fmm_fixture.h"
#include "fmm_mgmt.h"
#include "plat/cred.h"

using namespace ncxcommon;

namespace
{

// Counts the management requests that got as far as the callback; a refused one must leave it
// alone.
int called;
int count_call(u64, u64, int)
{
    called++;
    return 0;
}

class Access : public ncx_test::fmm_test
{
  protected:
    // Sets up one target for each kind of change: register "acc"/"val" holding 5, and a callback
    // for management module 4.
    void SetUp() override
    {
        fmm_test::SetUp();
        called = 0;
        ASSERT_EQ(init_reg_single2(5, &reg_, "val", 0, 0, feature("acc"), nullptr), 0);
        ASSERT_EQ(fmmdebug_register_mgmt_callback(4, count_call), 0);
    }
    // Undoes SetUp backwards. The register has to leave the tree before fmm_test::TearDown
    // unregisters the feature it belongs to.
    void TearDown() override
    {
        EXPECT_EQ(fmmdebug_unregister_mgmt_callback(4, count_call), 0);
        cleanup_some_registers2(&reg_, 1);
        fmm_test::TearDown();
    }
    // Mode bits of the node as the platform lists it, or ~0u if there is no such node, which
    // equals none of the modes expected here.
    static unsigned node_mode()
    {
        for (const auto &d : plat::chrdev_list())
            if (d.name == FMM_DEVICE_NAME) return d.mode;
        return ~0u;
    }
    static int mgmt()
    {
        char buf[4] = {};
        return ncx::fmm_mgmt_request(4, buf, sizeof(buf));
    }
    proc_reg reg_{};
    // User 1000 in group 1000: neither the node's owner nor in its group, so the mode bits for
    // others decide.
    const cred user_ = plat::user_cred(1000, 1000);
};

TEST_F(Access, NodeIsRootOnly)
{
    EXPECT_EQ(node_mode(), 0600u);
    // Holds to the end of the test, so the chmod below is tried by the user as well, and the mode
    // must still be 0600 after it.
    plat::cred_scope as(user_);
    EXPECT_EQ(plat::chrdev_open(FMM_DEVICE_NAME, FMODE_READ), -EACCES);
    std::string text;
    EXPECT_EQ(ncx::fmm_features(&text), -EACCES);
    EXPECT_EQ(plat::chrdev_chmod(FMM_DEVICE_NAME, 0666), -EPERM);
    EXPECT_EQ(node_mode(), 0600u);
}

TEST_F(Access, OpenedUpNodeKeepsChangesForTheAdministrator)
{
    ASSERT_EQ(plat::chrdev_chmod(FMM_DEVICE_NAME, 0666), 0);
    {
        // The user's credentials last for this block; the write and mgmt() after it run as the
        // administrator again.
        plat::cred_scope as(user_);
        std::string text;
        EXPECT_EQ(ncx::fmm_features(&text), 0);
        EXPECT_EQ(text, "acc\ndebug\n");
        // Reading stays open to the user: 16 is the number of hex digits of a plain register.
        EXPECT_EQ(read("acc", "val").rc, 16);
        EXPECT_EQ(write("acc", "val", "9"), -EPERM);
        EXPECT_EQ(mgmt(), -EPERM);

        ncx::fmm_file f;
        ASSERT_TRUE(f.ok());
        // Listening for events changes nothing and is allowed; posting one reaches other files and
        // is refused.
        EXPECT_EQ(ncx::fmm_event_register(f.handle()), 0);
        EXPECT_EQ(ncx::fmm_event_post(f.handle(), 1, 1, nullptr, 0), -EPERM);
    }
    // The refusals above must have come before any effect: the value is still 5 and the callback
    // has not run.
    EXPECT_EQ(reg_.value, 5u);
    EXPECT_EQ(called, 0);
    EXPECT_EQ(write("acc", "val", "9"), 1);
    EXPECT_EQ(mgmt(), 0);
    EXPECT_EQ(called, 1);
}

// A change takes the administrator both as the opener and as the caller.
TEST_F(Access, OpenerAndCallerMustBothBeAdministrator)
{
    ASSERT_EQ(plat::chrdev_chmod(FMM_DEVICE_NAME, 0666), 0);
    ncx::fmm_file by_root;
    // A pointer, because the file must be opened under the user's credentials inside the block but
    // be used after they are dropped.
    std::unique_ptr<ncx::fmm_file> by_user;
    {
        plat::cred_scope as(user_);
        by_user = std::make_unique<ncx::fmm_file>();
        char buf[4] = {};
        fmm_mgmt_req req = {1, 4, (u64)(uintptr_t)buf, sizeof(buf)};
        // Marks the record and its data as user memory; without it the ioctl could fail with
        // -EFAULT instead of the -EPERM under test.
        plat::user_buffer ur(&req, sizeof(req)), ub(buf, sizeof(buf));
        EXPECT_EQ(
            plat::chrdev_ioctl(by_root.handle(), FMM_IOC_MGMT, (unsigned long)(uintptr_t)&req),
            -EPERM);
    }
    char buf[4] = {};
    fmm_mgmt_req req = {1, 4, (u64)(uintptr_t)buf, sizeof(buf)};
    plat::user_buffer ur(&req, sizeof(req)), ub(buf, sizeof(buf));
    EXPECT_EQ(plat::chrdev_ioctl(by_user->handle(), FMM_IOC_MGMT, (unsigned long)(uintptr_t)&req),
              -EPERM);
    EXPECT_EQ(plat::chrdev_ioctl(by_root.handle(), FMM_IOC_MGMT, (unsigned long)(uintptr_t)&req),
              0);
    // Of the three requests just the last, opened and sent by the administrator, got to the
    // callback.
    EXPECT_EQ(called, 1);
}

TEST_F(Access, ModeBitsDecideReadAndWriteOpens)
{
    // Nodes are known by their bare name, so the path with "/dev/" in front finds none.
    ASSERT_EQ(plat::chrdev_chmod("/dev/" FMM_DEVICE_NAME, 0644), -ENODEV);
    // 0604 gives the owner read and write, the group nothing and others read, so the three classes
    // can be told apart.
    ASSERT_EQ(plat::chrdev_chmod(FMM_DEVICE_NAME, 0604), 0);
    plat::cred_scope as(user_);
    int h = plat::chrdev_open(FMM_DEVICE_NAME, FMODE_READ);
    EXPECT_GE(h, 0);
    plat::chrdev_close(h);
    EXPECT_EQ(plat::chrdev_open(FMM_DEVICE_NAME, FMODE_READ | FMODE_WRITE), -EACCES);
    // Group bits apply to the node's group, not to others.
    plat::cred_scope group(plat::user_cred(1000, 0));
    // User 1000 in group 0 falls under the group's empty bits and is refused, although others may
    // read.
    EXPECT_EQ(plat::chrdev_open(FMM_DEVICE_NAME, FMODE_READ), -EACCES);
}

} // namespace
