// A third-generation card as the host gets it from the factory: its NOR
// formatted (a new image) or found again (an existing one), and every part
// of its controller in the card's parts (gen3.h) with the configuration's
// controller count: the meta-slice ports with their NAND answers (12 slices
// shared by the controllers), the bring-up personality, the I2C monitor,
// the timers, the host interface queues and the legacy queue; then powered
// on. The NAND array and the superbuffer engine are given by their own
// makers (gen3_card::set_nand, set_engine). Test fixtures that want a bare
// card use gen3_card::create alone.
#pragma once

#include <memory>
#include <string>

#include "card/gen3.h"

namespace ncxcard
{

std::unique_ptr<gen3_card> gen3_assemble(const gen3_config &cfg, std::string *why);

// The parts of a card; null when it has none. The same as card.ports(),
// card.queues(), card.bringup().
gen3_ports *gen3_ports_of(gen3_card &card);
gen3_queues *gen3_queues_of(gen3_card &card);
gen3_bringup *gen3_bringup_of(gen3_card &card);

} // namespace ncxcard
