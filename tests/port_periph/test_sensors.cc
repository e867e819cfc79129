// Sensor readings through the model's monitor, the on-chip temperature
// register and the secondary controller's configuration space.
#include <gtest/gtest.h>

#include <climits>
#include <mutex>

#include "periph_fixture.h"
#include "tsr_i2c.h"
#include "tsr_sensors.h"

namespace
{
using namespace ncxv3;
using ncxcard::gen3_monitor;

// A temperature sensor word: 1/16 C in bits 3-15, status bits 0-1.
u16 temp_word(int sixteenths, unsigned status = 0)
{
    // The cast to u32 comes first so that a negative value shifts as plain bits, and the cast to
    // u16 then drops the upper copies of the sign. 40 C is 640 sixteenths, or 0x1400; -2 C is -32
    // sixteenths, or 0xFF00.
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
        ASSERT_EQ(tsr_i2c_setup(ctl()), 0);
        // The readers give neutral values while this flag is 0, so each test starts with it set.
        periph_->sensors_ready = 1;
    }
};

TEST_F(Sensors, ModelTemperatureChangesTheReading)
{
    monitor_->set_temperature(gen3_monitor::FPGA_TEMP0, 40);
    EXPECT_EQ(fc_temperature_read(ctl(0)), 313);
    monitor_->set_temperature(gen3_monitor::FPGA_TEMP0, 55.5);
    EXPECT_EQ(fc_temperature_read(ctl(0)), 328 + 1); // 55.5 C rounds to 56
    monitor_->set_temperature(gen3_monitor::FPGA_TEMP1, 61);
    EXPECT_EQ(fc_fpgatemperature_read_v2(ctl(1)), 334);
    monitor_->set_temperature(gen3_monitor::PCB_TEMP0, 30);
    monitor_->set_temperature(gen3_monitor::PCB_TEMP1, 31);
    EXPECT_EQ(fc_pcbtemperature_read_v2(ctl(0)), 303);
    EXPECT_EQ(fc_pcbtemperature_read_v2(ctl(1)), 304);
    // Of the FPGA temperatures set above, 56 C and 61 C, the larger wins: 61 + 273 = 334.
    EXPECT_EQ(gw_temperature_read(pc()), 334); // the hotter controller
    // Five single reads, plus one for each of the two controllers in gw_temperature_read. None of
    // these values is hot enough to ask for more samples.
    EXPECT_EQ(periph_->temp_reads, 7u);
}

TEST_F(Sensors, HotFirstSampleGoesIntoTheMedianOfFive)
{
    // Sorted, the samples are 70, 80, 85, 90 and 95, so the median is 85. The first sample counts
    // as one of the five, hence 5 reads and not 6.
    monitor_->queue_raw(gen3_monitor::FPGA_TEMP0,
                        {celsius(85), celsius(90), celsius(70), celsius(95), celsius(80)});
    EXPECT_EQ(fc_temperature_read(ctl()), 273 + 85);
    EXPECT_EQ(periph_->temp_reads, 5u);
}

struct sample_case {
    const char *name;
    std::vector<u16> words; // then the sensor's steady value
    u16 steady;
    int kelvin;
    // reads counts every sample, refused ones included. status0, status1 and range count refused
    // samples by reason, while failed counts whole readings that gave up.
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

// A refused first sample leads to a series that needs five good ones: 1 + 5 = 6 reads. If none is
// good, the series ends after 20 more, giving 21 reads and -EINVAL. In the median row -2 C is
// refused, then 20, 21, 22, 24 and 99 give 22, and the steady 50 is never reached.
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
    // The calibration is added to the converted value: 252 - 4 = 248.
    periph_->ctl[0].temp_calib = -4;
    EXPECT_EQ(fc_temperature_read_pardix(ctl()), 248);
    model_->regs().write(temp_reg, 0xFFFF, 8);
    EXPECT_EQ(fc_temperature_read_pardix(ctl()), -EINVAL);
}

TEST_F(Sensors, WithoutSensorsNeutralValues)
{
    periph_->sensors_ready = 0;
    EXPECT_EQ(fc_fpgatemperature_read_v2(ctl()), 273);
    EXPECT_EQ(fc_pcbtemperature_read_v2(ctl()), 273);
    EXPECT_EQ(fc_temperature_read_pardix(ctl()), 273);
    EXPECT_EQ(gw_read_voltage_mV(pc()), 0);
    EXPECT_EQ(gw_read_power_mW(pc()), 0);
    EXPECT_EQ(gw_read_current_mA(pc()), 0);
    // A nonzero start value shows that the call itself stores the 0.
    u32 v = 0xDEADBEEF;
    EXPECT_EQ(read_secondary_pcie_config_dword(pc(), 0x10, &v), 0);
    EXPECT_EQ(v, 0u);
    // The neutral values come without a single sample being taken.
    EXPECT_EQ(periph_->temp_reads, 0u);
}

TEST_F(Sensors, NoControllerGivesTheLowestValue)
{
    periph_->controller_mask = 0;
    EXPECT_EQ(gw_temperature_read(pc()), INT_MIN);
}

TEST_F(Sensors, Voltage)
{
    // 0x2F00 is 12032, and the expected millivolts are half of that.
    monitor_->set_raw(gen3_monitor::VOLTAGE, 0x2F00);
    EXPECT_EQ(gw_read_voltage_mV(pc()), 6016);
    monitor_->set_voltage_mv(12000);
    EXPECT_EQ(gw_read_voltage_mV(pc()), 12000);
}

TEST_F(Sensors, PowerAveragesOverTheSamplingFactor)
{
    EXPECT_EQ(card_regs(pc())->pseudo_regs, nullptr); // default factor 16
    // One power unit is 3 mW, so a multiple of 3 comes back exactly: 25002 / 3 = 8334.
    monitor_->set_power_mw(25002);
    EXPECT_EQ(gw_read_power_mW(pc()), 25002);

    ncxcommon::proc_reg set[PSEUDO_REG_SET] = {};
    // The array lives on this test's stack, so the pointer must be cleared before returning. The
    // checks in the loop are EXPECT, not ASSERT, so a failure still reaches that line.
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
    for (auto &c : cases) {
        SCOPED_TRACE(c.factor);
        // The register is unsigned, so -3 is stored as its two's complement bits and has to be
        // read back as signed to count as below 1.
        set[PR_GW_I2C_SF].value = (u64)c.factor;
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
    // A unit is 1.4 tenths of a mA, or 1.5 with revE set, and each sample is cut to whole tenths
    // before summing: 1001 gives 1401 or 1501. The sum is rounded to mA first and then averaged.
    // One bad sample spoils the whole reading, even after a good one.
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
    for (auto &c : cases) {
        SCOPED_TRACE(c.ma);
        periph_->revE = c.rev_e;
        set[PR_GW_I2C_SF].value = (u64)c.factor;
        monitor_->set_raw(gen3_monitor::CURRENT, 0);
        monitor_->queue_raw(gen3_monitor::CURRENT, c.words);
        EXPECT_EQ(gw_read_current_mA(pc()), c.ma);
    }
    card_regs(pc())->pseudo_regs = nullptr;
    periph_->revE = 0;
    monitor_->set_current_ma(2000);
    EXPECT_EQ(gw_read_current_mA(pc()), 2000);
}

// The secondary controller's configuration space behind the latch: a read
// request latches after `latch_after` polls.
struct secondary_fake {
    std::mutex mu;
    u32 config[64] = {};
    int latch_after = 0;
    // Counts status polls since the last request, which sets it back to 0.
    int polls = 0;
    u32 rdata = 0;
    u64 requests = 0;
};

class Secondary : public Sensors
{
  protected:
    void SetUp() override
    {
        Sensors::SetUp();
        fake_ = std::make_shared<secondary_fake>();
        // Gives every dword a different value, so a read from the wrong offset shows: config[4] is
        // 0x0A0F0C04 and config[13] is 0x0A180C0D.
        for (u32 i = 0; i < 64; i++)
            fake_->config[i] = 0x10001 * i + 0x0A0B0C00;
        // The handlers hold their own shared pointer, so the state lives as long as they do.
        auto f = fake_;
        // The low byte 0xD marks a read, and bits 8-19 carry the byte offset: 0x34 selects
        // config[13]. Offsets must stay below 0x100, the size of the array.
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
                // With latch_after at 3, polls one to three return 0 and the fourth returns 1.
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
    // Offset 0x12 is the upper half of the dword at 0x10, so the word is 0x0A0F.
    EXPECT_EQ(read_secondary_pcie_config_word(pc(), 0x12, &w), 0);
    EXPECT_EQ(w, (u16)(fake_->config[4] >> 16));
    u8 b = 0;
    EXPECT_EQ(read_secondary_pcie_config_byte(pc(), 0x0B, &b), 0);
    EXPECT_EQ(b, (u8)(fake_->config[2] >> 24));
}

TEST_F(Secondary, LatchThatNeverSetsTimesOut)
{
    fake_->latch_after = 1000;
    u32 d = 0xDEADBEEF;
    u64 t0 = plat::clock_now_ns();
    EXPECT_EQ(read_secondary_pcie_config_dword(pc(), 0x10, &d), -ENOENT);
    EXPECT_EQ(d, 0u);
    // One poll at once and one after each of 100 waits of 1 ms. The exact time below holds only if
    // the clock moves by those waits alone.
    EXPECT_EQ(fake_->polls, 101);
    EXPECT_EQ(plat::clock_now_ns() - t0, 100 * 1000000ull);

    // Polls 1 to 100 return 0 and poll 101 returns 1, just inside the limit.
    fake_->latch_after = 100; // the last poll finds it
    EXPECT_EQ(read_secondary_pcie_config_dword(pc(), 0x10, &d), 0);
    EXPECT_EQ(d, fake_->config[4]);
}
} // namespace
