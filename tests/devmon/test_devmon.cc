// The device monitor, the counters and the diagnostics statistics.

#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

#include "devmon_fixture.h"
#include "common_fixture.h"
#include "sch_ctrs.h"
#include "plat/fault.h"
#include "plat/log.h"
#include "sch_diags.h"

// The device monitor on a model card: the temperature ladder, warning and
// offline, step-up windows, power throttling, settings and creation.
namespace devmon_test
{
namespace
{
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A sample at or above the current throttle threshold is hot, and a step down takes two of them:
// the first opens a window, the second completes it. Each step takes 20 points off the ratio, with
// 30 as the floor, and calls back only when the ratio really changes.
TEST_F(devmon, HotSamplesWalkTheLadderDownToTheMinimum)
{
    u32 initial = 0;
    ASSERT_EQ(start(params(), &initial), 0);
    EXPECT_EQ(initial, 100u);
    celsius(82);
    wake(); // opens the step-down window, counts as hot
    EXPECT_EQ(state().ratio, 100u);
    EXPECT_THAT(rec_.take_ratios(), IsEmpty());
    wake();
    device_monitor s = state();
    // The step moves both limits up by one degree with the ratio: the throttle threshold goes from
    // 78 to 79 and the step-up limit from 76 to 77, so they stay two degrees apart.
    EXPECT_EQ(s.ratio, 80u);
    EXPECT_EQ(s.cur_throttle, 79u);
    EXPECT_EQ(s.up_limit, 77u);
    EXPECT_THAT(rec_.take_ratios(), ElementsAre(80u));
    EXPECT_THAT(rec_.take_credits(), ElementsAre(1));

    // The last row repeats the one before it. 40 less 20 would be 20, so the ratio stops at 30,
    // and two more hot samples there change neither the ratio nor the limits.
    struct {
        u32 ratio, throttle, limit;
    } steps[] = {{60, 80, 78}, {40, 81, 79}, {30, 82, 80}, {30, 82, 80}};
    for (const auto &st : steps) {
        wake(2);
        s = state();
        EXPECT_EQ(s.ratio, st.ratio);
        EXPECT_EQ(s.cur_throttle, st.throttle);
        EXPECT_EQ(s.up_limit, st.limit);
    }
    // The repeated 30 sends no second callback, and the throttle count stays at 1 for the whole
    // descent: it counts entries into throttling, not steps.
    EXPECT_THAT(rec_.take_ratios(), ElementsAre(60u, 40u, 30u));
    EXPECT_EQ(s.temp_throttle_count, 1u);
    EXPECT_TRUE(logged("DPT : Performance ratio transitioned from 100% to 80% due to "
                       "Thermal throttling."));
    EXPECT_TRUE(log_.contains("SN SN0001: INFO. Drive 'a' performance set to 30% due to Thermal "
                              "throttling(temp = 82C)."));
}

// A step up needs 180 cool samples in a row, 15 minutes at 5 seconds each, and gives back 10
// points while lowering both limits by one degree. A sample equal to the step-up limit is cool.
TEST_F(devmon, CoolWindowStepsUpWithinTheConfiguredLimits)
{
    ASSERT_EQ(start(params()), 0);
    celsius(80);
    wake(2);
    ASSERT_EQ(state().ratio, 80u);
    rec_.take_ratios();
    rec_.take_credits();

    // One step down has left the step-up limit at 77. The 100 cool samples here are lost to the
    // single one at 78, so 179 more still leave the ratio at 80; had they counted, the window
    // would have closed long before.
    celsius(77); // at the step-up limit: cool
    samples(100);
    celsius(78); // above it: the count starts again
    samples(1);
    celsius(77);
    samples(179);
    EXPECT_EQ(state().ratio, 80u);
    wake(); // the 180th cool sample in a row
    device_monitor s = state();
    EXPECT_EQ(s.ratio, 90u);
    EXPECT_EQ(s.cur_throttle, 78u);
    EXPECT_EQ(s.up_limit, 76u);
    EXPECT_THAT(rec_.take_ratios(), ElementsAre(90u));

    // The step to 90 lowered the limit from 77 to 76, so 77 would no longer count as cool and the
    // second window has to be run one degree lower.
    celsius(76); // the step-up limit is 76 now
    samples(180);
    s = state();
    EXPECT_EQ(s.ratio, 100u);
    EXPECT_EQ(s.cur_throttle, 78u); // never below the configured threshold
    EXPECT_EQ(s.up_limit, 76u);     // nor the initial step-up limit
    EXPECT_EQ(s.temp_throttle_active, 0u);
    // Credits were last emptied while the ratio was 80, so this single 0 also shows that the step
    // to 90 sent nothing: the callback is turned off only on the return to 100.
    EXPECT_THAT(rec_.take_credits(), ElementsAre(0));
}

// The warning threshold does not wait for a window: one sample at 83 takes the ratio from 100
// straight to 30. The warning line comes with each sample, but the performance callback comes
// once, since the ratio does not move again.
TEST_F(devmon, WarningDropsToThirtyAndWarnsEverySample)
{
    ASSERT_EQ(start(params()), 0);
    const char *line = "SN SN0001: WARNING. Drive 'a' temperature(83C) reached warning threshold.";
    celsius(83);
    wake();
    EXPECT_EQ(state().ratio, 30u);
    EXPECT_EQ(log_.count(line), 1u);
    wake(2);
    EXPECT_EQ(state().ratio, 30u);
    EXPECT_EQ(log_.count(line), 3u);
    EXPECT_THAT(rec_.take_ratios(), ElementsAre(30u));
}

// The callback is made to fail so that the retries can be seen. Once the offline threshold is
// reached, the monitor does nothing but repeat that callback, even when the temperature falls
// back.
TEST_F(devmon, OfflineThresholdTakesTheDriveOfflineForGood)
{
    ASSERT_EQ(start(params()), 0);
    rec_.offline_rc = -EBUSY;
    celsius(85);
    wake();
    EXPECT_EQ(rec_.offline_calls(), 1);
    EXPECT_TRUE(log_.contains("SN SN0001: CRITICAL. Drive 'a' put to offline state due to Thermal "
                              "throttling(temp = 85C)."));
    EXPECT_TRUE(logged(
        "SN SN0001: CRITICAL. Temperature (85 C) crossed the shutdown threshold for drive 'a'."));
    EXPECT_TRUE(logged("DPT : Offline call back failed for drive a serial Number SN0001 "
                       "(rc = -16)."));
    // Both states read 2 here, the value the statistics block also gives when there is no monitor
    // at all.
    dm_diags d{};
    device_monitor_get_diags(dm_, &d);
    EXPECT_EQ(d.temp_throttle_state, 2u);
    EXPECT_EQ(d.pwr_throttle_state, 2u);

    // Every later sample retries the callback and changes nothing else.
    celsius(83);
    // 83 is below the offline threshold but at the warning one. The call count still goes from 1
    // to 3, and the ratio stays at 100 where a running monitor would have dropped it to 30.
    wake(2);
    EXPECT_EQ(rec_.offline_calls(), 3);
    EXPECT_EQ(state().ratio, 100u);
    EXPECT_THAT(rec_.take_ratios(), IsEmpty());
}

// A reading that is below freezing or fails is logged and dropped before it can reach the ladder.
// It must not stop the monitor either, so the state is still active and the next sample is taken.
TEST_F(devmon, ImplausibleReadingsAreSkipped)
{
    ASSERT_EQ(start(params()), 0);
    // The on-chip temperature register: 0x8000 reads as 252 K, 0xFFFF fails.
    regs_->current_family = 0;
    const u64 temp_reg = 0xE0000;
    // Both register windows get the value, so the result does not depend on which of them the
    // sample reads.
    for (unsigned c = 0; c < 2; c++)
        model_->regs().write(c * window + temp_reg, 0x8000, 8);
    wake();
    EXPECT_EQ(rec_.offline_calls(), 0);
    EXPECT_EQ(state().active, 1u);
    EXPECT_TRUE(logged("DPT : Temperature reading reported is below 0C (252 K)."));
    for (unsigned c = 0; c < 2; c++)
        model_->regs().write(c * window + temp_reg, 0xFFFF, 8);
    wake();
    EXPECT_TRUE(logged("DPT : Temperature reading reported is less than zero."));
    device_monitor s = state();
    EXPECT_EQ(s.ratio, 100u);
    EXPECT_EQ(s.temp_state, 0u);
    EXPECT_EQ(rec_.offline_calls(), 0);
}

// Power has its own step sizes: down 20 points on a bad sample with the same floor of 30, but up
// only 1 point after 24 good samples in a row, two minutes at 5 seconds each.
TEST_F(devmon, PowerCapStepsDownPerBadSampleAndUpAfterAGoodWindow)
{
    ASSERT_EQ(start(params(DM_MODE_COMPLIANT)), 0);
    EXPECT_EQ(monitor_->power_limit_mw(), 24000u);
    EXPECT_TRUE(
        log_.contains("Power Throttling enabled for drive 'a' with power limit of 24000 mW"));
    // The card reports power in steps of 3 mW: 23502 is at or above the
    // limit less the margin (23500), 23499 below it.
    monitor_->set_power_mw(23502);
    // From 100 the steps give 80, 60, 40 and 30 in four samples; the fifth finds the ratio on the
    // floor and makes no callback.
    wake(5);
    EXPECT_EQ(state().ratio, 30u);
    EXPECT_THAT(rec_.take_ratios(), ElementsAre(80u, 60u, 40u, 30u));
    monitor_->set_power_mw(23499);
    samples(23);
    EXPECT_EQ(state().ratio, 30u);
    // With the 23 samples before it, this is the 24th good one, which closes the window and moves
    // the ratio from 30 to 31. Power throttling stays active, since the ratio is still below full.
    wake();
    device_monitor s = state();
    EXPECT_EQ(s.ratio, 31u);
    EXPECT_EQ(s.pwr_throttle_count, 1u);
    EXPECT_EQ(s.pwr_throttle_active, 1u);
    EXPECT_THAT(rec_.take_ratios(), ElementsAre(31u));
}

// The initial ratio and the power limit are chosen by mode, model and planes together. A
// combination without a row is refused, while bad thresholds are not: they are replaced by the
// defaults and creation succeeds.
TEST_F(devmon, CreationTakesTheTableRowAndSaneThresholds)
{
    // The last row is refused for its floor alone: the same mode, model and planes pass in the
    // first row, but a floor of 40 is above the configured minimum IO rate of 30.
    struct row {
        u32 mode, model, planes, floor;
        int rc;
        u32 initial, limit;
    } rows[] = {
        {0, 4, 1, 0, 0, 100, 36000}, {1, 5, 1, 0, 0, 100, 26000},  {1, 4, 2, 0, 0, 90, 24000},
        {1, 5, 2, 0, 0, 90, 24000},  {0, 6, 1, 0, -EINVAL, 0, 0},  {0, 4, 3, 0, -EINVAL, 0, 0},
        {2, 4, 1, 0, -EINVAL, 0, 0}, {0, 4, 1, 40, -EINVAL, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.mode << "/" << r.model << "/" << r.planes);
        device_monitor_params p = params(r.mode, r.model, r.planes);
        p.min_io_floor = r.floor;
        u32 initial = 0;
        ASSERT_EQ(start(p, &initial), r.rc);
        if (r.rc) {
            EXPECT_EQ(dm_, nullptr);
            continue;
        }
        EXPECT_EQ(initial, r.initial);
        // Only 26000 is changed by the rounding: 26000 / 3 is 8666, which reads back as 25998.
        EXPECT_EQ(monitor_->power_limit_mw(), r.limit / 3 * 3); // units of 3 mW
        // Each monitor is shut down before the next row, because the fixture holds a single handle
        // and its TearDown would shut down only the last one.
        with_virtual_time([&] { device_monitor_shutdown(dm_); });
        dm_ = nullptr;
    }
    EXPECT_TRUE(log_.contains("Setting Min IO rate to 30 pct failed. Min IO rate cannot be less "
                              "than 40 pct."));

    // The warning at 79 lies below the throttle threshold at 80. One bad pair discards the whole
    // set, so the throttle threshold goes back to 78 as well.
    device_monitor_params p = params();
    p.throttle_thresh = 80;
    p.warn_thresh = 79;
    p.offline_thresh = 85;
    ASSERT_EQ(start(p), 0);
    dm_card_settings s{};
    read_card_params_from_dm(dm_, &s);
    EXPECT_EQ(s.throttle_thresh, 78u);
    EXPECT_EQ(s.warn_thresh, 83u);
    EXPECT_EQ(s.offline_thresh, 85u);
    EXPECT_TRUE(log_.contains("Thermal settings are configured incorrectly. Default values for "
                              "Thermal settings(all in Degrees) are loaded. Throttle temperature "
                              "= 78, Warning temperature = 83, Shutdown temperature = 85"));
}

// The limit write is tried twice, so two failures are needed to make creation fail. The handle
// must then stay null, and the timer must be gone, since its callback would work on a monitor that
// no longer exists.
TEST_F(devmon, FailedPowerLimitUndoesCreation)
{
    monitor_->fail_writes(2); // the write and its retry
    EXPECT_EQ(start(params()), -EIO);
    EXPECT_EQ(dm_, nullptr);
    // 90 is above the offline threshold of 85, so a timer left behind would call the offline
    // callback on the next wake-up.
    celsius(90);
    wake(2); // no timer is left to run
    EXPECT_EQ(rec_.offline_calls(), 0);
}

// A refused change leaves all three thresholds as they were, unlike creation, which falls back to
// the defaults. Fields set to DM_UNSET take the current value before the check, so a single new
// value is tested against the other two.
TEST_F(devmon, ThresholdChangesAreValidatedAsAtCreation)
{
    ASSERT_EQ(start(params()), 0);
    const u32 keep = DM_UNSET;
    // The rows run on one monitor and build on each other. The fifth sets 75, 80 and 88, so the
    // sixth, which changes only the offline threshold, ends at 75, 80 and 90.
    struct row {
        dm_card_settings s;
        int rc;
        u32 throttle, warn, offline;
    } rows[] = {
        {{0, 0, 85, 83, 85}, -EINVAL, 78, 83, 85},     // throttle not below offline
        {{0, 0, 80, 79, 85}, -EINVAL, 78, 83, 85},     // warning below throttle
        {{0, 0, keep, 90, keep}, -EINVAL, 78, 83, 85}, // warning above offline
        {{0, 0, keep, keep, 82}, -EINVAL, 78, 83, 85}, {{0, 0, 75, 80, 88}, 0, 75, 80, 88},
        {{0, 0, keep, keep, 90}, 0, 75, 80, 90},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message()
                     << r.s.throttle_thresh << "/" << r.s.warn_thresh << "/" << r.s.offline_thresh);
        // The last argument is 0 for the thresholds; the power settings test passes 1 for the mode
        // and the limit.
        EXPECT_EQ(dm_change_settings(&r.s, dm_, 0), r.rc);
        dm_card_settings got{};
        read_card_params_from_dm(dm_, &got);
        EXPECT_EQ(got.throttle_thresh, r.throttle);
        EXPECT_EQ(got.warn_thresh, r.warn);
        EXPECT_EQ(got.offline_thresh, r.offline);
    }
    // The step-up limit follows the throttle threshold at two degrees below it: 75 gives 73.
    EXPECT_EQ(state().up_limit, 73u);
    celsius(80); // now the warning threshold
    wake();
    EXPECT_EQ(state().ratio, 30u);
}

// An operator's lower throttle threshold is the one a step up returns to,
// by temperature and by power alike.
TEST_F(devmon, ConfiguredThrottleThresholdOutlivesStepsUp)
{
    // The compliant mode is needed for the second half, where its 24000 mW limit lets the test
    // throttle by power as well.
    ASSERT_EQ(start(params(DM_MODE_COMPLIANT)), 0);
    const dm_card_settings lower{0, 0, 72, DM_UNSET, DM_UNSET};
    ASSERT_EQ(dm_change_settings(&lower, dm_, 0), 0);
    monitor_->set_power_mw(20000);
    celsius(74);
    wake(2);
    device_monitor s = state();
    ASSERT_EQ(s.ratio, 80u);
    EXPECT_EQ(s.cur_throttle, 73u);
    // The step down left the threshold at 73 and the step-up limit at 71, so 70 is cool. The step
    // up brings them to 72 and 70, the configured value and not the default 78.
    celsius(70);
    samples(180); // a whole cool window
    s = state();
    EXPECT_EQ(s.ratio, 90u);
    EXPECT_EQ(s.cur_throttle, 72u);
    EXPECT_EQ(s.up_limit, 70u);

    // Stepped down again, then by power; the power steps bring it back to
    // full ratio while the temperature stays between the two limits.
    celsius(74);
    wake(2);
    ASSERT_EQ(state().cur_throttle, 73u);
    // The second hot step has taken the ratio from 90 to 70. One sample at the power limit takes
    // another 20 points, which leaves 50.
    monitor_->set_power_mw(24000);
    samples(1);
    ASSERT_EQ(state().pwr_throttle_active, 1u);
    monitor_->set_power_mw(20000);
    // 72 is below the throttle threshold of 73 and above the step-up limit of 71, so it is neither
    // hot nor cool. All 50 points must therefore come from the power windows, 24 samples for each.
    celsius(72);
    samples(24 * 50); // 70 - 20, then 1 point per window
    s = state();
    EXPECT_EQ(s.ratio, 100u);
    EXPECT_EQ(s.cur_throttle, 72u);
    dm_card_settings got{};
    read_card_params_from_dm(dm_, &got);
    EXPECT_EQ(got.throttle_thresh, 72u);
}

// A new mode brings in its table row, with both its power limit and its initial ratio, and writes
// the limit to the card. These calls run in virtual time because that write sleeps on the I2C bus.
TEST_F(devmon, PowerSettingsChangeModeAndLimit)
{
    ASSERT_EQ(start(params(DM_MODE_TURBO, 4, 2)), 0);
    EXPECT_EQ(monitor_->power_limit_mw(), 36000u);
    dm_card_settings s{DM_MODE_COMPLIANT, DM_KEEP, 0, 0, 0};
    EXPECT_EQ(with_virtual_time([&] { return dm_change_settings(&s, dm_, 1); }), 0);
    dm_card_settings got{};
    read_card_params_from_dm(dm_, &got);
    EXPECT_EQ(got.throttle_mode, (u32)DM_MODE_COMPLIANT);
    EXPECT_EQ(got.power_limit, 24000u); // the new row's
    EXPECT_EQ(monitor_->power_limit_mw(), 24000u);
    EXPECT_EQ(state().ratio, 90u);
    EXPECT_THAT(rec_.take_ratios(), ElementsAre(90u));

    // 20001 is a multiple of the card's 3 mW step, so it reads back unrounded. The failed attempt
    // must leave the stored limit at 24000, since the card never took the new one, and the same
    // request then succeeds.
    s = {DM_KEEP, 20001, 0, 0, 0};
    monitor_->fail_writes(2);
    EXPECT_EQ(with_virtual_time([&] { return dm_change_settings(&s, dm_, 1); }), -EIO);
    read_card_params_from_dm(dm_, &got);
    EXPECT_EQ(got.power_limit, 24000u);
    EXPECT_EQ(with_virtual_time([&] { return dm_change_settings(&s, dm_, 1); }), 0);
    EXPECT_EQ(monitor_->power_limit_mw(), 20001u);

    // Keeping the limit while changing the mode means taking the new row's limit: the 20001 set by
    // hand gives way to 36000.
    s = {DM_MODE_TURBO, DM_KEEP, 0, 0, 0};
    EXPECT_EQ(with_virtual_time([&] { return dm_change_settings(&s, dm_, 1); }), 0);
    EXPECT_EQ(state().ratio, 100u);
    EXPECT_EQ(monitor_->power_limit_mw(), 36000u);
}

// With gen2 set, samples over the power limit change nothing; the power alert makes the 20-point
// step instead. The monitor also remembers its last event, so an unchanged warning is logged once,
// not with each sample.
TEST_F(devmon, SecondGenerationKeepsItsLastEventAndLeavesPowerToTheAlert)
{
    device_monitor_params p = params(DM_MODE_COMPLIANT);
    p.gen2 = 1;
    p.credit_cb = nullptr;
    ASSERT_EQ(start(p), 0);
    monitor_->set_power_mw(30000); // over the limit: only the alert lowers the ratio
    wake(2);
    EXPECT_EQ(state().ratio, 100u);
    device_monitor_notify_power_alert(dm_);
    EXPECT_EQ(state().ratio, 80u);

    celsius(83);
    wake(3);
    EXPECT_EQ(state().ratio, 30u);
    EXPECT_EQ(log_.count("temperature(83C) reached warning threshold"), 1u);
    EXPECT_THAT(rec_.take_ratios(), ElementsAre(80u, 30u));
}

// The register's show callback is called directly on a seq_file over a local buffer. The two
// samples at 82 give one step first, so that the current and previous ratio, 80 and 100, can be
// told apart.
TEST_F(devmon, RegisterShowsTheState)
{
    ASSERT_EQ(start(params(DM_MODE_COMPLIANT)), 0);
    monitor_->set_power_mw(20000);
    celsius(82);
    wake(2);
    char buf[8192] = {};
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    u64 iter = 0;
    ASSERT_EQ(dm_->reg.seq_show(&m, &dm_->reg, &iter), 0);
    // The length comes from the seq_file's count, so the text holds just what the callback
    // printed.
    std::string text(buf, m.count);
    // Labels padded to 50 characters.
    auto line = [](std::string label, const char *value) {
        return label + std::string(50 - label.size(), ' ') + "  :" + value + "\n";
    };
    for (const std::string &l :
         {line("Throttle mode", "Compliant"), line("Average Power(milli watts)", "24000"),
          line("Current Performance IO ratio", "80%"), line("Prev Performance IO ratio", "100%"),
          line("Temp - Throttle Threshold(C)", "79"), line("Temp - Perf Level 10", "0%"),
          line("Temp - Num times throttled", "1"), line("Pwr - Throttle active", "0")})
        EXPECT_NE(text.find(l), std::string::npos) << l << text;
    EXPECT_EQ(text.find("Throttle mode"), 0u);
}

} // namespace
} // namespace devmon_test

// Per-CPU counters, groups and the scheduler's counter sets.
namespace
{
using namespace ncxv3;

// The common module's page pool holds the per-DU blocks.
// The second generation's load check of the tunables.
class tunables : public ncx_test::common_module
{
};

// The check reads the module's global tunables, so each row changes one of them with the others at
// their defaults and puts it back before the next. Otherwise one bad value would decide the result
// of the rows after it.
TEST_F(tunables, ModuleInitRefusesAnInconsistentSetAndNamesChanges)
{
    EXPECT_EQ(device_monitor_module_init(), 0);
    // The accepted rows mark the edges: the throttle threshold may equal the warning threshold,
    // and a percentage may be 100 but not 101.
    struct {
        u32 *value;
        u32 set;
        int rc;
    } rows[] = {
        {&dpt_temp_warn_thresh, 77, -EINVAL},     // below the throttle threshold (78)
        {&dpt_temp_offline_thresh, 82, -EINVAL},  // below the warning threshold (83)
        {&dpt_temp_throttle_thresh, 86, -EINVAL}, // above the offline threshold (85)
        {&dpt_temp_throttle_thresh, 83, 0},       // equal to the warning threshold
        {&dpt_temp_down_sample_pct, 101, -EINVAL}, {&dpt_pwr_step_down_pct, 101, -EINVAL},
        {&dpt_pwr_step_up_pct, 101, -EINVAL},      {&dpt_pwr_step_up_pct, 100, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.set);
        const u32 saved = *r.value;
        *r.value = r.set;
        EXPECT_EQ(device_monitor_module_init(), r.rc);
        *r.value = saved;
    }
    // The capture starts after the rows, so their changes to the temperature tunables cannot
    // appear in it. Only the tunable that differs from its default may be named.
    plat::log_capture log;
    const u32 saved = dpt_sample_mul_factor;
    dpt_sample_mul_factor = 3;
    EXPECT_EQ(device_monitor_module_init(), 0);
    dpt_sample_mul_factor = saved;
    EXPECT_TRUE(log.contains("Module param dpt_sample_mul_factor set to 0x3"));
    EXPECT_FALSE(log.contains("Module param dpt_temp"));
}

// The base fixture loads the common module, which the counters allocate from. Faults are cleared
// before it is torn down, so that a case which stops at a failed assertion does not leave an armed
// allocation failure behind.
class counters : public ncx_test::common_module
{
  protected:
    void TearDown() override
    {
        plat::fault_clear();
        common_module::TearDown();
    }
    // Sets only the slice mask and the number of controllers, which give the sizes of the counter
    // sets. The counters hung on the object are not freed with it here, so each case cleans them
    // up itself.
    std::unique_ptr<dev_instance> drive(u32 slice_mask, u32 controllers = 1)
    {
        auto d = std::make_unique<dev_instance>();
        d->slice_mask = slice_mask;
        d->params.controllers = controllers;
        return d;
    }
};

// Adds from several threads must not lose one another: 1 + 2 + 3 gives 6. Index 40 is the last
// slot of a 41-counter group, and the values are read only after the joins, when all adds are
// done.
TEST_F(counters, AddsOnThreeCpusSum)
{
    mp_ctr c{};
    ASSERT_EQ(mp_ctr_init_ctrs(&c), 0);
    mp_ctr_grp g{};
    ASSERT_EQ(mp_ctr_grp_init_ctrs(&g, 41), 0);
    std::vector<std::thread> ts;
    for (u64 n : {1, 2, 3})
        ts.emplace_back([&, n] {
            mp_ctr_add(&c, n);
            mp_ctr_grp_add(&g, 40, n);
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(mp_ctr_get_val(&c), 6u);
    EXPECT_EQ(mp_ctr_grp_get_val(&g, 40), 6u);
    mp_ctr_reset_ctrs(&c);
    EXPECT_EQ(mp_ctr_get_val(&c), 0u);
    mp_ctr_cleanup_ctrs(&c);
    EXPECT_EQ(c.slots, nullptr);
    mp_ctr_grp_cleanup_ctrs(&g);
}

// 41 counters is the largest group accepted here. Each CPU's slots start on a 64-byte boundary, a
// cache line on x86-64, so that one CPU's block does not begin in a line that another CPU's block
// uses.
TEST_F(counters, GroupSizeAndResets)
{
    mp_ctr_grp g{};
    EXPECT_EQ(mp_ctr_grp_init_ctrs(&g, 42), -EINVAL);
    ASSERT_EQ(mp_ctr_grp_init_ctrs(&g, 41), 0);
    for (int cpu = 0; cpu < num_online_cpus(); cpu++)
        EXPECT_EQ((uintptr_t)g.percpu[cpu]->slots % 64, 0u) << cpu;
    for (int i = 0; i < 41; i++)
        mp_ctr_grp_add(&g, i, 10 + i);
    // Counter i holds 10 + i, so clearing index 5 must leave 14 and 16 beside it; this shows that
    // the reset takes one slot on every CPU and not a range.
    mp_ctr_grp_reset_ctrs(&g, 5);
    EXPECT_EQ(mp_ctr_grp_get_val(&g, 4), 14u);
    EXPECT_EQ(mp_ctr_grp_get_val(&g, 5), 0u);
    EXPECT_EQ(mp_ctr_grp_get_val(&g, 6), 16u);
    mp_ctr_grp_reset_ctrs(&g, MP_CTR_ALL);
    for (int i = 0; i < 41; i++)
        EXPECT_EQ(mp_ctr_grp_get_val(&g, i), 0u);
    mp_ctr_grp_cleanup_ctrs(&g);
    EXPECT_EQ(g.percpu, nullptr);
}

TEST_F(counters, GroupFailureLeavesNothing)
{
    plat::log_capture log;
    // The table, then a record and a block per CPU: fail each in turn.
    for (int skip : {0, 1, 2, 5, 16}) {
        SCOPED_TRACE(skip);
        // One failure after `skip` good allocations. 0 is the table, 1 and 2 are the first CPU's
        // record and block, 5 is the third CPU's record and 16 the eighth CPU's block, so 16 is
        // reached only with at least eight CPUs.
        plat::fault_arm("kmalloc", 1, skip);
        mp_ctr_grp g{};
        EXPECT_EQ(mp_ctr_grp_init_ctrs(&g, 41), -ENOMEM);
        EXPECT_EQ(g.percpu, nullptr);
        plat::fault_clear();
    }
    EXPECT_TRUE(log.contains("Memory Allocation failure during initialization."));
}

// Both masks have two slices, which gives 64 records, 32 for each. Record 37 is number 5 of the
// second slice, and its labels are the same for 0x3 and 0x5: they follow the slice's rank in the
// mask, not its bit number.
TEST_F(counters, SubchannelRecordsAreLabelledBySliceOrdinal)
{
    for (u32 mask : {0x3u, 0x5u}) {
        auto dev = drive(mask);
        ASSERT_EQ(init_subchannel_ctrs(dev.get()), 0);
        schan_ctrs *s = dev->schan_ctrs;
        ASSERT_EQ(s->count, 64u);
        EXPECT_EQ(s->recs[37].location, 0x12u);
        EXPECT_EQ(s->recs[37].position, 0x49u);
        EXPECT_EQ(s->recs[63].location, 0x1Fu);
        EXPECT_EQ(s->recs[63].position, 0x7Du);
        mp_ctr_add(schan_ctr(&s->recs[37], SCHAN_BCH_UE, 5), 2);
        // Added through the helper and read by plain index, which pins the layout: ten counters
        // for each kind, so kind 8 with index 5 is counter 85.
        EXPECT_EQ(mp_ctr_get_val(&s->recs[37].ctr[8 * 10 + 5]), 2u);
        reset_one_subchannel_ctr(dev.get(), 37);
        EXPECT_EQ(mp_ctr_get_val(schan_ctr(&s->recs[37], SCHAN_BCH_UE, 5)), 0u);
        cleanup_subchannel_ctrs(dev.get());
        EXPECT_EQ(dev->schan_ctrs, nullptr);
    }
}

// Each init either completes or leaves its pointer null with nothing kept. The same object is then
// used again, which shows that a failed attempt does not stand in the way of a later one.
TEST_F(counters, FailedSetLeavesNoneOfItsCounters)
{
    // The counters' slots fail: the zone keeps no block.
    zone_desc z{};
    plat::fault_arm("kmalloc", 1, 0);
    EXPECT_EQ(init_du_ctrs(&z), -ENOMEM);
    EXPECT_EQ(z.du_ctrs, nullptr);
    plat::fault_clear();

    ASSERT_EQ(init_du_ctrs(&z), 0);
    mp_ctr_add(du_ctr(z.du_ctrs, 191, DU_CTR_COMPLETED, 9), 4);
    // A DU has 60 counters in groups of ten. The completed group is the second, so its entry 9 is
    // counter 19 of DU 191.
    EXPECT_EQ(mp_ctr_get_val(&z.du_ctrs->ctr[191 * 60 + 19]), 4u);
    reset_du_ctrs(&z);
    EXPECT_EQ(mp_ctr_get_val(&z.du_ctrs->ctr[191 * 60 + 19]), 0u);
    cleanup_du_ctrs(&z);
    EXPECT_EQ(z.du_ctrs, nullptr);

    // The set, its records, then the records' slots.
    auto dev = drive(0x3, 2);
    for (int skip : {0, 1, 2}) {
        SCOPED_TRACE(skip);
        plat::fault_arm("kmalloc", 1, skip);
        EXPECT_EQ(init_subchannel_ctrs(dev.get()), -ENOMEM);
        EXPECT_EQ(dev->schan_ctrs, nullptr);
        plat::fault_clear();
    }

    // The second controller's counters.
    plat::fault_arm("kmalloc", 1, 1 + PC_CTRS + 3);
    // The set takes one allocation and the first controller PC_CTRS more, then three of the second
    // controller's succeed and the fourth fails. The undo has to cover one full controller and one
    // that is partly built.
    EXPECT_EQ(init_pc_ctrs(dev.get()), -ENOMEM);
    EXPECT_EQ(dev->pc_ctrs, nullptr);
    plat::fault_clear();
    ASSERT_EQ(init_pc_ctrs(dev.get()), 0);
    mp_ctr_add(&dev->pc_ctrs[1].ctr[5], 4096);
    EXPECT_EQ(mp_ctr_get_val(&dev->pc_ctrs[1].ctr[5]), 4096u);
    reset_one_pc_ctr(dev.get(), 1);
    EXPECT_EQ(mp_ctr_get_val(&dev->pc_ctrs[1].ctr[5]), 0u);
    cleanup_pc_ctrs(dev.get());
    EXPECT_EQ(dev->pc_ctrs, nullptr);
}

// The init call fills the table, so it must come before the names are read. Indexes 0 and 9 are
// named operations, and 10 falls outside them.
TEST_F(counters, OperationNames)
{
    sc_req_stats_opstr_init();
    EXPECT_STREQ(sc_req_stats_opstr[0], "Read");
    EXPECT_STREQ(sc_req_stats_opstr[9], "Non-DW-WR-DP");
    EXPECT_STREQ(sc_req_stats_opstr[10], "Unknown");
}

} // namespace

// The diagnostics statistics block.
namespace devmon_test
{
namespace
{

// The four helpers copy with memcpy because an offset into the byte block need not be aligned for
// the wider type.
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
    // Fills every DB entry, more than the drive in the test has, so that the block's own limit
    // decides how many are copied.
    for (u32 i = 0; i < DIAGS_DBS; i++) {
        out->avg_pe[i] = 100 + i;
        out->remaining_life[i] = 9900 - i;
        out->pe_sum[i] = 1000 * (i + 1);
    }
    out->max_pe = 321;
    out->last_word = 77;
    return 0;
}
// Two zones more than the block has room for. Each entry differs from the others, so a copy from
// the wrong index would show.
void twelve_zones(void *, diags_cfg_info *out)
{
    out->count = 12;
    for (u32 i = 0; i < 12; i++)
        out->entry[i] = {i * 0x1000ull, 0x1000, 1ull << i, 3 + i};
}

// Adds a drive object with the driver's statistics counters to a monitored card. The object only
// points at the counter group, which the fixture owns, and both sets are freed before the base
// TearDown removes the common module.
class diags : public devmon
{
  protected:
    void SetUp() override
    {
        devmon::SetUp();
        ASSERT_EQ(mp_ctr_grp_init_ctrs(&grp_, DRIVE_STATS_CTRS), 0);
        dev_ = std::make_unique<dev_instance>();
        dev_->slice_mask = 0x3;
        dev_->ctrs = &grp_;
        ASSERT_EQ(init_subchannel_ctrs(dev_.get()), 0);
    }
    void TearDown() override
    {
        cleanup_subchannel_ctrs(dev_.get());
        mp_ctr_grp_cleanup_ctrs(&grp_);
        devmon::TearDown();
    }
    // Exactly the block's size, so a write past it is caught.
    std::unique_ptr<u8[]> block() { return std::make_unique<u8[]>(DIAGS_STATS_SIZE); }

    mp_ctr_grp grp_{};
    std::unique_ptr<dev_instance> dev_;
};

// The block is the stored base plus what the drive has counted since. The base starts zeroed, so a
// field that is not set in it shows the drive's count alone.
TEST_F(diags, BlockAddsTheDrivesCountsToTheBase)
{
    ASSERT_EQ(start(params()), 0);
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

    mp_ctr_grp_add(&grp_, DS_BYTES_READ, 4096);
    mp_ctr_grp_add(&grp_, DS_BYTES_DW_WRITTEN, 8192);
    mp_ctr_grp_add(&grp_, DS_BYTES_OTHER_WRITTEN, 512);
    // User bytes of records in both slices: reads and writes apart.
    schan_ctr_rec *recs = dev_->schan_ctrs->recs;
    mp_ctr_add(schan_ctr(&recs[3], SCHAN_USER_BYTES, 0), 100);
    mp_ctr_add(schan_ctr(&recs[50], SCHAN_USER_BYTES, 0), 200);
    mp_ctr_add(schan_ctr(&recs[50], SCHAN_USER_BYTES, 2), 7);

    timeval tv;
    do_gettimeofday(&tv);
    dev_->diags_buf = base.get();
    // The start time gives 600 / 60 = 10 minutes; with the 3 stored beside it and the base's 500
    // the block must show 513.
    dev_->power_on[0] = (u64)tv.tv_sec - 600; // ten minutes ago
    dev_->power_on[1] = 3;
    dev_->thermal_shutdowns = 1;
    dev_->zone_reconfigs = 4;
    dev_->params.slices_per_db = 2; // 8 DBs
    dev_->dm = dm_;
    // The sources are taken from the drive first, once its fields are set, and the two callbacks
    // are put in afterwards so that the filling cannot replace them.
    diags_sources src{};
    diags_sources_of(dev_.get(), &src);
    src.pe_stats = pe_stats;
    src.cfg_info = twelve_zones;

    auto b = block();
    // The pattern tells written bytes from untouched ones: a field the call skips reads back as
    // 0xAB bytes, not as a zero that could pass for a result.
    memset(b.get(), 0xAB, DIAGS_STATS_SIZE);
    ASSERT_EQ(diags_get_stats(&src, b.get()), 0);
    const u8 *p = b.get();
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[DIAGS_ZEROED - 1], 0);
    EXPECT_EQ(p[DIAGS_ZEROED], 0xAB); // unnamed fields keep the caller's bytes
    EXPECT_EQ(get64(p, DIAGS_TOTAL_READ_BYTES), 5096u);
    // 2000 from the base plus 8192 and 512: both kinds of written bytes go into the one total.
    EXPECT_EQ(get64(p, DIAGS_TOTAL_WRITE_BYTES), 10704u);
    // Records 3 and 50 lie in different slices: 30 + 100 + 200 gives 330. The 7 bytes at index 2
    // count as written, so the next field is 40 + 7.
    EXPECT_EQ(get64(p, DIAGS_USER_READ_BYTES), 330u);
    EXPECT_EQ(get64(p, DIAGS_USER_WRITE_BYTES), 47u);
    EXPECT_EQ(get32(p, DIAGS_POWER_ON_MINS), 513u);
    EXPECT_EQ(get32(p, DIAGS_POWER_CYCLE_COUNT), 5u);
    EXPECT_EQ(get32(p, DIAGS_REBOOT_COUNT), 6u);
    EXPECT_EQ(get32(p, DIAGS_NUM_FW_UPDATES), 7u);
    EXPECT_EQ(get32(p, DIAGS_NUM_TEMP_SHUTDOWNS), 2u);
    EXPECT_EQ(get32(p, DIAGS_NUM_CONFIGS), 6u);
    EXPECT_EQ(get32(p, DIAGS_NUM_SECURE_ERASES), 0u);
    EXPECT_EQ(get32(p, DIAGS_CONST_100), 100u);

    // Two slices for each DB leave 8 DBs, so entry 7 is the last one written and entry 8 keeps the
    // pattern, although the callback filled it.
    EXPECT_EQ(get32(p, DIAGS_AVG_PE + 4 * 7), 107u);
    EXPECT_EQ(get32(p, DIAGS_AVG_PE + 4 * 8), 0xABABABABu); // no such DB
    EXPECT_EQ(get32(p, DIAGS_REMAINING_LIFE), 9900u);
    EXPECT_EQ(get64(p, DIAGS_PE_TOTAL), 36000u); // 1000 + ... + 8000
    EXPECT_EQ(get32(p, DIAGS_PE_MAX), 321u);
    EXPECT_EQ(get32(p, DIAGS_PE_STAT), 77u);

    // Twelve zones, room for ten.
    EXPECT_EQ(get32(p, DIAGS_CFG_COUNT), 10u);
    // The tenth entry is index 9 of the source: it starts at 0x9000, has mask bit 9 and a last
    // field of 3 + 9 = 12.
    const u32 last = DIAGS_CFG_ENTRY + 9 * DIAGS_CFG_ENTRY_SIZE;
    EXPECT_EQ(get64(p, last), 9 * 0x1000u);
    EXPECT_EQ(get64(p, last + 16), 1u << 9);
    EXPECT_EQ(get32(p, last + 24), 12u);

    EXPECT_EQ(get32(p, DIAGS_NUM_TEMP_THROTTLE), 11u);
    EXPECT_EQ(get32(p, DIAGS_NUM_PWR_THROTTLE), 0u);
    EXPECT_EQ(get32(p, DIAGS_TEMP_THROTTLE_STATE), 1u);
    EXPECT_EQ(get32(p, DIAGS_PWR_THROTTLE_STATE), 0u);
    EXPECT_EQ(get32(p, DIAGS_PERF_RATIO), 80u);
    // The block holds temperatures in kelvin, while the monitor's thresholds are in degrees
    // Celsius: 83 becomes 356.
    EXPECT_EQ(get32(p, DIAGS_WARN_TEMP), 83u + 273);
}

// With empty sources the call still succeeds and writes its constant fields. The states read 2, so
// that a missing monitor cannot be taken for one that is not throttling, which reads 0.
TEST_F(diags, WithoutAMonitorTheStatesSayNotSetUp)
{
    diags_sources src{};
    auto b = block();
    ASSERT_EQ(diags_get_stats(&src, b.get()), 0);
    EXPECT_EQ(get32(b.get(), DIAGS_TEMP_THROTTLE_STATE), 2u);
    EXPECT_EQ(get32(b.get(), DIAGS_PWR_THROTTLE_STATE), 2u);
    EXPECT_EQ(get32(b.get(), DIAGS_CONST_100), 100u);
}

// A start time ahead of the clock adds nothing, where an unsigned difference would wrap to a huge
// count. Minutes are rounded down: 119 seconds count as 1.
TEST_F(diags, PowerOnMinutes)
{
    timeval tv;
    do_gettimeofday(&tv);
    const u64 now = (u64)tv.tv_sec;
    EXPECT_EQ(diags_get_power_on_mins(now + 3600, 9), 9u); // clock behind the base
    EXPECT_EQ(diags_get_power_on_mins(now, 9), 9u);
    EXPECT_EQ(diags_get_power_on_mins(now - 119, 0), 1u);
}

} // namespace
} // namespace devmon_test
