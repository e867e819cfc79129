// The power-cut campaign. Each cycle is one run of ncx on the same card
// image: it brings the stack up (after a cut: the recovery), checks every
// block the journal names (verify-journal), arms a cut at a random point
// and runs a verifying, journalled workload until the cut ends the host.
// Damage accumulates on the image as on a real card. A failing cycle's
// image (as it was before that run) and journal are kept with the command
// that replays the run.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
struct options {
    std::string ncx;
    std::string dir = "powercut-run";
    unsigned cycles = 10;
    uint64_t seed = 1;
    unsigned eb = 512;
    // Spare percent of the format; 0: the flash type's. A small geometry
    // (--eb below 512) leaves too little room for the type's spare.
    unsigned spare = 0;
    // Pages per erase block of a new image; 0: the card's. 32 gives 2 MB
    // segments, so a campaign fills a small zone and its GC runs.
    unsigned eb_pages = 0;
    std::string size = "16m";
    bool unaligned = true; // sector-granular writes in the mix
    // A segment taken after an unclean start is erased first, a few hundred
    // erases a workload: a cut within the first few comes before any write
    // was acknowledged, and its check has nothing to find.
    unsigned max_program = 4000, max_erase = 2000, max_ms = 400;
    unsigned fresh_every = 0; // 0: one image for the whole campaign
    unsigned timeout_s = 300;
    bool keep_going = false;
    double minutes = 0;
    bool lost_ok = false; // lost blocks are counted, not failures
    // The cuts' hold-up fails (programs in flight torn): acknowledged data
    // may then be lost, but only as a read that fails, never as wrong data.
    bool failed_holdup = false;
    bool kinds[4] = {true, true, true, false}; // program, erase, time, kill
    // A kill comes once the journal has grown by up to this many records
    // (then after up to --kill-jitter microseconds more), or not at all when
    // the run ends first.
    unsigned max_records = 20000, kill_jitter_us = 20000;
    // Cuts armed before insmod, on a kept image: they land in the recovery,
    // the bring-up or the check as well as in the workloads.
    bool arm_early = false;
    // A kill comes at a moment up to --max-ms after the run starts (the
    // start-up and the check included), not after the journal's growth.
    bool kill_by_time = false;
    // A die of card 0 made dead before a new image is formatted (the image
    // keeps it); -1: none.
    int dead_die = -1;
    bool raid = false; // each new image formatted mirrored (raid=1)
};

void usage()
{
    fputs("usage: ncx-powercut [--ncx PATH] [--dir DIR] [--cycles N] [--seed N] [--eb N]\n"
          "         [--spare PCT] [--eb-pages N] [--size BYTES] [--aligned-only]\n"
          "         [--max-program K] [--max-erase K] [--max-ms MS] [--fresh-every N]\n"
          "         [--timeout S] [--minutes M] [--keep-going] [--lost-ok] [--failed-holdup]\n"
          "         [--cuts program,erase,time,kill] [--max-records N] [--kill-jitter US]\n"
          "         [--arm-early] [--kill-by-time] [--dead-die D] [--raid]\n",
          stderr);
}

double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int sh(const std::string &cmd)
{
    const int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

double cpu_s(const rusage &ru)
{
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 +
           (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec / 1e6;
}

off_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// A kill of the run: once `journal` has grown by `records` records, after
// `jitter_us` more microseconds; or, when `ms` is not 0, `ms` milliseconds
// after the run started. None when both are 0.
struct kill_plan {
    std::string journal;
    uint64_t records = 0;
    unsigned jitter_us = 0;
    unsigned ms = 0;
};

// Waits (up to 5 s) until the kernel lists no lock of the reaped `pid`: a
// process that has been reaped can still hold the image's locks while
// another reads its /proc entries and with them its memory, which maps
// the image; a reboot would have dropped them.
void wait_locks_released(pid_t pid)
{
    for (int i = 0; i < 500; i++) {
        FILE *f = fopen("/proc/locks", "re");
        if (!f) return;
        bool held = false;
        char line[256];
        long who = 0;
        while (!held && fgets(line, sizeof(line), f))
            held = sscanf(line, "%*s %*s %*s %*s %ld", &who) == 1 && who == (long)pid;
        fclose(f);
        if (!held) return;
        usleep(10000);
    }
}

int exit_code(pid_t pid, int st)
{
    wait_locks_released(pid);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Runs ncx -q -c SCRIPT in `cwd`, its output into `log`. Its exit status
// (128 + the signal when one ended it); -1 when it had to be killed after
// the time-out. `cpu` gets the run's CPU seconds: on a shared machine its
// wall time says more about the load.
int run_ncx(const options &o, const std::string &cwd, const std::string &script,
            const std::string &log, double *cpu, const kill_plan &kp = {})
{
    const off_t base = kp.records ? file_size(kp.journal) : 0;
    double kill_at = kp.ms ? now_s() + kp.ms / 1e3 : 0;
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(o.ncx.c_str(), o.ncx.c_str(), "-q", "-c", script.c_str(), (char *)nullptr);
        _exit(127);
    }
    const double deadline = now_s() + o.timeout_s;
    for (;;) {
        int st = 0;
        rusage ru{};
        const pid_t r = wait4(pid, &st, WNOHANG, &ru);
        if (r == pid) {
            *cpu = cpu_s(ru);
            return exit_code(pid, st);
        }
        if (kp.records && !kill_at && (uint64_t)(file_size(kp.journal) - base) >= kp.records * 32)
            kill_at = now_s() + kp.jitter_us / 1e6;
        if (kill_at && now_s() >= kill_at) {
            kill(pid, SIGKILL);
            wait4(pid, &st, 0, &ru);
            *cpu = cpu_s(ru);
            return exit_code(pid, st);
        }
        if (now_s() > deadline) {
            kill(pid, SIGKILL);
            wait4(pid, &st, 0, &ru);
            *cpu = cpu_s(ru);
            wait_locks_released(pid);
            return -1;
        }
        usleep(kp.records || kp.ms ? 500 : 2000);
    }
}

std::string slurp(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return s;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

struct check_counts {
    bool seen = false;
    uint64_t blocks = 0, intact = 0, old_ = 0, new_ = 0, lost = 0, corrupt = 0, unreadable = 0;
};

check_counts parse_check(const std::string &out)
{
    check_counts c;
    const size_t at = out.find("verify-journal a0: blocks ");
    if (at == std::string::npos) return c;
    c.seen =
        sscanf(out.c_str() + at,
               "verify-journal a0: blocks %" SCNu64 ", intact %" SCNu64 ", in flight old %" SCNu64
               ", in flight new %" SCNu64 ", lost %" SCNu64 ", corrupt %" SCNu64
               ", unreadable %" SCNu64,
               &c.blocks, &c.intact, &c.old_, &c.new_, &c.lost, &c.corrupt, &c.unreadable) == 7;
    return c;
}

// A new image's card description in `dir`, with the erase block cut to
// --eb-pages pages (the card's own geometry without it).
void card_conf(const options &o, const std::string &dir)
{
    if (!o.eb_pages) return;
    sh("mkdir -p " + quote(dir + "/ncx-host/card0") +
       " && printf 'kind=gen3\\ndbid=0x06000000\\neb_pages=%u\\n' " + std::to_string(o.eb_pages) +
       " > " + quote(dir + "/ncx-host/card0/card.conf"));
}

// What a check lets pass besides intact blocks and blocks in flight.
std::string check_opt(const options &o)
{
    return o.lost_ok ? " lost-ok" : o.failed_holdup ? " unreadable-ok" : "";
}

// One io command of the mix: block size, depth, jobs, pattern.
std::string workload(std::mt19937_64 &rng, const options &o, const std::string &journal)
{
    struct shape {
        const char *rw;
        const char *bs;
        unsigned depth, jobs;
        bool unaligned;
    };
    static const shape shapes[] = {
        {"randwrite", "4k", 8, 2, false},  {"write", "32k", 4, 1, false},
        {"randrw", "8k", 4, 3, false},     {"randwrite", "48k", 2, 2, false},
        {"randwrite", "1536", 4, 2, true}, {"randwrite", "512", 8, 1, true},
        {"write", "2560", 2, 1, true},
    };
    std::vector<const shape *> pick;
    // After a failed hold-up a block may read as an error: a verifying
    // read of it would end the workload.
    for (const shape &s : shapes)
        if ((o.unaligned || !s.unaligned) && !(o.failed_holdup && !strcmp(s.rw, "randrw")))
            pick.push_back(&s);
    const shape &s = *pick[rng() % pick.size()];
    char buf[256];
    snprintf(buf, sizeof(buf),
             "io a0 rw=%s bs=%s iodepth=%u jobs=%u size=%s loops=%u seed=%u verify=1 journal=%s",
             s.rw, s.bs, s.depth, s.jobs, o.size.c_str(), 1 + (unsigned)(rng() % 2),
             (unsigned)(rng() % 100000), journal.c_str());
    return buf;
}
} // namespace

int main(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool has = i + 1 < argc;
        if (a == "--ncx" && has)
            o.ncx = argv[++i];
        else if (a == "--dir" && has)
            o.dir = argv[++i];
        else if (a == "--cycles" && has)
            o.cycles = (unsigned)atoi(argv[++i]);
        else if (a == "--seed" && has)
            o.seed = strtoull(argv[++i], nullptr, 0);
        else if (a == "--eb" && has)
            o.eb = (unsigned)atoi(argv[++i]);
        else if (a == "--spare" && has)
            o.spare = (unsigned)atoi(argv[++i]);
        else if (a == "--eb-pages" && has)
            o.eb_pages = (unsigned)atoi(argv[++i]);
        else if (a == "--size" && has)
            o.size = argv[++i];
        else if (a == "--aligned-only")
            o.unaligned = false;
        else if (a == "--max-program" && has)
            o.max_program = (unsigned)atoi(argv[++i]);
        else if (a == "--max-erase" && has)
            o.max_erase = (unsigned)atoi(argv[++i]);
        else if (a == "--max-ms" && has)
            o.max_ms = (unsigned)atoi(argv[++i]);
        else if (a == "--fresh-every" && has)
            o.fresh_every = (unsigned)atoi(argv[++i]);
        else if (a == "--timeout" && has)
            o.timeout_s = (unsigned)atoi(argv[++i]);
        else if (a == "--minutes" && has)
            o.minutes = atof(argv[++i]);
        else if (a == "--keep-going")
            o.keep_going = true;
        else if (a == "--lost-ok")
            o.lost_ok = true;
        else if (a == "--failed-holdup")
            o.failed_holdup = true;
        else if (a == "--max-records" && has)
            o.max_records = (unsigned)atoi(argv[++i]);
        else if (a == "--kill-jitter" && has)
            o.kill_jitter_us = (unsigned)atoi(argv[++i]);
        else if (a == "--arm-early")
            o.arm_early = true;
        else if (a == "--kill-by-time")
            o.kill_by_time = true;
        else if (a == "--raid")
            o.raid = true;
        else if (a == "--dead-die" && has)
            o.dead_die = atoi(argv[++i]);
        else if (a == "--cuts" && has) {
            const std::string l = std::string(",") + argv[++i] + ",";
            const char *names[] = {",program,", ",erase,", ",time,", ",kill,"};
            for (int k = 0; k < 4; k++)
                o.kinds[k] = l.find(names[k]) != std::string::npos;
        } else {
            usage();
            return 2;
        }
    }
    if (o.ncx.empty()) {
        // The ncx built beside this program.
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) return 2;
        self[n] = 0;
        std::string p = self;
        o.ncx = p.substr(0, p.rfind('/') + 1) + "ncx";
    }
    if (o.ncx[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof(cwd))) return 2;
        o.ncx = std::string(cwd) + "/" + o.ncx;
    }
    if (!o.cycles || !o.max_program || !o.max_erase || !o.max_ms || !o.max_records ||
        !(o.kinds[0] || o.kinds[1] || o.kinds[2] || o.kinds[3])) {
        usage();
        return 2;
    }
    if (sh("mkdir -p " + quote(o.dir)) != 0) return 2;
    {
        char buf[4096];
        if (o.dir[0] != '/' && getcwd(buf, sizeof(buf))) o.dir = std::string(buf) + "/" + o.dir;
    }
    // One campaign to a folder: a second one there would drop the first's
    // image and journal under its running ncx, whose writes then land in
    // the second's journal and are counted lost at its next check. The lock
    // is inherited by every ncx started here (no close-on-exec), so one that
    // outlives a campaign ended by hand keeps the folder too; what a killed
    // run leaves behind for a moment (its children) is waited for, 5 s.
    const std::string lock_path = o.dir + "/lock";
    const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
    int err = lock_fd < 0 ? errno : 0;
    for (int i = 0; lock_fd >= 0; i++) {
        if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            err = 0;
            break;
        }
        err = errno;
        if (err != EWOULDBLOCK || i == 500) break;
        usleep(10000);
    }
    if (lock_fd < 0) {
        fprintf(stderr, "powercut: %s: %s\n", lock_path.c_str(), strerror(err));
        return 2;
    }
    if (err) {
        fprintf(stderr,
                "powercut: %s is in use by another campaign (or an ncx one left running): %s\n",
                o.dir.c_str(), strerror(err));
        return 2;
    }
    const std::string work = o.dir + "/work", prev = o.dir + "/prev";
    const std::string journal = o.dir + "/journal", log = o.dir + "/last.log";
    // Every run's script since the image was made: what wrote the blocks a
    // failing check names.
    const std::string history = o.dir + "/history.txt";
    const std::string load =
        "insmod ncxcommon; insmod ncxv3 eb_per_schan=" + std::to_string(o.eb) + "; ";
    std::mt19937_64 rng(o.seed);

    const char *kinds[] = {"program", "erase", "time", "kill"};
    unsigned armed[4] = {}, came[4] = {}, at_stop = 0, at_start = 0;
    uint64_t blocks = 0, lost = 0, corrupt = 0, unreadable = 0, in_flight = 0;
    unsigned failures = 0, done = 0, no_cut = 0;
    double total_s = 0, worst_s = 0, total_cpu = 0, cycles_s = 0;
    bool fresh = true;
    printf("powercut: ncx %s, dir %s, seed %" PRIu64
           ", eb_per_schan %u, spare %u, eb pages %u, region %s%s%s\n",
           o.ncx.c_str(), o.dir.c_str(), o.seed, o.eb, o.spare, o.eb_pages, o.size.c_str(),
           o.unaligned ? "" : ", aligned writes only", o.raid ? ", mirrored" : "");
    // One more run than cycles: the last only checks.
    // With --minutes, the first cycle to start after them only checks.
    const double begin = now_s();
    for (unsigned c = 0; c <= o.cycles; c++) {
        const double cycle_t0 = now_s();
        const bool last = c == o.cycles || (o.minutes > 0 && cycle_t0 - begin >= o.minutes * 60);
        // (An image a failure dropped was checked by that failing run.)
        if (o.fresh_every && c && c % o.fresh_every == 0 && !last && !fresh) {
            // The last cut on this image is checked before the image goes.
            double cpu = 0;
            const int rc =
                run_ncx(o, work, load + "verify-journal a0 " + journal + check_opt(o), log, &cpu);
            const check_counts k = parse_check(slurp(log));
            blocks += k.blocks;
            lost += k.lost;
            corrupt += k.corrupt;
            unreadable += k.unreadable;
            in_flight += k.old_ + k.new_;
            const bool bad = rc != 0 || !k.seen || (k.lost && !o.lost_ok) || k.corrupt ||
                             (k.unreadable && !o.failed_holdup);
            printf("cycle %u: check before a new image, blocks %" PRIu64 " in flight %" PRIu64
                   " lost %" PRIu64 " corrupt %" PRIu64 " unreadable %" PRIu64 "%s\n",
                   c, k.blocks, k.old_ + k.new_, k.lost, k.corrupt, k.unreadable,
                   bad ? " FAILED" : "");
            fflush(stdout);
            if (bad) {
                failures++;
                const std::string keep = o.dir + "/fail-" + std::to_string(c) + "-check";
                sh("rm -rf " + quote(keep) + "; mkdir -p " + quote(keep) +
                   "; cp -a --sparse=always " + quote(work + "/ncx-host") + " " +
                   quote(keep + "/ncx-host") + "; cp " + quote(journal) + " " + quote(log) + " " +
                   quote(history) + " " + quote(keep));
                printf("cycle %u: exit status %d; kept in %s\n", c, rc, keep.c_str());
                if (!o.keep_going) break;
            }
            fresh = true;
        }
        // `before`: what the run does before the load.
        std::string before, script;
        if (fresh) {
            // The journal exists even when a cut comes before the first write.
            sh("rm -rf " + quote(work) + "; mkdir -p " + quote(work) + "; : > " + quote(journal));
            card_conf(o, work);
            if (o.dead_die >= 0) before += "nand die 0 " + std::to_string(o.dead_die) + " dead; ";
            script += "ftl format a0" +
                      (o.spare ? " spare=" + std::to_string(o.spare) : std::string()) +
                      (o.raid ? " raid=1" : "") + "; ";
        } else {
            // The image before this run's recovery, to replay it if it fails.
            sh("rm -rf " + quote(prev) + "; cp -a --sparse=always " + quote(work) + " " +
               quote(prev) + " && cp " + quote(journal) + " " + quote(prev + "/journal"));
            script += "verify-journal a0 " + journal + check_opt(o) + "; ";
        }
        int kind = -1;
        uint64_t at = 0;
        unsigned n = 0;
        kill_plan kp;
        // A cut armed before the load may come before the check has counted
        // (a new image's is armed after its format, which it must not tear).
        const bool early = o.arm_early && !fresh;
        const bool timed_kill = o.kill_by_time && !fresh;
        if (!last) {
            // Campaigns without kills draw as they always did.
            const unsigned nk = o.kinds[3] ? 4 : 3;
            do
                kind = (int)(rng() % nk);
            while (!o.kinds[kind]);
            at = 1 + rng() % (kind == 0    ? o.max_program
                              : kind == 1  ? o.max_erase
                              : kind == 2  ? o.max_ms
                              : timed_kill ? o.max_ms
                                           : o.max_records);
            armed[kind]++;
            std::string &arm = early ? before : script;
            if (kind == 3 && timed_kill)
                kp = {journal, 0, 0, (unsigned)at};
            else if (kind == 3)
                kp = {journal, at, (unsigned)(rng() % (o.kill_jitter_us + 1))};
            else if (o.failed_holdup)
                arm += "nand holdup 0 failed; ";
            if (kind != 3)
                arm += kind == 2 ? "nand cut 0 after " + std::to_string(at) + "; "
                                 : "nand cut 0 " + std::string(kinds[kind]) + " " +
                                       std::to_string(at) + "; ";
            n = 1 + (unsigned)(rng() % 3);
            for (unsigned w = 0; w < n; w++)
                script += workload(rng, o, journal) + "; ";
        }
        script = before + load + script;
        if (FILE *h = fopen(history.c_str(), fresh ? "w" : "a")) {
            if (kind == 3 && timed_kill)
                fprintf(h, "cycle %u: killed (SIGKILL) %" PRIu64 " ms after the start\n", c, at);
            else if (kind == 3)
                fprintf(h,
                        "cycle %u: killed (SIGKILL) %u us after %" PRIu64 " more journal records\n",
                        c, kp.jitter_us, at);
            fprintf(h, "cycle %u: %s\n", c, script.c_str());
            fclose(h);
        }
        const double t0 = now_s();
        double cpu = 0;
        const int rc = run_ncx(o, work, script, log, &cpu, kp);
        const double dt = now_s() - t0;
        total_s += dt;
        total_cpu += cpu;
        worst_s = dt > worst_s ? dt : worst_s;
        done++;
        const std::string out = slurp(log);
        const check_counts k = parse_check(out);
        // Where the cut came (die, block, page, operations torn): what a later
        // failing check is traced back to. One that came after every workload
        // had ended came in the unload, whose own writes (the padding of
        // partly written erase blocks) it tore.
        const size_t cut_at = out.find("power lost: ");
        bool stop = false;
        if (cut_at != std::string::npos) {
            unsigned ended = 0;
            for (size_t p = 0; (p = out.find("io a0: reads ", p)) < cut_at; p++)
                ended++;
            stop = n && ended >= n;
            if (FILE *h = fopen(history.c_str(), "a")) {
                fprintf(h, "cycle %u: %s%s\n", c,
                        out.substr(cut_at, out.find('\n', cut_at) - cut_at).c_str(),
                        stop ? " (in the unload, after the workloads)" : "");
                fclose(h);
            }
        }
        blocks += k.blocks;
        lost += k.lost;
        corrupt += k.corrupt;
        unreadable += k.unreadable;
        in_flight += k.old_ + k.new_;
        const bool killed = kind == 3 && rc == 128 + SIGKILL;
        if ((rc == 3 && kind >= 0 && kind < 3) || killed) came[kind]++;
        if (rc == 3 && stop) at_stop++;
        if (rc == 0 && !last) no_cut++;
        // A command that failed before the cut (or the kill) fails the cycle,
        // whatever ended the run: the script stops at it, and a cut in the
        // unload would otherwise end it with the cut's status.
        const size_t end = cut_at == std::string::npos ? out.size() : cut_at;
        const bool failed_before = out.rfind("error: ", 0) == 0 || out.find("\nerror: ") < end;
        // A cut or kill that may come before the check has counted leaves no
        // counts: the next run checks again. Any other run without them fails.
        const bool ended_by_it = (rc == 3 && !last && kind < 3) || killed;
        const bool before_check =
            !fresh && !k.seen && ended_by_it && (early || (killed && timed_kill));
        if (before_check) at_start++;
        const bool bad = !(rc == 0 || ended_by_it) || failed_before ||
                         (!fresh && !k.seen && !before_check) || (k.lost && !o.lost_ok) ||
                         k.corrupt || (k.unreadable && !o.failed_holdup);
        printf("cycle %u: %s%s %s, check blocks %" PRIu64 " in flight %" PRIu64 " lost %" PRIu64
               " corrupt %" PRIu64 " unreadable %" PRIu64 ", %.2f s (%.2f s CPU)%s\n",
               c, fresh ? "format, " : "", last ? "check only" : "cut",
               last ? ""
                    : (std::string(kinds[kind]) + " " + std::to_string(at) +
                       // A new image's kill is drawn in journal records
                       // even with --kill-by-time: a timed one could tear
                       // the format.
                       (kind == 3 ? timed_kill ? " ms" : " records" : "") +
                       (rc == 3 && stop     ? " (came in the unload)"
                        : before_check      ? " (came before the check's end)"
                        : rc == 3 || killed ? " (came)"
                        : rc == 0           ? " (not reached)"
                                            : ""))
                          .c_str(),
               k.blocks, k.old_ + k.new_, k.lost, k.corrupt, k.unreadable, dt, cpu,
               bad ? " FAILED" : "");
        fflush(stdout);
        const bool was_fresh = fresh;
        fresh = false;
        cycles_s += now_s() - cycle_t0;
        if (!bad) {
            if (last) break;
            continue;
        }
        failures++;
        // Keep what replays it: the image before the run (or none after a
        // format), the journal, the output and the command.
        const std::string keep = o.dir + "/fail-" + std::to_string(c);
        sh("rm -rf " + quote(keep) + "; mkdir -p " + quote(keep));
        // A run that formats replays from a new image of the same geometry.
        if (was_fresh) card_conf(o, keep);
        if (!was_fresh)
            sh("mv " + quote(prev + "/ncx-host") + " " + quote(keep + "/ncx-host") + " && mv " +
               quote(prev + "/journal") + " " + quote(keep + "/journal"));
        sh("cp " + quote(log) + " " + quote(keep + "/output.txt") + "; cp " + quote(history) + " " +
           quote(keep + "/history.txt"));
        std::string replay = script;
        if (!was_fresh) {
            // The journal named in the script is the kept copy.
            for (size_t p; (p = replay.find(journal)) != std::string::npos;)
                replay.replace(p, journal.size(), keep + "/journal");
        }
        const std::string cmd = "cd " + quote(keep) + " && " + o.ncx + " -q -c " + quote(replay);
        FILE *f = fopen((keep + "/replay.sh").c_str(), "w");
        if (f) {
            fprintf(f, "#!/bin/sh\n# exit status %d\n%s\n", rc, cmd.c_str());
            fclose(f);
        }
        printf("cycle %u: exit status %d; kept in %s; replay:\n  %s\n", c, rc, keep.c_str(),
               cmd.c_str());
        for (size_t p = 0, n = 0; n < 12 && (p = out.find("error", p)) != std::string::npos; n++) {
            const size_t s = out.rfind('\n', p) == std::string::npos ? 0 : out.rfind('\n', p) + 1;
            const size_t e = out.find('\n', p);
            printf("  | %s\n", out.substr(s, e - s).c_str());
            p = e == std::string::npos ? out.size() : e;
        }
        if (!o.keep_going || last) break;
        fresh = true;
    }
    printf("powercut: %u runs, cuts armed program %u erase %u time %u kill %u, came %u/%u/%u/%u "
           "(%u in the unload, %u before the check's end), not reached %u\n",
           done, armed[0], armed[1], armed[2], armed[3], came[0], came[1], came[2], came[3],
           at_stop, at_start, no_cut);
    printf("powercut: blocks checked %" PRIu64 ", in flight %" PRIu64 ", lost %" PRIu64
           ", corrupt %" PRIu64 ", unreadable %" PRIu64 ", failed runs %u\n",
           blocks, in_flight, lost, corrupt, unreadable, failures);
    // A cycle is its run and the copy of the image kept to replay it.
    double loadavg[3] = {};
    if (getloadavg(loadavg, 3) < 1) loadavg[0] = -1;
    printf("powercut: %.2f s per run (worst %.2f s), %.2f s of CPU per run, %.2f s per cycle, "
           "%.1f s in all, load %.1f\n",
           done ? total_s / done : 0.0, worst_s, done ? total_cpu / done : 0.0,
           done ? cycles_s / done : 0.0, total_s, loadavg[0]);
    return failures ? 1 : 0;
}
