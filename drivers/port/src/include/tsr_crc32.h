// CRC-32 of every NOR and flash record of the driver: compiled once for all
// modules (ncx_util), named here in the module's namespace.
#pragma once

#include "ncx_crc32.h"

namespace NCX_NS
{
using ncx::tsr_crc32_le;
} // namespace NCX_NS
