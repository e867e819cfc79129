// The completion queues: finished requests wait here for whichever thread
// has time (the completion thread when its rings are idle, the scheduler
// thread when queues back up, submitters, the FTL through sch_dfc_fn).
// One drainer a queue at a time, by try-lock; a nio's callbacks always run
// with the lock released; a drainer that leaves requests behind marks the
// queue pending again, so none is stranded.
#include "sch_cq.h"
#include "sch_rq.h"

namespace ncxv2
{

namespace
{

// Carries finished requests from their producers to the nio's callbacks. move_rq_to_compq() and
// comp_thread_push() append a request and then mark its queue pending; the second also counts it,
// and those counts feed backlog_mask, which tells the scheduler thread where help is needed.
// drain_one_compq() takes requests off, runs the op's dcq_fn under the queue lock and, once
// unlocked, passes the resulting EndIO class to sch_endio_dispatch(), which ends in finish(). The
// fail functions at the end send requests that were never issued down the same path.
template <typename T> std::atomic_ref<T> at(T &v)
{
    return std::atomic_ref<T>(v);
}

msc_req *rq_of(mpscq_node *n)
{
    return reinterpret_cast<msc_req *>(reinterpret_cast<char *>(n) - offsetof(msc_req, qlink));
}

// Must follow the append: do_mopup_comp_work_on_node() skips a queue whose byte is clear.
void set_pending(sch_dev_state *s, u32 k)
{
    at(*cq_pending_byte(&s->cq, k)).exchange(1);
}

bool tail_not_stub(mpscq *q)
{
    return !mpscq_empty(q);
}

// The owner fields are reset while the lock is still held; after the release they could overwrite
// what the next holder has written.
void unlock(sch_cq_queue *cq)
{
    cq->owner_cpu = (s32)CQ_LOCK_FREE_OWNER;
    cq->owner_caller = nullptr;
    cq->lock.store(1, std::memory_order_release);
}

void count_ctr(zone_desc *zd, int idx, u64 n = 1)
{
    nio_zone *nz = zd ? zd_io(zd) : nullptr;
    if (nz && nz->ctrs && nz->ctrs->percpu) mp_ctr_grp_add(nz->ctrs, idx, n);
}

// The nio is done: its callbacks' turn. Nothing of it is read after end_io.
void finish(msc_req *rq)
{
    zio *z = rq->zio;
    zone_desc *zd = z->zone;
    ndm_io_pool *pool = z->pool;
    __atomic_store_n(&z->in_use, 0u, __ATOMIC_RELEASE);
    count_ctr(zd, SCH_DS_IO_CALLBACK);
    if (check_ign_err(z)) z->result = 0;
    sch_dev_state *s = zd_dev(zd);
    if (s && s->polled && zd_slot(zd) < s->nzones) {
        sch_polled_zios *p = &s->polled_zios[zd_slot(zd)];
        unsigned long flags;
        spin_lock_irqsave(&p->lock, flags);
        // A link that was never initialised has a null next pointer and does not look empty to
        // list_empty(), hence the second test.
        const bool listed = !list_empty(&z->pending_link) && z->pending_link.next;
        if (listed) list_del_init(&z->pending_link);
        spin_unlock_irqrestore(&p->lock, flags);
        // Only the call that took the nio off the list lowers the count, so it goes down once for
        // each listed nio.
        if (listed) zd_io(zd)->pending.fetch_sub(1, std::memory_order_acq_rel);
    }
    nio *io = &z->io;
    // Everything needed later is copied out first, because the callback may free or reuse the nio.
    // The zone's counter below is reached through nz and not through z.
    const s32 result = z->result;
    nio_end_io_fn fn = __atomic_load_n(&io->end_io, __ATOMIC_ACQUIRE);
    nio_zone *nz = zd_io(zd);
    if (fn) fn(io, result);
    if (!pool) nz->early_completed.fetch_add(1, std::memory_order_acq_rel);
}

} // namespace

// Runs after dcq_fn and before the dispatch, while the request still belongs to the drainer.
// Without a valid class only the zone's own counters are raised.
void count_rq_completion(sch_dev_state *, msc_req *rq)
{
    zone_desc *zd = rq->zone;
    count_ctr(zd, SCH_DS_MSC_DONE);
    // An aggregated request is counted by the length kept in its zio, the others by their own.
    const u64 len = (rq->sif & MSC_REQ_SI_FLAG_AGGR) && rq->zio ? rq->zio->aggr_len : rq->length;
    if (rq->op == MSC_REQ_OP_READ || rq->op == MSC_REQ_OP_SUB_BI_READ)
        count_ctr(zd, SCH_DS_RD_BYTES, len);
    // The request's class: its DU's completions, and the bytes done on its
    // queue block's controller.
    const u32 k = rq->stats_class;
    if (k >= SCH_OP_CLASSES) return;
    sch_mdb_state *d = rq_mdb(rq);
    if (d && d->stats.ctrs) mp_ctr_add(&mdb_op_set(&d->stats, k)->completed, 1);
    sch_mscb_state *m = rq_mscb(rq);
    dev_instance *dev = zd ? zd->dev : nullptr;
    if (!m || !dev || m->rec.ctrlr >= SCH_ST_MAX_CTRLRS) return;
    mp_ctr *c = &dev->stats_blk.ctrl_ctrs[m->rec.ctrlr][k];
    if (c->slots) mp_ctr_add(c, len);
}

void sch_endio_dispatch(msc_req *rq, s32 e)
{
    zio *z = rq->zio;
    if (!z) return;
    switch (e) {
    case ENDIO_PENDING:
        return;
    case ENDIO_DONE_EARLY:
        if (z->io.early_done) z->io.early_done(&z->io);
        finish(rq);
        return;
    case ENDIO_STAGE1: {
        if (z->io.early_done) z->io.early_done(&z->io);
        // Stage one and stage two may be dispatched by different threads, and exactly one of them
        // must finish the nio. stage_state starts at 1. If stage one gets here first it sets 2,
        // and stage two then finishes. If stage two came first it has set 3, so this exchange
        // fails with one == 3 and the finish falls to this thread.
        u32 one = 1;
        if (!__atomic_compare_exchange_n(&z->stage_state, &one, 2u, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE) &&
            one == 3)
            finish(rq);
        return;
    }
    case ENDIO_STAGE2: {
        // Going from 1 to 3 means that stage one's early_done may still be running, so the finish
        // is left to it. Any other value means that nothing is left to wait for.
        u32 one = 1;
        if (__atomic_compare_exchange_n(&z->stage_state, &one, 3u, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return;
        finish(rq);
        return;
    }
    case ENDIO_DONE:
        finish(rq);
        return;
    default:
        sch_check_endio(zd_frozen(z->zone), e);
    }
}

// Works from any thread, as it kicks the worker itself. It leaves the pushed count alone, so the
// fail functions set MSC_REQ_SI_FLAG_NO_HW to keep the request out of popped as well. In polled
// mode the request is completed on the spot.
void move_rq_to_compq(sch_dev_state *s, msc_req *rq)
{
    if (s->polled) {
        sch_endio_dispatch(rq, op_static_info[rq->op].dcq_fn(rq));
        return;
    }
    const u32 k = rq->zio ? rq->zio->comp_q % CQ_QUEUES : 0;
    // The append's exchange publishes the request.
    mpscq_append(&s->compq[k].q, &rq->qlink);
    set_pending(s, k);
    if (s->comp_thread_made) gworker_kick(&s->comp_thread);
}

// For the completion thread, which needs no kick because it drains the queues itself once its
// rings are idle. A queue counts as backed up with more than three requests waiting: 10 pushed and
// 6 popped sets its bit, 10 and 7 clears it.
void comp_thread_push(sch_dev_state *s, msc_req *rq)
{
    const u32 k = rq->zio ? rq->zio->comp_q % CQ_QUEUES : 0;
    sch_cq_queue *cq = &s->cq.q[k];
    // The append's exchange publishes the request.
    mpscq_append(&s->compq[k].q, &rq->qlink);
    at(*cq_pending_byte(&s->cq, k)).store(1, std::memory_order_release);
    // Counted after the append, so another drainer may already have raised popped for this
    // request. The test for pushed > popped below keeps the unsigned difference from wrapping
    // then.
    const u64 pushed = at(cq->pushed).fetch_add(1) + 1;
    const u64 popped = at(cq->popped).load();
    // The completion and scheduler threads change it; relaxed is enough.
    if (pushed > popped && pushed - popped > 3)
        at(s->backlog_mask).fetch_or(1ull << k, std::memory_order_relaxed);
    else
        at(s->backlog_mask).fetch_and(~(1ull << k), std::memory_order_relaxed);
    s->cst.overloaded_map = at(s->backlog_mask).load(std::memory_order_relaxed);
}

// Handles at most b requests of queue k and returns how many it did. The lock is held from the
// take to the end of dcq_fn and kept across requests that stay pending, but given up and won again
// around each set of callbacks.
int drain_one_compq(sch_dev_state *s, u32 k, int b, int)
{
    if (b <= 0 || k >= CQ_QUEUES) return 0;
    sch_cq_queue *cq = &s->cq.q[k];
    mpscq *q = &s->compq[k].q;
    int n = b;
    bool held = false, left = false;
    for (;;) {
        if (!held) {
            // Someone else is draining, so there is no waiting. If this call saw requests left
            // behind earlier, the mark is set once more, as the holder may have cleared it.
            if (cq->lock.exchange(0, std::memory_order_acquire) <= 0) {
                if (left) set_pending(s, k);
                return b - n;
            }
            held = true;
            cq->owner_cpu = smp_processor_id();
            cq->owner_caller = __builtin_return_address(0);
        }
        // The byte is cleared before the queue is read, with a full barrier between. A producer
        // appends first and marks second, so a request missed by the take still leaves its mark;
        // clearing afterwards could erase it.
        at(*cq_pending_byte(&s->cq, k)).store(0, std::memory_order_relaxed);
        smp_mb();
        mpscq_node *node = mpscq_take(q);
        if (!node) {
            unlock(cq);
            // Checked again after the release, because a request may have arrived since the empty
            // take, when other threads still found the lock taken.
            if (tail_not_stub(q)) set_pending(s, k);
            return b - n;
        }
        msc_req *rq = rq_of(node);
        // Requests failed without being issued were not counted in pushed; counting them here
        // would make the backlog look smaller than it is.
        if (!(rq->sif & MSC_REQ_SI_FLAG_NO_HW)) at(cq->popped).fetch_add(1);
        const EndIO e = op_static_info[rq->op].dcq_fn(rq);
        count_rq_completion(s, rq);
        s->cst.q[k].v[0]++;
        // The request is not over (a read being run again, for example), so there is no callback
        // to make and the lock can be kept for the next one.
        if (e == ENDIO_PENDING) {
            if (--n > 0) continue;
            unlock(cq);
            if (tail_not_stub(q)) set_pending(s, k);
            return b;
        }
        // Set under the lock, so that a thread which drains the second stage afterwards finds 1
        // and not an old value.
        if (e == ENDIO_STAGE1 && rq->zio)
            __atomic_store_n(&rq->zio->stage_state, 1u, __ATOMIC_RELEASE);
        unlock(cq);
        held = false;
        // Marked before the callbacks run, so another thread can carry on with the queue while
        // end_io takes its time.
        if (tail_not_stub(q)) {
            set_pending(s, k);
            left = true;
        }
        sch_endio_dispatch(rq, e);
        if (--n <= 0) return b;
    }
}

// Goes round the queues once, beginning with the one after `start`, and stops when b requests are
// done; each queue gets what remains of the budget.
int do_mopup_comp_work_on_node(sch_dev_state *s, int b, int flag, u32 start)
{
    int total = 0;
    for (u32 i = 1; i <= CQ_QUEUES && total < b; i++) {
        const u32 k = (start + i) % CQ_QUEUES;
        if (!at(*cq_pending_byte(&s->cq, k)).load(std::memory_order_acquire)) continue;
        total += drain_one_compq(s, k, b - total, flag);
    }
    return total;
}

void do_submitter_comp_work(sch_dev_state *s, int n)
{
    if (!s || !s->cq.ready) return;
    const u64 t = vmk_GetTimerCycles();
    // One completion node: node 0 alone.
    do_mopup_comp_work_on_node(s, 4 * n, 0, (u32)(t % CQ_QUEUES));
}

// The count of active submitters is held up during the drain. The last one out takes over a
// force-issue request left pending meanwhile, and the exchange lets a single thread raise the
// event.
void sch_dfc_fn(zone_desc *zd, int n)
{
    sch_dev_state *s = zd_dev(zd);
    if (!s || !s->active_submitters) return;
    s->active_submitters->fetch_add(1, std::memory_order_acq_rel);
    do_submitter_comp_work(s, n);
    if (s->active_submitters->fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        at(s->force_issue_pending).exchange(0)) {
        smp_mb();
        sch_set_force_issue_event(s);
    }
}

// Works from a snapshot of the mask, lowest queue first: 0b1010 gives queue 1, then queue 3. The
// second loop goes over the whole snapshot, including queues the budget did not reach, and clears
// the bits of those with three or fewer waiting.
int do_sch_comp_work(sch_dev_state *s, int budget)
{
    const u64 snap = at(s->backlog_mask).load(std::memory_order_relaxed);
    int total = 0;
    for (u64 m = snap; m && budget - total > 0; m &= m - 1)
        total += drain_one_compq(s, (u32)__builtin_ctzll(m), budget - total, 0);
    for (u64 m = snap; m; m &= m - 1) {
        const u32 k = (u32)__builtin_ctzll(m);
        const u64 pushed = at(s->cq.q[k].pushed).load(), popped = at(s->cq.q[k].popped).load();
        if (pushed <= popped || pushed - popped <= 3)
            at(s->backlog_mask).fetch_and(~(1ull << k), std::memory_order_relaxed);
    }
    s->cst.overloaded_map = at(s->backlog_mask).load(std::memory_order_relaxed);
    return total;
}

// Lowers the DU's count of outstanding writes, erases or commits, split by single and double
// plane; other ops have no count here. Both comp_hand_on() and fail_common() call it, and a
// request must pass through just one of them.
void release_outstanding(sch_mdb *du, msc_req *rq)
{
    if (!du) return;
    s32 *c = nullptr;
    const bool dp = (rq->rqf & IOU_F_DOUBLE_PLANE) != 0;
    switch (rq->op) {
    case MSC_REQ_OP_NONEWT_WR:
        c = dp ? &du->pend_nonewt_dp : &du->pend_nonewt_sp;
        break;
    case MSC_REQ_OP_ERASE:
        c = &du->pend_er;
        break;
    case MSC_REQ_OP_DW_COMMIT:
        c = dp ? &du->pend_commit_dp : &du->pend_commit_sp;
        break;
    default:
        return;
    }
    at(*c).fetch_sub(1);
}

namespace
{

// The shared part of failing a request before issue. It returns false after stopping the zone, and
// the callers then must not complete the request.
bool fail_common(sch_dev_state *s, msc_req *rq, mpscq *q)
{
    // Tells the completion function that no data or tags are to be dealt with;
    // do_rd_dcq_processing() skips both.
    rq->sif |= MSC_REQ_SI_FLAG_FAILED_NOISSUE;
    // A request ends unissued before it joins a credit group: one that
    // waited for credits holds its whole need, which goes back.
    if (s && s->rl) release_rate_limit_reservation_on_rq(s->rl, rq);
    release_outstanding(rq->mdb, rq);
    if (q) {
        // With a queue given, the request must be at its head, since the take removes whatever is
        // there. It is linked through qnode here and through qlink in the completion queue.
        mpscq_node *head = mpscq_take(q);
        if (!head || head != &rq->qnode) {
            sch_freeze_zone(zd_frozen(rq->zone), "rq != currq");
            return false;
        }
    }
    return true;
}
} // namespace

void fail_op_noissue(sch_dev_state *s, msc_req *rq, mpscq *q)
{
    if (!fail_common(s, rq, q)) return;
    rq->sif |= MSC_REQ_SI_FLAG_NO_HW;
    move_rq_to_compq(s, rq);
}

void set_status_and_fail_op_noissue(sch_dev_state *s, msc_req *rq, mpscq *q, u8 status, u32 col)
{
    if (!fail_common(s, rq, q)) return;
    rq->num_plane_status = (rq->rqf & IOU_F_DOUBLE_PLANE) ? 2 : 1;
    // The column goes in bits 4 to 6 and the status in the low four: status 3 on column 5 gives
    // 0x53. fold_status() later reads these bytes for reads.
    const u8 b = (u8)(((col & 7) << 4) | (status & 0xF));
    for (u32 p = 0; p < rq->num_plane_status; p++)
        rq->plane_status[p] = b;
    if (rq->iou) {
        u8 *p0 = reinterpret_cast<u8 *>(&rq->iou->p0_det_status);
        u8 *p1 = reinterpret_cast<u8 *>(&rq->iou->p1_det_status);
        // Two status bytes a column, at most eight: 3 columns fill 6 bytes, 5 columns are held to
        // 8.
        u32 n = (u32)rq->num_cols << 1;
        if (n > 8) n = 8;
        for (u32 i = 0; i < n; i++)
            p0[i] = p1[i] = status;
    }
    rq->sif |= MSC_REQ_SI_FLAG_NO_HW;
    move_rq_to_compq(s, rq);
}

} // namespace ncxv2
