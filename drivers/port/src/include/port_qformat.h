// The port's part of the card's format record ("qformat", NOR partition 7),
// die-id persistence (partition 4) and the aligned heap wrappers.
#pragma once

#include <span>

#include "plat/kernel.h"
#include "plat/wait.h"

#include "enor.h"
#include "fmm_debug.h"
#include "tsr_crc32.h"

namespace NCX_NS
{

#define QF_PART_QFORMAT 7
#define QF_PART_DIEID 4
#define QF_PORT_HDR_LEN 53 // the scheduler's part starts here
#define QF_VERSION 2     // what the third generation writes
#define QF_VERSION_OLD 1 // accepted without CRC checks
#define QF_HDR_CRC_SEED 0u
#define QF_DATA_CRC_SEED 0u
#define QF_DIEID_TABLE_LEN 8192
#define QF_DIEID_BYTES_PER_SLICE 512
#define QF_DIEID_ERASE_LEN 0x80000 // partition 4 of the third generation: one erase block

// Bytes 0 to 52 of the record, little-endian.
struct __attribute__((packed)) qformat_port_hdr {
    u16 record_id; // 0
    u16 version;
    u32 time; // seconds of the time of day at writing
    u8 reserved[32];
    u32 hdr_crc; // over bytes 0 to 39
    u8 boot_flag;
    u32 rom_revision;
    u32 data_crc; // over bytes 44 to 48
};
static_assert(sizeof(qformat_port_hdr) == QF_PORT_HDR_LEN);
static_assert(offsetof(qformat_port_hdr, version) == 2 && offsetof(qformat_port_hdr, time) == 4);
static_assert(offsetof(qformat_port_hdr, hdr_crc) == 40);
static_assert(offsetof(qformat_port_hdr, boot_flag) == 44);
static_assert(offsetof(qformat_port_hdr, rom_revision) == 45);
static_assert(offsetof(qformat_port_hdr, data_crc) == 49);
#define QF_HDR_CRC_LEN offsetof(qformat_port_hdr, hdr_crc)
#define QF_DATA_CRC_OFF offsetof(qformat_port_hdr, boot_flag)
#define QF_DATA_CRC_LEN (offsetof(qformat_port_hdr, data_crc) - QF_DATA_CRC_OFF)

// Where a header version keeps the port's three settings (bytes of the
// header). The data CRC covers bytes 44 to 48 in every version that has one.
enum qf_field : u8 {
    QF_NONE,    // not in this version: boot flag and SVN 0
    QF_KEEP,    // not in this version: the DECC flag stays as cached
    QF_DEFAULT, // not in this version: the DECC flag is the device's default
    QF_BYTE44,  // byte 44
    QF_BYTE48,  // byte 48
    QF_U32_44,  // u32 at 44
    QF_U32_45,  // u32 at 45
    QF_FLAG0,   // bit 0 of byte 48
    QF_FLAG1,   // bit 1 of byte 48
};
struct qf_version_rule {
    u16 version;
    bool crcs; // header and data CRC checked
    qf_field boot, rom, decc;
};
// One generation's format-record header: the version it writes and the
// versions it reads (any other is a rejected record), and how much of
// partition 4 a die-id store erases on cards of the current family.
struct qformat_layout {
    u16 write_version;
    std::span<const qf_version_rule> versions;
    u32 dieid_erase_len;
};
inline constexpr qf_version_rule gen3_qf_versions[] = {
    {1, false, QF_NONE, QF_NONE, QF_KEEP},
    {2, true, QF_BYTE44, QF_U32_45, QF_KEEP},
};
inline constexpr qf_version_rule gen2_qf_versions[] = {
    {1, false, QF_NONE, QF_NONE, QF_DEFAULT},
    {2, true, QF_NONE, QF_NONE, QF_BYTE48},
    {3, true, QF_BYTE44, QF_U32_45, QF_DEFAULT},
    {4, true, QF_FLAG1, QF_U32_44, QF_FLAG0},
};
inline constexpr qformat_layout gen3_qformat_layout = {QF_VERSION, gen3_qf_versions,
                                                       QF_DIEID_ERASE_LEN};
inline constexpr qformat_layout gen2_qformat_layout = {4, gen2_qf_versions, 0x8000};

struct port_card;

// The format record's state, kept in the card. Bring-up opens the two
// partitions, allocates the buffer and points the card fields below at its
// own; the cached values are valid from a successful format_check on.
struct port_qformat {
    u8 *buf;                // the whole record (page pool), `len` bytes
    u32 len;                // usable length of partition 7
    enor_handle qf_part;    // partition 7 "qformat"
    enor_handle dieid_part; // partition 4 "dieid"

    u8 boot_flag;
    u32 rom_revision; // option ROM revision as the record holds it
    u8 decc_flag;     // cached; version 2 of the header has no field for it

    // Of the card.
    ncxcommon::debugctrl *dbg; // the card's feature (none before it is registered)
    const char *serial;        // serial number ("SN %s:")
    const char *name;          // drive name
    u16 device_id;             // PCI device id
    u8 current_family;
    u8 slices;
    const u8 *dieid_table; // the card's first die-id table, QF_DIEID_TABLE_LEN bytes
    // The card, for its default DECC flag (none: the cached flag is kept).
    port_card *card;
    // Held from changing the buffer to the end of its write, so that no
    // write takes a header half rebuilt. Zero-filled is unlocked.
    struct mutex lock;
};

// Nonzero: a rejected record is rewritten with a fresh header instead of
// failing bring-up (device ids 0x31, 0x40 to 0x43 and 0x50 only).
extern int port_ignore_qformat_err;

// Rebuilds the port header in the buffer (the generation's version, the
// time of day, both CRCs); the bytes after it and NOR are not touched.
void port_inmem_update_vf(port_qformat *qf, u8 boot_flag, u32 rom_revision, u8 decc_flag);
// The same with the cached DECC flag.
void port_inmem_update_qf(port_qformat *qf, u8 boot_flag, u32 rom_revision);
// Writes the whole buffer to partition 7: 0 or the NOR layer's error.
int write_qformat(port_qformat *qf);
// port_inmem_update_vf, then write_qformat, under the record's lock. The
// caller updates the cached values after a success.
int port_update_vf(port_qformat *qf, u8 boot_flag, u32 rom_revision, u8 decc_flag);
// The same; a header without a DECC field does not store it.
int port_update_qf(port_qformat *qf, u8 boot_flag, u32 rom_revision, u8 decc_flag);
// Rewrites the record only when the boot flag changes.
int port_update_boot_flag(port_qformat *qf, u8 flag);
// Reads and checks the record at bring-up and caches boot flag, option ROM
// revision and DECC flag as the header's version keeps them: 0, -19
// without a card, -22 for a rejected record, the NOR read's error, or the
// error of the device's default DECC flag.
int format_check(port_qformat *qf, int drive_id);
// Erases partition 4 (the current family: the generation's erase length;
// V1: the slices' 512 bytes each) and writes the die-id table at offset 0,
// never more than the table.
int erase_write_dieid(port_qformat *qf);

// Module-heap allocations; no alignment beyond the heap's own.
void *tsr_kmalloc_aligned(size_t size, gfp_t flags);
void *tsr_kzalloc_aligned(size_t size, gfp_t flags);
void tsr_kfree_aligned(void *p);

} // namespace NCX_NS
