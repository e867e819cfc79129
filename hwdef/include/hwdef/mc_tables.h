// Built-in controller microcode: the instruction-memory (IMEM) programs of
// every NAND part family with their remap images, and the gateway register
// images. Plain constant data, laid out as the loader expects:
//
//   header (60 bytes, little-endian): u32 kind (1 IMEM, 9 gateway register
//   image), u32 version, s32 count, char name[48];
//   IMEM main image: count u32 instruction words from byte 60;
//   IMEM remap image: count {u32 logical instruction, u32 offset} from 60;
//   gateway image: count {u64 CSR offset, u64 value} from byte 64.
//
// The card models include this header so that they decode instruction
// offsets with the same tables as the driver.
#pragma once

#include <array>
#include <cstddef>

#include "plat/types.h"

namespace ncx_hw
{

#define UCODE_KIND_IMEM 1
#define UCODE_KIND_GW 9
#define UCODE_HDR_LEN 60
#define UCODE_NAME_LEN 48
#define UCODE_GW_ENTRIES_OFF 64
#define IMEM_MAX_INSTRUCTIONS 20
#define IMEM_WORDS 256
#define IMEM_UCODE_SLOTS 68
#define IMEM_UCODE_SLOTS_GEN2 72 // the second generation adds one family
#define IMEM_FAMILIES 17
#define GW_UCODE_ROWS 6

struct ucode_blob_header {
    u32 kind;
    u32 version;
    s32 count;
    char name[UCODE_NAME_LEN];
};
static_assert(sizeof(ucode_blob_header) == UCODE_HDR_LEN);

// Logical instructions with a fixed role; the others are defined in every
// program as well, so every instruction number has an offset.
enum mc_instr {
    MC_INSTR_ERASE = 0,
    MC_INSTR_READ = 2,
    MC_INSTR_SCAN_ALT = 5,   // alternate-location scan
    MC_INSTR_PROGRAM_1P = 6, // one-plane program
    MC_INSTR_PROGRAM_2P = 7, // two-plane program
    MC_INSTR_RESET = 8,
    MC_INSTR_IDENTIFY = 9,
    MC_INSTR_DIEID = 10,
};

// Image families, in slot order: family f owns slots 4f (run-time image),
// 4f + 1 (run-time remap), 4f + 2 (init image) and 4f + 3 (init remap).
enum mc_family {
    MCF_PARDIX_MICRON_1TB,
    MCF_PARDIX_INTEL,
    MCF_PARDIX_NUMONYX_GW3F2,
    MCF_PARDIX_SAMSUNGK_K9F8G,
    MCF_PARDIX_MICRON_MLC_2TB,
    MCF_PARDIX_INTEL_MLC_2TB,
    MCF_PARDIX_MICRON_512,
    MCF_VESK_INTEL_MLC,
    MCF_VESK_INTEL_MLC_BCH24,
    MCF_VESK_INTEL_MLC_SCRAM_DISABLE,
    MCF_INTEL_MLC_20NM,
    MCF_INTEL_MLC_20NM_BCH16,
    MCF_INTEL_MLC_20NM_BCH32,
    MCF_SAMSUNG_MLC_21NM,
    MCF_TOSHIBA_MLC_21NM,
    MCF_VESK_INTEL_MLC_BCH32,
    MCF_MICRON_MLC_20NM_BCH32,
    MCF_MICRON_MLC_20NM_BCH22, // second generation only
};

enum { MC_PHASE_RT, MC_PHASE_INIT };

namespace mc_build
{
constexpr size_t IMEM_MAIN_LEN = UCODE_HDR_LEN + 4 * IMEM_WORDS;
constexpr size_t IMEM_REMAP_LEN = UCODE_HDR_LEN + 8 * IMEM_MAX_INSTRUCTIONS;
constexpr u32 INSTR_LEN = 12; // words per instruction program

template <size_t N> constexpr void put32(std::array<u8, N> &b, size_t at, u32 v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (u8)(v >> (8 * i));
}

template <size_t N> constexpr void put64(std::array<u8, N> &b, size_t at, u64 v)
{
    put32(b, at, (u32)v);
    put32(b, at + 4, (u32)(v >> 32));
}

template <size_t N>
constexpr void header(std::array<u8, N> &b, u32 kind, u32 version, s32 count, const char *prefix,
                      const char *name)
{
    put32(b, 0, kind);
    put32(b, 4, version);
    put32(b, 8, (u32)count);
    size_t at = 12;
    for (const char *p : {prefix, name})
        for (int i = 0; p[i] && at < 12 + UCODE_NAME_LEN - 1; i++)
            b[at++] = (u8)p[i];
}

// Offset of logical instruction i in the program of family f and phase p:
// twelve words per instruction, the programs of neighbouring families
// shifted against each other.
constexpr u32 offset(int f, int p, int i)
{
    return 4 + INSTR_LEN * i + ((f + 2 * p) & 3);
}

constexpr u32 version(int f, int p)
{
    return (p == MC_PHASE_INIT ? 2000 : 3000) + f;
}

// Every word carries its family and phase, so no two programs are equal.
constexpr std::array<u8, IMEM_MAIN_LEN> imem_main(int f, int p, const char *name)
{
    std::array<u8, IMEM_MAIN_LEN> b{};
    header(b, UCODE_KIND_IMEM, version(f, p), IMEM_WORDS, p == MC_PHASE_INIT ? "init " : "rt ",
           name);
    const u32 tag = ((u32)f << 12) | ((u32)p << 11);
    for (u32 w = 0; w < IMEM_WORDS; w++)
        put32(b, UCODE_HDR_LEN + 4 * w, 0x0F000000 | tag | w); // no operation
    for (int i = 0; i < IMEM_MAX_INSTRUCTIONS; i++) {
        u32 at = offset(f, p, i);
        put32(b, UCODE_HDR_LEN + 4 * at, 0xE0000000 | ((u32)i << 20) | tag | INSTR_LEN);
        for (u32 k = 1; k < INSTR_LEN; k++)
            put32(b, UCODE_HDR_LEN + 4 * (at + k), 0x10000000 | ((u32)i << 20) | tag | k);
    }
    return b;
}

constexpr std::array<u8, IMEM_REMAP_LEN> imem_remap(int f, int p, const char *name)
{
    std::array<u8, IMEM_REMAP_LEN> b{};
    header(b, UCODE_KIND_IMEM, version(f, p), IMEM_MAX_INSTRUCTIONS,
           p == MC_PHASE_INIT ? "init remap " : "rt remap ", name);
    for (int i = 0; i < IMEM_MAX_INSTRUCTIONS; i++) {
        put32(b, UCODE_HDR_LEN + 8 * i, (u32)i);
        put32(b, UCODE_HDR_LEN + 8 * i + 4, offset(f, p, i));
    }
    return b;
}

template <size_t N> constexpr std::array<u8, N> gw_image(u32 version, const char *name)
{
    constexpr s32 count = (s32)((N - UCODE_GW_ENTRIES_OFF) / 16);
    static_assert((N - UCODE_GW_ENTRIES_OFF) % 16 == 0);
    std::array<u8, N> b{};
    header(b, UCODE_KIND_GW, version, count, "gw ", name);
    for (s32 k = 0; k < count; k++) {
        put64(b, UCODE_GW_ENTRIES_OFF + 16 * k, 0x3000 + 8 * (u64)k);
        put64(b, UCODE_GW_ENTRIES_OFF + 16 * k + 8, ((u64)version << 32) | (u64)k);
    }
    return b;
}
} // namespace mc_build

#define MC_IMEM_GROUP(FAM, NAME)                                                                   \
    inline constexpr auto RT_##FAM##_ucode = mc_build::imem_main(MCF_##FAM, MC_PHASE_RT, NAME);    \
    inline constexpr auto RT_REMAP_##FAM##_ucode =                                                 \
        mc_build::imem_remap(MCF_##FAM, MC_PHASE_RT, NAME);                                        \
    inline constexpr auto INIT_##FAM##_ucode =                                                     \
        mc_build::imem_main(MCF_##FAM, MC_PHASE_INIT, NAME);                                       \
    inline constexpr auto INIT_REMAP_##FAM##_ucode =                                               \
        mc_build::imem_remap(MCF_##FAM, MC_PHASE_INIT, NAME);

MC_IMEM_GROUP(PARDIX_MICRON_1TB, "pardix micron 1tb")
MC_IMEM_GROUP(PARDIX_INTEL, "pardix intel")
MC_IMEM_GROUP(PARDIX_NUMONYX_GW3F2, "pardix numonyx gw3f2")
MC_IMEM_GROUP(PARDIX_SAMSUNGK_K9F8G, "pardix samsungk k9f8g")
MC_IMEM_GROUP(PARDIX_MICRON_MLC_2TB, "pardix micron mlc 2tb")
MC_IMEM_GROUP(PARDIX_INTEL_MLC_2TB, "pardix intel mlc 2tb")
MC_IMEM_GROUP(PARDIX_MICRON_512, "pardix micron 512")
MC_IMEM_GROUP(VESK_INTEL_MLC, "vesk intel mlc")
MC_IMEM_GROUP(VESK_INTEL_MLC_BCH24, "vesk intel mlc bch24")
MC_IMEM_GROUP(VESK_INTEL_MLC_SCRAM_DISABLE, "vesk intel mlc scram disable")
MC_IMEM_GROUP(INTEL_MLC_20NM, "intel mlc 20nm")
MC_IMEM_GROUP(INTEL_MLC_20NM_BCH16, "intel mlc 20nm bch16")
MC_IMEM_GROUP(INTEL_MLC_20NM_BCH32, "intel mlc 20nm bch32")
MC_IMEM_GROUP(SAMSUNG_MLC_21NM, "samsung mlc 21nm")
MC_IMEM_GROUP(TOSHIBA_MLC_21NM, "toshiba mlc 21nm")
MC_IMEM_GROUP(VESK_INTEL_MLC_BCH32, "vesk intel mlc bch32")
MC_IMEM_GROUP(MICRON_MLC_20NM_BCH32, "micron mlc 20nm bch32")
MC_IMEM_GROUP(MICRON_MLC_20NM_BCH22, "micron mlc 20nm bch22")
#undef MC_IMEM_GROUP

// The 68 slots of the instruction-memory table.
inline constexpr const u8 *mc_imem_images[IMEM_UCODE_SLOTS] = {
#define MC_SLOTS(FAM)                                                                              \
    RT_##FAM##_ucode.data(), RT_REMAP_##FAM##_ucode.data(), INIT_##FAM##_ucode.data(),             \
        INIT_REMAP_##FAM##_ucode.data()
    MC_SLOTS(PARDIX_MICRON_1TB),     MC_SLOTS(PARDIX_INTEL),
    MC_SLOTS(PARDIX_NUMONYX_GW3F2),  MC_SLOTS(PARDIX_SAMSUNGK_K9F8G),
    MC_SLOTS(PARDIX_MICRON_MLC_2TB), MC_SLOTS(PARDIX_INTEL_MLC_2TB),
    MC_SLOTS(PARDIX_MICRON_512),     MC_SLOTS(VESK_INTEL_MLC),
    MC_SLOTS(VESK_INTEL_MLC_BCH24),  MC_SLOTS(VESK_INTEL_MLC_SCRAM_DISABLE),
    MC_SLOTS(INTEL_MLC_20NM),        MC_SLOTS(INTEL_MLC_20NM_BCH16),
    MC_SLOTS(INTEL_MLC_20NM_BCH32),  MC_SLOTS(SAMSUNG_MLC_21NM),
    MC_SLOTS(TOSHIBA_MLC_21NM),      MC_SLOTS(VESK_INTEL_MLC_BCH32),
    MC_SLOTS(MICRON_MLC_20NM_BCH32),
};

// The second generation's 72 slots: the same 68, then its own family.
inline constexpr auto mc_imem_images_gen2 = [] {
    std::array<const u8 *, IMEM_UCODE_SLOTS_GEN2> a{};
    for (int i = 0; i < IMEM_UCODE_SLOTS; i++)
        a[i] = mc_imem_images[i];
    const u8 *own[] = {MC_SLOTS(MICRON_MLC_20NM_BCH22)};
    for (int i = 0; i < 4; i++)
        a[IMEM_UCODE_SLOTS + i] = own[i];
    return a;
}();
#undef MC_SLOTS

// Gateway register images.
inline constexpr auto GW_OSPF_16134_ucode = mc_build::gw_image<224>(16134, "ospf");
inline constexpr auto GW_OSPF_21537_ucode = mc_build::gw_image<240>(21537, "ospf");
inline constexpr auto GW_VELTOF_19155_ucode = mc_build::gw_image<224>(19155, "veltof");
inline constexpr auto GW_VELTOF_21011_ucode = mc_build::gw_image<224>(21011, "veltof");
inline constexpr auto GW_VELTOF_21328_ucode = mc_build::gw_image<240>(21328, "veltof");
inline constexpr auto GW_ZIDIZEV_37923_ucode = mc_build::gw_image<256>(37923, "zidizev");

struct mc_gw_row {
    const u8 *image;
    u32 version;
    u32 length;
    const char *family;
};

inline constexpr mc_gw_row mc_gw_images[GW_UCODE_ROWS] = {
    {GW_OSPF_16134_ucode.data(), 16134, GW_OSPF_16134_ucode.size(), "ospf"},
    {GW_OSPF_21537_ucode.data(), 21537, GW_OSPF_21537_ucode.size(), "ospf"},
    {GW_VELTOF_19155_ucode.data(), 19155, GW_VELTOF_19155_ucode.size(), "veltof"},
    {GW_VELTOF_21011_ucode.data(), 21011, GW_VELTOF_21011_ucode.size(), "veltof"},
    {GW_VELTOF_21328_ucode.data(), 21328, GW_VELTOF_21328_ucode.size(), "veltof"},
    {GW_ZIDIZEV_37923_ucode.data(), 37923, GW_ZIDIZEV_37923_ucode.size(), "zidizev"},
};

// ---- reading the images

constexpr u32 mc_le32(const u8 *p)
{
    return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

constexpr u64 mc_le64(const u8 *p)
{
    return (u64)mc_le32(p) | ((u64)mc_le32(p + 4) << 32);
}

constexpr s32 mc_count(const u8 *image)
{
    return (s32)mc_le32(image + 8);
}
constexpr u32 mc_version(const u8 *image)
{
    return mc_le32(image + 4);
}

// Word w of an IMEM main image.
constexpr u32 mc_imem_word(const u8 *image, int w)
{
    return mc_le32(image + UCODE_HDR_LEN + 4 * w);
}

// The logical instruction that a remap image places at `offset`, or -1.
constexpr int mc_remap_instr(const u8 *remap, u32 offset)
{
    for (s32 k = 0; k < mc_count(remap); k++)
        if (mc_le32(remap + UCODE_HDR_LEN + 8 * k + 4) == offset)
            return (int)mc_le32(remap + UCODE_HDR_LEN + 8 * k);
    return -1;
}

constexpr bool mc_slot_is_remap(int slot)
{
    return slot & 1;
}

} // namespace ncx_hw
