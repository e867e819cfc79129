// Rings of log lines read back through "dbuf", and boot drive names.
#include <gtest/gtest.h>

#include "fmm_fixture.h"

using namespace ncxcommon;
using ncx_test::reg_reply;

namespace
{

using Ring = ncx_test::fmm_test;

std::string message(int n)
{
    char head[8];
    snprintf(head, sizeof(head), "%03d", n);
    return head + std::string(95, 'x') + "\n"; // 99 characters
}

TEST_F(Ring, DbufReadsInPiecesOldestFirst)
{
    debugctrl *c = feature("ringed", 32768, 128);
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
        iters.push_back(it);
    } while (it != FMM_PROC_ITER_END && iters.size() < 20);
    // 41 lines of 99 characters fit in 4095.
    EXPECT_EQ(iters, (std::vector<u64>{41, 82, 123, 164, 205, 246, FMM_PROC_ITER_END}));
    EXPECT_EQ(got, expect);
}

TEST_F(Ring, LinesNeverWrittenShowNothing)
{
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
    EXPECT_EQ(atomic_read(&c->refcnt), 1);
    fmmdebug_deinit_dbuf(c);
    EXPECT_EQ(atomic_read(&c->refcnt), 0);
    EXPECT_EQ(c->rb_size, 0);
    EXPECT_EQ(read("short", "dbuf").rc, -ENOENT);
    // Set up again.
    ASSERT_EQ(fmmdebug_init_dbuf(c, 4096), 0);
    FMM_INFO(c, "again\n");
    EXPECT_EQ(read("short", "dbuf").text, "again\n");
}

// Below a page a ring would record into no page; a line below 2 bytes has
// no room for its newline.
TEST_F(Ring, TooSmallRingsAndLinesAreRefused)
{
    debugctrl *c = feature("small");
    struct row {
        int size, line;
    } rows[] = {{1, 128}, {2048, 128}, {4096, 1}, {4096, 0}, {4096, -64}};
    for (const row &r : rows) {
        EXPECT_EQ(fmmdebug_init_dbuf_with_line_sz(c, r.size, r.line), -EINVAL)
            << r.size << "/" << r.line;
        EXPECT_EQ(c->rb_size, 0);
        EXPECT_EQ(c->dbuf.owner, nullptr);
    }
    EXPECT_EQ(fmmdebug_init_dbuf_with_line_sz(c, 4096, 2), 0);
    EXPECT_EQ(c->dbuf.items, 2048);
}

TEST(BootDriveNames, FirstFreeFromTheHint)
{
    ASSERT_EQ(ncx_test::insmod_common({"mod_list=d"}), 0);
    char out[2];
    auto get = [&](const char *hint) -> std::string {
        int r = fmmdebug_get_boot_drive_name(hint, out);
        return r ? std::to_string(r) : std::string(out);
    };
    EXPECT_EQ(get("a"), "a");
    EXPECT_EQ(get("a"), "b");
    EXPECT_EQ(get("a"), "c");
    fmmdebug_put_boot_drive_name("b");
    EXPECT_EQ(get("a"), "b");
    EXPECT_EQ(get("z"), "z");
    for (const char *bad : {"z", "ab", "A", "", "abc", "1"})
        EXPECT_EQ(get(bad), "-22") << bad;
    fmmdebug_put_boot_drive_name("zz"); // not a name: nothing changes
    fmmdebug_put_boot_drive_name(nullptr);
    EXPECT_EQ(get("y"), "y");
    EXPECT_EQ(get("y"), "-22"); // no wrap below the hint
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);

    // A new load starts with every name free.
    ASSERT_EQ(ncx_test::insmod_common({"mod_list=d"}), 0);
    EXPECT_EQ(get("a"), "a");
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
}

} // namespace
