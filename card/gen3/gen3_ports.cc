/*
 * Serves the 64-bit ports through which a driver reaches each controller's transfer memory,
 * instruction memory and registers. Each port addresses a pair of slices, and a written value
 * carries both address and data. Storing a DMA descriptor with bit 31 set runs the operation at
 * once in the writer's thread: the instruction memory's contents decide what the control word
 * means, and the result lands in transfer memory and a status register. mu_ guards the controller
 * state; the SRAM's own locks are taken inside it, never the other way round.
 */
#include "card/gen3_ports.h"

#include <algorithm>
#include <cstring>

#include "card/gen3.h"
#include "card/nand_array.h"
#include "hwdef/mc_tables.h"
#include "plat/clock.h"

namespace ncxcard
{
namespace
{
constexpr size_t LOG_MAX = 65536;
constexpr u32 ADDR_XFER = 0x800000;
constexpr u32 ADDR_IMEM = 0x200000;

template <typename T> void log_push(std::vector<T> &v, const T &e)
{
    // A full log drops its older half in one go, so the costly shift happens once per 32768 pushes
    // and the newest entries survive.
    if (v.size() >= LOG_MAX) v.erase(v.begin(), v.begin() + LOG_MAX / 2);
    v.push_back(e);
}

bool is_status_reg(unsigned num)
{
    // Four channel banks each hold four status registers, 16 apart. The modulo test relies on
    // REG_SUBCHAN_STATUS0 being a multiple of 16.
    unsigned k = num % gen3_ports::CHAN_REGS;
    return num < 4 * gen3_ports::CHAN_REGS && k >= gen3_ports::REG_SUBCHAN_STATUS0 &&
           k <= gen3_ports::REG_SUBCHAN_STATUS0 + 48 && k % 16 == 0;
}
} // namespace

// Stands without a card: it owns its SRAM, and with card_ null an erase or read of NAND ends in
// STATUS_ERROR. Clamping to at least one controller keeps the window division valid.
gen3_ports::gen3_ports(regfile &regs, unsigned controllers, unsigned slices)
    : regs_(regs), controllers_(std::clamp(controllers, 1u, MAX_CONTROLLERS)),
      slices_(std::min(slices, SLICES)), window_(regs.size() / controllers_),
      own_sram_(std::make_unique<gen3_sram>(controllers_ * slices_, CHANNELS)),
      sram_(own_sram_.get()), ctl_(controllers_),
      slot_seen_(new std::atomic<int>[(size_t)controllers_ * META_SLICES * CHANNELS]())
{
    install();
}

gen3_ports::gen3_ports(gen3_card &card)
    : regs_(card.regs()), card_(&card),
      controllers_(std::clamp(card.layout().controllers, 1u, MAX_CONTROLLERS)),
      slices_(std::min(card.layout().slices_per_controller, SLICES)),
      window_(regs_.size() / controllers_), sram_(&card.sram()), ctl_(controllers_),
      slot_seen_(new std::atomic<int>[(size_t)controllers_ * META_SLICES * CHANNELS]())
{
    for (unsigned c = 0; c < controllers_; c++)
        ctl_[c].row_width = card.layout().row_width;
    install();
}

void gen3_ports::install()
{
    for (unsigned c = 0; c < controllers_; c++) {
        for (unsigned n = 0; n < META_SLICES; n++) {
            u64 base = window(c) + PORT_STRIDE * n;
            // The register keeps the last word stored, in the controller:
            // it survives driver reloads, not a power cycle.
            regs_.on(
                base + DIRECT_WRITE, 8,
                [this, c, n](u64, unsigned) {
                    std::lock_guard<std::mutex> lk(mu_);
                    return ctl_[c].meta[n].latch;
                },
                [this, c, n](u64, u64 val, unsigned) { direct_write(c, n, val); });
            // Reading has a side input: the driver first stores the address in DIRECT_READ_ADDR,
            // an ordinary register that direct_read() peeks.
            regs_.on(
                base + DIRECT_READ_DATA, 8,
                [this, c, n](u64, unsigned) { return direct_read(c, n); }, nullptr);
        }
    }
}

gen3_ports::~gen3_ports()
{
    for (unsigned c = 0; c < controllers_; c++) {
        for (unsigned n = 0; n < META_SLICES; n++) {
            u64 base = window(c) + PORT_STRIDE * n;
            regs_.on(base + DIRECT_WRITE, 8, nullptr, nullptr);
            regs_.on(base + DIRECT_READ_DATA, 8, nullptr, nullptr);
        }
    }
}

// Clears registers, latches, instruction memory and cached slots. Injected faults, canned DMA
// answers, row widths and both logs stay, so a test's setup outlives a power cycle.
void gen3_ports::power_on()
{
    std::lock_guard<std::mutex> lk(mu_);
    for (ctl_state &c : ctl_) {
        memset(c.regs, 0, sizeof(c.regs));
        for (meta_state &m : c.meta) {
            bool fault = m.imem_fault;
            m = meta_state{};
            m.imem_fault = fault;
        }
    }
    for (size_t i = 0; i < (size_t)controllers_ * META_SLICES * CHANNELS; i++)
        slot_seen_[i].store(0, std::memory_order_release);
    // A card clears its own SRAM before its parts power on; only the private one is left to do
    // here.
    if (own_sram_) own_sram_->clear();
}

// Finds a word in the SRAM, whose slices are numbered across controllers: with 6 slices each,
// controller 1 slice 2 is index 8. Gives null for an absent slice, a word past the end or an empty
// area; xfer_get() then reads 0 and xfer_put() drops the write.
u8 *gen3_ports::xfer_at(unsigned ctl, unsigned slice, unsigned channel, unsigned word) const
{
    if (!slice_present(slice) || (u64)word * 4 + 4 > gen3_sram::bytes) return nullptr;
    std::span<u8> area = sram_->at(ctl * slices_ + slice, channel);
    return area.empty() ? nullptr : area.data() + 4 * (size_t)word;
}

u32 gen3_ports::xfer_get(unsigned ctl, unsigned slice, unsigned channel, unsigned word) const
{
    u8 *p = xfer_at(ctl, slice, channel, word);
    if (!p) return 0;
    std::lock_guard<std::mutex> g(sram_->lock(ctl * slices_ + slice, channel));
    u32 w;
    memcpy(&w, p, 4);
    return w;
}

void gen3_ports::xfer_put(unsigned ctl, unsigned slice, unsigned channel, unsigned word, u32 v)
{
    u8 *p = xfer_at(ctl, slice, channel, word);
    if (!p) return;
    std::lock_guard<std::mutex> g(sram_->lock(ctl * slices_ + slice, channel));
    memcpy(p, &v, 4);
}

void gen3_ports::direct_write(unsigned ctl, unsigned meta, u64 val)
{
    // The low half is the address and the high half the data.
    u32 addr = (u32)val, data = (u32)(val >> 32);
    std::lock_guard<std::mutex> lk(mu_);
    ctl_state &c = ctl_[ctl];
    c.meta[meta].latch = val;
    // Port 3 serves slices 6 and 7; a write goes to both.
    const unsigned pair[2] = {2 * meta, 2 * meta + 1};
    // This test must precede the one for instruction memory, because the channel field here covers
    // bits 21 and 22. Address 0xA00000 has both flag bits set and means channel 1 of transfer
    // memory.
    if (addr & ADDR_XFER) {
        unsigned word = (addr >> 6) & (XFER_WORDS - 1), ch = (addr >> 21) & 3;
        for (unsigned s : pair)
            xfer_put(ctl, s, ch, word, data);
        return;
    }
    if (addr & ADDR_IMEM) {
        unsigned word = (addr >> 6) & (IMEM_WORDS - 1), ch = (addr >> 14) & 3;
        c.meta[meta].imem[ch][word] = data;
        // Any stored word may change which image the memory matches, so both caches are dropped:
        // the one under mu_ and the atomic that imem_slot() reads without it.
        c.meta[meta].slot_known[ch] = false;
        slot_seen(ctl, meta, ch).store(0, std::memory_order_release);
        return;
    }
    unsigned num = (addr >> 6) & (REGS - 1);
    log_push(c.writes, {meta, addr, data});
    for (unsigned s : pair) {
        // Status bits are cleared by writing ones: 3 in the register and 1 written leaves 2. Other
        // registers simply take the data.
        if (is_status_reg(num))
            c.regs[s][num] &= ~data;
        else
            c.regs[s][num] = data;
    }
    // The descriptor is the trigger, so the driver must have stored the control word before it.
    // Without bit 31 the value is only kept.
    if (num < CHANNELS * CHAN_REGS && num % CHAN_REGS == REG_DMA_DESCRIPTOR && (data >> 31))
        run_dma(ctl, meta, num / CHAN_REGS, data);
}

u64 gen3_ports::direct_read(unsigned ctl, unsigned meta)
{
    u64 base = window(ctl) + PORT_STRIDE * meta;
    u32 addr = (u32)regs_.peek(base + DIRECT_READ_ADDR, 8);
    std::lock_guard<std::mutex> lk(mu_);
    ctl_state &c = ctl_[ctl];
    // The even slice fills the low half of the result and the odd slice the high half.
    unsigned a = 2 * meta, b = 2 * meta + 1;
    if (addr & ADDR_XFER) {
        unsigned word = (addr >> 6) & (XFER_WORDS - 1), ch = (addr >> 21) & 3;
        return xfer_get(ctl, a, ch, word) | ((u64)xfer_get(ctl, b, ch, word) << 32);
    }
    if (addr & ADDR_IMEM) {
        unsigned word = (addr >> 6) & (IMEM_WORDS - 1), ch = (addr >> 14) & 3;
        u32 w = c.meta[meta].imem[ch][word];
        // The injected fault flips bit 0 of the readback only; the stored word, and so the slot
        // match, stays right.
        if (c.meta[meta].imem_fault) w ^= 1;
        // The pair shares one instruction memory, so both halves show the same word.
        return w | ((u64)w << 32);
    }
    unsigned num = (addr >> 6) & (REGS - 1);
    return c.regs[a][num] | ((u64)c.regs[b][num] << 32);
}

// Turns the control word's offset into an instruction. The loaded image's remap table sits in the
// next slot and holds 8-byte entries: instruction first, then a word whose low byte is the offset.
// Gives -1 if the memory matches no image or the table lacks the offset. The caller holds mu_.
int gen3_ports::decode_instr(ctl_state &c, unsigned meta, unsigned channel, u32 offset)
{
    meta_state &m = c.meta[meta];
    if (find_slot(m, channel) < 0) return -1;
    const u8 *remap = ncx_hw::mc_imem_images[m.slot[channel] + 1];
    for (s32 k = 0; k < ncx_hw::mc_count(remap); k++) {
        const u8 *e = remap + UCODE_HDR_LEN + 8 * k;
        if ((ncx_hw::mc_le32(e + 4) & 0xFF) == offset) return (int)ncx_hw::mc_le32(e);
    }
    return -1;
}

// Compares the whole instruction memory with each image that is not a remap table; the first full
// match wins. A miss is cached as -1 too, so the comparison is repeated only after another
// instruction memory write or a power-on.
int gen3_ports::find_slot(meta_state &m, unsigned channel)
{
    if (!m.slot_known[channel]) {
        m.slot[channel] = -1;
        for (int s = 0; s < IMEM_UCODE_SLOTS; s++) {
            if (ncx_hw::mc_slot_is_remap(s)) continue;
            const u8 *img = ncx_hw::mc_imem_images[s];
            bool same = true;
            for (unsigned w = 0; w < IMEM_WORDS && same; w++)
                same = ncx_hw::mc_imem_word(img, (int)w) == m.imem[channel][w];
            if (same) {
                m.slot[channel] = s;
                break;
            }
        }
        m.slot_known[channel] = true;
    }
    return m.slot[channel];
}

// Runs with mu_ held, called from direct_write(). Each slice of the pair gets its own outcome, but
// control and instruction are taken once, from the even slice.
void gen3_ports::run_dma(unsigned ctl, unsigned meta, unsigned channel, u32 descriptor)
{
    ctl_state &c = ctl_[ctl];
    unsigned a = 2 * meta;
    u32 control = c.regs[a][REG_DMA_CONTROL + CHAN_REGS * channel];
    int instr = decode_instr(c, meta, channel, (control >> 16) & 0xFF);
    u32 row = descriptor & 0x3FFFFFFF;
    // The top two bits of the row address select the subchannel. With a row width of 10 the shift
    // is 8, so row 0x2C5 means subchannel 2 and unit 0xC5.
    unsigned shift = c.row_width >= 2 ? c.row_width - 2 : 0;
    unsigned sub = shift < 30 ? (row >> shift) & 3 : 0;
    // Logged before faults are looked at, so operations that fail or get no answer appear as well,
    // with instr -1 if it could not be decoded.
    log_push(c.ops, {meta, channel, sub, instr, control, descriptor});
    unsigned status_reg = REG_SUBCHAN_STATUS0 + 16 * sub + CHAN_REGS * channel;
    for (unsigned s : {a, a + 1}) {
        // A silent slice leaves its status register as it was, which a polling driver sees as no
        // completion.
        if (!slice_present(s) || c.fault[s] == slice_fault::no_answer) continue;
        if (c.fault[s] == slice_fault::error || instr < 0) {
            c.regs[s][status_reg] = STATUS_ERROR;
            continue;
        }
        if (instr == ncx_hw::MC_INSTR_ERASE || instr == ncx_hw::MC_INSTR_READ) {
            u32 low = shift < 32 ? row & (u32)((1ull << shift) - 1) : row;
            c.regs[s][status_reg] = run_nand(ctl, s, channel, sub, instr, low);
            continue;
        }
        // Other instructions answer with bytes set by set_dma_data(). Without any, transfer memory
        // is left alone and the status still says success.
        auto it = c.dma_data.find(data_key(instr, s, channel, sub));
        if (it != c.dma_data.end()) {
            // A dead die sends nothing: the buffer reads zeroes where its
            // answer would be (no maker code, a die id that is not its own
            // complement).
            const bool gone = target_dead(ctl, s, channel, sub);
            const std::vector<u8> &d = it->second;
            for (size_t i = 0; i < d.size() && i / 4 < XFER_WORDS; i += 4) {
                u32 w = 0;
                // Bytes pack little-endian; a last word that is only partly covered is filled up
                // with zeroes.
                for (size_t k = 0; k < 4 && i + k < d.size() && !gone; k++)
                    w |= (u32)d[i + k] << (8 * k);
                xfer_put(ctl, s, channel, (unsigned)(i / 4), w);
            }
        }
        c.regs[s][status_reg] = STATUS_SUCCESS;
    }
}

bool gen3_ports::target_dead(unsigned ctl, unsigned slice, unsigned channel, unsigned sub) const
{
    nand_array *nand = card_ ? card_->nand() : nullptr;
    if (!nand) return false;
    const gen3_layout &l = card_->layout();
    const unsigned card_slice = ctl * slices_ + slice;
    // A target outside the card's layout counts as alive, since no die index can be formed for it.
    if (card_slice >= l.slices || channel >= l.channels || sub >= l.subchannels) return false;
    return nand->die_dead(l.die(card_slice, channel, sub));
}

// An erase or a read of the target's NAND: the status it leaves (0: none).
u32 gen3_ports::run_nand(unsigned ctl, unsigned slice, unsigned channel, unsigned sub, int instr,
                         u32 unit)
{
    nand_array *nand = card_ ? card_->nand() : nullptr;
    if (!nand) return STATUS_ERROR; // nothing behind the port to act on
    const gen3_layout &l = card_->layout();
    const unsigned card_slice = ctl * slices_ + slice;
    // The address counts 512-byte units: with 8192-byte pages, unit 40 is byte 20480 and falls in
    // page 2 of block 0.
    const u64 byte = (u64)unit * 512;
    if (!l.page_bytes || !l.block_bytes || byte >= l.die_bytes || card_slice >= l.slices ||
        sub >= l.subchannels)
        return STATUS_ERROR;
    const u32 die = l.die(card_slice, channel, sub);
    const u32 block = (u32)(byte / l.block_bytes);
    const u32 page = (u32)(byte % l.block_bytes / l.page_bytes);
    nand_done d;
    if (instr == ncx_hw::MC_INSTR_ERASE) {
        d = nand->erase(die, block, 1, plat::clock_now_ns());
    } else {
        std::vector<u8> buf(l.nand.page_bytes());
        d = nand->read(die, block, 1, page, buf, plat::clock_now_ns());
        std::span<u8> area = sram_->at(card_slice, channel);
        // A read that fails leaves the SRAM untouched. An erased page counts as data and is copied
        // like the others.
        if (!area.empty() && (d.result == nand_result::ok || d.result == nand_result::corrected ||
                              d.result == nand_result::erased)) {
            std::lock_guard<std::mutex> g(sram_->lock(card_slice, channel));
            memcpy(area.data(), buf.data(), std::min(area.size(), buf.size()));
        }
    }
    switch (d.result) {
    case nand_result::ok:
    case nand_result::corrected:
    case nand_result::erased:
        return STATUS_SUCCESS;
    case nand_result::timeout:
    case nand_result::hang:
    case nand_result::dead:
        // Zero overwrites the status register, so the driver's poll runs into its own timeout.
        return 0; // the die never answers
    default:
        return STATUS_ERROR;
    }
}

u32 gen3_ports::reg(unsigned ctl, unsigned slice, unsigned num) const
{
    std::lock_guard<std::mutex> lk(mu_);
    // An unknown controller throws from at(), whereas slice and register numbers wrap.
    return ctl_.at(ctl).regs[slice % SLICES][num % REGS];
}

void gen3_ports::set_reg(unsigned ctl, unsigned slice, unsigned num, u32 val)
{
    std::lock_guard<std::mutex> lk(mu_);
    ctl_.at(ctl).regs[slice % SLICES][num % REGS] = val;
}

u32 gen3_ports::subchan_status(unsigned ctl, unsigned slice, unsigned channel, unsigned sub) const
{
    return reg(ctl, slice,
               REG_SUBCHAN_STATUS0 + 16 * (sub % SUBCHANNELS) + CHAN_REGS * (channel % CHANNELS));
}

u32 gen3_ports::imem(unsigned ctl, unsigned meta, unsigned channel, unsigned word) const
{
    std::lock_guard<std::mutex> lk(mu_);
    return ctl_.at(ctl).meta[meta % META_SLICES].imem[channel % CHANNELS][word % IMEM_WORDS];
}

// Answers from the atomic when it can, without mu_. The atomic holds slot + 2, leaving 0 for
// unknown: no match (-1) is stored as 1 and slot 0 as 2.
int gen3_ports::imem_slot(unsigned ctl, unsigned meta, unsigned channel) const
{
    meta %= META_SLICES;
    channel %= CHANNELS;
    // The atomics have no bounds check of their own; a bad controller falls through to at() below,
    // which throws.
    if (ctl < controllers_)
        if (const int v = slot_seen(ctl, meta, channel).load(std::memory_order_acquire))
            return v - 2;
    std::lock_guard<std::mutex> lk(mu_);
    // Finding the slot fills the cache; it changes nothing a driver can see.
    auto &self = const_cast<gen3_ports &>(*this);
    ctl_state &c = self.ctl_.at(ctl);
    const int slot = find_slot(c.meta[meta], channel);
    // Stored while mu_ is held, so it cannot overwrite the reset that direct_write() makes for a
    // later change.
    slot_seen(ctl, meta, channel).store(slot + 2, std::memory_order_release);
    return slot;
}

void gen3_ports::set_imem_readback_fault(unsigned ctl, unsigned meta, bool on)
{
    std::lock_guard<std::mutex> lk(mu_);
    ctl_.at(ctl).meta[meta % META_SLICES].imem_fault = on;
}

u32 gen3_ports::xfer(unsigned ctl, unsigned slice, unsigned channel, unsigned word) const
{
    // Takes only the SRAM's lock, not mu_, and reads 0 for a controller that does not exist.
    return ctl < controllers_ ? xfer_get(ctl, slice, channel, word) : 0;
}

void gen3_ports::set_row_width(unsigned ctl, unsigned width)
{
    std::lock_guard<std::mutex> lk(mu_);
    ctl_.at(ctl).row_width = width;
}

void gen3_ports::set_dma_data(unsigned ctl, int instr, unsigned slice, unsigned channel,
                              unsigned sub, std::vector<u8> bytes)
{
    std::lock_guard<std::mutex> lk(mu_);
    // Replaces earlier bytes for the same target and instruction.
    ctl_.at(ctl).dma_data[data_key(instr, slice, channel, sub)] = std::move(bytes);
}

void gen3_ports::set_slice_fault(unsigned ctl, unsigned slice, slice_fault f)
{
    std::lock_guard<std::mutex> lk(mu_);
    ctl_.at(ctl).fault[slice % SLICES] = f;
}

std::vector<gen3_ports::dma_op> gen3_ports::dma_ops(unsigned ctl) const
{
    std::lock_guard<std::mutex> lk(mu_);
    return ctl_.at(ctl).ops;
}

std::vector<gen3_ports::reg_write> gen3_ports::reg_writes(unsigned ctl) const
{
    std::lock_guard<std::mutex> lk(mu_);
    return ctl_.at(ctl).writes;
}

void gen3_ports::clear_logs()
{
    std::lock_guard<std::mutex> lk(mu_);
    for (ctl_state &c : ctl_) {
        c.ops.clear();
        c.writes.clear();
    }
}

} // namespace ncxcard
