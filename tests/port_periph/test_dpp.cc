// CRC-16 tables of data-path protection.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "dpp_utils.h"

namespace
{
using namespace ncxv3;

// Byte-at-a-time reference for the folded version: the low CRC byte xored with the next data byte
// indexes table 0, and the entry is xored onto the shifted rest. A length of 0 returns the seed
// unchanged.
u16 crc16_bytewise(u16 crc, const u8 *p, size_t len)
{
    while (len--)
        crc = (u16)((crc >> 8) ^ crc16Table[0][(crc ^ *p++) & 0xFF]);
    return crc;
}

// Eight bytes per step: byte j of a block still passes 7 - j further bytes.
u16 crc16_folded(u16 crc, const u8 *p, size_t len)
{
    for (; len >= 8; len -= 8, p += 8) {
        u8 b[8];
        for (int j = 0; j < 8; j++)
            b[j] = p[j];
        // The 16-bit running CRC overlaps just the first two bytes of the block, low byte first.
        // Once it is mixed in there, crc restarts at 0 for the next xor sum.
        b[0] ^= (u8)crc;
        b[1] ^= (u8)(crc >> 8);
        crc = 0;
        for (int j = 0; j < 8; j++)
            crc ^= crc16Table[7 - j][b[j]];
    }
    // Takes the last 0 to 7 bytes; a length of 4101 leaves 5.
    return crc16_bytewise(crc, p, len);
}

TEST(Dpp, TableZeroIsTheReflectedCrc16)
{
    dpp_utils_init();
    EXPECT_EQ(crc16Table[0][0], 0x0000);
    EXPECT_EQ(crc16Table[0][1], 0xC0C1);
    EXPECT_EQ(crc16Table[0][0xFF], 0x4040);
    // CRC-16/MODBUS check value: seed 0xFFFF over "123456789".
    const u8 check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16_bytewise(0xFFFF, check, sizeof(check)), 0x4B37);
}

TEST(Dpp, FoldedTablesGiveTheBytewiseResult)
{
    dpp_utils_init();
    std::mt19937 rng(7);
    std::vector<u8> buf(4096 + 5);
    for (auto &b : buf)
        b = (u8)rng();
    for (size_t len : {8, 16, 512, 4096, 4101})
        EXPECT_EQ(crc16_folded(0xFFFF, buf.data(), len), crc16_bytewise(0xFFFF, buf.data(), len))
            << len;
}
} // namespace
