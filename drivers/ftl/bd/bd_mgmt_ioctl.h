// The records a zone's management character device exchanges with user
// space (little-endian, packed) and its ioctl numbers (type 0xA6).
#pragma once

#include <cstddef>

#include "plat/ioctl.h"
#include "plat/types.h"

namespace ncxv3
{

// Fixes the byte layout of the records that cross between user space and the driver, and derives
// ioctl numbers from the records' sizes. Packing removes padding and the assertions pin total
// sizes and selected offsets, so a resized record stops the build instead of silently shifting
// what a caller reads. Because the size is part of the number, resizing a record also gives its
// command a new number, which existing callers would not send.
#define FMM_BDEV_IOC_TYPE 0xA6
#define FMM_BDEV_VERSION 115u

struct __attribute__((packed)) fmm_bdev_version {
    u32 version;
    u8 unused[36];
};
static_assert(sizeof(fmm_bdev_version) == 40);

// Geometry and state; offsets 8 to 112 are the FTL's (zero unless the
// device is ready or admin offline).
struct __attribute__((packed)) fmm_bdev_info {
    u32 state;
    u32 bringup;
    u64 flash_size;
    u64 logical_size;
    u64 seg_size;
    u64 blk_size;
    u64 sec_size;
    u32 spare_pct;
    // Packing puts this field at offset 52, straight after the four bytes of spare_pct at 48;
    // natural alignment could move it to 56 and shift total_segs and what follows.
    u64 app_blk_size;
    u32 total_segs;
    u32 readonly;
    u32 raid;
    u32 feat_200;
    u32 ecc_rbs;
    u32 rebuild;
    u32 app_reserved;
    u32 api_mode;
    u32 redundancy;
    u32 die_recovery;
    u32 dattr_type;
    u32 raw_spare_ratio;
    u32 reserve_ratio;
    u32 ratio_scale;
};
static_assert(sizeof(fmm_bdev_info) == 116);
static_assert(offsetof(fmm_bdev_info, app_blk_size) == 52);
static_assert(offsetof(fmm_bdev_info, total_segs) == 60);
static_assert(offsetof(fmm_bdev_info, ratio_scale) == 112);

struct __attribute__((packed)) prepare_params {
    u64 block_size;   // 0: 4096
    u64 sector_size;  // 0: 512; nothing else is taken
    u32 spare_pct;    // 0: the flash type's default
    u32 raid;         // non-zero: mirrored
    u32 app_reserved; // rounded up to a multiple of block_size
    u32 api_mode;
    u32 level; // at most 3
    u32 reserved;
};
static_assert(sizeof(prepare_params) == 40);
static_assert(offsetof(prepare_params, level) == 32);

struct __attribute__((packed)) fmm_zone_info {
    u32 rb_size;
    u32 wb_size;
    u32 eb_size;
    u64 zone_size;
    u32 num_dus;
    u32 ecc_bytes;
    u32 caps; // 0x4: RAID capable
};
static_assert(sizeof(fmm_zone_info) == 32);
static_assert(offsetof(fmm_zone_info, num_dus) == 20);

enum : u32 {
    RAW_OP_READ = 1,
    RAW_OP_WRITE = 2,
    RAW_OP_ERASE = 4,
    RAW_OP_ISBAD = 8,
    RAW_OP_MARKBAD = 16,
    RAW_OP_OFFINFO = 32,
};
#define RAW_F_NOCOPY 0x8000u // no copy to or from user memory
#define RAW_F_DOUBLE 0x1u    // write: two write blocks per step

struct __attribute__((packed)) raw_op {
    u32 op;
    u32 flags;
    u64 offset;
    // A 64-bit integer instead of a pointer gives 32-bit and 64-bit callers the same 40-byte
    // layout.
    u64 buf;
    u32 len;
    // Starts at offset 28, which only packing allows, and keeps status at 36; removing it would
    // break the checks below.
    u64 reserved;
    u32 status;
};
static_assert(sizeof(raw_op) == 40);
static_assert(offsetof(raw_op, len) == 24);
static_assert(offsetof(raw_op, status) == 36);

struct __attribute__((packed)) fmm_rebuild_status {
    u32 done;
    u32 total;
    u8 unused[24];
};
static_assert(sizeof(fmm_rebuild_status) == 32);

#define APP_DATA_READ 0x11u
#define APP_DATA_WRITE 0x17u
struct __attribute__((packed)) app_data_req {
    u32 op;
    // Keeps offset at byte 8, with or without packing.
    u32 pad;
    u64 offset;
    u64 buf;
    u64 len;
};
static_assert(sizeof(app_data_req) == 32);

struct __attribute__((packed)) ftl_op_req {
    u32 op; // 1: map look-up
    u32 ns;
    u64 lbn;
    u32 pbn;
    // Brings the record to 4 + 4 + 8 + 4 + 4 = 24 bytes, the size encoded in FMM_IOC_FTL_OP.
    u32 pad;
};
static_assert(sizeof(ftl_op_req) == 24);

struct __attribute__((packed)) admin_result {
    u32 verbose;
    u32 verify;
    u32 erase_failed;
    u32 write_failed;
    u32 verify_failed;
    u32 erase_skip_factory;
    u32 write_skip_factory;
    u32 verify_skip_factory;
    u32 erase_skip_grown;
    u32 write_skip_grown;
    u32 verify_skip_grown;
};
static_assert(sizeof(admin_result) == 44);

struct __attribute__((packed)) fmm_bdev_stats {
    u32 erase_blocks;
    u32 usable_blocks;
    u32 pending_relocate;
};
static_assert(sizeof(fmm_bdev_stats) == 12);

// The module's own request (management module 2).
#define FTL_MGMT_REQ_VERSION 2u
struct __attribute__((packed)) ftl_mgmt_req {
    u32 version;
    u32 op; // 0: seconds since load; 5: the version
    u64 result;
    // Fills the record from 16 bytes of content to the 132 asserted below.
    u8 reserved[116];
};
static_assert(sizeof(ftl_mgmt_req) == 132);

// Direction, size, type and number share the 32 bits: 0xC028A601 is read and write (top two bits
// 3), 0x28 = 40 bytes, type 0xA6 and number 1.
#define FMM_IOC_VERSION _IOWR(FMM_BDEV_IOC_TYPE, 1, fmm_bdev_version)
#define FMM_IOC_INFO _IOR(FMM_BDEV_IOC_TYPE, 2, fmm_bdev_info)
#define FMM_IOC_PREPARE _IOW(FMM_BDEV_IOC_TYPE, 3, prepare_params)
// _IO encodes neither a direction nor a size, so the number alone tells nothing about an argument.
#define FMM_IOC_4 _IO(FMM_BDEV_IOC_TYPE, 4)
#define FMM_IOC_ZONE_INFO _IOR(FMM_BDEV_IOC_TYPE, 5, fmm_zone_info)
#define FMM_IOC_RAWOP _IOWR(FMM_BDEV_IOC_TYPE, 6, raw_op)
#define FMM_IOC_REBUILD _IOR(FMM_BDEV_IOC_TYPE, 7, fmm_rebuild_status)
#define FMM_IOC_APP_DATA _IOWR(FMM_BDEV_IOC_TYPE, 8, app_data_req)
#define FMM_IOC_OFFLINE _IO(FMM_BDEV_IOC_TYPE, 9)
#define FMM_IOC_ONLINE _IO(FMM_BDEV_IOC_TYPE, 10)
#define FMM_IOC_FTL_OP _IOWR(FMM_BDEV_IOC_TYPE, 11, ftl_op_req)
#define FMM_IOC_CLEAR _IOWR(FMM_BDEV_IOC_TYPE, 12, admin_result)
#define FMM_IOC_PURGE _IOWR(FMM_BDEV_IOC_TYPE, 13, admin_result)
#define FMM_IOC_SCSI_REG _IO(FMM_BDEV_IOC_TYPE, 14)
#define FMM_IOC_STATS _IOR(FMM_BDEV_IOC_TYPE, 15, fmm_bdev_stats)
// These pin the encoded sizes as well: 116 bytes appear as 0x74 in FMM_IOC_INFO, 44 as 0x2C in
// FMM_IOC_CLEAR and 12 as 0x0C in FMM_IOC_STATS.
static_assert(FMM_IOC_VERSION == 0xC028A601u);
static_assert(FMM_IOC_INFO == 0x8074A602u);
static_assert(FMM_IOC_PREPARE == 0x4028A603u);
static_assert(FMM_IOC_RAWOP == 0xC028A606u);
static_assert(FMM_IOC_CLEAR == 0xC02CA60Cu);
static_assert(FMM_IOC_STATS == 0x800CA60Fu);

} // namespace ncxv3
