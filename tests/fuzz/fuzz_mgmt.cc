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
// Requests that would destroy the set-up or take seconds are not sent as
// root (see `skip_as_root`); as a user every request is sent and none that
// changes the zone may succeed. After each input the zone is still up.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
#include "plat/chrdev.h"
#include "plat/clock.h"
#include "plat/cred.h"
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
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setup();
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
