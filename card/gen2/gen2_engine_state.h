// The second-generation engine's state, for the card's source files.
#pragma once

#include <array>
#include <mutex>
#include <vector>

#include "card/gen2_engine.h"

namespace ncxcard
{

constexpr unsigned GEN2_COLS = 8 * 4 * 4; // metaslice, channel, subchannel
inline unsigned gen2_colkey(unsigned ms, unsigned ch, unsigned sub)
{
    return (ms * 4 + ch) * 4 + sub;
}

struct gen2_engine_state {
    struct dw_state {
        bool open = false, two_plane = false, ewt = false;
        u32 row = 0, sram_off = 0;
    };
    struct alt_state {
        bool armed[2] = {false, false};
        u32 row[2] = {0, 0};
        bool spent[2][2] = {{false, false}, {false, false}}; // [alternate][slice]
    };
    struct dcache {
        u64 gen = ~0ull;
        gen2_decode_ctx ctx;
    };
    // An error entry waiting for its group.
    struct err {
        u32 tag = 0;
        unsigned col = 0;
        u32 w[8] = {};
    };
    // What a group's entries did.
    struct group {
        gen2_kind kind = gen2_kind::refused;
        u32 tag = 0;
        unsigned need = 0, have = 0;
        bool mark = false, early = false;
        u64 due = 0;
        u16 sum = 0xFFFF;
        std::vector<std::pair<u32, unsigned>> members; // tag, column
        // WOW: the commit group whose completion this commit takes over
        // (the tags of its entries).
        std::vector<u32> partner;
        std::vector<err> errs;
        // Corrected bits of the slices of the columns its reads touched.
        struct ce {
            unsigned col;
            u32 bits[2];
        };
        std::vector<ce> corrected;
        const u32 *corrected_of(unsigned col) const
        {
            for (const ce &c : corrected)
                if (c.col == col) return c.bits;
            return nullptr;
        }
    };
    // Entries outside every group so far (back-end reads, DMA packets that
    // are not final): the next group that opens takes them.
    struct orphan {
        unsigned col = 0;
        u64 due = 0;
        bool has_err = false;
        err e;
        u32 corrected[2] = {0, 0};
        u16 crc = 0;
    };
    struct ctl {
        std::array<dw_state, GEN2_COLS> dw;
        std::array<alt_state, GEN2_COLS> alt;
        std::array<dcache, GEN2_COLS> dc;
        std::vector<group> open;
        std::vector<orphan> orphans;
        // WOW: the commits whose completion waits for a combining commit
        // (each one's entry tags), and the partners the last batch's
        // combined commits took over.
        std::vector<std::vector<u32>> wow_waiting;
        std::vector<std::vector<u32>> wow_taken;
    };

    std::mutex mu; // the tables and counters
    std::array<ctl, 2> c;
    gen2_engine_counters ctr;
    bool wow = false;
    u64 wow_window_ns = 0, wow_combined = 0;
    std::vector<u8> scratch, page;
};


} // namespace ncxcard
