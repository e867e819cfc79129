// The forward map of an instance without namespaces: a three-level tree
// from a 32-bit key to a 32-bit value and, optionally, a 16- or 32-bit
// attribute. Keys below map_start are the zone's blocks; keys from
// map_start up to the maximum key are the map keys of the map dump.
#pragma once

#include "plat/kernel.h"

namespace ncxv3
{

#define QTREE_L0_KEYS 1024u // values per L0 node
#define QTREE_L0_SHIFT 10u
#define QTREE_L1_ENTRIES 256u // entries per L1 node
#define QTREE_L1_SHIFT 18u    // keys per L1 node = 1 << 18
#define QTREE_NODE_SIZE 4096u
#define QTREE_ATTR_CHUNKS 64u
#define QTREE_ATTR_CHUNK_SHIFT 26u
#define QTREE_ATTR_CHUNK_MASK 0x3FFFFFFu

enum qtree_attr_type : u32 { QTREE_ATTR_NONE = 0, QTREE_ATTR_16 = 1, QTREE_ATTR_32 = 2 };

struct qtree_l0_node {
    u32 val[QTREE_L0_KEYS];
};
static_assert(sizeof(qtree_l0_node) == QTREE_NODE_SIZE, "an L0 node is one page");

// The LBN lock of its 1024 keys, and their values.
struct qtree_l1_entry {
    spinlock_t lock;
    qtree_l0_node *l0; // null until allocated or installed from the dump
};
static_assert(sizeof(qtree_l1_entry) * QTREE_L1_ENTRIES == QTREE_NODE_SIZE,
              "an L1 node is one page");

// The root; one heap allocation that ends in the L1 node pointers.
struct qtree {
    atomic_t l1_count;
    atomic_t l0_count;
    u32 max_l0_nodes; // max_key / 1024 + 1
    u32 num_l1;       // (max_key >> 18) + 1
    u32 max_key;      // inclusive
    u32 max_value, min_value;
    u64 mem_usage;
    u32 attr_type;
    u32 attr_shift; // bytes per attribute as a shift: 1 or 2
    u32 chunk_shift, chunk_mask;
    u32 map_start;
    void *attr_chunk[QTREE_ATTR_CHUNKS];
    // A bit per L0 node, set before its first value or installed content is
    // stored: an unset node reads as zeros without its pages being touched,
    // so a zone's map costs resident memory only where it has been written.
    unsigned long *written;
    qtree_l0_node *empty; // what a node never written reads as, from the page pool
    // Per L1 node, the page-pool block that qtree_alloc_all_nodes carved its
    // absent L0 nodes from, and their number: one allocation per L1 node,
    // not one per page.
    qtree_l0_node **l0_block;
    u32 *l0_block_nodes;
    qtree_l1_entry **l1; // num_l1 pointers, right behind the root
};

// 0 and the tree in *out, or -12 (nothing left allocated); -22 for an
// attribute type other than 0, 1, 2.
int qtree_init(qtree **out, u32 max_key, u32 max_value, u32 min_value, u32 attr_type,
               u32 map_start);
void qtree_deinit(qtree *q);

// The lock of the 1024 keys around `key`; nothing for a key above the maximum.
void qtree_lock(qtree *q, u32 key);
void qtree_unlock(qtree *q, u32 key);

// The value (0 while the key's node is absent) and, when asked and the tree
// has attributes, the attribute; a tree without attributes, or an absent
// node, leaves *attr as it was. Takes no lock.
void qtree_lookup_unlocked(qtree *q, u32 key, u32 *value, u32 *attr);
// The key's node must be present; the attribute is stored at its width.
void qtree_modify(qtree *q, u32 key, u32 value, u32 attr);

// Installs a node read from the map dump (allocated when absent): 0, or -12
// when it cannot be allocated. Data nodes go up to map_start >> 10.
int qtree_add_data_node(qtree *q, u32 node, const void *buf);
int qtree_add_map_node(qtree *q, u32 map_node, const void *buf);
// The node to read (null when absent), also stored in *out when given; a
// node never written gives the tree's empty node, which no one may write.
qtree_l0_node *qtree_get_data_node(qtree *q, u32 node, qtree_l0_node **out);
qtree_l0_node *qtree_get_map_node(qtree *q, u32 map_node, qtree_l0_node **out);
// Whether anything was ever stored in the node (data-node numbering); a
// node that was not reads as zeros, whether or not it is allocated.
bool qtree_node_written(const qtree *q, u32 node);
// Gives every L1 entry its node: 0, or -12 (the nodes made so far stay).
int qtree_alloc_all_nodes(qtree *q);

void qtree_max_nodes(qtree *q, u32 *data_nodes, u32 *map_nodes);
u64 qtree_mem_usage(qtree *q);
u32 qtree_l0_ndsz(qtree *q);
u32 qtree_map_start(qtree *q);
u32 qtree_map_end(qtree *q);
u32 qtree_get_l2_map_key_start_allign(qtree *q);

} // namespace ncxv3
