// The scheduler's data path on the model card: a test FTL drives nio reads,
// delayed writes and erases through the real scheduler, its threads and the
// card's engine and NAND array. 1, 2, 4 and 8 submitting threads, and for
// writes one thread at depths 1 to 32 as well; NAND
// timing zero (host CPU per operation) and realistic (how much of the
// parallelism the dies allow is reached).
//
//   bench_sch_nio [zero|realistic|both] [reads per configuration] [reads|writes|erases]
//                 [runs per configuration] [SxD: only S submitters at depth D]
#include <linux/futex.h>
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

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) (void)(name)
#endif

#include "bench_cpu.h"
#include "data_ftl.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "sb_mgmt.h"
#include "sch_services.h"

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

// Times the process's threads went to sleep (voluntary context switches):
// the wake-ups, whatever each one costs on the machine at hand.
u64 sleeps()
{
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return (u64)r.ru_nvcsw;
}

using bench_cpu::thread_cpu_ns;

// A submitter sleeps on its bell word with the system call alone: the
// library's wait first spins with yields, which would count as its CPU.
long futex(std::atomic<u32> *w, int op, u32 val)
{
    return syscall(SYS_futex, reinterpret_cast<u32 *>(w), op, val, nullptr, nullptr, 0);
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
    u64 ops = 0, errors = 0, sleeps = 0;
    void print(const char *what, int threads) const
    {
        char ins[32] = "n/a";
        if (insns >= 0) snprintf(ins, sizeof(ins), "%.0f", insns / (double)ops);
        // Failures are the NAND's (e.g. a factory-bad block erased: BB).
        char err[32] = "";
        if (errors) snprintf(err, sizeof(err), "  %llu failed", (unsigned long long)errors);
        printf("%-26s threads %d  %9.0f ops/s  CPU %7.2f us/op  instructions/op %s%s\n", what,
               threads, ops / wall, cpu / (double)ops * 1e6, ins, err);
    }
};

// A read configuration's figures: the process CPU, what the submitters
// and the card model took of it (the rest is the drive's threads and the
// interrupt thread), and how much each wake-up carried.
struct read_figures {
    figures all;
    double submitter_us = 0, card_us = 0;
    double per_submitter_wake = 0, per_msi = 0, per_engine_wake = 0;
    u64 interrupts = 0;
    u64 pass_hist[SB_PASS_BUCKETS] = {};
    double cpu_us() const { return all.cpu / (double)all.ops * 1e6; }
};

struct measure {
    insn_counter ic;
    double t0, c0;
    u64 s0;
    measure() : t0(now_s()), c0(cpu_seconds()), s0(sleeps()) { ic.start(); }
    figures done(u64 ops, u64 errors)
    {
        figures f;
        f.wall = now_s() - t0;
        f.cpu = cpu_seconds() - c0;
        f.sleeps = sleeps() - s0;
        f.insns = ic.read();
        f.ops = ops;
        f.errors = errors;
        return f;
    }
};

// A write depth's figures: the process CPU, what the submitting thread
// and the card model took of it, and how busy the programs kept the dies
// in use (negative under zero timing).
struct write_figures {
    figures all;
    double submitter_us = 0, card_us = 0;
    double die_busy = -1;        // over every die of the DUs in use
    u32 dies = 0, open_dies = 0; // in use; under the blocks open at once
    double cpu_us() const { return all.cpu / (double)all.ops * 1e6; }
};

// Read region: write blocks 0 .. WBS-1 of erase block 0 of every DU.
constexpr u32 WBS = 4;

struct bench {
    std::unique_ptr<data_drive> drive;
    std::unique_ptr<data_ftl> ftl;
    u32 next_eb = 1;               // erase blocks used by the write rounds
    u32 erase_round = 0;           // the erase rounds use blocks from 1000 on
    ncxcard::nand_timing timing{}; // what the card's NAND runs at now
    std::vector<u32> dus;          // the DUs written and read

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

    // The read region is written and read through a context of a type the
    // write-back cache does not keep (stable data, as a disk's reads find
    // most of it): the reads go to the card.
    static constexpr u8 READ_TYPE = 0xB3;

    bool fill_read_region()
    {
        ftl->set_euc_type(READ_TYPE);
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

    // Random 4 KiB reads as a disk sees them: each submitter keeps `depth`
    // reads in flight, each a nio that reads into the submitter's own DMA
    // buffer (no bounce buffer: the drive has 96) and takes its chain at
    // submission, so the pool's 512 superbuffers of the FTL's class bound
    // what is in flight. A submitter takes whatever completed when it
    // wakes, submits that many again and sleeps only when nothing did.
    struct submitter;
    struct slot {
        submitter *owner;
        nio *next;
        nio_dma_buf buf; // the read's 4 KiB in the submitter's DMA buffer
    };
    struct submitter {
        alignas(64) std::atomic<nio *> done{nullptr}; // completed, not yet taken
        std::atomic<u32> bell{0};
        std::atomic<bool> sleeping{false};
        alignas(64) std::atomic<u64> errors{0};
        std::vector<nio *> all;
        ndm_pci_map map{};
        u64 completed = 0, wakes = 0, taken_after_wake = 0;
        u64 cpu_ns = 0;
    };
    static void read_done(nio *n, int result)
    {
        slot *sl = static_cast<slot *>(n->priv);
        submitter *o = sl->owner;
        if (result && o->errors.fetch_add(1, std::memory_order_relaxed) == 0)
            fprintf(stderr, "read failed: %d (worst block status %u)\n", result, n->worst_status);
        nio *top = o->done.load(std::memory_order_relaxed);
        do
            sl->next = top;
        while (!o->done.compare_exchange_weak(top, n, std::memory_order_seq_cst));
        // Only the completion that finds the submitter asleep and takes the
        // mark wakes it: the rest of the pass would each make a system call
        // for a thread already woken.
        if (o->sleeping.load(std::memory_order_seq_cst) &&
            o->sleeping.exchange(false, std::memory_order_seq_cst)) {
            o->bell.fetch_add(1, std::memory_order_seq_cst);
            futex(&o->bell, FUTEX_WAKE_PRIVATE, 1);
        }
    }

    read_figures reads(int threads, u64 total, u32 depth)
    {
        std::vector<std::unique_ptr<submitter>> subs;
        zone_desc *zone = drive->zone;
        const u64 stripe = ftl->stripe();
        for (int t = 0; t < threads; t++) {
            auto s = std::make_unique<submitter>();
            if (ndm_alloc_pci_map(zone, (u32)(depth * stripe), &s->map)) {
                fprintf(stderr, "no DMA buffer\n");
                exit(1);
            }
            for (u32 k = 0; k < depth; k++) {
                iorp rp{};
                rp.op = NIO_READ;
                rp.num_iounits = 1;
                rp.num_bufs = 1;
                rp.priv_sz = sizeof(slot);
                nio *io = nullptr;
                if (ndm_get_early_io(zone, &rp, &io)) {
                    fprintf(stderr, "no nio\n");
                    exit(1);
                }
                slot *sl = static_cast<slot *>(io->priv);
                sl->owner = s.get();
                sl->buf = {reinterpret_cast<u64>(s->map.host) + k * stripe,
                           s->map.bus + k * stripe};
                io->dma_buf = &sl->buf;
                io->iodescs[0] = {sl->buf.host, stripe};
                io->iounits[0].iodesc = io->iodescs;
                io->iounits[0].len = stripe;
                io->iounits[0].flags = IOU_F_CALLER_DMA;
                io->euc_type = READ_TYPE;
                io->callback = read_done;
                s->all.push_back(io);
            }
            subs.push_back(std::move(s));
        }
        const u64 per = std::max<u64>(total / threads, depth);
        const u32 stripes = (u32)(ftl->wb() / stripe);
        common_sb *pool = drive->dev->sb_pool;
        u64 hist0[SB_PASS_BUCKETS];
        for (u32 k = 0; k < SB_PASS_BUCKETS; k++)
            hist0[k] = __atomic_load_n(&pool->pass_hist[k], __ATOMIC_RELAXED);
        const ncxcard::gen3_engine_counters e0 = drive->engine->counters();
        const u64 intr0 = __atomic_load_n(&pool->intr_count, __ATOMIC_RELAXED);
        // Under callgrind, one profile per configuration: instructions per
        // read where no hardware counter opens.
        CALLGRIND_ZERO_STATS;
        const u64 log0 = plat::log_next_seq();
        measure m;
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
            ts.emplace_back([&, t] {
                submitter &s = *subs[t];
                const u64 c0 = thread_cpu_ns();
                std::mt19937_64 rng(t + 1);
                u64 sent = 0;
                auto send = [&](nio *io) {
                    const u64 r = rng();
                    const u32 du = dus[r % dus.size()];
                    const u32 w = (u32)(r >> 16) % WBS;
                    const u32 st = (u32)(r >> 32) % stripes;
                    io->iounits[0].offset = ftl->wb_off(du, 0, w) + (u64)st * stripe;
                    sent++;
                    if (ndm_submit_io(io, nullptr)) {
                        fprintf(stderr, "submission refused\n");
                        exit(1);
                    }
                };
                for (nio *io : s.all)
                    if (sent < per) send(io);
                bool woke = false;
                while (s.completed < per) {
                    nio *list = s.done.exchange(nullptr, std::memory_order_seq_cst);
                    if (!list) {
                        const u32 b = s.bell.load(std::memory_order_seq_cst);
                        s.sleeping.store(true, std::memory_order_seq_cst);
                        if (!s.done.load(std::memory_order_seq_cst))
                            futex(&s.bell, FUTEX_WAIT_PRIVATE, b);
                        s.sleeping.store(false, std::memory_order_relaxed);
                        s.wakes++;
                        woke = true;
                        continue;
                    }
                    u64 n = 0;
                    while (list) {
                        nio *io = list;
                        list = static_cast<slot *>(io->priv)->next;
                        n++;
                        s.completed++;
                        if (sent < per) send(io);
                    }
                    if (woke) s.taken_after_wake += n;
                    woke = false;
                }
                s.cpu_ns = thread_cpu_ns() - c0;
            });
        for (auto &t : ts)
            t.join();
        char name[32];
        snprintf(name, sizeof(name), "%dx%u", threads, depth);
        CALLGRIND_DUMP_STATS_AT(name);
        read_figures f;
        u64 ops = 0, errors = 0, sub_ns = 0, wakes = 0, after = 0;
        for (auto &s : subs) {
            ops += s->completed;
            errors += s->errors;
            sub_ns += s->cpu_ns;
            wakes += s->wakes;
            after += s->taken_after_wake;
        }
        f.all = m.done(ops, errors);
        // Why reads failed: the drive's CRITICAL line says, and where the
        // card stood.
        if (errors) {
            for (const plat::log_line &l : plat::log_lines(log0))
                if (l.text.find("CRITICAL") != std::string::npos)
                    fprintf(stderr, "%s", l.text.c_str());
            const ncxcard::gen3_engine_counters c = drive->engine->counters();
            fprintf(stderr,
                    "card: doorbells %llu (dropped %llu), superbuffers %llu, ring stalls %llu, "
                    "model errors %llu, interrupts %llu; drive: pending %d, ring head %u\n",
                    (unsigned long long)c.doorbells, (unsigned long long)c.doorbells_dropped,
                    (unsigned long long)c.superbuffers, (unsigned long long)c.ring_stalls,
                    (unsigned long long)c.model_errors, (unsigned long long)c.interrupts,
                    atomic_read(&pool->pending), (unsigned)pool->respq_head);
        }
        const ncxcard::gen3_engine_counters e1 = drive->engine->counters();
        f.submitter_us = sub_ns / 1e3 / (double)ops;
        f.card_us = (double)(e1.cpu_ns - e0.cpu_ns) / 1e3 / (double)ops;
        f.per_submitter_wake = wakes ? (double)after / (double)wakes : 0;
        f.per_msi = (double)ops / (double)std::max<u64>(1, e1.interrupts - e0.interrupts);
        f.per_engine_wake = (double)(e1.doorbells - e0.doorbells) /
                            (double)std::max<u64>(1, e1.wakeups - e0.wakeups);
        f.interrupts = __atomic_load_n(&pool->intr_count, __ATOMIC_RELAXED) - intr0;
        for (u32 k = 0; k < SB_PASS_BUCKETS; k++)
            f.pass_hist[k] = __atomic_load_n(&pool->pass_hist[k], __ATOMIC_RELAXED) - hist0[k];
        for (auto &s : subs) {
            for (nio *io : s->all)
                ndm_put_early_io(io);
            ndm_free_pci_unmap(zone, 0, &s->map);
        }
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

    // Sequential delayed writes from one thread at queue depth `depth`: the
    // write blocks of ceil(depth / stripes per block) DUs are open at once
    // (one per DU), their stripes submitted in turn without waiting and
    // collected whenever `depth` are in flight; starts and commits go out
    // for all open blocks together. `wbs` write blocks per DU. The test
    // FTL keeps each nio with its chain until it collects them, so a depth
    // of 128 holds more chains than the superbuffer pool has: the sweep
    // stops at 32.
    write_figures writes_qd(u32 depth, u32 wbs)
    {
        const u32 eb = next_eb++;
        for (u32 du : dus)
            ftl->erase(ftl->wb_off(du, eb, 0));
        data_ftl &f = *ftl;
        const u64 stripes = f.wb() / f.stripe();
        const u32 lanes =
            (u32)std::min<u64>(dus.size(), std::max<u64>(1, (depth + stripes - 1) / stripes));
        std::vector<u8> halves(f.wb() / 2);
        fill_pattern(halves.data(), halves.size(), depth);
        u64 ops = 0, errors = 0;
        auto collect = [&] {
            if (f.wait_queued()) errors++;
        };
        const ncxcard::gen3_engine_counters e0 = drive->engine->counters();
        const u64 programs0 = drive->nand->counters().programs;
        const u64 c0 = thread_cpu_ns();
        measure m;
        f.queue(true);
        for (u32 w = 0; w < wbs; w++)
            for (u32 k0 = 0; k0 < dus.size(); k0 += lanes) {
                const u32 k1 = std::min<u32>((u32)dus.size(), k0 + lanes);
                for (u32 k = k0; k < k1; k++)
                    if (f.dw_start(f.wb_off(dus[k], eb, w)).rc) errors++;
                collect();
                u32 inflight = 0;
                for (u64 o = 0; o < f.wb(); o += f.stripe())
                    for (u32 k = k0; k < k1; k++) {
                        if (f.dw_write(f.wb_off(dus[k], eb, w) + o, halves.data() + o / 2,
                                       f.stripe())
                                .rc)
                            errors++;
                        ops++;
                        if (++inflight == depth) collect(), inflight = 0;
                    }
                collect();
                for (u32 k = k0; k < k1; k++)
                    if (f.dw_commit(f.wb_off(dus[k], eb, w)).rc) errors++;
                collect();
            }
        f.queue(false);
        write_figures r;
        r.all = m.done(ops, errors);
        r.submitter_us = (double)(thread_cpu_ns() - c0) / 1e3 / (double)ops;
        r.card_us = (double)(drive->engine->counters().cpu_ns - e0.cpu_ns) / 1e3 / (double)ops;
        if (timing.program_ns) {
            // Programs are counted per plane; a die programs its planes at once.
            const ncxcard::nand_geometry &g = drive->nand->geometry();
            const double ops_per_die = (double)(drive->nand->counters().programs - programs0) /
                                       g.planes / ((double)dus.size() * f.cols());
            r.die_busy = ops_per_die * (double)timing.program_ns / 1e9 / r.all.wall;
            r.dies = (u32)dus.size() * f.cols();
            r.open_dies = lanes * f.cols();
        }
        return r;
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

namespace
{
const char *const hist_names[SB_PASS_BUCKETS] = {"1",     "2-3",   "4-7",    "8-15",
                                                 "16-31", "32-63", "64-127", "128+"};

void print_read(const read_figures &f, int threads, u32 depth);

// The FTL class's superbuffers: reads in flight beyond them wait at submission.
constexpr u32 POOL_SUPERBUFFERS = 512;

// Reads per second of `n` reads kept in flight, each on one of `units` DUs
// drawn at random (its dies busy `service_s`), each also spending `outside_s`
// outside the dies (host, engine, wake-ups): the closed queueing network's
// mean-value analysis. With no time outside, the DUs are busy n / (n +
// units - 1) of the time: a depth too small for the DUs leaves some idle.
double closed_rate(u32 n, u32 units, double service_s, double outside_s)
{
    double queue = 0, rate = 0; // reads at one DU, reads per second
    for (u32 k = 1; k <= n; k++) {
        const double at_du = service_s * (1 + queue);
        rate = k / (outside_s + at_du);
        queue = rate * at_du / units;
    }
    return rate;
}

// The time outside the dies per read that gives `rate` (bisection).
double outside_dies_s(u32 n, u32 units, double service_s, double rate)
{
    double lo = 0, hi = 1;
    if (closed_rate(n, units, service_s, 0) <= rate) return 0;
    for (int k = 0; k < 60; k++) {
        const double mid = (lo + hi) / 2;
        (closed_rate(n, units, service_s, mid) > rate ? lo : hi) = mid;
    }
    return lo;
}

// Runs one configuration `runs` times and prints the run with the median
// CPU per read.
void read_line(bench &b, int threads, u32 depth, u64 total, int runs)
{
    std::vector<read_figures> rs;
    for (int r = 0; r < runs; r++)
        rs.push_back(b.reads(threads, total, depth));
    std::sort(rs.begin(), rs.end(),
              [](const read_figures &a, const read_figures &c) { return a.cpu_us() < c.cpu_us(); });
    print_read(rs[rs.size() / 2], threads, depth);
}

// One thread's writes at a depth, `runs` times: the run with the median CPU
// per write, split as a read line is, and under realistic timing how busy
// the programs kept the dies.
void write_qd_line(bench &b, u32 depth, u32 wbs, int runs)
{
    std::vector<write_figures> rs;
    for (int r = 0; r < runs; r++)
        rs.push_back(b.writes_qd(depth, wbs));
    std::sort(rs.begin(), rs.end(), [](const write_figures &a, const write_figures &c) {
        return a.cpu_us() < c.cpu_us();
    });
    const write_figures &f = rs[rs.size() / 2];
    char busy[96] = "";
    if (f.die_busy >= 0)
        snprintf(busy, sizeof(busy), "  programming: %.1f %% of %u dies, %.1f %% of the %u open",
                 100 * f.die_busy, f.dies, 100 * f.die_busy * f.dies / f.open_dies, f.open_dies);
    printf("DW write QD %3u  %8.0f writes/s  CPU %6.2f us/write (submitter %5.2f, card %5.2f, "
           "drive and interrupt %5.2f)  sleeps/write %.2f%s%s\n",
           depth, f.all.ops / f.all.wall, f.cpu_us(), f.submitter_us, f.card_us,
           f.cpu_us() - f.submitter_us - f.card_us, (double)f.all.sleeps / (double)f.all.ops, busy,
           f.all.errors ? "  ERRORS" : "");
}

// A read configuration's line and what each wake-up carried.
void print_read(const read_figures &f, int threads, u32 depth)
{
    char ins[32] = "n/a";
    if (f.all.insns >= 0) snprintf(ins, sizeof(ins), "%.0f", f.all.insns / (double)f.all.ops);
    printf("%2d x %3u  %8.0f reads/s  CPU %6.2f us/read (submitters %5.2f, card %5.2f, drive and "
           "interrupt %5.2f)  sleeps/read %.2f  insns/read %s%s\n",
           threads, depth, f.all.ops / f.all.wall, f.cpu_us(), f.submitter_us, f.card_us,
           f.cpu_us() - f.submitter_us - f.card_us, (double)f.all.sleeps / (double)f.all.ops, ins,
           f.all.errors ? "  ERRORS" : "");
    u64 passes = 0;
    for (u64 h : f.pass_hist)
        passes += h;
    printf("          per wake-up: completion thread %.1f (",
           passes ? f.all.ops / (double)passes : 0.0);
    bool first = true;
    for (u32 k = 0; k < SB_PASS_BUCKETS; k++) {
        if (!f.pass_hist[k]) continue;
        printf("%s%s: %.0f%%", first ? "" : ", ", hist_names[k], 100.0 * f.pass_hist[k] / passes);
        first = false;
    }
    printf("), submitter %.1f, MSI %.1f, card engine %.1f doorbells\n", f.per_submitter_wake,
           f.per_msi, f.per_engine_wake);
}
} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "both";
    const u64 reads = argc > 2 ? strtoull(argv[2], nullptr, 0) : 20000;
    const std::string only = argc > 3 ? argv[3] : "";
    const int runs = argc > 4 ? atoi(argv[4]) : 3;
    // "SxD": only that configuration of the read table.
    int only_s = 0;
    u32 only_d = 0;
    if (argc > 5) sscanf(argv[5], "%dx%u", &only_s, &only_d);
    auto config = [&](int t, u32 d) { return !only_s || (only_s == t && only_d == d); };
    auto want = [&](const char *what) { return only.empty() || only == what; };
    plat::clock_set_mode(plat::clock_mode::real);
    bench b;
    if (!b.up()) return 1;
    printf("zone: %u DUs x %u columns, page %llu B, stripe %llu B, write block %llu B\n",
           b.ftl->dus(), b.ftl->cols(), (unsigned long long)b.ftl->page(),
           (unsigned long long)b.ftl->stripe(), (unsigned long long)b.ftl->wb());
    const ncxcard::nand_geometry &g = b.drive->nand->geometry();
    printf("card NAND: %u dies, %u blocks of %u pages of %u bytes (%u sectors of 528)\n", g.dies,
           g.blocks, g.pages_per_block, g.page_bytes(), g.sectors_per_page);
    if (!b.fill_read_region()) {
        fprintf(stderr, "could not write the read region\n");
        return 1;
    }
    {
        insn_counter probe;
        printf("instruction counter: %s\n",
               probe.start() ? "per thread (perf_event_open)" : "not available here (n/a)");
    }
    const int counts[] = {1, 2, 4, 8};
    const int submitters[] = {1, 8};
    const u32 depths[] = {1, 8, 32, 128};
    const u32 write_depths[] = {1, 4, 8, 16, 32};
    if (mode == "zero" || mode == "both") {
        b.timing = {};
        b.drive->nand->set_timing(b.timing);
        if (want("reads")) {
            printf("-- NAND timing zero: random 4 KiB reads, submitters x depth, median of %d runs "
                   "by CPU\n   (targets: host CPU per read at most 15 us at depth 1, 5 us at depth "
                   "32)\n",
                   runs);
            for (int t : submitters)
                for (u32 d : depths)
                    if (config(t, d)) read_line(b, t, d, d == 1 ? reads / 2 : reads, runs);
        }
        for (int t : counts)
            if (want("writes") && t <= (int)b.dus.size())
                b.writes(t, 8).print("seq 4 KiB DW write", t);
        for (u32 d : write_depths)
            if (want("writes")) write_qd_line(b, d, 8, runs);
        for (int t : counts)
            if (want("erases")) b.erases(t).print("erase", t);
    }
    if (mode == "realistic" || mode == "both") {
        const ncxcard::nand_timing tm = ncxcard::nand_timing::realistic();
        b.timing = tm;
        b.drive->nand->set_timing(tm);
        // Each column of a DU is its own die; a 4 KiB read keeps every die
        // of its DU busy for one array read plus its row's transfer.
        const u64 dies = (u64)b.dus.size() * b.ftl->cols();
        const double per_die_s =
            (double)tm.read_ns / 1e9 + (double)tm.transfer_ns_per_kib / 1e9 * 528 / 1024.0;
        const double ceiling = (double)dies / b.ftl->cols() / per_die_s;
        printf("-- NAND timing realistic: %llu dies in use, read %.1f us + a row's transfer: at "
               "most %.0f 4 KiB reads/s (target: 70 %%, goal 90 %%, at 8 x 32)\n",
               (unsigned long long)dies, per_die_s * 1e6, ceiling);
        if (want("reads"))
            for (int t : submitters)
                for (u32 d : depths) {
                    if (!config(t, d)) continue;
                    std::vector<read_figures> rs;
                    for (int r = 0; r < runs; r++)
                        rs.push_back(b.reads(t, reads, d));
                    std::sort(rs.begin(), rs.end(),
                              [](const read_figures &a, const read_figures &c) {
                                  return a.all.ops / a.all.wall < c.all.ops / c.all.wall;
                              });
                    const read_figures &f = rs[rs.size() / 2];
                    const double rate = f.all.ops / f.all.wall;
                    const u32 flight = std::min<u32>((u32)t * d, POOL_SUPERBUFFERS);
                    const u32 units = (u32)b.dus.size();
                    printf("%2d x %3u  %5.1f %% of what the dies allow; %u in flight on %u DUs "
                           "drawn at random allow %.1f %%, so %.0f us a read passed outside the "
                           "dies\n",
                           t, d, 100.0 * rate / ceiling, flight, units,
                           100.0 * closed_rate(flight, units, per_die_s, 0) / ceiling,
                           1e6 * outside_dies_s(flight, units, per_die_s, rate));
                    print_read(f, t, d);
                }
        for (int t : counts)
            if (want("writes") && t <= (int)b.dus.size())
                b.writes(t, 4).print("seq 4 KiB DW write", t);
        for (u32 d : write_depths)
            if (want("writes")) write_qd_line(b, d, 4, 1);
        for (int t : counts)
            if (want("erases")) b.erases(t).print("erase", t);
    }
    b.ftl.reset();
    b.drive.reset();
    return 0;
}
