// A third-generation card with its NOR layer up and the NOR simulator
// started on it, and the nodes opened through the platform's character
// devices as a user-space tool opens them.
#pragma once

#include <string>

#include "enor_fixture.h"
#include "nn.h"
#include "plat/chrdev.h"
#include "plat/cred.h"

namespace qsim_test
{
using namespace ncxv3;

// The card's partitions by number, as their nodes are named.
inline std::string node_name(int part, char drive = 'a')
{
    static const char *const names[12] = {
        "v2_image", "v2_secondary_image", "pecounts", "bb",    "dieid",
        "",         "serial_info",        "qformat",  "diags", "",
        "oem_info", "option_rom"};
    return std::string("ncxmgmt") + drive + "-" + names[part];
}

constexpr u64 diags_size = enor_test::leb; // partition 8: one LEB

class nor_nodes : public enor_test::enor_up
{
  protected:
    explicit nor_nodes(int ro_value = 1) : ro_(ro_value) {}
    void SetUp() override
    {
        enor_up::SetUp();
        ncxv3::ro = ro_;
        ASSERT_EQ(qsim_nor_init(), 0);
        started_ = true;
    }
    void TearDown() override
    {
        plat::chrdev_close_all();
        if (started_) qsim_nor_exit();
        ncxv3::ro = 1;
        enor_up::TearDown();
    }
    // A handle, or the open's negative errno.
    static int open_node(int part, fmode_t mode = FMODE_READ | FMODE_WRITE)
    {
        return plat::chrdev_open(node_name(part), mode);
    }
    static long erase(int h, s64 off, u64 len)
    {
        nn_erase_req req{off, len};
        plat::user_buffer ub(&req, sizeof(req));
        return plat::chrdev_ioctl(h, QSIM_NOR_IOC_ERASE, (unsigned long)&req);
    }
    static long option(int h, u32 value)
    {
        plat::user_buffer ub(&value, sizeof(value));
        return plat::chrdev_ioctl(h, QSIM_NOR_IOC_OPTION, (unsigned long)&value);
    }

    int ro_;
    bool started_ = false;
};
} // namespace qsim_test
