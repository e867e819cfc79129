/*
 * Appends fixed-size, checksummed records of block writes to a journal file, and later judges from
 * them what a disk should hold after a cut. A run opens the writer, takes its starting generation
 * from it and records each write through it; its jobs share one descriptor under a mutex. For the
 * check, journal_load feeds journal_parse, which folds the records in file order into a state per
 * LBA. journal_check then reads those blocks, in parallel if asked, and gives each a verdict
 * through journal_classify. Last, journal_settle appends what the in-flight blocks turned out to
 * hold, so the next check starts from that.
 */
#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <thread>

namespace ncxdisk
{
namespace
{
constexpr u32 JOURNAL_MAGIC = 0x4A43584E; // "NXCJ"

// FNV-1a over all 32 bytes, padding included. The record is taken by value, so zeroing its sum
// here leaves the caller's copy intact for the comparison.
u32 rec_sum(journal_rec r)
{
    r.sum = 0;
    const u8 *p = reinterpret_cast<const u8 *>(&r);
    u32 h = 2166136261u;
    for (size_t i = 0; i < sizeof(r); i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

// Loops because write may take only part of the buffer or be interrupted by a signal. A write of 0
// bytes becomes -EIO, as retrying it could loop forever.
int write_all(int fd, const void *p, size_t n)
{
    const u8 *b = static_cast<const u8 *>(p);
    while (n) {
        const ssize_t w = write(fd, b, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? -errno : -EIO;
        b += w;
        n -= (size_t)w;
    }
    return 0;
}
} // namespace

journal_writer::~journal_writer()
{
    if (fd_ >= 0) close(fd_);
}

// Trims the file to whole records, then scans it for the highest generation. A file of 70 bytes is
// cut to 64, two records, and O_APPEND puts the next record at that new end.
int journal_writer::open(const std::string &path)
{
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return -errno;
    // A record torn by an earlier cut would shift every later one: start
    // past it, at a whole record.
    struct stat st;
    if (fstat(fd_, &st) == 0 && st.st_size % sizeof(journal_rec) &&
        ftruncate(fd_, st.st_size - st.st_size % (off_t)sizeof(journal_rec)) != 0)
        return -errno;
    // Where the generations stand: a counter kept in the journal itself.
    const int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0) return -errno;
    journal_rec buf[2048];
    for (;;) {
        const ssize_t n = read(rfd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Records with a bad magic or sum are passed over, so damaged bytes cannot raise the
        // generation a run counts on from.
        for (size_t i = 0; i < (size_t)n / sizeof(journal_rec); i++)
            if (buf[i].magic == JOURNAL_MAGIC && buf[i].sum == rec_sum(buf[i]))
                last_gen_ = std::max(last_gen_, buf[i].gen);
    }
    close(rfd);
    return 0;
}

// Zero-initialising the record gives the padding a fixed value, which the checksum covers. The sum
// is set last because it depends on every other field.
int journal_writer::record(journal_kind k, u64 lba, u32 blocks, u64 gen)
{
    journal_rec r{};
    r.magic = JOURNAL_MAGIC;
    r.kind = (u8)k;
    r.blocks = blocks;
    r.lba = lba;
    r.gen = gen;
    r.sum = rec_sum(r);
    // write_all may need several writes for one record; the lock keeps another job's bytes from
    // landing in between.
    std::lock_guard<std::mutex> g(mu_);
    return write_all(fd_, &r, sizeof(r));
}

int journal_writer::sync()
{
    return fdatasync(fd_) ? -errno : 0;
}

// Replays the records in file order, which matters: an ack or settle only clears submissions that
// came before it. 100 bytes give three records and one dropped tail of 4 bytes.
int journal_parse(const u8 *data, size_t len, journal_index *out)
{
    *out = journal_index{};
    const size_t n = len / sizeof(journal_rec);
    out->dropped = len % sizeof(journal_rec) ? 1 : 0;
    for (size_t i = 0; i < n; i++) {
        journal_rec r;
        memcpy(&r, data + i * sizeof(r), sizeof(r));
        const bool ok = r.magic == JOURNAL_MAGIC && r.sum == rec_sum(r) && r.blocks &&
                        (r.kind == (u8)journal_kind::submit || r.kind == (u8)journal_kind::ack ||
                         r.kind == (u8)journal_kind::settle);
        if (!ok) {
            // Only the last record can be torn by a cut.
            if (i + 1 < n) return -EINVAL;
            out->dropped++;
            break;
        }
        out->records++;
        for (u64 lba = r.lba; lba < r.lba + r.blocks; lba++) {
            journal_lba &j = out->lbas[lba];
            if (r.kind == (u8)journal_kind::submit) {
                j.pending.push_back(r.gen);
                continue;
            }
            // Unlike an ack, a settle may lower acked: with 5 acknowledged and 6 pending, a settle
            // of 5 leaves 5, and a later read of 6 is judged corrupt.
            if (r.kind == (u8)journal_kind::settle) {
                // What the block read when its writes in flight could no
                // longer land: the value it must keep.
                j.acked = r.gen;
                j.pending.clear();
                continue;
            }
            // Acks may arrive out of order, hence the max: after submits 5 and 6, an ack of 6
            // clears both, and a late ack of 5 leaves acked at 6.
            j.acked = std::max(j.acked, r.gen);
            // Writes sent before this one and never acknowledged can no
            // longer be what the block holds.
            std::erase_if(j.pending, [&](u64 g) { return g <= j.acked; });
        }
    }
    return 0;
}

// An empty file gets through the magic check and loads as an empty index with result 0.
int journal_load(const std::string &path, journal_index *out)
{
    // Not blocking on a FIFO's writer: nothing but a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -errno;
    struct stat st;
    const int src = fstat(fd, &st) != 0 ? -errno : S_ISREG(st.st_mode) ? 0 : -ENOTSUP;
    if (src) {
        close(fd);
        return src;
    }
    std::vector<u8> data;
    u8 buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int rc = -errno;
            close(fd);
            return rc;
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    close(fd);
    // Whatever else the file holds, a journal starts with a record of its own.
    u32 magic;
    if (data.size() >= sizeof(magic) &&
        (memcpy(&magic, data.data(), sizeof(magic)), magic != JOURNAL_MAGIC))
        return -EBADMSG;
    return journal_parse(data.data(), data.size(), out);
}

const char *verdict_text(block_verdict v)
{
    switch (v) {
    case block_verdict::intact:
        return "intact";
    case block_verdict::in_flight_old:
        return "in flight, old";
    case block_verdict::in_flight_new:
        return "in flight, new";
    case block_verdict::lost:
        return "lost";
    case block_verdict::corrupt:
        return "corrupt";
    case block_verdict::unreadable:
        return "unreadable";
    }
    return "?";
}

// With 5 acknowledged and 6 and 7 pending, a good stamp of 5 is in flight, old; 6 or 7 is in
// flight, new; 4 is lost; 8 is corrupt. The reason is cleared first because callers reuse the
// string.
block_verdict journal_classify(const journal_lba &j, u64 lba, const u8 *block, std::string *why)
{
    why->clear();
    const stamp_check c = stamp_read(block, lba);
    const bool in_flight = !j.pending.empty();
    const auto gen_text = [](u64 g) { return std::to_string(g); };
    switch (c.what) {
    case stamp_check::corrupt:
        *why = "torn or bad checksum";
        return block_verdict::corrupt;
    case stamp_check::wrong_lba:
        *why = "carries lba " + std::to_string(c.lba);
        return block_verdict::corrupt;
    case stamp_check::unwritten:
    case stamp_check::plain: // written without a stamp: not this journal's
        // Also reached after a settle of generation 0, which leaves acked at 0 with nothing
        // pending: a block still without a stamp then does not count as a failure.
        if (!j.acked) return block_verdict::in_flight_old;
        *why = std::string(c.what == stamp_check::plain ? "no stamp" : "unwritten") +
               ", acknowledged generation " + gen_text(j.acked);
        return block_verdict::lost;
    case stamp_check::good:
        break;
    }
    // Must come before the in-flight lookup and the older-than test, since this generation is the
    // expected one; pending writes only decide which of the two verdicts it gets.
    if (c.gen == j.acked) return in_flight ? block_verdict::in_flight_old : block_verdict::intact;
    if (std::find(j.pending.begin(), j.pending.end(), c.gen) != j.pending.end())
        return block_verdict::in_flight_new;
    if (c.gen < j.acked) {
        *why = "generation " + gen_text(c.gen) + ", acknowledged " + gen_text(j.acked);
        return block_verdict::lost;
    }
    // With nothing acknowledged, what was there before the first write is
    // the old data.
    if (!j.acked && in_flight && c.gen < *std::min_element(j.pending.begin(), j.pending.end()))
        return block_verdict::in_flight_old;
    *why = "generation " + gen_text(c.gen) + " never written here";
    return block_verdict::corrupt;
}

namespace
{
// Problems shown per kind: many lost blocks must not hide a corrupt one.
constexpr u32 SHOWN_PER_KIND = 8;

struct problem {
    u64 lba;
    block_verdict v;
    std::string why;
};

// One run's share of the tally; its problems in LBA order, at most
// SHOWN_PER_KIND of each kind (no more of a kind can be among the first
// shown over the whole journal).
struct run_result {
    // Indexed by block_verdict, so the size must match its six enumerators, here and in the other
    // arrays of 6.
    u64 count[6] = {};
    std::vector<problem> problems;
    std::vector<std::pair<u64, u64>> settled;
};

struct read_run {
    size_t first; // index in the sorted LBAs
    u32 n;
};

void check_run(const journal_index &ix, const std::vector<u64> &lbas, const read_run &r,
               const block_reader &read, u8 *buf, run_result *out)
{
    std::string why;
    u32 shown[6] = {};
    // Every verdict is counted, but only those with a reason are listed, up to the cap of their
    // kind.
    const auto note = [&](u64 lba, block_verdict v, const std::string &w) {
        out->count[(int)v]++;
        if (w.empty() || shown[(int)v]++ >= SHOWN_PER_KIND) return;
        out->problems.push_back({lba, v, w});
    };
    // One read covers the whole run. If it fails, each block is read again alone into its own
    // slot; a run of one block keeps the first result instead of reading twice.
    const int rc = read(lbas[r.first], r.n, buf);
    for (u32 k = 0; k < r.n; k++) {
        const u64 lba = lbas[r.first + k];
        u8 *block = buf + (size_t)k * SECTOR;
        // One bad block must not take its run's good ones with it.
        const int brc = rc && r.n > 1 ? read(lba, 1, block) : rc;
        if (brc) {
            note(lba, block_verdict::unreadable, "read " + std::to_string(brc));
            continue;
        }
        const journal_lba &j = ix.lbas.at(lba);
        const block_verdict v = journal_classify(j, lba, block, &why);
        note(lba, v, why);
        // Only blocks with pending writes need settling. The stamp is read again because the
        // verdict does not carry the generation; a block without a good stamp settles as 0.
        if (!j.pending.empty() &&
            (v == block_verdict::in_flight_old || v == block_verdict::in_flight_new)) {
            const stamp_check c = stamp_read(block, lba);
            out->settled.push_back({lba, c.what == stamp_check::good ? c.gen : 0});
        }
    }
}
} // namespace

void journal_check(const journal_index &ix, const block_reader &read, journal_tally *t,
                   const check_options &o)
{
    *t = journal_tally{};
    t->records = ix.records;
    t->dropped = ix.dropped;
    std::vector<u64> lbas;
    lbas.reserve(ix.lbas.size());
    for (const auto &kv : ix.lbas)
        lbas.push_back(kv.first);
    // The map has no order; sorting lets neighbours join into runs and puts the results in LBA
    // order.
    std::sort(lbas.begin(), lbas.end());
    const u32 most = std::max<u32>(o.run_blocks, 1);
    std::vector<read_run> runs;
    // With at most 2 blocks a run, LBAs 4, 5, 6 and 9 become the runs 4-5, 6 and 9.
    for (size_t i = 0; i < lbas.size();) {
        u32 n = 1;
        while (n < most && i + n < lbas.size() && lbas[i + n] == lbas[i] + n)
            n++;
        runs.push_back({i, n});
        i += n;
    }
    // Sized before any worker starts, so each can write to its own element without a lock or a
    // reallocation.
    std::vector<run_result> results(runs.size());
    std::atomic<size_t> next{0};
    const auto worker = [&] {
        buffer buf((size_t)most * SECTOR);
        // Relaxed order is enough: the counter only has to hand each run to one worker, and the
        // joins make the results visible.
        for (size_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < runs.size();)
            check_run(ix, lbas, runs[r], read, buf.data(), &results[r]);
    };
    // Never more threads than runs. With no runs the worker is called directly and returns at
    // once.
    const size_t threads = std::min<size_t>(std::max<u32>(o.in_flight, 1), runs.size());
    if (threads <= 1) {
        worker();
    } else {
        // Each result is written by one worker and read only after the joins.
        std::vector<std::thread> pool;
        for (size_t k = 0; k < threads; k++)
            pool.emplace_back(worker);
        for (std::thread &th : pool)
            th.join();
    }
    // Merging in run order, not in order of completion, makes the tally the same for any thread
    // count; the cap is applied again over the whole journal.
    u32 shown[6] = {};
    for (const run_result &r : results) {
        t->blocks += std::accumulate(std::begin(r.count), std::end(r.count), u64{0});
        for (int v = 0; v < 6; v++)
            t->count[v] += r.count[v];
        for (const problem &p : r.problems)
            if (shown[(int)p.v]++ < SHOWN_PER_KIND)
                t->problems.push_back("lba " + std::to_string(p.lba) + ": " + verdict_text(p.v) +
                                      " (" + p.why + ")");
        t->settled.insert(t->settled.end(), r.settled.begin(), r.settled.end());
    }
}

int journal_settle(const std::string &path, const journal_tally &t)
{
    // Returning before the open matters, as opening would create a missing file or trim an
    // existing one.
    if (t.settled.empty()) return 0;
    journal_writer w;
    if (int rc = w.open(path)) return rc;
    // Consecutive LBAs of equal generation share a record: (10, 7), (11, 7), (12, 8) become one
    // record of 2 blocks at 10 and one of 1 block at 12. On an error the records already appended
    // stay in the file.
    for (size_t i = 0; i < t.settled.size();) {
        size_t n = 1;
        while (i + n < t.settled.size() && t.settled[i + n].first == t.settled[i].first + n &&
               t.settled[i + n].second == t.settled[i].second)
            n++;
        if (int rc = w.record(journal_kind::settle, t.settled[i].first, (u32)n,
                              t.settled[i].second))
            return rc;
        i += n;
    }
    return 0;
}

} // namespace ncxdisk
