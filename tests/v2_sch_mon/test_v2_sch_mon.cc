// The second generation's card monitors on the second-generation card model:
// the temperature monitor of the older cards (bands, countdown, offline
// calls) and the device monitor (thermal ladder, warning, offline, step-up
// windows, power alerts and power steps, its register). The test scripts the
// card's sensors; samples run through the common module's timer on the
// manual clock, or are called directly for long runs while the clock stands
// still.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card/gen2.h"
#include "dm.h"
#include "enor.h"
#include "fmm_debug.h"
#include "fmm_timer.h"
#include "gw.h"
#include "ncxv2.h"
#include "plat/log.h"
#include "port_init.h"
#include "port_periph.h"
#include "port_services.h"
#include "sch_helper.h"
#include "temp_mon.h"
#include "test_support.h"
#include "v2_sched_card.h"

namespace
{
using namespace ncxv2;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ncx_test::v2_card_ops;

// What the monitors ask of the drive. The performance hook sets the credit
// account's limit to the ratio of its maximum, as the drive's threshold does.
struct drive_hooks {
    // The hooks take this lock because in the timer-driven tests they run on the timer thread
    // while the test thread goes on.
    std::mutex mu;
    std::vector<u32> ratios;
    int temp_offline = 0, pwr_offline = 0;
    // Both offline hooks return this value. A test sets it to -EIO to make the monitor see a
    // failed offline call.
    int offline_rc = 0;
    // Stays null in the temperature monitor's tests. The device monitor's fixture points it at its
    // own credit account, which must outlive the monitor that calls the hook.
    rl_state *rl = nullptr;

    // The hooks are static because the monitors take a plain function pointer and an opaque
    // argument; that argument must be the drive_hooks itself.
    static void perf(void *arg, u32 ratio)
    {
        auto *h = (drive_hooks *)arg;
        std::lock_guard<std::mutex> g(h->mu);
        h->ratios.push_back(ratio);
        // The product comes before the division, as integer arithmetic would turn a ratio below
        // 100 into zero otherwise. With a maximum of 1000, a ratio of 80 gives 1000 * 80 / 100 =
        // 800.
        if (h->rl) h->rl->limit = h->rl->maximum * ratio / 100;
    }
    static int temp_off(void *arg)
    {
        auto *h = (drive_hooks *)arg;
        std::lock_guard<std::mutex> g(h->mu);
        // Counted before the return code is handed back, so failed calls count too.
        h->temp_offline++;
        return h->offline_rc;
    }
    static int pwr_off(void *arg)
    {
        auto *h = (drive_hooks *)arg;
        std::lock_guard<std::mutex> g(h->mu);
        h->pwr_offline++;
        return h->offline_rc;
    }
    std::vector<u32> take_ratios()
    {
        std::lock_guard<std::mutex> g(mu);
        // Hands over the recorded ratios and leaves the list empty, so a second call returns only
        // what came in between. The power alert test relies on this between its rows.
        return std::exchange(ratios, {});
    }
};

// A second-generation card brought up as drive 0, its monitors' lines all
// printed.
class mon_card : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        severity_ = ncxcommon::default_severity;
        // category() and letter() search the printed lines, not the ring, so the default severity
        // is raised for the test. TearDown puts the old value back.
        ncxcommon::default_severity = 7;
        ASSERT_NO_FATAL_FAILURE(ncx_test::load_v2_port_stack(&v2_));
    }

    void TearDown() override
    {
        // Stopping the device monitor sleeps on the I2C bus. On the manual clock nobody would
        // advance the time and the shutdown would hang, so virtual time comes first.
        plat::clock_set_mode(plat::clock_mode::virtual_time);
        // The monitors hold pc_ and read the card's sensors, so they must be gone before the
        // gateway is unregistered and the card released.
        stop_monitors();
        // Zero means that registration was never reached or failed, and there is nothing to
        // unregister.
        if (device_) {
            plat::module_scope scope(v2_);
            EXPECT_EQ(ncxcommon::gw_unregister_cb(device_, nullptr), 0);
            device_ = 0;
        }
        port_release_cards();
        enor_module_global_cleanup();
        // The tear-down runs against the set-up: ncxv2 goes while the card model still exists, and
        // ncxcommon, whose services it uses, goes last.
        EXPECT_EQ(plat::module_remove("ncxv2"), 0);
        card_.reset();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
        ncxcommon::default_severity = severity_;
    }

    // Called by TearDown while the gateway is still registered. A fixture that starts a monitor
    // overrides it; it must cope with a test that failed before the monitor was started.
    virtual void stop_monitors() {}

    // Attaches the card model and then registers the gateway, which must leave drive 0 ready with
    // its sensors. On return the clock is manual: no timer round comes until a test advances it.
    void bring_up(u16 device)
    {
        ncxcard::gen2_config cfg;
        cfg.device = device;
        std::string why;
        card_ = ncxcard::gen2_card::create(cfg, &why);
        ASSERT_TRUE(card_) << why;
        ASSERT_EQ(card_->attach(), 0);
        plat::module_scope scope(v2_);
        ASSERT_EQ(ncxcommon::gw_register_cb(device, &v2_card_ops, nullptr), 0);
        // Set only once registration has succeeded, since TearDown takes a non-zero value as the
        // sign to unregister.
        device_ = device;
        pc_ = find_gateway_by_id(0);
        ASSERT_TRUE(pc_ && pc_->ready);
        ASSERT_TRUE(pc_->periph.sensors_ready);
        plat::clock_set_mode(plat::clock_mode::manual);
    }

    // Set-up and shut-down program the power limit, which sleeps on the I2C
    // bus: time runs by itself meanwhile.
    template <class F> auto with_virtual_time(F f)
    {
        plat::clock_set_mode(plat::clock_mode::virtual_time);
        // The destructor runs after f() has produced its result and on every way out of the
        // function, so the clock cannot be left in virtual time.
        struct back {
            ~back() { plat::clock_set_mode(plat::clock_mode::manual); }
        } b;
        return f();
    }

    // The timer thread sleeps a whole period from now: no wake-up of
    // virtual time it was given is still on its way, and no round runs.
    void settle()
    {
        bool asleep = false;
        // No real round count is expected to equal this start value, so the first poll cannot
        // succeed. Two polls in a row must see the same count before the timer thread is taken to
        // be at rest.
        u64 k = ~0ull;
        ASSERT_TRUE(ncx_test::eventually([&] {
            const u64 before = k;
            k = ncxcommon::fmm_timer_rounds(&asleep);
            return asleep && plat::clock_overdue_sleepers() == 0 && k == before;
        }));
    }

    // One wake-up of the timer thread (it wakes every 500 ticks).
    void wake(u64 ticks)
    {
        bool asleep = false;
        // Without this, a round left over from earlier could be counted as the one the advance
        // below causes.
        ASSERT_NO_FATAL_FAILURE(settle());
        u64 k = ncxcommon::fmm_timer_rounds(nullptr);
        plat::clock_advance_ticks(ticks);
        // Waits for exactly one more round and for the thread to sleep again. The count alone
        // could be seen while the round's callbacks are still running; once asleep, their results
        // can be checked.
        ASSERT_TRUE(ncx_test::eventually(
            [&] { return ncxcommon::fmm_timer_rounds(&asleep) == k + 1 && asleep; }));
    }

    // The lines of the monitor's feature (its ring keeps every severity).
    std::vector<std::string> ring_lines()
    {
        std::vector<std::string> out;
        const ncxcommon::debugctrl *d = ring_;
        // Walks the ring in slots of rb_line bytes, leaving out an incomplete slot at the end. The
        // result is in slot order, which is the order of writing only while the ring has not
        // wrapped.
        for (int off = 0; d && off + d->rb_line <= d->rb_size; off += d->rb_line) {
            // The ring is a table of pages: the quotient picks the page and the remainder the
            // place in it. A slot is read from one page, so lines must not straddle two.
            const char *p = d->rb_pages[off / FMM_RING_PAGE] + off % FMM_RING_PAGE;
            // Slots not yet written start with a zero byte and are skipped. strnlen keeps a line
            // that fills its slot from being read into the next one.
            if (*p) out.emplace_back(p, strnlen(p, d->rb_line));
        }
        return out;
    }
    size_t ring_count(const std::string &text)
    {
        size_t n = 0;
        // Counts lines that hold the text, not occurrences: a line with the text twice counts
        // once.
        for (const std::string &l : ring_lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    bool ring_has(const std::string &text) { return ring_count(text) > 0; }

    void wakes(int n)
    {
        // A failed ASSERT in wake() only leaves wake(), so the loop has to look for the failure
        // itself.
        for (int i = 0; i < n && !HasFatalFailure(); i++)
            wake(500);
    }

    // The message category of the first printed line holding `text` (bits 32-39 of
    // the code in "[code:letter]"), -1 when none does.
    int category(const std::string &text)
    {
        for (const std::string &l : log_.texts()) {
            if (l.find(text) == std::string::npos) continue;
            size_t at = l.find('[');
            // Reads up to 16 hex digits after the bracket and keeps bits 32 to 39. A code of
            // 0000000800000000, for example, shifted right by 32 and masked gives 8.
            return at == std::string::npos
                       ? -1
                       : (int)((std::stoull(l.substr(at + 1, 16), nullptr, 16) >> 32) & 0xff);
        }
        return -1;
    }
    char letter(const std::string &text)
    {
        // The letter stands just before the first closing bracket, so "[code:A]" gives 'A'. Zero
        // means that no printed line holds the text.
        for (const std::string &l : log_.texts())
            if (l.find(text) != std::string::npos) return l[l.find(']') - 1];
        return 0;
    }

    ncx_test::virtual_clock clock_;
    plat::log_capture log_;
    plat_module *v2_ = nullptr;
    std::unique_ptr<ncxcard::gen2_card> card_;
    u16 device_ = 0;
    port_card *pc_ = nullptr;
    drive_hooks hooks_;
    int severity_ = 3;
    // The feature whose ring the ring helpers read. While it is null, ring_lines() returns an
    // empty list. The fixtures must clear it before the feature or its ring is freed.
    ncxcommon::debugctrl *ring_ = nullptr;
};

// ---- the temperature monitor, on the older gateway's card

class temp_mon : public mon_card
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(mon_card::SetUp());
        ASSERT_NO_FATAL_FAILURE(bring_up(0x31));
        // A low calibration, so that the on-chip sensor reaches the low bands.
        ctl_periph(&pc_->controllers[0])->temp_calib = 150;
        // The calibration is set in the driver's controller state and in the card model alike, so
        // that both ends of the conversion use the same value.
        card_->set_temp_calib(150);
    }
    void stop_monitors() override { stop(); }

    temp_monitor_params params()
    {
        temp_monitor_params p{};
        p.drive_id = 0;
        p.card = pc_;
        p.offline_cb = drive_hooks::temp_off;
        p.offline_arg = &hooks_;
        p.serial = "SN0001";
        p.drive_name = "a";
        p.label = "card a";
        return p;
    }
    void start()
    {
        // A wake-up of the timer thread still running from the set-up's
        // virtual time would count against the new timer's first period.
        ASSERT_NO_FATAL_FAILURE(settle());
        ASSERT_EQ(temp_monitor_init(&(p_ = params()), &tm_), 0);
        // 1 MiB in lines of 1024 bytes makes 1024 slots. The full countdown writes two lines for
        // each of its 180 warnings, so the counts in the tests are not spoilt by a wrap.
        ASSERT_EQ(ncxcommon::fmmdebug_init_dbuf_with_line_sz(tm_->dbg, 1 << 20, 1024), 0);
        ring_ = tm_->dbg;
    }
    void stop()
    {
        // The ring goes before the monitor, because the feature is reached through tm_.
        if (tm_) ncxcommon::fmmdebug_deinit_dbuf(tm_->dbg);
        // Cleared so that a later ring check finds no lines instead of following a pointer to the
        // freed feature.
        ring_ = nullptr;
        temp_monitor_cleanup(tm_);
        tm_ = nullptr;
    }

    // The card's sensor reads exactly `k` (the on-chip sensor rounds down).
    void reads(u32 k)
    {
        // Because the sensor rounds down, setting k may read back as less than k. The next two
        // values are tried as well, and the first that reads exactly k stays set.
        for (u32 s = k; s < k + 3; s++) {
            card_->set_temperature_k(s);
            if (tsr_nand_get_temperature(pc_) == (int)k) return;
        }
        FAIL() << "the sensor cannot read " << k;
    }
    // One check, called as the timer calls it.
    void check() { monitor_temperature(tm_, &period_); }
    void checks(int n)
    {
        for (int i = 0; i < n; i++)
            check();
    }

    temp_monitor_params p_{};
    temp_monitor *tm_ = nullptr;
    // Plays the part of the timer's period: each check gets its address, and what the monitor
    // writes, such as 10 in an alarm, is still there for the next check.
    u32 period_ = 60;
};

// Pins which side of each limit a reading falls on, one kelvin apart, with the alarm count, the
// timer period and the offline call that follow.
TEST_F(temp_mon, BandsAtTheirBoundaries)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const tsr_temp_thresholds &l = tm_->lim;
    // The older gateway's rating: 85 and 90 C.
    EXPECT_EQ(l.high, 358u);
    EXPECT_EQ(l.critical, 363u);
    // In Celsius the two low limits are -50 and -60, by the same offset of 273 that makes 85 C
    // into 358.
    EXPECT_EQ(l.low, 223u);
    EXPECT_EQ(l.critical_low, 213u);
    EXPECT_EQ(l.value5, 60u);
    EXPECT_EQ(l.value6, 10u);
    // With 10 seconds between alarm ticks, a countdown of 1800 seconds lasts 180 ticks; the
    // countdown test is built on this number.
    EXPECT_EQ(l.period, 1800u);
    // The high limit itself already alarms (358), while the low limit itself is still normal (223)
    // and the alarm starts at 222. Both critical limits, 363 and 213, belong to the shutdown band.
    struct row {
        u32 k;
        u32 alarm, period;
        int offline;
    } rows[] = {
        {357, 0, 60, 0}, {358, 1, 10, 0}, {362, 1, 10, 0}, {363, 0, 10, 1},
        {223, 0, 60, 0}, {222, 1, 10, 0}, {214, 1, 10, 0}, {213, 0, 10, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.k);
        // Each row starts with no countdown running; otherwise the state left by the row before
        // would change the expected count and period.
        tm_->alarm_count = 0;
        tm_->time_over = 0;
        period_ = 60;
        hooks_.temp_offline = 0;
        ASSERT_NO_FATAL_FAILURE(reads(r.k));
        check();
        EXPECT_EQ(tm_->alarm_count, r.alarm);
        EXPECT_EQ(period_, r.period);
        EXPECT_EQ(hooks_.temp_offline, r.offline);
        EXPECT_EQ(tm_->time_over, r.offline ? 1800u : 0u);
    }
}

TEST_F(temp_mon, CountdownWarnsEachTickAndGoesOfflineAtItsEnd)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(reads(359)); // 86 C
    check();
    EXPECT_EQ(period_, 10u);
    // The first alarm tick only starts the countdown and shortens the period. Warnings begin with
    // the second tick, so the number of warnings is one behind the number of checks.
    EXPECT_EQ(ring_count("exceeds threshold"), 0u);
    check();
    EXPECT_TRUE(ring_has("SN SN0001: WARNING. Drive 'a' temperature 86 C exceeds threshold, "
                         "and may shut down in 30 min. Improve airflow. Consider BIOS "
                         "settings with higher fan speed or use another PCIe slot."));
    EXPECT_TRUE(ring_has("ALARM ALARM ALARM 1 : TEMPERATURE 86 C HAS CROSSED THE THRESHOLD "
                         "in drive 'a' (Serial Number SN0001), drive may shut down within 30"));
    EXPECT_EQ(letter("exceeds threshold"), 'A');
    EXPECT_EQ(category("exceeds threshold"), 8);
    check();
    // Ten seconds of the 1800 are gone: 1790 / 60 is 29 in whole minutes.
    EXPECT_TRUE(ring_has("may shut down in 29 min."));
    EXPECT_TRUE(ring_has("ALARM ALARM ALARM 2 : TEMPERATURE 86 C"));

    // Warnings 3 to 179, then the 180th with the offline call in its tick.
    checks(177);
    // By now 1 + 1 + 1 + 177 = 180 checks have run, which makes 179 warnings.
    EXPECT_EQ(hooks_.temp_offline, 0);
    // The 181st check prints warning 180 with 1800 - 179 * 10 = 10 seconds left, shown as 0
    // minutes, and makes the offline call in the same tick.
    check();
    EXPECT_EQ(ring_count("exceeds threshold"), 180u);
    EXPECT_TRUE(ring_has("ALARM ALARM ALARM 180 : TEMPERATURE 86 C"));
    EXPECT_TRUE(ring_has("may shut down in 0 min."));
    EXPECT_EQ(hooks_.temp_offline, 1);
    // Still hot: the call again, every alarm tick, without warnings.
    check();
    EXPECT_EQ(hooks_.temp_offline, 2);
    EXPECT_EQ(ring_count("exceeds threshold"), 180u);
    EXPECT_EQ(period_, 10u);

    // Back to normal; the next alarm starts a new countdown.
    ASSERT_NO_FATAL_FAILURE(reads(340));
    check();
    EXPECT_EQ(tm_->alarm_count, 0u);
    EXPECT_EQ(period_, 60u);
    ASSERT_NO_FATAL_FAILURE(reads(359));
    checks(2);
    // The ring still holds the first countdown's line, so the second countdown brings the count to
    // two.
    EXPECT_EQ(ring_count("may shut down in 30 min."), 2u);
    EXPECT_EQ(hooks_.temp_offline, 2);
}

// A single normal reading is enough to drop a running countdown. 357 is just one kelvin below the
// high limit, so there is no hysteresis.
TEST_F(temp_mon, NormalReadingEndsTheCountdown)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(reads(359));
    checks(5);
    EXPECT_EQ(tm_->alarm_count, 5u);
    ASSERT_NO_FATAL_FAILURE(reads(357));
    check();
    EXPECT_EQ(tm_->alarm_count, 0u);
    EXPECT_EQ(tm_->time_over, 0u);
    EXPECT_EQ(period_, 60u);
    EXPECT_EQ(hooks_.temp_offline, 0);
}

TEST_F(temp_mon, ShutdownBandLogsOnceAndRetriesAFailedOfflineCall)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Keeps the offline call failing, which shows that the monitor repeats the call and the
    // failure line on each check but does not repeat the shutdown messages.
    hooks_.offline_rc = -EIO;
    ASSERT_NO_FATAL_FAILURE(reads(364)); // 91 C
    checks(3);
    EXPECT_EQ(hooks_.temp_offline, 3);
    EXPECT_EQ(period_, 10u);
    const std::string critical =
        "SN SN0001: CRITICAL. Drive 'a' was shut down because of high temperature. Improve "
        "airflow. Consider BIOS settings with higher fan speed or use another PCIe slot.";
    // The alarm number is 0 because the reading went straight into the shutdown band, without a
    // countdown to number.
    const std::string alarm = "ALARM ALARM ALARM 0 : TEMPERATURE 91 C HAS CROSSED THE SHUTDOWN "
                              "THRESHOLD in drive 'a' (Serial Number SN0001), drive is shutting "
                              "down immediately";
    const std::string failed = "OFFLINE mode for drive 'a' (Serial Number SN0001) due to "
                               "crossing the threshold temperature failed with err=-5";
    EXPECT_EQ(ring_count(critical), 1u);
    EXPECT_EQ(ring_count(alarm), 1u);
    EXPECT_EQ(ring_count(failed), 3u);
    EXPECT_EQ(letter(critical), 'E');
    EXPECT_EQ(category(critical), 8);
    EXPECT_EQ(letter(failed), 'E');
    EXPECT_EQ(category(failed), 4);
    // No countdown was running: a normal reading keeps the alarm period
    // until the next alarm starts one.
    ASSERT_NO_FATAL_FAILURE(reads(340));
    check();
    EXPECT_EQ(period_, 10u);
    EXPECT_EQ(hooks_.temp_offline, 3);
}

TEST_F(temp_mon, FailedReadingChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(reads(359));
    checks(3);
    // A copy of the whole monitor to compare with. Nothing changes it meanwhile, as the clock
    // stands still and the timer makes no check of its own.
    const temp_monitor before = *tm_;
    const size_t lines = ring_lines().size();
    card_->set_temperature_k(100); // below the calibration: the sensor fails
    ASSERT_LT(tsr_nand_get_temperature(pc_), 0);
    period_ = 10;
    check();
    EXPECT_EQ(tm_->alarm_count, before.alarm_count);
    EXPECT_EQ(tm_->time_over, before.time_over);
    EXPECT_EQ(period_, 10u);
    // The failed reading must not add a line to the ring either, neither a warning nor an error.
    EXPECT_EQ(ring_lines().size(), lines);
}

TEST_F(temp_mon, RunsOnItsTimerAndLeavesNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ncxcommon::debugctrl *f = ncxcommon::fmmdebug_name_to_ctrl("tma");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->id, TM_FEATURE_ID);
    // Gives back the reference that the lookup by name took, so the feature is not still held when
    // stop() removes it.
    atomic_dec(&f->refcnt);
    ASSERT_NO_FATAL_FAILURE(reads(359));
    // The timer thread wakes every 5 seconds. Every 60 seconds while
    // normal; the first alarm tick shortens it to 10.
    ASSERT_NO_FATAL_FAILURE(wakes(11));
    // Eleven wake-ups of 5 seconds make 55 seconds, short of the normal period of 60, so no check
    // has run. The twelfth wake-up brings the first one.
    EXPECT_EQ(tm_->alarm_count, 0u);
    ASSERT_NO_FATAL_FAILURE(wakes(1));
    EXPECT_EQ(tm_->alarm_count, 1u);
    // The period is now 10 seconds, so two wake-ups bring the second check and with it the first
    // warning.
    ASSERT_NO_FATAL_FAILURE(wakes(2));
    EXPECT_EQ(ring_count("may shut down in 30 min."), 1u);
    EXPECT_EQ(tm_->alarm_count, 2u);
    stop();
    EXPECT_EQ(ncxcommon::fmmdebug_name_to_ctrl("tma"), nullptr);
    // 6000 ticks are 60 seconds, a full normal period: a timer left behind would fire within it.
    plat::clock_advance_ticks(6000); // nothing runs on a freed monitor
}

TEST_F(temp_mon, FeatureClashUndoesTheSetUp)
{
    ncxcommon::debugctrl *other = nullptr;
    // Takes the feature name that a monitor for drive "a" needs, so its registration fails in the
    // middle of temp_monitor_init().
    ASSERT_EQ(ncxcommon::fmmdebug_register_impl("tma", 0, 3, 0, &other, FMM_REVISION, nullptr), 0);
    temp_monitor_params p = params();
    // Starts as a non-null pointer to something that is no monitor, so the null found afterwards
    // can only have been written by the failing init.
    temp_monitor *tm = (temp_monitor *)&p; // overwritten
    int rc = temp_monitor_init(&p, &tm);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(tm, nullptr);
    EXPECT_TRUE(log_.contains("temp_monitor failed to initialise message logging.  Error: " +
                              std::to_string(rc)));
    // 364 K lies in the shutdown band, so a timer that survived the failure would show itself by
    // an offline call.
    ASSERT_NO_FATAL_FAILURE(reads(364));
    plat::clock_advance_ticks(6000); // its timer went with it
    EXPECT_EQ(hooks_.temp_offline, 0);
    EXPECT_EQ(ncxcommon::fmmdebug_unregister(other), 0);
}

// ---- the device monitor, on the newer gateway's card

class dev_mon : public mon_card
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(mon_card::SetUp());
        ASSERT_NO_FATAL_FAILURE(bring_up(0x41));
        pc_->periph.revE = 0; // the model's monitor counts 2 mW a unit
        // The test registers this feature and only lends it to the monitor through params(), so
        // the test also has to unregister it, after the monitor is shut down.
        ASSERT_EQ(
            ncxcommon::fmmdebug_register_impl("ncxscha", 0, 7, 0, &dbg_, FMM_REVISION, nullptr), 0);
        ASSERT_EQ(ncxcommon::fmmdebug_init_dbuf_with_line_sz(dbg_, 1 << 20, 1024), 0);
        ring_ = dbg_;
        comp_.rl = &rl_;
        // With a maximum of 1000 credits, each percent of the performance ratio is worth 10
        // credits in the limit.
        ASSERT_EQ(rl_init(&rl_, 1000, &comp_, &tables_, &frozen_, nullptr), 0);
        hooks_.rl = &rl_;
        // A quiet starting point: 40 C and 10 W cause no step down, so each test brings in its own
        // heat or load.
        celsius(40);
        card_->set_power_mw(10000);
    }
    void stop_monitors() override
    {
        // The monitor goes first, since it writes to dbg_ and reaches rl_ through the performance
        // hook. Only then are the credit account and the feature taken down.
        device_monitor_shutdown(dm_);
        dm_ = nullptr;
        rl_cleanup(&rl_);
        ring_ = nullptr;
        if (dbg_) {
            ncxcommon::fmmdebug_deinit_dbuf(dbg_);
            EXPECT_EQ(ncxcommon::fmmdebug_unregister(dbg_), 0);
        }
        dbg_ = nullptr;
    }

    // The defaults give a card that starts at 100% in Turbo mode, where power alerts take no step,
    // so a thermal test sees thermal steps alone.
    device_monitor_params params(u32 mode = DM_MODE_TURBO, u32 type = 4, u32 planes = 1)
    {
        device_monitor_params p{};
        p.card = pc_;
        p.temp_offline_cb = drive_hooks::temp_off;
        p.pwr_offline_cb = drive_hooks::pwr_off;
        p.perf_cb = drive_hooks::perf;
        p.offline_arg = &hooks_;
        p.perf_arg = &hooks_;
        p.power_mode = mode;
        p.dbg = dbg_;
        p.model_code = type;
        p.planes = planes;
        p.serial = "SN0001";
        p.drive_name = "a";
        p.gen2 = 1;
        return p;
    }
    int start(const device_monitor_params &p, u32 *initial = nullptr)
    {
        u32 r = 0;
        // The clock is manual again when this returns, so the new monitor's timer takes no sample
        // until a test asks for one.
        int rc = with_virtual_time([&] { return device_monitor_init(&p, &dm_, &r); });
        if (initial) *initial = r;
        return rc;
    }
    void celsius(int c) { card_->set_temperature_k((unsigned)(c + 273)); }
    void samples(int n)
    {
        for (int i = 0; i < n; i++) {
            // A fresh period for each call, thrown away afterwards: the calls themselves set the
            // pace here, and the clock does not move.
            u32 period = DM_SAMPLE_SECS;
            monitor_device(dm_, &period);
        }
    }
    // The monitor's state, under its semaphore.
    device_monitor state()
    {
        // Holding the semaphore during the copy keeps a sample on the timer thread from being seen
        // half done, with a new ratio but an old threshold, for example.
        down(&dm_->sem);
        device_monitor copy = *dm_;
        up(&dm_->sem);
        return copy;
    }
    std::string shown()
    {
        char buf[8192] = {};
        seq_file m{};
        m.buf = buf;
        // The register prints into this local buffer, and m.count tells how much was written. The
        // text must fit in the 8192 bytes.
        m.size = sizeof(buf);
        u64 iter = 0;
        EXPECT_EQ(dm_->reg.seq_show(&m, &dm_->reg, &iter), 0);
        return std::string(buf, m.count);
    }

    ncxcommon::debugctrl *dbg_ = nullptr;
    device_monitor *dm_ = nullptr;
    rl_tables tables_{};
    comp_rl comp_{};
    rl_state rl_{};
    u32 frozen_ = 0;
};

TEST_F(dev_mon, CardRowsOfThisGeneration)
{
    const char *on = "Power Throttling enabled for drive 'a' with power limit of ";
    // A limit of 0 leaves the choice to the card's row, which gives 24000 mW in Compliant mode.
    // Turbo programs 36000 whatever limit is asked for. Two-plane cards start at 90%.
    struct row {
        u32 type, planes, mode, limit, floor;
        int rc;
        u32 initial, programmed;
        std::string line;
    } rows[] = {
        {4, 1, 0, 0, 0, 0, 100, 36000,
         "SN SN0001: INFO. Power Throttling disabled for drive 'a'. "},
        {4, 1, 0, 20000, 0, 0, 100, 36000, "Power Throttling disabled"}, // no limit in Turbo
        {4, 1, 1, 0, 30, 0, 100, 24000, std::string(on) + "24000 mW, initial performance 100%. "},
        // A one-plane web card has the same limit here.
        {5, 1, 1, 0, 0, 0, 100, 24000, std::string(on) + "24000 mW, initial performance 100%. "},
        {5, 2, 1, 0, 0, 0, 90, 24000, std::string(on) + "24000 mW, initial performance 90%. "},
        {4, 2, 1, 26000, 0, 0, 90, 26000, std::string(on) + "26000 mW, initial performance 90%. "},
        {3, 1, 0, 0, 0, -EINVAL, 0, 0, ""},
        {4, 3, 0, 0, 0, -EINVAL, 0, 0, ""},
        {4, 1, 2, 0, 0, -EINVAL, 0, 0, ""},
        // The row's minimum under the drive's floor.
        {4, 1, 0, 0, 31, -EINVAL, 0, 0,
         "SN SN0001: CRITICAL. Drive 'a' Setting Min IO rate to 30 pct failed. Min IO rate "
         "cannot be less than 31 pct. "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        plat::log_capture log;
        // The ring keeps lines from one row to the next, so a row can only check that the count
        // grew by one.
        const size_t activated = ring_count("DPT : Activated in ");
        // Cleared so that the limit read back below must come from this start and not from the row
        // before.
        card_->set_power_limit_mw(0);
        device_monitor_params p = params(r.mode, r.type, r.planes);
        p.power_limit = r.limit;
        p.min_io_floor = r.floor;
        u32 initial = 0;
        EXPECT_EQ(start(p, &initial), r.rc);
        if (r.rc) {
            EXPECT_EQ(dm_, nullptr);
            // The rows refused for a bad type, plane count or mode leave the line empty, as no
            // message is checked for them.
            EXPECT_TRUE(r.line.empty() || log.contains(r.line));
            continue;
        }
        EXPECT_EQ(initial, r.initial);
        EXPECT_EQ(card_->power_limit_mw(), r.programmed);
        EXPECT_TRUE(log.contains(r.line));
        EXPECT_TRUE(log.contains("SN SN0001: INFO. Thermal Throttling enabled for drive 'a'. "));
        EXPECT_EQ(ring_count("DPT : Activated in "), activated + 1);
        // The last slot in use is the newest line, as long as the ring has not wrapped.
        EXPECT_EQ(ring_lines().back(), std::string("DPT : Activated in ") +
                                           (r.mode ? "Compliant" : "Turbo") + " mode. \n");
        // Each successful start is undone before the next one overwrites dm_. Shutdown sleeps on
        // the bus like the start, hence the virtual time.
        with_virtual_time([&] { device_monitor_shutdown(dm_); });
        dm_ = nullptr;
    }
    EXPECT_EQ(category("Thermal Throttling enabled"), 8);
}

TEST_F(dev_mon, ThrottleBandStepsDownAndRaisesTheThrottleTemperature)
{
    ASSERT_EQ(start(params()), 0);
    // 78 C is the configured throttle temperature, and reaching it is enough to count as hot.
    celsius(78);
    samples(1);
    EXPECT_EQ(state().ratio, 100u);
    samples(1); // the second of 2 within the 12-sample window
    device_monitor s = state();
    // One step takes 20 points off, 100 to 80, and moves the throttle temperature and the step-up
    // limit up by one degree each, from 78 and 76 to 79 and 77.
    EXPECT_EQ(s.ratio, 80u);
    EXPECT_EQ(s.cur_throttle, 79u);
    EXPECT_EQ(s.up_limit, 77u);
    EXPECT_THAT(hooks_.take_ratios(), ElementsAre(80u));
    // The credits follow the threshold.
    EXPECT_EQ(rl_.limit.load(), 800u);
    // A request for 900 credits would fit the full 1000 but not the 800 left at 80%.
    EXPECT_EQ(rl_get_credits_nowait(&rl_, 900, 900), -EAGAIN);
    EXPECT_TRUE(ring_has(
        "DPT : Performance ratio transitioned from 100% to 80% due to Thermal throttling."));
    EXPECT_TRUE(ring_has("SN SN0001: INFO. Drive 'a' performance set to 80% due to Thermal "
                         "throttling(temp = 78C)."));
    EXPECT_EQ(category("performance set to 80% due to Thermal"), 8);

    // 78 is below the new threshold: the next step needs 79.
    samples(4);
    EXPECT_EQ(state().ratio, 80u);
    celsius(79);
    samples(2);
    EXPECT_EQ(state().ratio, 60u);
    EXPECT_EQ(state().cur_throttle, 80u);
    // Two steps have been taken, but the count is still one: it counts the stretch of throttling,
    // not the steps in it.
    EXPECT_EQ(state().temp_throttle_count, 1u);
}

TEST_F(dev_mon, WarningDropsToThirtyAndWarnsOnce)
{
    ASSERT_EQ(start(params()), 0);
    celsius(83);
    samples(1);
    // The warning band needs no second sample: one reading of 83 C goes straight to the minimum of
    // 30%.
    EXPECT_EQ(state().ratio, 30u);
    samples(3);
    const std::string warning = "SN SN0001: WARNING. Drive 'a' temperature(83C) reached warning "
                                "threshold. Improve airflow. Consider BIOS settings with higher "
                                "fan speed or use another PCIe slot.";
    EXPECT_EQ(ring_count(warning), 1u);
    EXPECT_EQ(letter(warning), 'A');
    EXPECT_EQ(category(warning), 8);
    // Throttle-band samples take no step while the last decision is the
    // warning.
    celsius(80);
    samples(4);
    EXPECT_EQ(state().ratio, 30u);
    EXPECT_EQ(state().temp_event, (u32)DM_T_WARNING);
    EXPECT_THAT(hooks_.take_ratios(), ElementsAre(30u));
}

TEST_F(dev_mon, StepDownTargets)
{
    ASSERT_EQ(start(params()), 0);
    // A target of -1 takes the normal step of 20 points. The other rows fit a level number worth
    // 100 less 10 per level: 7 is 30%, 2 is 80% and is refused from 60% because it would be a
    // raise, and 10 would be 0% and stops at 30%.
    struct row {
        u32 from;
        int target;
        u32 to;
        bool refused;
    } rows[] = {
        {100, -1, 80, false}, {100, 7, 30, false}, {90, -1, 70, false},
        {60, 2, 60, true},    {20, -1, 20, false}, // at or below the minimum
        {40, 10, 30, false},                       // never below the minimum
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.from);
        const size_t refused = ring_count("DPT : Specified invalid perf level");
        // The test changes the monitor's state directly, so it holds the semaphore from setting
        // the ratio until the result is read.
        down(&dm_->sem);
        dm_->ratio = r.from;
        temp_decrease_perf(dm_, r.target);
        const u32 got = dm_->ratio;
        up(&dm_->sem);
        EXPECT_EQ(got, r.to);
        EXPECT_EQ(ring_count("DPT : Specified invalid perf level to decrease temperature. "),
                  refused + r.refused);
    }
}

TEST_F(dev_mon, OfflineTemperatureTakesTheDriveOffline)
{
    ASSERT_EQ(start(params(DM_MODE_COMPLIANT)), 0);
    celsius(85);
    samples(1);
    // One sample at 85 C is enough, unlike in the throttle band, and it also ends the monitoring.
    EXPECT_EQ(hooks_.temp_offline, 1);
    EXPECT_EQ(state().active, 0u);
    EXPECT_EQ(state().temp_event, (u32)DM_T_OFFLINE);
    const std::string offline =
        "SN SN0001: CRITICAL. Drive 'a' put to offline state due to Thermal throttling (temp = "
        "85C).";
    const std::string crossed =
        "SN SN0001: CRITICAL. Temperature (85 C) crossed the shutdown threshold for drive 'a'.";
    // Monitoring is off for good: every sample repeats both offline calls.
    hooks_.offline_rc = -EIO;
    celsius(40);
    samples(2);
    // One call from the sample at 85 C and two from the later ones, although the card is back at
    // 40 C. The power hook is called as often.
    EXPECT_EQ(hooks_.temp_offline, 3);
    EXPECT_EQ(hooks_.pwr_offline, 3);
    EXPECT_EQ(ring_count(offline), 1u);
    EXPECT_EQ(ring_count(crossed), 1u);
    EXPECT_EQ(letter(offline), 'E');
    EXPECT_EQ(category(offline), 8);
    const std::string failed =
        "DPT : Offline call back failed for drive a serial Number SN0001 (rc = -5). ";
    // Two samples with two failing calls each. The first sample's calls returned 0 and left no
    // failure line.
    EXPECT_EQ(ring_count(failed), 4u);
    EXPECT_THAT(hooks_.take_ratios(), IsEmpty());
}

TEST_F(dev_mon, CoolWindowStepsUpOneLevelWithinTheLimits)
{
    ASSERT_EQ(start(params()), 0);
    celsius(78);
    samples(2);
    ASSERT_EQ(state().ratio, 80u);
    celsius(70);
    // One sample short of the window of 180, which at 5 seconds a sample is 15 minutes of cool
    // readings.
    samples(179);
    EXPECT_EQ(state().ratio, 80u);
    samples(1);
    device_monitor s = state();
    // A thermal step up gives back 10 points, half of a step down, and lowers both temperature
    // limits by one degree.
    EXPECT_EQ(s.ratio, 90u);
    EXPECT_EQ(s.cur_throttle, 78u);
    EXPECT_EQ(s.up_limit, 76u);
    samples(180);
    s = state();
    EXPECT_EQ(s.ratio, 100u);
    EXPECT_EQ(s.cur_throttle, 78u); // not below the configured 78 and 76
    EXPECT_EQ(s.up_limit, 76u);
    EXPECT_EQ(s.temp_throttle_active, 0u);
    EXPECT_THAT(hooks_.take_ratios(), ElementsAre(80u, 90u, 100u));
    EXPECT_EQ(rl_.limit.load(), 1000u);
}

TEST_F(dev_mon, HoldBandSampleRestartsBothWindows)
{
    ASSERT_EQ(start(params()), 0);
    celsius(78);
    samples(2);
    ASSERT_EQ(state().ratio, 80u); // throttle 79, step-up limit 77
    celsius(70);
    samples(100);
    celsius(78); // between the step-up limit and the throttle temperature
    samples(1);
    device_monitor s = state();
    EXPECT_EQ(s.cool_samples, 0u);
    EXPECT_EQ(s.up_left, 180u);
    EXPECT_EQ(s.down_left, 12u);
    EXPECT_EQ(s.temp_event, (u32)DM_T_BELOW_THROTTLE);
    celsius(70);
    // Had the 100 cool samples before the hold-band reading still counted, the step would have
    // come after 80 of these.
    samples(179);
    EXPECT_EQ(state().ratio, 80u);
    samples(1);
    EXPECT_EQ(state().ratio, 90u);
}

TEST_F(dev_mon, PowerAlertsStepDownToTheMinimum)
{
    struct row {
        u32 mode;
        std::vector<u32> ratios; // after each alert
    } rows[] = {
        {DM_MODE_COMPLIANT, {80, 60, 40, 30, 30}},
        {DM_MODE_TURBO, {100, 100}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.mode);
        ASSERT_EQ(start(params(r.mode)), 0);
        std::vector<u32> got;
        for (size_t i = 0; i < r.ratios.size(); i++) {
            device_monitor_notify_power_alert(dm_);
            got.push_back(state().ratio);
        }
        EXPECT_EQ(got, r.ratios);
        // The hook is expected to hear only of changes: the second 30 in the Compliant row and the
        // 100s of the Turbo row make no call.
        std::vector<u32> changed;
        for (u32 v : r.ratios)
            if (v != 100 && (changed.empty() || changed.back() != v)) changed.push_back(v);
        EXPECT_EQ(hooks_.take_ratios(), changed);
        // Five alerts in a row count as a single stretch of throttling.
        EXPECT_EQ(state().pwr_throttle_count, r.mode == DM_MODE_COMPLIANT ? 1u : 0u);
        with_virtual_time([&] { device_monitor_shutdown(dm_); });
        dm_ = nullptr;
    }
    EXPECT_TRUE(
        ring_has("DPT : Performance ratio transitioned from 40% to 30% due to Power throttling."));
    EXPECT_TRUE(
        ring_has("SN SN0001: INFO. Drive 'a' performance set to 80% due to Power throttling."));
}

TEST_F(dev_mon, LowPowerWindowStepsUpOnePoint)
{
    ASSERT_EQ(start(params(DM_MODE_COMPLIANT)), 0);
    device_monitor_notify_power_alert(dm_);
    ASSERT_EQ(state().ratio, 80u);
    card_->set_power_mw(23000);
    // Makes sure the scripted power reads back exactly, since the test depends on which side of
    // the margin a sample falls.
    ASSERT_EQ(tsr_nand_get_power(pc_), 23000);
    samples(23);
    EXPECT_EQ(state().ratio, 80u);
    card_->set_power_mw(23500); // the limit less the margin: not low
    samples(1);
    // The limit of 24000 less a margin of 500 is 23500, and a sample must lie below it to be low.
    // One that does not throws away the 23 collected so far.
    EXPECT_EQ(state().good_samples, 0u);
    card_->set_power_mw(23000);
    samples(23);
    EXPECT_EQ(state().ratio, 80u);
    samples(1);
    // The 24th low sample in a row steps up by a single point, far less than the 20 that an alert
    // takes away.
    EXPECT_EQ(state().ratio, 81u);
    EXPECT_TRUE(
        ring_has("DPT : Performance ratio transitioned from 80% to 81% due to Power throttling."));
    EXPECT_THAT(hooks_.take_ratios(), ElementsAre(80u, 81u));
    // Up to the maximum, one point each window.
    samples(24 * 19);
    // From 81% there are 19 points to go, one for each window of 24 samples, and at 100% the
    // throttling ends.
    EXPECT_EQ(state().ratio, 100u);
    EXPECT_EQ(state().pwr_throttle_active, 0u);
    EXPECT_TRUE(ring_has("DPT : Reached Max performance 100%."));
}

// A power limit below the margin leaves no reading below "limit less
// margin": nothing counts as low (the difference must not wrap).
TEST_F(dev_mon, LimitBelowTheMarginCountsNoSampleAsLow)
{
    device_monitor_params p = params(DM_MODE_COMPLIANT);
    // 400 less the margin of 500 is below zero. In unsigned arithmetic it would wrap to more than
    // four billion, and each sample would then pass as low.
    p.power_limit = 400;
    ASSERT_EQ(start(p), 0);
    device_monitor_notify_power_alert(dm_);
    card_->set_power_mw(0);
    // Two full windows: if the samples counted as low, the ratio would reach 82%.
    samples(48);
    EXPECT_EQ(state().ratio, 80u);
    EXPECT_EQ(state().good_samples, 0u);
}

TEST_F(dev_mon, FailedTemperatureReadingChangesNothing)
{
    ASSERT_EQ(start(params()), 0);
    celsius(78);
    samples(1);
    ASSERT_EQ(state().hot_samples, 1u);
    // The sensor answers only flagged words.
    card_->queue_monitor_reads(9, std::vector<u16>(21, (u16)(((78 * 16) << 3) | 1)));
    // The queued words carry 78 C with the flag bit set. If this sample were accepted, it would be
    // the second hot one and bring the step to 80%.
    samples(1);
    EXPECT_TRUE(
        ring_has("DPT : Temperature reading reported is less than zero. Please check your HW. "));
    device_monitor s = state();
    EXPECT_EQ(s.hot_samples, 1u);
    // The window of 12 has lost only the one sample that was read properly.
    EXPECT_EQ(s.down_left, 11u);
    EXPECT_EQ(s.ratio, 100u);
}

TEST_F(dev_mon, SamplesRunOnTheTimerEveryFiveSeconds)
{
    ASSERT_EQ(start(params()), 0);
    celsius(78);
    // Two wake-ups of 5 seconds are two samples, just enough for the first step down, with no
    // direct call to the monitor.
    ASSERT_NO_FATAL_FAILURE(wakes(2));
    EXPECT_EQ(state().ratio, 80u);
}

TEST_F(dev_mon, RegisterShowsThisGenerationsState)
{
    // A two-plane card starts at 90%, so the one alert below leaves 70% as the current ratio and
    // 90% as the previous one.
    ASSERT_EQ(start(params(DM_MODE_COMPLIANT, 5, 2)), 0);
    device_monitor_notify_power_alert(dm_);
    const std::string text = shown();
    auto line = [](std::string label, const std::string &value) {
        // Pads the label to 50 columns as the register does. A label longer than that would wrap
        // the unsigned difference, so new labels must stay within 50 characters.
        return label + std::string(50 - label.size(), ' ') + "  :" + value + "\n";
    };
    for (const std::string &l : {
             line("Throttle mode", "Compliant"),
             line("Initial IO performance", "90"),
             line("Min IO performance", "30%"),
             line("Average Power(milli watts)", "24000"),
             line("Current Performance IO ratio", "70%"),
             line("Prev Performance IO ratio", "90%"),
             line("DPT Sample Interval secs", "5"),
             line("Temp - step down window samples", "12"),
             line("Temp - num samples for step down", "2"),
             line("Temp - num samples for step up", "180"),
             line("Temp - Initial step up temp limit", "76"),
             line("Pwr  - num samples for step up", "24"),
             line("Pwr  - Percentage to step down by", "20%"),
             line("Pwr  - Num times throttled", "1"),
             line("Pwr - Throttle active", "1"),
         })
        EXPECT_NE(text.find(l), std::string::npos) << l << text;
    // The throttle mode must be the very first line, with nothing printed before it.
    EXPECT_EQ(text.find("Throttle mode"), 0u);
}

} // namespace
