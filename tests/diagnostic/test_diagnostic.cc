// The diagnostics device "ncx-fmm": register tree, rings, management, events and access.

#include <algorithm>
#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <thread>

#include "fmm_fixture.h"
#include "fmm_parse.h"
#include "fmm_mgmt.h"
#include "plat/cred.h"

// The register tree and register requests through "ncx-fmm".
using namespace ncxcommon;
using ncx_test::reg_reply;

namespace
{

// Tests of registers hung on a feature. They use up to four of `regs_`, which TearDown takes out
// of the tree before the features go.
class RegTree : public ncx_test::fmm_test
{
  protected:
    void TearDown() override
    {
        // Passes the whole array whatever the test set up, so removal has to cope with entries
        // that are still zero, that failed to register, or that were removed already.
        cleanup_some_registers2(regs_, (int)ARRAY_SIZE(regs_));
        fmm_test::TearDown();
    }
    proc_reg regs_[4] = {};
};

TEST_F(RegTree, NameLengths)
{
    debugctrl *c = feature("names");
    // The limit is 29 characters with the suffix counted: 29 alone and 28 + 1 pass, while 30 alone
    // and 29 + 1 are refused.
    const std::string n29(29, 'a'), n30(30, 'b'), n28(28, 'c');
    struct row {
        const std::string *name;
        char suffix;
        int result;
    } rows[] = {
        {&n29, 0, 0},
        {&n30, 0, -ENAMETOOLONG},
        {&n29, 'x', -ENAMETOOLONG},
        {&n28, 'x', 0},
    };
    for (size_t i = 0; i < ARRAY_SIZE(rows); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(
            init_reg_single2(0, &regs_[i], rows[i].name->c_str(), rows[i].suffix, 0, c, nullptr),
            rows[i].result);
    }
    // The two refused rows must not show up in the list. Its text ends with a terminator that is
    // counted in the length, hence the extra '\0'.
    reg_reply l = send(make(FMM_PROC_LIST, "names", "", 4096));
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(l.text, n29 + "\n" + n28 + "x\n" + std::string(1, '\0'));
    EXPECT_EQ(read("names", (n28 + "x").c_str()).rc, 16);
}

TEST_F(RegTree, DefaultReadsAndWrites)
{
    debugctrl *c = feature("vals");
    // An indirect register's value is the address of the number it stands for, so reads and writes
    // go to `target`.
    u64 target = 0x1234;
    ASSERT_EQ(init_reg_single2(0xabc, &regs_[0], "plain", 0, 0, c, nullptr), 0);
    ASSERT_EQ(init_reg_single2((u64)(uintptr_t)&target, &regs_[1], "indirect", 0, REG_F_INDIRECT, c,
                               nullptr),
              0);
    ASSERT_EQ(
        init_reg_single2(7, &regs_[2], "seq", 0, REG_F_DEFAULT_HOOKS | REG_F_WRITABLE, c, nullptr),
        0);

    // The two read forms report their length differently: a plain register returns it, here 16
    // digits, while a sequence register returns 0 and leaves the length in the record.
    reg_reply r = read("vals", "plain");
    EXPECT_EQ(r.rc, 16);
    EXPECT_EQ(r.text, "0000000000000abc");
    EXPECT_EQ(r.iterator, FMM_PROC_ITER_END);
    r = read("vals", "seq");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "0000000000000007");
    EXPECT_EQ(r.iterator, FMM_PROC_ITER_END);
    // A plain read bounded by the buffer, terminated.
    r = read("vals", "plain", 5);
    // A buffer of 5 holds four digits and the terminator. The return value counts the digits
    // alone.
    EXPECT_EQ(r.rc, 4);
    EXPECT_EQ(r.text, "0000");

    // Numbers are taken as hex, and a write returns the characters it took, with the newline
    // counted: "dead\n" gives 5.
    EXPECT_EQ(write("vals", "plain", "1f"), 2);
    EXPECT_EQ(regs_[0].value, 0x1fu);
    EXPECT_EQ(write("vals", "indirect", "dead\n"), 5);
    EXPECT_EQ(target, 0xdeadu);
    EXPECT_EQ(read("vals", "indirect").text, "000000000000dead");
    // The default sequence write takes the text and keeps the value.
    EXPECT_EQ(write("vals", "seq", "99"), 2);
    EXPECT_EQ(regs_[2].value, 7u);

    // Trailing spaces don't spoil the number, so this tests the length alone: 4095 characters pass
    // and 4096 are refused.
    EXPECT_EQ(write("vals", "plain", "1" + std::string(4094, ' ')), 4095);
    EXPECT_EQ(write("vals", "plain", "1" + std::string(4095, ' ')), -EINVAL);
}

// A number too large for the register is refused, not saturated or cut.
TEST_F(RegTree, NumbersThatOverflowAreRefused)
{
    debugctrl *c = feature("wide");
    u64 target = 5;
    ASSERT_EQ(init_reg_single2(3, &regs_[0], "plain", 0, 0, c, nullptr), 0);
    ASSERT_EQ(init_reg_single2((u64)(uintptr_t)&target, &regs_[1], "indirect", 0, REG_F_INDIRECT, c,
                               nullptr),
              0);
    for (const char *reg : {"plain", "indirect"}) {
        SCOPED_TRACE(reg);
        // The first has 24 digits; the second is 2^64, the smallest value that does not fit. The
        // same limits hold for a register's own value and for one reached through an address.
        EXPECT_EQ(write("wide", reg, "ffffffffffffffffffffffff"), -EINVAL);
        EXPECT_EQ(write("wide", reg, "0x10000000000000000\n"), -EINVAL);
    }
    EXPECT_EQ(regs_[0].value, 3u);
    EXPECT_EQ(target, 5u);
    // Sixteen f's are 2^64 - 1, the largest value that fits, so the check must not refuse it.
    EXPECT_EQ(write("wide", "plain", "ffffffffffffffff"), 16);
    EXPECT_EQ(regs_[0].value, ~0ull);
    // Words that are no number still read as 0, as before.
    EXPECT_EQ(write("wide", "plain", "none"), 4);
    EXPECT_EQ(regs_[0].value, 0u);
    // The severity and mask of "ctrl" are ints.
    EXPECT_EQ(write("debug", "ctrl", "wide 99999999999"), -EINVAL);
    // 4294967297 is 2^32 + 1. Cut to 32 bits it would pass as mask 1, so -EINVAL shows that the
    // range is checked before the number is narrowed.
    EXPECT_EQ(write("debug", "ctrl", "wide 2 4294967297"), -EINVAL);
    EXPECT_EQ(write("debug", "ctrl", "wide 2 3"), 8);
    EXPECT_EQ(c->severity, 2);
    EXPECT_EQ(c->catmask, 3);
}

TEST(FmmParse, StrictNumbers)
{
    // `max` is inclusive, as "255" and "256" against 255 show. `value` counts only where `rc` is
    // 0. With base 0 the prefix decides: "017" is octal 15, and "018" fails because 8 is no octal
    // digit.
    const struct {
        const char *text;
        int base;
        u64 max;
        int rc;
        u64 value;
    } rows[] = {
        {"0", 10, 0, 0, 0},
        {" 42\n", 10, 100, 0, 42},
        {"101", 10, 100, -EINVAL, 0},
        {"255", 10, 255, 0, 255},
        {"256", 10, 255, -EINVAL, 0},
        {"ff", 16, 255, 0, 255},
        {"0xFF", 16, 255, 0, 255},
        {"0x1ff", 0, 511, 0, 511},
        {"017", 0, ~0ull, 0, 15},
        {"018", 0, ~0ull, -EINVAL, 0},
        {"ffffffffffffffff", 16, ~0ull, 0, ~0ull},
        {"10000000000000000", 16, ~0ull, -EINVAL, 0},
        {"18446744073709551615", 10, ~0ull, 0, ~0ull},
        {"18446744073709551616", 10, ~0ull, -EINVAL, 0},
        {"9", 10, 5, -EINVAL, 0},
        {"-1", 10, ~0ull, -EINVAL, 0},
        {"+1", 10, ~0ull, -EINVAL, 0},
        {"", 10, ~0ull, -EINVAL, 0},
        {"0x", 16, ~0ull, -EINVAL, 0},
        {"12 34", 10, ~0ull, -EINVAL, 0},
        {"12x", 10, ~0ull, -EINVAL, 0},
        {"1a", 10, ~0ull, -EINVAL, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        // 7 marks the output as untouched: a failed parse must leave the caller's variable as it
        // was.
        u64 v = 7;
        EXPECT_EQ(fmm_parse_u64(r.text, r.base, r.max, &v), r.rc);
        EXPECT_EQ(v, r.rc ? 7 : r.value);
    }
    // Word by word, as for "ADDRESS VALUE".
    const char *s = "400 ffffffffffffffffffffffff";
    u64 a, b;
    // On success the pointer moves to just behind the word, so the next call starts at the space.
    // On failure it stays where it was, which is why the space is still in front of the rest.
    ASSERT_EQ(fmm_parse_u64_word(&s, 16, ~0ull, &a), 0);
    EXPECT_EQ(a, 0x400u);
    EXPECT_EQ(fmm_parse_u64_word(&s, 16, ~0ull, &b), -EINVAL);
    EXPECT_STREQ(s, " ffffffffffffffffffffffff");
}

// Declared here because RefusedWrites installs it as a show hook; the body stands with the other
// plain hooks below.
int plain_show(proc_reg *reg, char *buf, int len);

// Writes that would do nothing, or replace a buffer the register owns, are
// refused instead of reported as done.
TEST_F(RegTree, RefusedWrites)
{
    debugctrl *c = feature("ro");
    // The default sequence hooks without REG_F_WRITABLE make a register read-only. With that flag,
    // as in DefaultReadsAndWrites, the same write is accepted.
    ASSERT_EQ(init_reg_single2(0, &regs_[0], "seqro", 0, REG_F_DEFAULT_HOOKS, c, nullptr), 0);
    ASSERT_EQ(init_reg_single2(64, &regs_[1], "owned", 0, REG_F_OWNED_BUF, c, nullptr), 0);
    // A plain register read through its show hook, with no write hook: the
    // value a write would store is never shown.
    ASSERT_EQ(init_reg_single2(5, &regs_[2], "shown", 0, 0, c, nullptr), 0);
    regs_[2].show = plain_show;
    // The buffer's address as set up by the register. It must be unchanged after the refused
    // write, or the register would lose the buffer it owns.
    u64 buf = regs_[1].value;
    EXPECT_EQ(write("ro", "seqro", "1"), -EINVAL);
    EXPECT_EQ(write("ro", "owned", "1"), -EINVAL);
    EXPECT_EQ(write("ro", "shown", "x"), -EINVAL);
    EXPECT_EQ(regs_[1].value, buf);
    EXPECT_EQ(regs_[2].value, 5u);
}

TEST_F(RegTree, RequestErrors)
{
    debugctrl *c = feature("errs");
    ASSERT_EQ(init_reg_single2(0, &regs_[0], "r", 0, REG_F_DEFAULT_HOOKS, c, nullptr), 0);
    // Each row changes one thing in a request that would otherwise work on "errs"/"r", so the code
    // returned can be traced to that change.
    struct row {
        const char *what;
        fmm_proc_req req;
        long rc;
    } rows[] = {
        {"unknown feature, list", make(FMM_PROC_LIST, "nosuch", "", 64), -ENOENT},
        {"unknown feature, read", make(FMM_PROC_READ, "nosuch", "r", 64), -ENOENT},
        {"unknown register", make(FMM_PROC_READ, "errs", "nosuch", 64), -ENOENT},
        {"unknown operation", make('x', "errs", "r", 64), -EINVAL},
        {"buffer too long", make(FMM_PROC_READ, "errs", "r", FMM_PROC_MAX_BUF + 1), -EINVAL},
        {"empty buffer", make(FMM_PROC_READ, "errs", "r", 0), -EINVAL},
        {"iterator past the items", make(FMM_PROC_READ, "errs", "r", 64, 1), -EINVAL},
        {"item larger than the buffer", make(FMM_PROC_READ, "errs", "r", 8), -ENOMEM},
    };
    // The register has one item, so iterator 1 is already past the end. Its 16 digits don't fit in
    // 8 bytes, and as nothing at all could be returned, that is an error and not an empty read.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(send(r.req).rc, r.rc);
    }
    // A valid request but for its version; the log must name both the expected and the found one.
    fmm_proc_req v2 = make(FMM_PROC_READ, "errs", "r", 64);
    v2.version = 2;
    plat::log_capture cap;
    EXPECT_EQ(send(v2).rc, -EINVAL);
    EXPECT_TRUE(cap.contains("Version mismatch in fmm proc configuration, expected: 1, found: 2."));

    // 'd' needs no feature.
    reg_reply d = send(make(FMM_PROC_DIR, "nosuch", "", 4096));
    // The feature name is ignored here: "nosuch" gives the full directory, the test's own feature
    // and then the module's "debug".
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.text, "errs\ndebug\n");
    EXPECT_EQ(d.iterator, FMM_PROC_ITER_END);
}

// Names that fill their fields without a terminator are cut to the field.
TEST_F(RegTree, UnterminatedNames)
{
    debugctrl *c = feature("full");
    ASSERT_EQ(init_reg_single2(0, &regs_[0], "r", 0, 0, c, nullptr), 0);
    fmm_proc_req req = make(FMM_PROC_READ, "full", "r", 64);
    // The whole field is 'r' with no terminator. The lookup has to stop at the field's end and
    // find nothing; it must not match the register "r" by its first letter either.
    memset(req.reg_name, 'r', sizeof(req.reg_name));
    EXPECT_EQ(send(req).rc, -ENOENT);
    req = make(FMM_PROC_LIST, "", "", 64);
    memset(req.feature, 'f', sizeof(req.feature));
    EXPECT_EQ(send(req).rc, -ENOENT);
}

TEST_F(RegTree, BusyRegister)
{
    debugctrl *c = feature("busy");
    ASSERT_EQ(init_reg_single2(5, &regs_[0], "r", 0, 0, c, nullptr), 0);
    // As a request in progress (another thread) holds it.
    std::thread([&] { down(&regs_[0].lock); }).join();
    // The lock is a semaphore, so it stays held after the thread that took it has ended, and this
    // thread can release it later. A request with `blocking` 0 must fail at once instead of
    // waiting.
    fmm_proc_req nb = make(FMM_PROC_READ, "busy", "r", 64);
    nb.blocking = 0;
    EXPECT_EQ(send(nb).rc, -EBUSY);

    // 1 is no result this read can give, so while `rc` is still 1 the request has not returned.
    std::atomic<long> rc{1};
    std::atomic<task_struct *> task{nullptr};
    std::thread t([&] {
        // Publishes the reader's task, so that the main thread can see it asleep on the lock
        // before it checks that nothing has been returned.
        task = current;
        rc = read("busy", "r").rc;
    });
    ASSERT_TRUE(ncx_test::comes_to_wait(task));
    EXPECT_EQ(rc.load(), 1); // waits
    up(&regs_[0].lock);
    t.join();
    EXPECT_EQ(rc.load(), 16);
}

// A hook that prints item n as a line of n+1 characters.
int growing_show(seq_file *m, proc_reg *, u64 *iter)
{
    // Item n takes n + 2 bytes with its newline: item 0 is "a\n", item 3 is "dddd\n".
    seq_printf(m, "%s\n", std::string(*iter + 1, 'a' + *iter % 26).c_str());
    return 0;
}

TEST_F(RegTree, SequenceReadsInPiecesKeepWholeItems)
{
    debugctrl *c = feature("pieces");
    ASSERT_EQ(init_reg_single2(0, &regs_[0], "grow", 0, REG_F_DEFAULT_HOOKS, c, nullptr), 0);
    // Replaces the default show hook and gives the register ten items, so iterators 0 to 9 are
    // valid and the hook is asked for one item at a time.
    regs_[0].seq_show = growing_show;
    regs_[0].items = 10;
    std::string whole;
    for (u64 i = 0; i < 10; i++)
        whole += std::string(i + 1, 'a' + i) + "\n";

    // 16 bytes hold items 0-3 (14 characters); item 4 does not fit.
    reg_reply r = read("pieces", "grow", 16);
    EXPECT_EQ(r.rc, 0);
    // Items 0 to 3 take 2 + 3 + 4 + 5 = 14 bytes. Item 4 needs 6 more, so it is left out whole and
    // the iterator names it as the next one to read.
    EXPECT_EQ(r.text, whole.substr(0, 14));
    EXPECT_EQ(r.iterator, 4u);
    std::string got = r.text;
    u64 it = r.iterator;
    // Goes on from the returned iterator until the end mark. The iterator must grow each time, or
    // the loop would never finish; even item 9, with 11 bytes and a terminator, fits in 16.
    while (it != FMM_PROC_ITER_END) {
        r = read("pieces", "grow", 16, it);
        ASSERT_EQ(r.rc, 0) << it;
        ASSERT_TRUE(r.iterator > it);
        got += r.text;
        it = r.iterator;
    }
    EXPECT_EQ(got, whole);
    // Item 9 needs 11 bytes and its terminator.
    EXPECT_EQ(read("pieces", "grow", 11, 9).rc, -ENOMEM);
    // The nine items before item 9 take 2 + 3 + ... + 10 = 54 bytes, so its text starts at offset
    // 54 of the whole.
    EXPECT_EQ(read("pieces", "grow", 12, 9).text, whole.substr(54));
}

// The plain hook forms, as "ctrl" uses them.
int plain_show(proc_reg *reg, char *buf, int len)
{
    // scnprintf returns the characters really stored, without the terminator, so the result can
    // serve as the read's length even when the text is cut.
    return scnprintf(buf, len, "show %llu", (unsigned long long)reg->value);
}
// Gets the parsed number as well as the raw text. It stores value + 1 so that a test can tell the
// hook from the default write, and refuses text starting with "bad" to show that a hook's error
// gets through.
int plain_write(proc_reg *reg, u64 value, const char *text, int len)
{
    if (strncmp(text, "bad", 3) == 0) return -EIO;
    reg->value = value + 1;
    return len;
}

TEST_F(RegTree, PlainHooks)
{
    debugctrl *c = feature("hooks");
    ASSERT_EQ(init_reg_single2(3, &regs_[0], "h", 0, 0, c, nullptr), 0);
    regs_[0].show = plain_show;
    regs_[0].write = plain_write;
    EXPECT_EQ(read("hooks", "h").text, "show 3");
    EXPECT_EQ(write("hooks", "h", "41"), 2);
    // "41" is parsed as hex, which is 65; the hook adds 1 and the show hook prints 66 in decimal.
    EXPECT_EQ(read("hooks", "h").text, "show 66");
    EXPECT_EQ(write("hooks", "h", "bad"), -EIO);
}

TEST_F(RegTree, ListAndCtrl)
{
    debugctrl *c = feature("listed");
    ASSERT_EQ(init_reg_single2(0, &regs_[0], "one", 0, 0, c, nullptr), 0);
    ASSERT_EQ(init_reg_single2(0, &regs_[1], "hidden", 0, REG_F_HIDDEN, c, nullptr), 0);
    ASSERT_EQ(init_reg_single2(0, &regs_[2], "unlisted", 0, REG_F_UNLISTED, c, nullptr), 0);
    ASSERT_EQ(init_reg_single2(0, &regs_[3], "two", 0, 0, c, nullptr), 0);
    // Both flags keep a register out of the list. The length 9 is given by hand because the text
    // contains a terminator: two lines of 4 and the '\0'.
    EXPECT_EQ(send(make(FMM_PROC_LIST, "listed", "", 4096)).text, std::string("one\ntwo\n\0", 9));
    // With a register name in the request, "one" is gone from the list and "two" remains.
    EXPECT_EQ(send(make(FMM_PROC_LIST, "listed", "two", 4096)).text, std::string("two\n\0", 5));
    // A hidden register can't be found by name either, although it was registered without error.
    EXPECT_EQ(read("listed", "hidden").rc, -ENOENT);

    // "all" stands for every feature, so the severity 4 must show both for this one and for the
    // module's own "debug".
    EXPECT_EQ(write("debug", "ctrl", "all 4"), 5);
    reg_reply r = read("debug", "ctrl");
    EXPECT_EQ(r.rc, (long)r.text.size());
    EXPECT_THAT(r.text, ::testing::HasSubstr("listed           0xff     04 (warn )\t"));
    EXPECT_THAT(r.text, ::testing::HasSubstr("debug            0xff     04 (warn )\t"));
    plat::log_capture cap;
    // A severity has to follow the name. One word was read, hence "got 1" in the log.
    EXPECT_EQ(write("debug", "ctrl", "all"), -EINVAL);
    EXPECT_TRUE(cap.contains("DEBUG: whook failed, got 1"));
}

// Removal waits for a read in progress and takes the register out of the tree.
TEST_F(RegTree, RemovalWaitsForARequest)
{
    debugctrl *c = feature("gone");
    ASSERT_EQ(init_reg_single2(0, &regs_[0], "r", 0, 0, c, nullptr), 0);
    // Stands for a request in progress: the test holds the register's lock itself, and the removal
    // below has to wait for it.
    down(&regs_[0].lock);
    std::atomic<bool> removed{false};
    std::atomic<task_struct *> task{nullptr};
    std::thread t([&] {
        task = current;
        cleanup_some_registers2(&regs_[0], 1);
        // Set after the removal has returned, so a true value while the lock is held would mean it
        // did not wait.
        removed = true;
    });
    ASSERT_TRUE(ncx_test::comes_to_wait(task));
    EXPECT_FALSE(removed.load());
    up(&regs_[0].lock);
    t.join();
    // The register gave back its reference on the feature, which can now be unregistered, and its
    // name is no longer found.
    EXPECT_EQ(atomic_read(&c->refcnt), 0);
    EXPECT_EQ(read("gone", "r").rc, -ENOENT);
}

// The 32-bit entry: a record with 32-bit buffer fields; a read returns 0
// and the result length in the record.
TEST_F(RegTree, CompatRequest)
{
    debugctrl *c = feature("compat");
    ASSERT_EQ(init_reg_single2(0x77, &regs_[0], "r", 0, 0, c, nullptr), 0);
    // 32-bit user memory lies below 4 GiB.
    void *low =
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(low, MAP_FAILED);
    // One page holds both the record, at its start, and the data at offset 1024. MAP_32BIT keeps
    // the address low, so the cast to a 32-bit field below loses nothing.
    auto *req = (fmm_proc_req32 *)low;
    char *buf = (char *)low + 1024;
    memset(req, 0, sizeof(*req));
    req->version = 1;
    req->op = FMM_PROC_READ;
    strcpy(req->feature, "compat");
    strcpy(req->reg_name, "r");
    req->buf = (u32)(uintptr_t)buf;
    req->len = 64;
    req->blocking = 1;
    {
        // The block closes the file and withdraws the page from user memory before the page is
        // unmapped.
        ncx::fmm_file f;
        plat::user_buffer u(low, 4096);
        EXPECT_EQ(
            plat::chrdev_ioctl(f.handle(), FMM_IOC_PROC32, (unsigned long)(uintptr_t)req, true), 0);
        // The record's length goes in as the buffer's size, 64, and comes back as the result's,
        // 16. The call itself returns 0, where the 64-bit entry returns 16 for the same read.
        EXPECT_EQ(req->len, 16u);
        EXPECT_EQ(req->iterator, FMM_PROC_ITER_END);
        EXPECT_EQ(std::string(buf, 16), "0000000000000077");

        // Two characters with no terminator of their own: `len` bounds the write, and the old
        // digits behind them must not be read as part of the number.
        memcpy(buf, "5a", 2);
        req->op = FMM_PROC_WRITE;
        req->len = 2;
        EXPECT_EQ(
            plat::chrdev_ioctl(f.handle(), FMM_IOC_PROC32, (unsigned long)(uintptr_t)req, true), 0);
        EXPECT_EQ(regs_[0].value, 0x5au);
        // The 32-bit entry knows only its two numbers.
        EXPECT_EQ(plat::chrdev_ioctl(f.handle(), FMM_IOC_EVENT_REGISTER, 0, true), -ENOTTY);
    }
    munmap(low, 4096);
}

TEST_F(RegTree, BadUserPointers)
{
    ncx::fmm_file f;
    fmm_proc_req req = make(FMM_PROC_DIR, "", "", 64);
    // The record itself is not user memory.
    EXPECT_EQ(plat::chrdev_ioctl(f.handle(), FMM_IOC_PROC, (unsigned long)(uintptr_t)&req),
              -EFAULT);
    // The record is, its buffer is not.
    plat::user_buffer u(&req, sizeof(req));
    char buf[64];
    req.buf = (u64)(uintptr_t)buf;
    EXPECT_EQ(plat::chrdev_ioctl(f.handle(), FMM_IOC_PROC, (unsigned long)(uintptr_t)&req),
              -EFAULT);
    // An ioctl number the device does not know gives -ENOTTY, without its argument being looked at
    // as a pointer.
    EXPECT_EQ(plat::chrdev_ioctl(f.handle(), _IO('V', 9), 0), -ENOTTY);
}

} // namespace

// Rings of log lines read back through "dbuf", and boot drive names.
using namespace ncxcommon;
using ncx_test::reg_reply;

namespace
{

using Ring = ncx_test::fmm_test;

// A line of fixed length: 3 digits, 95 fillers and the newline. `n` must stay below 1000, or the
// digits grow and the sums of 99 below no longer hold.
std::string message(int n)
{
    char head[8];
    snprintf(head, sizeof(head), "%03d", n);
    return head + std::string(95, 'x') + "\n"; // 99 characters
}

TEST_F(Ring, DbufReadsInPiecesOldestFirst)
{
    debugctrl *c = feature("ringed", 32768, 128);
    // 32768 bytes in lines of 128 make 256 lines, so 300 messages wrap: 1 to 44 are overwritten,
    // and 45 to 300 remain.
    ASSERT_EQ(c->dbuf.items, 256);
    for (int n = 1; n <= 300; n++)
        FMM_DEBUG(c, "%s", message(n).c_str());

    // The newest (300) is on line 44; the read starts on line 48: messages
    // 48 to 300, then the three oldest, 45 to 47.
    std::string expect;
    for (int n = 48; n <= 300; n++)
        expect += message(n);
    for (int n = 45; n <= 47; n++)
        expect += message(n);

    std::string got;
    u64 it = 0;
    std::vector<u64> iters;
    do {
        reg_reply r = read("ringed", "dbuf", 4096, it);
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(r.text.size() % 99, 0u) << "whole lines only";
        got += r.text;
        it = r.iterator;
        // The limit of 20 pieces ends the loop if the iterator never reaches its end mark.
        iters.push_back(it);
    } while (it != FMM_PROC_ITER_END && iters.size() < 20);
    // 41 lines of 99 characters fit in 4095.
    EXPECT_EQ(iters, (std::vector<u64>{41, 82, 123, 164, 205, 246, FMM_PROC_ITER_END}));
    EXPECT_EQ(got, expect);
}

TEST_F(Ring, LinesNeverWrittenShowNothing)
{
    // The ring has 4096 / 64 = 64 lines, of which two are written. The other 62 must be passed
    // over without leaving blanks in the text, and the one read still reaches the end.
    debugctrl *c = feature("fresh", 4096, 64);
    FMM_INFO(c, "one\n");
    FMM_INFO(c, "two\n");
    reg_reply r = read("fresh", "dbuf");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "one\ntwo\n");
    EXPECT_EQ(r.iterator, FMM_PROC_ITER_END);
}

TEST_F(Ring, EmptyRingShowsNothing)
{
    debugctrl *c = feature("empty", 0);
    // A size of 0 is accepted: it makes a "dbuf" that can be read but keeps nothing. It still
    // counts as set up, so asking for a real ring afterwards gives -EEXIST.
    ASSERT_EQ(fmmdebug_init_dbuf(c, 0), 0);
    FMM_INFO(c, "lost\n");
    reg_reply r = read("empty", "dbuf");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.iterator, FMM_PROC_ITER_END);
    EXPECT_EQ(fmmdebug_init_dbuf(c, 4096), -EEXIST);
}

TEST_F(Ring, DeinitRemovesDbuf)
{
    debugctrl *c = feature("short", 8192);
    EXPECT_EQ(send(make(FMM_PROC_LIST, "short", "", 64)).text, std::string("dbuf\n\0", 6));
    // The one reference is that of the "dbuf" register, which the ring's setup added to the
    // feature.
    EXPECT_EQ(atomic_read(&c->refcnt), 1);
    // Has to undo the register, the reference and the size together. If one of them stayed, the
    // second setup below would fail or the feature could not be unregistered; TearDown calls it
    // once more after that.
    fmmdebug_deinit_dbuf(c);
    EXPECT_EQ(atomic_read(&c->refcnt), 0);
    EXPECT_EQ(c->rb_size, 0);
    EXPECT_EQ(read("short", "dbuf").rc, -ENOENT);
    // Set up again.
    ASSERT_EQ(fmmdebug_init_dbuf(c, 4096), 0);
    FMM_INFO(c, "again\n");
    EXPECT_EQ(read("short", "dbuf").text, "again\n");
}

// A line kept only in the ring is cut where a printed one is: the printed
// line's prefix bounds the text of both.
TEST_F(Ring, TextCutTheSameWhetherPrintedOrNot)
{
    // Lines of 4096 bytes are longer than the 1500 characters logged, so it is not the ring's line
    // size that cuts the text.
    debugctrl *printed = feature("wide_p", 4096, 4096), *kept = feature("wide_k", 4096, 4096);
    const std::string text(1500, 'y');
    FMM_ERR(printed, "%s", text.c_str()); // severity 3 of the threshold's 5
    FMM_DEBUG(kept, "%s", text.c_str());  // ring only
    reg_reply p = read("wide_p", "dbuf"), k = read("wide_k", "dbuf");
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(k.text, p.text);
    // Of 1024 bytes, 1 goes to the terminator and 29 to the prefix, which leaves 994 characters.
    // The text logged just to the ring is held to the same number although it was not printed.
    EXPECT_EQ(std::count(p.text.begin(), p.text.end(), 'y'), 1024 - 1 - 29); // the prefix's room
}

// Below a page a ring would record into no page; a line below 2 bytes has
// no room for its newline.
TEST_F(Ring, TooSmallRingsAndLinesAreRefused)
{
    debugctrl *c = feature("small");
    // The first two rows are smaller than a page, the others have a page but a line size of 1, 0
    // or below 0.
    struct row {
        int size, line;
    } rows[] = {{1, 128}, {2048, 128}, {4096, 1}, {4096, 0}, {4096, -64}};
    for (const row &r : rows) {
        EXPECT_EQ(fmmdebug_init_dbuf_with_line_sz(c, r.size, r.line), -EINVAL)
            << r.size << "/" << r.line;
        // A refused setup leaves no trace on the feature, which is why the same one can still be
        // given a ring after the loop.
        EXPECT_EQ(c->rb_size, 0);
        EXPECT_EQ(c->dbuf.owner, nullptr);
    }
    EXPECT_EQ(fmmdebug_init_dbuf_with_line_sz(c, 4096, 2), 0);
    // Both smallest values together: 4096 bytes in lines of 2 give 2048 lines.
    EXPECT_EQ(c->dbuf.items, 2048);
}

// Has no fixture and so loads and removes the module itself. The names in use live in the module,
// which lets the second load show that they start afresh.
TEST(BootDriveNames, FirstFreeFromTheHint)
{
    ASSERT_EQ(ncx_test::insmod_common({"mod_list=d"}), 0);
    char out[2];
    // Gives the letter found or the error as decimal text, so both can be compared as strings;
    // "-22" is -EINVAL. `out` has room for one letter and its terminator.
    auto get = [&](const char *hint) -> std::string {
        int r = fmmdebug_get_boot_drive_name(hint, out);
        return r ? std::to_string(r) : std::string(out);
    };
    EXPECT_EQ(get("a"), "a");
    EXPECT_EQ(get("a"), "b");
    EXPECT_EQ(get("a"), "c");
    // With a, b and c taken, freeing b leaves a gap, and the next search from "a" must fill it
    // before going on to d.
    fmmdebug_put_boot_drive_name("b");
    EXPECT_EQ(get("a"), "b");
    EXPECT_EQ(get("z"), "z");
    // "z" is a proper hint but is taken, with no letter after it. The others are not a single
    // lowercase letter.
    for (const char *bad : {"z", "ab", "A", "", "abc", "1"})
        EXPECT_EQ(get(bad), "-22") << bad;
    fmmdebug_put_boot_drive_name("zz"); // not a name: nothing changes
    fmmdebug_put_boot_drive_name(nullptr);
    EXPECT_EQ(get("y"), "y");
    // y and z are both taken now. The letters d to x are still free, but the search runs upwards
    // from the hint and does not come back to them.
    EXPECT_EQ(get("y"), "-22"); // no wrap below the hint
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);

    // A new load starts with every name free.
    ASSERT_EQ(ncx_test::insmod_common({"mod_list=d"}), 0);
    EXPECT_EQ(get("a"), "a");
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
}

} // namespace

// Management requests through "ncx-fmm" and their dispatch by module.
using namespace ncxcommon;

namespace
{

// What a callback saw of one request: the slot function that ran, the length, whether it came
// through the 32-bit entry, and the data as it was before the reply.
struct call {
    int slot;
    u64 len;
    int compat;
    std::string text;
};
std::vector<call> calls;
// What slot0 and slot1 answer next; a test sets them before it sends a request.
int slot0_result, slot1_result;

// Common body of the two callbacks. It records the request after copying its data in, so a bad
// address leaves no record, and writes "OK" back on success only. A buffer of 1 byte gets just the
// "O".
int answer(int slot, u64 addr, u64 len, int compat, int result)
{
    std::string text(len, '\0');
    if (copy_from_user(text.data(), (void *)(uintptr_t)addr, len)) return -EFAULT;
    calls.push_back({slot, len, compat, text});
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
    // The records and answers are globals, so what an earlier test left in them is cleared here.
    void SetUp() override
    {
        fmm_test::SetUp();
        calls.clear();
        slot0_result = slot1_result = 0;
    }
    // Sends the string's bytes without a terminator and lets the reply overwrite them in place, so
    // "request" goes out with length 7.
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
    // The second registration takes the module's second slot. Slots are asked in this order, which
    // the `slots` column below relies on.
    ASSERT_EQ(fmmdebug_register_mgmt_callback(3, slot1), 0);
    // -ENODEV is the one answer that passes a request on. Success ends the search, and so does
    // another error: {-EINVAL, 0} must give -EINVAL with slot1 not asked.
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
        // Filled again for each row, because a successful callback has written "OK" over the
        // start.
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
    // The reply covers the first two of seven bytes; the rest comes back as it was sent.
    EXPECT_EQ(buf, "OKquest");

    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(3, slot0), 0);
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(3, slot1), 0);
}

TEST_F(Mgmt, RegistrationRules)
{
    plat::log_capture cap;
    EXPECT_EQ(fmmdebug_register_mgmt_callback(14, slot0), -EINVAL);
    EXPECT_TRUE(cap.contains("Invalid module given for fmm configuration."));
    // 13 is the highest module number, as 14 was refused above.
    EXPECT_EQ(fmmdebug_register_mgmt_callback(13, slot0), 0);
    EXPECT_EQ(fmmdebug_register_mgmt_callback(13, slot0), 0); // both slots, one callback
    // The module's two slots are both taken by slot0 now, so a third registration is refused even
    // though it brings another function.
    EXPECT_EQ(fmmdebug_register_mgmt_callback(13, slot1), -EEXIST);
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(13, slot1), -ENOENT);
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(14, slot0), -EINVAL);
    // Removes one registration, not both: the function was registered twice and has to be removed
    // twice.
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(13, slot0), 0);
    // Slot 0 is free again; slot 1 still answers.
    std::string buf = "x";
    EXPECT_EQ(request(13, &buf), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].slot, 0); // the same function, from slot 1
    // Goes into the freed first slot, so the module now has slot1 in front of slot0. Either can be
    // removed by naming its function.
    EXPECT_EQ(fmmdebug_register_mgmt_callback(13, slot1), 0);
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(13, slot0), 0);
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(13, slot1), 0);
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(13, slot1), -ENOENT);
}

TEST_F(Mgmt, BadRecords)
{
    ASSERT_EQ(fmmdebug_register_mgmt_callback(0, slot0), 0);
    ncx::fmm_file f;
    char data[4] = "abc";
    // Fields in order: version, module, address of the data, length. Module 0 is the lowest
    // number, and served, so the failures below are not for want of a callback.
    fmm_mgmt_req req = {1, 0, (u64)(uintptr_t)data, sizeof(data)};
    // Not user memory.
    EXPECT_EQ(plat::chrdev_ioctl(f.handle(), FMM_IOC_MGMT, (unsigned long)(uintptr_t)&req),
              -EFAULT);
    // Marks both pieces as user memory after the first call has failed for lack of it. `req` is
    // then changed in place, which the marking still covers.
    plat::user_buffer ur(&req, sizeof(req));
    plat::user_buffer ud(data, sizeof(data));
    plat::log_capture cap;
    req.version = 2;
    EXPECT_EQ(plat::chrdev_ioctl(f.handle(), FMM_IOC_MGMT, (unsigned long)(uintptr_t)&req),
              -EINVAL);
    EXPECT_TRUE(cap.contains("Version mismatch in fmm configuration, expected: 1, found: 2."));
    req.version = 1;
    req.module = 14;
    EXPECT_EQ(plat::chrdev_ioctl(f.handle(), FMM_IOC_MGMT, (unsigned long)(uintptr_t)&req),
              -EINVAL);
    // Neither the bad version nor the bad module got as far as a callback.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(0, slot0), 0);
}

TEST_F(Mgmt, CompatEntry)
{
    ASSERT_EQ(fmmdebug_register_mgmt_callback(2, slot0), 0);
    void *low =
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(low, MAP_FAILED);
    auto *req = (fmm_mgmt_req32 *)low;
    char *data = (char *)low + 64;
    // Three bytes without a terminator, matching the length 3 in the record, so the callback has
    // to go by the length.
    memcpy(data, "ftl", 3);
    *req = {1, 2, (u32)(uintptr_t)data, 3};
    {
        ncx::fmm_file f;
        plat::user_buffer u(low, 4096);
        EXPECT_EQ(
            plat::chrdev_ioctl(f.handle(), FMM_IOC_MGMT32, (unsigned long)(uintptr_t)req, true), 0);
    }
    ASSERT_EQ(calls.size(), 1u);
    // The callback is told that the request came through the 32-bit entry; the rows of
    // FallsThroughOnlyOnNotMine get 0 here.
    EXPECT_EQ(calls[0].compat, 1);
    EXPECT_EQ(calls[0].text, "ftl");
    munmap(low, 4096);
    EXPECT_EQ(fmmdebug_unregister_mgmt_callback(2, slot0), 0);
}

std::atomic<int> in_callback;
std::atomic<bool> release_callback;
// Stays in the callback until the test lets it go, and says when it has got there.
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
    // Unregistration may start only once the callback is surely running. Started earlier, it could
    // remove the callback before the request got to it, and would have nothing to wait for.
    ASSERT_TRUE(ncx_test::eventually([] { return in_callback.load() == 1; }));
    std::atomic<bool> unregistered{false};
    std::atomic<task_struct *> task{nullptr};
    std::thread unreg([&] {
        task = current;
        EXPECT_EQ(fmmdebug_unregister_mgmt_callback(1, slow), 0);
        unregistered = true;
    });
    // Waits until the unregistering thread is asleep, so that the check below tests a real wait
    // and not a thread that has not started yet.
    ASSERT_TRUE(ncx_test::comes_to_wait(task));
    EXPECT_FALSE(unregistered.load());
    // Has to come before the joins: the request ends only after this, and the unregistration only
    // after the request.
    release_callback = true;
    req.join();
    unreg.join();
    EXPECT_TRUE(unregistered.load());
}

} // namespace

// Asynchronous events through "ncx-fmm".
using namespace ncxcommon;
using ncx::fmm_event_msg;
using ncx::fmm_file;

namespace
{

class Events : public ncx_test::fmm_test
{
  protected:
    // Posts with the fixed subtype 7, so that a test can see it arrive along with the type and
    // payload.
    static int post(int h, u32 type, const std::string &payload = "")
    {
        return ncx::fmm_event_post(h, type, 7, payload.data(), payload.size());
    }
    // Bytes the module holds on its heap, or 0 if it is not loaded. Tests compare it before and
    // after to see that a registration is freed.
    static size_t heap_used()
    {
        for (const auto &m : plat::module_list())
            if (m.name == "ncxcommon") return m.heap_used;
        return 0;
    }
};

TEST_F(Events, EveryRegisteredFileGetsACopy)
{
    fmm_file a, b, poster;
    // b is registered between the two posts, so a is due both events and b the second alone. The
    // poster itself needs no registration.
    EXPECT_EQ(ncx::fmm_event_register(a.handle()), 0);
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
    // The event is taken off the queue whole although 4 of its 10 bytes fit; the other 6 can't be
    // fetched later, and the next fetch gets "next".
    ASSERT_EQ(ncx::fmm_event_fetch(f.handle(), 4, &m), 0);
    EXPECT_EQ(m.payload, "0123");
    ASSERT_EQ(ncx::fmm_event_fetch(f.handle(), 64, &m), 0);
    EXPECT_EQ(m.type, 2u); // the rest of the first is gone
}

TEST_F(Events, RegistrationErrors)
{
    fmm_file f;
    fmm_event_msg m;
    // Without a registration a fetch fails at once; if it waited instead, this thread would hang,
    // as no event could ever reach it.
    EXPECT_EQ(ncx::fmm_event_fetch(f.handle(), 8, &m), -ENOENT);
    EXPECT_EQ(ncx::fmm_event_register(f.handle()), 0);
    EXPECT_EQ(ncx::fmm_event_register(f.handle()), -EEXIST);
    EXPECT_EQ(ncx::fmm_event_unregister(f.handle()), 0);
    // Removing a registration that is no longer there counts as success, whereas registering twice
    // is an error.
    EXPECT_EQ(ncx::fmm_event_unregister(f.handle()), 0);
    EXPECT_EQ(ncx::fmm_event_fetch(f.handle(), 8, &m), -ENOENT);

    // The first field is the version; 2 is refused. The record is then filled anew with version 1
    // and a payload of 3 bytes that is not marked as user memory.
    fmm_event ev = {2, 1, 0, 0, 0, 0};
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
    // Registering takes just read access, posting needs a file opened for writing, even for the
    // administrator.
    fmm_file ro(FMODE_READ);
    EXPECT_EQ(ncx::fmm_event_register(ro.handle()), 0);
    EXPECT_EQ(post(ro.handle(), 1, "x"), -EPERM);
}

TEST_F(Events, PayloadAndQueueAreBounded)
{
    fmm_file f, poster;
    ASSERT_EQ(ncx::fmm_event_register(f.handle()), 0);
    EXPECT_EQ(post(poster.handle(), 1, std::string(FMM_EVENT_MAX_PAYLOAD + 1, 'p')), -EINVAL);
    EXPECT_EQ(post(poster.handle(), 1, std::string(FMM_EVENT_MAX_PAYLOAD, 'p')), 0);
    // Counts from 1 because the large event above is already queued, so f's queue is exactly full
    // after the loop.
    for (int i = 1; i < FMM_EVENT_MAX_QUEUED; i++)
        ASSERT_EQ(post(poster.handle(), 2), 0) << i;
    // Full for f: the post is done, g gets it, f loses it (said once).
    fmm_file g;
    // g comes late and so has an empty queue: the posts of type 3 reach it while f, being full,
    // loses them. A full queue at one file must not fail the post or hold up the others.
    ASSERT_EQ(ncx::fmm_event_register(g.handle()), 0);
    plat::log_capture cap;
    EXPECT_EQ(post(poster.handle(), 3), 0);
    EXPECT_EQ(post(poster.handle(), 3), 0);
    // Two events were dropped, but the message is logged once.
    EXPECT_EQ(cap.count("Event queue full, dropping events"), 1u);
    fmm_event_msg m;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(ncx::fmm_event_fetch(g.handle(), 8, &m), 0);
        EXPECT_EQ(m.type, 3u);
    }
    // Takes one event off the full queue, which makes room for the post of type 4.
    ASSERT_EQ(ncx::fmm_event_fetch(f.handle(), FMM_EVENT_MAX_PAYLOAD, &m), 0);
    EXPECT_EQ(m.payload.size(), FMM_EVENT_MAX_PAYLOAD);
    EXPECT_EQ(post(poster.handle(), 4), 0); // room again
    // The events of type 2 that were queued behind the large one, in the order they were posted.
    // After them comes type 4 directly, with no 3 in between.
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
    // Opened by hand and not as an fmm_file, because the test closes the handle itself while the
    // fetch is using it.
    int h = plat::chrdev_open(FMM_DEVICE_NAME, FMODE_READ | FMODE_WRITE);
    ASSERT_GE(h, 0);
    ASSERT_EQ(ncx::fmm_event_register(h), 0);
    size_t registered = heap_used();
    EXPECT_GT(registered, before);

    std::atomic<task_struct *> task{nullptr};
    std::atomic<int> rc{1};
    fmm_event_msg m;
    std::thread fetch([&] {
        task = current;
        rc = ncx::fmm_event_fetch(h, 16, &m);
    });
    ASSERT_TRUE(ncx_test::comes_to_wait(task));
    // The close returns without waiting for the fetch. The heap stays the same, so the
    // registration has outlived the file for as long as the fetch sleeps on it.
    EXPECT_EQ(plat::chrdev_close(h), 0);
    EXPECT_EQ(heap_used(), registered);
    EXPECT_TRUE(plat::task_sleeping(task.load())); // still waiting
    EXPECT_EQ(rc.load(), 1);

    // Sent through another file, as h is closed. It still reaches the old registration and ends
    // the fetch.
    EXPECT_EQ(post(poster.handle(), 9, "late"), 0);
    // `m` is written by the fetching thread, so it may be read only after the join.
    fetch.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(m.type, 9u);
    EXPECT_EQ(m.payload, "late");
    // With the fetch over, the registration is freed as well, although nobody unregistered it.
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
    ASSERT_TRUE(ncx_test::comes_to_wait(task));
    // The queue is empty, so nothing but the signal can end the fetch, and it must report -EINTR
    // rather than an event.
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
    // Left unread in the queue, so closing has to free the event as well as the registration.
    ASSERT_EQ(ncx::fmm_event_post(a.handle(), 1, 1, "x", 1), 0);
    EXPECT_GT(heap_used(), before);
    // Returns the number of files it closed, here just `a`.
    EXPECT_EQ(plat::chrdev_close_all(), 1);
    EXPECT_EQ(heap_used(), before);
    EXPECT_EQ(plat::chrdev_open_count(), 0);
}
} // namespace

// Who may do what through "ncx-fmm": the node is root-only; where the
// operator opens it up, changes still take the administrator.
using namespace ncxcommon;

namespace
{

// Goes up once for each management request let through to the callback, which shows whether a
// refusal came early enough.
int called;
int count_call(u64, u64, int)
{
    called++;
    return 0;
}

class Access : public ncx_test::fmm_test
{
  protected:
    // Gives the tests something to change: a register "val" that starts at 5, and a callback
    // answering for module 4.
    void SetUp() override
    {
        fmm_test::SetUp();
        called = 0;
        ASSERT_EQ(init_reg_single2(5, &reg_, "val", 0, 0, feature("acc"), nullptr), 0);
        ASSERT_EQ(fmmdebug_register_mgmt_callback(4, count_call), 0);
    }
    // The callback and the register go first; fmm_test::TearDown then expects to unregister "acc"
    // without an error, which a register still holding it would prevent.
    void TearDown() override
    {
        EXPECT_EQ(fmmdebug_unregister_mgmt_callback(4, count_call), 0);
        cleanup_some_registers2(&reg_, 1);
        fmm_test::TearDown();
    }
    // Looks the node up in the platform's list. ~0u means it is missing and can't be mistaken for
    // 0600.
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
    // Not the administrator, and with a group other than the node's. Tests act as this user for as
    // long as a cred_scope lives.
    const cred user_ = plat::user_cred(1000, 1000);
};

TEST_F(Access, NodeIsRootOnly)
{
    EXPECT_EQ(node_mode(), 0600u);
    plat::cred_scope as(user_);
    EXPECT_EQ(plat::chrdev_open(FMM_DEVICE_NAME, FMODE_READ), -EACCES);
    std::string text;
    EXPECT_EQ(ncx::fmm_features(&text), -EACCES);
    // Opening up the node is itself kept for the administrator; otherwise the user could undo the
    // first two refusals.
    EXPECT_EQ(plat::chrdev_chmod(FMM_DEVICE_NAME, 0666), -EPERM);
    EXPECT_EQ(node_mode(), 0600u);
}

TEST_F(Access, OpenedUpNodeKeepsChangesForTheAdministrator)
{
    // With 0666 the mode bits let everybody in, so the -EPERM results below come from checks on
    // the requests and not from the open.
    ASSERT_EQ(plat::chrdev_chmod(FMM_DEVICE_NAME, 0666), 0);
    {
        plat::cred_scope as(user_);
        std::string text;
        EXPECT_EQ(ncx::fmm_features(&text), 0);
        EXPECT_EQ(text, "acc\ndebug\n");
        EXPECT_EQ(read("acc", "val").rc, 16);
        EXPECT_EQ(write("acc", "val", "9"), -EPERM);
        EXPECT_EQ(mgmt(), -EPERM);

        ncx::fmm_file f;
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(ncx::fmm_event_register(f.handle()), 0);
        EXPECT_EQ(ncx::fmm_event_post(f.handle(), 1, 1, nullptr, 0), -EPERM);
    }
    // Looks for effects and not just error codes: neither the register nor the callback was
    // touched before the refusals.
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
    // Declared outside the block so the file opened by the user survives the return to the
    // administrator.
    std::unique_ptr<ncx::fmm_file> by_user;
    {
        plat::cred_scope as(user_);
        by_user = std::make_unique<ncx::fmm_file>();
        char buf[4] = {};
        fmm_mgmt_req req = {1, 4, (u64)(uintptr_t)buf, sizeof(buf)};
        plat::user_buffer ur(&req, sizeof(req)), ub(buf, sizeof(buf));
        // Opened by the administrator but sent by the user: being handed an open file is not
        // enough to make a change.
        EXPECT_EQ(
            plat::chrdev_ioctl(by_root.handle(), FMM_IOC_MGMT, (unsigned long)(uintptr_t)&req),
            -EPERM);
    }
    char buf[4] = {};
    fmm_mgmt_req req = {1, 4, (u64)(uintptr_t)buf, sizeof(buf)};
    plat::user_buffer ur(&req, sizeof(req)), ub(buf, sizeof(buf));
    // The opposite case: the administrator is calling, but through a file the user opened, and
    // that is refused too.
    EXPECT_EQ(plat::chrdev_ioctl(by_user->handle(), FMM_IOC_MGMT, (unsigned long)(uintptr_t)&req),
              -EPERM);
    EXPECT_EQ(plat::chrdev_ioctl(by_root.handle(), FMM_IOC_MGMT, (unsigned long)(uintptr_t)&req),
              0);
    EXPECT_EQ(called, 1);
}

TEST_F(Access, ModeBitsDecideReadAndWriteOpens)
{
    ASSERT_EQ(plat::chrdev_chmod("/dev/" FMM_DEVICE_NAME, 0644), -ENODEV);
    // Others may read but not write, and the group may do neither; the opens below try one class
    // after another.
    ASSERT_EQ(plat::chrdev_chmod(FMM_DEVICE_NAME, 0604), 0);
    plat::cred_scope as(user_);
    int h = plat::chrdev_open(FMM_DEVICE_NAME, FMODE_READ);
    EXPECT_GE(h, 0);
    plat::chrdev_close(h);
    EXPECT_EQ(plat::chrdev_open(FMM_DEVICE_NAME, FMODE_READ | FMODE_WRITE), -EACCES);
    // Group bits apply to the node's group, not to others.
    plat::cred_scope group(plat::user_cred(1000, 0));
    // The group's bits are used as soon as the group matches, with no falling back to the more
    // generous bits for others.
    EXPECT_EQ(plat::chrdev_open(FMM_DEVICE_NAME, FMODE_READ), -EACCES);
}

} // namespace
