// Namespace metadata kept in namespace 0 of a sparse-map device: the
// header, the state table, per namespace its record, key ranges, their
// dirty flags and private data, moved by namespace commands for
// namespace 0. A persisted format: keep the layout.
#pragma once

#include <cstddef>

#include "key_range.h"
#include "plat/types.h"

namespace ncxv3
{
struct fmm_bdev;
struct ncx_cio;
struct qns_device;
struct qns_namespace;

#define NS0_STATE_OFF 4096ull
#define NS0_AREA 84951040ull // 20,740 blocks a namespace
#define NS0_REC_OFF 8192ull
#define NS0_KR_OFF 16384ull
#define NS0_KRS_OFF 0x4005000ull
#define NS0_PVT_OFF 83910656ull
#define NS0_PVT_MAX 0x100000u
#define NS0_DEF_MAX_NS 1024u
#define NS0_DEF_MAX_KR 4194304u
#define NS0_MAX_PAGES 33

#define QNS_ST_EXISTS 0x01u
#define QNS_ST_OPEN 0x02u
#define QNS_ST_DELETE 0x04u

#define QNS_OWNER_NONE 0
#define QNS_OWNER_QUORL 1
#define QNS_OWNER_TAZO 2
#define QNS_OWNER_PLENX 3

struct __attribute__((packed)) ns0_header {
    u32 max_namespaces; // 0: 1024
    u32 max_key_ranges; // 0: 4,194,304
    u32 highest_nsid;
};
static_assert(sizeof(ns0_header) == 12);

struct __attribute__((packed)) ns_record {
    char name[4096];
    u64 size; // bytes
    u64 total_capacity;
    u64 dirty_capacity;
    char text[32];
    u32 kr_count;
    u8 flags; // 0x01 total capacity below size
    u8 cbyte;
    u8 kr_mode;
    u8 ebyte;
    u32 pvt_len;
    u32 owner;
    u32 dirty_attr;
    u32 clean_attr;
};
static_assert(sizeof(ns_record) == 4176);
static_assert(offsetof(ns_record, size) == 0x1000);
static_assert(offsetof(ns_record, text) == 0x1018);
static_assert(offsetof(ns_record, kr_count) == 0x1038);
static_assert(offsetof(ns_record, flags) == 0x103C);
static_assert(offsetof(ns_record, kr_mode) == 0x103E);
static_assert(offsetof(ns_record, pvt_len) == 0x1040);
static_assert(offsetof(ns_record, owner) == 0x1044);
static_assert(offsetof(ns_record, clean_attr) == 0x104C);

struct __attribute__((packed)) kr_record {
    u64 first, last; // blocks
};
static_assert(sizeof(kr_record) == 16);

inline u64 ns0_area(u32 nsid)
{
    return (u64)(nsid - 1) * NS0_AREA;
}

typedef void (*ns0_done_fn)(void *arg, int status);

// How a namespace-0 command reaches the device; tests put an image of
// namespace 0 in memory behind it.
typedef int (*ns0_submit_fn)(fmm_bdev *dev, ncx_cio *c);
extern ns0_submit_fn ns0_submit;

int ns0_do_io(qns_device *d, u64 offset, u32 length, void *buf, ns0_done_fn cb, void *arg,
              int write);
int ftl_ns0_read(qns_device *d, u64 offset, u32 length, void *buf, ns0_done_fn cb, void *arg);
void ns0_io_callback(void *cmd, int status);

int read_ns0_from_flash(qns_device *d);
int write_ns0_to_flash(qns_device *d);
int read_ns_state_from_flash(qns_device *d, u8 *table);
int write_ns_state_to_flash(qns_device *d, const u8 *table);
int write_single_ns_state_to_flash(qns_namespace *ns);
int read_ns_from_flash(qns_namespace *ns);
int write_ns_to_flash(qns_namespace *ns);
int read_kr_from_flash(qns_namespace *ns, ftlkr *ranges);
int write_kr_to_flash(qns_namespace *ns, const ftlkr *ranges);
int read_kr_state_from_flash(qns_namespace *ns, ftlkr *ranges);
int write_kr_state_to_flash(qns_namespace *ns, const ftlkr *ranges);
int read_ns_pvt_from_flash(qns_namespace *ns, void *dst, u32 offset, u32 length, ns0_done_fn cb,
                           void *arg);
int write_ns_pvt_to_flash(qns_namespace *ns, const void *src, u32 offset, u32 length,
                          ns0_done_fn cb, void *arg);

// Bytes of the state table: highest_nsid rounded up to blocks.
u32 ns_state_table_bytes(const qns_device *d);

} // namespace ncxv3
