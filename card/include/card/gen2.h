// The second-generation card: device ids 0x40-0x43 (newer gateway: 12
// slices in 6 metaslices per controller, one or two controllers) and 0x31
// (older gateway: one controller, 16 slices in 8 metaslices, and BAR 2).
// BAR 0 holds the controllers' windows (BAR 0 / controllers each) and, in
// the card window (controller 0's), the beacon at 0x500. Registers and
// bits: hwdef/gen2/gw_regs.h.
//
// What the gateway answers (card/README.md has the decisions):
// - `BoardId`: PG, CC (after `cc_delay_ms` of the platform clock from
//   power-on), the two-controller bit, the board id.
// - `flashloadercmd` / `flashloaderstatus`: the daughter-board
//   configuration (bits 29/30 cleared, then 30, then 29 and 30: success bit
//   28, or error bit 30 while `db_errors` lasts), the CPLD version (bits
//   24-27, with `gatewayrtlrev` above 0xA82C), the secondary-image bit;
//   the NOR's busy and status bits (gen2_nor.h).
// - the secondary controller's latch: `EndpointBar0` must hold the card's
//   BAR 0 when 1 goes to `SecondaryPCIeCtrl`; ((off & 0xFFF) << 8) | 0xD
//   reads a dword of the secondary endpoint's configuration space into
//   `SecondaryPciRdata`. Both set `LatchCompletion` bit 0.
// - older FPGA load through `flashloaderaddr` (0x10000000 then 0x10800000
//   read back with bit 31, and 0x90C00000 once loaded; reads 0 until the
//   first write after a power cycle, 0x80000000 after).
// - newer reset detect: after `dimmreset` 0 then 0xFFFF, the first read
//   gives the last reset (0 power cycle, 1 reboot, 2 none since), then 3.
// - `slicedirectwrite`k reads back the last word written (the freeze
//   marker survives a driver reload, not a power cycle) and stores its
//   data in both slices of metaslice k; `slicedirectreadaddr`k then
//   `slicedirectreaddata`k gives {slice a, slice b}.
// - counters (`IntrRequsted`, `IntrAcked`, `IntrSummaryWrites`), the
//   temperature (`TemperatureRead`, older: K = calib + (v x 504) >> 16),
//   alerts, the I2C master (v1) and the monitor mirrors (v2), the timers.
// - the slices' registers, SRAM windows and direct NAND operations
//   (gen2_direct.cc), the three rings and the card's one-shot interrupt
//   (gen2_queues.cc).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "card/card_part.h"
#include "card/gen2_engine.h"
#include "card/nand_array.h"
#include "card/pci_card.h"
#include "plat/kernel.h"

namespace ncx_hw
{
struct card_info_entry;
}

namespace ncxcard
{

struct gen2_engine_state;

class gen2_nor_regs;
class nor_flash;

struct gen2_config {
    std::string image_dir;    // empty: the card lives in memory
    u16 device = 0x40;        // 0x40-0x43 or 0x31
    unsigned controllers = 1; // newer gateway: 1 or 2; 0x31: 1
    // 0: by device (0x31: subsystem 0x36, revision 4; newer: the device id,
    // revision 1).
    u16 subsystem = 0;
    u8 revision = 0;
    // Kept in the image.
    u8 board_id = 0;         // BoardId bits 0-3
    unsigned cpld = 4;       // flashloaderstatus bits 24-27
    u32 rtl_rev = 0;         // gatewayrtlrev low 32 bits; 0: 0xEE69 newer, 0x81E0 older
    unsigned freq_mhz = 250; // gwfrequency, the same on both controllers
    // The daughter boards' id (slice register 0x81C0); its card-information
    // row gives what the NAND targets answer. 0: 0x01000000 newer,
    // 0x89000000 older.
    u32 dbid = 0;
    bool secondary_image = false;
};

// What the queues met that they refused (card/README.md).
struct gen2_queue_counters {
    u64 ops = 0;         // operations taken from the operation rings
    u64 responses = 0;   // response entries posted
    u64 bad_pointer = 0; // insertion pointers off the ring or off an entry
    u64 dma_refused = 0; // transfers with no live mapping behind them
    u64 bad_op = 0;      // operations the card does not know, or past the SRAM
    u64 interrupts = 0;  // MSIs raised
    u64 held = 0;        // times a response or error entry waited for room
};

// A monitor on the I2C bus: 256 16-bit registers; 0xFF the device id.
// Words queued for a register answer its next reads, one each, before its
// value does again.
struct gen2_monitor {
    std::array<u16, 256> reg{};
    std::array<std::deque<u16>, 256> queued{};
    u16 take(unsigned r)
    {
        if (queued[r].empty()) return reg[r];
        u16 v = queued[r].front();
        queued[r].pop_front();
        return v;
    }
};

class gen2_card : public pci_card
{
  public:
    // From its image folder (created when absent; an existing image keeps
    // its own settings) or in memory, powered on. Null with a reason for a
    // device id or controller count the card cannot have, or an image that
    // cannot be used.
    static std::unique_ptr<gen2_card> create(const gen2_config &cfg, std::string *why);
    ~gen2_card() override;

    const char *kind() const override { return "gen2"; }
    const gen2_config &config() const { return cfg_; }
    regfile &regs() { return *regs_; }
    bool newer() const;
    unsigned controllers() const { return cfg_.controllers; }
    unsigned slices() const;     // per controller
    unsigned metaslices() const; // per controller
    u64 bar0_len() const { return desc_.bars[0].len; }
    // Where controller i's registers start in BAR 0.
    u64 window(unsigned i) const { return bar0_len() / cfg_.controllers * i; }

    nor_flash *nor();
    gen2_nor_regs *nor_regs() { return nor_.get(); }

    // ---- what a slice holds: its register file (32-bit words by address)
    u32 slice_reg(unsigned ctrl, unsigned slice, u32 addr);
    void set_slice_reg(unsigned ctrl, unsigned slice, u32 addr, u32 val);

    // ---- the SRAM of a (controller, slice, channel): 40960 bytes (newer)
    // or 24576 (older); false outside it
    size_t sram_bytes() const { return newer() ? 40960 : 24576; }
    bool sram_read(unsigned ctrl, unsigned slice, unsigned ch, u64 off, void *buf, size_t len);
    bool sram_write(unsigned ctrl, unsigned slice, unsigned ch, u64 off, const void *buf,
                    size_t len);
    // Slices a controller has (newer: 12 / controllers; older: 16).
    unsigned present_slices() const { return slices() / (newer() ? cfg_.controllers : 1); }

    gen2_queue_counters queue_counters() const;
    // Waits (in real time, briefly) until every doorbell rung so far has
    // been served: for tests.
    bool queues_idle(int real_ms = 5000);
    // What a NAND target answers to the identification (12 bytes, id[k] at
    // bytes 2k, 2k + 1... of the words read) and its die id (16 bytes).
    void ident_bytes(u8 id[6]) const;
    void die_id(unsigned ctrl, unsigned slice, unsigned ch, unsigned sub, u8 out[16]) const;

    // ---- board facts and faults (tests, ncx)
    void set_power_good(bool on);
    void set_cc_delay_ms(u64 ms);         // CC bit after this long from power-on
    void set_db_errors(unsigned n);       // the next n DB configurations fail
    void set_latch_fails(bool on);        // the secondary latch never completes
    void set_reset_detect_error(bool on); // the second read is not 3
    // Responses carry a wrong checksum (data-path protection on).
    void set_checksum_fault(bool on) { sum_fault_ = on; }
    // A test's look-in on the worker's thread each time a response has
    // landed, before its interrupt goes out (set while the queues idle).
    void set_after_response(std::function<void(unsigned ctrl)> fn)
    {
        after_response_ = std::move(fn);
    }
    // A warm reset of the host: the next reset-detect report says reboot.
    void reboot();
    void set_misc_intr(u64 bits);  // MiscIntrStatus
    void set_power_alert(bool on); // AlertStatus bit 0
    void set_temp_calib(u16 k);    // older: TemperatureRead's calibration
    void set_temperature_k(unsigned k);
    unsigned temperature_k() const;
    // The monitor's power reading (register 6) and power limit (register
    // 0x10), in its units of 2 mW.
    static constexpr unsigned mw_per_unit = 2;
    void set_power_mw(unsigned mw);
    unsigned power_mw() const;
    void set_power_limit_mw(unsigned mw);
    unsigned power_limit_mw() const;
    gen2_monitor &monitor() { return mon_; }
    // The next reads of monitor register `reg` answer `words` in turn.
    void queue_monitor_reads(unsigned reg, const std::vector<u16> &words);
    u32 beacon() const;
    // Expires timer t (0-3) of a controller when it is armed (`gwtimerval`
    // t not 0): its value stops, its `gwtimerstatus` bit sets (the host
    // writes the bit to clear it), and the card's MSI goes out when
    // `gwtimermask` enables it. The model does not count cycles: a test
    // expires a timer when it likes. False when it was not armed.
    bool expire_timer(unsigned ctrl, unsigned t);
    // Counters of the queue interrupts (IntrRequsted / IntrAcked).
    void count_interrupt(unsigned ctrl, bool acked);

    // ---- the NAND array and the operation engine (gen2_engine.cc)
    nand_array *nand() { return nand_.get(); }
    gen2_engine_counters engine_counters() const;
    // A board that combines the commits of a queue block's two DUs (WOW,
    // gen2_wow.cc): a commit's completion waits `window_ns` for a commit
    // that names it without a dependency, which then completes both.
    void set_wow(bool on, u64 window_ns = 200000);
    u64 wow_combined() const;
    // How the engine decodes entries of a (controller, metaslice,
    // channel): the layout, the address width and the instruction offsets
    // of the microcode loaded in the metaslice's first slice.
    gen2_decode_ctx decode_ctx(unsigned ctrl, unsigned metaslice, unsigned ch);
    const ncx_hw::card_info_entry &card_row() const;
    // A row of a die: 512 bytes (newer) or 1024 (older); the subchannel
    // sits above addr_bits() - 2 row bits.
    u32 row_bytes() const { return newer() ? 512 : 1024; }
    unsigned addr_bits() const;
    // The slice register that holds instruction-memory word w of a channel.
    u32 imem_addr(unsigned ch, unsigned w) const;
    // The NAND die of a (controller, slice, channel, subchannel).
    u32 die_of(unsigned ctrl, unsigned slice, unsigned ch, unsigned sub) const;
    // What a back-end read loads from its row into the SRAM page (the
    // daughter board's read page size; the row's size until set).
    void set_read_page(u32 bytes) { read_page_ = bytes; }

  protected:
    regfile *bar_regs(int bar) override { return bar == 0 ? regs_.get() : nullptr; }
    void power_up() override;
    void power_down(bool cut) override;

  private:
    gen2_card(const gen2_config &cfg, std::unique_ptr<image> img);
    void install();
    void install_controller(unsigned i);
    u64 read_reg(unsigned ctrl, u64 off, unsigned size);
    void write_reg(unsigned ctrl, u64 off, u64 val, unsigned size);
    void loader_cmd(unsigned ctrl, u32 val);
    void loader_addr(unsigned ctrl, u32 val);
    void secondary_ctrl(unsigned ctrl, u64 val);
    void i2c_command(unsigned ctrl, u8 cmd);
    void i2c_indirect(unsigned ctrl, u64 val);
    u64 mirror(unsigned r); // takes queued words
    void monitor_reset();   // mu_ held
    u32 secondary_config(unsigned off) const;
    u32 slice_write(unsigned ctrl, unsigned slice, u32 addr, u32 val); // mu_ held
    // A direct NAND operation started by a slice's DMA descriptor (bit 31):
    // reset, identification, die id (gen2_direct.cc). mu_ held.
    void direct_op(unsigned ctrl, unsigned slice, unsigned ch, u32 control, u32 descriptor);
    void put_result_word(unsigned ctrl, unsigned slice, unsigned ch, unsigned i, u32 v);
    u32 slice_read(unsigned ctrl, unsigned slice, u32 addr);                // mu_ held
    std::vector<u8> *sram_area(unsigned ctrl, unsigned slice, unsigned ch); // mu_ held
    // The queues (gen2_queues.cc).
    void queue_write(unsigned ctrl, u64 off, u64 val);
    void rearm();
    void start_queues();
    void stop_queues();
    void queue_worker();
    void serve(unsigned ctrl, u64 insertion);
    // What one completed request group posts: its error entries, then
    // its responses {tag word, checksum}, once the clock reaches `due`.
    struct engine_post {
        u64 due = 0;
        std::vector<std::array<u32, 8>> errors;
        std::vector<std::pair<u16, u16>> resp;
    };
    void post(unsigned ctrl, const engine_post &p);
    // Groups whose NAND work ends later wait for the clock in the poster
    // thread, earliest first, so the worker goes on with the next batch.
    struct pending_post {
        u64 due, seq;
        unsigned ctrl;
        engine_post p;
    };
    static bool later(const pending_post &a, const pending_post &b)
    {
        return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
    static int poster_fn(void *arg);
    void poster_loop();
    void post_misc(unsigned ctrl);
    void flush_responses(unsigned ctrl); // the worker's
    bool interrupt_due_locked();
    std::function<void(unsigned)> after_response_;
    // The engine (gen2_engine.cc).
    void engine_entry(unsigned ctrl, u64 w0, u64 w1, u64 now, u16 &batch_sum, bool &nand_in_batch);
    // The host words of one slice of a transfer with the other left out.
    int half_to_host_write(u64 host, int slice, u32 len, const u8 *buf);
    void engine_page(unsigned ctrl, unsigned slice, unsigned ch, u32 sram_off, u32 planes, u32 orig,
                     std::vector<u8> &out);
    void engine_complete(unsigned ctrl, u16 batch_sum, bool transfers_only,
                         std::vector<engine_post> &out);
    u64 engine_hold_up();
    void engine_reset();
    void engine_wow_combine(unsigned ctrl, std::vector<engine_post> &posts);
    bool open_nand(std::string *why);
    void nand_cut();

    struct controller {
        u32 db_step = 0; // sequence steps seen in order
        bool dimm_low = false;
        int reset_reads = -1; // reads left before 3; -1: not armed
        bool fpga_loaded = false;
        // I2C v1: the transaction in progress
        unsigned i2c_phase = 0;
        u8 i2c_reg = 0, i2c_rx = 0, i2c_status = 0;
        bool i2c_read = false, i2c_have_reg = false;
        u16 i2c_wval = 0;
        u16 i2c_word = 0; // the register word being read out
        unsigned i2c_wbytes = 0, i2c_rbytes = 0;
        std::array<std::unordered_map<u32, u32>, 16> slice;
        std::array<u32, 8> readaddr{};
    };

    gen2_config cfg_;
    int power_id_ = 0; // its cut at a host power loss
    std::unique_ptr<regfile> regs_;
    std::map<unsigned, std::vector<u8>> sram_; // key (ctrl, slice, channel)
    std::string serial_;                       // the factory's: the die ids follow it
    // Queues: doorbells waiting for the worker, its thread, the interrupt.
    mutable std::mutex qmu_;
    std::condition_variable qcv_;
    std::deque<std::pair<unsigned, u64>> doorbells_;
    bool qstop_ = false, qbusy_ = false;
    std::thread worker_;
    bool armed_ = true;   // one MSI until the host writes 1 to 0x10110
    bool missed_ = false; // responses posted while disarmed
    // Responses the ring had no room for, in order: {word, checksum}.
    std::array<std::deque<std::pair<u16, u16>>, 2> held_;
    std::array<std::deque<std::array<u32, 8>>, 2> held_err_; // error entries
    std::unique_ptr<gen2_engine_state> eng_;
    std::unique_ptr<nand_array> nand_;
    std::atomic<u64> imem_gen_{0}; // instruction-memory writes so far
    u32 read_page_ = 0;
    bool sums_ = false; // the batch being served answers with checksums
    std::atomic<bool> sum_fault_{false};
    u64 batch_[2 * 256];                // entries read at once from the operation ring
    std::atomic<u64> eng_cpu_ns_{0};    // the queue worker's CPU in batches
    std::mutex pmu_;                    // the posts waiting for the clock
    std::vector<pending_post> pending_; // a heap by (due, seq)
    u64 pseq_ = 0;
    wait_queue_head_t pwq_;
    task_struct *poster_ = nullptr;
    gen2_queue_counters qc_;
    std::unique_ptr<gen2_nor_regs> nor_;
    mutable std::mutex mu_; // the gateway's state below; taken after qmu_
    std::array<controller, 2> ctl_;
    gen2_monitor mon_;
    u64 power_on_ns_ = 0;
    bool pg_ = true;
    u64 cc_delay_ms_ = 0;
    unsigned db_errors_ = 0;
    bool latch_fails_ = false;
    bool reset_error_ = false;
    u64 last_reset_ = 0; // what the next reset-detect report says
    u64 misc_ = 0;
    bool alert_ = false;
    u16 temp_calib_ = 0;
    unsigned temp_k_ = 313;
    bool first_power_ = true;
};

} // namespace ncxcard
