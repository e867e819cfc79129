// The device monitor on a model card: the port's card object with its
// sensors behind the model's monitor chip, the common module's timer thread
// on the manual clock (one wake-up of it is one 5-second sample), a debug
// feature for the monitor's register and lines, and callbacks that record
// what the monitor asks of the drive.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "dm.h"
#include "fmm_debug.h"
#include "fmm_timer.h"
#include "periph_fixture.h"
#include "port_services.h"
#include "tsr_i2c.h"

namespace devmon_test
{
using namespace ncxv3;

struct recorder {
    std::mutex mu;
    std::vector<u32> ratios;  // performance callback
    std::vector<int> credits; // credit callback
    int temp_offline = 0, pwr_offline = 0;
    int offline_rc = 0;

    static void perf(void *arg, u32 ratio)
    {
        auto *r = (recorder *)arg;
        std::lock_guard<std::mutex> g(r->mu);
        r->ratios.push_back(ratio);
    }
    static void credit(void *arg, int enable)
    {
        auto *r = (recorder *)arg;
        std::lock_guard<std::mutex> g(r->mu);
        r->credits.push_back(enable);
    }
    static int temp_off(void *arg)
    {
        auto *r = (recorder *)arg;
        std::lock_guard<std::mutex> g(r->mu);
        r->temp_offline++;
        return r->offline_rc;
    }
    static int pwr_off(void *arg)
    {
        auto *r = (recorder *)arg;
        std::lock_guard<std::mutex> g(r->mu);
        r->pwr_offline++;
        return r->offline_rc;
    }
    std::vector<u32> take_ratios()
    {
        std::lock_guard<std::mutex> g(mu);
        return std::exchange(ratios, {});
    }
    std::vector<int> take_credits()
    {
        std::lock_guard<std::mutex> g(mu);
        return std::exchange(credits, {});
    }
    int offline_calls()
    {
        std::lock_guard<std::mutex> g(mu);
        return temp_offline;
    }
};

class devmon : public ncx_test::periph_test
{
  protected:
    // The power-limit write sleeps on the I2C bus: let time run by itself
    // meanwhile. Samples read the sensors without sleeping.
    template <class F> auto with_virtual_time(F f)
    {
        plat::clock_set_mode(plat::clock_mode::virtual_time);
        struct back {
            ~back() { plat::clock_set_mode(plat::clock_mode::manual); }
        } b;
        return f();
    }

    void SetUp() override
    {
        periph_test::SetUp();
        ASSERT_EQ(tsr_i2c_setup(ctl()), 0);
        periph_->sensors_ready = 1;
        ASSERT_EQ(
            ncxcommon::fmmdebug_register_impl("ncxscha", 0, 3, 0, &dbg_, FMM_REVISION, nullptr), 0);
        ASSERT_EQ(ncxcommon::fmmdebug_init_dbuf(dbg_, 65536), 0);
        celsius(40);
        plat::clock_set_mode(plat::clock_mode::manual);
    }

    void TearDown() override
    {
        with_virtual_time([&] { device_monitor_shutdown(dm_); });
        dm_ = nullptr;
        if (dbg_) {
            ncxcommon::fmmdebug_deinit_dbuf(dbg_);
            EXPECT_EQ(ncxcommon::fmmdebug_unregister(dbg_), 0);
        }
        periph_test::TearDown();
    }

    device_monitor_params params(u32 mode = DM_MODE_TURBO, u32 model = 4, u32 planes = 1)
    {
        device_monitor_params p{};
        p.card = pc();
        p.temp_offline_cb = recorder::temp_off;
        p.pwr_offline_cb = recorder::pwr_off;
        p.perf_cb = recorder::perf;
        p.credit_cb = recorder::credit;
        p.offline_arg = &rec_;
        p.perf_arg = &rec_;
        p.power_mode = mode;
        p.dbg = dbg_;
        p.model_code = model;
        p.planes = planes;
        p.serial = "SN0001";
        p.drive_name = "a";
        return p;
    }

    int start(const device_monitor_params &p, u32 *initial = nullptr)
    {
        u32 r = 0;
        int rc = with_virtual_time([&] { return device_monitor_init(&p, &dm_, &r); });
        if (initial) *initial = r;
        return rc;
    }

    // One run of the 5-second timer: the timer thread wakes once.
    void wake()
    {
        bool asleep = false;
        u64 k = ncxcommon::fmm_timer_rounds(nullptr);
        ASSERT_TRUE(ncx_test::eventually(
            [&] { return ncxcommon::fmm_timer_rounds(&asleep) == k && asleep; }));
        plat::clock_advance_ticks(500);
        ASSERT_TRUE(ncx_test::eventually(
            [&] { return ncxcommon::fmm_timer_rounds(&asleep) == k + 1 && asleep; }));
    }
    void wake(int n)
    {
        for (int i = 0; i < n && !HasFatalFailure(); i++)
            wake();
    }
    // Long runs of samples call the timer's callback directly; the timer
    // is not due meanwhile (the clock stands still).
    void samples(int n)
    {
        for (int i = 0; i < n; i++) {
            u32 period = DM_SAMPLE_SECS;
            monitor_device(dm_, &period);
        }
    }

    // The monitor's state, taken under its semaphore (the timer thread
    // writes it).
    device_monitor state()
    {
        down(&dm_->sem);
        device_monitor copy = *dm_;
        up(&dm_->sem);
        return copy;
    }

    // Whether the monitor's log ring (which keeps the lines of every
    // severity) holds `text`.
    bool logged(const std::string &text)
    {
        const ncxcommon::debugctrl *d = dbg_;
        for (int off = 0; off + d->rb_line <= d->rb_size; off += d->rb_line) {
            const char *p = d->rb_pages[off / FMM_RING_PAGE] + off % FMM_RING_PAGE;
            if (std::string(p, strnlen(p, d->rb_line)).find(text) != std::string::npos) return true;
        }
        return false;
    }

    void celsius(int c) { monitor_->set_temperature_k(c + 273); }

    ncxcommon::debugctrl *dbg_ = nullptr;
    device_monitor *dm_ = nullptr;
    recorder rec_;
};
} // namespace devmon_test
