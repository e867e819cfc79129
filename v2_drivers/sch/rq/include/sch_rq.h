// The scheduler's issue side: requests reset, prepared and queued by their
// operation, the try-locked service of a queue block's read, erase and
// non-read queues and of a write group's write queues, the hand-off of
// built entries to the port, the scheduler thread, and the issue of reads
// (NAND, write SRAM or host memory).
//
// No thread waits for a lock here: a thread that loses a queue block's or
// write group's try-lock queues its request lock-free, sets the queue's
// pending byte and the event byte, and wakes the scheduler thread.
#pragma once

#include <atomic>

#include "sch_cq.h"
#include "sch_dev.h"

namespace ncxv2
{

// The event bytes of the scheduler state, in order; the three after them
// are always 0 so that the thread's condition reads all eight at once.
enum {
    SCH_EV_RDQ = 0,
    SCH_EV_ERQ = 1,
    SCH_EV_WRQ = 2,
    SCH_EV_FORCE_ISSUE = 3,
    SCH_EV_COMP = 4,
};

#define SCH_BUDGET_US 150
#define SCH_RD_SAMPLE 2048 // every 2048th plain read of an op is sampled
#define SCH_AGGR_MAX 16    // aggregated requests on one column

// The issue side's part of the state's set-up: locks free, events clear,
// the released queues' marks. Called by sch_dev_state_init.
void rq_state_init(sch_dev_state *s);

// ---- try-lock words: 1 free; taken by exchanging 0 in
static inline bool rq_trylock(std::atomic<s32> *l)
{
    return l->exchange(0, std::memory_order_acq_rel) > 0;
}
static inline void rq_unlock(std::atomic<s32> *l)
{
    l->store(1, std::memory_order_release);
}

// The records behind a request.
sch_dev_state *rq_dev(const msc_req *r);
sch_mscb_state *rq_mscb(const msc_req *r);
sch_mdb_state *rq_mdb(const msc_req *r);
// A queue block's zone-local index, its zone and the zone's layout record.
u32 rq_mscb_local(const sch_dev_state *s, const sch_mscb_state *m);

// ---- submission

void sch_submit_zio(zio *z, s32 first, s32 n, s32 early, u8 first_part, u8 last_part, int help);
void sch_aggr_submit_zio(zio *z, s32 first, s32 n, s32 early, u8 first_part, u8 last_part, int help,
                         u8 *accepted);
// An internal read queued for the scheduler thread, never issued here.
void submit_rdq_no_issue(msc_req *r);
void submit_wrq(msc_req *first, msc_req *last, u32 count, int track);
void submit_wrq_single_rq(msc_req *r, int track);
int drain_wrq(sch_dev_state *s, sch_wrgrp_state *g);
int drain_mdb_wrq(sch_dev_state *s, sch_mdb_state *d, int *progressed);
void msc_req_init_si_fields_slow(msc_req *r);

// Hands built entries to the port; a commit left pending is turned into a
// force-issue by the scheduler thread.
void issue_op_to_hw(port_controller *ctl, sch_dev_state *s, const void *entries, u32 len);

// ---- queue service (caller holds the queue block's issue_lock)

enum rd_service_stop {
    RD_STOP_EMPTY, // both queues empty, none blocked, nothing refused
    RD_STOP_OTHER, // a queue blocked or an issue refused
    RD_STOP_TIME,  // the budget ran out
};
rd_service_stop rd_service(sch_dev_state *s, sch_mscb_state *m, u64 budget_cycles);
void drain_non_rdq(sch_dev_state *s, sch_mscb_state *m);
void er_service(sch_dev_state *s, sch_mscb_state *m);

// Marks and wakes.
void rq_mark_rdq(sch_dev_state *s, sch_mscb_state *m);
void rq_mark_erq(sch_dev_state *s, sch_mscb_state *m);
void rq_mark_wrq(sch_dev_state *s, sch_wrgrp_state *g);
void rq_wake_sched(sch_dev_state *s);

// ---- the scheduler thread (a generic worker; no time-out)

int sch_wait_cond_fn(void *state);
void sch_work_fn(void *state, long timeout);

// ---- reads

void prep_nolock_for_rd(msc_req *r);
// The CPU address of `len` bytes at bus address `bus` of a registered
// buffer; 0 when they do not lie inside it.
u64 ndm_dma_to_cpuaddr(const pci_map *m, u64 bus, u64 len);
// 0 issued, completed or failed; -12 tags short; the credit call's result
// when credits are short. `curq`: the read queue whose head the request
// is, or none for a direct issue.
int prep_and_issue_rd(sch_mscb_state *m, msc_req *r, sch_rq *curq, int second_pool);
void issue_rd_slow(sch_mscb_state *m, msc_req *r);
void mdb_reset_rdbdw_per_col_ctx(sch_mdb_state *d, int force);
void do_sch_updates_on_comp_for_rd_slow(msc_req *r);

// The page type of a write block's index in its erase block (0 EU0 ... 8
// OL2 in the order of the read rule), -1 for none.

// A queue block's read side served by the holder of its issue_lock: its
// pending byte cleared, the non-read queue drained, the reads for one
// budget. A service out of time leaves the block marked for the scheduler
// thread (outside polled mode) and yields.
rd_service_stop rq_serve_rd_held(sch_dev_state *s, sch_mscb_state *m);
void rq_rd_out_of_time(sch_dev_state *s, sch_mscb_state *m);

// ---- what the completion side asks of the queues (sch_queue.cc)
// The follow-up issue of the queue a completed request's mtag serves: 0 the
// queue block's non-read and read queues, 1 the write group's queues, 2
// the erase queue; under try-locks only, work left marked for the
// scheduler thread.
void sch_comp_issue_mscb(sch_dev_state *s, msc_req *rq);
void sch_comp_issue_wrgrp(sch_dev_state *s, msc_req *rq);
void sch_comp_issue_erq(sch_dev_state *s, msc_req *rq);
// A read to run again: queued on its read queue (the user queue for nio
// flag 0x400) and issued when its queue block's lock allows.
void sch_rd_reissue(sch_dev_state *s, msc_req *rq);
// The scheduler thread's events: drain completion queues (comp_event),
// perform the port's pending commits (force_issue_event); it is woken.
void sch_set_comp_event(sch_dev_state *s);
void sch_set_force_issue_event(sch_dev_state *s);

// ---- the other operations' issue (erase/, dw/, dww/, ndw/, alt/, rec/)

int prep_and_issue_er(sch_mscb_state *m, msc_req *r, sch_rq *curq);
int prep_and_issue_wrq_op(sch_mdb_state *d, msc_req *r, sch_rq *curq);
int prep_and_issue_alt_scan(sch_mscb_state *m, msc_req *r, sch_rq *curq, int second_pool);
// The read path's mtags for a request of the read queues (-ENOMEM short,
// the request's tag records set), and the dependency bits of the next
// command on a column.
int rd_take_mtags(msc_req *r, int second);
u64 rd_dep_bits(msc_req *r, sch_mscb_state *m, u32 col, u32 tag);
int prep_and_issue_sub_bi_rd(sch_mscb_state *m, msc_req *r, sch_rq *curq, int second_pool);
int prep_and_issue_dw_recovery_rd(sch_mscb_state *m, msc_req *r, sch_rq *curq, int second_pool);
void issue_dwstart(sch_mscb_state *m, msc_req *r);
void issue_dwcommit(sch_mscb_state *m, msc_req *r);
void issue_sync_be_wr(sch_mscb_state *m, msc_req *r);
void issue_alt_set(sch_mscb_state *m, msc_req *r);

} // namespace ncxv2
