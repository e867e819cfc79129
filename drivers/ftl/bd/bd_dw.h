// Delayed-write contexts and their groups, the aggregation write path that
// places aligned writes into them, and the write-through DMA pool.
#pragma once

#include "btu_aseg.h"
#include "cmd_ctx.h"
#include "plat/sched.h"
#include "plat/wait.h"
#include "sch_services.h"
#include "wb_layout.h"

namespace ncxv3
{

struct fmm_bdev;
struct bdev_stats;
struct ioctx;
struct superbuf;

#define DW_CTXS 128
#define DW_MAX_RUNS 2
#define DW_MAX_GROUPS 4
#define DW_ADMIT 4
// The most FTL blocks one write's allocation record holds.
#define DW_WR_MAX_BLKS 32
#define DW_CHUNK 13
#define DW_DRAIN_WRITER 5
#define DW_DRAIN_THREAD 10

enum : s32 { DW_FREE = 0, DW_ACTIVE = 1, DW_NEEDS_COMMIT = 2, DW_COMMIT_PENDING = 3 };
// Names as the listing prints them.
extern const char *const dw_state_names[4];

#define DW_CTX_F_DUMP 0x1u

struct dw_run {
    u32 first_pbn, last_pbn;
    u32 first_idx, last_idx;
    ndm_pci_map dma; // raided devices only
    u64 end;         // byte address past the run
    wbl_eb_view view;
    u16 mask; // the bad-column mask the open took; the commit uses it
};

struct dw_ctx {
    u32 runs;
    u32 index;
    u32 total;
    alloc_pool_set aps;
    superbuf *open_sb, *commit_sb;
    dw_run run[DW_MAX_RUNS];
    u32 flags;
    u32 remaining;
    s32 state;
    s32 refs;
    s32 inflight;
    u32 submitted;
    s32 avail;
    // Blocks taken by writes whose map update has not ended (atomic): a
    // failed commit's blocks are moved only once the map names them.
    s32 unmapped;
    // A failed commit waiting for `unmapped` to reach 0 (atomic); the
    // context holds a reference for it until it is queued.
    s32 realign_wait;
    cmd_ctx_realign realign;
};

struct dw_slowq_node {
    dw_slowq_node *next;
    superbuf *sb;
};

struct dw_ctx_grp {
    semaphore lock;
    u32 rr;
    u32 index;
    u32 nactive;
    dw_ctx **active;
    dw_ctx ctx[DW_CTXS];
    u64 busy[DW_CTXS / 64];
    s32 free;
    wait_queue_head_t free_wq;
    // the slow allocator by the state it found; forced-commit waits
    u64 sp, fp, nc, cp, fr;
    u64 pbn_submit, commit_submit;
    // Commits between their context's COMMIT PENDING and their queuing on
    // the DUs (atomic): a forced commit waits for them, so that what its
    // caller writes next queues behind.
    s32 submitting;
    s32 admit;
    s32 q_len; // writes queued
    spinlock_t q_lock;
    dw_slowq_node *q_tail; // producers exchange it
    dw_slowq_node *q_head; // the consumer's, under q_lock
    dw_slowq_node stub;
    void (*q_nonempty)(dw_ctx_grp *g);
};

struct dw_aggr {
    fmm_bdev *dev;
    u32 ngroups;
    u32 rr;
    dw_ctx_grp *grp;
    u32 runs;       // per context
    u32 unit_shift; // FTL blocks per DW unit, as a shift
    u32 nactive;    // active contexts per group
    u32 eb_blks;    // FTL blocks an erase block apart
    u32 max_io_sectors;
    int rl_id; // user-write credits; 0: none
    task_struct *thread;
    wait_queue_head_t wq;
    s32 busy;
    u64 commits_issued, commits_done;
    // statistics
    u64 forced_commits, bytes_padded, submit_nio_free;
};

// The write-through DMA pool (created and freed; nothing draws on it).
struct dw_wthru_ent {
    ndm_pci_map map;
    dw_wthru_ent *next;
};
struct dw_wthru_pool {
    dw_wthru_ent *ents;
    u32 count;
    dw_wthru_ent *head, *tail;
    s32 free;
    wait_queue_head_t wq;
    semaphore sem;
    wait_queue_head_t sem_wq;
    u64 buf_alloc, buf_freed, buf_wt_alloc;
};

// A write's allocation record.
struct dw_alloc_rec {
    u32 pbn[DW_WR_MAX_BLKS];
    u8 grp[DW_WR_MAX_BLKS], ctx[DW_WR_MAX_BLKS], run[DW_WR_MAX_BLKS];
    u32 nalloc;
    u32 nsubmitted;
    u32 cur_grp;
    u32 flags;
    u64 ctx_bmap[DW_MAX_GROUPS][DW_CTXS / 64];
};

// The write fields of a write context, behind the read path's record.
struct dw_wr_rec {
    s32 pending;
    u32 nblks;
    superbuf *sb;
    s32 err;    // a DW write the card refused: the write is not acknowledged
    u32 credit; // a bad-block credit is held
    u32 entries, extra;
    u32 ngen; // blocks whose commands are generated
    dw_alloc_rec ar;
    dw_slowq_node node;
};
dw_wr_rec *dw_wr_of(superbuf *sb);

// A context as a listing sees it, its moving fields read once each while
// the paths run (the caller holds the group's lock for the rest).
struct dw_ctx_view {
    u32 index, first_pbn, last_pbn, submitted, runs;
    s32 avail, refs, inflight, state;
    u16 bbr[DW_MAX_RUNS];
};
inline dw_ctx_view dw_ctx_peek(const dw_ctx *c)
{
    dw_ctx_view v{};
    v.index = c->index;
    v.runs = c->runs < DW_MAX_RUNS ? c->runs : DW_MAX_RUNS;
    v.first_pbn = c->run[0].first_pbn;
    v.last_pbn = v.runs ? c->run[v.runs - 1].last_pbn : c->run[0].last_pbn;
    for (u32 r = 0; r < v.runs; r++)
        v.bbr[r] = c->run[r].mask;
    v.submitted = __atomic_load_n(&c->submitted, __ATOMIC_RELAXED);
    v.avail = __atomic_load_n(&c->avail, __ATOMIC_RELAXED);
    v.refs = __atomic_load_n(&c->refs, __ATOMIC_RELAXED);
    v.inflight = __atomic_load_n(&c->inflight, __ATOMIC_RELAXED);
    v.state = __atomic_load_n(&c->state, __ATOMIC_RELAXED);
    return v;
}

// ---- contexts and groups
// Active contexts per group (1 or 2) for the zone's mode, the planes
// written together and the pools.
u32 dw_active_ctxs_per_group(s32 mode, u32 planes, u32 pools);
int dw_aggr_init(fmm_bdev *dev);
void dw_aggr_shutdown(fmm_bdev *dev);
void dw_aggr_ctx_grp_deinit(fmm_bdev *dev, dw_ctx_grp *g);
void dw_aggr_ctx_deinit(fmm_bdev *dev, dw_ctx *c);
int replace_active_ctx(fmm_bdev *dev, dw_ctx_grp *g, u32 slot, int *force_usb, int *deact,
                       int *gc_map);
void ctx_submit_commit_common(fmm_bdev *dev, dw_ctx *c, dw_ctx_grp *g);
void dw_drop_ctx_refs(fmm_bdev *dev, dw_alloc_rec *ar);
void dw_open_done(superbuf *sb, int status);
void dw_commit_done(superbuf *sb, int status);
void dw_free_ctx(fmm_bdev *dev, dw_ctx_grp *g, u32 index);
void dw_release_ctx_free_ref(fmm_bdev *dev, dw_alloc_rec *ar);
// The map update of blocks [from, to) of a write has ended (or they were
// given back): a failed commit waiting for them is handed on.
void dw_blocks_mapped(fmm_bdev *dev, dw_alloc_rec *ar, u32 from, u32 to);
int dw_aggr_force_commit(fmm_bdev *dev, u32 pool, int all_pools, int ignore_busy, int wait);
int bdev_force_commit(fmm_bdev *dev, u32 pool, u32 what, int ignore_busy, int all_pools);
// The FTL's calling form of the forced commit.
int bdev_force_commit_cb(void *dev, u32 pool, u32 what, u32 ignore_busy, u32 all_pools);
int validate_dw_state_for_dump(fmm_bdev *dev);
void wait_for_pending_fc(fmm_bdev *dev);
// Blocks `n` of context `c` as the physical block its run holds; false when
// no run covers the index.
bool dw_ctx_index_to_pbn(const dw_ctx *c, u32 index, u32 *pbn, u32 *run);

// ---- the write path
int do_dw_aggr_write(superbuf *sb, ioctx *io, int *queued, int *gc_used);
int do_dw_aggr_write_slow(fmm_bdev *dev, superbuf *sb, ioctx *io, dw_ctx_grp *g, int *queued,
                          int *gc_used);
void drain_dw_aggr_ctx_slowq(fmm_bdev *dev, dw_ctx_grp *g, int from_thread);
int dw_thread_function(void *dev);
int dw_submit_partial_nio_noraid(fmm_bdev *dev, superbuf *sb, ioctx *io, u32 n, int prio);
void dw_compute_dpp(fmm_bdev *dev, superbuf *sb, ioctx *io, u32 n);
void dw_early_write_done(superbuf *sb, int status);
void dw_final_write_done(superbuf *sb, int status);
void do_map_update(fmm_bdev *dev, bdev_stats *st, superbuf *sb, int dw, int type);
void map_update_done(void *sb, int error);
void put_blocks_for_data_rows_aggr(superbuf *sb);
// The slow queue: producers exchange the tail; the consumer pops under the
// group's queue lock. Push says whether the queue was empty.
bool dw_slowq_push(dw_ctx_grp *g, dw_slowq_node *n);
dw_slowq_node *dw_slowq_pop(dw_ctx_grp *g);
bool dw_slowq_empty(dw_ctx_grp *g);

// ---- the write-through pool
int dw_wthru_ctx_init(fmm_bdev *dev);
void dw_wthru_ctx_deinit(fmm_bdev *dev);
void dw_wthru_ctx_reset_stats(dw_wthru_pool *p);

} // namespace ncxv3
