/*
 * Builds eight lookup tables for a bit-reflected CRC-16 with polynomial 0xA001.
 */
#include "dpp_utils.h"

namespace NCX_NS
{

u16 crc16Table[8][256];

void dpp_utils_init(void)
{
    for (unsigned i = 0; i < 256; i++) {
        u16 crc = (u16)i;
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (u16)((crc >> 1) ^ 0xA001) : (u16)(crc >> 1);
        crc16Table[0][i] = crc;
    }
    // Table k extends table k-1 by one zero byte, so table 0 must be complete first.
    for (unsigned k = 1; k < 8; k++)
        for (unsigned i = 0; i < 256; i++) {
            u16 prev = crc16Table[k - 1][i];
            crc16Table[k][i] = (u16)((prev >> 8) ^ crc16Table[0][prev & 0xFF]);
        }
}

} // namespace NCX_NS
