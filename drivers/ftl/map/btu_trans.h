// The translation context of an instance: the forward map (the radix tree,
// or the sparse map with namespaces), the sector-level (L4) table, the
// pending-update bitmap, the map-dump state and the map registers. Every
// other part of the FTL reads and changes the forward map through these
// calls only.
#pragma once

#include "plat/kernel.h"
#include "proc_reg.h"
#include "qtree.h"
#include "qtree_sparse.h"

namespace ncxv3
{
struct ftl_instance;
struct ndm_zone_params;

// ---- forward-map values
// 0 unmapped, 1 to 0x7FFFFFFF a pbn, 0x80000000 | i sector-level entry i.
#define TRANS_L4_REF(idx) (0x80000000u | (u32)(idx))
#define TRANS_IS_L4_REF(raw) (((raw)&0x80000000u) != 0)
#define TRANS_L4_IDX(raw) ((raw)&0x7FFFFFFFu)
#define TRANS_WR_STATS 0x20u     // write_map_pbn: keep the block accounting
#define TRANS_WR_NO_LOOKUP 0x40u // write_map_pbn flags exactly this: the key is unmapped
#define TRANS_DUMP_WRITING 2u    // dump state once the data nodes are dumped
#define TRANS_CLASSES 5u         // classes counted per segment and instance

// Mount threads of the start-up rebuild (1 to 8).
extern int num_init_thrs;
// The sector-level sequence limit is 2 ^ usb_l4_max_seq.
extern u32 usb_l4_max_seq;

// ---- the sector-level table
#define L4_ENTRIES 0x40000u
#define L4_GC_START 0x38000u
#define L4_GC_STOP 0x8000u
#define L4_NS_FREE 0xFFFFFFFFu

struct l4_link {
    l4_link *next, *prev;
};
// Followed by the PSN of every sector (psn_width bytes each), then the
// attribute of every sector (attr_bytes each).
struct l4_entry {
    l4_link link;
    u64 lbn;
    u32 ns;
    u32 base; // the block of the sectors not rewritten; 0 none
    u32 seq;  // sector writes accepted since the entry was taken
    u32 refs; // accepted and not yet recorded
};
static_assert(sizeof(l4_entry) == 40, "an entry's fixed part is 40 bytes");

struct l4_table {
    u32 count, inuse, gc_start, gc_stop;
    u64 n_alloc, n_free, n_gc, n_gc_fail_ref, n_gc_fail_seq, n_abu, n_abu_seq;
    l4_link free, used, gc;
    u8 *array;
    u64 array_bytes;
    u32 entry_size, psn_width, attr_bytes, spb;
    spinlock_t lock; // the lists, counts and statistics
};

// The entry size a geometry gives: 40 + sectors per block x (PSN width +
// attribute bytes).
u32 l4_entry_size(u32 spb, u64 device_sectors, u32 attr_bytes);

// ---- the pending-update bitmap
// One bit per key, in two chunks: bits below 2^29 in the first, the rest
// in the second from bit 0.
#define TRANS_BITMAP_SPLIT (1ull << 29)
struct trans_bits {
    u8 *chunk[2];
    u64 bytes[2];
    u64 nbits;
    u32 failed; // could not be allocated: every key of it reads pending
};
// Chunk and bit of a key.
void trans_bitmap_locate(u64 key, u32 *chunk, u64 *bit);

// A register view over the sparse map: its own cursor and the position
// it stands at, so a position shown again is the same entry.
struct trans_view {
    qtree_sparse_cursor cur;
    u64 pos; // the position last shown; ~0 none
    u32 ns, cls, attr, hit, value;
    u64 lbn;
    int at_end;
};

struct trans_ctx {
    qtree *tree;
    qtree_sparse *sparse;
    ncxcommon::proc_reg reg_bitmap, reg_map, reg_map_bin, reg_l4;
    u32 regs_up;
    char name[32];
    l4_table l4;
    u8 dump_state;
    // Register readers of one instance run one at a time.
    semaphore view_sem;
    trans_view map_view, bin_view;
    trans_bits bits;      // namespace 0 (every key of the radix tree)
    trans_bits **ns_bits; // sparse: per namespace, made when it is set up
    trans_bits no_bits;   // a namespace's when its own could not be made
    spinlock_t ns_bits_lock;
    u32 rmap_hits, rmap_misses; // reverse-map look-ups that consulted the bitmap
    u64 nlbn;
    u32 max_key;  // radix tree: the highest key
    void *paging; // the map paging layer's state
};

trans_ctx *trans_of(ftl_instance *fi);

// ---- bring-up and tear-down
int btu_trans_init(ftl_instance *fi, ndm_zone_params *zp);
void btu_trans_deinit(ftl_instance *fi);
// The map paging layer (btu_dump.h) is started and stopped with the
// context.

// ---- the start-up build (btu_trans_build.cc)
// Brings the forward map up to date at the full bring-up: the reverse
// map's log and nodes, the metadata log, the recount of every segment's
// invalid blocks and the segments' states and write targets. Fault point
// "ftl_build_fmap" answers -EIO.
int btu_trans_build_fmap(ftl_instance *fi, ndm_zone_params *zp);
// The recount and reconciliation alone: 0, -EINVAL for a negative invalid
// count, -ENOMEM.
int update_inval_counts(ftl_instance *fi, ndm_zone_params *zp);
// The keys 0 .. nlbn - 1 split over n workers in ranges of nlbn / n: range
// k, or with `to_end` from its start to the last key. False when empty.
bool btu_lbn_split(u64 nlbn, u32 n, u32 k, bool to_end, u64 *first, u64 *last);

// ---- look-ups
// Unlocked look-up: the pbn (the base pbn of a sector-level entry, whose
// sequence, reference count and entry it reports; 0 otherwise). Any out
// may be null. The class is 0 in the radix tree; `tree_word` gets the data
// attribute; `sparse_flags` 1 counts a hit. A namespace id the sparse map
// cannot hold reads unmapped.
u32 btu_trans_read_map_pbn(ftl_instance *fi, u32 ns, u64 lbn, u32 *raw, u32 *l4_seq, u32 *l4_refs,
                           void **l4_handle, u32 *cls, u32 *tree_word, u32 sparse_flags,
                           u32 tree_flags);
// The same under the block's lock.
u32 btu_get_map(ftl_instance *fi, u32 ns, u64 lbn, u32 *pbn, u32 *l4_seq, u32 *l4_refs,
                void **l4_handle, u32 *cls, u32 *tree_word, u32 sparse_flags);
// Under the lock, with the sparse entry's hit count.
u32 btu_get_map_stats(ftl_instance *fi, u32 ns, u64 lbn, u32 *pbn, u32 *l4_seq, u32 *l4_refs,
                      u32 *raw, u32 *cls, u32 *attr, u32 *hit);
// The raw value (a sector-level reference is not resolved), its data
// attribute and class.
void btu_trans_get_entry(ftl_instance *fi, u32 ns, u64 lbn, u32 *raw, u32 *attr, u32 *cls);
// The next entry of the sparse map: 0, or -61 at the end.
int btu_trans_lbn_get_next(ftl_instance *fi, qtree_sparse_cursor *c, u32 *ns, u64 *lbn, u32 *pbn,
                           u32 *cls);

// ---- changes (the caller holds the block's lock)
// Maps the key to `pbn` (0 unmaps); 0, -22 for a key the map cannot hold,
// -12 when the sparse map has no room. A map change once the data nodes
// are dumped is a fatal assertion.
int btu_trans_write_map_pbn(ftl_instance *fi, u32 ns, u64 lbn, u32 pbn, u32 flags, u32 cls,
                            u32 attr);
// Sparse maps only: the class of the entry (expected pbn 2 is any).
void btu_trans_update_map_attr(ftl_instance *fi, u32 ns, u64 lbn, u32 expected_pbn, u32 cls);
// Takes the lock itself: 1 when the key still mapped to `pbn` with no
// sector rewritten and is now unmapped, else 0.
int btu_trans_invalidate_lbn(ftl_instance *fi, u32 ns, u64 lbn, u32 pbn, u32 flags);
int btu_trans_delete_one_lbn(ftl_instance *fi, u32 ns, u64 lbn, u32 pbn, u32 flags);

// ---- pending-update bitmap: -1 when the key is pending, else 0
// Sparse maps keep one per namespace: made here, with no spinlock held (a
// namespace's set-up, an update before it takes the ring lock); 0, -22 for
// an id the map cannot hold, -12 when it could not be made (every key of
// the namespace then reads pending). Namespace 0 has its own from the start.
int btu_trans_bitmap_prepare(ftl_instance *fi, u32 ns);
int btu_trans_bitmap_is_lbn_set(ftl_instance *fi, u32 ns, u64 lbn);
void btu_trans_bitmap_set_lbn(ftl_instance *fi, u32 ns, u64 lbn);
void btu_trans_bitmap_unset_lbn(ftl_instance *fi, u32 ns, u64 lbn);

// ---- block locks (spin locks)
void btu_trans_lock_lbn(ftl_instance *fi, u32 ns, u64 lbn);
void btu_trans_unlock_lbn(ftl_instance *fi, u32 ns, u64 lbn);

// ---- dump state, nodes
void btu_trans_map_dump_set_state(ftl_instance *fi, u32 state);
u32 btu_trans_map_dump_read_state(ftl_instance *fi);
void btu_trans_max_nodes(ftl_instance *fi, u32 *l1_nodes, u32 *l0_nodes);
u32 btu_trans_node_size(ftl_instance *fi);
u64 btu_trans_get_l4size(ftl_instance *fi);

// ---- sector-level entries (the caller holds the block's lock)
// Takes (or reuses) the key's entry and accounts one sector write: the
// base pbn, the new sequence, the base segment's erase count and whether
// the entry is new. Returns the entry's outstanding references; 0 when a
// cache-owned namespace's unmapped key is refused (sequence 255); -11 when
// no entry is free (a forced collection is asked for; retry later).
int btu_trans_init_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 cls, u32 *base_pbn, u32 *seq,
                              u32 *ec, u32 *new_entry, u8 mount);
// Records one sector: 0, or 1 when the entry no longer matches base/ec.
int btu_trans_write_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 base_pbn, u32 cls,
                               u32 sect_attr, u32 ec, u32 sector, u64 psn);
// The base pbn; the physical sector now holding `sector` and the entry's
// sequence; `present` 1 when the sector lies in the entry.
u32 btu_trans_read_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 sector, u64 *psn, u32 *seq,
                              u32 *cls, u32 *present);
// Gives back a reference of init_map_sector: the references left, or -1
// when the entry does not match (nothing changed).
int btu_trans_map_sector_drop_ref(ftl_instance *fi, u32 ns, u64 lbn, u32 base_pbn, u32 ec);
// Sets the entry's sequence (start-up only).
void btu_init_map_seq(ftl_instance *fi, u32 ns, u64 lbn, u32 seq);
void btu_trans_wait_for_l4_seq_rollover(ftl_instance *fi, u32 ns, u64 lbn);
// The data attribute a sector-level entry records for `sector` (0 when
// the LBN has no entry or none is kept).
u32 btu_trans_read_sector_attr(ftl_instance *fi, u32 ns, u64 lbn, u32 sector);
int btu_trans_is_sector_from_orig_pbn(ftl_instance *fi, u32 ns, u64 lbn, u32 sector);
void btu_trans_get_orig_pbn(ftl_instance *fi, u32 value, u32 *out);
typedef int (*l4_block_test_fn)(ftl_instance *fi, void *ctx, u64 block, u32 spb);
int btu_trans_get_entry_from_usb_array(ftl_instance *fi, u32 idx, u32 *ns, u64 *lbn, u64 *block,
                                       l4_block_test_fn test, void *ctx);
// Hands entries to the sector-granular collector: how many, or -2.
int btu_trans_get_l4nodes(ftl_instance *fi, u32 *refs, u32 *nss, u64 *lbns, int max, int force);
void btu_trans_add_back_to_ulist(ftl_instance *fi, u32 idx);
// Releases what an old map value held, once its replacement's record is
// written.
void btu_trans_invalidate_entry(ftl_instance *fi, u32 value, u32 flags);
u32 btu_trans_inuse_l4_count(ftl_instance *fi);

// ---- inside the context (btu_trans.cc, btu_trans_l4.cc)
int trans_l4_init(ftl_instance *fi, trans_ctx *t);
void trans_l4_deinit(trans_ctx *t);
l4_entry *trans_l4_at(trans_ctx *t, u32 idx);
int trans_l4_show(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);
int trans_l4_write(ncxcommon::proc_reg *reg, u64 value, const char *text, int len, u64 *iter);
// Detaches the entry an old value referred to (write_map_pbn).
void trans_l4_detach(ftl_instance *fi, trans_ctx *t, l4_entry *e);
// Raw look-up / store through whichever map the instance has.
u32 trans_lookup(ftl_instance *fi, trans_ctx *t, u32 ns, u64 lbn, u32 *cls, u32 *attr, u32 *hit,
                 int bump);
int trans_store(ftl_instance *fi, trans_ctx *t, u32 ns, u64 lbn, u32 value, u32 cls, u32 attr,
                u32 hit);
bool trans_sparse(const ftl_instance *fi);
void seg_inval_add(ftl_instance *fi, u32 pbn, s32 n);

} // namespace ncxv3
