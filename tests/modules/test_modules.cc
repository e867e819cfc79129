// Both driver modules in one program: each with its own stack, /proc entry
// and state, loaded and unloaded in either order beside the other.
#include <string>
#include <vector>

#include "common_fixture.h"
#include "ncxv2.h"
#include "ncxv3.h"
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
    } rows[] = {
        {nullptr, 0, full_stack},
        {"pmsD", 0, full_stack},
        {"", 0, "Type: Module\n\n-------\n"},
        {"Em", 0, "Type: Module\nEm\n-------\nenor\nncxmgmt\n"},
        {"Ep", -22, nullptr},
        {"pmsDpmsDpmsDpmsD", -22, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.mod_list ? r.mod_list : "(absent)");
        std::vector<std::string> args;
        if (r.mod_list) args.push_back(std::string("mod_list=") + r.mod_list);
        std::string why;
        EXPECT_EQ(plat::module_insert_builtin(&ncxv2::ncxv2_module_desc, args, &why), r.rc) << why;
        if (!r.proc) {
            EXPECT_EQ(plat::module_find("ncxv2"), nullptr);
            continue;
        }
        EXPECT_EQ(proc_text("ncxv2"), r.proc);
        EXPECT_EQ(plat::module_remove("ncxv2"), 0);
    }
}

} // namespace
