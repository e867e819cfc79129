// Bounded text output with overflow detection.
#include <cstdio>
#include <cstring>

#include "plat/seq_file.h"

// Appends text to a fixed buffer at count; a failed append sets count to size, which marks
// overflow and makes later appends fail, even empty ones.
int seq_vprintf(struct seq_file *m, const char *fmt, va_list ap)
{
    if (m->count < m->size) {
        int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, ap);
        // vsnprintf needs a byte for its terminator: with size 8 and count 5, two characters fit,
        // three overflow.
        if (len >= 0 && m->count + (size_t)len < m->size) {
            m->count += (size_t)len;
            return 0;
        }
    }
    m->count = m->size;
    return -1;
}

int seq_printf(struct seq_file *m, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = seq_vprintf(m, fmt, ap);
    va_end(ap);
    return r;
}

int seq_write(struct seq_file *m, const void *data, size_t len)
{
    // Unlike the printf path, this adds no terminator.
    if (m->count + len < m->size) {
        memcpy(m->buf + m->count, data, len);
        m->count += len;
        return 0;
    }
    m->count = m->size;
    return -1;
}

int seq_puts(struct seq_file *m, const char *s) { return seq_write(m, s, strlen(s)); }

int seq_putc(struct seq_file *m, char c) { return seq_write(m, &c, 1); }
