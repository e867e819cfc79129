// Reading and writing /proc entries as a user would.
#include <cstdio>

#include "commands.h"
#include "plat/proc.h"

namespace ncx
{
namespace
{

// "/proc/NAME" or "NAME"
std::string proc_name(const std::string &path)
{
    static const std::string prefix = "/proc/";
    // compare looks at the first six characters only, and a shorter path just compares unequal.
    // "/proc/a/b" becomes "a/b".
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

int cmd_cat(const args_t &args)
{
    if (!check_args(args, 2, 2)) return 1;
    std::string text;
    int err = plat::proc_read(proc_name(args[1]), &text);
    if (err < 0) return fail("cat %s: %s", args[1].c_str(), errno_text(err).c_str());
    fputs(text.c_str(), stdout);
    // Ends an unfinished last line so that later output starts on a line of its own; an empty
    // entry prints nothing.
    if (!text.empty() && text.back() != '\n') fputc('\n', stdout);
    return 0;
}

// echo [-n] TEXT... > PATH; like the shell's, it adds a newline unless -n.
int cmd_echo(const args_t &args)
{
    size_t first = 1;
    bool newline = true;
    if (args.size() > 1 && args[1] == "-n") {
        newline = false;
        first = 2;
    }
    size_t gt = first;
    while (gt < args.size() && args[gt] != ">")
        gt++;
    // Exactly one argument must follow the first ">": for "echo a b > x" gt is 3 and the count 5.
    // Without a ">" gt is at least the count, so the test cannot hold.
    if (gt + 2 != args.size()) return fail("usage: echo [-n] TEXT > PATH");
    std::string text;
    // Words are joined by one space. With none, "echo > x" writes a lone newline and "echo -n > x"
    // an empty text.
    for (size_t i = first; i < gt; i++)
        text += (i > first ? " " : "") + args[i];
    if (newline) text += "\n";
    const std::string &path = args[gt + 1];
    long r = plat::proc_write(proc_name(path), text);
    if (r < 0) return fail("echo > %s: %s", path.c_str(), errno_text((int)r).c_str());
    return 0;
}

const command_group proc{{
    {"cat", "cat PATH", "read a /proc entry", cmd_cat},
    {"echo", "echo [-n] TEXT > PATH", "write TEXT (and a newline) to a /proc entry", cmd_echo},
}};

} // namespace
} // namespace ncx
