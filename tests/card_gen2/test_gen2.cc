// The second-generation card model: identity, the gateway's registers, NOR.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "card/gen2.h"
#include "card/gen2_nor.h"
#include "card/nor_flash.h"
#include "hwdef/gen2/gw_regs.h"
#include "hwdef/gen2/nor_layout.h"
#include "ncx_ids.h"
#include "plat/pci.h"
#include "test_support.h"
#include "gen2_rings.h"

namespace
{
using namespace ncxcard;
using namespace ncx_hw::gw2;
namespace fs = std::filesystem;

TEST(Gen2Identity, DevicesControllersWindowsAndBars)
{
    // A window1 of 0 in a row with one controller is a filler and is not compared. The older card,
    // 0x31, is the one whose subsystem id differs from its device id and the one with a BAR 2.
    struct row {
        u16 device;
        unsigned controllers;
        u16 subsystem;
        u8 revision;
        u64 bar0, bar2, window1;
        unsigned slices, metaslices;
    } rows[] = {
        {0x40, 1, 0x40, 1, 0x200000, 0, 0, 12, 6},
        {0x41, 2, 0x41, 1, 0x200000, 0, 0x100000, 12, 6},
        {0x42, 1, 0x42, 1, 0x200000, 0, 0, 12, 6},
        {0x43, 2, 0x43, 1, 0x200000, 0, 0x100000, 12, 6},
        {0x31, 1, 0x36, 4, 0x100000, 0x4000000, 0, 16, 8},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.device);
        auto c = make(r.device, r.controllers);
        ASSERT_TRUE(c);
        EXPECT_STREQ(c->kind(), "gen2");
        EXPECT_EQ(c->desc().vendor, NCX_PCI_VENDOR_ID);
        EXPECT_EQ(c->desc().device, r.device);
        EXPECT_EQ(c->desc().subdevice, r.subsystem);
        EXPECT_EQ(c->desc().revision, r.revision);
        EXPECT_EQ(c->desc().bars[0].len, r.bar0);
        EXPECT_EQ(c->desc().bars[2].len, r.bar2);
        EXPECT_EQ(c->slices(), r.slices);
        EXPECT_EQ(c->metaslices(), r.metaslices);
        if (r.controllers == 2) {
            EXPECT_EQ(c->window(1), r.window1);
        }
        EXPECT_EQ((rd(*c, BoardId) & BOARDID_TWO_CONTROLLERS) != 0, r.controllers == 2);
    }
}

TEST(Gen2Identity, RefusesCardsThatDoNotExist)
{
    struct row {
        u16 device;
        unsigned controllers;
    } rows[] = {{0x31, 2}, {0x44, 1}, {0x50, 1}, {0x40, 3}, {0x40, 0}};
    // The rows cover a second controller on the older card, device ids the model does not know,
    // and controller counts of 3 and 0. Each refusal has to leave a reason in `why`.
    for (const row &r : rows) {
        gen2_config c;
        c.device = r.device;
        c.controllers = r.controllers;
        std::string why;
        EXPECT_FALSE(gen2_card::create(c, &why)) << r.device;
        EXPECT_FALSE(why.empty());
    }
}

TEST(Gen2Identity, MetasliceSlices)
{
    // Newer (2m, 2m+1); older (0,2), (1,3), (4,6), (5,7), ...
    EXPECT_EQ(metaslice_a(true, 5), 10u);
    EXPECT_EQ(metaslice_b(true, 5), 11u);
    // The older pairing works in groups of four slices. Metaslice 5 is the odd one of group 2, so
    // its first slice is 2 * 4 + 1 = 9 and its second is two further on, 11.
    unsigned older[8][2] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}, {8, 10}, {9, 11}, {12, 14}, {13, 15}};
    for (unsigned m = 0; m < 8; m++) {
        EXPECT_EQ(metaslice_a(false, m), older[m][0]);
        EXPECT_EQ(metaslice_b(false, m), older[m][1]);
    }
}

TEST(Gen2Windows, EachControllerHasItsOwnRegistersAndTheBeaconIsTheCards)
{
    auto c = make(0x41, 2);
    wr(*c, pciepktsize, 0x101, 1);
    EXPECT_EQ(rd(*c, pciepktsize, 1), 0x101u);
    EXPECT_EQ(rd(*c, pciepktsize, 0), 0u);
    // The beacon is written at its plain BAR offset, without adding a controller's window, since
    // the card has just one.
    c->mmio_write(0, CSR_BEACON, 0x5a, 4);
    EXPECT_EQ(c->beacon(), 0x5au);
    // The frequency is the gateway's: the driver halves it for controller 1.
    EXPECT_EQ(rd(*c, gwfrequency, 0), rd(*c, gwfrequency, 1));
}

TEST(Gen2Board, PowerGoodAndChargeComplete)
{
    // Time moves only by advance_ms() here, so the two sides of the 3000 ms limit can be checked
    // exactly: not complete at 2999, complete one millisecond later.
    ncx_test::manual_clock clk;
    auto c = make(0x40);
    // The new delay is set before the power cycle, because the card was already powered when
    // make() returned it.
    c->set_cc_delay_ms(3000);
    c->power_off();
    c->power_on(); // the delay counts from power-on
    u64 v = rd(*c, BoardId);
    EXPECT_TRUE(v & BOARDID_PG);
    EXPECT_FALSE(v & BOARDID_CC);
    clk.advance_ms(2999);
    EXPECT_FALSE(rd(*c, BoardId) & BOARDID_CC);
    clk.advance_ms(1);
    EXPECT_TRUE(rd(*c, BoardId) & BOARDID_CC);
    c->set_power_good(false);
    EXPECT_FALSE(rd(*c, BoardId) & BOARDID_PG);
}

// The daughter-board configuration as the driver runs it, once.
u32 db_configure(gen2_card &c)
{
    // The command register must go through 0, then B alone, then A with B. The status is read only
    // after the last step, and each call counts as one attempt.
    wr(c, flashloadercmd, 0);
    wr(c, flashloadercmd, FLCMD_DB_B);
    wr(c, flashloadercmd, FLCMD_DB_A | FLCMD_DB_B);
    return (u32)rd(c, flashloaderstatus, 0, 4);
}

TEST(Gen2Loader, DaughterBoardConfiguration)
{
    struct row {
        // The number of attempts that are made to fail. With 1 the first attempt reads an error
        // and the second succeeds; with 3 all three attempts of the row fail.
        unsigned errors;
        std::vector<u32> attempts; // the DB bits each attempt reads
    } rows[] = {
        {0, {FLST_DB_SUCCESS}},
        {1, {FLST_DB_ERROR, FLST_DB_SUCCESS}},
        {3, {FLST_DB_ERROR, FLST_DB_ERROR, FLST_DB_ERROR}},
    };
    for (const row &r : rows) {
        gen2_config cfg;
        cfg.device = 0x43;
        cfg.controllers = 2;
        cfg.cpld = 3;
        auto c = gen2_card::create(cfg, nullptr);
        c->set_db_errors(r.errors);
        for (u32 want : r.attempts) {
            u32 st = db_configure(*c);
            EXPECT_EQ(st & (FLST_DB_SUCCESS | FLST_DB_ERROR), want) << r.errors;
            // The CPLD revision shares the status word with the daughter-board bits and must read
            // the same after a failed attempt as after a good one.
            EXPECT_EQ((st >> FLST_CPLD_SHIFT) & FLST_CPLD_MASK, 3u);
        }
    }
    // Steps out of order configure nothing.
    auto c = make(0x43, 2);
    // The step with B alone is left out, so neither success nor error may show.
    wr(*c, flashloadercmd, 0);
    wr(*c, flashloadercmd, FLCMD_DB_A | FLCMD_DB_B);
    EXPECT_EQ(rd(*c, flashloaderstatus, 0, 4) & (FLST_DB_SUCCESS | FLST_DB_ERROR), 0u);
}

TEST(Gen2Loader, CpldFieldsOnlyAboveTheRtlRevision)
{
    for (u32 rtl : {0xA82Cu, 0xA82Du}) {
        gen2_config cfg;
        cfg.device = 0x43;
        cfg.rtl_rev = rtl;
        cfg.cpld = 4;
        cfg.secondary_image = true;
        auto c = gen2_card::create(cfg, nullptr);
        EXPECT_EQ(rd(*c, gatewayrtlrev) & 0xFFFFFFFF, rtl);
        u32 st = (u32)rd(*c, flashloaderstatus, 0, 4);
        // The comparison is strict: a gateway whose revision equals RTLREV_HAS_CPLD still reads 0
        // in the field. The secondary-image bit does not depend on the revision.
        EXPECT_EQ((st >> FLST_CPLD_SHIFT) & FLST_CPLD_MASK, rtl > RTLREV_HAS_CPLD ? 4u : 0u);
        EXPECT_TRUE(st & FLST_SECONDARY_IMAGE);
    }
}

// The newer bring-up's reset check: its two reads.
std::pair<u64, u64> reset_detect(gen2_card &c)
{
    // Taking the reset to 0 and then to 0xFFFF starts a new detection. The order of the two reads
    // matters: the first gives the cause and the second tells whether detection settled.
    wr(c, dimmreset, 0);
    wr(c, dimmreset, 0xFFFF);
    u64 a = rd(c, ResetDetectStatus) & 3;
    return {a, rd(c, ResetDetectStatus) & 3};
}

TEST(Gen2Reset, DetectPowerCycleRebootAndReload)
{
    auto c = make(0x40);
    // A newly made card counts as one that has just been powered. Running the check uses the cause
    // up, which is why the same check right after it finds RESET_NONE.
    EXPECT_EQ(reset_detect(*c), std::make_pair(RESET_POWER_CYCLE, RESET_SETTLED));
    EXPECT_EQ(reset_detect(*c), std::make_pair(RESET_NONE, RESET_SETTLED)); // a driver reload
    c->reboot();
    EXPECT_EQ(reset_detect(*c), std::make_pair(RESET_REBOOT, RESET_SETTLED));
    c->power_off();
    c->power_on();
    EXPECT_EQ(reset_detect(*c).first, RESET_POWER_CYCLE);
    // With the error set, only the second read is judged, as that is where a detection that did
    // not settle shows.
    c->set_reset_detect_error(true);
    EXPECT_NE(reset_detect(*c).second, RESET_SETTLED);
}

TEST(Gen2Slices, FreezeMarkerSurvivesReloadNotPowerCycle)
{
    auto c = make(0x41, 2);
    // A direct write carries the data in its upper half and the slice address in its lower half.
    // The freeze word therefore reads back with the tag in bits 48-63 and the value 0x11 in bits
    // 32-47, and lands in slice register 0x8100 as 0xBEEF0011.
    wr(*c, slicedirectwrite0, freeze_word(0x11), 1);
    // Another driver instance reads it back.
    EXPECT_EQ(rd(*c, slicedirectwrite0, 1) >> 48, FREEZE_TAG);
    EXPECT_EQ((rd(*c, slicedirectwrite0, 1) >> 32) & 0xFFFF, 0x11u);
    EXPECT_EQ(c->slice_reg(1, 0, 0x8100), 0xBEEF0011u);
    // The marker was written through controller 1, so controller 0's register must still be blank.
    EXPECT_EQ(rd(*c, slicedirectwrite0, 0), 0u);
    c->power_off();
    c->power_on();
    EXPECT_EQ(rd(*c, slicedirectwrite0, 1), 0u);
    EXPECT_NE(c->slice_reg(1, 0, 0x8100) >> 16, FREEZE_TAG); // its power-on value again
}

TEST(Gen2Slices, DirectWriteReachesBothSlicesOfTheMetaslice)
{
    struct row {
        u16 device;
        unsigned k, a, b;
        u32 mask_bits; // older writers put a slice mask in bits 24-31
    } rows[] = {{0x40, 2, 4, 5, 0}, {0x31, 1, 1, 3, 0x03000000}, {0x31, 6, 12, 14, 0x01000000}};
    for (const row &r : rows) {
        auto c = make(r.device);
        // One write sets the register in both slices. On the older card metaslice 1 is slices 1
        // and 3, and metaslice 6 is slices 12 and 14.
        wr(*c, slicedirectwrite(r.k), ((u64)0xCAFE << 32) | r.mask_bits | 0x81c0);
        EXPECT_EQ(c->slice_reg(0, r.a, 0x81c0), 0xCAFEu);
        EXPECT_EQ(c->slice_reg(0, r.b, 0x81c0), 0xCAFEu);
        // The second slice is given another value so that the read below shows which half belongs
        // to which slice: the first slice fills the low 32 bits, the second the high 32.
        c->set_slice_reg(0, r.b, 0x81c0, 0x01000000);
        // The address is written first and the data fetched from another register afterwards. The
        // read of an unrelated register in between must not disturb the result.
        wr(*c, slicedirectreadaddr(r.k), r.mask_bits | 0x81c0);
        (void)rd(*c, gatewayrtlrev);
        EXPECT_EQ(rd(*c, slicedirectreaddata(r.k)), 0xCAFEull | (0x01000000ull << 32)) << r.device;
    }
}

TEST(Gen2Registers, WhatTheCardProducesIgnoresTheHost)
{
    auto c = make(0x41, 2);
    for (u64 off : {BoardId, gatewayrtlrev, gwfrequency, ResetDetectStatus, IntrRequsted, IntrAcked,
                    _DeviceId, operationqueueremovalpointer, errqueueinsertionptr}) {
        // The value found before the write is the reference, so the check needs no knowledge of
        // what each register holds.
        u64 before = rd(*c, off);
        wr(*c, off, 0x1234);
        EXPECT_EQ(rd(*c, off), before) << std::hex << off;
    }
    // Marked read-only, yet the driver writes them: they take it.
    wr(*c, gatewayhtdmawrite, 1u << 30);
    EXPECT_EQ(rd(*c, gatewayhtdmawrite), 1u << 30);
    // False counts an interrupt requested and true one acknowledged. Each call must move its own
    // counter, and only on controller 1.
    c->count_interrupt(1, false);
    c->count_interrupt(1, true);
    EXPECT_EQ(rd(*c, IntrRequsted, 1), 1u);
    EXPECT_EQ(rd(*c, IntrAcked, 1), 1u);
    EXPECT_EQ(rd(*c, IntrRequsted, 0), 0u);
    c->set_power_alert(true);
    EXPECT_EQ(rd(*c, AlertStatus), ALERT_POWER);
    // The alert bit is cleared by writing a one to it, so a driver acknowledges an alert by
    // writing back what it read.
    wr(*c, AlertStatus, ALERT_POWER);
    EXPECT_EQ(rd(*c, AlertStatus), 0u);
}

TEST(Gen2Secondary, LatchTakesOnlyTheCardsBar0AndReadsItsConfigSpace)
{
    auto c = make(0x43, 2);
    ASSERT_EQ(c->attach(), 0);
    // The low four bits of a memory BAR are type flags, not address, and have to be masked off
    // before the value is compared with or written as an address.
    u32 bar = plat::pci_config_peek(c->pdev(), 0x10, 4) & ~0xFu;
    // An address 0x1000 past the real BAR 0 must not latch; the same steps with the right address
    // then do.
    wr(*c, EndpointBar0, bar + 0x1000, 1);
    wr(*c, SecondaryPCIeCtrl, SECONDARY_LATCH, 1);
    EXPECT_EQ(rd(*c, LatchCompletion, 1) & LATCH_DONE, 0u);
    wr(*c, EndpointBar0, bar, 1);
    wr(*c, SecondaryPCIeCtrl, SECONDARY_LATCH, 1);
    EXPECT_EQ(rd(*c, LatchCompletion, 1) & LATCH_DONE, LATCH_DONE);
    // The offset goes in bits 8-19 of the control register together with the read command, and the
    // double word appears in SecondaryPciRdata. It is used only after the latch has succeeded.
    auto cfg = [&](unsigned off) {
        wr(*c, SecondaryPCIeCtrl, ((u64)(off & 0xFFF) << 8) | SECONDARY_CFG_READ, 1);
        return (u32)rd(*c, SecondaryPciRdata, 1);
    };
    // Offset 0x34 of the configuration space points to the first capability, and id 0x10 is PCI
    // Express.
    unsigned cap = cfg(0x34) & 0xFF;
    EXPECT_EQ(cfg(cap) & 0xFF, 0x10u);
    // The double word 16 bytes into the capability holds Link Control in its low half and Link
    // Status in its high half. Status bits 0-3 are the speed code, 2 for 5 GT/s, and bits 4-9 the
    // number of lanes.
    u16 lnksta = (u16)(cfg(cap + 16) >> 16);
    EXPECT_EQ(lnksta & 0xF, 2u);
    EXPECT_EQ((lnksta >> 4) & 0x3F, 4u);
    // The card's own link.
    u8 pos = (u8)plat::pci_config_peek(c->pdev(), PCI_CAPABILITY_LIST, 1);
    // The capability list is followed by the next pointer in each entry's second byte; a pointer
    // of 0 ends it, and the ASSERT below then stops the test.
    while (pos && plat::pci_config_peek(c->pdev(), pos, 1) != PCI_CAP_ID_EXP)
        pos = (u8)plat::pci_config_peek(c->pdev(), pos + 1, 1);
    ASSERT_NE(pos, 0);
    // The expected value is 0x82: speed code 2 on eight lanes, while the secondary link above has
    // four.
    EXPECT_EQ(plat::pci_config_peek(c->pdev(), pos + PCI_EXP_LNKSTA, 2), 2u | 8u << 4);
    // The earlier latch had succeeded, so this also shows that a new attempt takes back the old
    // completion bit.
    c->set_latch_fails(true);
    wr(*c, SecondaryPCIeCtrl, SECONDARY_LATCH, 1);
    EXPECT_EQ(rd(*c, LatchCompletion, 1) & LATCH_DONE, 0u);
    c->detach();
}

TEST(Gen2Older, FpgaLoadSequence)
{
    auto c = make(0x31);
    wr(*c, dimmreset, 0);
    EXPECT_NE(rd(*c, flashloaderaddr, 0, 4), 0x80000000u); // first load after power cycle
    // The load is a handshake on one register: 0, then the start command, then a wait for ready or
    // done, and only then the load command.
    wr(*c, flashloaderaddr, 0, 0, 4);
    wr(*c, flashloaderaddr, FPGA_START, 0, 4);
    EXPECT_TRUE(rd(*c, flashloaderaddr, 0, 4) & (FPGA_RDBY | FPGA_DONE));
    wr(*c, flashloaderaddr, FPGA_LOAD, 0, 4);
    EXPECT_EQ(rd(*c, flashloaderaddr, 0, 4), FPGA_LOADED);
    // The reset is released once the image is loaded, and the closing writes to the loader follow.
    // Asserting the reset again later must not lose the loaded state.
    wr(*c, dimmreset, 0xFFFF);
    for (u32 v : {0u, 0x20000000u, 0u, 0u, 0x50000000u})
        wr(*c, flashloaderaddr, v, 0, 4);
    // The next driver load finds it loaded.
    wr(*c, dimmreset, 0);
    EXPECT_EQ(rd(*c, flashloaderaddr, 0, 4), 0x80000000u);
}

TEST(Gen2Sensors, OlderTemperatureRegister)
{
    auto c = make(0x31);
    c->set_temp_calib(250);
    c->set_temperature_k(313);
    u64 v = rd(*c, TemperatureRead) & 0xFFFF;
    // The register counts 1/65536ths of a 504 K span above the calibration point. For 313 K with
    // calibration 250 the difference is 63, and 63 * 65536 / 504 = 8192. The tolerance of 1 allows
    // for the shift's rounding down.
    EXPECT_NEAR(250 + ((v * 504) >> 16), 313, 1);
    c->set_temperature_k(200); // below the calibration: the error value
    EXPECT_EQ(rd(*c, TemperatureRead) & 0xFFFF, 0xFFFFu);
}

// A monitor register read over the first protocol's master.
u16 i2c_read(gen2_card &c, u8 reg)
{
    // The byte is put in the transmit register before the command that sends it. Afterwards the
    // transfer must be finished and acknowledged.
    auto step = [&](u8 tx, u8 cmd) {
        wr(c, TempTransmitReg, tx);
        wr(c, TempCommandReg, cmd);
        EXPECT_EQ(rd(c, TempCommandReg) & (I2C_ST_TIP | I2C_ST_NACK), 0u);
    };
    // The register number is sent in a write transaction, then a second start turns the bus round
    // for reading without a stop between them.
    step(I2C_ADDR_W, I2C_CMD_START_WRITE);
    step(reg, I2C_CMD_WRITE);
    step(I2C_ADDR_R, I2C_CMD_START_WRITE);
    // The monitor sends the high byte first. The host acknowledges it to ask for another, and
    // refuses the second byte with a stop to end the transfer.
    wr(c, TempCommandReg, I2C_CMD_READ_ACK);
    u8 msb = (u8)rd(c, TempTransmitReg);
    wr(c, TempCommandReg, I2C_CMD_READ_NACK_STOP);
    return (u16)(msb << 8 | (u8)rd(c, TempTransmitReg));
}

TEST(Gen2Sensors, I2cFirstProtocolReadsAndWritesTheMonitor)
{
    auto c = make(0x40);
    // The master is enabled before its first command; i2c_read() itself does not do it.
    wr(*c, TempCTR, I2C_CTR_ENABLE);
    EXPECT_EQ(i2c_read(*c, MONITOR_ID_REG), MONITOR_DEVICE_ID);
    // The first three bytes of a register write: the address with a start condition, the register
    // number 0x10, then the data's high byte 0x30.
    for (u8 b : {I2C_ADDR_W, (u8)0x10, (u8)0x30}) {
        wr(*c, TempTransmitReg, b);
        wr(*c, TempCommandReg, b == I2C_ADDR_W ? I2C_CMD_START_WRITE : I2C_CMD_WRITE);
    }
    wr(*c, TempTransmitReg, 0xD4);
    // The low byte goes out with the stop that ends the transaction, giving 0x30D4 in the
    // register.
    wr(*c, TempCommandReg, I2C_CMD_WRITE_STOP);
    EXPECT_EQ(c->monitor().reg[0x10], 0x30D4);
    EXPECT_EQ(i2c_read(*c, 0x10), 0x30D4);
    // Another address answers with no acknowledge.
    wr(*c, TempTransmitReg, 0xA0);
    wr(*c, TempCommandReg, I2C_CMD_START_WRITE);
    EXPECT_TRUE(rd(*c, TempCommandReg) & I2C_ST_NACK);
}

TEST(Gen2Sensors, I2cSecondProtocolIndirectWriteAndMirrors)
{
    auto c = make(0x41);
    EXPECT_EQ(rd(*c, _DeviceId) >> 16 & 0xFFFF, MONITOR_DEVICE_ID);
    // One write holds the register number from bit 16 up, the write flag and the 16-bit value:
    // 0x1234 for register 6, then 0x5678 for register 7.
    wr(*c, _TmpIndirCtrl, (0x06ull << 16) | INDIR_WRITE | (0x12 << 8) | 0x34);
    wr(*c, _TmpIndirCtrl, (0x07ull << 16) | INDIR_WRITE | (0x56 << 8) | 0x78);
    EXPECT_EQ(rd(*c, _TmpIndirStat) & (INDIR_BUSY | INDIR_ERROR), 0u);
    // The mirror register shows two monitor registers at once, register 7 in the upper half and
    // register 6 in the lower.
    EXPECT_EQ(rd(*c, _Power_CurrentReg) & 0xFFFFFFFF, 0x56781234u);
    c->set_temperature_k(313); // 40 C
    u64 t = rd(*c, _LocalTemp_RemoteTemp1Reg);
    // The reading is a signed count of 1/16 degree, shifted left by three. 313 K is 40 C, so the
    // count is 640 and the raw value 5120. The signed cast keeps readings below zero right.
    EXPECT_EQ((s16)(u16)t >> 3, 40 * 16);
    EXPECT_EQ((u16)t, (u16)(t >> 16));
    wr(*c, _TmpIndirCtrl, 0x06ull << 16); // not a write
    EXPECT_TRUE(rd(*c, _TmpIndirStat) & INDIR_ERROR);
}

TEST(Gen2Sensors, BoardReadingsOutliveTheMonitorsResetAndAPowerCycle)
{
    auto c = make(0x41);
    c->set_power_mw(20000);
    c->set_power_limit_mw(24000);
    EXPECT_EQ(rd(*c, _Power_CurrentReg) & 0xFFFF, 10000u); // units of 2 mW
    // The limit is kept in the same 2 mW units in monitor register 0x10: 24000 mW is 12000.
    EXPECT_EQ(c->monitor().reg[0x10], 12000);
    wr(*c, _TmpIndirCtrl, INDIR_WRITE | 0x80 << 8); // register 0 <- 0x8000: reset
    // The power reading belongs to the board and is there again after the monitor's reset, while
    // the limit was only a register's content.
    EXPECT_EQ(c->power_mw(), 20000u);
    EXPECT_EQ(c->power_limit_mw(), 0u); // a setting: gone
    EXPECT_EQ(rd(*c, _DeviceId) >> 16 & 0xFFFF, MONITOR_DEVICE_ID);
    c->set_temperature_k(330);
    c->power_off();
    c->power_on();
    EXPECT_EQ(c->power_mw(), 20000u);
    // 330 K is 57 C, so a count of 912 is expected after the power cycle.
    EXPECT_EQ((s16)(u16)rd(*c, _LocalTemp_RemoteTemp1Reg) >> 3, (330 - 273) * 16);
}
} // namespace

namespace
{
// ---- NOR, second protocol (0x40-0x43)
struct nor2 {
    // The helper holds only a reference, so it must not outlive the card. It keeps no state of its
    // own; lock bits and the word buffer are the card's.
    gen2_card &c;
    u32 st() { return (u32)rd(c, flashloaderstatus, 0, 4); }
    u32 cmd(u32 v)
    {
        // Command and address go in one 32-bit write, which starts the operation. The flash status
        // is then taken from its field in the loader status register, and that costs one status
        // read.
        wr(c, flashloaderaddr, v, 0, 4);
        return (st() >> FLST_FLASH_SHIFT) & FLST_FLASH_MASK;
    }
    u16 read(u64 a)
    {
        cmd(NOR2_READ | (u32)a);
        // The data register returns the word above NOR2_READ_SHIFT. The status of the read command
        // is not looked at here.
        return (u16)(rd(c, flashloaderdata, 0, 4) >> NOR2_READ_SHIFT);
    }
    u32 program(u64 a, std::vector<u16> words)
    {
        // The words are put in the card's buffer first, each with its index above the data, and
        // one program command then writes them. Word i ends at byte address a + 2 * i, so the
        // second word of a program at dieid is read at dieid + 2.
        for (size_t i = 0; i < words.size(); i++)
            wr(c, flashloaderdata, (u32)(i << NOR2_BUF_SHIFT) | words[i], 0, 4);
        return cmd(NOR2_PROGRAM | (u32)a);
    }
};

TEST(Gen2Nor, SecondProtocolLocksProgramsAndErasesItsSectors)
{
    auto c = make(0x40);
    nor2 n{*c};
    const u64 dieid = 0x10000, serial = 0x18000;
    // NOR programming can only turn ones into zeros, so the factory's bytes must be erased before
    // chosen values can be written and compared.
    c->nor()->erase_raw(0, 0x20000);                            // without the factory's records
    EXPECT_EQ(n.program(dieid, {0x1234}), FLASH_STATUS_LOCKED); // locked at power-on
    EXPECT_EQ(n.cmd(NOR2_ERASE | (u32)dieid), FLASH_STATUS_LOCKED);
    EXPECT_EQ(n.cmd(NOR2_UNLOCK | (u32)dieid), FLASH_STATUS_OK);
    EXPECT_EQ(n.cmd(NOR2_UNLOCK | (u32)serial), FLASH_STATUS_OK);
    EXPECT_EQ(n.program(dieid, {0x1234, 0x5678}), FLASH_STATUS_OK);
    EXPECT_EQ(n.program(serial, {0xAAAA}), FLASH_STATUS_OK);
    EXPECT_EQ(n.read(dieid + 2), 0x5678);
    // Erase takes the 32 KB sector of "dieid", not the "serial_info" behind it.
    EXPECT_EQ(n.cmd(NOR2_ERASE | (u32)dieid), FLASH_STATUS_OK);
    EXPECT_EQ(n.read(dieid), 0xFFFF);
    EXPECT_EQ(n.read(serial), 0xAAAA);
    EXPECT_EQ(n.cmd(NOR2_LOCK | (u32)serial), FLASH_STATUS_OK);
    EXPECT_EQ(n.cmd(NOR2_ERASE | (u32)serial), FLASH_STATUS_LOCKED);
    // An image block is 128 KB: one erase clears it all.
    const u64 img = 0x4000000;
    // The first and last words of the 128 KB block are programmed, at img and img + 0x1FFFE. The
    // check of the last one shows that the erase reaches the block's end.
    n.cmd(NOR2_UNLOCK | (u32)img);
    n.program(img + 0x1FFFE, {0});
    n.program(img + 0x20000 - 0x20000, {0});
    EXPECT_EQ(n.cmd(NOR2_ERASE | (u32)img), FLASH_STATUS_OK);
    EXPECT_EQ(n.read(img + 0x1FFFE), 0xFFFF);
    // With this timing a read stays busy for one look at the status: the first look below sees
    // busy, the second does not.
    c->nor()->set_timing({0, 0, 0, 1});
    // The register is written directly because cmd() reads the status itself and would use up the
    // single busy answer.
    wr(*c, flashloaderaddr, NOR2_READ | (u32)serial, 0, 4);
    EXPECT_TRUE(n.st() & FLST_BUSY);
    EXPECT_FALSE(n.st() & FLST_BUSY);
    c->nor()->set_timing({});
    // Every partition's erase unit is a whole number of the chip's sectors,
    // and its start a sector's start.
    for (const nor_part &p : V2_PARTS) {
        // If a partition began inside a sector, or its erase unit were smaller than the sector,
        // erasing it would take a neighbour's data along.
        EXPECT_EQ(c->nor()->sector_start(p.offset), p.offset) << p.name;
        EXPECT_EQ(p.erase % c->nor()->sector_len(p.offset), 0u) << p.name;
    }
}

TEST(Gen2Nor, FirstProtocolTwoChipsBehindChipSelect)
{
    auto c = make(0x31);
    // Command and completion share one register on this protocol: the write starts the operation
    // and reading the same register back shows whether it is done.
    auto ar = [&](u32 v) {
        wr(*c, flashloaderaddr, v, 0, 4);
        return (u32)rd(*c, flashloaderaddr, 0, 4);
    };
    // These are byte addresses, but the commands take 16-bit word addresses, hence the division by
    // two: dieid 0x7f4000 is sent as 0x3fa000.
    const u64 qformat = 0x7f0000, dieid = 0x7f4000;         // chip 1, 8 KB sectors
    c->nor()->erase_raw(NOR1_CHIP_SIZE + qformat, 0x10000); // without the factory's die ids
    // The select bit stays in force for the commands that follow, until the register is written
    // again.
    wr(*c, flashloadercmd, FLCMD_CHIP_SELECT);
    for (u32 g : {0u, 0x50000000u, 0x57000000u, 0u, 0x50000000u})
        EXPECT_TRUE(ar(g) & NOR1_DONE);
    // The data word must be in place before the program command, which takes it from the data
    // register.
    wr(*c, flashloaderdata, 0xBEEF, 0, 4);
    EXPECT_TRUE(ar((NOR1_PROGRAM << NOR1_CMD_SHIFT) | (u32)(dieid / 2)) & NOR1_DONE);
    wr(*c, flashloaderdata, 0x1111, 0, 4);
    ar((NOR1_PROGRAM << NOR1_CMD_SHIFT) | (u32)(qformat / 2));
    ar((NOR1_READ << NOR1_CMD_SHIFT) | (u32)(dieid / 2));
    EXPECT_EQ(rd(*c, flashloaderdata, 0, 4) & 0xFFFF, 0xBEEFu);
    // Both partitions now hold a word. They are 0x4000 bytes apart, two 8 KB sectors, so erasing
    // one must leave the other alone.
    ar((NOR1_ERASE << NOR1_CMD_SHIFT) | (u32)(qformat / 2));
    ar((NOR1_READ << NOR1_CMD_SHIFT) | (u32)(qformat / 2));
    EXPECT_EQ(rd(*c, flashloaderdata, 0, 4) & 0xFFFF, 0xFFFFu);
    ar((NOR1_READ << NOR1_CMD_SHIFT) | (u32)(dieid / 2));
    EXPECT_EQ(rd(*c, flashloaderdata, 0, 4) & 0xFFFF, 0xBEEFu); // its own 8 KB sector
    // Chip 0 at the same address holds nothing of it.
    wr(*c, flashloadercmd, 0);
    ar((NOR1_READ << NOR1_CMD_SHIFT) | (u32)(dieid / 2));
    EXPECT_EQ(rd(*c, flashloaderdata, 0, 4) & 0xFFFF, 0xFFFFu);
    u16 w;
    // inspect() takes a flat address in which chip 1 follows chip 0, so the chip select has no
    // part in this check.
    c->nor()->inspect(NOR1_CHIP_SIZE + dieid, &w, 2);
    EXPECT_EQ(w, 0xBEEF);
    // A busy chip: AR shows done only once it is ready; ST does the same on
    // the second protocol.
    c->nor()->set_timing({0, 0, 0, 2});
    // Two looks come back busy, and the one inside ar() is the first of them. The second is the
    // next line's, and the third finds the operation done.
    EXPECT_FALSE(ar((NOR1_READ << NOR1_CMD_SHIFT) | (u32)(dieid / 2)) & NOR1_DONE);
    EXPECT_FALSE(rd(*c, flashloaderaddr, 0, 4) & NOR1_DONE);
    EXPECT_TRUE(rd(*c, flashloaderaddr, 0, 4) & NOR1_DONE);
    c->nor()->set_timing({});
    for (const nor_part &p : V1_PARTS) {
        // The partition's chip and offset are first turned into the flat address that the sector
        // functions expect.
        u64 at = gen2_nor_regs::flat(false, p.chip, p.offset);
        EXPECT_EQ(c->nor()->sector_start(at), at) << p.name;
        EXPECT_EQ(p.erase % c->nor()->sector_len(at), 0u) << p.name;
    }
}

TEST(Gen2Nor, ImageKeepsTheNorAndTheSettings)
{
    char tmpl[] = "/tmp/g2nor-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = std::string(tmpl) + "/card";
    {
        // The card lives in its own block so that it is destroyed, and lets go of the image,
        // before the image is opened again below.
        gen2_config cfg;
        cfg.image_dir = dir;
        cfg.device = 0x43;
        cfg.controllers = 2;
        auto c = gen2_card::create(cfg, nullptr);
        ASSERT_TRUE(c);
        nor2 n{*c};
        n.cmd(NOR2_UNLOCK | 0x100000);
        EXPECT_EQ(n.program(0x100000, {0x0123}), FLASH_STATUS_OK);
        // A second card on the same image is refused while this one has it.
        std::string why;
        EXPECT_FALSE(gen2_card::create(cfg, &why));
    }
    gen2_config again;
    // Only the directory is given. Device 0x43 with two controllers has to come from what the
    // first card stored.
    again.image_dir = dir; // the image's own settings win
    auto c = gen2_card::create(again, nullptr);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->config().device, 0x43);
    EXPECT_EQ(c->controllers(), 2u);
    EXPECT_EQ(nor2{*c}.read(0x100000), 0x0123);
    // The card is released before its directory is removed from under it.
    c.reset();
    fs::remove_all(tmpl);
}
} // namespace

#include "card/gen2_factory.h"

namespace
{
// A reflected CRC-32 that starts from 0 and has no final inversion, unlike the common form that
// starts from all ones. Its result therefore differs from zlib's default, and it is 0 for an empty
// range or one of all zeros.
u32 crc32_seed0(const u8 *p, size_t len)
{
    u32 c = 0;
    while (len--) {
        c ^= *p++;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0);
    }
    return c;
}

std::vector<u8> nor_bytes(gen2_card &c, u8 part, u64 off, size_t n)
{
    std::vector<u8> v(n);
    // The partition's address depends on the card's generation. The bytes are taken from the flash
    // model itself, so neither locks nor the loader's registers are involved.
    c.nor()->inspect(gen2_nor_part_addr(c.newer(), part, off), v.data(), n);
    return v;
}

u32 le32(const std::vector<u8> &b, size_t at)
{
    // The top byte is widened to u32 first: shifting a promoted int of 0x80 or more by 24 would
    // reach the sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (u32)b[at + 3] << 24;
}

TEST(Gen2Factory, RecordsAsTheDriverReadsThem)
{
    for (u16 dev : {0x41, 0x31}) {
        SCOPED_TRACE(dev);
        auto c = make(dev, dev == 0x41 ? 2 : 1);
        bool nw = dev != 0x31;
        // OTP version 5: CRC over the record with its field zero.
        std::vector<u8> otp = nor_bytes(*c, NORP_SERIAL_INFO, 0, 1228);
        EXPECT_EQ(otp[0] | otp[1] << 8, 5);
        // The stored CRC is saved before its four bytes are zeroed, because it was computed with
        // them at zero. The sum runs over all 1228 bytes, including the one behind the field.
        u32 crc = le32(otp, 1223);
        memset(&otp[1223], 0, 4);
        EXPECT_EQ(crc32_seed0(otp.data(), otp.size()), crc);
        // The serial field is 16 bytes and need not end in a zero, so its length is bounded by
        // strnlen.
        std::string serial((const char *)&otp[84], strnlen((const char *)&otp[84], 16));
        EXPECT_EQ(c->img().get("serial"), serial);
        // The older TemperatureRead uses the record's calibration.
        c->set_temperature_k(300);
        if (!nw) {
            // The calibration comes from bytes 196-197 of the record. Adding the register's offset
            // must give back the 300 K that was set, within the rounding.
            EXPECT_NEAR((otp[196] | otp[197] << 8) + ((rd(*c, TemperatureRead) * 504) >> 16), 300,
                        1);
        }
        // OEM version 2 and the option ROM: newer cards only.
        std::vector<u8> oem = nor_bytes(*c, NORP_SERIAL_INFO, OEM_IN_SERIAL_INFO, 174);
        // On the older card the same place reads as erased flash, 0xFFFF.
        EXPECT_EQ(oem[0] | oem[1] << 8, nw ? 2 : 0xFFFF);
        if (nw) {
            EXPECT_EQ(std::string((const char *)&oem[150], serial.size()), serial);
            // This CRC sits right behind the 166 bytes it covers, so no field has to be zeroed
            // first.
            EXPECT_EQ(le32(oem, 166), crc32_seed0(oem.data(), 166));
            std::vector<u8> rom = nor_bytes(*c, NORP_OPTION_ROM, 0, 2);
            EXPECT_EQ(rom[0] | rom[1] << 8, OPTION_ROM_SIGNATURE);
        }
        // An address of all ones stands for a partition that the card does not have.
        EXPECT_EQ(gen2_nor_part_addr(nw, NORP_OPTION_ROM) == ~0ull, !nw);
        // Die ids: every slice of the card, each entry id then complement.
        std::vector<u8> ids = nor_bytes(*c, NORP_DIEID, 0, c->slices() * DIEID_BYTES_PER_SLICE);
        u8 want[16];
        // Slices are numbered through both controllers. For device 0x41 that is 12 / 2 = 6 a
        // controller, so the last index, 11, is slice 5 of controller 1. Device 0x31 has one
        // controller, and its last is 15.
        unsigned per = c->slices() / c->controllers();
        unsigned k = c->slices() - 1; // the last slice of the last controller
        gen2_factory_die_id(serial, c->controllers() - 1, per - 1, 3, 3, want, 16);
        // Each slice has 16 entries of 32 bytes, one for each channel and subchannel. Channel 3,
        // subchannel 3 is entry 3 * 4 + 3 = 15, the last one.
        const u8 *ent = &ids[k * DIEID_BYTES_PER_SLICE + 15 * 32];
        EXPECT_EQ(memcmp(ent, want, 16), 0);
        for (unsigned i = 0; i < 16; i++)
            EXPECT_EQ((u8)~ent[i], ent[16 + i]);
        // The format record stays blank.
        EXPECT_EQ(nor_bytes(*c, NORP_QFORMAT, 0, 1)[0], 0xFF);
    }
}

TEST(Gen2Factory, AnImageFoundAgainKeepsItsRecords)
{
    char tmpl[] = "/tmp/g2fac-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    gen2_config cfg;
    cfg.image_dir = std::string(tmpl) + "/card";
    std::string serial;
    {
        auto c = gen2_card::create(cfg, nullptr);
        ASSERT_TRUE(c);
        serial = c->img().get("serial");
        // The driver's die-id rewrite stays.
        u8 mine[2] = {0x12, 0x34};
        // The bytes go straight into the flash model, over the factory's first die id, so creating
        // the card again would show if the factory step ran twice.
        c->nor()->load(gen2_nor_part_addr(true, NORP_DIEID), mine, 2);
    }
    auto c = gen2_card::create(cfg, nullptr);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->img().get("serial"), serial);
    EXPECT_EQ(nor_bytes(*c, NORP_DIEID, 0, 2), (std::vector<u8>{0x12, 0x34}));
    // A serial record gone (a format cut short) is made again, same number.
    c->nor()->erase_raw(gen2_nor_part_addr(true, NORP_SERIAL_INFO), 0x8000);
    // The card must be gone before the same image can be opened by the next create().
    c.reset();
    c = gen2_card::create(cfg, nullptr);
    ASSERT_TRUE(c);
    std::vector<u8> otp = nor_bytes(*c, NORP_SERIAL_INFO, 84, 16);
    EXPECT_EQ(std::string((const char *)otp.data(), serial.size()), serial);
    c.reset();
    fs::remove_all(tmpl);
}
} // namespace

namespace
{
TEST_F(rings, CalibrationRoundTripWithChecksumAndOneShotInterrupt)
{
    start(0x40);
    wr(*c, DmaReadParityDetection, 0x101); // data-path protection: 4-byte responses
    const size_t per = 8192;
    for (size_t i = 0; i < 5 * per; i++)
        data[i] = (u8)(i * 7 + 3);
    // The checksum covers all five pieces together, 40960 bytes, because the card reports one
    // running value for the batch.
    u16 want = host_checksum(data, 5 * per);
    std::vector<std::array<u64, 2>> ops;
    // The first entry of a group says how many entries the group has and the others say 0. For
    // five transfers, k = 0 gives 4, k = 4 gives min(4, 1) = 1, and the rest give 0.
    auto count = [](unsigned k) { return k % 4 ? 0u : std::min(4u, 5 - k); };
    for (unsigned k = 0; k < 5; k++) // groups of four: tags 0-3, then 8
        ops.push_back(
            transfer(k, true, (k / 4) * 8 + k % 4, data_bus + k * per, per, 0, 0, count(k)));
    issue(0, ops);
    // Five operations bring two responses, one for each group, and each carries the tag of its
    // group's first entry: 0 and 8.
    EXPECT_EQ(resp(0, 0, 4), RESP_DONE | 0);
    EXPECT_EQ(resp(0, 1, 4), RESP_DONE | 8);
    // Two responses of 4 bytes each, while the operation ring has advanced by five entries of 16
    // bytes.
    EXPECT_EQ(rd(*c, responsequeueinsertionptr) & 0xFFFF, 8u);
    EXPECT_EQ(rd(*c, operationqueueremovalpointer), 5u * 16);
    ASSERT_TRUE(ncx_test::eventually([] { return msis == 1; }));
    EXPECT_EQ(rd(*c, gatewaydiagread), 1u); // pending until re-armed
    // A transfer's 16-byte words go to the metaslice's two slices in turn.
    u8 got[4];
    // Metaslice 4 of a newer card is slices 8 and 9. The transfer's first 16 bytes are in slice 8,
    // so slice 9 begins with byte 16.
    ASSERT_TRUE(c->sram_read(0, 9, 0, 0, got, 4)); // metaslice 4's second slice
    EXPECT_EQ(got[0], data[4 * per + 16]);

    // The read phase: no interrupt until the host re-arms, then at once.
    memset(ring(0, 1), 0, 8);
    // This hands the two response entries back without re-arming the interrupt, which is a
    // separate register.
    wr(*c, responsequeueremovalpointer, 8);
    ops.clear();
    for (unsigned k = 0; k < 5; k++)
        ops.push_back(transfer(k, false, (k / 4) * 8 + k % 4, data_bus + 0x10000 + k * per, per, 0,
                               0, count(k)));
    issue(0, ops);
    // The data came back to a second place in the buffer, 0x10000 further on, so the source is
    // still there to compare with.
    EXPECT_EQ(memcmp(data, data + 0x10000, 5 * per), 0);
    for (unsigned i = 2; i < 4; i++)
        EXPECT_EQ(resp(0, i, 4, 1), want) << i; // every completion carries the batch's checksum
    EXPECT_EQ(msis.load(), 1);
    // Responses are already waiting, so the re-arm raises the interrupt straight away. It also
    // acknowledges the first one, hence two requested and one acknowledged.
    wr(*c, queueprocessintrstatus, 1, 0, 4);
    ASSERT_TRUE(ncx_test::eventually([] { return msis == 2; }));
    EXPECT_EQ(rd(*c, IntrRequsted), 2u);
    EXPECT_EQ(rd(*c, IntrAcked), 1u);
    // Re-armed with nothing waiting: quiet.
    wr(*c, responsequeueremovalpointer, 16);
    wr(*c, queueprocessintrstatus, 1, 0, 4);
    EXPECT_EQ(msis.load(), 2);
    EXPECT_EQ(rd(*c, gatewaydiagread), 0u);
}

// The calibration's host: it takes the responses as the insertion pointer
// passes them, waits for the interrupt, then returns them and re-arms. Its
// re-arm may come before the card has decided on the last response's
// interrupt; that decision must not take the next batch's interrupt.
TEST_F(rings, ReArmRightAfterTheLastResponseLeavesTheNextBatchItsInterrupt)
{
    start(0x40);
    auto count = [](unsigned k) { return k % 4 ? 0u : std::min(4u, 5 - k); };
    auto batch = [&] {
        std::vector<std::array<u64, 2>> ops;
        for (unsigned k = 0; k < 5; k++) // two groups, answered one after the other
            ops.push_back(transfer(k, true, (k / 4) * 8 + k % 4, data_bus, 8192, 0, 0, count(k)));
        return ops;
    };
    int landed = 0;
    c->set_after_response([&](unsigned ctrl) {
        // The hook runs after each response has landed and acts just on the second, the last of
        // the first batch. The second batch's responses are the third and fourth and pass through.
        if (++landed != 2) return;
        // The first interrupt must have arrived before the re-arm, or the re-arm would not answer
        // it.
        EXPECT_TRUE(ncx_test::eventually([] { return msis == 1; }));
        // The removal pointer is set to the insertion pointer, so when the re-arm comes no
        // response is left waiting that would justify an interrupt.
        wr(*c, responsequeueremovalpointer, rd(*c, responsequeueinsertionptr, ctrl) & 0xFFFF, ctrl);
        wr(*c, queueprocessintrstatus, 1, 0, 4);
    });
    issue(0, batch());
    EXPECT_EQ(landed, 2);
    EXPECT_EQ(rd(*c, gatewaydiagread), 0u); // armed: nothing was raised after the re-arm
    EXPECT_EQ(msis.load(), 1);
    issue(0, batch());
    EXPECT_TRUE(ncx_test::eventually([] { return msis == 2; }));
    // Two batches give two interrupts: none was lost and none was added by the early re-arm.
    EXPECT_EQ(c->queue_counters().interrupts, 2u);
}

TEST_F(rings, RefusedPointersTransfersAndOperations)
{
    start(0x41);
    // Pointers off the ring or off an entry take nothing.
    for (u64 bad : {RING_BYTES, (u64)8, (u64)0x10010})
        wr(*c, operationqueueinsertionptr, bad);
    // The first value is one past the last valid offset, the second is no multiple of 16, and the
    // last is off the ring. A refused write leaves the pointer at 0 and starts no operation.
    EXPECT_EQ(c->queue_counters().bad_pointer, 3u);
    EXPECT_EQ(c->queue_counters().ops, 0u);
    EXPECT_EQ(rd(*c, operationqueueinsertionptr), 0u);
    // A host address outside every mapping; an SRAM range past the end; an
    // operation of another format.
    auto past = transfer(1, true, 1, data_bus, 128, 0, (u32)c->sram_bytes() - 32, 0);
    // Both faulty operations have a count of 0, since they belong to the group of four that tag 0
    // opens in the batch below.
    auto other = transfer(2, true, 2, data_bus, 128, 0, 0, 0);
    other[0] &= ~(3ull << 48); // no transfer format
    issue(0, {transfer(0, true, 0, 0x7000000000ull, 128, 0, 0, 4), past, other,
              transfer(3, true, 3, data_bus, 128, 0, 0, 0)});
    gen2_queue_counters q = c->queue_counters();
    EXPECT_EQ(q.dma_refused, 1u);
    EXPECT_EQ(q.bad_op, 2u);
    // Failed operations count as taken from the ring too, so all four are here although only tag 3
    // succeeded.
    EXPECT_EQ(q.ops, 4u);
    EXPECT_FALSE(plat::dma_errors().empty()); // the platform saw the stray access
    // Each failed operation has its error entry and an error response;
    // the group's one counted response is the last.
    EXPECT_EQ(resp(0, 0, 2), RESP_ERROR | 0);
    EXPECT_EQ(resp(0, 1, 2), RESP_ERROR | 1);
    // Tag 2's error response also carries the done bit and so completes the group. The good
    // transfer behind it adds no response, which leaves entry 3 at 0.
    EXPECT_EQ(resp(0, 2, 2), RESP_ERROR | RESP_DONE | 2);
    EXPECT_EQ(resp(0, 3, 2), 0);
    for (unsigned i = 0; i < 3; i++) {
        u8 *e = ring(0, 2) + i * ERR_ENTRY_BYTES;
        EXPECT_EQ(e[ERR_VALID_BYTE], ERR_VALID);
        EXPECT_EQ(e[0], i); // the failed operation's tag
    }
    EXPECT_EQ(rd(*c, errqueueinsertionptr), 3 * ERR_ENTRY_BYTES);
    // Nothing through a ring that is not mapped: the card stops there.
    wr(*c, operationqueueptrbase, 0x7100000000ull);
    // The pointer moves one entry past the four already taken. Fetching that entry is refused, so
    // the count of operations stays at 4.
    wr(*c, operationqueueinsertionptr, 5 * 16);
    ASSERT_TRUE(c->queues_idle());
    EXPECT_EQ(c->queue_counters().dma_refused, 2u);
    EXPECT_EQ(c->queue_counters().ops, 4u);
}

TEST_F(rings, ResponsesWaitForRoomInTheirRing)
{
    start(0x40);
    // The host's removal pointer two entries ahead: room for one response.
    wr(*c, responsequeueremovalpointer, 4);
    issue(0, {transfer(0, true, 0, data_bus, 128), transfer(1, true, 8, data_bus, 128),
              transfer(2, true, 16, data_bus, 128)});
    // Protection is off in this test, so a response takes 2 bytes and a removal pointer of 4
    // stands at entry 2. One entry must stay free to tell a full ring from an empty one, so only
    // entry 0 can be written.
    EXPECT_EQ(resp(0, 0, 2), RESP_DONE | 0);
    EXPECT_EQ(resp(0, 1, 2), 0); // not written over the host's
    EXPECT_EQ(rd(*c, responsequeueinsertionptr), 2u);
    EXPECT_GE(c->queue_counters().held, 1u);
    // The host takes entry 0 and says so: the rest follow, in order.
    wr(*c, responsequeueremovalpointer, 2);
    // Both pointers now stand at 2, which means an empty ring, so the two held responses fit.
    ASSERT_TRUE(c->queues_idle());
    EXPECT_EQ(resp(0, 1, 2), RESP_DONE | 8);
    EXPECT_EQ(resp(0, 2, 2), RESP_DONE | 16);
    EXPECT_EQ(c->queue_counters().responses, 3u);
    // A full error ring holds its entry and the responses behind it.
    wr(*c, errqueueremovalpointer, ERR_ENTRY_BYTES);
    issue(0, {transfer(0, true, 24, 0x7000000000ull, 128)});
    // With the removal pointer one entry ahead of the insertion pointer the error ring counts as
    // full. The response waits too, so the host never sees an error response whose entry is not
    // there yet.
    EXPECT_EQ(rd(*c, errqueueinsertionptr), 0u);
    EXPECT_EQ(resp(0, 3, 2), 0);
    wr(*c, errqueueremovalpointer, 0x20 * 2);
    ASSERT_TRUE(c->queues_idle());
    EXPECT_EQ(ring(0, 2)[ERR_VALID_BYTE], ERR_VALID);
    EXPECT_EQ(resp(0, 3, 2), RESP_ERROR | RESP_DONE | 24);
}

TEST_F(rings, TimersExpireWhenArmed)
{
    start(0x41, 2);
    wr(*c, gwtimermask, 15, 1);
    // A timer that holds no value cannot expire, even with its interrupt allowed by the mask.
    EXPECT_FALSE(c->expire_timer(1, 2)); // not armed
    wr(*c, gwtimerval(2), 1000, 1);
    EXPECT_TRUE(c->expire_timer(1, 2));
    // Timer 2 sets bit 2, which is 4. Its value is back to 0, so it has to be armed again before
    // it can expire once more.
    EXPECT_EQ(rd(*c, gwtimerstatus, 1), 4u);
    EXPECT_EQ(rd(*c, gwtimerval(2), 1), 0u);
    EXPECT_EQ(rd(*c, gwtimerstatus, 0), 0u);
    ASSERT_TRUE(ncx_test::eventually([] { return msis == 1; }));
    // Writing the bit back clears it.
    wr(*c, gwtimerstatus, 4, 1);
    EXPECT_EQ(rd(*c, gwtimerstatus, 1), 0u);
    // Masked: the status without an interrupt.
    wr(*c, gwtimermask, 0, 0);
    wr(*c, gwtimerval(0), 5, 0);
    EXPECT_TRUE(c->expire_timer(0, 0));
    EXPECT_EQ(rd(*c, gwtimerstatus, 0), 1u);
    // The count still holds just the interrupt from controller 1's timer.
    EXPECT_EQ(msis.load(), 1);
}

TEST_F(rings, TwoControllersOwnRingsOneInterrupt)
{
    start(0x41, 2);
    issue(0, {transfer(0, true, 0, data_bus, 128)});
    issue(1, {transfer(0, true, 0, data_bus + 128, 128)});
    EXPECT_EQ(resp(0, 0, 2), RESP_DONE);
    EXPECT_EQ(resp(1, 0, 2), RESP_DONE);
    EXPECT_EQ(rd(*c, responsequeueinsertionptr, 1) & 0xFFFF, 2u);
    // Both controllers have a response by now, but the card raises one interrupt for the two until
    // it is re-armed.
    ASSERT_TRUE(ncx_test::eventually([] { return msis == 1; }));
    // The second controller's response waits for the card's re-arm.
    wr(*c, responsequeueremovalpointer, 2, 0);
    // Controller 0's entry has been returned and controller 1's has not, so the re-arm finds work
    // and raises the second interrupt.
    wr(*c, queueprocessintrstatus, 1, 0, 4);
    ASSERT_TRUE(ncx_test::eventually([] { return msis == 2; }));
    u8 a[2], b[2];
    c->sram_read(0, 0, 0, 0, a, 2);
    c->sram_read(1, 0, 0, 0, b, 2);
    EXPECT_EQ(memcmp(a, data, 2), 0);
    EXPECT_EQ(memcmp(b, data + 128, 2), 0);
}

TEST(Gen2Slices, SramWindowAndSubchannelStatus)
{
    for (u16 dev : {0x40, 0x31}) {
        auto c = make(dev);
        bool nw = dev != 0x31;
        // Word 3 of channel 2 through the direct window, seen in the SRAM.
        u32 addr = nw ? 0x400000 | (2u << 20) | (3u << 6) : 0xC00000 | (2u << 19) | (3u << 6);
        // The channel and the word number are both packed into the address. For channel 2, word 3
        // it is 0x6000C0 on the newer card and 0xD000C0 on the older, and the word is found at
        // byte 12 of the channel's SRAM.
        wr(*c, slicedirectwrite(0), ((u64)0x96969696 << 32) | addr);
        u32 v = 0;
        ASSERT_TRUE(c->sram_read(0, metaslice_b(nw, 0), 2, 12, &v, 4));
        EXPECT_EQ(v, 0x96969696u);
        wr(*c, slicedirectreadaddr(0), addr);
        EXPECT_EQ(rd(*c, slicedirectreaddata(0)), 0x9696969696969696ull);
        // A status word reset by 0xF0000000 reads "not finished".
        u32 status = 0x1400 + 3 * 0x2000;
        // The register first gets a nonzero value, so that the 0 read afterwards is the reset's
        // doing.
        c->set_slice_reg(0, 0, status, 0x80000001);
        wr(*c, slicedirectwrite(0), (0xF0000000ull << 32) | status);
        EXPECT_EQ(c->slice_reg(0, 0, status), 0u);
        // Power good at power-on.
        wr(*c, slicedirectreadaddr(0), nw ? 0x8900 : 0x0780);
        // The test looks at bit 31 of each half, one for each slice of the metaslice.
        EXPECT_EQ(rd(*c, slicedirectreaddata(0)) & 0x8000000080000000ull, 0x8000000080000000ull);
        EXPECT_EQ(c->sram_bytes(), nw ? 40960u : 24576u);
        // IMEM words read back.
        u32 imem = (nw ? 0x200000 : 0x800000 | 0x03000000) | (1u << 14) | (5u << 6);
        wr(*c, slicedirectwrite(1), ((u64)0x1234ABCD << 32) | imem);
        wr(*c, slicedirectreadaddr(1), imem);
        EXPECT_EQ(rd(*c, slicedirectreaddata(1)), 0x1234ABCD1234ABCDull);
    }
}
} // namespace

#include "card/host.h"

namespace
{
TEST(Gen2Power, CutThenPowerOnKeepsTheNorNotTheRegisters)
{
    auto c = make(0x40);
    wr(*c, slicedirectwrite0, freeze_word(3));
    // Two bytes of the factory's serial record stand for the flash content; they are compared
    // after the cut.
    u16 before;
    c->nor()->inspect(gen2_nor_part_addr(true, NORP_SERIAL_INFO), &before, 2);
    c->power_cut();
    // A card without power does not answer, and such reads come back as all ones.
    EXPECT_EQ(rd(*c, BoardId), ~0ull);
    wr(*c, slicedirectwrite0, 0); // dropped
    c->power_on();
    EXPECT_EQ(rd(*c, slicedirectwrite0), 0u);
    EXPECT_EQ(reset_detect(*c).first, RESET_POWER_CYCLE);
    u16 after;
    c->nor()->inspect(gen2_nor_part_addr(true, NORP_SERIAL_INFO), &after, 2);
    EXPECT_EQ(after, before);
}

TEST(Gen2Power, HostBootFindsASecondGenerationImage)
{
    char tmpl[] = "/tmp/g2host-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    {
        gen2_config cfg;
        cfg.image_dir = std::string(tmpl) + "/card1";
        cfg.device = 0x31;
        // The card is made and destroyed within this statement, which leaves an image on disk that
        // nobody holds.
        ASSERT_TRUE(gen2_card::create(cfg, nullptr));
    }
    std::string why;
    // host_boot() is given the parent directory and returns the number of cards it brought up,
    // here the one in "card1".
    ASSERT_EQ(host_boot(tmpl, &why), 1) << why;
    auto cards = host_list();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].kind, "gen2");
    EXPECT_EQ(cards[0].device, 0x31);
    // The cards are taken out first, as they still use the images below that directory.
    host_remove_all();
    fs::remove_all(tmpl);
}
} // namespace

#include "hwdef/card_info.h"
#include "hwdef/gw_watermark.h"

namespace ncxv3
{
}
namespace ncx_hw
{
}

namespace
{
using namespace ncxv3;
using namespace ncx_hw;

TEST(Gen2Slices, WatermarkOnEveryPresentSlice)
{
    auto c = make(0x41, 2); // six slices a controller
    for (unsigned s = 0; s < 12; s++) {
        // The constant is a register number and slice addresses step by 64 for each register,
        // hence the factor. Slices 6 to 11 are not there and read 0.
        EXPECT_EQ(c->slice_reg(1, s, GW_WATERMARK_REG0 * 64), s < 6 ? gw_watermark0 : 0u) << s;
        EXPECT_EQ(c->slice_reg(1, s, GW_WATERMARK_REG1 * 64), s < 6 ? gw_watermark1 : 0u) << s;
    }
}

// A direct operation on metaslice 0 as the driver starts it, then its
// result word i of both slices.
struct direct {
    gen2_card &c;
    bool nw;
    void start(unsigned instr, unsigned ch, u32 lba)
    {
        // The instruction's place differs: from bit 16 up on the newer card, bits 24-27 on the
        // older one.
        u32 control = nw ? instr << 16 : (instr << 24) & 0x0F000000;
        // The address is cut to 30 bits on the newer card and 25 on the older, so that it cannot
        // run into the flag in bit 31.
        u32 desc = (nw ? lba & 0x3FFFFFFF : lba & 0x1FFFFFF) | 0x80000000;
        // Each channel's registers lie 0x2000 apart. The control word is written first and the
        // descriptor, 0x40 above it, second.
        wr(c, slicedirectwrite(0), ((u64)control << 32) | (ch * 0x2000));
        wr(c, slicedirectwrite(0), ((u64)desc << 32) | (0x40 + ch * 0x2000));
    }
    u64 reg(u32 addr)
    {
        wr(c, slicedirectreadaddr(0), addr);
        (void)rd(c, gatewayrtlrev);
        return rd(c, slicedirectreaddata(0));
    }
    u64 result(unsigned ch, unsigned i)
    {
        // Results are read through the SRAM window, one word every 64 address units. Channel 2,
        // word 1 is 0x600040 on the newer card and 0xFF408040 on the older.
        return reg(nw ? 0x400000 | ((ch << 20) & 0x300000) | ((i << 6) & 0xFFFC0)
                      : 0xFF000000 | 0x400000 | ((ch << 14) & 0xFFFF) | ((i << 6) & 0x3FC0));
    }
};

TEST(Gen2Direct, ResetIdentificationAndDieIdFromTheCardsRow)
{
    struct row {
        u16 device;
        u32 dbid;
        unsigned sub_shift; // the LBA's subchannel bits
        unsigned words;     // identification words
    } rows[] = {{0x40, 0x01000000, 24, 3}, {0x31, 0x89000000, 23, 2}};
    for (const row &t : rows) {
        SCOPED_TRACE(t.device);
        auto c = make(t.device);
        direct d{*c, t.device != 0x31};
        const card_info_entry *r = nullptr;
        for (const auto &e : cardinfo)
            if (e.dbid == t.dbid) r = &e;
        // The expected ids come from the card table, so the test cannot go on without a row for
        // this dbid.
        ASSERT_TRUE(r);
        const unsigned ch = 2, sub = 3;
        // Status words lie 0x400 apart by subchannel, from 0x0C00, and 0x2000 apart by channel.
        // Subchannel 3 of channel 2 is at 0x1800 + 0x4000 = 0x5800.
        u32 status = 0x1800 + ch * 0x2000;
        // The status is cleared first, so that the finished bits seen after the reset can only be
        // this operation's.
        wr(*c, slicedirectwrite(0), (0xF0000000ull << 32) | status);
        EXPECT_EQ(d.reg(status), 0u);
        d.start(8, ch, sub << t.sub_shift); // reset
        EXPECT_EQ(d.reg(status), 0x8000000080000000ull);
        d.start(9, ch, sub << t.sub_shift);
        u64 w0 = d.result(ch, 0);
        // The maker code is in the low half of the first word and the device code in the high
        // half. Both slices give the same word.
        EXPECT_EQ(w0 & 0xFFFFFFFF, (u32)r->maker_code | (u32)r->device_code << 16);
        EXPECT_EQ(w0 >> 32, w0 & 0xFFFFFFFF); // both slices
        EXPECT_NE(d.result(ch, t.words - 1) & 0xFF, 0u);
        // Die id: each copy the id and its complement, the factory's.
        d.start(10, ch, sub << t.sub_shift);
        std::vector<u8> got(r->dieid_len * r->dieid_copies);
        // The die id comes four bytes at a time. The cast keeps the low half, which is the
        // metaslice's first slice, slice 0, matching the flash record read below.
        for (unsigned i = 0; i < got.size() / 4; i++) {
            u32 v = (u32)d.result(ch, i);
            memcpy(&got[4 * i], &v, 4);
        }
        std::vector<u8> nor =
            nor_bytes(*c, NORP_DIEID, 0 * DIEID_BYTES_PER_SLICE + (ch * 4 + sub) * 32, 32);
        // The flash entry is number 2 * 4 + 3 = 11 of slice 0. Each copy from the die must equal
        // the beginning of that one 32-byte entry.
        for (unsigned cp = 0; cp < r->dieid_copies; cp++)
            EXPECT_EQ(memcmp(&got[cp * r->dieid_len], nor.data(), r->dieid_len), 0) << cp;
        // A subchannel the row does not have fails.
        d.start(8, 3, 0);
        // The same operation on channel 3 depends on the row: with more than three channels the
        // top four bits read 8, finished, and otherwise 9, finished with the failure bit set.
        EXPECT_EQ(d.reg(0x0C00 + 3 * 0x2000) & 0xF0000000,
                  r->channels_per_slice > 3 ? 0x80000000u : 0x90000000u);
    }
}
} // namespace
