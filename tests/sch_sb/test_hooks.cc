// The scheduler core's completion call, as the tests see it: every kind is
// recorded, then the module's stand-in completes the superbuffer.
#include "sb_fixture.h"

namespace sb_test
{
comp_record comp_seen;
} // namespace sb_test

namespace ncxv3
{
void ndm_free_sb_resource(dev_instance *dev, superbuf *sb, int kind)
{
    {
        std::lock_guard<std::mutex> g(sb_test::comp_seen.mu);
        sb_test::comp_seen.kinds.push_back({sb->host.sb_num, kind});
    }
    sb_test::comp_seen.calls++;
    sb_comp_standin(dev, sb, kind);
}
} // namespace ncxv3
