// Numbers from text written to registers and /proc: the one strict parser
// every register write uses, so that a value too large for its field is
// refused instead of being cut or saturated.
#pragma once

#include "plat/kernel.h"

namespace ncxcommon
{
inline bool fmm_parse_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Parses the next blank-separated word of *s as an unsigned number and moves
// *s past it. `base` is 10 or 16 (16 also takes a leading "0x"), or 0: "0x"
// for hex, a leading 0 for octal, decimal otherwise. The word must be digits
// of the base only (no sign) and at most `max`. 0, or -EINVAL for a missing
// word, a stray character or a value above `max` (*s and *out then unchanged).
inline int fmm_parse_u64_word(const char **s, int base, u64 max, u64 *out)
{
    const char *p = *s;
    while (fmm_parse_blank(*p))
        p++;
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }
    if (base != 8 && base != 10 && base != 16) return -EINVAL;
    u64 v = 0;
    int digits = 0;
    for (; *p && !fmm_parse_blank(*p); p++, digits++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            return -EINVAL;
        if (d >= base) return -EINVAL;
        if ((u64)d > max || v > (max - (u64)d) / (u64)base) return -EINVAL; // v * base + d > max
        v = v * (u64)base + (u64)d;
    }
    if (!digits) return -EINVAL;
    *s = p;
    *out = v;
    return 0;
}

// The whole text is one number (blanks around it allowed), as above.
// 0 or -EINVAL.
inline int fmm_parse_u64(const char *s, int base, u64 max, u64 *out)
{
    u64 v;
    if (int err = fmm_parse_u64_word(&s, base, max, &v)) return err;
    while (fmm_parse_blank(*s))
        s++;
    if (*s) return -EINVAL;
    *out = v;
    return 0;
}
} // namespace ncxcommon
