// The two watermark words the controller image leaves in internal registers
// 522 and 523 (address words 0x8280 and 0x82c0) of every slice. Plain
// constants: the card models carry the same image.
#pragma once

#include "plat/types.h"

namespace ncx_hw
{
#define GW_WATERMARK_REG0 522
#define GW_WATERMARK_REG1 523
constexpr u32 gw_watermark0 = 0x4E435857u;
constexpr u32 gw_watermark1 = 0x4D41524Bu;
} // namespace ncx_hw
