// Helpers shared by every test binary.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "plat/kernel.h"

// A death test re-runs the binary up to the dying statement, set-up and
// all, once per statement; ThreadSanitizer has nothing to add to a statement
// that only panics, so its run leaves such cases to the default and
// AddressSanitizer builds. First line of the case.
#if defined(__SANITIZE_THREAD__)
#define NCX_DEATH_TEST_NOT_UNDER_TSAN() GTEST_SKIP() << "death test: run in the other builds"
#else
#define NCX_DEATH_TEST_NOT_UNDER_TSAN() static_cast<void>(0)
#endif

// A loop that repeats on the test's own thread what other cases already run
// once under ThreadSanitizer (a cut at every sampled program of a format)
// finds no race the first pass did not: the default and AddressSanitizer
// builds run it. First line of the case.
#if defined(__SANITIZE_THREAD__)
#define NCX_STRESS_NOT_UNDER_TSAN() GTEST_SKIP() << "single-threaded stress: run in the other builds"
#else
#define NCX_STRESS_NOT_UNDER_TSAN() static_cast<void>(0)
#endif

// A long workload whose threads the suites already run under
// ThreadSanitizer with the same code paths (the log's collapse, the map's
// GC, the collector) costs there many times the default build's minutes,
// past the time-out on two cores: the default and AddressSanitizer builds
// run it. First line of the case.
#if defined(__SANITIZE_THREAD__)
#define NCX_SOAK_NOT_UNDER_TSAN() GTEST_SKIP() << "long workload: run in the other builds"
#else
#define NCX_SOAK_NOT_UNDER_TSAN() static_cast<void>(0)
#endif

namespace plat {
// A platform test control only tests call (defined with the tasks): whether
// the task is asleep in a platform wait at this instant.
bool task_sleeping(task_struct *t);
} // namespace plat

namespace ncx_test {
// Puts the platform clock in manual mode (or virtual-time mode) for the life
// of the object and clears armed fault points and parks afterwards.
class manual_clock {
  public:
    explicit manual_clock(plat::clock_mode m = plat::clock_mode::manual);
    ~manual_clock();
    void advance_ticks(u64 t) { plat::clock_advance_ticks(t); }
    void advance_ms(u64 ms) { plat::clock_advance_ms(ms); }
};
// Virtual time: the clock jumps to the next deadline whenever every platform
// thread sleeps, so code that polls with msleep runs at full speed.
class virtual_clock : public manual_clock {
  public:
    virtual_clock() : manual_clock(plat::clock_mode::virtual_time) {}
};

// Polls `pred` in real time until it holds or `real_ms` pass; for effects of
// other threads, never for simulated time-outs. The polling thread counts as
// asleep for virtual time.
bool eventually(const std::function<bool()> &pred, int real_ms = 5000);

// Polls until the thread whose task `t` names (stored by that thread) is
// asleep in a platform wait: what a test checks about a waiter, it checks
// then, rather than after a real-time sleep that a loaded machine outlasts.
bool comes_to_wait(const std::atomic<task_struct *> &t, int real_ms = 5000);

// Joins a thread while counting as asleep for virtual time (a plain join
// holds the clock still, since this thread is running as far as it knows).
void join_idle(std::thread &t);

// Runs `fn` in a thread that is expected to park (a frozen card); returns
// whether the park was seen, after releasing it and joining.
bool parks(const std::function<void()> &fn);

// Advances the manual clock in steps of `step_ticks` until `pred` holds
// (at most `max_steps` steps), giving other threads time to react per step.
bool advance_until(const std::function<bool()> &pred, u64 step_ticks, int max_steps = 1000);

// advance_until in step with the thread whose task `t` names (stored by that
// thread): each step waits until that thread has seen the clock as it stands
// (plat::clock_awaited_by), so a thread the host runs late does not meet a
// jump of several steps. A spin on the cycle counter sees every step; a
// step may fall between a look and the timed sleep after it, so a thread
// that looks between sleeps may see two steps at once, never more. The
// thread's task ends with it: `pred` holds before the thread ends.
bool advance_with(const std::atomic<task_struct *> &t, const std::function<bool()> &pred,
                  u64 step_ticks, int max_steps = 1000);

// Sizes a stress loop: `n` (what CI runs) times NCX_STRESS_SCALE from the
// environment (a whole number, default 1), for longer runs by hand.
int stress(int n);

// A buffer the card reads or writes: DMA wants whole pages. The first `n`
// bytes hold `fill`.
struct free_deleter {
    void operator()(u8 *p) const;
};
using page_buf = std::unique_ptr<u8, free_deleter>;
page_buf page_aligned(size_t n, u8 fill);
} // namespace ncx_test
