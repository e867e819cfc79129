// PCIe calibration and SRAM zeroing through the legacy request queue of a
// model controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "dpp_utils.h"
#include "hwdef/legacy_queue.h"
#include "pcie_calib.h"
#include "periphery_fixture.h"
#include "port_display.h"

namespace
{
using namespace ncxv3;
using fault = ncxcard::gen3_legacyq::fault;

// The CRC-16 of the data-path protection, bit by bit, from 0xFFFF.
u16 crc16_ref(const u8 *p, size_t len)
{
    u16 crc = 0xFFFF;
    while (len--) {
        crc ^= *p++;
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (u16)((crc >> 1) ^ 0xA001) : (u16)(crc >> 1);
    }
    return crc;
}

class PcieCalib : public ncx_test::periphery_card
{
  protected:
    // Runs `fn` in a thread while the clock moves a second at a time (only
    // once the controller has taken entries); its result.
    template <typename F> int while_time_passes(F fn)
    {
        std::atomic<int> rc{1};
        std::atomic<bool> done{false};
        u64 before = lq->entries(0);
        std::thread t([&] {
            rc = fn();
            done = true;
        });
        EXPECT_TRUE(ncx_test::eventually([&] { return lq->entries(0) > before; }));
        EXPECT_TRUE(ncx_test::advance_until([&] { return done.load(); }, 100, 1000));
        t.join();
        return rc;
    }
    void expect_default_table()
    {
        EXPECT_EQ(card()->intr_table, &card()->default_intr);
        EXPECT_EQ(ctl()->opq, nullptr);
    }
};

TEST(CalculateChecksum, SubtractsEachSectorsCrc)
{
    dpp_utils_init();
    std::vector<u8> buf(8192);
    std::mt19937 rng(7);
    for (auto &b : buf)
        b = (u8)rng();
    u16 acc = 0xFFFF, expect = 0xFFFF;
    calculate_checksum(buf.data(), (u32)buf.size(), &acc);
    for (size_t off = 0; off < buf.size(); off += 512)
        expect = (u16)(expect - crc16_ref(&buf[off], 512));
    EXPECT_EQ(acc, expect);
    // It carries over from chunk to chunk.
    calculate_checksum(buf.data(), 512, &acc);
    EXPECT_EQ(acc, (u16)(expect - crc16_ref(buf.data(), 512)));
}

TEST_F(PcieCalib, WritesAndReadsOneChunkPerMetaSlice)
{
    // With response checksums, each read response carries the batch's sum.
    ctl()->resp_cksum = 1;
    ctl_regs(ctl())->resp_entry_size = 4;
    lq->set_queues(0, ctl()->req_q_bus, ctl()->resp_q_bus, ctl()->err_q_bus, 4);
    u64 irqs = lq->interrupts();
    ASSERT_EQ(pcie_calib(ctl()), 0);
    // 3 entries written and 3 read, one group each way, one interrupt each.
    EXPECT_EQ(lq->entries(0), 6u);
    EXPECT_EQ(lq->interrupts(), irqs + 2);
    // Each meta-slice's slice a holds 8 KB of one key byte.
    for (u32 m = 0; m < 3; m++) {
        std::vector<u8> s = lq->sram(0, 2 * m, 0);
        u8 key = s[0];
        EXPECT_EQ(std::count(s.begin(), s.begin() + 8192, key), 8192) << m;
    }
    // The responses went back to the controller; the default table is back.
    EXPECT_EQ(model().regs().peek(LQ_RESP_REMOVAL, 8), 2u * 4);
    EXPECT_EQ(model().regs().peek(LQ_RESP_INSERTION, 8), 2u * 4);
    expect_default_table();
    EXPECT_FALSE(log_.contains("PCIe Calibration"));
    // A second run starts where the first left the queues.
    ASSERT_EQ(pcie_calib(ctl()), 0);
    EXPECT_EQ(lq->entries(0), 12u);
}

TEST_F(PcieCalib, FaultsOfTheController)
{
    struct {
        const char *what;
        fault f;
        u32 failing_meta;
        int rc;
        const char *message;
    } cases[] = {
        {"checksum", fault::bad_checksum, 0, -EINVAL,
         "Checksum doesnt seem to  match for Calib.Expected"},
        {"stray group", fault::stray_group, 0, -EINVAL,
         "PCIe Calibration: Unexpected response, got response for the metatag"},
        {"failed write", fault::none, 2, -EINVAL,
         "PCIe Calibration: SRAM Write Failed, slicea_status 0x2, sliceb_status 0x2"},
    };
    ctl()->resp_cksum = 1;
    ctl_regs(ctl())->resp_entry_size = 4;
    lq->set_queues(0, ctl()->req_q_bus, ctl()->resp_q_bus, ctl()->err_q_bus, 4);
    for (const auto &c : cases) {
        lq->set_fault(0, c.f);
        lq->set_failing_meta(0, c.failing_meta);
        plat::log_capture log;
        EXPECT_EQ(pcie_calib(ctl()), c.rc) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what;
        expect_default_table();
        // The controller got back every response and error entry.
        EXPECT_EQ(model().regs().peek(LQ_RESP_REMOVAL, 8),
                  model().regs().peek(LQ_RESP_INSERTION, 8))
            << c.what;
        EXPECT_EQ(model().regs().peek(LQ_ERR_REMOVAL, 8), model().regs().peek(LQ_ERR_INSERTION, 8))
            << c.what;
    }
    EXPECT_TRUE(log_.contains("Failure checksum key val"));
}

TEST_F(PcieCalib, SilentControllerTimesOut)
{
    lq->set_fault(0, fault::no_response);
    EXPECT_EQ(while_time_passes([&] { return pcie_calib(ctl()); }), -ETIME);
    EXPECT_TRUE(log_.contains("PCIe Calibration: did not get a response in calib_write, metatag "
                              "0xffffffff, resp_mask 0x1, no_of_ms 3"));
    expect_default_table();
}

TEST_F(PcieCalib, SramInitZeroesEveryChannelOfEveryWorkingSlice)
{
    for (u32 s = 0; s < 6; s++)
        for (u32 ch = 0; ch < 4; ch++)
            lq->fill_sram(0, s, ch, 0xAB);
    ASSERT_EQ(sram_init(ctl()), 0);
    const u32 size = sram_size(ctl());
    ASSERT_EQ(size, 95040u);
    for (u32 s = 0; s < 6; s++)
        for (u32 ch = 0; ch < 4; ch++) {
            std::vector<u8> m = lq->sram(0, s, ch);
            EXPECT_EQ(std::count(m.begin(), m.begin() + size, 0), (long)size) << s << "/" << ch;
            EXPECT_EQ(m.size(), size) << s << "/" << ch; // the whole SRAM, nothing past it
        }
    // 4 channels x 24 chunks, one entry per meta-slice each.
    EXPECT_EQ(lq->entries(0), 4u * 24 * 3);
    expect_default_table();
}

TEST_F(PcieCalib, SramInitFailures)
{
    lq->set_failing_meta(0, 1u << 1);
    EXPECT_EQ(sram_init(ctl()), -EINVAL);
    EXPECT_TRUE(log_.contains("PCIe Calibration: SRAM Write Failed"));
    expect_default_table();

    lq->set_failing_meta(0, 0);
    lq->set_fault(0, fault::no_response);
    EXPECT_EQ(while_time_passes([&] { return sram_init(ctl()); }), -ETIME);
    EXPECT_TRUE(log_.contains("did not get a response in zero-out-sram"));
    expect_default_table();
}

} // namespace
