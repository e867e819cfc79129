// The port's peripherals: data-path protection, timers, I2C, sensors and NAND identification.

#include <atomic>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "card/gen3_ports.h" // before the drivers' headers: they define its names as macros
#include "dpp_utils.h"
#include "periph_fixture.h"
#include "tsr_timer.h"
#include "test_support.h"
#include "tsr_i2c.h"
#include "tsr_sensors.h"
#include "microcode.h"
#include "osprin_regs.h"
#include "tsr_nand_cfi.h"

// CRC-16 tables of data-path protection.
namespace
{
using namespace ncxv3;

// Table-driven CRC, one byte per step: the low CRC byte xored with the data selects the entry in
// table 0. With no data the seed comes back unchanged.
u16 crc16_bytewise(u16 crc, const u8 *p, size_t len)
{
    while (len--)
        crc = (u16)((crc >> 8) ^ crc16Table[0][(crc ^ *p++) & 0xFF]);
    return crc;
}

// Eight bytes per step: byte j of a block still passes 7 - j further bytes.
u16 crc16_folded(u16 crc, const u8 *p, size_t len)
{
    for (; len >= 8; len -= 8, p += 8) {
        u8 b[8];
        for (int j = 0; j < 8; j++)
            b[j] = p[j];
        // The running CRC is folded into the first two bytes, low byte first, so the xor sum over
        // the eight tables can start again from 0.
        b[0] ^= (u8)crc;
        b[1] ^= (u8)(crc >> 8);
        crc = 0;
        for (int j = 0; j < 8; j++)
            crc ^= crc16Table[7 - j][b[j]];
    }
    return crc16_bytewise(crc, p, len);
}

TEST(Dpp, TableZeroIsTheReflectedCrc16)
{
    dpp_utils_init();
    EXPECT_EQ(crc16Table[0][0], 0x0000);
    EXPECT_EQ(crc16Table[0][1], 0xC0C1);
    EXPECT_EQ(crc16Table[0][0xFF], 0x4040);
    // CRC-16/MODBUS check value: seed 0xFFFF over "123456789".
    const u8 check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16_bytewise(0xFFFF, check, sizeof(check)), 0x4B37);
}

TEST(Dpp, FoldedTablesGiveTheBytewiseResult)
{
    dpp_utils_init();
    std::mt19937 rng(7);
    std::vector<u8> buf(4096 + 5);
    for (auto &b : buf)
        b = (u8)rng();
    // 4101 is 512 blocks of eight and a tail of 5 bytes, which takes the bytewise path.
    for (size_t len : {8, 16, 512, 4096, 4101})
        EXPECT_EQ(crc16_folded(0xFFFF, buf.data(), len), crc16_bytewise(0xFFFF, buf.data(), len))
            << len;
}
} // namespace

// Hardware timers of controller 0 against the model's timer registers.
namespace
{
using namespace ncxv3;
using ncxcard::gen3_timers;

// Shutdown stops the host while a timer is allocated and running, so a test processes its expiries
// and frees its timers before it ends. Both controllers get timers, but the helpers act on
// controller 0.
class Timers : public ncx_test::periph_test
{
  protected:
    void SetUp() override
    {
        periph_test::SetUp();
        for (unsigned c = 0; c < 2; c++) {
            gwtimers *t = gwtimers_init(ctl(c));
            ASSERT_FALSE(IS_ERR_OR_NULL(t));
            periph_->ctl[c].timers = t;
        }
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp has failed, and periph_ may then be null. The timers are
        // shut down while the controllers still exist, before the base fixture goes.
        if (periph_)
            for (unsigned c = 0; c < 2; c++)
                gwtimers_shutdown(ctl(c), periph_->ctl[c].timers);
        periph_test::TearDown();
    }
    gwtimers *tm() { return periph_->ctl[0].timers; }
    // Frees whatever is marked in allocated. A running timer must not be freed, so pending
    // expiries have to be processed before the call.
    void free_all()
    {
        for (int t = 0; t < GW_TIMERS; t++)
            if (tm()->allocated & (1ul << t)) tsr_nand_free_timer(pc(), t);
    }

    // The callback argument carries a small integer in the pointer itself. calls is static because
    // the callback gets no fixture, and it outlives a test, so tests clear it first.
    static void record(void *data) { calls.push_back((int)(uintptr_t)data); }
    static std::vector<int> calls;
};
std::vector<int> Timers::calls;

TEST_F(Timers, InitAcknowledgesAndDisablesEverything)
{
    EXPECT_EQ(timers_->status(0), 0u);
    EXPECT_EQ(timers_->mask(0), 0u);
    // All ones stands for a timer that has not been armed since init.
    for (auto &s : tm()->stats)
        EXPECT_EQ(s.last_value, ~0ull);
}

TEST_F(Timers, FourTimersThenBusy)
{
    // Timers are handed out lowest number first, one mask bit each; the fifth request finds none.
    // Freeing timer 1 turns 0xF into 0xD, and the next request gets 1 back.
    for (int t = 0; t < GW_TIMERS; t++)
        EXPECT_EQ(tsr_nand_alloc_timer(pc()), t);
    EXPECT_EQ(tsr_nand_alloc_timer(pc()), -EBUSY);
    EXPECT_EQ(timers_->mask(0), 0xFu);

    tsr_nand_free_timer(pc(), 1);
    EXPECT_EQ(timers_->mask(0), 0xDu);
    EXPECT_EQ(tsr_nand_alloc_timer(pc()), 1); // the lowest free one
    free_all();
    EXPECT_EQ(timers_->mask(0), 0u);
}

TEST_F(Timers, ArmingWritesCyclesAndIgnoresASecondArm)
{
    // Numbers cannot be chosen, so three are taken to reach timer 2.
    for (int t = 0; t < 3; t++)
        ASSERT_EQ(tsr_nand_alloc_timer(pc()), t);
    calls.clear();
    EXPECT_EQ(tsr_nand_start_timer(pc(), 2, 100, record, (void *)2), 0);
    EXPECT_EQ(timers_->value(0, 2), 12500u); // 100 us at 125 MHz
    EXPECT_EQ(tm()->stats[2].requests, 1u);
    EXPECT_EQ(tm()->stats[2].last_value, 12500u);

    // Arming a running timer reports success but changes nothing: count, value and callback
    // argument stay, which is why calls later holds 2 and not 99.
    EXPECT_EQ(tsr_nand_start_timer(pc(), 2, 7, record, (void *)99), 0);
    EXPECT_EQ(timers_->value(0, 2), 12500u);
    EXPECT_EQ(tm()->stats[2].requests, 1u);

    ASSERT_TRUE(timers_->expire(0, 2));
    tsr_timer_process_response(ctl(), timers_->status(0));
    EXPECT_EQ(calls, std::vector<int>{2});
    free_all();
}

TEST_F(Timers, ExpiriesRunCallbacksLowestFirstAndAcknowledgeEach)
{
    for (int t = 0; t < 3; t++)
        ASSERT_EQ(tsr_nand_alloc_timer(pc()), t);
    calls.clear();
    // Armed in the order 2, 0, 1 to show that callbacks follow the timer number and not the order
    // of arming.
    ASSERT_EQ(tsr_nand_start_timer(pc(), 2, 10, record, (void *)2), 0);
    ASSERT_EQ(tsr_nand_start_timer(pc(), 0, 10, record, (void *)0), 0);
    ASSERT_EQ(tsr_nand_start_timer(pc(), 1, 10, record, (void *)1), 0);
    ASSERT_TRUE(timers_->expire(0, 0));
    ASSERT_TRUE(timers_->expire(0, 2));
    ASSERT_EQ(timers_->status(0), 0b0101u);

    // Only timers 0 and 2 are in the status; timer 1 stays running, so running becomes 0b0010, and
    // the callback slot of a served timer is cleared.
    tsr_timer_process_response(ctl(), 0b0101);
    EXPECT_EQ(calls, (std::vector<int>{0, 2}));
    EXPECT_EQ(timers_->status(0), 0u);
    EXPECT_EQ(tm()->running, 0b0010ul);
    EXPECT_EQ(tm()->stats[0].responses, 1u);
    EXPECT_EQ(tm()->stats[1].responses, 0u);
    EXPECT_EQ(tm()->callback[0], nullptr);

    // An expired timer can be armed again; the waiter of a timer that is
    // not running returns at once.
    EXPECT_EQ(tsr_nand_wait_for_timer(pc(), 0), 0);
    // An argument of 10 tells this second run of timer 0 from the first; the last pass then
    // appends 10 and 1.
    ASSERT_EQ(tsr_nand_start_timer(pc(), 0, 10, record, (void *)10), 0);
    EXPECT_EQ(tm()->stats[0].requests, 2u);

    ASSERT_TRUE(timers_->expire(0, 0));
    ASSERT_TRUE(timers_->expire(0, 1));
    tsr_timer_process_response(ctl(), timers_->status(0));
    EXPECT_EQ(calls, (std::vector<int>{0, 2, 10, 1}));
    free_all();
}

TEST_F(Timers, WaiterReturnsOnceTheExpiryIsProcessed)
{
    ASSERT_EQ(tsr_nand_alloc_timer(pc()), 0);
    ASSERT_EQ(tsr_nand_start_timer(pc(), 0, 50, nullptr, nullptr), 0);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        tsr_nand_wait_for_timer(pc(), 0);
        done = true;
    });
    // Before the expiry the waiter must still be blocked, so this check expects the time limit of
    // 50 to run out.
    EXPECT_FALSE(ncx_test::eventually([&] { return done.load(); }, 50));
    ASSERT_TRUE(timers_->expire(0, 0));
    tsr_timer_process_response(ctl(), timers_->status(0));
    EXPECT_TRUE(ncx_test::eventually([&] { return done.load(); }));
    // The thread refers to done and to the fixture, so it is joined before either goes and before
    // timer 0 is freed.
    waiter.join();
    free_all();
}

TEST_F(Timers, CardExpiriesOfIdleTimersAreRefused)
{
    ASSERT_EQ(tsr_nand_alloc_timer(pc()), 0);
    calls.clear();
    ASSERT_EQ(tsr_nand_start_timer(pc(), 0, 10, record, (void *)0), 0);
    // The status claims timers 0 and 3. Timer 3 is not allocated, so its bit is logged and dropped
    // while timer 0 is served as usual.
    tsr_timer_process_response(ctl(), 0b1001); // timer 3 was never handed out
    EXPECT_EQ(calls, std::vector<int>{0});
    EXPECT_EQ(tm()->stats[3].responses, 0u);
    EXPECT_TRUE(log_.contains("Expiry of timer 3 ignored"));

    // An expiry the card shows for a timer that is not running.
    model_->regs().on(
        0x50040, 8, [](u64, unsigned) -> u64 { return 1; }, nullptr);
    // The status register now reads 1 whatever happens, so the free finds an expiry for timer 0,
    // which has already been served. It logs that, returns the status and still releases the
    // timer.
    EXPECT_EQ(tsr_nand_free_timer(pc(), 0), 1u);
    EXPECT_TRUE(log_.contains("Timer 0 freed with an expiry pending"));
    EXPECT_EQ(tm()->allocated, 0ul);
}

TEST_F(Timers, FreeReturnsTheStatusRead)
{
    ASSERT_EQ(tsr_nand_alloc_timer(pc()), 0);
    ASSERT_EQ(tsr_nand_alloc_timer(pc()), 1);
    ASSERT_EQ(tsr_nand_start_timer(pc(), 1, 10, nullptr, nullptr), 0);
    ASSERT_TRUE(timers_->expire(0, 1)); // pending, not yet processed
    // The return value is the whole status register, here timer 1's pending expiry, and not the
    // state of the freed timer. Freeing timer 0 leaves that expiry for the next response.
    EXPECT_EQ(tsr_nand_free_timer(pc(), 0), 0b10u);
    EXPECT_EQ(timers_->value(0, 0), 0u);
    tsr_timer_process_response(ctl(), timers_->status(0));
    free_all();
}

TEST_F(Timers, CallerErrorsStopTheHost)
{
    // EXPECT_DEATH runs its statement in a child process, so timer 0 is still running here
    // afterwards and can be served and freed normally. The three misuses are freeing a running
    // timer, arming one that was not handed out and shutting down with one in use.
    NCX_DEATH_TEST_NOT_UNDER_TSAN();
    ASSERT_EQ(tsr_nand_alloc_timer(pc()), 0);
    ASSERT_EQ(tsr_nand_start_timer(pc(), 0, 10, nullptr, nullptr), 0);
    EXPECT_DEATH(tsr_nand_free_timer(pc(), 0), "PANIC: BUG: drivers/port/src/tsr_timer.cc");
    EXPECT_DEATH(tsr_nand_start_timer(pc(), 3, 10, nullptr, nullptr),
                 "PANIC: BUG: drivers/port/src/tsr_timer.cc");
    EXPECT_DEATH(gwtimers_shutdown(ctl(), tm()), "PANIC: BUG: drivers/port/src/tsr_timer.cc");
    ASSERT_TRUE(timers_->expire(0, 0));
    tsr_timer_process_response(ctl(), timers_->status(0));
    free_all();
}
} // namespace

// The I2C master: version 2 against the model's monitor, version 1 against
// a fake of the byte-level master core and its monitor.
namespace
{
using namespace ncxv3;
using ncxcard::gen3_monitor;

class I2cV2 : public ncx_test::periph_test
{
};

TEST_F(I2cV2, ReadsComeFromThePolledCopies)
{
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
    for (u32 r : {4u, 12u}) {
        // Nonzero at the start to show that the refused read sets it to 0.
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
    // The retry hides a single failure: 0 is returned, nothing is logged and the one recorded word
    // is 0x0E0CB2. Two failures in a row reach the caller as -EIO.
    monitor_->fail_writes(1);
    EXPECT_EQ(tsr_i2c_reg_write(ctl(), 14, 0x0C, 0xB2), 0);
    EXPECT_EQ(monitor_->writes(), std::vector<u32>{(14u << 16) | 0x0CB2});
    EXPECT_FALSE(log_.contains("Error seen in writing to TMP Ctrl reg"));

    monitor_->fail_writes(2);
    EXPECT_EQ(tsr_i2c_reg_write(ctl(), 3, 0x08, 0x00), -EIO);
    EXPECT_EQ(monitor_->config(3), 0);
    EXPECT_TRUE(log_.contains("Error seen in writing to TMP Ctrl reg: 3, reg-val 0x4000000, "
                              "TmpIndirCtrl 0x3030800"));
}

TEST_F(I2cV2, IndirectWriteGivesUpWhenBusyStays)
{
    // The status is loaded up to 100 times, 2 ms apart: 100 busy loads exhaust that, 99 do not.
    monitor_->busy_loads(99 + 1);
    EXPECT_EQ(tsr_i2c_reg_write(ctl(), 1, 0xF9, 0x02), -EINVAL);
    EXPECT_TRUE(log_.contains("Did not receive an acknowledegment. offset 1, reg-val 0x1000000"));

    monitor_->busy_loads(99); // the last status load shows it done
    u64 t0 = plat::clock_now_ns();
    EXPECT_EQ(tsr_i2c_reg_write(ctl(), 1, 0xF9, 0x02), 0);
    EXPECT_GE(plat::clock_now_ns() - t0, 99 * 2000000ull);
}

// The full list of words setup should write, in order: register number from bit 16 up, value
// below. The board revision changes registers 12, 14, 16 and 21; the rest is shared.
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
        // writes() also holds the previous round, so the comparison begins at this index.
        size_t before = monitor_->writes().size();
        ASSERT_EQ(tsr_i2c_setup(ctl()), 0);
        std::vector<u32> w = monitor_->writes();
        EXPECT_EQ(std::vector<u32>(w.begin() + (long)before, w.end()), setup_writes(rev_e));
        EXPECT_TRUE(monitor_->polling());
    }
}

TEST_F(I2cV2, SetupRefusesAnotherMonitor)
{
    monitor_->set_device_id(0x23FE);
    EXPECT_EQ(tsr_i2c_setup(ctl()), -EINVAL);
    EXPECT_TRUE(log_.contains("Could not init TMP13. Expected Device ID = 0x23ff, Found 0x23fe"));
    EXPECT_EQ(monitor_->writes().size(), 1u); // register 0 only
    EXPECT_TRUE(monitor_->polling());
}

TEST_F(I2cV2, FailedSetupWriteEndsTheSetup)
{
    // The first write and its retry both fail, and setup goes no further.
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

    u64 read(u64 off)
    {
        std::lock_guard<std::mutex> g(mu_);
        // Served before the busy count is touched, so only status loads run it down.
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
        // Writing the data register has no effect of its own; the byte waits here for the next
        // command.
        if (off == txrx_off) {
            txrx_ = (u8)val;
            return;
        }
        commands.push_back((u32)val);
        busy_left_ = busy_loads;
        nack_ = false;
        // Must come before the write branch, because 0x90 includes bit 4 as well. Bit 0 of the
        // address byte, the direction, is masked, so 0xB8 and 0xB9 are both answered.
        if ((val & 0x90) == 0x90) { // start with the address byte
            if (!answers || (txrx_ & 0xFE) != 0xB8) {
                nack_ = true;
                return;
            }
            // ptr_ survives a repeated start; that is how a read finds the register selected just
            // before it.
            written_ = 0;
            read_hi_ = true;
        } else if (val & 0x10) {
            if (written_ == 0)
                ptr_ = txrx_;
            else if (written_ == 1)
                hi_ = txrx_;
            else if (written_ == 2)
                regs[ptr_] = (u16)(hi_ << 8 | txrx_);
            written_++;
        } else if (val & 0x20) {
            // The first read after a start gives the high byte and later ones the low byte: 0x1234
            // comes as 0x12, 0x34.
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
        // Copied into both handlers to keep the fake alive while the register model can still call
        // them.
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
    EXPECT_EQ(fake_->commands, (std::vector<u32>{0x90, 0x10, 0x90, 0x20, 0x68}));
    // Five commands with three busy loads each take as long as the unanswered read below, which
    // stops after one: 160 us plus five waits of 2 ms.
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
    // This command goes to the fake directly and copies busy_loads into its countdown, so the
    // field has to be set first. 101 busy loads are too many; after 100 the next load sees the
    // end.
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

// Sensor readings through the model's monitor, the on-chip temperature
// register and the secondary controller's configuration space.
namespace
{
using namespace ncxv3;
using ncxcard::gen3_monitor;

// A temperature sensor word: 1/16 C in bits 3-15, status bits 0-1.
u16 temp_word(int sixteenths, unsigned status = 0)
{
    // 40 C is 640 sixteenths, shifted to 0x1400. Going through u32 keeps the shift defined for
    // negative input: -32, that is -2 C, becomes 0xFF00 after truncation to 16 bits.
    return (u16)(((u32)sixteenths << 3) | status);
}
u16 celsius(int c)
{
    return temp_word(c * 16);
}

class Sensors : public ncx_test::periph_test
{
  protected:
    void SetUp() override
    {
        periph_test::SetUp();
        // Setup has to succeed before sensors_ready is set; without that flag the read functions
        // return fixed neutral values.
        ASSERT_EQ(tsr_i2c_setup(ctl()), 0);
        periph_->sensors_ready = 1;
    }
};

TEST_F(Sensors, ModelTemperatureChangesTheReading)
{
    monitor_->set_temperature(gen3_monitor::FPGA_TEMP0, 40);
    // Readings are whole kelvins, Celsius plus 273: 40 gives 313.
    EXPECT_EQ(fc_temperature_read(ctl(0)), 313);
    monitor_->set_temperature(gen3_monitor::FPGA_TEMP0, 55.5);
    EXPECT_EQ(fc_temperature_read(ctl(0)), 328 + 1); // 55.5 C rounds to 56
    monitor_->set_temperature(gen3_monitor::FPGA_TEMP1, 61);
    // Controller 0 reads the sensors numbered 0 and controller 1 those numbered 1.
    EXPECT_EQ(fc_fpgatemperature_read_v2(ctl(1)), 334);
    monitor_->set_temperature(gen3_monitor::PCB_TEMP0, 30);
    monitor_->set_temperature(gen3_monitor::PCB_TEMP1, 31);
    EXPECT_EQ(fc_pcbtemperature_read_v2(ctl(0)), 303);
    EXPECT_EQ(fc_pcbtemperature_read_v2(ctl(1)), 304);
    EXPECT_EQ(gw_temperature_read(pc()), 334); // the hotter controller
    // Five single reads plus one per controller from gw_temperature_read.
    EXPECT_EQ(periph_->temp_reads, 7u);
}

TEST_F(Sensors, HotFirstSampleGoesIntoTheMedianOfFive)
{
    // A plain 40 C needs one sample, but a first sample of 85 leads to five. Sorted they are 70,
    // 80, 85, 90 and 95, so the middle one gives 85 + 273 = 358.
    monitor_->queue_raw(gen3_monitor::FPGA_TEMP0,
                        {celsius(85), celsius(90), celsius(70), celsius(95), celsius(80)});
    EXPECT_EQ(fc_temperature_read(ctl()), 273 + 85);
    EXPECT_EQ(periph_->temp_reads, 5u);
}

// One scripted series of sensor words with the result and the counters it should leave behind. The
// queued words are served first, after which steady repeats without end.
struct sample_case {
    const char *name;
    std::vector<u16> words; // then the sensor's steady value
    u16 steady;
    int kelvin;
    u32 reads, status0, status1, range, failed;
};

class SampleCases : public Sensors, public ::testing::WithParamInterface<sample_case>
{
};

TEST_P(SampleCases, Reading)
{
    const sample_case &c = GetParam();
    monitor_->set_raw(gen3_monitor::FPGA_TEMP0, c.steady);
    monitor_->queue_raw(gen3_monitor::FPGA_TEMP0, c.words);
    EXPECT_EQ(fc_fpgatemperature_read_v2(ctl()), c.kelvin);
    EXPECT_EQ(periph_->temp_reads, c.reads);
    EXPECT_EQ(periph_->temp_status0, c.status0);
    EXPECT_EQ(periph_->temp_status1, c.status1);
    EXPECT_EQ(periph_->temp_range, c.range);
    EXPECT_EQ(periph_->temp_failed, c.failed);
}

// A word refused for its status bits or its range leads to up to 20 further samples, 21 reads in
// all, before -EINVAL. Otherwise the reading is the median of five good samples: one bad word plus
// five makes 6 reads. In the last case 20, 21, 22, 24, 99 gives 22, and the steady 50 is not
// reached.
INSTANTIATE_TEST_SUITE_P(
    Temperature, SampleCases,
    ::testing::Values(
        sample_case{"plain", {}, temp_word(40 * 16), 313, 1, 0, 0, 0, 0},
        sample_case{"status0_always", {}, temp_word(40 * 16, 1), -EINVAL, 21, 21, 0, 0, 1},
        sample_case{
            "status1_then_good", {temp_word(40 * 16, 2)}, temp_word(41 * 16), 314, 6, 0, 1, 0, 0},
        // -2 C rounds to -1 and is refused; -0.5 C rounds to 0 and is taken.
        sample_case{"minus_two_refused", {temp_word(-32)}, temp_word(-8), 273, 6, 0, 0, 1, 0},
        sample_case{
            "above_100", {temp_word(101 * 16)}, temp_word(101 * 16), -EINVAL, 21, 0, 0, 21, 1},
        sample_case{
            "median",
            {temp_word(-32), celsius(20), celsius(24), celsius(21), celsius(99), celsius(22)},
            celsius(50),
            273 + 22,
            6,
            0,
            0,
            1,
            0}),
    [](const ::testing::TestParamInfo<sample_case> &i) { return std::string(i.param.name); });

TEST_F(Sensors, OnChipTemperatureRegister)
{
    const u64 temp_reg = 0xE0000;
    model_->regs().write(temp_reg, 0x8000, 8);
    EXPECT_EQ(fc_temperature_read_pardix(ctl()), 252);
    // The calibration is added to the converted value: 252 - 4 = 248. A full-scale register is
    // refused.
    periph_->ctl[0].temp_calib = -4;
    EXPECT_EQ(fc_temperature_read_pardix(ctl()), 248);
    model_->regs().write(temp_reg, 0xFFFF, 8);
    EXPECT_EQ(fc_temperature_read_pardix(ctl()), -EINVAL);
}

TEST_F(Sensors, WithoutSensorsNeutralValues)
{
    // With the flag cleared the calls do not fail: temperatures give 273, that is 0 C, the other
    // readings 0, and a configuration read clears its output. The read counter stays at 0.
    periph_->sensors_ready = 0;
    EXPECT_EQ(fc_fpgatemperature_read_v2(ctl()), 273);
    EXPECT_EQ(fc_pcbtemperature_read_v2(ctl()), 273);
    EXPECT_EQ(fc_temperature_read_pardix(ctl()), 273);
    EXPECT_EQ(gw_read_voltage_mV(pc()), 0);
    EXPECT_EQ(gw_read_power_mW(pc()), 0);
    EXPECT_EQ(gw_read_current_mA(pc()), 0);
    u32 v = 0xDEADBEEF;
    EXPECT_EQ(read_secondary_pcie_config_dword(pc(), 0x10, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(periph_->temp_reads, 0u);
}

TEST_F(Sensors, NoControllerGivesTheLowestValue)
{
    periph_->controller_mask = 0;
    // The hottest of no controllers: the maximum keeps its lowest value instead of becoming an
    // error code.
    EXPECT_EQ(gw_temperature_read(pc()), INT_MIN);
}

TEST_F(Sensors, Voltage)
{
    // 0x2F00 is 12032, and the reading in millivolts is half of that.
    monitor_->set_raw(gen3_monitor::VOLTAGE, 0x2F00);
    EXPECT_EQ(gw_read_voltage_mV(pc()), 6016);
    monitor_->set_voltage_mv(12000);
    EXPECT_EQ(gw_read_voltage_mV(pc()), 12000);
}

TEST_F(Sensors, PowerAveragesOverTheSamplingFactor)
{
    EXPECT_EQ(card_regs(pc())->pseudo_regs, nullptr); // default factor 16
    // A multiple of 3 mW, the weight of one raw count, so it comes back without rounding.
    monitor_->set_power_mw(25002);
    EXPECT_EQ(gw_read_power_mW(pc()), 25002);

    ncxcommon::proc_reg set[PSEUDO_REG_SET] = {};
    // set is a local array, so the pointer to it is cleared at the end of the test, before the
    // fixture is torn down.
    card_regs(pc())->pseudo_regs = set;
    struct {
        s64 factor;
        std::vector<u16> words;
        int mw;
    } cases[] = {
        {4, {100, 101, 102, 104}, 305}, // (1221 + 2) / 4
        {3, {100, 101, 101}, 302},      // (906 + 1) / 3
        {0, {7}, 21},                   // below 1: one sample
        {-3, {7}, 21},
    };
    // Each raw count is 3 mW and half the factor is added before dividing. For 100, 101, 102 and
    // 104 the sum is 407 x 3 = 1221, and 1223 / 4 gives 305.
    for (auto &c : cases) {
        SCOPED_TRACE(c.factor);
        // A negative factor is stored through u64 and still counts as below 1.
        set[PR_GW_I2C_SF].value = (u64)c.factor;
        // Reads beyond the queued words would return 0 and pull the average down, so the result
        // also checks the number of samples.
        monitor_->set_raw(gen3_monitor::POWER, 0);
        monitor_->queue_raw(gen3_monitor::POWER, c.words);
        EXPECT_EQ(gw_read_power_mW(pc()), c.mw);
    }
    card_regs(pc())->pseudo_regs = nullptr;
}

TEST_F(Sensors, CurrentByBoardRevision)
{
    ncxcommon::proc_reg set[PSEUDO_REG_SET] = {};
    card_regs(pc())->pseudo_regs = set;
    struct {
        u32 rev_e;
        s64 factor;
        std::vector<u16> words;
        int ma;
    } cases[] = {
        {0, 2, {1000, 1001}, 140},  // (1400 + 1401 + 5) / 10 = 280, (280 + 1) / 2
        {1, 2, {1000, 1001}, 150},  // (1500 + 1501 + 5) / 10 = 300, (300 + 1) / 2
        {0, 0, {5000}, 700},        // below 1: one sample
        {0, 2, {1000, 0x8000}, -1}, // bit 15: no reading
    };
    // Each sample is scaled by 1.4, or 1.5 with revE set, and truncated before summing: 1001 gives
    // 1401 or 1501. Bit 15 in the second sample discards the good first one, and the whole reading
    // is -1.
    for (auto &c : cases) {
        SCOPED_TRACE(c.ma);
        periph_->revE = c.rev_e;
        set[PR_GW_I2C_SF].value = (u64)c.factor;
        monitor_->set_raw(gen3_monitor::CURRENT, 0);
        monitor_->queue_raw(gen3_monitor::CURRENT, c.words);
        EXPECT_EQ(gw_read_current_mA(pc()), c.ma);
    }
    // Default averaging and board are restored for the last check, a round trip of the model's own
    // 2000 mA.
    card_regs(pc())->pseudo_regs = nullptr;
    periph_->revE = 0;
    monitor_->set_current_ma(2000);
    EXPECT_EQ(gw_read_current_mA(pc()), 2000);
}

// The secondary controller's configuration space behind the latch: a read
// request latches after `latch_after` polls.
struct secondary_fake {
    std::mutex mu;
    // 64 dwords cover offsets below 0x100, and the tests stay within them.
    u32 config[64] = {};
    int latch_after = 0;
    int polls = 0;
    u32 rdata = 0;
    u64 requests = 0;
};

class Secondary : public Sensors
{
  protected:
    void SetUp() override
    {
        // Needed first: the base fixture sets sensors_ready, without which a configuration read
        // returns just zeros.
        Sensors::SetUp();
        fake_ = std::make_shared<secondary_fake>();
        // The index goes into both halves of each dword, so a wrong dword or the wrong half shows:
        // entry 4 is 0x0A0F0C04, whose upper half 0x0A0F is the word at 0x12.
        for (u32 i = 0; i < 64; i++)
            fake_->config[i] = 0x10001 * i + 0x0A0B0C00;
        auto f = fake_;
        // A request restarts the poll count, so each one waits for the latch again. Low byte 0xD
        // is a read with the byte offset from bit 8 up: 0x34 picks dword 13.
        model_->regs().on(0xD0200, 8, nullptr, [f](u64, u64 v, unsigned) {
            std::lock_guard<std::mutex> g(f->mu);
            f->requests++;
            f->polls = 0;
            if ((v & 0xFF) == 0xD) f->rdata = f->config[((v >> 8) & 0xFFF) / 4];
        });
        model_->regs().on(
            0xD0280, 8,
            [f](u64, unsigned) -> u64 {
                std::lock_guard<std::mutex> g(f->mu);
                // Counted before comparing: with latch_after 3 the fourth poll is the first to see
                // the latch.
                return ++f->polls > f->latch_after ? 1 : 0;
            },
            nullptr);
        model_->regs().on(
            0xD0220, 8,
            [f](u64, unsigned) -> u64 {
                std::lock_guard<std::mutex> g(f->mu);
                return f->rdata;
            },
            nullptr);
    }
    std::shared_ptr<secondary_fake> fake_;
};

TEST_F(Secondary, DwordWordAndByte)
{
    fake_->latch_after = 3;
    u32 d = 0;
    EXPECT_EQ(read_secondary_pcie_config_dword(pc(), 0x34, &d), 0);
    EXPECT_EQ(d, fake_->config[0x34 / 4]);
    u16 w = 0;
    EXPECT_EQ(read_secondary_pcie_config_word(pc(), 0x12, &w), 0);
    EXPECT_EQ(w, (u16)(fake_->config[4] >> 16));
    u8 b = 0;
    EXPECT_EQ(read_secondary_pcie_config_byte(pc(), 0x0B, &b), 0);
    EXPECT_EQ(b, (u8)(fake_->config[2] >> 24));
}

TEST_F(Secondary, LatchThatNeverSetsTimesOut)
{
    // The latch does not come in time, so 101 polls are made with 100 waits of 1 ms between them,
    // and the output is cleared. With latch_after 100 the 101st poll still succeeds.
    fake_->latch_after = 1000;
    u32 d = 0xDEADBEEF;
    u64 t0 = plat::clock_now_ns();
    EXPECT_EQ(read_secondary_pcie_config_dword(pc(), 0x10, &d), -ENOENT);
    EXPECT_EQ(d, 0u);
    EXPECT_EQ(fake_->polls, 101);
    EXPECT_EQ(plat::clock_now_ns() - t0, 100 * 1000000ull);

    fake_->latch_after = 100; // the last poll finds it
    EXPECT_EQ(read_secondary_pcie_config_dword(pc(), 0x10, &d), 0);
    EXPECT_EQ(d, fake_->config[4]);
}
} // namespace

// NAND identification and die ids: decoding and comparison of the model's
// identification bytes, the complement test, and the reads of every
// channel and subchannel through the controller.
namespace
{
using namespace ncxv3;

class Ident : public ncx_test::periph_test
{
  protected:
    // The identification buffer of one channel/subchannel as the controller
    // returns it: word w of slice s at w x (the card's slices) + s.
    void fill_buffer(unsigned c, unsigned ch, unsigned sub)
    {
        // Words are spaced by the card's slice count even though the loop fills only the fixture's
        // slices; unused places stay zero from the memset.
        const u32 stride = regs_->slices;
        memset(buf_, 0, sizeof(buf_));
        for (u32 s = 0; s < slices; s++) {
            u8 b[GEN3_IDENT_BYTES];
            ncxcard::gen3_ident_bytes(*model_, c, s, ch, sub, b);
            for (u32 w = 0; w < CFI_WORDS; w++)
                memcpy(&buf_[w * stride + s], b + 4 * w, 4);
        }
    }
    void set_row(u32 dbid)
    {
        ncxcard::gen3_ident_set_dbid(*model_, dbid);
        for (auto &c : regs_->ctl)
            c.row = ncx_test::card_row(dbid);
    }
    const card_info_entry *row() { return regs_->ctl[0].row; }
    u8 *entry(unsigned c, int slice, int ch, int sub)
    {
        // Entries lie back to back from the start of dieid, so index times entry size is the byte
        // offset.
        return periph_->ctl[c].dieid[0] + dieid_entry_index(slice, ch, sub) * DIEID_ENTRY_SIZE;
    }

    u32 buf_[CFI_BUF_SIZE / 4];
};

TEST_F(Ident, ModelIdentificationDecodesToItsRow)
{
    for (u32 dbid : {0x01000000u, 0x04000000u, 0x06000000u, 0x0B000000u, 0xFF000000u}) {
        SCOPED_TRACE(dbid);
        set_row(dbid);
        fill_buffer(0, 2, 1);
        nand_cfi cfi;
        u64 match = 0;
        u8 raw[CFI_RAW_LEN];
        tsr_nand_cfi_process_data(row(), buf_, &cfi, 0x3F, &match, raw, 2, 1, ctl());
        EXPECT_EQ(match, 0x3Fu);
        EXPECT_EQ(cfi.maker, row()->maker_code);
        EXPECT_EQ(cfi.device, row()->device_code);
        EXPECT_EQ(cfi.wb_size, row()->page_size);
        EXPECT_EQ(cfi.plane_num, row()->planes);
        EXPECT_EQ((u64)cfi.plane_num * cfi.plane_size, row()->die_size);
        EXPECT_LE(cfi.eb_size / row()->page_size, 256u);
        EXPECT_EQ(cfi.red_size, 16);
        EXPECT_EQ(raw[0], row()->maker_code);
        EXPECT_EQ(raw[1], row()->device_code);
        EXPECT_EQ(raw[6], 0);
    }
}

TEST_F(Ident, DecodeTable)
{
    const card_info_entry *r = ncx_test::card_row(0x01000000);
    // 0xE5 is 0b11100101; its fields from the bottom, 1, 1, 2, 1 and 1, give the first five
    // results. 0x2E has 2 for the page size in its low pair and 2 for the erase block in bits 4
    // and 5. 0x2C has 3 for the planes in bits 2 and 3, and 2 for the plane size above.
    const u8 id[] = {0x89, 0x88, 0xE5, 0x2E, 0x2C, 0x00};
    nand_cfi cfi;
    cfi_decode(r, id, &cfi);
    EXPECT_EQ(cfi.chip_num, 2);  // 1 << 1
    EXPECT_EQ(cfi.cell_type, 4); // 1 << (1 + 1)
    EXPECT_EQ(cfi.pgm_pages, 4); // 1 << 2
    EXPECT_EQ(cfi.interleave, 1);
    EXPECT_EQ(cfi.cache_pgm, 1);
    EXPECT_EQ(cfi.red_size, 16); // bit 2
    EXPECT_EQ(cfi.chip_org, 8);  // bit 6 clear
    EXPECT_EQ(cfi.serial, 1);    // bit 3
    EXPECT_EQ(cfi.plane_num, 8); // 1 << 3
    EXPECT_EQ(cfi.plane_size, 1ull << (2 + 29));
    EXPECT_EQ(cfi.eb_size, 1u << (2 + 21));
    EXPECT_EQ(cfi.wb_size, 1024 << 2);

    // The flag selects bytes at even offsets, six of them; without it the first five bytes are
    // copied. Either way the rest of the eight is zeroed, which the uninitialised dst makes
    // visible.
    u8 src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, dst[8];
    copy_mapdata_to_cfi(src, dst, 1);
    EXPECT_EQ(0, memcmp(dst, (const u8[]){1, 3, 5, 7, 9, 11, 0, 0}, 8));
    copy_mapdata_to_cfi(src, dst, 0);
    EXPECT_EQ(0, memcmp(dst, (const u8[]){1, 2, 3, 4, 5, 0, 0, 0}, 8));
}

TEST_F(Ident, SilentSlicesAndWrongMakers)
{
    const u8 zero[6] = {}, toshiba[6] = {0x98, 0x3A, 0x84, 0x07, 0x28, 0};
    ncxcard::gen3_ident_set(*model_, 0, 0, 1, 2, toshiba);
    ncxcard::gen3_ident_set(*model_, 0, 2, 1, 2, zero);
    fill_buffer(0, 1, 2);
    nand_cfi cfi;
    u64 match = 0;
    u8 raw[CFI_RAW_LEN];
    plat::log_capture cap;
    tsr_nand_cfi_process_data(row(), buf_, &cfi, 0x3F, &match, raw, 1, 2, ctl());
    // Slices 0 and 2 are out. Only slice 0 is logged, as the zero answer of slice 2 counts as
    // silence.
    EXPECT_EQ(match, 0b111010u);
    EXPECT_EQ(cfi.maker, 0x89);
    EXPECT_TRUE(cap.contains(
        "CFI maker code mismatch at slice 0 channel 1 subch 2. Found 152, 58, expected 137, 136"));
    EXPECT_EQ(cap.count("CFI maker code mismatch"), 1u);

    // Slices outside the mask are not looked at; no slice of the row: none
    // matches, without a message.
    tsr_nand_cfi_process_data(row(), buf_, &cfi, 0b000110, &match, raw, 1, 2, ctl());
    EXPECT_EQ(match, 0b000010u);
    tsr_nand_cfi_process_data(row(), buf_, &cfi, 0b000101, &match, raw, 1, 2, ctl());
    EXPECT_EQ(match, 0u);
    EXPECT_EQ(cap.count("CFI maker code mismatch"), 1u);
}

TEST_F(Ident, ComplementTest)
{
    u8 *e = entry(0, 3, 1, 2);
    for (int i = 0; i < 16; i++) {
        // Starts 0x05, 0x2A, 0x4F, the bytes expected in the message.
        e[i] = (u8)(i * 37 + 5);
        e[16 + i] = (u8)~e[i];
    }
    EXPECT_EQ(dieid_check_dieid_and_complement_one(ctl(), 3, 1, 2, 0), 0);
    e[16 + 7] ^= 0x10;
    EXPECT_EQ(dieid_check_dieid_and_complement_one(ctl(), 3, 1, 2, 5), 1);
    EXPECT_TRUE(ring_has(0, "DIEID copy 5 for drive 'a' slice 3 channel  1 subchannel  2  has a "
                            "differing complement"));
    EXPECT_TRUE(ring_has(0, "dieid-compl bytes 05 2a 4f"));

    set_row(0xF0000000); // no die id: nothing to test
    // The damaged entry passes now because the row has no die id.
    EXPECT_EQ(dieid_check_dieid_and_complement_one(ctl(), 3, 1, 2, 0), 0);
}
// The identification and die-id reads through the controller's meta-slice
// ports: slice index i of the masks and buffers is meta-slice i, whose
// first slice (model slice 2i) answers.
class IdentOnModel : public Ident
{
  protected:
    void SetUp() override
    {
        Ident::SetUp();
        ports_ = std::make_unique<ncxcard::gen3_ports>(model_->regs(), 2, slices);
        ncx_gwucode_init();
        ncxfw_init();
        for (unsigned c = 0; c < 2; c++) {
            port_ctl_regs &r = regs_->ctl[c];
            // Slices 2m and 2m + 1 form meta-slice m; s2ms maps back by halving, 5 to 2.
            for (u32 m = 0; m < PORT_MAX_META_SLICES; m++) {
                r.ms_pairs[m][0] = (s32)(2 * m);
                r.ms_pairs[m][1] = (s32)(2 * m + 1);
                r.ms_mask[m] = 1u << m;
            }
            for (u32 sl = 0; sl < PORT_MAX_SLICES; sl++) {
                r.s2ms[sl] = (s32)(sl / 2);
                memset(r.lba_bits[sl], 27, sizeof(r.lba_bits[sl]));
            }
            ASSERT_EQ(imem_init(ctl(c), "init"), 0);
        }
        load();
    }
    void TearDown() override
    {
        // Built on the model's registers, so released before the base fixture lets go of the
        // model.
        ports_.reset();
        Ident::TearDown();
    }
    void load()
    {
        for (unsigned c = 0; c < 2; c++)
            ncxcard::gen3_ident_load(*model_, *ports_, c, slices);
    }
    static constexpr u64 mask = 0x7;         // the controller's three meta-slices
    static constexpr u64 slices_mask = 0x3F; // and their six slices

    std::unique_ptr<ncxcard::gen3_ports> ports_;
};

TEST_F(IdentOnModel, EveryChannelAndSubchannelMatchesTheMaster)
{
    for (unsigned c = 0; c < 2; c++) {
        SCOPED_TRACE(c);
        nand_cfi master;
        u64 m = mask;
        u32 masks[16];
        // All ones is a value the call should leave in place for a subchannel that agrees with the
        // master.
        std::fill(std::begin(masks), std::end(masks), ~0u);
        plat::log_capture cap;
        ASSERT_EQ(cfi_read_all_chans_subchans(ctl(c), &master, mask, &m, 4, 4, masks), 0);
        EXPECT_EQ(m, mask);
        for (u32 v : masks)
            EXPECT_EQ(v, ~0u);
        EXPECT_EQ(cap.count("CFI"), 0u);
        EXPECT_EQ(master.maker, row()->maker_code);
        EXPECT_EQ(master.wb_size, row()->page_size);
        EXPECT_EQ((u64)master.plane_num * master.plane_size, row()->die_size);
        u8 b[GEN3_IDENT_BYTES];
        ncxcard::gen3_ident_bytes(*model_, c, 0, 0, 0, b);
        // The model's bytes hold the id at even offsets; master_cfi has it packed.
        for (int k = 0; k < 6; k++)
            EXPECT_EQ(periph_->ctl[c].master_cfi[k], b[2 * k]) << k;
    }
}

TEST_F(IdentOnModel, DifferingAnswersNarrowTheMasks)
{
    u8 id[GEN3_IDENT_BYTES], other[6];
    ncxcard::gen3_ident_bytes(*model_, 0, 0, 0, 0, id);
    for (int k = 0; k < 6; k++)
        other[k] = id[2 * k];
    other[3] ^= 0x30; // another erase-block size
    const u8 zero[6] = {}, toshiba[6] = {0x98, 0x3A, 0x84, 0x07, 0x28, 0};
    // The same altered id on all three meta-slices leaves their agreement, and so the mask,
    // intact; the two single-slice changes below each cost one bit.
    for (unsigned ms = 0; ms < 3; ms++) {
        ncxcard::gen3_ident_set(*model_, 0, 2 * ms, 1, 2, other);
        ncxcard::gen3_ident_set(*model_, 0, 2 * ms, 3, 0, other);
    }
    ncxcard::gen3_ident_set(*model_, 0, 2 * 1, 2, 3, toshiba);
    ncxcard::gen3_ident_set(*model_, 0, 2 * 2, 0, 1, zero);
    load();

    nand_cfi master;
    u64 m = mask;
    u32 masks[16];
    std::fill(std::begin(masks), std::end(masks), ~0u);
    plat::log_capture cap;
    ASSERT_EQ(cfi_read_all_chans_subchans(ctl(), &master, mask, &m, 4, 4, masks), 0);

    EXPECT_TRUE(cap.contains("CFI for channel 1, subchannel 2 does not match the master CFI"));
    EXPECT_TRUE(cap.contains("CFI for channel 3, subchannel 0 does not match the master CFI"));
    EXPECT_EQ(cap.count("Master CFI (channel = 0, subchannel = 0)"), 1u);
    EXPECT_TRUE(cap.contains("CFI (channel = 1, subchannel = 2)"));
    EXPECT_TRUE(cap.contains("cfi.eb size      0x"));
    EXPECT_EQ(masks[1 * 4 + 2], mask); // same slices, another record
    EXPECT_EQ(masks[3 * 4 + 0], mask);

    EXPECT_TRUE(cap.contains(
        "CFI maker code mismatch at slice 1 channel 2 subch 3. Found 152, 58, expected 137, 136"));
    EXPECT_EQ(masks[2 * 4 + 3], 0b101u);
    EXPECT_TRUE(ring_has(0, "CFI slicemask of 0x5 for channel 2 subch 3 differs from "
                            "master-slicemask of 0x7"));

    EXPECT_EQ(masks[0 * 4 + 1], 0b011u); // the silent slice
    EXPECT_EQ(cap.count("CFI maker code mismatch"), 1u);
    // 0b111 & 0b101 & 0b011 leaves meta-slice 0.
    EXPECT_EQ(m, 0b001u);
    EXPECT_EQ(masks[0], ~0u);
}

// Die ids are read per slice: both slices of every meta-slice, each with
// its own status, entry and complement test.
TEST_F(IdentOnModel, DieIdsAndTheirCopies)
{
    const u32 len = row()->dieid_len, half = len / 2;
    ncxcard::gen3_dieid_corrupt(*model_, 0, 1, 0, 3, 0, 3, 0x40); // slice b of port 0, copy 0
    for (unsigned copy = 0; copy < 8; copy++)                     // slice b of port 2, all copies
        ncxcard::gen3_dieid_corrupt(*model_, 0, 5, 2, 1, copy, copy, 0x01);
    load();

    s32 masks[16];
    std::fill(std::begin(masks), std::end(masks), -1);
    // Six successes, 0x3F, widen to 0xFF. The slice whose eight copies are all damaged loses only
    // its own bit 5, hence 0xDF.
    ASSERT_EQ(dieid_read_all_chans_subchans(ctl(), slices_mask, 4, 4, masks), 0);
    // Capability bit 9: every success marks the next two slice bits too.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(masks[i], i == 2 * 4 + 1 ? 0xDF : 0xFF) << i;

    for (u32 sl = 0; sl < slices; sl++)
        for (u32 ch = 0; ch < 4; ch++)
            for (u32 sub = 0; sub < 4; sub++) {
                if (sl == 5 && ch == 2 && sub == 1) continue;
                std::vector<u8> want = ncxcard::gen3_dieid(*model_, 0, sl, ch, sub);
                const u8 *e = entry(0, (int)sl, (int)ch, (int)sub);
                ASSERT_EQ(0, memcmp(e, want.data(), half)) << sl << ch << sub;
                for (u32 k = 0; k < half; k++)
                    ASSERT_EQ((u8)~e[half + k], want[k]);
            }
    EXPECT_TRUE(ring_has(0, "DIEID copy 0 for drive 'a' slice 1 channel  0 subchannel  3"));
    // Copy 1 of that slice is intact, so it draws no message.
    EXPECT_FALSE(ring_has(0, "DIEID copy 1 for drive 'a' slice 1 channel  0 subchannel  3"));
    EXPECT_TRUE(ring_has(0, "DIEID copy 7 for drive 'a' slice 5 channel  2 subchannel  1"));
    EXPECT_TRUE(ring_has(0, "dieid rd : "));

    // Without capability bit 9 the success mask stays as read; a slice b
    // that does not answer is missing from it.
    regs_->capability_mask = 0;
    // Controller 1 has undamaged ids, so the missing bit 3 in 0x37 comes from the silent slice
    // alone.
    ports_->set_slice_fault(1, 3, ncxcard::gen3_ports::slice_fault::no_answer);
    std::fill(std::begin(masks), std::end(masks), -1);
    ASSERT_EQ(dieid_read_all_chans_subchans(ctl(1), slices_mask, 4, 4, masks), 0);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(masks[i], 0x37) << i;
    std::vector<u8> want = ncxcard::gen3_dieid(*model_, 1, 4, 3, 2);
    EXPECT_EQ(0, memcmp(entry(1, 4, 3, 2), want.data(), half));
}

TEST_F(IdentOnModel, ShortDieIdReadPollsButReadsNothing)
{
    u8 buf[64];
    memset(buf, 0xAA, sizeof(buf));
    ports_->clear_logs();
    subchan_status st;
    ASSERT_EQ(tsr_nand_dieid_read(ctl(), 1, 2, buf, 3, slices_mask, &st), 0);
    // Success is reported for all six slices although the buffer keeps its 0xAA fill.
    EXPECT_EQ(st.success, slices_mask);
    EXPECT_EQ(ports_->dma_ops(0).size(), 3u);
    EXPECT_EQ(ports_->dma_ops(0)[0].instr, MC_INSTR_DIEID);
    for (u8 b : buf)
        ASSERT_EQ(b, 0xAA);
}
} // namespace
