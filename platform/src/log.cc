/*
 * Formats printk-style messages into a bounded in-memory log, echoing them to stdout on request.
 * One mutex guards buffer and numbering, so lines stay in sequence order and readers get copies.
 */
#include <cstdio>
#include <deque>

#include "internal.h"

namespace {
constexpr size_t keep_lines = 20000;
std::mutex log_mu;
std::deque<plat::log_line> lines;
u64 next_seq = 1;
std::atomic<bool> console{false};
} // namespace

int vprintk(const char *fmt, va_list ap)
{
    char buf[1024];
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    // vsnprintf returns the length it wanted: a 3000-byte message is cut to the 1023 bytes stored,
    // and a failed format logs an empty line.
    std::string text(buf, n < 0 ? 0 : std::min<size_t>((size_t)n, sizeof(buf) - 1));
    int level = 4;
    // "<3>disk" becomes level 3 with text "disk"; "<9>disk" keeps its prefix and level 4.
    if (text.size() >= 3 && text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>') {
        level = text[1] - '0';
        text.erase(0, 3);
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::lock_guard<std::mutex> g(log_mu);
    plat::log_line l{next_seq++, level, std::move(text)};
    if (console.load()) {
        // Must run before the move below empties the text.
        fprintf(stdout, "%s\n", l.raw().c_str());
        fflush(stdout);
    }
    lines.push_back(std::move(l));
    if (lines.size() > keep_lines)
        lines.pop_front();
    return n;
}

int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

namespace plat {
void log_set_console(bool echo) { console.store(echo); }

std::vector<log_line> log_lines(u64 since)
{
    std::lock_guard<std::mutex> g(log_mu);
    std::vector<log_line> out;
    for (const auto &l : lines)
        if (l.seq >= since)
            out.push_back(l);
    return out;
}

// Passed later to log_lines, this number selects just the lines logged after this call.
u64 log_next_seq()
{
    std::lock_guard<std::mutex> g(log_mu);
    return next_seq;
}

std::vector<std::string> log_capture::texts() const
{
    std::vector<std::string> out;
    for (auto &l : lines())
        out.push_back(l.text);
    return out;
}

size_t log_capture::count(std::string_view needle) const
{
    size_t n = 0;
    // Adds one per matching line, however often the needle occurs in it.
    for (auto &l : lines())
        n += l.text.find(needle) != std::string::npos;
    return n;
}
} // namespace plat
