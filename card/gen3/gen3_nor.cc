// The gen3 controller's NOR registers in front of the NOR flash model.
#include "card/gen3_nor.h"

namespace ncxcard
{
namespace
{
constexpr u32 cmd_read = 0x00;
constexpr u32 cmd_word_program = 0x05; // 0x28000000
constexpr u32 cmd_program = 0x06;      // 0x30000000
constexpr u32 cmd_erase = 0x08;        // 0x40000000
constexpr u32 cmd_unlock = 0x0c;       // 0x60000000
// Once read() shifts the status up by 16, this bit appears as 0x00800000.
constexpr u32 status_failed = 0x80;
constexpr u32 busy_bit = 0x80000000u;
constexpr size_t buffer_words = 1024;
} // namespace

gen3_nor_regs::gen3_nor_regs(gen3_card &card) : card_(card), flash_(card.img())
{
    buffer_.fill(0xffff);
    for (u64 off : {GEN3_NOR_ADDR_REG, GEN3_NOR_DATA_REG, GEN3_NOR_STATUS_REG})
        card.regs().on(
            off, 4, [this](u64 o, unsigned) { return read(o); },
            [this](u64 o, u64 v, unsigned) { write(o, (u32)v); });
}

gen3_nor_regs::~gen3_nor_regs()
{
    // The handlers capture this, so they must be gone before the object is.
    for (u64 off : {GEN3_NOR_ADDR_REG, GEN3_NOR_DATA_REG, GEN3_NOR_STATUS_REG})
        card_.regs().on(off, 4, nullptr, nullptr);
}

void gen3_nor_regs::power_on()
{
    flash_.power_cycle();
    std::lock_guard<std::mutex> g(mu_);
    addr_ = data_ = status_ = 0;
    word_pending_ = false;
    buffer_.fill(0xffff);
    loaded_ = 0;
}

u64 gen3_nor_regs::data_loads()
{
    std::lock_guard<std::mutex> g(mu_);
    return loads_;
}

// Reads take no lock: the driver polls the status register for every word.
u64 gen3_nor_regs::read(u64 off)
{
    // A dead chip reads as all ones on each of the three registers, and write() drops whatever it
    // is sent.
    if (flash_.dead()) return 0xffffffffu;
    switch (off) {
    case GEN3_NOR_ADDR_REG:
        return addr_.load(std::memory_order_acquire);
    case GEN3_NOR_DATA_REG:
        return data_.load(std::memory_order_acquire);
    default:
        // The busy bit is asked of the flash at each poll, while the low part is the outcome
        // stored by the last finished command.
        return (flash_.busy() ? busy_bit : 0) | status_.load(std::memory_order_acquire) << 16;
    }
}

void gen3_nor_regs::write(u64 off, u32 val)
{
    if (flash_.dead()) return;
    std::lock_guard<std::mutex> g(mu_);
    if (off == GEN3_NOR_ADDR_REG)
        command(val);
    else if (off == GEN3_NOR_DATA_REG)
        data(val);
}

void gen3_nor_regs::done(bool ok)
{
    status_.store(ok ? 0 : status_failed, std::memory_order_release);
}

void gen3_nor_regs::command(u32 val)
{
    addr_.store(val, std::memory_order_release);
    // A busy chip refuses the operation (nor_flash), the status says so.
    u64 byte = (u64)(val & 0x7ffffff) * 2;
    // A new command cancels a word program that still waits for its data.
    word_pending_ = false;
    // The top five bits select the operation and the low 27 give a 16-bit word address: 0x30000010
    // is operation 6 at byte 0x20.
    switch (val >> 27) {
    case cmd_read: {
        u16 w;
        done(flash_.read_word(byte, &w));
        data_.store((u32)w << 16, std::memory_order_release);
        break;
    }
    case cmd_word_program:
        // Nothing is programmed yet and the status keeps its old value; the next data register
        // write supplies the word.
        word_pending_ = true;
        word_addr_ = byte;
        break;
    case cmd_program:
        // Programming with nothing loaded succeeds without touching the flash.
        done(loaded_ == 0 || flash_.program(byte, buffer_.data(), loaded_));
        // The buffer is emptied after a failed program too, so a retry has to load its words
        // again.
        buffer_.fill(0xffff);
        loaded_ = 0;
        break;
    case cmd_erase:
        done(flash_.erase(byte));
        break;
    case cmd_unlock:
        done(flash_.unlock(byte));
        break;
    default:
        done(false);
    }
}

void gen3_nor_regs::data(u32 val)
{
    if (word_pending_) {
        word_pending_ = false;
        u16 w = (u16)val;
        done(flash_.program(word_addr_, &w, 1));
        return;
    }
    // The upper half is the buffer position, the lower half the word: 0x0003abcd puts 0xabcd at
    // position 3. Positions wrap at 1024.
    size_t pos = (val >> 16) & (buffer_words - 1);
    buffer_[pos] = (u16)val;
    // This is the highest position plus one, not a count of loads. Skipped positions stay 0xffff,
    // which leaves NOR bits unchanged when programmed.
    if (pos + 1 > loaded_) loaded_ = pos + 1;
    loads_++;
}

nor_flash &gen3_nor_attach(gen3_card &card)
{
    auto &slot = card.parts().nor;
    if (!slot) {
        slot = std::make_unique<gen3_nor_regs>(card);
        // A card that is already powered has had its power-on, so a part attached late runs its
        // own.
        if (card.powered()) slot->power_on();
    }
    return slot->flash();
}

nor_flash *gen3_nor(gen3_card &card)
{
    return card.nor();
}

u64 gen3_nor_data_loads(gen3_card &card)
{
    return card.nor_regs() ? card.nor_regs()->data_loads() : 0;
}

} // namespace ncxcard
