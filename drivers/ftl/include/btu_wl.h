// Wear-levelling trees: per pool, five ordered sets of its segments (free,
// free with bad blocks, used, dirty, dirty with bad blocks) and the pool's
// counters. Allocation takes the least- or most-worn free segment, the
// erase thread the least-worn dirty one.
#pragma once

#include "btu_seg.h"
#include "plat/kernel.h"
#include "plat/sync.h"

namespace ncxv3
{
struct ftl_instance;
struct nio;

typedef u32 (*seg_key_fn)(const segment_descriptor *sd);
u32 get_key_as_erase_cnt(const segment_descriptor *sd);
u32 get_key_as_seq_no(const segment_descriptor *sd);

// An ordered set of descriptors, a red-black tree linked through the
// descriptors' own rb_* fields; ordered by key, then by seg_no.
struct seg_tree {
    segment_descriptor *root;
    seg_tree *ctx; // the comparison context: the head itself
    seg_key_fn key;
};

struct wl_pool {
    u32 pool_no;
    u32 first_seg, last_seg;
    u64 sample_seq; // pool selection
    u32 signore;
    u32 free_cnt;  // free_tree + free_bad_tree
    u32 used_cnt;  // used_tree
    u32 dirty_cnt; // under fseg_lock, not the pool lock
    atomic_t total_cnt;
    u32 ratelimit;
    u64 wsalloc, tsalloc;
    u64 rsalloc, gsalloc, usalloc;
    u32 mtlog_alloc, mtlog_free, map_cnt;
    u32 max_ec;
    seg_tree free_tree, free_bad_tree, used_tree, dirty_tree, dirty_bad_tree;
    nio *erase_nio;
    u32 erasing; // under fseg_lock
    spinlock_t lock;
    u32 alloc_seq;
    u32 wl_hits, wl_misses, wl_last_seg, max_ec_seg;
    u32 dead_cols;     // columns bad in every row of the pool
    u32 finished_cols; // columns whose failure handling is done
    u32 unusable;
    u32 recovery_failed;
};

// The operations below that take a pool hold its lock for their whole body
// (taking a segment's lock inside it for the layout lookup), neither sleep
// nor allocate, and answer 0, -2 (the segment is not where they look, or
// nothing to take: *out is then null) or -74 (already a member).
void btu_wl_init_tree(seg_tree *t, seg_key_fn key);
// -74 when a member compares equal; no lock of its own.
int insert_seg(seg_tree *t, segment_descriptor *sd);
void btu_wl_lock_pool(wl_pool *p);
void btu_wl_unlock_pool(wl_pool *p);
// In-order walk of used_tree (null starts it); the caller holds the lock.
segment_descriptor *btu_wl_next_used_seg(wl_pool *p, segment_descriptor *sd);
// Whether any erase-block row of the segment reports a bad block.
bool btu_wl_is_seg_bad(ftl_instance *fi, segment_descriptor *sd);
// Start-up placement by type: free and dirty by bad rows, anything else
// used; counts change only when the insertion succeeded.
int btu_wl_populate_tree(ftl_instance *fi, wl_pool *p, segment_descriptor *sd);
int btu_wl_mark_free(ftl_instance *fi, wl_pool *p, segment_descriptor *sd);
// From used_tree only (-2 otherwise, nothing changed).
int btu_wl_mark_dirty(ftl_instance *fi, wl_pool *p, segment_descriptor *sd);
int btu_wl_mark_isolated_seg_dirty(ftl_instance *fi, wl_pool *p, segment_descriptor *sd);
// order 2 least key, else greatest; filter 0 both, 1 free_tree, 2 free_bad_tree.
// With both trees, order 2 compares the keys, any other order erase counts.
// The segment moves to used_tree.
int btu_wl_alloc_seg(ftl_instance *fi, wl_pool *p, int order, int filter,
                     segment_descriptor **out);
// The first of free_tree, else of free_bad_tree, into no tree.
int btu_wl_get_free_seg(ftl_instance *fi, wl_pool *p, segment_descriptor **out);
// filter 0 either dirty tree, 1 dirty_tree, 2 dirty_bad_tree: the lower
// erase count (then number) of the first members, into no tree.
int btu_wl_get_dirty_seg(ftl_instance *fi, wl_pool *p, int filter, segment_descriptor **out);
// min(alloc_seq of free_tree's first or 0, of free_bad_tree's first or ~0).
u32 btu_wl_seg_get_seq_no(ftl_instance *fi, u32 pool);
// One "%d: %d,%c,%d\n" line per member, without the lock.
void btu_wl_dump_tree(seg_tree *t, seq_file *m, u32 pool_no, char letter);

} // namespace ncxv3
