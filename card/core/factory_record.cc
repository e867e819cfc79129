/*
 * Computes a CRC-32 that starts at 0 with no final inversion, and derives repeatable die id bytes
 * from a seed, a serial and a position.
 */
#include "card/factory_record.h"

namespace ncxcard
{

u32 crc32_seed0(const u8 *p, size_t len)
{
    u32 c = 0;
    while (len--) {
        c ^= *p++;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0);
    }
    return c;
}

void factory_die_id(u64 seed, const std::string &serial, unsigned controller, unsigned slice,
                    unsigned channel, unsigned subchannel, u8 *out, unsigned len)
{
    u64 h = seed;
    auto mix = [&h](u8 b) { h = (h ^ b) * 0x100000001b3ull; };
    for (char c : serial)
        mix((u8)c);
    // Only the low byte of each number counts: 256 mixes like 0.
    for (unsigned v : {controller, slice, channel, subchannel})
        mix((u8)v);
    for (unsigned i = 0; i < len; i++) {
        h ^= h << 13;
        h ^= h >> 7;
        h ^= h << 17;
        out[i] = (u8)h;
    }
}

} // namespace ncxcard
