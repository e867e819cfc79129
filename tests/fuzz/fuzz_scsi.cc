// SCSI commands with their data, as an initiator sends them, through the
// midlayer and the adapter to a zone's disk on the model card. One stack per
// process (a small zone, formatted and up); each input is one command.
//
// Input: [cdb length][flags][buffer length, 3 bytes LE][cdb][data...]
//   flags bit 0: the buffer is read into (else it is sent); a READ or WRITE
//                has its own direction, as the storage stack gives it
//   flags bit 1: the buffer starts `data[0]` bytes into its page
//   flags bit 2: the stack requires the whole buffer moved
//   flags bit 3: the dump path (the host's crash dump) rather than the I/O path
//   flags bit 4: scatter-gather elements of at most 512 bytes
//
// Besides the sanitizers, the harness checks what it can know: no command
// completes twice or inside its callback, no thread parks, and a READ that
// ends good returns what the last good WRITE of each block left (zeros for
// blocks never written).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bd.h"
#include "card/gen3_assembly.h"
#include "card/host.h"
#include "fmm_dev.h"
#include "fmm_ioctl.h"
#include "fmm_mgmt.h"
#include "fuzz_zone.h"
#include "ncxcommon.h"
#include "ftl_mgmt_req.h"
#include "ncxv3.h"
#include "plat/clock.h"
#include "plat/module.h"
#include "plat/panic.h"
#include "plat/scsi.h"
#include "plat/sched.h"
#include "plat/uaccess.h"
#include "sch_zone.h"

using namespace ncxv3;

namespace
{
constexpr const char *ADAPTER = "ncxa";
constexpr u32 MAX_BUF = 1u << 17;
constexpr u64 WINDOW = 16384;

fmm_bdev *dev;
u64 capacity;
u32 max_blocks; // the disk's transfer limit, from its block-limits page

// What each block holds, as a hash of its bytes; a block a failed WRITE
// touched is unknown (absent from `known` but in `unknown`).
std::unordered_map<u64, u64> known;
std::unordered_map<u64, bool> unknown;

[[noreturn]] void fail(const char *what) { fuzz_zone::fail("fuzz_scsi", what); }

u64 hash_block(const u8 *p)
{
    u64 h = 1469598103934665603ull;
    for (int i = 0; i < 512; i++)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

u32 be32(const u8 *p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }

// Puts `lba` back into a READ's or WRITE's CDB (the inverse of rw_range).
void set_lba(u8 *cdb, u64 lba)
{
    switch (cdb[0]) {
    case 0x08:
    case 0x0A:
        cdb[1] = u8((cdb[1] & 0xE0) | ((lba >> 16) & 0x1F));
        cdb[2] = u8(lba >> 8);
        cdb[3] = u8(lba);
        break;
    case 0x28:
    case 0x2A:
        for (int i = 0; i < 4; i++)
            cdb[2 + i] = u8(lba >> (24 - 8 * i));
        break;
    default:
        for (int i = 0; i < 8; i++)
            cdb[2 + i] = u8(lba >> (56 - 8 * i));
        break;
    }
}

// The blocks a READ or WRITE names, decoded as the standard layouts give
// them; false for any other command.
bool rw_range(const u8 *cdb, u32 len, u64 *lba, u32 *count, bool *write)
{
    switch (cdb[0]) {
    case 0x08:
    case 0x0A:
        if (len < 6) return false;
        *lba = ((u32(cdb[1]) & 0x1F) << 16) | (u32(cdb[2]) << 8) | cdb[3];
        *count = cdb[4] ? cdb[4] : 256;
        *write = cdb[0] == 0x0A;
        return true;
    case 0x28:
    case 0x2A:
        if (len < 10) return false;
        *lba = be32(cdb + 2);
        *count = (u32(cdb[7]) << 8) | cdb[8];
        *write = cdb[0] == 0x2A;
        return true;
    case 0x88:
    case 0x8A:
        if (len < 16) return false;
        *lba = (u64(be32(cdb + 2)) << 32) | be32(cdb + 6);
        *count = be32(cdb + 10);
        *write = cdb[0] == 0x8A;
        return true;
    }
    return false;
}

// The stack goes before the process's statics (the card models' among
// them): an unload that fails or hangs is a finding too.
void teardown()
{
    {
        plat::module_scope s(plat::module_find("ncxv3"));
        if (esx_del_gendisk(dev->disk)) fail("disk not removed");
    }
    fuzz_zone::down("fuzz_scsi");
}

void setup()
{
    dev = fuzz_zone::up("fuzz_scsi", 0);
    {
        plat::module_scope s(plat::module_find("ncxv3"));
        add_disk(dev->disk);
    }
    if (!plat::scsi_path_claimed(ADAPTER, 0, 0, 0)) fail("no path");
    // The disk's size and transfer limit, as an initiator learns them.
    alignas(4096) static u8 ans[64];
    const u8 cap16[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
    plat::scsi_request rq;
    plat::scsi_request_init(&rq, 0, cap16, 16, ans, 32, true);
    if (plat::scsi_run(ADAPTER, &rq)) fail("capacity");
    capacity = ((u64(be32(ans)) << 32) | be32(ans + 4)) + 1;
    const u8 vpd[6] = {0x12, 1, 0xB0, 0, 64, 0};
    plat::scsi_request_init(&rq, 0, vpd, 6, ans, 64, true);
    if (plat::scsi_run(ADAPTER, &rq)) fail("block limits");
    max_blocks = be32(ans + 8);
    if (!capacity || !max_blocks) fail("disk limits");
    atexit(teardown);
}

u8 *buffer()
{
    static u8 *b = (u8 *)aligned_alloc(4096, MAX_BUF + 4096);
    return b;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5) return 0;
    const u32 cdb_len = data[0];
    const u8 flags = data[1];
    u32 len = data[2] | (u32(data[3]) << 8) | (u32(data[4] & 1) << 16);
    data += 5;
    size -= 5;
    if (cdb_len == 0 || cdb_len > 16 || size < cdb_len) return 0;
    u8 cdb[16];
    memcpy(cdb, data, cdb_len);
    data += cdb_len;
    size -= cdb_len;
    bool is_read = flags & 1;
    const u32 offset = (flags & 2) && size ? data[0] : 0;
    const bool dump = flags & 8;

    u64 lba = 0;
    u32 count = 0;
    bool write = false;
    const bool rw = rw_range(cdb, cdb_len, &lba, &count, &write);
    // A command over the disk's transfer limit stops the host in the
    // scheduler (being mended apart): kept out so the run finds the others.
    if (rw && count > max_blocks) return 0;
    // Blocks inside the disk are folded into its first and last WINDOW
    // blocks: the card's memory and the harness's record of what each block
    // holds stay bounded over millions of inputs; blocks past the end stay.
    if (rw && lba < capacity && lba >= WINDOW && capacity - lba > WINDOW) {
        lba %= WINDOW;
        set_lba(cdb, lba);
    }
    // The storage stack sets a READ's or WRITE's direction from its opcode;
    // the adapter takes it from the stack.
    if (rw) is_read = !write;

    u8 *buf = buffer() + offset;
    if (is_read)
        memset(buf, 0xEE, len);
    else
        for (u32 i = 0; i < len; i++)
            buf[i] = size ? data[i % size] : u8(i);

    plat::scsi_request rq;
    plat::scsi_request_init(&rq, 0, cdb, cdb_len, buf, len, is_read);
    if (flags & 4) rq.required_len = len;
    if (flags & 16) rq.sg_elem_max = 512;
    const int rc = dump ? plat::scsi_run_dump(ADAPTER, &rq) : plat::scsi_run(ADAPTER, &rq);

    if (!plat::scsi_errors().empty()) fail(plat::scsi_errors()[0].c_str());
    if (!plat::parked_threads().empty()) fail(plat::parked_threads()[0].reason.c_str());
    if (rc) return 0;
    if (rq.bytes_xferred > len) fail("moved more than the buffer");

    const bool good = rq.issue_status == VMK_OK && rq.host_status == VMK_SCSI_HOST_OK &&
                      rq.device_status == VMK_SCSI_DEVICE_GOOD;
    if (!rw || count == 0) return 0;
    // What the disk accepted must lie inside it.
    if (good && rq.bytes_xferred && (lba >= capacity || count > capacity - lba))
        fail("good I/O past the end of the disk");
    if (write) {
        // A WRITE is only known when it moved its whole range; any other
        // outcome may have left some of its blocks written.
        if (good && rq.bytes_xferred == u64(count) * 512 && len == u64(count) * 512 && !is_read) {
            for (u32 i = 0; i < count; i++) {
                known[lba + i] = hash_block(buf + u64(i) * 512);
                unknown.erase(lba + i);
            }
        } else if (lba < capacity) {
            for (u64 b = lba; b < capacity && b - lba < count; b++) {
                known.erase(b);
                unknown[b] = true;
            }
        }
        return 0;
    }
    if (!good || !is_read) return 0;
    static const u64 zero_hash = [] {
        u8 z[512] = {};
        return hash_block(z);
    }();
    const u64 whole = rq.bytes_xferred / 512;
    for (u64 i = 0; i < whole; i++) {
        const u64 b = lba + i;
        if (unknown.count(b)) continue;
        auto it = known.find(b);
        if (hash_block(buf + i * 512) != (it == known.end() ? zero_hash : it->second)) {
            fprintf(stderr, "block %llu\n", (unsigned long long)b);
            fail("a good READ returned other data than was written");
        }
    }
    return 0;
}
