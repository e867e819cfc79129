// Management module 0, the card views and the calibration.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "periphery_fixture.h"
#include "plat/uaccess.h"
#include "port_mgmt_req.h"
#include "port_mgmt_refusals.h"
#include "port_display.h"
#include "dpp_utils.h"
#include "hwdef/legacy_queue.h"
#include "pcie_calib.h"
#include "card/gen3_assembly.h"
#include "card/gen3_legacyq.h"
#include "common_fixture.h"
#include "enor.h"
#include "gw.h"
#include "htgw.h"
#include "microcode.h"
#include "ncx_ids.h"
#include "ncxv3.h"
#include "pd_hw_hal.h"
#include "plat/dma.h"
#include "plat/log.h"
#include "port_init.h"
#include "port_main.h"
#include "port_regs.h"

// Management module 0: the request record as a tool hands it over, checked,
// answered from the card and copied back.
namespace
{
using namespace ncxv3;

// Builds a request in the test's own memory and hands its address to osprin_mgmt_fn. make
// addresses drive "a" by default, the one that has a card here; requests for "b" and "c" come back
// with -ENODEV.
class PortMgmt : public ncx_test::periphery_card
{
  protected:
    // A request with every byte set to `fill` but the header.
    static port_mgmt_request make(u32 op, const char *drive = "a", u8 fill = 0xAB)
    {
        port_mgmt_request r;
        // The non-zero fill lets a test tell three outcomes apart: a byte left alone still reads
        // 0xAB, a cleared one reads 0, and an answered one holds its value.
        memset(&r, fill, sizeof(r));
        r.version = PORT_MGMT_VERSION;
        // strncpy may fill all but the last byte of the field, so clearing it first is what
        // guarantees the terminator.
        memset(r.drive, 0, sizeof(r.drive));
        strncpy(r.drive, drive, sizeof(r.drive) - 1);
        r.op = op;
        return r;
    }
    static int call(port_mgmt_request *r, size_t len = sizeof(port_mgmt_request))
    {
        // The registration covers the whole record whatever len says, so a test can claim a wrong
        // length without shrinking the memory behind it. It lasts until the return, after the copy
        // back.
        plat::user_buffer ub(r, sizeof(*r));
        return osprin_mgmt_fn((u64)(uintptr_t)r, len, 0);
    }
    // Peeks at the model directly, so a beacon check does not rely on the request path it is
    // testing.
    u32 beacon_reg() { return (u32)model().regs().peek(0x1c40, 4); }
};

TEST_F(PortMgmt, VersionAnswersAnyRequestAndWritesOnlyItsWord)
{
    port_mgmt_request r = make(PORT_MGMT_VERSION_OP, "zz");
    // The version is wrong and the drive name is "zz", yet the call must succeed. The comparison
    // starts at byte 4 because the answer replaces just the first 32-bit word.
    r.version = 9;
    port_mgmt_request before = r;
    EXPECT_EQ(call(&r), 0);
    EXPECT_EQ(r.version, (u32)PORT_MGMT_VERSION);
    EXPECT_EQ(memcmp((u8 *)&r + 4, (u8 *)&before + 4, sizeof(r) - 4), 0);
}

TEST_F(PortMgmt, BadRequestsAreRefusedBeforeAnySemaphore)
{
    // Every drive's semaphore is held: a request that got as far as taking
    // one would wait for good.
    for (auto &s : port_config_mutex)
        down(&s);
    // The helper gets both ways of varying a request: the first lambda sets operation and drive,
    // the second passes on the length it is told to claim.
    ncx_test::expect_port_mgmt_refusals<port_mgmt_request>(
        [](u32 op, const char *drive) { return make(op, drive); },
        [](port_mgmt_request *r, u64 len) { return call(r, len); });
    // The semaphores are globals, not members of the fixture, so each down above needs its up
    // here.
    for (auto &s : port_config_mutex)
        up(&s);
}

TEST_F(PortMgmt, DriveWithoutCardIsNotOurs)
{
    port_mgmt_request r = make(PORT_MGMT_INFO, "b");
    EXPECT_EQ(call(&r), -ENODEV);
}

TEST_F(PortMgmt, InformationDescribesTheCard)
{
    // The version stored in the record selects the layout that is read: with 5 the answer's first
    // text is ta_serial, while with 3 the texts come from the v2 fields.
    otp_v5 &o = card()->otp.v5;
    o.version = 5;
    // These are 16 characters without a terminator, so the string comparison below holds only if
    // the answer brings its own.
    memcpy(o.ta_serial, "TA-SERIAL-0042xx", 16);
    memcpy(o.bb_serial, "BB-SERIAL", 9);
    // The name is filled to its full length, leaving no terminator in the source. The answer must
    // still end after 32 characters.
    memset(card()->oem.marketing_name, 'M', OEM_MKTNG_NAME_LEN);
    port_mgmt_request r = make(PORT_MGMT_INFO);
    ASSERT_EQ(call(&r), 0);

    EXPECT_EQ(r.option_rom, 0u);
    EXPECT_STREQ(r.serial, "NCX0000000042");
    EXPECT_EQ(r.otp_version, 5u);
    EXPECT_STREQ(r.otp_text1, "TA-SERIAL-0042xx"); // the top-assembly serial
    EXPECT_EQ(std::string(r.oem_mktng_name), std::string(32, 'M'));
    EXPECT_STREQ(r.oem_serial, "OEMSerialNum   "); // 15 of its 16 characters
    EXPECT_STREQ(r.gw_type, "ncx v2 web");
    EXPECT_EQ(r.fpga_version, 0x1245fu);
    EXPECT_EQ(r.mc_rev, 0x74847u);
    EXPECT_EQ(r.ucode_rev, 21u);
    EXPECT_EQ(r.clock_mhz, 125u);
    EXPECT_EQ(r.pci_vendor, NCX_PCI_VENDOR_ID);
    EXPECT_EQ(r.pci_device, NCX_PCI_DEVICE_GEN3);
    EXPECT_EQ(r.pci_bus, card()->pdev->bus->number);
    // This agrees with the slice figures below: 6 slices of 4 x 4 x 32 = 512 GB make 3072 GB,
    // which is 3 << 40 bytes.
    EXPECT_EQ(r.capacity, 3ull << 40);
    EXPECT_STREQ(r.part_name, "intel-mlc-20nm");
    EXPECT_EQ(r.param_code[0], 5);
    EXPECT_EQ(r.pe_endurance, 12500u);
    const u8 master[5] = {0x89, 0xA4, 0x08, 0x32, 0xA1};
    EXPECT_EQ(memcmp(r.master_id, master, 5), 0);
    EXPECT_EQ(r.daughter_boards, 6u); // 6 working slices, one per board
    EXPECT_EQ(r.slice_mask, 0x3fu);
    EXPECT_EQ(r.watermark_mask, 0x3fu);
    EXPECT_EQ(r.slice_size_gb, 4u * 4 * 32); // 4 subchannels x 4 channels x 32 GB
    EXPECT_EQ(r.eb_size, 4u << 20);
    EXPECT_EQ(r.write_page_size, 16384u);
    EXPECT_EQ(r.decc_supported, 0);
    EXPECT_EQ(r.temperature, 273u); // no sensors
    EXPECT_EQ(r.temp_threshold, 356u);
    EXPECT_EQ(r.recommended_fpga, 0x1245fu);
    EXPECT_EQ(r.oob_msg[0], 0);
}

TEST_F(PortMgmt, InformationWithoutControllersGivesOtpFieldsOnly)
{
    otp_v2 &o = card()->otp.v2;
    o.version = 3;
    memcpy(o.serial_number, "SERIAL-V3", 9);
    memcpy(o.board_type, "BOARD", 5);
    memcpy(o.mfg_id, "MAKER", 5);
    // An empty mask is not an error for this operation: the call returns 0 and the controller
    // fields come back as zero. The short information request refuses the same card with -EINVAL.
    card()->periph.controller_mask = 0;
    port_mgmt_request r = make(PORT_MGMT_INFO);
    ASSERT_EQ(call(&r), 0);

    EXPECT_EQ(r.otp_version, 3u);
    EXPECT_STREQ(r.otp_text1, "SERIAL-V3");
    EXPECT_STREQ(r.otp_text2, "BOARD");
    EXPECT_STREQ(r.otp_text3, "MAKER");
    // Everything else from byte 24 to 1261 is zero.
    port_mgmt_request expect = make(PORT_MGMT_INFO);
    // Clears 1238 bytes, 24 to 1261, in an otherwise untouched request. Comparing whole records
    // then catches a field that was not cleared as well as a write outside that range, where the
    // 0xAB fill must survive.
    memset((u8 *)&expect + 24, 0, 1262 - 24);
    expect.otp_version = 3;
    strcpy(expect.otp_text1, "SERIAL-V3");
    strcpy(expect.otp_text2, "BOARD");
    strcpy(expect.otp_text3, "MAKER");
    EXPECT_EQ(memcmp(&r, &expect, sizeof(r)), 0);
}

TEST_F(PortMgmt, BeaconWritesAndReadsTheRegister)
{
    port_mgmt_request r = make(PORT_MGMT_BEACON);
    // For a beacon request word32 chooses the direction and word36 carries the value, in on a
    // write and out on a read. Sub-version 1 has to be set explicitly because the fill would give
    // another number.
    r.sub_version = 1;
    r.word32 = PORT_BEACON_WRITE;
    r.word36 = 0x5;
    ASSERT_EQ(call(&r), 0);
    EXPECT_EQ(beacon_reg(), 5u);

    // The value is planted behind the driver's back and the next request starts with a filled
    // word36, so a 9 in the answer can only have come from the register.
    model().regs().poke(0x1c40, 0x9, 4);
    r = make(PORT_MGMT_BEACON);
    r.sub_version = 1;
    r.word32 = PORT_BEACON_READ;
    ASSERT_EQ(call(&r), 0);
    EXPECT_EQ(r.word36, 9u);

    // The refused write asks for 1; the register still holding the planted 9 shows that the
    // sub-version is checked before the hardware is touched.
    r = make(PORT_MGMT_BEACON);
    r.sub_version = 2;
    r.word32 = PORT_BEACON_WRITE;
    r.word36 = 1;
    EXPECT_EQ(call(&r), -EINVAL);
    EXPECT_TRUE(log_.contains("Beacon - Invalid version number - 2"));
    EXPECT_EQ(beacon_reg(), 9u);
}

TEST_F(PortMgmt, BeaconReachesAProbedCardOutsideTheGatewayList)
{
    // As after a failed bring-up: the card is probed, the port has none.
    fc_remove_gateway(card());
    port_mgmt_request r = make(PORT_MGMT_BEACON);
    r.sub_version = 1;
    r.word32 = PORT_BEACON_WRITE;
    r.word36 = 0x77;
    // The beacon succeeds although the card is off the list; the mismatch is merely logged.
    EXPECT_EQ(call(&r), 0);
    EXPECT_EQ(beacon_reg(), 0x77u);
    EXPECT_TRUE(log_.contains("Beacon - Firmware Mismacth for GW - a"));
    // Other requests have no card to answer from.
    r = make(PORT_MGMT_INFO);
    EXPECT_EQ(call(&r), -ENODEV);
    // Puts back the entry removed at the top, so the card is listed again when the test body ends.
    ASSERT_EQ(fc_add_gateway(0, card()), 0);
}

TEST_F(PortMgmt, ShortInformation)
{
    port_mgmt_request r = make(PORT_MGMT_MININFO);
    r.sub_version = 1;
    ASSERT_EQ(call(&r), 0);
    EXPECT_EQ(r.word32, 1u); // controllers
    EXPECT_EQ(r.word36, 7u); // option ROM revision
    EXPECT_EQ(r.boot_flag, 1);

    // A wrong sub-version or a card without controllers: nothing comes back.
    struct {
        // Each row breaks one condition: first the sub-version with a valid mask, then the mask
        // with a valid sub-version. A null message means that the log is not checked for that row.
        u64 sub_version;
        u32 mask;
        const char *message;
    } refused[] = {{2, 1, "PORT MININFO - Invalid version number - 2"}, {1, 0, nullptr}};
    for (const auto &c : refused) {
        card()->periph.controller_mask = c.mask;
        r = make(PORT_MGMT_MININFO);
        r.sub_version = c.sub_version;
        port_mgmt_request before = r;
        // A capture for each row keeps a message logged by an earlier one from satisfying this
        // check.
        plat::log_capture log;
        EXPECT_EQ(call(&r), -EINVAL);
        EXPECT_EQ(memcmp(&r, &before, sizeof(r)), 0);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message));
        }
    }
}

TEST_F(PortMgmt, ConfigureTakesItsFieldsFromTheRequest)
{
    // Refused options never reach the format record.
    struct {
        // The second row uses boot option 1 so that its refusal is about the DECC value and not
        // the boot option.
        u32 rom, boot, decc;
        const char *message;
    } cases[] = {
        {0, 7, 0, "Invalid boot option 7"},
        {0, 1, 2, "Unsupported DECC option 2"},
    };
    for (const auto &c : cases) {
        port_mgmt_request r = make(PORT_MGMT_CONFIGURE);
        r.option_rom = c.rom;
        r.boot = c.boot;
        // word32 has a different meaning for each operation: the DECC option here, the direction
        // for the beacon, the controller count in the short information.
        r.word32 = c.decc;
        port_mgmt_request before = r;
        plat::log_capture log;
        EXPECT_EQ(call(&r), -EINVAL) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << c.message;
        EXPECT_EQ(memcmp(&r, &before, sizeof(r)), 0);
    }
}

TEST_F(PortMgmt, FailedCopyOutIsReported)
{
    port_mgmt_request r = make(PORT_MGMT_INFO);
    // The request can be copied in but the answer cannot be copied out, so the error arises at the
    // very end. The function is called directly because call() would register the record as
    // writable.
    plat::user_buffer ro((const void *)&r, sizeof(r)); // readable only
    EXPECT_EQ(osprin_mgmt_fn((u64)(uintptr_t)&r, sizeof(r), 0), -EFAULT);
    EXPECT_TRUE(log_.contains("Ncxport mgmt: Copy to user failed for drive 'a'"));
}

TEST_F(PortMgmt, RequestWaitsForTheDrivesSemaphore)
{
    down(&port_config_mutex[0]);
    // The handler's results seen in these tests are 0 or a negative error, so 1 can stand for "not
    // returned yet".
    std::atomic<int> rc{1};
    port_mgmt_request r = make(PORT_MGMT_MININFO);
    r.sub_version = 1;
    std::thread t([&] { rc = call(&r); });
    // Gives the thread time to reach the semaphore. If it is slower than that, rc is still 1, so a
    // busy machine weakens the check but cannot make it fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Another drive's request goes through meanwhile.
    port_mgmt_request other = make(PORT_MGMT_INFO, "c");
    // Drive "c" has no card, so the result itself is an error; what matters is that the call
    // returns while the semaphore of "a" is held.
    EXPECT_EQ(call(&other), -ENODEV);
    EXPECT_EQ(rc.load(), 1);
    // Must come before the join, which would otherwise wait for a thread that is itself waiting
    // here.
    up(&port_config_mutex[0]);
    t.join();
    EXPECT_EQ(rc.load(), 0);
}

} // namespace

// The card and controller views as the pseudo registers show them.
namespace
{
using namespace ncxv3;

// Renders a view into a string and searches it for whole lines, so a change of label, padding or
// number format breaks these tests along with any change of value.
class PortDisplay : public ncx_test::periphery_card
{
  protected:
    // Renders the view anew on each call, so a test can change the card's records and see the
    // effect in the next string.
    std::string gw_info()
    {
        return view([&](seq_file *m) { print_gw_data(m, card()); });
    }
};

TEST_F(PortDisplay, CardInfoShowsHardwarePciAndGeometry)
{
    std::string s = gw_info();
    char pci[80];
    pci_dev *d = card()->pdev;
    // The bus address comes from the device at run time, so this line is built here instead of
    // standing among the literals below.
    snprintf(pci, sizeof(pci), "        PCI                               = %04x:%02x:%02x.%x\n",
             pci_domain_nr(d->bus), d->bus->number, PCI_SLOT(d->devfn), PCI_FUNC(d->devfn));
    // Each text is looked up on its own, so the order between them is not checked. A text that
    // starts with a heading does pin its first line directly beneath it. The six slices give mask
    // 0x003F and, paired, three meta-slices with mask 0x07.
    for (const char *want : {
             "HW info:\n        Lumenrax Controller RTL rev       = 74847\n",
             "        Lumenrax Controller frequency     = 125 MHz\n",
             "        Module Controller RTL rev         = 74847\n",
             "        Card Temperature                  = 0 C\n",
             "        Board Id                          = 0x3 (0x0000000000010003)\n",
             "        Module load time(uuid)            = 1700000000000000\n",
             "Geometry:\n        Flash Type                        = intel-mlc-20nm\n",
             "        Master CFI                        = 89-A4-08-32-A1\n",
             "        Number of Controllers             = 1\n",
             "        Working slice mask                = 0x003F\n",
             "        Working meta mask                 = 0x07\n",
             "        Read Page Size for slice          = 512 512 512 512 512 512 \n",
             "        Slice Size                        = 512 GB\n",
             "        Total Device Size                 = 3072 GB\n",
             "        Die Id Length                     = 32 \n",
             "        ROM SVN ver                       = 7\n",
             "OEM Info:\n        Version                           = 1\n",
             "        Vendor Id                         = VendDef \n",
         })
        EXPECT_NE(s.find(want), std::string::npos) << want << "\n---\n" << s;
    EXPECT_NE(s.find(pci), std::string::npos) << s;
    EXPECT_EQ(s.find("DPP Enabled"), std::string::npos); // controller level only
}

TEST_F(PortDisplay, ManufacturerPartFollowsTheRecordVersion)
{
    otp_record &o = card()->otp;
    o.v2.version = 4;
    // The expected date fits a reading of the value as 0x1A = 26 for the day, 3 for the month and
    // 0xB = 11 years after 2010.
    o.v2.mfg_date = 0x1A3B;
    memcpy(o.v2.serial_number, "SN-FOUR", 7);
    std::string s = gw_info();
    EXPECT_NE(s.find("        Date (YYYY-MM-DD)                 = 2021-03-26\n"
                     "        Serial Number                     = SN-FOUR\n"),
              std::string::npos)
        << s;

    // An unknown version ends the part after its version line.
    o.v2.version = 7;
    s = gw_info();
    // The text runs from one heading to the next, so it is found only if nothing is printed
    // between them, although the date and serial number set above are still in the record.
    EXPECT_NE(
        s.find("Manufacturer Info:\n        Version                           = 7\nOEM Info:\n"),
        std::string::npos)
        << s;
}

TEST_F(PortDisplay, DaughterBoardShownOnlyWithTwoControllers)
{
    otp_v5 &o = card()->otp.v5;
    o.version = 5;
    memcpy(o.ta_serial, "TA-1", 4);
    memcpy(o.bb_date, "20260105", 8);
    memcpy(o.db_part_number, "DB-PN", 5);
    std::string s = gw_info();
    EXPECT_NE(s.find("        Top Assembly Serial Number        = TA-1\n"), std::string::npos) << s;
    // The blank line at the end belongs to the expected text: with one controller the manufacturer
    // part stops after the base board.
    EXPECT_NE(s.find("        Base Board Date                   = 20260105\n\n"), std::string::npos)
        << s;
    EXPECT_EQ(s.find("Daughter Board"), std::string::npos);
    // Raising the count alone is enough to make the view print the daughter board; no second
    // controller is set up for it.
    card()->periph.controller_count = 2;
    s = gw_info();
    EXPECT_NE(s.find("        Daughter Board Part Number        = DB-PN\n"), std::string::npos)
        << s;
    // Returns to the single controller that this card otherwise reports.
    card()->periph.controller_count = 1;
}

TEST_F(PortDisplay, ControllerInfoShowsTimingAndTimers)
{
    // Stored as cycles and shown in nanoseconds by way of whole microseconds, so 5 us must come
    // out as exactly 5000 ns.
    ctl()->reg_read_cycles = vmk_TimerUSToTC(5);
    std::string s = view([&](seq_file *m) { print_driver_data(m, ctl()); });
    char bar0[128];
    snprintf(bar0, sizeof(bar0),
             "        BAR0 Calibration (16K reads)      = 5000 ns, %llu cpu cycles\n",
             (unsigned long long)ctl()->reg_read_cycles);
    EXPECT_NE(s.find(bar0), std::string::npos) << s;
    // The calibration has not run on this controller, so its line shows zeros, and the timers have
    // not been requested either.
    for (const char *want : {
             "        DPP Enabled                       = 0\n",
             "        Total working slices              = 6\n",
             "        PCIe Calibration (24K reads)      = 0 ns, 0 cpu cycles\n",
             "Timer state:\n        Allocated bitmap                  = 0x0 \n",
             "        Timer3(rqs,resp,lastval)          = 0,0,0x0 \n",
         })
        EXPECT_NE(s.find(want), std::string::npos) << want << "\n---\n" << s;
    EXPECT_EQ(s.find("Board Id"), std::string::npos); // card level only
}

TEST_F(PortDisplay, MetaSliceMap)
{
    // Meta-slice m joins slices 2m and 2m + 1, so six slices give three lines.
    std::string s = view([&](seq_file *m) { print_sl2ms_data(m, card()); });
    EXPECT_EQ(s, "   Meta Slice 0 Slice_a  0 slice_b  1\n"
                 "   Meta Slice 1 Slice_a  2 slice_b  3\n"
                 "   Meta Slice 2 Slice_a  4 slice_b  5\n");
}

TEST_F(PortDisplay, DiagsShowsSensorsThenOneBoardPerPosition)
{
    const u8 id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A slice takes 512 bytes of the array, 128 for each of its 4 channels, so this is the first
    // id of slice 1, channel 1.
    memcpy(card()->dieid[0] + 512 + 128, id, sizeof(id)); // slice 1, channel 1
    ncxcommon::proc_reg reg{};
    reg.data = card();

    // The position chooses the board. Position 0 also prints the sensor readings ahead of board 0.
    u64 pos = 0;
    std::string s =
        view([&](seq_file *m) { EXPECT_EQ(diags_dynamic_info_show(m, &reg, &pos), 0); });
    EXPECT_EQ(s.rfind("Temperature of card = 0 C\n", 0), 0u) << s;
    for (const char *want : {"v3 Temperature readings = 0\n", "v3 Bus voltage of card = 0.000 V\n",
                             "Temperature interrupt Status = 0\n", "PE = 12500 \n",
                             "RD Disturb = 10000 \n", "Dieids of DB0 = "})
        EXPECT_NE(s.find(want), std::string::npos) << want;

    // Position 1: board 1 alone (one slice per board), its ids in byte order.
    pos = 1;
    s = view([&](seq_file *m) { EXPECT_EQ(diags_dynamic_info_show(m, &reg, &pos), 0); });
    // An id is 32 bytes, hence 64 hex digits. Channel 0 takes 128 / 32 = 4 zero ids, which puts
    // the planted one fifth: 16 digits from its 8 bytes, then 48 zeros.
    std::string zeros(64, '0');
    std::string expect = "Dieids of DB1 = " + zeros + "   " + zeros + "   " + zeros + "   " +
                         zeros + "   " + "0102030405060708" + std::string(48, '0') + "   ";
    EXPECT_EQ(s.rfind(expect, 0), 0u) << s;
    // The function leaves the position alone while there is something to show; advancing it is up
    // to the caller.
    EXPECT_EQ(pos, 1u);

    // Past the last of the card's 12 boards: nothing, and the sequence ends.
    pos = 12;
    // The return value is the position itself, not an error code; the end is signalled through
    // pos.
    s = view([&](seq_file *m) { EXPECT_EQ(diags_dynamic_info_show(m, &reg, &pos), 12); });
    EXPECT_EQ(s, "");
    EXPECT_EQ(pos, REG_ITER_END);
}


} // namespace

// PCIe calibration and SRAM zeroing through the legacy request queue of a
// model controller.
namespace
{
using namespace ncxv3;
using fault = ncxcard::gen3_legacyq::fault;

// The CRC-16 of the data-path protection, bit by bit, from 0xFFFF.
u16 crc16_ref(const u8 *p, size_t len)
{
    // A slow reference that shares no code with the function under test. It works from the lowest
    // bit upwards, so 0xA001 is the bit-reversed form of the polynomial 0x8005. An empty input
    // returns the start value.
    u16 crc = 0xFFFF;
    while (len--) {
        crc ^= *p++;
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (u16)((crc >> 1) ^ 0xA001) : (u16)(crc >> 1);
    }
    return crc;
}

// Runs the calibration against the model's legacy queue, lq. Tests whose outcome depends on a
// timeout go through while_time_passes; the others call the driver directly.
class PcieCalib : public ncx_test::periphery_card
{
  protected:
    // Runs `fn` in a thread while the clock moves a second at a time (only
    // once the controller has taken entries); its result.
    template <typename F> int while_time_passes(F fn)
    {
        std::atomic<int> rc{1};
        std::atomic<bool> done{false};
        // Taken before the thread starts, so entries from earlier runs do not count. Without the
        // wait on it, the clock could run ahead before the request is even queued.
        u64 before = lq->entries(0);
        std::thread t([&] {
            rc = fn();
            // Set after rc, so whoever sees done also sees the final result.
            done = true;
        });
        // These checks must not leave the function early: destroying a thread that was not joined
        // ends the whole program.
        EXPECT_TRUE(ncx_test::eventually([&] { return lq->entries(0) > before; }));
        EXPECT_TRUE(ncx_test::advance_until([&] { return done.load(); }, 100, 1000));
        t.join();
        return rc;
    }
    // The calibration borrows the card's interrupt table and the controller's opq for its run.
    // Both have to be handed back on failure as well as on success, which is why the failure tests
    // check this too.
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
    // Starts from 0xFFFF and subtracts one CRC for each of the 8192 / 512 = 16 sectors. The casts
    // make the subtraction wrap at 16 bits, as the accumulator does.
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
    // The model has to be told the same entry size that was just written to the controller's
    // record, or the two sides would step through the response queue differently.
    lq->set_queues(0, ctl()->req_q_bus, ctl()->resp_q_bus, ctl()->err_q_bus, 4);
    u64 irqs = lq->interrupts();
    ASSERT_EQ(pcie_calib(ctl()), 0);
    // 3 entries written and 3 read, one group each way, one interrupt each.
    EXPECT_EQ(lq->entries(0), 6u);
    // The model's count keeps growing, so the check is relative to the number taken before the
    // run.
    EXPECT_EQ(lq->interrupts(), irqs + 2);
    // Each meta-slice's slice a holds 8 KB of one key byte.
    for (u32 m = 0; m < 3; m++) {
        // Slice a of meta-slice m is slice 2m, so this reads slices 0, 2 and 4, channel 0. The key
        // is taken from the first byte instead of being fixed here.
        std::vector<u8> s = lq->sram(0, 2 * m, 0);
        u8 key = s[0];
        EXPECT_EQ(std::count(s.begin(), s.begin() + 8192, key), 8192) << m;
    }
    // The responses went back to the controller; the default table is back.
    EXPECT_EQ(model().regs().peek(LQ_RESP_REMOVAL, 8), 2u * 4);
    // Two responses with an entry size of 4 move both counters to 8; being equal, they leave no
    // response outstanding.
    EXPECT_EQ(model().regs().peek(LQ_RESP_INSERTION, 8), 2u * 4);
    expect_default_table();
    EXPECT_FALSE(log_.contains("PCIe Calibration"));
    // A second run starts where the first left the queues.
    ASSERT_EQ(pcie_calib(ctl()), 0);
    // The count adds up over both runs, 6 + 6. A lost queue position would show here or as a
    // failed second run.
    EXPECT_EQ(lq->entries(0), 12u);
}

TEST_F(PcieCalib, FaultsOfTheController)
{
    struct {
        const char *what;
        fault f;
        // A bit mask of meta-slices: 2 is bit 1, so meta-slice 1 fails, and the message shows the
        // same 0x2 as the status of both slices.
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
        // Both settings are written in every round, so the fault of one case does not leak into
        // the next.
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
        // An entry left over from a failed run would be taken for an answer by the next one, so
        // the error queue must be drained as well.
        EXPECT_EQ(model().regs().peek(LQ_ERR_REMOVAL, 8), model().regs().peek(LQ_ERR_INSERTION, 8))
            << c.what;
    }
    // The fixture's own capture also received what was logged during the loop, while the captures
    // of the single cases were active.
    EXPECT_TRUE(log_.contains("Failure checksum key val"));
}

TEST_F(PcieCalib, SilentControllerTimesOut)
{
    lq->set_fault(0, fault::no_response);
    // The call returns only when its wait runs out, so it needs the helper that moves the clock
    // beside it.
    EXPECT_EQ(while_time_passes([&] { return pcie_calib(ctl()); }), -ETIME);
    EXPECT_TRUE(log_.contains("PCIe Calibration: did not get a response in calib_write, metatag "
                              "0xffffffff, resp_mask 0x1, no_of_ms 3"));
    expect_default_table();
}

TEST_F(PcieCalib, SramInitZeroesEveryChannelOfEveryWorkingSlice)
{
    // A non-zero pattern first, so that zeros found afterwards must have been written by
    // sram_init.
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
    // Bit 1 again makes meta-slice 1 fail its writes.
    lq->set_failing_meta(0, 1u << 1);
    EXPECT_EQ(sram_init(ctl()), -EINVAL);
    EXPECT_TRUE(log_.contains("PCIe Calibration: SRAM Write Failed"));
    expect_default_table();

    // The write failure is switched off before the responses are, so the timeout is the only
    // possible cause of the second error.
    lq->set_failing_meta(0, 0);
    lq->set_fault(0, fault::no_response);
    EXPECT_EQ(while_time_passes([&] { return sram_init(ctl()); }), -ETIME);
    EXPECT_TRUE(log_.contains("did not get a response in zero-out-sram"));
    expect_default_table();
}

} // namespace

// The calibration and the SRAM zeroing on a card the driver brought up
// itself: its queue areas, its interrupt entry and its default handler table,
// with the model's legacy queue told where the controller's queues are.
namespace
{
using namespace ncxv3;

// Registered by address and needed until TearDown unregisters it, so it is static and not local to
// SetUp. The handlers are matched by position.
const ncxcommon::gw_ops port_ops = {chip_init_lock, chip_complete_init_lock, chip_shutdown_lock,
                                    chip_handle_interrupt_pardix20};

// Here the driver's own registration creates the card, and the tests use what it set up. SetUp
// builds in dependency order, from the common module through the driver module and the model to
// the registration; TearDown undoes it from the other end.
class CalibBringup : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_EQ(ncx_test::insmod_common({"mod_list=di"}, &why), 0) << why;
        ASSERT_EQ(plat::module_insert_builtin(&ncxv3_module_desc, {"mod_list="}, &why), 0) << why;
        v3_ = plat::module_find("ncxv3");
        // The semaphores and the DMA state below are globals that outlive a test, so each test
        // resets them before the driver can use them.
        for (semaphore &s : port_config_mutex)
            sema_init(&s, 1);
        sema_init(&pdh_dynamic_dma_mutex, 1);
        pdh_dynamic_dma_configured = 0;
        ncx_gwucode_init();
        ncxfw_init();
        enor_module_global_init();
        model_ = ncxcard::gen3_assemble({}, &why);
        ASSERT_TRUE(model_) << why;
        // Attached before the card goes on the bus, so the queue is already there when the driver
        // first touches the controller.
        lq_ = &ncxcard::gen3_legacyq_attach(*model_, 1);
        ASSERT_EQ(model_->attach(), 0);
        {
            plat::module_scope scope(v3_);
            ASSERT_EQ(ncxcommon::gw_register_cb(NCX_PCI_DEVICE_GEN3, &port_ops, nullptr), 0);
        }
        // The model is already on the bus, so the registration above brought the card up itself;
        // it must now be listed and ready.
        card_ = find_gateway_by_id(0);
        ASSERT_NE(card_, nullptr);
        ASSERT_TRUE(card_->ready);
        ctl_ = card_first_controller(card_);
        // The queues' bus addresses exist only after the bring-up, so the model cannot be told any
        // earlier.
        lq_->set_queues(0, ctl_->req_q_bus, ctl_->resp_q_bus, ctl_->err_q_bus,
                        ctl_regs(ctl_)->resp_entry_size);
        // A baseline that includes the mappings the bring-up keeps. What a test adds to it must be
        // gone again by TearDown.
        maps_ = plat::dma_live_mappings();
    }

    void TearDown() override
    {
        // Compared before unregistering, while the mappings counted in SetUp are still in place.
        EXPECT_EQ(plat::dma_live_mappings(), maps_);
        {
            plat::module_scope scope(v3_);
            EXPECT_EQ(ncxcommon::gw_unregister_cb(NCX_PCI_DEVICE_GEN3, nullptr), 0);
        }
        port_release_cards();
        enor_module_global_cleanup();
        EXPECT_EQ(plat::module_remove("ncxv3"), 0);
        // The model goes only after the driver module has been removed, so no driver code is left
        // to reach for its registers.
        model_.reset();
        EXPECT_EQ(plat::module_remove("ncxcommon"), 0);
    }

    plat_module *v3_ = nullptr;
    std::unique_ptr<ncxcard::gen3_card> model_;
    ncxcard::gen3_legacyq *lq_ = nullptr;
    port_card *card_ = nullptr;
    port_controller *ctl_ = nullptr;
    size_t maps_ = 0;
    // A member, so it starts before SetUp runs and also holds the messages of the bring-up.
    plat::log_capture log_;
};

TEST_F(CalibBringup, CalibrationIsShownByTheControllerView)
{
    u64 irqs = lq_->interrupts();
    ASSERT_EQ(pcie_calib(ctl_), 0);
    EXPECT_EQ(lq_->interrupts(), irqs + 2);
    EXPECT_EQ(card_->intr_table, &card_->default_intr);
    pcie_calib_cycles c = pcie_calib_result(ctl_);
    EXPECT_GT(c.write_cycles, 0u);
    EXPECT_GT(c.read_cycles, 0u);
    std::vector<char> buf(1 << 16);
    seq_file m;
    plat_seq_init(&m, buf.data(), buf.size());
    print_driver_data(&m, ctl_);
    // The length comes from the sequence's count, so the text does not depend on a terminator in
    // the buffer.
    std::string s(buf.data(), m.count);
    char line[128];
    // Repeats the view's rounding, cycles to whole microseconds and then times 1000; a direct
    // conversion to nanoseconds would give other digits.
    snprintf(line, sizeof(line),
             "        PCIe Calibration (48K writes)     = %llu ns, %llu cpu cycles\n",
             (unsigned long long)vmk_TimerTCToUS(c.write_cycles) * 1000,
             (unsigned long long)c.write_cycles);
    EXPECT_NE(s.find(line), std::string::npos) << s;
    // The default handler never saw the calibration's interrupts.
    EXPECT_FALSE(log_.contains("Not enabling interrupt"));
}

TEST_F(CalibBringup, SramInitZeroesEveryWorkingSlice)
{
    // Taken from the card as brought up and not assumed. This card has twelve slices, twice as
    // many as the one in the previous fixture.
    u32 channels = ctl_regs(ctl_)->channels_per_slice;
    for (u32 s = 0; s < 12; s++)
        for (u32 ch = 0; ch < channels; ch++)
            lq_->fill_sram(0, s, ch, 0x5A);
    ASSERT_EQ(sram_init(ctl_), 0);
    u32 size = sram_size(ctl_);
    for (u32 s = 0; s < 12; s++)
        for (u32 ch = 0; ch < channels; ch++) {
            std::vector<u8> v = lq_->sram(0, s, ch);
            // Checks just the first sram_size bytes, the part that sram_init is responsible for.
            EXPECT_TRUE(std::all_of(v.begin(), v.begin() + size, [](u8 b) { return b == 0; }))
                << s << "/" << ch;
        }
    EXPECT_EQ(card_->intr_table, &card_->default_intr);
}

} // namespace
