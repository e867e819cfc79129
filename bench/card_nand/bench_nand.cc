// The NAND array model's own cost: time and CPU per page program and read at
// 1 and 8 threads (each on its own die), resident memory per GiB written,
// the erase of the written blocks and the close after it, and the cost of
// opening a full-size card.
//
//   bench_nand [MiB written per run, default 256] [folder for image files, default /tmp]
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "card/nand_array.h"

using namespace ncxcard;
namespace fs = std::filesystem;

namespace
{

// Steady clock, so changes of the system time do not disturb a measurement. Only differences
// between two calls mean anything.
double wall_ns()
{
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU time of all threads in the process, user and system together.
double cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// Only the system part of the process's CPU time, which shows how much of a phase went to the
// kernel.
double sys_ns()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_stime.tv_sec * 1e9 + ru.ru_stime.tv_usec * 1e3;
}

// Resident memory: anonymous and mapped-file pages.
void rss(double *anon, double *file)
{
    *anon = *file = 0;
    // If the file cannot be opened, both values stay 0 and the growth computed from them is 0 too.
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        unsigned long kb;
        if (sscanf(line, "RssAnon: %lu kB", &kb) == 1)
            *anon = kb * 1024.0;
        if (sscanf(line, "RssFile: %lu kB", &kb) == 1)
            *file = kb * 1024.0;
    }
    fclose(f);
}

// Totals in nanoseconds for one whole phase. The printing code divides them by the number of
// operations.
struct phase {
    double wall = 0, cpu = 0, sys = 0;
};

// Starts the threads, passes each its number, and joins them before taking the end times, so
// thread start-up is included. With several threads the CPU figures are sums over them, while wall
// is the time that passed.
template <class F> phase run(unsigned threads, F &&per_thread)
{
    double w0 = wall_ns(), c0 = cpu_ns(), s0 = sys_ns();
    std::vector<std::thread> th;
    for (unsigned t = 0; t < threads; t++)
        th.emplace_back([&, t] { per_thread(t); });
    for (auto &x : th)
        x.join();
    return {wall_ns() - w0, cpu_ns() - c0, sys_ns() - s0};
}

// Each thread works on the die with its own number, so threads must not exceed the 8 dies set
// here.
void bench(u32 sectors, unsigned threads, const std::string &dir, u64 mib)
{
    nand_geometry g;
    g.channels = 8, g.dies = 8, g.planes = 2, g.pages_per_block = 256;
    g.sectors_per_page = sectors;
    u64 pages = (mib << 20) / g.page_bytes();
    u64 per_thread = pages / threads;
    // Rounds up to whole blocks and adds two to spare: 10000 pages per thread need 40 blocks of
    // 256 pages, so 42 are made.
    g.blocks = (u32)((per_thread + g.pages_per_block - 1) / g.pages_per_block + 2);

    fs::path folder;
    if (!dir.empty()) {
        // The process id keeps concurrent runs apart, and the removal clears an old folder of the
        // same name. For the memory case folder stays empty, which later also skips the clean-up.
        folder = fs::path(dir) / ("ncx-bench-nand-" + std::to_string(getpid()));
        fs::remove_all(folder);
    }
    double a0, f0, a1, f1;
    // Returns freed heap to the system before the baseline is taken. Otherwise this run could
    // reuse memory of the previous one and its growth would look too small.
    malloc_trim(0);
    rss(&a0, &f0);
    std::string why;
    auto a = nand_array::open(g, folder.string(), nullptr, &why);
    if (!a) {
        fprintf(stderr, "bench_nand: %s\n", why.c_str());
        exit(1);
    }
    std::vector<u8> data(g.page_bytes());
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)i;

    // Page number i of a thread goes to block i / 256, page i % 256, so i = 300 is page 44 of
    // block 1. The reads below use the same mapping. data is shared, as the threads only read it.
    phase prog = run(threads, [&](unsigned t) {
        for (u64 i = 0; i < per_thread; i++)
            a->program(t, (u32)(i / g.pages_per_block), 1, (u32)(i % g.pages_per_block), data, 0);
    });
    rss(&a1, &f1);
    // Counted from per_thread, since dividing the pages among the threads can drop a remainder.
    double written = (double)per_thread * threads * g.page_bytes();
    double growth = (a1 - a0) + (f1 - f0);
    phase read = run(threads, [&](unsigned t) {
        std::vector<u8> buf(g.page_bytes());
        for (u64 i = 0; i < per_thread; i++)
            a->read(t, (u32)(i / g.pages_per_block), 1, (u32)(i % g.pages_per_block), buf, 0);
    });
    // Second pass: what a read costs once the pages are mapped in.
    phase reread = run(threads, [&](unsigned t) {
        std::vector<u8> buf(g.page_bytes());
        for (u64 i = 0; i < per_thread; i++)
            a->read(t, (u32)(i / g.pages_per_block), 1, (u32)(i % g.pages_per_block), buf, 0);
    });
    // The pages read last again: in an image folder, what its cache holds
    // (half of each die's share of it).
    const u64 recent = std::min<u64>(per_thread, nand_cache_default / g.dies / g.page_bytes() / 2);
    phase hot = run(threads, [&](unsigned t) {
        std::vector<u8> buf(g.page_bytes());
        for (u64 i = per_thread - recent; i < per_thread; i++)
            a->read(t, (u32)(i / g.pages_per_block), 1, (u32)(i % g.pages_per_block), buf, 0);
    });
    // The reads fill an image's cache too: the larger growth counts.
    {
        double a2, f2;
        rss(&a2, &f2);
        growth = std::max(growth, (a2 - a0) + (f2 - f0));
    }
    // Every written block erased, the pages still mapped from the reads;
    // the close gives back what the erases left to it.
    u32 blocks = (u32)((per_thread + g.pages_per_block - 1) / g.pages_per_block);
    phase erase = run(threads, [&](unsigned t) {
        for (u32 b = 0; b < blocks; b++)
            a->erase(t, b, 1, 0);
    });
    nand_counters c = a->counters();
    // Checks that the work really happened before its cost is printed: one program per page, two
    // full read passes plus the recent pages, and one erase per block and thread. A mismatch only
    // warns.
    if (c.programs != per_thread * threads ||
        c.bytes_read != (2 * per_thread + recent) * threads * g.page_bytes() ||
        c.erases != (u64)blocks * threads)
        fprintf(stderr, "bench_nand: operations went wrong\n");
    double n = (double)per_thread * threads, nb = (double)blocks * threads;
    printf("%-6s %5u B page %u thr | program %6.0f ns %6.0f cpu (%6.0f sys) | read %6.0f ns %6.0f cpu (%6.0f sys) |"
           " reread %6.0f ns %6.0f cpu (%6.0f sys) | RSS +%.3f GiB per GiB written\n",
           dir.empty() ? "memory" : "file", g.page_bytes(), threads, prog.wall / n, prog.cpu / n,
           prog.sys / n, read.wall / n, read.cpu / n, read.sys / n, reread.wall / n,
           reread.cpu / n, reread.sys / n, growth / written);
    const double nh = (double)recent * threads;
    printf("%-6s %5u B page %u thr | read of the last %.0f MiB read %6.0f ns %6.0f cpu (%6.0f sys) | "
           "RSS +%.0f MiB for %.0f MiB written\n",
           dir.empty() ? "memory" : "file", g.page_bytes(), threads, nh * g.page_bytes() / 1048576,
           hot.wall / nh, hot.cpu / nh, hot.sys / nh, growth / 1048576, written / 1048576);
    // The close is timed by destroying the array, so the counters are read before it and the
    // folder is removed after it.
    phase close = run(1, [&](unsigned) { a.reset(); });
    printf("%-6s %5u B page %u thr | erase of a written block %8.0f ns %8.0f cpu (%8.0f sys), close %.1f ms cpu\n",
           dir.empty() ? "memory" : "file", g.page_bytes(), threads, erase.wall / nb, erase.cpu / nb,
           erase.sys / nb, close.cpu / 1e6);
    if (!folder.empty())
        fs::remove_all(folder);
}

void full_size(const std::string &dir)
{
    nand_geometry g;
    g.channels = 16, g.dies = 48, g.planes = 2, g.blocks = 4096, g.pages_per_block = 256;
    g.sectors_per_page = 32;
    fs::path folder = dir.empty() ? fs::path() : fs::path(dir) / ("ncx-bench-nand-full-" + std::to_string(getpid()));
    // With a folder, the array of the first round is destroyed at the end of the loop body, so the
    // second round opens the image it left. In memory there is nothing to reopen, and the break
    // ends the loop after one round.
    for (int round = 0; round < 2; round++) {
        double a0, f0, a1, f1;
        rss(&a0, &f0);
        double w0 = wall_ns();
        std::string why;
        // The callback returns true for blocks 5, 1002, 1999, 2996 and 3993 of each die.
        auto a = nand_array::open(g, folder.string(), [](u32, u32 b) { return b % 997 == 5; }, &why);
        double w1 = wall_ns();
        rss(&a1, &f1);
        if (!a) {
            fprintf(stderr, "bench_nand: %s\n", why.c_str());
            exit(1);
        }
        printf("full size (%.0f GB) %s %s: %.0f us, RSS +%.1f MiB\n",
               48.0 * 4096 * 256 * g.page_bytes() / 1e9, dir.empty() ? "memory" : "file",
               round ? "reopen" : "create", (w1 - w0) / 1e3, ((a1 - a0) + (f1 - f0)) / 1048576);
        if (!dir.empty())
            continue;
        // 1 GiB written over every die, a few blocks each.
        std::vector<u8> data(g.page_bytes(), 0x5a);
        u64 pages = (1ull << 30) / g.page_bytes();
        for (u64 i = 0; i < pages; i++) {
            // Pages go round the dies, and each die fills every seventh block: i = 12300 gives die
            // 12, n = 256, and so block 7, page 0.
            u32 die = (u32)(i % g.dies);
            u64 n = i / g.dies;
            a->program(die, (u32)(n / g.pages_per_block * 7), 1, (u32)(n % g.pages_per_block), data, 0);
        }
        // a0 and f0 date from before the open, so this growth includes the cost of opening the
        // array.
        rss(&a1, &f1);
        printf("full size memory, %.2f GiB written over %u dies: RSS +%.3f GiB per GiB written\n",
               pages * (double)g.page_bytes() / (1 << 30), g.dies,
               ((a1 - a0) + (f1 - f0)) / (pages * (double)g.page_bytes()));
        break;
    }
    if (!folder.empty())
        fs::remove_all(folder);
}

} // namespace

int main(int argc, char **argv)
{
    u64 mib = argc > 1 ? strtoull(argv[1], nullptr, 0) : 256;
    std::string dir = argc > 2 ? argv[2] : "/tmp";
    full_size("");
    full_size(dir);
    // Eight runs: memory first, then the folder, each with both page sizes at 1 and 8 threads.
    for (const std::string &d : {std::string(), dir})
        for (u32 sectors : {8u, 32u})
            for (unsigned threads : {1u, 8u})
                bench(sectors, threads, d, mib);
    return 0;
}
