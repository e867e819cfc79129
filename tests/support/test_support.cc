/*
 * Lets a test wait for, step and join its threads without hanging on simulated time. The real-time
 * poll in eventually carries comes_to_wait, parks and advance_with, while the two advance
 * functions move the platform clock and look at the predicate between steps. Clock mode, fault
 * points and parks are shared platform state, which manual_clock resets when it goes out of scope.
 */
#include "test_support.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ncx_test {
manual_clock::manual_clock(plat::clock_mode m) { plat::clock_set_mode(m); }

manual_clock::~manual_clock()
{
    plat::fault_clear();
    plat::release_parks();
    plat::clock_set_mode(plat::clock_mode::real);
}

bool eventually(const std::function<bool()> &pred, int real_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
    plat::idle_scope idle;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool comes_to_wait(const std::atomic<task_struct *> &t, int real_ms)
{
    return eventually(
        [&] {
            task_struct *k = t.load();
            return k && plat::task_sleeping(k);
        },
        real_ms);
}

void join_idle(std::thread &t)
{
    plat::idle_scope idle;
    t.join();
}

bool parks(const std::function<void()> &fn)
{
    // Threads parked earlier stay in the list, so only growth past this count shows that fn
    // parked.
    size_t before = plat::parked_threads().size();
    std::thread t(fn);
    bool parked = eventually([&] { return plat::parked_threads().size() > before; });
    plat::release_parks();
    join_idle(t);
    return parked;
}

bool advance_until(const std::function<bool()> &pred, u64 step_ticks, int max_steps)
{
    for (int i = 0; i < max_steps; i++) {
        if (pred())
            return true;
        plat::clock_advance_ticks(step_ticks);
        // Gives other threads up to about 2 ms of real time per step, 20 sleeps of 100 us.
        for (int spin = 0; spin < 20 && !pred(); spin++)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return pred();
}

bool advance_with(const std::atomic<task_struct *> &t, const std::function<bool()> &pred,
                  u64 step_ticks, int max_steps)
{
    for (int i = 0; i < max_steps; i++) {
        const bool seen = eventually([&] {
            task_struct *k = t.load();
            return pred() || (k && plat::clock_awaited_by(k));
        });
        if (!seen)
            return false;
        // The wait may have ended on the clock condition alone, so the predicate decides whether
        // another step is due.
        if (pred())
            return true;
        plat::clock_advance_ticks(step_ticks);
    }
    return pred();
}

int stress(int n)
{
    static const int scale = [] {
        const char *s = std::getenv("NCX_STRESS_SCALE");
        int v = s ? std::atoi(s) : 1;
        return v > 0 ? v : 1;
    }();
    // Multiplied in 64 bits and capped: 1000000 times 5000 gives INT_MAX instead of overflowing.
    return (int)std::min<long long>((long long)n * scale, INT_MAX);
}

void free_deleter::operator()(u8 *p) const
{
    free(p);
}

page_buf page_aligned(size_t n, u8 fill)
{
    // aligned_alloc wants a multiple of the alignment: 5000 bytes become 8192. Bytes past n stay
    // uninitialised.
    page_buf b(static_cast<u8 *>(aligned_alloc(4096, (n + 4095) & ~size_t{4095})));
    memset(b.get(), fill, n);
    return b;
}
} // namespace ncx_test
