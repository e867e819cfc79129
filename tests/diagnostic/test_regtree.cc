// The register tree and register requests through "ncx-fmm".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <thread>

#include "fmm_fixture.h"
#include "fmm_parse.h"

using namespace ncxcommon;
using ncx_test::reg_reply;

namespace
{

// Creates registers under a debug feature, then lists, reads, writes and removes them through
// requests that name feature and register. Tests attach entries of regs_ with init_reg_single2 and
// may swap in their own hooks afterwards. A reply carries a result code, text, and an iterator
// that is either the next item to ask for or the end mark. Some tests hold a register's lock to
// make a request or a removal wait. The number parser behind such values is also tested alone,
// without a register.
class RegTree : public ncx_test::fmm_test
{
  protected:
    // Registers go before the base fixture is torn down, since they hang on features made through
    // it. All four entries are passed whatever the test used, so the cleanup also meets zeroed
    // entries, ones whose init was refused and ones already removed.
    void TearDown() override
    {
        cleanup_some_registers2(regs_, (int)ARRAY_SIZE(regs_));
        fmm_test::TearDown();
    }
    proc_reg regs_[4] = {};
};

TEST_F(RegTree, NameLengths)
{
    debugctrl *c = feature("names");
    // The limit is 29 characters with the suffix counted: 29 + 0 and 28 + 1 pass, 30 + 0 and 29 +
    // 1 do not. A suffix of 0 adds nothing.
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
    reg_reply l = send(make(FMM_PROC_LIST, "names", "", 4096));
    ASSERT_EQ(l.rc, 0);
    // Only entries 0 and 3 were accepted, so the refused names must not show. The list ends with a
    // NUL that counts as text, hence the explicit one-character string.
    EXPECT_EQ(l.text, n29 + "\n" + n28 + "x\n" + std::string(1, '\0'));
    EXPECT_EQ(read("names", (n28 + "x").c_str()).rc, 16);
}

TEST_F(RegTree, DefaultReadsAndWrites)
{
    debugctrl *c = feature("vals");
    u64 target = 0x1234;
    ASSERT_EQ(init_reg_single2(0xabc, &regs_[0], "plain", 0, 0, c, nullptr), 0);
    // The value given is the address of `target`; reads and writes go through it to the variable.
    ASSERT_EQ(init_reg_single2((u64)(uintptr_t)&target, &regs_[1], "indirect", 0, REG_F_INDIRECT, c,
                               nullptr),
              0);
    // Without REG_F_WRITABLE a register with the default sequence hooks refuses writes, as
    // RefusedWrites shows.
    ASSERT_EQ(
        init_reg_single2(7, &regs_[2], "seq", 0, REG_F_DEFAULT_HOOKS | REG_F_WRITABLE, c, nullptr),
        0);

    reg_reply r = read("vals", "plain");
    EXPECT_EQ(r.rc, 16);
    EXPECT_EQ(r.text, "0000000000000abc");
    EXPECT_EQ(r.iterator, FMM_PROC_ITER_END);
    r = read("vals", "seq");
    // A sequence read returns 0 on success, while the plain read above returns the text's length.
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "0000000000000007");
    EXPECT_EQ(r.iterator, FMM_PROC_ITER_END);
    // A plain read bounded by the buffer, terminated.
    r = read("vals", "plain", 5);
    EXPECT_EQ(r.rc, 4);
    EXPECT_EQ(r.text, "0000");

    EXPECT_EQ(write("vals", "plain", "1f"), 2);
    EXPECT_EQ(regs_[0].value, 0x1fu);
    // The result counts the newline, 5 bytes in all, though it is not part of the number.
    EXPECT_EQ(write("vals", "indirect", "dead\n"), 5);
    EXPECT_EQ(target, 0xdeadu);
    EXPECT_EQ(read("vals", "indirect").text, "000000000000dead");
    // The default sequence write takes the text and keeps the value.
    EXPECT_EQ(write("vals", "seq", "99"), 2);
    EXPECT_EQ(regs_[2].value, 7u);

    // The longest text accepted is 4095 bytes, here one digit and 4094 spaces that the parser
    // skips. One more space makes 4096 and is refused.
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
        EXPECT_EQ(write("wide", reg, "ffffffffffffffffffffffff"), -EINVAL);
        // This is 2 to the 64th, one more than a u64 holds, so an accepted value would have
        // wrapped to 0.
        EXPECT_EQ(write("wide", reg, "0x10000000000000000\n"), -EINVAL);
    }
    EXPECT_EQ(regs_[0].value, 3u);
    EXPECT_EQ(target, 5u);
    // Sixteen hex digits fill the u64 exactly, so the largest value must still pass.
    EXPECT_EQ(write("wide", "plain", "ffffffffffffffff"), 16);
    EXPECT_EQ(regs_[0].value, ~0ull);
    // Words that are no number still read as 0, as before.
    EXPECT_EQ(write("wide", "plain", "none"), 4);
    EXPECT_EQ(regs_[0].value, 0u);
    // The severity and mask of "ctrl" are ints.
    EXPECT_EQ(write("debug", "ctrl", "wide 99999999999"), -EINVAL);
    // 4294967297 is 2 to the 32nd plus 1: cut to 32 bits it would pass as mask 1.
    EXPECT_EQ(write("debug", "ctrl", "wide 2 4294967297"), -EINVAL);
    EXPECT_EQ(write("debug", "ctrl", "wide 2 3"), 8);
    EXPECT_EQ(c->severity, 2);
    EXPECT_EQ(c->catmask, 3);
}

TEST(FmmParse, StrictNumbers)
{
    // The maximum is inclusive: 255 passes a limit of 255 and 256 does not. Base 0 follows the
    // prefix, so "0x1ff" is 511 and "017" is 1 * 8 + 7 = 15, while "018" fails because 8 is no
    // octal digit. Space around the number is accepted; signs, a bare "0x" and trailing characters
    // are not.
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
        // No row expects 7, so finding it afterwards shows that a refused text leaves the output
        // untouched.
        u64 v = 7;
        EXPECT_EQ(fmm_parse_u64(r.text, r.base, r.max, &v), r.rc);
        EXPECT_EQ(v, r.rc ? 7 : r.value);
    }
    // Word by word, as for "ADDRESS VALUE".
    const char *s = "400 ffffffffffffffffffffffff";
    u64 a, b;
    // Success moves `s` past the word it read; the refused second word leaves it at the space
    // before that word, so a caller can tell where parsing stopped.
    ASSERT_EQ(fmm_parse_u64_word(&s, 16, ~0ull, &a), 0);
    EXPECT_EQ(a, 0x400u);
    EXPECT_EQ(fmm_parse_u64_word(&s, 16, ~0ull, &b), -EINVAL);
    EXPECT_STREQ(s, " ffffffffffffffffffffffff");
}

// Writes that would do nothing, or replace a buffer the register owns, are
// refused instead of reported as done.
TEST_F(RegTree, RefusedWrites)
{
    debugctrl *c = feature("ro");
    ASSERT_EQ(init_reg_single2(0, &regs_[0], "seqro", 0, REG_F_DEFAULT_HOOKS, c, nullptr), 0);
    ASSERT_EQ(init_reg_single2(64, &regs_[1], "owned", 0, REG_F_OWNED_BUF, c, nullptr), 0);
    // Read after init, to compare once the write has been refused.
    u64 buf = regs_[1].value;
    EXPECT_EQ(write("ro", "seqro", "1"), -EINVAL);
    EXPECT_EQ(write("ro", "owned", "1"), -EINVAL);
    EXPECT_EQ(regs_[1].value, buf);
}

TEST_F(RegTree, RequestErrors)
{
    debugctrl *c = feature("errs");
    ASSERT_EQ(init_reg_single2(0, &regs_[0], "r", 0, REG_F_DEFAULT_HOOKS, c, nullptr), 0);
    // Each row spoils one part of a valid request for "errs"/"r". The register has a single item,
    // so iterator 1 is already past the end. Its 16 digits do not fit 8 bytes, and a sequence read
    // then fails with -ENOMEM, whereas a plain read would cut the text.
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
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(send(r.req).rc, r.rc);
    }
    fmm_proc_req v2 = make(FMM_PROC_READ, "errs", "r", 64);
    v2.version = 2;
    plat::log_capture cap;
    EXPECT_EQ(send(v2).rc, -EINVAL);
    EXPECT_TRUE(cap.contains("Version mismatch in fmm proc configuration, expected: 1, found: 2."));

    // 'd' needs no feature.
    reg_reply d = send(make(FMM_PROC_DIR, "nosuch", "", 4096));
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
    // Leaves no NUL in the field. The name begins like the register "r" but must not match it, nor
    // may the lookup run on into the next field.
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
    fmm_proc_req nb = make(FMM_PROC_READ, "busy", "r", 64);
    // A request that does not block gives up with -EBUSY when the register's lock is taken.
    nb.blocking = 0;
    EXPECT_EQ(send(nb).rc, -EBUSY);

    // Starts at 1, which neither success (16) nor an error (negative) gives, so a 1 later means
    // the read has not returned.
    std::atomic<long> rc{1};
    std::thread t([&] { rc = read("busy", "r").rc; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rc.load(), 1); // waits
    // Released by a different thread than the one that took it, which a semaphore allows and an
    // owned mutex would not.
    up(&regs_[0].lock);
    t.join();
    EXPECT_EQ(rc.load(), 16);
}

// A hook that prints item n as a line of n+1 characters.
int growing_show(seq_file *m, proc_reg *, u64 *iter)
{
    // Item 0 is "a" and item 3 is "dddd", each with a newline, so item n takes n + 2 bytes. The
    // hook leaves the iterator alone.
    seq_printf(m, "%s\n", std::string(*iter + 1, 'a' + *iter % 26).c_str());
    return 0;
}

TEST_F(RegTree, SequenceReadsInPiecesKeepWholeItems)
{
    debugctrl *c = feature("pieces");
    ASSERT_EQ(init_reg_single2(0, &regs_[0], "grow", 0, REG_F_DEFAULT_HOOKS, c, nullptr), 0);
    // Hook and item count are set after init, which leaves a register with one item. Requests may
    // start at any iterator below `items`.
    regs_[0].seq_show = growing_show;
    regs_[0].items = 10;
    std::string whole;
    for (u64 i = 0; i < 10; i++)
        whole += std::string(i + 1, 'a' + i) + "\n";

    // 16 bytes hold items 0-3 (14 characters); item 4 does not fit.
    reg_reply r = read("pieces", "grow", 16);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, whole.substr(0, 14));
    EXPECT_EQ(r.iterator, 4u);
    std::string got = r.text;
    u64 it = r.iterator;
    // Items 4 and 5 take 6 + 7 = 13 bytes and come together; from item 6 on, two no longer fit in
    // 16, so each comes alone.
    while (it != FMM_PROC_ITER_END) {
        r = read("pieces", "grow", 16, it);
        ASSERT_EQ(r.rc, 0) << it;
        // The iterator must advance, or the loop would never end.
        ASSERT_TRUE(r.iterator > it);
        got += r.text;
        it = r.iterator;
    }
    EXPECT_EQ(got, whole);
    // Item 9 needs 11 bytes and its terminator.
    EXPECT_EQ(read("pieces", "grow", 11, 9).rc, -ENOMEM);
    // Items 0 to 8 take 2 + 3 + ... + 10 = 54 bytes, so item 9 starts at offset 54.
    EXPECT_EQ(read("pieces", "grow", 12, 9).text, whole.substr(54));
}

// The plain hook forms, as "ctrl" uses them.
int plain_show(proc_reg *reg, char *buf, int len)
{
    // scnprintf returns the characters actually stored, so a short buffer cannot yield a length
    // beyond it.
    return scnprintf(buf, len, "show %llu", (unsigned long long)reg->value);
}
// Receives both the parsed value and the raw text. Storing value + 1 lets a read tell this hook
// from the default write.
int plain_write(proc_reg *reg, u64 value, const char *text, int len)
{
    // "bad" is made of hex digits and parses as a number, so the error the caller sees can only be
    // the hook's own.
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
    // "41" is read as hex, 65, the hook stores 66, and plain_show prints it in decimal.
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
    // The length is spelled out because the text ends in a NUL that a plain literal would lose: 8
    // characters and the NUL make 9.
    EXPECT_EQ(send(make(FMM_PROC_LIST, "listed", "", 4096)).text, std::string("one\ntwo\n\0", 9));
    EXPECT_EQ(send(make(FMM_PROC_LIST, "listed", "two", 4096)).text, std::string("two\n\0", 5));
    // A hidden register is missing from the list and cannot be read by name either.
    EXPECT_EQ(read("listed", "hidden").rc, -ENOENT);

    // "all" stands in for a feature name and reaches both features checked below. No mask is
    // given, so theirs stay at 0xff.
    EXPECT_EQ(write("debug", "ctrl", "all 4"), 5);
    reg_reply r = read("debug", "ctrl");
    EXPECT_EQ(r.rc, (long)r.text.size());
    EXPECT_THAT(r.text, ::testing::HasSubstr("listed           0xff     04 (warn )\t"));
    EXPECT_THAT(r.text, ::testing::HasSubstr("debug            0xff     04 (warn )\t"));
    plat::log_capture cap;
    EXPECT_EQ(write("debug", "ctrl", "all"), -EINVAL);
    EXPECT_TRUE(cap.contains("DEBUG: whook failed, got 1"));
}

// Removal waits for a read in progress and takes the register out of the tree.
TEST_F(RegTree, RemovalWaitsForARequest)
{
    debugctrl *c = feature("gone");
    ASSERT_EQ(init_reg_single2(0, &regs_[0], "r", 0, 0, c, nullptr), 0);
    // Stands in for a request in progress, which holds the same lock.
    down(&regs_[0].lock);
    std::atomic<bool> removed{false};
    std::thread t([&] {
        cleanup_some_registers2(&regs_[0], 1);
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(removed.load());
    up(&regs_[0].lock);
    t.join();
    // The register held a reference on its feature, and removal gives it back.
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
    auto *req = (fmm_proc_req32 *)low;
    char *buf = (char *)low + 1024;
    // Clears the iterator, so the read starts at the first item.
    memset(req, 0, sizeof(*req));
    req->version = 1;
    req->op = FMM_PROC_READ;
    strcpy(req->feature, "compat");
    strcpy(req->reg_name, "r");
    req->buf = (u32)(uintptr_t)buf;
    req->len = 64;
    req->blocking = 1;
    {
        ncx::fmm_file f;
        plat::user_buffer u(low, 4096);
        EXPECT_EQ(
            plat::chrdev_ioctl(f.handle(), FMM_IOC_PROC32, (unsigned long)(uintptr_t)req, true), 0);
        // The field carried the buffer's size, 64, into the call and brings the length of the text
        // back.
        EXPECT_EQ(req->len, 16u);
        EXPECT_EQ(req->iterator, FMM_PROC_ITER_END);
        EXPECT_EQ(std::string(buf, 16), "0000000000000077");

        memcpy(buf, "5a", 2);
        req->op = FMM_PROC_WRITE;
        // Must be set again, as the read left 16 here. With 16, the write would take "5a" plus the
        // old digits behind it, "5a00000000000077".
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
    // Points at stack memory never registered as user memory, so the record is read correctly and
    // the fault comes from its buffer.
    req.buf = (u64)(uintptr_t)buf;
    EXPECT_EQ(plat::chrdev_ioctl(f.handle(), FMM_IOC_PROC, (unsigned long)(uintptr_t)&req),
              -EFAULT);
    // A command number the device does not know is refused with -ENOTTY, and no record is needed
    // for that.
    EXPECT_EQ(plat::chrdev_ioctl(f.handle(), _IO('V', 9), 0), -ENOTTY);
}

} // namespace
