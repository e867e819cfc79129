// Debug features, the log gate, rings and the "ctrl" register.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "common_fixture.h"
#include "fmm_log.h"

using namespace ncxcommon;

namespace
{

// Fixture for tests that register debug features and then drive the gate, the ring and the control
// register. Features made through feature() are released in TearDown, and unregistering polls
// until the reference count drops, so a test that takes a reference must give it back before it
// ends.
class Gate : public ncx_test::common_module
{
  protected:
    debugctrl *feature(const char *name, int id = 0x12, int sev = 5, int value = 0x34)
    {
        debugctrl *c = nullptr;
        // EXPECT lets the test run on after a failure, so a null feature can be returned here; it
        // is kept out of the list that TearDown releases.
        EXPECT_EQ(fmmdebug_register_impl(name, id, sev, value, &c, FMM_REVISION, nullptr), 0);
        if (c) features_.push_back(c);
        return c;
    }
    void TearDown() override
    {
        for (debugctrl *c : features_) {
            fmmdebug_deinit_dbuf(c);
            EXPECT_EQ(fmmdebug_unregister(c), 0);
        }
        // The base teardown comes last, because the features are unregistered through the module
        // code it takes down.
        ncx_test::common_module::TearDown();
    }
    static std::string ring_line(debugctrl *c, int off)
    {
        // The ring is an array of separate pages, so a byte offset splits into a page index and a
        // place in that page.
        const char *p = c->rb_pages[off / FMM_RING_PAGE] + off % FMM_RING_PAGE;
        return std::string(p, strnlen(p, c->rb_line));
    }
    static int ctrl_write(const std::string &text)
    {
        return whook_debug_reg(nullptr, 0, text.c_str(), (int)text.size());
    }
    static std::string ctrl_read(int len = 4096)
    {
        std::string buf(len, '\0');
        // The hook returns the number of bytes it filled in, and the string is cut to that; a
        // negative result would make resize throw.
        buf.resize(rhook_debug_reg(nullptr, buf.data(), len));
        return buf;
    }

  private:
    std::vector<debugctrl *> features_;
};

TEST_F(Gate, MessageCodeLayout)
{
    debugctrl *c = feature("codes", 0x112, 5, 0x134);
    plat::log_capture cap;
    FMM_LOG_NUM(c, 3, 'E', 0x04, 0x5678, "hello %d\n", 7);
    FMM_LOG_NUM(nullptr, 2, 'C', 0, 0x0abc, "no feature\n");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The code is built from bytes: 34 is the low byte of value 0x134, 04 the category, 5678 the
    // number, 12 the low byte of id 0x112 and 03 the severity. Without a feature, the id, value
    // and category bytes are zero.
    EXPECT_EQ(lines[0].raw(), "<3>NCX: [3400000456781203:E] hello 7");
    EXPECT_EQ(lines[1].raw(), "<2>NCX: [000000000abc0002:C] no feature");
}

TEST_F(Gate, PrintRulesAndTheRing)
{
    debugctrl *c = feature("rules");
    ASSERT_EQ(fmmdebug_init_dbuf(c, 4096), 0);
    // Severity limit 5 and category mask 3. Category 4 shares no bit with 3 and is held back,
    // category 0 passes regardless of the mask, and number 0xFFFF passes both checks. Rows without
    // a feature are measured against the default severity, 3.
    ASSERT_EQ(ctrl_write("rules 5 3"), 9);
    struct row {
        debugctrl *ctrl;
        int sev, cat;
        unsigned num;
        bool printed;
    } rows[] = {
        {c, 3, 0, 1, true},
        {c, 5, 0, 1, true},
        {c, 6, 0, 1, false},
        {c, 7, 0, 1, false},
        {c, 3, 4, 1, false},
        {c, 3, 1, 1, true},
        {c, 3, 2, 1, true},
        {c, 7, 4, 0xFFFF, true},
        {nullptr, 3, 0, 1, true},
        {nullptr, 4, 0, 1, false},
        {nullptr, 7, 0, 0xFFFF, true},
    };
    int n = 0;
    for (const row &r : rows) {
        std::string text = "message " + std::to_string(++n);
        SCOPED_TRACE(text);
        int pos_before = c->rb_pos;
        plat::log_capture cap;
        FMM_LOG_NUM(r.ctrl, r.sev, 'X', r.cat, r.num, "%s\n", text.c_str());
        EXPECT_EQ(cap.contains(text), r.printed);
        if (r.ctrl) {
            // The ring takes a message even when the gate keeps it out of the log, so the position
            // moves one 128-byte line for printed and unprinted rows alike.
            EXPECT_EQ(c->rb_pos, (pos_before + 128) % 4096);
            EXPECT_EQ(ring_line(c, c->rb_pos), text + "\n");
        } else {
            EXPECT_EQ(c->rb_pos, pos_before);
        }
    }
}

TEST_F(Gate, RingLinesAreZeroedCutAndWrap)
{
    debugctrl *c = feature("ring");
    ASSERT_EQ(fmmdebug_init_dbuf_with_line_sz(c, 4096, 128), 0);
    EXPECT_EQ(c->rb_pos, 0);
    for (int i = 1; i <= 32; i++)
        FMM_DEBUG(c, "m%d\n", i);
    // The position moves before each message: the first went to line 1 and
    // the 32nd, after the wrap, to line 0.
    EXPECT_EQ(ring_line(c, 128), "m1\n");
    EXPECT_EQ(ring_line(c, 0), "m32\n");

    std::string long_text(200, 'x');
    FMM_DEBUG(c, "%s", long_text.c_str());
    // After 32 messages the position is back at 0, so the 33rd goes to offset 128. Of its 200
    // characters 126 are kept, followed by a newline and a terminating zero.
    const char *line = c->rb_pages[0] + 128;
    EXPECT_EQ(std::string(line, 126), std::string(126, 'x'));
    EXPECT_EQ(line[126], '\n');
    EXPECT_EQ(line[127], '\0');

    for (int i = 0; i < 31; i++)
        FMM_DEBUG(c, "filler\n");
    FMM_DEBUG(c, "short\n"); // lands on the line of the long text again
    EXPECT_EQ(std::string(line, 6), "short\n");
    // Remains of the longer text must not show behind a shorter message, so the bytes between its
    // end and the newline at 126 are zero.
    EXPECT_EQ(std::string(line + 6, 120), std::string(120, '\0'));
    EXPECT_EQ(line[126], '\n');
}

TEST_F(Gate, RingSizeChecks)
{
    debugctrl *c = feature("sizes");
    // 12288 is three pages of 4096, 8 MiB would need 2048 pages, and 4096 is not a multiple of 96.
    // For the rows with a null message only the result is checked.
    struct row {
        int size, line;
        int result;
        const char *message;
    } rows[] = {
        {12288, 128, -EINVAL, "Inavlid request, the requested size 12288 is not a power of 2."},
        {8 << 20, 128, -EINVAL, "Inavlid request, asked for 2048 buffers, max possible 1024."},
        {32768, 96, -EINVAL, "dbuf line size of 96 bytes not aligned at 4096 byte boundary."},
        {2048, 128, -EINVAL, nullptr},
        {32768, 0, -EINVAL, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.size);
        plat::log_capture cap;
        EXPECT_EQ(fmmdebug_init_dbuf_with_line_sz(c, r.size, r.line), r.result);
        if (r.message) {
            EXPECT_TRUE(cap.contains(r.message));
        }
        // A refused request leaves the feature without a ring, which is why the same feature can
        // be used for each row and for the valid request after the loop.
        EXPECT_EQ(c->rb_size, 0);
    }
    ASSERT_EQ(fmmdebug_init_dbuf(c, 32768), 0);
    EXPECT_EQ(c->rb_npages, 8);
    EXPECT_EQ(c->rb_size / c->rb_line, 256);
}

TEST_F(Gate, RegistrationRules)
{
    // Severity 7 is lowered to the maximum of 5, while 8 and -1 are outside the valid range and
    // get the current default, 3.
    struct row {
        int asked, got;
    } rows[] = {{7, 5}, {8, 3}, {-1, 3}, {2, 2}, {0, 0}};
    int i = 0;
    for (const row &r : rows) {
        debugctrl *c = feature(("sev" + std::to_string(i++)).c_str(), 1, r.asked);
        EXPECT_EQ(c->severity, r.got) << r.asked;
    }
    // Moving the default to 4 shows that the replacement for an invalid severity is read at
    // registration and is not a constant.
    ASSERT_EQ(ctrl_write("default 4"), 9);
    EXPECT_EQ(feature("sev_default", 1, 8)->severity, 4);

    debugctrl *c = feature("named", 3);
    EXPECT_EQ(c->catmask, 0xff);
    EXPECT_EQ(c->id_version, 59359);
    EXPECT_STREQ(c->display, "NCX");
    debugctrl *dup = nullptr;
    EXPECT_EQ(fmmdebug_register_impl("named", 3, 3, 0, &dup, FMM_REVISION, nullptr), -EINVAL);
    EXPECT_EQ(fmmdebug_register_impl("negative", -1, 3, 0, &dup, FMM_REVISION, nullptr), -EINVAL);
    EXPECT_EQ(fmmdebug_register_impl(nullptr, 1, 3, 0, &dup, FMM_REVISION, nullptr), -EINVAL);
    EXPECT_EQ(dup, nullptr);

    debugctrl *d = nullptr;
    // A revision text without a number gives version 0, and trailing blanks and tabs are trimmed
    // from the display name. This feature bypasses feature(), so the test unregisters it itself.
    ASSERT_EQ(fmmdebug_register_impl("display", 1, 3, 0, &d, "no-number", "Card A  \t"), 0);
    EXPECT_STREQ(d->display, "Card A");
    EXPECT_EQ(d->id_version, 0);
    EXPECT_EQ(fmmdebug_unregister(d), 0);
    EXPECT_EQ(fmmdebug_unregister(nullptr), -EINVAL);
}

TEST_F(Gate, CtrlReadListsEveryFeature)
{
    feature("gatetest", 12, 4);
    // The lookup takes a reference, which the listing shows as 1 in the ref column. It is dropped
    // after the read, since TearDown would otherwise wait for it.
    debugctrl *ref = fmmdebug_name_to_ctrl("gatetest");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ctrl_read(), "default: 3 (err) advanced: no\n"
                           "id version name             catmask  sev     \tref\n"
                           "-- ------- ---------------- -------- ----------\t---\n"
                           "12   59359 gatetest         0xff     04 (warn )\t1\n"
                           "06   59359 debug            0xff     03 (err  )\t1\n");
    atomic_dec(&ref->refcnt);
    // A 10-byte buffer yields 9 characters of text, so one byte is not available for content.
    std::string small = ctrl_read(10);
    EXPECT_EQ(small, "default: ");
}

TEST_F(Gate, CtrlWrites)
{
    debugctrl *a = feature("alpha", 1, 3);
    debugctrl *b = feature("beta", 2, 3);
    debugctrl *dbg = fmmdebug_name_to_ctrl("debug");
    ASSERT_NE(dbg, nullptr);
    atomic_dec(&dbg->refcnt);

    // "all" reaches the built-in "debug" feature too, and severity 7 is lowered to 5 as it is at
    // registration.
    EXPECT_EQ(ctrl_write("all 7 15"), 8);
    for (debugctrl *c : {a, b, dbg}) {
        EXPECT_EQ(c->severity, 5);
        EXPECT_EQ(c->catmask, 15);
    }
    // With the mask left out, only the severity changes and the mask of 15 from the earlier write
    // stays.
    EXPECT_EQ(ctrl_write("beta 1"), 6);
    EXPECT_EQ(b->severity, 1);
    EXPECT_EQ(b->catmask, 15);
    EXPECT_EQ(a->severity, 5);
    // 511 is 0x1ff, but the stored mask does not go beyond 0xff.
    EXPECT_EQ(ctrl_write("beta 3 511"), 10);
    EXPECT_EQ(b->catmask, 0xff);
    // An unknown name is not an error: the write still reports its full length as consumed.
    EXPECT_EQ(ctrl_write("nosuch 1 1"), 10);

    EXPECT_EQ(ctrl_write("default 2"), 9);
    EXPECT_EQ(default_severity, 2);
    EXPECT_EQ(ctrl_write("default 9"), 9); // out of range: the default stays
    EXPECT_EQ(default_severity, 2);

    plat::log_capture cap;
    EXPECT_EQ(ctrl_write("all"), -EINVAL);
    EXPECT_EQ(ctrl_write(""), -EINVAL);
    auto lines = cap.texts();
    // The number in the message is the count of parsed fields: 1 for a lone name, and -1 for empty
    // input, like the EOF result of sscanf.
    EXPECT_THAT(
        lines, ::testing::ElementsAre("DEBUG: whook failed, got 1", "DEBUG: whook failed, got -1"));
}

TEST_F(Gate, UnregisterWaitsForLinkedRegisters)
{
    ncx_test::virtual_clock vclock; // unregister polls with msleep
    debugctrl *c = nullptr;
    // Registered directly and not through feature(), because the test unregisters it and TearDown
    // would do so a second time.
    ASSERT_EQ(fmmdebug_register_impl("waiter", 4, 3, 0, &c, FMM_REVISION, nullptr), 0);
    proc_reg reg{};
    // Linking a register to the feature takes the reference that holds up the unregistering below.
    ASSERT_EQ(init_reg_single2(0, &reg, "stats", 0, 0, c, nullptr), 0);
    EXPECT_EQ(atomic_read(&c->refcnt), 1);

    plat::log_capture cap;
    std::atomic<bool> done{false};
    // Unregistering blocks while the reference is held, so it runs on its own thread and this one
    // stays free to release the register.
    std::thread th([&] {
        EXPECT_EQ(fmmdebug_unregister(c), 0);
        done = true;
    });
    ASSERT_TRUE(ncx_test::eventually(
        [&] { return cap.contains("ncxdebug: Parent waiter waiting for the release of stats"); }));
    EXPECT_TRUE(cap.contains("Unregister: Refcount was not zero, ctrl waiter count 1"));
    // A pause in real time gives the thread a chance to finish too early, which the next check
    // would catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    cleanup_some_registers2(&reg, 1);
    ncx_test::join_idle(th);
    EXPECT_TRUE(done.load());
    EXPECT_EQ(fmmdebug_name_to_ctrl("waiter"), nullptr);
}

TEST(GateDeathTest, FailedCheckLogsAndStopsTheHost)
{
    // The death test runs the statement in a child process, so the stop does not end the test
    // program.
    EXPECT_DEATH(FMM_ASSERT(1 + 1 == 3), "PANIC: BUG: tests/common/test_gate.cc:[0-9]+");
}

TEST(GateCheck, FailedCheckLine)
{
    // The line the check logs before the host stops.
    plat::panic_handler prev =
        plat::set_panic_handler([](const char *) { throw std::runtime_error("panic"); });
    plat::log_capture cap;
    EXPECT_THROW(FMM_ASSERT(2 < 1), std::runtime_error);
    // Restored before the assertions below, because a failing ASSERT returns from the test at once
    // and would leave the throwing handler installed.
    plat::set_panic_handler(prev);
    auto lines = cap.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(
        lines[0].raw(),
        ::testing::MatchesRegex("<1>NCX: \\[00000000ffff0001:A\\] BUG: failure at "
                                "tests/common/test_gate.cc:[0-9]+/TestBody\\(\\)! \\(2 < 1\\)"));
}

} // namespace
