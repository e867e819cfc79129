// A third-generation card as the host gets it from the factory: its NOR
// formatted (a new image) or found again (an existing one), and every part
// of its controller attached with the configuration's controller count:
// the meta-slice ports with their NAND answers (12 slices shared by the
// controllers), the bring-up personality, the I2C monitor, the timers and
// the host interface queues. The card owns the parts and drops them before
// its register file. Test fixtures that want a bare card use
// gen3_card::create alone.
#pragma once

#include <memory>
#include <string>

#include "card/gen3.h"

namespace ncxcard
{

class gen3_ports;
class gen3_queues;
class gen3_bringup;

std::unique_ptr<gen3_card> gen3_assemble(const gen3_config &cfg, std::string *why);

// The parts of an assembled card; null for a card not assembled here.
gen3_ports *gen3_ports_of(gen3_card &card);
gen3_queues *gen3_queues_of(gen3_card &card);
gen3_bringup *gen3_bringup_of(gen3_card &card);

} // namespace ncxcard
