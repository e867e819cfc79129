// The scheduler submodule of the second generation on its card model: the
// module's load brings the ready card up through the port, its unload
// shuts it down; the FTL's registry with a fake FTL; the bring-up's checks
// and its undo; the NOR statistics record; reconstruct support.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "card/gen2.h"
#include "card/nor_flash.h"
#include "enor.h"
#include "osprin_regs.h"
#include "port_init.h"
#include "nor_mig.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "plat/module.h"
#include "plat/reboot.h"
#include "port_services.h"
#include "reg_show.h"
#include "sch_dw.h"
#include "sch_ops.h"
#include "sch_dev.h"
#include "test_support.h"
#include "v2_sched_card.h"

using namespace ncxv2;

namespace
{

// ---- the fake FTL
std::mutex ftl_mu;
std::vector<std::string> ftl_calls;
int status_rc, cleanup_rc, offline_rc, mark_rc;

void note(const std::string &s)
{
    std::lock_guard<std::mutex> g(ftl_mu);
    ftl_calls.push_back(s);
}
std::vector<std::string> calls()
{
    std::lock_guard<std::mutex> g(ftl_mu);
    return ftl_calls;
}
int ftl_zone_init(zone_desc *, u32 drive, u32 index, void *, int reconfigured)
{
    note("init " + std::to_string(drive) + " " + std::to_string(index) + " " +
         std::to_string(reconfigured));
    return 0;
}
void ftl_init_comp(u32 drive, u32 slot)
{
    note("comp " + std::to_string(drive) + " " + std::to_string(slot));
}
int ftl_status(u32 drive, u32 slot)
{
    note("status " + std::to_string(drive) + " " + std::to_string(slot));
    return status_rc;
}
int ftl_cleanup(zone_desc *, u32 drive, u32 slot)
{
    note("cleanup " + std::to_string(drive) + " " + std::to_string(slot));
    return cleanup_rc;
}
int ftl_offline(u32 drive, u32 slot)
{
    note("offline " + std::to_string(drive) + " " + std::to_string(slot));
    return offline_rc;
}
int ftl_mark(u32 drive, u32 slot, s32 loc[2])
{
    note("mark " + std::to_string(drive) + " " + std::to_string(slot) + " " +
         std::to_string(loc[0]) + "/" + std::to_string(loc[1]));
    return mark_rc;
}

bool feature_exists(const char *name)
{
    ncxcommon::debugctrl *c = ncxcommon::fmmdebug_name_to_ctrl(name);
    if (c) atomic_dec(&c->refcnt);
    return c != nullptr;
}

// A drive's fixture on a card of its own for each case (`v2_drive`) or on
// one a suite shares (`v2_drive_formatted`).
class drive_fixture : public ncx_test::v2_sched_port
{
  protected:
    explicit drive_fixture(ncx_test::v2_port_ground *shared = nullptr) : v2_sched_port(shared) {}
    void SetUp() override
    {
        status_rc = cleanup_rc = offline_rc = mark_rc = 0;
        ftl_calls.clear();
        ncx_test::v2_sched_port::SetUp();
        threads_ = plat::kthread_live_count();
    }
    void drive_down() override
    {
        if (loaded_) ndm_module_exit();
        unregister_ftl();
        ndm_shutdown(0);
    }

    int load()
    {
        plat::module_scope scope(v2_);
        const int rc = ndm_module_init();
        loaded_ = rc == 0;
        return rc;
    }
    void unload()
    {
        plat::module_scope scope(v2_);
        ndm_module_exit();
        loaded_ = false;
    }
    int shut_down()
    {
        plat::module_scope scope(v2_);
        return ndm_shutdown_lock(0);
    }
    // What an FTL registers, in its load order.
    void register_ftl(bool zone_init = true)
    {
        plat::module_scope scope(v2_);
        ASSERT_EQ(ndm_register_init_comp_callback(ftl_init_comp), 0);
        if (zone_init) {
            ASSERT_EQ(ndm_register_init_callback(ftl_zone_init, nullptr), 0);
        }
        ASSERT_EQ(ndm_register_cleanup_callback(ftl_cleanup), 0);
        ASSERT_EQ(ndm_register_ftl_zone_status_callback(ftl_status), 0);
        ASSERT_EQ(ndm_register_offline_callback(ftl_offline), 0);
        ASSERT_EQ(ndm_register_mark_schan_bad_callback(ftl_mark), 0);
        ftl_ = true;
    }
    void unregister_ftl()
    {
        if (!ftl_) return;
        ndm_unregister_mark_schan_bad_callback(ftl_mark);
        ndm_unregister_offline_callback(ftl_offline);
        ndm_unregister_ftl_zone_status_callback(ftl_status);
        ndm_unregister_cleanup_callback(ftl_cleanup);
        if (sch_init_callback) ndm_unregister_init_callback(ftl_zone_init);
        ndm_unregister_init_comp_callback(ftl_init_comp);
        ftl_ = false;
    }

    // The configuration saved as a format save does: the next bring-up
    // finds a valid record.
    void format_and_restart()
    {
        ASSERT_NE(dev(), nullptr);
        ASSERT_EQ(update_dev_qformat(dev()), 0);
        ASSERT_EQ(shut_down(), 0);
        ASSERT_EQ(bring_up(), 0);
        ASSERT_NE(dev(), nullptr);
        ASSERT_EQ(dev()->fmt_valid, 1u);
    }

    // Nothing of a drive is left: not published, no feature, no thread, the
    // card's default interrupt table back.
    void expect_nothing_left()
    {
        EXPECT_EQ(dev(), nullptr);
        EXPECT_FALSE(feature_exists("ncxscha"));
        EXPECT_EQ(plat::kthread_live_count(), threads_);
    }

    void write_diags(const void *rec, size_t len)
    {
        enor_handle h;
        ASSERT_EQ(enor_open(pc_->drive_id, ENOR_PART_DIAGS, &h), 0);
        ASSERT_EQ(enor_write(h, rec, 0, len), 0);
        enor_close(h);
    }

    bool loaded_ = false, ftl_ = false;
    int threads_ = 0;
};

class v2_drive : public drive_fixture
{
};

// The refused and failed bring-ups and their undo, each on a card of its
// own (a suite apart so that CTest runs it beside the others).
class v2_drive_undo : public drive_fixture
{
};

TEST_F(v2_drive, LoadBringsTheCardUpAndUnloadShutsItDown)
{
    plat::log_capture log;
    ASSERT_EQ(load(), 0);
    dev_instance *d = dev();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(active_nand_st_list[0], pc_);
    EXPECT_EQ(d->drive_id, 0u);
    EXPECT_TRUE(feature_exists("ncxscha"));
    // A new card: no valid record, one zone over the populated boards.
    EXPECT_EQ(d->fmt_valid, 0u);
    EXPECT_EQ(d->zone_count, 1);
    EXPECT_EQ(d->meta_per_zone2, 12u);
    EXPECT_TRUE(d->state_made || d->state.sch_thread.thread);
    EXPECT_NE(d->dm, nullptr); // a v2 controller: the device monitor
    EXPECT_EQ(d->tm, nullptr);
    EXPECT_EQ(d->reboot_persist_pending, 1u);
    // An all-zero partition 8: a zeroed image, loaded into the counters.
    EXPECT_EQ(d->stats->type, 0u);
    EXPECT_EQ(d->ndm_loads, 1u);
    // The drive's registers: the statistics and the /proc entries.
    EXPECT_EQ(d->proc_regs[0].owner, d->dbg);
    EXPECT_STREQ(d->proc_regs[3].name, "credits");
    EXPECT_EQ(d->proc_regs[3].items, (int)d->state.nmscbs);
    EXPECT_EQ(d->stats_blk.regs[0].owner, d->dbg);
    EXPECT_EQ(d->stats_dev.nmscbs, d->state.nmscbs);
    EXPECT_EQ(d->stats_dev.mscbs[0], &d->state.mscbs[0].rec);
    // Each zone's I/O part: its submission table from its geometry, the
    // drive's counters and state, ready for the FTL's pools.
    zone_desc *zd = d->zone_table[0];
    for (const submit_op_row &r : zd->io.submit_table) {
        EXPECT_NE(r.setup_fn, nullptr);
        EXPECT_NE(r.max_iou_len, 0u);
    }
    EXPECT_EQ(zd->io.submit_table[NIO_OP_READ].max_iou_len, zd->z.read_block_size);
    EXPECT_EQ(zd->io.ctrs, d->card_ctrs);
    EXPECT_EQ(zd_dev(zd), &d->state);
    EXPECT_EQ(zd_frozen(zd)->frozen, &d->state.frozen);
    EXPECT_EQ(zd_frozen(zd)->dbg, zd->z.dbg);
    EXPECT_EQ(zd_pdev(zd), pc_->pdev);

    // A second registration with the port is refused: the module holds it.
    EXPECT_EQ(tsr_nand_chip_register_init_callback(ndm_init_lock, nullptr), -EEXIST);
    unload();
    expect_nothing_left();
    EXPECT_EQ(active_nand_st_list[0], nullptr);
}

// The unload's shut-down runs inline when its thread cannot be made.
TEST_F(v2_drive_undo, UnloadShutsDownInlineWithoutAThread)
{
    ASSERT_EQ(load(), 0);
    plat::log_capture log;
    plat::fault_arm("kthread_create", 1);
    unload();
    plat::fault_clear();
    EXPECT_TRUE(log.contains("Failed creating kthread 'ncxsch_s_0' (rc=-12)"));
    expect_nothing_left();
}

// Each check refuses the bring-up with -22 and leaves nothing; a bi whose
// tag budget the card cannot meet is refused with -12.
TEST_F(v2_drive_undo, ParameterChecks)
{
    const struct {
        int zones, bi;
        const char *msg;
    } cases[] = {
        {9, 0, "Number of zones specified as 9 is invalid.  Valid values are 1-8."},
        {0, 1, "Block interleave(bi) specified as 1 is invalid.  Valid values are 2-8."},
        {0, 9, "Block interleave(bi) specified as 9 is invalid.  Valid values are 2-8."},
        {0, 6, "Block interleave(bi) specified as 6 is invalid. 6 is not power of two."},
    };
    for (const auto &c : cases) {
        num_zones = c.zones;
        bi = c.bi;
        plat::log_capture log;
        EXPECT_EQ(bring_up(), -EINVAL) << c.msg;
        EXPECT_TRUE(log.contains(c.msg)) << c.msg;
        EXPECT_TRUE(log.contains("Drive Initialization failed with error -22."));
        expect_nothing_left();
    }
    // A bi the card can serve: at bi 4 its 24 write groups of controller 0
    // need a whole-block front-end write each (32 mtags, W read blocks of a
    // write block on two planes) and the 48 DUs five more each, 1008 of the
    // controller's 512.
    num_zones = 0;
    bi = 4;
    {
        plat::log_capture log;
        EXPECT_EQ(bring_up(), -ENOMEM);
        EXPECT_TRUE(log.contains("SCH Init failed due to insuff meta-tags in controller 0 "
                                 "(mtags_avail=512 min_needed=1008"));
        expect_nothing_left();
    }
    bi = 8;
    EXPECT_EQ(bring_up(), 0);
    slicemap = 1ull << 40;
    EXPECT_EQ(shut_down(), 0);
    plat::log_capture log;
    EXPECT_EQ(bring_up(), -EINVAL);
    EXPECT_TRUE(log.contains("Invalid Slicemask 0x0 specified."));
    expect_nothing_left();
}

// The card parameters' checks, on the card's own parameters changed one
// at a time.
TEST_F(v2_drive, CardParameterChecks)
{
    nand_params np{};
    ASSERT_EQ(tsr_nand_get_params(pc_, &np), 0);
    const struct {
        u32 rd, wr, rp;
        int rc;
        const char *msg;
    } cases[] = {
        {512, 4096, 1, 0, nullptr},
        // A multiple, but not a power of two.
        {512, 1536, 1, -EINVAL, "Device parameters not a power-of-2."},
        {768, 512, 1, -EINVAL,
         "DMA Read Write alignments are invalid. Readalign 768, Write align "
         "512."},
        {512, 512, 0, -EINVAL, "Power readings for read(=0), write("},
    };
    for (const auto &c : cases) {
        auto d = std::make_unique<dev_instance>();
        d->params = np;
        d->params.dma_read_align = c.rd;
        d->params.dma_write_align = c.wr;
        if (!c.rp) d->params.read_power = 0;
        d->is_v2 = tsr_nand_is_v2(&d->params);
        ASSERT_EQ(d->is_v2, 1);
        plat::log_capture log;
        EXPECT_EQ(init_check_params(d.get(), nullptr), c.rc) << c.rd << " " << c.wr;
        if (c.msg) {
            EXPECT_TRUE(log.contains(c.msg)) << c.msg;
        }
    }
    // An 18-package card is reconfigured to one zone only.
    auto d = std::make_unique<dev_instance>();
    d->params = np;
    d->params.channels_per_slice = 3;
    new_cfg two{2, {}};
    plat::log_capture log;
    EXPECT_EQ(init_check_params(d.get(), &two), -EINVAL);
    EXPECT_TRUE(log.contains("Invalid no. of zones 2 requested for 18pkg card "));
    // The translated flags and the power accounting of the card.
    d = std::make_unique<dev_instance>();
    d->params = np;
    d->params.flags = 0x8 | 0x1 | 0x200;
    d->params.read_power = 10;
    d->params.write_power = 30;
    d->params.erase_power = 20;
    ASSERT_EQ(init_check_params(d.get(), nullptr), 0);
    EXPECT_EQ(d->dev_flags, 0x2u | 0x8 | 0x400);
    EXPECT_EQ(d->op_power_level[0], 1);
    EXPECT_EQ(d->op_power_level[4], 2);
    EXPECT_EQ(d->op_power_level[2], 3);
    EXPECT_EQ(d->op_power_level[1], 3);
    EXPECT_EQ(d->op_power_cost[2], 60u);
    EXPECT_EQ(d->power_step[0], 20u);
    EXPECT_EQ(d->power_step[1], 20u);
    EXPECT_EQ(d->power_step[2], 20u);
    EXPECT_EQ(d->op_pb_cost[0], 25u);
    const u32 n = (u32)__builtin_popcount((u32)np.working_slice_mask);
    const u32 u = np.subchannels_per_channel * np.channels_per_slice * (n + (n & 1)) / 2;
    EXPECT_EQ(d->power.power_budget, std::max({3 * 60 * u / 4, 20 * u, 40 * u}));
}

// Zone 0 fails its set-up and zone 1 comes up: one zone, at slot 0, whose
// index is 1 — the FTL's zone init gets the index, shut-down the slot.
TEST_F(v2_drive, ZoneZeroFailsZoneOneServes)
{
    num_zones = 2;
    ASSERT_EQ(bring_up(), 0);
    ASSERT_EQ(dev()->zone_count, 2);
    // Saved with a read page size the controllers refuse for zone 0.
    dev()->zone_table[0]->fmt.rps = 2048;
    ASSERT_EQ(update_dev_qformat(dev()), 0);
    ASSERT_EQ(shut_down(), 0);
    ASSERT_NO_FATAL_FAILURE(register_ftl());
    ftl_calls.clear();
    plat::log_capture log;
    ASSERT_EQ(bring_up(), 0);
    EXPECT_TRUE(log.contains("All requested partitions could not be created.  Number of "
                             "partitions Requested: 2 Number of partitions Created: 1."));
    ASSERT_EQ(dev()->zone_count, 1);
    EXPECT_EQ(dev()->zone_table[0]->z.zone_index, 1u);
    EXPECT_EQ(dev()->zone_table[0]->z.slot, 0u);
    EXPECT_EQ(calls(), (std::vector<std::string>{"init 0 1 0", "comp 0 0"}));
    ftl_calls.clear();
    EXPECT_EQ(shut_down(), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"status 0 0", "cleanup 0 0"}));
}

// Three zones: the two announcement slots take zone slots 0 and 1, the
// third zone is announced inline, and the zone statistics of index 2 are
// not written past their two slots.
TEST_F(v2_drive, MoreZonesThanAnnouncementSlots)
{
    num_zones = 3;
    ASSERT_EQ(bring_up(), 0);
    ASSERT_EQ(dev()->zone_count, 3);
    ASSERT_NO_FATAL_FAILURE(format_and_restart());
    ASSERT_EQ(shut_down(), 0);
    ASSERT_NO_FATAL_FAILURE(register_ftl());
    ftl_calls.clear();
    ASSERT_EQ(bring_up(), 0);
    std::vector<std::string> c = calls();
    ASSERT_EQ(c.size(), 4u);
    std::sort(c.begin(), c.begin() + 3);
    EXPECT_EQ(c, (std::vector<std::string>{"init 0 0 0", "init 0 1 0", "init 0 2 0", "comp 0 1"}));
    EXPECT_EQ(ndm_notify_zone_reconfig(dev()->zone_table[2]), 0);
    EXPECT_EQ(dev()->events.zone_reconfig, 1u);
}

// The FTL's answers at shut-down are asked with the registry held, so an
// FTL going away meanwhile cannot leave a stale slot to call.
int status_sees_registry_held(u32, u32)
{
    const int free = !down_trylock(&callback_mutex);
    if (free) up(&callback_mutex);
    note(free ? "registry free" : "registry held");
    return 0;
}

#if defined(__SANITIZE_THREAD__)
// Every allocation that fails once the bring-up's first thread (the P/E
// persistence thread) runs fails with that thread alone of the drive's
// running, up to the scheduler's threads near the end: ThreadSanitizer
// runs a sparser spread of those (skips growing fourfold, the deepest
// undo among them), the other builds the Fibonacci one. Each thread still
// fails in turn, so every set of the drive's threads meets an undo.
constexpr bool sparse_alloc_failures = true;
#else
constexpr bool sparse_alloc_failures = false;
#endif

// Any allocation or thread that fails during bring-up fails it with
// nothing left behind (asan shows what memory would leak).
TEST_F(v2_drive_undo, EveryFailureIsUndone)
{
    for (const char *point : {"kmalloc", "mempool_alloc", "kthread_create"}) {
        // Failures spread over the whole bring-up (every one in turn is
        // too slow for a unit test: each bring-up starts threads).
        const bool sparse = sparse_alloc_failures && strcmp(point, "kthread_create") != 0;
        int rc = -1;
        for (int a = 0, b = 1, skip = 0; rc && skip < 1000000;) {
            plat::fault_arm(point, 1, skip);
            rc = bring_up();
            plat::fault_clear();
            if (!rc) break;
            expect_nothing_left();
            if (::testing::Test::HasFailure()) FAIL() << point << " " << skip << " rc " << rc;
            if (sparse) {
                skip = skip ? 4 * skip : 1;
            } else {
                skip = a + b;
                a = b;
                b = skip;
            }
        }
        EXPECT_EQ(rc, 0) << point;
        ASSERT_EQ(shut_down(), 0);
        expect_nothing_left();
    }
}

// A late registration on a drive whose record is not valid announces no
// zone and calls init-complete once for the drive.
TEST_F(v2_drive, LateRegistrationOnANewCardAnnouncesNoZone)
{
    ASSERT_EQ(bring_up(), 0);
    ASSERT_EQ(dev()->fmt_valid, 0u);
    ASSERT_NO_FATAL_FAILURE(register_ftl());
    EXPECT_EQ(calls(), std::vector<std::string>{"comp 0 0"});
}

TEST_F(v2_drive, Registry)
{
    ASSERT_NO_FATAL_FAILURE(register_ftl());
    plat::module_scope scope(v2_);
    plat::log_capture log;
    EXPECT_EQ(ndm_register_init_callback(ftl_zone_init, nullptr), -EEXIST);
    EXPECT_TRUE(log.contains("Device notify callback registration failed due to an existing "
                             "callback."));
    EXPECT_EQ(ndm_register_init_callback(nullptr, nullptr), -EINVAL);
    EXPECT_EQ(sch_init_callback, &ftl_zone_init);
    ndm_unregister_init_comp_callback(ftl_init_comp);
    EXPECT_EQ(ndm_register_init_comp_callback(ftl_init_comp), -EEXIST);
    EXPECT_TRUE(log.contains("Device initialization complete callback registration failed due to "
                             "an existing callback."));
    ndm_unregister_init_callback(ftl_zone_init);
    EXPECT_EQ(ndm_register_init_comp_callback(ftl_init_comp), 0);
    EXPECT_EQ(ndm_register_init_callback(ftl_zone_init, nullptr), 0);
}

// Offline events, bad subchannels and the FTL's notifications.
TEST_F(v2_drive, CallsIntoTheFtlAndNotifications)
{
    ASSERT_EQ(bring_up(), 0);
    ASSERT_NO_FATAL_FAILURE(register_ftl(false));
    dev_instance *d = dev();
    offline_rc = -ENODEV;
    EXPECT_EQ(ndm_call_offline_callback(d), 0);
    EXPECT_EQ(ndm_call_offline_callback_for_temp(d), 0);
    EXPECT_EQ(ndm_call_offline_callback_for_temp(d), 0);
    EXPECT_EQ(d->events.temp_offline, 1u); // once until the drive comes up again
    offline_rc = -EIO;
    {
        plat::log_capture log;
        EXPECT_EQ(ndm_call_offline_callback(d), -EIO);
        EXPECT_TRUE(log.contains(
            "Offline Mode for partition a0 due to high temperature failed with err -5"));
    }
    // The first lane of DU 0: its column 0's first slice.
    const zone_desc *z = d->zone_table[0];
    const dumap_col &c0 = z->map->du[0].col[0];
    const u32 s0 = d->params.metaslice_slices[c0.msl].slice_a;
    const u32 s1 = d->params.metaslice_slices[c0.msl].slice_b;
    schan_loc loc{};
    u32 slot = 9;
    EXPECT_EQ(ndm_schan_to_zone_map(d, s1, c0.channel, c0.subchannel, &loc, &slot), 0);
    EXPECT_EQ(loc.du, 0);
    EXPECT_EQ(loc.lane, 1);
    EXPECT_EQ(slot, 0u);
    ftl_calls.clear();
    EXPECT_EQ(ndm_call_mark_schan_bad_callback(d, (int)s0, (int)c0.channel, (int)c0.subchannel), 0);
    EXPECT_EQ(calls(), std::vector<std::string>{"mark 0 0 0/0"});
    {
        plat::log_capture log;
        EXPECT_EQ(ndm_schan_to_zone_map(d, 15, 0, 0, &loc, &slot), -ENOENT);
        EXPECT_EQ(ndm_call_mark_schan_bad_callback(d, 15, 0, 0), -ENOENT);
        EXPECT_TRUE(log.lines().empty());
    }
    zone_desc *zw = d->zone_table[0];
    EXPECT_EQ(ndm_notify_du_bad(zw, zw->z.ndus, 1), -EINVAL);
    EXPECT_EQ(ndm_notify_du_bad(zw, 1, 0x4), 0);
    EXPECT_EQ(ndm_notify_du_bad(zw, 1, 0x1), 0);
    EXPECT_EQ(zw->z.mscb[zw->z.du_mscb[1]].user_missing_lmask & 0x5, 0x5u);
    EXPECT_EQ(ndm_notify_zone_secure_erase(zw), 0);
    EXPECT_EQ(d->events.zone_secure_erase, 1u);
    mp_ctr_add(&d->zstats[0].ctr[2], 3);
    d->zstats[0].word[1] = 7;
    EXPECT_EQ(ndm_notify_zone_reconfig(zw), 0);
    EXPECT_EQ(mp_ctr_get_val(&d->zstats[0].ctr[2]), 0u);
    EXPECT_EQ(d->zstats[0].word[1], 0u);
    EXPECT_EQ(d->events.zone_reconfig, 1u);
}

TEST_F(v2_drive, ReconstructDone)
{
    ASSERT_EQ(bring_up(), 0);
    zone_desc *z = dev()->zone_table[0];
    dev()->reconstruct_mask = z->z.slice_mask | 1ull << 20;
    z->z.need_reconstruct = 1;
    // The card keeps slice identities in the record: a NOR that refuses the
    // rewrite keeps the reconstruct pending, and the next notice repeats it.
    ASSERT_TRUE(dev()->fmt_dev.np.flags & QF2_NP_SLICE_IDS);
    model_->nor()->fail_programs(1000);
    EXPECT_NE(ndm_notify_reconstruct_done(z), 0);
    model_->nor()->clear_faults();
    EXPECT_EQ(z->z.need_reconstruct, 1u);
    EXPECT_EQ(dev()->reconstruct_mask, z->z.slice_mask | 1ull << 20);
    EXPECT_EQ(ndm_notify_reconstruct_done(z), 0);
    EXPECT_EQ(z->z.need_reconstruct, 0u);
    EXPECT_EQ(dev()->reconstruct_mask, 1ull << 20);
    plat::log_capture log;
    EXPECT_EQ(ndm_notify_reconstruct_done(z), -EINVAL);
    EXPECT_TRUE(log.contains("Reconstruct done notification received on zone 0 which does not "
                             "have pending reconstruct."));
}

// The NOR statistics record of partition 8 at bring-up.
TEST_F(v2_drive, NorStatisticsRecord)
{
    auto rec = std::make_unique<nor_stats_record>();
    rec->type = NOR_STATS_V5_TYPE;
    rec->length = NOR_STATS_LEN;
    rec->version = 5;
    rec->magic = NOR_STATS_V5_MAGIC;
    rec->ctr[1][2][3] = 77;
    ASSERT_NO_FATAL_FAILURE(write_diags(rec.get(), sizeof(*rec)));
    ASSERT_EQ(bring_up(), 0);
    EXPECT_EQ(dev()->stats->ctr[1][2][3], 77u);
    EXPECT_EQ(dev()->ndm_loads, 1u);
    ASSERT_EQ(shut_down(), 0);

    rec->version = 6; // not this card's
    ASSERT_NO_FATAL_FAILURE(write_diags(rec.get(), sizeof(*rec)));
    plat::log_capture log;
    EXPECT_EQ(bring_up(), -EINVAL);
    EXPECT_TRUE(log.contains("Validation of NOR stats failed for drive 'a'. Found version 6, type "
                             "5000 length 213692"));
    expect_nothing_left();
}

// ---- a card formatted once for the suite

// The card is formatted once (brought up new, its configuration saved);
// each case finds the drive up (`ensure_up`) or brings it up from the
// record itself (`ensure_down` first), and puts back what it changes in a drive it
// leaves up.
class v2_drive_formatted : public drive_fixture
{
  protected:
    v2_drive_formatted() : drive_fixture(&ground_) {}
    static void SetUpTestSuite()
    {
        ground_.put_up(0x40);
        if (::testing::Test::HasFatalFailure()) return;
        plat::module_scope scope(ground_.v2);
        ASSERT_EQ(ndm_init_lock(0, ground_.pc, &init_cb_data), 0);
        ASSERT_EQ(update_dev_qformat(initialised_dev_instances[0]), 0);
        ASSERT_EQ(ndm_shutdown_lock(0), 0);
        threads_down_ = plat::kthread_live_count();
    }
    static void TearDownTestSuite() { take_down_suite(&ground_); }
    void SetUp() override
    {
        ASSERT_GE(threads_down_, 0) << "the suite's card was not formatted";
        drive_fixture::SetUp();
        threads_ = threads_down_;
    }
    void TearDown() override
    {
        unregister_ftl();
        drive_fixture::TearDown();
    }
    void ensure_up()
    {
        if (!dev()) {
            ASSERT_EQ(bring_up(), 0);
        }
        ASSERT_EQ(dev()->fmt_valid, 1u);
    }
    void ensure_down()
    {
        if (dev()) {
            ASSERT_EQ(shut_down(), 0);
        }
    }

    static ncx_test::v2_port_ground ground_;
    static int threads_down_;
};
ncx_test::v2_port_ground v2_drive_formatted::ground_;
int v2_drive_formatted::threads_down_ = -1;

// "dumisc" shows the normal DW context's column states as the state
// machine keeps them; the overlap context shows its own.
TEST_F(v2_drive_formatted, DumiscShowsTheLiveDwStates)
{
    ASSERT_NO_FATAL_FAILURE(ensure_up());
    sch_dev_state *s = &dev()->state;
    ASSERT_GE(s->ndus, 2u);
    sch_mdb_state *d = &s->mdbs[1];
    const u32 cols = (u32)dev()->zone_table[0]->z.mbi;
    u32 kept[ZN_MAX_COLS];
    for (u32 c = 0; c < cols; c++)
        kept[c] = __atomic_load_n(&d->blk.dw_state[c], __ATOMIC_ACQUIRE);
    const u32 kept_overlap = d->rec.overlap_dw_info.col[0].state;
    const u32 st[] = {MSCB_DW_OPEN, MSCB_DW_IDLE, MSCB_DW_COMMIT_ISSUED, MSCB_DW_START_ISSUED};
    for (u32 c = 0; c < cols; c++)
        __atomic_store_n(&d->blk.dw_state[c], st[c % 4], __ATOMIC_RELEASE);
    d->rec.overlap_dw_info.col[0].state = MSCB_DW_START_ISSUED;
    auto want = [&](const char *ctx, const dw_ctx &x, const u32 *state) {
        char b[64];
        snprintf(b, sizeof(b), "z%02udu%02u %s(st,wrissue,wrsdone,blkb)", d->rec.zone, d->rec.du,
                 ctx);
        std::string w = b;
        w.resize(50, ' ');
        w += " : ";
        for (u32 c = 0; c < cols; c++) {
            snprintf(b, sizeof(b), "%u,%u,%u,%d ", state ? state[c % 4] : (u32)x.col[c].state,
                     x.col[c].wr_issued, x.col[c].wr_done, (int)x.col[c].blkb);
            w += b;
        }
        return w + "\n";
    };
    const std::string t = ncx_test::reg_text(&dev()->stats_blk.regs[SR_DUMISC]);
    EXPECT_NE(t.find(want("dw_info", d->rec.dw_info, st)), std::string::npos) << t;
    EXPECT_NE(t.find(want("overlap_dw_info", d->rec.overlap_dw_info, nullptr)), std::string::npos);
    for (u32 c = 0; c < cols; c++)
        __atomic_store_n(&d->blk.dw_state[c], kept[c], __ATOMIC_RELEASE);
    d->rec.overlap_dw_info.col[0].state = kept_overlap;
}

// "dumisc" shows the read-before-DW columns, the user DRAM readers and the
// recovery reads' marks as the core keeps them.
TEST_F(v2_drive_formatted, DumiscShowsTheLiveReadBeforeDwState)
{
    ASSERT_NO_FATAL_FAILURE(ensure_up());
    sch_dev_state *s = &dev()->state;
    ASSERT_GE(s->ndus, 2u);
    sch_mdb_state *d = &s->mdbs[1];
    const u32 cols = (u32)dev()->zone_table[0]->z.mbi;
    rdbdw_col kept[ZN_MAX_COLS];
    memcpy(kept, d->rdb_col, sizeof(kept));
    const s32 kept_udram = d->rdbdw.udram_ref;
    const u16 kept_plane = d->rdbdw.plane_type;
    const auto kept_pending = d->recov_pending;
    const auto kept_busy = d->recov_busy;
    std::string blk, ref;
    char b[64];
    for (u32 c = 0; c < cols; c++) {
        d->rdb_col[c].wb = (s32)(64 * c + 8);
        d->rdb_col[c].flags = 1 + c;
        d->rdb_col[c].sram_ref[0] = c + 1;
        d->rdb_col[c].sram_ref[1] = c + 5;
        snprintf(b, sizeof(b), "%d,0x%x ", (int)(64 * c + 8), 1 + c);
        blk += b;
        snprintf(b, sizeof(b), "%u,%u,", c + 1, c + 5);
        ref += b;
    }
    d->rdbdw.udram_ref = 3;
    d->rdbdw.plane_type = 0x9;
    d->recov_pending = 0x5;
    d->recov_busy = 1;
    const std::string t = ncx_test::reg_text(&dev()->stats_blk.regs[SR_DUMISC]);
    auto line = [&](const char *label, const std::string &v) {
        snprintf(b, sizeof(b), "z%02udu%02u%s", d->rec.zone, d->rec.du, label);
        std::string w = b;
        w.resize(50, ' ');
        return w + " : " + v;
    };
    EXPECT_NE(t.find(line(" rdb_dw_info(blkb, flags)", blk + "\n")), std::string::npos) << t;
    EXPECT_NE(t.find(line(" rdb_dw_user_dram_info(refcnt, is_dp)", "3, ")), std::string::npos);
    EXPECT_NE(t.find(line(" rdb_dw_info plane_type colmask)", "0x9\n")), std::string::npos);
    EXPECT_NE(t.find(line(" rdb_dw_info SRAM ref cnt", ref.substr(0, 4))), std::string::npos);
    EXPECT_NE(t.find(line(" DW recov mask", "0x5\n")), std::string::npos);
    EXPECT_NE(t.find(line(" DW recov inprogress", "1\n")), std::string::npos);
    d->recov_busy = kept_busy;
    d->recov_pending = kept_pending;
    d->rdbdw.plane_type = kept_plane;
    d->rdbdw.udram_ref = kept_udram;
    memcpy(d->rdb_col, kept, sizeof(kept));
}

// The word-line contexts of a brought-up zone: each DU walks the zone's
// own, and "wl_cache" shows them while they exist.
TEST_F(v2_drive_formatted, WordLineContextsShowWhileTheyExist)
{
    ASSERT_NO_FATAL_FAILURE(ensure_up());
    zone_desc *zd = dev()->zone_table[0];
    sch_dev_state *s = &dev()->state;
    auto *reg = &dev()->stats_blk.regs[SR_WL_CACHE];
    EXPECT_EQ(ncx_test::reg_text(reg), "");
    wl_ctx_type *t = nullptr;
    ASSERT_EQ(ndm_alloc_wl_ctx_types(zd, &t, NDM_WL_CTX_TYPES), 0);
    ASSERT_EQ(ndm_alloc_wl_ctx(zd), 0);
    EXPECT_EQ(s->zinfo[zd_slot(zd)].wlctx_alloc, 1u);
    for (u32 du = 0; du < (u32)zd->z.ndus; du++) {
        sch_mdb_state *d = get_mdb_from_index(s, zd_slot(zd), du);
        ASSERT_NE(d, nullptr);
        for (u32 k = 0; k < NDM_WL_CTX_TYPES; k++) {
            ASSERT_NE(wlc_du_ctx(zd, du, k), nullptr);
            EXPECT_EQ(wlc_ctx_of(d, (s32)k), wlc_du_ctx(zd, du, k));
        }
    }
    const std::string r = ncx_test::reg_text(reg);
    EXPECT_NE(r.find("du00 user_data cache latest active page scanned"), std::string::npos) << r;
    EXPECT_NE(r.find("du00 rampl0 cache id"), std::string::npos) << r;
    ndm_stabilize_wl_ctx(zd);
    ndm_free_wl_ctx(zd);
    ndm_free_wl_ctx_types(zd);
    EXPECT_EQ(s->zinfo[zd_slot(zd)].wlctx_alloc, 0u);
    EXPECT_EQ(wlc_ctx_of(get_mdb_from_index(s, zd_slot(zd), 0), 0), nullptr);
    EXPECT_EQ(ncx_test::reg_text(reg), "");
}

// A zone-init registration after the drive came up announces its zones
// then, and calls init-complete once for the drive.
TEST_F(v2_drive_formatted, LateRegistrationAnnouncesExistingDrives)
{
    ASSERT_NO_FATAL_FAILURE(ensure_up());
    EXPECT_TRUE(calls().empty());
    ASSERT_NO_FATAL_FAILURE(register_ftl());
    EXPECT_EQ(calls(), (std::vector<std::string>{"init 0 0 0", "comp 0 0"}));
    // A zone whose format flag is clear is not announced; formatting it
    // announces it once (and sets the flag again).
    ftl_calls.clear();
    dev()->zone_table[0]->z.fmt_ok = 0;
    presence_slot slots[2] = {};
    int threads = 1;
    down(&callback_mutex);
    ndm_notify_dev_presence_unlocked(dev(), slots, &threads);
    EXPECT_EQ(ndm_wait_presence_slots(slots), 0u);
    EXPECT_TRUE(calls().empty());
    ndm_notify_zone_format_unlocked(dev(), 0);
    ndm_notify_zone_format_unlocked(dev(), 0);
    up(&callback_mutex);
    EXPECT_EQ(calls(), std::vector<std::string>{"init 0 0 0"});
    EXPECT_EQ(dev()->zone_table[0]->z.fmt_ok, 1u);
}

TEST_F(v2_drive_formatted, ShutDownAsksTheFtlUnderTheRegistry)
{
    ASSERT_NO_FATAL_FAILURE(ensure_up());
    {
        plat::module_scope scope(v2_);
        ASSERT_EQ(ndm_register_ftl_zone_status_callback(status_sees_registry_held), 0);
    }
    ftl_calls.clear();
    EXPECT_EQ(shut_down(), 0);
    ndm_unregister_ftl_zone_status_callback(status_sees_registry_held);
    EXPECT_EQ(calls(), std::vector<std::string>{"registry held"});
}

// Zones of a formatted card are announced to the FTL; its shut-down asks
// the FTL first and can be refused.
TEST_F(v2_drive_formatted, AnnouncementAndShutDownThroughTheFtl)
{
    ASSERT_NO_FATAL_FAILURE(ensure_down());
    ASSERT_NO_FATAL_FAILURE(register_ftl());
    ftl_calls.clear();
    ASSERT_EQ(bring_up(), 0);
    ASSERT_EQ(dev()->fmt_valid, 1u);
    EXPECT_EQ(calls(), (std::vector<std::string>{"init 0 0 0", "comp 0 0"}));
    ftl_calls.clear();

    status_rc = 5;
    EXPECT_EQ(shut_down(), 5);
    EXPECT_NE(dev(), nullptr);
    EXPECT_EQ(calls(), std::vector<std::string>{"status 0 0"});
    status_rc = 0;
    cleanup_rc = -EIO;
    plat::log_capture log;
    EXPECT_EQ(shut_down(), -EIO);
    EXPECT_TRUE(log.contains("Cleaning up of partition a0 failed with err=-5"));
    EXPECT_NE(dev(), nullptr);
    cleanup_rc = -ENODEV; // the zone's device is gone already
    EXPECT_EQ(shut_down(), 0);
    expect_nothing_left();
}

// An announcement thread that cannot be made: the zone is announced
// inline, and init-complete gets slot 0.
TEST_F(v2_drive_formatted, AnnouncementInlineWithoutAThread)
{
    ASSERT_NO_FATAL_FAILURE(ensure_down());
    ASSERT_NO_FATAL_FAILURE(register_ftl());
    ftl_calls.clear();
    plat::log_capture log;
    plat::fault_arm("kthread_create:ndm_notify_zone_presence_unlocked_threaded", 1);
    ASSERT_EQ(bring_up(), 0);
    plat::fault_clear();
    EXPECT_TRUE(log.contains("Failed creating kthread 'ncxsch_i_a0' (rc=-12)"));
    EXPECT_EQ(calls(), (std::vector<std::string>{"init 0 0 0", "comp 0 0"}));
}

// A card whose channels are remapped keeps version 6: a version-5 record
// is migrated at bring-up.
class v2_drive_remapped : public v2_drive
{
  protected:
    u16 device() const override { return 0x41; }
};

TEST_F(v2_drive_remapped, VersionFiveIsMigrated)
{
    auto rec = std::make_unique<nor_stats_record>();
    rec->type = NOR_STATS_V5_TYPE;
    rec->length = NOR_STATS_LEN;
    rec->version = 5;
    rec->magic = NOR_STATS_V5_MAGIC;
    ASSERT_NO_FATAL_FAILURE(write_diags(rec.get(), sizeof(*rec)));
    plat::log_capture log;
    ASSERT_EQ(bring_up(), 0);
    EXPECT_TRUE(log.contains("INFO. Starting stats migration from v5 to v6 (detail: a)."));
    EXPECT_TRUE(log.contains("INFO. stats migration completed successfully(detail: a)."));
    EXPECT_EQ(dev()->stats->type, (u64)NOR_STATS_V6_TYPE);
    EXPECT_EQ(dev()->diags_persist_skip, 1u);
}

// ---- the rebuild of a lane

struct page {
    zone_desc z{};
    std::vector<u8> buf;
    page(u32 mbi, u32 rps, u32 rows)
    {
        z.z.mbi = (s32)mbi;
        z.z.rps = rps;
        z.z.read_block_size = 2ull * mbi * rps;
        buf.resize(z.z.read_block_size * rows);
    }
    u32 bi() const { return 2 * (u32)z.z.mbi; }
    u64 lane_at(u32 row, u32 lane) const
    {
        return row * z.z.read_block_size + (lane - lane % 2) * z.z.rps + 16 * (lane % 2);
    }
    // XOR of lanes [0, upto) except `skip` of a row, as the parity.
    void put_parity(u32 row, u32 upto, u64 dst)
    {
        for (u32 w = 0; w < 2 * z.z.rps; w += 32)
            for (u32 b = 0; b < 16; b++) {
                u8 x = 0;
                for (u32 l = 0; l < upto; l++)
                    x ^= buf[lane_at(row, l) + w + b];
                buf[dst + w + b] = x;
            }
    }
};

// Three data rows, one parity row holding their elements in lanes 0-2 and
// its own parity in lane 3.
std::unique_ptr<page> parity_page()
{
    auto pp = std::make_unique<page>(2, 256, 4);
    page &p = *pp;
    std::mt19937 g(7);
    for (u8 &b : p.buf)
        b = (u8)g();
    p.z.rut.n = 4;
    p.z.rut.m = 1;
    p.z.rut.count[0] = 3;
    for (u32 k = 0; k < 3; k++) {
        p.z.rut.row[k] = {(u32)p.lane_at(3, k), (u32)(k * p.z.z.read_block_size)};
        p.put_parity(k, p.bi(), p.lane_at(3, k));
    }
    p.z.rut.row[3] = {(u32)p.lane_at(3, 3), (u32)(3 * p.z.z.read_block_size)};
    p.put_parity(3, 3, p.lane_at(3, 3));
    return pp;
}

TEST(v2_reconstruct, EveryLaneIsRebuiltAndNothingElseChanges)
{
    for (u32 l = 0; l < 4; l++) {
        auto pp = parity_page();
        page &p = *pp;
        const std::vector<u8> good = p.buf;
        for (u32 row = 0; row < 4; row++)
            for (u32 w = 0; w < 2 * p.z.z.rps; w += 32)
                memset(&p.buf[p.lane_at(row, l) + w], 0xEE, 16);
        EXPECT_EQ(ndm_do_reconstruct(p.buf.data(), (s32)l, &p.z), 0);
        EXPECT_EQ(p.buf, good) << "lane " << l;
    }
}

TEST(v2_reconstruct, OddLaneWritesOnlyOddWords)
{
    auto pp = parity_page();
    page &p = *pp;
    std::vector<u8> before = p.buf;
    // Damage lane 1 only; the rebuild must write nothing but its words.
    for (u32 row = 0; row < 4; row++)
        for (u32 w = 0; w < 2 * p.z.z.rps; w += 32)
            memset(&p.buf[p.lane_at(row, 1) + w], 0, 16);
    std::vector<u8> damaged = p.buf;
    ndm_do_reconstruct(p.buf.data(), 1, &p.z);
    for (size_t i = 0; i < p.buf.size(); i++)
        if (p.buf[i] != damaged[i]) {
            ASSERT_EQ(i % 32 / 16, 1u) << i;
        }
    EXPECT_EQ(p.buf, before);
}

TEST(v2_reconstruct, ParityRowBelowTheLaneAndNoRows)
{
    auto pp = parity_page();
    page &p = *pp;
    p.z.rut.count[0] = 1; // holds row 0's element, its parity in lane 1
    p.z.rut.n = 4;
    const u64 at = p.lane_at(3, 3);
    p.buf[at] ^= 0x5A;
    const u8 kept = p.buf[at];
    ndm_do_reconstruct(p.buf.data(), 3, &p.z);
    EXPECT_EQ(p.buf[at], kept);

    auto qq = parity_page();
    page &q = *qq;
    q.z.rut.n = 0;
    q.z.rut.m = 0;
    const std::vector<u8> before = q.buf;
    EXPECT_EQ(ndm_do_reconstruct(q.buf.data(), 2, &q.z), 0);
    EXPECT_EQ(q.buf, before);
}

// The reset between tests covers the scheduler's tunables as well as the
// submodule's own, so a test that changes one cannot leak into the next.
TEST(v2_tunables, ResetRestoresTheDefaults)
{
    const struct {
        const char *name;
        int *var;
        int def;
    } rows[] = {
        {"num_comp_thrs", &num_comp_thrs, 1},
        {"enable_esr", &enable_esr, 1},
        {"dma_mode", &dma_mode, 2},
        {"enable_wow", &enable_wow, 1},
        {"sch_wr_order_check", &sch_wr_order_check, 1},
        {"pwr_alert_clear_wait_us", &pwr_alert_clear_wait_us, 50000},
    };
    for (const auto &r : rows)
        *r.var = r.def + 7;
    ndm_tunables_reset();
    for (const auto &r : rows)
        EXPECT_EQ(*r.var, r.def) << r.name;
}

// ---- ESR of a brought-up drive

// Each controller's ports whose per-slice ESR bit (0x8 of the NAND
// configuration register) is on.
u32 esr_ports(port_controller *ctl)
{
    u32 v[16] = {};
    direct_read_all(ctl, osp_reg_addr(OSP_REG_NAND_CONFIG), OSP_NO_MASK, v);
    u32 m = 0;
    for (int n = 0; n < 16; n++)
        if (v[n] & 8) m |= 1u << n;
    return m;
}

// The ports of zone `zd`'s slices on each of its card's controllers (the
// card's compact slice numbers run on across the controllers).
struct esr_ports_of {
    port_controller *ctl;
    u64 local; // the zone's slices in the controller's numbering
    u32 ports;
};
std::vector<esr_ports_of> zone_ports(zone_desc *zd)
{
    std::vector<esr_ports_of> v;
    const zone_card *c = zd->z.card;
    u32 base = 0;
    for (u32 k = 0; c && k < c->nctrlrs; k++) {
        port_controller *ctl = c->ctl[k].handle;
        if (!ctl) continue;
        u64 local = 0;
        u32 n = 0;
        for (u32 s = 0; s < 64; s++)
            if ((ctl->working_slice_mask >> s) & 1) {
                if (base + n < 64 && ((zd->z.slice_mask >> (base + n)) & 1)) local |= 1ull << s;
                n++;
            }
        base += n;
        v.push_back({ctl, local, (u32)port_mask_of(ctl, local)});
    }
    return v;
}

// A brought-up drive runs with ESR on over its zones' slices; its shut-down
// switches it off, except on a zone that is ESR-exempt; a zone where ESR is
// not permitted never switches it on.
TEST_F(v2_drive, EsrOnAfterBringUpAndOffAfterShutDown)
{
    struct row {
        const char *what;
        int enable, exempt;
        bool on_after_up, on_after_down;
    } rows[] = {
        {"permitted", 1, 0, true, false},
        {"ESR-exempt", 1, 1, true, true},
        {"not permitted", 0, 0, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        enable_esr = r.enable;
        ASSERT_EQ(bring_up(), 0);
        ASSERT_GE(dev()->zone_count, 1);
        std::vector<esr_ports_of> ports;
        for (s32 i = 0; i < dev()->zone_count; i++) {
            zone_desc *zd = dev()->zone_table[i];
            EXPECT_EQ(zd->z.esr_off, r.enable ? 0 : 1) << i;
            EXPECT_EQ(zd->z.esr_on, r.on_after_up ? 1 : 0) << i;
            for (const auto &p : zone_ports(zd)) {
                ASSERT_NE(p.ports, 0u) << i;
                EXPECT_EQ(esr_ports(p.ctl) & p.ports, r.on_after_up ? p.ports : 0u) << i;
                ports.push_back(p);
            }
            zd->esr_exempt = (u32)r.exempt;
        }
        ASSERT_EQ(shut_down(), 0);
        EXPECT_EQ(dev(), nullptr);
        for (const auto &p : ports) {
            EXPECT_EQ(esr_ports(p.ctl) & p.ports, r.on_after_down ? p.ports : 0u);
            tsr_nand_disable_esr(p.ctl, p.local); // the next row starts off
        }
    }
    enable_esr = 1;
}

} // namespace
