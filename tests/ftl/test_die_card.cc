// A die of the model card fails while a zone's instance is up: the report the
// bad-block unit's timer makes through the scheduler reaches the instance
// through the drive stand-in and takes the column out of service.
#include <string>

#include "btu_aseg.h"
#include "btu_seg.h"
#include "card/gen3.h"
#include "card/host.h"
#include "fmm_dev.h"
#include "fmm_ioctl.h"
#include "ftl_mgmt_req.h"
#include "ncxv3.h"
#include "plat/uaccess.h"
#include "sch_init.h"
#include "ftl_geo.h"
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

    // Allocates from the DU's data slot as a writer would, and commits: the
    // segment the slot holds.
    u32 open_write(ncxv3::ftl_instance *fi, u32 du)
    {
        for (int i = 0; i < 64; i++) {
            ncxv3::alloc_pool_set a{};
            u32 pbn = 0, flags = 0;
            int fc = 0, sk = 0, tc = 0;
            const u32 count = fi->planes * fi->blks_per_wb;
            EXPECT_EQ(ncxv3::btu_alloc_blocks(fi, count, &pbn, &a, ncxv3::ASEG_SLOT_DATA,
                                              ncxv3::ALLOC_GC, 0, &fc, &flags, &sk, &tc, 6),
                      0);
            ncxv3::btu_put_blocks(
                fi, (int)(flags == ALLOC_F_SINGLE_PLANE ? count / fi->planes : count), pbn);
            ncxv3::btu_commit_alloc(fi, &a);
            const u32 seg = pbn >> fi->seg_shift;
            if (fi->segs[seg].pool == du) return seg;
        }
        ADD_FAILURE() << "no allocation from DU " << du;
        return 0;
    }

    // Whether the zone's metadata flash holds an end marker of an orderly
    // stop (at the front of a header write block's first copy).
    bool end_marker_on_flash()
    {
        std::lock_guard<std::mutex> g(mem_.data_mu);
        for (const auto &[off, d] : mem_.data)
            if (d.size() >= sizeof(ncxv3::segment_end_marker) &&
                ncxv3::sem_ok(reinterpret_cast<const ncxv3::segment_end_marker *>(d.data())))
                return true;
        return false;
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
    ncxv3::ftl_instance *fi = ncxv3::fmm_zone_instance(zp_.name);
    ASSERT_NE(fi, nullptr);
    // A write open on the DU when its die fails.
    const u32 open_seg = open_write(fi, du);
    card_->nand()->set_die_dead(die_of(du, col), true);
    {
        plat::log_capture log;
        EXPECT_EQ(report(du, col), 0);
        EXPECT_EQ(log.count("Flash die (DU 2) marked bad. Starting recovery"), 1u);
        // The timer reports again every period: no second start.
        EXPECT_EQ(report(du, col), 0);
        EXPECT_EQ(log.count("Starting recovery"), 1u);
    }
    // Out of service: the column is the DU's degraded one and the pool's
    // dead one, the pool's open segment is closed, and no free segment of
    // the pool is left that would write to the column.
    EXPECT_EQ(fi->du[du].degraded_cols, 1u << col);
    EXPECT_EQ(fi->wl_pools[du].dead_cols, 1u << col);
    EXPECT_EQ(fi->bad_pools, 1u);
    EXPECT_EQ(seq_text([&](seq_file *m) { ncxv3::btu_aseg_active_show(m, fi, du); }), "");
    {
        ncxv3::segment_descriptor *sd = &fi->segs[open_seg];
        spin_lock(&sd->lock);
        const u32 type = sd->hdr.type;
        spin_unlock(&sd->lock);
        EXPECT_EQ(type, SEG_TYPE_PASSIVE);
    }
    // A segment whose erase was under way when the die failed is free only
    // once the erase thread has carried the failure into it.
    std::string unmarked;
    EXPECT_TRUE(eventually([&] {
        unmarked.clear();
        for (u32 s = fi->wl_pools[du].first_seg; s <= fi->wl_pools[du].last_seg; s++) {
            ncxv3::segment_descriptor *sd = &fi->segs[s];
            spin_lock(&sd->lock);
            const bool free = sd->hdr.type == SEG_TYPE_FREE;
            spin_unlock(&sd->lock);
            for (u32 r = 0; free && r < fi->ebs_per_seg; r++) {
                u8 cols = 0;
                fi->flash->is_bad(fi->flash->ctx, (u64)s * fi->seg_size + (u64)r * fi->eb_size,
                                  &cols);
                if (!(cols & (1u << col)))
                    unmarked += " " + std::to_string(s) + "." + std::to_string(r);
            }
        }
        return unmarked.empty();
    })) << "free segments and rows with the column usable:" << unmarked;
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

// The drive stand-in's bring-up whose full stage fails: undone as a failure,
// never as an orderly stop, so the next start still sees the unclean one.
TEST_F(die_card, a_failed_full_stage_leaves_no_end_marker)
{
    ASSERT_EQ(mgmt(ncxv3::FTL_MGMT_OP_PREPARE), 0);
    plat::fault_arm("ftl_gc_thread");
    EXPECT_EQ(mgmt(ncxv3::FTL_MGMT_OP_UP), -EIO);
    plat::fault_clear("ftl_gc_thread");
    EXPECT_FALSE(end_marker_on_flash());
    // An orderly stop writes one.
    ASSERT_EQ(mgmt(ncxv3::FTL_MGMT_OP_UP), 0);
    ASSERT_EQ(mgmt(ncxv3::FTL_MGMT_OP_DOWN), 0);
    EXPECT_TRUE(end_marker_on_flash());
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
