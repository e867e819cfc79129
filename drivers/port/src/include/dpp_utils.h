// CRC-16 tables of data-path protection: the reflected CRC-16 (polynomial
// 0xA001) folded eight bytes per step. Users start from 0xFFFF.
#pragma once

#include "plat/kernel.h"

namespace NCX_NS
{

// Table 0 is the byte-wise table; table k gives the table-0 result advanced by
// k further zero bytes.
extern u16 crc16Table[8][256];

void dpp_utils_init(void);

} // namespace NCX_NS
