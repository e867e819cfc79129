/*
 * Gives the card side access to the driver's queues in host memory and to the ECPU's own memory.
 * Queue bases, heads and tails live in plain registers that the driver programs, and are looked up
 * afresh at each use. Queue transfers are checked against the queue's size and then go over the
 * platform's DMA. The one register with a handler is the DMA control, whose write copies between
 * host and ECPU memory; mu_ covers that memory and the DMA state.
 */
#include "card/gen3_queues.h"

#include <cstring>

#include "plat/bus_model.h"

namespace ncxcard
{

gen3_queues::gen3_queues(regfile &regs) : regs_(regs), ecpu_(ECPU_MEM_SIZE, 0)
{
    regs_.on(ECPU_DMA_CTRL, 8, nullptr, [this](u64, u64 val, unsigned) { dma_start(val); });
}

gen3_queues::~gen3_queues()
{
    regs_.on(ECPU_DMA_CTRL, 8, nullptr, nullptr);
}

u64 gen3_queues::sb_group_base(unsigned g) const
{
    return regs_.peek(SB_GROUP_BASE + 8 * g, 8);
}
u64 gen3_queues::respq_base() const
{
    return regs_.peek(RESPQ_BASE, 8);
}
u64 gen3_queues::errq_base() const
{
    return regs_.peek(ERRQ_BASE, 8);
}
u64 gen3_queues::respq_head(unsigned q) const
{
    return regs_.peek(RESPQ_HEAD + QUEUE_STRIDE * q, 8);
}
u64 gen3_queues::errq_head(unsigned q) const
{
    return regs_.peek(ERRQ_HEAD + QUEUE_STRIDE * q, 8);
}
u64 gen3_queues::respq_tail(unsigned q) const
{
    return regs_.peek(RESPQ_TAIL + QUEUE_STRIDE * q, 8);
}
u64 gen3_queues::errq_tail(unsigned q) const
{
    return regs_.peek(ERRQ_TAIL + QUEUE_STRIDE * q, 8);
}
void gen3_queues::set_respq_tail(unsigned q, u64 v)
{
    regs_.poke(RESPQ_TAIL + QUEUE_STRIDE * q, v, 8);
}
void gen3_queues::set_errq_tail(unsigned q, u64 v)
{
    regs_.poke(ERRQ_TAIL + QUEUE_STRIDE * q, v, 8);
}

int gen3_queues::read_sb_group(unsigned g, u64 off, void *buf, size_t len) const
{
    // The range is checked first, so an offset past the group never reaches host memory.
    if (g >= SB_GROUPS || !inside(off, len, SB_GROUP_SIZE)) return -EFAULT;
    return plat::dma_read(sb_group_base(g) + off, buf, len);
}

int gen3_queues::write_respq(u64 off, const void *buf, size_t len)
{
    // Only the range is checked here; wrapping at the end of a queue and moving its tail are left
    // to the caller.
    if (!inside(off, len, RESPQ_SIZE)) return -EFAULT;
    return plat::dma_write(respq_base() + off, buf, len);
}

int gen3_queues::write_errq(u64 off, const void *buf, size_t len)
{
    if (!inside(off, len, ERRQ_SIZE)) return -EFAULT;
    return plat::dma_write(errq_base() + off, buf, len);
}

bool gen3_queues::ecpu_read(u64 addr, void *buf, size_t len) const
{
    std::lock_guard<std::mutex> g(mu_);
    if (!inside(addr, len, ECPU_MEM_SIZE)) return false;
    memcpy(buf, ecpu_.data() + addr, len);
    return true;
}

bool gen3_queues::ecpu_write(u64 addr, const void *buf, size_t len)
{
    std::lock_guard<std::mutex> g(mu_);
    if (!inside(addr, len, ECPU_MEM_SIZE)) return false;
    memcpy(ecpu_.data() + addr, buf, len);
    return true;
}

void gen3_queues::set_dma_hang(bool hang)
{
    std::lock_guard<std::mutex> g(mu_);
    hang_ = hang;
}

u64 gen3_queues::dma_transfers() const
{
    std::lock_guard<std::mutex> g(mu_);
    return transfers_;
}

// Runs the copy at once, in the writer's thread; the status is in place
// before the driver's first poll.
void gen3_queues::dma_start(u64 ctrl)
{
    std::lock_guard<std::mutex> g(mu_);
    // Hung and failed transfers count as well.
    transfers_++;
    // Keeping just the length and direction drops done and error bits the driver may have written
    // back.
    u64 st = ctrl & (DMA_WORDS_MASK | DMA_TO_HOST);
    if (hang_) {
        // A hung engine shows the request without DMA_DONE, so a poll never sees it finish.
        regs_.poke(ECPU_DMA_CTRL, st, 8);
        return;
    }
    // Both addresses are taken now, so the driver must store them before the control word.
    u64 host = regs_.peek(ECPU_DMA_HOST, 8);
    u64 ecpu = regs_.peek(ECPU_DMA_ECPU, 8);
    // The length is in 32-bit words: a count of 16 moves 64 bytes.
    size_t len = (size_t)(ctrl & DMA_WORDS_MASK) * 4;
    if (!inside(ecpu, len, ECPU_MEM_SIZE)) {
        st |= DMA_ERR_ECPU;
    } else if (ctrl & DMA_TO_HOST) {
        if (plat::dma_write(host, ecpu_.data() + ecpu, len)) st |= DMA_ERR_HOST;
    } else {
        if (plat::dma_read(host, ecpu_.data() + ecpu, len)) st |= DMA_ERR_HOST;
    }
    // Done is set for failures too, beside the error bit, and only after the copy has ended.
    regs_.poke(ECPU_DMA_CTRL, st | DMA_DONE, 8);
}

} // namespace ncxcard
