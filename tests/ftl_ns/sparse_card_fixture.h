// A sparse-map zone of the model card (fewer, larger map nodes), brought
// up ready on a small geometry, with its device and zone name.
#pragma once

#include <cstring>
#include <string>

#include "bd_card_fixture.h"
#include "btu_mtseg.h"
#include "qtree_sparse.h"

namespace ncx_test
{

class sparse_card : public bd_card
{
  protected:
    static void SetUpTestSuite() { SetUpSuiteWithEbPerSchan(64); }
    explicit sparse_card(u32 collapse = 0) : collapse_(collapse) {}

    void SetUp() override
    {
        hash_node_size = 65536;
        mtlog_collapse_enable = collapse_;
        ftl_zone::SetUp();
        ASSERT_EQ(format(request(4096, 0, 80)), 0);
        patch_sb([](ftl_superblock &sb) { sb.feature_flags |= FTL_FEAT_SPARSE; });
        {
            plat::module_scope s(mod_);
            ASSERT_EQ(fmm_module_init(), 0);
        }
        ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
        bd_ = zone_bdev(zp_);
        ASSERT_NE(bd_, nullptr);
        ASSERT_EQ(bd_->state, (u32)FMM_BDEV_READY);
        ASSERT_TRUE(qftl_drolm_sparse_enabled(bd_->fi));
        name_ = std::string("ncx") + zp_.name;
    }
    void TearDown() override
    {
        bd_card::TearDown();
        hash_node_size = saved_node_size_;
        mtlog_collapse_enable = saved_collapse_;
    }

    std::string name_;

  private:
    u32 collapse_;
    int saved_node_size_ = hash_node_size;
    u32 saved_collapse_ = mtlog_collapse_enable;
};

} // namespace ncx_test
