// A start after an orderly stop, on the card's own flash path: the
// segment-header scan writes nothing into the half it loads (the rewrite
// into the other half and the erase behind it are the start's only header
// writes); after a stop that never finished, the word-line fix-up still
// fills that half's open word lines.
#include <algorithm>

#include "btu_segh.h"
#include "card_zone.h"
#include "wbcache.h"

namespace ncx_test
{
namespace
{
class clean_restart : public card_zone
{
  protected:
    void TearDown() override
    {
        if (ncxcard::nand_array *n = nand()) n->clear_faults();
        ftl_zone::TearDown();
    }

    static ncxcard::nand_array *nand() { return card_nand(); }

    // The die blocks of one header half (the same on every die of the area).
    void half_blocks(const ftl_instance *fi, u32 h, u32 *lo, u32 *hi)
    {
        *lo = ~0u, *hi = 0;
        for (u64 off = fi->segh_start[h]; off <= fi->segh_end[h]; off += fi->eb_size) {
            const u32 du = (u32)(off / zone_->du_bytes);
            const u32 b = ndm_du_block(zone_, du, off % zone_->du_bytes);
            *lo = std::min(*lo, b), *hi = std::max(*hi, b);
        }
    }
};

struct restart_case {
    const char *name;
    bool clean;
    bool fills_loaded_half;
};

TEST_F(clean_restart, the_loaded_half_is_filled_only_after_an_unfinished_stop)
{
    const restart_case cases[] = {
        {"orderly stop", true, false},
        {"stop without its end marker", false, true},
    };
    for (const restart_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(format(request(4096, 0, 70)), 0);
        ftl_instance *fi = full_up();
        ASSERT_NE(fi, nullptr);
        // The stop switches to the other half and leaves its records there.
        const u32 loaded = 1 - btu_segh_active_half(fi);
        u32 lo = 0, hi = 0, olo = 0, ohi = 0;
        half_blocks(fi, loaded, &lo, &hi);
        half_blocks(fi, 1 - loaded, &olo, &ohi);
        ASSERT_TRUE(hi < olo || ohi < lo) << "halves share die blocks";
        full_down(fi, c.clean);
        // The word lines the stop's last header writes left open are the
        // stop's to close, as the scheduler's tear-down (or a cut) does.
        {
            plat::module_scope sc(mod_);
            ndm_stabilize_wl_ctx(zone_);
        }

        // Nothing else writes during the basic stage: every program the
        // loaded half sees is the scan's.
        ncxcard::nand_fault probe;
        probe.op = ncxcard::nand_op::program;
        probe.result = ncxcard::nand_result::ok;
        probe.latency_ns = 1;
        probe.first_block = lo;
        probe.last_block = hi;
        const int id = nand()->add_fault(probe);
        ASSERT_GE(id, 0);
        const ncxcard::nand_counters before = nand()->counters();
        int err = 1;
        fi = up(&err);
        ASSERT_NE(fi, nullptr) << err;
        const ncxcard::nand_counters after = nand()->counters();
        nand()->clear_fault(id);

        EXPECT_EQ((fi->state & FTL_ST_UNCLEAN) != 0, !c.clean);
        EXPECT_FALSE(btu_is_readonly(fi));
        EXPECT_EQ(btu_segh_active_half(fi), 1 - loaded);
        EXPECT_GT(after.programs, before.programs); // the rewrite
        EXPECT_EQ(after.faults_fired > before.faults_fired, c.fills_loaded_half)
            << after.faults_fired - before.faults_fired << " programs into the loaded half";
        EXPECT_EQ(after.model_errors, before.model_errors);
        down(fi, 1);

        // What the start wrote is what the next one loads, clean again.
        fi = up(&err);
        ASSERT_NE(fi, nullptr) << err;
        EXPECT_EQ(fi->state & FTL_ST_UNCLEAN, 0u);
        down(fi, 1);
    }
}

} // namespace
} // namespace ncx_test
