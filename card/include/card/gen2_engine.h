// The second-generation card's operation engine: it classifies each entry
// the host commits to a controller's operation queue (hwdef/gen2/ops.h) by
// its constant bits and the microcode command word that the controller's
// loaded instruction memory gives meaning to, runs it on the card's NAND
// array and SRAM, and answers each request group with one counted response
// (card/README.md has the rules and the decisions).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card/nand_array.h"
#include "plat/types.h"

namespace ncxcard
{

class gen2_card;

enum class gen2_kind : u8 {
    refused,    // not an entry this card knows: never guessed
    be_read,    // NAND rows into the read SRAM page
    scan,       // Alt-Scan's first set: the original block the row holds
    fe_read,    // SRAM to host (reads, DW recovery reads, Alt-Scan's transfer)
    dma_write,  // host to write SRAM
    dw_start,   // opens a delayed write on the column
    dw_commit,  // programs the column's open delayed write
    be_write,   // programs an SRAM slot at once (sync write, automatic commit)
    erase,
    alt_set,
};
const char *gen2_kind_name(gen2_kind k);

// A decoded entry.
struct gen2_op {
    gen2_kind kind = gen2_kind::refused;
    const char *why = nullptr; // refused: what did not fit
    u32 tag = 0, prev = 0;
    unsigned count = 0; // group entries, on the group's first
    bool mark = false, dep1 = false, dep2 = false;
    bool skip0 = false, skip1 = false; // a slice of the column left out
    unsigned target = 0, ch = 0, sub = 0;
    u32 row = 0;       // NAND ops: the row in the die (read blocks of the card's row size)
    u32 sram_off = 0;  // per-slice SRAM byte offset (pages x 512 for NAND ops)
    u64 host = 0;      // host transfers
    u32 len = 0;       // host transfers: bytes over both slices
    bool final = false;    // DMA write: last packet of its column
    bool two_plane = false, ewt = false, esr = false;
    bool second_alt = false;
};

// What decoding needs: the layout, the card's address width and the
// offsets of the microcode instructions (remap table) loaded in the
// controller, all 0xFFFFFFFF when none is loaded.
struct gen2_decode_ctx {
    bool slot_low = true;
    unsigned addr_bits = 26; // the subchannel at addr_bits - 2
    std::array<u32, 20> instr_off{};
};
gen2_op gen2_decode(const gen2_decode_ctx &ctx, u64 w0, u64 w1);

struct gen2_engine_counters {
    u64 entries = 0, refused = 0;
    u64 be_reads = 0, scans = 0, fe_reads = 0, dma_writes = 0, dw_starts = 0, dw_commits = 0;
    u64 be_writes = 0, erases = 0, alt_sets = 0, alt_used = 0;
    u64 counted = 0, early = 0, error_entries = 0, forced_entries = 0, misc = 0;
    u64 nand_errors = 0; // operations whose NAND result was not ok
    u64 hung = 0;        // groups that never complete
    u64 held_up = 0;     // open delayed writes the hold-up programmed
    u64 cpu_ns = 0;      // the queue worker's CPU serving batches
};

} // namespace ncxcard
