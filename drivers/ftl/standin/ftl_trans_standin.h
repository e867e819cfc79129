// Stand-ins of what the facade calls that is not here yet: the map dump
// (hung off the translation context), reverse-map reads,
// the metadata log's map-update ring and writer, segment references, the
// bad-block handler, error statistics, read disturb, alternates, key
// ranges. Each keeps its calls' contracts (their fatal assertions and error
// codes) and what it was asked, for tests. The translation context
// (btu_trans.h) is fi->mod[FTL_MOD_TRANS], the ring off [FTL_MOD_MTLOG], the handler off
// [FTL_MOD_BBH] (their init/deinit are declared in ftl_standin.h).
#pragma once

#include <vector>

#include "btu_alt.h"
#include "btu_mseg.h" // the reverse map
#include "btu_mtseg.h" // the metadata log's ring and writer
#include "btu_trans.h"
#include "qftl_btu.h"

namespace ncxv3
{
struct superbuf;
struct ndm_zone_params;

// ---- map dump and rebuild (the map paging layer's state)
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
// Nothing to rebuild from: the map starts empty. Fault point
// "ftl_build_fmap" answers -EIO.
int btu_trans_build_fmap(ftl_instance *fi, ndm_zone_params *zp);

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
