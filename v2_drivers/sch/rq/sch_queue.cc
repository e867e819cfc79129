// Request submission and the queues (sch_rq.h).
#include <cerrno>

#include "plat/clock.h"
#include "plat/sched.h"

#include "op_queue.h"
#include "sch_ops.h"
#include "sch_rq.h"

namespace ncxv2
{

namespace
{
// A null node must stay null here, because container_of on it would yield a non-null junk pointer.
// That lets callers pass the result of mpscq_peek or mpscq_take straight in and test the request.
msc_req *node_req(mpscq_node *n)
{
    return n ? container_of(n, msc_req, qnode) : nullptr;
}

// The head of a request queue, none when it is parked.
msc_req *head_of(sch_rq *q)
{
    // Parked and empty look the same to the caller. Code that must tell them apart, such as
    // drain_mdb_wrq, which returns -EAGAIN for one and 0 for the other, calls parked() itself.
    if (q->q.parked.load(std::memory_order_acquire)) return nullptr;
    return node_req(mpscq_peek(&q->list));
}

bool parked(sch_rq *q)
{
    return q->q.parked.load(std::memory_order_acquire) != 0;
}

// The store is sequentially consistent so that a mark is in place before the kick that follows it.
// Submitters append first and mark second, so whoever sees the byte can also find the request.
void set_byte(u8 *b)
{
    std::atomic_ref<u8>(*b).store(1, std::memory_order_seq_cst);
}
// Clears a pending mark before its queues are read. The full barrier keeps the following queue
// reads from moving ahead of the store. A request appended too late for this drain has its mark
// set after the clear, so the mark survives and the request is not forgotten.
void clear_byte(u8 *b)
{
    std::atomic_ref<u8>(*b).store(0, std::memory_order_relaxed);
    smp_mb();
}

// Picks the read queue: reads whose zio counts bytes go to usr_rd_req_q, the others to rd_req_q.
// In polled mode sch_submit_zio sets NIO_F_COUNT_BYTES before it dispatches, so reads submitted
// there use the user queue.
bool user_read(const msc_req *r)
{
    return r->zio && (r->zio->io.flags & NIO_F_COUNT_BYTES);
}

const frozen_zone *fz_of(const msc_req *r)
{
    return r->zone ? zd_frozen(r->zone) : nullptr;
}

u64 deadline_after(u64 budget)
{
    return (u64)vmk_GetTimerCycles() + budget;
}

// Both read queues of an mscb draw their sequence numbers from one counter, which lets rd_service
// merge them by comparing the two heads. The number is set before the append, since the lock
// holder may pick the request as soon as it is linked.
void enqueue_rd(sch_mscb_state *m, sch_rq *q, msc_req *r)
{
    // Submitters that lost the lock stamp at once.
    r->rd_seq = std::atomic_ref<u32>(m->rd_seq).fetch_add(1, std::memory_order_relaxed);
    mpscq_append(&q->list, &r->qnode);
}

// Tells whether nothing is left to read. Each column has two plane bits in ign_flag, and 3 means
// both are skipped. With columns 0 and 2 holding flags 3 and 1, column 2 still has a plane to read
// and the answer is false. A request without columns is also false and takes the normal issue.
bool all_cols_skipped(const msc_req *r)
{
    if (!r->num_cols) return false;
    for (u32 i = 0; i < r->num_cols; i++)
        if ((r->ign_flag[r->cols[i] % MSC_REQ_MAX_COLS] & 3) != 3) return false;
    return true;
}

// The issue of a read-side request by its operation.
int issue_rd_by_op(sch_dev_state *, sch_mscb_state *m, msc_req *r, sch_rq *curq, int second)
{
    switch (r->op) {
    case MSC_REQ_OP_READ:
        return prep_and_issue_rd(m, r, curq, second);
    case MSC_REQ_OP_ALT_SCAN:
        return prep_and_issue_alt_scan(m, r, curq, second);
    case MSC_REQ_OP_SUB_BI_READ:
        return prep_and_issue_sub_bi_rd(m, r, curq, second);
    case MSC_REQ_OP_DW_RECOV_READ:
        return prep_and_issue_dw_recovery_rd(m, r, curq, second);
    default:
        // The request stays on its queue here. The error return makes rd_service treat it as
        // refused and stop picking from rd_req_q.
        sch_freeze_zone(fz_of(r), "Invalid MSC_REQ_OP %d in rdq issue", (int)r->op);
        return -EINVAL;
    }
}

// A request whose every column is skipped needs no controller work.
int issue_or_fail(sch_dev_state *s, sch_mscb_state *m, msc_req *r, sch_rq *curq, int second)
{
    if (!all_cols_skipped(r)) return issue_rd_by_op(s, m, r, curq, second);
    // The list is passed only for a request that sits on a queue. A null curq means the submitter
    // still holds it and there is nothing to unlink.
    fail_op_noissue(s, r, curq ? &curq->list : nullptr);
    return 0;
}

u64 budget_cycles()
{
    return (u64)vmk_TimerUSToTC(SCH_BUDGET_US);
}

void count_yield(sch_dev_state *s)
{
    s->cst.g.rdq_drain_yields++;
}
} // namespace

// ---- the records behind a request

sch_dev_state *rq_dev(const msc_req *r)
{
    return r->zone ? zd_dev(r->zone) : nullptr;
}
// The request points at the record embedded in the scheduler's state, so container_of steps back
// to the enclosing structure. The null test comes first, as the step back would turn null into a
// wild pointer. rq_mdb works the same way.
sch_mscb_state *rq_mscb(const msc_req *r)
{
    return r->mscb ? container_of(r->mscb, sch_mscb_state, rec) : nullptr;
}
sch_mdb_state *rq_mdb(const msc_req *r)
{
    return r->mdb ? container_of(r->mdb, sch_mdb_state, rec) : nullptr;
}
// Turns the device-wide mscb number into an index within its zone by subtracting the mscbs of the
// zones before it. With 4 mscbs in zone 0, global 7 in zone 1 becomes 7 - 4 = 3. It relies on
// global numbers running zone after zone without gaps.
u32 rq_mscb_local(const sch_dev_state *s, const sch_mscb_state *m)
{
    u32 b = 0;
    for (u32 i = 0; i < m->rec.zone && i < s->nzones; i++)
        b += s->zones[i]->nmscbs;
    return m->rec.global - b;
}

// Connects each queue to the pending byte, event byte and thread that a wake must touch. It walks
// the mscbs, write groups and DUs that exist now, so these must be made first; a DU made later
// would get no wake record from here.
void rq_state_init(sch_dev_state *s)
{
    for (u8 &e : s->events)
        e = 0;
    for (u32 i = 0; i < s->nmscbs; i++) {
        sch_mscb_state *m = &s->mscbs[i];
        m->issue_lock.store(1, std::memory_order_relaxed);
        m->rd_wake.pending_byte = m->er_wake.pending_byte = nullptr;
        m->rd_wake.pending_byte = &s->rdq_pending[i];
        m->rd_wake.event = &s->events[SCH_EV_RDQ];
        m->er_wake.pending_byte = &s->erq_pending[i];
        m->er_wake.event = &s->events[SCH_EV_ERQ];
        // A polled device has no scheduler thread to kick, so its wake records carry none.
        m->rd_wake.sched = m->er_wake.sched = s->polled ? nullptr : &s->sch_thread;
        // Both read queues share one wake record, because rd_service serves the two together under
        // the same issue lock and the same rdq_pending byte.
        m->rd_req_q.q.wake = m->usr_rd_req_q.q.wake = &m->rd_wake;
        m->er_req_q.q.wake = &m->er_wake;
    }
    for (u32 i = 0; i < s->nwrgrps; i++) {
        sch_wrgrp_state *g = &s->wrgrps[i];
        g->drain_lock.store(1, std::memory_order_relaxed);
        spin_lock_init(&g->enq_lock);
        g->rr_start = 0;
        g->wr_wake.pending_byte = &s->wrq_pending[i];
        g->wr_wake.event = &s->events[SCH_EV_WRQ];
        g->wr_wake.sched = s->polled ? nullptr : &s->sch_thread;
        // The write queues of a group's DUs share the group's wake record. Whichever DU is woken,
        // drain_wrq then visits the whole group.
        for (u32 k = 0; k < g->nmscbs; k++)
            for (u32 j = 0; j < g->mscbs[k]->ndus_made; j++)
                g->mscbs[k]->dus[j]->wr_req_q.q.wake = &g->wr_wake;
    }
}

// ---- marks and wakes

void rq_wake_sched(sch_dev_state *s)
{
    // Without a thread the call does nothing, but the bytes the caller has set stay set for
    // whoever looks at them next.
    if (s->polled || !s->sch_thread_made) return;
    gworker_kick(&s->sch_thread);
}
// The order matters in the three mark functions: first the byte naming the mscb or group, then the
// event byte, then the kick. A thread that reacts to the event must already find which queue the
// event is about.
void rq_mark_rdq(sch_dev_state *s, sch_mscb_state *m)
{
    set_byte(&s->rdq_pending[m->rec.global]);
    set_byte(&s->events[SCH_EV_RDQ]);
    rq_wake_sched(s);
}
void rq_mark_erq(sch_dev_state *s, sch_mscb_state *m)
{
    set_byte(&s->erq_pending[m->rec.global]);
    set_byte(&s->events[SCH_EV_ERQ]);
    rq_wake_sched(s);
}
void rq_mark_wrq(sch_dev_state *s, sch_wrgrp_state *g)
{
    set_byte(&s->wrq_pending[g->rec.global]);
    set_byte(&s->events[SCH_EV_WRQ]);
    rq_wake_sched(s);
}

// ---- the hand-off

void issue_op_to_hw(port_controller *ctl, sch_dev_state *s, const void *entries, u32 len)
{
    if (!ctl || !len) return;
    const int rc = tsr_nand_issue_ops(ctl, entries, len);
    if (rc != -EAGAIN) return;
    // The entries are queued; their commit waits for a force-issue.
    task_struct *me = current;
    // How the force-issue is asked for depends on who runs this. The scheduler thread sets its own
    // event byte and needs no kick, being awake. The completion thread leaves a flag in its own
    // state. A submitter sets the event byte and force_issue_pending, and the last submitter to
    // leave turns that flag into a kick in submitter_leave.
    if (s->sch_thread_made && me == s->sch_thread.thread) {
        set_byte(&s->events[SCH_EV_FORCE_ISSUE]);
    } else if (s->comp_thread_made && me == s->comp_thread.thread) {
        __atomic_store_n(&s->cst.force_issue_pending, 1, __ATOMIC_SEQ_CST);
    } else {
        __atomic_store_n(&s->force_issue_pending, 1u, __ATOMIC_SEQ_CST);
        set_byte(&s->events[SCH_EV_FORCE_ISSUE]);
    }
}

// ---- request reset

namespace
{
// The skip rules, each with its count in the DU's statistics.
enum skip_rule : u32 {
    // The rules are single bits so that msc_req_init_si_fields_slow can collect those that fired
    // over all lanes and count them in one go at the end.
    SKIP_FAILED_SLICE = 1u << 0,
    SKIP_IOU_MASK = 1u << 1,
    SKIP_RECON = 1u << 2,
    SKIP_BB = 1u << 3,
    SKIP_FACTORY_BB = 1u << 4, // the bad-block rule for a factory-bad block
    SKIP_MISSING_SCHAN = 1u << 5,
    // A sub-block-index read's slots: the other request's (no marking), and
    // its own one the scan found unusable. No counter names them.
    SKIP_SUB_BI_OTHER = 1u << 6,
    SKIP_SUB_BI = 1u << 7,
};

// Submitters on different threads can count for the same DU at once, so the addition is atomic.
// Nothing else is ordered by it, hence relaxed.
void count_up(u64 *c)
{
    __atomic_fetch_add(c, 1, __ATOMIC_RELAXED);
}

// Counts per request and rule, not per lane: a failed slice that hits three lanes adds 1 to
// skip_degraded. Failed slices and missing subchannels share that counter, so a request hit by
// both adds 2. A request without a DU, counters or a valid class is not counted.
void count_skip_rules(msc_req *r, u32 fired)
{
    sch_mdb_state *d = rq_mdb(r);
    if (!fired || !d || !d->stats.ctrs || r->stats_class >= SCH_OP_CLASSES) return;
    du_op_stats *o = mdb_op_set(&d->stats, r->stats_class);
    if (fired & SKIP_FAILED_SLICE) count_up(&o->skip_degraded);
    if (fired & SKIP_MISSING_SCHAN) count_up(&o->skip_degraded);
    if (fired & SKIP_IOU_MASK) count_up(&o->skip_op);
    if (fired & SKIP_BB) count_up(&o->skip_bb);
    if (fired & SKIP_FACTORY_BB) count_up(&o->skip_factory_bb);
    if (fired & SKIP_RECON) count_up(&d->stats.ctrs[MDB_SKIP_RECON]);
}
} // namespace

// Decides for each lane, meaning one plane of one column, whether the request must leave it out,
// and records the skip, its status and its rule. The rules form a chain in which the first match
// wins, so their order settles which status and counter a lane gets when several apply.
void msc_req_init_si_fields_slow(msc_req *r)
{
    // reset_req has cleared sif, so the statuses are wiped once per reset. The flag keeps a
    // further call on the same request from erasing statuses already recorded.
    if (!(r->sif & MSC_REQ_SI_FLAG_COL_STATUS)) {
        for (auto &e : r->col_err)
            e = {};
        r->sif |= MSC_REQ_SI_FLAG_COL_STATUS;
    }
    sch_dev_state *s = rq_dev(r);
    sch_mscb_state *m = rq_mscb(r);
    if (!s || !m) return;
    const sch_zone *z = s->zones[m->rec.zone];
    const zone_mscb_state *zm = &z->mscb[rq_mscb_local(s, m)];
    const sch_zone_info *zi = &s->zinfo[m->rec.zone];
    const u32 ncols = (u32)z->mbi < MSC_REQ_MAX_COLS ? (u32)z->mbi : MSC_REQ_MAX_COLS;
    const u32 nf = r->zio ? r->zio->io.flags : 0;
    const u64 failed = __atomic_load_n(&s->failed_slice_mask, __ATOMIC_ACQUIRE);
    const dumap_du *du = r->mdb ? &z->map->du[r->mdb->du] : nullptr;
    u32 fired = 0;
    for (u32 c = 0; c < ncols; c++) {
        for (u32 p = 0; p < 2; p++) {
            const u32 lane = 2 * c + p;
            // Without a DU the slice is 64, a value outside the 64-bit masks. The next line then
            // makes the bit 0, which matches no mask and avoids a shift by 64, which C++ leaves
            // undefined.
            const u32 slice = du ? s->card->db_slices[du->col[c].msl % ZN_MAX_DBS][p] : 64;
            const u64 sbit = slice < 64 ? 1ull << slice : 0;
            u8 st = 0;
            u32 rule = 0;
            u8 reason = 15;
            if (failed & sbit) {
                rule = SKIP_FAILED_SLICE;
            } else if (r->iou && (r->iou->flags & IOU_F_QUIET) &&
                       (r->iou->flags & IOU_F_SKIP_SLICE) &&
                       (r->iou->iou_skip_slice_mask[0] & (1u << lane))) {
                rule = SKIP_IOU_MASK;
            } else if ((nf & NIO_F_SKIP_RECON_SLICES) && (s->card->reconstruct_mask & sbit)) {
                rule = SKIP_RECON;
                r->sif |= MSC_REQ_SI_FLAG_RECON_OR_CHKSUM;
            } else if ((nf & (NIO_F_SCAN | NIO_F_SKIP_BB_REASON5)) && du && z->b2mu &&
                       b2mu_isbad_in_slice(z->b2mu, slice, du->col[c].channel,
                                           du->col[c].subchannel, {r->mdb->du, r->phys_loc.RBN},
                                           zi->eb_shift, &reason) &&
                       ((nf & NIO_F_SCAN) || reason == BT_FACTORY)) {
                // A scan skips a bad block whatever the reason. With only NIO_F_SKIP_BB_REASON5
                // set, the condition above lets just a factory-bad block through, so SKIP_BB can
                // arise for scans alone.
                rule = reason == BT_FACTORY ? SKIP_FACTORY_BB : SKIP_BB;
                st = (u8)get_skip_bb_status(zi, r);
                if (nf & NIO_F_SCAN) r->sif |= MSC_REQ_SI_FLAG_BB_SKIP;
            } else if (r->op == MSC_REQ_OP_SUB_BI_READ) {
                // Each request of the pair reads its own slot alone, and
                // not even that one when the scan found it unusable.
                const u32 sel = (r->rqf & RQF_SUB_BI_FIRST) ? 0 : 1;
                if (p != sel) {
                    rule = SKIP_SUB_BI_OTHER;
                } else if (m->alt_state[(2 * c + p) % 8] == 3) {
                    rule = SKIP_SUB_BI;
                    st = (u8)get_skip_bb_status(zi, r);
                    // An unusable slot whose lane is also missing is relabelled as the pair's
                    // other slot. It keeps the status set just above, but is neither counted nor
                    // entered in col_ignore.
                    if (zm->missing_lmask & (1u << lane)) rule = SKIP_SUB_BI_OTHER;
                }
            } else if (zm->missing_lmask & (1u << lane)) {
                // Tested last, so a missing lane that already matched an earlier rule is recorded
                // under that rule.
                rule = SKIP_MISSING_SCHAN;
                st = (u8)get_skip_missing_schan_status(r);
            }
            if (!rule) continue;
            fired |= rule;
            // Bit p of the column's byte stands for plane p, so lane 5, which is column 2 and
            // plane 1, sets value 2 in ign_flag[2]. Every skipped lane is entered here, while
            // col_ignore leaves out missing subchannels and the other slot of a sub-block-index
            // pair.
            r->ign_flag[c] |= (u8)(1u << p);
            if (rule != SKIP_MISSING_SCHAN && rule != SKIP_SUB_BI_OTHER)
                r->col_ignore[c] |= (u8)(1u << p);
            if (p == 0)
                r->col_err[c].st0 = st;
            else
                r->col_err[c].st1 = st;
        }
    }
    count_skip_rules(r, fired);
}

namespace
{
// Brings a request back to its unissued state, whether it is a fresh submission, a chained
// companion or the partner of a dependent write.
void reset_req(msc_req *r, int aggr)
{
    // This has to come first: the slow path and the lines below only OR bits into sif, so a later
    // clear would lose their flags.
    r->sif = 0;
    r->num_plane_status = r->iou && (r->iou->flags & IOU_F_DOUBLE_PLANE) ? 2 : 1;
    r->plane_status[0] = r->plane_status[1] = 0;
    for (u32 c = 0; c < MSC_REQ_MAX_COLS; c++) {
        r->ign_flag[c] = 0;
        r->col_ignore[c] = 0;
        r->col_err[c] = {};
    }
    r->rd_retry_count = 255;
    sch_mscb_state *m = rq_mscb(r);
    sch_dev_state *s = rq_dev(r);
    const u32 nf = r->zio ? r->zio->io.flags : 0;
    // The per-lane walk is costly, so it runs only when some rule could fire. The conditions here
    // and in the next lines mirror the rules of msc_req_init_si_fields_slow; a new rule there
    // needs its trigger here or it will not be reached.
    bool slow = (nf & (NIO_F_SCAN | NIO_F_SKIP_RECON_SLICES | NIO_F_SKIP_BB_REASON5)) ||
                r->op == MSC_REQ_OP_SUB_BI_READ || burnin ||
                (r->iou && (r->iou->flags & IOU_F_SKIP_SLICE));
    if (s && m && s->zones[m->rec.zone]->mscb[rq_mscb_local(s, m)].missing_lmask) slow = true;
    if (s && __atomic_load_n(&s->failed_slice_mask, __ATOMIC_ACQUIRE)) slow = true;
    if (slow) msc_req_init_si_fields_slow(r);
    // The per-issue state.
    r->rdbdw_mask = r->rbuf_mask = r->udram_mask = r->plane1_mask = r->wlc_mask = 0;
    r->wlc_entry = nullptr;
    if (r->zio && r->iou && !(r->iou->flags & IOU_F_QUIET) &&
        (r->op == MSC_REQ_OP_DW_START || r->op == MSC_REQ_OP_NONEWT_WR))
        r->sif |= MSC_REQ_SI_FLAG_STAB_CHECK;
    if (aggr) r->sif |= MSC_REQ_SI_FLAG_AGGR;
}

// Runs the operation's own preparation and counts the submission for the DU. The op must already
// be within the table, because it is used as the index.
void prepare(msc_req *r)
{
    sch_prep_fn fn = op_static_info[r->op].prep_fn;
    if (fn) fn(r);
    sch_mdb_state *d = rq_mdb(r);
    if (d && d->stats.ctrs && r->stats_class < SCH_OP_CLASSES)
        mp_ctr_add(&mdb_op_set(&d->stats, r->stats_class)->submitted, 1);
}

// The reset must precede the preparation, since prep functions read the fresh flags.
// prep_nolock_for_rd, for one, tests MSC_REQ_SI_FLAG_AGGR, which reset_req sets from aggr.
void reset_and_prepare(msc_req *r, int aggr)
{
    reset_req(r, aggr);
    prepare(r);
}

// Whoever gets the issue lock serves older reads first and issues the new one directly only when
// both queues have run empty. In the other cases the read is queued behind them. A submitter that
// misses the lock queues the read and marks the mscb so that the scheduler thread picks it up.
void rd_submit(sch_dev_state *s, msc_req *r)
{
    sch_mscb_state *m = rq_mscb(r);
    sch_rq *q = user_read(r) ? &m->usr_rd_req_q : &m->rd_req_q;
    if (!rq_trylock(&m->issue_lock)) {
        enqueue_rd(m, q, r);
        rq_mark_rdq(s, m);
        return;
    }
    rd_service_stop st = rq_serve_rd_held(s, m);
    if (st == RD_STOP_EMPTY) {
        // The null queue tells the issue path that the read is not linked anywhere. For user reads
        // the last argument allows mtags from the usr_rd pool when the common pool is dry.
        if (issue_or_fail(s, m, r, nullptr, user_read(r))) {
            enqueue_rd(m, q, r);
            st = rd_service(s, m, budget_cycles());
        }
    } else {
        enqueue_rd(m, q, r);
        // With the time used up there is no second pass; the read stays queued and
        // rq_rd_out_of_time sees to the rest. Otherwise the new read gets its chance now, while
        // the lock is still held.
        if (st != RD_STOP_TIME) st = rd_service(s, m, budget_cycles());
    }
    rq_unlock(&m->issue_lock);
    // Called after the unlock because it yields the processor, and other submitters should not
    // find the lock taken meanwhile.
    if (st == RD_STOP_TIME) rq_rd_out_of_time(s, m);
}

// Keeps erases in order with the same lock scheme as rd_submit: the holder issues the queued ones
// first and tries the new one directly once the queue has no head.
void er_submit(sch_dev_state *s, msc_req *r)
{
    sch_mscb_state *m = rq_mscb(r);
    sch_rq *q = &m->er_req_q;
    if (!rq_trylock(&m->issue_lock)) {
        mpscq_append(&q->list, &r->qnode);
        rq_mark_erq(s, m);
        return;
    }
    clear_byte(&s->erq_pending[m->rec.global]);
    while (!parked(q)) {
        msc_req *h = head_of(q);
        if (!h) {
            // Reached with no older erase left, so the new one may bypass the queue. If it is
            // refused, the break leads to the append below.
            if (!prep_and_issue_er(m, r, nullptr)) {
                rq_unlock(&m->issue_lock);
                return;
            }
            break;
        }
        if (prep_and_issue_er(m, h, q)) break;
    }
    mpscq_append(&q->list, &r->qnode);
    // One more pass after the append, so that the new erase is tried from its queue before the
    // lock is given up.
    er_service(s, m);
    rq_unlock(&m->issue_lock);
}

// In polled mode the submitter itself collects the responses. The device's poll lock keeps two
// submitters from working on the response queue at once.
void poll_if_polled(sch_dev_state *s, zone_desc *zd)
{
    if (!s->polled) return;
    dev_instance *dev = zd->dev;
    down(&dev->poll_lock.sem);
    poll_on_respq(s, 0);
    up(&dev->poll_lock.sem);
}

// fetch_sub returns the count before the decrement, so 1 marks the last submitter out. It alone
// turns a pending force-issue into an event and a kick, which lets overlapping submitters share
// one wake. The flag is cleared before the event is raised.
void submitter_leave(sch_dev_state *s)
{
    if (s->active_submitters->fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (!__atomic_load_n(&s->force_issue_pending, __ATOMIC_ACQUIRE)) return;
    __atomic_store_n(&s->force_issue_pending, 0u, __ATOMIC_SEQ_CST);
    sch_set_force_issue_event(s);
}

void first_part_setup(sch_dev_state *s, zio *z, s32 n, s32 early)
{
    z->comp_node = 0;
    static std::atomic<u32> node_submits{0};
    // Spreads zios over the completion queues in turn; with 4 queues, submissions 0 to 5 would go
    // to queues 0, 1, 2, 3, 0, 1. The counter is static, so all devices share it.
    z->comp_q = (u8)(node_submits.fetch_add(1, std::memory_order_relaxed) % SCH_COMPQS);
    z->stage_state = 0;
    z->reqs_completed = 0;
    z->clean_completions = 0;
    // The expected counts are set before any request is issued, because a request may complete at
    // once and is then judged against them.
    z->reqs_submitted = (u16)n;
    z->first_stage_expected = (u16)early;
    // A polled zio is also listed for its zone and counted as active and pending.
    // sch_aggr_submit_zio has to undo exactly these steps when it refuses a first part.
    if (s->polled) {
        zone_desc *zd = z->zone;
        sch_polled_zios *p = &s->polled_zios[zd_slot(zd)];
        unsigned long flags;
        spin_lock_irqsave(&p->lock, flags);
        list_add_tail(&z->pending_link, &p->zios);
        p->active++;
        spin_unlock_irqrestore(&p->lock, flags);
        zd_io(zd)->pending.fetch_add(1, std::memory_order_acq_rel);
    }
}
} // namespace

// ---- submission

void sch_submit_zio(zio *z, s32 first, s32 n, s32 early, u8 first_part, u8 last_part, int help)
{
    zone_desc *zd = z->zone;
    // A nonzero return ends the call before the zio or any counter has been touched.
    if (nio_core_record_submit(z, first, n, early, first_part, last_part, help)) return;
    sch_dev_state *s = zd_dev(zd);
    // Raised before anything can be issued, so a force-issue left pending by this thread is still
    // seen by the last submitter_leave.
    s->active_submitters->fetch_add(1, std::memory_order_acq_rel);
    if (first_part) {
        first_part_setup(s, z, n, early);
    } else {
        // A later part only adds to the totals. The completion counts are left alone, as requests
        // of earlier parts may have completed already.
        z->reqs_submitted = (u16)(z->reqs_submitted + n);
        z->first_stage_expected = (u16)(z->first_stage_expected + early);
    }
    z->last_part = last_part;
    u32 last_op = MSC_REQ_OP_READ;
    for (s32 i = first, k = 0; i < first + n; i++, k++) {
        msc_req *r = zio_req(z, i);
        // Must stay ahead of reset_and_prepare, which uses the op as a table index.
        if (r->op > MSC_REQ_OP_MAX_SUBMIT) {
            sch_freeze_zone(zd_frozen(zd), "Invalid MSC_REQ_OP in submit zio");
            break;
        }
        reset_and_prepare(r, 0);
        if (s->polled) z->io.flags |= NIO_F_FORCE_WAKE | NIO_F_COUNT_BYTES;
        last_op = r->op;
        switch (r->op) {
        case MSC_REQ_OP_DW_START:
        case MSC_REQ_OP_DW_COMMIT:
        case MSC_REQ_OP_DW_WRITE: {
            // The request and its companions go to the write queue as one
            // chain along their queue links.
            msc_req *head = r;
            // The partner of a dependent write is only reset, not prepared, so its prep function
            // does not run and it is not counted as a submission of its own.
            if (head->op == MSC_REQ_OP_DW_WRITE && head->iou && (head->iou->flags & IOU_F_DEP) &&
                head->partner)
                reset_req(head->partner, 0);
            bool track = head->op == MSC_REQ_OP_DW_START;
            const u32 nc = head->n_chained;
            msc_req *p = head;
            // The companions follow their head directly in the zio's request array. The second
            // condition stops the chain at the end of this part even if n_chained promises more.
            for (u32 j = 1; j <= nc && i + (s32)j < first + n; j++) {
                msc_req *c = zio_req(z, i + (s32)j);
                reset_and_prepare(c, 0);
                if (c->op == MSC_REQ_OP_DW_START || c->op == MSC_REQ_OP_NONEWT_WR) track = true;
                p->link = c;
                p = c;
            }
            // count_chain and append_chain walk along link and stop at the last request or at
            // null, so a stale link from earlier use must not remain.
            p->link = nullptr;
            submit_wrq(head, p, nc, track);
            // Steps over the companions, which went out with their head. A head at index 4 with
            // n_chained 2 moves i to 6, and the loop's own step then continues at 7.
            i += (s32)nc;
            k += (s32)nc;
            break;
        }
        case MSC_REQ_OP_NONEWT_WR:
            r->link = nullptr;
            submit_wrq(r, r, 0, 1);
            break;
        case MSC_REQ_OP_ERASE:
            er_submit(s, r);
            break;
        case MSC_REQ_OP_ALT_SET:
            submit_wrq_single_rq(r, 0);
            break;
        default: // Read, Alt-Scan, Sub-Bi-Read
            rd_submit(s, r);
            break;
        }
        // In polled mode other operations are followed by a poll each time, while reads are polled
        // in batches: after every twentieth, when k + 1 is a multiple of 20, and after the last of
        // the part.
        if (s->polled && (last_op != MSC_REQ_OP_READ || i == first + n - 1 || (k + 1) % 20 == 0))
            poll_if_polled(s, zd);
    }
    if (help && !s->polled) do_submitter_comp_work(s, n);
    if (s->polled && last_op == MSC_REQ_OP_NONEWT_WR) poll_if_polled(s, zd);
    submitter_leave(s);
}

void sch_aggr_submit_zio(zio *z, s32 first, s32 n, s32 early, u8 first_part, u8 last_part, int help,
                         u8 *accepted)
{
    // Tries to send a whole part as one aggregated write carried by its first request. The outcome
    // is all or nothing and is reported through accepted.
    zone_desc *zd = z->zone;
    if (nio_core_record_aggr(z, first, n, early, first_part, last_part, help, accepted)) return;
    sch_dev_state *s = zd_dev(zd);
    *accepted = 0;
    s->active_submitters->fetch_add(1, std::memory_order_acq_rel);
    if (first_part) {
        // The aggregate counts as a single request whatever n is, since only the first one is
        // queued and completes.
        first_part_setup(s, z, 1, 1);
        for (auto &c : z->aggr_per_col)
            c = 0;
        z->aggr_len = 0;
    } else {
        z->reqs_submitted = (u16)(z->reqs_submitted + 1);
        z->first_stage_expected = (u16)(z->first_stage_expected + 1);
    }
    z->last_part = last_part;
    bool ok = n > 0;
    for (s32 i = first; ok && i < first + n; i++) {
        msc_req *r = zio_req(z, i);
        if (r->op > MSC_REQ_OP_MAX_SUBMIT) {
            sch_freeze_zone(zd_frozen(zd), "Invalid MSC_REQ_OP in submit zio");
            ok = false;
            break;
        }
        reset_and_prepare(r, 1);
        const u32 col = r->num_cols ? r->cols[0] % ZIO_AGGR_COLS : 0;
        // A column can hold SCH_AGGR_MAX requests; one more refuses the whole part.
        if (z->aggr_per_col[col] >= SCH_AGGR_MAX) {
            ok = false;
            break;
        }
        // Files the request by column and by its place within the column. Requests 0 to 3 on
        // columns 0, 1, 0, 1 fill aggr_idx[0][0] = 0, [0][1] = 1, [1][0] = 2 and [1][1] = 3.
        // Indexes are relative to first.
        z->aggr_idx[z->aggr_per_col[col]++][col] = (u8)(i - first);
        z->aggr_len += r->length;
    }
    msc_req *r0 = n > 0 ? zio_req(z, first) : nullptr;
    sch_mscb_state *m = r0 ? rq_mscb(r0) : nullptr;
    if (ok && m) {
        u32 most = 0;
        for (u32 c : z->aggr_per_col)
            most = c > most ? c : most;
        const sch_zone *zz = zd_zone(zd);
        const u32 stags = s->card->stags_per_mtag ? s->card->stags_per_mtag : 8;
        // Needs a tag for each column in as many rows as the fullest column has, rounded up to
        // whole mtags. With most 3, 4 columns and 8 stags per mtag this is (12 + 7) / 8 = 2.
        const u32 need = (most * (u32)zz->mbi + stags - 1) / stags;
        const tagpool *fe = m->rec.fewr;
        // Compares with the size of the pool, not with what is free now. A need above the size
        // could never be met by waiting, so it is refused here.
        if (!fe || fe->count < need) ok = false;
        if (ok) r0->num_mtags = need;
    }
    if (ok && r0) {
        *accepted = 1;
        r0->link = nullptr;
        submit_wrq_single_rq(r0, 0);
    } else if (first_part) {
        // Refused: the requests go again without aggregation.
        z->reqs_submitted = 0;
        z->first_stage_expected = 0;
        for (auto &c : z->aggr_per_col)
            c = 0;
        z->aggr_len = 0;
        // Takes back what first_part_setup did for a polled zio. Otherwise the new submission
        // would link the same zio a second time and count it twice.
        if (s->polled) {
            sch_polled_zios *p = &s->polled_zios[zd_slot(zd)];
            unsigned long flags;
            spin_lock_irqsave(&p->lock, flags);
            list_del_init(&z->pending_link);
            p->active--;
            spin_unlock_irqrestore(&p->lock, flags);
            zd_io(zd)->pending.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    if (*accepted && help && !s->polled) do_submitter_comp_work(s, n);
    submitter_leave(s);
}

// Queues a read without trying the issue lock or issuing anything; the work is left to whoever
// reacts to the mark. It uses rd_req_q even for a read that user_read would send to the other
// queue.
void submit_rdq_no_issue(msc_req *r)
{
    sch_dev_state *s = rq_dev(r);
    sch_mscb_state *m = rq_mscb(r);
    enqueue_rd(m, &m->rd_req_q, r);
    rq_mark_rdq(s, m);
}

// ---- read service

rd_service_stop rd_service(sch_dev_state *s, sch_mscb_state *m, u64 budget)
{
    // The caller holds the mscb's issue lock, and that makes it the sole consumer of both read
    // queues. The budget is in timer cycles.
    const u64 deadline = deadline_after(budget);
    sch_rq *rq = &m->rd_req_q, *uq = &m->usr_rd_req_q;
    msc_req *R = head_of(rq), *U = head_of(uq);
    bool fallback = false, refused = false, last_refused = false;
    rd_service_stop st = RD_STOP_OTHER;
    for (;;) {
        msc_req *pick = nullptr;
        sch_rq *pq = nullptr;
        // Before any refusal the older of the two heads goes first: with sequence numbers 7 in the
        // user queue and 9 in the other, the user read is taken. After a refusal only user reads
        // are picked, and they may use their own mtag pool.
        if (!fallback && R) {
            if (U && U->rd_seq <= R->rd_seq) {
                pick = U;
                pq = uq;
            } else {
                pick = R;
                pq = rq;
            }
        } else if (U) {
            pick = U;
            pq = uq;
        } else {
            break;
        }
        const int rc = issue_or_fail(s, m, pick, pq, fallback ? 1 : 0);
        if (!rc) {
            last_refused = false;
            // Only the queue just served gets a new head. The other head is still valid, because
            // nobody else takes from these queues while the lock is held.
            if (pq == rq)
                R = head_of(rq);
            else
                U = head_of(uq);
            if (!R && !U) break;
            // The time is checked after a successful issue and only when more work is known, so
            // even a tiny budget lets one request through and an emptied pass is not reported as
            // out of time.
            if ((u64)vmk_GetTimerCycles() >= deadline) {
                st = RD_STOP_TIME;
                break;
            }
            continue;
        }
        refused = last_refused = true;
        if (!fallback) {
            fallback = true;
            if (enable_rd_qos) {
                // The head is read afresh, as a user read may have arrived since the last look.
                // Without enable_rd_qos the first refusal ends the pass.
                U = head_of(uq);
                continue;
            }
        }
        break;
    }
    // RD_STOP_EMPTY is a strong statement, since rd_submit lets a new read bypass the queues on
    // it: both lists are empty, neither queue is parked and nothing was refused during the pass.
    const bool blocked = parked(rq) || parked(uq);
    if (st != RD_STOP_TIME && !refused && !blocked && mpscq_empty(&rq->list) &&
        mpscq_empty(&uq->list))
        st = RD_STOP_EMPTY;
    // Releases the erase side once rd_req_q has run empty. It looks at the last attempt only, so
    // an earlier refusal followed by successful user reads does not hold erases back. er_wait is
    // cleared before the mark, so one wait gives one mark.
    if (mpscq_empty(&rq->list) && !last_refused && !blocked && m->er_wait) {
        m->er_wait = 0;
        rq_mark_erq(s, m);
    }
    return st;
}

void drain_non_rdq(sch_dev_state *, sch_mscb_state *m)
{
    // Each request is unlinked before it is issued, and the issue calls return nothing, so there
    // is no way back onto this list. An unexpected op freezes the zone and leaves the remaining
    // entries queued.
    for (mpscq_node *n; (n = mpscq_take(&m->non_rdq));) {
        msc_req *r = node_req(n);
        switch (r->op) {
        case MSC_REQ_OP_DW_START:
            issue_dwstart(m, r);
            break;
        case MSC_REQ_OP_DW_COMMIT:
            issue_dwcommit(m, r);
            break;
        case MSC_REQ_OP_NONEWT_WR:
            issue_sync_be_wr(m, r);
            break;
        case MSC_REQ_OP_ALT_SET:
            issue_alt_set(m, r);
            break;
        default:
            sch_freeze_zone(fz_of(r), "Invalid MSC_REQ_OP %d in drain non-rdq", (int)r->op);
            return;
        }
    }
}

void er_service(sch_dev_state *, sch_mscb_state *m)
{
    // Needs the issue lock. The parked state is tested before each head, as an issue attempt may
    // park the queue, and a successful issue has to unlink h or the same head would come round
    // again.
    sch_rq *q = &m->er_req_q;
    for (msc_req *h; !parked(q) && (h = head_of(q));)
        if (prep_and_issue_er(m, h, q)) break;
}

// ---- the write side

int drain_mdb_wrq(sch_dev_state *, sch_mdb_state *d, int *progressed)
{
    // Returns 0 once the DU's queue has run dry, -EAGAIN when it is parked, or the error of the
    // refused write. progressed is set only if at least one write went out; drain_wrq needs both
    // facts to decide on another round.
    sch_rq *q = &d->wr_req_q;
    for (;;) {
        if (parked(q)) return -EAGAIN;
        msc_req *h = head_of(q);
        if (!h) return 0;
        const int rc = prep_and_issue_wrq_op(d, h, q);
        if (rc) return rc;
        *progressed = 1;
    }
}

int drain_wrq(sch_dev_state *s, sch_wrgrp_state *g)
{
    u32 nd = 0;
    sch_mdb_state *dus[ZN_DUS_PER_WRGRP];
    for (u32 k = 0; k < g->nmscbs; k++)
        for (u32 j = 0; j < g->mscbs[k]->ndus_made && nd < ZN_DUS_PER_WRGRP; j++)
            dus[nd++] = g->mscbs[k]->dus[j];
    if (!nd) return 0;
    // Goes round the group again as long as some DU issued writes before it was stopped, since
    // that may have cleared the way for another DU. It ends when all queues ran dry or a full
    // round moved nothing.
    for (;;) {
        int pass = 0;
        bool any_progress = false;
        const u32 start = g->rr_start % nd;
        for (u32 i = 0; i < nd; i++) {
            const u32 u = (start + i) % nd;
            int progressed = 0;
            const int rc = drain_mdb_wrq(s, dus[u], &progressed);
            // The starting point moves on only past a DU that had its turn and was then stopped.
            // With 4 DUs and rr_start 1, a stop at DU 1 makes it 2; if DU 2 also progresses and
            // stops in the same round, it becomes 3.
            if (rc && progressed) {
                any_progress = true;
                if (u == g->rr_start % nd) g->rr_start = (u + 1) % nd;
            }
            if (rc && !pass) pass = rc;
        }
        if (!pass || !any_progress) return pass;
    }
}

namespace
{
sch_wrgrp_state *wrgrp_of(sch_dev_state *s, msc_req *r)
{
    sch_mdb_state *d = rq_mdb(r);
    if (!d || !d->rec.wrgrp) return nullptr;
    (void)s;
    return container_of(d->rec.wrgrp, sch_wrgrp_state, rec);
}

// Runs under the group's enq_lock. A DW start notes how many writes the other DUs of the group had
// submitted at that moment, then the request's own DU is counted up. If DU 1 has a wr_submit of 5
// when a start for DU 0 arrives, slot 1 of its marks gets 5; its own slot is left as it was.
void count_chain(sch_wrgrp_state *g, msc_req *first, msc_req *last)
{
    for (msc_req *r = first;; r = r->link) {
        sch_mdb_state *d = rq_mdb(r);
        if (r->op == MSC_REQ_OP_DW_START) {
            u32 pos = 0;
            for (u32 k = 0; k < g->rec.ndus && k < 4; k++) {
                sch_mdb *o = g->rec.dus[k];
                if (o && o != r->mdb) {
                    const bool sp =
                        (r->iou && (r->iou->flags & IOU_F_DOUBLE_PLANE)) || !(rq_dev(r)->card->dp);
                    r->wr_order_marks[pos] = sp ? o->wr_submit : o->dp_wr_submit;
                }
                pos++;
            }
        }
        if (d && (r->op == MSC_REQ_OP_DW_START || r->op == MSC_REQ_OP_NONEWT_WR)) {
            d->rec.wr_submit++;
            if (r->iou && (r->iou->flags & IOU_F_DOUBLE_PLANE)) d->rec.dp_wr_submit++;
        }
        if (r == last || !r->link) break;
    }
}

// The members of a chain may belong to different DUs, so each goes to the write queue of its own.
// link joins the chain and qnode the queue, so the two do not disturb each other.
void append_chain(msc_req *first, msc_req *last)
{
    for (msc_req *r = first;; r = r->link) {
        sch_mdb_state *d = rq_mdb(r);
        mpscq_append(&d->wr_req_q.list, &r->qnode);
        if (r == last || !r->link) break;
    }
}

// Drains the group after new work came in. A null single means the work is already queued.
// Otherwise single is an unqueued request that may be issued directly, and it has to be appended
// on each path where that does not happen.
void wr_drain_after_queueing(sch_dev_state *s, sch_wrgrp_state *g, msc_req *single)
{
    if (!rq_trylock(&g->drain_lock)) {
        if (single) append_chain(single, single);
        rq_mark_wrq(s, g);
        return;
    }
    clear_byte(&s->wrq_pending[g->rec.global]);
    int rc = drain_wrq(s, g);
    if (single) {
        // An error from the drain means older writes are still waiting, so the single request must
        // not overtake them and is queued. The same happens when its direct issue is refused.
        if (rc || prep_and_issue_wrq_op(rq_mdb(single), single, nullptr)) {
            append_chain(single, single);
            drain_wrq(s, g);
        }
    }
    rq_unlock(&g->drain_lock);
}
} // namespace

void submit_wrq(msc_req *first, msc_req *last, u32 count, int track)
{
    sch_dev_state *s = rq_dev(first);
    sch_wrgrp_state *g = wrgrp_of(s, first);
    if (!g) return;
    // Counting and appending share one hold of enq_lock, so the order of the submit counts agrees
    // with the order in the queues for concurrent submitters. The drain runs after the lock is
    // released.
    if (count > 0 || track) {
        unsigned long flags;
        spin_lock_irqsave(&g->enq_lock, flags);
        count_chain(g, first, last);
        append_chain(first, last);
        spin_unlock_irqrestore(&g->enq_lock, flags);
        wr_drain_after_queueing(s, g, nullptr);
        return;
    }
    if (first->op == MSC_REQ_OP_NONEWT_WR) {
        append_chain(first, first);
        wr_drain_after_queueing(s, g, nullptr);
        return;
    }
    // A lone untracked request needs no place in the count order, so it may skip the queue if
    // nothing older is waiting.
    wr_drain_after_queueing(s, g, first);
}

void submit_wrq_single_rq(msc_req *r, int track)
{
    submit_wrq(r, r, 0, track);
}

// ---- what the completion side asks of the queues

rd_service_stop rq_serve_rd_held(sch_dev_state *s, sch_mscb_state *m)
{
    // Cleared before the queues are read, so a read that arrives during the service leaves its
    // mark standing. The non-read work goes out ahead of the reads. The caller holds the issue
    // lock.
    clear_byte(&s->rdq_pending[m->rec.global]);
    drain_non_rdq(s, m);
    return rd_service(s, m, budget_cycles());
}

// Call it with the issue lock released, because it gives up the processor. Work remains after a
// timed-out pass, so the mscb is marked again for the thread, except in polled mode.
void rq_rd_out_of_time(sch_dev_state *s, sch_mscb_state *m)
{
    if (!s->polled) rq_mark_rdq(s, m);
    count_yield(s);
    vmk_WorldYield();
}

void sch_comp_issue_mscb(sch_dev_state *s, msc_req *rq)
{
    sch_mscb_state *m = rq_mscb(rq);
    if (!m) return;
    if (!rq_trylock(&m->issue_lock)) {
        // Its holder serves what is queued; the thread what arrives later.
        if (!s->polled) rq_mark_rdq(s, m);
        return;
    }
    const rd_service_stop st = rq_serve_rd_held(s, m);
    rq_unlock(&m->issue_lock);
    if (st == RD_STOP_TIME) rq_rd_out_of_time(s, m);
}

void sch_comp_issue_wrgrp(sch_dev_state *s, msc_req *rq)
{
    sch_mscb_state *m = rq_mscb(rq);
    // The group is found through the mscb's first DU. That is enough, since a group is made of
    // whole mscbs, as the wiring in rq_state_init shows.
    if (!m || !m->ndus_made || !m->dus[0]->rec.wrgrp) return;
    sch_wrgrp_state *g = container_of(m->dus[0]->rec.wrgrp, sch_wrgrp_state, rec);
    if (!rq_trylock(&g->drain_lock)) {
        rq_mark_wrq(s, g);
        return;
    }
    clear_byte(&s->wrq_pending[g->rec.global]);
    drain_wrq(s, g);
    rq_unlock(&g->drain_lock);
}

void sch_comp_issue_erq(sch_dev_state *s, msc_req *rq)
{
    sch_mscb_state *m = rq_mscb(rq);
    if (!m) return;
    if (!rq_trylock(&m->issue_lock)) {
        rq_mark_erq(s, m);
        return;
    }
    // Holding the lock makes this thread the one to answer the mark, so it is cleared ahead of the
    // pass, as in er_submit.
    clear_byte(&s->erq_pending[m->rec.global]);
    er_service(s, m);
    rq_unlock(&m->issue_lock);
}

// A reissued read goes the way of a submitted one: behind what is queued.
void sch_rd_reissue(sch_dev_state *s, msc_req *rq)
{
    if (rq_mscb(rq)) rd_submit(s, rq);
}

// The event byte is set before the kick, so the woken thread finds its reason.
// sch_set_force_issue_event follows the same order.
void sch_set_comp_event(sch_dev_state *s)
{
    std::atomic_ref<u8>(s->events[SCH_EV_COMP]).exchange(1, std::memory_order_seq_cst);
    rq_wake_sched(s);
}

void sch_set_force_issue_event(sch_dev_state *s)
{
    std::atomic_ref<u8>(s->events[SCH_EV_FORCE_ISSUE]).exchange(1, std::memory_order_seq_cst);
    rq_wake_sched(s);
}

} // namespace ncxv2
