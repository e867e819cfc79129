// Pure code the driver modules share, compiled once: the CRC-32 of the
// records.
#include "ncx_crc32.h"

#include <array>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read in place");

namespace ncx
{

// ---- CRC-32, eight bytes per step

namespace
{
using crc_tables = std::array<std::array<u32, 256>, 8>;

// Table 0 holds the effect of one byte; table k is table k - 1 advanced by one more zero byte, so
// t[k][i] is what byte i contributes when k bytes follow it.
constexpr crc_tables make_crc_tables()
{
    crc_tables t{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0);
        t[0][i] = c;
    }
    for (int k = 1; k < 8; k++)
        for (u32 i = 0; i < 256; i++)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    return t;
}

constexpr crc_tables crc32_tab = make_crc_tables();
static_assert(crc32_tab[0][1] == 0x77073096u && crc32_tab[0][255] == 0x2D02EF8Du);

inline u32 get_le32(const u8 *p)
{
    return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}
} // namespace

u32 tsr_crc32_le(u32 crc, const void *buf, size_t len)
{
    const u8 *p = (const u8 *)buf;
    const auto &t = crc32_tab;

    // Takes single bytes up to a 64-byte boundary: a buffer at 0x103d takes three.
    while (len && ((uintptr_t)p & 63)) {
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
        len--;
    }
    for (; len >= 8; p += 8, len -= 8) {
        // The register is folded into the first four bytes. Of the eight, the first still has
        // seven behind it and so uses table 7, while the last uses table 0.
        u32 w0 = get_le32(p) ^ crc, w1 = get_le32(p + 4);
        crc = t[7][w0 & 0xff] ^ t[6][(w0 >> 8) & 0xff] ^ t[5][(w0 >> 16) & 0xff] ^ t[4][w0 >> 24] ^
              t[3][w1 & 0xff] ^ t[2][(w1 >> 8) & 0xff] ^ t[1][(w1 >> 16) & 0xff] ^ t[0][w1 >> 24];
    }
    while (len--)
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
    return crc;
}

} // namespace ncx
