// Loads the common module (linked in, through the loader) for a test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ncxcommon.h"
#include "plat/proc.h"
#include "test_support.h"

namespace ncx_test
{
inline int insmod_common(const std::vector<std::string> &args = {}, std::string *why = nullptr)
{
    return plat::module_insert_builtin(&ncxcommon::ncxcommon_module_desc, args, why);
}

inline std::string proc_text(const std::string &path)
{
    std::string out;
    int err = plat::proc_read(path, &out);
    return err ? "error " + std::to_string(err) : out;
}

// The common module loaded with `mod_list` for each test, on the manual clock.
class common_module : public ::testing::Test
{
  protected:
    explicit common_module(const char *stack = "d") : stack_(stack) {}
    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(insmod_common({std::string("mod_list=") + stack_}, &why), 0) << why;
    }
    void TearDown() override { EXPECT_EQ(plat::module_remove("ncxcommon"), 0); }

    manual_clock clock_;

  private:
    const char *stack_;
};
} // namespace ncx_test
