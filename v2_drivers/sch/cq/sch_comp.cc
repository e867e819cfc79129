// The completion thread: reads each controller's response ring, hands
// every entry to the response handling, acknowledges consumed entries
// (only while an interrupt is pending, so an idle card is not written at
// every entry), re-arms the interrupt, looks for lost interrupts at its
// time-outs and drains a completion queue when the rings are idle. The
// statistics' completion record (sch_comp_state) holds the values it
// shows; the rest is sch_cq.
#include <atomic>
#include <cstring>

#include "dm.h"
#include "fmm_log.h"
#include "port_regs.h"
#include "port_services.h"
#include "sch_cq.h"
#include "sch_rq.h"
#include "tsr_timer.h"

namespace ncxv2
{

namespace
{

// Runs the response side of a card. Outside polled mode, comp_intr_handler() marks an interrupt
// pending and kicks the worker. comp_wait_cond_fn() lets the worker go when there is work, and
// comp_work_fn() then alternates passes over the rings with single requests from the completion
// queues until neither yields anything. After that it clears the pending mark and writes the
// status register to re-arm. Fields shared with the interrupt handler and the submitters are
// accessed atomically through at(). comp_state_attach() must have published `ready` first, as the
// worker does nothing before that.
template <typename T> std::atomic_ref<T> at(T &v)
{
    return std::atomic_ref<T>(v);
}

bool frozen(sch_dev_state *s)
{
    return __atomic_load_n(&s->frozen, __ATOMIC_ACQUIRE) != 0;
}

// The acquire pairs with the release store in comp_state_attach(): whoever sees `ready` set also
// sees the fields written before it.
bool attached(sch_dev_state *s)
{
    return __atomic_load_n(&s->cq.ready, __ATOMIC_ACQUIRE) != 0;
}

// Zero without a card, so loops over the controllers never reach ctl_of(), which dereferences
// s->card. The cap keeps k inside arrays sized by CQ_MAX_CTRLRS, such as the snapshots in
// lost_intr_check().
u32 nctrlrs(const sch_dev_state *s)
{
    const u32 n = s->card ? s->card->nctrlrs : 0;
    return n < CQ_MAX_CTRLRS ? n : CQ_MAX_CTRLRS;
}

port_controller *ctl_of(const sch_dev_state *s, u32 k)
{
    return s->card->ctl[k].handle;
}

// Four-byte entries carry a checksum in their second half-word; any other configured size is read
// as two bytes.
u32 entry_size(port_controller *ctl)
{
    return ctl_regs(ctl)->resp_entry_size == 4 ? 4 : 2;
}

bool compq_any_pending(sch_dev_state *s)
{
    for (u64 &w : s->cq.compq_pending)
        if (at(w).load(std::memory_order_acquire)) return true;
    return false;
}

// Whether a power alert waits for processing: active and the credits under
// their limit (no account: nothing is over it).
bool power_alert_ready(sch_dev_state *s)
{
    if (is_inst_pwr_throttling_cleared(&s->cq.rl)) return false;
    return !s->cq.rl.rl || is_rate_limit_under_control(s->cq.rl.rl);
}

// What the worker wakes for. Each condition must be cleared by comp_work_fn() or something it
// calls, or the wait condition stays true and the thread keeps running.
bool has_work(sch_dev_state *s)
{
    sch_comp_state &c = s->cst;
    return at(c.intr_pending).load() || compq_any_pending(s) ||
           at(c.force_wake_pending).load() > 0 || s->cq.rl.drain_needed.load() ||
           power_alert_ready(s);
}

u64 now_us()
{
    struct timeval tv;
    do_gettimeofday(&tv);
    return (u64)tv.tv_sec * 1000000ull + (u64)tv.tv_usec;
}

void wake_sch_for_comp(sch_dev_state *s);

// A misc-interrupt entry: the controller's timers and power alert.
void misc_intr(sch_dev_state *s, port_controller *ctl)
{
    u64 timers = 0;
    const int check = is_inst_pwr_throttling_cleared(&s->cq.rl);
    const u32 r = tsr_nand_get_misc_intr_type(ctl, &timers, check, (int *)&s->frozen);
    if (!r) return;
    if (timers) tsr_timer_process_response(ctl, timers);
    if (r & MISC_INTR_ALERT) {
        struct timeval tv;
        do_gettimeofday(&tv);
        // check_and_clear_power_alert() measures from this time as soon as the state below is
        // non-zero, so the time is stored first.
        s->cq.alert_sec = (u64)tv.tv_sec;
        s->cq.alert_usec = (u64)tv.tv_usec;
        s->cq.rl.inst_pwr_throttling.store(1);
        s->cst.inst_pwr_throttle = 1;
        if (s->cst.grp.percpu) mp_ctr_grp_add(&s->cst.grp, CQ_GRP_PWR_ALERT, 1);
        if (s->cq.dm) device_monitor_notify_power_alert(s->cq.dm);
        FMM_LOG_NUM(s->dbg, 6, 'I', 0, 572, "Power alert interrupt received at %llu usecs.\n",
                    (unsigned long long)((u64)tv.tv_sec * 1000000ull + (u64)tv.tv_usec));
    }
}

// One visit of controller k: at most 32 entries. Entries consumed.
u32 visit(sch_dev_state *s, u32 k)
{
    port_controller *ctl = ctl_of(s, k);
    sch_comp_state &c = s->cst;
    // Read once, so that the whole visit follows one rule: an interrupt that comes in midway does
    // not change how this visit's entries are acknowledged.
    const int F = at(c.intr_pending).load(std::memory_order_acquire);
    u32 owed = c.resp_removal_pend[k], err_owed = c.err_removal_pend[k], n = 0;
    const u32 esz = entry_size(ctl);
    for (int i = 0; i < 32; i++) {
        // Without an interrupt the hardware is not told of consumed entries, so their number is
        // bounded. With 250 already unacknowledged, six more are taken, and at 256 the loop stops
        // until a visit with an interrupt pending writes the pointer.
        if (!F && c.resp_pend_hw_update[k] + n > 255) break;
        u16 *e = (u16 *)((u8 *)ctl->resp_q + ctl->resp_q_rem);
        // A zero half-word means the slot is still empty. The acquire load comes before the read
        // of the checksum half.
        const u16 w = at(*e).load(std::memory_order_acquire);
        if (!w) break;
        // Empties the slot for the next lap; left as it is, the old entry would be taken for a new
        // one when the offset comes round again.
        at(*e).store(0, std::memory_order_relaxed);
        const u16 cksum = esz == 4 ? e[1] : 0;
        // The port's interrupt entry reads the removal offset.
        const u16 rem = (u16)(ctl->resp_q_rem + esz);
        at(ctl->resp_q_rem).store(rem, std::memory_order_relaxed);
        // The offset is 16 bits wide and counts bytes, so it wraps by itself: 65532 + 4 gives 0
        // with four-byte entries. Zero therefore means a new lap.
        if (!rem) ctl->resp_wrap++;
        ctl->resp_cur = (u16 *)((u8 *)ctl->resp_q + rem);
        // The low 12 bits are the tag, the top three the kind, and bit 12 is the misc interrupt.
        // 0xA025 is tag 0x025 of kind 0xA000, which is handled as an error followed by an early
        // completion.
        const u32 tag = w & 0xFFFu, kind = w & 0xE000u;
        if (w & 0x1000u) misc_intr(s, ctl);
        // These two kinds carry no response. They are accepted only along with the misc bit, which
        // has been dealt with above; otherwise the card is stopped.
        if (kind == 0x0000 || kind == 0x6000) {
            if (!(w & 0x1000u))
                sch_freeze_dev(&s->frozen, s->dbg,
                               "Invalid ecode %d recieved on tag 0x%x(ctrlr=%d)", (int)kind, tag,
                               (int)k);
        } else {
            sch_handle_resp(s, ctl, k, tag, kind, cksum);
        }
        owed = 1;
        n++;
        if (kind & 0x8000u) err_owed = 1;
        // A stop released (a teardown): nothing more is read.
        if (frozen(s)) break;
    }
    c.pending_resp += n;
    // No register is written here. What is owed is kept per controller and settled by a later
    // visit that finds an interrupt pending.
    if (!F) {
        if (n) {
            c.resp_pend_hw_update[k] += n;
            c.resp_removal_pend[k] |= owed;
            c.err_removal_pend[k] |= err_owed;
            c.g.no_intr_resp += n;
        }
        return n;
    }
    // Also settles what earlier visits left, even if this one consumed nothing. One write is
    // enough for any number of entries, because the register takes the offset reached and not a
    // count.
    if (owed) fc_reg_write(ctl, CR_RESPONSEQUEUEREMOVALPOINTER, ctl->resp_q_rem);
    if (err_owed) fc_reg_write(ctl, CR_ERRQUEUEREMOVALPOINTER, ctl->err_q_rem);
    c.resp_pend_hw_update[k] = 0;
    c.resp_removal_pend[k] = 0;
    c.err_removal_pend[k] = 0;
    return n;
}

// A time-out that found nothing to do: entries outstanding with neither an
// interrupt nor progress since the last time-out mean a lost interrupt.
void lost_intr_check(sch_dev_state *s)
{
    sch_comp_state &c = s->cst;
    sch_cq &q = s->cq;
    // One kick at a time: after a re-arm nothing more is tried until comp_work_fn() has handled an
    // interrupt and set rearm_state back to zero.
    if (q.rearm_state) {
        c.threshold_reached++;
        return;
    }
    const u32 n = nctrlrs(s);
    u64 ins[CQ_MAX_CTRLRS] = {}, rem[CQ_MAX_CTRLRS] = {};
    bool outstanding = false;
    for (u32 k = 0; k < n; k++) {
        ins[k] = fc_reg_read(ctl_of(s, k), CR_RESPONSEQUEUEINSERTIONPTR);
        rem[k] = fc_reg_read(ctl_of(s, k), CR_RESPONSEQUEUEREMOVALPOINTER);
        if (ins[k] != rem[k]) outstanding = true;
    }
    if (!outstanding) {
        c.no_pending_resp++;
        return;
    }
    // A stall needs two time-outs in a row with the same interrupt count and the same removal
    // pointers. The first one only records them, since old_resp_removal starts as all ones, which
    // no 16-bit offset equals.
    bool same = q.intr_snapshot == at(c.intr_got).load();
    for (u32 k = 0; k < n && same; k++)
        same = rem[k] == c.old_resp_removal[k];
    if (!same) {
        q.intr_snapshot = at(c.intr_got).load();
        for (u32 k = 0; k < n; k++)
            c.old_resp_removal[k] = rem[k];
        c.thr_stuck++;
        return;
    }
    c.thr_intr_rearm++;
    c.timeout_kicks++;
    q.rearm_state++;
    c.consecutive_kicks = (u32)q.rearm_state;
    for (u32 k = 0; k < n; k++) {
        port_controller *ctl = ctl_of(s, k);
        FMM_LOG_NUM(s->dbg, 6, 'I', 0x08, 562,
                    "Rearm info for drive '%s' controller %d. 0x%016llx, 0x%llx, 0x%llx, 0x%llx\n",
                    s->drive_name, (int)k,
                    (unsigned long long)fc_reg_read(ctl, CR_QUEUEPROCESSINTRSTATUS),
                    (unsigned long long)rem[k], (unsigned long long)ins[k],
                    (unsigned long long)fc_reg_read(ctl, CR_GATEWAYDIAGREAD));
    }
    FMM_LOG_NUM(s->dbg, 6, 'I', 0x08, 555,
                "Rearming the interrupt for drive '%s'. %d, %llu, %llu\n", s->drive_name,
                (int)at(c.intr_pending).load(), (unsigned long long)at(c.intr_got).load(),
                (unsigned long long)c.g.intr_processed);
    // Stored before the register write, because the interrupt may follow at once and its handler
    // takes the latency from this time.
    at(q.rearm_time).store(vmk_GetTimerCycles());
    if (n) fc_reg_write(ctl_of(s, 0), CR_QUEUEPROCESSINTRSTATUS, 1);
}

// Takes a single request, so that the rings are looked at again before the next one. The start
// queue comes from the cycle counter, which spreads the turns over the queues. A non-zero *work
// keeps the caller's loop going.
void idle_drain(sch_dev_state *s, int *work)
{
    // One completion node: the budget of one request.
    const u32 start = (u32)(vmk_GetTimerCycles() % CQ_QUEUES);
    const int d = do_mopup_comp_work_on_node(s, 1, 0, start);
    if (d) s->cst.next_mopup_node = 0;
    *work = d;
}

void force_wake_accounting(sch_dev_state *s)
{
    sch_comp_state &c = s->cst;
    const u32 seen = s->cq.fw_seen;
    s->cq.fw_seen = 0;
    if (seen) {
        // Submitters add to the count at the same time, hence the exchange loop; a failed exchange
        // reloads cur. The subtraction is capped so that the count stays at zero or above: 5
        // pending and 2 seen leaves 3, while 1 pending and 3 seen leaves 0.
        s32 cur = at(c.force_wake_pending).load();
        while (cur > 0) {
            const s32 sub = cur < (s32)seen ? cur : (s32)seen;
            if (at(c.force_wake_pending).compare_exchange_weak(cur, cur - sub)) break;
        }
        if (c.grp.percpu) mp_ctr_grp_add(&c.grp, CQ_GRP_FW_DONE, seen);
        return;
    }
    // A count that no completion has brought down 199 microseconds after the last forced wake is
    // dropped; it would otherwise hold has_work() true and keep the worker awake.
    if (at(c.force_wake_pending).load() > 0 &&
        vmk_GetTimerCycles() - at(c.force_wake_ts).load() > vmk_TimerUSToTC(199)) {
        c.g.force_wake_cleared++;
        at(c.force_wake_pending).store(0);
    }
}

// With polling there is no dedicated thread, so any caller counts as the completion thread.
bool in_comp_thread(sch_dev_state *s)
{
    return s->polled || (s->comp_thread_made && current == s->comp_thread.thread);
}

} // namespace

// A lock value of 1 is free and 0 is taken, so zero-filled queues would look locked for good. This
// has to run before the first drain.
void cq_queues_init(sch_dev_state *s)
{
    for (sch_cq_queue &cq : s->cq.q) {
        cq.lock.store(1);
        cq.owner_cpu = (s32)CQ_LOCK_FREE_OWNER;
        cq.owner_caller = nullptr;
    }
}

void comp_state_attach(sch_dev_state *s, u32 drive, device_monitor *dm, rl_state *rl)
{
    sch_cq &q = s->cq;
    q.drive = drive;
    q.dm = dm;
    q.rl.rl = rl;
    q.rl.worker = s->comp_thread_made ? &s->comp_thread : nullptr;
    if (rl) rl->comp = &q.rl;
    for (u32 k = 0; k < CQ_MAX_CTRLRS; k++)
        s->cst.old_resp_removal[k] = ~0ull;
    // What the FTL calls to complete its own I/O in its own thread.
    for (u32 i = 0; i < s->nzones; i++)
        if (s->zones[i]) s->zones[i]->dfc_fn = reinterpret_cast<void *>(&sch_dfc_fn);
    // Last, since it opens the gate for comp_wait_cond_fn() and comp_work_fn(). The kick after it
    // makes the worker look at work that came in while the gate was shut.
    __atomic_store_n(&q.ready, 1, __ATOMIC_RELEASE);
    if (s->comp_thread_made) gworker_kick(&s->comp_thread);
}

void comp_intr_handler(void *arg)
{
    auto *dev = static_cast<dev_instance *>(arg);
    sch_dev_state *s = &dev->state;
    sch_comp_state &c = s->cst;
    at(c.intr_got).fetch_add(1);
    if (at(c.intr_pending).load()) at(c.g.intr_while_pending).fetch_add(1);
    // Swapping in zero makes each re-arm time count for one interrupt; zero means that no forced
    // re-arm is being timed.
    const u64 t = at(s->cq.rearm_time).exchange(0);
    if (t) c.rearm_intr_cycles = vmk_GetTimerCycles() - t;
    // In polled mode the interrupt is only counted. poll_on_respq() sets the pending mark itself.
    if (s->polled) return;
    at(c.intr_pending).exchange(1);
    if (s->comp_thread_made) gworker_kick(&s->comp_thread);
}

int comp_wait_cond_fn(void *arg)
{
    auto *s = static_cast<sch_dev_state *>(arg);
    return attached(s) && has_work(s);
}

// Takes an alert through its states: 1 received, 2 processed once the credits are under their
// limit, 0 cleared once pwr_alert_clear_wait_us has passed since it arrived. Until then
// power_alert_ready() keeps the worker's wait condition true, so it comes back here. If the wait
// is already over, one call does both steps.
void check_and_clear_power_alert(sch_dev_state *s)
{
    comp_rl &r = s->cq.rl;
    const u32 st = r.inst_pwr_throttling.load();
    if (!st || !power_alert_ready(s)) return;
    const u64 since = now_us() - (s->cq.alert_sec * 1000000ull + s->cq.alert_usec);
    if (st == 1) {
        r.inst_pwr_throttling.store(2);
        s->cst.inst_pwr_throttle = 2;
        if (s->cst.grp.percpu) mp_ctr_grp_add(&s->cst.grp, CQ_GRP_PWR_PROCESSED, 1);
        FMM_LOG_NUM(s->dbg, 6, 'I', 0, 573,
                    "Power alert processed in %llu usecs after alert received.\n",
                    (unsigned long long)since);
    }
    if (since >= (u64)pwr_alert_clear_wait_us) {
        if (nctrlrs(s)) tsr_nand_clear_alert_status(ctl_of(s, 0));
        r.inst_pwr_throttling.store(0);
        s->cst.inst_pwr_throttle = 0;
        FMM_LOG_NUM(s->dbg, 6, 'I', 0, 574,
                    "Power alert cleared in %llu usecs after alert received.\n",
                    (unsigned long long)since);
    }
}

// The worker's body. `remaining` is what was left of its wait, with 0 for a time-out; only a
// time-out with nothing to do leads to the search for a lost interrupt.
void comp_work_fn(void *arg, long remaining)
{
    auto *s = static_cast<sch_dev_state *>(arg);
    if (!attached(s)) return;
    sch_comp_state &c = s->cst;
    const u64 budget = vmk_TimerUSToTC(150);
    u64 deadline = vmk_GetTimerCycles() + budget;
    if (frozen(s)) {
        sch_freeze_dev(&s->frozen, s->dbg, "Unexpected error on device %d\n", (int)s->cq.drive);
        return;
    }
    check_and_clear_power_alert(s);
    if (remaining == 0) {
        if (!has_work(s)) {
            lost_intr_check(s);
            return;
        }
        c.g.event_pending_timeouts++;
    }
    const u32 n = nctrlrs(s);
    int work;
    do {
        if (s->cq.rl.drain_needed.load()) process_rate_limit_waitq_drain_needed(&s->cq.rl);
        check_and_clear_power_alert(s);
        u32 consumed = 0;
        for (u32 k = 0; k < n; k++)
            consumed += visit(s, k);
        // Leaves without clearing the pending mark or re-arming, so a stopped card's interrupt
        // stays off.
        if (frozen(s)) return;
        // One backed-up queue is left to this thread. From two on, the scheduler thread is woken
        // to help through do_sch_comp_work().
        if (__builtin_popcountll(at(s->backlog_mask).load(std::memory_order_relaxed)) > 1)
            wake_sch_for_comp(s);
        // Ring entries come first: a queued request is finished only after a pass that consumed
        // nothing.
        work = (int)consumed;
        if (!consumed) idle_drain(s, &work);
        // The loop can last as long as responses keep coming, so the CPU is offered to others
        // every 150 microseconds.
        if (vmk_GetTimerCycles() >= deadline) {
            vmk_WorldYield();
            deadline = vmk_GetTimerCycles() + budget;
        }
    } while (work > 0);
    smp_rmb();
    if (at(c.intr_pending).load()) {
        // The handler counts each interrupt and this thread each re-arm, so the two should differ
        // by exactly one: 7 received against 6 processed is normal, 8 against 6 is counted.
        if (at(c.intr_got).load() - c.g.intr_processed != 1) c.g.intr_inconsistencies++;
        // Cleared before the register write. An interrupt raised right after the re-arm sets the
        // mark anew, and clearing it later would wipe that out.
        at(c.intr_pending).exchange(0);
        c.g.intr_processed++;
        if (n) fc_reg_write(ctl_of(s, 0), CR_QUEUEPROCESSINTRSTATUS, 1);
        s->cq.rearm_state = 0;
        c.consecutive_kicks = 0;
        s->cq.intr_snapshot = 0;
        for (u32 k = 0; k < CQ_MAX_CTRLRS; k++)
            c.old_resp_removal[k] = ~0ull;
    }
    if (at(c.force_issue_pending).exchange(0)) sch_set_force_issue_event(s);
    force_wake_accounting(s);
    c.rl_drain_needed = s->cq.rl.drain_needed.load();
}

void poll_on_respq(sch_dev_state *s, int)
{
    if (!attached(s)) return;
    for (u32 k = 0; k < nctrlrs(s); k++) {
        port_controller *ctl = ctl_of(s, k);
        for (;;) {
            const u64 ins = fc_reg_read(ctl, CR_RESPONSEQUEUEINSERTIONPTR);
            const u64 rem = fc_reg_read(ctl, CR_RESPONSEQUEUEREMOVALPOINTER);
            if (ins == rem) break;
            // Makes visit() write the removal pointer. The loop compares the two registers, so
            // consumed entries that were not acknowledged would still look outstanding.
            at(s->cst.intr_pending).exchange(1);
            // A non-zero `remaining` keeps this call off the time-out path.
            comp_work_fn(s, 1);
        }
    }
}

// Only raises the count that has_work() looks at; the time stamp and the kick are left to
// sch_force_wake_comp_thread().
void sch_setup_force_wake_comp_thread(zone_desc *zd, s32 n)
{
    sch_dev_state *s = zd_dev(zd);
    if (!s) return;
    if (s->cst.grp.percpu) mp_ctr_grp_add(&s->cst.grp, CQ_GRP_FW_SUBMITTED, (u64)n);
    at(s->cst.force_wake_pending).fetch_add(n);
}

void sch_force_wake_comp_thread(zone_desc *zd)
{
    sch_dev_state *s = zd_dev(zd);
    if (!s) return;
    at(s->cst.force_wake_ts).store(vmk_GetTimerCycles());
    if (s->comp_thread_made) gworker_kick(&s->comp_thread);
}

bool comp_is_comp_thread(sch_dev_state *s)
{
    return in_comp_thread(s);
}

namespace
{
void wake_sch_for_comp(sch_dev_state *s)
{
    sch_set_comp_event(s);
}
} // namespace

} // namespace ncxv2
