// The third-generation card's NOR flash behind its three NOR registers of
// BAR 0: address/command (0x80), data (0x88) and status (0x98).
//
// Address register, written: bits 27-31 the command, bits 0-26 a word
// address (byte address / 2):
//   0x00000000 | w   read the word; its value appears in data bits 16-31
//   0x28000000 | w   program one word: the next data write gives it (bits 0-15)
//   0x30000000 | w   program the write buffer's words from w on
//   0x40000000 | w   erase the block that holds w
//   0x60000000 | w   unlock the block that holds w
// Data register, written (no single-word program pending): loads the write
// buffer, bits 16-25 the position (0 to 1023), bits 0-15 the word. A program
// command writes positions 0 to the highest loaded one (positions never
// loaded leave their word as it is) and empties the buffer.
// Status register: bit 31 busy; bits 16-23 0x80 after a refused program or
// erase (or an unknown command), 0 otherwise. A dead chip reads all ones in
// all three registers. While the chip is busy it takes no command: one
// written then is refused (status 0x80) and changes nothing, and the busy
// time of the operation in progress goes on.
#pragma once

#include <array>
#include <atomic>
#include <mutex>

#include "card/card_part.h"
#include "card/gen3.h"
#include "card/nor_flash.h"

namespace ncxcard
{

#define GEN3_NOR_ADDR_REG 0x80
#define GEN3_NOR_DATA_REG 0x88
#define GEN3_NOR_STATUS_REG 0x98

class gen3_nor_regs : public card_part
{
  public:
    // Serves the registers of `card` with a chip kept in its image.
    explicit gen3_nor_regs(gen3_card &card);
    ~gen3_nor_regs() override;
    gen3_nor_regs(const gen3_nor_regs &) = delete;
    gen3_nor_regs &operator=(const gen3_nor_regs &) = delete;

    nor_flash &flash() { return flash_; }
    // Data-register loads into the write buffer since the card was made.
    u64 data_loads();

    // Power-on: the chip's protection and busy state, the registers and the
    // write buffer start afresh.
    void power_on() override;

  private:
    u64 read(u64 off);
    void write(u64 off, u32 val);
    void done(bool ok);
    void command(u32 val);
    void data(u32 val);

    gen3_card &card_;
    nor_flash flash_;
    std::mutex mu_; // writes of the registers
    std::atomic<u32> addr_{0}, data_{0}, status_{0};
    bool word_pending_ = false;
    u64 word_addr_ = 0;
    std::array<u16, 1024> buffer_;
    size_t loaded_ = 0;
    u64 loads_ = 0;
};

// Puts a NOR flash (kept in the card's image) behind the card's registers.
// A second call returns the flash already there. The card keeps it.
nor_flash &gen3_nor_attach(gen3_card &card);
// The card's NOR flash, or null when none was attached.
nor_flash *gen3_nor(gen3_card &card);
// Data-register loads into the write buffer since attach.
u64 gen3_nor_data_loads(gen3_card &card);

} // namespace ncxcard
