// The diagnostics statistics block.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "devmon_fixture.h"
#include "sch_diags.h"

namespace devmon_test
{
namespace
{

// Fields are copied out with memcpy, in host byte order, because the block is a plain byte array
// and casting an offset into it to a wider pointer would break the aliasing and alignment rules.
u32 get32(const u8 *b, u32 off)
{
    u32 v;
    memcpy(&v, b + off, 4);
    return v;
}
u64 get64(const u8 *b, u32 off)
{
    u64 v;
    memcpy(&v, b + off, 8);
    return v;
}
void put32(u8 *b, u32 off, u32 v)
{
    memcpy(b + off, &v, 4);
}
void put64(u8 *b, u32 off, u64 v)
{
    memcpy(b + off, &v, 8);
}

// What the P/E count manager and the zone configuration would answer.
int pe_stats(void *, diags_pe_stats *out)
{
    // Fills all DIAGS_DBS slots although the device in the test has fewer DBs, so a reader that
    // ignores the device's DB count shows up as extra values. Each slot differs, so a shifted
    // index shows too.
    for (u32 i = 0; i < DIAGS_DBS; i++) {
        out->avg_pe[i] = 100 + i;
        out->remaining_life[i] = 9900 - i;
        out->pe_sum[i] = 1000 * (i + 1);
    }
    out->max_pe = 321;
    out->last_word = 77;
    return 0;
}
void twelve_zones(void *, diags_cfg_info *out)
{
    // Two more zones than the block can hold, to exercise the clamp. The four values of an entry
    // vary with the index where they can, so the last copied entry can be recognised.
    out->count = 12;
    for (u32 i = 0; i < 12; i++)
        out->entry[i] = {i * 0x1000ull, 0x1000, 1ull << i, 3 + i};
}

class diags : public devmon
{
  protected:
    // The counter group is set up before the device points at it, and the device's slice mask and
    // group are in place before init_subchannel_ctrs() runs on it.
    void SetUp() override
    {
        devmon::SetUp();
        ASSERT_EQ(mp_ctr_grp_init_ctrs(&grp_, DRIVE_STATS_CTRS), 0);
        dev_ = std::make_unique<dev_instance>();
        dev_->slice_mask = 0x3;
        dev_->ctrs = &grp_;
        ASSERT_EQ(init_subchannel_ctrs(dev_.get()), 0);
    }
    // Undoes SetUp in reverse order: the subchannel counters go first, while the group they were
    // set up beside still exists.
    void TearDown() override
    {
        cleanup_subchannel_ctrs(dev_.get());
        mp_ctr_grp_cleanup_ctrs(&grp_);
        devmon::TearDown();
    }
    // Exactly the block's size, so a write past it is caught.
    std::unique_ptr<u8[]> block() { return std::make_unique<u8[]>(DIAGS_STATS_SIZE); }

    mp_ctr_grp grp_{};
    // Holds a plain pointer to grp_, so it is declared after it and is destroyed first.
    std::unique_ptr<dev_instance> dev_;
};

// Each cumulative field should be the stored base plus what this device has counted since. The
// base and the live counts are given different values, so a dropped or doubled term changes the
// sum.
TEST_F(diags, BlockAddsTheDrivesCountsToTheBase)
{
    ASSERT_EQ(start(params()), 0);
    // 82 C is above the 78 C throttle threshold but below the 83 C warning. The first sample opens
    // the step-down window and the second lowers the ratio, hence one throttling event.
    celsius(82);
    wake(2); // one thermal throttling, ratio 80

    auto base = block();
    put64(base.get(), DIAGS_TOTAL_READ_BYTES, 1000);
    put64(base.get(), DIAGS_TOTAL_WRITE_BYTES, 2000);
    put64(base.get(), DIAGS_USER_READ_BYTES, 30);
    put64(base.get(), DIAGS_USER_WRITE_BYTES, 40);
    put32(base.get(), DIAGS_POWER_CYCLE_COUNT, 5);
    put32(base.get(), DIAGS_REBOOT_COUNT, 6);
    put32(base.get(), DIAGS_NUM_FW_UPDATES, 7);
    put32(base.get(), DIAGS_NUM_TEMP_SHUTDOWNS, 1);
    put32(base.get(), DIAGS_NUM_CONFIGS, 2);
    put32(base.get(), DIAGS_NUM_TEMP_THROTTLE, 10);
    put32(base.get(), DIAGS_POWER_ON_MINS, 500);

    // Reads give 1000 + 4096 = 5096. Both write counters go into the total: 2000 + 8192 + 512 =
    // 10704.
    mp_ctr_grp_add(&grp_, DS_BYTES_READ, 4096);
    mp_ctr_grp_add(&grp_, DS_BYTES_DW_WRITTEN, 8192);
    mp_ctr_grp_add(&grp_, DS_BYTES_OTHER_WRITTEN, 512);
    // User bytes of records in both slices: reads and writes apart.
    schan_ctr_rec *recs = dev_->schan_ctrs->recs;
    // Last index 0 counts reads and 2 counts writes. Summed over the records, reads give 30 + 100
    // + 200 = 330 and writes 40 + 7 = 47.
    mp_ctr_add(schan_ctr(&recs[3], SCHAN_USER_BYTES, 0), 100);
    mp_ctr_add(schan_ctr(&recs[50], SCHAN_USER_BYTES, 0), 200);
    mp_ctr_add(schan_ctr(&recs[50], SCHAN_USER_BYTES, 2), 7);

    timeval tv;
    do_gettimeofday(&tv);
    dev_->diags_buf = base.get();
    // Slot 0 is a start time in seconds and slot 1 a number of minutes. With the base the result
    // is 500 + 10 + 3 = 513 minutes.
    dev_->power_on[0] = (u64)tv.tv_sec - 600; // ten minutes ago
    dev_->power_on[1] = 3;
    dev_->thermal_shutdowns = 1;
    dev_->zone_reconfigs = 4;
    dev_->params.slices_per_db = 2; // 8 DBs
    dev_->dm = dm_;
    diags_sources src{};
    // The device is filled in first, then its sources are gathered, and only then are the two
    // callbacks replaced; gathering later could overwrite them.
    diags_sources_of(dev_.get(), &src);
    src.pe_stats = pe_stats;
    src.cfg_info = twelve_zones;

    auto b = block();
    // A non-zero fill separates bytes the call cleared or wrote from bytes it left alone.
    memset(b.get(), 0xAB, DIAGS_STATS_SIZE);
    ASSERT_EQ(diags_get_stats(&src, b.get()), 0);
    const u8 *p = b.get();
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[DIAGS_ZEROED - 1], 0);
    EXPECT_EQ(p[DIAGS_ZEROED], 0xAB); // unnamed fields keep the caller's bytes
    EXPECT_EQ(get64(p, DIAGS_TOTAL_READ_BYTES), 5096u);
    EXPECT_EQ(get64(p, DIAGS_TOTAL_WRITE_BYTES), 10704u);
    EXPECT_EQ(get64(p, DIAGS_USER_READ_BYTES), 330u);
    EXPECT_EQ(get64(p, DIAGS_USER_WRITE_BYTES), 47u);
    EXPECT_EQ(get32(p, DIAGS_POWER_ON_MINS), 513u);
    EXPECT_EQ(get32(p, DIAGS_POWER_CYCLE_COUNT), 5u);
    EXPECT_EQ(get32(p, DIAGS_REBOOT_COUNT), 6u);
    EXPECT_EQ(get32(p, DIAGS_NUM_FW_UPDATES), 7u);
    EXPECT_EQ(get32(p, DIAGS_NUM_TEMP_SHUTDOWNS), 2u);
    EXPECT_EQ(get32(p, DIAGS_NUM_CONFIGS), 6u);
    // Never set in the base, which block() zero-initialises, so the sum stays 0.
    EXPECT_EQ(get32(p, DIAGS_NUM_SECURE_ERASES), 0u);
    EXPECT_EQ(get32(p, DIAGS_CONST_100), 100u);

    // With 8 DBs the last valid index is 7, which holds 100 + 7.
    EXPECT_EQ(get32(p, DIAGS_AVG_PE + 4 * 7), 107u);
    EXPECT_EQ(get32(p, DIAGS_AVG_PE + 4 * 8), 0xABABABABu); // no such DB
    EXPECT_EQ(get32(p, DIAGS_REMAINING_LIFE), 9900u);
    EXPECT_EQ(get64(p, DIAGS_PE_TOTAL), 36000u); // 1000 + ... + 8000
    EXPECT_EQ(get32(p, DIAGS_PE_MAX), 321u);
    EXPECT_EQ(get32(p, DIAGS_PE_STAT), 77u);

    // Twelve zones, room for ten.
    EXPECT_EQ(get32(p, DIAGS_CFG_COUNT), 10u);
    // Index 9 is the tenth and last entry that fits. Its fourth value is 3 + 9 = 12.
    const u32 last = DIAGS_CFG_ENTRY + 9 * DIAGS_CFG_ENTRY_SIZE;
    EXPECT_EQ(get64(p, last), 9 * 0x1000u);
    EXPECT_EQ(get64(p, last + 16), 1u << 9);
    EXPECT_EQ(get32(p, last + 24), 12u);

    EXPECT_EQ(get32(p, DIAGS_NUM_TEMP_THROTTLE), 11u);
    EXPECT_EQ(get32(p, DIAGS_NUM_PWR_THROTTLE), 0u);
    EXPECT_EQ(get32(p, DIAGS_TEMP_THROTTLE_STATE), 1u);
    EXPECT_EQ(get32(p, DIAGS_PWR_THROTTLE_STATE), 0u);
    EXPECT_EQ(get32(p, DIAGS_PERF_RATIO), 80u);
    // The block holds kelvin while the monitor's threshold is in Celsius, so 83 becomes 356.
    EXPECT_EQ(get32(p, DIAGS_WARN_TEMP), 83u + 273);
}

// All sources are null here: no base, counters, callbacks or monitor. The call must still succeed,
// and state 2 keeps "no monitor" distinct from 0, not throttling, and 1, throttling.
TEST_F(diags, WithoutAMonitorTheStatesSayNotSetUp)
{
    diags_sources src{};
    auto b = block();
    ASSERT_EQ(diags_get_stats(&src, b.get()), 0);
    EXPECT_EQ(get32(b.get(), DIAGS_TEMP_THROTTLE_STATE), 2u);
    EXPECT_EQ(get32(b.get(), DIAGS_PWR_THROTTLE_STATE), 2u);
    EXPECT_EQ(get32(b.get(), DIAGS_CONST_100), 100u);
}

TEST_F(diags, PowerOnMinutes)
{
    timeval tv;
    do_gettimeofday(&tv);
    const u64 now = (u64)tv.tv_sec;
    // A start time in the future must add nothing; a plain unsigned subtraction would wrap to a
    // huge number of minutes.
    EXPECT_EQ(diags_get_power_on_mins(now + 3600, 9), 9u); // clock behind the base
    EXPECT_EQ(diags_get_power_on_mins(now, 9), 9u);
    // Only whole minutes count: 119 s is 1 minute, not 2.
    EXPECT_EQ(diags_get_power_on_mins(now - 119, 0), 1u);
}

} // namespace
} // namespace devmon_test
