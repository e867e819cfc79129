// The second-generation card's direct NAND operations: a slice's DMA
// control word names the instruction, its descriptor (bit 31) starts it.
// The targets answer as the card-information row of the card's DBID says.
#include <cstring>

#include "card/gen2.h"
#include "card/gen2_factory.h"
#include "hwdef/card_info.h"
#include "hwdef/gen2/gw_regs.h"

namespace ncxcard
{
using namespace ncx_hw::gw2;

namespace
{
using namespace ncx_hw;

const card_info_entry &row_of(u32 dbid)
{
    for (const auto &r : cardinfo_gen2)
        if (r.dbid == dbid) return r;
    return cardinfo_gen2[0];
}

int log2_of(u64 v)
{
    return v ? 63 - __builtin_clzll(v) : 0;
}
int clamp3(int v, int hi)
{
    return v < 0 ? 0 : v > hi ? hi : v;
}

// The logical instructions of the direct operations.
constexpr unsigned INSTR_RESET = 8, INSTR_CFI = 9, INSTR_DIEID = 10;

// The logical instruction whose program starts at an IMEM word: its entry
// word names it (hwdef/mc_tables.h), or -1.
int entry_instr(u32 word)
{
    return word >> 28 == 0xE ? (int)((word >> 20) & 0xFF) : -1;
}
constexpr u32 STATUS_SUCCESS = 0x80000000, STATUS_FAILED = 0x90000000;
constexpr u32 subchannel_status[4] = {0x0C00, 0x1000, 0x1400, 0x1800};
} // namespace

const card_info_entry &gen2_card::card_row() const
{
    return row_of(cfg_.dbid);
}

void gen2_card::ident_bytes(u8 id[6]) const
{
    const card_info_entry &r = row_of(cfg_.dbid);
    id[0] = r.maker_code;
    id[1] = r.device_code;
    id[2] = 0x84;
    int wb = clamp3(log2_of(r.page_size) - log2_of(r.page_size_base), 3);
    int eb = clamp3(log2_of(256ull * r.page_size) - (int)r.eb_exp, 3);
    id[3] = (u8)(wb | 0x04 | (eb << 4));
    u32 planes = r.planes ? r.planes : 1;
    int ps = clamp3(log2_of(r.die_size / planes) - (int)r.plane_size_exp, 7);
    id[4] = (u8)((clamp3(log2_of(planes), 3) << 2) | (ps << 4));
    id[5] = 0;
}

void gen2_card::die_id(unsigned ctrl, unsigned slice, unsigned ch, unsigned sub, u8 out[16]) const
{
    gen2_factory_die_id(serial_, ctrl, slice, ch, sub, out, 16);
}

// Result word i of a channel: newer, in the channel's SRAM window; older, a
// window of its own.
void gen2_card::put_result_word(unsigned ctrl, unsigned slice, unsigned ch, unsigned i, u32 v)
{
    if (newer()) {
        std::vector<u8> *a = sram_area(ctrl, slice, ch);
        if (a && (size_t)i * 4 + 4 <= a->size()) memcpy(a->data() + i * 4, &v, 4);
    } else {
        ctl_[ctrl].slice[slice][0x400000 | ((ch << 14) & 0xFFFF) | ((i << 6) & 0x3FC0)] = v;
    }
}

void gen2_card::direct_op(unsigned ctrl, unsigned slice, unsigned ch, u32 control, u32 descriptor)
{
    const card_info_entry &r = row_of(cfg_.dbid);
    // The control word names the entry offset of the program in the
    // channel's IMEM (the older gateway only its low 4 bits: of the
    // programs there, a direct operation's is meant). With no program
    // loaded, the field is taken as the instruction itself.
    unsigned instr = newer() ? (control >> 16) & 0xFF : (control >> 24) & 0xF;
    const u32 imem = (newer() ? 0x200000 : 0x800000) | ((ch << 14) & 0xFFFF);
    int found = -1;
    bool loaded = false;
    for (u32 off = instr; off < 256 && found < 0; off += newer() ? 256 : 16) {
        auto it = ctl_[ctrl].slice[slice].find(imem | ((off << 6) & 0x3FC0));
        if (it == ctl_[ctrl].slice[slice].end()) continue;
        loaded = true;
        int i = entry_instr(it->second);
        if (newer() || i == (int)INSTR_RESET || i == (int)INSTR_CFI || i == (int)INSTR_DIEID)
            found = i;
    }
    if (loaded) instr = found >= 0 ? (unsigned)found : 0xFF; // 0xFF: no program there
    u32 lba = descriptor & (newer() ? 0x3FFFFFFF : 0x1FFFFFF);
    // The subchannel sits in the two bits above the slice's LBA width - 2.
    u64 read_page = newer() ? 512 : 1024;
    int width = r.die_size ? __builtin_ctzll((r.die_size * 4) >> log2_of(read_page)) : 0;
    unsigned sub = width >= 2 ? (lba >> (width - 2)) & 3 : 0;
    u32 status = STATUS_SUCCESS;
    if (ch >= r.channels_per_slice || sub >= r.subchannels_per_channel) {
        status = STATUS_FAILED; // nobody there
    } else if (instr == INSTR_CFI) {
        u8 id[6];
        ident_bytes(id);
        unsigned words = newer() ? 3 : 2;
        for (unsigned w = 0; w < words; w++)
            put_result_word(ctrl, slice, ch, w, (u32)id[2 * w] | (u32)id[2 * w + 1] << 16);
    } else if (instr == INSTR_DIEID) {
        u8 one[16];
        die_id(ctrl, slice, ch, sub, one);
        unsigned len = r.dieid_len ? r.dieid_len : 32, half = len / 2;
        u8 copy[32] = {};
        for (unsigned i = 0; i < half && i < 16; i++) {
            copy[i] = one[i];
            copy[half + i] = (u8)~one[i];
        }
        unsigned copies = r.dieid_copies ? r.dieid_copies : 1;
        for (unsigned c = 0; c < copies; c++)
            for (unsigned w = 0; w < len / 4; w++) {
                u32 v;
                memcpy(&v, copy + 4 * w, 4);
                put_result_word(ctrl, slice, ch, c * (len / 4) + w, v);
            }
    } else if (instr != INSTR_RESET) {
        status = STATUS_FAILED; // no NAND array behind this card yet
    }
    ctl_[ctrl].slice[slice][subchannel_status[sub] + ch * 0x2000] = status;
}

} // namespace ncxcard
