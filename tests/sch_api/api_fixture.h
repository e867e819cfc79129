// A drive brought up by the module on a one-controller model card, for the
// superbuffer interface's tests: its zone 0 and pool.
#pragma once

#include "pd_hw_hal.h"
#include "sb_mgmt.h"
#include "sch_fixture.h"
#include "sch_services.h"

namespace ncx_test
{

class sch_api : public sch_stack
{
  protected:
    void SetUp() override
    {
        sch_stack::SetUp();
        ASSERT_EQ(add_card(), 0);
        std::string why;
        ASSERT_EQ(load(&why), 0) << why;
        dev_ = initialised_dev_instances[0];
        ASSERT_NE(dev_, nullptr);
        zone_ = dev_->zones[0];
        ASSERT_NE(zone_, nullptr);
        pool_ = dev_->sb_pool;
    }

    dev_instance *dev_ = nullptr;
    zone_desc *zone_ = nullptr;
    common_sb *pool_ = nullptr;
};

} // namespace ncx_test
