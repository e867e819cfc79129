// The second generation's program/erase count manager on the card model's
// NOR partition "pecounts": counts loaded from the store and persisted by
// the thread, forced persists, retired blocks and life, the store's layout
// version and the re-layout between layouts 0 and 1.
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
#include "v2_sched_card.h"

namespace
{
using namespace ncxv2;

u32 log2u(u64 v)
{
    return 63 - (u32)__builtin_clzll(v);
}

class v2_pe : public ncx_test::v2_sched_card
{
  protected:
    void TearDown() override
    {
        pemu_shutdown(st_);
        st_ = nullptr;
        v2_sched_card::TearDown();
    }

    // The card as the scheduler describes it; `rated` 0 keeps the card's.
    pemu_desc desc(u32 rated = 3000)
    {
        pemu_desc d{};
        const u32 e = np_.eb_per_subchannel, s = np_.subchannels_per_channel;
        d.drive_id = pc_->drive_id;
        snprintf(d.drive_name, sizeof(d.drive_name), "%s", pc_->name);
        d.eb_size = np_.erase_block_size;
        d.num_slices = 16;
        d.num_dbs = np_.slices_per_db ? 16 / np_.slices_per_db : 0;
        d.eb_per_slice = e * s * np_.channels_per_slice;
        d.num_ebs = 16 * d.eb_per_slice;
        d.rated_pe = rated ? rated : (u32)np_.pe_endurance;
        d.subchannel_shift = log2u(e);
        d.channel_shift = log2u((u64)e * s);
        d.card = pc_;
        d.dev = &dev_;
        return d;
    }
    int up(u32 rated = 3000)
    {
        pemu_desc d = desc(rated);
        return pemu_init(&d, &st_);
    }
    void restart(u32 rated = 3000)
    {
        pemu_shutdown(st_);
        st_ = nullptr;
        card_down();
        ASSERT_NO_FATAL_FAILURE(card_up());
        ASSERT_EQ(up(rated), 0);
    }

    pemu *core() const { return st_->core; }
    static bb_column_list cols(std::initializer_list<bb_column> c)
    {
        bb_column_list l{};
        for (const bb_column &x : c) {
            l.col[l.count++] = x;
            l.slice_mask |= 1ull << (x.slice & 63);
        }
        return l;
    }
    void erase(u32 sl, u32 ch, u32 sch, u32 eb, u32 n)
    {
        bb_column_list l = cols({{sl, ch, sch}});
        for (u32 i = 0; i < n; i++)
            pemu_update_pe_count(st_, &l, {0, eb}, 0);
    }
    u32 count(u32 sl, u32 ch, u32 sch, u32 eb)
    {
        bb_column_list l = cols({{sl, ch, sch}});
        return pemu_get_pe_count(st_, &l, {0, eb}, 0);
    }
    u32 segment_of(u32 sl, u32 ch, u32 sch, u32 eb) const
    {
        const u64 idx = (u64)sl * st_->desc.eb_per_slice + ((u64)ch << st_->desc.channel_shift) +
                        ((u64)sch << st_->desc.subchannel_shift) + eb;
        return (u32)(idx * st_->desc.eb_size / core()->seg_size);
    }
    // The store as NOR holds it.
    std::vector<u16> nor_store()
    {
        enor_handle h;
        EXPECT_EQ(enor_open(pc_->drive_id, ENOR_PART_PECOUNTS, &h), 0);
        std::vector<u16> v(core()->segments);
        EXPECT_EQ(enor_read(h, v.data(), 0, 2ull * v.size()), 0);
        enor_close(h);
        return v;
    }
    void put_store(const std::vector<u16> &v)
    {
        enor_handle h;
        ASSERT_EQ(enor_open(pc_->drive_id, ENOR_PART_PECOUNTS, &h), 0);
        ASSERT_EQ(enor_write(h, v.data(), 0, 2ull * v.size()), 0);
        enor_close(h);
    }
    int stored_version()
    {
        u8 v[SDF_VALUE_SIZE] = {};
        if (read_sdf(&dev_.sdf, PEMU_VER_SDF_ID, v) != 2) return -1;
        return v[0] | v[1] << 8;
    }
    void put_version(u16 v)
    {
        u8 val[SDF_VALUE_SIZE] = {};
        memcpy(val, &v, 2);
        ASSERT_EQ(add_modify_sdf(&dev_.sdf, PEMU_VER_SDF_ID, SDF_U16, val), 0);
        ASSERT_EQ(commit_sdf(&dev_.sdf), 0);
    }

    pemu_state *st_ = nullptr;
};

class v2_pe_remap : public v2_pe
{
  protected:
    u16 device() const override { return 0x41; }
};

// ---- loading the store

TEST_F(v2_pe, StoreLoadsAsSegmentMaxima)
{
    struct load_case {
        u32 rated;
        int fill; // every stored value
        u32 expect;
    };
    const load_case cases[] = {
        {3000, 0xFFFF, 65535},     // an erased store
        {100000, 0xFFFF, 1048560}, // four bits dropped
        {3000, 0, 0},
        {100000, 7, 112},
    };
    for (const load_case &c : cases) {
        SCOPED_TRACE(c.rated);
        ASSERT_EQ(up(c.rated), 0);
        ASSERT_NO_FATAL_FAILURE(put_store(std::vector<u16>(core()->segments, (u16)c.fill)));
        ASSERT_NO_FATAL_FAILURE(restart(c.rated));
        EXPECT_EQ(count(0, 0, 0, 0), c.expect);
        EXPECT_EQ(count(15, np_.channels_per_slice - 1, 0, 1), c.expect);
        pemu_shutdown(st_);
        st_ = nullptr;
    }
}

// ---- counting and persisting

TEST_F(v2_pe, ThreadPersistsGrowthOfSixteenAndARestartReloadsMaxima)
{
    ASSERT_EQ(up(), 0);
    ASSERT_NO_FATAL_FAILURE(put_store(std::vector<u16>(core()->segments, 0)));
    ASSERT_NO_FATAL_FAILURE(restart());
    const u32 seg = segment_of(2, 1, 0, 0);
    erase(2, 1, 0, 0, 15);
    EXPECT_EQ(count(2, 1, 0, 0), 15u);
    // Two passes of the thread: 15 is below the threshold.
    const unsigned long t0 = jiffies;
    ASSERT_TRUE(ncx_test::eventually([&] { return jiffies > t0 + 2 * 20 * HZ + HZ; }));
    EXPECT_EQ(nor_store()[seg], 0);
    erase(2, 1, 0, 0, 1);
    // Virtual time stands still while the thread scans: two more passes
    // of it have ended once it moved past them.
    const unsigned long t1 = jiffies;
    ASSERT_TRUE(ncx_test::eventually([&] { return jiffies > t1 + 2 * 20 * HZ + HZ; }));
    EXPECT_EQ(nor_store()[seg], 16);
    // Every erase block of the segment comes back with its maximum.
    ASSERT_NO_FATAL_FAILURE(restart());
    const u32 per_seg = (u32)(core()->seg_size / st_->desc.eb_size);
    for (u32 eb = 0; eb < per_seg; eb++)
        EXPECT_EQ(count(2, 1, 0, eb), 16u) << eb;
    EXPECT_EQ(count(2, 1, 0, per_seg), 0u);
}

TEST_F(v2_pe, ForcedPersistWritesASingleErase)
{
    ASSERT_EQ(up(), 0);
    ASSERT_NO_FATAL_FAILURE(put_store(std::vector<u16>(core()->segments, 0)));
    ASSERT_NO_FATAL_FAILURE(restart());
    erase(0, 0, 1, 3, 1);
    ASSERT_EQ(pemu_force_persist_stats_ec(st_), 0);
    EXPECT_EQ(nor_store()[segment_of(0, 0, 1, 3)], 1);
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

// A count beyond 16 bits is kept as the largest value, not wrapped to a
// young block; the store conversion saturates too.
TEST_F(v2_pe, StoredValuesSaturate)
{
    ASSERT_EQ(up(), 0);
    ASSERT_NO_FATAL_FAILURE(put_store(std::vector<u16>(core()->segments, 0)));
    ASSERT_NO_FATAL_FAILURE(restart());
    erase(1, 0, 0, 0, 65537);
    ASSERT_EQ(pemu_force_persist_stats_ec(st_), 0);
    EXPECT_EQ(nor_store()[segment_of(1, 0, 0, 0)], 0xFFFF);

    std::vector<u16> img(core()->segments, 0);
    img[0] = 4096;
    img[1] = 3;
    ASSERT_NO_FATAL_FAILURE(put_store(img));
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_EQ(pemu_conv_and_persist_ec_counts(st_), 0);
    const std::vector<u16> now = nor_store();
    EXPECT_EQ(now[0], 0xFFFF);
    EXPECT_EQ(now[1], 48);
    EXPECT_EQ(count(0, 0, 0, 0), 0xFFFFu);
}

TEST_F(v2_pe, AnInvalidColumnEndsTheList)
{
    ASSERT_EQ(up(), 0);
    ASSERT_NO_FATAL_FAILURE(put_store(std::vector<u16>(core()->segments, 0)));
    ASSERT_NO_FATAL_FAILURE(restart());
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

TEST_F(v2_pe, LifeAndTheLowLifeWarning)
{
    ASSERT_EQ(up(), 0);
    ASSERT_NO_FATAL_FAILURE(put_store(std::vector<u16>(core()->segments, 2850)));
    ASSERT_NO_FATAL_FAILURE(restart());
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

TEST_F(v2_pe, RetiredBlocksLeaveTheAverage)
{
    ASSERT_EQ(up(), 0);
    ASSERT_NO_FATAL_FAILURE(put_store(std::vector<u16>(core()->segments, 0)));
    ASSERT_NO_FATAL_FAILURE(restart());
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

// ---- layouts

TEST_F(v2_pe, ThePlainLayoutIsRecordedAndRefusesADowngrade)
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
TEST_F(v2_pe, RelayoutRewritesEveryBlockAndUndoesItself)
{
    enor_handle h;
    ASSERT_EQ(enor_open(pc_->drive_id, ENOR_PART_BB, &h), 0);
    enor_part_params pp{};
    ASSERT_EQ(enor_getparams(h, &pp), 0);
    ASSERT_FALSE(pp.capmask & ENOR_CAP_ENHANCED);
    const u64 len = 3 * pp.leb_size, q = len / 64;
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
