// The forward map of an instance with namespaces: a hash map from
// (namespace, 64-bit LBN) to a value, an attribute class, a data attribute
// and a hit count. It holds only mapped keys, in chains of fixed-size nodes
// per bucket; the bucket's lock is the LBN lock of its keys.
#pragma once

#include "plat/kernel.h"

namespace ncxcommon
{
struct tsr_cache;
}

namespace ncxv3
{

// Module parameters: bytes per hash node and nodes per bucket.
extern int hash_node_size;
extern int nodes_per_bucket;

#define QTREE_SPARSE_NS_MAX 0xFFFEu    // highest namespace id a key may carry
#define QTREE_SPARSE_NS_UNUSED 0xFFFFu // a slot never used, or emptied
#define QTREE_SPARSE_NODE_HDR 16u      // next and back link
#define QTREE_SPARSE_SLOT_BYTES 20u    // low word and entry
#define QTREE_SPARSE_HIT_MAX 255u

// 0 when a namespace id from outside (a record, a request) can be a key of
// the map, else -22: whoever receives one checks it before it reaches the
// map, whose own check stops the host.
static inline int qtree_sparse_ns_check(u32 ns)
{
    return ns <= QTREE_SPARSE_NS_MAX ? 0 : -EINVAL;
}

struct qtree_sparse_entry {
    u32 hi;    // high word of the LBN
    u16 ns;    // QTREE_SPARSE_NS_UNUSED when free
    u8 cls;    // attribute class
    u8 hit;    // hit count
    u32 value; // a PBN or a sector-level reference; 0 when free
    u32 attr;  // data attribute
};
static_assert(sizeof(qtree_sparse_entry) == 16, "16-byte slots");

// A node: this header, then E low words, then E entries.
struct qtree_sparse_node {
    qtree_sparse_node *next;
    qtree_sparse_node **back; // the pointer that points here
};
static_assert(sizeof(qtree_sparse_node) == QTREE_SPARSE_NODE_HDR, "node header");

struct qtree_sparse_bucket {
    qtree_sparse_node *first;
    spinlock_t lock;
    u32 owner_cpu;      // of the last lock holder, for debugging
    u16 cursors;        // iterations standing in the bucket (under the lock)
    u8 compact_pending; // a compaction waits for them to leave
    u8 pad;
    const void *caller; // of the last lock holder, for debugging
};
static_assert(sizeof(qtree_sparse_bucket) == 32, "bucket");

struct qtree_sparse {
    u32 nbuckets;
    u32 node_capacity; // nodes the slab cache is made for
    u32 node_size;
    u32 entries_per_node; // E
    u32 entry_off;        // of the entries from the low words: 4 E
    u64 mem_usage;
    atomic_t nodes_in_use;
    u32 allocs, frees, compactions;
    u64 max_key;
    u32 max_value, min_value;
    ncxcommon::tsr_cache *cache;
    qtree_sparse_bucket *buckets; // from the page pool
};

// Where an iteration stands. Start zero-filled; between calls it holds no
// lock, and a compaction of the bucket it stands in waits until it moves on.
struct qtree_sparse_cursor {
    u32 bucket;
    qtree_sparse_node *node;
    u32 slot;
    u32 standing; // counted in the bucket's cursors
};

// The sizing a map of these limits gets.
struct qtree_sparse_geometry {
    u32 entries_per_node, nodes, nbuckets, node_capacity;
};
// 0, or -22 for a node size that holds no slot or no nodes per bucket.
int qtree_sparse_size(u32 max_value, u32 min_value, u32 node_size, u32 per_bucket,
                      qtree_sparse_geometry *g);

// Sized by the module parameters; null when an allocation fails or the
// parameters give no map (nothing left allocated). The slab cache is named
// `name` (below 32 bytes).
qtree_sparse *qtree_sparse_init(u64 max_key, u32 max_value, u32 min_value, const char *name);
void qtree_sparse_deinit(qtree_sparse *m);

void qtree_sparse_lock(qtree_sparse *m, u32 ns, u64 lbn);
void qtree_sparse_unlock(qtree_sparse *m, u32 ns, u64 lbn);
// The bucket (and so the lock) of a key.
static inline u32 qtree_sparse_bucket_index(const qtree_sparse *m, u32 ns, u64 lbn)
{
    return (u32)(((u64)ns ^ lbn) % m->nbuckets);
}

// The value (0 unmapped); class (0 when unmapped), data attribute and hit
// count when asked (any may be null; the last two untouched when
// unmapped). `bump` counts a hit. Takes no lock: the caller holds the
// bucket's for a stable answer.
void qtree_sparse_lookup_unlocked(qtree_sparse *m, u32 ns, u64 lbn, u32 *value, u32 *cls, u32 *attr,
                                  u32 *hit, int bump);
// Stores (value nonzero) or deletes (0) the key, under the bucket's lock:
// 0, or -12 when a new key needs a node and none can be had (no change).
int qtree_sparse_modify(qtree_sparse *m, u32 ns, u64 lbn, u32 value, u32 cls, u32 attr, u32 hit);

// The next stored key after the cursor: 0, or -61 at the end. Takes the
// bucket locks itself: call it holding none.
int qtree_sparse_get_next(qtree_sparse *m, qtree_sparse_cursor *c, u32 *ns, u64 *lbn, u32 *value,
                          u32 *cls, u32 *attr, u32 *hit);
// Ends an iteration before -61 and zeroes the cursor for a new one.
void qtree_sparse_cursor_reset(qtree_sparse *m, qtree_sparse_cursor *c);

u64 qtree_sparse_mem_usage(qtree_sparse *m);

} // namespace ncxv3
