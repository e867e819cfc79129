// The write journal of `ncx io ... journal=FILE` and its check after a
// power cut. Every write of a verifying run is recorded twice, each record
// in the file before the run goes on: once before it is sent (so a
// write in flight at the cut is known) and once when the disk acknowledges
// it. The stamp of every block (disk.h) carries its LBA and generation, so
// after the reboot each journalled block is decidable from what it reads:
// the generation last acknowledged there, one of the writes in flight after
// it (or the old data they would replace), an older one (lost), or nothing
// a write put there (corrupt). A cut ends the host process, not the system
// under it: a record written to the file outlives the cut unsynced, as the
// card image does, so only the run's end syncs.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "disk.h"

namespace ncxdisk
{

// `settle`: what a check after a cut found in a block with writes in
// flight (its generation, 0 for a block no write reached). None of them can
// land any more, so from there on the block must keep it: a later check
// that reads another value fails instead of counting it in flight again.
enum class journal_kind : u8 { submit = 1, ack = 2, settle = 3 };

struct journal_rec {
    u32 magic;
    u8 kind;
    u8 pad[3];
    u32 blocks;
    u32 sum; // over the record with this field 0
    u64 lba;
    u64 gen;
};
static_assert(sizeof(journal_rec) == 32 && offsetof(journal_rec, lba) == 16);

// Appends records to FILE; sync() puts every record written so far on
// stable storage. Shared by a run's jobs.
class journal_writer
{
  public:
    journal_writer() = default;
    ~journal_writer();
    journal_writer(const journal_writer &) = delete;
    journal_writer &operator=(const journal_writer &) = delete;
    int open(const std::string &path); // 0 or -errno
    int record(journal_kind k, u64 lba, u32 blocks, u64 gen);
    int sync();
    // The highest generation in the file when it was opened (0: none):
    // a run's generations go on from it, whatever the clock says.
    u64 last_gen() const { return last_gen_; }

  private:
    std::mutex mu_;
    int fd_ = -1;
    u64 last_gen_ = 0;
};

// What the journal says of one LBA: the last acknowledged generation (0:
// none) and the generations sent after it and never acknowledged.
struct journal_lba {
    u64 acked = 0;
    std::vector<u64> pending;
};

struct journal_index {
    std::unordered_map<u64, journal_lba> lbas;
    u64 records = 0;
    u64 dropped = 0; // a torn record at the end (the cut came while it was written)
};

// Reads FILE. 0, or -errno; -ENOTSUP when FILE is not a regular file (a
// device or a FIFO is never read), -EBADMSG when it does not start with a
// journal record, -EINVAL for a damaged record before the last.
int journal_load(const std::string &path, journal_index *out);
// The same over records in memory (a trailing partial record is dropped).
int journal_parse(const u8 *data, size_t len, journal_index *out);

enum class block_verdict { intact, in_flight_old, in_flight_new, lost, corrupt, unreadable };
const char *verdict_text(block_verdict v);

// One block as read back against what the journal says of its LBA; `why`
// says what was wrong (empty when nothing was).
block_verdict journal_classify(const journal_lba &j, u64 lba, const u8 *block, std::string *why);

struct journal_tally {
    u64 records = 0, dropped = 0;
    u64 blocks = 0;
    u64 count[6] = {}; // by block_verdict
    std::vector<std::string>
        problems; // the first few lost, corrupt and unreadable blocks of each kind
    // Blocks that had writes in flight and read as one of their values:
    // (lba, generation read; 0 for no write's), in LBA order.
    std::vector<std::pair<u64, u64>> settled;
    u64 of(block_verdict v) const { return count[(int)v]; }
    u64 failures() const
    {
        return of(block_verdict::lost) + of(block_verdict::corrupt) + of(block_verdict::unreadable);
    }
};

// How the check reads: runs of consecutive journalled LBAs, up to
// `run_blocks` each, `in_flight` of them at once (each from a thread of its
// own when more than one). The tally does not depend on either.
struct check_options {
    u32 in_flight = 1;
    u32 run_blocks = 128;
};
// What `ncx verify-journal` uses: a cut cycle spends most of its check
// waiting on reads one at a time otherwise.
constexpr check_options CHECK_PARALLEL{8, 512};

// Reads every journalled block through `read` (count blocks at lba into
// buf; 0 or -errno, when the blocks count as unreadable) and classifies
// it. A failed run is read again block by block, so only the blocks that
// fail alone count as unreadable. With in_flight > 1, `read` is called
// from several threads at once.
using block_reader = std::function<int(u64 lba, u32 count, u8 *buf)>;
void journal_check(const journal_index &ix, const block_reader &read, journal_tally *t,
                   const check_options &o = {});
// Appends a settle record for each of `t.settled` (runs of one generation
// in one record) to the journal at `path`. 0 or -errno.
int journal_settle(const std::string &path, const journal_tally &t);

} // namespace ncxdisk
