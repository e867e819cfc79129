// Factory formatting of a third-generation card's NOR. The layouts are the
// serial (OTP version 5) and OEM (version 2) records the driver reads.
#include "card/gen3_factory.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "card/factory_record.h"
#include "card/gen3_assembly.h"
#include "card/gen3_nor.h"

namespace ncxcard {
namespace {
constexpr u64 nor_block = nor_flash::block_size;
constexpr size_t otp_len = 1240;
constexpr size_t oem_len = 170;

// Serial record, version 5, and OEM record, version 2 (texts space-padded).
std::vector<u8> serial_record(const gen3_factory_info &info, const std::string &serial)
{
    return serial_record_v5(info, serial, otp_len, 1236);
}

std::vector<u8> oem_record(const gen3_factory_info &info, const std::string &serial)
{
    return oem_record_v2(info, serial, oem_len, 166, ' ');
}

std::atomic<unsigned> serials_made{0};

bool serial_info_blank(nor_flash &nor)
{
    u16 version = 0;
    nor.inspect(GEN3_NOR_SERIAL_INFO, &version, sizeof(version));
    return version == 0xffff;
}
} // namespace

std::string gen3_factory_next_serial()
{
    char s[17];
    snprintf(s, sizeof(s), "NCX%010u", ++serials_made);
    return s;
}

void gen3_factory_die_id(const std::string &serial, unsigned controller, unsigned slice,
                         unsigned channel, unsigned subchannel, u8 *out, unsigned len)
{
    factory_die_id(0xcbf29ce484222325ull, serial, controller, slice, channel, subchannel, out, len);
}

std::string gen3_factory_format(nor_flash &nor, const gen3_factory_info &info)
{
    std::string serial = info.serial.empty() ? gen3_factory_next_serial() : info.serial;
    if (serial.size() > 16) serial.resize(16);

    // The serial record goes last: a NOR without it is not formatted yet,
    // so a format cut short is done again from the start.
    std::vector<u8> otp = serial_record(info, serial);
    std::vector<u8> oem = oem_record(info, serial);
    if (!nor.erase_raw(GEN3_NOR_SERIAL_INFO, nor_block)) return "";

    // Die ids: one 512-byte table per working slice, packed as the driver
    // numbers them (controller 0's first, from the lowest); a meta-slice with
    // a dead slice has no table for either. Per slice one 32-byte entry per
    // channel and subchannel: the id, then its complement.
    if (!nor.erase_raw(GEN3_NOR_DIEID, nor_block)) return "";
    unsigned half = std::min(info.dieid_len, 32u) / 2;
    unsigned controllers = std::max(info.controllers, 1u);
    unsigned per_ctrl = info.slices / controllers;
    if (half) {
        std::vector<u8> table((size_t)info.slices * GEN3_DIEID_BYTES_PER_SLICE, 0);
        size_t k = 0;
        for (unsigned c = 0; c < controllers; c++) {
            for (unsigned s = 0; s < per_ctrl; s++) {
                if (!gen3_slice_serves(info.dead_slices, c * per_ctrl + s)) continue;
                for (unsigned e = 0; e < 16; e++) {
                    u8 *ent = &table[k * GEN3_DIEID_BYTES_PER_SLICE + e * 32];
                    gen3_factory_die_id(serial, c, s, e / 4, e % 4, ent, half);
                    for (unsigned i = 0; i < half; i++)
                        ent[half + i] = (u8)~ent[i];
                }
                k++;
            }
        }
        if (!nor.load(GEN3_NOR_DIEID, table.data(), table.size())) return "";
    }
    if (!nor.load(GEN3_NOR_OEM, oem.data(), oem.size()) ||
        !nor.load(GEN3_NOR_SERIAL_INFO, otp.data(), otp.size()))
        return "";
    return serial;
}

bool gen3_factory_record_bad_blocks(nor_flash &nor, const gen3_layout &l)
{
    // The driver addresses three channels of a slice (its setting for a card
    // whose serial record names no package configuration) and lays its
    // table out by them.
    const u32 channels = std::min(l.channels, 3u);
    const u64 epsc = l.nand.blocks, epc = epsc * l.subchannels, eps = epc * channels;
    std::vector<u32> slices; // card-wide, in the driver's compact order
    for (unsigned s = 0; s < l.slices; s++)
        if (gen3_slice_serves(~l.working_slices, s)) slices.push_back(s);
    const u64 len = (slices.size() * eps + 1) / 2;
    if (!eps || len > GEN3_NOR_BB_LEN) return true; // a table the driver cannot use
    std::vector<u8> table(len);
    nor.inspect(GEN3_NOR_BB, table.data(), len);
    u64 lo = len, hi = 0;
    for (u64 k = 0; k < slices.size(); k++)
        for (u32 ch = 0; ch < channels; ch++)
            for (u32 sub = 0; sub < l.subchannels; sub++) {
                const u32 die = l.die(slices[k], ch, sub);
                for (u32 b = 0; b < epsc; b++) {
                    if (!gen3_factory_bad_block(die, b)) continue;
                    const u64 i = k * eps + ch * epc + sub * epsc + b;
                    const unsigned sh = 4 * (i % 2);
                    u8 &byte = table[i / 2];
                    // A block the driver has marked keeps its code: NOR only
                    // clears bits, and 5 over another code makes a third.
                    if ((byte >> sh & 0xF) != 0xF) continue;
                    byte = (u8)((byte & ~(0xF << sh)) | 5 << sh);
                    lo = std::min(lo, i / 2);
                    hi = std::max(hi, i / 2 + 1);
                }
            }
    return lo >= hi || nor.load(GEN3_NOR_BB + lo, table.data() + lo, hi - lo);
}

std::string gen3_factory_prepare(gen3_card &card, const gen3_factory_info &info,
                                 std::string *why)
{
    nor_flash &nor = gen3_nor_attach(card);
    if (!gen3_factory_record_bad_blocks(nor, card.layout())) {
        if (why) *why = "cannot record the factory-bad blocks in the NOR of " + card.img().dir();
        return "";
    }
    std::string known = card.img().get("serial");
    if (!known.empty()) return known;
    if (!serial_info_blank(nor)) {
        // Formatted, and the process ended before the description took the
        // serial number: it is in the record.
        char sn[17] = {};
        nor.inspect(GEN3_NOR_SERIAL_INFO + 84, sn, 16);
        card.img().set("serial", sn);
        return sn;
    }
    std::string serial = gen3_factory_format(nor, info);
    if (serial.empty()) {
        if (why) *why = "cannot write the factory records into the NOR of " + card.img().dir();
        return "";
    }
    card.img().set("serial", serial);
    return serial;
}

} // namespace ncxcard
