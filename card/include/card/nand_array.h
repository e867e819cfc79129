// The NAND flash of a card: dies of planes, erase blocks and pages, kept
// sparse (a page costs memory and disk only once programmed), in memory or
// in the card's image folder. Shared by both card generations; a controller
// model maps its command addresses to (die, block, page) and calls this.
//
// A page is `sectors_per_page` sectors of 528 bytes (512 data + 16 spare),
// laid out as the controller's SRAM holds them.
//
// Honesty: a program is allowed only on an erased page, and the pages of a
// block only in ascending order, as the MLC dies demand (a page below one
// already programmed, or a second program, is refused and recorded as a
// model error); reads of erased pages say so; a block cut during an erase
// reads "partly erased". Each operation is timed per die (a die does one
// thing at a time, dies work in parallel) and each transfer per channel;
// zero timing unless set. The array never sleeps: the caller waits until
// `done_ns` on the platform clock.
//
// Outcomes, per plane (the operation reports the latest in enum order):
// - Erased and partly erased pages read all 0xFF; a read that returns no
//   data (uncorrectable, bad block, timeout, ...) gives zeroes.
// - A factory-bad or grown-bad block answers every operation `bad_block`.
// - A program of a page that is not erased (or of a partly erased block, or
//   below a programmed page of its block) is refused: `program_failed`, a
//   model error, the page keeps what it held.
// - A dead die (set_die_dead) fails every operation as above, before its
//   blocks' marks and the faults are looked at.
// - Injected faults: `program_failed` leaves the page unreadable (neither
//   data nor erased), `erase_failed` leaves the block partly erased;
//   `timeout`, `hang` and other results change nothing. `hang` reports
//   done_ns = ~0 (the die is not blocked for later commands). A fault's
//   latency is added to the die's busy time. Erase faults ignore the page
//   range. A multi-plane operation meets the faults once per plane.
// - Power cut, at an instant of the clock: on every die, the erase that has
//   started and not finished is torn (its blocks partly erased), the
//   program in flight is finished by the card's hold-up (its data is in the
//   controller's SRAM), and the operations queued behind either never
//   happen (what they changed is put back). A cut at the n-th operation
//   comes as that operation starts (an erase is torn, even with zero
//   timing; a program is finished first); cut_power_now() comes at the
//   clock's present. The hold-up callbacks (on_hold_up) program first, and
//   the power goes once they are done. Later operations report `dead` until
//   power_on(). A failed hold-up (tear_programs_at_cut, a test's fault)
//   tears the plain programs in flight too: a torn program reads
//   `uncorrectable`, and so do the pages `nand_unstable_pages` names that
//   were programmed.
//
// Factory marks: `factory_bad` is asked the first time a block is used and
// its answer is kept in the image, so opening a card costs nothing per
// block; it must be the same function every time a card is opened.
//
// Image folder: nand.blk (a header with the geometry and the dead dies, then
// a record per block: erase count, bad marks, page states) and nand.dat (the pages,
// sparse), both written through as each operation completes, data before
// its page state. The pages written or read lately stay in a bounded cache
// in memory, so memory does not grow with what is written. The room of
// erased data is given back to the disk in batches and at close. Locking
// is per die (the cache has its own lock, taken inside a die's); faults,
// the model-error log and the cut callbacks have their own small locks,
// taken only when in use.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "plat/types.h"

namespace ncxcard
{

struct nand_geometry {
    u32 channels = 1;          // transfer paths; die d is on channel d % channels
    u32 dies = 1;              // every die of the card, flat
    u32 planes = 2;            // per die; block b lies on plane b % planes
    u32 blocks = 0;            // erase blocks per die
    u32 pages_per_block = 0;
    u32 sectors_per_page = 16; // 528-byte sectors
    u32 page_bytes() const { return sectors_per_page * 528; }
};

enum class nand_result : u8 {
    ok,
    corrected,      // read: data good after correction
    erased,         // read: the page was never programmed since the erase
    partly_erased,  // read: the block's erase was cut
    uncorrectable,  // read: the data cannot be returned
    program_failed, // program refused or failed; the page holds nothing usable
    erase_failed,
    timeout,        // the die did not answer in time
    bad_block,      // the block is marked bad (factory or grown)
    hang,           // the operation never completes
    dead,           // the card has no power
};

// The enumerator's own name ("partly_erased").
const char *nand_result_name(nand_result r);

// Page pairing of the MLC dies. Programming a page can still disturb pages
// programmed shortly before it in the same block, until the page that
// completes their word lines has been programmed: pages 4k+2 and 4k+3 become
// stable with page 4k+7, pages 4k and 4k+1 with page 4k+11, and the last
// page of the block stabilises every page still open (itself included). The
// host's write-back cache keeps a copy of a page until then; the array
// corrupts exactly these pages when a program is cut.
u32 nand_stabilizer_page(u32 page, u32 pages_per_block);
// The earlier pages of a block written in page order that are still unstable
// while `page` is being programmed (at most nine), ascending.
std::vector<u32> nand_unstable_pages(u32 page, u32 pages_per_block);
// The programs the calling thread issues while on are finished by the
// card's hold-up when a cut comes with one of them even if the hold-up
// fails for plain programs (tear_programs_at_cut): a delayed-write commit,
// which the card's hold-up energy is reserved for.
void nand_finish_at_cut(bool on);

enum class nand_op : u8 { read, program, erase };

struct nand_done {
    nand_result result = nand_result::ok;
    u64 done_ns = 0; // clock time at which the die finishes (timing)
};

struct nand_timing {
    u64 read_ns = 0;        // array to page register, per operation
    u64 program_ns = 0;     // per operation (all planes at once)
    u64 erase_ns = 0;
    u64 transfer_ns_per_kib = 0; // per channel, each way
    // MLC figures: read 60 us, program 1.3 ms, erase 4 ms, 2.5 us per KiB.
    static nand_timing realistic();
};

struct nand_counters {
    u64 reads = 0, programs = 0, erases = 0; // operations (a multi-plane op counts once per plane)
    u64 bytes_read = 0, bytes_programmed = 0;
    u64 factory_bad = 0, grown_bad = 0; // operations refused on such blocks, per plane
    u64 faults_fired = 0;
    u64 dead_die = 0; // operations failed by a dead die, per plane
    u64 model_errors = 0; // commands a real die would refuse (double program, ...),
                          // and programs the image files could not take
};

// A fault: operations that match it get `result` (or extra latency, or a
// hang) instead of their normal outcome.
struct nand_fault {
    nand_op op = nand_op::read;
    nand_result result = nand_result::uncorrectable; // ok with latency_ns: only slow
    int die = -1;                 // -1: any
    u32 first_block = 0, last_block = ~0u;
    u32 first_page = 0, last_page = ~0u;
    enum class when : u8 { once, every_nth, always } mode = when::always;
    u32 nth = 1;
    u64 latency_ns = 0;
    // When set, an operation in range matches only while this says so
    // (asked with the array's fault lock held, for each such operation):
    // a fault bound to a phase of the host's work rather than to time. It
    // must not call into the array.
    std::function<bool()> live;
};

// The default memory for the pages of an array in an image folder.
constexpr u64 nand_cache_default = 64ull << 20;

// Who loses power at a cut: the whole host with the card, or the card alone.
enum class nand_cut_reach : u8 { host, card };

// The last cut: its reach, where it came ("program of die 7 block 9 page 12";
// empty for a cut at once) and what it did to the dies' operations.
struct nand_cut_info {
    nand_cut_reach reach = nand_cut_reach::host;
    std::string at;
    u32 torn = 0;          // operations in flight, torn
    u32 never_started = 0; // operations queued, undone
    u32 finished = 0;      // programs in flight the hold-up finished
};

struct nand_block_info {
    u32 erase_count = 0;
    bool factory_bad = false;
    bool grown_bad = false;
};

class nand_array
{
  public:
    // `dir` empty: in memory. Otherwise the NAND files in that folder,
    // created when absent (factory marks from `factory_bad`), found again when
    // present (their geometry must match; one array at a time). Null with a
    // reason on failure.
    // `cache_bytes`: what an image folder's array keeps of its pages in
    // memory, all its dies together (a page at the least): the pages
    // written lately, and those read lately more than once; the rest is
    // read from nand.dat when asked (a page read once, only the bytes
    // asked).
    static std::unique_ptr<nand_array> open(const nand_geometry &geo, const std::string &dir,
                                            std::function<bool(u32 die, u32 block)> factory_bad,
                                            std::string *why,
                                            u64 cache_bytes = nand_cache_default);
    virtual ~nand_array() = default;

    virtual const nand_geometry &geometry() const = 0;

    // `planes` consecutive blocks from `block` (a multiple of `planes`) are
    // worked on as one operation; buffers hold planes x page_bytes().
    // `start_ns` is when the command reaches the die; the result says when
    // the die is done. Results per plane go to `per_plane` when given.
    virtual nand_done read(u32 die, u32 block, u32 planes, u32 page, std::span<u8> out,
                           u64 start_ns, std::span<nand_result> per_plane = {}) = 0;
    // One plane's page read as read() reads it (the same time, faults and
    // counts: the die reads the whole page), but only `out.size()` bytes
    // from byte `offset` of it are delivered.
    virtual nand_done read_part(u32 die, u32 block, u32 page, u32 offset, std::span<u8> out,
                                u64 start_ns);
    // The stored bytes of a page from `offset`, without an operation (no
    // time, no faults, not counted): what a die's page register still
    // holds after its read of that page, for a controller that tracks
    // what it read. A page holding no data gives 0xFF when erased, else
    // zeroes.
    virtual void peek(u32 die, u32 block, u32 page, u32 offset, std::span<u8> out);
    // A hint that `len` bytes of a page from `offset` are read soon: their
    // memory is fetched ahead, so that several reads' misses overlap. No
    // operation, no effect on what is read.
    virtual void prefetch(u32 /*die*/, u32 /*block*/, u32 /*page*/, u32 /*offset*/, u32 /*len*/) {}
    virtual nand_done program(u32 die, u32 block, u32 planes, u32 page,
                              std::span<const u8> in, u64 start_ns,
                              std::span<nand_result> per_plane = {}) = 0;
    virtual nand_done erase(u32 die, u32 block, u32 planes, u64 start_ns,
                            std::span<nand_result> per_plane = {}) = 0;
    // A transfer of `bytes` on the die's channel (data in or out of the
    // controller), starting no earlier than `start_ns`; when it ends.
    virtual u64 transfer(u32 die, u32 bytes, u64 start_ns) = 0;

    virtual nand_block_info block_info(u32 die, u32 block) const = 0;
    // The page is erased and may be programmed (no operation, nothing
    // counted): a program that landed before a kill is not done twice.
    virtual bool page_erased(u32, u32, u32) const { return true; }
    virtual void mark_grown_bad(u32 die, u32 block) = 0;

    // A failed die: every erase fails (erase_failed), every program fails
    // (program_failed) and every read is uncorrectable, whatever the
    // block's marks; what it held is left as it was, so a die made healthy
    // again (tests) reads back its old pages. Kept in the image folder's
    // records (in memory: while the array is open). Out-of-range dies are
    // ignored and read as healthy. (A stand-in array has no dead dies.)
    virtual void set_die_dead(u32, bool) {}
    virtual bool die_dead(u32) const { return false; }

    virtual void set_timing(const nand_timing &t) = 0;
    virtual nand_timing timing() const = 0;
    virtual nand_counters counters() const = 0;

    // Faults: an id to clear it by, or -EINVAL for one that means nothing
    // (a result the operation cannot give, such as a program that fails
    // to erase; `ok` without latency; a die the array does not have; an
    // empty range).
    virtual int add_fault(const nand_fault &f) = 0;
    virtual void clear_fault(int id) = 0;
    virtual void clear_faults() = 0;

    // Power: cut at the `n`th operation `op` from now (1: the next one),
    // counting multi-plane operations once; 0 disarms. Or cut at once. What
    // the dies were doing is finished or torn (see above) and the array
    // goes dead; then the `on_cut` callbacks run, on the cutting thread,
    // once per cut, and `last_cut()` says what happened. `reach` is for
    // whoever handles the cut (the card's assembly): the host loses power
    // with the card, or the card dies alone while the host runs on.
    // power_on() gives power back (the card's next power-on does); what the
    // flash held stays.
    virtual void cut_power_at(nand_op op, u64 n, nand_cut_reach reach = nand_cut_reach::host) = 0;
    virtual void cut_power_now(nand_cut_reach reach = nand_cut_reach::host) = 0;
    virtual void power_on() = 0;
    virtual bool powered() const = 0;
    virtual void on_cut(std::function<void()> fn) = 0;
    // What the card's hold-up energy still programs once its power fails:
    // run by the cutter before the power goes (the dies still work, no die
    // lock held), once per cut; each returns when its last operation ends
    // on the clock, and the power goes at the latest of those. A cut at an
    // operation settles that operation first (finished or torn).
    virtual void on_hold_up(std::function<u64()> fn) = 0;
    // A failed hold-up, for the tests of torn pages: while on, a cut tears
    // the plain programs in flight instead of finishing them (a commit's
    // program is still finished, nand_finish_at_cut). Kept across power_on().
    virtual void tear_programs_at_cut(bool on) = 0;
    virtual nand_cut_info last_cut() const = 0;

    // The last model errors (at most 32), oldest first, for tests and ncx.
    virtual std::vector<std::string> model_error_log() const = 0;
};

} // namespace ncxcard
