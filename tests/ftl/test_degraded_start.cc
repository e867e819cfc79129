// The degraded start (module parameter init_drive 2) of a zone that an
// unclean stop left, on the card's own flash path: it comes up read-only
// and changes nothing on the card, and the start after it finds what the
// stop left.
#include <utility>
#include <vector>

#include "btu_segh.h"
#include "card_zone.h"
#include "wbcache.h"

namespace ncx_test
{
namespace
{
class degraded_start : public card_zone
{
  protected:
    void TearDown() override
    {
        ncxv3::init_drive = 1;
        ftl_zone::TearDown();
    }

    static ncxcard::nand_counters nand()
    {
        ncxcard::nand_array *n = card_nand();
        return n ? n->counters() : ncxcard::nand_counters{};
    }

    // Every descriptor's number, type and sequence as the scan loaded them.
    static std::vector<std::pair<u32, u32>> records(const ftl_instance *fi)
    {
        std::vector<std::pair<u32, u32>> r;
        for (u32 s = 0; s < fi->total_segs; s++)
            r.emplace_back((u32)fi->segs[s].hdr.type, (u32)fi->segs[s].hdr.seq);
        return r;
    }
};

// The unclean start's word-line fix-up fills the erased blocks of the
// header area it reads, and the metadata log's first segments are erased
// when taken: neither may happen on a start that was asked not to write.
TEST_F(degraded_start, an_unclean_zone_comes_up_read_only_and_nothing_is_written)
{
    ASSERT_EQ(format(request(4096, 0, 70)), 0);
    ftl_instance *fi = full_up();
    ASSERT_NE(fi, nullptr);
    full_down(fi, false);
    // The word lines the stop's last header writes left open are that
    // stop's to close; a cut would have ended the scheduler with them.
    {
        plat::module_scope sc(mod_);
        ndm_stabilize_wl_ctx(zone_);
    }

    const ncxcard::nand_counters before = nand();
    ncxv3::init_drive = 2;
    int err = 1;
    {
        plat::log_capture log;
        fi = up(&err);
        ASSERT_NE(fi, nullptr) << err;
        EXPECT_TRUE(log.contains("Segment header DU in degraded mode"));
    }
    EXPECT_TRUE(btu_is_readonly(fi));
    EXPECT_EQ(fi->state & FTL_ST_UNCLEAN, FTL_ST_UNCLEAN);
    const auto seen = records(fi);
    {
        plat::module_scope sc(mod_);
        ASSERT_EQ(qftl_init_full_ftl(fi, &zp_, nullptr, nullptr), 0);
    }
    full_down(fi, true);
    const ncxcard::nand_counters after = nand();
    EXPECT_EQ(after.programs, before.programs);
    EXPECT_EQ(after.erases, before.erases);
    EXPECT_EQ(after.model_errors, before.model_errors);

    // Still the unclean stop's zone: the next start is a dirty one and
    // loads the records the degraded one showed.
    ncxv3::init_drive = 1;
    fi = up(&err);
    ASSERT_NE(fi, nullptr) << err;
    EXPECT_FALSE(btu_is_readonly(fi));
    EXPECT_EQ(fi->state & FTL_ST_UNCLEAN, FTL_ST_UNCLEAN);
    EXPECT_EQ(records(fi), seen);
    down(fi, 1);
}

} // namespace
} // namespace ncx_test
