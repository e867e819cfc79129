// printk and the one log sink behind it.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

#include "plat/types.h"

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

// One call is one line; a leading "<N>" is the level (4 when absent), a
// trailing newline is dropped.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char *fmt, va_list ap);

namespace plat {
struct log_line {
    u64 seq;
    int level;
    std::string text; // without the level prefix
    std::string raw() const { return "<" + std::to_string(level) + ">" + text; }
};
// Echo every line to stdout as it is logged (ncx's console).
void log_set_console(bool echo);
// Lines kept in memory (the newest 20000), from sequence number `since`.
std::vector<log_line> log_lines(u64 since = 0);
u64 log_next_seq();

// Collects the lines logged during its life.
class log_capture {
  public:
    log_capture() : start_(log_next_seq()) {}
    std::vector<log_line> lines() const { return log_lines(start_); }
    std::vector<std::string> texts() const;
    bool contains(std::string_view needle) const { return count(needle) > 0; }
    size_t count(std::string_view needle) const;

  private:
    u64 start_;
};
} // namespace plat
