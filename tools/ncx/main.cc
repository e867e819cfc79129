// ncx: the operator's view of a simulated host.
//
//   ncx [-q]                 boot, run the default scenario, shut down
//   ncx [-q] -c 'CMD; CMD'   run commands (';' or newline between them)
//   ncx [-q] FILE            run a script, one command a line, '#' comments
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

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
        std::ifstream in(file);
        if (!in) {
            fprintf(stderr, "error: cannot read %s: %s\n", file, strerror(errno));
            return 1;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        script = ss.str();
    } else if (commands) {
        script = commands;
    }

    ncx::host_boot(quiet);
    int rc = commands || file ? ncx::run_script(script) : ncx::default_scenario();
    int down = ncx::host_shutdown();
    return rc ? rc : down;
}
