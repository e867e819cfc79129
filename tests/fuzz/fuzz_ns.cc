// Namespaces of a sparse-map zone: the namespace metadata kept in
// namespace 0, read back when the control object is set up, and the
// create, delete and owner requests. A hand-built sparse instance with
// namespace 0 held in memory behind the command submission.
//
// Input: [metadata...][requests...]. Metadata (META bytes; zeros past the
// input): the header (12 bytes) and state bytes (4), then for namespaces 1
// and 2 the start of the name (64 bytes; zeros after), the record's fields
// after the name (80 bytes), 16 key ranges (256 bytes) and 16 dirty-flag
// words (64 bytes). The set-up loads it; the requests follow, one after the
// other (REQ bytes each): an operation (0 create, 1 delete, 2 owner), a
// name (16 bytes, up to the first zero), size, total and dirty capacities
// (8 bytes each), cbyte, kr_mode, ebyte, a key-range count (its ranges the
// 8 of the 128 bytes that follow, repeated) and the owner.
//
// Whatever the metadata, the set-up refuses it or loads it; after the
// requests, what the driver itself wrote loads again.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "btu_ns.h"
#include "hand_instance.h"
#include "btu_trans.h"
#include "ioctx.h"
#include "fuzz_host.h"
#include "ncxcommon.h"
#include "plat/clock.h"
#include "plat/mem.h"
#include "plat/module.h"
#include "qftl_btu.h"
#include "qns.h"
#include "qns_flash.h"
#include "wb_layout.h"

using namespace ncxv3;

namespace
{
[[noreturn]] void fail(const char *what) { fuzz_host::fail("fuzz_ns", what); }

constexpr size_t NS_META = 64 + 80 + 256 + 64;
constexpr size_t META = 12 + 4 + 2 * NS_META;
constexpr size_t REQ = 1 + 16 + 24 + 4 + 128 + 4;

// Namespace 0 by sector; never written: zeros.
std::map<u64, std::array<u8, 512>> sectors;

int submit(fmm_bdev *, ncx_cio *c)
{
    const ncx_cio_extent &x = c->ext[0];
    u64 s = x.kstart;
    for (u32 m = 0; m < x.mb_count; m++) {
        u8 *p = static_cast<u8 *>(x.mb[m].base) + x.mb[m].off;
        for (u64 o = 0; o + 512 <= x.mb[m].len; o += 512, s++) {
            if (c->opcode == NCX_CIO_WRITE) {
                memcpy(sectors[s].data(), p + o, 512);
            } else {
                auto it = sectors.find(s);
                if (it == sectors.end()) memset(p + o, 0, 512);
                else memcpy(p + o, it->second.data(), 512);
            }
        }
    }
    c->done(c->done_data, 0);
    return 0;
}

void put(u64 off, const void *src, size_t n)
{
    const u8 *p = static_cast<const u8 *>(src);
    for (size_t i = 0; i < n; i++)
        sectors[(off + i) / 512][(off + i) % 512] = p[i];
}

// An instance with the default card's geometry and a sparse map, built by
// hand; its namespace table.
struct instance : ncx_test::hand_instance {
    instance()
    {
        ftl_instance &f = *fi;
        for (segment_descriptor &sd : segs) {
            spin_lock_init(&sd.lock);
            sd.invalid_count = f.blks_per_seg;
        }
        spin_lock_init(&f.state_lock);
        f.feature_flags = FTL_FEAT_SPARSE;
        if (btu_trans_init(&f, nullptr) || btu_ns_init(&f)) fail("instance");
    }
    ~instance()
    {
        btu_ns_deinit(fi.get());
        btu_trans_deinit(fi.get());
    }
};
instance *inst;
fmm_bdev *bdev;

int add() { return qns_add_one_ns0(bdev, inst->fi.get(), nullptr, "a", 1ull << 30, 53248, 4096); }

void remove()
{
    if (qns_find_device(bdev) && qns_remove_one_ns0(bdev)) fail("namespace 0 not removed");
    for (u32 n = 1; n < NS0_DEF_MAX_NS; n++)
        if (is_ns_valid(inst->fi.get(), n)) fail("a namespace left in the table");
}

void load_meta(const u8 *m)
{
    put(0, m, 12);
    put(NS0_STATE_OFF, m + 12, 4);
    m += 16;
    for (u32 id = 1; id <= 2; id++, m += NS_META) {
        put(ns0_area(id) + NS0_REC_OFF, m, 64);
        put(ns0_area(id) + NS0_REC_OFF + 0x1000, m + 64, 80);
        put(ns0_area(id) + NS0_KR_OFF, m + 144, 256);
        put(ns0_area(id) + NS0_KRS_OFF, m + 400, 64);
    }
}

u64 le64(const u8 *p)
{
    u64 v;
    memcpy(&v, p, 8);
    return v;
}

void request(const u8 *q)
{
    char name[17] = {};
    memcpy(name, q + 1, 16);
    const u8 *f = q + 17;
    kr_record given[8];
    memcpy(given, f + 28, sizeof(given));
    const u32 kr_count = f[27];
    std::vector<kr_record> krs(kr_count ? kr_count : 1);
    for (u32 i = 0; i < kr_count; i++)
        krs[i] = given[i % 8];
    switch (q[0] % 3) {
    case 0: {
        qns_create_args a{"ncxa",   name,     le64(f),    le64(f + 8), le64(f + 16), f[24],
                          "fuzzed", kr_count, krs.data(), f[25],       f[26]};
        u32 id = 0;
        if (qns_ctrl_create(&a, &id) == 0 && !is_ns_valid(inst->fi.get(), id))
            fail("a namespace created is not in the table");
        break;
    }
    case 1:
        (void)qns_ctrl_delete("ncxa", name);
        break;
    default: {
        u32 id, owner;
        memcpy(&id, q + 1, 4);
        memcpy(&owner, f + 28 + sizeof(given), 4);
        (void)qns_save_ns_owner(bdev, id % 8, owner % 5);
        break;
    }
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The page pool the map is made from, and the log gate.
    fuzz_host::common_up("fuzz_ns");
    inst = new instance;
    ns0_submit = submit;
    bdev = static_cast<fmm_bdev *>(kzalloc(sizeof(fmm_bdev), GFP_KERNEL));
    atexit([] {
        remove();
        kfree(bdev);
        delete inst;
        fuzz_host::common_down("fuzz_ns");
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<u8> meta(META);
    memcpy(meta.data(), data, size < META ? size : META);
    sectors.clear();
    load_meta(meta.data());
    const int rc = add();
    if (rc && rc != -EINVAL) fail("the set-up gave no known answer");
    if (rc) {
        remove();
        return 0;
    }
    for (size_t at = META; at < size; at += REQ) {
        std::vector<u8> q(REQ);
        memcpy(q.data(), data + at, size - at < REQ ? size - at : REQ);
        request(q.data());
    }
    remove();
    // What the driver wrote itself loads again.
    if (add()) fail("the namespaces the driver wrote do not load");
    remove();
    return 0;
}
