// What the benchmarks that time CPU share: the clocks they read and the
// median over repeated runs (the machine is shared, so one run proves little).
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bench_cpu
{
inline uint64_t now_ns(clockid_t c)
{
    timespec ts;
    clock_gettime(c, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

inline uint64_t thread_cpu_ns() { return now_ns(CLOCK_THREAD_CPUTIME_ID); }

inline double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Wall and process CPU time of one run, each the median over the runs.
struct run_medians {
    double wall_ns = 0, cpu_ns = 0;
};

// Runs `op(run)` `runs` times (at least once).
template <class Op> run_medians timed_runs(int runs, Op &&op)
{
    std::vector<double> wall, cpu;
    for (int r = 0; r < std::max(runs, 1); r++) {
        const uint64_t w0 = now_ns(CLOCK_MONOTONIC), c0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
        op(r);
        cpu.push_back((double)(now_ns(CLOCK_PROCESS_CPUTIME_ID) - c0));
        wall.push_back((double)(now_ns(CLOCK_MONOTONIC) - w0));
    }
    return {median(wall), median(cpu)};
}
} // namespace bench_cpu
