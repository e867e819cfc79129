/*
 * Sends SCSI commands to the disk of a zone and turns the outcome into an answer that can be
 * tested or printed. Byte-range reads and writes go through a bounce buffer, are cut into chunks,
 * then into commands the path accepts, and stop at the first bad answer. Independently of that, it
 * fills and checks sectors with recognisable patterns, so a caller can tell stamped, plain,
 * unwritten, misplaced and corrupt sectors apart.
 */
#include "disk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ncxdisk
{

// Leaves n zeroed bytes and never keeps the old contents. The storage only grows, so pointers from
// data() may be stale after a call.
void buffer::resize(size_t n)
{
    // aligned_alloc wants a size that is a multiple of the alignment: 5000 becomes 8192.
    const size_t len = (n + 4095) / 4096 * 4096;
    if (!p_ || len > cap_) {
        free(p_);
        cap_ = len ? len : 4096;
        p_ = static_cast<u8 *>(aligned_alloc(4096, cap_));
    }
    memset(p_, 0, len);
    n_ = n;
}

bool disk_parse(const std::string &zone, disk *out)
{
    size_t i = 0;
    while (i < zone.size() && zone[i] >= 'a' && zone[i] <= 'z')
        i++;
    // Exactly one character, 0 or 1, must follow at least one lower-case letter: "ab1" gives
    // adapter "ncxab" and target 1. On refusal *out is left untouched.
    if (i == 0 || i + 1 != zone.size() || (zone[i] != '0' && zone[i] != '1')) return false;
    out->zone = zone;
    out->adapter = "ncx" + zone.substr(0, i);
    out->target = (u32)(zone[i] - '0');
    return true;
}

std::string no_path_hint(const disk &d, int rc)
{
    // Any code other than -ENODEV gets the missing-path text, so call this only for those two
    // situations.
    if (rc == -ENODEV)
        return "adapter " + d.adapter + " is not registered: the driver is not loaded " +
               "(insmod ncxcommon; insmod ncxv3) or there is no such drive";
    return "the disk of zone " + d.zone +
           " has no SCSI path: a zone gets one when it is ready (format it: ftl format " + d.zone +
           ")";
}

bool answer_good(const answer &a)
{
    // The status fields mean something only when rc is 0, because run() returns before filling
    // them otherwise.
    return a.rc == 0 && a.issue == VMK_OK && a.host == VMK_SCSI_HOST_OK &&
           a.device == VMK_SCSI_DEVICE_GOOD;
}

const char *device_status_text(u32 s)
{
    switch (s) {
    case VMK_SCSI_DEVICE_GOOD:
        return "GOOD";
    case VMK_SCSI_DEVICE_CHECK_CONDITION:
        return "CHECK CONDITION";
    default:
        return "OTHER";
    }
}

const char *host_status_text(u32 s)
{
    switch (s) {
    case VMK_SCSI_HOST_OK:
        return "OK";
    case VMK_SCSI_HOST_NO_CONNECT:
        return "NO_CONNECT";
    case VMK_SCSI_HOST_BUS_BUSY:
        return "BUS_BUSY";
    case VMK_SCSI_HOST_TIMEOUT:
        return "TIMEOUT";
    case VMK_SCSI_HOST_ABORT:
        return "ABORT";
    case VMK_SCSI_HOST_ERROR:
        return "ERROR";
    default:
        return "OTHER";
    }
}

const char *sense_key_text(u8 key)
{
    static const char *const names[16] = {
        "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
        "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
        "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
        "EQUAL",          "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED"};
    // The key is the low four bits of the sense byte; the upper bits are flags. 0x25 gives 5,
    // ILLEGAL REQUEST.
    return names[key & 0xF];
}

std::string answer_problem(const answer &a)
{
    // The tests go from the outermost layer inwards, so the first failure that explains the rest
    // is reported. Sense data goes before the driver's own error because it is more precise. A
    // good answer gives an empty string.
    char buf[160];
    if (a.rc == -ENODEV)
        snprintf(buf, sizeof(buf), "no SCSI adapter (%d)", a.rc);
    else if (a.rc == -ENXIO)
        snprintf(buf, sizeof(buf), "no SCSI path (%d)", a.rc);
    else if (a.rc)
        snprintf(buf, sizeof(buf), "not sent: %s (%d)", strerror(-a.rc), a.rc);
    else if (a.issue != VMK_OK)
        snprintf(buf, sizeof(buf), "refused by the adapter (%s)", vmk_StatusToString(a.issue));
    else if (a.device == VMK_SCSI_DEVICE_CHECK_CONDITION)
        snprintf(buf, sizeof(buf), "CHECK CONDITION, %s, asc 0x%02x ascq 0x%02x",
                 sense_key_text(a.sense[2]), a.sense[12], a.sense[13]);
    else if ((a.host != VMK_SCSI_HOST_OK || a.device != VMK_SCSI_DEVICE_GOOD) && a.driver_error) {
        // The driver reports every failure as a time-out: its own error
        // says what happened.
        const char *name = strerrorname_np(-a.driver_error);
        // strerrorname_np returns null for a number it does not know, hence the fallback word.
        snprintf(buf, sizeof(buf), "%s (%d), host %s", name ? name : "error", a.driver_error,
                 host_status_text(a.host));
    } else if (a.host != VMK_SCSI_HOST_OK || a.device != VMK_SCSI_DEVICE_GOOD)
        snprintf(buf, sizeof(buf), "host %s, device %s", host_status_text(a.host),
                 device_status_text(a.device));
    else
        return "";
    return buf;
}

answer run(const disk &d, const u8 *cdb, u32 cdb_len, void *buf, u32 len, bool is_read)
{
    answer a;
    plat::scsi_request rq;
    plat::scsi_request_init(&rq, d.target, cdb, cdb_len, buf, len, is_read);
    a.rc = plat::scsi_run(d.adapter.c_str(), &rq);
    // A request that was not run has no statuses to copy, so the other fields keep their defaults.
    if (a.rc) return a;
    a.issue = rq.issue_status;
    a.host = rq.host_status;
    a.driver_error = rq.driver_error;
    a.device = rq.device_status;
    a.moved = rq.bytes_xferred;
    memcpy(a.sense, rq.sense, sizeof(a.sense));
    return a;
}

// Returns the length of the command it built; cdb needs room for 16 bytes.
u32 rw_cdb(u8 *cdb, bool write, u64 lba, u32 count)
{
    // The 10-byte form holds a 32-bit LBA and a 16-bit count. Fields are big-endian: a count of
    // 0x0102 puts 1 in byte 7 and 2 in byte 8.
    if (lba <= 0xFFFFFFFFull && count <= 0xFFFF) {
        memset(cdb, 0, 10);
        cdb[0] = write ? 0x2A : 0x28;
        for (int i = 0; i < 4; i++)
            cdb[2 + i] = (u8)(lba >> (24 - 8 * i));
        cdb[7] = (u8)(count >> 8);
        cdb[8] = (u8)count;
        return 10;
    }
    memset(cdb, 0, 16);
    cdb[0] = write ? 0x8A : 0x88;
    for (int i = 0; i < 8; i++)
        cdb[2 + i] = (u8)(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; i++)
        cdb[10 + i] = (u8)(count >> (24 - 8 * i));
    return 16;
}

answer capacity(const disk &d, u64 *blocks, u32 *block_size, u32 *phys_block_size)
{
    // READ CAPACITY (16), with the 32 in byte 13 as the low byte of the allocation length,
    // matching data below.
    const u8 cdb[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
    u8 data[32] = {};
    answer a = run(d, cdb, sizeof(cdb), data, sizeof(data), true);
    u64 last = 0;
    for (int i = 0; i < 8; i++)
        last = last << 8 | data[i];
    const u32 bs = (u32)data[8] << 24 | (u32)data[9] << 16 | (u32)data[10] << 8 | data[11];
    // A disk of capacity 0 answers last LBA 0 as a disk of one block does:
    // READ CAPACITY (10) tells them apart (0xFFFFFFFF for none).
    if (answer_good(a) && last == 0) {
        const u8 c10[10] = {0x25};
        u8 d10[8] = {};
        answer b = run(d, c10, sizeof(c10), d10, sizeof(d10), true);
        // All ones makes the last + 1 below wrap to 0, which is the block count wanted for an
        // empty disk.
        if (answer_good(b) && d10[0] == 0xFF && d10[1] == 0xFF && d10[2] == 0xFF && d10[3] == 0xFF)
            last = ~0ull;
    }
    *blocks = answer_good(a) ? last + 1 : 0;
    *block_size = bs;
    // The low four bits of byte 13 are a power of two of logical blocks per physical one: 512 with
    // 3 gives 4096.
    if (phys_block_size) *phys_block_size = bs << (data[13] & 0xF);
    return a;
}

u32 max_blocks(const disk &d)
{
    const u64 limit = plat::scsi_path_xfer_limit(d.adapter.c_str(), 0, d.target, 0);
    // A limit below one sector, 0 included, falls back to 104 blocks. The cap keeps the count
    // within the 10-byte command, and the result is at least 1, so transfer() always advances.
    return limit >= SECTOR ? (u32)std::min<u64>(limit / SECTOR, 0xFFFF) : 104;
}

answer transfer(const disk &d, bool write, u64 lba, u64 count, u8 *buf, u64 *done)
{
    // With a step of 104, 250 blocks go as 104, 104 and 42. *done counts only blocks of commands
    // that succeeded entirely; a count of 0 sends nothing and returns a default answer.
    const u32 step = max_blocks(d);
    answer a;
    u64 at = 0;
    while (at < count) {
        const u32 n = (u32)std::min<u64>(step, count - at);
        u8 cdb[16];
        const u32 len = rw_cdb(cdb, write, lba + at, n);
        a = run(d, cdb, len, buf + at * SECTOR, n * SECTOR, !write);
        if (!answer_good(a)) break;
        at += n;
    }
    if (done) *done = at;
    return a;
}

namespace
{
// Moves whole sectors; on failure the first LBA of the range in `*at`.
answer move(const disk &d, bool write, u64 lba, u64 count, u8 *buf, u64 *at)
{
    u64 done = 0;
    answer a = transfer(d, write, lba, count, buf, &done);
    *at = lba + done;
    return a;
}
} // namespace

answer pread(const disk &d, void *buf, u64 len, u64 offset, buffer &bounce, u64 *at, u64 chunk)
{
    u8 *out = static_cast<u8 *>(buf);
    answer a;
    while (len) {
        // A chunk must be at least one sector, or chunk - skip could wrap. With chunk = 2 *
        // SECTOR, offset SECTOR + 10 first takes 2 * SECTOR - 10 bytes from two sectors, and the
        // next round starts aligned.
        const u64 first = offset / SECTOR, skip = offset % SECTOR;
        const u64 n = std::min<u64>(len, chunk - skip);
        const u64 blocks = (skip + n + SECTOR - 1) / SECTOR;
        bounce.resize(blocks * SECTOR);
        a = move(d, false, first, blocks, bounce.data(), at);
        // Pieces read earlier are already in the caller's buffer, and *at holds the first LBA not
        // read.
        if (!answer_good(a)) return a;
        memcpy(out, bounce.data() + skip, n);
        out += n;
        offset += n;
        len -= n;
    }
    return a;
}

answer pwrite(const disk &d, const void *buf, u64 len, u64 offset, buffer &bounce, u64 *at,
              u64 chunk)
{
    const u8 *in = static_cast<const u8 *>(buf);
    answer a;
    while (len) {
        const u64 first = offset / SECTOR, skip = offset % SECTOR;
        const u64 n = std::min<u64>(len, chunk - skip);
        const u64 blocks = (skip + n + SECTOR - 1) / SECTOR;
        const u64 last = first + blocks - 1;
        bounce.resize(blocks * SECTOR);
        // The disk takes whole sectors only, so a partly covered first sector is read beforehand
        // to keep the bytes in front of the range.
        if (skip) {
            a = move(d, false, first, 1, bounce.data(), at);
            if (!answer_good(a)) return a;
        }
        // The same for a partly covered last sector, unless it is also the first and was just
        // read. A single sector starting at skip 0 was not read above, so it is read here.
        if ((skip + n) % SECTOR && (last != first || !skip)) {
            a = move(d, false, last, 1, bounce.data() + (blocks - 1) * SECTOR, at);
            if (!answer_good(a)) return a;
        }
        // Has to follow both reads, which would otherwise overwrite the new bytes.
        memcpy(bounce.data() + skip, in, n);
        a = move(d, true, first, blocks, bounce.data(), at);
        if (!answer_good(a)) return a;
        in += n;
        offset += n;
        len -= n;
    }
    return a;
}

namespace
{
constexpr u32 STAMP_MAGIC = 0x5643584E; // "NCXV"
constexpr u32 PLAIN_MAGIC = 0x5043584E; // "NCXP"

// h carries the running hash, so separate ranges can be chained.
u64 fnv(const u8 *p, size_t n, u64 h)
{
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

u64 stamp_sum(const u8 *b)
{
    // Leaves out bytes 24 to 31, where the sum itself is stored, so it comes out the same before
    // and after storing.
    return fnv(b + 32, SECTOR - 32, fnv(b, 24, 0xCBF29CE484222325ull));
}

void put64(u8 *p, u64 v)
{
    memcpy(p, &v, 8);
}
u64 get64(const u8 *p)
{
    u64 v;
    memcpy(&v, p, 8);
    return v;
}
} // namespace

void stamp_fill(u8 *b, u64 lba, u64 gen)
{
    // Clears the header, so bytes 4 to 7, which nothing sets later, are zero and the sum is
    // reproducible.
    memset(b, 0, 32);
    memcpy(b, &STAMP_MAGIC, 4);
    put64(b + 8, lba);
    put64(b + 16, gen);
    // The payload depends on both LBA and generation; gen + 1 lets generation 0 contribute too.
    u64 x = lba * 0x9E3779B97F4A7C15ull ^ (gen + 1) * 0xD1B54A32D192ED03ull;
    for (u32 i = 32; i < SECTOR; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        put64(b + i, x);
    }
    // Comes last because the sum covers the header fields and the payload.
    put64(b + 24, stamp_sum(b));
}

namespace
{
struct plain_block {
    u8 b[SECTOR];
    plain_block()
    {
        memcpy(b, &PLAIN_MAGIC, 4);
        for (u32 i = 4; i < SECTOR; i++)
            b[i] = (u8)(i * 37 + 11);
    }
};
const plain_block &plain()
{
    // Built once, on first use, then shared by filling and checking.
    static const plain_block p;
    return p;
}
} // namespace

void plain_fill(u8 *b)
{
    memcpy(b, plain().b, SECTOR);
}

stamp_check stamp_read(const u8 *b, u64 lba)
{
    stamp_check c{stamp_check::good};
    u32 magic;
    memcpy(&magic, b, 4);
    // The whole sector must match. One with this magic but other bytes fails the stamp test below
    // and ends as corrupt.
    if (magic == PLAIN_MAGIC && !memcmp(b, plain().b, SECTOR)) {
        c.what = stamp_check::plain;
        return c;
    }
    if (magic != STAMP_MAGIC || get64(b + 24) != stamp_sum(b)) {
        c.what = std::all_of(b, b + SECTOR, [](u8 v) { return v == 0; }) ? stamp_check::unwritten
                                                                         : stamp_check::corrupt;
        return c;
    }
    c.lba = get64(b + 8);
    c.gen = get64(b + 16);
    // The sum held, so this is an intact stamp of another sector; its own LBA and generation stay
    // in the result to show which.
    if (c.lba != lba) c.what = stamp_check::wrong_lba;
    return c;
}

} // namespace ncxdisk
