// The factory's NOR records both card generations carry: the serial record
// (version 5) and the OEM record (version 2), laid out alike; only their
// lengths, CRC place and the OEM record's padding differ by generation.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "plat/types.h"

namespace ncxcard
{

// A die's factory id: FNV-1a from `seed` over the serial and the position,
// then a xorshift stream (each generation its own seed).
void factory_die_id(u64 seed, const std::string &serial, unsigned controller, unsigned slice,
                    unsigned channel, unsigned subchannel, u8 *out, unsigned len);

// The records' CRC-32: reflected, polynomial 0xEDB88320, seed 0, no inversion.
u32 crc32_seed0(const u8 *p, size_t len);

inline void rec_put_text(std::vector<u8> &b, size_t off, size_t width, const std::string &s)
{
    memcpy(&b[off], s.data(), std::min(width, s.size()));
}

inline void rec_put16(std::vector<u8> &b, size_t off, u16 v)
{
    b[off] = (u8)v;
    b[off + 1] = (u8)(v >> 8);
}

inline void rec_put32(std::vector<u8> &b, size_t off, u32 v)
{
    for (int i = 0; i < 4; i++)
        b[off + i] = (u8)(v >> (8 * i));
}

// Serial record, version 5: texts NUL-padded; the CRC over the whole record
// with its own field zero.
template <class Info>
std::vector<u8> serial_record_v5(const Info &info, const std::string &serial, size_t len,
                                 size_t crc_at)
{
    std::vector<u8> r(len, 0);
    rec_put16(r, 0, 5);
    rec_put_text(r, 2, 64, "NCX project factory record");
    rec_put_text(r, 67, 16, info.top_assembly_pn);
    rec_put_text(r, 84, 16, serial);
    rec_put_text(r, 101, 8, info.date);
    rec_put_text(r, 110, 16, info.base_board_pn);
    rec_put_text(r, 127, 16, "B" + serial.substr(0, 15));
    rec_put_text(r, 144, 8, info.date);
    rec_put_text(r, 153, 16, info.daughter_pn);
    rec_put_text(r, 170, 16, "D" + serial.substr(0, 15));
    rec_put_text(r, 187, 8, info.date);
    rec_put16(r, 196, info.temp_calib);
    rec_put32(r, crc_at, crc32_seed0(r.data(), r.size()));
    return r;
}

// OEM record, version 2: texts padded with `fill`; the CRC over the bytes
// before it.
template <class Info>
std::vector<u8> oem_record_v2(const Info &info, const std::string &serial, size_t len,
                              size_t crc_at, u8 fill)
{
    std::vector<u8> r(len, fill);
    rec_put16(r, 0, 2);
    rec_put_text(r, 2, 8, info.vendor);
    rec_put_text(r, 10, 16, info.product);
    rec_put_text(r, 26, 8, info.revision);
    rec_put_text(r, 34, 20, "NCX");
    rec_put_text(r, 54, 64, "NCX flash card for the simulated host");
    rec_put_text(r, 118, 32, info.marketing_name);
    rec_put_text(r, 150, 16, serial);
    rec_put32(r, crc_at, crc32_seed0(r.data(), crc_at));
    return r;
}

} // namespace ncxcard
