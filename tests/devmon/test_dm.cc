// The device monitor on a model card: the temperature ladder, warning and
// offline, step-up windows, power throttling, settings and creation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devmon_fixture.h"

namespace devmon_test
{
namespace
{
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A step down takes two hot samples: one opens the window, the next lowers the ratio. Each step
// also raises the throttle threshold by one degree, with the step-up limit staying two degrees
// below it.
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
    EXPECT_EQ(s.ratio, 80u);
    EXPECT_EQ(s.cur_throttle, 79u);
    EXPECT_EQ(s.up_limit, 77u);
    EXPECT_THAT(rec_.take_ratios(), ElementsAre(80u));
    // The credit callback gets 1 when throttling begins; it gets 0 once the ratio is back at 100%.
    EXPECT_THAT(rec_.take_credits(), ElementsAre(1));

    struct {
        u32 ratio, throttle, limit;
    } steps[] = {{60, 80, 78}, {40, 81, 79}, {30, 82, 80}, {30, 82, 80}};
    // The last row repeats the one before: at the 30% minimum, further hot samples move neither
    // the ratio nor the thresholds.
    for (const auto &st : steps) {
        wake(2);
        s = state();
        EXPECT_EQ(s.ratio, st.ratio);
        EXPECT_EQ(s.cur_throttle, st.throttle);
        EXPECT_EQ(s.up_limit, st.limit);
    }
    // Four rounds but three callbacks, since the last round did not change the ratio.
    EXPECT_THAT(rec_.take_ratios(), ElementsAre(60u, 40u, 30u));
    // Counts throttling episodes, not steps: the whole descent from 100% to 30% is one.
    EXPECT_EQ(s.temp_throttle_count, 1u);
    EXPECT_TRUE(logged("DPT : Performance ratio transitioned from 100% to 80% due to "
                       "Thermal throttling."));
    EXPECT_TRUE(log_.contains("SN SN0001: INFO. Drive 'a' performance set to 30% due to Thermal "
                              "throttling(temp = 82C)."));
}

TEST_F(devmon, CoolWindowStepsUpWithinTheConfiguredLimits)
{
    ASSERT_EQ(start(params()), 0);
    celsius(80);
    // Leaves the ratio at 80%, the throttle threshold at 79 and the step-up limit at 77, which the
    // temperatures below are chosen around.
    wake(2);
    ASSERT_EQ(state().ratio, 80u);
    // Taking the records empties them, so the later checks see only what the step-ups report.
    rec_.take_ratios();
    rec_.take_credits();

    celsius(77); // at the step-up limit: cool
    samples(100);
    // 78 lies between the step-up limit and the throttle threshold, so it is neither cool nor hot,
    // yet it still breaks the run. Without the reset the 100 earlier samples would count, and the
    // step would come during the next 179.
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

    // Stepping up lowered the limit by a degree, so 77 would no longer count as cool. A new full
    // window of 180 samples is needed for the next step.
    celsius(76); // the step-up limit is 76 now
    samples(180);
    s = state();
    EXPECT_EQ(s.ratio, 100u);
    EXPECT_EQ(s.cur_throttle, 78u); // never below the configured threshold
    EXPECT_EQ(s.up_limit, 76u);     // nor the initial step-up limit
    EXPECT_EQ(s.temp_throttle_active, 0u);
    // No credit call came with the step to 90%; only the return to 100% ends the throttling.
    EXPECT_THAT(rec_.take_credits(), ElementsAre(0));
}

TEST_F(devmon, WarningDropsToThirtyAndWarnsEverySample)
{
    ASSERT_EQ(start(params()), 0);
    const char *line = "SN SN0001: WARNING. Drive 'a' temperature(83C) reached warning threshold.";
    celsius(83);
    // One sample is enough: the warning threshold skips the step-down window and the steps between
    // 100% and 30%.
    wake();
    EXPECT_EQ(state().ratio, 30u);
    EXPECT_EQ(log_.count(line), 1u);
    wake(2);
    EXPECT_EQ(state().ratio, 30u);
    // One line from the first sample and two from the next two. The ratio callback ran only once,
    // because it follows changes of the ratio and not samples.
    EXPECT_EQ(log_.count(line), 3u);
    EXPECT_THAT(rec_.take_ratios(), ElementsAre(30u));
}

TEST_F(devmon, OfflineThresholdTakesTheDriveOfflineForGood)
{
    ASSERT_EQ(start(params()), 0);
    // The callback's failure is reported in the log as rc = -16, which is -EBUSY, and does not
    // stop the monitor from calling it again.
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
    dm_diags d{};
    device_monitor_get_diags(dm_, &d);
    // State 2 for both kinds is also what the diagnostics block shows when there is no monitor at
    // all.
    EXPECT_EQ(d.temp_throttle_state, 2u);
    EXPECT_EQ(d.pwr_throttle_state, 2u);

    // Every later sample retries the callback and changes nothing else.
    celsius(83);
    // 83 C would normally drop the ratio to 30%. After going offline the temperature no longer
    // matters, so the ratio stays at 100% while the callback count goes from 1 to 3.
    wake(2);
    EXPECT_EQ(rec_.offline_calls(), 3);
    EXPECT_EQ(state().ratio, 100u);
    EXPECT_THAT(rec_.take_ratios(), IsEmpty());
}

// Bad readings must not reach the threshold checks. 252 K is -21 C, which as an unsigned number
// would be far above the offline threshold and take the drive down.
TEST_F(devmon, ImplausibleReadingsAreSkipped)
{
    ASSERT_EQ(start(params()), 0);
    // The on-chip temperature register: 0x8000 reads as 252 K, 0xFFFF fails.
    regs_->current_family = 0;
    const u64 temp_reg = 0xE0000;
    // Both register windows get the same value, so the result does not depend on which one is
    // read.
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
    // Neither reading left a trace in the throttling state, and the monitor is still active to
    // take the next sample.
    device_monitor s = state();
    EXPECT_EQ(s.ratio, 100u);
    EXPECT_EQ(s.temp_state, 0u);
    EXPECT_EQ(rec_.offline_calls(), 0);
}

TEST_F(devmon, PowerCapStepsDownPerBadSampleAndUpAfterAGoodWindow)
{
    ASSERT_EQ(start(params(DM_MODE_COMPLIANT)), 0);
    EXPECT_EQ(monitor_->power_limit_mw(), 24000u);
    EXPECT_TRUE(
        log_.contains("Power Throttling enabled for drive 'a' with power limit of 24000 mW"));
    // The card reports power in steps of 3 mW: 23502 is at or above the
    // limit less the margin (23500), 23499 below it.
    monitor_->set_power_mw(23502);
    // Five samples give four callbacks, as the ratio stops at the 30% minimum.
    wake(5);
    EXPECT_EQ(state().ratio, 30u);
    EXPECT_THAT(rec_.take_ratios(), ElementsAre(80u, 60u, 40u, 30u));
    monitor_->set_power_mw(23499);
    // The power window is 24 good samples: 23 change nothing and the next raises the ratio by a
    // single percent, far less than the 10 points of a temperature step-up.
    samples(23);
    EXPECT_EQ(state().ratio, 30u);
    wake();
    device_monitor s = state();
    EXPECT_EQ(s.ratio, 31u);
    EXPECT_EQ(s.pwr_throttle_count, 1u);
    // Still active, since throttling by power has not ended while the ratio is climbing back from
    // 31%.
    EXPECT_EQ(s.pwr_throttle_active, 1u);
    EXPECT_THAT(rec_.take_ratios(), ElementsAre(31u));
}

// Mode, model and plane count together select the initial ratio and the power limit. Combinations
// without a row, and an I/O floor above the 30% minimum ratio, make creation fail with -EINVAL.
TEST_F(devmon, CreationTakesTheTableRowAndSaneThresholds)
{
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
            // A rejected creation hands back no monitor, so there is nothing to shut down in this
            // pass.
            EXPECT_EQ(dm_, nullptr);
            continue;
        }
        EXPECT_EQ(initial, r.initial);
        // The card stores the limit in whole units and rounds down: 26000 reads back as 25998,
        // while 24000 and 36000 are exact.
        EXPECT_EQ(monitor_->power_limit_mw(), r.limit / 3 * 3); // units of 3 mW
        // Each monitor is shut down before the next start, and the pointer is cleared so that the
        // null check of a failing row is meaningful.
        with_virtual_time([&] { device_monitor_shutdown(dm_); });
        dm_ = nullptr;
    }
    EXPECT_TRUE(log_.contains("Setting Min IO rate to 30 pct failed. Min IO rate cannot be less "
                              "than 40 pct."));

    device_monitor_params p = params();
    // A throttle threshold above the warning does not fail creation: the defaults are loaded and a
    // message is logged. dm_change_settings() refuses the same order with -EINVAL.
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

TEST_F(devmon, FailedPowerLimitUndoesCreation)
{
    // The write is tried twice, so both attempts have to fail for the error to reach the caller.
    monitor_->fail_writes(2); // the write and its retry
    EXPECT_EQ(start(params()), -EIO);
    EXPECT_EQ(dm_, nullptr);
    // 90 C is past the offline threshold, so a timer that survived the failed creation would call
    // the offline callback and be noticed.
    celsius(90);
    wake(2); // no timer is left to run
    EXPECT_EQ(rec_.offline_calls(), 0);
}

TEST_F(devmon, ThresholdChangesAreValidatedAsAtCreation)
{
    ASSERT_EQ(start(params()), 0);
    // A threshold set to this value keeps its current setting. The check then runs on the combined
    // result, which is why an offline threshold of 82 alone is refused against the current warning
    // of 83.
    const u32 keep = DM_UNSET;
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
    // The rows build on each other. A refused change leaves all three thresholds as they were, and
    // the last row changes only the offline value on top of the 75/80/88 set just before.
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message()
                     << r.s.throttle_thresh << "/" << r.s.warn_thresh << "/" << r.s.offline_thresh);
        // The last argument selects what is changed: 0 applies the thresholds, 1 the power mode
        // and limit.
        EXPECT_EQ(dm_change_settings(&r.s, dm_, 0), r.rc);
        dm_card_settings got{};
        read_card_params_from_dm(dm_, &got);
        EXPECT_EQ(got.throttle_thresh, r.throttle);
        EXPECT_EQ(got.warn_thresh, r.warn);
        EXPECT_EQ(got.offline_thresh, r.offline);
    }
    // The step-up limit follows the new throttle threshold, two degrees below: 75 - 2 = 73.
    EXPECT_EQ(state().up_limit, 73u);
    celsius(80); // now the warning threshold
    wake();
    EXPECT_EQ(state().ratio, 30u);
}

TEST_F(devmon, PowerSettingsChangeModeAndLimit)
{
    ASSERT_EQ(start(params(DM_MODE_TURBO, 4, 2)), 0);
    EXPECT_EQ(monitor_->power_limit_mw(), 36000u);
    // Keeping the limit while changing the mode does not carry over the old 36000: the limit comes
    // from the new mode's row, as does the 90% ratio. The zero thresholds are not applied by a
    // power change.
    dm_card_settings s{DM_MODE_COMPLIANT, DM_KEEP, 0, 0, 0};
    EXPECT_EQ(with_virtual_time([&] { return dm_change_settings(&s, dm_, 1); }), 0);
    dm_card_settings got{};
    read_card_params_from_dm(dm_, &got);
    EXPECT_EQ(got.throttle_mode, (u32)DM_MODE_COMPLIANT);
    EXPECT_EQ(got.power_limit, 24000u); // the new row's
    EXPECT_EQ(monitor_->power_limit_mw(), 24000u);
    EXPECT_EQ(state().ratio, 90u);
    EXPECT_THAT(rec_.take_ratios(), ElementsAre(90u));

    // 20001 is a multiple of 3, so the card can hold it exactly and the readback below needs no
    // rounding.
    s = {DM_KEEP, 20001, 0, 0, 0};
    monitor_->fail_writes(2);
    EXPECT_EQ(with_virtual_time([&] { return dm_change_settings(&s, dm_, 1); }), -EIO);
    // The stored limit changes only if the card accepted the write, so settings and hardware still
    // agree after the error. The injected failures are then used up and the same request succeeds.
    read_card_params_from_dm(dm_, &got);
    EXPECT_EQ(got.power_limit, 24000u);
    EXPECT_EQ(with_virtual_time([&] { return dm_change_settings(&s, dm_, 1); }), 0);
    EXPECT_EQ(monitor_->power_limit_mw(), 20001u);

    // Changing the mode also replaces a limit set by hand: 20001 gives way to the row's 36000, and
    // the ratio returns to 100%.
    s = {DM_MODE_TURBO, DM_KEEP, 0, 0, 0};
    EXPECT_EQ(with_virtual_time([&] { return dm_change_settings(&s, dm_, 1); }), 0);
    EXPECT_EQ(state().ratio, 100u);
    EXPECT_EQ(monitor_->power_limit_mw(), 36000u);
}

TEST_F(devmon, SecondGenerationKeepsItsLastEventAndLeavesPowerToTheAlert)
{
    device_monitor_params p = params(DM_MODE_COMPLIANT);
    p.gen2 = 1;
    // This kind of monitor is created and throttles here without a credit callback.
    p.credit_cb = nullptr;
    ASSERT_EQ(start(p), 0);
    monitor_->set_power_mw(30000); // over the limit: only the alert lowers the ratio
    wake(2);
    EXPECT_EQ(state().ratio, 100u);
    // One alert lowers the ratio by one step, at once and without waiting for a sample.
    device_monitor_notify_power_alert(dm_);
    EXPECT_EQ(state().ratio, 80u);

    celsius(83);
    wake(3);
    EXPECT_EQ(state().ratio, 30u);
    // Three samples at the warning temperature log one line, where the first generation logs one
    // for each sample.
    EXPECT_EQ(log_.count("temperature(83C) reached warning threshold"), 1u);
    EXPECT_THAT(rec_.take_ratios(), ElementsAre(80u, 30u));
}

TEST_F(devmon, RegisterShowsTheState)
{
    ASSERT_EQ(start(params(DM_MODE_COMPLIANT)), 0);
    // Well under the 24000 limit, so the lower ratio shown comes from temperature alone and the
    // power throttle reads inactive.
    monitor_->set_power_mw(20000);
    celsius(82);
    wake(2);
    char buf[8192] = {};
    seq_file m{};
    // The show function is called directly, so the test supplies the buffer and its size itself;
    // m.count then gives the length of the text.
    m.buf = buf;
    m.size = sizeof(buf);
    u64 iter = 0;
    ASSERT_EQ(dm_->reg.seq_show(&m, &dm_->reg, &iter), 0);
    std::string text(buf, m.count);
    // Labels padded to 50 characters.
    auto line = [](std::string label, const char *value) {
        // Labels must not exceed 50 characters, or the unsigned subtraction would wrap and the
        // string constructor throw.
        return label + std::string(50 - label.size(), ' ') + "  :" + value + "\n";
    };
    for (const std::string &l :
         {line("Throttle mode", "Compliant"), line("Average Power(milli watts)", "24000"),
          line("Current Performance IO ratio", "80%"), line("Prev Performance IO ratio", "100%"),
          line("Temp - Throttle Threshold(C)", "79"), line("Temp - Perf Level 10", "0%"),
          line("Temp - Num times throttled", "1"), line("Pwr - Throttle active", "0")})
        EXPECT_NE(text.find(l), std::string::npos) << l << text;
    // The mode line comes first, with no heading before it.
    EXPECT_EQ(text.find("Throttle mode"), 0u);
}

} // namespace
} // namespace devmon_test
