// Host parity throughput: RAID15 and RAID55 parity of 64 KiB rows (16
// columns of 4 KiB) and the two-stage RAID55 parity of a delayed-write
// buffer, in GB/s of data read, beside memcpy over the same bytes. Rows
// either stay in the cache (one row again and again) or stream through a
// region far larger than it.
//   bench_raid_parity [MiB streamed] [runs]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_cpu.h"
#include "ftl_parity.h"

using namespace ncxv3;

namespace
{
constexpr u32 UNIT = 4096, COLS = 16, ROW = UNIT * COLS;

struct region {
    u8 *p;
    size_t n;
    explicit region(size_t bytes) : n(bytes)
    {
        p = static_cast<u8 *>(aligned_alloc(64, bytes));
        for (size_t i = 0; i < bytes; i++)
            p[i] = (u8)(i * 131 + (i >> 12));
    }
    ~region() { free(p); }
};

double gbps(double bytes, double ns) { return ns > 0 ? bytes / ns : 0; }

// Wall time of one pass of `op`, the median of the runs.
template <class Op> double per_pass_ns(int runs, Op &&op)
{
    return bench_cpu::timed_runs(runs, [&](int) { op(); }).wall_ns;
}
} // namespace

int main(int argc, char **argv)
{
    const size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 0) : 256;
    const int runs = argc > 2 ? atoi(argv[2]) : 5;
    const size_t rows = mib * 1024 * 1024 / ROW;
    region src(rows * ROW), dst(rows * ROW);
    std::vector<u8> par_mem(2 * UNIT * rows + 16);
    u8 *par = reinterpret_cast<u8 *>(((uintptr_t)par_mem.data() + 15) & ~(uintptr_t)15);
    raid5_work_bufs *wb = raid_5_init();
    if (!wb) {
        fprintf(stderr, "no work buffers\n");
        return 1;
    }
    raid_geometry geo{UNIT, COLS, 0, {0, 0}};
    std::vector<iodesc> desc(rows);
    std::vector<iounit> iou(rows);
    for (size_t r = 0; r < rows; r++) {
        desc[r] = {(u64)(uintptr_t)(src.p + r * ROW), ROW};
        iou[r] = iounit{};
        iou[r].iodesc = &desc[r];
        iou[r].len = ROW;
    }
    printf("rows of %u x %u bytes; %zu MiB streamed; median of %d runs\n", COLS, UNIT, mib, runs);
    printf("%-28s %10s %10s\n", "", "cached", "streamed");

    auto line = [&](const char *name, auto &&one_row, size_t bytes_per_row) {
        const size_t hot = std::max<size_t>(1, 256 * 1024 * 1024 / ROW / 16);
        const double c = per_pass_ns(runs, [&] {
            for (size_t i = 0; i < hot; i++)
                one_row(0);
        });
        const double s = per_pass_ns(runs, [&] {
            for (size_t r = 0; r < rows; r++)
                one_row(r);
        });
        printf("%-28s %7.2f GB/s %7.2f GB/s\n", name, gbps((double)hot * bytes_per_row, c),
               gbps((double)rows * bytes_per_row, s));
    };
    line("memcpy (bandwidth)",
         [&](size_t r) { memcpy(dst.p + r * ROW, src.p + r * ROW, ROW); }, ROW);
    line("RAID15 parity of a row",
         [&](size_t r) { raid_15_gen_parity_from_iou(&geo, &iou[r], wb, par + 2 * UNIT * r, 0); },
         ROW);
    line("RAID55 parity of a row",
         [&](size_t r) { raid_55_gen_parity_from_iou(&geo, &iou[r], wb, par + 2 * UNIT * r, 0); },
         ROW);
    // A delayed-write buffer of a row: 8 first-stage cells of 4 KiB over
    // two sources each, then one output over four of them.
    raid55_cell cells[9];
    for (u32 k = 0; k < 9; k++)
        cells[k] = {(u32)(ROW - 9 * 2048 + k * 2048), k * 2 * 4096};
    raid55_parity_table t{2, 9, 1, 4, 2048, 12, 2, cells};
    line("RAID55 two-stage, 64 KiB",
         [&](size_t r) { raid_55_gen_parity(&t, wb, dst.p + r * ROW, 0); },
         // first stage 8 x 2 x 2048 bytes, second the even words of 4 cells
         (size_t)8 * 2 * 2048 + 4 * 1024);
    raid_5_fini(wb);
    return 0;
}
