// The scheduler core's completion call, as the tests see it (the link wraps
// it): every kind is recorded, then the module's minimal completion, which
// needs no scheduler state, completes the superbuffer.
#include "sb_fixture.h"

namespace sb_test
{
comp_record comp_seen;
} // namespace sb_test

// The link sends the pool's calls of ncxv3::ndm_free_sb_resource here.
#define FREE_SB_RESOURCE "_ZN5ncxv320ndm_free_sb_resourceEPNS_12dev_instanceEPNS_8superbufEi"
void completion_seen(ncxv3::dev_instance *dev, ncxv3::superbuf *sb, int kind) __asm__(
    "__wrap_" FREE_SB_RESOURCE);

void completion_seen(ncxv3::dev_instance *dev, ncxv3::superbuf *sb, int kind)
{
    {
        std::lock_guard<std::mutex> g(sb_test::comp_seen.mu);
        sb_test::comp_seen.kinds.push_back({sb->host.sb_num, kind});
    }
    sb_test::comp_seen.calls++;
    ncxv3::sb_comp_standin(dev, sb, kind);
}
