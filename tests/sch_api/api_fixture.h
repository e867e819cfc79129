// A drive brought up by the module on a one-controller model card, for the
// superbuffer interface's tests: its zone 0 and pool.
#pragma once

#include <memory>
#include <string>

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

// The same drive, brought up once for the whole suite: for cases that only
// read it or put back what they change (a bring-up is most of what a case
// costs under the sanitizers).
class sch_api_shared : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        clock_ = std::make_unique<virtual_clock>();
        test_ftl::reset();
        std::string why;
        ASSERT_EQ(insmod_common({"mod_list=di"}, &why), 0) << why;
        auto c = ncxcard::gen3_assemble(suite_card_, &why);
        ASSERT_TRUE(c) << why;
        ASSERT_EQ(ncxcard::host_add(std::move(c)), 0);
        ncxv3::eb_per_schan = suite_eb_per_schan_;
        const int rc =
            plat::module_insert_builtin(&ncxv3::ncxv3_module_desc, {"mod_list=pms"}, &why);
        ncxv3::eb_per_schan = 0;
        ASSERT_EQ(rc, 0) << why;
    }

    // The suite's zone cut to `eb` erase blocks a subchannel.
    static void SetUpSuiteWithEbPerSchan(u64 eb)
    {
        suite_eb_per_schan_ = eb;
        SetUpTestSuite();
        suite_eb_per_schan_ = 0;
    }

    // The suite on the card's test geometry: 256 KB erase blocks (4 MB
    // segments), 64 erase blocks a subchannel.
    static void SetUpSmallGeometrySuite()
    {
        suite_card_.dbid = 0x06000000;
        suite_card_.eb_pages = 32;
        SetUpSuiteWithEbPerSchan(64);
        suite_card_ = {};
    }

    static void TearDownTestSuite()
    {
        plat::release_parks();
        if (plat::module_find("ncxv3")) {
            EXPECT_EQ(plat::module_remove("ncxv3"), 0);
        }
        ncxcard::host_remove_all();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
        plat::fault_clear();
        test_ftl::reset();
        clock_.reset();
    }

    void SetUp() override
    {
        dev_ = initialised_dev_instances[0];
        ASSERT_NE(dev_, nullptr);
        zone_ = dev_->zones[0];
        ASSERT_NE(zone_, nullptr);
        pool_ = dev_->sb_pool;
    }

    static inline std::unique_ptr<virtual_clock> clock_;
    // Erase blocks per subchannel of the suite's zone (0: the card's).
    static inline u64 suite_eb_per_schan_ = 0;
    // The suite's card (a test geometry, card/README.md); the default card
    // unless a suite sets it before the bring-up.
    static inline ncxcard::gen3_config suite_card_{};
    dev_instance *dev_ = nullptr;
    zone_desc *zone_ = nullptr;
    common_sb *pool_ = nullptr;
};

} // namespace ncx_test
