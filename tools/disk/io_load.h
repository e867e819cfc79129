// A workload on a zone's disk with the knobs fio users know: jobs threads,
// each keeping iodepth commands in flight through the midlayer, sequential
// or random blocks of bs bytes over the first `size` bytes of the disk,
// for one pass or for a run time. With verify every 512-byte block written
// carries its LBA, a generation and a checksum (disk.h), and every block
// read is checked against the generation last written there in this run,
// so a wrong, stale or torn block is reported with its LBA. Commands on one
// block never overlap while verifying, so the generation expected is exact.
// A read-only run verifies what an earlier run wrote: every block must
// carry its stamp; in a run that writes, blocks it has not written yet are
// checked for their LBA and checksum only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "disk.h"

namespace ncxdisk
{

enum class rw_mode { read, write, randread, randwrite, randrw };

struct io_options {
    rw_mode rw = rw_mode::read;
    u32 bs = 4096;
    u32 iodepth = 1;
    u32 jobs = 1;
    u64 size = 0;       // bytes from LBA 0; 0: the whole disk
    u64 runtime_ns = 0; // 0: each job makes `loops` passes of `size` bytes
    u32 loops = 1;
    bool verify = false;
    u32 rwmixread = 50; // percent of reads in randrw
    u64 seed = 1;
    std::string journal; // verify: each write's submission and acknowledgement (journal.h)
};

// Words "rw=randread", "bs=4k", "iodepth=32", "jobs=4", "size=64m",
// "runtime=10" (seconds; "500ms" too), "loops=N", "verify=1",
// "rwmixread=70", "seed=N", "journal=FILE". False with a reason for
// anything else.
bool io_parse(const std::vector<std::string> &words, io_options *o, std::string *why);
const char *rw_text(rw_mode m);

struct io_progress {
    u64 reads = 0, writes = 0, errors = 0;
    u64 bytes = 0;
    u64 elapsed_ns = 0;
};

struct io_report {
    u64 reads = 0, writes = 0, errors = 0;
    u64 read_bytes = 0, write_bytes = 0;
    u64 elapsed_ns = 0;
    u64 lat_p50_ns = 0, lat_p99_ns = 0, lat_p999_ns = 0, lat_max_ns = 0;
    // Host CPU over the run: the process's, less the card models' own
    // threads (the card is hardware, not host).
    u64 cpu_ns = 0;
    u64 verify_failures = 0;
    std::vector<std::string> problems; // the first few verify failures
    std::vector<std::string> failures; // every failed command (the first 64), with its LBA
    std::string first_error;           // the first command that failed, with its LBA
    u64 ios() const { return reads + writes; }
};

// Runs the workload. 0, or -EINVAL (options the disk cannot take: bs not a
// multiple of 512 or above the path's transfer limit, size beyond the disk),
// -ENODEV (no adapter), -ENXIO (no path), -EACCES (the caller may not
// use the disk), -ENOSPC (a disk of capacity 0),
// -EINVAL for a journal without verify, -errno when the journal cannot be
// opened. A journal record that cannot be written stops the run as a
// failed command does (`first_error` says so). The first failing
// command stops the run; it counts in `errors`. `tick`, when given, is
// called about once a second with the counts so far.
// The generation a run's writes count on from: the highest in its journal
// when that holds any, else the clock's (`clock_gen`).
u64 first_generation(bool journalled, u64 journal_last, u64 clock_gen);
// The clock's generation now: above every generation an earlier run took
// from the clock.
u64 clock_generation();

int io_run(const disk &d, const io_options &o, io_report *r,
           const std::function<void(const io_progress &)> &tick = {});

} // namespace ncxdisk
