// The third-generation controller's meta-slice ports: per controller window
// and meta-slice three registers (direct write, read address, read data)
// that reach the meta-slice's internal register file, its instruction memory
// (IMEM) and its transfer buffers, and the small DMA engine that runs one
// microcode instruction per channel (identification, die ids, reset, ...)
// and reports it in the subchannel status registers.
//
// Address word of a direct access (low 32 bits of a direct write, or the
// read address): bit 23 set: transfer-buffer word (bits 6-20 the word,
// 21-22 the channel); else bit 21 set: IMEM word (bits 6-13 the word, 14-15
// the channel); else internal register (bits 6-15). A direct write stores
// its high 32 bits into both slices of the meta-slice; a read returns the
// first slice's word in the low half, the second's in the high half. A
// direct-write register reads back the last word stored into it (kept by
// the controller across driver reloads).
//
// Internal registers with a meaning here: 0 + 128c DMA control of channel c
// (instruction offset in bits 16-23), 1 + 128c DMA descriptor (bit 31 and
// the row address in bits 0-29: writing it runs the instruction), 48, 64,
// 80, 96 + 128c status of subchannel 0-3 (writes clear the bits written).
// The instruction is found from its offset through the loaded IMEM program
// and its remap table (hwdef/mc_tables.h).
//
// The transfer buffer of a slice's channel is the controller SRAM of that
// (card-wide slice, channel): words past its 95,040 bytes read zero and are
// not stored. Erase and read instructions act on the card's NAND array
// (the row address below the subchannel is the 512-byte unit in the die,
// see gen3_layout): a read leaves the page (its 528-byte sectors) in the
// transfer buffer from word 0. A card without a NAND array answers them
// with an error. A target whose die is dead in the array answers the
// identification and die-id instructions with zeroes. Registers, IMEM and the direct-write latch are cleared at
// power-on; the answers and faults set by tests stay.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "card/card_part.h"
#include "card/gen3_sram.h"
#include "card/regfile.h"

namespace ncxcard
{

class gen3_card;

class gen3_ports : public card_part
{
  public:
    static constexpr unsigned MAX_CONTROLLERS = 2;
    static constexpr unsigned META_SLICES = 8; // ports per controller
    static constexpr unsigned SLICES = 16;     // two per meta-slice
    static constexpr unsigned CHANNELS = 4;
    static constexpr unsigned SUBCHANNELS = 4;
    static constexpr unsigned REGS = 1024;
    static constexpr unsigned IMEM_WORDS = 256;
    static constexpr unsigned XFER_WORDS = 1u << 15;

    // Controller-window offsets of meta-slice n's ports: + PORT_STRIDE x n.
    static constexpr u64 DIRECT_WRITE = 0x40800;
    static constexpr u64 DIRECT_READ_ADDR = 0x40810;
    static constexpr u64 DIRECT_READ_DATA = 0x40820;
    static constexpr u64 PORT_STRIDE = 0x1000;

    static constexpr unsigned REG_DMA_CONTROL = 0;
    static constexpr unsigned REG_DMA_DESCRIPTOR = 1;
    static constexpr unsigned REG_SUBCHAN_STATUS0 = 48; // + 16 per subchannel
    static constexpr unsigned CHAN_REGS = 128;

    static constexpr u32 STATUS_SUCCESS = 0x80000000;
    static constexpr u32 STATUS_ERROR = 0x90000000;

    // What a slice does with the instructions it is given.
    enum class slice_fault {
        none,
        no_answer, // the status stays 0
        error,     // the status reports an error
    };

    struct dma_op {
        unsigned meta_slice;
        unsigned channel;
        unsigned subchannel;
        int instr; // logical instruction, -1 when the offset decodes to none
        u32 control;
        u32 descriptor;
    };

    struct reg_write {
        unsigned meta_slice;
        u32 addr;
        u32 data;
    };

    // Serves the ports of `controllers` windows of `regs` (BAR 0 split in
    // equal parts), which must outlive this object. Each controller has
    // `slices` slices (at most 16; the current family has 12 per card).
    // Without a card the ports have an SRAM of their own and no NAND.
    gen3_ports(regfile &regs, unsigned controllers = 1, unsigned slices = 12);
    // The ports of `card`: its registers, SRAM, NAND and layout.
    explicit gen3_ports(gen3_card &card);
    ~gen3_ports() override;

    void power_on() override;
    gen3_ports(const gen3_ports &) = delete;
    gen3_ports &operator=(const gen3_ports &) = delete;

    u64 window(unsigned ctl) const { return window_ * ctl; }

    // Internal registers of a controller-local slice.
    u32 reg(unsigned ctl, unsigned slice, unsigned num) const;
    void set_reg(unsigned ctl, unsigned slice, unsigned num, u32 val);
    u32 subchan_status(unsigned ctl, unsigned slice, unsigned channel, unsigned sub) const;

    u32 imem(unsigned ctl, unsigned meta, unsigned channel, unsigned word) const;
    // The built-in image slot that a meta-slice's channel holds, or -1.
    int imem_slot(unsigned ctl, unsigned meta, unsigned channel) const;
    // Reads of the meta-slice's IMEM return a word with its low bit flipped.
    void set_imem_readback_fault(unsigned ctl, unsigned meta, bool on);

    u32 xfer(unsigned ctl, unsigned slice, unsigned channel, unsigned word) const;

    // The row-address width: the subchannel is in bits (width - 2) and up
    // of a descriptor's row address.
    void set_row_width(unsigned ctl, unsigned width);
    // Bytes that instruction `instr` leaves in the transfer buffer (from word
    // 0) of the slice's channel when it runs on that subchannel.
    void set_dma_data(unsigned ctl, int instr, unsigned slice, unsigned channel, unsigned sub,
                      std::vector<u8> bytes);
    void set_slice_fault(unsigned ctl, unsigned slice, slice_fault f);

    // What the driver did, oldest first (at most the last 65536 each).
    std::vector<dma_op> dma_ops(unsigned ctl) const;
    std::vector<reg_write> reg_writes(unsigned ctl) const; // internal registers only
    void clear_logs();

  private:
    struct meta_state {
        u32 imem[CHANNELS][IMEM_WORDS] = {};
        int slot[CHANNELS] = {-1, -1, -1, -1};
        bool slot_known[CHANNELS] = {};
        bool imem_fault = false;
        u64 latch = 0; // last direct write
    };
    struct ctl_state {
        u32 regs[SLICES][REGS] = {};
        meta_state meta[META_SLICES];
        std::map<u64, std::vector<u8>> dma_data;
        slice_fault fault[SLICES] = {};
        unsigned row_width = 27;
        std::vector<dma_op> ops;
        std::vector<reg_write> writes;
    };

    void direct_write(unsigned ctl, unsigned meta, u64 val);
    u64 direct_read(unsigned ctl, unsigned meta);
    void install();
    void run_dma(unsigned ctl, unsigned meta, unsigned channel, u32 descriptor);
    u32 run_nand(unsigned ctl, unsigned slice, unsigned channel, unsigned sub, int instr,
                 u32 row);
    // The target's die is dead in the card's NAND array (none: no).
    bool target_dead(unsigned ctl, unsigned slice, unsigned channel, unsigned sub) const;
    int decode_instr(ctl_state &c, unsigned meta, unsigned channel, u32 offset);
    // The built-in program the channel's instruction memory holds, or -1.
    static int find_slot(meta_state &m, unsigned channel);
    bool slice_present(unsigned slice) const { return slice < slices_; }
    // The SRAM word of a controller-local slice's channel, or null.
    u8 *xfer_at(unsigned ctl, unsigned slice, unsigned channel, unsigned word) const;
    u32 xfer_get(unsigned ctl, unsigned slice, unsigned channel, unsigned word) const;
    void xfer_put(unsigned ctl, unsigned slice, unsigned channel, unsigned word, u32 v);
    static u64 data_key(int instr, unsigned slice, unsigned channel, unsigned sub)
    {
        return ((u64)(u32)instr << 32) | (slice << 8) | (channel << 4) | sub;
    }

    regfile &regs_;
    gen3_card *card_ = nullptr;
    unsigned controllers_;
    unsigned slices_;
    u64 window_;
    std::unique_ptr<gen3_sram> own_sram_; // without a card
    gen3_sram *sram_;
    mutable std::mutex mu_;
    std::vector<ctl_state> ctl_;
    // imem_slot's answers by controller, meta-slice and channel (slot + 2;
    // 0: not known), so that the engine's look-up of every column takes no
    // lock; changed only under mu_, where an IMEM write forgets them.
    std::unique_ptr<std::atomic<int>[]> slot_seen_;
    std::atomic<int> &slot_seen(unsigned ctl, unsigned meta, unsigned channel) const
    {
        return slot_seen_[(ctl * META_SLICES + meta) * CHANNELS + channel];
    }
};

} // namespace ncxcard
