// The second-generation cards' NOR: the two register protocols and the
// partition tables the driver opens. Both sides decode these words.
#pragma once

#include "plat/types.h"

namespace ncx_hw
{
namespace gw2
{

// ---- first protocol (device 0x31): two chips behind one AR/DA pair,
// chip select flashloadercmd bit 15
constexpr u32 NOR1_CMD_SHIFT = 24;
constexpr u32 NOR1_ADDR_MASK = 0xFFFFFF; // word address (byte >> 1)
constexpr u32 NOR1_DONE = 1u << 31;
constexpr u32 NOR1_READ = 0x52, NOR1_PROGRAM = 0x53, NOR1_ERASE = 0x54;
constexpr u32 NOR1_ERASE_MASK = 0x3FFFFF;
constexpr u32 NOR1_GRANT_A = 0x50, NOR1_GRANT_B = 0x57;
constexpr u64 NOR1_CHIP_SIZE = 0x800000;

// ---- second protocol (devices 0x40-0x43): one address space
constexpr u32 NOR2_CMD_MASK = 0xF8000000;  // bits 27-31
constexpr u32 NOR2_ADDR_MASK = 0x07FFFFFF; // byte address
constexpr u32 NOR2_READ = 0x00000000;
constexpr u32 NOR2_PROGRAM = 0x30000000; // | start: the buffered words
constexpr u32 NOR2_ERASE = 0x40000000;
constexpr u32 NOR2_LOCK = 0x58000000;
constexpr u32 NOR2_UNLOCK = 0x60000000;
constexpr u32 NOR2_BUF_SHIFT = 16, NOR2_BUF_MASK = 0x1FF; // DA: buffer index
constexpr unsigned NOR2_BUF_WORDS = 512;
constexpr u32 NOR2_READ_SHIFT = 16; // DA: the word read, bits 16-31
constexpr u64 NOR2_SIZE = 0x8000000;

// ---- partitions (id, chip, offset inside the chip, size, erase size)
struct nor_part {
    u8 id;
    const char *name;
    u8 chip;
    u64 offset, size, erase;
};

enum : u8 {
    NORP_IMAGE = 0,
    NORP_SECONDARY_IMAGE = 1,
    NORP_PECOUNTS = 2,
    NORP_BB = 3,
    NORP_DIEID = 4,
    NORP_OSPRIN_IMAGE = 5,
    NORP_SERIAL_INFO = 6,
    NORP_QFORMAT = 7,
    NORP_DIAGS = 8,
    NORP_HW_BAD_BLOCK = 9,
    NORP_OEM_INFO = 10,
    NORP_OPTION_ROM = 11,
};

// Devices 0x40-0x43 (and 0x50): ten partitions.
constexpr nor_part V2_PARTS[] = {
    {NORP_IMAGE, "v2_image", 0, 0x4000000, 0x2000000, 0x20000},
    {NORP_SECONDARY_IMAGE, "v2_secondary_image", 0, 0x6000000, 0x2000000, 0x20000},
    {NORP_DIAGS, "diags", 1, 0x100000, 0x100000, 0x20000},
    {NORP_PECOUNTS, "pecounts", 1, 0x800000, 0x800000, 0x20000},
    {NORP_BB, "bb", 1, 0x200000, 0x600000, 0x20000},
    {NORP_QFORMAT, "qformat", 1, 0x0, 0x10000, 0x8000},
    {NORP_DIEID, "dieid", 1, 0x10000, 0x8000, 0x8000},
    {NORP_SERIAL_INFO, "serial_info", 1, 0x18000, 0x8000, 0x8000},
    {NORP_OEM_INFO, "oem_info", 1, 0x3c00000, 0x20000, 0x20000},
    {NORP_OPTION_ROM, "option_rom", 1, 0x2000000, 0x400000, 0x20000},
};
// Device 0x31: nine partitions on two chips of 8 MB.
constexpr nor_part V1_PARTS[] = {
    {NORP_IMAGE, "lorsk_image", 0, 0x0, 0x530000, 0x10000},
    {NORP_HW_BAD_BLOCK, "hw_bad_block", 0, 0x530000, 0x40000, 0x10000},
    {NORP_OSPRIN_IMAGE, "osprin_image", 0, 0x580000, 0x270000, 0x10000},
    {NORP_SERIAL_INFO, "serial_info", 0, 0x7f0000, 0x2000, 0x2000},
    {NORP_DIAGS, "diags", 1, 0x0, 0x100000, 0x10000},
    {NORP_PECOUNTS, "pecounts", 1, 0x100000, 0x400000, 0x10000},
    {NORP_BB, "bb", 1, 0x500000, 0x200000, 0x10000},
    {NORP_QFORMAT, "qformat", 1, 0x7f0000, 0x4000, 0x2000},
    {NORP_DIEID, "dieid", 1, 0x7f4000, 0x2000, 0x2000},
};

// Partitions whose erase blocks end with a trailer (below), and those the
// driver never writes.
constexpr bool nor_part_enhanced(u8 id)
{
    return id == NORP_PECOUNTS || id == NORP_QFORMAT || id == NORP_DIAGS;
}
constexpr bool nor_part_readonly(u8 id)
{
    return id == NORP_IMAGE || id == NORP_SECONDARY_IMAGE || id == NORP_OSPRIN_IMAGE ||
           id == NORP_OPTION_ROM;
}

// The trailer of an enhanced partition's erase block: its last 40 bytes,
// little-endian.
struct nor_peb_trailer {
    u32 format;   // 3
    u32 data_crc; // CRC-32 (seed 0) of the block's first LEB-size bytes
    u32 leb;
    u32 version;
    u8 zero[16];
    u32 trailer_crc; // CRC-32 (seed 0) of bytes 0-31
    u32 magic;       // 0x12345abc
};
static_assert(sizeof(nor_peb_trailer) == 40);
constexpr u32 PEB_TRAILER_FORMAT = 3;
constexpr u32 PEB_TRAILER_MAGIC = 0x12345abc;
constexpr u32 PEB_TRAILER_CRC_SEED = 0;

// Records of the factory (offsets inside their partition).
constexpr u64 OEM_IN_SERIAL_INFO = 0x7000; // the OEM record (newer cards)
constexpr u16 OPTION_ROM_SIGNATURE = 0xAA55;
constexpr unsigned DIEID_BYTES_PER_SLICE = 512; // entry (ch x 4 + sch) x 32

} // namespace gw2
} // namespace ncx_hw
