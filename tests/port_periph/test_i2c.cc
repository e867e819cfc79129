// The I2C master: version 2 against the model's monitor, version 1 against
// a fake of the byte-level master core and its monitor.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "periph_fixture.h"
#include "tsr_i2c.h"

namespace
{
using namespace ncxv3;
using ncxcard::gen3_monitor;

class I2cV2 : public ncx_test::periph_test
{
};

TEST_F(I2cV2, ReadsComeFromThePolledCopies)
{
    // Each register gets its own value, 0x5507 for 5 up to 0xBB07 for 11, so a read that took a
    // neighbour's copy would fail.
    for (unsigned r = 5; r <= 11; r++)
        monitor_->set_raw(r, (u16)(0x1100 * r + 7));
    for (unsigned r = 5; r <= 11; r++) {
        u16 v = 0;
        EXPECT_EQ(tsr_i2c_reg_read(ctl(), r, &v), 0) << r;
        EXPECT_EQ(v, 0x1100 * r + 7) << r;
    }
}

TEST_F(I2cV2, RegistersWithoutACopyAreRefused)
{
    // v starts nonzero to show that a refused read still clears it; version 1 leaves it alone on
    // failure.
    for (u32 r : {4u, 12u}) {
        u16 v = 0xFFFF;
        EXPECT_EQ(tsr_i2c_reg_read(ctl(), r, &v), -EINVAL);
        EXPECT_EQ(v, 0);
        EXPECT_TRUE(log_.contains(std::string("I2C Reg offset ") + (r == 4 ? "4" : "c") +
                                  ": Read not handled"))
            << r;
    }
}

TEST_F(I2cV2, IndirectWriteRetriesOnceOnError)
{
    // One failure is absorbed by the retry. The failed attempt leaves no entry in writes(), so one
    // word remains: 14 in the upper half, then the two data bytes, 0x0CB2.
    monitor_->fail_writes(1);
    EXPECT_EQ(tsr_i2c_reg_write(ctl(), 14, 0x0C, 0xB2), 0);
    EXPECT_EQ(monitor_->writes(), std::vector<u32>{(14u << 16) | 0x0CB2});
    EXPECT_FALSE(log_.contains("Error seen in writing to TMP Ctrl reg"));

    // Two failures use up both the first attempt and its single retry, and register 3 keeps 0.
    monitor_->fail_writes(2);
    EXPECT_EQ(tsr_i2c_reg_write(ctl(), 3, 0x08, 0x00), -EIO);
    EXPECT_EQ(monitor_->config(3), 0);
    EXPECT_TRUE(log_.contains("Error seen in writing to TMP Ctrl reg: 3, reg-val 0x4000000, "
                              "TmpIndirCtrl 0x3030800"));
}

TEST_F(I2cV2, IndirectWriteGivesUpWhenBusyStays)
{
    // One hundred busy loads outlast the polling, while 99 leave the hundredth load to see the
    // end. The lower bound on elapsed time is 99 waits of 2 ms, 198 ms.
    monitor_->busy_loads(99 + 1);
    EXPECT_EQ(tsr_i2c_reg_write(ctl(), 1, 0xF9, 0x02), -EINVAL);
    EXPECT_TRUE(log_.contains("Did not receive an acknowledegment. offset 1, reg-val 0x1000000"));

    monitor_->busy_loads(99); // the last status load shows it done
    u64 t0 = plat::clock_now_ns();
    EXPECT_EQ(tsr_i2c_reg_write(ctl(), 1, 0xF9, 0x02), 0);
    EXPECT_GE(plat::clock_now_ns() - t0, 99 * 2000000ull);
}

// Expected words in exact order, each with the register number in the upper half and the value in
// the lower. Registers 12, 14, 16 and 21 depend on the board; the opening write to register 0 and
// the closing three do not.
const std::vector<u32> setup_writes(bool rev_e)
{
    std::vector<u32> w = {0x0000 << 16 | 0x8000};
    const u32 common[] = {17u << 16 | 0x2300, 18u << 16 | 0x2A80, 19u << 16 | 0x2A80,
                          20u << 16 | 0x2300};
    if (rev_e) {
        w.insert(w.end(), {12u << 16 | 0x0A50, 14u << 16 | 0x0CB4, 16u << 16 | 0x221D});
        w.insert(w.end(), std::begin(common), std::end(common));
        w.push_back(21u << 16 | 0x58E2);
    } else {
        w.insert(w.end(), {12u << 16 | 0x8300, 14u << 16 | 0x0CB2, 16u << 16 | 0x2D12});
        w.insert(w.end(), std::begin(common), std::end(common));
        w.push_back(21u << 16 | 0xD4F2);
    }
    w.insert(w.end(), {3u << 16 | 0x0800, 0u << 16 | 0x0DEF, 1u << 16 | 0xF902});
    return w;
}

TEST_F(I2cV2, SetupProgramsTheMonitorForTheBoard)
{
    for (bool rev_e : {false, true}) {
        SCOPED_TRACE(rev_e);
        periph_->revE = rev_e;
        // The model's list keeps growing across both rounds, so only the part past this mark
        // belongs to the current setup.
        size_t before = monitor_->writes().size();
        ASSERT_EQ(tsr_i2c_setup(ctl()), 0);
        std::vector<u32> w = monitor_->writes();
        EXPECT_EQ(std::vector<u32>(w.begin() + (long)before, w.end()), setup_writes(rev_e));
        EXPECT_TRUE(monitor_->polling());
    }
}

TEST_F(I2cV2, SetupRefusesAnotherMonitor)
{
    // The refusal comes after the first write to register 0 and leaves polling on.
    monitor_->set_device_id(0x23FE);
    EXPECT_EQ(tsr_i2c_setup(ctl()), -EINVAL);
    EXPECT_TRUE(log_.contains("Could not init TMP13. Expected Device ID = 0x23ff, Found 0x23fe"));
    EXPECT_EQ(monitor_->writes().size(), 1u); // register 0 only
    EXPECT_TRUE(monitor_->polling());
}

TEST_F(I2cV2, FailedSetupWriteEndsTheSetup)
{
    monitor_->fail_writes(2);
    EXPECT_EQ(tsr_i2c_setup(ctl()), -EIO);
    EXPECT_TRUE(monitor_->writes().empty());
}

// The byte-level master core with a monitor behind it, served in the
// accessing thread. Commands: bit 7 start, 6 stop, 5 read, 4 write,
// 3 no acknowledge. Status: bit 7 no acknowledge, bits 0-1 in progress.
class core_fake
{
  public:
    u16 regs[256] = {};
    bool answers = true; // the monitor acknowledges its address
    int busy_loads = 0;  // status loads showing a transfer after each command
    std::vector<u32> commands;

    // Loads of the data register return at once and do not use up the busy count. A missing
    // acknowledge shows as 0x80 only after the in-progress loads have run out.
    u64 read(u64 off)
    {
        std::lock_guard<std::mutex> g(mu_);
        if (off == txrx_off) return txrx_;
        if (busy_left_ > 0) {
            busy_left_--;
            return 3;
        }
        return nack_ ? 0x80 : 0;
    }

    void write(u64 off, u64 val)
    {
        std::lock_guard<std::mutex> g(mu_);
        if (off == txrx_off) {
            txrx_ = (u8)val;
            return;
        }
        // Commands are recorded before the address check, so an unanswered start still appears in
        // the list.
        commands.push_back((u32)val);
        busy_left_ = busy_loads;
        nack_ = false;
        // Tested before the plain write bit, since a start command 0x90 carries that bit too and
        // its address byte would otherwise be taken for a register pointer.
        if ((val & 0x90) == 0x90) { // start with the address byte
            if (!answers || (txrx_ & 0xFE) != 0xB8) {
                nack_ = true;
                return;
            }
            // A repeated start resets the byte count and the read half but keeps ptr_, so the
            // register chosen in the write phase is the one read afterwards.
            written_ = 0;
            read_hi_ = true;
        } else if (val & 0x10) {
            // After the address come pointer, high byte and low byte: 3, 0xAB, 0xCD stores 0xABCD
            // in regs[3].
            if (written_ == 0)
                ptr_ = txrx_;
            else if (written_ == 1)
                hi_ = txrx_;
            else if (written_ == 2)
                regs[ptr_] = (u16)(hi_ << 8 | txrx_);
            written_++;
        } else if (val & 0x20) {
            // High byte first, then the low byte until the next start.
            txrx_ = read_hi_ ? (u8)(regs[ptr_] >> 8) : (u8)regs[ptr_];
            read_hi_ = false;
        }
    }

    static constexpr u64 txrx_off = 0xE0B00;
    static constexpr u64 cmd_off = 0xE0C00;

  private:
    std::mutex mu_;
    u8 txrx_ = 0, ptr_ = 0, hi_ = 0;
    int written_ = 0;
    bool read_hi_ = true;
    bool nack_ = false;
    int busy_left_ = 0;
};

class I2cV1 : public ncx_test::periph_test
{
  protected:
    void SetUp() override
    {
        periph_test::SetUp();
        periph_->capability_level = 1;
        fake_ = std::make_shared<core_fake>();
        fake_->regs[255] = 0x23FF;
        // The handlers capture their own shared_ptr, so the fake lives as long as they do.
        auto f = fake_;
        for (u64 off : {core_fake::txrx_off, core_fake::cmd_off})
            model_->regs().on(
                off, 8, [f](u64 o, unsigned) { return f->read(o); },
                [f](u64 o, u64 v, unsigned) { f->write(o, v); });
    }
    std::shared_ptr<core_fake> fake_;
};

TEST_F(I2cV1, ReadAndWriteARegister)
{
    fake_->regs[9] = 0x1234;
    fake_->busy_loads = 3;
    u16 v = 0;
    u64 t0 = plat::clock_now_ns();
    ASSERT_EQ(tsr_i2c_reg_read(ctl(), 9, &v), 0);
    EXPECT_EQ(v, 0x1234);
    // Start with address, pointer, repeated start, high byte, then 0x68: read the low byte, send
    // no acknowledge and stop.
    EXPECT_EQ(fake_->commands, (std::vector<u32>{0x90, 0x10, 0x90, 0x20, 0x68}));
    EXPECT_EQ(plat::clock_now_ns() - t0, 160000ull + 5 * 2000000ull);

    fake_->commands.clear();
    ASSERT_EQ(tsr_i2c_reg_write(ctl(), 3, 0xAB, 0xCD), 0);
    EXPECT_EQ(fake_->regs[3], 0xABCD);
    EXPECT_EQ(fake_->commands, (std::vector<u32>{0x90, 0x10, 0x10, 0x50}));
}

TEST_F(I2cV1, UnansweredAddressSkipsTheRestButKeepsTheWaits)
{
    fake_->answers = false;
    u16 v = 0x5555;
    u64 t0 = plat::clock_now_ns();
    EXPECT_EQ(tsr_i2c_reg_read(ctl(), 9, &v), -EINVAL);
    EXPECT_EQ(v, 0x5555);
    EXPECT_EQ(fake_->commands, std::vector<u32>{0x90});
    // Same total as the full read, 10.16 ms, although only one command was sent.
    EXPECT_EQ(plat::clock_now_ns() - t0, 160000ull + 5 * 2000000ull);
    EXPECT_TRUE(log_.contains("Did not recieve an acknowledegment. Command reg = 0x80"));
    EXPECT_TRUE(log_.contains("Failed while trying to do start on 0xb8"));

    fake_->commands.clear();
    EXPECT_EQ(tsr_i2c_reg_write(ctl(), 3, 1, 2), -EINVAL);
    EXPECT_EQ(fake_->commands, std::vector<u32>{0x90});
}

TEST_F(I2cV1, TransferInProgressForOneHundredAndOneLoads)
{
    fake_->busy_loads = 101; // status loads after the next command
    // Written straight to the fake to load its busy count; busy_loads has to be set before, as the
    // command copies it.
    fake_->write(core_fake::cmd_off, 0x20);
    EXPECT_EQ(I2c_check_for_tip(ctl()), -EINVAL);
    EXPECT_TRUE(log_.contains("Did not recieve an acknowledegment. Command reg = 0x3"));

    fake_->busy_loads = 100;
    fake_->write(core_fake::cmd_off, 0x20);
    EXPECT_EQ(I2c_check_for_tip(ctl()), 0);
}

TEST_F(I2cV1, SetupProgramsTheCoreAndChecksTheDeviceId)
{
    ASSERT_EQ(tsr_i2c_setup(ctl()), 0);
    EXPECT_EQ(reg(0, 0xE0A00), 0x80u);
    EXPECT_EQ(reg(0, 0xE0800), 61u); // 125 MHz / 2 MHz - 1
    EXPECT_EQ(reg(0, 0xE0900), 0u);
    EXPECT_EQ(fake_->regs[0], 0x0DEF);
    EXPECT_EQ(fake_->regs[12], 0x8300);

    fake_->regs[255] = 0x1234;
    EXPECT_EQ(tsr_i2c_setup(ctl()), -EINVAL);
    EXPECT_TRUE(log_.contains("Expected Device ID = 0x23ff, Found 0x1234"));
}
} // namespace
