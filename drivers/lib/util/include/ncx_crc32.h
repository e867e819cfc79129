// CRC-32 of every NOR and flash record of the drivers.
#pragma once

#include "plat/types.h"

namespace ncx
{

// The reflected CRC-32 (polynomial 0xEDB88320) register after feeding `len`
// bytes of `buf` into `crc`. No inversion before or after: the caller picks
// the seed (the driver's records use 0; the common CRC-32 is
// ~tsr_crc32_le(0xFFFFFFFF, ...)). Any alignment; reentrant.
u32 tsr_crc32_le(u32 crc, const void *buf, size_t len);

} // namespace ncx
