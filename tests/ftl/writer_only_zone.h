// A formatted zone whose metadata log the writer alone changes: the
// collapse stays off (a case runs its cycles itself, and a reader sees
// every record written), and the writer's tap is out of the way.
#pragma once

#include "mtlog_tap.h"
#include "zone_fixture.h"

namespace ncx_test
{

class writer_only_zone : public ftl_zone
{
  protected:
    void SetUp() override
    {
        ftl_zone::SetUp();
        saved_collapse_ = mtlog_collapse_enable;
        mtlog_collapse_enable = 0;
        mtlog_tap_install(false);
        ASSERT_EQ(format(request(4096, 0, spare_)), 0);
    }
    void TearDown() override
    {
        mtlog_collapse_enable = saved_collapse_;
        ftl_zone::TearDown();
    }

    // Maps `n` blocks from LBN `lbn` on to the blocks from `base` on
    // through the facade, then waits until their log records are written;
    // `dropped` (if given) counts the updates the map left out.
    void map_and_log(ftl_instance *fi, u32 lbn, u32 base, u32 n, int *dropped = nullptr)
    {
        plat::module_scope sc(mod_);
        for (u32 i = 0; i < n; i++) {
            const qftl_map_update u{lbn + i, base + i, 0, 0};
            int d = 0;
            ASSERT_EQ(qftl_btu_update_map(fi, &u, 0, 0, 0, &d, 0, 0), 0) << i;
            if (dropped) *dropped += d;
        }
        qftl_btu_mtlog_barrier(fi);
    }

    u32 spare_ = 0; // the format's spare share, percent (0: its default)

  private:
    u32 saved_collapse_ = 1;
};

} // namespace ncx_test
