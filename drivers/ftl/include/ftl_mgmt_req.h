// The FTL's management request (module 2) as the driver and the tools lay
// it out, little-endian: a zone's format and the bring-up and tear-down of
// its instance.
#pragma once

#include <cstddef>

#include "plat/types.h"

namespace ncxv3
{

// The prepare request of a zone's format.
struct __attribute__((packed)) ftl_prepare_req {
    u64 blk_size;
    u64 sec_size;
    u32 gc_spare_pct;
    u32 raid;
    u32 app_rsrvd;
    u32 api_mode;
    u32 reserved; // at most 3
};
static_assert(sizeof(ftl_prepare_req) == 36);

#define FTL_MGMT_VERSION 1u

enum : u32 {
    FTL_MGMT_OP_PREPARE = 1, // format the zone (no instance up)
    FTL_MGMT_OP_UP = 2,      // bring the zone's instance up
    FTL_MGMT_OP_DOWN = 3,    // take it down cleanly
};

struct __attribute__((packed)) ftl_mgmt_request {
    u32 version;
    char zone[12]; // the zone's name, e.g. "a0"
    u32 op;
    ftl_prepare_req prepare; // FTL_MGMT_OP_PREPARE
};
static_assert(sizeof(ftl_mgmt_request) == 56);
static_assert(offsetof(ftl_mgmt_request, prepare) == 20);

} // namespace ncxv3
