// The requests of a NOR management node (ioctl type 'N') and the record the
// info request returns. Plain data: user-space tools include it.
#pragma once

#include <cstddef>

#include "plat/ioctl.h"
#include "plat/types.h"

namespace NCX_NS
{

#define NN_NAME_LEN 128

// The node info record: 172 bytes, little-endian, packed.
struct __attribute__((packed)) nn_info_record {
    u32 type;
    u64 size;
    u32 erase_block_size;
    u32 write_block_size;
    u32 read_block_size;
    u32 reserved0;
    u32 info;
    u32 gateway;
    u32 partition;
    u32 reserved1;
    char name[NN_NAME_LEN];
};
static_assert(sizeof(nn_info_record) == 172);
static_assert(offsetof(nn_info_record, size) == 4 && offsetof(nn_info_record, reserved0) == 24 &&
              offsetof(nn_info_record, info) == 28 && offsetof(nn_info_record, gateway) == 32 &&
              offsetof(nn_info_record, reserved1) == 40 && offsetof(nn_info_record, name) == 44);

// The erase request's argument: a byte range of the node.
struct __attribute__((packed)) nn_erase_req {
    s64 offset;
    u64 length;
};
static_assert(sizeof(nn_erase_req) == 16);

#define QSIM_NOR_IOC_INFO _IOR('N', 1, nn_info_record)
#define QSIM_NOR_IOC_ERASE _IOW('N', 2, nn_erase_req)
#define QSIM_NOR_IOC_RESERVED3 _IOC(_IOC_READ | _IOC_WRITE, 'N', 3, 32)
#define QSIM_NOR_IOC_RESERVED4 _IOC(_IOC_WRITE, 'N', 4, 8)
#define QSIM_NOR_IOC_OPTION _IOWR('N', 7, u32)
static_assert(QSIM_NOR_IOC_INFO == 0x80ac4e01u && QSIM_NOR_IOC_ERASE == 0x40104e02u &&
              QSIM_NOR_IOC_RESERVED3 == 0xc0204e03u && QSIM_NOR_IOC_RESERVED4 == 0x40084e04u &&
              QSIM_NOR_IOC_OPTION == 0xc0044e07u);

// A node's name: this prefix and the NOR layer's "<drive>-<partition>".
#define NN_NAME_PREFIX "ncxmgmt"

} // namespace NCX_NS
