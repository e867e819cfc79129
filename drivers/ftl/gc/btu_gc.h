// Garbage collection of an FTL instance: the request word the rest of the
// FTL raises, the GC thread and its passes, the user share on the rate
// controllers, victim and batch selection and the relocation of batches.
// The state (gc_ctx) is embedded in the instance, so a request can be
// raised before the collector is built or its thread runs.
#pragma once

#include "plat/kernel.h"
#include "plat/seq_file.h"
#include "plat/wait.h"
#include "proc_reg.h"

namespace ncxv3
{
struct ftl_instance;
struct alloc_pool_set;
struct segment_descriptor;
struct ndm_zone_params;

struct rmap_read_request;

// ---- request word
#define GC_RQ_REGULAR 0x1u
#define GC_RQ_USB 0x2u
#define GC_RQ_FORCED_USB 0x4u
#define GC_RQ_SOS 0x8u

// ---- segment flags of the collector
#define SEGD_F_GC_MARK_NEXT 0x10u
#define SEGD_F_GC_MARK 0x20u
#define SEGD_F_GC_MARKS 0x30u
#define SEGD_F_RELEASE_AFTER_BARRIER 0x1000u

#define GC_MAX_POOLS 192u
#define GC_POOL_WORDS ((GC_MAX_POOLS + 63) / 64)
#define GC_LBN_EMPTY ((u64)-2)
#define GC_ATTR_SKIPPED 0xff00ff00u
#define GC_SOS_PASS_LIMIT 4u

// The collector's bitmaps of pools and slots change atomically.
inline bool gc_bit(const u64 *w, u32 i)
{
    return (__atomic_load_n(&w[i / 64], __ATOMIC_ACQUIRE) >> (i % 64)) & 1;
}
inline void gc_bit_set(u64 *w, u32 i)
{
    __atomic_or_fetch(&w[i / 64], 1ull << (i % 64), __ATOMIC_ACQ_REL);
}
inline void gc_bit_clear(u64 *w, u32 i)
{
    __atomic_and_fetch(&w[i / 64], ~(1ull << (i % 64)), __ATOMIC_ACQ_REL);
}

enum gc_kind { GC_KIND_REG, GC_KIND_USB, GC_KIND_RET, GC_KINDS };

// One pool's victim, its reverse-map contents and how far batches took it.
struct gc_victim_set {
    wait_queue_head_t wq;
    u32 fired;
    u32 done; // atomic
    u64 pools[GC_POOL_WORDS];
    struct {
        u32 valid, weight;
    } progress[GC_MAX_POOLS];
    s32 status[GC_MAX_POOLS];
    segment_descriptor *victim[GC_MAX_POOLS];
    u32 victim_ec[GC_MAX_POOLS];
    u32 pos[GC_MAX_POOLS];
    u32 *ns;   // bps x P
    u64 *lbn;  // bps x P
    u32 *attr; // bps x P
    u64 buf_bytes[3];
    rmap_read_request *rq; // one asynchronous read per pool
    u32 cursor;
    u32 need;
    u32 victims;
};

// The blocks of every relocation batch, one column per field.
struct gc_batch {
    u64 *lbn;
    u32 *ns, *attr, *src, *src_ec, *l4_idx, *l4_seq, *dst;
};

// Slots of one kind; counters and bitmaps change atomically.
struct gc_kind_state {
    u64 busy[GC_POOL_WORDS];
    u64 wpend[GC_POOL_WORDS]; // 0: read done, write not yet submitted
    s32 free_slots, rdone, writes, reads;
    u32 active;
};

struct superbuf;
struct gc_io_res;

// A batch in flight: what its completions need, and the slot's command
// context and DMA buffer (made at bring-up when the instance has a zone).
struct gc_io_desc {
    ftl_instance *fi;
    u32 slot, first, kind, n, first_pbn;
    superbuf *sb;
    gc_io_res *res;
};

// How a batch is moved: the command contexts on the scheduler by default;
// a test may put its own table in gc_ctx::io.
struct gc_io_ops {
    int (*submit_read)(ftl_instance *fi, u32 first, u32 slot, u32 n, u32 kind);
    int (*submit_write)(ftl_instance *fi, u32 slot, u32 first, u32 kind);
};

// Counters of register "gc", read while the GC thread counts.
template <class T, class N> inline void gc_stat_add(T &v, N n)
{
    __atomic_fetch_add(&v, (T)n, __ATOMIC_RELAXED);
}

struct gc_stats {
    u32 success, failed, repeat, collision, hunt_down, du_skipped, sos, ret_forced;
    u32 usb_skip_ref, usb_skip_seq, usb_skip_sect, no_valid, segs, times;
    u32 reg_erase, usb_erase;
    u64 bbr_wbs, good_wbs, blocks_moved, rblocks_moved, usb_sects_moved, usb_merge;
    u64 bbr_pbn_read, l4_got, l4_drop;
    u32 rate_half, rate_zero, rate_inc;
    u64 rmap_wait;
    u32 rmap_outliers, rmap_sync_reads, metalog_credits, zero_iou;
};

// One row of a retention table: erase counts low to high (both included)
// and the age in seconds data may stay in such a segment.
struct ret_row {
    u32 ec_lo, ec_hi, thr;
};
static_assert(sizeof(ret_row) == 12);

// Counters of register "retention", zeroed when the retention thread starts.
struct gc_ret_stats {
    u32 user, usb, metalog, l0, l1, segh, super;
};

struct gc_ctx {
    s32 reg_rl, usb_rl;
    task_struct *thread;
    ftl_instance *fi;
    wait_queue_head_t wq;
    u32 pending; // atomic
    u32 request; // atomic
    u32 clamp;
    u32 pools;
    u32 slot_entries; // batch entries per kind
    u32 slot_cap;     // batch entries per slot
    gc_victim_set set[3];
    gc_batch batch;
    gc_kind_state ks[GC_KINDS];
    wait_queue_head_t io_wq;
    spinlock_t io_lock; // completions count down and wake under it
    gc_stats st;
    u32 read_failed, reg_repeat, ret_repeat;
    u32 sos_limit, sos_passes;
    u32 *carry;        // 3P
    gc_io_desc *slots; // 3P
    const gc_io_ops *io;
    ncxcommon::proc_reg reg_gc;
    semaphore sem;
    u32 built;
    u32 last_zero; // the last pass ran with no user share
    u32 forced_passes;
    // Retention: the table chosen for the zone's flash, its thread and
    // what it did.
    ret_row ret_map[8];
    task_struct *ret_thread;
    wait_queue_head_t ret_wq;
    gc_ret_stats rst;
    ncxcommon::proc_reg reg_ret;
    u32 ret_reg_up;
    u32 ret_ready; // atomic: the table is chosen
};

// Whether the last collection before unload merges every sector-level
// entry into its block (1, the default).
extern int do_usb_gc_on_rmmod;

// ---- retention (btu_gc_ret.cc)
// Flagged once for retention; collected by the sector-granular collection.
#define SEGD_F_USB_RETENTION 0x10000u
extern const ret_row retention_thr_map[3][8];
extern u32 retention_sample_time; // seconds: the period and the guard
extern u32 retention_age;         // nonzero: one threshold for every row
// Chooses the zone's table (by flash type) and applies `retention_age`.
void gc_ret_select_table(ftl_instance *fi);
// Seconds a segment of erase count `ec` may hold data, less the guard.
u32 get_age_threshold(gc_ctx *gc, u32 ec);
int btu_usb_seg_retention_reloc(segment_descriptor *sd);
int do_retention_work(gc_ctx *gc);
int retention_thread_fun(void *arg);
int btu_ret_init_thread(ftl_instance *fi);
void btu_ret_deinit_thread(ftl_instance *fi);
void retention_relocate_done(ftl_instance *fi, u32 n, u32 slot, u32 first, u32 first_pbn,
                             int status, int handed_over);
int ftl_retention_info_show(seq_file *m, ftl_instance *fi);
int gc_ret_reg_init(ftl_instance *fi);
void gc_ret_reg_exit(ftl_instance *fi);

// ---- requests (btu_gc.cc)
void gc_enque_rq(ftl_instance *fi, u32 a, u32 b, u32 c, u32 flags);
void force_usb_gc(ftl_instance *fi);

// ---- state and threads
// The write paths get the two controllers' ids through the out pointers
// (either may be null).
int btu_gc_init_ds(ftl_instance *fi, void *reg_rl_out, void *usb_rl_out, ndm_zone_params *zp);
void btu_gc_deinit_ds(ftl_instance *fi);
int btu_gc_init_thread(ftl_instance *fi);
void btu_gc_deinit_thread(ftl_instance *fi);
u32 num_gc_rmap_async_read(ftl_instance *fi);
int gc_process_request(gc_ctx *gc);
int ftl_gc_stats_show(seq_file *m, ftl_instance *fi);

// The GC threshold T and the used-segment count U (btu_fseg.cc).
u32 gc_threshold(ftl_instance *fi);
u32 effective_used(ftl_instance *fi);

// ---- rate decisions (pure, so the thresholds are checked on their own)
// Whether regular GC is needed at the start of a request.
bool gc_regular_needed(u32 t, u32 u, u32 request);
// Whether regular GC goes on after a pass (hysteresis of 2P).
bool gc_regular_continues(u32 t, u32 u, u32 pools, u32 request);
enum gc_share { GC_SHARE_FULL, GC_SHARE_INC, GC_SHARE_HALF, GC_SHARE_ZERO };
// The user share of a pass and the credits it leaves for `credits`.
gc_share gc_user_share(u32 t, u32 u, u32 pools, u32 bps, u32 request, s64 *credits);

// ---- victims and batches (btu_gc_victim.cc)
void select_victim_segments_and_fire_rmap(gc_ctx *gc, u32 set);
int gc_fire_rmap_read(ftl_instance *fi, u32 set);
void rmap_read_done(ftl_instance *fi, int status, void *tag);
int gc_wait_rmap_read(gc_ctx *gc, u32 set);
void update_pool_info_for_each_pool(gc_ctx *gc, u32 set);
void get_badeb_inval_count(ftl_instance *fi, segment_descriptor *sd, u32 *a, u32 *b);
// A victim of pool `p`, a pool with a failed die, that still has rows in
// the failed column goes to the die's relocation instead (counted in the
// "bad DUs" figure `which`: 2 GC, 3 retention): true when it went.
bool gc_victim_to_die_reloc(ftl_instance *fi, u32 p, segment_descriptor *sd, u32 which);
int select_regular_src_blocks(ftl_instance *fi, u32 set, u32 slot, u32 first, u32 kind, u32 need);
// Whether a block of a cache namespace need not be moved (class and hit
// count from the forward map, need bits of the request, the segment's read
// hits).
bool gc_cache_drop(ftl_instance *fi, u32 ns, u32 cls, u32 need, u32 seg_hits, u32 hits);
u32 gc_need_bits(ftl_instance *fi);

// ---- relocation (btu_gc_io.cc)
int gc_process_segs_andor_usb(gc_ctx *gc, u32 *active, u32 set);
void setup_iostate_for_start(ftl_instance *fi, u32 kind);
void wait_for_all_ios(ftl_instance *fi, u32 kind);
// Completions of a batch's read and write: status 0 or the error; for a
// read, `types` has bit t set for each error of type t (only type 1 keeps
// the batch).
void gc_batch_read_done(ftl_instance *fi, u32 kind, u32 slot, int status, u32 types);
void gc_batch_write_done(ftl_instance *fi, u32 kind, u32 slot, int status);
void reg_relocate_done(ftl_instance *fi, u32 n, u32 slot, u32 first, u32 first_pbn, int status,
                       int handed_over);
void usb_relocate_done(ftl_instance *fi, u32 n, u32 slot, u32 first, u32 first_pbn, int status,
                       int handed_over);
// A sector-granular batch of slot `slot` from the sector-level map's
// entries: how many, or -2 (none left: the request's flag 2 is cleared) or
// -11 (a regular request not yet active in the pass comes first).
int select_usb_src_blocks(ftl_instance *fi, u32 slot, u32 first, u32 active);
// Carried-over sector-granular entries go back to the sector-level map.
void gc_usb_drop_carry(ftl_instance *fi);
// Whether the passive sector-granular segments reach their GC threshold.
bool gc_usb_segs_at_threshold(ftl_instance *fi);
// Releases the wholly invalid, unreferenced passive sector-granular
// segments (with namespaces after their delete-segment logs are durable).
void scan_for_free_usb_segments(ftl_instance *fi);
// The slot's first batch entry, its record and its carry-over count.
u32 gc_slot_first(const gc_ctx *gc, u32 kind, u32 slot);
gc_io_desc *gc_slot(gc_ctx *gc, u32 kind, u32 slot);
u32 *gc_carry(gc_ctx *gc, u32 kind, u32 slot);
// Writing a slot: reserve log entries and blocks, place the batch (and the
// slot's carry-over) at its destinations; 0 or the error with everything
// given back. The command-context write and a test's both use it. Given
// `held`, the pool stays taken in it until the caller has queued the write
// and commits it (qftl_btu_commit_alloc); without, it goes back at once.
int gc_prepare_write(ftl_instance *fi, u32 slot, u32 first, u32 kind, u32 *placed, u32 *first_pbn,
                     alloc_pool_set *held = nullptr);
// Commits the open delayed writes of every work group in use.
void gc_commit_work_groups(ftl_instance *fi);
extern const gc_io_ops gc_cmd_ctx_io;
// The slots' command contexts and DMA buffers: 0 or -12 with nothing left.
int gc_alloc_io_descs(ftl_instance *fi);
void gc_free_io_descs(ftl_instance *fi);

// The sector-level branch of a batch read: entry `e` (its L4 index
// negative) is looked up again under its LBN lock and either takes its
// base block, erase count, sequence and folded data attribute, with
// `read_sector` asked for each mapped sector (its physical sector number
// and its place in the block), or gets the skip marks. 1 when sectors are
// to be read, 0 when the entry was skipped.
typedef int (*gc_sector_read_fn)(void *arg, u32 e, u64 psn, u32 sector);
int gc_resolve_sector_entry(ftl_instance *fi, u32 kind, u32 e, gc_sector_read_fn read_sector,
                            void *arg);

} // namespace ncxv3
