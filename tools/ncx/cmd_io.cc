// A workload on a zone's disk with fio's knobs: a progress line each
// second on a terminal, then the figures.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "commands.h"
#include "io_load.h"
#include "journal.h"
#include "plat/cred.h"

namespace ncx
{
namespace
{
// Runs workloads on a zone's disk and checks afterwards, by way of a journal, what the disk still
// holds. cmd_io parses its options, lets io_run do the work and prints the figures.
// cmd_verify_journal reads back the blocks a journal names, counts the verdicts and then settles
// them in the same journal. cmd_journal_write enters a copy made by other means, first as
// submitted and, once it is acknowledged, with ack. The journal file and the generation numbers
// stamped into blocks are what link these commands.
const char *const usage = "usage: io DISK [rw=read|write|randread|randwrite|randrw] [bs=4k] "
                          "[iodepth=1] [jobs=1] [size=BYTES] [runtime=SECONDS] [verify=0|1] "
                          "[loops=1] [rwmixread=50] [seed=N] [journal=FILE]";

// An elapsed time of zero gives a rate of zero instead of a division by zero. 500 operations in
// 250000000 ns give 2000 per second.
double per_sec(u64 n, u64 ns)
{
    return ns ? (double)n * 1e9 / (double)ns : 0.0;
}

int cmd_io(const args_t &a)
{
    if (a.size() < 2) return fail("%s", usage);
    ncxdisk::disk d;
    if (!ncxdisk::disk_parse(a[1], &d))
        return fail("io: bad disk '%s' (a zone, e.g. a0)", a[1].c_str());
    ncxdisk::io_options o;
    std::string why;
    if (!ncxdisk::io_parse(args_t(a.begin() + 2, a.end()), &o, &why))
        return fail("io %s: %s; %s", d.zone.c_str(), why.c_str(), usage);
    const char *z = d.zone.c_str();
    const bool tty = isatty(STDOUT_FILENO);
    // io_run calls this with the running totals. The carriage return rewrites the same line, the
    // trailing blanks cover the end of a longer previous one, and the flush is needed because no
    // newline is printed. When output is not a terminal it does nothing, which keeps logs free of
    // progress lines.
    auto tick = [&](const ncxdisk::io_progress &p) {
        if (!tty) return;
        printf("\rio %s: %llus, %.0f IOPS, %.1f MB/s, %llu errors   ", z,
               (unsigned long long)(p.elapsed_ns / 1000000000ull),
               per_sec(p.reads + p.writes, p.elapsed_ns), per_sec(p.bytes, p.elapsed_ns) / 1e6,
               (unsigned long long)p.errors);
        fflush(stdout);
    };
    ncxdisk::io_report r;
    const int rc = ncxdisk::io_run(d, o, &r, tick);
    // Blanks out the progress line and returns to its start, so the report does not run into its
    // remains.
    if (tty) printf("\r%*s\r", 72, "");
    // These two codes mean the disk cannot be reached, and no_path_hint words the message; they
    // are picked out before the general error text below.
    if (rc == -ENXIO || rc == -ENODEV)
        return fail("io %s: %s", z, ncxdisk::no_path_hint(d, rc).c_str());
    if (rc == -EINVAL)
        return fail("io %s: bs must be a multiple of 512 no larger than the path's transfer "
                    "limit (%u bytes), size no larger than the disk",
                    z, ncxdisk::max_blocks(d) * ncxdisk::SECTOR);
    if (rc) return fail("io %s: %s", z, errno_text(rc).c_str());
    printf("io %s: rw=%s bs=%u iodepth=%u jobs=%u verify=%d\n", z, ncxdisk::rw_text(o.rw), o.bs,
           o.iodepth, o.jobs, o.verify ? 1 : 0);
    printf("io %s: reads %llu, writes %llu, errors %llu in %.3f s\n", z,
           (unsigned long long)r.reads, (unsigned long long)r.writes, (unsigned long long)r.errors,
           (double)r.elapsed_ns / 1e9);
    // MB here is 10^6 bytes: 2000 operations of 4096 bytes a second show as 8.19 MB/s.
    printf("io %s: %.0f IOPS, %.2f MB/s\n", z, per_sec(r.ios(), r.elapsed_ns),
           per_sec(r.read_bytes + r.write_bytes, r.elapsed_ns) / 1e6);
    printf("io %s: latency p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us\n", z,
           (double)r.lat_p50_ns / 1e3, (double)r.lat_p99_ns / 1e3, (double)r.lat_p999_ns / 1e3,
           (double)r.lat_max_ns / 1e3);
    // Nanoseconds of CPU time divided by 1000 and by the I/O count; a run that completed none
    // prints 0.0.
    printf("io %s: host cpu %.1f us per I/O\n", z,
           r.ios() ? (double)r.cpu_ns / 1e3 / (double)r.ios() : 0.0);
    if (o.verify) printf("io %s: verify failures %llu\n", z, (unsigned long long)r.verify_failures);
    for (const std::string &p : r.problems)
        printf("io %s: verify: %s\n", z, p.c_str());
    for (const std::string &p : r.failures)
        printf("io %s: failed: %s\n", z, p.c_str());
    // The figures and the lists of problems are already printed when the command fails. I/O errors
    // are reported ahead of verify failures, so a run with both ends with the first error's text.
    if (r.errors) return fail("io %s: %s", z, r.first_error.c_str());
    if (r.verify_failures)
        return fail("io %s: %llu blocks failed to verify", z,
                    (unsigned long long)r.verify_failures);
    return 0;
}

// Reads back every block the journal names and says what each holds.
int cmd_verify_journal(const args_t &a)
{
    // unreadable-ok: after a failed hold-up, data may be lost, but only as
    // a read that fails.
    const bool lost_ok = a.size() == 4 && a[3] == "lost-ok";
    const bool unreadable_ok = a.size() == 4 && a[3] == "unreadable-ok";
    // A fourth word is accepted only when it is one of the two known ones, so a misspelt allowance
    // fails instead of being ignored.
    if (a.size() != 3 && !lost_ok && !unreadable_ok)
        return fail("usage: verify-journal DISK FILE [lost-ok|unreadable-ok]");
    ncxdisk::disk d;
    if (!ncxdisk::disk_parse(a[1], &d))
        return fail("verify-journal: bad disk '%s' (a zone, e.g. a0)", a[1].c_str());
    const char *z = d.zone.c_str();
    ncxdisk::journal_index ix;
    if (int rc = ncxdisk::journal_load(a[2], &ix))
        return fail("verify-journal %s: %s: %s", z, a[2].c_str(),
                    rc == -EINVAL    ? "damaged record"
                    : rc == -ENOTSUP ? "not a journal (not a regular file)"
                    : rc == -EBADMSG ? "not a journal (it does not start with a journal record)"
                                     : errno_text(rc).c_str());
    // The check reads from several threads, each for the caller.
    std::atomic<int> path_rc{0};
    // Copied by value in the calling thread, since the reads run on threads where current_cred()
    // need not give the caller's credentials. Each read then puts them on for its own duration.
    const struct cred caller = *current_cred();
    auto read = [&](u64 lba, u32 count, u8 *buf) {
        plat::cred_scope as(caller);
        const ncxdisk::answer an = ncxdisk::transfer(d, false, lba, count, buf);
        // Keeps the last transport error seen by any reading thread. Relaxed order is enough: the
        // value stands alone and is looked at after journal_check has returned.
        if (an.rc) path_rc.store(an.rc, std::memory_order_relaxed);
        // A transport error is passed on as it is, a good answer becomes 0, and an answer that
        // arrived but is not good becomes -EIO.
        return an.rc ? an.rc : ncxdisk::answer_good(an) ? 0 : -EIO;
    };
    ncxdisk::journal_tally t;
    ncxdisk::journal_check(ix, read, &t, ncxdisk::CHECK_PARALLEL);
    // Without a path to the disk the tally says nothing about its blocks, so the command stops
    // here, before journal_settle would record those results in the journal.
    if (const int prc = path_rc.load(); prc == -ENXIO || prc == -ENODEV)
        return fail("verify-journal %s: %s", z, ncxdisk::no_path_hint(d, prc).c_str());
    using v = ncxdisk::block_verdict;
    printf("verify-journal %s: records %llu, torn %llu\n", z, (unsigned long long)t.records,
           (unsigned long long)t.dropped);
    printf("verify-journal %s: blocks %llu, intact %llu, in flight old %llu, in flight new "
           "%llu, lost %llu, corrupt %llu, unreadable %llu\n",
           z, (unsigned long long)t.blocks, (unsigned long long)t.of(v::intact),
           (unsigned long long)t.of(v::in_flight_old), (unsigned long long)t.of(v::in_flight_new),
           (unsigned long long)t.of(v::lost), (unsigned long long)t.of(v::corrupt),
           (unsigned long long)t.of(v::unreadable));
    for (const std::string &p : t.problems)
        printf("verify-journal %s: %s\n", z, p.c_str());
    // Writes in flight at the cut can land no more: each such block keeps
    // what it read now, and a later check holds it to that.
    if (const int src = ncxdisk::journal_settle(a[2], t))
        return fail("verify-journal %s: %s: cannot record the blocks settled: %s", z, a[2].c_str(),
                    errno_text(src).c_str());
    // Tolerated verdicts are taken off the total: with 5 failures of which 3 are lost, lost-ok
    // leaves 2. This relies on failures() including both lost and unreadable blocks; otherwise the
    // unsigned subtraction could wrap.
    const u64 bad = t.failures() - (lost_ok ? t.of(v::lost) : 0) -
                    (unreadable_ok ? t.of(v::unreadable) : 0);
    if (bad)
        return fail("verify-journal %s: %llu blocks %s", z, (unsigned long long)bad,
                    lost_ok         ? "corrupt or unreadable"
                    : unreadable_ok ? "lost or corrupt"
                                    : "lost, corrupt or unreadable");
    return 0;
}

// Journals a write that reaches the disk by another way than ncx (a copy
// through the NBD server): "submit" makes FILE, BLOCKS 512-byte blocks
// from LBA 0 stamped with the journal's next generation, and records them
// sent; "ack", once the copy of FILE has been acknowledged, records them
// acknowledged. verify-journal then checks the disk as after `io`.
int cmd_journal_write(const args_t &a)
{
    const bool submit = a.size() == 5 && a[2] == "submit";
    const bool ack = a.size() == 4 && a[2] == "ack";
    if (!submit && !ack) return fail("usage: journal-write JOURNAL submit FILE BLOCKS | ack FILE");
    const std::string &jpath = a[1], &fpath = a[3];
    unsigned long long blocks = 0;
    // The upper limit keeps the count within the u32 that the journal record takes. All the blocks
    // are built in memory first, so 2048 blocks need 1 MiB.
    if (submit && (!parse_number(a[4], 0, 1ull << 31, &blocks) || !blocks))
        return fail("journal-write: bad block count '%s' (1 to 2^31)", a[4].c_str());
    std::vector<u8> data;
    if (ack) {
        // The generation is the one FILE carries: every block must carry it.
        const int fd = ::open(fpath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail("journal-write: %s: %s", fpath.c_str(), errno_text(-errno).c_str());
        u8 buf[1 << 16];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            data.insert(data.end(), buf, buf + n);
        // The error is saved before close(), which may change errno.
        const int err = n < 0 ? -errno : 0;
        close(fd);
        if (err) return fail("journal-write: %s: %s", fpath.c_str(), errno_text(err).c_str());
        blocks = data.size() / ncxdisk::SECTOR;
        // An empty file and one with a partial block are both refused: 1024 bytes are two blocks,
        // 1000 bytes are one with 488 left over.
        if (!blocks || data.size() % ncxdisk::SECTOR)
            return fail("journal-write: %s: not whole 512-byte blocks", fpath.c_str());
    }
    ncxdisk::journal_writer jw;
    if (const int rc = jw.open(jpath))
        return fail("journal-write: %s: %s", jpath.c_str(), errno_text(rc).c_str());
    u64 gen = 0;
    if (ack) {
        for (u64 lba = 0; lba < blocks; lba++) {
            const ncxdisk::stamp_check c = ncxdisk::stamp_read(&data[lba * ncxdisk::SECTOR], lba);
            // Block 0 sets the generation and later blocks must match it. A file mixing blocks of
            // two submissions is therefore refused at the first block that differs.
            if (c.what != ncxdisk::stamp_check::good || (lba && c.gen != gen))
                return fail("journal-write: %s: block %llu is not a stamped block of the copy",
                            fpath.c_str(), (unsigned long long)lba);
            gen = c.gen;
        }
        // A generation above the journal's last has no submission in it, so there is nothing to
        // acknowledge.
        if (gen > jw.last_gen())
            return fail("journal-write: %s: generation %llu was never submitted", fpath.c_str(),
                        (unsigned long long)gen);
    } else {
        // Only submit draws a new generation, one past the value worked out from the journal's
        // last one and the clock. An ack takes the generation found in FILE.
        gen = ncxdisk::first_generation(true, jw.last_gen(), ncxdisk::clock_generation()) + 1;
        data.resize(blocks * ncxdisk::SECTOR);
        for (u64 lba = 0; lba < blocks; lba++)
            ncxdisk::stamp_fill(&data[lba * ncxdisk::SECTOR], lba, gen);
        const int fd = ::open(fpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return fail("journal-write: %s: %s", fpath.c_str(), errno_text(-errno).c_str());
        size_t off = 0;
        // write() may take less than it is offered, so the loop goes on from off until all the
        // bytes are out or a call makes no progress.
        while (off < data.size()) {
            const ssize_t n = write(fd, data.data() + off, data.size() - off);
            if (n <= 0) break;
            off += (size_t)n;
        }
        // If the loop stopped early, errno still belongs to write(), so it is read before anything
        // else is called. Otherwise close() runs inside this expression, and its failure counts as
        // a failed write.
        const int err = off < data.size() ? -errno : close(fd) ? -errno : 0;
        // Closes the file only on the path where the expression above did not; a second close
        // could hit a descriptor number already in use elsewhere.
        if (off < data.size()) close(fd);
        if (err) return fail("journal-write: %s: %s", fpath.c_str(), errno_text(err).c_str());
    }
    // The submission is on stable storage before the copy can start.
    int rc = jw.record(submit ? ncxdisk::journal_kind::submit : ncxdisk::journal_kind::ack, 0,
                       (u32)blocks, gen);
    // The sync is tried only after the record was accepted, and rc keeps whichever error came
    // first. Success is printed only once both have worked, so the user can take that line as the
    // go-ahead for the copy.
    if (rc || (rc = jw.sync()))
        return fail("journal-write: %s: %s", jpath.c_str(), errno_text(rc).c_str());
    printf("journal-write: %s generation %llu, blocks %llu\n",
           submit ? "submitted" : "acknowledged", (unsigned long long)gen, blocks);
    return 0;
}

const command_group io_commands{{
    {"io",
     "io DISK [rw=MODE] [bs=N] [iodepth=N] [jobs=N] [size=N] [runtime=S] [verify=1] "
     "[rwmixread=P] [journal=FILE]",
     "a workload on a zone's disk (fio's knobs): IOPS, MB/s, latency percentiles, host CPU per "
     "I/O; verify=1 checks every block's LBA, generation and checksum; journal=FILE (with "
     "verify=1) records each write, synced, at submission and at acknowledgement",
     cmd_io},
    {"verify-journal", "verify-journal DISK FILE [lost-ok|unreadable-ok]",
     "after a power cut: read back every block a journal=FILE run wrote and classify it "
     "(intact, in flight old or new, lost, corrupt, unreadable); fails on any lost (unless "
     "lost-ok), corrupt or unreadable (unless unreadable-ok) block",
     cmd_verify_journal},
    {"journal-write", "journal-write JOURNAL submit FILE BLOCKS | ack FILE",
     "journal a copy made outside ncx (e.g. through the NBD server): submit makes FILE, BLOCKS "
     "stamped blocks from LBA 0 at the journal's next generation, and records them sent; ack "
     "records FILE's blocks acknowledged",
     cmd_journal_write},
}};

} // namespace
} // namespace ncx
