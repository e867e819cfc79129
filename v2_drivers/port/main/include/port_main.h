// Submodule `p` ("ncxport") of the second generation: the port layer's
// start and stop (flash_module_init / flash_module_shutdown, declared in
// ncxv2.h), claiming the five device ids of second-generation cards.
#pragma once

#include <span>

#include "plat/kernel.h"

namespace ncxv2
{

// The device ids `p` claims, in the order it claims them; it releases them
// in the reverse order.
std::span<const u32> port_device_ids(void);

} // namespace ncxv2
