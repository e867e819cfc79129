// The NOR flash of a card: 128 MiB of 16-bit words in erase blocks, kept in
// the card's image. Each generation's controller puts it behind registers of
// its own (command words, status, busy); this is the chip behind them.
//
// Behaviour:
// - Erased memory reads as all ones. A program can only clear bits: the new
//   contents are the old AND the programmed word, as on real NOR; whole
//   blocks go back to all ones by erase.
// - Every block is write-protected at power-on and stays so until it is
//   unlocked; a program or erase touching a protected block is refused
//   (nothing changes, the operation reports failure). Protection is not kept
//   in the image: a restart of the host is a power cycle.
// - Erase unit: 512 KiB. The drivers' two partition tables cut the same
//   space with 512 KiB blocks (the records) and 128 KiB blocks (the
//   controller images, which overlap "oem_info" at 0x3C00000). One 512 KiB
//   unit makes every erase the drivers issue clear at least the range they
//   expect and never a byte of the records beyond it; an erase addressed to
//   a 128 KiB image block clears the whole 512 KiB block that holds it, so a
//   writer of a controller image erases the blocks before programming them.
// - Busy: after each operation the chip reports busy for its configured
//   time on the platform clock (zero by default) and for a configured number
//   of status reads, so drivers' polling loops can be exercised. A busy chip
//   refuses every operation (nothing changes, the busy time goes on).
// - Every write that the image cannot keep (disk full) fails the operation.
//
// A chip may have sectors of several sizes (a boot-block part, a card whose
// partition table uses smaller erase units): `nor_sector_region`s give the
// erase unit from each start address on; the default is 512 KiB throughout.
// Protection goes by the same sectors.
//
// The chip is the only writer of its blob: contents change only through
// its operations and the raw test access below.
//
// Fault injection (for tests and ncx): refused programs or erases, a busy
// that never clears, a chip that answers all ones, and a power cut in the
// middle of a chosen program that leaves it torn. Tests may load and
// inspect contents directly.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "card/image.h"

namespace ncxcard
{

struct nor_timing {
    u64 read_ns = 0;
    u64 program_word_ns = 0;
    u64 erase_ns = 0;
    u32 busy_reads = 0; // status reads that show busy after every operation
};

struct nor_sector_region {
    u64 start; // sectors of `unit` bytes from here to the next region
    u64 unit;
};

struct nor_counters {
    u64 reads = 0;    // words read
    u64 programs = 0; // program operations (a buffered batch or a single word)
    u64 words = 0;    // words programmed
    u64 erases = 0;
    u64 unlocks = 0;
    u64 refused = 0; // operations that reported failure
};

class nor_flash
{
  public:
    static constexpr u64 default_size = 128ull << 20;
    static constexpr u64 block_size = 512ull << 10;

    // Kept in blob "nor" of `img` (memory or the image folder).
    explicit nor_flash(image &img, u64 size = default_size);
    // With its own sector map (regions in ascending order, the first at 0).
    nor_flash(image &img, u64 size, std::vector<nor_sector_region> sectors);
    nor_flash(const nor_flash &) = delete;
    nor_flash &operator=(const nor_flash &) = delete;

    u64 size() const { return size_; }
    // The erase sector holding `addr` (inside the chip): its start and length.
    u64 sector_start(u64 addr) const;
    u64 sector_len(u64 addr) const;

    // ---- the chip's operations, addressed in bytes (even addresses)
    // False for an address outside the chip (the word reads all ones).
    bool read_word(u64 addr, u16 *word);
    // Clears (sets) the protection of the block holding `addr`.
    bool unlock(u64 addr);
    bool lock(u64 addr);
    // Programs `n` consecutive words from `addr`. False, changing nothing,
    // when a word lies outside the chip or in a protected block, or when an
    // injected failure fires.
    bool program(u64 addr, const u16 *words, size_t n);
    bool erase(u64 addr);
    // Busy after the last operation; each call counts as one status read.
    bool busy();
    // The same without counting as a status read.
    bool busy_now() const;
    // Power lost or set dead: every register of the chip reads all ones.
    bool dead() const { return dead_.load(std::memory_order_relaxed); }

    // ---- settings and faults
    void set_timing(const nor_timing &t);
    // The next `count` programs (erases) that touch [lo, hi), after `skip`
    // such that pass, are refused.
    void fail_programs(int count = 1, int skip = 0, u64 lo = 0, u64 hi = ~0ull);
    void fail_erases(int count = 1, int skip = 0, u64 lo = 0, u64 hi = ~0ull);
    // Power is cut during the program that touches [lo, hi) after `skip`
    // such that pass: its first `words` words are programmed, the rest not,
    // and the chip is dead until power_cycle().
    void tear_program(u32 words, int skip = 0, u64 lo = 0, u64 hi = ~0ull);
    void set_hang(bool on); // busy never clears
    void set_dead(bool on);
    void clear_faults();
    // Power comes back: faults and busy cleared, every block protected.
    void power_cycle();

    // ---- for tests: raw access, bypassing protection and faults; false
    // when the image could not keep the data
    bool load(u64 addr, const void *buf, size_t len);
    void inspect(u64 addr, void *buf, size_t len) const;
    bool erase_raw(u64 addr, u64 len);
    bool unlocked(u64 addr) const;
    nor_counters counters() const;
    void reset_counters();

  private:
    struct fault {
        int skip = 0;
        int count = 0;
        u64 lo = 0, hi = 0;
        u32 words = 0; // torn programs only
    };
    bool hit(fault &f, u64 lo, u64 hi); // mu_ held
    void start_busy(u64 ns);            // mu_ held
    bool refuse_busy();                 // mu_ held
    size_t sector_index(u64 addr) const;

    // Word reads come one at a time through the registers; each would be a
    // look-up in the image (a file read for a kept image). The chip keeps
    // the last line it read instead: it is the only writer of its blob and
    // drops the line at every change it makes.
    static constexpr u64 line_bytes = 4096;
    static constexpr u64 no_line = ~0ull;

    u64 size_;
    std::vector<nor_sector_region> sectors_;
    std::vector<size_t> first_index_; // of each region's first sector
    image own_; // when the card's image cannot keep the chip (then dead)
    blob *store_;
    mutable std::mutex mu_;
    u64 line_at_ = no_line; // start of the line held in line_
    std::array<u8, line_bytes> line_;
    std::vector<bool> unlocked_;
    nor_timing timing_;
    nor_counters counters_;
    fault fail_prog_, fail_erase_, tear_;
    // Read on every status poll: kept outside the mutex.
    std::atomic<bool> hang_{false};
    std::atomic<bool> dead_{false};
    std::atomic<bool> no_store_{false};
    std::atomic<u64> busy_until_ns_{0};
    std::atomic<u32> busy_reads_left_{0};
};

} // namespace ncxcard
