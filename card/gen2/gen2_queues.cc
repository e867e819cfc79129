// The second-generation card's queues: the operation, response and error
// rings in host memory, served by one card thread, and the card's one-shot
// response interrupt.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "card/clock_wait.h"
#include "card/gen2.h"
#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/ops.h"
#include "hwdef/gen2/queues.h"
#include "plat/clock.h"

namespace ncxcard
{
using namespace ncx_hw::gw2;

namespace
{
// Adds the calling thread's CPU time while it lives to a counter.
struct cpu_clock {
    std::atomic<u64> &to;
    u64 t0;
    static u64 now()
    {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
    }
    explicit cpu_clock(std::atomic<u64> &c) : to(c), t0(now()) {}
    ~cpu_clock() { to.fetch_add(now() - t0, std::memory_order_relaxed); }
};

constexpr u64 FLUSH = ~0ull; // a doorbell of the card's own: post what waits

} // namespace

gen2_queue_counters gen2_card::queue_counters() const
{
    std::lock_guard<std::mutex> g(qmu_);
    return qc_;
}

bool gen2_card::queues_idle(int real_ms)
{
    std::unique_lock<std::mutex> g(qmu_);
    return qcv_.wait_for(g, std::chrono::milliseconds(real_ms),
                         [this] { return doorbells_.empty() && !qbusy_; });
}

void gen2_card::start_queues()
{
    {
        std::lock_guard<std::mutex> p(pmu_);
        pending_.clear();
    }
    {
        std::lock_guard<std::mutex> g(qmu_);
        qstop_ = false;
        armed_ = true;
        missed_ = false;
        doorbells_.clear();
        for (auto &h : held_)
            h.clear();
        for (auto &h : held_err_)
            h.clear();
        worker_ = std::thread([this] { queue_worker(); });
    }
    task_struct *t = kthread_run(poster_fn, this, "ncx_g2post");
    poster_ = IS_ERR(t) ? nullptr : t;
}

void gen2_card::stop_queues()
{
    if (poster_) kthread_stop(poster_);
    poster_ = nullptr;
    {
        // What waited for the clock goes with the power.
        std::lock_guard<std::mutex> g(pmu_);
        pending_.clear();
    }
    {
        std::lock_guard<std::mutex> g(qmu_);
        qstop_ = true;
    }
    qcv_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::lock_guard<std::mutex> g(qmu_);
    doorbells_.clear();
    qbusy_ = false;
}

void gen2_card::queue_worker()
{
    std::unique_lock<std::mutex> g(qmu_);
    for (;;) {
        {
            plat::idle_scope idle; // a wait of its own: no hold on virtual time
            qcv_.wait(g, [this] { return qstop_ || !doorbells_.empty(); });
        }
        if (qstop_) return;
        auto [ctrl, ins] = doorbells_.front();
        doorbells_.pop_front();
        qbusy_ = true;
        g.unlock();
        if (ins == FLUSH)
            flush_responses(ctrl);
        else
            serve(ctrl, ins);
        g.lock();
        qbusy_ = false;
        qcv_.notify_all();
    }
}

// Host writes of the queue registers that do more than store.
void gen2_card::queue_write(unsigned ctrl, u64 off, u64 val)
{
    u64 w = window(ctrl);
    if (off == operationqueueinsertionptr) {
        if (val >= RING_BYTES || val % OP_ENTRY_BYTES) {
            std::lock_guard<std::mutex> g(qmu_);
            qc_.bad_pointer++;
            return;
        }
        regs_->poke(w + off, val, 8);
        {
            std::lock_guard<std::mutex> g(qmu_);
            doorbells_.push_back({ctrl, val});
        }
        qcv_.notify_all();
        return;
    }
    if (off == queueprocessintrstatus) {
        if (val & 1) rearm();
        return;
    }
    regs_->poke(w + off, val, 8);
    if (off == responsequeueremovalpointer || off == errqueueremovalpointer) {
        // Room again for entries that waited.
        std::lock_guard<std::mutex> g(qmu_);
        if (!held_[ctrl].empty() || !held_err_[ctrl].empty()) {
            doorbells_.push_back({ctrl, FLUSH});
            qcv_.notify_all();
        }
    }
}

void gen2_card::rearm()
{
    bool raise = false;
    {
        std::lock_guard<std::mutex> g(qmu_);
        count_interrupt(0, true);
        armed_ = true;
        // Responses that came while it was off and still wait: at once.
        if (missed_) {
            for (unsigned i = 0; i < cfg_.controllers; i++) {
                u64 w = window(i);
                if ((regs_->peek(w + responsequeueinsertionptr, 8) & 0xFFFF) !=
                    (regs_->peek(w + responsequeueremovalpointer, 8) & 0xFFFF))
                    raise = true;
            }
            missed_ = false;
        }
        if (raise) {
            armed_ = false;
            qc_.interrupts++;
            count_interrupt(0, false);
        }
    }
    if (raise) raise_msi();
}

// Whether a response that has just landed raises the interrupt; decided
// under qmu_ with the insertion pointer's move. Decided later, a host that
// took the response and re-armed meanwhile would get this response's
// interrupt for its next batch, which then finds the card disarmed.
bool gen2_card::interrupt_due_locked()
{
    bool enabled = false;
    for (unsigned i = 0; i < cfg_.controllers; i++)
        enabled |= !newer() || (regs_->peek(window(i) + respqueueintrenable, 8) & 1);
    if (!enabled) return false;
    if (!armed_) {
        missed_ = true;
        return false;
    }
    armed_ = false;
    qc_.interrupts++;
    count_interrupt(0, false);
    return true;
}

void gen2_card::post(unsigned ctrl, const engine_post &p)
{
    {
        std::lock_guard<std::mutex> g(qmu_);
        for (const auto &e : p.errors)
            held_err_[ctrl].push_back(e);
        for (const auto &r : p.resp)
            held_[ctrl].push_back(r);
    }
    flush_responses(ctrl);
}

// A misc interrupt for the host to examine (timers, the power alert,
// MiscIntrStatus): a response of its own, kind 0 with bit 12.
void gen2_card::post_misc(unsigned ctrl)
{
    {
        std::lock_guard<std::mutex> g(qmu_);
        held_[ctrl].push_back({RESP_MISC, 0});
    }
    std::lock_guard<std::mutex> g(qmu_);
    doorbells_.push_back({ctrl, FLUSH});
    qcv_.notify_all();
}

// Posts the responses that wait, as far as the ring has room: an entry is
// never written over one the host has not taken (the ring is full when the
// next insertion would meet the removal pointer).
void gen2_card::flush_responses(unsigned ctrl)
{
    u64 w = window(ctrl);
    bool dpp = newer() && (regs_->peek(w + DmaReadParityDetection, 8) & DPP_ON);
    unsigned step = dpp ? 4 : 2;
    // Error entries first: a response with its error bit sends the host to
    // the error ring, so the entry is there before it; responses wait while
    // an error entry does.
    u64 ebase = regs_->peek(w + errqueueptrbase, 8);
    for (;;) {
        std::array<u32, 8> ew;
        {
            std::lock_guard<std::mutex> g(qmu_);
            if (held_err_[ctrl].empty()) break;
            ew = held_err_[ctrl].front();
        }
        u64 ins = regs_->peek(w + errqueueinsertionptr, 8) & 0xFFFF;
        u64 rem = regs_->peek(w + errqueueremovalpointer, 8) & 0xFFFF;
        if ((ins + ERR_ENTRY_BYTES) % RING_BYTES == rem) {
            std::lock_guard<std::mutex> g(qmu_);
            qc_.held++;
            return;
        }
        u8 e[ERR_ENTRY_BYTES];
        memcpy(e, ew.data(), sizeof(e));
        e[ERR_VALID_BYTE] = ERR_VALID;
        int r = dma_write(ebase + ins, e, sizeof(e));
        std::lock_guard<std::mutex> g(qmu_);
        held_err_[ctrl].pop_front();
        if (r != 0)
            qc_.dma_refused++;
        else
            regs_->poke(w + errqueueinsertionptr, (ins + ERR_ENTRY_BYTES) % RING_BYTES, 8);
    }
    u64 base = regs_->peek(w + responsequeueptrbase, 8);
    bool raise = false;
    for (;;) {
        std::pair<u16, u16> e;
        {
            std::lock_guard<std::mutex> g(qmu_);
            if (held_[ctrl].empty()) break;
            e = held_[ctrl].front();
        }
        u64 ins = regs_->peek(w + responsequeueinsertionptr, 8) & 0xFFFF;
        u64 rem = regs_->peek(w + responsequeueremovalpointer, 8) & 0xFFFF;
        if ((ins + step) % RING_BYTES == rem) {
            std::lock_guard<std::mutex> g(qmu_);
            qc_.held++;
            break;
        }
        u16 entry[2] = {e.first, e.second};
        int r = dma_write(base + ins, entry, step);
        {
            std::lock_guard<std::mutex> g(qmu_);
            held_[ctrl].pop_front();
            if (r != 0) {
                qc_.dma_refused++;
                continue;
            }
            regs_->poke(w + responsequeueinsertionptr, (ins + step) % RING_BYTES, 8);
            qc_.responses++;
            raise |= interrupt_due_locked();
        }
        if (after_response_) after_response_(ctrl);
    }
    if (raise) raise_msi();
}

// Takes the operations from the removal pointer up to `insertion` in
// order and runs them (gen2_engine.cc). The request groups they complete
// answer once the batch is taken, each when the clock reaches the end of
// its NAND work, earliest first.
void gen2_card::serve(unsigned ctrl, u64 insertion)
{
    cpu_clock cpu(eng_cpu_ns_);
    u64 w = window(ctrl);
    u64 base = regs_->peek(w + operationqueueptrbase, 8);
    u64 pos = regs_->peek(w + operationqueueremovalpointer, 8) & 0xFFFF;
    u16 sum = 0xFFFF;
    bool nand = false;
    u64 now = plat::clock_now_ns();
    // Only 4-byte responses carry the checksum.
    sums_ = newer() && (regs_->peek(w + DmaReadParityDetection, 8) & DPP_ON);
    // The entries up to the insertion pointer (or the ring's end) come in
    // one read; each is taken, and the removal pointer moved past it, in
    // order.
    while (pos != insertion) {
        u64 end = insertion > pos ? insertion : RING_BYTES;
        size_t n = (size_t)std::min<u64>(end - pos, sizeof(batch_));
        if (dma_read(base + pos, batch_, n) != 0) {
            std::lock_guard<std::mutex> g(qmu_);
            qc_.dma_refused++;
            break; // the ring is not there: nothing more is taken
        }
        for (size_t i = 0; i < n / OP_ENTRY_BYTES; i++) {
            pos = (pos + OP_ENTRY_BYTES) % RING_BYTES;
            regs_->poke(w + operationqueueremovalpointer, pos, 8);
            engine_entry(ctrl, batch_[2 * i], batch_[2 * i + 1], now, sum, nand);
            if (!powered()) return; // cut under way: nothing more runs
        }
        std::lock_guard<std::mutex> g(qmu_);
        qc_.ops += n / OP_ENTRY_BYTES;
    }
    std::vector<engine_post> posts;
    if (sum_fault_) sum = (u16)~sum;
    // A batch of host transfers alone (the port's calibration) answers
    // every group with the checksum of all it moved.
    engine_complete(ctrl, sum, !nand, posts);
    engine_wow_combine(ctrl, posts);
    // What is due goes out now, unless earlier groups still wait for the
    // clock; the rest waits in the poster thread.
    u64 t = plat::clock_now_ns();
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(pmu_);
        for (engine_post &p : posts) {
            if (p.due <= t && pending_.empty()) {
                post(ctrl, p);
                continue;
            }
            wake |= pending_.empty() || p.due < pending_.front().due;
            pending_.push_back({p.due, pseq_++, ctrl, std::move(p)});
            std::push_heap(pending_.begin(), pending_.end(), later);
        }
    }
    if (wake) wake_up(&pwq_);
}

int gen2_card::poster_fn(void *arg)
{
    ((gen2_card *)arg)->poster_loop();
    return 0;
}

// Hands each waiting group's entries to the worker (the one writer of the
// rings) once the clock reaches its end.
void gen2_card::poster_loop()
{
    while (!kthread_should_stop()) {
        u64 next = 0;
        bool any = false;
        {
            std::lock_guard<std::mutex> g(pmu_);
            u64 now = plat::clock_now_ns();
            while (!pending_.empty() && pending_.front().due <= now) {
                std::pop_heap(pending_.begin(), pending_.end(), later);
                pending_post &p = pending_.back();
                {
                    std::lock_guard<std::mutex> q(qmu_);
                    for (const auto &e : p.p.errors)
                        held_err_[p.ctrl].push_back(e);
                    for (const auto &r : p.p.resp)
                        held_[p.ctrl].push_back(r);
                    doorbells_.push_back({p.ctrl, FLUSH});
                }
                pending_.pop_back();
                any = true;
            }
            next = pending_.empty() ? 0 : pending_.front().due;
        }
        if (any) {
            qcv_.notify_all();
            continue;
        }
        wait_next_deadline(
            &pwq_, pmu_, [&] { return pending_.empty() ? ~0ull : pending_.front().due; }, next);
    }
}

} // namespace ncxcard
