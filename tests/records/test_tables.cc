// CRC-32 and the card information table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "card_info.h"
#include "tsr_crc32.h"

using namespace ncxv3;

namespace
{
// Bit by bit, as the polynomial says.
u32 crc_ref(u32 crc, const u8 *p, size_t len)
{
    // No inversion is done on entry or exit, so the value returned is the raw register. That lets
    // a result be passed back in as `crc` to continue over more data, which is how the two-piece
    // check below uses the real function.
    while (len--) {
        crc ^= *p++;
        // Low bit first: the bit about to be shifted out decides whether the polynomial is mixed
        // in.
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
    }
    return crc;
}
} // namespace

TEST(Crc32, KnownValues)
{
    EXPECT_EQ(tsr_crc32_le(0, "abc", 3), 0xCA6598D0u);
    // The common CRC-32 starts from all ones and complements the result. The function does
    // neither, so the caller has to do both to get the published check value.
    EXPECT_EQ(~tsr_crc32_le(0xFFFFFFFF, "123456789", 9), 0xCBF43926u); // the common CRC-32
    // Zero length hands the seed back unchanged, and a null pointer is then acceptable because
    // nothing is read.
    EXPECT_EQ(tsr_crc32_le(0x12345678, "abc", 0), 0x12345678u);
    EXPECT_EQ(tsr_crc32_le(0x12345678, nullptr, 0), 0x12345678u);
}

// Every alignment and length around the 64-byte and 8-byte steps gives the
// reference result; feeding in two pieces equals one call.
TEST(Crc32, AnyAlignmentAndLength)
{
    // With the buffer on a 64-byte boundary, `off` is also the misalignment. Offsets 0 to 71 cover
    // every position in a 64-byte block and run into the next; the furthest read ends at 71 + 300
    // = 371, inside the buffer.
    alignas(64) u8 buf[512];
    for (size_t i = 0; i < sizeof(buf); i++)
        buf[i] = (u8)(i * 131 + 7);
    for (size_t off = 0; off < 72; off++) {
        for (size_t len : {1, 7, 8, 9, 63, 64, 65, 130, 300}) {
            u32 want = crc_ref(0x5a5a5a5a, buf + off, len);
            ASSERT_EQ(tsr_crc32_le(0x5a5a5a5a, buf + off, len), want) << off << " " << len;
            // A third puts the second piece at another alignment: length 130 splits into 43 and
            // 87. Length 1 splits into 0 and 1, so an empty first piece must pass the seed
            // through.
            size_t cut = len / 3;
            u32 part = tsr_crc32_le(0x5a5a5a5a, buf + off, cut);
            ASSERT_EQ(tsr_crc32_le(part, buf + off + cut, len - cut), want) << off << " " << len;
        }
    }
}

TEST(CardInfo, Lookup)
{
    // The whole id is the key: 0xFF000000 is found but 0xFF000001 is not. Zero is a real key with
    // its own row, so it can't be used to mean "no card".
    struct {
        u32 dbid;
        int row; // -1: none
        const char *name;
    } cases[] = {
        {0xFF000000, 0, "numonyx-gw3f2"},
        {0xF0000000, 2, "numonyx-gw3f2"},
        {0x00000000, 8, "unknown"},
        {0x06000000, 16, "samsung_21nm_v2_mlc_odp"},
        {0x10000000, 21, "Micron-mlc-chop-20nm-odp"},
        {0x03000000, -1, nullptr},
        {0x12000000, -1, nullptr},
        {0xFF000001, -1, nullptr},
    };
    for (auto &c : cases) {
        const card_info_entry *e = get_card_info_table_entry(c.dbid, CARD_FAMILY_CURRENT);
        if (c.row < 0) {
            EXPECT_EQ(e, nullptr) << std::hex << c.dbid;
            continue;
        }
        // The address is compared because the name is not unique: rows 0 and 2 are both
        // "numonyx-gw3f2".
        ASSERT_EQ(e, &cardinfo[c.row]) << std::hex << c.dbid;
        EXPECT_STREQ(e->part_name, c.name);
        EXPECT_EQ(e->dbid, c.dbid);
    }
    // The family letter is not compared.
    EXPECT_EQ(get_card_info_table_entry(0x01000000, 'x'), &cardinfo[9]);
    // Every row but the default one is reachable by its key.
    for (int i = 1; i < CARD_INFO_ROWS; i++)
        EXPECT_EQ(get_card_info_table_entry(cardinfo[i].dbid, 0), &cardinfo[i]) << i;
}

TEST(CardInfo, RowsThatDiffer)
{
    // No die id on row 2; the unknown row has no IMEM images and one subchannel.
    EXPECT_EQ(cardinfo[2].dieid_len, 0u);
    EXPECT_EQ(cardinfo[2].dieid_copies, 0u);
    for (s32 slot : cardinfo[8].imem_slots)
        EXPECT_EQ(slot, CARD_INFO_NO_IMEM);
    EXPECT_EQ(cardinfo[8].subchannels_per_channel, 1);
    // The 64-bit constant is needed, as 4 GiB doesn't fit in 32 bits.
    EXPECT_EQ(cardinfo[8].die_size, 4ull << 30);
    // Row 0: a 16-byte die id in one copy.
    EXPECT_EQ(cardinfo[0].dieid_len, 16u);
    EXPECT_EQ(cardinfo[0].dieid_copies, 1u);
    for (const auto &e : cardinfo) {
        EXPECT_EQ(e.timing_word1, 0x10357035u) << e.part_name;
        EXPECT_EQ(e.timing_word2, 0x1037u) << e.part_name;
    }
    // Web boards carry the retry tables and codes.
    const card_info_entry &r15 = cardinfo[15], &r18 = cardinfo[18];
    EXPECT_EQ(r15.read_retry1[0], 0u);
    EXPECT_EQ(r15.read_retry1[1], 0xFAF8FAF8u);
    EXPECT_EQ(r15.read_retry1[3], 0x06000C0Au);
    EXPECT_EQ(r15.read_retry1[12], 0x00000014u);
    EXPECT_EQ(r15.read_retry1[13], 0u);
    // Rows 15 and 18 are near copies: entry 3 is 0x06000C0A in one and 0x00600C0A in the other,
    // while entry 4 is equal. Copying one row over the other would fail here.
    EXPECT_EQ(r18.read_retry1[3], 0x00600C0Au);
    EXPECT_EQ(r18.read_retry1[4], r15.read_retry1[4]);
    EXPECT_EQ(r15.read_retry2[7], 1u);
    EXPECT_EQ(r18.read_retry2[8], 1u);
    EXPECT_EQ(cardinfo[16].read_retry1[15], 0x070C0200u);
    EXPECT_EQ(cardinfo[16].read_retry2[15], 0x070C0200u);
    EXPECT_EQ(cardinfo[16].web_config, 0x40000u);
    EXPECT_EQ(cardinfo[17].read_retry1[5], 0x72727272u);
    EXPECT_EQ(cardinfo[17].read_retry2[0], 0u);
    EXPECT_EQ(cardinfo[19].read_retry1[0], 1u);
    EXPECT_EQ(cardinfo[19].read_retry1[6], 7u);
    EXPECT_EQ(cardinfo[19].read_retry1[7], 0u);
    EXPECT_EQ(cardinfo[19].param_a, 3u);
    EXPECT_EQ(cardinfo[13].param_b, 78u);
    EXPECT_EQ(cardinfo[15].imem_slots[IMEM_SLOT_INIT], 42);
}

TEST(CardInfo, Predicates)
{
    // In these cases each web id is also v2, and odp and toggle are set only on web ids, never
    // together. 0x06000000 expects odp 0 although its part name in Lookup ends in "odp", so the
    // name can't stand in for the predicate. Ids without a row, such as 0x03000000, answer 0
    // throughout.
    struct {
        u32 dbid;
        int v2, web, odp, toggle;
    } cases[] = {
        {0x01000000, 1, 0, 0, 0}, {0x02000000, 1, 0, 0, 0}, {0x08000000, 1, 0, 0, 0},
        {0x09000000, 1, 0, 0, 0}, {0x0A000000, 1, 0, 0, 0}, {0x0B000000, 1, 0, 0, 0},
        {0x04000000, 1, 1, 1, 0}, {0x05000000, 1, 1, 0, 0}, {0x06000000, 1, 1, 0, 1},
        {0x07000000, 1, 1, 0, 1}, {0x0C000000, 1, 1, 1, 0}, {0x10000000, 1, 1, 1, 0},
        {0x11000000, 1, 1, 1, 0}, {0x00000000, 0, 0, 0, 0}, {0x03000000, 0, 0, 0, 0},
        {0xFF000000, 0, 0, 0, 0}, {0x89000000, 0, 0, 0, 0}, {0x06000001, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(is_v2_dbid(c.dbid), c.v2) << std::hex << c.dbid;
        EXPECT_EQ(is_v2web_dbid(c.dbid), c.web) << std::hex << c.dbid;
        EXPECT_EQ(is_v2web_odp(c.dbid), c.odp) << std::hex << c.dbid;
        EXPECT_EQ(is_v2toggle_dbid(c.dbid), c.toggle) << std::hex << c.dbid;
    }
    // The parameter codes agree with the predicates: 4 for v2, 5 for v2 web.
    for (const auto &e : cardinfo) {
        // Web has to be tested first: 0x04000000 satisfies both predicates, so the other order
        // would expect code 4 from a row that holds 5.
        if (is_v2web_dbid(e.dbid))
            EXPECT_EQ(e.param_code, 5u) << e.part_name;
        else if (is_v2_dbid(e.dbid))
            EXPECT_EQ(e.param_code, 4u) << e.part_name;
        else
            EXPECT_LE(e.param_code, 2u) << e.part_name;
    }
}
