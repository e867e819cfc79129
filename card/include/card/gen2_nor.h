// The second-generation card's NOR flash behind the card window's loader
// registers (`flashloaderaddr` AR, `flashloaderdata` DA, `flashloaderstatus`
// ST), in one of two protocols (hwdef/gen2/nor_layout.h):
// - devices 0x40-0x43: one 128 MB address space; AR bits 27-31 the
//   command, bits 0-26 a byte address. Read: the word appears in DA bits
//   16-31. DA writes fill the 512-word program buffer (index in bits 16-24);
//   0x30000000 | start programs positions 0 to the highest loaded. Erase,
//   lock and unlock of the block holding the address. ST bit 31 busy, bits
//   16-23 0x80 when the last operation went well, 0xA2 when a program or
//   erase met a locked block, 0x90 when the chip refused it otherwise.
//   Sectors of 32 KB below 0x20000 ("qformat", "dieid", "serial_info"),
//   128 KB above.
// - device 0x31: two 8 MB chips (flashloadercmd bit 15 selects chip 1);
//   AR bits 24-31 the command (0x52 read, 0x53 program the word DA holds,
//   0x54 erase), bits 0-23 a word address; AR reads back what was written
//   with bit 31 (done). Sectors of 64 KB, 8 KB from 0x7F0000 of each chip.
//   The chip keeps no protection on this protocol.
// A dead chip reads all ones in AR, DA and ST.
#pragma once

#include <array>
#include <atomic>
#include <mutex>

#include "card/card_part.h"
#include "card/nor_flash.h"

namespace ncxcard
{

class gen2_nor_regs : public card_part
{
  public:
    gen2_nor_regs(image &img, bool newer);
    nor_flash &flash() { return flash_; }
    bool newer() const { return newer_; }

    // The registers, as the card window serves them.
    u32 read_ar();
    void write_ar(u32 v);
    u32 read_da();
    void write_da(u32 v);
    // ST's NOR bits (31, 16-23); the card adds its loader bits.
    u32 status_bits();
    void select_chip(unsigned chip); // 0x31

    // Byte address in the flash of a chip's offset (0x31: chip 1 behind
    // chip 0).
    static u64 flat(bool newer, unsigned chip, u64 off);

    void power_on() override;

  private:
    void command2(u32 v);
    void command1(u32 v);

    bool newer_;
    nor_flash flash_;
    // Commands and the program buffer go under mu_. The registers a read
    // returns are atomics written under it, so the driver's status poll and
    // data read of every NOR word take no lock.
    std::mutex mu_;
    std::atomic<u32> ar_{0}, da_{0}, st_{0};
    std::atomic<bool> ar_written_{false};
    unsigned chip_ = 0;
    std::array<u16, 512> buf_{};
    size_t loaded_ = 0;
};

} // namespace ncxcard
