// Stand-ins of what the facade calls that is not here yet: the forward map
// (sector-level entries, bitmap, block locks, map dump), reverse-map reads,
// the metadata log's map-update ring and writer, segment references, the
// bad-block handler, error statistics, read disturb, alternates, key
// ranges. Each keeps its calls' contracts (their fatal assertions and error
// codes) and what it was asked, for tests. The map hangs off
// fi->mod[FTL_MOD_TRANS], the ring off [FTL_MOD_MTLOG], the handler off
// [FTL_MOD_BBH] (their init/deinit are declared in ftl_standin.h).
#pragma once

#include <vector>

#include "btu_alt.h"
#include "btu_mtseg.h" // the metadata log's ring and writer
#include "qftl_btu.h"

namespace ncxv3
{
struct superbuf;
struct ndm_zone_params;

// ---- forward map
// A raw map entry is a pbn, or, with the top bit set, a reference to a
// sector-level (L4) entry (the negated entry index + 1).
#define TRANS_L4_REF(idx) ((u32)(-(s32)((idx) + 1)))
#define TRANS_IS_L4_REF(raw) (((raw) & 0x80000000u) != 0)
#define TRANS_L4_IDX(raw) ((u32)(-(s32)(raw)) - 1)
#define TRANS_WR_STATS 0x20u     // write_map_pbn flags
#define TRANS_WR_NO_LOOKUP 0x40u
#define TRANS_DUMP_WRITING 2u     // the dump state while it writes
// The sector-level sequence limit is 2 ^ usb_l4_max_seq.
extern u32 usb_l4_max_seq;

// Under the lock (btu_trans_lock_lbn): the pbn, 0 when not mapped.
u32 btu_get_map(ftl_instance *fi, u32 ns, u64 lbn, u32 *pbn, u32 *l4_seq, u32 *l4_refs,
                void **l4_handle, u32 *cls, u32 *tree_word, u32 sparse_flags);
// Unlocked look-up: the pbn (the base pbn of a sector-level entry, whose
// sequence, reference count and handle it reports; 0 otherwise). Any out
// may be null. The class is 0 in a plain map.
u32 btu_trans_read_map_pbn(ftl_instance *fi, u32 ns, u64 lbn, u32 *raw, u32 *l4_seq,
                           u32 *l4_refs, void **l4_handle, u32 *cls, u32 *tree_word,
                           u32 sparse_flags, u32 tree_flags);
// Unlocked: the raw entry, its attribute (0 in a plain map) and class.
void btu_trans_get_entry(ftl_instance *fi, u32 ns, u64 lbn, u32 *raw, u32 *attr, u32 *cls);
// Maps the block to `pbn` (0 unmaps it), clearing a sector-level entry it
// had. A write while the map dump writes is a fatal assertion.
void btu_trans_write_map_pbn(ftl_instance *fi, u32 ns, u64 lbn, u32 pbn, u32 flags, u32 cls,
                             u32 attr);
// Sparse maps only; expected 2 is any pbn. See the fatal cases in the .cc.
void btu_trans_update_map_attr(ftl_instance *fi, u32 ns, u64 lbn, u32 expected_pbn, u32 attr);
// The block's base pbn; the physical sector of `sector` (from the entry, or
// the block's own position of it when the entry has none) and the entry's
// sequence; `present` 1 when the sector lies in the sector-level entry.
u32 btu_trans_read_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 sector, u64 *psn,
                              u32 *seq, u32 *cls, u32 *present);
int btu_trans_is_sector_from_orig_pbn(ftl_instance *fi, u32 ns, u64 lbn, u32 sector);
// Takes (or reuses) the block's sector-level entry and accounts one sector
// write (caller holds the block lock): the base pbn, the new sequence, the
// base segment's erase count and whether the entry is new. A cache-owned
// namespace's block without any mapping is refused: sequence 255, nothing
// changed. Returns the entry's outstanding references (0 when refused).
int btu_trans_init_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 cls, u32 *base_pbn,
                              u32 *seq, u32 *ec, u32 *new_entry, u8 mount);
// Sets the entry's sequence (start-up only); no entry is a fatal assertion.
void btu_init_map_seq(ftl_instance *fi, u32 ns, u64 lbn, u32 seq);
// Records one sector: 0, or 1 when the entry no longer matches base/ec.
int btu_trans_write_map_sector(ftl_instance *fi, u32 ns, u64 lbn, u32 base_pbn, u32 cls,
                               u32 sect_attr, u32 ec, u32 sector, u64 psn);
// Gives back a reference of init_map_sector: the references left, or -1
// when the entry does not match (nothing changed).
int btu_trans_map_sector_drop_ref(ftl_instance *fi, u32 ns, u64 lbn, u32 base_pbn, u32 ec);
void btu_trans_wait_for_l4_seq_rollover(ftl_instance *fi, u32 ns, u64 lbn);
// -1 when the block's bit is set, else 0; the setter is the map update's.
int btu_trans_bitmap_is_lbn_set(ftl_instance *fi, u32 ns, u64 lbn);
void btu_trans_bitmap_set_lbn(ftl_instance *fi, u32 ns, u64 lbn);
void btu_trans_lock_lbn(ftl_instance *fi, u32 ns, u64 lbn);
void btu_trans_unlock_lbn(ftl_instance *fi, u32 ns, u64 lbn);

// ---- map dump and rebuild
void btu_trans_map_dump_set_state(ftl_instance *fi, u32 state);
u32 btu_trans_map_dump_read_state(ftl_instance *fi);
typedef int (*trans_map_read_fn)(void *arg);
void trans_register_map_read(ftl_instance *fi, trans_map_read_fn cb, void *arg);
int btu_trans_map_start(ftl_instance *fi);
int btu_trans_map_end(ftl_instance *fi);
// A data node of the dump: two words per index (-2 for one never added).
struct trans_data_node {
    u64 v0, v1;
};
int btu_trans_add_data_node(ftl_instance *fi, u32 index, u64 v0, u64 v1);
int btu_trans_get_data_node(ftl_instance *fi, u32 index, void **node);
// Logs "Data nodes haven't been dumped. Not dumping map nodes." unless a
// map_start/map_end pass ran before.
void btu_paging_dump_map_nodes(ftl_instance *fi);
// Nothing to rebuild from: the stand-in map starts empty. Fault point
// "ftl_build_fmap" answers -EIO.
int btu_trans_build_fmap(ftl_instance *fi, ndm_zone_params *zp);
// Reverse-map entries of `count` flash blocks from `pbn`: from the table
// tests fill (rmap_standin_set), 0 elsewhere; any out array may be null.
// -22 for a run past the device.
int btu_rmap_read(ftl_instance *fi, u32 pbn, u32 count, u64 *lbns, u32 *nsids, u32 *attrs,
                  void *ctx);
void rmap_standin_set(ftl_instance *fi, u32 pbn, u64 lbn, u32 ns, u32 attr);

// ---- segment references (counts in the segment descriptor)
int btu_get_seg_reference(ftl_instance *fi, u32 pbn, int n);
void btu_put_seg_reference(ftl_instance *fi, u32 pbn, int n);
int btu_read_seg_reference(ftl_instance *fi, u32 pbn);
void btu_get_seg_bb_reference(ftl_instance *fi, u32 pbn, int n);
void btu_put_seg_bb_reference(ftl_instance *fi, u32 pbn, int n);
int btu_read_seg_bb_reference(ftl_instance *fi, u32 pbn);
// Called (when set) each time btu_get_seg_reference answers -11: lets a
// test change the map between a look-up and its retry.
extern void (*seg_ref_busy_hook)(ftl_instance *fi, u32 pbn);

// ---- namespace flags the map updates read (records of ftl_standin.h)
int btu_ns_in_delete(ftl_instance *fi, u32 ns);
int btu_ns_strict_dirty_limit(ftl_instance *fi, u32 ns);

// ---- bad-block handler (the handler is fi->mod[FTL_MOD_BBH])
enum { BBW_READ_RESUBMIT = 1, BBW_WRITE_RESUBMIT, BBW_RELOCATE_BB, BBW_REALIGN, BBW_RDWL,
       BBW_WRWL, BBW_RELOCATE_ANY, BBW_READ_RETRY, BBW_TYPES };
#define BBH_RING_SLOTS 64u
typedef int (*bbh_cb_fn)(void *arg);
int add_badblock_work_read_retry(void *bbh, void *ctx, u32 pbn, u32 a, u32 b, int urgent);
int add_badblock_work_read_resubmit(void *bbh, void *ctx, u32 pbn, u32 a, u32 b, int urgent);
int add_badblock_work_write_resubmit(void *bbh, void *ctx, u32 pbn, u32 a, u32 b, int urgent);
int add_badblock_work_realign(void *bbh, void *ctx, u32 pbn, u32 col_mask, u32 a, u32 b,
                              int urgent);
int add_badblock_work_relocate(void *bbh, u32 pbn, int type, u32 a, u32 b, int urgent);
int get_badblock_credit(void *bbh);
void put_badblock_credit(void *bbh);
void badblock_register_resubmit_callback(void *bbh, bbh_cb_fn rd, bbh_cb_fn wr);
void badblock_register_realign_callback(void *bbh, bbh_cb_fn fn);
void badblock_register_read_retry_callback(void *bbh, bbh_cb_fn fn);
void badblock_unregister_resubmit_callback(void *bbh);
void badblock_unregister_realign_callback(void *bbh);
void badblock_unregister_read_retry_callback(void *bbh);

// The handler's record for tests (null without a handler).
struct bbh_standin_rec {
    u32 queued[BBW_TYPES];    // works accepted by type
    u32 normal, urgent;       // on each ring
    u32 last_pbn, last_mask;  // of the last work accepted
    void *last_ctx;
    int result;               // what the next add answers when not 0
    u32 credits_got, credits_put;
    bbh_cb_fn read_resubmit, write_resubmit, realign, read_retry;
};
bbh_standin_rec *bbh_standin_of(ftl_instance *fi);
// Finishes the relocation queued for the erase block of `pbn`.
void bbh_standin_relocated(ftl_instance *fi, u32 pbn);
// Relocations queued and not yet finished (0 without a handler).
u32 bbh_get_pending_relocate_count(void *bbh);

// ---- read resubmission, read disturb
int btu_read_resubmit(ftl_instance *fi, superbuf *sb);
// Calls so far; what the next ones answer.
u32 read_resubmit_standin_calls(ftl_instance *fi);
void read_resubmit_standin_set(ftl_instance *fi, int result);
extern int rdwl_disable;
void btu_rdwl_handle_read(ftl_instance *fi, u32 eb, int active);
// Reads counted for the erase block (one per read, two when active).
u32 rdwl_standin_count(ftl_instance *fi, u32 eb);


// ---- key ranges: a handle (ns_standin_rec::kr) is a table of nodes
struct kr_standin_node {
    u64 first, last; // blocks covered
    u64 class_reads[5];
};
struct kr_standin {
    u32 n;
    kr_standin_node node[4];
};
// 0 with the node covering `lbn`, or -2.
int key_range_lookup(void *range, u64 lbn, void **node);

} // namespace ncxv3
