// Factory formatting of a second-generation card's NOR.
#include "card/gen2_factory.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "card/gen2_nor.h"
#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/nor_layout.h"

namespace ncxcard
{
using namespace ncx_hw::gw2;

namespace
{
constexpr size_t otp_len = 1228, otp_crc_at = 1223;
constexpr size_t oem_len = 174, oem_crc_at = 166;

// The records' CRC-32: reflected, polynomial 0xEDB88320, seed 0, no inversion.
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

void put_text(std::vector<u8> &b, size_t off, size_t width, const std::string &s)
{
    memcpy(&b[off], s.data(), std::min(width, s.size()));
}

void put16(std::vector<u8> &b, size_t off, u16 v)
{
    b[off] = (u8)v;
    b[off + 1] = (u8)(v >> 8);
}

void put32(std::vector<u8> &b, size_t off, u32 v)
{
    for (int i = 0; i < 4; i++)
        b[off + i] = (u8)(v >> (8 * i));
}

std::vector<u8> serial_record(const gen2_factory_info &info, const std::string &serial)
{
    std::vector<u8> r(otp_len, 0);
    put16(r, 0, 5);
    put_text(r, 2, 64, "NCX project factory record");
    put_text(r, 67, 16, info.top_assembly_pn);
    put_text(r, 84, 16, serial);
    put_text(r, 101, 8, info.date);
    put_text(r, 110, 16, info.base_board_pn);
    put_text(r, 127, 16, "B" + serial.substr(0, 15));
    put_text(r, 144, 8, info.date);
    put_text(r, 153, 16, info.daughter_pn);
    put_text(r, 170, 16, "D" + serial.substr(0, 15));
    put_text(r, 187, 8, info.date);
    put16(r, 196, info.temp_calib);
    put32(r, otp_crc_at, crc32_seed0(r.data(), r.size())); // computed with the field zero
    return r;
}

std::vector<u8> oem_record(const gen2_factory_info &info, const std::string &serial)
{
    std::vector<u8> r(oem_len, 0);
    put16(r, 0, 2);
    put_text(r, 2, 8, info.vendor);
    put_text(r, 10, 16, info.product);
    put_text(r, 26, 8, info.revision);
    put_text(r, 34, 20, "NCX");
    put_text(r, 54, 64, "NCX flash card for the simulated host");
    put_text(r, 118, 32, info.marketing_name);
    put_text(r, 150, 16, serial);
    put32(r, oem_crc_at, crc32_seed0(r.data(), oem_crc_at));
    return r;
}

std::atomic<unsigned> serials_made{0};

const nor_part *find_part(bool newer, u8 id)
{
    if (newer) {
        for (const nor_part &p : V2_PARTS)
            if (p.id == id) return &p;
    } else {
        for (const nor_part &p : V1_PARTS)
            if (p.id == id) return &p;
    }
    return nullptr;
}

std::string serial_in_nor(gen2_card &card)
{
    u64 at = gen2_nor_part_addr(card.newer(), NORP_SERIAL_INFO);
    std::vector<u8> r(otp_len);
    card.nor()->inspect(at, r.data(), r.size());
    if (r[0] != 5 || r[1] != 0) return "";
    u32 crc = (u32)r[otp_crc_at] | (u32)r[otp_crc_at + 1] << 8 | (u32)r[otp_crc_at + 2] << 16 |
              (u32)r[otp_crc_at + 3] << 24;
    memset(&r[otp_crc_at], 0, 4);
    if (crc32_seed0(r.data(), r.size()) != crc) return "";
    return std::string((const char *)&r[84], strnlen((const char *)&r[84], 16));
}
} // namespace

u64 gen2_nor_part_addr(bool newer, u8 part, u64 off)
{
    const nor_part *p = find_part(newer, part);
    if (!p || off >= p->size) return ~0ull;
    return gen2_nor_regs::flat(newer, p->chip, p->offset + off);
}

void gen2_factory_die_id(const std::string &serial, unsigned controller, unsigned slice,
                         unsigned channel, unsigned subchannel, u8 *out, unsigned len)
{
    // FNV-1a over the serial and the position, then a xorshift stream.
    u64 h = 0x84222325cbf29ce4ull;
    auto mix = [&h](u8 b) { h = (h ^ b) * 0x100000001b3ull; };
    for (char c : serial)
        mix((u8)c);
    for (unsigned v : {controller, slice, channel, subchannel})
        mix((u8)v);
    for (unsigned i = 0; i < len; i++) {
        h ^= h << 13;
        h ^= h >> 7;
        h ^= h << 17;
        out[i] = (u8)h;
    }
}

std::string gen2_factory_format(gen2_card &card, const gen2_factory_info &info)
{
    nor_flash &nor = *card.nor();
    bool nw = card.newer();
    std::string serial = info.serial;
    if (serial.empty()) {
        char s[17];
        snprintf(s, sizeof(s), "NCX2%09u", ++serials_made);
        serial = s;
    }
    if (serial.size() > 16) serial.resize(16);

    u64 si = gen2_nor_part_addr(nw, NORP_SERIAL_INFO);
    u64 di = gen2_nor_part_addr(nw, NORP_DIEID);
    const nor_part *dp = find_part(nw, NORP_DIEID);
    const nor_part *sp = find_part(nw, NORP_SERIAL_INFO);
    if (!nor.erase_raw(si, sp->size) || !nor.erase_raw(di, dp->size)) return "";

    unsigned half = std::min(info.dieid_len, 32u) / 2;
    unsigned per_ctrl = card.slices() / card.controllers();
    if (half) {
        std::vector<u8> table((size_t)card.slices() * DIEID_BYTES_PER_SLICE, 0);
        for (unsigned c = 0, k = 0; c < card.controllers(); c++)
            for (unsigned s = 0; s < per_ctrl; s++, k++)
                for (unsigned e = 0; e < 16; e++) {
                    u8 *ent = &table[(size_t)k * DIEID_BYTES_PER_SLICE + e * 32];
                    gen2_factory_die_id(serial, c, s, e / 4, e % 4, ent, half);
                    for (unsigned i = 0; i < half; i++)
                        ent[half + i] = (u8)~ent[i];
                }
        if (!nor.load(di, table.data(), table.size())) return "";
    }
    if (nw) {
        std::vector<u8> oem = oem_record(info, serial);
        u8 sig[2] = {(u8)OPTION_ROM_SIGNATURE, (u8)(OPTION_ROM_SIGNATURE >> 8)};
        u64 rom = gen2_nor_part_addr(nw, NORP_OPTION_ROM);
        if (!nor.load(si + OEM_IN_SERIAL_INFO, oem.data(), oem.size()) ||
            !nor.erase_raw(rom, 0x20000) || !nor.load(rom, sig, sizeof(sig)))
            return "";
    }
    std::vector<u8> otp = serial_record(info, serial);
    if (!nor.load(si, otp.data(), otp.size())) return "";
    return serial;
}

std::string gen2_factory_prepare(gen2_card &card, const gen2_factory_info &info, std::string *why)
{
    std::string serial = serial_in_nor(card);
    if (serial.empty()) {
        gen2_factory_info i = info;
        if (i.serial.empty()) i.serial = card.img().get("serial");
        serial = gen2_factory_format(card, i);
        if (serial.empty()) {
            if (why) *why = "the image cannot keep the factory records";
            return "";
        }
    }
    if (card.img().get("serial") != serial) card.img().set("serial", serial);
    return serial;
}

} // namespace ncxcard
