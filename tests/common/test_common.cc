// The common module: the stack, debug features and the log gate, timers, memory and message
// numbers.

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common_fixture.h"
#include "fmm_debug.h"
#include "ncx_stack.h"
#include "plat/cred.h"
#include "plat/proc.h"
#include "fmm_log.h"
#include "fmm_timer.h"
#include "tsr_malloc.h"

// The submodule stack: the common module's own, and the framework with the
// larger table and limits a driver uses.
using ncx_test::insmod_common;
using ncx_test::proc_text;

namespace
{

// Index of the first captured line containing `needle`, or -1.
int line_of(const plat::log_capture &cap, const std::string &needle)
{
    // Tests compare two of these indexes to check the order of log lines. A missing line gives -1,
    // which sorts below every real index, so the line expected first has to be checked against 0
    // as well, or its absence would pass as "earlier".
    auto texts = cap.texts();
    for (size_t i = 0; i < texts.size(); i++)
        if (texts[i].find(needle) != std::string::npos) return (int)i;
    return -1;
}

bool proc_exists(const std::string &name)
{
    for (const auto &p : plat::proc_list())
        if (p == name) return true;
    return false;
}

// With no mod_list argument the stack is "di". Letters load from left to right and unload from
// right to left, and the closing "unloaded all" line comes last.
TEST(CommonStack, DefaultLoadsDebugThenBusAndListsThem)
{
    plat::log_capture cap;
    ASSERT_EQ(insmod_common(), 0);
    EXPECT_EQ(proc_text("ncxcommon"), "Type: Module\ndi\n-------\nncxdebug\nncxinit\n");
    int d = line_of(cap, "Driver init: loading submodule ncxdebug");
    int i = line_of(cap, "Driver init: loading submodule ncxinit");
    ASSERT_GE(d, 0);
    EXPECT_GT(i, d);
    // The index found in texts() is used on lines(), so this relies on both listing the captured
    // lines in the same order. lines() adds the level, which the text alone does not carry.
    plat::log_line first = cap.lines()[(size_t)d];
    EXPECT_EQ(first.level, 3);
    EXPECT_THAT(first.text,
                ::testing::MatchesRegex(
                    "NCX: \\[[0-9a-f]{16}:I\\] Driver init: loading submodule ncxdebug"));

    plat::log_capture down;
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
    int ui = line_of(down, "Driver shutdown: unloading submodule ncxinit");
    int ud = line_of(down, "Driver shutdown: unloading submodule ncxdebug");
    int all = line_of(down, "Driver shutdown: unloaded all submodules");
    EXPECT_GE(ui, 0);
    EXPECT_GT(ud, ui);
    EXPECT_GT(all, ud);
    EXPECT_FALSE(proc_exists("ncxcommon"));
}

// The empty string is a valid stack that loads nothing, so "" succeeds and shows blank lines where
// the letters would be. "i" without "d", the wrong order and a repeated letter are refused with a
// log line. The six letters of "dididi" are refused too, but without that line, which is why
// result and invalid_line are separate columns.
TEST(CommonStack, AcceptedAndRefusedStackStrings)
{
    struct row {
        const char *mod_list;
        int result;
        bool invalid_line;
        const char *proc;
    } rows[] = {
        {"", 0, false, "Type: Module\n\n-------\n"},
        {"d", 0, false, "Type: Module\nd\n-------\nncxdebug\n"},
        {"di", 0, false, "Type: Module\ndi\n-------\nncxdebug\nncxinit\n"},
        {"i", -EINVAL, true, nullptr},
        {"id", -EINVAL, true, nullptr},
        {"dd", -EINVAL, true, nullptr},
        {"dididi", -EINVAL, false, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.mod_list);
        plat::log_capture cap;
        ASSERT_EQ(insmod_common({std::string("mod_list=") + r.mod_list}), r.result);
        std::string invalid =
            std::string("NCX: Invalid Module Stack String \"") + r.mod_list + "\"";
        EXPECT_EQ(cap.contains(invalid), r.invalid_line);
        if (r.invalid_line) {
            EXPECT_EQ(cap.lines()[0].level, 6);
        }
        // An accepted row has to be unloaded here, because the next row inserts the same module
        // again. A refused row must have stopped before any submodule started, hence no "Driver
        // init" line and no proc entry.
        if (r.result == 0) {
            EXPECT_EQ(proc_text("ncxcommon"), r.proc);
            ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
        } else {
            EXPECT_EQ(cap.count("Driver init"), 0u);
            EXPECT_FALSE(proc_exists("ncxcommon"));
        }
    }
}

TEST(CommonStack, FailingBusInterfaceUnloadsDebugAgain)
{
    // The bus interface cannot register its feature when the name is taken.
    ncxcommon::debugctrl *squatter = nullptr;
    // The squatter is registered while the module is not loaded, so the name "bus" is already
    // taken when ncxinit starts. ncxdebug comes up first, then ncxinit fails with -EINVAL (the -22
    // in the log), and the stack has to take ncxdebug down again.
    ASSERT_EQ(ncxcommon::fmmdebug_register_impl("bus", 1, 3, 0, &squatter, FMM_REVISION, nullptr),
              0);
    plat::log_capture cap;
    EXPECT_EQ(insmod_common(), -EINVAL);
    EXPECT_GE(line_of(cap, "Driver init: submodule load failed, submodule ncxinit, error -22"), 0);
    EXPECT_GT(line_of(cap, "Driver shutdown: unloading submodule ncxdebug"),
              line_of(cap, "submodule load failed"));
    EXPECT_FALSE(proc_exists("ncxcommon"));
    EXPECT_EQ(ncxcommon::fmmdebug_name_to_ctrl("debug"), nullptr);
    // The squatter belongs to the test and outlives the failed load. Left registered, it would
    // keep the name taken and make each later load of "di" in this process fail the same way.
    EXPECT_EQ(ncxcommon::fmmdebug_unregister(squatter), 0);
}

// Each row makes one step inside the start of ncxdebug fail with -ENOMEM (-12). The submodule must
// undo its earlier steps itself, since a submodule whose init failed gets no exit call. The absent
// "still allocated" line shows that no memory was left over.
TEST(CommonStack, DebugLayerFailuresUndoWhatWasSetUp)
{
    struct row {
        const char *fault;
        const char *line;
    } rows[] = {
        {"kthread_create:main_thread", "Error: fmm-timer: kthread_create failed with err: -12"},
        {"mempool_create", "Init fail(init sequence=tsr_malloc_setup, err=-12)."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.fault);
        plat::fault_arm(r.fault);
        plat::log_capture cap;
        EXPECT_EQ(insmod_common(), -ENOMEM);
        // Cleared before the checks, so that the armed fault cannot reach the next row or the
        // normal load at the end.
        plat::fault_clear();
        EXPECT_TRUE(cap.contains(r.line));
        EXPECT_TRUE(
            cap.contains("Driver init: submodule load failed, submodule ncxdebug, error -12"));
        EXPECT_EQ(ncxcommon::fmmdebug_name_to_ctrl("debug"), nullptr);
        EXPECT_FALSE(cap.contains("still allocated"));
    }
    // Nothing was left behind: a normal load works.
    ASSERT_EQ(insmod_common(), 0);
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
}

// A write returns the bytes it took, newline included: "di\n" gives 3, although the stack shown
// afterwards is just "di". The old stack goes down completely before the new one comes up, even
// when both are the same string, which gives the order ui < ud < ld < li.
TEST(CommonStack, WritingTheProcEntryReloadsTheStack)
{
    ASSERT_EQ(insmod_common(), 0);
    plat::log_capture cap;
    EXPECT_EQ(plat::proc_write("ncxcommon", "di\n"), 3);
    int ui = line_of(cap, "unloading submodule ncxinit");
    int ud = line_of(cap, "unloading submodule ncxdebug");
    int ld = line_of(cap, "Driver init: loading submodule ncxdebug");
    int li = line_of(cap, "Driver init: loading submodule ncxinit");
    ASSERT_GE(ui, 0);
    EXPECT_LT(ui, ud);
    EXPECT_LT(ud, ld);
    EXPECT_LT(ld, li);
    EXPECT_EQ(proc_text("ncxcommon"), "Type: Module\ndi\n-------\nncxdebug\nncxinit\n");

    // Refused strings leave the running stack alone.
    plat::log_capture refused;
    EXPECT_EQ(plat::proc_write("ncxcommon", "id\n"), -EINVAL);
    EXPECT_TRUE(refused.contains("NCX: Invalid Module Stack String \"id\""));
    EXPECT_EQ(plat::proc_write("ncxcommon", "d i d i"), -EINVAL); // seven bytes
    // One capture spans both refused writes, so a count of zero shows that neither of them
    // unloaded or loaded a submodule. A string is thus checked before the running stack is
    // touched.
    EXPECT_EQ(refused.count("Driver"), 0u);
    EXPECT_EQ(proc_text("ncxcommon"), "Type: Module\ndi\n-------\nncxdebug\nncxinit\n");

    EXPECT_EQ(plat::proc_write("ncxcommon", "d"), 1);
    EXPECT_EQ(proc_text("ncxcommon"), "Type: Module\nd\n-------\nncxdebug\n");
    EXPECT_EQ(ncxcommon::fmmdebug_name_to_ctrl("bus"), nullptr);
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
}

// Two separate barriers are tested. The plain user is stopped by the mode of the proc entry
// (-EACCES). The second user holds CAP_DAC_OVERRIDE, gets past the mode and is then stopped by a
// further privilege check (-EPERM). In both cases the stack must stay as it was.
TEST(CommonStack, OnlyTheAdministratorReloadsTheStack)
{
    ASSERT_EQ(insmod_common(), 0);
    const std::string before = proc_text("ncxcommon");
    struct cred past_modes = plat::user_cred(1000, 1000); // opens what the mode refuses
    past_modes.cap_effective = 1ull << CAP_DAC_OVERRIDE;
    struct {
        struct cred who;
        long want;
    } rows[] = {{plat::user_cred(1000, 1000), -EACCES}, {past_modes, -EPERM}};
    for (const auto &r : rows) {
        plat::cred_scope as(r.who);
        plat::log_capture cap;
        EXPECT_EQ(plat::proc_write("ncxcommon", "d\n"), r.want);
        EXPECT_EQ(cap.count("unloading submodule"), 0u);
        EXPECT_EQ(proc_text("ncxcommon"), before); // reading stays open
    }
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
}

// The string in `needs` is the one ncxcommon provides, so loading ncxuser binds it to the common
// module. While it is loaded a reload would pull submodules from under it, and the write gives
// -EBUSY. The same write works once ncxuser is gone.
TEST(CommonStack, NoReloadWhileAModuleNeedsIt)
{
    static const char *const needs[] = {"com.vmware.ncx 9.2.2.0", nullptr};
    static plat_module *user_self;
    static const plat_module_desc user = {
        "ncxuser",           nullptr, nullptr, nullptr, 0, nullptr, needs, &user_self, "1", "test",
        "bound to ncxcommon"};
    ASSERT_EQ(insmod_common(), 0);
    ASSERT_EQ(plat::module_insert_builtin(&user, {}), 0);
    EXPECT_EQ(plat::proc_write("ncxcommon", "di\n"), -EBUSY);
    EXPECT_EQ(proc_text("ncxcommon"), "Type: Module\ndi\n-------\nncxdebug\nncxinit\n");
    ASSERT_EQ(plat::module_remove("ncxuser"), 0);
    EXPECT_EQ(plat::proc_write("ncxcommon", "di\n"), 3);
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
}

// Two threads do 20 reloads each. If two reloads overlapped, one would find a feature name still
// taken or a submodule half unloaded, and its write would not return 3. The threads only count
// such results, and the test checks the total after both have joined.
TEST(CommonStack, ConcurrentProcWritesAreSerialised)
{
    ASSERT_EQ(insmod_common(), 0);
    std::atomic<int> bad{0};
    auto writer = [&] {
        for (int i = 0; i < 20; i++)
            if (plat::proc_write("ncxcommon", "di\n") != 3) bad++;
    };
    std::thread a(writer), b(writer);
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(proc_text("ncxcommon"), "Type: Module\ndi\n-------\nncxdebug\nncxinit\n");
    // fmmdebug_dir returns the number of bytes it wrote, which trims the buffer to the listing.
    // After 40 reloads each feature must appear exactly once.
    std::string dir(256, '\0');
    dir.resize(ncxcommon::fmmdebug_dir(dir.data(), (int)dir.size()));
    EXPECT_EQ(dir, "bus\ndebug\n");
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
}

// Here the loader inserts the module by name instead of taking the descriptor linked into the
// test. The checks therefore use just what can be seen from outside: the proc entry, the module
// list and the log.
TEST(CommonStack, SharedObjectLoadsAndUnloads)
{
    std::string why;
    ASSERT_EQ(plat::module_insert("ncxcommon", {}, &why), 0) << why;
    EXPECT_EQ(proc_text("ncxcommon"), "Type: Module\ndi\n-------\nncxdebug\nncxinit\n");
    bool found = false;
    for (const auto &m : plat::module_list())
        if (m.name == "ncxcommon") {
            found = true;
            EXPECT_EQ(m.provides, "com.vmware.ncx 9.2.2.0");
        }
    EXPECT_TRUE(found);
    plat::log_capture cap;
    ASSERT_EQ(plat::module_remove("ncxcommon", &why), 0) << why;
    EXPECT_TRUE(cap.contains("Driver shutdown: unloaded all submodules"));
    EXPECT_FALSE(cap.contains("still allocated"));
}

// ---- the framework with a driver-sized table

namespace fw
{
std::mutex mu;
// Each init and exit of the fake submodules leaves one entry, "+p" for init and "-p" for exit, so
// a whole load or unload can be compared as one list, order included.
std::vector<std::string> calls;
// Letter of the submodule whose init is to fail with -EIO. 0 matches no row, so every init then
// succeeds.
char failing = 0;
plat_module *self;
char *mod_list;

void record(const std::string &s)
{
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(s);
}

// One instance per letter gives each row a function pointer of its own. The call is recorded
// before the failure is decided, so a failing init still shows as "+s", but no "-s" may follow it.
template <char L> int row_init()
{
    record(std::string("+") + L);
    return failing == L ? -EIO : 0;
}
template <char L> void row_exit()
{
    record(std::string("-") + L);
}

// The order of the rows does not set the load order; the stack string does. "Em" starts enor and
// then ncxmgmt, although the row of 'm' stands before that of 'E'. The name in a row is what the
// proc entry and the log lines show.
ncx_module::ncx_stack_entry rows[] = {
    {"ncxport", row_init<'p'>, row_exit<'p'>, 'p', 0},
    {"ncxmgmt", row_init<'m'>, row_exit<'m'>, 'm', 0},
    {"ncxsch", row_init<'s'>, row_exit<'s'>, 's', 0},
    {"ncxdrive", row_init<'D'>, row_exit<'D'>, 'D', 0},
    {"enor", row_init<'E'>, row_exit<'E'>, 'E', 0},
};
// A stack has to equal one of these strings as a whole. Known letters are not enough: "pmD" is
// refused although p, m and D each have a row. The empty string is what the module reports after a
// failed reload.
const char *const valid[] = {"", "p", "pm", "pms", "pmsD", "E", "Em"};
// The members are filled by position, so a change to the struct's field order has to be followed
// here. "pmsD" is the stack loaded when no mod_list is given, and `self` is the same variable that
// `desc` hands to the loader.
ncx_module::ncx_mega_module mega = {rows, ARRAY_SIZE(rows), valid,       ARRAY_SIZE(valid),
                                    15,   "pmsD",           "stacktest", &self,
                                    {},   nullptr,          {}};

int init()
{
    return ncx_module::mega_module_init(&mega, mod_list);
}
void exit()
{
    ncx_module::mega_module_exit_internal(&mega);
}

const plat_module_param params[] = {PLAT_PARAM(mod_list, PLAT_PARAM_CHARP, "stack")};
const plat_module_desc desc = {"stacktest",
                               init,
                               exit,
                               params,
                               1,
                               nullptr,
                               nullptr,
                               &self,
                               "1",
                               "test",
                               "stack framework test module"};

std::vector<std::string> take_calls()
{
    std::lock_guard<std::mutex> g(mu);
    // The exchange empties the record under the lock, so each check sees just the calls made since
    // the previous one.
    return std::exchange(calls, {});
}
} // namespace fw

// `failing` and `calls` are globals that outlive a test, so SetUp resets both. Without that a test
// that ended with failing = 's' would break the default load of the next one.
class DriverStack : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fw::failing = 0;
        fw::take_calls();
        // The log threshold as the common module has it at load; an earlier
        // test may have changed it.
        ncxcommon::default_severity = 3;
    }
};

using calls_t = std::vector<std::string>;

TEST_F(DriverStack, DefaultStackLoadsInLetterOrderAndUnloadsInReverse)
{
    ASSERT_EQ(plat::module_insert_builtin(&fw::desc, {}), 0);
    EXPECT_EQ(fw::take_calls(), (calls_t{"+p", "+m", "+s", "+D"}));
    EXPECT_EQ(proc_text("stacktest"),
              "Type: Module\npmsD\n-------\nncxport\nncxmgmt\nncxsch\nncxdrive\n");
    ASSERT_EQ(plat::module_remove("stacktest"), 0);
    EXPECT_EQ(fw::take_calls(), (calls_t{"-D", "-s", "-m", "-p"}));
}

// With 's' failing the record is +p +m +s -m -p: the failed submodule gets no exit call, the two
// started before it do, last one first, and D is never reached. The insert returns the init's own
// error, -EIO, which the log shows as -5.
TEST_F(DriverStack, FailingSubmoduleUnloadsTheOthersInReverse)
{
    fw::failing = 's';
    plat::log_capture cap;
    EXPECT_EQ(plat::module_insert_builtin(&fw::desc, {}), -EIO);
    EXPECT_EQ(fw::take_calls(), (calls_t{"+p", "+m", "+s", "-m", "-p"}));
    EXPECT_TRUE(cap.contains("Driver init: submodule load failed, submodule ncxsch, error -5"));
    EXPECT_FALSE(proc_exists("stacktest"));
}

TEST_F(DriverStack, LimitsAndRefusedStrings)
{
    plat::log_capture cap;
    // Sixteen letters are refused on length alone, without the "Invalid Module Stack String" line.
    // The count is checked before the loop because the same capture then collects that line for
    // the other strings.
    EXPECT_EQ(plat::module_insert_builtin(&fw::desc, {"mod_list=pmsDpmsDpmsDpmsD"}), -EINVAL);
    EXPECT_EQ(cap.count("Invalid Module Stack String"), 0u);
    for (const char *s : {"p,m", "D", "pmD"}) {
        EXPECT_EQ(plat::module_insert_builtin(&fw::desc, {std::string("mod_list=") + s}), -EINVAL);
        EXPECT_TRUE(cap.contains(std::string("Invalid Module Stack String \"") + s + "\""));
    }
    EXPECT_TRUE(fw::take_calls().empty());
}

// A valid write first unloads the running stack and then loads the new one. The order matters when
// the new load fails: the old stack is already gone and is not brought back.
TEST_F(DriverStack, WriteReplacesTheStack)
{
    ASSERT_EQ(plat::module_insert_builtin(&fw::desc, {}), 0);
    fw::take_calls();
    EXPECT_EQ(plat::proc_write("stacktest", "Em\n"), 3);
    EXPECT_EQ(fw::take_calls(), (calls_t{"-D", "-s", "-m", "-p", "+E", "+m"}));
    EXPECT_EQ(proc_text("stacktest"), "Type: Module\nEm\n-------\nenor\nncxmgmt\n");
    EXPECT_EQ(plat::proc_write("stacktest", "pmsDpmsDpmsDpmsD"), -EINVAL);

    // A failing write leaves nothing loaded.
    fw::failing = 's';
    EXPECT_EQ(plat::proc_write("stacktest", "pms"), -EIO);
    // "-m" and "-E" take down the running "Em", the next three entries start "pms" up to the
    // failing 's', and the last two undo p and m. The module itself stays inserted with an empty
    // stack, so removing it afterwards calls no exit.
    EXPECT_EQ(fw::take_calls(), (calls_t{"-m", "-E", "+p", "+m", "+s", "-m", "-p"}));
    EXPECT_EQ(proc_text("stacktest"), "Type: Module\n\n-------\n");
    ASSERT_EQ(plat::module_remove("stacktest"), 0);
    EXPECT_TRUE(fw::take_calls().empty());
}

// Calling init directly creates the proc entry but leaves `self` unset. Both read and write must
// take a use count on the module first, and so fail with -ENOENT. The loader does not know of this
// start, so the test has to call exit itself.
TEST_F(DriverStack, ReadWithoutModuleIdentityFails)
{
    // Started without the loader: no identity to hold a use count on.
    ASSERT_EQ(fw::init(), 0);
    plat::log_capture cap;
    std::string out;
    EXPECT_EQ(plat::proc_read("stacktest", &out), -ENOENT);
    EXPECT_EQ(plat::proc_write("stacktest", "p"), -ENOENT);
    EXPECT_TRUE(cap.contains("read() : /proc/ncx: try module get failed"));
    EXPECT_TRUE(cap.contains("write() : /proc/ncx: try module get failed"));
    fw::exit();
}

} // namespace

// Debug features, the log gate, rings and the "ctrl" register.
using namespace ncxcommon;

namespace
{

class Gate : public ncx_test::common_module
{
  protected:
    // Registers a feature and remembers it, so that TearDown unregisters it even when the test
    // stops early. A feature that a test unregisters itself must not come from here, or it would
    // be unregistered twice.
    debugctrl *feature(const char *name, int id = 0x12, int sev = 5, int value = 0x34)
    {
        debugctrl *c = nullptr;
        EXPECT_EQ(fmmdebug_register_impl(name, id, sev, value, &c, FMM_REVISION, nullptr), 0);
        if (c) features_.push_back(c);
        return c;
    }
    // The features and their rings go first, while the debug layer that holds them is still
    // loaded. The base class unloads the module after that.
    void TearDown() override
    {
        for (debugctrl *c : features_) {
            fmmdebug_deinit_dbuf(c);
            EXPECT_EQ(fmmdebug_unregister(c), 0);
        }
        ncx_test::common_module::TearDown();
    }
    static std::string ring_line(debugctrl *c, int off)
    {
        // A ring is a table of separate pages, so a byte offset is split into page and remainder:
        // with 4096-byte pages, offset 4224 is byte 128 of page 1. strnlen stops at the line size,
        // because a full line need not be followed by a zero of its own.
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
        buf.resize(rhook_debug_reg(nullptr, buf.data(), len));
        return buf;
    }

  private:
    std::vector<debugctrl *> features_;
};

// Read from the top, 3400000456781203 holds the low byte of the feature's value (0x134 gives 34),
// the category 04, the message number 5678, the low byte of the feature's id (0x112 gives 12) and
// the severity 03. Without a feature, the value and id bytes are zero.
TEST_F(Gate, MessageCodeLayout)
{
    debugctrl *c = feature("codes", 0x112, 5, 0x134);
    plat::log_capture cap;
    FMM_LOG_NUM(c, 3, 'E', 0x04, 0x5678, "hello %d\n", 7);
    FMM_LOG_NUM(nullptr, 2, 'C', 0, 0x0abc, "no feature\n");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].raw(), "<3>NCX: [3400000456781203:E] hello 7");
    EXPECT_EQ(lines[1].raw(), "<2>NCX: [000000000abc0002:C] no feature");
}

TEST_F(Gate, PrintRulesAndTheRing)
{
    debugctrl *c = feature("rules");
    ASSERT_EQ(fmmdebug_init_dbuf(c, 4096), 0);
    // Sets severity 5 and category mask 3 for the feature. A message then prints when its severity
    // is at most 5 and its category is 0 or shares a bit with the mask: 1 and 2 pass, 4 does not.
    // Number 0xFFFF prints regardless of both. Without a feature the default severity, 3, decides.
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
        // The ring takes every message of its feature, including those the gate keeps from the
        // log. The position moves on by one 128-byte line before the write, so afterwards rb_pos
        // points at the newest message.
        if (r.ctrl) {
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
    const char *line = c->rb_pages[0] + 128;
    EXPECT_EQ(std::string(line, 126), std::string(126, 'x'));
    EXPECT_EQ(line[126], '\n');
    EXPECT_EQ(line[127], '\0');

    // The long text is at offset 128; 31 more messages bring the position to 4096, which wraps to
    // 0, and the next one writes offset 128 again. The rest of that line must be zeroed, or the
    // tail of the old x's would show after "short". The newline in byte 126 is there for short
    // messages too.
    for (int i = 0; i < 31; i++)
        FMM_DEBUG(c, "filler\n");
    FMM_DEBUG(c, "short\n"); // lands on the line of the long text again
    EXPECT_EQ(std::string(line, 6), "short\n");
    EXPECT_EQ(std::string(line + 6, 120), std::string(120, '\0'));
    EXPECT_EQ(line[126], '\n');
}

// 12288 is three pages and so no power of two; 8 MiB would take 2048 pages of 4096 bytes, above
// the limit of 1024; lines of 96 bytes do not divide a page evenly. A size below one page and a
// line size of 0 are refused without a message. rb_size stays 0 after each refusal, so the same
// feature can be tried again.
TEST_F(Gate, RingSizeChecks)
{
    debugctrl *c = feature("sizes");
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
        EXPECT_EQ(c->rb_size, 0);
    }
    ASSERT_EQ(fmmdebug_init_dbuf(c, 32768), 0);
    EXPECT_EQ(c->rb_npages, 8);
    EXPECT_EQ(c->rb_size / c->rb_line, 256);
}

TEST_F(Gate, RegistrationRules)
{
    struct row {
        int asked, got;
    } rows[] = {{7, 5}, {8, 3}, {-1, 3}, {2, 2}, {0, 0}};
    // Severity 7 is cut to 5, the highest a feature can hold, while 8 and -1 lie outside the range
    // and take the default, 3. The names carry a running number because a name can be registered
    // just once. After "default 4" an asked 8 gives 4, which shows that the default is read at
    // registration.
    int i = 0;
    for (const row &r : rows) {
        debugctrl *c = feature(("sev" + std::to_string(i++)).c_str(), 1, r.asked);
        EXPECT_EQ(c->severity, r.got) << r.asked;
    }
    ASSERT_EQ(ctrl_write("default 4"), 9);
    EXPECT_EQ(feature("sev_default", 1, 8)->severity, 4);

    debugctrl *c = feature("named", 3);
    EXPECT_EQ(c->catmask, 0xff);
    EXPECT_EQ(c->id_version, 59359);
    EXPECT_STREQ(c->display, "NCX");
    // The three refusals are a name in use, a negative id and a missing name. Each must leave the
    // caller's pointer alone, which the nullptr check at the end confirms.
    debugctrl *dup = nullptr;
    EXPECT_EQ(fmmdebug_register_impl("named", 3, 3, 0, &dup, FMM_REVISION, nullptr), -EINVAL);
    EXPECT_EQ(fmmdebug_register_impl("negative", -1, 3, 0, &dup, FMM_REVISION, nullptr), -EINVAL);
    EXPECT_EQ(fmmdebug_register_impl(nullptr, 1, 3, 0, &dup, FMM_REVISION, nullptr), -EINVAL);
    EXPECT_EQ(dup, nullptr);

    // A revision text without a number gives id_version 0, and trailing blanks are cut from the
    // display name.
    debugctrl *d = nullptr;
    ASSERT_EQ(fmmdebug_register_impl("display", 1, 3, 0, &d, "no-number", "Card A  \t"), 0);
    EXPECT_STREQ(d->display, "Card A");
    EXPECT_EQ(d->id_version, 0);
    EXPECT_EQ(fmmdebug_unregister(d), 0);
    EXPECT_EQ(fmmdebug_unregister(nullptr), -EINVAL);
}

TEST_F(Gate, CtrlReadListsEveryFeature)
{
    feature("gatetest", 12, 4);
    // The lookup takes a reference, which is the 1 in the ref column of gatetest below. It has to
    // be dropped again with atomic_dec, because unregistering in TearDown waits for the count to
    // reach zero.
    debugctrl *ref = fmmdebug_name_to_ctrl("gatetest");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ctrl_read(), "default: 3 (err) advanced: no\n"
                           "id version name             catmask  sev     \tref\n"
                           "-- ------- ---------------- -------- ----------\t---\n"
                           "12   59359 gatetest         0xff     04 (warn )\t1\n"
                           "06   59359 debug            0xff     03 (err  )\t1\n");
    atomic_dec(&ref->refcnt);
    // A buffer of 10 bytes gives 9 characters, since the last byte is kept for the closing zero.
    std::string small = ctrl_read(10);
    EXPECT_EQ(small, "default: ");
}

TEST_F(Gate, CtrlWrites)
{
    debugctrl *a = feature("alpha", 1, 3);
    debugctrl *b = feature("beta", 2, 3);
    debugctrl *dbg = fmmdebug_name_to_ctrl("debug");
    ASSERT_NE(dbg, nullptr);
    // The reference is dropped at once but the pointer is still used below. That works because the
    // debug feature stays registered as long as the module is loaded.
    atomic_dec(&dbg->refcnt);

    // "all" reaches every feature, and 7 is cut to 5 as it is at registration. Leaving out the
    // mask, as in "beta 1", keeps the old one, and 511 (0x1ff) ends up as 0xff.
    EXPECT_EQ(ctrl_write("all 7 15"), 8);
    for (debugctrl *c : {a, b, dbg}) {
        EXPECT_EQ(c->severity, 5);
        EXPECT_EQ(c->catmask, 15);
    }
    EXPECT_EQ(ctrl_write("beta 1"), 6);
    EXPECT_EQ(b->severity, 1);
    EXPECT_EQ(b->catmask, 15);
    EXPECT_EQ(a->severity, 5);
    EXPECT_EQ(ctrl_write("beta 3 511"), 10);
    EXPECT_EQ(b->catmask, 0xff);
    // An unknown feature name and a default out of range still count as accepted writes and return
    // their full length. An error comes just for text that does not parse: "all" yields one field,
    // and the empty string yields -1.
    EXPECT_EQ(ctrl_write("nosuch 1 1"), 10);

    EXPECT_EQ(ctrl_write("default 2"), 9);
    EXPECT_EQ(default_severity, 2);
    EXPECT_EQ(ctrl_write("default 9"), 9); // out of range: the default stays
    EXPECT_EQ(default_severity, 2);

    plat::log_capture cap;
    EXPECT_EQ(ctrl_write("all"), -EINVAL);
    EXPECT_EQ(ctrl_write(""), -EINVAL);
    auto lines = cap.texts();
    EXPECT_THAT(
        lines, ::testing::ElementsAre("DEBUG: whook failed, got 1", "DEBUG: whook failed, got -1"));
}

TEST_F(Gate, UnregisterWaitsForLinkedRegisters)
{
    ncx_test::virtual_clock vclock; // unregister polls with msleep
    debugctrl *c = nullptr;
    ASSERT_EQ(fmmdebug_register_impl("waiter", 4, 3, 0, &c, FMM_REVISION, nullptr), 0);
    proc_reg reg{};
    // Linking the register to the feature takes a reference on it, and this reference is what
    // unregister has to wait for.
    ASSERT_EQ(init_reg_single2(0, &reg, "stats", 0, 0, c, nullptr), 0);
    EXPECT_EQ(atomic_read(&c->refcnt), 1);

    plat::log_capture cap;
    std::atomic<bool> done{false};
    // Unregister blocks until the register is cleaned up, so it needs a thread of its own while
    // the test does the cleanup. The short sleep below gives a wrong early return the time to show
    // before `done` is checked.
    std::thread th([&] {
        EXPECT_EQ(fmmdebug_unregister(c), 0);
        done = true;
    });
    ASSERT_TRUE(ncx_test::eventually(
        [&] { return cap.contains("ncxdebug: Parent waiter waiting for the release of stats"); }));
    EXPECT_TRUE(cap.contains("Unregister: Refcount was not zero, ctrl waiter count 1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    cleanup_some_registers2(&reg, 1);
    ncx_test::join_idle(th);
    EXPECT_TRUE(done.load());
    EXPECT_EQ(fmmdebug_name_to_ctrl("waiter"), nullptr);
}

TEST(GateDeathTest, FailedCheckLogsAndStopsTheHost)
{
    EXPECT_DEATH(FMM_ASSERT(1 + 1 == 3), "PANIC: BUG: tests/common/test_common.cc:[0-9]+");
}

// The panic handler is replaced by one that throws, so the process survives the failed check and
// the captured log can be read. In the code, ffff is the message number, 01 the severity, and the
// zeros stand for the absent feature. The old handler is put back before any check that could
// leave the test.
TEST(GateCheck, FailedCheckLine)
{
    // The line the check logs before the host stops.
    plat::panic_handler prev =
        plat::set_panic_handler([](const char *) { throw std::runtime_error("panic"); });
    plat::log_capture cap;
    EXPECT_THROW(FMM_ASSERT(2 < 1), std::runtime_error);
    plat::set_panic_handler(prev);
    auto lines = cap.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(
        lines[0].raw(),
        ::testing::MatchesRegex("<1>NCX: \\[00000000ffff0001:A\\] BUG: failure at "
                                "tests/common/test_common.cc:[0-9]+/TestBody\\(\\)! \\(2 < 1\\)"));
}

} // namespace

// The timer service, driven wake-up by wake-up on the manual clock.
using namespace ncxcommon;

namespace
{

// Callbacks add entries on the module's timer thread while the test takes them on its own, hence
// the lock.
struct call_log {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(s);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(mu);
        return std::exchange(calls, {});
    }
};

class Timers : public ncx_test::common_module
{
  public:
    // One wake-up of the timer thread: wait until it sleeps after the last
    // one, move the clock 500 ticks, wait until it sleeps again.
    void wake()
    {
        // The first wait is needed because moving the clock before the thread has gone to sleep
        // could leave this step unseen. Waiting for k + 1 and asleep together means that every
        // inline callback of the round has returned, so the test can read the log right away.
        bool asleep = false;
        u64 k = fmm_timer_rounds(nullptr);
        ASSERT_TRUE(ncx_test::eventually([&] { return fmm_timer_rounds(&asleep) == k && asleep; }));
        plat::clock_advance_ticks(500);
        ASSERT_TRUE(
            ncx_test::eventually([&] { return fmm_timer_rounds(&asleep) == k + 1 && asleep; }));
    }
    void wake(int n)
    {
        // An ASSERT in wake() only returns from that one call, so the loop checks for a fatal
        // failure itself and does not repeat the wait for each remaining round.
        for (int i = 0; i < n && !HasFatalFailure(); i++)
            wake();
    }
    // Records "name@wake-up".
    struct tag {
        call_log *log;
        std::string name;
        u32 new_period; // 0: keep
    };
    static void record(void *data, u32 *period)
    {
        auto *t = (tag *)data;
        // The round count goes up after the callbacks of a round, so during the first wake-up it
        // still reads 0; adding 1 gives the number of the wake-up in progress.
        t->log->add(t->name + "@" + std::to_string(fmm_timer_rounds(nullptr) + 1));
        if (t->new_period) *period = t->new_period;
    }
    // The timer keeps the pointer to the tag, so the tag has to live until the timer is
    // unregistered.
    fmm_timer *add(tag *t, u32 period, u32 flags = 0)
    {
        fmm_timer_desc d{};
        d.callback = record;
        d.data = t;
        d.period = period;
        d.flags = flags;
        return fmm_timer_register(&d);
    }
    call_log log_;
};

using calls_t = std::vector<std::string>;

// One wake-up covers five units of period, so A is due at each and B at every second one. The
// comparison covers the order within a wake-up too: at 2 and 4, B is called before A.
TEST_F(Timers, FiveAndTenServedOnTheirWakeUps)
{
    tag a{&log_, "A", 0}, b{&log_, "B", 0};
    fmm_timer *ta = add(&a, 5), *tb = add(&b, 10);
    ASSERT_TRUE(ta && tb);
    wake(4);
    EXPECT_EQ(log_.take(), (calls_t{"A@1", "B@2", "A@2", "A@3", "B@4", "A@4"}));
    EXPECT_EQ(fmm_timer_unregister(ta), 0);
    EXPECT_EQ(fmm_timer_unregister(tb), 0);
}

// A timer is called at the first wake-up where its period has passed, and counting restarts from
// there. A period of 7 is due at 10, that is wake-up 2, then at 4 and 6; if the overshoot of 3
// were carried over it would come at 2, 3, 5 and 6. A period of 40 needs eight wake-ups and is not
// called within six.
TEST_F(Timers, PeriodsAreServedAtWholeWakeUpsWithoutCarryOver)
{
    struct row {
        u32 period;
        calls_t expected;
    } rows[] = {
        {0, {"T@1", "T@2", "T@3", "T@4", "T@5", "T@6"}},
        {3, {"T@1", "T@2", "T@3", "T@4", "T@5", "T@6"}},
        {7, {"T@2", "T@4", "T@6"}},
        {10, {"T@2", "T@4", "T@6"}},
        {11, {"T@3", "T@6"}},
        {40, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.period);
        u64 base = fmm_timer_rounds(nullptr);
        tag t{&log_, "T", 0};
        fmm_timer *h = add(&t, r.period);
        ASSERT_NE(h, nullptr);
        wake(6);
        calls_t got;
        // The round count runs on from row to row. Subtracting the count at the row's start makes
        // "T@7" in the second row "T@1" again when the first row used six wake-ups.
        for (const std::string &c : log_.take())
            got.push_back("T@" + std::to_string(std::stoull(c.substr(2)) - base));
        EXPECT_EQ(got, r.expected);
        EXPECT_EQ(fmm_timer_unregister(h), 0);
    }
}

TEST_F(Timers, LongPeriodFirstCalledAfterItsPeriod)
{
    tag t{&log_, "T", 0};
    fmm_timer *h = add(&t, 120);
    wake(48);
    EXPECT_EQ(log_.take(), (calls_t{"T@24", "T@48"}));
    EXPECT_EQ(fmm_timer_unregister(h), 0);
}

// The first call comes after 5. The callback then sets its period to 20, which is four wake-ups,
// so the next calls are at 5 and 9.
TEST_F(Timers, CallbackChangesItsPeriod)
{
    tag t{&log_, "T", 20};
    fmm_timer *h = add(&t, 5);
    wake(9);
    EXPECT_EQ(log_.take(), (calls_t{"T@1", "T@5", "T@9"}));
    EXPECT_EQ(fmm_timer_unregister(h), 0);
}

TEST_F(Timers, SecondUnregisterIsRefused)
{
    tag t{&log_, "T", 0};
    fmm_timer *h = add(&t, 5);
    EXPECT_EQ(fmm_timer_unregister(h), 0);
    plat::log_capture cap;
    EXPECT_EQ(fmm_timer_unregister(h), -ENOENT);
    EXPECT_TRUE(cap.contains("Error: fmm-timer: Callback is not registered to unregister"));
    wake(2);
    EXPECT_TRUE(log_.take().empty());
}

// Handshake between the test and a callback it holds up. `thread` is a plain string: it is written
// before `entered` is set and read after `entered` has been seen, and that order is what makes the
// read valid.
struct long_cb {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
    std::string thread;
};

void blocking_callback(void *data, u32 *)
{
    auto *l = (long_cb *)data;
    l->thread = task_name(current);
    l->entered = true;
    while (!l->release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    l->returned = true;
}

TEST_F(Timers, UnregisterWaitsForARunningLongCallback)
{
    long_cb l;
    fmm_timer_desc d{};
    d.callback = blocking_callback;
    d.data = &l;
    d.period = 5;
    d.flags = FMM_TIMER_LONG_RUNNING;
    fmm_timer *h = fmm_timer_register(&d);
    ASSERT_NE(h, nullptr);
    // wake() returns while the callback is still blocked, which shows that a long-running callback
    // does not run on the timer thread itself.
    wake(); // the thread is not held up by the callback
    ASSERT_TRUE(ncx_test::eventually([&] { return l.entered.load(); }));
    EXPECT_EQ(l.thread, "long_running_task_thread");

    std::atomic<bool> unregistered{false};
    bool callback_done_first = false;
    // Unregister has to run in another thread, because it returns only after the callback has, and
    // the callback waits for `release` from the test. Joining before setting `release` would hang.
    // callback_done_first is a plain bool that is read after the join.
    std::thread th([&] {
        EXPECT_EQ(fmm_timer_unregister(h), 0);
        callback_done_first = l.returned.load();
        unregistered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(unregistered.load());
    l.release = true;
    th.join();
    EXPECT_TRUE(callback_done_first);
}

TEST_F(Timers, LongCallbackRunsInlineWithoutAThread)
{
    // Static, because a lambda used as a plain function pointer cannot capture a local.
    static std::string ran_on;
    fmm_timer_desc d{};
    d.callback = [](void *, u32 *) { ran_on = task_name(current); };
    d.period = 5;
    d.flags = FMM_TIMER_LONG_RUNNING;
    fmm_timer *h = fmm_timer_register(&d);
    // The fault makes the thread for long callbacks impossible to create. The callback must not be
    // lost then: it runs on main_thread, the timer thread.
    plat::fault_arm("kthread_create:long_running_task_thread");
    wake();
    EXPECT_EQ(ran_on, "main_thread");
    EXPECT_EQ(fmm_timer_unregister(h), 0);
}

TEST_F(Timers, CallbacksMayRegisterAndUnregisterOtherTimers)
{
    struct ctx {
        Timers *self;
        tag inner;
        fmm_timer *h = nullptr;
    } c{this, {&log_, "inner", 0}};
    fmm_timer_desc d{};
    d.callback = [](void *data, u32 *) {
        auto *x = (ctx *)data;
        if (!x->h) {
            x->h = x->self->add(&x->inner, 5);
        } else {
            EXPECT_EQ(fmm_timer_unregister(x->h), 0);
            x->h = nullptr;
        }
    };
    d.data = &c;
    d.period = 10;
    // The callback calls register and unregister from inside a timer round, so neither may wait
    // for the round to finish.
    fmm_timer *outer = fmm_timer_register(&d);
    wake(6);
    // Registered at wake-up 2 and called at 3; at 4 the outer callback comes
    // first and removes it; registered again at 6.
    EXPECT_EQ(log_.take(), (calls_t{"inner@3"}));
    // The outer timer goes first: while it is registered its callback could still change c.h.
    // After wake-up 6 the inner timer is registered again, so c.h is set and needs its own
    // unregister.
    EXPECT_EQ(fmm_timer_unregister(outer), 0);
    if (c.h) {
        EXPECT_EQ(fmm_timer_unregister(c.h), 0);
    }
}

class TimersDeathTest : public Timers
{
};

// The death test runs the removal in a child process. In the parent the module is still loaded and
// the timer registered, so the timer has to be unregistered before the fixture removes the module,
// or the same check would stop the test program.
TEST_F(TimersDeathTest, UnloadingWithATimerLeftIsAFailedCheck)
{
    tag t{&log_, "T", 0};
    fmm_timer *h = add(&t, 5);
    EXPECT_DEATH(plat::module_remove("ncxcommon"),
                 "PANIC: BUG: drivers/diagnostic/fmm_timer.cc:[0-9]+");
    // Only the child unloaded; the fixture unloads here after this.
    EXPECT_EQ(fmm_timer_unregister(h), 0);
}

} // namespace

// Page pool, slab caches and reserve pools.
using namespace ncxcommon;

namespace
{

class Mem : public ncx_test::common_module
{
};

bool mapped(void *p, size_t len)
{
    vmk_MA ma;
    // The translation succeeds only when the whole length is mapped. That lets a test ask for one
    // byte more than expected to find the exact end of an allocation.
    return vmk_VA2MA((vmk_VA)p, len, &ma) == VMK_OK;
}

// Sizes are rounded up to whole pages: 4097 bytes take two. Checking the page count and then one
// byte beyond it proves the allocation is neither shorter nor longer. The free call gets the size
// originally asked for, not the rounded one.
TEST_F(Mem, PagesComeWhole)
{
    struct row {
        size_t size, pages;
    } rows[] = {{1, 1}, {4096, 1}, {4097, 2}, {3 * 4096, 3}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.size);
        void *p = tsr_alloc_vmkp(r.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % PAGE_SIZE, 0u);
        EXPECT_TRUE(mapped(p, r.pages * PAGE_SIZE));
        EXPECT_FALSE(mapped(p, r.pages * PAGE_SIZE + 1));
        EXPECT_EQ(tsr_free_vmkp(p, r.size), 0);
        EXPECT_FALSE(mapped(p, 1));
    }
    EXPECT_EQ(tsr_alloc_vmkp(0), nullptr);
    plat::log_capture cap;
    // A stack address did not come from the page pool. Freeing it must give an error and a log
    // line and leave the variable alone.
    int local;
    EXPECT_NE(tsr_free_vmkp(&local, 1), 0);
    EXPECT_TRUE(cap.contains("tsr_malloc: Can't convert VA to MA"));
}

TEST_F(Mem, CacheConstructorsGetTheCache)
{
    static std::atomic<int> constructed, destroyed;
    static tsr_cache *seen;
    // The counters are static because the lambdas are passed as plain function pointers, so they
    // are reset in case the test runs more than once in a process.
    constructed = destroyed = 0;
    auto ctor = [](void *, tsr_cache *c, unsigned long flags) {
        seen = c;
        EXPECT_EQ(flags, 0u);
        constructed++;
    };
    auto dtor = [](void *, tsr_cache *, unsigned long) { destroyed++; };
    tsr_cache *c = tsr_cache_create_vmkslab("ctor_cache", 100, 0, ctor, dtor, 2, 8);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->magic, TSR_CACHE_MAGIC);
    // The minimum of 2 objects is built when the cache is created, before any allocation. Later
    // allocations may build more, so the destructor count below is compared with the constructor
    // count and not with 2.
    EXPECT_EQ(constructed.load(), 2);
    EXPECT_EQ(seen, c);
    void *o = tsr_cache_alloc_vmkslab(c, GFP_KERNEL);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ((uintptr_t)o % 64, 0u);
    tsr_cache_free_vmkslab(c, o);
    EXPECT_EQ(tsr_cache_destroy_vmkslab(c), 0);
    EXPECT_EQ(destroyed.load(), constructed.load());

    tsr_cache *plain = tsr_cache_create_vmkslab("plain", 100, 0, nullptr, nullptr, 0, -1);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->max_obj, TSR_NO_MAX);
    tsr_cache_free_vmkslab(plain, tsr_cache_alloc_vmkslab(plain, 0));
    EXPECT_EQ(tsr_cache_destroy_vmkslab(plain), 0);
    EXPECT_EQ(tsr_cache_create_vmkslab("a_name_that_is_far_too_long_for_a_slab", 8, 0, nullptr,
                                       nullptr, 0, 1),
              nullptr);
}

// The cache can make at most 4 objects, and the pool keeps a reserve of 2. SetUp takes all four,
// so each test starts with an exhausted pool, where `avail` reads -1.
class Pool : public Mem
{
  protected:
    void SetUp() override
    {
        Mem::SetUp();
        cache_ = tsr_cache_create_vmkslab("pooltest", 256, 0, nullptr, nullptr, 1, 4);
        ASSERT_NE(cache_, nullptr);
        pool_ = tsr_mempool_create_vmkslab_pool(2, cache_);
        ASSERT_NE(pool_, nullptr);
        for (void *&o : objs_)
            ASSERT_NE(o = tsr_mempool_alloc(pool_, GFP_KERNEL), nullptr);
        EXPECT_EQ(atomic_read(&pool_->avail), -1);
    }
    void TearDown() override
    {
        // Order matters: objects go back to the pool, the pool goes before the cache it draws
        // from, and the cache before the module. The null checks cover a SetUp that stopped
        // halfway and tests that gave something up themselves.
        for (void *o : objs_)
            if (o) tsr_mempool_free(o, pool_);
        if (pool_) tsr_mempool_destroy(pool_);
        if (cache_) tsr_cache_destroy_vmkslab(cache_);
        Mem::TearDown();
    }
    // Allocates in a thread of its own; `result` once it returns.
    struct taker {
        std::atomic<bool> done{false};
        void *result = nullptr;
        u64 started = 0, ended = 0;
        std::thread th;
        taker(tsr_mempool *p, gfp_t flags)
        {
            started = jiffies;
            th = std::thread([this, p, flags] {
                result = tsr_mempool_alloc(p, flags);
                ended = jiffies;
                // Set last, so whoever sees `done` can read `result` and `ended`. The destructor
                // joins, so a test has to let the allocation finish by a free or by moving the
                // clock, or it hangs at the end of its scope.
                done = true;
            });
        }
        ~taker() { th.join(); }
    };

    tsr_cache *cache_ = nullptr;
    tsr_mempool *pool_ = nullptr;
    void *objs_[4] = {};
};

TEST_F(Pool, FifthWaitsForAFreeOrFailsAtOnce)
{
    EXPECT_EQ(tsr_mempool_alloc(pool_, GFP_ATOMIC), nullptr);

    taker t(pool_, GFP_KERNEL);
    // Waiting until the taker sits on the wait queue makes sure that the free below really wakes a
    // sleeper, and does not just leave an object for a taker that arrives late.
    ASSERT_TRUE(ncx_test::eventually([&] { return waitqueue_active(&pool_->wait); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(t.done.load());
    tsr_mempool_free(objs_[3], pool_);
    objs_[3] = nullptr;
    ASSERT_TRUE(ncx_test::eventually([&] { return t.done.load(); }));
    EXPECT_NE(t.result, nullptr);
    // The taker's object takes the freed slot so that TearDown returns it. All four objects are
    // out again, which is why `avail` is back at -1.
    objs_[3] = t.result;
    EXPECT_EQ(atomic_read(&pool_->avail), -1);
}

// A waiting allocation does not wait forever: it gives up after 60 waits of 300 ticks, 18000 ticks
// in all. The log line comes once per ten waits, which makes six.
TEST_F(Pool, ExhaustedPoolGivesUpAfterSixtyWaits)
{
    plat::log_capture cap;
    taker t(pool_, GFP_KERNEL);
    EXPECT_TRUE(ncx_test::advance_until([&] { return t.done.load(); }, 300, 400));
    EXPECT_EQ(t.result, nullptr);
    EXPECT_GE(t.ended - t.started, 60u * 300u);
    EXPECT_EQ(cap.count("tsr_malloc : tsr_mempool_alloc failed slept for 30 sec for slab pooltest"),
              6u);
}

TEST_F(Pool, ShortOfMemoryRetriesForTenSeconds)
{
    // Not exhausted (one object back), but the cache cannot make objects.
    tsr_mempool_free(objs_[0], pool_);
    objs_[0] = nullptr;
    plat::fault_arm("slab_alloc", -1);
    plat::log_capture cap;
    taker t(pool_, GFP_KERNEL);
    EXPECT_TRUE(ncx_test::advance_until([&] { return t.done.load(); }, 50, 400));
    plat::fault_clear("slab_alloc");
    EXPECT_EQ(t.result, nullptr);
    EXPECT_GE(t.ended - t.started, 10u * HZ);
    EXPECT_TRUE(
        cap.contains("tsr_malloc : tsr_mempool_alloc failed tried for 10 sec for slab pooltest"));
}

// Three objects go back and objs_[0] stays out, which the pool reports when it is destroyed.
TEST_F(Pool, DestroyWithAnObjectOutReportsIt)
{
    for (int i = 1; i < 4; i++) {
        tsr_mempool_free(objs_[i], pool_);
        objs_[i] = nullptr;
    }
    plat::log_capture cap;
    tsr_mempool_destroy(pool_);
    pool_ = nullptr;
    EXPECT_TRUE(cap.contains("tsr_malloc: Unrelease objects at destruction of pool("));
    EXPECT_TRUE(cap.contains(") cu_nr(2) min_nr(2) slab(pooltest) s_min_obj(1) s_max_obj(4)"));
    // The pool is gone, so its last object goes straight to the cache. Both pointers are set to
    // null, or TearDown would free the object and destroy the pool a second time.
    tsr_cache_free_vmkslab(cache_, objs_[0]);
    objs_[0] = nullptr;
}

} // namespace

// Message numbers: each module source file owns a range, so no two log sites
// of the build share a number and a number leads back to its file and line.
using namespace ncxcommon;

namespace
{
namespace fs = std::filesystem;

std::string source_line(const std::string &path, unsigned line)
{
    std::ifstream in(fs::path(NCX_SOURCE_DIR) / path);
    std::string s;
    for (unsigned i = 0; i < line && std::getline(in, s); i++) {
    }
    return s;
}

struct msg_site {
    std::string path;
    unsigned line;
};

// The operator's list: number -> file and line of its site.
std::map<unsigned, msg_site> msg_sites()
{
    std::map<unsigned, msg_site> sites;
    std::ifstream in(NCX_MSG_SITES);
    std::string s;
    // A row has four hex digits, a path and a line, such as "0x1005 drivers/busif/busif.cc:70". A
    // row that does not fit is reported and skipped, so one bad row does not hide the others.
    std::regex row(R"(0x([0-9a-f]{4}) (\S+):(\d+))");
    while (std::getline(in, s)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(s, m, row)) << s;
        if (m.empty()) continue;
        unsigned number = (unsigned)std::stoul(m[1].str(), nullptr, 16);
        msg_site site{m[2].str(), (unsigned)std::stoul(m[3].str())};
        EXPECT_TRUE(sites.emplace(number, site).second) << s; // no two sites share a number
    }
    return sites;
}

const fmm_msg_file *msg_row(const std::string &path)
{
    for (const fmm_msg_file &f : fmm_msg_files)
        if (path == f.path) return &f;
    return nullptr;
}

std::vector<std::string> module_files()
{
    std::vector<std::string> files;
    for (const char *top : {"drivers", "v2_drivers", "module"}) {
        fs::path dir = fs::path(NCX_SOURCE_DIR) / top;
        // A module directory that is not in the source tree is skipped, since the iterator would
        // throw on it.
        if (!fs::exists(dir)) continue;
        for (const auto &ent : fs::recursive_directory_iterator(dir)) {
            std::string ext = ent.path().extension().string();
            if (ent.is_regular_file() && (ext == ".cc" || ext == ".h"))
                files.push_back(fs::relative(ent.path(), NCX_SOURCE_DIR).string());
        }
    }
    return files;
}

TEST(MessageNumbers, EveryModuleFileOwnsARangeOfItsOwn)
{
    // The ranges start at 0x1000 and must come in rising order, each at or after the end of the
    // one before; that alone rules out overlap. A span may be 0 for a file without log sites.
    unsigned next = 0x1000;
    for (const fmm_msg_file &f : fmm_msg_files) {
        SCOPED_TRACE(f.path);
        EXPECT_GE(f.base, next); // in order, no overlap
        EXPECT_EQ(f.span % 8, 0u);
        EXPECT_LE(f.base + f.span, (unsigned)FMM_MSG_ALWAYS);
        next = f.base + f.span;
    }
    // Every source file of the modules is listed, with or without sites.
    std::vector<std::string> files = module_files();
    for (const std::string &rel : files)
        EXPECT_NE(msg_row(rel), nullptr) << rel;
    // The loop shows that each file has a row. The equal count then shows that no row is left for
    // a file that has been removed or renamed.
    EXPECT_EQ(files.size(), std::size(fmm_msg_files));
}

TEST(MessageNumbers, EverySiteHasANumberOfItsOwn)
{
    std::map<unsigned, msg_site> sites = msg_sites();
    ASSERT_FALSE(sites.empty());
    std::set<std::pair<std::string, unsigned>> listed;
    for (const auto &[number, site] : sites) {
        SCOPED_TRACE(site.path + ":" + std::to_string(site.line));
        const fmm_msg_file *row = msg_row(site.path);
        ASSERT_NE(row, nullptr);
        ASSERT_NE(row->span, 0u);
        // What the log macros compute for the site.
        EXPECT_EQ(number, row->base + (site.line - 1) % row->span);
        EXPECT_TRUE(listed.emplace(site.path, site.line).second);
    }
    // Every call of the common log macros is a listed site; lines of a
    // #define are not sites.
    const std::regex call(R"(\b(FMM_LOG|FMM_ERR|FMM_WARN|FMM_INFO|FMM_DEBUG|FMM_ALERT|)"
                          R"(FMM_CRIT|FMM_EVENT)\s*\(|\bFMM_MSG_HERE\b)");
    const std::regex define(R"(^\s*#\s*define\b)");
    size_t calls = 0;
    for (const std::string &rel : module_files()) {
        std::ifstream in(fs::path(NCX_SOURCE_DIR) / rel);
        std::string s;
        bool continued = false;
        for (unsigned line = 1; std::getline(in, s); line++) {
            bool in_define =
                continued || (s.find('#') != std::string::npos && std::regex_search(s, define));
            // A #define goes on as long as its lines end in a backslash, so the state is carried
            // to the next line. The plain search for "FMM_" comes before the regex to spare it for
            // the lines that cannot match.
            continued = in_define && !s.empty() && s.back() == '\\';
            if (in_define || s.find("FMM_") == std::string::npos || !std::regex_search(s, call))
                continue;
            calls++;
            EXPECT_TRUE(listed.count({rel, line})) << rel << ":" << line << ": " << s;
        }
    }
    // Without this the test would pass even if the pattern or the directories matched nothing at
    // all.
    EXPECT_GT(calls, 0u);
}

TEST(MessageNumbers, LoggedCodesLeadBackToTheirSites)
{
    plat::log_capture cap;
    ASSERT_EQ(ncx_test::insmod_common({"mod_list=di"}), 0);
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
    // Sites in different files whose numbers were once their bare lines.
    const struct {
        const char *text;
        const char *file;
        const char *site;
    } rows[] = {
        {"INFO. Loading ncxinit driver", "drivers/busif/busif.cc", "INFO. Loading %s driver"},
        {"Driver init: loading submodule ncxdebug", "module/src/ncx_stack.cc",
         "Driver init: loading submodule"},
        {"INFO. Unloading ncxinit driver.", "drivers/busif/busif.cc", "INFO. Unloading %s"},
    };
    std::regex code_re(R"(\[([0-9a-f]{16}):.\] )");
    std::set<unsigned> numbers;
    std::map<unsigned, msg_site> sites = msg_sites();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        std::string found;
        for (const std::string &t : cap.texts())
            if (t.find(r.text) != std::string::npos) found = t;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(found, m, code_re)) << found;
        // The number is bits 16 to 31 of the code: 3400000456781203 shifted right by 16 and masked
        // gives 0x5678.
        unsigned number = (unsigned)(std::stoull(m[1].str(), nullptr, 16) >> 16) & 0xffffu;
        EXPECT_TRUE(numbers.insert(number).second);
        auto site = sites.find(number);
        ASSERT_NE(site, sites.end()) << number;
        EXPECT_EQ(site->second.path, r.file);
        // The site's statement starts on its line or the one before.
        const std::string &path = site->second.path;
        unsigned line = site->second.line;
        std::string near = source_line(path, line - 1) + source_line(path, line);
        EXPECT_NE(near.find(r.site), std::string::npos) << near;
    }
}

TEST(MessageNumbers, OutsideTheModulesANumberIsTheLine)
{
    // This test file has no row in the table, so the number falls back to the line. Both macros
    // have to stay on one source line for the comparison to hold.
    EXPECT_EQ(FMM_MSG_HERE, (unsigned)__LINE__);
    static_assert(fmm_msg_same_file("../drivers/busif/gw.cc", "drivers/busif/gw.cc"));
    static_assert(fmm_msg_same_file("/x/drivers/busif/gw.cc", "drivers/busif/gw.cc"));
    static_assert(fmm_msg_same_file("drivers/busif/gw.cc", "drivers/busif/gw.cc"));
    // A longer path matches only where the listed path starts at a directory boundary. This one
    // ends in the same characters, but "v2_" stands before them, so the two driver trees are kept
    // apart. The last case has the same file name in another directory.
    static_assert(!fmm_msg_same_file("v2_drivers/busif/gw.cc", "drivers/busif/gw.cc"));
    static_assert(!fmm_msg_same_file("drivers/port/src/gw.cc", "drivers/busif/gw.cc"));
}

} // namespace
