// Rebuild of a failing slice: when the zone reports a failing slice in a
// pool, one thread per such pool relocates the pool's segments marked for
// rebuild (segment flag SEGD_F_NEEDS_REBUILD) off it; the last thread to
// end closes the rebuild. The state hangs off fi->mod[FTL_MOD_REBUILD]; the
// failing slice per pool is fi->failing_slice[], which outlives the rebuild
// until tear-down (mirrored reads keep dropping that slice).
#pragma once

#include "plat/kernel.h"
#include "plat/wait.h"
#include "proc_reg.h"
#include "sch_services.h"

namespace NCX_NS
{
struct ftl_instance;
struct segment_descriptor;

struct rebuilder_record {
    ftl_instance *fi; // null when the pool has no thread
    void *reloc;      // the thread's bbh_reloc_ctx
    s32 total;
    s32 rebuilt;
    s32 eb_failures;
    s32 repeats;    // erase blocks that took more than one attempt, or were given up
    s32 unexpected; // selected segments of a kind the rebuild does not relocate
    s32 pool;       // -1 when reset
};

struct rebuild_state {
    task_struct **thread; // per pool, under `lock`
    atomic_t pending;     // segments still marked
    atomic_t rebuilt;     // marks cleared since the rebuild began
    s32 end_guard;        // 1 after set-up; the end runs once
    // Threads still running, plus one held by the trigger while it starts
    // them, so that no thread can end the rebuild before all are started.
    s32 workers;  // under `lock`
    s32 ended;    // rebuild_done has run (under `lock`)
    s32 triggered; // the threads were started (under `lock`)
    atomic_t stopped;
    // Threads that found only segments they cannot move yet (free or
    // active ones wait for the host's writes or the erase at first take).
    atomic_t idle;
    u32 pools_needing;
    spinlock_t lock;
    wait_queue_head_t wq;
    zone_desc *zone;
    rebuilder_record *rec; // per pool
    ncxcommon::proc_reg reg;
    int reg_up;
};

// The progress as the tools see it (little-endian u32 fields); the block
// device hands out the first two.
struct rebuild_status {
    u32 segs_rebuilt;
    u32 segs_to_rebuild;
    u32 workers;
    u32 reloc_failures;
    u32 unexpected_failures;
    u32 multi;
    u32 meta_failed;
    u32 pools_needing;
};
static_assert(sizeof(rebuild_status) == 32);

// Pools whose failing-slice mask is set; -12 without memory.
int btu_rebuild_needed(ftl_instance *fi, zone_desc *zone);
// Sets up the state: the pools needing rebuild, -12, or the zone-parameter
// error (nothing left allocated on a failure).
int btu_rebuild_init(ftl_instance *fi, zone_desc *zone);
void btu_rebuild_deinit(ftl_instance *fi);
// The pool's failing slice while a rebuild state exists (or the instance
// is marked rebuilding), else 255.
u32 btu_rebuild_get_failing_slice(ftl_instance *fi, u32 pool);
// Called by the segment set-up for each segment it marks.
void btu_rebuild_seg_marked(ftl_instance *fi);
// Clears the segment's mark; counts it rebuilt when it was set.
void btu_rebuild_seg_done(ftl_instance *fi, segment_descriptor *sd);
// Segments still marked.
u32 btu_rebuild_segs_pending(ftl_instance *fi);
// Starts one thread per pool with a failing slice: 0 or -12.
int btu_rebuild_data_trigger(ftl_instance *fi);
// Waits until 5 x pools segments are rebuilt (or nothing is left to wait
// for, or every thread has only segments it cannot move before the host
// writes), then clears FTL_ST_REBUILD_INIT.
void btu_rebuild_wait_for_init(ftl_instance *fi);
// Stops the threads and waits until the rebuild's end has run.
void btu_rebuilders_exit(ftl_instance *fi);
// Zeroes `out`; -EINVAL unless a rebuild is in progress.
int btu_rebuild_get_status(ftl_instance *fi, rebuild_status *out);

// One erase block of a rebuilt segment, with up to three attempts (-11 is
// retried without counting one): 0, or -30 with the instance read-only.
int relocate_eb_retry(ftl_instance *fi, void *ctx, u32 seg, u32 eb, rebuilder_record *rec);
// The rebuild thread's choice among the `n` segments from `first`: the
// marked one with the highest signed score (invalid blocks less the blocks
// of its bad erase blocks), the first on a tie, passing over those whose
// `skipped` byte is set (`any_skipped` tells whether a marked one was);
// its index from `first`, or -1 for none.
long select_segment(ftl_instance *fi, u32 first, u32 n, const u8 *skipped, bool *any_skipped);
// Replaces the erase-block relocation when set (tests).
extern int (*rebuild_relocate_override)(ftl_instance *fi, void *ctx, u32 eb);

} // namespace NCX_NS
