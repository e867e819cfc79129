// Management module 0: the request record as a tool hands it over, checked,
// answered from the card and copied back.
#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <thread>

#include "periphery_fixture.h"
#include "plat/uaccess.h"
#include "port_mgmt_req.h"

namespace
{
using namespace ncxv3;

class PortMgmt : public ncx_test::periphery_card
{
  protected:
    // A request with every byte set to `fill` but the header.
    static port_mgmt_request make(u32 op, const char *drive = "a", u8 fill = 0xAB)
    {
        port_mgmt_request r;
        memset(&r, fill, sizeof(r));
        r.version = PORT_MGMT_VERSION;
        memset(r.drive, 0, sizeof(r.drive));
        strncpy(r.drive, drive, sizeof(r.drive) - 1);
        r.op = op;
        return r;
    }
    static int call(port_mgmt_request *r, size_t len = sizeof(port_mgmt_request))
    {
        plat::user_buffer ub(r, sizeof(*r));
        return osprin_mgmt_fn((u64)(uintptr_t)r, len, 0);
    }
    u32 beacon_reg() { return (u32)model().regs().peek(0x1c40, 4); }
};

TEST_F(PortMgmt, VersionAnswersAnyRequestAndWritesOnlyItsWord)
{
    port_mgmt_request r = make(PORT_MGMT_VERSION_OP, "zz");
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
    struct {
        const char *what;
        const char *drive;
        u32 version;
        u32 op;
        size_t len;
        const char *message;
    } cases[] = {
        {"short", "a", PORT_MGMT_VERSION, PORT_MGMT_INFO, PORT_MGMT_REQ_LEN - 1, "Length mismatch"},
        {"drive y", "y", PORT_MGMT_VERSION, PORT_MGMT_INFO, PORT_MGMT_REQ_LEN, "Invalid drive 'y'"},
        {"two letters", "ab", PORT_MGMT_VERSION, PORT_MGMT_INFO, PORT_MGMT_REQ_LEN,
         "Invalid drive 'ab'"},
        {"version", "a", 0x72, PORT_MGMT_INFO, PORT_MGMT_REQ_LEN, "Version mismatch"},
        {"op 5", "a", PORT_MGMT_VERSION, 5, PORT_MGMT_REQ_LEN, "Unknown ncxport mgmt op"},
    };
    for (const auto &c : cases) {
        port_mgmt_request r = make(c.op, c.drive);
        r.version = c.version;
        plat::log_capture log;
        EXPECT_EQ(call(&r, c.len), -EINVAL) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what;
    }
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
    otp_v5 &o = card()->otp.v5;
    o.version = 5;
    memcpy(o.ta_serial, "TA-SERIAL-0042xx", 16);
    memcpy(o.bb_serial, "BB-SERIAL", 9);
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
    card()->periph.controller_mask = 0;
    port_mgmt_request r = make(PORT_MGMT_INFO);
    ASSERT_EQ(call(&r), 0);

    EXPECT_EQ(r.otp_version, 3u);
    EXPECT_STREQ(r.otp_text1, "SERIAL-V3");
    EXPECT_STREQ(r.otp_text2, "BOARD");
    EXPECT_STREQ(r.otp_text3, "MAKER");
    // Everything else from byte 24 to 1261 is zero.
    port_mgmt_request expect = make(PORT_MGMT_INFO);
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
    r.sub_version = 1;
    r.word32 = PORT_BEACON_WRITE;
    r.word36 = 0x5;
    ASSERT_EQ(call(&r), 0);
    EXPECT_EQ(beacon_reg(), 5u);

    model().regs().poke(0x1c40, 0x9, 4);
    r = make(PORT_MGMT_BEACON);
    r.sub_version = 1;
    r.word32 = PORT_BEACON_READ;
    ASSERT_EQ(call(&r), 0);
    EXPECT_EQ(r.word36, 9u);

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
    EXPECT_EQ(call(&r), 0);
    EXPECT_EQ(beacon_reg(), 0x77u);
    EXPECT_TRUE(log_.contains("Beacon - Firmware Mismacth for GW - a"));
    // Other requests have no card to answer from.
    r = make(PORT_MGMT_INFO);
    EXPECT_EQ(call(&r), -ENODEV);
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
        u64 sub_version;
        u32 mask;
        const char *message;
    } refused[] = {{2, 1, "PORT MININFO - Invalid version number - 2"}, {1, 0, nullptr}};
    for (const auto &c : refused) {
        card()->periph.controller_mask = c.mask;
        r = make(PORT_MGMT_MININFO);
        r.sub_version = c.sub_version;
        port_mgmt_request before = r;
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
    plat::user_buffer ro((const void *)&r, sizeof(r)); // readable only
    EXPECT_EQ(osprin_mgmt_fn((u64)(uintptr_t)&r, sizeof(r), 0), -EFAULT);
    EXPECT_TRUE(log_.contains("Ncxport mgmt: Copy to user failed for drive 'a'"));
}

TEST_F(PortMgmt, RequestWaitsForTheDrivesSemaphore)
{
    down(&port_config_mutex[0]);
    std::atomic<int> rc{1};
    port_mgmt_request r = make(PORT_MGMT_MININFO);
    r.sub_version = 1;
    std::thread t([&] { rc = call(&r); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Another drive's request goes through meanwhile.
    port_mgmt_request other = make(PORT_MGMT_INFO, "c");
    EXPECT_EQ(call(&other), -ENODEV);
    EXPECT_EQ(rc.load(), 1);
    up(&port_config_mutex[0]);
    t.join();
    EXPECT_EQ(rc.load(), 0);
}

} // namespace
