// What the host program reaches of the namespace control object: the
// in-driver create and delete, as another module of the host would call
// them, while the control device stays unwired. Plain C data only, so the
// host program includes this without the driver's headers.
#pragma once

#include <stdint.h>

extern "C" {

struct qns_host_range {
    uint64_t first, last; // bytes, both included
};

struct qns_host_create {
    const char *dev_name; // "ncx" and the zone's name
    const char *ns_name;
    uint64_t size, total_capacity, dirty_capacity; // ~0: all left, half of total
    uint8_t cbyte, kr_mode, ebyte;
    const char *text;
    uint32_t kr_count;
    const qns_host_range *ranges;
};

typedef int (*qns_host_create_fn)(const qns_host_create *req, uint32_t *nsid);
typedef int (*qns_host_delete_fn)(const char *dev_name, const char *ns_name);
// kind: 1 caching (quorl), 2 tazo, 3 plenx.
typedef int (*qns_host_owner_fn)(const char *dev_name, uint32_t nsid, uint32_t kind);
}

#define QNS_HOST_CREATE "ncxv3_qns_host_create"
#define QNS_HOST_DELETE "ncxv3_qns_host_delete"
#define QNS_HOST_OWNER "ncxv3_qns_host_owner"
