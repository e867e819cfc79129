// Stand-ins of the bad-block handler's actions (write-error, read-error,
// wear-level, read-retry, realign) and of its relocation and
// reconstruction contexts, until they land. Each action answers what the
// hook says (0 without one); the read-retry and realign actions then do
// their callback and queueing part.
#pragma once

#include "btu_bbh.h"

namespace ncxv3
{
enum bbh_action { BBH_ACT_WE, BBH_ACT_RE, BBH_ACT_WL, BBH_ACT_READ_RETRY, BBH_ACT_REALIGN };
// `where`: the pbn (the erase block for BBH_ACT_WL); `arg`: the bad-die
// flag, the relocation reason, the write-wear-level flag, 0, the plane mask.
typedef int (*bbh_action_hook_fn)(ftl_instance *fi, int action, u32 where, u32 arg);
// Set while no handler thread runs.
extern bbh_action_hook_fn bbh_action_hook;
} // namespace ncxv3
