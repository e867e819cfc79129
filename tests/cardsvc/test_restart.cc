// Marks, counts and fields survive a power cycle of a card kept in an image
// folder: the units are reloaded from the NOR of the same card image.
#include <unistd.h>

#include <filesystem>

#include "cardsvc_fixture.h"
#include "card/gen3_factory.h"
#include "port_qformat.h"
#include "tsr_crc32.h"

namespace cardsvc_test
{
namespace
{

// Runs bad-block marks, erase counts and format-record fields over one card kept in a folder, so
// that a model built later from the same folder sees what the first one stored. start_units and
// stop_units frame each half, and power_cycle belongs between them, while no unit uses the NOR.
class restart_test : public cardsvc
{
  protected:
    static std::string dir()
    {
        // The process id keeps parallel runs apart, while repeated calls in one run name the same
        // folder, which power_cycle needs to find the card again.
        return (std::filesystem::temp_directory_path() /
                ("ncx-cardsvc-" + std::to_string(getpid())))
            .string();
    }
    std::string image_dir() override { return dir(); }
    static void SetUpTestSuite() { std::filesystem::remove_all(dir()); }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir()); }

    void power_cycle()
    {
        take_down();
        // The old model goes before a new one is made over its folder, so the card's state can
        // come back only from there.
        model_.reset();
        std::string why;
        ncxcard::gen3_config cfg;
        cfg.image_dir = dir();
        model_ = ncxcard::gen3_card::create(cfg, &why);
        ASSERT_TRUE(model_) << why;
        ncxcard::gen3_factory_prepare(*model_);
        nor_ = ncxcard::gen3_nor(*model_);
        ASSERT_EQ(model_->attach(), 0);
        bring_up();
    }

    void start_units()
    {
        b2mu_init_params bp{};
        bp.sch_per_ch = 4;
        bp.ch_per_slice = 4;
        bp.epsc = 64;
        bp.slice_mask = 0x3;
        bp.tag = "NCX";
        bp.drive_id = drive;
        snprintf(bp.drive_name, sizeof(bp.drive_name), "a");
        ASSERT_EQ(b2mu_init(&bp, &bb_), 0);

        pemu_params pp{};
        pp.drive_id = drive;
        snprintf(pp.drive_name, sizeof(pp.drive_name), "a");
        pp.eb_size = 1 << 20;
        pp.num_dbs = 16;
        pp.num_ebs = 2048;
        pp.rated_pe = 3000;
        pp.eps = 1024;
        pp.epsc = 64;
        pp.sch_per_ch = 4;
        pp.serial = serial_.c_str();
        pp.tag = "NCX";
        ASSERT_EQ(pemu_init(&pp, &pe_), 0);

        qf_ = {};
        qf_.qf_part = open_part(QF_PART_QFORMAT);
        qf_.dieid_part = open_part(QF_PART_DIEID);
        enor_part_params np;
        ASSERT_EQ(enor_getparams(qf_.qf_part, &np), 0);
        qf_.len = (u32)np.usable;
        // buf_ gets its final size here; qf_.buf and sdf_.sched_part point into it, so it must not
        // be resized while the units run.
        buf_.assign(qf_.len, 0);
        qf_.buf = buf_.data();
        qf_.serial = serial_.c_str();
        qf_.name = "a";
        qf_.device_id = 0x50;
        qf_.current_family = 1;
        ASSERT_EQ(format_check(&qf_, drive), 0);
        ASSERT_EQ(
            ncxcommon::fmmdebug_register_impl("schtest", 1, -1, 0, &dbg_, FMM_REVISION, "NCX"), 0);
        sema_init(&fmt_sem_, 1);
        sdf_ = {};
        sdf_.sched_part = buf_.data() + QF_PORT_HDR_LEN;
        sdf_.sched_len = qf_.len - QF_PORT_HDR_LEN;
        sdf_.dbg = dbg_;
        sdf_.fmt_sem = &fmt_sem_;
        sdf_.persist = [](void *arg) { return write_qformat((port_qformat *)arg); };
        sdf_.flash_format = sdf_.persist;
        sdf_.arg = &qf_;
        ASSERT_EQ(init_sdf(&sdf_), 0);
    }

    // In the drive shut-down's order.
    void stop_units()
    {
        // The fields go first because their state still holds dbg_, which is unregistered next.
        // Pointers are cleared because TearDown runs this again, even if a test stopped the units
        // and failed before restarting them.
        cleanup_sdf(&sdf_);
        if (dbg_) ncxcommon::fmmdebug_unregister(dbg_);
        dbg_ = nullptr;
        pemu_shutdown(pe_);
        pe_ = nullptr;
        b2mu_shutdown(bb_);
        bb_ = nullptr;
    }

    void TearDown() override
    {
        stop_units();
        cardsvc::TearDown();
    }

    b2mu *bb_ = nullptr;
    pemu *pe_ = nullptr;
    port_qformat qf_{};
    std::vector<u8> buf_;
    semaphore fmt_sem_;
    ncxcommon::debugctrl *dbg_ = nullptr;
    sdf_state sdf_{};
};

TEST_F(restart_test, CardServicesSurviveRestart)
{
    start_units();
    // An ASSERT inside a helper leaves only that helper, so the test has to check for its failure
    // and stop here.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(b2mu_mark_tobe_bad(bb_, 1, 2, 3, 40, BT_WRITE_ERR, 0), 0);
    // This commits the mark; the reason was given by the call before it and is expected back as
    // BT_WRITE_ERR.
    ASSERT_EQ(b2mu_mark_bad(bb_, 1, 2, 3, 40, 0), 0);
    ASSERT_EQ(b2mu_mark_tobe_bad(bb_, 0, 0, 0, 1, BT_OTHER, 0), 0); // never committed

    u8 cmds[SB_CMD_SLOTS * SB_CMD_SIZE] = {};
    u16 counts[SB_CMD_GROUPS] = {0, 3, 0, 0};
    for (int i = 0; i < 3; i++) {
        // Group 1 starts at slot 32. Byte 2 packs slice 0, channel 1, subchannel 2 into 6; byte 7
        // is the high byte of opcode 0x8400.
        u8 *c = cmds + (32 + i) * SB_CMD_SIZE;
        c[2] = 0 << 4 | 1 << 2 | 2;
        c[7] = 0x84;
        // The rows run 17, 18, 17. With one row per block, as passed below, block 17 is erased
        // twice and block 18 once.
        u64 w1 = 1ull << 63 | (u64)(17 + i % 2) << 32;
        memcpy(c + 8, &w1, 8);
    }
    pemu_update_pe_count_cmds(pe_, cmds, counts, 1, 0);

    u8 v[SDF_VALUE_SIZE] = {};
    v[0] = 77;
    ASSERT_EQ(add_modify_sdf(&sdf_, 2, SDF_U32, v), 0);
    ASSERT_EQ(commit_sdf(&sdf_), 0);

    // No persist is requested by the test, so even counts this small must be in NOR once
    // pemu_shutdown returns.
    stop_units();
    power_cycle();
    ASSERT_FALSE(HasFatalFailure());
    start_units();
    ASSERT_FALSE(HasFatalFailure());

    u8 r = 0;
    EXPECT_EQ(b2mu_isbad(bb_, 1, 2, 3, 40, 0, &r), 1);
    EXPECT_EQ(r, BT_WRITE_ERR);
    EXPECT_EQ(b2mu_isbad(bb_, 0, 0, 0, 1, 0, nullptr), 0);
    EXPECT_EQ(bb_->total_bad, 1u);
    // Blocks 17 and 18 lie in two segments; each persisted its largest count.
    EXPECT_EQ(pemu_get_pe_count(pe_, 0, 1, 2, 16, 0), 2u);
    // Blocks 16 and 17 share a segment and both load its maximum, 2, though 16 was never erased.
    EXPECT_EQ(pemu_get_pe_count(pe_, 0, 1, 2, 17, 0), 2u);
    EXPECT_EQ(pemu_get_pe_count(pe_, 0, 1, 2, 18, 0), 1u);
    u8 out[SDF_VALUE_SIZE];
    EXPECT_EQ(read_sdf(&sdf_, 2, out), 2);
    EXPECT_EQ(out[0], 77);
}

} // namespace
} // namespace cardsvc_test
