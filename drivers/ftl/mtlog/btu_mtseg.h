// The metadata log of a zone: the ring of map updates between the producers
// (the qftl_* facade) and the log writer, and the log's per-zone state
// (its segments, markers, threads and "meta_stats").
#pragma once

#include <vector>

#include "plat/list.h"
#include "plat/wait.h"
#include "proc_reg.h"
#include "qftl_btu.h"

namespace ncxv3
{
struct nio;

// ---- the map-update ring
// One slot's update (in memory; the writer logs it in a record).
struct map_update_entry {
    u64 lbn; // or a negative special lbn (qftl_facade.h) for a segment event
    u32 pbn; // 1: the lbn was deleted; 0: none
    u32 ns;
    u32 attr;
    u32 rsvd;
};
static_assert(sizeof(map_update_entry) == 24);

typedef void (*map_update_done_fn)(void *arg, int status);
struct map_update_cb {
    map_update_done_fn done; // null: no upcall
    void *arg;
    u32 done_flag; // the upcall step ran; cleared when the slot is reaped
    int status;    // 0, or the error met while applying the slot
};
static_assert(sizeof(map_update_cb) == 24);

struct metalog_map_ring {
    u32 slots; // S
    map_update_entry *entry;
    map_update_cb *cb;
    u32 *old_pbn;
    u32 *caller_class;
    u32 rear;       // next slot to hand out
    u32 front;      // oldest slot the writer has not taken
    u32 unconsumed; // handed out, not yet taken by the writer
    u32 in_flight;  // handed out, not yet retired
    u64 handed_out;
    u64 rmap_adds, rmap_empty;
    spinlock_t lock;
};

// S = 8 * ((W - R) / 2) / 24 in 32-bit arithmetic.
u32 mt_ring_slots(u32 wb_size, u32 reserved);

// Producer side. Credits (one per slot in flight) bound the ring: 0, or -11
// when the limiter refuses to wait.
int btu_mtlog_reserve_entries(ftl_instance *fi, u32 n, int caller_class = 0);
void btu_mtlog_return_entries(ftl_instance *fi, u32 n, int caller_class = 0, int flag = 0);
struct mtlog_ctx;
// The limiter's credits now, in slots (negative while producers wait).
s64 mtlog_credits_left(const mtlog_ctx *c);
// Hands out n consecutive zeroed slots with the ring lock held until a
// put: 1 when they reach the end of the arrays, else 0. More than the ring
// holds is a failed internal check.
int get_map_buffer(ftl_instance *fi, u32 *first, u32 n, unsigned long *flags);
map_update_entry *get_map_buf_from_index(ftl_instance *fi, u32 index);
u32 *get_old_parr_buf_from_index(ftl_instance *fi, u32 index);
u32 *get_caller_buf_from_index(ftl_instance *fi, u32 index);
map_update_cb *get_cb_buf_from_index(ftl_instance *fi, u32 index);
void put_map_buffer(ftl_instance *fi, unsigned long *flags);
void put_map_buffer_nowakeup(ftl_instance *fi, unsigned long *flags);

// Writer side.
int get_write_buffer(ftl_instance *fi, u32 *front, u32 *count);
void put_write_buffer(ftl_instance *fi, u32 front, u32 n, int status);
// Queues n retired slots for their upcalls.
void mt_queue_upcalls(ftl_instance *fi, u32 n);
void btu_do_upcalls_if_needed(ftl_instance *fi, int limit, int no_wake);
// Every pending upcall, two at a time, the writer not woken.
void btu_do_all_upcalls(ftl_instance *fi);
void mt_do_cb_write_buffer(ftl_instance *fi, u64 first, u32 n, int status, int no_wake);
// Reaps the slots whose upcall step ran, in ring order, giving back one
// credit each: the number reaped.
u32 mt_reap_upcalls(ftl_instance *fi);
void btu_mtlog_wake_mtw_thread_unconditional(ftl_instance *fi);
void btu_mtlog_force_wake_mtw_thread(ftl_instance *fi, int no_wake, u32 n);

struct mtlog_ctx;
int mt_update_map_desc_init(mtlog_ctx *ctx, u32 du_page, u32 unused);
void mt_update_map_desc_deinit(metalog_map_ring *ring);

// ---- the credit limiter: a rate controller (ratio 1:1, credits and
// maximum S/2) labelled "MTL" in the statistics.
struct mtlog_credits {
    int id;  // the controller; 0 when none
    u32 max; // units
};

// ---- the log's state
#define MTLOG_SEG_NODES 16u
#define MTLOG_MAX_EBS_PER_SEG 64u
#define MTLOG_DU_PAIRS 4u
#define MTLOG_NO_SEQ (~0ull)

// Mount scan states.
#define MTLOG_SCAN_START 1
#define MTLOG_SCAN_DONE 2
#define MTLOG_SCAN_UE 4
#define MTLOG_SCAN_EMPTY 8

// Delayed-write pair states.
#define MTLOG_DW_FREE 0x10u
#define MTLOG_DW_OPEN 0x1u
#define MTLOG_DW_ISSUED 0x100u
#define MTLOG_DW_FAILED 0x1000u

struct mtlog_seg_node {
    segment_descriptor *seg; // null: spare
    u32 selected;
    u64 first_seq;   // first record sequence written into it
    u64 pending_bad; // one bit per erase block
    list_head link;
};

struct mtlog_thread_block {
    list_head head;
    task_struct *task;
    ftl_instance *fi;
    wait_queue_head_t wq;
    u32 word; // writer: the ring's unconsumed count; collapse: wake flag
    u32 inline_flag;
    spinlock_t lock;
    u64 rsvd[2];
};

struct mtlog_dw_pair {
    u32 state;
    u64 start;
    void *image;
};

struct mtlog_ctx {
    list_head spare, passive, free;
    mtlog_seg_node *cur;
    u32 last_failed_pool;
    u16 last_failed_status;
    s64 cur_pos, end_pos;
    u32 commit_failures;
    u64 seg_seq; // last allocated metalog segment sequence
    u32 cur_pair, dw_status, dw_busy;
    mtlog_dw_pair dw[MTLOG_DU_PAIRS];
    spinlock_t spare_lock, passive_lock, free_lock;
    u64 maps_written, wbs_started;
    u32 passive_count, free_count, passive_hwm, free_hwm;
    u32 mtw_free_waits, mtc_free_waits;
    u32 copies, collapse_trigger, du_page;
    metalog_map_ring *ring;
    mtlog_thread_block mtw, mtc;
    // The writer's wait for its own log writes: apart from mtw.wq, which every
    // producer wakes, so that a round's arrivals do not wake it mid-write.
    // Zero (kzalloc) is an empty queue.
    wait_queue_head_t dw_wq;
    u32 mtc_running;
    u8 mount_scan_state;
    mtlog_credits credits; // labelled "MTL"
    ncxcommon::proc_reg reg_meta_stats;
    int reg_up;
    ftl_instance *fi;
    ncxcommon::debugctrl *dbg;
    u32 pool_cursor, last_alloc_seg;
    u32 collapse_in_progress;
    u8 *stage; // record data of one DU pair
    u32 stage_len;
    u8 *stage_start, *stage_wr, *stage_end;
    u32 stage_first_slot;
    u8 *pair_buf; // 2 x P
    u8 *wb_img[2];
    u32 wb_img_len;
    u32 wb_dirty[2];
    u32 wb_cur;
    nio *dw_nio[MTLOG_DU_PAIRS];
    nio *wr_nio, *rd_nio;
    u32 pairs; // D / 2
    u64 start_marker, end_marker;
    u32 markers_unread; // dirty mode
    u64 last_seq;
    u64 skipped;
    // The replay in dirty mode past a write buffer lost in both copies:
    // its position (after it), read error, segment and the end of its erase
    // block while the failed commit's rewrite is awaited.
    u64 lost_wb_end, lost_eb_end;
    int lost_wb_err;
    bool awaiting_rewrite;
    mtlog_seg_node *lost_node;
    u64 rmap_deleted;
    u64 invalidations; // old blocks released by retired slots
    u32 rus_per_wb;
    // upcalls: pending and awaiting reap are atomic; the upcall lock
    // serialises the runners.
    u32 pending_upcalls;
    u32 awaiting_reap;
    u64 reap_idx, upcall_idx;
    spinlock_t upcall_lock;
    u32 retention_req, retention_done;
    wait_queue_head_t retention_wq;
    u32 retention_pending, forced_passives, qtf_sync_thr, qtf_syncs;
    u32 segs_skipped, cleared;
    s32 force_wake;
    u64 force_wake_ts, force_wake_expiries, force_wake_yields, force_wake_spin_yields;
    // the writer (btu_mtw.cc) and its segments (btu_mtw_seg.cc)
    u64 ret_served;         // retention requests served
    u32 worst_status;       // of the failed commits being handled
    pool_bmap failed_pools; // pools the log no longer writes into
    nio *rw_nio;            // plain writes of the images after a failed commit
    u32 pair_of_nio[MTLOG_DU_PAIRS];
    u64 dw_writes; // write units submitted
    // the collapse side (btu_mtc.cc): its statistics, and the refill of
    // the free list that the writer may run too
    u64 clps_prev_total, clps_last_synced, clps_released, clps_passes;
    struct mutex populate_mx;
};

// The zone's log state, or null (instances built without one).
mtlog_ctx *mtlog_of(ftl_instance *fi);

// Creation at basic bring-up and tear-down: persist 1 stores new markers,
// 0 the ones read at creation.
int btu_mtlog_init_ds(ftl_instance *fi, u32 du_page);
void btu_mtlog_deinit_ds(ftl_instance *fi, int persist);
// Threads: the writer (ncx_mtw) and the collapse side (ncx_mtc); both carry
// the platform thread name "fn".
int btu_mtlog_init_thread(ftl_instance *fi);
void btu_mtlog_deinit_thread(ftl_instance *fi);
int btu_mtlog_gc_init_thread(ftl_instance *fi);
void btu_mtlog_gc_deinit_thread(ftl_instance *fi);
int mt_create_worker_thread(ftl_instance *fi, mtlog_thread_block *blk, int (*fn)(void *),
                            const char *name_fmt);
// A commit (1) or retention pass (0) of the writer; with wait, sleeps
// until it is done.
void btu_initiate_metalog_retention(ftl_instance *fi, int commit, int wait);

u32 btu_mtseg_segmaps(ftl_instance *fi);

// The word-line template record of metadata-log segments.
struct __attribute__((packed)) mtlog_template_record {
    u32 crc; // tsr_crc32_le(seed, bytes 4-31)
    u32 count;
    u64 seq;
    u32 key;
    u32 pbn;
    u32 attr;
    u32 zero;
};
static_assert(sizeof(mtlog_template_record) == 32);
static_assert(offsetof(mtlog_template_record, count) == 4);
static_assert(offsetof(mtlog_template_record, seq) == 8);
static_assert(offsetof(mtlog_template_record, key) == 16);
static_assert(offsetof(mtlog_template_record, pbn) == 20);
static_assert(offsetof(mtlog_template_record, attr) == 24);
#define MTLOG_TEMPLATE_ATTR 0xF0F0F0F0u

void mtlog_template_record_fill(ftl_instance *fi, mtlog_template_record *r);
void wl_ctx_fill_template_mtlog(ftl_instance *fi, void *buf, u32 len);
// 1 for the template record (counted in the instance), else 0.
int is_wl_template_record_mtlog(ftl_instance *fi, const void *rec);

// The metalog sequence a metadata-log segment's header carries (bytes
// 32-39 of its record).
u64 mtlog_seg_seq(const segment_descriptor *sd);
void mtlog_set_seg_seq(segment_descriptor *sd, u64 seq);

int btu_meta_stats(seq_file *m, ncxcommon::proc_reg *reg, u64 *iter);

// ---- records (on flash, little-endian): 32 bytes, 64 in namespace mode
struct __attribute__((packed)) metalog_record {
    u32 crc; // tsr_crc32_le(seed, bytes 4 to the end of the record)
    u32 count;
    u64 seq;
    u8 payload[48]; // 16 bytes used by a 32-byte record
};
static_assert(sizeof(metalog_record) == 64);
static_assert(offsetof(metalog_record, count) == 4);
static_assert(offsetof(metalog_record, seq) == 8);
static_assert(offsetof(metalog_record, payload) == 16);

struct __attribute__((packed)) mtlog_ent32 {
    u32 key, pbn;
};
struct __attribute__((packed)) mtlog_ent32a {
    u32 key, pbn, attr, zero;
};
struct __attribute__((packed)) mtlog_ent64 {
    u64 lbn;
    u32 ns, pbn;
};
struct __attribute__((packed)) mtlog_ent64a {
    u64 lbn;
    u32 ns, pbn, attr, zero;
};
static_assert(sizeof(mtlog_ent32) == 8 && sizeof(mtlog_ent32a) == 16);
static_assert(sizeof(mtlog_ent64) == 16 && sizeof(mtlog_ent64a) == 24);
static_assert(offsetof(mtlog_ent64, pbn) == 12 && offsetof(mtlog_ent64a, attr) == 16);

// Record size (32 or 64) and entries per record of the instance.
u32 mtlog_rec_size(const ftl_instance *fi);
u32 mtlog_rec_entries(const ftl_instance *fi);
// Builds one record of n entries (n at most mtlog_rec_entries).
void mtlog_record_build(ftl_instance *fi, void *rec, u64 seq, const map_update_entry *e, u32 n);
// Decodes one record: 0 with its entries (keys beyond the last block read
// as negative special keys), or -EBADMSG when its CRC or count is wrong.
int mtlog_record_decode(ftl_instance *fi, const void *rec, u64 *seq, map_update_entry *out, u32 *n);

// ---- the writer's segments and delayed writes (btu_mtw_seg.cc)
int mt_issue_dw_request(ftl_instance *fi, const u8 *recs, u32 bytes, u32 first_slot);
int mt_commit_pending_and_handle_failure(ftl_instance *fi, int sw);
int mt_force_commit_partial_stripes(ftl_instance *fi, u32 index);
int mt_set_next_wr_seg(ftl_instance *fi);
// Renews the alternate write locations of a pool after the log's commit in
// it failed with `status`: 0 or the allocation error.
int set_pool_alt_loc(ftl_instance *fi, u32 pool, u32 status);
void mt_set_next_good_eb(ftl_instance *fi);
int mt_mark_passive(ftl_instance *fi, segment_descriptor *sd);
segment_descriptor *allocate_metalog_segment(ftl_instance *fi);
void populate_mtlog_dirty_list(ftl_instance *fi, u32 count);
// Waits for every commit and submits the open ones (the writer's end).
int mt_finish_pairs(ftl_instance *fi);
// The descriptors of the log, taken at creation and given back at the end.
int mt_get_nios(mtlog_ctx *c);
void mt_put_nios(mtlog_ctx *c);
// Applies a written batch (btu_mtw.cc).
void mt_apply_batch(ftl_instance *fi, const u8 *recs, u32 bytes, u32 first_slot);
// Asks the collapse side to run.
void mt_wake_collapse(mtlog_ctx *c);

// ---- the collapse side (btu_mtc.cc)
// Switch of the collapse thread (on; tests that run cycles themselves turn
// it off). Off, the writer allocates its segments as it needs them and the
// log never gives one back.
extern u32 mtlog_collapse_enable;
// One collapse cycle: 0, or the error that ends the thread.
int mt_commit_collapsed_data(ftl_instance *fi);
// Wakes the collapse thread when it runs.
void btu_meta_collapse(ftl_instance *fi);
// 1 when an update of the ring not yet retired maps (ns, lbn) over
// old_pbn, else 0.
int lookup_lbn_in_mtbuf(ftl_instance *fi, u32 ns, u64 lbn, u32 old_pbn);
// 0 when it just flagged a log segment for retention, 1 when the segment
// is no log segment or was flagged before.
#define SEGD_F_MTLOG_RETENTION 0x8000u
int btu_meta_seg_retention_reloc(segment_descriptor *sd);

// ---- the start-up read (btu_mtlog_read.cc)
// Reads the next write buffer of the log into `out` (capacity in bytes, at
// least an erase block): 0 with *count entries (possibly none), -ENOENT once
// the log is exhausted, -EBADMSG in dirty mode when a read lost several DUs
// and a record with them, -EINVAL for a short buffer.
int btu_mtlog_read(ftl_instance *fi, map_update_entry *out, u32 capacity, u32 *count);

// ---- test seams
// When set, a batch's records go to it instead of the card (instances
// built by hand have none): its result is the write's.
typedef int (*mtlog_write_seam_fn)(ftl_instance *fi, const u8 *recs, u32 bytes, u32 first_slot);
extern mtlog_write_seam_fn mtlog_write_seam;

} // namespace ncxv3
