// The second-generation card's NOR registers.
#include "card/gen2_nor.h"

#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/nor_layout.h"

namespace ncxcard
{
using namespace ncx_hw::gw2;

namespace
{
// Each pair is where a region starts and the size of its sectors, up to the next region. On the
// older card the second chip starts at 0x800000 and repeats the first one's layout, with eight
// 0x2000 sectors at the top.
std::vector<nor_sector_region> sectors(bool newer)
{
    if (newer) return {{0, 0x8000}, {0x20000, 0x20000}};
    return {{0, 0x10000}, {0x7f0000, 0x2000}, {0x800000, 0x10000}, {0xff0000, 0x2000}};
}
} // namespace

gen2_nor_regs::gen2_nor_regs(image &img, bool newer)
    : newer_(newer), flash_(img, newer ? NOR2_SIZE : 2 * NOR1_CHIP_SIZE, sectors(newer))
{
    buf_.fill(0xFFFF);
}

// The older card's two chips lie one after the other in a single flash image; the newer card has
// one, so chip is ignored there.
u64 gen2_nor_regs::flat(bool newer, unsigned chip, u64 off)
{
    return newer ? off : chip * NOR1_CHIP_SIZE + off;
}

void gen2_nor_regs::power_on()
{
    std::lock_guard<std::mutex> g(mu_);
    flash_.power_cycle();
    ar_ = da_ = st_ = 0;
    ar_written_ = false;
    chip_ = 0;
    buf_.fill(0xFFFF);
    loaded_ = 0;
}

// Takes no lock, so a poll does not wait for a command running in write_ar. The older card reads 0
// until its first command after power-on, so done never shows for a command that was not given.
u32 gen2_nor_regs::read_ar()
{
    if (flash_.dead()) return 0xFFFFFFFF;
    if (newer_) return ar_.load(std::memory_order_acquire);
    // Done once the chip is no longer busy with what the command started.
    if (!ar_written_.load(std::memory_order_acquire)) return 0;
    return ar_.load(std::memory_order_acquire) | (flash_.busy() ? 0 : NOR1_DONE);
}

u32 gen2_nor_regs::read_da()
{
    if (flash_.dead()) return 0xFFFFFFFF;
    return da_.load(std::memory_order_acquire);
}

u32 gen2_nor_regs::status_bits()
{
    if (flash_.dead()) return 0xFFFFFFFF;
    return (flash_.busy() ? FLST_BUSY : 0) |
           (st_.load(std::memory_order_acquire) << FLST_FLASH_SHIFT);
}

void gen2_nor_regs::select_chip(unsigned chip)
{
    std::lock_guard<std::mutex> g(mu_);
    chip_ = chip & 1;
}

// On the newer card v carries both the buffer position and, in its low 16 bits, the data.
void gen2_nor_regs::write_da(u32 v)
{
    std::lock_guard<std::mutex> g(mu_);
    if (!newer_) {
        da_ = v & 0xFFFF; // the word the next program takes
        return;
    }
    size_t i = (v >> NOR2_BUF_SHIFT) & NOR2_BUF_MASK;
    buf_[i] = (u16)v;
    // The highest position written plus one, not a count: loading only position 5 makes it 6, with
    // 0 to 4 still 0xFFFF.
    if (i + 1 > loaded_) loaded_ = i + 1;
}

void gen2_nor_regs::write_ar(u32 v)
{
    std::lock_guard<std::mutex> g(mu_);
    if (newer_)
        command2(v);
    else
        command1(v);
    // Published once the command has run: a reader sees the address before
    // it or the address with its outcome, as when the lock covered reads.
    ar_.store(v, std::memory_order_release);
    ar_written_.store(true, std::memory_order_release);
}

// Runs under mu_, taken by write_ar. Each command leaves its outcome in st_, and an unknown one
// counts as failed.
void gen2_nor_regs::command2(u32 v)
{
    u64 addr = v & NOR2_ADDR_MASK;
    u32 cmd = v & NOR2_CMD_MASK;
    bool ok = true, locked = false;
    if (cmd == NOR2_READ) {
        u16 w = 0xFFFF;
        ok = flash_.read_word(addr & ~1ull, &w);
        da_.store((u32)w << NOR2_READ_SHIFT, std::memory_order_release);
    } else if (cmd == NOR2_PROGRAM) {
        // 512 words are 1024 bytes, less than the smallest sector (0x8000), so a run touches at
        // most two sectors and checking its first and last word covers both. Three words at 0x100
        // end at 0x104.
        locked = !flash_.unlocked(addr) || (loaded_ && !flash_.unlocked(addr + 2 * (loaded_ - 1)));
        std::array<u16, 512> words;
        // Positions never loaded keep what the flash holds: all ones AND.
        for (size_t i = 0; i < loaded_; i++)
            words[i] = buf_[i];
        ok = !locked && flash_.program(addr & ~1ull, words.data(), loaded_);
        // Emptied after a refused program too, so the host loads its data again before a retry.
        buf_.fill(0xFFFF);
        loaded_ = 0;
    } else if (cmd == NOR2_ERASE) {
        locked = !flash_.unlocked(addr);
        ok = !locked && flash_.erase(addr);
    } else if (cmd == NOR2_LOCK) {
        ok = flash_.lock(addr);
    } else if (cmd == NOR2_UNLOCK) {
        ok = flash_.unlock(addr);
    } else {
        ok = false;
    }
    st_.store(ok       ? FLASH_STATUS_OK
              : locked ? FLASH_STATUS_LOCKED
                       : FLASH_STATUS_FAILED,
              std::memory_order_release);
}

// Addresses count 16-bit words, so they are doubled to bytes; the modulo wraps them within the
// selected chip, never into the other. Outcomes are not kept in st_: the host sees only the done
// bit in read_ar.
void gen2_nor_regs::command1(u32 v)
{
    u32 cmd = v >> NOR1_CMD_SHIFT;
    u64 word = v & NOR1_ADDR_MASK;
    if (cmd == NOR1_READ) {
        u16 w = 0xFFFF;
        flash_.read_word(flat(false, chip_, (2 * word) % NOR1_CHIP_SIZE), &w);
        da_ = w;
    } else if (cmd == NOR1_PROGRAM) {
        u64 a = flat(false, chip_, (2 * word) % NOR1_CHIP_SIZE);
        // Reads leave their result in da_ as well, so the host writes the data register after a
        // read and before the program command.
        u16 w = (u16)da_;
        flash_.unlock(a);
        flash_.program(a, &w, 1);
    } else if (cmd == NOR1_ERASE) {
        u64 a = flat(false, chip_, (2 * (word & NOR1_ERASE_MASK)) % NOR1_CHIP_SIZE);
        // This command set has no unlock of its own, so program and erase each unlock their sector
        // first.
        flash_.unlock(a);
        flash_.erase(a);
    }
    // Anything else (the grant sequence, the FPGA loader's words) only
    // reads back.
}

} // namespace ncxcard
