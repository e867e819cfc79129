// The third-generation controller's legacy request queue: the operation
// entries that move data between host memory and the meta-slices' write
// SRAM (the driver's PCIe calibration and SRAM zeroing).
//
// The driver never programs the queue base registers, so the model learns
// where a controller's request, response and error queues live from whoever
// attaches it (a test, from the driver's controller object). A write of the
// request-queue insertion pointer (controller window + 0x10010) runs every
// entry from the removal pointer up to it, in the writer's thread: each
// group of entries (opened by an entry with a group size, bits 13-15 of
// word 0) gets one response word, 0x4000 | its first tag, plus 0x8000 and
// one error-queue entry per failed entry when any failed. A 4-byte response
// carries the batch's checksum after the word: 0xFFFF less the CRC-16 of
// every 512-byte sector moved by the batch. The removal and insertion
// pointers (0x10020, 0x10050, 0x10090) follow, and the card's MSI is raised
// when the controller's queue interrupt is armed; raising disarms it, and
// writing 1 to 0x10110 re-arms it (armed at attach).
//
// Entry layout and registers: hwdef/legacy_queue.h.
// SRAM: the card's controller SRAM of each (card-wide slice, channel), 95,040
// bytes; an entry reaching past it fails. Power-on clears the pointers and
// arms the interrupt.
#pragma once

#include <mutex>
#include <vector>

#include "card/card_part.h"
#include "card/gen3.h"

namespace ncxcard
{

class gen3_legacyq : public card_part
{
  public:
    static constexpr unsigned MAX_CONTROLLERS = 2;
    static constexpr unsigned SLICES = 16; // two per meta-slice
    static constexpr unsigned CHANNELS = 4;
    static constexpr u32 SRAM_BYTES = gen3_sram::bytes; // per slice and channel

    enum class fault {
        none,
        no_response,  // entries are consumed and nothing is answered
        bad_checksum, // the checksum word is off by one
        stray_group,  // every response names a group that was not sent
    };

    // Serves the registers of `controllers` windows of the card.
    gen3_legacyq(gen3_card &card, unsigned controllers);
    ~gen3_legacyq() override;

    void power_on() override;
    gen3_legacyq(const gen3_legacyq &) = delete;
    gen3_legacyq &operator=(const gen3_legacyq &) = delete;

    // Where controller `ctl`'s queues are (bus addresses of the 64 KB
    // request queue, the response queue and the error queue) and its
    // response size (2, or 4 with a checksum). The pointers restart at the
    // registers' current values.
    void set_queues(unsigned ctl, u64 req_bus, u64 resp_bus, u64 err_bus, unsigned resp_size);

    void set_fault(unsigned ctl, fault f);
    // Entries for these meta-slices fail (SRAM write failed: the error entry's
    // slice status words carry 0x80 in their top byte).
    void set_failing_meta(unsigned ctl, u32 meta_mask);

    // Write SRAM of a controller-local slice (empty outside the card).
    std::vector<u8> sram(unsigned ctl, unsigned slice, unsigned channel) const;
    void fill_sram(unsigned ctl, unsigned slice, unsigned channel, u8 byte);
    // Flips one byte of the SRAM.
    void corrupt_sram(unsigned ctl, unsigned slice, unsigned channel, u32 byte_off);

    // Entries run and MSIs raised since attach.
    u64 entries(unsigned ctl) const;
    u64 interrupts() const;

    // The register handlers.
    void insertion_written(unsigned ctl, u64 val);
    void intr_status_written(unsigned ctl, u64 val);

  private:
    struct ctl_state {
        bool known = false;
        u64 req_bus = 0, resp_bus = 0, err_bus = 0;
        unsigned resp_size = 2;
        u32 req_rem = 0, resp_ins = 0, err_ins = 0;
        bool armed = true;
        fault f = fault::none;
        u32 failing_meta = 0;
        u64 entries = 0;
    };
    struct batch;

    u64 window(unsigned ctl) const { return window_ * ctl; }
    // The SRAM of a controller-local slice's channel: empty outside the card.
    std::span<u8> sram_of(unsigned ctl, unsigned slice, unsigned channel) const;
    std::mutex *sram_lock(unsigned ctl, unsigned slice, unsigned channel) const;
    bool run_entry(unsigned ctl, ctl_state &c, const u8 *e, batch &b);

    gen3_card &card_;
    unsigned controllers_;
    unsigned slices_; // per controller
    u64 window_;
    mutable std::mutex mu_;
    ctl_state ctl_[MAX_CONTROLLERS];
    u64 interrupts_ = 0;
};

// Serves the legacy queue registers of each of the card's `controllers`
// (1 or 2; controller c's window starts at c x BAR 0 length / controllers).
// A second call returns the queue already there. The card keeps it.
gen3_legacyq &gen3_legacyq_attach(gen3_card &card, unsigned controllers = 1);
gen3_legacyq *gen3_legacyq_of(gen3_card &card);

} // namespace ncxcard
