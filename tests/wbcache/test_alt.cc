// Alternate write locations: validation, the capability gate, the scan.
#include "sch_alt.h"
#include "wbc_fixture.h"

namespace ncx_test
{
namespace
{

using alt = wbc_zone;

TEST_F(alt, locations_are_validated)
{
    const s64 wb = WB_BYTES, du = (s64)zone_->du_bytes, eb = (s64)zone_->du_eb;
    // Accepted pairs are distinct, non-negative, aligned to WB_BYTES and inside one DU. So 0 with
    // du fails although both are aligned, while du with du + wb passes.
    struct {
        s64 a1, a2;
        int rc;
    } rows[] = {
        {0, wb, 0},          {wb, 0, 0},           {eb + 3 * wb, 2 * eb, 0},
        {-wb, wb, -EINVAL},  {wb, wb, -EINVAL},    {0, wb + 512, -EINVAL},
        {0, du, -EINVAL},    // the next DU
        {du, du + wb, 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(validate_alt_locations(zone_.get(), r.a1, r.a2), r.rc) << r.a1 << " " << r.a2;
}

TEST_F(alt, setting_needs_the_capability_before_anything_else)
{
    zone_->caps = 0;
    // Invalid locations, but the capability is asked first.
    EXPECT_EQ(ndm_set_alternate_write_locations(zone_.get(), 0, 0, 0), -ENOSYS);
    zone_->caps = NDM_CAP_ALT_WRITE;
    // With the capability present the locations are judged, and 0 and du_bytes lie in different
    // DUs.
    EXPECT_EQ(ndm_set_alternate_write_locations(zone_.get(), 0, (s64)zone_->du_bytes, 0), -EINVAL);
}

TEST_F(alt, scan_reports_no_alternate_per_page)
{
    // Eight entries are for the scan; the ninth is a guard that must stay zero, proving that
    // nothing is written past the eighth.
    u64 out[9] = {};
    EXPECT_EQ(ndm_scan_alternate_write_locations(zone_.get(), 0, 0, 0, out), 0);
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(out[i], ~0ull);
    EXPECT_EQ(out[8], 0u);
    ndm_clear_alternate_write_locations(zone_.get());
}

} // namespace
} // namespace ncx_test
