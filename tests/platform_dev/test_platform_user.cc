// The platform's user-facing services: /proc, user memory, character devices and the rest.

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "plat/chrdev.h"
#include "plat/cred.h"
#include "plat/kernel.h"
#include "plat/proc.h"
#include "test_support.h"
#include "plat/uaccess.h"
#include "plat/random.h"
#include "plat/reboot.h"
#include "plat/seq_file.h"

// /proc entries: the page-at-a-time read rule, writes through user memory,
// creation refusal.
namespace {

// Writes its whole text at every call, ignoring the offset (the common case).
struct whole_text {
    // Must fit in one page: the handler serves only the first count bytes, and a later call starts
    // at the beginning again.
    std::string text;
    int calls = 0;
};
int read_whole(char *page, char **, long, int count, int *, void *data)
{
    auto *w = (whole_text *)data;
    w->calls++;
    // Returns the length without touching *start or *eof, so the reader has to find the end by
    // itself.
    int n = (int)std::min<size_t>(w->text.size(), (size_t)count);
    memcpy(page, w->text.data(), (size_t)n);
    return n;
}

// Serves a long text one page at a time through *start.
struct paged_text {
    std::string text;
    // The offset of each call in order, so a test can check how the reader advanced and not just
    // the joined text.
    std::vector<long> offsets;
};
int read_paged(char *page, char **start, long off, int count, int *eof, void *data)
{
    auto *p = (paged_text *)data;
    p->offsets.push_back(off);
    // Relies on off lying within the text; at its exact end, left is 0 and nothing is copied.
    long left = (long)p->text.size() - off;
    int n = (int)std::min<long>(left, count);
    memcpy(page, p->text.data() + off, (size_t)n);
    *start = page;
    // Raised in the same call that delivers the last byte, so the reader needs no extra empty call
    // to learn that the text is over.
    if (off + n >= (long)p->text.size())
        *eof = 1;
    return n;
}

int read_fails(char *, char **, long, int, int *, void *) { return -EINVAL; }

// Ties a /proc entry to a scope, so a test that stops at a failed ASSERT still removes it. The
// name pointer is kept for the destructor and must stay valid until then; the tests pass literals.
struct proc_entry {
    const char *name;
    proc_dir_entry *e;
    proc_entry(const char *n, read_proc_t *r, write_proc_t *w, void *data)
        : name(n), e(create_proc_entry(n, 0644, nullptr))
    {
        // A refused creation leaves e null. The handlers are then not set and the destructor
        // removes nothing, so an entry of the same name made elsewhere is left alone.
        if (e) {
            e->read_proc = r;
            e->write_proc = w;
            e->data = data;
        }
    }
    ~proc_entry()
    {
        if (e)
            remove_proc_entry(name, nullptr);
    }
};

TEST(Proc, TextWithoutStartIsReadOnce)
{
    whole_text w{"Type: Module\ndi\n"};
    proc_entry pe("t_whole", read_whole, nullptr, &w);
    ASSERT_NE(pe.e, nullptr);
    std::string out;
    ASSERT_EQ(plat::proc_read("t_whole", &out), 0);
    // The handler returns all 16 characters at its second call as well, so equality here also
    // proves that the repeat was not appended.
    EXPECT_EQ(out, w.text);
    EXPECT_EQ(w.calls, 2); // the second call, at the end offset, adds nothing
}

TEST(Proc, PagedTextFollowsOffsetsAndStart)
{
    paged_text p;
    // The lines add up to 70 + 720 + 8100 + 15000 = 23890 characters. With 4096-byte pages that is
    // five full pages and a partial one, hence six calls.
    for (int i = 0; i < 2500; i++)
        p.text += "line " + std::to_string(i) + "\n";
    ASSERT_GT(p.text.size(), 3 * PAGE_SIZE);
    proc_entry pe("t_paged", read_paged, nullptr, &p);
    std::string out;
    ASSERT_EQ(plat::proc_read("t_paged", &out), 0);
    EXPECT_EQ(out, p.text);
    // More than three pages cannot arrive in fewer than four calls. This also keeps the loop below
    // from passing on an empty list.
    ASSERT_GE(p.offsets.size(), 4u);
    for (size_t i = 0; i < p.offsets.size(); i++)
        EXPECT_EQ(p.offsets[i], (long)(i * PAGE_SIZE));
}

TEST(Proc, ReadErrorsAndMissingEntries)
{
    // The entry exists but has no write handler, which separates -EIO for a missing operation from
    // -ENOENT for a missing name.
    proc_entry pe("t_fails", read_fails, nullptr, nullptr);
    std::string out;
    EXPECT_EQ(plat::proc_read("t_fails", &out), -EINVAL);
    EXPECT_EQ(plat::proc_read("t_absent", &out), -ENOENT);
    EXPECT_EQ(plat::proc_write("t_fails", "x"), -EIO); // no write handler
}

struct written {
    std::string text;
    // What the one-byte-too-long copy left uncopied; 0 would mean that memory past the text was
    // reachable.
    int tail_copy = 0;
    // Kept past the call on purpose, to ask afterwards whether the address still counts as user
    // memory. It is never read through.
    const char *buffer = nullptr;
};
int write_copy(struct file *, const char __user *buf, unsigned long count, void *data)
{
    auto *w = (written *)data;
    char tmp[64] = {};
    // Refusing 64 or more keeps the later copy of count + 1 bytes inside tmp: the longest accepted
    // text is 63, and the probe then asks for 64.
    if (count >= sizeof(tmp) || copy_from_user(tmp, buf, count))
        return -EFAULT;
    // Has to come before the probe below, which writes into tmp again.
    w->text.assign(tmp, count);
    // One byte past the text is not the writer's memory.
    w->tail_copy = (int)copy_from_user(tmp, buf, count + 1);
    w->buffer = buf;
    return (int)count;
}

TEST(Proc, WriteGetsTheTextAsUserMemoryForTheCallOnly)
{
    written w;
    proc_entry pe("t_write", nullptr, write_copy, &w);
    EXPECT_EQ(plat::proc_write("t_write", "pmsD\n"), 5);
    EXPECT_EQ(w.text, "pmsD\n");
    // Six bytes were asked for and five belong to the text, so one is left over.
    EXPECT_EQ(w.tail_copy, 1);
    EXPECT_FALSE(plat_user_ok(w.buffer, 1, false));
}

// The handler's file carries the writer's credentials.
uid_t writer_uid = 99;
int write_who(struct file *f, const char __user *, unsigned long count, void *)
{
    // 99 stands for "no credentials seen"; no row of the mode table uses that uid, so it cannot be
    // mistaken for a real writer.
    writer_uid = f->f_cred ? f->f_cred->uid : 99;
    return (int)count;
}

// Each row creates an entry as the test's own user, then reads and writes it under the row's
// credentials. Root gets through by capability, the others by the owner, group or other bits that
// apply to them.
TEST(Proc, ModeDecidesWhoReadsAndWrites)
{
    whole_text w{"x"};
    struct row {
        const char *name;
        unsigned short mode;
        struct cred who;
        // Expected results: read is 0 or an error, write is the number of bytes taken, 1 for the
        // text "y", or an error.
        int read, write;
    } rows[] = {
        {"t_m644_root", 0644, plat::root_cred(), 0, 1},
        {"t_m644_user", 0644, plat::user_cred(1000, 1000), 0, -EACCES},
        {"t_m600_user", 0600, plat::user_cred(1000, 1000), -EACCES, -EACCES},
        {"t_m640_group", 0640, plat::user_cred(1000, 0), 0, -EACCES},
        {"t_m000_user", 0, plat::user_cred(1000, 1000), 0, -EACCES}, // no bits: 0444
        {"t_m666_user", 0666, plat::user_cred(1000, 1000), 0, 1},
        // Without any capability even uid 0 is held to the owner's bits.
        {"t_m444_uid0", 0444, plat::user_cred(0, 0), 0, -EACCES},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        proc_dir_entry *e = create_proc_entry(r.name, r.mode, nullptr);
        ASSERT_NE(e, nullptr);
        e->read_proc = read_whole;
        e->write_proc = write_who;
        e->data = &w;
        {
            // The inner block ends these credentials before the entry is removed, so cleanup does
            // not run as the restricted user.
            plat::cred_scope as(r.who);
            std::string out;
            EXPECT_EQ(plat::proc_read(r.name, &out), r.read);
            // Reset for each row; otherwise a uid left by an earlier row could satisfy the check
            // without the handler having run.
            writer_uid = 99;
            EXPECT_EQ(plat::proc_write(r.name, "y"), r.write);
            if (r.write > 0) {
                EXPECT_EQ(writer_uid, r.who.uid);
            }
        }
        remove_proc_entry(r.name, nullptr);
    }
}

TEST(Proc, CreationRefusedAndDuplicates)
{
    ncx_test::manual_clock clk; // clears fault points afterwards
    // The armed point refuses the next creation only: t_refused fails, while t_dup right after it
    // succeeds.
    plat::fault_arm("create_proc_entry");
    EXPECT_EQ(create_proc_entry("t_refused", 0644, nullptr), nullptr);
    proc_entry first("t_dup", read_fails, nullptr, nullptr);
    ASSERT_NE(first.e, nullptr);
    // A second entry under a taken name is refused, and the first one stays listed.
    EXPECT_EQ(create_proc_entry("t_dup", 0644, nullptr), nullptr);
    auto list = plat::proc_list();
    EXPECT_NE(std::find(list.begin(), list.end(), "t_dup"), list.end());
    EXPECT_EQ(std::find(list.begin(), list.end(), "t_refused"), list.end());
}

TEST(Proc, RemovedEntryIsGone)
{
    whole_text w{"x"};
    // Made without proc_entry because the removal is the step under test and has to happen in the
    // middle of it.
    proc_dir_entry *e = create_proc_entry("t_gone", 0444, nullptr);
    ASSERT_NE(e, nullptr);
    e->read_proc = read_whole;
    e->data = &w;
    remove_proc_entry("t_gone", nullptr);
    std::string out;
    EXPECT_EQ(plat::proc_read("t_gone", &out), -ENOENT);
    // Removal also frees the name, so the same creation works again instead of being refused as a
    // duplicate.
    EXPECT_NE(create_proc_entry("t_gone", 0444, nullptr), nullptr);
    remove_proc_entry("t_gone", nullptr);
}

} // namespace

// User memory: only registered buffers are reachable.
namespace {

TEST(Uaccess, UnregisteredPointerFaults)
{
    char kernel[8] = {};
    char elsewhere[8] = "abcdefg";
    // The copy functions return the number of bytes not copied, so 8 of 8 means that nothing moved
    // and 0 means full success.
    EXPECT_EQ(copy_from_user(kernel, elsewhere, 8), 8u);
    EXPECT_EQ(copy_to_user(elsewhere, kernel, 8), 8u);
    EXPECT_EQ(copy_from_user(kernel, nullptr, 4), 4u);
    u32 v = 0;
    u32 *bad = (u32 *)elsewhere;
    // get_user and put_user return an error code instead of a remainder; -14 is -EFAULT.
    EXPECT_EQ(get_user(v, bad), -14);
    EXPECT_EQ(put_user(v, bad), -14);
    // A zero-length copy leaves nothing uncopied, so it succeeds even at an address that is not
    // registered.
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
        // Eight bytes are a single u64, so only user[0] changes and the checks on user[2] below
        // still see the original 3.
        EXPECT_EQ(copy_to_user(user, kernel, 8), 0u);
        EXPECT_EQ(user[0], 9u);
        u64 v = 0;
        EXPECT_EQ(get_user(v, &user[2]), 0);
        EXPECT_EQ(v, 3u);
        EXPECT_EQ(put_user(7ull, &user[1]), 0);
        EXPECT_EQ(user[1], 7u);
    }
    // The array is still alive here, but its registration ended with the block. Reachability
    // follows the user_buffer, not the lifetime of the memory.
    EXPECT_EQ(copy_from_user(kernel, user, 8), 8u);
}

TEST(Uaccess, CopyStopsAtTheEndOfTheBuffer)
{
    char user[16];
    memset(user, 'u', sizeof(user));
    char kernel[32] = {};
    // Only 10 of the 16 bytes are registered, so a copy that runs too far stays inside the array
    // and shows up as a wrong count.
    plat::user_buffer ub(user, 10);
    // Starting at 4, the registered part ends at 10: 6 bytes are copied and 4 of the 10 requested
    // remain.
    EXPECT_EQ(copy_from_user(kernel, user + 4, 10), 4u); // 6 bytes reachable
    EXPECT_EQ(std::string(kernel), "uuuuuu");
    // Bytes 8 to 11 are only half inside the 10 registered ones. Unlike a copy, the check gives no
    // partial answer: the whole range must be reachable.
    EXPECT_FALSE(plat_user_ok(user + 8, 4, false));
}

TEST(Uaccess, ReadOnlyBufferRefusesWrites)
{
    const char user[8] = "ro";
    char kernel[8] = "k";
    plat::user_buffer ub(user, sizeof(user));
    EXPECT_EQ(copy_from_user(kernel, user, 8), 0u);
    // The cast only satisfies the signature. The registration of a const array permits reading
    // alone, so all 8 bytes are refused and the const object is not modified.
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
        // The inner registration covers 8 bytes at the same address, yet all 32 stay reachable
        // through the outer one: a narrower registration must not hide a wider one.
        EXPECT_EQ(copy_from_user(kernel, user, 32), 0u);
    }
    EXPECT_EQ(copy_from_user(kernel, user, 32), 0u); // the outer one remains
}

} // namespace

// Character devices: ioctl number encoding, registration, open files.
namespace {

struct rec24 {
    u32 version, module;
    u64 addr, len;
};
struct rec32 {
    u8 bytes[32];
};
struct rec321 {
    u8 bytes[321];
};

// A request number packs direction, size, type and number. For _IOWR('V', 0, rec24) the direction
// is 3 in the top two bits, the size 24 is 0x18, 'V' is 0x56 and the number 0, which gives
// 0xC0185600. The 321-byte record, 0x141, shows that the size field is wider than one byte.
TEST(Ioctl, NumbersUseTheLinuxLayout)
{
    // The expected numbers have this size written into them as 0x18, so padding in the struct
    // would otherwise appear as a puzzling mismatch.
    static_assert(sizeof(rec24) == 24);
    struct row {
        unsigned cmd, expect, dir, type, nr, size;
    };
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
    // Starts at a value that no test opens, so a minor recorded by dev_open can be told from the
    // initial state.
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
    // The ioctl handlers and dev_release reach the record through this pointer, so it has to be
    // set before any of them runs.
    f->private_data = &seen;
    // Minor 7 fails after everything has been recorded, which gives the tests an open that reached
    // the driver and was then refused.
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
    // Lets a test check that this internal code is turned into -ENOTTY before the caller sees it.
    if (cmd == _IO('T', 9))
        return -ENOIOCTLCMD;
    if (cmd != _IOWR('T', 1, u64))
        return -ENOTTY;
    u64 v;
    // arg is an address in the caller's memory. The value is copied in, raised by one and copied
    // back, so 41 becomes 42, provided the caller has registered the memory.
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
    // An arbitrary positive result that dev_ioctl never returns, so the caller can tell which of
    // the two handlers answered.
    return 32;
}
ssize_t dev_read(struct file *, char __user *buf, size_t len, loff_t *pos)
{
    static const char text[] = "0123456789";
    // The 10 digits without the closing NUL. *pos must lie between 0 and 10, since left is
    // unsigned; at 10 the read returns 0, the end of the data.
    size_t left = sizeof(text) - 1 - (size_t)*pos;
    size_t n = std::min(len, left);
    // The position moves only after a complete copy, so a faulting read can be repeated from the
    // same place.
    if (copy_to_user(buf, text + *pos, n))
        return -EFAULT;
    *pos += (loff_t)n;
    return (ssize_t)n;
}
loff_t dev_llseek(struct file *f, loff_t off, int whence)
{
    // Only absolute seeks from 0 to 10 are accepted, 10 being the end. A refused seek returns
    // before f_pos is assigned and leaves the position as it was.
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
const file_operations bare_fops = {};

struct chrdev_fixture : ::testing::Test {
    int major = 0;
    void SetUp() override
    {
        // The record is global and shared by the tests, so it is cleared before each one.
        seen = seen_t{};
        major = register_chrdev(0, "t-dev", &full_fops);
        ASSERT_GT(major, 0);
    }
    // Unregistering must succeed, which also checks that the test body left the fixture's
    // registration in place.
    void TearDown() override { EXPECT_EQ(unregister_chrdev((unsigned)major, "t-dev"), 0); }
};

TEST_F(chrdev_fixture, DynamicMajorsAreDistinctAndFixedOnesExclusive)
{
    int other = register_chrdev(0, "t-other", &bare_fops);
    ASSERT_GT(other, 0);
    EXPECT_NE(other, major);
    EXPECT_EQ(register_chrdev((unsigned)major, "t-again", &bare_fops), -EBUSY);
    // The name has to match the registration. A wrong one changes nothing, as the correct call
    // that follows still succeeds.
    EXPECT_EQ(unregister_chrdev((unsigned)other, "t-wrong-name"), -EINVAL);
    EXPECT_EQ(unregister_chrdev((unsigned)other, "t-other"), 0);
    EXPECT_EQ(plat::chrdev_open((unsigned)other, 0, FMODE_READ), -ENODEV);
}

TEST_F(chrdev_fixture, RegistrationRefusedByFaultPoint)
{
    ncx_test::manual_clock clk;
    plat::fault_arm("register_chrdev");
    EXPECT_EQ(register_chrdev(0, "t-refused", &bare_fops), -EBUSY);
}

TEST_F(chrdev_fixture, OpenIoctlClose)
{
    // Opening by name takes the mode and then the minor; the overload that opens by major takes
    // the minor first and then the mode.
    int h = plat::chrdev_open("t-dev", FMODE_READ | FMODE_WRITE, 3);
    ASSERT_GE(h, 0);
    EXPECT_EQ(seen.minor, 3u);
    EXPECT_EQ(seen.mode, FMODE_READ | FMODE_WRITE);
    EXPECT_EQ(plat::chrdev_open_count(), 1);

    u64 v = 41;
    {
        plat::user_buffer ub(&v, sizeof(v));
        // An ioctl argument is just a number to the platform, so the caller must register the
        // memory behind it; the block limits that to this one request.
        EXPECT_EQ(plat::chrdev_ioctl(h, _IOWR('T', 1, u64), (unsigned long)&v), 0);
    }
    EXPECT_EQ(v, 42u);
    // The same request on memory the caller did not hand over.
    EXPECT_EQ(plat::chrdev_ioctl(h, _IOWR('T', 1, u64), (unsigned long)&v), -14);
    EXPECT_EQ(plat::chrdev_ioctl(h, _IO('T', 9), 0), -ENOTTY);
    // The last argument selects the compat handler, which accepts any request number and answers
    // 32.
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
    EXPECT_EQ(plat::chrdev_open("t-dev", FMODE_READ, 7), -ENXIO);
    EXPECT_EQ(plat::chrdev_open_count(), 0);
    // A refused open gets no matching release, so a driver's open has to undo its own work before
    // it returns an error.
    EXPECT_EQ(seen.releases, 0);
    EXPECT_EQ(plat::chrdev_open("t-nothing", FMODE_READ), -ENODEV);
}

TEST_F(chrdev_fixture, ReadCopiesToTheCallersBuffer)
{
    int h = plat::chrdev_open("t-dev", FMODE_READ);
    ASSERT_GE(h, 0);
    char buf[6] = {};
    // buf is not registered here, yet dev_read fills it through copy_to_user: chrdev_read makes
    // the buffer reachable itself, unlike an ioctl argument.
    EXPECT_EQ(plat::chrdev_read(h, buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "012345");
    EXPECT_EQ(plat::chrdev_read(h, buf, 6), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    // The device has no write operation either; the open mode is what decides the error.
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
    EXPECT_EQ(plat::chrdev_pread(h, buf, 3, 7), 3);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(plat::chrdev_pread(h, buf, 1, -1), -EINVAL);
    EXPECT_EQ(plat::chrdev_pwrite(h, buf, 1, 0), -EBADF);
    EXPECT_EQ(plat::chrdev_read(h, buf, 2), 2); // still at 0
    EXPECT_EQ(std::string(buf, 2), "01");
    EXPECT_EQ(plat::chrdev_llseek(h, 5, 0), 5);
    // One past the last accepted offset. The read below returns '5', so the failed seek did not
    // move the position.
    EXPECT_EQ(plat::chrdev_llseek(h, 11, 0), -EINVAL);
    EXPECT_EQ(plat::chrdev_read(h, buf, 1), 1);
    EXPECT_EQ(buf[0], '5');
    plat::chrdev_close(h);
    EXPECT_EQ(plat::chrdev_llseek(h, 0, 0), -EBADF);
    EXPECT_EQ(plat::chrdev_pread(h, buf, 1, 0), -EBADF);
}

// An empty operations table can still be opened and closed. Each missing operation has its own
// error: -ENOTTY for either kind of ioctl, -EINVAL for read and -ESPIPE for llseek.
TEST(Chrdev, DeviceWithoutIoctlAnswersEnotty)
{
    int major = register_chrdev(0, "t-bare", &bare_fops);
    ASSERT_GT(major, 0);
    int h = plat::chrdev_open((unsigned)major, 0, FMODE_READ);
    ASSERT_GE(h, 0);
    EXPECT_EQ(plat::chrdev_ioctl(h, _IO('V', 0), 0), -ENOTTY);
    EXPECT_EQ(plat::chrdev_ioctl(h, _IO('V', 0), 0, true), -ENOTTY);
    EXPECT_EQ(plat::chrdev_read(h, nullptr, 0), -EINVAL);
    EXPECT_EQ(plat::chrdev_llseek(h, 0, 0), -ESPIPE);
    EXPECT_EQ(plat::chrdev_close(h), 0);
    unregister_chrdev((unsigned)major, "t-bare");
}


// A read that holds on until the test lets it go.
std::atomic<bool> read_entered{false}, let_read_go{false};
std::atomic<int> slow_releases{0};
ssize_t slow_read(struct file *, char __user *, size_t, loff_t *)
{
    // Announced before waiting, so the test knows that the call is inside the driver when it
    // closes the handle.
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
    // Without this wait the close could win the race, and the read would find no handle instead of
    // running across the close.
    ASSERT_TRUE(ncx_test::eventually([] { return read_entered.load(); }));
    // Must return while the read is still held. A close that waited for the call would hang,
    // because let_read_go is set only further down.
    EXPECT_EQ(plat::chrdev_close(h), 0);
    EXPECT_EQ(slow_releases.load(), 0);
    EXPECT_EQ(plat::chrdev_open_count(), 0);
    EXPECT_EQ(plat::chrdev_ioctl(h, _IO('V', 0), 0), -EBADF);
    let_read_go = true;
    // After the join the read has returned, and the release it owed must have run exactly once.
    reader.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(slow_releases.load(), 1);
    unregister_chrdev((unsigned)major, "t-slow");
}

} // namespace

// seq_file output bounds, reboot notifiers, random bytes.
namespace {

TEST(SeqFile, KeepsWhatFitsAndFlagsTheOverflow)
{
    // Sixteen hex digits and a NUL fill this exactly, so the next character is the first that does
    // not fit.
    char buf[17];
    seq_file m;
    plat_seq_init(&m, buf, sizeof(buf));
    EXPECT_EQ(seq_printf(&m, "%016llx", 0x1fULL), 0); // 16 characters leave room for a NUL
    EXPECT_FALSE(seq_has_overflowed(&m));
    EXPECT_EQ(m.count, 16u);
    EXPECT_EQ(std::string(buf, 16), "000000000000001f");
    EXPECT_EQ(seq_putc(&m, 'x'), -1);
    EXPECT_TRUE(seq_has_overflowed(&m));
    // Overflow is marked by setting count to size, so count no longer tells how much text is good.
    EXPECT_EQ(m.count, m.size);
    EXPECT_EQ(seq_puts(&m, ""), -1); // stays overflowed
}

TEST(SeqFile, ItemsUpToTheLastCompleteOne)
{
    char buf[32];
    seq_file m;
    plat_seq_init(&m, buf, sizeof(buf));
    size_t complete = 0;
    int items = 0;
    for (int i = 0; i < 10; i++) {
        seq_printf(&m, "item %d\n", i);
        if (seq_has_overflowed(&m))
            break;
        // Saved after each item that fits, since the overflow overwrites m.count. The fifth item
        // would need 35 characters, so complete stays at 28.
        complete = m.count;
        items++;
    }
    EXPECT_EQ(items, 4); // 4 x 7 characters fit in 31
    EXPECT_EQ(std::string(buf, complete), "item 0\nitem 1\nitem 2\nitem 3\n");
}

// Each notifier appends its own number, so one comparison checks both who was called and in which
// order.
std::vector<int> order;
int note_a(notifier_block *, unsigned long action, void *)
{
    order.push_back(1);
    return action == SYS_RESTART ? NOTIFY_DONE : NOTIFY_BAD;
}
int note_b(notifier_block *, unsigned long, void *)
{
    order.push_back(2);
    return NOTIFY_OK;
}
int note_stop(notifier_block *, unsigned long, void *)
{
    order.push_back(3);
    return NOTIFY_STOP;
}

TEST(Reboot, NotifiersRunByPriorityUntilStopped)
{
    // Priorities are 0, 10 and 5. The lowest is registered first, so the expected order cannot
    // come from the order of registration.
    notifier_block a{note_a, nullptr, 0}, b{note_b, nullptr, 10}, s{note_stop, nullptr, 5};
    ASSERT_EQ(register_reboot_notifier(&a), 0);
    ASSERT_EQ(register_reboot_notifier(&b), 0);
    EXPECT_EQ(register_reboot_notifier(&b), -EEXIST);
    order.clear();
    // The result is the number of notifiers called.
    EXPECT_EQ(plat::simulate_reboot(), 2);
    EXPECT_EQ(order, (std::vector<int>{2, 1}));

    ASSERT_EQ(register_reboot_notifier(&s), 0);
    order.clear();
    // b runs at priority 10, then s at 5 returns NOTIFY_STOP and a is never reached: two calls,
    // recorded as 2 and 3.
    EXPECT_EQ(plat::simulate_reboot(SYS_POWER_OFF), 2);
    EXPECT_EQ(order, (std::vector<int>{2, 3}));

    EXPECT_EQ(unregister_reboot_notifier(&s), 0);
    EXPECT_EQ(unregister_reboot_notifier(&b), 0);
    EXPECT_EQ(unregister_reboot_notifier(&b), -ENOENT);
    order.clear();
    plat::simulate_reboot();
    EXPECT_EQ(order, (std::vector<int>{1}));
    // The blocks live on this test's stack, so none may stay in the chain after it returns.
    unregister_reboot_notifier(&a);
}

TEST(Random, SeededSequenceRepeatsAndFillsOddLengths)
{
    // 13 is not a multiple of 4 or 8, so a generator that works in whole words has to deal with a
    // partial one at the end.
    u8 a[13], b[13];
    memset(a, 0, sizeof(a));
    memset(b, 0, sizeof(b));
    plat::random_seed(7);
    get_random_bytes(a, sizeof(a));
    plat::random_seed(7);
    get_random_bytes(b, sizeof(b));
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
    // No new seed this time: the sequence continues, so the bytes must differ from those that
    // followed the seeding.
    get_random_bytes(b, sizeof(b));
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

} // namespace
