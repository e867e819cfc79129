// The completion side of a second-generation card: the completion thread
// that reads the controllers' response queues, the handling of each
// response, the completion queues through which finished requests reach
// their nio's callbacks, and the read's completion function.
#pragma once

#include "sch_cq_state.h"
#include "sch_dev.h"
#include "sch_ops.h"

namespace ncxv2
{

// The completion state's per-CPU counters (sch_comp_state.grp).
enum {
    CQ_GRP_FW_SUBMITTED = 0, // force-wake completions announced
    CQ_GRP_FW_DONE = 1,      // force-wake completions seen
    CQ_GRP_PWR_ALERT = 2,    // power alerts received
    CQ_GRP_PWR_PROCESSED = 3,
    CQ_GRP_INLINE_PENDING = 4, // inline completions whose nio is not finished
    CQ_GRP_EARLY_DONE = 5,     // (per zone: early nios finished)
};

// ---- the completion thread (sch_comp.cc)
void comp_intr_handler(void *dev); // the drive's dev_instance
// Polled completion: the device's response queues read in the caller.
void poll_on_respq(sch_dev_state *s, int unused);
void sch_setup_force_wake_comp_thread(zone_desc *zd, s32 n);
void sch_force_wake_comp_thread(zone_desc *zd);
void check_and_clear_power_alert(sch_dev_state *s);
// The caller is the card's completion thread (any thread in polled mode).
bool comp_is_comp_thread(sch_dev_state *s);

// ---- response handling (sch_resp.cc)
// One response entry of controller `ctl` (index k).
void sch_handle_resp(sch_dev_state *s, port_controller *ctl, u32 k, u32 tag, u32 kind, u16 cksum);
void process_early_completion_resp(sch_dev_state *s, u32 k, u32 tag);
void do_sch_updates_on_early_comp_for_wr(msc_req *rq);
// A finished request handed on: its completion run at once for nios that
// ask for it, else pushed onto its completion queue. Completion thread only.
void comp_hand_on(sch_dev_state *s, msc_req *rq);

// ---- completion queues (sch_compq.cc)
void move_rq_to_compq(sch_dev_state *s, msc_req *rq);
// The completion thread's own push: counted, with the backlog mask kept.
void comp_thread_push(sch_dev_state *s, msc_req *rq);
int drain_one_compq(sch_dev_state *s, u32 q, int budget, int unused);
int do_mopup_comp_work_on_node(sch_dev_state *s, int budget, int unused, u32 start);
void do_submitter_comp_work(sch_dev_state *s, int n);
void sch_dfc_fn(zone_desc *zd, int n);
int do_sch_comp_work(sch_dev_state *s, int budget);
// Acts on a request's EndIO value for its nio.
void sch_endio_dispatch(msc_req *rq, s32 e);
void fail_op_noissue(sch_dev_state *s, msc_req *rq, mpscq *q);
// A request's share of its DU's outstanding Non-DW-WR, DW-Commit and
// erase counts given back, once it is handed on or ends without issue.
void release_outstanding(sch_mdb *du, msc_req *rq);
void set_status_and_fail_op_noissue(sch_dev_state *s, msc_req *rq, mpscq *q, u8 status, u32 col);
// The request's per-CPU completion statistics (drain and inline).
void count_rq_completion(sch_dev_state *s, msc_req *rq);

// ---- the read's completion (sch_rd_comp.cc)
// (do_rd_dcq_processing in sch_ops.h) and the steps the sub-block-index
// read's completion shares with it: the data into the iounit's
// descriptors (-EFAULT when a user buffer refused it), the tags back to
// their pool, and the statuses folded once with the nio's EndIO class.
int rd_comp_deliver(msc_req *rq, const u8 *src, u64 len);
void rd_comp_give_back_tags(sch_dev_state *s, msc_req *rq);
EndIO rd_comp_finish(msc_req *rq);

// ---- what the completion side calls of parts built elsewhere: the error
// queue and the status analysis (err/), the write side's updates
// (dw/, dww/, ndw/); the read side's update (rq/); the
// follow-up issue, reissue and events of the queues (sch_rq.h)
void process_err_resp(sch_dev_state *s, port_controller *ctl, u32 k, u32 tag, u32 kind);
void consolidate_per_slice_status_slow_for_plane(msc_req *rq, u32 plane);
int check_ign_err(zio *z);
void do_sch_updates_on_comp_for_rd_slow(msc_req *rq);
void do_sch_updates_on_comp_for_dwcommit(msc_req *rq);
void do_sch_updates_on_comp_for_dwwrite(msc_req *rq);
void do_sch_updates_on_comp_for_dw_recovery_rd(msc_req *rq);
} // namespace ncxv2
