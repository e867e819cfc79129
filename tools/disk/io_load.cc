#include "io_load.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "journal.h"
#include "card/gen3.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "plat/clock.h"
#include "plat/cred.h"
#include "plat/wait.h"

namespace ncxdisk
{
namespace
{
bool parse_u64(const std::string &s, u64 *out)
{
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (errno || *end) return false;
    *out = v;
    return true;
}

// "4k", "64m", "1g", "512": bytes (binary multiples).
bool parse_size(std::string s, u64 *out)
{
    u64 mult = 1;
    if (!s.empty()) {
        const char c = (char)tolower((unsigned char)s.back());
        const u64 m = c == 'k' ? 1ull << 10 : c == 'm' ? 1ull << 20 : c == 'g' ? 1ull << 30 : 0;
        if (m) {
            mult = m;
            s.pop_back();
        }
    }
    u64 v;
    if (!parse_u64(s, &v) || (v && v > ~0ull / mult)) return false;
    *out = v * mult;
    return true;
}

u64 process_cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

// The card models' threads run in this process but stand for hardware.
u64 card_cpu_ns()
{
    u64 ns = 0;
    for (const ncxcard::host_card_info &c : ncxcard::host_list()) {
        auto *g = dynamic_cast<ncxcard::gen3_card *>(ncxcard::host_card(c.index));
        if (ncxcard::gen3_engine *e = g ? ncxcard::gen3_engine_of(*g) : nullptr)
            ns += e->counters().cpu_ns;
    }
    return ns;
}

// Latencies in log-linear buckets: 16 per power of two.
constexpr int SUB = 16;
constexpr int BUCKETS = 64 * SUB;
int bucket_of(u64 v)
{
    if (v < SUB) return (int)v;
    const int msb = 63 - __builtin_clzll(v);
    return (msb - 3) * SUB + (int)((v >> (msb - 4)) & (SUB - 1));
}
u64 bucket_floor(int b)
{
    if (b < SUB) return (u64)b;
    const int msb = b / SUB + 3;
    return (u64)(SUB + b % SUB) << (msb - 4);
}

constexpr u64 GEN_UNKNOWN = ~0ull;
// Failed commands listed one by one; a run stops at its first, so only
// those in flight with it follow.
constexpr size_t FAILURES_KEPT = 64;

struct shared_state;
struct job;

struct slot {
    plat::scsi_request rq;
    u8 *buf = nullptr;
    // Without verify writes go from here, never from `buf`: a read leaves
    // its block's stamp there, which written at another LBA a later
    // verify run would take for a misplaced block.
    u8 *wbuf = nullptr;
    u64 unit = 0;
    u64 gen = 0;
    u64 t0 = 0;
    bool write = false;
    int send_rc = 0; // the midlayer's refusal of the last send
    job *j = nullptr;
    slot *next_done = nullptr; // in the job's list of finished slots
};

struct job {
    shared_state *s = nullptr;
    u32 index = 0;
    std::vector<slot> slots;
    // The finished slots, newest first, pushed by completions and taken all
    // at once by the job: no lock that a completion and the job could
    // meet on and sleep.
    std::atomic<slot *> finished{nullptr};
    // A platform wait: it polls a little before it sleeps, so a completion
    // that comes within a few microseconds costs neither side a system
    // call.
    wait_queue_head_t ev{};
    std::atomic<int> waking{0}; // completions still touching the job
    u64 rng = 0;
    u64 next_unit = 0;      // sequential cursor
    u64 walk = 0, step = 1; // random order: see next_random
    u64 walk_mask = 0;
    u64 issued = 0;
    u64 hist[BUCKETS] = {};
    u64 lat_max = 0;
    std::vector<std::string> problems;
    std::vector<std::string> failures;
    std::string first_error;
    u64 verify_failures = 0;
};

struct shared_state {
    const disk *d = nullptr;
    io_options o;
    u64 units = 0; // bs-sized units in the region
    u32 unit_blocks = 0;
    u64 start_ns = 0;
    bool read_only = false; // verify: every block must carry a stamp
    std::atomic<bool> stop{false};
    std::atomic<u64> reads{0}, writes{0}, errors{0}, read_bytes{0}, write_bytes{0};
    std::atomic<u64> gen_counter{0};
    std::unique_ptr<std::atomic<u8>[]> busy;  // verify: a command on the unit
    std::unique_ptr<std::atomic<u64>[]> gens; // verify: the last generation written
    completion jobs_done;
    journal_writer *journal = nullptr;
};

u64 rnd(u64 *x)
{
    *x ^= *x << 13;
    *x ^= *x >> 7;
    *x ^= *x << 17;
    return *x;
}

bool is_random(rw_mode m)
{
    return m == rw_mode::randread || m == rw_mode::randwrite || m == rw_mode::randrw;
}

void on_done(plat::scsi_request *rq)
{
    slot *sl = static_cast<slot *>(rq->data);
    job *j = sl->j;
    // The job takes every finished slot at a wake-up, so only the first of
    // a run of completions wakes it (one system call, not one per
    // completion of a batch). Once the job has taken the slot it may end,
    // and it waits for the completions still touching it to be done first.
    j->waking.fetch_add(1, std::memory_order_relaxed);
    slot *head = j->finished.load(std::memory_order_relaxed);
    do
        sl->next_done = head;
    while (!j->finished.compare_exchange_weak(head, sl, std::memory_order_release,
                                              std::memory_order_relaxed));
    if (!head) wake_up(&j->ev);
    j->waking.fetch_sub(1, std::memory_order_release);
}

// The next unit in random order. As fio's random map does, every unit is
// visited once before any is again: a full-period walk of [0, 2^k) (an
// LCG with multiplier 1 mod 4 and an odd step) that passes over the values
// beyond the units.
u64 next_random(job *j)
{
    do {
        j->walk = (j->walk * 6364136223846793005ull + j->step) & j->walk_mask;
    } while (j->walk >= j->s->units);
    return j->walk;
}

// Picks the next unit for a command; false when every unit tried is busy.
bool pick(job *j, u64 *unit)
{
    shared_state *s = j->s;
    for (int tries = 0; tries < 64; tries++) {
        const u64 u = is_random(s->o.rw) ? next_random(j) : j->next_unit++ % s->units;
        if (!s->o.verify) {
            *unit = u;
            return true;
        }
        u8 free = 0;
        if (s->busy[u].compare_exchange_strong(free, 1)) {
            *unit = u;
            return true;
        }
    }
    return false;
}

// A journal that cannot record stops the run as a failed command does.
void journal_failed(job *j, int rc)
{
    shared_state *s = j->s;
    if (s->errors.fetch_add(1) == 0 || j->first_error.empty())
        j->first_error = "journal: " + std::string(strerror(-rc));
    s->stop = true;
}

bool more_work(job *j)
{
    shared_state *s = j->s;
    if (s->stop.load(std::memory_order_relaxed)) return false;
    if (s->o.runtime_ns) return plat::clock_now_ns() - s->start_ns < s->o.runtime_ns;
    return j->issued < s->units * s->o.loops;
}

// Fills one command, its write journalled before it can reach the disk: the
// record is in the host's file cache, which a power cut (the end of this
// process) leaves whole, so no sync waits on the host's disk per write.
// False when nothing could be picked now or the journal failed.
bool prepare(job *j, slot *sl)
{
    shared_state *s = j->s;
    u64 unit;
    if (!pick(j, &unit)) return false;
    bool write = s->o.rw == rw_mode::write || s->o.rw == rw_mode::randwrite;
    if (s->o.rw == rw_mode::randrw) write = rnd(&j->rng) % 100 >= s->o.rwmixread;
    const u64 lba = unit * s->unit_blocks;
    sl->unit = unit;
    sl->write = write;
    if (write && s->o.verify) {
        sl->gen = s->gen_counter.fetch_add(1) + 1;
        for (u32 b = 0; b < s->unit_blocks; b++)
            stamp_fill(sl->buf + b * SECTOR, lba + b, sl->gen);
    }
    j->issued++;
    if (write && s->journal) {
        const int jrc = s->journal->record(journal_kind::submit, lba, s->unit_blocks, sl->gen);
        if (jrc) {
            journal_failed(j, jrc);
            s->busy[unit] = 0;
            return false;
        }
    }
    u8 cdb[16];
    const u32 len = rw_cdb(cdb, write, lba, s->unit_blocks);
    u8 *data = write && sl->wbuf ? sl->wbuf : sl->buf;
    plat::scsi_request_init(&sl->rq, s->d->target, cdb, len, data, s->o.bs, !write);
    sl->rq.done = on_done;
    sl->rq.data = sl;
    return true;
}

void send(job *j, slot *sl)
{
    sl->t0 = plat::clock_now_ns();
    const int rc = plat::scsi_submit(j->s->d->adapter.c_str(), &sl->rq);
    sl->send_rc = rc;
    if (rc) {
        // Not sent: it ends here as a failed command.
        sl->rq.issue_status = VMK_FAILURE;
        sl->rq.host_status = VMK_SCSI_HOST_NO_CONNECT;
        on_done(&sl->rq);
    }
}

void verify_read(job *j, slot *sl)
{
    shared_state *s = j->s;
    const u64 want = s->gens[sl->unit].load();
    const u64 lba0 = sl->unit * s->unit_blocks;
    for (u32 b = 0; b < s->unit_blocks; b++) {
        const u64 lba = lba0 + b;
        const stamp_check c = stamp_read(sl->buf + b * SECTOR, lba);
        char why[160] = "";
        const bool unstamped = c.what == stamp_check::unwritten || c.what == stamp_check::plain;
        const char *never = c.what == stamp_check::plain ? "written without verify" : "never written";
        if (c.what == stamp_check::wrong_lba)
            snprintf(why, sizeof(why), "wrong block (it carries lba %llu)",
                     (unsigned long long)c.lba);
        else if (c.what == stamp_check::corrupt)
            snprintf(why, sizeof(why), "torn or corrupt block (checksum)");
        else if (unstamped && !want && s->read_only)
            snprintf(why, sizeof(why), "%s (no stamp)", never);
        else if (want && want != GEN_UNKNOWN && unstamped)
            snprintf(why, sizeof(why), "stale block (%s, expected generation %llu)", never,
                     (unsigned long long)want);
        else if (want && want != GEN_UNKNOWN && c.what == stamp_check::good && c.gen != want)
            snprintf(why, sizeof(why), "stale block (generation %llu, expected %llu)",
                     (unsigned long long)c.gen, (unsigned long long)want);
        if (!why[0]) continue;
        j->verify_failures++;
        if (j->problems.size() < 8)
            j->problems.push_back("lba " + std::to_string(lba) + ": " + why);
    }
}

void finish(job *j, slot *sl)
{
    shared_state *s = j->s;
    const u64 lat = plat::clock_now_ns() - sl->t0;
    j->hist[std::min(bucket_of(lat), BUCKETS - 1)]++;
    j->lat_max = std::max(j->lat_max, lat);
    answer a;
    a.rc = sl->send_rc;
    a.issue = sl->rq.issue_status;
    a.host = sl->rq.host_status;
    a.driver_error = sl->rq.driver_error;
    a.device = sl->rq.device_status;
    a.moved = sl->rq.bytes_xferred;
    memcpy(a.sense, sl->rq.sense, sizeof(a.sense));
    const u64 lba = sl->unit * s->unit_blocks;
    if (!answer_good(a) || a.moved != s->o.bs) {
        std::string p = answer_problem(a);
        if (p.empty()) p = "short transfer (" + std::to_string(a.moved) + " bytes)";
        p = std::string(sl->write ? "write" : "read") + " at lba " + std::to_string(lba) + ": " + p;
        if (j->failures.size() < FAILURES_KEPT) j->failures.push_back(p);
        if (s->errors.fetch_add(1) == 0 || j->first_error.empty()) j->first_error = p;
        s->stop = true;
        // A failed write may have left the old data or the new.
        if (s->o.verify && sl->write) s->gens[sl->unit] = GEN_UNKNOWN;
    } else if (sl->write) {
        s->writes++;
        s->write_bytes += s->o.bs;
        if (s->o.verify) s->gens[sl->unit] = sl->gen;
        if (s->journal)
            if (const int jrc = s->journal->record(journal_kind::ack, lba, s->unit_blocks, sl->gen))
                journal_failed(j, jrc);
    } else {
        s->reads++;
        s->read_bytes += s->o.bs;
        if (s->o.verify) verify_read(j, sl);
    }
    if (s->o.verify) s->busy[sl->unit] = 0;
}

void job_main(job *j)
{
    shared_state *s = j->s;
    std::vector<slot *> idle, ready, done;
    for (slot &sl : j->slots)
        idle.push_back(&sl);
    u32 in_flight = 0;
    for (;;) {
        while (!idle.empty() && more_work(j) && prepare(j, idle.back())) {
            ready.push_back(idle.back());
            idle.pop_back();
        }
        for (slot *sl : ready) {
            send(j, sl);
            in_flight++;
        }
        ready.clear();
        if (in_flight == 0) {
            if (!more_work(j)) break;
            // Every unit tried is another job's for now.
            plat::sleep_ns(100000);
            continue;
        }
        wait_event(j->ev, j->finished.load(std::memory_order_acquire) != nullptr);
        done.clear();
        for (slot *sl = j->finished.exchange(nullptr, std::memory_order_acquire); sl;
             sl = sl->next_done)
            done.push_back(sl);
        std::reverse(done.begin(), done.end()); // in the order they finished
        for (slot *sl : done) {
            finish(j, sl);
            in_flight--;
            idle.push_back(sl);
        }
    }
    while (j->waking.load(std::memory_order_acquire))
        std::this_thread::yield();
    complete(&s->jobs_done);
}
} // namespace

const char *rw_text(rw_mode m)
{
    switch (m) {
    case rw_mode::read:
        return "read";
    case rw_mode::write:
        return "write";
    case rw_mode::randread:
        return "randread";
    case rw_mode::randwrite:
        return "randwrite";
    case rw_mode::randrw:
        return "randrw";
    }
    return "?";
}

bool io_parse(const std::vector<std::string> &words, io_options *o, std::string *why)
{
    for (const std::string &w : words) {
        const size_t eq = w.find('=');
        const std::string k = w.substr(0, eq), v = eq == std::string::npos ? "" : w.substr(eq + 1);
        u64 n = 0;
        bool ok = eq != std::string::npos;
        if (!ok) {
        } else if (k == "rw") {
            ok = false;
            for (rw_mode m : {rw_mode::read, rw_mode::write, rw_mode::randread, rw_mode::randwrite,
                              rw_mode::randrw})
                if (v == rw_text(m)) {
                    o->rw = m;
                    ok = true;
                }
        } else if (k == "bs") {
            ok = parse_size(v, &n) && n && n % SECTOR == 0 && n <= (1u << 30);
            o->bs = (u32)n;
        } else if (k == "iodepth") {
            ok = parse_u64(v, &n) && n >= 1 && n <= 4096;
            o->iodepth = (u32)n;
        } else if (k == "jobs" || k == "numjobs") {
            ok = parse_u64(v, &n) && n >= 1 && n <= 256;
            o->jobs = (u32)n;
        } else if (k == "size") {
            ok = parse_size(v, &o->size);
        } else if (k == "runtime") {
            std::string t = v;
            u64 mult = 1000000000ull;
            if (t.size() > 2 && t.compare(t.size() - 2, 2, "ms") == 0) {
                mult = 1000000ull;
                t.resize(t.size() - 2);
            } else if (!t.empty() && t.back() == 's') {
                t.pop_back();
            }
            ok = parse_u64(t, &n) && n <= 86400000ull && n * mult / mult == n;
            o->runtime_ns = n * mult;
        } else if (k == "verify") {
            ok = v == "0" || v == "1";
            o->verify = v == "1";
        } else if (k == "rwmixread") {
            ok = parse_u64(v, &n) && n <= 100;
            o->rwmixread = (u32)n;
        } else if (k == "loops") {
            ok = parse_u64(v, &n) && n >= 1 && n <= 1000000;
            o->loops = (u32)n;
        } else if (k == "seed") {
            ok = parse_u64(v, &o->seed);
        } else if (k == "journal") {
            ok = !v.empty();
            o->journal = v;
        } else {
            ok = false;
        }
        if (!ok) {
            *why = "bad option '" + w + "'";
            return false;
        }
    }
    if (!o->journal.empty() && !o->verify) {
        *why = "journal= needs verify=1";
        return false;
    }
    return true;
}

u64 first_generation(bool journalled, u64 journal_last, u64 clock_gen)
{
    // A journal that holds generations goes on from its highest, so its
    // order holds when the clock steps back. A new one (or none) starts at
    // the clock, above what earlier runs left on the disk: a block in flight
    // at a cut may read their data, and the check takes data older than the
    // run's first write for the old value.
    return journalled && journal_last ? journal_last : clock_gen;
}

u64 clock_generation()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return ((u64)now.tv_sec * 1000000ull + (u64)now.tv_nsec / 1000) << 8;
}

int io_run(const disk &d, const io_options &o, io_report *r,
           const std::function<void(const io_progress &)> &tick)
{
    *r = io_report{};
    u64 blocks = 0;
    u32 block_size = 0;
    const answer cap = capacity(d, &blocks, &block_size);
    if (cap.rc) return cap.rc == -ENODEV || cap.rc == -EACCES ? cap.rc : -ENXIO;
    if (!answer_good(cap)) return -EIO;
    if (!blocks) return -ENOSPC;
    if (block_size != SECTOR || o.bs % SECTOR || o.bs / SECTOR > max_blocks(d) || !o.iodepth ||
        !o.jobs)
        return -EINVAL;
    const u64 size = o.size ? o.size : blocks * SECTOR;
    if (size > blocks * SECTOR || size < o.bs) return -EINVAL;
    // Without verify commands on one block may overlap, and generations
    // would not order them.
    if (!o.journal.empty() && !o.verify) return -EINVAL;
    journal_writer jw;
    if (!o.journal.empty())
        if (int rc = jw.open(o.journal)) return rc;

    shared_state s;
    s.d = &d;
    s.o = o;
    s.unit_blocks = o.bs / SECTOR;
    s.units = size / o.bs;
    s.read_only = o.rw == rw_mode::read || o.rw == rw_mode::randread;
    if (!o.journal.empty()) s.journal = &jw;
    init_completion(&s.jobs_done);
    // Generations never repeat, within a process or across runs of it, so
    // data an earlier run left is never taken for this run's.
    static std::atomic<u64> last_gen{0};
    s.gen_counter = std::max<u64>(
        last_gen.load(), first_generation(!o.journal.empty(), jw.last_gen(), clock_generation()));
    if (o.verify) {
        s.busy = std::make_unique<std::atomic<u8>[]>(s.units);
        s.gens = std::make_unique<std::atomic<u64>[]>(s.units);
    }
    std::vector<std::unique_ptr<job>> jobs;
    for (u32 i = 0; i < o.jobs; i++) {
        auto j = std::make_unique<job>();
        j->s = &s;
        j->index = i;
        j->rng = (o.seed + i) * 0x9E3779B97F4A7C15ull | 1;
        j->walk_mask = 1;
        while (j->walk_mask < s.units - 1)
            j->walk_mask = j->walk_mask << 1 | 1;
        j->walk = rnd(&j->rng) & j->walk_mask;
        j->step = rnd(&j->rng) | 1;
        j->slots.resize(o.iodepth);
        for (slot &sl : j->slots) {
            sl.j = j.get();
            sl.buf = static_cast<u8 *>(aligned_alloc(4096, (o.bs + 4095) / 4096 * 4096));
            for (u32 b = 0; b < s.unit_blocks; b++)
                stamp_fill(sl.buf + b * SECTOR, b, 0);
            if (!o.verify && o.rw != rw_mode::read && o.rw != rw_mode::randread) {
                sl.wbuf = static_cast<u8 *>(aligned_alloc(4096, (o.bs + 4095) / 4096 * 4096));
                for (u32 b = 0; b < s.unit_blocks; b++)
                    plain_fill(sl.wbuf + b * SECTOR);
            }
        }
        jobs.push_back(std::move(j));
    }

    const u64 cpu0 = process_cpu_ns(), card0 = card_cpu_ns();
    s.start_ns = plat::clock_now_ns();
    std::vector<std::thread> threads;
    // The jobs act for the caller: the disk checks them as it would it.
    const struct cred caller = *current_cred();
    for (auto &j : jobs)
        threads.emplace_back([caller, jp = j.get()] {
            plat::cred_scope as(caller);
            job_main(jp);
        });
    u32 ended = 0;
    while (ended < o.jobs) {
        if (wait_for_completion_timeout(&s.jobs_done, HZ)) {
            ended++;
            continue;
        }
        if (tick) {
            io_progress p;
            p.reads = s.reads;
            p.writes = s.writes;
            p.errors = s.errors;
            p.bytes = s.read_bytes + s.write_bytes;
            p.elapsed_ns = plat::clock_now_ns() - s.start_ns;
            tick(p);
        }
    }
    for (std::thread &t : threads)
        t.join();
    if (s.journal)
        if (const int jrc = jw.sync())
            if (s.errors.fetch_add(1) == 0)
                jobs[0]->first_error = "journal: " + std::string(strerror(-jrc));
    r->elapsed_ns = plat::clock_now_ns() - s.start_ns;
    for (u64 g = last_gen.load();
         g < s.gen_counter && !last_gen.compare_exchange_weak(g, s.gen_counter.load());)
        ;
    const u64 cpu = process_cpu_ns() - cpu0, card = card_cpu_ns() - card0;
    r->cpu_ns = cpu > card ? cpu - card : 0;

    r->reads = s.reads;
    r->writes = s.writes;
    r->errors = s.errors;
    r->read_bytes = s.read_bytes;
    r->write_bytes = s.write_bytes;
    std::vector<u64> hist(BUCKETS, 0);
    u64 total = 0;
    for (auto &j : jobs) {
        for (int b = 0; b < BUCKETS; b++)
            hist[b] += j->hist[b];
        r->lat_max_ns = std::max(r->lat_max_ns, j->lat_max);
        r->verify_failures += j->verify_failures;
        for (const std::string &p : j->problems)
            if (r->problems.size() < 8) r->problems.push_back(p);
        for (const std::string &p : j->failures)
            if (r->failures.size() < FAILURES_KEPT) r->failures.push_back(p);
        if (r->first_error.empty()) r->first_error = j->first_error;
        for (slot &sl : j->slots) {
            free(sl.buf);
            free(sl.wbuf);
        }
    }
    for (u64 h : hist)
        total += h;
    auto pct = [&](double q) {
        const u64 want = (u64)(q * (double)total + 0.999999);
        u64 seen = 0;
        for (int b = 0; b < BUCKETS; b++) {
            seen += hist[b];
            if (seen >= want && seen) return bucket_floor(b);
        }
        return (u64)0;
    };
    r->lat_p50_ns = pct(0.50);
    r->lat_p99_ns = pct(0.99);
    r->lat_p999_ns = pct(0.999);
    return 0;
}

} // namespace ncxdisk
