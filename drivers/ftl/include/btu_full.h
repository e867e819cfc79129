// What the full stage offers the writers besides its bring-up and
// tear-down (qftl_btu.h): the waits before they take new space, and the
// map-dump forwards of the block device's shut-down and start-up.
#pragma once

#include "qftl_btu.h"

namespace ncxv3
{

struct nio;

// Waits for 4 x pools free segments: 0, or -30 when the instance is or
// becomes read-only. Gives up after 300002 checks 1 ms apart, and no later
// than the 300 s they stand for: the instance then goes read-only.
int qftl_btu_wait_for_erase(ftl_instance *fi);
// Waits while more than 3 pools are blocked: 0 or -30, as above after
// 2002 checks (about 2 s).
int qftl_btu_wait_for_blocked_du(ftl_instance *fi);
// The blocked pools among those the active segments were set up for; 0
// before that.
u32 btu_num_du_blocked(const ftl_instance *fi);

// The map dump: each passes its arguments to the forward map unchanged and
// answers what it answers.
void qftl_map_dump(ftl_instance *fi);
void qftl_set_dump_state(ftl_instance *fi, u32 state);
u32 qftl_get_dump_state(ftl_instance *fi);
// The map dump's nodes: the first and last map key, a data node's 4096
// bytes (null for the sparse map), its installation (0 or -12; -22 without
// nodes), the data and map node counts.
u32 qftl_map_start(ftl_instance *fi);
u32 qftl_map_end(ftl_instance *fi);
int qftl_add_data_node(ftl_instance *fi, u32 index, const void *node, int flags);
void *qftl_get_data_node(ftl_instance *fi, u32 index);
void qftl_max_nodes(ftl_instance *fi, u32 *data_nodes, u32 *map_nodes);
u32 qftl_node_size(ftl_instance *fi);
void qftl_trigger_metalog_commit_and_sync(ftl_instance *fi, int commit, int wait);

// Tests only: when set, the start-up word-line fix-up hands its nios here
// instead of ndm_submit_io (0 or the submission's error).
extern int (*ftl_fixup_submit_override)(nio *io);

} // namespace ncxv3
