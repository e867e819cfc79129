// The power and temperature monitor on the I2C bus behind controller 0, as
// the controller's indirect monitor interface shows it: polled copies of the
// monitor's sensor registers, its device id, and indirect register writes.
//
// Registers of controller 0's window (64-bit):
//   0xE2000  indirect write request: bits 16-23 register, bits 8-15 high
//            byte, bits 0-7 low byte; bits 24-25 must both be set
//   0xE2100  indirect write status: bit 24 busy, bit 26 error
//   0xE2200  bit 24 set stops the polling: the copies keep their values
//   0xE3200  bus voltage (register 5) in bits 16-31
//   0xE3300  power (6) in bits 0-15, current (7) in bits 16-31
//   0xE3400  board temperature near controller 0 (8), FPGA 0 (9)
//   0xE3500  FPGA 1 (10), board temperature near controller 1 (11)
//   0xE3F00  device id in bits 16-31
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "card/card_part.h"
#include "card/gen3.h"

namespace ncxcard
{

class gen3_monitor : public card_part
{
  public:
    static constexpr u64 INDIR_CTRL = 0xE2000;
    static constexpr u64 INDIR_STAT = 0xE2100;
    static constexpr u64 POLL_CTRL = 0xE2200;
    static constexpr u64 SHUNT_BUSV = 0xE3200;
    static constexpr u64 POWER_CURRENT = 0xE3300;
    static constexpr u64 LOCAL_REMOTE1 = 0xE3400;
    static constexpr u64 REMOTE2_3 = 0xE3500;
    static constexpr u64 DEVICE_ID = 0xE3F00;
    static constexpr u64 STAT_BUSY = 1ull << 24;
    static constexpr u64 STAT_ERROR = 1ull << 26;
    static constexpr u64 POLL_STOP = 1ull << 24;
    static constexpr u16 MONITOR_ID = 0x23FF;

    // Monitor register numbers of the sensors.
    enum : unsigned {
        VOLTAGE = 5,
        POWER = 6,
        CURRENT = 7,
        PCB_TEMP0 = 8,
        FPGA_TEMP0 = 9,
        FPGA_TEMP1 = 10,
        PCB_TEMP1 = 11,
        POWER_LIMIT = 16, // configuration register, units of 3 mW
    };

    gen3_monitor();

    // Power-on: configuration registers, requests and polling start afresh;
    // the sensors read what the board measures.
    void power_on() override;

    // Sensor values in the units the driver reports. A temperature sensor
    // word holds 1/16 C in bits 3-15; the low bits are status flags.
    void set_temperature(unsigned reg, double celsius);
    void set_voltage_mv(unsigned mv); // 2 x mV
    void set_power_mw(unsigned mw);   // mW / 3
    void set_current_ma(unsigned ma); // mA x 50 / 7 (boards other than revision E)
    void set_raw(unsigned reg, u16 word);
    // The whole board at one temperature: all four temperature sensors
    // read `kelvin` (what an operator heating a card does).
    void set_temperature_k(int kelvin);
    // The power limit programmed into register 16 (units of 3 mW), as the
    // driver or an operator set it.
    unsigned power_limit_mw() const;
    void set_power_limit_mw(unsigned mw);
    u16 raw(unsigned reg) const;
    // Words that the next polled copies give for `reg`, one per load of its
    // copy register; the value set before follows once they are used up.
    void queue_raw(unsigned reg, std::vector<u16> words);
    void set_device_id(u16 id);

    // The monitor's configuration registers, as indirect writes left them.
    u16 config(unsigned reg) const;
    // Indirect writes that reached the monitor, in order: (register << 16) | value.
    std::vector<u32> writes() const;
    bool polling() const;

    // The next `n` indirect writes end with the error bit and change nothing.
    void fail_writes(unsigned n);
    // The next `n` status loads show busy.
    void busy_loads(unsigned n);

    u64 read(u64 off);
    void write(u64 off, u64 val);

  private:
    u16 sample(unsigned reg); // under mu_
    u64 pair(unsigned lo, unsigned hi);

    mutable std::mutex mu_;
    u16 sensor_[16] = {};
    std::deque<u16> queued_[16];
    u16 frozen_[16] = {};
    u16 config_[256] = {};
    std::vector<u32> writes_;
    u16 device_id_ = MONITOR_ID;
    u64 request_ = 0;
    u64 status_ = 0;
    u64 poll_ctrl_ = 0;
    unsigned fail_writes_ = 0;
    unsigned busy_loads_ = 0;
};

// Puts the monitor behind controller 0 of the card; a second call returns
// the monitor already there. The card keeps it.
gen3_monitor &gen3_i2c_attach(gen3_card &card);
gen3_monitor *gen3_i2c(gen3_card &card);

} // namespace ncxcard
