// Character devices: ioctl number encoding, registration, open files.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "plat/chrdev.h"
#include "plat/kernel.h"
#include "test_support.h"

namespace {

// Checks character devices from ioctl number encoding to the lifetime of open files. The
// operations at the top form a small test driver: open stores a pointer to one global record in
// the file, and the ioctl and release handlers reach that record through it. The fixture resets
// the record and registers the driver under a dynamic major, then the tests go through the
// plat::chrdev calls as a user program would and compare return codes with what the record saw. A
// separate slow device holds a read open so that a close can overlap it.
struct rec24 {
    u32 version, module;
    u64 addr, len;
};
struct rec32 {
    u8 bytes[32];
};
// 321 is 0x141, which does not fit in one byte, so this row shows that the size field is wider
// than 8 bits.
struct rec321 {
    u8 bytes[321];
};

TEST(Ioctl, NumbersUseTheLinuxLayout)
{
    static_assert(sizeof(rec24) == 24);
    struct row {
        unsigned cmd, expect, dir, type, nr, size;
    };
    // Worked through for 0xC0185600: the top two bits are read and write, 0x18 is the size 24,
    // 0x56 is 'V' and the low byte is number 0.
    const row rows[] = {
        {_IO('V', 0), 0x5600, _IOC_NONE, 'V', 0, 0},
        {_IO('V', 1), 0x5601, _IOC_NONE, 'V', 1, 0},
        {_IOW('V', 1, rec32), 0x40205601, _IOC_WRITE, 'V', 1, 32},
        {_IOR('V', 0, rec32), 0x80205600, _IOC_READ, 'V', 0, 32},
        {_IOWR('V', 0, rec24), 0xC0185600, _IOC_READ | _IOC_WRITE, 'V', 0, 24},
        {_IOWR('V', 0, rec321), 0xC1415600, _IOC_READ | _IOC_WRITE, 'V', 0, 321},
        {_IOWR(0xA6, 15, rec24), 0xC018A60F, _IOC_READ | _IOC_WRITE, 0xA6, 15, 24},
    };
    for (const row &r : rows) {
        EXPECT_EQ(r.cmd, r.expect);
        EXPECT_EQ(_IOC_DIR(r.cmd), r.dir);
        EXPECT_EQ(_IOC_TYPE(r.cmd), r.type);
        EXPECT_EQ(_IOC_NR(r.cmd), r.nr);
        EXPECT_EQ(_IOC_SIZE(r.cmd), r.size);
    }
}

// A device that remembers what its operations saw.
struct seen_t {
    // Starts at a value no test opens, so a minor of 0 can be told from an open that never ran.
    unsigned minor = ~0u;
    fmode_t mode = 0;
    int opens = 0, releases = 0;
    unsigned long last_arg = 0;
    bool compat = false;
} seen;

int dev_open(struct inode *ino, struct file *f)
{
    seen.opens++;
    seen.minor = iminor(ino);
    seen.mode = f->f_mode;
    // Release and both ioctl handlers dereference this pointer without a check, so it has to be
    // set in open.
    f->private_data = &seen;
    // Minor 7 is the failing open. The record has already been updated by then, so opens counts
    // failed attempts too.
    return iminor(ino) == 7 ? -ENXIO : 0;
}
int dev_release(struct inode *, struct file *f)
{
    ((seen_t *)f->private_data)->releases++;
    return 0;
}
long dev_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
    auto *s = (seen_t *)f->private_data;
    s->last_arg = arg;
    s->compat = false;
    // The driver's own "no such command" code, which the caller must see as -ENOTTY;
    // OpenIoctlClose checks that translation.
    if (cmd == _IO('T', 9))
        return -ENOIOCTLCMD;
    if (cmd != _IOWR('T', 1, u64))
        return -ENOTTY;
    u64 v;
    // copy_from_user returns the number of bytes it could not copy, so any nonzero result is a
    // fault.
    if (copy_from_user(&v, (void *)arg, sizeof(v)))
        return -EFAULT;
    v += 1;
    return copy_to_user((void *)arg, &v, sizeof(v)) ? -EFAULT : 0;
}
long dev_compat_ioctl(struct file *f, unsigned int, unsigned long arg)
{
    auto *s = (seen_t *)f->private_data;
    s->compat = true;
    s->last_arg = arg;
    // A value the native handler does not return, so the caller can tell which handler ran.
    return 32;
}
ssize_t dev_read(struct file *, char __user *buf, size_t len, loff_t *pos)
{
    static const char text[] = "0123456789";
    // The text is 10 characters without its NUL. At position 6 there are 4 left, and at position
    // 10 the read returns 0, which means end of file.
    size_t left = sizeof(text) - 1 - (size_t)*pos;
    size_t n = std::min(len, left);
    if (copy_to_user(buf, text + *pos, n))
        return -EFAULT;
    *pos += (loff_t)n;
    return (ssize_t)n;
}
loff_t dev_llseek(struct file *f, loff_t off, int whence)
{
    // Only absolute seeks within the text are accepted; 10, just past the last digit, is still
    // valid. A refused seek returns before f_pos changes.
    if (whence != 0 || off < 0 || off > 10)
        return -EINVAL;
    return f->f_pos = off;
}

const file_operations full_fops = {
    .owner = nullptr,
    .llseek = dev_llseek,
    .read = dev_read,
    .unlocked_ioctl = dev_ioctl,
    .compat_ioctl = dev_compat_ioctl,
    .open = dev_open,
    .release = dev_release,
};
// Has no operations at all, to show what the platform answers when a handler is absent.
const file_operations bare_fops = {};

struct chrdev_fixture : ::testing::Test {
    int major = 0;
    void SetUp() override
    {
        // The record is global, so counts from an earlier test would otherwise leak into this one.
        seen = seen_t{};
        // Asking for major 0 lets the platform choose one and return it; TearDown must give back
        // the same number and name.
        major = register_chrdev(0, "t-dev", &full_fops);
        ASSERT_GT(major, 0);
    }
    void TearDown() override { EXPECT_EQ(unregister_chrdev((unsigned)major, "t-dev"), 0); }
};

TEST_F(chrdev_fixture, DynamicMajorsAreDistinctAndFixedOnesExclusive)
{
    int other = register_chrdev(0, "t-other", &bare_fops);
    ASSERT_GT(other, 0);
    EXPECT_NE(other, major);
    EXPECT_EQ(register_chrdev((unsigned)major, "t-again", &bare_fops), -EBUSY);
    // The name has to match as well as the number. The refusal leaves the registration in place,
    // which is why the next call can still succeed.
    EXPECT_EQ(unregister_chrdev((unsigned)other, "t-wrong-name"), -EINVAL);
    EXPECT_EQ(unregister_chrdev((unsigned)other, "t-other"), 0);
    EXPECT_EQ(plat::chrdev_open((unsigned)other, 0, FMODE_READ), -ENODEV);
}

TEST_F(chrdev_fixture, RegistrationRefusedByFaultPoint)
{
    // Besides fixing the clock, this object clears armed fault points when it goes out of scope,
    // so the refusal does not reach later tests.
    ncx_test::manual_clock clk;
    plat::fault_arm("register_chrdev");
    EXPECT_EQ(register_chrdev(0, "t-refused", &bare_fops), -EBUSY);
}

TEST_F(chrdev_fixture, OpenIoctlClose)
{
    int h = plat::chrdev_open("t-dev", FMODE_READ | FMODE_WRITE, 3);
    ASSERT_GE(h, 0);
    EXPECT_EQ(seen.minor, 3u);
    EXPECT_EQ(seen.mode, FMODE_READ | FMODE_WRITE);
    EXPECT_EQ(plat::chrdev_open_count(), 1);

    u64 v = 41;
    {
        // Marks v as memory the caller handed over, for this scope only. The handler copies in 41,
        // adds 1 and copies 42 back.
        plat::user_buffer ub(&v, sizeof(v));
        EXPECT_EQ(plat::chrdev_ioctl(h, _IOWR('T', 1, u64), (unsigned long)&v), 0);
    }
    EXPECT_EQ(v, 42u);
    // The same request on memory the caller did not hand over.
    EXPECT_EQ(plat::chrdev_ioctl(h, _IOWR('T', 1, u64), (unsigned long)&v), -14);
    EXPECT_EQ(plat::chrdev_ioctl(h, _IO('T', 9), 0), -ENOTTY);
    // The last argument selects the compat handler. That handler ignores the command, so even
    // 0x1234 gets its 32.
    EXPECT_EQ(plat::chrdev_ioctl(h, 0x1234, 5, true), 32);
    EXPECT_TRUE(seen.compat);
    EXPECT_EQ(seen.last_arg, 5u);

    EXPECT_EQ(plat::chrdev_close(h), 0);
    EXPECT_EQ(seen.releases, 1);
    EXPECT_EQ(plat::chrdev_ioctl(h, _IO('T', 9), 0), -EBADF);
    EXPECT_EQ(plat::chrdev_close(h), -EBADF);
    EXPECT_EQ(plat::chrdev_open_count(), 0);
}

TEST_F(chrdev_fixture, FailedOpenLeavesNoFile)
{
    // dev_open refuses minor 7. A failed open must not be paired with a release, so releases stays
    // 0.
    EXPECT_EQ(plat::chrdev_open("t-dev", FMODE_READ, 7), -ENXIO);
    EXPECT_EQ(plat::chrdev_open_count(), 0);
    EXPECT_EQ(seen.releases, 0);
    EXPECT_EQ(plat::chrdev_open("t-nothing", FMODE_READ), -ENODEV);
}

TEST_F(chrdev_fixture, ReadCopiesToTheCallersBuffer)
{
    int h = plat::chrdev_open("t-dev", FMODE_READ);
    ASSERT_GE(h, 0);
    char buf[6] = {};
    EXPECT_EQ(plat::chrdev_read(h, buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "012345");
    // The first read moved the position to 6, so only 4 of the 6 requested bytes remain.
    EXPECT_EQ(plat::chrdev_read(h, buf, 6), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(plat::chrdev_write(h, buf, 1), -EBADF); // opened for reading only
    plat::chrdev_close(h);
}

// pread and lseek as a tool issues them: the device sees the position it is
// given, and only lseek and plain reads move the file's.
TEST_F(chrdev_fixture, PositionalReadAndSeek)
{
    int h = plat::chrdev_open("t-dev", FMODE_READ);
    ASSERT_GE(h, 0);
    char buf[4] = {};
    // Position 7 leaves exactly "789". The file's own position stays at 0, as the plain read below
    // shows.
    EXPECT_EQ(plat::chrdev_pread(h, buf, 3, 7), 3);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(plat::chrdev_pread(h, buf, 1, -1), -EINVAL);
    EXPECT_EQ(plat::chrdev_pwrite(h, buf, 1, 0), -EBADF);
    EXPECT_EQ(plat::chrdev_read(h, buf, 2), 2); // still at 0
    EXPECT_EQ(std::string(buf, 2), "01");
    EXPECT_EQ(plat::chrdev_llseek(h, 5, 0), 5);
    // The failed seek must leave the position at 5, so the read after it returns '5'.
    EXPECT_EQ(plat::chrdev_llseek(h, 11, 0), -EINVAL);
    EXPECT_EQ(plat::chrdev_read(h, buf, 1), 1);
    EXPECT_EQ(buf[0], '5');
    plat::chrdev_close(h);
    EXPECT_EQ(plat::chrdev_llseek(h, 0, 0), -EBADF);
    EXPECT_EQ(plat::chrdev_pread(h, buf, 1, 0), -EBADF);
}

TEST(Chrdev, DeviceWithoutIoctlAnswersEnotty)
{
    int major = register_chrdev(0, "t-bare", &bare_fops);
    ASSERT_GT(major, 0);
    int h = plat::chrdev_open((unsigned)major, 0, FMODE_READ);
    ASSERT_GE(h, 0);
    EXPECT_EQ(plat::chrdev_ioctl(h, _IO('V', 0), 0), -ENOTTY);
    EXPECT_EQ(plat::chrdev_ioctl(h, _IO('V', 0), 0, true), -ENOTTY);
    // An absent read gives -EINVAL even for zero bytes, while an absent llseek gives -ESPIPE.
    EXPECT_EQ(plat::chrdev_read(h, nullptr, 0), -EINVAL);
    EXPECT_EQ(plat::chrdev_llseek(h, 0, 0), -ESPIPE);
    EXPECT_EQ(plat::chrdev_close(h), 0);
    unregister_chrdev((unsigned)major, "t-bare");
}


// A read that holds on until the test lets it go.
std::atomic<bool> read_entered{false}, let_read_go{false};
// Atomic because the release may run on the reader thread while the test thread checks the count.
std::atomic<int> slow_releases{0};
ssize_t slow_read(struct file *, char __user *, size_t, loff_t *)
{
    // Set before the spin, so the test knows the call is inside the operation when it closes the
    // handle.
    read_entered = true;
    while (!let_read_go)
        std::this_thread::yield();
    // The file is still whole for the call that runs on it.
    return slow_releases.load() == 0 ? 1 : -EIO;
}
int slow_release(struct inode *, struct file *)
{
    slow_releases++;
    return 0;
}
const file_operations slow_fops = {.read = slow_read, .release = slow_release};

// A close while a call runs on the file takes the handle away at once and
// leaves the release to the call, as the kernel's last reference does.
TEST(Chrdev, CloseDuringACallReleasesWhenTheCallEnds)
{
    int major = register_chrdev(0, "t-slow", &slow_fops);
    ASSERT_GT(major, 0);
    int h = plat::chrdev_open((unsigned)major, 0, FMODE_READ);
    ASSERT_GE(h, 0);
    std::atomic<long> got{0};
    std::thread reader([&] {
        char c;
        got = plat::chrdev_read(h, &c, 1);
    });
    // Closing any earlier could beat the read to the handle, and the test would then cover only an
    // ordinary close.
    ASSERT_TRUE(ncx_test::eventually([] { return read_entered.load(); }));
    EXPECT_EQ(plat::chrdev_close(h), 0);
    EXPECT_EQ(slow_releases.load(), 0);
    EXPECT_EQ(plat::chrdev_open_count(), 0);
    // The handle is dead for new calls even though the file behind it is still in use by the read.
    EXPECT_EQ(plat::chrdev_ioctl(h, _IO('V', 0), 0), -EBADF);
    let_read_go = true;
    // The join comes before the final checks because the release is left to the reader's call.
    reader.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(slow_releases.load(), 1);
    unregister_chrdev((unsigned)major, "t-slow");
}

} // namespace
