// User memory: only registered buffers are reachable.
#include <gtest/gtest.h>

#include <cstring>

#include "plat/kernel.h"
#include "plat/uaccess.h"

namespace {

// The copy functions return the number of bytes left uncopied, so 0 is success and the full length
// means that nothing was reachable. get_user and put_user return an error code instead, -14 being
// -EFAULT.
TEST(Uaccess, UnregisteredPointerFaults)
{
    char kernel[8] = {};
    char elsewhere[8] = "abcdefg";
    EXPECT_EQ(copy_from_user(kernel, elsewhere, 8), 8u);
    EXPECT_EQ(copy_to_user(elsewhere, kernel, 8), 8u);
    EXPECT_EQ(copy_from_user(kernel, nullptr, 4), 4u);
    u32 v = 0;
    u32 *bad = (u32 *)elsewhere;
    EXPECT_EQ(get_user(v, bad), -14);
    EXPECT_EQ(put_user(v, bad), -14);
    // A copy of no bytes has nothing to fail on, even at an unregistered address.
    EXPECT_EQ(copy_from_user(kernel, elsewhere, 0), 0u);
}

TEST(Uaccess, RegisteredBufferIsReachableWhileItLives)
{
    u64 user[4] = {1, 2, 3, 4};
    u64 kernel[4] = {};
    {
        plat::user_buffer ub(user, sizeof(user));
        EXPECT_EQ(copy_from_user(kernel, user, sizeof(user)), 0u);
        EXPECT_EQ(kernel[3], 4u);
        kernel[0] = 9;
        // Only the first 8 bytes go back, so user[0] becomes 9 and the other elements keep their
        // values.
        EXPECT_EQ(copy_to_user(user, kernel, 8), 0u);
        EXPECT_EQ(user[0], 9u);
        u64 v = 0;
        EXPECT_EQ(get_user(v, &user[2]), 0);
        EXPECT_EQ(v, 3u);
        EXPECT_EQ(put_user(7ull, &user[1]), 0);
        EXPECT_EQ(user[1], 7u);
    }
    // The array itself is still alive here; it is the end of the registration that makes the copy
    // fail.
    EXPECT_EQ(copy_from_user(kernel, user, 8), 8u);
}

TEST(Uaccess, CopyStopsAtTheEndOfTheBuffer)
{
    char user[16];
    memset(user, 'u', sizeof(user));
    char kernel[32] = {};
    // Registers 10 of the 16 bytes. A copy from offset 4 finds 10 - 4 = 6 of them and reports 10 -
    // 6 = 4 as missing.
    plat::user_buffer ub(user, 10);
    EXPECT_EQ(copy_from_user(kernel, user + 4, 10), 4u); // 6 bytes reachable
    EXPECT_EQ(std::string(kernel), "uuuuuu");
    // Bytes 8 and 9 are registered but 10 and 11 are not; the check wants the whole range.
    EXPECT_FALSE(plat_user_ok(user + 8, 4, false));
}

TEST(Uaccess, ReadOnlyBufferRefusesWrites)
{
    const char user[8] = "ro";
    char kernel[8] = "k";
    // The call is the same as for a writable buffer; the const element type is what makes the
    // registration read-only.
    plat::user_buffer ub(user, sizeof(user));
    EXPECT_EQ(copy_from_user(kernel, user, 8), 0u);
    // The cast only satisfies the parameter type and does not lift the refusal.
    EXPECT_EQ(copy_to_user((void *)user, kernel, 8), 8u);
    EXPECT_TRUE(plat_user_ok(user, 8, false));
    EXPECT_FALSE(plat_user_ok(user, 8, true));
}

TEST(Uaccess, NestedRegistrationsAtOneAddress)
{
    char user[32] = {};
    char kernel[32];
    plat::user_buffer outer(user, 32);
    {
        plat::user_buffer inner(user, 8);
        // The inner registration covers 8 bytes, yet all 32 are reachable: a shorter one must not
        // hide a longer one at the same address.
        EXPECT_EQ(copy_from_user(kernel, user, 32), 0u);
    }
    EXPECT_EQ(copy_from_user(kernel, user, 32), 0u); // the outer one remains
}

} // namespace
