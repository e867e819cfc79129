// A workload on a zone's disk with fio's knobs: a progress line each
// second on a terminal, then the figures.
#include <unistd.h>

#include <cstdio>

#include "commands.h"
#include "io_load.h"

namespace ncx
{
namespace
{
const char *const usage = "usage: io DISK [rw=read|write|randread|randwrite|randrw] [bs=4k] "
                          "[iodepth=1] [jobs=1] [size=BYTES] [runtime=SECONDS] [verify=0|1] "
                          "[loops=1] [rwmixread=50] [seed=N]";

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
    if (tty) printf("\r%*s\r", 72, "");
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
    printf("io %s: %.0f IOPS, %.2f MB/s\n", z, per_sec(r.ios(), r.elapsed_ns),
           per_sec(r.read_bytes + r.write_bytes, r.elapsed_ns) / 1e6);
    printf("io %s: latency p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us\n", z,
           (double)r.lat_p50_ns / 1e3, (double)r.lat_p99_ns / 1e3, (double)r.lat_p999_ns / 1e3,
           (double)r.lat_max_ns / 1e3);
    printf("io %s: host cpu %.1f us per I/O\n", z,
           r.ios() ? (double)r.cpu_ns / 1e3 / (double)r.ios() : 0.0);
    if (o.verify) printf("io %s: verify failures %llu\n", z, (unsigned long long)r.verify_failures);
    for (const std::string &p : r.problems)
        printf("io %s: verify: %s\n", z, p.c_str());
    if (r.errors) return fail("io %s: %s", z, r.first_error.c_str());
    if (r.verify_failures)
        return fail("io %s: %llu blocks failed to verify", z,
                    (unsigned long long)r.verify_failures);
    return 0;
}

const command_group io_commands{{
    {"io",
     "io DISK [rw=MODE] [bs=N] [iodepth=N] [jobs=N] [size=N] [runtime=S] [verify=1] "
     "[rwmixread=P]",
     "a workload on a zone's disk (fio's knobs): IOPS, MB/s, latency percentiles, host CPU per "
     "I/O; verify=1 checks every block's LBA, generation and checksum",
     cmd_io},
}};

} // namespace
} // namespace ncx
