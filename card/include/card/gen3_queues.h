// The third-generation controller's host interface registers: superbuffer
// group bases, response and error queue bases, queue heads and tails, and
// the DMA engine that copies between host memory and the controller's
// embedded processor (ECPU). The model keeps what the driver programmed and
// reaches the programmed areas only through live DMA mappings. The rings
// themselves (doorbell, completion ring, error queue) are run by the
// superbuffer engine (gen3_engine.h), which keeps these registers' storage
// current, so the accessors here read what it and the driver left there.
#pragma once

#include <mutex>
#include <vector>

#include "card/regfile.h"

namespace ncxcard
{

class gen3_queues
{
  public:
    // BAR 0 offsets.
    static constexpr u64 ECPU_DMA_HOST = 0x10; // host bus address
    static constexpr u64 ECPU_DMA_ECPU = 0x18; // ECPU address
    static constexpr u64 ECPU_DMA_CTRL = 0x20; // words, direction; status when read
    static constexpr u64 RESPQ_BASE = 0x210;
    static constexpr u64 ERRQ_BASE = 0x218;
    static constexpr u64 RESPQ_HEAD = 0x320; // + 64 x queue
    static constexpr u64 RESPQ_TAIL = 0x328;
    static constexpr u64 ERRQ_HEAD = 0x330;
    static constexpr u64 ERRQ_TAIL = 0x338;
    static constexpr u64 QUEUE_STRIDE = 64;
    static constexpr u64 SB_GROUP_BASE = 0x2000; // + 8 x group
    static constexpr unsigned SB_GROUPS = 64;
    static constexpr u64 SB_GROUP_SIZE = 16 * 8192;
    static constexpr u64 RESPQ_SIZE = 8192;
    static constexpr u64 ERRQ_SIZE = 16384;

    // Control word: bits 0-16 the length in 32-bit words, bit 17 ECPU to
    // host. Status: bit 31 done, bit 30 the host side failed (no live
    // mapping), bit 29 the ECPU range was outside its memory.
    static constexpr u64 DMA_WORDS_MASK = 0x1ffff;
    static constexpr u64 DMA_TO_HOST = 1ull << 17;
    static constexpr u64 DMA_ERR_ECPU = 1ull << 29;
    static constexpr u64 DMA_ERR_HOST = 1ull << 30;
    static constexpr u64 DMA_DONE = 1ull << 31;
    static constexpr u64 ECPU_MEM_SIZE = 1ull << 20; // at ECPU address 0

    // Serves the registers of `regs`, which must outlive this object.
    explicit gen3_queues(regfile &regs);
    ~gen3_queues();
    gen3_queues(const gen3_queues &) = delete;
    gen3_queues &operator=(const gen3_queues &) = delete;

    // What the driver programmed.
    u64 sb_group_base(unsigned g) const;
    u64 respq_base() const;
    u64 errq_base() const;
    u64 respq_head(unsigned q) const;
    u64 errq_head(unsigned q) const;

    // The controller's side of the queues.
    u64 respq_tail(unsigned q) const;
    u64 errq_tail(unsigned q) const;
    void set_respq_tail(unsigned q, u64 v);
    void set_errq_tail(unsigned q, u64 v);

    // Accesses to the programmed areas through DMA: 0 or -EFAULT (outside
    // the area or outside every live mapping).
    int read_sb_group(unsigned g, u64 off, void *buf, size_t len) const;
    int write_respq(u64 off, const void *buf, size_t len);
    int write_errq(u64 off, const void *buf, size_t len);

    // The embedded processor's memory.
    bool ecpu_read(u64 addr, void *buf, size_t len) const;
    bool ecpu_write(u64 addr, const void *buf, size_t len);
    // A hung engine never reports completion.
    void set_dma_hang(bool hang);
    // Transfers started (one per write of the control word).
    u64 dma_transfers() const;

  private:
    void dma_start(u64 ctrl);
    static bool inside(u64 off, size_t len, u64 size) { return off <= size && len <= size - off; }

    regfile &regs_;
    mutable std::mutex mu_; // the DMA engine and the ECPU memory
    std::vector<u8> ecpu_;
    bool hang_ = false;
    u64 transfers_ = 0;
};

} // namespace ncxcard
