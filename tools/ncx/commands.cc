/*
 * Keeps the table of commands and runs scripts against it. Static command_group objects fill the
 * table before main starts; run_script then splits a text into word lists, looks up each first
 * word and calls that command until one returns nonzero. Commands share fail() for errors, whose 1
 * becomes their status, and parse_number() and check_args() for their arguments.
 */
#include "commands.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>

namespace ncx
{
namespace
{

// The map is built on first use, so groups in other source files can register whatever order their
// static objects are constructed in.
std::map<std::string, command> &table()
{
    static std::map<std::string, command> t;
    return t;
}

// Splits a script into commands and words. Quotes ('...' or "...") keep
// blanks, ';' and '#' inside a word; '>' outside quotes is a word of its own.
bool parse(const std::string &text, std::vector<args_t> *out, std::string *err)
{
    args_t cur;
    std::string word;
    bool in_word = false;
    // in_word, not the word's length, decides, so '' yields an empty argument.
    auto end_word = [&] {
        if (in_word) cur.push_back(word);
        word.clear();
        in_word = false;
    };
    // Empty commands are dropped, so run_script can rely on args[0].
    auto end_cmd = [&] {
        end_word();
        if (!cur.empty()) out->push_back(cur);
        cur.clear();
    };
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '\'' || c == '"') {
            size_t close = text.find(c, i + 1);
            if (close == std::string::npos) {
                *err = "unterminated quote";
                return false;
            }
            // Quoted text joins what touches it: a'b c'd is the single word "ab cd".
            word += text.substr(i + 1, close - i - 1);
            in_word = true;
            i = close;
        } else if (c == ';' || c == '\n') {
            end_cmd();
        } else if (c == ' ' || c == '\t' || c == '\r') {
            end_word();
        } else if (c == '#' && !in_word) {
            // Stops before the newline, which must still end the command.
            while (i + 1 < text.size() && text[i + 1] != '\n')
                i++;
        } else if (c == '>') {
            end_word();
            cur.push_back(">");
        } else {
            word += c;
            in_word = true;
        }
    }
    end_cmd();
    return true;
}

} // namespace

command_group::command_group(std::initializer_list<command> cmds)
{
    // A repeated name replaces the earlier entry. The strings are kept as pointers and must
    // outlive the table.
    for (const command &c : cmds)
        table()[c.name] = c;
}

const command *find_command(const std::string &name)
{
    auto it = table().find(name);
    return it == table().end() ? nullptr : &it->second;
}

std::vector<command> all_commands()
{
    std::vector<command> out;
    for (auto &[name, c] : table())
        out.push_back(c);
    return out;
}

int fail(const char *fmt, ...)
{
    // Facts already printed come out before the error.
    fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    fputs("error: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    fflush(stderr);
    return 1;
}

std::string errno_text(int err)
{
    return std::to_string(err) + " (" + strerror(err < 0 ? -err : err) + ")";
}

bool parse_number(const std::string &s, int base, unsigned long long max, unsigned long long *out)
{
    // strtoull takes blanks, a sign and wraps negative numbers round.
    if (s.empty() || !isxdigit((unsigned char)s[0])) return false;
    // strtoull sets errno on overflow but does not clear it on success.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s.c_str(), &end, base);
    // *end refuses trailing text such as "12k".
    if (errno || *end || v > max) return false;
    *out = v;
    return true;
}

bool check_args(const args_t &args, size_t min, size_t max)
{
    if (args.size() >= min && args.size() <= max) return true;
    const command *c = find_command(args[0]);
    fail("usage: %s", c ? c->usage : args[0].c_str());
    return false;
}

int run_script(const std::string &text)
{
    std::vector<args_t> cmds;
    std::string err;
    // The whole text is parsed first, so an unclosed quote at its end runs nothing.
    if (!parse(text, &cmds, &err)) return fail("%s", err.c_str());
    for (const args_t &args : cmds) {
        const command *c = find_command(args[0]);
        int rc = c ? c->run(args) : fail("unknown command '%s' (try 'help')", args[0].c_str());
        fflush(stdout);
        if (rc) return rc;
    }
    return 0;
}

namespace
{
int cmd_help(const args_t &args)
{
    if (!check_args(args, 1, 1)) return 1;
    for (const command &c : all_commands())
        printf("%-40s %s\n", c.usage, c.summary);
    return 0;
}

const command_group general{{
    {"help", "help", "list the commands", cmd_help},
}};
} // namespace

} // namespace ncx
