// /proc entries: the page-at-a-time read rule, writes through user memory,
// creation refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plat/chrdev.h"
#include "plat/cred.h"
#include "plat/kernel.h"
#include "plat/proc.h"
#include "test_support.h"

namespace {

// Writes its whole text at every call, ignoring the offset (the common case).
struct whole_text {
    std::string text;
    // Counts handler runs, so a test can tell how many passes proc_read made over one entry.
    int calls = 0;
};
// The offset goes unused and *start and *eof stay as the caller set them, so each call puts the
// same bytes at the head of the page.
int read_whole(char *page, char **, long, int count, int *, void *data)
{
    auto *w = (whole_text *)data;
    w->calls++;
    // The clamp to count cuts a longer text instead of letting memcpy run past the buffer.
    int n = (int)std::min<size_t>(w->text.size(), (size_t)count);
    memcpy(page, w->text.data(), (size_t)n);
    return n;
}

// Serves a long text one page at a time through *start.
struct paged_text {
    std::string text;
    // Each offset asked for, in call order, which lets the paging test check the caller's stepping
    // as well as the joined text.
    std::vector<long> offsets;
};
// Copies the part of the text that begins at off and points *start at it, which tells the caller
// that this is the piece for that offset.
int read_paged(char *page, char **start, long off, int count, int *eof, void *data)
{
    auto *p = (paged_text *)data;
    p->offsets.push_back(off);
    long left = (long)p->text.size() - off;
    int n = (int)std::min<long>(left, count);
    memcpy(page, p->text.data() + off, (size_t)n);
    *start = page;
    // The end is reported together with the last bytes, so no further empty read is needed to find
    // it.
    if (off + n >= (long)p->text.size())
        *eof = 1;
    return n;
}

int read_fails(char *, char **, long, int, int *, void *) { return -EINVAL; }

// Ties an entry to a scope, so it is unregistered even when a failed ASSERT leaves the test early.
// The name is kept as a pointer and used again on destruction, so it must outlive the object; the
// tests pass literals.
struct proc_entry {
    const char *name;
    proc_dir_entry *e;
    proc_entry(const char *n, read_proc_t *r, write_proc_t *w, void *data)
        : name(n), e(create_proc_entry(n, 0644, nullptr))
    {
        // Creation can return null; the tests look at e to see whether it did.
        if (e) {
            e->read_proc = r;
            e->write_proc = w;
            e->data = data;
        }
    }
    ~proc_entry()
    {
        // With a null e nothing was registered here, and removing by name could take away an entry
        // that somebody else created.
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
    EXPECT_EQ(out, w.text);
    EXPECT_EQ(w.calls, 2); // the second call, at the end offset, adds nothing
}

TEST(Proc, PagedTextFollowsOffsetsAndStart)
{
    paged_text p;
    // The lines add up to 70 + 720 + 8100 + 15000 = 23890 bytes. With 4096-byte pages that is six
    // reads, the last at offset 20480 for 3410 bytes.
    for (int i = 0; i < 2500; i++)
        p.text += "line " + std::to_string(i) + "\n";
    ASSERT_GT(p.text.size(), 3 * PAGE_SIZE);
    proc_entry pe("t_paged", read_paged, nullptr, &p);
    std::string out;
    ASSERT_EQ(plat::proc_read("t_paged", &out), 0);
    EXPECT_EQ(out, p.text);
    // A text of more than three pages needs at least four reads; without this check the loop below
    // could pass on an empty list.
    ASSERT_GE(p.offsets.size(), 4u);
    for (size_t i = 0; i < p.offsets.size(); i++)
        EXPECT_EQ(p.offsets[i], (long)(i * PAGE_SIZE));
}

TEST(Proc, ReadErrorsAndMissingEntries)
{
    proc_entry pe("t_fails", read_fails, nullptr, nullptr);
    std::string out;
    EXPECT_EQ(plat::proc_read("t_fails", &out), -EINVAL);
    EXPECT_EQ(plat::proc_read("t_absent", &out), -ENOENT);
    EXPECT_EQ(plat::proc_write("t_fails", "x"), -EIO); // no write handler
}

struct written {
    std::string text;
    // Holds what copy_from_user returned for a copy one byte too long: the number of bytes it
    // could not reach.
    int tail_copy = 0;
    // Kept only so that the test can probe the address after the write has returned.
    const char *buffer = nullptr;
};
int write_copy(struct file *, const char __user *buf, unsigned long count, void *data)
{
    auto *w = (written *)data;
    char tmp[64] = {};
    // The bound is strict because the second copy asks for count + 1 bytes and must still fit in
    // tmp, so 63 is the largest count accepted.
    if (count >= sizeof(tmp) || copy_from_user(tmp, buf, count))
        return -EFAULT;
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
    // Six bytes were asked for and five belong to the text, which leaves one uncopied.
    EXPECT_EQ(w.tail_copy, 1);
    EXPECT_FALSE(plat_user_ok(w.buffer, 1, false));
}

// The handler's file carries the writer's credentials.
uid_t writer_uid = 99;
int write_who(struct file *f, const char __user *, unsigned long count, void *)
{
    // 99 marks a file without credentials; no row in the mode test uses that uid.
    writer_uid = f->f_cred ? f->f_cred->uid : 99;
    return (int)count;
}

TEST(Proc, ModeDecidesWhoReadsAndWrites)
{
    whole_text w{"x"};
    struct row {
        const char *name;
        unsigned short mode;
        struct cred who;
        // Expected results: read is 0 or an error, write is the handler's byte count or an error.
        // Writing "y" gives 1.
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
        // Created directly, since proc_entry fixes the mode at 0644 and each row needs its own.
        proc_dir_entry *e = create_proc_entry(r.name, r.mode, nullptr);
        ASSERT_NE(e, nullptr);
        e->read_proc = read_whole;
        e->write_proc = write_who;
        e->data = &w;
        {
            // The inner block limits the row's credentials to the read and the write; the entry is
            // removed after it closes.
            plat::cred_scope as(r.who);
            std::string out;
            EXPECT_EQ(plat::proc_read(r.name, &out), r.read);
            // Reset for each row, so a uid left by an earlier one cannot satisfy the check below.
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
    // The armed fault makes one creation fail; the next one, for t_dup, succeeds again.
    plat::fault_arm("create_proc_entry");
    EXPECT_EQ(create_proc_entry("t_refused", 0644, nullptr), nullptr);
    proc_entry first("t_dup", read_fails, nullptr, nullptr);
    ASSERT_NE(first.e, nullptr);
    // A name in use is refused with null, and the first entry stays listed.
    EXPECT_EQ(create_proc_entry("t_dup", 0644, nullptr), nullptr);
    auto list = plat::proc_list();
    EXPECT_NE(std::find(list.begin(), list.end(), "t_dup"), list.end());
    EXPECT_EQ(std::find(list.begin(), list.end(), "t_refused"), list.end());
}

TEST(Proc, RemovedEntryIsGone)
{
    whole_text w{"x"};
    proc_dir_entry *e = create_proc_entry("t_gone", 0444, nullptr);
    ASSERT_NE(e, nullptr);
    e->read_proc = read_whole;
    e->data = &w;
    remove_proc_entry("t_gone", nullptr);
    std::string out;
    EXPECT_EQ(plat::proc_read("t_gone", &out), -ENOENT);
    // Removal frees the name for use again. This second entry has no owner object, so it is
    // removed by hand.
    EXPECT_NE(create_proc_entry("t_gone", 0444, nullptr), nullptr);
    remove_proc_entry("t_gone", nullptr);
}

} // namespace
