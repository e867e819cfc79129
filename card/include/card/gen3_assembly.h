// A third-generation card as the host gets it from the factory: its NOR
// formatted (a new image) or found again (an existing one), and every part
// of its controller in the card's parts (gen3.h) with the configuration's
// controller count: the meta-slice ports with their NAND answers (12 slices
// shared by the controllers), the bring-up personality, the I2C monitor,
// the timers, the host interface queues and the legacy queue, the NAND array
// (files nand.blk and nand.dat in the image folder, or in memory) and the
// superbuffer engine serving it; then powered on. Test fixtures that want a
// bare card use gen3_card::create alone.
//
// A power cut of the NAND array (cut_power_at, cut_power_now) cuts the card:
// the engine stops at once and the card reads all ones; the NAND has power
// again from the card's next power-on (the image keeps what the NAND held).
// A cut that reaches the host (the default) then ends the host through
// host_power_lost (host.h), told where with gen3_cut_text; one for the card
// alone leaves the host running.
#pragma once

#include <memory>
#include <string>

#include "card/gen3.h"
#include "card/gen3_engine.h"

namespace ncxcard
{

std::unique_ptr<gen3_card> gen3_assemble(const gen3_config &cfg, std::string *why);

// The parts of a card; null when it has none. The same as card.ports(),
// card.queues(), card.bringup().
gen3_ports *gen3_ports_of(gen3_card &card);
gen3_queues *gen3_queues_of(gen3_card &card);
gen3_bringup *gen3_bringup_of(gen3_card &card);
gen3_engine *gen3_engine_of(gen3_card &card);

// Where the card's power went, as a host losing power says it: "card 0
// (image ncx-host/card0) at the program of die 7 block 9 page 12: 1 operation
// torn, 0 operations never started".
std::string gen3_cut_text(gen3_card &card, const nand_cut_info &c);

// The engine's layout for a card: its working slices in the driver's compact
// order (a meta-slice with a dead slice drops both), one die per target
// numbered as gen3_layout::die() numbers it, the ports' microcode slots.
gen3_engine_layout gen3_engine_layout_for(const gen3_layout &l, const nand_geometry &geo,
                                          gen3_ports *ports);

// The factory-bad blocks of an assembled card's NAND: about 0.2 % of the
// blocks, never block 0, the same on every open. The factory records them
// in no NOR table; they answer bad_block from the array.
bool gen3_factory_bad_block(u32 die, u32 block);

} // namespace ncxcard
