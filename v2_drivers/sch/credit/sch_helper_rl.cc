// Request credits. Requests park their queue when short; only the
// completion thread serves the wait list, so every other thread hands its
// freed credits over through the aggregate and the drain-needed flag.
#include <cerrno>

#include "fmm_log.h"
#include "sch_helper.h"

namespace ncxv2
{

// Keeps a credit account in which taking raises `allocated` up to `limit` and giving back lowers
// it or passes the credits to a parked queue. A request's need is its kind's cost times its
// columns, less the units that earlier requests in the columns' current groups already hold. The
// request then joins those groups, and on completion the last user of a unit frees that unit's
// credits. The groups change under the `rl_cgs` lock, while the account itself uses atomics.
// `rl_init` must run before any credit is taken, because the later calls read its tables and wait
// list.
int rl_init(rl_state *rl, u32 maximum, comp_rl *comp, const rl_tables *tables, u32 *frozen,
            ncxcommon::debugctrl *dbg)
{
    rl->maximum = maximum;
    rl->limit.store(maximum, std::memory_order_relaxed);
    rl->allocated.store(0, std::memory_order_relaxed);
    rl->aggr_free.store(0, std::memory_order_relaxed);
    rl->comp = comp;
    rl->tables = tables;
    rl->frozen = frozen;
    rl->dbg = dbg;
    return mpscq_init(&rl->waitq, frozen, dbg);
}

// Kinds past the first five keep the zeroes of the reset, so they cost no credits and use no
// units.
void rl_tables_from_power(rl_tables *t, const u8 *level, const u32 *cost, const u32 *pb_cost,
                          const u32 *step)
{
    *t = {};
    for (u32 k = 0; k < 5 && k < RL_KINDS; k++) {
        t->units[k] = level[k] <= RL_UNITS ? level[k] : RL_UNITS;
        t->credits[k] = cost[k];
        t->cg_threshold[k] = pb_cost[k];
    }
    for (u32 u = 0; u < RL_UNITS; u++)
        t->unit_credits[u] = step[u];
}

void rl_cleanup(rl_state *rl)
{
    mpscq_cleanup(&rl->waitq);
}

int rl_cgs_init(rl_cgs *cgs, u32 groups_per_col)
{
    if (groups_per_col == 0 || groups_per_col > RL_MAX_CGS) return -EINVAL;
    cgs->groups = (rl_cg *)kzalloc(sizeof(rl_cg) * groups_per_col * SCH_COLS, GFP_KERNEL);
    if (!cgs->groups) return -ENOMEM;
    spin_lock_init(&cgs->lock);
    cgs->groups_per_col = groups_per_col;
    // A shift by 64 is undefined, so a full word gets its own case; 4 groups give 0b1111.
    const u64 all = groups_per_col == 64 ? ~0ull : (1ull << groups_per_col) - 1;
    for (u32 c = 0; c < SCH_COLS; c++) {
        // Group 0 is current while its free bit is still set; the first request to join clears the
        // bit.
        cgs->cur[c] = 0;
        cgs->free_mask[c] = all;
        for (u32 i = 0; i < groups_per_col; i++)
            cgs->groups[c * groups_per_col + i].id = i;
    }
    return 0;
}

void rl_cgs_cleanup(rl_cgs *cgs)
{
    kfree(cgs->groups);
    cgs->groups = nullptr;
}

void msc_req_queue_block(msc_req_queue *q, mpscq *waitq, u32 n)
{
    // `needed` shrinks as partial credits arrive, while `requested` keeps the original amount
    // until the queue is released.
    q->needed = n;
    q->requested = n;
    q->parked.store(1, std::memory_order_relaxed);
    mpscq_append(waitq, &q->link); // publishes the fields above
}

// Call it with a queue known to be waiting, as the callers do by peeking first: the taken node is
// used unchecked.
void msc_req_queue_unblock(mpscq *waitq)
{
    mpscq_node *n = mpscq_take(waitq);
    auto *q = container_of(n, msc_req_queue, link);
    q->needed = 0;
    q->requested = 0;
    // Read before `parked` is cleared, so that nothing of the queue is touched once its owner may
    // use it again.
    sch_wake *w = q->wake;
    q->parked.store(0, std::memory_order_release);
    if (!w) return;
    w->pending.store(1, std::memory_order_seq_cst);
    if (w->pending_byte) std::atomic_ref<u8>(*w->pending_byte).store(1, std::memory_order_seq_cst);
    if (w->event) std::atomic_ref<u8>(*w->event).store(1, std::memory_order_seq_cst);
    if (w->sched) gworker_kick(w->sched);
}

// Returns the credits taken, either all of `wanted` or exactly `minimum`, nothing in between. With
// limit 100, 95 allocated, `wanted` 10 and `minimum` 1 it takes 1, not 5.
s64 rl_get_credits_nowait(rl_state *rl, u32 wanted, u32 minimum)
{
    u32 a = rl->allocated.load(std::memory_order_acquire);
    for (;;) {
        const u64 lim = rl->limit.load(std::memory_order_acquire);
        u32 take;
        if ((u64)a + wanted <= lim)
            take = wanted;
        else if ((u64)a + minimum <= lim)
            take = minimum;
        else
            return -EAGAIN;
        // A failed exchange reloads `a`, and the limit is read afresh, so each attempt is judged
        // on current values.
        if (rl->allocated.compare_exchange_weak(a, a + take, std::memory_order_acq_rel))
            return take;
    }
}

void notify_comp_rate_limitq_drain_needed(rl_state *rl)
{
    comp_rl *c = rl->comp;
    c->drain_needed.store(1, std::memory_order_seq_cst);
    if (c->worker) gworker_kick(c->worker);
}

// With `nowait` 0, -EAGAIN means the queue is now parked for `n` credits; with `nowait` set,
// nothing was queued.
int rl_get_credits(rl_state *rl, msc_req_queue *q, u32 n, int nowait)
{
    if (rl_get_credits_nowait(rl, n, n) >= 0) return 0;
    if (nowait) return -EAGAIN;
    msc_req_queue_block(q, &rl->waitq, n);
    // Credits may have been freed between the failed attempt and the append; the kick makes the
    // completion thread look at the list again, so the queue is not left waiting.
    notify_comp_rate_limitq_drain_needed(rl);
    return -EAGAIN;
}

void aggr_free_credits_and_wakeup_comp(rl_state *rl, u32 n)
{
    if (!n) return;
    // Added before the flag is raised, so a drain that sees this flag also finds the credits.
    rl->aggr_free.fetch_add(n, std::memory_order_acq_rel);
    notify_comp_rate_limitq_drain_needed(rl);
}

namespace
{
// Oldest parked queue; the peek waits out a producer between its exchange
// and its link.
msc_req_queue *oldest(rl_state *rl)
{
    mpscq_node *n = mpscq_peek(&rl->waitq);
    return n ? container_of(n, msc_req_queue, link) : nullptr;
}

u32 kind_of(const msc_req *req)
{
    u32 k = req->zio ? req->zio->io.op : NIO_OP_NONE;
    return k < RL_KINDS ? k : RL_KINDS; // RL_KINDS: no credits, no units
}

u32 units_of(const rl_tables *t, u32 kind)
{
    if (kind >= RL_KINDS) return 0;
    return t->units[kind] < RL_UNITS ? t->units[kind] : RL_UNITS;
}

rl_cg *group(rl_cgs *cgs, u32 col, u32 id)
{
    return &cgs->groups[col * cgs->groups_per_col + id];
}

// Credits of the kind's units already paid for in the columns' current
// groups. Under the group lock.
u32 extra_credits(const rl_tables *t, rl_cgs *cgs, const msc_req *req, u32 kind)
{
    u32 extra = 0;
    const u32 units = units_of(t, kind);
    for (u32 i = 0; i < req->num_cols; i++) {
        const u32 c = req->cols[i];
        const rl_cg *g = group(cgs, c, cgs->cur[c]);
        // With unit credits 10 and 5, a column using only unit 0 and another using both give 10 +
        // 15 = 25.
        for (u32 u = 0; u < units; u++)
            if (g->unit_use[u]) extra += t->unit_credits[u];
    }
    return extra;
}

bool group_full(const rl_tables *t, const rl_cg *g, u32 kind)
{
    if (kind >= RL_KINDS) return false;
    // Both write kinds count against one threshold: at 4, three writes and one DW fill the group.
    if (kind == NIO_OP_WRITE || kind == NIO_OP_DW)
        return g->kind_cnt[NIO_OP_WRITE] + g->kind_cnt[NIO_OP_DW] >= t->cg_threshold[NIO_OP_WRITE];
    return g->kind_cnt[kind] >= t->cg_threshold[kind];
}

// Under the group lock.
void join_groups(rl_state *rl, rl_cgs *cgs, msc_req *req, u32 kind)
{
    const rl_tables *t = rl->tables;
    const u32 units = units_of(t, kind);
    for (u32 i = 0; i < req->num_cols; i++) {
        const u32 c = req->cols[i];
        rl_cg *g = group(cgs, c, cgs->cur[c]);
        // The current group may move on before this request completes, so release finds the right
        // one through this record.
        req->cg[c] = g->id;
        if (kind < RL_KINDS) g->kind_cnt[kind]++;
        for (u32 u = 0; u < units; u++)
            g->unit_use[u]++;
        cgs->free_mask[c] &= ~(1ull << g->id);
        if (!group_full(t, g, kind)) continue;
        if (!cgs->free_mask[c]) {
            sch_freeze_dev(rl->frozen, rl->dbg,
                           "Unexpected - no free cgs available on du %d, col %d\n",
                           (int)req->phys_loc.du, (int)c);
            continue; // back only when the host stops
        }
        // The full group keeps its requests and later ones go to the lowest free group: mask
        // 0b1100 selects group 2.
        cgs->cur[c] = (u32)__builtin_ctzll(cgs->free_mask[c]);
    }
}

u32 request_need(const rl_tables *t, const msc_req *req, u32 kind)
{
    return kind < RL_KINDS ? t->credits[kind] * req->num_cols : 0;
}

// Consistent tables never give a discount above the need; a table that
// does must not turn the difference into a huge demand.
u32 discount(u32 need, u32 extra)
{
    return extra < need ? extra : need;
}
} // namespace

int get_rate_limit_credits_for_rq(rl_state *rl, rl_cgs *cgs, msc_req *req, msc_req_queue *q,
                                  int nowait)
{
    const rl_tables *t = rl->tables;
    const u32 kind = kind_of(req);
    const u32 need = request_need(t, req, kind);
    // Held from the discount through the join; otherwise a release could free a unit just counted
    // as paid for.
    spin_lock(&cgs->lock);
    const u32 extra = discount(need, extra_credits(t, cgs, req, kind));
    if (need - extra) {
        // This attempt never parks. With need 40 and extra 15 it asks for 25.
        int rc = rl_get_credits(rl, q, need - extra, 1);
        if (rc && !nowait) {
            // Parks for the undiscounted need, since the units behind the discount may be released
            // during the wait. If the full amount is granted at once, the extra goes back and the
            // charge is again need less extra.
            rc = rl_get_credits(rl, q, need, 0);
            if (!rc) aggr_free_credits_and_wakeup_comp(rl, extra);
        }
        if (rc) {
            // A parked request holds its full need once its queue is released.
            if (!nowait) req->sif |= MSC_REQ_SI_FLAG_CREDITS;
            spin_unlock(&cgs->lock);
            return -EAGAIN;
        }
    }
    req->sif |= MSC_REQ_SI_FLAG_CREDITS;
    join_groups(rl, cgs, req, kind);
    spin_unlock(&cgs->lock);
    return 0;
}

// For a request that holds its full need but has joined no group. It joins now and returns the
// surplus, 15 in the example of need 40; the account is not changed here.
u32 update_cg_and_get_extra_credits_on_rq(rl_state *rl, rl_cgs *cgs, msc_req *req)
{
    const rl_tables *t = rl->tables;
    const u32 kind = kind_of(req);
    spin_lock(&cgs->lock);
    const u32 extra = discount(request_need(t, req, kind), extra_credits(t, cgs, req, kind));
    join_groups(rl, cgs, req, kind);
    spin_unlock(&cgs->lock);
    return extra;
}

// Gives back the full need without touching any group, so it fits a request that has not joined
// one yet.
void release_rate_limit_reservation_on_rq(rl_state *rl, msc_req *req)
{
    if (!msc_req_has_rl_credits(req)) return;
    req->sif &= ~MSC_REQ_SI_FLAG_CREDITS;
    aggr_free_credits_and_wakeup_comp(rl, request_need(rl->tables, req, kind_of(req)));
}

void release_rate_limit_credits_on_rq(rl_state *rl, rl_cgs *cgs, msc_req *req, int mode)
{
    if (!msc_req_has_rl_credits(req)) return;
    const rl_tables *t = rl->tables;
    const u32 kind = kind_of(req);
    const u32 units = units_of(t, kind);
    u32 freed = 0;
    spin_lock(&cgs->lock);
    for (u32 i = 0; i < req->num_cols; i++) {
        const u32 c = req->cols[i];
        rl_cg *g = group(cgs, c, req->cg[c]);
        for (u32 u = 0; u < units; u++) {
            if (!g->unit_use[u]) continue;
            // When two requests share a unit costing 10, the first to leave frees nothing and the
            // second frees 10.
            if (--g->unit_use[u] == 0) freed += t->unit_credits[u];
        }
        // Kind counts are not lowered per request: they count joins since the group was last
        // empty, and restart here when it becomes reusable.
        if (!g->unit_use[0] && !g->unit_use[1] && !g->unit_use[2]) {
            cgs->free_mask[c] |= 1ull << g->id;
            for (u32 &k : g->kind_cnt)
                k = 0;
        }
    }
    // Given back once: a second release of the same request frees nothing.
    req->sif &= ~MSC_REQ_SI_FLAG_CREDITS;
    spin_unlock(&cgs->lock);
    if (!freed) return;
    // Mode 1 serves the wait list directly and so belongs on the completion thread; other modes go
    // through the aggregate.
    if (mode == 1)
        rl_release_credits(rl, freed);
    else
        aggr_free_credits_and_wakeup_comp(rl, freed);
}

void rl_release_credits(rl_state *rl, u32 n)
{
    u32 r = n;
    u32 a = rl->allocated.load(std::memory_order_acquire);
    for (;;) {
        const u32 lim = rl->limit.load(std::memory_order_acquire);
        if (a <= lim) break;
        // Credits above a lowered limit are absorbed first. With 120 allocated and limit 100,
        // releasing 30 leaves 100 and 10 to pass on; releasing 15 leaves 105 and none.
        const u32 na = a - lim > n ? a - n : lim;
        if (rl->allocated.compare_exchange_weak(a, na, std::memory_order_acq_rel)) {
            r = n - (a - na);
            break;
        }
    }
    msc_req_queue *q;
    // Credits given to parked queues stay in `allocated`, as they only change holder. With 10 left
    // and 25 needed, the oldest queue stays parked needing 15.
    while (r && (q = oldest(rl))) {
        if (q->needed <= r) {
            r -= q->needed;
            msc_req_queue_unblock(&rl->waitq);
        } else {
            q->needed -= r;
            r = 0;
        }
    }
    if (!r) return;
    a = rl->allocated.load(std::memory_order_acquire);
    // Never below 0: more back than out would be an accounting fault.
    while (!rl->allocated.compare_exchange_weak(a, a > r ? a - r : 0, std::memory_order_acq_rel)) {
    }
}

void process_rate_limit_waitq_drain_needed(comp_rl *comp)
{
    rl_state *rl = comp->rl;
    if (!comp->drain_needed.load(std::memory_order_acquire)) return;
    // The flag goes before the aggregate is collected: credits added after
    // the collection come with a new flag, and the worker runs again. Cleared
    // after it, a hand-over in between would be stranded in the aggregate
    // while parked queues wait for it.
    comp->drain_needed.store(0, std::memory_order_relaxed);
    // Keeps the relaxed clear above from being ordered after the load of the aggregate.
    smp_mb();
    u32 sum = 0;
    for (u32 v = rl->aggr_free.load(std::memory_order_acquire); v;) {
        if (rl->aggr_free.compare_exchange_weak(v, 0, std::memory_order_acq_rel)) {
            sum += v;
            v = rl->aggr_free.load(std::memory_order_acquire);
        }
    }
    if (sum) rl_release_credits(rl, sum);
    msc_req_queue *q;
    // Runs even when nothing was collected, since a queue may have parked while room was appearing
    // under the limit.
    while ((q = oldest(rl))) {
        // When the full amount does not fit, credits come one at a time: needing 10 with room for
        // 5, the queue ends up needing 5 and keeps its place.
        const s64 got = rl_get_credits_nowait(rl, q->needed, 1);
        if (got < 0) break;
        q->needed -= (u32)got;
        if (!q->needed) msc_req_queue_unblock(&rl->waitq);
    }
}

} // namespace ncxv2
