// The scheduler's data path on the model card: a test FTL drives nio reads,
// delayed writes and erases through the real scheduler, its threads and the
// card's engine and NAND array. 1, 2, 4 and 8 submitting threads; NAND
// timing zero (host CPU per operation) and realistic (how much of the
// parallelism the dies allow is reached).
//
//   bench_sch_nio [zero|realistic|both] [reads per thread count] [reads|writes|erases]
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data_ftl.h"
#include "plat/clock.h"

namespace
{
using namespace ncx_test;

double cpu_seconds()
{
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return (double)r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + (double)r.ru_stime.tv_sec +
           r.ru_stime.tv_usec / 1e6;
}

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Instructions of every thread of the process (the drive's and the card's
// included), through one counter per thread; unavailable on machines
// without the hardware counter.
class insn_counter
{
  public:
    bool start()
    {
        stop();
        DIR *d = opendir("/proc/self/task");
        if (!d) return false;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            perf_event_attr a{};
            a.type = PERF_TYPE_HARDWARE;
            a.size = sizeof(a);
            a.config = PERF_COUNT_HW_INSTRUCTIONS;
            a.exclude_kernel = 1;
            a.exclude_hv = 1;
            const int fd = (int)syscall(SYS_perf_event_open, &a, atoi(e->d_name), -1, -1, 0);
            if (fd < 0) {
                closedir(d);
                stop();
                return false;
            }
            fds_.push_back(fd);
        }
        closedir(d);
        return !fds_.empty();
    }
    // Instructions since start(), or -1.
    double read()
    {
        if (fds_.empty()) return -1;
        double n = 0;
        for (int fd : fds_) {
            u64 v = 0;
            if (::read(fd, &v, sizeof(v)) != (ssize_t)sizeof(v)) return -1;
            n += (double)v;
        }
        return n;
    }
    void stop()
    {
        for (int fd : fds_)
            close(fd);
        fds_.clear();
    }
    ~insn_counter() { stop(); }

  private:
    std::vector<int> fds_;
};

struct figures {
    double wall = 0, cpu = 0, insns = -1;
    u64 ops = 0, errors = 0;
    void print(const char *what, int threads) const
    {
        char ins[32] = "n/a";
        if (insns >= 0) snprintf(ins, sizeof(ins), "%.0f", insns / (double)ops);
        // Failures are the NAND's (e.g. a factory-bad block erased: BB).
        char err[32] = "";
        if (errors) snprintf(err, sizeof(err), "  %llu failed", (unsigned long long)errors);
        printf("%-22s threads %d  %9.0f ops/s  CPU %7.2f us/op  instructions/op %s%s\n", what,
               threads, ops / wall, cpu / (double)ops * 1e6, ins, err);
    }
};

struct measure {
    insn_counter ic;
    double t0, c0;
    measure() : t0(now_s()), c0(cpu_seconds()) { ic.start(); }
    figures done(u64 ops, u64 errors)
    {
        figures f;
        f.wall = now_s() - t0;
        f.cpu = cpu_seconds() - c0;
        f.insns = ic.read();
        f.ops = ops;
        f.errors = errors;
        return f;
    }
};

// Read region: write blocks 0 .. WBS-1 of erase block 0 of every DU.
constexpr u32 WBS = 4;

struct bench {
    std::unique_ptr<data_drive> drive;
    std::unique_ptr<data_ftl> ftl;
    u32 next_eb = 1;      // erase blocks used by the write rounds
    u32 erase_round = 0; // the erase rounds use blocks from 1000 on
    std::vector<u32> dus; // the DUs written and read

    bool up()
    {
        std::string why;
        drive = data_drive::up(&why);
        if (!drive) {
            fprintf(stderr, "bring-up failed: %s\n", why.c_str());
            return false;
        }
        ftl = std::make_unique<data_ftl>(drive->zone);
        for (u32 du = 0; du < ftl->dus(); du++)
            dus.push_back(du);
        for (u32 op : {NIO_READ, NIO_DW, NIO_ERASE})
            if (!data_ftl::can(op)) {
                fprintf(stderr, "the drive has no nio builder for operation %u\n", op);
                return false;
            }
        return true;
    }

    bool fill_read_region()
    {
        std::vector<u8> halves(ftl->wb() / 2);
        for (u32 du : dus) {
            if (ftl->erase(ftl->wb_off(du, 0, 0)).rc) return false;
            for (u32 w = 0; w < WBS; w++) {
                fill_pattern(halves.data(), halves.size(), du * 16 + w);
                if (ftl->dw_block(ftl->wb_off(du, 0, w), halves.data()).rc) return false;
            }
        }
        return true;
    }

    // Random 4 KiB reads, `depth` in flight per submitting thread (each nio
    // holds its chain and a bounce buffer of one write block).
    figures reads(int threads, u64 total, u32 depth)
    {
        struct slot {
            struct submitter *owner;
        };
        struct submitter {
            std::mutex mu;
            std::condition_variable cv;
            std::vector<nio *> free, all;
            std::vector<u8> dest;
            std::atomic<u64> done{0}, errors{0};
        };
        std::vector<std::unique_ptr<submitter>> subs;
        zone_desc *zone = drive->zone;
        const u64 stripe = ftl->stripe();
        for (int t = 0; t < threads; t++) {
            auto s = std::make_unique<submitter>();
            s->dest.resize(depth * stripe);
            for (u32 k = 0; k < depth; k++) {
                iorp rp{};
                rp.op = NIO_READ;
                rp.num_iounits = 1;
                rp.num_bufs = 1;
                rp.priv_sz = sizeof(slot);
                rp.flags = IORP_PRERESERVE;
                nio *io = nullptr;
                if (ndm_get_early_io(zone, &rp, &io)) {
                    fprintf(stderr, "no nio\n");
                    exit(1);
                }
                static_cast<slot *>(io->priv)->owner = s.get();
                io->iodescs[0] = {reinterpret_cast<u64>(&s->dest[k * stripe]), stripe};
                io->iounits[0].iodesc = io->iodescs;
                io->iounits[0].len = stripe;
                io->callback = [](nio *n, int result) {
                    submitter *o = static_cast<slot *>(n->priv)->owner;
                    if (result) o->errors++;
                    o->done++;
                    std::lock_guard<std::mutex> g(o->mu);
                    o->free.push_back(n);
                    o->cv.notify_one();
                };
                s->free.push_back(io);
                s->all.push_back(io);
            }
            subs.push_back(std::move(s));
        }
        const u64 per = total / threads;
        const u32 stripes = (u32)(ftl->wb() / stripe);
        measure m;
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
            ts.emplace_back([&, t] {
                submitter &s = *subs[t];
                std::mt19937_64 rng(t + 1);
                for (u64 i = 0; i < per; i++) {
                    nio *io;
                    {
                        std::unique_lock<std::mutex> g(s.mu);
                        s.cv.wait(g, [&] { return !s.free.empty(); });
                        io = s.free.back();
                        s.free.pop_back();
                    }
                    const u64 r = rng();
                    const u32 du = dus[r % dus.size()];
                    const u32 w = (u32)(r >> 16) % WBS;
                    const u32 st = (u32)(r >> 32) % stripes;
                    io->iounits[0].offset = ftl->wb_off(du, 0, w) + (u64)st * stripe;
                    if (ndm_submit_io(io, nullptr)) {
                        s.errors++;
                        s.done++;
                        std::lock_guard<std::mutex> g(s.mu);
                        s.free.push_back(io);
                    }
                }
                std::unique_lock<std::mutex> g(s.mu);
                s.cv.wait(g, [&] { return s.free.size() == s.all.size(); });
            });
        for (auto &t : ts)
            t.join();
        u64 ops = 0, errors = 0;
        for (auto &s : subs) {
            ops += s->done;
            errors += s->errors;
        }
        figures f = m.done(ops, errors);
        for (auto &s : subs)
            for (nio *io : s->all)
                ndm_put_early_io(io);
        return f;
    }

    // Sequential delayed writes: each thread fills write blocks of its own
    // DUs (start, one nio per 4 KiB stripe, commit), `wbs` per DU.
    figures writes(int threads, u32 wbs)
    {
        threads = std::min(threads, (int)dus.size());
        const u32 eb = next_eb++;
        for (u32 du : dus)
            ftl->erase(ftl->wb_off(du, eb, 0));
        std::atomic<u64> ops{0}, errors{0};
        measure m;
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
            ts.emplace_back([&, t] {
                data_ftl f(drive->zone);
                std::vector<u8> halves(f.wb() / 2);
                fill_pattern(halves.data(), halves.size(), t);
                // Thread t: DUs t, t + threads, ... (one writer per DU:
                // a column holds one open write at a time).
                for (u32 k = (u32)t; k < dus.size(); k += (u32)threads) {
                    const u32 du = dus[k], e = eb;
                    for (u32 w = 0; w < wbs; w++) {
                        if (f.dw_block(f.wb_off(du, e, w), halves.data()).rc) errors++;
                        ops += f.wb() / f.stripe();
                    }
                }
            });
        for (auto &t : ts)
            t.join();
        return m.done(ops, errors);
    }

    // Erases: 64 erase blocks of the DUs in use, shared out over the threads.
    figures erases(int threads)
    {
        const u32 base = 1000 + 64 * erase_round++;
        std::atomic<u64> ops{0}, errors{0};
        measure m;
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
            ts.emplace_back([&, t] {
                data_ftl f(drive->zone);
                for (u32 k = (u32)t; k < 64; k += (u32)threads) {
                    if (f.erase(f.wb_off(dus[k % dus.size()], base + k, 0)).rc) errors++;
                    ops++;
                }
            });
        for (auto &t : ts)
            t.join();
        return m.done(ops, errors);
    }
};

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "both";
    const u64 reads = argc > 2 ? strtoull(argv[2], nullptr, 0) : 40000;
    const std::string only = argc > 3 ? argv[3] : "";
    auto want = [&](const char *what) { return only.empty() || only == what; };
    plat::clock_set_mode(plat::clock_mode::real);
    bench b;
    if (!b.up()) return 1;
    printf("zone: %u DUs x %u columns, page %llu B, stripe %llu B, write block %llu B\n",
           b.ftl->dus(), b.ftl->cols(), (unsigned long long)b.ftl->page(),
           (unsigned long long)b.ftl->stripe(), (unsigned long long)b.ftl->wb());
    if (!b.fill_read_region()) {
        fprintf(stderr, "could not write the read region\n");
        return 1;
    }
    const int counts[] = {1, 2, 4, 8};
    if (mode == "zero" || mode == "both") {
        b.drive->nand->set_timing({});
        printf("-- NAND timing zero (target: host CPU per 4 KiB read below 5 us)\n");
        for (int t : counts) {
            if (!want("reads")) break;
            figures f = b.reads(t, reads, std::max(4, 32 / t));
            f.print("random 4 KiB read", t);
            printf("   %s\n", f.cpu / (double)f.ops * 1e6 < 5 ? "target met" : "target missed");
        }
        for (int t : counts)
            if (want("writes") && t <= (int)b.dus.size()) b.writes(t, 8).print("seq 4 KiB DW write", t);
        for (int t : counts)
            if (want("erases")) b.erases(t).print("erase", t);
    }
    if (mode == "realistic" || mode == "both") {
        const ncxcard::nand_timing tm = ncxcard::nand_timing::realistic();
        b.drive->nand->set_timing(tm);
        // Each column of a DU is its own die; a 4 KiB read keeps every die
        // of its DU busy for one array read plus its page's transfer.
        const u64 dies = (u64)b.dus.size() * b.ftl->cols();
        const double per_die_s =
            (double)tm.read_ns / 1e9 + (double)tm.transfer_ns_per_kib / 1e9 * b.ftl->page() / 1024.0;
        const double ceiling = (double)dies / b.ftl->cols() / per_die_s;
        printf("-- NAND timing realistic: %llu dies in use, read %.1f us + transfer per page: at "
               "most %.0f 4 KiB reads/s (target: 90 %%)\n",
               (unsigned long long)dies, per_die_s * 1e6, ceiling);
        for (int t : counts) {
            if (!want("reads")) break;
            figures f = b.reads(t, reads / 2, std::max(4, 32 / t));
            f.print("random 4 KiB read", t);
            const double rate = f.ops / f.wall;
            printf("   parallelism %.1f of %llu dies: %.0f %% of what the dies allow\n",
                   rate * b.ftl->cols() * per_die_s, (unsigned long long)dies,
                   100.0 * rate / ceiling);
        }
        for (int t : counts)
            if (want("writes") && t <= (int)b.dus.size()) b.writes(t, 4).print("seq 4 KiB DW write", t);
        for (int t : counts)
            if (want("erases")) b.erases(t).print("erase", t);
    }
    b.ftl.reset();
    b.drive.reset();
    return 0;
}
