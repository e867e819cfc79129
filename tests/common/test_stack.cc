// The submodule stack: the common module's own, and the framework with the
// larger table and limits a driver uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common_fixture.h"
#include "fmm_debug.h"
#include "ncx_stack.h"
#include "plat/cred.h"
#include "plat/proc.h"

using ncx_test::insmod_common;
using ncx_test::proc_text;

namespace
{

// Index of the first captured line containing `needle`, or -1.
int line_of(const plat::log_capture &cap, const std::string &needle)
{
    // Callers compare the returned indexes to prove the order of log lines. A missing line gives
    // -1, which sorts before any match, so the earliest line of a chain needs its own check
    // against 0.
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

TEST(CommonStack, DefaultLoadsDebugThenBusAndListsThem)
{
    plat::log_capture cap;
    ASSERT_EQ(insmod_common(), 0);
    EXPECT_EQ(proc_text("ncxcommon"), "Type: Module\ndi\n-------\nncxdebug\nncxinit\n");
    int d = line_of(cap, "Driver init: loading submodule ncxdebug");
    int i = line_of(cap, "Driver init: loading submodule ncxinit");
    // Fatal on failure because d indexes the captured lines below. With d at 0 or more, i > d also
    // proves that the second line was found.
    ASSERT_GE(d, 0);
    EXPECT_GT(i, d);
    plat::log_line first = cap.lines()[(size_t)d];
    EXPECT_EQ(first.level, 3);
    // MatchesRegex must match the whole text, so this pins the prefix, the 16 hex digits of the
    // message code and the severity letter, with nothing after the submodule name.
    EXPECT_THAT(first.text,
                ::testing::MatchesRegex(
                    "NCX: \\[[0-9a-f]{16}:I\\] Driver init: loading submodule ncxdebug"));

    // A second capture, so the indexes below count from the start of the unload and the load's
    // lines cannot match.
    plat::log_capture down;
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
    int ui = line_of(down, "Driver shutdown: unloading submodule ncxinit");
    int ud = line_of(down, "Driver shutdown: unloading submodule ncxdebug");
    int all = line_of(down, "Driver shutdown: unloaded all submodules");
    // This one check against 0 carries the two after it: each later index must be greater than the
    // one before, so a missing line fails too.
    EXPECT_GE(ui, 0);
    EXPECT_GT(ud, ui);
    EXPECT_GT(all, ud);
    EXPECT_FALSE(proc_exists("ncxcommon"));
}

TEST(CommonStack, AcceptedAndRefusedStackStrings)
{
    // Strings refused for their content log the invalid-string line; "dididi" is refused without
    // it, as the 16-letter string is in the driver-sized table further down. proc is null where
    // the load fails, since no entry exists to read.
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
        // The complaint must be the first line captured, so nothing else is logged ahead of the
        // refusal.
        if (r.invalid_line) {
            EXPECT_EQ(cap.lines()[0].level, 6);
        }
        if (r.result == 0) {
            EXPECT_EQ(proc_text("ncxcommon"), r.proc);
            ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
        } else {
            // A refused string is turned away before any submodule starts: there is no load line,
            // and so nothing to unload.
            EXPECT_EQ(cap.count("Driver init"), 0u);
            EXPECT_FALSE(proc_exists("ncxcommon"));
        }
    }
}

TEST(CommonStack, FailingBusInterfaceUnloadsDebugAgain)
{
    // The bus interface cannot register its feature when the name is taken.
    ncxcommon::debugctrl *squatter = nullptr;
    // Takes the feature name "bus" before the module loads, so debug comes up and the bus
    // interface after it fails. That leaves one loaded submodule to unwind.
    ASSERT_EQ(ncxcommon::fmmdebug_register_impl("bus", 1, 3, 0, &squatter, FMM_REVISION, nullptr),
              0);
    plat::log_capture cap;
    EXPECT_EQ(insmod_common(), -EINVAL);
    EXPECT_GE(line_of(cap, "Driver init: submodule load failed, submodule ncxinit, error -22"), 0);
    // Relies on the check above having found the failure line; the unload of debug must come after
    // it.
    EXPECT_GT(line_of(cap, "Driver shutdown: unloading submodule ncxdebug"),
              line_of(cap, "submodule load failed"));
    EXPECT_FALSE(proc_exists("ncxcommon"));
    EXPECT_EQ(ncxcommon::fmmdebug_name_to_ctrl("debug"), nullptr);
    // Gives the name back, or later loads in this process would fail in the same way.
    EXPECT_EQ(ncxcommon::fmmdebug_unregister(squatter), 0);
}

TEST(CommonStack, DebugLayerFailuresUndoWhatWasSetUp)
{
    // Two points inside the debug submodule's own start: creating the timer thread and setting up
    // the allocator. Both report -12, which is -ENOMEM, and must undo what debug had already set
    // up.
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
        // Disarmed before the checks, so that neither the next row nor the final load meets this
        // fault.
        plat::fault_clear();
        EXPECT_TRUE(cap.contains(r.line));
        EXPECT_TRUE(
            cap.contains("Driver init: submodule load failed, submodule ncxdebug, error -12"));
        // The debug feature must be unregistered again and no allocation reported as left over,
        // although the submodule failed partway through its own start.
        EXPECT_EQ(ncxcommon::fmmdebug_name_to_ctrl("debug"), nullptr);
        EXPECT_FALSE(cap.contains("still allocated"));
    }
    // Nothing was left behind: a normal load works.
    ASSERT_EQ(insmod_common(), 0);
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
}

TEST(CommonStack, WritingTheProcEntryReloadsTheStack)
{
    ASSERT_EQ(insmod_common(), 0);
    plat::log_capture cap;
    // A successful write returns the number of bytes consumed, newline included: "di" and the
    // newline make 3.
    EXPECT_EQ(plat::proc_write("ncxcommon", "di\n"), 3);
    int ui = line_of(cap, "unloading submodule ncxinit");
    int ud = line_of(cap, "unloading submodule ncxdebug");
    int ld = line_of(cap, "Driver init: loading submodule ncxdebug");
    int li = line_of(cap, "Driver init: loading submodule ncxinit");
    // The running stack comes down in reverse before the new one goes up, even when both are the
    // same string. ui is checked against 0 and the chain of comparisons covers the other three.
    ASSERT_GE(ui, 0);
    EXPECT_LT(ui, ud);
    EXPECT_LT(ud, ld);
    EXPECT_LT(ld, li);
    EXPECT_EQ(proc_text("ncxcommon"), "Type: Module\ndi\n-------\nncxdebug\nncxinit\n");

    // Refused strings leave the running stack alone.
    plat::log_capture refused;
    EXPECT_EQ(plat::proc_write("ncxcommon", "id\n"), -EINVAL);
    // The logged string has lost its newline, so the input is trimmed before it is compared with
    // the accepted stacks.
    EXPECT_TRUE(refused.contains("NCX: Invalid Module Stack String \"id\""));
    EXPECT_EQ(plat::proc_write("ncxcommon", "d i d i"), -EINVAL); // seven bytes
    // No load or unload line at all: validation comes before the teardown, which is why a bad
    // string costs the running stack nothing.
    EXPECT_EQ(refused.count("Driver"), 0u);
    EXPECT_EQ(proc_text("ncxcommon"), "Type: Module\ndi\n-------\nncxdebug\nncxinit\n");

    EXPECT_EQ(plat::proc_write("ncxcommon", "d"), 1);
    EXPECT_EQ(proc_text("ncxcommon"), "Type: Module\nd\n-------\nncxdebug\n");
    // The shorter stack really dropped the bus interface; its feature is gone, not just its line
    // in the proc text.
    EXPECT_EQ(ncxcommon::fmmdebug_name_to_ctrl("bus"), nullptr);
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
}

TEST(CommonStack, OnlyTheAdministratorReloadsTheStack)
{
    ASSERT_EQ(insmod_common(), 0);
    const std::string before = proc_text("ncxcommon");
    // An ordinary user is stopped by the entry's mode with -EACCES. CAP_DAC_OVERRIDE gets this one
    // past the mode, so the -EPERM it receives shows a separate privilege check in the write path.
    struct cred past_modes = plat::user_cred(1000, 1000); // opens what the mode refuses
    past_modes.cap_effective = 1ull << CAP_DAC_OVERRIDE;
    struct {
        struct cred who;
        long want;
    } rows[] = {{plat::user_cred(1000, 1000), -EACCES}, {past_modes, -EPERM}};
    for (const auto &r : rows) {
        // Scoped to the loop body, so the removal after the loop runs with the test's own
        // credentials again.
        plat::cred_scope as(r.who);
        plat::log_capture cap;
        EXPECT_EQ(plat::proc_write("ncxcommon", "d\n"), r.want);
        EXPECT_EQ(cap.count("unloading submodule"), 0u);
        EXPECT_EQ(proc_text("ncxcommon"), before); // reading stays open
    }
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
}

TEST(CommonStack, NoReloadWhileAModuleNeedsIt)
{
    // The same string that ncxcommon provides, as the shared object test below checks. Inserting
    // this module therefore binds it to ncxcommon and counts as a use.
    static const char *const needs[] = {"com.vmware.ncx 9.2.2.0", nullptr};
    static plat_module *user_self;
    static const plat_module_desc user = {
        "ncxuser",           nullptr, nullptr, nullptr, 0, nullptr, needs, &user_self, "1", "test",
        "bound to ncxcommon"};
    ASSERT_EQ(insmod_common(), 0);
    ASSERT_EQ(plat::module_insert_builtin(&user, {}), 0);
    // A reload would pull the submodules from under the dependent module, so it is refused as busy
    // and the stack stays as it was. The same write succeeds once ncxuser is removed.
    EXPECT_EQ(plat::proc_write("ncxcommon", "di\n"), -EBUSY);
    EXPECT_EQ(proc_text("ncxcommon"), "Type: Module\ndi\n-------\nncxdebug\nncxinit\n");
    ASSERT_EQ(plat::module_remove("ncxuser"), 0);
    EXPECT_EQ(plat::proc_write("ncxcommon", "di\n"), 3);
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
}

TEST(CommonStack, ConcurrentProcWritesAreSerialised)
{
    ASSERT_EQ(insmod_common(), 0);
    std::atomic<int> bad{0};
    // Forty reloads from two threads. Without serialisation one could meet the other's
    // half-unloaded stack and return something other than 3; failures are counted here and checked
    // once after the joins.
    auto writer = [&] {
        for (int i = 0; i < 20; i++)
            if (plat::proc_write("ncxcommon", "di\n") != 3) bad++;
    };
    std::thread a(writer), b(writer);
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(proc_text("ncxcommon"), "Type: Module\ndi\n-------\nncxdebug\nncxinit\n");
    std::string dir(256, '\0');
    // Cut to the length returned, so the comparison is exact: one bus and one debug entry, with no
    // duplicate or leftover from the reloads.
    dir.resize(ncxcommon::fmmdebug_dir(dir.data(), (int)dir.size()));
    EXPECT_EQ(dir, "bus\ndebug\n");
    ASSERT_EQ(plat::module_remove("ncxcommon"), 0);
}

TEST(CommonStack, SharedObjectLoadsAndUnloads)
{
    std::string why;
    // Loads the module by name through the loader instead of the insmod_common helper used above;
    // why receives the reason for a failure.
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
// Guards calls, which record appends to and take_calls empties. Callers do not take it themselves.
std::mutex mu;
std::vector<std::string> calls;
// Letter of the submodule whose init should fail; 0 matches no row, so they all succeed.
char failing = 0;
// The module's identity, shared by address between the loader's descriptor and the stack. The last
// test starts the stack without the loader to see what happens when it is not set.
plat_module *self;
char *mod_list;

void record(const std::string &s)
{
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(s);
}

template <char L> int row_init()
{
    // Recorded before the result is decided, so a failing init still leaves its "+" entry in the
    // log.
    record(std::string("+") + L);
    return failing == L ? -EIO : 0;
}
template <char L> void row_exit()
{
    record(std::string("-") + L);
}

// The table maps a letter to its init and exit. Load order comes from the stack string, not from
// here: "Em" starts E before m although m stands earlier in the table.
ncx_module::ncx_stack_entry rows[] = {
    {"ncxport", row_init<'p'>, row_exit<'p'>, 'p', 0},
    {"ncxmgmt", row_init<'m'>, row_exit<'m'>, 'm', 0},
    {"ncxsch", row_init<'s'>, row_exit<'s'>, 's', 0},
    {"ncxdrive", row_init<'D'>, row_exit<'D'>, 'D', 0},
    {"enor", row_init<'E'>, row_exit<'E'>, 'E', 0},
};
// Strings must match one of these whole. Having the letters in the table is not enough: "D" and
// "pmD" are refused, while the empty string is a valid stack with nothing loaded.
const char *const valid[] = {"", "p", "pm", "pms", "pmsD", "E", "Em"};
// 15 is the length limit, so a 16-letter string is refused before it is looked up. "pmsD" is the
// stack used when no parameter is given, and "stacktest" names the proc entry.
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
    // Hands over the log and leaves it empty, so a check sees just the calls made since the
    // previous one.
    return std::exchange(calls, {});
}
} // namespace fw

class DriverStack : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fw::failing = 0;
        // Drops what an earlier test left in the shared log.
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

TEST_F(DriverStack, FailingSubmoduleUnloadsTheOthersInReverse)
{
    fw::failing = 's';
    plat::log_capture cap;
    EXPECT_EQ(plat::module_insert_builtin(&fw::desc, {}), -EIO);
    // s shows its attempt but has no "-s": a submodule whose init failed is not exited, and the
    // two loaded before it are exited in reverse.
    EXPECT_EQ(fw::take_calls(), (calls_t{"+p", "+m", "+s", "-m", "-p"}));
    EXPECT_TRUE(cap.contains("Driver init: submodule load failed, submodule ncxsch, error -5"));
    EXPECT_FALSE(proc_exists("stacktest"));
}

TEST_F(DriverStack, LimitsAndRefusedStrings)
{
    plat::log_capture cap;
    // Sixteen letters, one over the limit. The refusal comes without the invalid-string line,
    // unlike the three short strings below.
    EXPECT_EQ(plat::module_insert_builtin(&fw::desc, {"mod_list=pmsDpmsDpmsDpmsD"}), -EINVAL);
    EXPECT_EQ(cap.count("Invalid Module Stack String"), 0u);
    for (const char *s : {"p,m", "D", "pmD"}) {
        EXPECT_EQ(plat::module_insert_builtin(&fw::desc, {std::string("mod_list=") + s}), -EINVAL);
        EXPECT_TRUE(cap.contains(std::string("Invalid Module Stack String \"") + s + "\""));
    }
    EXPECT_TRUE(fw::take_calls().empty());
}

TEST_F(DriverStack, WriteReplacesTheStack)
{
    ASSERT_EQ(plat::module_insert_builtin(&fw::desc, {}), 0);
    fw::take_calls();
    EXPECT_EQ(plat::proc_write("stacktest", "Em\n"), 3);
    // The whole old stack goes before any of the new one starts. m is in both stacks and is still
    // exited and started again, not carried over.
    EXPECT_EQ(fw::take_calls(), (calls_t{"-D", "-s", "-m", "-p", "+E", "+m"}));
    EXPECT_EQ(proc_text("stacktest"), "Type: Module\nEm\n-------\nenor\nncxmgmt\n");
    EXPECT_EQ(plat::proc_write("stacktest", "pmsDpmsDpmsDpmsD"), -EINVAL);

    // A failing write leaves nothing loaded.
    fw::failing = 's';
    EXPECT_EQ(plat::proc_write("stacktest", "pms"), -EIO);
    // By the time s fails, E and m are already unloaded, so there is no old stack to return to. p
    // and m are taken down again and the entry remains with an empty stack.
    EXPECT_EQ(fw::take_calls(), (calls_t{"-m", "-E", "+p", "+m", "+s", "-m", "-p"}));
    EXPECT_EQ(proc_text("stacktest"), "Type: Module\n\n-------\n");
    ASSERT_EQ(plat::module_remove("stacktest"), 0);
    // Removing the module with an empty stack runs no exit a second time.
    EXPECT_TRUE(fw::take_calls().empty());
}

TEST_F(DriverStack, ReadWithoutModuleIdentityFails)
{
    // Started without the loader: no identity to hold a use count on.
    ASSERT_EQ(fw::init(), 0);
    plat::log_capture cap;
    std::string out;
    // Both handlers take a hold on the module before they do anything else that shows; without an
    // identity they fail with -ENOENT and log it.
    EXPECT_EQ(plat::proc_read("stacktest", &out), -ENOENT);
    EXPECT_EQ(plat::proc_write("stacktest", "p"), -ENOENT);
    EXPECT_TRUE(cap.contains("read() : /proc/ncx: try module get failed"));
    EXPECT_TRUE(cap.contains("write() : /proc/ncx: try module get failed"));
    // Started by hand, so it must be stopped by hand; the loader knows nothing of this instance.
    fw::exit();
}

} // namespace
