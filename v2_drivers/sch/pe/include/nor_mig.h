// The NOR record migrations of the channel-remapped cards (devices 0x41 and
// 0x43): the diagnostics statistics record between version 5 (plain
// layout) and version 6 (channels exchanged between the slices of each
// pair), and the management downgrade that takes a card's three records,
// bad-block table, P/E store and statistics record, back to the plain
// layout. The table and store re-layout is migrate_b2mu_pemu_stats_v0v1
// (b2mu_v2.h).
#pragma once

#include "b2mu_v2.h"
#include "pemu_v2.h"
#include "plat/wait.h"
#include "sch_dev.h"
#include "sch_nor_stats.h"
#include "sch_qformat.h"

namespace ncxv2
{

// Counters of a position that the exchange moves; the rest keep the
// target's values.
bool nor_stats_moved_counter(u32 n);

// Fills the moved counters of `t` from `s` through the channel exchange
// (boards of `slices_per_db` slices), adds the zones' totals of `s` when the
// format record is loaded, and writes `t` zero-padded to `len` bytes at
// partition offset 0 through `buf` (len bytes). `t` and `s` are distinct.
// 0, -22 (nothing written) or the NOR error (logged).
int convert_diags_for_pin_remap(dev_instance *dev, nor_stats_record *t, const nor_stats_record *s,
                                u32 slices_per_db, u8 *buf, enor_handle h, u64 len);
// `t` becomes the version-6 (or version-5) record converted from `s` and is
// written to partition 8 (`h`, `len` bytes); the device's diagnostics
// persistence then stays off until the driver loads again. 0, -22, -12 or
// the NOR error.
int convert_norv5_to_norv6(dev_instance *dev, nor_stats_record *t, const nor_stats_record *s,
                           enor_handle h, u64 len);
int convert_norv6_to_norv5(dev_instance *dev, nor_stats_record *t, const nor_stats_record *s,
                           enor_handle h, u64 len);
// The device's statistics record to version 5 in NOR, and its counters
// reloaded from it: 0 or a negative errno.
int downgrade_diags_v6_v5(dev_instance *dev);

// Management operation 11 for one drive: bad-block table, P/E store and
// statistics record back to the plain layout, in that order, stopping at
// the first failure. 0, -22 for a drive above 23, -4 on a signal, -19 for a
// drive without an initialised device, or the failing step's error.
int downgrade_v6_to_v5(u32 drive, const char *drive_name);

} // namespace ncxv2
