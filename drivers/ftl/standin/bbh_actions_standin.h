// Stand-ins of the erase-block and write-block relocation, until they
// land. Each relocation
// answers what the hook says (0 without one).
#pragma once

#include "btu_bbh.h"

namespace ncxv3
{
// `pbn`: the erase block for an erase-block relocation, the first block of
// the write block for a write-block one (wb set); `scrub` 0 for the latter.
typedef int (*bbh_reloc_hook_fn)(ftl_instance *fi, u32 where, int reason, int scrub, int wb);
// Set while no handler thread runs.
extern bbh_reloc_hook_fn bbh_reloc_hook;
} // namespace ncxv3
