// Factory formatting of a second-generation card's NOR.
#include "card/gen2_factory.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "card/factory_record.h"
#include "card/gen2_nor.h"
#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/nor_layout.h"

namespace ncxcard
{
using namespace ncx_hw::gw2;

namespace
{
// The four CRC bytes take 1223 to 1226, so byte 1227 follows them and is still covered by the
// check in serial_in_nor.
constexpr size_t otp_len = 1228, otp_crc_at = 1223;
constexpr size_t oem_len = 174, oem_crc_at = 166;

std::vector<u8> serial_record(const gen2_factory_info &info, const std::string &serial)
{
    return serial_record_v5(info, serial, otp_len, otp_crc_at);
}

std::vector<u8> oem_record(const gen2_factory_info &info, const std::string &serial)
{
    return oem_record_v2(info, serial, oem_len, oem_crc_at, 0);
}

// Shared by the whole process and atomic, so cards formatted in one run, even from several
// threads, get different generated serials. The first is NCX2000000001.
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

// Returns an empty string unless the record starts with 5, 0 and its CRC matches;
// gen2_factory_prepare takes that as a card still to be formatted.
std::string serial_in_nor(gen2_card &card)
{
    u64 at = gen2_nor_part_addr(card.newer(), NORP_SERIAL_INFO);
    std::vector<u8> r(otp_len);
    card.nor()->inspect(at, r.data(), r.size());
    if (r[0] != 5 || r[1] != 0) return "";
    u32 crc = (u32)r[otp_crc_at] | (u32)r[otp_crc_at + 1] << 8 | (u32)r[otp_crc_at + 2] << 16 |
              (u32)r[otp_crc_at + 3] << 24;
    // The CRC is taken over the whole record with its own field as zero, so the stored value has
    // to be picked out before this.
    memset(&r[otp_crc_at], 0, 4);
    if (crc32_seed0(r.data(), r.size()) != crc) return "";
    // A serial of the full 16 characters has no terminator, hence the bound.
    return std::string((const char *)&r[84], strnlen((const char *)&r[84], 16));
}
} // namespace

// Gives ~0 for an unknown part or an offset at or past its end. Only the start is checked, so the
// caller keeps its length within the part.
u64 gen2_nor_part_addr(bool newer, u8 part, u64 off)
{
    const nor_part *p = find_part(newer, part);
    if (!p || off >= p->size) return ~0ull;
    return gen2_nor_regs::flat(newer, p->chip, p->offset + off);
}

void gen2_factory_die_id(const std::string &serial, unsigned controller, unsigned slice,
                         unsigned channel, unsigned subchannel, u8 *out, unsigned len)
{
    factory_die_id(0x84222325cbf29ce4ull, serial, controller, slice, channel, subchannel, out, len);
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
    // The record is read back with at most 16 characters; a longer serial returned here would
    // differ from the one later found in the NOR.
    if (serial.size() > 16) serial.resize(16);

    u64 si = gen2_nor_part_addr(nw, NORP_SERIAL_INFO);
    u64 di = gen2_nor_part_addr(nw, NORP_DIEID);
    const nor_part *dp = find_part(nw, NORP_DIEID);
    const nor_part *sp = find_part(nw, NORP_SERIAL_INFO);
    if (!nor.erase_raw(si, sp->size) || !nor.erase_raw(di, dp->size)) return "";

    // Each entry is the id followed by its complement, so half the length is id: 32 gives 16 + 16
    // bytes, 9 gives 4 + 4. A length of 0 or 1 leaves the table erased.
    unsigned half = std::min(info.dieid_len, 32u) / 2;
    unsigned per_ctrl = card.slices() / card.controllers();
    if (half) {
        std::vector<u8> table((size_t)card.slices() * DIEID_BYTES_PER_SLICE, 0);
        // k counts slices over the whole card and places the entry, while s restarts for each
        // controller and goes into the id. With 2 slices per controller, c = 1, s = 0 is k = 2.
        for (unsigned c = 0, k = 0; c < card.controllers(); c++)
            for (unsigned s = 0; s < per_ctrl; s++, k++)
                for (unsigned e = 0; e < 16; e++) {
                    // Entries are 32 bytes, four subchannels to a channel: e = 6 is channel 1,
                    // subchannel 2, at byte 192 of the slice's share.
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
    // Loaded last: if an earlier step fails, no valid serial record exists and the next
    // gen2_factory_prepare formats again.
    std::vector<u8> otp = serial_record(info, serial);
    if (!nor.load(si, otp.data(), otp.size())) return "";
    return serial;
}

// A valid record in the NOR wins and the flash is left alone. Otherwise the serial comes from
// info, then from the image, then from the counter.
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
