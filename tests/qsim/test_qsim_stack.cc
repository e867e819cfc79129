// Submodule `m` in the driver's stacks: its nodes come with the cards' NOR
// and go with the stack; the `ro` parameter reaches them.
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "ncxv3.h"
#include "plat/proc.h"
#include "qsim_fixture.h"

namespace
{
using namespace qsim_test;

bool has_chrdev(const std::string &name)
{
    for (const auto &d : plat::chrdev_list())
        if (d.name == name) return true;
    return false;
}

size_t node_count()
{
    size_t n = 0;
    for (const auto &d : plat::chrdev_list())
        n += d.name.rfind("ncxmgmt", 0) == 0;
    return n;
}

class stacks : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(ncx_test::insmod_common({"mod_list=di"}, &why), 0) << why;
    }
    void TearDown() override
    {
        plat::chrdev_close_all();
        plat::release_parks();
        if (plat::module_find("ncxv3")) {
            EXPECT_EQ(plat::module_remove("ncxv3"), 0);
        }
        ncxcard::host_remove_all();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
        EXPECT_EQ(node_count(), 0u);
    }
    // A card with only its NOR behind the registers, for the NOR-only stack.
    void add_nor_card()
    {
        std::string why;
        auto c = ncxcard::gen3_card::create({}, &why);
        ASSERT_TRUE(c) << why;
        ncxcard::gen3_nor_attach(*c);
        ASSERT_GE(ncxcard::host_add(std::move(c)), 0);
    }
    void add_full_card()
    {
        std::string why;
        auto c = ncxcard::gen3_assemble({}, &why);
        ASSERT_TRUE(c) << why;
        ASSERT_GE(ncxcard::host_add(std::move(c)), 0);
    }
    static int insmod(const std::vector<std::string> &args)
    {
        std::string why;
        int rc = plat::module_insert_builtin(&ncxv3::ncxv3_module_desc, args, &why);
        EXPECT_EQ(rc, 0) << why;
        return rc;
    }

    ncx_test::virtual_clock clock_;
};

// Card 2's partition 0 sits at minor 31; the nodes of all three cards come
// and go with the stack, and an open node keeps the module loaded.
TEST_F(stacks, NorOnlyStackGivesEveryCardItsNodes)
{
    for (int i = 0; i < 3; i++)
        add_nor_card();
    ASSERT_EQ(insmod({"mod_list=Em"}), 0);
    EXPECT_EQ(node_count(), 30u);
    int h = plat::chrdev_open(node_name(0, 'c'), FMODE_READ);
    ASSERT_GE(h, 0);
    nn_info_record r;
    {
        plat::user_buffer ub(&r, sizeof(r));
        ASSERT_EQ(plat::chrdev_ioctl(h, QSIM_NOR_IOC_INFO, (unsigned long)&r), 0);
    }
    EXPECT_EQ(r.gateway, 2u);
    EXPECT_EQ(r.partition, 0u);
    EXPECT_EQ(plat::module_remove("ncxv3"), -EBUSY);
    plat::chrdev_close(h);
    ASSERT_EQ(plat::module_remove("ncxv3"), 0);
    EXPECT_EQ(node_count(), 0u);
    EXPECT_EQ(ncxcommon::fmmdebug_name_to_ctrl("ncxmgmt-v3"), nullptr);
}

// A stack without `m` takes the nodes away under an open file, which then
// answers -ENODEV; it still keeps the module (its close runs the module's
// code) until it is closed.
TEST_F(stacks, StackWithoutTheNodesLeavesOpenFilesWithNone)
{
    add_full_card();
    ASSERT_EQ(insmod({"mod_list=pm"}), 0);
    int h = plat::chrdev_open(node_name(8), FMODE_READ);
    ASSERT_GE(h, 0);
    u8 buf[2];
    ASSERT_EQ(plat::chrdev_read(h, buf, 2), 2);
    ASSERT_EQ(plat::proc_write("ncxv3", "p\n"), 2);
    EXPECT_EQ(node_count(), 0u);
    EXPECT_EQ(plat::chrdev_read(h, buf, 2), -ENODEV);
    EXPECT_EQ(plat::chrdev_llseek(h, 0, 0), -ENODEV);
    EXPECT_EQ(plat::module_remove("ncxv3"), -EBUSY);
    ASSERT_EQ(plat::proc_write("ncxv3", "pm\n"), 3);
    EXPECT_EQ(plat::chrdev_read(h, buf, 2), -ENODEV);
    EXPECT_EQ(plat::chrdev_close(h), 0);
    EXPECT_EQ(plat::module_remove("ncxv3"), 0);
}

TEST_F(stacks, PortStacksCarryTheNodes)
{
    add_full_card();
    for (const char *list : {"pm", "pms", "pmsD"}) {
        SCOPED_TRACE(list);
        ASSERT_EQ(insmod({std::string("mod_list=") + list}), 0);
        EXPECT_TRUE(has_chrdev("ncxmgmta-qformat"));
        EXPECT_EQ(node_count(), 10u);
        ASSERT_EQ(plat::module_remove("ncxv3"), 0);
        EXPECT_EQ(node_count(), 0u);
    }
    ASSERT_EQ(insmod({"mod_list=p"}), 0);
    EXPECT_EQ(node_count(), 0u);
}

// `ro` at load: 1 keeps the format record read-only, 0 lets its option be
// set (and set back).
TEST_F(stacks, ReadOnlyParameter)
{
    add_nor_card();
    for (int ro : {1, 0}) {
        SCOPED_TRACE(ro);
        ASSERT_EQ(insmod({"mod_list=Em", "ro=" + std::to_string(ro)}), 0);
        int h = plat::chrdev_open(node_name(7), FMODE_READ | FMODE_WRITE);
        ASSERT_GE(h, 0);
        u32 v = 1;
        plat::user_buffer ub(&v, sizeof(v));
        EXPECT_EQ(plat::chrdev_ioctl(h, QSIM_NOR_IOC_OPTION, (unsigned long)&v), ro ? -ENOSYS : 0);
        plat::chrdev_close(h);
        ASSERT_EQ(plat::module_remove("ncxv3"), 0);
    }
}

} // namespace
