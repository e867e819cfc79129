// A suite whose cases share one drive of the model card, brought up once on
// the virtual clock (a bring-up is most of what a case would cost).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "data_ftl.h"
#include "test_support.h"

namespace ncx_test
{

class drive_suite : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        clock_ = std::make_unique<virtual_clock>();
        std::string why;
        drive_ = data_drive::up(&why);
        ASSERT_TRUE(drive_) << why;
    }
    static void TearDownTestSuite()
    {
        drive_.reset();
        clock_.reset();
    }

    static inline std::unique_ptr<virtual_clock> clock_;
    static inline std::unique_ptr<data_drive> drive_;
};

} // namespace ncx_test
