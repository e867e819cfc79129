// Text views of a card and its controllers, shown by the pseudo registers
// ("info" of the card and of each controller, "ms2slinfo", "diags"), and the
// zeroing of a controller's write SRAM.
//
// The views read card and controller state without locks (values may move
// between lines) and may sleep on sensor reads.
#pragma once

#include "plat/seq_file.h"

#include "port_card.h"
#include "proc_reg.h"

namespace NCX_NS
{

// The P/E endurance a view shows: the row's, or with the generation's ECC
// levels the row's at the controller's level (0 without a row).
u32 shown_endurance(port_controller *ctl);

void display_hw_info(seq_file *m, port_controller *ctl, int card_level);
void display_geometry_info(seq_file *m, port_controller *ctl, int card_level);
void display_rps(seq_file *m, port_controller *ctl);
void print_driver_data(seq_file *m, port_controller *ctl);
void print_gw_data(seq_file *m, port_card *card);
void print_sl2ms_data(seq_file *m, port_card *card);
// Sequence hook of "diags" (the register's data is the card): the sensors
// at position 0, then the die ids of daughter board `pos`. Past the last
// board it prints nothing, ends the sequence and returns the number of
// boards.
int diags_dynamic_info_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *pos);
// The die ids of daughter board `db`; the number of boards when `db` is past
// the last one (nothing printed), else 0.
int display_dieid_info(int db, seq_file *m, port_controller *ctl, port_card *card);

// Zeroes every channel's write SRAM of every working meta-slice of the
// controller through the legacy request queue. 0, -ENOMEM, -EINVAL (a
// response for a meta-slice not awaited, or a failed write), -ETIME (no
// response or no interrupt for 9 seconds), -ENODEV (no queue area).
int sram_init(port_controller *ctl);

} // namespace NCX_NS
