// The request record of management module 1 as both drivers and the tools
// lay it out: 99,417 little-endian bytes.
#pragma once

#include "plat/types.h"

namespace ncx_mgmt
{

#define NDM_MGMT_PAYLOAD_LEN 99396
#define NDM_MGMT_VERSION 0x78
#define NDM_MGMT_REQ_LEN 99417
#define NDM_NOT_GIVEN_PWR 0xFFFEu

enum : u32 {
    NDM_MGMT_OP_SET_CONFIG = 0,
    NDM_MGMT_OP_GET_CONFIG = 2,
    NDM_MGMT_OP_GET_DIAG = 3,
    NDM_MGMT_OP_PERSIST_PE = 4,
    NDM_MGMT_OP_GET_PWR = 5,
    NDM_MGMT_OP_SET_PWR = 6,
    NDM_MGMT_OP_GET_TEMP = 7,
    NDM_MGMT_OP_SET_TEMP = 8,
    NDM_MGMT_OP_ERASE_SDF = 9,
    NDM_MGMT_OP_VERSION = 10,
    NDM_MGMT_OP_DOWNGRADE = 11,
};

struct __attribute__((packed)) ndm_mgmt_request {
    u32 version;
    char drive[9]; // "a" = drive 0, "aa" = drive 26
    u32 reserved;
    u32 op;
    u8 payload[NDM_MGMT_PAYLOAD_LEN];
};

} // namespace ncx_mgmt

namespace ncxv3
{
using namespace ncx_mgmt;
}
