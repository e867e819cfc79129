// Bounded text output: printing stops at the buffer's size and the overflow
// is remembered, so callers can keep only complete items.
#pragma once

#include <cstdarg>

#include "plat/types.h"

struct seq_file {
    char *buf;
    size_t size;
    size_t count; // characters kept; equals size after an overflow
    long long index;
    void *private_data;
};

// Output over caller memory of `size` bytes; nothing is terminated.
static inline void plat_seq_init(struct seq_file *m, char *buf, size_t size)
{
    m->buf = buf;
    m->size = size;
    m->count = 0;
    m->index = 0;
    m->private_data = nullptr;
}

// 0, or -1 when the text did not fit (the output is then marked overflowed).
int seq_printf(struct seq_file *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int seq_vprintf(struct seq_file *m, const char *fmt, va_list ap);
int seq_puts(struct seq_file *m, const char *s);
int seq_putc(struct seq_file *m, char c);
int seq_write(struct seq_file *m, const void *data, size_t len);
static inline bool seq_has_overflowed(const struct seq_file *m) { return m->count >= m->size; }
