// The request of management module 0 (the port layer), as a tool hands it
// to "ncx-fmm": 1775 bytes, little-endian, packed; several fields share
// bytes between operations. Plain data: user-space tools include it.
#pragma once

#include <cstddef>

#include "plat/types.h"

namespace NCX_NS
{

#define PORT_MGMT_VERSION 0x73
// The sizeof check below the record ties this literal to the structure. User-space tools build the
// same bytes, so a changed length breaks them even when the driver still compiles.
#define PORT_MGMT_REQ_LEN 1775

// The fixed u32 base makes an operation code exactly as wide as the record's `op` field.
enum port_mgmt_op : u32 {
    PORT_MGMT_INFO = 0,
    PORT_MGMT_BEACON = 1,
    PORT_MGMT_VERSION_OP = 2,
    PORT_MGMT_MININFO = 3,
    PORT_MGMT_CONFIGURE = 4,
};

#define PORT_MGMT_SUBVERSION 1 // beacon and short information
#define PORT_BEACON_READ 0
#define PORT_BEACON_WRITE 1

// Packing is part of the format: without it the compiler would pad before misaligned members such
// as `daughter_boards` and move what follows.
struct __attribute__((packed)) port_mgmt_request {
    u32 version;
    char drive[12];
    u32 op;
    // Fills bytes 20 to 23, so that the shared area starts at 24, a multiple of 8.
    u8 rsvd0[4];
    // One 21-byte area, 24 to 44, whose meaning depends on `op`. `sub_version` covers bytes 24 to
    // 31, the same bytes as `option_rom` and `boot`, so it must be read before an answer is
    // cleared or stored there. The beacon's direction at 32 lies just past it, and both can be
    // used together.
    union __attribute__((packed)) {
        u64 sub_version; // beacon, short information
        struct __attribute__((packed)) {
            u32 option_rom; // configure: 0 keeps the card's; information clears it
            union __attribute__((packed)) {
                // Takes bytes 28 to 44 and so overlaps `boot`, both words and `boot_flag`; storing
                // a serial number overwrites them.
                char serial[17]; // information
                struct __attribute__((packed)) {
                    u32 boot; // configure
                    // beacon: direction; short information: controller
                    // count; configure: DECC option
                    u32 word32;
                    // beacon: value; short information: option ROM revision
                    u32 word36;
                    u8 boot_flag; // short information
                };
            };
        };
    };
    // The shared area ends at 45, and 45 + 111 = 156 is where `otp_version` has to start.
    u8 rsvd1[111];
    u64 otp_version;
    char otp_text1[17];
    // Each text and its filler make a fixed slot: 17 + 111 = 128 here, 33 + 95 = 128 for the next.
    // A text resized within its slot needs its filler changed by the same amount.
    u8 rsvd2[111];
    // Stored before `otp_text2`; the numbers in the names do not follow the byte order.
    char otp_text3[33];
    u8 rsvd3[95];
    char otp_text2[17];
    u8 rsvd4[111];
    char oem_serial[16];
    // From here the slots are 64 bytes: 16 + 48, then 9 + 55, 17 + 47, 9 + 55 and 21 + 43.
    u8 rsvd5[48];
    char oem_vendor[9];
    u8 rsvd6[55];
    char oem_product[17];
    u8 rsvd7[47];
    char oem_revision[9];
    u8 rsvd8[55];
    char oem_vendor_spec[21];
    u8 rsvd9[43];
    char oem_text[64];
    char oem_mktng_name[33];
    u8 rsvd10[31];
    char gw_type[64];
    u32 fpga_version;
    u32 mc_rev;
    u32 ucode_rev;
    u32 clock_mhz;
    u16 pci_domain;
    u8 pci_bus;
    u8 pci_slot;
    u8 pci_func;
    u8 rsvd11[3];
    u16 pci_vendor;
    u16 pci_device;
    u16 pci_subvendor;
    u16 pci_subdevice;
    u8 pci_revision; // second generation
    // Brings `capacity` to 1096, a multiple of 8.
    u8 rsvd12[3];
    u64 capacity;
    char part_name[64];
    u8 param_code[4];
    u32 pe_endurance;
    // Five bytes from 1176, which leave the following words on odd offsets, beginning with
    // `daughter_boards` at 1181. Access them through the structure, not through plain u32 or u64
    // pointers.
    u8 master_id[5];
    u32 daughter_boards;
    u32 slice_mask;
    u32 watermark_mask;
    u64 slice_size_gb;
    u64 eb_size;
    u32 write_page_size;
    u32 slices_per_db;
    u32 channels_per_slice;
    u32 subchannels_per_channel;
    u32 decker_type;
    u32 bch_threshold;
    u32 info_one; // second generation: 1
    u8 decc_supported;
    u32 temperature;
    u32 temp_threshold;
    u8 rsvd14[4];
    // Both names are the same four bytes at 1250, so a reader must know the card's generation
    // before interpreting them.
    union __attribute__((packed)) {
        u32 ucode_flags; // third generation
        u32 frozen;      // second generation: any active controller frozen
    };
    u64 recommended_fpga;
    char oob_msg[512];
    // The message ends at 1774; this byte completes the 1775.
    u8 rsvd15;
};
// The size alone would miss two swapped fields of equal width, hence the offset checks that
// follow.
static_assert(sizeof(port_mgmt_request) == PORT_MGMT_REQ_LEN);
static_assert(offsetof(port_mgmt_request, op) == 16);
static_assert(offsetof(port_mgmt_request, sub_version) == 24);
static_assert(offsetof(port_mgmt_request, option_rom) == 24);
static_assert(offsetof(port_mgmt_request, serial) == 28);
static_assert(offsetof(port_mgmt_request, boot) == 28);
static_assert(offsetof(port_mgmt_request, word32) == 32);
static_assert(offsetof(port_mgmt_request, word36) == 36);
static_assert(offsetof(port_mgmt_request, boot_flag) == 40);
static_assert(offsetof(port_mgmt_request, otp_version) == 156);
static_assert(offsetof(port_mgmt_request, otp_text1) == 164);
static_assert(offsetof(port_mgmt_request, otp_text3) == 292);
static_assert(offsetof(port_mgmt_request, otp_text2) == 420);
static_assert(offsetof(port_mgmt_request, oem_serial) == 548);
static_assert(offsetof(port_mgmt_request, oem_vendor) == 612);
static_assert(offsetof(port_mgmt_request, oem_product) == 676);
static_assert(offsetof(port_mgmt_request, oem_revision) == 740);
static_assert(offsetof(port_mgmt_request, oem_vendor_spec) == 804);
static_assert(offsetof(port_mgmt_request, oem_text) == 868);
static_assert(offsetof(port_mgmt_request, oem_mktng_name) == 932);
static_assert(offsetof(port_mgmt_request, gw_type) == 996);
// This and the next check pin only the ends of a run of four u32 fields (1060 + 16 = 1076);
// exchanging `mc_rev` and `ucode_rev` would still compile.
static_assert(offsetof(port_mgmt_request, fpga_version) == 1060);
static_assert(offsetof(port_mgmt_request, pci_domain) == 1076);
static_assert(offsetof(port_mgmt_request, pci_func) == 1080);
static_assert(offsetof(port_mgmt_request, pci_vendor) == 1084);
static_assert(offsetof(port_mgmt_request, pci_subdevice) == 1090);
static_assert(offsetof(port_mgmt_request, pci_revision) == 1092);
static_assert(offsetof(port_mgmt_request, capacity) == 1096);
static_assert(offsetof(port_mgmt_request, part_name) == 1104);
static_assert(offsetof(port_mgmt_request, param_code) == 1168);
static_assert(offsetof(port_mgmt_request, pe_endurance) == 1172);
static_assert(offsetof(port_mgmt_request, master_id) == 1176);
static_assert(offsetof(port_mgmt_request, daughter_boards) == 1181);
static_assert(offsetof(port_mgmt_request, slice_size_gb) == 1193);
static_assert(offsetof(port_mgmt_request, bch_threshold) == 1229);
static_assert(offsetof(port_mgmt_request, info_one) == 1233);
static_assert(offsetof(port_mgmt_request, decc_supported) == 1237);
static_assert(offsetof(port_mgmt_request, temperature) == 1238);
static_assert(offsetof(port_mgmt_request, temp_threshold) == 1242);
static_assert(offsetof(port_mgmt_request, ucode_flags) == 1250);
static_assert(offsetof(port_mgmt_request, frozen) == 1250);
static_assert(offsetof(port_mgmt_request, recommended_fpga) == 1254);
static_assert(offsetof(port_mgmt_request, oob_msg) == 1262);

// Bytes cleared by an information request on a card without a controller up
// (24 to 1261), and by a short information request (24 to 40).
#define PORT_MGMT_INFO_FIRST 24
// One past the last cleared byte and equal to the offset of `oob_msg`, so the message is outside
// the range. The length is 1262 - 24 = 1238 bytes.
#define PORT_MGMT_INFO_END 1262
// One past `boot_flag` at 40, giving 41 - 24 = 17 bytes. The last four bytes of `serial`, 41 to
// 44, are outside it.
#define PORT_MGMT_MININFO_END 41

} // namespace NCX_NS
