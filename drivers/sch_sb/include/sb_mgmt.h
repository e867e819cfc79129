// Superbuffers: the 8 KB command buffers the engine fetches by DMA, the
// drive's pool of 1024 of them (two reservation classes, 16 free lists),
// their submission through the doorbell, the completion ring and error
// queue drained by the drive's completion thread, and the scheduler thread.
#pragma once

#include "hwdef/sb_engine.h"
#include "mpscq.h"
#include "ndm_dev.h"
#include "pd_hw_hal.h"
#include "plat/kernel.h"
#include "plat/list.h"
#include "plat/seq_file.h"
#include "plat/wait.h"

namespace ncxv3
{
using namespace ncx_hw;

#define SB_NUM_SUPERBUFS SBE_SUPERBUFFERS
#define SB_NUM_GROUPS SBE_GROUPS
#define SB_PER_GROUP SBE_PER_GROUP
#define SB_NUM_LISTS 16
#define SB_PER_LIST 64
#define SB_CLASS_MAX 512
#define SB_CLASS_FTL 0
#define SB_CLASS_USER 1
#define SB_HDR_BYTES 280
#define SB_ERRLIST_ENTRIES 480
#define SB_RING_ENTRIES SBE_RING_ENTRIES
#define SB_ERRQ_ENTRIES SBE_ERRQ_ENTRIES
#define SB_YIELD_US 150
#define SB_PASS_BUCKETS 8

// State word.
#define SB_STATE_FREE 1u
#define SB_STATE_ALLOC 2u
#define SB_STATE_SUBMITTED 4u
#define SB_STATE_ERROR 8u

// Superbuffer types (the type index is the tag minus SB_TYPE_READ).
#define SB_TYPE_READ 0xACDBFEu
#define SB_TYPE_DW_START 0xACDBFFu
#define SB_TYPE_DW_COMMIT 0xACDC00u
#define SB_TYPE_DW_WRITE 0xACDC01u // the copy of a split submission
#define SB_TYPE_ERASE 0xACDC02u
#define SB_TYPE_NOEWT 0xACDC03u
#define SB_TYPE_DMA 0xACDC04u
#define SB_TYPE_ALT_SET 0xACDC05u
#define SB_TYPE_ALT_SCAN 0xACDC06u

// Completion kinds handed to ndm_free_sb_resource.
#define SB_COMP_FINAL 0
#define SB_COMP_EARLY 1
#define SB_COMP_FINAL_NO_EARLY 2

struct superbuf;
struct common_sb;

// An error-queue entry as the engine writes it.
struct eqe {
    u32 w[8];
};
static_assert(sizeof(eqe) == SBE_EQE_BYTES);

struct sb_cmd {
    u64 q1, q2;
};
static_assert(sizeof(sb_cmd) == SBE_CMD_BYTES);

// What a submission queue carries for a superbuffer.
struct sbobj {
    mpscq_node node;
    superbuf *sb;
    list_head du_link; // the per-DU deferred lists
    u8 col_cmds[NDM_MAX_COLS];
    // Submission (sch_submit.h).
    u8 du;
    u8 idx; // within its superbuffer
    u64 cols;
    s32 wb[NDM_MAX_COLS];    // write block per column
    u8 rel[NDM_MAX_COLS];    // chosen relative write-SRAM block
    u8 planes[NDM_MAX_COLS]; // 1 or 2
    u16 r1_first, r1_last;   // command indices
    u16 r2_first, r2_last;   // used when r2_first is nonzero
    u32 state;               // SBOBJ_* of sch_submit.h

    // Write-back cache
    s32 wbc_eb, wbc_wb;  // position of the write (first plane)
    u16 wbc_ndesc;       // write descriptors
    u16 wbc_desc0;       // its first descriptor in the scratch
    u16 wbc_cols;        // columns, accumulated
    u16 wbc_du;
    u8 wbc_type;         // EU-context type
    u8 wbc_placed;       // position recorded
    u8 wbc_cached;       // data copied at issue
    u8 wbc_valid[2][2];  // order checked, per stage and plane
};
#define SBOBJ_QUEUED 1u
#define SBOBJ_ISSUED 2u
#define SBOBJ_DONE 3u

// What the owner of a superbuffer learns at its completion: the number of
// error entries stored in the superbuffer.
typedef void (*ndm_sb_comp_fn)(superbuf *sb, void *data, int nerrs);

struct zone_desc;
struct wbcache_obj;
// The write-back cache's copies of a write block whose program failed:
// kept past the commit's completion until its owner has been called back
// (the owner's callback, `fn`, runs in between).
struct wbc_kept {
    zone_desc *zone;
    wbcache_obj *obj[2]; // per plane; null: none kept
    s32 eb[2], wb;
    ndm_sb_comp_fn fn;
};

#define NDM_SCRATCH_EU_FIXUP 0x400000u

// Write-back cache: one piece of data a write puts into a write block.
#define WBC_WR_DESCS 480
struct wbc_wr_desc {
    u32 off; // within the DU write page
    u32 len;
    u64 host;
    u8 pln_inc; // 0 or 1: the dual-plane write's second erase block
};
static_assert(sizeof(wbc_wr_desc) == 24);

// The scheduler's area of each superbuffer (allocated by the port layer,
// reset at every new use).
#define NDM_CHAIN_MAX 16
#define NDM_DU_MASK_WORDS 4 // 256 DUs
#define NDM_DMA_MAPS_MAX 240
#define NDM_SB_OBJS 16 // sbobj per superbuffer (DUs one DW-write superbuffer writes)

// What the command generator recorded per column for submission.
struct ndm_col_target {
    u8 first_plane;
    u8 planes;
    u32 page_row;
    s32 wb; // write block
    s32 eb; // erase block
};

// A superbuffer's columns of one DU.
struct ndm_du_cols {
    u64 cols;
    u16 raw; // read-after-write columns
};

// One DMA mapping made into a superbuffer, undone when it is returned.
struct ndm_dma_map {
    u64 bus;
    u32 len;
    u32 dir; // 1 to the device, 0 from it
};

// ndm_sub::rd_flags.
#define NDM_RD_CACHED 0x1u // counted as a cache-assisted read
#define NDM_RD_CTRL 0x2u   // needs the controller

// The submission's record of a superbuffer (sch_submit.cc); counters
// shared with the completion are atomic.
struct ndm_sub {
    u64 du_mask[NDM_DU_MASK_WORDS];     // target DUs
    ndm_du_cols du_cols[NDM_MAX_DUS]; // by DU index
    u8 next_member;                   // head: the chain member to queue next
    u32 issued, finished;             // head: chain members issued, finished
    u32 dw_queued, dw_completed;      // head: DW-write sbobj queued, completed
    u8 last_queued;                   // head: the chain's last member is queued
    u32 in_flight, split;             // DW-write: carrying a doorbell; a split copy is out
    u64 wrgrps[3];                    // DW-write: write groups it took
    ndm_col_target tgt[NDM_MAX_COLS];
    u8 rel[NDM_MAX_COLS]; // chosen relative write-SRAM block per column
    u32 read_mode;        // 1: release read-after-write column counters
    u8 rd_flags;          // NDM_RD_*
    u32 submit_flags;     // NDM_SUBMIT_*
    u8 be_pending, fe_issued;
    u8 comp_node, comp_q;
    u32 objs_queued; // sbobj queued so far
    u32 objs_done;   // sbobj completed (the parent's, counted by the completion)
    u8 next_obj;     // the next sbobj to queue
    u64 issue_mask;  // sbobj issued with the current doorbell
    u32 xfer_len;
    u8 two_plane; // programs two planes per column
    u8 direct;    // DW-write in direct mode
    u64 rd_db;    // doorbell value of a read
    u16 raw_seen[NDM_MAX_DUS]; // read mode 1: columns to release per DU
    sbobj more[NDM_SB_OBJS - 1]; // sbobj 1 and up (0 is the scratch's obj)
};

// The lowest DU a submission targets (-1: none) and how many it targets:
// one scan of the whole mask for the submission and the completion sides.
inline int ndm_sub_first_du(const ndm_sub *s)
{
    for (u32 w = 0; w < NDM_DU_MASK_WORDS; w++)
        if (s->du_mask[w]) return (int)(w * 64 + __builtin_ctzll(s->du_mask[w]));
    return -1;
}
inline u32 ndm_sub_du_count(const ndm_sub *s)
{
    u32 n = 0;
    for (u32 w = 0; w < NDM_DU_MASK_WORDS; w++)
        n += (u32)__builtin_popcountll(s->du_mask[w]);
    return n;
}

// Command generation: what a read generator keeps of one DU.
struct ndm_rd_rec {
    u16 first_unit; // first page unit of the write block
    u8 units;       // page units touched
    s32 rem;        // bytes not covered by whole pages
};

struct ndm_scratch {
    superbuf *chain_head;           // the request's first superbuffer (in every member)
    superbuf *chain[NDM_CHAIN_MAX]; // the members, head first (in the head)
    u8 chain_len;
    u8 chain_idx;  // the member being filled
    u32 next_slot; // next free command slot
    void *nio;
    u32 err_count; // entries stored in the error list
    u32 flags;
    u16 euc_type;
    u8 early_seen;
    u8 g2_issued; // the submission issued the group-2 commands
    u8 forced;    // submitted with the force flag
    u16 dma_maps;
    ndm_dma_map maps[NDM_DMA_MAPS_MAX];
    u64 slot_addr[SBE_CMD_SLOTS]; // host address of each command's data
    u8 slot_hint[SBE_CMD_SLOTS];
    superbuf *split_from; // the DW-write copy's original
    u64 submit_db;
    ndm_sb_comp_fn comp_fn;
    void *comp_data;
    // Write-back cache
    u16 wbc_ndesc;
    wbc_wr_desc wbc_desc[WBC_WR_DESCS];
    sbobj obj;
    ndm_sub sub; // what the submission records; the completion reads it
    // A complete request's place on its completion queue (the head's).
    mpscq_node comp_link;
    superbuf *comp_head;
    // Error entries that found the error list full: the request cannot
    // know what they said.
    u32 err_excess;
    // Failed by the host because the card stopped answering: one error
    // (status IO, no offset) beyond the stored entries.
    u8 card_lost;
    u64 cmd_bitmap; // what the command generators put in (the log keeps it)
    // A failed commit's own write-block copies, held for its owner's
    // callback (wbcache.h).
    wbc_kept kept;

    // Command generation.
    u8 mode;        // bit 12 of the request flags (two planes; the DW generators'
                    // flag byte that the error simulator reads)
    u8 be;          // a non-EWT back end is recorded
    u8 slow;        // part of a read comes from a write SRAM
    u8 objs_open;   // DW-write sbobj opened; the current one is objs_open - 1
    u16 skip_mask;  // columns left out on bad blocks
    u16 last_du;
    u64 gen_off;    // zone offset of the request
    u64 schan_map[4]; // position codes that received commands
    // Piece reads: run state between calls.
    u8 run_pending; // reads waiting for their data-out
    u8 run_sector;  // next sector index
    u8 run_col;     // column of the run + 1 (0: none)
    u8 run_first;   // sector index of the run's first piece
    u8 run_pieces;  // pieces in the run
    u64 run_bus, run_host;
    ndm_rd_rec rd[NDM_MAX_DUS];
};

static inline sbobj *scratch_obj(ndm_scratch *sc, u32 i)
{
    return i ? &sc->sub.more[i - 1] : &sc->obj;
}

// Submit flags.
#define NDM_SUBMIT_POLLED 0x8000u // called back on the completion thread at once
#define NDM_SUBMIT_CHAIN 0x10000u // the whole chain: its last member ends it

// Generator flags (ndm_scratch.flags).
#define NDM_GEN_SECOND_BYTES 0x80u
#define NDM_GEN_NO_B2MU 0x400000u

// The host header, cleared at every new use (the superbuffer log copies
// these 280 bytes).
struct sb_hdr {
    list_head link; // the deferred queues
    zone_desc *zone;
    u16 cmd_cnt[SBE_CMD_GROUPS];
    u32 state;
    u32 saved_ce; // the completion entry that carried errors
    u32 sb_type_tag;
    u32 sb_class;
    atomic_t use_count;
    u32 log_slot;
    u32 log_thread;
    u32 reserved0;
    u64 cmd_bitmap;
    u64 alloc_ts;
    u64 submit_ts;
    u64 comp1_ts, comp2_ts, release_ts;
    u64 generation;
    u32 log_tag;
    // Read back by the dumps.
    u64 gen1_ts, gen2_ts; // first and last command generated
    u64 dw_off;           // DW-start and DW-commit target
    u64 log_words[4];     // owner's notes, printed as they stand
    u32 done_cmds;        // completed commands
    u8 rd_q;              // read queue
    // The companion is all zero: no one took it (sb_companion) since a
    // full clear zeroed it. Kept across re-initialisations.
    u8 companion_clean;
    u8 reserved1[SB_HDR_BYTES - 190];
};
static_assert(sizeof(sb_hdr) == SB_HDR_BYTES);

struct superbuf {
    sb_cmd cmds[SBE_CMD_SLOTS];
    u8 unused[PDH_SB_HOST_OFF - SBE_CMD_SLOTS * SBE_CMD_BYTES];
    pdh_sb_host host; // set by the port layer, kept across uses
    sb_hdr hdr;
    u8 tail[SBE_SB_BYTES - PDH_SB_HOST_OFF - sizeof(pdh_sb_host) - SB_HDR_BYTES];
};
static_assert(sizeof(superbuf) == SBE_SB_BYTES);
static_assert(offsetof(superbuf, hdr) == 7808);

static inline ndm_scratch *sb_scratch(superbuf *sb)
{
    return (ndm_scratch *)sb->host.ndm_scratch;
}
// The companion buffer. Every user reaches it through here, so that a full
// clear may skip a companion nobody took since the last one zeroed it.
static inline void *sb_companion(superbuf *sb)
{
    if (__atomic_load_n(&sb->hdr.companion_clean, __ATOMIC_RELAXED))
        __atomic_store_n(&sb->hdr.companion_clean, (u8)0, __ATOMIC_RELAXED);
    return sb->host.companion;
}
static inline eqe *sb_err_list(superbuf *sb)
{
    return (eqe *)sb->host.err_list;
}
// The state word is read across threads (the completion thread checks
// superbuffers it does not hold), so every access is atomic.
static inline u32 sb_state(const superbuf *sb)
{
    return __atomic_load_n(&sb->hdr.state, __ATOMIC_ACQUIRE);
}
static inline void sb_state_set(superbuf *sb, u32 v)
{
    __atomic_store_n(&sb->hdr.state, v, __ATOMIC_RELEASE);
}
static inline void sb_state_or(superbuf *sb, u32 v)
{
    __atomic_fetch_or(&sb->hdr.state, v, __ATOMIC_ACQ_REL);
}
static inline void sb_state_clear(superbuf *sb, u32 v)
{
    __atomic_fetch_and(&sb->hdr.state, ~v, __ATOMIC_ACQ_REL);
}

// Deferred queues.
#define DEFQ_SETS 1
#define DEFQ_TYPES 4
struct defq_state {
    list_head q[DEFQ_SETS][DEFQ_TYPES];
    atomic_t type_cnt[DEFQ_SETS][DEFQ_TYPES];
    atomic64_t type_total[DEFQ_SETS][DEFQ_TYPES];
    atomic_t set_cnt[DEFQ_SETS];
    list_head du_q[NDM_MAX_DUS];
    spinlock_t du_lock[NDM_MAX_DUS];
    atomic_t du_cnt[NDM_MAX_DUS];
    atomic_t du_total[NDM_MAX_DUS];
    atomic_t du_all;
};

// A drive's superbuffer pool, completion ring and error queue.
struct common_sb {
    void *group_base[SB_NUM_GROUPS];
    void *sb_attnq;
    u32 *respq; // the completion ring
    eqe *errq[2];
    u32 phase;
    u64 unused_words[2];
    u64 errq_head[2];
    u64 respq_head;
    unsigned long free_map[SB_NUM_LISTS];
    spinlock_t list_lock[SB_NUM_LISTS];
    wait_queue_head_t ftl_wait, user_wait;
    DECLARE_BITMAP(outstanding, SB_NUM_SUPERBUFS);
    atomic_t user_cnt, ftl_cnt, no_sb_count;
    defq_state defq;
    atomic_t nonblock_allocs, pending, errors;
    u64 alloc_wait_cycles, alloc_waits;
    u64 multi_intr;
    u64 intr_count;
    u32 intr_pending;
    wait_queue_head_t compq_wait, sch_wait;
    task_struct *compq_task, *sch_task;
    u32 compq_awake, sch_awake;
    u32 rr_list;

    // The drive's completion state while the scheduler core does not keep
    // it: forced completions asked for, handled, and idle forced passes.
    atomic_t forced;
    atomic_t forced_handled;
    u32 idle_forced;

    // The port layer of the drive (its controller hardware layer).
    port_card *card;
    // The ring's tail last read from the engine: its entries are read only
    // once the engine has published them (error-queue entries go by their
    // own valid word).
    u64 respq_tail;
    // Card replies refused: entries naming a superbuffer or command that
    // is not there, error entries beyond a superbuffer's list.
    atomic_t bad_entries;
    atomic_t errlist_overflows;
    u32 frozen; // the completion thread found the card frozen
    superbuf *completing; // whose final entry is being handled
    // Drain passes that took ring entries, by entries taken: bucket k
    // counts passes of 2^k to 2^(k+1) - 1 entries (the last, more).
    u64 pass_hist[SB_PASS_BUCKETS];
    // The card stopped answering (no power, off the bus, or a superbuffer
    // at it past sb_card_timeout): what is rung or at it fails at once.
    u32 card_gone;
    u64 watched; // jiffies of the last look at the card
};

extern int ndm_init_cpu;
extern int comp_thr_to;
// Ticks a superbuffer may stay at the card before the card counts as gone.
extern int sb_card_timeout;

// Pool.
common_sb *init_common_sb(dev_instance *dev);
void deinit_common_sb(void *owner, common_sb *sb);
int reserve_early_sb(common_sb *sb, int ignored, int cls, int count, int nowait);
int get_early_sb(common_sb *sb, int ignored, int cls, int count, int nowait, superbuf **result,
                 int full_clear);
superbuf *get_early_sb_nonblock(common_sb *sb, int ignored);
void put_early_sb(common_sb *sb, superbuf *s);
void reserved_sb_init(common_sb *sb, superbuf *s, u32 n, u32 cls, int full_clear);
int get_sb_core(void *ignored, superbuf *s);
superbuf *sb_by_num(common_sb *sb, u32 n);

// Submission, completion and the threads.
int submit_superbuf(common_sb *sb, superbuf *s, u64 db);
void sb_intr_handler(void *dev);
int compq_thread(void *dev);
int sch_thread(void *dev);
int start_compq_thread(dev_instance *dev, common_sb *sb);
int start_sch_thread(dev_instance *dev, common_sb *sb);
void stop_compq_thread(common_sb *sb);
void stop_sch_thread(common_sb *sb);
int ndm_poll_for_pending_ios(zone_desc *zone);
int sb_has_error(u32 ce, int *index);
// One pass over the ring in the caller's context (the single consumer).
int sb_drain_pass(dev_instance *dev, common_sb *sb);
// The completion thread's look at a card with superbuffers at it: one that
// reads all ones (no power, off the bus) or holds one past sb_card_timeout
// is gone: the drive is frozen and everything at the card fails.
void sb_watch_card(dev_instance *dev, common_sb *sb);
// Fails every superbuffer rung to a gone card; the number failed.
int sb_fail_outstanding(dev_instance *dev, common_sb *sb);
// Before the drive's threads stop: what is still at the card would never
// be heard of, so the card counts as gone and the completion thread fails
// it and calls its owners back; returns once it has.
void sb_drop_card_io(dev_instance *dev, common_sb *sb);
// Forced completions handled; the drive's statistics count the resets
// after too many idle forced passes.
void sb_forced_bookkeeping(dev_instance *dev, common_sb *sb, int deferred_done);
// The superbuffer and command slot an error entry names, checked against
// the pool and the superbuffer's filled groups: 0, or -EINVAL (logged and
// counted) for an entry the host must drop.
int sb_eqe_target(common_sb *sb, const eqe *e, superbuf **out, u32 *slot);

// Error-queue hand-off.
int pardix_err_handling_init(void);
void pardix_err_handling_deinit(void);
void process_pardix_errs(dev_instance *dev, common_sb *sb, int q);

// What the scheduler core provides to these threads.
void ndm_free_sb_resource(dev_instance *dev, superbuf *sb, int kind);
int do_mopup_comp_work(dev_instance *dev, int n);
// The same, the nodes' start queues taken from `now` (timer cycles) that
// the caller read.
int do_mopup_comp_work_at(dev_instance *dev, int n, u64 now);
int comp_is_work_present(dev_instance *dev);
// Polled submissions not yet called back: the completion thread polls the
// ring rather than sleep while there are any.
int comp_polled_pending(dev_instance *dev);
void check_for_overloaded_comp(dev_instance *dev);
int is_comp_thread_overloaded(dev_instance *dev);
int sch_is_work_present(dev_instance *dev);
int sch_work_fn(dev_instance *dev, int arg);

// Deferred queues.
int init_defq(defq_state *q);
int deinit_defq(defq_state *q);
int defq_enqueue_end(defq_state *q, superbuf *sb, int s, int t);
int defq_enqueue_front(defq_state *q, superbuf *sb, int s, int t);
superbuf *defq_dequeue(defq_state *q, int s, int t);
int is_defq_empty(defq_state *q, int s, int t);
int defqs_empty(defq_state *q, int s);
int defq_threshold_hit(defq_state *q, int s, int t);
int enqueue_du_head(defq_state *q, sbobj *o, int d);
int enqueue_du_tail(defq_state *q, sbobj *o, int d);
sbobj *dequeue_du_queue(defq_state *q, int d);
int is_du_queue_empty(defq_state *q, int d);
int is_du_queue_thresh(defq_state *q);
void dump_duq(defq_state *q, int d, seq_file *m);

} // namespace ncxv3
