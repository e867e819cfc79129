// Virtual keys of the reverse-map tree: a logical block deleted in the
// sparse configuration is recorded under a key above the real ones, so that
// the start-up replay can undo a mapping a stale node on flash would bring
// back.
#pragma once

#include "plat/kernel.h"

namespace ncxv3
{
struct qtf_tree;
struct ftl_instance;

// Records that `lbn` of namespace `ns`, held by `prev_key`, was deleted:
// 0, -EINVAL for a key or block out of range, -ENOSPC when no virtual node
// is free (the caller asks for a map collection and fails the deletion),
// or the update's error. A node whose bit says free but that still has a
// version on flash is counted taken and passed over.
int qtf_add_virt_key(qtf_tree *t, u32 prev_key, u32 ns, u64 lbn);

// How urgently the virtual nodes need collecting: 17 (at least 80% taken),
// 13 (at least 50%) or 0.
int qtf_check_virt_key_gc_thres(qtf_tree *t);

// The virtual node to take: the first free at or after `start` (-1: from
// the first), wrapping; -1 when none is free. Called with the tree's
// virtual-node lock held.
s32 virt_l1_entry_bit_select(qtf_tree *t, s32 start);

// Takes the first free virtual node at or after `start` that has no
// version on flash (those found are counted taken and passed over): its
// number, or -1. Virtual-node lock held.
s32 virt_take_node(qtf_tree *t, s32 start);
// A node taken but never written is free again (takes the lock).
void virt_give_back(qtf_tree *t, u32 v);

} // namespace ncxv3
