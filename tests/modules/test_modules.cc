// Both driver modules in one program: each with its own stack, /proc entry
// and state, loaded and unloaded in either order beside the other.
#include <string>
#include <vector>

#include "common_fixture.h"
#include "ncxv2.h"
#include "ncxv3.h"
#include "plat/fault.h"
#include "plat/module.h"

namespace
{
using ncx_test::proc_text;

const char *const full_stack = "Type: Module\npmsD\n-------\nncxport\nncxmgmt\nncxsch\nncxdrive\n";

int insmod(const plat_module_desc *desc, const std::vector<std::string> &args = {})
{
    std::string why;
    int rc = plat::module_insert_builtin(desc, args, &why);
    EXPECT_EQ(rc, 0) << why;
    return rc;
}

class two_drivers : public ncx_test::common_module
{
  protected:
    two_drivers() : common_module("di") {}
    void TearDown() override
    {
        for (const char *m : {"ncxv2", "ncxv3"}) {
            if (plat::module_find(m)) {
                EXPECT_EQ(plat::module_remove(m), 0) << m;
            }
        }
        common_module::TearDown();
    }
};

TEST_F(two_drivers, each_stack_is_its_own)
{
    ASSERT_EQ(insmod(&ncxv3::ncxv3_module_desc), 0);
    ASSERT_EQ(insmod(&ncxv2::ncxv2_module_desc), 0);
    EXPECT_EQ(proc_text("ncxv3"), full_stack);
    EXPECT_EQ(proc_text("ncxv2"), full_stack);

    // Reloading one driver's stack leaves the other's as it was.
    EXPECT_GT(plat::proc_write("ncxv2", "E"), 0);
    EXPECT_EQ(proc_text("ncxv2"), "Type: Module\nE\n-------\nenor\n");
    EXPECT_EQ(proc_text("ncxv3"), full_stack);

    // The first loaded goes first; the other stays whole.
    ASSERT_EQ(plat::module_remove("ncxv3"), 0);
    EXPECT_EQ(proc_text("ncxv3"), "error -2");
    EXPECT_EQ(proc_text("ncxv2"), "Type: Module\nE\n-------\nenor\n");
    ASSERT_EQ(plat::module_remove("ncxv2"), 0);
    EXPECT_EQ(proc_text("ncxv2"), "error -2");

    // And in the other order, again in the same program.
    ASSERT_EQ(insmod(&ncxv2::ncxv2_module_desc), 0);
    ASSERT_EQ(insmod(&ncxv3::ncxv3_module_desc, {"mod_list=p"}), 0);
    EXPECT_EQ(proc_text("ncxv2"), full_stack);
    EXPECT_EQ(proc_text("ncxv3"), "Type: Module\np\n-------\nncxport\n");
}

// The second generation's stack strings.
TEST_F(two_drivers, ncxv2_stack_strings)
{
    struct row {
        const char *mod_list; // null: not given
        int rc;
        const char *proc;
        bool invalid_line; // the severity-6 line naming the string
    } rows[] = {
        {nullptr, 0, full_stack, false},
        {"pmsD", 0, full_stack, false},
        {"", 0, "Type: Module\n\n-------\n", false},
        {"Em", 0, "Type: Module\nEm\n-------\nenor\nncxmgmt\n", false},
        {"Ep", -22, nullptr, true},
        // Too long: refused before any comparison, without a line.
        {"pmsDpmsDpmsDpmsD", -22, nullptr, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.mod_list ? r.mod_list : "(absent)");
        std::vector<std::string> args;
        if (r.mod_list) args.push_back(std::string("mod_list=") + r.mod_list);
        std::string why;
        plat::log_capture cap;
        EXPECT_EQ(plat::module_insert_builtin(&ncxv2::ncxv2_module_desc, args, &why), r.rc) << why;
        EXPECT_EQ(cap.count("Invalid Module Stack String"), r.invalid_line ? 1u : 0u);
        if (r.invalid_line) {
            EXPECT_TRUE(cap.contains(std::string("NCX: Invalid Module Stack String \"") +
                                     r.mod_list + "\""));
        }
        if (!r.proc) {
            EXPECT_EQ(plat::module_find("ncxv2"), nullptr);
            continue;
        }
        EXPECT_EQ(proc_text("ncxv2"), r.proc);
        EXPECT_EQ(plat::module_remove("ncxv2"), 0);
    }
}

// A submodule that fails to load: the ones loaded before it are unloaded,
// last first, the ones after it never start, and its error is the module's.
TEST_F(two_drivers, ncxv2_failing_submodule_unwinds)
{
    plat::fault_arm("mempool_alloc"); // the management nodes' table
    plat::log_capture cap;
    std::string why;
    EXPECT_EQ(plat::module_insert_builtin(&ncxv2::ncxv2_module_desc, {}, &why), -ENOMEM);
    plat::fault_clear();
    auto texts = cap.texts();
    auto at = [&](const char *needle) {
        for (size_t i = 0; i < texts.size(); i++)
            if (texts[i].find(needle) != std::string::npos) return (int)i;
        return -1;
    };
    const int failed = at("Driver init: submodule load failed, submodule ncxmgmt, error -12");
    const int p_out = at("Driver shutdown: unloading submodule ncxport");
    EXPECT_GE(failed, 0);
    EXPECT_GT(p_out, failed);
    EXPECT_EQ(at("unloading submodule ncxmgmt"), -1);
    EXPECT_EQ(at("loading submodule ncxsch"), -1);
    EXPECT_EQ(plat::module_find("ncxv2"), nullptr);
    EXPECT_EQ(proc_text("ncxv2"), "error -2");
}

} // namespace
