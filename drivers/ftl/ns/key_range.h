// Key ranges of a namespace: intervals of LBNs whose mapped blocks are
// counted per block attribute, the ranges holding dirty blocks (attribute
// 1) kept in order of their dirty count (buckets) and of the time they
// became dirty, for a caching owner to take the dirtiest or the oldest.
#pragma once

#include <cstddef>

#include "plat/kernel.h"
#include "plat/list.h"

namespace ncxv3
{
struct ftl_instance;

#define KR_ATTRS 5
#define KR_MAX_BUCKETS 32
#define KR_SEL_MASK 0xFFFFu
#define KR_SEL_OLDEST 0
#define KR_SEL_DIRTIEST 1
#define KR_F_HOLD 0x10000u
#define KR_F_KEEP_AGE 0x100000u

// A range's counts, copied whole into and out of an `ftlkr` state buffer
// (and so into the namespace metadata): keep the layout.
struct kr_node_stats {
    u32 created;   // instance clock when the node was made
    u32 age_stamp; // instance clock when it last entered the dirty order
    s32 attr_count[KR_ATTRS];
    u8 rest[44]; // zero, carried along
};
static_assert(sizeof(kr_node_stats) == 72);
static_assert(offsetof(kr_node_stats, age_stamp) == 4);
static_assert(offsetof(kr_node_stats, attr_count) == 8);
static_assert(offsetof(kr_node_stats, rest) == 28);

struct key_range_node {
    // First: the map's counting passes the node as its statistics block.
    kr_node_stats stats;
    u64 first, last; // inclusive
    u32 attribute;   // the dirty flag it was added with
    s32 ref_count;   // outstanding gets
    s32 hold_count;  // outstanding gets with the hold flag
    s32 bucket;      // -1 when not in the dirty order
    list_head dirty_link;
    list_head age_link;
    u64 class_reads[KR_ATTRS]; // look-ups through the forward map, per attribute
    key_range_node *next_free;
};

struct dirty_bucket {
    s32 count;
    s32 low, high; // dirty counts held, inclusive
    list_head list;
};

struct key_range {
    // Tree mode: the nodes in ascending key order (an ordered index; the
    // set only grows at set-up).
    key_range_node **keys;
    u32 key_n;
    // The dirty order by age stamp, oldest first; equal stamps in the
    // order they entered.
    list_head age;
    spinlock_t lock;
    dirty_bucket *buckets;
    u32 bucket_n;
    s32 top_bucket;
    char cache_name[32];
    key_range_node *node_pool; // kr_count nodes, made at initialisation
    key_range_node *free_nodes;
    key_range_node **slots; // array mode: kr_count slots
    ftl_instance *ftl;
    u32 tree_mode;
    u64 kr_size;
    u32 kr_count;
    u32 nsid;
    u64 max_dirty;
    u64 bucket_width;
};

struct kr_init_params {
    ftl_instance *ftl;
    u32 mode;
    u64 kr_size;
    u32 kr_count;
    s32 nsid;
};

// How key ranges cross between the control object, the table and here.
struct ftlkr {
    u64 first, last;
    u32 attribute;        // dirty flag
    kr_node_stats *stats; // null, or receives / supplies the node's stats
};

struct kr_get_result {
    u64 first, last;
    u32 age;   // instance clock now minus the node's age stamp
    u32 dirty; // attribute-1 count
};

struct kr_keys {
    u64 first, last;
};

int key_range_init_tree(key_range *set, const kr_init_params *p);
int key_range_add_to_tree(key_range *set, kr_keys keys, u32 attribute);
void key_range_destroy_tree(key_range *set);
void put_node(key_range_node *node, key_range *set);
// 0 with the node holding `key` (node_out may be null), or -2.
int key_range_lookup(void *set, u64 key, void **node_out);
// Count one block into or out of the range whose stats block is `stats`.
void key_range_attr_inc(ftl_instance *fi, u32 nsid, void *stats, u32 attr);
void key_range_attr_dec(ftl_instance *fi, u32 nsid, void *stats, u32 attr);
// A read through the forward map of a block of attribute `attr`.
void key_range_count_read(void *stats, u32 attr);
// Takes the oldest or dirtiest range (selector in the low 16 bits of
// `flags`): 0, -2 when none, -22 for another selector.
int key_range_get(void *set, kr_get_result *result, u32 flags);
// Returns the range holding `*key`: 0, -2 for a key in no range, -22 for a
// range not taken (or not held, with the hold flag).
int key_range_put(void *set, const u64 *key, u32 flags);
// One entry per range (array mode: entry i for slot i).
void key_range_get_ftlkr(key_range *set, ftlkr *out);

// The dirty order, under the set's lock.
void insert_into_dirty_list(key_range *set, key_range_node *node, s64 count);
void key_range_add_node(key_range *set, key_range_node *node, s64 count, u32 flags);
void __key_range_remove_node(key_range *set, key_range_node *node);
void key_range_dirty_reposition(key_range *set, key_range_node *node, s64 count);
int init_dirty_count_buckets(key_range *set);
int get_dirtiest(key_range *set, key_range_node **node_out);
int get_oldest(key_range *set, key_range_node **node_out);

} // namespace ncxv3
