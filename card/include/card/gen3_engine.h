// The third-generation card's superbuffer engine: one per card, serving the
// slices of both controllers. The host programs the group bases, the
// completion ring and the error queue, then rings the doorbell with a
// superbuffer number and its command counts; the engine fetches the commands
// by DMA, runs them against the controller SRAM and the NAND array on its own
// threads, and answers with error-queue entries and one final completion-ring
// entry per rung superbuffer, then the MSI.
//
// BAR 0 registers (card-wide, controller 0's window):
//   0x0000   firmware control (u32, plain storage)
//   0x0048   interrupt re-arm: 1 arms the MSI (and sends it at once when
//            entries came while it was off), anything else disarms it
//   0x0210   completion ring base (2048 entries of 4 bytes); writing it
//            restarts the ring: phase 1 from the current tail, nothing
//            unconsumed, no write open on any column
//   0x0218   error queue base (512 entries of 32 bytes)
//   0x0320   ring head (host), 0x0328 ring tail (card, after each batch)
//   0x0330   error-queue head (host), 0x0338 error-queue tail (card; the
//            host may set it)
//   0x2000 + 8g  superbuffer group g base (16 records of 8192 bytes)
//   0x51000  doorbell: bits 4-13 superbuffer, 16 early report of a DW
//            commit, 18 early report of a back-end program, 32-39 CG0
//            count, 40-48 CG1 count, 49-63 CG2 count
//   0x70500  power credit (u32, plain storage)
// The host writes its heads after each entry it consumes; an unchanged head
// written while the queue is full counts as all consumed.
//
// Commands (16 bytes; opcode field = word 0 bits 48-63, bit 9 of it skips the
// command; position code = byte 2: compact slice in bits 4-7, channel 2-3,
// subchannel 0-1). SRAM word addresses are word 0 bits 24-38, lengths word 0
// bits 0-15 plus one; word 0 bits 39-40 repeat the channel.
//   0x8400, 0x8C00  NAND operation. Word 1 bit 63 set, bits 32-62 the row
//            with the subchannel at bit (row width - 2). Word 1 low half:
//            0 with byte 0 = 4: program the write opened on the column by
//            its DW start (same row); else 0x80000000 | offset << 16 |
//            SRAM sector: the offset is decoded through the loaded
//            microcode's remap table: 2 read and 5 scan (one 528-byte
//            sector, the row's, into the SRAM sector), 0 erase (the row's
//            block), 6 and 7 program one or two planes (a page from the
//            SRAM sector on, plane p 30 sectors further).
//   0x8000   word 1 bit 63 set: DW start (program word 6 or 7 and SRAM
//            sector as above, bit 30 allowed): opens a write on the column;
//            clear: immediate, bytes 0-3 of word 0 plus one bytes (at most 8)
//            of word 1 into SRAM.
//   0x2000, 0x2028  data in (host to SRAM); 0x3400, 0x3428 data out.
//   0x7000   SRAM to SRAM; the destination column and address in word 1
//            bits 16-23 and 24-38.
//   0xA000, 0xB400  write and read tags: accepted, no effect.
//   0x0034   alternate-location set: word 0 bits 24-33 subchannel (+ 4 for
//            copy 2) in 24-26, bit 29 set, channel in 31-32 (all ones: no
//            column, refused); word 1 the alternate's page row with the
//            subchannel at bit (row width - 2). Arms that copy for the die
//            until the next set of it or power-on.
//   other opcode-0 words (NOP): no effect.
// A row is one 512-byte sector of the die: sector row % sectors_per_page of
// page row / sectors_per_page. Host transfers of two or more whole
// 512-byte sectors that start on a 528-byte sector slot move 512 data bytes
// per slot (the spare bytes stay); all other SRAM transfers are linear.
//
// NAND addressing: compact slice -> (controller, local slice, card-wide
// slice) by the layout; die = ((subchannel x dies + d) x card_slices +
// card_slice) x channels + channel, d = row / rows per die, so with the
// array's geometry.channels = card_slices x channels die % channels is the
// controller channel. Each NAND command books its die and its channel; a
// superbuffer completes when its last operation is done.
//
// Alternates: when the program of a DW commit fails (program failed or a
// bad block) on a die with alternates armed, the same page data is
// programmed at copy 1's row, then at copy 2's when that fails too; each
// alternate tried is spent (its page is no longer erased). Landed: a
// level-3 entry 0x04000000 | failed planes << 16 | copy << 14 (the
// alternate-location status, never with copy 0). Neither took it: the
// ordinary program failure below.
//
// Errors: one 32-byte error entry per failing command, before the final
// completion entry, whose bits 24 + g flag the command groups g that had
// errors. w0 = position code << 24 | level << 21, w1 the status, w7 = 0xFF
// << 24 | group << 22 | superbuffer << 12 | index in the group. NAND
// results, level 3 (the port's subchannel status word): corrected
// 0xC0000000, erased 0x41000000, uncorrectable and partly erased and a read
// of a bad block 0x40000000, program or erase failed (and program or erase
// of a bad block) 0x20000100 | failed planes << 16 (timeout source 0),
// timeout 0x20008000 (busy time-out). A command the card refuses (model
// error: bad opcode, counts beyond a group, SRAM beyond 95,040 bytes, a
// slice that does not exist, DMA outside a live mapping, a DW commit
// without a DW start, data in crossing the end of the open write's SRAM
// block, an instruction word that decodes to nothing, a row beyond the
// die, an alternate-location set naming no column) is counted, logged once
// per kind, and reported at level 5 with w1 = 0x20000000 (I/O error). A
// hung operation: the superbuffer never completes. A dead array: the card is cut, nothing more is posted.
//
// Early report (bit 17) for a superbuffer rung with bit 16 or 18: once its
// programs have taken their data from SRAM, before its final entry.
//
// Threads: executors (layout.threads; more than one only when doorbells
// back up) take doorbells in batches, sleeping on platform wait queues; a
// superbuffer holds the SRAM areas it touches while it runs. Doorbells are
// taken, and each superbuffer's turn on every SRAM area it touches handed
// out, in doorbell order, so executors side by side keep the order of the
// superbuffers on each area (and so on each die). A timer thread
// holds superbuffers until their NAND time has passed (a timed block on the
// platform clock, so that a stop or an earlier deadline wakes it). Entries
// are posted by one thread at a time, in batches, one MSI per batch while
// armed. A full ring (2048 unconsumed) or error queue (512) makes the
// poster wait for the host's head.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card/gen3_sram.h"
#include "card/nand_array.h"
#include "card/pci_card.h"
#include "card/regfile.h"
#include "hwdef/sb_engine.h"

namespace ncxcard
{

struct gen3_engine_slice {
    u32 controller = 0;  // 0 or 1
    u32 local_slice = 0; // the controller's own slice number
    u32 card_slice = 0;  // SRAM area and NAND die group
};

struct gen3_engine_layout {
    // By compact slice number: the working slices of all controllers, from
    // the lowest, controller 1's after controller 0's (at most 16).
    std::vector<gen3_engine_slice> slices;
    u32 card_slices = 12; // card-wide slices (the SRAM's)
    u32 channels = 4;     // per slice
    u32 subchannels = 4;  // per channel
    u32 dies = 1;         // per subchannel
    u32 row_bits = 27;    // the card's row-address width
    nand_geometry geometry; // must be the array's
    u32 threads = 1;        // executor threads (one is cheapest per read)
    // The instruction-memory slot loaded in the meta-slice of (controller,
    // local slice) for a channel, or -1 (e.g. gen3_ports::imem_slot).
    std::function<int(u32 controller, u32 local_slice, u32 channel)> imem_slot;

    u32 die_index(u32 card_slice, u32 channel, u32 subchannel, u32 die) const
    {
        return ((subchannel * dies + die) * card_slices + card_slice) * channels + channel;
    }
};

struct gen3_engine_counters {
    u64 doorbells = 0;       // rung while running
    u64 doorbells_dropped = 0; // rung while stopped or cut
    u64 superbuffers = 0;    // final entries posted
    u64 early_reports = 0;
    u64 hung = 0;            // superbuffers that will never complete
    u64 nand_reads = 0, programs = 0, erases = 0, dw_starts = 0, dw_commits = 0;
    u64 data_in = 0, data_out = 0, sram_copies = 0, immediates = 0, tags = 0, nops = 0;
    u64 alt_sets = 0;        // alternate locations recorded
    u64 alt_used = 0;        // failed DW commits that landed on an alternate
    u64 skipped = 0;
    u64 errors_posted = 0;   // error-queue entries
    u64 model_errors = 0;    // commands a real card would refuse
    u64 interrupts = 0;      // MSIs sent
    u64 interrupts_lost = 0; // lost through the test knob
    u64 ring_stalls = 0, errq_stalls = 0; // waits for the host's head
    u64 cpu_ns = 0;          // CPU time of the engine's threads
    u64 wakeups = 0;         // times an engine thread woke to work
    u64 parity_bad = 0;      // programmed blocks whose XOR cells lost a fold
};

class gen3_engine
{
  public:
    static constexpr u64 FW_CONTROL = ncx_hw::SBE_REG_FW_CONTROL;
    static constexpr u64 INTR_REARM = ncx_hw::SBE_REG_EOI;
    static constexpr u64 RING_BASE = ncx_hw::SBE_REG_RING_BASE;
    static constexpr u64 ERRQ_BASE = ncx_hw::SBE_REG_ERRQ_BASE;
    static constexpr u64 RING_HEAD = ncx_hw::SBE_REG_RING_HEAD;
    static constexpr u64 RING_TAIL = ncx_hw::SBE_REG_RING_TAIL;
    static constexpr u64 ERRQ_HEAD = ncx_hw::SBE_REG_ERRQ_HEAD;
    static constexpr u64 ERRQ_TAIL = ncx_hw::SBE_REG_ERRQ_TAIL;
    static constexpr u64 GROUP_BASE = ncx_hw::SBE_REG_GROUP_BASE;
    static constexpr u64 DOORBELL = ncx_hw::SBE_REG_DOORBELL;
    static constexpr u64 POWER_CREDIT = ncx_hw::SBE_REG_POWER_CREDIT;

    static constexpr u32 SUPERBUFFERS = ncx_hw::SBE_SUPERBUFFERS;
    static constexpr u32 SB_BYTES = ncx_hw::SBE_SB_BYTES;
    static constexpr u32 RING_ENTRIES = ncx_hw::SBE_RING_ENTRIES;
    static constexpr u32 ERRQ_ENTRIES = ncx_hw::SBE_ERRQ_ENTRIES;
    static constexpr u32 GROUPS = 3; // CG0-CG2 run; CG3 is never rung
    static constexpr const u32 (&group_first)[4] = ncx_hw::sbe_group_first;
    static constexpr const u32 (&group_max)[4] = ncx_hw::sbe_group_max;

    static constexpr u32 ST_CORRECTED = ncx_hw::SBE_ST_CORRECTED;
    static constexpr u32 ST_ERASED = ncx_hw::SBE_ST_ERASED;
    static constexpr u32 ST_UNCORRECTABLE = ncx_hw::SBE_ST_UNCORRECTABLE;
    static constexpr u32 ST_OP_FAILED = ncx_hw::SBE_ST_OP_FAILED; // | failed planes << 16
    static constexpr u32 ST_TIMEOUT = ncx_hw::SBE_ST_TIMEOUT;
    static constexpr u32 ST_ALT_USED = ncx_hw::SBE_ST_ALT_USED; // | alternate << 14 | planes << 16
    static constexpr u32 ST_REFUSED = ncx_hw::SBE_ST_REFUSED; // level 5: I/O error

    // Serves the engine's registers of `regs` (the card's BAR 0); all must
    // outlive the engine. Null with a reason when the layout does not fit.
    static std::unique_ptr<gen3_engine> create(pci_card &card, regfile &regs, gen3_sram &sram,
                                               nand_array &nand, const gen3_engine_layout &layout,
                                               std::string *why);
    ~gen3_engine();
    gen3_engine(const gen3_engine &) = delete;
    gen3_engine &operator=(const gen3_engine &) = delete;

    // Power-on: the engine's registers and state reset, its threads
    // started. 0, -EBUSY when running, or the thread creation's error.
    int start();
    // Stops the threads and joins them; work not yet posted is dropped.
    void stop();
    // stop(); with `cut` nothing more is executed or posted from the call on.
    void power_off(bool cut);
    // The cut alone, without joining: safe on any thread, the engine's own
    // included (e.g. from the NAND array's on_cut). stop() joins later.
    void cut_now();
    // The card's hold-up at a power failure: cut_now(), then every open
    // delayed write is programmed where its commit would have put it, its
    // SRAM block as it stands (the blocks no write reached hold what the
    // DW start left, as a forced commit pads them). Any thread, the
    // engine's own included. When the last program ends on the clock.
    u64 hold_up();
    // The bytes of the SRAM's kept state (gen3_sram::keep_in) the engine
    // needs for its open writes. With them kept, the writes a killed process
    // left open are programmed at the engine's creation.
    static size_t kept_bytes(const gen3_engine_layout &l);
    bool running() const;
    bool cut() const;

    gen3_engine_counters counters() const;

    // Test knobs, not behaviour of the card: what a broken card or a lossy
    // bus would do, so that the host's defences can be exercised.
    // The next `n` interrupts are lost on the way (counted, never sent).
    void lose_interrupts(u32 n);
    // Posts these error entries and then one completion-ring entry (its
    // phase bit filled in), as given, then signals like any batch.
    void post_raw(const std::vector<std::array<u32, 8>> &errors, u32 ring_entry);
    // Runs `fn` with the doorbell value on the ringing thread once the
    // engine has taken the doorbell, before the ringer's store returns (a
    // host held up right after its doorbell); null removes it.
    void after_doorbell(std::function<void(u64 doorbell)> fn);

    struct impl;

  private:
    gen3_engine() = default;
    std::unique_ptr<impl> p_;
};

} // namespace ncxcard
