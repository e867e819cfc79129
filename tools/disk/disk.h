// A zone's disk as the storage stack reaches it: SCSI commands down the
// path the driver gave the zone (its card's adapter "ncx" + drive letter,
// target = zone index, LUN 0) through the platform's midlayer. Shared by
// `ncx scsi`, `ncx io`, the nbdkit plugin and the full-stack benchmark.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "plat/scsi.h"

namespace ncxdisk
{

constexpr u32 SECTOR = 512;

struct disk {
    std::string zone;    // "a0"
    std::string adapter; // "ncxa"
    u32 target = 0;
};

// "a0" (drive letters, then the zone index): its adapter and target.
// False for anything else.
bool disk_parse(const std::string &zone, disk *out);

// A page-aligned data buffer, zeroed by every resize (which keeps the
// memory when it does not grow): the midlayer cuts a command's
// scatter-gather elements at page boundaries, and the block device takes
// its data in whole 512-byte sectors per element.
class buffer
{
  public:
    explicit buffer(size_t n = 0) { resize(n); }
    ~buffer() { free(p_); }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;
    void resize(size_t n);
    u8 *data() { return p_; }
    const u8 *data() const { return p_; }
    size_t size() const { return n_; }

  private:
    u8 *p_ = nullptr;
    size_t n_ = 0, cap_ = 0;
};

struct disk;
// What an operator does about a disk the midlayer cannot reach (`rc`
// -ENODEV: no adapter of that name; -ENXIO: the adapter has no path for
// the zone, which it gets when the zone is ready as the driver loads).
std::string no_path_hint(const disk &d, int rc);

// One command's outcome, as the stack got it.
struct answer {
    int rc = 0; // the midlayer's refusal: -ENODEV (no adapter), -ENXIO (no path), ...
    VMK_ReturnStatus issue = VMK_OK; // what the command callback returned
    u32 host = 0, device = 0;
    int driver_error = 0; // the driver's error behind a failed status, when it gave one
    u64 moved = 0;
    u8 sense[VMK_SCSI_SENSE_BUFFER_SIZE] = {};
};
// True when the command reached the disk and ended GOOD with host OK.
bool answer_good(const answer &a);
// "GOOD", "CHECK CONDITION"; "OK", "NO_CONNECT", "TIMEOUT", "ERROR", ...
const char *device_status_text(u32 s);
const char *host_status_text(u32 s);
const char *sense_key_text(u8 key);
// What went wrong, in one phrase ("no path (-6)", "host TIMEOUT",
// "EROFS (-30), host TIMEOUT" when the driver gave its error,
// "CHECK CONDITION, ILLEGAL REQUEST, asc 0x21 ascq 0x00"); "" when good.
std::string answer_problem(const answer &a);

// Runs one CDB and waits for it. `len` bytes of `buf` go out (is_read
// false) or come in (is_read true).
answer run(const disk &d, const u8 *cdb, u32 cdb_len, void *buf, u32 len, bool is_read);

// READ or WRITE CDB for `count` blocks at `lba`: (10) when both fit, else
// (16). Returns its length.
u32 rw_cdb(u8 *cdb, bool write, u64 lba, u32 count);

// READ CAPACITY (16): blocks and logical block size.
answer capacity(const disk &d, u64 *blocks, u32 *block_size, u32 *phys_block_size = nullptr);

// Largest transfer the path takes, in blocks (its transfer limit; the
// adapter's own figure is 104).
u32 max_blocks(const disk &d);

// Reads or writes `count` blocks at `lba` in commands no larger than the
// path takes, one after the other; stops at the first that fails and gives
// its answer (the blocks done before it in `*done`).
answer transfer(const disk &d, bool write, u64 lba, u64 count, u8 *buf, u64 *done = nullptr);

// Bytes at any offset, as a byte-addressed client (NBD) asks: whole
// sectors move through `bounce` (page-aligned, kept by the caller), at most
// `chunk` bytes of the range at a time; a piece of a sector at either end
// of a write keeps the rest of it (read first). The first failing
// command's answer, its LBA in `*at`.
constexpr u64 BOUNCE_CHUNK = 1u << 20;
answer pread(const disk &d, void *buf, u64 len, u64 offset, buffer &bounce, u64 *at,
             u64 chunk = BOUNCE_CHUNK);
answer pwrite(const disk &d, const void *buf, u64 len, u64 offset, buffer &bounce, u64 *at,
              u64 chunk = BOUNCE_CHUNK);

// ---- the verify stamp that `ncx io verify=1` and `scsi write/verify
// pattern=stamp` write into every 512-byte block: a magic word, the block's
// LBA, a write generation, filler derived from both, and a checksum over
// the whole block.
struct stamp_check {
    enum kind { good, unwritten, corrupt, wrong_lba, plain } what;
    u64 lba = 0; // the LBA the block carries
    u64 gen = 0; // its generation
};
void stamp_fill(u8 *block, u64 lba, u64 gen);
// What `ncx io` writes without verify=1: one fixed block that carries no
// LBA, so a later verify run tells it from another block's stamp.
void plain_fill(u8 *block);
// An all-zero block is `unwritten`, the fixed block of `plain_fill` `plain`;
// a block whose checksum does not hold (torn, or never stamped) `corrupt`.
stamp_check stamp_read(const u8 *block, u64 lba);

} // namespace ncxdisk
