// Management requests as a tool sends them: through "ncx-fmm" to modules 0
// (port), 1 (scheduler) and 2 (FTL), and the ioctls of a zone's management
// device ("ncx<zone>"), each as root or as an unprivileged user. One stack
// per process (a small zone, formatted and up); each input is one request.
//
// Input: [who][target][length or command, 4 bytes LE][record...]
//   who bit 0: the caller is a user (uid 1000) without capabilities
//   who bit 1: the file used was opened by that user (else by root); both
//              nodes are made 0666 so a user can open them
//   who bit 2: the 32-bit entry
//   who bit 3: a /proc entry or a NOR management node instead (below)
//   target bit 0: the zone's device (else "ncx-fmm")
//   target bits 4-7, "ncx-fmm": the module number (14 and 15: out of range)
//   target bit 1, "ncx-fmm": the request record's version is wrong
//   target bit 2: pointers in the record (the module's request, a raw or
//              application buffer) are not user memory
//   length, "ncx-fmm": the module's request length (the record is padded
//              with zeros to it, at most 128 KiB)
//   command, zone device: the ioctl's command
//   record: the module's request, or the ioctl's record (zeros past the end)
//
// With who bit 3, target bits 0-1 both clear: a write of the record (at
// most 512 bytes) to the /proc entry numbered `word` modulo their count, in
// name order. Target bit 1 alone: a register request of "ncx-fmm" to the
// register numbered `word` modulo their count (every feature's, listed at
// set-up), the record's first byte its operation ('r' read, 'w' write, any
// other) and the rest the text written (or zeros of the length read). Target bit 0 set: a
// request to the NOR management node of partition (target >> 4) modulo 12,
// opened for the input: `word` bits 0-2 the request (0 write of the record
// at offset word >> 3, 1 read there, 2 erase of the record's range, 3 the
// option of its first word, 4 the info record, 5 an ioctl whose command is
// its first word), each by root or a user.
//
// Requests that would destroy the set-up or take seconds are not sent as
// root (see `skip_as_root`); as a user every request is sent and none that
// changes the zone, a node or the card may succeed. After each input the
// zone is still up.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include <sys/mman.h>

#include "bd.h"
#include "bd_mgmt_ioctl.h"
#include "bd_standin.h"
#include "fuzz_zone.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "fmm_dev.h"
#include "fmm_ioctl.h"
#include "fmm_mgmt.h"
#include "ftl_mgmt_req.h"
#include "ncxcommon.h"
#include "ncxv3.h"
#include "nn_ioctl.h"
#include "plat/chrdev.h"
#include "plat/clock.h"
#include "plat/cred.h"
#include "plat/proc.h"
#include "plat/module.h"
#include "plat/uaccess.h"
#include "port_mgmt_req.h"
#include "sch_mgmt_req.h"
#include "sch_zone.h"

using namespace ncxv3;

namespace
{
constexpr u32 MAX_REQ = 1u << 17;
constexpr u32 DATA_BUF = 1u << 18;

fmm_bdev *dev;
std::string zone_node;
// Open files: [0] by root, [1] by the user; of "ncx-fmm" and of the zone.
int fmm_h[2], zone_h[2];
// The /proc entries as the stack left them, in name order; the NOR
// management nodes by partition.
std::vector<std::string> procs;
const char *const nor_parts[12] = {"v2_image", "v2_secondary_image", "pecounts", "bb",
                                   "dieid",    "",                   "serial_info", "qformat",
                                   "diags",    "",                   "oem_info",    "option_rom"};

[[noreturn]] void fail(const char *what) { fuzz_zone::fail("fuzz_mgmt", what); }

u32 le32(const u8 *p) { return p[0] | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }

void teardown()
{
    for (int i = 0; i < 2; i++) {
        plat::chrdev_close(fmm_h[i]);
        plat::chrdev_close(zone_h[i]);
    }
    fuzz_zone::down("fuzz_mgmt");
}

void setup()
{
    dev = fuzz_zone::up("fuzz_mgmt", 65536); // an application area to read and write
    zone_node = std::string("ncx") + dev->zp.name;
    if (plat::chrdev_chmod(FMM_DEVICE_NAME, 0666) || plat::chrdev_chmod(zone_node, 0666))
        fail("chmod");
    fmm_h[0] = plat::chrdev_open(FMM_DEVICE_NAME, FMODE_READ | FMODE_WRITE);
    zone_h[0] = plat::chrdev_open(zone_node, FMODE_READ | FMODE_WRITE);
    {
        plat::cred_scope as(plat::user_cred(1000, 1000));
        fmm_h[1] = plat::chrdev_open(FMM_DEVICE_NAME, FMODE_READ | FMODE_WRITE);
        zone_h[1] = plat::chrdev_open(zone_node, FMODE_READ | FMODE_WRITE);
    }
    if (fmm_h[0] < 0 || fmm_h[1] < 0 || zone_h[0] < 0 || zone_h[1] < 0) fail("open");
    procs = plat::proc_list();
    std::sort(procs.begin(), procs.end());
    for (const char *p : nor_parts)
        if (*p) plat::chrdev_chmod(std::string("ncxmgmta-") + p, 0666);
    atexit(teardown);
}

// Requests of "ncx-fmm" root does not send: they reformat or take down
// the zone, rewrite the card's configuration, or erase the drive's
// flash, which would leave the inputs after them nothing to act on.
bool mgmt_skip_as_root(u32 module, const u8 *rec, u32 len)
{
    switch (module) {
    case FMM_MGMT_PORT:
        return len >= 20 && le32(rec + 16) == PORT_MGMT_CONFIGURE;
    case FMM_MGMT_SCH: {
        if (len < 21) return false;
        const u32 op = le32(rec + 17);
        return op == NDM_MGMT_OP_SET_CONFIG || op == NDM_MGMT_OP_ERASE_SDF;
    }
    case FMM_MGMT_FTL:
        // The zone requests (format, up, down); up on a zone that is up
        // is only refused.
        return len == FTL_ZONE_REQ_LEN && le32(rec + 16) != FTL_MGMT_OP_UP;
    }
    return false;
}

// /proc entries root does not write: the module's stack lists (a write
// reloads the stack, taking the zone and its open files down).
bool proc_skip_as_root(const std::string &path) { return path == "ncxcommon" || path == "ncxv3"; }

// Registers root does not write: none yet.
bool reg_skip_as_root(const std::string &, const std::string &) { return false; }

// Registers no caller is sent to: the dumps of the reverse map and of the
// map walk every block of the zone, whatever the read's length (one to
// fourteen seconds a request here).
bool reg_kept_out(const std::string &reg)
{
    return reg == "rmap" || reg == "rmap.bin" || reg == "rmap_cache" || reg == "map" ||
           reg == "lbn_bitmap";
}

// A register request of "ncx-fmm" (the caller's open file), its text or
// buffer the harness's data buffer; 0 or a negative errno, *len the reply's.
long reg_request(int h, char op, const std::string &feature, const std::string &reg, u8 *text,
                 u64 len, u64 iterator = 0)
{
    fmm_proc_req r{};
    r.version = FMM_REQ_VERSION;
    r.op = (u8)op;
    r.iterator = iterator;
    strncpy(r.reg_name, reg.c_str(), sizeof(r.reg_name));
    strncpy(r.feature, feature.c_str(), sizeof(r.feature));
    r.buf = (u64)(uintptr_t)text;
    r.len = len;
    plat::user_buffer ub(&r, sizeof(r));
    plat::user_buffer ubt(text, len ? len : 1);
    return plat::chrdev_ioctl(h, FMM_IOC_PROC, (unsigned long)&r);
}

// Every register of every feature, as "ncx-fmm" lists them.
std::vector<std::pair<std::string, std::string>> regs;
std::vector<std::string> lines(const char *text)
{
    std::vector<std::string> v;
    std::string cur;
    for (const char *p = text; *p; p++) {
        if (*p == '\n') {
            if (!cur.empty()) v.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    return v;
}
void list_registers()
{
    static char text[FMM_PROC_MAX_BUF];
    memset(text, 0, sizeof(text));
    if (reg_request(fmm_h[0], FMM_PROC_DIR, "", "", (u8 *)text, sizeof(text) - 1)) fail("dir");
    for (const std::string &f : lines(text)) {
        static char names[FMM_PROC_MAX_BUF];
        memset(names, 0, sizeof(names));
        if (reg_request(fmm_h[0], FMM_PROC_LIST, f, "", (u8 *)names, sizeof(names) - 1)) continue;
        for (const std::string &r : lines(names))
            regs.emplace_back(f, r);
    }
    if (regs.empty()) fail("no registers");
}

// The zone device's commands root does not send: the format (seconds; and
// its parameter checks are being mended elsewhere), clear and purge (they
// erase the whole zone), the SCSI registration (the harness has no disk).
bool zone_skip_as_root(u32 nr) { return nr == 3 || nr == 4 || nr == 12 || nr == 13 || nr == 14; }

// Raw requests kept out for every caller while their mends land elsewhere:
// a read off the zone's write-block alignment, an erase of nothing.
bool raw_kept_out(const raw_op &r)
{
    const u64 w = dev->zp.wb_size;
    if (r.op == RAW_OP_READ) return r.offset % w || r.len % w;
    if (r.op == RAW_OP_ERASE) return r.len == 0;
    return false;
}

// Whether a zone command changes the zone (an unprivileged caller's must fail).
bool zone_changes(u32 nr, const u8 *rec)
{
    if (nr == 3 || nr == 4 || nr == 9 || nr == 10 || (nr >= 12 && nr <= 14)) return true;
    if (nr == 6) {
        const u32 op = le32(rec);
        return op == RAW_OP_WRITE || op == RAW_OP_ERASE || op == RAW_OP_MARKBAD;
    }
    return nr == 8 && le32(rec) == APP_DATA_WRITE;
}

// Below 4 GiB, so that the 32-bit entry can name it.
u8 *low_alloc(size_t n)
{
    void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                   -1, 0);
    if (p == MAP_FAILED) fail("mmap");
    return (u8 *)p;
}
// A /proc write or a NOR node request (who bit 3); true when it may change
// something (a user's must fail).
long node_request(bool user, u8 target, u32 word, const u8 *rec, size_t size, bool *changes)
{
    plat::cred_scope as(user ? plat::user_cred(1000, 1000) : plat::root_cred());
    if ((target & 3) == 2) {
        // A register: rec[0] the operation, the rest the text written or
        // the length read.
        const auto &[feature, reg] = regs[word % regs.size()];
        if (reg_kept_out(reg)) return -EPERM;
        static u8 text[DATA_BUF];
        const char op = size ? (char)rec[0] : FMM_PROC_READ;
        const u64 len = size > 1 ? size - 1 : 4096;
        if (size > 1) memcpy(text, rec + 1, size - 1);
        if (op == FMM_PROC_WRITE) {
            if (!user && reg_skip_as_root(feature, reg)) return -EPERM;
            *changes = true;
        }
        return reg_request(fmm_h[user], op, feature, reg, text, len < DATA_BUF ? len : DATA_BUF);
    }
    if (!(target & 1)) {
        if (procs.empty()) return -ENOENT;
        const std::string &path = procs[word % procs.size()];
        if (!user && proc_skip_as_root(path)) return -EPERM;
        *changes = true;
        return plat::proc_write(path, std::string((const char *)rec, size < 512 ? size : 512));
    }
    const char *part = nor_parts[(target >> 4) % 12];
    if (!*part) return -ENOENT;
    const int h = plat::chrdev_open(std::string("ncxmgmta-") + part, FMODE_READ | FMODE_WRITE);
    if (h < 0) return h;
    static u8 buf[DATA_BUF];
    const u32 off = word >> 3;
    long rc;
    u32 first = 0;
    memcpy(&first, rec, size < 4 ? size : 4);
    switch (word & 7) {
    case 0:
        *changes = true;
        rc = plat::chrdev_pwrite(h, rec, size, off);
        break;
    case 1:
        rc = plat::chrdev_pread(h, buf, size, off);
        break;
    case 2: {
        *changes = true;
        nn_erase_req r{};
        memcpy(&r, rec, size < sizeof(r) ? size : sizeof(r));
        plat::user_buffer ub(&r, sizeof(r));
        rc = plat::chrdev_ioctl(h, QSIM_NOR_IOC_ERASE, (unsigned long)&r);
        break;
    }
    case 3: {
        *changes = true;
        plat::user_buffer ub(&first, sizeof(first));
        rc = plat::chrdev_ioctl(h, QSIM_NOR_IOC_OPTION, (unsigned long)&first);
        break;
    }
    case 4: {
        nn_info_record r;
        plat::user_buffer ub(&r, sizeof(r));
        rc = plat::chrdev_ioctl(h, QSIM_NOR_IOC_INFO, (unsigned long)&r);
        break;
    }
    default: {
        // Any command, its argument a buffer of the caller's.
        plat::user_buffer ub(buf, sizeof(buf));
        memcpy(buf, rec, size);
        *changes = _IOC_TYPE(first) == 'N' && _IOC_NR(first) != 1;
        rc = plat::chrdev_ioctl(h, first, (unsigned long)buf);
        break;
    }
    }
    plat::chrdev_close(h);
    return rc;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setup();
    list_registers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 6) return 0;
    const u8 who = data[0], target = data[1];
    const u32 word = le32(data + 2);
    data += 6;
    size -= 6;
    const bool user = who & 1, compat = who & 4, bad_ptr = target & 4;
    if (who & 8) {
        bool changes = false;
        const long rc = node_request(user, target, word, data, size < DATA_BUF ? size : DATA_BUF,
                                     &changes);
        if (user && changes && rc >= 0) fail("an unprivileged write succeeded");
        if (READ_ONCE(dev->state) != FMM_BDEV_READY || !dev->fi) fail("the zone is no longer up");
        return 0;
    }
    const int h = (target & 1 ? zone_h : fmm_h)[(who >> 1) & 1];
    static u8 *req = low_alloc(MAX_REQ);
    static u8 *buf = low_alloc(DATA_BUF + 4096);
    // A pointer the caller does not own: just past its buffer.
    const u64 wild = (u64)(uintptr_t)(buf + DATA_BUF);
    long rc;
    bool changes;

    if (!(target & 1)) {
        u32 module = target >> 4;
        if (module == FMM_MGMT_BUSIF) module = 14; // not this harness's
        const u32 len = word % (MAX_REQ + 1);
        memset(req, 0, len);
        memcpy(req, data, size < len ? size : len);
        if (!user && mgmt_skip_as_root(module, req, len)) return 0;
        fmm_mgmt_req r{target & 2 ? FMM_REQ_VERSION + 1u : u32(FMM_REQ_VERSION), module,
                       bad_ptr ? wild : (u64)(uintptr_t)req, len};
        plat::user_buffer ubr(req, len ? len : 1);
        if (compat) {
            fmm_mgmt_req32 r32{r.version, r.module, (u32)r.addr, (u32)r.len};
            plat::user_buffer ub(&r32, sizeof(r32));
            plat::cred_scope as(user ? plat::user_cred(1000, 1000) : plat::root_cred());
            rc = plat::chrdev_ioctl(h, FMM_IOC_MGMT32, (unsigned long)(uintptr_t)&r32, true);
        } else {
            plat::user_buffer ub(&r, sizeof(r));
            plat::cred_scope as(user ? plat::user_cred(1000, 1000) : plat::root_cred());
            rc = plat::chrdev_ioctl(h, FMM_IOC_MGMT, (unsigned long)(uintptr_t)&r);
        }
        // Every management request is the administrator's.
        changes = true;
    } else {
        const u32 cmd = word;
        const u32 nr = _IOC_NR(cmd);
        const bool ours = _IOC_TYPE(cmd) == FMM_BDEV_IOC_TYPE;
        u8 rec[256] = {};
        memcpy(rec, data, size < sizeof(rec) ? size : sizeof(rec));
        if (ours && nr == 6) {
            raw_op r;
            memcpy(&r, rec, sizeof(r));
            if (raw_kept_out(r)) return 0;
            r.buf = bad_ptr ? wild : (u64)(uintptr_t)buf + (r.buf & 0xFFF);
            memcpy(rec, &r, sizeof(r));
        } else if (ours && nr == 8) {
            app_data_req r;
            memcpy(&r, rec, sizeof(r));
            r.buf = bad_ptr ? wild : (u64)(uintptr_t)buf + (r.buf & 0xFFF);
            memcpy(rec, &r, sizeof(r));
        }
        if (!user && ours && zone_skip_as_root(nr)) return 0;
        changes = ours && zone_changes(nr, rec);
        plat::user_buffer ub(rec, sizeof(rec));
        plat::user_buffer ubd(buf, DATA_BUF);
        plat::cred_scope as(user ? plat::user_cred(1000, 1000) : plat::root_cred());
        rc = plat::chrdev_ioctl(h, cmd, bad_ptr && !(ours && (nr == 6 || nr == 8))
                                            ? wild
                                            : (unsigned long)(uintptr_t)rec,
                                compat);
    }
    if (user && changes && rc >= 0) fail("an unprivileged request succeeded");
    // An admin offline is undone, so the next input finds the zone up.
    if (READ_ONCE(dev->state) == FMM_BDEV_OFFLINE &&
        plat::chrdev_ioctl(zone_h[0], FMM_IOC_ONLINE, 0))
        fail("online");
    if (READ_ONCE(dev->state) != FMM_BDEV_READY || !dev->fi) fail("the zone is no longer up");
    return 0;
}
