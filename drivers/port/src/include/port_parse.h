// Numbers from the text of a register write. Strict: digits of the base
// only (hexadecimal may start with "0x"), blanks around them, and a value of
// at most `max`; a sign, stray characters or a value past `max` refuse the
// whole text, so nothing is ever stored truncated or saturated.
#pragma once

#include "plat/kernel.h"

namespace NCX_NS
{

namespace port_parse_detail
{
inline bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline int digit(char c, int base)
{
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'z' ? c - 'a' + 10
            : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                   : 99;
    return d < base ? d : -1;
}
} // namespace port_parse_detail

// One number at the start of `text` (after blanks), ended by a blank or the
// end of the text: where the text goes on, or null when it is no number of
// the base or exceeds `max`. `base` 2 to 16.
inline const char *port_parse_next_u64(const char *text, int base, u64 max, u64 *out)
{
    using namespace port_parse_detail;
    if (!text || base < 2 || base > 16) return nullptr;
    const char *p = text;
    while (blank(*p))
        p++;
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit(p[2], 16) >= 0) p += 2;
    u64 v = 0;
    const char *first = p;
    for (int d; (d = digit(*p, base)) >= 0; p++) {
        if ((u64)d > max || v > (max - (u64)d) / (u64)base) return nullptr;
        v = v * (u64)base + (u64)d;
    }
    if (p == first || (*p && !blank(*p))) return nullptr;
    *out = v;
    return p;
}

// The whole text is one number: 0, or -EINVAL (and *out untouched).
inline int port_parse_u64(const char *text, int base, u64 max, u64 *out)
{
    u64 v;
    const char *p = port_parse_next_u64(text, base, max, &v);
    if (!p) return -EINVAL;
    while (port_parse_detail::blank(*p))
        p++;
    if (*p) return -EINVAL;
    *out = v;
    return 0;
}

// The whole text is exactly `n` numbers, each at most its `max`: 0 or
// -EINVAL (and `out` untouched).
inline int port_parse_u64s(const char *text, int base, const u64 *max, u64 *out, int n)
{
    u64 v[8];
    if (n < 1 || n > 8) return -EINVAL;
    const char *p = text;
    for (int i = 0; i < n; i++)
        if (!(p = port_parse_next_u64(p, base, max[i], &v[i]))) return -EINVAL;
    while (port_parse_detail::blank(*p))
        p++;
    if (*p) return -EINVAL;
    for (int i = 0; i < n; i++)
        out[i] = v[i];
    return 0;
}

} // namespace NCX_NS
