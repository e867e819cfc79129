// The monitor chip behind the gen3 controller's indirect I2C interface.
#include "card/gen3_i2c.h"

#include <cmath>
#include <algorithm>
#include <memory>

namespace ncxcard
{

// Keeps the readings and settings of a monitor chip and answers the controller registers it is
// reached through. The handlers that gen3_i2c_attach() installs pass loads to read() and stores to
// write(). Setters put raw words in sensor_, and a sensor load goes through sample(), which
// refreshes frozen_ while polling runs and returns frozen_ unchanged once it is stopped. Public
// methods take mu_ themselves, directly or through another public method, while sample() and
// pair() expect the caller to hold it.
gen3_monitor::gen3_monitor()
{
    set_voltage_mv(12000);
    set_power_mw(18000);
    set_current_ma(2000);
    for (unsigned r : {PCB_TEMP0, FPGA_TEMP0, FPGA_TEMP1, PCB_TEMP1})
        set_temperature(r, 40);
    // Copied after the defaults are set, so a load made with polling already stopped returns them.
    std::copy(std::begin(sensor_), std::end(sensor_), frozen_);
}

void gen3_monitor::power_on()
{
    std::lock_guard<std::mutex> g(mu_);
    // Only settings, request state and polling go back to zero; sensor words, queued words, the
    // write log and pending failures survive.
    std::fill(std::begin(config_), std::end(config_), 0);
    request_ = status_ = poll_ctrl_ = 0;
    std::copy(std::begin(sensor_), std::end(sensor_), frozen_);
}

void gen3_monitor::set_temperature(unsigned reg, double celsius)
{
    // The word counts sixteenths of a degree from bit 3: 40 gives 640, then 0x1400. A negative
    // value wraps as two's complement, so -1 gives 0xFF80.
    long sixteenths = std::lround(celsius * 16);
    set_raw(reg, (u16)((u32)sixteenths << 3));
}

void gen3_monitor::set_temperature_k(int kelvin)
{
    for (unsigned r : {PCB_TEMP0, FPGA_TEMP0, FPGA_TEMP1, PCB_TEMP1})
        set_temperature(r, kelvin - 273);
}

unsigned gen3_monitor::power_limit_mw() const
{
    return config(POWER_LIMIT) * 3u;
}

void gen3_monitor::set_power_limit_mw(unsigned mw)
{
    std::lock_guard<std::mutex> g(mu_);
    // The unit is 3 mW and the remainder is dropped: 1000 is kept as 333 and reads back as 999.
    config_[POWER_LIMIT] = (u16)(mw / 3);
}

void gen3_monitor::set_voltage_mv(unsigned mv)
{
    set_raw(VOLTAGE, (u16)(mv * 2));
}

void gen3_monitor::set_power_mw(unsigned mw)
{
    set_raw(POWER, (u16)(mw / 3));
}

void gen3_monitor::set_current_ma(unsigned ma)
{
    // 50/7 units per mA, with 3 added to round to nearest: 2000 gives 100003 / 7 = 14286.
    set_raw(CURRENT, (u16)((ma * 50 + 3) / 7));
}

void gen3_monitor::set_raw(unsigned reg, u16 word)
{
    std::lock_guard<std::mutex> g(mu_);
    if (reg < 16) sensor_[reg] = word;
}

u16 gen3_monitor::raw(unsigned reg) const
{
    std::lock_guard<std::mutex> g(mu_);
    return reg < 16 ? sensor_[reg] : 0;
}

void gen3_monitor::queue_raw(unsigned reg, std::vector<u16> words)
{
    std::lock_guard<std::mutex> g(mu_);
    if (reg < 16) queued_[reg].insert(queued_[reg].end(), words.begin(), words.end());
}

void gen3_monitor::set_device_id(u16 id)
{
    std::lock_guard<std::mutex> g(mu_);
    device_id_ = id;
}

u16 gen3_monitor::config(unsigned reg) const
{
    std::lock_guard<std::mutex> g(mu_);
    return reg < 256 ? config_[reg] : 0;
}

std::vector<u32> gen3_monitor::writes() const
{
    std::lock_guard<std::mutex> g(mu_);
    return writes_;
}

bool gen3_monitor::polling() const
{
    std::lock_guard<std::mutex> g(mu_);
    return !(poll_ctrl_ & POLL_STOP);
}

void gen3_monitor::fail_writes(unsigned n)
{
    std::lock_guard<std::mutex> g(mu_);
    fail_writes_ = n;
}

void gen3_monitor::busy_loads(unsigned n)
{
    std::lock_guard<std::mutex> g(mu_);
    busy_loads_ = n;
}

// While the controller polls, each load of a copy takes a fresh sample;
// stopped polling leaves the copies as they were.
u16 gen3_monitor::sample(unsigned reg)
{
    if (poll_ctrl_ & POLL_STOP) return frozen_[reg];
    u16 v = sensor_[reg];
    if (!queued_[reg].empty()) {
        // A queued word stands in for the sensor for one sample; when the queue is empty, sensor_
        // counts again.
        v = queued_[reg].front();
        queued_[reg].pop_front();
    }
    frozen_[reg] = v;
    return v;
}

u64 gen3_monitor::pair(unsigned lo, unsigned hi)
{
    return (u64)sample(lo) | (u64)sample(hi) << 16;
}

u64 gen3_monitor::read(u64 off)
{
    std::lock_guard<std::mutex> g(mu_);
    switch (off) {
    case INDIR_CTRL:
        return request_;
    case INDIR_STAT:
        if (busy_loads_) {
            // The busy bit is added to this answer only, so status_ still holds the result once
            // the count runs out.
            busy_loads_--;
            return status_ | STAT_BUSY;
        }
        return status_;
    case POLL_CTRL:
        return poll_ctrl_;
    case SHUNT_BUSV:
        return (u64)sample(VOLTAGE) << 16;
    case POWER_CURRENT:
        return pair(POWER, CURRENT);
    case LOCAL_REMOTE1:
        return pair(PCB_TEMP0, FPGA_TEMP0);
    case REMOTE2_3:
        return pair(FPGA_TEMP1, PCB_TEMP1);
    case DEVICE_ID:
        return (u64)device_id_ << 16;
    default:
        return 0;
    }
}

void gen3_monitor::write(u64 off, u64 val)
{
    std::lock_guard<std::mutex> g(mu_);
    switch (off) {
    case INDIR_CTRL: {
        request_ = val;
        status_ = 0;
        // Without both bits 24 and 25 the store only replaces request_ and clears the status.
        // 0x3640123 writes 0x0123 to register 0x64 and is logged as 0x00640123.
        if ((val & 0x3000000) != 0x3000000) return;
        // Checked before config_ changes, so a failed write leaves neither a new setting nor a log
        // entry.
        if (fail_writes_) {
            fail_writes_--;
            status_ = STAT_ERROR;
            return;
        }
        unsigned reg = (val >> 16) & 0xFF;
        config_[reg] = (u16)val;
        writes_.push_back((u32)(reg << 16) | (u16)val);
        return;
    }
    case POLL_CTRL:
        poll_ctrl_ = val;
        return;
    default:
        return;
    }
}

gen3_monitor &gen3_i2c_attach(gen3_card &card)
{
    auto &slot = card.parts().i2c;
    if (slot) return *slot;
    slot = std::make_unique<gen3_monitor>();
    // The handlers keep this raw pointer, so the slot must hold the monitor for as long as they
    // can be called.
    gen3_monitor *mon = slot.get();
    auto rd = [mon](u64 off, unsigned) { return mon->read(off); };
    auto wr = [mon](u64 off, u64 val, unsigned) { mon->write(off, val); };
    for (u64 off : {gen3_monitor::INDIR_CTRL, gen3_monitor::INDIR_STAT, gen3_monitor::POLL_CTRL,
                    gen3_monitor::SHUNT_BUSV, gen3_monitor::POWER_CURRENT,
                    gen3_monitor::LOCAL_REMOTE1, gen3_monitor::REMOTE2_3, gen3_monitor::DEVICE_ID})
        card.regs().on(off, 8, rd, wr);
    return *mon;
}

gen3_monitor *gen3_i2c(gen3_card &card)
{
    return card.i2c();
}

} // namespace ncxcard
