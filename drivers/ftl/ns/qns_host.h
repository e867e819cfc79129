// What the host program reaches of the namespace control object: the
// requests of the control device "ncx-qns-ctrl", and the in-driver owner,
// as another module of the host would call it. Plain C
// data only, so the host program includes this without the driver's headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

struct qns_host_range {
    uint64_t first, last; // bytes, both included
};

// kind: 1 caching (quorl), 2 tazo, 3 plenx.
typedef int (*qns_host_owner_fn)(const char *dev_name, uint32_t nsid, uint32_t kind);
}

#define QNS_HOST_OWNER "ncxv3_qns_host_owner"

// ---- the control device "ncx-qns-ctrl" (type 0xA6, requests copied whole)

#define QNS_CTRL_NAME "ncx-qns-ctrl"
#define QNS_IOC_CREATE 0x5150A665u
#define QNS_IOC_DELETE 0x50FFA666u
#define QNS_IOC_LIST 0x8120A664u
#define QNS_IOC_DESCRIBE 0x9170A667u
#define QNS_IOC_MODIFY 0x5150A66Bu

extern "C" {

// Create and modify. Capacities in bytes; a total of all ones is all that
// is left, a dirty capacity of all ones half the total.
struct __attribute__((packed)) qns_ioc_create {
    char dev_name[255];
    char ns_name[4096];
    uint8_t pad0[1];
    uint64_t size, total_capacity, dirty_capacity;
    uint8_t cbyte;
    char text[32];
    uint8_t pad1[3];
    uint32_t kr_count;
    uint64_t kr_addr; // kr_count x qns_host_range
    uint8_t kr_mode, ebyte;
    uint8_t pad2[6];
};

struct __attribute__((packed)) qns_ioc_delete {
    char dev_name[255];
    char ns_name[4096];
};

// With count 0 the reply gives the count; else that many entries go to
// entries_addr.
struct __attribute__((packed)) qns_ioc_list {
    char dev_name[255];
    uint8_t pad0[1];
    uint32_t count;
    uint8_t pad1[4];
    uint64_t assigned, capacity;
    uint64_t entries_addr;
};

struct __attribute__((packed)) qns_ioc_list_entry {
    char name[4096];
    uint32_t nsid;
    uint8_t pad0[4];
    uint64_t size, total_capacity;
};

struct __attribute__((packed)) qns_ioc_describe {
    char dev_name[255];
    char ns_name[4096];
    uint8_t pad0[1];
    uint64_t size, total_capacity, dirty_capacity;
    uint64_t valid_bytes, dirty_bytes;
    uint8_t cbyte;
    char text[32];
    uint8_t pad1[3];
    uint32_t nsid, kr_count, devno, instance;
    uint8_t kr_mode, ebyte;
    uint8_t pad2[18];
};
}

static_assert(sizeof(qns_ioc_create) == 4432 && offsetof(qns_ioc_create, size) == 0x1100 &&
              offsetof(qns_ioc_create, text) == 0x1119 &&
              offsetof(qns_ioc_create, kr_count) == 0x113C &&
              offsetof(qns_ioc_create, kr_addr) == 0x1140 &&
              offsetof(qns_ioc_create, kr_mode) == 0x1148);
static_assert(sizeof(qns_ioc_delete) == 4351 && offsetof(qns_ioc_delete, ns_name) == 0xFF);
static_assert(sizeof(qns_ioc_list) == 288 && offsetof(qns_ioc_list, count) == 0x100 &&
              offsetof(qns_ioc_list, assigned) == 0x108 &&
              offsetof(qns_ioc_list, entries_addr) == 0x118);
static_assert(sizeof(qns_ioc_list_entry) == 4120 && offsetof(qns_ioc_list_entry, size) == 4104);
static_assert(sizeof(qns_ioc_describe) == 4464 &&
              offsetof(qns_ioc_describe, valid_bytes) == 0x1118 &&
              offsetof(qns_ioc_describe, cbyte) == 0x1128 &&
              offsetof(qns_ioc_describe, nsid) == 0x114C &&
              offsetof(qns_ioc_describe, instance) == 0x1158 &&
              offsetof(qns_ioc_describe, kr_mode) == 0x115C);
static_assert(((QNS_IOC_CREATE >> 16) & 0x3FFF) == sizeof(qns_ioc_create) &&
              ((QNS_IOC_DELETE >> 16) & 0x3FFF) == sizeof(qns_ioc_delete) &&
              ((QNS_IOC_LIST >> 16) & 0x3FFF) == sizeof(qns_ioc_list) &&
              ((QNS_IOC_DESCRIBE >> 16) & 0x3FFF) == sizeof(qns_ioc_describe) &&
              ((QNS_IOC_MODIFY >> 16) & 0x3FFF) == sizeof(qns_ioc_create));
