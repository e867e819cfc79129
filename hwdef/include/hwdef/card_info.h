// The card information table: what is known about the NAND part behind each
// daughter-board id (DBID). Constant data shared by the driver (which looks
// rows up and derives the board predicates) and the card models (which
// answer the identification commands from the same rows).
#pragma once

#include <array>
#include <utility>

#include "plat/types.h"

namespace ncx_hw
{

#define CARD_INFO_ROWS 22
#define CARD_INFO_DEFAULT_DBID 0xFF000000u
#define CARD_INFO_PART_NAME_LEN 64
#define CARD_INFO_RETRY_WORDS 16
#define CARD_INFO_NO_IMEM (-1)
#define CARD_INFO_ROWS_GEN2 20
#define ECC_LEVELS 5

// Family letters the geometry step passes to the lookup (never compared).
#define CARD_FAMILY_PARDIX 'p'  // device id 0x31
#define CARD_FAMILY_CURRENT 'w' // device ids 0x40 to 0x43 and 0x50
#define CARD_FAMILY_V1 'l'      // any other device id

// Slots of `imem_slots`.
enum { IMEM_SLOT_RT, IMEM_SLOT_RT_REMAP, IMEM_SLOT_INIT, IMEM_SLOT_INIT_REMAP, IMEM_SLOTS };

struct card_info_entry {
    u32 dbid;
    char family;
    u8 maker_code;
    u8 device_code;
    char part_name[CARD_INFO_PART_NAME_LEN];
    u16 channels_per_slice;
    u16 subchannels_per_channel;
    u16 ecc_bits;
    u32 page_size;
    u64 die_size;
    u32 timing_word1; // controller register 520
    u32 timing_word2; // controller register 521
    u32 plane_size_exp;
    u32 page_size_base;
    u32 eb_exp;
    u8 planes; // a power of two
    u32 dieid_len;
    u32 slices_per_db;
    u32 decker_type;
    u32 pe_endurance;
    u32 read_disturb;
    u32 bch_threshold;
    s32 imem_slots[IMEM_SLOTS];
    u32 param_code; // 1, 2 older parts; 4 v2; 5 v2 web
    u32 stagger_base;
    u32 nand_config;
    u32 dieid_copies;
    u8 retry_level;
    u8 retry_byte;
    u32 param_a, param_b, param_c;
    u32 web_config;
    u32 read_retry1[CARD_INFO_RETRY_WORDS];
    u32 read_retry2[CARD_INFO_RETRY_WORDS];
    // Second generation: the IMEM slots {RT, RT_REMAP, INIT, INIT_REMAP} of
    // each ECC level (-1: the level is not offered), the P/E endurance of
    // each level (0: not offered) and the power figures (read, write, erase).
    s32 ecc_slots[ECC_LEVELS][IMEM_SLOTS];
    u32 endurance[ECC_LEVELS];
    u32 read_power, write_power, erase_power;
};

// The ECC configurations of the second generation, by level. The codeword
// is 512 bytes plus the parity bytes.
struct ecc_level_entry {
    u32 level;
    u32 ecc_bits;
    u32 reserve_flag; // one sector of each 8 KiB of page holds no data
    u32 parity_bytes;
    u32 bch_threshold;
    u32 sixth;
    const char *name;
};

inline constexpr ecc_level_entry ecc_levels[ECC_LEVELS] = {
    {0, 13, 0, 13, 6, 1, "ecc8"},   {1, 26, 0, 26, 13, 4, "ecc16"}, {2, 36, 0, 36, 22, 8, "ecc22"},
    {3, 39, 1, 40, 21, 4, "ecc24"}, {4, 52, 1, 52, 26, 8, "ecc32"},
};

// Data sectors of a page at an ECC level.
constexpr u32 ecc_data_sectors(const card_info_entry *row, const ecc_level_entry *e)
{
    const u32 per_8k = row->page_size / 8192;
    return row->page_size / 512 - e->reserve_flag * (per_8k > 1 ? per_8k : 1);
}

namespace card_info_rows
{
constexpr u64 GiB = 1ull << 30;
constexpr u32 T1 = 0x10357035, T2 = 0x1037;

// The columns every row spells out; tuning and retry tables are added per row.
constexpr card_info_entry row(u32 dbid, char fam, u8 maker, u8 dev, const char *name, u16 ecc,
                              u32 page, u64 die, u32 pse, u32 psb, u32 ebe, u8 planes,
                              u32 dieid_len, u32 copies, u32 spdb, u32 decker, u32 pe, u32 rd,
                              u32 bch, s32 i0, s32 i1, s32 i2, s32 i3)
{
    card_info_entry e{};
    e.dbid = dbid;
    e.family = fam;
    e.maker_code = maker;
    e.device_code = dev;
    for (int i = 0; i < CARD_INFO_PART_NAME_LEN - 1 && name[i]; i++)
        e.part_name[i] = name[i];
    e.channels_per_slice = 4;
    e.subchannels_per_channel = 4;
    e.ecc_bits = ecc;
    e.page_size = page;
    e.die_size = die;
    e.timing_word1 = T1;
    e.timing_word2 = T2;
    e.plane_size_exp = pse;
    e.page_size_base = psb;
    e.eb_exp = ebe;
    e.planes = planes;
    e.dieid_len = dieid_len;
    e.dieid_copies = copies;
    e.slices_per_db = spdb;
    e.decker_type = decker;
    e.pe_endurance = pe;
    e.read_disturb = rd;
    e.bch_threshold = bch;
    e.imem_slots[0] = i0;
    e.imem_slots[1] = i1;
    e.imem_slots[2] = i2;
    e.imem_slots[3] = i3;
    return e;
}

constexpr card_info_entry tune(card_info_entry e, u32 code, u32 stagger, u32 cfg, u8 level, u8 byte,
                               u32 a, u32 b, u32 c, u32 web)
{
    e.param_code = code;
    e.stagger_base = stagger;
    e.nand_config = cfg;
    e.retry_level = level;
    e.retry_byte = byte;
    e.param_a = a;
    e.param_b = b;
    e.param_c = c;
    e.web_config = web;
    return e;
}

// Table 1 words from `first` on, in order.
template <size_t N>
constexpr card_info_entry retry1(card_info_entry e, unsigned first, const u32 (&w)[N])
{
    for (size_t i = 0; i < N; i++)
        e.read_retry1[first + i] = w[i];
    return e;
}

constexpr u32 rr_20nm[] = {0xFAF8FAF8, 0x04000605, 0x06000C0A, 0x0800180F, 0x0A000614, 0x0C000C1E,
                           0xF600F60F, 0xF0F6F0F1, 0xE8E7E8EC, 0x2DDDE2E7, 0xDCF0DC0A, 0x00000014};
constexpr u32 rr_20nm_qdp[] = {0xFAF8FAF8, 0x04000605, 0x00600C0A, 0x0800180F,
                               0x0A000614, 0x0C000C1E, 0xF600F60F, 0xF0F6F0F1,
                               0xE8E7E8EC, 0x2DDDE2E7, 0xDCF0DC0A, 0x00000014};
constexpr u32 rr_samsung[] = {0x050A0000, 0x2800ECD8, 0xEDF5EDE6, 0x0A0F0500, 0x0F0AFBEC,
                              0xE8EFE8DC, 0xF1FBFEF0, 0x0A00FBEC, 0xD0E2D0C2, 0x140FFBEC,
                              0xE8FBE8DC, 0x1E14FBEC, 0xFBFFFBF8, 0x070C0200, 0x070C0200};
constexpr u32 rr_toshiba[] = {0x02020202, 0x7A7A7A7A, 0x06060606, 0x76767676, 0x72727272};
constexpr u32 rr_micron[] = {1, 2, 3, 4, 5, 6, 7};

// Rows 15 and 18: table 2 words 7 and 8 are 1.
constexpr card_info_entry intel20(card_info_entry e, const u32 (&t1)[12])
{
    e = retry1(e, 1, t1);
    e.read_retry2[7] = 1;
    e.read_retry2[8] = 1;
    return e;
}

constexpr card_info_entry samsung(card_info_entry e)
{
    e = retry1(e, 1, rr_samsung);
    e.read_retry2[15] = 0x070C0200;
    return e;
}

constexpr card_info_entry unknown_row()
{
    card_info_entry e = row(0x00000000, CARD_FAMILY_PARDIX, 0x20, 0xD5, "unknown", 8, 4096, 4 * GiB,
                            26, 1024, 16, 1, 0, 1, 0, 0, 0, 0, 0, -1, -1, -1, -1);
    e.subchannels_per_channel = 1;
    return tune(e, 0, 0, 0x00, 0, 0, 0, 0, 0, 0);
}

constexpr char P = CARD_FAMILY_PARDIX, W = CARD_FAMILY_CURRENT;

// Columns of row(): DBID, family, maker, device, part name, ECC bits, page size, die size,
// plane-size exponent, page-size base, erase-block exponent, planes, die-id bytes, die-id copies,
// slices per daughter board, decker, P/E, read disturb, BCH threshold, IMEM slots. tune():
// parameter code, stagger base, NAND config word, retry level, retry byte, parameters A, B, C,
// web config word.
inline constexpr card_info_entry table[CARD_INFO_ROWS] = {
    tune(row(0xFF000000, P, 0x20, 0xD3, "numonyx-gw3f2", 8, 4096, 1 * GiB, 26, 1024, 16, 4, 16, 1,
             2, 1, 200000, 100000, 6, 8, 9, 10, 11),
         1, 15, 0x45, 0, 0, 0, 0, 0, 0),
    tune(row(0x40000000, P, 0xEC, 0xD5, "samsungk-k9f8g", 8, 4096, 2 * GiB, 23, 1024, 16, 4, 32, 8,
             1, 2, 200000, 100000, 6, 12, 13, 14, 15),
         1, 15, 0x45, 0, 0, 0, 0, 0, 0),
    tune(row(0xF0000000, P, 0x20, 0xD3, "numonyx-gw3f2", 8, 4096, 1 * GiB, 26, 1024, 16, 4, 0, 0, 2,
             1, 200000, 100000, 6, 8, 9, 10, 11),
         1, 15, 0x45, 0, 0, 0, 0, 0, 0),
    tune(row(0x81000000, P, 0x2C, 0x68, "micron-slc-64", 16, 4096, 4 * GiB, 30, 1024, 17, 4, 32, 8,
             1, 2, 150000, 100000, 13, 0, 1, 2, 3),
         1, 15, 0x55, 0, 0, 0, 0, 0, 0),
    tune(row(0x80000000, P, 0x2C, 0x68, "micron-slc-32", 16, 4096, 2 * GiB, 29, 1024, 17, 4, 32, 8,
             1, 2, 150000, 100000, 13, 24, 25, 26, 27),
         1, 14, 0xF7, 0, 0, 0, 0, 0, 0),
    tune(row(0x20000000, P, 0x89, 0x48, "intel", 16, 4096, 2 * GiB, 27, 1024, 17, 4, 32, 8, 1, 2,
             200000, 100000, 13, 4, 5, 6, 7),
         1, 15, 0x55, 0, 0, 0, 0, 0, 0),
    tune(row(0x89000000, P, 0x2C, 0xA8, "micron-mlc-2tb", 16, 8192, 8 * GiB, 29, 1024, 21, 4, 32, 8,
             1, 2, 7000, 10000, 13, 16, 17, 18, 19),
         2, 14, 0xF7, 0, 0, 0, 0, 0, 0),
    tune(row(0x21000000, P, 0x89, 0x88, "intel-mlc-2tb", 16, 8192, 8 * GiB, 29, 1024, 21, 4, 32, 8,
             1, 2, 9000, 10000, 13, 20, 21, 22, 23),
         2, 14, 0x51, 0, 0, 0, 0, 0, 0),
    unknown_row(),
    tune(row(0x01000000, W, 0x89, 0x88, "intel-mlc-v2", 32, 8192, 8 * GiB, 29, 1024, 21, 4, 32, 8,
             1, 2, 15000, 10000, 21, 32, 33, 34, 35),
         4, 14, 0x41, 0, 0, 54, 71, 45, 0),
    tune(row(0x02000000, W, 0x89, 0xA8, "intel-mlc-odp-v2", 32, 8192, 16 * GiB, 29, 1024, 21, 4, 32,
             8, 1, 2, 12500, 10000, 21, 32, 33, 34, 35),
         4, 14, 0x41, 0, 0, 59, 76, 50, 0),
    tune(row(0x0A000000, W, 0x2C, 0xA8, "micron-emlc-odp-v2", 24, 8192, 16 * GiB, 29, 1024, 21, 4,
             32, 8, 1, 1, 12500, 10000, 21, 32, 33, 34, 35),
         4, 14, 0x41, 0, 0, 61, 77, 47, 0),
    tune(row(0x09000000, W, 0x2C, 0x88, "micron-emlc-qdp-v2", 24, 8192, 8 * GiB, 29, 1024, 21, 4,
             32, 8, 1, 1, 15000, 10000, 21, 32, 33, 34, 35),
         4, 14, 0x41, 0, 0, 61, 77, 47, 0),
    tune(row(0x08000000, W, 0x2C, 0xA8, "micron-mlc-plus-odp-v2", 24, 8192, 16 * GiB, 29, 1024, 21,
             4, 32, 8, 1, 1, 12500, 10000, 21, 32, 33, 34, 35),
         4, 14, 0x41, 0, 0, 61, 78, 51, 0),
    tune(row(0x0B000000, W, 0x2C, 0x88, "micron-mlc-plus-qdp-v2", 24, 8192, 8 * GiB, 29, 1024, 21,
             4, 32, 8, 1, 1, 15000, 10000, 21, 32, 33, 34, 35),
         4, 14, 0x41, 0, 0, 61, 77, 47, 0),
    intel20(tune(row(0x04000000, W, 0x89, 0xA4, "intel-mlc-20nm", 32, 16384, 32 * GiB, 29, 16384,
                     20, 4, 32, 8, 1, 2, 12500, 10000, 32, 48, 49, 42, 43),
                 5, 14, 0x41, 7, 8, 54, 71, 45, 0x50000),
            rr_20nm),
    samsung(tune(row(0x06000000, W, 0xEC, 0x1A, "samsung_21nm_v2_mlc_odp", 32, 8192, 16 * GiB, 29,
                     2048, 17, 4, 32, 8, 1, 2, 12500, 10000, 32, 52, 53, 54, 55),
                 5, 14, 0x41, 7, 8, 54, 71, 45, 0x40000)),
    retry1(tune(row(0x07000000, W, 0x98, 0x3A, "toshiba_21nm_v2_mlc_odp", 32, 8192, 16 * GiB, 29,
                    2048, 21, 4, 32, 8, 1, 2, 12500, 10000, 32, 56, 57, 58, 59),
                5, 14, 0x41, 7, 8, 54, 71, 45, 0x50000),
           1, rr_toshiba),
    intel20(tune(row(0x05000000, W, 0x89, 0x84, "intel-mlc-20nm-qdp", 32, 16384, 16 * GiB, 29,
                     16384, 20, 4, 32, 8, 1, 2, 12500, 10000, 32, 48, 49, 42, 43),
                 5, 14, 0x41, 7, 8, 54, 71, 45, 0x50000),
            rr_20nm_qdp),
    retry1(tune(row(0x0C000000, W, 0x2C, 0xA4, "micron-mlc-20nm-odp", 32, 16384, 32 * GiB, 29,
                    16384, 20, 4, 32, 8, 1, 2, 12500, 10000, 32, 64, 65, 66, 67),
                5, 14, 0x41, 7, 8, 3, 2, 1, 0x50000),
           0, rr_micron),
    retry1(tune(row(0x11000000, W, 0x2C, 0xA4, "Micron-mlc-e20nm", 32, 16384, 32 * GiB, 29, 16384,
                    20, 4, 32, 8, 1, 2, 12500, 10000, 32, 64, 65, 66, 67),
                5, 14, 0x41, 7, 8, 2, 1, 1, 0x50000),
           0, rr_micron),
    retry1(tune(row(0x10000000, W, 0x2C, 0x84, "Micron-mlc-chop-20nm-odp", 32, 16384, 16 * GiB, 29,
                    16384, 20, 4, 32, 8, 1, 2, 12500, 10000, 32, 64, 65, 66, 67),
                5, 14, 0x41, 7, 8, 2, 1, 1, 0x50000),
           0, rr_micron),
};

// ---- the second generation's rows: the third generation's row of the same
// DBID with its ECC levels (slot quadruple and endurance per level).

// Slot quadruple of image family f.
constexpr void slots(card_info_entry &e, int level, s32 f)
{
    for (int k = 0; k < IMEM_SLOTS; k++)
        e.ecc_slots[level][k] = f < 0 ? -1 : 4 * f + k;
}

// Family numbers (hwdef/mc_tables.h order).
enum : s32 {
    F_NONE = -1,
    F_MICRON_1TB = 0,
    F_INTEL = 1,
    F_NUMONYX = 2,
    F_SAMSUNGK = 3,
    F_MICRON_2TB = 4,
    F_INTEL_2TB = 5,
    F_MICRON_512 = 6,
    F_VESK = 7,
    F_VESK_BCH24 = 8,
    F_INTEL20 = 10,
    F_INTEL20_BCH32 = 12,
    F_SAMSUNG21 = 13,
    F_TOSHIBA21 = 14,
    F_VESK_BCH32 = 15,
    F_MICRON20_BCH32 = 16,
    F_MICRON20_BCH22 = 17,
};

struct gen2_levels {
    u32 dbid;
    s32 family[ECC_LEVELS];
    u32 endurance[ECC_LEVELS];
    u32 power[3];
};

constexpr card_info_entry gen2_row(const gen2_levels &g)
{
    card_info_entry e = table[0];
    for (const card_info_entry &r : table)
        if (r.dbid == g.dbid) e = r;
    for (int l = 0; l < ECC_LEVELS; l++) {
        slots(e, l, g.family[l]);
        e.endurance[l] = g.endurance[l];
    }
    e.read_power = g.power[0];
    e.write_power = g.power[1];
    e.erase_power = g.power[2];
    // The second generation's 0xF0 boards carry one 16-byte die id.
    if (e.dbid == 0xF0000000) {
        e.dieid_len = 16;
        e.dieid_copies = 1;
    }
    return e;
}

constexpr s32 N = F_NONE;
inline constexpr gen2_levels gen2_levels_table[CARD_INFO_ROWS_GEN2] = {
    {0xFF000000, {F_NUMONYX, N, N, N, N}, {200000, 0, 0, 0, 0}, {}},
    {0xF0000000, {F_NUMONYX, N, N, N, N}, {200000, 0, 0, 0, 0}, {}},
    {0x40000000, {F_SAMSUNGK, N, N, N, N}, {200000, 0, 0, 0, 0}, {}},
    {0x81000000, {N, F_MICRON_1TB, N, N, N}, {0, 150000, 0, 0, 0}, {}},
    {0x80000000, {N, F_MICRON_512, N, N, N}, {0, 150000, 0, 0, 0}, {}},
    {0x20000000, {N, F_INTEL, N, N, N}, {0, 200000, 0, 0, 0}, {}},
    {0x89000000, {N, F_MICRON_2TB, N, N, N}, {0, 7000, 0, 0, 0}, {}},
    {0x21000000, {N, F_INTEL_2TB, N, N, N}, {0, 9000, 0, 0, 0}, {}},
    {0x00000000, {N, N, N, N, N}, {}, {}},
    {0x01000000,
     {N, F_VESK, N, F_VESK_BCH24, F_VESK_BCH32},
     {0, 15000, 0, 15000, 15000},
     {54, 71, 45}},
    {0x02000000,
     {N, F_VESK, N, F_VESK_BCH24, F_VESK_BCH32},
     {0, 12500, 0, 12500, 12500},
     {59, 76, 50}},
    {0x0A000000,
     {N, F_VESK, N, F_VESK_BCH24, F_VESK_BCH32},
     {0, 12500, 0, 12500, 12500},
     {61, 77, 47}},
    {0x09000000,
     {N, F_VESK, N, F_VESK_BCH24, F_VESK_BCH32},
     {0, 15000, 0, 15000, 15000},
     {61, 77, 47}},
    {0x08000000,
     {N, F_VESK, N, F_VESK_BCH24, F_VESK_BCH32},
     {0, 12500, 0, 12500, 12500},
     {61, 78, 51}},
    {0x0B000000,
     {N, F_VESK, N, F_VESK_BCH24, F_VESK_BCH32},
     {0, 15000, 0, 15000, 15000},
     {61, 77, 47}},
    {0x04000000, {N, N, F_INTEL20, N, F_INTEL20_BCH32}, {0, 0, 6000, 0, 10000}, {64, 87, 73}},
    {0x06000000, {N, N, N, N, F_SAMSUNG21}, {0, 0, 0, 0, 10000}, {54, 71, 45}},
    {0x07000000, {N, N, N, N, F_TOSHIBA21}, {0, 0, 0, 0, 10000}, {54, 71, 45}},
    {0x05000000, {N, N, F_INTEL20, N, F_INTEL20_BCH32}, {0, 0, 6000, 0, 10000}, {64, 87, 73}},
    {0x0C000000,
     {N, N, F_MICRON20_BCH22, N, F_MICRON20_BCH32},
     {0, 0, 6000, 0, 10000},
     {64, 87, 73}},
};

template <size_t... I> constexpr auto gen2_table(std::index_sequence<I...>)
{
    return std::array<card_info_entry, sizeof...(I)>{gen2_row(gen2_levels_table[I])...};
}

inline constexpr auto table_gen2 = gen2_table(std::make_index_sequence<CARD_INFO_ROWS_GEN2>{});

} // namespace card_info_rows

// Row 0 is the default row; rows 1 to 21 are searched by DBID.
inline constexpr auto &cardinfo = card_info_rows::table;
// The second generation's 20 rows, in its order; row 0 the default.
inline constexpr auto &cardinfo_gen2 = card_info_rows::table_gen2;

} // namespace ncx_hw
