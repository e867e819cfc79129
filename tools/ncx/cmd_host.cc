// The host itself: its log and its clock.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "plat/kernel.h"

namespace ncx
{
namespace
{

// Prints the kernel log line by line, and pauses the command for a given number of seconds.
int cmd_dmesg(const args_t &args)
{
    if (!check_args(args, 1, 1)) return 1;
    for (const auto &l : plat::log_lines())
        printf("%s\n", l.raw().c_str());
    return 0;
}

int cmd_sleep(const args_t &args)
{
    if (!check_args(args, 2, 2)) return 1;
    char *end = nullptr;
    double s = strtod(args[1].c_str(), &end);
    // Refuses text without a number, trailing characters such as "5s", infinities and NaN, and
    // anything outside zero to one day.
    if (end == args[1].c_str() || *end || !std::isfinite(s) || s < 0 || s > 86400)
        return fail("sleep: bad number of seconds '%s'", args[1].c_str());
    // Rounded to whole milliseconds: 0.25 becomes 250, and 0.0004 becomes 0. The one-day limit,
    // 86400000 ms, fits an unsigned.
    msleep((unsigned)std::lround(s * 1000));
    return 0;
}

const command_group host{{
    {"dmesg", "dmesg", "print the kernel log", cmd_dmesg},
    {"sleep", "sleep SECONDS", "let the host run (fractions allowed)", cmd_sleep},
}};

} // namespace
} // namespace ncx
