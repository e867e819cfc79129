// A die of the model card fails while a zone's instance is up: the report the
// bad-block unit's timer makes through the scheduler reaches the instance
// through the drive stand-in and takes the column out of service.
#include "card/gen3.h"
#include "card/host.h"
#include "fmm_dev.h"
#include "fmm_ioctl.h"
#include "ftl_mgmt_req.h"
#include "ncxv3.h"
#include "plat/uaccess.h"
#include "sch_init.h"
#include "zone_fixture.h"

namespace ncx_test
{
namespace
{

class die_card : public ftl_zone
{
  protected:
    void SetUp() override
    {
        ftl_zone::SetUp();
        plat::module_scope s(mod_);
        ASSERT_EQ(ncxv3::fmm_module_init(), 0);
        card_ = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(0));
        ASSERT_NE(card_, nullptr);
    }
    void TearDown() override
    {
        {
            plat::module_scope s(mod_);
            ncxv3::fmm_module_exit();
        }
        if (card_ && card_->nand())
            for (u32 d = 0; d < card_->nand()->geometry().dies; d++)
                card_->nand()->set_die_dead(d, false);
        ftl_zone::TearDown();
    }

    int mgmt(u32 op)
    {
        ncxv3::ftl_mgmt_request r{};
        r.version = FTL_MGMT_VERSION;
        strncpy(r.zone, zp_.name, sizeof(r.zone) - 1);
        r.op = op;
        // Spare enough for a failed column: the die pass retires it in
        // every free segment of the pool, and how many are free depends on
        // how far the erase thread got (a small spare runs out on a slow
        // machine and the instance goes read-only, as it should).
        r.prepare = request(4096, 0, 40);
        plat::user_buffer ub(&r, sizeof(r));
        fmm_mgmt_req req{FMM_REQ_VERSION, FMM_MGMT_FTL, (u64)(uintptr_t)&r, sizeof(r)};
        return ncxcommon::fmm_process_mgmt_request(&req, 0);
    }

    // The model's die behind column `col` of DU `du`.
    u32 die_of(u32 du, u32 col) const
    {
        const col_desc &c = zone_->scbs[du].cols[col];
        return card_->layout().die(c.slice, c.channel, c.subchannel);
    }
    int report(u32 du, u32 col)
    {
        const col_desc &c = zone_->scbs[du].cols[col];
        return ndm_call_mark_schan_bad_callback(dev_, c.slice, c.channel, c.subchannel);
    }

    ncxcard::gen3_card *card_ = nullptr;
};

TEST_F(die_card, failed_die_at_run_time_is_taken_out_of_service)
{
    const u32 du = 2, col = 3;
    ASSERT_EQ(mgmt(ncxv3::FTL_MGMT_OP_PREPARE), 0);
    // No instance up: the timer is told to ask again.
    EXPECT_EQ(report(du, col), -ENODEV);

    ASSERT_EQ(mgmt(ncxv3::FTL_MGMT_OP_UP), 0);
    card_->nand()->set_die_dead(die_of(du, col), true);
    {
        plat::log_capture log;
        EXPECT_EQ(report(du, col), 0);
        EXPECT_EQ(log.count("Flash die (DU 2) marked bad. Starting recovery"), 1u);
        // The timer reports again every period: no second start.
        EXPECT_EQ(report(du, col), 0);
        EXPECT_EQ(log.count("Starting recovery"), 1u);
    }
    // Locations from the card path outside the zone are refused.
    for (auto loc : {std::array<s32, 2>{-1, 0}, {(s32)zp_.num_dus, 0}, {0, -1}, {0, (s32)zp_.cols}}) {
        s32 l[2] = {loc[0], loc[1]};
        EXPECT_EQ(ndm_mark_schan_bad_callback(dev_->drive_id, zone_->zone_index, l), -EINVAL)
            << loc[0] << "." << loc[1];
    }
    s32 l[2] = {0, 0};
    EXPECT_EQ(ndm_mark_schan_bad_callback(NDM_MAX_DRIVES, 0, l), -EINVAL);
    EXPECT_EQ(ndm_mark_schan_bad_callback(dev_->drive_id, NDM_MAX_ZONES, l), -EINVAL);

    ASSERT_EQ(mgmt(ncxv3::FTL_MGMT_OP_DOWN), 0);
    EXPECT_EQ(report(du, col), -ENODEV);
}

// A suite of its own: the drive ends frozen.
using die_card_dead = die_card;

// The card loses power under the erase thread (on an erase of the pass
// after the format): the erases at it and after it fail, the drive
// freezes, and the instance comes down, so the module can go.
TEST_F(die_card_dead, card_losing_power_under_the_erase_thread_lets_the_instance_stop)
{
    ASSERT_EQ(mgmt(ncxv3::FTL_MGMT_OP_PREPARE), 0);
    card_->nand()->cut_power_at(ncxcard::nand_op::erase, 1000);
    // What the bring-up waits for may come or not: either way it returns.
    (void)mgmt(ncxv3::FTL_MGMT_OP_UP);
    EXPECT_FALSE(card_->nand()->powered());
    EXPECT_TRUE(eventually([&] { return READ_ONCE(dev_->frozen) == 1u; }));
    (void)mgmt(ncxv3::FTL_MGMT_OP_DOWN);
}

} // namespace
} // namespace ncx_test
