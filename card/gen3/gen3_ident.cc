// Identification and die-id answers of the gen3 card's NAND targets.
#include "card/gen3_ident.h"

#include <cstdlib>
#include <cstring>

#include "card/gen3_factory.h"
#include "card/gen3_ports.h"

#include "card/gen3_layout.h"
#include "hwdef/card_info.h"
#include "hwdef/mc_tables.h"

namespace ncxcard
{
namespace
{
// Builds the identification and die-id bytes that each NAND target returns. The image's dbid picks
// a row of the card table, row_id() turns the row into id bytes, and gen3_decode_layout() turns
// such bytes back into a geometry, so encoder and decoder must change together. Faults kept in an
// image blob are applied while an answer is built. gen3_ident_load() then hands the answers for
// one controller's targets to the ports.
constexpr unsigned controllers = 2, slices = 16, channels = 4, subchannels = 4, max_copies = 8;
constexpr unsigned targets = controllers * slices * channels * subchannels;

// Fault blob: per target an identification override (flag, 6 bytes, pad),
// then per target and copy a die-id flip (byte index, bits).
struct ident_fault {
    u8 set;
    u8 id[6];
    u8 pad;
};
struct dieid_flip {
    u8 byte;
    u8 bits;
};
// Overrides take 512 targets times 8 bytes, so flips start at 4096; 512 times 8 copies times 2
// bytes more make 12288 in all. Resizing either struct moves the records in blobs already stored.
constexpr u64 flips_off = (u64)targets * sizeof(ident_fault);
constexpr u64 faults_size = flips_off + (u64)targets * max_copies * sizeof(dieid_flip);

bool inside(unsigned ctl, unsigned slice, unsigned ch, unsigned sub)
{
    return ctl < controllers && slice < slices && ch < channels && sub < subchannels;
}

unsigned target(unsigned ctl, unsigned slice, unsigned ch, unsigned sub)
{
    // The subchannel varies fastest: controller 1, slice 2, channel 3, subchannel 1 is ((16 + 2) *
    // 4 + 3) * 4 + 1 = 301. There is no range check here, so callers test inside() first.
    return ((ctl * slices + slice) * channels + ch) * subchannels + sub;
}

blob *faults(gen3_card &card)
{
    return card.img().get_blob("nand_ident_faults", faults_size);
}

const ncx_hw::card_info_entry &row_of(u32 dbid)
{
    for (const auto &r : ncx_hw::cardinfo)
        if (r.dbid == dbid) return r;
    // An unknown dbid gets the first row, so callers have a valid reference without checking.
    return ncx_hw::cardinfo[0];
}

const ncx_hw::card_info_entry &card_row(gen3_card &card)
{
    return row_of(gen3_ident_dbid(card));
}

// A test geometry: the image's "eb_pages" caps the pages of an erase block
// (the row's smallest block at least), so a small zone still has many.
u32 eb_pages_of(gen3_card &card)
{
    const std::string v = card.img().get("eb_pages");
    // Base 0 takes decimal or 0x-prefixed text; a missing, zero or non-numeric value ends up as
    // 256.
    const u32 n = v.empty() ? 0 : (u32)strtoul(v.c_str(), nullptr, 0);
    return n ? n : 256;
}

int log2_of(u64 v)
{
    // Rounds down to a whole exponent; zero is handled apart because __builtin_clzll is undefined
    // for it.
    return v ? 63 - __builtin_clzll(v) : 0;
}

int clamp(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// id[0..5] of a row: its maker and device codes, then bytes that decode to
// its write page size, erase blocks of at most `eb_pages` pages (256 unless
// a test geometry asks for fewer) and its planes splitting its die.
void row_id(const ncx_hw::card_info_entry &r, u8 *id, u32 eb_pages = 256)
{
    id[0] = r.maker_code;
    id[1] = r.device_code;
    id[2] = 0x84; // one chip, 4-level cells, cache programming
    int wb = clamp(log2_of(r.page_size) - log2_of(r.page_size_base), 0, 3);
    // Takes the largest code whose block stays within eb_pages, or 0 if none does. With eb_exp 18
    // and 4096-byte pages, code 3 means 512 pages, so a cap of 256 gives code 2.
    int eb = 3;
    while (eb > 0 && (1ull << (eb + r.eb_exp)) / r.page_size > eb_pages)
        eb--;
    id[3] = (u8)(wb | 0x04 | (eb << 4)); // 16-byte spare area, 8-bit bus
    // A row without a plane count is taken as one plane, which also keeps the division below from
    // dividing by zero.
    u32 planes = r.planes ? r.planes : 1;
    int pn = clamp(log2_of(planes), 0, 3);
    // Codes the plane size as a power of two above the row's base. A 2^32-byte die with 2 planes
    // and plane_size_exp 28 gives ps 31 - 28 = 3 and pn 1, so id[4] is 0x34.
    int ps = clamp(log2_of(r.die_size / planes) - (int)r.plane_size_exp, 0, 7);
    id[4] = (u8)((pn << 2) | (ps << 4));
    id[5] = 0;
}

u32 dieid_len_of(const ncx_hw::card_info_entry &r)
{
    return r.dieid_len > 32 ? 32 : r.dieid_len;
}

u32 copies_of(const ncx_hw::card_info_entry &r)
{
    // The blob has room for max_copies flips per target, and flips[c] is indexed by copy, so the
    // count must not go beyond that.
    return r.dieid_copies > max_copies ? max_copies : r.dieid_copies;
}
} // namespace

u32 gen3_ident_dbid(gen3_card &card)
{
    std::string v = card.img().get("dbid");
    return v.empty() ? GEN3_DEFAULT_DBID : (u32)strtoul(v.c_str(), nullptr, 0);
}

void gen3_ident_set_dbid(gen3_card &card, u32 dbid)
{
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%08x", dbid);
    card.img().set("dbid", hex);
    // The layout depends on the row, so it has to follow the new dbid.
    card.update_layout();
}

void gen3_ident_row_bytes(gen3_card &card, u8 *id)
{
    row_id(card_row(card), id, eb_pages_of(card));
}

gen3_layout gen3_decode_layout(const u8 id[6], u32 dbid, unsigned controllers, u32 dead_slices)
{
    const ncx_hw::card_info_entry &r = row_of(dbid);
    gen3_layout l;
    l.dbid = dbid;
    // Any count other than 2 is treated as a single controller that owns all the slices.
    l.controllers = controllers == 2 ? 2 : 1;
    l.slices = GEN3_CARD_SLICES;
    l.slices_per_controller = l.slices / l.controllers;
    // One bit per slice, set when it works: dead_slices 0x5 clears bits 0 and 2.
    l.working_slices = ((1u << l.slices) - 1) & ~dead_slices;
    l.channels = r.channels_per_slice ? r.channels_per_slice : 4;
    l.subchannels = r.subchannels_per_channel ? r.subchannels_per_channel : 4;
    // As the driver decodes them: page from bits 0-1 of byte 3, erase block
    // from bits 4-5, planes from bits 2-3 of byte 4 and plane size from
    // bits 4-6, each against the row's base.
    l.page_bytes = (u32)(r.page_size_base << (id[3] & 3));
    l.block_bytes = 1ull << (((id[3] >> 4) & 3) + r.eb_exp);
    const u32 planes = 1u << ((id[4] >> 2) & 3);
    l.die_bytes = (u64)planes << (((id[4] >> 4) & 7) + r.plane_size_exp);
    // die_bytes is a power of two, so counting trailing zeros gives its logarithm: 2^32 bytes
    // gives 34 - 9 = 25.
    l.row_width = l.die_bytes ? (unsigned)__builtin_ctzll(4 * l.die_bytes) - 9 : 27;
    l.nand.channels = l.slices * l.channels;
    l.nand.dies = l.nand.channels * l.subchannels;
    l.nand.planes = planes;
    l.nand.sectors_per_page = l.page_bytes / 512;
    l.nand.pages_per_block = l.page_bytes ? (u32)(l.block_bytes / l.page_bytes) : 0;
    l.nand.blocks = l.block_bytes ? (u32)(l.die_bytes / l.block_bytes) : 0;
    return l;
}

u32 gen3_ident_dieid_len(gen3_card &card)
{
    return dieid_len_of(card_row(card));
}

u32 gen3_ident_dieid_copies(gen3_card &card)
{
    return copies_of(card_row(card));
}

void gen3_ident_bytes(gen3_card &card, unsigned ctl, unsigned slice, unsigned ch, unsigned sub,
                      u8 *out)
{
    memset(out, 0, GEN3_IDENT_BYTES);
    if (!inside(ctl, slice, ch, sub)) return;
    u8 id[6];
    // The layout was decoded with the image's cap: no image look-up per answer.
    row_id(card_row(card), id, card.layout().nand.pages_per_block);
    // Starts zeroed, so without a blob the flag stays clear and the row's own id is used.
    ident_fault f{};
    if (blob *b = faults(card))
        b->read((u64)target(ctl, slice, ch, sub) * sizeof(f), &f, sizeof(f));
    if (f.set) memcpy(id, f.id, sizeof(id));
    // Each id byte goes out twice in a row: 0x12, 0x34 become 0x12, 0x12, 0x34, 0x34.
    for (unsigned k = 0; k < 6; k++)
        out[2 * k] = out[2 * k + 1] = id[k];
}

std::vector<u8> gen3_dieid(gen3_card &card, unsigned ctl, unsigned slice, unsigned ch, unsigned sub)
{
    // Half the length, because the other half of a copy is the complement.
    std::vector<u8> id(dieid_len_of(card_row(card)) / 2);
    // gen3_factory_format() fills the NOR table through the same function, so both agree as long
    // as the image holds the serial number that was formatted and the lengths match.
    if (!id.empty())
        gen3_factory_die_id(card.img().get("serial"), ctl, slice, ch, sub, id.data(),
                            (unsigned)id.size());
    return id;
}

size_t gen3_dieid_bytes(gen3_card &card, unsigned ctl, unsigned slice, unsigned ch, unsigned sub,
                        u8 *out, size_t len)
{
    memset(out, 0, len);
    if (!inside(ctl, slice, ch, sub)) return len;
    const auto &r = card_row(card);
    const u32 dlen = dieid_len_of(r), copies = copies_of(r);
    std::vector<u8> id = gen3_dieid(card, ctl, slice, ch, sub);
    const size_t half = id.size();
    std::vector<dieid_flip> flips(max_copies);
    if (blob *b = faults(card))
        b->read(flips_off + (u64)target(ctl, slice, ch, sub) * max_copies * sizeof(dieid_flip),
                flips.data(), flips.size() * sizeof(dieid_flip));
    for (u32 c = 0; c < copies; c++) {
        for (size_t j = 0; j < 2 * half; j++) {
            // Copies start dlen bytes apart: with dlen 32, copy 1 takes bytes 32 to 63, its id
            // first and its complement from 48. An output shorter than all copies is cut at len.
            size_t at = (size_t)c * dlen + j;
            if (at >= len) return len;
            u8 v = j < half ? id[j] : (u8)~id[j - half];
            // Applied after the complement is formed, so only one of the two halves changes and
            // they no longer match in this copy. Zero bits mean no flip.
            if (flips[c].bits && flips[c].byte == j) v ^= flips[c].bits;
            out[at] = v;
        }
    }
    return len;
}

void gen3_ident_set(gen3_card &card, unsigned ctl, unsigned slice, unsigned ch, unsigned sub,
                    const u8 *id)
{
    if (!inside(ctl, slice, ch, sub)) return;
    ident_fault f{};
    f.set = 1;
    memcpy(f.id, id, sizeof(f.id));
    if (blob *b = faults(card))
        b->write((u64)target(ctl, slice, ch, sub) * sizeof(f), &f, sizeof(f));
}

void gen3_dieid_corrupt(gen3_card &card, unsigned ctl, unsigned slice, unsigned ch, unsigned sub,
                        unsigned copy, unsigned byte, u8 bits)
{
    // The stored index is one byte wide. Each copy has room for one flip, so a second call for the
    // same copy replaces the first.
    if (!inside(ctl, slice, ch, sub) || copy >= max_copies || byte > 0xFF) return;
    dieid_flip f{(u8)byte, bits};
    if (blob *b = faults(card))
        b->write(flips_off + ((u64)target(ctl, slice, ch, sub) * max_copies + copy) * sizeof(f), &f,
                 sizeof(f));
}

void gen3_ident_clear_faults(gen3_card &card)
{
    if (blob *b = faults(card)) b->discard(0, faults_size);
}

void gen3_ident_load(gen3_card &card, gen3_ports &ports, unsigned ctl, unsigned slices)
{
    const auto &r = card_row(card);
    std::vector<u8> dieid((size_t)dieid_len_of(r) * copies_of(r));
    // The parameter hides the file's constant of the same name, so the loop covers the caller's
    // count, capped by what the ports hold.
    for (unsigned s = 0; s < slices && s < gen3_ports::SLICES; s++)
        for (unsigned ch = 0; ch < channels; ch++)
            for (unsigned sub = 0; sub < subchannels; sub++) {
                // Made anew for each target because it is moved away below; dieid can be reused,
                // since gen3_dieid_bytes() clears it first.
                std::vector<u8> id(GEN3_IDENT_BYTES);
                gen3_ident_bytes(card, ctl, s, ch, sub, id.data());
                ports.set_dma_data(ctl, ncx_hw::MC_INSTR_IDENTIFY, s, ch, sub, std::move(id));
                gen3_dieid_bytes(card, ctl, s, ch, sub, dieid.data(), dieid.size());
                ports.set_dma_data(ctl, ncx_hw::MC_INSTR_DIEID, s, ch, sub, dieid);
            }
}

} // namespace ncxcard
