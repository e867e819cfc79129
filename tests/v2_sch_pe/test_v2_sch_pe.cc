// The second generation's program/erase count manager on the card model's
// NOR partition "pecounts": counts loaded from the store and persisted by
// the thread, forced persists, retired blocks and life, the store's layout
// version and the re-layout between layouts 0 and 1.
//
// The manager gets the card's own geometry where its size is the point (a
// store of sixteen NOR blocks loads); elsewhere the scheduler describes a
// card of 256 erase blocks per subchannel (the card's channels and
// subchannels): a store of two NOR blocks, in channel runs of 1024 values
// of which one straddles the blocks, at a sixteenth of the card's NOR
// traffic.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "card/gen2.h"
#include "common_fixture.h"
#include "enor.h"
#include "nand_params.h"
#include "pemu_v2.h"
#include "plat/log.h"
#include "port_init.h"
#include "reg_show.h"
#include "sch_qformat.h"
#include "test_support.h"
#include "v2_pe_fixture.h"
#include "v2_sched_card.h"

namespace
{
using namespace ncxv2;
using v2pe_test::v2_pe;

// The suites split what takes the persistence thread's time from the rest,
// so that each runs in a share of the time.
class v2_pe_life : public v2_pe
{
};
class v2_pe_layout : public v2_pe
{
};

class v2_pe_remap : public v2_pe
{
  protected:
    u16 device() const override { return 0x41; }
};

// ---- loading the store

// On the card's own geometry (sixteen NOR blocks of store): the first and
// the last block of the store are written, the rest never is.
TEST_F(v2_pe, StoreLoadsAsSegmentMaxima)
{
    const u32 K = np_.channels_per_slice, S = np_.subchannels_per_channel,
              E = np_.eb_per_subchannel;
    // A store never written reads as zeros (the NOR layer's unwritten
    // blocks): a new card is new, without a low-life warning.
    {
        plat::log_capture log;
        ASSERT_EQ(up(3000, 0), 0);
        EXPECT_EQ(count(0, 0, 0, 0), 0u);
        EXPECT_EQ(count(15, K - 1, S - 1, E - 1), 0u);
        pemu_stats s{};
        pemu_get_stats(st_, &s);
        EXPECT_EQ(s.remaining[0], 10000u);
        EXPECT_FALSE(log.contains("Low remaining life"));
    }
    const u32 n = core()->segments, per = core()->vals_per_leb, last = (n - 1) / per * per;
    ASSERT_GT(last, per); // the two blocks lie apart
    down_pe();
    // Erased values in the first block, small ones in the last.
    ASSERT_NO_FATAL_FAILURE(put_store(std::vector<u16>(per, 0xFFFF)));
    ASSERT_NO_FATAL_FAILURE(put_store(std::vector<u16>(n - last, 7), last));
    struct load_case {
        u32 rated;
        u32 first, last;
    };
    const load_case cases[] = {
        {3000, 65535, 7}, {100000, 1048560, 112}, // four bits dropped
    };
    for (const load_case &c : cases) {
        SCOPED_TRACE(c.rated);
        ASSERT_EQ(up(c.rated, 0), 0);
        EXPECT_EQ(count(0, 0, 0, 0), c.first);
        EXPECT_EQ(count(15, K - 1, S - 1, E - 1), c.last);
        down_pe();
    }
}

// ---- counting and persisting

// Erase blocks of 1 MiB: two of them share a stored value.
TEST_F(v2_pe, ThreadPersistsGrowthOfSixteenAndARestartReloadsMaxima)
{
    ASSERT_EQ(up(3000, small_e, 1u << 20), 0);
    const u32 seg = segment_of(2, 1, 0, 0);
    ASSERT_EQ(segment_of(2, 1, 0, 1), seg);
    ASSERT_NE(segment_of(2, 1, 0, 2), seg);
    erase(2, 1, 0, 0, 15);
    EXPECT_EQ(count(2, 1, 0, 0), 15u);
    // Two passes of the thread: 15 is below the threshold.
    const unsigned long t0 = jiffies;
    ASSERT_TRUE(ncx_test::eventually([&] { return jiffies > t0 + 2 * 20 * HZ + HZ; }));
    EXPECT_EQ(nor_store()[seg], 0);
    erase(2, 1, 0, 0, 1);
    erase(2, 1, 0, 1, 3);
    // Virtual time stands still while the thread scans: two more passes
    // of it have ended once it moved past them.
    const unsigned long t1 = jiffies;
    ASSERT_TRUE(ncx_test::eventually([&] { return jiffies > t1 + 2 * 20 * HZ + HZ; }));
    EXPECT_EQ(nor_store()[seg], 16);
    // Both erase blocks of the segment come back with its maximum.
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(count(2, 1, 0, 0), 16u);
    EXPECT_EQ(count(2, 1, 0, 1), 16u);
    EXPECT_EQ(count(2, 1, 0, 2), 0u);
}

// In the first NOR block of the store and in the last, each at its place.
TEST_F(v2_pe, ForcedPersistWritesASingleErase)
{
    ASSERT_EQ(up(), 0);
    const u32 K = np_.channels_per_slice, S = np_.subchannels_per_channel;
    const u32 last = segment_of(15, K - 1, S - 1, small_e - 1);
    ASSERT_GE(last, core()->vals_per_leb);
    erase(0, 0, 1, 3, 1);
    erase(15, K - 1, S - 1, small_e - 1, 2);
    ASSERT_EQ(pemu_force_persist_stats_ec(st_), 0);
    std::vector<u16> want(core()->segments, 0);
    want[segment_of(0, 0, 1, 3)] = 1;
    want[last] = 2;
    EXPECT_EQ(nor_store(), want);
}

TEST_F(v2_pe, SecondForcedPersistWhileTheFirstWaitsIsBusy)
{
    ASSERT_EQ(up(), 0);
    ::down(&core()->persist_sem); // the thread's forced scan waits here
    std::atomic<int> first{1};
    std::thread t([&] { first = pemu_force_persist_stats_ec(st_); });
    ASSERT_TRUE(ncx_test::eventually([&] {
        spin_lock(&core()->force_lock);
        bool busy = core()->force_busy;
        spin_unlock(&core()->force_lock);
        return busy;
    }));
    EXPECT_EQ(pemu_force_persist_stats_ec(st_), -EBUSY);
    ::up(&core()->persist_sem);
    ncx_test::join_idle(t);
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(pemu_force_persist_stats_ec(st_), 0);
}

// A force asked for while the thread runs a regular pass is served once
// that pass ends, with the clock standing still: the thread sees the
// request before it sleeps again.
TEST_F(v2_pe, ForceDuringARegularPassIsServedWithoutTheClock)
{
    ASSERT_EQ(up(), 0);
    ::down(&core()->persist_sem);
    // Virtual time runs the thread through its sleeps into a pass, which
    // waits for the store here.
    const unsigned long t0 = jiffies;
    ASSERT_TRUE(ncx_test::eventually([&] {
        return jiffies >= t0 + (PEMU_PASS_SLEEPS + 2) * HZ && plat::task_sleeping(core()->thread);
    }));
    plat::clock_set_mode(plat::clock_mode::manual);
    std::atomic<int> first{1};
    std::thread t([&] { first = pemu_force_persist_stats_ec(st_); });
    ASSERT_TRUE(ncx_test::eventually([&] {
        spin_lock(&core()->force_lock);
        bool busy = core()->force_busy;
        spin_unlock(&core()->force_lock);
        return busy;
    }));
    ::up(&core()->persist_sem);
    const bool served = ncx_test::eventually([&] { return first.load() != 1; });
    plat::clock_set_mode(plat::clock_mode::virtual_time);
    ncx_test::join_idle(t);
    EXPECT_TRUE(served);
    EXPECT_EQ(first.load(), 0);
}

// A forced persist once the thread is gone is refused, not left waiting.
TEST_F(v2_pe, ForcedPersistWithoutTheThreadIsRefused)
{
    ASSERT_EQ(up(), 0);
    kthread_stop(core()->thread);
    core()->thread = nullptr;
    EXPECT_EQ(pemu_force_persist_stats_ec(st_), -ENODEV);
}

// A count beyond 16 bits is kept as the largest value, not wrapped to a
// young block; the store conversion saturates too.
TEST_F(v2_pe, StoredValuesSaturate)
{
    const u32 seg = (u32)(desc(3000, small_e, 0).eb_per_slice); // slice 1's first
    std::vector<u16> img(seg + 1, 0);
    img[0] = 4096;
    img[1] = 3;
    img[seg] = 0xFFFF;
    ASSERT_NO_FATAL_FAILURE(put_store(img));
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(segment_of(1, 0, 0, 0), seg);
    erase(1, 0, 0, 0, 2);
    EXPECT_EQ(count(1, 0, 0, 0), 65537u);
    ASSERT_EQ(pemu_force_persist_stats_ec(st_), 0);
    EXPECT_EQ(nor_store()[seg], 0xFFFF);

    ASSERT_EQ(pemu_conv_and_persist_ec_counts(st_), 0);
    const std::vector<u16> now = nor_store();
    EXPECT_EQ(now[0], 0xFFFF);
    EXPECT_EQ(now[1], 48);
    EXPECT_EQ(now[seg], 0xFFFF);
    EXPECT_EQ(count(0, 0, 0, 0), 0xFFFFu);
}

// The retired counts hold four channels of four subchannels a slice, and
// the boards' sums at most sixteen boards: a description beyond them is
// refused before anything is made, not indexed past the tables.
TEST_F(v2_pe, GeometryTheCountsCannotHoldIsRefused)
{
    const pemu_desc good = desc(3000, small_e, 0);
    const u32 s_shift = good.channel_shift - good.subchannel_shift;
    struct {
        const char *what;
        u32 e_shift, s_shift, channels, slices, dbs;
        s32 ebs_off;
    } cases[] = {
        {"five channels", 0, 0, 5, 16, good.num_dbs, 0},
        {"eight subchannels", 0, 3, 0, 16, good.num_dbs, 0},
        {"no erase block", 32, 0, 0, 16, good.num_dbs, 0},
        {"eight slices", 0, 0, 0, 8, good.num_dbs, 0},
        {"a total that is not sixteen slices", 0, 0, 0, 16, good.num_dbs, 1},
        {"no board", 0, 0, 0, 16, 0, 0},
        {"seventeen boards", 0, 0, 0, 16, 17, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pemu_desc d = good;
        const u32 k = c.channels ? c.channels : good.eb_per_slice >> good.channel_shift;
        d.subchannel_shift = c.e_shift ? c.e_shift : good.subchannel_shift;
        d.channel_shift = good.subchannel_shift + (c.s_shift ? c.s_shift : s_shift);
        d.eb_per_slice = (1u << d.channel_shift) * k;
        d.num_ebs = 16 * d.eb_per_slice + c.ebs_off;
        d.num_slices = c.slices;
        d.num_dbs = c.dbs;
        EXPECT_EQ(pemu_init(&d, &st_), -EINVAL);
        EXPECT_EQ(st_, nullptr);
        if (st_) down_pe();
    }
}

// The store's partition must hold more than the blocks the store takes:
// exactly as many is refused before anything is allocated.
TEST_F(v2_pe, APartitionOfExactlyTheStoresBlocksIsRefused)
{
    enor_handle h;
    ASSERT_EQ(enor_open(pc_->drive_id, ENOR_PART_PECOUNTS, &h), 0);
    enor_part_params pp{};
    ASSERT_EQ(enor_getparams(h, &pp), 0);
    enor_close(h);
    const u32 blocks = (u32)(pp.usable / pp.leb_size), per = (u32)(pp.leb_size / 2);
    pemu_params p{};
    p.drive_id = pc_->drive_id;
    snprintf(p.drive_name, sizeof(p.drive_name), "%s", pc_->name);
    p.eb_size = 2u << 20; // a value per erase block
    p.num_dbs = 16;
    p.num_ebs = blocks * per;
    p.rated_pe = 3000;
    p.eps = p.num_ebs / 16;
    p.epsc = p.eps / 16;
    p.sch_per_ch = 4;
    pemu *m = nullptr;
    plat::log_capture log;
    EXPECT_EQ(pemu_init(&p, &m), -ENOSPC);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains("Insufficient EBs for ncx_pe_mgr, required " + std::to_string(blocks) +
                             ", available " + std::to_string(blocks)));
}

TEST_F(v2_pe_life, AnInvalidColumnEndsTheList)
{
    ASSERT_EQ(up(), 0);
    const bb_column bad_cases[] = {{16, 0, 0}, {0, 4, 0}, {0, 0, 4}};
    for (const bb_column &bad : bad_cases) {
        SCOPED_TRACE(bad.slice * 100 + bad.channel * 10 + bad.subchannel);
        const u32 before = count(3, 0, 0, 9);
        bb_column_list l = cols({{3, 0, 0}, bad, {4, 0, 0}});
        plat::log_capture log;
        pemu_update_pe_count(st_, &l, {0, 9}, 0);
        EXPECT_EQ(count(3, 0, 0, 9), before + 1);
        EXPECT_EQ(count(4, 0, 0, 9), 0u);
        EXPECT_TRUE(log.contains("Got a pe count update request on an invalid peb"));
    }
}

// ---- retired blocks, wear and life

TEST_F(v2_pe_life, LifeAndTheLowLifeWarning)
{
    const pemu_desc d = desc(3000, small_e, 0);
    ASSERT_NO_FATAL_FAILURE(put_store(std::vector<u16>(segments_of(d), 2850)));
    ASSERT_EQ(up(), 0);
    pemu_stats s{};
    {
        plat::log_capture log;
        pemu_get_stats(st_, &s);
        EXPECT_TRUE(log.contains("WARNING. Low remaining life (5.00%). Prepare to replace"));
    }
    for (u32 d = 0; d < st_->desc.num_dbs; d++) {
        EXPECT_EQ(s.avg[d], 2850u) << d;
        EXPECT_EQ(s.remaining[d], 500u) << d;
    }
    plat::log_capture log;
    pemu_get_stats(st_, &s);
    EXPECT_FALSE(log.contains("Low remaining life"));
}

TEST_F(v2_pe_life, RetiredBlocksLeaveTheAverage)
{
    ASSERT_EQ(up(), 0);
    // One block of board 0 worn out and retired: the rest stays fresh.
    erase(0, 0, 0, 0, 3000);
    bb_column_list l = cols({{0, 0, 0}});
    pemu_reset_bb_pe_count(st_);
    pemu_update_bb_pe_count(st_, &l, {0, 0}, 0);
    pemu_stats s{};
    pemu_get_stats(st_, &s);
    EXPECT_EQ(s.avg[0], 0u);
    EXPECT_EQ(s.remaining[0], 10000u);
    EXPECT_EQ(s.largest, 3000u);
}

// Retired blocks that hold more than the board has summed (a block
// accounted twice) leave an average of zero, not one wrapped below it.
TEST_F(v2_pe_life, ABoardAverageNeverGoesBelowZero)
{
    ASSERT_EQ(up(), 0);
    erase(0, 0, 0, 0, 100);
    bb_column_list l = cols({{0, 0, 0}, {0, 0, 0}});
    pemu_reset_bb_pe_count(st_);
    pemu_update_bb_pe_count(st_, &l, {0, 0}, 0);
    pemu_stats s{};
    plat::log_capture log;
    pemu_get_stats(st_, &s);
    EXPECT_EQ(s.avg[0], 0u);
    EXPECT_EQ(s.remaining[0], 10000u);
    EXPECT_FALSE(log.contains("Low remaining life"));
}

// ---- layouts

TEST_F(v2_pe_layout, ThePlainLayoutIsRecordedAndRefusesADowngrade)
{
    ASSERT_EQ(up(), 0);
    EXPECT_EQ(st_->desc.version, 0u);
    EXPECT_EQ(stored_version(), 0);
    const std::vector<u16> before = nor_store();
    plat::log_capture log;
    EXPECT_EQ(downgrade_pemu_v1_v0(st_), -EINVAL);
    EXPECT_TRUE(log.contains("PEMU Downgrade failed - Version mismatch (Expected 1, Got 0)"));
    EXPECT_EQ(nor_store(), before);
}

TEST_F(v2_pe_remap, MigrationAndDowngradeRoundTripTheStore)
{
    ASSERT_EQ(up(), 0);
    if (np_.channels_per_slice != 4) GTEST_SKIP() << "the exchange needs four channels";
    std::vector<u16> img(core()->segments);
    for (u32 i = 0; i < img.size(); i++)
        img[i] = (u16)(i % 4000);
    ASSERT_NO_FATAL_FAILURE(put_store(img));
    ASSERT_NO_FATAL_FAILURE(put_version(0));
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(st_->desc.version, 1u);
    EXPECT_EQ(stored_version(), 1);
    const u32 run = core()->segments / 64;
    const std::vector<u16> v1 = nor_store();
    // Channel 1 of slice 0 and channel 0 of slice 1 traded places; channel
    // 0 of slice 0 stayed.
    EXPECT_EQ(v1[1 * run], img[4 * run]);
    EXPECT_EQ(v1[4 * run], img[1 * run]);
    EXPECT_EQ(v1[0], img[0]);
    // The counts in memory follow the converted store.
    EXPECT_EQ(count(0, 1, 0, 0), (u32)img[4 * run]);

    ASSERT_EQ(downgrade_pemu_v1_v0(st_), 0);
    EXPECT_EQ(stored_version(), 0);
    EXPECT_EQ(nor_store(), img);
    // Persists after the downgrade write NOR in layout 0.
    const u32 before = count(0, 1, 0, 0);
    erase(0, 1, 0, 0, 1);
    ASSERT_EQ(pemu_force_persist_stats_ec(st_), 0);
    std::vector<u16> want = img;
    want[4 * run] = (u16)(before + 1);
    EXPECT_EQ(nor_store(), want);
    // The next bring-up migrates again: layout 1 as before, the new count
    // with it.
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(st_->desc.version, 1u);
    std::vector<u16> again = v1;
    again[1 * run] = (u16)(before + 1);
    EXPECT_EQ(nor_store(), again);
    EXPECT_EQ(count(0, 1, 0, 0), before + 1);
}

// The re-layout on the plain partition "bb": an image of several NOR
// blocks lands whole (each block erased before it is programmed), and the
// exchange applied twice gives back the image it started from.
TEST_F(v2_pe_layout, RelayoutRewritesEveryBlockAndUndoesItself)
{
    enor_handle h;
    ASSERT_EQ(enor_open(pc_->drive_id, ENOR_PART_BB, &h), 0);
    enor_part_params pp{};
    ASSERT_EQ(enor_getparams(h, &pp), 0);
    ASSERT_FALSE(pp.capmask & ENOR_CAP_ENHANCED);
    const u64 len = 2 * pp.leb_size, q = len / 64;
    // Programmed bits everywhere first: only an erase brings them back.
    std::vector<u8> zeros(len, 0);
    ASSERT_EQ(enor_write(h, zeros.data(), 0, len), 0);
    std::vector<u8> img(len);
    for (u64 i = 0; i < len; i++)
        img[i] = (u8)(i / q * 7 + i);
    std::vector<u8> work = img;
    ASSERT_EQ(migrate_b2mu_pemu_stats_v0v1(h, &pp, work.data(), len, q), 0);
    std::vector<u8> back(len);
    ASSERT_EQ(enor_read(h, back.data(), 0, len), 0);
    EXPECT_EQ(back, work);
    // Slice 0 channel 1 and slice 1 channel 0 traded; slice 0 channel 0
    // stayed.
    EXPECT_EQ(memcmp(&work[1 * q], &img[4 * q], q), 0);
    EXPECT_EQ(memcmp(&work[4 * q], &img[1 * q], q), 0);
    EXPECT_EQ(memcmp(&work[0], &img[0], q), 0);
    ASSERT_EQ(migrate_b2mu_pemu_stats_v0v1(h, &pp, work.data(), len, q), 0);
    EXPECT_EQ(work, img);
    ASSERT_EQ(enor_read(h, back.data(), 0, len), 0);
    EXPECT_EQ(back, img);
    enor_close(h);
}

TEST(v2_relayout, RefusesWhatItCannotExchangeWhole)
{
    enor_part_params pp{};
    pp.write_unit = 2;
    pp.capmask = ENOR_CAP_ENHANCED;
    std::vector<u8> img(129, 0x5A);
    // Length off the write unit; chunks beyond the image.
    EXPECT_EQ(migrate_b2mu_pemu_stats_v0v1(nullptr, &pp, img.data(), 129, 2), -EINVAL);
    EXPECT_EQ(migrate_b2mu_pemu_stats_v0v1(nullptr, &pp, img.data(), 128, 3), -EINVAL);
    EXPECT_EQ(migrate_b2mu_pemu_stats_v0v1(nullptr, &pp, img.data(), 128, 0), -EINVAL);
    EXPECT_EQ(img, std::vector<u8>(129, 0x5A));
}

} // namespace
