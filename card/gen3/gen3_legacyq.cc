// The gen3 controllers' legacy request queue (SRAM transfers).
#include "card/gen3_legacyq.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "plat/bus_model.h"

// The entry layout and register offsets the driver uses.
#include "hwdef/legacy_queue.h"

namespace ncxcard
{
namespace
{
// Runs each controller's request ring in host memory. A store to the insertion register makes
// insertion_written() fetch entries up to the new offset, while run_entry() moves their data
// between host and slice SRAM and a batch gathers groups, errors and the checksum. Error records
// and one response per group then go back to the host, followed by an interrupt if armed.
// set_queues() must come first, as a controller without known queues ignores insertions. mu_
// guards the queue state, and separate locks per slice and channel guard the SRAM bytes.
constexpr u32 q_mask = LQ_QUEUE_BYTES - 1;
constexpr u32 err_entry = 32;
constexpr u32 sector = 512;

u64 le64(const u8 *p)
{
    u64 v = 0;
    // Built from the highest byte down, so the result depends on neither the host's byte order nor
    // the pointer's alignment.
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// The reflected CRC-16 (0xA001) from 0xFFFF, bit by bit.
u16 crc16(const u8 *p, size_t len)
{
    u16 crc = 0xFFFF;
    while (len--) {
        crc ^= *p++;
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (u16)((crc >> 1) ^ 0xA001) : (u16)(crc >> 1);
    }
    return crc;
}
} // namespace

// What one insertion-pointer write produced.
struct gen3_legacyq::batch {
    struct group {
        u32 tag;
        u32 left; // entries still to come
        bool failed;
    };
    std::vector<group> groups;
    std::vector<std::array<u32, 8>> errors;
    // Starts at 0xFFFF and loses each sector's CRC modulo 65536. It covers the whole batch, so all
    // its responses carry the same sum.
    u16 checksum = 0xFFFF;

    void sum(const u8 *p, size_t len)
    {
        // Only whole sectors count: 1300 bytes add two CRCs and the last 276 bytes none.
        for (size_t off = 0; off + sector <= len; off += sector)
            checksum = (u16)(checksum - crc16(p + off, sector));
    }
};

gen3_legacyq::gen3_legacyq(gen3_card &card, unsigned controllers)
    : card_(card), controllers_(std::clamp(controllers, 1u, MAX_CONTROLLERS)),
      slices_(card.sram().slices() / controllers_), window_(card.config().bar0_len / controllers_)
{
    for (unsigned c = 0; c < controllers_; c++) {
        card.regs().on(c * window_ + LQ_REQ_INSERTION, 8, nullptr,
                       [this, c](u64, u64 val, unsigned) { insertion_written(c, val); });
        card.regs().on(c * window_ + LQ_INTR_STATUS, 8, nullptr,
                       [this, c](u64, u64 val, unsigned) { intr_status_written(c, val); });
    }
}

gen3_legacyq::~gen3_legacyq()
{
    // The handlers capture this object, so they must be taken off before it goes.
    for (unsigned c = 0; c < controllers_; c++) {
        card_.regs().on(c * window_ + LQ_REQ_INSERTION, 8, nullptr, nullptr);
        card_.regs().on(c * window_ + LQ_INTR_STATUS, 8, nullptr, nullptr);
    }
}

void gen3_legacyq::power_on()
{
    std::lock_guard<std::mutex> g(mu_);
    for (ctl_state &c : ctl_) {
        // Ring offsets restart at zero, but the queue addresses, the known flag, faults and
        // counters stay as they were.
        c.req_rem = c.resp_ins = c.err_ins = 0;
        c.armed = true;
    }
}

void gen3_legacyq::set_queues(unsigned ctl, u64 req_bus, u64 resp_bus, u64 err_bus,
                              unsigned resp_size)
{
    std::lock_guard<std::mutex> g(mu_);
    ctl_state &c = ctl_[ctl % MAX_CONTROLLERS];
    c.known = true;
    c.req_bus = req_bus;
    c.resp_bus = resp_bus;
    c.err_bus = err_bus;
    // Any size other than 4 means 2-byte responses, which carry the status word without the
    // checksum.
    c.resp_size = resp_size == 4 ? 4 : 2;
    regfile &r = card_.regs();
    // Picks up the offsets the registers already hold, so entries before the removal offset are
    // not run again.
    c.req_rem = (u32)r.peek(window(ctl) + LQ_REQ_REMOVAL, 8) & q_mask;
    c.resp_ins = (u32)r.peek(window(ctl) + LQ_RESP_INSERTION, 8) & q_mask;
    c.err_ins = (u32)r.peek(window(ctl) + LQ_ERR_INSERTION, 8) & q_mask;
}

void gen3_legacyq::set_fault(unsigned ctl, fault f)
{
    std::lock_guard<std::mutex> g(mu_);
    ctl_[ctl % MAX_CONTROLLERS].f = f;
}

void gen3_legacyq::set_failing_meta(unsigned ctl, u32 meta_mask)
{
    std::lock_guard<std::mutex> g(mu_);
    ctl_[ctl % MAX_CONTROLLERS].failing_meta = meta_mask;
}

std::span<u8> gen3_legacyq::sram_of(unsigned ctl, unsigned slice, unsigned channel) const
{
    // An empty span marks a target out of range. Callers test for it before sram_lock(), which
    // does no check of its own.
    if (ctl >= controllers_ || slice >= slices_) return {};
    return card_.sram().at(ctl * slices_ + slice, channel);
}

std::mutex *gen3_legacyq::sram_lock(unsigned ctl, unsigned slice, unsigned channel) const
{
    return &card_.sram().lock(ctl * slices_ + slice, channel);
}

std::vector<u8> gen3_legacyq::sram(unsigned ctl, unsigned slice, unsigned channel) const
{
    std::span<u8> s = sram_of(ctl, slice, channel);
    if (s.empty()) return {};
    std::lock_guard<std::mutex> g(*sram_lock(ctl, slice, channel));
    return std::vector<u8>(s.begin(), s.end());
}

void gen3_legacyq::fill_sram(unsigned ctl, unsigned slice, unsigned channel, u8 byte)
{
    std::span<u8> s = sram_of(ctl, slice, channel);
    if (s.empty()) return;
    std::lock_guard<std::mutex> g(*sram_lock(ctl, slice, channel));
    memset(s.data(), byte, s.size());
}

void gen3_legacyq::corrupt_sram(unsigned ctl, unsigned slice, unsigned channel, u32 byte_off)
{
    std::span<u8> s = sram_of(ctl, slice, channel);
    if (s.empty()) return;
    std::lock_guard<std::mutex> g(*sram_lock(ctl, slice, channel));
    // Inverts the byte, so a second call with the same offset restores it; offsets past the end
    // wrap around.
    s[byte_off % s.size()] ^= 0xFF;
}

u64 gen3_legacyq::entries(unsigned ctl) const
{
    std::lock_guard<std::mutex> g(mu_);
    return ctl_[ctl % MAX_CONTROLLERS].entries;
}

u64 gen3_legacyq::interrupts() const
{
    std::lock_guard<std::mutex> g(mu_);
    return interrupts_;
}

// Moves one entry's data. False when it fails.
bool gen3_legacyq::run_entry(unsigned ctl, ctl_state &c, const u8 *e, batch &b)
{
    u64 w0 = le64(e), w1 = le64(e + 8);
    unsigned meta = (unsigned)(w0 >> LQ_META_SHIFT);
    unsigned op = (unsigned)((w0 >> LQ_OP_SHIFT) & LQ_OP_MASK);
    u32 sram = (u32)((w0 >> LQ_SRAM_SHIFT) & LQ_SRAM_MASK);
    u32 words = (u32)((w0 >> LQ_LEN_SHIFT) & LQ_LEN_MASK);
    // The length field counts 4-byte words, and zero selects the default length.
    u32 len = words ? 4 * words : LQ_DEFAULT_LEN;
    u32 off = 4 * (sram & LQ_SRAM_WORD_MASK);
    unsigned channel = (sram >> 15) & 3;
    bool to_sram = op == LQ_OP_WRITE || op == LQ_OP_WRITE_V1;
    // Everything that can be judged from the entry itself is checked before any data moves,
    // including that the transfer ends within one channel's SRAM.
    if (!(w1 & LQ_ADDR_VALID) || (!to_sram && op != LQ_OP_READ && op != LQ_OP_READ_V1) ||
        meta >= SLICES / 2 || off + len > SRAM_BYTES || (c.failing_meta >> meta) & 1)
        return false;
    std::vector<unsigned> slices;
    // With neither slice bit set, the first slice of the pair is used. For meta 3, B alone gives
    // slice 7 and both bits give 6 and 7.
    if (!(sram & LQ_SRAM_SLICE_B) || (sram & LQ_SRAM_SLICE_A)) slices.push_back(2 * meta);
    if (sram & LQ_SRAM_SLICE_B) slices.push_back(2 * meta + 1);

    // Both slices are checked before copying, so a write to a pair cannot reach one slice and then
    // fail on the other.
    for (unsigned s : slices)
        if (sram_of(ctl, s, channel).empty()) return false;

    u64 host = w1 & LQ_ADDR_MASK;
    std::vector<u8> data(len);
    if (to_sram) {
        if (card_.dma_read(host, data.data(), len)) return false;
        for (unsigned s : slices) {
            std::lock_guard<std::mutex> g(*sram_lock(ctl, s, channel));
            memcpy(sram_of(ctl, s, channel).data() + off, data.data(), len);
        }
    } else {
        {
            // A read that names both slices takes its data from the first one only.
            std::lock_guard<std::mutex> g(*sram_lock(ctl, slices[0], channel));
            memcpy(data.data(), sram_of(ctl, slices[0], channel).data() + off, len);
        }
        if (card_.dma_write(host, data.data(), len)) return false;
    }
    // Reached only when the transfer succeeded, so failed entries add nothing to the checksum.
    b.sum(data.data(), len);
    return true;
}

void gen3_legacyq::insertion_written(unsigned ctl, u64 val)
{
    // Done before the queues are known to exist, so the register keeps the written value either
    // way.
    card_.regs().poke(window(ctl) + LQ_REQ_INSERTION, val, 8);
    bool raise = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        ctl_state &c = ctl_[ctl];
        if (!c.known) return;
        regfile &r = card_.regs();
        u32 ins = (u32)val & q_mask;
        // Groups last for a single insertion write, so all entries of a group have to arrive with
        // the same one.
        batch b;
        // The end test is equality, so both offsets must be multiples of LQ_ENTRY_SIZE. An
        // insertion offset below the removal offset means the ring wraps.
        while (c.req_rem != ins) {
            u8 e[LQ_ENTRY_SIZE];
            bool ok = card_.dma_read(c.req_bus + c.req_rem, e, sizeof(e)) == 0;
            c.req_rem = (c.req_rem + LQ_ENTRY_SIZE) & q_mask;
            c.entries++;
            // An entry that could not be fetched counts as all zero: it joins an open group or
            // forms its own, and fails below.
            u64 w0 = ok ? le64(e) : 0;
            u32 size = (u32)((w0 >> LQ_GROUP_SHIFT) & LQ_GROUP_MASK);
            // A nonzero size opens a group, and an entry without one outside a group stands alone.
            // Sizes 3, 0, 0, 0 make a group of three and a group of one.
            if (b.groups.empty() || b.groups.back().left == 0 || size)
                b.groups.push_back({(u32)(w0 & LQ_TAG_MASK), size ? size : 1, false});
            auto &grp = b.groups.back();
            grp.left--;
            if (ok && run_entry(ctl, c, e, b)) continue;
            // One failed entry marks the whole group, but the entries after it still run.
            grp.failed = true;
            // Response type 3 with both slices' status words "failed" (0x80
            // in the top byte); the validity byte last.
            unsigned meta = (unsigned)(w0 >> LQ_META_SHIFT) & 7;
            // Tag 0x012 with meta 5 gives a first word of 0x50600012.
            b.errors.push_back({(u32)(w0 & 0xFFF) | (3u << 21) | (meta << 28), 0x80000000u, 0, 0,
                                0x80000000u, 0, 0, 0xFFu << 24});
        }
        // Published even when the response is held back, so that fault shows as entries consumed
        // without an answer.
        r.poke(window(ctl) + LQ_REQ_REMOVAL, c.req_rem, 8);
        if (c.f == fault::no_response || b.groups.empty()) return;

        // Records and responses are written before either insertion offset moves, so a driver that
        // sees a new offset finds the data in place.
        for (auto &e : b.errors) {
            card_.dma_write(c.err_bus + c.err_ins, e.data(), err_entry);
            c.err_ins = (c.err_ins + err_entry) & q_mask;
        }
        u16 sum = c.f == fault::bad_checksum ? (u16)(b.checksum + 1) : b.checksum;
        for (auto &grp : b.groups) {
            u32 group = (grp.tag >> LQ_RESP_GROUP_SHIFT) + (c.f == fault::stray_group ? 7 : 0);
            u16 word[2] = {(u16)(LQ_RESP_DONE |
                                 (group & LQ_RESP_GROUP_MASK) << LQ_RESP_GROUP_SHIFT |
                                 (grp.failed ? LQ_RESP_ERROR : 0)),
                           sum};
            card_.dma_write(c.resp_bus + c.resp_ins, word, c.resp_size);
            c.resp_ins = (c.resp_ins + c.resp_size) & q_mask;
        }
        r.poke(window(ctl) + LQ_ERR_INSERTION, c.err_ins, 8);
        r.poke(window(ctl) + LQ_RESP_INSERTION, c.resp_ins, 8);
        // The interrupt fires once per arming; later batches still write responses but raise
        // nothing until the status register is written.
        raise = c.armed;
        c.armed = false;
        if (raise) interrupts_++;
    }
    // Raised after mu_ is released, so a register store made in answer to it can take the lock.
    if (raise) card_.raise_msi();
}

void gen3_legacyq::intr_status_written(unsigned ctl, u64 val)
{
    card_.regs().poke(window(ctl) + LQ_INTR_STATUS, val, 8);
    // Only the exact value 1 arms again, and arming raises no interrupt for responses already
    // written.
    if (val != 1) return;
    std::lock_guard<std::mutex> g(mu_);
    ctl_[ctl].armed = true;
}

gen3_legacyq &gen3_legacyq_attach(gen3_card &card, unsigned controllers)
{
    auto &slot = card.parts().legacyq;
    // The controller count matters only on the first call; later calls return the existing queue
    // whatever they pass.
    if (!slot) {
        slot = std::make_unique<gen3_legacyq>(card, controllers);
        if (card.powered()) slot->power_on();
    }
    return *slot;
}

gen3_legacyq *gen3_legacyq_of(gen3_card &card)
{
    return card.legacyq();
}

} // namespace ncxcard
