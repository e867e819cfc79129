// A third-generation card as the host gets it from the factory: its
// controller personality attached and its NOR formatted (a new image) or
// found again (an existing one). Test fixtures that want a bare card use
// gen3_card::create alone.
#pragma once

#include <memory>
#include <string>

#include "card/gen3.h"

namespace ncxcard {
std::unique_ptr<gen3_card> gen3_assemble(const gen3_config &cfg, std::string *why);
} // namespace ncxcard
