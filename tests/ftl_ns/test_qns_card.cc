// Namespaces of a sparse-map zone of the model card kept in namespace 0:
// created on a ready device, found again after the device went limited
// and came back up, with their ranges and owner.
#include "btu_ha.h"
#include "btu_mtseg.h"
#include "btu_ns.h"
#include "qns.h"
#include "qtree_sparse.h"
#include "sparse_card_fixture.h"

namespace ncx_test
{
namespace
{

// With the log's collapse: the map's units here span several write
// blocks, also the fillers its cycles write.
class qns_card : public sparse_card
{
  protected:
    qns_card() : sparse_card(1) {}
};

TEST_F(qns_card, namespaces_persist_across_a_way_down_and_up)
{
    qns_device *d = qns_find_device(bd_);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->highest_nsid, 0u);
    EXPECT_EQ(d->max_namespaces, 1024u);
    EXPECT_EQ(show(&d->reg), "NSID\tNAME\tSTATES\tOWNER\tDRTCAP\tTOTCAP\tKRNUM\tSIZE\n");
    const kr_record krs[2] = {{0, (1 << 20) - 1}, {1 << 20, (2 << 20) - 1}};
    qns_create_args a{name_.c_str(), "alpha", 8 << 20, 16 << 20, 4 << 20, 1, "t", 2, krs, 0, 0};
    u32 id = 0;
    ASSERT_EQ(qns_ctrl_create(&a, &id), 0);
    EXPECT_EQ(id, 1u);
    a.ns_name = "betamax";
    a.kr_count = 0;
    ASSERT_EQ(qns_ctrl_create(&a, &id), 0);
    EXPECT_EQ(id, 2u);
    ASSERT_EQ(qns_save_ns_owner(bd_, 1, QNS_OWNER_TAZO), 0);
    ASSERT_EQ(qns_save_ns_owner(bd_, 2, QNS_OWNER_PLENX), 0);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(mgmt(FTL_MGMT_OP_DOWN), 0);
        EXPECT_EQ(qns_find_device(bd_), nullptr);
        ASSERT_EQ(mgmt(FTL_MGMT_OP_UP), 0);
        d = qns_find_device(bd_);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->highest_nsid, 2u);
        EXPECT_EQ(d->ns_count, 2u);
        ftl_instance *fi = bd_->fi;
        EXPECT_TRUE(is_ns_valid(fi, 1));
        EXPECT_TRUE(is_ns_valid(fi, 2));
        EXPECT_EQ(btu_ns_get_kr_num(fi, 1), 2u);
        EXPECT_EQ(btu_ns_table(fi)->entries[1].flags & NS_F_TAZO, NS_F_TAZO);
        EXPECT_EQ(btu_ns_table(fi)->entries[2].flags & NS_F_PLENX, NS_F_PLENX);
        const std::string info = show(&d->reg);
        EXPECT_NE(info.find("1\talpha\t3/0/1/0\t2\t4MiB\t16MiB\t2\t8MiB\n"), std::string::npos)
            << info;
        EXPECT_NE(info.find("2\tbetama\t3/0/1/0\t3\t"), std::string::npos) << info;
    }
    // The scratch buffers of the HA markers come with the full instance.
    ha_buf *b = btu_alloc_ha_buf(bd_->fi);
    ASSERT_NE(b, nullptr);
    btu_deallocate_ha_buf(bd_->fi, b);
    u32 size = 0;
    ASSERT_EQ(ha_get_marker_size(bd_, &size), 0);
    std::vector<u8> m(size);
    ASSERT_EQ(ha_get_current_marker(bd_, m.data()), 0);
    EXPECT_TRUE(btu_marker_valid(bd_->fi, m.data()));
}

} // namespace
} // namespace ncx_test
