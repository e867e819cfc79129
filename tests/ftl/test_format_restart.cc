// A formatted zone across a restart of the driver and a new card model on
// the same image folder.
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "card/gen3_assembly.h"
#include "card/host.h"
#include "sch_fixture.h"
#include "zone_fixture.h"

namespace ncx_test
{
namespace
{
class ftl_restart : public ::testing::Test
{
  protected:
    static std::string dir()
    {
        return (std::filesystem::temp_directory_path() / ("ncx-ftl-" + std::to_string(getpid())))
            .string();
    }

    void SetUp() override
    {
        std::filesystem::remove_all(dir());
        clock_ = std::make_unique<virtual_clock>();
        test_ftl::reset();
        std::string why;
        ASSERT_EQ(insmod_common({"mod_list=di"}, &why), 0) << why;
        start();
    }

    void TearDown() override
    {
        stop();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
        plat::fault_clear();
        test_ftl::reset();
        clock_.reset();
        std::filesystem::remove_all(dir());
    }

    // The card from its image, the driver on it, the zone cut to 64 erase
    // blocks per subchannel: what crosses the restart is the format record,
    // which the zone's size does not change, and every start of a larger
    // zone only costs more (its spare share then has to be one the small
    // zone's reserves fit in).
    void start()
    {
        std::string why;
        ncxcard::gen3_config cfg;
        cfg.image_dir = dir();
        auto c = ncxcard::gen3_assemble(cfg, &why);
        ASSERT_TRUE(c) << why;
        ASSERT_EQ(ncxcard::host_add(std::move(c)), 0);
        ncxv3::eb_per_schan = 64;
        const int rc =
            plat::module_insert_builtin(&ncxv3::ncxv3_module_desc, {"mod_list=pms"}, &why);
        ncxv3::eb_per_schan = 0;
        ASSERT_EQ(rc, 0) << why;
        mod_ = plat::module_find("ncxv3");
        ASSERT_NE(initialised_dev_instances[0], nullptr);
        zone_ = initialised_dev_instances[0]->zones[0];
        ASSERT_EQ(ndm_get_zone_params(zone_, &zp_), 0);
    }

    void stop()
    {
        plat::release_parks();
        if (plat::module_find("ncxv3")) {
            EXPECT_EQ(plat::module_remove("ncxv3"), 0);
        }
        ncxcard::host_remove_all();
    }

    void restart()
    {
        stop();
        start();
    }

    int format(u32 spare)
    {
        plat::module_scope s(mod_);
        ftl_prepare_req r{};
        r.blk_size = 4096;
        r.sec_size = 512;
        r.gc_spare_pct = spare;
        return qftl_btu_prepare(nullptr, zone_->dev->feature, zone_, &zp_, &r);
    }

    // Brings the zone up and down: the spare percentage it came up with, or
    // the bring-up's error.
    int spare_at_start_up()
    {
        plat::module_scope s(mod_);
        u64 bs = 0, ss = 0, ls = 0, abs = 0;
        u32 raid = 0, hdr = 0, spare = 0, rsv = 0, api = 0, dattr = 0;
        int err = 0;
        ftl_instance *fi =
            qftl_init_basic_ftl(nullptr, zone_->dev->feature, zone_, &zp_, &bs, &ss, &ls, &abs,
                                &raid, &hdr, &spare, &err, nullptr, nullptr, &rsv, &api, 0, &dattr);
        if (!fi) return err;
        const int got = (int)fi->gc_spare_pct;
        EXPECT_EQ(bs, 4096u);
        qftl_deinit_basic_ftl(fi, &zp_, 1);
        return got;
    }

    std::unique_ptr<virtual_clock> clock_;
    plat_module *mod_ = nullptr;
    zone_desc *zone_ = nullptr;
    ndm_zone_params zp_{};
};

// The spare share is one the format was given (not its default), so a
// start that fell back to the defaults shows.
TEST_F(ftl_restart, formatted_zone_after_a_new_card_model)
{
    ASSERT_EQ(format(80), 0);
    ASSERT_EQ(spare_at_start_up(), 80);
    restart();
    EXPECT_EQ(spare_at_start_up(), 80);
}

} // namespace
} // namespace ncx_test
