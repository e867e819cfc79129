// ncx: the operator's view of a simulated host.
//
//   ncx [-q]                 boot, run the default scenario, shut down
//   ncx [-q] -c 'CMD; CMD'   run commands (';' or newline between them)
//   ncx [-q] FILE            run a script, one command a line, '#' comments
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"

namespace
{
void usage(FILE *f)
{
    fputs("usage: ncx [-q] [-c COMMANDS | FILE]\n"
          "  -q           do not echo kernel log lines (dmesg still has them)\n"
          "  -c COMMANDS  run COMMANDS, separated by ';' or newlines\n"
          "  FILE         run the commands in FILE ('#' starts a comment)\n"
          "without COMMANDS or FILE, run the default scenario; 'ncx -c help' lists the "
          "commands\n",
          f);
}
// A script is a readable regular file of reasonable size: a folder, a
// device or an endless file is refused before anything runs, and a FIFO
// before it is opened (an open for reading would wait for a writer).
int read_script(const char *file, std::string *out)
{
    constexpr off_t max_script = 1 << 20;
    struct stat st;
    if (stat(file, &st) == 0 && !S_ISREG(st.st_mode)) {
        fprintf(stderr, "error: cannot run %s: not a regular file\n", file);
        return 1;
    }
    int fd = open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "error: cannot read %s: %s\n", file, strerror(errno));
        return 1;
    }
    const char *bad = nullptr;
    if (fstat(fd, &st) != 0)
        bad = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        bad = "not a regular file";
    else if (st.st_size > max_script)
        bad = "longer than 1 MiB";
    std::string text;
    while (!bad) {
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) bad = strerror(errno);
        if (n <= 0) break;
        text.append(buf, (size_t)n);
        if ((off_t)text.size() > max_script) bad = "longer than 1 MiB";
    }
    close(fd);
    if (bad) {
        fprintf(stderr, "error: cannot run %s: %s\n", file, bad);
        return 1;
    }
    *out = std::move(text);
    return 0;
}

// "help", alone, with blanks or separators around it.
bool is_help(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r\n;");
    size_t b = s.find_last_not_of(" \t\r\n;");
    return a != std::string::npos && s.compare(a, b - a + 1, "help") == 0;
}
} // namespace

int main(int argc, char **argv)
{
    bool quiet = false;
    const char *commands = nullptr;
    const char *file = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-q") == 0) {
            quiet = true;
        } else if (strcmp(argv[i], "-c") == 0 && i + 1 < argc && !commands && !file) {
            commands = argv[++i];
        } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        } else if (argv[i][0] != '-' && !commands && !file) {
            file = argv[i];
        } else {
            usage(stderr);
            return 1;
        }
    }

    std::string script;
    if (file) {
        if (int rc = read_script(file, &script)) return rc;
    } else if (commands) {
        script = commands;
    }
    // The command list needs no host.
    if (commands && is_help(script)) return ncx::run_script(script);

    if (int rc = ncx::host_boot(quiet)) {
        ncx::host_shutdown();
        return rc;
    }
    int rc = commands || file ? ncx::run_script(script) : ncx::default_scenario();
    int down = ncx::host_shutdown();
    return rc ? rc : down;
}
