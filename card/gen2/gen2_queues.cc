// The second-generation card's queues: the operation, response and error
// rings in host memory, served by one card thread, and the card's one-shot
// response interrupt.
#include <chrono>
#include <cstring>

#include "card/gen2.h"
#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/queues.h"

namespace ncxcard
{
using namespace ncx_hw::gw2;

namespace
{
constexpr u64 FLUSH = ~0ull; // a doorbell of the card's own: post what waits

u16 crc16_sector(const u8 *p, size_t len)
{
    u16 c = 0xFFFF;
    while (len--) {
        c ^= *p++;
        for (int k = 0; k < 8; k++)
            c = (u16)((c >> 1) ^ ((c & 1) ? 0xA001 : 0));
    }
    return c;
}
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

void gen2_card::stop_queues()
{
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
        qcv_.wait(g, [this] { return qstop_ || !doorbells_.empty(); });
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

void gen2_card::maybe_interrupt()
{
    bool raise = false;
    {
        std::lock_guard<std::mutex> g(qmu_);
        bool enabled = false;
        for (unsigned i = 0; i < cfg_.controllers; i++)
            enabled |= !newer() || (regs_->peek(window(i) + respqueueintrenable, 8) & 1);
        if (!enabled) return;
        if (armed_) {
            armed_ = false;
            raise = true;
            qc_.interrupts++;
            count_interrupt(0, false);
        } else {
            missed_ = true;
        }
    }
    if (raise) raise_msi();
}

void gen2_card::post_responses(unsigned ctrl, const std::vector<u16> &words, u16 sum,
                               bool error_entry, u64 error_w0)
{
    {
        std::lock_guard<std::mutex> g(qmu_);
        if (error_entry) held_err_[ctrl].push_back((u32)error_w0);
        for (u16 word : words)
            held_[ctrl].push_back({word, sum});
    }
    flush_responses(ctrl);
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
        u32 w0;
        {
            std::lock_guard<std::mutex> g(qmu_);
            if (held_err_[ctrl].empty()) break;
            w0 = held_err_[ctrl].front();
        }
        u64 ins = regs_->peek(w + errqueueinsertionptr, 8) & 0xFFFF;
        u64 rem = regs_->peek(w + errqueueremovalpointer, 8) & 0xFFFF;
        if ((ins + ERR_ENTRY_BYTES) % RING_BYTES == rem) {
            std::lock_guard<std::mutex> g(qmu_);
            qc_.held++;
            return;
        }
        u8 e[ERR_ENTRY_BYTES] = {};
        u32 st = SLICE_STATUS_FAILED;
        memcpy(e, &w0, 4);
        memcpy(e + 4, &st, 4);  // slice a
        memcpy(e + 16, &st, 4); // slice b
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
    bool posted = false;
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
        std::lock_guard<std::mutex> g(qmu_);
        held_[ctrl].pop_front();
        if (r != 0) {
            qc_.dma_refused++;
            continue;
        }
        regs_->poke(w + responsequeueinsertionptr, (ins + step) % RING_BYTES, 8);
        qc_.responses++;
        posted = true;
    }
    if (posted) maybe_interrupt();
}

// Takes the operations from the removal pointer up to `insertion`: each a
// transfer between host memory and the SRAM of both slices of a metaslice
// (the first half of its data the first slice's). The batch's responses
// go out once all of it is done, one per group, each with the checksum of
// every SRAM-to-host transfer of the batch.
void gen2_card::serve(unsigned ctrl, u64 insertion)
{
    u64 w = window(ctrl);
    u64 base = regs_->peek(w + operationqueueptrbase, 8);
    u64 pos = regs_->peek(w + operationqueueremovalpointer, 8) & 0xFFFF;
    std::vector<u16> responses;
    std::vector<u8> buf;
    u16 sum = 0xFFFF;
    bool failed_any = false;
    u64 first_error_w0 = 0;
    int last_group = -1;
    while (pos != insertion) {
        u64 op[2];
        if (dma_read(base + pos, op, sizeof(op)) != 0) {
            std::lock_guard<std::mutex> g(qmu_);
            qc_.dma_refused++;
            break; // the ring is not there: nothing more is taken
        }
        pos = (pos + OP_ENTRY_BYTES) % RING_BYTES;
        regs_->poke(w + operationqueueremovalpointer, pos, 8);
        {
            std::lock_guard<std::mutex> g(qmu_);
            qc_.ops++;
        }
        unsigned tag = (unsigned)(op[0] & OP_TAG_MASK);
        unsigned ms = (unsigned)(op[0] >> OP_MS_SHIFT);
        bool to_sram = op[0] & OP_TO_SRAM;
        u32 sram = (u32)((op[0] >> OP_SRAM_SHIFT) & OP_SRAM_MASK);
        size_t len = (size_t)(op[1] >> OP_LEN_SHIFT) * OP_LEN_UNIT;
        u64 host = op[1] & OP_HOST_MASK;
        unsigned ch = 0;
        u64 off = 0;
        bool ok = (op[0] & OP_SRAM_FORMAT) && ms < metaslices() && len % 2 == 0;
        if (ok && newer()) {
            ok = sram >= SRAM_OP_BASE_NEWER && sram < SRAM_OP_BASE_NEWER + 4 * SRAM_OP_CH_NEWER;
            ch = (sram - SRAM_OP_BASE_NEWER) / SRAM_OP_CH_NEWER;
            off = (u64)((sram - SRAM_OP_BASE_NEWER) % SRAM_OP_CH_NEWER) * 4;
        } else if (ok) {
            ok = sram >= SRAM_OP_BASE_OLDER && sram < SRAM_OP_BASE_OLDER + 4 * SRAM_OP_CH_OLDER;
            ch = (sram - SRAM_OP_BASE_OLDER) / SRAM_OP_CH_OLDER;
            off = (u64)((sram - SRAM_OP_BASE_OLDER) % SRAM_OP_CH_OLDER) * 4;
        }
        unsigned a = metaslice_a(newer(), ms), b = metaslice_b(newer(), ms);
        size_t half = len / 2;
        if (ok) ok = off + half <= sram_bytes() && a < present_slices() && b < present_slices();
        bool refused = false;
        if (ok) {
            buf.assign(len, 0);
            if (to_sram) {
                refused = dma_read(host, buf.data(), len) != 0;
                if (!refused) {
                    sram_write(ctrl, a, ch, off, buf.data(), half);
                    sram_write(ctrl, b, ch, off, buf.data() + half, half);
                }
            } else {
                sram_read(ctrl, a, ch, off, buf.data(), half);
                sram_read(ctrl, b, ch, off, buf.data() + half, half);
                refused = dma_write(host, buf.data(), len) != 0;
                for (size_t s = 0; !refused && s < len; s += 512)
                    sum = (u16)(sum - crc16_sector(buf.data() + s, std::min<size_t>(512, len - s)));
            }
            if (refused) {
                std::lock_guard<std::mutex> g(qmu_);
                qc_.dma_refused++;
            }
        } else {
            std::lock_guard<std::mutex> g(qmu_);
            qc_.bad_op++;
        }
        bool failed = !ok || refused;
        int group = (int)(tag >> 3);
        if (group != last_group) {
            responses.push_back((u16)(RESP_DONE | (group << 3)));
            last_group = group;
        }
        if (failed) {
            responses.back() |= RESP_ERROR;
            if (!failed_any) first_error_w0 = tag | ((u64)(ms & 7) << 28) | ((u64)(ch & 3) << 26);
            failed_any = true;
        }
    }
    if (!responses.empty()) post_responses(ctrl, responses, sum, failed_any, first_error_w0);
}

} // namespace ncxcard
