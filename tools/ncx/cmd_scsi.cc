// SCSI commands to a zone's disk as the storage stack sends them: down the
// zone's path through the platform's midlayer, status, sense and data
// printed one fact a line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"
#include "disk.h"

namespace ncx
{
namespace
{
using ncxdisk::answer;
using ncxdisk::SECTOR;
using bytes = std::vector<u8>;
using ncxdisk::buffer;

const char *const usage =
    "usage: scsi DISK inquiry [PAGE] | capacity | luns | tur | sense | read LBA COUNT [FILE] | "
    "write LBA COUNT FILE|pattern=P | verify LBA COUNT pattern=P | cdb HEX... [len=N] "
    "[out=FILE]   (P: a byte such as 0xa5, or stamp)";

// Data moved per command of `scsi read`/`write` at most: 64 MiB held in
// memory at once is plenty for an operator's look.
constexpr u64 max_count = (64u << 20) / SECTOR;

// A command that was not sent has nothing but its rc to show, so that case returns early. A
// refusal by the midlayer is printed but doesn't stop the rest. Sense bytes are read only under a
// check condition, as they mean nothing otherwise.
void facts(const ncxdisk::disk &d, const answer &a)
{
    const char *z = d.zone.c_str();
    if (a.rc) {
        printf("scsi %s: not sent: %s\n", z, errno_text(a.rc).c_str());
        return;
    }
    if (a.issue != VMK_OK) printf("scsi %s: refused: %s\n", z, vmk_StatusToString(a.issue));
    printf("scsi %s: device status %s\n", z, ncxdisk::device_status_text(a.device));
    printf("scsi %s: host status %s\n", z, ncxdisk::host_status_text(a.host));
    printf("scsi %s: bytes moved %llu\n", z, (unsigned long long)a.moved);
    if (a.device != VMK_SCSI_DEVICE_CHECK_CONDITION) return;
    printf("scsi %s: sense key 0x%x %s\n", z, a.sense[2] & 0xF,
           ncxdisk::sense_key_text(a.sense[2]));
    printf("scsi %s: asc 0x%02x ascq 0x%02x\n", z, a.sense[12], a.sense[13]);
    // The top bit says that the field pointer is valid, and the next one that it points into the
    // CDB. Bytes 15 to 17 of c0 00 02 print as field pointer 2 (in the CDB).
    if (a.sense[15] & 0x80)
        printf("scsi %s: field pointer %u%s\n", z, (unsigned)a.sense[16] << 8 | a.sense[17],
               a.sense[15] & 0x40 ? " (in the CDB)" : "");
}

// Puts sixteen bytes on a line after their offset: n = 20 gives a full line and one of four bytes,
// and n = 0 prints nothing. The caller keeps n within the buffer behind p.
void dump(const ncxdisk::disk &d, const u8 *p, u64 n)
{
    for (u64 off = 0; off < n; off += 16) {
        printf("scsi %s: data %04llx:", d.zone.c_str(), (unsigned long long)off);
        for (u64 i = off; i < off + 16 && i < n; i++)
            printf(" %02x", p[i]);
        printf("\n");
    }
}

// Prints what went wrong and gives the failing status.
int failed(const ncxdisk::disk &d, const char *what, const answer &a)
{
    // The facts are printed first, then a single line of explanation becomes the failure. Only
    // -ENODEV and -ENXIO get the hint about the path.
    facts(d, a);
    std::string why = ncxdisk::answer_problem(a);
    if (a.rc == -ENODEV || a.rc == -ENXIO) why += ": " + ncxdisk::no_path_hint(d, a.rc);
    return fail("scsi %s %s: %s", d.zone.c_str(), what, why.c_str());
}

// Inquiry text is padded to a fixed width, so trailing spaces and NULs are cut; a field of nothing
// but padding gives an empty string. The width must be passed in, as such a field needn't have a
// terminator.
std::string text_field(const u8 *p, size_t n)
{
    std::string s((const char *)p, n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

u32 be32(const u8 *p)
{
    // Each shifted byte is widened first: left as int, a first byte of 0x80 or more would shift
    // into the sign bit. Bytes 00 00 02 00 give 512.
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}
u64 be64(const u8 *p)
{
    return (u64)be32(p) << 32 | be32(p + 4);
}

int do_inquiry(const ncxdisk::disk &d, const args_t &a)
{
    unsigned long long page = 0;
    // A page given as 0 differs from no page at all: it sets the EVPD bit and asks for the list of
    // pages, while leaving it out asks for the standard data.
    const bool evpd = a.size() == 4;
    if (a.size() > 4 || (evpd && !parse_number(a[3], 0, 0xFF, &page))) return fail("%s", usage);
    const u8 cdb[6] = {0x12, (u8)(evpd ? 1 : 0), (u8)page, 0, 255, 0};
    buffer buf(255);
    const answer r = ncxdisk::run(d, cdb, sizeof(cdb), buf.data(), (u32)buf.size(), true);
    if (!ncxdisk::answer_good(r)) return failed(d, "inquiry", r);
    const u8 *p = buf.data();
    const char *z = d.zone.c_str();
    // A device may return less than the 255 bytes asked for. Pages 0x83, 0xB0, 0xB1 and 0xC0 test
    // n before decoding, and an answer too short for them is shown by the hex dump alone.
    const u64 n = std::min<u64>(r.moved, buf.size());
    if (!evpd) {
        printf("scsi %s: peripheral device type %u\n", z, p[0] & 0x1F);
        printf("scsi %s: vendor %s\n", z, text_field(p + 8, 8).c_str());
        printf("scsi %s: product %s\n", z, text_field(p + 16, 16).c_str());
        printf("scsi %s: revision %s\n", z, text_field(p + 32, 4).c_str());
        printf("scsi %s: serial %s\n", z, text_field(p + 36, 20).c_str());
    } else if (page == 0x00) {
        printf("scsi %s: pages", z);
        // The page codes follow a four-byte header whose last byte counts them: with p[3] = 3,
        // bytes 4 to 6 are printed.
        for (u64 i = 4; i < n && i < 4u + p[3]; i++)
            printf(" 0x%02x", p[i]);
        printf("\n");
    } else if (page == 0x80) {
        printf("scsi %s: unit serial number %s\n", z, text_field(p + 4, p[3]).c_str());
    } else if (page == 0x83 && n >= 16) {
        printf("scsi %s: naa 0x%016llx\n", z, (unsigned long long)be64(p + 8));
    } else if (page == 0xB0 && n >= 16) {
        printf("scsi %s: maximum transfer %u blocks\n", z, be32(p + 8));
        printf("scsi %s: optimal transfer %u blocks\n", z, be32(p + 12));
    } else if (page == 0xB1 && n >= 6) {
        printf("scsi %s: rotation rate %u%s\n", z, (unsigned)p[4] << 8 | p[5],
               (p[4] << 8 | p[5]) == 1 ? " (non-rotating)" : "");
    } else if (page == 0xC0 && n >= 52) {
        u32 target;
        // Copied in host byte order, unlike the big-endian fields that go through be32().
        memcpy(&target, p + 12, 4);
        printf("scsi %s: target id %u\n", z, target);
        printf("scsi %s: adapter %s\n", z, text_field(p + 20, 32).c_str());
    }
    dump(d, p, n);
    return 0;
}

int do_capacity(const ncxdisk::disk &d)
{
    const u8 c10[10] = {0x25};
    u8 d10[8] = {};
    // The 10-byte form reports the address of the last block, one less than the block count, in 32
    // bits; the second call supplies the count itself. Both have to succeed before a figure is
    // printed.
    const answer r10 = ncxdisk::run(d, c10, sizeof(c10), d10, sizeof(d10), true);
    if (!ncxdisk::answer_good(r10)) return failed(d, "capacity", r10);
    u64 blocks = 0;
    u32 bs = 0, phys = 0;
    const answer r16 = ncxdisk::capacity(d, &blocks, &bs, &phys);
    if (!ncxdisk::answer_good(r16)) return failed(d, "capacity", r16);
    const char *z = d.zone.c_str();
    printf("scsi %s: read capacity (10) last lba 0x%08x, block %u bytes\n", z, be32(d10),
           be32(d10 + 4));
    printf("scsi %s: blocks %llu\n", z, (unsigned long long)blocks);
    printf("scsi %s: block size %u bytes\n", z, bs);
    printf("scsi %s: physical block size %u bytes\n", z, phys);
    printf("scsi %s: capacity %llu bytes\n", z, (unsigned long long)(blocks * bs));
    return 0;
}

int do_luns(const ncxdisk::disk &d)
{
    const u8 cdb[12] = {0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}; // 256 bytes
    buffer buf(256);
    const answer r = ncxdisk::run(d, cdb, sizeof(cdb), buf.data(), (u32)buf.size(), true);
    if (!ncxdisk::answer_good(r)) return failed(d, "luns", r);
    const u32 len = be32(buf.data());
    printf("scsi %s: luns %u\n", d.zone.c_str(), len / 8);
    // Entries of 8 bytes follow an 8-byte header, so entry i ends at 16 + 8 * i and is printed
    // only if it arrived whole. The 256-byte buffer holds 31 of them, while the count above is the
    // one announced. The top two bytes of an entry, less their two method bits, are the number:
    // 0x4001 gives lun 1.
    for (u32 i = 0; i < len / 8 && 16 + 8 * i <= r.moved; i++)
        printf("scsi %s: lun %llu\n", d.zone.c_str(),
               (unsigned long long)(be64(buf.data() + 8 + 8 * i) >> 48 & 0x3FFF));
    return 0;
}

int do_sense(const ncxdisk::disk &d)
{
    const u8 cdb[6] = {0x03, 0, 0, 0, 64, 0};
    buffer b(64);
    u8 *buf = b.data();
    const answer r = ncxdisk::run(d, cdb, sizeof(cdb), buf, 64, true);
    if (!ncxdisk::answer_good(r)) return failed(d, "sense", r);
    const char *z = d.zone.c_str();
    // Here the sense bytes are the command's data, so they come from buf and not from the answer's
    // own sense field. The mask drops the valid bit: 0xf0 prints as 0x70.
    printf("scsi %s: response code 0x%02x\n", z, buf[0] & 0x7F);
    printf("scsi %s: sense key 0x%x %s\n", z, buf[2] & 0xF, ncxdisk::sense_key_text(buf[2]));
    printf("scsi %s: asc 0x%02x ascq 0x%02x\n", z, buf[12], buf[13]);
    return 0;
}

// A pattern: one byte repeated, or the verify stamp of each block.
bool parse_pattern(const std::string &w, int *byte)
{
    // False covers both a word without the prefix and one with a bad value, and leaves *byte
    // alone. The stamp is reported as -1, which can't clash with a byte of 0 to 0xFF.
    if (w.rfind("pattern=", 0) != 0) return false;
    const std::string v = w.substr(8);
    if (v == "stamp") {
        *byte = -1;
        return true;
    }
    unsigned long long b;
    if (!parse_number(v, 0, 0xFF, &b)) return false;
    *byte = (int)b;
    return true;
}

// The stamp takes each block's own address, so block i is filled for lba + i. The caller provides
// count * SECTOR bytes.
void fill_pattern(u8 *buf, u64 lba, u64 count, int byte)
{
    for (u64 i = 0; i < count; i++) {
        if (byte < 0)
            ncxdisk::stamp_fill(buf + i * SECTOR, lba + i, 0);
        else
            memset(buf + i * SECTOR, byte, SECTOR);
    }
}

bool read_file(const std::string &file, u64 len, buffer *out, std::string *why)
{
    struct stat st;
    // O_NONBLOCK keeps the open from hanging on a FIFO; fstat() on the open descriptor then turns
    // away whatever isn't a regular file.
    int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = fd < 0 ? strerror(errno) : "not a regular file";
        if (fd >= 0) close(fd);
        return false;
    }
    // A longer file is accepted, and only its first len bytes are used.
    if ((u64)st.st_size < len) {
        *why = "shorter than " + std::to_string(len) + " bytes";
        close(fd);
        return false;
    }
    out->resize(len);
    u64 at = 0;
    // read() may return less than asked for, so the loop goes on until len bytes are in. An early
    // end of file or an error leaves at short, while a len of 0 succeeds without reading.
    while (at < len) {
        const ssize_t n = read(fd, out->data() + at, len - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += (u64)n;
    }
    close(fd);
    if (at < len) *why = "read failed";
    return at == len;
}

int do_data(const ncxdisk::disk &d, const args_t &a)
{
    const std::string &sub = a[2];
    unsigned long long lba, count;
    // The count is limited before the buffer below is sized from it, and 0 is turned away as there
    // would be nothing to transfer.
    if (a.size() < 5 || a.size() > 6 || !parse_number(a[3], 0, ~0ull, &lba) ||
        !parse_number(a[4], 0, max_count, &count) || count == 0)
        return fail("%s", usage);
    const char *z = d.zone.c_str();
    buffer buf(count * SECTOR);
    if (sub == "read") {
        u64 done = 0;
        const answer r = ncxdisk::transfer(d, false, lba, count, buf.data(), &done);
        if (!ncxdisk::answer_good(r)) {
            // done tells how many blocks went through before the failure; the data of such a
            // partial read is neither dumped nor saved.
            printf("scsi %s: read %llu of %llu blocks at lba %llu\n", z, (unsigned long long)done,
                   count, lba);
            return failed(d, "read", r);
        }
        printf("scsi %s: read %llu blocks at lba %llu\n", z, count, lba);
        if (a.size() == 6) {
            FILE *f = fopen(a[5].c_str(), "wb");
            if (!f || fwrite(buf.data(), 1, buf.size(), f) != buf.size()) {
                if (f) fclose(f);
                return fail("scsi %s read: cannot write %s", z, a[5].c_str());
            }
            fclose(f);
            printf("scsi %s: %zu bytes written to %s\n", z, buf.size(), a[5].c_str());
        } else {
            dump(d, buf.data(), std::min<u64>(buf.size(), 256));
        }
        return 0;
    }
    if (a.size() != 6) return fail("%s", usage);
    int pattern = 0;
    const bool has_pattern = parse_pattern(a[5], &pattern);
    if (sub == "verify") {
        if (!has_pattern) return fail("%s", usage);
        u64 done = 0;
        const answer r = ncxdisk::transfer(d, false, lba, count, buf.data(), &done);
        if (!ncxdisk::answer_good(r)) return failed(d, "verify", r);
        bytes want(SECTOR);
        u64 bad = 0, first = 0;
        for (u64 i = 0; i < count; i++) {
            fill_pattern(want.data(), lba + i, 1, pattern);
            if (memcmp(want.data(), buf.data() + i * SECTOR, SECTOR) == 0) continue;
            // Only the first mismatch finds bad at 0. At lba 100 with blocks 2 and 5 differing,
            // bad ends at 2 and first at 102, and the dump starts at offset 2 * SECTOR.
            if (!bad++) first = lba + i;
        }
        if (bad) {
            const u8 *p = buf.data() + (first - lba) * SECTOR;
            printf("scsi %s: lba %llu differs\n", z, (unsigned long long)first);
            dump(d, p, 64);
            return fail("scsi %s verify: %llu of %llu blocks differ, the first at lba %llu", z,
                        (unsigned long long)bad, count, (unsigned long long)first);
        }
        printf("scsi %s: verified %llu blocks at lba %llu\n", z, count, lba);
        return 0;
    }
    // write
    if (has_pattern) {
        fill_pattern(buf.data(), lba, count, pattern);
    } else if (a[5].rfind("pattern=", 0) == 0) {
        // Keeps a mistyped pattern such as pattern=zz from being taken for a file name.
        return fail("%s", usage);
    } else {
        std::string why;
        if (!read_file(a[5], buf.size(), &buf, &why))
            return fail("scsi %s write: %s: %s", z, a[5].c_str(), why.c_str());
    }
    u64 done = 0;
    const answer r = ncxdisk::transfer(d, true, lba, count, buf.data(), &done);
    if (!ncxdisk::answer_good(r)) {
        printf("scsi %s: wrote %llu of %llu blocks at lba %llu\n", z, (unsigned long long)done,
               count, lba);
        return failed(d, "write", r);
    }
    printf("scsi %s: wrote %llu blocks at lba %llu\n", z, count, lba);
    return 0;
}

// "cdb 12 00 00 00 60 00", "cdb 120000006000": data in (len=N bytes,
// 512 by default) or out (out=FILE, all of it).
int do_cdb(const ncxdisk::disk &d, const args_t &a)
{
    bytes cdb;
    unsigned long long len = 512;
    std::string out_file;
    for (size_t i = 3; i < a.size(); i++) {
        const std::string &w = a[i];
        if (w.rfind("len=", 0) == 0) {
            if (!parse_number(w.substr(4), 0, 1u << 20, &len)) return fail("%s", usage);
            continue;
        }
        if (w.rfind("out=", 0) == 0) {
            out_file = w.substr(4);
            continue;
        }
        // Each word must hold whole bytes, but how the bytes are split into words doesn't matter,
        // since they are appended in order.
        if (w.size() % 2) return fail("scsi %s cdb: bad hex '%s'", d.zone.c_str(), w.c_str());
        for (size_t k = 0; k < w.size(); k += 2) {
            unsigned long long b;
            if (!parse_number(w.substr(k, 2), 16, 0xFF, &b))
                return fail("scsi %s cdb: bad hex '%s'", d.zone.c_str(), w.c_str());
            cdb.push_back((u8)b);
        }
    }
    if (cdb.empty() || cdb.size() > VMK_SCSI_MAX_CDB_LEN)
        return fail("scsi %s cdb: 1 to 16 bytes", d.zone.c_str());
    buffer buf;
    // Without an out= file the command is a read and len sizes its buffer; with one, the file's
    // size is the transfer size and len is ignored. An out= with nothing after it counts as a
    // read.
    const bool is_read = out_file.empty();
    if (is_read) {
        buf.resize(len);
    } else {
        struct stat st;
        std::string why;
        if (stat(out_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20) ||
            !read_file(out_file, (u64)st.st_size, &buf, &why))
            return fail("scsi %s cdb: cannot use %s", d.zone.c_str(), out_file.c_str());
    }
    const answer r =
        ncxdisk::run(d, cdb.data(), (u32)cdb.size(), buf.data(), (u32)buf.size(), is_read);
    facts(d, r);
    if (is_read) dump(d, buf.data(), std::min<u64>(r.moved, buf.size()));
    // facts() has already run for both outcomes, so this uses fail() directly; failed() would
    // print the facts a second time.
    if (!ncxdisk::answer_good(r))
        return fail("scsi %s cdb: %s", d.zone.c_str(), ncxdisk::answer_problem(r).c_str());
    return 0;
}

int cmd_scsi(const args_t &a)
{
    if (a.size() < 3) return fail("%s", usage);
    ncxdisk::disk d;
    if (!ncxdisk::disk_parse(a[1], &d))
        return fail("scsi: bad disk '%s' (a zone, e.g. a0)", a[1].c_str());
    const std::string &sub = a[2];
    if (sub == "inquiry") return do_inquiry(d, a);
    if (sub == "cdb") return do_cdb(d, a);
    if (sub == "read" || sub == "write" || sub == "verify") return do_data(d, a);
    // The subcommands above check their own argument counts; those below take no arguments, so one
    // test serves them.
    if (a.size() != 3) return fail("%s", usage);
    if (sub == "capacity") return do_capacity(d);
    if (sub == "luns") return do_luns(d);
    if (sub == "sense") return do_sense(d);
    if (sub == "tur") {
        const u8 cdb[6] = {0x00};
        const answer r = ncxdisk::run(d, cdb, sizeof(cdb), nullptr, 0, true);
        if (!ncxdisk::answer_good(r)) return failed(d, "tur", r);
        printf("scsi %s: ready\n", d.zone.c_str());
        return 0;
    }
    return fail("%s", usage);
}

const command_group scsi_commands{{
    {"scsi",
     "scsi DISK inquiry [PAGE] | capacity | luns | tur | sense | read LBA COUNT [FILE] | write "
     "LBA COUNT FILE|pattern=P | verify LBA COUNT pattern=P | cdb HEX... [len=N] [out=FILE]",
     "SCSI commands to a zone's disk (e.g. a0) through the midlayer, as the storage stack sends "
     "them",
     cmd_scsi},
}};

} // namespace
} // namespace ncx
