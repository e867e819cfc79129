// The command table of the host program. Each area of the system registers
// its commands from its own source file:
//
//   static const ncx::command_group my_commands{{
//       {"name", "name ARG", "what it does", run_name},
//   }};
//
// A command prints its facts one a line on stdout and returns 0, or returns
// the result of ncx::fail(), which prints "error: ..." on stderr.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace ncx
{

using args_t = std::vector<std::string>; // args[0] is the command's name

struct command {
    const char *name;
    const char *usage;
    const char *summary;
    int (*run)(const args_t &args);
};

struct command_group {
    command_group(std::initializer_list<command> cmds);
};

const command *find_command(const std::string &name);
std::vector<command> all_commands(); // sorted by name

// Prints "error: ..." and gives the failing status (1).
int fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "-22 (Invalid argument)"
std::string errno_text(int err);
// The one number parser of the commands: digits in `base` (0: 0x for hex, a
// leading 0 for octal, else decimal) and nothing else, no sign, no blanks,
// at most `max`. False for anything else.
bool parse_number(const std::string &s, int base, unsigned long long max, unsigned long long *out);
// Checks the argument count (name included); prints the usage when it is off.
bool check_args(const args_t &args, size_t min, size_t max);

// Runs commands separated by ';' or newlines; '#' starts a comment. Stops at
// the first failing command and gives its status; 0 when all succeeded.
int run_script(const std::string &text);

// The host's life around the commands (host.cc).
// 0, or 1 after printing "error: ..." when the host's card cannot be set up.
int host_boot(bool quiet);
// Releases parked threads and unloads the modules still loaded, newest
// first. Gives 0, or 1 when a module could not be unloaded.
int host_shutdown();
// Timed power cuts (`nand cut N after MS`) not yet come never come: before
// a card is taken down (cmd_nand.cc).
void disarm_timed_cuts();

// What `ncx` alone does (scenario.cc).
int default_scenario();

} // namespace ncx
