// Text fields of NOR records are fixed-width and need not be terminated:
// these read them bounded by their width.
#pragma once

#include <cstring>

namespace NCX_NS
{

// A terminated copy of a fixed-width field, for "%s".
template <size_t N> struct field_text {
    char s[N + 1];
    explicit field_text(const char (&f)[N])
    {
        memcpy(s, f, N);
        s[N] = 0;
    }
};

// Length of the text in a field: up to its first NUL, at most its width.
inline size_t field_len(const char *f, size_t width)
{
    const void *nul = memchr(f, 0, width);
    return nul ? (size_t)((const char *)nul - f) : width;
}

// Copies at most `width` characters of a field, up to its first NUL, into
// `dst` of `cap` bytes (cap > 0), terminated.
inline void field_copy(char *dst, size_t cap, const char *f, size_t width)
{
    size_t n = field_len(f, width);
    if (n > cap - 1) n = cap - 1;
    memcpy(dst, f, n);
    dst[n] = 0;
}

} // namespace NCX_NS
