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

    u32 spare_ = 0; // the format's spare share, percent (0: its default)

  private:
    u32 saved_collapse_ = 1;
};

} // namespace ncx_test
