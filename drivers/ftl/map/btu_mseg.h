// The map-segment layer under the reverse-map tree: L0 map segments hold
// the tree's nodes, L1 map segments the log of its header nodes, each
// written in mirrored copies. The rest of the FTL reaches the reverse map
// through the btu_rmap_* service here.
#pragma once

#include "ftl_raid1.h"
#include "plat/list.h"
#include "plat/wait.h"
#include "qftl_btu.h"
#include "qtree_flash.h"

namespace ncxv3
{

// Bit of a map segment's flags word: its contents are to be moved (a failed
// write or read, a retention request); cleared when the segment is taken.
#define SEGD_F_MAP_RELOC 0x1u

// The user words of a map segment's header record (bytes 32 to 47).
struct __attribute__((packed)) map_seg_words {
    u32 seq;     // orders the segments of one kind
    u32 hdr_gen; // L1 only: header generation when the segment was taken
    u32 end;     // L1 only: 1 once a whole header GC landed in it
    u32 zero;
};
static_assert(sizeof(map_seg_words) == 16);
static_assert(offsetof(segment_header_record, eb_cols) + sizeof(map_seg_words) ==
              offsetof(segment_header_record, read_count));

map_seg_words map_seg_words_get(const segment_descriptor *sd);
void map_seg_words_set(segment_descriptor *sd, const map_seg_words &w);

struct map_seg_entry {
    segment_descriptor *sd;
    list_head link;
    u64 pending_bad; // erase blocks of the segment a write failed in
};

// "rmap_stats" reads next_seq, count, wpos, gc_pending and the counters
// from rd_errs to bad_skipped without a lock while the map's threads move
// them: every change of those while the instance runs is atomic.
struct map_seg_list {
    u32 next_seq;
    u32 count;
    u32 gc_thr;
    u32 kind; // 16 (L0) or 128 (L1)
    u32 last_pool;
    wait_queue_head_t wq;
    u32 pending; // writes in flight (atomic)
    int wresult; // of the last write
    map_seg_entry *active;
    nio *wnio;
    void *wdata;
    u32 wpos;          // next write block of the active segment
    map_seg_entry *rd; // L1 start-up read cursor
    u32 rd_pos;
    u32 rd_fixup;
    list_head used;
    list_head free;
    map_seg_entry *entries; // all of them, one allocation
    u32 nentries;
    raid1_cfg *cfg;
    u32 gc_pending;
    u32 rd_errs;
    u32 gc_ok, gc_fail;
    u32 wholly_invalid;
    u32 bad_skipped;
    u32 stab_units; // fillers written to make the last units stable
    u32 fixup_seg; // highest-sequence segment after a dirty start (0: none)
    spinlock_t lock;
};

// What btu_rmap_init derives from the instance's geometry.
struct mseg_geo {
    u32 W, E, B, S, K, e;
    u32 N, Nc, U, H;
    u32 lost;     // FTL blocks per write block in the ECC share
    u32 l0_slots; // per L0 segment
    u32 l1_recs;  // header records per L1 segment
    u64 fblocks;  // flash blocks
};
// 0, or -22 for a geometry the layer cannot lay out.
int mseg_geometry(const ftl_instance *fi, mseg_geo *g);

// The layer's state, fi->mod[FTL_MOD_RMAP].
struct rmap_state {
    qtf_tree *tree;
    mseg_geo g;
    map_seg_list l0, l1;
    u32 hdr_gen;
    // From here to async_total "rmap_stats" reads without a lock: changed
    // as atomics while the instance runs.
    u32 l0_min_seq;
    u64 deleted_lbn_res;
    u64 virt_ovr, virt_seq;
    u64 mtbuf_hit, mtbuf_miss; // staleness checks against the log's ring
    u32 async_inflight;
    u64 async_total;
    u32 loaded;
    spinlock_t tok_lock;
    wait_queue_head_t tok_wq;
    nio **tok; // asynchronous tokens first, then the synchronous ones
    u32 ntok_async, ntok;
    nio *l1_rd;
    u32 *lk_ns;
    u64 *lk_lbn;
    u32 *lk_attr;
    void *lk_buf;
    size_t lk_bytes;
    u32 lk_node; // node held in the lookup buffer (~0: none)
    u32 cache_cursor;
    char *stats;
    semaphore view_sem; // the views share the lookup buffer
    ncxcommon::proc_reg regs[5];
    u32 nregs;
};
rmap_state *rmap_of(ftl_instance *fi);
// Reverse-map syncs between two forced commits of the metadata log: the
// tree's node pool over its reserve, less 2; at least 1 (also without a
// tree).
u32 get_max_qtf_sync(ftl_instance *fi);

// Sync token count: the service never stops the host for want of one.
#define MSEG_SYNC_TOKENS 128u

// ---- bring-up and tear-down
// The geometry and the tree alone, into a zeroed state (no map segments,
// no I/O): what btu_rmap_init starts with.
int mseg_tree_init(ftl_instance *fi, rmap_state *r);
int btu_rmap_init(ftl_instance *fi);
void btu_rmap_deinit(ftl_instance *fi);

// ---- the service
int btu_rmap_add(ftl_instance *fi, u32 pbn, u32 ns, u64 lbn, u32 attr, u32 no_old, u32 old_pbn);
// Records a deleted block: with namespaces a virtual key, and in every
// mode the block's entry dropped from its node. 0, -ENOSPC when no virtual
// node was free (the map collection is asked for; the drop still holds the
// delete), or the tree's error.
int btu_virt_rmap_add(ftl_instance *fi, u32 old_pbn, u32 ns, u64 lbn);
// Retention asks for a map segment's move: an L0 (L1) map segment not yet
// flagged is flagged and its list's collection asked for (the L1 one
// rewrites the whole log): 0; anything else 1. Any thread.
int btu_rmap_l0_retention_reloc(ftl_instance *fi, segment_descriptor *sd);
int btu_rmap_l1_retention_reloc(ftl_instance *fi, segment_descriptor *sd);
int btu_rmap_del_node(ftl_instance *fi, u32 key);
int btu_rmap_sync(ftl_instance *fi);
// Reverse look-up of `count` blocks from `pbn`, inside one segment (else
// -22). Without `rq` the arrays are filled on return; with it the call
// returns 0 once the look-up was answered or started and rq->fn reports
// the status (possibly before the return). `attr` may be null.
int btu_rmap_read(ftl_instance *fi, u32 pbn, u32 count, u32 *ns, u64 *lbn, u32 *attr,
                  rmap_read_request *rq);
void btu_rmap_cache_verify(ftl_instance *fi);
// The start-up load of the tree (qtree_flash_read.cc); the map counts as
// loaded afterwards whatever the result.
int btu_rmap_read_log(ftl_instance *fi, u32 read_nodes);
int btu_get_dataseg_target(ftl_instance *fi, u32 seg);
u64 btu_rmap_mem_usage(ftl_instance *fi);

// ---- the tree's callbacks
int mseg_read(ftl_instance *fi, void *buf, u32 n, u32 crc, u32 first, u32 count,
              rmap_read_request *rq);
int mseg_write(ftl_instance *fi, void *data, u32 *loc, u32 kind);
int mseg_write_hdr(ftl_instance *fi, void *hdr, u32 *loc, u32 kind);
void begin_mseg_write_hdr(ftl_instance *fi);
void end_mseg_write_hdr(ftl_instance *fi);
int l1rec_read_node_log(ftl_instance *fi, void *hdr, u32 *hdr_num);
void seg_validate(ftl_instance *fi, u32 wu);
void seg_invalidate(ftl_instance *fi, u32 wu);
int l0_seg_check(ftl_instance *fi, u32 key, u32 ns, u64 lbn, u32 w2, int quiet);
void l0_seg_cache_full(ftl_instance *fi);
// Word-line fillers the scheduler pads partly programmed map segments
// with, and the test for an L1 one in a copy of a read header node.
void wl_ctx_fill_template_rmap_l0(ftl_instance *fi, void *buf, u32 len);
void wl_ctx_fill_template_rmap_l1(ftl_instance *fi, void *buf, u32 len);
int is_wl_template_record_rmap_l1(ftl_instance *fi, const void *buf);
int process_lbn(ftl_instance *fi, u32 key, u32 ns, u64 lbn, u32 w2, u32 attr);
int mseg_node_done(ftl_instance *fi, u32 l0_idx);
u32 mseg_get_dataseg_from_key(ftl_instance *fi, u32 key);
void mseg_seg_type_update(ftl_instance *fi, u32 seg, u32 kind);
int get_sgseq_from_ndnum(ftl_instance *fi, u32 n, u64 *seq);

// The mirrored reads' and writes' completions into both configurations.
void mseg_set_completions(rmap_state *r);

// ---- segments of the layer
int replace_map_seg(ftl_instance *fi, map_seg_list *l);
// Marks bad the erase blocks named in the entry's pending-bad bitmap.
int mseg_mark_bad(ftl_instance *fi, map_seg_entry *me);
// The map's garbage collection (the collapse thread runs it): 0, -11 for
// another pass, or an error. An error that `rmap_gc_shortage` names leaves
// the instance writable and its L0 work pending: the caller tries again
// later.
int btu_rmap_gc(ftl_instance *fi);
bool rmap_gc_shortage(int rc);
// The L0 pools' open data writes committed and the pools reserved for the
// tree's writes, and the reservation dropped.
void mseg_reserve_l0(ftl_instance *fi);
void mseg_unreserve_l0(ftl_instance *fi);
// Fillers after the last L0 and L1 units up to their stabilizer page, so
// that no later program of those erase blocks can tear them: 0 or the
// write's error.
int btu_rmap_stabilize(ftl_instance *fi);
void check_map_gc(ftl_instance *fi, map_seg_list *l);

} // namespace ncxv3
