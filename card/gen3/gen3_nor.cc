// The gen3 controller's NOR registers in front of the NOR flash model.
#include "card/gen3_nor.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>

namespace ncxcard
{
namespace
{
constexpr u32 cmd_read = 0x00;
constexpr u32 cmd_word_program = 0x05; // 0x28000000
constexpr u32 cmd_program = 0x06;      // 0x30000000
constexpr u32 cmd_erase = 0x08;        // 0x40000000
constexpr u32 cmd_unlock = 0x0c;       // 0x60000000
constexpr u32 status_failed = 0x80;
constexpr u32 busy_bit = 0x80000000u;
constexpr size_t buffer_words = 1024;

class nor_port
{
  public:
    explicit nor_port(image &img) : flash_(img) {}

    nor_flash &flash() { return flash_; }
    u64 data_loads()
    {
        std::lock_guard<std::mutex> g(mu_);
        return loads_;
    }

    u64 read(u64 off)
    {
        if (flash_.dead()) return 0xffffffffu;
        std::lock_guard<std::mutex> g(mu_);
        switch (off) {
        case GEN3_NOR_ADDR_REG:
            return addr_;
        case GEN3_NOR_DATA_REG:
            return data_;
        default:
            return (flash_.busy() ? busy_bit : 0) | status_ << 16;
        }
    }

    void write(u64 off, u32 val)
    {
        if (flash_.dead()) return;
        std::lock_guard<std::mutex> g(mu_);
        if (off == GEN3_NOR_ADDR_REG)
            command(val);
        else if (off == GEN3_NOR_DATA_REG)
            data(val);
    }

  private:
    void done(bool ok) { status_ = ok ? 0 : status_failed; }

    void command(u32 val)
    {
        addr_ = val;
        u64 byte = (u64)(val & 0x7ffffff) * 2;
        word_pending_ = false;
        switch (val >> 27) {
        case cmd_read: {
            u16 w;
            done(flash_.read_word(byte, &w));
            data_ = (u32)w << 16;
            break;
        }
        case cmd_word_program:
            word_pending_ = true;
            word_addr_ = byte;
            break;
        case cmd_program:
            done(loaded_ == 0 || flash_.program(byte, buffer_.data(), loaded_));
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

    void data(u32 val)
    {
        if (word_pending_) {
            word_pending_ = false;
            u16 w = (u16)val;
            done(flash_.program(word_addr_, &w, 1));
            return;
        }
        size_t pos = (val >> 16) & (buffer_words - 1);
        buffer_[pos] = (u16)val;
        if (pos + 1 > loaded_) loaded_ = pos + 1;
        loads_++;
    }

    nor_flash flash_;
    std::mutex mu_;
    u32 addr_ = 0, data_ = 0, status_ = 0;
    bool word_pending_ = false;
    u64 word_addr_ = 0;
    std::array<u16, buffer_words> buffer_ = filled();
    size_t loaded_ = 0;
    u64 loads_ = 0;

    static std::array<u16, buffer_words> filled()
    {
        std::array<u16, buffer_words> a;
        a.fill(0xffff);
        return a;
    }
};

// The register file's handlers own the port, so it lives as long as the
// card; this finds it again from the card.
std::mutex ports_mu;
std::map<const gen3_card *, std::weak_ptr<nor_port>> ports;

std::shared_ptr<nor_port> find(const gen3_card &card)
{
    std::lock_guard<std::mutex> g(ports_mu);
    auto it = ports.find(&card);
    if (it == ports.end()) return nullptr;
    auto p = it->second.lock();
    if (!p) ports.erase(it);
    return p;
}
} // namespace

nor_flash &gen3_nor_attach(gen3_card &card)
{
    if (auto p = find(card)) return p->flash();
    auto port = std::make_shared<nor_port>(card.img());
    for (u64 off : {GEN3_NOR_ADDR_REG, GEN3_NOR_DATA_REG, GEN3_NOR_STATUS_REG})
        card.regs().on(
            off, 4, [port](u64 o, unsigned) { return port->read(o); },
            [port](u64 o, u64 v, unsigned) { port->write(o, (u32)v); });
    std::lock_guard<std::mutex> g(ports_mu);
    ports[&card] = port;
    return port->flash();
}

nor_flash *gen3_nor(gen3_card &card)
{
    auto p = find(card);
    return p ? &p->flash() : nullptr;
}

u64 gen3_nor_data_loads(gen3_card &card)
{
    auto p = find(card);
    return p ? p->data_loads() : 0;
}

} // namespace ncxcard
